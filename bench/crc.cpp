// CRC-32/MPEG-2 at frame and block sizes: the form the frame check uses
// (Crc32Mpeg2, which chooses by length and processor) beside Intel ISA-L's
// crc32_ieee (the fastest library CRC of this polynomial), a plain
// one-byte-per-step table, the slicing-by-16 table, and each carry-less-multiply
// folding form this processor runs, all over the same random bytes.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "port/crc32.hpp"

#ifdef ULMARA_HAVE_ISAL
#include <isa-l/crc.h>
#endif

namespace {

std::vector<uint8_t> RandomBytes(size_t n) {
  std::mt19937 rng(1);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

/// The textbook table: one lookup per byte.
constexpr std::array<uint32_t, 256> kByteTable = [] {
  std::array<uint32_t, 256> t{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t r = b << 24;
    for (int i = 0; i < 8; ++i) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : (r << 1);
    t[b] = r;
  }
  return t;
}();

uint32_t ByteTableCrc(const uint8_t* p, size_t n) {
  uint32_t crc = 0xFFFFFFFFu;
  while (n-- > 0) crc = (crc << 8) ^ kByteTable[(crc >> 24) ^ *p++];
  return crc;
}

#ifdef ULMARA_HAVE_ISAL
/// ISA-L's crc32_ieee(seed, ...) starts from ~seed and returns the register
/// inverted: seed 0 starts it from 0xFFFFFFFF, and inverting its answer takes
/// the final XOR off, which is this CRC.
uint32_t IsalCrc(const uint8_t* p, size_t n) { return ~crc32_ieee(0, p, n); }

/// Before anything is measured: ISA-L so adapted must give the definition's
/// value, or the comparison would time different work.
const bool kIsalChecked = [] {
  std::mt19937 rng(26);
  std::vector<uint8_t> buffer(70000 + 64);
  for (auto& b : buffer) b = static_cast<uint8_t>(rng());
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 1200; ++n) lengths.push_back(n);
  for (size_t n : {4095, 4096, 4097, 65535, 65536, 65537, 70000}) lengths.push_back(n);
  for (size_t n : lengths) {
    const uint8_t* p = buffer.data() + (rng() & 63);
    const uint32_t expected = Ulmara::Crc32Mpeg2Bitwise(p, n);
    if (IsalCrc(p, n) != expected || Ulmara::Crc32Mpeg2(p, n) != expected) {
      std::fprintf(stderr, "bench_crc: CRC mismatch at length %zu: definition %08x, ISA-L %08x, Crc32Mpeg2 %08x\n", n,
                   expected, IsalCrc(p, n), Ulmara::Crc32Mpeg2(p, n));
      std::abort();
    }
  }
  return true;
}();
#endif

template <class Crc>
void Run(benchmark::State& state, Crc crc) {
  const std::vector<uint8_t> data = RandomBytes(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(data.data());
    benchmark::DoNotOptimize(crc(data.data(), data.size()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void Kernel(benchmark::State& state, Ulmara::tCrc32Kernel k) {
  if (!Ulmara::Crc32Mpeg2KernelAvailable(k)) {
    state.SkipWithError("not available on this processor");
    return;
  }
  Run(state, [k](const uint8_t* p, size_t n) { return Ulmara::Crc32Mpeg2With(k, Ulmara::kCrc32Mpeg2Initial, p, n); });
}

void Crc32Mpeg2(benchmark::State& state) { Run(state, Ulmara::Crc32Mpeg2); }
void IsalCrc32Ieee(benchmark::State& state) {
#ifdef ULMARA_HAVE_ISAL
  Run(state, IsalCrc);
#else
  state.SkipWithError("ISA-L (libisal-dev) was not found when this was built: no ISA-L baseline");
#endif
}
void ByteTable(benchmark::State& state) { Run(state, ByteTableCrc); }
void Slicing16(benchmark::State& state) { Kernel(state, Ulmara::CRCK_Table); }
void Fold128(benchmark::State& state) { Kernel(state, Ulmara::CRCK_Fold128); }
void Fold256(benchmark::State& state) { Kernel(state, Ulmara::CRCK_Fold256); }
void Fold512(benchmark::State& state) { Kernel(state, Ulmara::CRCK_Fold512); }
/// The widest folding form this processor runs, at every length.
void BestFold(benchmark::State& state) {
  Ulmara::tCrc32Kernel best = Ulmara::CRCK_Table;
  for (auto k : {Ulmara::CRCK_Fold128, Ulmara::CRCK_Fold256, Ulmara::CRCK_Fold512})
    if (Ulmara::Crc32Mpeg2KernelAvailable(k)) best = k;
  state.SetLabel(Ulmara::Crc32Mpeg2KernelName(best));
  Kernel(state, best);
}

#define ULMARA_CRC_SIZES Arg(10)->Arg(16)->Arg(32)->Arg(60)->Arg(64)->Arg(1024)->Arg(65536)
BENCHMARK(Crc32Mpeg2)->ULMARA_CRC_SIZES;
BENCHMARK(IsalCrc32Ieee)->ULMARA_CRC_SIZES;
BENCHMARK(ByteTable)->ULMARA_CRC_SIZES;
BENCHMARK(Slicing16)->ULMARA_CRC_SIZES;
BENCHMARK(BestFold)->ULMARA_CRC_SIZES;
BENCHMARK(Fold128)->ULMARA_CRC_SIZES;
BENCHMARK(Fold256)->ULMARA_CRC_SIZES;
BENCHMARK(Fold512)->ULMARA_CRC_SIZES;

}  // namespace
