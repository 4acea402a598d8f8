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
#include <utility>

#include "commands/cport.hpp"
#include "facade/slots.hpp"
#include "ulmara/ulmara.hpp"

namespace Ulmara {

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

/// The binary semaphore of ConnectNodeEx and DisconnectNode, on a mutex and
/// a condition: std::binary_semaphore waits on the atomic wait of the C++
/// library, which in GCC 12's library can miss its wake-up where the system
/// has no futex (Windows), leaving a DisconnectNode asleep for ever.
class tOpenAndCloseSemaphore {
 public:
  void acquire() {
    std::unique_lock lock(_cs);
    _cvFree.wait(lock, [&] { return !_bTaken; });
    _bTaken = true;
  }
  void release() {
    {
      std::lock_guard lock(_cs);
      _bTaken = false;
    }
    _cvFree.notify_one();
  }

 private:
  std::mutex _cs;
  std::condition_variable _cvFree;
  bool _bTaken = false;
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
  /// The object that holds this one for itself (a Device's inside), for the
  /// callbacks it shares among all such objects (tCallbackSlot::tShared),
  /// which find it here. Set before first use and never changed afterwards.
  void* _pOwner = nullptr;
  /// Where the ranging adapter hands each record on such an object, with
  /// _pOwner, instead of the callback slot: a plain call, no std::function
  /// and no look-up of the owner per event. Set before first use and never
  /// changed afterwards.
  void (*_pRangingSink)(void* pOwner, const tRangingData& stRangingData) = nullptr;
  /// The owner's own reading of a block's whole frames, registered on every
  /// port instead of facade::EventHandlerRangingBlockNative, so that what it
  /// does per delivery (its thread's marks, its subscriber lists) is set up
  /// once per block (facade::RangingBlockWith). Set before first use and
  /// never changed afterwards.
  uint32_t (*_pRangingBlock)(const uint8_t* pubData, uint32_t udwLength, void* pRTLS, void* pTag) = nullptr;
  std::shared_ptr<CPort> _pPort;
  std::mutex _csPort;
  tOpenAndCloseSemaphore _semOpenAndClose;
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
/// The whole frames of a block (pRTLS the port, never null): its ranging
/// events into the kept record, with the slots entered and the record taken
/// once for the block; returns the bytes taken.
uint32_t EventHandlerRangingBlockNative(const uint8_t* pubData, uint32_t udwLength, void* pRTLS, void* pTag);
void EventHandlerSnifferDataUWBNative(tTVLResultFlag enTVLResultFlag, const uint8_t* pubSnifferDataUWB,
                                      uint32_t udwSnifferDataUWBLength, Native::tSnifferDataUWB* pstSnifferDataUWB,
                                      void* pRTLS, void* pTag);
void EventHandlerSnifferDataBBNative(tTVLResultFlag enTVLResultFlag, const uint8_t* pubSnifferDataBB,
                                     uint32_t udwSnifferDataBBLength, void* pRTLS, void* pTag);

}  // namespace facade

}  // namespace Ulmara
