// ULMARA_BENCH_OWN_MAIN: transports beside a bare poll+recv loop, in one run.
//
// Throughput, in interleaved rounds: a loopback peer streams 60-byte frames
// as fast as it can; frames per second reaching the port's handler beside a
// bare loop (poll, recv into 64 KiB, frames cut by their length field)
// draining the same stream. (bench_tcp_delivery measures the same with the
// sender in another process.) Latency: paced frames carrying the peer's send
// time; time to the handler (or to the bare loop's recv),
// p50 and p99. Serial: the same over a pseudo-terminal. Idle: CPU of an open
// port with no traffic over 5 s.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bare_cutter.hpp"
#include "commands/cport.hpp"
#include "transport/ethernet_port.hpp"
#include "transport/serial_port.hpp"

namespace {

using namespace Ulmara;
using Clock = std::chrono::steady_clock;

// Must stay at or below 255, because PutFrame writes it into the single length byte at offset 1.
constexpr size_t kFrameSize = 60;
constexpr uint16_t kId = 0x7001;
constexpr uint64_t kStreamFrames = 3'000'000;
constexpr int kLatencySamples = 20000;
constexpr int kSerialSamples = 3000;

// The sender's stamp and the receiver's reading both come from this steady clock in one process,
// so their difference is a latency that wall-clock changes cannot disturb.
uint64_t NowNs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// The length byte counts the whole frame, header included. The id goes low byte first: 0x7001
// becomes 01 at offset 3 and 70 at offset 4. A stamp of 0 means "not stamped", and both receivers
// then skip the latency.
void PutFrame(uint8_t* f, uint64_t stamp) {
  std::memset(f, 0, kFrameSize);
  f[1] = kFrameSize;
  f[3] = static_cast<uint8_t>(kId);
  f[4] = static_cast<uint8_t>(kId >> 8);
  std::memcpy(f + 6, &stamp, sizeof stamp);  // after the result-flag byte
}

// ---- loopback plumbing ----
struct Pair {
  int listener = -1, peer = -1;
  uint16_t port = 0;
};
// Binding with port 0 lets the kernel pick a free port, which getsockname then reads back. Since
// the socket already listens on return, a client's connect completes from the backlog, so one
// thread can connect first and call AcceptPeer afterwards.
Pair Listen() {
  Pair p;
  p.listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(p.listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(p.listener, 4);
  socklen_t len = sizeof a;
  getsockname(p.listener, reinterpret_cast<sockaddr*>(&a), &len);
  p.port = ntohs(a.sin_port);
  return p;
}
int AcceptPeer(int listener) {
  const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  const int one = 1;
  // Without this a small paced frame could be held back to be merged with later data, and that
  // wait would be counted as latency.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}
int BareConnect(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}
// Loops because send may take only part of the buffer. MSG_NOSIGNAL turns a closed connection into
// an error return instead of a SIGPIPE that ends the process; on an error the rest is dropped
// silently.
void SendAll(int fd, const uint8_t* d, size_t n) {
  while (n > 0) {
    const ssize_t r = send(fd, d, n, MSG_NOSIGNAL);
    if (r <= 0) return;
    d += r;
    n -= static_cast<size_t>(r);
  }
}

// ---- what the handler (or the bare loop) records ----
struct Counter {
  // Receivers store the latency first and then this count with release order, so a thread that
  // sees the new count through an acquire load also sees the latency belonging to it.
  std::atomic<uint64_t> frames{0};
  std::atomic<uint64_t> lastLatencyNs{0};
  std::atomic<uint64_t> seen{0};
};
void OnFrame(uint16_t, const uint8_t* data, uint16_t length, void*, const tRelay*, void* tag) {
  auto* c = static_cast<Counter*>(tag);
  // The data here begins at the result-flag byte, after the id, so the stamp sits at data + 1 and
  // needs 1 + 8 = 9 bytes.
  if (length >= 9) {
    uint64_t stamp = 0;
    std::memcpy(&stamp, data + 1, sizeof stamp);
    if (stamp != 0) c->lastLatencyNs.store(NowNs() - stamp, std::memory_order_relaxed);
  }
  // One writer (the receive thread): a plain store, no locked instruction.
  c->frames.store(c->frames.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

/// A bare receiver: poll, recv into 64 KiB, cut the bytes into frames by
/// their length field (as the port must), take each frame's stamp.
void BareLoop(int fd, Counter& c, std::atomic<bool>& stop, bool serial) {
  std::vector<uint8_t> buf(64 * 1024);
  uint64_t frames = 0, stamp = 0;
  ulmara_bench::BareCutter cutter([&](const uint8_t* body, size_t n) {
    // The body here still includes the id, hence 2 + 1 + 8 = 11 bytes. When one block holds
    // several frames, the last one's stamp wins.
    if (n >= 11) std::memcpy(&stamp, body + 3, sizeof stamp);  // after the id and the result-flag byte
    ++frames;
  });
  while (!stop.load(std::memory_order_relaxed)) {
    // The 100 ms timeout bounds how long a quiet loop takes to notice the stop flag, and so how
    // long the caller's join waits.
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    // A pseudo-terminal is not a socket, so recv would fail on it and read is used instead.
    const ssize_t n = serial ? read(fd, buf.data(), buf.size()) : recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n <= 0) continue;
    const uint64_t before = frames;
    // Cleared for each block, so that a stamp from an earlier block is not measured a second time.
    stamp = 0;
    cutter.Block(buf.data(), static_cast<size_t>(n));
    if (frames == before) continue;
    if (stamp != 0) c.lastLatencyNs.store(NowNs() - stamp, std::memory_order_relaxed);
    // Stores the loop's own total, once per block rather than once per frame as OnFrame does. That
    // total starts at zero, so the loop expects a fresh Counter with no other writer.
    c.frames.store(frames, std::memory_order_release);
  }
}

// ---- throughput ----
double StreamRate(int peerFd, Counter& c) {
  // 1092 frames of 60 bytes make 65,520 bytes, the most whole frames that fit in 64 KiB (65,536).
  std::vector<uint8_t> chunk(1092 * kFrameSize);
  for (size_t i = 0; i < 1092; ++i) PutFrame(chunk.data() + i * kFrameSize, 0);
  // Read before the sender starts, so that no frame of this stream is already included in the
  // starting count.
  const uint64_t start = c.frames.load();
  const auto t0 = Clock::now();
  std::thread peer([&] {
    for (uint64_t sent = 0; sent < kStreamFrames; sent += 1092) SendAll(peerFd, chunk.data(), chunk.size());
  });
  // The sender writes whole chunks only, so the target is rounded up the same way: 3,000,000
  // frames need 2748 chunks, which is 3,000,816 frames.
  const uint64_t target = start + (kStreamFrames + 1091) / 1092 * 1092;
  // Looked at rarely, so that the watcher does not slow the counting thread.
  while (c.frames.load(std::memory_order_acquire) < target) std::this_thread::sleep_for(std::chrono::microseconds(500));
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  peer.join();
  return static_cast<double>(target - start) / secs;
}

double PortThroughput() {
  Pair p = Listen();
  Counter c;
  auto link = std::make_unique<CEthernetPort>();
  link->SetCommunicationParameter("127.0.0.1", p.port);
  auto port = std::make_unique<CPort>(std::move(link), &c);
  port->SetResultHandlerCustomCommand(&OnFrame);
  if (port->Connect(nullptr) != 0) return 0;
  p.peer = AcceptPeer(p.listener);
  const double rate = StreamRate(p.peer, c);
  // The port goes before its peer is closed, so closing the peer is never seen by a live port as a
  // lost connection.
  port.reset();
  close(p.peer);
  close(p.listener);
  return rate;
}

double BareThroughput() {
  Pair p = Listen();
  Counter c;
  std::atomic<bool> stop{false};
  const int fd = BareConnect(p.port);
  p.peer = AcceptPeer(p.listener);
  std::thread rx([&] { BareLoop(fd, c, stop, false); });
  const double rate = StreamRate(p.peer, c);
  stop = true;
  // The receiving thread uses fd, the counter and the stop flag by reference or value from this
  // frame, so it has to end before fd is closed and the locals go.
  rx.join();
  close(fd);
  close(p.peer);
  close(p.listener);
  return rate;
}

// ---- latency ----
struct Percentiles {
  double p50us, p99us;
};
// Sends one stamped frame at a time and waits for the count to move, so frames do not queue behind
// each other and each sample is a single delivery.
Percentiles Paced(int peerFd, Counter& c, int samples, bool serial) {
  std::vector<uint64_t> lat;
  lat.reserve(static_cast<size_t>(samples));
  uint8_t f[kFrameSize];
  for (int i = 0; i < samples; ++i) {
    // Taken before the send: a frame that arrived before this reading would already be in it, and
    // the wait below would run to its deadline.
    const uint64_t before = c.frames.load(std::memory_order_acquire);
    PutFrame(f, NowNs());
    if (serial) {
      if (write(peerFd, f, kFrameSize) != static_cast<ssize_t>(kFrameSize)) break;
    } else {
      SendAll(peerFd, f, kFrameSize);
    }
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (c.frames.load(std::memory_order_acquire) == before && Clock::now() < deadline) std::this_thread::yield();
    lat.push_back(c.lastLatencyNs.load(std::memory_order_relaxed));
    // Paced: let the receiver go back to waiting before the next frame.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  std::sort(lat.begin(), lat.end());
  // Picks an existing sample by truncated index, without interpolation: for 20,000 samples p50 is
  // index 9999 and p99 index 19799. The division turns nanoseconds into microseconds.
  auto at = [&](double q) { return static_cast<double>(lat[static_cast<size_t>(q * static_cast<double>(lat.size() - 1))]) / 1000.0; };
  return {at(0.50), at(0.99)};
}

Percentiles PortLatency() {
  Pair p = Listen();
  Counter c;
  auto link = std::make_unique<CEthernetPort>();
  link->SetCommunicationParameter("127.0.0.1", p.port);
  auto port = std::make_unique<CPort>(std::move(link), &c);
  port->SetResultHandlerCustomCommand(&OnFrame);
  port->Connect(nullptr);
  p.peer = AcceptPeer(p.listener);
  const Percentiles r = Paced(p.peer, c, kLatencySamples, false);
  port.reset();
  close(p.peer);
  close(p.listener);
  return r;
}

Percentiles BareLatency() {
  Pair p = Listen();
  Counter c;
  std::atomic<bool> stop{false};
  const int fd = BareConnect(p.port);
  p.peer = AcceptPeer(p.listener);
  std::thread rx([&] { BareLoop(fd, c, stop, false); });
  const Percentiles r = Paced(p.peer, c, kLatencySamples, false);
  stop = true;
  rx.join();
  close(fd);
  close(p.peer);
  close(p.listener);
  return r;
}

// Keeps the slave end open for its whole lifetime, so the terminal pair stays up while a serial
// port opens and closes the same device by name.
struct Pty {
  int master = -1, slave = -1;
  char name[256] = {};
  Pty() { openpty(&master, &slave, name, nullptr, nullptr); }
  ~Pty() {
    close(master);
    close(slave);
  }
};

Percentiles SerialPortLatency() {
  Pty pty;
  Counter c;
  auto link = std::make_unique<CSerialPort>();
  link->SetDevicePath(pty.name);
  auto port = std::make_unique<CPort>(std::move(link), &c);
  port->SetResultHandlerCustomCommand(&OnFrame);
  if (port->Connect(nullptr) != 0) return {0, 0};
  // No explicit teardown is needed: locals are destroyed in reverse order, so the port goes before
  // the counter its handler writes to, and the terminal goes last.
  return Paced(pty.master, c, kSerialSamples, true);
}

Percentiles SerialBareLatency() {
  Pty pty;
  termios t{};
  tcgetattr(pty.slave, &t);
  // In the default line mode input is held until a newline and some byte values are translated,
  // which would stall or alter binary frames. This is set before the reader starts.
  cfmakeraw(&t);
  tcsetattr(pty.slave, TCSANOW, &t);
  Counter c;
  std::atomic<bool> stop{false};
  std::thread rx([&] { BareLoop(pty.slave, c, stop, true); });
  const Percentiles r = Paced(pty.master, c, kSerialSamples, true);
  stop = true;
  rx.join();
  return r;
}

// ---- idle CPU ----
double CpuSeconds() {
  // Covers user and system time of all threads in the process, so a port's receive thread is
  // included.
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
double IdlePercent() {
  const double cpu0 = CpuSeconds();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  // 100 means one fully used core; 0.05 s of CPU over 5 s gives 1.
  return 100.0 * (CpuSeconds() - cpu0) / wall;
}
double IdleSerial() {
  Pty pty;
  auto port = std::make_unique<CSerialPort>();
  port->SetDevicePath(pty.name);
  if (port->Connect(nullptr) != 0) return -1;
  return IdlePercent();
}
double IdleTcp() {
  Pair p = Listen();
  auto port = std::make_unique<CEthernetPort>();
  port->SetCommunicationParameter("127.0.0.1", p.port);
  if (port->Connect(nullptr) != 0) return -1;
  // The connection is accepted but nothing is ever sent, so the port is measured while connected
  // and waiting.
  p.peer = AcceptPeer(p.listener);
  const double r = IdlePercent();
  port.reset();
  close(p.peer);
  close(p.listener);
  return r;
}

// Takes a copy because it sorts, and needs at least one value. With five rounds the median is
// element 2.
std::string Spread(std::vector<double> v, double scale) {
  std::sort(v.begin(), v.end());
  char text[96];
  std::snprintf(text, sizeof text, "%.4g [%.4g - %.4g]", v[v.size() / 2] * scale, v.front() * scale, v.back() * scale);
  return text;
}

}  // namespace

int main() {
  // Interleaved rounds, each round's pair printed for bench/run-all.sh (figure,
  // value, unit, baseline, baseline value), the medians [min - max] below.
  constexpr int kRounds = 5;
  std::vector<double> ports, bares, ratios;
  for (int i = 0; i < kRounds; ++i) {
    const double port = PortThroughput(), bare = BareThroughput();
    ports.push_back(port);
    bares.push_back(bare);
    // The ratio is formed within a round, where both runs met similar machine conditions; the
    // median of these ratios need not equal the ratio of the two medians.
    ratios.push_back(port / bare);
    std::printf("FIGURE\tTCP delivery vs bare reader, 60-byte frames\t%.6g\t/s\tbare poll+recv\t%.6g\n", port, bare);
  }
  std::printf("TCP throughput, 60-byte frames (%d interleaved rounds: median [min - max])\n", kRounds);
  std::printf("  %-22s %s M frames/s\n  %-22s %s M frames/s\n  ratio %s (target >= 0.8)\n\n", "CEthernetPort handler",
              Spread(ports, 1e-6).c_str(), "bare poll+recv 64 KiB", Spread(bares, 1e-6).c_str(), Spread(ratios, 1).c_str());

  const Percentiles pl = PortLatency();
  const Percentiles bl = BareLatency();
  std::printf("TCP latency, peer send -> handler (%d paced frames)\n", kLatencySamples);
  std::printf("  %-22s p50 %7.1f us   p99 %7.1f us\n  %-22s p50 %7.1f us   p99 %7.1f us\n", "CEthernetPort handler",
              pl.p50us, pl.p99us, "bare poll+recv", bl.p50us, bl.p99us);
  std::printf("  p50 difference %.1f us (target <= 10), p99 ratio %.2f (target <= 2)\n\n", pl.p50us - bl.p50us,
              pl.p99us / bl.p99us);

  const Percentiles sp = SerialPortLatency();
  const Percentiles sb = SerialBareLatency();
  std::printf("Serial latency over a pseudo-terminal, write -> handler (%d paced frames)\n", kSerialSamples);
  std::printf("  %-22s p50 %7.1f us   p99 %7.1f us (target p99 < 2000)\n  %-22s p50 %7.1f us   p99 %7.1f us\n\n",
              "CSerialPort handler", sp.p50us, sp.p99us, "bare poll+read", sb.p50us, sb.p99us);

  const double is = IdleSerial();
  const double it = IdleTcp();
  std::printf("Idle open port, CPU over 5 s (target < 1%% of one core)\n");
  std::printf("  %-22s %6.3f %%\n  %-22s %6.3f %%\n", "CSerialPort", is, "CEthernetPort", it);

  // For bench/run-all.sh: figure, value, unit, baseline, baseline value.
  std::printf("FIGURE\tlatency vs bare reader, TCP p50\t%.6g\ts\tbare poll+recv\t%.6g\n", pl.p50us * 1e-6, bl.p50us * 1e-6);
  // Percentiles are in microseconds, and the factor 1e-6 gives the seconds named in the unit
  // column.
  std::printf("FIGURE\tlatency vs bare reader, TCP p99\t%.6g\ts\tbare poll+recv\t%.6g\n", pl.p99us * 1e-6, bl.p99us * 1e-6);
  std::printf("FIGURE\tlatency vs bare reader, serial p50\t%.6g\ts\tbare poll+read\t%.6g\n", sp.p50us * 1e-6, sb.p50us * 1e-6);
  std::printf("FIGURE\tlatency vs bare reader, serial p99\t%.6g\ts\tbare poll+read\t%.6g\n", sp.p99us * 1e-6, sb.p99us * 1e-6);
  // The baseline here is a fixed limit of 1 % of a core, not a measured bare reader. A value of -1
  // means the port did not connect.
  std::printf("FIGURE\tidle CPU, open serial port\t%.6g\t%% core\tlimit\t1\n", is);
  std::printf("FIGURE\tidle CPU, open TCP port\t%.6g\t%% core\tlimit\t1\n", it);
  return 0;
}
