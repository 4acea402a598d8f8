// The address text of an Ethernet port: any text, with and without a port
// argument. What the port stores must be a terminated host of at most 255
// characters taken from the text, a port in 1 ... 65535 whose text is its
// decimal form, and agree with the address rules checked here independently
// (the port after a colon read with the platform's own "%u" scanner).
//
// Input bytes 0-1: the port argument, little-endian. The rest, up to its
// first zero byte: the address text.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "transport/ethernet_port.hpp"

using namespace Ulmara;

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// The port written after a colon: exactly one number, 1 ... 65535, else 0.
uint16_t ExpectedTextPort(const char* text) {
  const char* p = text;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  if (*p == '+' || *p == '-') ++p;
  size_t digits = 0;
  while (p[digits] == '0') ++p;  // leading zeros do not count towards the width
  while (std::isdigit(static_cast<unsigned char>(p[digits]))) ++digits;
  if (digits > 9) return 0;  // 10 digits or more: never a port, whatever "%u" wraps it to
  unsigned value = 0;
  if (std::sscanf(text, "%u", &value) != 1) return 0;
  return value >= 1 && value <= 65535 ? static_cast<uint16_t>(value) : 0;
}

struct Parsed {
  std::string host;
  const char* portPart;  // null when the form carries no port
};

Parsed ExpectedHost(const std::string& text) {
  const size_t open = text.find('[');
  const size_t close = text.find(']');
  if (open != std::string::npos && close != std::string::npos && close > open) {
    const std::string host = text.substr(open + 1, close - open - 1);
    const size_t colon = text.find(':', close);
    return {host.size() <= 254 ? host : "", colon == std::string::npos ? nullptr : text.c_str() + colon + 1};
  }
  const size_t colon = text.find(':');
  if (colon != std::string::npos && colon == text.rfind(':')) {
    const std::string host = text.substr(0, colon);
    return {host.size() <= 254 ? host : "", text.c_str() + colon + 1};
  }
  return {text.substr(0, 255), nullptr};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // One port for every input: its receive thread idles while the port is closed.
  static CEthernetPort* port = new CEthernetPort(nullptr);
  const uint16_t argument = static_cast<uint16_t>(data[0] | (data[1] << 8));
  const std::string text(reinterpret_cast<const char*>(data + 2),
                         strnlen(reinterpret_cast<const char*>(data + 2), size - 2));

  port->SetCommunicationParameter(text.c_str(), argument);

  const char* host = port->HostText();
  Check(strnlen(host, 256) < 256);
  const uint16_t chosen = port->PortNumber();
  Check(chosen != 0);
  Check(std::to_string(chosen) == port->PortText());

  const Parsed expected = ExpectedHost(text);
  Check(expected.host == host);
  uint16_t wantedPort = argument;
  if (wantedPort == 0 && expected.portPart != nullptr) wantedPort = ExpectedTextPort(expected.portPart);
  if (wantedPort == 0) wantedPort = CEthernetPort::kDefaultPort;
  Check(chosen == wantedPort);

  // A null text is an empty one.
  port->SetCommunicationParameter(nullptr, argument);
  Check(port->HostText()[0] == '\0');
  Check(port->PortNumber() == (argument != 0 ? argument : CEthernetPort::kDefaultPort));
  return 0;
}
