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

#include "ulmara/locate.hpp"

namespace Ulmara::locate {

class RawTrack {
 public:
  /// Folds in the round `m` (taken at fix.t); `fix` is the round's own fix,
  /// possibly failed, and is replaced by the track's state while it lives.
  void Step(const Site& site, const LocatorOptions& options, std::span<const Measurement> m, Fix& fix);
  /// @return whether the track holds a position
  bool Live() const { return live_; }

 private:
  // Position, velocity (2 or 3 each), then the emission time of a round's arrivals.
  using State = Eigen::Matrix<double, Eigen::Dynamic, 1, 0, 7, 1>;
  using Square = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, 0, 7, 7>;
  void Start(const Fix& fix);
  void Report(Fix& fix) const;
  // One scalar measurement; false when its innovation is gated out.
  bool Update(const Site& site, const LocatorOptions& options, const Measurement& m, int size);

  bool live_ = false;
  int dims_ = 3;
  double hz_ = 0;
  State x_;
  Square p_;
  double t_ = 0;
  uint32_t rangingId_ = 0;
  int gatedRun_ = 0;
};

}  // namespace Ulmara::locate
