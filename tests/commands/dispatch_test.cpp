// The dispatcher's shared machinery: routing by id (events to their
// decoders, catalogued answers to their slots, everything else to the custom
// handler), the flags the common rule keeps, handler setters, the relay
// triple of a custom answer, and what a dropped frame leaves behind.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "harness.hpp"
#include "port/crc32.hpp"
#include "port/frame_check.hpp"
#include "port/reassembler.hpp"

namespace ulmara_test {
namespace {

class Dispatcher : public CatalogueTest {};

// The common rule beyond what the catalogue shows row by row: without data
// the flag becomes a parameter error, a failure flag passes on its own, and a
// flag the library does not know passes unchanged.
TEST_F(Dispatcher, CommonRuleFlagsWithoutDataAndUnknownFlags) {
  const struct {
    const char* what;
    uint8_t flag;
    Bytes data;
    int expectedFlag;
  } cases[] = {
      {"no data", 0x00, {}, TVLRF_ParameterError},
      {"failure flag, no data", 0x02, {}, TVLRF_Busy},
      {"unknown flag with data", 0xC8, Hex("78 56 34 12"), 0xC8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Receive(0x8006, c.flag, c.data);
    EXPECT_EQ(captured.slot, "GetTime");
    EXPECT_EQ(captured.flag, c.expectedFlag);
    EXPECT_EQ(captured.values, "00000000");
  }
}

// Each event id reaches its own handler and no other (every result, custom
// and event handler is installed), with the port and its tag.
TEST_F(Dispatcher, EventsReachTheirOwnHandlerWithThePortAndTag) {
  InstallEveryEventHandler(port);
  const Bytes ranging = Cat({Le(0, 4), Filler(8, 1), Filler(8, 0x11), Filler(16)});
  const Bytes sniffed = Cat({{0x00}, Le(12, 2), {0xC5, 0x07}, Filler(8, 1), {0xAA, 0xBB}});
  const struct {
    const char* what;
    uint16_t id;
    Bytes payload;  // the bytes behind the event id
    const char* slot;
    int flag;
    const char* values;  // nullptr: not compared
  } cases[] = {
      {"ranging", 0xD000, ranging, "RangingData", TVLRF_NoError, ""},
      {"sniffed frame, the payload behind the id", 0xD100, sniffed, "SnifferDataUWB", TVLRF_NoError, nullptr},
      // One byte behind the id still reaches the decoder, which says so.
      {"sniffed frame of one byte", 0xD100, {0x00}, "SnifferDataUWB", TVLRF_NonSpecific, "[00]"},
      // The backbone sniffer's first byte is its flag, the rest its data.
      {"backbone, parameter error", 0xD101, {0x04, 0xAA, 0xBB}, "SnifferDataBB", TVLRF_ParameterError, "[AABB]"},
      {"backbone, busy without data", 0xD101, {0x02}, "SnifferDataBB", TVLRF_Busy, "[]"},
      {"backbone, data", 0xD101, {0x00, 0xAA, 0xBB}, "SnifferDataBB", TVLRF_NoError, "[AABB]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int before = captured.calls;
    Feed(Cat({{0x00}, Le(c.payload.size() + 5, 2), Le(c.id, 2), c.payload}));
    ASSERT_EQ(captured.calls, before + 1);
    EXPECT_EQ(captured.slot, c.slot);
    EXPECT_EQ(captured.flag, c.flag);
    if (c.values != nullptr) {
      EXPECT_EQ(captured.values, c.values);
    }
    EXPECT_EQ(captured.rtls, static_cast<void*>(&port));
    EXPECT_EQ(captured.tag, static_cast<void*>(&captured));
  }
  // The records the decoders made from what followed the id.
  Feed(Cat({{0x00}, Le(ranging.size() + 5, 2), Le(0xD000, 2), ranging}));
  EXPECT_EQ(captured.ranging.rgubAnchorID[0], 1);
  Feed(Cat({{0x00}, Le(sniffed.size() + 5, 2), Le(0xD100, 2), sniffed}));
  EXPECT_EQ(captured.values, "[" + ToHex(sniffed.data(), sniffed.size()) + "]");
  EXPECT_EQ(captured.sniffer.ulwSourceAddress, 0x0807060504030201u);
}

// A routed id whose slot is empty does not fall back to the custom handler,
// nor does an event without its handler; a neighbouring id is no event.
TEST(DispatchWithoutHandlers, EmptySlotsAndEventsAreDroppedNotSentToCustom) {
  Captured captured;
  CMemoryPort port(&captured);
  port.SetResultHandlerCustomCommand(&CaptureCustom);
  port.Feed(Answer(0x8006, 0, {1, 2, 3, 4}));
  port.Feed(Answer(0xD000, 0, Cat({Le(0, 3), Filler(28)})));  // a whole format-0 record
  port.Feed(Answer(0xD100, 0, {0x00, 0x00}));
  port.Feed(Answer(0xD101, 0, {0x01}));
  EXPECT_EQ(captured.calls, 0);
  port.Feed(Answer(0xD102, 0, {}));
  EXPECT_EQ(captured.calls, 1);
  EXPECT_EQ(captured.slot, "CustomCommand");
}

// Setting a handler twice keeps the second; null silences the slot again.
TEST_F(Dispatcher, SetterReplacesAndClears) {
  port.SetResultHandlerGetTime(
      [](tTVLResultFlag, uint32_t, void*, const tRelay*, void* tag) { Begin("second", 0, nullptr, nullptr, tag); });
  Receive(0x8006, 0, {1, 2, 3, 4});
  EXPECT_EQ(captured.slot, "second");
  port.SetResultHandlerGetTime(nullptr);
  Feed(Answer(0x8006, 0, {1, 2, 3, 4}));
  EXPECT_EQ(captured.calls, 1);
}

// The data-channel setter fills two slots; a null one leaves the other working.
TEST_F(Dispatcher, DataChannelSetterFillsTwoSlots) {
  port.SetResultHandlerOpenTransponderDataChannel(nullptr, &CaptureOpenTransponderDataChannelASync);
  Feed(Answer(0x8033, 0, {0x01}));  // the Sync answer: slot empty
  EXPECT_EQ(captured.calls, 0);
  Receive(0xC033, 0, Filler(16, 0x21));
  EXPECT_EQ(captured.slot, "OpenTransponderDataChannelASync");
}

// A body of the id alone (the 5-byte frame 00 05 00 01 80) is ignored, even
// for an id whose handler takes anything.
TEST_F(Dispatcher, BodyOfTheIdAloneIsIgnored) {
  InstallEveryEventHandler(port);
  Feed({0x00, 0x05, 0x00, 0x01, 0x80});
  for (const Bytes& body : {Bytes{0x12, 0x80}, Bytes{0x01, 0xD1}, Bytes{0x01}}) Dispatch(body);
  EXPECT_EQ(captured.calls, 0);
}

// An answer to a relayed request carries the same triple back, for a
// catalogued answer and for one the custom handler takes.
TEST_F(Dispatcher, RelayTripleSurvivesTheRoundTrip) {
  const tRelay relay = TestRelay();
  ASSERT_EQ(port.SetTime(0x01020304, &relay), 0);
  Bytes answer = port.sent.at(0);
  answer.resize(30);
  answer[25] = 30;     // length
  answer[28] |= 0x80;  // the answer's id
  answer[29] = 0x00;   // result flag
  Feed(answer);
  EXPECT_EQ(captured.calls, 1);
  EXPECT_EQ(captured.slot, "SetTime");
  EXPECT_EQ(captured.relay, std::optional<tRelay>(relay));
  answer[27] = 0x34;
  answer[28] = 0x92;
  Feed(answer);
  EXPECT_EQ(captured.calls, 2);
  EXPECT_EQ(captured.slot, "CustomCommand");
  EXPECT_EQ(captured.values, "9234 [00]");
  EXPECT_EQ(captured.relay, std::optional<tRelay>(relay));
}

// A frame the check drops leaves the stream in step: the next one arrives.
TEST_F(Dispatcher, DroppedFrameDoesNotDisturbTheNext) {
  Feed({0x00, 0x03, 0x00, 0x06,                          // length 3: handed over at byte 4, dropped
        0x04, 0x0A, 0x00, 0x06, 0x80, 0x00, 1, 2, 3, 4,  // flag bit 2: dropped
        0x00, 0x0A, 0x00, 0x06, 0x80, 0x00, 0x04, 0x03, 0x02, 0x01});
  EXPECT_EQ(captured.calls, 1);
  EXPECT_EQ(captured.values, "01020304");
}

/// What passed the check, in order: each body with its relay triple's bytes.
struct tPassed {
  Bytes body;
  Bytes relay;
  bool operator==(const tPassed&) const = default;
};

/// The reference: the stream fed one byte at a time (the reassembler's
/// per-byte machine, never its whole-frame path), each frame through CheckFrame.
std::vector<tPassed> CheckedOneByteAtATime(const Bytes& stream) {
  struct Sink : IFrameSink {
    std::vector<tPassed> passed;
    void RxFrame(const uint8_t* frame, uint32_t length) override {
      frame::tCheckedFrame c;
      if (!frame::CheckFrame(frame, length, c)) return;
      Bytes relay;
      if (c.relayed)
        for (const tMAC64* a : {&c.relay.stSourceAddress, &c.relay.stRelayAddress, &c.relay.stDestinationAddress})
          relay.insert(relay.end(), a->rgubMAC64().begin(), a->rgubMAC64().end());
      passed.push_back({Bytes(c.body, c.body + c.length), relay});
    }
  } sink;
  CReassembler reassembler([] { return 0u; });
  for (uint8_t b : stream) reassembler.RxBlock(&b, 1, sink);
  return sink.passed;
}

/// Ranging events the block handler below has read itself.
int s_readByTheBlock = 0;

/// How the port hands on a block's ranging events: one call per event, or the
/// whole block to a block handler that reads them through RxWholeFramesWith.
enum class tRangingRoute { PerEvent, Block };

/// The port itself, the stream in one block: the bodies its observer and its
/// ranging handler see (the two together are every frame that passed).
std::vector<tPassed> ThroughThePortInOneBlock(const Bytes& stream, uint64_t* framesIn,
                                              tRangingRoute route = tRangingRoute::PerEvent) {
  static std::vector<tPassed>* s_passed = nullptr;
  std::vector<tPassed> passed;
  s_passed = &passed;
  tFrameObserver observer;
  observer.body = [](void*, const uint8_t* d, uint32_t n, const tRelay* r) {
    Bytes relay;
    if (r != nullptr)
      for (const tMAC64* a : {&r->stSourceAddress, &r->stRelayAddress, &r->stDestinationAddress})
        relay.insert(relay.end(), a->rgubMAC64().begin(), a->rgubMAC64().end());
    s_passed->push_back({Bytes(d, d + n), relay});
  };
  CMemoryPort port(nullptr, [] { return 0u; });
  port.SetFrameObserver(&observer);
  port.SetEventHandlerRangingBytes([](const uint8_t* d, uint32_t n, void*, void*) {
    Bytes body = {0x00, 0xD0};
    body.insert(body.end(), d, d + n);
    s_passed->push_back({body, {}});
  });
  if (route == tRangingRoute::Block)
    port.SetEventHandlerRangingBlock([](const uint8_t* d, uint32_t n, void* pRTLS, void*) {
      return static_cast<CPort*>(pRTLS)->RxWholeFramesWith(d, n, [](const uint8_t* p, uint32_t length) {
        Bytes body = {0x00, 0xD0};
        body.insert(body.end(), p, p + length);
        s_passed->push_back({body, {}});
        ++s_readByTheBlock;
      });
    });
  port.Feed(stream);
  *framesIn = observer.framesIn.load();
  s_passed = nullptr;
  return passed;
}

Bytes WithCrc(Bytes f) {
  const uint32_t c = Crc32Mpeg2(f.data(), f.size());
  for (int k = 0; k < 4; ++k) f.push_back(static_cast<uint8_t>(c >> (24 - 8 * k)));
  return f;
}

// Frames lying whole in one block take the port's own cut and check, the
// common forms written out; fed byte by byte they take the reassembler's
// per-byte machine and the general check. Both must pass and drop exactly the
// same frames with the same bodies: every checksum type, bad checksums, every
// flag bit, lengths below the smallest, relay frames, and seeded random streams
// of such frames with their bytes disturbed.
TEST(DispatchWholeBlocks, PassAndDropExactlyAsTheFrameCheckDoes) {
  const Bytes ranging = Cat({{0x00, 0xD0}, Le(0, 4), Filler(8, 1), Filler(8, 0x11), Filler(12)});
  const Bytes relayHeader = Filler(24, 0x30);
  auto frame = [](uint8_t flags, const Bytes& head, const Bytes& body, size_t checksum) {
    Bytes f = Cat({{flags}, head, {0, 0}, body});
    const size_t size = f.size() + checksum;
    f[1 + head.size()] = static_cast<uint8_t>(size);
    f[2 + head.size()] = static_cast<uint8_t>(size >> 8);
    return f;
  };
  Bytes badCrc = WithCrc(frame(0x03, {}, ranging, 4));
  badCrc[10] ^= 0x01;
  Bytes badCrcTail = WithCrc(frame(0x03, {}, {0x01, 0x70, 0x00}, 4));
  badCrcTail.back() ^= 0x80;
  const std::vector<Bytes> forms = {
      frame(0x00, {}, ranging, 0),
      frame(0x00, {}, {0x01, 0x70, 0x00, 0xAA}, 0),
      frame(0x08, {}, {0x01, 0x70, 0x00, 0xAB}, 0),
      Cat({frame(0x01, {}, {0x01, 0x70, 0x00}, 1), {0x00}}),
      Cat({frame(0x01, {}, {0x01, 0x70, 0x00}, 1), {0x01}}),
      Cat({frame(0x02, {}, {0x01, 0x70, 0x00}, 2), {0x00, 0x00}}),
      Cat({frame(0x02, {}, {0x01, 0x70, 0x00}, 2), {0x00, 0x01}}),
      WithCrc(frame(0x03, {}, ranging, 4)),
      WithCrc(frame(0x03, {}, {0x01, 0x70, 0x00}, 4)),
      WithCrc(frame(0x03, {}, {}, 4)),   // 7 bytes with a valid CRC: below the smallest, dropped
      WithCrc(frame(0x03, {}, {0x01}, 4)),  // 8 bytes: passes with a 1-byte body
      WithCrc(frame(0x0B, {}, {0x01, 0x70, 0x00}, 4)),
      WithCrc(frame(0x07, {}, {0x01, 0x70, 0x00}, 4)),
      WithCrc(frame(0x23, {}, {0x01, 0x70, 0x00}, 4)),
      badCrc,
      badCrcTail,
      frame(0x00, {}, {0x01, 0x70}, 0),  // the id alone
      frame(0x00, {}, {0x01}, 0),        // length 4: dropped
      {0x00, 0x04, 0x00, 0x01},
      {0x03, 0x02, 0x00, 0x01},
      {0x00, 0x00, 0x00, 0x00},
      frame(0x10, relayHeader, {0x01, 0x70, 0x00}, 0),
      WithCrc(frame(0x13, relayHeader, {0x01, 0x70, 0x00}, 4)),
      Cat({frame(0x10, relayHeader, {}, 0), {0xEE}}),  // length 27, an empty body; 28 bytes taken
      Cat({{0x10}, relayHeader, {26, 0}, {0xEE}}),  // length 26: too short for its header, dropped (28 taken)
  };
  Bytes all;
  for (const Bytes& f : forms) all.insert(all.end(), f.begin(), f.end());
  uint64_t framesIn = 0;
  const std::vector<tPassed> reference = CheckedOneByteAtATime(all);
  EXPECT_EQ(ThroughThePortInOneBlock(all, &framesIn), reference);
  EXPECT_EQ(reference.size(), 13u);  // what the table above lets pass
  EXPECT_EQ(framesIn, forms.size());
  // Through a block handler: the same frames, the ranging ones read by it.
  s_readByTheBlock = 0;
  EXPECT_EQ(ThroughThePortInOneBlock(all, &framesIn, tRangingRoute::Block), reference);
  EXPECT_EQ(framesIn, forms.size());
  EXPECT_EQ(s_readByTheBlock, 2);  // the two ranging frames that pass, both lying whole in the block

  std::mt19937 rng(26);
  for (int round = 0; round < 200; ++round) {
    Bytes stream;
    for (int i = 0; i < 40; ++i) {
      const Bytes& f = forms[rng() % forms.size()];
      stream.insert(stream.end(), f.begin(), f.end());
    }
    // A few disturbed bytes: wrong lengths, flags and checksums mid-stream.
    for (int k = 0, n = static_cast<int>(rng() % 4); k < n; ++k)
      stream[rng() % stream.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    SCOPED_TRACE(round);
    const std::vector<tPassed> expected = CheckedOneByteAtATime(stream);
    EXPECT_EQ(ThroughThePortInOneBlock(stream, &framesIn), expected);
    EXPECT_EQ(ThroughThePortInOneBlock(stream, &framesIn, tRangingRoute::Block), expected);
  }
}

}  // namespace
}  // namespace ulmara_test
