// Decode cost per event, handler call included: a format-1 ranging event, a
// blink sniffer event and a data-frame final message with 10 anchors. The
// handler only keeps the record observable so the decode is not optimised away.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "events/event_decoders.hpp"

namespace {

using namespace Ulmara;
using namespace Ulmara::Native;
using Bytes = std::vector<uint8_t>;

// Appends the low n bytes of v, least significant first: Put(b, 0xFF9C, 2) adds 9C, then FF.
// Higher bytes are dropped silently, and n must not exceed 8, because shifting a 64-bit value by
// 64 is undefined.
void Put(Bytes& b, uint64_t v, unsigned n) {
  for (unsigned i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The fields are packed without padding and add up to 52 bytes, so changing one width shifts
// whatever follows it.
Bytes RangingFormat1() {
  Bytes b;
  Put(b, 1, 4);
  Put(b, 0x0807060504030201, 8);  // anchor
  Put(b, 0x1817161514131211, 8);  // tag
  Put(b, 0x0102030405060708, 8);  // time of arrival
  Put(b, 0xB1B2B3B4, 4);
  Put(b, 0xC1C2C3C4, 4);
  Put(b, 0x0D0E, 2);
  Put(b, 0xF1F2F3F4, 4);
  Put(b, 0x2827262524232221, 8);  // synchronised anchor
  Put(b, 0xFF9C, 2);              // signal power
  return b;
}

// Adds 11 bytes around the frame: a zero byte and a two-byte size before it, eight bytes after it.
// The size field holds at most 65535.
Bytes SnifferEvent(const Bytes& frame) {
  Bytes b{0x00};
  Put(b, frame.size(), 2);
  b.insert(b.end(), frame.begin(), frame.end());
  Put(b, 0x665544332211, 6);  // date/time
  Put(b, 0xFFA0, 2);          // signal power
  return b;
}

Bytes BlinkFrame() {
  Bytes f{0xC5, 0x07};
  Put(f, 0x0807060504030201, 8);
  for (uint8_t i = 0; i < 21; ++i) f.push_back(i);
  Put(f, 0xBBAA, 2);  // frame check sequence
  return f;
}

Bytes FinalFrame() {
  Bytes f{0x41, 0x88, 0x09, 0x34, 0x12, 0x78, 0x56, 0xBC, 0x9A, TAVORIN_SimpleFinal};
  Put(f, 0x11111111, 4);
  Put(f, 0x22222222, 4);
  Put(f, 0x33333333, 4);
  // Must equal the number of entries the loop below appends; KeepSniffer reads index 9, the last
  // of ten.
  f.push_back(10);
  for (uint32_t i = 0; i < 10; ++i) Put(f, 0xA0000000u + i, 4);
  Put(f, 0xBBAA, 2);
  return f;
}

void KeepRanging(tRangingData* record, void*, void*) { benchmark::DoNotOptimize(record->udwRangingID); }
void KeepSniffer(tTVLResultFlag flag, const uint8_t*, uint32_t, tSnifferDataUWB* record, void*, void*) {
  benchmark::DoNotOptimize(flag);
  benchmark::DoNotOptimize(record->ulwSourceAddress);
  benchmark::DoNotOptimize(record->unMessage.stFinal.stTAVORIN_SimpleFinal.rgudwResponseRxAnchorTimestamp[9]);
}

void BM_RangingFormat1(benchmark::State& state) {
  // Built once outside the timed loop, so the cost of assembling the bytes stays out of the
  // result.
  const Bytes payload = RangingFormat1();
  for (auto _ : state) {
    DecodeRangingData(payload.data(), static_cast<uint32_t>(payload.size()), &KeepRanging, nullptr, nullptr);
    // Makes the compiler treat memory as read and written here, so stores made while decoding
    // cannot be dropped or carried across iterations.
    benchmark::ClobberMemory();
  }
  // One event per iteration, so the reported item rate is events per second.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RangingFormat1);

void BM_SnifferBlink(benchmark::State& state) {
  const Bytes payload = SnifferEvent(BlinkFrame());
  for (auto _ : state) {
    DecodeSnifferDataUWB(payload.data(), static_cast<uint32_t>(payload.size()), &KeepSniffer, nullptr, nullptr);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SnifferBlink);

void BM_SnifferFinal10Anchors(benchmark::State& state) {
  // The 65-byte frame becomes a 76-byte event, against 44 bytes for the blink.
  const Bytes payload = SnifferEvent(FinalFrame());
  for (auto _ : state) {
    DecodeSnifferDataUWB(payload.data(), static_cast<uint32_t>(payload.size()), &KeepSniffer, nullptr, nullptr);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SnifferFinal10Anchors);

}  // namespace
