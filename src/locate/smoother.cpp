#include "smoother.hpp"
#include "motion.hpp"

#include <Eigen/Cholesky>
#include <algorithm>
#include <cmath>

namespace Ulmara::locate {

void Smoother::EmitOldest(const Locator::FixHandler& emit) {
  // Backward from the newest held round, whose smoothed state is its filtered
  // one: x_k|N = x_k + C (x_k+1|N - F x_k), P_k|N = P_k + C (P_k+1|N - P_k+1|k) C^T,
  // C = P_k F^T P_k+1|k^-1.
  const Held& newest = At(count_ - 1);
  State xs = newest.x;
  Square ps = newest.p;
  const int n = static_cast<int>(xs.size()), dims = n / 2;
  Square f, noise;
  for (std::size_t k = count_ - 1; k-- > 0;) {
    const Held& h = At(k);
    ConstantVelocity(dims, At(k + 1).dt, At(k + 1).q, f, noise);
    const State predicted = f * h.x;
    const Square pp = f * h.p * f.transpose() + noise;
    const Eigen::LDLT<Square> solve(pp);
    if (solve.info() != Eigen::Success) {  // not expected: the process noise keeps it definite
      xs = h.x;
      ps = h.p;
      continue;
    }
    const Square gain = solve.solve(f * h.p).transpose();
    xs = h.x + gain * (xs - predicted);
    ps = h.p + gain * (ps - pp) * gain.transpose();
    ps = 0.5 * (ps + ps.transpose()).eval();
  }
  Held& oldest = At(0);
  Fix& fix = oldest.fix;
  for (int i = 0; i < dims; ++i) {
    fix.position[i] = xs(i);
    fix.velocity[i] = xs(dims + i);
    for (int j = 0; j < dims; ++j) fix.covariance[3 * i + j] = ps(i, j);
  }
  for (int k = 0; k < 3; ++k) fix.sigma[k] = std::sqrt(std::fmax(fix.covariance[4 * k], 0.0));
  first_ = (first_ + 1) % ring_.size();
  --count_;
  if (emit) emit(fix);
}

void Smoother::Release(const Locator::FixHandler& emit) {
  while (count_ > 0) EmitOldest(emit);
}

void Smoother::Take(const Fix& fix, const State& x, const Square& p, double dt, double q, bool start, const LocatorOptions& options,
                    const Locator::FixHandler& emit) {
  const auto lag = static_cast<std::size_t>(std::min(options.smoothRounds, LocatorOptions::kMaxSmoothRounds));
  if (ring_.empty()) ring_.resize(lag + 1);  // the tag's first round
  // A round without a track has nothing to smooth: it follows the held ones out.
  if (!fix.filtered || start) Release(emit);
  if (!fix.filtered) {
    if (emit) emit(fix);
    return;
  }
  Held& h = At(count_++);
  h.fix = fix;
  h.x = x;
  h.p = p;
  h.dt = dt;
  h.q = q;
  if (count_ > lag) EmitOldest(emit);
}

}  // namespace Ulmara::locate
