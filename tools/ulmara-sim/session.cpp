#include "session.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "net.hpp"
#include "port/reassembler.hpp"

namespace Ulmara::sim {

namespace {

constexpr int kPollMs = 100;

// The reassembler hands complete frames to a sink; this one passes them on.
class RequestSink final : public IFrameSink {
 public:
  explicit RequestSink(std::function<void(const uint8_t*, uint32_t)> onFrame) : onFrame_(std::move(onFrame)) {}
  void RxFrame(const uint8_t* frame, uint32_t length) override { onFrame_(frame, length); }

 private:
  std::function<void(const uint8_t*, uint32_t)> onFrame_;
};

// Frame-shaped blocks that fail the frame check but keep the stream in step:
// a CRC frame with a wrong CRC, and a frame with the reserved flag bit.
constexpr uint8_t kGarbage[2][12] = {
    {0x03, 0x0C, 0x00, 0xEE, 0xEE, 0x01, 0x02, 0x03, 0xDE, 0xAD, 0xBE, 0xEF},
    {0x04, 0x0C, 0x00, 0xEE, 0xEE, 0xA5, 0x5A, 0xA5, 0x5A, 0xA5, 0x5A, 0xA5},
};

}  // namespace

void QueueBudget::Add(size_t bytes) {
  {
    std::lock_guard lock(mutex_);
    used_ += bytes;
  }
  changed_.notify_all();
}

void QueueBudget::Release(size_t bytes) {
  {
    std::lock_guard lock(mutex_);
    used_ -= bytes;
  }
  changed_.notify_all();
}

void QueueBudget::Waiting(int change) {
  {
    std::lock_guard lock(mutex_);
    waiting_ += static_cast<unsigned>(change);
  }
  changed_.notify_all();
}

bool QueueBudget::WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, done);
}

Session::Session(net::tSocket fd, bool socket, DeviceModel& device, QueueBudget& budget, ThreadStarter starter)
    : fd_(fd),
      socket_(socket),
      device_(device),
      faults_(device.Faults()),
      budget_(budget),
      starter_(std::move(starter)),
      lastFrame_(std::chrono::steady_clock::now().time_since_epoch().count()) {}

Session::~Session() {
  Stop();
  budget_.Release(pending_.size());
  net::Close(fd_);
}

bool Session::Start() {
  if (!StartThread(starter_, reader_, [this] { ReadLoop(); })) return false;
  if (StartThread(starter_, writer_, [this] { WriteLoop(); })) return true;
  End();
  reader_.join();
  return false;
}

void Session::Stop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  if (reader_.joinable()) reader_.join();
  if (writer_.joinable()) writer_.join();
}

void Session::End() {
  ended_ = true;
  if (socket_) net::Shutdown(fd_);
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
}

void Session::Enqueue(const uint8_t* data, size_t length) {
  {
    std::lock_guard lock(mutex_);
    if (stop_) return;
    pending_.insert(pending_.end(), data, data + length);
    budget_.Add(length);  // before the writer can take and release them
  }
  cv_.notify_one();
}

bool Session::Offer(const uint8_t* data, size_t length) {
  {
    std::lock_guard lock(mutex_);
    if (stop_ || pending_.size() >= kMaxBacklog || !budget_.HasRoom()) return false;
    pending_.insert(pending_.end(), data, data + length);
    budget_.Add(length);
  }
  cv_.notify_one();
  return true;
}

void Session::ReadLoop() {
  auto reassembler = std::make_unique<CReassembler>();
  std::vector<uint8_t> answers;
  uint64_t framesRead = 0;
  RequestSink sink([&](const uint8_t* frame, uint32_t length) {
    lastFrame_ = std::chrono::steady_clock::now().time_since_epoch().count();
    if (stop_ || (faults_.deaf && framesRead >= faults_.deafAfterFrames)) return;
    ++framesRead;
    device_.HandleFrame(frame, length, answers);
    if (answers.size() >= kAnswerPiece) {
      Enqueue(answers.data(), answers.size());
      answers.clear();
      WaitForRoom();
    }
  });
  std::vector<uint8_t> buf(64 * 1024);
  while (!stop_) {
    if (faults_.deaf && framesRead >= faults_.deafAfterFrames) {
      // Deaf: the client's bytes pile up unread until the connection goes.
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return stop_.load(); });
      break;
    }
    if (!WaitForRoom()) break;
    pollfd p{fd_, POLLIN, 0};
    const int r = net::Poll(&p, 1, kPollMs);
    if (r < 0 && !net::IsRetry(net::LastError())) break;
    if (r <= 0) continue;
    const long n = net::Read(fd_, buf.data(), buf.size());
    if (n == 0 || (n < 0 && !net::IsRetry(net::LastError()))) {
      if (socket_) {
        End();
        break;
      }
      // A pseudo-terminal whose client went away: wait for the next one.
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
      continue;
    }
    if (n < 0) continue;
    reassembler->RxBlock(buf.data(), static_cast<uint32_t>(n), sink);
    if (!answers.empty()) {
      Enqueue(answers.data(), answers.size());
      answers.clear();
    }
  }
}

bool Session::WaitForRoom() {
  std::unique_lock lock(mutex_);
  const auto full = [&] { return !stop_ && (pending_.size() >= kMaxAnswerBacklog || !budget_.HasRoom()); };
  if (!full()) return !stop_;
  budget_.Waiting(+1);
  // Room made by another client's writer is not signalled here: seen at the next look.
  while (full()) cv_.wait_for(lock, std::chrono::milliseconds(kPollMs));
  budget_.Waiting(-1);
  return !stop_;
}

void Session::WriteLoop() {
  std::vector<uint8_t> local;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return stop_ || !pending_.empty(); });
      if (stop_) return;
      local.swap(pending_);
    }
    cv_.notify_all();  // a reader held back by the backlog may go on
    const bool ok = faults_.PerFrame() ? WriteFrames(local) : WriteAll(local.data(), local.size());
    budget_.Release(local.size());
    local.clear();
    if (!ok) {
      End();
      return;
    }
  }
}

bool Session::WriteAll(const uint8_t* data, size_t length) {
  while (length > 0) {
    const long n = net::Write(fd_, data, length, socket_);
    if (n > 0) {
      data += static_cast<size_t>(n);
      length -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0) {
      const int error = net::LastError();
      // A pseudo-terminal without a client keeps its device; anything else has gone.
      if (!socket_ && net::IsNoClient(error)) return true;
      if (!net::IsRetry(error)) return false;
    }
    pollfd p{fd_, POLLOUT, 0};
    while (net::Poll(&p, 1, kPollMs) == 0)
      if (stop_) return false;
  }
  return true;
}

bool Session::Pause(uint32_t ms) {
  std::unique_lock lock(mutex_);
  return !cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stop_.load(); });
}

// The slow path, frame by frame, for the faults that count or cut frames.
// Runs of untouched frames still go out in one write.
bool Session::WriteFrames(const std::vector<uint8_t>& frames) {
  size_t pos = 0, run = 0;
  auto flush = [&] {
    const bool ok = WriteAll(frames.data() + run, pos - run);
    run = pos;
    return ok;
  };
  while (pos < frames.size()) {
    const size_t len = FrameLength(frames.data() + pos);
    ++framesSent_;
    // A pseudo-terminal has no connection to close.
    if (socket_ && faults_.closeAfterFrames != 0 && framesSent_ > faults_.closeAfterFrames) {
      flush();
      return false;
    }
    const bool garbage = faults_.garbageEvery != 0 && framesSent_ % faults_.garbageEvery == 0;
    const bool stall = faults_.stallEvery != 0 && framesSent_ % faults_.stallEvery == 0;
    if (garbage || stall) {
      if (!flush()) return false;
      if (garbage && !WriteAll(kGarbage[(framesSent_ / faults_.garbageEvery) % 2], sizeof kGarbage[0])) return false;
      if (stall) {
        const size_t half = len / 2;
        if (!WriteAll(frames.data() + pos, half) || !Pause(faults_.stallMs) ||
            !WriteAll(frames.data() + pos + half, len - half))
          return false;
        pos += len;
        run = pos;
        continue;
      }
    }
    pos += len;
  }
  return flush();
}

}  // namespace Ulmara::sim
