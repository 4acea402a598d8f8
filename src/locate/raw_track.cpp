/*
 * Carries one tag's motion from round to round and replaces each round's fix with the filtered
 * state. Step settles the time step, mixes the modes, has StepMode predict and correct each one
 * through Update, then weighs and combines them into x_ and p_, which Report copies out. A dead
 * track, or one whose measurements keep being gated out, starts again from the round's own fix.
 * Hold passes on what the last Step left in dt_, q_ and started_, so it must run before the next
 * Step.
 */
#include "raw_track.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace Ulmara::locate {

namespace {
constexpr double kFreeVariance = 1e6;        // m^2: an emission time nothing else tells
}  // namespace

// In two dimensions z is the site's tag height, and its velocity, covariance and sigma stay zero.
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
  // Entries 0, 4 and 8 are the diagonal of the row-major 3x3 covariance; fmax keeps a diagonal
  // rounded below zero from giving NaN.
  for (int k = 0; k < 3; ++k) fix.sigma[k] = std::sqrt(std::fmax(fix.covariance[4 * k], 0.0));
}

// One scalar Kalman correction, linearised at the state the round's earlier measurements have
// already moved. A false return leaves x and p untouched.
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
    // The sine is the tag's unit direction projected on the axis (sin b, -cos b): a tag along (cos
    // b, sin b) gives 0. Its gradient is that axis less its part along the direction, over the
    // distance.
    if (!a.bearing) return false;
    const double b = *a.bearing * std::numbers::pi / 180, bx = std::sin(b), by = -std::cos(b);
    predicted = u[0] * bx + u[1] * by;
    h(0) = (bx - predicted * u[0]) / rho;
    h(1) = (by - predicted * u[1]) / rho;
    if (dims_ == 3) h(2) = -predicted * u[2] / rho;
  } else {
    predicted = rho;
    for (int i = 0; i < dims_; ++i) h(i) = u[i];
    // The emission time is kept in metres, so it adds straight to the distance; it sits after the
    // turn rate, at index 5 in two dimensions.
    if (m.kind == Measurement::Arrival) {
      predicted += x(2 * dims_ + 1);
      h(2 * dims_ + 1) = 1;
    }
  }
  const double innovation = m.value - predicted;
  const auto ph = (p * h.transpose()).eval();
  const double s = h.dot(ph.transpose()) + m.sigma * m.sigma;
  if (!(s > 0)) return false;
  // The gate is in squared sigmas: an innovation of 0.6 m with s = 0.04 gives d2 = 9.
  const double d2 = innovation * innovation / s;
  const bool pass = d2 <= options.gate;
  // A measurement gated out counts as one at the gate's edge: the mode that
  // had to gate it predicted the round worse.
  mode.likelihood -= 0.5 * ((pass ? d2 : options.gate) + std::log(s));
  if (!pass) return false;
  const auto gain = (ph / s).eval();
  x += gain * innovation;
  p -= gain * ph.transpose();
  // Rounding makes p drift from symmetric; eval builds the sum apart, since p is both read and
  // written here.
  p = 0.5 * (p + p.transpose()).eval();
  return true;
}

void RawTrack::StepMode(const Site& site, const LocatorOptions& options, std::span<const Measurement> m, double dt, int j,
                        Mode& mode, int& used, int& gated) const {
  modes::Predict(mode, j, dims_, dt, options.accelNoise);
  mode.likelihood = 0;
  used = gated = 0;
  const int d = dims_, n = 2 * d;

  // The round's emission time, from the predicted position, with no weight of its own.
  int arrivals = 0;
  // Averages value minus distance over the arrivals: 100.0 and 100.4 start the emission time at
  // 100.2.
  double bias = 0;
  for (const Measurement& r : m) {
    if (r.kind != Measurement::Arrival || r.anchor >= site.anchors.size()) continue;
    const SiteAnchor& a = site.anchors[r.anchor];
    bias += r.value - std::hypot(mode.x(0) - a.x, mode.x(1) - a.y, (d == 3 ? mode.x(2) : hz_) - a.z);
    ++arrivals;
  }
  const int size = arrivals ? n + 2 : n + 1;
  // conservativeResize leaves the new row and column unset, so both are zeroed before the variance
  // goes in.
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
      // Measurements skipped here count as neither used nor gated.
      if ((r.kind == Measurement::Arrival) != (pass == 0) || r.anchor >= site.anchors.size() || !(r.sigma > 0)) continue;
      // One arrival alone says nothing: its emission time is free.
      if (r.kind == Measurement::Arrival && arrivals < 2) continue;
      (Update(site, options, r, size, mode) ? used : gated)++;
    }
  // Cutting off the last row and column drops the emission time but keeps what it taught the other
  // states, and gives Mix the size it expects.
  if (arrivals) {
    mode.x.conservativeResize(n + 1);
    mode.p.conservativeResize(n + 1, n + 1);
  }
}

// Start comes first, because the modes copy x_ and p_. No Combine has run yet, so q_ takes the
// whole configured acceleration.
void RawTrack::StartModes(const LocatorOptions& options, const Fix& fix) {
  Start(fix);
  modes::Start(modes_, dims_, x_, p_);
  q_ = options.accelNoise;
}

void RawTrack::Step(const Site& site, const LocatorOptions& options, std::span<const Measurement> m, Fix& fix) {
  hz_ = site.tagHeight.value_or(0);
  double dt = fix.t - t_;
  // When the clock does not advance, the ranging ids give the time: 3 rounds on is three periods.
  // An id going back from 10 to 9 wraps to a huge difference and counts as one round.
  if (live_ && !(dt > 0)) {
    const uint32_t rounds = fix.rangingId - rangingId_;
    dt = options.roundPeriod * (rounds == 0 || rounds > 1000 ? 1 : rounds);
  }
  if (live_ && dt > options.maxGap) live_ = false;
  dt_ = dt;
  started_ = !live_;
  t_ = fix.t;
  rangingId_ = fix.rangingId;
  // With no live track a failed fix goes back unchanged.
  if (!live_) {
    if (fix.status == FixStatus::Ok) {
      StartModes(options, fix);
      Report(fix);
    }
    return;
  }
  modes_ = modes::Mix(modes_, dims_, dt);
  int used = 0, gated = 0;
  for (int j = 0; j < modes::kCount; ++j) {
    int u = 0, g = 0;
    StepMode(site, options, m, dt, j, modes_[j], u, g);
    used = std::max(used, u);
    gated = std::max(gated, g);
  }
  modes::Weigh(modes_);
  q_ = modes::Combine(modes_, dims_, options.accelNoise, x_, p_);
  // The count grows only in rounds where no mode used a measurement and some mode refused one; it
  // also grows while the round's own fix has failed, so the restart comes with the first good fix
  // from the third such round on.
  if (used == 0 && gated > 0 && ++gatedRun_ >= 3 && fix.status == FixStatus::Ok) {
    StartModes(options, fix);  // the track lost the tag: start again from the round's own fix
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
    // Arrivals with a range or a sine are Fused, arrivals alone TDOA; a sine with a range is
    // AOARange.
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
