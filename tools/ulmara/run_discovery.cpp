// ulmara discover and ulmara blink: the class-wide search and blink.
#include <mutex>
#include <set>

#include "output.hpp"
#include "records_json.hpp"
#include "run.hpp"
#include "session.hpp"

namespace ulmara_cli {

using namespace Ulmara;

namespace {

std::string Dotted(const std::vector<uint8_t>& address) {
  std::string text;
  for (uint8_t octet : address) text += (text.empty() ? "" : ".") + std::to_string(octet);
  return text;
}

std::string Colons(const std::vector<uint8_t>& bytes) {
  const std::string hex = ToHex(bytes);
  std::string text;
  for (size_t i = 0; i < hex.size(); i += 2) text += (i ? ":" : "") + hex.substr(i, 2);
  return text;
}

std::string FoundLine(const tFoundNode& node) {
  return "FoundNode " + Dotted(node.rgubIPAddress) + " mac=" + Colons(node.rgubMACAddress) +
         " host=" + node.pcHostname + " firmware=" + std::to_string(node.udwFirmwareVersionHighLowSub) + "." +
         std::to_string(node.udwFirmwareVersionBuild) + " " + NameOf(node.enConnectable);
}

}  // namespace

int RunDiscover(double seconds) {
  // A device heard on two interfaces answers twice; it is shown once.
  std::mutex lock;
  std::set<std::vector<uint8_t>> shown;
  Ulmarion::SetResultHandlerFoundNode([&](const tFoundNode& node) {
    {
      std::lock_guard hold(lock);
      if (!shown.insert(node.rgubMACAddress).second) return;
    }
    if (JsonOutput())
      Out(FoundNodeJson(node));
    else
      Say(FoundLine(node));
  });
  CatchStopSignals();
  const tTVLErrorCode started = Ulmarion::StartSearchNode();
  if (started == TVLEC_NoError) {
    Latch never;
    never.WaitUntil(DeadlineAfter(seconds));
  }
  // Joins the search's threads before the state the callback uses goes away.
  Ulmarion::StopSearchNode();
  Ulmarion::SetResultHandlerFoundNode({});
  CheckSent("StartSearchNode", started);
  return kExitOk;
}

int RunBlink(const std::string& mac, unsigned count) {
  auto bytes = ParseHexBytes(mac);
  if (!bytes || bytes->size() != 6) BadValue("MAC", mac, "6 bytes in hex, e.g. 00:11:22:33:44:55");
  if (count > 255) throw UsageError("--count must be 0 to 255");
  Ulmarion owner;  // its release also releases the class-wide blink sender
  CheckSent("BlinkNode", Ulmarion::BlinkNode(*bytes, static_cast<uint8_t>(count)));
  Say("blink request sent to " + Colons(*bytes));
  return kExitOk;
}

}  // namespace ulmara_cli
