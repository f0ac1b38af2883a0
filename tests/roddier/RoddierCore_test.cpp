#include <gtest/gtest.h>

#include <cmath>
#include <limits>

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
      EXPECT_TRUE(std::isnan(DiscCausticsRatio(img, axis ? 100 : far, axis ? far : 100, 50, 0.2))) << far << " " << axis;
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
