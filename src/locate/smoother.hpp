// A fixed-lag Rauch-Tung-Striebel smoother behind the raw-measurement track
// of one tag: it holds the last rounds' filtered states and reports each
// round's fix once `lag` later rounds have updated the track, its state and
// covariance smoothed over them. The ring is allocated on the tag's first
// round; nothing per fix.
//
// Threads: a plain value, part of its track.
#pragma once

#include <Eigen/Core>
#include <cstddef>
#include <vector>

#include "ulmara/locate.hpp"

namespace Ulmara::locate {

class Smoother {
 public:
  static constexpr int kMaxState = 6;  // position and velocity in 3-D
  using State = Eigen::Matrix<double, Eigen::Dynamic, 1, 0, kMaxState, 1>;
  using Square = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, 0, kMaxState, kMaxState>;

  /**
   * Takes a round's fix as the track reported it, with the track's state
   * after the round, and emits the fix `lag` rounds back, if any.
   * @param dt s since the track's previous round
   * @param q (m/s^2)^2 per Hz: the white acceleration the track predicted the round with
   * @param start the track began again with this round: the held rounds end the old one
   */
  void Take(const Fix& fix, const State& x, const Square& p, double dt, double q, bool start, const LocatorOptions& options,
            const Locator::FixHandler& emit);
  /// Emits every held fix, smoothed over the rounds held after it.
  void Release(const Locator::FixHandler& emit);
  /// @return whether a fix is held
  bool Holding() const { return count_ > 0; }
  /// @return the time of the newest held round (Fix::t), s; only while Holding
  double Newest() const { return At(count_ - 1).fix.t; }

 private:
  struct Held {
    Fix fix;
    State x;  // the filtered state after the round
    Square p;
    double dt = 0;  // s from the round before
    double q = 0;   // the white acceleration from the round before
  };
  Held& At(std::size_t k) { return ring_[(first_ + k) % ring_.size()]; }
  const Held& At(std::size_t k) const { return ring_[(first_ + k) % ring_.size()]; }
  // Emits the oldest held fix, smoothed over all held, and drops it.
  void EmitOldest(const Locator::FixHandler& emit);

  std::vector<Held> ring_;
  std::size_t first_ = 0, count_ = 0;
};

}  // namespace Ulmara::locate
