// Zones: a tag's entering and leaving, with a dwell time against flicker.
#include <gtest/gtest.h>

#include "ulmara/locate.hpp"

namespace {

using namespace Ulmara;

tMAC64 Tag(uint8_t n) {
  tMAC64 m;
  m.rgubMAC64() = {0x10, 0x00, 0x7A, 0x00, 0x4D, 0x4C, 0x55, n};
  return m;
}

Fix At(const tMAC64& tag, double t, double x, double y, double z = 1) {
  Fix f;
  f.tag = tag;
  f.t = t;
  f.status = FixStatus::Ok;
  f.position = {x, y, z};
  return f;
}

std::vector<SiteZone> Dock() {
  SiteZone dock;
  dock.name = "dock";
  dock.polygon = {{0, 0}, {4, 0}, {4, 3}, {0, 3}};
  SiteZone shelf;  // a triangle up to 2 m high
  shelf.name = "shelf";
  shelf.polygon = {{10, 0}, {14, 0}, {10, 4}};
  shelf.z = std::array<double, 2>{0, 2};
  return {dock, shelf};
}

TEST(Zones, ContainsByPolygonAndHeight) {
  const auto zones = Dock();
  const std::pair<std::array<double, 3>, std::array<bool, 2>> cases[] = {
      {{2, 1.5, 1}, {true, false}},   {{5, 1.5, 1}, {false, false}}, {{2, -0.1, 1}, {false, false}},
      {{11, 1, 1}, {false, true}},    {{13, 3, 1}, {false, false}},  // beyond the triangle's slope
      {{11, 1, 2.5}, {false, false}},  // above the shelf's height range
      {{2, 1.5, 40}, {true, false}},   // the dock has no height range
  };
  for (const auto& [p, inside] : cases)
    for (size_t z = 0; z < 2; ++z) EXPECT_EQ(zones[z].Contains(p), inside[z]) << p[0] << "," << p[1] << "," << p[2];
}

// A scripted walk at 10 fixes per second: into the dock and staying, a
// flicker out across its border and back, leaving; a second tag flickering
// in and out of the shelf without ever staying.
TEST(Zones, EnterAndLeaveAfterTheDwellAndNothingForAFlicker) {
  ZoneTracker tracker(Dock(), 0.5);
  const tMAC64 a = Tag(1), b = Tag(2);
  std::vector<std::pair<double, ZoneEvent>> events;  // when given, and the event
  auto fix = [&](const Fix& f) {
    for (const ZoneEvent& e : tracker.Update(f)) events.push_back({f.t, e});
  };
  double t = 0;
  for (int k = 0; k < 10; ++k, t += 0.1) fix(At(a, t, 6, 1.5));  // outside
  const double entered = t;
  for (int k = 0; k < 10; ++k, t += 0.1) fix(At(a, t, 3.9, 1.5));  // inside, past the dwell
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second.tag, a);
  EXPECT_EQ(events[0].second.zone, 0);
  EXPECT_TRUE(events[0].second.enter);
  EXPECT_DOUBLE_EQ(events[0].second.t, entered) << "the event is dated at the crossing";
  EXPECT_GE(events[0].first - entered, 0.5 - 1e-9);
  EXPECT_TRUE(tracker.Inside(a, 0));
  for (int k = 0; k < 3; ++k, t += 0.1) fix(At(a, t, 4.05, 1.5));  // a flicker out, shorter than the dwell
  Fix failed = At(a, t, 50, 50);
  failed.status = FixStatus::TooFewMeasurements;  // a failed fix moves nothing
  fix(failed);
  for (int k = 0; k < 10; ++k, t += 0.1) fix(At(a, t, 3.95, 1.5));
  EXPECT_EQ(events.size(), 1u);
  const double left = t;
  for (int k = 0; k < 10; ++k, t += 0.1) fix(At(a, t, 8, 1.5));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_FALSE(events[1].second.enter);
  EXPECT_DOUBLE_EQ(events[1].second.t, left);
  EXPECT_FALSE(tracker.Inside(a, 0));

  for (int k = 0; k < 40; ++k) fix(At(b, 0.1 * k, k % 4 < 2 ? 11 : 9.9, 1));  // in 0.2 s, out 0.2 s
  EXPECT_EQ(events.size(), 2u);
  EXPECT_FALSE(tracker.Inside(b, 1));
}

}  // namespace
