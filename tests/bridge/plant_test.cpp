// The plant layout run as a plant runs it: two halls, each with its simulated
// devices, its `ulmara bridge` and its mosquitto bridged to a central
// mosquitto by mosquitto's own bridge configuration, and three location
// workers of one group on the central broker.
#include <csignal>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "broker.hpp"
#include "inbox.hpp"
#include "sim_server.hpp"
#include "square_site.hpp"
#include "worker_group.hpp"

using namespace ulmara_cli;
using namespace ulmara_test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

const std::string kWorkers[] = {"w0", "w1", "w2"};

std::string Source(const std::string& worker) { return "locate/plant/" + worker; }

struct Hall {
  Broker broker;
  Ulmara::sim::SimServer sim;
  Process bridge;
  std::string device;  // its name in the topics
};

/// Fixes per tag: the sources that sent them and how often each (tag, round) came.
struct Fixes {
  std::map<std::string, std::set<std::string>> sources;
  std::map<std::pair<std::string, uint64_t>, int> rounds;
  std::map<std::string, size_t> count;
};

/// Per tag, the latest round of a change of owner: fixes up to it may still come from the former owner.
using Rounds = std::map<std::string, uint64_t>;

Fixes Tally(const std::vector<MqttMessage>& all, const Rounds& after = {}) {
  Fixes f;
  for (const auto& m : all) {
    const json fix = json::parse(m.payload, nullptr, false);
    if (!fix.is_object()) continue;
    const std::string tag = fix.value("tag", "");
    if (const auto it = after.find(tag); it != after.end() && fix.value("rangingId", uint64_t{0}) <= it->second) continue;
    f.sources[tag].insert(fix.value("source", ""));
    ++f.rounds[{tag, fix.value("rangingId", uint64_t{0})}];
    ++f.count[tag];
  }
  return f;
}

class PlantTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(central.Start());
    site = MakeTempDir("ulmara-plant") + "/site.json";
    std::ofstream(site) << SquareSite();
    for (unsigned h = 0; h < 2; ++h) {
      Hall& hall = halls[h];
      // The hall broker's bridge as the README gives it, with the central
      // broker's loopback address and no TLS; on one host the two halls also
      // need client ids of their own at the central broker.
      hall.broker.Configure("connection central\n"
                            "address 127.0.0.1:" + std::to_string(central.port()) + "\n"
                            "remote_clientid hall" + std::to_string(h) + "\n"
                            "topic ulmara/devices/# out 0\n"
                            "topic ulmara/bridges/# out 1\n"
                            "topic ulmara/devices/+/call/# in 1\n"
                            "topic ulmara/devices/+/result/# out 1\n");
      ASSERT_TRUE(hall.broker.Start());
      // A device's tags are derived from its address: hall 1 runs the
      // simulator's fourth device, whose tags are not hall 0's.
      Ulmara::sim::SimConfig config;
      config.port = 0;
      config.devices = h == 0 ? 1 : 4;
      config.rangingHz = 20;
      std::string error;
      ASSERT_TRUE(Ulmara::sim::ParseSiteOption("--site", site.c_str(), config.site, error)) << error;
      ASSERT_TRUE(hall.sim.Start(config, &error)) << error;
      const uint16_t port = hall.sim.Port(config.devices - 1);
      hall.device = "hall" + std::to_string(h) + "-a0";
      const std::string devices = MakeTempDir("ulmara-plant") + "/devices.txt";
      std::ofstream(devices) << "tcp://127.0.0.1:" << port << " " << hall.device << "\n";
      ASSERT_TRUE(hall.bridge.Start({ULMARA_TOOL, "bridge", "--mqtt", hall.broker.Url(), "--devices", devices, "--id",
                                     "hall" + std::to_string(h)}));
    }
    ASSERT_TRUE(SubscribeAndProbe(watcher, fixes, "ulmara/tags", "ulmara/tags"));
    ASSERT_TRUE(SubscribeAndProbe(requester, answers, "ulmara/devices/+/result/#", "ulmara/devices/probe/result/probe"));
    for (unsigned k = 0; k < 3; ++k) StartWorker(k);
    for (unsigned k = 0; k < 3; ++k) ASSERT_TRUE(workers[k].WaitFor("group plant: 3 workers", 20s));
  }
  void TearDown() override {
    for (auto& w : workers)
      if (w.Running()) {
        w.Signal(SIGTERM);
        EXPECT_EQ(w.Wait(10s), 0);
      }
    for (auto& hall : halls) {
      hall.bridge.Signal(SIGTERM);
      EXPECT_EQ(hall.bridge.Wait(10s), 0);
    }
  }
  void StartWorker(unsigned k) {
    ASSERT_TRUE(workers[k].Start({ULMARA_TOOL, "locate", "--mqtt", central.Url(), "--site", site, "--group", "plant",
                                  "--id", kWorkers[k]}));
  }
  /// Once every tag has been fixed five times by its owner among `members`
  /// since the inbox was cleared: the latest round of each tag then. A former
  /// owner's last rounds (those it was fed before it saw the change) are no
  /// later, however late their fixes arrive.
  Rounds Settle(const std::set<std::string>& members) {
    Rounds latest;
    EXPECT_TRUE(fixes.WaitUntil([&](const std::vector<MqttMessage>& all) {
      std::map<std::string, size_t> byOwner;
      latest.clear();
      for (const auto& m : all) {
        const json fix = json::parse(m.payload, nullptr, false);
        if (!fix.is_object()) continue;
        const std::string tag = fix.value("tag", "");
        latest[tag] = std::max(latest[tag], fix.value("rangingId", uint64_t{0}));
        if (fix.value("source", "") == Source(RendezvousOwner(members, tag))) ++byOwner[tag];
      }
      if (byOwner.size() < kTags) return false;
      for (const auto& [tag, n] : byOwner)
        if (n < 5) return false;
      return true;
    }, 30s));
    fixes.Clear();
    return latest;
  }
  /// Once every tag has `n` fixes of rounds after `after` since the inbox was cleared, those fixes.
  Fixes Collect(size_t n, const Rounds& after) {
    Fixes f;
    EXPECT_TRUE(fixes.WaitUntil([&](const std::vector<MqttMessage>& all) {
      f = Tally(all, after);
      if (f.count.size() < kTags) return false;
      for (const auto& [tag, c] : f.count)
        if (c < n) return false;
      return true;
    }, 30s)) << f.count.size() << " tags";
    return f;
  }
  /// Every tag fixed once a round, by the member the group's choice names.
  static void ExpectOwners(const Fixes& f, const std::set<std::string>& members) {
    for (const auto& [tag, who] : f.sources)
      EXPECT_EQ(who, (std::set<std::string>{Source(RendezvousOwner(members, tag))})) << tag;
    for (const auto& [round, times] : f.rounds) EXPECT_EQ(times, 1) << round.first << " round " << round.second;
  }

  static constexpr size_t kTags = 6;  // three per hall
  Broker central;
  Hall halls[2];
  std::string site;
  Inbox fixes, answers;  // before their clients
  MqttClient watcher{FastClient(central.port())};
  MqttClient requester{FastClient(central.port())};
  Process workers[3];
};

TEST_F(PlantTest, EachTagIsFixedOnceCallsReachTheHallsAndADeadWorkersTagsMoveAndComeBack) {
  // Settled: every tag fixed once a round, by its rendezvous owner among the three.
  const std::set<std::string> all(std::begin(kWorkers), std::end(kWorkers));
  fixes.Clear();
  Fixes settled = Collect(20, Settle(all));
  ASSERT_EQ(settled.sources.size(), kTags);
  ExpectOwners(settled, all);

  // A call published on the central broker reaches each hall's device, and its answer comes back.
  for (const Hall& hall : halls) {
    SCOPED_TRACE(hall.device);
    const std::string topic = "ulmara/devices/" + hall.device;
    requester.Publish({topic + "/call/GetTime", "{}", 1, false, "", ""});
    const json answer = json::parse(answers.WaitFor(topic + "/result/GetTime", "GetTime", 20s), nullptr, false);
    ASSERT_TRUE(answer.is_object());
    EXPECT_EQ(answer.value("command", ""), "GetTime") << answer.dump();
    EXPECT_FALSE(answer.contains("error")) << answer.dump();
  }

  // The worker with the most tags dies without a word; its will hands them to the other two.
  std::map<std::string, std::vector<std::string>> owned;
  for (const auto& [tag, who] : settled.sources) owned[*who.begin()].push_back(tag);
  unsigned victim = 0;
  for (unsigned k = 1; k < 3; ++k)
    if (owned[Source(kWorkers[k])].size() > owned[Source(kWorkers[victim])].size()) victim = k;
  const std::vector<std::string> moved = owned[Source(kWorkers[victim])];
  ASSERT_FALSE(moved.empty());
  std::set<std::string> two = all;
  two.erase(kWorkers[victim]);
  fixes.Clear();
  workers[victim].Signal(SIGKILL);
  const auto killed = Clock::now();
  workers[victim].Wait(10s);
  // The fixes of its tags resume from the others within 5 s (the will is published as the connection drops).
  EXPECT_TRUE(fixes.WaitUntil([&](const std::vector<MqttMessage>& got) {
    const Fixes f = Tally(got);
    for (const auto& tag : moved) {
      const auto it = f.sources.find(tag);
      if (it == f.sources.end() || !it->second.contains(Source(RendezvousOwner(two, tag)))) return false;
    }
    return true;
  }, 5s));
  std::cerr << "the dead worker's tags were fixed again after "
            << std::chrono::duration<double>(Clock::now() - killed).count() << " s\n";
  for (unsigned k = 0; k < 3; ++k) {
    if (k != victim) {
      EXPECT_TRUE(workers[k].WaitFor("group plant: 2 workers", 10s));
    }
  }
  fixes.Clear();
  ExpectOwners(Collect(20, Settle(two)), two);

  // Started again, it takes its own tags back, and once settled no tag is fixed twice.
  StartWorker(victim);
  ASSERT_TRUE(workers[victim].WaitFor("group plant: 3 workers", 20s));
  for (unsigned k = 0; k < 3; ++k)
    ASSERT_TRUE(workers[k].WaitUntil([](const std::vector<std::string>& lines) {
      size_t last = 0;  // the latest membership line says three
      for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find("group plant: ") != std::string::npos) last = i + 1;
      return last > 0 && lines[last - 1].find("group plant: 3 workers") != std::string::npos;
    }, 20s));
  fixes.Clear();
  ExpectOwners(Collect(20, Settle(all)), all);
}

TEST(PlantGroupOptions, ThoseThatCannotWorkStopTheStartWithTheReason) {
  const std::string site = MakeTempDir("ulmara-plant") + "/site.json";
  std::ofstream(site) << SquareSite();
  const struct Case {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"--group", "plant", "--shard", "0/2"}, "excludes"},
      {{"--id", "w0"}, "--id names a worker of a --group"},
      {{"--group", "a/b"}, "\"a/b\": a group or worker id is"},
      {{"--group", "plant", "--id", "w+"}, "\"w+\": a group or worker id is"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> argv = {ULMARA_TOOL, "locate", "--mqtt", "mqtt://127.0.0.1:1", "--site", site};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Process tool;
    ASSERT_TRUE(tool.Start(argv));
    EXPECT_EQ(tool.Wait(10s), 1);
    EXPECT_TRUE(tool.WaitFor(c.says, 1s)) << testing::PrintToString(tool.Lines());
  }
}

}  // namespace
