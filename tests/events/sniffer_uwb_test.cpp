// UWB sniffer events (0xD100): header fields, blink bodies, the data message
// bodies with their minimums, the tail and the result-flag rule.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "commands/harness.hpp"

namespace ulmara_test {
namespace {

using Native::tBlink;
using Native::tSnifferDataUWB;
using Native::tSnifferMessage;

const Bytes kFcs = {0xAA, 0xBB};
const Bytes kSource8 = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
constexpr uint8_t kDeviceFlag = TVLRF_Busy;  // distinct from both 0 and the substituted flag

// The length field is taken from `frame`, so it matches here; tests for a mismatch cut the
// finished payload afterwards. The frame starts at offset 3 and the tail directly behind it.
Bytes Event(const Bytes& frame, const Bytes& tail = {}, uint8_t flag = kDeviceFlag) {
  return Cat({{flag}, Le(frame.size(), 2), frame, tail});
}
// Sequence number 7, source address at 2-9 and the body at 10, which makes the frame 12 bytes
// longer than its body.
Bytes Blink(const Bytes& body) { return Cat({{0xC5, 0x07}, kSource8, body, kFcs}); }
// 41 88: data frame, PAN id compression, short addresses; seq 9, PAN 0x1234, dst 0x5678, src 0x9ABC.
Bytes DataFrame(const Bytes& macPayload) {
  // The header takes 9 bytes, so the function byte, if there is one, is at offset 9 of the frame.
  return Cat({{0x41, 0x88, 0x09, 0x34, 0x12, 0x78, 0x56, 0xBC, 0x9A}, macPayload, kFcs});
}

// The captured record can point into `payload`. A test that checks those pointers has to keep the
// payload in a variable that outlives the capture.
Captured Decode(const Bytes& payload) {
  Captured c;
  Native::DecodeSnifferDataUWB(payload.data(), static_cast<uint32_t>(payload.size()), &CaptureSnifferUWB, &c, &c);
  return c;
}

// memset clears padding as well as members, because whole records are compared with memcmp.
tSnifferDataUWB ZeroRecord() {
  tSnifferDataUWB r;
  std::memset(&r, 0, sizeof(r));
  return r;
}
// The message overlays several layouts. Clearing its full size gives a baseline in which bytes
// outside the layout in use are zero too.
tSnifferMessage ZeroMessage() {
  tSnifferMessage m;
  std::memset(&m, 0, sizeof(m));
  return m;
}
// Compares the full size of the message, so a decoder that writes beyond the expected fields fails
// even if those fields are right.
bool SameMessage(const tSnifferMessage& a, const tSnifferMessage& b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }

// ---- Blink bodies: try-and-skip, acceleration values need 3 bytes left.

const Bytes kBlinkBody = {0x22, 0x11, 0x44, 0x33, 0x55, 0x99, 0x88, 0x77, 0x66, 0xAA, 0x01,
                          0xEF, 0xCD, 0x0B, 0xFF, 0xFF, 0x00, 0x80, 0x07, 0x00, 0xEE};

struct BlinkCase {
  // Number of bytes taken from the start of kBlinkBody, which has 21.
  size_t bodyLength;
  tBlink want;  // ubRepetitionCounter is always the sequence number 7
};
class BlinkBody : public testing::TestWithParam<BlinkCase> {};

// A skipped field consumes nothing, so a smaller one behind it may take its bytes. With 3 bytes
// the idle voltage takes two, the load voltage does not fit in the last one, and the capacity
// becomes 0x44, a byte that belongs to the load voltage in a longer body.
TEST_P(BlinkBody, FieldsThatDoNotFitAreSkipped) {
  const BlinkCase& t = GetParam();
  const Bytes payload = Event(Blink(Bytes(kBlinkBody.begin(), kBlinkBody.begin() + t.bodyLength)));
  const Captured c = Decode(payload);
  ASSERT_EQ(c.calls, 1);
  EXPECT_EQ(c.flag, kDeviceFlag) << "a short blink body never changes the flag";
  const tBlink& b = c.sniffer.unMessage.stBlink;
  EXPECT_EQ(b.ubRepetitionCounter, 7);
  EXPECT_EQ(b.uwBatteryIdleVoltageTag, t.want.uwBatteryIdleVoltageTag);
  EXPECT_EQ(b.uwBatteryLoadVoltageTag, t.want.uwBatteryLoadVoltageTag);
  EXPECT_EQ(b.ubBatteryCapacityTag, t.want.ubBatteryCapacityTag);
  EXPECT_EQ(b.udwFirmwareVersionTag, t.want.udwFirmwareVersionTag);
  EXPECT_EQ(b.ubBuildnumberLOW, t.want.ubBuildnumberLOW);
  EXPECT_EQ(b.udwLocalisationCounter, t.want.udwLocalisationCounter);
  EXPECT_EQ(b.swAccelerationSensorX, t.want.swAccelerationSensorX);
  EXPECT_EQ(b.swAccelerationSensorY, t.want.swAccelerationSensorY);
  EXPECT_EQ(b.swAccelerationSensorZ, t.want.swAccelerationSensorZ);
}

// The acceleration values start at offset 14. Length 17 leaves 3 bytes, enough for X. Length 20
// leaves 6, then 4, then 2, so Z is skipped. Length 21 leaves 3 for Z, which is why the body ends
// with an extra byte that belongs to no field.
INSTANTIATE_TEST_SUITE_P(
    Lengths, BlinkBody,
    testing::Values(BlinkCase{0, {7, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
                    BlinkCase{1, {7, 0, 0, 0x22, 0, 0, 0, 0, 0, 0}},  // only the capacity fits
                    BlinkCase{2, {7, 0x1122, 0, 0, 0, 0, 0, 0, 0, 0}},
                    BlinkCase{3, {7, 0x1122, 0, 0x44, 0, 0, 0, 0, 0, 0}},  // load voltage skipped
                    BlinkCase{5, {7, 0x1122, 0x3344, 0x55, 0, 0, 0, 0, 0, 0}},
                    // two bytes left are not enough for an acceleration value
                    BlinkCase{16, {7, 0x1122, 0x3344, 0x55, 0x66778899, 0xAA, 0x0BCDEF01, 0, 0, 0}},
                    BlinkCase{17, {7, 0x1122, 0x3344, 0x55, 0x66778899, 0xAA, 0x0BCDEF01, -1, 0, 0}},
                    BlinkCase{20, {7, 0x1122, 0x3344, 0x55, 0x66778899, 0xAA, 0x0BCDEF01, -1, -32768, 0}},
                    BlinkCase{21, {7, 0x1122, 0x3344, 0x55, 0x66778899, 0xAA, 0x0BCDEF01, -1, -32768, 7}}));

TEST(SnifferUWB, BlinkHeader) {
  const Bytes payload = Event(Blink(Filler(20)));
  const Captured c = Decode(payload);
  ASSERT_EQ(c.calls, 1);
  const tSnifferDataUWB& r = c.sniffer;
  EXPECT_EQ(c.where.at(0).pointer, payload.data()) << "the whole payload, flag byte included";
  EXPECT_EQ(c.where.at(0).length, payload.size());
  // 2 header bytes, 8 of source address, 20 of body and 2 of frame check sequence.
  EXPECT_EQ(r.uwIEEEFrameLength, 32);
  EXPECT_EQ(r.pubIEEEFrame, payload.data() + 3);
  EXPECT_EQ(r.enFrameId, BLINK_FRAME);
  EXPECT_EQ(r.ubSequenceNumber, 7);
  EXPECT_EQ(r.ulwSourceAddress, 0x0807060504030201u);
  EXPECT_EQ(r.ulwDestinationAddress, 0u);
  // A blink of this form carries no PAN ids and no destination, so these fields stay zero.
  EXPECT_EQ(r.uwSourcePanID, 0);
  EXPECT_EQ(r.uwDestinationPanID, 0);
  EXPECT_EQ(r.enDataFunction, 0u);
}

// ---- Data frames.

TEST(SnifferUWB, DataFrameHeaderWithAndWithoutPanIDCompression) {
  const Bytes body = {0x02, 0x05, 0x34, 0x12};
  const Bytes compressed = DataFrame(body);
  // Without the compression bit the source PAN id follows the destination address, which moves the
  // source address from 7 to 9 and the payload from 9 to 11.
  const Bytes separate = Cat({{0x01, 0x88, 0x09, 0x34, 0x12, 0x78, 0x56, 0xCD, 0xAB, 0xBC, 0x9A}, body, kFcs});
  for (const Bytes* frame : {&compressed, &separate}) {
    const Bytes payload = Event(*frame);
    const Captured c = Decode(payload);
    ASSERT_EQ(c.calls, 1);
    const tSnifferDataUWB& r = c.sniffer;
    EXPECT_EQ(c.flag, kDeviceFlag);
    EXPECT_EQ(r.enFrameId, IEEE_DATA_FRAME);
    EXPECT_EQ(r.ubSequenceNumber, 9);
    EXPECT_EQ(r.uwDestinationPanID, 0x1234);
    EXPECT_EQ(r.ulwDestinationAddress, 0x5678u);
    // A compressed source PAN id is reported as 0; the destination's id is not copied into it.
    EXPECT_EQ(r.uwSourcePanID, frame == &compressed ? 0 : 0xABCD);
    EXPECT_EQ(r.ulwSourceAddress, 0x9ABCu);
    EXPECT_EQ(r.enDataFunction, 0x02u);
    EXPECT_EQ(r.unMessage.stResponse.stTAVORIN_SimpleResponse.ubActivityID, 5);
    EXPECT_EQ(r.unMessage.stResponse.stTAVORIN_SimpleResponse.uwActivityParameter, 0x1234);
  }
}

// Builds the function byte and a body of `bodyLength` bytes; the lengths in the case names leave
// the function byte out. The anchor count is at 12 of the body and timestamp i at 13 + 4 * i.
// `anchors` only sets the count byte, so count and length can be made to disagree.
Bytes Final(uint8_t function, uint8_t anchors, size_t bodyLength) {
  Bytes body = Cat({Le(0x11111111, 4), Le(0x22222222, 4), Le(0x33333333, 4), {anchors}});
  for (uint32_t i = 0; body.size() < bodyLength; ++i) {
    const Bytes ts = Le(0xA0000000u + i, 4);
    body.insert(body.end(), ts.begin(), ts.end());
  }
  // The loop has made the body at least this long, so this can only cut: at 12 the anchor count is
  // lost, and at 14 one byte of a timestamp remains.
  body.resize(bodyLength);
  return Cat({{function}, body});
}

tSnifferMessage FinalMessage(bool withChannel, uint8_t anchors, uint8_t channel) {
  tSnifferMessage m = ZeroMessage();
  // A generic lambda, because the two final messages are separate types that share these member
  // names.
  auto fill = [&](auto& f) {
    f.udwLocalisationCounter = 0x11111111;
    f.udwPollTxTimestamp = 0x22222222;
    f.udwFinalTxTimestamp = 0x33333333;
    f.ubAnchorCount = anchors;
    // Timestamps past the anchor count stay zero, so a decoder that copies more than `anchors`
    // entries fails the comparison.
    for (uint8_t i = 0; i < anchors; ++i) f.rgudwResponseRxAnchorTimestamp[i] = 0xA0000000u + i;
  };
  if (withChannel) {
    fill(m.stFinal.stTAVORIN_SimpleFinalUpdateChannel);
    m.stFinal.stTAVORIN_SimpleFinalUpdateChannel.ubChannelModeIndex = channel;
  } else {
    fill(m.stFinal.stTAVORIN_SimpleFinal);
  }
  return m;
}

struct BodyCase {
  std::string name;
  Bytes macPayload;      // function byte and body
  bool refused;          // flag becomes TVLRF_NonSpecific, union stays zero
  tSnifferMessage want;  // when not refused
};

std::vector<BodyCase> BodyCases() {
  std::vector<BodyCase> cases;
  // The default zero message serves refused bodies as well as functions that are recorded without
  // being decoded; `refused` tells them apart by the expected flag.
  auto add = [&](std::string name, Bytes payload, bool refused, tSnifferMessage want = ZeroMessage()) {
    cases.push_back({std::move(name), std::move(payload), refused, want});
  };
  tSnifferMessage m = ZeroMessage();
  // 34 12 gives 0x1234, followed by 3 and 4. The body needs these 4 bytes, so the next case with 3
  // is refused.
  m.stRangeInit.stTAVORIN_SimpleRangingInitiation = {0x1234, 3, 4};
  add("range initiation", {0x00, 0x34, 0x12, 0x03, 0x04}, false, m);
  add("range initiation, 3 bytes", {0x00, 0x34, 0x12, 0x03}, true);

  // Cleared before each new layout, or bytes of the previous message would remain in the expected
  // value.
  m = ZeroMessage();
  // Member by member: an aggregate copy may carry a temporary's padding byte,
  // which the byte-wise comparison would see.
  m.stResponse.stTAVORIN_SimpleResponse.ubActivityID = 5;
  m.stResponse.stTAVORIN_SimpleResponse.uwActivityParameter = 0x1234;
  add("response 02 05 34 12", {0x02, 0x05, 0x34, 0x12}, false, m);
  add("response with spare bytes", {0x02, 0x05, 0x34, 0x12, 0xFF, 0xFF}, false, m);
  add("response 02 05 34", {0x02, 0x05, 0x34}, true);
  add("response without body", {0x02}, true);

  m = ZeroMessage();
  m.stPoll.stTAVORIN_PollWithDataChannelMode = {7};
  add("poll with channel mode", {0x09, 0x07}, false, m);
  add("poll without body", {0x09}, true);
  m = ZeroMessage();
  m.stResponse.stTAVORIN_StartDataLink = {6};
  add("start data link", {0x0A, 0x06}, false, m);
  add("start data link without body", {0x0A}, true);

  // The minimum is 13 + 4 * K bytes: 13 for K=0, 21 for K=2, 53 for K=10. K=11 comes with its full
  // 57 bytes and K=255 with its 1033, so those two are refused for the count and not for the
  // length.
  add("simple final K=0, 13 bytes", Final(0x0B, 0, 13), false, FinalMessage(false, 0, 0));
  add("simple final, 12 bytes", Final(0x0B, 0, 12), true);
  add("simple final K=2, 13 bytes", Final(0x0B, 2, 13), true);
  add("simple final K=2, 20 bytes", Final(0x0B, 2, 20), true);
  add("simple final K=2, 21 bytes", Final(0x0B, 2, 21), false, FinalMessage(false, 2, 0));
  add("simple final K=10", Final(0x0B, 10, 53), false, FinalMessage(false, 10, 0));
  add("simple final K=11 is refused", Final(0x0B, 11, 57), true);
  add("simple final K=255 is refused", Final(0x0B, 255, 1033), true);

  // The channel byte follows the last timestamp, so the minimum grows to 14 + 4 * K. `Final` fills
  // that last byte with part of a timestamp, and it is overwritten with the channel afterwards.
  Bytes withChannel = Final(0x03, 0, 14);
  withChannel.back() = 0x05;
  add("update channel K=0, 14 bytes", withChannel, false, FinalMessage(true, 0, 5));
  add("update channel K=0, 13 bytes", Final(0x03, 0, 13), true);
  add("update channel K=2, 21 bytes", Final(0x03, 2, 21), true);
  withChannel = Final(0x03, 2, 22);
  withChannel.back() = 0x06;
  add("update channel K=2, 22 bytes", withChannel, false, FinalMessage(true, 2, 6));
  withChannel = Final(0x03, 10, 54);
  withChannel.back() = 0x08;
  add("update channel K=10", withChannel, false, FinalMessage(true, 10, 8));

  // Recorded but not decoded, whatever their body.
  add("simple poll", {0x01, 0x05, 0x34, 0x12}, false);
  add("node time synchronisation", {0x05}, false);
  add("code 0x0C", {0x0C, 0x01, 0x02}, false);
  add("ISO ranging poll", {0x21, 0x01}, false);
  add("DECAWAVE response", {0x50}, false);
  return cases;
}

class DataBody : public testing::TestWithParam<BodyCase> {};

TEST_P(DataBody, MinimumsAndLayouts) {
  const BodyCase& t = GetParam();
  // The event is a temporary that is gone after this statement, so the test looks at values of the
  // record and not at its frame pointer.
  const Captured c = Decode(Event(DataFrame(t.macPayload)));
  ASSERT_EQ(c.calls, 1);
  // The function byte is recorded even if the body is refused or its layout is not decoded.
  EXPECT_EQ(c.sniffer.enDataFunction, t.macPayload[0]);
  EXPECT_EQ(c.sniffer.ulwSourceAddress, 0x9ABCu) << "header fields are kept when the body is refused";
  if (t.refused) {
    EXPECT_EQ(c.flag, TVLRF_NonSpecific);
    EXPECT_TRUE(SameMessage(c.sniffer.unMessage, ZeroMessage()));
  } else {
    EXPECT_EQ(c.flag, kDeviceFlag);
    EXPECT_TRUE(SameMessage(c.sniffer.unMessage, t.want));
  }
}

INSTANTIATE_TEST_SUITE_P(Messages, DataBody, testing::ValuesIn(BodyCases()),
                         [](const testing::TestParamInfo<BodyCase>& info) { return "case" + std::to_string(info.index); });

// The frames of types 0 and 3 carry 02 05, which as a data message would be a response that is too
// short and would change the flag. An unchanged flag and function 0 show that only data frames
// have their payload decoded. The first frame is a data frame with no room for a function byte.
TEST(SnifferUWB, DataFrameWithoutPayloadAndOtherFrameTypesDecodeTheHeaderOnly) {
  for (const Bytes& frame : {Cat({{0x41, 0x88, 0x09, 0x34, 0x12, 0x78, 0x56, 0xBC, 0x9A}, kFcs}),
                             Cat({{0x40, 0x88, 0x09, 0x34, 0x12, 0x78, 0x56, 0xBC, 0x9A, 0x02, 0x05}, kFcs}),
                             Cat({{0x43, 0x88, 0x09, 0x34, 0x12, 0x78, 0x56, 0xBC, 0x9A, 0x02, 0x05}, kFcs}),
                             Cat({{0x02, 0x00, 0x09}, kFcs})}) {
    const Captured c = Decode(Event(frame));
    ASSERT_EQ(c.calls, 1);
    EXPECT_EQ(c.flag, kDeviceFlag);
    EXPECT_EQ(c.sniffer.enFrameId, frame[0] & 7);
    EXPECT_EQ(c.sniffer.ubSequenceNumber, 9);
    EXPECT_EQ(c.sniffer.enDataFunction, 0u);
    EXPECT_TRUE(SameMessage(c.sniffer.unMessage, ZeroMessage()));
  }
}

// ---- Frames whose header cannot be parsed keep only length, pointer and tail.

TEST(SnifferUWB, UnparsableHeaderKeepsFrameAndTailOnly) {
  // Six bytes of date, two of power (0xFFFE is -2) and one additional byte. The tail is found
  // through the length field in front of the frame, so it is available even when the frame itself
  // cannot be parsed.
  const Bytes tail = Cat({Le(0x0000665544332211, 6), Le(0xFFFE, 2), {0xD1}});
  for (const Bytes& frame : {Cat({{0x49, 0x88, 0x09}, Filler(6), {0x02, 0x05, 0x34, 0x12}, kFcs}),  // security bit
                             Cat({{0x44, 0x88, 0x09}, Filler(6), kFcs}), Cat({{0x46, 0x88, 0x09}, Filler(6), kFcs}),
                             Cat({{0x47, 0x88, 0x09}, Filler(6), kFcs}),
                             Bytes{0x41, 0x88, 0x09, 0x34},  // too short
                             Cat({{0xC5, 0x07}, kSource8})}) {
    const Bytes payload = Event(frame, tail);
    const Captured c = Decode(payload);
    ASSERT_EQ(c.calls, 1);
    EXPECT_EQ(c.flag, kDeviceFlag);
    // Starting from zero means that the frame type, sequence number and addresses must stay unset,
    // including those the parser could have read before it gave up.
    tSnifferDataUWB want = ZeroRecord();
    want.uwIEEEFrameLength = static_cast<uint16_t>(frame.size());
    want.pubIEEEFrame = payload.data() + 3;
    want.ulwDateTime = 0x665544332211;
    want.swReceiveSignalPower = -2;
    want.pubAdditionalData = payload.data() + payload.size() - 1;
    want.udwAdditionalDataLength = 1;
    EXPECT_EQ(0, std::memcmp(&c.sniffer, &want, sizeof(want))) << "frame type " << (frame[0] & 7);
  }
}

// ---- The tail.

struct TailCase {
  std::string name;
  Bytes frame;
  size_t tailLength;  // bytes of kTail present
  uint64_t dateTime;
  int16_t power;
  uint32_t additional;
};
// The date is at 0-5, the power at 6-7 and the additional data starts at 8. 0x8001 reads as
// -32767.
const Bytes kTail = Cat({Le(0x0000CCBBAA998877, 6), Le(0x8001, 2), {0xD1, 0xD2, 0xD3}});

class Tail : public testing::TestWithParam<TailCase> {};

TEST_P(Tail, FieldsNeedTheirBytes) {
  const TailCase& t = GetParam();
  const Bytes payload = Event(t.frame, Bytes(kTail.begin(), kTail.begin() + t.tailLength));
  const Captured c = Decode(payload);
  ASSERT_EQ(c.calls, 1);
  EXPECT_EQ(c.flag, kDeviceFlag);
  EXPECT_EQ(c.sniffer.uwIEEEFrameLength, t.frame.size());
  // An empty frame gives a null pointer, not the address where a frame would have started.
  EXPECT_EQ(c.sniffer.pubIEEEFrame, t.frame.empty() ? nullptr : payload.data() + 3);
  EXPECT_EQ(c.sniffer.ulwDateTime, t.dateTime);
  EXPECT_EQ(c.sniffer.swReceiveSignalPower, t.power);
  EXPECT_EQ(c.sniffer.udwAdditionalDataLength, t.additional);
  EXPECT_EQ(c.sniffer.pubAdditionalData, t.additional ? payload.data() + 3 + t.frame.size() + 8 : nullptr);
}

// Unlike a blink body, the tail ends at the first field that does not fit. With 5 bytes the date
// is cut short, and the power stays 0 although two bytes would be enough for it. An empty frame is
// no error, so the flag is kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, Tail,
    testing::Values(TailCase{"N=0, 11 bytes", {}, 8, 0xCCBBAA998877, -32767, 0},
                    TailCase{"N=0, 12 bytes", {}, 9, 0xCCBBAA998877, -32767, 1},
                    TailCase{"N=0, date only", {}, 7, 0xCCBBAA998877, 0, 0},
                    TailCase{"N=0, date exactly", {}, 6, 0xCCBBAA998877, 0, 0},
                    TailCase{"N=0, date cut short", {}, 5, 0, 0, 0},
                    TailCase{"N=0, nothing", {}, 0, 0, 0, 0},
                    TailCase{"blink, ends with the frame", Blink(Filler(3)), 0, 0, 0, 0},
                    TailCase{"blink, full tail", Blink(Filler(3)), 11, 0xCCBBAA998877, -32767, 3}),
    [](const testing::TestParamInfo<TailCase>& info) { return "case" + std::to_string(info.index); });

// ---- Payloads too short for the head, and frame lengths beyond the payload.

TEST(SnifferUWB, PayloadBelowThreeBytesGivesNonSpecificAndZeroRecord) {
  const Bytes payload = {0x00, 0x05};
  // The handler is still called, with the original pointer and length, so it can see what arrived.
  // Even at length 2, where a flag byte is present, the flag is replaced.
  for (uint32_t length : {0u, 1u, 2u}) {
    Captured c;
    Native::DecodeSnifferDataUWB(payload.data(), length, &CaptureSnifferUWB, &c, &c);
    ASSERT_EQ(c.calls, 1);
    EXPECT_EQ(c.flag, TVLRF_NonSpecific);
    EXPECT_EQ(c.where.at(0).pointer, payload.data());
    EXPECT_EQ(c.where.at(0).length, length);
    const tSnifferDataUWB zero = ZeroRecord();
    EXPECT_EQ(0, std::memcmp(&c.sniffer, &zero, sizeof(zero)));
  }
}

TEST(SnifferUWB, FrameLengthBeyondThePayloadMakesTheFrameAbsent) {
  const Bytes frame = Blink(Filler(20));
  // The frame has 32 bytes. The first cut leaves 31 of them and the second leaves 1, while the
  // length field still says 32. The remaining bytes must not be read as a tail either, and the
  // flag is kept.
  for (size_t cut : {size_t{1}, frame.size() - 1}) {
    Bytes payload = Event(frame);
    payload.resize(payload.size() - cut);
    const Captured c = Decode(payload);
    ASSERT_EQ(c.calls, 1);
    EXPECT_EQ(c.flag, kDeviceFlag);
    const tSnifferDataUWB zero = ZeroRecord();
    EXPECT_EQ(0, std::memcmp(&c.sniffer, &zero, sizeof(zero))) << "nothing is read from a frame that did not arrive";
  }
  // N = 0xFFFF on a short payload.
  const Captured c = Decode({0x00, 0xFF, 0xFF, 0xC5, 0x07});
  EXPECT_EQ(c.sniffer.uwIEEEFrameLength, 0);
  EXPECT_EQ(c.sniffer.pubIEEEFrame, nullptr);
}

// There is nothing to capture without a handler; the test passes if the call returns.
TEST(SnifferUWB, MissingHandlerDecodesNothing) {
  const Bytes payload = Event(Blink(Filler(20)));
  Native::DecodeSnifferDataUWB(payload.data(), static_cast<uint32_t>(payload.size()), nullptr, nullptr, nullptr);
}

}  // namespace
}  // namespace ulmara_test
