// The shared multi-plane pieces of the solver libraries on the host: argument checks,
// the defocus wrap, the affine detector map against the step-by-step mapping, the pruned
// ranges, the per-sample math; and the test reference's adjoint against finite
// differences of its own forward model.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "gpu/core/MpChecks.h"
#include "gpu/core/MpMath.h"
#include "tests/gpu/MultiPlaneReference.h"

namespace {

std::string Text(const char* s) { return s ? s : ""; }

TEST(MultiPlaneCore, CreateChecks) {
  const int grid[1] = {0};
  const double amp[1] = {1};
  EXPECT_EQ(Text(MpCreateArgumentsError(2, 1, grid, amp, 550, 1, true)), "");
  EXPECT_EQ(Text(MpCreateArgumentsError(1, 1, grid, amp, 550, 1, true)), "mp_create: invalid arguments");
  EXPECT_EQ(Text(MpCreateArgumentsError(2, 1, grid, amp, -1, 1, true)), "mp_create: invalid arguments");
  // The CUDA library's square limit: 46340^2 fits 2^31 - 1, 46341^2 does not.
  EXPECT_EQ(Text(MpCreateArgumentsError(46340, 1, grid, amp, 550, 1, true)), "");
  EXPECT_EQ(Text(MpCreateArgumentsError(46341, 1, grid, amp, 550, 1, true)), "mp_create: invalid arguments");
  EXPECT_EQ(Text(MpCreateArgumentsError(46341, 1, grid, amp, 550, 1, false)), "");
  const int cells[3] = {0, 15, 16};
  EXPECT_EQ(Text(MpGridIndexError(4, 2, cells)), "");
  EXPECT_EQ(Text(MpGridIndexError(4, 3, cells)), "mp_create: grid index out of range");
  const int negative[1] = {-1};
  EXPECT_EQ(Text(MpGridIndexError(4, 1, negative)), "mp_create: grid index out of range");
}

TEST(MultiPlaneCore, PlaneCheckOrderOfEachLibrary) {
  MpPlaneGeometry g{};
  g.fft_step = 1;
  g.pitch_x = g.pitch_y = 1;
  MpPlaneGeometry nan = g;
  nan.dfy_day = NAN;
  const auto check = [](const MpPlaneGeometry& geo, bool defocus, MpPlaneCheckOrder order) {
    return Text(MpSetPlaneError(true, 0, 1, 4, 4, 1, &geo, defocus, false, order));
  };
  EXPECT_EQ(check(nan, false, MpPlaneCheckOrder::DefocusFirst), "mp_set_plane: defocus missing");
  EXPECT_EQ(check(nan, false, MpPlaneCheckOrder::GeometryFirst), "mp_set_plane: non-finite geometry");
  EXPECT_EQ(check(g, false, MpPlaneCheckOrder::GeometryFirst), "mp_set_plane: defocus missing");
  EXPECT_EQ(check(g, true, MpPlaneCheckOrder::GeometryFirst), "");
  EXPECT_EQ(Text(MpSetPlaneError(true, 0, 1, 4, 4, 32, &g, true, false, MpPlaneCheckOrder::DefocusFirst)), "");
  EXPECT_EQ(Text(MpSetPlaneError(true, 0, 1, 4, 4, 0, &g, true, false, MpPlaneCheckOrder::DefocusFirst)),
            "mp_set_plane: invalid arguments");
  EXPECT_EQ(Text(MpSetPlaneError(false, 0, 1, 4, 4, 1, &g, true, false, MpPlaneCheckOrder::DefocusFirst)),
            "mp_set_plane: invalid arguments");
  MpPlaneGeometry step = g;
  step.fft_step = -0.0;
  EXPECT_EQ(check(step, true, MpPlaneCheckOrder::DefocusFirst), "mp_set_plane: invalid FFT step");
}

TEST(MultiPlaneCore, Fp32DefocusIsWrappedToOneWave) {
  EXPECT_NEAR(MpWrapDefocus(2.7 * 550, 550), -0.3 * 550, 1e-9);
  EXPECT_NEAR(MpWrapDefocus(-2.7 * 550, 550), 0.3 * 550, 1e-9);
  EXPECT_NEAR(MpWrapDefocus(100, 550), 100, 1e-12);
}

// The affine map of the Vulkan library gives the same FFT coordinates as the mapping
// step by step, for mirrored and rotated planes and several sub-sample counts.
TEST(MultiPlaneCore, AffineMapEqualsTheStepwiseMapping) {
  const MpRefProblem p = MakeMpProblem(32, 6, 7, 5, 3);
  for (const MpRefPlane& pl : p.planes)
    for (int s : {1, 3}) {
      const MpAffineMap m = MpDeriveMap(pl.geometry, s, 16);
      ASSERT_TRUE(MpMapInvertible(m));
      for (int y = 0; y < pl.height; ++y)
        for (int x = 0; x < pl.width; ++x)
          for (int sy = 0; sy < s; ++sy)
            for (int sx = 0; sx < s; ++sx) {
              const double X = x - 0.5 + (sx + 0.5) / s, Y = y - 0.5 + (sy + 0.5) / s;
              double fu, fv;
              MpDetectorToFft(pl.geometry, X, Y, fu, fv);
              const int a = x * s + sx, b = y * s + sy;
              const double fx = m.ax0 + m.axa * a + m.axb * b, fy = m.ay0 + m.aya * a + m.ayb * b;
              EXPECT_NEAR(fx, fu + 16, 1e-12);
              EXPECT_NEAR(fy, fv + 16, 1e-12);
              EXPECT_NEAR(m.ia0 + m.iax * fx + m.iay * fy, a, 1e-9);
              EXPECT_NEAR(m.ib0 + m.ibx * fx + m.iby * fy, b, 1e-9);
            }
    }
  MpPlaneGeometry flat = p.planes[0].geometry;
  flat.pitch_x = 0;
  EXPECT_FALSE(MpMapInvertible(MpDeriveMap(flat, 1, 16)));
  MpPlaneGeometry turned = p.planes[0].geometry;
  turned.rotated = 1;
  turned.cos_angle = turned.sin_angle = 0;
  EXPECT_FALSE(MpMapInvertible(MpDeriveMap(turned, 1, 16)));
}

TEST(MultiPlaneCore, MappingOfOneSubsample) {
  // Unit pitch and step, centre at pixel (2, 3), no flags: pixel (4, 3) lies 2 pixels
  // right of the centre, so fu = -2 and the column is h - 2 with no fraction.
  MpPlaneGeometry g{};
  g.center_x = 2;
  g.center_y = 3;
  g.pitch_x = g.pitch_y = 1;
  g.fft_step = 1;
  MpCellPosition c = MpMapSubsample(g, 8, 4, 3, 0, 0, 1);
  EXPECT_EQ(c.c0, 2);
  EXPECT_EQ(c.c1, 3);
  EXPECT_EQ(c.r0, 4);
  EXPECT_EQ(c.r1, 5);
  EXPECT_EQ(c.tu, 0.0);
  EXPECT_EQ(c.tv, 0.0);
  // Odd n: h = 0, and a negative coordinate wraps to the far side.
  c = MpMapSubsample(g, 7, 2, 2, 0, 1, 2);  // Y = 2.25: fv = -(2.25 - 3) = 0.75
  EXPECT_EQ(c.r0, 0);
  EXPECT_EQ(c.r1, 1);
  EXPECT_DOUBLE_EQ(c.tv, 0.75);
  c = MpMapSubsample(g, 7, 3, 3, 0, 0, 1);  // fu = -1: column 6 and 0
  EXPECT_EQ(c.c0, 6);
  EXPECT_EQ(c.c1, 0);
  EXPECT_DOUBLE_EQ(MpBilinear(1, 2, 3, 4, 0.25, 0.5), 0.5 * (0.75 * 1 + 0.25 * 2) + 0.5 * (0.75 * 3 + 0.25 * 4));
  double gx, gy;
  MpSlopes(1, 2, 3, 4, 0.25, 0.5, gx, gy);
  EXPECT_DOUBLE_EQ(gx, 1.0);
  EXPECT_DOUBLE_EQ(gy, 2.0);
  EXPECT_EQ(MpCheckerSign(1, 4), -1.0);
  EXPECT_EQ(MpCheckerSign(5, 4), 1.0);
  EXPECT_EQ(MpCheckerSign(1, 5), 1.0);
}

TEST(MultiPlaneCore, RowWindowsComeInMultiplesOf32) {
  // A detector along the rows only: unit pixels of one FFT cell, height rows.
  const auto window = [](int height, double center_y, int n) {
    MpPlaneGeometry g{};
    g.pitch_x = g.pitch_y = 1;
    g.fft_step = 1;
    g.center_x = 0;
    g.center_y = center_y;
    return MpRowWindow(g, 1, height, 1, n);
  };
  // Spans of d = 13 and 19 rows need 20 and 26 rows: both get 32.
  EXPECT_EQ(window(14, 6.5, 128).count, 32);
  EXPECT_EQ(window(20, 9.5, 128).count, 32);
  EXPECT_EQ(window(28, 13.5, 128).count, 64);  // d + 6 = 33
  const MpRange r = window(14, 6.5, 128);
  EXPECT_EQ(r.first, int(std::floor(-6.5)) + 64 - 2);
  // Odd n centred on the FFT centre: all rows.
  EXPECT_EQ(window(5, 2, 63).count, 63);
  EXPECT_EQ(window(5, 2, 63).first, 0);
}

TEST(MultiPlaneCore, ColumnRangesAndTheirUnion) {
  MpPlaneGeometry g{};
  g.pitch_x = g.pitch_y = 1;
  g.fft_step = 1;
  g.center_x = 4.5;
  g.center_y = 0;
  const MpRange r = MpColumnRange(MpDeriveMap(g, 1, 32), 10, 1, 1, 64);
  // Columns 32 - 4.5 ... 32 + 4.5 (mirrored by the minus sign), with two cells of margin.
  EXPECT_EQ(r.first, int(std::floor(32 - 4.5)) - 2);
  EXPECT_EQ(r.count, int(std::floor(32 + 4.5)) - r.first + 4);
  g.center_x = 30;  // reaches column 2 of the grid edge: all columns
  const MpRange edge = MpColumnRange(MpDeriveMap(g, 1, 32), 10, 1, 1, 64);
  EXPECT_EQ(edge.first, 0);
  EXPECT_EQ(edge.count, 64);
  const MpRange u = MpMergeRange(MpMergeRange(MpRange{}, MpRange{10, 5}), MpRange{30, 4});
  EXPECT_EQ(u.first, 10);
  EXPECT_EQ(u.count, 24);
}

TEST(MultiPlaneCore, FixedPointExponent) {
  EXPECT_EQ(MpFixedExponent(1.0), 1);  // 1 = 0.5 x 2^1
  EXPECT_EQ(MpFixedExponent(0.75), 0);
  EXPECT_EQ(MpFixedExponent(0.0), 0);
  EXPECT_EQ(MpFixedExponent(INFINITY), 0);
  EXPECT_EQ(MpToFixed(2.5, 1.0), 2);  // half to even
  EXPECT_EQ(MpToFixed(3.5, 1.0), 4);
  EXPECT_EQ(MpToFixed(-2.5, 1.0), -2);
}

// The reference's adjoint is the derivative of its forward model (central differences
// in long double), so the libraries are held to a true gradient, sign included.
TEST(MultiPlaneReference, AdjointIsTheDerivativeOfTheForwardModel) {
  const MpRefProblem p = MakeMpProblem(16, 3.5, 6, 5, 2);
  const std::vector<double> opd = MpTestOpd(p, 0.6);
  for (int k = 0; k < 3; ++k) {
    const std::vector<double> dj = MpTestWeights(30, 3u + unsigned(k));
    std::vector<long double> grad;
    long double axis[2];
    MpRefAdjoint(p, k, opd, dj, grad, axis);
    for (int i : {0, p.points() / 2, p.points() - 1}) {
      const double h = 0.01;
      std::vector<double> up = opd, down = opd;
      up[size_t(i)] += h;
      down[size_t(i)] -= h;
      const std::vector<long double> mu = MpRefForward(p, k, up), md = MpRefForward(p, k, down);
      long double j = 0;
      for (size_t q = 0; q < mu.size(); ++q) j += dj[q] * (mu[q] - md[q]);
      EXPECT_NEAR(double(j / (2 * h)), double(grad[size_t(i)]), 1e-6 * std::fabs(double(grad[size_t(i)])) + 1e-15)
          << "plane " << k << " point " << i;
    }
  }
}

}  // namespace
