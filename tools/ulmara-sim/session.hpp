// One client of a simulated device: a TCP connection or the master side of
// the device's pseudo-terminal. A reader thread cuts the client's bytes into
// frames and lets the device answer them; a writer thread sends answers and
// events and applies the fault modes that act on the stream.
//
// Threads: Enqueue and Offer may be called from any thread (the reader, the
// device's event thread); the writer alone writes to the descriptor. Stop
// joins both threads; the descriptor is closed only after that.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "device_model.hpp"

namespace Ulmara::sim {

class Session {
 public:
  /// Events wait for a slow client up to this many bytes; beyond it they are dropped for that client.
  static constexpr size_t kMaxBacklog = 1u << 20;
  /// A client that sends but does not read is not read either once this much waits for it.
  static constexpr size_t kMaxAnswerBacklog = 16u << 20;

  /// Takes ownership of `fd` (non-blocking). `socket`: send with MSG_NOSIGNAL
  /// and shut down on close; otherwise a pseudo-terminal, which never ends
  /// when its client goes away.
  Session(int fd, bool socket, DeviceModel& device);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void Start();
  void Stop();
  /// True once the connection ended (peer closed, send failed, close fault).
  bool Ended() const { return ended_.load(); }

  /// Answers: always queued.
  void Enqueue(const uint8_t* data, size_t length);
  /// Events: queued unless the client is far behind; false when dropped.
  bool Offer(const uint8_t* data, size_t length);

 private:
  void ReadLoop();
  void WriteLoop();
  bool WriteAll(const uint8_t* data, size_t length);
  bool WriteFrames(const std::vector<uint8_t>& frames);
  bool Pause(uint32_t ms);
  void End();

  const int fd_;
  const bool socket_;
  DeviceModel& device_;
  const FaultPlan& faults_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ended_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<uint8_t> pending_;
  uint64_t framesSent_ = 0;  // writer thread only
  std::thread reader_, writer_;
};

}  // namespace Ulmara::sim
