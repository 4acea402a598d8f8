// The constant-velocity motion the straight modes and the smoother predict with: position and
// velocity per coordinate, driven by white acceleration of density q.
#pragma once

namespace Ulmara::locate {

/// Fills the transition `f` (identity plus dt in the position-velocity
/// corner) and the process noise `noise` of `dims` coordinates over `dt`
/// seconds; both are 2·dims square and start as identity and zero.
template <class Square>
void ConstantVelocity(int dims, double dt, double q, Square& f, Square& noise) {
  const int n = 2 * dims;
  f = Square::Identity(n, n);
  noise = Square::Zero(n, n);
  for (int i = 0; i < dims; ++i) {
    f(i, dims + i) = dt;
    noise(i, i) = q * dt * dt * dt / 3;
    noise(i, dims + i) = noise(dims + i, i) = q * dt * dt / 2;
    noise(dims + i, dims + i) = q * dt;
  }
}

}  // namespace Ulmara::locate
