// The reconstruction pipeline: noise-model passes (the gain estimated from the
// residuals of generated planes), the reliability grading, the edge-defect
// masks, the pipeline's switches and texts, a stop request, and the whole
// pipeline on four generated planes against the generator's truth.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "analyses/MultiFrameSorStart.h"
#include "diffraction/DiffractionFit.h"
#include "diffraction/DiffractionReconstruct.h"
#include "diffraction/DiffractionSolver.h"
#include "imaging/FftService.h"
#include "imaging/KelvoErrors.h"
#include "synth/SynthNoisyPlanes.h"
#include "tests/support/FitSolverSetup.h"
#include "tests/support/TestHelpers.h"
#include "tests/support/TestRun.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

class Pipeline : public TDecimalPointTest {
 protected:
  TTestRun Run;  // the stop and the step texts of the test's calculations
  void SetUp() override {
    TDecimalPointTest::SetUp();
    unsetenv("RODDIER_MP_WARM");
  }
  void TearDown() override {
    unsetenv("RODDIER_MP_WARM");
    Run.Control.SetStepListener(nullptr);
    Run.Control.Reset();
    TDecimalPointTest::TearDown();
  }
};

// 200 mm f/5, 25 % obstruction, 3.76 um pixels binned 2 x 2.
TSynthOptics Optics() {
  TSynthOptics o;
  o.Obstruction = 0.25;
  o.Binning = 2;
  return o;
}

TPupilModel Pupil(int samples = 64) {
  TPupilModel pupil;
  const TSynthOptics o = Optics();
  BuildCircularPupil(pupil, o.ApertureMm, o.Obstruction, o.FocalLengthMm, o.WavelengthNm, samples, 4);
  return pupil;
}

// Options of a quick fit: the pipeline's extras off, a small grid.
// As every caller above the fit hands it in: the start may come from an INTRA/EXTRA pair.
TDiffractionOptions QuickOptions() {
  TDiffractionOptions o = QuickFitOptions(4);
  o.SorStart = SolveSorStartPair;
  return o;
}

// Two small planes at -+1.5 mm.
TMeasurementPlaneArray SmallPlanes(const TSynthPlaneNoise& noise, double enteredGain) {
  TSynthWavefront wf;
  wf.Terms = {{2, 2, 10.0}};
  return SynthMeasurementPlanes(Optics(), wf, {-1.5, 1.5}, noise, 52, enteredGain);
}

// ---- Small functions ------------------------------------------------------

TEST(NoisePasses, DefocusPerMillimetre) {
  const TPupilModel p = Pupil(16);
  // Z(2,0) RMS of a focus shift dz: the sag difference D^2 dz / (8 f^2) is the
  // PV of the defocus term, and PV / RMS of Z(2,0) is 2 sqrt(3).
  EXPECT_NEAR(DefocusPerMm(p), 1e6 * 200.0 * 200.0 / (8 * 1000.0 * 1000.0) / (2 * std::sqrt(3.0)), 1e-9);
}

TEST(NoisePasses, GainModelAndPlanesWithoutGain) {
  TDiffractionOptions o;
  DefaultDiffractionOptions(o);
  EXPECT_FALSE(UsesGainModel(o));
  o.Variance = TDiffractionVarianceModel::dvmGainReadNoise;
  EXPECT_TRUE(UsesGainModel(o));
  o.Variance = TDiffractionVarianceModel::dvmBackground;
  o.Criterion = 1;
  EXPECT_TRUE(UsesGainModel(o));

  TMeasurementPlaneArray planes(4);
  for (auto& p : planes) p.Enabled = true;
  planes[0].Gain = 2.0;
  planes[1].Gain = 0.0;
  planes[2].Gain = -1.0;
  planes[3].Gain = 0.0;
  planes[3].Enabled = false;
  EXPECT_EQ(CountPlanesWithoutGain(planes), 2);
  TNoiseFit fit;
  fit.A = 16.0;
  fit.B = 0.5;
  const TMeasurementPlaneArray g = ApplyEstimatedGain(planes, fit);
  EXPECT_EQ(g[0].Gain, 2.0);  // entered: kept
  EXPECT_EQ(g[1].Gain, 2.0);
  EXPECT_EQ(g[1].ReadNoise, 8.0);
  EXPECT_EQ(g[2].Gain, 2.0);
  EXPECT_EQ(g[3].Gain, 0.0);  // disabled: kept
}

TEST_F(Pipeline, NoiseFitTexts) {
  TNoiseFit f;
  f.Source = "fit residuals";
  f.Verdict = "too few samples";
  EXPECT_EQ(NoiseFitText(f), "fit residuals: not usable (too few samples)");
  f.Valid = true;
  f.A = 25.0;
  f.B = 0.4;
  f.SigmaB = 0.004;
  f.SampleCount = 1234;
  f.BinCount = 12;
  f.MaxLevel = 4567.4;
  EXPECT_EQ(NoiseFitText(f),
            "fit residuals: gain 2.500 +- 0.025 e/ADU, background noise 12.50 e (5.00 ADU), 1234 samples in 12 bins up "
            "to 4567 ADU");
  f.C = 0.0009;
  EXPECT_EQ(NoiseFitText(f),
            "fit residuals: gain 2.500 +- 0.025 e/ADU, background noise 12.50 e (5.00 ADU), 1234 samples in 12 bins up "
            "to 4567 ADU, excess noise 3.0 % of the signal (C 9E-04)");
}

TEST(NoisePasses, NoiseFitChangedLimits) {
  TNoiseFit a, b;
  a.A = b.A = 100;
  a.B = b.B = 1;
  EXPECT_FALSE(NoiseFitChanged(a, b));
  b.B = 1.049;
  EXPECT_FALSE(NoiseFitChanged(a, b));
  b.B = 1.051;
  EXPECT_TRUE(NoiseFitChanged(a, b));
  b.B = 0.949;
  EXPECT_TRUE(NoiseFitChanged(a, b));
  b.B = 1.0;
  b.A = 114;
  EXPECT_FALSE(NoiseFitChanged(a, b));
  b.A = 116;
  EXPECT_TRUE(NoiseFitChanged(a, b));
}

TDiffractionDiagnostics WithChi(std::initializer_list<std::pair<double, double>> zChi) {
  TDiffractionDiagnostics d;
  d.StartAstigmatismNm = d.CommonElongation = kNaN;
  for (const auto& p : zChi) {
    TPlaneDiagnostics pd;
    pd.ZMm = p.first;
    pd.ChiSquarePerDof = p.second;
    d.Planes.push_back(pd);
  }
  return d;
}

TEST(Reliability, OnePlaneDominates) {
  EXPECT_TRUE(OnePlaneDominates(WithChi({{-2, 150}, {2, 12}})));
  EXPECT_FALSE(OnePlaneDominates(WithChi({{-2, 150}, {2, 20}})));
  EXPECT_FALSE(OnePlaneDominates(WithChi({{-2, 90}, {2, 1}})));
  // The focus plane, NaN and non-positive values take no part.
  EXPECT_FALSE(OnePlaneDominates(WithChi({{-2, 150}, {0, 1}, {2, kNaN}, {3, 0}})));
  EXPECT_FALSE(OnePlaneDominates(WithChi({})));
}

TEST(Reliability, AstigmatismMagnitude) {
  TDiffractionDiagnostics d;
  d.ZernikeN = {2, 2, 2, 3};
  d.ZernikeM = {-2, 0, 2, 1};
  d.CoefficientsNm = {3.0, 50.0, -4.0, 7.0};
  EXPECT_DOUBLE_EQ(AstigmatismMagnitude(d), 5.0);
  d.CoefficientsNm.resize(2);  // the shortest array decides
  EXPECT_DOUBLE_EQ(AstigmatismMagnitude(d), 3.0);
}

struct TGradeCase {
  double Beyond, Inside;
  const char* Verdict;
  const char* WarningStart;  // "" = no warning
};

class ReliabilityGrade : public TDecimalPointTest, public ::testing::WithParamInterface<TGradeCase> {};

TEST_P(ReliabilityGrade, TextsAndThresholds) {
  const TGradeCase c = GetParam();
  TDiffractionDiagnostics d = WithChi({{-2, 1.1}, {2, 1.2}});
  ApplyReliabilityVerdict(d, c.Beyond, c.Inside, TDiffractionVarianceModel::dvmGainReadNoise);
  EXPECT_DOUBLE_EQ(d.ReliabilityChangeNm, std::max(c.Beyond, c.Inside));
  EXPECT_EQ(d.Reliability, Fmt("weights x 3 of z > 0 / z < 0 change the wavefront by %s / %s nm RMS (without Z(2,0)): ",
                               FormatFloat("0.0", c.Beyond), FormatFloat("0.0", c.Inside)) +
                               c.Verdict);
  if (std::string(c.WarningStart).empty())
    EXPECT_EQ(d.Warnings, "");
  else
    EXPECT_EQ(d.Warnings, std::string(c.WarningStart) + d.Reliability);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ReliabilityGrade,
    ::testing::Values(TGradeCase{1.0, 5.0, "reliable", ""}, TGradeCase{5.0, 5.01, "caution", "reliability: "},
                      TGradeCase{10.0, 2.0, "caution", "reliability: "},
                      TGradeCase{3.0, 10.01, "UNRELIABLE, use DM / SOR", "RESULT UNRELIABLE, use DM / SOR: "}));

TEST_F(Pipeline, ReliabilityDominatingPlaneAndElongatedDiscs) {
  TDiffractionDiagnostics d = WithChi({{-2, 150}, {2, 12}});
  ApplyReliabilityVerdict(d, 1.0, 1.0, TDiffractionVarianceModel::dvmGainReadNoise);
  EXPECT_EQ(
      d.Reliability,
      "weights x 3 of z > 0 / z < 0 change the wavefront by 1.0 / 1.0 nm RMS (without Z(2,0)): NOT CONCLUSIVE, one "
      "plane dominates the criterion");
  EXPECT_EQ(d.Warnings, "reliability: " + d.Reliability);
  // Balanced weights: a dominating plane does not make the check inconclusive.
  TDiffractionDiagnostics b = WithChi({{-2, 150}, {2, 12}});
  ApplyReliabilityVerdict(b, 1.0, 1.0, TDiffractionVarianceModel::dvmBalanced);
  EXPECT_NE(b.Reliability.find("): reliable"), std::string::npos) << b.Reliability;
  EXPECT_EQ(b.Warnings, "");
  // Discs elongated by 2 % with 9 nm of fitted astigmatism against 2 nm at the start.
  TDiffractionDiagnostics e = WithChi({{-2, 1}, {2, 1}});
  e.ZernikeN = {2, 2};
  e.ZernikeM = {-2, 2};
  e.CoefficientsNm = {0.0, 9.0};
  e.CommonElongation = 0.02;
  e.StartAstigmatismNm = 2.0;
  ApplyReliabilityVerdict(e, 1.0, 2.0, TDiffractionVarianceModel::dvmGainReadNoise);
  EXPECT_EQ(e.Reliability,
            "weights x 3 of z > 0 / z < 0 change the wavefront by 1.0 / 2.0 nm RMS (without Z(2,0)): caution, discs "
            "elongated by 2.0 % with fitted astigmatism 9.0 nm (SOR start 2.0 nm): rough surface / caustics or blur "
            "may be fitted as astigmatism - compare with DM / SOR");
  EXPECT_EQ(e.Warnings, "reliability: " + e.Reliability);
}

TEST_F(Pipeline, ReliabilityNotAvailableWithoutBothSidesOrUserWeights) {
  TMeasurementPlaneArray planes = SmallPlanes({}, 1.0);
  TDiffractionOptions o = QuickOptions();
  int fits = 0;
  Run.Control.SetStepListener([&](const std::string& t) { fits += t.find("reliability check") != std::string::npos; });
  const std::string na = "not available (needs known positions on both sides of the focus and user weights)";
  TMeasurementPlaneArray intraOnly = planes;
  intraOnly[1].Enabled = false;
  TDiffractionDiagnostics d;
  ReliabilityCheck(intraOnly, Pupil(), o, d);
  EXPECT_EQ(d.Reliability, na);
  o.UserWeights = false;
  TDiffractionDiagnostics d2;
  ReliabilityCheck(planes, Pupil(), o, d2);
  EXPECT_EQ(d2.Reliability, na);
  o.UserWeights = true;
  o.PositionMode = 1;
  TDiffractionDiagnostics d3;
  ReliabilityCheck(planes, Pupil(), o, d3);
  EXPECT_EQ(d3.Reliability, na);
  EXPECT_EQ(fits, 0);
  EXPECT_EQ(d3.Warnings, "");
}

TEST(EdgeDefects, MasksDiscsAroundTheDefectPoints) {
  TMeasurementPlaneArray planes(3);
  for (auto& p : planes) p.Image.Assign(20, 16, 1.0);
  planes[2].ValidMask.Assign(20, 16, 1);
  planes[2].ValidMask[0][0] = 0;
  TDiffractionDiagnostics d;
  d.Planes.resize(2);
  d.Planes[0].PlaneIndex = 0;
  d.Planes[1].PlaneIndex = 2;  // plane 1 is not fitted
  d.EdgeDefectX = {0.5};
  d.EdgeDefectY = {0.5};
  d.EdgeDefectImageXY = {5.0, 6.0, 10.0, 8.0};  // point 0 in fitted plane 0, then in fitted plane 1
  d.EdgeDefectPlaneRadius = {2.0, 1.0};
  TMeasurementPlaneArray masked = planes;
  ASSERT_TRUE(MaskEdgeDefectsInPlanes(masked, d));
  int cleared0 = 0, cleared2 = 0;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 20; ++x) {
      const bool in0 = (x - 5.0) * (x - 5.0) + (y - 6.0) * (y - 6.0) <= 4.0;
      EXPECT_EQ(masked[0].ValidMask[y][x], in0 ? 0 : 1) << x << "," << y;
      cleared0 += in0;
      const bool in2 = (x - 10.0) * (x - 10.0) + (y - 8.0) * (y - 8.0) <= 1.0 || (x == 0 && y == 0);
      EXPECT_EQ(masked[2].ValidMask[y][x], in2 ? 0 : 1) << x << "," << y;
      cleared2 += in2;
    }
  EXPECT_EQ(cleared0, 13);
  EXPECT_EQ(cleared2, 6);
  EXPECT_TRUE(masked[1].ValidMask.Empty());
  // A point list that does not match the planes changes nothing.
  d.EdgeDefectImageXY.pop_back();
  TMeasurementPlaneArray untouched = planes;
  EXPECT_FALSE(MaskEdgeDefectsInPlanes(untouched, d));
  EXPECT_TRUE(untouched[0].ValidMask.Empty());
  d.EdgeDefectX.clear();
  EXPECT_FALSE(MaskEdgeDefectsInPlanes(untouched, d));
}

// ---- Fits -----------------------------------------------------------------

// Photon noise at 2.5 e/ADU and 4 e read noise, no gain entered: the gain
// comes out of the residuals of the fit (within 10 %).
TEST_F(Pipeline, GainEstimatedFromTheResiduals) {
  TSynthPlaneNoise noise;
  noise.PhotonNoise = true;
  noise.PeakElectrons = 5000;
  noise.SkyElectrons = 400;
  noise.ReadNoiseE = 4.0;
  noise.GainEPerAdu = 2.5;
  const TMeasurementPlaneArray planes = SmallPlanes(noise, 0.0);
  TDiffractionOptions o = QuickOptions();
  o.Variance = TDiffractionVarianceModel::dvmGainReadNoise;
  o.EstimateGain = true;
  o.MaxIterations = 30;
  // The model sampled finely enough that its error stays below the photon noise.
  o.PixelSubsamples = o.MinPad = 4;
  TWavefrontResult r;
  TDiffractionDiagnostics d;
  NoiseModelPasses(r, planes, Pupil(), o, d);
  std::printf("noise: %s\nstart: %s\n", d.NoiseText.c_str(), d.StartMethod.c_str());
  ASSERT_TRUE(d.GainEstimated) << d.NoiseText << " | " << d.Warnings;
  EXPECT_NEAR(d.EstimatedGain, 2.5, 0.25);
  EXPECT_EQ(d.NoiseText.rfind("gain estimated from the fit residuals for 2 plane(s) without an entered gain: ", 0), 0u)
      << d.NoiseText;
  EXPECT_NE(d.NoiseText.find("; fit 1 (background noise): fit residuals: gain "), std::string::npos) << d.NoiseText;
  EXPECT_NE(d.NoiseText.find("; fit 2 (gain "), std::string::npos) << d.NoiseText;
  const std::string tail = " (diagnostic only)";
  ASSERT_GT(d.NoiseText.size(), tail.size());
  EXPECT_EQ(d.NoiseText.substr(d.NoiseText.size() - tail.size()), tail);
  EXPECT_NE(d.NoiseText.find("; image differences: "), std::string::npos) << d.NoiseText;
  EXPECT_NE(d.StartMethod.find(" fits with the estimated noise, the first from "), std::string::npos);
  EXPECT_TRUE(d.StartMethod.rfind("2 fits", 0) == 0 || d.StartMethod.rfind("3 fits", 0) == 0) << d.StartMethod;
}

TEST_F(Pipeline, EnteredGainMakesOneFitWithoutNoiseTexts) {
  TSynthPlaneNoise noise;
  const TMeasurementPlaneArray planes = SmallPlanes(noise, 1.0);
  TDiffractionOptions o = QuickOptions();
  o.Variance = TDiffractionVarianceModel::dvmGainReadNoise;
  o.EstimateGain = true;
  int fits = 0;
  Run.Control.SetStepListener(
      [&](const std::string& t) { fits += t.rfind("optimisation, radial order 4 of 4", 0) == 0; });
  TWavefrontResult r;
  TDiffractionDiagnostics d;
  NoiseModelPasses(r, planes, Pupil(), o, d);
  EXPECT_EQ(fits, 1);
  EXPECT_EQ(d.NoiseText, "");
  EXPECT_FALSE(d.GainEstimated);
  EXPECT_EQ(d.StartMethod, "given wavefront");
}

TEST_F(Pipeline, NoDiscCheckLeavesThePlaneDiscValuesUnset) {
  const TMeasurementPlaneArray planes = SmallPlanes({}, 1.0);
  TDiffractionOptions o = QuickOptions();
  TWavefrontResult r;
  TDiffractionDiagnostics d;
  Reconstruct(r, planes, Pupil(), o, d);
  EXPECT_EQ(d.PositionsVsDiscs, "");
  ASSERT_EQ(d.Planes.size(), 2u);
  for (const TPlaneDiagnostics& p : d.Planes) {
    EXPECT_TRUE(std::isnan(p.DiscRadiusDataPx));
    EXPECT_TRUE(std::isnan(p.DiscRadiusModelPx));
    EXPECT_EQ(p.DiscScaleFactor, 1.0);
  }
  EXPECT_TRUE(std::isnan(d.ReliabilityChangeNm));
  EXPECT_EQ(d.Reliability, "");
  EXPECT_EQ(d.AmplitudeFromResidualText, "");
  EXPECT_EQ(d.ObstructionUsed, 0.25);
  EXPECT_GT(d.ElapsedMs, 0.0);
}

// A caller that throws the run away when its fits end a certain way (the pair
// kernel, when one plane dominates) gets the same fits without the reliability
// check's refits; otherwise the check runs as without the predicate.
TEST_F(Pipeline, DiscardedRunLeavesOutTheReliabilityCheck) {
  const TMeasurementPlaneArray planes = SmallPlanes({}, 1.0);
  TDiffractionOptions o = QuickOptions();
  o.WeightCheck = true;
  TWavefrontResult plainResult, keptResult, droppedResult;
  TDiffractionDiagnostics plain, kept, dropped;
  Reconstruct(plainResult, planes, Pupil(), o, plain);
  int asked = 0;
  Reconstruct(keptResult, planes, Pupil(), o, kept, [&](const TDiffractionDiagnostics& fit) {
    ++asked;
    EXPECT_EQ(fit.CoefficientsNm, plain.CoefficientsNm);
    return false;
  });
  EXPECT_EQ(asked, 1);
  Reconstruct(droppedResult, planes, Pupil(), o, dropped, [](const TDiffractionDiagnostics&) { return true; });
  EXPECT_FALSE(plain.Reliability.empty());
  EXPECT_EQ(kept.Reliability, plain.Reliability);
  EXPECT_EQ(kept.ReliabilityChangeNm, plain.ReliabilityChangeNm);
  EXPECT_EQ(dropped.Reliability, "");
  EXPECT_TRUE(std::isnan(dropped.ReliabilityChangeNm));
  EXPECT_EQ(dropped.CoefficientsNm, plain.CoefficientsNm);
  EXPECT_EQ(dropped.Evaluations, plain.Evaluations);
}

TEST_F(Pipeline, ScaleModeWithUnknownFocusOffsetOnlyChecks) {
  const TMeasurementPlaneArray planes = SmallPlanes({}, 1.0);
  TDiffractionOptions o = QuickOptions();
  o.DiscScale = 2;
  o.PositionMode = 1;
  TWavefrontResult r;
  TDiffractionDiagnostics d;
  Reconstruct(r, planes, Pupil(), o, d);
  EXPECT_EQ(d.PositionsVsDiscs.rfind("positions from the discs not applied (unknown focus offset / position "
                                     "corrections fit the positions themselves) - only checked; ",
                                     0),
            0u)
      << d.PositionsVsDiscs;
  for (const TPlaneDiagnostics& p : d.Planes) EXPECT_EQ(p.DiscScaleFactor, 1.0);
}

// Planes recorded 0.12 mm further from the focus than entered (a focuser
// whose zero is off): in the unknown-offset mode the fit finds that offset,
// in mm, from the Z(2,0) it takes up; and with the positions fitted against
// their priors, each plane's own error comes back as its correction. Both
// read the fit's defocus per mm of plane shift, so a wrong factor there shows
// in mm although the wavefront stays as good.
TEST_F(Pipeline, KnownFocusOffsetAndPositionErrorsAreFoundInMillimetres) {
  TSynthWavefront wf;
  wf.Terms = {{2, 2, 10.0}};
  const double offset = 0.12;
  {
    TMeasurementPlaneArray planes =
        SynthMeasurementPlanes(Optics(), wf, {-1.5 + offset, 1.5 + offset}, TSynthPlaneNoise{}, 52, 1.0);
    for (std::size_t i = 0; i < planes.size(); ++i)
      SetPlanePosition(planes[i], i == 0 ? -1.5 : 1.5, TPlanePositionSource::ppsExplicit, 0.0);
    TDiffractionOptions o = QuickOptions();
    o.PositionMode = 1;
    o.MaxIterations = 30;
    TWavefrontResult r;
    TDiffractionDiagnostics d;
    Reconstruct(r, planes, Pupil(), o, d);
    // Every plane lies `offset` beyond its entered place, so the focus lies
    // `offset` before the entered zero: the offset of the entered zero from
    // the focus is +offset.
    EXPECT_NEAR(d.FocusOffsetMm, offset, 0.1 * offset);
  }
  {
    const double errors[2] = {+0.10, -0.08};
    TMeasurementPlaneArray planes =
        SynthMeasurementPlanes(Optics(), wf, {-1.5 + errors[0], 1.5 + errors[1]}, TSynthPlaneNoise{}, 52, 1.0);
    for (std::size_t i = 0; i < planes.size(); ++i)
      SetPlanePosition(planes[i], i == 0 ? -1.5 : 1.5, TPlanePositionSource::ppsExplicit, 0.5);
    TDiffractionOptions o = QuickOptions();
    o.FitPlanePositions = true;
    o.MaxIterations = 30;
    TWavefrontResult r;
    TDiffractionDiagnostics d;
    Reconstruct(r, planes, Pupil(), o, d);
    ASSERT_EQ(d.Planes.size(), 2u);
    for (const TPlaneDiagnostics& p : d.Planes) {
      SCOPED_TRACE(p.PlaneIndex);
      EXPECT_NEAR(p.PositionCorrectionMm, errors[p.PlaneIndex], 0.02);
    }
  }
}

struct TWarmCase {
  const char* Env;  // nullptr = unset
  TDiffractionInitialization Start;
  int PositionMode;
  bool Suffix;
};

class WarmPasses : public Pipeline, public ::testing::WithParamInterface<TWarmCase> {};

TEST_P(WarmPasses, StartOfTheSecondPass) {
  const TWarmCase c = GetParam();
  if (c.Env) setenv("RODDIER_MP_WARM", c.Env, 1);
  const TMeasurementPlaneArray planes = SmallPlanes({}, 1.0);
  TDiffractionOptions o = QuickOptions();
  o.Start = c.Start;
  o.PositionMode = c.PositionMode;
  o.RemeasureWithFit = true;  // a second pass
  o.MaxIterations = 2;
  std::string starts;
  Run.Control.SetStepListener([&](const std::string& t) {
    if (t.rfind("SOR start from an INTRA/EXTRA pair", 0) == 0) starts += "|" + t;
  });
  TWavefrontResult r;
  TDiffractionDiagnostics d;
  Reconstruct(r, planes, Pupil(), o, d);
  const std::string suffix = "; further passes from the previous solution";
  const bool hasSuffix = d.StartMethod.size() > suffix.size() &&
                         d.StartMethod.compare(d.StartMethod.size() - suffix.size(), suffix.size(), suffix) == 0;
  EXPECT_EQ(hasSuffix, c.Suffix) << d.StartMethod;
  // Without the warm start every pass searches its own start again.
  const bool automatic = c.Start == TDiffractionInitialization::dinAuto;
  const int searches = static_cast<int>(std::count(starts.begin(), starts.end(), '|'));
  EXPECT_EQ(searches, !automatic ? 0 : (c.Suffix ? 1 : 2)) << starts;
}

INSTANTIATE_TEST_SUITE_P(Switch, WarmPasses,
                         ::testing::Values(TWarmCase{"1", TDiffractionInitialization::dinAuto, 0, true},
                                           TWarmCase{"1", TDiffractionInitialization::dinGiven, 0, false},
                                           TWarmCase{"1", TDiffractionInitialization::dinAuto, 1, false},
                                           TWarmCase{"true", TDiffractionInitialization::dinAuto, 0, false},
                                           TWarmCase{nullptr, TDiffractionInitialization::dinAuto, 0, false}));

TEST_F(Pipeline, StopRequestEndsTheReconstruction) {
  const TMeasurementPlaneArray planes = SmallPlanes({}, 1.0);
  TDiffractionOptions o = QuickOptions();
  o.DiscScale = 1;
  Run.Control.RequestStop();
  TWavefrontResult r;
  TDiffractionDiagnostics d;
  try {
    Reconstruct(r, planes, Pupil(), o, d);
    FAIL() << "no exception";
  } catch (const EDiffractionCancelled& e) {
    EXPECT_STREQ(e.what(), "Calculation stopped by the user.");
  }
}

// ---- The whole pipeline -----------------------------------------------------

// Four planes at -3, -1.5, +1.5 and +3 mm with light photon and read noise.
TMeasurementPlaneArray FourNoisyPlanes(const TSynthWavefront& wf) {
  TSynthPlaneNoise noise;
  noise.PhotonNoise = true;
  noise.PeakElectrons = 50000;
  noise.SkyElectrons = 100;
  noise.ReadNoiseE = 3;
  TMeasurementPlaneArray planes;
  for (double z : {-3.0, -1.5, 1.5, 3.0}) {
    TSynthPlaneNoise n = noise;
    n.Seed = static_cast<std::uint64_t>(100 + 10 * z);
    TMeasurementPlaneArray one = SynthMeasurementPlanes(Optics(), wf, {z}, n, std::fabs(z) > 2 ? 92 : 52, 1.0);
    planes.push_back(one.front());
  }
  return planes;
}

// The full pipeline: every measurement in the discs switched on and used.
TDiffractionOptions EveryMeasurementOptions() {
  TDiffractionOptions o;
  DefaultDiffractionOptions(o);
  o.SorStart = SolveSorStartPair;
  o.Variance = TDiffractionVarianceModel::dvmGainReadNoise;
  o.EstimateGain = true;
  o.OutputRadiusPx = 60;
  o.GridSize = 576;
  o.MinPad = 2;
  o.PixelSubsamples = 2;
  o.MaxIterations = 40;
  o.DiscScale = 1;
  o.ObstructionFromDiscs = o.PupilShapeFromDiscs = o.ObstructionOffsetFromDiscs = 2;
  o.AmplitudeFromResiduals = true;
  o.RemeasureWithFit = o.MaskEdgeDefects = true;
  o.WeightCheck = true;
  return o;
}

// The most work a stop may still let through, in two-dimensional transforms:
// a stop is seen before every plane and every model simulation, so what runs
// on is the simulation already begun, a sum over the 41 wavelengths of the
// band (one transform each), and no more than one more. A stop seen only
// between the stages let 150 to 320 through. Counted in work, not seconds,
// so that a loaded machine cannot fail the test.
constexpr std::int64_t kStopBoundTransforms = 2 * 41;

// A stop requested from another thread 0.3 s into each stage of the
// measurements in the discs (the first, slow stage of the full pipeline) ends
// the reconstruction as a stop in the fit does, and quickly.
class StopInTheDiscs : public Pipeline, public ::testing::WithParamInterface<const char*> {};

TEST_P(StopInTheDiscs, EndsTheReconstructionQuickly) {
  TSynthWavefront wf;
  wf.Terms = {{2, 2, -25.0}, {3, 1, -22.0}, {4, 0, 30.0}};
  const TMeasurementPlaneArray planes = FourNoisyPlanes(wf);
  // A broad band: every model disc is a sum of 41 monochromatic images, as
  // with a colour camera, which makes the measurements slow enough to stop.
  TDiffractionOptions o = EveryMeasurementOptions();
  o.BandNm = 100;
  o.BandSamples = 41;
  o.GridSize = 0;
  const std::string stageStart = GetParam();
  using TSteady = std::chrono::steady_clock;
  std::mutex lock;
  std::condition_variable changed;
  std::string stage, stageAtRequest;
  bool ended = false;
  Run.Control.SetStepListener([&](const std::string& t) {
    std::lock_guard<std::mutex> g(lock);
    stage = t;
    changed.notify_all();
  });
  TSteady::time_point requested{};
  std::int64_t fftsAtRequest = 0;
  std::thread stopper([&] {
    std::unique_lock<std::mutex> g(lock);
    if (!changed.wait_for(g, std::chrono::seconds(60), [&] { return ended || stage.rfind(stageStart, 0) == 0; }) ||
        ended)
      return;
    if (changed.wait_for(g, std::chrono::milliseconds(300), [&] { return ended; })) return;
    stageAtRequest = stage;
    requested = TSteady::now();
    fftsAtRequest = FFTExecutionCount();
    Run.Control.RequestStop();
  });
  std::string what;
  bool cancelled = false;
  try {
    TWavefrontResult r;
    TDiffractionDiagnostics d;
    Reconstruct(r, planes, Pupil(), o, d);
  } catch (const EDiffractionCancelled& e) {
    cancelled = true;
    what = e.what();
  } catch (const std::exception& e) {
    what = e.what();
  }
  const TSteady::time_point finished = TSteady::now();
  const std::int64_t fftsAfterRequest = FFTExecutionCount() - fftsAtRequest;
  {
    std::lock_guard<std::mutex> g(lock);
    ended = true;
    changed.notify_all();
  }
  stopper.join();
  Run.Control.SetStepListener(nullptr);
  ASSERT_TRUE(cancelled) << "the reconstruction ended without the stop: " << what;
  EXPECT_EQ(what, "Calculation stopped by the user.");
  // The request landed in the measurements in the discs, not in the fit.
  EXPECT_TRUE(stageAtRequest.rfind("measuring", 0) == 0 || stageAtRequest.rfind("checking", 0) == 0) << stageAtRequest;
  const double seconds = std::chrono::duration<double>(finished - requested).count();
  std::printf("stop requested during \"%s\", reconstruction ended %.2f s and %lld transforms later\n",
              stageAtRequest.c_str(), seconds, static_cast<long long>(fftsAfterRequest));
  EXPECT_LE(fftsAfterRequest, kStopBoundTransforms);
}

INSTANTIATE_TEST_SUITE_P(Stage, StopInTheDiscs,
                         ::testing::Values("checking the plane positions", "measuring the central obstruction",
                                           "measuring the shape of the pupil edge",
                                           "measuring the offset of the obstruction"));

// Four planes at -3, -1.5, +1.5 and +3 mm with 42 modes up to order 8, light
// photon and read noise, every measurement switched on (positions checked
// against the discs, obstruction, edge shape and offset measured and used,
// second pass with the measured pupil and masked edge defects, pupil amplitude
// from the even residual, reliability check), warm later passes: every
// coefficient of order 8 or below within 1 nm of the truth.
TEST_F(Pipeline, FourPlanesWithEveryMeasurementWithinOneNanometre) {
  setenv("RODDIER_MP_WARM", "1", 1);
  TSynthWavefront wf;
  wf.Terms = {{2, -2, 18.0}, {2, 2, -25.0}, {3, -1, 15.0}, {3, 1, -22.0}, {2, 0, 12.0},  {3, -3, 10.0}, {3, 3, -14.0},
              {4, 0, 30.0},  {4, 2, -12.0}, {4, -2, 11.0}, {5, 1, 10.0},  {6, 0, -16.0}, {4, 4, 13.0},  {8, 0, 10.0}};
  const TMeasurementPlaneArray planes = FourNoisyPlanes(wf);
  const TDiffractionOptions o = EveryMeasurementOptions();
  std::string progress;
  Run.Control.SetStepListener([&](const std::string& t) {
    if (t.find("order 8 of 8") == std::string::npos && t.rfind("multi-start", 0) != 0) progress += t + "\n";
  });
  TWavefrontResult r;
  TDiffractionDiagnostics d;
  const auto t0 = std::chrono::steady_clock::now();
  Reconstruct(r, planes, Pupil(), o, d);
  std::printf("reconstruction: %.1f s, %d evaluations\n%s",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), d.Evaluations,
              progress.c_str());
  std::printf("positions: %s\nobstruction: %s\nedge: %s\noffset: %s\namplitude: %s\nreliability: %s\nstart: "
              "%s\nwarnings: %s\n",
              d.PositionsVsDiscs.c_str(), d.ObstructionFromDiscsText.c_str(), d.PupilEdgeFromDiscsText.c_str(),
              d.ObstructionOffsetText.c_str(), d.AmplitudeFromResidualText.c_str(), d.Reliability.c_str(),
              d.StartMethod.c_str(), d.Warnings.c_str());
  TSynthWavefrontModel model(wf, Optics().Obstruction);
  const double c = (r.Mask.Width() - 1) * 0.5;
  std::map<std::pair<int, int>, double> truth;
  for (const TSynthZernikeTerm& z : model.FitOnMask(r.Mask, c, c, (r.Mask.Width() - 5) * 0.5, 8))
    truth[{z.N, z.M}] = z.ValueNm;
  int compared = 0;
  double largest = 0, squares = 0;
  for (const TZernikeCoefficient& z : r.Coefficients) {
    if (z.N < 2 || z.N > 8) continue;
    const auto it = truth.find({z.N, z.M});
    ASSERT_NE(it, truth.end());
    std::printf("four planes: %d %+d truth %8.3f fit %8.3f\n", z.N, z.M, it->second, z.ValueNm);
    EXPECT_NEAR(z.ValueNm, it->second, 1.0) << "Z(" << z.N << "," << z.M << ")";
    largest = std::max(largest, std::fabs(z.ValueNm - it->second));
    squares += (z.ValueNm - it->second) * (z.ValueNm - it->second);
    ++compared;
  }
  EXPECT_EQ(compared, 42);
  std::printf("four planes: largest difference %.3f nm, RMS %.3f nm\nresidual symmetry: %s\nedge defects: %s\n",
              largest, std::sqrt(squares / std::max(compared, 1)), d.ResidualSymmetry.c_str(), d.EdgeDefects.c_str());
  // The residual-symmetry check ran on both sides of the focus and its
  // amplitude pass judged the even residual.
  EXPECT_EQ(d.ResidualSymmetry.rfind("even (common to both sides: ", 0), 0u) << d.ResidualSymmetry;
  EXPECT_EQ(d.AmplitudeFromResidualText.find("not available"), std::string::npos) << d.AmplitudeFromResidualText;
  // Every measurement ran and left its text.
  EXPECT_FALSE(d.PositionsVsDiscs.empty());
  EXPECT_FALSE(d.ObstructionFromDiscsText.empty());
  EXPECT_FALSE(d.PupilEdgeFromDiscsText.empty());
  EXPECT_FALSE(d.ObstructionOffsetText.empty());
  EXPECT_FALSE(d.AmplitudeFromResidualText.empty());
  EXPECT_EQ(d.Reliability.rfind("weights x 3 of z > 0 / z < 0 change the wavefront by ", 0), 0u) << d.Reliability;
  EXPECT_FALSE(std::isnan(d.ReliabilityChangeNm));
  EXPECT_NEAR(d.ObstructionUsed, 0.25, 0.02);
  EXPECT_NE(progress.find("second pass with the measured pupil ..."), std::string::npos);
  EXPECT_NE(progress.find("reliability check: plane weights 2 of 2 ..."), std::string::npos);
  ASSERT_EQ(d.Planes.size(), 4u);
  // The +-3 mm discs (40 px radius) are compared with the model, the +-1.5 mm
  // ones lie below the 20 px limit.
  for (const TPlaneDiagnostics& p : d.Planes) {
    if (std::fabs(p.ZMm) > 2) {
      EXPECT_NEAR(p.DiscScaleFactor, 1.0, 0.02) << p.Name;
      EXPECT_GT(p.DiscRadiusDataPx, 30.0) << p.Name;
    } else {
      EXPECT_TRUE(std::isnan(p.DiscRadiusDataPx)) << p.Name;
    }
  }
}

}  // namespace
