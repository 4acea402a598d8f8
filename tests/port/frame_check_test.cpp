// The frame check: flags, minimum lengths per checksum type, checksum
// verification, relay header, and the body and relay triple that pass.
// Frames are checked from buffers of exactly their size.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "port/frame_check.hpp"
#include "port/reassembler.hpp"

namespace Ulmara {
namespace {

using Bytes_ = std::vector<uint8_t>;

/// What passed the check, or nullopt when the frame was dropped.
struct Passed {
  Bytes_ body;
  std::optional<tRelay> relay;
};
std::optional<Passed> Check(const Bytes_& frame) {
  const Bytes_ exact(frame);
  frame::tCheckedFrame checked;
  if (!frame::CheckFrame(exact.data(), static_cast<uint32_t>(exact.size()), checked)) return std::nullopt;
  Passed p{Bytes_(checked.body, checked.body + checked.length), std::nullopt};
  if (checked.relayed) p.relay = checked.relay;
  return p;
}

/// The relay triple of the header bytes below: destination 31.., relay 21.., source 11...
tRelay SampleRelay() {
  tRelay r;
  for (uint8_t i = 0; i < 8; ++i) {
    r.stSourceAddress.rgubMAC64()[i] = static_cast<uint8_t>(0x11 + i);
    r.stRelayAddress.rgubMAC64()[i] = static_cast<uint8_t>(0x21 + i);
    r.stDestinationAddress.rgubMAC64()[i] = static_cast<uint8_t>(0x31 + i);
  }
  return r;
}

struct CheckCase {
  const char* name;
  Bytes_ frame;
  std::optional<Bytes_> body;  // what the dispatcher receives; nullopt = dropped
};

class FrameCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(FrameCheck, DropsOrPassesTheBody) {
  const CheckCase& c = GetParam();
  const auto passed = Check(c.frame);
  ASSERT_EQ(passed.has_value(), c.body.has_value());
  if (!c.body) return;
  EXPECT_EQ(passed->body, *c.body);
  EXPECT_FALSE(passed->relay.has_value());
}

const Bytes_ kBody = {0x34, 0x12, 0x00};

INSTANTIATE_TEST_SUITE_P(
    Flags, FrameCheck,
    ::testing::Values(CheckCase{"plain", {0x00, 0x06, 0x00, 0x34, 0x12, 0x00}, kBody},
                      // Bit 3 carries nothing.
                      CheckCase{"bit3_ignored", {0x08, 0x06, 0x00, 0x34, 0x12, 0x00}, kBody},
                      // Bit 2 set: dropped whatever the rest says.
                      CheckCase{"bit2_type0", {0x04, 0x06, 0x00, 0x34, 0x12, 0x00}, std::nullopt},
                      CheckCase{"bit2_type1", {0x05, 0x07, 0x00, 0x34, 0x12, 0x00, 0x00}, std::nullopt},
                      CheckCase{"bit2_type2", {0x06, 0x08, 0x00, 0x34, 0x12, 0x00, 0x00, 0x00}, std::nullopt},
                      CheckCase{"bit2_type3", {0x07, 0x0A, 0x00, 0x34, 0x12, 0x00, 0x55, 0xAF, 0x8C, 0x76}, std::nullopt},
                      CheckCase{"bit5", {0x20, 0x06, 0x00, 0x34, 0x12, 0x00}, std::nullopt},
                      CheckCase{"bit6", {0x40, 0x06, 0x00, 0x34, 0x12, 0x00}, std::nullopt},
                      CheckCase{"bit7", {0x80, 0x06, 0x00, 0x34, 0x12, 0x00}, std::nullopt},
                      CheckCase{"bit3_and_5", {0x28, 0x06, 0x00, 0x34, 0x12, 0x00}, std::nullopt},
                      CheckCase{"all_high", {0xE0, 0x06, 0x00, 0x34, 0x12, 0x00}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Checksums, FrameCheck,
    ::testing::Values(
        // Type 1: the last byte must be zero and is not part of the body.
        CheckCase{"byte_zero", {0x01, 0x07, 0x00, 0x34, 0x12, 0x00, 0x00}, kBody},
        CheckCase{"byte_one", {0x01, 0x07, 0x00, 0x34, 0x12, 0x00, 0x01}, std::nullopt},
        // Type 2: the last two bytes must be zero.
        CheckCase{"word_zero", {0x02, 0x08, 0x00, 0x34, 0x12, 0x00, 0x00, 0x00}, kBody},
        CheckCase{"word_0001", {0x02, 0x08, 0x00, 0x34, 0x12, 0x00, 0x00, 0x01}, std::nullopt},
        CheckCase{"word_0100", {0x02, 0x08, 0x00, 0x34, 0x12, 0x00, 0x01, 0x00}, std::nullopt},
        // Type 3: CRC-32/MPEG-2 of the bytes before it, most significant first.
        CheckCase{"crc_good", {0x03, 0x0A, 0x00, 0x34, 0x12, 0x00, 0x55, 0xAF, 0x8C, 0x76}, kBody},
        CheckCase{"crc_little_endian", {0x03, 0x0A, 0x00, 0x34, 0x12, 0x00, 0x76, 0x8C, 0xAF, 0x55}, std::nullopt},
        // Bit 3 is inside the CRC like every other header bit.
        CheckCase{"crc_bit3", {0x0B, 0x0A, 0x00, 0x34, 0x12, 0x00, 0x8C, 0xEF, 0xE7, 0xB6}, kBody},
        // A checksum-less frame is not checked: trailing bytes are body.
        CheckCase{"none_keeps_tail", {0x00, 0x07, 0x00, 0x34, 0x12, 0x00, 0x01}, Bytes_{0x34, 0x12, 0x00, 0x01}}),
    [](const auto& info) { return std::string(info.param.name); });

// Below the smallest length of each type nothing passes; a check that
// skipped these would compute a body end before the header.
INSTANTIATE_TEST_SUITE_P(
    MinimumLengths, FrameCheck,
    ::testing::Values(CheckCase{"none_4", {0x00, 0x04, 0x00, 0x34}, std::nullopt},
                      CheckCase{"none_0", {0x00, 0x00, 0x00, 0x34}, std::nullopt},
                      CheckCase{"byte_4", {0x01, 0x04, 0x00, 0x00}, std::nullopt},
                      CheckCase{"word_5", {0x02, 0x05, 0x00, 0x00, 0x00}, std::nullopt},
                      CheckCase{"crc_7", {0x03, 0x07, 0x00, 0x34, 0x12, 0x00, 0x00}, std::nullopt},
                      // 8 bytes is the smallest CRC frame: passes, with a 1-byte body (which the
                      // dispatcher ignores).
                      CheckCase{"crc_8", {0x03, 0x08, 0x00, 0x34, 0x6E, 0x80, 0x10, 0x61}, Bytes_{0x34}}),
    [](const auto& info) { return std::string(info.param.name); });

// The relay header: 26 bytes of header and length cannot hold it; the body
// starts at byte 27; bytes 1-8 are the destination, 17-24 the source.
TEST(FrameCheckRelay, LengthsAndTripleOrder) {
  const Bytes_ header = {0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38,   // destination
                         0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28,   // relay
                         0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};  // source
  auto relayFrame = [&](uint8_t flags, uint8_t length, const Bytes_& tail) {
    Bytes_ f = {flags};
    f.insert(f.end(), header.begin(), header.end());
    f.push_back(length);
    f.push_back(0x00);
    f.insert(f.end(), tail.begin(), tail.end());
    f.resize(length);
    return f;
  };
  EXPECT_FALSE(Check(relayFrame(0x10, 26, {})));
  // From 27 bytes on the frame passes; a body shorter than an id is the
  // dispatcher's to ignore.
  for (uint8_t length : {27, 28}) {
    const auto passed = Check(relayFrame(0x10, length, {0x34}));
    ASSERT_TRUE(passed) << int(length);
    EXPECT_EQ(passed->body.size(), length - 27u);
  }

  auto expectBody = [&](const Bytes_& frame, const Bytes_& body) {
    const auto passed = Check(frame);
    ASSERT_TRUE(passed);
    EXPECT_EQ(passed->body, body);
    EXPECT_EQ(passed->relay, std::optional<tRelay>(SampleRelay()));
  };
  expectBody(relayFrame(0x10, 30, {0x34, 0x12, 0x00}), {0x34, 0x12, 0x00});
  // Flags 0x18 is read as 0x10.
  expectBody(relayFrame(0x18, 30, {0x34, 0x12, 0x07}), {0x34, 0x12, 0x07});

  // A CRC relay frame whose body end falls before byte 27 is dropped even
  // though its CRC is right (the source's last byte is chosen to make the
  // CRC's top byte equal the length field's high byte 0x00).
  Bytes_ shortCrc = relayFrame(0x13, 30, {0xB2, 0x93, 0x9E});
  shortCrc[24] = 0xB8;
  EXPECT_FALSE(Check(shortCrc));
  // The same frame, long enough and with its CRC: the body lies between header and CRC.
  expectBody(relayFrame(0x13, 34, {0x34, 0x12, 0x00, 0x8D, 0xA0, 0x12, 0x6E}), {0x34, 0x12, 0x00});
}

// The worked received frame: type 3, id 0x8001, its flag 0 behind the id.
const Bytes_ kWorkedCrcFrame = {0x03, 0x0A, 0x00, 0x01, 0x80, 0x00, 0x47, 0xA5, 0x17, 0xF9};

/// Checks every frame the reassembler completes and keeps the bodies that pass.
struct CheckingSink : IFrameSink {
  void RxFrame(const uint8_t* frame, uint32_t length) override {
    frame::tCheckedFrame checked;
    if (frame::CheckFrame(frame, length, checked)) passed.emplace_back(checked.body, checked.body + checked.length);
  }
  std::vector<Bytes_> passed;
};

// Any single changed bit before or inside the CRC drops the frame. The frame
// goes through the reassembler with zero padding behind it, so that a
// changed length field still gets as many bytes as it asks for.
TEST(FrameCheckCrc, WorkedFramePassesAndEverySingleBitFlipIsDropped) {
  auto passedOf = [](Bytes_ stream) {
    stream.resize(stream.size() + 40000, 0x00);  // zero bytes form 4-byte frames of length 0, all dropped
    CReassembler reassembler;
    CheckingSink sink;
    reassembler.RxBlock(stream.data(), static_cast<uint32_t>(stream.size()), sink);
    return sink.passed;
  };
  EXPECT_EQ(passedOf(kWorkedCrcFrame), (std::vector<Bytes_>{{0x01, 0x80, 0x00}}));
  for (size_t bit = 0; bit < kWorkedCrcFrame.size() * 8; ++bit) {
    Bytes_ stream = kWorkedCrcFrame;
    stream[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    EXPECT_TRUE(passedOf(stream).empty()) << "bit " << bit;
  }
}

}  // namespace
}  // namespace Ulmara
