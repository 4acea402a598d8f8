// Meanings and units of the commands and their fields, for the reference the
// tool prints (ulmara commands NAME, the manual page, docs/COMMANDS.md and
// the completions). Empty where the table documents nothing.
#pragma once

#include <string_view>

namespace ulmara_cli {

struct FieldDoc {
  std::string_view meaning;
  std::string_view unit;
};

/// What the command does, in one line.
std::string_view CommandMeaning(std::string_view command);
/// What a hand-encoded command sends, where its arguments alone do not say; else empty.
std::string_view CommandSends(std::string_view command);
/// Meaning and unit of one argument or answer value of a command or result slot.
FieldDoc FieldMeaning(std::string_view command, std::string_view field);

}  // namespace ulmara_cli
