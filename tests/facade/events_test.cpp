// The four event adapters: native records in, fresh public records out.
// Direct calls show the conversion of every field; the frames over loopback
// TCP show the whole path from the wire to the application.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <tuple>
#include <vector>

#include "events/event_decoders.hpp"
#include "facade/state.hpp"
#include "peer.hpp"

using namespace Ulmara;
using namespace ulmara_test;

namespace {

// Gives the untyped tag that the adapters receive as their last argument and use to get back to
// the object. Since it is a void pointer, the compiler would not object if &rtls were passed by
// mistake.
void* Tag(Ulmarion& rtls) { return &Ulmarion::tState::Of(rtls); }

TEST(RangingAdapter, CopiesEveryFieldIntoFreshArrays) {
  Ulmarion rtls;
  Mailbox<tRangingData> box;
  rtls.SetEventHandlerRangingData([&](Ulmarion* p, const tRangingData& r) {
    EXPECT_EQ(p, &rtls);
    // The record is only lent to the callback by reference, and a later event may refill it. The
    // box stores a copy, which the test can still read after the adapter has returned.
    box.Put(r);
  });
  Native::tRangingData n{};
  n.udwMessageFormat = 1;
  // The three ids use separate ranges, 1 to 8, 0x10 to 0x17 and 0x20 to 0x27, so an array copied
  // from the wrong source cannot pass.
  for (int i = 0; i < 8; ++i) {
    n.rgubAnchorID[i] = static_cast<uint8_t>(i + 1);
    n.rgubTagID[i] = static_cast<uint8_t>(0x10 + i);
    n.rgubSynchronisedAnchorID[i] = static_cast<uint8_t>(0x20 + i);
  }
  // Each value from here on is different, so two fields of the same type cannot be swapped
  // unnoticed. The negative ones check that the sign survives: -19 widened as an unsigned byte
  // would read 237.
  n.udwTimeOfFlight = 11;
  n.udwRangingID = 12;
  n.udwDateTime = 13;
  n.uwBatteryVoltage = 14;
  n.udwFirmwareVersion = 15;
  n.ulwTimeOfArrival = 0x1122334455667788ull;
  n.swReceiveSignalPower = -17;
  n.swDW1000ADirectPathQIRatio = -18;
  n.sbDW1000ASHRPhase = -19;
  n.swDW1000BDirectPathQIRatio = 20;
  n.sbDW1000BSHRPhase = 21;
  n.uwDW1000ADW1000BDistance = 22;
  n.ubAntennaType = 23;
  facade::EventHandlerRangingDataNative(&n, nullptr, Tag(rtls));
  facade::EventHandlerRangingDataNative(nullptr, nullptr, Tag(rtls));  // no record: nothing
  // The adapter runs the callback before it returns, so there is nothing to wait for and Take(0)
  // is enough. The empty box afterwards proves that the call without a record delivered nothing.
  auto r = box.Take(0);
  ASSERT_TRUE(r);
  EXPECT_EQ(box.Size(), 0u);
  EXPECT_EQ(r->udwMessageFormat, 1u);
  EXPECT_EQ(r->rgubAnchorID, (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(r->rgubTagID, (Bytes{0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17}));
  EXPECT_EQ(r->rgubSynchronisedAnchorID, (Bytes{0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27}));
  EXPECT_EQ(std::make_tuple(r->udwTimeOfFlight, r->udwRangingID, r->udwDateTime, r->uwBatteryVoltage,
                            r->udwFirmwareVersion, r->ulwTimeOfArrival),
            std::make_tuple(11u, 12u, 13u, uint16_t{14}, 15u, 0x1122334455667788ull));
  EXPECT_EQ(std::make_tuple(r->swReceiveSignalPower, r->swDW1000ADirectPathQIRatio, r->sbDW1000ASHRPhase,
                            r->swDW1000BDirectPathQIRatio, r->sbDW1000BSHRPhase, r->uwDW1000ADW1000BDistance,
                            r->ubAntennaType),
            std::make_tuple(int16_t{-17}, int16_t{-18}, int8_t{-19}, int16_t{20}, int8_t{21}, uint16_t{22},
                            uint8_t{23}));
}

auto Fields(const tRangingData& r) {
  return std::make_tuple(r.udwMessageFormat, r.rgubAnchorID, r.rgubTagID, r.udwTimeOfFlight, r.udwRangingID,
                         r.udwDateTime, r.uwBatteryVoltage, r.udwFirmwareVersion, r.rgubSynchronisedAnchorID,
                         r.ulwTimeOfArrival, r.swReceiveSignalPower, r.swDW1000ADirectPathQIRatio,
                         r.sbDW1000ASHRPhase, r.swDW1000BDirectPathQIRatio, r.sbDW1000BSHRPhase,
                         r.uwDW1000ADW1000BDistance, r.ubAntennaType);
}

// The port hands the facade the ranging payload itself, read straight into
// the kept record; it must give what the native decoder and the record copy
// give, for every format and every length around the minimum lengths and
// optional tails, hostile format numbers included. Before each case the kept
// record is filled from a full event of another format with every byte set,
// so a field the fast path forgets to refill shows as stale. Each payload
// lies in a buffer of exactly its length (ASan sees an over-read).
TEST(RangingAdapter, PayloadReadStraightIntoTheRecordMatchesTheNativeDecoder) {
  Ulmarion general, fast;
  std::vector<tRangingData> expected, got;
  general.SetEventHandlerRangingData([&](Ulmarion*, const tRangingData& r) { expected.push_back(r); });
  fast.SetEventHandlerRangingData([&](Ulmarion*, const tRangingData& r) { got.push_back(r); });
  const uint32_t formats[] = {0, 1, 2, 3, 0x100, 0xFFFFFFFF};
  size_t cases = 0;
  for (uint32_t length = 0; length <= 60; ++length) {
    for (uint32_t format : formats) {
      SCOPED_TRACE(testing::Message() << "format " << format << ", " << length << " bytes");
      std::vector<uint8_t> other(60, 0xEE);
      other[0] = static_cast<uint8_t>(format == 1 ? 2 : 1);
      std::fill(other.begin() + 1, other.begin() + 4, 0);
      facade::EventHandlerRangingBytesNative(other.data(), 60, nullptr, Tag(fast));
      ASSERT_EQ(got.size(), expected.size() + 1);
      got.pop_back();

      auto payload = std::make_unique<uint8_t[]>(length);
      for (uint32_t i = 0; i < length; ++i) payload[i] = static_cast<uint8_t>(0x81 + 7 * i + format);
      for (uint32_t i = 0; i < 4 && i < length; ++i) payload[i] = static_cast<uint8_t>(format >> (8 * i));
      Native::DecodeRangingData(payload.get(), length, &facade::EventHandlerRangingDataNative, nullptr, Tag(general));
      facade::EventHandlerRangingBytesNative(payload.get(), length, nullptr, Tag(fast));
      ASSERT_EQ(got.size(), expected.size());
      if (!got.empty() && got.size() != cases) {
        cases = got.size();
        EXPECT_EQ(Fields(got.back()), Fields(expected.back()));
      }
    }
  }
  EXPECT_EQ(got.size(), (61u - 32) + (61u - 50) + (61u - 44));  // each format from its minimum length up
}

/// A native sniffer record whose message union was written as a blink.
struct BlinkRecord {
  // The whole record is cleared first because the blink need not cover all of the message union,
  // and the test reads the same bytes through other message types. Those reads would otherwise
  // depend on leftover memory.
  BlinkRecord() {
    std::memset(&n, 0, sizeof n);
    n.enFrameId = BLINK_FRAME;
    n.ubSequenceNumber = 7;
    n.uwSourcePanID = 0x1234;
    n.uwDestinationPanID = 0x5678;
    n.ulwDateTime = 0x0000AABBCCDDEEFFull;
    n.swReceiveSignalPower = -90;
    n.ulwDestinationAddress = 0x1111;
    n.ulwSourceAddress = 0x0807060504030201ull;
    // The test expects 0x0B back as TAVORIN_SimpleFinal while enFrameId says blink. The two need
    // not agree, as the adapter fills its message records without choosing one by these fields.
    n.enDataFunction = 0x0B;
    n.uwIEEEFrameLength = sizeof frame;
    // The native record borrows this array and the one below instead of owning them. A copied
    // BlinkRecord would still point into the original, so use the object in place and keep it
    // alive during the adapter call.
    n.pubIEEEFrame = frame;
    n.pubAdditionalData = extra;
    n.udwAdditionalDataLength = sizeof extra;
    Native::tBlink& b = n.unMessage.stBlink;
    // This 7 returns in the test as the channel mode index of the poll and data link records and
    // as the activity id of the simple response, which all read the same byte.
    b.ubRepetitionCounter = 7;
    b.uwBatteryIdleVoltageTag = 0x0102;
    b.uwBatteryLoadVoltageTag = 0x0304;
    b.ubBatteryCapacityTag = 5;
    b.udwFirmwareVersionTag = 0x06070809;
    b.ubBuildnumberLOW = 3;  // overlays the anchor count of both final records
    b.udwLocalisationCounter = 0x0A0B0C0D;
    b.swAccelerationSensorX = -1;
    b.swAccelerationSensorY = -2;
    b.swAccelerationSensorZ = -3;
  }
  const uint8_t frame[4] = {0xC5, 0x07, 0xAA, 0xBB};
  const uint8_t extra[2] = {0xE1, 0xE2};
  Native::tSnifferDataUWB n;
};

// Everything one sniffer callback delivers, held by value so that it can be examined after the
// callback has ended.
struct SnifferEvent {
  tTVLResultFlag flag;
  Bytes raw;
  tSnifferDataUWB record;
};

TEST(SnifferAdapter, ReadsTheMessageBytesAsEveryRecord) {
  Ulmarion rtls;
  Mailbox<SnifferEvent> box;
  rtls.SetEventHandlerSnifferDataUWB(
      [&](Ulmarion*, tTVLResultFlag f, Bytes raw, const tSnifferDataUWB& r) { box.Put({f, std::move(raw), r}); });
  BlinkRecord blink;
  // These bytes deliberately differ from the IEEE frame in the record. The raw array must be the
  // payload as passed in, and rgubIEEEFrame must come from the record's own pointer and length.
  const uint8_t payload[3] = {0x00, 0x04, 0x00};
  facade::EventHandlerSnifferDataUWBNative(TVLRF_NoError, payload, sizeof payload, &blink.n, nullptr, Tag(rtls));
  auto e = box.Take(0);
  ASSERT_TRUE(e);
  const tSnifferDataUWB& r = e->record;
  EXPECT_EQ(e->raw, (Bytes{0x00, 0x04, 0x00}));
  EXPECT_EQ(r.rgubIEEEFrame, (Bytes{0xC5, 0x07, 0xAA, 0xBB}));
  EXPECT_EQ(r.rgubAdditionalData, (Bytes{0xE1, 0xE2}));
  EXPECT_EQ(std::make_tuple(r.enFrameId, r.ubSequenceNumber, r.uwSourcePanID, r.uwDestinationPanID, r.ulwDateTime,
                            r.swReceiveSignalPower, r.ulwDestinationAddress, r.ulwSourceAddress, r.enDataFunction),
            std::make_tuple(BLINK_FRAME, uint8_t{7}, uint16_t{0x1234}, uint16_t{0x5678}, 0x0000AABBCCDDEEFFull,
                            int16_t{-90}, 0x1111ull, 0x0807060504030201ull, TAVORIN_SimpleFinal));
  EXPECT_EQ(r.stBlink.ubRepetitionCounter, 7);
  EXPECT_EQ(r.stBlink.uwBatteryIdleVoltageTag, 0x0102);
  EXPECT_EQ(r.stBlink.uwBatteryLoadVoltageTag, 0x0304);
  EXPECT_EQ(r.stBlink.ubBatteryCapacityTag, 5);
  EXPECT_EQ(r.stBlink.udwFirmwareVersionTag, 0x06070809u);
  EXPECT_EQ(r.stBlink.ubBuildnumberLOW, 3);
  EXPECT_EQ(r.stBlink.udwLocalisationCounter, 0x0A0B0C0Du);
  EXPECT_EQ(std::make_tuple(r.stBlink.swAccelerationSensorX, r.stBlink.swAccelerationSensorY,
                            r.stBlink.swAccelerationSensorZ),
            std::make_tuple(int16_t{-1}, int16_t{-2}, int16_t{-3}));

  // The same bytes read as the other messages.
  Native::tSnifferMessage m;
  // What the blink bytes mean as a range initiation or a final depends on the native layout. The
  // expected values are therefore read from a copy of the same union instead of being written out
  // by hand.
  std::memcpy(&m, &blink.n.unMessage, sizeof m);
  const auto& init = m.stRangeInit.stTAVORIN_SimpleRangingInitiation;
  EXPECT_EQ(r.stRangeInit.stTAVORIN_SimpleRangingInitiation.uwPollDelay, init.uwPollDelay);
  EXPECT_EQ(r.stRangeInit.stTAVORIN_SimpleRangingInitiation.ubRangeRepetitions, init.ubRangeRepetitions);
  EXPECT_EQ(r.stPoll.stTAVORIN_PollWithDataChannelMode.ubChannelModeIndex, 7);
  EXPECT_EQ(r.stResponse.stTAVORIN_StartDataLink.ubChannelModeIndex, 7);
  EXPECT_EQ(r.stResponse.stTAVORIN_SimpleResponse.ubActivityID, 7);
  // The build number byte of the blink, 3, is read here as the anchor count, so both arrays get
  // three elements and not the full ten.
  for (const auto* f : {&r.stFinal.stTAVORIN_SimpleFinal.rgudwResponseRxAnchorTimestamp,
                        &r.stFinal.stTAVORIN_SimpleFinalUpdateChannel.rgudwResponseRxAnchorTimestamp})
    EXPECT_EQ(f->size(), 3u);
  EXPECT_EQ(r.stFinal.stTAVORIN_SimpleFinal.ubAnchorCount, 3);
  EXPECT_EQ(r.stFinal.stTAVORIN_SimpleFinalUpdateChannel.ubAnchorCount, 3);
  EXPECT_EQ(r.stFinal.stTAVORIN_SimpleFinal.rgudwResponseRxAnchorTimestamp[0],
            m.stFinal.stTAVORIN_SimpleFinal.rgudwResponseRxAnchorTimestamp[0]);
  // Records no adapter fills stay zero.
  EXPECT_EQ(r.stFinal.stISOTagCapabilitiesResponse.udwTagCapabilities, 0u);
  EXPECT_TRUE(r.stConfig.stSetRangeConfiguration.rgubRangeConfiguration.empty());
}

// A count byte above 10 (another message read as a final) never reads past the union.
TEST(SnifferAdapter, TimestampArraysAreCutToTheTenTheRecordHolds) {
  Ulmarion rtls;
  Mailbox<tSnifferDataUWB> box;
  rtls.SetEventHandlerSnifferDataUWB([&](Ulmarion*, tTVLResultFlag, Bytes, const tSnifferDataUWB& r) { box.Put(r); });
  BlinkRecord blink;
  // From here the blink's union is overwritten as a final record. Ten timestamps, 100 to 109, fill
  // the array completely while the count claims 200.
  auto& final = blink.n.unMessage.stFinal.stTAVORIN_SimpleFinalUpdateChannel;
  final.ubAnchorCount = 200;
  for (unsigned i = 0; i < Native::kMaxFinalAnchors; ++i) final.rgudwResponseRxAnchorTimestamp[i] = 100 + i;
  facade::EventHandlerSnifferDataUWBNative(TVLRF_NoError, nullptr, 0, &blink.n, nullptr, Tag(rtls));
  auto r = box.Take(0);
  ASSERT_TRUE(r);
  const auto& got = r->stFinal.stTAVORIN_SimpleFinalUpdateChannel;
  // Only the array is cut, to the smaller of 200 and 10; the count is passed on as received. Code
  // that walks the timestamps must use the size of the array and not ubAnchorCount.
  EXPECT_EQ(got.ubAnchorCount, 200);
  ASSERT_EQ(got.rgudwResponseRxAnchorTimestamp.size(), Native::kMaxFinalAnchors);
  // The last slot, 100 + 9, shows that the limit does not drop the tenth element.
  EXPECT_EQ(got.rgudwResponseRxAnchorTimestamp[9], 109u);
}

TEST(SnifferAdapter, AbsentRecordAndEmptyFrameGiveZeroRecords) {
  Ulmarion rtls;
  Mailbox<SnifferEvent> box;
  // An event that arrives before a handler is set is lost, not kept for later: after the one
  // record taken below, the box is empty.
  facade::EventHandlerSnifferDataUWBNative(TVLRF_NoError, nullptr, 0, nullptr, nullptr, Tag(rtls));  // no callback yet
  rtls.SetEventHandlerSnifferDataUWB(
      [&](Ulmarion*, tTVLResultFlag f, Bytes raw, const tSnifferDataUWB& r) { box.Put({f, std::move(raw), r}); });
  const uint8_t payload[2] = {0x03, 0x00};
  // A missing record is treated differently from the ranging adapter, which then stays silent.
  // Here the callback still runs, with the flag, the raw payload and a record of zeros, so the
  // application sees frames that could not be decoded.
  facade::EventHandlerSnifferDataUWBNative(TVLRF_NonSpecific, payload, 2, nullptr, nullptr, Tag(rtls));
  auto e = box.Take(0);
  ASSERT_TRUE(e);
  EXPECT_EQ(box.Size(), 0u);
  EXPECT_EQ(e->flag, TVLRF_NonSpecific);
  EXPECT_EQ(e->raw, (Bytes{0x03, 0x00}));
  EXPECT_TRUE(e->record.rgubIEEEFrame.empty());
  EXPECT_TRUE(e->record.stFinal.stTAVORIN_SimpleFinal.rgudwResponseRxAnchorTimestamp.empty());
}

TEST(BackboneAdapter, HandsOverThePayloadEvenWhenEmpty) {
  Ulmarion rtls;
  Mailbox<std::pair<tTVLResultFlag, Bytes>> box;
  rtls.SetEventHandlerSnifferDataBB([&](Ulmarion*, tTVLResultFlag f, Bytes b) { box.Put({f, std::move(b)}); });
  const uint8_t data[2] = {9, 8};
  facade::EventHandlerSnifferDataBBNative(TVLRF_Busy, data, 2, nullptr, Tag(rtls));
  // The pointer is valid but the length is 0. The length alone decides what is copied, and the
  // callback runs even with nothing to hand over.
  facade::EventHandlerSnifferDataBBNative(TVLRF_NoError, data, 0, nullptr, Tag(rtls));
  EXPECT_EQ(box.Take(0), std::make_optional(std::make_pair(TVLRF_Busy, Bytes{9, 8})));
  EXPECT_EQ(box.Take(0), std::make_optional(std::make_pair(TVLRF_NoError, Bytes{})));
}

TEST(Adapters, AThrowingCallbackDoesNotEscapeIntoTheLibrary) {
  Ulmarion rtls;
  // The adapter has to stop the exception itself, since its caller is the library's event code and
  // not the application that threw it.
  rtls.SetEventHandlerSnifferDataBB([](Ulmarion*, tTVLResultFlag, Bytes) { throw std::runtime_error("app"); });
  EXPECT_NO_THROW(facade::EventHandlerSnifferDataBBNative(TVLRF_NoError, nullptr, 0, nullptr, Tag(rtls)));
}

// ---- From the wire ----

class Wire : public ::testing::Test {
 protected:
  // Tests built on this fixture send real frames, so their callbacks run some time after Send
  // returns. They use Take() without an argument, where the direct adapter tests above use
  // Take(0).
  void SetUp() override {
    tCommunicationConfig config = peer.Config();
    ASSERT_EQ(rtls.ConnectNode(&config), TVLEC_NoError);
    device = peer.Accept();
    ASSERT_NE(device, nullptr);
  }
  ScriptedPeer peer;
  Ulmarion rtls;
  std::unique_ptr<Connection> device;
};

TEST_F(Wire, FormatZeroRangingHasAPresentZeroSynchronisedAnchor) {
  Mailbox<tRangingData> box;
  rtls.SetEventHandlerRangingData([&](Ulmarion*, const tRangingData& r) { box.Put(r); });
  Bytes body;
  // The body is four bytes of format, sixteen of ids and three 32-bit values, 32 bytes in all. The
  // battery, firmware and signal fields are not sent.
  PutU32(body, 0);
  for (int i = 1; i <= 16; ++i) body.push_back(static_cast<uint8_t>(i));
  PutU32(body, 1000);  // time of flight
  PutU32(body, 5);     // ranging id
  PutU32(body, 6);     // date and time
  device->Send(Frame(0xD000, body));
  auto r = box.Take();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->rgubAnchorID, (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(r->rgubTagID, (Bytes{9, 10, 11, 12, 13, 14, 15, 16}));
  EXPECT_EQ(r->udwTimeOfFlight, 1000u);
  // Bytes(8) is eight zeros, not an empty array. Format 0 brings only two ids, yet the third has
  // its full length, so an application may index it whatever the format.
  EXPECT_EQ(r->rgubSynchronisedAnchorID, Bytes(8));
  EXPECT_EQ(r->ulwTimeOfArrival, 0u);
}

TEST_F(Wire, ShortSnifferPayloadAndEmptyBackbonePayload) {
  Mailbox<SnifferEvent> uwb;
  Mailbox<Bytes> bb;
  rtls.SetEventHandlerSnifferDataUWB(
      [&](Ulmarion*, tTVLResultFlag f, Bytes raw, const tSnifferDataUWB& r) { uwb.Put({f, std::move(raw), r}); });
  rtls.SetEventHandlerSnifferDataBB([&](Ulmarion*, tTVLResultFlag, Bytes b) { bb.Put(std::move(b)); });
  // Both bytes come back in the raw array, so none of them was taken as a result flag.
  // TVLRF_NonSpecific is set on the receiving side because the payload is too short to decode.
  device->Send(Frame(0xD100, {0x00, 0x00}));
  auto e = uwb.Take();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->flag, TVLRF_NonSpecific);
  EXPECT_EQ(e->raw, (Bytes{0x00, 0x00}));
  EXPECT_TRUE(e->record.rgubIEEEFrame.empty());
  EXPECT_TRUE(e->record.rgubAdditionalData.empty());
  EXPECT_EQ(e->record.ulwSourceAddress, 0u);
  EXPECT_TRUE(e->record.stFinal.stTAVORIN_SimpleFinalUpdateChannel.rgudwResponseRxAnchorTimestamp.empty());

  // A frame length of 0: no IEEE frame, the raw array still the whole payload.
  device->Send(Frame(0xD100, {0x00, 0x00, 0x00, 1, 2, 3, 4, 5, 6}));
  e = uwb.Take();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->raw.size(), 9u);
  EXPECT_TRUE(e->record.rgubIEEEFrame.empty());
  // The last six bytes are the date and time, lowest byte first: 1, 2, 3, 4, 5, 6 read as
  // 0x060504030201.
  EXPECT_EQ(e->record.ulwDateTime, 0x060504030201ull);

  // Unlike the 0xD100 event, whose raw array is the whole payload, this one does not hand on its
  // first byte as data, so a single byte leaves an empty array. The optional holding that empty
  // array differs from an empty optional, which would mean that no event arrived.
  device->Send(Frame(0xD101, {0x00}));
  EXPECT_EQ(bb.Take(), std::optional<Bytes>(Bytes{}));
}

}  // namespace
