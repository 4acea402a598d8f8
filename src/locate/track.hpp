// A constant-velocity Kalman filter for one tag, fed with the fixes of the
// solver and their full covariances. A fix whose innovation is too large for
// the prediction is gated out (the prediction is reported); three in a row,
// or a gap longer than maxGap, start the track afresh from the fix.
//
// Threads: a plain value owned by its Locator.
#pragma once

#include <Eigen/Core>
#include <cstdint>

#include "track_state.hpp"
#include "ulmara/locate.hpp"

namespace Ulmara::locate {

// Position then velocity, of the free coordinates only.
class Track : private TrackState<6> {
 public:
  /// Filters `fix` in place (a failed fix passes unchanged).
  void Step(const LocatorOptions& options, Fix& fix);

 private:
  void Report(Fix& fix) const;
};

}  // namespace Ulmara::locate
