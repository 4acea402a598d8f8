// DecodeRangingData over arbitrary payloads, copied into a buffer of exactly
// their size. The handler runs at most once, only for a known format whose
// minimum length arrived, and the record matches the bytes it came from.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "events/event_decoders.hpp"

using namespace Ulmara::Native;

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

struct Seen {
  const uint8_t* data;
  size_t size;
  int calls;
};

void Handler(tRangingData* record, void* /*pRTLS*/, void* pTag) {
  auto* seen = static_cast<Seen*>(pTag);
  ++seen->calls;
  Check(record != nullptr && seen->size >= 4);
  const uint32_t format = seen->data[0] | (seen->data[1] << 8) | (seen->data[2] << 16) |
                          (static_cast<uint32_t>(seen->data[3]) << 24);
  static const size_t kMinimum[] = {32, 50, 44};
  Check(format <= 2 && seen->size >= kMinimum[format]);
  Check(record->udwMessageFormat == format);
  Check(std::memcmp(record->rgubAnchorID, seen->data + 4, 8) == 0);
  Check(std::memcmp(record->rgubTagID, seen->data + 12, 8) == 0);
  if (format != 0) Check(record->udwTimeOfFlight == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  std::unique_ptr<uint8_t[]> payload(new uint8_t[size == 0 ? 1 : size]);
  if (size != 0) std::memcpy(payload.get(), input, size);
  Seen seen{payload.get(), size, 0};
  DecodeRangingData(payload.get(), static_cast<uint32_t>(size), &Handler, nullptr, &seen);
  Check(seen.calls <= 1);
  if (size >= 4 && input[0] <= 2 && input[1] == 0 && input[2] == 0 && input[3] == 0) {
    static const size_t kMinimum[] = {32, 50, 44};
    Check(seen.calls == (size >= kMinimum[input[0]] ? 1 : 0));
  }
  return 0;
}
