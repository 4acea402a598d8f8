// CRC-32/MPEG-2 at frame and block sizes: the form the frame check uses
// (Crc32Mpeg2, which chooses by length and processor) beside a plain
// one-byte-per-step table, the slicing-by-16 table, and each carry-less-multiply
// folding form this processor runs, all over the same random bytes.
#include <benchmark/benchmark.h>

#include <array>
#include <random>
#include <vector>

#include "port/crc32.hpp"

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

#define ULMARA_CRC_SIZES Arg(10)->Arg(60)->Arg(64)->Arg(1024)->Arg(65536)
BENCHMARK(Crc32Mpeg2)->ULMARA_CRC_SIZES;
BENCHMARK(ByteTable)->ULMARA_CRC_SIZES;
BENCHMARK(Slicing16)->ULMARA_CRC_SIZES;
BENCHMARK(BestFold)->ULMARA_CRC_SIZES;
BENCHMARK(Fold128)->ULMARA_CRC_SIZES;
BENCHMARK(Fold256)->ULMARA_CRC_SIZES;
BENCHMARK(Fold512)->ULMARA_CRC_SIZES;

}  // namespace
