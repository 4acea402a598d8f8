// Writes the two generated public headers: include/ulmara/commands.hpp, the
// plain declarations of every command, result callback type and setter of
// Ulmarion, and include/ulmara/device.hpp, every command of Device in its
// three forms, the answers::Name structs and the raw-callback setters; each
// declaration with its documentation comment. The rows come from
// ulmara/commands.def, their texts from ulmara/commands_doc.def, both read by
// the compiler; the public C++ type of each field is spelled from its kind's
// Arg/Pub type, so the headers declare exactly what the library's expansions
// define. The hand-written parts come from templates with @MARKERS@; each
// marker stands in exactly one of them.
//
//   ulmara-gen-api TEMPLATE OUTPUT [TEMPLATE OUTPUT]...           write each OUTPUT
//   ulmara-gen-api --check TEMPLATE OUTPUT [TEMPLATE OUTPUT]...   exit 1 when an OUTPUT differs
//   ulmara-gen-api --commands                the name of every command, one a line
//
// It fails (exit 2) when a row or field has no text, a text names a row or
// field the table lacks, or a kind has no spelling here.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "replace_marker.hpp"
#include "ulmara/detail/foreach.hpp"
#include "ulmara/detail/kinds.hpp"

using namespace Ulmara;

// ---- C++ spellings of the public types ----
// Outside the anonymous namespace: a table that uses fewer kinds (the test
// fixture) leaves some unused, which is no fault.
namespace gen {
template <class T>
struct TypeName;  // a type without a spelling fails to compile here
// The string is copied into the headers as it stands, so it must spell the type beside it. A new
// public type needs its line below before a kind that uses it compiles.
#define GEN_TYPE(T, text)                              \
  template <>                                          \
  struct TypeName<T> {                                 \
    static constexpr std::string_view value = text;    \
  };
GEN_TYPE(uint8_t, "uint8_t")
GEN_TYPE(uint16_t, "uint16_t")
GEN_TYPE(uint32_t, "uint32_t")
GEN_TYPE(int8_t, "int8_t")
GEN_TYPE(int16_t, "int16_t")
GEN_TYPE(tRangingRole, "tRangingRole")
GEN_TYPE(tBackboneRole, "tBackboneRole")
GEN_TYPE(tDW1000Number, "tDW1000Number")
GEN_TYPE(tLEDOutputFunction, "tLEDOutputFunction")
GEN_TYPE(tVoltageLevel, "tVoltageLevel")
GEN_TYPE(tTemperatureSensor, "tTemperatureSensor")
GEN_TYPE(tChannelMode, "tChannelMode")
GEN_TYPE(std::span<const uint8_t>, "std::span<const uint8_t>")
GEN_TYPE(std::vector<uint8_t>, "std::vector<uint8_t>")
GEN_TYPE(std::vector<uint16_t>, "std::vector<uint16_t>")
GEN_TYPE(std::optional<std::string_view>, "std::optional<std::string_view>")
GEN_TYPE(std::string, "std::string")
GEN_TYPE(const tMAC64*, "const tMAC64*")
GEN_TYPE(std::span<const tMAC64>, "std::span<const tMAC64>")
GEN_TYPE(std::vector<tMAC64>, "std::vector<tMAC64>")
GEN_TYPE(std::vector<tBackboneNodes>, "std::vector<tBackboneNodes>")
GEN_TYPE(std::optional<tRelay>, "std::optional<tRelay>")
#undef GEN_TYPE
}  // namespace gen

namespace {
using gen::TypeName;

/// How each kind travels in a request payload.
const std::map<std::string_view, std::string_view> kWire = {
    {"U8", "1 byte"},
    {"U16", "2 bytes, little-endian"},
    {"U32", "4 bytes, little-endian"},
    {"I8", "1 byte, signed"},
    {"I16", "2 bytes, signed, little-endian"},
    {"YesNo", "1 byte, 0xFF when non-zero, else 0x00"},
    {"RangingRole", "1 byte"},
    {"BackboneRole", "1 byte"},
    {"DW1000Number", "1 byte"},
    {"LEDOutputFunction", "1 byte"},
    {"VoltageLevel", "1 byte"},
    {"TemperatureSensor", "1 byte"},
    {"ChannelMode", "1 byte, the low 8 bits"},
    {"Bytes4", "4 bytes"},
    {"Bytes6", "6 bytes"},
    {"Bytes8", "8 bytes"},
    {"Text", "the characters and a zero byte"},
    {"Data16", "every byte, at most 65535"},
    {"Data32", "every byte"},
    {"Mac64", "8 bytes, byte 0 first"},
    {"Mac64Table", "8 bytes per entry, no count"},
};

// One value of a request or an answer. `kind` is the table's name for its encoding and the key
// into kWire and kRefused; `type` is the C++ spelling, taken from the kind's Arg type in a request
// and from its Pub type in an answer.
struct Field {
  std::string kind, name, type;
};

// One line of the command table. An id that a row type does not have stays 0: `id` for kResult,
// `respId` for kCommandEx and kBroadcast. The generators must therefore skip those rows before
// they print the id. The macros below fill the members by position, so their order here matters.
struct Row {
  enum Type { kCommand, kCommandEx, kResult, kDiscovery, kBroadcast } type;
  std::string name;
  unsigned id = 0, respId = 0;
  std::vector<Field> req, rsp;
  std::string decoder = "";  // COMMON or CUSTOM, for result slots
  unsigned minLen = 0;
};

// Arg and Pub differ only in which side of the kind they spell: what a caller passes in, or what
// an answer hands out. The same kind can have two different types for the two.
template <class K>
Field Arg(const char* kind, const char* name) {
  return {kind, name, std::string(TypeName<typename K::Arg>::value)};
}
template <class K>
Field Pub(const char* kind, const char* name) {
  return {kind, name, std::string(TypeName<typename K::Pub>::value)};
}

// Each entry ends with its own comma, which a braced list allows after the last element; so the
// same macro serves one field or many.
#define GEN_ARG(K, n) Arg<kinds::K>(#K, #n),
#define GEN_PUB(K, n) Pub<kinds::K>(#K, #n),

// The table is read by defining its row macros and including it. A plain command gets its answer
// id by setting bit 15, so command 0x0012 is answered by 0x8012; result and discovery rows state
// theirs. Result slots carry no request fields, and extended commands no answer fields.
const std::vector<Row> kRows = {
#define ULMARA_COMMAND(Name, CmdId, Decoder, MinLen, Req, Rsp) \
  {Row::kCommand, #Name, CmdId, (CmdId) | 0x8000, {ULMARA_FIELDS(GEN_ARG, Req)}, {ULMARA_FIELDS(GEN_PUB, Rsp)}, \
   #Decoder, MinLen},
#define ULMARA_COMMAND_EX(Name, CmdId, Req) {Row::kCommandEx, #Name, CmdId, 0, {ULMARA_FIELDS(GEN_ARG, Req)}, {}},
#define ULMARA_RESULT(Slot, RespId, Decoder, MinLen, Rsp) \
  {Row::kResult, #Slot, 0, RespId, {}, {ULMARA_FIELDS(GEN_PUB, Rsp)}, #Decoder, MinLen},
#define ULMARA_DISCOVERY(Name, CmdId, RespId, MinLen) {Row::kDiscovery, #Name, CmdId, RespId, {}, {}, "", MinLen},
#define ULMARA_BROADCAST(Name, CmdId, Req) {Row::kBroadcast, #Name, CmdId, 0, {ULMARA_FIELDS(GEN_ARG, Req)}, {}},
#include "ulmara/commands.def"
};

// A request may have several result slots. Entries with an equal key keep the order in which the
// table lists them, and that order matters: for a request without a slot of its own, CallSlot()
// takes the first.
const std::multimap<std::string, std::string> kAnsweredBy = {
#define ULMARA_ANSWERED_BY(Name, Slot) {#Name, #Slot},
#include "ulmara/commands.def"
};

struct Doc {
  std::string meaning, unit;
};
// The texts are kept as plain lists rather than maps, so that a name given twice survives until
// Index() can report it.
const std::vector<std::pair<std::string, std::string>> kRowDocs = {
#define ULMARA_DOC(Name, Text) {#Name, Text},
#include "ulmara/commands_doc.def"
};
const std::vector<std::pair<std::string, std::string>> kSendsDocs = {
#define ULMARA_SENDS_DOC(Name, Text) {#Name, Text},
#include "ulmara/commands_doc.def"
};
const std::vector<std::pair<std::string, Doc>> kFieldDocs = {
#define ULMARA_FIELD_DOC(Field, Meaning, Unit) {#Field, {Meaning, Unit}},
#include "ulmara/commands_doc.def"
};
// Texts for a field in one particular row, for where the shared text of that field name does not
// fit. FieldDoc() looks here first.
const std::vector<std::pair<std::pair<std::string, std::string>, Doc>> kRowFieldDocs = {
#define ULMARA_ROW_FIELD_DOC(Name, Field, Meaning, Unit) {{#Name, #Field}, {Meaning, Unit}},
#include "ulmara/commands_doc.def"
};

// ---- Lookups that record what was missing or unused ----
std::vector<std::string> gErrors;
// Filled by FieldDoc() as it hands out texts and read by CheckUnused() at the end. An entry for a
// single row is stored as "Row.field".
std::set<std::string> gUsedFieldDocs, gUsedRowFieldDocs;

// Keeps the first text of a name and records an error for every further one, so a duplicate stops
// the run in main() instead of silently choosing a text.
template <class Map>
Map Index(const auto& list, const char* what) {
  Map map;
  for (const auto& [key, value] : list)
    if (!map.emplace(key, value).second) gErrors.push_back(std::string("two texts for ") + what + " " + key);
  return map;
}
// These run before main() and may add to gErrors. Objects of one source file are initialised from
// top to bottom, so gErrors and the lists must stay above these lines.
const auto gRowDoc = Index<std::map<std::string, std::string>>(kRowDocs, "row");
const auto gSendsDoc = Index<std::map<std::string, std::string>>(kSendsDocs, "request");
const auto gFieldDoc = Index<std::map<std::string, Doc>>(kFieldDocs, "field");

// Pads to four digits: 0x33 becomes "0x0033". A 16-bit id takes six characters and the closing
// zero, which fits the eight bytes.
std::string Hex(unsigned id) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04X", id);
  return text;
}

// The pointer leads into kRows, which never changes, so callers may keep it and compare rows by
// address.
const Row* FindRow(std::string_view name) {
  for (const Row& row : kRows)
    if (row.name == name) return &row;
  return nullptr;
}

std::string RowDoc(const Row& row) {
  auto found = gRowDoc.find(row.name);
  if (found != gRowDoc.end()) return found->second;
  // A missing text is recorded and the work goes on with an empty one, so a single run tells
  // everything that is missing. Nothing incomplete reaches a header, because main() stops on any
  // recorded error before it opens an output.
  gErrors.push_back("no ULMARA_DOC for row " + row.name);
  return "";
}

/// "meaning [unit]" of a field in a row.
std::string FieldDoc(const std::string& row, const Field& field) {
  // The text for this very row wins over the shared one. Only the text handed out is marked as
  // used, so a shared text that every row overrides is still reported as unused.
  for (const auto& [key, doc] : kRowFieldDocs)
    if (key.first == row && key.second == field.name) {
      gUsedRowFieldDocs.insert(row + "." + field.name);
      return doc.meaning + (doc.unit.empty() ? "" : " [" + doc.unit + "]");
    }
  auto found = gFieldDoc.find(field.name);
  if (found == gFieldDoc.end()) {
    gErrors.push_back("no ULMARA_FIELD_DOC for field " + field.name + " of row " + row);
    return "";
  }
  gUsedFieldDocs.insert(field.name);
  return found->second.meaning + (found->second.unit.empty() ? "" : " [" + found->second.unit + "]");
}

// Looks up by kind, not by C++ type, because kinds with the same public type can travel
// differently: a kind may be a number to the caller and yet be sent as 0xFF or 0x00.
std::string Wire(const Field& field) {
  auto found = kWire.find(field.kind);
  if (found != kWire.end()) return std::string(found->second);
  gErrors.push_back("no wire text for kind " + field.kind);
  return "";
}

/// The slots that a request's answers reach.
std::vector<const Row*> AnswerSlots(const Row& row) {
  std::vector<const Row*> slots;
  // The row's own slot goes first, ahead of the slots listed for it. CallSlot() relies on this to
  // pick a command's own answer.
  if (row.type == Row::kCommand) slots.push_back(&row);
  auto [first, last] = kAnsweredBy.equal_range(row.name);
  for (auto it = first; it != last; ++it) {
    if (it->second == "CustomCommand") continue;  // the slot of every unowned id, not a row
    // Only a row that has an answer id can be a slot, so an extended command is refused here as
    // well as an unknown name. The same error may be recorded several times, since several
    // sections call this; main() prints it once.
    if (const Row* slot = FindRow(it->second); slot != nullptr && slot->type != Row::kCommandEx)
      slots.push_back(slot);
    else
      gErrors.push_back("ULMARA_ANSWERED_BY(" + row.name + ", " + it->second + "): no such result slot");
  }
  return slots;
}

// Tells a request whose answer arrives raw from one with result slots. AnswerSlots() leaves that
// entry out, so its list alone cannot show the difference.
bool AnsweredByCustomCommand(const Row& row) {
  auto [first, last] = kAnsweredBy.equal_range(row.name);
  for (auto it = first; it != last; ++it)
    if (it->second == "CustomCommand") return true;
  return false;
}

/// "udwTime" or "no values (status only)".
std::string ValueList(const std::vector<Field>& fields) {
  if (fields.empty()) return "no values (status only)";
  std::string text;
  for (const Field& f : fields) text += (text.empty() ? "" : ", ") + f.name;
  return text;
}

std::string Sends(const Row& row) {
  // A hand-written text replaces the whole sentence. Extended commands must have one, since the
  // sentence built below describes only a fixed id followed by the row's fields.
  if (auto found = gSendsDoc.find(row.name); found != gSendsDoc.end()) return "Sends " + found->second + ".";
  if (row.type == Row::kCommandEx) gErrors.push_back("no ULMARA_SENDS_DOC for request " + row.name);
  std::string text = "Sends command " + Hex(row.id) + " (CommandId::" + row.name + ")";
  if (row.req.empty()) return text + " with no payload.";
  text += " with the payload";
  // With a U8 field ubA and a U16 field uwB, command 0x0012 reads "Sends command 0x0012
  // (CommandId::Name) with the payload ubA (1 byte), uwB (2 bytes, little-endian)."
  for (size_t i = 0; i < row.req.size(); ++i)
    text += std::string(i == 0 ? " " : ", ") + row.req[i].name + " (" + Wire(row.req[i]) + ")";
  return text + ".";
}

// ---- The generated sections ----
std::string CommandIds() {
  std::ostringstream out;
  out << "/// The command id of every request with a fixed id, as the frame carries it.\n"
         "/// CustomCommand has none: it sends the caller's id.\n"
         "enum class CommandId : uint16_t {\n";
  for (const Row& row : kRows) {
    if (row.type == Row::kResult) continue;
    if (row.name == "CustomCommand") continue;
    out << "  " << row.name << " = " << Hex(row.id) << ",  ///< " << RowDoc(row);
    // Rows may share a command id, which an enum allows, and the comment then names the other row.
    // Only plain commands are named: an extended command points to the plain one with its id, but
    // not the other way round.
    for (const Row& other : kRows)
      if (&other != &row && other.type == Row::kCommand && other.id == row.id) out << " Same id as " << other.name << ".";
    out << "\n";
  }
  out << "};\n\n"
         "/// The answer id of every result slot: the command id with bit 15 set, and the\n"
         "/// transponder report 0xC033.\n"
         "enum class ResultId : uint16_t {\n";
  for (const Row& row : kRows) {
    // These two row types have no answer id of their own; printing them would give enumerators of
    // value 0.
    if (row.type == Row::kCommandEx || row.type == Row::kBroadcast) continue;
    out << "  " << row.name << " = " << Hex(row.respId) << ",  ///< "
        << (row.type == Row::kDiscovery ? "A device's answer to the discovery request." : "Answer of " + row.name + ".")
        << "\n";
  }
  out << "};\n";
  return out.str();
}

std::string CallbackTypes() {
  std::ostringstream out;
  for (const Row& row : kRows) {
    // One callback type per result slot. An extended command gets none, because its answers use
    // the type of the slot they reach.
    if (row.type != Row::kCommand && row.type != Row::kResult) continue;
    out << "/**\n * @brief The callback of " << (row.type == Row::kCommand ? row.name + "." : row.name + ". " + RowDoc(row))
        << "\n *\n * Receives every answer " << Hex(row.respId) << " (ResultId::" << row.name
        << "), on the port's receive thread, with:\n"
        << " * - pRTLS: the Ulmarion whose port received the answer;\n"
        << " * - pstRelay: the answer's relay triple; empty when the directly connected device answered;\n"
        << " * - enTVLResultFlag: the device's result flag;\n";
    for (const Field& f : row.rsp) out << " * - " << f.name << ": " << FieldDoc(row.name, f) << ";\n";
    // The minimum length is described only for slots with the COMMON decoder, and only where there
    // are values that could fall back to defaults. A slot with another decoder gets no such
    // sentence.
    if (row.decoder == "COMMON" && !row.rsp.empty())
      out << " *\n * An answer with fewer than " << row.minLen
          << " data bytes and TVLRF_NoError arrives as TVLRF_ParameterError with the defaults.\n";
    out << " */\nusing tDelegateResultHandler" << row.name << " = std::function<void(\n"
        << "    Ulmarion* pRTLS, std::optional<tRelay> pstRelay, tTVLResultFlag enTVLResultFlag";
    // Three fixed parameters always come before the fields, so each field can start with its
    // comma.
    for (const Field& f : row.rsp) out << ",\n    " << f.type << " " << f.name;
    out << ")>;\n\n";
  }
  return out.str();
}

std::string Commands() {
  std::ostringstream out;
  for (const Row& row : kRows) {
    if (row.type != Row::kCommand && row.type != Row::kCommandEx) continue;
    out << "  /**\n   * @brief " << RowDoc(row) << "\n   *\n   * " << Sends(row) << "\n   * ";
    std::vector<const Row*> slots = AnswerSlots(row);
    if (AnsweredByCustomCommand(row)) {
      out << "Its answer reaches the callback of SetResultHandlerCustomCommand() (the answer's id and data, no\n"
             "   * result flag), as does every frame whose id no command owns; an answer that carries the answer id\n"
             "   * of a command reaches that command's callback instead.\n";
    } else {
      out << "Answered by";
      // A result slot is installed by a setter named after the request but takes the callback type
      // named after the slot. For request Foo and result slot Bar this gives SetResultHandlerFoo()
      // and tDelegateResultHandlerBar. For a slot that is a command, both names are the slot's.
      for (size_t i = 0; i < slots.size(); ++i)
        out << (i == 0 ? " " : "; and by ") << Hex(slots[i]->respId) << " through the callback of SetResultHandler"
            << (slots[i]->type == Row::kResult ? row.name : slots[i]->name) << "(), a tDelegateResultHandler"
            << slots[i]->name << ": " << ValueList(slots[i]->rsp);
      out << ".\n";
    }
    out << "   *\n";
    for (const Field& f : row.req) out << "   * @param " << f.name << " " << FieldDoc(row.name, f) << "\n";
    out << "   * @param pstRelay the relay triple to route the command through; nullptr: to the connected device\n"
           "   * @return TVLEC_NoError when sent; else why nothing was sent (the codes of Ulmarion)\n"
           "   */\n";
    out << "  tTVLErrorCode " << row.name << "(";
    // The layout depends on the number of fields. With none, the relay parameter follows the
    // bracket directly; with one, everything stays on one line, as in "Name(uint8_t ubA, const
    // tRelay* pstRelay = nullptr)"; with more, each parameter gets its own line. Every field
    // writes the comma behind it, since the relay always follows.
    const char* separator = row.req.size() > 1 ? "\n      " : "";
    for (const Field& f : row.req) out << separator << f.type << " " << f.name << ",";
    out << (row.req.empty() ? "" : row.req.size() > 1 ? "\n      " : " ") << "const tRelay* pstRelay = nullptr);\n\n";
  }
  return out.str();
}

std::string Setters() {
  std::ostringstream out;
  for (const Row& row : kRows) {
    // Plain commands only. Setters for result slots are not generated for this header, so their
    // declarations have to stand in the template.
    if (row.type != Row::kCommand) continue;
    out << "  /**\n   * @brief Installs the callback of " << row.name << ": every answer " << Hex(row.respId)
        << ", whichever call caused it.\n"
        << "   * @param pResultHandler" << row.name << " the callback; an empty function clears the slot\n   */\n"
        << "  void SetResultHandler" << row.name << "(tDelegateResultHandler" << row.name << " pResultHandler"
        << row.name << ");\n\n";
  }
  return out.str();
}

// ---- The Device sections ----

/// The argument checks that refuse a call before anything is sent, per kind.
const std::map<std::string_view, std::string_view> kRefused = {
    {"Bytes4", "not exactly 4 bytes"},       {"Bytes6", "not exactly 6 bytes"},
    {"Bytes8", "not exactly 8 bytes"},       {"Text", "absent (std::nullopt)"},
    {"Data16", "over 65535 bytes"},          {"Mac64", "nullptr"},
    {"Mac64Table", "more than 255 entries"},
};

// Lists the request fields whose kind can be refused, such as "pMac nullptr, Data over 65535
// bytes". An empty result means that no argument check applies, and DeviceCommands() then leaves
// errc::wrong_parameters out. The texts in kRefused must follow the checks the library makes.
std::string Refusals(const Row& row) {
  std::string text;
  for (const Field& f : row.req)
    if (auto found = kRefused.find(f.kind); found != kRefused.end())
      text += std::string(text.empty() ? "" : ", ") + f.name + " " + std::string(found->second);
  return text;
}

/// The slot whose answer a Device call takes: the row's own, else the first
/// its answers reach; none for the raw answer of CustomCommand.
const Row* CallSlot(const Row& row) {
  std::vector<const Row*> slots = AnswerSlots(row);
  // The vector is local, but its elements point into kRows, so the returned pointer stays valid.
  return slots.empty() ? nullptr : slots.front();
}

std::string Answers() {
  std::ostringstream out;
  for (const Row& row : kRows) {
    // One struct per result slot, so extended commands get none here. DeviceCommands() still names
    // answers:: followed by the request's name for them, and that name has to come from the
    // template.
    if (row.type != Row::kCommand && row.type != Row::kResult) continue;
    out << "/**\n * @brief The answer " << Hex(row.respId) << " (ResultId::" << row.name << ")"
        << (row.type == Row::kCommand ? " of " + row.name + "." : ". " + RowDoc(row)) << "\n";
    if (row.decoder == "COMMON" && !row.rsp.empty())
      out << " *\n * An answer with fewer than " << row.minLen
          << " data bytes and TVLRF_NoError arrives as TVLRF_ParameterError with the defaults.\n";
    out << " */\nstruct " << row.name << " {\n"
        << "  tTVLResultFlag enTVLResultFlag = TVLRF_NoError;  ///< the device's result flag\n"
        << "  std::optional<tRelay> relay;  ///< the answer's relay triple; empty when the directly connected device answered\n";
    // The braces value-initialise each field, so numbers start at zero and containers empty until
    // an answer fills them.
    for (const Field& f : row.rsp) out << "  " << f.type << " " << f.name << "{};  ///< " << FieldDoc(row.name, f) << "\n";
    out << "};\n\n";
  }
  return out.str();
}

/// The parameter list of a Device member; `tail` follows the table's fields.
std::string DeviceParams(const Row& row, const std::string& tail) {
  // Every parameter goes on its own line, whatever their number. The caller's `tail` must hold the
  // remaining parameters and close the declaration, including the semicolon.
  std::string text;
  for (const Field& f : row.req) text += "\n      " + f.type + " " + f.name + ",";
  return text + "\n      " + tail;
}

// Writes three declarations per command: one that waits, one that returns a future and one that
// takes a callback. The common part of their comments is built once in `what` and the common
// errors in `errors`, so a change to either reaches all three.
std::string DeviceCommands() {
  std::ostringstream out;
  for (const Row& row : kRows) {
    if (row.type != Row::kCommand && row.type != Row::kCommandEx) continue;
    const Row* slot = CallSlot(row);
    const std::string result = "Result<answers::" + row.name + ">";
    // What the three forms share: what goes out, what answers, the arguments.
    std::ostringstream what;
    what << "   * " << Sends(row) << "\n   * ";
    // No slot means the raw answer of CustomCommand. A request whose slots are missing by mistake
    // also comes here, but it has recorded an error by then, so this text is not written out.
    if (slot == nullptr) {
      what << "The call takes the first answer whose id is ubCommandId with bit 15 set, as it came\n"
              "   * (answers::CustomCommand: its id and every byte behind it; no result flag is read).\n";
    } else {
      what << "Answered by " << Hex(slot->respId) << " (ResultId::" << slot->name << "): answers::" << row.name;
      if (slot->name != row.name) what << " (answers::" << slot->name << ")";
      what << ", with " << ValueList(slot->rsp) << ".\n";
      // A call ends with the answer of one slot. The other slots the request can reach are
      // described as events, so the reader knows that the result will not contain them.
      for (const Row* later : AnswerSlots(row))
        if (later != slot)
          what << "   * Its later answer " << Hex(later->respId) << " (ResultId::" << later->name
               << ") is no call's: it comes as an event.\n";
    }
    what << "   *\n";
    for (const Field& f : row.req) what << "   * @param " << f.name << " " << FieldDoc(row.name, f) << "\n";
    what << "   * @param pstRelay the relay triple to route the command through; nullptr: to the connected device\n"
            "   * @param options this call's settings; an empty timeout takes DeviceOptions::callTimeout\n";
    const std::string refusals = Refusals(row);
    // With no slot no result flag is read, so the sentence about device_category() is left out.
    // errc::would_block is not in this shared list, because only the waiting form can return it.
    const std::string errors =
        "errc::not_connected" + (refusals.empty() ? std::string() : ", errc::wrong_parameters (" + refusals + ")") +
        ",\n   * errc::not_sent, errc::no_memory, errc::timeout, errc::connection_lost, errc::cancelled,\n"
        "   * errc::closed" +
        std::string(slot == nullptr ? "" : "; a code of device_category() when the device answered another flag than\n"
                                           "   * TVLRF_NoError (Result::answer() then holds the answer)");

    out << "  /**\n   * @brief " << RowDoc(row) << "\n   *\n" << what.str()
        << "   * @return the answer; or errc::would_block when called on the receive thread, " << errors << "\n   */\n"
        << "  " << result << " " << row.name << "(" << DeviceParams(row, "const tRelay* pstRelay = nullptr, CallOptions options = {});") << "\n\n";
    out << "  /**\n   * @brief " << row.name << "() without waiting: the result comes in a future.\n   *\n" << what.str()
        << "   * @return a future of the answer; or of " << errors << "\n   */\n"
        << "  std::future<" << result << "> " << row.name << "Async("
        << DeviceParams(row, "const tRelay* pstRelay = nullptr, CallOptions options = {});") << "\n\n";
    // This overload shares its name with the one that returns a future and is told apart by the
    // callback. The callback has no default and comes last, so the relay and options before it
    // cannot have defaults either.
    out << "  /**\n   * @brief " << row.name << "() without waiting: the result comes to a callback.\n   *\n" << what.str()
        << "   * @param callback runs once with the answer, on the receive thread; or with " << errors
        << ",\n   * on the calling thread or a worker of the supervisor\n   */\n"
        << "  void " << row.name << "Async("
        << DeviceParams(row, "const tRelay* pstRelay, CallOptions options, std::function<void(" + result + ")> callback);")
        << "\n\n";
  }
  return out.str();
}

std::string DeviceSetters() {
  std::ostringstream out;
  for (const Row& row : kRows) {
    // Unlike Setters(), this includes the result slots, and each setter is named after the slot
    // itself, not after a request that leads to it.
    if (row.type != Row::kCommand && row.type != Row::kResult) continue;
    out << "  /**\n   * @brief Installs the raw callback of the answers " << Hex(row.respId) << " (ResultId::" << row.name
        << ") that match no call.\n"
        << "   * @param fn the callback, a tDelegateResultHandler" << row.name
        << " as Ulmarion takes it; an empty function clears it\n   */\n"
        << "  void SetResultHandler" << row.name << "(tDelegateResultHandler" << row.name << " fn);\n\n";
  }
  return out.str();
}

// Finds texts that belong to nothing, such as those left behind when a row or field is renamed. It
// reads the sets that FieldDoc() fills, so it must run after every section has been generated;
// earlier, it would report texts that are in use.
void CheckUnused() {
  for (const auto& [name, text] : kRowDocs)
    if (FindRow(name) == nullptr) gErrors.push_back("ULMARA_DOC for " + name + ", which is no row");
  for (const auto& [name, text] : kSendsDocs)
    if (const Row* row = FindRow(name); row == nullptr || row->type != Row::kCommandEx)
      gErrors.push_back("ULMARA_SENDS_DOC for " + name + ", which is no COMMAND_EX row");
  for (const auto& [field, doc] : kFieldDocs)
    if (!gUsedFieldDocs.contains(field)) gErrors.push_back("ULMARA_FIELD_DOC for " + field + ", which no row uses");
  // Without such an entry the request would have no answer slot, and its documentation would be
  // taken for that of a raw answer.
  for (const Row& row : kRows)
    if (row.type == Row::kCommandEx && !kAnsweredBy.contains(row.name))
      gErrors.push_back("no ULMARA_ANSWERED_BY for request " + row.name);
  for (const auto& [key, doc] : kRowFieldDocs)
    if (!gUsedRowFieldDocs.contains(key.first + "." + key.second))
      gErrors.push_back("ULMARA_ROW_FIELD_DOC for " + key.first + "." + key.second + ", which is no field of it");
}

}  // namespace

int main(int argc, char** argv) {
  // Lists the same rows for which Commands() writes a declaration, without needing a template.
  if (argc == 2 && std::string_view(argv[1]) == "--commands") {
    for (const Row& row : kRows)
      if (row.type == Row::kCommand || row.type == Row::kCommandEx) std::cout << row.name << "\n";
    return 0;
  }
  const bool check = argc > 1 && std::string_view(argv[1]) == "--check";
  const int first = check ? 2 : 1;
  // Templates and outputs come in pairs. "--check T O" gives argc 4 and first 2, which leaves one
  // pair; "--check" alone leaves nothing and prints the usage.
  if (argc - first < 2 || (argc - first) % 2 != 0) {
    std::cerr << "usage: ulmara-gen-api [--check] TEMPLATE OUTPUT [TEMPLATE OUTPUT]... | --commands\n";
    return 2;
  }
  // `text` starts as the template, has its markers replaced in place, and ends as the full content
  // expected at `outputPath`.
  struct File {
    const char* templatePath;
    const char* outputPath;
    std::string text;
  };
  std::vector<File> files;
  for (int i = first; i + 1 < argc; i += 2) {
    // Read as binary, like the outputs below, so that line breaks are neither translated nor taken
    // for a difference.
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      std::cerr << "cannot read " << argv[i] << "\n";
      return 2;
    }
    files.push_back({argv[i], argv[i + 1], std::string(std::istreambuf_iterator<char>(in), {})});
  }

  // All sections are generated here, before any error is looked at. Doing so also records missing
  // texts and marks the used ones, which CheckUnused() depends on.
  const std::pair<std::string_view, std::string> sections[] = {
      {"@COMMAND_IDS@", CommandIds()},       {"@RESULT_CALLBACK_TYPES@", CallbackTypes()},
      {"@COMMANDS@", Commands()},            {"@SETTERS@", Setters()},
      {"@ANSWERS@", Answers()},              {"@DEVICE_COMMANDS@", DeviceCommands()},
      {"@DEVICE_SETTERS@", DeviceSetters()},
  };
  // Each section goes into the one template that has its marker.
  for (const auto& [marker, body] : sections) {
    int placed = 0;
    // Every file is tried even after a hit, so that a marker standing in two templates is noticed.
    // Since each marker must be found once, a run has to name all the templates together.
    for (File& file : files) placed += gen::ReplaceMarker(file.text, marker, body) ? 1 : 0;
    if (placed != 1)
      gErrors.push_back((placed == 0 ? "no template has " : "more than one template has ") + std::string(marker));
  }
  // The calls are made for what they record, not for their results. No section prints the fields
  // of a broadcast, so without this loop a missing text would go unnoticed and a text used only
  // there would be reported as unused.
  for (const Row& row : kRows) {  // result slots, discovery and broadcasts are documented too
    RowDoc(row);
    if (row.type == Row::kBroadcast)
      for (const Field& f : row.req) FieldDoc(row.name, f);
  }
  CheckUnused();
  if (!gErrors.empty()) {
    // Several sections look up the same row or field, so one gap is recorded more than once. The
    // set prints each message once, in the order found.
    std::set<std::string> told;
    for (const std::string& e : gErrors)
      if (told.insert(e).second) std::cerr << "ulmara-gen-api: " << e << "\n";
    return 2;
  }

  // Ends as 0 when all is well, 1 when a check found a difference, and 2 when writing failed.
  int status = 0;
  for (const File& file : files) {
    std::ifstream old(file.outputPath, std::ios::binary);
    // An output that does not exist yet reads as empty. It then differs from the generated text
    // and is created, or reported by --check.
    const std::string current((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
    // An output that already matches is not written again, so its modification time stays and a
    // build does not recompile everything that includes it.
    if (current == file.text) continue;
    if (check) {
      std::cerr << file.outputPath << " is out of date: build the target gen-api and commit the result\n";
      status = 1;
      // The check goes on to the next file, so one run names every output that is out of date, and
      // it never writes.
      continue;
    }
    std::ofstream out(file.outputPath, std::ios::binary | std::ios::trunc);
    out << file.text;
    if (!out) status = 2;
  }
  return status;
}
