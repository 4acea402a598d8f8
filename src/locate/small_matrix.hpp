// Symmetric positive-definite systems of up to 4 unknowns, on the stack:
// normal equations accumulated row by row, solved and inverted by Cholesky.
//
// Threads: plain values.
#pragma once

#include <cmath>

namespace Ulmara::locate {

struct Normal {
  static constexpr int kMax = 4;
  int n = 0;
  double a[kMax][kMax] = {};
  double b[kMax] = {};

  Normal() = default;
  /// Zeroed once, for `size` unknowns: the same as a default one and Clear.
  explicit Normal(int size) : n(size), a{}, b{} {}
  void Clear(int size) {
    n = size;
    for (int i = 0; i < kMax; ++i) {
      b[i] = 0;
      for (int j = 0; j < kMax; ++j) a[i][j] = 0;
    }
  }
  /// Adds the row `j` with right-hand side `r` and weight `w`.
  void Add(const double* j, double r, double w) {
    for (int p = 0; p < n; ++p) {
      const double wj = w * j[p];
      b[p] += wj * r;
      for (int q = 0; q <= p; ++q) a[p][q] += wj * j[q];
    }
  }
};

/// Lower Cholesky factor of a Normal (lower triangle used). False when a
/// pivot falls below `relTol` times the largest diagonal entry: the system
/// does not fix every unknown.
struct Cholesky {
  int n = 0;
  double l[Normal::kMax][Normal::kMax] = {};
  double inv[Normal::kMax] = {};  // 1 / l[i][i]

  bool Factor(const Normal& m, double relTol) { return Factor(m, nullptr, relTol); }
  /// Factors m + add (lower triangle) without a copy of m; `add` may be null.
  bool Factor(const Normal& m, const double (*add)[Normal::kMax], double relTol) {
    n = m.n;
    auto at = [&](int i, int j) { return add ? m.a[i][j] + add[i][j] : m.a[i][j]; };
    double scale = 0;
    for (int i = 0; i < n; ++i) scale = at(i, i) > scale ? at(i, i) : scale;
    if (!(scale > 0) || !std::isfinite(scale)) return false;
    for (int j = 0; j < n; ++j) {
      double d = at(j, j);
      for (int k = 0; k < j; ++k) d -= l[j][k] * l[j][k];
      if (!(d > relTol * scale)) return false;
      l[j][j] = std::sqrt(d);
      inv[j] = 1 / l[j][j];
      for (int i = j + 1; i < n; ++i) {
        double s = at(i, j);
        for (int k = 0; k < j; ++k) s -= l[i][k] * l[j][k];
        l[i][j] = s * inv[j];
      }
    }
    return true;
  }
  void Solve(const double* b, double* x) const {
    double y[Normal::kMax];
    for (int i = 0; i < n; ++i) {
      double s = b[i];
      for (int k = 0; k < i; ++k) s -= l[i][k] * y[k];
      y[i] = s * inv[i];
    }
    for (int i = n - 1; i >= 0; --i) {
      double s = y[i];
      for (int k = i + 1; k < n; ++k) s -= l[k][i] * x[k];
      x[i] = s * inv[i];
    }
  }
  void Inverse(double inv[Normal::kMax][Normal::kMax]) const {
    for (int c = 0; c < n; ++c) {
      double e[Normal::kMax] = {}, x[Normal::kMax] = {};
      e[c] = 1;
      Solve(e, x);
      for (int r = 0; r < n; ++r) inv[r][c] = x[r];
    }
  }
};

}  // namespace Ulmara::locate
