// The tool against a simulated device in this process: calls with their
// answers parsed back, event streams, a pcap capture read by tshark, the
// firmware sequence and the exit codes that need a device.

#include <algorithm>
#include <atomic>
#include <csignal>
#include <thread>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "host_text.hpp"
#include "peer.hpp"
#include "test_host.hpp"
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
  // The config arrives by value, so a test's rates and faults are kept while host and port are
  // overwritten. Port 0 makes the system choose a free port, so tests running side by side do not
  // collide. A simulator that does not start throws, which ends the test before any tool run could
  // fail for a misleading reason.
  explicit Device(SimConfig config = {}) {
    config.host = "127.0.0.1";
    config.port = 0;
    std::string error;
    if (!_sim.Start(config, &error)) throw std::runtime_error("simulator: " + error);
  }
  // Stopping here covers each way out of a test, including an ASSERT that returns early. Tests
  // build the device before they run the tool, so it outlives those runs.
  ~Device() { _sim.Stop(); }
  // The port is asked of the running simulator, because the configured one was 0 and says nothing
  // about where it listens.
  std::string Target() const { return "tcp://127.0.0.1:" + std::to_string(_sim.Port()); }
  SimServer& Sim() { return _sim; }

 private:
  SimServer _sim;
};

// Turns a fault text such as "close:3" or "error:GetTime:4" into a config that the caller may
// still extend, for example with event rates. A text the parser refuses throws, since a test that
// went on without its fault would check the wrong thing.
SimConfig WithFault(const std::string& fault) {
  SimConfig config;
  std::string error;
  if (!Ulmara::sim::ParseFault(fault, config.faults, error)) throw std::runtime_error(error);
  return config;
}

// Wraps the command words: {"GetTime"} becomes call, the target, GetTime, --json. The exit code is
// left to the caller, so refused calls can be run through here as well as successful ones.
ToolResult Call(const std::string& target, std::vector<std::string> args) {
  args.insert(args.begin(), {"call", target});
  args.push_back("--json");
  return RunTool(args);
}

/// The one answer object of a successful call.
json Answer(const std::string& target, const std::vector<std::string>& args) {
  // The checks are EXPECT and not ASSERT because gtest's ASSERT can only be used in functions
  // returning void. The run therefore goes on after a failure, and the empty case at the end
  // returns a null json instead of reading past the list.
  const ToolResult result = Call(target, args);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  const auto lines = result.JsonLines();
  EXPECT_EQ(lines.size(), 1u) << result.out;
  return lines.empty() ? json() : lines[0];
}

// The process id keeps two test programs running at once from writing the same file. Within one
// process the same name gives the same path, so a test has to remove its file or use a name of its
// own.
std::string TempPath(const std::string& name) {
  return ::testing::TempDir() + "ulmara_cli_" + std::to_string(ProcessId()) + "_" + name;
}

// One row of the round trip: both lists are command words as typed, the setter's with its
// arguments and the getter's with any selector it needs, such as the colour index.
struct PairCase {
  std::vector<std::string> set;
  std::vector<std::string> get;
  json expected;  // members the getter's answer must hold
};

TEST(CliCall, EachGroupsGetterReadsBackWhatItsSetterWrote) {
  Device device;
  // The rows mix input spellings on purpose, while the answer has one form. 0a:00:00:01 reads back
  // as 0a000001, enRangingRole=1 as RR_Tag, ubColorG=0x80 as 128. A flag is normalised too:
  // bHeartbeatEnabled=2 comes back as 255, the value for true.
  const PairCase cases[] = {
      {{"SetSNTPServer", "rgubSNTPServer=0a:00:00:01"}, {"GetSNTPServer"}, {{"rgubSNTPServer", "0a000001"}}},
      {{"SetSerialNumber", "sSerialNumber=SN-42"}, {"GetSerialNumber"}, {{"sSerialNumber", "SN-42"}}},
      {{"SetRangingRoleDW1000A", "enRangingRole=RR_Listener"},
       {"GetRangingRoleDW1000A"},
       {{"enRangingRole", "RR_Listener"}}},
      {{"SetRangingRoleDW1000B", "enRangingRole=1"}, {"GetRangingRoleDW1000B"}, {{"enRangingRole", "RR_Tag"}}},
      {{"SetBackboneNodeTable", "rgstMAC64=0011223344556677,8899AABBCCDDEEFF"},
       {"GetBackboneNodeTable"},
       {{"rgstMAC64", {"0011223344556677", "8899AABBCCDDEEFF"}}}},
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
  // Setter and getter are separate runs of the tool against one device, so the value can only come
  // back through the simulator's state. The rows share that device, so a row must not undo what a
  // later one relies on.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set.front());
    const json set = Answer(device.Target(), c.set);
    EXPECT_EQ(set["command"], c.set.front());
    // The member is present and null when no relay was given, so a reader of the JSON can rely on
    // the key.
    EXPECT_TRUE(set["relay"].is_null());
    EXPECT_EQ(set["enTVLResultFlag"], "TVLRF_NoError");
    const json got = Answer(device.Target(), c.get);
    EXPECT_EQ(got["command"], c.get.front());
    // Only the listed members are compared; the answer may hold more. The transponder row, for
    // instance, writes seven values and checks three.
    for (const auto& [name, value] : c.expected.items()) EXPECT_EQ(got[name], value) << name;
  }
}

TEST(CliCall, AnswerObjectsFollowTheDocumentedShape) {
  Device device;
  // The result starts with command, relay and flag, in that order.
  const ToolResult time = Call(device.Target(), {"GetTime"});
  ASSERT_EQ(time.exitCode, 0) << time.err;
  // A search from the end limited to position 0 is a starts-with test. It has to look at the raw
  // text: nlohmann::json sorts its keys when parsing, so the parsed object could no longer show
  // the order.
  EXPECT_EQ(time.out.rfind("{\"command\":\"GetTime\",\"relay\":null,\"enTVLResultFlag\":\"TVLRF_NoError\",", 0), 0u)
      << time.out;

  const json relayed = Answer(
      device.Target(), {"GetTime", "--relay", "0102030405060708,1112131415161718,2122232425262728"});
  // The option takes source, relay and destination in this order, separated by commas. Each
  // address must come back under its own name, so a swapped pair would show.
  EXPECT_EQ(relayed["relay"], json({{"stSourceAddress", "0102030405060708"},
                                    {"stRelayAddress", "1112131415161718"},
                                    {"stDestinationAddress", "2122232425262728"}}));

  const json custom = Answer(device.Target(), {"CustomCommand", "ubCommandId=0x0123", "rgubData=de:ad:be:ef"});
  // The answer's id is the command's with the top bit set: 0x0123 | 0x8000 = 0x8123. The scripted
  // firmware peer further down pairs 0x0030 with 0x8030 in the same way.
  EXPECT_EQ(custom["ubResultCommandId"], 0x8123);
  // The echo starts with the device's flag byte: the data carries no flag of its own.
  EXPECT_EQ(custom["rgubData"], "00deadbeef");
  // As the first echoed byte stays in the data, no flag member may be made from it as well, or the
  // byte would be reported twice.
  EXPECT_FALSE(custom.contains("enTVLResultFlag"));

  const json info = Answer(device.Target(), {"GetNetworkInformation"});
  // Both forms stand side by side: 7f 00 00 01 as plain hex for programs, and the same four bytes
  // dotted under the _text name.
  EXPECT_EQ(info["rgubIPAddress"], "7f000001");  // raw under the API's name
  EXPECT_EQ(info["rgubIPAddress_text"], "127.0.0.1");
  // Six address bytes give twelve hex digits, so the JSON form has no colons, unlike the text form
  // of the same value.
  EXPECT_EQ(info["rgubMAC"].get<std::string>().size(), 12u);

  // Without --json: one readable line.
  const ToolResult human = RunTool({"call", device.Target(), "SetSNTPServer", "rgubSNTPServer=0a000001"});
  EXPECT_EQ(human.exitCode, 0) << human.err;
  EXPECT_EQ(human.out, "SetSNTPServer TVLRF_NoError\n");
}

TEST(CliCall, ADeviceFlagOtherThanNoErrorIsFourAndNamed) {
  // The 4 in the fault is the flag the simulator answers with, here TVLRF_ParameterError. The exit
  // code 4 is not taken from it: the batch test below injects flag 2 and also ends with 4.
  Device device(WithFault("error:GetTime:4"));
  const ToolResult result = Call(device.Target(), {"GetTime"});
  EXPECT_EQ(result.exitCode, 4);
  EXPECT_NE(result.err.find("TVLRF_ParameterError"), std::string::npos) << result.err;
  // The answer, then the error as one object.
  const auto lines = result.JsonLines();
  // The refused answer is still printed in full, so a script reading stdout sees both what the
  // device said and why the run failed.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["enTVLResultFlag"], "TVLRF_ParameterError");
  EXPECT_EQ(lines[1]["exit"], 4);
  EXPECT_NE(lines[1]["error"].get<std::string>().find("TVLRF_ParameterError"), std::string::npos);
}

TEST(CliCall, ReachesADeviceOnItsSerialLine) {
#if defined(_WIN32)
  GTEST_SKIP() << "the simulator's serial line is a pseudo-terminal: Linux only";
#endif
  // The simulator opens a pseudo-terminal beside its TCP port. The target is therefore built from
  // PtyPath() and not from Target(), which would reach the same device over the network.
  SimConfig config;
  config.pty = true;
  Device device(config);
  const json answer = Answer("serial://" + device.Sim().PtyPath(), {"GetSerialNumber"});
  EXPECT_EQ(answer["enTVLResultFlag"], "TVLRF_NoError");
  EXPECT_FALSE(answer["sSerialNumber"].get<std::string>().empty());
}

/// Every tag's and anchor's address as the tool spells it.
std::set<std::string> SceneAddresses(SimServer& sim) {
  // A second scene is built from the device's identity, so the expected addresses do not come from
  // the tool's own output. This relies on the same identity giving the same tags and anchors as
  // the running simulator has.
  Ulmara::sim::Scene scene(sim.Device().Identity());
  std::set<std::string> addresses;
  for (const auto& tag : scene.Tags()) addresses.insert(tag.ToString());
  for (const auto& anchor : scene.Anchors()) addresses.insert(anchor.ToString());
  return addresses;
}

TEST(CliListen, StreamsExactlyCountEventsOfTheChosenKinds) {
  SimConfig config;
  // All three streams run at once in every case. Each run asks for one kind, so the other two are
  // there to be filtered out, and a filter that let them through would fail the event check.
  config.rangingHz = 200;
  config.uwbHz = 200;
  config.bbHz = 200;
  Device device(config);
  struct ListenCase {
    std::string flag;
    std::string event;
    std::string count;  // --count or -c
  };
  for (const ListenCase& c : {ListenCase{"--ranging", "RangingData", "--count"},
                              ListenCase{"--uwb", "SnifferDataUWB", "-c"}, ListenCase{"--bb", "SnifferDataBB", "-c"}}) {
    SCOPED_TRACE(c.flag);
    const ToolResult result = RunTool({"listen", device.Target(), c.flag, c.count, "7", "--json"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    const auto lines = result.JsonLines();
    // Seven lines and no more: the count ends the stream exactly, and a successful run adds no
    // closing object. The ASSERT stops here because the checks below assume the lines are events.
    ASSERT_EQ(lines.size(), 7u) << result.out;
    for (const auto& line : lines) {
      EXPECT_EQ(line["event"], c.event);
      ASSERT_TRUE(line.contains("ts"));
      // The sample only gives the length, 27 characters with six decimals and the Z; its date has
      // no meaning. The form itself is checked by pattern in the next test.
      EXPECT_EQ(line["ts"].get<std::string>().size(), std::string("2026-12-24T13:45:01.123456Z").size());
      if (c.event == "RangingData") {
        // Eight address bytes, so sixteen hex digits without separators.
        EXPECT_EQ(line["rgubTagID"].get<std::string>().size(), 16u);
        // Metres beside a time of flight; the signal power raw, in the device's units.
        EXPECT_TRUE(line["swReceiveSignalPower"].is_number_integer()) << line.dump();
        EXPECT_FALSE(line.contains("swReceiveSignalPower_dBm")) << line.dump();
        // Only format 0 is converted this way. One unit is about 15.65 ps, or 4.69 mm of travel,
        // so a time of flight of 1000 must show as about 4.69 m. Records of another format are
        // left out of this check.
        if (line["udwMessageFormat"] == 0) {
          // DW1000 time units of 1 / (128 * 499.2 MHz), at the speed of light in air.
          EXPECT_NEAR(line["distance_m"].get<double>(),
                      line["udwTimeOfFlight"].get<double>() * 299702547.0 / (128 * 499.2e6), 1e-9);
        }
      } else {
        EXPECT_EQ(line["enTVLResultFlag"], "TVLRF_NoError");
      }
      if (c.event == "SnifferDataUWB") {
        // The frame's bytes are kept beside the decoded fields, so a reader can still get at them
        // when the decoding is not enough.
        EXPECT_FALSE(line["raw"].get<std::string>().empty());
        // Only the nested record of this frame: a blink's own, or the one of its ranging message.
        const bool blink = line["enFrameId"] == "BLINK_FRAME";
        EXPECT_EQ(line.contains("stBlink"), blink) << line.dump();
        // Counts the nested records shown. For a ranging message an object adds the number of its
        // members, so one group holding two records gives 2 and fails, as do two groups with one
        // each. For a blink each group present adds 1, since stBlink is itself the record and its
        // members are plain fields.
        size_t nested = 0;
        for (const char* group : {"stRangeInit", "stPoll", "stResponse", "stFinal", "stConfig", "stSoftwareUpdate",
                                  "stBlink"})
          if (line.contains(group)) nested += line[group].is_object() && !blink ? line[group].size() : 1;
        EXPECT_LE(nested, 1u) << line.dump();
      }
    }
  }
}

TEST(CliListen, TextTimestampsInEachFormAndFullRecordsOnRequest) {
  SimConfig config;
  config.rangingHz = 200;
  config.uwbHz = 200;
  Device device(config);
  struct StampCase {
    std::string form;
    std::regex prefix;
  };
  // The patterns are anchored at the line start, so they also prove that nothing stands before the
  // stamp; for "none" the event name itself must come first. The ten digits of the epoch form hold
  // for present-day seconds.
  const StampCase cases[] = {
      {"iso", std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z RangingData )")},
      {"epoch", std::regex(R"(^\d{10}\.\d{6} RangingData )")},
      {"delta", std::regex(R"(^\+\d+\.\d{6} RangingData )")},
      {"none", std::regex(R"(^RangingData )")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    const ToolResult result = RunTool({"listen", device.Target(), "--ranging", "--count", "3", "--timestamps", c.form});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    std::istringstream lines(result.out);
    size_t count = 0;
    for (std::string line; std::getline(lines, line); ++count) EXPECT_TRUE(std::regex_search(line, c.prefix)) << line;
    // The loop alone would accept an empty output, as it would then check nothing. The count makes
    // sure that three lines were really matched.
    EXPECT_EQ(count, 3u);
  }
  // --full: every nested record, whatever the frame.
  const ToolResult full = RunTool({"listen", device.Target(), "--uwb", "--count", "4", "--json", "--full"});
  // Unlike the default form, where at most one nested record may appear, each group name has to be
  // present here. A reader gets the same set of keys for any frame.
  ASSERT_EQ(full.exitCode, 0) << full.err;
  for (const auto& line : full.JsonLines())
    for (const char* group : {"stRangeInit", "stPoll", "stResponse", "stFinal", "stConfig", "stSoftwareUpdate", "stBlink"})
      EXPECT_TRUE(line.contains(group)) << group;
}

TEST(CliListen, ALostConnectionIsReportedAsPortClosedAndFive) {
  // The simulator drops the connection after three frames. No --count is given, so the lost
  // connection is the only thing that can end this run.
  SimConfig config = WithFault("close:3");
  config.rangingHz = 100;
  Device device(config);
  const ToolResult result = RunTool({"listen", device.Target(), "--json"});
  EXPECT_EQ(result.exitCode, 5) << result.err;
  const auto lines = result.JsonLines();
  ASSERT_EQ(lines.size(), 5u);  // three events, the close, the error
  EXPECT_EQ(lines[3]["event"], "PortClosed");
  // The whole object is compared, so an additional member would fail too. The exit code inside it
  // has to agree with the one of the process.
  EXPECT_EQ(lines[4], json({{"error", "the device closed the connection"}, {"exit", 5}}));
}

// With --reconnect a lost connection is one more state change: the events
// go on over the next connection until the count is reached.
TEST(CliListen, ReconnectKeepsListeningAcrossLostConnections) {
  SimConfig config = WithFault("close:3");  // each connection ends after three frames
  // Seven events at three a connection need three connections, 3 + 3 + 1, so the run cannot finish
  // without reconnecting twice.
  config.rangingHz = 100;
  Device device(config);
  const ToolResult result = RunTool({"listen", device.Target(), "--ranging", "--reconnect", "--count", "7", "--json"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  size_t events = 0;
  std::vector<std::string> states;
  for (const auto& line : result.JsonLines()) {
    if (line["event"] == "RangingData") ++events;
    if (line["event"] == "State") {
      states.push_back(line["state"].get<std::string>());
      // The reason belongs to the loss only; a Connected line is not asked for one.
      if (states.back() == "Disconnected") {
        EXPECT_TRUE(line["reason"].is_string()) << line;
      }
    }
  }
  EXPECT_EQ(events, 7u);
  // At least two losses, each followed by a new connection.
  ASSERT_GE(states.size(), 4u);
  // The first connection gives no State event, so the list starts with a loss. A reader can take
  // each entry as a change from a working connection.
  EXPECT_EQ(states[0], "Disconnected");
  EXPECT_NE(std::find(states.begin(), states.end(), "Connected"), states.end());
  // The same changes go to stderr as text, so they stay visible when stdout is piped into another
  // program.
  EXPECT_NE(result.err.find("listen: Disconnected: the connection was lost"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("listen: Connected"), std::string::npos) << result.err;
}

// Frames that fail the frame check are counted at the end, and at -v as they
// come, beside the connection steps of the Device's log; -vv adds every frame in hex.
TEST(CliListen, CountsDroppedBadFramesAndShowsTheDeviceLogWhenVerbose) {
  // Rejected frames come between good ones, so the run still reaches its count of ten. That shows
  // that a bad frame neither ends the stream nor is counted as an event.
  SimConfig config = WithFault("garbage:2");
  config.rangingHz = 100;
  Device device(config);
  const ToolResult plain = RunTool({"listen", device.Target(), "--ranging", "--count", "10"});
  ASSERT_EQ(plain.exitCode, 0) << plain.err;
  std::smatch count;
  ASSERT_TRUE(std::regex_search(plain.err, count, std::regex("(\\d+) bad frames dropped"))) << plain.err;
  // Only a number above zero is asked for. How many bad frames arrive before the tenth event
  // depends on timing, so an exact figure would make the test unstable.
  EXPECT_GT(std::stoul(count[1]), 0u);
  // Without -v the connection steps stay out of stderr; the next run shows the same text appearing
  // with it.
  EXPECT_EQ(plain.err.find("connecting to"), std::string::npos) << plain.err;

  const ToolResult verbose = RunTool({"listen", device.Target(), "--ranging", "--count", "10", "-v"});
  ASSERT_EQ(verbose.exitCode, 0) << verbose.err;
  EXPECT_NE(verbose.err.find("ulmara: connecting to tcp://127.0.0.1:"), std::string::npos) << verbose.err;
  EXPECT_NE(verbose.err.find("ulmara: state Connected"), std::string::npos) << verbose.err;
  // A single -v stops short of the frames, which would bury the connection steps at ranging rates.
  EXPECT_EQ(verbose.err.find("ulmara: rx "), std::string::npos) << verbose.err;

  // A call is used here because it sends one frame and receives its answer, so both directions
  // must show in the hex log.
  const ToolResult frames = RunTool({"call", device.Target(), "GetTime", "-vv"});
  ASSERT_EQ(frames.exitCode, 0) << frames.err;
  EXPECT_TRUE(std::regex_search(frames.err, std::regex("ulmara: tx( [0-9a-f]{2})+\\n"))) << frames.err;
  EXPECT_TRUE(std::regex_search(frames.err, std::regex("ulmara: rx( [0-9a-f]{2})+\\n"))) << frames.err;
}

/// tshark's path, or empty with the reason in `why`.
std::string Tshark(std::string& why) {
#if defined(_WIN32)
  why = "tshark of the build machine cannot be started from Windows";
  return "";
#else
  // Two fixed places are tried instead of the search path, and the file must be executable. The
  // caller turns the empty result into a skipped test that shows the reason.
  for (const char* path : {"/usr/bin/tshark", "/usr/local/bin/tshark"})
    if (access(path, X_OK) == 0) return path;
  why = "tshark is not installed";
  return "";
#endif
}

/// A shell command's stdout lines (the command is built from our own paths and numbers only).
std::vector<std::string> ShellLines(const std::string& command, int* status = nullptr) {
  // If the shell cannot be started, the result is empty and `status` keeps the caller's value.
  // Callers that check it should start with something other than 0, as the tshark test does with
  // -1.
  FILE* pipe = popen(command.c_str(), "r");
  std::vector<std::string> lines;
  if (pipe == nullptr) return lines;
  char buffer[512];
  // fgets hands over at most 511 characters at a time, so a longer line would arrive as several
  // entries. The rows read here are far shorter.
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
    std::string line(buffer);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    lines.push_back(line);
  }
  // For a pipeline the shell reports the exit of its last command. In the tshark test that is
  // tshark, so a status of 0 says nothing about how the tool on the left ended.
  const int code = pclose(pipe);
  if (status != nullptr) *status = code;
  return lines;
}

/// Wireshark shows a 64-bit address most significant byte first: the reverse of the tool's spelling.
std::string FromWireshark(std::string text) {
  // With the colons gone, pairs of digits are taken from the end and then put in capitals:
  // "01:02:0a" becomes "01020a", then "0a0201", then "0A0201". Whole pairs are moved and not
  // single digits, as the digits within a byte keep their order.
  std::erase(text, ':');
  std::string reversed;
  for (size_t i = text.size(); i >= 2; i -= 2) reversed += text.substr(i - 2, 2);
  for (auto& c : reversed) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return reversed;
}

TEST(CliListen, PcapToStdoutDecodesInTsharkWithTheSceneAddresses) {
  std::string why;
  const std::string tshark = Tshark(why);
  if (tshark.empty()) GTEST_SKIP() << why;
  SimConfig config;
  config.uwbHz = 200;
  Device device(config);
  int status = -1;
  // The capture goes straight from the tool's stdout into tshark, so any stray text on stdout
  // would spoil it. Each frame gives one row of four fields separated by commas; tshark's own
  // messages are thrown away.
  const auto rows = ShellLines(std::string(ULMARA_TOOL) + " listen " + device.Target() +
                                   " --uwb --count 24 --pcap - | " + tshark +
                                   " -r - -T fields -E separator=, -e frame.protocols -e wpan.fcs_ok -e wpan.src64 "
                                   "-e wpan.src16 2>/dev/null",
                               &status);
  EXPECT_EQ(status, 0);
  ASSERT_EQ(rows.size(), 24u);
  const std::set<std::string> scene = SceneAddresses(device.Sim());
  size_t extended = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row);
    std::vector<std::string> fields;
    std::stringstream split(row);
    for (std::string field; std::getline(split, field, ',');) fields.push_back(field);
    // getline gives no last field when a row ends in a comma, which happens when the short address
    // is empty. A row such as "p,1,aa," yields three fields, and the padding makes the access to
    // fields[3] valid.
    fields.resize(4);
    EXPECT_NE(fields[0].find("wpan"), std::string::npos);
    // Both spellings of true are accepted, because tshark has printed booleans either way
    // depending on its version.
    EXPECT_TRUE(fields[1] == "1" || fields[1] == "True") << "FCS not accepted";
    // A frame has to name its source in one of the two address lengths. Most checks below apply to
    // the long form only, as that is what the scene lists.
    EXPECT_FALSE(fields[2].empty() && fields[3].empty());
    if (!fields[2].empty()) {
      ++extended;
      EXPECT_TRUE(scene.count(FromWireshark(fields[2])));
    }
  }
  EXPECT_GT(extended, 0u);  // the blinks carry the tags' 64-bit addresses
}

// stdout carries the capture unchanged (no line-end translation): its
// records, walked by their lengths, end exactly where the output ends.
TEST(CliListen, PcapToStdoutIsTheCaptureByteForByte) {
  SimConfig config;
  config.uwbHz = 200;
  Device device(config);
  const ToolResult result = RunTool({"listen", device.Target(), "--uwb", "--count", "24", "--pcap", "-"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const std::string& pcap = result.out;
  // The file header of a pcap is 24 bytes; without it the reads below would go past the end of the
  // output.
  ASSERT_GE(pcap.size(), 24u);
  // Reads four bytes with the least significant first, by working from the last to the first: 14
  // 00 00 00 gives 20. The cast to uint8_t matters, as a char of 0x80 or more may be negative and
  // would spoil the upper bits.
  auto u32 = [&](size_t at) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<uint8_t>(pcap[at + i]);
    return value;
  };
  // The magic number read in this byte order also shows that the remaining header fields are
  // little-endian, so one reader serves for the lengths too.
  EXPECT_EQ(u32(0), 0xA1B2C3D4u);
  size_t records = 0, at = 24;
  // Each record is a 16-byte header followed by the frame, with the stored length at offset 8. A
  // 20-byte frame thus moves the position by 36. One added byte anywhere would put the following
  // lengths out of step.
  while (at + 16 <= pcap.size()) {
    at += 16 + u32(at + 8);
    ++records;
  }
  // A record cut short would carry the position beyond the end, and spare bytes would leave it
  // before the end, so equality rules out both.
  EXPECT_EQ(at, pcap.size());
  EXPECT_EQ(records, 24u);
}

TEST(CliListen, ThePcapHoldsExactlyTheFramesTheFiltersSelect) {
  std::string why;
  const std::string tshark = Tshark(why);
  if (tshark.empty()) GTEST_SKIP() << why;
  SimConfig config;
  config.rangingHz = 200;
  config.uwbHz = 200;
  Device device(config);
  struct PcapCase {
    std::string filter;
    size_t frames;
  };
  // A ranging event is a measurement reported by the device and not a radio frame, so it is
  // printed but has nothing to put in a capture. The second case expects nine JSON lines and no
  // frames, although the simulator sends sniffer frames all the while.
  for (const PcapCase& c : {PcapCase{"--uwb", 9}, PcapCase{"--ranging", 0}}) {
    SCOPED_TRACE(c.filter);
    const std::string pcap = TempPath("filtered.pcap");
    const ToolResult result = RunTool({"listen", device.Target(), c.filter, "--count", "9", "--json", "--pcap", pcap});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.JsonLines().size(), 9u);
    EXPECT_EQ(ShellLines(tshark + " -r '" + pcap + "' -T fields -e frame.number 2>/dev/null").size(), c.frames);
    std::remove(pcap.c_str());
  }
}

TEST(CliAddresses, OneTagReadsTheSameInRangingSnifferTextSnifferJsonAndNodeTables) {
  SimConfig config;
  // Both streams run fast and ninety events are taken so that the tags turn up in each of them.
  // The comparison needs tags seen blinking to have been ranged within the same run.
  config.rangingHz = 300;
  config.uwbHz = 300;
  Device device(config);
  const ToolResult json = RunTool({"listen", device.Target(), "--ranging", "--uwb", "--count", "90", "--json"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  std::set<std::string> ranged, blinked;
  for (const auto& line : json.JsonLines()) {
    if (line["event"] == "RangingData") ranged.insert(line["rgubTagID"].get<std::string>());
    if (line["event"] == "SnifferDataUWB" && line["enFrameId"] == "BLINK_FRAME")
      blinked.insert(line["ulwSourceAddress"].get<std::string>());
  }
  ASSERT_FALSE(blinked.empty());
  // The check goes one way only: a tag that blinked must have ranged under the same spelling. The
  // reverse is not asked, as the run may end before a ranged tag's blink.
  for (const auto& tag : blinked) EXPECT_TRUE(ranged.count(tag)) << tag;
  const std::string tag = *blinked.begin();
  EXPECT_EQ(tag.size(), 16u);

  const ToolResult text = RunTool({"listen", device.Target(), "--uwb", "--count", "30"});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_NE(text.out.find("BLINK_FRAME seq="), std::string::npos);
  // The spaces on both sides make the search match the whole address and not a part of a longer
  // one.
  EXPECT_NE(text.out.find(" src=" + tag + " "), std::string::npos) << text.out;

  // Colons accepted on input; the node table prints the one spelling.
  std::string colons;
  // Builds the colon form of the same address: "0102" would become "01:02". No colon goes before
  // the first pair, hence the test on i.
  for (size_t i = 0; i < tag.size(); i += 2) colons += (i ? ":" : "") + tag.substr(i, 2);
  Answer(device.Target(), {"SetBackboneNodeTable", "rgstMAC64=" + colons});
  EXPECT_EQ(Answer(device.Target(), {"GetBackboneNodeTable"})["rgstMAC64"], nlohmann::json::array({tag}));
  const ToolResult table = RunTool({"call", device.Target(), "GetBackboneNodeTable"});
  // The whole output is compared, so the table must hold this single address and nothing left from
  // earlier.
  EXPECT_EQ(table.out, "GetBackboneNodeTable TVLRF_NoError rgstMAC64=" + tag + "\n");
}

TEST(CliValues, NaturalFormsGoInAndComeBackReadable) {
  Device device;
  // The gateway is typed in hex among dotted addresses to show that both are accepted in one call;
  // c0a80101 reads back as 192.168.1.1.
  ASSERT_EQ(RunTool({"call", device.Target(), "SetNetworkInformation", "rgubIPAddress=192.168.1.50",
                     "rgubSubnetMask=255.255.255.0", "rgubGateway=c0a80101", "pcHostname=node", "bDHCP=yes",
                     "udwKeepAliveTime=2000"})
                .exitCode,
            0);
  const ToolResult text = RunTool({"call", device.Target(), "GetNetworkInformation"});
  for (const char* part : {"rgubIPAddress=192.168.1.50", "rgubSubnetMask=255.255.255.0", "rgubGateway=192.168.1.1",
                           "bDHCP=yes", "udwKeepAliveTime=2000", "pcHostname=node"})
    EXPECT_NE(text.out.find(part), std::string::npos) << part << "\n" << text.out;
  // The MAC with colons, the firmware version dotted beside its number.
  EXPECT_NE(text.out.find("rgubMAC=02:55:4c:4d:00:00"), std::string::npos) << text.out;
  EXPECT_NE(RunTool({"call", device.Target(), "GetInfo"}).out.find("udwFirmwareVersionHighLowSub=2.3.1 (0x00020301)"),
            std::string::npos);
  const json info = Answer(device.Target(), {"GetInfo"});
  EXPECT_EQ(info["udwFirmwareVersionHighLowSub"], 0x00020301);
  // The number is taken apart by bytes: 0x00020301 holds 02, 03 and 01, shown as 2.3.1. The plain
  // number stays under the API's name, so programs need not parse the text.
  EXPECT_EQ(info["udwFirmwareVersionHighLowSub_text"], "2.3.1 (0x00020301)");
}

// No scale is fixed for a temperature or a signal power: both show as the
// device sent them (the simulator's hundredths here), with no unit.
TEST(CliValues, TemperatureAndSignalPowerAreShownInDeviceUnits) {
  SimConfig config;
  config.rangingHz = 200;
  Device device(config);
  const ToolResult text = RunTool({"call", device.Target(), "GetTemperature", "enTemperatureSensor=TS_CONTROLLER"});
  // The line end is part of the search: a unit or a decimal point after the number would make it
  // fail.
  EXPECT_NE(text.out.find("swTemperature=3120\n"), std::string::npos) << text.out;
  const json answer = Answer(device.Target(), {"GetTemperature", "enTemperatureSensor=TS_CONTROLLER"});
  EXPECT_EQ(answer["swTemperature"], 3120);
  EXPECT_FALSE(answer.contains("swTemperature_degC")) << answer.dump();
  const ToolResult events = RunTool({"listen", device.Target(), "--ranging", "-c", "20", "--timestamps", "none"});
  ASSERT_EQ(events.exitCode, 0) << events.err;
  // The digits must be followed by a space or the line end, which rules out a fraction as well as
  // a unit attached to the number.
  EXPECT_TRUE(std::regex_search(events.out, std::regex(" rss=-?[0-9]+( |\n)"))) << events.out;
  EXPECT_EQ(events.out.find("dBm"), std::string::npos) << events.out;
}

TEST(CliValues, DeviceTextsCannotSteerTheTerminalOrForgeALine) {
  Device device;
#if defined(_WIN32)
  // A Windows command line is text, not bytes: the byte 0x9B is typed as its character.
  const std::string c1 = "\xE2\x80\xBA";
#else
  const std::string c1 = "\x9b";
#endif
  // The text holds a sequence that sets a window title, one that clears the screen, and a line
  // break followed by what looks like a second answer. The last byte is a control character in the
  // C1 range, which some terminals obey as well.
  const std::string hostile = "x\x1b]0;owned\x07\x1b[2J\r\nGetTime TVLRF_NoError udwTime=1" + c1;
  ASSERT_EQ(Answer(device.Target(), {"SetSerialNumber", "sSerialNumber=" + hostile})["enTVLResultFlag"],
            "TVLRF_NoError");
  const ToolResult text = RunTool({"call", device.Target(), "GetSerialNumber"});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_EQ(std::count(text.out.begin(), text.out.end(), '\n'), 1) << text.out;  // one line, not two
  // The cast is needed because a plain char may be negative for bytes above 0x7F, which would then
  // count as below 0x20.
  for (char c : text.out) EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << int(c);
  // Each control byte shows as \x and two digits, so the text stays readable and its content can
  // still be told from the output.
  EXPECT_NE(text.out.find("x\\x1b]0;owned\\x07\\x1b[2J\\x0d\\x0aGetTime"), std::string::npos) << text.out;
#if defined(_WIN32)
  EXPECT_NE(text.out.find("\xE2\x80\xBA"), std::string::npos) << text.out;  // 0x9B in Windows-1252
#else
  EXPECT_NE(text.out.find("\\x9b"), std::string::npos) << text.out;  // a lone C1 byte is no UTF-8
#endif
  // JSON carries the text itself, escaped by JSON's own rules.
  EXPECT_EQ(Answer(device.Target(), {"GetSerialNumber"})["sSerialNumber"].get<std::string>().substr(0, 2), "x\x1b");
}

// The device keeps single-byte texts: on Windows a text typed with characters
// beyond ASCII goes in as its Windows-1252 bytes and reads back as typed (were
// it stored as UTF-8, it would read back as one character per byte).
TEST(CliValues, ATextBeyondAsciiReadsBackAsTyped) {
  Device device;
  const std::string typed = "Caf\xC3\xA9 \xE2\x82\xAC \xC5\x92";  // "Café € Œ"
  ASSERT_EQ(Answer(device.Target(), {"SetSerialNumber", "sSerialNumber=" + typed})["enTVLResultFlag"],
            "TVLRF_NoError");
  EXPECT_EQ(Answer(device.Target(), {"GetSerialNumber"})["sSerialNumber"], typed);
  const ToolResult text = RunTool({"call", device.Target(), "GetSerialNumber"});
  EXPECT_NE(text.out.find("sSerialNumber=" + typed + "\n"), std::string::npos) << text.out;
#if defined(_WIN32)
  // The character is the Greek capital omega, which has no place in Windows-1252. It is refused,
  // as putting something else in its stead would store a text nobody typed.
  const ToolResult refused = RunTool({"call", device.Target(), "SetSerialNumber", "sSerialNumber=\xCE\xA9"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.err.find("bad value for sSerialNumber"), std::string::npos) << refused.err;
  EXPECT_EQ(Answer(device.Target(), {"GetSerialNumber"})["sSerialNumber"], typed);  // nothing was sent
#endif
}

TEST(CliBatch, AFileUnderANameBeyondAsciiIsReadAndItsTextsReadBack) {
  Device device;
  const std::string directory = TempPath("Z\xC3\xBC\x72ich \xE2\x82\xAC");  // "Zürich €"
  // PathOf makes the file system path from the UTF-8 name. A plain string would be read in the
  // local code page on Windows and could name another directory, so creating, writing and removing
  // all go through it.
  std::filesystem::create_directories(ulmara_cli::PathOf(directory));
  const std::string batch = directory + "/batch.txt";
  // The quotes inside the batch line keep "e 7" part of the value despite its space. The C++
  // literal is split after \x9F because the following e is a hex digit and would be taken into the
  // escape.
  std::ofstream(ulmara_cli::PathOf(batch)) << "SetTypeNumber sTypeNumber=\"Gr\xC3\xB6\xC3\x9F" "e 7\"\nGetTypeNumber\n";
  const ToolResult result = RunTool({"call", device.Target(), "--batch", batch, "--json"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  const auto lines = result.JsonLines();
  ASSERT_EQ(lines.size(), 2u) << result.out;
  EXPECT_EQ(lines[1]["sTypeNumber"], "Gr\xC3\xB6\xC3\x9F" "e 7");  // "Größe 7"
  std::filesystem::remove_all(ulmara_cli::PathOf(directory));
}

TEST(CliBatch, AWrongLineAnywhereRunsNoLineAndEveryWrongLineIsTold) {
  Device device;
  const json before = Answer(device.Target(), {"GetSerialNumber"})["sSerialNumber"];
  const std::string lines =
      "SetSerialNumber sSerialNumber=\"set by line 1\"\n"
      "GetTime\n"
      "SetHardwareID udwHardwareID=77\n"
      "GetTme\n"
      "GetSerialNumber\n"
      "{\"command\":\"SetTime\",\"args\":{\"udwTime\":\"soon\"}}\n";
  // --keep-going is about what devices answer: a wrong line stops the batch before it starts.
  for (const bool keepGoing : {false, true}) {
    SCOPED_TRACE(keepGoing ? "--keep-going" : "");
    std::vector<std::string> args = {"call", device.Target(), "--batch", "-", "--json"};
    if (keepGoing) args.push_back("--keep-going");
    const ToolResult result = RunTool(args, {lines, {}});
    EXPECT_EQ(result.exitCode, 1);
    const auto out = result.JsonLines();
    ASSERT_EQ(out.size(), 1u) << result.out;  // the closing error, no answer
    EXPECT_EQ(out[0]["exit"], 1);
    const std::string error = out[0]["error"];
    EXPECT_NE(error.find("2 wrong lines, the first line 4: unknown command GetTme (did you mean GetTime?)"),
              std::string::npos) << error;
    EXPECT_NE(error.find("no command of the batch was run"), std::string::npos) << error;
    EXPECT_NE(result.err.find("line 6: "), std::string::npos) << result.err;
    EXPECT_EQ(Answer(device.Target(), {"GetSerialNumber"})["sSerialNumber"], before);
    EXPECT_NE(Answer(device.Target(), {"GetHardwareID"})["udwHardwareID"], 77);
  }
}

TEST(CliBatch, RunsEveryLineOverOneConnectionAndExitsWithTheWorstCode) {
  Device device(WithFault("error:GetTime:2"));
  const std::string lines =
      "SetSerialNumber sSerialNumber=\"two words\"\n"
      "# a comment, then a blank line\n"
      "\n"
      "{\"command\":\"SetHardwareID\",\"args\":{\"udwHardwareID\":77}}\n"
      "GetTime\n"
      "GetHardwareID\n"
      "GetSerialNumber\n";
  const ToolResult kept = RunTool({"call", device.Target(), "--batch", "-", "--keep-going", "--json"}, {lines, {}});
  EXPECT_EQ(kept.exitCode, 4);
  const auto out = kept.JsonLines();
  // Five commands give six objects, because the refused GetTime prints its answer and then an
  // error. The two getters after it show that the run went on.
  ASSERT_EQ(out.size(), 6u) << kept.out;
  EXPECT_EQ(out[0]["command"], "SetSerialNumber");
  EXPECT_EQ(out[1]["command"], "SetHardwareID");
  EXPECT_EQ(out[2]["enTVLResultFlag"], "TVLRF_Busy");
  EXPECT_EQ(out[3]["exit"], 4);
  EXPECT_NE(out[3]["error"].get<std::string>().find("line 5: "), std::string::npos) << out[3];
  EXPECT_EQ(out[4]["udwHardwareID"], 77);
  EXPECT_EQ(out[5]["sSerialNumber"], "two words");

  // Without --keep-going the batch ends at the first line the device refuses.
  const ToolResult stopped = RunTool({"call", device.Target(), "--batch", "-", "--json"}, {lines, {}});
  EXPECT_EQ(stopped.exitCode, 4);
  // The four are two setters, the refused answer and its error; the getters after GetTime are no
  // longer run.
  EXPECT_EQ(stopped.JsonLines().size(), 4u) << stopped.out;
}

std::vector<json> Dump(const std::string& target) {
  // Each output line is one setter with its arguments, in the order the device is to be given
  // them. The settings tests compare dumps by position and so rely on that order being stable.
  const ToolResult result = RunTool({"dump", target, "--json"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  return result.JsonLines();
}

// Writes one object on each line, the form the dump itself has, so apply reads it as it would a
// real dump. The file is closed on return, before any tool opens it.
std::string WriteLines(const std::string& name, const std::vector<json>& lines) {
  const std::string path = TempPath(name);
  std::ofstream file(path);
  for (const auto& line : lines) file << line.dump() << "\n";
  return path;
}

TEST(CliSettings, ADumpAppliedBackChangesNothingAndAnEditChangesExactlyThat) {
  Device device;
  const auto dumped = Dump(device.Target());
  ASSERT_GT(dumped.size(), 20u);
  std::set<std::string> setters;
  for (const auto& line : dumped) setters.insert(line["command"].get<std::string>());
  for (const char* setter : {"SetNetworkInformation", "SetDW1000Configuration", "SetColor", "SetVoltageLevel"})
    EXPECT_TRUE(setters.count(setter)) << setter;
  // The clock, the serial number and the counter are kept out of a dump, so applying one to a
  // device leaves them alone.
  for (const char* identity : {"SetTime", "SetSerialNumber", "SetLocalisationCounter"})
    EXPECT_FALSE(setters.count(identity)) << identity;

  const std::string same = WriteLines("same.json", dumped);
  const ToolResult dry = RunTool({"apply", device.Target(), same, "--dry-run", "--json"});
  ASSERT_EQ(dry.exitCode, 0) << dry.err;
  // A dry run still reports each setter, with changed set to false when the device already holds
  // the values.
  for (const auto& report : dry.JsonLines()) EXPECT_FALSE(report["changed"].get<bool>()) << report.dump();

  // One colour, one radio setting and the host name (a text beyond ASCII)
  // edited, in the file the dump wrote.
  std::vector<json> edited = dumped;
  // Positions are kept instead of copies because they serve twice: to edit these entries, and
  // later to tell which entries of the second dump should differ.
  size_t colour = 0, radio = 0, host = 0;
  for (size_t i = 0; i < edited.size(); ++i) {
    if (edited[i]["command"] == "SetColor" && edited[i]["args"]["ubColorIndex"] == 2) colour = i;
    if (edited[i]["command"] == "SetRangingRoleDW1000A") radio = i;
    if (edited[i]["command"] == "SetNetworkInformation") host = i;
  }
  edited[colour]["args"]["ubColorR"] = 7;
  edited[radio]["args"]["enRangingRole"] = "RR_Listener";
  edited[host]["args"]["pcHostname"] = "caf\xC3\xA9-1";
  const auto isEdited = [&](size_t i) { return i == colour || i == radio || i == host; };
  // The expected names follow the order of the file, as apply works through it from top to bottom.
  // The comparison below therefore checks the order too, and that no further setter is reported as
  // changed.
  std::vector<std::string> expected;
  for (size_t i = 0; i < edited.size(); ++i)
    if (isEdited(i)) expected.push_back(edited[i]["command"].get<std::string>());
  const std::string changed = WriteLines("edited.json", edited);
  const ToolResult applied = RunTool({"apply", device.Target(), changed, "--json"});
  ASSERT_EQ(applied.exitCode, 0) << applied.err;
  std::vector<std::string> reported;
  for (const auto& report : applied.JsonLines())
    if (report["changed"].get<bool>()) reported.push_back(report["command"].get<std::string>());
  EXPECT_EQ(reported, expected);

  const auto after = Dump(device.Target());
  ASSERT_EQ(after.size(), dumped.size());
  // Entry by entry, the new dump has to equal the edited line at the three positions and the old
  // line elsewhere. A setter that disturbed a neighbouring value would show here even if apply did
  // not report it.
  for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i], isEdited(i) ? edited[i] : dumped[i]);
  // Applied once, the file matches the device: the text compares as the device shows it.
  const ToolResult again = RunTool({"apply", device.Target(), changed, "--dry-run", "--json"});
  ASSERT_EQ(again.exitCode, 0) << again.err;
  for (const auto& report : again.JsonLines()) EXPECT_FALSE(report["changed"].get<bool>()) << report.dump();
  std::remove(same.c_str());
  std::remove(changed.c_str());
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  // Only the first match is replaced. Callers put the setter's name into the search text, because
  // an argument such as bEnabled can stand in several lines. A text not found fails the test and
  // comes back unchanged.
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// The text dump: a header naming the device, values in the forms call
// prints; edited there and applied, the next dump reads exactly the edit.
TEST(CliSettings, TheTextDumpIsReadableAndRoundTripsThroughApply) {
  Device device;
  const ToolResult text = RunTool({"dump", device.Target()});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_EQ(text.out.rfind("# ulmara dump of " + device.Target() + "\n"
                           "# device: serial SIM10000000, type UWB-ANCHOR-SIM\n"
                           "# firmware: 2.3.1 (0x00020301) build 1234\n"
                           "SetNetworkInformation ",
                           0),
            0u)
      << text.out;
  for (const char* readable : {" rgubIPAddress=127.0.0.1 ", " rgubSubnetMask=255.255.255.0 ", " bDHCP=no ",
                               "SetSNTPServer rgubSNTPServer=0.0.0.0\n", "SetRangingRoleDW1000A enRangingRole=RR_Anchor\n",
                               "SetBackboneConfiguration bEnabled=yes ", " bHeartbeatEnabled=yes\n"})
    EXPECT_NE(text.out.find(readable), std::string::npos) << readable << "\n" << text.out;
  // The loopback address must not appear in hex: in the text form the dotted spelling replaces it
  // and does not stand beside it.
  EXPECT_EQ(text.out.find("=7f000001"), std::string::npos) << text.out;

  const std::string path = TempPath("dump.txt");
  // The stream is a temporary, so the file is written and closed at the end of this statement. A
  // named stream could still hold part of the text in its buffer when the tool reads the file.
  std::ofstream(path) << text.out;
  const ToolResult dry = RunTool({"apply", device.Target(), path, "--dry-run"});
  EXPECT_EQ(dry.exitCode, 0) << dry.err;
  // Applying the dump as it was written must find nothing to do, so the readable forms lose
  // nothing on the way back in.
  EXPECT_EQ(dry.out.find("would change"), std::string::npos) << dry.out;

  std::string edited = Replaced(text.out, "SetSNTPServer rgubSNTPServer=0.0.0.0", "SetSNTPServer rgubSNTPServer=10.1.2.3");
  edited = Replaced(edited, "SetBackboneConfiguration bEnabled=yes", "SetBackboneConfiguration bEnabled=no");
  edited = Replaced(edited, "SetRangingRoleDW1000A enRangingRole=RR_Anchor", "SetRangingRoleDW1000A enRangingRole=RR_Tag");
  // Opening the file again empties it first, so the edited text replaces the dump completely.
  std::ofstream(path) << edited;
  const ToolResult applied = RunTool({"apply", device.Target(), path});
  ASSERT_EQ(applied.exitCode, 0) << applied.err;
  // The report in the same forms.
  for (const char* change : {"changed SetSNTPServer rgubSNTPServer: 0.0.0.0 -> 10.1.2.3\n",
                             "changed SetBackboneConfiguration bEnabled: yes -> no\n",
                             "changed SetRangingRoleDW1000A enRangingRole: RR_Anchor -> RR_Tag\n"})
    EXPECT_NE(applied.out.find(change), std::string::npos) << change << "\n" << applied.out;
  EXPECT_NE(applied.err.find("apply: 3 of "), std::string::npos) << applied.err;
  // The whole text is compared, header included. The tool's spelling must therefore be the one the
  // edits used, and the three changes may touch no other line.
  EXPECT_EQ(RunTool({"dump", device.Target()}).out, edited);
  std::remove(path.c_str());
}

// A dump written before the readable forms (hex IPv4 addresses, flags and
// enumerations as numbers) still applies: each value compares by what it is.
TEST(CliSettings, ADumpInTheRawNumericFormsStillApplies) {
  Device device;
  // The old form is rebuilt from the JSON dump, which has hex addresses and numeric flags. Its
  // enumerations are still names there, so the numeric case for them is added with the edits
  // below.
  std::ostringstream raw;
  for (const auto& line : Dump(device.Target())) {
    raw << line["command"].get<std::string>();
    for (const auto& [name, value] : line["args"].items()) {
      std::string text = value.is_string() ? value.get<std::string>() : value.dump();
      // Lists go in as items joined by commas, which is how the command line takes them; the
      // dumped array would bring brackets and quotes.
      if (value.is_array()) {
        text.clear();
        for (const auto& item : value) text += (text.empty() ? "" : ",") + item.get<std::string>();
      }
      // An empty value is written as a pair of quotes, so that an empty text or list still stands
      // as a value after the equals sign.
      raw << " " << name << "=" << (text.empty() ? "\"\"" : text);
    }
    raw << "\n";
  }
  const std::string old = raw.str();
  // Makes sure the text really is in the old form; otherwise the test would pass without trying
  // what it is about. Yes is written 255 here and no is 0.
  for (const char* numeric : {" rgubIPAddress=7f000001 ", " bDHCP=0 ", "SetBackboneConfiguration bEnabled=255 "})
    ASSERT_NE(old.find(numeric), std::string::npos) << numeric << "\n" << old;
  const std::string path = TempPath("old_dump.txt");
  std::ofstream(path) << old;
  const ToolResult same = RunTool({"apply", device.Target(), path, "--dry-run"});
  EXPECT_EQ(same.exitCode, 0) << same.err;
  EXPECT_EQ(same.out.find("would change"), std::string::npos) << same.out;

  // Numbers for an enumeration and a flag, hex for an address.
  std::string edited = Replaced(old, "SetSNTPServer rgubSNTPServer=00000000", "SetSNTPServer rgubSNTPServer=0a010203");
  edited = Replaced(edited, "SetBackboneConfiguration bEnabled=255", "SetBackboneConfiguration bEnabled=0");
  edited = Replaced(edited, "SetRangingRoleDW1000A enRangingRole=RR_Anchor", "SetRangingRoleDW1000A enRangingRole=1");
  std::ofstream(path) << edited;
  const ToolResult applied = RunTool({"apply", device.Target(), path});
  ASSERT_EQ(applied.exitCode, 0) << applied.err;
  EXPECT_NE(applied.err.find("apply: 3 of "), std::string::npos) << applied.err;
  EXPECT_EQ(Answer(device.Target(), {"GetSNTPServer"})["rgubSNTPServer_text"], "10.1.2.3");
  EXPECT_EQ(Answer(device.Target(), {"GetBackboneConfiguration"})["bEnabled"], 0);
  EXPECT_EQ(Answer(device.Target(), {"GetRangingRoleDW1000A"})["enRangingRole"], "RR_Tag");
  std::remove(path.c_str());
}

std::string WriteImage(size_t size) {
  const std::string path = TempPath("image_" + std::to_string(size) + ".bin");
  // Binary mode matters on Windows, where each byte 0x0A would otherwise gain a 0x0D and the file
  // would be longer than asked.
  std::ofstream file(path, std::ios::binary);
  // Neighbouring bytes differ by 7 and wrap at 256: 3, 10, 17 up to 255, then 6. The content is no
  // valid firmware, only bytes that are not all alike.
  for (size_t i = 0; i < size; ++i) file.put(static_cast<char>(i * 7 + 3));
  return path;
}

TEST(CliFirmware, UpdatesInChunksAndNamesTheStepThatFails) {
  const std::string image = WriteImage(5000);  // not a multiple of the device's chunk size
  {
    // Each block has a device of its own, because a flashed device refuses further updates until
    // it is rebooted and would spoil the next case.
    Device device;
    const ToolResult first = RunTool({"firmware", device.Target(), image});
    EXPECT_EQ(first.exitCode, 0) << first.err;
    // Progress on stderr, the result on stdout.
    EXPECT_NE(first.err.find("5000/5000 bytes (100%)"), std::string::npos) << first.err;
    EXPECT_EQ(first.out, "firmware: flashed 5000 bytes\n");
    // A second update before the reboot is refused by the device at the first step, with the way out.
    const ToolResult second = RunTool({"firmware", device.Target(), image});
    EXPECT_EQ(second.exitCode, 4);
    EXPECT_NE(second.err.find("firmware prepare failed: the device answered TVLRF_RebootNeededFirst"),
              std::string::npos)
        << second.err;
    EXPECT_NE(second.err.find("--reboot"), std::string::npos) << second.err;
  }
  {
    Device device(WithFault("error:FirmwareUpdateTransmitData:5"));
    const ToolResult result = RunTool({"firmware", device.Target(), image});
    EXPECT_EQ(result.exitCode, 4);
    // The offset in the message tells how far the update got; at 0 the first chunk was already
    // refused.
    EXPECT_NE(result.err.find("firmware transmit at offset 0 failed: the device answered TVLRF_SequenceError"),
              std::string::npos)
        << result.err;
  }
  {
    // The simulator refuses an image beyond its limit with no reason: the tool names the size and the limit.
    const size_t size = Ulmara::sim::DeviceModel::kMaxImage + 1;
    // One byte over the limit is the smallest image that must be refused, so the exact bound is
    // tested.
    const std::string large = WriteImage(size);
    Device device;
    const ToolResult result = RunTool({"firmware", device.Target(), large});
    EXPECT_EQ(result.exitCode, 4);
    EXPECT_NE(result.err.find("firmware prepare failed: the device answered TVLRF_ParameterError, refusing an image of " +
                              std::to_string(size) + " bytes (the simulator ulmara-sim takes at most 1 MiB, " +
                              std::to_string(Ulmara::sim::DeviceModel::kMaxImage) + " bytes"),
              std::string::npos)
        << result.err;
    std::remove(large.c_str());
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

// A device may announce a chunk larger than a frame can carry: the tool sends what fits.
TEST(CliFirmware, AChunkSizeBeyondOneFrameIsCappedToWhatFits) {
  const std::string image = WriteImage(150000);
  ScriptedPeer peer;
  // RunTool returns only when the tool has ended, and the tool waits for the peer's answers. It
  // therefore runs on a thread of its own while this one plays the device.
  std::thread tool([&] {
    const ToolResult result = RunTool({"firmware", "127.0.0.1:" + std::to_string(peer.Port()), image});
    EXPECT_EQ(result.exitCode, 0) << result.err;
  });
  auto link = peer.Accept();
  ASSERT_NE(link, nullptr);
  size_t received = 0, largest = 0;
  for (;;) {
    const Bytes frame = link->ReadFrame();
    ASSERT_GE(frame.size(), 5u);
    // The id stands in bytes 3 and 4, low byte first. These five leading bytes are also what is
    // subtracted below to get the image data of a frame.
    const uint16_t id = static_cast<uint16_t>(frame[3] | frame[4] << 8);
    if (id == 0x0030) {
      Bytes data;
      PutU32(data, 1u << 20);  // chunk size: 1 MiB
      PutU32(data, 0);
      PutU32(data, 150000);
      link->Send(ulmara_test::Answer(0x8030, Ulmara::TVLRF_NoError, data));
    } else if (id == 0x0031) {
      // Adds up data without the five leading bytes, while `largest` measures the whole frame. A
      // frame of 65535 bytes thus carries 65530 bytes of the image, so 150000 bytes need at least
      // three chunks.
      received += frame.size() - 5;
      largest = std::max(largest, frame.size());
      link->Send(ulmara_test::Answer(0x8031, Ulmara::TVLRF_NoError, {}));
    } else {
      // An id other than the first two has to be the closing flash step. Its answer goes out
      // before the loop ends, as the tool waits for it and the join below would otherwise wait for
      // the tool.
      EXPECT_EQ(id, 0x0032);
      link->Send(ulmara_test::Answer(0x8032, Ulmara::TVLRF_NoError, {}));
      break;
    }
  }
  tool.join();
  // The sum shows that the capped chunks lost nothing: the tool moves on by what it sent, not by
  // the chunk size the device announced.
  EXPECT_EQ(received, 150000u);
  EXPECT_EQ(largest, 65535u);  // full frames, none beyond
  std::remove(image.c_str());
}

// A device that goes on answering while it reads nothing more: the tool's
// sends fill the connection and the one that cannot finish ends the update
// with exit 3 when --timeout runs out, instead of blocking for ever.
TEST(CliFirmware, ADeviceThatAnswersButStopsReadingEndsWithThreeWithinTheTimeout) {
  const std::string image = WriteImage(12 << 20);  // more than the kernel buffers on both sides hold
  ScriptedPeer peer(4096);
  // The flag is atomic because one thread sets it while the other polls it. The result needs no
  // such care, as it is read only after the join.
  std::atomic<bool> finished{false};
  ToolResult result;
  std::thread tool([&] {
    result = RunTool({"firmware", "127.0.0.1:" + std::to_string(peer.Port()), image, "--timeout", "1"});
    finished = true;
  });
  auto link = peer.Accept();
  ASSERT_NE(link, nullptr);
  const Bytes prepare = link->ReadFrame();
  ASSERT_GE(prepare.size(), 5u);
  EXPECT_EQ(prepare[3] | prepare[4] << 8, 0x0030);
  Bytes data;
  // At 60000 bytes a chunk the 12 MiB image needs 210 chunks, so the connection fills long before
  // the image is through.
  PutU32(data, 60000);  // chunk size
  PutU32(data, 0);      // offset
  PutU32(data, 12 << 20);
  link->Send(ulmara_test::Answer(0x8030, Ulmara::TVLRF_NoError, data));
  // From here on nothing is read; every chunk is "acknowledged" all the same.
  while (!finished) {
    // The answers come without regard to what was sent. The tool thus never lacks an
    // acknowledgement, and only a send that cannot finish is left to run into the timeout.
    link->Send(ulmara_test::Answer(0x8031, Ulmara::TVLRF_NoError, {}));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // paces the answers, waits for nothing
  }
  tool.join();
  EXPECT_EQ(result.exitCode, 3) << result.err;
  EXPECT_NE(result.err.find("no answer to firmware transmit at offset"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find(" within 1"), std::string::npos) << result.err;
  std::remove(image.c_str());
}

TEST(CliFirmware, RebootWaitsForTheDeviceAndVerifyComparesItsVersion) {
  const std::string image = WriteImage(3000);
  Device device;
  const ToolResult verified = RunTool({"firmware", device.Target(), image, "--verify", "--json"});
  ASSERT_EQ(verified.exitCode, 0) << verified.err;
  const auto lines = verified.JsonLines();
  ASSERT_EQ(lines.size(), 1u);
  // Only --verify was given, yet the device was rebooted: a new version can be read only once the
  // new firmware runs, so verifying includes the reboot.
  EXPECT_TRUE(lines[0]["rebooted"].get<bool>());
  EXPECT_TRUE(lines[0]["verified"].get<bool>());
  EXPECT_EQ(lines[0]["udwFirmwareVersionBuild"], 1235);  // the simulator counts builds up on each flash
  // The version from before the update is told on stderr, build 1234, so the 1235 in the result
  // can be compared with it.
  EXPECT_NE(verified.err.find("the device runs 2.3.1 (0x00020301) build 1234"), std::string::npos) << verified.err;
  // After the reboot the next update is accepted again.
  EXPECT_EQ(RunTool({"firmware", device.Target(), image, "--reboot", "-q"}).exitCode, 0);
  std::remove(image.c_str());
}

TEST(CliTop, ShowsEveryTagAnchorPairWithRateDistanceAndSpread) {
  SimConfig config;
  config.rangingHz = 300;
  Device device(config);
  const ToolResult result = RunTool({"top", device.Target(), "--seconds", "1.5"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  // Into a pipe: one table a second, each row a pair.
  const size_t last = result.out.rfind("-- ");
  ASSERT_NE(last, std::string::npos) << result.out;
  // Reading starts at the last table, which has gathered the most events and so has the best
  // chance of showing each pair.
  std::istringstream table(result.out.substr(last));
  std::string line;
  // The first line read is the title beginning with the dashes; the second replaces it and holds
  // the column names checked below.
  std::getline(table, line);
  std::getline(table, line);
  for (const char* column : {"tag", "anchor", "rate Hz", "last m", "mean m", "sigma m", "signal", "format"})
    EXPECT_NE(line.find(column), std::string::npos) << column;
  size_t rows = 0, ranged = 0;
  const std::set<std::string> scene = SceneAddresses(device.Sim());
  while (std::getline(table, line)) {
    std::istringstream cells(line);
    std::string tag, anchor, events, rate, lastM;
    cells >> tag >> anchor >> events >> rate >> lastM;
    EXPECT_TRUE(scene.count(tag) && scene.count(anchor)) << line;
    // The dash is tested first because std::stod throws on text that is no number. The limits of
    // 0.5 and 30 are in metres and only sort out values that are clearly wrong for the scene.
    ranged += lastM != "-" && std::stod(lastM) > 0.5 && std::stod(lastM) < 30;
    ++rows;
  }
  // Three tags times four anchors. The address check above lets a row repeat, so the count is what
  // shows the size of the table.
  EXPECT_EQ(rows, 12u);  // 3 tags, 4 anchors
  EXPECT_GT(ranged, 0u);
  EXPECT_NE(result.err.find("ranging events over 12 tag-anchor pairs"), std::string::npos) << result.err;
}

TEST(CliSignals, CtrlCEndsEveryLongRunningSubcommandWithOneThirtyAfterPrintingWhatItHas) {
  SimConfig config;
  config.rangingHz = 50;
  config.uwbHz = 50;
  Device device(config);
  SilentPort silent;
  // The commands sent here get no answer, and their timeout of 600 seconds is far longer than the
  // test. Only the signal can end them in time.
  const std::string quiet = "127.0.0.1:" + std::to_string(silent.port());
  const std::string image = WriteImage(100);
  struct SignalCase {
    std::vector<std::string> args;
    std::string ready;    // printed once the subcommand is under way
    std::string printed;  // must be in stdout at the end ("" = nothing asked)
    std::string input = "";  // held open on stdin
  };
  // Each `ready` text is something the subcommand prints by itself once it runs, with -v where it
  // would otherwise be silent. The list covers streams, waits for an answer and a wait for
  // standard input.
  const SignalCase cases[] = {
      {{"listen", device.Target(), "--json"}, "\"event\"", "\"event\""},
      {{"listen", device.Target(), "--timestamps", "none"}, "RangingData", "RangingData"},
      {{"top", device.Target()}, "-- ", "tag"},
      {{"demo"}, "Simulated device", "Simulated device"},
      {{"discover", "-v"}, "searching", ""},
      {{"call", quiet, "GetTime", "-v", "--timeout", "600"}, "sending GetTime", ""},
      {{"firmware", quiet, image, "-v", "--timeout", "600"}, "sending firmware prepare", ""},
      {{"dump", quiet, "-v", "--timeout", "600"}, "sending", ""},
      // A batch read from standard input, which waits for its end before running it.
      {{"call", device.Target(), "--batch", "-", "-v"}, "reading the commands", "", "GetTime\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.ready);
    RunningTool tool(c.args, {c.input, {}, true});
    // A signal sent before the tool is under way could end it before its own handling is in place,
    // and the exit code would not be the one tested.
    ASSERT_TRUE(tool.WaitFor(c.ready));
    tool.Signal(SIGINT);
    const ToolResult result = tool.Finish();
    // 130 is 128 plus 2, the number of SIGINT, which is how shells report a program ended by
    // Ctrl-C.
    EXPECT_EQ(result.exitCode, 130) << result.err;
    // An empty `printed` is found at position 0 of any output, so those rows check the exit code
    // only.
    EXPECT_NE(result.out.find(c.printed), std::string::npos) << result.out;
  }
  std::remove(image.c_str());
}

// With positions: the simulator runs a site of its own, whose tags the table locates.
TEST(CliDemo, IsTopAgainstABuiltInSimulator) {
  const ToolResult result = RunTool({"demo", "--seconds", "1"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  // The address of the simulator is printed, so another run of the tool can be pointed at it. The
  // position column appears here without a --site option on the command line.
  for (const char* part : {"Simulated device on tcp://127.0.0.1:", "tag               anchor", "rate Hz",
                           "position m (x, y, z)"})
    EXPECT_NE(result.out.find(part), std::string::npos) << part << "\n" << result.out;
  EXPECT_NE(result.err.find("ranging events over"), std::string::npos) << result.err;
}

}  // namespace
}  // namespace ulmara_test
