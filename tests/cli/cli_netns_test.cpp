// `ulmara discover` and `ulmara blink` run inside a host namespace made by this
// test, against simulated devices in device namespaces on the host's bridge:
// D1 runs the simulator (three devices, each on a TCP port of its own) with its
// discovery responder, D2 a responder that answers with two frames in one
// datagram (the first with bytes after its firmware build) and keeps every
// other datagram it hears. No broadcast leaves these namespaces.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "discovery/netns_lab.hpp"
#include "netns_suite.hpp"
#include "sim_server.hpp"
#include "tool_runner.hpp"

namespace ulmara_test {
namespace {

using nlohmann::json;
using Bytes = std::vector<uint8_t>;

std::string Hex(const uint8_t* bytes, size_t n) {
  std::string text;
  char two[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02x", bytes[i]);
    text += two;
  }
  return text;
}

/// Answer data with bytes after the firmware build, where no field stands:
/// read as a port they would say 34969.
Bytes AfterTheBuild(Bytes data) {
  data.insert(data.end(), {0x99, 0x88, 0x77});
  return data;
}

/// Frames sent as one datagram.
Bytes Packed(const std::vector<Bytes>& frames) {
  Bytes datagram;
  for (const Bytes& f : frames) datagram.insert(datagram.end(), f.begin(), f.end());
  return datagram;
}

/// Lines the simulator logs (its blink requests), with a wait for one of them.
class SimLog {
 public:
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> lock(lock_);
    lines_.push_back(line);
    changed_.notify_all();
  }
  std::vector<std::string> WaitFor(const std::string& line) {
    std::unique_lock<std::mutex> lock(lock_);
    changed_.wait_for(lock, std::chrono::seconds(5), [&] {
      for (const std::string& l : lines_)
        if (l == line) return true;
      return false;
    });
    return lines_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

/// H: bridge br0 10.7.0.1/24; D1 10.7.0.11 and D2 10.7.0.12 behind veth pairs on it.
struct Bench {
  lab::Netns H{"h"}, D1{"d1"}, D2{"d2"};
  SimLog simLog;
  Ulmara::sim::SimServer sim;
  std::unique_ptr<lab::Responder> responder;
  std::string error;
  const std::string& Error() const { return error; }

  static constexpr const char* kD2Host = "bench-d2";
  static constexpr const char* kD2Second = "bench-d2-b";  // the second answer of D2's one datagram

  Bench() {
    if (!H.Ok() || !D1.Ok() || !D2.Ok()) {
      error = "cannot make the namespaces";
      return;
    }
    const std::string h = H.Name(), d1 = D1.Name(), d2 = D2.Name();
    const std::vector<std::string> steps = {
        "-n " + h + " link add br0 type bridge",
        "-n " + h + " addr add 10.7.0.1/24 dev br0",
        "-n " + h + " link add d1 type veth peer name eth0 netns " + d1,
        "-n " + h + " link add d2 type veth peer name eth0 netns " + d2,
        "-n " + h + " link set d1 master br0",
        "-n " + h + " link set d2 master br0",
        "-n " + d1 + " addr add 10.7.0.11/24 dev eth0",
        "-n " + d2 + " addr add 10.7.0.12/24 dev eth0",
        "-n " + h + " link set br0 up",
        "-n " + h + " link set d1 up",
        "-n " + h + " link set d2 up",
        "-n " + d1 + " link set eth0 up",
        "-n " + d2 + " link set eth0 up",
    };
    for (const std::string& step : steps)
      if (!lab::Ip(step)) {
        error = "ip " + step + " failed";
        return;
      }
    {
      // The simulator's sockets belong to D1, and so do the threads it starts.
      lab::Enter inside(d1);
      if (!inside.Ok()) {
        error = "cannot enter " + d1;
        return;
      }
      Ulmara::sim::SimConfig config;
      config.host = "10.7.0.11";
      config.port = 0;
      config.devices = 3;
      config.discovery = "0.0.0.0";
      config.log = [this](const std::string& line) { simLog.Add(line); };
      if (!sim.Start(config, &error)) return;
    }
    responder = std::make_unique<lab::Responder>(
        d2, std::vector<lab::Reply>{
                {Packed({lab::AnswerFrame(0, AfterTheBuild(lab::NodeData({10, 7, 0, 12}, kD2Host, 0x020100, 7))),
                         lab::AnswerFrame(0, lab::NodeData({10, 7, 0, 12}, kD2Second, 0x020100, 8, 0x06))}),
                 false}});
    if (!responder->Ok()) error = "cannot open the responder in " + d2;
  }
  ~Bench() {
    responder.reset();
    sim.Stop();
  }
};

using CliNetns = NetnsSuite<Bench>;

TEST_F(CliNetns, DiscoverPrintsEachDeviceOnceWithTheFieldsOfItsAnswer) {
  struct Expected {
    std::string ip, mac, hostname;
    uint32_t firmware, build;
  };
  // The simulator's seeded identities (three devices on three ports of one
  // address, told apart by MAC); D2's MAC is the one its answer data carries,
  // and the bytes D2 sends after its build are read as nothing.
  std::vector<Expected> devices;
  for (unsigned i = 0; i < lab_->sim.Devices(); ++i) {
    const auto& id = lab_->sim.Device(i).Identity();
    devices.push_back({"0a07000b", Hex(id.ethernetMac.data(), 6), id.hostname, 0x00020301, 1234});
  }
  ASSERT_EQ(devices.size(), 3u);
  devices.push_back({"0a07000c", "02112207000c", Bench::kD2Host, 0x020100, 7});
  devices.push_back({"0a07000c", "06112207000c", Bench::kD2Second, 0x020100, 8});

  const ToolResult listed = RunToolIn(lab_->H.Name(), {"discover", "--json", "--seconds", "2"});
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  const auto lines = listed.JsonLines();
  ASSERT_EQ(lines.size(), devices.size()) << listed.out;
  const ToolResult text = RunToolIn(lab_->H.Name(), {"discover", "--seconds", "2"});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  for (const Expected& device : devices) {
    SCOPED_TRACE(device.hostname);
    size_t matches = 0;
    for (const json& line : lines) {
      if (line.value("rgubMACAddress", "") != device.mac) continue;
      ++matches;
      EXPECT_EQ(line.value("event", ""), "FoundNode");
      EXPECT_EQ(line.value("rgubIPAddress", ""), device.ip);
      EXPECT_EQ(line.value("rgubSubnetMask", ""), "ffffff00");
      EXPECT_EQ(line.value("pcHostname", ""), device.hostname);
      EXPECT_EQ(line.value("enConnectable", ""), "C_Yes");
      EXPECT_EQ(line.value("udwFirmwareVersionHighLowSub", 0u), device.firmware);
      EXPECT_EQ(line.value("udwFirmwareVersionBuild", 0u), device.build);
      EXPECT_FALSE(line.contains("uwPort")) << line.dump();
    }
    EXPECT_EQ(matches, 1u) << listed.out;
    // The text line ends with what the answer's fields say, and no more.
    bool lineFound = false;
    for (size_t at = 0, end; at < text.out.size(); at = end + 1) {
      end = text.out.find('\n', at);
      if (end == std::string::npos) end = text.out.size();
      const std::string line = text.out.substr(at, end - at);
      if (line.find("host=" + device.hostname + " ") == std::string::npos) continue;
      lineFound = true;
      EXPECT_TRUE(line.ends_with(" C_Yes")) << line;
    }
    EXPECT_TRUE(lineFound) << text.out;
  }
  // D2's two answers are shown in the order they stand in its datagram.
  const auto at = [&](const char* host) { return text.out.find(std::string("host=") + host + " "); };
  EXPECT_LT(at(Bench::kD2Host), at(Bench::kD2Second)) << text.out;
  const auto index = [&](const char* host) {
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].value("pcHostname", "") == host) return i;
    return lines.size();
  };
  EXPECT_LT(index(Bench::kD2Host), index(Bench::kD2Second)) << listed.out;
}

TEST_F(CliNetns, BlinkSendsOneDatagramOrRefusesTheAddress) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    Bytes datagram;     // what D2 hears; empty: nothing may be sent
    std::string names;  // what the refusal message names
  };
  // Whatever a refused case sent would show up before the next accepted
  // case's datagram, so the table ends with an accepted case.
  const std::vector<Case> cases = {
      {{"00:11:22:33:44:55", "--count", "3"},
       0,
       {0x00, 0x0C, 0x00, 0x65, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x03},
       ""},
      {{"00:11:22:33:44", "--count", "3"}, 1, {}, "MAC"},
      {{"00:11:22:33:44:55:66", "--count", "3"}, 1, {}, "MAC"},
      {{"00:11:22:33:44:55", "--count", "256"}, 1, {}, "--count"},
      {{"a0b1c2d3e4f5"}, 0, {0x00, 0x0C, 0x00, 0x65, 0x00, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5, 0x03}, ""},
      {{"02-55-4c-4d-00-00", "--count", "0"},
       0,
       {0x00, 0x0C, 0x00, 0x65, 0x00, 0x02, 0x55, 0x4C, 0x4D, 0x00, 0x00, 0x00},
       ""},
  };
  ASSERT_FALSE(cases.back().datagram.empty());

  std::vector<Bytes> heard;
  for (const Case& c : cases) {
    std::vector<std::string> args = {"blink"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(testing::PrintToString(args));
    const ToolResult result = RunToolIn(lab_->H.Name(), args);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.out << result.err;
    if (c.datagram.empty()) {
      EXPECT_NE(result.err.find(c.names), std::string::npos) << result.err;
      continue;
    }
    heard.push_back(c.datagram);
    EXPECT_EQ(lab_->responder->WaitCaptured(heard.size()), heard);
  }

  // The simulated device in D1 recognises the request that names its MAC, with its count.
  const auto& mac = lab_->sim.Device().Identity().ethernetMac;
  ASSERT_EQ(Hex(mac.data(), 6), "02554c4d0000");
  const auto logged = lab_->simLog.WaitFor("blink 02:55:4c:4d:00:00 count 0");
  EXPECT_EQ(logged, std::vector<std::string>{"blink 02:55:4c:4d:00:00 count 0"});
}

}  // namespace
}  // namespace ulmara_test
