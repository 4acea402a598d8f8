// The tool's answers that need no device: usage errors, values it accepts,
// and the exit codes of a peer that refuses, stays silent, or a call the
// library will not send.
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "host_text.hpp"
#include "target_table.hpp"
#include "test_host.hpp"
#include "tool_runner.hpp"

namespace ulmara_test {
namespace {

#if defined(_WIN32)
// The system's own text for a missing file differs between Windows versions and Wine.
const std::string kNoSuchFile;
#else
// The system's text for a file that does not exist. The target cases expect it after a failed open
// of a serial device, and the file-option cases as the reason given for a missing file.
const std::string kNoSuchFile = "No such file or directory";
#endif

// One command line that must be refused. A row has no exit code of its own because the loop
// expects 1 from all of them. The fragment is searched for anywhere in stderr, so a row can pin
// just the telling part of a message and leave the rest free to change.
struct UsageCase {
  std::vector<std::string> args;  // "@" stands for a target that refuses connections
  std::string mentions;           // stderr must name the problem
};

std::vector<std::string> WithTarget(std::vector<std::string> args, const std::string& target) {
  for (auto& arg : args)
    if (arg == "@") arg = target;
  return args;
}

// Runs the tool once per row. Where a row uses "@", the port behind it refuses connections, and a
// command line that gets as far as connecting ends with exit 5. Exit 1 therefore also shows that
// the mistake was found before a connection was tried.
TEST(CliUsage, MistakesExitOneWithAMessageThatNamesThem) {
  RefusingPort refusing;
  const std::string target = "tcp://127.0.0.1:" + std::to_string(refusing.port());
  // Where a rule has a limit, the row stands just past it: 0x100000000 is 4294967296, one more
  // than 32 bits hold; -129 is one below the lowest signed byte; 65536 is one above the last TCP
  // port; the host of 256 letters is one longer than the 255 its message names. The lowest
  // accepted or highest accepted neighbours, such as -128 and 4294967295, are in the test of
  // accepted forms, so a limit that moves by one fails on one side or the other.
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
      {{"firmware", "@", "/nonexistent/image.bin"}, "cannot read image /nonexistent/image.bin: No such file"},
      {{"call", "@", "GetTme"}, "did you mean GetTime?"},
      {{"call", "@", "SetTime", "udwTme=1"}, "did you mean udwTime?"},
      {{"call", "@", "SetRangingRoleDW1000A", "enRangingRole=RR_Listner"}, "did you mean RR_Listener?"},
      {{"commands", "GetTme"}, "did you mean GetTime?"},
      {{"lisen", "@"}, "did you mean listen?"},
      {{"listen", "@", "--timestamps", "nanos"}, "ulmara: "},
      {{"call", "@", "GetTime", "--bogus"}, "ulmara: "},
      {{"call", "@", "--batch", "/nonexistent/batch.txt"}, "cannot read the batch file /nonexistent/batch.txt"},
      {{"apply", "@", "/nonexistent/anchor.json"}, "cannot read the settings file /nonexistent/anchor.json"},
      {{"call", "/tmp/ttyUSB0", "GetTime"}, "/dev/"},
      {{"completion", "tcsh"}, "bash, zsh or fish"},
  };
  for (const auto& c : cases) {
    const auto args = WithTarget(c.args, target);
    std::string shown;
    // Cutting each word at 40 characters keeps the 256-letter host from swamping a failure report.
    // Shorter words come out whole, and the row without arguments gives an empty trace.
    for (const auto& a : args) shown += a.substr(0, 40) + ' ';
    SCOPED_TRACE(shown);
    const ToolResult result = RunTool(args);
    // These are EXPECT checks rather than ASSERT, so a failing row is reported and the rows after
    // it still run.
    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_NE(result.err.find(c.mentions), std::string::npos) << result.err;
  }
}

// A few refused rows of the target table, through every subcommand that takes
// a target: each ends before connecting, with the parser's reason.
TEST(CliUsage, EverySubcommandRefusesAnUnreadableTargetWithTheReason) {
  // locate reads its site first: a good one, so that the target is what it refuses.
  const std::string site = (std::filesystem::temp_directory_path() / ("ulmara-site-" + std::to_string(getpid()) + ".json")).string();
  // The temporary stream is closed at the end of this statement, so the whole file is on disk
  // before the tool is first started.
  std::ofstream(site) << R"({"anchors":[{"id":"0000000000000001","x":1,"y":2,"z":3}]})";
  // The target stands as a positional word in most rows and behind -t in one. The paths given to
  // apply and firmware do not exist, yet the message must be about the target, which pins the
  // order: the target is judged before the file is opened.
  const std::vector<std::vector<std::string>> uses = {
      {"call", "@", "GetTime"},       {"-t", "@", "call", "GetTime"},
      {"listen", "@"},                {"top", "@"},
      {"dump", "@"},                  {"apply", "@", "/nonexistent/anchor.json"},
      {"firmware", "@", "/nonexistent/image.bin"}, {"locate", "@", "--site", site}};
  // Picks rows that the parser refuses, which are the ones with a reason, and leaves out an empty
  // target.
  const auto rows = SomeRows(3, [](const TargetRow& r) { return !r.Reason().empty() && !r.target.empty(); });
  // Without this check a table with no matching rows would let the loops below run nothing and
  // pass. With three rows and eight uses the tool is started 24 times.
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& use : uses)
    for (const TargetRow& row : rows) {
      const auto args = WithTarget(use, row.target);
      SCOPED_TRACE(args[0] + " " + row.target);
      const ToolResult result = RunTool(args);
      EXPECT_EQ(result.exitCode, 1) << result.err;
      // The reason comes from the table row itself, so the text is kept in one place, and a
      // subcommand that words the refusal in its own way fails here.
      EXPECT_NE(result.err.find("bad target \"" + row.target + "\": " + row.Reason()), std::string::npos) << result.err;
    }
  std::filesystem::remove(site);
}

// A subcommand this build left out says so, instead of "unknown subcommand".
TEST(CliUsage, ASubcommandLeftOutOfThisBuildSaysWhy) {
  // Pairs of a command line and the fragment its message must hold. The list stays empty unless
  // one of the two macros below is defined.
  std::vector<std::pair<std::vector<std::string>, std::string>> cases;
#ifdef ULMARA_TOOL_WITHOUT_BRIDGE
  for (const char* name : {"bridge", "view"}) cases.push_back({{name, "--mqtt", "mqtt://127.0.0.1"}, "built without the MQTT bridge"});
  // Unlike bridge and view, locate is still there in such a build and lacks just its --mqtt
  // source, hence a message about the option instead of the subcommand.
  cases.push_back({{"locate", "--mqtt", "mqtt://127.0.0.1", "--site", "site.json"}, "locate --mqtt is not available"});
#endif
#ifdef ULMARA_TOOL_WITHOUT_DEMO
  cases.push_back({{"demo"}, "built without the device simulator"});
#endif
  // Ends the test here as skipped. With no cases the loop would check nothing, and the result
  // would read as a pass.
  if (cases.empty()) GTEST_SKIP() << "this build has every subcommand";
  for (const auto& [args, mentions] : cases) {
    SCOPED_TRACE(args.front());
    const ToolResult result = RunTool(args);
    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_NE(result.err.find(mentions), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("unknown subcommand"), std::string::npos) << result.err;
  }
}

// One command with its arguments; the loop puts "call" and the target in front. The refusal field
// also picks the expected ending, exit 5 when it is empty and exit 1 otherwise. The bash
// completion test has a local struct with the same name and other fields.
struct ValueCase {
  std::vector<std::string> call;
  std::string refusal;  // empty: accepted; else the message names the problem
};

// Each value kind in every accepted form gets as far as connecting (exit 5
// from a refusing peer); every other form is refused before that (exit 1).
TEST(CliValues, EachKindAcceptsItsNaturalAndRawFormsAndRefusesTheRest) {
  RefusingPort refusing;
  // Written without a scheme, so these rows also rely on a plain HOST:PORT being read as a TCP
  // target.
  const std::string target = "127.0.0.1:" + std::to_string(refusing.port());
  // A row that tests one argument of a longer command gives the others good values, so that the
  // argument under test is the only one that can be refused. The two yes/no flags are refused in
  // different words, "yes, no, on, off" for bEnabled and "yes/no/on/off" for bDHCP, and the rows
  // pin both texts. A dotted address fails on an octet above 255 as well as on three or five
  // parts.
  const ValueCase cases[] = {
      // IPv4 addresses: dotted or hex.
      {{"SetSNTPServer", "rgubSNTPServer=192.168.1.50"}, ""},
      {{"SetSNTPServer", "rgubSNTPServer=c0a80132"}, ""},
      {{"SetSNTPServer", "rgubSNTPServer=c0:a8:01:32"}, ""},
      {{"SetSNTPServer", "rgubSNTPServer=192.168.1.256"}, "dotted"},
      {{"SetSNTPServer", "rgubSNTPServer=192.168.1"}, "dotted"},
      {{"SetSNTPServer", "rgubSNTPServer=192.168.1.5.6"}, "dotted"},
      // Yes/no flags: words in any case, or a byte.
      {{"SetBackboneConfiguration", "bEnabled=yes", "uwChannelNumber=1", "uwTimeoutToPoll=2"}, ""},
      {{"SetBackboneConfiguration", "bEnabled=OFF", "uwChannelNumber=1", "uwTimeoutToPoll=2"}, ""},
      {{"SetBackboneConfiguration", "bEnabled=1", "uwChannelNumber=1", "uwTimeoutToPoll=2"}, ""},
      {{"SetBackboneConfiguration", "bEnabled=maybe", "uwChannelNumber=1", "uwTimeoutToPoll=2"}, "yes, no, on, off"},
      {{"SetNetworkInformation", "rgubIPAddress=10.0.0.2", "rgubSubnetMask=255.0.0.0", "rgubGateway=10.0.0.1",
        "pcHostname=n", "bDHCP=on", "udwKeepAliveTime=2000"},
       ""},
      {{"SetNetworkInformation", "rgubIPAddress=10.0.0.2", "rgubSubnetMask=255.0.0.0", "rgubGateway=10.0.0.1",
        "pcHostname=n", "bDHCP=sometimes", "udwKeepAliveTime=2000"},
       "yes/no/on/off"},
      // Ethernet MACs and 64-bit addresses: hex bytes, separators optional.
      {{"SetMACEthernet", "rgubMAC=00:11:22:aa:bb:cc"}, ""},
      {{"SetMACEthernet", "rgubMAC=00:11:22:aa:bb"}, "6 bytes"},
      {{"SetMACDW1000A", "rgubMAC=92:00:7A:00:4D:4C:55:02"}, ""},
      {{"SetMACDW1000A", "rgubMAC=92007A004D4C5502"}, ""},
      {{"SetMACDW1000A", "rgubMAC=92007A004D4C55"}, "16 hex digits"},
      {{"OpenTransponderDataChannel", "enDW1000Number=0", "pstMAC64=92:00:7a:00:4d:4c:55:02"}, ""},
      {{"GetTime", "--relay", "92:00:7A:00:4D:4C:55:02,0011223344556677,8899aabbccddeeff"}, ""},
      // Enumerations: member name or number.
      {{"AT86SetRole", "enBackboneRole=BR_Listener"}, ""},
      {{"AT86SetRole", "enBackboneRole=2"}, ""},
      {{"AT86SetRole", "enBackboneRole=BR_Listen"}, "did you mean BR_Listener?"},
      // Numbers with units take the raw number.
      {{"SetVoltageLevel", "enVoltageLevel=VL_Full", "uwVoltageLevelValue=4100"}, ""},
      {{"SetVoltageLevel", "enVoltageLevel=VL_Full", "uwVoltageLevelValue=4100mV"}, "uwVoltageLevelValue"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"call", target};
    args.insert(args.end(), c.call.begin(), c.call.end());
    std::string shown;
    for (const auto& a : c.call) shown += a + ' ';
    SCOPED_TRACE(shown);
    const ToolResult result = RunTool(args);
    if (c.refusal.empty()) {
      // Exit 5 together with the system's refusal shows that the value passed the parser and the
      // tool went on to the peer. The exit code alone would also fit another failure to connect.
      EXPECT_EQ(result.exitCode, 5) << result.err;
      EXPECT_NE(result.err.find("Connection refused"), std::string::npos) << result.err;
    } else {
      EXPECT_EQ(result.exitCode, 1) << result.err;
      EXPECT_NE(result.err.find(c.refusal), std::string::npos) << result.err;
    }
  }
}

// Well-formed arguments get as far as connecting: exit 5 from a refusing peer.
TEST(CliUsage, AcceptsEveryDocumentedValueForm) {
  RefusingPort refusing;
  const std::string target = "tcp://127.0.0.1:" + std::to_string(refusing.port());
  // Holds the outermost values that must still pass: 4294967295 is the largest 32-bit number and
  // -128 the lowest signed byte. An address list may be empty or left out altogether, and so may
  // the data of CustomCommand, whereas SetTime without its udwTime is a usage error.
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
    // One row is a command without arguments, so the second word is read only after the size
    // check; call[1] would be out of range there.
    SCOPED_TRACE(call.front() + (call.size() > 1 ? " " + call[1] : ""));
    const ToolResult result = RunTool(args);
    EXPECT_EQ(result.exitCode, 5) << result.err;
    EXPECT_NE(result.err.find("Connection refused"), std::string::npos) << result.err;
  }
}

// Nearly all rows lead to the same refusing port by a different route: positional word, option
// before or after the subcommand, environment variable, config file. A refused connection is the
// proof that the tool found the target where the row put it.
TEST(CliTargets, FromTheOptionTheArgumentTheEnvironmentOrTheConfigFile) {
  RefusingPort refusing;
  // Kept apart from the host because the rows spell the host in several ways: an IPv4 address,
  // localhost, a bracketed IPv6 address and with a scheme.
  const std::string port = std::to_string(refusing.port());
  // Under a name beyond ASCII, as a user's profile directory may be.
  const std::string config = ::testing::TempDir() + "ulmara_cli_config_Zo\xC3\xAB_" + std::to_string(ProcessId());
  // The directory has to exist before the file is written, since opening a stream does not create
  // one. The process id in the name keeps test programs that run at the same time out of each
  // other's way.
  std::filesystem::create_directories(ulmara_cli::PathOf(config + "/ulmara"));
  // XDG_CONFIG_HOME will name the directory above "ulmara", so the tool has to add ulmara/config
  // itself. The comment line and the spaces around "=" are there to be parsed too.
  std::ofstream(ulmara_cli::PathOf(config + "/ulmara/config")) << "# the lab anchor\ntarget = 127.0.0.1:" << port << "\n";
  // Shuts out the settings of whoever runs the tests. With a real ULMARA_TARGET or config file
  // within reach, the row that expects "no target" would find one.
  const std::vector<std::string> noTarget = {"ULMARA_TARGET", "XDG_CONFIG_HOME=/nonexistent", "HOME=/nonexistent"};
  struct TargetCase {
    std::vector<std::string> args;
    std::vector<std::string> environment;
    std::string mentions;  // in stderr
  };
  // The row for [::1] checks only that connecting failed, not why, because the reason depends on
  // whether the host has IPv6 at all. The row for the missing serial device must fail as a
  // connection too, so a path goes the same way as a network target and ends with exit 5.
  const TargetCase cases[] = {
      {{"call", "127.0.0.1:" + port, "GetTime"}, noTarget, "Connection refused"},
      {{"call", "localhost:" + port, "GetTime"}, noTarget, "Connection refused"},
      {{"call", "[::1]:" + port, "GetTime"}, noTarget, "cannot connect to [::1]"},
      {{"call", "tcp://127.0.0.1:" + port, "GetTime"}, noTarget, "Connection refused"},
      {{"-t", "127.0.0.1:" + port, "call", "GetTime"}, noTarget, "Connection refused"},
      {{"call", "GetTime", "--target", "127.0.0.1:" + port}, noTarget, "Connection refused"},
      {{"call", "GetTime"}, {"ULMARA_TARGET=127.0.0.1:" + port, "XDG_CONFIG_HOME=/nonexistent"}, "Connection refused"},
      {{"listen"}, {"ULMARA_TARGET", "XDG_CONFIG_HOME=" + config}, "Connection refused"},
#if defined(_WIN32)
      {{"listen"}, {"ULMARA_TARGET", "XDG_CONFIG_HOME", "HOME", "APPDATA=" + config}, "Connection refused"},
#endif
      {{"call", "/dev/ulmara-no-such-tty", "GetTime"}, noTarget, "cannot connect to /dev/ulmara-no-such-tty: " + kNoSuchFile},
      {{"call", "GetTime"}, noTarget, "no target"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + ' ';
    SCOPED_TRACE(shown);
    const ToolResult result = RunTool(c.args, {"", c.environment});
    // The expected exit code is derived from the fragment: "no target" ends before connecting and
    // gives 1, all other rows give 5. A new row that should exit 1 for another reason needs its
    // own column, as the table of the next test has.
    EXPECT_EQ(result.exitCode, c.mentions == "no target" ? 1 : 5) << result.err;
    EXPECT_NE(result.err.find(c.mentions), std::string::npos) << result.err;
  }
  std::filesystem::remove_all(ulmara_cli::PathOf(config));
}

// Without -t a word of call is the target only when it is spelled as one, or
// when the command follows it; a misspelt command stays the command, so the
// suggestion comes whatever target the environment names.
TEST(CliTargets, AWordNotSpelledAsATargetIsTheCommand) {
  // Again a port that refuses. Exit 5 marks the rows in which both target and command were
  // understood, exit 1 those that stopped at the words themselves.
  RefusingPort refusing;
  const std::string port = std::to_string(refusing.port());
  const std::vector<std::string> fromEnvironment = {"ULMARA_TARGET=127.0.0.1:" + port, "XDG_CONFIG_HOME=/nonexistent"};
  const std::vector<std::string> noTarget = {"ULMARA_TARGET", "XDG_CONFIG_HOME=/nonexistent", "HOME=/nonexistent"};
  struct WordCase {
    std::vector<std::string> args;
    std::vector<std::string> environment;
    int exitCode;
    std::string mentions;  // in stderr
  };
  // The names anchor.local and anchor7 need not resolve, because the misspelt command or argument
  // in their rows is reported before a connection is tried. A lone target followed by nothing
  // still lacks its command, even when the environment names a target as well: the word is not
  // taken for a command. With no target anywhere, "no target" is reported ahead of the misspelt
  // command.
  const WordCase cases[] = {
      // The command, the target from the environment.
      {{"call", "GetTme"}, fromEnvironment, 1, "unknown command GetTme (did you mean GetTime?)"},
      {{"call", "GetTme", "udwTime=1"}, fromEnvironment, 1, "did you mean GetTime?"},
      {{"call", "SetTime", "5"}, fromEnvironment, 1, "expected NAME=VALUE"},
      {{"call", "GetTime"}, fromEnvironment, 5, "cannot connect to 127.0.0.1:" + port},
      {{"call", "GetTme"}, noTarget, 1, "no target"},
      // Spelled as a target: a port, a dot, a scheme, brackets, a path.
      {{"call", "127.0.0.1:" + port, "GetTime"}, fromEnvironment, 5, "cannot connect to 127.0.0.1:" + port},
      {{"call", "127.0.0.1:" + port}, fromEnvironment, 1, "a COMMAND is required"},
      {{"call", "tcp://127.0.0.1:" + port}, noTarget, 1, "a COMMAND is required"},
      {{"call", "[::1]:" + port}, noTarget, 1, "a COMMAND is required"},
      {{"call", "anchor.local", "GetTme"}, fromEnvironment, 1, "did you mean GetTime?"},
      {{"call", "/dev/ulmara-no-such-tty"}, noTarget, 1, "a COMMAND is required"},
      // A bare host name, then the command.
      {{"call", "anchor7", "GetTme"}, fromEnvironment, 1, "unknown command GetTme"},
      {{"call", "anchor7", "SetTime", "udwTim=1"}, fromEnvironment, 1, "unknown argument udwTim"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + ' ';
    SCOPED_TRACE(shown);
    const ToolResult result = RunTool(c.args, {"", c.environment});
    EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
    EXPECT_NE(result.err.find(c.mentions), std::string::npos) << result.err;
  }
}

// The usage lines name the program, not the path it was started by (a
// Windows path under Wine), and the short options stand for the long ones.
TEST(CliConventions, UsageNamesTheProgramAndShortOptionsStandForTheLongOnes) {
  // The first element spells out its type, and the compiler takes the type of the list from it;
  // the plain brace lists after it are then converted. If none of them named the type, the loop
  // would not compile.
  for (const auto& [args, usage] : {std::pair<std::vector<std::string>, std::string>{{"--help"}, "Usage: ulmara [OPTIONS] SUBCOMMAND"},
                                    {{"call", "--help"}, "Usage: ulmara call [OPTIONS]"},
                                    {{"listen", "--help"}, "Usage: ulmara listen [OPTIONS]"}}) {
    SCOPED_TRACE(args.front());
    const ToolResult help = RunTool(args);
    EXPECT_EQ(help.exitCode, 0) << help.err;
    EXPECT_NE(help.out.find(usage), std::string::npos) << help.out;
    // ULMARA_TOOL is the path this test starts the tool by. A usage line built from that path
    // instead of a fixed name would show it here.
    EXPECT_EQ(help.out.find(ULMARA_TOOL), std::string::npos) << help.out;
    EXPECT_EQ(help.out.find(".exe"), std::string::npos) << help.out;
  }
  RefusingPort refusing;
  const std::string target = "127.0.0.1:" + std::to_string(refusing.port());
  // Unlike the usage cases above, these rows end in different ways, so each carries its exit code
  // and says whether the error must also appear as JSON.
  struct ShortCase {
    std::vector<std::string> args;
    int exitCode;
    std::string mentions;  // in stderr
    bool json;             // the error also as one JSON object on stdout
  };
  // A count of 0 or 256 behind -c must fail as it does behind --count, while -c 3 has to pass and
  // end at the connection. The last row joins two short options in one word: -jc 3 means -j and -c
  // 3.
  const ShortCase cases[] = {
      {{"listen", target, "-c", "0"}, 1, "count", false},
      {{"listen", target, "-c", "3"}, 5, "cannot connect", false},
      {{"locate", "--replay", "-", "--site", "site.json", "-c", "0"}, 1, "count", false},
      {{"blink", "00:11:22:33:44:55", "-c", "256"}, 1, "count", false},
      {{"-j", "call", target, "GetTime"}, 5, "cannot connect", true},
      {{"call", target, "GetTme", "-j"}, 1, "did you mean GetTime?", true},
      {{"listen", target, "-c", "3", "-j"}, 5, "cannot connect", true},
      {{"listen", target, "-jc", "3"}, 5, "cannot connect", true},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a.substr(0, 30) + ' ';
    SCOPED_TRACE(shown);
    const ToolResult result = RunTool(c.args);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
    EXPECT_NE(result.err.find(c.mentions), std::string::npos) << result.err;
    if (c.json) {
      const auto lines = result.JsonLines();
      ASSERT_EQ(lines.size(), 1u) << result.out;
      // The object repeats the exit code of the process, so a reader of stdout alone learns how
      // the run ended.
      EXPECT_EQ(lines[0]["exit"], c.exitCode);
    } else {
      // Without -j the error goes to stderr alone. Any text on stdout could be taken for results
      // by a program that reads them.
      EXPECT_EQ(result.out, "");
    }
  }
  const ToolResult described = RunTool({"commands", "GetTime", "-j"});
  ASSERT_EQ(described.exitCode, 0) << described.err;
  // Stops the test unless there is exactly one object, because the next line takes the first
  // element without looking.
  ASSERT_EQ(described.JsonLines().size(), 1u) << described.out;
  EXPECT_EQ(described.JsonLines()[0]["command"], "GetTime");
}

TEST(CliConventions, VersionJsonErrorsAndMessagePrefix) {
  const ToolResult version = RunTool({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_NE(version.out.find("ulmara "), std::string::npos);
  // Pins the major version of the library, so moving to version 2 means changing this line.
  EXPECT_NE(version.out.find("library 1."), std::string::npos) << version.out;
  EXPECT_NE(version.out.find("commit "), std::string::npos) << version.out;

  // With --json, wherever it stands, an error is one object on stdout as well as a message on stderr.
  RefusingPort refusing;
  const std::string target = "127.0.0.1:" + std::to_string(refusing.port());
  for (const auto& args : {std::vector<std::string>{"--json", "call", target, "GetTime"},
                           std::vector<std::string>{"call", target, "GetTime", "--json"},
                           std::vector<std::string>{"--json", "call", target, "GetTme"},
                           std::vector<std::string>{"-j", "call", target, "GetTime"},
                           std::vector<std::string>{"call", target, "GetTme", "-j"},
                           std::vector<std::string>{"--json", "call", target, "GetTime", "--frob"}}) {
    // Uses the third and fourth words, so a list added above needs at least four.
    SCOPED_TRACE(args[2] + " " + args[3]);
    const ToolResult result = RunTool(args);
    const auto lines = result.JsonLines();
    ASSERT_EQ(lines.size(), 1u) << result.out;
    // Compared with the exit code of the same run instead of a fixed number, since the rows
    // differ: a correct GetTime ends at the refused connection, while GetTme and --frob are usage
    // errors.
    EXPECT_EQ(lines[0]["exit"], result.exitCode);
    // Exactly the two members "exit" and "error". A member added to the error object fails here,
    // so that the format does not change unnoticed.
    EXPECT_EQ(lines[0].size(), 2u);
    EXPECT_TRUE(lines[0]["error"].is_string());
    // Every line of stderr carries the prefix.
    std::istringstream err(result.err);
    // With a start position of 0, rfind can match only at the very beginning, which makes this a
    // test for a prefix. A message of several lines is thus checked line by line.
    for (std::string line; std::getline(err, line);) EXPECT_EQ(line.rfind("ulmara: ", 0), 0u) << line;
  }
}

// What a file option may be given that must be refused before it is read:
// a directory, a FIFO without a writer (opening it must not wait), a device
// that never ends, a missing file, and a regular file one byte over the
// option's limit (sparse: refused by its size, never read).
enum class Object { kDirectory, kFifo, kZeroDevice, kMissing, kOverLimit };

// An option that takes a file, with a command line that is good in all other respects. The
// placeholders are filled in anew for every object the option is tried with. The config flag is
// last and has a default, so just the one row that needs it sets it.
struct FileOption {
  std::string name;
  std::vector<std::string> args;  // "@" a refusing target, "F" the file, "M" a refusing broker
  uint64_t limit;                 // the largest file the option takes
  std::string limitText;          // as the message says it
  bool config = false;            // F is the config file, found through XDG_CONFIG_HOME
};

// Crosses the options with the kinds of object, one run of the tool for each pair. With the bridge
// built in, that is 13 options by 5 objects on a POSIX system, so 65 runs.
TEST(CliFiles, EveryFileOptionRefusesWhatIsNoBoundedRegularFileBeforeReadingIt) {
  // Two refusing ports, one as the device and one as the MQTT broker. A file that was read too
  // late, after the first connection, would show as a connection error and not as the expected
  // message.
  RefusingPort refusing, broker;
  const std::string target = "tcp://127.0.0.1:" + std::to_string(refusing.port());
  const std::string scratch = ::testing::TempDir() + "ulmara_cli_files_" + std::to_string(ProcessId());
  std::filesystem::create_directories(ulmara_cli::PathOf(scratch));
  const std::string site = scratch + "/site.json";
  // A valid site, for rows in which the site is needed but another file is under test, such as the
  // credentials of view. If it were faulty, the tool could stop on it instead.
  std::ofstream(ulmara_cli::PathOf(site)) << R"({"anchors":[{"id":"1000A0004D4C5500","x":0,"y":0,"z":2.5},)"
                                          << R"({"id":"1000A0004D4C5501","x":20,"y":0,"z":2.5},)"
                                          << R"({"id":"1000A0004D4C5502","x":20,"y":20,"z":2.5}]})";
  const std::string recording = scratch + "/recording.jsonl";
  // Creates an empty recording for the row that tests the site of locate. The braces make this a
  // temporary object, which opens the file and closes it at once.
  std::ofstream{ulmara_cli::PathOf(recording)};
  // Has 64 bits so that the larger products fit: 64 * 1024 * kMiB is 68719476736, the 64 GiB
  // allowed to a replay.
  constexpr uint64_t kMiB = 1024 * 1024;
  // Each limit stands next to the wording the message must use for it, and the two have to be
  // changed together. The config row has no "F", because the tool looks for that file by itself,
  // and no target, because the file is where one would come from.
  std::vector<FileOption> options = {
      {"apply", {"apply", "@", "F"}, 16 * kMiB, "16 MiB"},
      {"call --batch", {"call", "@", "--batch", "F"}, 16 * kMiB, "16 MiB"},
      {"locate --replay", {"locate", "--site", site, "--replay", "F"}, 64 * 1024 * kMiB, "64 GiB"},
      {"locate --site", {"locate", "--site", "F", "--replay", recording}, 16 * kMiB, "16 MiB"},
      {"top --site", {"top", "@", "--site", "F"}, 16 * kMiB, "16 MiB"},
      {"firmware", {"firmware", "@", "F"}, 0xFFFFFFFF, "4294967295 bytes"},
      {"config file", {"call", "GetTime"}, kMiB, "1 MiB", true},
  };
#ifndef ULMARA_TOOL_WITHOUT_BRIDGE
  const std::vector<FileOption> brokerOptions = {
      {"bridge --devices", {"bridge", "--mqtt", "M", "--devices", "F"}, kMiB, "1 MiB"},
      {"bridge --credentials", {"bridge", "--mqtt", "M", "--credentials", "F", "@"}, 128 * 1024, "128 KiB"},
      {"bridge --site", {"bridge", "--mqtt", "M", "--site", "F", "@"}, 16 * kMiB, "16 MiB"},
      {"view --site", {"view", "--mqtt", "M", "--site", "F"}, 16 * kMiB, "16 MiB"},
      {"locate --mqtt --site", {"locate", "--mqtt", "M", "--site", "F"}, 16 * kMiB, "16 MiB"},
      {"view --credentials", {"view", "--mqtt", "M", "--credentials", "F", "--site", site}, 128 * 1024, "128 KiB"},
  };
  // Added at run time, so a build without the bridge simply has fewer rows and does not ask for
  // subcommands that it lacks.
  options.insert(options.end(), brokerOptions.begin(), brokerOptions.end());
#endif
  const std::vector<Object> objects = {
      Object::kDirectory,
#if !defined(_WIN32)
      Object::kFifo,
#endif
      Object::kZeroDevice, Object::kMissing, Object::kOverLimit};

  int made = 0;
  for (const auto& option : options) {
    // Each pair of option and object gets a fresh directory from the running number, so a
    // directory, FIFO or link left at a path by one case cannot stand in the way of the next.
    for (const Object object : objects) {
      // Each case its own path: the config file's is fixed by XDG_CONFIG_HOME.
      const std::string home = scratch + "/case" + std::to_string(++made);
      std::filesystem::create_directories(ulmara_cli::PathOf(home + "/ulmara"));
      std::string file = option.config ? home + "/ulmara/config" : home + "/file";
      std::string reason;
      switch (object) {
        case Object::kDirectory:
          // Puts a directory at the very path where a file is expected. For the config row that
          // means a directory called "config".
          std::filesystem::create_directories(ulmara_cli::PathOf(file));
          reason = "Is a directory";
          break;
        case Object::kFifo:
#if !defined(_WIN32)
          ASSERT_TRUE(MakeFifo(file));
#endif
          reason = "not a regular file";
          break;
        case Object::kZeroDevice:
#if defined(_WIN32)
          if (option.config) continue;  // no link to a device here
#else
          // The config path cannot be chosen on the command line, so a link at that path leads to
          // the device. The refusal then has to follow the link and judge what it points to. Other
          // options are simply given /dev/zero.
          if (option.config) std::filesystem::create_symlink("/dev/zero", file);
#endif
          if (!option.config) file = "/dev/zero";
          reason = "not a regular file";
          break;
        case Object::kMissing:
          // Nothing is created in this case. A missing config file just leaves the tool without a
          // target, and the run fails for that reason instead.
          reason = option.config ? "no target" : kNoSuchFile;  // no config file is no error
          break;
        case Object::kOverLimit: {
          std::ofstream{ulmara_cli::PathOf(file)};
          std::error_code sized;
          // Grows the empty file to one byte over the limit without writing data: 16777217 bytes
          // for 16 MiB. Even the 64 GiB case takes next to no space where the file system keeps
          // sparse files. The overload with an error code does not throw, so the code below can
          // decide what a failure means.
          std::filesystem::resize_file(ulmara_cli::PathOf(file), option.limit + 1, sized);
#if defined(_WIN32)
          // The Windows runtime's resize stops at 2 GiB: a larger cap cannot be passed there.
          if (sized && option.limit + 1 > static_cast<uint64_t>(INT32_MAX)) continue;
#endif
          ASSERT_FALSE(sized) << sized.message();
          reason = "larger than " + option.limitText;
          break;
        }
      }
      // A copy, because the same option is filled in again for the next object with another path.
      std::vector<std::string> args = option.args;
      for (auto& arg : args) {
        if (arg == "@") arg = target;
        if (arg == "F") arg = file;
        if (arg == "M") arg = "mqtt://127.0.0.1:" + std::to_string(broker.port());
      }
      SCOPED_TRACE(option.name + " " + file);
      ToolSetup setup;
      // Every case has its own XDG_CONFIG_HOME, even when the config file is not under test. There
      // it holds an empty ulmara directory, so no setting from outside can supply a target or
      // break the run.
      setup.environment = {"ULMARA_TARGET", "XDG_CONFIG_HOME=" + home, "HOME=/nonexistent"};
      setup.limitSeconds = 60;  // generous: each ends at once, a hang fails
      const ToolResult result = RunTool(args, setup);
      EXPECT_FALSE(result.timedOut);
      EXPECT_EQ(result.exitCode, 1) << result.err;
      // A missing config file is the one pair that is not a failure to read. All others must say
      // that something could not be read, besides the reason checked below.
      if (object != Object::kMissing || !option.config) {
        EXPECT_NE(result.err.find("cannot read "), std::string::npos) << result.err;
      }
      EXPECT_NE(result.err.find(reason), std::string::npos) << result.err;
    }
  }
  std::filesystem::remove_all(ulmara_cli::PathOf(scratch));
}

// Those taking "-" read standard input as it comes, a pipe or a device, held
// to the same limits.
TEST(CliFiles, StandardInputIsHeldToTheLimitsAsItIsRead) {
#if defined(_WIN32)
  GTEST_SKIP() << "the cases start a POSIX shell";
#else
  RefusingPort refusing;
  // The single quotes keep the path one word for the shell, even when it contains spaces.
  const std::string tool = std::string("'") + ULMARA_TOOL + "'";
  const std::string target = "tcp://127.0.0.1:" + std::to_string(refusing.port());
  const std::pair<std::string, std::string> cases[] = {
      {"exec " + tool + " call " + target + " --batch - </dev/zero", "line 1 is longer than 1 MiB"},
      {"head -c 17000000 /dev/zero | tr '\\0' '\\n' | " + tool + " apply " + target + " -", "longer than 16 MiB"},
  };
  for (const auto& [command, reason] : cases) {
    SCOPED_TRACE(command);
    ToolSetup setup;
    setup.limitSeconds = 60;
    const ToolResult result = RunProgram({"sh", "-c", command}, setup);
    EXPECT_FALSE(result.timedOut);
    // In the case with a pipe the shell returns the status of the last command, which is the tool,
    // so this is the tool's own exit code in both cases.
    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_NE(result.err.find("from standard input: " + reason), std::string::npos) << result.err;
  }
#endif
}

// The image's own rules besides: at least one byte.
TEST(CliFirmware, AnEmptyImageOrADeviceIsRefusedBeforeReading) {
  RefusingPort refusing;
  const std::string target = "127.0.0.1:" + std::to_string(refusing.port());
  const std::string empty = ::testing::TempDir() + "ulmara_cli_empty_" + std::to_string(ProcessId());
  // Braces are needed here: with parentheses the statement would declare a new variable called
  // "empty" instead of creating the file.
  std::ofstream{empty};
  // Reading /dev/null gives no bytes either, so the tool could report it as empty. That it must be
  // called "not a regular file" shows that the kind of file is checked before its size.
  const std::pair<std::string, std::string> cases[] = {
      {"/dev/null", "not a regular file"},
      {empty, "the file is empty"},
  };
  for (const auto& [image, reason] : cases) {
    SCOPED_TRACE(image);
    const ToolResult result = RunTool({"firmware", target, image});
    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_NE(result.err.find("cannot read image " + image + ": " + reason), std::string::npos) << result.err;
  }
  std::remove(empty.c_str());
}

TEST(CliReference, OneCommandDescribedFromTheTable) {
  const ToolResult text = RunTool({"commands", "DW1000GetCalibrationTxPower"});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  // One fragment for each part of the description: the id, an argument with the names it accepts,
  // the answering callback, a result with its type, and the example line.
  for (const char* part : {"command id 0x2007", "enDW1000Number (DWN_DW1000A, DWN_DW1000B or a number)",
                           "answered by DW1000GetCalibrationTxPower", "udwTxPower (u32)",
                           "example: ulmara call TARGET DW1000GetCalibrationTxPower enDW1000Number=..."})
    EXPECT_NE(text.out.find(part), std::string::npos) << part << "\n" << text.out;
  const ToolResult json = RunTool({"commands", "OpenTransponderDataChannel", "--json"});
  const auto lines = json.JsonLines();
  ASSERT_EQ(lines.size(), 1u);
  // This command has two results, and the second arrives through a callback with a name other than
  // the command's. Looking at index 1 checks that the description lists more than the direct
  // answer.
  EXPECT_EQ(lines[0]["results"][1]["callback"], "OpenTransponderDataChannelASync");
}

#if !defined(_WIN32)
/// Runs a bash snippet (our own text only) with $ULMARA naming the tool; its stdout.
std::string RunShell(const std::string& script) {
  // The path travels in an environment variable, so scripts can write "$ULMARA" without having to
  // quote the path into their text. Exit code and stderr are dropped: a script that fails shows
  // only as output without the expected text.
  const ToolResult result = RunProgram({"bash", "-c", script}, {"", {std::string("ULMARA=") + ULMARA_TOOL}});
  return result.out;
}
#endif

TEST(CliReference, BashCompletesSubcommandsCommandNamesAndArguments) {
#if !defined(_WIN32)  // needs bash
  // Loads the completion into the same shell that then calls it. The <( ) form is a bash feature,
  // which is why RunShell starts bash and not sh.
  const std::string setup = "source <(\"$ULMARA\" completion bash); ";
  // Does what bash does when Tab is pressed: it fills COMP_WORDS and COMP_CWORD, calls the
  // completion function and prints COMPREPLY, one entry per line. The index counts from 0 with
  // "ulmara" as the first word, so in "ulmara call t Get" the word being completed is number 3. If
  // nothing is offered, printf still prints one line end.
  auto complete = [&](const std::string& words, int index) {
    return RunShell(setup + "COMP_WORDS=(" + words + "); COMP_CWORD=" + std::to_string(index) +
                    "; _ulmara; printf '%s\\n' \"${COMPREPLY[@]}\"");
  };
  const std::string names = complete("ulmara call t Get", 3);
  EXPECT_NE(names.find("GetTime\n"), std::string::npos) << names;
  EXPECT_EQ(names.find("SetTime"), std::string::npos) << names;
  EXPECT_NE(complete("ulmara li", 1).find("listen"), std::string::npos);
  EXPECT_NE(complete("ulmara call t SetTime ud", 4).find("udwTime="), std::string::npos);
  // The values of an enumeration and of a yes/no flag, whether the shell split
  // NAME=VALUE at the '=' (bash does, by COMP_WORDBREAKS) or not (zsh).
  struct ValueCase {
    std::string words;
    int index;
    std::string offered;  // every line, in order
  };
  // Where "=" is a word of its own, the value has index 6 and is offered bare. Where NAME=VALUE is
  // one word, the index is 4 and each offer repeats the name, because the shell replaces the whole
  // word. The single line end in the last row is what printf prints for an empty list.
  const ValueCase values[] = {
      {"ulmara call t SetRangingRoleDW1000A enRangingRole = RR_", 6, "RR_Anchor\nRR_Tag\nRR_Listener\nRR_DirectMode\n"},
      {"ulmara call t SetRangingRoleDW1000A enRangingRole = RR_L", 6, "RR_Listener\n"},
      {"ulmara call t SetRangingRoleDW1000A enRangingRole =", 5, "RR_Anchor\nRR_Tag\nRR_Listener\nRR_DirectMode\n"},
      {"ulmara call t SetRangingRoleDW1000B enRangingRole=RR_L", 4, "enRangingRole=RR_Listener\n"},
      {"ulmara call t GetTemperature enTemperatureSensor=TS_D", 4, "enTemperatureSensor=TS_DW1000A\nenTemperatureSensor=TS_DW1000B\n"},
      {"ulmara call t SetNetworkInformation bDHCP=", 4, "bDHCP=yes\nbDHCP=no\n"},
      {"ulmara call t SetTime udwTime=", 4, "\n"},  // a number: nothing to offer
  };
  for (const auto& v : values) {
    SCOPED_TRACE(v.words);
    EXPECT_EQ(complete(v.words, v.index), v.offered);
  }
#endif
  // zsh and fish scripts come from the same lists.
  for (const char* shell : {"zsh", "fish"}) {
    const ToolResult script = RunTool({"completion", shell});
    EXPECT_EQ(script.exitCode, 0);
    EXPECT_NE(script.out.find("GetTime"), std::string::npos) << shell;
    EXPECT_NE(script.out.find("RR_Listener"), std::string::npos) << shell;
  }
  // In the fish script the value must come with its argument name in front, following a space.
  EXPECT_NE(RunTool({"completion", "fish"}).out.find(" enRangingRole=RR_Listener"), std::string::npos);
}

TEST(CliReference, TheManualPageRendersAndTheMarkdownReferenceIsCurrent) {
#if !defined(_WIN32)  // needs man and bash
  const std::string page = ::testing::TempDir() + "ulmara_cli_" + std::to_string(ProcessId()) + ".1";
  {
    const ToolResult man = RunTool({"commands", "--format", "man"});
    ASSERT_EQ(man.exitCode, 0) << man.err;
    // The temporary stream closes with this statement, so the page is complete before man opens
    // it.
    std::ofstream(page) << man.out;
  }
  // The fixed width keeps line breaks independent of the terminal, which matters because a
  // fragment broken across two lines would not be found. The redirection puts complaints from man
  // into the text that is searched.
  const std::string rendered = RunShell("MANWIDTH=100 man -l '" + page + "' 2>&1");
  for (const char* part : {"ulmara - configure", "SYNOPSIS", "EXIT STATUS", "130", "ULMARA_TARGET", "GetTime",
                           "udwTime (u32)", "SEE ALSO", "ulmara-sim(1)"})
    EXPECT_NE(rendered.find(part), std::string::npos) << part;
  std::remove(page.c_str());
#endif

  // docs/COMMANDS.md is this output, checked in.
  std::ifstream file(ULMARA_SOURCE_DIR "/docs/COMMANDS.md");
  std::stringstream checkedIn;
  checkedIn << file.rdbuf();
  // An exact comparison of the whole text. If the checked-in file is missing or cannot be read,
  // its side is empty and the check fails as well.
  EXPECT_EQ(checkedIn.str(), RunTool({"commands", "--format", "markdown"}).out)
      << "regenerate: ulmara commands --format markdown > docs/COMMANDS.md";
}

/// The text of a line of the manual page as man shows it.
std::string Unroff(std::string line) {
  // A leading \& prints nothing in roff; it keeps the character after it from being read as the
  // start of a request.
  if (line.rfind("\\&", 0) == 0) line.erase(0, 2);
  std::string text;
  for (size_t i = 0; i < line.size(); ++i) {
    // Translates two escapes: \- becomes a hyphen and \e a backslash. The line \&[\-\-json] thus
    // becomes [--json]. The size check comes first so that a backslash at the end of the line does
    // not lead to a read past it.
    if (line[i] == '\\' && i + 1 < line.size() && (line[i + 1] == '-' || line[i + 1] == 'e')) {
      text += line[i + 1] == '-' ? '-' : '\\';
      ++i;
    } else {
      // Everything else is copied as it stands, other escapes included. If the page begins to use
      // another escape in a synopsis, it has to be added above or the comparison with the help
      // text fails.
      text += line[i];
    }
  }
  return text;
}

// The manual page's synopses are the usage lines of --help, subcommand by
// subcommand and in the same order; a subcommand this build left out is only
// in the manual page.
TEST(CliReference, TheManualPageSynopsesAreTheUsageLinesOfHelp) {
  const ToolResult man = RunTool({"commands", "--format", "man"});
  ASSERT_EQ(man.exitCode, 0) << man.err;
  std::vector<std::pair<std::string, std::string>> synopses;  // name, synopsis
  {
    std::istringstream lines(man.out);
    std::string line;
    // The empty body is intended: the condition reads lines up to and including the heading, and
    // leaves the stream at the first entry after it.
    while (std::getline(lines, line) && line != ".SH SYNOPSIS") {
    }
    // ".B ulmara NAME", the synopsis, ".br" for each subcommand.
    while (std::getline(lines, line) && line.rfind(".B ulmara ", 0) == 0) {
      std::string synopsis, br;
      std::getline(lines, synopsis);
      std::getline(lines, br);
      EXPECT_EQ(br, ".br") << line;
      // The prefix ".B ulmara " is ten characters long, so the rest of the line is the name: ".B
      // ulmara listen" gives "listen".
      synopses.emplace_back(line.substr(10), Unroff(synopsis));
    }
  }
  std::set<std::string> leftOut;
#ifdef ULMARA_TOOL_WITHOUT_BRIDGE
  leftOut.insert({"bridge", "view"});
#endif
#ifdef ULMARA_TOOL_WITHOUT_DEMO
  leftOut.insert("demo");
#endif
  std::vector<std::string> built;
  for (const auto& [name, synopsis] : synopses) {
    // Skipped before being added to the list, since this build would answer --help for such a name
    // with an error and does not show it in the top-level help either.
    if (leftOut.count(name) != 0) continue;
    built.push_back(name);
    SCOPED_TRACE(name);
    const ToolResult help = RunTool({name, "--help"});
    EXPECT_EQ(help.exitCode, 0) << help.err;
    // The line end closes the match, so extra words after the synopsis are noticed, and the one
    // put in front below makes the usage start a line. For an empty synopsis the line stops right
    // after [OPTIONS].
    const std::string usage = "Usage: ulmara " + name + " [OPTIONS]" + (synopsis.empty() ? "" : " " + synopsis) + "\n";
    EXPECT_NE(help.out.find("\n" + usage), std::string::npos) << help.out;
  }
  // Guards against a page whose headings were not found: both lists could then be empty, and the
  // comparison at the end would pass without having checked anything.
  EXPECT_GE(built.size(), 12u);

  // The subcommands of the top-level help, in its order.
  const ToolResult help = RunTool({"--help"});
  std::istringstream lines(help.out);
  std::string line;
  while (std::getline(lines, line) && line.rfind("Subcommands:", 0) != 0) {
  }
  std::vector<std::string> listed;
  // Takes the first word of each line indented by two spaces and stops at the first line without
  // that indent. The help therefore has to keep every subcommand on a line of its own.
  while (std::getline(lines, line) && line.rfind("  ", 0) == 0) {
    std::istringstream words(line);
    std::string name;
    words >> name;
    listed.push_back(name);
  }
  EXPECT_EQ(listed, built) << help.out;
}

TEST(CliExitCodes, NoAnswerWithinTheTimeoutIsThree) {
  SilentPort silent;
  const ToolResult result =
      RunTool({"call", "tcp://127.0.0.1:" + std::to_string(silent.port()), "GetTime", "--timeout", "0.2"});
  // Exit 3 rather than 5: the connection was made and the answer is what did not come. The short
  // timeout of 0.2 seconds keeps the test quick.
  EXPECT_EQ(result.exitCode, 3);
  EXPECT_NE(result.err.find("no answer to GetTime"), std::string::npos) << result.err;
}

// --timeout bounds the connect too: a listener that never accepts ends the
// subcommand with exit 5 instead of the system's minutes of retries.
TEST(CliExitCodes, TheTimeoutBoundsAConnectThatIsNeverAccepted) {
  FullBacklogPort backlog;
  const std::string target = "127.0.0.1:" + std::to_string(backlog.port());
  // Tries a single call as well as dump, so that the limit is checked in two subcommands that take
  // --timeout.
  for (const auto& args : {std::vector<std::string>{"call", target, "GetTime", "--timeout", "0.3"},
                           std::vector<std::string>{"dump", target, "--timeout", "0.3"}}) {
    SCOPED_TRACE(args.front());
    const ToolResult result = RunTool(args);
    EXPECT_EQ(result.exitCode, 5) << result.err;
    EXPECT_NE(result.err.find("cannot connect to " + target + ": no connection within 0.3 s"), std::string::npos)
        << result.err;
  }
}

// The library refuses a table of 256 addresses: the command is not sent.
TEST(CliExitCodes, ACommandTheLibraryWillNotSendIsTwo) {
  SilentPort silent;
  std::string table;
  // Builds 256 addresses of 16 hex digits, with the last two alternating between 02 and 01. The
  // comma goes in front of all but the first, because a comma at the end would be a usage error
  // and the run would end with 1 before the library saw the table.
  for (int i = 0; i < 256; ++i) table += (i ? "," : "") + std::string("00112233445566") + (i % 2 ? "01" : "02");
  const ToolResult result = RunTool(
      {"call", "tcp://127.0.0.1:" + std::to_string(silent.port()), "SetBackboneNodeTable", "rgstMAC64=" + table});
  // Exit 2 sets this apart from a mistake in the command line, which gives 1: the words were well
  // formed, and it was the library that turned the command down.
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_NE(result.err.find("TVLEC_WrongParameters"), std::string::npos) << result.err;
}

TEST(CliInfo, CommandsListsTheWholeTableWithArgumentsAndResults) {
  const ToolResult result = RunTool({"commands", "--json"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const auto lines = result.JsonLines();
  // One line for each command in the table. Adding or removing a command means changing this
  // number.
  EXPECT_EQ(lines.size(), 92u);
  // The checks in the loop run only when a line with the right name comes by. These flags make the
  // test fail if one of the two commands is absent, instead of passing with its checks never run.
  bool sawSetTime = false, sawOpen = false;
  for (const auto& line : lines) {
    if (line["command"] == "SetTime") {
      sawSetTime = true;
      EXPECT_EQ(line["arguments"][0]["name"], "udwTime");
      EXPECT_EQ(line["results"][0]["callback"], "SetTime");
    }
    if (line["command"] == "OpenTransponderDataChannel") {
      sawOpen = true;
      // Must stop the test if it fails, because the next line reads the second result.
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
  // These are fixed numbers, to be changed along with the version of the library.
  EXPECT_EQ(lines[0]["uwHVer"], 1);
  EXPECT_EQ(lines[0]["udwBuild"], 2);
}

}  // namespace
}  // namespace ulmara_test
