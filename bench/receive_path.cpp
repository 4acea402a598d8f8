// The receive path (reassemble + frame check + dispatch + handler call) over
// an in-memory transport, fed in 64 KB blocks as a busy TCP socket would
// deliver them:
//   ReceivePath/10     a stream of 10-byte GetTime answers (frames/s)
//   ReceivePath/1024   1,024-byte type-0 GetTime answers (extra bytes ignored)
//   Memcpy/1024        memcpy over the same bytes, frame by frame: the baseline
//   Memcpy/65536       memcpy over the same bytes, block by block
// The counter heap_allocs is the number of heap allocations (operator new and
// the library's own allocator) made during the measured loop; the receive
// path must make none.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "alloc_counter.hpp"
#include "port/alloc.hpp"
#include "port/memory_port.hpp"

namespace {

using namespace Ulmara;

constexpr size_t kStreamBytes = 4 << 20;
constexpr size_t kBlock = 64 << 10;

// The library's own buffers come from Native::Allocate (malloc), not from
// operator new; its hook counts them without refusing any.
uint64_t g_nativeAllocations = 0;
bool CountNativeAllocation(size_t) {
  ++g_nativeAllocations;
  return false;
}

uint64_t g_handled = 0;
uint64_t g_timeSum = 0;
void OnGetTime(tTVLResultFlag flag, uint32_t udwTime, void*, const tRelay*, void*) {
  ++g_handled;
  g_timeSum += udwTime + flag;
}

/// Back-to-back GetTime answers of `frameSize` bytes each, whole frames only.
std::vector<uint8_t> Stream(size_t frameSize) {
  std::vector<uint8_t> frame(frameSize, 0x5A);
  frame[0] = 0x00;
  frame[1] = static_cast<uint8_t>(frameSize);
  frame[2] = static_cast<uint8_t>(frameSize >> 8);
  frame[3] = 0x06;
  frame[4] = 0x80;
  frame[5] = 0x00;
  std::vector<uint8_t> s;
  s.reserve(kStreamBytes);
  for (uint32_t i = 0; s.size() + frameSize <= kStreamBytes; ++i) {
    std::memcpy(&frame[6], &i, 4);
    s.insert(s.end(), frame.begin(), frame.end());
  }
  return s;
}

void ReceivePath(benchmark::State& state) {
  const size_t frameSize = static_cast<size_t>(state.range(0));
  const std::vector<uint8_t> stream = Stream(frameSize);
  CMemoryPort port;
  port.SetResultHandlerGetTime(&OnGetTime);
  g_handled = 0;
  g_nativeAllocations = 0;
  Native::SetAllocFailHook(&CountNativeAllocation);
  const unsigned long long newBefore = ulmara_bench::g_newCalls.load();
  for (auto _ : state) {
    for (size_t at = 0; at < stream.size(); at += kBlock)
      port.Feed(stream.data() + at, static_cast<uint32_t>(std::min(kBlock, stream.size() - at)));
  }
  const unsigned long long allocations = ulmara_bench::g_newCalls.load() - newBefore;
  Native::SetAllocFailHook(nullptr);
  benchmark::DoNotOptimize(g_timeSum);
  if (g_handled != state.iterations() * (stream.size() / frameSize)) state.SkipWithError("frames were lost");
  state.SetItemsProcessed(static_cast<int64_t>(g_handled));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
  state.counters["heap_allocs"] = static_cast<double>(allocations + g_nativeAllocations);
}
BENCHMARK(ReceivePath)->Arg(10)->Arg(1024);

// The baseline: memcpy of the same 4 MB stream into a reassembly-sized
// buffer, piece by piece. Memcpy/1024 copies frame by frame (the copies the
// reassembler must make); Memcpy/65536 block by block as the data arrives.
// glibc switches to `rep movsb` above about 2 KB, which is slow on some
// machines, so the two can differ widely; both are printed.
void Memcpy(benchmark::State& state) {
  const size_t piece = static_cast<size_t>(state.range(0));
  const std::vector<uint8_t> stream = Stream(1024);
  std::vector<uint8_t> buffer(66000);
  for (auto _ : state) {
    for (size_t at = 0; at < stream.size(); at += piece) {
      std::memcpy(buffer.data(), stream.data() + at, std::min(piece, stream.size() - at));
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(Memcpy)->Arg(1024)->Arg(65536);

}  // namespace
