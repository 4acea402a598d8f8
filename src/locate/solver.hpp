// The solver's fuller form, for the Locator: a prior position that helps to
// tell a late measurement from its neighbours, and what became of each
// measurement (its residual and leverage, for the noise estimates).
//
// Threads: pure functions.
#pragma once

#include <span>

#include "ulmara/locate.hpp"

namespace Ulmara::locate {

/// Where the tag is expected, per coordinate, independent of the round.
struct Prior {
  bool valid = false;
  double position[3] = {};
  double variance[3] = {};  // m^2
  double weight[3] = {};    // 1 / variance
};

/// What became of one measurement of a round.
struct RowResult {
  bool kept = false;    // used in the final fit
  double residual = 0;  // measured less predicted, in the measurement's unit (arrivals: after the emission time)
  double leverage = 0;  // its share of the fit, 0..1: a kept residual's variance is sigma^2 (1 - leverage)
  double invSigma = 0;  // 1 / the sigma it was given
};

/// Solve, with an optional prior (for choosing the outliers: the fix and its
/// covariance rest on the measurements alone, except where two rows of four
/// are left out and the two left cannot place the tag by themselves; then the
/// prior joins the fix and `*priorJoined`, when given, is set) and, when
/// `results` is not null, one RowResult per measurement.
void SolveWith(const Site& site, const LocatorOptions& options, std::span<const Measurement> measurements, Fix& fix,
               const Prior* prior, RowResult* results, bool* priorJoined = nullptr);

}  // namespace Ulmara::locate
