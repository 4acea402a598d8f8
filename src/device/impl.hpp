// The inside of Ulmara::Device, which ties together its outstanding calls and
// their matching (matching.hpp, calls.hpp), the supervision work (time limits,
// lost connections, reconnection) done for it by the process's one supervisor
// (connection.cpp), the event hubs (subscribers.hpp) and the counters.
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
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "commands/cport.hpp"
#include "device/calls.hpp"
#include "device/matching.hpp"
#include "device/subscribers.hpp"
#include "device/supervisor.hpp"
#include "facade/state.hpp"
#include "ulmara/device.hpp"
#include "ulmara/ulmara.hpp"

namespace Ulmara {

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
  /// Installs the Device's handlers on its Ulmarion: one shared by every
  /// Device per slot, each finding its Device by Owner.
  void InstallHandlers();
  /// The Device whose Ulmarion u is (inside the shared handlers).
  static Impl& Owner(Ulmarion* u) { return *static_cast<Impl*>(Ulmarion::tState::Of(*u)._pOwner); }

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

  // Counters, by whichever thread counts; the frames received and the bodies
  // that passed the check are the port's, in observer_.
  std::atomic<uint64_t> framesOut_{0}, resyncs_{0}, matched_{0}, unmatched_{0}, timeouts_{0}, reconnects_{0};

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
  device::LazyRawSlots raw_;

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

namespace device {

// The Device whose receive-thread code (or Service) runs on this thread.
inline constinit thread_local const Device::Impl* tl_receive = nullptr;
inline constinit thread_local const Device::Impl* tl_supervisor = nullptr;

struct ReceiveScope {
  explicit ReceiveScope(const Device::Impl* impl) : previous(tl_receive) { tl_receive = impl; }
  ~ReceiveScope() { tl_receive = previous; }
  const Device::Impl* previous;
};
struct SupervisorScope {
  explicit SupervisorScope(const Device::Impl* impl) : previous(tl_supervisor) { tl_supervisor = impl; }
  ~SupervisorScope() { tl_supervisor = previous; }
  const Device::Impl* previous;
};

}  // namespace device

}  // namespace Ulmara
