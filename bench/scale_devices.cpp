// ULMARA_BENCH_OWN_MAIN
// One process, many devices: connects one Ulmarion to each of N simulated
// devices (a separate ulmara-sim process, so that only the library's cost is
// measured here), idles them, switches ranging events on (10 Hz per device),
// streams for S seconds and counts every event per device; then connects and
// disconnects one object C times in a loop. Prints CPU, memory, threads and
// descriptors per connection, and FIGURE lines for bench/run-all.sh.
//
//   bench_scale_devices [--devices 1000] [--seconds 60] [--idle 5] [--cycles 1000] [--sim PATH]
//
// The simulator defaults to tools/ulmara-sim/ulmara-sim of the same build.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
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
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ulmara/ulmara.hpp"

extern char** environ;

using namespace Ulmara;
using Clock = std::chrono::steady_clock;

namespace {

size_t Entries(const char* dir) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    (void)e;
    ++n;
  }
  return n;
}

long StatusKb(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  return -1;
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void Figure(const char* name, double value, const char* unit, const char* baseline = "", double baselineValue = 0) {
  if (*baseline == '\0')
    std::printf("FIGURE\t%s\t%.6g\t%s\t\t\n", name, value, unit);
  else
    std::printf("FIGURE\t%s\t%.6g\t%s\t%s\t%.6g\n", name, value, unit, baseline, baselineValue);
}

// What one device's callbacks saw. Touched only by that connection's receive
// thread while connected, read after the disconnect has joined it.
struct DeviceCount {
  uint64_t events = 0;
  uint64_t gaps = 0;
  std::map<std::vector<uint8_t>, uint32_t> lastId;  // per tag
};

struct Simulator {
  pid_t pid = -1;
  std::vector<uint16_t> ports;

  bool Start(const std::string& path, unsigned devices) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const std::string count = std::to_string(devices);
    const char* argv[] = {path.c_str(), "--tcp", "127.0.0.1:0", "--devices", count.c_str(), nullptr};
    const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
      close(out[0]);
      pid = -1;
      return false;
    }
    // The simulator prints one "tcp HOST:PORT" line per device once all listen.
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

tTVLErrorCode Connect(Ulmarion& rtls, uint16_t port) {
  tCommunicationConfig config;
  config.stEthernet.sIPAddress = "127.0.0.1";
  config.stEthernet.uwPort = port;
  int32_t error = 0;
  return rtls.ConnectNodeEx(&config, error);
}

}  // namespace

int main(int argc, char** argv) {
  unsigned devices = 1000, cycles = 1000;
  double seconds = 60, idleSeconds = 5;
  std::string sim =
      (std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "tools" / "ulmara-sim" / "ulmara-sim")
          .string();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--devices")
      devices = static_cast<unsigned>(std::stoul(v));
    else if (a == "--seconds")
      seconds = std::stod(v);
    else if (a == "--idle")
      idleSeconds = std::stod(v);
    else if (a == "--cycles")
      cycles = static_cast<unsigned>(std::stoul(v));
    else if (a == "--sim")
      sim = v;
  }

  // Each connection holds one descriptor here and two in the simulator (its
  // listener and the accepted socket), which inherits this limit.
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  std::printf("descriptor limit %llu\n", static_cast<unsigned long long>(limit.rlim_cur));

  Simulator simulator;
  if (!simulator.Start(sim, devices)) {
    std::printf("could not start %s with %u devices\n", sim.c_str(), devices);
    return 1;
  }

  const size_t threads0 = Entries("/proc/self/task"), fds0 = Entries("/proc/self/fd");
  const long rss0 = StatusKb("VmRSS:");
  std::vector<DeviceCount> counts(devices);
  std::vector<std::unique_ptr<Ulmarion>> objects;
  std::atomic<int> portClosed{0};
  const auto connectStart = Clock::now();
  unsigned failed = 0;
  for (unsigned i = 0; i < devices; ++i) {
    auto rtls = std::make_unique<Ulmarion>();
    DeviceCount* count = &counts[i];
    rtls->SetEventHandlerRangingData([count](Ulmarion*, const tRangingData& d) {
      auto it = count->lastId.find(d.rgubTagID);
      if (it != count->lastId.end() && d.udwRangingID != it->second + 1) ++count->gaps;
      count->lastId[d.rgubTagID] = d.udwRangingID;
      ++count->events;
    });
    rtls->SetEventHandlerPortClosed([&portClosed](Ulmarion*) { ++portClosed; });
    if (Connect(*rtls, simulator.ports[i]) != TVLEC_NoError) ++failed;
    objects.push_back(std::move(rtls));
  }
  const double connectTime = Seconds(Clock::now() - connectStart);
  const size_t threads1 = Entries("/proc/self/task"), fds1 = Entries("/proc/self/fd");
  const long rss1 = StatusKb("VmRSS:");
  std::printf("connected %u of %u devices in %.2f s\n", devices - failed, devices, connectTime);

  // Idle: every port open, nothing arriving.
  double cpu = CpuSeconds();
  std::this_thread::sleep_for(std::chrono::duration<double>(idleSeconds));
  const double idleCpu = (CpuSeconds() - cpu) / idleSeconds;

  for (auto& rtls : objects) rtls->SetRangingEventDW1000A();
  cpu = CpuSeconds();
  const auto streamStart = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double streamTime = Seconds(Clock::now() - streamStart);
  const double streamCpu = (CpuSeconds() - cpu) / streamTime;
  const long rss2 = StatusKb("VmRSS:");
  const auto disconnectStart = Clock::now();
  for (auto& rtls : objects) rtls->DisconnectNode();
  const double disconnectTime = Seconds(Clock::now() - disconnectStart);
  const double streamed = Seconds(Clock::now() - streamStart);

  uint64_t total = 0, gaps = 0, least = UINT64_MAX, most = 0;
  unsigned silent = 0;
  for (const DeviceCount& c : counts) {
    total += c.events;
    gaps += c.gaps;
    least = std::min(least, c.events);
    most = std::max(most, c.events);
    if (c.events == 0) ++silent;
  }
  objects.clear();
  const size_t threads2 = Entries("/proc/self/task"), fds2 = Entries("/proc/self/fd");

  std::printf(
      "streaming %.1f s at 10 Hz per device: %llu events, per device %llu ... %llu (about %.0f expected), "
      "%llu gaps in the ranging ids, %u devices without events, %d port-closed events\n",
      streamTime, static_cast<unsigned long long>(total), static_cast<unsigned long long>(least),
      static_cast<unsigned long long>(most), 10 * streamed, static_cast<unsigned long long>(gaps), silent,
      portClosed.load());
  std::printf(
      "per connection: %.1f kB resident, %.2f threads, %.2f descriptors; "
      "CPU idle %.4f%% and streaming %.4f%% of one core\n",
      static_cast<double>(rss1 - rss0) / devices, static_cast<double>(threads1 - threads0) / devices,
      static_cast<double>(fds1 - fds0) / devices, 100 * idleCpu / devices, 100 * streamCpu / devices);
  std::printf(
      "whole process: CPU idle %.2f%%, streaming %.2f%% of one core; resident %ld kB before, %ld kB "
      "connected, %ld kB after streaming; disconnecting all took %.2f s\n",
      100 * idleCpu, 100 * streamCpu, rss0, rss1, rss2, disconnectTime);
  std::printf("after disconnecting: threads %zu (before %zu), descriptors %zu (before %zu)\n", threads2, threads0, fds2,
              fds0);

  // Connect and disconnect in a loop, over the devices in turn.
  std::vector<double> times;
  times.reserve(cycles);
  unsigned cycleFailures = 0;
  {
    Ulmarion rtls;
    for (unsigned i = 0; i < cycles; ++i) {
      const auto t = Clock::now();
      if (Connect(rtls, simulator.ports[i % devices]) != TVLEC_NoError) ++cycleFailures;
      rtls.DisconnectNode();
      times.push_back(Seconds(Clock::now() - t));
    }
  }
  std::sort(times.begin(), times.end());
  double sum = 0;
  for (double t : times) sum += t;
  const double mean = times.empty() ? 0 : sum / static_cast<double>(times.size());
  const double p99 = times.empty() ? 0 : times[times.size() * 99 / 100];
  const size_t threads3 = Entries("/proc/self/task"), fds3 = Entries("/proc/self/fd");
  std::printf(
      "%u connect+disconnect cycles: %u failed, mean %.3f ms, p99 %.3f ms; threads %zu, descriptors %zu "
      "afterwards (before %zu, %zu)\n",
      cycles, cycleFailures, mean * 1e3, p99 * 1e3, threads3, fds3, threads0, fds0);

  Figure("scale: events lost (ranging id gaps)", static_cast<double>(gaps), "");
  Figure("idle CPU, per open TCP port", 100 * idleCpu / devices, "% core", "limit", 1.0);
  Figure("scale: streaming CPU per connection at 10 Hz", 100 * streamCpu / devices, "% core");
  Figure("scale: resident memory per connection", static_cast<double>(rss1 - rss0) / devices, "kB");
  Figure("scale: connect+disconnect cycle, mean", mean, "s");
  const bool clean = failed == 0 && gaps == 0 && silent == 0 && cycleFailures == 0 && threads2 == threads0 &&
                     fds2 == fds0 && threads3 == threads0 && fds3 == fds0;
  std::printf("%s\n", clean ? "scale run clean" : "scale run FAILED");
  return clean ? 0 : 1;
}
