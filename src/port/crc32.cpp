#include "port/crc32.hpp"

#include <array>
#include <atomic>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ULMARA_CRC_FOLDING 1
#include <immintrin.h>
#endif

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

uint32_t TableUpdate(uint32_t crc, const uint8_t* data, size_t length) {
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

using Kernel = uint32_t (*)(uint32_t crc, const uint8_t* data, size_t length);

#ifdef ULMARA_CRC_FOLDING

// Carry-less-multiply folding. The bytes, read as one polynomial (first byte's
// top bit the highest power), are kept as a 128-bit remainder R congruent to
// what has been read modulo P. A 16-byte block is loaded byte-reversed, so that
// bit i of the register is the coefficient of x^i. Moving R = H·x^64 + L ahead
// by D bits is H·(x^(D+64) mod P) + L·(x^D mod P): two 64×32-bit carry-less
// products, XORed into the block that lies D bits on. A tail of t < 16 bytes
// shifts R up by t bytes (the bytes pushed out above bit 127 fold back by 128
// bits) and takes the tail into the bytes freed below. The CRC is then
// R·x^32 mod P: two folds bring it to 64 bits, a Barrett reduction to 32.
// The starting register is XORed into the first four bytes: the CRC is linear,
// and that is exactly how a register enters the bytes after it.

constexpr size_t kFoldStart = kCrc32FoldMinimum;

/// x^n mod P.
constexpr uint64_t XPowMod(unsigned n) {
  uint64_t r = 1;
  for (unsigned i = 0; i < n; ++i) {
    r <<= 1;
    if (r & 0x100000000u) r ^= 0x100000000u | kPoly;
  }
  return r;
}

/// The quotient of x^64 by P (33 bits), for the Barrett reduction.
constexpr uint64_t BarrettQuotient() {
  constexpr uint64_t p = 0x100000000u | kPoly;
  uint64_t q = 0, top = uint64_t{1} << 32;  // bits 32..64 of what is left of x^64
  for (int s = 32; s >= 0; --s) {
    if ((top >> s) & 1) {
      q |= uint64_t{1} << s;
      top ^= p >> (32 - s);
    }
  }
  return q;
}
static_assert(BarrettQuotient() == 0x104D101DFu);

/// The constant pair that moves a 128-bit lane ahead by `bits`.
struct FoldConstants {
  uint64_t low, high;
};
constexpr FoldConstants Ahead(unsigned bits) { return {XPowMod(bits), XPowMod(bits + 64)}; }
constexpr FoldConstants k128 = Ahead(128), k256 = Ahead(256), k512 = Ahead(512),
                        k1024 = Ahead(1024), k2048 = Ahead(2048);
/// 128 to 96 bits (x^96), 96 to 64 (x^64); then the quotient and P itself.
constexpr FoldConstants kTo64 = {XPowMod(96), XPowMod(64)};
constexpr FoldConstants kBarrett = {BarrettQuotient(), 0x100000000u | kPoly};

// Shuffle controls for a tail of t bytes, read at an offset of t: from
// kShift + 16 - t, "up by t bytes"; from kShift + 32 - t, "down by 16 - t
// bytes"; from kLowBytes + 16 - t, the low t bytes kept.
alignas(16) constexpr uint8_t kShift[48] = {
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,  //
    0,    1,    2,    3,    4,    5,    6,    7,    8,    9,    10,   11,   12,   13,   14,   15,    //
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};
// From kHead + 16 - t: the first t bytes of an unreversed load, reversed into
// the low t bytes.
alignas(16) constexpr uint8_t kHead[32] = {
    15,   14,   13,   12,   11,   10,   9,    8,    7,    6,    5,    4,    3,    2,    1,    0,  //
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};
alignas(16) constexpr uint8_t kLowBytes[32] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  //
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0};

#define ULMARA_TARGET_128 __attribute__((target("pclmul,ssse3")))
#define ULMARA_TARGET_256 __attribute__((target("pclmul,ssse3,avx2,vpclmulqdq")))
#define ULMARA_TARGET_512 __attribute__((target("pclmul,ssse3,avx2,vpclmulqdq,avx512f,avx512bw")))

ULMARA_TARGET_128 inline __m128i LoadU(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
ULMARA_TARGET_128 inline __m128i Load128(const uint8_t* p) {
  const __m128i reverse = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  return _mm_shuffle_epi8(LoadU(p), reverse);
}
ULMARA_TARGET_128 inline __m128i Constants128(FoldConstants k) {
  return _mm_set_epi64x(static_cast<long long>(k.high), static_cast<long long>(k.low));
}
ULMARA_TARGET_128 inline __m128i Fold128(__m128i r, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(r, k, 0x11), _mm_clmulepi64_si128(r, k, 0x00));
}
ULMARA_TARGET_128 inline __m128i StartRegister(uint32_t crc) { return _mm_set_epi32(static_cast<int>(crc), 0, 0, 0); }

/// R·x^32 mod P, the CRC of everything R stands for.
ULMARA_TARGET_128 inline uint32_t Reduce128(__m128i r) {
  const __m128i k = Constants128(kTo64), b = Constants128(kBarrett);
  // H·x^96 + L·x^32 → 96 bits; its top 32 bits ·x^64 → 64 bits.
  __m128i s = _mm_xor_si128(_mm_clmulepi64_si128(r, k, 0x01), _mm_slli_si128(_mm_move_epi64(r), 4));
  s = _mm_xor_si128(_mm_clmulepi64_si128(s, k, 0x11), _mm_move_epi64(s));
  // Barrett: q = floor(S / P) from the top 32 bits; S - q·P is the remainder.
  const __m128i q = _mm_srli_epi64(_mm_clmulepi64_si128(_mm_srli_epi64(s, 32), b, 0x00), 32);
  return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_xor_si128(s, _mm_clmulepi64_si128(q, b, 0x10))));
}

/// From one 128-bit remainder: the remaining 16-byte blocks, then the tail.
/// At least 16 bytes lie before `p` (the tail is read as the last 16).
ULMARA_TARGET_128 inline uint32_t Finish128(__m128i r, const uint8_t* p, size_t n) {
  const __m128i k = Constants128(k128);
  for (; n >= 16; p += 16, n -= 16) r = _mm_xor_si128(Fold128(r, k), Load128(p));
  if (n > 0) {
    const __m128i up = _mm_shuffle_epi8(r, LoadU(kShift + 16 - n));
    const __m128i out = _mm_shuffle_epi8(r, LoadU(kShift + 32 - n));
    const __m128i tail = _mm_and_si128(Load128(p + n - 16), LoadU(kLowBytes + 16 - n));
    r = _mm_xor_si128(Fold128(out, k), _mm_or_si128(up, tail));
  }
  return Reduce128(r);
}

/// 16 to 63 bytes. Read from the end, the buffer is m = n / 16 whole blocks
/// and a head of t = n % 16 bytes before them; each is moved straight to its
/// distance from the last block, so the products run side by side and no
/// tail step follows. The head is the first t bytes, with the register in,
/// reversed and shifted down by one shuffle; the register reaches past the
/// head into the first whole block when t < 4.
ULMARA_TARGET_128 inline uint32_t Short128(uint32_t crc, const uint8_t* p, size_t n) {
  const size_t t = n & 15;
  const uint8_t* block = p + t;
  __m128i r;
  if (t == 0) {
    r = _mm_xor_si128(Load128(block), StartRegister(crc));
  } else {
    const __m128i bytes = _mm_xor_si128(LoadU(p), _mm_cvtsi32_si128(static_cast<int>(__builtin_bswap32(crc))));
    const __m128i head = _mm_shuffle_epi8(bytes, LoadU(kHead + 16 - t));
    const uint32_t reach = t < 4 ? crc << (8 * t) : 0;
    r = _mm_xor_si128(Fold128(head, Constants128(k128)),
                      _mm_xor_si128(Load128(block), StartRegister(reach)));
  }
  // r: the head and the first whole block; then the blocks after it.
  if (n >= 48) {
    return Reduce128(_mm_xor_si128(_mm_xor_si128(Fold128(r, Constants128(k256)), Load128(block + 32)),
                                   Fold128(Load128(block + 16), Constants128(k128))));
  }
  if (n >= 32) return Reduce128(_mm_xor_si128(Fold128(r, Constants128(k128)), Load128(block + 16)));
  return Reduce128(r);
}

/// Short128 alone, for the entry point to reach without the longer forms' tests.
ULMARA_TARGET_128 uint32_t ShortKernel(uint32_t crc, const uint8_t* p, size_t n) { return Short128(crc, p, n); }

/// Four 16-byte lanes, 64 bytes a step.
ULMARA_TARGET_128 uint32_t Fold128Kernel(uint32_t crc, const uint8_t* p, size_t n) {
  if (n < kFoldStart) return TableUpdate(crc, p, n);
  if (n < 64) return Short128(crc, p, n);
  __m128i a0 = _mm_xor_si128(Load128(p), StartRegister(crc));
  __m128i a1 = Load128(p + 16), a2 = Load128(p + 32), a3 = Load128(p + 48);
  p += 64;
  n -= 64;
  const __m128i k4 = Constants128(k512);
  for (; n >= 64; p += 64, n -= 64) {
    a0 = _mm_xor_si128(Fold128(a0, k4), Load128(p));
    a1 = _mm_xor_si128(Fold128(a1, k4), Load128(p + 16));
    a2 = _mm_xor_si128(Fold128(a2, k4), Load128(p + 32));
    a3 = _mm_xor_si128(Fold128(a3, k4), Load128(p + 48));
  }
  const __m128i k1 = Constants128(k128);
  __m128i r = _mm_xor_si128(Fold128(a0, k1), a1);
  r = _mm_xor_si128(Fold128(r, k1), a2);
  r = _mm_xor_si128(Fold128(r, k1), a3);
  return Finish128(r, p, n);
}

ULMARA_TARGET_256 inline __m256i Load256(const uint8_t* p) {
  const __m256i reverse = _mm256_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0,  //
                                           15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  return _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), reverse);
}
ULMARA_TARGET_256 inline __m256i Constants256(FoldConstants k) {
  return _mm256_broadcastsi128_si256(Constants128(k));
}
ULMARA_TARGET_256 inline __m256i Fold256(__m256i r, __m256i k) {
  return _mm256_xor_si256(_mm256_clmulepi64_epi128(r, k, 0x11), _mm256_clmulepi64_epi128(r, k, 0x00));
}

/// Four 32-byte registers (eight lanes), 128 bytes a step.
ULMARA_TARGET_256 uint32_t Fold256Kernel(uint32_t crc, const uint8_t* p, size_t n) {
  if (n < 128) return Fold128Kernel(crc, p, n);
  __m256i a0 = _mm256_xor_si256(Load256(p), _mm256_set_epi32(0, 0, 0, 0, static_cast<int>(crc), 0, 0, 0));
  __m256i a1 = Load256(p + 32), a2 = Load256(p + 64), a3 = Load256(p + 96);
  p += 128;
  n -= 128;
  const __m256i k4 = Constants256(k1024);
  for (; n >= 128; p += 128, n -= 128) {
    a0 = _mm256_xor_si256(Fold256(a0, k4), Load256(p));
    a1 = _mm256_xor_si256(Fold256(a1, k4), Load256(p + 32));
    a2 = _mm256_xor_si256(Fold256(a2, k4), Load256(p + 64));
    a3 = _mm256_xor_si256(Fold256(a3, k4), Load256(p + 96));
  }
  const __m256i k1 = Constants256(k256);
  __m256i r = _mm256_xor_si256(Fold256(a0, k1), a1);
  r = _mm256_xor_si256(Fold256(r, k1), a2);
  r = _mm256_xor_si256(Fold256(r, k1), a3);
  for (; n >= 32; p += 32, n -= 32) r = _mm256_xor_si256(Fold256(r, k1), Load256(p));
  // The low lane holds the earlier bytes.
  const __m128i lane = _mm_xor_si128(Fold128(_mm256_castsi256_si128(r), Constants128(k128)),
                                     _mm256_extracti128_si256(r, 1));
  return Finish128(lane, p, n);
}

// (Built from 64-bit values: GCC 12's 128-bit broadcast and lane extraction
// intrinsics trip its own -Wmaybe-uninitialized.)
ULMARA_TARGET_512 inline __m512i Load512(const uint8_t* p) {
  constexpr long long lo = 0x08090A0B0C0D0E0FLL, hi = 0x0001020304050607LL;  // bytes 15..0 of each lane
  const __m512i reverse = _mm512_set_epi64(hi, lo, hi, lo, hi, lo, hi, lo);
  return _mm512_shuffle_epi8(_mm512_loadu_si512(p), reverse);
}
ULMARA_TARGET_512 inline __m512i Constants512(FoldConstants k) {
  const auto h = static_cast<long long>(k.high), l = static_cast<long long>(k.low);
  return _mm512_set_epi64(h, l, h, l, h, l, h, l);
}
ULMARA_TARGET_512 inline __m512i Fold512(__m512i r, __m512i k) {
  return _mm512_xor_si512(_mm512_clmulepi64_epi128(r, k, 0x11), _mm512_clmulepi64_epi128(r, k, 0x00));
}

/// Four 64-byte registers (sixteen lanes), 256 bytes a step.
ULMARA_TARGET_512 uint32_t Fold512Kernel(uint32_t crc, const uint8_t* p, size_t n) {
  if (n < 256) return Fold256Kernel(crc, p, n);
  const __m512i start = _mm512_set_epi64(0, 0, 0, 0, 0, 0, static_cast<long long>(uint64_t{crc} << 32), 0);
  __m512i a0 = _mm512_xor_si512(Load512(p), start);
  __m512i a1 = Load512(p + 64), a2 = Load512(p + 128), a3 = Load512(p + 192);
  p += 256;
  n -= 256;
  const __m512i k4 = Constants512(k2048);
  for (; n >= 256; p += 256, n -= 256) {
    a0 = _mm512_xor_si512(Fold512(a0, k4), Load512(p));
    a1 = _mm512_xor_si512(Fold512(a1, k4), Load512(p + 64));
    a2 = _mm512_xor_si512(Fold512(a2, k4), Load512(p + 128));
    a3 = _mm512_xor_si512(Fold512(a3, k4), Load512(p + 192));
  }
  const __m512i k1 = Constants512(k512);
  __m512i r = _mm512_xor_si512(Fold512(a0, k1), a1);
  r = _mm512_xor_si512(Fold512(r, k1), a2);
  r = _mm512_xor_si512(Fold512(r, k1), a3);
  for (; n >= 64; p += 64, n -= 64) r = _mm512_xor_si512(Fold512(r, k1), Load512(p));
  // Lane 0 holds the earliest bytes; fold the four lanes into one, in order.
  alignas(64) __m128i lanes[4];
  _mm512_store_si512(lanes, r);
  const __m128i k = Constants128(k128);
  __m128i lane = lanes[0];
  for (int i = 1; i < 4; ++i) lane = _mm_xor_si128(Fold128(lane, k), lanes[i]);
  return Finish128(lane, p, n);
}

bool Runs(tCrc32Kernel kernel) {
  __builtin_cpu_init();
  const bool clmul = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
  const bool wide = clmul && __builtin_cpu_supports("vpclmulqdq") && __builtin_cpu_supports("avx2");
  switch (kernel) {
    case CRCK_Table: return true;
    case CRCK_Fold128: return clmul;
    case CRCK_Fold256: return wide;
    case CRCK_Fold512: return wide && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    case CRCK_Count: break;
  }
  return false;
}

constexpr Kernel kKernels[CRCK_Count] = {TableUpdate, Fold128Kernel, Fold256Kernel, Fold512Kernel};
constexpr Kernel kShortKernels[CRCK_Count] = {TableUpdate, ShortKernel, ShortKernel, ShortKernel};

#else

bool Runs(tCrc32Kernel kernel) { return kernel == CRCK_Table; }
constexpr Kernel kKernels[CRCK_Count] = {TableUpdate, TableUpdate, TableUpdate, TableUpdate};
constexpr Kernel kShortKernels[CRCK_Count] = {TableUpdate, TableUpdate, TableUpdate, TableUpdate};

#endif

struct Choice {
  bool available[CRCK_Count];
  tCrc32Kernel best;
};

/// Asked once per process; the processor does not change under it.
const Choice& Chosen() {
  static const Choice choice = [] {
    Choice c{};
    c.best = CRCK_Table;
    for (int k = CRCK_Table; k < CRCK_Count; ++k) {
      c.available[k] = Runs(static_cast<tCrc32Kernel>(k));
      if (c.available[k]) c.best = static_cast<tCrc32Kernel>(k);
    }
    return c;
  }();
  return choice;
}

uint32_t ChooseThenRun(uint32_t crc, const uint8_t* data, size_t length);

/// The forms for every call after the first, from kCrc32FoldMinimum to 63
/// bytes, to 127 (where every folding form runs the 128-bit one) and from 128
/// on: all start as the chooser, which puts the chosen
/// forms here (every thread stores the same pointers), so a call costs one
/// load and one indirect jump, and a CRC taken during static initialisation
/// needs nothing else to be initialised first.
std::atomic<Kernel> gChosenShort{ChooseThenRun}, gChosenMiddle{ChooseThenRun}, gChosen{ChooseThenRun};

uint32_t ChooseThenRun(uint32_t crc, const uint8_t* data, size_t length) {
  const tCrc32Kernel best = Chosen().best;
  gChosenShort.store(kShortKernels[best], std::memory_order_relaxed);
  gChosenMiddle.store(kKernels[best == CRCK_Table ? CRCK_Table : CRCK_Fold128], std::memory_order_relaxed);
  gChosen.store(kKernels[best], std::memory_order_relaxed);
  return kKernels[best](crc, data, length);
}

}  // namespace

uint32_t Crc32Mpeg2Update(uint32_t crc, const uint8_t* data, size_t length) {
  if (length < kCrc32FoldMinimum) return TableUpdate(crc, data, length);
  if (length < 64) return gChosenShort.load(std::memory_order_relaxed)(crc, data, length);
  if (length < 128) return gChosenMiddle.load(std::memory_order_relaxed)(crc, data, length);
  return gChosen.load(std::memory_order_relaxed)(crc, data, length);
}

uint32_t Crc32Mpeg2(const uint8_t* data, size_t length) { return Crc32Mpeg2Update(kCrc32Mpeg2Initial, data, length); }

bool Crc32Mpeg2KernelAvailable(tCrc32Kernel kernel) { return kernel < CRCK_Count && Chosen().available[kernel]; }

tCrc32Kernel Crc32Mpeg2ChosenKernel() { return Chosen().best; }

uint32_t Crc32Mpeg2With(tCrc32Kernel kernel, uint32_t crc, const uint8_t* data, size_t length) {
  if (!Crc32Mpeg2KernelAvailable(kernel)) kernel = CRCK_Table;
  return kKernels[kernel](crc, data, length);
}

const char* Crc32Mpeg2KernelName(tCrc32Kernel kernel) {
  static constexpr const char* kNames[CRCK_Count] = {"table", "fold128", "fold256", "fold512"};
  return kernel < CRCK_Count ? kNames[kernel] : "unknown";
}

uint32_t Crc32Mpeg2Bitwise(const uint8_t* data, size_t length) {
  uint32_t crc = kCrc32Mpeg2Initial;
  for (size_t i = 0; i < length; ++i) {
    crc ^= static_cast<uint32_t>(data[i]) << 24;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) ? (crc << 1) ^ kPoly : (crc << 1);
  }
  return crc;
}

}  // namespace Ulmara
