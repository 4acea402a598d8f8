// ULMARA_BENCH_OWN_MAIN
// The location engine against the Cramer-Rao bound, on a 20 m x 20 m hall
// with 4 anchors (2-D, tag height fixed) and 8 anchors at two heights (3-D),
// tags walking a rounded-rectangle loop at 1.5 m/s, one round per tag at
// 10 Hz, every random stream seeded. The measurements are made here from the
// geometry, quantised as the devices send them; the bound is computed here
// too, with Eigen, from the same geometry and noise, not by the engine.
// Then the speed (fixes per second on one core, 8 anchors, 3-D, every record
// through Locator::Feed) and the latency from the last record of a round to
// its fix. Prints FIGURE lines for bench/run-all.sh. The speed counts this
// thread's processor time, the latency the wall clock.
#include <Eigen/Dense>
#include <algorithm>
#include <chrono>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>
#include <vector>

#include "alloc_counter.hpp"
#include "ulmara/locate.hpp"

namespace {

using namespace Ulmara;
using Clock = std::chrono::steady_clock;

constexpr double kPi = std::numbers::pi;
constexpr double kSpeed = 1.5;       // m/s
constexpr double kRate = 10;         // rounds per second
constexpr unsigned kRounds = 600;    // per tag: a minute
constexpr unsigned kTags = 3;
constexpr uint16_t kSpacingMm = 23;  // just under half the wavelength of channel 5
constexpr double kPhaseSigma = 0.05; // rad per radio

struct P {
  double x, y, z;
};

Site MakeSite(std::initializer_list<P> places, std::optional<double> height) {
  Site s;
  uint8_t n = 0;
  for (P p : places) {
    SiteAnchor a;
    a.id.rgubMAC64() = {0x10, 0x00, 0xA0, 0x00, 0x4D, 0x4C, 0x55, n++};
    a.x = p.x, a.y = p.y, a.z = p.z;
    a.bearing = std::atan2(10 - p.y, 10 - p.x) * 180 / kPi;  // facing the middle of the hall
    s.anchors.push_back(a);
  }
  s.tagHeight = height;
  return s;
}

Site Hall4() { return MakeSite({{0, 0, 2.5}, {20, 0, 2.5}, {20, 20, 2.5}, {0, 20, 2.5}}, 1.0); }
Site Hall8(std::optional<double> height) {
  return MakeSite({{0, 0, 3}, {20, 0, 0.5}, {20, 20, 3}, {0, 20, 0.5}, {10, 0, 0.5}, {20, 10, 3}, {10, 20, 0.5}, {0, 10, 3}},
                  height);
}

// A loop around the hall at `margin` from the walls, corners of radius 2 m, by arc length.
P Walk(unsigned tag, double t) {
  const double m = 2.0 + 2.0 * tag, r = 2.0, side = 20 - 2 * m - 2 * r;
  const double quarter = side + kPi * r / 2, length = 4 * quarter;
  double s = std::fmod(kSpeed * t + tag * 7.0, length);
  const int leg = static_cast<int>(s / quarter);
  s -= leg * quarter;
  // Leg 0 runs along +x at y = m, then a left turn; the others are that rotated by 90 degrees.
  double lx, ly;
  if (s < side) {
    lx = s - side / 2, ly = -(side / 2 + r);
  } else {
    const double a = (s - side) / r - kPi / 2;
    lx = side / 2 + r * std::cos(a), ly = -side / 2 + r * std::sin(a);
  }
  double x = lx, y = ly;
  for (int k = 0; k < leg; ++k) std::swap(x, y), x = -x;
  return {10 + x, 10 + y, 1.0};
}

double Dist(const SiteAnchor& a, P p) { return std::hypot(p.x - a.x, p.y - a.y, p.z - a.z); }

enum class Kind { TWR, TDOA, AOA };

struct Noise {
  double sigma = 0.1;       // m, ranges and arrival distances
  double nlos = 0;          // fraction of ranges with a positive bias
  double nlosMin = 0.3, nlosMax = 2.0;
};

// The records of one round of one tag.
void MakeRound(const Site& site, Kind kind, const Noise& noise, unsigned tag, uint32_t id, P p, std::mt19937_64& rng,
               std::vector<tRangingData>& out) {
  std::normal_distribution<double> gauss(0, 1);
  std::uniform_real_distribution<double> uniform(0, 1);
  const double emit = id / kRate / kTimeUnit;
  for (const SiteAnchor& a : site.anchors) {
    tRangingData r;
    r.udwMessageFormat = kind == Kind::TWR ? 0 : kind == Kind::TDOA ? 1 : 2;
    r.rgubAnchorID.assign(a.id.rgubMAC64().begin(), a.id.rgubMAC64().end());
    r.rgubTagID = {0x10, 0x00, 0x7A, 0x00, 0x4D, 0x4C, 0x55, static_cast<uint8_t>(tag)};
    r.rgubSynchronisedAnchorID.assign(site.anchors[0].id.rgubMAC64().begin(), site.anchors[0].id.rgubMAC64().end());
    r.udwRangingID = id;
    const double d = Dist(a, p);
    if (kind == Kind::TWR) {
      double range = d + noise.sigma * gauss(rng);
      if (uniform(rng) < noise.nlos) range += noise.nlosMin + (noise.nlosMax - noise.nlosMin) * uniform(rng);
      r.udwTimeOfFlight = static_cast<uint32_t>(std::lround(std::max(range, 0.0) / kSpeedOfLight / kTimeUnit));
    } else if (kind == Kind::TDOA) {
      const double arrival = emit + (d + noise.sigma * gauss(rng)) / kSpeedOfLight / kTimeUnit;
      r.ulwTimeOfArrival = static_cast<uint64_t>(std::llround(arrival)) & ((1ull << 40) - 1);
    } else {
      const double b = *a.bearing * kPi / 180, half = kSpacingMm / 2000.0;
      const P ra{a.x - half * std::sin(b), a.y + half * std::cos(b), a.z};
      const P rb{a.x + half * std::sin(b), a.y - half * std::cos(b), a.z};
      const double k = 2 * kPi * site.carrierHz / kSpeedOfLight;
      auto phase = [&](P q) {
        const double v = k * std::hypot(p.x - q.x, p.y - q.y, p.z - q.z) + kPhaseSigma * gauss(rng);
        return static_cast<int8_t>(std::clamp<long>(std::lround(std::remainder(v, 2 * kPi) * 128 / kPi), -128, 127));
      };
      r.sbDW1000ASHRPhase = phase(ra);
      r.sbDW1000BSHRPhase = phase(rb);
      r.uwDW1000ADW1000BDistance = kSpacingMm;
    }
    out.push_back(std::move(r));
  }
}

// Trace of the Cramer-Rao bound of the position at p (m^2).
double BoundTrace(const Site& site, Kind kind, const Noise& noise, P p) {
  const bool planar = site.tagHeight.has_value();
  const int dims = planar ? 2 : 3, n = dims + (kind == Kind::TDOA ? 1 : 0);
  Eigen::MatrixXd fisher = Eigen::MatrixXd::Zero(n, n);
  const double k = 2 * kPi * site.carrierHz / kSpeedOfLight;
  for (const SiteAnchor& a : site.anchors) {
    const double d = Dist(a, p);
    Eigen::Vector3d u((p.x - a.x) / d, (p.y - a.y) / d, (p.z - a.z) / d);
    Eigen::VectorXd g = Eigen::VectorXd::Zero(n);
    double sigma = noise.sigma;
    if (kind == Kind::AOA) {
      // The phase difference k s (u . b): its gradient is k s (b - (u . b) u) / d.
      const double br = *a.bearing * kPi / 180;
      const Eigen::Vector3d b(std::sin(br), -std::cos(br), 0);
      const Eigen::Vector3d grad = k * (kSpacingMm / 1000.0) * (b - u.dot(b) * u) / d;
      g.head(dims) = grad.head(dims);
      sigma = std::sqrt(2.0) * kPhaseSigma;
    } else {
      g.head(dims) = u.head(dims);
      if (kind == Kind::TDOA) g(dims) = 1;  // the unknown emission time, as a distance
    }
    fisher += g * g.transpose() / (sigma * sigma);
  }
  const Eigen::MatrixXd crb = fisher.inverse();
  return crb.topLeftCorner(dims, dims).trace();
}

struct Accuracy {
  double rmse = 0, bound = 0;
  unsigned fixes = 0, failed = 0;
  double p50 = 0, p95 = 0, worst = 0;
  double Ratio() const { return rmse / bound; }
};

Accuracy Run(const Site& site, Kind kind, const Noise& noise, LocatorOptions options, uint64_t seed) {
  if (kind == Kind::AOA) options.phaseSigma = kPhaseSigma;
  options.rangeSigma = options.arrivalSigma = noise.sigma;
  Locator locator(site, options);
  double sq = 0, bound = 0;
  unsigned fixes = 0, failed = 0;
  std::vector<double> errors;
  P truth{};
  locator.SetFixHandler([&](const Fix& f) {
    if (f.status != FixStatus::Ok) {
      ++failed;
      return;
    }
    const double ex = f.position[0] - truth.x, ey = f.position[1] - truth.y, ez = f.position[2] - truth.z;
    sq += ex * ex + ey * ey + ez * ez;
    errors.push_back(std::sqrt(ex * ex + ey * ey + ez * ez));
    bound += BoundTrace(site, kind, noise, truth);
    ++fixes;
  });
  std::mt19937_64 rng(seed);
  std::vector<tRangingData> records;
  for (unsigned round = 0; round < kRounds; ++round) {
    for (unsigned tag = 0; tag < kTags; ++tag) {
      const double t = round / kRate;
      P p = Walk(tag, t);
      if (!site.tagHeight) p.z = 1.0 + 0.3 * tag;
      records.clear();
      MakeRound(site, kind, noise, tag, round, p, rng, records);
      truth = p;
      for (const auto& r : records) locator.Feed(r, t);
    }
  }
  std::sort(errors.begin(), errors.end());
  return {std::sqrt(sq / fixes), std::sqrt(bound / fixes), fixes, failed, errors[errors.size() / 2],
          errors[errors.size() * 95 / 100], errors.back()};
}

void Figure(const char* name, double value, const char* unit, const char* baseline, double baselineValue) {
  std::printf("FIGURE\t%s\t%.6g\t%s\t%s\t%.6g\n", name, value, unit, baseline, baselineValue);
}

void Accuracies() {
  struct Case {
    const char* name;
    Site site;
    Kind kind;
    Noise noise;
    bool kalman;
    Robust robust;
    double target;
  };
  Noise los;
  Noise nlos;
  nlos.nlos = 0.10;
  const Case cases[] = {
      {"locate twr 4 anchors 2-D, RMSE / bound", Hall4(), Kind::TWR, los, false, Robust::Tukey, 1.1},
      {"locate twr 8 anchors 3-D, RMSE / bound", Hall8(std::nullopt), Kind::TWR, los, false, Robust::Tukey, 1.1},
      {"locate twr nlos 4 anchors 2-D, RMSE / los bound", Hall4(), Kind::TWR, nlos, false, Robust::Tukey, 1.5},
      {"locate twr nlos 4 anchors 2-D, plain least squares", Hall4(), Kind::TWR, nlos, false, Robust::None, 1.5},
      {"locate twr nlos 8 anchors 3-D, RMSE / los bound", Hall8(std::nullopt), Kind::TWR, nlos, false, Robust::Tukey, 1.5},
      {"locate twr nlos 8 anchors 3-D, plain least squares", Hall8(std::nullopt), Kind::TWR, nlos, false, Robust::None, 1.5},
      {"locate twr nlos 8 anchors 2-D, RMSE / los bound", Hall8(1.0), Kind::TWR, nlos, false, Robust::Tukey, 1.5},
      {"locate twr nlos 8 anchors 2-D, plain least squares", Hall8(1.0), Kind::TWR, nlos, false, Robust::None, 1.5},
      {"locate twr kalman 4 anchors 2-D, RMSE / single-fix bound", Hall4(), Kind::TWR, los, true, Robust::Tukey, 0.6},
      {"locate twr kalman 8 anchors 3-D, RMSE / single-fix bound", Hall8(std::nullopt), Kind::TWR, los, true, Robust::Tukey, 0.6},
      {"locate tdoa 4 anchors 2-D, RMSE / bound", Hall4(), Kind::TDOA, los, false, Robust::Tukey, 1.2},
      {"locate tdoa 8 anchors 3-D, RMSE / bound", Hall8(std::nullopt), Kind::TDOA, los, false, Robust::Tukey, 1.2},
      {"locate aoa 4 anchors 2-D, RMSE / bound", Hall4(), Kind::AOA, los, false, Robust::Tukey, 1.3},
      {"locate aoa 8 anchors 2-D, RMSE / bound", Hall8(1.0), Kind::AOA, los, false, Robust::Tukey, 1.3},
  };
  for (const auto& c : cases) {
    LocatorOptions options;
    options.kalman = c.kalman;
    options.robust = c.robust;
    options.accelNoise = 0.2;
    const Accuracy a = Run(c.site, c.kind, c.noise, options, 20261224);
    Figure(c.name, a.Ratio(), "", "target", c.target);
    std::printf("%s: RMSE %.4f m, bound %.4f m over %u fixes (%u failed), error median %.3f m, 95%% %.3f m, worst %.3f m: %s\n",
                c.name, a.rmse, a.bound, a.fixes, a.failed, a.p50, a.p95, a.worst, a.Ratio() <= c.target ? "met" : "missed");
  }
  std::printf("noise: ranges and arrival distances sigma 0.10 m; nlos: 10%% of ranges +0.3..2.0 m; phases sigma %.2f rad "
              "per radio, radios %u mm apart; kalman accelNoise 0.2 m^2/s^3\n",
              kPhaseSigma, kSpacingMm);
}

void SpeedAndLatency() {
  const Site site = Hall8(std::nullopt);
  const Noise noise;
  std::mt19937_64 rng(5);
  constexpr unsigned kStored = 1000;
  std::vector<tRangingData> records;
  for (uint32_t round = 0; round < kStored; ++round) MakeRound(site, Kind::TWR, noise, 0, round, Walk(0, round / kRate), rng, records);
  const size_t perRound = site.anchors.size();

  LocatorOptions plain;
  plain.adaptNoise = plain.history = false;
  Locator locator(site);
  Locator bare(site, plain);  // the same rounds without the noise estimates and the tags' headings
  uint64_t fixes = 0;
  double sink = 0;
  auto count = [&sink](Locator& l, uint64_t& n) {
    l.SetFixHandler([&n, &sink](const Fix& f) {
      ++n;
      sink += f.position[0];
    });
  };
  // Ranging ids must change from round to round: rewrite them as the loop goes.
  auto feed = [&](Locator& into, uint32_t pass) {
    for (size_t i = 0; i < records.size(); ++i) {
      records[i].udwRangingID = pass * kStored + static_cast<uint32_t>(i / perRound);
      into.Feed(records[i], 0);
    }
  };
  count(locator, fixes);
  count(bare, fixes);
  auto feedAll = [&](uint32_t pass) { feed(locator, pass); };
  auto feedBare = [&](uint32_t pass) { feed(bare, pass); };
  feedAll(0);  // the tag's first round allocates its state
  feedBare(0);
  const unsigned long long allocsBefore = ulmara_alloc::g_newCalls.load();
  const uint64_t fixesBefore = fixes;
  // Seconds of this thread's processor time, so that other work on the machine does not count.
  auto cpu = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
  };
  // Passes of the two alternate, so that both see the machine in the same state.
  double seconds = 0, bareSeconds = 0;
  uint64_t counted = 0, bareCounted = 0;
  uint32_t pass = 1;
  while (seconds + bareSeconds < 4.0) {
    uint64_t f0 = fixes;
    double c0 = cpu();
    feedAll(pass);
    seconds += cpu() - c0;
    counted += fixes - f0;
    f0 = fixes;
    c0 = cpu();
    feedBare(pass);
    bareSeconds += cpu() - c0;
    bareCounted += fixes - f0;
    ++pass;
  }
  const double rate = static_cast<double>(counted) / seconds;
  const double allocs = static_cast<double>(ulmara_alloc::g_newCalls.load() - allocsBefore) / static_cast<double>(fixes - fixesBefore);
  Figure("locate speed, twr 8 anchors 3-D, fixes per second", rate, "/s", "target", 500000);
  std::printf("the same without noise estimates or headings: %.0f fixes/s (%.3f of it)\n",
              static_cast<double>(bareCounted) / bareSeconds, rate / (static_cast<double>(bareCounted) / bareSeconds));
  std::printf("heap allocations per fix in that loop: %.3g (sink %.1f)\n", allocs, sink);
  // The same rounds through each Kalman filter (three motion modes each), a second of processor time each.
  for (const auto filter : {LocatorOptions::Filter::Fixes, LocatorOptions::Filter::Measurements}) {
    LocatorOptions options;
    options.kalman = true;
    options.filter = filter;
    Locator tracked(site, options);
    uint64_t n = 0;
    count(tracked, n);
    feed(tracked, pass++);  // the tag's first round allocates its state
    const unsigned long long before = ulmara_alloc::g_newCalls.load();
    const uint64_t n0 = n;
    double spent = 0;
    while (spent < 1.0) {
      const double c0 = cpu();
      feed(tracked, pass++);
      spent += cpu() - c0;
    }
    std::printf("the same with the %s filter: %.0f fixes/s (%.3f of it), %.3g heap allocations per fix\n",
                filter == LocatorOptions::Filter::Fixes ? "fix" : "raw-measurement", static_cast<double>(n - n0) / spent,
                static_cast<double>(n - n0) / spent / rate,
                static_cast<double>(ulmara_alloc::g_newCalls.load() - before) / static_cast<double>(n - n0));
  }

  // Latency: from just before the round's last record is fed to the handler's first instruction.
  std::vector<double> latency;
  latency.reserve(kStored);
  Clock::time_point last;
  locator.SetFixHandler([&](const Fix&) { latency.push_back(std::chrono::duration<double>(Clock::now() - last).count()); });
  for (size_t i = 0; i < records.size(); ++i) {
    records[i].udwRangingID = pass * kStored + static_cast<uint32_t>(i / perRound);
    if (i % perRound == perRound - 1) last = Clock::now();
    locator.Feed(records[i], 0);
  }
  std::sort(latency.begin(), latency.end());
  double mean = 0;
  for (double v : latency) mean += v;
  mean /= static_cast<double>(latency.size());
  const double p99 = latency[latency.size() * 99 / 100];
  Figure("locate latency, last record to fix, mean", mean, "s", "target", 20e-6);
  Figure("locate latency, last record to fix, median", latency[latency.size() / 2], "s", "target", 20e-6);
  Figure("locate latency, last record to fix, 99th percentile", p99, "s", "target", 20e-6);
}

// Whether the truth lies inside the fix's reported 95 % ellipse (2-D) or
// ellipsoid (3-D): e^T C^-1 e below the chi-square quantile of 2 or 3 degrees of freedom.
bool Covered(const Fix& f, P truth) {
  const int d = f.dimensions;
  Eigen::Matrix3d c;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) c(i, j) = f.covariance[3 * i + j];
  const Eigen::Vector3d e(f.position[0] - truth.x, f.position[1] - truth.y, f.position[2] - truth.z);
  const double d2 = e.head(d).dot(c.topLeftCorner(d, d).ldlt().solve(e.head(d)));
  return d2 <= (d == 2 ? 5.991 : 7.815);
}

struct Coverage {
  double inside = 0;       // fraction of fixes
  double rms = 0, sigma = 0;  // per axis: the error and the reported sigma, root mean square
  unsigned fixes = 0;
};

// Single fixes with the configured sigma left at its default (0.10 m): the
// engine has to find the noise itself.
Coverage CoverageOf(const Site& site, const Noise& noise, bool adapt, uint64_t seed) {
  LocatorOptions options;
  options.adaptNoise = adapt;
  Locator locator(site, options);
  Coverage c;
  double sq = 0, s2 = 0;
  unsigned inside = 0;
  P truth{};
  locator.SetFixHandler([&](const Fix& f) {
    if (f.status != FixStatus::Ok) return;
    inside += Covered(f, truth);
    const int d = f.dimensions;
    for (int k = 0; k < d; ++k) s2 += f.covariance[4 * k];
    const double e[3] = {f.position[0] - truth.x, f.position[1] - truth.y, f.position[2] - truth.z};
    for (int k = 0; k < d; ++k) sq += e[k] * e[k];
    c.fixes += 1;
  });
  std::mt19937_64 rng(seed);
  std::vector<tRangingData> records;
  const int dims = site.tagHeight ? 2 : 3;
  for (unsigned round = 0; round < kRounds; ++round)
    for (unsigned tag = 0; tag < kTags; ++tag) {
      const double t = round / kRate;
      P p = Walk(tag, t);
      if (!site.tagHeight) p.z = 1.0 + 0.3 * tag;
      records.clear();
      MakeRound(site, Kind::TWR, noise, tag, round, p, rng, records);
      truth = p;
      for (const auto& r : records) locator.Feed(r, t);
    }
  c.inside = static_cast<double>(inside) / c.fixes;
  c.rms = std::sqrt(sq / (c.fixes * dims));
  c.sigma = std::sqrt(s2 / (c.fixes * dims));
  return c;
}

void Coverages() {
  for (const bool nlos : {false, true})
    for (const bool planar : {true, false})
      for (const double sigma : {0.05, 0.1, 0.3, 0.6}) {
        Noise noise;
        noise.sigma = sigma;
        noise.nlos = nlos ? 0.10 : 0;
        const Site site = planar ? Hall4() : Hall8(std::nullopt);
        const Coverage a = CoverageOf(site, noise, true, 77 + static_cast<uint64_t>(sigma * 100));
        const Coverage fixed = CoverageOf(site, noise, false, 77 + static_cast<uint64_t>(sigma * 100));
        char name[160];
        std::snprintf(name, sizeof name, "locate coverage of the 95%% %s, twr %s %s, sigma %.2f m", planar ? "ellipse" : "ellipsoid",
                      planar ? "4 anchors 2-D" : "8 anchors 3-D", nlos ? "10% late" : "line of sight", sigma);
        // The target column takes one bound: the lower edge of 95 % +- 3 %; the line below checks both.
        Figure(name, a.inside, "share", "target", nlos ? 0.85 : 0.92);
        const bool met = nlos ? a.inside >= 0.85 : std::fabs(a.inside - 0.95) <= 0.03;
        std::printf("%s: %.3f of %u fixes inside (error %.3f m per axis, reported sigma %.3f m); with the sigma fixed at "
                    "0.10 m: %.3f inside (reported %.3f m): %s\n",
                    name, a.inside, a.fixes, a.rms, a.sigma, fixed.inside, fixed.sigma, met ? "met" : "missed");
      }
}

// The filters on a tag walking the loop in the 4-anchor hall; optionally
// anchors 2 and 3 fall silent for 2 s every 10 s.
struct Tracking {
  double rmse = 0, bound = 0;
  double modelBound = 0;  // the posterior bound of one constant-velocity model on the same rounds
  double modelLateBound = 0;  // the same for a position given one round more
  unsigned fixes = 0;
  double gapInside = 0;  // fraction of the gaps' rounds whose truth lies in the track's 95 % ellipse
  unsigned gapRounds = 0;
};

// The posterior Cramer-Rao bound of a tag's track under one constant-velocity
// model (driven by white acceleration of density q),
// from a speed of variance 4 (m/s)^2 and no position: the information J
// follows J' = (F J^-1 F^T + Q)^-1 + the round's Fisher information. It is
// what that model says a causal track can reach; the walk itself accelerates
// only in its turns, so filters that know turns (the turning mode of both)
// come in under it.
class ModelBound {
 public:
  ModelBound(double q, double sigma) : q_(q), sigma_(sigma) { j_(2, 2) = j_(3, 3) = 1 / 4.0; }
  /// Takes the round at p of the anchors heard; returns the trace of the position bound (m^2).
  double Round(const Site& site, const std::vector<size_t>& heard, P p, double dt) {
    Eigen::Matrix4d f = Eigen::Matrix4d::Identity(), noise = Eigen::Matrix4d::Zero(), predicted;
    if (started_) {
      for (int i = 0; i < 2; ++i) {
        f(i, 2 + i) = dt;
        noise(i, i) = q_ * dt * dt * dt / 3;
        noise(i, 2 + i) = noise(2 + i, i) = q_ * dt * dt / 2;
        noise(2 + i, 2 + i) = q_ * dt;
      }
      predicted = f * j_.inverse() * f.transpose() + noise;
      j_ = predicted.inverse();
    }
    for (size_t k : heard) {
      const SiteAnchor& a = site.anchors[k];
      const double d = Dist(a, p);
      const Eigen::Vector4d g((p.x - a.x) / d, (p.y - a.y) / d, 0, 0);
      j_ += g * g.transpose() / (sigma_ * sigma_);
    }
    const Eigen::Matrix4d now = j_.inverse();
    if (started_) {
      // The round before, given this one too: the Rauch-Tung-Striebel step on the bound.
      const Eigen::Matrix4d gain = last_ * f.transpose() * predicted.inverse();
      previousSmoothed_ = (last_ + gain * (now - predicted) * gain.transpose()).topLeftCorner<2, 2>().trace();
    }
    started_ = true;
    last_ = now;
    return now.topLeftCorner<2, 2>().trace();
  }
  /// After Round: the trace of the previous round's position bound given this round as well (m^2).
  double PreviousSmoothed() const { return previousSmoothed_; }

 private:
  double q_, sigma_;
  bool started_ = false;
  Eigen::Matrix4d j_ = Eigen::Matrix4d::Zero();
  Eigen::Matrix4d last_ = Eigen::Matrix4d::Zero();  // the bound after the last round
  double previousSmoothed_ = 0;
};

// `smooth`: the raw-measurement filter's fixes reported that many rounds
// late, smoothed; each fix is scored against the truth of its own round.
Tracking Track(LocatorOptions::Filter filter, bool gaps, uint64_t seed, unsigned smooth = 0) {
  const Site site = Hall4();
  LocatorOptions options;
  options.kalman = true;
  options.filter = filter;
  options.accelNoise = 0.2;
  options.rangeSigma = 0.1;
  options.smoothRounds = smooth;
  Locator locator(site, options);
  Noise noise;
  Tracking out;
  double sq = 0, bound = 0;
  unsigned inside = 0;
  // Per round and tag: the truth, whether anchors were silent, and the model's bound.
  struct Round {
    P truth{};
    bool gap = false;
    double model = 0;
    double modelLate = 0;  // the model's bound one round late (the round after included)
    double t = -1;
    unsigned fixes = 0;
  };
  std::vector<Round> rounds(kRounds * kTags);
  double modelBound = 0, modelLate = 0;
  unsigned misplaced = 0;  // fixes whose time is not their round's
  locator.SetFixHandler([&](const Fix& f) {
    const unsigned tag = f.tag.rgubMAC64()[7];
    if (f.rangingId >= kRounds || tag >= kTags) {
      ++misplaced;
      return;
    }
    Round& r = rounds[f.rangingId * kTags + tag];
    misplaced += f.t != r.t;
    ++r.fixes;
    if (r.gap) {
      ++out.gapRounds;
      inside += f.status == FixStatus::Ok && Covered(f, r.truth);
      return;
    }
    if (f.status != FixStatus::Ok) return;
    const double ex = f.position[0] - r.truth.x, ey = f.position[1] - r.truth.y;
    sq += ex * ex + ey * ey;
    bound += BoundTrace(site, Kind::TWR, noise, r.truth);
    modelBound += r.model;
    modelLate += r.modelLate;
    ++out.fixes;
  });
  std::vector<ModelBound> models(kTags, ModelBound(options.accelNoise, noise.sigma));
  std::vector<size_t> heard;
  std::mt19937_64 rng(seed);
  std::vector<tRangingData> records;
  for (unsigned round = 0; round < kRounds; ++round)
    for (unsigned tag = 0; tag < kTags; ++tag) {
      const double t = round / kRate;
      const P p = Walk(tag, t);
      records.clear();
      MakeRound(site, Kind::TWR, noise, tag, round, p, rng, records);
      Round& r = rounds[round * kTags + tag];
      // 2 s of every 10, after the first 10: the second half of the anchors is silent.
      r.gap = gaps && round >= 100 && round % 100 < 20;
      r.truth = p;
      r.t = t;
      heard.clear();
      for (size_t i = 0; i < records.size(); ++i)
        if (!r.gap || i < 2) heard.push_back(i);
      r.model = r.modelLate = models[tag].Round(site, heard, p, 1 / kRate);
      if (round > 0) rounds[(round - 1) * kTags + tag].modelLate = models[tag].PreviousSmoothed();
      for (size_t i : heard) locator.Feed(records[i], t);
      locator.Flush(t + 1);  // the silent anchors' rounds close at their timeout
    }
  locator.FlushAll();  // the fixes still held
  unsigned lost = 0;
  for (const Round& r : rounds) lost += r.fixes != 1;
  if (lost || misplaced) std::printf("tracking: %u rounds without exactly one fix, %u fixes not at their round's time\n", lost, misplaced);
  out.rmse = std::sqrt(sq / out.fixes);
  out.bound = std::sqrt(bound / out.fixes);
  out.modelBound = std::sqrt(modelBound / out.fixes);
  out.modelLateBound = std::sqrt(modelLate / out.fixes);
  out.gapInside = out.gapRounds ? static_cast<double>(inside) / out.gapRounds : 0;
  return out;
}

void Trackings() {
  const Tracking raw = Track(LocatorOptions::Filter::Measurements, false, 31);
  const Tracking fixes = Track(LocatorOptions::Filter::Fixes, false, 31);
  Figure("locate raw-measurement filter, twr 4 anchors 2-D, RMSE / single-fix bound", raw.rmse / raw.bound, "", "target", 0.5);
  std::printf("raw-measurement filter: RMSE %.4f m, single-fix bound %.4f m over %u fixes: %s; the fix filter on the same "
              "rounds: %.4f m (%.3f of the bound)\n",
              raw.rmse, raw.bound, raw.fixes, raw.rmse / raw.bound <= 0.5 ? "met" : "missed", fixes.rmse, fixes.rmse / fixes.bound);
  std::printf("the posterior bound of one constant-velocity model (accelNoise 0.2 m^2/s^3) on the same "
              "rounds: %.4f m (%.3f of the single-fix bound); RMSE / that bound: raw-measurement filter %.3f, fix filter %.3f\n",
              raw.modelBound, raw.modelBound / raw.bound, raw.rmse / raw.modelBound, fixes.rmse / fixes.modelBound);
  const Tracking smoothed = Track(LocatorOptions::Filter::Measurements, false, 31, 1);
  const Tracking smoothed2 = Track(LocatorOptions::Filter::Measurements, false, 31, 2);
  Figure("locate raw-measurement filter smoothed one round late, twr 4 anchors 2-D, RMSE / single-fix bound",
         smoothed.rmse / smoothed.bound, "", "target", 0.5);
  std::printf("smoothed one round late (0.1 s): RMSE %.4f m over %u fixes, %.3f of the single-fix bound: %s; two rounds late: "
              "%.4f m (%.3f); the causal filter on the same rounds: %.4f m (%.3f)\n",
              smoothed.rmse, smoothed.fixes, smoothed.rmse / smoothed.bound, smoothed.rmse / smoothed.bound <= 0.5 ? "met" : "missed",
              smoothed2.rmse, smoothed2.rmse / smoothed2.bound, raw.rmse, raw.rmse / raw.bound);
  std::printf("the posterior bound of the same model for a position given one round more: %.4f m (%.3f of the "
              "single-fix bound); RMSE smoothed one round late / that bound: %.3f\n",
              smoothed.modelLateBound, smoothed.modelLateBound / smoothed.bound, smoothed.rmse / smoothed.modelLateBound);
  const Tracking gap = Track(LocatorOptions::Filter::Measurements, true, 32);
  const Tracking gapFixes = Track(LocatorOptions::Filter::Fixes, true, 32);
  Figure("locate raw-measurement filter, two of four anchors silent 2 s, truth inside the 95% ellipse", gap.gapInside,
         "share", "target", 0.9);
  std::printf("during the gaps: %.3f of %u rounds inside the track's 95%% ellipse: %s; the fix filter: %.3f\n", gap.gapInside,
              gap.gapRounds, gap.gapInside >= 0.9 ? "met" : "missed", gapFixes.gapInside);
  const Tracking gapSmoothed = Track(LocatorOptions::Filter::Measurements, true, 32, 1);
  Figure("locate raw-measurement filter smoothed one round late, two of four anchors silent 2 s, truth inside the 95% ellipse",
         gapSmoothed.gapInside, "share", "target", 0.9);
  std::printf("during the gaps, smoothed one round late: %.3f of %u rounds inside the smoothed 95%% ellipse: %s\n",
              gapSmoothed.gapInside, gapSmoothed.gapRounds, gapSmoothed.gapInside >= 0.9 ? "met" : "missed");
}

// A tag walks the loop through three zones at sigma 0.1 m; its crossings of
// the zones' borders, found from the truth every millisecond, against the
// tracker's events.
void Zones() {
  const Site base = Hall4();
  // Rectangles straddling the loop of tag 0 (at 2 m from the walls): on the south leg, the east leg and the north-west corner.
  struct Box {
    double x0, y0, x1, y1;
  };
  const Box boxes[] = {{6, 0.5, 9, 3.5}, {16.5, 8, 19.5, 12}, {0.5, 14, 6, 19.5}};
  std::vector<SiteZone> zones;
  for (const Box& b : boxes) {
    SiteZone z;
    z.name = "zone" + std::to_string(zones.size());
    z.polygon = {{b.x0, b.y0}, {b.x1, b.y0}, {b.x1, b.y1}, {b.x0, b.y1}};
    zones.push_back(z);
  }
  struct Crossing {
    double t;
    unsigned zone;
    bool enter;
  };
  std::vector<Crossing> truth;
  constexpr double kSeconds = 120;
  bool was[3] = {};
  for (double t = 0; t < kSeconds; t += 0.001) {
    const P p = Walk(0, t);
    for (unsigned z = 0; z < 3; ++z) {
      const bool in = p.x > boxes[z].x0 && p.x < boxes[z].x1 && p.y > boxes[z].y0 && p.y < boxes[z].y1;
      if (in != was[z] && t > 0) truth.push_back({t, z, in});
      was[z] = in;
    }
  }
  ZoneTracker tracker(zones, 0.5);
  LocatorOptions options;
  Locator locator(base, options);
  struct Seen {
    ZoneEvent event;
    double emitted;
  };
  std::vector<Seen> events;
  events.reserve(64);
  unsigned long long updateAllocs = 0, updates = 0;
  locator.SetFixHandler([&](const Fix& f) {
    const unsigned long long before = ulmara_alloc::g_newCalls.load();
    const auto done = tracker.Update(f);
    if (updates++ > 0) updateAllocs += ulmara_alloc::g_newCalls.load() - before;  // the tag's first fix makes its state
    for (const ZoneEvent& e : done) events.push_back({e, f.t});
  });
  Noise noise;
  std::mt19937_64 rng(41);
  std::vector<tRangingData> records;
  for (unsigned round = 0; round < kSeconds * kRate; ++round) {
    const double t = round / kRate;
    records.clear();
    MakeRound(base, Kind::TWR, noise, 0, round, Walk(0, t), rng, records);
    for (const auto& r : records) locator.Feed(r, t);
  }
  unsigned found = 0, doubled = 0;
  double worst = 0;
  std::vector<bool> used(events.size());
  for (const Crossing& c : truth) {
    unsigned matches = 0;
    for (size_t i = 0; i < events.size(); ++i) {
      const Seen& s = events[i];
      if (used[i] || s.event.zone != c.zone || s.event.enter != c.enter || std::fabs(s.event.t - c.t) > 1 ||
          s.emitted - c.t > 1)
        continue;
      if (matches++ == 0) {
        used[i] = true;
        worst = std::max({worst, std::fabs(s.event.t - c.t), s.emitted - c.t});
      }
    }
    found += matches >= 1;
    doubled += matches > 1;
  }
  unsigned spurious = 0;
  for (size_t i = 0; i < events.size(); ++i) spurious += !used[i];
  Figure("locate zone events, 3 zones at sigma 0.1 m, crossings found once within 1 s",
         static_cast<double>(found - doubled) / static_cast<double>(truth.size()), "share", "target", 1.0);
  Figure("locate zone events, 3 zones at sigma 0.1 m, spurious events", spurious, "", "limit", 0);
  std::printf("zones: %zu crossings in %.0f s, %u found within 1 s (%u more than once), %u spurious of %zu events, the latest "
              "%.2f s after its crossing (dwell 0.5 s): %s\n",
              truth.size(), kSeconds, found, doubled, spurious, events.size(), worst,
              found == truth.size() && doubled == 0 && spurious == 0 ? "met" : "missed");
  std::printf("heap allocations per zone update after the tag's first: %.3g\n",
              static_cast<double>(updateAllocs) / static_cast<double>(updates - 1));
}

}  // namespace

int main() {
  Accuracies();
  Coverages();
  Trackings();
  Zones();
  SpeedAndLatency();
  return 0;
}
