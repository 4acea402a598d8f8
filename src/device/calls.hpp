// How a Device's call is made and waited for: the pool of call blocks, the
// caller's waiter, the sinks that take a result (waiter, promise, callback)
// and the copies of the arguments of a call sent later.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "device/matching.hpp"
#include "device/one_shot.hpp"
#include "ulmara/device.hpp"
#include "ulmara/ulmara.hpp"

namespace Ulmara {
namespace device {

/// Fixed-size blocks for calls, reused so that a call costs no heap allocation.
/// The list of free blocks grows with the blocks made, so an idle Device holds
/// none and returning a block never allocates.
class CallPool {
 public:
  static constexpr size_t kBlock = 512;
  CallPool() = default;
  ~CallPool() {
    for (void* p : free_) ::operator delete(p);
  }
  /// Throws std::bad_alloc.
  void* Get(size_t n) {
    if (n <= kBlock) {
      std::lock_guard guard(m_);
      if (!free_.empty()) {
        void* p = free_.back();
        free_.pop_back();
        return p;
      }
      // Room for this block to come back, as for every block made before it.
      if (made_ < kKeep && free_.capacity() <= made_)
        free_.reserve(std::min(kKeep, std::max<size_t>(8, 2 * free_.capacity())));
      void* p = ::operator new(kBlock);
      made_ += made_ < kKeep ? 1 : 0;
      return p;
    }
    return ::operator new(n);
  }
  void Put(void* p, size_t n) noexcept {
    if (n <= kBlock) {
      std::lock_guard guard(m_);
      if (free_.size() < kKeep && free_.size() < free_.capacity()) {
        free_.push_back(p);
        return;
      }
    }
    ::operator delete(p);
  }

 private:
  static constexpr size_t kKeep = 256;
  std::mutex m_;
  std::vector<void*> free_;
  size_t made_ = 0;  // blocks made, up to kKeep
};

/// Whether a caller's spin can see its answer come in: not where the thread
/// may use one CPU only, since the receive thread that sets the answer would
/// need that CPU. Looked up again every 256 waits of a thread, as the
/// affinity may change.
inline bool SpinMayPay() {
#if defined(__linux__)
  struct Seen {
    unsigned waits = 0;
    bool many = true;
  };
  thread_local Seen seen;
  if (seen.waits++ % 256 == 0) {
    const unsigned cpus = platform::ThreadCpus();
    seen.many = cpus != 1;  // 0: not known, spin as elsewhere
  }
  return seen.many;
#else
  return true;
#endif
}

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

/// Where a blocking caller waits: it spins briefly where that can pay off
/// (most answers come within tens of microseconds), then sleeps on a one-shot
/// event that the receive thread sets without a lock.
template <class T>
class Waiter {
 public:
  void Set(Result<T> r) {
    result_.emplace(std::move(r));
    done_.Set();  // last: the caller may return and drop this at once
  }
  Result<T> Wait() {
    if (SpinMayPay()) {
      const Clock::time_point spinUntil = Clock::now() + std::chrono::microseconds(kSpinMicroseconds);
      for (unsigned i = 1; !done_.IsSet(); ++i) {
        if ((i & 63) == 0) {
          if (Clock::now() > spinUntil) break;
          // The receive thread or the peer may be waiting for this CPU.
          std::this_thread::yield();
        }
        CpuRelax();
      }
    }
    done_.Wait();
    return std::move(*result_);
  }
  /// Waits until the result is in or `until` passes; true when it is in (Take it then).
  bool WaitUntil(Clock::time_point until) { return done_.WaitUntil(until); }
  Result<T> Take() { return std::move(*result_); }

 private:
  static constexpr unsigned kSpinMicroseconds = 100;
  COneShot done_;
  std::optional<Result<T>> result_;
};

template <class T>
struct WaiterSink {
  Waiter<T>* waiter;
  void operator()(Result<T> r) { waiter->Set(std::move(r)); }
};
template <class T>
struct PromiseSink {
  std::promise<Result<T>> promise;
  void operator()(Result<T> r) {
    try {
      promise.set_value(std::move(r));
    } catch (...) {
    }
  }
};
template <class T>
struct CallbackSink {
  std::function<void(Result<T>)> fn;
  void operator()(Result<T> r) {
    if (!fn) return;
    try {
      fn(std::move(r));
    } catch (...) {
      // A callback's exception stops at the library boundary.
    }
  }
};

// ---- Arguments kept by a call that is sent later ----
template <class K>
struct Own {
  using Held = typename K::Arg;
  static Held Keep(const typename K::Arg& a) { return a; }
  static typename K::Arg View(const Held& h) { return h; }
};
template <class K>
struct OwnBytes {
  using Held = std::vector<uint8_t>;
  static Held Keep(std::span<const uint8_t> a) { return Held(a.begin(), a.end()); }
  static std::span<const uint8_t> View(const Held& h) { return h; }
};
template <unsigned N>
struct Own<kinds::Bytes<N>> : OwnBytes<kinds::Bytes<N>> {};
template <>
struct Own<kinds::Data16> : OwnBytes<kinds::Data16> {};
template <>
struct Own<kinds::Data32> : OwnBytes<kinds::Data32> {};
template <>
struct Own<kinds::Text> {
  using Held = std::optional<std::string>;
  static Held Keep(const kinds::Text::Arg& a) { return a ? Held(std::string(*a)) : std::nullopt; }
  static kinds::Text::Arg View(const Held& h) {
    return h ? kinds::Text::Arg(std::string_view(*h)) : std::nullopt;
  }
};
template <>
struct Own<kinds::Mac64> {
  using Held = std::optional<tMAC64>;
  static Held Keep(const tMAC64* a) { return a ? Held(*a) : std::nullopt; }
  static const tMAC64* View(const Held& h) { return h ? &*h : nullptr; }
};
template <>
struct Own<kinds::Mac64Table> {
  using Held = std::vector<tMAC64>;
  static Held Keep(std::span<const tMAC64> a) { return Held(a.begin(), a.end()); }
  static std::span<const tMAC64> View(const Held& h) { return h; }
};

/// The sender of an asynchronous call: a copy of the arguments and the
/// Ulmarion member that sends them.
template <class Void, class... K>
struct Hold;
template <class... K>
struct Hold<void, K...> {
  template <class MemFn>
  static auto Make(MemFn fn, const typename K::Arg&... args, const tRelay* /*sent with the call's copy*/) {
    return [fn, held = std::tuple<typename Own<K>::Held...>(Own<K>::Keep(args)...)](Ulmarion& u, const tRelay* r) {
      return std::apply([&](const auto&... h) { return (u.*fn)(Own<K>::View(h)..., r); }, held);
    };
  }
};

}  // namespace device
}  // namespace Ulmara
