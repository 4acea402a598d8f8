// CTransportBase: the skeleton every back-end (TCP, serial line, datagram
// socket) is built on: the open handle, the receive thread and its wake-up,
// the open/close and send locks, closing and the closed notice.
//
// Threads: one receive thread per object, from construction to destruction.
// It sleeps in poll without a time limit, on the open handle and on a
// wake-up descriptor that open, close and stop signal, so an idle port costs
// nothing. When the handle is ready the back-end's OnReady reads once and
// feeds the reassembler. The closed notice (port-closed event) is raised on
// the thread that closed the port, after every lock of the transport has
// been released (the serial receive pass excepted, which holds the
// open/close lock around its handlers).
//
// A back-end whose read the system can wake (a socket on Linux, by shutdown)
// may instead block in the read itself, one system call per arrival: it
// reads through BlockOnCurrent, and a close or a stop wakes the read with
// Interrupt / InterruptReceive before anything else.
//
// Lock order, the same for every back-end: open/close lock, then send lock,
// then the descriptor lock. The descriptor lock is innermost and held only
// across one non-blocking read, write or the close itself, so a handle is
// never released (and its number reused) while another thread is about to
// use it. Nothing takes the open/close lock while holding the send lock: a
// send that fails gives up the send lock before it closes the port.
//
// The object must not be destroyed on its own receive thread (from a
// handler): destruction joins that thread. OnReceiveThread tells.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/io.hpp"
#include "platform/tick.hpp"
#include "port/reassembler.hpp"
#include "port/transport.hpp"
#include "transport/send_lock.hpp"

namespace Ulmara {

class CTransportBase : public CTransport {
 public:
  ~CTransportBase() override;

  /// Closes an open connection and raises the closed notice once; on a
  /// closed port nothing. 0, or 255 when the system refused to close (the
  /// port counts as closed all the same).
  uint8_t ClosePort() override;
  uint8_t IsOpen() override { return handle_.load().Valid() ? 255 : 0; }
  bool OnReceiveThread() const override { return std::this_thread::get_id() == threadId_.load(); }
  void StopReceiving() override;

  /// The longest one TxBlock may take, in milliseconds; a send that runs out
  /// closes the port (half a frame may be in the stream) and answers 255.
  /// 0: the back-end's own rule.
  void SetSendTimeout(uint32_t ms) { sendTimeoutMs_.store(ms); }

 protected:
  /// The open handle as one thread saw it, and which open it belongs to.
  struct tCurrent {
    platform::tHandle handle;
    uint32_t generation = 0;
  };
  enum class tWriteEnd { Done, Stale, Failed, TimedOut };

  explicit CTransportBase(CReassembler::tTickSource tick);

  /// Starts the receive thread (derived constructors, last). Afterwards
  /// Running() tells whether it runs and StartError() why not.
  void Start();
  bool Running() const { return started_.load() && !stop_.load(); }
  std::error_code StartError() const { return startError_; }
  /// Derived destructors call this first: stops and joins the receive thread,
  /// then closes an open connection exactly as ClosePort does.
  void Finish();

  tCurrent Current();
  /// Makes `h` the open handle and wakes the receive thread. Open/close lock held.
  void Publish(platform::tHandle h);
  /// Takes the handle out and releases it when it still belongs to open
  /// `generation` (0: whichever is open). True when it closed one; the caller
  /// raises the closed notice once it has released its locks. Open/close lock held.
  bool CloseLocked(uint32_t generation, std::error_code* releaseError = nullptr);
  /// A receive or send failure on `c`: closes it unless another thread
  /// already did (or reopened), then raises the closed notice.
  void CloseAfterFailure(const tCurrent& c);
  /// Runs `io` under the descriptor lock when `c` is still the open handle.
  template <class Io>
  bool WithCurrent(const tCurrent& c, Io&& io) {
    std::lock_guard<std::mutex> lock(fdLock_);
    if (!(handle_.load() == c.handle) || generation_.load() != c.generation) return false;
    io();
    return true;
  }
  /// Runs `wait` (a bounded wait on c's handle) when `c` is still the open
  /// handle, outside the descriptor lock; the handle is not released while
  /// such a wait runs (a close interrupts it first), so no wait ever watches
  /// a released handle, or one the system has already given to another open.
  template <class Wait>
  bool WaitOnCurrent(const tCurrent& c, Wait&& wait) {
    {
      std::lock_guard<std::mutex> lock(fdLock_);
      if (!(handle_.load() == c.handle) || generation_.load() != c.generation) return false;
      ++waiters_;
    }
    wait();
    {
      std::lock_guard<std::mutex> lock(fdLock_);
      if (--waiters_ == 0) waitersGone_.notify_all();
    }
    return true;
  }
  /// Runs `read` (a read that may block until data, a close or a stop) on the
  /// receive thread when `c` is still the open handle and no stop was asked:
  /// like WaitOnCurrent, a close interrupts it before it releases the handle,
  /// and a stop interrupts it as well. False also when a stop came during
  /// the read: what it got (the end of the stream the stop made, or late
  /// bytes) is not the peer's doing and is dropped.
  template <class Receive>
  bool BlockOnCurrent(const tCurrent& c, Receive&& receive) {
    {
      std::lock_guard<std::mutex> lock(fdLock_);
      if (stop_.load() || !(handle_.load() == c.handle) || generation_.load() != c.generation) return false;
      ++waiters_;
    }
    receive();
    std::lock_guard<std::mutex> lock(fdLock_);
    if (--waiters_ == 0) waitersGone_.notify_all();
    return !stop_.load();
  }
  /// Derived constructors, before Start: the back-end's reads block (see
  /// BlockOnCurrent), and OnReady tells when to poll again instead.
  void ReadsBlock() { readsBlock_ = true; }
  /// Takes the send lock, waiting no longer than this thread's send deadline:
  /// false, with nothing held, when the deadline passed first.
  bool LockForSend(std::unique_lock<CSendLock>& lock);
  /// The limit of one write in milliseconds: `ownMs` (0: none) cut to what is
  /// left before this thread's send deadline; false when nothing is left.
  static bool SendLimit(uint32_t ownMs, uint32_t& limitMs);
  /// Writes the whole block to `c` with `writeSome(handle, data, n)`, waiting
  /// while the handle takes nothing; limitMs 0 waits without limit. Send lock held.
  template <class Write>
  tWriteEnd WriteWhole(const tCurrent& c, const uint8_t* data, uint32_t length, uint32_t limitMs, Write&& writeSome);
  /// The sockets' send: 255 when closed, 0 for an empty block, else the whole
  /// block written; a write that fails or runs past the send timeout closes
  /// the port (outside the send lock) and answers 255.
  template <class Write>
  uint8_t SendOrClose(const uint8_t* data, uint32_t length, Write&& writeSome);
  /// Stops watching the handle until the next open: a line gone for good on
  /// a port that does not close by itself must not wake the loop for ever.
  void Park() { parked_.store(true); }

  /// The sink of frames: the protocol above, or nothing.
  IFrameSink& Sink();

  /// One read on the receive thread, once the handle is ready (`hangup`:
  /// the system reported the other side gone or an error), or, for a
  /// back-end whose reads block, whenever it is open. True when the next
  /// read may go straight on without a poll first (reads that block only).
  virtual bool OnReady(const tCurrent& c, bool hangup) = 0;
  /// Releases the handle. Descriptor lock held.
  virtual std::error_code Release(platform::tHandle h) = 0;
  /// Wakes anyone waiting on the handle, before it is released.
  virtual void Interrupt(platform::tHandle) {}
  /// Wakes a read blocked on the open handle for a stop (reads that block
  /// only); the handle stays open for sending. Descriptor lock held.
  virtual void InterruptReceive(platform::tHandle) {}

  std::recursive_mutex openCloseLock_;
  CSendLock sendLock_;
  CReassembler reassembler_;
  std::atomic<uint32_t> sendTimeoutMs_{0};

 private:
  void RxThread();

  platform::CWakeup wake_;
  std::mutex fdLock_;
  uint32_t waiters_ = 0;  // WaitOnCurrent calls running; fdLock_ held to change it
  std::condition_variable waitersGone_;
  std::atomic<platform::tHandle> handle_{};
  std::atomic<uint32_t> generation_{0};
  std::atomic<bool> stop_{false};
  std::atomic<bool> parked_{false};
  bool readsBlock_ = false;  // set before the receive thread starts
  std::atomic<std::thread::id> threadId_{};
  std::atomic<bool> started_{false};  // a receive thread was made (and may since have stopped)
  std::error_code startError_;
  std::mutex threadLock_;  // around joining the thread
  std::thread thread_;
};

template <class Write>
CTransportBase::tWriteEnd CTransportBase::WriteWhole(const tCurrent& c, const uint8_t* data, uint32_t length,
                                                     uint32_t limitMs, Write&& writeSome) {
  // Waits are cut into slices: a handle closed (and its number reused) by
  // another thread meanwhile is noticed at the next attempt.
  constexpr int kSliceMs = 100;
  constexpr uint32_t kNoBufferRetryMs = 10;
  const uint32_t start = limitMs != 0 ? platform::TickMs() : 0;
  uint32_t sent = 0;
  for (;;) {
    platform::tIoResult r;
    if (!WithCurrent(c, [&] { r = writeSome(c.handle, data + sent, length - sent); })) return tWriteEnd::Stale;
    if (!r.ec) {
      sent += static_cast<uint32_t>(r.n);
      if (sent >= length) return tWriteEnd::Done;
    } else if (platform::IsNoBufferSpace(r.ec)) {
      platform::SleepMs(kNoBufferRetryMs);  // no buffer now: retry shortly, nothing advanced
    } else if (!platform::IsRetry(r.ec)) {
      return tWriteEnd::Failed;
    }
    int wait = kSliceMs;
    if (limitMs != 0) {
      const uint32_t elapsed = platform::TickMs() - start;
      if (elapsed >= limitMs) return tWriteEnd::TimedOut;
      wait = static_cast<int>(std::min<uint32_t>(limitMs - elapsed, kSliceMs));
    }
    if (r.ec && !platform::IsNoBufferSpace(r.ec) &&
        !WaitOnCurrent(c, [&] { platform::WaitWritable(c.handle, wait); }))
      return tWriteEnd::Stale;
  }
}

template <class Write>
uint8_t CTransportBase::SendOrClose(const uint8_t* data, uint32_t length, Write&& writeSome) {
  tCurrent c;
  tWriteEnd end = tWriteEnd::Done;
  {
    std::unique_lock<CSendLock> sl(sendLock_, std::defer_lock);
    // Another sender holds the lock past the deadline: nothing was written.
    if (!LockForSend(sl)) return 255;
    c = Current();
    if (!c.handle.Valid()) return 255;
    if (length == 0) return 0;
    uint32_t limit = 0;
    if (!SendLimit(sendTimeoutMs_.load(), limit)) return 255;
    end = WriteWhole(c, data, length, limit, writeSome);
  }
  if (end == tWriteEnd::Done) return 0;
  // Part of the block may be in the stream: the connection cannot go on.
  if (end != tWriteEnd::Stale) CloseAfterFailure(c);
  return 255;
}

}  // namespace Ulmara
