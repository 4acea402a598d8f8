/*
 * Replaces a solver fix with its filtered estimate, in place. Each round mixes the modes, predicts
 * each to the fix's time and scores it by its innovation; one within the gate lets the modes be
 * corrected, reweighed and combined into x_ and p_, which Report copies out. Modes carry over
 * between rounds, so fixes must come in order.
 */
#include "track.hpp"

#include <Eigen/Cholesky>
#include <array>
#include <cmath>

namespace Ulmara::locate {

namespace {
using Block = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, 0, 3, 3>;
using Vector = Eigen::Matrix<double, Eigen::Dynamic, 1, 0, 3, 1>;

// The source is row-major with a stride of 3 even in two dimensions, so dims 2 takes entries 0, 1,
// 3 and 4.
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
  // Entries 0, 4 and 8 are the diagonal; rounding below zero is clamped before the root.
  for (int k = 0; k < 3; ++k) fix.sigma[k] = std::sqrt(std::fmax(fix.covariance[4 * k], 0.0));
}

void Track::StartModes(const Fix& fix) {
  Start(fix);
  modes::Start(modes_, dims_, x_, p_);
}

void Track::Step(const LocatorOptions& options, Fix& fix) {
  if (fix.status != FixStatus::Ok) return;
  double dt = fix.t - t_;
  if (live_ && !(dt > 0)) {
    // Times that do not advance between rounds: count rounds instead.
    const uint32_t rounds = fix.rangingId - rangingId_;
    // Unsigned subtraction survives wraparound; an id going from 5 back to 3 gives a huge count,
    // taken as one round.
    dt = options.roundPeriod * (rounds == 0 || rounds > 1000 ? 1 : rounds);
  }
  const bool restart = !live_ || dt > options.maxGap || fix.dimensions != dims_;
  // Set before gating, so a gated fix also moves the clock, in step with the predictions kept
  // then.
  t_ = fix.t;
  rangingId_ = fix.rangingId;
  if (restart) {
    StartModes(fix);
    Report(fix);
    return;
  }
  const int d = dims_;
  const Block r = Covariance(fix, d);
  modes_ = modes::Mix(modes_, d, dt);
  // Each mode's innovation of the fix's position and its covariance.
  std::array<Eigen::LLT<Block>, modes::kCount> llt;
  std::array<Vector, modes::kCount> innovation;
  double nearest = INFINITY;
  for (int j = 0; j < modes::kCount; ++j) {
    modes::Mode<7>& mode = modes_[j];
    modes::Predict(mode, j, d, dt, options.accelNoise);
    innovation[j].resize(d);
    for (int i = 0; i < d; ++i) innovation[j](i) = fix.position[i] - mode.x(i);
    llt[j].compute(mode.p.topLeftCorner(d, d) + r);
    const double d2 = llt[j].info() == Eigen::Success ? innovation[j].dot(llt[j].solve(innovation[j])) : INFINITY;
    nearest = std::fmin(nearest, d2);
    double logDet = 0;
    if (std::isfinite(d2))
      for (int i = 0; i < d; ++i) logDet += 2 * std::log(llt[j].matrixL()(i, i));
    // Log-likelihood without the 2 pi term, which is equal for all modes.
    mode.likelihood = -0.5 * (d2 + logDet);
  }
  if (!(nearest <= options.gate)) {
    // Failed fixes return earlier, so they neither extend nor break this run.
    if (++gatedRun_ >= 3) {
      StartModes(fix);
      Report(fix);
      return;
    }
    // The modes keep their predictions and their weights before the round.
    modes::Combine(modes_, d, options.accelNoise, x_, p_);
    Report(fix);
    fix.gated = true;
    return;
  }
  gatedRun_ = 0;
  for (int j = 0; j < modes::kCount; ++j) {
    modes::Mode<7>& mode = modes_[j];
    if (llt[j].info() != Eigen::Success) {
      mode.likelihood = -INFINITY;
      continue;
    }
    // K = P' H^T S^-1 with H taking the position: the first d columns of P'.
    const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, 0, 7, 3> gain =
        llt[j].solve(mode.p.leftCols(d).transpose()).transpose();
    mode.x += gain * innovation[j];
    mode.p -= (gain * mode.p.topRows(d)).eval();
    // Rounding makes the covariance drift from symmetry; averaging with its transpose restores it.
    mode.p = 0.5 * (mode.p + mode.p.transpose()).eval();
  }
  modes::Weigh(modes_);
  modes::Combine(modes_, d, options.accelNoise, x_, p_);
  Report(fix);
}

}  // namespace Ulmara::locate
