// Test support for the transports: frame building, a sink that records what
// the handlers receive (and on which thread), a loopback listener on a port
// chosen at run time, and a controllable tick. Waits are on condition
// variables with generous timeouts, never on sleeps.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands/cport.hpp"
#include "test_socket.hpp"
#include "platform/netif.hpp"
#include "port/transport.hpp"
#if defined(_WIN32)
#include "platform/win/object.hpp"
#endif

namespace Ulmara::test {

using Bytes = std::vector<uint8_t>;
constexpr auto kGenerous = std::chrono::seconds(10);

/// A direct frame without checksum: flags 0, length, id, payload.
inline Bytes Frame(uint16_t id, const Bytes& payload) {
  const size_t size = 5 + payload.size();
  Bytes f(size);
  f[1] = static_cast<uint8_t>(size);
  f[2] = static_cast<uint8_t>(size >> 8);
  f[3] = static_cast<uint8_t>(id);
  f[4] = static_cast<uint8_t>(id >> 8);
  std::copy(payload.begin(), payload.end(), f.begin() + 5);
  return f;
}

inline Bytes Payload(size_t n, uint8_t seed) {
  Bytes p(n);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(seed + i * 7);
  return p;
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

/// Records frames (through the custom-command handler, which receives every
/// id without a route) and port-closed events. Pass it as the port's tag.
struct Sink {
  struct Received {
    uint16_t id;
    Bytes payload;
    std::thread::id thread;
  };

  std::mutex lock;
  std::condition_variable changed;
  std::vector<Received> frames;
  int closedEvents = 0;
  std::thread::id closedThread;
  void* closedPort = nullptr;

  void Attach(CPort& port) {
    port.SetResultHandlerCustomCommand(&OnFrame);
    port.SetEventHandlerPortClosed(&OnClosed);
  }

  bool WaitFrames(size_t n) {
    std::unique_lock<std::mutex> lk(lock);
    return changed.wait_for(lk, kGenerous, [&] { return frames.size() >= n; });
  }
  bool WaitClosed(int n = 1) {
    std::unique_lock<std::mutex> lk(lock);
    return changed.wait_for(lk, kGenerous, [&] { return closedEvents >= n; });
  }
  size_t FrameCount() {
    std::lock_guard<std::mutex> lk(lock);
    return frames.size();
  }
  int ClosedCount() {
    std::lock_guard<std::mutex> lk(lock);
    return closedEvents;
  }

  static void OnFrame(uint16_t id, const uint8_t* data, uint16_t length, void*, const tRelay*, void* tag) {
    auto* self = static_cast<Sink*>(tag);
    {
      std::lock_guard<std::mutex> lk(self->lock);
      self->frames.push_back({id, Bytes(data, data + length), std::this_thread::get_id()});
    }
    self->changed.notify_all();
  }
  static void OnClosed(void* rtls, void* tag) {
    auto* self = static_cast<Sink*>(tag);
    {
      std::lock_guard<std::mutex> lk(self->lock);
      ++self->closedEvents;
      self->closedThread = std::this_thread::get_id();
      self->closedPort = rtls;
    }
    self->changed.notify_all();
  }
};

/// A port over a new back-end of type T, and that back-end.
template <class T>
struct PortOver {
  std::unique_ptr<CPort> port;
  T* link = nullptr;

  template <class... A>
  explicit PortOver(void* tag, A&&... args) {
    auto t = std::make_unique<T>(std::forward<A>(args)...);
    link = t.get();
    port = std::make_unique<CPort>(std::move(t), tag);
  }
  CPort* operator->() const { return port.get(); }
  CPort& operator*() const { return *port; }
};

namespace net = ulmara_test::net;

/// A socket closed at scope end.
struct Fd {
  net::tSocket fd = net::kNoSocket;
  Fd() = default;
  explicit Fd(net::tSocket f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = net::kNoSocket; }
  Fd& operator=(Fd&& o) noexcept {
    Reset();
    fd = o.fd;
    o.fd = net::kNoSocket;
    return *this;
  }
  ~Fd() { Reset(); }
  bool ok() const { return fd != net::kNoSocket; }
  void Reset() {
    if (ok()) net::CloseSocket(fd);
    fd = net::kNoSocket;
  }
};

/// Binds a loopback address ("127.0.0.1" or "::1") on a port the system picks.
inline Fd BindLoopback(const char* host, int type, uint16_t* port) { return Fd(net::Bound(host, type, *port)); }

/// A listening TCP socket owned by the test.
struct Listener {
  Fd socket;
  uint16_t port = 0;
  explicit Listener(const char* host = "127.0.0.1") {
    socket = BindLoopback(host, SOCK_STREAM, &port);
    if (socket.ok() && ::listen(socket.fd, 8) != 0) socket.Reset();
  }
  bool ok() const { return socket.ok(); }
  /// The peer end of the port's connection (it is already queued after Connect).
  Fd Accept() {
    Fd peer(net::Accept(socket.fd));
    if (peer.ok()) net::SetNoDelay(peer.fd);
    return peer;
  }
};

inline bool SendAll(net::tSocket fd, const Bytes& b) { return net::SendAll(fd, b.data(), b.size()); }

/// A datagram socket made as discovery makes one (every address, a port the
/// system picks), for a datagram port to adopt; `port` tells its number.
inline platform::tHandle OpenDatagramSocket(uint16_t* port) {
  const platform::tHandle h = platform::OpenInterfaceSocket(0, 0, 0);
  // The handle is the system's socket on POSIX, an entry of the platform's
  // object table on Windows.
#if defined(_WIN32)
  const auto object = platform::win::Find(h);
  const net::tSocket s = object ? object->socket : net::kNoSocket;
#else
  const net::tSocket s = static_cast<net::tSocket>(h.Raw());
#endif
  sockaddr_in a{};
  net::tLength len = sizeof a;
  if (!h.Valid() || ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    platform::CloseSocket(h);
    return {};
  }
  *port = ntohs(a.sin_port);
  return h;
}

/// A millisecond tick the test moves by hand; counts how often it is read,
/// so a test can wait until the receive thread has handled a block. The
/// reassembler reads it only at the end of a block that leaves a frame
/// unfinished, and at the start of the block after it.
struct FakeClock {
  static inline std::atomic<uint32_t> now{1000};
  static inline std::mutex lock;
  static inline std::condition_variable read;
  static inline uint64_t reads = 0;

  static uint32_t Tick() {
    uint32_t value = 0;
    {
      // The value is taken before the read is counted, so a test that moves
      // the clock once it sees the count can never move this read.
      std::lock_guard<std::mutex> lk(lock);
      value = now.load();
      ++reads;
    }
    read.notify_all();
    return value;
  }
  static uint64_t Reads() {
    std::lock_guard<std::mutex> lk(lock);
    return reads;
  }
  static bool WaitReadsAbove(uint64_t n) {
    std::unique_lock<std::mutex> lk(lock);
    return read.wait_for(lk, kGenerous, [&] { return reads > n; });
  }
};

/// Sends `valid` with `send` until it arrives: after hostile bytes, a copy
/// that shares a read with them is part of the frame they started. The
/// clock jumps past the gap before each try, so the first read that begins
/// with the frame delivers it. Hostile bytes may happen to form frames that
/// pass the check: only a frame that is `valid` counts.
template <class Send>
bool SendUntilDelivered(Sink& sink, const Bytes& valid, Send&& send) {
  const uint16_t id = static_cast<uint16_t>(valid[3] | (valid[4] << 8));
  const Bytes payload(valid.begin() + 5, valid.end());
  const size_t before = sink.FrameCount();
  auto arrived = [&] {
    for (size_t i = before; i < sink.frames.size(); ++i)
      if (sink.frames[i].id == id && sink.frames[i].payload == payload) return true;
    return false;
  };
  for (int attempt = 0; attempt < 100; ++attempt) {
    FakeClock::now += 1000;
    if (!send(valid)) return false;
    std::unique_lock<std::mutex> lk(sink.lock);
    if (sink.changed.wait_for(lk, std::chrono::milliseconds(200), arrived)) return true;
  }
  return false;
}

}  // namespace Ulmara::test
