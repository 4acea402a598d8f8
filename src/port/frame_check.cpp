#include "port/frame_check.hpp"

#include "port/crc32.hpp"
#include "port/frame.hpp"

namespace Ulmara::frame {

namespace {
// Smallest accepted length and checksum bytes per checksum type.
constexpr uint32_t kMinLength[4] = {5, 5, 6, 8};
constexpr uint32_t kChecksumBytes[4] = {0, 1, 2, 4};
}  // namespace

// The checks in their fixed order; the first that fails drops the frame.
bool CheckFrame(const uint8_t* frame, uint32_t length, tCheckedFrame& out) {
  if (length < kHeaderSize) return false;
  const uint8_t flags = frame[0];
  out.relayed = false;
  // Almost every frame: no checksum, no relay, nothing to verify.
  if (flags == 0x00) {
    out.body = frame + 3;
    out.length = length - 3;
    return true;
  }
  if ((flags & kFlagsMustBeZero) != 0 || (flags & kFlagReserved) != 0) return false;
  const uint8_t type = flags & kChecksumMask;
  if (length < kMinLength[type]) return false;
  switch (type) {
    case CHK_Byte:
      if (frame[length - 1] != 0x00) return false;
      break;
    case CHK_Word:
      if (frame[length - 2] != 0x00 || frame[length - 1] != 0x00) return false;
      break;
    case CHK_CRC32: {
      const uint32_t stated = (static_cast<uint32_t>(frame[length - 4]) << 24) |
                              (static_cast<uint32_t>(frame[length - 3]) << 16) |
                              (static_cast<uint32_t>(frame[length - 2]) << 8) | frame[length - 1];
      if (Crc32Mpeg2(frame, length - 4) != stated) return false;
      break;
    }
    default:
      break;
  }
  const uint32_t bodyEnd = length - kChecksumBytes[type];
  if (flags & kFlagRelay) {
    if (bodyEnd < 3 + kRelayHeaderSize) return false;
    out.relayed = true;
    out.relay = GetRelayHeader(frame + 1);
    out.body = frame + 3 + kRelayHeaderSize;
    out.length = bodyEnd - 3 - static_cast<uint32_t>(kRelayHeaderSize);
  } else {
    out.body = frame + 3;
    out.length = bodyEnd - 3;
  }
  return true;
}

}  // namespace Ulmara::frame
