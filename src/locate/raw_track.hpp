// An extended Kalman filter for one tag on the raw measurements, each range,
// arrival and angle of a round folded in by itself with its own innovation
// gate, so that a round of one or two anchors still updates the track.
// Arrivals share the round's unknown emission time: it joins the state for
// the round (with no prior) and leaves it after.
//
// People and vehicles go straight for seconds and then turn: one constant-
// velocity model must either trust its straight line too little or lag in
// the turns. The track runs three modes as an interacting multiple model:
// steady (constant velocity, little white acceleration), turning (a
// coordinated turn in the horizontal plane, its rate in the state) and
// manoeuvring (constant velocity with the configured white acceleration).
// Each round mixes them by how likely each is to have led into the round,
// updates each, weighs them by how well they predicted the round's
// measurements and reports their mixture.
//
// Threads: a plain value owned by its Locator.
#pragma once

#include <Eigen/Core>
#include <array>
#include <cstdint>
#include <span>

#include "smoother.hpp"
#include "track_state.hpp"
#include "ulmara/locate.hpp"

namespace Ulmara::locate {

class RawTrack : private TrackState<8> {
 public:
  static constexpr int kModes = 3;  ///< steady, turning, manoeuvring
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
  struct Mode {
    // Position, velocity and turn rate (rad/s, zero in the straight modes),
    // and in a round with arrivals the round's emission time after them.
    State x;
    Square p;
    double weight = 0;     // probability that this mode holds
    double likelihood = 0;  // log, of the round's measurements under this mode
    int used = 0, gated = 0;
  };
  // x_ and p_ hold the mixture of the modes.
  void Report(Fix& fix) const;
  // Every mode at the fix, equally likely.
  void StartModes(const Fix& fix);
  // Predicts the mode over dt with white acceleration q and folds in the round.
  void StepMode(const Site& site, const LocatorOptions& options, std::span<const Measurement> m, double dt, double q,
                bool turning, Mode& mode) const;
  // One scalar measurement; false when its innovation is gated out. Adds its
  // log-likelihood (at the gate's edge when gated out) to mode.likelihood.
  bool Update(const Site& site, const LocatorOptions& options, const Measurement& m, int size, Mode& mode) const;
  // The modes' mixture of position and velocity into x_ and p_, and their
  // mean density of white acceleration.
  void Combine(const LocatorOptions& options);

  std::array<Mode, kModes> modes_;
  double q_ = 0;  // (m/s^2)^2 per Hz: the modes' mean, for the smoother

  double hz_ = 0;
  double dt_ = 0;         // s from the previous round to the last one stepped
  bool started_ = false;  // the last round stepped started the track
  Smoother smoother_;
};

}  // namespace Ulmara::locate
