// `ulmara bridge` run as a service: its config file, the lines it logs when
// a device or the broker goes and comes back, and SIGHUP reading the devices
// file again; between simulated devices and a real mosquitto.
#include <csignal>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>

#include "bridge_names.hpp"
#include "broker.hpp"
#include "inbox.hpp"
#include "sim_server.hpp"

using namespace ulmara_cli;
using namespace ulmara_test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::trunc);
  file << text;
}

size_t Count(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; }));
}

size_t CountLines(Process& process, const std::string& text) { return Count(process.Lines(), text); }

std::string Joined(Process& process) {
  std::string all;
  for (const auto& line : process.Lines()) all += line + "\n";
  return all;
}

size_t CountMessages(const std::vector<MqttMessage>& all, const std::string& topic, const std::string& text) {
  return static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](const MqttMessage& m) {
    return m.topic == topic && m.payload.find(text) != std::string::npos;
  }));
}

// Every key with a value it refuses: the start stops, naming the file, the
// line and the reason. Files are checked where they are opened (a value that
// names no file fails there, with the system's reason), so theirs is the
// empty value. No broker is needed: nothing gets that far.
TEST(BridgeConfig, EveryKeyABadValueAnUnknownKeyOrAMalformedLineStopsTheStartNamingItsLine) {
  const std::string dir = MakeTempDir("ulmara-bridge-config");
  struct Case {
    std::string line;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"mqtt = http://127.0.0.1", "mqtt: "},
      {"credentials =", "credentials has no value"},
      {"cafile =", "cafile has no value"},
      {"capath =", "capath has no value"},
      {"cert =", "cert has no value"},
      {"key =", "key has no value"},
      {"client-id =", "client-id has no value"},
      {"mqtt311 = maybe", "mqtt311: \"maybe\" is not true or false"},
      {"queue = 0", "queue: \"0\" is not a number from 1 to 100000000"},
      {"queue = 1.5", "queue: \"1.5\" is not a whole number"},
      {"target = tcp://", "target: bad target"},
      {"devices =", "devices has no value"},
      {"shard = 2/2", "shard: bad shard \"2/2\""},
      {"prefix = a/+", "prefix: --prefix must be a topic without wildcards"},
      {"qos = 2", "qos: \"2\" is not 0 or 1"},
      {"id =", "id has no value"},
      {"call-timeout = 0", "call-timeout: \"0\" is not a number of seconds above 0"},
      {"call-timeout = soon", "call-timeout: \"soon\" is not a number"},
      {"allow-calls = led,fly", "allow-calls: --allow-calls: \"fly\" is no command and no group"},
      {"stats = -1", "stats: \"-1\" is not a number"},
      {"site =", "site has no value"},
      {"filter = fast", "filter: \"fast\" is not none, kalman or measurements"},
      {"smooth-rounds = 9", "smooth-rounds: \"9\" is not a number from 0 to 8"},
      {"smooth-rounds = 1.5", "smooth-rounds: \"1.5\" is not a whole number"},
      {"range-sigma = 0", "range-sigma: \"0\" is not a number above 0"},
      {"tdoa-sigma = -1", "tdoa-sigma: \"-1\" is not a number from 0 to 1000000"},
      {"phase-sigma = wide", "phase-sigma: \"wide\" is not a number"},
      {"http =", "http has no value"},
      {"qoss = 1", "unknown key \"qoss\" (did you mean qos?)"},
      {"just words", "expected KEY = VALUE, found \"just words\""},
      {"id = a\nid = b", "id is given twice (first on line 3)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string path = dir + "/bridge.conf";
    // A comment and a blank line before it: the line number is the bad line's own.
    WriteFile(path, "# a bridge\n\n" + c.line + "\n");
    Process tool;
    ASSERT_TRUE(tool.Start({ULMARA_TOOL, "bridge", "--config", path}));
    EXPECT_EQ(tool.Wait(30s), 1);
    const size_t line = c.line.find('\n') == std::string::npos ? 3 : 4;
    EXPECT_NE(Joined(tool).find(path + ":" + std::to_string(line) + ": " + c.reason), std::string::npos)
        << Joined(tool);
  }
  // A file that is not there is said as such, not taken as empty.
  Process missing;
  ASSERT_TRUE(missing.Start({ULMARA_TOOL, "bridge", "--config", dir + "/none.conf"}));
  EXPECT_EQ(missing.Wait(30s), 1);
  EXPECT_NE(Joined(missing).find("the bridge's config file"), std::string::npos) << Joined(missing);
}

/// A broker, a simulator and a client watching everything under ulmara/.
class BridgeServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(broker.Start());
    ASSERT_TRUE(SubscribeAndProbe(watcher, inbox, "#", "probe"));
  }
  void StartSim(uint16_t port, unsigned devices = 1) {
    Ulmara::sim::SimConfig config;
    config.port = port;
    config.devices = devices;
    config.rangingHz = 20;
    std::string error;
    ASSERT_TRUE(sim.Start(config, &error)) << error;
  }

  Broker broker;
  Ulmara::sim::SimServer sim;
  Inbox inbox;  // before its client: the client's thread fills it until the client is gone
  MqttClient watcher{FastClient(broker.port())};
  Process bridge;
};

// Every key read from the file, and the command line winning over it: the
// topics carry the file's prefix and QoS, the bridge is named as the command
// line names it, and both the file's target and its devices file's device
// come online.
TEST_F(BridgeServiceTest, TheConfigFileSetsEveryOptionAndTheCommandLineWins) {
  StartSim(0, 2);
  const std::string dir = MakeTempDir("ulmara-bridge-config");
  WriteFile(dir + "/devices.txt", Target(sim.Port(1)) + " second\n");
  WriteFile(dir + "/credentials", "user\npassword\n");
  WriteFile(dir + "/bridge.conf",
            "# hall 1\n"
            "mqtt = " + broker.Url() + "\n"
            "credentials = " + dir + "/credentials\n"
            "client-id = hall1\n"
            "mqtt311 = false\n"
            "queue = 5000\n"
            "target = " + Target(sim.Port(0)) + "\n"
            "devices = " + dir + "/devices.txt\n"
            "shard = 0/1\n"
            "prefix = plant\n"
            "qos = 1\n"
            "id = from-file\n"
            "call-timeout = 2\n"
            "allow-calls = led\n"
            "stats = 0.2\n");
  ASSERT_TRUE(bridge.Start({ULMARA_TOOL, "bridge", "--config", dir + "/bridge.conf", "--id", "from-line"}));
  const std::string first = "plant/devices/" + DeviceName(sim.Port(0));
  EXPECT_FALSE(inbox.WaitFor(first + "/status", "\"from-line\"", 20s).empty()) << Joined(bridge);
  EXPECT_FALSE(inbox.WaitFor("plant/devices/second/status", "online", 20s).empty()) << Joined(bridge);
  EXPECT_FALSE(inbox.WaitFor("plant/bridges/from-line/stats", "events", 20s).empty());
  ASSERT_FALSE(inbox.WaitFor(first + "/ranging", "RangingData", 20s).empty());
  for (const auto& m : inbox.Take())
    if (m.topic == first + "/ranging") {
      EXPECT_EQ(m.qos, 1);
    }
  // A call the file allows (led), answered within the file's timeout.
  MqttMessage call;
  call.topic = "plant/devices/second/call/SetColor";
  call.payload = R"({"ubColorIndex":2,"ubColorR":255,"ubColorG":128,"ubColorB":0})";
  call.qos = 1;
  watcher.Publish(call);
  const json answer = Parse(inbox.WaitFor("plant/devices/second/result/SetColor", "{", 20s));
  EXPECT_EQ(answer.value("command", ""), "SetColor") << answer.dump();
  bridge.Signal(SIGTERM);
  EXPECT_EQ(bridge.Wait(20s), 0);
  EXPECT_EQ(CountLines(bridge, "from-file"), 0u);
}

// One line when a device goes, one when it returns, and the same for the
// broker; none for the attempts in between. The retries are seen happening:
// each failed one republishes the device's status, and each attempt to reach
// the broker is a connection accepted by the relay in front of it.
TEST_F(BridgeServiceTest, EachChangeOfStateIsLoggedOnceAndRetriesOfAnUnchangedStateNever) {
  StartSim(0);
  const uint16_t port = sim.Port();
  const std::string name = DeviceName(port);
  const std::string status = "ulmara/devices/" + name + "/status";
  Relay toBroker(broker.port());
  ASSERT_TRUE(bridge.Start({ULMARA_TOOL, "bridge", "--mqtt", "mqtt://127.0.0.1:" + std::to_string(toBroker.port()),
                            "--id", "b1", Target(port)}));
  ASSERT_TRUE(bridge.WaitFor("info: broker: connected to mqtt://127.0.0.1:", 20s)) << Joined(bridge);
  ASSERT_TRUE(bridge.WaitFor("info: device " + name + ": online", 20s)) << Joined(bridge);

  // The device goes away; it is retried, with one line for all of it.
  inbox.Clear();
  sim.Stop();
  ASSERT_TRUE(bridge.WaitFor("warning: device " + name + ": offline: ", 20s)) << Joined(bridge);
  ASSERT_TRUE(inbox.WaitUntil([&](auto& all) { return CountMessages(all, status, "\"offline\"") >= 4; }, 60s));
  EXPECT_EQ(CountLines(bridge, "device " + name + ": offline"), 1u) << Joined(bridge);
  StartSim(port);
  ASSERT_TRUE(bridge.WaitUntil([&](auto& lines) { return Count(lines, "device " + name + ": online") == 2; }, 30s))
      << Joined(bridge);

  // The broker goes away: lost with its reason and when the next attempt
  // comes, then silence through three more attempts.
  broker.Kill();
  ASSERT_TRUE(bridge.WaitFor("warning: broker: connection lost: ", 20s)) << Joined(bridge);
  const size_t accepted = toBroker.Accepted();
  ASSERT_TRUE(toBroker.WaitAccepted(accepted + 3, 60s));
  EXPECT_EQ(CountLines(bridge, "warning: broker: "), 1u) << Joined(bridge);
  EXPECT_EQ(CountLines(bridge, "; reconnecting in "), 1u) << Joined(bridge);
  ASSERT_TRUE(broker.Start());
  ASSERT_TRUE(bridge.WaitUntil([&](auto& lines) { return Count(lines, "info: broker: connected") == 2; }, 60s))
      << Joined(bridge);
  EXPECT_EQ(CountLines(bridge, "warning: broker: "), 1u) << Joined(bridge);
  EXPECT_EQ(CountLines(bridge, "device " + name + ": offline"), 1u) << Joined(bridge);

  // Stopped in good order, the device said offline once more by the bridge itself.
  inbox.Clear();
  bridge.Signal(SIGTERM);
  EXPECT_EQ(bridge.Wait(20s), 0);
  EXPECT_FALSE(inbox.WaitFor(status, "the bridge stopped", 20s).empty());
}

// SIGHUP reads the devices file again: a device added comes online, one
// removed is said offline, and the one kept carries on without a break (its
// status never goes offline and its numbering of events goes on). A file
// that cannot be read changes nothing.
TEST_F(BridgeServiceTest, SighupAddsAndRemovesDevicesWithoutDroppingTheOthers) {
  StartSim(0, 2);
  const std::string dir = MakeTempDir("ulmara-bridge-reload");
  const std::string devices = dir + "/devices.txt";
  WriteFile(devices, Target(sim.Port(0)) + " kept\n");
  ASSERT_TRUE(bridge.Start({ULMARA_TOOL, "bridge", "--mqtt", broker.Url(), "--id", "b1", "--devices", devices}));
  ASSERT_FALSE(inbox.WaitFor("ulmara/devices/kept/status", "online", 20s).empty()) << Joined(bridge);
  ASSERT_FALSE(inbox.WaitFor("ulmara/devices/kept/ranging", "RangingData", 20s).empty());

  const auto keptRanging = [](const std::vector<ulmara_cli::MqttMessage>& all) {
    return std::count_if(all.begin(), all.end(),
                         [](const auto& m) { return m.topic == "ulmara/devices/kept/ranging"; });
  };
  WriteFile(devices, Target(sim.Port(0)) + " kept\n" + Target(sim.Port(1)) + " added\n");
  const auto keptBefore = keptRanging(inbox.Take());
  bridge.Signal(SIGHUP);
  ASSERT_TRUE(bridge.WaitFor("info: device added: added", 20s)) << Joined(bridge);
  EXPECT_FALSE(inbox.WaitFor("ulmara/devices/added/status", "online", 20s).empty()) << Joined(bridge);
  EXPECT_FALSE(inbox.WaitFor("ulmara/devices/added/ranging", "RangingData", 20s).empty());
  EXPECT_FALSE(inbox.WaitFor("ulmara/bridges/b1/status", "\"devices\":2", 20s).empty());
  // The kept one's events go on after the reload: wait for two more of them
  // (on a fast machine the reload takes less than one of its periods).
  EXPECT_TRUE(inbox.WaitUntil([&](const auto& all) { return keptRanging(all) >= keptBefore + 2; }, 20s));
  // The one kept went on as it was: never offline, its events numbered on without a restart.
  uint64_t seq = 0;
  bool online = false;  // before its first connection it is said offline, "not connected yet"
  for (const auto& m : inbox.Take()) {
    if (m.topic == "ulmara/devices/kept/status") {
      if (online) {
        EXPECT_EQ(m.payload.find("offline"), std::string::npos) << m.payload;
      }
      online = online || m.payload.find("\"online\"") != std::string::npos;
    }
    if (m.topic != "ulmara/devices/kept/ranging") continue;
    EXPECT_EQ(Parse(m.payload)["seq"], ++seq);
  }
  EXPECT_GT(seq, 1u);

  WriteFile(devices, Target(sim.Port(1)) + " added\n");
  bridge.Signal(SIGHUP);
  EXPECT_FALSE(inbox.WaitFor("ulmara/devices/kept/status", "removed from the bridge's devices", 20s).empty());
  EXPECT_TRUE(bridge.WaitFor("info: device kept: removed", 20s)) << Joined(bridge);

  // A bad line: refused, and the devices stay as they were.
  WriteFile(devices, "tcp:// broken\n");
  bridge.Signal(SIGHUP);
  EXPECT_TRUE(bridge.WaitFor("warning: reload refused, nothing changed: ", 20s)) << Joined(bridge);
  inbox.Clear();
  EXPECT_FALSE(inbox.WaitFor("ulmara/devices/added/ranging", "RangingData", 20s).empty());

  bridge.Signal(SIGTERM);
  EXPECT_EQ(bridge.Wait(20s), 0);
  EXPECT_FALSE(inbox.WaitFor("ulmara/devices/added/status", "the bridge stopped", 20s).empty());
}

}  // namespace
