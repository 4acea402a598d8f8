// The target parser: text to a connection, with the reason when it is none.
#include "ulmara/target.hpp"

#include <charconv>

namespace Ulmara {

namespace {

// The transport refuses longer host texts.
constexpr size_t kMaxHost = 255;

/// A number from 1 to max, in decimal or 0x-hex, digits only.
bool Number(std::string_view text, unsigned max, unsigned& out) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty() || text.front() == '+' || text.front() == '-') return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && end == text.data() + text.size() && out >= 1 && out <= max;
}

/// HOST[:PORT] or [V6][:PORT]; an empty reason when it is one.
std::string Tcp(std::string_view rest, tCommunicationConfig& config) {
  std::string_view host;
  std::string_view port;
  if (rest.starts_with('[')) {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return "missing ']'";
    host = rest.substr(0, close + 1);  // kept in brackets: the transport reads that form as IPv6
    rest.remove_prefix(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return "expected ':PORT' after ']'";
      port = rest.substr(1);
      if (port.empty()) return "empty port";
    }
    if (host.size() <= 2) return "empty host";
  } else {
    const size_t colon = rest.find(':');
    host = rest.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = rest.substr(colon + 1);
      if (port.empty()) return "empty port";
      if (port.find(':') != std::string_view::npos) return "an IPv6 address needs brackets";
    }
    if (host.empty()) return "empty host";
  }
  if (host.find('/') != std::string_view::npos) return "a host has no path";
  // Characters no host name has and a resolver might read as something else.
  if (host.find_first_of("?#@ \t\r\n") != std::string_view::npos) return "a host has no '?', '#', '@' or space";
  if (host.size() > kMaxHost) return "host longer than 255 characters";
  unsigned number = kDefaultPort;
  if (!port.empty() && !Number(port, 65535, number)) return "port must be 1 to 65535";
  config.enConnectionType = CT_Ethernet;
  config.stEthernet.sIPAddress = std::string(host);
  config.stEthernet.uwPort = static_cast<uint16_t>(number);
  return {};
}

std::string Parse(std::string_view target, tCommunicationConfig& config) {
  if (target.starts_with("tcp://")) return Tcp(target.substr(6), config);
  if (target.starts_with("serial://")) {
    const std::string_view path = target.substr(9);
    if (!path.starts_with('/') || path.size() < 2) return "expected an absolute device path";
    config.enConnectionType = CT_Serial;
    config.stSerial.sDevicePath = std::string(path);
    return {};
  }
  if (target.starts_with("com:")) {
    unsigned number = 0;
    if (!Number(target.substr(4), 255, number)) return "COM number must be 1 to 255";
    config.enConnectionType = CT_Serial;
    config.stSerial.ubPort = static_cast<uint8_t>(number);
    return {};
  }
  if (target.find("://") != std::string_view::npos) return "unknown scheme";
  // The bare forms: a device path, or a host with an optional port.
  if (target.starts_with("/dev/")) {
    config.enConnectionType = CT_Serial;
    config.stSerial.sDevicePath = std::string(target);
    return {};
  }
  if (target.starts_with('/')) return "a serial device path starts with /dev/";
  return Tcp(target, config);
}

}  // namespace

TargetParse ParseTarget(std::string_view target) noexcept {
  TargetParse result;
  try {
    result.reason = Parse(target, result.config);
    if (!result.reason.empty()) result.config = {};
  } catch (...) {
    // Only an allocation can fail here.
    result.config = {};
    result.reason = "no memory";
  }
  return result;
}

}  // namespace Ulmara
