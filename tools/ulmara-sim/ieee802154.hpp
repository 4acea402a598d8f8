// IEEE 802.15.4 frames as the simulated radios put them on the air: each
// ends with its 2-byte frame check sequence (CRC-16/KERMIT, low byte first),
// so a protocol analyser decodes them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ulmara/types.hpp"

namespace Ulmara::sim::ieee {

inline constexpr uint16_t kPanId = 0xDECA;

/// Multipurpose blink: one-byte frame control 0xC5 (type 5, no destination,
/// 8-byte source), sequence number, source address, body, FCS.
std::vector<uint8_t> Blink(const tMAC64& source, uint8_t sequence, std::span<const uint8_t> body);

/// Data frame 41 88: PAN id compression, short destination and source
/// addresses (the low two bytes of each 64-bit address), then the payload
/// (function code and body) and the FCS.
std::vector<uint8_t> Data(uint16_t pan, const tMAC64& destination, const tMAC64& source, uint8_t sequence,
                          std::span<const uint8_t> payload);

/// Beacon frame 00 80: short source address, superframe field, no
/// GTS, no pending addresses, then the beacon payload and the FCS.
std::vector<uint8_t> Beacon(uint16_t pan, const tMAC64& source, uint8_t sequence, std::span<const uint8_t> payload);

}  // namespace Ulmara::sim::ieee
