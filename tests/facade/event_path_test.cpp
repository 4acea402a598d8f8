// The event path without locks or allocation: records kept from one event to
// the next must read exactly as new ones, and a ranging event costs no heap
// allocation once the first has been delivered. This program counts every
// operator new of its own process, so it is a test program of its own.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "alloc_counter.hpp"
#include "facade/state.hpp"
#include "commands/memory_port.hpp"

using namespace Ulmara;

namespace {

/// A format-0 ranging event frame: id 0xD000, flag, format, two ids, values.
std::vector<uint8_t> RangingFrame() {
  std::vector<uint8_t> body = {0x00, 0xD0, 0, 0, 0, 0};
  for (int i = 0; i < 16; ++i) body.push_back(static_cast<uint8_t>(i + 1));
  for (int i = 0; i < 18; ++i) body.push_back(static_cast<uint8_t>(0x40 + i));
  std::vector<uint8_t> frame(3 + body.size());
  frame[1] = static_cast<uint8_t>(frame.size());
  std::copy(body.begin(), body.end(), frame.begin() + 3);
  return frame;
}

uint32_t FixedTick() { return 0; }

TEST(EventPath, RangingEventsAllocateNothingAfterTheFirst) {
  Ulmarion rtls;
  uint64_t seen = 0;
  rtls.SetEventHandlerRangingData([&](Ulmarion*, const tRangingData& r) {
    seen += r.rgubAnchorID.size() + r.rgubTagID.size() + r.rgubSynchronisedAnchorID.size();
  });
  Ulmarion::tState& s = Ulmarion::tState::Of(rtls);
  auto owned = std::make_unique<CMemoryPort>(&s, &FixedTick);
  CMemoryPort& port = *owned;
  s.Publish(std::move(owned));
  const std::vector<uint8_t> frame = RangingFrame();
  port.Feed(frame);  // the first event gives the kept record its arrays
  const unsigned long long before = ulmara_alloc::g_newCalls.load();
  for (int i = 0; i < 1000; ++i) port.Feed(frame);
  EXPECT_EQ(ulmara_alloc::g_newCalls.load() - before, 0u) << "heap allocations in 1000 ranging events";
  EXPECT_EQ(seen, 1001u * 24);
}

// The kept UWB sniffer record is refilled whole: after an event with an IEEE
// frame, additional data and ten final timestamps, an event without them
// reads as a new record would (absent arrays, no stale timestamps).
TEST(EventPath, AKeptSnifferRecordShowsNothingOfTheEventBefore) {
  Ulmarion rtls;
  std::vector<tSnifferDataUWB> got;
  rtls.SetEventHandlerSnifferDataUWB(
      [&](Ulmarion*, tTVLResultFlag, std::vector<uint8_t>, const tSnifferDataUWB& r) { got.push_back(r); });
  void* tag = &Ulmarion::tState::Of(rtls);
  const uint8_t frame[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const uint8_t extra[3] = {0xA, 0xB, 0xC};
  Native::tSnifferDataUWB full{};
  full.pubIEEEFrame = frame;
  full.uwIEEEFrameLength = sizeof frame;
  full.pubAdditionalData = extra;
  full.udwAdditionalDataLength = sizeof extra;
  full.ulwSourceAddress = 0x1122334455667788ull;
  Native::tFinalMessageEmbeddedNodes final{};
  final.ubAnchorCount = 10;
  for (uint32_t i = 0; i < 10; ++i) final.rgudwResponseRxAnchorTimestamp[i] = 100 + i;
  static_assert(sizeof final <= sizeof full.unMessage);
  std::memcpy(&full.unMessage, &final, sizeof final);
  Native::tSnifferDataUWB empty{};

  facade::EventHandlerSnifferDataUWBNative(TVLRF_NoError, frame, sizeof frame, &full, nullptr, tag);
  facade::EventHandlerSnifferDataUWBNative(TVLRF_NoError, frame, 2, &empty, nullptr, tag);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].rgubIEEEFrame.size(), sizeof frame);
  EXPECT_EQ(got[0].stFinal.stTAVORIN_SimpleFinal.rgudwResponseRxAnchorTimestamp.size(), 10u);
  const tSnifferDataUWB& second = got[1];
  EXPECT_TRUE(second.rgubIEEEFrame.empty());
  EXPECT_TRUE(second.rgubAdditionalData.empty());
  EXPECT_EQ(second.ulwSourceAddress, 0u);
  EXPECT_EQ(second.stFinal.stTAVORIN_SimpleFinal.ubAnchorCount, 0);
  EXPECT_TRUE(second.stFinal.stTAVORIN_SimpleFinal.rgudwResponseRxAnchorTimestamp.empty());
  EXPECT_TRUE(second.stFinal.stTAVORIN_SimpleFinalUpdateChannel.rgudwResponseRxAnchorTimestamp.empty());
}

// A callback that feeds another event into the same object from inside gets
// its own record: the outer record is not overwritten under its reader. Both
// ways in: a native record, and the payload the port hands over.
TEST(EventPath, AnEventInsideACallbackDoesNotOverwriteTheOuterRecord) {
  for (const bool bytes : {false, true}) {
    SCOPED_TRACE(bytes ? "payload" : "native record");
    Ulmarion rtls;
    void* tag = &Ulmarion::tState::Of(rtls);
    // Format 0, time of flight at offset 20.
    const auto feed = [&](uint32_t timeOfFlight) {
      if (bytes) {
        uint8_t payload[32] = {};
        payload[20] = static_cast<uint8_t>(timeOfFlight);
        facade::EventHandlerRangingBytesNative(payload, sizeof payload, nullptr, tag);
      } else {
        Native::tRangingData n{};
        n.udwTimeOfFlight = timeOfFlight;
        facade::EventHandlerRangingDataNative(&n, nullptr, tag);
      }
    };
    std::vector<uint32_t> order;
    rtls.SetEventHandlerRangingData([&](Ulmarion*, const tRangingData& r) {
      const uint32_t mine = r.udwTimeOfFlight;
      if (mine == 1) feed(2);
      order.push_back(r.udwTimeOfFlight);
      EXPECT_EQ(r.udwTimeOfFlight, mine);
    });
    feed(1);
    EXPECT_EQ(order, (std::vector<uint32_t>{2, 1}));
  }
}

// The same through a port, whose block of whole frames the facade reads with
// its record taken for the block: an event fed in from inside gets its own
// record, and the block's next event the kept one again.
TEST(EventPath, AnEventFedInsideABlockDoesNotOverwriteTheOuterRecord) {
  Ulmarion rtls;
  Ulmarion::tState& s = Ulmarion::tState::Of(rtls);
  auto owned = std::make_unique<CMemoryPort>(&s, &FixedTick);
  CMemoryPort& port = *owned;
  s.Publish(std::move(owned));
  const auto frame = [](uint8_t timeOfFlight) {
    std::vector<uint8_t> f = RangingFrame();
    const size_t at = 3 + 2 + 20;  // header, id, then the payload's offset 20
    f[at] = timeOfFlight;
    f[at + 1] = f[at + 2] = f[at + 3] = 0;
    return f;
  };
  std::vector<uint32_t> order;
  std::vector<const tRangingData*> records;
  rtls.SetEventHandlerRangingData([&](Ulmarion*, const tRangingData& r) {
    const uint32_t mine = r.udwTimeOfFlight;
    records.push_back(&r);
    if (mine == 0x21) port.Feed(frame(0x22));
    order.push_back(r.udwTimeOfFlight);
    EXPECT_EQ(r.udwTimeOfFlight, mine);
  });
  std::vector<uint8_t> block = frame(0x21);
  const std::vector<uint8_t> next = frame(0x23);
  block.insert(block.end(), next.begin(), next.end());
  port.Feed(block);
  EXPECT_EQ(order, (std::vector<uint32_t>{0x22, 0x21, 0x23}));
  ASSERT_EQ(records.size(), 3u);
  EXPECT_NE(records[1], records[0]);  // the inner event had a record of its own
  EXPECT_EQ(records[2], records[0]);  // the block's next one the kept record again
}

}  // namespace
