// A constant-velocity Kalman filter for one tag, fed with the fixes of the
// solver and their full covariances. A fix whose innovation is too large for
// the prediction is gated out (the prediction is reported); three in a row,
// or a gap longer than maxGap, start the track afresh from the fix.
//
// Threads: a plain value owned by its Locator.
#pragma once

#include <Eigen/Core>
#include <cstdint>

#include "ulmara/locate.hpp"

namespace Ulmara::locate {

class Track {
 public:
  /// Filters `fix` in place (a failed fix passes unchanged).
  void Step(const LocatorOptions& options, Fix& fix);

 private:
  // Position then velocity, of the free coordinates only (2 or 3 each);
  // sizes bounded at compile time, so no step allocates.
  using State = Eigen::Matrix<double, Eigen::Dynamic, 1, 0, 6, 1>;
  using Square = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, 0, 6, 6>;
  void Start(const Fix& fix);
  void Report(Fix& fix) const;

  bool live_ = false;
  int dims_ = 3;
  State x_;
  Square p_;
  double t_ = 0;
  uint32_t rangingId_ = 0;
  int gatedRun_ = 0;
};

}  // namespace Ulmara::locate
