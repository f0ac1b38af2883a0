/*
 * Minimises a smooth function from its values and gradients alone. Each iteration shapes the
 * gradient into a direction with the stored pairs of steps and gradient changes, backtracks along
 * it until the value has dropped enough, then stores a new pair in a ring and tests for
 * convergence. The caller's x is written only after a trial is accepted, so an exception from the
 * function or the cancel check leaves the last accepted point in place.
 */
#include "diffraction/DiffractionLbfgs.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "diffraction/DiffractionSolver.h"

double VectorDot(const TDoubleVector& a, const TDoubleVector& b) {
  double s = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

namespace {

double Norm(const TDoubleVector& v) { return std::sqrt(VectorDot(v, v)); }

struct THistorySlot {
  TDoubleVector S, Y;
  double Rho = 0.0;
};

}  // namespace

double LbfgsMinimize(const TObjectiveFunction& func, TDoubleVector& x, int maxIterations, double initialStep,
                     double relativeTolerance, double stepTolerance, int& iterations, int& evaluations,
                     std::string& stopReason) {
  iterations = 0;
  evaluations = 1;
  stopReason = "iteration limit";
  const std::size_t n = x.size();
  TDoubleVector g;
  CheckCancel();
  CountDiffractionEvaluation();
  double f = func(x, g);
  // Tested after the first evaluation, so a fit with nothing to vary still returns its value.
  if (n == 0) {
    stopReason = "no variables";
    return f;
  }
  g.resize(n, 0.0);
  TDoubleVector d(n), xt(n), q(n), gt;
  std::vector<THistorySlot> history(kLbfgsHistory);
  double alpha[kLbfgsHistory] = {};
  int head = 0, count = 0, smallCount = 0;
  auto slot = [&](int back) -> THistorySlot& {  // back = 1: newest
    // The second modulo keeps the index non-negative: with head = 0 and back = 1, -1 % 8 is -1,
    // and adding 8 gives slot 7.
    return history[static_cast<std::size_t>(((head - back) % kLbfgsHistory + kLbfgsHistory) % kLbfgsHistory)];
  };

  while (iterations < maxIterations) {
    // Two-loop recursion: q approximates H^-1 g.
    q = g;
    for (int b = 1; b <= count; ++b) {
      THistorySlot& h = slot(b);
      alpha[b - 1] = h.Rho * VectorDot(h.S, q);
      for (std::size_t i = 0; i < n; ++i) q[i] -= alpha[b - 1] * h.Y[i];
    }
    double gamma;
    // The newest pair sets the length scale of the inverse Hessian. Without a pair, the first
    // trial step has length initialStep whatever the size of the gradient.
    if (count > 0) {
      const THistorySlot& h = slot(1);
      gamma = VectorDot(h.S, h.Y) / VectorDot(h.Y, h.Y);
    } else {
      gamma = initialStep / std::max(Norm(g), 1e-300);
    }
    for (double& v : q) v *= gamma;
    for (int b = count; b >= 1; --b) {
      THistorySlot& h = slot(b);
      const double beta = h.Rho * VectorDot(h.Y, q);
      for (std::size_t i = 0; i < n; ++i) q[i] += (alpha[b - 1] - beta) * h.S[i];
    }
    for (std::size_t i = 0; i < n; ++i) d[i] = -q[i];
    double slope = VectorDot(g, d);
    // The negated test also catches a NaN slope.
    if (!(slope < 0.0)) {
      // Not a descent direction: forget the curvature seen so far.
      count = 0;
      const double scale = initialStep / std::max(Norm(g), 1e-300);
      for (std::size_t i = 0; i < n; ++i) d[i] = -scale * g[i];
      slope = VectorDot(g, d);
    }
    if (slope == 0.0) {
      stopReason = "zero gradient";
      break;
    }

    double t = 1.0, ft = 0.0;
    bool accepted = false;
    for (int trial = 0; trial < kLbfgsMaxTrials; ++trial) {
      for (std::size_t i = 0; i < n; ++i) xt[i] = x[i] + t * d[i];
      CheckCancel();
      gt.clear();
      ft = func(xt, gt);
      ++evaluations;
      CountDiffractionEvaluation();
      if (!std::isnan(ft) && ft <= f + 1e-4 * t * slope) {
        accepted = true;
        break;
      }
      double tNew;
      // A finite value that failed gives the minimum of the parabola through f, slope and ft: f =
      // 10, slope = -4, t = 1, ft = 12 propose 4 / (2 * 6) = 0.33.
      if (!std::isfinite(ft))
        tNew = 0.1 * t;
      else
        tNew = -slope * t * t / (2.0 * (ft - f - slope * t));
      // Written so that a NaN proposal ends at the lower bound.
      if (!(tNew <= 0.5 * t)) tNew = 0.5 * t;
      if (!(tNew >= 0.1 * t)) tNew = 0.1 * t;
      t = tNew;
    }
    if (!accepted) {
      stopReason = "line search failed (minimum within rounding)";
      break;
    }
    ++iterations;
    gt.resize(n, 0.0);

    THistorySlot& next = history[static_cast<std::size_t>(head)];
    TDoubleVector s(n), y(n);
    double maxStep = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      s[i] = t * d[i];
      y[i] = gt[i] - g[i];
      maxStep = std::max(maxStep, std::fabs(s[i]));
    }
    const double sy = VectorDot(s, y);
    // Only pairs with clearly positive curvature are stored. This keeps Rho finite and positive,
    // which the recursion needs for a descent direction.
    if (sy > 1e-12 * std::sqrt(VectorDot(s, s) * VectorDot(y, y))) {
      next.S = std::move(s);
      next.Y = std::move(y);
      next.Rho = 1.0 / sy;
      head = (head + 1) % kLbfgsHistory;
      count = std::min(count + 1, kLbfgsHistory);
    }

    const double decrease = f - ft;
    if (decrease <= relativeTolerance * std::max(std::fabs(f), 1e-300))
      ++smallCount;
    else
      smallCount = 0;
    x = xt;
    g = gt;
    f = ft;
    // Three small decreases in a row are required, so one short step does not end the fit.
    if (smallCount >= 3) {
      stopReason = "converged (relative decrease)";
      break;
    }
    if (stepTolerance > maxStep) {
      stopReason = "converged (step)";
      break;
    }
  }
  return f;
}
