// Byte builders and capturing handlers for the event decoder tests. The
// capture object travels as pTag, so plain function pointers can fill it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "events/event_decoders.hpp"

namespace Ulmara::test {

using Bytes = std::vector<uint8_t>;

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Lowest byte first: Le(0x0102, 2) gives 02 01. Keep n at 8 or less, as a shift by 64 bits or more
// is undefined.
inline Bytes Le(uint64_t v, unsigned n) {
  Bytes out(n);
  for (unsigned i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
  return out;
}
// Consecutive values make a shifted or truncated copy visible: Filler(3) gives 40 41 42. They wrap
// to 0 after 0xFF.
inline Bytes Filler(size_t n, uint8_t first = 0x40) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(first + i);
  return out;
}

struct RangingCapture {
  int calls = 0;
  Native::tRangingData record{};
  void* pRTLS = nullptr;
};
// pTag must point to a RangingCapture. The record is copied by value, so pointers inside it, if
// any, still refer to the caller's memory.
inline void CaptureRanging(Native::tRangingData* p, void* pRTLS, void* pTag) {
  auto* c = static_cast<RangingCapture*>(pTag);
  ++c->calls;
  c->record = *p;
  c->pRTLS = pRTLS;
}

// The defaults look like a successful result, so check `calls` before trusting `flag`.
struct SnifferCapture {
  int calls = 0;
  tTVLResultFlag flag = TVLRF_NoError;
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  Native::tSnifferDataUWB record{};
  void* pRTLS = nullptr;
};
inline void CaptureSniffer(tTVLResultFlag flag, const uint8_t* data, uint32_t length, Native::tSnifferDataUWB* p,
                           void* pRTLS, void* pTag) {
  auto* c = static_cast<SnifferCapture*>(pTag);
  ++c->calls;
  c->flag = flag;
  // Keeps the pointer, not the bytes: read through it only while the decoded buffer is alive.
  c->data = data;
  c->length = length;
  c->record = *p;
  c->pRTLS = pRTLS;
}

}  // namespace Ulmara::test
