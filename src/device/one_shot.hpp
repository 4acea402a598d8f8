// COneShot: the event a blocking caller sleeps on until its answer is in.
// Set once, by one thread; waited on by one.
//
// On Linux a futex word alone: Set is one atomic exchange, and a system call
// only when the caller already sleeps; the caller wakes without taking any
// lock the setter holds. Elsewhere a mutex and a condition variable.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#if defined(__linux__)
#include "platform/word_wait.hpp"
#else
#include <condition_variable>
#include <mutex>
#endif

namespace Ulmara::device {

class COneShot {
 public:
  using Clock = std::chrono::steady_clock;

  /// Marks the event set and wakes the waiter. What was written before it is
  /// seen by the waiter once it returns. After Set, the object may be gone at
  /// once (the waiter returns and drops it): Set touches nothing after that.
  void Set();
  /// True once Set has run (what it published is visible, and Set no longer
  /// touches the object: it may be dropped).
  bool IsSet();
  void Wait();
  /// True when set before `until` passed.
  bool WaitUntil(Clock::time_point until);

 private:
  static constexpr uint32_t kPending = 0;
  static constexpr uint32_t kSleeping = 1;  // the waiter sleeps, or is about to
  static constexpr uint32_t kSet = 2;

  std::atomic<uint32_t> state_{kPending};
#if !defined(__linux__)
  std::mutex m_;
  std::condition_variable cv_;
#endif
};

#if defined(__linux__)
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

inline bool COneShot::IsSet() { return state_.load(std::memory_order_acquire) == kSet; }

inline void COneShot::Set() {
  // The wake only names the address: it reads nothing there, so a waiter
  // already gone is harmless.
  uint32_t* word = reinterpret_cast<uint32_t*>(&state_);
  if (state_.exchange(kSet, std::memory_order_acq_rel) == kSleeping)
    platform::WakeWord(word);
}

inline void COneShot::Wait() {
  uint32_t s = kPending;
  if (!state_.compare_exchange_strong(s, kSleeping, std::memory_order_acq_rel) && s == kSet) return;
  while (state_.load(std::memory_order_acquire) != kSet)
    platform::WaitWord(reinterpret_cast<uint32_t*>(&state_), kSleeping);
}

inline bool COneShot::WaitUntil(Clock::time_point until) {
  uint32_t s = kPending;
  if (!state_.compare_exchange_strong(s, kSleeping, std::memory_order_acq_rel) && s == kSet) return true;
  for (;;) {
    if (state_.load(std::memory_order_acquire) == kSet) return true;
    const auto left = until - Clock::now();
    if (left <= Clock::duration::zero()) return false;
    // The limit runs on the monotonic clock, as steady_clock does.
    platform::WaitWord(reinterpret_cast<uint32_t*>(&state_), kSleeping,
                       std::chrono::duration_cast<std::chrono::nanoseconds>(left).count());
  }
}
#else
inline bool COneShot::IsSet() {
  if (state_.load(std::memory_order_acquire) != kSet) return false;
  std::lock_guard guard(m_);  // Set may still be inside its lock
  return true;
}

inline void COneShot::Set() {
  // The lock is held across the notify: the waiter may drop the object as
  // soon as it sees the state, which it reads under the lock.
  std::lock_guard guard(m_);
  state_.store(kSet, std::memory_order_release);
  cv_.notify_one();
}

inline void COneShot::Wait() {
  std::unique_lock lock(m_);
  cv_.wait(lock, [&] { return state_.load(std::memory_order_relaxed) == kSet; });
}

inline bool COneShot::WaitUntil(Clock::time_point until) {
  std::unique_lock lock(m_);
  return cv_.wait_until(lock, until, [&] { return state_.load(std::memory_order_relaxed) == kSet; });
}
#endif

}  // namespace Ulmara::device
