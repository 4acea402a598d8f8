// ULMARA_BENCH_OWN_MAIN: the threads of the process with N = 1, 100, 1,000
// connected, silent Devices, beside a bare reader with a thread per
// connection blocked in recv; and the threads while every one of the N
// Devices has a call waiting out its time limit. The peer is a listener in
// the same process that accepts and never answers. Each N runs in a fresh
// child process.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "ulmara/device.hpp"

namespace {

using namespace std::chrono_literals;

using ulmara_bench::ThreadCount;

/// A joined thread may still be listed for a moment: the lowest count seen
/// over two seconds (longer than an idle worker of the supervisor lingers).
long SettledThreads() {
  long least = ThreadCount();
  for (int i = 0; i < 200; ++i) {
    std::this_thread::sleep_for(10ms);
    least = std::min(least, ThreadCount());
  }
  return least;
}

int Listener(uint16_t& port) { return ulmara_bench::ListenLoopback(&port, 4096); }

using ulmara_bench::ConnectLoopback;

struct Counts {
  long base = 0, open = 0, waiting = 0;
};

// Devices: Open each (the listener's backlog completes the handshake), then
// accept them all; then one call per Device that nothing answers.
Counts LibraryRun(unsigned n) {
  Counts c;
  uint16_t port = 0;
  const int listener = Listener(port);
  c.base = SettledThreads();
  std::vector<std::unique_ptr<Ulmara::Device>> devices;
  std::vector<int> peers;
  Ulmara::DeviceOptions options;
  options.callTimeout = 30s;
  options.reconnect = false;
  const std::string address = "tcp://127.0.0.1:" + std::to_string(port);
  for (unsigned i = 0; i < n; ++i) {
    devices.push_back(std::make_unique<Ulmara::Device>());
    if (devices.back()->Open(address, options)) std::fprintf(stderr, "device %u did not connect\n", i);
    if ((i + 1) % 256 == 0 || i + 1 == n)
      while (peers.size() < devices.size()) peers.push_back(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  }
  c.open = SettledThreads();
  std::vector<std::future<Ulmara::Result<Ulmara::answers::GetTime>>> calls;
  for (auto& d : devices) calls.push_back(d->GetTimeAsync());
  c.waiting = SettledThreads();
  devices.clear();  // the calls end as cancelled
  for (int p : peers) close(p);
  close(listener);
  return c;
}

Counts BareRun(unsigned n) {
  Counts c;
  uint16_t port = 0;
  const int listener = Listener(port);
  c.base = SettledThreads();
  std::vector<int> fds, peers;
  std::vector<std::thread> readers;
  for (unsigned i = 0; i < n; ++i) {
    const int fd = ConnectLoopback(port);
    fds.push_back(fd);
    peers.push_back(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    readers.emplace_back([fd] {
      char buffer[4096];
      while (recv(fd, buffer, sizeof buffer, 0) > 0) {
      }
    });
  }
  c.open = c.waiting = SettledThreads();
  for (int fd : fds) shutdown(fd, SHUT_RDWR);
  for (auto& t : readers) t.join();
  for (int fd : fds) close(fd);
  for (int p : peers) close(p);
  close(listener);
  return c;
}

/// Runs f in a child process; its counts come back through a pipe.
Counts InChild(Counts (*f)(unsigned), unsigned n) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipeFds[0]);
    const Counts c = f(n);
    const ssize_t w = write(pipeFds[1], &c, sizeof c);
    _exit(w == sizeof c ? 0 : 1);
  }
  close(pipeFds[1]);
  Counts c{};
  if (read(pipeFds[0], &c, sizeof c) != sizeof c) std::fprintf(stderr, "child for %u failed\n", n);
  close(pipeFds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return c;
}

// target: the column of bench/run-all.sh, at most that many threads.
void Figure(const std::string& name, double value, const char* baseline, double baselineValue, long target) {
  std::printf("FIGURE\t%s\t%.6g\tthreads\t%s\t%.6g\t%ld\n", name.c_str(), value, baseline, baselineValue, target);
}

}  // namespace

int main() {
  // Each connection holds two descriptors in the process.
  ulmara_bench::RaiseDescriptorLimit();
  for (unsigned n : {1u, 100u, 1000u}) {
    const Counts lib = InChild(LibraryRun, n);
    const Counts bare = InChild(BareRun, n);
    std::printf("%u Devices: %ld threads before, %ld open, %ld with a call waiting each; bare: %ld before, %ld open\n",
                n, lib.base, lib.open, lib.waiting, bare.base, bare.open);
    const std::string at = std::to_string(n) + " open";
    // N receive threads and a constant: the main thread and a few of the library's.
    const long target = static_cast<long>(n) + 4;
    Figure("threads for Devices, " + at, static_cast<double>(lib.open), "bare thread per connection",
           static_cast<double>(bare.open), target);
    Figure("threads for Devices with a call waiting, " + at, static_cast<double>(lib.waiting),
           "bare thread per connection", static_cast<double>(bare.open), target);
  }
  return 0;
}
