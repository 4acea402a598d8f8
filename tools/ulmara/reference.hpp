// The tool's reference, made from the command table and the subcommands (subcommand.hpp):
// one command's description, the listing line, the manual page ulmara(1),
// docs/COMMANDS.md and the shell completions. Everything is written once here.
#pragma once

#include <cstdint>
#include <string>
#include <span>
#include <string_view>

#include "table.hpp"

namespace ulmara_cli {

struct LibraryVersion {
  uint16_t high, low, sub;
  uint32_t build;
};
LibraryVersion GetVersion();
/// "ulmara 1.0.0 (library 1.0.0 build 2, commit abc1234)".
std::string VersionLine();

/// Several lines: what the command sends, its arguments, its answers.
std::string CommandText(const CommandEntry& entry);
/// One line of the listing.
std::string CommandLine(const CommandEntry& entry);
std::string ManualPage();
std::string CommandsMarkdown();
/// bash, zsh or fish.
std::string CompletionScript(std::string_view shell);

}  // namespace ulmara_cli
