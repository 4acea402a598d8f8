// The process's one supervisor of Devices: a heap of deadlines kept by one
// timer thread, and the workers that run a Device's supervision work (time
// limits, late-answer grace, a lost connection, reconnection, a port released
// after a Close on its receive thread) when it is due.
//
// The timer thread runs no Device code: it only hands a due Device to a
// worker. A Device's work may block (a connect within connectTimeout, the
// join of a receive thread, a user callback), so a worker serves one Device
// at a time and another worker is started when every worker is busy: a
// Device that blocks delays no other. One worker is kept; the others end
// after a second without work. In the steady state the supervisor is two
// threads, however many Devices there are.
//
// The supervisor is made on first use and never destroyed: its threads may
// outlive main, and nothing of it depends on the order of static destruction.
// Teardowns handed over with Detach are joined when the process exits.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace Ulmara::device {

class Supervisor {
 public:
  using Clock = std::chrono::steady_clock;
  struct Slot;
  class State;

  /// The supervisor, started on first use.
  static Supervisor& Instance();

  /// A Device's place: service(owner) runs on a worker when it is due, never
  /// twice at once, and not once owner has gone.
  std::shared_ptr<Slot> Join(std::weak_ptr<void> owner, void (*service)(void*));
  /// The slot's service runs at `when` (or earlier, if asked for earlier).
  void WakeAt(const std::shared_ptr<Slot>& slot, Clock::time_point when);
  /// The slot's service runs as soon as a worker takes it (once more after
  /// the run in progress, if one is).
  void WakeNow(const std::shared_ptr<Slot>& slot);
  /// After it returns the slot's service does not run again; a run in
  /// progress on another thread is waited for.
  void Leave(const std::shared_ptr<Slot>& slot);
  /// Runs job on a thread of its own, joined at the latest when the process
  /// exits (the teardown of a Device destroyed inside its own callback).
  void Detach(std::function<void()> job);

 private:
  Supervisor();
  State* state_;
};

}  // namespace Ulmara::device
