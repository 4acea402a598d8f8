// CRC-32/MPEG-2: polynomial 0x04C11DB7, initial 0xFFFFFFFF, no reflection,
// no final XOR. Check value over "123456789": 0x0376E6E7.
//
// Crc32Mpeg2 picks, once per process, the fastest form this processor runs:
// carry-less-multiply folding over 512, 256 or 128 bits (VPCLMULQDQ with
// AVX-512, VPCLMULQDQ with AVX2, PCLMULQDQ), or the table. The folding forms
// take every buffer of kCrc32FoldMinimum bytes or more (a short one through a
// single 128-bit register, whatever the width); shorter ones always take the
// table, which is faster there. Every
// form gives the same value for the same bytes; all are pure functions, safe
// on any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Ulmara {

inline constexpr uint32_t kCrc32Mpeg2Initial = 0xFFFFFFFFu;

/// The CRC of `length` bytes, by the fastest form available.
uint32_t Crc32Mpeg2(const uint8_t* data, size_t length);
/// Goes on from a register `crc` (kCrc32Mpeg2Initial to start): feeding a
/// buffer in pieces gives the CRC of the whole.
uint32_t Crc32Mpeg2Update(uint32_t crc, const uint8_t* data, size_t length);
/// Bit by bit, the definition itself; the reference for tests and benchmarks.
uint32_t Crc32Mpeg2Bitwise(const uint8_t* data, size_t length);

/// The forms, for the tests that check each against the definition and the
/// benchmarks that compare them.
enum tCrc32Kernel : uint8_t { CRCK_Table, CRCK_Fold128, CRCK_Fold256, CRCK_Fold512, CRCK_Count };
inline constexpr size_t kCrc32FoldMinimum = 16;
/// Whether this processor (and the compiler that built the library) runs it.
bool Crc32Mpeg2KernelAvailable(tCrc32Kernel kernel);
/// The form Crc32Mpeg2 uses from kCrc32FoldMinimum bytes on.
tCrc32Kernel Crc32Mpeg2ChosenKernel();
/// Exactly the given form at every length (no table for short buffers beyond
/// what the form itself does); an unavailable form falls back to the table.
uint32_t Crc32Mpeg2With(tCrc32Kernel kernel, uint32_t crc, const uint8_t* data, size_t length);
/// A short name of the form ("table", "fold128", ...).
const char* Crc32Mpeg2KernelName(tCrc32Kernel kernel);

}  // namespace Ulmara
