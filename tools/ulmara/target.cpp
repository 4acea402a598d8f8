#include "target.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>

#include "text/fields.hpp"
#include "host_text.hpp"
#include "input_file.hpp"

namespace ulmara_cli {

using namespace Ulmara;

namespace {

// The library refuses longer host texts.
constexpr size_t kMaxHost = 255;

[[noreturn]] void BadTarget(std::string_view target, std::string_view why) {
  throw UsageError("bad target \"" + std::string(target) + "\": " + std::string(why) + " (expected " +
                   std::string(kTargetForms) + ")");
}

tCommunicationConfig ParseTcp(std::string_view target, std::string_view rest) {
  std::string_view host;
  std::string_view port;
  if (rest.starts_with('[')) {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) BadTarget(target, "missing ']'");
    host = rest.substr(0, close + 1);  // kept in brackets: the library reads that form as IPv6
    rest.remove_prefix(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') BadTarget(target, "expected ':PORT' after ']'");
      port = rest.substr(1);
      if (port.empty()) BadTarget(target, "empty port");
    }
    if (host.size() <= 2) BadTarget(target, "empty host");
  } else {
    const size_t colon = rest.find(':');
    host = rest.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = rest.substr(colon + 1);
      if (port.empty()) BadTarget(target, "empty port");
      if (port.find(':') != std::string_view::npos) BadTarget(target, "an IPv6 address needs brackets");
    }
    if (host.empty()) BadTarget(target, "empty host");
  }
  if (host.find('/') != std::string_view::npos) BadTarget(target, "a host has no path");
  if (host.size() > kMaxHost) BadTarget(target, "host longer than 255 characters");
  tCommunicationConfig config;
  config.enConnectionType = CT_Ethernet;
  config.stEthernet.sIPAddress = std::string(host);
  config.stEthernet.uwPort = kDefaultPort;
  if (!port.empty()) {
    auto number = ParseInteger<uint16_t>(port);
    if (!number || *number == 0) BadTarget(target, "port must be 1 to 65535");
    config.stEthernet.uwPort = *number;
  }
  return config;
}

}  // namespace

tCommunicationConfig ParseTarget(std::string_view target) {
  tCommunicationConfig config;
  if (target.starts_with("tcp://")) return ParseTcp(target, target.substr(6));
  if (target.starts_with("serial://")) {
    const std::string_view path = target.substr(9);
    if (!path.starts_with('/') || path.size() < 2) BadTarget(target, "expected an absolute device path");
    config.enConnectionType = CT_Serial;
    config.stSerial.sDevicePath = std::string(path);
    return config;
  }
  if (target.starts_with("com:")) {
    auto number = ParseInteger<uint8_t>(target.substr(4));
    if (!number || *number == 0) BadTarget(target, "COM number must be 1 to 255");
    config.enConnectionType = CT_Serial;
    config.stSerial.ubPort = *number;
    return config;
  }
  if (target.find("://") != std::string_view::npos) BadTarget(target, "unknown scheme");
  // The bare forms: a device path, or a host with an optional port.
  if (target.starts_with("/dev/")) {
    config.enConnectionType = CT_Serial;
    config.stSerial.sDevicePath = std::string(target);
    return config;
  }
  if (target.starts_with('/')) BadTarget(target, "a serial device path starts with /dev/");
  return ParseTcp(target, target);
}

bool HasTargetForm(std::string_view word) {
  return word.find_first_of(":/.[") != std::string_view::npos || word == "localhost";
}

namespace {

std::string Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return std::string(text);
}

/// The variable's value when it is an absolute path.
std::optional<std::string> AbsolutePath(const char* variable) {
  auto path = EnvironmentValue(variable);
  if (path && !PathOf(*path).is_absolute()) path.reset();
  return path;
}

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
    for (std::string line; file.ReadLine(line);) {
      const size_t equals = line.find('=');
      if (equals == std::string::npos || Trimmed(line).starts_with('#')) continue;
      if (Trimmed(std::string_view(line).substr(0, equals)) == "target") {
        std::string value = Trimmed(std::string_view(line).substr(equals + 1));
        if (!value.empty()) return value;
      }
    }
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
