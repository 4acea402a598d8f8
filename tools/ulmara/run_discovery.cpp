// ulmara discover and ulmara blink: the class-wide search and blink.
#include <mutex>
#include <set>

#include "output.hpp"
#include "text/records_json.hpp"
#include "run.hpp"
#include "session.hpp"

namespace ulmara_cli {

using namespace Ulmara;

int RunDiscover(double seconds) {
  // A device heard on two interfaces answers twice; it is shown once.
  std::mutex lock;
  std::set<std::vector<uint8_t>> shown;
  Ulmarion::SetResultHandlerFoundNode([&](const tFoundNode& node) {
    {
      std::lock_guard hold(lock);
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
  Ulmarion::SetResultHandlerFoundNode({});
  CheckSent("StartSearchNode", started);
  return StopRequested() ? kExitInterrupted : kExitOk;
}

int RunBlink(const std::string& mac, unsigned count) {
  auto bytes = ParseHexBytes(mac);
  if (!bytes || bytes->size() != 6) BadValue("MAC", mac, "6 bytes in hex, e.g. 00:11:22:33:44:55");
  if (count > 255) throw UsageError("--count must be 0 to 255");
  Ulmarion owner;  // its release also releases the class-wide blink sender
  CheckSent("BlinkNode", Ulmarion::BlinkNode(*bytes, static_cast<uint8_t>(count)));
  Show(Json{{"command", "BlinkNode"}, {"rgubMACAddress", ToHex(*bytes)}, {"ubCount", count}},
       "blink request sent to " + ColonHex(*bytes));
  return kExitOk;
}

}  // namespace ulmara_cli
