#include "port/reassembler.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/pages.hpp"
#include "platform/tick.hpp"

namespace Ulmara {

CFrameBuffer::CFrameBuffer(uint32_t size, uint32_t paged) : size_(size), pages_(size >= paged) {
  if (pages_)
    data_ = static_cast<uint8_t*>(platform::MapPages(size));
  else
    data_ = new (std::nothrow) uint8_t[size];
}

CFrameBuffer& CFrameBuffer::operator=(CFrameBuffer&& o) noexcept {
  if (this != &o) {
    Free();
    data_ = o.data_;
    size_ = o.size_;
    pages_ = o.pages_;
    o.data_ = nullptr;
  }
  return *this;
}

void CFrameBuffer::Free() noexcept {
  if (data_ == nullptr) return;
  if (pages_)
    platform::UnmapPages(data_, size_);
  else
    delete[] data_;
}

CReassembler::CReassembler(tTickSource tick) : tick_(tick != nullptr ? tick : &platform::TickMs) {}

void CReassembler::Clear() {
  Reset();
  lastActivity_ = 0;
  buffer_.reset();
  capacity_ = 0;
}

void CReassembler::RxBlock(const uint8_t* data, uint32_t length, IFrameSink& sink, uint32_t gapMs) {
  CheckGap(gapMs, sink);
  Feed(data, length, sink);
  if (state_ != RXS_Flags) lastActivity_ = tick_();
}

void CReassembler::CheckGap(uint32_t gapMs, IFrameSink& sink) {
  // Only a frame left unfinished by the previous block has a gap to measure.
  // A gap of exactly the limit does not reset; the difference wraps with the tick.
  if (state_ != RXS_Flags && static_cast<uint32_t>(tick_() - lastActivity_) > gapMs) {
    Reset();
    sink.NoteResync();
  }
}

uint8_t* CReassembler::PendingRoom(uint32_t& room) {
  room = 0;
  // Store reserved the whole stated length once the header was in.
  if ((state_ != RXS_FirstData && state_ != RXS_Data) || dropping_ || length_ <= count_ || capacity_ < length_)
    return nullptr;
  room = length_ - count_;
  return buffer_.get() + count_;
}

void CReassembler::RxStored(uint32_t n, IFrameSink& sink, uint32_t gapMs) {
  const uint32_t at = count_;
  CheckGap(gapMs, sink);
  if (state_ == RXS_Flags) {
    // The frame those bytes were to finish was abandoned: they start the
    // stream afresh, from a buffer of their own.
    CFrameBuffer read = std::move(buffer_);
    capacity_ = 0;
    Feed(read.get() + at, n, sink);
  } else if (n > 0) {
    state_ = RXS_Data;
    count_ += n;
    CompleteIfWhole(sink);
  }
  if (state_ != RXS_Flags) lastActivity_ = tick_();
}

bool CReassembler::Reserve(uint32_t bytes) {
  if (bytes <= capacity_) return true;
  const uint32_t size = std::max<uint32_t>(bytes, 256);
  CFrameBuffer grown(size, kPagedBytes);
  if (grown.get() == nullptr) return false;
  if (count_ > 0 && buffer_.get() != nullptr) std::memcpy(grown.get(), buffer_.get(), count_);
  buffer_ = std::move(grown);
  capacity_ = size;
  return true;
}

void CReassembler::Store(const uint8_t* data, uint32_t n) {
  if (!dropping_) {
    // Room for the whole frame as stated (at least the byte after its header).
    const uint32_t need = std::max(count_ + n, length_);
    if (Reserve(need))
      std::memcpy(buffer_.get() + count_, data, n);
    else
      dropping_ = true;
  }
  count_ += n;
}

void CReassembler::Feed(const uint8_t* data, uint32_t length, IFrameSink& sink) {
  while (length > 0) {
    // The bulk of a stream: frames without a relay header lying whole in the
    // block, handed over one after the other in one call (the step below, for
    // header 3).
    if (state_ == RXS_Flags) {
      const uint32_t taken = sink.RxWholeFrames(data, length);
      data += taken;
      length -= taken;
      if (length == 0) break;
    }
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
        length_ = stated;
        Store(data, header);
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
        Store(&b, 1);
        state_ = (b & frame::kFlagRelay) ? RXS_Relay : RXS_Length;
        break;
      }
      case RXS_Relay: {
        const uint32_t take = std::min<uint32_t>(frame::kRelayHeaderSize - step_, length);
        Store(data, take);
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
        Store(&b, 1);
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
void CReassembler::TakeData(const uint8_t*& data, uint32_t& length, IFrameSink& sink) {
  state_ = RXS_Data;
  const uint32_t need = length_ > count_ ? length_ - count_ : 1;
  const uint32_t take = std::min(need, length);
  Store(data, take);
  data += take;
  length -= take;
  CompleteIfWhole(sink);
}

void CReassembler::CompleteIfWhole(IFrameSink& sink) {
  if (count_ >= length_) {
    state_ = RXS_Complete;
    // A frame that found no memory is counted through and dropped, so the
    // stream stays in step.
    if (!dropping_) sink.RxFrame(buffer_.get(), length_);
    Reset();
    if (capacity_ > kKeptBytes) {
      buffer_.reset();
      capacity_ = 0;
    }
  }
}

}  // namespace Ulmara
