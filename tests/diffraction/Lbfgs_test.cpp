// The minimiser against functions with known minima and its stop conditions.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "diffraction/DiffractionLbfgs.h"
#include "diffraction/DiffractionSolver.h"
#include "imaging/KelvoErrors.h"
#include "tests/support/TestRun.h"

namespace {

double Rosenbrock(const TDoubleVector& x, TDoubleVector& g) {
  const double a = 1.0 - x[0], b = x[1] - x[0] * x[0];
  g.assign(2, 0.0);
  g[0] = -2.0 * a - 400.0 * x[0] * b;
  g[1] = 200.0 * b;
  return a * a + 100.0 * b * b;
}

struct RunResult {
  double F = 0;
  int Iterations = 0, Evaluations = 0;
  std::string Reason;
};

RunResult Minimise(const TObjectiveFunction& f, TDoubleVector& x, int maxIt, double step = 1.0, double rel = 0.0,
                   double stepTol = 0.0) {
  RunResult r;
  r.F = LbfgsMinimize(f, x, maxIt, step, rel, stepTol, r.Iterations, r.Evaluations, r.Reason);
  return r;
}

TEST(Lbfgs, RosenbrockFromTheClassicStart) {
  TDoubleVector x{-1.2, 1.0};
  int calls = 0;
  RunResult r = Minimise(
      [&](const TDoubleVector& v, TDoubleVector& g) {
        EXPECT_TRUE(g.empty());
        ++calls;
        return Rosenbrock(v, g);
      },
      x, 500, 0.1, 1e-15, 1e-12);
  EXPECT_NEAR(x[0], 1.0, 1e-6);
  EXPECT_NEAR(x[1], 1.0, 1e-6);
  EXPECT_LT(r.F, 1e-12);
  EXPECT_EQ(r.Evaluations, calls);
  EXPECT_LT(r.Iterations, 200);
}

// f = sum_i c_i (x_i - m_i)^2 with condition number 10: the quasi-Newton
// direction reaches the minimum to 1e-6 in about 2n unit steps, where steepest
// descent with the same line search needs hundreds.
TEST(Lbfgs, QuadraticTenDimensionsInAboutNIterations) {
  const int n = 10;
  TDoubleVector c(n), m(n);
  for (int i = 0; i < n; ++i) {
    c[i] = std::pow(10.0, i / 9.0);
    m[i] = 0.5 * i - 2.0;
  }
  auto f = [&](const TDoubleVector& x, TDoubleVector& g) {
    g.assign(n, 0.0);
    double s = 0;
    for (int i = 0; i < n; ++i) {
      s += c[i] * (x[i] - m[i]) * (x[i] - m[i]);
      g[i] = 2.0 * c[i] * (x[i] - m[i]);
    }
    return s;
  };
  TDoubleVector x(n, 1.0);
  RunResult r = Minimise(f, x, 2 * n + 2, 1.0, 0.0, 0.0);
  for (int i = 0; i < n; ++i) EXPECT_NEAR(x[i], m[i], 1e-6) << i;
  EXPECT_EQ(r.Reason, "iteration limit");
  EXPECT_LE(r.Evaluations, 2 * n + 6);  // nearly every unit step is accepted
}

TEST(Lbfgs, NoVariables) {
  TDoubleVector x;
  RunResult r = Minimise(
      [](const TDoubleVector&, TDoubleVector& g) {
        g.clear();
        return 7.5;
      },
      x, 100);
  EXPECT_EQ(r.F, 7.5);
  EXPECT_EQ(r.Reason, "no variables");
  EXPECT_EQ(r.Iterations, 0);
  EXPECT_EQ(r.Evaluations, 1);
}

TEST(Lbfgs, IterationLimitZeroAndNegative) {
  for (int limit : {0, -3}) {
    TDoubleVector x{-1.2, 1.0};
    RunResult r = Minimise(Rosenbrock, x, limit);
    EXPECT_EQ(r.Reason, "iteration limit");
    EXPECT_EQ(r.Evaluations, 1);
    EXPECT_EQ(x[0], -1.2);
    EXPECT_EQ(x[1], 1.0);
    EXPECT_DOUBLE_EQ(r.F, 24.2);
  }
  TDoubleVector x{-1.2, 1.0};
  RunResult r = Minimise(Rosenbrock, x, 5, 0.1);
  EXPECT_EQ(r.Reason, "iteration limit");
  EXPECT_EQ(r.Iterations, 5);
  EXPECT_LT(r.F, 24.2);
}

TEST(Lbfgs, ZeroGradientAtTheMinimum) {
  TDoubleVector x{2.0, -1.0};
  RunResult r = Minimise(
      [](const TDoubleVector& v, TDoubleVector& g) {
        g = {2.0 * (v[0] - 2.0), 2.0 * (v[1] + 1.0)};
        return (v[0] - 2.0) * (v[0] - 2.0) + (v[1] + 1.0) * (v[1] + 1.0);
      },
      x, 50);
  EXPECT_EQ(r.Reason, "zero gradient");
  EXPECT_EQ(r.Evaluations, 1);
  EXPECT_EQ(r.Iterations, 0);
}

TEST(Lbfgs, NaNEverywhereButTheStart) {
  TDoubleVector x{0.0, 4.0};
  TDoubleVector steps;
  int calls = 0;
  RunResult r = Minimise(
      [&](const TDoubleVector& v, TDoubleVector& g) {
        g = {1.0, 0.0};
        if (++calls == 1) return 1.0;
        steps.push_back(-v[0]);  // gradient of norm 1, initial step 1: the trial point is -t
        return std::numeric_limits<double>::quiet_NaN();
      },
      x, 50);
  EXPECT_EQ(r.Reason, "line search failed (minimum within rounding)");
  EXPECT_EQ(r.Evaluations, 32);
  EXPECT_EQ(r.Iterations, 0);
  EXPECT_EQ(r.F, 1.0);
  EXPECT_EQ(x[0], 0.0);
  EXPECT_EQ(x[1], 4.0);
  ASSERT_EQ(steps.size(), 31u);
  for (int k = 0; k < 31; ++k) EXPECT_NEAR(steps[k], std::pow(0.1, k), 1e-12 * std::pow(0.1, k)) << k;
}

// Thirty accepted iterations on a 40-D quadratic store far more than 8 pairs;
// the ring must keep working (a wrong slot index breaks the descent).
TEST(Lbfgs, HistoryRingWrapsAround) {
  const int n = 40;
  auto f = [&](const TDoubleVector& x, TDoubleVector& g) {
    g.assign(n, 0.0);
    double s = 0;
    for (int i = 0; i < n; ++i) {
      const double c = 1.0 + i;
      s += c * x[i] * x[i];
      g[i] = 2.0 * c * x[i];
    }
    return s;
  };
  TDoubleVector x(n, 1.0);
  RunResult r = Minimise(f, x, 400, 1.0, 0.0, 1e-12);
  EXPECT_GT(r.Iterations, kLbfgsHistory + 1);
  for (int i = 0; i < n; ++i) EXPECT_NEAR(x[i], 0.0, 1e-8) << i;
  // The run costs little more than one evaluation per iteration.
  EXPECT_LT(r.Evaluations, 2 * r.Iterations + 2);
}

// A non-convex function (negative curvature along x_1 near the start) gives pairs
// with s.y <= 0 that must be skipped; the run still reaches a minimum.
TEST(Lbfgs, NonConvexPairsAreSkipped) {
  auto f = [](const TDoubleVector& v, TDoubleVector& g) {
    // Double well in x, quadratic in y: minima at x = +-1, y = 0.
    g = {4.0 * v[0] * (v[0] * v[0] - 1.0), 2.0 * v[1]};
    return (v[0] * v[0] - 1.0) * (v[0] * v[0] - 1.0) + v[1] * v[1];
  };
  TDoubleVector x{0.05, 2.0};
  RunResult r = Minimise(f, x, 200, 0.5, 0.0, 1e-12);
  EXPECT_NEAR(std::fabs(x[0]), 1.0, 1e-6);
  EXPECT_NEAR(x[1], 0.0, 1e-6);
  EXPECT_LT(r.F, 1e-10);
}

TEST(Lbfgs, RelativeDecreaseStopsFlatRuns) {
  TDoubleVector x{-1.2, 1.0};
  RunResult r = Minimise(Rosenbrock, x, 1000, 0.1, 0.5, 0.0);
  EXPECT_EQ(r.Reason, "converged (relative decrease)");
  TDoubleVector y{-1.2, 1.0};
  RunResult s = Minimise(Rosenbrock, y, 1000, 0.1, 0.0, 1e9);
  EXPECT_EQ(s.Reason, "converged (step)");
  EXPECT_EQ(s.Iterations, 1);
}

TEST(Lbfgs, CancelInTheLineSearch) {
  TTestRun Run;
  TDoubleVector x{-1.2, 1.0};
  int calls = 0;
  auto f = [&](const TDoubleVector& v, TDoubleVector& g) {
    ++calls;
    const double value = Rosenbrock(v, g);
    if (calls == 3) Run.Control.RequestStop();  // during the line search of some iteration
    return value;
  };
  EXPECT_THROW(Minimise(f, x, 100, 0.1), EDiffractionCancelled);
  EXPECT_EQ(calls, 3);  // the next trial was not evaluated
  EXPECT_TRUE(std::isfinite(x[0]));
}

TEST(Lbfgs, ExceptionsOfTheObjectivePassThrough) {
  TDoubleVector x{1.0};
  int calls = 0;
  auto f = [&](const TDoubleVector& v, TDoubleVector& g) {
    if (++calls == 2) throw EKelvoError("boom");
    g = {2.0 * v[0]};
    return v[0] * v[0];
  };
  EXPECT_THROW(Minimise(f, x, 10), EKelvoError);
  EXPECT_EQ(x[0], 1.0);
}

}  // namespace
