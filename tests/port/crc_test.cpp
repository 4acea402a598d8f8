#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "port/crc32.hpp"

namespace Ulmara {
namespace {

TEST(Crc32Mpeg2, CheckValuesOfBothForms) {
  const auto* check = reinterpret_cast<const uint8_t*>("123456789");
  EXPECT_EQ(Crc32Mpeg2(check, 9), 0x0376E6E7u);
  EXPECT_EQ(Crc32Mpeg2Bitwise(check, 9), 0x0376E6E7u);
  // The worked received frame: CRC over its first six bytes.
  const uint8_t frame[] = {0x03, 0x0A, 0x00, 0x01, 0x80, 0x00};
  EXPECT_EQ(Crc32Mpeg2(frame, sizeof frame), 0x47A517F9u);
  // Nothing fed: the initial register, no final XOR.
  EXPECT_EQ(Crc32Mpeg2(frame, 0), 0xFFFFFFFFu);
}

// The sliced table loop and the byte tail must agree with the definition for
// every length and every alignment of the start.
TEST(Crc32Mpeg2, TableMatchesBitwiseOnRandomLengthsAndOffsets) {
  std::mt19937 rng(20240611);
  std::vector<uint8_t> buffer(4096 + 16);
  for (auto& b : buffer) b = static_cast<uint8_t>(rng());
  for (size_t length = 0; length <= 64; ++length)
    for (size_t offset = 0; offset < 8; ++offset)
      ASSERT_EQ(Crc32Mpeg2(buffer.data() + offset, length), Crc32Mpeg2Bitwise(buffer.data() + offset, length))
          << "length " << length << " offset " << offset;
  std::uniform_int_distribution<size_t> anyLength(0, 4096);
  std::uniform_int_distribution<size_t> anyOffset(0, 15);
  for (int i = 0; i < 300; ++i) {
    const size_t length = anyLength(rng), offset = anyOffset(rng);
    ASSERT_EQ(Crc32Mpeg2(buffer.data() + offset, length), Crc32Mpeg2Bitwise(buffer.data() + offset, length))
        << "length " << length << " offset " << offset;
  }
}

// Runs of 0x00 and 0xFF stress the top-byte indexing of every slice table.
TEST(Crc32Mpeg2, TableMatchesBitwiseOnConstantRuns) {
  for (uint8_t fill : {uint8_t{0x00}, uint8_t{0xFF}, uint8_t{0x80}, uint8_t{0x01}}) {
    std::vector<uint8_t> run(1000, fill);
    for (size_t length : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 1000u})
      EXPECT_EQ(Crc32Mpeg2(run.data(), length), Crc32Mpeg2Bitwise(run.data(), length))
          << "fill " << int(fill) << " length " << length;
  }
}

}  // namespace
}  // namespace Ulmara
