// DecodeSnifferDataUWB over arbitrary payloads, copied into a buffer of
// exactly their size. The handler runs exactly once; every pointer in the
// record lies inside the payload with its length fitting behind it, and the
// bytes it names are read the way an adapter copies them.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "events/event_decoders.hpp"

using namespace Ulmara;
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

bool Inside(const Seen& seen, const uint8_t* p, size_t n) {
  return p >= seen.data && p <= seen.data + seen.size && n <= static_cast<size_t>(seen.data + seen.size - p);
}

// Touches every byte, so a wrong pointer or length is an out-of-bounds read.
volatile uint8_t g_sink;
void Touch(const uint8_t* p, size_t n) {
  uint8_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum = static_cast<uint8_t>(sum + p[i]);
  g_sink = sum;
}

void Handler(tTVLResultFlag flag, const uint8_t* data, uint32_t length, tSnifferDataUWB* record, void* /*pRTLS*/,
             void* pTag) {
  auto* seen = static_cast<Seen*>(pTag);
  ++seen->calls;
  Check(record != nullptr && data == seen->data && length == seen->size);
  if (length < 3) {
    tSnifferDataUWB zero;
    std::memset(&zero, 0, sizeof(zero));
    Check(flag == TVLRF_NonSpecific && std::memcmp(record, &zero, sizeof(zero)) == 0);
    return;
  }
  Check(flag == data[0] || flag == TVLRF_NonSpecific);

  Check((record->pubIEEEFrame == nullptr) == (record->uwIEEEFrameLength == 0));
  if (record->pubIEEEFrame != nullptr) {
    Check(record->pubIEEEFrame == data + 3);
    Check(Inside(*seen, record->pubIEEEFrame, record->uwIEEEFrameLength));
    Touch(record->pubIEEEFrame, record->uwIEEEFrameLength);
  }
  Check((record->pubAdditionalData == nullptr) == (record->udwAdditionalDataLength == 0));
  if (record->pubAdditionalData != nullptr) {
    Check(Inside(*seen, record->pubAdditionalData, record->udwAdditionalDataLength));
    Touch(record->pubAdditionalData, record->udwAdditionalDataLength);
  }
  Check(record->enFrameId <= 7);
  if (record->enFrameId == IEEE_DATA_FRAME) {
    if (record->enDataFunction == TAVORIN_SimpleFinal)
      Check(record->unMessage.stFinal.stTAVORIN_SimpleFinal.ubAnchorCount <= kMaxFinalAnchors);
    if (record->enDataFunction == TAVORIN_SimpleFinalUpdateChannel)
      Check(record->unMessage.stFinal.stTAVORIN_SimpleFinalUpdateChannel.ubAnchorCount <= kMaxFinalAnchors);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  std::unique_ptr<uint8_t[]> payload(new uint8_t[size == 0 ? 1 : size]);
  if (size != 0) std::memcpy(payload.get(), input, size);
  Seen seen{payload.get(), size, 0};
  DecodeSnifferDataUWB(payload.get(), static_cast<uint32_t>(size), &Handler, nullptr, &seen);
  Check(seen.calls == 1);
  return 0;
}
