// A constant-velocity Kalman filter for one tag, one independent filter per
// axis, fed with the fixes of the solver and their variances. A fix whose
// innovation is too large for the prediction is gated out; three in a row,
// or a gap longer than maxGap, start the track afresh from the fix.
//
// Threads: a plain value owned by its Locator.
#pragma once

#include <cstdint>

#include "ulmara/locate.hpp"

namespace Ulmara::locate {

class Track {
 public:
  /// Filters `fix` in place (a failed fix passes unchanged).
  void Step(const LocatorOptions& options, Fix& fix);

 private:
  struct Axis {
    double p = 0, v = 0;
    double p00 = 0, p01 = 0, p11 = 0;
  };
  void Start(const Fix& fix);
  void Report(Fix& fix) const;

  bool live_ = false;
  Axis axis_[3];
  int dims_ = 3;
  double t_ = 0;
  uint32_t rangingId_ = 0;
  int gatedRun_ = 0;
};

}  // namespace Ulmara::locate
