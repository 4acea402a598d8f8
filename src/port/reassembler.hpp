// Cuts a byte stream into frames using only the flags byte and the length
// field, and hands each complete frame to the port's RxFrame. One per port,
// driven only by that port's receive thread, so it takes no lock.
//
// The state machine is the per-byte one (flags, relay header, length, data);
// runs of header and data bytes are copied in bulk, and a frame that lies
// whole inside one block is handed over where it lies, without a copy. Either
// way the frame passed to RxFrame is valid only during that call. A frame whose bytes stop arriving is abandoned by the
// gap rule: 500 ms between blocks over TCP and UDP, 100 ms on a serial line.
#pragma once

#include <cstdint>

#include "port/frame.hpp"

namespace Ulmara {

class CPort;

class CReassembler {
 public:
  enum tRxState : uint8_t { RXS_Flags = 0, RXS_Relay = 1, RXS_Length = 2, RXS_FirstData = 3, RXS_Data = 4, RXS_Complete = 5 };
  using tTickSource = uint32_t (*)();

  static constexpr uint32_t kBlockGapMs = 500;
  static constexpr uint32_t kSerialGapMs = 100;

  explicit CReassembler(tTickSource tick = nullptr);

  /// Block feed (TCP, datagrams): the gap is measured from the end of the
  /// previous block to the start of this one. A block of length 0 only
  /// refreshes the activity time.
  void RxBlock(const uint8_t* data, uint32_t length, CPort& sink);
  /// A datagram stands alone: a frame never continues into the next one, so
  /// a partial frame left by an earlier datagram is dropped first.
  void RxDatagram(const uint8_t* data, uint32_t length, CPort& sink) {
    Reset();
    RxBlock(data, length, sink);
  }

  /// Serial: applied on every pass of the receive loop, bytes or not.
  void ApplySerialGap();
  /// Serial: bytes taken from the staging ring; each refreshes the activity time.
  void FeedSerial(const uint8_t* data, uint32_t length, CPort& sink);

  /// Back to RXS_Flags with every counter, the buffer and the activity time cleared.
  void Clear();

  tRxState State() const { return state_; }
  uint32_t Count() const { return count_; }
  uint32_t Length() const { return length_; }

 private:
  void Feed(const uint8_t* data, uint32_t length, CPort& sink);
  void TakeData(const uint8_t*& data, uint32_t& length, CPort& sink);
  void Reset() {
    state_ = RXS_Flags;
    step_ = 0;
    length_ = 0;
    count_ = 0;
  }
  uint32_t Now() const;

  tTickSource tick_;
  tRxState state_ = RXS_Flags;
  uint8_t step_ = 0;
  uint32_t length_ = 0;
  uint32_t count_ = 0;
  uint32_t lastActivity_ = 0;
  uint8_t buffer_[frame::kBufferSize];
};

}  // namespace Ulmara
