#include "raw_track.hpp"
#include "motion.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace Ulmara::locate {

namespace {
constexpr double kFreeVariance = 1e6;        // m^2: an emission time nothing else tells
// The modes: steady and turning take a tenth of the configured white
// acceleration (a walk between turns keeps its speed), manoeuvring all of it
// (a tag that stops, starts or is carried).
constexpr double kShare[RawTrack::kModes] = {0.1, 0.1, 1.0};
// Per second, how often each mode ends: a straight lasts some seconds, a turn
// one or two, a manoeuvre about one.
constexpr double kLeaveRate[RawTrack::kModes] = {0.2, 0.5, 1.0};
constexpr int kTurning = 1;
constexpr double kTurnNoise = 0.3;     // (rad/s)^2 per s: how fast the rate of a turn changes
constexpr double kTurnVariance = 1.0;  // (rad/s)^2: the turn rate a new track may have
// No mode's weight falls below this: each must be able to take over at the next change.
constexpr double kLeastWeight = 1e-6;
}  // namespace

void RawTrack::Report(Fix& fix) const {
  fix.status = FixStatus::Ok;
  fix.filtered = true;
  fix.dimensions = static_cast<uint8_t>(dims_);
  fix.covariance = {};
  fix.velocity = {};
  fix.position = {0, 0, hz_};
  for (int i = 0; i < dims_; ++i) {
    fix.position[i] = x_(i);
    fix.velocity[i] = x_(dims_ + i);
    for (int j = 0; j < dims_; ++j) fix.covariance[3 * i + j] = p_(i, j);
  }
  for (int k = 0; k < 3; ++k) fix.sigma[k] = std::sqrt(std::fmax(fix.covariance[4 * k], 0.0));
}

bool RawTrack::Update(const Site& site, const LocatorOptions& options, const Measurement& m, int size, Mode& mode) const {
  State& x = mode.x;
  Square& p = mode.p;
  const SiteAnchor& a = site.anchors[m.anchor];
  const double px = x(0), py = x(1), pz = dims_ == 3 ? x(2) : hz_;
  const double dx = px - a.x, dy = py - a.y, dz = pz - a.z;
  const double rho = std::sqrt(dx * dx + dy * dy + dz * dz);
  if (!(rho > 1e-6)) return false;  // on the anchor: no direction to correct along
  const double u[3] = {dx / rho, dy / rho, dz / rho};
  Eigen::Matrix<double, 1, Eigen::Dynamic, Eigen::RowMajor, 1, 8> h = Eigen::Matrix<double, 1, Eigen::Dynamic, Eigen::RowMajor, 1, 8>::Zero(size);
  double predicted = 0;
  if (m.kind == Measurement::Sine) {
    if (!a.bearing) return false;
    const double b = *a.bearing * std::numbers::pi / 180, bx = std::sin(b), by = -std::cos(b);
    predicted = u[0] * bx + u[1] * by;
    h(0) = (bx - predicted * u[0]) / rho;
    h(1) = (by - predicted * u[1]) / rho;
    if (dims_ == 3) h(2) = -predicted * u[2] / rho;
  } else {
    predicted = rho;
    for (int i = 0; i < dims_; ++i) h(i) = u[i];
    if (m.kind == Measurement::Arrival) {
      predicted += x(2 * dims_ + 1);
      h(2 * dims_ + 1) = 1;
    }
  }
  const double innovation = m.value - predicted;
  const auto ph = (p * h.transpose()).eval();
  const double s = h.dot(ph.transpose()) + m.sigma * m.sigma;
  if (!(s > 0)) return false;
  const double d2 = innovation * innovation / s;
  const bool pass = d2 <= options.gate;
  // A measurement gated out counts as one at the gate's edge: the mode that
  // had to gate it predicted the round worse.
  mode.likelihood -= 0.5 * ((pass ? d2 : options.gate) + std::log(s));
  if (!pass) return false;
  const auto gain = (ph / s).eval();
  x += gain * innovation;
  p -= gain * ph.transpose();
  p = 0.5 * (p + p.transpose()).eval();
  return true;
}

void RawTrack::StepMode(const Site& site, const LocatorOptions& options, std::span<const Measurement> m, double dt, double q,
                        bool turning, Mode& mode) const {
  // Predict: x' = f(x), P' = F P F^T + Q, with white acceleration of density q.
  const int d = dims_, n = 2 * d, w = n;  // the turn rate after position and velocity
  Square f, noise;
  ConstantVelocity(d, dt, q, f, noise);
  f.conservativeResize(n + 1, n + 1);
  noise.conservativeResize(n + 1, n + 1);
  f.row(w).setZero();
  f.col(w).setZero();
  noise.row(w).setZero();
  noise.col(w).setZero();
  if (turning) {
    // Coordinated turn in the horizontal plane at the rate x(w).
    const double rate = mode.x(w), vx = mode.x(d), vy = mode.x(d + 1);
    const double wt = rate * dt, sn = std::sin(wt), cs = std::cos(wt);
    double a, b, da, db;  // a = sin(wT)/w, b = (1 - cos(wT))/w and their derivatives in w
    if (std::fabs(rate) > 1e-4) {
      a = sn / rate, b = (1 - cs) / rate;
      da = (dt * cs - a) / rate, db = (dt * sn - b) / rate;
    } else {
      a = dt, b = rate * dt * dt / 2, da = -rate * dt * dt * dt / 3, db = dt * dt / 2;
    }
    State x = mode.x;
    x(0) = mode.x(0) + a * vx - b * vy;
    x(1) = mode.x(1) + b * vx + a * vy;
    x(d) = cs * vx - sn * vy;
    x(d + 1) = sn * vx + cs * vy;
    if (d == 3) x(2) = mode.x(2) + dt * mode.x(5);
    f(0, d) = a, f(0, d + 1) = -b, f(1, d) = b, f(1, d + 1) = a;
    f(d, d) = cs, f(d, d + 1) = -sn, f(d + 1, d) = sn, f(d + 1, d + 1) = cs;
    f(0, w) = da * vx - db * vy;
    f(1, w) = db * vx + da * vy;
    f(d, w) = -dt * (sn * vx + cs * vy);
    f(d + 1, w) = dt * (cs * vx - sn * vy);
    f(w, w) = 1;
    noise(w, w) = kTurnNoise * dt;
    mode.x = x;
    mode.p = (f * mode.p * f.transpose() + noise).eval();
  } else {
    // Straight on: no turn rate, and none carried on.
    mode.x = (f * mode.x).eval();
    mode.p = (f * mode.p * f.transpose() + noise).eval();
    mode.x(w) = 0;
    mode.p(w, w) = kTurnNoise * dt;
  }
  mode.used = mode.gated = 0;

  // The round's emission time, from the predicted position, with no weight of its own.
  int arrivals = 0;
  double bias = 0;
  for (const Measurement& r : m) {
    if (r.kind != Measurement::Arrival || r.anchor >= site.anchors.size()) continue;
    const SiteAnchor& a = site.anchors[r.anchor];
    bias += r.value - std::hypot(mode.x(0) - a.x, mode.x(1) - a.y, (d == 3 ? mode.x(2) : hz_) - a.z);
    ++arrivals;
  }
  const int size = arrivals ? n + 2 : n + 1;
  if (arrivals) {
    mode.x.conservativeResize(size);
    mode.p.conservativeResize(size, size);
    mode.p.row(n + 1).setZero();
    mode.p.col(n + 1).setZero();
    mode.x(n + 1) = bias / arrivals;
    mode.p(n + 1, n + 1) = kFreeVariance;
  }
  // Arrivals first, while their common emission time is least known, then the rest.
  for (int pass = 0; pass < 2; ++pass)
    for (const Measurement& r : m) {
      if ((r.kind == Measurement::Arrival) != (pass == 0) || r.anchor >= site.anchors.size() || !(r.sigma > 0)) continue;
      // One arrival alone says nothing: its emission time is free.
      if (r.kind == Measurement::Arrival && arrivals < 2) continue;
      (Update(site, options, r, size, mode) ? mode.used : mode.gated)++;
    }
  if (arrivals) {
    mode.x.conservativeResize(n + 1);
    mode.p.conservativeResize(n + 1, n + 1);
  }
}

void RawTrack::StartModes(const Fix& fix) {
  Start(fix);
  const int n = 2 * dims_;
  for (int j = 0; j < kModes; ++j) {
    modes_[j].x.setZero(n + 1);
    modes_[j].p.setZero(n + 1, n + 1);
    modes_[j].x.head(n) = x_;
    modes_[j].p.topLeftCorner(n, n) = p_;
    modes_[j].p(n, n) = kTurnVariance;
    modes_[j].weight = 1.0 / kModes;
  }
}

void RawTrack::Combine(const LocatorOptions& options) {
  const int n = 2 * dims_;
  x_.setZero(n);
  p_.setZero(n, n);
  q_ = 0;
  for (int j = 0; j < kModes; ++j) {
    x_ += modes_[j].weight * modes_[j].x.head(n);
    q_ += modes_[j].weight * options.accelNoise * kShare[j];
  }
  for (int j = 0; j < kModes; ++j) {
    const State e = modes_[j].x.head(n) - x_;
    p_ += modes_[j].weight * (modes_[j].p.topLeftCorner(n, n) + e * e.transpose());
  }
}

void RawTrack::Step(const Site& site, const LocatorOptions& options, std::span<const Measurement> m, Fix& fix) {
  hz_ = site.tagHeight.value_or(0);
  double dt = fix.t - t_;
  if (live_ && !(dt > 0)) {
    const uint32_t rounds = fix.rangingId - rangingId_;
    dt = options.roundPeriod * (rounds == 0 || rounds > 1000 ? 1 : rounds);
  }
  if (live_ && dt > options.maxGap) live_ = false;
  dt_ = dt;
  started_ = !live_;
  t_ = fix.t;
  rangingId_ = fix.rangingId;
  if (!live_) {
    if (fix.status == FixStatus::Ok) {
      StartModes(fix);
      q_ = options.accelNoise;
      Report(fix);
    }
    return;
  }
  // Mixing: each mode starts the round from the modes' states weighed by how
  // likely each is to have led into it over dt.
  double chance[kModes][kModes];  // of going from mode i to mode j over dt
  for (int i = 0; i < kModes; ++i) {
    const double leave = 1 - std::exp(-kLeaveRate[i] * dt);
    for (int j = 0; j < kModes; ++j) chance[i][j] = i == j ? 1 - leave : leave / (kModes - 1);
  }
  double into[kModes];
  std::array<Mode, kModes> mixed;
  for (int j = 0; j < kModes; ++j) {
    into[j] = 0;
    for (int i = 0; i < kModes; ++i) into[j] += chance[i][j] * modes_[i].weight;
    mixed[j].x.setZero(2 * dims_ + 1);
    mixed[j].p.setZero(2 * dims_ + 1, 2 * dims_ + 1);
    for (int i = 0; i < kModes; ++i) mixed[j].x += chance[i][j] * modes_[i].weight / into[j] * modes_[i].x;
    for (int i = 0; i < kModes; ++i) {
      const State e = modes_[i].x - mixed[j].x;
      mixed[j].p += chance[i][j] * modes_[i].weight / into[j] * (modes_[i].p + e * e.transpose());
    }
  }
  int used = 0, gated = 0;
  double best = -INFINITY;
  for (int j = 0; j < kModes; ++j) {
    StepMode(site, options, m, dt, options.accelNoise * kShare[j], j == kTurning, mixed[j]);
    used = std::max(used, mixed[j].used);
    gated = std::max(gated, mixed[j].gated);
    best = std::max(best, mixed[j].likelihood);
  }
  double total = 0;
  for (int j = 0; j < kModes; ++j) total += mixed[j].weight = into[j] * std::exp(mixed[j].likelihood - best);
  for (int j = 0; j < kModes; ++j) mixed[j].weight = std::max(total > 0 ? mixed[j].weight / total : into[j], kLeastWeight);
  total = 0;
  for (const Mode& mode : mixed) total += mode.weight;
  for (Mode& mode : mixed) mode.weight /= total;
  modes_ = mixed;
  Combine(options);
  if (used == 0 && gated > 0 && ++gatedRun_ >= 3 && fix.status == FixStatus::Ok) {
    StartModes(fix);  // the track lost the tag: start again from the round's own fix
    q_ = options.accelNoise;
    started_ = true;
    Report(fix);
    return;
  }
  if (used > 0) gatedRun_ = 0;
  const Method method = fix.method;
  Report(fix);
  fix.gated = used == 0;
  if (fix.anchorCount == 0) {
    for (const Measurement& r : m) {
      bool seen = false;
      for (unsigned k = 0; k < fix.anchorCount; ++k) seen |= fix.anchors[k] == r.anchor;
      if (!seen && fix.anchorCount < Fix::kMaxAnchors) fix.anchors[fix.anchorCount++] = r.anchor;
    }
  }
  if (method == Method::None) {
    bool range = false, arrival = false, sine = false;
    for (const Measurement& r : m) {
      range |= r.kind == Measurement::Range;
      arrival |= r.kind == Measurement::Arrival;
      sine |= r.kind == Measurement::Sine;
    }
    fix.method = arrival ? (range || sine ? Method::Fused : Method::TDOA)
                         : sine ? (range ? Method::AOARange : Method::AOA) : range ? Method::TWR : Method::None;
  } else {
    fix.method = method;
  }
}

void RawTrack::Hold(const LocatorOptions& options, const Fix& fix, const Locator::FixHandler& emit) {
  const int n = 2 * dims_;
  Smoother::State x;
  Smoother::Square p;
  if (fix.filtered) {  // else the track may hold nothing
    x = x_.head(n);
    p = p_.topLeftCorner(n, n);
  }
  smoother_.Take(fix, x, p, dt_, q_, started_, options, emit);
}

void RawTrack::Release(const LocatorOptions& options, double now, const Locator::FixHandler& emit) {
  if (smoother_.Holding() && now - smoother_.Newest() >= options.maxGap) smoother_.Release(emit);
}

}  // namespace Ulmara::locate
