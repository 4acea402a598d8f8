// An extended Kalman filter for one tag on the raw measurements, each range,
// arrival and angle of a round folded in by itself with its own innovation
// gate, so that a round of one or two anchors still updates the track.
// Arrivals share the round's unknown emission time: it joins the state for
// the round (with no prior) and leaves it after.
//
// It runs the steady, turning and manoeuvring modes of modes.hpp.
//
// Threads: a plain value owned by its Locator.
#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <span>

#include "modes.hpp"
#include "smoother.hpp"
#include "track_state.hpp"
#include "ulmara/locate.hpp"

namespace Ulmara::locate {

class RawTrack : private TrackState<8> {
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
  // A mode: position, velocity, turn rate, and in a round with arrivals the
  // round's emission time after them.
  using Mode = modes::Mode<8>;
  // x_ and p_ hold the mixture of the modes.
  void Report(Fix& fix) const;
  // The track and every mode at the fix.
  void StartModes(const LocatorOptions& options, const Fix& fix);
  // Predicts mode j over dt and folds in the round, counting the measurements used and gated out.
  void StepMode(const Site& site, const LocatorOptions& options, std::span<const Measurement> m, double dt, int j,
                Mode& mode, int& used, int& gated) const;
  // One scalar measurement; false when its innovation is gated out. Adds its
  // log-likelihood (at the gate's edge when gated out) to mode.likelihood.
  bool Update(const Site& site, const LocatorOptions& options, const Measurement& m, int size, Mode& mode) const;

  modes::Set<8> modes_;
  double q_ = 0;  // (m/s^2)^2 per Hz: the modes' mean, for the smoother

  double hz_ = 0;
  double dt_ = 0;         // s from the previous round to the last one stepped
  bool started_ = false;  // the last round stepped started the track
  Smoother smoother_;
};

}  // namespace Ulmara::locate
