// The joint fit on planes from the independent generator: recovered
// coefficients against the truth, the start logic, the texts and the failures.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>

#include "diffraction/DiffractionFit.h"
#include "diffraction/DiffractionSolver.h"
#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"
#include "tests/support/SynthStar.h"

namespace {

class DecimalPoint : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = DisplayDecimalSeparator();
    SetDisplayDecimalSeparator('.');
  }
  void TearDown() override {
    SetDisplayDecimalSeparator(saved_);
    SetSorPairSolver(nullptr);
    DiffractionProgress = nullptr;
    DiffractionCancelRequested = false;
  }
  char saved_ = '.';
};

// 200 mm f/5, 25 % obstruction, 550 nm, 3.76 um pixels.
TSynthOptics Optics() {
  TSynthOptics o;
  o.Obstruction = 0.25;
  return o;
}

TSynthWavefront MixedAberrations() {
  TSynthWavefront wf;
  wf.Terms = {{2, -2, 18.0}, {2, 2, -25.0}, {3, -1, 15.0}, {3, 1, -22.0}, {2, 0, 12.0}, {3, -3, 10.0},
              {3, 3, -14.0}, {4, 0, 30.0},  {4, 2, -12.0}, {4, -2, 11.0}, {5, 1, 10.0},  {6, 0, -16.0},
              {4, 4, 13.0},  {8, 0, 10.0}};
  return wf;
}

struct NoiseSpec {
  double PeakAdu = 0.0;  // 0: noiseless
  double ReadNoiseE = 0.0;
};

// One measured plane per position, from the generator, with a sky of 100 ADU.
TMeasurementPlaneArray SyntheticPlanes(const TSynthWavefront& wf, const std::vector<double>& positions,
                                       const NoiseSpec& noise, int size = 0) {
  TMeasurementPlaneArray planes;
  const TSynthOptics base = Optics();
  std::mt19937_64 rng(42);
  for (std::size_t i = 0; i < positions.size(); ++i) {
    TSynthOptics optics = base;
    const double z = positions[i];
    optics.DefocusMm = std::fabs(z);
    TSynthOptions so;
    const int side = size > 0 ? size : (std::fabs(z) > 2 ? 200 : 120);
    so.Width = so.Height = side;
    so.TruthFitOrder = -1;
    so.ExtraAsRecorded = true;
    TDoubleImage img = GenerateSynthImage(optics, wf, so, z < 0 ? ESynthPlane::Intra : ESynthPlane::Extra);
    double peak = 0;
    for (double v : img.Flat()) peak = std::max(peak, v);
    const double scale = (noise.PeakAdu > 0 ? noise.PeakAdu : 5000.0) / peak;
    std::normal_distribution<double> gauss(0.0, 1.0);
    for (double& v : img.Flat()) {
      double level = v * scale + 100.0;
      if (noise.PeakAdu > 0) {
        std::poisson_distribution<long> poisson(std::max(level, 0.0));
        level = static_cast<double>(poisson(rng)) + noise.ReadNoiseE * gauss(rng);
      }
      v = level;
    }
    TMeasurementPlane p;
    InitMeasurementPlane(p, (z < 0 ? "intra " : "extra ") + FormatFloatC("0.0", std::fabs(z)));
    p.Enabled = true;
    SetPlanePosition(p, z, TPlanePositionSource::ppsExplicit, 0.0);
    p.Image = img;
    p.PitchXUm = p.PitchYUm = optics.PixelSizeUm;
    p.CenterX = p.CenterY = std::numeric_limits<double>::quiet_NaN();
    p.Gain = 1.0;
    p.ReadNoise = noise.ReadNoiseE;
    p.Weight = 1.0;
    planes.push_back(p);
  }
  return planes;
}

TPupilModel Pupil() {
  TPupilModel pupil;
  const TSynthOptics o = Optics();
  BuildCircularPupil(pupil, o.ApertureMm, o.Obstruction, o.FocalLengthMm, o.WavelengthNm, 64, 4);
  return pupil;
}

TDiffractionOptions FitOptions() {
  TDiffractionOptions o;
  DefaultDiffractionOptions(o);
  o.Start = TDiffractionInitialization::dinGiven;  // from zero at the full order
  o.Variance = TDiffractionVarianceModel::dvmUniform;
  o.EstimateGain = false;
  o.OutputRadiusPx = 60;
  return o;
}

// The truth on the result's own mask, by the generator's independent fit.
std::map<std::pair<int, int>, double> Truth(const TSynthWavefront& wf, const TWavefrontResult& r, int order) {
  TSynthWavefrontModel model(wf, Optics().Obstruction);
  const double c = (r.Mask.Width() - 1) * 0.5;
  const double radius = (r.Mask.Width() - 5) * 0.5;
  std::map<std::pair<int, int>, double> t;
  for (const TSynthZernikeTerm& z : model.FitOnMask(r.Mask, c, c, radius, order)) t[{z.N, z.M}] = z.ValueNm;
  return t;
}

void CompareWithTruth(const TSynthWavefront& wf, const TWavefrontResult& r, double tolerance, const char* label) {
  const auto truth = Truth(wf, r, 8);
  int compared = 0;
  std::printf("%s: n  m   truth nm   fit nm   diff\n", label);
  for (const TZernikeCoefficient& z : r.Coefficients) {
    if (z.N < 2 || z.N > 8) continue;
    auto it = truth.find({z.N, z.M});
    ASSERT_NE(it, truth.end()) << z.N << "," << z.M;
    std::printf("%s: %d %+d %9.3f %9.3f %+7.3f\n", label, z.N, z.M, it->second, z.ValueNm, z.ValueNm - it->second);
    EXPECT_NEAR(z.ValueNm, it->second, tolerance) << "Z(" << z.N << "," << z.M << ")";
    ++compared;
  }
  EXPECT_EQ(compared, 42);
}

TEST_F(DecimalPoint, CoreFitRecoversMixedAberrationsNoiseless) {
  const TSynthWavefront wf = MixedAberrations();
  const TMeasurementPlaneArray planes = SyntheticPlanes(wf, {-3.0, -1.5, 1.5, 3.0}, {});
  TWavefrontResult result;
  TDiffractionDiagnostics d;
  const auto t0 = std::chrono::steady_clock::now();
  CoreFit(result, planes, Pupil(), FitOptions(), d);
  std::printf("core fit: %.1f s, %d evaluations, stop: %s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), d.Evaluations,
              d.StopReason.c_str());
  CompareWithTruth(wf, result, 1.0, "noiseless");
  EXPECT_EQ(d.StartMethod, "given wavefront");
  EXPECT_EQ(d.PlaneCount, 4);
  EXPECT_EQ(d.OptimisedModes, 42);
  ASSERT_EQ(d.Planes.size(), 4u);
  EXPECT_EQ(result.Mask.Width(), 125);
  EXPECT_LT(d.CriterionFinal, d.CriterionStart);
  EXPECT_EQ(d.Conventions,
            "piston and tilt fixed at 0; calibrated positions; common wavelength 550 nm; pupil D 200 mm, obstruction "
            "0.25; propagation focal scale (L = f, as DM); criterion weighted least squares; variance uniform "
            "(unweighted); shifts fitted per plane");
  EXPECT_FALSE(d.GridText.empty());
  EXPECT_TRUE(d.MultiStartMinima.empty());
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(d.Planes[i].PlaneIndex, i);
    EXPECT_EQ(d.Planes[i].Name, planes[i].Name);
    EXPECT_EQ(d.Planes[i].Kind, i < 2 ? 1 : 3);
    EXPECT_GT(d.Planes[i].Alpha, 0.0);
    EXPECT_TRUE(std::isnan(d.Planes[i].BlurSigma1Px));
  }
}

}  // namespace
