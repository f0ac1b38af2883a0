// Photometric fits, the pixel criteria, plane preparation and the noise model.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "diffraction/DiffractionObjective.h"
#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"
#include "tests/support/TestHelpers.h"

namespace {

using DecimalPoint = TDecimalPointTest;

TEST(ObjectiveTexts, NamesAndDefaults) {
  TObjectiveOptions o;
  DefaultObjectiveOptions(o);
  EXPECT_EQ(o.VarianceModel, 1);
  EXPECT_EQ(o.Criterion, 0);
  EXPECT_TRUE(o.FitBackground);
  EXPECT_TRUE(o.UsePlaneWeights);
  EXPECT_EQ(CriterionName(1), "Poisson-Gauss likelihood (deviance, gain + read noise)");
  EXPECT_EQ(CriterionName(0), "weighted least squares");
  // A number outside the known criteria, here 7, reads as weighted least squares.
  EXPECT_EQ(CriterionName(7), "weighted least squares");
  const char* names[] = {"uniform (unweighted)",
                         "background sigma (read-noise dominated)",
                         "photon + read noise (gain)",
                         "given variance image",
                         "balanced planes (uniform per plane, ~ (disc radius x level)^2)",
                         "given variance image"};
  // Index 5 is past the last model and gets the same text as model 3.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(VarianceModelName(i), names[i]);
}

struct Images {
  TDoubleImage model, data, variance;
  TByteMask valid;
};

// Makes data that are exactly alpha * model + background, so a correct fit recovers both numbers
// whatever the weights are. The model runs from 0.01 at (9, 7) to 0.174 at the far corner and is
// positive throughout.
Images Linear(double alpha, double background) {
  Images im;
  im.model.Assign(20, 16, 0.0);
  im.data.Assign(20, 16, 0.0);
  im.variance.Assign(20, 16, 0.0);
  im.valid.Assign(20, 16, 1);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 20; ++x) {
      im.model[y][x] = 0.001 * ((x - 9) * (x - 9) + (y - 7) * (y - 7)) + 0.01;
      im.data[y][x] = alpha * im.model[y][x] + background;
      // The weights change from column to column, so a fit that ignored them would give another
      // background as soon as the data do not match the model exactly.
      im.variance[y][x] = 1.0 + 0.1 * x;
    }
  im.valid[3][4] = 0;
  im.data[3][4] = 1e9;  // masked: must not matter
  return im;
}

TEST(PhotometricFit, RecoversScaleAndBackground) {
  Images im = Linear(5000.0, 120.0);
  double a, b;
  bool clipped;
  // With the background fitted, the fixed value 0.0 plays no part in the result.
  PhotometricFit(im.model, im.data, im.variance, im.valid, true, 0.0, a, b, clipped);
  EXPECT_NEAR(a, 5000.0, 1e-7);
  EXPECT_NEAR(b, 120.0, 1e-9);
  EXPECT_FALSE(clipped);
  PhotometricFit(im.model, im.data, im.variance, im.valid, false, 120.0, a, b, clipped);
  EXPECT_NEAR(a, 5000.0, 1e-7);
  // A fixed background is handed back untouched, so the comparison is exact.
  EXPECT_EQ(b, 120.0);
}

TEST(PhotometricFit, ZeroAndAnticorrelatedModelsClip) {
  Images im = Linear(-300.0, 50.0);
  double a, b;
  bool clipped;
  PhotometricFit(im.model, im.data, im.variance, im.valid, true, 0.0, a, b, clipped);
  // The best scale would be -300. A negative brightness is not allowed, so it is held at 0 and the
  // flag is raised.
  EXPECT_EQ(a, 0.0);
  EXPECT_TRUE(clipped);
  // Once the scale is 0 the background has to be solved again on its own, which gives the weighted
  // mean of the data. Keeping the value from the joint solution, 50, would be wrong. The masked
  // pixel of 1e9 is left out of these sums as well.
  double sw = 0, swd = 0;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 20; ++x)
      if (im.valid[y][x]) {
        sw += 1 / im.variance[y][x];
        swd += im.data[y][x] / im.variance[y][x];
      }
  EXPECT_NEAR(b, swd / sw, 1e-9);
  PhotometricFit(im.model, im.data, im.variance, im.valid, false, 50.0, a, b, clipped);
  EXPECT_EQ(a, 0.0);
  EXPECT_TRUE(clipped);
  // An all-zero model says nothing about the scale and would make its equation divide by zero. The
  // expected result is the same as for a clipped scale, so sw and swd are reused.
  im.model.Fill(0.0);
  PhotometricFit(im.model, im.data, im.variance, im.valid, true, 0.0, a, b, clipped);
  EXPECT_EQ(a, 0.0);
  EXPECT_TRUE(clipped);
  EXPECT_NEAR(b, swd / sw, 1e-9);
}

TEST(PoissonGauss, DerivativesMatchFiniteDifferences) {
  struct Case {
    double y, lambda, c;
  } cases[] = {{25.0, 20.0, 1.0}, {3.0, 7.5, 0.5}, {0.2, 4.0, 1.0}, {-3.0, 2.0, 0.5}, {0.0, 0.8, 1.0}};
  // The last argument is the level of y below which another branch of the deviance takes over. 25
  // and 3 lie above it, 0.2, 0.0 and -3 below, where a plain y * log(y) would fail for negative y.
  for (const Case& k : cases) {
    double d, dy, dl, dyy, dyl, dll;
    PoissonGaussDeviance(k.y, k.lambda, k.c, d, dy, dl, dyy, dyl, dll);
    // Checked on its own because y = -3 and y = 0 are in the table.
    EXPECT_TRUE(std::isfinite(d));
    auto D = [&](double y, double l) {
      double v, a1, a2, a3, a4, a5;
      PoissonGaussDeviance(y, l, k.c, v, a1, a2, a3, a4, a5);
      return v;
    };
    // Second derivatives are checked by differencing the analytic first ones. A second difference
    // of the value itself would divide rounding errors by h^2 = 1e-12 and drown the result.
    auto Dy = [&](double y, double l) {
      double v, a1, a2, a3, a4, a5;
      PoissonGaussDeviance(y, l, k.c, v, a1, a2, a3, a4, a5);
      return a1;
    };
    auto Dl = [&](double y, double l) {
      double v, a1, a2, a3, a4, a5;
      PoissonGaussDeviance(y, l, k.c, v, a1, a2, a3, a4, a5);
      return a2;
    };
    const double h = 1e-6;
    // The bound is relative for large derivatives and absolute for small ones, through 1 + |dy|.
    // The second derivatives below get ten times more room.
    EXPECT_NEAR(dy, (D(k.y + h, k.lambda) - D(k.y - h, k.lambda)) / (2 * h), 1e-6 * (1 + std::fabs(dy)));
    EXPECT_NEAR(dl, (D(k.y, k.lambda + h) - D(k.y, k.lambda - h)) / (2 * h), 1e-6 * (1 + std::fabs(dl)));
    EXPECT_NEAR(dyy, (Dy(k.y + h, k.lambda) - Dy(k.y - h, k.lambda)) / (2 * h), 1e-5 * (1 + std::fabs(dyy)));
    EXPECT_NEAR(dyl, (Dy(k.y, k.lambda + h) - Dy(k.y, k.lambda - h)) / (2 * h), 1e-5 * (1 + std::fabs(dyl)));
    EXPECT_NEAR(dll, (Dl(k.y, k.lambda + h) - Dl(k.y, k.lambda - h)) / (2 * h), 1e-5 * (1 + std::fabs(dll)));
  }
  // Value and slope are continuous at the threshold, and D = 0 where y = lambda.
  double below, above, sb, sa, t1, t2, t3, t4;
  // One call just below the threshold and one exactly on it, so the two go through different
  // branches. A step in value or slope there would upset a minimiser that moves pixels across.
  PoissonGaussDeviance(1.0 - 1e-12, 3.0, 1.0, below, sb, t1, t2, t3, t4);
  PoissonGaussDeviance(1.0, 3.0, 1.0, above, sa, t1, t2, t3, t4);
  EXPECT_NEAR(below, above, 1e-10);
  EXPECT_NEAR(sb, sa, 1e-10);
  double zero;
  // sb only takes an unused output here; its earlier value is no longer needed.
  PoissonGaussDeviance(12.0, 12.0, 1.0, zero, t1, t2, t3, t4, sb);
  EXPECT_NEAR(zero, 0.0, 1e-14);
  // Raising the argument from 1 to 4 doubles the threshold from 0.5 to 1.
  EXPECT_EQ(PoissonGaussThreshold(4.0), 1.0);
  EXPECT_EQ(PoissonGaussThreshold(1.0), 0.5);
}

TEST(PoissonGauss, FitRecoversScaleAndBackgroundOfNoiselessData) {
  Images im = Linear(8000.0, 300.0);
  // The scale goes in as NaN, so the fit has to find its own start, and clipped goes in as true,
  // so it must be cleared. The second call below starts from 1000, eight times too low, and has to
  // reach the same 8000.
  double a = NAN, b = 0.0;
  bool clipped = true;
  PoissonGaussFit(im.model, im.data, im.valid, 1.7, 25.0, true, 280.0, a, b, clipped);
  EXPECT_NEAR(a, 8000.0, 1e-4);
  EXPECT_NEAR(b, 300.0, 1e-6);
  EXPECT_FALSE(clipped);
  // With data equal to the fitted model the deviance vanishes at each pixel, so the sum over the
  // valid ones is zero.
  EXPECT_NEAR(PoissonGaussSum(im.model, im.data, im.valid, 1.7, 25.0, a, b), 0.0, 1e-8);
  double a2 = 1000.0, b2 = 0;
  PoissonGaussFit(im.model, im.data, im.valid, 1.7, 25.0, false, 300.0, a2, b2, clipped);
  EXPECT_NEAR(a2, 8000.0, 1e-4);
  // The background passed as fixed is returned exactly, although b went in as 0.
  EXPECT_EQ(b2, 300.0);
}

TEST(PoissonGauss, AnticorrelatedDataHoldTheScaleAtZero) {
  // Fixed background: every pixel lies below the background, so the gradient
  // pushes the scale below zero and it is held there.
  Images im = Linear(-2000.0, 400.0);
  // The data are 400 - 2000 * model, so they run from 380 down to 52, all under the fixed
  // background of 400. The start at 10 makes the scale travel down to its bound.
  double a = 10.0, b = 0.0;
  bool clipped = false;
  PoissonGaussFit(im.model, im.data, im.valid, 1.0, 9.0, false, 400.0, a, b, clipped);
  EXPECT_EQ(a, 0.0);
  EXPECT_EQ(b, 400.0);
  EXPECT_TRUE(clipped);
  // A flat image: only the background moves, to the data level.
  Images flat = Linear(0.0, 250.0);
  // Both values start wrong by 50. The model still has its shape, so the fit itself must find that
  // the data contain none of it. The flag is not checked, because 0 is here the true optimum as
  // well as the bound.
  a = 50.0;
  b = 200.0;
  PoissonGaussFit(flat.model, flat.data, flat.valid, 1.3, 16.0, true, 200.0, a, b, clipped);
  EXPECT_NEAR(a, 0.0, 1e-6);
  EXPECT_NEAR(b, 250.0, 1e-6);
}

// A plane with a flat background and a bright disc in the middle.
TMeasurementPlane DiscPlane(int size, double background, double disc, double noiseSigma, unsigned seed) {
  TMeasurementPlane p;
  InitMeasurementPlane(p, "disc");
  p.Image.Assign(size, size, 0.0);
  p.PitchXUm = p.PitchYUm = 4.0;
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0.0, noiseSigma);
  // For an even size the centre falls between pixels: 31.5 for 64. The disc radius is a quarter of
  // the size, 16 px there, which fits inside the exclusion radius of 20 used in most tests below.
  const double c = (size - 1) / 2.0;
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x)
      p.Image[y][x] = background + (std::hypot(x - c, y - c) < size / 4.0 ? disc : 0.0) + g(rng);
  return p;
}

TPlaneGeometry GeometryOf(const TMeasurementPlane& p) {
  TPlaneGeometry g;
  // Takes the geometry from the plane itself, so the sizes agree unless a test changes them
  // afterwards.
  PlaneGeometryFromPlane(g, p);
  return g;
}

using PreparePlaneTest = DecimalPoint;

TEST_F(PreparePlaneTest, BackgroundAndVarianceModels) {
  TMeasurementPlane p = DiscPlane(64, 100.0, 1000.0, 3.0, 5);
  TObjectiveOptions o;
  DefaultObjectiveOptions(o);
  p.Weight = 2.5;
  // The exclusion radius of 20 px clears the disc, so background and sigma come from pure noise
  // around 100. The tolerances allow for the scatter of a finite sample.
  TPreparedPlane r = PreparePlane(p, GeometryOf(p), 20.0, o, {});
  EXPECT_EQ(r.ValidCount, 64 * 64);
  EXPECT_NEAR(r.Background, 100.0, 0.3);
  EXPECT_NEAR(r.BackgroundSigma, 3.0, 0.2);
  EXPECT_EQ(r.Weight, 2.5);
  EXPECT_EQ(r.VarianceNote.rfind("background sigma ", 0), 0u) << r.VarianceNote;
  // This model gives a pixel the same variance whether it lies in the disc or not.
  EXPECT_NEAR(r.Variance[10][10], r.BackgroundSigma * r.BackgroundSigma, 1e-12);
  // With plane weights switched off the user weight of 2.5 is replaced by 1.
  o.UsePlaneWeights = false;
  EXPECT_EQ(PreparePlane(p, GeometryOf(p), 20.0, o, {}).Weight, 1.0);

  o.VarianceModel = 2;
  p.Gain = 2.0;
  p.ReadNoise = 6.0;
  r = PreparePlane(p, GeometryOf(p), 20.0, o, {});
  EXPECT_EQ(r.VarianceNote.rfind("photon noise (gain 2 e/ADU) + read noise 6 e", 0), 0u) << r.VarianceNote;
  const double readAdu = 9.0;  // (6 / 2)^2
  // Photon noise in ADU is signal / gain, so at the disc centre about 1000 / 2 + 9 = 509. It is a
  // lower bound because the read part may come out larger than the entered read noise.
  EXPECT_GE(r.Variance[32][32], std::max(p.Image[32][32] - r.Background, 0.0) / 2.0 + readAdu - 1e-9);
  // ReadVariance is in electrons squared, 6^2 = 36, unlike the 9 ADU^2 above.
  EXPECT_GE(r.ReadVariance, 36.0);

  o.VarianceModel = 0;
  r = PreparePlane(p, GeometryOf(p), 20.0, o, {});
  EXPECT_EQ(r.VarianceNote, "uniform (sigma = 1)");
  EXPECT_EQ(r.Variance[5][5], 1.0);
}

TEST_F(PreparePlaneTest, Messages) {
  TObjectiveOptions base;
  DefaultObjectiveOptions(base);
  // Each entry spoils one thing in an otherwise good plane and names the message that must follow.
  // The setup gets references to the four inputs of PreparePlane, so it can change whichever it
  // needs.
  struct Case {
    const char* text;
    std::function<void(TMeasurementPlane&, TPlaneGeometry&, TObjectiveOptions&, TDoubleImage&)> setup;
  } cases[] = {
      {"PreparePlane: image and geometry differ in size",
       [](TMeasurementPlane&, TPlaneGeometry& g, TObjectiveOptions&, TDoubleImage&) { g.Width = 63; }},
      {"PreparePlane: only 63 valid pixels",
       [](TMeasurementPlane& p, TPlaneGeometry&, TObjectiveOptions&, TDoubleImage&) {
         p.ValidMask.Assign(64, 64, 0);
         for (int i = 0; i < 63; ++i) p.ValidMask.Data()[i] = 1;
       }},
      {"PreparePlane: only 0 valid pixels",
       [](TMeasurementPlane& p, TPlaneGeometry&, TObjectiveOptions&, TDoubleImage&) { p.Image.Fill(NAN); }},
      {"PreparePlane: no background pixels (image too small around the star)",
       [](TMeasurementPlane& p, TPlaneGeometry&, TObjectiveOptions&, TDoubleImage&) {
         p.ValidMask.Assign(64, 64, 0);
         // The 24 x 24 window leaves 576 valid pixels, enough for the count. Its corners are 11.5
         // * sqrt(2) = 16.3 px from the middle, inside the exclusion circle, and the border frame
         // is masked too, so no background sample remains.
         for (int y = 20; y < 44; ++y)
           for (int x = 20; x < 44; ++x) p.ValidMask[y][x] = 1;
       }},
      {"PreparePlane: gain unknown; enter the gain or use the background variance model",
       [](TMeasurementPlane&, TPlaneGeometry&, TObjectiveOptions& o, TDoubleImage&) { o.VarianceModel = 2; }},
      {"PreparePlane: variance image missing or of another size",
       [](TMeasurementPlane&, TPlaneGeometry&, TObjectiveOptions& o, TDoubleImage&) { o.VarianceModel = 3; }},
      {"PreparePlane: variance must be positive at valid pixels",
       [](TMeasurementPlane&, TPlaneGeometry&, TObjectiveOptions& o, TDoubleImage& v) {
         o.VarianceModel = 3;
         v.Assign(64, 64, 1.0);
         // A single bad variance at a valid pixel must be refused. NaN fails any comparison, so a
         // test for v <= 0 alone would let it pass.
         v[30][30] = NAN;
       }},
      {"PreparePlane: the Poisson-Gauss criterion needs the gain of the camera",
       [](TMeasurementPlane&, TPlaneGeometry&, TObjectiveOptions& o, TDoubleImage&) { o.Criterion = 1; }},
      {"PreparePlane: valid-pixel mask does not match the image size",
       [](TMeasurementPlane& p, TPlaneGeometry&, TObjectiveOptions&, TDoubleImage&) { p.ValidMask.Assign(64, 63, 1); }},
  };
  for (const Case& c : cases) {
    // Plane, geometry, options and variance image are made anew for each case, so one setup cannot
    // affect the next.
    TMeasurementPlane p = DiscPlane(64, 100.0, 1000.0, 3.0, 9);
    TPlaneGeometry g = GeometryOf(p);
    TObjectiveOptions o = base;
    TDoubleImage v;
    c.setup(p, g, o, v);
    try {
      PreparePlane(p, g, 20.0, o, v);
      ADD_FAILURE() << "no exception: " << c.text;
    } catch (const EKelvoError& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

TEST_F(PreparePlaneTest, NaNPixelsTakeNoPart) {
  TMeasurementPlane p = DiscPlane(64, 100.0, 1000.0, 3.0, 2);
  // Two of the three bad values lie in the background region and one in the disc. If they were
  // kept, they could spoil the background estimate as well as their own variance.
  p.Image[5][5] = NAN;
  p.Image[32][32] = INFINITY;
  p.Image[40][7] = -NAN;
  TObjectiveOptions o;
  DefaultObjectiveOptions(o);
  o.VarianceModel = 2;
  p.Gain = 1.2;
  p.ReadNoise = 4.0;
  const TPreparedPlane r = PreparePlane(p, GeometryOf(p), 20.0, o, {});
  // Non-finite pixels are dropped without a mask being given: 4096 - 3 = 4093.
  EXPECT_EQ(r.ValidCount, 64 * 64 - 3);
  EXPECT_EQ(r.Valid[5][5], 0);
  EXPECT_EQ(r.Valid[32][32], 0);
  EXPECT_TRUE(std::isfinite(r.Background));
  EXPECT_TRUE(std::isfinite(r.BackgroundSigma));
  EXPECT_TRUE(std::isfinite(r.Variance[10][10]));
}

TEST_F(PreparePlaneTest, ConstantBackgroundAndZeroNoise) {
  TMeasurementPlane p = DiscPlane(64, 100.0, 1000.0, 0.0, 1);
  TObjectiveOptions o;
  DefaultObjectiveOptions(o);
  TPreparedPlane r = PreparePlane(p, GeometryOf(p), 20.0, o, {});
  // 1 / sqrt(12) is the rounding noise of a step of 1 ADU. It stands in for a measured sigma of 0,
  // which would give infinite weights.
  EXPECT_EQ(r.BackgroundSigma, 0.28867513889640756);
  EXPECT_EQ(r.BackgroundNote, "background constant (clipped or padded) - quantisation noise 0.29 ADU used");
  // One outlier: the median deviation stays 0, the RMS does not.
  p.Image[0][0] += 64.0;
  r = PreparePlane(p, GeometryOf(p), 20.0, o, {});
  // One pixel of 4096 is raised, which cannot move a median. The sigma then comes from the RMS,
  // and the note must say so.
  EXPECT_GT(r.BackgroundSigma, 0.0);
  EXPECT_EQ(
      r.BackgroundNote.rfind("background median deviation zero (clipped or padded background?) - RMS deviation ", 0),
      0u);
  // Gain with zero read noise and zero background noise.
  o.VarianceModel = 2;
  p.Gain = 1.5;
  // A new plane, because p now carries the outlier and would no longer have a constant background.
  TMeasurementPlane flat = DiscPlane(64, 100.0, 1000.0, 0.0, 1);
  flat.Gain = 1.5;
  EXPECT_NO_THROW(PreparePlane(flat, GeometryOf(flat), 20.0, o, {}));  // the quantisation floor keeps it positive
}

TEST_F(PreparePlaneTest, SaturationAndBorderFallback) {
  TMeasurementPlane p = DiscPlane(64, 100.0, 1000.0, 3.0, 4);
  // The disc lies near 1100 with a noise of 3, so its pixels are above 1050 while the background
  // is far below.
  p.Saturation = 1050.0;
  TObjectiveOptions o;
  DefaultObjectiveOptions(o);
  TPreparedPlane r = PreparePlane(p, GeometryOf(p), 20.0, o, {});
  EXPECT_GT(r.SaturatedCount, 0);
  // A saturated pixel is counted once, as saturated, and no longer as valid; the two counts add up
  // to the image.
  EXPECT_EQ(r.ValidCount + r.SaturatedCount, 64 * 64);
  // 0 means that the level is unknown, so no pixel is dropped. Taken literally it would reject the
  // whole image.
  p.Saturation = 0;
  EXPECT_EQ(PreparePlane(p, GeometryOf(p), 20.0, o, {}).SaturatedCount, 0);
  // An exclusion circle over nearly everything: the 3-pixel frame is the sample.
  r = PreparePlane(p, GeometryOf(p), 44.0, o, {});
  EXPECT_NE(r.VarianceNote.find("from 732 pixels"), std::string::npos) << r.VarianceNote;  // 64^2 - 58^2
}

// A pixel exactly at the saturation level is saturated (the camera clips at
// that value, so the true level is unknown); one just below it is data.
TEST_F(PreparePlaneTest, PixelsExactlyAtTheSaturationLevelAreLeftOut) {
  TMeasurementPlane p = DiscPlane(64, 100.0, 1000.0, 0.0, 1);
  p.Saturation = 4095.0;
  // Pairs are x, y while images are indexed row first, hence xy[1] before xy[0]. The positions lie
  // both in the disc and in the background.
  const int at[][2] = {{30, 30}, {31, 30}, {32, 33}, {10, 50}, {50, 12}};
  for (const auto& xy : at) p.Image[xy[1]][xy[0]] = 4095.0;
  // The largest double below the level, so the comparison must be exact, with no tolerance.
  p.Image[40][40] = std::nextafter(4095.0, 0.0);
  TObjectiveOptions o;
  DefaultObjectiveOptions(o);
  const TPreparedPlane r = PreparePlane(p, GeometryOf(p), 20.0, o, {});
  EXPECT_EQ(r.SaturatedCount, 5);
  for (const auto& xy : at) EXPECT_EQ(r.Valid[xy[1]][xy[0]], 0) << xy[0] << "," << xy[1];
  EXPECT_EQ(r.Valid[40][40], 1);
  EXPECT_EQ(r.ValidCount, 64 * 64 - 5);
}

TEST(NoiseModel, ExclusionRadiusAndMedian) {
  // 2 mm of defocus at f/5 with 5 um pixels: a 40 px disc radius; 30 lambda N = 82.5 um = 16.5 px.
  EXPECT_NEAR(BackgroundExclusionRadius(100, 500, 550, -2.0, 5.0), 40.0 + 16.5, 1e-12);
  // At the focus the disc term is 0 and 82.5 um is just 1.65 px of 50 um, so the minimum of 8 px
  // applies.
  EXPECT_NEAR(BackgroundExclusionRadius(100, 500, 550, 0.0, 50.0), 8.0, 1e-12);
  // At f/25 with 2 um pixels the diffraction term alone gives 412.5 / 2 = 206.25 px.
  EXPECT_NEAR(BackgroundExclusionRadius(20, 500, 550, 0.0, 2.0), 30 * 0.55 * 25 / 2.0, 1e-12);
  TDoubleVector v{5, 1, 4, 2, 3, 100};
  // The first n values are sorted in place, as v[0] and v[4] show; the 100 beyond n neither moves
  // nor counts.
  EXPECT_EQ(SampleMedian(v, 5), 3.0);
  EXPECT_EQ(v[0], 1.0);
  EXPECT_EQ(v[4], 5.0);
  EXPECT_EQ(v[5], 100.0);
  TDoubleVector w{4, 1, 3, 2};
  // An even count takes the mean of the two middle values, 2 and 3.
  EXPECT_EQ(SampleMedian(w, 4), 2.5);
  // An empty sample has no median and gives NaN instead of reading an element.
  EXPECT_TRUE(std::isnan(SampleMedian(w, 0)));
}

TEST(NoiseModel, SampleCountsAndBins) {
  std::mt19937 rng(3);
  std::normal_distribution<double> g(0.0, 1.0);
  struct Case {
    int count;
    int bins;
  } cases[] = {{799, 0}, {800, 4}, {6000, 30}, {20000, 30}};
  for (const Case& c : cases) {
    TDoubleVector levels(c.count), values(c.count);
    for (int i = 0; i < c.count; ++i) {
      // Whatever the count, the levels spread evenly from 0 to just under 1000.
      levels[i] = 10.0 * i / c.count * 100;
      values[i] = g(rng) * std::sqrt(4 + levels[i] / 2);
    }
    TNoiseFit f = FitNoiseModel(levels, values, c.count, false, 1.0);
    EXPECT_EQ(f.SampleCount, c.count);
    EXPECT_EQ(f.BinCount, c.bins);
    if (c.bins == 0) {
      EXPECT_EQ(f.Verdict, "too few samples (799)");
    }
  }
}

TEST(NoiseModel, GainAndReadNoiseFromSyntheticImages) {
  // Planes with a flat disc each, at levels from faint to bright, with Poisson
  // photon noise and Gaussian read noise.
  const double gain = 2.2, readNoise = 7.0, background = 150.0;
  const double levels[] = {400.0, 1500.0, 4000.0, 9000.0, 18000.0, 36000.0};  // electrons
  TPreparedPlaneArray planes;
  TPlaneGeometryArray geometries;
  TDoubleVector radii;
  std::mt19937_64 rng(42);
  std::normal_distribution<double> read(0.0, readNoise);
  for (double level : levels) {
    const int n = 160;
    TMeasurementPlane p;
    InitMeasurementPlane(p, "disc");
    p.Image.Assign(n, n, 0.0);
    p.PitchXUm = p.PitchYUm = 4.0;
    const double c = (n - 1) / 2.0, radius = 64.0;
    std::poisson_distribution<long long> photons(level);
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) {
        // Photon and read noise are added in electrons and divided by the gain afterwards. In ADU
        // the variance is therefore signal / gain + (readNoise / gain)^2, a straight line in the
        // signal.
        const double e = (std::hypot(x - c, y - c) < radius ? static_cast<double>(photons(rng)) : 0.0) + read(rng);
        p.Image[y][x] = background + e / gain;
      }
    TObjectiveOptions o;
    DefaultObjectiveOptions(o);
    TPlaneGeometry g;
    PlaneGeometryFromPlane(g, p);
    // The exclusion reaches 72 px, 8 past the disc edge, and still leaves background before the
    // border at about 80.
    planes.push_back(PreparePlane(p, g, radius + 8, o, {}));
    geometries.push_back(g);
    radii.push_back(radius);
  }
  TNoiseFit fit = NoiseFromImageDifferences(planes, geometries, radii, 0.0);
  EXPECT_EQ(fit.Source, "image differences");
  ASSERT_TRUE(fit.Valid) << fit.Verdict;
  // Inverts that line: B = 1 / gain, so 0.4545 for 2.2, and A = (readNoise / gain)^2, about 10.1.
  // The read noise in electrons is then sqrt(A) / B, and an error in B enters it as well.
  const double fittedGain = 1 / fit.B, fittedRead = std::sqrt(fit.A) / fit.B;
  RecordProperty("FittedGain", std::to_string(fittedGain));
  RecordProperty("FittedReadNoise", std::to_string(fittedRead));
  std::printf("noise model: gain %.4f e/ADU (true %.2f), read noise %.3f e (true %.2f), %d samples, %d bins\n",
              fittedGain, gain, fittedRead, readNoise, fit.SampleCount, fit.BinCount);
  EXPECT_NEAR(fittedGain / gain, 1.0, 0.05);
  EXPECT_NEAR(fittedRead / readNoise, 1.0, 0.10);
}

TEST(NoiseModel, VerdictsAndQuadraticFallback) {
  // Constant noise: no increase with the signal.
  std::mt19937 rng(8);
  std::normal_distribution<double> g(0.0, 1.0);
  const int n = 4000;
  TDoubleVector levels(n), flat(n), curved(n);
  for (int i = 0; i < n; ++i) {
    // The levels end at 39990. The curved variance would turn negative near 50008, so the square
    // root below keeps a positive argument.
    levels[i] = 10.0 * i;
    flat[i] = 3.0 * g(rng);
    // Variance 4 + 0.5 L - 1e-5 L^2: concave, so a quadratic term would be negative.
    curved[i] = g(rng) * std::sqrt(4 + 0.5 * levels[i] - 1e-5 * levels[i] * levels[i]);
  }
  TNoiseFit f = FitNoiseModel(levels, flat, n, false, 1.0);
  // The slope of constant noise is zero only on average. The fit may find it slightly negative or
  // slightly positive, hence two accepted verdicts.
  EXPECT_FALSE(f.Valid);
  EXPECT_TRUE(f.Verdict == "no increase of the noise with the signal" ||
              f.Verdict.rfind("photon noise not significant (B ", 0) == 0)
      << f.Verdict;
  TNoiseFit q = FitNoiseModel(levels, curved, n, true, 1.0);
  // A quadratic term was asked for, but a negative one must be given up and reported as exactly 0.
  EXPECT_EQ(q.C, 0.0);
  double a, b, c, s;
  // Two points fix a line but leave nothing to judge its scatter, so they are refused.
  EXPECT_FALSE(NoisePolynomialFit({1, 2}, {1, 2}, {1, 1}, 2, false, a, b, c, s));
  EXPECT_TRUE(NoisePolynomialFit({1, 2, 3}, {3, 5, 7}, {1, 1, 1}, 3, false, a, b, c, s));
  EXPECT_NEAR(a, 1.0, 1e-12);
  EXPECT_NEAR(b, 2.0, 1e-12);
  // The values are 1 + x^2, so the linear term must come out as 0.
  EXPECT_TRUE(NoisePolynomialFit({1, 2, 3, 4}, {2, 5, 10, 17}, {1, 1, 1, 1}, 4, true, a, b, c, s));
  EXPECT_NEAR(a, 1.0, 1e-10);
  EXPECT_NEAR(b, 0.0, 1e-10);
  EXPECT_NEAR(c, 1.0, 1e-10);
  // Three equal levels leave the slope undetermined.
  EXPECT_FALSE(NoisePolynomialFit({1, 1, 1}, {3, 5, 7}, {1, 1, 1}, 3, false, a, b, c, s));
}

}  // namespace
