#include "transport/serial_port.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>

#include "platform/serial.hpp"
#include "platform/tick.hpp"

namespace Ulmara {

CSerialPort::CSerialPort(void* pTag, CReassembler::tTickSource tick) : CPort(pTag), reassembler_(tick) {
  try {
    thread_ = std::thread(&CSerialPort::RxThread, this);
  } catch (const std::system_error&) {
    // No receive thread: Connect refuses to open a port nobody would read.
  }
}

CSerialPort::~CSerialPort() {
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> lk(wakeLock_);
      stop_.store(255);
    }
    wake_.notify_all();
    thread_.join();
  }
  std::lock_guard<std::recursive_mutex> lk(openCloseLock_);
  CloseLocked();
}

void CSerialPort::SetCommunicationParameter(uint8_t port) {
  std::lock_guard<std::recursive_mutex> lk(openCloseLock_);
  comPort_ = port;
}

void CSerialPort::SetDevicePath(const std::string& path) {
  std::lock_guard<std::recursive_mutex> lk(openCloseLock_);
  try {
    devicePath_ = path;
  } catch (const std::bad_alloc&) {
    devicePath_.clear();  // out of memory: fall back to the COM number
  }
}

uint8_t CSerialPort::Connect(int32_t* error) {
  if (error != nullptr) *error = 0;
  if (fd_.load() >= 0) return 0;
  std::lock_guard<std::recursive_mutex> lk(openCloseLock_);
  if (fd_.load() >= 0) return 0;
  if (!thread_.joinable()) {
    if (error != nullptr) *error = EAGAIN;
    return 255;
  }
  char numbered[32];
  const char* path = devicePath_.c_str();
  if (devicePath_.empty()) {
    // COM n is the n-th serial device, /dev/ttyS<n-1>; COM 0 names none.
    if (comPort_ == 0) {
      if (error != nullptr) *error = ENOENT;
      return 255;
    }
    std::snprintf(numbered, sizeof numbered, "/dev/ttyS%u", static_cast<unsigned>(comPort_ - 1));
    path = numbered;
  }
  int fd = -1;
  if (const int rc = platform::OpenSerial(path, &fd); rc != 0) {
    if (error != nullptr) *error = rc;
    return 255;
  }
  reassembler_.Clear();
  {
    std::lock_guard<std::mutex> io(fdLock_);
    fd_.store(fd);
  }
  {
    // Passing through the wake lock orders the store before a sleeping
    // receive thread's next look at the descriptor: no lost wake-up.
    std::lock_guard<std::mutex> wk(wakeLock_);
  }
  wake_.notify_all();
  return 0;
}

uint8_t CSerialPort::ClosePort() {
  if (fd_.load() < 0) return 0;
  std::lock_guard<std::recursive_mutex> lk(openCloseLock_);
  return CloseLocked();
}

uint8_t CSerialPort::CloseLocked() {
  int fd = -1;
  {
    std::lock_guard<std::mutex> io(fdLock_);
    fd = fd_.exchange(-1);
    if (fd < 0) return 0;
  }
  int rc = 0;
  {
    std::lock_guard<std::mutex> io(fdLock_);
    rc = platform::CloseSerial(fd);
  }
  RaisePortClosed();
  return rc == 0 ? 0 : 255;
}

uint8_t CSerialPort::IsOpen() { return fd_.load() >= 0 ? 255 : 0; }

uint8_t CSerialPort::TxBlock(const uint8_t* data, uint32_t length) {
  if (fd_.load() < 0 || length == 0 || length > kMaxBlock) return 255;
  std::lock_guard<std::recursive_mutex> sl(sendLock_);
  const int fd = fd_.load();
  if (fd < 0) return 255;
  const uint32_t start = platform::TickMs();
  uint32_t written = 0;
  for (;;) {
    platform::IoResult r{};
    {
      std::lock_guard<std::mutex> io(fdLock_);
      if (fd_.load() != fd) return 255;  // closed meanwhile
      r = platform::WriteSerial(fd, data + written, length - written);
    }
    if (r.n > 0) {
      written += static_cast<uint32_t>(r.n);
      if (written >= length) return 0;
    } else if (r.n < 0 && r.err != EAGAIN && r.err != EWOULDBLOCK && r.err != EINTR) {
      return 255;  // the write failed; the port stays open
    }
    const uint32_t elapsed = platform::TickMs() - start;
    if (elapsed >= kWriteTimeoutMs) return 255;
    platform::WaitWritable(fd, static_cast<int>(kWriteTimeoutMs - elapsed));
  }
}

void CSerialPort::Pause(uint32_t ms, bool untilOpen) {
  std::unique_lock<std::mutex> lk(wakeLock_);
  wake_.wait_for(lk, std::chrono::milliseconds(ms),
                 [&] { return stop_.load() != 0 || (untilOpen && fd_.load() >= 0); });
}

bool CSerialPort::PassLocked(int fd, bool readable) {
  bool healthy = true;
  if (readable && fd_.load() == fd) {
    // The ring is empty after every pass, so each read may fill it up to its end.
    const uint32_t room = std::min(kReadSize, kRingSize - ringWrite_);
    const platform::IoResult r = platform::ReadSerial(fd, ring_ + ringWrite_, room);
    if (r.n > 0) {
      ringWrite_ = (ringWrite_ + static_cast<uint32_t>(r.n)) % kRingSize;
    } else if (r.n == 0 || (r.err != EAGAIN && r.err != EWOULDBLOCK && r.err != EINTR)) {
      healthy = false;  // hung up or failing: nothing is reported, but do not spin
    }
  }
  reassembler_.ApplySerialGap();
  while (ringRead_ != ringWrite_) {
    const uint32_t end = ringWrite_ > ringRead_ ? ringWrite_ : kRingSize;
    const uint32_t from = ringRead_;
    ringRead_ = end % kRingSize;
    reassembler_.FeedSerial(ring_ + from, end - from, *this);
  }
  return healthy;
}

void CSerialPort::RxThread() {
  while (stop_.load() == 0) {
    const int fd = fd_.load();
    if (fd < 0) {
      Pause(kClosedSleepMs, true);
      continue;
    }
    // Wakes as soon as bytes arrive; at the latest after 5 ms, for the gap rule.
    // Any event (bytes, hang-up, error, a descriptor closed meanwhile) is
    // worth a read; a quiet timeout is not.
    const bool readable = platform::WaitReadable(fd, kPollMs) != 0;
    bool healthy = true;
    {
      std::lock_guard<std::recursive_mutex> lk(openCloseLock_);
      healthy = PassLocked(fd, readable);
    }
    if (!healthy) Pause(static_cast<uint32_t>(kPollMs), false);
  }
}

}  // namespace Ulmara
