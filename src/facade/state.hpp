// The private state of one Ulmarion: its port, the locks around it and the
// application's callback slots.
//
// Threads and locks:
// - _semOpenAndClose: taken by ConnectNodeEx and DisconnectNode (application
//   threads) for the whole of their work; only its holder creates, closes,
//   publishes or destroys a port.
// - _csPort: held only to copy or swap _pPort. A command works on its own
//   reference to the port, so a port released meanwhile lives until the
//   command returns; the last reference destroys it (RetirePort), on another
//   thread when that reference was dropped on the port's own receive thread
//   (a callback that disconnects or reconnects its object).
// - _csSlots: not a lock: the count of deliveries in progress, which keeps a
//   replaced callback alive until no delivery can still be running it. The
//   adapters run on the port's receive thread (the port-closed adapter on the
//   thread that closes the port), take no lock of the facade and allocate
//   nothing to load a callback.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <semaphore>
#include <utility>

#include "commands/cport.hpp"
#include "ulmara/ulmara.hpp"

namespace Ulmara {

/// The deliveries in progress on one object's callback slots, and the
/// callbacks replaced while any was. A replaced callback is destroyed once no
/// delivery that could have loaded it is still running (at the end of the
/// last such delivery, or by the setter when none runs). Nothing ever waits
/// for a delivery to end, so a callback may replace itself.
///
/// Deliveries come one at a time from the port's receive thread, so the first
/// delivery in takes `busy_` (one atomic exchange, and a plain store to leave);
/// any delivery that finds it taken (the port-closed event on another thread,
/// or an event fed into the object from inside a callback) counts itself in
/// `others_` instead. Either way a reader is visible to the setter before it
/// loads a slot, which is all that reclaiming needs.
class tSlotReaders {
 public:
  /// A replaced callback, destroyed later.
  struct tRetired {
    virtual ~tRetired() = default;
    tRetired* pNext = nullptr;
  };

  tSlotReaders() = default;
  tSlotReaders(const tSlotReaders&) = delete;
  tSlotReaders& operator=(const tSlotReaders&) = delete;
  ~tSlotReaders() { Destroy(retired_); }

  /// True when this delivery holds `busy_`; pass it back to Leave.
  bool Enter() noexcept {
    if (!busy_.exchange(true, std::memory_order_seq_cst)) return true;
    others_.fetch_add(1, std::memory_order_seq_cst);
    return false;
  }
  void Leave(bool owner) noexcept {
    if (owner) {
      busy_.store(false, std::memory_order_release);
    } else if (others_.fetch_sub(1, std::memory_order_seq_cst) != 1) {
      return;
    }
    // A retirement this misses is reclaimed at the next delivery or setter.
    if (pending_.load(std::memory_order_relaxed)) Reclaim();
  }
  /// Takes a callback that no slot points at any more.
  void Retire(tRetired* old) noexcept {
    {
      std::lock_guard guard(lock_);
      old->pNext = retired_;
      retired_ = old;
      pending_.store(true, std::memory_order_relaxed);
    }
    Reclaim();
  }

 private:
  /// Destroys every retired callback when no delivery runs. A delivery that
  /// starts after a callback left its slot cannot load it, so "none running
  /// now" is enough, for everything retired before now.
  void Reclaim() noexcept {
    tRetired* list = nullptr;
    {
      std::lock_guard guard(lock_);
      if (busy_.load(std::memory_order_seq_cst) || others_.load(std::memory_order_seq_cst) != 0) return;
      list = retired_;
      retired_ = nullptr;
      pending_.store(false, std::memory_order_relaxed);
    }
    Destroy(list);  // outside the lock: a callback's captures may call setters
  }
  static void Destroy(tRetired* list) noexcept {
    while (list != nullptr) delete std::exchange(list, list->pNext);
  }

  std::atomic<bool> busy_{false};
  std::atomic<uint32_t> others_{0};
  std::atomic<bool> pending_{false};
  std::mutex lock_;  // guards retired_; never taken on a delivery that finds nothing retired
  tRetired* retired_ = nullptr;
};

/// Marks one delivery in progress for its whole scope.
class tSlotReadGuard {
 public:
  explicit tSlotReadGuard(tSlotReaders& readers) noexcept : readers_(readers), owner_(readers.Enter()) {}
  ~tSlotReadGuard() { readers_.Leave(owner_); }
  tSlotReadGuard(const tSlotReadGuard&) = delete;
  tSlotReadGuard& operator=(const tSlotReadGuard&) = delete;

 private:
  tSlotReaders& readers_;
  const bool owner_;
};

/// Marks a delivery from a port's receive thread. The first delivery of a
/// burst enters the readers and the port keeps the mark until it pauses
/// (facade::ReceivePauseNative leaves), so the frames of one read cost no
/// atomic exchange each. Without a port (`pRTLS` null) the delivery enters
/// and leaves by itself. Only on the port's receive thread: the mark is that
/// thread's alone.
class tReceiveReadGuard {
 public:
  /// The mark: none, the readers' owner, or counted among the others.
  enum : uint8_t { kNone = 0, kOwner = 1, kOther = 2 };
  tReceiveReadGuard(tSlotReaders& readers, void* pRTLS) noexcept
      : readers_(readers), mark_(pRTLS != nullptr ? &static_cast<CPort*>(pRTLS)->ReceiveThreadMark() : nullptr) {
    if (mark_ == nullptr) {
      own_ = readers.Enter() ? kOwner : kOther;
    } else if (*mark_ == kNone) {
      *mark_ = readers.Enter() ? kOwner : kOther;
    }
  }
  ~tReceiveReadGuard() {
    if (own_ != kNone) readers_.Leave(own_ == kOwner);
  }
  tReceiveReadGuard(const tReceiveReadGuard&) = delete;
  tReceiveReadGuard& operator=(const tReceiveReadGuard&) = delete;

  /// The port pauses: the burst's mark is let go.
  static void Release(tSlotReaders& readers, uint8_t& mark) noexcept {
    if (mark != kNone) readers.Leave(mark == kOwner);
    mark = kNone;
  }

 private:
  tSlotReaders& readers_;
  uint8_t* const mark_;
  uint8_t own_ = kNone;
};

/// One application callback: an atomic pointer to an immutable block, so that
/// a receive thread loads it with one atomic load, while the application
/// replaces it whole from any thread.
template <class Fn>
class tCallbackSlot {
 public:
  tCallbackSlot() = default;
  tCallbackSlot(const tCallbackSlot&) = delete;
  tCallbackSlot& operator=(const tCallbackSlot&) = delete;
  ~tCallbackSlot() { delete block_.load(std::memory_order_relaxed); }

  /// The callback, or null. Only inside a tSlotReadGuard on the same readers
  /// that Store retires into: the callback lives until the guard ends.
  const Fn* Load() const noexcept {
    const tBlock* block = block_.load(std::memory_order_seq_cst);
    return block != nullptr ? &block->fn : nullptr;
  }
  void Store(tSlotReaders& readers, Fn fn) {
    tBlock* next = fn ? new tBlock(std::move(fn)) : nullptr;
    if (tBlock* old = block_.exchange(next, std::memory_order_seq_cst)) readers.Retire(old);
  }

 private:
  struct tBlock final : tSlotReaders::tRetired {
    explicit tBlock(Fn f) : fn(std::move(f)) {}
    const Fn fn;
  };
  std::atomic<tBlock*> block_{nullptr};
};

/// The public records the event adapters fill, kept from one event to the
/// next so that their arrays keep their capacity: after the first event a
/// ranging record costs no allocation. Used only by the port's receive
/// thread, one event at a time; `busy` catches a callback that feeds an event
/// into the same object from inside (an in-memory port), which then gets a
/// fresh record.
struct tEventRecords {
  tRangingData stRangingData;
  bool bRangingBusy = false;
  tSnifferDataUWB stSnifferDataUWB;
  bool bSnifferBusy = false;
};

struct Ulmarion::tState {
  explicit tState(Ulmarion* self) : _pSelf(self) {}

  /// The state of a facade object (for the facade's own tests and benchmarks).
  static tState& Of(Ulmarion& rtls) { return *rtls._pState; }

  /// Registers every adapter with a port that is already open and was built
  /// with this state as its tag, then makes it the object's port. Caller holds
  /// _semOpenAndClose (or owns the object alone, as tests and benchmarks do).
  void Publish(std::unique_ptr<CPort> port);
  /// Takes the current port out and closes it, if there is one, without a
  /// port-closed event. Caller holds _semOpenAndClose, and drops the answer
  /// (which destroys the port) only after releasing it.
  std::shared_ptr<CPort> ReleasePort();
  /// The current port, or null.
  std::shared_ptr<CPort> LoadPort() {
    std::lock_guard lock(_csPort);
    return _pPort;
  }

  Ulmarion* const _pSelf;
  /// Set on every port this object opens (the Device layer's counters and
  /// trace); set before the first connect and never changed afterwards.
  const tFrameObserver* _pFrameObserver = nullptr;
  /// Set on an object a Device holds for itself: its end (Dispose, the
  /// destructor) leaves the application's class-wide search and blink sender
  /// running. Set before first use and never changed afterwards.
  bool _bLeavesClassWide = false;
  std::shared_ptr<CPort> _pPort;
  std::mutex _csPort;
  std::binary_semaphore _semOpenAndClose{1};
  /// Ports being destroyed by a thread of their own (released on their own
  /// receive thread): their receive threads may still be finishing an
  /// adapter, so the state outlives them. Guarded by _csRetiring.
  std::mutex _csRetiring;
  std::condition_variable _cvRetired;
  int _iRetiring = 0;
  /// Waits until every such port is gone; not on one of their receive threads.
  void WaitRetired();
  tSlotReaders _csSlots;
  tEventRecords _stEventRecords;

#define ULMARA_SLOT(Slot, RespId, Decoder, MinLen, Rsp) tCallbackSlot<tDelegateResultHandler##Slot> _pResultHandler##Slot;
#include "ulmara/commands.def"
  tCallbackSlot<tDelegateResultHandlerCustomCommand> _pResultHandlerCustomCommand;
  tCallbackSlot<tDelegateEventHandlerPortClosed> _pEventHandlerPortClosed;
  tCallbackSlot<tDelegateEventHandlerRangingData> _pEventHandlerRangingData;
  tCallbackSlot<tDelegateEventHandlerSnifferDataUWB> _pEventHandlerSnifferDataUWB;
  tCallbackSlot<tDelegateEventHandlerSnifferDataBB> _pEventHandlerSnifferDataBB;
};

namespace facade {

/// Registers the result and custom-command adapters (commands.cpp).
void RegisterResultAdapters(CPort& port);
/// Registers the four event adapters, port closed first (events.cpp).
void RegisterEventAdapters(CPort& port);

// The event adapters; pTag is the Ulmarion::tState that registered them.
/// The port's pause between bursts: ends the burst's delivery mark.
void ReceivePauseNative(void* pRTLS, void* pTag);
void EventHandlerPortClosedNative(void* pRTLS, void* pTag);
void EventHandlerRangingDataNative(Native::tRangingData* pstRangingData, void* pRTLS, void* pTag);
/// The one the facade registers: the payload read straight into the kept record.
void EventHandlerRangingBytesNative(const uint8_t* pubPayload, uint32_t udwLength, void* pRTLS, void* pTag);
void EventHandlerSnifferDataUWBNative(tTVLResultFlag enTVLResultFlag, const uint8_t* pubSnifferDataUWB,
                                      uint32_t udwSnifferDataUWBLength, Native::tSnifferDataUWB* pstSnifferDataUWB,
                                      void* pRTLS, void* pTag);
void EventHandlerSnifferDataBBNative(tTVLResultFlag enTVLResultFlag, const uint8_t* pubSnifferDataBB,
                                     uint32_t udwSnifferDataBBLength, void* pRTLS, void* pTag);

}  // namespace facade

}  // namespace Ulmara
