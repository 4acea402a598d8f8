// `ulmara bridge` as users run it, between simulated devices and a real
// mosquitto, watched by a real MQTT client.
#include <csignal>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "bridge_names.hpp"
#include "broker.hpp"
#include "http.hpp"
#include "inbox.hpp"
#include "sim_server.hpp"
#include "square_site.hpp"
#include "target_table.hpp"
#include "wall_clock.hpp"

using namespace ulmara_cli;
using namespace ulmara_test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

/// The simulator, a broker, a watching client and the bridge between them.
class BridgeTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(broker.Start());
    StartSim(0);
    ASSERT_TRUE(SubscribeAndProbe(watcher, inbox, "ulmara/#", "ulmara/probe"));
  }
  void StartSim(uint16_t port, unsigned devices = 1, const std::string& site = "", const std::string& fault = "",
                double rangingHz = 20) {
    Ulmara::sim::SimConfig config;
    config.port = port;
    config.devices = devices;
    config.rangingHz = rangingHz;
    std::string error;
    if (!fault.empty()) {
      ASSERT_TRUE(Ulmara::sim::ParseFault(fault, config.faults, error)) << error;
    }
    if (!site.empty()) {
      ASSERT_TRUE(Ulmara::sim::ParseSiteOption("--site", site.c_str(), config.site, error)) << error;
    }
    ASSERT_TRUE(sim.Start(config, &error)) << error;
    firstPort = sim.Port(0);
  }
  void StartBridge(std::vector<std::string> extra) {
    std::vector<std::string> args = {ULMARA_TOOL, "bridge", "--mqtt", broker.Url(), "--id", "b1", "--stats", "0.2"};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(bridge.Start(args));
  }
  std::string Topic(const std::string& rest) const { return "ulmara/devices/" + DeviceName(firstPort) + "/" + rest; }

  Broker broker;
  Ulmara::sim::SimServer sim;
  Inbox inbox;  // before its client: the client's thread fills it until the client is gone
  MqttClient watcher{FastClient(broker.port())};
  Process bridge;
  uint16_t firstPort = 0;  // of the simulator's first device, also while it is stopped
};

TEST_F(BridgeTest, EventsRetainedStatusOfflineWhenTheDeviceGoesOnlineWhenItReturns) {
  const uint16_t port = sim.Port();
  StartBridge({Target(port)});
  // Events, numbered per topic, spelled as `ulmara listen --json` spells them.
  ASSERT_TRUE(inbox.WaitUntil([&](auto& all) {
    return std::count_if(all.begin(), all.end(), [&](auto& m) { return m.topic == Topic("ranging"); }) >= 3;
  }, 10s));
  uint64_t seq = 0;
  for (const auto& m : inbox.Take()) {
    if (m.topic != Topic("ranging")) continue;
    const json e = Parse(m.payload);
    ASSERT_TRUE(e.is_object()) << m.payload;
    EXPECT_EQ(e["seq"], ++seq);
    EXPECT_TRUE(e["ts"].is_string());
    EXPECT_EQ(e["event"], "RangingData");
    EXPECT_EQ(e["rgubTagID"].get<std::string>().size(), 16u);
    EXPECT_TRUE(e.contains("udwRangingID"));
    EXPECT_EQ(m.qos, 0);
  }

  // The status is retained: a client that comes later is told at once.
  {
    Inbox lateInbox;
    MqttClient late{FastClient(broker.port())};
    ASSERT_TRUE(SubscribeAndProbe(late, lateInbox, "ulmara/+/+/status", "ulmara/x/y/status"));
    const json status = Parse(lateInbox.WaitFor(Topic("status"), "online", 10s));
    ASSERT_TRUE(status.is_object());
    EXPECT_EQ(status["bridge"], "b1");
    EXPECT_EQ(status["target"], Target(port));
    EXPECT_FALSE(lateInbox.WaitFor("ulmara/bridges/b1/status", "online", 10s).empty());
  }

  // The device goes away, then comes back on the same port.
  inbox.Clear();
  sim.Stop();
  EXPECT_FALSE(inbox.WaitFor(Topic("status"), "\"offline\"", 10s).empty());
  StartSim(port);
  EXPECT_FALSE(inbox.WaitFor(Topic("status"), "\"online\"", 10s).empty());
  EXPECT_FALSE(inbox.WaitFor(Topic("ranging"), "RangingData", 10s).empty());

  // Stopped in good order: it says so for the device and for itself.
  inbox.Clear();
  bridge.Signal(SIGTERM);
  EXPECT_EQ(bridge.Wait(10s), 0);
  const json device = Parse(inbox.WaitFor(Topic("status"), "offline", 10s));
  EXPECT_EQ(device.value("reason", ""), "the bridge stopped");
  EXPECT_FALSE(inbox.WaitFor("ulmara/bridges/b1/status", "the bridge stopped", 10s).empty());
}

TEST_F(BridgeTest, ABridgeThatDiesIsDeclaredOfflineByTheBroker) {
  StartBridge({Target(sim.Port())});
  ASSERT_FALSE(inbox.WaitFor("ulmara/bridges/b1/status", "online", 10s).empty());
  inbox.Clear();
  bridge.Signal(SIGKILL);
  bridge.Wait(10s);
  // The broker notices the dead connection and publishes the will.
  const json will = Parse(inbox.WaitFor("ulmara/bridges/b1/status", "offline", 60s));
  EXPECT_EQ(will.value("reason", ""), "the bridge went away");
}

TEST_F(BridgeTest, CallsAnswerAsTheCallCommandPrintsAndMalformedOnesAreNeverSent) {
  const std::string target = Target(sim.Port());
  StartBridge({target, "--allow-calls", "SetTime"});
  ASSERT_FALSE(inbox.WaitFor(Topic("status"), "online", 10s).empty());

  // What `ulmara call --json` prints for the same command.
  Process call;
  ASSERT_TRUE(call.Start({ULMARA_TOOL, "call", target, "GetSerialNumber", "--json"}));
  ASSERT_EQ(call.Wait(30s), 0);
  const std::string expected = call.Lines().at(0);

  // MQTT 5: the answer goes to the response topic with the request's correlation data.
  Inbox answers;
  MqttClient requester{FastClient(broker.port())};
  ASSERT_TRUE(SubscribeAndProbe(requester, answers, "answers/#", "answers/probe"));
  requester.Publish({Topic("call/GetSerialNumber"), "{}", 1, false, "answers/me", "req-1"});
  ASSERT_TRUE(answers.WaitCount(1, 10s));
  auto got = answers.Take();
  EXPECT_EQ(got[0].topic, "answers/me");
  EXPECT_EQ(got[0].correlationData, "req-1");
  EXPECT_EQ(got[0].payload, expected);

  // MQTT 3.1.1: no response topic, the answer goes to .../result/<Command>.
  inbox.Clear();
  MqttOptions old = FastClient(broker.port());
  old.v5 = false;
  MqttClient oldClient{old};
  std::string error;
  ASSERT_TRUE(oldClient.Start(&error));
  ASSERT_TRUE(oldClient.WaitConnected(Clock::now() + 10s));
  EXPECT_FALSE(oldClient.V5());
  oldClient.Publish({Topic("call/GetSerialNumber"), "", 1, false, "", ""});
  EXPECT_EQ(inbox.WaitFor(Topic("result/GetSerialNumber"), "GetSerialNumber", 10s), expected);

  // Malformed requests: each answered with an error, none sent to the device.
  struct Case {
    const char* command;
    const char* body;
    const char* error;
  } cases[] = {
      {"SetTime", "{\"udwTime\":5,\"bogus\":1}", "unknown argument bogus"},
      {"SetTime", "{\"udwTime\":\"five\"}", "bad value for udwTime"},
      {"SetTime", "{\"udwTime\":4294967296}", "bad value for udwTime"},
      {"SetTime", "{}", "udwTime"},
      {"SetTime", "[5]", "JSON object"},
      {"SetTime", "{\"udwTime\":", "JSON object"},
      {"SetTime", "{\"udwTime\":5,\"relay\":\"nonsense\"}", "relay"},
      {"NoSuchCommand", "{}", "unknown command NoSuchCommand"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.body);
    answers.Clear();
    requester.Publish({Topic(std::string("call/") + c.command), c.body, 1, false, "answers/bad", "x"});
    ASSERT_TRUE(answers.WaitCount(1, 10s));
    const json answer = Parse(answers.Take()[0].payload);
    EXPECT_EQ(answer.value("exit", 0), 1);
    EXPECT_NE(answer.value("error", "").find(c.error), std::string::npos) << answer.dump();
  }
  // Huge input is echoed as a short excerpt, whichever check refuses it.
  const std::string huge(1 << 20, 'A');
  const std::string hugeName(60000, 'A');
  const std::pair<std::string, std::string> hugeCases[] = {
      {"SetTime", json{{"udwTime", 5}, {"relay", huge}}.dump()},
      {"SetTime", json{{"udwTime", 5}, {"relay", "0011223344556677,0011223344556677," + huge}}.dump()},
      {"SetTime", json{{"udwTime", huge}}.dump()},
      {"SetTime", json{{"udwTime", 5}, {huge, 1}}.dump()},
      {hugeName, "{}"},
  };
  for (const auto& [command, body] : hugeCases) {
    SCOPED_TRACE(command.substr(0, 10) + " " + body.substr(0, 40));
    answers.Clear();
    requester.Publish({Topic("call/" + command), body, 1, false, "answers/bad", "x"});
    ASSERT_TRUE(answers.WaitCount(1, 10s));
    const std::string payload = answers.Take()[0].payload;
    EXPECT_LT(payload.size(), 300u) << payload.substr(0, 300);
    EXPECT_EQ(Parse(payload).value("exit", 0), 1) << payload.substr(0, 300);
    EXPECT_NE(payload.find("AAAA\u2026"), std::string::npos) << payload.substr(0, 300);
  }
  // Without a response topic the answer's topic carries the excerpt too.
  inbox.Clear();
  oldClient.Publish({Topic("call/" + hugeName), "", 1, false, "", ""});
  const std::string excerptTopic = Topic("result/" + hugeName.substr(0, 64) + "\u2026");
  EXPECT_NE(inbox.WaitFor(excerptTopic, "unknown command", 10s).find("AAAA\u2026"), std::string::npos);
  // A retained request is refused too: it would run again at every subscription.
  answers.Clear();
  requester.Publish({Topic("call/SetTime"), "{\"udwTime\":5}", 1, true, "answers/bad", "x"});
  ASSERT_TRUE(answers.WaitCount(1, 10s));
  EXPECT_NE(answers.Take()[0].payload.find("retained"), std::string::npos);
  requester.Publish({Topic("call/SetTime"), "", 1, true, "", ""});  // clears the retained message

  // Had any of them reached the device, its clock would read 5.
  answers.Clear();
  requester.Publish({Topic("call/GetTime"), "{}", 1, false, "answers/time", "t"});
  ASSERT_TRUE(answers.WaitCount(1, 10s));
  EXPECT_GT(Parse(answers.Take()[0].payload).value("udwTime", 0u), 1000000u);

  // A good SetTime does reach it.
  answers.Clear();
  requester.Publish({Topic("call/SetTime"), "{\"udwTime\":\"0x1000\"}", 1, false, "answers/set", "s"});
  requester.Publish({Topic("call/GetTime"), "{}", 1, false, "answers/time", "t"});
  ASSERT_TRUE(answers.WaitCount(2, 10s));
  const json time = Parse(answers.Take()[1].payload);
  EXPECT_GE(time.value("udwTime", 0u), 0x1000u);
  EXPECT_LT(time.value("udwTime", 0u), 0x1000u + 60);
}

TEST_F(BridgeTest, ACallTheDeviceNeverAnswersEndsWithTheCallCommandsTimeout) {
  sim.Stop();
  StartSim(0, 1, "", "deaf:0");  // accepts the connection, never reads a request
  StartBridge({Target(sim.Port())});
  ASSERT_FALSE(inbox.WaitFor(Topic("status"), "online", 10s).empty());
  Inbox answers;
  MqttClient requester{FastClient(broker.port())};
  ASSERT_TRUE(SubscribeAndProbe(requester, answers, "answers/#", "answers/probe"));
  requester.Publish({Topic("call/GetTime"), "{\"timeout\":0.3}", 1, false, "answers/t", "t"});
  ASSERT_TRUE(answers.WaitCount(1, 10s));
  const json answer = Parse(answers.Take()[0].payload);
  EXPECT_EQ(answer.value("exit", 0), 3) << answer.dump();
  EXPECT_NE(answer.value("error", "").find("no answer to GetTime within 0.3 s"), std::string::npos) << answer.dump();
}

TEST_F(BridgeTest, TargetsOfEverySpellingComeOnlineAndUnreadableOnesAreRefusedAtStart) {
  // Bare HOST:PORT, in the devices file and as an argument: both reached.
  sim.Stop();
  StartSim(0, 2);
  const std::string dir = MakeTempDir("ulmara-targets");
  {
    std::ofstream file(dir + "/devices.txt");
    file << "127.0.0.1:" << sim.Port(0) << "\n";
  }
  StartBridge({"--devices", dir + "/devices.txt", "127.0.0.1:" + std::to_string(sim.Port(1))});
  for (unsigned i = 0; i < 2; ++i) {
    const std::string topic = "ulmara/devices/" + DeviceName(sim.Port(i)) + "/status";
    EXPECT_FALSE(inbox.WaitFor(topic, "\"online\"", 10s).empty()) << topic;
  }
  bridge.Signal(SIGTERM);
  EXPECT_EQ(bridge.Wait(10s), 0);

  // A few refused rows of the table, as an argument and as a line of the
  // file: the bridge ends at once with the parser's reason.
  for (const TargetRow& row : SomeRows(4, [](const TargetRow& r) { return !r.Reason().empty() && !r.target.empty(); })) {
    SCOPED_TRACE(row.target.substr(0, 60));
    {
      std::ofstream file(dir + "/devices.txt");
      file << "# hall 1\n" << row.target << " name\n";
    }
    for (const std::vector<std::string>& given :
         {std::vector<std::string>{row.target}, std::vector<std::string>{"--devices", dir + "/devices.txt"}}) {
      Process refused;
      std::vector<std::string> args = {ULMARA_TOOL, "bridge", "--mqtt", broker.Url()};
      args.insert(args.end(), given.begin(), given.end());
      ASSERT_TRUE(refused.Start(args));
      EXPECT_EQ(refused.Wait(10s), 1);
      const auto lines = refused.Lines();
      const bool named = std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(row.Reason()) != std::string::npos &&
               (given.size() == 1 || line.find("devices.txt:2:") != std::string::npos);
      });
      EXPECT_TRUE(named) << (lines.empty() ? "" : lines.back());
    }
  }
}

TEST_F(BridgeTest, ShardsSplitOneDevicesFileWithoutOverlap) {
  sim.Stop();
  StartSim(0, 6);
  const std::string dir = MakeTempDir("ulmara-devices");
  {
    std::ofstream file(dir + "/devices.txt");
    file << "# hall 1\n";
    for (unsigned i = 0; i < sim.Devices(); ++i) file << Target(sim.Port(i)) << " anchor-" << i << "\n";
  }
  Process second;
  StartBridge({"--devices", dir + "/devices.txt", "--shard", "0/2"});
  ASSERT_TRUE(second.Start({ULMARA_TOOL, "bridge", "--mqtt", broker.Url(), "--id", "b2", "--devices",
                            dir + "/devices.txt", "--shard", "1/2"}));
  std::map<std::string, std::set<std::string>> owners;  // device -> bridges that said online
  ASSERT_TRUE(inbox.WaitUntil([&](auto& all) {
    owners.clear();
    for (const auto& m : all) {
      if (!m.topic.ends_with("/status") || !m.topic.starts_with("ulmara/devices/")) continue;
      const json s = Parse(m.payload);
      if (s.value("state", "") == "online") owners[m.topic].insert(s.value("bridge", ""));
    }
    return owners.size() == sim.Devices();
  }, 20s));
  std::set<std::string> bridges;
  for (const auto& [topic, who] : owners) {
    EXPECT_EQ(who.size(), 1u) << topic;
    bridges.insert(who.begin(), who.end());
  }
  EXPECT_EQ(bridges.size(), 2u);  // six names: both shards get some
}

TEST_F(BridgeTest, BrokerKilledAndRestartedMidStreamTheBridgeResumesAndLosesNoMoreThanItCounts) {
  StartBridge({Target(sim.Port()), "--qos", "1"});
  auto lastSeqOf = [&](const std::vector<MqttMessage>& all) {
    uint64_t last = 0;
    for (const auto& m : all)
      if (m.topic == Topic("ranging")) last = std::max<uint64_t>(last, Parse(m.payload).value("seq", 0ull));
    return last;
  };
  ASSERT_TRUE(inbox.WaitUntil([&](auto& all) { return lastSeqOf(all) >= 10; }, 10s));

  broker.Kill();
  ASSERT_TRUE(watcher.WaitConnected(Clock::now() + 10s, false));
  const uint64_t before = lastSeqOf(inbox.Take());
  ASSERT_TRUE(broker.Start());
  // The bridge reconnects by itself and the stream goes on.
  ASSERT_TRUE(inbox.WaitUntil([&](auto& all) { return lastSeqOf(all) >= before + 20; }, 20s));

  bridge.Signal(SIGTERM);
  ASSERT_EQ(bridge.Wait(10s), 0);
  // Its account of what it could not deliver.
  uint64_t dropped = 0, lost = 0;
  for (const auto& line : bridge.Lines()) {
    if (line.find("bridge stopped:") == std::string::npos) continue;
    sscanf(line.substr(line.find("confirmed by the broker, ") + 25).c_str(), "%lu", &dropped);
    sscanf(line.substr(line.find("queue, ") + 7).c_str(), "%lu", &lost);
  }
  std::set<uint64_t> seen;
  for (const auto& m : inbox.Take())
    if (m.topic == Topic("ranging")) seen.insert(Parse(m.payload).value("seq", 0ull));
  const uint64_t missing = *seen.rbegin() - seen.size();
  // At QoS 1 the bridge keeps and resends what the broker did not
  // acknowledge; what a broker acknowledged and then died with is its own
  // loss, bounded by what it had in flight towards the subscriber.
  EXPECT_EQ(lost, 0u);
  EXPECT_LE(missing, dropped + lost + 100) << "missing " << missing << " of " << *seen.rbegin();
  RecordProperty("missing", static_cast<int>(missing));
}

// Devices sending far faster than one batch of the bridge's network thread:
// every event reaches the broker, each device's topic in its order, and the
// bridge's closing account says nothing was dropped, lost or left unsent.
TEST_F(BridgeTest, ABurstLargerThanABatchArrivesWholeAndInOrderPerTopic) {
  sim.Stop();
  StartSim(0, 3, "", "", 4000);
  StartBridge({Target(sim.Port(0)), Target(sim.Port(1)), Target(sim.Port(2)), "--qos", "1"});
  auto ranging = [](const MqttMessage& m) { return m.topic.ends_with("/ranging"); };
  ASSERT_TRUE(inbox.WaitUntil([&](auto& all) { return std::count_if(all.begin(), all.end(), ranging) >= 6000; }, 30s));
  bridge.Signal(SIGTERM);
  ASSERT_EQ(bridge.Wait(20s), 0);
  unsigned long events = 0, confirmed = 0, dropped = 1, lost = 1, unsent = 1;
  for (const auto& line : bridge.Lines())
    if (line.find("bridge stopped:") != std::string::npos)
      sscanf(line.substr(line.find("bridge stopped:")).c_str(),
             "bridge stopped: %lu events, %lu messages confirmed by the broker, %lu dropped from a full queue, %lu "
             "lost with a broken connection, %lu unsent",
             &events, &confirmed, &dropped, &lost, &unsent);
  EXPECT_EQ(dropped, 0u);
  EXPECT_EQ(lost, 0u);
  EXPECT_EQ(unsent, 0u);
  ASSERT_GE(events, 6000u);
  ASSERT_TRUE(inbox.WaitUntil(
      [&](auto& all) { return static_cast<unsigned long>(std::count_if(all.begin(), all.end(), ranging)) >= events; },
      30s));
  std::map<std::string, std::vector<uint64_t>> seqs;
  for (const auto& m : inbox.Take())
    if (ranging(m)) seqs[m.topic].push_back(Parse(m.payload).value("seq", 0ull));
  ASSERT_EQ(seqs.size(), 3u);
  size_t total = 0;
  for (const auto& [topic, got] : seqs) {
    total += got.size();
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], i + 1) << topic;
  }
  EXPECT_EQ(total, events);
}

// The bridge's statistics, once a message says `key` is at least `least`.
json StatsWith(Inbox& inbox, const std::string& key, uint64_t least) {
  json found;
  inbox.WaitUntil([&](const std::vector<MqttMessage>& all) {
    for (const auto& m : all) {
      if (m.topic != "ulmara/bridges/b1/stats") continue;
      const json s = Parse(m.payload);
      if (s.value(key, 0ull) >= least) found = s;
    }
    return !found.is_null();
  }, 10s);
  return found;
}

TEST_F(BridgeTest, CallsOverMqttOnlyReadUnlessAllowCallsNamesThemAGroupOrAll) {
  const std::string color = R"({"ubColorIndex":2,"ubColorR":255,"ubColorG":128,"ubColorB":0})";
  const std::string pattern = R"({"ubPatternIndex":1,"ubRiseDuration":1,"ubOnHoldDuration":1,"ubFallDuration":1,)"
                              R"("ubOffDuration":1,"ubLuminosity":100,"ubIterations":1})";
  struct Call {
    const char* command;
    std::string body;
    bool carried;
  };
  struct Case {
    std::vector<std::string> options;
    std::vector<Call> calls;
  } cases[] = {
      {{},
       {{"GetTime", "{}", true},
        {"GetColor", R"({"ubColorIndex":2})", true},
        {"GetTemperature", R"({"enTemperatureSensor":"TS_DW1000A"})", true},
        {"SetColor", color, false},
        {"SetTime", R"({"udwTime":5})", false},
        {"Reboot", "{}", false},
        {"SetFactoryDefault", "{}", false},
        {"FirmwareUpdateFlash", "{}", false},
        {"SetNetworkInformation", R"({"rgubIPAddress":"10.0.0.9"})", false},
        {"DW1000StartTxBlink", R"({"enDW1000Number":0,"enChannelMode":0})", false}}},
      {{"--allow-calls", "SetColor,SetTime"},
       {{"SetColor", color, true}, {"SetTime", R"({"udwTime":4096})", true}, {"SetPattern", pattern, false},
        {"GetTime", "{}", true}, {"Reboot", "{}", false}}},
      {{"--allow-calls", "led"},
       {{"SetColor", color, true}, {"SetPattern", pattern, true}, {"SetTime", R"({"udwTime":4096})", false}}},
      {{"--allow-calls", "all"}, {{"SetTime", R"({"udwTime":4096})", true}, {"SetColor", color, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.options));
    inbox.Clear();
    std::vector<std::string> args = {Target(sim.Port())};
    args.insert(args.end(), c.options.begin(), c.options.end());
    StartBridge(args);
    ASSERT_FALSE(inbox.WaitFor(Topic("status"), "online", 10s).empty());
    Inbox answers;
    MqttClient requester{FastClient(broker.port())};
    ASSERT_TRUE(SubscribeAndProbe(requester, answers, "answers/#", "answers/probe"));
    uint64_t refused = 0;
    for (const auto& call : c.calls) {
      SCOPED_TRACE(call.command);
      answers.Clear();
      requester.Publish({Topic(std::string("call/") + call.command), call.body, 1, false, "answers/me", "c"});
      ASSERT_TRUE(answers.WaitCount(1, 10s));
      const json answer = Parse(answers.Take()[0].payload);
      const std::string error = answer.value("error", "");
      if (call.carried) {
        EXPECT_EQ(error.find("--allow-calls"), std::string::npos) << answer.dump();
        EXPECT_EQ(answer.value("command", ""), call.command) << answer.dump();
      } else {
        ++refused;
        EXPECT_EQ(answer.value("exit", 0), 1) << answer.dump();
        EXPECT_NE(error.find("--allow-calls " + std::string(call.command)), std::string::npos) << answer.dump();
      }
    }
    // Counted apart from malformed requests.
    const json stats = StatsWith(inbox, "calls", c.calls.size());
    EXPECT_EQ(stats.value("refused", 99ull), refused) << stats.dump();
    EXPECT_EQ(stats.value("badCalls", 99ull), 0u) << stats.dump();
    bridge.Signal(SIGTERM);
    ASSERT_EQ(bridge.Wait(10s), 0);
    // Its last statistics come before this: none can reach the next case.
    ASSERT_FALSE(inbox.WaitFor("ulmara/bridges/b1/status", "the bridge stopped", 10s).empty());
  }
  // A word that is neither a command nor a group stops the bridge before it starts.
  Process typo;
  ASSERT_TRUE(typo.Start({ULMARA_TOOL, "bridge", "--mqtt", broker.Url(), Target(sim.Port()), "--allow-calls",
                          "GetTime,SetColr"}));
  EXPECT_EQ(typo.Wait(10s), 1);
  EXPECT_TRUE(typo.WaitFor("did you mean SetColor", 1s)) << testing::PrintToString(typo.Lines());
}

TEST_F(BridgeTest, ResponseTopicsInTheBridgesTreeOrWithWildcardsAreRefusedOnTheResultTopic) {
  StartBridge({Target(sim.Port())});
  ASSERT_FALSE(inbox.WaitFor(Topic("status"), "online", 10s).empty());
  Inbox answers;
  MqttClient requester{FastClient(broker.port())};
  ASSERT_TRUE(SubscribeAndProbe(requester, answers, "#", "answers/probe"));
  const struct Case {
    std::string topic;
    bool accepted;
  } cases[] = {
      {"answers/me", true},
      {"victim/anything", true},
      {"ulmara2/answers", true},
      {"ulmara/bridges/b1/status", false},
      {"ulmara/bridges/b1/stats", false},
      {Topic("status"), false},
      {Topic("result/GetTime"), false},
      {"ulmara/devices/other/call/Reboot", false},
      {"ulmara/tags/T1/position", false},
      {"ulmara/tags", false},
      {"ulmara", false},
      {"ulmara/answers", false},
      {"answers/+/x", false},
      {"answers/#", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic);
    answers.Clear();
    requester.Publish({Topic("call/GetTime"), "{}", 1, false, c.topic, "corr"});
    const std::string where = c.accepted ? c.topic : Topic("result/GetTime");
    ASSERT_TRUE(answers.WaitUntil([&](const std::vector<MqttMessage>& all) {
      for (const auto& m : all)
        if (m.topic == where && m.correlationData == "corr") return true;
      return false;
    }, 10s));
    for (const auto& m : answers.Take()) {
      if (m.correlationData != "corr" || m.topic == Topic("call/GetTime")) continue;  // not the request itself
      EXPECT_EQ(m.topic, where);
      const json answer = Parse(m.payload);
      if (c.accepted) {
        EXPECT_EQ(answer.value("command", ""), "GetTime") << m.payload;
      } else {
        EXPECT_EQ(answer.value("exit", 0), 1) << m.payload;
        EXPECT_NE(answer.value("error", "").find("response topic"), std::string::npos) << m.payload;
      }
    }
  }
  const json stats = StatsWith(inbox, "calls", std::size(cases));
  EXPECT_EQ(stats.value("badCalls", 0ull), 11u) << stats.dump();
}

std::string SiteFile() {
  const std::string path = MakeTempDir("ulmara-site") + "/site.json";
  std::ofstream(path) << SquareSite();
  return path;
}

TEST_F(BridgeTest, LocationWorkersShareTheTagsAndEachTagHasOneWorker) {
  sim.Stop();
  const std::string site = SiteFile();
  StartSim(0, 2, site);  // two devices report the same tags: a tag's measurements arrive from both
  Process workers[2];
  for (int k = 0; k < 2; ++k)
    ASSERT_TRUE(workers[k].Start({ULMARA_TOOL, "locate", "--mqtt", broker.Url(), "--site", site, "--shard",
                                  std::to_string(k) + "/2"}));
  // The view of the tags topics, as a dashboard would run it.
  Process view;
  ASSERT_TRUE(view.Start({ULMARA_TOOL, "view", "--mqtt", broker.Url(), "--site", site, "--http", "127.0.0.1:0"}));
  std::string url;
  ASSERT_TRUE(view.WaitUntil([&](const std::vector<std::string>& lines) {
    for (const auto& line : lines)
      if (const size_t at = line.find("live view on "); at != std::string::npos) url = line.substr(at + 13);
    return !url.empty();
  }, 20s));
  StartBridge({Target(sim.Port(0)), Target(sim.Port(1))});
  std::map<std::string, std::set<std::string>> sources;  // tag -> workers that located it
  std::vector<json> fixes;
  ASSERT_TRUE(inbox.WaitUntil([&](auto& all) {
    sources.clear();
    fixes.clear();
    for (const auto& m : all) {
      if (m.topic != "ulmara/tags") continue;
      fixes.push_back(Parse(m.payload));
      sources[fixes.back().value("tag", "")].insert(fixes.back().value("source", ""));
    }
    return sources.size() >= 3 && fixes.size() >= 30;
  }, 30s));
  std::set<std::string> workersSeen;
  for (const auto& [tag, who] : sources) {
    EXPECT_EQ(who.size(), 1u) << tag;
    workersSeen.insert(who.begin(), who.end());
  }
  EXPECT_EQ(workersSeen.size(), 2u);
  for (const json& fix : fixes) {
    ASSERT_TRUE(fix.contains("x")) << fix.dump();
    EXPECT_EQ(fix["z"], 1.0);
    EXPECT_GE(fix["metrics"]["latency_ms"].get<double>(), 0);
    EXPECT_EQ(fix["cov"].size(), 3u);
  }
  // The per-tag topic carries the same fixes.
  const std::string tag = fixes.front()["tag"];
  EXPECT_FALSE(inbox.WaitFor("ulmara/tags/" + tag + "/position", tag, 10s).empty());
  // The view has every tag the workers located.
  const size_t colon = url.rfind(':');
  const int port = std::stoi(url.substr(colon + 1));
  const HttpAnswer res = HttpGet(port, "/state");
  ASSERT_EQ(res.status, 200);
  const json state = Parse(res.body);
  EXPECT_EQ(state["site"]["anchors"].size(), 4u);
  EXPECT_EQ(state["tags"].size(), sources.size()) << res.body;
  EXPECT_NE(HttpGet(port, "/").body.find("<svg id=\"map\""), std::string::npos);
  view.Signal(SIGTERM);
  EXPECT_EQ(view.Wait(10s), 0);
  for (auto& w : workers) {
    w.Signal(SIGTERM);
    EXPECT_EQ(w.Wait(10s), 0);
  }
}

// t within a second of the wall clock `now`, and ts the same time spelled in RFC 3339.
void ExpectNearWallClock(const json& j, double now) {
  ASSERT_TRUE(j.is_object() && j["t"].is_number() && j["ts"].is_string()) << j.dump();
  EXPECT_NEAR(j["t"].get<double>(), now, 1.0) << j.dump();
  EXPECT_NEAR(Rfc3339Seconds(j["ts"]), j["t"].get<double>(), 1e-3) << j.dump();
}

// The bridge with a site: fixes, zone events and each tag's zones, all in
// wall-clock time, on MQTT and the live view's stream; rates of fixes per second.
TEST_F(BridgeTest, FixesAndZoneEventsCarryWallClockTimesAndRatesOfFixes) {
  sim.Stop();
  const std::string site = MakeTempDir("ulmara-zones") + "/site.json";
  std::ofstream(site) << SquareSite(kEastZone);  // the tags walk around the middle, crossing x = 10 m within seconds
  {
    // Rounds of every tag at 10 Hz; a measurement lost now and then leaves a
    // round to close at its time-out, the next one at once.
    Ulmara::sim::SimConfig config;
    config.port = 0;
    config.rangingHz = 10;
    std::string error;
    ASSERT_TRUE(Ulmara::sim::ParseSiteOption("--site", site.c_str(), config.site, error)) << error;
    ASSERT_TRUE(Ulmara::sim::ParseSiteOption("--dropout", "0.1", config.site, error)) << error;
    ASSERT_TRUE(sim.Start(config, &error)) << error;
    firstPort = sim.Port(0);
  }
  StartBridge({Target(sim.Port()), "--site", site, "--http", "127.0.0.1:0", "--range-sigma", "0.1"});
  std::string event, zones;
  ASSERT_TRUE(inbox.WaitUntil([&](auto& all) {
    for (const auto& m : all) {
      if (m.topic == "ulmara/zones/east/events") event = m.payload;
      if (m.topic.starts_with("ulmara/tags/") && m.topic.ends_with("/zone")) zones = m.payload;
    }
    return !event.empty() && !zones.empty();
  }, 30s));
  ExpectNearWallClock(Parse(event), WallNow());
  ExpectNearWallClock(Parse(zones), WallNow());
  const json e = Parse(event);
  EXPECT_EQ(e["event"], "zone");
  EXPECT_EQ(e["zone"], "east");
  EXPECT_EQ(e["action"], "enter");
  EXPECT_EQ(Parse(zones)["zones"], json::array({"east"}));
  // The tag's zones are retained: a client that comes later is told.
  {
    Inbox lateInbox;
    MqttClient late{FastClient(broker.port())};
    ASSERT_TRUE(SubscribeAndProbe(late, lateInbox, "ulmara/tags/+/zone", "ulmara/tags/probe/zone"));
    EXPECT_FALSE(lateInbox.WaitFor("ulmara/tags/" + e["tag"].get<std::string>() + "/zone", "zones", 10s).empty());
  }

  // A fresh fix of every tag, seconds of rounds after the start: its rate is that of the rounds.
  inbox.Clear();
  std::map<std::string, json> latest;
  size_t seen = 0;  // each message parsed once: the predicate runs at every arrival
  ASSERT_TRUE(inbox.WaitUntil([&](auto& all) {
    for (; seen < all.size(); ++seen)
      if (all[seen].topic.ends_with("/position")) latest[all[seen].topic] = Parse(all[seen].payload);
    return latest.size() >= 3 && all.size() >= 1200;  // some three seconds of rounds
  }, 30s));
  // Checked as it arrived: the newest fix is a round or two old.
  const double now = WallNow();
  json newest;
  for (const auto& [topic, fix] : latest)
    if (newest.is_null() || fix["t"] > newest["t"]) newest = fix;
  ExpectNearWallClock(newest, now);
  for (const auto& [topic, fix] : latest) {
    // Fixes per second, a lost round fewer: a mean of 1 / interval between
    // publications read 11-12 Hz here, the rounds that closed at their time-out
    // followed by ones that closed at once.
    const double rate = fix["metrics"]["rate_hz"];
    EXPECT_GT(rate, 8.5) << fix.dump();
    EXPECT_LT(rate, 11) << fix.dump();
  }

  // The live view's stream carries the same times.
  int port = 0;
  ASSERT_TRUE(bridge.WaitUntil([&](const std::vector<std::string>& lines) {
    for (const auto& line : lines)
      if (const size_t at = line.find("live view on "); at != std::string::npos)
        port = std::stoi(line.substr(line.rfind(':') + 1));
    return port != 0;
  }, 20s));
  const std::string batch = NextEventData(port, "batch", [](const std::string& data) {
    const json j = json::parse(data, nullptr, false);
    return j.is_object() && j["fixes"].is_array() && !j["fixes"].empty();
  });
  ASSERT_FALSE(batch.empty());
  ExpectNearWallClock(Parse(batch)["fixes"].back(), WallNow());
}

}  // namespace
