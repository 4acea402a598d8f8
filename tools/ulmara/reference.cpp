#include "reference.hpp"

#include <cstdio>
#include <map>

#include "subcommand.hpp"
#include "text/docs.hpp"
#include "target.hpp"

#ifndef ULMARA_TOOL_VERSION
#define ULMARA_TOOL_VERSION "unknown"
#endif
#ifndef ULMARA_COMMIT
#define ULMARA_COMMIT "unknown"
#endif

namespace ulmara_cli {

using namespace Ulmara;

namespace {

std::string Hex4(uint16_t id) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04X", id);
  return text;
}

std::string FieldLine(std::string_view owner, const FieldInfo& field) {
  std::string line = std::string(field.name) + " (" + field.label + (field.optional ? ", optional" : "") + ")";
  const FieldDoc doc = FieldMeaning(owner, field.name);
  if (!doc.meaning.empty()) line += ": " + std::string(doc.meaning);
  if (!doc.unit.empty()) line += " [" + std::string(doc.unit) + "]";
  return line;
}

std::string Example(const CommandEntry& entry) {
  std::string text = "ulmara call TARGET " + std::string(entry.name);
  for (const auto& field : entry.arguments)
    if (!field.optional) text += " " + std::string(field.name) + "=...";
  return text;
}

/// troff needs its escape character and leading dots and quotes neutralised.
std::string Roff(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\e";
    else if (c == '-') out += "\\-";
    else out += c;
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

}  // namespace

LibraryVersion GetVersion() {
  LibraryVersion v{};
  Ulmarion::GetLibraryVersion(v.high, v.low, v.sub, v.build);
  return v;
}

std::string VersionLine() {
  const LibraryVersion v = GetVersion();
  return "ulmara " ULMARA_TOOL_VERSION " (library " + std::to_string(v.high) + "." + std::to_string(v.low) + "." +
         std::to_string(v.sub) + " build " + std::to_string(v.build) + ", commit " ULMARA_COMMIT ")";
}

std::string CommandText(const CommandEntry& entry) {
  std::string text = std::string(entry.name) + " (command id " + Hex4(entry.cmdId) + ")\n";
  if (const auto meaning = CommandMeaning(entry.name); !meaning.empty()) text += "  " + std::string(meaning) + "\n";
  if (const auto sends = CommandSends(entry.name); !sends.empty()) text += "  sends: " + std::string(sends) + "\n";
  text += "  arguments:";
  if (entry.arguments.empty()) text += " none";
  text += "\n";
  for (const auto& field : entry.arguments) text += "    " + FieldLine(entry.name, field) + "\n";
  for (const auto& callback : entry.callbacks) {
    text += "  answered by " + std::string(callback.name) + " (tDelegateResultHandler" + std::string(callback.name) +
            "):";
    std::string values = callback.flag ? " enTVLResultFlag" : "";
    for (const auto& value : callback.values) values += (values.empty() ? " " : ", ") + std::string(value.name);
    text += values;
    text += "\n";
    for (const auto& value : callback.values) text += "    " + FieldLine(callback.name, value) + "\n";
  }
  text += "  example: " + Example(entry);
  return text;
}

std::string CommandLine(const CommandEntry& entry) {
  std::string line = std::string(entry.name) + " " + Hex4(entry.cmdId);
  for (const auto& field : entry.arguments) line += " " + std::string(field.name) + (field.optional ? "=[...]" : "=...");
  if (const auto meaning = CommandMeaning(entry.name); !meaning.empty()) line += "  # " + std::string(meaning);
  return line;
}

std::string ManualPage() {
  std::string m = ".TH ULMARA 1 \"\" \"ulmara " ULMARA_TOOL_VERSION "\" \"User Commands\"\n";
  m += ".SH NAME\nulmara \\- configure, test and monitor the devices of an ultra\\-wideband locating system\n";
  m += ".SH SYNOPSIS\n";
  for (const Subcommand* sub : Subcommands())
    m += ".B ulmara " + std::string(sub->name) + "\n" + Roff(sub->synopsis) + "\n.br\n";
  m += ".SH DESCRIPTION\n" + Roff("ulmara does from a shell what a program does through the Ulmara library: find "
                                  "devices, read and change any setting, watch live data and update firmware.") + "\n";
  for (const Subcommand* sub : Subcommands())
    m += ".TP\n.B " + std::string(sub->name) + "\n" + Roff(sub->summary) + ".\n";
  m += ".SH OPTIONS\n.TP\n.B \\-t, \\-\\-target TARGET\nThe device: " + Roff(kTargetForms) + ". Of call: " +
       Roff(kCallTargetRule) + ".\n";
  m += ".TP\n.B \\-j, \\-\\-json\nOne JSON object per line; errors as {\"error\":...,\"exit\":N}.\n";
  m += ".TP\n.B \\-c, \\-\\-count N\nOf listen, locate and blink: how many events, fixes or blinks.\n";
  m += ".TP\n.B \\-q, \\-v\nFewer messages; more messages (each step).\n";
  m += ".TP\n.B \\-\\-version\nThe tool's, the library's version and the commit.\n";
  m += ".SH VALUES\n" + Roff("Arguments are NAME=VALUE with the API's names. Numbers in decimal or 0x-hex; yes/no "
                             "flags as yes, no, on, off or a number; IPv4 addresses dotted or as 8 hex digits; MACs "
                             "as hex bytes with optional colons; 64-bit addresses as 16 hex digits, byte 0 first, "
                             "colons allowed; firmware versions as 2.3.1 or a number; enumerations by member name "
                             "or number.") + "\n";
  m += ".SH ENVIRONMENT\n.TP\n.B ULMARA_TARGET\nThe target when none is given.\n";
  m += ".SH FILES\n.TP\n.B $XDG_CONFIG_HOME/ulmara/config\nA line \"target = TARGET\": the target when neither "
       "\\-t, an argument nor ULMARA_TARGET gives one.\n";
  m += ".SH EXIT STATUS\n";
  for (const auto& [code, meaning] :
       {std::pair{"0", "success"}, {"1", "usage error"}, {"2", "the command was not sent"},
        {"3", "no answer in time"}, {"4", "the device answered with another flag"},
        {"5", "no connection, or the device closed it"}, {"6", "firmware \\-\\-verify found the version unchanged"},
        {"130", "interrupted by Ctrl\\-C, after printing what had arrived"}})
    m += ".TP\n.B " + std::string(code) + "\n" + meaning + "\n";
  m += ".SH COMMANDS\n";
  for (const auto& entry : Commands()) {
    m += ".SS " + std::string(entry.name) + "\n.nf\n";
    const std::string text = CommandText(entry);
    m += Roff(text.substr(text.find('\n') + 1)) + "\n.fi\n";
  }
  m += ".SH SEE ALSO\n.BR ulmara\\-sim (1)\n";
  return m;
}

std::string CommandsMarkdown() {
  std::string md = "# Commands of `ulmara call`\n\nGenerated by `ulmara commands --format markdown` from the "
                   "command table; do not edit.\n\n";
  for (const auto& entry : Commands()) md += "## " + std::string(entry.name) + "\n\n```\n" + CommandText(entry) + "\n```\n\n";
  return md;
}

namespace {

/// The values a shell may offer for an argument: an enumeration's member names, or yes/no.
std::vector<std::string_view> ValueChoices(const FieldInfo& field) {
  if (!field.choices.empty()) return field.choices;
  if (IsFlagName(field.name)) return {"yes", "no"};
  return {};
}

std::string Joined(const std::vector<std::string_view>& words) {
  std::string text;
  for (auto word : words) text += (text.empty() ? "" : " ") + std::string(word);
  return text;
}

}  // namespace

std::string CompletionScript(std::string_view shell) {
  std::string subs, names, cases;
  // "COMMAND ARGUMENT" keys grouped by their list of values, one case each.
  std::map<std::string, std::string> valueCases;
  for (const Subcommand* sub : Subcommands()) subs += (subs.empty() ? "" : " ") + std::string(sub->name);
  for (const auto& entry : Commands()) {
    names += (names.empty() ? "" : " ") + std::string(entry.name);
    std::string args;
    for (const auto& field : entry.arguments) {
      args += (args.empty() ? "" : " ") + std::string(field.name) + "=";
      const std::string values = Joined(ValueChoices(field));
      if (values.empty()) continue;
      std::string& keys = valueCases[values];
      keys += (keys.empty() ? "" : "|") + ("\"" + std::string(entry.name) + " " + std::string(field.name) + "\"");
    }
    if (!args.empty()) cases += "    " + std::string(entry.name) + ") echo \"" + args + "\" ;;\n";
  }
  if (shell == "fish") {
    std::string f = "complete -c ulmara -f\n";
    f += "complete -c ulmara -n '__fish_use_subcommand' -a '" + subs + "'\n";
    f += "complete -c ulmara -n '__fish_seen_subcommand_from call commands' -a '" + names + "'\n";
    for (const auto& entry : Commands())
      for (const auto& field : entry.arguments) {
        std::string words = std::string(field.name) + "=";
        for (auto value : ValueChoices(field)) words += " " + std::string(field.name) + "=" + std::string(value);
        f += "complete -c ulmara -n '__fish_seen_subcommand_from " + std::string(entry.name) + "' -a '" + words + "'\n";
      }
    return f;
  }
  std::string values;
  for (const auto& [list, keys] : valueCases) values += "    " + keys + ") echo \"" + list + "\" ;;\n";
  std::string b;
  if (shell == "zsh") b += "autoload -U +X bashcompinit && bashcompinit\n";
  b += "_ulmara_arguments() {\n  case \"$1\" in\n" + cases + "  esac\n}\n";
  b += "_ulmara_values() {\n  case \"$1 $2\" in\n" + values + "  esac\n}\n";
  // bash splits NAME=VALUE at the '=' (COMP_WORDBREAKS) into NAME, = and
  // VALUE; zsh and a changed COMP_WORDBREAKS keep it one word.
  b += "_ulmara() {\n"
       "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} sub=${COMP_WORDS[1]} i command=\"\"\n"
       "  local name=\"\" value=\"\" prefix=\"\"\n"
       "  if [ \"$COMP_CWORD\" -eq 1 ]; then\n"
       "    COMPREPLY=($(compgen -W \"" + subs + " --json -j --version --help -t --target -q -v\" -- \"$cur\")); return\n"
       "  fi\n"
       "  local names=\"" + names + "\"\n"
       "  case \"$sub\" in\n"
       "    call)\n"
       "      for ((i = 2; i < COMP_CWORD; i++)); do\n"
       "        case \" $names \" in *\" ${COMP_WORDS[i]} \"*) command=${COMP_WORDS[i]} ;; esac\n"
       "      done\n"
       "      if [ \"$cur\" = \"=\" ]; then name=$prev\n"
       "      elif [ \"$prev\" = \"=\" ] && [ \"$COMP_CWORD\" -gt 2 ]; then name=${COMP_WORDS[COMP_CWORD-2]} value=$cur\n"
       "      elif [[ $cur == ?*=* ]]; then name=${cur%%=*} value=${cur#*=} prefix=\"$name=\"\n"
       "      fi\n"
       "      if [ -n \"$command\" ] && [ -n \"$name\" ]; then\n"
       "        COMPREPLY=($(compgen -P \"$prefix\" -W \"$(_ulmara_values \"$command\" \"$name\")\" -- \"$value\"))\n"
       "      elif [ -n \"$command\" ]; then\n"
       "        COMPREPLY=($(compgen -W \"$(_ulmara_arguments \"$command\") --relay --timeout --json -j\" -- \"$cur\"))\n"
       "        compopt -o nospace 2>/dev/null\n"
       "      else\n"
       "        COMPREPLY=($(compgen -W \"$names --batch --keep-going\" -- \"$cur\"))\n"
       "      fi ;;\n"
       "    commands) COMPREPLY=($(compgen -W \"$names --json -j\" -- \"$cur\")) ;;\n"
       "    completion) COMPREPLY=($(compgen -W \"bash zsh fish\" -- \"$cur\")) ;;\n"
       "    firmware|apply) COMPREPLY=($(compgen -f -- \"$cur\")) ;;\n"
       "    listen) COMPREPLY=($(compgen -W \"--ranging --uwb --bb -c --count --seconds --timestamps --full --pcap --reconnect --json -j\" -- \"$cur\")) ;;\n"
       "  esac\n"
       "}\n"
       "complete -F _ulmara ulmara\n";
  return b;
}

}  // namespace ulmara_cli
