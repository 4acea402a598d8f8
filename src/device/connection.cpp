// The connection: Open, Close, a lost port, reconnection with back-off, and
// Service, the supervision work the process's one supervisor runs for each
// Device. Which thread runs what and which locks it holds: impl.hpp.
#include <algorithm>
#include <chrono>
#include <random>

#include "device/impl.hpp"
#include "platform/handle.hpp"

namespace Ulmara {

using device::Call;
using device::Clock;
using device::SupervisorScope;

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

}  // namespace Ulmara
