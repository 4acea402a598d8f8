#include "target.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>

#include "text/fields.hpp"
#include "host_text.hpp"
#include "input_file.hpp"

namespace ulmara_cli {

using namespace Ulmara;

tCommunicationConfig ParseTarget(std::string_view target) {
  TargetParse parsed = Ulmara::ParseTarget(target);
  if (!parsed)
    throw UsageError("bad target \"" + std::string(target) + "\": " + parsed.reason + " (expected " +
                     std::string(kTargetForms) + ")");
  return parsed.config;
}

bool HasTargetForm(std::string_view word) {
  return word.find_first_of(":/.[") != std::string_view::npos || word == "localhost";
}

namespace {

/// The variable's value when it is an absolute path.
std::optional<std::string> AbsolutePath(const char* variable) {
  auto path = EnvironmentValue(variable);
  // A relative or empty value counts as unset, so ConfigPath moves on to its next choice.
  if (path && !PathOf(*path).is_absolute()) path.reset();
  return path;
}

// The first usable variable decides, whether or not the file exists there. An empty result means
// there is no place to look.
std::string ConfigPath() {
  if (const auto xdg = AbsolutePath("XDG_CONFIG_HOME")) return *xdg + "/ulmara/config";
  if (const auto home = AbsolutePath("HOME")) return *home + "/.config/ulmara/config";
#if defined(_WIN32)
  // Where a Windows user's settings live.
  if (const auto appData = AbsolutePath("APPDATA")) return *appData + "\\ulmara\\config";
#endif
  return "";
}

}  // namespace

std::string ResolveTarget(const std::string& given) {
  if (!given.empty()) return given;
  if (const auto env = EnvironmentValue("ULMARA_TARGET"); env && !env->empty()) return *env;
  const std::string path = ConfigPath();
  if (!path.empty()) {
    InputFile file(path, input_kinds::kConfig);
    std::string found;
    ReadConfigLines(file, [&](size_t, std::string_view key, std::string_view value, bool assignment) {
      if (assignment && key == "target") found = value;
      return found.empty();
    });
    if (!found.empty()) return found;
  }
  throw UsageError("no target: give one (" + std::string(kTargetForms) + ") with -t, as the first argument, in "
                   "ULMARA_TARGET or as \"target = ...\" in " + (path.empty() ? "$XDG_CONFIG_HOME/ulmara/config" : path));
}

tRelay ParseRelay(std::string_view text) {
  tMAC64 addresses[3];
  for (int i = 0; i < 3; ++i) {
    const size_t comma = text.find(',');
    if ((i < 2) == (comma == std::string_view::npos))
      throw UsageError("bad --relay \"" + Excerpt(text) + "\": expected SRC,RELAY,DST");
    const std::string_view item = text.substr(0, comma);
    auto mac = ParseMac64(item);
    if (!mac)
      throw UsageError("bad --relay address \"" + Excerpt(item) + "\": expected 16 hex digits, colons allowed");
    addresses[i] = *mac;
    if (i < 2) text.remove_prefix(comma + 1);
  }
  return tRelay(&addresses[0], &addresses[1], &addresses[2]);
}

}  // namespace ulmara_cli
