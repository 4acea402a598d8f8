// Frames as the simulated device sees them: the check of a received request
// and the building of answer and event frames with any checksum type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ulmara/types.hpp"

namespace Ulmara::sim {

/// A request that passed the frame check: its id, payload and relay triple.
struct Request {
  uint16_t id = 0;
  std::span<const uint8_t> payload;
  std::optional<tRelay> relay;
};

/// The frame check a device applies to what a client sends: the same rules
/// as the library's (reserved flag bits, checksum of the stated type, a
/// relay frame at least 29 bytes long so that it carries an id). `length` is
/// the frame's length field; `frame` holds at least that many bytes.
std::optional<Request> CheckRequest(const uint8_t* frame, size_t length);

/// Appends one frame: flags (checksum type, relay bit), relay header, length,
/// id, body, checksum. Returns false and appends nothing when it would not
/// fit the 16-bit length field.
bool AppendFrame(std::vector<uint8_t>& out, uint16_t id, std::span<const uint8_t> body, const tRelay* relay,
                 uint8_t checksumType);

/// Total length of the frame that starts at `frame` (its length field), for
/// frames this device built itself.
size_t FrameLength(const uint8_t* frame);

/// CRC-16/KERMIT, the frame check sequence of IEEE 802.15.4 (sent low byte first).
uint16_t Fcs16(const uint8_t* data, size_t length);

}  // namespace Ulmara::sim
