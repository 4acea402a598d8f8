// CRC-32/MPEG-2: the table-driven form the frame check uses beside the
// bit-by-bit definition, over the same 64 KB buffer and over frame-sized
// pieces.
#include <benchmark/benchmark.h>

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

template <uint32_t (*Crc)(const uint8_t*, size_t)>
void Run(benchmark::State& state) {
  const std::vector<uint8_t> data = RandomBytes(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(Crc(data.data(), data.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void Table(benchmark::State& state) { Run<Ulmara::Crc32Mpeg2>(state); }
void Bitwise(benchmark::State& state) { Run<Ulmara::Crc32Mpeg2Bitwise>(state); }
BENCHMARK(Table)->Arg(65536)->Arg(1024)->Arg(10);
BENCHMARK(Bitwise)->Arg(65536)->Arg(1024)->Arg(10);

}  // namespace
