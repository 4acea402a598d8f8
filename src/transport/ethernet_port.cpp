#include "transport/ethernet_port.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>

#include "platform/socket.hpp"

namespace Ulmara {

namespace {

constexpr size_t kMaxHostPart = 254;  // a host part longer than this leaves the host empty
constexpr size_t kMaxHostText = 255;  // a bare host text is cut to this

/// The port written after a colon, read as one unsigned decimal number the
/// way "%u" reads it; 0 unless exactly one number in 1 ... 65535 was read.
uint16_t ParsePortText(const char* text) {
  while (std::isspace(static_cast<unsigned char>(*text))) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  if (!std::isdigit(static_cast<unsigned char>(*text))) return 0;
  uint32_t value = 0;
  for (; std::isdigit(static_cast<unsigned char>(*text)); ++text) {
    value = std::min<uint32_t>(value * 10 + static_cast<uint32_t>(*text - '0'), 100000);
  }
  // "%u" wraps a negative number into the high range: never a valid port.
  if (negative && value != 0) return 0;
  return value >= 1 && value <= 65535 ? static_cast<uint16_t>(value) : 0;
}

void CopyHost(char (&host)[256], const char* from, size_t length, size_t limit) {
  if (length > limit) length = limit == kMaxHostPart ? 0 : limit;
  std::memcpy(host, from, length);
  host[length] = '\0';
}

}  // namespace

CEthernetPort::CEthernetPort(void* pTag, CReassembler::tTickSource tick) : CPort(pTag), reassembler_(tick) {
  try {
    thread_ = std::thread(&CEthernetPort::RxThread, this);
  } catch (const std::system_error&) {
    // No receive thread: the port can never open (Connect and OpenPort answer 255).
  }
}

CEthernetPort::~CEthernetPort() {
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

void CEthernetPort::SetCommunicationParameter(const char* address, uint16_t port) {
  if (address == nullptr) address = "";
  std::lock_guard<std::recursive_mutex> lk(openCloseLock_);
  const size_t length = std::strlen(address);
  const char* open = std::strchr(address, '[');
  const char* close = std::strchr(address, ']');
  const char* firstColon = std::strchr(address, ':');
  const char* portPart = nullptr;  // text after the colon that may carry a port
  if (open != nullptr && close != nullptr && close > open) {
    CopyHost(host_, open + 1, static_cast<size_t>(close - open - 1), kMaxHostPart);
    const char* colon = std::strchr(close, ':');
    if (colon != nullptr) portPart = colon + 1;
  } else if (firstColon != nullptr && firstColon == std::strrchr(address, ':')) {
    CopyHost(host_, address, static_cast<size_t>(firstColon - address), kMaxHostPart);
    portPart = firstColon + 1;
  } else {
    CopyHost(host_, address, length, kMaxHostText);
  }
  uint16_t chosen = port;
  if (chosen == 0 && portPart != nullptr) chosen = ParsePortText(portPart);
  if (chosen == 0) chosen = kDefaultPort;
  portNumber_ = chosen;
  std::snprintf(portText_, sizeof portText_, "%u", static_cast<unsigned>(chosen));
  keepAliveMs_ = kKeepAliveMs;
}

uint8_t CEthernetPort::Connect(int32_t* error) {
  if (!thread_.joinable()) return connected_.load() != 0 ? 0 : 255;
  if (error != nullptr) *error = 0;
  std::lock_guard<std::recursive_mutex> lk(openCloseLock_);
  if (connected_.load() != 0) return 0;

  platform::AddressList candidates;
  const int resolved = platform::Resolve(host_, portText_, candidates);
  if (resolved != 0 || candidates.First() == nullptr) {
    if (error != nullptr) *error = resolved != 0 ? resolved : EAI_NONAME;
    return 255;
  }
  const addrinfo& first = *candidates.First();
  int fd = -1;
  if (const int rc = platform::OpenSocket(first, &fd); rc != 0) {
    if (error != nullptr) *error = rc;
    return 255;
  }
  {
    // Known to the port before connecting, so that a failure closes it
    // through the usual path (and raises the port-closed event).
    std::lock_guard<std::mutex> io(fdLock_);
    socket_.store(fd);
  }
  int rc = platform::ConnectSocket(fd, first);
  if (rc == 0) rc = platform::SetKeepAlive(fd, keepAliveMs_);
  if (rc != 0) {
    if (error != nullptr) *error = rc;
    CloseLocked();
    return 255;
  }
  platform::SetNoDelay(fd);
  Adopt(fd, false);
  return 0;
}

uint8_t CEthernetPort::OpenPort(int socket) {
  if (!thread_.joinable()) return 255;
  std::lock_guard<std::recursive_mutex> lk(openCloseLock_);
  if (connected_.load() == 0) Adopt(socket, true);
  return 0;
}

void CEthernetPort::Adopt(int fd, bool datagram) {
  {
    std::lock_guard<std::mutex> io(fdLock_);
    socket_.store(fd);
    generation_.fetch_add(1);
    datagram_.store(datagram ? 1 : 0);
  }
  {
    std::lock_guard<std::mutex> wk(wakeLock_);
    connected_.store(255);
  }
  wake_.notify_all();
}

uint8_t CEthernetPort::ClosePort() {
  std::lock_guard<std::recursive_mutex> lk(openCloseLock_);
  CloseLocked();
  return 0;
}

bool CEthernetPort::IsCurrent(int fd, uint32_t generation) {
  std::lock_guard<std::mutex> io(fdLock_);
  return socket_.load() == fd && generation_.load() == generation;
}

void CEthernetPort::CloseIfCurrent(int fd, uint32_t generation) {
  // Already closed (and maybe reopened) by another thread: leave it alone.
  if (IsCurrent(fd, generation)) CloseLocked();
}

void CEthernetPort::CloseLocked() {
  connected_.store(0);
  int fd = -1;
  {
    std::lock_guard<std::mutex> io(fdLock_);
    fd = socket_.exchange(-1);
  }
  if (fd < 0) return;
  // Shutting down first wakes the receive thread's poll at once; the number
  // is closed under the descriptor lock so that no recv or send can use it
  // after it has been handed out again.
  platform::Shutdown(fd);
  {
    std::lock_guard<std::mutex> io(fdLock_);
    platform::Close(fd);
  }
  RaisePortClosed();
}

uint8_t CEthernetPort::IsOpen() { return connected_.load() != 0 ? 255 : 0; }

uint8_t CEthernetPort::TxBlock(const uint8_t* data, uint32_t length) { return Send(data, length, nullptr); }

uint8_t CEthernetPort::TxBlockEx(const uint8_t* data, uint32_t length, const sockaddr_in* address) {
  return Send(data, length, address);
}

uint8_t CEthernetPort::Send(const uint8_t* data, uint32_t length, const sockaddr_in* address) {
  std::lock_guard<std::recursive_mutex> sl(sendLock_);
  if (connected_.load() == 0) return 255;
  uint32_t generation = 0;
  int fd = -1;
  {
    std::lock_guard<std::mutex> io(fdLock_);
    fd = socket_.load();
    generation = generation_.load();
  }
  if (fd < 0 || length == 0) return 0;
  uint32_t sent = 0;
  for (;;) {
    platform::IoResult r{};
    {
      std::lock_guard<std::mutex> io(fdLock_);
      // Closed, or closed and reopened, by another thread: the rest of this
      // block must not go to whatever the number means now.
      if (socket_.load() != fd || generation_.load() != generation) return 255;
      r = address != nullptr ? platform::SendTo(fd, data + sent, length - sent, *address)
                             : platform::Send(fd, data + sent, length - sent);
    }
    if (r.n >= 0) {
      sent += static_cast<uint32_t>(r.n);
      if (sent >= length) return 0;
    } else if (r.err == EINTR) {
      continue;
    } else if (r.err != ENOBUFS && r.err != EAGAIN && r.err != EWOULDBLOCK) {
      std::lock_guard<std::recursive_mutex> lk(openCloseLock_);
      CloseIfCurrent(fd, generation);
      return 255;
    }
    // No room now: wait at most 10 ms for the peer to drain, then try again.
    if (r.n >= 0 || r.err == EAGAIN || r.err == EWOULDBLOCK) {
      platform::WaitWritable(fd, static_cast<int>(kRetryMs));
    } else {
      platform::SleepMs(kRetryMs);
    }
  }
}

void CEthernetPort::RxBlock(const uint8_t* data, uint32_t length) { reassembler_.RxBlock(data, length, *this); }

void CEthernetPort::WaitWhileClosed() {
  std::unique_lock<std::mutex> lk(wakeLock_);
  wake_.wait_for(lk, std::chrono::milliseconds(kRetryMs),
                 [this] { return stop_.load() != 0 || connected_.load() != 0; });
}

void CEthernetPort::RxThread() {
  // Owned by the thread for its whole life: no allocation per read.
  std::unique_ptr<uint8_t[]> big(new (std::nothrow) uint8_t[kStreamReadSize]);
  uint8_t small[kDatagramReadSize];
  bool full = false;  // the last read filled the buffer: more is likely waiting
  while (stop_.load() == 0) {
    int fd = -1;
    uint32_t generation = 0;
    {
      std::lock_guard<std::mutex> io(fdLock_);
      fd = socket_.load();
      generation = generation_.load();
    }
    if (connected_.load() == 0 || fd < 0) {
      full = false;
      WaitWhileClosed();
      continue;
    }
    // Under a steady stream the poll is skipped: a read that comes back
    // empty (EAGAIN) costs no more than the poll would have.
    if (!full && platform::WaitReadable(fd, kPollMs) <= 0) continue;  // timeout, or interrupted
    uint8_t* buffer = small;
    uint32_t size = kDatagramReadSize;
    if (datagram_.load() == 0 && big != nullptr) {
      buffer = big.get();
      size = kStreamReadSize;
    }
    platform::IoResult r{};
    {
      std::lock_guard<std::mutex> io(fdLock_);
      if (socket_.load() != fd || generation_.load() != generation) continue;  // closed while we waited
      r = platform::Receive(fd, buffer, size);
    }
    full = r.n == static_cast<long>(size);
    const bool datagram = datagram_.load() != 0;
    if (r.n > 0) {
      if (datagram)
        reassembler_.RxDatagram(buffer, static_cast<uint32_t>(r.n), *this);
      else
        RxBlock(buffer, static_cast<uint32_t>(r.n));
    } else if (r.n == 0 && datagram) {
      // An empty datagram is not a shutdown: anyone on the network can send
      // one, and it must not end a search or a blink sender.
    } else if (r.n == 0 || (r.err != EAGAIN && r.err != EWOULDBLOCK && r.err != EINTR)) {
      // The peer closed, or the socket failed.
      std::lock_guard<std::recursive_mutex> lk(openCloseLock_);
      CloseIfCurrent(fd, generation);
    }
  }
}

}  // namespace Ulmara
