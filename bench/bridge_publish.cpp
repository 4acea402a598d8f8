// ULMARA_BENCH_OWN_MAIN
// ulmara bridge against a real mosquitto on this machine:
// - events per second that reach a subscriber at QoS 0 and 1, beside a bare
//   libmosquitto publisher sending the same payloads (the broker's ceiling);
// - the bridge's CPU per 1,000 events and its memory per device;
// - latency from the bridge's receipt of a device frame ("ts") to the
//   subscriber, p50 and p99, at 250 devices x 10 Hz.
#include <mosquitto.h>
#include <signal.h>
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

// A bare libmosquitto publisher, as mosquitto_pub would be: publish the
// payloads round-robin as fast as the library takes them.
double RawRate(const Broker& broker, const std::vector<std::string>& payloads, int qos, uint64_t total) {
  Counter counter;
  auto sub = Subscribe(broker, "raw/#", qos, counter);
  mosquitto* m = mosquitto_new(nullptr, true, nullptr);
  mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  if (mosquitto_connect(m, "127.0.0.1", broker.port(), 30) != MOSQ_ERR_SUCCESS) std::exit(1);
  mosquitto_loop_start(m);
  const double start = Now();
  for (uint64_t i = 0; i < total; ++i) {
    const std::string& p = payloads[i % payloads.size()];
    while (mosquitto_publish(m, nullptr, "raw/devices/d/ranging", static_cast<int>(p.size()), p.data(), qos, false) ==
           MOSQ_ERR_NOMEM)
      std::this_thread::yield();
  }
  while (counter.count < total && Now() - start < 60) std::this_thread::sleep_for(1ms);
  const double seconds = Now() - start;
  const uint64_t got = counter.count;
  mosquitto_disconnect(m);
  mosquitto_loop_stop(m, false);
  mosquitto_destroy(m);
  sub->Stop(0ms);
  return static_cast<double>(got) / seconds;
}

struct BridgeRun {
  double rate = 0;          // events/s at the subscriber
  double cpuPer1000 = 0;    // ms of bridge CPU per 1,000 events
  double rss = 0;           // bytes
  std::vector<double> latencies;
  std::vector<std::string> samples;
};

BridgeRun RunBridge(const Broker& broker, unsigned devices, double hz, int qos, double seconds, bool latency,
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
                "--qos", std::to_string(qos), "--id", "bench", "--stats", "1000", "--queue", "1000000"});
  // Warm up: every device connected and events flowing.
  const double warm = Now();
  while (counter.count < devices * 2 && Now() - warm < 30) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(500ms);
  {
    std::lock_guard guard(counter.lock);
    counter.latencies.clear();
  }
  const ProcStat a = Sample(bridge.pid());
  const uint64_t c0 = counter.count;
  const double t0 = Now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const uint64_t c1 = counter.count;
  const double t1 = Now();
  const ProcStat b = Sample(bridge.pid());
  BridgeRun run;
  run.rate = static_cast<double>(c1 - c0) / (t1 - t0);
  run.cpuPer1000 = c1 > c0 ? 1e6 * (b.cpuSeconds - a.cpuSeconds) / static_cast<double>(c1 - c0) : 0;
  run.rss = b.rssBytes;
  {
    std::lock_guard guard(counter.lock);
    run.latencies = counter.latencies;
    run.samples = counter.samples;
  }
  bridge.Signal(SIGTERM);
  bridge.Wait(20s);
  sim.Signal(SIGTERM);
  sim.Wait(20s);
  sub->Stop(0ms);
  return run;
}


}  // namespace

int main() {
  mosquitto_lib_init();
  Broker broker;
  if (!broker.Start()) {
    std::fprintf(stderr, "cannot start mosquitto\n");
    return 1;
  }
  // A small plant first: its payloads, its memory and its latency.
  const BridgeRun few = RunBridge(broker, 10, 10, 0, 3, true, 2000);
  // Throughput: the bare publisher finds the broker's ceiling with the
  // bridge's own payloads; then the devices offer the bridge that rate.
  for (int qos : {0, 1}) {
    const double raw = RawRate(broker, few.samples, qos, qos == 0 ? 300000 : 100000);
    const BridgeRun bridge = RunBridge(broker, 8, raw / 8, qos, 3, false);
    std::printf("FIGURE\tbridge events/s to a subscriber, QoS %d\t%.6g\t/s\tbare libmosquitto publisher, same payloads\t%.6g\n",
                qos, bridge.rate, raw);
    std::printf("FIGURE\tbridge CPU per 1,000 events at that rate, QoS %d\t%.4g\tms\t\t\n", qos, bridge.cpuPer1000);
  }
  const BridgeRun many = RunBridge(broker, 250, 10, 0, 5, true);
  std::printf("FIGURE\tbridge memory per device (250 devices against 10)\t%.4g\tKiB\t\t\n", (many.rss - few.rss) / 240 / 1024);
  std::printf("FIGURE\tbridge CPU per 1,000 events, 250 devices x 10 Hz, QoS 0\t%.4g\tms\t\t\n", many.cpuPer1000);
  for (const BridgeRun* run : {&few, &many}) {
    const char* what = run == &few ? "10 devices x 10 Hz" : "250 devices x 10 Hz";
    std::printf("FIGURE\tlatency frame receipt to subscriber p50, %s\t%.4g\tms\t\t\n", what,
                1e3 * Percentile(run->latencies, 0.5));
    std::printf("FIGURE\tlatency frame receipt to subscriber p99, %s\t%.4g\tms\t\t\n", what,
                1e3 * Percentile(run->latencies, 0.99));
  }
  std::printf("events/s at 250 devices x 10 Hz: %.0f (offered 2500)\n", many.rate);
  return 0;
}
