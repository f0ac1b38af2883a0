#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "imaging/KelvoErrors.h"
#include "roddier/RoddierCore.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(ImageHelpers, SizesAndAllocation) {
  TDoubleImage empty;
  EXPECT_EQ(ImageWidth(empty), 0);
  EXPECT_EQ(ImageHeight(empty), 0);
  TDoubleImage img;
  AllocImage(img, 4, 3, 2.5);
  EXPECT_EQ(ImageWidth(img), 4);
  EXPECT_EQ(ImageHeight(img), 3);
  EXPECT_EQ(img[2][3], 2.5);
  img[1][1] = 7;
  AllocImage(img, 4, 3, 1.0);  // same size: every value set again
  EXPECT_EQ(img[1][1], 1.0);
  AllocImage(img, 5, 0, 1.0);  // no rows: no width either
  EXPECT_EQ(ImageWidth(img), 0);
  EXPECT_THROW(AllocImage(img, -1, 3, 0.0), EKelvoError);
  EXPECT_THROW(AllocImage(img, 3, -1, 0.0), EKelvoError);
}

TEST(PupilMask, CountsOnASevenBySevenGrid) {
  EXPECT_EQ(MaskPixelCount(BuildPupilMask(7, 7, 3, 3, 3, 0)), 29);
  TByteMask ring = BuildPupilMask(7, 7, 3, 3, 3, 1);
  EXPECT_EQ(MaskPixelCount(ring), 28);
  EXPECT_EQ(ring[3][3], 0);
  EXPECT_EQ(ring[3][4], 1);
  EXPECT_EQ(ring[3][6], 1);  // exactly on the outer radius
  EXPECT_EQ(ring[0][0], 0);
}

TEST(PupilMask, InvalidRadiiRaise) {
  const double bad[][2] = {{3, 3}, {0, 0}, {3, -1}, {-2, 0}, {kNaN, 0}, {3, kNaN}};
  for (const auto& r : bad) {
    try {
      BuildPupilMask(7, 7, 3, 3, r[0], r[1]);
      FAIL() << r[0] << " " << r[1];
    } catch (const EKelvoError& e) {
      EXPECT_STREQ(e.what(), "Invalid pupil-mask radii.");
    }
  }
}

TEST(Strehl, FromRms) {
  EXPECT_DOUBLE_EQ(StrehlFromRms(0, 550), 1);
  EXPECT_EQ(StrehlFromRms(10, 0), 0);
  EXPECT_EQ(StrehlFromRms(10, -5), 0);
  EXPECT_NEAR(StrehlFromRms(550.0 / 14, 550), 0.818, 0.001);
  EXPECT_EQ(StrehlFromRms(kNaN, 550), 0);
}

TEST(FormatOrNA, NonFiniteValues) {
  EXPECT_EQ(FormatFloatOrNA("0.00", kNaN), "n/a");
  EXPECT_EQ(FormatFloatOrNA("0.00", std::numeric_limits<double>::infinity()), "n/a");
  EXPECT_EQ(FormatFloatOrNA("+0.000;-0.000;0.000", -1.25), "-1.250");
}

TEST(Rotate180, TwiceIsIdentity) {
  TDoubleImage img(3, 2, 0.0);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) img[y][x] = 10 * y + x;
  TDoubleImage r = RotateImage180(img);
  EXPECT_EQ(r[0][0], 12);
  EXPECT_EQ(r[1][2], 0);
  EXPECT_EQ(RotateImage180(r), img);
  TDoubleImage one(1, 1, 5.0);
  EXPECT_EQ(RotateImage180(one), one);
  EXPECT_TRUE(RotateImage180(TDoubleImage()).Empty());
}

TEST(ValidatePair, ChecksInOrder) {
  auto expectError = [](const TDoubleImage& a, const TDoubleImage& b, const TByteMask& m, const char* text) {
    try {
      ValidatePairImages(a, b, m);
      ADD_FAILURE() << "no error for " << text;
    } catch (const EKelvoError& e) {
      EXPECT_STREQ(e.what(), text);
    }
  };
  TDoubleImage small(4, 100, 0.0), other(9, 9, 0.0), ok(10, 10, 0.0);
  expectError(small, other, TByteMask(4, 100, 1), "The image is too small.");
  expectError(TDoubleImage(), TDoubleImage(), TByteMask(), "The image is too small.");
  expectError(ok, other, TByteMask(10, 10, 1), "The intra and extra images must have identical dimensions.");
  expectError(ok, ok, TByteMask(10, 9, 1), "The mask has an invalid height.");
  expectError(ok, ok, TByteMask(9, 10, 1), "The image or mask is not rectangular.");
  EXPECT_NO_THROW(ValidatePairImages(ok, ok, TByteMask(10, 10, 1)));
}

TEST(Background, ClippedAndFlux) {
  TDoubleImage img(10, 10, 5.0);
  TByteMask all(10, 10, 1);
  EXPECT_EQ(ClippedBackground(img, all), 0);
  TByteMask mask = BuildPupilMask(10, 10, 4.5, 4.5, 3, 0);
  EXPECT_DOUBLE_EQ(ClippedBackground(img, mask), 5.0);
  // One hot pixel outside is clipped away.
  TDoubleImage noisy(10, 10, 0.0);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 10; ++x) noisy[y][x] = ((x + y) % 2) ? 11.0 : 9.0;
  noisy[0][0] = 1000;
  double b = ClippedBackground(noisy, mask);
  EXPECT_NEAR(b, 10.0, 0.1);
  TDoubleImage disc(10, 10, 2.0);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 10; ++x)
      if (mask[y][x]) disc[y][x] = (x == 4 && y == 4) ? 1.0 : 4.0;  // one pixel below background
  EXPECT_DOUBLE_EQ(MaskedFlux(disc, mask, 2.0), 2.0 * (MaskPixelCount(mask) - 1));
}

// One clipping pass at three standard deviations. With k equal values and one
// outlier among n = k + 1 outside pixels the outlier lies sqrt(n - 1) standard
// deviations from the mean: seven pixels put it at 2.45 sigma (kept), eleven at
// 3.16 sigma (clipped). The other cases mix values on both sides of the mean.
TEST(Background, ClipsAtThreeStandardDeviations) {
  struct TCase {
    std::vector<double> outside;
    double expected;  // worked by hand
  } cases[] = {
      // six 10s and 17: mean 11, sigma sqrt(6) = 2.449; |17 - 11| = 6 = 2.45 sigma: kept.
      {{10, 10, 10, 10, 10, 10, 17}, 11.0},
      // ten 10s and 21: mean 11, sigma sqrt(10) = 3.162; |21 - 11| = 10 = 3.16 sigma: clipped.
      {{10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 21}, 10.0},
      // 4, 6 (four times each) and 1, 13: mean 5.4, sigma sqrt(8.64) = 2.939;
      // |13 - 5.4| = 7.6 = 2.59 sigma and |1 - 5.4| = 4.4 = 1.50 sigma: all kept.
      {{4, 6, 4, 6, 4, 6, 4, 6, 1, 13}, 5.4},
      // twenty 0s, 2.6 and 14: mean 0.7545, sigma 2.9406; 14 lies 4.50 sigma off and is
      // clipped, 2.6 lies 0.63 sigma off and stays: 2.6 / 21.
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2.6, 14}, 2.6 / 21},
  };
  for (const TCase& c : cases) {
    // The outside pixels first, row by row; every other pixel is inside the mask
    // and carries a value far from the background that must not count.
    const int w = 8, h = 4;
    TDoubleImage img(w, h, 5000.0);
    TByteMask mask(w, h, 1);
    ASSERT_LE(c.outside.size(), static_cast<std::size_t>(w * h));
    for (std::size_t i = 0; i < c.outside.size(); ++i) {
      const int x = static_cast<int>(i % w), y = static_cast<int>(i / w);
      img[y][x] = c.outside[i];
      mask[y][x] = 0;
    }
    EXPECT_NEAR(ClippedBackground(img, mask), c.expected, 1e-12) << c.outside.size() << " outside pixels";
  }
}

TEST(Caustics, UniformDiscGivesOneAndABrightRingRaisesIt) {
  TDoubleImage img(200, 200, 10.0);
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 200; ++x) {
      double r = std::hypot(x - 100.0, y - 100.0);
      if (r <= 50) img[y][x] = 110.0;
    }
  EXPECT_DOUBLE_EQ(DiscCausticsRatio(img, 100, 100, 50, 0.2), 1.0);
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 200; ++x) {
      double r = std::hypot(x - 100.0, y - 100.0);
      if (r > 30 && r < 33) img[y][x] = 400.0;
    }
  EXPECT_GT(DiscCausticsRatio(img, 100, 100, 50, 0.2), 1.5);
  EXPECT_TRUE(std::isnan(DiscCausticsRatio(img, 100, 100, 14.9, 0.2)));
  EXPECT_TRUE(std::isnan(DiscCausticsRatio(TDoubleImage(100, 7, 1.0), 50, 3, 20, 0)));
  EXPECT_TRUE(std::isnan(DiscCausticsRatio(img, kNaN, 100, 50, 0.2)));
  // A centre far off the image: nothing of the disc to measure.
  for (double far : {1e300, -1e300, 3e9})
    for (int axis = 0; axis < 2; ++axis)
      EXPECT_TRUE(std::isnan(DiscCausticsRatio(img, axis ? 100 : far, axis ? far : 100, 50, 0.2)))
          << far << " " << axis;
}

// A disc whose excess rises linearly across it: the Gaussian smoothing keeps a
// linear ramp as it is wherever its taps stay inside the disc (all of the
// measuring annulus), so the sorted annulus values are the ramp's, column by
// column, and the ratio is an order statistic worked out by counting pixels.
// Radius 50 about (100, 100): the annulus runs from 50 x (obstruction + 0.15) to
// 42.5 px. Obstruction 0.2: 4708 pixels; the 0.995 quantile is element
// round(4707 x 0.995) = 4683, 24 from the top, in the column 41 px off the
// centre (the 13 pixels 42 px off come first, then 23 at 41 px). Obstruction
// 0.5: 2368 pixels, element 2355, 12 from the top: in the 42 px column. The
// median is the centre column's value, the mean excess.
TEST(Caustics, RatioIsTheQuantileOfTheSmoothedAnnulus) {
  struct TCase {
    double obstruction;
    bool alongX;
    double slope;        // excess change per pixel
    double topOffsetPx;  // where the 0.995 quantile lies (signed, along the ramp)
  } cases[] = {{0.2, true, 1.5, 41}, {0.5, false, -2.0, -42}};
  const double background = 10, excess = 100;
  for (const TCase& c : cases) {
    TDoubleImage img(200, 200, background);
    for (int y = 0; y < 200; ++y)
      for (int x = 0; x < 200; ++x)
        if (std::hypot(x - 100.0, y - 100.0) <= 50)
          img[y][x] = background + excess + c.slope * ((c.alongX ? x : y) - 100.0);
    const double expected = (excess + c.slope * c.topOffsetPx) / excess;
    EXPECT_NEAR(DiscCausticsRatio(img, 100, 100, 50, c.obstruction), expected, 1e-9) << c.obstruction;
  }
}

TEST(Quantiles, RoundedIndexTiesToEven) {
  TDoubleVector v = {1, 2, 3, 4};
  EXPECT_EQ(SortedQuantileRounded(v, 0.5), 3);  // index 1.5 rounds to 2
  TDoubleVector w = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(SortedQuantileRounded(w, 0.5), 3);  // index 2.5 rounds to 2
  EXPECT_EQ(SortedQuantileRounded(w, 2.0), 6);
  EXPECT_EQ(SortedQuantileRounded(w, -1.0), 1);
  EXPECT_TRUE(std::isnan(SortedQuantileRounded({}, 0.5)));
}

}  // namespace
