// The sampled pupil and the circle Zernike terms it is described with.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "diffraction/DiffractionData.h"
#include "imaging/KelvoErrors.h"
#include "synth/SynthZernike.h"

namespace {

// Pupils are built on square grids and compared, sample by sample or by their summed area, with
// values worked out here from the geometry alone. Grid indices become coordinates in units of the
// pupil radius, centred between the two middle samples, so mask and amplitude can be judged
// against the unit circle. Refused input is checked through the exact message of the exception or
// of the model check. The Zernike terms are then compared with the polynomials of the synthetic
// generator, tested for orthonormality by numerical integration, and finally mapped onto a built
// pupil.
constexpr double kPi = std::numbers::pi;

double AmplitudeSum(const TPupilModel& p) {
  double s = 0;
  for (double v : p.Amplitude.Flat()) s += v;
  return s;
}

TEST(PupilModel, SixteenSamplesWithoutSubsampling) {
  TPupilModel p;
  BuildCircularPupil(p, 200.0, 0.0, 1000.0, 550.0, 16, 1);
  EXPECT_EQ(p.Samples, 16);
  EXPECT_DOUBLE_EQ(p.StepMm, 200.0 / 16);
  EXPECT_EQ(p.Scale, 1.0);
  for (int i = 0; i < 16; ++i)
    for (int j = 0; j < 16; ++j) {
      // The centre lies between samples 7 and 8, hence 7.5, and dividing by 8 gives radii: j = 0
      // is -0.9375 and j = 15 is +0.9375, so no sample sits on the rim's extremes or on the axis.
      const double x = (j - 7.5) / 8, y = (i - 7.5) / 8;
      const bool inside = x * x + y * y <= 1;
      EXPECT_EQ(p.Mask[i][j], inside ? 1 : 0);
      EXPECT_EQ(p.Amplitude[i][j], inside ? 1.0 : 0.0);
    }
}

TEST(PupilModel, AreaWithEdgeSubsamplingMatchesTheAnnulus) {
  struct Case {
    int n;
    double eps;
    double tolerance;
  } cases[] = {{64, 0.0, 5e-4}, {64, 0.33, 5e-4}, {128, 0.25, 2e-4}};
  for (const Case& c : cases) {
    TPupilModel p;
    BuildCircularPupil(p, 150.0, c.eps, 750.0, 550.0, c.n, 8);
    // The grid spans 2 radii, so one cell covers (2/n)^2: at n = 64 that is 0.000977, and a full
    // disc sums to about 3217 samples. Amplitude sum times cell is then the area in squared radii.
    const double cell = std::pow(2.0 / c.n, 2);
    const double exact = kPi * (1 - c.eps * c.eps);
    EXPECT_NEAR(AmplitudeSum(p) * cell / exact, 1.0, c.tolerance) << c.n << " " << c.eps;
    // Without sub-sampling the same grid is visibly coarser.
    TPupilModel coarse;
    BuildCircularPupil(coarse, 150.0, c.eps, 750.0, 550.0, c.n, 1);
    // The comparison is strict, so it fails if the sub-sample argument stops having an effect,
    // even when both areas lie within tolerance.
    EXPECT_GT(std::fabs(AmplitudeSum(coarse) * cell / exact - 1), std::fabs(AmplitudeSum(p) * cell / exact - 1));
  }
}

TEST(PupilModel, EdgeSampleOutsideTheCircleGetsPartialAmplitude) {
  TPupilModel p;
  BuildCircularPupil(p, 100.0, 0.0, 500.0, 550.0, 32, 8);
  int partial = 0;
  for (int i = 0; i < 32; ++i)
    for (int j = 0; j < 32; ++j) {
      const double x = (j - 15.5) / 16, y = (i - 15.5) / 16;
      // The centre is outside the circle but the mask is set, so only part of the cell is covered.
      // Its amplitude must lie strictly between 0 and 1.
      if (x * x + y * y > 1 && p.Mask[i][j] == 1) {
        EXPECT_LT(p.Amplitude[i][j], 1.0);
        EXPECT_GT(p.Amplitude[i][j], 0.0);
        ++partial;
      }
    }
  // Without this count the test would pass when no rim sample met the condition.
  EXPECT_GT(partial, 0);
}

TEST(PupilModel, BuilderRefusals) {
  TPupilModel p;
  struct Case {
    double d, eps;
    int n;
    const char* text;
  } cases[] = {
      {100, 0.0, 15, "Pupil grid needs at least 16 samples across."},
      {0, 0.0, 32, "Invalid pupil diameter or obstruction."},
      {NAN, 0.0, 32, "Invalid pupil diameter or obstruction."},
      {100, 0.95, 32, "Invalid pupil diameter or obstruction."},
      {100, -0.1, 32, "Invalid pupil diameter or obstruction."},
  };
  for (const Case& c : cases) {
    try {
      BuildCircularPupil(p, c.d, c.eps, 500, 550, c.n, 4);
      ADD_FAILURE() << "no exception for " << c.text;
    } catch (const EKelvoError& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
  // Together with the refused 0.95 this pins the obstruction limit from below: 0.94 must still
  // build.
  EXPECT_NO_THROW(BuildCircularPupil(p, 100, 0.94, 500, 550, 32, 4));
}

TEST(PupilModel, DeformedEdgeLimitAndScale) {
  TPupilModel p;
  // A deformation of exactly 0.2 is still accepted. The grid grows to 1.21 radii, just past the
  // largest edge radius of 1.2, and the step grows with it to 1.890625 mm.
  BuildDeformedPupil(p, 100, 0.2, 500, 550, 64, 4, {0.2, 0.0}, 0, 0);
  EXPECT_NEAR(p.Scale, 1.21, 1e-15);
  EXPECT_NEAR(p.StepMm, 100 * 1.21 / 64, 1e-12);
  try {
    // Neither coefficient exceeds 0.2 by itself, so the refusal shows that the limit applies to
    // their combination.
    BuildDeformedPupil(p, 100, 0.2, 500, 550, 64, 4, {0.15, 0.15}, 0, 0);
    ADD_FAILURE();
  } catch (const EKelvoError& e) {
    EXPECT_STREQ(e.what(), "Pupil boundary deformation above 20 %.");
  }
  TPupilModel circle, same;
  BuildCircularPupil(circle, 100, 0.3, 500, 550, 48, 8);
  // With no deformation coefficients the result must equal the circular pupil exactly, not just
  // within a tolerance.
  BuildDeformedPupil(same, 100, 0.3, 500, 550, 48, 8, {}, 0, 0);
  EXPECT_EQ(same.Scale, 1.0);
  EXPECT_EQ(same.Mask, circle.Mask);
  EXPECT_EQ(same.Amplitude, circle.Amplitude);
}

TEST(PupilModel, DeformedEdgeFollowsTheHarmonic) {
  // r(theta) = 1 + 0.1 cos(2 theta): the area is pi (1 + 0.1^2 / 2) minus the obstruction.
  TPupilModel p;
  BuildDeformedPupil(p, 100, 0.2, 500, 550, 128, 8, {0.1, 0.0}, 0.05, 0.0);
  // The grid spans 2 * Scale radii here, so leaving Scale out would make the area too small.
  const double cell = std::pow(2 * p.Scale / 128, 2);
  // The obstruction of 0.2 removes 0.04 pi, leaving 0.965 pi, about 3.032.
  const double exact = kPi * (1 + 0.01 / 2) - kPi * 0.04;
  EXPECT_NEAR(AmplitudeSum(p) * cell / exact, 1.0, 1e-3);
  EXPECT_NEAR(PupilEdgeRadius({0.1, 0.0}, 0.0), 1.1, 1e-15);
  // The fourth coefficient acts as the sine of 3 theta, which is 1 at pi / 6. The sum is 1 + 0.1 *
  // 0.5 + 0.05 = 1.1.
  EXPECT_NEAR(PupilEdgeRadius({0.1, 0.0, 0.0, 0.05}, kPi / 6), 1 + 0.1 * std::cos(kPi / 3) + 0.05, 1e-15);
}

TEST(PupilModel, LogAmplitudeOfLnTwoDoublesEverySample) {
  TPupilModel base;
  BuildCircularPupil(base, 100, 0.25, 500, 550, 40, 8);
  base.LogAmplitudeN = {0};
  base.LogAmplitudeM = {0};
  // The (0,0) term is 1 everywhere, so the amplitude factor is exp(ln 2) = 2 on every sample, and
  // samples at zero stay at zero.
  base.LogAmplitudeCoefficients = {std::log(2.0)};
  TPupilModel r;
  BuildPupilGrid(r, base, 40, 8);
  TPupilModel plain;
  BuildCircularPupil(plain, 100, 0.25, 500, 550, 40, 8);
  for (std::size_t i = 0; i < r.Amplitude.Size(); ++i)
    EXPECT_NEAR(r.Amplitude.Data()[i], 2 * plain.Amplitude.Data()[i], 1e-14);
  // The rebuilt grid must carry the coefficients along, or a later rebuild from it would lose the
  // amplitude term.
  EXPECT_EQ(r.LogAmplitudeCoefficients.size(), 1u);
}

TEST(PupilModel, Checks) {
  TPupilModel p;
  BuildCircularPupil(p, 100, 0.0, 500, 550, 32, 4);
  std::string problems;
  EXPECT_TRUE(CheckPupilModel(p, problems));
  EXPECT_EQ(problems, "");
  TPupilModel bad = p;
  bad.FocalLengthMm = 0;
  bad.WavelengthNm = NAN;
  // One row or column short of the 32-sample grid, this gives the first of three problems. They
  // are reported together, joined by semicolons and in a fixed order, and the text replaces what
  // the string held before.
  bad.Amplitude.Assign(31, 32, 1.0);
  EXPECT_FALSE(CheckPupilModel(bad, problems));
  EXPECT_EQ(problems,
            "pupil mask / amplitude do not match the pupil grid; reference focal length must be positive; wavelength "
            "must be positive");
  TPupilModel tiny;
  // The thin ring covers about 0.19 * pi * 64 = 38 samples, below the 64 that the check wants.
  BuildCircularPupil(tiny, 100, 0.9, 500, 550, 16, 1);
  EXPECT_LT(PupilSampleCount(tiny), 64);
  EXPECT_FALSE(CheckPupilModel(tiny, problems));
  EXPECT_EQ(problems, "pupil has too few samples inside the aperture");
  // The ring still has too few samples, yet only the pitch is expected in the text: the sample
  // count is not added to other problems.
  tiny.StepMm = 0;
  EXPECT_FALSE(CheckPupilModel(tiny, problems));
  EXPECT_EQ(problems, "pupil sample pitch must be positive");
  TPupilModel none;
  EXPECT_FALSE(CheckPupilModel(none, problems));
  EXPECT_EQ(problems,
            "pupil grid needs at least 16 samples across; pupil diameter must be positive; pupil sample pitch must be "
            "positive; reference focal length must be positive; wavelength must be positive");
}

TEST(ZernikeTerms, AgreeWithTheIndependentPolynomials) {
  std::mt19937 rng(4);
  std::uniform_real_distribution<double> uni(-1.0, 1.0);
  for (const TSynthZernikeTerm& mode : SynthModeList(10)) {
    for (int k = 0; k < 20; ++k) {
      // The factor 0.7 keeps each point inside the unit disc, as the farthest corner lies at 0.7 *
      // sqrt(2) = 0.99.
      const double u = uni(rng) * 0.7, v = uni(rng) * 0.7;
      const double expected = SynthZernikeRaw(mode.N, mode.M, u, v);
      EXPECT_NEAR(ZernikeTerm(mode.N, mode.M, std::hypot(u, v), std::atan2(v, u)), expected, 1e-11)
          << mode.N << " " << mode.M;
    }
  }
}

TEST(ZernikeTerms, AreOrthonormalOverTheUnitDisc) {
  // Mean over the disc by the midpoint rule in rho (weight rho) and an exact
  // uniform rule in theta.
  const int nr = 1500, nt = 48;
  const auto modes = SynthModeList(6);
  const std::size_t count = modes.size();
  std::vector<double> gram(count * count, 0.0), values(count);
  for (int a = 0; a < nr; ++a) {
    const double rho = (a + 0.5) / nr;
    for (int b = 0; b < nt; ++b) {
      const double theta = 2 * kPi * b / nt;
      for (std::size_t i = 0; i < count; ++i) values[i] = ZernikeTerm(modes[i].N, modes[i].M, rho, theta);
      // This is the area element rho drho dtheta over the disc area pi. The weights add up to 1,
      // so the Gram matrix holds means and should be the identity.
      const double w = rho / nr * (2 * kPi / nt) / kPi;
      for (std::size_t i = 0; i < count; ++i)
        for (std::size_t j = 0; j < count; ++j) gram[i * count + j] += w * values[i] * values[j];
    }
  }
  for (std::size_t i = 0; i < count; ++i)
    for (std::size_t j = 0; j < count; ++j) EXPECT_NEAR(gram[i * count + j], i == j ? 1.0 : 0.0, 2e-5) << i << " " << j;
}

TEST(ZernikeTerms, MapOnThePupilIsZeroOutsideTheMask) {
  TPupilModel p;
  BuildCircularPupil(p, 100, 0.3, 500, 550, 48, 4);
  TDoubleImage map;
  // The three lists run in parallel: 10 times term (2,0) minus 3 times term (4,0).
  ZernikeMapOnPupil(map, p, {2, 4}, {0, 0}, {10.0, -3.0});
  ASSERT_EQ(map.Width(), 48);
  for (int i = 0; i < 48; ++i)
    for (int j = 0; j < 48; ++j) {
      const double x = (j - 23.5) / 24, y = (i - 23.5) / 24;
      const double expected =
          p.Mask[i][j] ? 10.0 * SynthZernikeRaw(2, 0, x, y) - 3.0 * SynthZernikeRaw(4, 0, x, y) : 0.0;
      EXPECT_NEAR(map[i][j], expected, 1e-11);
    }
  // Lists of unequal length are refused rather than cut to the shortest.
  EXPECT_THROW(ZernikeMapOnPupil(map, p, {2}, {0, 2}, {1.0}), EKelvoError);
}

}  // namespace
