// CSendLock: the transports' send lock. Recursive, and a sender with a
// deadline (a Device call) waits for it no longer than that.
//
// Built on a mutex and a condition variable rather than on
// std::recursive_timed_mutex: the timed lock of the latter goes through
// pthread_mutex_clocklock, which ThreadSanitizer (clang 14) does not see, so
// every unlock after it was reported as the unlock of an unlocked mutex. The
// condition variable's timed wait is seen. Held across one whole write; the
// inner mutex only for a few instructions.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace Ulmara {

class CSendLock {
 public:
  void lock() {
    std::unique_lock<std::mutex> inner(lock_);
    if (Reenter()) return;
    free_.wait(inner, [&] { return depth_ == 0; });
    Take();
  }
  bool try_lock() {
    std::lock_guard<std::mutex> inner(lock_);
    if (Reenter()) return true;
    if (depth_ != 0) return false;
    Take();
    return true;
  }
  template <class Clock, class Duration>
  bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline) {
    std::unique_lock<std::mutex> inner(lock_);
    if (Reenter()) return true;
    if (!free_.wait_until(inner, deadline, [&] { return depth_ == 0; })) return false;
    Take();
    return true;
  }
  void unlock() {
    {
      std::lock_guard<std::mutex> inner(lock_);
      if (--depth_ != 0) return;
      owner_ = std::thread::id();
    }
    free_.notify_one();
  }

 private:
  bool Reenter() {
    if (depth_ == 0 || owner_ != std::this_thread::get_id()) return false;
    ++depth_;
    return true;
  }
  void Take() {
    owner_ = std::this_thread::get_id();
    depth_ = 1;
  }

  std::mutex lock_;
  std::condition_variable free_;
  std::thread::id owner_;
  uint32_t depth_ = 0;
};

}  // namespace Ulmara
