// Subscriptions: Reset, which waits out the deliveries running its callback,
// the threads' delivery marks, and Device's On... members. The hubs
// themselves: subscribers.hpp.
#include <chrono>
#include <new>
#include <thread>

#include "device/impl.hpp"
#include "device/subscribers.hpp"
#include "platform/barrier.hpp"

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

namespace {

/// Every mark ever made, newest first; never unlinked.
std::atomic<DeliveryMark*> g_marks{nullptr};
/// How many of them no thread owns: a thread looks for one only when some
/// is, so that a thousand receive threads do not each walk the whole list.
std::atomic<uint32_t> g_free{0};

constinit thread_local bool tl_ending = false;

/// Gives the thread's mark back when the thread ends.
struct MarkReturn {
  DeliveryMark* mark = nullptr;
  ~MarkReturn() {
    tl_ending = true;
    tl_mark = nullptr;
    if (mark == nullptr) return;
    mark->owned.store(false, std::memory_order_release);
    g_free.fetch_add(1, std::memory_order_release);
  }
};

template <class F>
void Await(F still) {
  // Polled, not std::atomic::wait: the wait of GCC 12's library on systems
  // without a futex (Windows) can miss its notify and sleep for ever. A Reset
  // waits for one callback at most; it yields first, then sleeps in short steps.
  for (int spins = 0; still(); ++spins) {
    if (spins < 1000)
      std::this_thread::yield();
    else
      std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

}  // namespace

DeliveryMark* ClaimMark() noexcept {
  if (tl_ending) return nullptr;
  const bool fence = !platform::ProcessBarrierAvailable();
  DeliveryMark* mark = nullptr;
  if (g_free.load(std::memory_order_acquire) != 0) {
    for (DeliveryMark* m = g_marks.load(std::memory_order_acquire); m != nullptr && mark == nullptr; m = m->next) {
      bool owned = m->owned.load(std::memory_order_relaxed);
      if (!owned && m->owned.compare_exchange_strong(owned, true, std::memory_order_acquire)) mark = m;
    }
    if (mark != nullptr) g_free.fetch_sub(1, std::memory_order_relaxed);
  }
  if (mark == nullptr) {
    mark = new (std::nothrow) DeliveryMark;
    if (mark == nullptr) return nullptr;  // no memory: this delivery is counted in the entries
    mark->next = g_marks.load(std::memory_order_relaxed);
    while (!g_marks.compare_exchange_weak(mark->next, mark, std::memory_order_release, std::memory_order_relaxed)) {
    }
  }
  mark->fence = fence;
  mark->depth = 0;
  static thread_local MarkReturn give_back;
  give_back.mark = mark;
  tl_mark = mark;
  return mark;
}

}  // namespace device

void Subscription::Reset() {
  if (!entry_) return;
  Entry& e = *entry_;
  e.active.store(false, std::memory_order_seq_cst);
  // Every delivery that announced itself in a mark before that store is now
  // seen in it; every later one sees the store and skips the callback.
  if (platform::ProcessBarrierAvailable()) platform::ProcessBarrier();
  // A delivery that announced itself before the store may still run the
  // callback: wait for it, but not for those of this thread (Reset called
  // from inside the callback), which cannot end before this returns.
  const uint32_t own = device::RunningHere(&e);
  device::Await([&] { return e.running.load(std::memory_order_seq_cst) > own; });
  const device::DeliveryMark* mine = device::tl_mark;
  for (const device::DeliveryMark* m = device::g_marks.load(std::memory_order_acquire); m != nullptr; m = m->next) {
    if (m == mine) continue;
    for (const auto& level : m->entry)
      device::Await([&] { return level.load(std::memory_order_seq_cst) == &e; });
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
