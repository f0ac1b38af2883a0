// PSF and MTF against the analytic results of a circular and an annular pupil.
#include <gtest/gtest.h>

#include <QImage>

#include <cmath>
#include <optional>
#include <vector>

#include "imaging/KelvoErrors.h"
#include "presentation/ImageControl.h"
#include "presentation/OpticalAnalysisUnit.h"
#include "roddier/RoddierCore.h"
#include "tests/presentation/PresentationTestSupport.h"
#include "tests/support/TestHelpers.h"

namespace {

// A flat result of n x n samples on a pupil of radius r (obstruction as a ratio).
TWavefrontResult FlatPupil(int n, double r, double obstruction) {
  TWavefrontResult res;
  const double c = (n - 1) / 2.0;
  res.Mask = BuildPupilMask(n, n, c, c, r, r * obstruction);
  res.RawMap.Assign(n, n, 0.0);
  return res;
}

// Lens area of two circles of radii a and b whose centres are d apart.
double CircleOverlap(double a, double b, double d) {
  if (a <= 0 || b <= 0) return 0;
  if (d >= a + b) return 0;
  if (d <= std::fabs(a - b)) return M_PI * std::pow(std::min(a, b), 2);
  const double alpha = std::acos((d * d + a * a - b * b) / (2 * d * a));
  const double beta = std::acos((d * d + b * b - a * a) / (2 * d * b));
  return a * a * (alpha - std::sin(2 * alpha) / 2) + b * b * (beta - std::sin(2 * beta) / 2);
}

// Diffraction MTF of an annulus (outer radius 1, inner eps) at shift d (in radii):
// overlap area of the annulus with its shifted copy over its area.
double AnnularMtf(double eps, double d) {
  const double outer = CircleOverlap(1, 1, d);
  const double cross = CircleOverlap(1, eps, d);
  const double inner = CircleOverlap(eps, eps, d);
  return (outer - 2 * cross + inner) / (M_PI * (1 - eps * eps));
}

double PeakOf(const TDoubleImage& img) {
  double p = 0;
  for (double v : img.Flat()) p = std::max(p, v);
  return p;
}

TEST(PsfMtf, GridSizeFollowsTheMap) {
  EXPECT_EQ(PsfGridSize(40, 40), 512);
  EXPECT_EQ(PsfGridSize(64, 10), 512);
  EXPECT_EQ(PsfGridSize(100, 100), 1024);
  EXPECT_EQ(PsfGridSize(200, 256), 2048);
  EXPECT_EQ(PsfGridSize(300, 300), 2048);
}

TEST(PsfMtf, PerfectPupilGivesTheAiryPattern) {
  const int n = 64;
  const double r = 31.5;
  TWavefrontResult res = FlatPupil(n, r, 0);
  TOpticalAnalysisData d;
  ComputePsfAndMtf(res, false, 550, 200, 1000, d);
  ASSERT_TRUE(d.Valid);
  ASSERT_EQ(d.GridSize, 512);
  // The record keeps the central square a picture can show, zero frequency
  // at its centre sample.
  ASSERT_EQ(d.Psf.Width(), 384);
  ASSERT_EQ(d.Psf.Height(), 384);
  const int c = 192;
  EXPECT_DOUBLE_EQ(d.Psf[c][c], 1.0);
  EXPECT_DOUBLE_EQ(PeakOf(d.Psf), 1.0);

  // The disc is 2r + 1 samples across on average: its effective diameter from its area.
  const double pupil = MaskPixelCount(res.Mask);
  const double diameter = 2 * std::sqrt(pupil / M_PI);
  const double ringSamples = 1.2197 * 512 / diameter;  // first zero of J1: 1.22 lambda F
  // The first minimum along a row and along a column.
  int minAt = 0;
  double minVal = 1;
  for (int k = 1; k < 20; ++k)
    if (d.Psf[c][c + k] < minVal) {
      minVal = d.Psf[c][c + k];
      minAt = k;
    }
  EXPECT_NEAR(minAt, ringSamples, 0.6);
  EXPECT_LT(minVal, 1e-3);

  // Encircled energy against 1 - J0^2 - J1^2. The whole grid's energy by
  // Parseval: N^2 P for a pupil of P unit samples, over the peak P^2.
  const double total = 512.0 * 512.0 / pupil;
  for (double radius : {4.0, 8.0, 12.0, 20.0}) {
    double e = 0;
    for (int y = 0; y < 384; ++y)
      for (int x = 0; x < 384; ++x)
        if (std::hypot(x - c, y - c) <= radius) e += d.Psf[y][x];
    const double v = M_PI * radius * diameter / 512;
    const double analytic = 1 - std::pow(std::cyl_bessel_j(0, v), 2) - std::pow(std::cyl_bessel_j(1, v), 2);
    EXPECT_NEAR(e / total, analytic, 0.02) << radius;
  }
}

// The pruned transform's square is the centre of the whole grid's PSF (one
// full 2-D transform), for pupils placed off the grid's middle, odd and even
// maps, masks smaller than the map, and a grid of each size.
TEST(PsfMtf, CentralSquareIsTheCentreOfTheFullGridPsf) {
  struct TCase {
    int w, h, n, side;
    double radius, obstruction, tiltNm;
  } cases[] = {{64, 64, 512, 384, 31.5, 0, 0},
               {47, 33, 512, 384, 15, 0.3, 200},
               {100, 100, 1024, 384, 40, 0.25, 90},
               {40, 40, 512, 48, 18, 0, 0},
               {201, 180, 2048, 384, 85, 0.2, 60}};
  for (const TCase& t : cases) {
    SCOPED_TRACE(testing::Message() << t.w << " x " << t.h << " on " << t.n);
    TWavefrontResult res;
    const double cx = (t.w - 1) / 2.0 + 1.5, cy = (t.h - 1) / 2.0 - 0.5;
    res.Mask = BuildPupilMask(t.w, t.h, cx, cy, t.radius, t.radius * t.obstruction);
    res.RawMap.Assign(t.w, t.h, 0.0);
    for (int y = 0; y < t.h; ++y)
      for (int x = 0; x < t.w; ++x) {
        const double u = (x - cx) / t.radius, v = (y - cy) / t.radius;
        res.RawMap[y][x] = t.tiltNm * u + 40 * (u * u - v * v) + 25 * (6 * std::pow(u * u + v * v, 2) - 1);
      }
    const TDoubleImage full = PupilPsf(res.RawMap, res.Mask, 550, t.n);
    const TDoubleImage part = PupilPsfCentre(res.RawMap, res.Mask, 550, t.n, t.side);
    ASSERT_EQ(part.Width(), t.side);
    ASSERT_EQ(part.Height(), t.side);
    const double peak = PeakOf(full);
    ASSERT_GT(peak, 0);
    const int o = (t.n - t.side) / 2;
    double worst = 0;
    for (int y = 0; y < t.side; ++y)
      for (int x = 0; x < t.side; ++x) worst = std::max(worst, std::fabs(part[y][x] - full[y + o][x + o]) / peak);
    EXPECT_LT(worst, 1e-12);
  }
  TWavefrontResult flat = FlatPupil(32, 14, 0);
  EXPECT_THROW(PupilPsfCentre(flat.RawMap, flat.Mask, 550, 512, 383), EKelvoError);
  EXPECT_THROW(PupilPsfCentre(flat.RawMap, flat.Mask, 550, 512, 514), EKelvoError);
  flat.Mask.Fill(0);
  const TDoubleImage none = PupilPsfCentre(flat.RawMap, flat.Mask, 550, 512, 64);
  EXPECT_EQ(PeakOf(none), 0.0);
}

// A star's record for its MTF figures: the MTF of the full computation, no
// PSF, no grid.
TEST(PsfMtf, MtfRecordHoldsTheFullRecordsCurvesWithoutAPsf) {
  TWavefrontResult res = FlatPupil(48, 21, 0.25);
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 48; ++x) res.RawMap[y][x] = 150 * std::pow((x - 23.5) / 21.0, 2) - 15 * (y - 23.5) / 21.0;
  TOpticalAnalysisData full, mtf;
  ComputePsfAndMtf(res, false, 550, 200, 1000, full);
  ComputeMtfRecord(res, false, 550, mtf);
  ASSERT_TRUE(mtf.Valid);
  EXPECT_TRUE(mtf.Psf.Empty());
  EXPECT_EQ(mtf.GridSize, 0);
  EXPECT_EQ(mtf.MapWidth, 48);
  EXPECT_EQ(mtf.MtfFrequency, full.MtfFrequency);
  EXPECT_EQ(mtf.MtfTheoretical, full.MtfTheoretical);
  EXPECT_EQ(mtf.MtfMeasured, full.MtfMeasured);
  EXPECT_LT(mtf.MtfMeasured[20], mtf.MtfTheoretical[20] - 0.01);
  res.Mask.Fill(0);
  EXPECT_THROW(ComputeMtfRecord(res, false, 550, mtf), EKelvoError);
  EXPECT_FALSE(mtf.Valid);
}

TEST(PsfMtf, MtfOfClearAndObstructedPupilsMatchesTheAnalyticCurves) {
  for (double eps : {0.0, 0.3}) {
    const int n = 256;
    const double r = 100;
    TWavefrontResult res = FlatPupil(n, r, eps);
    TDoubleVector f, theo, meas;
    ComputeMtf(res, false, 550, f, theo, meas);
    ASSERT_EQ(f.size(), 101u);
    // The digital pupil's extent is 2r; its shift s = round(2r f) in samples,
    // measured in radii of the disc of the same area.
    const double reff = std::sqrt(MaskPixelCount(res.Mask) / (M_PI * (1 - eps * eps)));
    for (int k = 0; k <= 100; ++k) {
      const double s = std::nearbyint(2 * r * static_cast<double>(static_cast<float>(k) / 100.0f));
      const double expected = k == 0 ? 1.0 : AnnularMtf(eps, s / reff);
      EXPECT_NEAR(theo[k], expected, 0.01) << "eps " << eps << " k " << k;
      EXPECT_NEAR(meas[k], theo[k], 1e-12) << "a flat map is aberration-free";
    }
    EXPECT_EQ(theo[0], 1.0);
    EXPECT_EQ(meas[0], 1.0);
    EXPECT_LT(theo[100], 0.01);
  }
}

// The discrete MTF of a rectangular pupil of a x b samples, worked out by
// counting: shifted by s columns, b (a - s) sample pairs overlap; by s rows,
// a (b - s). The pupil's extent D is 40 samples in both cases, so the shift of
// frequency k / 100 is the integer nearest to 0.4 k (never near a tie). With the
// wavefront W = t x^2 (x the map column) the phase difference of a pair along x
// falls by alpha = 4 pi t s / lambda per column, so each row's sum is a geometric
// series of modulus |sin(alpha n / 2) / sin(alpha / 2)| (n = a - s pairs); along y
// the phase does not change.
TEST(PsfMtf, DiscreteMtfOfARectangularPupilByCounting) {
  struct TCase {
    int a, b;    // columns and rows of the pupil
    int x0, y0;  // its first sample in the map
  } cases[] = {{41, 31, 3, 2}, {21, 41, 5, 1}};
  const double wavelength = 550, t = 2.0;
  for (const TCase& c : cases) {
    const int w = c.a + 2 * c.x0 + 1, h = c.b + 2 * c.y0 + 3;
    TWavefrontResult res;
    res.Mask = TByteMask(w, h, 0);
    res.RawMap.Assign(w, h, 0.0);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        res.RawMap[y][x] = t * x * x;
        if (x >= c.x0 && x < c.x0 + c.a && y >= c.y0 && y < c.y0 + c.b) res.Mask[y][x] = 1;
      }
    TDoubleVector f, theo, meas;
    ComputeMtf(res, false, wavelength, f, theo, meas);
    ASSERT_EQ(f.size(), 101u);
    ASSERT_EQ(theo.size(), 101u);
    ASSERT_EQ(meas.size(), 101u);
    const double pupil = c.a * c.b;
    for (int k = 0; k <= 100; ++k) {
      SCOPED_TRACE(testing::Message() << c.a << " x " << c.b << " k " << k);
      EXPECT_EQ(f[k], static_cast<double>(static_cast<float>(k) / 100.0f));
      const int s = (4 * k + 5) / 10;  // nearest integer to 0.4 k
      const double nx = s < c.a ? c.b * (c.a - s) : 0, ny = s < c.b ? c.a * (c.b - s) : 0;
      const double alpha = 4 * M_PI * t * s / wavelength;
      const int n = std::max(c.a - s, 0);
      const double rowSum = s == 0 ? n : std::fabs(std::sin(alpha * n / 2) / std::sin(alpha / 2));
      const double expectedTheo = k == 0 ? 1.0 : (nx + ny) * 0.5 / pupil;
      const double expectedMeas = k == 0 ? 1.0 : (c.b * rowSum + ny) * 0.5 / pupil;
      EXPECT_EQ(theo[k], expectedTheo);
      EXPECT_NEAR(meas[k], expectedMeas, 1e-9);
    }
    EXPECT_LT(meas[10], theo[10] - 0.05) << "the wavefront lowers the measured curve";
  }
}

TEST(PsfMtf, StrehlFromThePsfPeakFollowsMarechal) {
  const int n = 64;
  const double r = 31.5, c = (n - 1) / 2.0;
  TWavefrontResult flat = FlatPupil(n, r, 0);
  const TDoubleImage perfect = PupilPsf(flat.RawMap, flat.Mask, 550, 512);
  for (double sigma : {15.0, 30.0, 45.0}) {
    // Primary spherical aberration, rms-normalised over the disc, balanced with defocus.
    TWavefrontResult ab = flat;
    double s2 = 0, cnt = 0, mean = 0;
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x)
        if (ab.Mask[y][x]) {
          const double rho2 = (std::pow(x - c, 2) + std::pow(y - c, 2)) / (r * r);
          ab.RawMap[y][x] = 6 * rho2 * rho2 - 6 * rho2 + 1;
          mean += ab.RawMap[y][x];
          cnt += 1;
        }
    mean /= cnt;
    for (double& v : ab.RawMap.Flat()) v -= mean;
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x)
        if (ab.Mask[y][x]) s2 += ab.RawMap[y][x] * ab.RawMap[y][x];
    const double scale = sigma / std::sqrt(s2 / cnt);
    for (double& v : ab.RawMap.Flat()) v *= scale;
    const TDoubleImage psf = PupilPsf(ab.RawMap, ab.Mask, 550, 512);
    const double strehl = psf[256][256] / perfect[256][256];
    const double marechal = std::exp(-std::pow(2 * M_PI * sigma / 550, 2));
    EXPECT_NEAR(strehl, marechal, 0.015) << sigma;
  }
}

TEST(PsfMtf, BadMapsAndMasksRaiseTheirSentences) {
  TOpticalAnalysisData d;
  TWavefrontResult tiny;
  tiny.RawMap.Assign(1, 5, 0.0);
  tiny.Mask.Assign(1, 5, 1);
  try {
    ComputePsfAndMtf(tiny, false, 550, 200, 1000, d);
    FAIL();
  } catch (const EKelvoError& e) {
    EXPECT_STREQ(e.what(), "The wavefront for PSF is unavailable.");
  }
  EXPECT_FALSE(d.Valid);
  TDoubleVector f, t, m;
  TWavefrontResult none;
  EXPECT_THROW(ComputeMtf(none, false, 550, f, t, m), EKelvoError);
  TWavefrontResult empty = FlatPupil(16, 4, 0);
  empty.Mask.Fill(0);
  try {
    ComputeMtf(empty, false, 550, f, t, m);
    FAIL();
  } catch (const EKelvoError& e) {
    EXPECT_STREQ(e.what(), "The pupil mask is empty.");
  }
  TWavefrontResult single = FlatPupil(16, 4, 0);
  single.Mask.Fill(0);
  single.Mask[8][8] = 1;
  try {
    ComputeMtf(single, false, 550, f, t, m);
    FAIL();
  } catch (const EKelvoError& e) {
    EXPECT_STREQ(e.what(), "The pupil mask is too small for MTF calculation.");
  }
}

TEST(PsfMtf, WavelengthAtOrBelowZeroMeansTheDefault) {
  TWavefrontResult res = FlatPupil(32, 14, 0.2);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) res.RawMap[y][x] = 30 * (x - 15.5) / 14.0 + 10 * std::sin(y * 0.3);
  TOpticalAnalysisData a, b;
  ComputePsfAndMtf(res, false, 555, 0, 0, a);
  ComputePsfAndMtf(res, false, -1, 0, 0, b);
  ASSERT_TRUE(a.Valid);
  ASSERT_TRUE(b.Valid);
  EXPECT_EQ(a.Psf, b.Psf);
  EXPECT_EQ(a.MtfMeasured, b.MtfMeasured);
  EXPECT_LT(a.MtfMeasured[30], a.MtfTheoretical[30]);  // an aberration lowers the MTF
}

TEST(PsfMtf, CropSquare) {
  TDoubleImage psf(512, 512, 0.0);
  int x0, y0, side;
  ASSERT_TRUE(PsfCropSquare(psf, 1, x0, y0, side));
  EXPECT_EQ(side, 384);
  EXPECT_EQ(x0, 64);  // (512 - 384) / 2
  EXPECT_EQ(y0, 64);
  ASSERT_TRUE(PsfCropSquare(psf, 16, x0, y0, side));
  EXPECT_EQ(side, 48);
  EXPECT_EQ(x0, 232);
  EXPECT_EQ(y0, 232);
  ASSERT_TRUE(PsfCropSquare(psf, 5, x0, y0, side));
  EXPECT_EQ(side, 76);  // 76.8 rounds to 77, odd: 76
  EXPECT_EQ(x0, 218);
  EXPECT_EQ(y0, 218);
  ASSERT_TRUE(PsfCropSquare(TDoubleImage(40, 40, 0.0), 1, x0, y0, side));
  EXPECT_EQ(side, 40);
  EXPECT_EQ(x0, 0);
  EXPECT_EQ(y0, 0);
  EXPECT_FALSE(PsfCropSquare(TDoubleImage(40, 30, 0.0), 1, x0, y0, side));
  EXPECT_FALSE(PsfCropSquare(TDoubleImage(), 1, x0, y0, side));
}

TEST(PsfMtf, RegionPictureStretchesAndScalesGrey) {
  TDoubleImage img(2, 2, 0.0);
  img[0][0] = 0;
  img[0][1] = 1;
  img[1][0] = 2;
  img[1][1] = 3;
  auto pic = ImageRegionPicture(img, 0, 0, 2, 2, 4, 4, false);
  ASSERT_TRUE(pic.has_value());
  EXPECT_EQ(pic->Pixel(0, 0), RgbToColor(0, 0, 0));
  EXPECT_EQ(pic->Pixel(3, 3), RgbToColor(255, 255, 255));
  EXPECT_EQ(pic->Pixel(3, 0), RgbToColor(85, 85, 85));  // 1/3 of the range
  img[0][0] = NAN;
  auto nanPic = ImageRegionPicture(img, 0, 0, 2, 2, 2, 2, false);
  ASSERT_TRUE(nanPic.has_value());
  EXPECT_EQ(nanPic->Pixel(0, 0), RgbToColor(0, 0, 0));
  EXPECT_FALSE(ImageRegionPicture(img, 0, 0, 0, 2, 4, 4, false).has_value());
}

// The logarithmic picture spans 4.5 decades below the brightest value: grey
// 255 (log10 + 4.5) / 4.5, black below and for values <= 0.
TEST(PsfMtf, LogarithmicPictureSpansDecadesBelowThePeak) {
  struct TCase {
    double Value;
    int Grey;
  } cases[] = {{2.0, 255}, {0.2, 198}, {2e-3, 85}, {2e-5, 0}, {0.0, 0}, {-1.0, 0}};
  TDoubleImage img(6, 1, 0.0);
  for (int i = 0; i < 6; ++i) img[0][i] = cases[i].Value;
  auto pic = ImageRegionPicture(img, 0, 0, 6, 1, 6, 1, true);
  ASSERT_TRUE(pic.has_value());
  for (int i = 0; i < 6; ++i) {
    const int want = cases[i].Grey;
    EXPECT_EQ(pic->Pixel(i, 0), RgbToColor(want, want, want)) << cases[i].Value;
  }
}

class PsfMtfPictures : public TGuiTest {};

TEST_F(PsfMtfPictures, ChartAndPsfDrawIntoControls) {
  TWavefrontResult res = FlatPupil(48, 22, 0.25);
  TOpticalAnalysisData d;
  ComputePsfAndMtf(res, false, 550, 200, 1000, d);
  ASSERT_TRUE(d.Valid);
  EXPECT_EQ(d.GridSize, 512);  // 8 x 48 = 384 is raised to 512
  EXPECT_EQ(d.MapWidth, 48);
  EXPECT_EQ(d.MapHeight, 48);
  EXPECT_EQ(d.MtfFrequency.size(), 101u);
  TImageControl psf, mtf;
  psf.resize(300, 300);
  mtf.resize(420, 300);
  DrawPsf(d.Psf, &psf, 1);
  // A star image shows its rings: along the centre row of the logarithmic
  // picture, at least four bright rings (local maxima) beyond the core.
  {
    std::optional<TRgbRaster> pic = PsfPicture(d.Psf, 1, 384, 384);
    ASSERT_TRUE(pic.has_value());
    RgbRasterToImage(TRgbRaster(*pic)).save(QString::fromStdString(BinaryDir() + "/psf_logarithmic.png"));
    std::vector<int> grey;
    for (int x = 192; x < 384; ++x) grey.push_back(pic->Pixel(x, 192) & 0xFF);
    int rings = 0;
    for (std::size_t i = 1; i + 1 < grey.size(); ++i)
      if (grey[i] > grey[i - 1] && grey[i] >= grey[i + 1] && grey[i] >= 60) ++rings;
    EXPECT_GE(rings, 4);
  }
  DrawMtfChart(d, &mtf);
  ASSERT_TRUE(psf.HasPicture());
  ASSERT_TRUE(mtf.HasPicture());
  EXPECT_EQ(psf.Picture().width(), 300);
  // The PSF's centre is its brightest pixel; the chart's plot frame is black.
  EXPECT_EQ(PixelOf(psf.Picture(), 150, 150), RgbToColor(255, 255, 255));
  EXPECT_EQ(PixelOf(mtf.Picture(), 48, 100), clBlack);
  EXPECT_EQ(PixelOf(mtf.Picture(), 2, 290), clWhite);
  EXPECT_TRUE(mtf.Picture().save(QString::fromStdString(BinaryDir() + "/mtf_chart.png")));
  // Nothing valid: the pictures are cleared.
  TOpticalAnalysisData none;
  DrawMtfChart(none, &mtf);
  DrawPsf(TDoubleImage(10, 12, 0.0), &psf, 1);
  EXPECT_FALSE(mtf.HasPicture());
  EXPECT_FALSE(psf.HasPicture());
  // A narrow chart still draws (plot width 20, legend in two rows).
  EXPECT_TRUE(MtfChartPicture(d, 60, 80).has_value());
}

}  // namespace
