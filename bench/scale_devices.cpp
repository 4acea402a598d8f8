// ULMARA_BENCH_OWN_MAIN
// Many devices at once: for N devices streaming ranging data at R events per
// second each, the CPU and memory of the whole receiving process, through one
// Device per device (OnRangingData, the layer applications use) and through
// one Ulmarion per device, beside a bare reader of the same streams (a thread
// per connection in a blocking recv, frames cut by the bare cutter of
// bare_cutter.hpp). The devices are a separate ulmara-sim process, so only
// the reader is measured; each reader runs in a fresh child process of this
// one, so that none inherits another's memory. The readers take turns in
// rounds (Device, Ulmarion, bare, Device, ...) against the same simulator and
// the figures are the medians of the rounds. Every reader reads each event's
// fields and counts its events and the ranging ids skipped per tag (events
// lost).
// Then connects and disconnects one object C times in a loop, beside a bare
// connect and close.
//
//   bench_scale_devices [--devices 1,10,100,1000] [--rates 10,100] [--seconds 5]
//                       [--rounds 3] [--readers Device,Ulmarion,bare] [--cycles 200] [--sim PATH]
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
#include <cmath>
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
#include "bare_ranging.hpp"
#include "harness.hpp"
#include "ulmara/device.hpp"
#include "ulmara/ulmara.hpp"

extern char** environ;

using namespace Ulmara;
using Clock = std::chrono::steady_clock;

namespace {

using ulmara_bench::StatusField;
using ulmara_bench::UsageCpuSeconds;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// target: the column of bench/run-all.sh (a value, or "x1.1": the ratio to the baseline at most 1.1).
void Figure(const std::string& name, double value, const char* unit, const char* baseline = "",
            double baselineValue = 0, const char* target = "") {
  if (*baseline == '\0')
    std::printf("FIGURE\t%s\t%.6g\t%s\t\t\t%s\n", name.c_str(), value, unit, target);
  else
    std::printf("FIGURE\t%s\t%.6g\t%s\t%s\t%.6g\t%s\n", name.c_str(), value, unit, baseline, baselineValue, target);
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
    std::copy_n(d.rgubTagID.begin(), std::min<size_t>(8, d.rgubTagID.size()), tag.begin());
    Ranging(tag, d.udwRangingID);
  }
  void Ranging(const std::array<uint8_t, 8>& tag, uint32_t rangingId) {
    size_t i = 0;
    while (i < known && tags[i] != tag) ++i;
    if (i == known && known < tags.size()) {
      tags[known++] = tag;
    } else if (i < known && rangingId != last[i] + 1) {
      gaps.fetch_add(1, std::memory_order_relaxed);
    }
    if (i < known) last[i] = rangingId;
    events.fetch_add(1, std::memory_order_relaxed);
  }
};

// What a child reports of its reader.
struct Measurement {
  unsigned connected = 0;
  double cpu = 0;        // share of one core, whole process
  double seconds = 0;    // of the window
  uint64_t events = 0;   // in the window
  uint64_t gaps = 0;     // ranging ids skipped, whole run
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
// shared bare cutter, each ranging event's fields read by the bare decode
// and counted as the library readers count theirs.
void BareRead(int fd, Counter& counter) {
  uint8_t buf[64 * 1024];  // on the stack and not cleared: only what arrives is touched
  Native::tRangingData record;
  ulmara_bench::BareCutter cutter([&](const uint8_t* body, size_t n) {
    if (n < 2 || body[0] != 0x00 || body[1] != 0xD0) return;
    if (!ulmara_bench::BareDecodeRanging(body + 2, n - 2, record)) return;
    std::array<uint8_t, 8> tag;
    std::copy_n(std::begin(record.rgubTagID), tag.size(), tag.begin());
    counter.Ranging(tag, record.udwRangingID);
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

Measurement DeviceReader(const std::vector<uint16_t>& ports, double seconds) {
  Measurement m;
  std::vector<std::unique_ptr<Counter>> counters;
  std::vector<std::unique_ptr<Device>> devices;
  std::vector<Subscription> subscriptions;
  for (uint16_t port : ports) {
    auto device = std::make_unique<Device>();
    auto counter = std::make_unique<Counter>();
    Counter* c = counter.get();
    subscriptions.push_back(device->OnRangingData([c](const tRangingData& d) { c->Ranging(d); }));
    if (!device->Open("tcp://127.0.0.1:" + std::to_string(port))) ++m.connected;
    devices.push_back(std::move(device));
    counters.push_back(std::move(counter));
  }
  Measure(counters, seconds, m);
  for (auto& d : devices) d->Close();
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
  unsigned cycles = 200, rounds = 3;
  std::string only = ",Device,Ulmarion,bare,";  // --readers: a profile wants one alone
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
    else if (a == "--readers")
      only = "," + v + ",";
    else if (a == "--rounds")
      rounds = std::max(1u, static_cast<unsigned>(std::stoul(v)));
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
      const double expected = static_cast<double>(n) * hz;
      const std::string at = std::to_string(n) + " devices x " + std::to_string(hz) + " Hz";
      struct Reader {
        const char* name;
        Measurement (*run)(const std::vector<uint16_t>&, double);
        std::vector<Measurement> rounds;
      };
      Reader readers[] = {{"Device", &DeviceReader, {}}, {"Ulmarion", &LibraryReader, {}}, {"bare", &BareReader, {}}};
      for (unsigned round = 0; round < rounds; ++round)
        for (Reader& r : readers)
          if (only.find(std::string(",") + r.name + ",") != std::string::npos)
            r.rounds.push_back(InChild([&] { return r.run(ports, seconds); }));
      Reader& bare = readers[2];
      for (Reader& r : readers) {
        for (const Measurement& m : r.rounds) {
          const double rate = static_cast<double>(m.events) / std::max(m.seconds, 1e-9);
          const std::string gaps = ", " + std::to_string(m.gaps) + " id gaps";
          std::printf("%s, %s (%.0f events/s sent): %u connected, %.0f events/s%s, CPU %.3f%% of one core, %ld kB, %ld threads\n",
                      at.c_str(), r.name, expected, m.connected, rate, gaps.c_str(), 100 * m.cpu, m.rssKb, m.threads);
          // Every reader must have taken what was sent (a window's count can
          // differ from rate x seconds by the events in flight at its ends).
          const bool complete = m.connected == n && rate >= 0.98 * expected && m.gaps == 0;
          if (!complete) std::printf("  %s lost events in this round\n", r.name);
          clean = clean && complete;
        }
      }
      const auto median = [](const std::vector<Measurement>& v, auto field) {
        std::vector<double> x;
        for (const Measurement& m : v) x.push_back(field(m));
        std::sort(x.begin(), x.end());
        return x.empty() ? std::nan("") : x[x.size() / 2];  // a reader left out by --readers
      };
      const auto cpu = [](const Measurement& m) { return 100 * m.cpu; };
      const auto rss = [](const Measurement& m) { return static_cast<double>(m.rssKb); };
      const auto rate = [](const Measurement& m) { return static_cast<double>(m.events) / std::max(m.seconds, 1e-9); };
      const auto gaps = [](const Measurement& m) { return static_cast<double>(m.gaps); };
      // The Ulmarion rows keep the names they had before the Device rows came.
      for (Reader* r : {&readers[0], &readers[1]}) {
        const bool device = r == &readers[0];
        const std::string of = device ? "Device, " + at : at;
        const char* baseline = "bare thread per connection";
        Figure("scale: CPU, " + of, median(r->rounds, cpu), "% core", baseline, median(bare.rounds, cpu),
               device && n == 1000 && hz == 10 ? "x1.1" : "");
        Figure("scale: resident memory after traffic, " + of, median(r->rounds, rss), "kB", baseline,
               median(bare.rounds, rss));
        Figure("scale: events received, " + of, median(r->rounds, rate), "/s", baseline, median(bare.rounds, rate));
        Figure("scale: ranging id gaps, " + of, median(r->rounds, gaps), "", "", 0, "0");
      }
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
