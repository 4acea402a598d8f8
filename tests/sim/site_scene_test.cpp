// The simulator's site mode: whole rounds from the site's anchors, seeded
// noise, dropouts, and ranges that match the tags' paths.
#include <gtest/gtest.h>

#include <cmath>

#include "events/event_decoders.hpp"
#include "scene.hpp"
#include "sim_frames.hpp"

namespace Ulmara::sim {
namespace {

// The callback in Decode captures nothing, so it reaches its results through this variable. It
// holds one decode at a time.
std::vector<Native::tRangingData> g_records;

// Walks frames laid end to end, stepping by the length each one's header gives. A frame that fails
// the check fails the test and ends the walk, so the records before it are still returned. The
// return is a copy, which lets a test keep several runs side by side.
std::vector<Native::tRangingData> Decode(const std::vector<uint8_t>& out) {
  g_records.clear();
  for (size_t pos = 0; pos < out.size();) {
    const size_t len = FrameLength(out.data() + pos);
    const auto ev = CheckRequest(out.data() + pos, len);
    EXPECT_TRUE(ev.has_value());
    if (!ev) break;
    Native::DecodeRangingData(ev->payload.data(), static_cast<uint32_t>(ev->payload.size()),
                              [](Native::tRangingData* r, void*, void*) { g_records.push_back(*r); }, nullptr, nullptr);
    pos += len;
  }
  return g_records;
}

// The site is set before the options are applied. A refused option fails the test but still yields
// a scene.
SiteScene Options(std::initializer_list<std::pair<const char*, const char*>> args) {
  SiteScene scene;
  Site site;
  std::string error;
  // The last byte of each anchor id is its index in this list, which the range check relies on to
  // find the anchor. Only the first anchor has a bearing, so a round holds 3 * 2 + 1 = 7 records
  // per tag.
  EXPECT_TRUE(Site::Parse(R"({"anchors":[{"id":"1000A0004D4C5500","x":0,"y":0,"z":2,"bearing":45},
    {"id":"1000A0004D4C5501","x":12,"y":0,"z":2},{"id":"1000A0004D4C5502","x":12,"y":8,"z":2}],"tagHeight":1})",
                          site, &error));
  scene.site = site;
  for (const auto& [name, value] : args) EXPECT_TRUE(ParseSiteOption(name, value, scene, error)) << error;
  return scene;
}

TEST(SiteScene, EachCallIsAWholeRoundOfEveryTagWithRangesOfItsPath) {
  const SiteScene options = Options({});
  Scene scene(DeviceIdentity::ForIndex(0), options);
  std::vector<uint8_t> out;
  scene.AppendRanging(out, 4.0, 0);
  const auto records = Decode(out);
  // Three tags; per anchor formats 0 and 1, and 2 where the anchor has a bearing.
  ASSERT_EQ(records.size(), Scene::kTags * (3 * 2 + 1));
  for (const auto& r : records) {
    EXPECT_EQ(r.udwRangingID, 1u);
    if (r.udwMessageFormat != 0) continue;
    unsigned tag = 0;
    while (!std::equal(r.rgubTagID, r.rgubTagID + 8, scene.Tags()[tag].rgubMAC64().begin())) ++tag;
    const unsigned anchor = r.rgubAnchorID[7];
    const SiteAnchor& a = options.site->anchors[anchor];
    const Scene::Point p = scene.SiteTagPosition(tag, 4.0);
    // Ticks times the tick length times the speed of light give metres. The distance is
    // three-dimensional: tags at height 1 and anchors at 2 are 1 m apart even when one is right
    // below the other.
    EXPECT_NEAR(r.udwTimeOfFlight * kTimeUnit * kSpeedOfLight, std::hypot(p.x - a.x, p.y - a.y, p.z - a.z), 0.005);
  }
  // The tags walk at 1.5 m/s.
  const Scene::Point p0 = scene.SiteTagPosition(1, 10.0), p1 = scene.SiteTagPosition(1, 10.1);
  // 0.1 s at 1.5 m/s is 0.15 m.
  EXPECT_NEAR(std::hypot(p1.x - p0.x, p1.y - p0.y), 0.15, 0.01);
}

TEST(SiteScene, TheSameSeedGivesTheSameNoiseAndDropoutsDropMeasurements) {
  // Each run builds a new Scene, so no noise state carries over from an earlier run.
  auto run = [](SiteScene options) {
    Scene scene(DeviceIdentity::ForIndex(0), options);
    std::vector<uint8_t> out;
    for (int k = 0; k < 20; ++k) scene.AppendRanging(out, 0.1 * k, 0);
    return Decode(out);
  };
  const auto a = run(Options({{"--noise", "0.1"}, {"--seed", "9"}, {"--formats", "0"}}));
  const auto b = run(Options({{"--noise", "0.1"}, {"--seed", "9"}, {"--formats", "0"}}));
  const auto c = run(Options({{"--noise", "0.1"}, {"--seed", "10"}, {"--formats", "0"}}));
  // With format 0 alone, each tag and anchor pair gives one record per call: 20 * 3 * 3 = 180.
  ASSERT_EQ(a.size(), 20u * Scene::kTags * 3);
  ASSERT_EQ(a.size(), b.size());
  unsigned same = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].udwTimeOfFlight, b[i].udwTimeOfFlight);
    same += a[i].udwTimeOfFlight == c[i].udwTimeOfFlight;
  }
  // Another seed may still give equal values by chance, so fewer than 45 matches in 180 are
  // tolerated.
  EXPECT_LT(same, a.size() / 4);
  // About 90 of 180 should remain; the bounds of 45 and 135 leave room for chance.
  const auto dropped = run(Options({{"--dropout", "0.5"}, {"--formats", "0"}}));
  EXPECT_GT(dropped.size(), a.size() / 4);
  EXPECT_LT(dropped.size(), a.size() * 3 / 4);
}

TEST(SiteScene, OptionsAreCheckedAndNeedASite) {
  SiteScene scene;
  std::string error;
  for (const auto& [name, value] : {std::pair{"--nlos", "0.1:2"}, {"--nlos", "2:0:1"}, {"--dropout", "1.5"},
                                    {"--formats", "0,3"}, {"--seed", "-1"}, {"--noise", "x"}})
    EXPECT_FALSE(ParseSiteOption(name, value, scene, error)) << name << " " << value;
  EXPECT_FALSE(ParseSiteOption("--noise", nullptr, scene, error));
  EXPECT_TRUE(ParseSiteOption("--noise", "0.1", scene, error));
  // Parsing accepts --noise on its own; the missing site is reported only by this separate check.
  EXPECT_FALSE(CheckSiteOptions(scene, error));
  EXPECT_NE(error.find("need --site"), std::string::npos);
}

}  // namespace
}  // namespace Ulmara::sim
