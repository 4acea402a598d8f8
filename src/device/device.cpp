// Device: matching of answers to calls, time limits, connection and
// reconnection, events, counters and the log hook. Which thread runs what and
// which locks it holds: impl.hpp.
#include <algorithm>
#include <chrono>
#include <thread>

#include "commands/cursor.hpp"
#include "device/impl.hpp"
#include "facade/state.hpp"
#include "platform/handle.hpp"

namespace Ulmara {

using device::Call;
using device::Clock;
using device::KeyQueue;

namespace {

// The Device whose receive-thread code (or Service) runs on this thread.
thread_local const Device::Impl* tl_receive = nullptr;
thread_local const Device::Impl* tl_supervisor = nullptr;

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

bool IsEvent(uint16_t id) { return id == 0xD000 || id == 0xD100 || id == 0xD101; }

std::string Hex(const uint8_t* p, uint32_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(n * 3);
  for (uint32_t i = 0; i < n; ++i) {
    if (i > 0) s += ' ';
    s += kHex[p[i] >> 4];
    s += kHex[p[i] & 0x0F];
  }
  return s;
}

}  // namespace

// ---- Subscription ----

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

// ---- Impl: construction and teardown ----

Device::Impl::Impl() {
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
  InstallHandlers();
}

Device::Impl::~Impl() = default;

void Device::Impl::Start(const std::shared_ptr<Impl>& self) {
  slot_ = device::Supervisor::Instance().Join(self, &Serve);
}

bool Device::Impl::OnReceiveThread() const { return tl_receive == this; }
bool Device::Impl::OnSupervisor() const { return tl_supervisor == this; }

void Device::Impl::ExpireNow() {
  std::vector<Call*> done, send;
  {
    std::lock_guard lock(mutex_);
    ExpireDue(Clock::now(), done, send);
  }
  for (Call* c : done) c->Complete();
  for (Call* c : send) SendLoop(c);
}

bool Device::Impl::OnInternalThread() const { return tl_receive == this || tl_supervisor == this; }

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

void Device::Impl::InstallHandlers() {
#define ULMARA_DEVICE_PARAM(K, n) , ::Ulmara::kinds::K::Pub n
#define ULMARA_DEVICE_MOVE(K, n) a.n = std::move(n);
#define ULMARA_DEVICE_PASS(K, n) , a.n
#define ULMARA_DEVICE_ANSWER(Slot, RespId, Rsp)                                                         \
  [this](Ulmarion* u, std::optional<tRelay> relay, tTVLResultFlag flag ULMARA_FIELDS(ULMARA_DEVICE_PARAM, Rsp)) { \
    ReceiveScope scope(this);                                                                           \
    answers::Slot a;                                                                                    \
    a.enTVLResultFlag = flag;                                                                           \
    a.relay = std::move(relay);                                                                         \
    ULMARA_FIELDS(ULMARA_DEVICE_MOVE, Rsp)                                                              \
    if (OnAnswer(RespId, a.relay, &a)) return;                                                          \
    if (auto fn = raw_.Slot.Load()) (*fn)(u, a.relay, a.enTVLResultFlag ULMARA_FIELDS(ULMARA_DEVICE_PASS, Rsp)); \
  }
#define ULMARA_COMMAND(Name, CmdId, Decoder, MinLen, Req, Rsp) \
  ulmarion_.SetResultHandler##Name(ULMARA_DEVICE_ANSWER(Name, ((CmdId) | 0x8000), Rsp));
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
  ulmarion_.SetResultHandlerOpenTransponderDataChannel(
      handlerOpenTransponderDataChannelSync,
      [this](Ulmarion* u, std::optional<tRelay> relay, tTVLResultFlag flag, std::optional<tRelay> transponder) {
        ReceiveScope scope(this);
        transponder_.EmitCounted(flag, transponder, relay);
        if (auto fn = raw_.OpenTransponderDataChannelASync.Load()) (*fn)(u, relay, flag, transponder);
      });
  ulmarion_.SetResultHandlerCustomCommand(
      [this](Ulmarion* u, std::optional<tRelay> relay, uint16_t id, std::vector<uint8_t> data) {
        ReceiveScope scope(this);
        if (swallow_) {
          swallow_ = false;
          return;
        }
        unmatched_.fetch_add(1, std::memory_order_relaxed);
        if (auto fn = raw_.CustomCommand.Load()) (*fn)(u, relay, id, std::move(data));
      });
  ulmarion_.SetEventHandlerRangingData([this](Ulmarion*, const tRangingData& r) {
    ReceiveScope scope(this);
    ranging_.EmitCounted(r);
  });
  ulmarion_.SetEventHandlerSnifferDataUWB(
      [this](Ulmarion*, tTVLResultFlag flag, std::vector<uint8_t> raw, const tSnifferDataUWB& d) {
        ReceiveScope scope(this);
        uwb_.EmitCounted(flag, raw, d);
      });
  ulmarion_.SetEventHandlerSnifferDataBB([this](Ulmarion*, tTVLResultFlag flag, std::vector<uint8_t> raw) {
    ReceiveScope scope(this);
    bb_.EmitCounted(flag, raw);
  });
  ulmarion_.SetEventHandlerPortClosed([this](Ulmarion*) { OnPortClosed(); });
}

// ---- Matching ----

void Device::Impl::Enqueue(Call* c) {
  std::error_code refused;
  Call* send = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      refused = make_error_code(errc::closed);
    } else if (state_ != DeviceState::Connected) {
      refused = make_error_code(errc::not_connected);
    } else {
      KeyQueue* q = nullptr;
      try {
        q = &QueueOf(device::MakeKey(c->answerId, c->relay ? &*c->relay : nullptr));
      } catch (...) {
        refused = make_error_code(errc::no_memory);
      }
      if (q != nullptr) {
        const Clock::time_point now = Clock::now();
        c->deadline = now + c->timeout.value_or(options_.callTimeout);
        c->queue = q;
        if (q->tail != nullptr)
          q->tail->next = c;
        else
          q->head = c;
        q->tail = c;
        c->nextAll = allHead_;
        if (allHead_ != nullptr) allHead_->prevAll = c;
        allHead_ = c;
        if (c->custom) customOutstanding_.fetch_add(1, std::memory_order_relaxed);
        if (c->deadline < nextWake_) {
          nextWake_ = c->deadline;
          WakeAt(nextWake_);
        }
        send = Next(*q);
      }
    }
    if (refused) c->SetError(refused);
  }
  if (refused) {
    c->Complete();
    return;
  }
  if (send != nullptr) SendLoop(send);
}

KeyQueue& Device::Impl::QueueOf(const device::Key& key) {
  auto it = keys_.find(key);
  if (it != keys_.end()) return it->second;
  // Relay triples and custom answer ids are many: without this, every one
  // ever used would keep its entry for the life of the Device. No call points
  // to an empty queue, and a queue waiting out a late answer is not idle.
  if (keys_.size() >= keysSweepAt_) {
    std::erase_if(keys_, [](const auto& entry) { return entry.second.head == nullptr && !entry.second.stale; });
    keysSweepAt_ = std::max(kKeysKeptIdle, 2 * keys_.size());
  }
  return keys_[key];
}

Call* Device::Impl::Next(KeyQueue& q) {
  Call* head = q.head;
  if (head == nullptr || head->phase != Call::Queued || q.owed > 0) return nullptr;
  head->phase = Call::Sending;
  return head;
}

void Device::Impl::Unlink(Call* c) {
  KeyQueue& q = *c->queue;
  Call* before = nullptr;
  for (Call* p = q.head; p != nullptr && p != c; p = p->next) before = p;
  (before != nullptr ? before->next : q.head) = c->next;
  if (q.tail == c) q.tail = before;
  c->next = nullptr;
  if (c->prevAll != nullptr)
    c->prevAll->nextAll = c->nextAll;
  else
    allHead_ = c->nextAll;
  if (c->nextAll != nullptr) c->nextAll->prevAll = c->prevAll;
  c->prevAll = c->nextAll = nullptr;
  if (c->custom) customOutstanding_.fetch_sub(1, std::memory_order_relaxed);
}

std::error_code Device::Impl::SendError(tTVLErrorCode rc, Clock::duration took, Clock::time_point deadline) const {
  switch (rc) {
    case TVLEC_NotInitialized:
      return make_error_code(errc::not_connected);
    case TVLEC_WrongParameters:
      return make_error_code(errc::wrong_parameters);
    case TVLEC_NoMemory:
      return make_error_code(errc::no_memory);
    default:
      // A send that ran into its limit or the call's closed the port: the call timed out.
      if (Clock::now() >= deadline ||
          (config_.udwSendTimeoutMs != 0 && took >= std::chrono::milliseconds(config_.udwSendTimeoutMs) * 9 / 10))
        return make_error_code(errc::timeout);
      return make_error_code(errc::not_sent);
  }
}

void Device::Impl::OweLateAnswer(KeyQueue& q, Clock::time_point now) {
  ++q.owed;
  q.graceUntil = now + options_.lateAnswerGrace;
  if (!q.stale) {
    q.stale = true;
    stale_.push_back(&q);
  }
}

void Device::Impl::SendLoop(Call* c) {
  while (c != nullptr) {
    const Clock::time_point started = Clock::now();
    tTVLErrorCode rc;
    {
      // The call's limit covers its send: a peer that stops reading cannot hold it longer.
      const CSendDeadline within(c->deadline);
      rc = c->Send(ulmarion_);
    }
    Call* done = nullptr;
    Call* next = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (c->phase == Call::Done) {
        done = c;  // answered, failed or cancelled while it was being sent
        if (rc != TVLEC_NoError && (c->answeredInSend || c->lostInSend)) {
          const std::error_code ec = SendError(rc, Clock::now() - started, c->deadline);
          if (ec == errc::timeout) timeouts_.fetch_add(1, std::memory_order_relaxed);
          if (c->answeredInSend || ec == errc::timeout) c->SetError(ec);
        }
      } else if (rc == TVLEC_NoError && !c->expired) {
        c->phase = Call::OnWire;
      } else {
        KeyQueue& q = *c->queue;
        Unlink(c);
        if (rc == TVLEC_NoError) {
          // Out on the wire, but its time is up: its answer may still come.
          c->SetError(make_error_code(errc::timeout));
          timeouts_.fetch_add(1, std::memory_order_relaxed);
          if (options_.lateAnswerGrace.count() > 0) {
            OweLateAnswer(q, Clock::now());
            if (q.graceUntil < nextWake_) {
              nextWake_ = q.graceUntil;
              WakeAt(nextWake_);
            }
          }
        } else {
          const std::error_code ec = SendError(rc, Clock::now() - started, c->deadline);
          if (ec == errc::timeout) timeouts_.fetch_add(1, std::memory_order_relaxed);
          c->SetError(ec);
        }
        done = c;
        next = Next(q);
      }
    }
    if (done != nullptr) done->Complete();
    c = next;
  }
}

Call* Device::Impl::Answer(Call* head, void* answer) {
  Unlink(head);
  head->SetAnswer(answer);
  if (head->phase != Call::Sending) return head;
  head->phase = Call::Done;  // its sender completes it
  head->answeredInSend = true;
  return nullptr;
}

bool Device::Impl::OnAnswer(uint16_t id, const std::optional<tRelay>& relay, void* answer) {
  if (swallow_) {
    swallow_ = false;
    return true;
  }
  Call* done = nullptr;
  Call* next = nullptr;
  bool matched = false;
  {
    std::lock_guard lock(mutex_);
    auto it = keys_.find(device::MakeKey(id, relay ? &*relay : nullptr));
    if (it != keys_.end()) {
      KeyQueue& q = it->second;
      Call* head = q.head;
      if (head != nullptr && !head->custom && (head->phase == Call::OnWire || head->phase == Call::Sending)) {
        done = Answer(head, answer);
        matched = true;
      } else if (q.owed > 0) {
        --q.owed;  // the late answer of a call that timed out
      }
      next = Next(q);
    }
  }
  if (matched)
    matched_.fetch_add(1, std::memory_order_relaxed);
  else
    unmatched_.fetch_add(1, std::memory_order_relaxed);
  if (next != nullptr) SendLoop(next);
  if (done != nullptr) done->Complete();
  return matched;
}

void Device::Impl::FailAll(std::error_code ec, std::vector<Call*>& done) {
  while (allHead_ != nullptr) {
    Call* c = allHead_;
    const bool sending = c->phase == Call::Sending;
    Unlink(c);
    c->SetError(ec);
    c->phase = Call::Done;
    if (sending && ec == errc::connection_lost) c->lostInSend = true;
    if (!sending) done.push_back(c);
  }
  for (KeyQueue* q : stale_) {
    q->owed = 0;
    q->stale = false;
  }
  stale_.clear();
  nextWake_ = Clock::time_point::max();
}

void Device::Impl::ExpireDue(Clock::time_point now, std::vector<Call*>& done, std::vector<Call*>& send) {
  Clock::time_point earliest = Clock::time_point::max();
  for (Call* c = allHead_; c != nullptr;) {
    Call* following = c->nextAll;
    if (c->deadline > now) {
      earliest = std::min(earliest, c->deadline);
    } else if (c->phase == Call::Sending) {
      c->expired = true;  // its sender finishes it
    } else {
      KeyQueue& q = *c->queue;
      const bool wasHead = q.head == c;
      if (c->phase == Call::OnWire && options_.lateAnswerGrace.count() > 0) OweLateAnswer(q, now);
      Unlink(c);
      c->SetError(make_error_code(errc::timeout));
      timeouts_.fetch_add(1, std::memory_order_relaxed);
      done.push_back(c);
      if (wasHead)
        if (Call* n = Next(q)) send.push_back(n);
    }
    c = following;
  }
  for (size_t i = 0; i < stale_.size();) {
    KeyQueue* q = stale_[i];
    if (q->owed > 0 && q->graceUntil > now) {
      earliest = std::min(earliest, q->graceUntil);
      ++i;
      continue;
    }
    q->owed = 0;  // the late answers did not come within the grace
    q->stale = false;
    stale_[i] = stale_.back();
    stale_.pop_back();
    if (Call* n = Next(*q)) send.push_back(n);
  }
  nextWake_ = earliest;
}

namespace {
/// A counter only the receive thread writes: a plain add, no locked instruction per frame.
void Bump(std::atomic<uint64_t>& counter) {
  counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}
}  // namespace

void Device::Impl::ObserveRx(void* ctx, const uint8_t* frame, uint32_t length) {
  auto* self = static_cast<Impl*>(ctx);
  Bump(self->framesIn_);
  if (self->Logs(LogLevel::trace)) self->LogFrame("rx", frame, length);
}

void Device::Impl::ObserveTx(void* ctx, const uint8_t* frame, uint32_t length, bool sent) {
  auto* self = static_cast<Impl*>(ctx);
  if (sent) self->framesOut_.fetch_add(1, std::memory_order_relaxed);
  if (self->Logs(LogLevel::trace)) self->LogFrame(sent ? "tx" : "tx failed", frame, length);
}

void Device::Impl::ObserveResync(void* ctx) { static_cast<Impl*>(ctx)->resyncs_.fetch_add(1, std::memory_order_relaxed); }

// Every frame that passed the check, before the dispatcher: the answers to
// CustomCommand calls are taken here, as they came, whichever slot their id
// would reach; the slot's handler of the same frame then skips it.
void Device::Impl::ObserveBody(void* ctx, const uint8_t* data, uint32_t length, const tRelay* relay) {
  auto* self = static_cast<Impl*>(ctx);
  Bump(self->bodies_);
  self->swallow_ = false;
  if (self->customOutstanding_.load(std::memory_order_relaxed) == 0 || length <= 2) return;
  const uint16_t id = wire::LoadU16(data);
  if (IsEvent(id)) return;
  ReceiveScope scope(self);
  Call* done = nullptr;
  Call* next = nullptr;
  {
    std::lock_guard lock(self->mutex_);
    auto it = self->keys_.find(device::MakeKey(id, relay));
    if (it == self->keys_.end()) return;
    KeyQueue& q = it->second;
    Call* head = q.head;
    if (head == nullptr || !head->custom || (head->phase != Call::OnWire && head->phase != Call::Sending)) return;
    answers::CustomCommand a;
    if (relay != nullptr) a.relay = *relay;
    a.ubResultCommandId = id;
    try {
      a.rgubData.assign(data + 2, data + length);
    } catch (...) {
      return;  // no memory: the answer takes the ordinary path
    }
    done = self->Answer(head, &a);
    next = self->Next(q);
    self->swallow_ = true;
  }
  self->matched_.fetch_add(1, std::memory_order_relaxed);
  if (next != nullptr) self->SendLoop(next);
  if (done != nullptr) done->Complete();
}

// ---- Log ----

void Device::Impl::Log(LogLevel level, std::string line) {
  std::shared_ptr<const LogCallback> fn;
  {
    std::lock_guard guard(logMutex_);
    fn = log_;
  }
  if (!fn) return;
  try {
    (*fn)(level, line);
  } catch (...) {
  }
}

void Device::Impl::LogFrame(const char* direction, const uint8_t* frame, uint32_t length) {
  try {
    Log(LogLevel::trace, std::string(direction) + " " + Hex(frame, length));
  } catch (...) {
  }
}

// ---- Connection ----

std::error_code Device::Impl::Connect(const tCommunicationConfig& config) {
  tCommunicationConfig c = config;
  int32_t error = 0;
  const tTVLErrorCode rc = ulmarion_.ConnectNodeEx(&c, error);
  if (rc == TVLEC_NoError) return {};
  if (rc == TVLEC_WrongParameters) return make_error_code(errc::bad_address);
  if (error < 0) return make_error_code(errc::bad_address);  // the resolver's code
  if (error > 0) {
    const std::error_code system(error, std::system_category());
    // Compared with the system's own code too: on Windows that maps to no generic condition.
    if (system == std::errc::timed_out || system == platform::TimedOut()) return make_error_code(errc::timeout);
    return system;
  }
  return make_error_code(errc::connect_failed);
}

void Device::Impl::EmitState(DeviceState s, std::error_code why) {
  if (Logs(LogLevel::info)) {
    try {
      Log(LogLevel::info, "state " + to_string(s) + (why ? ": " + why.message() : std::string()));
    } catch (...) {
    }
  }
  // State changes come from the supervisor and from callers of Open and
  // Close: taken one at a time, so a subscriber never sees two at once (nor
  // in an order other than the one they happened in). Recursive: a state
  // callback may Close the Device.
  std::lock_guard<std::recursive_mutex> one(state_emit_lock_);
  state_hub_.Emit(Readers(), s, why);
}

std::error_code Device::Impl::Open(std::string_view address, const DeviceOptions& options) {
  if (OnReceiveThread()) return make_error_code(errc::would_block);
  TargetParse target = ParseTarget(address);
  if (!target) {
    if (Logs(LogLevel::error)) {
      try {
        Log(LogLevel::error, "bad target \"" + std::string(address) + "\": " + target.reason);
      } catch (...) {
      }
    }
    return make_error_code(errc::bad_address);
  }
  tCommunicationConfig& config = target.config;
  config.stEthernet.udwConnectTimeoutMs = static_cast<uint32_t>(std::max<int64_t>(1, options.connectTimeout.count()));
  config.udwSendTimeoutMs = static_cast<uint32_t>(std::max<int64_t>(1, options.callTimeout.count()));
  config.stSerial.bCloseOnLineLoss = true;

  Close();
  EmitState(DeviceState::Connecting, {});
  std::error_code ec;
  {
    std::lock_guard connect(connectMutex_);
    uint64_t generation = 0;
    {
      std::lock_guard lock(mutex_);
      options_ = options;
      config_ = config;
      closed_ = false;
      lost_ = false;
      reconnectAt_.reset();
      generation = ++generation_;
      state_ = DeviceState::Connecting;
    }
    if (Logs(LogLevel::info)) Log(LogLevel::info, "connecting to " + std::string(address));
    ec = Connect(config);
    std::lock_guard lock(mutex_);
    if (closed_ || generation != generation_) {
      ec = make_error_code(errc::closed);  // a Close on the receive thread came meanwhile
    } else if (ec) {
      closed_ = true;
      state_ = DeviceState::Closed;
    } else {
      state_ = DeviceState::Connected;
      if (lost_) WakeNow();  // a loss during the connect is handled at once
    }
  }
  if (ec) {
    std::lock_guard connect(connectMutex_);
    ulmarion_.DisconnectNode();
  }
  EmitState(ec ? DeviceState::Closed : DeviceState::Connected, ec);
  return ec;
}

void Device::Impl::Close() {
  const bool onReceive = OnReceiveThread();
  std::vector<Call*> done;
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    changed = state_ != DeviceState::Closed;
    closed_ = true;
    ++generation_;
    state_ = DeviceState::Closed;
    lost_ = false;
    reconnectAt_.reset();
    FailAll(make_error_code(errc::cancelled), done);
    if (onReceive) {
      disconnectFor_ = generation_;  // Service releases the port
      WakeNow();
    }
  }
  for (Call* c : done) c->Complete();
  if (!onReceive) {
    std::lock_guard connect(connectMutex_);
    ulmarion_.DisconnectNode();
  }
  if (changed) EmitState(DeviceState::Closed, {});
}

void Device::Impl::OnPortClosed() {
  // Any thread, with the transport's lock held: only tell the supervisor.
  std::lock_guard lock(mutex_);
  // Only the current port raises it: an old one is released without the event.
  if (closed_ || state_ == DeviceState::Disconnected) return;
  lost_ = true;
  WakeNow();
}

Clock::duration Device::Impl::Backoff() {
  const Clock::duration delay = reconnectDelay_;
  reconnectDelay_ = std::min<Clock::duration>(reconnectDelay_ * 2, options_.reconnectMax);
  // Half the delay, plus up to the other half drawn at random.
  const auto half = std::chrono::duration_cast<std::chrono::microseconds>(delay) / 2;
  std::uniform_int_distribution<int64_t> draw(0, std::max<int64_t>(0, half.count()));
  return half + std::chrono::microseconds(draw(random_));
}

bool Device::Impl::Current(uint64_t generation) {
  std::lock_guard lock(mutex_);
  return generation == generation_ && !closed_;
}

void Device::Impl::Serve(void* self) { static_cast<Impl*>(self)->Service(); }

// Does what is due, then asks the supervisor for the next wake-up. Between
// two runs nothing waits here: the supervisor's heap holds the time.
void Device::Impl::Service() {
  SupervisorScope scope(this);
  std::unique_lock lock(mutex_);
  std::vector<Call*> done;
  while (!stop_) {
    if (disconnectFor_) {
      // A Close on the receive thread: release the port here, unless an Open came since.
      const uint64_t generation = *disconnectFor_;
      disconnectFor_.reset();
      lock.unlock();
      {
        std::lock_guard connect(connectMutex_);
        bool same = false;
        {
          std::lock_guard again(mutex_);
          same = generation == generation_;
        }
        if (same) ulmarion_.DisconnectNode();
      }
      lock.lock();
      continue;
    }
    if (lost_ && state_ == DeviceState::Connected) {
      lost_ = false;
      state_ = DeviceState::Disconnected;
      const uint64_t generation = generation_;
      FailAll(make_error_code(errc::connection_lost), done);
      lock.unlock();
      for (Call* c : done) c->Complete();
      done.clear();
      EmitState(DeviceState::Disconnected, make_error_code(errc::connection_lost));
      {
        std::lock_guard connect(connectMutex_);
        if (Current(generation)) ulmarion_.DisconnectNode();  // the dead port
      }
      lock.lock();
      if (!closed_ && generation == generation_ && options_.reconnect) {
        reconnectDelay_ = options_.reconnectMin;
        reconnectAt_ = Clock::now() + Backoff();
      }
      continue;
    }
    const Clock::time_point now = Clock::now();
    if (reconnectAt_ && *reconnectAt_ <= now) {
      reconnectAt_.reset();
      if (closed_ || state_ == DeviceState::Connected) continue;
      const uint64_t generation = generation_;
      const tCommunicationConfig config = config_;
      state_ = DeviceState::Connecting;
      lock.unlock();
      EmitState(DeviceState::Connecting, {});
      std::error_code ec;
      bool current = false;
      {
        std::lock_guard connect(connectMutex_);
        if (Current(generation)) {
          ec = Connect(config);
          {
            std::lock_guard again(mutex_);
            current = generation == generation_ && !closed_;
            if (current && ec) {
              state_ = DeviceState::Disconnected;
              reconnectAt_ = Clock::now() + Backoff();
            } else if (current) {
              state_ = DeviceState::Connected;
              reconnectDelay_ = options_.reconnectMin;
              reconnects_.fetch_add(1, std::memory_order_relaxed);
            }
          }
          if (!current && !ec) ulmarion_.DisconnectNode();  // closed while connecting
        }
      }
      if (current) EmitState(ec ? DeviceState::Disconnected : DeviceState::Connected, ec);
      lock.lock();
      continue;
    }
    if (nextWake_ <= now) {
      lock.unlock();
      ExpireNow();
      lock.lock();
      continue;
    }
    Clock::time_point until = nextWake_;
    if (reconnectAt_) until = std::min(until, *reconnectAt_);
    if (until != Clock::time_point::max()) WakeAt(until);
    return;
  }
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
  s.framesIn = i.framesIn_.load(std::memory_order_relaxed);
  s.framesOut = i.framesOut_.load(std::memory_order_relaxed);
  const uint64_t bodies = i.bodies_.load(std::memory_order_relaxed);
  s.badFrames = s.framesIn > bodies ? s.framesIn - bodies : 0;
  s.resyncs = i.resyncs_.load(std::memory_order_relaxed);
  s.answersMatched = i.matched_.load(std::memory_order_relaxed);
  s.answersUnmatched = i.unmatched_.load(std::memory_order_relaxed);
  s.timeouts = i.timeouts_.load(std::memory_order_relaxed);
  s.reconnects = i.reconnects_.load(std::memory_order_relaxed);
  return s;
}

void Device::SetLogHandler(LogLevel level, LogCallback fn) {
  std::shared_ptr<const LogCallback> next = fn ? std::make_shared<const LogCallback>(std::move(fn)) : nullptr;
  {
    std::lock_guard guard(impl_->logMutex_);
    impl_->logLevel_.store(next ? static_cast<int>(level) : -1, std::memory_order_relaxed);
    impl_->log_.swap(next);
  }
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
