// Decode cost per event, handler call included: a format-1 ranging event, a
// blink sniffer event and a data-frame final message with 10 anchors. The
// handler only keeps the record observable so the decode is not optimised away.
// Each beside its bare alternative: a plain hand-written decode of the same
// bytes into the same record (memcpy of the fields at their offsets, the
// length checks and nothing else), specialised to the frame forms sent here.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bare_ranging.hpp"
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

void CopyRanging(tRangingData* record, void*, void* tag) { *static_cast<tRangingData*>(tag) = *record; }
bool SameRanging(const tRangingData& a, const tRangingData& b) {
  return a.udwMessageFormat == b.udwMessageFormat && !std::memcmp(a.rgubAnchorID, b.rgubAnchorID, 8) &&
         !std::memcmp(a.rgubTagID, b.rgubTagID, 8) && a.udwTimeOfFlight == b.udwTimeOfFlight &&
         a.udwRangingID == b.udwRangingID && a.udwDateTime == b.udwDateTime && a.uwBatteryVoltage == b.uwBatteryVoltage &&
         a.udwFirmwareVersion == b.udwFirmwareVersion &&
         !std::memcmp(a.rgubSynchronisedAnchorID, b.rgubSynchronisedAnchorID, 8) &&
         a.ulwTimeOfArrival == b.ulwTimeOfArrival && a.swReceiveSignalPower == b.swReceiveSignalPower &&
         a.swDW1000ADirectPathQIRatio == b.swDW1000ADirectPathQIRatio && a.sbDW1000ASHRPhase == b.sbDW1000ASHRPhase &&
         a.swDW1000BDirectPathQIRatio == b.swDW1000BDirectPathQIRatio && a.sbDW1000BSHRPhase == b.sbDW1000BSHRPhase &&
         a.uwDW1000ADW1000BDistance == b.uwDW1000ADW1000BDistance && a.ubAntennaType == b.ubAntennaType;
}

void BM_BareRangingFormat1(benchmark::State& state) {
  const Bytes payload = RangingFormat1();
  tRangingData record, library{};
  DecodeRangingData(payload.data(), static_cast<uint32_t>(payload.size()), &CopyRanging, nullptr, &library);
  if (!ulmara_bench::BareDecodeRanging(payload.data(), payload.size(), record) || !SameRanging(record, library)) {
    state.SkipWithError("the bare decode reads other values than the library");
    return;
  }
  for (auto _ : state) {
    if (ulmara_bench::BareDecodeRanging(payload.data(), payload.size(), record)) KeepRanging(&record, nullptr, nullptr);
    benchmark::DoNotOptimize(record);  // the whole record is written, as the library's is for its handler
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareRangingFormat1);

// The bare sniffer decode, for the two frame forms above only: a blink (short
// frame control 0xC5: no destination, 8-byte source) and a data frame with
// 2-byte addresses and one PAN id (control 0x41 0x88) carrying a final
// message. Anything else is left undecoded.
bool BareSniffer(const uint8_t* d, size_t n, tSnifferDataUWB& r) {
  // Cleared in two parts, the faster form under g++ (one clear of the whole
  // record becomes a `rep stos`).
  std::memset(&r, 0, offsetof(tSnifferDataUWB, unMessage));
  std::memset(&r.unMessage, 0, sizeof r.unMessage);
  if (n < 3) return false;
  uint16_t frameLength;
  std::memcpy(&frameLength, d + 1, 2);
  if (frameLength > n - 3) return false;
  const uint8_t* f = d + 3;
  r.uwIEEEFrameLength = frameLength;
  r.pubIEEEFrame = f;
  if (frameLength >= 12 && f[0] == 0xC5) {
    r.enFrameId = BLINK_FRAME;
    r.ubSequenceNumber = r.unMessage.stBlink.ubRepetitionCounter = f[1];
    std::memcpy(&r.ulwSourceAddress, f + 2, 8);
    if (frameLength >= 10 + 21 + 2) {  // the whole blink body, up to the three accelerations
      tBlink& b = r.unMessage.stBlink;
      const uint8_t* p = f + 10;
      std::memcpy(&b.uwBatteryIdleVoltageTag, p, 2);
      std::memcpy(&b.uwBatteryLoadVoltageTag, p + 2, 2);
      b.ubBatteryCapacityTag = p[4];
      std::memcpy(&b.udwFirmwareVersionTag, p + 5, 4);
      b.ubBuildnumberLOW = p[9];
      std::memcpy(&b.udwLocalisationCounter, p + 10, 4);
      std::memcpy(&b.swAccelerationSensorX, p + 14, 2);
      std::memcpy(&b.swAccelerationSensorY, p + 16, 2);
      std::memcpy(&b.swAccelerationSensorZ, p + 18, 2);
    }
  } else if (frameLength >= 12 && f[0] == 0x41 && f[1] == 0x88) {
    r.enFrameId = IEEE_DATA_FRAME;
    r.ubSequenceNumber = f[2];
    std::memcpy(&r.uwDestinationPanID, f + 3, 2);
    std::memcpy(&r.ulwDestinationAddress, f + 5, 2);
    std::memcpy(&r.ulwSourceAddress, f + 7, 2);
    r.enDataFunction = f[9];
    const uint8_t* p = f + 10;
    const size_t body = frameLength - 12u;  // behind the function byte, before the frame check
    tFinalMessageEmbeddedNodes& m = r.unMessage.stFinal.stTAVORIN_SimpleFinal;
    if (f[9] == TAVORIN_SimpleFinal && body >= 13 && p[12] <= kMaxFinalAnchors && body >= 13u + 4u * p[12]) {
      std::memcpy(&m.udwLocalisationCounter, p, 4);
      std::memcpy(&m.udwPollTxTimestamp, p + 4, 4);
      std::memcpy(&m.udwFinalTxTimestamp, p + 8, 4);
      m.ubAnchorCount = p[12];
      std::memcpy(m.rgudwResponseRxAnchorTimestamp, p + 13, 4u * p[12]);
    }
  }
  const size_t tail = 3u + frameLength;
  if (n >= tail + 6) {
    std::memcpy(&r.ulwDateTime, d + tail, 6);
    if (n >= tail + 8) std::memcpy(&r.swReceiveSignalPower, d + tail + 6, 2);
  }
  if (n > tail + 8) {
    r.pubAdditionalData = d + tail + 8;
    r.udwAdditionalDataLength = static_cast<uint32_t>(n - tail - 8);
  }
  return true;
}

void CopySniffer(tTVLResultFlag, const uint8_t*, uint32_t, tSnifferDataUWB* record, void*, void* tag) {
  std::memcpy(tag, record, sizeof *record);
}

void BareSnifferBench(benchmark::State& state, const Bytes& payload) {
  tSnifferDataUWB record, library;
  DecodeSnifferDataUWB(payload.data(), static_cast<uint32_t>(payload.size()), &CopySniffer, nullptr, &library);
  // Both clear every byte of the fields and the union before they fill them.
  constexpr size_t kCompared = offsetof(tSnifferDataUWB, unMessage) + sizeof(tSnifferMessage);
  if (!BareSniffer(payload.data(), payload.size(), record) || std::memcmp(&record, &library, kCompared) != 0) {
    state.SkipWithError("the bare decode reads other values than the library");
    return;
  }
  for (auto _ : state) {
    const bool ok = BareSniffer(payload.data(), payload.size(), record);
    KeepSniffer(ok ? TVLRF_NoError : TVLRF_NonSpecific, payload.data(), static_cast<uint32_t>(payload.size()), &record,
                nullptr, nullptr);
    benchmark::DoNotOptimize(record);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_BareSnifferBlink(benchmark::State& state) { BareSnifferBench(state, SnifferEvent(BlinkFrame())); }
BENCHMARK(BM_BareSnifferBlink);
void BM_BareSnifferFinal10Anchors(benchmark::State& state) { BareSnifferBench(state, SnifferEvent(FinalFrame())); }
BENCHMARK(BM_BareSnifferFinal10Anchors);

}  // namespace
