// ulmara call: one command, its first answer.
#include <set>

#include "output.hpp"
#include "run.hpp"
#include "session.hpp"
#include "target.hpp"

namespace ulmara_cli {

using namespace Ulmara;

namespace {

std::string ArgumentNames(const CommandSpec& spec) {
  if (spec.arguments.empty()) return "none";
  std::string names;
  for (const auto& field : spec.arguments) names += (names.empty() ? "" : ", ") + std::string(field.name);
  return names;
}

Args ParseAssignments(const std::vector<std::string>& assignments, const CommandSpec& spec) {
  Args args;
  for (const auto& assignment : assignments) {
    const size_t equals = assignment.find('=');
    if (equals == std::string::npos || equals == 0)
      throw UsageError("bad argument \"" + assignment + "\": expected NAME=VALUE");
    const std::string name = assignment.substr(0, equals);
    bool known = false;
    for (const auto& field : spec.arguments) known = known || field.name == name;
    if (!known)
      throw UsageError("unknown argument " + name + " for " + std::string(spec.name) + " (takes " +
                       ArgumentNames(spec) + ")");
    if (!args.emplace(name, assignment.substr(equals + 1)).second)
      throw UsageError("argument " + name + " given twice");
  }
  return args;
}

}  // namespace

int RunCall(const CallOptions& options) {
  const tCommunicationConfig config = ParseTarget(options.target);
  const CommandSpec* spec = FindCommand(options.command);
  if (spec == nullptr) throw UsageError("unknown command " + options.command + " (see: ulmara commands)");
  const Sender send = spec->parse(ParseAssignments(options.assignments, *spec));
  std::optional<tRelay> relay;
  if (!options.relay.empty()) relay = ParseRelay(options.relay);

  Ulmarion node;
  Connect(node, config, options.target);
  const auto answer =
      Ask(node, *spec, send, relay ? &*relay : nullptr, options.timeout, std::string(spec->name));
  Out(answer.object);
  if (answer.flag != TVLRF_NoError)
    throw Failure{kExitDeviceFlag, std::string(spec->name) + ": the device answered " + NameOf(answer.flag)};
  return kExitOk;
}

}  // namespace ulmara_cli
