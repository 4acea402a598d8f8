// Subscriptions: Reset, which waits out the deliveries running its callback,
// and Device's On... members. The hubs themselves: subscribers.hpp.
#include <chrono>
#include <thread>

#include "device/impl.hpp"
#include "device/subscribers.hpp"

namespace Ulmara {

namespace device {

namespace {
thread_local Running* tl_running = nullptr;

/// The deliveries of e running on this thread, below the caller on its stack.
uint32_t RunningHere(const Subscription::Entry* e) {
  uint32_t n = 0;
  for (const Running* r = tl_running; r != nullptr; r = r->previous) n += r->entry == e ? 1 : 0;
  return n;
}
}  // namespace

Running::Running(const Subscription::Entry* e) : entry(e), previous(tl_running) { tl_running = this; }
Running::~Running() { tl_running = previous; }

}  // namespace device

void Subscription::Reset() {
  if (!entry_) return;
  Entry& e = *entry_;
  e.active.store(false, std::memory_order_seq_cst);
  // A delivery that counted itself before the store may still run the
  // callback: wait for it, but not for those of this thread (Reset called
  // from inside the callback), which cannot end before this returns.
  const uint32_t own = device::RunningHere(&e);
  // Polled, not std::atomic::wait: the wait of GCC 12's library on systems
  // without a futex (Windows) can miss its notify and sleep for ever. A Reset
  // waits for one callback at most; it yields first, then sleeps in short steps.
  for (int spins = 0; e.running.load(std::memory_order_seq_cst) > own; ++spins) {
    if (spins < 1000)
      std::this_thread::yield();
    else
      std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  entry_.reset();
}

Subscription Device::OnState(StateCallback fn) {
  return impl_->state_hub_.Add(impl_->Readers(), std::move(fn));
}
Subscription Device::OnRangingData(RangingCallback fn) {
  return impl_->ranging_.Add(impl_->Readers(), std::move(fn));
}
Subscription Device::OnSnifferDataUWB(SnifferUWBCallback fn) {
  return impl_->uwb_.Add(impl_->Readers(), std::move(fn));
}
Subscription Device::OnSnifferDataBB(SnifferBBCallback fn) {
  return impl_->bb_.Add(impl_->Readers(), std::move(fn));
}
Subscription Device::OnTransponderReport(TransponderCallback fn) {
  return impl_->transponder_.Add(impl_->Readers(), std::move(fn));
}

}  // namespace Ulmara
