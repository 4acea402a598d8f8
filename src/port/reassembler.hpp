// Cuts a byte stream into frames using only the flags byte and the length
// field, and hands each complete frame to a frame sink. One per port,
// driven only by that port's receive thread, so it takes no lock.
//
// The state machine is the per-byte one (flags, relay header, length, data);
// runs of header and data bytes are copied in bulk, and a frame that lies
// whole inside one block is handed over where it lies, without a copy. Either
// way the frame passed to RxFrame is valid only during that call.
//
// Gap rule: a frame whose bytes stop arriving is abandoned when the next
// block comes more than the gap after the previous one (500 ms over TCP and
// datagrams, 100 ms on a serial line). The clock is read only while a frame
// is left unfinished at the end of a block, never per frame.
//
// Memory: the buffer for a frame split over blocks grows to what that frame
// states and is given back once a frame above kKeptBytes has been handed on.
// From kPagedBytes up it is whole pages from the system, which go back to
// the system with it: the heap would keep such a block resident in the
// receive thread's arena after the frame.
// A transport may read the rest of such a frame straight into that buffer
// (PendingRoom, then RxStored), so a large frame is neither copied twice nor
// held in a large read buffer as well.
#pragma once

#include <cstdint>
#include <memory>

#include "port/frame.hpp"
#include "port/transport.hpp"

namespace Ulmara {

/// The reassembler's frame buffer (and the TCP port's read buffer): from the
/// heap below `paged` bytes, whole pages from the system from there up. Null
/// when there was no memory.
class CFrameBuffer {
 public:
  CFrameBuffer() = default;
  CFrameBuffer(uint32_t size, uint32_t paged);
  ~CFrameBuffer() { Free(); }
  CFrameBuffer(CFrameBuffer&& o) noexcept : data_(o.data_), size_(o.size_), pages_(o.pages_) { o.data_ = nullptr; }
  CFrameBuffer& operator=(CFrameBuffer&& o) noexcept;
  CFrameBuffer(const CFrameBuffer&) = delete;
  CFrameBuffer& operator=(const CFrameBuffer&) = delete;

  uint8_t* get() const { return data_; }
  void reset() {
    Free();
    data_ = nullptr;
  }

 private:
  void Free() noexcept;
  uint8_t* data_ = nullptr;
  uint32_t size_ = 0;
  bool pages_ = false;
};

class CReassembler {
 public:
  enum tRxState : uint8_t { RXS_Flags = 0, RXS_Relay = 1, RXS_Length = 2, RXS_FirstData = 3, RXS_Data = 4, RXS_Complete = 5 };
  using tTickSource = uint32_t (*)();

  static constexpr uint32_t kBlockGapMs = 500;
  static constexpr uint32_t kSerialGapMs = 100;
  /// Buffer kept between frames; a larger one is released after its frame.
  static constexpr uint32_t kKeptBytes = 2048;
  /// From this size up the buffer is whole pages from the system.
  static constexpr uint32_t kPagedBytes = 16 * 1024;

  explicit CReassembler(tTickSource tick = nullptr);

  /// Feeds one received block. The gap is measured from the end of the
  /// previous block to the start of this one; a block of length 0 only
  /// refreshes the activity time.
  void RxBlock(const uint8_t* data, uint32_t length, IFrameSink& sink, uint32_t gapMs = kBlockGapMs);
  /// A datagram stands alone: a frame never continues into the next one, so
  /// a partial frame left by an earlier datagram is dropped first.
  void RxDatagram(const uint8_t* data, uint32_t length, IFrameSink& sink) {
    Reset();
    RxBlock(data, length, sink);
  }

  /// Where the rest of a frame split over blocks goes, and how many bytes
  /// it still lacks (`room`); null when no such frame is pending. Reading at
  /// most `room` bytes there and passing their count to RxStored is the same
  /// as feeding them with RxBlock.
  uint8_t* PendingRoom(uint32_t& room);
  /// The `n` bytes a transport has just read into PendingRoom's space.
  void RxStored(uint32_t n, IFrameSink& sink, uint32_t gapMs = kBlockGapMs);

  /// Back to RXS_Flags with every counter, the buffer and the activity time cleared.
  void Clear();

  tRxState State() const { return state_; }
  uint32_t Count() const { return count_; }
  uint32_t Length() const { return length_; }
  /// Bytes held for frames split over blocks (for the memory figures).
  uint32_t Capacity() const { return capacity_; }

 private:
  void Feed(const uint8_t* data, uint32_t length, IFrameSink& sink);
  void TakeData(const uint8_t*& data, uint32_t& length, IFrameSink& sink);
  /// Hands on the frame once it holds its stated length.
  void CompleteIfWhole(IFrameSink& sink);
  /// The gap rule, at the start of a block.
  void CheckGap(uint32_t gapMs, IFrameSink& sink);
  /// Stores n bytes at count_, growing the buffer; a frame that cannot be
  /// stored is still counted through, then dropped.
  void Store(const uint8_t* data, uint32_t n);
  bool Reserve(uint32_t bytes);
  void Reset() {
    state_ = RXS_Flags;
    step_ = 0;
    length_ = 0;
    count_ = 0;
    dropping_ = false;
  }

  tTickSource tick_;
  tRxState state_ = RXS_Flags;
  uint8_t step_ = 0;
  bool dropping_ = false;
  uint32_t length_ = 0;
  uint32_t count_ = 0;
  uint32_t lastActivity_ = 0;
  uint32_t capacity_ = 0;
  CFrameBuffer buffer_;
};

}  // namespace Ulmara
