// The generator's own Zernike polynomials and annular bases against closed forms.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "imaging/KelvoErrors.h"
#include "synth/SynthStar.h"
#include "tests/synth/SynthMeasure.h"

namespace {

struct TRadialCase {
  int n, m;
  double (*f)(double);
};

const TRadialCase kRadial[] = {
    {0, 0, [](double) { return 1.0; }},
    {1, 1, [](double r) { return r; }},
    {2, 0, [](double r) { return 2 * r * r - 1; }},
    {2, 2, [](double r) { return r * r; }},
    {3, 1, [](double r) { return 3 * r * r * r - 2 * r; }},
    {3, 3, [](double r) { return r * r * r; }},
    {4, 0, [](double r) { return 6 * std::pow(r, 4) - 6 * r * r + 1; }},
    {4, 2, [](double r) { return 4 * std::pow(r, 4) - 3 * r * r; }},
    {5, 1, [](double r) { return 10 * std::pow(r, 5) - 12 * std::pow(r, 3) + 3 * r; }},
    {6, 0, [](double r) { return 20 * std::pow(r, 6) - 30 * std::pow(r, 4) + 12 * r * r - 1; }},
    {8, 0, [](double r) { return 70 * std::pow(r, 8) - 140 * std::pow(r, 6) + 90 * std::pow(r, 4) - 20 * r * r + 1; }},
};

TEST(SynthZernike, RadialPolynomialsMatchClosedForms) {
  for (const TRadialCase& c : kRadial)
    for (double r : {0.0, 0.13, 0.5, 0.77, 1.0})
      EXPECT_NEAR(SynthRadial(c.n, c.m, r), c.f(r), 1e-12) << "R(" << c.n << "," << c.m << ") at " << r;
  EXPECT_EQ(SynthRadial(3, 2, 0.5), 0.0);  // odd difference
  EXPECT_EQ(SynthRadial(2, 4, 0.5), 0.0);  // |m| > n
  // R_n^m(1) = 1 for every valid mode, also at the highest orders.
  for (int n = 0; n <= 20; ++n)
    for (int m = n % 2; m <= n; m += 2) EXPECT_NEAR(SynthRadial(n, m, 1.0), 1.0, 1e-9) << n << "," << m;
}

TEST(SynthZernike, AngularTermsUseImageCoordinatesWithYDown) {
  // Tilt Y = 2 rho sin(theta) grows towards larger v, the bottom of the image.
  EXPECT_NEAR(SynthZernikeRaw(1, -1, 0.0, 0.5), 1.0, 1e-14);
  EXPECT_NEAR(SynthZernikeRaw(1, -1, 0.0, -0.5), -1.0, 1e-14);
  EXPECT_NEAR(SynthZernikeRaw(1, 1, 0.3, 0.4), 0.6, 1e-14);
  // sqrt(6) rho^2 sin(2 theta) = sqrt(6) 2 u v; sqrt(6) rho^2 cos(2 theta) = sqrt(6) (u^2 - v^2).
  EXPECT_NEAR(SynthZernikeRaw(2, -2, 0.3, 0.4), std::sqrt(6.0) * 2 * 0.3 * 0.4, 1e-14);
  EXPECT_NEAR(SynthZernikeRaw(2, 2, 0.3, 0.4), std::sqrt(6.0) * (0.09 - 0.16), 1e-14);
  // sqrt(8) R33 cos(3 theta) at theta = 60 deg is -sqrt(8) rho^3.
  double r = 0.9, th = M_PI / 3;
  EXPECT_NEAR(SynthZernikeRaw(3, 3, r * std::cos(th), r * std::sin(th)), -std::sqrt(8.0) * r * r * r, 1e-13);
  std::vector<double> all;
  SynthZernikeRawAll(6, 0.31, -0.62, all);
  ASSERT_EQ(all.size(), 28u);
  for (int j = 0; j < 28; ++j) {
    std::vector<TSynthZernikeTerm> list = SynthModeList(6);
    EXPECT_NEAR(all[j], SynthZernikeRaw(list[j].N, list[j].M, 0.31, -0.62), 1e-13);
  }
}

TEST(SynthZernike, ModeListOrderIndexAndNames) {
  std::vector<TSynthZernikeTerm> list = SynthModeList(4);
  ASSERT_EQ(list.size(), 15u);
  EXPECT_EQ(list[12].N, 4);
  EXPECT_EQ(list[12].M, 0);
  EXPECT_EQ(list[3].M, -2);
  EXPECT_EQ(SynthModeIndex(4, 0), 12);
  EXPECT_EQ(SynthModeIndex(3, -1), 7);
  EXPECT_EQ(SynthModeIndex(3, 2), -1);
  // The extremes of int are no modes (no |m| that overflows).
  for (int m : {std::numeric_limits<int>::min(), std::numeric_limits<int>::max()}) {
    EXPECT_FALSE(SynthValidMode(4, m)) << m;
    EXPECT_EQ(SynthModeIndex(4, m), -1) << m;
  }
  EXPECT_FALSE(SynthValidMode(std::numeric_limits<int>::min(), 0));
  EXPECT_EQ(SynthModeName(4, 0), "Spherical aberration");
  EXPECT_EQ(SynthModeName(1, -1), "Tilt Y");
  EXPECT_EQ(SynthModeName(4, -2), "Z(4,-2)");
}

TEST(SynthAnnularBasis, MatchesClosedFormAnnularPolynomials) {
  const int modes[][2] = {{0, 0}, {1, -1}, {1, 1}, {2, -2}, {2, 0}, {2, 2}, {3, -3}, {3, -1}, {3, 1}, {3, 3}, {4, 0}};
  for (double e : {0.0, 0.25, 0.5}) {
    TSynthAnnularBasis basis(6, e);
    for (const auto& nm : modes) {
      int j = SynthModeIndex(nm[0], nm[1]);
      for (double r : {e, 0.5 * (1 + e), 0.93, 1.0})
        for (double th : {0.2, 1.9, 4.0}) {
          double u = r * std::cos(th), v = r * std::sin(th);
          EXPECT_NEAR(basis.Value(j, u, v), AnnularClosedForm(nm[0], nm[1], e, u, v), 1e-10)
              << "eps " << e << " mode (" << nm[0] << "," << nm[1] << ")";
        }
    }
  }
}

TEST(SynthAnnularBasis, IsOrthonormalOnAnIndependentFineGrid) {
  const double e = 0.35;
  TSynthAnnularBasis basis(6, e);
  const int count = basis.ModeCount();
  std::vector<double> gram(count * count, 0.0);
  long long samples = 0;
  const int half = 300;
  for (int j = -half; j <= half; ++j)
    for (int i = -half; i <= half; ++i) {
      double u = (i + 0.5) / half, v = (j + 0.5) / half, r = std::hypot(u, v);
      if (r > 1 || r < e) continue;
      std::vector<double> z, b(count, 0.0);
      SynthZernikeRawAll(6, u, v, z);
      for (int k = 0; k < count; ++k)
        for (int q = 0; q <= k; ++q) b[k] += basis.Transform()[k * count + q] * z[q];
      for (int a = 0; a < count; ++a)
        for (int c = 0; c < count; ++c) gram[a * count + c] += b[a] * b[c];
      ++samples;
    }
  for (int a = 0; a < count; ++a)
    for (int c = 0; c < count; ++c)
      EXPECT_NEAR(gram[a * count + c] / static_cast<double>(samples), a == c ? 1.0 : 0.0, 3e-3) << a << "," << c;
}

TEST(SynthAnnularBasis, UnobstructedBasisIsTheZernikeSet) {
  TSynthAnnularBasis basis(8, 0.0);
  const std::vector<double>& l = basis.Transform();
  for (int a = 0; a < basis.ModeCount(); ++a)
    for (int c = 0; c < basis.ModeCount(); ++c) EXPECT_NEAR(l[a * basis.ModeCount() + c], a == c ? 1.0 : 0.0, 1e-10);
}

TEST(SynthSampleFit, RecoversCoefficientsOnItsOwnSamples) {
  // On a coarse pixel mask the fit on the mask's own Gram-Schmidt basis gives back a
  // wavefront made of that basis; here: made of raw modes, compared with a direct solve.
  TSynthWavefront wf;
  wf.Terms = {{2, 0, 30.0}, {2, 2, -12.0}, {3, -1, 7.0}, {4, 0, 21.0}};
  TSynthWavefrontModel model(wf, 0.3);
  // The truth on the continuous annulus: fit on a very fine grid approaches the applied values.
  TByteMask mask(801, 801, 0);
  for (int y = 0; y < 801; ++y)
    for (int x = 0; x < 801; ++x) {
      double r = std::hypot(x - 400.0, y - 400.0) / 400.0;
      mask[y][x] = (r <= 1.0 && r >= 0.3) ? 1 : 0;
    }
  std::vector<TSynthZernikeTerm> fit = model.FitOnMask(mask, 400.0, 400.0, 400.0, 4, 400.0);
  for (const TSynthZernikeTerm& t : fit) {
    double want = 0.0;
    for (const TSynthZernikeTerm& a : wf.Terms)
      if (a.N == t.N && a.M == t.M) want = a.ValueNm;
    EXPECT_NEAR(t.ValueNm, want, 0.05) << t.N << "," << t.M;
  }
}

TEST(SynthSampleFit, RefusesTooFewOrIndistinguishableSamples) {
  TSynthSampleFit fit(4);
  for (int i = 0; i < 10; ++i) fit.Add(0.1 * i, 0.0, 1.0);
  EXPECT_THROW(fit.Solve(), EKelvoError);  // 10 samples, 15 modes
  TSynthSampleFit line(2);
  for (int i = 0; i < 50; ++i) line.Add(0.02 * i - 0.5, 0.0, 1.0);  // one line cannot tell v-modes apart
  EXPECT_THROW(line.Solve(), EKelvoError);
}

}  // namespace
