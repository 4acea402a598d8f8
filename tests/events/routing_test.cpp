// Event frames end to end through the in-memory port: 0xD000, 0xD100 and
// 0xD101 reach their handlers with the port and its tag, and nothing else.
#include <gtest/gtest.h>

#include "event_capture.hpp"
#include "commands/memory_port.hpp"

namespace Ulmara::test {
namespace {

// A checksum-free frame without relay header: flags, length of the whole frame, id, payload.
Bytes Frame(uint16_t id, const Bytes& payload) { return Cat({{0x00}, Le(payload.size() + 5, 2), Le(id, 2), payload}); }

// Keeps the last call and counts them all. The data is copied, so it can be compared after `Feed`
// has returned.
struct BackboneCapture {
  int calls = 0;
  tTVLResultFlag flag = TVLRF_NoError;
  Bytes data;
  void* pRTLS = nullptr;
};
void CaptureBackbone(tTVLResultFlag flag, const uint8_t* data, uint32_t length, void* pRTLS, void* pTag) {
  auto* c = static_cast<BackboneCapture*>(pTag);
  ++c->calls;
  c->flag = flag;
  c->data.assign(data, data + length);
  c->pRTLS = pRTLS;
}
// The counter is global because the custom handler does not use its tag. It outlives the fixture,
// so SetUp has to reset it before each test.
int g_customCalls = 0;
void CountCustom(uint16_t, const uint8_t*, uint16_t, void*, const tRelay*, void*) { ++g_customCalls; }

// One capture object serves as the tag of the port; the handlers find their part in it.
struct Captures {
  RangingCapture ranging;
  SnifferCapture sniffer;
  BackboneCapture backbone;
};
// The port has a single tag for its handlers, while the capture functions expect their own struct.
// Each of these three wrappers casts the tag to Captures and passes on the address of its own
// part.
void RangingThroughTag(Native::tRangingData* p, void* pRTLS, void* pTag) {
  CaptureRanging(p, pRTLS, &static_cast<Captures*>(pTag)->ranging);
}
void SnifferThroughTag(tTVLResultFlag f, const uint8_t* d, uint32_t n, Native::tSnifferDataUWB* p, void* pRTLS,
                       void* pTag) {
  CaptureSniffer(f, d, n, p, pRTLS, &static_cast<Captures*>(pTag)->sniffer);
}
void BackboneThroughTag(tTVLResultFlag f, const uint8_t* d, uint32_t n, void* pRTLS, void* pTag) {
  CaptureBackbone(f, d, n, pRTLS, &static_cast<Captures*>(pTag)->backbone);
}

class EventRouting : public testing::Test {
 protected:
  // The custom handler is installed for all tests of the fixture, so an event that leaks into the
  // custom command path is counted even when no event handler is set.
  void SetUp() override {
    g_customCalls = 0;
    port.SetResultHandlerCustomCommand(&CountCustom);
  }
  void SetAll() {
    port.SetEventHandlerRangingData(&RangingThroughTag);
    port.SetEventHandlerSnifferDataUWB(&SnifferThroughTag);
    port.SetEventHandlerSnifferDataBB(&BackboneThroughTag);
  }
  // Must be declared before `port`, which takes its address on construction. It is then also
  // destroyed after the port.
  Captures captures;
  CMemoryPort port{&captures};
};

TEST_F(EventRouting, RangingEventReachesOnlyTheRangingHandler) {
  SetAll();
  // 4 + 8 + 8 + 16 = 36 bytes, above the 32 that format 0 needs.
  const Bytes payload = Cat({Le(0, 4), Filler(8, 1), Filler(8, 0x11), Filler(16)});
  port.Feed(Frame(0xD000, payload));
  ASSERT_EQ(captures.ranging.calls, 1);
  EXPECT_EQ(captures.ranging.pRTLS, &port);
  EXPECT_EQ(captures.ranging.record.rgubAnchorID[0], 1);
  EXPECT_EQ(captures.sniffer.calls + captures.backbone.calls + g_customCalls, 0);
}

TEST_F(EventRouting, SnifferEventGetsThePayloadBehindTheId) {
  SetAll();
  // The embedded blink is 2 + 8 + 2 = 12 bytes, matching its length field, and the payload is 15.
  // The handler must be given 15, without the 5 bytes of flags, length and id in front.
  const Bytes payload = Cat({{0x00}, Le(12, 2), {0xC5, 0x07}, Filler(8, 1), {0xAA, 0xBB}});
  port.Feed(Frame(0xD100, payload));
  ASSERT_EQ(captures.sniffer.calls, 1);
  EXPECT_EQ(captures.sniffer.pRTLS, &port);
  EXPECT_EQ(captures.sniffer.flag, TVLRF_NoError);
  EXPECT_EQ(captures.sniffer.length, payload.size());
  EXPECT_EQ(captures.sniffer.record.ulwSourceAddress, 0x0807060504030201u);
  EXPECT_EQ(captures.ranging.calls + captures.backbone.calls + g_customCalls, 0);
}

TEST_F(EventRouting, BackboneSnifferSplitsOffTheFlag) {
  SetAll();
  port.Feed(Frame(0xD101, {0x04, 0xAA, 0xBB}));
  ASSERT_EQ(captures.backbone.calls, 1);
  EXPECT_EQ(captures.backbone.flag, TVLRF_ParameterError);
  EXPECT_EQ(captures.backbone.data, (Bytes{0xAA, 0xBB}));
  EXPECT_EQ(captures.backbone.pRTLS, &port);

  // A flag byte with nothing behind it is still an event: the handler is called with empty data.
  port.Feed(Frame(0xD101, {0x00}));
  ASSERT_EQ(captures.backbone.calls, 2);
  EXPECT_EQ(captures.backbone.flag, TVLRF_NoError);
  EXPECT_TRUE(captures.backbone.data.empty());
  EXPECT_EQ(captures.ranging.calls + captures.sniffer.calls + g_customCalls, 0);
}

TEST_F(EventRouting, EventsWithoutHandlerAreDroppedNotSentToCustom) {
  // Exactly the 32-byte minimum, so this payload would be delivered if a handler were set.
  port.Feed(Frame(0xD000, Cat({Le(0, 4), Filler(28)})));
  port.Feed(Frame(0xD100, {0x00, 0x00, 0x00}));
  port.Feed(Frame(0xD101, {0x00, 0x01}));
  EXPECT_EQ(captures.ranging.calls + captures.sniffer.calls + captures.backbone.calls + g_customCalls, 0);
  // A neighbouring id is no event.
  port.Feed(Frame(0xD102, {0x00}));
  // This also proves that the custom path works, which gives the zero count above its meaning.
  EXPECT_EQ(g_customCalls, 1);
}

TEST_F(EventRouting, ShortSnifferBodyStillCallsTheHandler) {
  SetAll();
  port.Feed(Frame(0xD100, {0x00}));  // one byte behind the id
  ASSERT_EQ(captures.sniffer.calls, 1);
  // The received flag byte is 0, but a body below the 3-byte head replaces it with
  // TVLRF_NonSpecific.
  EXPECT_EQ(captures.sniffer.flag, TVLRF_NonSpecific);
  EXPECT_EQ(captures.sniffer.length, 1u);
}

}  // namespace
}  // namespace Ulmara::test
