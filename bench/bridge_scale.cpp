// ULMARA_BENCH_OWN_MAIN
// A plant on one machine: 4 bridge processes x 250 simulated devices x 10 Hz
// into one mosquitto, and 2 location workers sharing the tags. Each bridge
// also carries one device of the site scene, so every tag is heard through
// all four bridges. Reported: events/s at the subscriber, the events lost
// (gaps in each topic's "seq") beside what the bridges counted as dropped or
// lost, the publication latency of the events and of the fixes (p50/p99),
// and whether every tag's fixes came from exactly one worker.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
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
using nlohmann::json;
using ulmara_cli::MqttClient;
using ulmara_cli::MqttMessage;

namespace {

// These also stand written out in the text of the first FIGURE line, so a change here needs that
// label changed with it. The offered rate follows from them: 4 x 250 x 10 = 10,000 events/s.
constexpr unsigned kBridges = 4, kDevices = 250, kWorkers = 2;
constexpr double kHz = 10, kSeconds = 10;





// Filled by the subscriber's message callback and read by main. The lock guards the containers and
// the measuring flag; the two counters are atomic, so main can read them without it.
struct Seen {
  std::mutex lock;
  // A set, so that an event delivered twice counts once when the gaps are worked out.
  std::map<std::string, std::set<uint64_t>> seqs;  // topic -> seq numbers
  std::vector<double> eventLatency, fixLatency;
  std::map<std::string, std::set<std::string>> fixSources;  // tag -> workers
  std::atomic<uint64_t> events{0}, fixes{0};
  // Keeps warm-up latencies out of the percentiles. It stays set once measuring begins, so
  // latencies are collected until the subscriber stops, while the event rate covers only the timed
  // interval.
  bool measuring = false;
};

}  // namespace

int main() {
  Broker broker;
  if (!broker.Start()) return 1;
  const std::string dir = MakeTempDir("ulmara-scale");
  const std::string site = dir + "/site.json";
  // The stream is a temporary, closed at the end of this statement, so the scene is complete on
  // disk before a worker or simulator is told to read it.
  std::ofstream(site) << R"({"anchors":[
    {"id":"1000A0004D4C5500","x":0,"y":0,"z":2.5},{"id":"1000A0004D4C5501","x":20,"y":0,"z":2.5},
    {"id":"1000A0004D4C5502","x":20,"y":20,"z":2.5},{"id":"1000A0004D4C5503","x":0,"y":20,"z":2.5}],
    "tagHeight":1.0})";

  Seen seen;
  MqttClient subscriber{FastClient(broker.port())};
  // The arrival time is taken first, before parsing or waiting for the lock could add to the
  // latency.
  subscriber.OnMessage([&](const MqttMessage& m) {
    const double now = WallNow();
    if (m.topic == "scale/tags") {
      // With exceptions turned off, malformed JSON gives a discarded value, which the object check
      // below turns away.
      const json j = json::parse(m.payload, nullptr, false);
      if (!j.is_object()) return;
      std::lock_guard guard(seen.lock);
      ++seen.fixes;
      // A fix adds its worker's name to the tag's set: one worker sending 100 fixes leaves one
      // entry, a second worker makes it two, which the final check detects.
      seen.fixSources[j.value("tag", "")].insert(j.value("source", ""));
      if (seen.measuring && j.contains("metrics")) seen.fixLatency.push_back(j["metrics"].value("latency_ms", 0.0));
      return;
    }
    if (!m.topic.ends_with("/ranging")) return;
    // Events start {"ts":"…","seq":N,…}: read those two without parsing the rest.
    const size_t ts = m.payload.find("\"ts\":\""), seq = m.payload.find("\"seq\":");
    if (ts == std::string::npos || seq == std::string::npos) return;
    // Six characters skip the key and its opening quote; the next 27 hold a stamp such as
    // 2024-01-01T00:00:00.123456Z. ParseStamp gives seconds, hence the factor 1e3 for
    // milliseconds.
    const double latency = 1e3 * (now - ParseStamp(m.payload.substr(ts + 6, 27)));
    const uint64_t number = std::strtoull(m.payload.c_str() + seq + 6, nullptr, 10);
    std::lock_guard guard(seen.lock);
    ++seen.events;
    seen.seqs[m.topic].insert(number);
    if (seen.measuring) seen.eventLatency.push_back(latency);
  });
  subscriber.Subscribe("scale/devices/+/ranging", 0);
  subscriber.Subscribe("scale/tags", 0);
  std::string error;
  if (!subscriber.Start(&error) || !subscriber.WaitConnected(Clock::now() + 10s)) return 1;

  Process workers[kWorkers];
  // The shards are numbered from zero: 0/2 and 1/2.
  for (unsigned k = 0; k < kWorkers; ++k)
    workers[k].Start({ULMARA_TOOL, "locate", "--mqtt", broker.Url(), "--site", site, "--prefix", "scale", "--shard",
                      std::to_string(k) + "/" + std::to_string(kWorkers)});

  Process sims[kBridges], siteSims[kBridges], bridges[kBridges];
  for (unsigned b = 0; b < kBridges; ++b) {
    // Port 0 lets the system choose free ports, which SimTargets then reads from the simulator's
    // output. One device fewer than kDevices is started, as the site device makes up the number.
    sims[b].Start({ULMARA_SIM, "--tcp", "127.0.0.1:0", "--devices", std::to_string(kDevices - 1), "--ranging",
                   std::to_string(kHz), "--quiet"});
    // The seeds run from 1 to 4, one for each bridge's site simulator.
    siteSims[b].Start({ULMARA_SIM, "--tcp", "127.0.0.1:0", "--site", site, "--formats", "0", "--noise", "0.05",
                       "--seed", std::to_string(b + 1), "--ranging", std::to_string(kHz), "--quiet"});
    std::vector<std::string> targets = SimTargets(sims[b], kDevices - 1);
    const auto siteTarget = SimTargets(siteSims[b], 1);
    targets.insert(targets.end(), siteTarget.begin(), siteTarget.end());
    const std::string file = dir + "/devices" + std::to_string(b) + ".txt";
    std::ofstream out(file);
    // The bridge number is part of each name (b2-d17), so topics of different bridges stay apart
    // and the warm-up can count devices by topic.
    for (size_t i = 0; i < targets.size(); ++i) out << targets[i] << " b" << b << "-d" << i << "\n";
    // Closed by hand because the stream is still in scope when the bridge starts and reads the
    // file; unflushed lines would be missing.
    out.close();
    bridges[b].Start({ULMARA_TOOL, "bridge", "--mqtt", broker.Url(), "--devices", file, "--prefix", "scale", "--id",
                      "b" + std::to_string(b), "--stats", "1000"});
  }
  // Warm up until every device has been heard, then measure.
  const auto warm = Clock::now();
  while (Clock::now() - warm < 60s) {
    {
      std::lock_guard guard(seen.lock);
      // One topic per device, so 1,000 topics mean that all have been heard. If some stay silent,
      // the measurement starts after 60 s all the same.
      if (seen.seqs.size() >= kBridges * kDevices) break;
    }
    std::this_thread::sleep_for(100ms);  // harness pacing
  }
  {
    std::lock_guard guard(seen.lock);
    seen.measuring = true;
  }
  const uint64_t e0 = seen.events;
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  // Read before any process is told to stop, so the shutdown does not enter the rate.
  const uint64_t e1 = seen.events;

  uint64_t dropped = 0, lost = 0;
  // The bridges stop first, while the subscriber still listens, so events they publish on the way
  // down still reach the sequence sets. Their output is read after the wait, when the closing
  // counts can be there.
  for (auto& bridge : bridges) {
    bridge.Signal(SIGTERM);
    bridge.Wait(30s);
    for (const auto& line : bridge.Lines()) {
      const size_t at = line.find("confirmed by the broker, ");
      if (at == std::string::npos) continue;
      unsigned long d = 0, l = 0;
      // The offset 25 is the length of the phrase searched for, and 7 below that of its own; both
      // must follow any change in the bridge's wording.
      std::sscanf(line.c_str() + at + 25, "%lu", &d);
      const size_t q = line.find("queue, ");
      if (q != std::string::npos) std::sscanf(line.c_str() + q + 7, "%lu", &l);
      dropped += d;
      lost += l;
    }
  }
  for (auto& w : workers) {
    w.Signal(SIGTERM);
    w.Wait(30s);
  }
  for (unsigned b = 0; b < kBridges; ++b) {
    sims[b].Signal(SIGTERM);
    siteSims[b].Signal(SIGTERM);
    sims[b].Wait(30s);
    siteSims[b].Wait(30s);
  }
  subscriber.Stop(0ms);

  std::lock_guard guard(seen.lock);
  uint64_t missing = 0;
  // Numbering is taken to start at 1: a topic that delivered 1, 2 and 4 has a highest number of 4
  // and three entries, so one is missing. Events lost after the highest number seen do not show.
  for (const auto& [topic, seqs] : seen.seqs) missing += *seqs.rbegin() - seqs.size();
  unsigned oneWorker = 0;
  for (const auto& [tag, who] : seen.fixSources) oneWorker += who.size() == 1 ? 1 : 0;
  std::printf("FIGURE\tscale: events/s at the subscriber, 4 bridges x 250 devices x 10 Hz\t%.6g\t/s\toffered\t%.6g\n",
              static_cast<double>(e1 - e0) / seconds, kBridges * kDevices * kHz);
  std::printf("FIGURE\tscale: events missing at the subscriber (seq gaps)\t%lu\tevents\tcounted dropped+lost by the bridges\t%lu\n",
              static_cast<unsigned long>(missing), static_cast<unsigned long>(dropped + lost));
  std::printf("FIGURE\tscale: event latency p50, frame receipt to subscriber\t%.4g\tms\t\t\n", Percentile(seen.eventLatency, 0.5));
  std::printf("FIGURE\tscale: event latency p99, frame receipt to subscriber\t%.4g\tms\t\t\n", Percentile(seen.eventLatency, 0.99));
  std::printf("FIGURE\tscale: fix publication latency p50 (metrics.latency_ms)\t%.4g\tms\t\t\n", Percentile(seen.fixLatency, 0.5));
  std::printf("FIGURE\tscale: fix publication latency p99 (metrics.latency_ms)\t%.4g\tms\t\t\n", Percentile(seen.fixLatency, 0.99));
  std::printf("tags located: %zu, each by exactly one worker: %u; fixes seen: %lu\n", seen.fixSources.size(), oneWorker,
              static_cast<unsigned long>(seen.fixes.load()));
  // The exit status judges only the sharing of tags, not rates or losses. Without the check for an
  // empty map, a run with no fixes would pass as 0 == 0.
  return oneWorker == seen.fixSources.size() && !seen.fixSources.empty() ? 0 : 1;
}
