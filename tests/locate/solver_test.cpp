// Solve on exact measurements, degenerate geometry and gross outliers.
#include <gtest/gtest.h>

#include "geometry.hpp"

namespace locate_test {
namespace {

// One row of the exact-measurement table. The site is a function pointer, so it is built anew for
// each row; the three flags tell Exact which kinds of measurement to produce, and method is what
// Solve must report having used for that mix.
struct ExactCase {
  const char* name;
  Site (*site)();
  bool ranges, arrivals, sines;
  Method method;
};

// Returns Hall8 unchanged, so the 3-D tdoa row runs on the same site as the 3-D twr row.
Site Hall4With3D() {
  Site s = Hall8();
  return s;
}

TEST(Solve, ExactMeasurementsGiveTheTruePositionForEveryMethod) {
  const ExactCase cases[] = {
      {"twr 2-D", Hall4, true, false, false, Method::TWR},
      {"twr 3-D", Hall8, true, false, false, Method::TWR},
      {"tdoa 2-D", Hall4, false, true, false, Method::TDOA},
      {"tdoa 3-D", Hall4With3D, false, true, false, Method::TDOA},
      {"aoa 2-D", Hall4, false, false, true, Method::AOA},
      {"aoa and twr 2-D", Hall4, true, false, true, Method::AOARange},
      {"all three 3-D", Hall8, true, true, true, Method::Fused},
  };
  // Points on the lines of symmetry of the anchors too, where closed forms may fail.
  const P places[] = {{10, 10, 1}, {3.2, 15.7, 1}, {18.5, 1.5, 1}, {0.5, 10, 1}, {16, 10, 1}, {6, 10, 1}, {10, 4, 1}};
  for (const auto& c : cases) {
    const Site site = c.site();
    for (P p : places) {
      // With a tag height the fix takes z from the site, so the places keep z at 1. Without one z
      // is an unknown, and moving it to 1.7 shows that it is solved for.
      if (!site.tagHeight) p.z = 1.7;
      // The 3-D sines alone fix no height; the others do.
      Fix fix;
      Solve(site, {}, Exact(site, p, c.ranges, c.arrivals, c.sines), fix);
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(p.x) + "," + std::to_string(p.y));
      // A failed ASSERT ends the whole test, not just this place, so the trace above names the row
      // and the point.
      ASSERT_EQ(fix.status, FixStatus::Ok);
      EXPECT_EQ(fix.method, c.method);
      EXPECT_NEAR(fix.position[0], p.x, 1e-6);
      EXPECT_NEAR(fix.position[1], p.y, 1e-6);
      EXPECT_NEAR(fix.position[2], p.z, 1e-6);
      EXPECT_EQ(fix.dimensions, site.tagHeight ? 2 : 3);
      EXPECT_EQ(fix.anchorCount, site.anchors.size());
      EXPECT_EQ(fix.rejectedCount, 0);
      EXPECT_LT(fix.residualRms, 1e-4);
      // Residuals are near zero here, yet the precision figures must stay positive: a perfect
      // match does not mean a perfectly certain position.
      EXPECT_GT(fix.gdop, 0);
      EXPECT_GT(fix.sigma[0], 0);
    }
  }
}

// Arrivals of a tag at (6, 9.82) with 0.1 m of noise, near the middle line of
// four anchors in a square, where the closed form is nearly singular and once
// threw the start hundreds of metres away.
TEST(Solve, NoisyArrivalsNearALineOfSymmetryStillGiveAFix) {
  const Site site = Hall4();
  // One value per anchor in index order, in metres. Anchor 0 at (0, 0, 2.5) is about 11.605 m from
  // the tag at height 1, and its noisy value is 11.5777.
  const double arrivals[4] = {11.5777, 17.1013, 17.3408, 11.8200};
  std::vector<Measurement> m;
  for (uint16_t i = 0; i < 4; ++i) m.push_back({Measurement::Arrival, i, arrivals[i], 0.1});
  Fix fix;
  Solve(site, {}, m, fix);
  ASSERT_EQ(fix.status, FixStatus::Ok) << ToString(fix.status);
  // The tolerance is three times the 0.1 m noise given with each arrival.
  EXPECT_NEAR(fix.position[0], 6, 0.3);
  EXPECT_NEAR(fix.position[1], 9.82, 0.3);
}

TEST(Solve, BearingAndRangeOfOneAnchorPlaceTheTag) {
  const Site site = MakeSite({{0, 0, 2.5}}, 1.0);
  const P p{6, 4, 1};
  // The slant range is sqrt(36 + 16 + 2.25), about 7.365 m. The known height of 1 reduces it to a
  // circle of radius 7.211 m around the anchor, and the sine places the tag on that circle.
  const std::vector<Measurement> m = {{Measurement::Range, 0, Dist(site.anchors[0], p), 0.1},
                                      {Measurement::Sine, 0, Sine(site.anchors[0], p), 0.01}};
  Fix fix;
  Solve(site, {}, m, fix);
  ASSERT_EQ(fix.status, FixStatus::Ok);
  EXPECT_EQ(fix.method, Method::AOARange);
  EXPECT_NEAR(fix.position[0], 6, 1e-6);
  EXPECT_NEAR(fix.position[1], 4, 1e-6);
}

TEST(Solve, DegenerateGeometryGivesAReasonAndNoPosition) {
  struct Case {
    const char* name;
    Site site;
    P tag;
    bool ranges, arrivals, sines;
    FixStatus expected;
  };
  // TooFewMeasurements covers input whose number or kind cannot fix the unknowns: three arrivals
  // give only two differences for three coordinates. DegenerateGeometry covers enough measurements
  // from badly placed anchors: with all anchors on y = 0, a tag at y = 5 has the same ranges as
  // one at y = -5.
  const Case cases[] = {
      {"collinear anchors, 2-D", MakeSite({{0, 0, 2}, {10, 0, 2}, {20, 0, 2}, {30, 0, 2}}, 1.0), {7, 5, 1}, true, false, false,
       FixStatus::DegenerateGeometry},
      {"coplanar anchors, 3-D", MakeSite({{0, 0, 2.5}, {20, 0, 2.5}, {20, 20, 2.5}, {0, 20, 2.5}}, std::nullopt),
       {7, 5, 1}, true, false, false, FixStatus::DegenerateGeometry},
      {"two ranges, 2-D", MakeSite({{0, 0, 2}, {20, 0, 2}}, 1.0), {7, 5, 1}, true, false, false,
       FixStatus::TooFewMeasurements},
      {"three ranges, 3-D", MakeSite({{0, 0, 2}, {20, 0, 0}, {0, 20, 3}}, std::nullopt), {7, 5, 1}, true, false, false,
       FixStatus::TooFewMeasurements},
      {"three arrivals, 3-D", MakeSite({{0, 0, 2}, {20, 0, 0}, {0, 20, 3}}, std::nullopt), {7, 5, 1}, false, true, false,
       FixStatus::TooFewMeasurements},
      {"one arrival", MakeSite({{0, 0, 2}}, 1.0), {7, 5, 1}, false, true, false, FixStatus::TooFewMeasurements},
      {"one bearing", MakeSite({{0, 0, 2}}, 1.0), {7, 5, 1}, false, false, true, FixStatus::TooFewMeasurements},
      {"bearings alone, 3-D", Hall8(), {7, 5, 1}, false, false, true, FixStatus::TooFewMeasurements},
      {"bearings along one line", MakeSite({{0, 0, 1}, {20, 0, 1}}, 1.0), {10, 0, 1}, false, false, true,
       FixStatus::DegenerateGeometry},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fix fix;
    Solve(c.site, {}, Exact(c.site, c.tag, c.ranges, c.arrivals, c.sines), fix);
    EXPECT_EQ(fix.status, c.expected) << ToString(fix.status);
    for (double v : fix.position) EXPECT_EQ(v, 0);
  }
  Fix fix;
  // An empty measurement list is an ordinary failure with a status, even on a site that can
  // otherwise give a fix.
  Solve(Hall4(), {}, {}, fix);
  EXPECT_EQ(fix.status, FixStatus::TooFewMeasurements);
}

TEST(Solve, ATagOnAnAnchorIsFoundThereWithoutNaN) {
  for (bool arrivals : {false, true}) {
    const Site site = Hall4();
    const P p{0, 0, 1};  // under anchor 0, which hangs 1.5 m above
    // The first place has no horizontal offset from its anchor but a slant range of 1.5 m; the
    // second has a range of exactly 0, where the direction to the anchor is undefined.
    for (P at : {p, P{20, 20, 2.5}}) {
      // The height is changed on a copy, so the site shared by both places keeps its own.
      Site s = site;
      if (at.z == 2.5) s.tagHeight = 2.5;  // exactly on anchor 2
      Fix fix;
      Solve(s, {}, Exact(s, at, !arrivals, arrivals, false), fix);
      ASSERT_EQ(fix.status, FixStatus::Ok);
      EXPECT_NEAR(fix.position[0], at.x, 1e-6);
      EXPECT_NEAR(fix.position[1], at.y, 1e-6);
      // The position checks above already fail on NaN; the covariance needs a check of its own.
      for (double v : fix.covariance) EXPECT_TRUE(std::isfinite(v));
    }
  }
}

TEST(Solve, OneGrosslyBiasedRangeAmongSixIsRejectedAndReported) {
  const Site site = MakeSite({{0, 0, 2.5}, {20, 0, 2.5}, {20, 20, 2.5}, {0, 20, 2.5}, {10, 0, 2.5}, {10, 20, 2.5}}, 1.0);
  const P p{6.5, 12.25, 1};
  // Each anchor takes its turn as the biased one, so rejection cannot depend on its place in the
  // list.
  for (uint16_t bad = 0; bad < 6; ++bad) {
    auto m = Exact(site, p, true, false, false);
    m[bad].value += 4.0;  // a reflection far longer than the direct path
    Fix fix;
    Solve(site, {}, m, fix);
    ASSERT_EQ(fix.status, FixStatus::Ok);
    EXPECT_NEAR(fix.position[0], p.x, 1e-6);
    EXPECT_NEAR(fix.position[1], p.y, 1e-6);
    // This has to be an ASSERT, because the next lines read the first rejected entry.
    ASSERT_EQ(fix.rejectedCount, 1);
    EXPECT_EQ(fix.rejected[0].anchor, bad);
    EXPECT_GT(fix.rejected[0].residual, 30);
    EXPECT_EQ(fix.anchorCount, 5);

    // Plain least squares keeps it and is pulled away.
    LocatorOptions plain;
    plain.robust = Robust::None;
    // The same fix is reused and still holds one rejection from the robust solve, so a count of 0
    // also shows that Solve resets it.
    Solve(site, plain, m, fix);
    EXPECT_EQ(fix.rejectedCount, 0);
    EXPECT_GT(std::hypot(fix.position[0] - p.x, fix.position[1] - p.y), 0.3);
  }
}

}  // namespace
}  // namespace locate_test
