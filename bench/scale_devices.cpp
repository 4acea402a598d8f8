// ULMARA_BENCH_OWN_MAIN
// Many devices at once: for N devices streaming ranging data at R events per
// second each, the CPU and memory of the whole receiving process, through one
// Ulmarion per device, beside a bare reader of the same streams (a thread per
// connection in a blocking recv, frames cut by the bare cutter of bare_cutter.hpp).
// The devices are a separate ulmara-sim process, so only the reader is
// measured; each reader runs in a fresh child process of this one, so that
// neither inherits the other's memory. Then connects and disconnects one
// object C times in a loop, beside a bare connect and close.
//
//   bench_scale_devices [--devices 1,10,100,1000] [--rates 10,100] [--seconds 5]
//                       [--cycles 200] [--sim PATH]
//
// The simulator defaults to tools/ulmara-sim/ulmara-sim of the same build.
// Prints FIGURE lines for bench/run-all.sh and a line per measurement.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bare_cutter.hpp"
#include "harness.hpp"
#include "ulmara/ulmara.hpp"

extern char** environ;

using namespace Ulmara;
using Clock = std::chrono::steady_clock;

namespace {

using ulmara_bench::StatusField;
using ulmara_bench::UsageCpuSeconds;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void Figure(const std::string& name, double value, const char* unit, const char* baseline = "",
            double baselineValue = 0) {
  if (*baseline == '\0')
    std::printf("FIGURE\t%s\t%.6g\t%s\t\t\n", name.c_str(), value, unit);
  else
    std::printf("FIGURE\t%s\t%.6g\t%s\t%s\t%.6g\n", name.c_str(), value, unit, baseline, baselineValue);
}

std::vector<unsigned> List(const std::string& text) {
  std::vector<unsigned> values;
  for (size_t at = 0; at < text.size();) {
    const size_t comma = std::min(text.find(',', at), text.size());
    values.push_back(static_cast<unsigned>(std::stoul(text.substr(at, comma - at))));
    at = comma + 1;
  }
  return values;
}

struct Simulator {
  pid_t pid = -1;
  std::vector<uint16_t> ports;

  bool Start(const std::string& path, unsigned devices, unsigned hz) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const std::string count = std::to_string(devices), rate = std::to_string(hz);
    const char* argv[] = {path.c_str(), "--tcp",  "127.0.0.1:0", "--devices", count.c_str(), "--quiet",
                          "--ranging",  rate.c_str(), nullptr};
    const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
      close(out[0]);
      pid = -1;
      return false;
    }
    // One "tcp HOST:PORT" line per device once all listen.
    FILE* lines = fdopen(out[0], "r");
    char line[256];
    while (ports.size() < devices && std::fgets(line, sizeof line, lines) != nullptr) {
      const char* colon = std::strrchr(line, ':');
      if (std::strncmp(line, "tcp ", 4) == 0 && colon != nullptr)
        ports.push_back(static_cast<uint16_t>(std::atoi(colon + 1)));
    }
    std::fclose(lines);
    return ports.size() == devices;
  }
  ~Simulator() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      int status = 0;
      waitpid(pid, &status, 0);
    }
  }
};

// What one connection saw. Written by its receive thread, read by main.
struct Counter {
  std::atomic<uint64_t> events{0};
  std::atomic<uint64_t> gaps{0};
  // Ranging ids per tag (the scene has a few tags): receive thread only.
  std::array<std::array<uint8_t, 8>, 8> tags{};
  std::array<uint32_t, 8> last{};
  size_t known = 0;

  void Ranging(const tRangingData& d) {
    std::array<uint8_t, 8> tag{};
    std::copy_n(std::begin(d.rgubTagID), std::min<size_t>(8, std::size(d.rgubTagID)), tag.begin());
    size_t i = 0;
    while (i < known && tags[i] != tag) ++i;
    if (i == known && known < tags.size()) {
      tags[known++] = tag;
    } else if (i < known && d.udwRangingID != last[i] + 1) {
      gaps.fetch_add(1, std::memory_order_relaxed);
    }
    if (i < known) last[i] = d.udwRangingID;
    events.fetch_add(1, std::memory_order_relaxed);
  }
};

// What a child reports of its reader.
struct Measurement {
  unsigned connected = 0;
  double cpu = 0;        // share of one core, whole process
  double seconds = 0;    // of the window
  uint64_t events = 0;   // in the window
  uint64_t gaps = 0;     // ranging ids skipped, whole run (library only)
  long rssKb = 0;        // whole process, after the traffic
  long threads = 0;
};

uint64_t Sum(const std::vector<std::unique_ptr<Counter>>& counters) {
  uint64_t n = 0;
  for (const auto& c : counters) n += c->events.load(std::memory_order_relaxed);
  return n;
}

/// Lets the streams settle, then measures CPU and events over `seconds`, memory after it.
void Measure(const std::vector<std::unique_ptr<Counter>>& counters, double seconds, Measurement& m) {
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const uint64_t events0 = Sum(counters);
  const double cpu0 = UsageCpuSeconds();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  m.seconds = Seconds(Clock::now() - t0);
  m.cpu = (UsageCpuSeconds() - cpu0) / m.seconds;
  m.events = Sum(counters) - events0;
  m.rssKb = StatusField("VmRSS:");
  m.threads = StatusField("Threads:");
  for (const auto& c : counters) m.gaps += c->gaps.load();
}

using ulmara_bench::ConnectLoopback;

// The bare reader of one connection: blocking reads, frames cut by the
// shared bare cutter, ranging frames counted.
void BareRead(int fd, Counter& counter) {
  uint8_t buf[64 * 1024];  // on the stack and not cleared: only what arrives is touched
  ulmara_bench::BareCutter cutter([&counter](const uint8_t* body, size_t n) {
    if (n >= 2 && body[0] == 0x00 && body[1] == 0xD0) counter.events.fetch_add(1, std::memory_order_relaxed);
  });
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    cutter.Block(buf, static_cast<size_t>(n));
  }
}

Measurement LibraryReader(const std::vector<uint16_t>& ports, double seconds) {
  Measurement m;
  std::vector<std::unique_ptr<Counter>> counters;
  std::vector<std::unique_ptr<Ulmarion>> objects;
  for (uint16_t port : ports) {
    auto rtls = std::make_unique<Ulmarion>();
    auto counter = std::make_unique<Counter>();
    Counter* c = counter.get();
    rtls->SetEventHandlerRangingData([c](Ulmarion*, const tRangingData& d) { c->Ranging(d); });
    tCommunicationConfig config;
    config.stEthernet.sIPAddress = "127.0.0.1";
    config.stEthernet.uwPort = port;
    int32_t error = 0;
    if (rtls->ConnectNodeEx(&config, error) == TVLEC_NoError) ++m.connected;
    objects.push_back(std::move(rtls));
    counters.push_back(std::move(counter));
  }
  Measure(counters, seconds, m);
  for (auto& rtls : objects) rtls->DisconnectNode();
  return m;
}

Measurement BareReader(const std::vector<uint16_t>& ports, double seconds) {
  Measurement m;
  std::vector<std::unique_ptr<Counter>> counters;
  std::vector<int> fds;
  std::vector<std::thread> threads;
  for (uint16_t port : ports) {
    counters.push_back(std::make_unique<Counter>());
    const int fd = ConnectLoopback(port);
    if (fd < 0) continue;
    ++m.connected;
    fds.push_back(fd);
    threads.emplace_back(BareRead, fd, std::ref(*counters.back()));
  }
  Measure(counters, seconds, m);
  for (int fd : fds) shutdown(fd, SHUT_RDWR);
  for (auto& t : threads) t.join();
  for (int fd : fds) close(fd);
  return m;
}

/// Runs `reader` in a child process and returns what it measured.
template <class Reader>
Measurement InChild(Reader reader) {
  int pipeFds[2];
  Measurement m;
  if (pipe(pipeFds) != 0) return m;
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipeFds[0]);
    const Measurement result = reader();
    const ssize_t written = write(pipeFds[1], &result, sizeof result);
    _exit(written == static_cast<ssize_t>(sizeof result) ? 0 : 1);
  }
  close(pipeFds[1]);
  if (pid > 0 && read(pipeFds[0], &m, sizeof m) != static_cast<ssize_t>(sizeof m)) m = Measurement{};
  close(pipeFds[0]);
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<unsigned> deviceCounts{1, 10, 100, 1000}, rates{10, 100};
  double seconds = 5;
  unsigned cycles = 200;
  std::string sim =
      (std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "tools" / "ulmara-sim" / "ulmara-sim")
          .string();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--devices")
      deviceCounts = List(v);
    else if (a == "--rates")
      rates = List(v);
    else if (a == "--seconds")
      seconds = std::stod(v);
    else if (a == "--cycles")
      cycles = static_cast<unsigned>(std::stoul(v));
    else if (a == "--sim")
      sim = v;
  }

  // A connection holds a descriptor here and one in the simulator, beside
  // each device's listener; both processes inherit this limit.
  ulmara_bench::RaiseDescriptorLimit();

  bool clean = true;
  std::vector<uint16_t> lastPorts;
  std::unique_ptr<Simulator> last;  // the last run's devices serve the cycles below
  for (unsigned hz : rates) {
    for (unsigned n : deviceCounts) {
      auto simulator = std::make_unique<Simulator>();
      if (!simulator->Start(sim, n, hz)) {
        std::printf("could not start %s with %u devices\n", sim.c_str(), n);
        clean = false;
        continue;
      }
      const std::vector<uint16_t> ports = simulator->ports;
      const Measurement lib = InChild([&] { return LibraryReader(ports, seconds); });
      const Measurement bare = InChild([&] { return BareReader(ports, seconds); });
      const double expected = static_cast<double>(n) * hz;
      const double libRate = static_cast<double>(lib.events) / std::max(lib.seconds, 1e-9);
      const double bareRate = static_cast<double>(bare.events) / std::max(bare.seconds, 1e-9);
      std::printf(
          "%u devices x %u Hz (%.0f events/s sent): Ulmarion %u connected, %.0f events/s, %llu id gaps, CPU %.3f%% "
          "of one core, %ld kB, %ld threads; bare %u connected, %.0f events/s, CPU %.3f%%, %ld kB, %ld threads\n",
          n, hz, expected, lib.connected, libRate, static_cast<unsigned long long>(lib.gaps), 100 * lib.cpu,
          lib.rssKb, lib.threads, bare.connected, bareRate, 100 * bare.cpu, bare.rssKb, bare.threads);
      const std::string at = std::to_string(n) + " devices x " + std::to_string(hz) + " Hz";
      Figure("scale: CPU, " + at, 100 * lib.cpu, "% core", "bare thread per connection", 100 * bare.cpu);
      Figure("scale: resident memory after traffic, " + at, static_cast<double>(lib.rssKb), "kB",
             "bare thread per connection", static_cast<double>(bare.rssKb));
      Figure("scale: events received, " + at, libRate, "/s", "bare thread per connection", bareRate);
      Figure("scale: ranging id gaps, " + at, static_cast<double>(lib.gaps), "");
      clean = clean && lib.connected == n && bare.connected == n && lib.gaps == 0 && lib.events > 0;
      lastPorts = ports;
      last = std::move(simulator);
    }
  }

  // Connect and disconnect in a loop, over the devices in turn.
  if (!lastPorts.empty() && cycles > 0) {
    unsigned failures = 0;
    auto t = Clock::now();
    {
      Ulmarion rtls;
      for (unsigned i = 0; i < cycles; ++i) {
        tCommunicationConfig config;
        config.stEthernet.sIPAddress = "127.0.0.1";
        config.stEthernet.uwPort = lastPorts[i % lastPorts.size()];
        int32_t error = 0;
        if (rtls.ConnectNodeEx(&config, error) != TVLEC_NoError) ++failures;
        rtls.DisconnectNode();
      }
    }
    const double library = Seconds(Clock::now() - t) / cycles;
    t = Clock::now();
    for (unsigned i = 0; i < cycles; ++i) {
      const int fd = ConnectLoopback(lastPorts[i % lastPorts.size()]);
      if (fd < 0) ++failures;
      else close(fd);
    }
    const double bare = Seconds(Clock::now() - t) / cycles;
    std::printf("%u connect+disconnect cycles: %u failed\n", cycles, failures);
    Figure("scale: connect+disconnect cycle", library, "s", "bare connect and close", bare);
    clean = clean && failures == 0;
  }
  std::printf("%s\n", clean ? "scale run clean" : "scale run FAILED");
  return clean ? 0 : 1;
}
