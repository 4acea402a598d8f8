// ulmara-sim: simulated devices that speak the whole device protocol.
// Prints where each front end listens, one line each, then runs until
// interrupted (SIGINT, SIGTERM; on Windows Ctrl+C, Ctrl+Break or the console
// closing).
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "process.hpp"
#include "sim_server.hpp"

namespace {

// Turns the command line into one SimConfig, starts a SimServer with it, prints the bound
// endpoints and blocks until a stop request. Each option is parsed and range-checked as it is
// reached, and the first bad one ends the run through Usage with exit code 1. What depends on
// several options, the site check and the default rates, waits until the loop is over. Failures to
// set up or start give exit code 2, a requested stop gives 0.
constexpr double kDefaultRangingHz = 10, kDefaultUwbHz = 2, kDefaultBbHz = 1;

// The defaults 10, 2 and 1 Hz repeat the constants above and must be changed along with them; the
// compiler checks only the two firmware limits.
constexpr const char* kUsage =
    "usage: ulmara-sim [options]\n"
    "  --tcp HOST:PORT      listen here (default 127.0.0.1:4010); device i listens on PORT + i;\n"
    "                       port 0: each device on a free port of its own (all printed)\n"
    "  --devices N          N devices, each with its own identity (default 1)\n"
    "  --pty                also serve each device on a pseudo-terminal (Linux)\n"
    "  --discovery ADDRESS  answer discovery and blink requests sent to ADDRESS[:PORT] (UDP, port\n"
    "                       4010) or broadcast on its interface; 0.0.0.0: on every interface\n"
    "  --discovery-rate N   discovery requests each device answers per second from all senders\n"
    "                       together (default 50); each sender also gets 8 at once, then 4 a second\n"
    "  --ranging HZ         ranging-data events per second (default 10; 0 = as fast as possible)\n"
    "  --uwb HZ             UWB sniffer events per second (default 2)\n"
    "  --bb HZ              backbone sniffer events per second (default 1)\n"
    "  --quiet              no events but those whose rate is given\n"
    "  --checksum TYPE      checksum type of every frame sent: 0 none, 1 byte, 2 word, 3 CRC-32\n"
    "  --max-clients N      TCP clients per device at once (default 16); when all places are taken,\n"
    "                       a new client takes the place of the one that has gone longest without\n"
    "                       sending a whole frame, which is closed\n"
    "  --max-queue MIB      MiB waiting for all clients together (default 64)\n"
    "  --fault FAULT        make every device misbehave (repeatable); frames are counted per\n"
    "                       connection over answers and events, the first is frame 1:\n"
    "                         close:N         close the connection instead of sending frame N + 1\n"
    "                                         (TCP only: a pseudo-terminal has no connection)\n"
    "                         garbage:N       before every Nth frame, send a frame-shaped block that\n"
    "                                         fails the frame check (bad CRC or a reserved flag bit)\n"
    "                         stall:N:MS      send every Nth frame in two halves, MS ms apart\n"
    "                         error:CMD:FLAG  answer command CMD with result flag FLAG and no data\n"
    "                         short:CMD       answer command CMD one byte short\n"
    "                         deaf:N          stop reading a client after N request frames; its\n"
    "                                         events go on\n"
    "                       CMD is a command name or id, FLAG a TVLRF_ name or number\n"
    "Every client of a device gets its events; a device that was sent\n"
    "SetRangingEventDW1000A/B streams ranging data at 10 Hz even with --quiet.\n"
    "A device takes a firmware image of at most 1 MiB (1048576 bytes; FirmwareUpdatePrepare\n"
    "answers TVLRF_ParameterError, with no reason, for a larger one), in chunks of at most\n"
    "1024 bytes.\n";

// The help states the device's firmware limits as numbers.
static_assert(Ulmara::sim::DeviceModel::kMaxImage == 1048576 && Ulmara::sim::DeviceModel::kMaxChunk == 1024);

// Returns the exit code, so that a caller can report and leave main in one statement.
int Usage(const std::string& message) {
  std::cerr << "ulmara-sim: " << message << "\n" << kUsage << Ulmara::sim::kSiteUsage;
  return 1;
}

// Leaves `rate` untouched on failure. Zero is a valid rate and differs from an empty optional,
// which means the option was not given.
bool ParseRate(std::string_view text, std::optional<double>& rate) {
  char* end = nullptr;
  const std::string s(text);
  const double v = std::strtod(s.c_str(), &end);
  // The empty text needs its own test, because strtod stops at its terminator just as after a full
  // number. `*end` catches trailing text such as "10x". `!(v >= 0)` also rejects NaN, which `v <
  // 0` would let through, and the upper limit rejects infinity.
  if (s.empty() || *end != '\0' || !(v >= 0) || v > 1e7) return false;
  rate = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace Ulmara::sim;
  SimConfig config;
  bool quiet = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Moves `i` on to the value, so the loop does not read it as an option; call it once per
    // option. At the end of the line it gives null and leaves `i` alone.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage << kSiteUsage;
      return 0;
    } else if (IsSiteOption(arg)) {
      std::string error;
      const char* v = value();
      // A missing value is not reported here but handed on as null.
      if (!ParseSiteOption(arg, v, config.site, error)) return Usage(error);
    } else if (arg == "--pty") {
#if defined(_WIN32)
      return Usage("--pty: pseudo-terminals exist only on Linux");
#else
      config.pty = true;
#endif
    } else if (arg == "--quiet") {
      quiet = true;
    } else if (arg == "--tcp" || arg == "--devices" || arg == "--discovery" || arg == "--ranging" || arg == "--uwb" ||
               arg == "--bb" || arg == "--checksum" || arg == "--fault" || arg == "--max-clients" ||
               arg == "--max-queue" || arg == "--discovery-rate") {
      const char* v = value();
      if (v == nullptr) return Usage(std::string(arg) + " needs a value");
      uint64_t n = 0;
      std::string error;
      if (arg == "--tcp") {
        const std::string text(v);
        // The last colon splits off the port, since an IPv6 host has colons itself: "[::1]:4010"
        // gives "[::1]" and 4010.
        const size_t colon = text.rfind(':');
        if (colon == std::string::npos || !ParseNumber(text.substr(colon + 1), 65535, n))
          return Usage("bad --tcp '" + text + "'");
        config.host = text.substr(0, colon);
        // The host is kept without brackets and gets them back when printed. The size test comes
        // first because ":4010" leaves an empty host, on which front() is undefined.
        if (config.host.size() > 1 && config.host.front() == '[' && config.host.back() == ']')
          config.host = config.host.substr(1, config.host.size() - 2);
        config.port = static_cast<uint16_t>(n);
      } else if (arg == "--devices") {
        // ParseNumber checks only the upper limit, so zero is refused separately.
        if (!ParseNumber(v, 10000, n) || n == 0) return Usage("bad --devices '" + std::string(v) + "'");
        config.devices = static_cast<unsigned>(n);
      } else if (arg == "--discovery") {
        config.discovery = v;
      } else if (arg == "--discovery-rate") {
        if (!ParseNumber(v, 1000000, n) || n == 0) return Usage("bad --discovery-rate '" + std::string(v) + "'");
        config.discoveryPerSecond = static_cast<unsigned>(n);
      } else if (arg == "--checksum") {
        if (!ParseNumber(v, 3, n)) return Usage("bad --checksum '" + std::string(v) + "'");
        config.checksumType = static_cast<uint8_t>(n);
      } else if (arg == "--fault") {
        // Each --fault adds to the same plan, so several can be combined.
        if (!ParseFault(v, config.faults, error)) return Usage(error);
      } else if (arg == "--max-clients") {
        if (!ParseNumber(v, 100000, n) || n == 0) return Usage("bad --max-clients '" + std::string(v) + "'");
        config.maxClients = static_cast<unsigned>(n);
      } else if (arg == "--max-queue") {
        if (!ParseNumber(v, 1u << 20, n) || n == 0) return Usage("bad --max-queue '" + std::string(v) + "'");
        // MiB to bytes: 64 becomes 67108864.
        config.maxQueuedBytes = static_cast<size_t>(n) << 20;
      } else {
        // The last branch takes whatever is left of the list above, so an option added there
        // without a branch of its own would end up setting the --bb rate.
        std::optional<double>& rate = arg == "--ranging" ? config.rangingHz : arg == "--uwb" ? config.uwbHz : config.bbHz;
        if (!ParseRate(v, rate)) return Usage("bad " + std::string(arg) + " '" + std::string(v) + "'");
      }
    } else {
      return Usage("unknown argument '" + std::string(arg) + "'");
    }
  }
  // Runs after the loop, so the order of the options does not matter.
  if (std::string error; !CheckSiteOptions(config.site, error)) return Usage(error);
  if (!quiet) {
    // Tests whether a rate was given, not its value: "--ranging 0" stays 0. With --quiet the rates
    // not given stay empty.
    if (!config.rangingHz) config.rangingHz = kDefaultRangingHz;
    if (!config.uwbHz) config.uwbHz = kDefaultUwbHz;
    if (!config.bbHz) config.bbHz = kDefaultBbHz;
  }
  // endl flushes each line, so a reader on a pipe sees it at once.
  config.log = [](const std::string& line) { std::cout << line << std::endl; };

  // Done before the server starts, so a failure can return with nothing to shut down.
  if (!PrepareProcess()) {
    std::cerr << "ulmara-sim: cannot take stop requests from the system\n";
    return 2;
  }

  SimServer server;
  std::string error;
  if (!server.Start(config, &error)) {
    std::cerr << "ulmara-sim: " << error << "\n";
    return 2;
  }
  // A colon in the host marks an IPv6 address, which needs brackets to keep the port apart: "::1"
  // prints as "[::1]:4010".
  const bool v6 = config.host.find(':') != std::string::npos;
  for (unsigned i = 0; i < server.Devices(); ++i) {
    // The port comes from the server, as with port 0 the configured number is not the one in use.
    std::cout << "tcp " << (v6 ? "[" + config.host + "]" : config.host) << ":" << server.Port(i) << "\n";
    if (config.pty) std::cout << "pty " << server.PtyPath(i) << "\n";
  }
  if (server.DiscoveryPort() != 0) {
    // The port as bound: port 0 in the option picks a free one.
    std::string address = config.discovery;
    if (const size_t colon = address.rfind(':'); colon != std::string::npos) address.resize(colon);
    std::cout << "discovery " << address << ":" << server.DiscoveryPort() << "\n";
  }
  // The lines above end in "\n" only; without this flush they could sit in the buffer while the
  // program waits.
  std::cout << std::flush;

  // Blocks the main thread. Stopped() is called only once server.Stop() has returned.
  WaitForStop();
  server.Stop();
  Stopped();
  return 0;
}
