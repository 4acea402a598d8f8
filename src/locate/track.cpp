#include "track.hpp"

#include <cmath>

namespace Ulmara::locate {

namespace {
constexpr double kStartSpeedVariance = 4.0;  // (m/s)^2: a tag may start walking or be carried
}

void Track::Start(const Fix& fix) {
  live_ = true;
  gatedRun_ = 0;
  dims_ = fix.dimensions;
  for (int k = 0; k < 3; ++k) {
    axis_[k] = Axis{fix.position[k], 0, fix.covariance[4 * k], 0, kStartSpeedVariance};
  }
}

void Track::Report(Fix& fix) const {
  fix.filtered = true;
  fix.covariance = {};
  for (int k = 0; k < 3; ++k) {
    if (k < dims_) {
      fix.position[k] = axis_[k].p;
      fix.velocity[k] = axis_[k].v;
      fix.covariance[4 * k] = axis_[k].p00;
    } else {
      fix.velocity[k] = 0;
    }
    fix.sigma[k] = std::sqrt(fix.covariance[4 * k]);
  }
}

void Track::Step(const LocatorOptions& options, Fix& fix) {
  if (fix.status != FixStatus::Ok) return;
  double dt = fix.t - t_;
  if (live_ && !(dt > 0)) {
    // Times that do not advance between rounds: count rounds instead.
    const uint32_t rounds = fix.rangingId - rangingId_;
    dt = options.roundPeriod * (rounds == 0 || rounds > 1000 ? 1 : rounds);
  }
  const bool restart = !live_ || dt > options.maxGap || fix.dimensions != dims_;
  t_ = fix.t;
  rangingId_ = fix.rangingId;
  if (restart) {
    Start(fix);
    Report(fix);
    return;
  }
  const double q = options.accelNoise;
  Axis predicted[3];
  double d2 = 0;
  for (int k = 0; k < dims_; ++k) {
    const Axis& a = axis_[k];
    Axis& b = predicted[k];
    b.p = a.p + dt * a.v;
    b.v = a.v;
    b.p00 = a.p00 + 2 * dt * a.p01 + dt * dt * a.p11 + q * dt * dt * dt / 3;
    b.p01 = a.p01 + dt * a.p11 + q * dt * dt / 2;
    b.p11 = a.p11 + q * dt;
    const double innovation = fix.position[k] - b.p;
    d2 += innovation * innovation / (b.p00 + fix.covariance[4 * k]);
  }
  if (d2 > options.gate) {
    if (++gatedRun_ >= 3) {
      Start(fix);
      Report(fix);
      return;
    }
    for (int k = 0; k < dims_; ++k) axis_[k] = predicted[k];
    Report(fix);
    fix.gated = true;
    return;
  }
  gatedRun_ = 0;
  for (int k = 0; k < dims_; ++k) {
    Axis& b = predicted[k];
    const double s = b.p00 + fix.covariance[4 * k];
    const double k0 = b.p00 / s, k1 = b.p01 / s;
    const double innovation = fix.position[k] - b.p;
    Axis u;
    u.p = b.p + k0 * innovation;
    u.v = b.v + k1 * innovation;
    u.p00 = (1 - k0) * b.p00;
    u.p01 = (1 - k0) * b.p01;
    u.p11 = b.p11 - k1 * b.p01;
    axis_[k] = u;
  }
  Report(fix);
}

}  // namespace Ulmara::locate
