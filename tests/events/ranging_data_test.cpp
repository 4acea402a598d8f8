// Ranging data events (0xD000): the three formats, their minimum lengths and
// optional tails, and payloads that must produce no call.
#include <gtest/gtest.h>

#include <cstring>

#include "commands/harness.hpp"

namespace ulmara_test {
namespace {

// The bytes differ within each id and between the ids, so a reversed id, a swapped pair or a wrong
// offset fails the comparison.
const Bytes kAnchor = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
const Bytes kTag = {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};
const Bytes kSyncAnchor = {0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28};

// Every format with all its optional fields and two bytes to spare.
const Bytes kFormat0 = Cat({Le(0, 4), kAnchor, kTag, Le(0xA1A2A3A4, 4), Le(0xB1B2B3B4, 4), Le(0xC1C2C3C4, 4),
                            Le(0x0D0E, 2), Le(0xF1F2F3F4, 4), {0xEE, 0xEE}});
// The time of arrival fills 20-27, which puts the ranging id at 28, date at 32, battery at 36,
// firmware at 38, synchronised anchor at 42 and receive power at 50. The two spare bytes start at
// 52.
const Bytes kFormat1 = Cat({Le(1, 4), kAnchor, kTag, Le(0x0102030405060708, 8), Le(0xB1B2B3B4, 4), Le(0xC1C2C3C4, 4),
                            Le(0x0D0E, 2), Le(0xF1F2F3F4, 4), kSyncAnchor, {0xFF, 0xFF}, {0xEE, 0xEE}});
// The first radio has its ratio at 20 and its phase at 22, the second at 23 and 25, and the
// distance between them is at 26. From 28 to 41 the fields lie as in format 1; then come receive
// power at 42 and antenna type at 44.
const Bytes kFormat2 = Cat({Le(2, 4), kAnchor, kTag, Le(0x8001, 2), {0xF0}, Le(0x1234, 2), {0x7F}, Le(0xABCD, 2),
                            Le(0xB1B2B3B4, 4), Le(0xC1C2C3C4, 4), Le(0x0D0E, 2), Le(0xF1F2F3F4, 4), Le(0xFF9C, 2),
                            {0x03}, {0xEE, 0xEE}});

// `length` may be smaller than the buffer, and the bytes behind it still hold their non-zero
// values. A field read past the given length therefore shows up as a wrong value. The capture
// serves as both port and tag.
Captured Decode(const Bytes& payload, size_t length) {
  Captured c;
  Native::DecodeRangingData(payload.data(), static_cast<uint32_t>(length), &CaptureRanging, &c, &c);
  return c;
}

// The parameter is a reference to an array of exactly 8 bytes, so passing a pointer or an id field
// of another size does not compile.
bool AllZero(const uint8_t (&bytes)[8]) {
  static const uint8_t zero[8] = {};
  return std::memcmp(bytes, zero, 8) == 0;
}

// Fields that belong to the other formats must read as zero, not as leftovers or as bytes taken
// from another layout. Firmware sits four bytes earlier than in formats 1 and 2, because the time
// of flight is four bytes shorter than the time of arrival.
TEST(RangingData, Format0CarriesTimeOfFlightAndNothingOfTheOtherFormats) {
  const Captured c = Decode(kFormat0, kFormat0.size());
  ASSERT_EQ(c.calls, 1);
  const Native::tRangingData& r = c.ranging;
  EXPECT_EQ(r.udwMessageFormat, 0u);
  EXPECT_EQ(0, std::memcmp(r.rgubAnchorID, kAnchor.data(), 8)) << "ids keep their byte order";
  EXPECT_EQ(0, std::memcmp(r.rgubTagID, kTag.data(), 8));
  EXPECT_EQ(r.udwTimeOfFlight, 0xA1A2A3A4u);
  EXPECT_EQ(r.udwRangingID, 0xB1B2B3B4u);
  EXPECT_EQ(r.udwDateTime, 0xC1C2C3C4u);
  EXPECT_EQ(r.uwBatteryVoltage, 0x0D0E);
  EXPECT_EQ(r.udwFirmwareVersion, 0xF1F2F3F4u) << "format 0 keeps its firmware version at 34";
  EXPECT_TRUE(AllZero(r.rgubSynchronisedAnchorID));
  EXPECT_EQ(r.ulwTimeOfArrival, 0u);
  EXPECT_EQ(r.swReceiveSignalPower, 0);
  EXPECT_EQ(r.swDW1000ADirectPathQIRatio, 0);
  EXPECT_EQ(r.uwDW1000ADW1000BDistance, 0);
  EXPECT_EQ(r.ubAntennaType, 0);
}

TEST(RangingData, Format1CarriesTimeOfArrivalAndSynchronisedAnchor) {
  const Captured c = Decode(kFormat1, kFormat1.size());
  ASSERT_EQ(c.calls, 1);
  const Native::tRangingData& r = c.ranging;
  EXPECT_EQ(r.udwMessageFormat, 1u);
  EXPECT_EQ(r.udwTimeOfFlight, 0u) << "offsets 20-23 hold the time of arrival here";
  EXPECT_EQ(r.ulwTimeOfArrival, 0x0102030405060708u);
  EXPECT_EQ(r.udwRangingID, 0xB1B2B3B4u);
  EXPECT_EQ(r.udwDateTime, 0xC1C2C3C4u);
  EXPECT_EQ(r.uwBatteryVoltage, 0x0D0E);
  EXPECT_EQ(r.udwFirmwareVersion, 0xF1F2F3F4u);
  EXPECT_EQ(0, std::memcmp(r.rgubSynchronisedAnchorID, kSyncAnchor.data(), 8));
  // The bytes FF FF must be read as a signed value; taken as unsigned they would give 65535.
  EXPECT_EQ(r.swReceiveSignalPower, -1);
  EXPECT_EQ(r.sbDW1000ASHRPhase, 0);
  EXPECT_EQ(r.ubAntennaType, 0);
}

TEST(RangingData, Format2CarriesBothRadios) {
  const Captured c = Decode(kFormat2, kFormat2.size());
  ASSERT_EQ(c.calls, 1);
  const Native::tRangingData& r = c.ranging;
  EXPECT_EQ(r.udwMessageFormat, 2u);
  EXPECT_EQ(0, std::memcmp(r.rgubTagID, kTag.data(), 8));
  // The signed fields use values with the top bit set to check sign extension: 0x8001 is 32769 -
  // 65536 = -32767, 0xF0 is 240 - 256 = -16, and 0xFF9C further down is -100.
  EXPECT_EQ(r.swDW1000ADirectPathQIRatio, -32767);
  EXPECT_EQ(r.sbDW1000ASHRPhase, -16);
  EXPECT_EQ(r.swDW1000BDirectPathQIRatio, 0x1234);
  EXPECT_EQ(r.sbDW1000BSHRPhase, 0x7F);
  EXPECT_EQ(r.uwDW1000ADW1000BDistance, 0xABCD);
  EXPECT_EQ(r.udwRangingID, 0xB1B2B3B4u);
  EXPECT_EQ(r.udwDateTime, 0xC1C2C3C4u);
  EXPECT_EQ(r.uwBatteryVoltage, 0x0D0E);
  EXPECT_EQ(r.udwFirmwareVersion, 0xF1F2F3F4u);
  EXPECT_EQ(r.swReceiveSignalPower, -100);
  EXPECT_EQ(r.ubAntennaType, 3);
  EXPECT_EQ(r.udwTimeOfFlight, 0u);
  EXPECT_EQ(r.ulwTimeOfArrival, 0u);
  EXPECT_TRUE(AllZero(r.rgubSynchronisedAnchorID));
}

// Minimum lengths and optional tails: each payload is the full one cut short.
struct LengthCase {
  // Points at one of the shared full payloads. Building the list takes just the address; the bytes
  // are read when the test runs.
  const Bytes* payload;
  size_t length;
  bool called;
  // The four expected values matter only when `called` is true. A 0 stands for a field whose bytes
  // are not all within `length`.
  uint16_t battery;
  uint32_t firmware;
  int16_t power;
  uint8_t antenna;
};
class RangingLength : public testing::TestWithParam<LengthCase> {};

TEST_P(RangingLength, OptionalFieldsNeedTheirBytes) {
  const LengthCase& t = GetParam();
  const Captured c = Decode(*t.payload, t.length);
  ASSERT_EQ(c.calls, t.called ? 1 : 0);
  if (!t.called) return;
  EXPECT_EQ(c.ranging.uwBatteryVoltage, t.battery);
  EXPECT_EQ(c.ranging.udwFirmwareVersion, t.firmware);
  EXPECT_EQ(c.ranging.swReceiveSignalPower, t.power);
  EXPECT_EQ(c.ranging.ubAntennaType, t.antenna);
}

// The lengths sit on both sides of each limit. Format 0 needs 32 bytes; its battery voltage ends
// at 34 and its firmware at 38, so 37 bytes still give firmware 0. Format 1 needs 50 bytes and
// adds the power at 52. Format 2 needs 44, power included, and adds the antenna type at 45.
INSTANTIATE_TEST_SUITE_P(Cases, RangingLength,
                         testing::Values(LengthCase{&kFormat0, 31, false, 0, 0, 0, 0},
                                         LengthCase{&kFormat0, 32, true, 0, 0, 0, 0},
                                         LengthCase{&kFormat0, 33, true, 0, 0, 0, 0},
                                         LengthCase{&kFormat0, 34, true, 0x0D0E, 0, 0, 0},
                                         LengthCase{&kFormat0, 37, true, 0x0D0E, 0, 0, 0},
                                         LengthCase{&kFormat0, 38, true, 0x0D0E, 0xF1F2F3F4, 0, 0},
                                         LengthCase{&kFormat1, 49, false, 0, 0, 0, 0},
                                         LengthCase{&kFormat1, 50, true, 0x0D0E, 0xF1F2F3F4, 0, 0},
                                         LengthCase{&kFormat1, 51, true, 0x0D0E, 0xF1F2F3F4, 0, 0},
                                         LengthCase{&kFormat1, 52, true, 0x0D0E, 0xF1F2F3F4, -1, 0},
                                         LengthCase{&kFormat2, 43, false, 0, 0, 0, 0},
                                         LengthCase{&kFormat2, 44, true, 0x0D0E, 0xF1F2F3F4, -100, 0},
                                         LengthCase{&kFormat2, 45, true, 0x0D0E, 0xF1F2F3F4, -100, 3}));

TEST(RangingData, UnknownFormatsAndShortPayloadsProduceNoCall) {
  // With the format in front this makes 64 bytes, more than any of the three minimums, so a
  // refusal is due to the format alone.
  const Bytes long_tail = Filler(60);
  // The format is compared as a full 32-bit value. {1, 0, 0, 1} is 0x01000001, and a check of its
  // low byte alone would take it for format 1.
  for (const Bytes& format : {Bytes{3, 0, 0, 0}, Bytes{1, 0, 0, 1}, Bytes{0, 0, 0, 0x80}, Bytes{0xFF, 0xFF, 0xFF, 0xFF}}) {
    const Bytes payload = Cat({format, long_tail});
    EXPECT_EQ(Decode(payload, payload.size()).calls, 0) << int(format[0]) << " " << int(format[3]);
  }
  // Three bytes cannot even hold the format field.
  EXPECT_EQ(Decode(kFormat0, 3).calls, 0);
  EXPECT_EQ(Decode(kFormat0, 0).calls, 0);
}

TEST(RangingData, HandlerGetsPortAndTagAndMissingHandlerIsHarmless) {
  // Port and tag are different objects here, so mixing them up is noticed; `Decode` passes the
  // same address for both. With a null handler the count has to stay at 1.
  Captured c;
  int port = 0;
  Native::DecodeRangingData(kFormat0.data(), static_cast<uint32_t>(kFormat0.size()), &CaptureRanging, &port, &c);
  EXPECT_EQ(c.calls, 1);
  EXPECT_EQ(c.rtls, &port);
  Native::DecodeRangingData(kFormat0.data(), static_cast<uint32_t>(kFormat0.size()), nullptr, &port, &c);
  EXPECT_EQ(c.calls, 1);
}

}  // namespace
}  // namespace ulmara_test
