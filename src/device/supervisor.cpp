// The supervisor of every Device: the timer thread, the workers and the
// teardown threads (see supervisor.hpp).
#include "device/supervisor.hpp"

#include <condition_variable>
#include <deque>
#include <iterator>
#include <list>
#include <mutex>
#include <queue>
#include <system_error>
#include <thread>
#include <vector>

namespace Ulmara::device {

using Clock = Supervisor::Clock;

struct Supervisor::Slot {
  std::weak_ptr<void> owner;
  void (*service)(void*) = nullptr;
  // The rest under the supervisor's lock.
  Clock::time_point armedAt = Clock::time_point::max();  // its earliest wake-up in the heap
  bool running = false;  // queued for a worker or being served
  bool again = false;    // woken while being served: served once more
  bool left = false;
  std::thread::id runner;
};

class Supervisor::State {
 public:
  void Start() {
    std::thread(&State::Time, this).detach();
    std::lock_guard lock(m_);
    AddWorker();
  }

  std::shared_ptr<Slot> Join(std::weak_ptr<void> owner, void (*service)(void*)) {
    auto slot = std::make_shared<Slot>();
    slot->owner = std::move(owner);
    slot->service = service;
    return slot;
  }

  void WakeAt(const std::shared_ptr<Slot>& slot, Clock::time_point when) {
    std::lock_guard lock(m_);
    if (slot->left || when >= slot->armedAt) return;
    slot->armedAt = when;
    const bool first = heap_.empty() || when < heap_.top().when;
    try {
      heap_.push({when, slot});
    } catch (...) {
      // No memory for the entry: served now instead, it sets its next wake-up again.
      slot->armedAt = Clock::time_point::max();
      Dispatch(slot);
      return;
    }
    if (first) timer_.notify_one();
  }

  void WakeNow(const std::shared_ptr<Slot>& slot) {
    std::lock_guard lock(m_);
    if (!slot->left) Dispatch(slot);
  }

  void Leave(const std::shared_ptr<Slot>& slot) {
    std::unique_lock lock(m_);
    slot->left = true;
    if (slot->runner == std::this_thread::get_id()) return;
    left_.wait(lock, [&] { return !slot->running; });
    // Entries still in the heap keep the slot, not the Device's memory.
    slot->owner.reset();
  }

  void Detach(std::function<void()> job) {
    std::list<Teardown> finished;
    {
      std::lock_guard lock(m_);
      for (auto it = teardowns_.begin(); it != teardowns_.end();) {
        auto at = it++;
        if (at->finished) finished.splice(finished.end(), teardowns_, at);
      }
      teardowns_.emplace_back();
      const auto at = std::prev(teardowns_.end());
      try {
        at->thread = std::thread([this, at, job = std::move(job)] {
          job();
          std::lock_guard done(m_);
          at->finished = true;
        });
      } catch (const std::system_error&) {
        // No thread for it: a worker runs it, unjoined at exit.
        teardowns_.erase(at);
        jobs_.push_back(std::move(job));
        Ready();
      }
    }
    for (Teardown& t : finished) t.thread.join();
  }

  /// Joins the teardowns still running when the process exits.
  void JoinTeardowns() {
    std::list<Teardown> all;
    {
      std::lock_guard lock(m_);
      all.swap(teardowns_);
    }
    for (Teardown& t : all)
      if (t.thread.joinable()) t.thread.join();
  }

 private:
  struct Due {
    Clock::time_point when;
    std::shared_ptr<Slot> slot;
    bool operator>(const Due& other) const { return when > other.when; }
  };
  struct Teardown {
    std::thread thread;
    bool finished = false;
  };
  static constexpr unsigned kKeptWorkers = 1;
  static constexpr std::chrono::seconds kLinger{1};

  // m_ held.
  void Dispatch(const std::shared_ptr<Slot>& slot) {
    if (slot->running) {
      slot->again = true;
      return;
    }
    try {
      ready_.push_back(slot);
    } catch (...) {
      return;  // no memory: its next wake-up or event tries again
    }
    slot->running = true;
    Ready();
  }

  // m_ held: work was queued; a worker is woken, or started when none is idle.
  void Ready() {
    if (ready_.size() + jobs_.size() > idle_) AddWorker();
    work_.notify_one();
  }

  // m_ held. When no thread can be started, the work waits for a busy worker.
  void AddWorker() {
    try {
      std::thread(&State::Work, this).detach();
      ++workers_;
    } catch (const std::system_error&) {
    }
  }

  void Time() {
    std::unique_lock lock(m_);
    for (;;) {
      if (heap_.empty()) {
        timer_.wait(lock);
        continue;
      }
      const Clock::time_point when = heap_.top().when;
      if (Clock::now() < when) {
        timer_.wait_until(lock, when);
        continue;
      }
      std::shared_ptr<Slot> slot = heap_.top().slot;
      heap_.pop();
      // An entry passed by an earlier one: that run set the slot's next wake-up.
      if (slot->left || slot->armedAt != when) continue;
      slot->armedAt = Clock::time_point::max();
      Dispatch(slot);
    }
  }

  void Work() {
    std::unique_lock lock(m_);
    for (;;) {
      while (ready_.empty() && jobs_.empty()) {
        ++idle_;
        const bool kept = workers_ <= kKeptWorkers;
        const bool woken = kept ? (work_.wait(lock), true) : work_.wait_for(lock, kLinger) == std::cv_status::no_timeout;
        --idle_;
        if (!woken && ready_.empty() && jobs_.empty() && workers_ > kKeptWorkers) {
          --workers_;
          return;
        }
      }
      if (!jobs_.empty()) {
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        job = nullptr;
        lock.lock();
        continue;
      }
      std::shared_ptr<Slot> slot = std::move(ready_.front());
      ready_.pop_front();
      slot->runner = std::this_thread::get_id();
      for (;;) {
        slot->again = false;
        std::shared_ptr<void> owner = slot->left ? nullptr : slot->owner.lock();
        if (!owner) break;
        lock.unlock();
        slot->service(owner.get());
        owner.reset();  // may be the last reference: the Device goes outside every lock
        lock.lock();
        if (!slot->again || slot->left) break;
      }
      slot->running = false;
      slot->runner = std::thread::id();
      left_.notify_all();
    }
  }

  std::mutex m_;
  std::condition_variable timer_, work_, left_;
  std::priority_queue<Due, std::vector<Due>, std::greater<Due>> heap_;
  std::deque<std::shared_ptr<Slot>> ready_;
  std::deque<std::function<void()>> jobs_;
  unsigned workers_ = 0, idle_ = 0;
  std::list<Teardown> teardowns_;
};

namespace {

// Made with the first teardown, so destroyed before whatever existed earlier.
struct TeardownJoiner {
  explicit TeardownJoiner(Supervisor::State* s) : state(s) {}
  ~TeardownJoiner();
  Supervisor::State* state;
};

}  // namespace

Supervisor& Supervisor::Instance() {
  static Supervisor* const instance = new Supervisor;  // never destroyed: see supervisor.hpp
  return *instance;
}

Supervisor::Supervisor() : state_(new State) { state_->Start(); }

std::shared_ptr<Supervisor::Slot> Supervisor::Join(std::weak_ptr<void> owner, void (*service)(void*)) {
  return state_->Join(std::move(owner), service);
}
void Supervisor::WakeAt(const std::shared_ptr<Slot>& slot, Clock::time_point when) { state_->WakeAt(slot, when); }
void Supervisor::WakeNow(const std::shared_ptr<Slot>& slot) { state_->WakeNow(slot); }
void Supervisor::Leave(const std::shared_ptr<Slot>& slot) { state_->Leave(slot); }
void Supervisor::Detach(std::function<void()> job) {
  static TeardownJoiner joiner(state_);
  state_->Detach(std::move(job));
}

TeardownJoiner::~TeardownJoiner() { state->JoinTeardowns(); }

}  // namespace Ulmara::device
