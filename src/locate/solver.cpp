// One round of measurements to one position: a closed-form start, then
// Gauss-Newton with robust weights (Huber, then Tukey's biweight), the
// outliers dropped, plain least squares on the rest, and a leave-one-out
// search when the residuals are still too large for the noise.
#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "small_matrix.hpp"
#include "solver.hpp"
#include "ulmara/locate.hpp"

namespace Ulmara {

namespace {

using locate::Cholesky;
using locate::Normal;

constexpr int kMaxRows = 3 * Fix::kMaxAnchors;
constexpr double kHuber = 1.345;
constexpr double kTukey = 4.685;
constexpr double kSingular = 1e-10;
constexpr double kConverged = 1e-5;  // m: a step this short ends the iteration
constexpr double kShortStep = 0.05;  // m
// m: enough for the robust passes, which only choose the outliers; the plain fit after converges fully.
constexpr double kRoughly = 1e-3;
constexpr double kPriorDof = 3;

struct Row {
  Measurement::Kind kind;
  uint16_t anchor;
  double ax, ay, az;  // anchor, relative to the centre of the problem
  double bx, by;      // baseline from radio A to radio B (Sine rows)
  double value, sigma;
  double invSigma;  // 1 / sigma, kept so that the loops multiply
  bool kept;
  int source;  // index among the measurements given
};

struct Problem {
  Row rows[kMaxRows];
  int count = 0;
  int dims = 3;       // free coordinates
  bool bias = false;  // arrival rows: the emission time is an unknown, as a distance
  int unknowns = 3;
  double hz = 0;  // fixed z in 2-D, relative to the centre
  double cx = 0, cy = 0, cz = 0;
  double extent = 0;  // farthest anchor from the centre
  // Where the tag is expected (relative to the centre) and the inverse
  // variances; weighed in while outliers are chosen, when usePrior is set.
  double prior[3] = {}, priorWeight[3] = {};
  bool hasPrior = false;
  mutable bool usePrior = false;
  // The prior is part of the fix itself (and of its covariance), not only of the choice of outliers.
  mutable bool priorInFix = false;
  // Left by the last full iteration over the kept rows with plain weights:
  // its normal matrix (the inverse covariance), cost and largest late residual.
  mutable Normal last;
  mutable double lastCost = 0, lastLargest = 0;
  mutable double lastSquaresM = 0;  // squared residuals in metres (an angle's times its distance)
  mutable bool lastValid = false;
  // Each kept row's residual and derivatives in that iteration (for the leverages).
  mutable double lastRes[kMaxRows], lastJ[kMaxRows][4];
  mutable Normal current;  // the normal matrix of that iteration, prior included when weighed in
  mutable bool record = false;  // keep lastRes and lastJ (for the results, and the robust passes)
  // The inverse of `last`, once computed for it.
  mutable double inv[Normal::kMax][Normal::kMax];
  mutable bool invValid = false;

  void Point(const double* x, double p[3]) const {
    p[0] = x[0];
    p[1] = x[1];
    p[2] = dims == 3 ? x[2] : hz;
  }
  // Prediction of a row at state x and its derivatives by the unknowns.
  double Predict(const Row& r, const double* x, double* j, double* distance = nullptr) const {
    double p[3];
    Point(x, p);
    const double dx = p[0] - r.ax, dy = p[1] - r.ay, dz = p[2] - r.az;
    const double rho = std::sqrt(dx * dx + dy * dy + dz * dz);
    if (distance) *distance = rho;
    // On an anchor the direction is undefined: that row then says nothing about the direction.
    const double inv = rho > 1e-9 ? 1.0 / rho : 0.0;
    const double ux = dx * inv, uy = dy * inv, uz = dz * inv;
    for (int i = 0; i < unknowns; ++i) j[i] = 0;
    double h = 0;
    if (r.kind == Measurement::Sine) {
      h = ux * r.bx + uy * r.by;
      j[0] = (r.bx - h * ux) * inv;
      j[1] = (r.by - h * uy) * inv;
      if (dims == 3) j[2] = -h * uz * inv;
    } else {
      h = rho;
      j[0] = ux;
      j[1] = uy;
      if (dims == 3) j[2] = uz;
      if (r.kind == Measurement::Arrival) {
        h += x[dims];
        j[dims] = 1;
      }
    }
    return h;
  }
};

enum class Weights { Plain, Huber, Tukey };

// A reflected path is longer than the direct one, never shorter: a range or
// an arrival that comes out early is noise and keeps its full weight.
double Weight(Weights w, double s, Measurement::Kind kind) {
  if (kind != Measurement::Sine && s < 0) return 1;
  const double a = std::fabs(s);
  switch (w) {
    case Weights::Plain: return 1;
    case Weights::Huber: return a <= kHuber ? 1 : kHuber / a;
    case Weights::Tukey: {
      if (a >= kTukey) return 0;
      const double u = 1 - (s / kTukey) * (s / kTukey);
      return u * u;
    }
  }
  return 1;
}

double PriorCost(const Problem& pb, const double* x) {
  double cost = 0;
  if (pb.usePrior)
    for (int p = 0; p < pb.dims; ++p) cost += pb.priorWeight[p] * (pb.prior[p] - x[p]) * (pb.prior[p] - x[p]);
  return cost;
}

// Cost at x with the weights fixed per row.
double Cost(const Problem& pb, const double* x, const double* weights) {
  double cost = 0, j[4];
  for (int i = 0; i < pb.count; ++i) {
    if (weights[i] == 0) continue;
    const Row& r = pb.rows[i];
    const double s = (r.value - pb.Predict(r, x, j)) / r.sigma;
    cost += weights[i] * s * s;
  }
  return cost + PriorCost(pb, x);
}

// Iteratively reweighted Gauss-Newton from x on the kept rows except `skip`.
bool Iterate(const Problem& pb, double* x, Weights w, int maxIter, int skip = -1, double tolerance = kConverged) {
  double weights[kMaxRows];
  for (int it = 0; it < maxIter; ++it) {
    Normal n(pb.unknowns);
    // Newton's correction for the curvature of ranges, -w r (I - u u^T) / rho:
    // Gauss-Newton alone converges slowly where the geometry is weak in one direction.
    // Zero beyond the position: the factor adds it whole to the normal matrix.
    double curvature[Normal::kMax][Normal::kMax] = {};
    double j[4], before = 0, largest = 0, squaresM = 0;
    for (int i = 0; i < pb.count; ++i) {
      const Row& r = pb.rows[i];
      weights[i] = 0;
      if (!r.kept || i == skip) continue;
      double distance = 0;
      const double predicted = pb.Predict(r, x, j, &distance);
      const double res = r.value - predicted;
      if (pb.record && w == Weights::Plain && skip < 0) {
        pb.lastRes[i] = res;
        for (int p = 0; p < 4; ++p) pb.lastJ[i][p] = j[p];
      }
      const double resM = r.kind == Measurement::Sine ? res * distance : res;
      squaresM += resM * resM;
      const double s = res * r.invSigma;
      weights[i] = Weight(w, s, r.kind);
      before += weights[i] * s * s;
      const double late = r.kind == Measurement::Sine ? std::fabs(s) : s;
      if (late > largest) largest = late;
      if (weights[i] == 0) continue;
      const double wt = weights[i] * r.invSigma * r.invSigma;
      n.Add(j, res, wt);
      if (r.kind == Measurement::Sine || !(distance > 1e-6)) continue;
      const double f = wt * res / distance;
      for (int p = 0; p < pb.dims; ++p)
        for (int q = 0; q <= p; ++q) curvature[p][q] -= f * ((p == q ? 1 : 0) - j[p] * j[q]);
    }
    if (pb.usePrior) {
      for (int p = 0; p < pb.dims; ++p) {
        double e[4] = {};
        e[p] = 1;
        const double res = pb.prior[p] - x[p];
        n.Add(e, res, pb.priorWeight[p]);
        before += pb.priorWeight[p] * res * res;
      }
    }
    if (w == Weights::Plain && skip < 0) pb.current = n;
    pb.lastValid = w == Weights::Plain && skip < 0 && (!pb.usePrior || pb.priorInFix);
    if (pb.lastValid) pb.last = n, pb.lastCost = before, pb.lastLargest = largest, pb.lastSquaresM = squaresM, pb.invValid = false;
    Cholesky c;
    if (!c.Factor(n, curvature, kSingular) && !c.Factor(n, kSingular)) return false;
    double step[4] = {};
    c.Solve(n.b, step);
    // Halve a long step while it makes the weighted cost worse; short ones
    // are taken as they are (near the solution the model is nearly linear).
    double trial[4], length = 0;
    for (int i = 0; i < pb.unknowns; ++i) length = std::fabs(step[i]) > length ? std::fabs(step[i]) : length;
    double scale = 1;
    for (int k = 0; k < 6; ++k, scale *= 0.5) {
      for (int i = 0; i < pb.unknowns; ++i) trial[i] = x[i] + scale * step[i];
      if (length * scale < kShortStep || Cost(pb, trial, weights) <= before * (1 + 1e-12) + 1e-18) break;
    }
    double moved = 0;
    for (int i = 0; i < pb.unknowns; ++i) {
      const double d = std::fabs(trial[i] - x[i]);
      moved = d > moved ? d : moved;
      x[i] = trial[i];
    }
    if (!std::isfinite(moved)) return false;
    if (moved < tolerance) return true;
  }
  return true;
}

// Linear least squares of the rows a * x = b accumulated in `n`.
bool SolveLinear(const Normal& n, double* x) {
  Cholesky c;
  if (!c.Factor(n, 1e-9)) return false;
  c.Solve(n.b, x);
  return true;
}

// Closed-form starts. Each returns false when its rows cannot fix the position.
bool StartRanges(const Problem& pb, double* x) {
  // |p|^2 - 2 a_i p = r_i^2 - |a_i|^2 for each range; less its mean over the
  // ranges it is linear in p, and no single range's noise weighs on every row.
  double mx = 0, my = 0, mz = 0, mk = 0;
  int count = 0;
  for (int i = 0; i < pb.count; ++i) {
    const Row& r = pb.rows[i];
    if (r.kind != Measurement::Range) continue;
    mx += r.ax, my += r.ay, mz += r.az;
    mk += r.value * r.value - (r.ax * r.ax + r.ay * r.ay + r.az * r.az);
    ++count;
  }
  if (count < pb.dims + 1) return false;
  mx /= count, my /= count, mz /= count, mk /= count;
  Normal n;
  n.Clear(pb.dims);
  for (int i = 0; i < pb.count; ++i) {
    const Row& r = pb.rows[i];
    if (r.kind != Measurement::Range) continue;
    const double j[3] = {-2 * (r.ax - mx), -2 * (r.ay - my), -2 * (r.az - mz)};
    double rhs = r.value * r.value - (r.ax * r.ax + r.ay * r.ay + r.az * r.az) - mk;
    if (pb.dims == 2) rhs -= j[2] * pb.hz;
    n.Add(j, rhs, 1);
  }
  return SolveLinear(n, x);
}

bool StartArrivals(const Problem& pb, double* x) {
  const Row* ref = nullptr;
  int count = 0;
  for (int i = 0; i < pb.count; ++i)
    if (pb.rows[i].kind == Measurement::Arrival) ++count, ref = ref ? ref : &pb.rows[i];
  if (count < pb.dims + 1) return false;
  // With rho_i = d_i + b: 2 (a_i - a_0) p - 2 (rho_i - rho_0) b = |a_i|^2 - |a_0|^2 - rho_i^2 + rho_0^2.
  const double k0 = ref->ax * ref->ax + ref->ay * ref->ay + ref->az * ref->az;
  double rows[kMaxRows][5];
  int m = 0;
  for (int i = 0; i < pb.count; ++i) {
    const Row& r = pb.rows[i];
    if (r.kind != Measurement::Arrival || &r == ref) continue;
    const double ki = r.ax * r.ax + r.ay * r.ay + r.az * r.az;
    double* q = rows[m++];
    q[0] = 2 * (r.ax - ref->ax);
    q[1] = 2 * (r.ay - ref->ay);
    double rhs = ki - k0 - r.value * r.value + ref->value * ref->value;
    if (pb.dims == 3) {
      q[2] = 2 * (r.az - ref->az);
    } else {
      rhs -= 2 * (r.az - ref->az) * pb.hz;
    }
    q[pb.dims] = -2 * (r.value - ref->value);
    q[4] = rhs;
  }
  if (m >= pb.dims + 1) {
    Normal n;
    n.Clear(pb.dims + 1);
    for (int i = 0; i < m; ++i) n.Add(rows[i], rows[i][4], 1);
    if (SolveLinear(n, x)) return true;
  }
  // As many equations as coordinates: p = u + v b, and b follows from
  // (rho_0 - b)^2 = |p - a_0|^2, a quadratic (Chan's case of the fewest anchors).
  Normal n;
  n.Clear(pb.dims);
  Normal nv;
  nv.Clear(pb.dims);
  for (int i = 0; i < m; ++i) {
    n.Add(rows[i], rows[i][4], 1);
    nv.Add(rows[i], -rows[i][pb.dims], 1);
  }
  Cholesky c;
  if (!c.Factor(n, 1e-9)) return false;
  double u[3] = {}, v[3] = {};
  c.Solve(n.b, u);
  c.Solve(nv.b, v);
  double pu[3], pv[3];
  pu[0] = u[0] - ref->ax, pu[1] = u[1] - ref->ay, pu[2] = (pb.dims == 3 ? u[2] : pb.hz) - ref->az;
  pv[0] = v[0], pv[1] = v[1], pv[2] = pb.dims == 3 ? v[2] : 0;
  const double qa = pv[0] * pv[0] + pv[1] * pv[1] + pv[2] * pv[2] - 1;
  const double qb = 2 * (pu[0] * pv[0] + pu[1] * pv[1] + pu[2] * pv[2] + ref->value);
  const double qc = pu[0] * pu[0] + pu[1] * pu[1] + pu[2] * pu[2] - ref->value * ref->value;
  double roots[2];
  int nroots = 0;
  if (std::fabs(qa) < 1e-12) {
    if (std::fabs(qb) > 1e-12) roots[nroots++] = -qc / qb;
  } else {
    const double disc = qb * qb - 4 * qa * qc;
    if (disc >= 0) {
      roots[nroots++] = (-qb + std::sqrt(disc)) / (2 * qa);
      roots[nroots++] = (-qb - std::sqrt(disc)) / (2 * qa);
    }
  }
  // Of the roots that put the tag behind its arrival (d_0 >= 0), the one nearest the anchors.
  double best = INFINITY;
  for (int k = 0; k < nroots; ++k) {
    const double b = roots[k];
    if (ref->value - b < -1e-6) continue;
    double cand[4];
    for (int i = 0; i < pb.dims; ++i) cand[i] = u[i] + v[i] * b;
    cand[pb.dims] = b;
    double d2 = 0;
    for (int i = 0; i < pb.dims; ++i) d2 += cand[i] * cand[i];
    if (d2 < best) {
      best = d2;
      for (int i = 0; i <= pb.dims; ++i) x[i] = cand[i];
    }
  }
  return best < INFINITY;
}

// Horizontal direction of the tag as seen from a Sine row's anchor, in front of it.
void Direction(const Row& r, double& ex, double& ey) {
  const double s = std::clamp(r.value, -1.0, 1.0), c = std::sqrt(1 - s * s);
  // Facing direction f = (-by, bx); the tag lies at c f + s b.
  ex = -c * r.by + s * r.bx;
  ey = c * r.bx + s * r.by;
}

bool StartAngles(const Problem& pb, double* x) {
  if (pb.dims != 2) return false;  // one baseline per anchor measures no elevation
  Normal n;
  n.Clear(2);
  int count = 0;
  for (int i = 0; i < pb.count; ++i) {
    const Row& r = pb.rows[i];
    if (r.kind != Measurement::Sine) continue;
    double ex, ey;
    Direction(r, ex, ey);
    const double j[2] = {-ey, ex};  // normal of the bearing line
    n.Add(j, j[0] * r.ax + j[1] * r.ay, 1);
    ++count;
  }
  return count >= 2 && SolveLinear(n, x);
}

bool StartAngleAndRange(const Problem& pb, double* x) {
  if (pb.dims != 2) return false;
  double sx = 0, sy = 0;
  int count = 0;
  for (int i = 0; i < pb.count; ++i) {
    const Row& a = pb.rows[i];
    if (a.kind != Measurement::Sine) continue;
    for (int k = 0; k < pb.count; ++k) {
      const Row& r = pb.rows[k];
      if (r.kind != Measurement::Range || r.anchor != a.anchor) continue;
      double ex, ey;
      Direction(a, ex, ey);
      const double dz = pb.hz - a.az;
      const double h2 = r.value * r.value - dz * dz;
      const double horizontal = std::sqrt(h2 > 0 ? h2 : 0.0);
      sx += a.ax + horizontal * ex;
      sy += a.ay + horizontal * ey;
      ++count;
      break;
    }
  }
  if (count == 0) return false;
  x[0] = sx / count;
  x[1] = sy / count;
  return true;
}

// Arrival bias from a position: the mean of rho_i - d_i.
void FitBias(const Problem& pb, double* x) {
  if (!pb.bias) return;
  double p[3], sum = 0;
  int count = 0;
  pb.Point(x, p);
  for (int i = 0; i < pb.count; ++i) {
    const Row& r = pb.rows[i];
    if (r.kind != Measurement::Arrival) continue;
    sum += r.value - std::hypot(p[0] - r.ax, p[1] - r.ay, p[2] - r.az);
    ++count;
  }
  x[pb.dims] = count ? sum / count : 0;
}

bool Start(const Problem& pb, double* x) {
  for (int i = 0; i < 4; ++i) x[i] = 0;
  if (!StartRanges(pb, x)) {
    // Near a line of symmetry the closed form of the arrivals is nearly
    // singular and its noise can throw the start far away: such a start is not taken.
    if (StartArrivals(pb, x) && x[0] * x[0] + x[1] * x[1] < 4 * (pb.extent * pb.extent + 25)) return true;
    if (!StartAngles(pb, x) && !StartAngleAndRange(pb, x)) {
      // Where the closed form of the arrivals fails, the position itself may
      // still be well fixed: start from the anchors' centre and let the iteration find it.
      int arrivals = 0;
      for (int i = 0; i < pb.count; ++i) arrivals += pb.rows[i].kind == Measurement::Arrival;
      if (arrivals < pb.dims + 1) return false;
      for (int i = 0; i < 4; ++i) x[i] = 0;
    }
  }
  FitBias(pb, x);
  return true;
}

double ChiSquare99(int dof) {
  // Wilson-Hilferty: the 99th percentile of chi-square with dof degrees of freedom.
  const double k = dof, z = 2.326;
  const double t = 1 - 2 / (9 * k) + z * std::sqrt(2 / (9 * k));
  return k * t * t * t;
}

double PlainCost(const Problem& pb, const double* x, int skip, double* largest = nullptr, int* at = nullptr) {
  double cost = 0, j[4];
  if (largest) *largest = 0;
  for (int i = 0; i < pb.count; ++i) {
    const Row& r = pb.rows[i];
    if (!r.kept || i == skip) continue;
    const double s = (r.value - pb.Predict(r, x, j)) / r.sigma;
    cost += s * s;
    if (largest && std::fabs(s) > *largest) *largest = std::fabs(s), *at = i;
  }
  return cost + PriorCost(pb, x);
}

int Kept(const Problem& pb) {
  int k = 0;
  for (int i = 0; i < pb.count; ++i) k += pb.rows[i].kept;
  return k;
}

// Whether the plain fit at x lies where the prior expects the tag: the
// squared distance in units of the two covariances (the fit's diagonal) below
// the 99.9th percentile of chi-square.
bool Invert(const Problem& pb) {
  if (pb.invValid) return true;
  Cholesky c;
  if (!c.Factor(pb.last, kSingular)) return false;
  c.Inverse(pb.inv);
  pb.invValid = true;
  return true;
}

// A fit a hundred sigmas away is no late measurement's doing: the tag moved
// on (or came back from elsewhere) and the prior is out of date.
bool AgreesWithPrior(Problem& pb, const double* x) {
  const double limit = pb.dims == 2 ? 18.42 : 21.11;
  // The fit's covariance only lowers the distance: near enough by the prior's alone is near enough.
  double near = 0;
  for (int p = 0; p < pb.dims; ++p) near += (x[p] - pb.prior[p]) * (x[p] - pb.prior[p]) * pb.priorWeight[p];
  if (near <= limit) return true;
  if (!Invert(pb)) return true;
  // e^T (C_fit + C_prior)^-1 e, with the fit's full covariance: in 3-D its
  // coordinates are far from independent.
  Normal sum;
  sum.Clear(pb.dims);
  double e[3];
  for (int p = 0; p < pb.dims; ++p) {
    e[p] = x[p] - pb.prior[p];
    for (int q = 0; q <= p; ++q) sum.a[p][q] = pb.inv[p][q];
    sum.a[p][p] += 1 / pb.priorWeight[p];
  }
  Cholesky c;
  if (!c.Factor(sum, kSingular)) return true;
  double w[3] = {};
  c.Solve(e, w);
  double d2 = 0;
  for (int p = 0; p < pb.dims; ++p) d2 += e[p] * w[p];
  if (d2 > 1e4) pb.hasPrior = false;
  return d2 <= limit || d2 > 1e4;
}

FixStatus Robustly(Problem& pb, double* x, Robust robust) {
  if (!Iterate(pb, x, Weights::Plain, 30)) return FixStatus::DegenerateGeometry;
  if (robust == Robust::None) return FixStatus::Ok;
  // Residuals the noise explains need no robust weights: the plain fit is the best there is.
  const int dof0 = Kept(pb) - pb.unknowns;
  const bool agrees = !pb.hasPrior || AgreesWithPrior(pb, x);
  const bool consistent = dof0 > 0 && pb.lastCost <= ChiSquare99(dof0) && pb.lastLargest < kTukey;
  if (dof0 <= 0 || (consistent && agrees)) return FixStatus::Ok;
  // A fix away from where the tag was heading: a late measurement may have
  // pulled it there with the others following. The prior tells them apart.
  pb.usePrior = pb.hasPrior && dof0 > 0;
  pb.record = true;
  const int priorRows = pb.usePrior ? pb.dims : 0;
  if (!Iterate(pb, x, Weights::Huber, 30, -1, kRoughly)) return FixStatus::DegenerateGeometry;
  if (robust == Robust::Huber) {
    pb.usePrior = false;
    return FixStatus::Ok;
  }
  double saved[4];
  std::copy(x, x + 4, saved);
  if (!Iterate(pb, x, Weights::Tukey, 20, -1, kRoughly)) std::copy(saved, saved + 4, x);
  // Drop what the biweight gave no weight, while enough rows remain, then refit plainly.
  double j[4];
  int reject[kMaxRows], rejects = 0;
  for (int i = 0; i < pb.count; ++i) {
    const Row& r = pb.rows[i];
    if (Weight(Weights::Tukey, (r.value - pb.Predict(r, x, j)) / r.sigma, r.kind) == 0) reject[rejects++] = i;
  }
  if (Kept(pb) - rejects >= pb.unknowns + 1)
    for (int k = 0; k < rejects; ++k) pb.rows[reject[k]].kept = false;
  std::copy(x, x + 4, saved);
  if (!Iterate(pb, x, Weights::Plain, 30)) std::copy(saved, saved + 4, x);
  int lastDropped = -1;
  // Residuals still too large for the noise: leave out, one at a time, the
  // row whose absence lowers the cost most, while one redundant row remains to judge by.
  for (;;) {
    const int dof = Kept(pb) + priorRows - pb.unknowns;
    if (dof < 2 || Kept(pb) <= pb.unknowns) break;
    const double cost = PlainCost(pb, x, -1);
    if (cost <= ChiSquare99(dof)) break;
    double best = cost, bestX[4] = {};
    int bestRow = -1;
    // Left out, a row's residual grows to about r / (1 - leverage): a row that
    // cannot come out late by 3 sigma so is not worth the trial fit.
    Cholesky c;
    const bool screen = c.Factor(pb.current, kSingular);
    double cov[Normal::kMax][Normal::kMax];
    if (screen) c.Inverse(cov);
    for (int i = 0; i < pb.count; ++i) {
      if (!pb.rows[i].kept) continue;
      if (screen) {
        const Row& r = pb.rows[i];
        double h = 0;
        for (int a = 0; a < pb.unknowns; ++a)
          for (int b = 0; b < pb.unknowns; ++b) h += pb.lastJ[i][a] * cov[a][b] * pb.lastJ[i][b];
        h *= r.invSigma * r.invSigma;
        const double s = pb.lastRes[i] * r.invSigma;
        const double late = r.kind == Measurement::Sine ? std::fabs(s) : s;
        if (h < 0.99 && late < 2.7 * (1 - h)) continue;
      }
      double trial[4];
      std::copy(x, x + 4, trial);
      if (!Iterate(pb, trial, Weights::Plain, 15, i)) continue;
      // Left out, a row must disagree with the others by 3 sigma; a range or an
      // arrival only by being late, as a reflected path is.
      const Row& r = pb.rows[i];
      const double s = (r.value - pb.Predict(r, trial, j)) / r.sigma;
      if ((r.kind == Measurement::Sine ? std::fabs(s) : s) < 3) continue;
      const double c = PlainCost(pb, trial, i);
      if (c < best) best = c, bestRow = i, std::copy(trial, trial + 4, bestX);
    }
    if (bestRow < 0) break;
    pb.rows[bestRow].kept = false;
    lastDropped = bestRow;
    std::copy(bestX, bestX + 4, x);
  }
  if (pb.usePrior) {
    // The fix itself rests on the measurements kept, without the prior; where
    // the prior's help left too few of them to fix the position alone, the
    // prior joins the fix, or (when the tag only moved) the last one left out
    // comes back.
    pb.usePrior = false;
    std::copy(x, x + 4, saved);
    const bool exact = Kept(pb) == pb.unknowns;
    if (exact && pb.hasPrior && !consistent) {
      // As many rows left as unknowns (two of four ranges late, in a plane):
      // the rest cross at a shallow angle or at their other crossing as
      // often as not. Put back, a late row would pull the fix by as much as
      // it is late; instead the prior joins the fix and its covariance.
      // (Rows that agreed among themselves are no late rows: the tag moved.)
      pb.priorInFix = true;
      pb.usePrior = true;
      if (!Iterate(pb, x, Weights::Plain, 30)) return FixStatus::DegenerateGeometry;
      return FixStatus::Ok;
    }
    if (!Iterate(pb, x, Weights::Plain, 30) || !Invert(pb) || (exact && !AgreesWithPrior(pb, x))) {
      std::copy(saved, saved + 4, x);
      if (lastDropped >= 0) {
        pb.rows[lastDropped].kept = true;
        if (!Iterate(pb, x, Weights::Plain, 30)) std::copy(saved, saved + 4, x);
      }
    }
  }
  return FixStatus::Ok;
}

// The position block of the inverse of a normal matrix of 3 coordinates
// (and an arrival bias last, eliminated by its Schur complement), by the
// adjugate. False when the block is not positive definite.
bool PositionInverse(const Normal& n, double out[3][3]) {
  double s[3][3];
  for (int p = 0; p < 3; ++p)
    for (int q = 0; q <= p; ++q) s[p][q] = s[q][p] = n.a[p][q];
  if (n.n == 4) {
    const double d = n.a[3][3];
    if (!(d > 0)) return false;
    for (int p = 0; p < 3; ++p)
      for (int q = 0; q <= p; ++q) s[p][q] = s[q][p] = s[p][q] - n.a[3][p] * n.a[3][q] / d;
  }
  const double c00 = s[1][1] * s[2][2] - s[1][2] * s[1][2];
  const double c01 = s[1][2] * s[0][2] - s[0][1] * s[2][2];
  const double c02 = s[0][1] * s[1][2] - s[1][1] * s[0][2];
  const double det = s[0][0] * c00 + s[0][1] * c01 + s[0][2] * c02;
  const double s01 = s[0][0] > s[1][1] ? s[0][0] : s[1][1];
  const double scale = s01 > s[2][2] ? s01 : s[2][2];
  if (!(det > kSingular * scale * scale * scale) || !std::isfinite(det)) return false;
  const double inv = 1 / det;
  out[0][0] = c00 * inv;
  out[0][1] = out[1][0] = c01 * inv;
  out[0][2] = out[2][0] = c02 * inv;
  out[1][1] = (s[0][0] * s[2][2] - s[0][2] * s[0][2]) * inv;
  out[1][2] = out[2][1] = (s[0][1] * s[0][2] - s[0][0] * s[1][2]) * inv;
  out[2][2] = (s[0][0] * s[1][1] - s[0][1] * s[0][1]) * inv;
  return true;
}

// Where the height is weakly determined, the covariance taken at the fix is
// too small just when the fix strayed from the anchors' heights (the ranges
// tell height better away from them). It is taken again 1.5 sigma along the
// height's direction towards the anchors' mean height, the end of the fix's
// interval the ranges tell least, and the larger is reported. Only where the
// ranges' curvature over the fix's uncertainty, tr(C) / rho, is large against
// their noise; below that the two differ by little.
void WeakEnd(const Problem& pb, const double* x, double factor, std::array<double, 9>& cov) {
  if (pb.dims != 3) return;
  constexpr double g = 0.2, k = 1.5;
  double unit = 0, nearest = INFINITY;
  const double trace = cov[0] + cov[4] + cov[8];
  for (int i = 0; i < pb.count; ++i) {
    const Row& r = pb.rows[i];
    if (!r.kept || r.kind == Measurement::Sine) continue;
    const double dx = x[0] - r.ax, dy = x[1] - r.ay, dz = x[2] - r.az;
    // Plain comparisons, not fmin/fmax: these are finite, and the calls cost on every fix.
    const double d2 = dx * dx + dy * dy + dz * dz;
    nearest = d2 < nearest ? d2 : nearest;
    unit = r.sigma > unit ? r.sigma : unit;
  }
  if (!(unit > 0) || trace * trace < g * g * unit * unit * nearest) return;
  const double sz = std::sqrt(cov[8]);
  if (!(sz > 0)) return;
  const double sign = x[2] > 0 ? -1.0 : 1.0;
  double xs[4];
  std::copy(x, x + 4, xs);
  for (int a = 0; a < 3; ++a) xs[a] += sign * k * cov[3 * a + 2] / sz;
  Normal n;
  n.n = pb.unknowns;
  double j[4];
  for (int i = 0; i < pb.count; ++i) {
    const Row& r = pb.rows[i];
    if (!r.kept) continue;
    if (r.kind != Measurement::Range) {
      pb.Predict(r, xs, j);
      n.Add(j, 0, r.invSigma * r.invSigma);
      continue;
    }
    // A range's row is the unit vector d / rho: its weight times d d^T / rho^2, with no square root.
    const double dx = xs[0] - r.ax, dy = xs[1] - r.ay, dz = xs[2] - r.az;
    const double q = dx * dx + dy * dy + dz * dz;
    if (!(q > 1e-18)) continue;
    const double w = r.invSigma * r.invSigma / q;
    n.a[0][0] += w * dx * dx;
    n.a[1][0] += w * dy * dx;
    n.a[1][1] += w * dy * dy;
    n.a[2][0] += w * dz * dx;
    n.a[2][1] += w * dz * dy;
    n.a[2][2] += w * dz * dz;
  }
  // A prior that is part of the fix is part of its covariance at either end.
  if (pb.priorInFix)
    for (int p = 0; p < 3; ++p) n.a[p][p] += pb.priorWeight[p];
  double inv[3][3];
  if (!PositionInverse(n, inv) || inv[2][2] * factor <= cov[8]) return;
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) cov[3 * a + b] = inv[a][b] * factor;
}

Method MethodOf(const Problem& pb) {
  bool range = false, arrival = false, sine = false;
  for (int i = 0; i < pb.count; ++i) {
    if (!pb.rows[i].kept) continue;
    range |= pb.rows[i].kind == Measurement::Range;
    arrival |= pb.rows[i].kind == Measurement::Arrival;
    sine |= pb.rows[i].kind == Measurement::Sine;
  }
  if (arrival) return range || sine ? Method::Fused : Method::TDOA;
  if (sine) return range ? Method::AOARange : Method::AOA;
  return range ? Method::TWR : Method::None;
}

void Fail(Fix& fix, FixStatus status) {
  fix.status = status;
  fix.position = {};
  fix.covariance = {};
  fix.sigma = {};
  fix.gdop = fix.residualRms = fix.residualM = 0;
}

}  // namespace

const char* ToString(Method method) {
  switch (method) {
    case Method::None: return "none";
    case Method::TWR: return "twr";
    case Method::TDOA: return "tdoa";
    case Method::AOA: return "aoa";
    case Method::AOARange: return "aoa+twr";
    case Method::Fused: return "fused";
  }
  return "none";
}

const char* ToString(FixStatus status) {
  switch (status) {
    case FixStatus::Ok: return "ok";
    case FixStatus::TooFewMeasurements: return "too few measurements";
    case FixStatus::DegenerateGeometry: return "degenerate geometry";
    case FixStatus::NoConvergence: return "no convergence";
  }
  return "?";
}

void Solve(const Site& site, const LocatorOptions& options, std::span<const Measurement> measurements, Fix& fix) {
  locate::SolveWith(site, options, measurements, fix, nullptr, nullptr);
}

void locate::SolveWith(const Site& site, const LocatorOptions& options, std::span<const Measurement> measurements, Fix& fix,
                       const Prior* prior, RowResult* results, bool* priorJoined) {
  Problem pb;
  if (priorJoined) *priorJoined = false;
  if (results)
    for (size_t i = 0; i < measurements.size(); ++i) results[i] = {};
  fix.filtered = fix.gated = false;
  fix.velocity = {};
  fix.anchorCount = fix.rejectedCount = 0;
  fix.method = Method::None;
  pb.dims = site.tagHeight ? 2 : 3;
  fix.dimensions = static_cast<uint8_t>(pb.dims);

  // Centre the problem on the anchors heard, so that squares of coordinates stay small.
  int used = 0;
  for (size_t source = 0; source < measurements.size(); ++source) {
    const Measurement& m = measurements[source];
    if (pb.count == kMaxRows) break;
    if (m.anchor >= site.anchors.size() || !(m.sigma > 0) || !std::isfinite(m.value)) continue;
    const SiteAnchor& a = site.anchors[m.anchor];
    if (m.kind == Measurement::Sine && !a.bearing) continue;
    Row& r = pb.rows[pb.count++];
    r.kind = m.kind;
    r.anchor = m.anchor;
    r.ax = a.x, r.ay = a.y, r.az = a.z;
    r.bx = r.by = 0;
    if (m.kind == Measurement::Sine) {
      const double b = *a.bearing * std::numbers::pi / 180;
      r.bx = std::sin(b);
      r.by = -std::cos(b);
    }
    r.value = m.value;
    r.sigma = m.sigma;
    r.invSigma = 1 / m.sigma;
    r.kept = true;
    r.source = static_cast<int>(source);
    pb.bias |= m.kind == Measurement::Arrival;
    pb.cx += a.x, pb.cy += a.y, pb.cz += a.z;
    ++used;
  }
  if (used == 0) return Fail(fix, FixStatus::TooFewMeasurements);
  pb.cx /= used, pb.cy /= used, pb.cz /= used;
  for (int i = 0; i < pb.count; ++i) {
    Row& r = pb.rows[i];
    r.ax -= pb.cx, r.ay -= pb.cy, r.az -= pb.cz;
    const double reach = std::sqrt(r.ax * r.ax + r.ay * r.ay + r.az * r.az);
    pb.extent = reach > pb.extent ? reach : pb.extent;
  }
  // An arrival's origin is arbitrary: measure them from the first, which keeps them small too.
  double origin = NAN;
  for (int i = 0; i < pb.count; ++i)
    if (pb.rows[i].kind == Measurement::Arrival) {
      if (std::isnan(origin)) origin = pb.rows[i].value;
      pb.rows[i].value -= origin;
    }
  pb.hz = site.tagHeight.value_or(0) - pb.cz;
  pb.record = results != nullptr;
  if (prior && prior->valid && options.robust != Robust::None) {
    const double centre[3] = {pb.cx, pb.cy, pb.cz};
    pb.hasPrior = true;
    for (int p = 0; p < pb.dims; ++p) {
      pb.prior[p] = prior->position[p] - centre[p];
      pb.priorWeight[p] = prior->weight[p];
    }
  }
  pb.unknowns = pb.dims + (pb.bias ? 1 : 0);
  int arrivals = 0;
  for (int i = 0; i < pb.count; ++i) arrivals += pb.rows[i].kind == Measurement::Arrival;
  if (pb.count < pb.unknowns || (pb.bias && arrivals < 2)) return Fail(fix, FixStatus::TooFewMeasurements);

  double x[4];
  if (!Start(pb, x)) {
    // Rows enough for one of the starts, yet none worked: the geometry is at fault.
    int ranges = 0, sines = 0;
    bool pair = false;
    for (int i = 0; i < pb.count; ++i) {
      ranges += pb.rows[i].kind == Measurement::Range;
      sines += pb.rows[i].kind == Measurement::Sine;
      for (int k = 0; k < pb.count; ++k)
        pair |= pb.rows[i].kind == Measurement::Sine && pb.rows[k].kind == Measurement::Range &&
                pb.rows[i].anchor == pb.rows[k].anchor;
    }
    const bool enough = ranges > pb.dims || arrivals > pb.dims || (pb.dims == 2 && (sines >= 2 || pair));
    return Fail(fix, enough ? FixStatus::DegenerateGeometry : FixStatus::TooFewMeasurements);
  }
  const FixStatus status = Robustly(pb, x, options.robust);
  if (priorJoined) *priorJoined = pb.priorInFix;
  fix.method = MethodOf(pb);
  if (status != FixStatus::Ok) return Fail(fix, status);

  // Covariance of the final, plain fit on the kept rows: its last normal matrix.
  if (!pb.lastValid && !Iterate(pb, x, Weights::Plain, 2)) return Fail(fix, FixStatus::DegenerateGeometry);
  const double chi = pb.lastCost;
  int kept = 0;
  for (int i = 0; i < pb.count; ++i) {
    const Row& r = pb.rows[i];
    if (!r.kept) {
      double j[4];
      const double s = (r.value - pb.Predict(r, x, j)) / r.sigma;
      if (fix.rejectedCount < Fix::kMaxAnchors)
        fix.rejected[fix.rejectedCount++] = {r.anchor, static_cast<uint8_t>(r.kind), static_cast<float>(s)};
      continue;
    }
    ++kept;
    bool seen = false;
    for (unsigned k = 0; k < fix.anchorCount; ++k) seen |= fix.anchors[k] == r.anchor;
    if (!seen && fix.anchorCount < Fix::kMaxAnchors) fix.anchors[fix.anchorCount++] = r.anchor;
  }
  if (!Invert(pb)) return Fail(fix, FixStatus::DegenerateGeometry);
  const auto& inv = pb.inv;
  double p[3];
  pb.Point(x, p);
  const double limit = 10 * pb.extent + 100;
  if (!(std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]) < limit)) return Fail(fix, FixStatus::NoConvergence);
  fix.position = {p[0] + pb.cx, p[1] + pb.cy, p[2] + pb.cz};
  fix.covariance = {};
  double trace = 0;
  // Residuals larger than their sigmas say make the fix less sure than the
  // sigmas alone would: the covariance grows with the residuals' variance
  // factor, weighed against the sigmas' own worth of kPriorDof degrees of
  // freedom (and never shrinks: a round's few residuals are a poor measure of small noise).
  const int dofFinal = kept + (pb.priorInFix ? pb.dims : 0) - pb.unknowns;
  const double factor = dofFinal > 0 && chi > dofFinal ? (chi + kPriorDof) / (dofFinal + kPriorDof) : 1;
  for (int r = 0; r < pb.dims; ++r) {
    for (int q = 0; q < pb.dims; ++q) fix.covariance[3 * r + q] = inv[r][q] * factor;
    trace += inv[r][r];
  }
  WeakEnd(pb, x, factor, fix.covariance);
  // Not fmax, a call on every fix: a NaN gives 0 here as well.
  for (int k = 0; k < 3; ++k) fix.sigma[k] = std::sqrt(fix.covariance[4 * k] > 0 ? fix.covariance[4 * k] : 0.0);
  double unit = 0;
  for (int i = 0; i < pb.count && unit == 0; ++i)
    if (pb.rows[i].kept) unit = pb.rows[i].sigma;
  fix.gdop = std::sqrt(trace) / unit;
  fix.residualRms = std::sqrt(chi / kept);
  fix.residualM = std::sqrt(pb.lastSquaresM / kept);
  bool finite = std::isfinite(fix.gdop) && std::isfinite(fix.residualRms);
  for (double v : fix.covariance) finite &= std::isfinite(v);
  if (!finite) return Fail(fix, FixStatus::NoConvergence);
  fix.status = FixStatus::Ok;
  if (results) {
    const int u = pb.unknowns;
    for (int i = 0; i < pb.count; ++i) {
      const Row& r = pb.rows[i];
      double j[4];
      RowResult& out = results[r.source];
      out.kept = r.kept;
      out.invSigma = r.invSigma;
      if (!r.kept) {
        out.residual = r.value - pb.Predict(r, x, j);
        continue;
      }
      // From the last plain iteration, which ended within a step too short to matter.
      out.residual = pb.lastRes[i];
      for (int a = 0; a < u; ++a) j[a] = pb.lastJ[i][a];
      double h = 0;
      for (int a = 0; a < u; ++a)
        for (int b = 0; b < u; ++b) h += j[a] * inv[a][b] * j[b];
      out.leverage = std::clamp(h * r.invSigma * r.invSigma, 0.0, 1.0);
    }
  }
}

}  // namespace Ulmara
