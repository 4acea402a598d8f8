// Device: its inside built and torn down, the Ulmarion's answers and events
// handed to matching and to the subscribers, and the members that are not
// calls. Matching: matching.cpp; connection and supervision: connection.cpp;
// subscribers: subscribers.cpp; frames and log: log.cpp.
#include <memory>
#include <optional>
#include <vector>

#include "device/impl.hpp"
#include "facade/ranging_block.hpp"
#include "facade/ranging_record.hpp"
#include "facade/state.hpp"

namespace Ulmara {

using device::ReceiveScope;

// ---- Impl: construction and teardown ----

Device::Impl::Impl() {
  // The observer holds plain function pointers, so each static Observe function gets the Impl back
  // through ctx.
  observer_.ctx = this;
  observer_.rx = &ObserveRx;
  observer_.body = &ObserveBody;
  observer_.tx = &ObserveTx;
  observer_.resync = &ObserveResync;
  Ulmarion::tState& state = Ulmarion::tState::Of(ulmarion_);
  state._pFrameObserver = &observer_;
  // The object is the Device's own: a search the application runs is not the
  // Device's to end when it goes.
  state._bLeavesClassWide = true;
  // Runs before any port can be open, so no frame can arrive ahead of its handler.
  InstallHandlers();
}

Device::Impl::~Impl() = default;

void Device::Impl::Start(const std::shared_ptr<Impl>& self) {
  slot_ = device::Supervisor::Instance().Join(self, &Serve);
}

bool Device::Impl::OnReceiveThread() const { return device::tl_receive == this; }
bool Device::Impl::OnSupervisor() const { return device::tl_supervisor == this; }

bool Device::Impl::OnInternalThread() const { return device::tl_receive == this || device::tl_supervisor == this; }

void Device::Impl::Shutdown() {
  Close();
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  // A Service in progress (a connect, say) is waited for; none starts after.
  device::Supervisor::Instance().Leave(slot_);
  std::lock_guard connect(connectMutex_);
  ulmarion_.DisconnectNode();
}

// ---- Events and answers from the Ulmarion ----

namespace {

/// The one handler of its kind for every Device, so that a Device's handlers
/// cost it no allocation: each finds its Device through the Ulmarion it is
/// called with. Made on first use and never destroyed, as a receive thread
/// may still deliver through it while the process exits.
template <class Fn, class F>
const typename tCallbackSlot<Fn>::tShared& Shared(F f) {
  static const auto* const shared = new typename tCallbackSlot<Fn>::tShared(Fn(std::move(f)));
  return *shared;
}

}  // namespace

void Device::Impl::InstallHandlers() {
  Ulmarion::tState& state = Ulmarion::tState::Of(ulmarion_);
  state._pOwner = this;
  tSlotReaders& readers = state._csSlots;
#define ULMARA_DEVICE_PARAM(K, n) , ::Ulmara::kinds::K::Pub n
#define ULMARA_DEVICE_MOVE(K, n) a.n = std::move(n);
#define ULMARA_DEVICE_PASS(K, n) , a.n
#define ULMARA_DEVICE_ANSWER(Slot, RespId, Rsp)                                                               \
  [](Ulmarion* u, std::optional<tRelay> relay, tTVLResultFlag flag ULMARA_FIELDS(ULMARA_DEVICE_PARAM, Rsp)) { \
    Impl& self = Owner(u);                                                                                    \
    ReceiveScope scope(&self);                                                                                \
    answers::Slot a;                                                                                          \
    a.enTVLResultFlag = flag;                                                                                 \
    a.relay = std::move(relay);                                                                               \
    ULMARA_FIELDS(ULMARA_DEVICE_MOVE, Rsp)                                                                    \
    if (self.OnAnswer(RespId, a.relay, &a)) return;                                                           \
    if (auto fn = self.raw_.Load(&device::RawSlots::Slot))                                                    \
      (*fn)(u, a.relay, a.enTVLResultFlag ULMARA_FIELDS(ULMARA_DEVICE_PASS, Rsp));                            \
  }
#define ULMARA_COMMAND(Name, CmdId, Decoder, MinLen, Req, Rsp)           \
  state._pResultHandler##Name.StoreShared(                               \
      readers, Shared<tDelegateResultHandler##Name>(ULMARA_DEVICE_ANSWER(Name, ((CmdId) | 0x8000), Rsp)));
#define ULMARA_RESULT(Slot, RespId, Decoder, MinLen, Rsp) \
  auto handler##Slot = ULMARA_DEVICE_ANSWER(Slot, RespId, Rsp);
#include "ulmara/commands.def"
#undef ULMARA_DEVICE_PARAM
#undef ULMARA_DEVICE_MOVE
#undef ULMARA_DEVICE_PASS
#undef ULMARA_DEVICE_ANSWER
  // The transponder report is an event: it goes to the subscribers (and the
  // raw callback), never to a call.
  (void)handlerOpenTransponderDataChannelASync;
  state._pResultHandlerOpenTransponderDataChannelSync.StoreShared(
      readers, Shared<tDelegateResultHandlerOpenTransponderDataChannelSync>(handlerOpenTransponderDataChannelSync));
  state._pResultHandlerOpenTransponderDataChannelASync.StoreShared(
      readers, Shared<tDelegateResultHandlerOpenTransponderDataChannelASync>(
                   [](Ulmarion* u, std::optional<tRelay> relay, tTVLResultFlag flag, std::optional<tRelay> transponder) {
                     Impl& self = Owner(u);
                     ReceiveScope scope(&self);
                     self.transponder_.EmitCounted(flag, transponder, relay);
                     if (auto fn = self.raw_.Load(&device::RawSlots::OpenTransponderDataChannelASync))
                       (*fn)(u, relay, flag, transponder);
                   }));
  state._pResultHandlerCustomCommand.StoreShared(
      readers, Shared<tDelegateResultHandlerCustomCommand>(
                   [](Ulmarion* u, std::optional<tRelay> relay, uint16_t id, std::vector<uint8_t> data) {
                     Impl& self = Owner(u);
                     ReceiveScope scope(&self);
                     if (self.swallow_) {
                       self.swallow_ = false;
                       return;
                     }
                     self.unmatched_.fetch_add(1, std::memory_order_relaxed);
                     if (auto fn = self.raw_.Load(&device::RawSlots::CustomCommand))
                       (*fn)(u, relay, id, std::move(data));
                   }));
  // Ranging events, the busiest, come as a plain call with the owner at hand
  // (one at a time) or a block of whole frames at once, where the receive
  // scope and the thread's delivery mark are taken once for the block.
  state._pRangingSink = [](void* owner, const tRangingData& r) {
    Impl& self = *static_cast<Impl*>(owner);
    ReceiveScope scope(&self);
    self.ranging_.EmitCounted(r);
  };
  state._pRangingBlock = [](const uint8_t* data, uint32_t length, void* pRTLS, void* pTag) -> uint32_t {
    Ulmarion::tState& s = *static_cast<Ulmarion::tState*>(pTag);
    Impl& self = *static_cast<Impl*>(s._pOwner);
    ReceiveScope scope(&self);
    device::Hub<RangingCallback>::Batch ranging(self.ranging_);
    return facade::RangingBlockWith(s, *static_cast<CPort*>(pRTLS), data, length,
                                    [&](const uint8_t* d, uint32_t n, tRangingData& r) {
                                      if (facade::DecodeRangingRecord(d, n, r)) ranging.Emit(r);
                                    });
  };
  state._pEventHandlerSnifferDataUWB.StoreShared(
      readers, Shared<tDelegateEventHandlerSnifferDataUWB>(
                   [](Ulmarion* u, tTVLResultFlag flag, std::vector<uint8_t> raw, const tSnifferDataUWB& d) {
                     Impl& self = Owner(u);
                     ReceiveScope scope(&self);
                     self.uwb_.EmitCounted(flag, raw, d);
                   }));
  state._pEventHandlerSnifferDataBB.StoreShared(
      readers,
      Shared<tDelegateEventHandlerSnifferDataBB>([](Ulmarion* u, tTVLResultFlag flag, std::vector<uint8_t> raw) {
        Impl& self = Owner(u);
        ReceiveScope scope(&self);
        self.bb_.EmitCounted(flag, raw);
      }));
  state._pEventHandlerPortClosed.StoreShared(
      readers, Shared<tDelegateEventHandlerPortClosed>([](Ulmarion* u) { Owner(u).OnPortClosed(); }));
}

// ---- Device ----

Device::Device() : impl_(std::make_shared<Impl>()) { impl_->Start(impl_); }

Device::~Device() {
  if (!impl_) return;
  if (impl_->OnInternalThread()) {
    // Joining the receive thread or waiting for Service would wait on this
    // very callback: the teardown finishes on a thread of its own.
    device::Supervisor::Instance().Detach([impl = std::move(impl_)]() mutable {
      impl->Shutdown();
      impl.reset();
    });
    return;
  }
  impl_->Shutdown();
  impl_.reset();
}

std::error_code Device::Open(std::string_view address, const DeviceOptions& options) {
  // This copy keeps the Impl alive if a state callback destroys the Device during the call.
  auto keep = impl_;
  return keep->Open(address, options);
}

void Device::Close() {
  auto keep = impl_;
  keep->Close();
}

DeviceState Device::State() const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->state_;
}

DeviceStatistics Device::Statistics() const {
  const Impl& i = *impl_;
  DeviceStatistics s;
  s.framesIn = i.observer_.framesIn.load(std::memory_order_relaxed);
  s.framesOut = i.framesOut_.load(std::memory_order_relaxed);
  const uint64_t bodies = i.observer_.bodies.load(std::memory_order_relaxed);
  s.badFrames = s.framesIn > bodies ? s.framesIn - bodies : 0;
  s.resyncs = i.resyncs_.load(std::memory_order_relaxed);
  s.answersMatched = i.matched_.load(std::memory_order_relaxed);
  s.answersUnmatched = i.unmatched_.load(std::memory_order_relaxed);
  s.timeouts = i.timeouts_.load(std::memory_order_relaxed);
  s.reconnects = i.reconnects_.load(std::memory_order_relaxed);
  return s;
}

}  // namespace Ulmara
