// Gaussian plane blur: tables, the covariance algebra, moments of the blurred
// point, the adjoint identity and the covariance derivatives.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "diffraction/DiffractionBlur.h"
#include "imaging/KelvoErrors.h"

namespace {

TEST(PlaneBlur, SmoothSizes) {
  // An input that is already a product of 2, 3 and 5 stays as it is, and anything below 2, even
  // -5, gives 2. 1001 is just past 1000 = 2^3 * 5^3, so it has to go on to 1024.
  const int cases[][2] = {{1, 2}, {2, 2}, {7, 8}, {97, 100}, {121, 125}, {131, 135}, {1001, 1024}, {-5, 2}};
  for (const auto& c : cases) EXPECT_EQ(NextSmooth235(c[0]), c[1]) << c[0];
  // Both pads are 2-3-5 products, 135 = 3^3 * 5 and 96 = 2^5 * 3, and leave 35 and 36 pixels
  // beyond the image.
  TPlaneBlur blur(100, 60);
  EXPECT_EQ(blur.PadWidth(), 135);
  EXPECT_EQ(blur.PadHeight(), 96);
}

TEST(PlaneBlur, CovarianceNormalisationAndAxes) {
  // |sxy| = 2 exceeds sqrt(sxx * syy) = 1, so this is no covariance: its eigenvalues are 3 and -1.
  // Raising -1 to 0 leaves 3 along the diagonal direction, which is 1.5 in all three entries.
  double a = 1, b = 1, c = 2;
  NormaliseBlurCovariance(a, b, c);
  EXPECT_NEAR(a, 1.5, 1e-14);
  EXPECT_NEAR(b, 1.5, 1e-14);
  EXPECT_NEAR(c, 1.5, 1e-14);
  // 2 * 3 > 0.5^2, so this matrix is already valid and must come back bit for bit, hence the exact
  // comparisons.
  double x = 2, y = 3, z = 0.5;
  NormaliseBlurCovariance(x, y, z);
  EXPECT_EQ(x, 2.0);
  EXPECT_EQ(y, 3.0);
  EXPECT_EQ(z, 0.5);
  // The axes are square roots of the eigenvalues: {2.5, 2.5, 1.5} has eigenvalues 2.5 +- 1.5 = 4
  // and 1, so axes 2 and 1 at 45 degrees. The zero matrix has no direction and must report angle
  // 0.
  struct Case {
    double sxx, syy, sxy, major, minor, angle;
  } cases[] = {{4, 1, 0, 2, 1, 0}, {1, 4, 0, 2, 1, 90}, {2.5, 2.5, 1.5, 2, 1, 45}, {0, 0, 0, 0, 0, 0}};
  for (const Case& k : cases) {
    double ma, mi, an;
    BlurAxes(k.sxx, k.syy, k.sxy, ma, mi, an);
    EXPECT_NEAR(ma, k.major, 1e-12);
    EXPECT_NEAR(mi, k.minor, 1e-12);
    EXPECT_NEAR(an, k.angle, 1e-10);
  }
}

TEST(PlaneBlur, ZeroCovarianceIsTheIdentity) {
  TPlaneBlur blur(30, 20);
  TDoubleImage img(30, 20, 0.0);
  std::mt19937 rng(1);
  std::uniform_real_distribution<double> u(0, 10);
  for (double& v : img.Flat()) v = u(rng);
  const TDoubleImage out = blur.Apply(img, 0, 0, 0);
  for (std::size_t i = 0; i < img.Size(); ++i) EXPECT_NEAR(out.Data()[i], img.Data()[i], 1e-12);
}

TEST(PlaneBlur, PointSpreadHasTheCovarianceAsMoments) {
  TPlaneBlur blur(48, 40);
  TDoubleImage point(48, 40, 0.0);
  point[20][24] = 1.0;
  // Wide enough that the transfer has fallen to ~1e-7 at the Nyquist frequency,
  // where the grid cuts it off.
  const double sxx = 6.0, syy = 4.0, sxy = -1.5;
  const TDoubleImage out = blur.Apply(point, sxx, syy, sxy);
  double s = 0, mx = 0, my = 0, mxx = 0, myy = 0, mxy = 0;
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 48; ++x) {
      // Offsets are taken from the lit pixel, column 24 and row 20, so the second sums equal the
      // covariance only because the first ones vanish. The borders lie more than 9 sigma away, so
      // cropping costs nothing visible here.
      const double v = out[y][x], dx = x - 24, dy = y - 20;
      s += v;
      mx += v * dx;
      my += v * dy;
      mxx += v * dx * dx;
      myy += v * dy * dy;
      mxy += v * dx * dy;
    }
  EXPECT_NEAR(s, 1.0, 1e-6);
  EXPECT_NEAR(mx, 0.0, 1e-5);
  EXPECT_NEAR(my, 0.0, 1e-5);
  EXPECT_NEAR(mxx, sxx, 1e-5);
  EXPECT_NEAR(myy, syy, 1e-5);
  EXPECT_NEAR(mxy, sxy, 1e-5);
}

TEST(PlaneBlur, AdjointIsTheTranspose) {
  TPlaneBlur blur(37, 29);
  std::mt19937 rng(5);
  std::normal_distribution<double> g(0, 1);
  TDoubleImage x(37, 29, 0.0), y(37, 29, 0.0);
  for (double& v : x.Flat()) v = g(rng);
  for (double& v : y.Flat()) v = g(rng);
  // Apply has to come first: Adjoint takes no covariance and works with the one from the last
  // Apply.
  const TDoubleImage bx = blur.Apply(x, 2.2, 0.7, 0.4);
  TDoubleImage bty;
  double a, b, c;
  blur.Adjoint(y, bty, a, b, c);
  double lhs = 0, rhs = 0;
  for (std::size_t i = 0; i < x.Size(); ++i) {
    lhs += bx.Data()[i] * y.Data()[i];
    rhs += x.Data()[i] * bty.Data()[i];
  }
  // The sum of random signed products can fall near zero, where a purely relative tolerance would
  // be too strict.
  EXPECT_NEAR(lhs, rhs, 1e-12 * std::fabs(lhs) + 1e-13);
  // A second Adjoint reuses the same spectrum.
  TDoubleImage again;
  double a2, b2, c2;
  blur.Adjoint(y, again, a2, b2, c2);
  EXPECT_EQ(again, bty);
  EXPECT_EQ(a2, a);
}

TEST(PlaneBlur, CovarianceDerivativesMatchFiniteDifferences) {
  TPlaneBlur blur(32, 24);
  std::mt19937 rng(7);
  std::normal_distribution<double> g(0, 1);
  TDoubleImage model(32, 24, 0.0), weights(32, 24, 0.0);
  for (int y = 0; y < 24; ++y)
    for (int x = 0; x < 32; ++x) model[y][x] = std::exp(-((x - 15.0) * (x - 15.0) + (y - 11.0) * (y - 11.0)) / 30.0);
  for (double& v : weights.Flat()) v = g(rng);
  const double p[3] = {1.7, 1.1, 0.3};
  // J is the weighted sum of the blurred model, a scalar whose derivatives by sxx, syy and sxy are
  // the last three outputs of Adjoint.
  auto J = [&](double sxx, double syy, double sxy) {
    const TDoubleImage b = blur.Apply(model, sxx, syy, sxy);
    double s = 0;
    for (std::size_t i = 0; i < b.Size(); ++i) s += b.Data()[i] * weights.Data()[i];
    return s;
  };
  // The value is dropped; the call leaves the blur at p. Adjoint must run before the loop below,
  // whose J calls move the blur to shifted covariances.
  J(p[0], p[1], p[2]);
  TDoubleImage mg;
  double d[3];
  blur.Adjoint(weights, mg, d[0], d[1], d[2]);
  const double h = 1e-5;
  for (int k = 0; k < 3; ++k) {
    double plus[3] = {p[0], p[1], p[2]}, minus[3] = {p[0], p[1], p[2]};
    plus[k] += h;
    minus[k] -= h;
    const double fd = (J(plus[0], plus[1], plus[2]) - J(minus[0], minus[1], minus[2])) / (2 * h);
    EXPECT_NEAR(d[k] / fd, 1.0, 1e-6) << k;
  }
}

TEST(PlaneBlur, Refusals) {
  TPlaneBlur blur(20, 20);
  TDoubleImage g(20, 20, 1.0), out;
  double a, b, c;
  try {
    blur.Adjoint(g, out, a, b, c);
    ADD_FAILURE();
  } catch (const EKelvoError& e) {
    EXPECT_STREQ(e.what(), "PlaneBlur: Adjoint without Apply");
  }
  try {
    // One missing row is enough for the refusal.
    blur.Apply(TDoubleImage(20, 19, 0.0), 1, 1, 0);
    ADD_FAILURE();
  } catch (const EKelvoError& e) {
    EXPECT_STREQ(e.what(), "PlaneBlur: model size differs");
  }
}

}  // namespace
