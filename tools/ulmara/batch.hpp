// Command lines as call, call --batch, dump and apply read and write them:
// "SetTime udwTime=5" or {"command":"SetTime","args":{"udwTime":5}}.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "table.hpp"

namespace ulmara_cli {

/// NAME=VALUE words checked against the command's arguments. Throws UsageError.
Args ParseAssignments(const std::vector<std::string>& assignments, const CommandEntry& entry);
/// A line as the command and its NAME=VALUE words; empty for a blank or # line. Throws UsageError.
std::vector<std::string> LineWords(std::string_view line);
/// A JSON argument value as the VALUE text it stands for (what the tool prints as JSON it reads back).
std::string ValueText(const std::string& name, const Json& value);
/// Words as a text line, values with blanks or quotes quoted, that LineWords reads back.
std::string WordsText(const std::vector<std::string>& words);

}  // namespace ulmara_cli
