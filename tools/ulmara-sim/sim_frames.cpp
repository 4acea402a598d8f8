#include "sim_frames.hpp"

#include <cstring>

#include "port/crc32.hpp"
#include "port/frame.hpp"

namespace Ulmara::sim {

namespace {
constexpr size_t kMinLength[4] = {5, 5, 6, 8};
constexpr size_t kChecksumBytes[4] = {0, 1, 2, 4};
}  // namespace

std::optional<Request> CheckRequest(const uint8_t* frame, size_t length) {
  if (length < 5) return std::nullopt;
  const uint8_t flags = frame[0];
  if ((flags & (frame::kFlagsMustBeZero | frame::kFlagReserved)) != 0) return std::nullopt;
  const uint8_t type = flags & frame::kChecksumMask;
  if (length < kMinLength[type]) return std::nullopt;
  const uint8_t* end = frame + length;
  switch (type) {
    case frame::CHK_Byte:
      if (end[-1] != 0) return std::nullopt;
      break;
    case frame::CHK_Word:
      if (end[-1] != 0 || end[-2] != 0) return std::nullopt;
      break;
    case frame::CHK_CRC32: {
      const uint32_t stated = (static_cast<uint32_t>(end[-4]) << 24) | (static_cast<uint32_t>(end[-3]) << 16) |
                              (static_cast<uint32_t>(end[-2]) << 8) | end[-1];
      if (Crc32Mpeg2(frame, length - 4) != stated) return std::nullopt;
      break;
    }
    default:
      break;
  }
  const size_t bodyEnd = length - kChecksumBytes[type];
  Request r;
  size_t header = 3;
  if (flags & frame::kFlagRelay) {
    header = 27;
    r.relay = frame::GetRelayHeader(frame + 1);
  }
  // A request must carry its 2-byte id.
  if (bodyEnd < header + 2) return std::nullopt;
  r.id = static_cast<uint16_t>(frame[header] | (frame[header + 1] << 8));
  r.payload = std::span<const uint8_t>(frame + header + 2, bodyEnd - header - 2);
  return r;
}

bool AppendFrame(std::vector<uint8_t>& out, uint16_t id, std::span<const uint8_t> body, const tRelay* relay,
                 uint8_t checksumType) {
  checksumType &= frame::kChecksumMask;
  const size_t size = frame::FrameSize(body.size(), relay != nullptr) + kChecksumBytes[checksumType];
  if (size > frame::kMaxFrame) return false;
  const size_t start = out.size();
  out.resize(start + size);
  uint8_t* p = frame::PutHeader(out.data() + start, size, id, relay);
  out[start] |= checksumType;
  if (!body.empty()) std::memcpy(p, body.data(), body.size());
  p += body.size();
  switch (checksumType) {
    case frame::CHK_Byte:
      *p = 0;
      break;
    case frame::CHK_Word:
      p[0] = p[1] = 0;
      break;
    case frame::CHK_CRC32: {
      const uint32_t crc = Crc32Mpeg2(out.data() + start, size - 4);
      p[0] = static_cast<uint8_t>(crc >> 24);
      p[1] = static_cast<uint8_t>(crc >> 16);
      p[2] = static_cast<uint8_t>(crc >> 8);
      p[3] = static_cast<uint8_t>(crc);
      break;
    }
    default:
      break;
  }
  return true;
}

size_t FrameLength(const uint8_t* f) {
  const uint8_t* len = (f[0] & frame::kFlagRelay) ? f + 25 : f + 1;
  return static_cast<size_t>(len[0] | (len[1] << 8));
}

uint16_t Fcs16(const uint8_t* data, size_t length) {
  // Reflected polynomial 0x1021, initial 0, no final XOR.
  uint16_t crc = 0;
  for (size_t i = 0; i < length; ++i) {
    crc ^= data[i];
    for (int b = 0; b < 8; ++b) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0x8408) : static_cast<uint16_t>(crc >> 1);
  }
  return crc;
}

}  // namespace Ulmara::sim
