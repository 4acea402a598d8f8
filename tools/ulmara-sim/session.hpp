// One client of a simulated device: a TCP connection or the master side of
// the device's pseudo-terminal. A reader thread cuts the client's bytes into
// frames and lets the device answer them; a writer thread sends answers and
// events and applies the fault modes that act on the stream.
//
// What waits for a client counts against its own limits and against the
// QueueBudget shared by all clients of a server: a client that sends but never
// reads holds up its own answers and, once the budget is spent, everyone's
// reading and events, but the simulator's memory stays bounded.
//
// Threads: Enqueue and Offer may be called from any thread (the reader, the
// device's event thread); the writer alone writes to the descriptor. Stop
// joins both threads; the descriptor is closed only after that.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "device_model.hpp"
#include "net.hpp"
#include "threads.hpp"

namespace Ulmara::sim {

/// Bytes queued for clients and not yet written, over all clients of a server.
/// Thread-safe.
class QueueBudget {
 public:
  explicit QueueBudget(size_t limit) : limit_(limit) {}
  QueueBudget(const QueueBudget&) = delete;
  QueueBudget& operator=(const QueueBudget&) = delete;

  /// True while less than the limit is queued: what is queued then may pass it by one block.
  bool HasRoom() const { return used_.load() < limit_; }
  void Add(size_t bytes);
  void Release(size_t bytes);
  size_t Used() const { return used_.load(); }
  size_t Limit() const { return limit_; }
  /// Readers that wait for room, and their count now.
  void Waiting(int change);
  unsigned Waiting() const { return waiting_.load(); }
  /// Waits until `done()` holds, looked at whenever Used() or Waiting() changes,
  /// or until `limit` passes; false on time-out.
  bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

 private:
  const size_t limit_;
  std::atomic<size_t> used_{0};
  std::atomic<unsigned> waiting_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
};

class Session {
 public:
  /// Events wait for a slow client up to this many bytes; beyond it they are dropped for that client.
  static constexpr size_t kMaxBacklog = 1u << 20;
  /// A client that sends but does not read is not read either once this much waits for it.
  static constexpr size_t kMaxAnswerBacklog = 4u << 20;
  /// Answers made while reading one block are queued in pieces of at least this
  /// size (a piece ends with a whole answer), each after looking for room, so
  /// that a block of small requests with large answers waits for room too.
  static constexpr size_t kAnswerPiece = 64 * 1024;

  /// Takes ownership of `fd` (non-blocking). `socket`: send with MSG_NOSIGNAL
  /// and shut down on close; otherwise a pseudo-terminal, which never ends
  /// when its client goes away. Threads start through `starter`.
  Session(net::tSocket fd, bool socket, DeviceModel& device, QueueBudget& budget, ThreadStarter starter = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  /// Starts the reader and the writer; false (and nothing running) when a thread could not be made.
  bool Start();
  void Stop();
  /// True once the connection ended (peer closed, send failed, close fault).
  bool Ended() const { return ended_.load(); }
  /// Ends the connection from outside (the client sees it closed); Stop or
  /// the destructor joins the threads.
  void Close() { End(); }
  /// When the client last sent a whole frame; its connection until it sends one.
  std::chrono::steady_clock::time_point LastFrame() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(lastFrame_.load()));
  }

  /// Answers: always queued.
  void Enqueue(const uint8_t* data, size_t length);
  /// Events: queued unless the client is far behind; false when dropped.
  bool Offer(const uint8_t* data, size_t length);

 private:
  void ReadLoop();
  /// Waits until this client's answers and the shared budget leave room; false when stopping.
  bool WaitForRoom();
  void WriteLoop();
  bool WriteAll(const uint8_t* data, size_t length);
  bool WriteFrames(const std::vector<uint8_t>& frames);
  bool Pause(uint32_t ms);
  void End();

  const net::tSocket fd_;
  const bool socket_;
  DeviceModel& device_;
  const FaultPlan& faults_;
  QueueBudget& budget_;
  const ThreadStarter starter_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ended_{false};
  std::atomic<std::chrono::steady_clock::rep> lastFrame_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<uint8_t> pending_;  // counted in budget_, as is what the writer holds
  uint64_t framesSent_ = 0;       // writer thread only
  std::thread reader_, writer_;
};

}  // namespace Ulmara::sim
