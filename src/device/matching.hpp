// The outstanding calls of a Device and what matches answers to them: the
// key an answer is matched by, the call and the queue of calls of one key.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <system_error>

#include "commands/cport.hpp"
#include "ulmara/ulmara.hpp"

namespace Ulmara {
namespace device {

using Clock = std::chrono::steady_clock;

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

}  // namespace device
}  // namespace Ulmara
