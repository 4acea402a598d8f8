// Test helpers: a scripted device on loopback TCP, frame builders and a
// mailbox that hands callback values from the receive thread to the test.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "test_socket.hpp"
#include "ulmara/ulmara.hpp"

namespace Ulmara {
inline void PrintTo(const tMAC64& m, std::ostream* os) { *os << m.ToString(":"); }
inline void PrintTo(const tRelay& r, std::ostream* os) {
  *os << "{" << r.stSourceAddress.ToString() << " " << r.stRelayAddress.ToString() << " "
      << r.stDestinationAddress.ToString() << "}";
}
inline bool operator==(const tBackboneNodes& a, const tBackboneNodes& b) {
  return a.stMAC64 == b.stMAC64 && a.enBackboneNodeState == b.enBackboneNodeState;
}
}  // namespace Ulmara

namespace ulmara_test {

using Bytes = std::vector<uint8_t>;
constexpr int kWaitMs = 5000;  // generous: only a hang guard, never a speed check

inline void PutU16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void PutU32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void PutRelay(Bytes& b, const Ulmara::tRelay& r) {
  // On the wire the triple is reversed: destination, relay, source.
  for (const Ulmara::tMAC64* m : {&r.stDestinationAddress, &r.stRelayAddress, &r.stSourceAddress})
    b.insert(b.end(), m->rgubMAC64().begin(), m->rgubMAC64().end());
}

/// A checksum-free frame: flags, relay header, whole length, id, body.
inline Bytes Frame(uint16_t id, const Bytes& body, const Ulmara::tRelay* relay = nullptr) {
  Bytes f{static_cast<uint8_t>(relay != nullptr ? 0x10 : 0x00)};
  if (relay != nullptr) PutRelay(f, *relay);
  PutU16(f, static_cast<uint16_t>(5 + (relay != nullptr ? 24 : 0) + body.size()));
  PutU16(f, id);
  f.insert(f.end(), body.begin(), body.end());
  return f;
}
/// A device answer: id, result flag, data.
inline Bytes Answer(uint16_t id, Ulmara::tTVLResultFlag flag, const Bytes& data,
                    const Ulmara::tRelay* relay = nullptr) {
  Bytes body{static_cast<uint8_t>(flag)};
  body.insert(body.end(), data.begin(), data.end());
  return Frame(id, body, relay);
}

inline Ulmara::tMAC64 Mac(uint8_t first) {
  Ulmara::tMAC64 m;
  for (int i = 0; i < 8; ++i) m.rgubMAC64()[i] = static_cast<uint8_t>(first + i);
  return m;
}

/// A loopback socket pair end: reads whole frames and writes chosen bytes.
class Connection {
 public:
  explicit Connection(net::tSocket fd) : fd_(fd) {}
  ~Connection() { Close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Close() {
    if (fd_ != net::kNoSocket) net::CloseSocket(fd_);
    fd_ = net::kNoSocket;
  }
  net::tSocket Fd() const { return fd_; }

  /// Exactly n bytes, or fewer when the client closes or nothing comes in time.
  Bytes Read(size_t n, int timeoutMs = kWaitMs) {
    Bytes out;
    while (out.size() < n) {
      if (net::PollIn(fd_, timeoutMs) <= 0) break;
      uint8_t buf[65536];
      const long got = net::Recv(fd_, buf, std::min(sizeof buf, n - out.size()));
      if (got <= 0) break;
      out.insert(out.end(), buf, buf + got);
    }
    return out;
  }
  /// One whole frame as the client sent it (flags to last byte); empty on EOF or time-out.
  Bytes ReadFrame() {
    Bytes f = Read(1);
    if (f.empty()) return f;
    if (f[0] & 0x10) {
      Bytes relay = Read(24);
      f.insert(f.end(), relay.begin(), relay.end());
    }
    Bytes length = Read(2);
    if (length.size() < 2) return {};
    f.insert(f.end(), length.begin(), length.end());
    const size_t total = length[0] | (length[1] << 8);
    if (total < f.size()) return f;
    Bytes rest = Read(total - f.size());
    f.insert(f.end(), rest.begin(), rest.end());
    return f;
  }
  /// True when the client has closed its end (reads EOF within the wait).
  bool SeesEof(int timeoutMs = kWaitMs) {
    for (;;) {
      if (net::PollIn(fd_, timeoutMs) <= 0) return false;
      uint8_t buf[4096];
      const long got = net::Recv(fd_, buf, sizeof buf);
      if (got <= 0) return true;
    }
  }
  void Send(const Bytes& b) { net::SendAll(fd_, b.data(), b.size()); }

 private:
  net::tSocket fd_;
};

/// The scripted device: a listening socket on 127.0.0.1, port chosen by the system.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(int receiveBuffer = 0) {
    fd_ = net::BoundLoopback(port_, receiveBuffer);
    ::listen(fd_, 64);
  }
  ~ScriptedPeer() { net::CloseSocket(fd_); }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  uint16_t Port() const { return port_; }

  /// The next client connection, or nullopt when none comes within the wait.
  std::unique_ptr<Connection> Accept(int timeoutMs = kWaitMs) {
    if (net::PollIn(fd_, timeoutMs) <= 0) return nullptr;
    const net::tSocket c = ::accept(fd_, nullptr, nullptr);
    return c != net::kNoSocket ? std::make_unique<Connection>(c) : nullptr;
  }

  /// A configuration that reaches this peer.
  Ulmara::tCommunicationConfig Config() const {
    Ulmara::tCommunicationConfig c;
    c.enConnectionType = Ulmara::CT_Ethernet;
    c.stEthernet.sIPAddress = "127.0.0.1";
    c.stEthernet.uwPort = port_;
    return c;
  }

 private:
  net::tSocket fd_ = net::kNoSocket;
  uint16_t port_ = 0;
};

/// A loopback port with nothing listening on it (connections are refused).
inline uint16_t ClosedPort() {
  uint16_t port = 0;
  net::CloseSocket(net::BoundLoopback(port));
  return port;
}

/// Values put by callbacks (any thread), taken by the test in order.
template <class T>
class Mailbox {
 public:
  void Put(T v) {
    std::lock_guard lock(m_);
    q_.push_back(std::move(v));
    cv_.notify_all();
  }
  std::optional<T> Take(int timeoutMs = kWaitMs) {
    std::unique_lock lock(m_);
    if (!cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return !q_.empty(); })) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }
  size_t Size() {
    std::lock_guard lock(m_);
    return q_.size();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<T> q_;
};

}  // namespace ulmara_test
