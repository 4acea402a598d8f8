#include "transport/ethernet_port.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>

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

std::string HostPart(const char* from, size_t length, size_t limit) {
  if (length > limit) length = limit == kMaxHostPart ? 0 : limit;
  return std::string(from, length);
}

}  // namespace

CEthernetPort::CEthernetPort(CReassembler::tTickSource tick) : CTransportBase(tick) {
  if constexpr (platform::kReceiveBlocks) ReadsBlock();
  Start();
}

CEthernetPort::~CEthernetPort() { Finish(); }

void CEthernetPort::SetCommunicationParameter(const char* address, uint16_t port) {
  if (address == nullptr) address = "";
  std::lock_guard<std::recursive_mutex> lk(openCloseLock_);
  const size_t length = std::strlen(address);
  const char* open = std::strchr(address, '[');
  const char* close = std::strchr(address, ']');
  const char* firstColon = std::strchr(address, ':');
  const char* portPart = nullptr;  // text after the colon that may carry a port
  if (open != nullptr && close != nullptr && close > open) {
    host_ = HostPart(open + 1, static_cast<size_t>(close - open - 1), kMaxHostPart);
    const char* colon = std::strchr(close, ':');
    if (colon != nullptr) portPart = colon + 1;
  } else if (firstColon != nullptr && firstColon == std::strrchr(address, ':')) {
    host_ = HostPart(address, static_cast<size_t>(firstColon - address), kMaxHostPart);
    portPart = firstColon + 1;
  } else {
    host_ = HostPart(address, length, kMaxHostText);
  }
  uint16_t chosen = port;
  if (chosen == 0 && portPart != nullptr) chosen = ParsePortText(portPart);
  if (chosen == 0) chosen = kDefaultPort;
  portNumber_ = chosen;
  portText_ = std::to_string(chosen);
  keepAliveMs_ = kKeepAliveMs;
}

uint8_t CEthernetPort::Connect(int32_t* error) {
  if (!Running()) {
    if (IsOpen()) return 0;
    if (error != nullptr) *error = StartError().value();
    return 255;
  }
  if (error != nullptr) *error = 0;
  bool failedAfterSocket = false;
  {
    std::lock_guard<std::recursive_mutex> lk(openCloseLock_);
    if (IsOpen()) return 0;
    platform::tAddressList candidates;
    std::error_code ec = platform::Resolve(host_.c_str(), portText_.c_str(), candidates);
    platform::tHandle h;
    if (!ec) ec = platform::OpenStream(candidates, h);
    if (ec) {
      // Resolution or socket creation failed: nothing was open, no event.
      if (error != nullptr) *error = ec.value();
      return 255;
    }
    ec = platform::ConnectStream(h, candidates, connectTimeoutMs_);
    if (!ec) ec = platform::SetKeepAlive(h, keepAliveMs_);
    if (ec) {
      if (error != nullptr) *error = ec.value();
      platform::Close(h);
      failedAfterSocket = true;
    } else {
      platform::SetNoDelay(h);
      Publish(h);
    }
  }
  // A socket that did not connect counts as a connection that ended.
  if (failedAfterSocket) {
    RaisePortClosed();
    return 255;
  }
  return 0;
}

uint8_t CEthernetPort::TxBlock(const uint8_t* data, uint32_t length) {
  return SendOrClose(data, length,
                     [](platform::tHandle h, const uint8_t* d, size_t n) { return platform::Send(h, d, n); });
}

void CEthernetPort::Resize(uint32_t lastRead) {
  uint32_t wanted = readSize_;
  if (readSize_ == 0) {
    wanted = kMinRead;
  } else if (lastRead == readSize_ && readSize_ < kMaxRead) {
    // A stream: take all that waits at once.
    wanted = readSize_ < kStreamRead ? kStreamRead : std::min(readSize_ * 4, kMaxRead);
    smallReads_ = 0;
  } else if (readSize_ > kMinRead && lastRead <= kMinRead) {
    if (++smallReads_ >= 64) wanted = kMinRead;
  } else {
    smallReads_ = 0;
  }
  if (wanted == readSize_) return;
  CFrameBuffer next(wanted, 0);
  if (next.get() == nullptr) return;  // keep what there is
  read_ = std::move(next);
  readSize_ = wanted;
  smallReads_ = 0;
}

bool CEthernetPort::OnReady(const tCurrent& c, bool /*hangup*/) {
  // Under a steady stream more is waiting after a full read: read on without
  // going back to poll (a few times, so that a stop is still seen soon).
  constexpr int kReadsPerWake = 16;
  for (int i = 0; i < kReadsPerWake; ++i) {
    // The rest of a large frame goes straight into the frame's own buffer:
    // one copy less, and the read buffer stays small for it.
    uint32_t size = 0;
    uint8_t* into = reassembler_.PendingRoom(size);
    const bool direct = into != nullptr && size >= kMinRead;
    if (!direct) {
      if (read_.get() == nullptr) Resize(0);
      if (read_.get() == nullptr) return false;
      into = read_.get();
      size = readSize_;
    }
    platform::tIoResult r;
    if (!Read(c, into, size, r)) return false;
    if (!r.ec && r.n > 0) {
      const auto n = static_cast<uint32_t>(r.n);
      if (direct) {
        reassembler_.RxStored(n, Sink());
      } else {
        reassembler_.RxBlock(into, n, Sink());
        Resize(n);
      }
      if (n < size) return true;
      continue;
    }
    // Nothing there (a read that blocks found none only when interrupted).
    if (r.ec && platform::IsRetry(r.ec)) return false;
    // The peer closed, or the socket failed; or a close of this side woke the
    // read, and the handle is no longer the one read (nothing to close then).
    CloseAfterFailure(c);
    return false;
  }
  return true;
}

bool CEthernetPort::Read(const tCurrent& c, uint8_t* into, uint32_t size, platform::tIoResult& r) {
#if !defined(_WIN32)
  return BlockOnCurrent(c, [&] { r = platform::ReceiveBlocking(c.handle, into, size); });
#else
  return WithCurrent(c, [&] { r = platform::Receive(c.handle, into, size); });
#endif
}

std::error_code CEthernetPort::Release(platform::tHandle h) {
  platform::Close(h);
  return {};  // closing a socket never fails the close
}

void CEthernetPort::Interrupt(platform::tHandle h) { platform::Shutdown(h); }

void CEthernetPort::InterruptReceive(platform::tHandle h) {
#if !defined(_WIN32)
  platform::ShutdownReceive(h);
#else
  (void)h;
#endif
}

}  // namespace Ulmara
