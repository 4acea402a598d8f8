// ParseMACHeader over arbitrary frames and lengths. Input: a 2-byte length
// request, then the frame bytes. The frame is copied into a buffer of exactly
// the length passed, so any read past it is caught; every field the parser
// places must lie inside the frame.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  if (size < 2) return 0;
  const size_t available = size - 2;
  const size_t requested = static_cast<size_t>(input[0] | (input[1] << 8));
  const uint16_t length = static_cast<uint16_t>(requested % (available + 1));  // never beyond the bytes given
  std::unique_ptr<uint8_t[]> frame(new uint8_t[length == 0 ? 1 : length]);
  if (length != 0) std::memcpy(frame.get(), input + 2, length);

  tMACHeaderLayout layout;
  std::memset(&layout, 0x5A, sizeof(layout));
  const uint8_t result = ParseMACHeader(frame.get(), &layout, length);
  Check(result == MHP_Ok || result == MHP_Invalid || result == MHP_TooShort);

  if (length == 0) {
    tMACHeaderLayout untouched;
    std::memset(&untouched, 0x5A, sizeof(untouched));
    Check(result == MHP_Invalid && std::memcmp(&layout, &untouched, sizeof(layout)) == 0);
    return 0;
  }
  const tMACFieldPosition* fields = &layout.stSequenceNumber;
  for (int i = 0; i < 6; ++i) {
    if (fields[i].ubOffset == 0) {
      Check(fields[i].uwLength == 0);
      continue;
    }
    Check(static_cast<size_t>(fields[i].ubOffset) + fields[i].uwLength <= length);
  }
  if (result == MHP_Invalid) {
    static const tMACHeaderLayout zero{};
    Check(std::memcmp(&layout, &zero, sizeof(layout)) == 0);
  }
  if (result == MHP_Ok) {
    Check(layout.stSequenceNumber.ubOffset != 0 && layout.stSequenceNumber.uwLength == 1);
    Check(layout.stMACPayload.ubOffset != 0);
    Check(layout.stMACPayload.ubOffset + layout.stMACPayload.uwLength + 2u == length);
  }
  return 0;
}
