/*
 * Parses received frames into requests and appends finished frames to a caller's buffer, relying
 * on the library's frame helpers for layout and limits. The functions share no state. Frames
 * appended one after another lie back to back, so a reader can step through them by their length
 * fields.
 */
#include "sim_frames.hpp"

#include <cstring>

#include "port/crc32.hpp"
#include "port/frame.hpp"
#include "port/frame_check.hpp"

namespace Ulmara::sim {

namespace {
constexpr size_t kChecksumBytes[4] = {0, 1, 2, 4};
}  // namespace

std::optional<Request> CheckRequest(const uint8_t* frame, size_t length) {
  // The library's own frame check: the simulated device accepts what a real
  // one does.
  frame::tCheckedFrame checked;
  if (length > frame::kMaxFrame || !frame::CheckFrame(frame, static_cast<uint32_t>(length), checked)) return std::nullopt;
  // A request must carry its 2-byte id.
  if (checked.length < 2) return std::nullopt;
  Request r;
  if (checked.relayed) r.relay = checked.relay;
  r.id = static_cast<uint16_t>(checked.body[0] | (checked.body[1] << 8));
  // The payload points into the caller's frame, so the request must not outlive that buffer.
  r.payload = std::span<const uint8_t>(checked.body + 2, checked.length - 2);
  return r;
}

bool AppendFrame(std::vector<uint8_t>& out, uint16_t id, std::span<const uint8_t> body, const tRelay* relay,
                 uint8_t checksumType) {
  checksumType &= frame::kChecksumMask;
  const size_t size = frame::FrameSize(body.size(), relay != nullptr) + kChecksumBytes[checksumType];
  if (size > frame::kMaxFrame) return false;
  const size_t start = out.size();
  // Growing the buffer may move it, so pointers are taken only afterwards and `body` must not
  // point into `out`.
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
      // The CRC covers everything before its own four bytes, flags included, so the checksum type
      // must be set first. Unlike the id and length, it goes out high byte first.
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
  // A relay frame has 24 more bytes before its length field, so 27 bytes must be readable.
  const uint8_t* len = (f[0] & frame::kFlagRelay) ? f + 25 : f + 1;
  return static_cast<size_t>(len[0] | (len[1] << 8));
}

uint16_t Fcs16(const uint8_t* data, size_t length) {
  // Reflected polynomial 0x1021, initial 0, no final XOR.
  uint16_t crc = 0;
  for (size_t i = 0; i < length; ++i) {
    crc ^= data[i];
    // 0x8408 is 0x1021 with its bits reversed, as bits leave at the low end. The single byte 0x01
    // gives 0x1189.
    for (int b = 0; b < 8; ++b) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0x8408) : static_cast<uint16_t>(crc >> 1);
  }
  return crc;
}

}  // namespace Ulmara::sim
