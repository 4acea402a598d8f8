// ulmara call: one command and its first answer, or a batch of commands over
// one connection (--batch FILE|-), one result per line.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>

#include "batch.hpp"
#include "output.hpp"
#include "run.hpp"
#include "session.hpp"
#include "target.hpp"

namespace ulmara_cli {

using namespace Ulmara;

namespace {

std::string ArgumentNamesOf(const CommandEntry& entry) {
  if (entry.arguments.empty()) return "none";
  std::string names;
  for (const auto& field : entry.arguments) names += (names.empty() ? "" : ", ") + std::string(field.name);
  return names;
}

}  // namespace

std::string ValueText(const std::string& name, const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "yes" : "no";
  if (value.is_number_integer()) return value.dump();
  if (value.is_array()) {
    std::string text;
    for (const auto& item : value) {
      if (!item.is_string()) throw UsageError("bad value for " + name + ": expected an array of strings");
      text += (text.empty() ? "" : ",") + item.get<std::string>();
    }
    return text;
  }
  throw UsageError("bad value for " + name + ": " + Dump(value) + " (expected a string, an integer or yes/no)");
}

Args ParseAssignments(const std::vector<std::string>& assignments, const CommandEntry& entry) {
  Args args;
  std::vector<std::string_view> names;
  for (const auto& field : entry.arguments) names.push_back(field.name);
  for (const auto& assignment : assignments) {
    const size_t equals = assignment.find('=');
    if (equals == std::string::npos || equals == 0)
      throw UsageError("bad argument \"" + assignment + "\": expected NAME=VALUE");
    const std::string name = assignment.substr(0, equals);
    bool known = false;
    for (const auto& field : entry.arguments) known = known || field.name == name;
    if (!known)
      throw UsageError("unknown argument " + name + " for " + std::string(entry.name) + DidYouMean(name, names) +
                       " (takes " + ArgumentNamesOf(entry) + ")");
    if (!args.emplace(name, assignment.substr(equals + 1)).second)
      throw UsageError("argument " + name + " given twice");
  }
  return args;
}

namespace {

std::vector<std::string> JsonCommandWords(const Json& line) {
  if (!line.is_object() || !line.contains("command") || !line["command"].is_string())
    throw UsageError("expected {\"command\":NAME,\"args\":{...}}");
  std::vector<std::string> words = {line["command"].get<std::string>()};
  if (line.contains("args")) {
    if (!line["args"].is_object()) throw UsageError("\"args\" must be an object");
    for (const auto& [name, value] : line["args"].items()) words.push_back(name + "=" + ValueText(name, value));
  }
  return words;
}

/// Words of a text line: blanks separate, double quotes keep blanks in a value.
std::vector<std::string> SplitWords(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false, any = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (!quoted && (c == ' ' || c == '\t' || c == '\r')) {
      if (any) words.push_back(std::move(word));
      word.clear();
      any = false;
    } else {
      word += c;
      any = true;
    }
  }
  if (quoted) throw UsageError("unterminated quote");
  if (any) words.push_back(std::move(word));
  return words;
}

}  // namespace

std::vector<std::string> LineWords(std::string_view line) {
  const size_t start = line.find_first_not_of(" \t\r");
  if (start == std::string_view::npos || line[start] == '#') return {};
  if (line[start] != '{') return SplitWords(line);
  const Json parsed = Json::parse(line, nullptr, false);
  if (parsed.is_discarded()) throw UsageError("not a JSON object");
  return JsonCommandWords(parsed);
}

std::string WordsText(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& unescaped : words) {
    // One word, one line: a device text's control characters are escaped.
    const std::string word = EscapeControls(unescaped);
    const bool quote = word.empty() || word.find_first_of(" \t\"") != std::string::npos ||
                       word.back() == '=';
    text += (text.empty() ? "" : " ");
    if (!quote) {
      text += word;
      continue;
    }
    const size_t equals = word.find('=');
    text += word.substr(0, equals + 1) + "\"" + word.substr(equals + 1) + "\"";
  }
  return text;
}

namespace {

/// One command on an open connection: prints its answer, returns its exit code.
int CallOne(Ulmarion& node, const std::vector<std::string>& words, const std::optional<tRelay>& relay,
            double timeout) {
  const CommandEntry& entry = RequireCommand(words.front());
  const Sender send = entry.parse(ParseAssignments({words.begin() + 1, words.end()}, entry));
  const auto answer = Ask(node, entry, send, relay ? &*relay : nullptr, timeout, std::string(entry.name));
  Show(answer.shown.object, answer.shown.text);
  if (answer.flag != TVLRF_NoError)
    throw Failure{kExitDeviceFlag, std::string(entry.name) + ": the device answered " + NameOf(answer.flag)};
  return kExitOk;
}

int RunBatch(Ulmarion& node, std::istream& input, const CallOptions& options, const std::optional<tRelay>& relay) {
  int worst = kExitOk;
  size_t number = 0;
  for (std::string line; std::getline(input, line);) {
    ++number;
    int code = kExitOk;
    try {
      ThrowIfInterrupted();
      const std::vector<std::string> words = LineWords(line);
      if (words.empty()) continue;
      code = CallOne(node, words, relay, options.timeout);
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
  // The target is the first word unless -t gave one or the words start with a command.
  const bool commandFirst = !words.empty() && FindCommand(words.front()) != nullptr &&
                            (words.size() == 1 || words[1].find('=') != std::string::npos);
  if (given.empty() && !words.empty() && !commandFirst) {
    given = words.front();
    words.erase(words.begin());
  }
  if (options.batch.empty() && words.empty()) throw UsageError("call: a COMMAND is required (see: ulmara commands)");
  const std::string target = ResolveTarget(given);
  const tCommunicationConfig config = ParseTarget(target);
  if (!options.batch.empty() && !words.empty())
    throw UsageError("call --batch takes its commands from the file, not from the command line");
  std::optional<tRelay> relay;
  if (!options.relay.empty()) relay = ParseRelay(options.relay);

  // Everything the command line says is checked before connecting.
  std::ifstream file;
  if (!options.batch.empty() && options.batch != "-") {
    file.open(options.batch);
    if (!file) throw UsageError("cannot read " + options.batch + ": " + std::strerror(errno));
  }
  if (options.batch.empty()) {
    const CommandEntry& entry = RequireCommand(words.front());
    entry.parse(ParseAssignments({words.begin() + 1, words.end()}, entry));
  }

  Ulmarion node;
  Connect(node, config, target);
  if (!options.batch.empty()) return RunBatch(node, options.batch == "-" ? std::cin : file, options, relay);
  return CallOne(node, words, relay, options.timeout);
}

}  // namespace ulmara_cli
