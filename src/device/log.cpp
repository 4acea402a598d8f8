// The frame observer (counters, the answers to CustomCommand calls, frames
// traced to the log) and the log sink.
#include <string>

#include "commands/cursor.hpp"
#include "device/impl.hpp"

namespace Ulmara {

using device::Call;
using device::KeyQueue;
using device::ReceiveScope;

namespace {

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

void Device::Impl::ObserveRx(void* ctx, const uint8_t* frame, uint32_t length) {
  auto* self = static_cast<Impl*>(ctx);
  if (self->Logs(LogLevel::trace)) self->LogFrame("rx", frame, length);
}

void Device::Impl::ObserveTx(void* ctx, const uint8_t* frame, uint32_t length, bool sent) {
  auto* self = static_cast<Impl*>(ctx);
  if (sent) self->framesOut_.fetch_add(1, std::memory_order_relaxed);
  if (self->Logs(LogLevel::trace)) self->LogFrame(sent ? "tx" : "tx failed", frame, length);
}

void Device::Impl::ObserveResync(void* ctx) { static_cast<Impl*>(ctx)->resyncs_.fetch_add(1, std::memory_order_relaxed); }

// Every frame that passed the check but the ranging events, before the
// dispatcher: the answers to CustomCommand calls are taken here, as they
// came, whichever slot their id would reach; the slot's handler of the same
// frame then skips it.
void Device::Impl::ObserveBody(void* ctx, const uint8_t* data, uint32_t length, const tRelay* relay) {
  auto* self = static_cast<Impl*>(ctx);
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

void Device::SetLogHandler(LogLevel level, LogCallback fn) {
  std::shared_ptr<const LogCallback> next = fn ? std::make_shared<const LogCallback>(std::move(fn)) : nullptr;
  {
    std::lock_guard guard(impl_->logMutex_);
    impl_->logLevel_.store(next ? static_cast<int>(level) : -1, std::memory_order_relaxed);
    // The port shows each received frame to the observer only while it is traced.
    impl_->observer_.traceRx.store(next && level >= LogLevel::trace, std::memory_order_relaxed);
    impl_->log_.swap(next);
  }
}

}  // namespace Ulmara
