// ulmara call: one command and its first answer, or a batch of commands over
// one connection (--batch FILE|-), one result per line.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>

#include "batch.hpp"
#include "host_text.hpp"
#include "output.hpp"
#include "run.hpp"
#include "session.hpp"
#include "target.hpp"

namespace ulmara_cli {

using namespace Ulmara;

namespace {

/// One command on an open connection: prints its answer, returns its exit code.
int CallOne(Device& device, const std::vector<std::string>& words, const std::optional<tRelay>& relay,
            double timeout) {
  const CommandEntry& entry = RequireCommand(words.front());
  const DeviceSender send = entry.parseForDevice(ParseAssignments({words.begin() + 1, words.end()}, entry));
  const Answer answer = Ask(device, send, relay ? &*relay : nullptr, timeout, std::string(entry.name));
  Show(answer.shown.object, answer.shown.text);
  if (answer.flag != TVLRF_NoError)
    throw Failure{kExitDeviceFlag, std::string(entry.name) + ": the device answered " + NameOf(answer.flag)};
  return kExitOk;
}

int RunBatch(Device& device, std::istream& input, const CallOptions& options, const std::optional<tRelay>& relay) {
  int worst = kExitOk;
  size_t number = 0;
  for (std::string line; std::getline(input, line);) {
    ++number;
    int code = kExitOk;
    try {
      ThrowIfInterrupted();
      const std::vector<std::string> words = LineWords(line);
      if (words.empty()) continue;
      code = CallOne(device, words, relay, options.timeout);
    } catch (const UsageError& error) {
      code = kExitUsage;
      ReportError("line " + std::to_string(number) + ": " + error.what(), code);
    } catch (const Failure& failure) {
      // A lost connection or Ctrl-C ends the batch whatever --keep-going says.
      if (failure.code == kExitConnection || failure.code == kExitInterrupted) throw;
      code = failure.code;
      ReportError("line " + std::to_string(number) + ": " + failure.message, code);
    }
    worst = std::max(worst, code);
    if (code != kExitOk && !options.keepGoing) break;
  }
  // Ctrl-C while waiting for the next line ends the read, not the batch's verdict.
  ThrowIfInterrupted();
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

  // Everything the command line says is checked before connecting.
  std::ifstream file;
  if (!options.batch.empty() && options.batch != "-") {
    file.open(PathOf(options.batch));
    if (!file) throw UsageError("cannot read " + options.batch + ": " + std::strerror(errno));
  }
  if (options.batch.empty()) {
    const CommandEntry& entry = RequireCommand(words.front());
    entry.parseForDevice(ParseAssignments({words.begin() + 1, words.end()}, entry));
  }

  Device device;
  Open(device, target, {options.timeout});
  if (!options.batch.empty()) return RunBatch(device, options.batch == "-" ? std::cin : file, options, relay);
  return CallOne(device, words, relay, options.timeout);
}

}  // namespace ulmara_cli
