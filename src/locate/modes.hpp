// The motion modes both Kalman filters of a tag run as an interacting
// multiple model. People and vehicles go straight for seconds and then turn:
// one constant-velocity model must either trust its straight line too little
// or lag in the turns. So each track keeps three: steady (constant velocity,
// little white acceleration), turning (a coordinated turn in the horizontal
// plane, its rate in the state) and manoeuvring (constant velocity with the
// configured white acceleration). Each round mixes them by how likely each is
// to have led into the round, updates each, weighs them by how well they
// predicted the round and reports their mixture.
//
// Threads: plain values, part of their track.
#pragma once

#include <Eigen/Core>
#include <algorithm>
#include <array>
#include <cmath>

#include "motion.hpp"

namespace Ulmara::locate::modes {

constexpr int kCount = 3;  // steady, turning, manoeuvring
constexpr int kTurning = 1;
// Steady and turning take a tenth of the configured white acceleration (a
// walk between turns keeps its speed), manoeuvring all of it (a tag that
// stops, starts or is carried).
constexpr double kShare[kCount] = {0.1, 0.1, 1.0};
// Per second, how often each mode ends: a straight lasts some seconds, a turn
// one or two, a manoeuvre about one.
constexpr double kLeaveRate[kCount] = {0.2, 0.5, 1.0};
constexpr double kTurnNoise = 0.3;     // (rad/s)^2 per s: how fast the rate of a turn changes
constexpr double kTurnVariance = 1.0;  // (rad/s)^2: the turn rate a new track may have
// No mode's weight falls below this: each must be able to take over at the next change.
constexpr double kLeastWeight = 1e-6;

/// One mode: position and velocity of the free coordinates, then the turn
/// rate (rad/s, zero in the straight modes); a filter may append more for a
/// round (the raw-measurement filter's emission time).
template <int kMax>
struct Mode {
  using State = Eigen::Matrix<double, Eigen::Dynamic, 1, 0, kMax, 1>;
  using Square = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, 0, kMax, kMax>;
  State x;
  Square p;
  double weight = 0;      // probability that this mode holds
  double likelihood = 0;  // log, of the round under this mode
};

template <int kMax>
using Set = std::array<Mode<kMax>, kCount>;

/// Every mode at position and velocity `x` with covariance `p` (2·dims), equally likely.
template <int kMax, class State, class Square>
void Start(Set<kMax>& set, int dims, const State& x, const Square& p) {
  const int n = 2 * dims;
  for (Mode<kMax>& mode : set) {
    mode.x.setZero(n + 1);
    mode.p.setZero(n + 1, n + 1);
    mode.x.head(n) = x;
    mode.p.topLeftCorner(n, n) = p;
    mode.p(n, n) = kTurnVariance;
    mode.weight = 1.0 / kCount;
  }
}

/// Each mode's start for a round dt after the last, mixed from all modes by
/// the chance that each led into it, with its weight before the round.
template <int kMax>
Set<kMax> Mix(const Set<kMax>& set, int dims, double dt) {
  double chance[kCount][kCount];  // of going from mode i to mode j over dt
  for (int i = 0; i < kCount; ++i) {
    const double leave = 1 - std::exp(-kLeaveRate[i] * dt);
    for (int j = 0; j < kCount; ++j) chance[i][j] = i == j ? 1 - leave : leave / (kCount - 1);
  }
  const int n = 2 * dims + 1;
  Set<kMax> mixed;
  double into[kCount];
  for (int j = 0; j < kCount; ++j) {
    into[j] = 0;
    for (int i = 0; i < kCount; ++i) into[j] += chance[i][j] * set[i].weight;
    mixed[j].x.setZero(n);
    mixed[j].p.setZero(n, n);
    for (int i = 0; i < kCount; ++i) mixed[j].x += chance[i][j] * set[i].weight / into[j] * set[i].x;
    for (int i = 0; i < kCount; ++i) {
      const typename Mode<kMax>::State e = set[i].x - mixed[j].x;
      mixed[j].p += chance[i][j] * set[i].weight / into[j] * (set[i].p + e * e.transpose());
    }
    mixed[j].weight = into[j];
  }
  return mixed;
}

/// F P F^T, coefficient by coefficient: at these sizes the blocked product
/// Eigen picks for dynamic matrices costs several times more.
template <class Square>
Square Spread(const Square& f, const Square& p) {
  const Square fp = f.lazyProduct(p);
  return fp.lazyProduct(f.transpose());
}

/// Predicts mode `j` over dt: x' = f(x), P' = F P F^T + Q, with its share
/// of the white acceleration `accel`.
template <int kMax>
void Predict(Mode<kMax>& mode, int j, int dims, double dt, double accel) {
  using Square = typename Mode<kMax>::Square;
  const int d = dims, n = 2 * d, w = n;  // the turn rate after position and velocity
  Square f, noise;
  ConstantVelocity(d, dt, accel * kShare[j], f, noise);
  f.conservativeResize(n + 1, n + 1);
  noise.conservativeResize(n + 1, n + 1);
  f.row(w).setZero();
  f.col(w).setZero();
  noise.row(w).setZero();
  noise.col(w).setZero();
  if (j != kTurning) {
    // Straight on: no turn rate, and none carried on.
    mode.x = (f * mode.x).eval();
    mode.p = Spread(f, mode.p) + noise;
    mode.x(w) = 0;
    mode.p(w, w) = kTurnNoise * dt;
    return;
  }
  // Coordinated turn in the horizontal plane at the rate x(w).
  const double rate = mode.x(w), vx = mode.x(d), vy = mode.x(d + 1);
  const double sn = std::sin(rate * dt), cs = std::cos(rate * dt);
  double a, b, da, db;  // a = sin(wT)/w, b = (1 - cos(wT))/w and their derivatives in w
  if (std::fabs(rate) > 1e-4) {
    a = sn / rate, b = (1 - cs) / rate;
    da = (dt * cs - a) / rate, db = (dt * sn - b) / rate;
  } else {
    a = dt, b = rate * dt * dt / 2, da = -rate * dt * dt * dt / 3, db = dt * dt / 2;
  }
  typename Mode<kMax>::State x = mode.x;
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
  mode.p = Spread(f, mode.p) + noise;
}

/// After the round: each mode's weight from its prior weight and likelihood.
template <int kMax>
void Weigh(Set<kMax>& set) {
  double best = -INFINITY;
  for (const Mode<kMax>& mode : set)
    if (std::isfinite(mode.likelihood)) best = std::max(best, mode.likelihood);
  if (!std::isfinite(best)) return;  // no likelihood to go by: the prior weights stand
  double total = 0;
  for (Mode<kMax>& mode : set)
    total += mode.weight *= std::isfinite(mode.likelihood) ? std::exp(mode.likelihood - best) : 0;
  double kept = 0;
  for (Mode<kMax>& mode : set) kept += mode.weight = std::max(mode.weight / total, kLeastWeight);
  for (Mode<kMax>& mode : set) mode.weight /= kept;
}

/// The modes' mixture of position and velocity (2·dims) into x and p; returns
/// their mean density of white acceleration.
template <int kMax, class State, class Square>
double Combine(const Set<kMax>& set, int dims, double accel, State& x, Square& p) {
  const int n = 2 * dims;
  x.setZero(n);
  p.setZero(n, n);
  double q = 0;
  for (int j = 0; j < kCount; ++j) {
    x += set[j].weight * set[j].x.head(n);
    q += set[j].weight * accel * kShare[j];
  }
  for (const Mode<kMax>& mode : set) {
    const State e = mode.x.head(n) - x;
    p += mode.weight * (mode.p.topLeftCorner(n, n) + e * e.transpose());
  }
  return q;
}

}  // namespace Ulmara::locate::modes
