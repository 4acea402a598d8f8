// Expanded from include/ulmara/commands.def, four times over: the answer
// printers of every result slot, their callback descriptions, the argument
// parsers of every request, and the table itself. Only the three requests
// whose answers do not come to a slot of their own name are written by hand.
#include "table.hpp"

#include <algorithm>

namespace ulmara_cli {

using namespace Ulmara;

Json AnswerHead(std::string_view slot, const std::optional<tRelay>& relay) {
  Json j;
  j["command"] = slot;
  j["relay"] = RelayJson(relay);
  return j;
}

namespace {

template <class K>
typename Field<K>::Store Take(const Args& args, std::string_view name) {
  auto found = args.find(name);
  if (found == args.end()) {
    if constexpr (Field<K>::kOptional)
      return {};
    else
      throw UsageError("missing argument " + std::string(name) + "=VALUE");
  }
  return Field<K>::Parse(name, found->second);
}

/// A value as an answer shows it: a device's text as the console reads it.
template <class K, class V>
auto AsAnswered(const V& value) {
  if constexpr (requires { Field<K>::FromDevice(value); })
    return Field<K>::FromDevice(value);
  else
    return value;
}

/// A given argument as an answer would print it; arguments that answers never carry are left out.
template <class K>
void Canonical(Json& j, const Args& args, std::string_view name) {
  if constexpr (requires(typename Field<K>::Store v) { Field<K>::ToJson(v); }) {
    auto found = args.find(name);
    if (found != args.end())
      j[std::string(name)] = Field<K>::ToJson(AsAnswered<K>(Field<K>::Parse(name, found->second)));
  }
}

/// A given argument as NAME=VALUE in the readable form; arguments not given are left out.
template <class K>
void Written(std::vector<std::string>& words, const Args& args, std::string_view name) {
  auto found = args.find(name);
  if (found != args.end())
    words.push_back(std::string(name) + "=" + Field<K>::Written(name, Field<K>::Parse(name, found->second)));
}

template <class K>
FieldInfo Info(std::string_view name) {
  bool optional = false;
  if constexpr (requires { Field<K>::kOptional; }) optional = Field<K>::kOptional;
  std::vector<std::string_view> choices;
  if constexpr (requires { Field<K>::Choices(); }) choices = Field<K>::Choices();
  return {name, Field<K>::Label(), optional, std::move(choices)};
}

template <class K, class V>
void Put(Shown& shown, std::string_view name, const V& answered) {
  const auto value = AsAnswered<K>(answered);
  shown.object[std::string(name)] = Field<K>::ToJson(value);
  Field<K>::Companions(shown.object, name, value);
  shown.text += ' ' + std::string(name) + '=' + Field<K>::ToText(name, value);
}

Shown Head(std::string_view slot, const std::optional<tRelay>& relay, std::optional<tTVLResultFlag> flag) {
  Shown shown{AnswerHead(slot, relay), std::string(slot)};
  if (flag) {
    shown.object["enTVLResultFlag"] = NameOf(*flag);
    shown.text += ' ' + NameOf(*flag);
  }
  if (relay) shown.text += " relay=" + RelayText(*relay);
  return shown;
}

// ---- Answer printers and callback descriptions, one per result slot ----
#define ULMARA_PUB_PARAM(K, n) , const kinds::K::Pub& n
#define ULMARA_PUT(K, n) Put<kinds::K>(shown, #n, n);
#define ULMARA_INFO(K, n) Info<kinds::K>(#n),
#define ULMARA_SLOT(Slot, RespId, Decoder, MinLen, Rsp)                                                        \
  [[maybe_unused]] Shown Answer##Slot(const std::optional<tRelay>& relay,                                      \
                                      tTVLResultFlag flag ULMARA_FIELDS(ULMARA_PUB_PARAM, Rsp)) {               \
    Shown shown = Head(#Slot, relay, flag);                                                                     \
    ULMARA_FIELDS(ULMARA_PUT, Rsp)                                                                              \
    return shown;                                                                                               \
  }                                                                                                             \
  CallbackInfo Callback##Slot() { return {#Slot, {ULMARA_FIELDS(ULMARA_INFO, Rsp)}}; }
#include "ulmara/commands.def"
#undef ULMARA_PUB_PARAM
#undef ULMARA_PUT

// ---- Argument parsers and descriptions, one per request ----
#define ULMARA_CANON(K, n) Canonical<kinds::K>(j, args, #n);
#define ULMARA_WRITTEN(K, n) Written<kinds::K>(words, args, #n);
#define ULMARA_REQUEST(Name, CmdId, Req)                                                               \
  std::vector<FieldInfo> Arguments##Name() { return {ULMARA_FIELDS(ULMARA_INFO, Req)}; }             \
  Json Canonical##Name([[maybe_unused]] const Args& args) {                                            \
    Json j = Json::object();                                                                           \
    ULMARA_FIELDS(ULMARA_CANON, Req)                                                                   \
    return j;                                                                                          \
  }                                                                                                    \
  std::vector<std::string> Written##Name([[maybe_unused]] const Args& args) {                          \
    std::vector<std::string> words;                                                                    \
    ULMARA_FIELDS(ULMARA_WRITTEN, Req)                                                                 \
    return words;                                                                                      \
  }
#include "ulmara/commands.def"
#undef ULMARA_CANON
#undef ULMARA_WRITTEN
#undef ULMARA_INFO

// ---- The departures ----

// No result flag: the answer carries its own id and data, and any frame
// whose id no command owns arrives here too.
Shown AnswerCustomCommand(const std::optional<tRelay>& relay, uint16_t ubResultCommandId,
                          const std::vector<uint8_t>& rgubData) {
  Shown shown = Head("CustomCommand", relay, std::nullopt);
  shown.object["ubResultCommandId"] = ubResultCommandId;
  shown.object["rgubData"] = ToHex(rgubData);
  shown.text += " ubResultCommandId=" + Hex16(ubResultCommandId) + " rgubData=" + ToHex(rgubData);
  return shown;
}
CallbackInfo CallbackCustomCommand() {
  return {"CustomCommand", {Info<kinds::U16>("ubResultCommandId"), Info<kinds::Data>("rgubData")}, false};
}

/// The callbacks of a hand-encoded row, as the table's ANSWERED_BY rows name them.
std::vector<CallbackInfo> AnsweringCallbacks(std::string_view name) {
  std::vector<CallbackInfo> callbacks;
#define ULMARA_ANSWERED_BY(Name, Slot) \
  if (name == #Name) callbacks.push_back(Callback##Slot());
#include "ulmara/commands.def"
  return callbacks;
}

/// The groups the table's CALL_GROUP rows put a request in; a row naming no request does not compile.
std::vector<std::string_view> CallGroups(std::string_view name) {
  std::vector<std::string_view> groups;
#define ULMARA_CALL_GROUP(Name, Group) \
  static_cast<void>(&Arguments##Name);  \
  if (name == #Name) groups.push_back(#Group);
#include "ulmara/commands.def"
  return groups;
}

// ---- The same calls through a Device: its answers shown by the same printers ----
// One overload per answer type: the requests answered in another slot
// (DW1000StartTxBlink, OpenTransponderDataChannel) find theirs by type.
#define ULMARA_MEMBER(K, n) , answer.n
#define ULMARA_SLOT(Slot, RespId, Decoder, MinLen, Rsp)                                     \
  [[maybe_unused]] Shown ShowAnswer(const answers::Slot& answer) {                          \
    return Answer##Slot(answer.relay, answer.enTVLResultFlag ULMARA_FIELDS(ULMARA_MEMBER, Rsp)); \
  }
#include "ulmara/commands.def"
#undef ULMARA_MEMBER
Shown ShowAnswer(const answers::CustomCommand& answer) {
  return AnswerCustomCommand(answer.relay, answer.ubResultCommandId, answer.rgubData);
}

#define ULMARA_STORE(K, n) auto n = Take<kinds::K>(args, #n);
#define ULMARA_PASS(K, n) Field<kinds::K>::Pass(n),
#define ULMARA_REQUEST(Name, CmdId, Req)                                                                  \
  DeviceSender DeviceParse##Name([[maybe_unused]] const Args& args) {                                   \
    ULMARA_FIELDS(ULMARA_STORE, Req)                                                                    \
    return [=](Device& device, const tRelay* relay, CallOptions options, DeviceDone done) {             \
      device.Name##Async(ULMARA_FIELDS(ULMARA_PASS, Req) relay, options,                                \
                         [done = std::move(done)](Result<answers::Name> result) {                       \
                           if (result.answer())                                                         \
                             done(ShowAnswer(*result.answer()), result.error());                        \
                           else                                                                         \
                             done(std::nullopt, result.error());                                        \
                         });                                                                            \
    };                                                                                                  \
  }
#include "ulmara/commands.def"
#undef ULMARA_STORE
#undef ULMARA_PASS

}  // namespace

const std::vector<CommandEntry>& Commands() {
  static const std::vector<CommandEntry> table = {
#define ULMARA_COMMAND(Name, CmdId, Decoder, MinLen, Req, Rsp) \
  {#Name, CmdId, Arguments##Name(), {Callback##Name()}, &DeviceParse##Name, &Canonical##Name, &Written##Name, \
   CallGroups(#Name)},
#define ULMARA_COMMAND_EX(Name, CmdId, Req)                                                          \
  {#Name,           CmdId, Arguments##Name(), AnsweringCallbacks(#Name), &DeviceParse##Name, &Canonical##Name, \
   &Written##Name,  CallGroups(#Name)},
#include "ulmara/commands.def"
  };
  return table;
}

const CommandEntry* FindCommand(std::string_view name) {
  const auto& table = Commands();
  auto found = std::find_if(table.begin(), table.end(), [&](const CommandEntry& c) { return c.name == name; });
  return found == table.end() ? nullptr : &*found;
}

const CommandEntry& RequireCommand(std::string_view name) {
  if (const CommandEntry* entry = FindCommand(name)) return *entry;
  std::vector<std::string_view> names;
  for (const auto& entry : Commands()) names.push_back(entry.name);
  throw UsageError("unknown command " + std::string(name) + DidYouMean(name, names) + " (see: ulmara commands)");
}

}  // namespace ulmara_cli
