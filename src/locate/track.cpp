#include "track.hpp"
#include "motion.hpp"

#include <Eigen/Cholesky>
#include <cmath>

namespace Ulmara::locate {

namespace {
using Block = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, 0, 3, 3>;
using Vector = Eigen::Matrix<double, Eigen::Dynamic, 1, 0, 3, 1>;

Block Covariance(const Fix& fix, int dims) {
  Block r(dims, dims);
  for (int i = 0; i < dims; ++i)
    for (int j = 0; j < dims; ++j) r(i, j) = fix.covariance[3 * i + j];
  return r;
}
}  // namespace

void Track::Report(Fix& fix) const {
  fix.filtered = true;
  fix.covariance = {};
  fix.velocity = {};
  for (int i = 0; i < dims_; ++i) {
    fix.position[i] = x_(i);
    fix.velocity[i] = x_(dims_ + i);
    for (int j = 0; j < dims_; ++j) fix.covariance[3 * i + j] = p_(i, j);
  }
  for (int k = 0; k < 3; ++k) fix.sigma[k] = std::sqrt(std::fmax(fix.covariance[4 * k], 0.0));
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
  // Predict: x' = F x, P' = F P F^T + Q, with white acceleration of density q.
  const int d = dims_;
  Square f, noise;
  ConstantVelocity(d, dt, options.accelNoise, f, noise);
  const State predicted = f * x_;
  const Square pp = f * p_ * f.transpose() + noise;

  // Innovation of the fix's position and its covariance.
  Vector innovation(d);
  for (int i = 0; i < d; ++i) innovation(i) = fix.position[i] - predicted(i);
  const Block s = pp.topLeftCorner(d, d) + Covariance(fix, d);
  const Eigen::LLT<Block> llt(s);
  const double d2 = llt.info() == Eigen::Success ? innovation.dot(llt.solve(innovation)) : INFINITY;
  if (d2 > options.gate) {
    if (++gatedRun_ >= 3) {
      Start(fix);
      Report(fix);
      return;
    }
    x_ = predicted;
    p_ = pp;
    Report(fix);
    fix.gated = true;
    return;
  }
  gatedRun_ = 0;
  // K = P' H^T S^-1 with H taking the position: the first d columns of P'.
  const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, 0, 6, 3> gain =
      llt.solve(pp.leftCols(d).transpose()).transpose();
  x_ = predicted + gain * innovation;
  p_ = pp - gain * pp.topRows(d);
  p_ = 0.5 * (p_ + p_.transpose()).eval();
  Report(fix);
}

}  // namespace Ulmara::locate
