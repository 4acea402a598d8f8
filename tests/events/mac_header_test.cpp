// IEEE 802.15.4 MAC header parser: both frame-control forms, addressing
// modes, PAN id compression, the security bit and truncated frames.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "commands/harness.hpp"

namespace ulmara_test {
namespace {

using Native::MHP_Invalid;
using Native::MHP_Ok;
using Native::MHP_TooShort;
using Native::tMACFieldPosition;
using Native::tMACHeaderLayout;

// Marks a field that the frame does not carry. Offset 0 holds the frame control byte, so no real
// field can have this position.
constexpr tMACFieldPosition kNone{0, 0};

// The positions in `layout` are listed as sequence number, destination PAN id, destination
// address, source PAN id, source address and payload. Offsets count from the first byte of the
// frame, lengths are in bytes.
struct HeaderCase {
  std::string name;
  Bytes frame;
  uint8_t result;
  tMACHeaderLayout layout;  // checked only for MHP_Ok and MHP_Invalid
};

bool Same(const tMACFieldPosition& a, const tMACFieldPosition& b) {
  return a.ubOffset == b.ubOffset && a.uwLength == b.uwLength;
}
std::string Show(const tMACFieldPosition& f) {
  return "{" + std::to_string(f.ubOffset) + "," + std::to_string(f.uwLength) + "}";
}

// The same two bytes close frames of different content that are expected to parse, so the cases
// depend on the frame check sequence being there and not on its value.
const Bytes kFcs = {0xAA, 0xBB};
const Bytes kSource8 = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};

// Expected positions follow from the control bytes. 41 88 takes two, so the sequence number is at
// 2, the PAN id at 3, the addresses at 5 and 7 and the payload at 9; the 15-byte frame leaves 15 -
// 9 - 2 = 4 payload bytes. C5 takes one control byte, which moves the sequence number to 1.
std::vector<HeaderCase> Cases() {
  // A rejected frame has to report its positions as {0,0}. The security bit outranks the length:
  // 49 88 09 01 is too short for its addresses and still gives MHP_Invalid.
  const tMACHeaderLayout zero{kNone, kNone, kNone, kNone, kNone, kNone};
  return {
      {"blink C5 with 8-byte source, 20-byte body",
       Cat({{0xC5, 0x07}, kSource8, Filler(20), kFcs}),
       MHP_Ok,
       {{1, 1}, kNone, kNone, kNone, {2, 8}, {10, 20}}},
      {"blink bit 3 is not a security bit", Cat({{0xCD, 0x07}, kSource8, Filler(3), kFcs}), MHP_Ok,
       {{1, 1}, kNone, kNone, kNone, {2, 8}, {10, 3}}},
      {"blink with short destination and source", Cat({{0xA5, 0x01}, Filler(4), Filler(1), kFcs}), MHP_Ok,
       {{1, 1}, kNone, {2, 2}, kNone, {4, 2}, {6, 1}}},
      {"blink with reserved mode 1: no address", Cat({{0x55, 0x01}, Filler(2), kFcs}), MHP_Ok,
       {{1, 1}, kNone, kNone, kNone, kNone, {2, 2}}},
      {"data 41 88: compressed PAN, short addresses",
       Cat({{0x41, 0x88, 0x09}, Filler(6), {0x02, 0x05, 0x34, 0x12}, kFcs}),
       MHP_Ok,
       {{2, 1}, {3, 2}, {5, 2}, kNone, {7, 2}, {9, 4}}},
      {"data 01 88: source PAN id present", Cat({{0x01, 0x88, 0x09}, Filler(8), {0x02, 0x05, 0x34, 0x12}, kFcs}),
       MHP_Ok,
       {{2, 1}, {3, 2}, {5, 2}, {7, 2}, {9, 2}, {11, 4}}},
      {"data 41 CC: extended addresses", Cat({{0x41, 0xCC, 0x01}, Filler(18), kFcs}), MHP_Ok,
       {{2, 1}, {3, 2}, {5, 8}, kNone, {13, 8}, {21, 0}}},
      {"data 41 80: source only, compression still drops its PAN id", Cat({{0x41, 0x80, 0x01}, Filler(2), kFcs}),
       MHP_Ok,
       {{2, 1}, kNone, kNone, kNone, {3, 2}, {5, 0}}},
      {"data 01 80: source only with its PAN id", Cat({{0x01, 0x80, 0x01}, Filler(4), kFcs}), MHP_Ok,
       {{2, 1}, kNone, kNone, {3, 2}, {5, 2}, {7, 0}}},
      {"ack 02 00: sequence number only", Cat({{0x02, 0x00, 0x33}, kFcs}), MHP_Ok,
       {{2, 1}, kNone, kNone, kNone, kNone, {3, 0}}},
      {"data 41 04: reserved destination mode 1", Cat({{0x41, 0x04, 0x01}, Filler(1), kFcs}), MHP_Ok,
       {{2, 1}, kNone, kNone, kNone, kNone, {3, 1}}},
      {"security bit 49 88", Cat({{0x49, 0x88, 0x09}, Filler(6), Filler(4), kFcs}), MHP_Invalid, zero},
      {"security bit on a too-short frame", {0x49, 0x88, 0x09, 0x01}, MHP_Invalid, zero},
      {"frame type 4", Cat({{0x44, 0x88, 0x09}, Filler(10), kFcs}), MHP_Invalid, zero},
      {"frame type 6", Cat({{0x46, 0x88, 0x09}, Filler(10), kFcs}), MHP_Invalid, zero},
      {"frame type 7", Cat({{0x07}, Filler(10)}), MHP_Invalid, zero},
      {"two-byte control alone is cut at the control", {0x41}, MHP_TooShort, {}},
      {"no sequence number", {0x41, 0x88}, MHP_TooShort, {}},
      {"short control without sequence number", {0xC5}, MHP_TooShort, {}},
      {"ends inside the destination PAN id", {0x41, 0x88, 0x09, 0x01}, MHP_TooShort, {}},
      {"ends inside the destination address", {0x41, 0x88, 0x09, 0x01, 0x02, 0x03}, MHP_TooShort, {}},
      {"ends inside the source address", Cat({{0x41, 0x88, 0x09}, Filler(5)}), MHP_TooShort, {}},
      {"blink ends inside the 8-byte source", Cat({{0xC5, 0x07}, Filler(7)}), MHP_TooShort, {}},
      {"header complete, one byte of FCS", Cat({{0x41, 0x88, 0x09}, Filler(6), {0xAA}}), MHP_TooShort, {}},
      {"blink header complete, no FCS", Cat({{0xC5, 0x07}, kSource8}), MHP_TooShort, {}},
  };
}

class MACHeader : public testing::TestWithParam<HeaderCase> {};

TEST_P(MACHeader, Layout) {
  const HeaderCase& t = GetParam();
  tMACHeaderLayout layout;
  // The pattern makes a position the parser left unwritten show up as 0x5A bytes, where a zeroed
  // layout would let it pass as an absent field.
  std::memset(&layout, 0x5A, sizeof(layout));
  // An exact-size copy, so a read past the frame is caught by the sanitizer.
  Bytes frame = t.frame;
  const uint8_t result = Native::ParseMACHeader(frame.data(), &layout, static_cast<uint16_t>(frame.size()));
  ASSERT_EQ(result, t.result);

  // The loop steps through the layout as six consecutive positions, so the member order of
  // tMACHeaderLayout, the expected lists and `names` have to agree.
  const tMACFieldPosition* got = &layout.stSequenceNumber;
  const tMACFieldPosition* want = &t.layout.stSequenceNumber;
  static const char* const names[] = {"sequence", "dst PAN", "dst addr", "src PAN", "src addr", "payload"};
  for (int i = 0; i < 6; ++i) {
    if (result != MHP_TooShort) {
      EXPECT_TRUE(Same(got[i], want[i])) << names[i] << ": " << Show(got[i]) << " want " << Show(want[i]);
    } else if (got[i].ubOffset != 0) {
      // A too-short layout is not to be used, but whatever it places lies inside the frame.
      EXPECT_LE(got[i].ubOffset + got[i].uwLength, frame.size()) << names[i];
    }
  }
  // Two bytes remain for the frame check sequence. The A5 frame has 9 bytes with its payload at 6
  // and of length 1, and 6 + 1 + 2 = 9.
  if (result == MHP_Ok) {
    EXPECT_EQ(layout.stMACPayload.ubOffset + layout.stMACPayload.uwLength + 2u, frame.size())
        << "the payload ends where the frame check sequence begins";
  }
}

// Tests are named by index because the descriptive names contain spaces and punctuation, which
// GoogleTest does not accept in a test name. Inserting a case renumbers those behind it.
INSTANTIATE_TEST_SUITE_P(Frames, MACHeader, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<HeaderCase>& info) { return "case" + std::to_string(info.index); });

// Here MHP_Invalid must leave the layout as it was, unlike the result for a rejected frame, whose
// positions are zeroed. The frame is a complete 12-byte blink, so each call has just one bad
// argument.
TEST(MACHeaderArguments, NoFrameNoLayoutOrEmptyFrameLeaveTheLayoutUntouched) {
  const Bytes frame = Cat({{0xC5, 0x07}, kSource8, kFcs});
  tMACHeaderLayout layout;
  std::memset(&layout, 0x5A, sizeof(layout));
  tMACHeaderLayout before = layout;
  EXPECT_EQ(Native::ParseMACHeader(nullptr, &layout, 12), MHP_Invalid);
  EXPECT_EQ(Native::ParseMACHeader(frame.data(), nullptr, 12), MHP_Invalid);
  EXPECT_EQ(Native::ParseMACHeader(frame.data(), &layout, 0), MHP_Invalid);
  EXPECT_EQ(0, std::memcmp(&layout, &before, sizeof(layout)));
}

}  // namespace
}  // namespace ulmara_test
