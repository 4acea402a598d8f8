// The transport seam: what a byte transport (TCP, serial line, datagram
// socket, memory) offers the protocol above it, and the two things it hands
// back: each complete frame, and the notice that an open connection ended.
//
// Threads: Connect, ClosePort and TxBlock run on the owner's threads; frames
// are handed over on the transport's receive thread; the closed notice on
// whichever thread closed the port, with no lock of the transport held.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

#include "port/frame.hpp"

namespace Ulmara {

/// Receives complete frames from a reassembler; the frame is valid only
/// during the call.
class IFrameSink {
 public:
  virtual void RxFrame(const uint8_t* frame, uint32_t length) = 0;
  /// The frames without a relay header that lie whole at the start of a
  /// block (frame::CutWholeFrames), each as RxFrame would take it; returns
  /// the bytes they took. A sink overrides it to take a block's frames
  /// without a call per frame.
  virtual uint32_t RxWholeFrames(const uint8_t* data, uint32_t length) {
    return frame::CutWholeFrames(data, length, [this](const uint8_t* f, uint32_t n) { RxFrame(f, n); });
  }
  /// A partial frame was abandoned (its bytes stopped arriving); for counters.
  virtual void NoteResync() {}
  /// The receive thread has handed on what it read and is about to wait for
  /// more: no frame follows before the next block. Lets the layer above keep
  /// state across a burst of frames instead of per frame.
  virtual void RxPause() {}

 protected:
  ~IFrameSink() = default;
};

/// What a transport reports to the protocol above it.
class ITransportEvents : public IFrameSink {
 public:
  /// An open connection ended (closed by the owner, the peer, a failure or
  /// the transport's destruction); once per open.
  virtual void OnPortClosed() = 0;

 protected:
  ~ITransportEvents() = default;
};

/// A deadline for the sends this thread makes while the object lives, on top
/// of each transport's own send limit: a caller whose operation has a time
/// limit of its own (a Device call) keeps its sends, the wait for the send
/// lock included, within it. A send it cuts short is a send that ran out of
/// time. Nested deadlines restore the outer one.
class CSendDeadline {
 public:
  using Clock = std::chrono::steady_clock;
  explicit CSendDeadline(Clock::time_point until) : outer_(current_) { current_ = std::min(until, outer_); }
  ~CSendDeadline() { current_ = outer_; }
  CSendDeadline(const CSendDeadline&) = delete;
  CSendDeadline& operator=(const CSendDeadline&) = delete;
  /// This thread's deadline; Clock::time_point::max() when there is none.
  static Clock::time_point Current() { return current_; }

 private:
  static inline thread_local Clock::time_point current_ = Clock::time_point::max();
  Clock::time_point outer_;
};

class CTransport {
 public:
  CTransport() = default;
  virtual ~CTransport() = default;
  CTransport(const CTransport&) = delete;
  CTransport& operator=(const CTransport&) = delete;

  /// 0 open (also when already open), 255 failed; *error gets 0 or the system's code.
  virtual uint8_t Connect(int32_t* error) = 0;
  /// Closes and reports the end once; 0, or 255 when the system refused to close.
  virtual uint8_t ClosePort() = 0;
  /// 255 while open, 0 otherwise.
  virtual uint8_t IsOpen() = 0;
  /// Writes the whole block, serialised against other senders, within this
  /// thread's CSendDeadline; 0 sent, 255 failed.
  virtual uint8_t TxBlock(const uint8_t* data, uint32_t length) = 0;
  /// Ends the receive thread for good: no frame is handed over once this
  /// returns (on the receive thread itself: once the current call returns).
  /// The port stays as it is otherwise; destruction still closes it.
  virtual void StopReceiving() {}
  /// True when called on the transport's own receive thread (where the
  /// transport must not be destroyed: destruction joins that thread).
  virtual bool OnReceiveThread() const { return false; }

  /// Where frames and the closed notice go; set before Connect. Null drops them.
  void Attach(ITransportEvents* events) { events_.store(events, std::memory_order_release); }

 protected:
  ITransportEvents* Events() const { return events_.load(std::memory_order_acquire); }
  void RaisePortClosed() {
    if (ITransportEvents* e = Events()) e->OnPortClosed();
  }

 private:
  std::atomic<ITransportEvents*> events_{nullptr};
};

}  // namespace Ulmara
