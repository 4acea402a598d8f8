// The inside of Ulmara::Device: outstanding calls and their matching, the
// supervision work (time limits, lost connections, reconnection) done for it
// by the process's one supervisor, the event hubs and the counters.
//
// Threads and locks:
// - mutex_ guards the queues of outstanding calls, the connection state and
//   the Device's next wake-up. It is never held while user code runs or
//   while the Ulmarion is called (sending, connecting, disconnecting); the
//   supervisor's own lock may be taken under it, never the other way round.
// - connectMutex_ serialises ConnectNodeEx and DisconnectNode of Open, Close
//   (from application threads) and the supervision work; never taken on the
//   receive thread (connecting joins it) and never held while user code runs.
// - The receive thread runs the answer handlers and the frame observer;
//   Service runs timeouts, lost connections and reconnection on one of the
//   supervisor's workers, one run at a time per Device (supervisor.hpp).
//
// A call belongs to exactly one thread once it is unlinked from its queue:
// that thread sets its result and completes it. A call being sent (phase
// Sending) is completed by its sender, whatever happened meanwhile.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "commands/cport.hpp"
#include "device/one_shot.hpp"
#include "device/supervisor.hpp"
#include "facade/state.hpp"
#include "ulmara/device.hpp"
#include "ulmara/ulmara.hpp"

namespace Ulmara {

// ---- Subscriptions ----
// A subscriber's state: whether it still wants events, and how many
// deliveries are inside its callback (or about to look at `active`). Reset
// clears `active`, then waits for `running` to come down to the deliveries
// of its own thread (it was called from inside the callback), watching the
// count until the deliveries that counted themselves before it have left.
struct Subscription::Entry {
  std::atomic<bool> active{true};
  std::atomic<uint32_t> running{0};
  virtual ~Entry() = default;
};

namespace device {

using Clock = std::chrono::steady_clock;

template <class Fn>
struct TypedEntry final : Subscription::Entry {
  explicit TypedEntry(Fn f) : fn(std::move(f)) {}
  const Fn fn;
};

/// A delivery running a subscriber's callback on this thread: the thread's
/// chain of them tells Reset which deliveries are its own caller's.
struct Running {
  explicit Running(const Subscription::Entry* e);
  ~Running();
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  const Subscription::Entry* const entry;
  Running* const previous;
};

/// Subscribers of one event: an immutable list behind an atomic pointer,
/// replaced whole when one subscribes. A delivery loads the list with one
/// atomic load and takes no lock; the list it loaded lives until it ends,
/// because a replaced list goes to the Ulmarion's slot readers (the same
/// reclaiming as its callback slots) and is destroyed only once no delivery
/// counted there runs.
template <class Fn>
class Hub {
  struct List final : tSlotReaders::tRetired {
    std::vector<std::shared_ptr<TypedEntry<Fn>>> entries;
  };

 public:
  Hub() = default;
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;
  ~Hub() { delete list_.load(std::memory_order_relaxed); }

  /// Reset subscribers leave the list here; throws std::bad_alloc.
  Subscription Add(tSlotReaders& readers, Fn fn) {
    if (!fn) return Subscription();
    auto entry = std::make_shared<TypedEntry<Fn>>(std::move(fn));
    auto next = std::make_unique<List>();
    std::lock_guard guard(m_);  // one writer at a time; deliveries never take it
    if (const List* old = list_.load(std::memory_order_relaxed)) {
      next->entries.reserve(old->entries.size() + 1);
      for (const auto& e : old->entries)
        if (e->active.load(std::memory_order_relaxed)) next->entries.push_back(e);
    }
    next->entries.push_back(entry);
    if (List* old = list_.exchange(next.release(), std::memory_order_seq_cst)) readers.Retire(old);
    return Subscription(entry);
  }

  /// From a thread already counted in `readers` for the whole call (the
  /// Ulmarion's adapters on the receive thread).
  template <class... A>
  void EmitCounted(const A&... a) {
    const List* list = list_.load(std::memory_order_seq_cst);
    if (list == nullptr) return;
    for (const auto& e : list->entries) Deliver(*e, a...);
  }

  /// From any thread.
  template <class... A>
  void Emit(tSlotReaders& readers, const A&... a) {
    tSlotReadGuard reading(readers);
    EmitCounted(a...);
  }

 private:
  template <class... A>
  static void Deliver(TypedEntry<Fn>& e, const A&... a) {
    // A reset subscriber costs one load until the next Add drops it.
    if (!e.active.load(std::memory_order_relaxed)) return;
    e.running.fetch_add(1, std::memory_order_seq_cst);
    if (e.active.load(std::memory_order_seq_cst)) {
      const Running mark(&e);
      try {
        e.fn(a...);
      } catch (...) {
        // A subscriber's exception stops at the library boundary.
      }
    }
    e.running.fetch_sub(1, std::memory_order_seq_cst);  // a Reset waiting for this delivery sees it
  }

  std::mutex m_;
  std::atomic<List*> list_{nullptr};
};

/// One Ulmarion-shaped callback for answers that match no call: loaded on
/// the receive thread inside the Ulmarion's adapters, retired like the hubs' lists.
template <class Fn>
class RawSlot {
 public:
  /// Only inside the Ulmarion's adapters (counted in its readers).
  const Fn* Load() const noexcept { return slot_.Load(); }
  void Store(tSlotReaders& readers, Fn fn) { slot_.Store(readers, std::move(fn)); }

 private:
  tCallbackSlot<Fn> slot_;
};

struct RawSlots {
#define ULMARA_SLOT(Slot, RespId, Decoder, MinLen, Rsp) RawSlot<tDelegateResultHandler##Slot> Slot;
#include "ulmara/commands.def"
  RawSlot<tDelegateResultHandlerCustomCommand> CustomCommand;
};

// ---- Outstanding calls ----

/// The matching key: the answer's id and the relay triple it travels through.
struct Key {
  uint16_t id = 0;
  bool relayed = false;
  tRelay relay;
  friend bool operator==(const Key&, const Key&) = default;
};
struct KeyHash {
  size_t operator()(const Key& k) const noexcept {
    uint64_t h = 1469598103934665603ull ^ (static_cast<uint64_t>(k.id) << 1 | (k.relayed ? 1 : 0));
    if (k.relayed) {
      uint8_t bytes[sizeof(tRelay)];
      std::memcpy(bytes, &k.relay, sizeof bytes);
      for (uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
    }
    return static_cast<size_t>(h * 0x9E3779B97F4A7C15ull);
  }
};
inline Key MakeKey(uint16_t id, const tRelay* relay) {
  Key k;
  k.id = id;
  if (relay != nullptr) {
    k.relayed = true;
    k.relay = *relay;
  }
  return k;
}

struct KeyQueue;

struct Call {
  enum Phase : uint8_t { Queued, Sending, OnWire, Done };

  virtual ~Call() = default;
  /// Sends the command once; runs outside every lock.
  virtual tTVLErrorCode Send(Ulmarion& u) = 0;
  /// Moves the answer (the call's answers:: type) in as its result.
  virtual void SetAnswer(void* answer) = 0;
  virtual void SetError(std::error_code ec) = 0;
  /// Hands the result to its sink and returns the call's memory to the pool.
  virtual void Complete() = 0;

  Call* next = nullptr;  // in its key's queue
  Call* prevAll = nullptr;
  Call* nextAll = nullptr;  // every outstanding call
  KeyQueue* queue = nullptr;
  Clock::time_point deadline;
  std::optional<std::chrono::milliseconds> timeout;  // empty: the Device's callTimeout
  std::optional<tRelay> relay;
  uint16_t answerId = 0;
  Phase phase = Queued;
  bool expired = false;  // the time limit passed while it was being sent
  // Answered while it was being sent: a send that then fails decides the
  // result (a request that did not go out whole was not answered).
  bool answeredInSend = false;
  // Its connection was lost while it was being sent: a send that ran out of
  // time made that loss, and the call timed out.
  bool lostInSend = false;
  bool custom = false;
};

struct KeyQueue {
  Call* head = nullptr;
  Call* tail = nullptr;
  uint32_t owed = 0;  // answers of timed-out calls that may still come
  Clock::time_point graceUntil{};
  bool stale = false;  // listed in Impl::stale_
};

/// Fixed-size blocks for calls, reused so that a call costs no heap allocation.
class CallPool {
 public:
  static constexpr size_t kBlock = 512;
  CallPool() { free_.reserve(kKeep); }
  ~CallPool() {
    for (void* p : free_) ::operator delete(p);
  }
  void* Get(size_t n) {
    if (n <= kBlock) {
      std::lock_guard guard(m_);
      if (!free_.empty()) {
        void* p = free_.back();
        free_.pop_back();
        return p;
      }
    }
    return ::operator new(n <= kBlock ? kBlock : n);
  }
  void Put(void* p, size_t n) noexcept {
    if (n <= kBlock) {
      std::lock_guard guard(m_);
      if (free_.size() < kKeep) {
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
};

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

/// Where a blocking caller waits: it spins briefly (most answers come within
/// tens of microseconds), then sleeps on a one-shot event that the receive
/// thread sets without a lock.
template <class T>
class Waiter {
 public:
  void Set(Result<T> r) {
    result_.emplace(std::move(r));
    done_.Set();  // last: the caller may return and drop this at once
  }
  Result<T> Wait() {
    const Clock::time_point spinUntil = Clock::now() + std::chrono::microseconds(kSpinMicroseconds);
    for (unsigned i = 1; !done_.IsSet(); ++i) {
      if ((i & 63) == 0 && Clock::now() > spinUntil) {
        done_.Wait();
        break;
      }
      CpuRelax();
    }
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

struct Device::Impl {
  using Call = device::Call;
  using Clock = device::Clock;

  Impl();
  ~Impl();

  /// Joins the supervisor (once, right after construction).
  void Start(const std::shared_ptr<Impl>& self);
  /// Close, leave the supervisor, release the port. Not on the receive
  /// thread, nor inside this Device's Service.
  void Shutdown();
  bool OnReceiveThread() const;
  bool OnSupervisor() const;
  /// The supervisor's time-limit work, done at once.
  void ExpireNow();
  bool OnInternalThread() const;

  std::error_code Open(std::string_view address, const DeviceOptions& options);
  void Close();

  // ---- Calls ----
  template <class A, class Sender>
  Result<A> Blocking(uint16_t answerId, bool custom, const tRelay* relay, const CallOptions& o, Sender send) {
    if (OnReceiveThread()) return Result<A>(make_error_code(errc::would_block));
    device::Waiter<A> waiter;
    Submit<A>(answerId, custom, relay, o, std::move(send), device::WaiterSink<A>{&waiter});
    if (!OnSupervisor()) return waiter.Wait();
    // Inside Service, which keeps the time limits: while it waits here, it does that work itself.
    for (;;) {
      Clock::time_point until;
      {
        std::lock_guard lock(mutex_);
        until = nextWake_;
      }
      if (waiter.WaitUntil(until)) return waiter.Take();
      ExpireNow();
    }
  }
  template <class A, class Sender, class Sink>
  void Async(uint16_t answerId, bool custom, const tRelay* relay, const CallOptions& o, Sender send, Sink sink) {
    Submit<A>(answerId, custom, relay, o, std::move(send), std::move(sink));
  }

  template <class A, class Sender, class Sink>
  void Submit(uint16_t answerId, bool custom, const tRelay* relay, const CallOptions& o, Sender&& send,
              Sink&& sink);

  /// Links the call into its key's queue and sends it when its key is free.
  void Enqueue(Call* c);
  /// The queue of key, made when there is none (throws std::bad_alloc).
  device::KeyQueue& QueueOf(const device::Key& key);  // mutex_ held
  /// Sends c (phase Sending), then every call that becomes sendable as a result.
  void SendLoop(Call* c);
  /// An answer for key (id, relay): true when it was handed to a call.
  bool OnAnswer(uint16_t id, const std::optional<tRelay>& relay, void* answer);
  /// Gives the answer to the head call of its queue and unlinks it: the call
  /// to complete, or null when its sender completes it.
  Call* Answer(Call* head, void* answer);  // mutex_ held
  void Unlink(Call* c);                  // mutex_ held
  /// A call of q timed out once it was out: q waits the grace for its late answer.
  void OweLateAnswer(device::KeyQueue& q, Clock::time_point now);  // mutex_ held
  Call* Next(device::KeyQueue& q);       // mutex_ held
  void FailAll(std::error_code ec, std::vector<Call*>& done);  // mutex_ held
  void ExpireDue(Clock::time_point now, std::vector<Call*>& done, std::vector<Call*>& send);  // mutex_ held
  std::error_code SendError(tTVLErrorCode rc, Clock::duration took, Clock::time_point deadline) const;

  // ---- Connection ----
  std::error_code Connect(const tCommunicationConfig& config);
  /// The supervision work that is due, on a worker of the supervisor.
  static void Serve(void* self);
  void Service();
  /// Service runs at `when` at the latest.
  void WakeAt(Clock::time_point when) { device::Supervisor::Instance().WakeAt(slot_, when); }
  void WakeNow() { device::Supervisor::Instance().WakeNow(slot_); }
  /// No Open or Close since generation was taken.
  bool Current(uint64_t generation);
  void OnPortClosed();
  void EmitState(DeviceState s, std::error_code why);
  Clock::duration Backoff();

  // ---- Frames and log ----
  static void ObserveRx(void* ctx, const uint8_t* frame, uint32_t length);
  static void ObserveBody(void* ctx, const uint8_t* data, uint32_t length, const tRelay* relay);
  static void ObserveTx(void* ctx, const uint8_t* frame, uint32_t length, bool sent);
  static void ObserveResync(void* ctx);
  bool Logs(LogLevel level) const { return static_cast<int>(level) <= logLevel_.load(std::memory_order_relaxed); }
  void Log(LogLevel level, std::string line);
  void LogFrame(const char* direction, const uint8_t* frame, uint32_t length);
  void InstallHandlers();

  // Matching state (mutex_).
  std::mutex mutex_;
  std::unordered_map<device::Key, device::KeyQueue, device::KeyHash> keys_;
  // A key's queue outlives its last call, so that the next call with the same
  // key allocates nothing; once keys_ reaches this size, the idle ones go.
  static constexpr size_t kKeysKeptIdle = 1024;
  size_t keysSweepAt_ = kKeysKeptIdle;
  Call* allHead_ = nullptr;
  std::vector<device::KeyQueue*> stale_;
  Clock::time_point nextWake_ = Clock::time_point::max();

  // Connection state (mutex_).
  DeviceOptions options_;
  tCommunicationConfig config_;
  DeviceState state_ = DeviceState::Closed;
  bool closed_ = true;
  uint64_t generation_ = 0;  // changes with every Open and Close
  bool lost_ = false;
  bool stop_ = false;
  std::optional<uint64_t> disconnectFor_;  // a Close on the receive thread asks Service
  std::optional<Clock::time_point> reconnectAt_;
  Clock::duration reconnectDelay_{};
  std::minstd_rand random_{std::random_device{}()};
  std::mutex connectMutex_;
  std::shared_ptr<device::Supervisor::Slot> slot_;

  std::atomic<int> customOutstanding_{0};
  bool swallow_ = false;  // receive thread: this frame's answer went to a CustomCommand call

  device::CallPool pool_;

  // Counters. framesIn_ and bodies_ are written by the receive thread alone
  // (Bump), the others by whichever thread counts.
  std::atomic<uint64_t> framesIn_{0}, framesOut_{0}, bodies_{0}, resyncs_{0}, matched_{0}, unmatched_{0},
      timeouts_{0}, reconnects_{0};

  // Log.
  std::mutex logMutex_;
  std::shared_ptr<const LogCallback> log_;
  std::atomic<int> logLevel_{-1};

  /// Where replaced subscriber lists and raw callbacks are retired: the
  /// Ulmarion's own slot readers, in which its adapters already count every
  /// delivery on the receive thread.
  tSlotReaders& Readers() { return Ulmarion::tState::Of(ulmarion_)._csSlots; }

  // Events.
  device::Hub<StateCallback> state_hub_;
  std::recursive_mutex state_emit_lock_;  // one state change delivered at a time
  device::Hub<RangingCallback> ranging_;
  device::Hub<SnifferUWBCallback> uwb_;
  device::Hub<SnifferBBCallback> bb_;
  device::Hub<TransponderCallback> transponder_;
  device::RawSlots raw_;

  tFrameObserver observer_;
  // Last: destroyed first, so that its port's threads stop before the rest goes.
  Ulmarion ulmarion_;
};

/// One call of answer type A: its sender, its sink and its result.
template <class A, class Sender, class Sink>
struct TypedCall final : device::Call {
  TypedCall(Device::Impl& i, Sender s, Sink k) : impl(i), sender(std::move(s)), sink(std::move(k)) {}
  tTVLErrorCode Send(Ulmarion& u) override { return sender(u, relay ? &*relay : nullptr); }
  void SetAnswer(void* answer) override { result.emplace(std::move(*static_cast<A*>(answer))); }
  void SetError(std::error_code ec) override { result.emplace(ec); }
  void Complete() override {
    Sink k = std::move(sink);
    Result<A> r = result ? std::move(*result) : Result<A>(make_error_code(errc::cancelled));
    Device::Impl& owner = impl;
    this->~TypedCall();
    owner.pool_.Put(this, sizeof(TypedCall));
    k(std::move(r));
  }

  Device::Impl& impl;
  Sender sender;
  Sink sink;
  std::optional<Result<A>> result;
};

template <class A, class Sender, class Sink>
void Device::Impl::Submit(uint16_t answerId, bool custom, const tRelay* relay, const CallOptions& o, Sender&& send,
                          Sink&& sink) {
  using Node = TypedCall<A, std::decay_t<Sender>, std::decay_t<Sink>>;
  void* memory = nullptr;
  try {
    memory = pool_.Get(sizeof(Node));
  } catch (...) {
    sink(Result<A>(make_error_code(errc::no_memory)));
    return;
  }
  Node* c = new (memory) Node(*this, std::forward<Sender>(send), std::forward<Sink>(sink));
  c->answerId = answerId;
  c->custom = custom;
  if (relay != nullptr) c->relay = *relay;
  c->timeout = o.timeout;
  Enqueue(c);
}

}  // namespace Ulmara
