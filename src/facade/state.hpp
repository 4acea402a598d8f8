// The private state of one Ulmarion: its port, the locks around it and the
// application's callback slots.
//
// Threads and locks:
// - _semOpenAndClose: taken by ConnectNodeEx and DisconnectNode (application
//   threads) for the whole of their work; only its holder creates, closes,
//   publishes or destroys a port.
// - _csPort: commands hold it shared across their port call; the holder of
//   _semOpenAndClose takes it exclusively only to swap _pPort, never while a
//   port is destroyed (destroying joins the receive thread, whose callbacks may
//   be issuing commands).
// - _csSlots: guards the callback slots; held only to copy a slot's pointer in
//   or out, never while a callback runs. The adapters run on the port's
//   receive thread (the port-closed adapter on the thread that closes the
//   port) and take no other lock of the facade.
#pragma once

#include <memory>
#include <mutex>
#include <semaphore>
#include <shared_mutex>

#include "port/cport.hpp"
#include "ulmara/ulmara.hpp"

namespace Ulmara {

/// One application callback: shared so that a delivery in progress keeps the
/// callback it started with alive while the application replaces it.
template <class Fn>
class tCallbackSlot {
 public:
  std::shared_ptr<const Fn> Load(std::mutex& lock) const {
    std::lock_guard guard(lock);
    return fn_;
  }
  void Store(std::mutex& lock, Fn fn) {
    std::shared_ptr<const Fn> next = fn ? std::make_shared<const Fn>(std::move(fn)) : nullptr;
    std::lock_guard guard(lock);
    fn_.swap(next);  // the old callback is released outside the lock
  }

 private:
  std::shared_ptr<const Fn> fn_;
};

struct Ulmarion::tState {
  explicit tState(Ulmarion* self) : _pSelf(self) {}

  /// The state of a facade object (for the facade's own tests and benchmarks).
  static tState& Of(Ulmarion& rtls) { return *rtls._pState; }

  /// Registers every adapter with a port that is already open and was built
  /// with this state as its tag, then makes it the object's port. Caller holds
  /// _semOpenAndClose (or owns the object alone, as tests and benchmarks do).
  void Publish(std::unique_ptr<CPort> port);
  /// Closes and destroys the current port, if any, without a port-closed
  /// event. Caller holds _semOpenAndClose.
  void ReleasePort();

  Ulmarion* const _pSelf;
  std::unique_ptr<CPort> _pPort;
  std::shared_mutex _csPort;
  std::binary_semaphore _semOpenAndClose{1};
  std::mutex _csSlots;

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
void EventHandlerPortClosedNative(void* pRTLS, void* pTag);
void EventHandlerRangingDataNative(Native::tRangingData* pstRangingData, void* pRTLS, void* pTag);
void EventHandlerSnifferDataUWBNative(tTVLResultFlag enTVLResultFlag, const uint8_t* pubSnifferDataUWB,
                                      uint32_t udwSnifferDataUWBLength, Native::tSnifferDataUWB* pstSnifferDataUWB,
                                      void* pRTLS, void* pTag);
void EventHandlerSnifferDataBBNative(tTVLResultFlag enTVLResultFlag, const uint8_t* pubSnifferDataBB,
                                     uint32_t udwSnifferDataBBLength, void* pRTLS, void* pTag);

}  // namespace facade

}  // namespace Ulmara
