// CRC-32/MPEG-2: polynomial 0x04C11DB7, initial 0xFFFFFFFF, no reflection,
// no final XOR. Check value over "123456789": 0x0376E6E7.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Ulmara {

/// Table-driven (slicing-by-16).
uint32_t Crc32Mpeg2(const uint8_t* data, size_t length);
/// Bit by bit, the definition itself; the reference for tests and benchmarks.
uint32_t Crc32Mpeg2Bitwise(const uint8_t* data, size_t length);

}  // namespace Ulmara
