// ulmara listen: the device's pushed events, until a count, a time or Ctrl-C.
#include <atomic>
#include <memory>

#include "output.hpp"
#include "pcap.hpp"
#include "records_json.hpp"
#include "run.hpp"
#include "session.hpp"
#include "target.hpp"

namespace ulmara_cli {

using namespace Ulmara;

namespace {

std::string RangingLine(const tRangingData& r) {
  std::string line = "RangingData tag=" + ToHex(r.rgubTagID) + " anchor=" + ToHex(r.rgubAnchorID) +
                     " format=" + std::to_string(r.udwMessageFormat);
  switch (r.udwMessageFormat) {
    case 0: line += " udwTimeOfFlight=" + std::to_string(r.udwTimeOfFlight); break;
    case 1: line += " ulwTimeOfArrival=" + std::to_string(r.ulwTimeOfArrival); break;
    default: line += " uwDW1000ADW1000BDistance=" + std::to_string(r.uwDW1000ADW1000BDistance); break;
  }
  return line + " udwRangingID=" + std::to_string(r.udwRangingID);
}

std::string SnifferLine(tTVLResultFlag flag, const tSnifferDataUWB& r) {
  std::string line = "SnifferDataUWB " + NameOf(flag) + " " + NameOf(r.enFrameId) +
                     " seq=" + std::to_string(r.ubSequenceNumber) + " src=" + Json(r.ulwSourceAddress).dump() +
                     " dst=" + Json(r.ulwDestinationAddress).dump();
  if (r.enFrameId == IEEE_DATA_FRAME) line += " " + NameOf(r.enDataFunction);
  return line + " rss=" + std::to_string(r.swReceiveSignalPower) + " frame=" + ToHex(r.rgubIEEEFrame);
}

void Emit(const Json& object, const std::string& human) {
  if (JsonOutput())
    Out(object);
  else
    Say(human);
}

}  // namespace

int RunListen(const ListenOptions& options) {
  const tCommunicationConfig config = ParseTarget(options.target);
  const bool all = !options.ranging && !options.uwb && !options.bb;
  std::unique_ptr<PcapWriter> pcap;
  if (!options.pcap.empty()) pcap = std::make_unique<PcapWriter>(options.pcap);

  Latch done;
  std::atomic<bool> closed{false};
  std::atomic<uint64_t> seen{0};
  // Called on the receive thread before an event is shown: false once the
  // count is reached, so that nothing more is printed while we shut down.
  auto admit = [&]() {
    if (done.IsSet()) return false;
    const uint64_t n = ++seen;
    if (options.count && n >= *options.count) {
      if (n > *options.count) return false;
      done.Set();
    }
    return true;
  };

  CatchStopSignals();
  // Declared last: destroyed first, so its receive thread ends before the
  // state its callbacks use.
  Ulmarion node;
  node.SetEventHandlerPortClosed([&](Ulmarion*) {
    closed = true;
    Emit(Json{{"event", "PortClosed"}}, "PortClosed");
    done.Set();
  });
  if (all || options.ranging)
    node.SetEventHandlerRangingData([&](Ulmarion*, const tRangingData& record) {
      if (admit()) Emit(RangingDataJson(record), RangingLine(record));
    });
  if (all || options.uwb || pcap)
    node.SetEventHandlerSnifferDataUWB(
        [&](Ulmarion*, tTVLResultFlag flag, std::vector<uint8_t> raw, const tSnifferDataUWB& record) {
          // Captured whenever --pcap is given; shown and counted only when UWB events were asked for.
          if (pcap && !record.rgubIEEEFrame.empty() && !done.IsSet()) pcap->Write(record.rgubIEEEFrame);
          if ((all || options.uwb) && admit()) Emit(SnifferDataUWBJson(flag, raw, record), SnifferLine(flag, record));
        });
  if (all || options.bb)
    node.SetEventHandlerSnifferDataBB([&](Ulmarion*, tTVLResultFlag flag, std::vector<uint8_t> raw) {
      if (admit()) Emit(SnifferDataBBJson(flag, raw), "SnifferDataBB " + NameOf(flag) + " raw=" + ToHex(raw));
    });

  Connect(node, config, options.target);
  std::optional<Clock::time_point> deadline;
  if (options.seconds) deadline = DeadlineAfter(*options.seconds);
  done.WaitUntil(deadline);
  done.Set();
  node.DisconnectNode();
  if (closed) throw Failure{kExitConnection, "the device closed the connection"};
  return kExitOk;
}

}  // namespace ulmara_cli
