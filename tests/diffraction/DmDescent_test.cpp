// The gradient stage of the diffraction-model fit: its adjoint gradient
// against central differences of the objective itself, and the descent
// reaching the objective's minimum from an SOR start that reads the spherical
// aberration far too low.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "diffraction/RoddierDm.h"
#include "diffraction/RoddierDmDescent.h"
#include "diffraction/RoddierDmSearch.h"
#include "imaging/WorkerPool.h"
#include "roddier/RoddierZernike.h"
#include "tests/diffraction/DmPairFixture.h"
#include "tests/roddier/CoefficientLookup.h"

namespace {

// A search state as the fit builds it, on a small pair.
void PrepareState(const TDmPair& p, TDmSearchState& st) {
  TAdvancedOptions o = DmTestOptions();
  o.ZernikeOrder = 4;
  // Each plane at its own distance: the two planes' tables differ, and the
  // adjoint must follow each.
  o.PlaneGeometry = TDmPlaneGeometry::dpgExact;
  MaskSampleIndices(DmSearchMask(p.Mask), st.Xs, st.Ys);
  NormaliseFlux(st.ObsIntra, p.Intra, p.Mask);
  NormaliseFlux(st.ObsExtra, p.Extra, p.Mask);
  int grid = 0, precise = 0;
  double step = 0;
  std::string err, label;
  bool fallback = false;
  PlanDmFftGrid(err, p.Intra.Width(), p.Intra.Height(), p.Instrument, p.Geometry, o, grid, precise, step, label,
                fallback);
  ASSERT_TRUE(err.empty()) << err;
  BuildSimContext(st.Ctx, p.Intra.Width(), p.Intra.Height(), p.Mask, p.Geometry, p.Instrument, grid, step, 1, o, true);
  BuildDmModes(st.Modes, p.Mask, o.ZernikeOrder, true, st.Xs, st.Ys);
  st.W = TDoubleImage(p.Intra.Width(), p.Intra.Height(), 0.0);
  EXPECT_LT(st.Ctx.Planes[0].DistanceMm, p.Instrument.FocalLengthMm);
  EXPECT_GT(st.Ctx.Planes[1].DistanceMm, p.Instrument.FocalLengthMm);
}

// A map away from the minimum, so that every gradient component is well above rounding.
TDoubleImage OffTheMinimum(const TDmSearchState& st) {
  TDoubleImage map = st.W;
  AddScaledMode(map, st.Modes[0], 12.0, st.Xs, st.Ys);
  AddScaledMode(map, st.Modes[4], -9.0, st.Xs, st.Ys);
  return map;
}

TEST(DmDescent, AdjointGradientIsTheDerivativeOfTheObjective) {
  const TDmPair p = MakeDmPair(TDmScope::Newtonian200, {{2, 2, 25}, {3, 1, -15}, {4, 0, 40}}, 96, 11, 0.9);
  TDmSearchState st;
  PrepareState(p, st);
  const TDoubleImage map = OffTheMinimum(st);
  TDmGradientModel model(st, st.Modes);
  std::vector<double> g;
  double fi = 0, fe = 0;
  const double f = model.Evaluate(map, &g, &fi, &fe);
  // The objective agrees with the model's own evaluation.
  double si = 0, se = 0;
  EXPECT_NEAR(f, DmObjective(st.Ctx, map, st.ObsIntra, st.ObsExtra, si, se), 1e-12 * f);
  EXPECT_NEAR(fi, si, 1e-12 * f);
  ASSERT_EQ(g.size(), st.Modes.size() + TDmGradientModel::kShiftParameters);
  double largest = 0;
  for (double v : g) largest = std::max(largest, std::fabs(v));
  const double h = 1e-3;  // nm
  for (std::size_t j = 0; j < st.Modes.size(); ++j) {
    TDoubleImage plus = map, minus = map;
    AddScaledMode(plus, st.Modes[j], h, st.Xs, st.Ys);
    AddScaledMode(minus, st.Modes[j], -h, st.Xs, st.Ys);
    const double numeric = (model.Evaluate(plus, nullptr) - model.Evaluate(minus, nullptr)) / (2 * h);
    EXPECT_NEAR(g[j], numeric, 1e-4 * largest + 1e-3 * std::fabs(numeric))
        << "mode (" << st.Modes[j].N << "," << st.Modes[j].M << ")";
  }
  // EXTRA's own tilt, from a shift already under way.
  const double shift[2] = {7.0, -4.0};
  model.SetExtraShift(shift[0], shift[1]);
  model.Evaluate(map, &g);
  for (int k = 0; k < 2; ++k) {
    double plus[2] = {shift[0], shift[1]}, minus[2] = {shift[0], shift[1]};
    plus[k] += h;
    minus[k] -= h;
    model.SetExtraShift(plus[0], plus[1]);
    const double fp = model.Evaluate(map, nullptr);
    model.SetExtraShift(minus[0], minus[1]);
    const double fm = model.Evaluate(map, nullptr);
    const double numeric = (fp - fm) / (2 * h);
    EXPECT_NEAR(g[st.Modes.size() + k], numeric, 1e-4 * largest + 1e-3 * std::fabs(numeric)) << "shift " << k;
    EXPECT_GT(std::fabs(numeric), 1e-3 * largest) << "the shift must move the objective";
  }
}

// The evaluation's loops run on the pool in fixed blocks: a model evaluated
// inside a pool item (where its loops run serially on one thread) gives the
// bits of one evaluated on the whole pool, blur fit, objective and gradient.
TEST(DmDescent, PooledEvaluationGivesTheBitsOfASerialOne) {
  const TDmPair p = MakeDmPair(TDmScope::Newtonian200, {{2, 2, 25}, {3, 1, -15}, {4, 0, 40}}, 96, 11, 0.9);
  TDmSearchState st;
  PrepareState(p, st);
  const TDoubleImage map = OffTheMinimum(st);
  struct TRun {
    double f = 0, fi = 0, fe = 0, blur[2] = {0, 0};
    std::vector<double> g;
  };
  auto run = [&](TRun& r) {
    TDmGradientModel model(st, st.Modes);
    model.SetExtraShift(3.0, -2.0);
    model.FitBlur(map, 4.0);
    r.blur[0] = model.Blur(0);
    r.blur[1] = model.Blur(1);
    r.f = model.Evaluate(map, &r.g, &r.fi, &r.fe);
  };
  TRun pooled, serial;
  run(pooled);
  ParallelFor(2, [&](int i) {
    if (i == 0) run(serial);
  });
  ASSERT_GT(pooled.blur[0], 0.0) << "the pair's seeing gives each plane a blur";
  EXPECT_EQ(serial.blur[0], pooled.blur[0]);
  EXPECT_EQ(serial.blur[1], pooled.blur[1]);
  EXPECT_EQ(serial.f, pooled.f);
  EXPECT_EQ(serial.fi, pooled.fi);
  EXPECT_EQ(serial.fe, pooled.fe);
  EXPECT_EQ(serial.g, pooled.g);
}

// Registration centres each frame on its own disc, cut on whole pixels: INTRA
// and EXTRA then lie wherever their remainders put them, not where one tilt
// of the wavefront would put both. The descent places EXTRA by a tilt of its
// own, so a pair whose EXTRA is cut a pixel off reads the same coma.
TEST(DmDescent, AnOffsetOfOnePlaneIsNotReadAsComa) {
  const TDmPair base = MakeDmPair(TDmScope::Newtonian200, {{3, 1, 12}, {3, -1, -8}, {4, 0, 20}}, 96, 11, 0.9);
  for (const double offset : {0.0, 1.0}) {
    TDmPair p = base;
    // A whole pixel: an exact copy, nothing interpolated.
    if (offset > 0) {
      const int n = p.Extra.Width();
      ResampleCentred(p.Extra, base.Extra, (n - 1) / 2.0 + offset, (n - 1) / 2.0 - offset, 1, n, true);
    }
    TDmSearchState st;
    PrepareState(p, st);
    TDmDescentReport report;
    RunDmDescent(st, st.Modes, 300, report);
    EXPECT_TRUE(report.Converged) << "offset " << offset;
    TWavefrontResult refit, start;
    TAdvancedOptions o = DmTestOptions();
    o.ZernikeOrder = 4;
    RefitDmResult(st.W, p.Mask, o, start, refit);
    for (const TSynthZernikeTerm& t : p.Truth) {
      if (t.N != 3 || std::abs(t.M) != 1) continue;
      EXPECT_NEAR(ValueOf(refit.Coefficients, t.N, t.M), t.ValueNm, 0.5)
          << "EXTRA offset " << offset << " px, mode (" << t.N << "," << t.M << ")";
    }
  }
}

TEST(DmDescent, ReachesTheMinimumFromAStartFarOff) {
  const TDmPair p = MakeDmPair(TDmScope::Newtonian200, {{2, 2, 25}, {3, 1, -15}, {4, 0, 40}}, 96, 11, 0.9);
  TDmSearchState st;
  PrepareState(p, st);
  // The SOR road reads such figures 15 to 40 % low: start at 60 % of the truth.
  for (const TSynthZernikeTerm& t : p.Truth)
    for (const TMode& m : st.Modes)
      if (m.N == t.N && m.M == t.M && t.N >= 2) AddScaledMode(st.W, m, 0.6 * t.ValueNm, st.Xs, st.Ys);
  TDmDescentReport report;
  RunDmDescent(st, st.Modes, 100, report);
  EXPECT_TRUE(report.Converged);
  EXPECT_LT(report.ObjectiveEnd, 0.2 * report.ObjectiveStart);
  EXPECT_DOUBLE_EQ(report.ObjectiveEnd, st.F);
  TWavefrontResult refit;
  TAdvancedOptions o = DmTestOptions();
  o.ZernikeOrder = 4;
  TWavefrontResult start;
  RefitDmResult(st.W, p.Mask, o, start, refit);
  for (const TSynthZernikeTerm& t : p.Truth) {
    if (t.N < 2 || (t.N == 2 && t.M == 0) || t.N > 4) continue;
    EXPECT_NEAR(ValueOf(refit.Coefficients, t.N, t.M), t.ValueNm, std::max(1.5, 0.04 * std::fabs(t.ValueNm)))
        << "(" << t.N << "," << t.M << ")";
  }
}

}  // namespace
