// An extended Kalman filter for one tag on the raw measurements: constant
// velocity, each range, arrival and angle of a round folded in by itself
// with its own innovation gate, so that a round of one or two anchors still
// updates the track. Arrivals share the round's unknown emission time: it
// joins the state for the round (with no prior) and leaves it after.
//
// Threads: a plain value owned by its Locator.
#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <span>

#include "smoother.hpp"
#include "track_state.hpp"
#include "ulmara/locate.hpp"

namespace Ulmara::locate {

class RawTrack : private TrackState<7> {
 public:
  /// Folds in the round `m` (taken at fix.t); `fix` is the round's own fix,
  /// possibly failed, and is replaced by the track's state while it lives.
  void Step(const Site& site, const LocatorOptions& options, std::span<const Measurement> m, Fix& fix);
  /// @return whether the track holds a position
  bool Live() const { return live_; }
  /// After Step, with LocatorOptions::smoothRounds: holds the round's fix and
  /// emits those that the later rounds have smoothed.
  void Hold(const LocatorOptions& options, const Fix& fix, const Locator::FixHandler& emit);
  /// Emits the held fixes of a track whose newest round is at least maxGap
  /// before `now` (every one when `now` is infinite): no later round can come
  /// within the track's reach.
  void Release(const LocatorOptions& options, double now, const Locator::FixHandler& emit);

 private:
  // x_ holds position and velocity, and for a round with arrivals the
  // emission time of that round after them.
  void Report(Fix& fix) const;
  // One scalar measurement; false when its innovation is gated out.
  bool Update(const Site& site, const LocatorOptions& options, const Measurement& m, int size);

  double hz_ = 0;
  double dt_ = 0;         // s from the previous round to the last one stepped
  bool started_ = false;  // the last round stepped started the track
  Smoother smoother_;
};

}  // namespace Ulmara::locate
