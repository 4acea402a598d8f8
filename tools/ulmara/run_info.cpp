// ulmara version, ulmara commands [NAME] (and the manual page and Markdown
// reference made from the same text), ulmara completion SHELL.
#include <CLI/CLI.hpp>

#include <cstdio>

#include "text/docs.hpp"
#include "output.hpp"
#include "reference.hpp"
#include "run.hpp"
#include "subcommand.hpp"
#include "table.hpp"

namespace ulmara_cli {

using namespace Ulmara;

int RunVersion() {
  const LibraryVersion v = GetVersion();
  Json j;
  j["command"] = "GetLibraryVersion";
  j["uwHVer"] = v.high;
  j["uwLVer"] = v.low;
  j["uwSubVer"] = v.sub;
  j["udwBuild"] = v.build;
  Show(j, "Ulmara library " + std::to_string(v.high) + "." + std::to_string(v.low) + "." + std::to_string(v.sub) +
              " build " + std::to_string(v.build));
  return 0;
}

namespace {

// Builds one object per field. The keys "optional", "meaning" and "unit" appear only when there is
// something to say, so a reader must take an absent "optional" as false. The owner, a command's or
// a callback's name, is half of the key that finds a field's documentation.
Json FieldsJson(std::string_view owner, const std::vector<FieldInfo>& fields) {
  Json list = Json::array();
  for (const auto& field : fields) {
    Json f = {{"name", field.name}, {"kind", field.label}};
    if (field.optional) f["optional"] = true;
    const FieldDoc doc = FieldMeaning(owner, field.name);
    if (!doc.meaning.empty()) f["meaning"] = doc.meaning;
    if (!doc.unit.empty()) f["unit"] = doc.unit;
    list.push_back(std::move(f));
  }
  return list;
}

Json CommandJson(const CommandEntry& entry) {
  Json j;
  j["command"] = entry.name;
  j["uwCommandId"] = entry.cmdId;
  if (const auto meaning = CommandMeaning(entry.name); !meaning.empty()) j["meaning"] = meaning;
  j["arguments"] = FieldsJson(entry.name, entry.arguments);
  // Set before the loop so that a command without callbacks still shows an empty array instead of
  // lacking the key.
  j["results"] = Json::array();
  for (const auto& callback : entry.callbacks)
    j["results"].push_back({{"callback", callback.name}, {"values", FieldsJson(callback.name, callback.values)}});
  return j;
}

}  // namespace

int RunCommands(const std::string& name, const std::string& format) {
  // fputs returns a negative number on failure, so the comparison itself is the exit status: 0
  // when written, 1 when not. Both whole-reference forms return before NAME is looked at.
  if (format == "man") return std::fputs(ManualPage().c_str(), stdout) < 0;
  if (format == "markdown") return std::fputs(CommandsMarkdown().c_str(), stdout) < 0;
  if (!format.empty()) throw UsageError("--format must be man or markdown");
  if (!name.empty()) {
    const CommandEntry& entry = RequireCommand(name);
    Show(CommandJson(entry), CommandText(entry));
    return 0;
  }
  // The list gives each command the same JSON object as a single lookup does; only the text
  // differs, CommandLine here and CommandText there.
  for (const auto& entry : Commands()) Show(CommandJson(entry), CommandLine(entry));
  return 0;
}

int RunCompletion(const std::string& shell) {
  // Checked first, so that CompletionScript is called with one of these three names only.
  if (shell != "bash" && shell != "zsh" && shell != "fish") throw UsageError("completion: expected bash, zsh or fish");
  std::fputs(CompletionScript(shell).c_str(), stdout);
  return 0;
}

namespace {

Handler DeclareCommands(CLI::App& command, const GlobalOptions&) {
  struct Given {
    std::string name, format;
  };
  // The options are bound to these strings by reference and filled during parsing, after this
  // function has returned. The handler's copy of the pointer keeps them alive, so the handler must
  // be kept from declaration until it has run.
  auto given = std::make_shared<Given>();
  command.add_option("NAME", given->name, "One command");
  command.add_option("--format", given->format, "man or markdown: the whole reference in that form");
  return [given] { return RunCommands(given->name, given->format); };
}

Handler DeclareVersion(CLI::App&, const GlobalOptions&) {
  return [] { return RunVersion(); };
}

Handler DeclareCompletion(CLI::App& command, const GlobalOptions&) {
  // Shared for the same reason as in DeclareCommands: parsing writes through the reference later.
  auto shell = std::make_shared<std::string>();
  command.add_option("SHELL", *shell, "bash, zsh or fish")->required();
  return [shell] { return RunCompletion(*shell); };
}

}  // namespace

const Subcommand kCommandsSubcommand{"commands", "[NAME]", "Describe one command, or list them all", DeclareCommands};
const Subcommand kVersionSubcommand{"version", "", "Show the library's version", DeclareVersion};
const Subcommand kCompletionSubcommand{"completion", "bash|zsh|fish", "Print a shell completion script",
                                       DeclareCompletion};

}  // namespace ulmara_cli
