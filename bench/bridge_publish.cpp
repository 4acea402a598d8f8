// ULMARA_BENCH_OWN_MAIN
// ulmara bridge against a real mosquitto on this machine:
// - CPU per event at a rate both take, and events per second at a subscriber
//   when offered more than either takes, at QoS 0 and 1, beside mosquitto_pub -l
//   publishing the same payloads (each in its own process, CPU from /proc);
// - the bridge's memory per device;
// - latency from the bridge's receipt of a device frame ("ts") to the
//   subscriber, p50 and p99, at 250 devices x 10 Hz.
#include <mosquitto.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge_bench.hpp"
#include "broker.hpp"
#include "inbox.hpp"
#include "mqtt_client.hpp"

using namespace ulmara_test;
using namespace ulmara_bench;
using namespace std::chrono_literals;
using ulmara_cli::MqttClient;
using ulmara_cli::MqttMessage;

namespace {

double Now() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }



struct ProcStat {
  double cpuSeconds = 0;
  double rssBytes = 0;
};
ProcStat Sample(pid_t pid) {
  ProcStat s;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const size_t close = text.rfind(')');
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> f((std::istream_iterator<std::string>(fields)), {});
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  if (f.size() > 21) {
    s.cpuSeconds = (std::stod(f[11]) + std::stod(f[12])) / tick;
    s.rssBytes = std::stod(f[21]) * static_cast<double>(sysconf(_SC_PAGESIZE));
  }
  return s;
}

/// Counts what arrives on a pattern, and keeps the latency of each message that carries "ts".
struct Counter {
  std::atomic<uint64_t> count{0};
  std::mutex lock;
  std::vector<double> latencies;
  std::vector<std::string> samples;
  bool keepLatency = false;
  size_t keepSamples = 0;
};

std::unique_ptr<MqttClient> Subscribe(const Broker& broker, const std::string& pattern, int qos, Counter& counter) {
  auto client = std::make_unique<MqttClient>(FastClient(broker.port()));
  client->OnMessage([&counter](const MqttMessage& m) {
    if (m.topic.ends_with("/stats")) return;
    counter.count.fetch_add(1, std::memory_order_relaxed);
    if (counter.keepLatency || counter.keepSamples) {
      std::lock_guard guard(counter.lock);
      if (counter.samples.size() < counter.keepSamples) counter.samples.push_back(m.payload);
      if (counter.keepLatency) {
        const size_t at = m.payload.find("\"ts\":\"");
        if (at != std::string::npos)
          counter.latencies.push_back(WallNow() - ParseStamp(m.payload.substr(at + 6, 27)));
      }
    }
  });
  client->Subscribe(pattern, qos);
  std::string error;
  if (!client->Start(&error) || !client->WaitConnected(Clock::now() + 10s)) {
    std::fprintf(stderr, "subscriber: %s\n", error.c_str());
    std::exit(1);
  }
  // The subscription is in place once a probe comes back.
  const uint64_t before = counter.count;
  const std::string probe = pattern.substr(0, pattern.find('#')) + "probe";
  for (int i = 0; i < 100 && counter.count == before; ++i) {
    client->Publish({probe, "{}", 1, false, "", ""});
    std::this_thread::sleep_for(20ms);  // harness pacing, not a wait for a result
  }
  counter.count = 0;
  return client;
}

// The bare publisher: mosquitto_pub -l, one message per line of its input,
// in a process of its own like the bridge, so that its CPU is its own. The
// lines are fed at `hz` (0: as fast as it reads them, more than it can send).
struct PipedPublisher {
  pid_t pid = -1;
  int input = -1;
  std::atomic<bool> stop{false};
  std::thread feeder;

  PipedPublisher(const Broker& broker, int qos, const std::vector<std::string>& payloads, double hz) {
    int fds[2];
    if (::pipe(fds) != 0) std::exit(1);
    pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[0], 0);
      ::close(fds[0]);
      ::close(fds[1]);
      const std::string port = std::to_string(broker.port()), q = std::to_string(qos);
      ::execlp("mosquitto_pub", "mosquitto_pub", "-h", "127.0.0.1", "-p", port.c_str(), "-V", "5", "-q", q.c_str(),
               "-M", "1000", "-t", "raw/devices/d/ranging", "-l", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[0]);
    input = fds[1];
    feeder = std::thread([this, payloads, hz] {
      std::string chunk;
      size_t next = 0;
      const double start = Now();
      uint64_t sent = 0;
      while (!stop) {
        // Up to 1 ms worth of lines per write when paced; 64 lines when flooding.
        const uint64_t due = hz > 0 ? static_cast<uint64_t>((Now() - start) * hz) : sent + 64;
        if (due <= sent) {
          std::this_thread::sleep_for(200us);  // pacing of the offered load, not a wait for a result
          continue;
        }
        chunk.clear();
        for (; sent < due; ++sent) {
          chunk += payloads[next++ % payloads.size()];
          chunk += '\n';
        }
        for (size_t off = 0; off < chunk.size() && !stop;) {
          const ssize_t n = ::write(input, chunk.data() + off, chunk.size() - off);
          if (n <= 0) return;
          off += static_cast<size_t>(n);
        }
      }
    });
  }
  ~PipedPublisher() {
    stop = true;
    ::kill(pid, SIGTERM);  // the feeder's blocked write ends with the reader
    feeder.join();
    ::close(input);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
};

struct Run {
  double rate = 0;        // events/s at the subscriber
  double cpuPerEvent = 0;  // µs of the publishing process's CPU per event delivered
  double offered = 0;     // events/s the bridge took from its devices (bridge runs only)
  double rss = 0;         // bytes
  std::vector<double> latencies;
  std::vector<std::string> samples;
};

// Rate and CPU over `seconds` once messages flow, at the subscriber and of `pid`.
template <class Counter>
void Window(Counter& counter, pid_t pid, double seconds, Run& run) {
  const ProcStat a = Sample(pid);
  const uint64_t c0 = counter.count;
  const double t0 = Now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const uint64_t c1 = counter.count;
  const double t1 = Now();
  const ProcStat b = Sample(pid);
  run.rate = static_cast<double>(c1 - c0) / (t1 - t0);
  run.cpuPerEvent = c1 > c0 ? 1e6 * (b.cpuSeconds - a.cpuSeconds) / static_cast<double>(c1 - c0) : 0;
  run.rss = b.rssBytes;
}

Run RunBare(const Broker& broker, const std::vector<std::string>& payloads, int qos, double hz, double seconds) {
  Counter counter;
  auto sub = Subscribe(broker, "raw/#", qos, counter);
  Run run;
  {
    PipedPublisher publisher(broker, qos, payloads, hz);
    const double warm = Now();
    while (counter.count < 1000 && Now() - warm < 30) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(500ms);
    Window(counter, publisher.pid, seconds, run);
  }
  sub->Stop(0ms);
  return run;
}

Run RunBridge(const Broker& broker, unsigned devices, double hz, int qos, double seconds, bool latency,
              size_t samples = 0) {
  // The simulator runs in its own process, so that this one holds only the
  // subscriber, as in the bare run.
  Process sim;
  sim.Start({ULMARA_SIM, "--tcp", "127.0.0.1:0", "--devices", std::to_string(devices), "--quiet", "--ranging",
             std::to_string(hz)});
  const std::vector<std::string> targets = SimTargets(sim, devices);
  const std::string dir = MakeTempDir("ulmara-bench");
  {
    std::ofstream file(dir + "/devices.txt");
    for (unsigned i = 0; i < targets.size(); ++i) file << targets[i] << " d" << i << "\n";
  }
  Counter counter;
  counter.keepLatency = latency;
  counter.keepSamples = samples;
  auto sub = Subscribe(broker, "bench/#", qos, counter);
  Process bridge;
  bridge.Start({ULMARA_TOOL, "bridge", "--mqtt", broker.Url(), "--devices", dir + "/devices.txt", "--prefix", "bench",
                "--qos", std::to_string(qos), "--id", "bench", "--stats", "1", "--queue", "1000000"});
  const double started = Now();
  // Warm up: every device connected and events flowing.
  const double warm = Now();
  while (counter.count < devices * 2 && Now() - warm < 30) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(500ms);
  {
    std::lock_guard guard(counter.lock);
    counter.latencies.clear();
  }
  Run run;
  Window(counter, bridge.pid(), seconds, run);
  {
    std::lock_guard guard(counter.lock);
    run.latencies = counter.latencies;
    run.samples = counter.samples;
  }
  bridge.Signal(SIGTERM);
  bridge.Wait(20s);
  // What it was offered: the events it took from its devices over its run
  // (its own count, printed at the end; its statistics would queue behind
  // the events they count).
  const double ran = Now() - started;
  for (const auto& line : bridge.Lines()) {
    unsigned long long events = 0;
    if (const size_t at = line.find("bridge stopped: "); at != std::string::npos &&
        std::sscanf(line.c_str() + at, "bridge stopped: %llu events", &events) == 1)
      run.offered = static_cast<double>(events) / ran;
  }
  sim.Signal(SIGTERM);
  sim.Wait(20s);
  sub->Stop(0ms);
  return run;
}


}  // namespace

double Median(std::vector<double> v) { return Percentile(std::move(v), 0.5); }

int main() {
  mosquitto_lib_init();
  Broker broker;
  if (!broker.Start()) {
    std::fprintf(stderr, "cannot start mosquitto\n");
    return 1;
  }
  // A small plant first: its payloads, its memory and its latency.
  const Run few = RunBridge(broker, 10, 10, 0, 3, true, 2000);
  // Both publishers get the same payloads (the bridge's own, captured above)
  // at the same rate: once at a rate both can take (CPU per event), once
  // offered more than either can take (throughput). Rounds interleaved, medians.
  constexpr int kRounds = 3;
  constexpr double kPaced = 10000, kFloodPerDevice = 100000;
  constexpr unsigned kDevices = 8;
  for (int qos : {0, 1}) {
    std::vector<double> bareCpu, bridgeCpu, bareRate, bridgeRate, bareFlood, bridgeFlood, bareFloodCpu,
        bridgeFloodCpu, offered;
    for (int round = 0; round < kRounds; ++round) {
      const Run b = RunBare(broker, few.samples, qos, kPaced, 3);
      const Run r = RunBridge(broker, kDevices, kPaced / kDevices, qos, 3, false);
      const Run bf = RunBare(broker, few.samples, qos, 0, 3);
      const Run rf = RunBridge(broker, kDevices, kFloodPerDevice, qos, 3, false);
      bareCpu.push_back(b.cpuPerEvent);
      bridgeCpu.push_back(r.cpuPerEvent);
      bareRate.push_back(b.rate);
      bridgeRate.push_back(r.rate);
      bareFlood.push_back(bf.rate);
      bridgeFlood.push_back(rf.rate);
      bareFloodCpu.push_back(bf.cpuPerEvent);
      bridgeFloodCpu.push_back(rf.cpuPerEvent);
      offered.push_back(rf.offered);
      std::printf("round %d QoS %d: paced %.0f/%.0f /s, CPU %.2f/%.2f us; flood %.0f/%.0f /s (bridge took %.0f), "
                  "CPU %.2f/%.2f us (bridge/bare)\n",
                  round, qos, r.rate, b.rate, r.cpuPerEvent, b.cpuPerEvent, rf.rate, bf.rate, rf.offered,
                  rf.cpuPerEvent, bf.cpuPerEvent);
    }
    std::printf("FIGURE\tbridge CPU per event at %.0f events/s, QoS %d\t%.4g\tus\tmosquitto_pub -l, same payloads and rate\t%.4g\n",
                kPaced, qos, Median(bridgeCpu), Median(bareCpu));
    std::printf("FIGURE\tbridge CPU per event / mosquitto_pub -l at %.0f/s, QoS %d (target: at most 3)\t%.3g\tx\t\t\n", kPaced, qos,
                Median(bridgeCpu) / Median(bareCpu));
    std::printf("FIGURE\tevents/s at the subscriber at %.0f/s offered, QoS %d\t%.6g\t/s\tmosquitto_pub -l\t%.6g\n", kPaced,
                qos, Median(bridgeRate), Median(bareRate));
    std::printf("FIGURE\tbridge events/s to a subscriber offered more than it takes (%.0f/s), QoS %d\t%.6g\t/s\t"
                "mosquitto_pub -l fed as fast as it reads\t%.6g\n",
                Median(offered), qos, Median(bridgeFlood), Median(bareFlood));
    std::printf("FIGURE\tbridge throughput / mosquitto_pub -l, flooded, QoS %d (target: at least 0.5)\t%.3g\tx\t\t\n", qos,
                Median(bridgeFlood) / Median(bareFlood));
    std::printf("FIGURE\tCPU per delivered event, flooded, QoS %d\t%.4g\tus\tmosquitto_pub -l\t%.4g\n", qos,
                Median(bridgeFloodCpu), Median(bareFloodCpu));
  }
  const Run many = RunBridge(broker, 250, 10, 0, 5, true);
  std::printf("FIGURE\tbridge memory per device (250 devices against 10)\t%.4g\tKiB\t\t\n", (many.rss - few.rss) / 240 / 1024);
  std::printf("FIGURE\tbridge CPU per event, 250 devices x 10 Hz, QoS 0\t%.4g\tus\t\t\n", many.cpuPerEvent);
  for (const Run* run : {&few, &many}) {
    const char* what = run == &few ? "10 devices x 10 Hz" : "250 devices x 10 Hz";
    std::printf("FIGURE\tlatency frame receipt to subscriber p50, %s\t%.4g\tms\t\t\n", what,
                1e3 * Percentile(run->latencies, 0.5));
    std::printf("FIGURE\tlatency frame receipt to subscriber p99, %s\t%.4g\tms\t\t\n", what,
                1e3 * Percentile(run->latencies, 0.99));
  }
  std::printf("events/s at 250 devices x 10 Hz: %.0f (offered 2500)\n", many.rate);
  return 0;
}
