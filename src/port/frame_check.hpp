// The frame check applied to every reassembled frame before the dispatcher
// sees it. Pure: any thread, no state.
#pragma once

#include <cstdint>

#include "ulmara/types.hpp"

namespace Ulmara::frame {

/// The part of a frame that passed the check: from the command id through
/// the last payload byte, and the relay triple rebuilt from its header.
struct tCheckedFrame {
  const uint8_t* body = nullptr;
  uint32_t length = 0;
  bool relayed = false;
  tRelay relay;
};

/// False (and `out` unspecified) when the frame is to be dropped: too short,
/// a flag bit that must be 0, a checksum that does not hold, or a relay
/// frame too short for its header. `length` is the frame's length field;
/// the buffer holds at least that many bytes.
bool CheckFrame(const uint8_t* frame, uint32_t length, tCheckedFrame& out);

}  // namespace Ulmara::frame
