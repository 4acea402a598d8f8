// The tool's view of the command table: for every request its name, its
// arguments, the callbacks its answers arrive in, and a parser that turns
// NAME=VALUE arguments into a ready-to-send call on a Device whose answer
// comes back as JSON and text.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <system_error>
#include <string>
#include <string_view>
#include <vector>

#include "text/fields.hpp"
#include "ulmara/device.hpp"

namespace ulmara_cli {

struct FieldInfo {
  std::string_view name;
  std::string label;
  bool optional = false;
  std::vector<std::string_view> choices;  // member names of an enumeration
};

struct CallbackInfo {
  std::string_view name;
  std::vector<FieldInfo> values;
  bool flag = true;  // the values follow a result flag (all but CustomCommand's)
};

using Args = std::map<std::string, std::string, std::less<>>;
/// An answer as JSON (raw values under the API's names, readable companions)
/// and as one readable line.
struct Shown {
  Json object;
  std::string text;
};
/// The answer of a call made through a Device as the tool shows it (also one
/// whose flag is not TVLRF_NoError), or nothing and the error when none came.
using DeviceDone = std::function<void(std::optional<Shown> answer, std::error_code error)>;
/// A call with its arguments already parsed, sent through a Device; `done`
/// runs once, on whichever thread the Device ends the call.
using DeviceSender = std::function<void(Ulmara::Device&, const Ulmara::tRelay*, Ulmara::CallOptions, DeviceDone)>;

struct CommandEntry {
  std::string_view name;
  uint16_t cmdId;
  std::vector<FieldInfo> arguments;
  std::vector<CallbackInfo> callbacks;
  /// The call with these arguments; throws UsageError for a missing or malformed argument.
  DeviceSender (*parseForDevice)(const Args&);
  /// The given arguments parsed and printed as an answer prints them (for comparing with one).
  Json (*canonical)(const Args&);
  /// The given arguments as NAME=VALUE words in the readable forms call
  /// prints (dotted IPv4, yes/no, member names), in table order; what dump writes.
  std::vector<std::string> (*written)(const Args&);
  /// The table's CALL_GROUP rows for it ("read": it only reads the device's state).
  std::vector<std::string_view> groups;
};

/// Every request of the table, in table order.
const std::vector<CommandEntry>& Commands();
const CommandEntry* FindCommand(std::string_view name);
/// FindCommand, or UsageError naming the nearest command.
const CommandEntry& RequireCommand(std::string_view name);

/// The "command"/"relay"/"enTVLResultFlag" head every answer object starts with.
Json AnswerHead(std::string_view slot, const std::optional<Ulmara::tRelay>& relay);

}  // namespace ulmara_cli
