// The Python spelling of the command table: each command's signature, the
// type of each argument and answer value, and its docstring, made from
// ulmara/commands.def and the texts of ulmara/commands_doc.def. The module's
// docstrings and the typing stub are both written from here, so help() and
// an editor's completion say the same.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ulmara/detail/foreach.hpp"
#include "ulmara/detail/kinds.hpp"

namespace ulmara_py {

/// Python types of a field kind: what a call takes and what an answer holds.
template <class K>
struct PyType;
template <class K>
  requires std::derived_from<K, Ulmara::kinds::Scalar<typename K::Arg>>
struct PyType<K> {
  static constexpr const char* in = "int";
  static constexpr const char* out = "int";
};
/// A yes/no byte: True or False in an answer; a call also takes an int.
template <>
struct PyType<Ulmara::kinds::YesNo> {
  static constexpr const char* in = "bool | int";
  static constexpr const char* out = "bool";
};
template <class E>
struct PyType<Ulmara::kinds::Enum8<E>>;
#define ULMARA_PY_ENUM_TYPE(Kind, Enum)                                \
  template <>                                                          \
  struct PyType<Ulmara::kinds::Kind> {                                 \
    static constexpr const char* in = Enum " | int | str";             \
    static constexpr const char* out = Enum " | int";                  \
  };
ULMARA_PY_ENUM_TYPE(RangingRole, "tRangingRole")
ULMARA_PY_ENUM_TYPE(BackboneRole, "tBackboneRole")
ULMARA_PY_ENUM_TYPE(DW1000Number, "tDW1000Number")
ULMARA_PY_ENUM_TYPE(LEDOutputFunction, "tLEDOutputFunction")
ULMARA_PY_ENUM_TYPE(VoltageLevel, "tVoltageLevel")
ULMARA_PY_ENUM_TYPE(TemperatureSensor, "tTemperatureSensor")
ULMARA_PY_ENUM_TYPE(ChannelMode, "tChannelMode")
#undef ULMARA_PY_ENUM_TYPE
template <unsigned N>
struct PyType<Ulmara::kinds::Bytes<N>> {
  static constexpr const char* in = "bytes";
  static constexpr const char* out = "bytes";
};
#define ULMARA_PY_TYPE(Kind, In, Out)              \
  template <>                                      \
  struct PyType<Ulmara::kinds::Kind> {             \
    static constexpr const char* in = In;          \
    static constexpr const char* out = Out;        \
  };
ULMARA_PY_TYPE(Text, "str", "str")
ULMARA_PY_TYPE(Data16, "bytes = b\"\"", "bytes")
ULMARA_PY_TYPE(Data32, "bytes = b\"\"", "bytes")
ULMARA_PY_TYPE(Data, "bytes", "bytes")
ULMARA_PY_TYPE(Words, "list[int]", "list[int]")
ULMARA_PY_TYPE(Mac64, "MAC64 | str", "MAC64")
ULMARA_PY_TYPE(Mac64Table, "list[MAC64 | str] = []", "list[MAC64]")
ULMARA_PY_TYPE(NodeList, "list[BackboneNode]", "list[BackboneNode]")
ULMARA_PY_TYPE(Transponder, "Relay | None", "Relay | None")
#undef ULMARA_PY_TYPE

struct FieldText {
  std::string name;
  std::string in;   // Python type taken by a call
  std::string out;  // Python type held by an answer
  unsigned size = 0;  // the byte count of a fixed-size array, else 0
};

template <class K>
constexpr unsigned FixedSize() {
  if constexpr (requires { K::kSize; })
    return K::kSize;
  else
    return 0;
}

struct CommandText {
  std::string name;
  uint32_t id = 0;
  std::vector<FieldText> args;
  std::string slot;  // the answer class
};

struct SlotText {
  std::string name;
  uint32_t id = 0;
  std::vector<FieldText> values;
  bool hasFlag = true;
};

namespace doc_detail {
#define ULMARA_PY_FIELD_TEXT(K, n) \
  FieldText{#n, PyType<::Ulmara::kinds::K>::in, PyType<::Ulmara::kinds::K>::out, FixedSize<::Ulmara::kinds::K>()},
inline std::vector<CommandText> MakeCommands() {
  std::vector<CommandText> list;
#define ULMARA_COMMAND(Name, CmdId, Decoder, MinLen, Req, Rsp) \
  list.push_back({#Name, CmdId, {ULMARA_FIELDS(ULMARA_PY_FIELD_TEXT, Req)}, #Name});
#define ULMARA_COMMAND_EX(Name, CmdId, Req) list.push_back({#Name, CmdId, {ULMARA_FIELDS(ULMARA_PY_FIELD_TEXT, Req)}, ""});
// The first slot a hand-encoded row is answered by is what its call returns.
#define ULMARA_ANSWERED_BY(Name, Slot) \
  if (list.back().slot.empty()) list.back().slot = #Slot;
#include "ulmara/commands.def"
  return list;
}
inline std::vector<SlotText> MakeSlots() {
  std::vector<SlotText> list;
#define ULMARA_SLOT(Slot, RespId, Decoder, MinLen, Rsp) \
  list.push_back({#Slot, RespId, {ULMARA_FIELDS(ULMARA_PY_FIELD_TEXT, Rsp)}, true});
#include "ulmara/commands.def"
  list.push_back({"CustomCommand", 0, {{"ubResultCommandId", "int", "int", 0}, {"rgubData", "bytes", "bytes", 0}}, false});
  return list;
}
#undef ULMARA_PY_FIELD_TEXT
}  // namespace doc_detail

/// Every request of the table, in table order.
inline const std::vector<CommandText>& Commands() {
  static const std::vector<CommandText> list = doc_detail::MakeCommands();
  return list;
}
/// Every answer class: the result slots of the table, then CustomCommand's.
inline const std::vector<SlotText>& Slots() {
  static const std::vector<SlotText> list = doc_detail::MakeSlots();
  return list;
}

/// The text of a row ("" when there is none).
inline std::string RowDoc(std::string_view name) {
#define ULMARA_DOC(Name, Text) \
  if (name == #Name) return Text;
#include "ulmara/commands_doc.def"
  return "";
}
/// What a hand-encoded row puts on the wire ("" for the others).
inline std::string SendsDoc(std::string_view name) {
#define ULMARA_SENDS_DOC(Name, Text) \
  if (name == #Name) return Text;
#include "ulmara/commands_doc.def"
  return "";
}
/// "meaning [unit]" of a field in a row: the row's own text first.
inline std::string FieldDoc(std::string_view row, std::string_view field) {
#define ULMARA_ROW_FIELD_DOC(Name, Field, Meaning, Unit) \
  if (row == #Name && field == #Field) return std::string(Meaning) + (Unit[0] ? " [" Unit "]" : "");
#include "ulmara/commands_doc.def"
#define ULMARA_FIELD_DOC(Field, Meaning, Unit) \
  if (field == #Field) return std::string(Meaning) + (Unit[0] ? " [" Unit "]" : "");
#include "ulmara/commands_doc.def"
  return "";
}

inline std::string Hex16(uint32_t id) {
  static const char* digits = "0123456789ABCDEF";
  std::string text = "0x";
  for (int shift = 12; shift >= 0; shift -= 4) text += digits[(id >> shift) & 15];
  return text;
}

inline const SlotText* FindSlot(std::string_view name) {
  for (const auto& slot : Slots())
    if (slot.name == name) return &slot;
  return nullptr;
}

/// "name: type, ..., *, relay: Relay | None = None, timeout: float | None = None"
inline std::string Parameters(const CommandText& command) {
  std::string text;
  for (const auto& arg : command.args) {
    if (!text.empty()) text += ", ";
    text += arg.name + ": " + arg.in;
  }
  if (!text.empty()) text += ", ";
  return text + "*, relay: Relay | None = None, timeout: float | None = None";
}

/// The docstring body (without the signature line): what the command does,
/// what it sends, what it answers.
inline std::string CommandBody(const CommandText& command, bool async) {
  std::string text = RowDoc(command.name) + "\n\n";
  const std::string sends = SendsDoc(command.name);
  text += "Sends: " + (sends.empty() ? "command " + Hex16(command.id) : sends);
  if (sends.empty()) {
    if (command.args.empty()) text += " with no payload";
    for (size_t i = 0; i < command.args.size(); ++i)
      text += (i == 0 ? " with " : ", ") + command.args[i].name;
  }
  text += ".\n";
  for (const auto& arg : command.args)
    text += "    " + arg.name + " (" + arg.in + "): " + FieldDoc(command.name, arg.name) + "\n";
  const SlotText* slot = FindSlot(command.slot);
  text += "Answers: answers." + command.slot;
  if (slot && slot->id != 0) text += " (answer " + Hex16(slot->id) + ")";
  text += slot && slot->hasFlag ? " with flag, relay" : " with relay";
  if (slot)
    for (const auto& value : slot->values) text += ", " + value.name;
  text += ".\n";
  if (slot)
    for (const auto& value : slot->values)
      text += "    " + value.name + " (" + value.out + "): " + FieldDoc(slot->name, value.name) + "\n";
  text += "relay: send through this relay triple; timeout: seconds to wait (default: the call_timeout of open).\n";
  text += async ? "Returns an awaitable that resolves on the running event loop; raises what the blocking form raises.\n"
                : "Blocks (without the GIL) until the answer; raises ulmara.TimeoutError, NotConnectedError, "
                  "ConnectionLostError, DeviceError (a flag other than TVLRF_NoError) or WrongParametersError.\n";
  return text;
}

/// The whole docstring, its first line the signature.
inline std::string CommandDoc(const CommandText& command, bool async) {
  const std::string result = async ? "Awaitable[answers." + command.slot + "]" : "answers." + command.slot;
  return command.name + (async ? "Async" : "") + "(" + Parameters(command) + ") -> " + result + "\n\n" +
         CommandBody(command, async);
}

}  // namespace ulmara_py
