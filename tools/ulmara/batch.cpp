// Command lines as call --batch, dump and apply read and write them.
#include "batch.hpp"

#include "output.hpp"

namespace ulmara_cli {

namespace {

std::string ArgumentNamesOf(const CommandEntry& entry) {
  if (entry.arguments.empty()) return "none";
  std::string names;
  for (const auto& field : entry.arguments) names += (names.empty() ? "" : ", ") + std::string(field.name);
  return names;
}

}  // namespace

// Booleans become yes/no and an array of strings is joined with commas, so ["a","b"] gives a,b and
// an empty array gives an empty text. Fractions, null and objects throw.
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

// Splits at the first '=' only, so "a=b=c" sets a to "b=c", and "a=" sets it to an empty value.
// Only names are checked here, not what the values mean.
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
    // emplace leaves an existing entry alone and reports false, so a repeated name is an error
    // rather than a silent override.
    if (!args.emplace(name, assignment.substr(equals + 1)).second)
      throw UsageError("argument " + name + " given twice");
  }
  return args;
}

namespace {

// Yields the same words a text line would: {"command":"SetTime","args":{"udwTime":5}} becomes
// SetTime and udwTime=5. Without "args" the command stands alone.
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
  // `any` tells an empty quoted word from no word at all: "" yields one empty word, while a run of
  // blanks yields none.
  bool quoted = false, any = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (!quoted && (c == ' ' || c == '\t' || c == '\r')) {
      if (any) words.push_back(std::move(word));
      // The string was just moved from, so its content is unspecified until cleared.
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
  // A '#' starts a comment only as the first non-blank character; further on it belongs to a word.
  if (start == std::string_view::npos || line[start] == '#') return {};
  if (line[start] != '{') return SplitWords(line);
  // With exceptions off, a syntax error comes back as a discarded value, which is reported as a
  // UsageError like other bad lines.
  const Json parsed = Json::parse(line, nullptr, false);
  if (parsed.is_discarded()) throw UsageError("not a JSON object");
  return JsonCommandWords(parsed);
}

std::string WordsText(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& unescaped : words) {
    // One word, one line: a device text's control characters are escaped.
    const std::string word = EscapeControls(unescaped);
    // A word ending in '=' has an empty value and is written as name="", so that the emptiness
    // shows.
    const bool quote = word.empty() || word.find_first_of(" \t\"") != std::string::npos ||
                       word.back() == '=';
    text += (text.empty() ? "" : " ");
    if (!quote) {
      text += word;
      continue;
    }
    // Quotes go around the value only: a=x y becomes a="x y". Without an '=', equals is npos and
    // equals + 1 wraps to 0, so the prefix is empty and the whole word is quoted.
    const size_t equals = word.find('=');
    text += word.substr(0, equals + 1) + "\"" + word.substr(equals + 1) + "\"";
  }
  return text;
}

}  // namespace ulmara_cli
