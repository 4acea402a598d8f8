// ulmara-sim: simulated devices that speak the whole device protocol.
// Prints where each front end listens, one line each, then runs until
// interrupted (SIGINT, SIGTERM).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "sim_server.hpp"

namespace {

constexpr const char* kUsage =
    "usage: ulmara-sim [options]\n"
    "  --tcp HOST:PORT      listen here (default 127.0.0.1:4010; port 0 picks a free one)\n"
    "  --devices N          N devices on consecutive ports (default 1)\n"
    "  --pty                also serve each device on a pseudo-terminal\n"
    "  --discovery ADDRESS  answer discovery and blink requests on ADDRESS[:PORT] (UDP, port 4010)\n"
    "  --ranging HZ         ranging-data events per second (0 = as fast as possible)\n"
    "  --uwb HZ             UWB sniffer events per second\n"
    "  --bb HZ              backbone sniffer events per second\n"
    "  --checksum TYPE      checksum type of every frame sent: 0 none, 1 byte, 2 word, 3 CRC-32\n"
    "  --fault FAULT        close:N | garbage:N | stall:N:MS | error:CMD:FLAG | short:CMD | deaf:N\n"
    "                       (repeatable; CMD is a command name or id)\n";

int Usage(const std::string& message) {
  std::cerr << "ulmara-sim: " << message << "\n" << kUsage << Ulmara::sim::kSiteUsage;
  return 1;
}

bool ParseRate(std::string_view text, std::optional<double>& rate) {
  char* end = nullptr;
  const std::string s(text);
  const double v = std::strtod(s.c_str(), &end);
  if (s.empty() || *end != '\0' || !(v >= 0) || v > 1e7) return false;
  rate = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace Ulmara::sim;
  SimConfig config;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage << kSiteUsage;
      return 0;
    } else if (IsSiteOption(arg)) {
      std::string error;
      const char* v = value();
      if (!ParseSiteOption(arg, v, config.site, error)) return Usage(error);
    } else if (arg == "--pty") {
      config.pty = true;
    } else if (arg == "--tcp" || arg == "--devices" || arg == "--discovery" || arg == "--ranging" || arg == "--uwb" ||
               arg == "--bb" || arg == "--checksum" || arg == "--fault") {
      const char* v = value();
      if (v == nullptr) return Usage(std::string(arg) + " needs a value");
      uint64_t n = 0;
      std::string error;
      if (arg == "--tcp") {
        const std::string text(v);
        const size_t colon = text.rfind(':');
        if (colon == std::string::npos || !ParseNumber(text.substr(colon + 1), 65535, n))
          return Usage("bad --tcp '" + text + "'");
        config.host = text.substr(0, colon);
        if (config.host.size() > 1 && config.host.front() == '[' && config.host.back() == ']')
          config.host = config.host.substr(1, config.host.size() - 2);
        config.port = static_cast<uint16_t>(n);
      } else if (arg == "--devices") {
        if (!ParseNumber(v, 10000, n) || n == 0) return Usage("bad --devices '" + std::string(v) + "'");
        config.devices = static_cast<unsigned>(n);
      } else if (arg == "--discovery") {
        config.discovery = v;
      } else if (arg == "--checksum") {
        if (!ParseNumber(v, 3, n)) return Usage("bad --checksum '" + std::string(v) + "'");
        config.checksumType = static_cast<uint8_t>(n);
      } else if (arg == "--fault") {
        if (!ParseFault(v, config.faults, error)) return Usage(error);
      } else {
        std::optional<double>& rate = arg == "--ranging" ? config.rangingHz : arg == "--uwb" ? config.uwbHz : config.bbHz;
        if (!ParseRate(v, rate)) return Usage("bad " + std::string(arg) + " '" + std::string(v) + "'");
      }
    } else {
      return Usage("unknown argument '" + std::string(arg) + "'");
    }
  }
  if (std::string error; !CheckSiteOptions(config.site, error)) return Usage(error);
  config.log = [](const std::string& line) { std::cout << line << std::endl; };

  // Signals are taken by sigwait below, never by the device threads.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  SimServer server;
  std::string error;
  if (!server.Start(config, &error)) {
    std::cerr << "ulmara-sim: " << error << "\n";
    return 2;
  }
  const bool v6 = config.host.find(':') != std::string::npos;
  for (unsigned i = 0; i < server.Devices(); ++i) {
    std::cout << "tcp " << (v6 ? "[" + config.host + "]" : config.host) << ":" << server.Port(i) << "\n";
    if (config.pty) std::cout << "pty " << server.PtyPath(i) << "\n";
  }
  if (server.DiscoveryPort() != 0) std::cout << "discovery " << config.discovery << "\n";
  std::cout << std::flush;

  int sig = 0;
  sigwait(&signals, &sig);
  server.Stop();
  return 0;
}
