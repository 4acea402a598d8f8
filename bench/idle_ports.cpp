// ULMARA_BENCH_OWN_MAIN: what connected but silent ports cost the whole
// process, beside bare readers (a thread per connection sleeping in
// poll(-1)): CPU over a quiet window at N = 1, 100, 1,000 TCP ports and
// N = 1, 10, 100 serial ports (pseudo-terminals), and resident memory per TCP
// port once connected and again after each port has received one 60 KB frame,
// and 1,000 TCP with 100 serial ports open together.
// The memory is what the N ports add to a process that already has one
// connected port of the same kind: what a process pays once (code paged in,
// first-use statics, a process-wide thread) is no cost of a connection.
// The peers are in the same process but never run: the kernel holds their
// bytes. Every measurement runs in a fresh child process, so that no run
// inherits the heap another left behind.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "ulmara/device.hpp"
#include "ulmara/ulmara.hpp"

namespace {

using namespace Ulmara;

constexpr auto kQuiet = std::chrono::seconds(3);

using ulmara_bench::ResidentBytes;
using ulmara_bench::UsageCpuSeconds;

/// Percent of one core the whole process used over the quiet window.
double IdleCpuPercent() {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let start-up work end
  const double c0 = UsageCpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kQuiet);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return 100.0 * (UsageCpuSeconds() - c0) / wall;
}

struct Listener {
  int fd = -1;
  uint16_t port = 0;
  Listener() { fd = ulmara_bench::ListenLoopback(&port, 4096); }
  ~Listener() { close(fd); }
  int Accept() const { return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
};

/// One 60 KB frame with an id no command owns, sent to every peer.
void SendLargeFrame(const std::vector<int>& peers) {
  std::vector<uint8_t> frame(60000, 0x5A);
  frame[0] = 0;
  frame[1] = static_cast<uint8_t>(frame.size());
  frame[2] = static_cast<uint8_t>(frame.size() >> 8);
  frame[3] = 0x01;
  frame[4] = 0x70;
  for (int fd : peers) ulmara_bench::SendAll(fd, frame.data(), frame.size());
}

struct TcpResult {
  double cpu, memConnected, memAfter;
};

/// Idle CPU of N connected ports; with `memory`, resident bytes per port
/// above `m0` before and after each has received one large frame.
TcpResult Measure(int n, bool memory, double m0, const std::vector<int>& peers, std::atomic<int>& frames) {
  TcpResult r{};
  r.cpu = IdleCpuPercent();
  if (memory) {
    r.memConnected = (ResidentBytes() - m0) / n;
    SendLargeFrame(peers);
    for (int seen; (seen = frames.load()) < n;) frames.wait(seen);
    r.memAfter = (ResidentBytes() - m0) / n;
  }
  return r;
}

bool Connect(Ulmarion& node, uint16_t port) {
  tCommunicationConfig config;
  config.stEthernet.sIPAddress = "127.0.0.1";
  config.stEthernet.uwPort = port;
  return node.ConnectNode(&config) == TVLEC_NoError;
}

bool Connect(Device& device, uint16_t port) { return !device.Open("tcp://127.0.0.1:" + std::to_string(port)); }

/// N Ulmarion objects or N Devices (the layer applications use) connected to
/// N silent peers; the large frame answers no call and reaches the raw callback.
template <class Node>
struct LibraryTcpPorts {
  Listener l;
  std::atomic<int> frames{0};
  double m0 = ResidentBytes();
  std::vector<std::unique_ptr<Node>> nodes;
  std::vector<int> peers;
  explicit LibraryTcpPorts(int n) {
    for (int i = 0; i < n; ++i) {
      auto node = std::make_unique<Node>();
      node->SetResultHandlerCustomCommand([&](Ulmarion*, std::optional<tRelay>, uint16_t, std::vector<uint8_t>) {
        frames.fetch_add(1);
        frames.notify_all();
      });
      if (!Connect(*node, l.port)) break;
      peers.push_back(l.Accept());
      nodes.push_back(std::move(node));
    }
  }
  ~LibraryTcpPorts() {
    nodes.clear();
    for (int fd : peers) close(fd);
  }
};

template <class Node>
TcpResult LibraryTcp(int n, bool memory) {
  const LibraryTcpPorts<Node> first(memory ? 1 : 0);
  LibraryTcpPorts<Node> p(n);
  return Measure(n, memory, p.m0, p.peers, p.frames);
}

/// The bare readers' threads, each in poll(-1) on its descriptor and on one
/// shared wake-up pipe; stopped, joined and their descriptors closed at the end.
struct BareThreads {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  std::vector<int> fds;  // closed once the threads are joined
  int wake[2] = {-1, -1};
  BareThreads() {
    if (pipe2(wake, O_CLOEXEC) != 0) wake[0] = wake[1] = -1;
  }
  ~BareThreads() {
    stop = true;
    if (wake[1] >= 0 && write(wake[1], "x", 1) != 1) std::abort();
    for (auto& t : threads) t.join();
    for (int fd : fds) close(fd);
    for (int fd : wake)
      if (fd >= 0) close(fd);
  }
};

/// The bare reader: a thread per connection in poll(-1), reading into a
/// 64 KiB buffer of its own, left uncleared so that only what arrives makes
/// its pages resident.
struct BareTcpPorts {
  Listener l;
  std::atomic<int> frames{0};
  double m0 = ResidentBytes();
  std::vector<int> peers;
  BareThreads t;
  explicit BareTcpPorts(int n);
};

BareTcpPorts::BareTcpPorts(int n) {
  if (t.wake[0] < 0) return;
  for (int i = 0; i < n; ++i) {
    const int fd = ulmara_bench::ConnectLoopback(l.port);
    if (fd < 0) break;
    peers.push_back(l.Accept());
    t.fds.push_back(fd);
    t.fds.push_back(peers.back());
    t.threads.emplace_back([this, fd, w = t.wake[0]] {
      constexpr size_t kBuffer = 64 * 1024;
      const std::unique_ptr<uint8_t[]> buffer(new uint8_t[kBuffer]);  // default-initialised: not touched
      size_t got = 0;
      while (!t.stop) {
        pollfd p[2] = {{fd, POLLIN, 0}, {w, POLLIN, 0}};
        if (poll(p, 2, -1) <= 0 || (p[1].revents & POLLIN)) continue;
        const ssize_t r = recv(fd, buffer.get(), kBuffer, 0);
        if (r <= 0) break;
        got += static_cast<size_t>(r);
        if (got >= 60000) {
          got -= 60000;
          frames.fetch_add(1);
          frames.notify_all();
        }
      }
    });
  }
}

TcpResult BareTcp(int n, bool memory) {
  const BareTcpPorts first(memory ? 1 : 0);
  BareTcpPorts p(n);
  return Measure(n, memory, p.m0, p.peers, p.frames);
}

/// N pseudo-terminals; the library opens each one's device path.
struct LibrarySerialPorts {
  std::vector<int> masters;
  std::vector<std::unique_ptr<Ulmarion>> nodes;
  explicit LibrarySerialPorts(int n);
  ~LibrarySerialPorts() {
    nodes.clear();
    for (int fd : masters) close(fd);
  }
};

LibrarySerialPorts::LibrarySerialPorts(int n) {
  for (int i = 0; i < n; ++i) {
    int master = -1, slave = -1;
    char name[128];
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) break;
    close(slave);
    masters.push_back(master);
    auto node = std::make_unique<Ulmarion>();
    tCommunicationConfig config;
    config.enConnectionType = CT_Serial;
    config.stSerial.sDevicePath = name;
    if (node->ConnectNode(&config) != TVLEC_NoError) break;
    nodes.push_back(std::move(node));
  }
}

struct BareSerialPorts {
  BareThreads t;
  explicit BareSerialPorts(int n);
};

BareSerialPorts::BareSerialPorts(int n) {
  if (t.wake[0] < 0) return;
  for (int i = 0; i < n; ++i) {
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) break;
    termios raw{};
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    t.fds.push_back(slave);
    t.fds.push_back(master);
    t.threads.emplace_back([this, slave, w = t.wake[0]] {
      uint8_t buffer[1800];
      while (!t.stop) {
        pollfd p[2] = {{slave, POLLIN, 0}, {w, POLLIN, 0}};
        if (poll(p, 2, -1) <= 0 || (p[1].revents & POLLIN)) continue;
        if (read(slave, buffer, sizeof buffer) <= 0) break;
      }
    });
  }
}

/// Idle CPU with TCP and serial ports of one kind open together.
template <class Tcp, class Serial>
double Together(int tcp, int serial) {
  Tcp t(tcp);
  Serial s(serial);
  return IdleCpuPercent();
}

/// Runs `measure` in a child process and hands back what it returned.
template <class Result, class Measure>
Result InChild(Measure measure) {
  int fds[2];
  Result r{};
  if (pipe(fds) != 0) return r;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const Result mine = measure();
    const bool ok = write(fds[1], &mine, sizeof mine) == static_cast<ssize_t>(sizeof mine);
    _exit(ok ? 0 : 1);
  }
  close(fds[1]);
  if (read(fds[0], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) r = Result{};
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return r;
}

}  // namespace

// --memory [N]: the memory figures alone, of N ports (100 unless given).
int main(int argc, char** argv) {
  const bool memoryOnly = argc > 1 && std::strcmp(argv[1], "--memory") == 0;
  const int memoryPorts = memoryOnly && argc > 2 ? std::max(1, std::atoi(argv[2])) : 100;
  ulmara_bench::RaiseDescriptorLimit();
  for (int n : memoryOnly ? std::vector<int>{memoryPorts} : std::vector<int>{1, 100, 1000}) {
    const bool memory = n == memoryPorts;
    const auto lib = InChild<TcpResult>([&] { return LibraryTcp<Ulmarion>(n, memory); });
    const auto bare = InChild<TcpResult>([&] { return BareTcp(n, memory); });
    std::printf("FIGURE\tidle CPU, %d TCP ports\t%.4g\t%% core\tbare poll(-1) threads\t%.4g\n", n, lib.cpu, bare.cpu);
    if (memory) {
      const auto device = InChild<TcpResult>([&] { return LibraryTcp<Device>(n, memory); });
      // The last column is bench/run-all.sh's target for the ratio to the bare reader.
      for (const auto& [kind, r] : {std::pair{"", lib}, {"Device, ", device}}) {
        std::printf("FIGURE\tmemory per TCP port, %sconnected (N=%d)\t%.4g\tkB\tbare\t%.4g\tx1.2\n", kind, n,
                    r.memConnected / 1e3, bare.memConnected / 1e3);
        std::printf("FIGURE\tmemory per TCP port, %safter a 60 KB frame (N=%d)\t%.4g\tkB\tbare\t%.4g\tx1.2\n", kind,
                    n, r.memAfter / 1e3, bare.memAfter / 1e3);
      }
    }
  }
  if (memoryOnly) return 0;
  for (int n : {1, 10, 100}) {
    const auto lib = InChild<double>([&] { return Together<LibraryTcpPorts<Ulmarion>, LibrarySerialPorts>(0, n); });
    const auto bare = InChild<double>([&] { return Together<BareTcpPorts, BareSerialPorts>(0, n); });
    std::printf("FIGURE\tidle CPU, %d serial ports\t%.4g\t%% core\tbare poll(-1) threads\t%.4g\n", n, lib, bare);
  }
  const auto lib = InChild<double>([&] { return Together<LibraryTcpPorts<Ulmarion>, LibrarySerialPorts>(1000, 100); });
  const auto bare = InChild<double>([&] { return Together<BareTcpPorts, BareSerialPorts>(1000, 100); });
  std::printf("FIGURE\tidle CPU, 1000 TCP + 100 serial ports\t%.4g\t%% core\tbare poll(-1) threads\t%.4g\n", lib,
              bare);
  return 0;
}
