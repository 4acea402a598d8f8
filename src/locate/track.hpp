// A Kalman filter for one tag, fed with the fixes of the solver and their
// full covariances, running the steady, turning and manoeuvring modes of
// modes.hpp. A fix whose innovation is too large for every mode's prediction
// is gated out (the prediction is reported); three in a row, or a gap longer
// than maxGap, start the track afresh from the fix.
//
// Threads: a plain value owned by its Locator.
#pragma once

#include <Eigen/Core>
#include <cstdint>

#include "modes.hpp"
#include "track_state.hpp"
#include "ulmara/locate.hpp"

namespace Ulmara::locate {

// Position then velocity, of the free coordinates only; each mode has its turn rate after them.
class Track : private TrackState<6> {
 public:
  /// Filters `fix` in place (a failed fix passes unchanged).
  void Step(const LocatorOptions& options, Fix& fix);

 private:
  void Report(Fix& fix) const;
  void StartModes(const Fix& fix);

  modes::Set<7> modes_;
};

}  // namespace Ulmara::locate
