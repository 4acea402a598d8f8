// What both Kalman filters of a tag keep between rounds, and how they start
// from a fix. `kMax` bounds the state at compile time, so no step allocates.
//
// Threads: a plain value, part of its track.
#pragma once

#include <Eigen/Core>
#include <cstdint>

#include "ulmara/locate.hpp"

namespace Ulmara::locate {

template <int kMax>
class TrackState {
 protected:
  using State = Eigen::Matrix<double, Eigen::Dynamic, 1, 0, kMax, 1>;
  using Square = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, 0, kMax, kMax>;

  /// (m/s)^2 of each speed at the start: a tag may start walking or be carried.
  static constexpr double kStartSpeedVariance = 4.0;

  /// At the fix's position with its covariance, at rest but free to move.
  void Start(const Fix& fix) {
    live_ = true;
    gatedRun_ = 0;
    dims_ = fix.dimensions;
    const int n = 2 * dims_;
    x_.setZero(n);
    p_.setZero(n, n);
    for (int i = 0; i < dims_; ++i) {
      x_(i) = fix.position[i];
      for (int j = 0; j < dims_; ++j) p_(i, j) = fix.covariance[3 * i + j];
    }
    for (int i = dims_; i < n; ++i) p_(i, i) = kStartSpeedVariance;
  }

  bool live_ = false;
  int dims_ = 3;
  State x_;  // position then velocity of the free coordinates (2 or 3 each)
  Square p_;
  double t_ = 0;
  uint32_t rangingId_ = 0;
  int gatedRun_ = 0;
};

}  // namespace Ulmara::locate
