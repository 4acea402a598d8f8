#include "port/cport.hpp"

#include "port/crc32.hpp"
#include "port/frame.hpp"

namespace Ulmara {

namespace {
// Smallest accepted length and checksum bytes per checksum type.
constexpr uint32_t kMinLength[4] = {5, 5, 6, 8};
constexpr uint32_t kChecksumBytes[4] = {0, 1, 2, 4};
}  // namespace

// The frame check, in its fixed order; a failed step drops the frame without trace.
void CPort::RxFrame(const uint8_t* frame, uint32_t length) {
  if (length < 5) return;
  const uint8_t flags = frame[0];
  // Almost every frame: no checksum, no relay, nothing to verify.
  if (flags == 0x00) {
    DispatchFrame(frame + 3, length - 3, nullptr);
    return;
  }
  if ((flags & frame::kFlagsMustBeZero) != 0 || (flags & frame::kFlagReserved) != 0) return;
  const uint8_t type = flags & frame::kChecksumMask;
  if (length < kMinLength[type]) return;
  switch (type) {
    case frame::CHK_Byte:
      if (frame[length - 1] != 0x00) return;
      break;
    case frame::CHK_Word:
      if (frame[length - 2] != 0x00 || frame[length - 1] != 0x00) return;
      break;
    case frame::CHK_CRC32: {
      const uint32_t stated = (static_cast<uint32_t>(frame[length - 4]) << 24) |
                              (static_cast<uint32_t>(frame[length - 3]) << 16) |
                              (static_cast<uint32_t>(frame[length - 2]) << 8) | frame[length - 1];
      if (Crc32Mpeg2(frame, length - 4) != stated) return;
      break;
    }
    default:
      break;
  }
  const uint32_t bodyEnd = length - kChecksumBytes[type];
  if (flags & frame::kFlagRelay) {
    if (bodyEnd < 27) return;
    const tRelay relay = frame::GetRelayHeader(frame + 1);
    DispatchFrame(frame + 27, bodyEnd - 27, &relay);
  } else {
    DispatchFrame(frame + 3, bodyEnd - 3, nullptr);
  }
}

}  // namespace Ulmara
