// The frame: flags, optional 24-byte relay header, 16-bit length of the whole
// frame, 16-bit command id, payload, optional checksum.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ulmara/types.hpp"

namespace Ulmara::frame {

inline constexpr uint8_t kFlagRelay = 0x10;
inline constexpr uint8_t kFlagReserved = 0x04;
inline constexpr uint8_t kFlagsMustBeZero = 0xE0;
inline constexpr uint8_t kChecksumMask = 0x03;
inline constexpr size_t kRelayHeaderSize = 24;
inline constexpr size_t kHeaderSize = 5;  // flags, length, command id
inline constexpr size_t kMaxFrame = 65535;
/// Reassembly buffer: a frame never exceeds 65535 bytes.
inline constexpr size_t kBufferSize = 66000;

enum tChecksumType : uint8_t { CHK_None = 0, CHK_Byte = 1, CHK_Word = 2, CHK_CRC32 = 3 };

/// Frame size of a command with `payload` bytes, with or without relay header.
constexpr size_t FrameSize(size_t payload, bool relay) { return kHeaderSize + payload + (relay ? kRelayHeaderSize : 0); }

/// Writes a relay header: destination, relay, source (the reverse of the record).
inline uint8_t* PutRelayHeader(uint8_t* p, const tRelay& r) {
  std::memcpy(p, r.stDestinationAddress.rgubMAC64().data(), 8);
  std::memcpy(p + 8, r.stRelayAddress.rgubMAC64().data(), 8);
  std::memcpy(p + 16, r.stSourceAddress.rgubMAC64().data(), 8);
  return p + 24;
}
/// Rebuilds the record from the 24 header bytes.
inline tRelay GetRelayHeader(const uint8_t* p) {
  tRelay r;
  std::memcpy(r.stDestinationAddress.rgubMAC64().data(), p, 8);
  std::memcpy(r.stRelayAddress.rgubMAC64().data(), p + 8, 8);
  std::memcpy(r.stSourceAddress.rgubMAC64().data(), p + 16, 8);
  return r;
}

/// Writes flags (0x00 or 0x10), the relay header, length and id of a
/// checksum-free frame of `size` bytes; returns where the payload starts.
inline uint8_t* PutHeader(uint8_t* p, size_t size, uint16_t id, const tRelay* relay) {
  *p++ = relay != nullptr ? kFlagRelay : 0x00;
  if (relay != nullptr) p = PutRelayHeader(p, *relay);
  *p++ = static_cast<uint8_t>(size);
  *p++ = static_cast<uint8_t>(size >> 8);
  *p++ = static_cast<uint8_t>(id);
  *p++ = static_cast<uint8_t>(id >> 8);
  return p;
}

/// The bulk of a received stream: hands take(frame, its length field) each
/// frame without a relay header that lies whole at the start of the `length`
/// bytes at `data`, one after the other, and returns the bytes they took.
/// Stops at a relay frame, at a frame not yet whole, or with 3 bytes or fewer
/// left. A frame whose length field is below 4 takes 4 bytes: a stream is never
/// cut before the byte behind the length field.
template <class Take>
inline uint32_t CutWholeFrames(const uint8_t* data, uint32_t length, Take&& take) {
  const uint32_t all = length;
  while (length > 3 && (data[0] & kFlagRelay) == 0) {
    const uint32_t stated = static_cast<uint32_t>(data[1]) | (static_cast<uint32_t>(data[2]) << 8);
    const uint32_t consumed = std::max<uint32_t>(stated, 4);
    if (consumed > length) break;
    take(data, stated);
    data += consumed;
    length -= consumed;
  }
  return all - length;
}

}  // namespace Ulmara::frame
