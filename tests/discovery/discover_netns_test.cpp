// Discover and Blink, the discovery of applications written on Device, from a
// host namespace to simulated devices in device namespaces made by this test.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "discovery/class_wide.hpp"
#include "netns_lab.hpp"
#include "netns_suite.hpp"
#include "sim_server.hpp"
#include "ulmara/device.hpp"

using namespace Ulmara;
using namespace std::chrono_literals;

namespace {

// Limit for each wait on the running search's node list; the wait reports false if the count isn't
// reached in time.
constexpr std::chrono::milliseconds kDeadline{5000};

// Builds a unicast answer (the `false`) whose leading 0 marks success.
lab::Reply Node(std::vector<uint8_t> ip, const std::string& hostname) {
  return {lab::AnswerFrame(0, lab::NodeData(std::move(ip), hostname)), false};
}

// Gives null when no node has the name. The pointer leads into `nodes`, so it is good only while
// that vector lives.
const tFoundNode* Named(const std::vector<tFoundNode>& nodes, const std::string& hostname) {
  for (const tFoundNode& node : nodes)
    if (node.pcHostname == hostname) return &node;
  return nullptr;
}

// Each case searches from H.
class DiscoverNetns : public ulmara_test::NetnsSuite<lab::Lab, &lab::Lab::H> {
 protected:
  // The search and the blink sender are class-wide, not members of the fixture, so they must be
  // released here or they would carry over into the next case.
  void TearDown() override {
    discovery::ReleaseClassWide();
    NetnsSuite::TearDown();
  }
};

TEST_F(DiscoverNetns, FindsTheSimulatorWhoseTargetOpensAndBlinksIt) {
  // The simulator in D1: its device on 10.1.0.5:4010 and its discovery responder.
  sim::SimServer device;
  {
    // The guard lasts only for this block, so Discover, Open and Blink below run from H again.
    lab::Enter d1(lab_->D1.Name());  // the simulator's threads stay there
    ASSERT_TRUE(d1.Ok());
    sim::SimConfig config;
    config.host = "10.1.0.5";
    config.port = 4010;
    config.discovery = "0.0.0.0";
    std::string error;
    ASSERT_TRUE(device.Start(config, &error)) << error;
  }
  lab::Responder d2(lab_->D2.Name(), {});  // only hears the blink
  ASSERT_TRUE(d2.Ok());

  std::error_code error;
  const std::vector<tFoundNode> nodes = Discover(2s, error);
  ASSERT_FALSE(error) << error.message();
  // `found` points into `nodes`, which therefore has to stay unchanged to the end of the case.
  const tFoundNode* found = nullptr;
  for (const tFoundNode& node : nodes)
    if (node.rgubIPAddress == std::vector<uint8_t>{10, 1, 0, 5}) found = &node;
  ASSERT_NE(found, nullptr);
  EXPECT_FALSE(discovery::SearchRunning());  // Discover ends its search

  // Its target is what Open takes.
  EXPECT_EQ(found->Target(), "10.1.0.5:4010");
  Device connection;
  ASSERT_FALSE(connection.Open(found->Target()));
  EXPECT_TRUE(connection.GetTime());

  // One byte short of a MAC address. The refused blink must send nothing: the single capture below
  // has to be the valid one.
  const uint8_t shortMac[5] = {1, 2, 3, 4, 5};
  EXPECT_EQ(Blink(shortMac, 1), errc::wrong_parameters);
  ASSERT_FALSE(Blink(*found, 2));
  const auto blinks = d2.WaitCaptured(1);
  ASSERT_EQ(blinks.size(), 1u);
  // Five leading bytes, the MAC address as the node reported it, then the count passed to Blink,
  // here 2.
  std::vector<uint8_t> expected = {0x00, 0x0C, 0x00, 0x65, 0x00};
  expected.insert(expected.end(), found->rgubMACAddress.begin(), found->rgubMACAddress.end());
  expected.push_back(2);
  EXPECT_EQ(blinks[0], expected);
}

TEST_F(DiscoverNetns, ADeviceDestroyedWhileDiscoverRunsLeavesItsSearchRunning) {
  lab::Responder d1(lab_->D1.Name(), {Node({10, 1, 0, 5}, "before")});
  ASSERT_TRUE(d1.Ok());
  // Discover blocks for its full time, so it runs on another thread; `error` is local there and
  // comes back beside the nodes.
  auto discovering = std::async(std::launch::async, [] {
    std::error_code error;
    auto nodes = Discover(4s, error);
    return std::make_pair(nodes, error);
  });
  // Once the request was heard and its answer listed, the search is surely running when the
  // Devices below are destroyed.
  ASSERT_TRUE(d1.WaitRequests(1));
  ASSERT_TRUE(discovery::WaitFoundNodes(1, kDeadline));
  {
    // Declared before the server, so destroyed after it: `opened` goes away when its peer is
    // already gone.
    Device opened, closed;  // one connected, one never opened
    sim::SimServer server;
    sim::SimConfig config;
    // Port 0 lets the system pick a free port, read back with Port().
    config.port = 0;
    ASSERT_TRUE(server.Start(config, nullptr));
    ASSERT_FALSE(opened.Open("127.0.0.1:" + std::to_string(server.Port())));
  }
  // A later answer still reaches the same search.
  lab::Responder late(lab_->D1.Name(), {Node({10, 1, 0, 6}, "after")});
  ASSERT_TRUE(late.Ok());
  // This responder started after the request went out, so it sends its answer unasked to H's
  // address.
  late.SendTo("10.1.0.1");
  EXPECT_TRUE(discovery::WaitFoundNodes(2, kDeadline));
  const auto [nodes, error] = discovering.get();
  ASSERT_FALSE(error) << error.message();
  EXPECT_NE(Named(nodes, "before"), nullptr);
  EXPECT_NE(Named(nodes, "after"), nullptr);
}

TEST_F(DiscoverNetns, TwoDiscoversTakeTurnsAndEachGetsTheAnswers) {
  lab::Responder d1(lab_->D1.Name(), {Node({10, 1, 0, 5}, "both")});
  ASSERT_TRUE(d1.Ok());
  // Both searches overlap in time; if the second replaced the first, one could come back without
  // the node.
  auto first = std::async(std::launch::async, [] { return Discover(1s); });
  auto second = std::async(std::launch::async, [] { return Discover(1s); });
  EXPECT_NE(Named(first.get(), "both"), nullptr);
  EXPECT_NE(Named(second.get(), "both"), nullptr);
}

}  // namespace
