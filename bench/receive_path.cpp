// The receive path (reassemble + frame check + dispatch + handler) over an
// in-memory transport, fed in 64 KiB blocks as a busy TCP socket delivers
// them, at 10 B, 60 B and 1 KiB frames, without and with CRC-32:
//   Native<crc>/N      to a native custom-command handler
//   Ulmarion<crc>/N    through Ulmarion to the application's CustomCommand
//                      callback (which takes its bytes as a std::vector)
//   BareCutter<crc>/N  the baseline: a plain loop that cuts the same blocks
//                      into frames by their length field (carrying a frame
//                      split across blocks), checks the same CRC, and hands
//                      each body to the same consumer
//   Memcpy<crc>/N      the same bytes copied frame by frame (plus the same CRC
//                      of each frame): the cost of touching the bytes at all
//   UlmarionRanging<crc>  ranging events (formats 0, 1 and 2 in turn, at the
//                      lengths the simulator sends) through Ulmarion's
//                      ranging callback, which reads the same fields as
//   BareRanging<crc>   the same blocks through the bare cutter and the bare
//                      ranging decode into a plain struct
// Every consumer reads every byte of the body, so no form skips the payload.
// The reassembler's clock is a constant here, as in the other in-memory
// benchmarks, so no clock read is measured. allocs_per_frame counts the heap
// allocations of the measured loop (operator new and the library's own
// allocator) per frame.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "alloc_counter.hpp"
#include "bare_cutter.hpp"
#include "bare_ranging.hpp"
#include "facade/state.hpp"
#include "port/alloc.hpp"
#include "port/crc32.hpp"
#include "commands/memory_port.hpp"

namespace {

using namespace Ulmara;

constexpr size_t kStreamBytes = 4 << 20;
constexpr size_t kBlock = 64 << 10;
constexpr uint16_t kId = 0x7001;  // no command owns it: the custom-command handler gets the body

uint64_t g_nativeAllocations = 0;
bool CountNativeAllocation(size_t) {
  ++g_nativeAllocations;
  return false;
}

uint64_t g_frames = 0, g_sum = 0;
/// Reads every byte it is given (an XOR over 8-byte words: cheap, and the
/// same code whichever path calls it).
[[gnu::noinline]] void Consume(const uint8_t* p, size_t n) {
  uint64_t acc = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    acc ^= w;
  }
  for (; i < n; ++i) acc ^= p[i];
  g_sum += acc;
  ++g_frames;
}

uint32_t FixedTick() { return 0; }

/// Back-to-back frames of `frameSize` bytes with random payloads; with `crc`
/// each ends in its CRC-32 (flags 0x03).
std::vector<uint8_t> Stream(size_t frameSize, bool crc) {
  std::mt19937 rng(static_cast<uint32_t>(frameSize));
  std::vector<uint8_t> frame(frameSize);
  std::vector<uint8_t> s;
  s.reserve(kStreamBytes);
  while (s.size() + frameSize <= kStreamBytes) {
    for (auto& b : frame) b = static_cast<uint8_t>(rng());
    frame[0] = crc ? 0x03 : 0x00;
    frame[1] = static_cast<uint8_t>(frameSize);
    frame[2] = static_cast<uint8_t>(frameSize >> 8);
    frame[3] = static_cast<uint8_t>(kId);
    frame[4] = static_cast<uint8_t>(kId >> 8);
    if (crc) {
      const uint32_t c = Crc32Mpeg2(frame.data(), frameSize - 4);
      for (int i = 0; i < 4; ++i) frame[frameSize - 4 + i] = static_cast<uint8_t>(c >> (24 - 8 * i));
    }
    s.insert(s.end(), frame.begin(), frame.end());
  }
  return s;
}

void Finish(benchmark::State& state, const std::vector<uint8_t>& stream, size_t frameSize) {
  benchmark::DoNotOptimize(g_sum);
  if (g_frames != state.iterations() * (stream.size() / frameSize)) state.SkipWithError("frames were lost");
  state.SetItemsProcessed(static_cast<int64_t>(g_frames));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}

void FeedAll(CMemoryPort& port, const std::vector<uint8_t>& stream) {
  for (size_t at = 0; at < stream.size(); at += kBlock)
    port.Feed(stream.data() + at, static_cast<uint32_t>(std::min(kBlock, stream.size() - at)));
}

void NativeCustom(uint16_t, const uint8_t* data, uint16_t length, void*, const tRelay*, void*) {
  Consume(data, length);
}

void Native(benchmark::State& state, bool crc) {
  const size_t frameSize = static_cast<size_t>(state.range(0));
  const std::vector<uint8_t> stream = Stream(frameSize, crc);
  CMemoryPort port(nullptr, &FixedTick);
  port.SetResultHandlerCustomCommand(&NativeCustom);
  FeedAll(port, stream);  // warm-up: the reassembler's buffer
  g_frames = 0;
  g_nativeAllocations = 0;
  Native::SetAllocFailHook(&CountNativeAllocation);
  const unsigned long long newBefore = ulmara_alloc::g_newCalls.load();
  for (auto _ : state) FeedAll(port, stream);
  const unsigned long long allocations = ulmara_alloc::g_newCalls.load() - newBefore;
  Native::SetAllocFailHook(nullptr);
  Finish(state, stream, frameSize);
  state.counters["allocs_per_frame"] = static_cast<double>(allocations + g_nativeAllocations) / g_frames;
}

/// An in-memory port given to the object, which owns it from then on.
CMemoryPort& InMemory(Ulmarion& rtls) {
  Ulmarion::tState& s = Ulmarion::tState::Of(rtls);
  auto owned = std::make_unique<CMemoryPort>(&s, &FixedTick);
  CMemoryPort& port = *owned;
  s.Publish(std::move(owned));
  return port;
}

void ThroughUlmarion(benchmark::State& state, bool crc) {
  const size_t frameSize = static_cast<size_t>(state.range(0));
  const std::vector<uint8_t> stream = Stream(frameSize, crc);
  Ulmarion rtls;
  rtls.SetResultHandlerCustomCommand(
      [](Ulmarion*, std::optional<tRelay>, uint16_t, std::vector<uint8_t> data) { Consume(data.data(), data.size()); });
  CMemoryPort& port = InMemory(rtls);
  FeedAll(port, stream);
  g_frames = 0;
  const unsigned long long newBefore = ulmara_alloc::g_newCalls.load();
  for (auto _ : state) FeedAll(port, stream);
  const unsigned long long allocations = ulmara_alloc::g_newCalls.load() - newBefore;
  Finish(state, stream, frameSize);
  state.counters["allocs_per_frame"] = static_cast<double>(allocations) / g_frames;
}

void Bare(benchmark::State& state, bool crc) {
  const size_t frameSize = static_cast<size_t>(state.range(0));
  const std::vector<uint8_t> stream = Stream(frameSize, crc);
  ulmara_bench::BareCutter cutter([](const uint8_t* body, size_t n) { Consume(body + 2, n - 2); });
  g_frames = 0;
  for (auto _ : state)
    for (size_t at = 0; at < stream.size(); at += kBlock)
      cutter.Block(stream.data() + at, std::min(kBlock, stream.size() - at));
  Finish(state, stream, frameSize);
}

void Memcpy(benchmark::State& state, bool crc) {
  const size_t frameSize = static_cast<size_t>(state.range(0));
  const std::vector<uint8_t> stream = Stream(frameSize, crc);
  std::vector<uint8_t> buffer(65536);
  uint32_t crcs = 0;
  for (auto _ : state) {
    for (size_t at = 0; at + frameSize <= stream.size(); at += frameSize) {
      std::memcpy(buffer.data(), stream.data() + at, frameSize);
      benchmark::ClobberMemory();
      if (crc) crcs ^= Crc32Mpeg2(buffer.data(), frameSize - 4);
    }
  }
  benchmark::DoNotOptimize(crcs);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}

/// Ranging events as the simulator sends them: formats 0, 1 and 2 in turn
/// (38, 52 and 45 payload bytes), every field varying from frame to frame.
std::vector<uint8_t> RangingStream(bool crc) {
  std::mt19937 rng(7);
  std::vector<uint8_t> s;
  s.reserve(kStreamBytes);
  static constexpr uint32_t kPayload[] = {38, 52, 45};
  for (uint32_t i = 0;; ++i) {
    const uint32_t format = i % 3;
    const size_t size = 5 + kPayload[format] + (crc ? 4 : 0);
    if (s.size() + size > kStreamBytes) break;
    std::vector<uint8_t> f(size);
    for (auto& b : f) b = static_cast<uint8_t>(rng());
    f[0] = crc ? 0x03 : 0x00;
    f[1] = static_cast<uint8_t>(size);
    f[2] = 0;
    f[3] = 0x00;
    f[4] = 0xD0;
    std::memcpy(&f[5], &format, 4);
    if (crc) {
      const uint32_t c = Crc32Mpeg2(f.data(), size - 4);
      for (int k = 0; k < 4; ++k) f[size - 4 + k] = static_cast<uint8_t>(c >> (24 - 8 * k));
    }
    s.insert(s.end(), f.begin(), f.end());
  }
  return s;
}

/// The fields both ranging consumers read, folded into the sum.
[[gnu::noinline]] void ConsumeRanging(uint32_t format, uint8_t anchor0, uint8_t tag0, uint32_t rangingId,
                                      uint32_t dateTime, uint32_t tof, uint64_t toa, uint16_t battery) {
  g_sum += format + anchor0 + tag0 + rangingId + dateTime + tof + toa + battery;
  ++g_frames;
}

size_t RangingFrames(const std::vector<uint8_t>& stream) {
  size_t n = 0;
  for (size_t at = 0; at < stream.size(); at += stream[at + 1]) ++n;
  return n;
}

void FinishRanging(benchmark::State& state, const std::vector<uint8_t>& stream) {
  benchmark::DoNotOptimize(g_sum);
  if (g_frames != state.iterations() * RangingFrames(stream)) state.SkipWithError("frames were lost");
  state.SetItemsProcessed(static_cast<int64_t>(g_frames));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}

void UlmarionRanging(benchmark::State& state, bool crc) {
  const std::vector<uint8_t> stream = RangingStream(crc);
  Ulmarion rtls;
  rtls.SetEventHandlerRangingData([](Ulmarion*, const tRangingData& r) {
    ConsumeRanging(r.udwMessageFormat, r.rgubAnchorID[0], r.rgubTagID[0], r.udwRangingID, r.udwDateTime,
                   r.udwTimeOfFlight, r.ulwTimeOfArrival, r.uwBatteryVoltage);
  });
  CMemoryPort& port = InMemory(rtls);
  FeedAll(port, stream);
  g_frames = 0;
  for (auto _ : state) FeedAll(port, stream);
  FinishRanging(state, stream);
}

void BareRanging(benchmark::State& state, bool crc) {
  const std::vector<uint8_t> stream = RangingStream(crc);
  Native::tRangingData r;
  ulmara_bench::BareCutter cutter([&r](const uint8_t* body, size_t n) {
    if (n < 2 || body[0] != 0x00 || body[1] != 0xD0) return;
    if (ulmara_bench::BareDecodeRanging(body + 2, n - 2, r))
      ConsumeRanging(r.udwMessageFormat, r.rgubAnchorID[0], r.rgubTagID[0], r.udwRangingID, r.udwDateTime,
                     r.udwTimeOfFlight, r.ulwTimeOfArrival, r.uwBatteryVoltage);
  });
  g_frames = 0;
  for (auto _ : state)
    for (size_t at = 0; at < stream.size(); at += kBlock)
      cutter.Block(stream.data() + at, std::min(kBlock, stream.size() - at));
  FinishRanging(state, stream);
}

void NativePlain(benchmark::State& s) { Native(s, false); }
void NativeCrc(benchmark::State& s) { Native(s, true); }
void UlmarionPlain(benchmark::State& s) { ThroughUlmarion(s, false); }
void UlmarionCrc(benchmark::State& s) { ThroughUlmarion(s, true); }
void BareCutterPlain(benchmark::State& s) { Bare(s, false); }
void BareCutterCrc(benchmark::State& s) { Bare(s, true); }
void MemcpyPlain(benchmark::State& s) { Memcpy(s, false); }
void UlmarionRangingPlain(benchmark::State& s) { UlmarionRanging(s, false); }
void UlmarionRangingCrc(benchmark::State& s) { UlmarionRanging(s, true); }
void BareRangingPlain(benchmark::State& s) { BareRanging(s, false); }
void BareRangingCrc(benchmark::State& s) { BareRanging(s, true); }
void MemcpyCrc(benchmark::State& s) { Memcpy(s, true); }

#define ULMARA_FRAME_SIZES Arg(10)->Arg(60)->Arg(1024)
BENCHMARK(NativePlain)->ULMARA_FRAME_SIZES;
BENCHMARK(NativeCrc)->ULMARA_FRAME_SIZES;
BENCHMARK(UlmarionPlain)->ULMARA_FRAME_SIZES;
BENCHMARK(UlmarionCrc)->ULMARA_FRAME_SIZES;
BENCHMARK(BareCutterPlain)->ULMARA_FRAME_SIZES;
BENCHMARK(BareCutterCrc)->ULMARA_FRAME_SIZES;
BENCHMARK(MemcpyPlain)->ULMARA_FRAME_SIZES;
BENCHMARK(MemcpyCrc)->ULMARA_FRAME_SIZES;
BENCHMARK(UlmarionRangingPlain);
BENCHMARK(UlmarionRangingCrc);
BENCHMARK(BareRangingPlain);
BENCHMARK(BareRangingCrc);

}  // namespace
