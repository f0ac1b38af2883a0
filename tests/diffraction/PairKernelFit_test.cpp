// The multi-plane pair kernel on generated pairs: every coefficient against
// the generator's truth (and against the SOR road of the same pair), the raw
// frame road, the option preset switches, the texts and the failures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "analyses/MultiFrameSorStart.h"
#include "diffraction/DiffractionPairKernel.h"
#include "diffraction/DiffractionReconstruct.h"
#include "diffraction/DiffractionSolver.h"
#include "imaging/KelvoErrors.h"
#include "roddier/RoddierCore_Advanced.h"
#include "roddier/RoddierPipeline.h"
#include "synth/SynthFresnelPlanes.h"
#include "synth/SynthNoisyPlanes.h"
#include "tests/support/TestHelpers.h"
#include "tests/support/TestRun.h"

namespace {

const char* const kSwitches[] = {
    "RODDIER_MP_KERNEL_DISCSCALE", "RODDIER_MP_KERNEL_OBSTR",       "RODDIER_MP_KERNEL_SHAPE",
    "RODDIER_MP_KERNEL_OFFSET",    "RODDIER_MP_KERNEL_BLUR",        "RODDIER_MP_KERNEL_AMP",
    "RODDIER_MP_KERNEL_DEFECTS",   "RODDIER_MP_KERNEL_CHECK",       "RODDIER_MP_WARM",
    "RODDIER_MP_KERNEL_WARM",      "RODDIER_MP_KERNEL_PROPAGATION", "RODDIER_MP_KERNEL_EXACT"};

class PairKernel : public TDecimalPointTest {
 protected:
  TTestRun Run;  // the stop and the step texts of the test's calculations
  void SetUp() override {
    TDecimalPointTest::SetUp();
    for (const char* s : kSwitches) unsetenv(s);
  }
  void TearDown() override {
    for (const char* s : kSwitches) unsetenv(s);
    Run.Control.Reset();
    Run.Control.SetStepListener(nullptr);
    TDecimalPointTest::TearDown();
  }
};

// 200 mm f/8, 25 % obstruction, 550 nm, 6 um pixels, 2 mm on each side of
// focus: discs 42 px across on a 96 px frame (large enough for the measurements
// in the discs, small enough for a 512 point FFT), W020 about 7 waves.
TSynthOptics PairOptics() {
  TSynthOptics o;
  o.FocalLengthMm = 1600;
  o.Obstruction = 0.25;
  o.PixelSizeUm = 6.0;
  o.DefocusMm = 2.0;
  return o;
}

constexpr int kFrame = 96;

TAdvancedOptions KernelOptions(int order) {
  TSolverSettings settings;
  DefaultSolverSettings(settings);
  settings.ZernikeOrder = order;
  TAdvancedOptions o;
  SolverSettingsToOptions(o, settings);
  o.PairKernel = 1;
  o.RemoveTilt = o.RemoveDefocus = o.RemoveComa = o.RemoveAstigmatism = o.RemoveSpherical = false;
  return o;
}

std::map<std::pair<int, int>, double> Truth(const TSynthWavefront& wf, const TWavefrontResult& r,
                                            const TSynthPreparedPair& p, int order) {
  TSynthWavefrontModel model(wf, PairOptics().Obstruction);
  const double c = (r.Mask.Width() - 1) * 0.5;
  std::map<std::pair<int, int>, double> t;
  for (const TSynthZernikeTerm& z : model.FitOnMask(r.Mask, c, c, p.DiscRadiusPx, order)) t[{z.N, z.M}] = z.ValueNm;
  return t;
}

double Coefficient(const TWavefrontResult& r, int n, int m) {
  for (const TZernikeCoefficient& z : r.Coefficients)
    if (z.N == n && z.M == m) return z.ValueNm;
  return NAN;
}

TWavefrontResult SorRoad(const TSynthPreparedPair& p, int order) {
  TWavefrontResult r;
  TPairSolveOptions solve;
  solve.Relaxation = 1.8;
  solve.ZernikeOrder = order;
  solve.RemoveTilt = solve.RemoveDefocus = false;
  SolveRoddierPair(r, p.Intra, p.Extra, p.Mask, p.Geometry.MapScaleNm, solve);
  return r;
}

struct TSphericalCase {
  double SphericalNm;
  const char* Label;
  bool DiscCheckOnly;  // RODDIER_MP_KERNEL_DISCSCALE = "0": positions only checked, not scaled
};

class PairKernelSpherical : public PairKernel, public ::testing::WithParamInterface<TSphericalCase> {};

// A quarter wave PV of spherical aberration (41 nm RMS of Z(4,0)) of either
// sign, with astigmatism and coma: the kernel reads every coefficient within
// 1 nm or 2 %; the SOR road of the same pair reads the spherical low. With the
// positions scaled to the discs (the preset) the spherical aberration, which
// moves the disc edges, shifts the focus the discs imply, so Z(2,0) is then
// relative to that focus and is compared only when the positions are checked.
TEST_P(PairKernelSpherical, EveryCoefficientWithinOneNanometreOrTwoPercent) {
  const TSphericalCase c = GetParam();
  if (c.DiscCheckOnly) setenv("RODDIER_MP_KERNEL_DISCSCALE", "0", 1);
  TSynthWavefront wf;
  wf.Terms = {{4, 0, c.SphericalNm}, {2, 2, 12.0}, {2, -2, -8.0}, {3, 1, -10.0}, {3, -1, 6.0}};
  TSynthPlaneNoise noise;
  const TSynthPreparedPair p = SynthPreparedPair(PairOptics(), wf, kFrame, noise);
  const int order = 6;
  TWavefrontResult result;
  TAdvancedDiagnostics diag;
  TPairRawImages raw;
  InitPairRawImages(raw);
  RunPairAnalysis(result, p.Intra, p.Extra, p.Mask, p.Instrument, p.Geometry, KernelOptions(order), raw, diag,
                  SolveSorStartPair);
  std::printf("%s: %s\n", c.Label, diag.Message.c_str());
  const TWavefrontResult sor = SorRoad(p, order);
  const auto truth = Truth(wf, result, p, order);
  int compared = 0;
  std::printf("%s:  n  m    truth   kernel      SOR\n", c.Label);
  for (const TZernikeCoefficient& z : result.Coefficients) {
    if (z.N < 2) continue;
    const auto it = truth.find({z.N, z.M});
    ASSERT_NE(it, truth.end()) << z.N << "," << z.M;
    std::printf("%s: %2d %+2d %8.2f %8.2f %8.2f\n", c.Label, z.N, z.M, it->second, z.ValueNm,
                Coefficient(sor, z.N, z.M));
    if (z.N == 2 && z.M == 0 && !c.DiscCheckOnly) continue;
    EXPECT_NEAR(z.ValueNm, it->second, std::max(1.0, 0.02 * std::fabs(it->second))) << "Z(" << z.N << "," << z.M << ")";
    ++compared;
  }
  EXPECT_EQ(compared, c.DiscCheckOnly ? 25 : 24);
  EXPECT_EQ(diag.SearchMethod, "L-BFGS (joint fit of the pair)");
  EXPECT_EQ(diag.Backend.rfind("multi-plane kernel, ", 0), 0u) << diag.Backend;
  EXPECT_EQ(diag.GridProfileLabel.rfind("multi-plane plan: ", 0), 0u) << diag.GridProfileLabel;
  EXPECT_EQ(diag.Message.rfind("multi-plane kernel (prepared pair images): z -2.000 / +2.000 mm, start ", 0), 0u)
      << diag.Message;
  // The residual symmetry of the final fit: the even and odd parts of the pair.
  EXPECT_NE(diag.Message.find(", residual even / odd "), std::string::npos) << diag.Message;
  EXPECT_NE(diag.Message.find(" % (even fraction "), std::string::npos) << diag.Message;
  EXPECT_TRUE(std::isnan(diag.SorResidual));
  EXPECT_FALSE(diag.GridInfoValid);
  EXPECT_DOUBLE_EQ(diag.SignedDefocusIntraMm, -2.0);
  EXPECT_DOUBLE_EQ(diag.SignedDefocusExtraMm, 2.0);
  EXPECT_GT(diag.Evaluations, 0);
  // The spherical as the SOR road reads it: low by more than 5 %, where the
  // kernel is within 2 %.
  const double sorSpherical = Coefficient(sor, 4, 0);
  EXPECT_LT(std::fabs(sorSpherical), 0.95 * std::fabs(truth.at({4, 0}))) << sorSpherical;
  EXPECT_EQ(sorSpherical > 0, c.SphericalNm > 0);
  if (c.DiscCheckOnly)
    EXPECT_EQ(diag.Message.find("|z| scaled to the discs"), std::string::npos) << diag.Message;
  else
    EXPECT_NE(diag.Message.find("|z| scaled to the discs x "), std::string::npos) << diag.Message;
}

INSTANTIATE_TEST_SUITE_P(Signs, PairKernelSpherical,
                         ::testing::Values(TSphericalCase{41.0, "spherical+", false},
                                           TSphericalCase{-41.0, "spherical-", false},
                                           TSphericalCase{-41.0, "spherical- checked", true}),
                         [](const auto& p) {
                           return std::string(p.param.SphericalNm > 0 ? "Under" : "Over") +
                                  (p.param.DiscCheckOnly ? "PositionsChecked" : "PositionsScaled");
                         });

// A small f/9 refractor 3.6 mm from focus: 10 waves of defocus at dz / f
// 2 %, each plane at its true distance, the discs 53 px across. The two
// planes differ in their defocus by 0.2 waves, as those of a 90 mm f/5 at
// 3.2 mm (29 waves at 0.7 %) do, which the focal scale cannot represent. The
// kernel, whose planes are at their own distances, reads every coefficient
// within 1 nm or 2 %; with the focal scale (its run switch) the same pair is
// read worse. Z(2,0) is relative to the focus the discs imply (positions
// scaled to the discs) and not compared.
TEST_F(PairKernel, PlanesAtTheirTrueDistances) {
  TSynthOptics optics;
  optics.ApertureMm = 20;
  optics.FocalLengthMm = 180;
  optics.PixelSizeUm = 3.76;
  optics.Binning = 2;
  optics.DefocusMm = 3.6;
  TSynthWavefront wf;
  wf.Terms = {{4, 0, -24.0}, {2, -2, 10.0}, {3, -1, -7.0}, {3, 3, 4.0}};
  TDoubleImage intra, extra;
  GenerateSynthFresnelPair(optics, wf, 80, intra, extra);
  const TSynthPreparedPair p = SynthPreparedPairOf(optics, intra, extra, TSynthPlaneNoise());
  const int order = 6;
  double squares[2] = {0, 0};
  for (const char* propagation : {"fresnel", "focal-scale"}) {
    setenv("RODDIER_MP_KERNEL_PROPAGATION", propagation, 1);
    const bool fresnel = propagation[0] == 'f' && propagation[1] == 'r';
    TWavefrontResult result;
    TAdvancedDiagnostics diag;
    TPairRawImages raw;
    InitPairRawImages(raw);
    RunPairAnalysis(result, p.Intra, p.Extra, p.Mask, p.Instrument, p.Geometry, KernelOptions(order), raw, diag,
                    SolveSorStartPair);
    EXPECT_NE(diag.GridProfileLabel.find(fresnel ? "Fresnel (L = f + z)" : "focal scale"), std::string::npos)
        << diag.GridProfileLabel;
    TSynthWavefrontModel model(wf, 0.0);
    const double c = (result.Mask.Width() - 1) * 0.5;
    std::map<std::pair<int, int>, double> truth;
    for (const TSynthZernikeTerm& z : model.FitOnMask(result.Mask, c, c, p.DiscRadiusPx, order))
      truth[{z.N, z.M}] = z.ValueNm;
    int compared = 0;
    for (const TZernikeCoefficient& z : result.Coefficients) {
      if (z.N < 2 || (z.N == 2 && z.M == 0)) continue;
      const double t = truth.at({z.N, z.M}), off = z.ValueNm - t;
      std::printf("%s: Z(%d,%+d) truth %7.2f kernel %7.2f off %+6.2f\n", propagation, z.N, z.M, t, z.ValueNm, off);
      squares[fresnel ? 0 : 1] += off * off;
      if (fresnel) {
        EXPECT_NEAR(z.ValueNm, t, std::max(1.0, 0.02 * std::fabs(t))) << "Z(" << z.N << "," << z.M << ")";
      }
      ++compared;
    }
    EXPECT_EQ(compared, 24);
  }
  std::printf("error RMS: Fresnel %.2f nm, focal scale %.2f nm\n", std::sqrt(squares[0]), std::sqrt(squares[1]));
  EXPECT_GT(squares[1], 4 * squares[0]);
}

// The preset and its switches: only the exact value shown changes an option.
TEST_F(PairKernel, PresetDefaultsAndSwitches) {
  TAdvancedOptions a = KernelOptions(8);
  a.ZernikeOrder = 25;
  a.RemoveComa = true;
  TDiffractionOptions o;
  PairKernelPreset(o, a);
  EXPECT_EQ(o.Order, 20);
  EXPECT_EQ(o.Variance, TDiffractionVarianceModel::dvmGainReadNoise);
  EXPECT_TRUE(o.EstimateGain);
  EXPECT_EQ(o.MaxIterations, 300);
  EXPECT_EQ(o.DiscScale, 2);
  EXPECT_EQ(o.ObstructionFromDiscs, 2);
  EXPECT_EQ(o.PupilShapeFromDiscs, 2);
  EXPECT_EQ(o.ObstructionOffsetFromDiscs, 2);
  EXPECT_FALSE(o.FitBlur);
  EXPECT_TRUE(o.AmplitudeFromResiduals);
  EXPECT_TRUE(o.RemeasureWithFit);
  EXPECT_TRUE(o.MaskEdgeDefects);
  EXPECT_TRUE(o.WeightCheck);
  EXPECT_TRUE(o.WarmPasses);
  EXPECT_TRUE(o.RemoveComa);
  EXPECT_FALSE(o.RemoveTilt);
  EXPECT_FALSE(o.Autocollimation);
  EXPECT_EQ(o.OutputRadiusPx, -1);
  EXPECT_EQ(o.Propagation, 1);  // each plane at its true distance
  EXPECT_FALSE(o.ExactDefocus);
  EXPECT_EQ(o.PixelSubsamples, 4);  // the other fields keep the defaults
  a.ZernikeOrder = 1;
  PairKernelPreset(o, a);
  EXPECT_EQ(o.Order, 2);

  struct TSwitch {
    const char* Name;
    const char* Value;
    std::function<bool(const TDiffractionOptions&)> Changed;
  };
  const std::vector<TSwitch> switches = {
      {"RODDIER_MP_KERNEL_DISCSCALE", "0", [](const TDiffractionOptions& x) { return x.DiscScale == 1; }},
      {"RODDIER_MP_KERNEL_OBSTR", "0", [](const TDiffractionOptions& x) { return x.ObstructionFromDiscs == 1; }},
      {"RODDIER_MP_KERNEL_SHAPE", "0", [](const TDiffractionOptions& x) { return x.PupilShapeFromDiscs == 1; }},
      {"RODDIER_MP_KERNEL_OFFSET", "0", [](const TDiffractionOptions& x) { return x.ObstructionOffsetFromDiscs == 1; }},
      {"RODDIER_MP_KERNEL_BLUR", "1", [](const TDiffractionOptions& x) { return x.FitBlur; }},
      {"RODDIER_MP_KERNEL_AMP", "0", [](const TDiffractionOptions& x) { return !x.AmplitudeFromResiduals; }},
      {"RODDIER_MP_KERNEL_DEFECTS", "0",
       [](const TDiffractionOptions& x) { return !x.RemeasureWithFit && !x.MaskEdgeDefects; }},
      {"RODDIER_MP_KERNEL_CHECK", "0", [](const TDiffractionOptions& x) { return !x.WeightCheck; }},
      {"RODDIER_MP_KERNEL_WARM", "0", [](const TDiffractionOptions& x) { return !x.WarmPasses; }},
      {"RODDIER_MP_KERNEL_PROPAGATION", "focal-scale", [](const TDiffractionOptions& x) { return x.Propagation == 0; }},
      {"RODDIER_MP_KERNEL_EXACT", "1", [](const TDiffractionOptions& x) { return x.ExactDefocus; }},
  };
  for (const TSwitch& sw : switches) {
    for (const char* other : {"false", "00", "true", " 0", "2"}) {
      setenv(sw.Name, other, 1);
      PairKernelPreset(o, a);
      EXPECT_FALSE(sw.Changed(o)) << sw.Name << "=" << other;
    }
    setenv(sw.Name, sw.Value, 1);
    PairKernelPreset(o, a);  // read again at this call
    EXPECT_TRUE(sw.Changed(o)) << sw.Name << "=" << sw.Value;
    unsetenv(sw.Name);
    PairKernelPreset(o, a);
    EXPECT_FALSE(sw.Changed(o)) << sw.Name << " unset";
  }
}

}  // namespace
