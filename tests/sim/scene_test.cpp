// The simulated events, decoded with the library's own event decoders.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "events/event_decoders.hpp"
#include "scene.hpp"
#include "sim_frames.hpp"

namespace Ulmara::sim {
namespace {

// Cuts frames and hands each event body (behind the id) to `f(id, data, length)`.
template <class F>
void ForEachEvent(const std::vector<uint8_t>& out, F f) {
  size_t pos = 0;
  while (pos < out.size()) {
    const size_t len = FrameLength(out.data() + pos);
    const auto ev = CheckRequest(out.data() + pos, len);
    // A failure here leaves the loop, since a bad frame gives no length to rely on. An assertion
    // inside `f` ends just that call, and the next event is still handed over.
    ASSERT_TRUE(ev.has_value());
    // The data pointer is good for the duration of the call; a callback that wants to keep bytes
    // has to copy them.
    f(ev->id, ev->payload.data(), static_cast<uint32_t>(ev->payload.size()));
    pos += len;
  }
}

// The decoder callbacks capture nothing, so they leave their results in these vectors. Each test
// clears the ones it uses before decoding.
std::vector<Native::tRangingData> g_ranging;
std::vector<Native::tSnifferDataUWB> g_sniffed;
std::vector<tTVLResultFlag> g_flags;

TEST(Scene, RangingEventsDecodeInAllFormatsWithTimesOfFlightOfTheDistances) {
  Scene scene(DeviceIdentity::ForIndex(0));
  std::vector<uint8_t> out;
  const double t = 12.5;
  // Three full rounds over the tag and anchor pairs, enough for the three message formats to
  // appear equally often.
  for (unsigned i = 0; i < 3 * Scene::kTags * Scene::kAnchors; ++i) scene.AppendRanging(out, t, uint8_t(i % 4));
  g_ranging.clear();
  ForEachEvent(out, [](uint16_t id, const uint8_t* d, uint32_t n) {
    ASSERT_EQ(id, 0xD000);
    Native::DecodeRangingData(d, n, [](Native::tRangingData* r, void*, void*) { g_ranging.push_back(*r); }, nullptr,
                              nullptr);
  });
  ASSERT_EQ(g_ranging.size(), 3u * Scene::kTags * Scene::kAnchors);
  unsigned formats[3] = {};
  for (const auto& r : g_ranging) {
    ASSERT_LT(r.udwMessageFormat, 3u);
    ++formats[r.udwMessageFormat];
    // 99 means not found. The assertions below stop the test before such an index could reach
    // Distance.
    unsigned tag = 99, anchor = 99;
    for (unsigned i = 0; i < Scene::kTags; ++i)
      if (std::equal(r.rgubTagID, r.rgubTagID + 8, scene.Tags()[i].rgubMAC64().begin())) tag = i;
    for (unsigned i = 0; i < Scene::kAnchors; ++i)
      if (std::equal(r.rgubAnchorID, r.rgubAnchorID + 8, scene.Anchors()[i].rgubMAC64().begin())) anchor = i;
    ASSERT_LT(tag, Scene::kTags);
    ASSERT_LT(anchor, Scene::kAnchors);
    // The positions depend on time, so the expected distance is taken at the same t the events
    // were made for.
    const double d = Scene::Distance(tag, anchor, t);
    if (r.udwMessageFormat == 0) {
      // Ticks times the length of a tick times the speed of light give the distance.
      EXPECT_NEAR(r.udwTimeOfFlight * Scene::kTimeUnit * Scene::kSpeedOfLight, d, 0.01);
      // Rules out a scene where everything lies at one point, for which a time of flight of zero
      // would pass.
      EXPECT_GT(d, 1.0);
      EXPECT_EQ(r.udwFirmwareVersion, 0x00020301u);
    } else if (r.udwMessageFormat == 1) {
      // This format carries the moment of arrival, not a duration, so the sending time t is
      // subtracted before the conversion to a distance.
      const double arrival = static_cast<double>(r.ulwTimeOfArrival) * Scene::kTimeUnit;
      EXPECT_NEAR((arrival - t) * Scene::kSpeedOfLight, d, 0.01);
      EXPECT_LT(r.swReceiveSignalPower, 0);
    } else {
      EXPECT_EQ(r.uwDW1000ADW1000BDistance, Scene::kRadioSpacingMm);
      EXPECT_EQ(r.ubAntennaType, 1);
    }
  }
  // Together with the total asserted above, equal counts mean kTags * kAnchors events in each
  // format.
  EXPECT_EQ(formats[0], formats[1]);
  EXPECT_EQ(formats[1], formats[2]);
}

TEST(Scene, SniffedFramesAreWellFormedIeeeFramesWithTheirRangingMessages) {
  Scene scene(DeviceIdentity::ForIndex(0));
  std::vector<uint8_t> out;
  // One ranging exchange of a tag: blink, initiation and poll, then a response from each anchor,
  // then the final message. The loop produces one exchange per tag, and the first belongs to tag
  // 0.
  const unsigned steps = 3 + Scene::kAnchors + 1;
  for (unsigned i = 0; i < steps * Scene::kTags; ++i) scene.AppendSnifferUWB(out, 3.0, 0);
  g_sniffed.clear();
  g_flags.clear();
  ForEachEvent(out, [](uint16_t id, const uint8_t* d, uint32_t n) {
    ASSERT_EQ(id, 0xD100);
    Native::DecodeSnifferDataUWB(
        d, n,
        [](tTVLResultFlag f, const uint8_t*, uint32_t, Native::tSnifferDataUWB* r, void*, void*) {
          g_flags.push_back(f);
          // The frame check sequence closes the frame, CRC-16/KERMIT low byte first.
          const uint16_t fcs = Fcs16(r->pubIEEEFrame, r->uwIEEEFrameLength - 2u);
          EXPECT_EQ(r->pubIEEEFrame[r->uwIEEEFrameLength - 2], uint8_t(fcs));
          EXPECT_EQ(r->pubIEEEFrame[r->uwIEEEFrameLength - 1], uint8_t(fcs >> 8));
          // The record is kept beyond this call, but the bytes behind its two pointers are not, so
          // the copy drops them. The lengths remain and can still be compared later.
          Native::tSnifferDataUWB copy = *r;
          copy.pubIEEEFrame = nullptr;
          copy.pubAdditionalData = nullptr;
          g_sniffed.push_back(copy);
        },
        nullptr, nullptr);
  });
  ASSERT_EQ(g_sniffed.size(), steps * Scene::kTags);
  for (tTVLResultFlag f : g_flags) EXPECT_EQ(f, TVLRF_NoError);

  const Native::tSnifferDataUWB& blink = g_sniffed[0];
  EXPECT_EQ(blink.enFrameId, BLINK_FRAME);
  uint64_t tag0 = 0;
  // Goes from the last byte to the first, which makes byte 0 of the address the lowest byte of the
  // number, as the decoder reports it.
  for (int i = 7; i >= 0; --i) tag0 = tag0 << 8 | scene.Tags()[0].rgubMAC64()[i];
  EXPECT_EQ(blink.ulwSourceAddress, tag0);
  EXPECT_EQ(blink.unMessage.stBlink.udwFirmwareVersionTag, 0x00020301u);
  EXPECT_EQ(blink.unMessage.stBlink.swAccelerationSensorZ, 1003);  // the body is long enough for all three axes
  EXPECT_EQ(blink.pubAdditionalData, nullptr);
  EXPECT_NE(blink.ulwDateTime, 0u);

  EXPECT_EQ(g_sniffed[1].enDataFunction, TAVORIN_SimpleRangingInitiation);
  EXPECT_EQ(g_sniffed[1].uwDestinationPanID, 0xDECA);
  EXPECT_EQ(g_sniffed[1].unMessage.stRangeInit.stTAVORIN_SimpleRangingInitiation.uwPollDelay, 3000);
  EXPECT_EQ(g_sniffed[2].enDataFunction, TAVORIN_PollWithDataChannelMode);
  EXPECT_EQ(g_sniffed[3].enDataFunction, TAVORIN_SimpleResponse);
  EXPECT_EQ(g_sniffed[3].udwAdditionalDataLength, 2u);
  // The last step of the first exchange, at index 3 + kAnchors, behind the responses.
  const Native::tSnifferDataUWB& final = g_sniffed[steps - 1];
  ASSERT_EQ(final.enDataFunction, TAVORIN_SimpleFinal);
  const auto& f = final.unMessage.stFinal.stTAVORIN_SimpleFinal;
  ASSERT_EQ(f.ubAnchorCount, Scene::kAnchors);
  // Each response arrived two times of flight plus its reply delay after the poll.
  for (unsigned a = 0; a < Scene::kAnchors; ++a) {
    // Unsigned 32-bit subtraction gives the right span even if the counter wrapped between poll
    // and response.
    const uint32_t roundTrip = f.rgudwResponseRxAnchorTimestamp[a] - f.udwPollTxTimestamp;
    // Anchor a replies after (a + 1) * 2500 * 63898 ticks: 159745000 for the first, twice that for
    // the second. What remains is the way there and back, hence the half. The literal 2500.0 keeps
    // the calculation in floating point, so a slightly negative result would not wrap.
    const double flight = (roundTrip - (a + 1) * 2500.0 * 63898) / 2 * Scene::kTimeUnit * Scene::kSpeedOfLight;
    EXPECT_NEAR(flight, Scene::Distance(0, a, 3.0), 0.01);
  }
}

TEST(Scene, BackboneEventsCarryAFlagAndAFrame) {
  Scene scene(DeviceIdentity::ForIndex(0));
  std::vector<uint8_t> out;
  scene.AppendSnifferBB(out, 1.0, 2);
  ForEachEvent(out, [](uint16_t id, const uint8_t* d, uint32_t n) {
    EXPECT_EQ(id, 0xD101);
    // One flag byte and two check bytes surround the frame content, so more than three bytes are
    // needed. With n unsigned, n - 3 below would wrap for anything shorter.
    ASSERT_GT(n, 3u);
    EXPECT_EQ(d[0], TVLRF_NoError);
    // For n = 10 the check runs over d[1] to d[7] and is compared with d[8] and d[9], low byte
    // first.
    EXPECT_EQ(Fcs16(d + 1, n - 3), uint16_t(d[n - 2] | d[n - 1] << 8));
  });
}

}  // namespace
}  // namespace Ulmara::sim
