#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>

#include "imaging/KelvoErrors.h"
#include "presentation/ImageControl.h"
#include "presentation/StarDisplay.h"
#include "roddier/RoddierCore.h"
#include "tests/presentation/PresentationTestSupport.h"
#include "tests/support/TestHelpers.h"

namespace {

TEST(StarSampling, MaskedBilinearAndRingSearch) {
  TDoubleImage map(10, 10, 0.0);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 10; ++x) map[y][x] = 10 * y + x;
  const TByteMask full(10, 10, 1);
  // Linear data: bilinear is exact.
  EXPECT_NEAR(SampleMaskedBilinear(map, full, 2.25, 3.5), 37.25, 1e-12);
  // Three neighbours: their weighted mean.
  TByteMask three = full;
  three[4][3] = 0;  // (x0 + 1, y0 + 1) of (2.25, 3.5)
  const double w00 = 0.75 * 0.5, w10 = 0.25 * 0.5, w01 = 0.75 * 0.5;
  EXPECT_NEAR(SampleMaskedBilinear(map, three, 2.25, 3.5), (w00 * 32 + w10 * 33 + w01 * 42) / (w00 + w10 + w01), 1e-12);
  // No neighbour in the mask: the nearest masked sample.
  TByteMask lone(10, 10, 0);
  lone[7][6] = 1;
  EXPECT_EQ(SampleMaskedBilinear(map, lone, 2.3, 2.6), 76);
  // Two on the same ring: the nearer wins, then the first in scan order.
  TByteMask two(10, 10, 0);
  two[2][5] = 1;  // ring 2 around (3, 2); distance^2 to (3.2, 2) = 3.24
  two[2][1] = 1;  // distance^2 = 4.84
  EXPECT_EQ(SampleMaskedBilinear(map, two, 3.2, 2.0), 25);
  TByteMask tie(10, 10, 0);
  tie[1][5] = tie[5][1] = 1;  // both at ring 2 around (3, 3), equal distance
  EXPECT_EQ(SampleMaskedBilinear(map, tie, 3.0, 3.0), 15);
  EXPECT_EQ(SampleMaskedBilinear(map, TByteMask(10, 10, 0), 3, 3), 0);
  EXPECT_EQ(SampleMaskedBilinear(TDoubleImage(), full, 3, 3), 0);
  EXPECT_EQ(SampleMaskedBilinear(map, full, std::nan(""), 3), 0);
  // Far outside the map: the nearest masked sample at the map's border.
  EXPECT_EQ(SampleMaskedBilinear(map, full, -3.4, 4.0), 40);
}

TEST(StarSampling, SquareResamplersAndHelpers) {
  TDoubleImage src(3, 2, 0.0);
  src[0][0] = 0, src[0][1] = 1, src[0][2] = 2, src[1][0] = 10, src[1][1] = 11, src[1][2] = 12;
  EXPECT_EQ(BilinearSample(src, -5, -5, 99), 0);  // clamped
  EXPECT_EQ(BilinearSample(src, 9, 9, 99), 12);
  EXPECT_DOUBLE_EQ(BilinearSample(src, 1.5, 0.5, 99), 6.5);
  EXPECT_EQ(BilinearSample(TDoubleImage(), 1, 1, 99), 99);
  TDoubleImage out;
  ResampleImageSquare(out, src, 5, -1);
  ASSERT_EQ(out.Width(), 5);
  EXPECT_DOUBLE_EQ(out[4][4], 12);
  EXPECT_DOUBLE_EQ(out[2][2], 6);
  ResampleImageSquare(out, TDoubleImage(), 1, 3.5);
  EXPECT_EQ(out, TDoubleImage(2, 2, 3.5));
  TByteMask m(3, 2, 0), mo;
  m[1][2] = 1;
  ResampleMaskSquare(mo, m, 5, 9);
  EXPECT_EQ(mo[4][4], 1);
  EXPECT_EQ(mo[2][2], 0);  // row round(0.5) = 0
  EXPECT_EQ(mo[3][4], 1);  // row round(0.75) = 1, column round(2 * 0.75 = 1.5) = 2
  ResampleMaskSquare(mo, TByteMask(), 3, 9);
  EXPECT_EQ(mo, TByteMask(3, 3, 9));
  TDoubleImage filled;
  MakeFilledImage(filled, 2, -3, 1);
  EXPECT_TRUE(filled.Empty());
  MakeFilledImage(filled, 2, 3, 1);
  EXPECT_EQ(filled.Width(), 3);
  EXPECT_EQ(filled.Height(), 2);
}

TWavefrontResult RectangularResult() {
  // 300 x 200 with a circular pupil of radius 80 round (149.5, 99.5); map = column.
  TWavefrontResult r;
  r.RawMap.Assign(300, 200, 0.0);
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 300; ++x) r.RawMap[y][x] = x;
  r.Mask = BuildPupilMask(300, 200, 149.5, 99.5, 80, 0);
  return r;
}

TEST(StarResample, RectangularMapBecomesARoundPupil) {
  const TWavefrontResult r = RectangularResult();
  const double R = MaskRadiusPx(r);
  EXPECT_LE(R, 80);
  EXPECT_GT(R, 79);
  EXPECT_EQ(MaskRadiusPx(TWavefrontResult()), 0);
  TWavefrontResult s;
  const int n = 201;
  ResampleStarResult(s, r, n, R, 0);
  ASSERT_EQ(s.RawMap.Width(), n);
  ASSERT_EQ(s.Mask.Height(), n);
  const double c = 100, rad = 0.42 * 200;
  int inside = 0;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      const double nx = (j - c) / rad, ny = (i - c) / rad;
      const bool in = nx * nx + ny * ny <= 1;
      ASSERT_EQ(s.Mask[i][j] != 0, in) << i << "," << j;
      inside += in;
      if (in && nx * nx + ny * ny < 0.9) {
        ASSERT_NEAR(s.RawMap[i][j], 149.5 + nx * R, 1e-9);
      }
    }
  EXPECT_NEAR(inside, M_PI * rad * rad, 0.01 * M_PI * rad * rad);
  EXPECT_EQ(s.FilteredMap[100][100], 0);  // no filtered map in the source
  EXPECT_EQ(s.Source, TDoubleImage(n, n, 0.0));

  // Obstruction 0.33: a hole of a third of the radius, whatever the source holds.
  ResampleStarResult(s, r, n, R, 0.33);
  EXPECT_EQ(s.Mask[100][100], 0);
  EXPECT_EQ(s.Mask[100][100 + static_cast<int>(0.32 * rad)], 0);
  EXPECT_EQ(s.Mask[100][100 + static_cast<int>(0.34 * rad) + 1], 1);
  // Obstruction above 1 is used as 1: only the four samples exactly on the rim remain.
  ResampleStarResult(s, r, n, R, 3);
  EXPECT_EQ(MaskPixelCount(s.Mask), 4);
  EXPECT_EQ(s.Mask[100][184], 1);
}

TEST(StarResample, RaggedEdgeHasNoHolesAndPlainFallback) {
  // A source pupil smaller than the radius passed: the outer display ring
  // samples beyond the source mask and takes the nearest masked value.
  TWavefrontResult r;
  r.RawMap.Assign(50, 50, 5.0);
  r.Mask = BuildPupilMask(50, 50, 24.5, 24.5, 20, 0);
  for (int y = 0; y < 50; ++y)
    for (int x = 0; x < 50; ++x)
      if (!r.Mask[y][x]) r.RawMap[y][x] = -1000;  // never shown
  TWavefrontResult s;
  ResampleStarResult(s, r, 64, 24, 0);
  for (int i = 0; i < 64; ++i)
    for (int j = 0; j < 64; ++j)
      if (s.Mask[i][j]) {
        ASSERT_NEAR(s.RawMap[i][j], 5.0, 1e-12);
      }
  // A radius not above 2 becomes 0.28 of the smaller side.
  TWavefrontResult t;
  ResampleStarResult(t, RectangularResult(), 101, 0, 0);
  EXPECT_NEAR(t.RawMap[50][50 + 42], 149.5 + 0.28 * 200, 1e-9);

  // One sample wide: the plain resampling (no circle).
  TWavefrontResult thin;
  thin.RawMap.Assign(1, 8, 2.0);
  thin.Mask.Assign(1, 8, 1);
  ResampleStarResult(s, thin, 6, 10, 0.2);
  EXPECT_EQ(s.RawMap, TDoubleImage(6, 6, 2.0));
  EXPECT_EQ(s.Mask, TByteMask(6, 6, 1));
  EXPECT_EQ(s.FilteredMap, TDoubleImage(6, 6, 0.0));
  ResampleResultPlain(s, thin, 0);
  EXPECT_EQ(s.RawMap.Width(), 256);  // width 1 is below 2
  TWavefrontResult noMask;
  noMask.RawMap.Assign(20, 10, 1.0);
  ResampleResultPlain(s, noMask, 1);
  EXPECT_EQ(s.RawMap.Width(), 20);
  EXPECT_TRUE(s.Mask.Empty());
}

TEST_F(TGuiTest, StarReduceBlockAverages) {
  TRgbRaster src(8, 4);
  FillRgbRaster(src, RgbToColor(37, 200, 3));
  TRgbRaster out = ReduceSupersampled(src, 2, 1);
  ASSERT_EQ(out.Width(), 2);
  ASSERT_EQ(out.Height(), 1);
  EXPECT_EQ(out.Pixel(0, 0), RgbToColor(37, 200, 3));
  EXPECT_EQ(out.Pixel(1, 0), RgbToColor(37, 200, 3));
  for (int c = 0; c <= 255; ++c) {
    TRgbRaster u(4, 4);
    FillRgbRaster(u, RgbToColor(c, c, c));
    ASSERT_EQ(ReduceSupersampled(u, 1, 1).Pixel(0, 0), RgbToColor(c, c, c)) << c;
  }
  TRgbRaster half(2, 1);
  half.SetPixel(0, 0, RgbToColor(0, 0, 0));
  half.SetPixel(1, 0, RgbToColor(255, 1, 2));
  // ((255 * 257 + 1) div 2) shr 8 = 128; (257 + 1) div 2 shr 8 = 0; (514 + 1) div 2 shr 8 = 1.
  EXPECT_EQ(ReduceSupersampled(half, 1, 1).Pixel(0, 0), RgbToColor(128, 0, 1));
  TImageControl control;
  control.resize(4, 2);
  control.SetStretch(true);
  ReduceSupersampled(RgbRasterToImage(TRgbRaster(src)), &control);
  EXPECT_FALSE(control.Stretch());
  ASSERT_EQ(control.Picture().size(), QSize(4, 2));
  EXPECT_EQ(PixelOf(control.Picture(), 3, 1), RgbToColor(37, 200, 3));
  try {
    ReduceSupersampled(src, 3, 4);
    FAIL();
  } catch (const EKelvoError& e) {
    EXPECT_STREQ(e.what(), "Star display: non-integral supersampling ratio.");
  }
}

TEST_F(TGuiTest, StarDisplayPicturesAndControl) {
  EXPECT_EQ(StarDisplayGridSize(100, 80), 512);
  EXPECT_EQ(StarDisplayGridSize(200, 150), 800);
  EXPECT_EQ(StarDisplayGridSize(0, 0), 512);

  const TWavefrontResult r = SyntheticDefocusComaResult(96, 0.3, 40, 60);
  const TInterferogramOptions o = DefaultInterferogramOptions();
  auto wave = StarDisplayPicture(r, 100, 80, true, 0.3, false, o, QFont());
  ASSERT_TRUE(wave);
  EXPECT_EQ(wave->Width(), 100);
  EXPECT_EQ(wave->Height(), 80);
  auto fringes = StarDisplayPicture(r, 200, 150, true, 0.3, true, o, QFont());
  ASSERT_TRUE(fringes);
  EXPECT_EQ(fringes->Width(), 200);
  // Centre of the pupil: the obstruction hole is black.
  EXPECT_EQ(fringes->Pixel(100, 75), clBlack);
  // Averaged edges: grey levels other than those of single samples appear.
  int greys = 0;
  for (int x = 0; x < 200; ++x) {
    const int g = ColorGreen(fringes->Pixel(x, 75));
    if (g > 0 && g < 255) ++greys;
  }
  EXPECT_GT(greys, 50);

  TImageControl control;
  control.resize(200, 150);
  ShowStarInterferogram(r, &control, o, true, 0.3);
  ASSERT_TRUE(control.HasPicture());
  EXPECT_EQ(RawImageToRgbRaster(control.Picture()), *fringes);
  ShowStarWavefront(r, &control, true, 0.3);
  ASSERT_TRUE(control.HasPicture());
  EXPECT_EQ(control.Picture().width(), 200);

  const std::string dir = BinaryDir() + "/artefacts";
  std::filesystem::create_directories(dir);
  EXPECT_TRUE(control.Picture().save(QString::fromStdString(dir + "/star_wavefront.png")));
  EXPECT_TRUE(RgbRasterToImage(std::move(*fringes)).save(QString::fromStdString(dir + "/star_interferogram.png")));

  // A map one sample wide clears the picture.
  TWavefrontResult thin;
  thin.RawMap.Assign(1, 8, 2.0);
  thin.Mask.Assign(1, 8, 1);
  ShowStarWavefront(thin, &control, true, 0);
  EXPECT_FALSE(control.HasPicture());
  EXPECT_FALSE(StarDisplayPicture(thin, 50, 50, false, 0, false, o, QFont()));
}

}  // namespace

namespace {

// The sampler answers exactly as the plain ring search, on ragged masks, for
// positions inside, near and far outside the map.
TEST(StarSampling, FastSamplerAgreesWithTheRingSearch) {
  std::mt19937 gen(11);
  std::uniform_real_distribution<double> u(0, 1);
  for (int trial = 0; trial < 12; ++trial) {
    const int w = 5 + trial * 3, h = 4 + trial * 2;
    TDoubleImage map(w, h, 0.0);
    TByteMask mask(w, h, 0);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        map[y][x] = std::floor(u(gen) * 1000);
        mask[y][x] = u(gen) < (trial % 3 == 0 ? 0.03 : 0.3) ? 1 : 0;
      }
    // Half of the trials: a mask narrower than the map.
    const TByteMask& m = mask;
    TByteMask narrow(w - 2, h, 0);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w - 2; ++x) narrow[y][x] = mask[y][x];
    const TByteMask& useMask = trial % 2 ? narrow : m;
    const TMaskedSampler sampler(map, useMask, -5, -5, w + 4, h + 4);
    for (int q = 0; q < 3000; ++q) {
      const double x = -12 + u(gen) * (w + 24), y = -12 + u(gen) * (h + 24);
      ASSERT_EQ(sampler.Sample(x, y), SampleMaskedBilinear(map, useMask, x, y)) << trial << " " << x << "," << y;
    }
    // Integer and half-integer positions, where rounding ties decide the ring.
    for (double y = -3; y <= h + 2; y += 0.5)
      for (double x = -3; x <= w + 2; x += 0.5)
        ASSERT_EQ(sampler.Sample(x, y), SampleMaskedBilinear(map, useMask, x, y));
  }
}

TEST(StarResample, PupilFarFromTheCircleStaysQuick) {
  // Only a 5 x 5 corner of a 300 x 300 map is in the mask: every display sample
  // looks far for its nearest masked sample.
  TWavefrontResult r;
  r.RawMap.Assign(300, 300, 0.0);
  r.Mask.Assign(300, 300, 0);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 5; ++x) {
      r.Mask[y][x] = 1;
      r.RawMap[y][x] = 10 * y + x;
    }
  TWavefrontResult s;
  ResampleStarResult(s, r, 512, MaskRadiusPx(r), 0);
  // The display centre maps to (149.5, 149.5): nearest masked sample (4, 4).
  EXPECT_EQ(s.RawMap[255][255], 44);
  EXPECT_EQ(s.RawMap[255][256], 44);
}

}  // namespace
