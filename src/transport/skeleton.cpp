#include "transport/skeleton.hpp"

namespace Ulmara {

namespace {
/// Frames for a transport nobody attached to go nowhere.
class NullSink final : public IFrameSink {
 public:
  void RxFrame(const uint8_t*, uint32_t) override {}
};
NullSink g_nullSink;
}  // namespace

CTransportBase::CTransportBase(CReassembler::tTickSource tick) : reassembler_(tick) {}

CTransportBase::~CTransportBase() = default;

void CTransportBase::Start() {
  if (!wake_.Valid()) {
    startError_ = platform::ResourceUnavailable();
    return;
  }
  try {
    thread_ = std::thread(&CTransportBase::RxThread, this);
    threadId_.store(thread_.get_id());
    started_.store(true);
  } catch (const std::system_error& e) {
    // No receive thread: the port can never open, and Connect says why.
    startError_ = e.code();
  }
}

void CTransportBase::StopReceiving() {
  if (readsBlock_) {
    // Under the descriptor lock: a blocking read either has not begun (and
    // sees the stop) or reads a handle that is still open here.
    std::lock_guard<std::mutex> lock(fdLock_);
    stop_.store(true);
    if (handle_.load().Valid()) InterruptReceive(handle_.load());
  } else {
    stop_.store(true);  // the poll sees it, woken below
  }
  wake_.Signal();
  // On its own thread the loop ends once the current handler returns; the
  // destructor joins it later.
  if (OnReceiveThread()) return;
  std::lock_guard<std::mutex> lock(threadLock_);
  if (thread_.joinable()) {
    thread_.join();
    threadId_.store(std::thread::id{});
  }
}

void CTransportBase::Finish() {
  StopReceiving();
  bool closed = false;
  {
    std::lock_guard<std::recursive_mutex> lock(openCloseLock_);
    closed = CloseLocked(0);
  }
  if (closed) RaisePortClosed();
}

bool CTransportBase::LockForSend(std::unique_lock<CSendLock>& lock) {
  const CSendDeadline::Clock::time_point deadline = CSendDeadline::Current();
  if (deadline == CSendDeadline::Clock::time_point::max()) {
    lock.lock();
    return true;
  }
  return lock.try_lock_until(deadline);
}

bool CTransportBase::SendLimit(uint32_t ownMs, uint32_t& limitMs) {
  limitMs = ownMs;
  const CSendDeadline::Clock::time_point deadline = CSendDeadline::Current();
  if (deadline == CSendDeadline::Clock::time_point::max()) return true;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - CSendDeadline::Clock::now()).count();
  if (left <= 0) return false;
  // The write counts whole ticks of the millisecond clock, so it may stop up
  // to one before `left` has passed: one more ends it at the deadline or after.
  const int64_t cut = left + 1;
  if (ownMs == 0 || static_cast<uint64_t>(cut) < ownMs)
    limitMs = static_cast<uint32_t>(std::min<int64_t>(cut, UINT32_MAX));
  return true;
}

IFrameSink& CTransportBase::Sink() {
  if (ITransportEvents* e = Events()) return *e;
  return g_nullSink;
}

CTransportBase::tCurrent CTransportBase::Current() {
  std::lock_guard<std::mutex> lock(fdLock_);
  return tCurrent{handle_.load(), generation_.load()};
}

void CTransportBase::Publish(platform::tHandle h) {
  {
    std::lock_guard<std::mutex> lock(fdLock_);
    handle_.store(h);
    generation_.fetch_add(1);
  }
  parked_.store(false);
  wake_.Signal();
}

bool CTransportBase::CloseLocked(uint32_t generation, std::error_code* releaseError) {
  platform::tHandle h;
  {
    std::lock_guard<std::mutex> lock(fdLock_);
    h = handle_.load();
    if (!h.Valid() || (generation != 0 && generation != generation_.load())) return false;
    handle_.store(platform::tHandle{});
  }
  Interrupt(h);
  std::error_code ec;
  {
    // A sender waiting for room on the handle has been woken (or its wait is
    // bounded): the handle goes once it has stopped watching it.
    std::unique_lock<std::mutex> lock(fdLock_);
    waitersGone_.wait(lock, [&] { return waiters_ == 0; });
    ec = Release(h);
  }
  wake_.Signal();
  if (releaseError != nullptr) *releaseError = ec;
  return true;
}

uint8_t CTransportBase::ClosePort() {
  std::error_code ec;
  bool closed = false;
  {
    std::lock_guard<std::recursive_mutex> lock(openCloseLock_);
    closed = CloseLocked(0, &ec);
  }
  if (closed) RaisePortClosed();
  return ec ? 255 : 0;
}

void CTransportBase::CloseAfterFailure(const tCurrent& c) {
  bool closed = false;
  {
    std::lock_guard<std::recursive_mutex> lock(openCloseLock_);
    closed = CloseLocked(c.generation);
  }
  if (closed) RaisePortClosed();
}

void CTransportBase::RxThread() {
  // Reads that block go straight on from one read to the next; they poll
  // only after a read that found nothing (it would have blocked) and while
  // the port is closed or parked.
  bool readOn = false;
  while (!stop_.load()) {
    const tCurrent c = Current();
    // Closed or parked: sleep until an open, a close or the stop.
    const platform::tHandle watched = parked_.load() ? platform::tHandle{} : c.handle;
    if (readOn && watched.Valid()) {
      readOn = OnReady(c, false);
      Sink().RxPause();
      continue;
    }
    const platform::tReadiness r = platform::WaitReadable(watched, wake_);
    if (r.woken) {
      wake_.Drain();
      readOn = readsBlock_;
      continue;  // look again at what is open now
    }
    if (r.ec) {
      platform::SleepMs(10);  // the wait itself failed (no memory): do not spin
      continue;
    }
    if (r.ready && c.handle.Valid()) {
      readOn = OnReady(c, r.hangup) && readsBlock_;
      Sink().RxPause();
    }
  }
}

}  // namespace Ulmara
