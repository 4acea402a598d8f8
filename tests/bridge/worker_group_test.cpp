// The membership of a group of location workers and the owner it gives each tag.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "worker_group.hpp"

using namespace ulmara_cli;

namespace {

std::vector<std::string> Tags(unsigned n) {
  std::vector<std::string> tags;
  for (unsigned i = 0; i < n; ++i) {
    char id[17];
    std::snprintf(id, sizeof id, "%016llX", 0x1000A00000000000ull + i);  // nearby ids, as devices number them
    tags.emplace_back(id);
  }
  return tags;
}

std::map<std::string, std::string> Owners(const std::set<std::string>& members, const std::vector<std::string>& tags) {
  std::map<std::string, std::string> owners;
  for (const auto& t : tags) owners[t] = RendezvousOwner(members, t);
  return owners;
}

TEST(WorkerGroup, EveryTagHasOneOwnerAndTheMembersShareThemEvenly) {
  const auto tags = Tags(3000);
  const struct Case {
    std::set<std::string> members;
  } cases[] = {{{"a"}}, {{"a", "b"}}, {{"a", "b", "c"}}, {{"host1-812", "host1-813", "host2-77"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.members));
    std::map<std::string, size_t> load;
    for (const auto& [tag, owner] : Owners(c.members, tags)) {
      ASSERT_EQ(c.members.count(owner), 1u) << tag;
      ++load[owner];
    }
    ASSERT_EQ(load.size(), c.members.size());
    const double fair = double(tags.size()) / double(c.members.size());
    for (const auto& [member, n] : load) {
      EXPECT_GT(double(n), 0.85 * fair) << member;
      EXPECT_LT(double(n), 1.15 * fair) << member;
    }
  }
  EXPECT_EQ(RendezvousOwner({}, "1000A00000000000"), "");
}

TEST(WorkerGroup, AMemberLeavingOrJoiningMovesOnlyTheTagsItLosesOrWins) {
  const auto tags = Tags(3000);
  const std::set<std::string> three = {"a", "b", "c"};
  const auto before = Owners(three, tags);
  for (const std::string& gone : three) {
    SCOPED_TRACE(gone);
    std::set<std::string> two = three;
    two.erase(gone);
    const auto after = Owners(two, tags);
    for (const auto& t : tags) {
      if (before.at(t) == gone)
        EXPECT_NE(after.at(t), gone) << t;  // taken over by another
      else
        EXPECT_EQ(after.at(t), before.at(t)) << t;  // the others keep theirs
    }
    // Coming back, it takes exactly its own tags again.
    EXPECT_EQ(Owners(three, tags), before);
  }
}

TEST(WorkerGroup, PresenceMessagesMakeTheMemberSetAndOwnershipWaitsForOurOwn) {
  WorkerGroup group("ulmara", "plant", "w2");
  EXPECT_EQ(group.PresenceTopic(), "ulmara/workers/plant/w2");
  EXPECT_EQ(group.PresencePattern(), "ulmara/workers/plant/+");
  const std::string online = WorkerGroup::PresencePayload();
  bool changed = false;
  // Retained presence of the others comes first: nothing is owned yet.
  EXPECT_TRUE(group.OnPresence("ulmara/workers/plant/w1", online, changed));
  EXPECT_TRUE(changed);
  EXPECT_FALSE(group.Synced());
  EXPECT_FALSE(group.Owns("1000A00000000000"));
  EXPECT_TRUE(group.OnPresence("ulmara/workers/plant/w1", online, changed));
  EXPECT_FALSE(changed);  // the same member again
  // Our own presence back: the set is complete.
  EXPECT_TRUE(group.OnPresence("ulmara/workers/plant/w2", online, changed));
  EXPECT_TRUE(changed);
  EXPECT_TRUE(group.Synced());
  EXPECT_EQ(group.Members(), (std::set<std::string>{"w1", "w2"}));
  for (const auto& t : Tags(50)) EXPECT_EQ(group.Owns(t), RendezvousOwner({"w1", "w2"}, t) == "w2") << t;

  // Not a member's presence: other groups, deeper topics, the pattern's parent.
  for (const char* topic : {"ulmara/workers/plant2/w3", "ulmara/workers/plant/w3/x", "ulmara/workers/plant/",
                            "ulmara/workers/plant", "other/workers/plant/w3"}) {
    EXPECT_FALSE(group.OnPresence(topic, online, changed)) << topic;
    EXPECT_FALSE(changed) << topic;
  }
  // The will (empty), an offline word and garbage all say the member is gone.
  for (const char* payload : {"", R"({"state":"offline"})", R"({"state":1})", "[1", "online"}) {
    SCOPED_TRACE(payload);
    ASSERT_TRUE(group.OnPresence("ulmara/workers/plant/w3", online, changed));
    EXPECT_TRUE(changed);
    ASSERT_TRUE(group.OnPresence("ulmara/workers/plant/w3", payload, changed));
    EXPECT_TRUE(changed);
    EXPECT_EQ(group.Members(), (std::set<std::string>{"w1", "w2"}));
  }
  // Alone after w1's will: every tag is ours.
  group.OnPresence("ulmara/workers/plant/w1", "", changed);
  for (const auto& t : Tags(50)) EXPECT_TRUE(group.Owns(t)) << t;
  // A new connection: nothing is owned until our presence returns.
  group.Reset();
  EXPECT_FALSE(group.Owns("1000A00000000000"));
  EXPECT_TRUE(group.Members().empty());
}

}  // namespace
