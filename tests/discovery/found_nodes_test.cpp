// The found-node list of a search: which answers count as new, what the
// handler is given, and that concurrent receive threads report each node once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "discovery/search_node.hpp"

using namespace Ulmara;

namespace {

// What the found-node handler saw, in order; the handler is a plain function.
struct tSeen {
  std::string hostname;  // "(absent)" when the record has none
  const char* text;      // the record's own text pointer
  tConnectable enConnectable;
};
std::mutex g_lock;
std::vector<tSeen> g_seen;

void Record(Native::tFoundNode* node) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_seen.push_back({node->pcHostname != nullptr ? node->pcHostname : "(absent)", node->pcHostname,
                    node->enConnectable});
}

Native::tFoundNode Answer(uint8_t last, char* hostname, tConnectable connectable = C_Yes) {
  Native::tFoundNode n{};
  const uint8_t ip[4] = {10, 1, 0, last};
  std::memcpy(n.rgubIPAddress, ip, 4);
  n.rgubMACAddress[5] = last;
  n.pcHostname = hostname;
  n.udwFirmwareVersionHighLowSub = 0x010203;
  n.udwFirmwareVersionBuild = 42;
  n.bDHCP = 0xFF;
  n.enConnectable = connectable;
  return n;
}

class FoundNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard<std::mutex> lock(g_lock);
    g_seen.clear();
    search_.SetResultHandlerFoundNode(&Record);
  }
  std::vector<std::string> Names() {
    std::lock_guard<std::mutex> lock(g_lock);
    std::vector<std::string> names;
    for (const tSeen& s : g_seen) names.push_back(s.hostname);
    return names;
  }
  CSearchNode search_;  // its clients are made but never opened
};

TEST_F(FoundNodes, EveryFieldDecidesWhetherAnAnswerIsNew) {
  char a[] = "a", a2[] = "a", b[] = "b", empty[] = "";
  const Native::tFoundNode first = Answer(5, a);
  Native::tFoundNode otherBuild = Answer(5, a);
  otherBuild.udwFirmwareVersionBuild = 43;
  Native::tFoundNode otherDhcp = Answer(5, a);
  otherDhcp.bDHCP = 0;
  Native::tFoundNode otherGateway = Answer(5, a);
  otherGateway.rgubGateway[3] = 1;
  const struct {
    const char* what;
    Native::tFoundNode answer;
    bool isNew;
  } cases[] = {
      {"first", first, true},
      {"the same again, from another text buffer", Answer(5, a2), false},
      {"another connectable judgement", Answer(5, a, C_Unknown), true},
      {"another host name", Answer(5, b), true},
      {"an empty host name", Answer(5, empty), true},
      {"no host name", Answer(5, nullptr), true},
      {"no host name again", Answer(5, nullptr), false},
      {"another build", otherBuild, true},
      {"another DHCP flag", otherDhcp, true},
      {"another gateway", otherGateway, true},
      {"another address", Answer(6, a), true},
  };
  uint32_t listed = 0;
  for (const auto& c : cases) {
    search_.AddNodeToNodeList(c.answer);
    listed += c.isNew;
    EXPECT_EQ(search_.FoundNodeCount(), listed) << c.what;
  }
  EXPECT_EQ(Names(), (std::vector<std::string>{"a", "a", "b", "", "(absent)", "a", "a", "a", "a"}));
}

TEST_F(FoundNodes, HandlerGetsTheListsOwnCopyOfTheText) {
  char buffer[] = "first";
  search_.AddNodeToNodeList(Answer(5, buffer));
  // The answer's text lives only during the call: reuse it for another answer.
  std::strcpy(buffer, "other");
  search_.AddNodeToNodeList(Answer(5, buffer));
  ASSERT_EQ(Names(), (std::vector<std::string>{"first", "other"}));
  std::lock_guard<std::mutex> lock(g_lock);
  EXPECT_NE(g_seen[0].text, buffer);
  EXPECT_STREQ(g_seen[0].text, "first");  // still held by the search
}

TEST_F(FoundNodes, ConcurrentReceiversReportEachDistinctNodeOnce) {
  // Four interfaces hear the same 200 devices at the same time.
  constexpr int kNodes = 200;
  std::vector<std::thread> receivers;
  for (int t = 0; t < 4; ++t)
    receivers.emplace_back([this] {
      for (int i = 0; i < kNodes; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "n%d", i);
        search_.AddNodeToNodeList(Answer(static_cast<uint8_t>(i), name));
      }
    });
  for (std::thread& r : receivers) r.join();
  EXPECT_EQ(search_.FoundNodeCount(), static_cast<uint32_t>(kNodes));
  std::vector<std::string> names = Names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
  EXPECT_EQ(names.size(), static_cast<size_t>(kNodes));
}

}  // namespace
