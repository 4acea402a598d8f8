// Discovery and blink end to end: the library searches from a host namespace,
// simulated devices answer from device namespaces behind veth pairs, bridges
// and a router, all made by this test.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "discovery/class_wide.hpp"
#include "netns_lab.hpp"
#include "netns_suite.hpp"
#include "ulmara/ulmara.hpp"

using namespace Ulmara;

namespace {

// Every callback the search makes, with a wait for a given number of them.
class Found {
 public:
  void Install() {
    Ulmarion::SetResultHandlerFoundNode([this](const tFoundNode& node) {
      std::lock_guard<std::mutex> lock(lock_);
      nodes_.push_back(node);
      changed_.notify_all();
    });
  }
  std::vector<tFoundNode> Wait(size_t n) {
    std::unique_lock<std::mutex> lock(lock_);
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return nodes_.size() >= n; });
    return nodes_;
  }
  /// Waits until a node with this host name came; all nodes so far.
  std::vector<tFoundNode> WaitFor(const std::string& hostname) {
    std::unique_lock<std::mutex> lock(lock_);
    changed_.wait_for(lock, std::chrono::seconds(5), [&] {
      for (const tFoundNode& n : nodes_)
        if (n.pcHostname == hostname) return true;
      return false;
    });
    return nodes_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<tFoundNode> nodes_;
};

size_t CountNamed(const std::vector<tFoundNode>& nodes, const std::string& hostname) {
  size_t n = 0;
  for (const tFoundNode& node : nodes) n += node.pcHostname == hostname;
  return n;
}

constexpr std::chrono::milliseconds kDeadline{5000};

lab::Reply Node(std::vector<uint8_t> ip, const std::string& hostname, bool broadcast = false) {
  return {lab::AnswerFrame(0, lab::NodeData(std::move(ip), hostname)), broadcast};
}

// Each case searches from H.
class DiscoveryNetns : public ulmara_test::NetnsSuite<lab::Lab, &lab::Lab::H> {
 protected:
  void TearDown() override {
    Ulmarion::SetResultHandlerFoundNode({});
    discovery::ReleaseClassWide();
    NetnsSuite::TearDown();
  }
  Found found_;
};

TEST_F(DiscoveryNetns, JudgesReachabilityByRoute) {
  lab::Responder d1(lab_->D1.Name(), {Node({10, 1, 0, 5}, "direct"), Node({10, 1, 0, 6}, "direct-bc", true),
                                       Node({203, 0, 113, 9}, "no-route"), Node({0, 0, 0, 0}, "no-address")});
  lab::Responder far(lab_->F.Name(), {Node({10, 9, 0, 5}, "routed")});
  // Heard by the loopback client: the host refuses a route question from a
  // loopback source, so the answer is judged by the device's own network.
  lab::Responder loopback(lab_->H.Name(),
                          {Node({10, 1, 0, 5}, "lo-direct"), Node({10, 9, 0, 5}, "lo-routed"),
                           Node({203, 0, 113, 9}, "lo-no-route"), Node({127, 0, 0, 1}, "lo-local")},
                          "lo");
  ASSERT_TRUE(d1.Ok() && far.Ok() && loopback.Ok());
  found_.Install();

  ASSERT_EQ(Ulmarion::StartSearchNode(), TVLEC_NoError);
  ASSERT_TRUE(d1.WaitRequests(1));
  // Behind the router the request is never heard: the device answers late, by unicast through it.
  far.SendTo("10.1.0.1");
  const auto nodes = found_.Wait(9);

  const std::map<std::string, tConnectable> expected = {
      {"direct", C_Yes},       {"direct-bc", C_Yes},      {"no-route", C_No},
      {"no-address", C_Unknown}, {"routed", C_Unknown},   {"lo-direct", C_Yes},
      {"lo-routed", C_Unknown}, {"lo-no-route", C_No},    {"lo-local", C_Yes}};
  ASSERT_EQ(nodes.size(), expected.size());
  for (const tFoundNode& node : nodes) {
    SCOPED_TRACE(node.pcHostname);
    ASSERT_EQ(expected.count(node.pcHostname), 1u);
    EXPECT_EQ(node.enConnectable, expected.at(node.pcHostname));
  }
  // One record in full: every field as the device sent it.
  for (const tFoundNode& node : nodes) {
    if (node.pcHostname != "direct") continue;
    EXPECT_EQ(node.rgubIPAddress, (std::vector<uint8_t>{10, 1, 0, 5}));
    EXPECT_EQ(node.rgubSubnetMask, (std::vector<uint8_t>{255, 255, 255, 0}));
    EXPECT_EQ(node.rgubGateway, (std::vector<uint8_t>{10, 1, 0, 254}));
    EXPECT_EQ(node.rgubMACAddress, (std::vector<uint8_t>{0x02, 0x11, 0x22, 1, 0, 5}));
    EXPECT_EQ(node.bDHCP, 0xFF);
    EXPECT_EQ(node.udwFirmwareVersionHighLowSub, 0x010203u);
    EXPECT_EQ(node.udwFirmwareVersionBuild, 42u);
  }
}

TEST_F(DiscoveryNetns, ReportsEachDistinctAnswerOnceAndIgnoresFailedOnes) {
  // Answers reach the search in the order sent; the last one shows that all
  // before it were handled.
  const lab::Reply twice = Node({10, 1, 0, 7}, "twice");
  lab::Responder d1(lab_->D1.Name(), {twice, twice, {lab::AnswerFrame(1, lab::NodeData({10, 1, 0, 8}, "flagged"))},
                                       {lab::AnswerFrame(0, std::vector<uint8_t>(18, 7))},
                                       {lab::AnswerFrame(0, {})},
                                       Node({10, 1, 0, 9}, "last")});
  ASSERT_TRUE(d1.Ok());
  found_.Install();

  ASSERT_EQ(Ulmarion::StartSearchNode(), TVLEC_NoError);
  const auto nodes = found_.WaitFor("last");
  EXPECT_EQ(CountNamed(nodes, "twice"), 1u);
  EXPECT_EQ(CountNamed(nodes, "last"), 1u);
  EXPECT_EQ(nodes.size(), 2u);
  EXPECT_EQ(discovery::FoundNodeCount(), 2u);
}

TEST_F(DiscoveryNetns, AnswersPackedInOneDatagramComeInTheirOrder) {
  // One datagram, three answers: the callbacks follow the datagram's order.
  std::vector<uint8_t> packed;
  for (const char* name : {"first", "second", "third"}) {
    const lab::Reply one = Node({10, 1, 0, 5}, name);
    packed.insert(packed.end(), one.bytes.begin(), one.bytes.end());
  }
  lab::Responder d1(lab_->D1.Name(), {{packed, false}});
  ASSERT_TRUE(d1.Ok());
  found_.Install();

  ASSERT_EQ(Ulmarion::StartSearchNode(), TVLEC_NoError);
  const auto nodes = found_.Wait(3);
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0].pcHostname, "first");
  EXPECT_EQ(nodes[1].pcHostname, "second");
  EXPECT_EQ(nodes[2].pcHostname, "third");
}

TEST_F(DiscoveryNetns, SameDeviceHeardOnTwoInterfacesIsReportedForEach) {
  // The same answer arrives on brA (direct) and on brB (through a gateway there).
  const lab::Reply same = Node({10, 1, 0, 5}, "both");
  lab::Responder d1(lab_->D1.Name(), {same});
  lab::Responder d2(lab_->D2.Name(), {same});
  ASSERT_TRUE(d1.Ok() && d2.Ok());
  found_.Install();

  ASSERT_EQ(Ulmarion::StartSearchNode(), TVLEC_NoError);
  const auto nodes = found_.Wait(2);
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_NE(nodes[0].enConnectable, nodes[1].enConnectable);
  EXPECT_EQ(nodes[0].enConnectable + nodes[1].enConnectable, C_Yes + C_Unknown);
}

TEST_F(DiscoveryNetns, CallbackSetAfterStartReachesOnlyTheNextSearch) {
  lab::Responder d1(lab_->D1.Name(), {Node({10, 1, 0, 5}, "quiet")});
  ASSERT_TRUE(d1.Ok());

  ASSERT_EQ(Ulmarion::StartSearchNode(), TVLEC_NoError);
  // Without a callback the search only collects; wait until it has the node.
  ASSERT_TRUE(discovery::WaitFoundNodes(1, kDeadline));
  ASSERT_EQ(discovery::FoundNodeCount(), 1u);
  found_.Install();
  // A late, different answer to the same search: still nobody to tell.
  lab::Responder late(lab_->D1.Name(), {Node({10, 1, 0, 6}, "late")});
  late.SendTo("10.1.0.1");
  ASSERT_TRUE(discovery::WaitFoundNodes(2, kDeadline));
  ASSERT_EQ(discovery::FoundNodeCount(), 2u);
  EXPECT_TRUE(found_.Wait(0).empty());

  ASSERT_EQ(Ulmarion::StartSearchNode(), TVLEC_NoError);
  const auto nodes = found_.Wait(2);  // `late` answers the new request too
  EXPECT_EQ(CountNamed(nodes, "quiet"), 1u);
  EXPECT_EQ(CountNamed(nodes, "late"), 1u);
}

TEST_F(DiscoveryNetns, SecondStartReplacesTheFirstSearchAndReportsAgain) {
  lab::Responder d1(lab_->D1.Name(), {Node({10, 1, 0, 5}, "again")});
  ASSERT_TRUE(d1.Ok());
  found_.Install();
  const size_t fds = lab::OpenFds(), threads = lab::Threads();

  ASSERT_EQ(Ulmarion::StartSearchNode(), TVLEC_NoError);
  ASSERT_EQ(found_.Wait(1).size(), 1u);
  ASSERT_EQ(Ulmarion::StartSearchNode(), TVLEC_NoError);
  const auto nodes = found_.Wait(2);
  EXPECT_EQ(CountNamed(nodes, "again"), 2u);

  // Releasing any library object ends the class-wide search.
  { Ulmarion unrelated; }
  EXPECT_EQ(discovery::FoundNodeCount(), 0u);
  EXPECT_EQ(Ulmarion::StopSearchNode(), TVLEC_NoError);  // nothing running: still fine
  EXPECT_EQ(lab::OpenFds(), fds);
  EXPECT_EQ(lab::ThreadsDownTo(threads), threads);
}

TEST_F(DiscoveryNetns, BlinkReachesEveryInterfaceAndRefusesBadAddresses) {
  lab::Responder d1(lab_->D1.Name(), {});
  lab::Responder d2(lab_->D2.Name(), {});
  lab::Responder loopback(lab_->H.Name(), {}, "lo");  // the host's own loopback interface
  ASSERT_TRUE(d1.Ok() && d2.Ok() && loopback.Ok());

  const uint8_t bad[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (size_t length : {0u, 5u, 8u})
    EXPECT_EQ(Ulmarion::BlinkNode(std::span<const uint8_t>(bad, length), 9), TVLEC_WrongParameters) << length;
  const uint8_t mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  ASSERT_EQ(Ulmarion::BlinkNode(mac, 3), TVLEC_NoError);
  ASSERT_EQ(Ulmarion::BlinkNode(mac, 0), TVLEC_NoError);  // replaces the first sender

  const std::vector<std::vector<uint8_t>> expected = {
      {0x00, 0x0C, 0x00, 0x65, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x03},
      {0x00, 0x0C, 0x00, 0x65, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x00}};
  EXPECT_EQ(d1.WaitCaptured(2), expected);
  EXPECT_EQ(d2.WaitCaptured(2), expected);
  EXPECT_EQ(loopback.WaitCaptured(2), expected);
}

TEST_F(DiscoveryNetns, BlinksDoNotTakeUnicastAnswersFromARunningSearch) {
  // Behind the router F hears no broadcast; its five answers come by unicast,
  // after the blink sender has bound its sockets on the same interfaces.
  std::vector<lab::Reply> answers;
  for (uint8_t i = 0; i < 5; ++i) answers.push_back(Node({10, 9, 0, static_cast<uint8_t>(10 + i)}, "far"));
  lab::Responder far(lab_->F.Name(), answers);
  lab::Responder d1(lab_->D1.Name(), {});
  ASSERT_TRUE(far.Ok() && d1.Ok());
  found_.Install();

  ASSERT_EQ(Ulmarion::StartSearchNode(), TVLEC_NoError);
  const uint8_t mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  ASSERT_EQ(Ulmarion::BlinkNode(mac, 2), TVLEC_NoError);
  ASSERT_EQ(d1.WaitCaptured(1).size(), 1u);  // the blink went out
  far.SendTo("10.1.0.1");
  EXPECT_EQ(CountNamed(found_.Wait(5), "far"), 5u);
}

// A namespace with loopback alone, for the paths where opening fails.
TEST(DiscoveryFailures, UnopenableOrUnmakeableClientsAnswerNotInitialized) {
  const std::string why = lab::Unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  {
    lab::Netns empty("empty");
    ASSERT_TRUE(empty.Ok() && lab::Ip("-n " + empty.Name() + " addr flush dev lo"));
    lab::Enter inside(empty.Name());
    ASSERT_TRUE(inside.Ok());
    // No IPv4 address anywhere: no clients, nothing to send, no failure.
    EXPECT_EQ(Ulmarion::StartSearchNode(), TVLEC_NoError);
    EXPECT_EQ(Ulmarion::BlinkNode(std::vector<uint8_t>(6, 1), 1), TVLEC_NoError);
    discovery::ReleaseClassWide();
  }
  lab::Netns lonely("lonely");
  ASSERT_TRUE(lonely.Ok());
  lab::Enter inside(lonely.Name());
  ASSERT_TRUE(inside.Ok());
  {
    // Someone else holds port 4010 without sharing it.
    const int holder = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(4010);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    EXPECT_EQ(Ulmarion::StartSearchNode(), TVLEC_NotInitialized);
    // The blink sender sends from a port of its own: it does not need 4010.
    EXPECT_EQ(Ulmarion::BlinkNode(std::vector<uint8_t>(6, 1), 1), TVLEC_NoError);
    discovery::ReleaseClassWide();
    close(holder);
  }
}

}  // namespace
