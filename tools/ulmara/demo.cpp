// ulmara demo: a simulated device in this process, its identity, then a live
// view of its ranging data per tag and anchor.
#include <cstdio>
#include <map>
#include <mutex>

#include "output.hpp"
#include "run.hpp"
#include "session.hpp"
#include "sim_server.hpp"

namespace ulmara_cli {

using namespace Ulmara;

namespace {

// Runs a simulated device in this process, reaches it over TCP on the loopback address, prints its
// identity and then a table of its ranging data until time is up or a stop is requested. RunDemo
// connects a node to the port the simulator got, asks for the identity, and only then installs the
// handler that feeds RangingBoard. The board's mutex separates the receive thread, which adds
// events, from the main loop, which reads the table. The totals are read after the node is gone,
// when its receive thread can no longer change them.
constexpr double kAnswerTimeout = 5;
// Enough events that every tag-anchor pair refreshes a few times a second.
constexpr double kRangingHz = 40;
// One DW1000 time unit in seconds, and the speed of light in air.
constexpr double kTimeUnit = 1.0 / (128.0 * 499.2e6);
// Times kTimeUnit this is about 4.69 mm per unit: a time of flight of 1000 units shows as 4.69 m.
constexpr double kSpeedOfLight = 299702547.0;

// Parses an empty argument list, so it suits commands that require no arguments. The name has to
// be in the command table, as the lookup's result is dereferenced at once.
Json AskIdentity(Ulmarion& node, std::string_view command) {
  const CommandEntry& entry = *FindCommand(command);
  const auto answer = Ask(node, entry, entry.parse({}), nullptr, kAnswerTimeout, std::string(command));
  // An answer can arrive and still carry an error flag; throwing here lets callers index the
  // object without checking.
  if (answer.flag != TVLRF_NoError)
    throw Failure{kExitDeviceFlag, std::string(command) + ": the device answered " + NameOf(answer.flag)};
  return answer.object;
}

// Takes two hex digits per byte without separators: "c0a80132" becomes 192.168.1.50.
std::string Dotted(const std::string& hex) {
  std::string text;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    text += (i ? "." : "") + std::to_string(std::stoi(hex.substr(i, 2), nullptr, 16));
  return text;
}

void ShowIdentity(Ulmarion& node, uint16_t port) {
  const Json net = AskIdentity(node, "GetNetworkInformation");
  const Json info = AskIdentity(node, "GetInfo");
  char firmware[64];
  std::snprintf(firmware, sizeof firmware, "0x%08X build %u", info["udwFirmwareVersionHighLowSub"].get<uint32_t>(),
                info["udwFirmwareVersionBuild"].get<uint32_t>());
  std::printf("Simulated device on tcp://127.0.0.1:%u\n", port);
  std::printf("  network     %s mask %s gateway %s, host name \"%s\", DHCP %s, keep-alive %u\n",
              Dotted(net["rgubIPAddress"]).c_str(), Dotted(net["rgubSubnetMask"]).c_str(),
              Dotted(net["rgubGateway"]).c_str(), net["pcHostname"].get<std::string>().c_str(),
              net["bDHCP"].get<int>() ? "on" : "off", net["udwKeepAliveTime"].get<uint32_t>());
  // The requests finish before printf starts, so one that fails leaves no half-printed line.
  std::printf("  MACs        Ethernet %s, DW1000A %s, DW1000B %s, AT86 %s\n",
              net["rgubMAC"].get<std::string>().c_str(),
              AskIdentity(node, "GetDW1000AMAC")["rgubMAC"].get<std::string>().c_str(),
              AskIdentity(node, "GetDW1000BMAC")["rgubMAC"].get<std::string>().c_str(),
              AskIdentity(node, "GetAT86MAC")["rgubMAC"].get<std::string>().c_str());
  std::printf("  firmware    %s\n", firmware);
  std::printf("  serial      %s, type %s, hardware id %u\n",
              AskIdentity(node, "GetSerialNumber")["sSerialNumber"].get<std::string>().c_str(),
              AskIdentity(node, "GetTypeNumber")["sTypeNumber"].get<std::string>().c_str(),
              AskIdentity(node, "GetHardwareID")["udwHardwareID"].get<uint32_t>());
  std::fflush(stdout);
}

/// The latest measurement of each tag-anchor pair, filled on the receive thread.
class RangingBoard {
 public:
  void Add(const tRangingData& r) {
    std::lock_guard hold(_lock);
    // The first event of a pair creates its entry; later ones update it in place.
    Pair& pair = _pairs[{ToHex(r.rgubTagID), ToHex(r.rgubAnchorID)}];
    ++pair.events;
    ++_total;
    pair.format = r.udwMessageFormat;
    // An event refreshes either the distance (format 0) or the signal power (other formats). The
    // other value stays from an earlier event, so one row can combine two events, while the format
    // column shows the latest.
    if (r.udwMessageFormat == 0) pair.metres = r.udwTimeOfFlight * kTimeUnit * kSpeedOfLight;
    if (r.udwMessageFormat != 0) pair.power = r.swReceiveSignalPower;
  }

  /// The table: one line per pair, tags in order.
  std::vector<std::string> Lines() {
    std::lock_guard hold(_lock);
    std::vector<std::string> lines;
    char line[160];
    std::snprintf(line, sizeof line, "%-16s  %-16s  %7s  %10s  %6s  %s", "tag", "anchor", "events", "distance",
                  "format", "signal");
    lines.push_back(line);
    // The map sorts by tag, then anchor, both as hex text, so rows keep their order between
    // redraws.
    for (const auto& [key, pair] : _pairs) {
      const std::string metres = pair.metres ? Fixed(*pair.metres) + " m" : "-";
      const std::string power = pair.power ? std::to_string(*pair.power) : "-";
      std::snprintf(line, sizeof line, "%-16s  %-16s  %7llu  %10s  %6u  %s", key.first.c_str(), key.second.c_str(),
                    static_cast<unsigned long long>(pair.events), metres.c_str(), pair.format, power.c_str());
      lines.push_back(line);
    }
    return lines;
  }

  uint64_t Total() {
    std::lock_guard hold(_lock);
    return _total;
  }
  size_t Pairs() {
    std::lock_guard hold(_lock);
    return _pairs.size();
  }

 private:
  struct Pair {
    uint64_t events = 0;
    uint32_t format = 0;
    std::optional<double> metres;
    std::optional<int16_t> power;
  };
  static std::string Fixed(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
  }

  std::mutex _lock;
  std::map<std::pair<std::string, std::string>, Pair> _pairs;
  uint64_t _total = 0;
};

}  // namespace

int RunDemo(double seconds) {
  CatchStopSignals();
  sim::SimServer simulator;
  sim::SimConfig config;
  config.host = "127.0.0.1";
  // Port 0 lets the system pick a free port; simulator.Port() tells which.
  config.port = 0;
  config.rangingHz = kRangingHz;
  std::string error;
  if (!simulator.Start(config, &error)) throw Failure{kExitConnection, "cannot start the simulated device: " + error};

  RangingBoard board;
  {
    Ulmarion node;  // ends (joining its receive thread) before the board goes away
    tCommunicationConfig target;
    target.stEthernet.sIPAddress = "127.0.0.1";
    target.stEthernet.uwPort = simulator.Port();
    Connect(node, target, "the simulated device");
    ShowIdentity(node, simulator.Port());
    node.SetEventHandlerRangingData([&](Ulmarion*, const tRangingData& r) { board.Add(r); });

    const bool terminal = StdoutIsTerminal();
    // Counted from here, so connecting and asking for the identity take nothing from the requested
    // time.
    const auto end = DeadlineAfter(seconds);
    // A terminal gets the table redrawn in place; a pipe gets it once a second.
    const auto period = std::chrono::milliseconds(terminal ? 250 : 1000);
    size_t drawn = 0;
    std::printf("\nRanging data for %g s (Ctrl-C stops):\n", seconds);
    for (;;) {
      Latch tick;
      // The last pause is cut at the end time: 0.6 s on a terminal gives tables at about 0.25, 0.5
      // and 0.6 s.
      const auto next = std::min(end, Clock::now() + period);
      tick.WaitUntil(next);
      const auto lines = board.Lines();
      if (terminal && drawn > 0) std::printf("\x1b[%zuA", drawn);  // back to the table's first line
      if (!terminal) {
        const auto elapsed = seconds - std::chrono::duration<double>(end - Clock::now()).count();
        std::printf("-- %.0f s\n", std::max(0.0, elapsed));
      }
      // Clearing each line first removes leftovers of longer text. Pairs are never dropped, so the
      // new table covers all lines of the old one.
      for (const auto& line : lines) std::printf(terminal ? "\x1b[2K%s\n" : "%s\n", line.c_str());
      std::fflush(stdout);
      drawn = lines.size();
      // Tested after drawing, so even a run of zero seconds prints one table.
      if (StopRequested() || Clock::now() >= end) break;
    }
  }
  simulator.Stop();
  std::printf("%llu ranging events over %zu tag-anchor pairs.\n", static_cast<unsigned long long>(board.Total()),
              board.Pairs());
  return kExitOk;
}

}  // namespace ulmara_cli
