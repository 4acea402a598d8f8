#include "port/crc32.hpp"

#include <array>

namespace Ulmara {
namespace {

constexpr uint32_t kPoly = 0x04C11DB7u;

// Slicing-by-16: table k maps a byte to its CRC contribution k bytes ahead,
// so sixteen bytes are folded in per step with independent lookups (16 KB of
// tables, which stay in the first-level cache).
constexpr size_t kSlices = 16;
using Tables = std::array<std::array<uint32_t, 256>, kSlices>;

constexpr Tables MakeTables() {
  Tables t{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t r = b << 24;
    for (int i = 0; i < 8; ++i) r = (r & 0x80000000u) ? (r << 1) ^ kPoly : (r << 1);
    t[0][b] = r;
  }
  for (size_t k = 1; k < kSlices; ++k)
    for (uint32_t b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] << 8) ^ t[0][t[k - 1][b] >> 24];
  return t;
}

constexpr Tables kTables = MakeTables();

inline uint32_t LoadBE32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

}  // namespace

uint32_t Crc32Mpeg2(const uint8_t* data, size_t length) {
  uint32_t crc = 0xFFFFFFFFu;
  while (length >= 16) {
    const uint32_t a = crc ^ LoadBE32(data);
    const uint32_t b = LoadBE32(data + 4);
    const uint32_t c = LoadBE32(data + 8);
    const uint32_t d = LoadBE32(data + 12);
    crc = kTables[15][a >> 24] ^ kTables[14][(a >> 16) & 0xFF] ^ kTables[13][(a >> 8) & 0xFF] ^
          kTables[12][a & 0xFF] ^ kTables[11][b >> 24] ^ kTables[10][(b >> 16) & 0xFF] ^
          kTables[9][(b >> 8) & 0xFF] ^ kTables[8][b & 0xFF] ^ kTables[7][c >> 24] ^ kTables[6][(c >> 16) & 0xFF] ^
          kTables[5][(c >> 8) & 0xFF] ^ kTables[4][c & 0xFF] ^ kTables[3][d >> 24] ^ kTables[2][(d >> 16) & 0xFF] ^
          kTables[1][(d >> 8) & 0xFF] ^ kTables[0][d & 0xFF];
    data += 16;
    length -= 16;
  }
  // Frames are mostly short: one eight-byte step before the byte tail.
  if (length >= 8) {
    const uint32_t a = crc ^ LoadBE32(data);
    const uint32_t b = LoadBE32(data + 4);
    crc = kTables[7][a >> 24] ^ kTables[6][(a >> 16) & 0xFF] ^ kTables[5][(a >> 8) & 0xFF] ^ kTables[4][a & 0xFF] ^
          kTables[3][b >> 24] ^ kTables[2][(b >> 16) & 0xFF] ^ kTables[1][(b >> 8) & 0xFF] ^ kTables[0][b & 0xFF];
    data += 8;
    length -= 8;
  }
  while (length-- > 0) crc = (crc << 8) ^ kTables[0][(crc >> 24) ^ *data++];
  return crc;
}

uint32_t Crc32Mpeg2Bitwise(const uint8_t* data, size_t length) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < length; ++i) {
    crc ^= static_cast<uint32_t>(data[i]) << 24;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) ? (crc << 1) ^ kPoly : (crc << 1);
  }
  return crc;
}

}  // namespace Ulmara
