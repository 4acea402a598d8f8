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

std::vector<tCrc32Kernel> AvailableKernels() {
  std::vector<tCrc32Kernel> kernels;
  for (int k = CRCK_Table; k < CRCK_Count; ++k)
    if (Crc32Mpeg2KernelAvailable(static_cast<tCrc32Kernel>(k))) kernels.push_back(static_cast<tCrc32Kernel>(k));
  return kernels;
}

// Every form this processor runs, and the dispatching entry point, against the
// definition: every length up to past four steps of the widest form (so every
// short form from 16 bytes, each head of 0 to 15 bytes before one to three
// whole blocks, every main loop, single-register loop, lane fold and tail is
// taken), at every start alignment a 64-byte load can meet, over random bytes,
// from the initial register and from another one (as the second piece of a
// buffer fed in pieces starts; the register reaches past a head shorter than
// four bytes). The reference for each start is the bit-by-bit register after
// each byte, so it costs one pass per start and register.
TEST(Crc32Mpeg2, EveryFormMatchesTheDefinitionAtEveryLengthAndAlignment) {
  constexpr size_t kMaxLength = 1200, kAlignments = 64;
  std::mt19937 rng(20240611);
  std::vector<uint8_t> buffer(kMaxLength + kAlignments);
  for (auto& b : buffer) b = static_cast<uint8_t>(rng());
  const std::vector<tCrc32Kernel> kernels = AvailableKernels();
  std::printf("forms run here:");
  for (tCrc32Kernel k : kernels) std::printf(" %s", Crc32Mpeg2KernelName(k));
  std::printf(" (chosen: %s)\n", Crc32Mpeg2KernelName(Crc32Mpeg2ChosenKernel()));

  std::vector<uint32_t> reference(kMaxLength + 1);
  for (size_t offset = 0; offset < kAlignments; ++offset) {
    const uint8_t* data = buffer.data() + offset;
    for (uint32_t start : {kCrc32Mpeg2Initial, static_cast<uint32_t>(rng())}) {
      reference[0] = start;
      for (size_t length = 1; length <= kMaxLength; ++length)
        reference[length] = Crc32Mpeg2Update(reference[length - 1], data + length - 1, 1);
      if (start == kCrc32Mpeg2Initial) {
        ASSERT_EQ(reference[kMaxLength], Crc32Mpeg2Bitwise(data, kMaxLength));
      }
      for (size_t length = 0; length <= kMaxLength; ++length) {
        ASSERT_EQ(Crc32Mpeg2Update(start, data, length), reference[length])
            << "length " << length << " offset " << offset << " register " << start;
        for (tCrc32Kernel k : kernels)
          ASSERT_EQ(Crc32Mpeg2With(k, start, data, length), reference[length])
              << Crc32Mpeg2KernelName(k) << " length " << length << " offset " << offset << " register " << start;
      }
    }
  }
}

// Long buffers of random length, and runs of constant bytes (they stress the
// top-byte indexing of the tables and the all-zero / all-one lanes of the
// folding); a starting register other than the initial one, as a buffer fed in
// pieces has.
TEST(Crc32Mpeg2, EveryFormMatchesTheDefinitionOnLongRandomAndConstantBuffers) {
  std::mt19937 rng(7);
  std::vector<uint8_t> random(70000);
  for (auto& b : random) b = static_cast<uint8_t>(rng());
  std::vector<std::vector<uint8_t>> buffers{random};
  for (uint8_t fill : {uint8_t{0x00}, uint8_t{0xFF}, uint8_t{0x80}, uint8_t{0x01}})
    buffers.emplace_back(5000, fill);
  std::uniform_int_distribution<size_t> anyOffset(0, 63);
  for (const auto& buffer : buffers) {
    for (int i = 0; i < 8; ++i) {
      const size_t offset = anyOffset(rng);
      const size_t length = std::uniform_int_distribution<size_t>(0, buffer.size() - offset)(rng);
      const uint8_t* data = buffer.data() + offset;
      const uint32_t expected = Crc32Mpeg2Bitwise(data, length);
      const size_t cut = length / 3;
      const uint32_t head = Crc32Mpeg2Bitwise(data, cut);
      for (tCrc32Kernel k : AvailableKernels()) {
        EXPECT_EQ(Crc32Mpeg2With(k, kCrc32Mpeg2Initial, data, length), expected)
            << Crc32Mpeg2KernelName(k) << " fill " << int(buffer[0]) << " length " << length;
        EXPECT_EQ(Crc32Mpeg2With(k, head, data + cut, length - cut), expected)
            << Crc32Mpeg2KernelName(k) << " from a register, length " << length;
      }
      EXPECT_EQ(Crc32Mpeg2Update(Crc32Mpeg2(data, cut), data + cut, length - cut), expected);
    }
  }
}

}  // namespace
}  // namespace Ulmara
