// The tool against a simulated device in this process: calls with their
// answers parsed back, event streams, a pcap capture read by tshark, the
// firmware sequence and the exit codes that need a device.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "scene.hpp"
#include "sim_server.hpp"
#include "tool_runner.hpp"

namespace ulmara_test {
namespace {

using nlohmann::json;
using Ulmara::sim::SimConfig;
using Ulmara::sim::SimServer;

/// One simulated device on a free loopback port for the whole test.
class Device {
 public:
  explicit Device(SimConfig config = {}) {
    config.host = "127.0.0.1";
    config.port = 0;
    std::string error;
    if (!_sim.Start(config, &error)) throw std::runtime_error("simulator: " + error);
  }
  ~Device() { _sim.Stop(); }
  std::string Target() const { return "tcp://127.0.0.1:" + std::to_string(_sim.Port()); }
  SimServer& Sim() { return _sim; }

 private:
  SimServer _sim;
};

SimConfig WithFault(const std::string& fault) {
  SimConfig config;
  std::string error;
  if (!Ulmara::sim::ParseFault(fault, config.faults, error)) throw std::runtime_error(error);
  return config;
}

ToolResult Call(const std::string& target, std::vector<std::string> args) {
  args.insert(args.begin(), {"call", target});
  args.push_back("--json");
  return RunTool(args);
}

/// The one answer object of a successful call.
json Answer(const std::string& target, const std::vector<std::string>& args) {
  const ToolResult result = Call(target, args);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  const auto lines = result.JsonLines();
  EXPECT_EQ(lines.size(), 1u) << result.out;
  return lines.empty() ? json() : lines[0];
}

std::string TempPath(const std::string& name) {
  return ::testing::TempDir() + "ulmara_cli_" + std::to_string(getpid()) + "_" + name;
}

struct PairCase {
  std::vector<std::string> set;
  std::vector<std::string> get;
  json expected;  // members the getter's answer must hold
};

TEST(CliCall, EachGroupsGetterReadsBackWhatItsSetterWrote) {
  Device device;
  const PairCase cases[] = {
      {{"SetSNTPServer", "rgubSNTPServer=0a:00:00:01"}, {"GetSNTPServer"}, {{"rgubSNTPServer", "0a000001"}}},
      {{"SetSerialNumber", "sSerialNumber=SN-42"}, {"GetSerialNumber"}, {{"sSerialNumber", "SN-42"}}},
      {{"SetRangingRoleDW1000A", "enRangingRole=RR_Listener"},
       {"GetRangingRoleDW1000A"},
       {{"enRangingRole", "RR_Listener"}}},
      {{"SetRangingRoleDW1000B", "enRangingRole=1"}, {"GetRangingRoleDW1000B"}, {{"enRangingRole", "RR_Tag"}}},
      {{"SetBackboneNodeTable", "rgstMAC64=0011223344556677,8899AABBCCDDEEFF"},
       {"GetBackboneNodeTable"},
       {{"rgstMAC64", {"0011223344556677", "8899aabbccddeeff"}}}},
      {{"AT86SetRole", "enBackboneRole=BR_Gateway"}, {"AT86GetRole"}, {{"enBackboneRole", "BR_Gateway"}}},
      {{"SetTransponderConfiguration", "ubZoneNumber=3", "ubRangingTrigger=1", "ubSensitivity=2",
        "ubAccelerationMinimumMovementEvents=4", "uwAccelerationMinimumNoMovementDuration=0x1234",
        "udwTimerValue=100000", "bHeartbeatEnabled=2"},
       {"GetTransponderConfiguration"},
       {{"ubZoneNumber", 3}, {"uwAccelerationMinimumNoMovementDuration", 0x1234}, {"bHeartbeatEnabled", 255}}},
      {{"DW1000SetCalibrationTxPower", "enDW1000Number=DWN_DW1000B", "enChannelMode=CM_ChannelMode3",
        "udwTxPower=0x1F1F1F1F"},
       {"DW1000GetCalibrationTxPower", "enDW1000Number=DWN_DW1000B", "enChannelMode=CM_ChannelMode3"},
       {{"enDW1000Number", "DWN_DW1000B"}, {"enChannelMode", "CM_ChannelMode3"}, {"udwTxPower", 0x1F1F1F1F}}},
      {{"UWBSetPhaseCorrection", "sbPhaseCorrection=-5"}, {"UWBGetPhaseCorrection"}, {{"sbPhaseCorrection", -5}}},
      {{"SetColor", "ubColorIndex=2", "ubColorR=255", "ubColorG=0x80", "ubColorB=1"},
       {"GetColor", "ubColorIndex=2"},
       {{"ubColorIndex", 2}, {"ubColorR", 255}, {"ubColorG", 128}, {"ubColorB", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set.front());
    const json set = Answer(device.Target(), c.set);
    EXPECT_EQ(set["command"], c.set.front());
    EXPECT_TRUE(set["relay"].is_null());
    EXPECT_EQ(set["enTVLResultFlag"], "TVLRF_NoError");
    const json got = Answer(device.Target(), c.get);
    EXPECT_EQ(got["command"], c.get.front());
    for (const auto& [name, value] : c.expected.items()) EXPECT_EQ(got[name], value) << name;
  }
}

TEST(CliCall, AnswerObjectsFollowTheDocumentedShape) {
  Device device;
  // The result starts with command, relay and flag, in that order.
  const ToolResult time = Call(device.Target(), {"GetTime"});
  ASSERT_EQ(time.exitCode, 0) << time.err;
  EXPECT_EQ(time.out.rfind("{\"command\":\"GetTime\",\"relay\":null,\"enTVLResultFlag\":\"TVLRF_NoError\",", 0), 0u)
      << time.out;

  const json relayed = Answer(
      device.Target(), {"GetTime", "--relay", "0102030405060708,1112131415161718,2122232425262728"});
  EXPECT_EQ(relayed["relay"], json({{"stSourceAddress", "0102030405060708"},
                                    {"stRelayAddress", "1112131415161718"},
                                    {"stDestinationAddress", "2122232425262728"}}));

  const json custom = Answer(device.Target(), {"CustomCommand", "ubCommandId=0x0123", "rgubData=de:ad:be:ef"});
  EXPECT_EQ(custom["ubResultCommandId"], 0x8123);
  // The echo starts with the device's flag byte: the data carries no flag of its own.
  EXPECT_EQ(custom["rgubData"], "00deadbeef");
  EXPECT_FALSE(custom.contains("enTVLResultFlag"));

  const json info = Answer(device.Target(), {"GetNetworkInformation"});
  EXPECT_EQ(info["rgubIPAddress"], "7f000001");
  EXPECT_EQ(info["rgubMAC"].get<std::string>().size(), 12u);

  // Without --json: one readable line.
  const ToolResult human = RunTool({"call", device.Target(), "SetSNTPServer", "rgubSNTPServer=0a000001"});
  EXPECT_EQ(human.exitCode, 0) << human.err;
  EXPECT_EQ(human.out, "SetSNTPServer TVLRF_NoError\n");
}

TEST(CliCall, ADeviceFlagOtherThanNoErrorIsFourAndNamed) {
  Device device(WithFault("error:GetTime:4"));
  const ToolResult result = Call(device.Target(), {"GetTime"});
  EXPECT_EQ(result.exitCode, 4);
  EXPECT_NE(result.err.find("TVLRF_ParameterError"), std::string::npos) << result.err;
  const auto lines = result.JsonLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["enTVLResultFlag"], "TVLRF_ParameterError");
}

TEST(CliCall, ReachesADeviceOnItsSerialLine) {
  SimConfig config;
  config.pty = true;
  Device device(config);
  const json answer = Answer("serial://" + device.Sim().PtyPath(), {"GetSerialNumber"});
  EXPECT_EQ(answer["enTVLResultFlag"], "TVLRF_NoError");
  EXPECT_FALSE(answer["sSerialNumber"].get<std::string>().empty());
}

std::set<uint64_t> SceneAddresses(SimServer& sim) {
  Ulmara::sim::Scene scene(sim.Device().Identity());
  std::set<uint64_t> addresses;
  auto add = [&](const Ulmara::tMAC64& mac) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = value << 8 | mac.rgubMAC64()[static_cast<size_t>(i)];
    addresses.insert(value);           // an extended address
    addresses.insert(value & 0xFFFF);  // the short address of the same node
  };
  for (const auto& tag : scene.Tags()) add(tag);
  for (const auto& anchor : scene.Anchors()) add(anchor);
  return addresses;
}

TEST(CliListen, StreamsExactlyCountEventsOfTheChosenKinds) {
  SimConfig config;
  config.rangingHz = 200;
  config.uwbHz = 200;
  config.bbHz = 200;
  Device device(config);
  struct ListenCase {
    std::string flag;
    std::string event;
  };
  for (const ListenCase& c : {ListenCase{"--ranging", "RangingData"}, ListenCase{"--uwb", "SnifferDataUWB"},
                              ListenCase{"--bb", "SnifferDataBB"}}) {
    SCOPED_TRACE(c.flag);
    const ToolResult result = RunTool({"listen", device.Target(), c.flag, "--count", "7", "--json"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    const auto lines = result.JsonLines();
    ASSERT_EQ(lines.size(), 7u) << result.out;
    for (const auto& line : lines) {
      EXPECT_EQ(line["event"], c.event);
      if (c.event == "RangingData") {
        EXPECT_EQ(line["rgubTagID"].get<std::string>().size(), 16u);
      } else {
        EXPECT_EQ(line["enTVLResultFlag"], "TVLRF_NoError");
      }
      if (c.event == "SnifferDataUWB") {
        EXPECT_FALSE(line["raw"].get<std::string>().empty());
        EXPECT_TRUE(line["stBlink"].is_object());
      }
    }
  }
}

TEST(CliListen, ALostConnectionIsReportedAsPortClosedAndFive) {
  SimConfig config = WithFault("close:3");
  config.rangingHz = 100;
  Device device(config);
  const ToolResult result = RunTool({"listen", device.Target(), "--json"});
  EXPECT_EQ(result.exitCode, 5) << result.err;
  const auto lines = result.JsonLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), json({{"event", "PortClosed"}}));
  EXPECT_EQ(lines.size(), 4u);  // three events, then the close
}

std::string Tshark() {
  for (const char* path : {"/usr/bin/tshark", "/usr/local/bin/tshark"})
    if (access(path, X_OK) == 0) return path;
  return "";
}

std::vector<std::string> ReadLines(FILE* pipe) {
  std::vector<std::string> lines;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
    std::string line(buffer);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

TEST(CliListen, PcapCaptureDecodesAsIeee802154WithTheSniffedSources) {
  const std::string tshark = Tshark();
  if (tshark.empty()) GTEST_SKIP() << "tshark is not installed";
  SimConfig config;
  config.uwbHz = 200;
  Device device(config);
  const std::string pcap = TempPath("capture.pcap");
  const ToolResult result = RunTool({"listen", device.Target(), "--uwb", "--count", "12", "--json", "--pcap", pcap});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const auto events = result.JsonLines();
  ASSERT_EQ(events.size(), 12u);

  // The file path is ours (a temporary name), so the shell sees nothing from outside.
  const std::string command = tshark + " -r '" + pcap +
                              "' -T fields -E separator=, -e frame.protocols -e wpan.fcs_ok -e wpan.src64 "
                              "-e wpan.src16 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  const auto rows = ReadLines(pipe);
  ASSERT_EQ(pclose(pipe), 0);
  std::remove(pcap.c_str());

  ASSERT_EQ(rows.size(), events.size());
  const std::set<uint64_t> expected = SceneAddresses(device.Sim());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i]);
    std::vector<std::string> fields;
    std::stringstream split(rows[i]);
    for (std::string field; std::getline(split, field, ',');) fields.push_back(field);
    fields.resize(4);
    EXPECT_NE(fields[0].find("wpan"), std::string::npos);
    EXPECT_TRUE(fields[1] == "1" || fields[1] == "True") << "FCS not accepted";
    std::string source = fields[2].empty() ? fields[3] : fields[2];
    std::erase(source, ':');
    ASSERT_FALSE(source.empty());
    const uint64_t address = std::stoull(source, nullptr, 16);
    // tshark shows the same source the tool decoded, and it is a node of the scene.
    EXPECT_EQ(address, events[i]["ulwSourceAddress"].get<uint64_t>());
    EXPECT_TRUE(expected.count(address)) << std::hex << address;
  }
}

std::string WriteImage(size_t size) {
  const std::string path = TempPath("image_" + std::to_string(size) + ".bin");
  std::ofstream file(path, std::ios::binary);
  for (size_t i = 0; i < size; ++i) file.put(static_cast<char>(i * 7 + 3));
  return path;
}

TEST(CliFirmware, UpdatesInChunksAndNamesTheStepThatFails) {
  const std::string image = WriteImage(5000);  // not a multiple of the device's chunk size
  {
    Device device;
    const ToolResult first = RunTool({"firmware", device.Target(), image});
    EXPECT_EQ(first.exitCode, 0) << first.err;
    EXPECT_NE(first.out.find("5000/5000 bytes (100%)"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("flashed 5000 bytes"), std::string::npos) << first.out;
    // A second update before the reboot is refused by the device at the first step.
    const ToolResult second = RunTool({"firmware", device.Target(), image});
    EXPECT_EQ(second.exitCode, 4);
    EXPECT_NE(second.err.find("firmware prepare failed: the device answered TVLRF_RebootNeededFirst"),
              std::string::npos)
        << second.err;
  }
  {
    Device device(WithFault("error:FirmwareUpdateTransmitData:5"));
    const ToolResult result = RunTool({"firmware", device.Target(), image});
    EXPECT_EQ(result.exitCode, 4);
    EXPECT_NE(result.err.find("firmware transmit at offset 0 failed: the device answered TVLRF_SequenceError"),
              std::string::npos)
        << result.err;
  }
  {
    Device device(WithFault("error:FirmwareUpdateFlash:7"));
    const ToolResult result = RunTool({"firmware", device.Target(), image, "--timeout", "2"});
    EXPECT_EQ(result.exitCode, 4);
    EXPECT_NE(result.err.find("firmware flash failed: the device answered TVLRF_WrongFirmwareImage"),
              std::string::npos)
        << result.err;
  }
  std::remove(image.c_str());
}

TEST(CliDemo, ShowsTheIdentityThenRangingPerTagAndAnchor) {
  const ToolResult result = RunTool({"demo", "--seconds", "1"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  for (const char* part : {"Simulated device on tcp://127.0.0.1:", "network", "MACs", "firmware", "serial",
                           "tag               anchor", "ranging events over"})
    EXPECT_NE(result.out.find(part), std::string::npos) << part << "\n" << result.out;
}

}  // namespace
}  // namespace ulmara_test
