// The frame check (RxFrame): flags, minimum lengths per checksum type,
// checksum verification, relay header, and what reaches the dispatcher.
// Frames go to RxFrame from buffers of exactly their size; the body that
// passes is observed through the custom-command handler (id 0x1234 belongs to
// no command).
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "commands/capture.hpp"  // the dispatcher behind the check records what passed

namespace Ulmara::test {
namespace {

using Bytes_ = std::vector<uint8_t>;

struct CheckCase {
  const char* name;
  Bytes_ frame;
  std::optional<Bytes_> body;  // what the dispatcher receives; nullopt = dropped
};

class FrameCheck : public PortTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(FrameCheck, DropsOrPassesTheBody) {
  port.SetResultHandlerCustomCommand(&OnCustom);
  const CheckCase& c = GetParam();
  Check(c.frame);
  if (!c.body) {
    EXPECT_TRUE(g_calls.empty());
    return;
  }
  ASSERT_EQ(g_calls.size(), 1u);
  Bytes_ body = {static_cast<uint8_t>(g_calls[0].id), static_cast<uint8_t>(g_calls[0].id >> 8)};
  body.insert(body.end(), g_calls[0].data.begin(), g_calls[0].data.end());
  EXPECT_EQ(body, *c.body);
  EXPECT_FALSE(g_calls[0].relay.has_value());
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

// Below the smallest length of each type nothing is dispatched; a check that
// skipped these would compute a body end before the header.
INSTANTIATE_TEST_SUITE_P(
    MinimumLengths, FrameCheck,
    ::testing::Values(CheckCase{"none_4", {0x00, 0x04, 0x00, 0x34}, std::nullopt},
                      CheckCase{"none_0", {0x00, 0x00, 0x00, 0x34}, std::nullopt},
                      CheckCase{"byte_4", {0x01, 0x04, 0x00, 0x00}, std::nullopt},
                      CheckCase{"word_5", {0x02, 0x05, 0x00, 0x00, 0x00}, std::nullopt},
                      CheckCase{"crc_7", {0x03, 0x07, 0x00, 0x34, 0x12, 0x00, 0x00}, std::nullopt},
                      // 8 bytes is the smallest CRC frame: passes, with a 1-byte body (ignored).
                      CheckCase{"crc_8", {0x03, 0x08, 0x00, 0x34, 0x6E, 0x80, 0x10, 0x61}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The relay header: 26 bytes of header and length cannot hold it; the body
// starts at byte 27; bytes 1-8 are the destination, 17-24 the source.
TEST_F(PortTest, RelayFrameLengthsAndTripleOrder) {
  port.SetResultHandlerCustomCommand(&OnCustom);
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
  Check(relayFrame(0x10, 26, {}));
  Check(relayFrame(0x10, 27, {}));
  Check(relayFrame(0x10, 28, {0x34}));
  EXPECT_TRUE(g_calls.empty());  // no body, or an id alone

  Check(relayFrame(0x10, 30, {0x34, 0x12, 0x00}));
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].id, 0x1234);
  EXPECT_EQ(g_calls[0].data, Bytes_{0x00});
  ASSERT_TRUE(g_calls[0].relay.has_value());
  EXPECT_EQ(*g_calls[0].relay, SampleRelay());

  // Flags 0x18 is read as 0x10.
  Check(relayFrame(0x18, 30, {0x34, 0x12, 0x07}));
  ASSERT_EQ(g_calls.size(), 2u);
  EXPECT_EQ(g_calls[1].data, Bytes_{0x07});
  EXPECT_EQ(*g_calls[1].relay, SampleRelay());

  // A CRC relay frame whose body end falls before byte 27 is dropped even
  // though its CRC is right (the source's last byte is chosen to make the
  // CRC's top byte equal the length field's high byte 0x00).
  Bytes_ shortCrc = relayFrame(0x13, 30, {0xB2, 0x93, 0x9E});
  shortCrc[24] = 0xB8;
  Check(shortCrc);
  EXPECT_EQ(g_calls.size(), 2u);
  // The same frame, long enough and with its CRC: the body lies between header and CRC.
  Check(relayFrame(0x13, 34, {0x34, 0x12, 0x00, 0x8D, 0xA0, 0x12, 0x6E}));
  ASSERT_EQ(g_calls.size(), 3u);
  EXPECT_EQ(g_calls[2].data, Bytes_{0x00});
  EXPECT_EQ(*g_calls[2].relay, SampleRelay());
}

// The worked received frame: type 3, id 0x8001, one byte behind the id.
const Bytes_ kWorkedCrcFrame = {0x03, 0x0A, 0x00, 0x01, 0x80, 0x00, 0x47, 0xA5, 0x17, 0xF9};

TEST_F(PortTest, WorkedCrcFrameReachesItsHandler) {
  port.SetResultHandlerGetNetworkInformation(&OnGetNetworkInformation);
  Check(kWorkedCrcFrame);
  ASSERT_EQ(g_calls.size(), 1u);
  // Body 01 80 00: the answer's flag is 0 and no data came; 0x8001 keeps the flag.
  EXPECT_EQ(g_calls[0].flag, TVLRF_NoError);
  EXPECT_FALSE(g_calls[0].text.has_value());
  EXPECT_FALSE(g_calls[0].relay.has_value());
}

// Any single changed bit before or inside the CRC drops the frame. The frame
// goes through the reassembler with zero padding behind it, so that a
// changed length field still gets as many bytes as it asks for.
TEST(FrameCheckCrc, EverySingleBitFlipIsDropped) {
  for (size_t bit = 0; bit < kWorkedCrcFrame.size() * 8; ++bit) {
    g_calls.clear();
    CMemoryPort port(kTag);
    port.SetResultHandlerGetNetworkInformation(&OnGetNetworkInformation);
    port.SetResultHandlerCustomCommand(&OnCustom);
    Bytes_ stream = kWorkedCrcFrame;
    stream[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    stream.resize(stream.size() + 40000, 0x00);  // zero bytes form 4-byte frames of length 0, all dropped
    port.Feed(stream);
    EXPECT_TRUE(g_calls.empty()) << "bit " << bit;
  }
  g_calls.clear();
  CMemoryPort port(kTag);
  port.SetResultHandlerGetNetworkInformation(&OnGetNetworkInformation);
  Bytes_ stream = kWorkedCrcFrame;
  stream.resize(stream.size() + 40000, 0x00);
  port.Feed(stream);
  EXPECT_EQ(g_calls.size(), 1u);
  g_calls.clear();
}

}  // namespace
}  // namespace Ulmara::test
