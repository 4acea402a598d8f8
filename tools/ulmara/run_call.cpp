// ulmara call: one command, its first answer.
#include <set>

#include "output.hpp"
#include "run.hpp"
#include "session.hpp"
#include "target.hpp"

namespace ulmara_cli {

using namespace Ulmara;

namespace {

std::string ArgumentNames(const CommandEntry& entry) {
  if (entry.arguments.empty()) return "none";
  std::string names;
  for (const auto& field : entry.arguments) names += (names.empty() ? "" : ", ") + std::string(field.name);
  return names;
}

Args ParseAssignments(const std::vector<std::string>& assignments, const CommandEntry& entry) {
  Args args;
  for (const auto& assignment : assignments) {
    const size_t equals = assignment.find('=');
    if (equals == std::string::npos || equals == 0)
      throw UsageError("bad argument \"" + assignment + "\": expected NAME=VALUE");
    const std::string name = assignment.substr(0, equals);
    bool known = false;
    for (const auto& field : entry.arguments) known = known || field.name == name;
    if (!known)
      throw UsageError("unknown argument " + name + " for " + std::string(entry.name) + " (takes " +
                       ArgumentNames(entry) + ")");
    if (!args.emplace(name, assignment.substr(equals + 1)).second)
      throw UsageError("argument " + name + " given twice");
  }
  return args;
}

}  // namespace

int RunCall(const CallOptions& options) {
  const tCommunicationConfig config = ParseTarget(options.target);
  const CommandEntry* entry = FindCommand(options.command);
  if (entry == nullptr) throw UsageError("unknown command " + options.command + " (see: ulmara commands)");
  const Sender send = entry->parse(ParseAssignments(options.assignments, *entry));
  std::optional<tRelay> relay;
  if (!options.relay.empty()) relay = ParseRelay(options.relay);

  Ulmarion node;
  Connect(node, config, options.target);
  const auto answer =
      Ask(node, *entry, send, relay ? &*relay : nullptr, options.timeout, std::string(entry->name));
  Out(answer.object);
  if (answer.flag != TVLRF_NoError)
    throw Failure{kExitDeviceFlag, std::string(entry->name) + ": the device answered " + NameOf(answer.flag)};
  return kExitOk;
}

}  // namespace ulmara_cli
