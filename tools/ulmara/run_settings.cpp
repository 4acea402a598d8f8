// ulmara dump and ulmara apply: every setting a device reports, as the lines
// that set it again, and those lines written back where they differ.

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

// Settings that belong to one device or change by themselves: its identity,
// its clock and its counters. A dump copied to another device must not clone them.
constexpr std::string_view kNotSettings[] = {"SetTime",           "SetSerialNumber",       "SetTypeNumber",
                                            "SetHardwareID",     "SetLocalisationCounter", "SetRangingCounter"};
// Index arguments without a type of their own (colours, patterns): how many to read.
constexpr unsigned kIndices = 8;

std::string Swapped(std::string_view name, std::string_view from, std::string_view to) {
  std::string text(name);
  const size_t at = text.find(from);
  if (at == std::string::npos) return "";
  return text.replace(at, from.size(), to);
}

bool HasValue(const CommandEntry& getter, std::string_view name) {
  for (const auto& callback : getter.callbacks)
    for (const auto& value : callback.values)
      if (value.name == name) return true;
  return false;
}

/// A setter whose every argument its getter reports: the pair a dump reads and apply writes.
struct Setting {
  const CommandEntry* getter;
  const CommandEntry* setter;
};

std::optional<Setting> SettingOf(const CommandEntry& setter) {
  for (auto name : kNotSettings)
    if (setter.name == name) return std::nullopt;
  const CommandEntry* getter = FindCommand(Swapped(setter.name, "Set", "Get"));
  if (getter == nullptr || setter.arguments.empty()) return std::nullopt;
  for (const auto& argument : setter.arguments)
    if (!HasValue(*getter, argument.name)) return std::nullopt;
  // The getter's selectors (radio, channel mode, index) come from the setter's arguments.
  for (const auto& selector : getter->arguments) {
    bool given = false;
    for (const auto& argument : setter.arguments) given = given || argument.name == selector.name;
    if (!given) return std::nullopt;
  }
  return Setting{getter, &setter};
}

std::vector<Setting> Settings() {
  std::vector<Setting> settings;
  for (const auto& entry : Commands())
    if (auto setting = SettingOf(entry)) settings.push_back(*setting);
  return settings;
}

/// Every combination of the getter's selector arguments (radio, channel mode, index, ...).
std::vector<std::vector<std::string>> Selections(const CommandEntry& getter) {
  std::vector<std::vector<std::string>> selections = {{}};
  for (const auto& argument : getter.arguments) {
    std::vector<std::string> values;
    for (auto choice : argument.choices) values.push_back(std::string(argument.name) + "=" + std::string(choice));
    if (values.empty())
      for (unsigned i = 0; i < kIndices; ++i) values.push_back(std::string(argument.name) + "=" + std::to_string(i));
    std::vector<std::vector<std::string>> grown;
    for (const auto& selection : selections)
      for (const auto& value : values) {
        grown.push_back(selection);
        grown.back().push_back(value);
      }
    selections = std::move(grown);
  }
  return selections;
}

/// Runs a getter; nothing when the device refuses that selection.
std::optional<Json> Read(Device& device, const CommandEntry& getter, const std::vector<std::string>& selection,
                         double timeout) {
  const DeviceSender send = getter.parseForDevice(ParseAssignments(selection, getter));
  const Answer answer = Ask(device, send, nullptr, timeout, std::string(getter.name));
  if (answer.flag != TVLRF_NoError) {
    Trace(std::string(getter.name) + " " + WordsText(selection) + ": the device answered " + NameOf(answer.flag));
    return std::nullopt;
  }
  return answer.shown.object;
}

/// The setter line that reproduces an answer.
Json SetterLine(const CommandEntry& setter, const Json& answer) {
  Json args = Json::object();
  for (const auto& argument : setter.arguments) args[std::string(argument.name)] = answer[std::string(argument.name)];
  return Json{{"command", setter.name}, {"args", std::move(args)}};
}

/// One argument's raw JSON value in the readable form call prints (dotted
/// IPv4, yes/no, member names): what a dump writes and apply reports.
std::string ReadableValue(const CommandEntry& setter, const std::string& name, const Json& value) {
  const std::string raw = ValueText(name, value);
  try {
    const std::vector<std::string> words = setter.written(Args{{name, raw}});
    if (words.size() == 1) return words[0].substr(name.size() + 1);
  } catch (const UsageError&) {
    // a value the setter would not take: shown as it came
  }
  return raw;
}

/// A setter line as text, its values in their readable forms.
std::string SetterText(const CommandEntry& setter, const Json& line) {
  std::vector<std::string> words = {std::string(setter.name)};
  for (const auto& [name, value] : line["args"].items()) words.push_back(name + "=" + ReadableValue(setter, name, value));
  return WordsText(words);
}

/// A value of a getter's answer for the dump's header; "?" when the device refused the getter.
std::string Reported(const std::optional<Json>& answer, const std::string& value) {
  if (!answer || !answer->contains(value)) return "?";
  const Json& field = (*answer)[value];
  // A device's text may hold line breaks: escaped, so that no header line reads as a setting.
  return EscapeControls(field.is_string() ? field.get<std::string>() : field.dump());
}

/// The # lines that open a text dump: where it was read, the device and its firmware.
void SayHeader(Device& device, const std::string& target, double timeout) {
  const auto ask = [&](std::string_view getter) { return Read(device, RequireCommand(getter), {}, timeout); };
  const auto serial = ask("GetSerialNumber"), type = ask("GetTypeNumber"), info = ask("GetInfo");
  Say("# ulmara dump of " + EscapeControls(target));
  Say("# device: serial " + Reported(serial, "sSerialNumber") + ", type " + Reported(type, "sTypeNumber"));
  Say("# firmware: " + Reported(info, "udwFirmwareVersionHighLowSub_text") + " build " +
      Reported(info, "udwFirmwareVersionBuild"));
}

bool SameValue(std::string_view name, const Json& a, const Json& b) {
  // Flags compare by truth: a device reports yes as 0xFF whatever non-zero byte it was sent.
  if (IsFlagName(name) && a.is_number() && b.is_number()) return (a.get<int64_t>() != 0) == (b.get<int64_t>() != 0);
  return a == b;
}

}  // namespace

int RunDump(const DumpOptions& options) {
  const std::string target = ResolveTarget(options.target);
  ParseTarget(target);
  Device device;
  Open(device, target, {options.timeout});
  if (!JsonOutput()) SayHeader(device, target, options.timeout);
  size_t count = 0;
  for (const auto& setting : Settings())
    for (const auto& selection : Selections(*setting.getter)) {
      ThrowIfInterrupted();
      const auto answer = Read(device, *setting.getter, selection, options.timeout);
      if (!answer) continue;
      const Json line = SetterLine(*setting.setter, *answer);
      Show(line, SetterText(*setting.setter, line));
      ++count;
    }
  Inform("dump: " + std::to_string(count) + " settings of " + target);
  return kExitOk;
}

int RunApply(const ApplyOptions& options) {
  if (options.words.empty() || options.words.size() > 2) throw UsageError("apply: expected [TARGET] FILE");
  const std::string target = ResolveTarget(options.words.size() == 2 ? options.words[0] : options.target);
  ParseTarget(target);
  const std::string& path = options.words.back();
  InputFile input(path, input_kinds::kSettings);
  input.OnInterrupt(ThrowIfInterrupted);

  // Every line is checked before anything is written.
  struct Planned {
    size_t line;
    Setting setting;
    std::vector<std::string> words;
    Args args;
  };
  std::vector<Planned> plan;
  for (std::string line; input.ReadLine(line);) {
    const size_t number = input.LineNumber();
    try {
      std::vector<std::string> words = LineWords(line);
      if (words.empty()) continue;
      const CommandEntry& setter = RequireCommand(words.front());
      const auto setting = SettingOf(setter);
      if (!setting) throw UsageError(std::string(setter.name) + " is not a setting that apply reads back");
      Args args = ParseAssignments({words.begin() + 1, words.end()}, setter);
      setter.parseForDevice(args);  // every argument present and well-formed
      plan.push_back({number, *setting, std::move(words), std::move(args)});
    } catch (const UsageError& error) {
      throw UsageError(path + " line " + std::to_string(number) + ": " + error.what());
    }
  }
  ThrowIfInterrupted();

  Device device;
  Open(device, target, {options.timeout});
  size_t changed = 0;
  for (const auto& step : plan) {
    ThrowIfInterrupted();
    const CommandEntry& getter = *step.setting.getter;
    const CommandEntry& setter = *step.setting.setter;
    std::vector<std::string> selection;
    for (const auto& argument : getter.arguments)
      selection.push_back(std::string(argument.name) + "=" + step.args.at(std::string(argument.name)));
    const auto current = Read(device, getter, selection, options.timeout);
    if (!current)
      throw Failure{kExitDeviceFlag, path + " line " + std::to_string(step.line) + ": " + std::string(getter.name) +
                                         " was refused, so the setting cannot be compared"};
    const Json wanted = setter.canonical(step.args);
    Json changes = Json::object();
    std::string text;
    for (const auto& [name, value] : wanted.items()) {
      if (SameValue(name, (*current)[name], value)) continue;
      changes[name] = {{"from", (*current)[name]}, {"to", value}};
      // Device texts may hold line breaks: escaped whole, like every device text in a line.
      text += " " + name + ": " + EscapeControls(ReadableValue(setter, name, (*current)[name])) + " -> " +
              EscapeControls(ReadableValue(setter, name, value));
    }
    const bool differs = !changes.empty();
    Json report = {{"command", setter.name}, {"line", step.line}, {"changed", differs}, {"changes", changes}};
    if (differs) {
      ++changed;
      if (!options.dryRun) {
        const Answer answer = Ask(device, setter.parseForDevice(step.args), nullptr, options.timeout, std::string(setter.name));
        if (answer.flag != TVLRF_NoError)
          throw Failure{kExitDeviceFlag, std::string(setter.name) + ": the device answered " + NameOf(answer.flag)};
      }
    }
    report["applied"] = differs && !options.dryRun;
    std::vector<std::string> head = {std::string(setter.name)};
    head.insert(head.end(), selection.begin(), selection.end());
    Show(report, std::string(differs ? (options.dryRun ? "would change " : "changed ") : "unchanged ") +
                     WordsText(head) + text);
  }
  Inform("apply: " + std::to_string(changed) + " of " + std::to_string(plan.size()) + " settings " +
         (options.dryRun ? "would change" : "changed"));
  return kExitOk;
}

namespace {

Handler DeclareDump(CLI::App& command, const GlobalOptions& global) {
  auto dump = std::make_shared<DumpOptions>();
  command.add_option("TARGET", dump->target, std::string(kTargetForms));
  command.add_option("--timeout", dump->timeout, "Seconds to wait for each answer")->check(Positive());
  return [dump, &global] {
    if (dump->target.empty()) dump->target = global.target;
    return RunDump(*dump);
  };
}

Handler DeclareApply(CLI::App& command, const GlobalOptions& global) {
  auto apply = std::make_shared<ApplyOptions>();
  command.add_option("WORDS", apply->words, "[TARGET] FILE (- for stdin)")->required();
  command.add_flag("--dry-run", apply->dryRun, "Only report what would change");
  command.add_option("--timeout", apply->timeout, "Seconds to wait for each answer")->check(Positive());
  return [apply, &global] {
    apply->target = global.target;
    return RunApply(*apply);
  };
}

}  // namespace

const Subcommand kDumpSubcommand{"dump", "[TARGET]",
                                 "Print every setting the device reports, as lines apply and call --batch read",
                                 DeclareDump};
const Subcommand kApplySubcommand{"apply", "[TARGET] FILE [--dry-run]",
                                  "Write the settings of a dump back and report what changed", DeclareApply};

}  // namespace ulmara_cli
