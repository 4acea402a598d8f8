// ulmara discover and ulmara blink: the class-wide search and blink.
#include <CLI/CLI.hpp>

#include <mutex>
#include <set>

#include "output.hpp"
#include "text/records_json.hpp"
#include "run.hpp"
#include "subcommand.hpp"
#include "session.hpp"

namespace ulmara_cli {

using namespace Ulmara;

// Prints devices as they answer until the time is up or a stop signal comes. Finding none is still
// success; an interrupted search keeps what it has shown but returns kExitInterrupted.
int RunDiscover(double seconds) {
  // A device heard on two interfaces answers twice; it is shown once.
  std::mutex lock;
  std::set<std::vector<uint8_t>> shown;
  Ulmarion::SetResultHandlerFoundNode([&](const tFoundNode& node) {
    {
      std::lock_guard hold(lock);
      // insert reports false for a MAC address already in the set. The lock covers only this test,
      // not the printing.
      if (!shown.insert(node.rgubMACAddress).second) return;
    }
    Show(FoundNodeJson(node), FoundNodeText(node));
  });
  const tTVLErrorCode started = Ulmarion::StartSearchNode();
  if (started == TVLEC_NoError) {
    Trace("searching for devices for " + Json(seconds).dump() + " s");
    WaitUntil(DeadlineAfter(seconds), [] { return false; });
  }
  // Joins the search's threads before the state the callback uses goes away.
  Ulmarion::StopSearchNode();
  // The handler is class-wide and refers to this function's locals, so it must be emptied before
  // they go.
  Ulmarion::SetResultHandlerFoundNode({});
  // Checked only now, so a failed start also passes through the clean-up above.
  CheckSent("StartSearchNode", started);
  return StopRequested() ? kExitInterrupted : kExitOk;
}

int RunBlink(const std::string& mac, unsigned count) {
  auto bytes = ParseHexBytes(mac);
  // Must not return, since bytes is dereferenced below.
  if (!bytes || bytes->size() != 6) BadValue("MAC", mac, "6 bytes in hex, e.g. 00:11:22:33:44:55");
  // The count is narrowed to one byte further down, where 256 would turn into 0.
  if (count > 255) throw UsageError("--count must be 0 to 255");
  Ulmarion owner;  // its release also releases the class-wide blink sender
  CheckSent("BlinkNode", Ulmarion::BlinkNode(*bytes, static_cast<uint8_t>(count)));
  Show(Json{{"command", "BlinkNode"}, {"rgubMACAddress", ToHex(*bytes)}, {"ubCount", count}},
       "blink request sent to " + ColonHex(*bytes));
  return kExitOk;
}

namespace {

Handler DeclareDiscover(CLI::App& command, const GlobalOptions&) {
  // Shared with the handler, because the option is parsed into it after this function has
  // returned.
  auto seconds = std::make_shared<double>(3);
  command.add_option("--seconds", *seconds, "How long to listen for answers")->capture_default_str()
      ->check(Positive());
  return [seconds] { return RunDiscover(*seconds); };
}

Handler DeclareBlink(CLI::App& command, const GlobalOptions&) {
  struct Given {
    std::string mac;
    unsigned count = 3;
  };
  auto given = std::make_shared<Given>();
  command.add_option("MAC", given->mac, "6 bytes in hex, e.g. 00:11:22:33:44:55")->required();
  command.add_option("-c,--count", given->count, "How many times (0 to 255)")->capture_default_str()
      ->check(CLI::Range(0, 255));
  return [given] { return RunBlink(given->mac, given->count); };
}

}  // namespace

const Subcommand kDiscoverSubcommand{"discover", "[--seconds S]", "Search every local IPv4 network for devices",
                                     DeclareDiscover};
const Subcommand kBlinkSubcommand{"blink", "MAC [-c|--count N]",
                                  "Ask the device with this Ethernet MAC to blink its LED", DeclareBlink};

}  // namespace ulmara_cli
