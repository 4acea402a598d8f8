// The Locator: device records grouped into rounds, converted, solved and
// filtered.
#include <gtest/gtest.h>

#include <random>

#include "geometry.hpp"

namespace locate_test {
namespace {

struct Collect {
  std::vector<Fix> fixes;
  void Attach(Locator& l) {
    l.SetFixHandler([this](const Fix& f) { fixes.push_back(f); });
  }
};

TEST(Locator, RoundsOfEachFormatCloseWhenEveryAnchorReportedAndGiveTheTag) {
  const Site site = Hall4();
  const tMAC64 tag = Id(0x80);
  const P p{7.25, 13.5, 1};
  // Bounds from the record resolution: 4.7 mm per time unit, pi/128 rad of phase.
  const std::pair<uint32_t, double> formats[] = {{0, 0.01}, {1, 0.02}, {2, 0.6}};
  for (const auto& [format, bound] : formats) {
    Locator locator(site);
    Collect c;
    c.Attach(locator);
    for (unsigned a = 0; a < 4; ++a) {
      EXPECT_TRUE(c.fixes.empty());
      // Arrivals near the top of the 40-bit counter, so that the round wraps it.
      EXPECT_EQ(locator.Feed(Record(site, a, tag, p, format, 77, (1ull << 40) - 100), 5.0 + a * 0.001), Locator::Accepted);
    }
    ASSERT_EQ(c.fixes.size(), 1u) << format;
    const Fix& f = c.fixes[0];
    EXPECT_EQ(f.status, FixStatus::Ok);
    EXPECT_EQ(f.tag, tag);
    EXPECT_EQ(f.rangingId, 77u);
    EXPECT_EQ(f.t, 5.0);
    EXPECT_NEAR(f.position[0], p.x, bound) << format;
    EXPECT_NEAR(f.position[1], p.y, bound) << format;
    EXPECT_EQ(f.position[2], 1.0);
  }
}

TEST(Locator, AnIncompleteRoundClosesAtTheNextRoundOrAtFlush) {
  const Site site = Hall4();
  const tMAC64 tagA = Id(0x80), tagB = Id(0x81);
  Locator locator(site);
  Collect c;
  c.Attach(locator);
  const P p{5, 5, 1};
  for (unsigned a = 0; a < 3; ++a) locator.Feed(Record(site, a, tagA, p, 0, 1), 1.0);
  locator.Feed(Record(site, 0, tagB, p, 0, 9), 1.09);  // another tag does not close it
  EXPECT_TRUE(c.fixes.empty());
  locator.Feed(Record(site, 0, tagA, p, 0, 2), 1.1);  // the tag's next round does
  ASSERT_EQ(c.fixes.size(), 1u);
  EXPECT_EQ(c.fixes[0].rangingId, 1u);
  EXPECT_EQ(c.fixes[0].anchorCount, 3);
  EXPECT_NEAR(c.fixes[0].position[0], 5, 0.01);

  locator.Flush(1.12);  // younger than the time-out: both stay open
  EXPECT_EQ(c.fixes.size(), 1u);
  locator.Flush(1.2);
  ASSERT_EQ(c.fixes.size(), 3u);  // tag B's round and tag A's second, each with too little
  for (int i = 1; i < 3; ++i) EXPECT_EQ(c.fixes[i].status, FixStatus::TooFewMeasurements);
}

TEST(Locator, RefusesWhatItCannotUse) {
  const Site site = Hall4();
  Locator locator(site);
  tRangingData r = Record(site, 0, Id(0x80), {1, 1, 1}, 0, 1);
  tRangingData unknown = r;
  unknown.rgubAnchorID[7] = 0x77;
  EXPECT_EQ(locator.Feed(unknown, 0), Locator::UnknownAnchor);
  tRangingData format3 = r;
  format3.udwMessageFormat = 3;
  EXPECT_EQ(locator.Feed(format3, 0), Locator::UnknownFormat);
  tRangingData shortId = r;
  shortId.rgubTagID.resize(4);
  EXPECT_EQ(locator.Feed(shortId, 0), Locator::Unusable);
  tRangingData noSpacing = Record(site, 0, Id(0x80), {1, 1, 1}, 2, 1, 0, 0);
  EXPECT_EQ(locator.Feed(noSpacing, 0), Locator::Unusable);
}

TEST(Locator, RangeBiasOfTheSiteIsTakenOff) {
  Site site = Hall4();
  const P p{12, 8, 1};
  Locator plain(site);
  for (auto& a : site.anchors) a.rangeBias = 0.4;
  Locator biased(site);
  Collect a, b;
  a.Attach(plain);
  b.Attach(biased);
  for (unsigned i = 0; i < 4; ++i) {
    tRangingData r = Record(site, i, Id(0x80), p, 0, 3);
    r.udwTimeOfFlight += static_cast<uint32_t>(std::lround(0.4 / kSpeedOfLight / kTimeUnit));
    plain.Feed(r, 0);
    biased.Feed(r, 0);
  }
  ASSERT_EQ(b.fixes.size(), 1u);
  EXPECT_NEAR(b.fixes[0].position[0], p.x, 0.01);
  EXPECT_NEAR(b.fixes[0].position[1], p.y, 0.01);
  EXPECT_GT(std::fabs(a.fixes[0].position[0] - p.x) + std::fabs(a.fixes[0].position[1] - p.y) +
                a.fixes[0].residualRms,
            0.05);
}

// A tag walking straight at 1.5 m/s, ranged at 10 Hz with 0.1 m noise; the
// same records go to a Locator with the filter and to one without.
TEST(Locator, KalmanFilterHoldsAStraightWalkWithinItsSigmaAndRecoversAfterAGap) {
  const Site site = Hall4();
  LocatorOptions options;
  options.kalman = true;
  Locator filtered(site, options), raw(site);
  Collect c, r;
  c.Attach(filtered);
  r.Attach(raw);
  std::mt19937_64 rng(7);
  std::normal_distribution<double> noise(0, 0.1);
  auto round = [&](uint32_t id, double t, P p) {
    for (unsigned a = 0; a < 4; ++a) {
      tRangingData rec = Record(site, a, Id(0x80), p, 0, id);
      rec.udwTimeOfFlight =
          static_cast<uint32_t>(std::lround((Dist(site.anchors[a], p) + noise(rng)) / kSpeedOfLight / kTimeUnit));
      filtered.Feed(rec, t);
      raw.Feed(rec, t);
    }
  };
  auto walk = [](double t) { return P{2 + 1.5 * t * 0.8, 3 + 1.5 * t * 0.6, 1}; };
  double rawSq = 0, filteredSq = 0;
  int outside = 0, n = 0;
  for (uint32_t k = 0; k < 100; ++k) {
    const double t = 0.1 * k;
    round(k, t, walk(t));
    ASSERT_EQ(c.fixes.size(), k + 1);
    const Fix& f = c.fixes.back();
    ASSERT_TRUE(f.filtered);
    if (k < 20) continue;  // settling
    const P truth = walk(t);
    const double ex = f.position[0] - truth.x, ey = f.position[1] - truth.y;
    filteredSq += ex * ex + ey * ey;
    rawSq += std::pow(r.fixes.back().position[0] - truth.x, 2) + std::pow(r.fixes.back().position[1] - truth.y, 2);
    outside += std::fabs(ex) > 3 * f.sigma[0] || std::fabs(ey) > 3 * f.sigma[1];
    ++n;
    EXPECT_NEAR(f.velocity[0], 1.2, 0.5);
    EXPECT_NEAR(f.velocity[1], 0.9, 0.5);
  }
  EXPECT_LE(outside, 2) << "of " << n;
  EXPECT_LT(filteredSq, 0.7 * rawSq);

  // Five seconds without a fix and the tag somewhere else: the track starts again from there.
  const P elsewhere{15, 15, 1};
  round(200, 15.0, elsewhere);
  const Fix& restart = c.fixes.back();
  EXPECT_FALSE(restart.gated);
  EXPECT_NEAR(restart.position[0], 15, 0.3);
  EXPECT_NEAR(restart.position[1], 15, 0.3);
  for (uint32_t k = 1; k < 10; ++k) round(200 + k, 15.0 + 0.1 * k, elsewhere);
  EXPECT_NEAR(c.fixes.back().position[0], 15, 0.1);
  EXPECT_NEAR(c.fixes.back().velocity[0], 0, 0.5);
}

TEST(Locator, KalmanFilterGatesAWildFixThenFollowsATagThatReallyMoved) {
  const Site site = Hall4();
  LocatorOptions options;
  options.kalman = true;
  Locator locator(site, options);
  Collect c;
  c.Attach(locator);
  auto round = [&](uint32_t id, P p) {
    for (unsigned a = 0; a < 4; ++a) locator.Feed(Record(site, a, Id(0x80), p, 0, id), 0.1 * id);
  };
  for (uint32_t k = 0; k < 20; ++k) round(k, {5, 5, 1});
  round(20, {9, 5, 1});  // four metres in a tenth of a second
  EXPECT_TRUE(c.fixes.back().gated);
  EXPECT_NEAR(c.fixes.back().position[0], 5, 0.05);
  round(21, {9, 5, 1});
  EXPECT_TRUE(c.fixes.back().gated);
  round(22, {9, 5, 1});  // the third in a row: the tag did move
  EXPECT_FALSE(c.fixes.back().gated);
  EXPECT_NEAR(c.fixes.back().position[0], 9, 0.05);
}

}  // namespace
}  // namespace locate_test

namespace locate_test {
namespace {

// Two-way ranges of a tag at p with Gaussian noise, as records.
void NoisyRound(Locator& locator, const Site& site, uint32_t id, double t, P p, double sigma, std::mt19937_64& rng,
                unsigned anchors = 4, uint8_t tag = 0x80) {
  std::normal_distribution<double> noise(0, sigma);
  for (unsigned a = 0; a < anchors; ++a) {
    tRangingData rec = Record(site, a, Id(tag), p, 0, id);
    rec.udwTimeOfFlight = static_cast<uint32_t>(
        std::lround(std::fmax(Dist(site.anchors[a], p) + noise(rng), 0.0) / kSpeedOfLight / kTimeUnit));
    locator.Feed(rec, t);
  }
}

bool InEllipse(const Fix& f, P truth) {
  // e^T C^-1 e against chi-square's 95th percentile for 2 or 3 degrees of freedom.
  const double* c = f.covariance.data();
  const double e[3] = {f.position[0] - truth.x, f.position[1] - truth.y, f.position[2] - truth.z};
  if (f.dimensions == 2) {
    const double a = c[0], b = c[1], d = c[4];
    return (d * e[0] * e[0] - 2 * b * e[0] * e[1] + a * e[1] * e[1]) / (a * d - b * b) <= 5.991;
  }
  // The adjugate of the symmetric 3 x 3 C over its determinant.
  const double i00 = c[4] * c[8] - c[5] * c[5], i01 = c[2] * c[5] - c[1] * c[8], i02 = c[1] * c[5] - c[2] * c[4];
  const double i11 = c[0] * c[8] - c[2] * c[2], i12 = c[1] * c[2] - c[0] * c[5], i22 = c[0] * c[4] - c[1] * c[1];
  const double det = c[0] * i00 + c[1] * i01 + c[2] * i02;
  const double q = i00 * e[0] * e[0] + i11 * e[1] * e[1] + i22 * e[2] * e[2] +
                   2 * (i01 * e[0] * e[1] + i02 * e[0] * e[2] + i12 * e[1] * e[2]);
  return q / det <= 7.815;
}

// The configured sigma stays at its default of 0.10 m while the ranges are
// five times better or up to six times worse: the reported ellipse (ellipsoid
// in 3-D) follows the noise. In 3-D at 0.6 m the ranges bend strongly over
// their noise and a covariance taken at the fix alone is too small along the
// height; there the bound below 95 % is wider. With four anchors in a plane
// the round's residuals barely tell one anchor's noise from its opposite's:
// learned apart, the anchors' sigmas drift and weigh the fix wrongly.
TEST(Locator, TheReported95PercentEllipseHoldsTheTruthAtEveryNoise) {
  struct Case {
    const char* name;
    Site site;
    double sigma, low, high;
  };
  const Case cases[] = {
      {"4 anchors 2-D", Hall4(), 0.02, 0.92, 0.98},
      {"4 anchors 2-D", Hall4(), 0.4, 0.92, 0.98},
      {"4 anchors 2-D", Hall4(), 0.6, 0.92, 0.98},
      {"8 anchors 3-D", Hall8(), 0.6, 0.90, 0.98},
  };
  for (const Case& cs : cases) {
    const Site& site = cs.site;
    const double sigma = cs.sigma;
    const bool planar = site.tagHeight.has_value();
    for (const bool adapt : {true, false}) {
      LocatorOptions options;
      options.adaptNoise = adapt;
      Locator locator(site, options);
      Collect c;
      c.Attach(locator);
      std::mt19937_64 rng(11);
      std::vector<P> truth;
      for (uint32_t k = 0; k < 1500; ++k) {
        const P p{3 + 14 * std::fabs(std::sin(0.011 * k)), 4 + 12 * std::fabs(std::cos(0.007 * k)),
                  planar ? 1 : 1 + 0.6 * std::fabs(std::sin(0.005 * k))};
        truth.push_back(p);
        NoisyRound(locator, site, k, 0.1 * k, p, sigma, rng, static_cast<unsigned>(site.anchors.size()));
      }
      ASSERT_EQ(c.fixes.size(), truth.size());
      int inside = 0, counted = 0;
      for (size_t k = 100; k < truth.size(); ++k) {  // after the first ten seconds
        // Six times the noise it expects, the fixed sigma in 3-D leaves out enough ranges to refuse a few rounds.
        if (!adapt && !planar && c.fixes[k].status != FixStatus::Ok) continue;
        ASSERT_EQ(c.fixes[k].status, FixStatus::Ok) << cs.name << " sigma " << sigma << " adapt " << adapt << " round " << k;
        inside += InEllipse(c.fixes[k], truth[k]);
        ++counted;
      }
      const double fraction = static_cast<double>(inside) / counted;
      if (adapt) {
        EXPECT_GE(fraction, cs.low) << cs.name << " sigma " << sigma;
        EXPECT_LE(fraction, cs.high) << cs.name << " sigma " << sigma;
      } else if (sigma > 0.1) {
        EXPECT_LT(fraction, 0.8) << cs.name << " sigma " << sigma << ": a fixed sigma too small is overconfident";
      } else {
        EXPECT_GT(fraction, 0.99) << cs.name << " sigma " << sigma << ": a fixed sigma too large is too cautious";
      }
    }
  }
}

// Three tags walking loops 2, 4 and 6 m from the walls of the four-anchor
// hall, every anchor's ranges 0.6 m noisy. Near a wall two anchors lie almost
// in line with the tag and the two far ones alone place it across, so each
// wall's ellipse shows what other anchors' noise has become. Exact rounds of
// fresh tags by each wall read it, against a locator told the true noise.
// Learned apart, anchors end up to a quarter off, one too noisy, another too
// quiet; as that drift is a random walk, eight halls with their own noise.
TEST(Locator, EveryAnchorsLearnedNoiseStaysNearTheTruthWhenTagsWalkByTheWalls) {
  const Site site = Hall4();
  constexpr double kSigma = 0.6;
  LocatorOptions told;
  told.adaptNoise = false;
  told.rangeSigma = kSigma;
  // A square loop at 2, 4 or 6 m from the walls, walked at 1.5 m/s.
  auto walk = [](int tag, double t) {
    const double m = 2.0 + 2.0 * tag, side = 20 - 2 * m;
    double s = std::fmod(1.5 * t + 7.0 * tag, 4 * side);
    const int leg = static_cast<int>(s / side);
    s -= leg * side;
    const P corner[4] = {{m, m, 1}, {20 - m, m, 1}, {20 - m, 20 - m, 1}, {m, 20 - m, 1}};
    const P& a = corner[leg];
    const P& b = corner[(leg + 1) % 4];
    return P{a.x + (b.x - a.x) * s / side, a.y + (b.y - a.y) * s / side, 1};
  };
  for (uint64_t hall = 1; hall <= 8; ++hall) {
    Locator learning(site), truthful(site, told);
    Collect learned, reference;
    learned.Attach(learning);
    reference.Attach(truthful);
    std::mt19937_64 rng(hall);
    for (uint32_t k = 0; k < 300; ++k)
      for (int tag = 0; tag < 3; ++tag)
        NoisyRound(learning, site, k, 0.1 * k, walk(tag, 0.1 * k), kSigma, rng, 4, static_cast<uint8_t>(0x80 + tag));
    const P probes[] = {{10, 2, 1}, {18, 10, 1}, {10, 18, 1}, {2, 10, 1}};
    uint8_t fresh = 0x90;
    for (const P& p : probes) {
      for (unsigned a = 0; a < 4; ++a) {
        const tRangingData rec = Record(site, a, Id(fresh), p, 0, 1);
        learning.Feed(rec, 100);
        truthful.Feed(rec, 100);
      }
      ++fresh;
      const Fix& f = learned.fixes.back();
      const Fix& r = reference.fixes.back();
      ASSERT_EQ(f.status, FixStatus::Ok);
      ASSERT_EQ(r.status, FixStatus::Ok);
      for (int axis = 0; axis < 2; ++axis)
        EXPECT_NEAR(f.sigma[axis] / r.sigma[axis], 1, 0.12) << "hall " << hall << " at (" << p.x << ", " << p.y << ") axis "
                                                             << axis << ": " << f.sigma[axis] << " m, the truth gives "
                                                             << r.sigma[axis] << " m";
    }
  }
}

// Four anchors, a tag walking beside the diagonal from anchor 0 to anchor 2,
// and every tenth round the ranges to anchors 1 and 3 late by 0.8 and 1.5 m.
// Left out, they leave two circles that cross at a shallow angle; put one of
// them back, the fix moves by about as much as that range is late. The
// tag's heading has to carry those rounds.
TEST(Locator, TwoLateRangesOfFourAreCarriedByTheHeading) {
  const Site site = Hall4();
  Locator locator(site);
  Collect c;
  c.Attach(locator);
  std::mt19937_64 rng(5);
  std::normal_distribution<double> noise(0, 0.1);
  std::vector<P> truth;
  std::vector<size_t> late;
  for (uint32_t k = 0; k < 600; ++k) {
    const double s = 1.5 * 0.1 * (k % 100);  // 100 rounds up the diagonal, then again from the start
    const P p{1.5 + s / std::sqrt(2.0), 2.5 + s / std::sqrt(2.0), 1};
    truth.push_back(p);
    const bool bad = k % 100 >= 20 && k % 10 == 5;
    if (bad) late.push_back(k);
    for (unsigned a = 0; a < 4; ++a) {
      const double bias = bad && a == 1 ? 0.8 : bad && a == 3 ? 1.5 : 0;
      tRangingData rec = Record(site, a, Id(0x80), p, 0, k);
      rec.udwTimeOfFlight = static_cast<uint32_t>(
          std::lround((Dist(site.anchors[a], p) + bias + noise(rng)) / kSpeedOfLight / kTimeUnit));
      locator.Feed(rec, 0.1 * k);
    }
  }
  ASSERT_EQ(c.fixes.size(), truth.size());
  double worst = 0, sq = 0;
  for (size_t k : late) {
    ASSERT_EQ(c.fixes[k].status, FixStatus::Ok) << "round " << k;
    const double e = std::hypot(c.fixes[k].position[0] - truth[k].x, c.fixes[k].position[1] - truth[k].y);
    worst = std::fmax(worst, e);
    sq += e * e;
  }
  EXPECT_LT(std::sqrt(sq / late.size()), 0.25) << "worst " << worst;
  EXPECT_LT(worst, 0.6);
}

// A tag walking straight; for two seconds only anchors 0 and 1 hear it.
TEST(Locator, TheRawMeasurementFilterKeepsItsTrackThroughATwoAnchorGap) {
  const Site site = Hall4();
  LocatorOptions options;
  options.kalman = true;
  options.filter = LocatorOptions::Filter::Measurements;
  LocatorOptions fixFilter = options;
  fixFilter.filter = LocatorOptions::Filter::Fixes;
  Locator locator(site, options), byFixes(site, fixFilter);
  Collect c, f;
  c.Attach(locator);
  f.Attach(byFixes);
  std::mt19937_64 rng(5), rng2(5);
  auto walk = [](double t) { return P{4 + 1.2 * t, 6 + 0.6 * t, 1}; };
  int gapRounds = 0, inside = 0;
  for (uint32_t k = 0; k < 80; ++k) {
    const double t = 0.1 * k;
    const bool gap = k >= 40 && k < 60;
    NoisyRound(locator, site, k, t, walk(t), 0.1, rng, gap ? 2 : 4);
    NoisyRound(byFixes, site, k, t, walk(t), 0.1, rng2, gap ? 2 : 4);
    locator.Flush(t + 1);
    byFixes.Flush(t + 1);
    ASSERT_EQ(c.fixes.size(), k + 1);
    const Fix& fix = c.fixes.back();
    ASSERT_EQ(fix.status, FixStatus::Ok) << k;
    EXPECT_TRUE(fix.filtered);
    if (!gap) continue;
    ++gapRounds;
    EXPECT_FALSE(fix.gated) << "two ranges still update the track";
    EXPECT_EQ(fix.anchorCount, 2);
    inside += InEllipse(fix, walk(t));
    EXPECT_NE(f.fixes.back().status, FixStatus::Ok) << "the fix filter has no fix with two anchors";
  }
  EXPECT_GE(inside, gapRounds * 9 / 10);
  const Fix& last = c.fixes.back();
  EXPECT_NEAR(last.velocity[0], 1.2, 0.3);
  EXPECT_NEAR(last.velocity[1], 0.6, 0.3);
}

// A tag walking at 1.5 m/s: 5 s straight, a quarter turn of radius 2 m, 5 s
// straight. A constant-velocity track must either lag in the turn or trust
// its straight lines too little; both filters' turning mode does neither, so
// on the same rounds each comes well under the error of the round's own fixes.
TEST(Locator, BothFiltersFollowATurnBetweenStraights) {
  const Site site = Hall4();
  auto walk = [](double t) {
    const double s = 1.5 * t, straight = 7.5, turn = std::numbers::pi;  // the turn is pi m long
    if (s < straight) return P{3 + s, 5, 1};
    if (s < straight + turn) {
      const double a = (s - straight) / 2;  // rad
      return P{10.5 + 2 * std::sin(a), 7 - 2 * std::cos(a), 1};
    }
    return P{12.5, 7 + (s - straight - turn), 1};
  };
  for (const auto filter : {LocatorOptions::Filter::Measurements, LocatorOptions::Filter::Fixes}) {
    LocatorOptions options;
    options.kalman = true;
    options.accelNoise = 0.2;
    options.filter = filter;
    LocatorOptions plain = options;
    plain.kalman = false;
    double trackSq = 0, fixSq = 0;
    unsigned rounds = 0;
    for (uint64_t seed : {21u, 22u, 23u}) {
      Locator track(site, options), fixes(site, plain);
      Collect c, f;
      c.Attach(track);
      f.Attach(fixes);
      std::mt19937_64 rng(seed), rng2(seed);
      for (uint32_t k = 0; k < 130; ++k) {
        const double t = 0.1 * k;
        NoisyRound(track, site, k, t, walk(t), 0.1, rng);
        NoisyRound(fixes, site, k, t, walk(t), 0.1, rng2);
        track.Flush(t + 1);
        fixes.Flush(t + 1);
        ASSERT_EQ(c.fixes.size(), k + 1);
        ASSERT_EQ(f.fixes.size(), k + 1);
        if (k < 20) continue;  // the track settles
        const P p = walk(t);
        for (auto [fix, sq] : {std::pair{&c.fixes.back(), &trackSq}, std::pair{&f.fixes.back(), &fixSq}}) {
          ASSERT_EQ(fix->status, FixStatus::Ok) << k;
          *sq += std::pow(fix->position[0] - p.x, 2) + std::pow(fix->position[1] - p.y, 2);
        }
        ++rounds;
      }
    }
    const double tracked = std::sqrt(trackSq / rounds), single = std::sqrt(fixSq / rounds);
    EXPECT_LT(tracked, 0.6 * single) << (filter == LocatorOptions::Filter::Fixes ? "fix filter " : "raw-measurement filter ")
                                      << tracked << " m, single fixes " << single << " m";
  }
}

// A tag walking a circle at 1.5 m/s, the causal track beside tracks whose
// fixes are reported one and three rounds late, smoothed.
TEST(Locator, TheSmoothedTrackReportsEachRoundLateWithItsOwnTimeMoreAccuratelyAndFlushEmitsTheHeldOnes) {
  const Site site = Hall4();
  auto walk = [](double t) { return P{10 + 4 * std::cos(0.375 * t), 10 + 4 * std::sin(0.375 * t), 1}; };
  constexpr uint32_t kRounds = 300;
  LocatorOptions causalOptions;
  causalOptions.kalman = true;
  causalOptions.filter = LocatorOptions::Filter::Measurements;
  causalOptions.accelNoise = 0.2;
  auto rms = [&](const std::vector<Fix>& fixes) {
    double sq = 0;
    for (const Fix& f : fixes) {
      const P p = walk(f.t);
      sq += (f.position[0] - p.x) * (f.position[0] - p.x) + (f.position[1] - p.y) * (f.position[1] - p.y);
    }
    return std::sqrt(sq / static_cast<double>(fixes.size()));
  };
  for (const unsigned lag : {1u, 3u}) {
    LocatorOptions options = causalOptions;
    options.smoothRounds = lag;
    Locator causal(site, causalOptions), smoothed(site, options);
    Collect c, s;
    c.Attach(causal);
    s.Attach(smoothed);
    std::mt19937_64 rng(11), rng2(11);
    for (uint32_t k = 0; k < kRounds; ++k) {
      const double t = 0.1 * k;
      NoisyRound(causal, site, k, t, walk(t), 0.1, rng);
      NoisyRound(smoothed, site, k, t, walk(t), 0.1, rng2);
      smoothed.Flush(t + 1);  // within maxGap: nothing held comes out early
      ASSERT_EQ(s.fixes.size(), k + 1 > lag ? k + 1 - lag : 0) << "lag " << lag << " round " << k;
    }
    smoothed.Flush(0.1 * (kRounds - 1) + options.maxGap);  // the tag went quiet
    ASSERT_EQ(s.fixes.size(), kRounds) << "lag " << lag;
    smoothed.FlushAll();
    ASSERT_EQ(s.fixes.size(), kRounds) << "lag " << lag << ": nothing is emitted twice";
    int inside = 0;
    for (uint32_t k = 0; k < kRounds; ++k) {
      const Fix& f = s.fixes[k];
      ASSERT_EQ(f.rangingId, k) << "lag " << lag;
      EXPECT_EQ(f.t, 0.1 * k) << "lag " << lag << " round " << k;
      EXPECT_EQ(f.deviceTime, c.fixes[k].deviceTime);
      ASSERT_EQ(f.status, FixStatus::Ok);
      EXPECT_TRUE(f.filtered);
      EXPECT_EQ(f.anchorCount, 4);
      inside += InEllipse(f, walk(f.t));
    }
    const std::vector<Fix> late(s.fixes.begin() + 20, s.fixes.end()), now(c.fixes.begin() + 20, c.fixes.end());
    EXPECT_LT(rms(late), (lag == 1 ? 0.9 : 0.8) * rms(now)) << "lag " << lag;
    const double share = static_cast<double>(inside) / kRounds;
    EXPECT_GE(share, 0.9) << "lag " << lag;
    EXPECT_LE(share, 0.995) << "lag " << lag << ": the smoothed covariance is not the filtered one";
  }
}

// Two anchors only for 2 s, then the tag silent for longer than maxGap (its
// track starts again): every round comes out once, in order, with its time.
TEST(Locator, TheSmoothedTrackLosesNoRoundThroughATwoAnchorGapOrARestart) {
  const Site site = Hall4();
  LocatorOptions options;
  options.kalman = true;
  options.filter = LocatorOptions::Filter::Measurements;
  options.smoothRounds = 2;
  Locator locator(site, options);
  Collect c;
  c.Attach(locator);
  std::mt19937_64 rng(5);
  auto walk = [](double t) { return P{4 + 0.8 * t, 6 + 0.4 * t, 1}; };
  std::vector<uint32_t> rounds;
  for (uint32_t k = 0; k < 110; ++k) {
    if (k >= 80 && k < 110 - 5) continue;  // 2.5 s without a round
    const double t = 0.1 * k;
    NoisyRound(locator, site, k, t, walk(t), 0.1, rng, k >= 40 && k < 60 ? 2 : 4);
    locator.Flush(t + 1);  // the two-anchor rounds close at their timeout
    rounds.push_back(k);
    if (k == 105) {
      EXPECT_EQ(c.fixes.size(), 80u) << "the restart emits the old track's held rounds first";
    }
  }
  locator.FlushAll();
  ASSERT_EQ(c.fixes.size(), rounds.size());
  int gapRounds = 0, inside = 0;
  for (size_t i = 0; i < rounds.size(); ++i) {
    const Fix& f = c.fixes[i];
    ASSERT_EQ(f.rangingId, rounds[i]);
    EXPECT_EQ(f.t, 0.1 * rounds[i]);
    ASSERT_EQ(f.status, FixStatus::Ok) << rounds[i];
    if (rounds[i] < 40 || rounds[i] >= 60) continue;
    ++gapRounds;
    EXPECT_EQ(f.anchorCount, 2);
    inside += InEllipse(f, walk(f.t));
  }
  EXPECT_GE(inside, gapRounds * 9 / 10);
}

}  // namespace
}  // namespace locate_test
