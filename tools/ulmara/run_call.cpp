// ulmara call: one command and its first answer, or a batch of commands over
// one connection (--batch FILE|-), one result per line.
#include <CLI/CLI.hpp>

#include "batch.hpp"
#include "input_file.hpp"
#include "output.hpp"
#include "run.hpp"
#include "subcommand.hpp"
#include "session.hpp"
#include "target.hpp"

namespace ulmara_cli {

using namespace Ulmara;

namespace {

/// One checked command on an open connection: prints its answer, returns its exit code.
int CallOne(Device& device, const CommandEntry& entry, const DeviceSender& send, const std::optional<tRelay>& relay,
            double timeout) {
  const Answer answer = Ask(device, send, relay ? &*relay : nullptr, timeout, std::string(entry.name));
  Show(answer.shown.object, answer.shown.text);
  if (answer.flag != TVLRF_NoError)
    throw Failure{kExitDeviceFlag, std::string(entry.name) + ": the device answered " + NameOf(answer.flag)};
  return kExitOk;
}

/// One line of a batch, checked.
struct BatchStep {
  size_t line;
  const CommandEntry* entry;
  DeviceSender send;
};

/// Every line of the batch, checked before any is sent: one wrong line and
/// none runs. Each wrong line is told.
std::vector<BatchStep> ReadBatch(const std::string& name) {
  InputFile input(name, input_kinds::kBatch);
  input.OnInterrupt(ThrowIfInterrupted);
  if (name == "-") Trace("call --batch: reading the commands from standard input to its end, then running them");
  std::vector<BatchStep> steps;
  std::vector<std::string> wrong;
  for (std::string line; input.ReadLine(line);) {
    try {
      const std::vector<std::string> words = LineWords(line);
      if (words.empty()) continue;
      const CommandEntry& entry = RequireCommand(words.front());
      steps.push_back({input.LineNumber(), &entry,
                       entry.parseForDevice(ParseAssignments({words.begin() + 1, words.end()}, entry))});
    } catch (const UsageError& error) {
      wrong.push_back("line " + std::to_string(input.LineNumber()) + ": " + error.what());
    }
  }
  // Ctrl-C while waiting for the next line ends the batch before it runs.
  ThrowIfInterrupted();
  constexpr size_t kTold = 20;  // a file of another kind would be wrong on every line
  if (wrong.size() > 1)
    for (size_t i = 0; i < std::min(wrong.size(), kTold); ++i) Complain(wrong[i]);
  if (wrong.size() > kTold) Complain("... and " + std::to_string(wrong.size() - kTold) + " more wrong lines");
  if (!wrong.empty())
    throw UsageError((wrong.size() > 1 ? std::to_string(wrong.size()) + " wrong lines, the first " : "") +
                     wrong.front() + "; no command of the batch was run");
  return steps;
}

int RunBatch(Device& device, const std::vector<BatchStep>& steps, const CallOptions& options,
             const std::optional<tRelay>& relay) {
  int worst = kExitOk;
  for (const auto& step : steps) {
    int code = kExitOk;
    try {
      ThrowIfInterrupted();
      code = CallOne(device, *step.entry, step.send, relay, options.timeout);
    } catch (const Failure& failure) {
      // A lost connection or Ctrl-C ends the batch whatever --keep-going says.
      if (failure.code == kExitConnection || failure.code == kExitInterrupted) throw;
      code = failure.code;
      ReportError("line " + std::to_string(step.line) + ": " + failure.message, code);
    }
    worst = std::max(worst, code);
    if (code != kExitOk && !options.keepGoing) break;
  }
  return worst;
}

}  // namespace

int RunCall(const CallOptions& options) {
  std::vector<std::string> words = options.words;
  std::string given = options.target;
  // Without -t the first word is the target when it is spelled as one, or
  // when it is no command name and a word other than NAME=VALUE follows it
  // (a bare host name, then the command). Otherwise it is the command, and a
  // misspelt one is reported as such whatever target ULMARA_TARGET names.
  const bool targetFirst =
      !words.empty() && (HasTargetForm(words.front()) ||
                         (FindCommand(words.front()) == nullptr && words.size() > 1 &&
                          words[1].find('=') == std::string::npos));
  if (given.empty() && targetFirst) {
    given = words.front();
    words.erase(words.begin());
  }
  if (options.batch.empty() && words.empty()) throw UsageError("call: a COMMAND is required (see: ulmara commands)");
  const std::string target = ResolveTarget(given);
  ParseTarget(target);
  if (!options.batch.empty() && !words.empty())
    throw UsageError("call --batch takes its commands from the file, not from the command line");
  std::optional<tRelay> relay;
  if (!options.relay.empty()) relay = ParseRelay(options.relay);

  // Everything the command line and the batch say is checked before connecting.
  if (!options.batch.empty()) {
    const std::vector<BatchStep> steps = ReadBatch(options.batch);
    Device device;
    Open(device, target, {options.timeout});
    return RunBatch(device, steps, options, relay);
  }
  const CommandEntry& entry = RequireCommand(words.front());
  const DeviceSender send = entry.parseForDevice(ParseAssignments({words.begin() + 1, words.end()}, entry));

  Device device;
  Open(device, target, {options.timeout});
  return CallOne(device, entry, send, relay, options.timeout);
}

namespace {

Handler DeclareCall(CLI::App& command, const GlobalOptions& global) {
  auto call = std::make_shared<CallOptions>();
  command.add_option("WORDS", call->words,
                     "[TARGET] COMMAND NAME=VALUE ... (see: ulmara commands NAME). " + std::string(kCallTargetRule));
  command.add_option("--relay", call->relay, "SRC,RELAY,DST: send through a relay device");
  command.add_option("--timeout", call->timeout, "Seconds to wait for each answer")->capture_default_str()
      ->check(Positive());
  command.add_option("--batch", call->batch, "Run one command per line of FILE (- for stdin)");
  command.add_flag("--keep-going", call->keepGoing, "In a batch, go on after a failing line");
  return [call, &global] {
    call->target = global.target;
    return RunCall(*call);
  };
}

}  // namespace

const Subcommand kCallSubcommand{"call",
                                 "[TARGET] COMMAND [NAME=VALUE ...] | [TARGET] --batch FILE|- [--keep-going]",
                                 "Send one command (or a batch, one per line) and show each answer", DeclareCall};

}  // namespace ulmara_cli
