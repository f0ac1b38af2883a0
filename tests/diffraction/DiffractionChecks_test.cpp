// Disc-shape checks on elongated synthetic discs, balanced plane weights and
// the small numerical helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "diffraction/DiffractionChecks.h"
#include "imaging/TextFormat.h"
#include "tests/support/TestHelpers.h"

namespace {

using ChecksText = TDecimalPointTest;

// A uniform elliptical disc (semi-axes a along angle phi and b) of level 1000 on 100.
TPreparedPlane EllipticDisc(int size, double a, double b, double phiDeg, double cx, double cy) {
  // Variance and BackgroundSigma are set by hand and do not describe noise in the pixels, which
  // are exactly 100 or 1100.
  TPreparedPlane p;
  p.Data.Assign(size, size, 100.0);
  p.Valid.Assign(size, size, 1);
  p.Variance.Assign(size, size, 1.0);
  p.ValidCount = size * size;
  p.Background = 100.0;
  p.BackgroundSigma = 3.0;
  const double phi = phiDeg * std::numbers::pi / 180;
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      const double dx = x - cx, dy = y - cy;
      // Rotates the offset from the centre into the axes of the ellipse, u along phi and v across
      // it, so that the inside test needs no cross term.
      const double u = dx * std::cos(phi) + dy * std::sin(phi), v = -dx * std::sin(phi) + dy * std::cos(phi);
      if ((u / a) * (u / a) + (v / b) * (v / b) <= 1) p.Data[y][x] = 1100.0;
    }
  return p;
}

TEST(ChecksHelpers, SortAndSolve) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> U(-10, 10);
  TDoubleVector v(501);
  for (double& x : v) x = U(rng);
  const double last = v.back();
  // One value more than the count is passed, so a sort that ran over the whole vector would move
  // the last element.
  SortValues(v, 500);
  for (int i = 1; i < 500; ++i) EXPECT_LE(v[i - 1], v[i]);
  EXPECT_EQ(v.back(), last);  // beyond n untouched
  // A 3 x 3 system with a known solution and a zero first pivot.
  std::vector<TDoubleVector> a{{0, 2, 1}, {1, 1, 1}, {2, 1, -1}};
  const TDoubleVector x{1.5, -2.0, 3.0};
  // The right-hand side is built from the known solution before the solve, here -1, 2.5 and -2.
  // SolveLinearSystem then overwrites b with the solution, which is why b is compared with x
  // afterwards.
  TDoubleVector b(3, 0.0);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) b[i] += a[i][j] * x[j];
  ASSERT_TRUE(SolveLinearSystem(a, b));
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(b[i], x[i], 1e-12);
  // The second row is twice the first. The right-hand side {1, 2} is consistent with that, so
  // solutions exist, but none is unique and the solver must return false.
  std::vector<TDoubleVector> singular{{1, 2}, {2, 4}};
  TDoubleVector c{1, 2};
  EXPECT_FALSE(SolveLinearSystem(singular, c));
}

TEST(DiscMoments, ElongationOfEllipses) {
  struct Case {
    double a, b, phi;
  } cases[] = {{30, 30, 0}, {31.5, 28.5, 0}, {31.5, 28.5, 90}, {32, 28, 45}, {30.6, 29.4, -30}};
  for (const Case& c : cases) {
    double e1, e2, r, sigma;
    bool cut;
    // The centre lies between pixels, so the result may not depend on a disc that is symmetric on
    // the grid.
    ASSERT_TRUE(DiscMoments(EllipticDisc(90, c.a, c.b, c.phi, 44.3, 45.1), e1, e2, r, sigma, cut));
    EXPECT_FALSE(cut);
    // A uniform ellipse: (a^2 - b^2) / (a^2 + b^2) along 2 phi.
    const double e = (c.a * c.a - c.b * c.b) / (c.a * c.a + c.b * c.b);
    // An ellipse looks the same after half a turn, so its direction enters as twice the angle. For
    // 31.5 x 28.5 px, e = 180 / 1804.5 = 0.0998: at 0 degrees e1 is +0.0998, at 90 degrees
    // -0.0998, and at 45 degrees an elongation would sit wholly in e2.
    const double t = 2 * c.phi * std::numbers::pi / 180;
    // Hard-edged pixelated discs of radius 30 carry about 3e-3 of pixel noise.
    EXPECT_NEAR(e1, e * std::cos(t), 4e-3) << c.a << " " << c.phi;
    EXPECT_NEAR(e2, e * std::sin(t), 4e-3) << c.a << " " << c.phi;
    // The radius is that of the circle of equal area: sqrt(31.5 * 28.5) = 29.96 px.
    EXPECT_NEAR(r, std::sqrt(c.a * c.b), 0.1);
    EXPECT_LT(sigma, 5e-3);
  }
  double e1, e2, r, sigma;
  bool cut;
  // The disc covers columns 1 to 61, so column 0 is still background and the check must already
  // refuse a disc this close to the edge.
  EXPECT_FALSE(DiscMoments(EllipticDisc(70, 30, 30, 0, 31, 35), e1, e2, r, sigma, cut));  // touches the border
  EXPECT_TRUE(cut);
  // A radius of 8 px gives about 200 pixels, below the limit of about 314. The return value is
  // false as for a cut disc, and only the flag tells the two reasons apart.
  EXPECT_FALSE(DiscMoments(EllipticDisc(60, 8, 8, 0, 30, 30), e1, e2, r, sigma, cut));  // under 100 pi pixels
  EXPECT_FALSE(cut);
}

// Builds the parallel arrays that CheckDiscShapes takes. Add appends one entry to each of them, so
// index i means the same plane everywhere, and Run writes its results into D.
struct DiscSet {
  TMeasurementPlaneArray Planes;
  TIntArray Fit;
  TPreparedPlaneArray Prepared;
  TPlaneGeometryArray Geometries;
  TPupilModel Pupil;
  TDiffractionDiagnostics D;
  DiscSet() {
    Pupil.DiameterMm = 200;
    Pupil.FocalLengthMm = 1000;
    Pupil.Obstruction = 0.0;
  }
  void Add(const std::string& name, double z, const TPreparedPlane& p) {
    TMeasurementPlane mp;
    InitMeasurementPlane(mp, name);
    Planes.push_back(mp);
    // The size before the push is the index of the plane just added, so Fit selects the planes in
    // the order of the Add calls.
    Fit.push_back(static_cast<int>(Fit.size()));
    Prepared.push_back(p);
    TPlaneGeometry g;
    g.Width = g.Height = p.Data.Width();
    g.PitchXUm = g.PitchYUm = 10.0;
    g.PositionMm = z;
    Geometries.push_back(g);
    // The check stores elongations per plane, so D needs an entry for each plane before Run.
    D.Planes.push_back(TPlaneDiagnostics{});
  }
  // The two fitted coefficients go with the terms (2, -2) and (2, 2), in the order of the two
  // index lists passed below. The fit array is empty, so the shapes are judged without results of
  // a fit.
  void Run(const TDoubleVector& astig = {0, 0}) {
    CheckDiscShapes(Planes, Fit, Prepared, Geometries, Pupil, TDiffractionOptions{}, {2, 2}, {-2, 2}, astig,
                    TPlaneFitArray{}, std::numeric_limits<double>::quiet_NaN(), D);
  }
};

TEST_F(ChecksText, CommonElongationIsDriftNotAstigmatism) {
  DiscSet s;
  s.Add("in", -3.0, EllipticDisc(90, 31.5, 28.5, 0, 44.3, 45.1));
  s.Add("out", 3.0, EllipticDisc(90, 31.5, 28.5, 0, 44.7, 44.2));
  s.Run();
  const double e = (31.5 * 31.5 - 28.5 * 28.5) / (31.5 * 31.5 + 28.5 * 28.5);
  // Half of e is close to (a - b) / (a + b) = 3 / 60, so the common elongation reads as about 5 %.
  EXPECT_NEAR(s.D.CommonElongation, 0.5 * e, 4e-3);
  // The same elongation read as astigmatism would be e / K, about 300 nm.
  const double k = 16 * std::sqrt(6.0) * 1000.0 * 1000.0 / (200.0 * 200.0 * 3.0 * 1e6);
  // e is about 0.0998 and k about 3.27e-4 per nm, so the misreading would be some 305 nm. The part
  // shared by both sides of the focus must cancel to within about 15 nm.
  EXPECT_LT(s.D.DiscAstigmatismNm, 0.05 * e / k);
  EXPECT_NEAR(s.D.Planes[0].ElongationCos, e, 4e-3);
  EXPECT_NEAR(s.D.Planes[1].ElongationSin, 0.0, 4e-3);
  EXPECT_EQ(s.D.DiscShapes.rfind("in: elongation ", 0), 0u) << s.D.DiscShapes;
  // The size in the text is the diameter: 2 * 29.96 px, rounded to 60.
  EXPECT_NE(s.D.DiscShapes.find("% at 0 deg (disc 60 px); out: elongation "), std::string::npos) << s.D.DiscShapes;
  EXPECT_NE(s.D.DiscShapes.find("; common elongation of all discs "), std::string::npos) << s.D.DiscShapes;
  EXPECT_EQ(s.D.Warnings.rfind("all discs are elongated in the same direction by ", 0), 0u) << s.D.Warnings;
  EXPECT_NE(s.D.Warnings.find(" % at 0 deg (drift / wind"), std::string::npos) << s.D.Warnings;
}

TEST_F(ChecksText, OppositeElongationIsAstigmatism) {
  DiscSet s;
  s.Add("in", -3.0, EllipticDisc(90, 31.5, 28.5, 0, 44.3, 45.1));
  // Turning the second disc by 90 degrees flips the sign of its e1. The mean of the two then
  // cancels, and half their difference is the full e, the opposite of the drift case above.
  s.Add("out", 3.0, EllipticDisc(90, 31.5, 28.5, 90, 44.7, 44.2));
  s.Run({0.0, 0.0});
  const double e = (31.5 * 31.5 - 28.5 * 28.5) / (31.5 * 31.5 + 28.5 * 28.5);
  // e1 = +-a1 K with K = 16 sqrt(6) f^2 / (D^2 |z| 1e6): a1 = e / K.
  const double k = 16 * std::sqrt(6.0) * 1000.0 * 1000.0 / (200.0 * 200.0 * 3.0 * 1e6);
  EXPECT_NEAR(s.D.DiscAstigmatismNm, e / k, 0.05 * e / k);
  EXPECT_LT(s.D.CommonElongation, 4e-3);
  // Fitted 0 nm against about 300 nm from the edges: the disagreement warning.
  EXPECT_NE(s.D.Warnings.find("fitted astigmatism 0.0 nm disagrees with the disc edges"), std::string::npos)
      << s.D.Warnings;
}

TEST_F(ChecksText, OneSideOnlyAndNoDisc) {
  DiscSet s;
  s.Add("in", -3.0, EllipticDisc(90, 30, 30, 0, 44.3, 45.1));
  s.Add("cut", -2.0, EllipticDisc(70, 30, 30, 0, 31, 35));
  s.Run();
  EXPECT_EQ(s.D.DiscShapes.rfind("in: elongation ", 0), 0u);
  EXPECT_NE(s.D.DiscShapes.find("; cut: disc cut by the image border, not used"), std::string::npos) << s.D.DiscShapes;
  EXPECT_NE(s.D.DiscShapes.find("astigmatism from the disc edges needs planes on both sides of the focus"),
            std::string::npos);
  // The second disc is dropped for being cut, and both positions are negative anyway, so no pair
  // across the focus exists. NaN marks a value that was not measured, as opposed to an astigmatism
  // of 0 nm.
  EXPECT_TRUE(std::isnan(s.D.DiscAstigmatismNm));
  EXPECT_TRUE(std::isnan(s.D.Planes[1].ElongationCos));
  DiscSet none;
  // The image does show a 30 px disc, but at z = 0 the expected blur radius is 0, so the plane
  // does not count as defocused.
  none.Add("focus", 0.0, EllipticDisc(90, 30, 30, 0, 44, 44));
  none.Run();
  EXPECT_EQ(none.D.DiscShapes, "no defocused disc with a radius >= 10 px");
}

TEST_F(ChecksText, BalancedWeightsScaleWithDiscRadiusTimesLevel) {
  TPupilModel pupil;
  pupil.DiameterMm = 200;
  pupil.FocalLengthMm = 1000;
  // Radii 20 and 40 px at 10 um pixels: z = 2 and 4 mm; equal levels.
  TPreparedPlaneArray planes{EllipticDisc(100, 20, 20, 0, 50, 50), EllipticDisc(100, 40, 40, 0, 50, 50)};
  // The sigmas are made unequal, 3 and 4, so that the sum of the two variances below can be told
  // from twice either one.
  planes[1].BackgroundSigma = 4.0;
  TPlaneGeometryArray g(2);
  for (int i = 0; i < 2; ++i) {
    g[i].PitchXUm = g[i].PitchYUm = 10.0;
    g[i].PositionMm = 2.0 * (i + 1);
  }
  std::string text;
  BalancedPlaneWeights(planes, g, pupil, text);
  EXPECT_EQ(text, "balanced plane weights for 2 defocused plane(s)");
  const double v0 = planes[0].Variance[0][0], v1 = planes[1].Variance[7][3];
  // Equal levels and radii of 20 and 40 px make the sigmas go as 1 : 2. With the sum held at 9 +
  // 16 = 25, the variances come out near 5 and 20, so balancing shifts weight between planes
  // without changing the total variance.
  EXPECT_NEAR(std::sqrt(v1 / v0), 2.0, 0.02);
  EXPECT_NEAR(v0 + v1, 3.0 * 3.0 + 4.0 * 4.0, 1e-9);
  EXPECT_EQ(planes[0].VarianceNote.rfind("balanced: sigma ", 0), 0u);
  TPlaneGeometryArray close(2, g[0]);
  // The radius follows from the position: 200 mm / 1000 mm * 0.5 mm / 2 = 50 um, or 5 px of 10 um.
  // The discs drawn in the images, 20 and 40 px, do not matter for this limit.
  for (auto& x : close) x.PositionMm = 0.5;  // 5 px discs
  BalancedPlaneWeights(planes, close, pupil, text);
  EXPECT_EQ(text, "balanced weights not applicable (no defocused disc >= 10 px): background variance used");
}

}  // namespace
