#include "port/reassembler.hpp"

#include <algorithm>
#include <cstring>

#include "platform/tick.hpp"
#include "port/cport.hpp"

namespace Ulmara {

CReassembler::CReassembler(tTickSource tick) : tick_(tick != nullptr ? tick : &platform::TickMs) {}

uint32_t CReassembler::Now() const { return tick_(); }

void CReassembler::Clear() {
  Reset();
  lastActivity_ = 0;
  std::memset(buffer_, 0, sizeof buffer_);
}

void CReassembler::RxBlock(const uint8_t* data, uint32_t length, CPort& sink) {
  // A gap of exactly the limit does not reset; the difference wraps with the tick.
  if (state_ != RXS_Flags && static_cast<uint32_t>(Now() - lastActivity_) > kBlockGapMs) Reset();
  Feed(data, length, sink);
  lastActivity_ = Now();
}

void CReassembler::ApplySerialGap() {
  if (state_ != RXS_Flags && static_cast<uint32_t>(Now() - lastActivity_) > kSerialGapMs) Reset();
}

void CReassembler::FeedSerial(const uint8_t* data, uint32_t length, CPort& sink) {
  lastActivity_ = Now();
  Feed(data, length, sink);
  lastActivity_ = Now();
}

void CReassembler::Feed(const uint8_t* data, uint32_t length, CPort& sink) {
  while (length > 0) {
    // A frame's whole header (and at least one byte after it) at hand: take
    // flags, relay header and length field in one step, as the per-byte
    // machine would one by one; the rest of the frame is copied only when it
    // has not all arrived yet.
    if (state_ == RXS_Flags) {
      const uint32_t header = (data[0] & frame::kFlagRelay) ? 3 + frame::kRelayHeaderSize : 3;
      if (length > header) {
        // The whole frame at hand: hand it over where it lies. The per-byte
        // machine would copy it and complete at the same byte (never before
        // the first byte behind the header), with the same length.
        const uint32_t stated =
            static_cast<uint32_t>(data[header - 2]) | (static_cast<uint32_t>(data[header - 1]) << 8);
        const uint32_t consumed = std::max(stated, header + 1);
        if (consumed <= length) {
          sink.RxFrame(data, stated);
          data += consumed;
          length -= consumed;
          continue;
        }
        std::memcpy(buffer_, data, header);
        count_ = header;
        length_ = stated;
        step_ = 2;
        data += header;
        length -= header;
        TakeData(data, length, sink);
        continue;
      }
    }
    switch (state_) {
      case RXS_Flags: {
        const uint8_t b = *data++;
        --length;
        buffer_[count_++] = b;
        state_ = (b & frame::kFlagRelay) ? RXS_Relay : RXS_Length;
        break;
      }
      case RXS_Relay: {
        const uint32_t take = std::min<uint32_t>(frame::kRelayHeaderSize - step_, length);
        std::memcpy(buffer_ + count_, data, take);
        count_ += take;
        step_ = static_cast<uint8_t>(step_ + take);
        data += take;
        length -= take;
        if (step_ == frame::kRelayHeaderSize) {
          step_ = 0;
          state_ = RXS_Length;
        }
        break;
      }
      case RXS_Length: {
        const uint8_t b = *data++;
        --length;
        buffer_[count_++] = b;
        length_ |= static_cast<uint32_t>(b) << (8 * step_);
        if (++step_ == 2) state_ = RXS_FirstData;
        break;
      }
      case RXS_FirstData:
      case RXS_Data:
        TakeData(data, length, sink);
        break;
      case RXS_Complete:
        Reset();
        break;
    }
  }
}

// The data states, with at least one byte at hand. The per-byte machine
// stores at least one byte here and completes as soon as count reaches the
// stated length (at once when it is smaller).
void CReassembler::TakeData(const uint8_t*& data, uint32_t& length, CPort& sink) {
  state_ = RXS_Data;
  const uint32_t need = length_ > count_ ? length_ - count_ : 1;
  const uint32_t take = std::min(need, length);
  std::memcpy(buffer_ + count_, data, take);
  count_ += take;
  data += take;
  length -= take;
  if (count_ >= length_) {
    state_ = RXS_Complete;
    sink.RxFrame(buffer_, length_);
    Reset();
  }
}

}  // namespace Ulmara
