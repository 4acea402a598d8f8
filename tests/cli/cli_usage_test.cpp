// The tool's answers that need no device: usage errors, values it accepts,
// and the exit codes of a peer that refuses, stays silent, or a call the
// library will not send.
#include <gtest/gtest.h>

#include "tool_runner.hpp"

namespace ulmara_test {
namespace {

struct UsageCase {
  std::vector<std::string> args;  // "@" stands for a target that refuses connections
  std::string mentions;           // stderr must name the problem
};

std::vector<std::string> WithTarget(std::vector<std::string> args, const std::string& target) {
  for (auto& arg : args)
    if (arg == "@") arg = target;
  return args;
}

TEST(CliUsage, MistakesExitOneWithAMessageThatNamesThem) {
  RefusingPort refusing;
  const std::string target = "tcp://127.0.0.1:" + std::to_string(refusing.port());
  const UsageCase cases[] = {
      {{}, "subcommand"},
      {{"frobnicate"}, "frobnicate"},
      {{"call", "@", "NoSuchCommand"}, "unknown command NoSuchCommand"},
      {{"call", "@", "SetTime", "udwTim=1"}, "unknown argument udwTim"},
      {{"call", "@", "SetTime"}, "missing argument udwTime"},
      {{"call", "@", "SetTime", "5"}, "NAME=VALUE"},
      {{"call", "@", "SetTime", "udwTime=1", "udwTime=2"}, "udwTime given twice"},
      {{"call", "@", "SetTime", "udwTime=0x100000000"}, "udwTime"},
      {{"call", "@", "SetTime", "udwTime=12x"}, "udwTime"},
      {{"call", "@", "SetTime", "udwTime=-1"}, "udwTime"},
      {{"call", "@", "SetTime", "udwTime="}, "udwTime"},
      {{"call", "@", "UWBSetPhaseCorrection", "sbPhaseCorrection=-129"}, "sbPhaseCorrection"},
      {{"call", "@", "SetRangingRoleDW1000A", "enRangingRole=RR_Nobody"}, "RR_Listener"},
      {{"call", "@", "SetRangingRoleDW1000A", "enRangingRole=256"}, "enRangingRole"},
      {{"call", "@", "SetMACEthernet", "rgubMAC=00:11:22:33:44"}, "6 bytes"},
      {{"call", "@", "SetMACDW1000A", "rgubMAC=00:11:22:33:44:55"}, "16 hex digits"},
      {{"call", "@", "SetSNTPServer", "rgubSNTPServer=0a:0b:0c:zz"}, "rgubSNTPServer"},
      {{"call", "@", "SetSNTPServer", "rgubSNTPServer=0a:0b:0c:0d:"}, "rgubSNTPServer"},
      {{"call", "@", "SetSNTPServer", "rgubSNTPServer=0a0b0c0"}, "rgubSNTPServer"},
      {{"call", "@", "SetBackboneNodeTable", "rgstMAC64=0011223344556677,00112233"}, "rgstMAC64"},
      {{"call", "@", "SetBackboneNodeTable", "rgstMAC64=0011223344556677,"}, "rgstMAC64"},
      {{"call", "@", "GetTime", "--relay", "0011223344556677,0011223344556677"}, "--relay"},
      {{"call", "@", "GetTime", "--relay", "0011223344556677,00112233,0011223344556677"}, "--relay"},
      {{"call", "@", "GetTime", "--timeout", "0"}, "timeout"},
      {{"call", "@", "GetTime", "--timeout", "inf"}, "timeout"},
      {{"listen", "@", "--seconds", "1e300"}, "seconds"},
      {{"call", "udp://127.0.0.1", "GetTime"}, "bad target"},
      {{"call", "tcp://", "GetTime"}, "empty host"},
      {{"call", "tcp://127.0.0.1:0", "GetTime"}, "port"},
      {{"call", "tcp://127.0.0.1:65536", "GetTime"}, "port"},
      {{"call", "tcp://::1", "GetTime"}, "brackets"},
      {{"call", "tcp://[::1", "GetTime"}, "]"},
      {{"call", "tcp://" + std::string(256, 'h'), "GetTime"}, "255"},
      {{"call", "com:0", "GetTime"}, "COM"},
      {{"call", "com:256", "GetTime"}, "COM"},
      {{"call", "serial://dev/ttyUSB0", "GetTime"}, "absolute"},
      {{"listen", "@", "--count", "0"}, "count"},
      {{"blink", "00:11:22"}, "MAC"},
      {{"blink", "00:11:22:33:44:55", "--count", "256"}, "count"},
      {{"firmware", "@", "/nonexistent/image.bin"}, "cannot read image"},
  };
  for (const auto& c : cases) {
    const auto args = WithTarget(c.args, target);
    std::string shown;
    for (const auto& a : args) shown += a.substr(0, 40) + ' ';
    SCOPED_TRACE(shown);
    const ToolResult result = RunTool(args);
    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_NE(result.err.find(c.mentions), std::string::npos) << result.err;
  }
}

// Well-formed arguments get as far as connecting: exit 5 from a refusing peer.
TEST(CliUsage, AcceptsEveryDocumentedValueForm) {
  RefusingPort refusing;
  const std::string target = "tcp://127.0.0.1:" + std::to_string(refusing.port());
  const std::vector<std::vector<std::string>> calls = {
      {"SetTime", "udwTime=0x12345678"},
      {"SetTime", "udwTime=4294967295"},
      {"SetMACEthernet", "rgubMAC=00:11:22:33:44:55"},
      {"SetMACEthernet", "rgubMAC=00-11-22-33-44-55"},
      {"SetMACEthernet", "rgubMAC=001122AABBcc"},
      {"SetSerialNumber", "sSerialNumber=node"},
      {"SetSerialNumber", "sSerialNumber="},
      {"SetRangingRoleDW1000A", "enRangingRole=RR_Listener"},
      {"SetRangingRoleDW1000A", "enRangingRole=2"},
      {"SetBackboneNodeTable", "rgstMAC64=0011223344556677,8899aabbccddeeff"},
      {"SetBackboneNodeTable", "rgstMAC64="},
      {"SetBackboneNodeTable"},
      {"UWBSetPhaseCorrection", "sbPhaseCorrection=-128"},
      {"GetDW1000Configuration", "enChannelMode=CM_ChannelMode5"},
      {"CustomCommand", "ubCommandId=0x1234"},
      {"CustomCommand", "ubCommandId=0x1234", "rgubData=de:ad:be:ef"},
      {"OpenTransponderDataChannel", "enDW1000Number=DWN_DW1000B", "pstMAC64=01:02:03:04:05:06:07:08"},
      {"GetTime", "--relay", "0011223344556677,8899aabbccddeeff,0102030405060708"},
  };
  for (const auto& call : calls) {
    std::vector<std::string> args = {"call", target};
    args.insert(args.end(), call.begin(), call.end());
    SCOPED_TRACE(call.front() + (call.size() > 1 ? " " + call[1] : ""));
    const ToolResult result = RunTool(args);
    EXPECT_EQ(result.exitCode, 5) << result.err;
    EXPECT_NE(result.err.find("Connection refused"), std::string::npos) << result.err;
  }
}

TEST(CliExitCodes, NoAnswerWithinTheTimeoutIsThree) {
  SilentPort silent;
  const ToolResult result =
      RunTool({"call", "tcp://127.0.0.1:" + std::to_string(silent.port()), "GetTime", "--timeout", "0.2"});
  EXPECT_EQ(result.exitCode, 3);
  EXPECT_NE(result.err.find("no answer to GetTime"), std::string::npos) << result.err;
}

// The library refuses a table of 256 addresses: the command is not sent.
TEST(CliExitCodes, ACommandTheLibraryWillNotSendIsTwo) {
  SilentPort silent;
  std::string table;
  for (int i = 0; i < 256; ++i) table += (i ? "," : "") + std::string("00112233445566") + (i % 2 ? "01" : "02");
  const ToolResult result = RunTool(
      {"call", "tcp://127.0.0.1:" + std::to_string(silent.port()), "SetBackboneNodeTable", "rgstMAC64=" + table});
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_NE(result.err.find("TVLEC_WrongParameters"), std::string::npos) << result.err;
}

TEST(CliInfo, CommandsListsTheWholeTableWithArgumentsAndResults) {
  const ToolResult result = RunTool({"commands", "--json"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const auto lines = result.JsonLines();
  EXPECT_EQ(lines.size(), 92u);
  bool sawSetTime = false, sawOpen = false;
  for (const auto& line : lines) {
    if (line["command"] == "SetTime") {
      sawSetTime = true;
      EXPECT_EQ(line["arguments"][0]["name"], "udwTime");
      EXPECT_EQ(line["results"][0]["callback"], "SetTime");
    }
    if (line["command"] == "OpenTransponderDataChannel") {
      sawOpen = true;
      ASSERT_EQ(line["results"].size(), 2u);
      EXPECT_EQ(line["results"][1]["values"][0]["name"], "pstTransponder");
    }
  }
  EXPECT_TRUE(sawSetTime);
  EXPECT_TRUE(sawOpen);
}

TEST(CliInfo, VersionIsTheLibrarysOwn) {
  const ToolResult result = RunTool({"version", "--json"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const auto lines = result.JsonLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["uwHVer"], 1);
  EXPECT_EQ(lines[0]["udwBuild"], 2);
}

}  // namespace
}  // namespace ulmara_test
