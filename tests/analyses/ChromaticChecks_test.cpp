// The colour data checks, the disc measurement, the pupil normalization, the
// refusals of a run and the focus-geometry checks of the chromatic analysis.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "analyses/ChromaticCore.h"
#include "analyses/ChromaticInput.h"
#include "analyses/ChromaticReport.h"
#include "synth/FitsTestWriter.h"
#include "synth/SynthColour.h"
#include "tests/support/TestHelpers.h"

namespace {

// The fixed seed gives the same pixels on every run with one library, and different seeds give
// planes with independent noise. sigma must be above 0, as std::normal_distribution requires.
TDoubleImage Noise(int w, int h, double mean, double sigma, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(mean, sigma);
  TDoubleImage img(w, h);
  for (double& v : img.Flat()) v = g(rng);
  return img;
}

// Marks the data as three real planes, so that ValidateRgbData goes past its monochrome refusal
// and looks at the pixels.
TFitsColorInfo PlanarInfo() {
  TFitsColorInfo i;
  i.Layout = TFitsColorLayout::fclPlanarRgb;
  return i;
}

// Turns a refusal into a comparable text: the exception's message, or an empty string when f
// returns normally. Tests therefore expect "" for accepted input.
std::string Message(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// A smooth scene (a bright blob) shared by the three planes, each plane with
// noise of its own.
TFitsRGBImage Scene(double noiseR, double noiseG, double noiseB, double sharedNoise) {
  const int w = 96, h = 80;
  // This noise goes into all three planes through base, so it is correlated between them, unlike
  // nr, ng and nb below. The ratio of the two kinds decides whether the planes look like copies of
  // one image.
  TDoubleImage base = Noise(w, h, 0, sharedNoise, 99);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      base[y][x] += 1000 * std::exp(-((x - 48.0) * (x - 48.0) + (y - 40.0) * (y - 40.0)) / 200);
  TFitsRGBImage im;
  im.R = base;
  im.G = base;
  im.B = base;
  const TDoubleImage nr = Noise(w, h, 0, noiseR, 1), ng = Noise(w, h, 0, noiseG, 2), nb = Noise(w, h, 0, noiseB, 3);
  // The planes get gains of 1, 0.7 and 0.4 and different offsets. A check that compared raw pixel
  // values would find them different even with hardly any noise of their own, so the duplicate
  // check has to fit gain and offset first.
  for (std::size_t i = 0; i < base.Size(); ++i) {
    im.R.Flat()[i] += nr.Flat()[i];
    im.G.Flat()[i] = 0.7 * im.G.Flat()[i] + 30 + ng.Flat()[i];
    im.B.Flat()[i] = 0.4 * im.B.Flat()[i] + 10 + nb.Flat()[i];
  }
  return im;
}

// The tolerance is 5 % on the larger plane and 10 % on the smaller one, which has fewer pixels to
// average. A plane only 15 pixels wide gives 0, the same answer as a constant plane, so 0 can also
// mean that no estimate was made.
TEST(ChromaticDataCheck, NoiseEstimateFollowsThePixelNoise) {
  EXPECT_NEAR(EstimatePlaneNoise(Noise(200, 150, 100, 10, 5)), 10.0, 0.5);
  EXPECT_NEAR(EstimatePlaneNoise(Noise(64, 64, 100, 3, 6)), 3.0, 0.3);
  EXPECT_EQ(EstimatePlaneNoise(Noise(15, 64, 100, 3, 6)), 0.0);
  EXPECT_EQ(EstimatePlaneNoise(TDoubleImage(40, 40, 7.0)), 0.0);
}

// One row of the table: change spoils a good scene or its colour info in one respect, and message
// is the full text expected from ValidateRgbData.
struct TCheckCase {
  const char* name;
  std::function<void(TFitsRGBImage&, TFitsColorInfo&)> change;
  std::string message;  // empty = accepted
};

// Several rows break more than one rule and so fix the order of the checks. The 15 x 100 plane
// also differs in size from G and B, yet the size minimum is reported first. The monochrome row
// has good pixels and is refused on its layout alone.
TEST(ChromaticDataCheck, TableOfColourData) {
  const std::vector<TCheckCase> cases = {
      {"independent planes", [](TFitsRGBImage&, TFitsColorInfo&) {}, ""},
      {"15 x 100 too small", [](TFitsRGBImage& im, TFitsColorInfo&) { im.R = Noise(15, 100, 0, 1, 1); },
       "The colour image is too small."},
      {"16 x 16 independent",
       [](TFitsRGBImage& im, TFitsColorInfo&) {
         // 16 x 16 is accepted while a width of 15 is not. All three planes are replaced, since
         // changing one alone would fail on the dimensions.
         im.R = Noise(16, 16, 0, 1, 1);
         im.G = Noise(16, 16, 0, 1, 2);
         im.B = Noise(16, 16, 0, 1, 3);
       },
       ""},
      {"G one row short", [](TFitsRGBImage& im, TFitsColorInfo&) { im.G = Noise(96, 79, 0, 1, 2); },
       "RGB planes must have identical dimensions."},
      {"B one column narrower", [](TFitsRGBImage& im, TFitsColorInfo&) { im.B = Noise(95, 80, 0, 1, 2); },
       "RGB planes must be rectangular with identical dimensions."},
      {"grey copied into three planes",
       [](TFitsRGBImage&, TFitsColorInfo& info) { info.Layout = TFitsColorLayout::fclMono; },
       "star.fits is monochromatic; chromatic analysis requires independent RGB data."},
      {"NaN in row 0 of B", [](TFitsRGBImage& im, TFitsColorInfo&) { im.B[0][50] = std::nan(""); },
       "RGB data contain NaN or infinity."},
      {"infinity in the last row of G",
       [](TFitsRGBImage& im, TFitsColorInfo&) { im.G[79][3] = std::numeric_limits<double>::infinity(); },
       "RGB data contain NaN or infinity."},
      {"constant plane (a channel without light)",
       [](TFitsRGBImage& im, TFitsColorInfo&) { im.B = TDoubleImage(96, 80, 12.0); },
       "A colour channel has no measurable spatial variation."},
      {"R = G = B", [](TFitsRGBImage& im, TFitsColorInfo&) { im.G = im.B = im.R; },
       "star.fits contains duplicate RGB planes (R and G are identical up to gain and offset); chromatic analysis "
       "requires independent colour data."},
      {"G = 2 R + 5",
       [](TFitsRGBImage& im, TFitsColorInfo&) {
         // A gain and an offset must not hide a copy: 2R + 5 correlates perfectly with R.
         im.G = im.R;
         for (double& v : im.G.Flat()) v = 2 * v + 5;
       },
       "star.fits contains duplicate RGB planes (R and G are identical up to gain and offset); chromatic analysis "
       "requires independent colour data."},
      {"B = 3 G - 1",
       [](TFitsRGBImage& im, TFitsColorInfo&) {
         // R stays independent here, so the check has to compare G with B as well and not only
         // each plane with R.
         im.B = im.G;
         for (double& v : im.B.Flat()) v = 3 * v - 1;
       },
       "star.fits contains duplicate RGB planes (G and B are identical up to gain and offset); chromatic analysis "
       "requires independent colour data."},
      {"negatively correlated copy",
       [](TFitsRGBImage& im, TFitsColorInfo&) {
         // 5000 - v correlates perfectly too, but with a negative sign. Such a plane is accepted,
         // so only a positive gain counts as duplication.
         im.B = im.G;
         for (double& v : im.B.Flat()) v = 5000 - v;
       },
       ""},
  };
  for (const TCheckCase& c : cases) {
    // Each case starts from a new scene, because change alters the planes in place.
    TFitsRGBImage im = Scene(5, 5, 5, 5);
    TFitsColorInfo info = PlanarInfo();
    c.change(im, info);
    // The path has folders, while the expected messages name star.fits alone.
    EXPECT_EQ(Message([&] { ValidateRgbData(im, "/some/folder/star.fits", info); }), c.message) << c.name;
  }
}

TEST(ChromaticDataCheck, MonochromeImagePlusWeakNoiseIsNearlyDuplicate) {
  // One image with pixel noise 5, planes differing only by noise of 0.5: a
  // monochrome image stored as RGB.
  const TFitsRGBImage weak = Scene(0.5, 0.5, 0.5, 5);
  // The message carries measured figures between its fixed parts. rfind with position 0 tests that
  // the text begins with the given words, and the find below tests the part after the first
  // figure.
  const std::string m = Message([&] { ValidateRgbData(weak, "mono.fits", PlanarInfo()); });
  EXPECT_EQ(m.rfind("mono.fits contains nearly duplicate RGB planes: the R-G difference after gain/offset correction "
                    "is ",
                    0),
            0u)
      << m;
  EXPECT_NE(m.find("RMS, below 32% of the independent pixel noise ("), std::string::npos) << m;
  // Independent noise as large as the image's own: real colour data.
  EXPECT_EQ(Message([&] { ValidateRgbData(Scene(5, 5, 5, 5), "rgb.fits", PlanarInfo()); }), "");
}

// Follows one grey file from loading to refusal. The loader itself accepts it and records the
// monochrome layout; the refusal comes from ValidateRgbData, which reads that layout from info.
TEST(ChromaticDataCheck, GreyFitsLoadedAsColourIsRefused) {
  TTempDir dir;
  TDoubleImage g = Noise(64, 48, 500, 10, 4);
  // The writer takes a flat list of pixels in row order, here with BITPIX -32, which is 32-bit
  // floating point in FITS.
  std::vector<double> stored(g.Flat().begin(), g.Flat().end());
  WriteFitsTestFile(dir.File("grey.fits"), FitsTestImage(-32, 64, 48, stored));
  TFitsRGBImage im;
  TFitsHeader h;
  TFitsColorInfo info;
  std::string note;
  LoadChromaticColourFile(dir.File("grey.fits"), ChromaticFitsLayout(0, ""), false, im, h, info, note);
  EXPECT_EQ(info.Layout, TFitsColorLayout::fclMono);
  EXPECT_EQ(Message([&] { ValidateRgbData(im, dir.File("grey.fits"), info); }),
            "grey.fits is monochromatic; chromatic analysis requires independent RGB data.");
  // With "Bayer CFA" and the override RGGB the same file is debayered.
  LoadChromaticColourFile(dir.File("grey.fits"), ChromaticFitsLayout(3, " rggb "), false, im, h, info, note);
  EXPECT_EQ(info.Layout, TFitsColorLayout::fclBayer);
  EXPECT_EQ(info.BayerPattern, "RGGB");
}

TEST(ChromaticDataCheck, UnreadableFilesSaySo) {
  TTempDir dir;
  // One unfinished header card, far short of the 2880-byte block that FITS requires.
  WriteWholeFile(dir.File("broken.fits"), "SIMPLE  =                    T");
  TFitsRGBImage im;
  TFitsHeader h;
  TFitsColorInfo info;
  std::string note;
  EXPECT_NE(Message([&] {
              LoadChromaticColourFile(dir.File("broken.fits"), ChromaticFitsLayout(0, ""), false, im, h, info, note);
            }),
            "");
  // This file was never written. Both cases ask only for some message, not for its wording.
  EXPECT_NE(Message([&] {
              LoadChromaticColourFile(dir.File("missing.png"), ChromaticFitsLayout(0, ""), false, im, h, info, note);
            }),
            "");
}

// ---------------------------------------------------------------- discs

TDoubleImage UniformDisc(int w, int h, double cx, double cy, double r, double level, double background) {
  // A pixel is either fully in the disc or fully background, judged by its centre, with no
  // blending at the edge. Tests can therefore count the disc pixels exactly with a simple
  // threshold.
  TDoubleImage img(w, h, background);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r) img[y][x] = background + level;
  return img;
}

TEST(ChromaticDisc, ThresholdEstimatorOfAUniformDisc) {
  // The centre lies off the pixel grid, so the expected centroid is taken from the lit pixels
  // below and not from cx and cy.
  const double cx = 63.2, cy = 60.7, r = 40;
  const TDoubleImage img = UniformDisc(128, 128, cx, cy, r, 1000, 100);
  const TChromaticDisc d = MeasureThresholdDisc(img, 0.15);
  // Truth: twice the 99 % distance quantile of the disc pixels from their centroid.
  std::vector<double> dist;
  double sx = 0, sy = 0;
  int n = 0;
  for (int y = 0; y < 128; ++y)
    for (int x = 0; x < 128; ++x)
      if (img[y][x] > 500) sx += x, sy += y, ++n;
  sx /= n;
  sy /= n;
  for (int y = 0; y < 128; ++y)
    for (int x = 0; x < 128; ++x)
      if (img[y][x] > 500) dist.push_back(std::hypot(x - sx, y - sy));
  std::sort(dist.begin(), dist.end());
  EXPECT_NEAR(d.CentreX, sx, 1e-9);
  EXPECT_NEAR(d.CentreY, sy, 1e-9);
  // The quantile leaves out the outermost 1 % of the pixels. In a uniform disc 99 % of the area
  // lies within sqrt(0.99) * 40 = 39.8, so the result is near 79.6 rather than 80. The rank is
  // rounded as nearbyint does it, to the even neighbour on a tie, and another rounding could pick
  // a different pixel.
  EXPECT_DOUBLE_EQ(d.DiameterPx, 2 * dist[static_cast<std::size_t>(std::nearbyint(0.99 * (n - 1)))]);
  EXPECT_DOUBLE_EQ(d.Background, 100);
  EXPECT_DOUBLE_EQ(d.Noise, 0);
  // The background has no noise at all, so the ratio is infinite and must not turn into NaN or 0.
  EXPECT_EQ(d.Snr, std::numeric_limits<double>::infinity());
  EXPECT_DOUBLE_EQ(d.Peak, 1100);
  // The flux counts light above the background only, 1000 for each of the n disc pixels.
  EXPECT_NEAR(d.Flux, 1000.0 * n, 1e-6);
  EXPECT_TRUE(d.Valid);
}

TEST(ChromaticDisc, TooSmallPlanesAndTinyDiscsGiveNoEstimate) {
  // The width of 15 stops the measurement, although the disc of radius 5 fits into the plane.
  const TChromaticDisc small = MeasureThresholdDisc(UniformDisc(15, 40, 7, 20, 5, 100, 0), 0.15);
  EXPECT_EQ(small.DiameterPx, 0);
  EXPECT_EQ(small.Background, 0);
  EXPECT_FALSE(small.Valid);
  // 29 pixels at or above the level: no diameter.
  TDoubleImage img(64, 64, 0.0);
  // Four full rows of six pixels and one row of five. The flux is still measured, so a plane can
  // have a positive flux together with a diameter of 0 and Valid false.
  for (int i = 0; i < 29; ++i) img[30 + i / 6][30 + i % 6] = 100;
  const TChromaticDisc tiny = MeasureThresholdDisc(img, 0.15);
  EXPECT_EQ(tiny.DiameterPx, 0);
  EXPECT_FALSE(tiny.Valid);
  EXPECT_GT(tiny.Flux, 0);
}

TEST(ChromaticDisc, ChannelDiscCarriesTheCircleFitAndBothThresholds) {
  const TDoubleImage img = UniformDisc(160, 160, 80.4, 79.6, 50, 1000, 100);
  // Two measurements are combined here: the circle fit gives diameter and centre, and the
  // thresholds 0.1125 and 0.1875 around 0.15 give a second pair of diameters that shows how much
  // the size depends on the chosen level.
  const TChromaticDisc d = MeasureChannelDisc(img, 0.15);
  ASSERT_TRUE(d.Valid);
  EXPECT_NEAR(d.DiameterPx, 100, 1.5);
  EXPECT_NEAR(d.CentreX, 80.4, 0.3);
  EXPECT_NEAR(d.CentreY, 79.6, 0.3);
  EXPECT_DOUBLE_EQ(d.LowThreshold, 0.75 * 0.15);
  EXPECT_DOUBLE_EQ(d.HighThreshold, 1.25 * 0.15);
  EXPECT_TRUE(d.ThresholdValid);
  // Half the spread between the two threshold diameters.
  EXPECT_DOUBLE_EQ(d.ThresholdSensitivityPx, std::fabs(d.DiameterLowPx - d.DiameterHighPx) / 2);
  // The centre error shrinks with the root of the number of edge points; without such points it is
  // 0 instead of a division by zero.
  EXPECT_DOUBLE_EQ(d.CentreSigmaPx, d.EdgePointCount < 1 ? 0 : std::sqrt(2.0 / d.EdgePointCount) * d.EdgeRmsPx);
  // The thresholds are clamped to 0.03..0.8.
  const TChromaticDisc low = MeasureChannelDisc(img, 0.02);
  EXPECT_DOUBLE_EQ(low.LowThreshold, 0.03);
  const TChromaticDisc high = MeasureChannelDisc(img, 0.7);
  EXPECT_DOUBLE_EQ(high.HighThreshold, 0.8);
}

TEST(ChromaticGrid, SizeFromTheCommonRadius) {
  // The expected sizes fit 3.1 times the radius brought up to an odd number, with a minimum of 65:
  // radius 10 would give only 31, 25 gives 77.5 and so 79, 30 gives 93, and 100 gives 310 and so
  // 311. An odd size puts the pupil centre on a pixel.
  EXPECT_EQ(ChromaticGridSize(10), 65);
  EXPECT_EQ(ChromaticGridSize(25), 79);
  EXPECT_EQ(ChromaticGridSize(30), 93);
  EXPECT_EQ(ChromaticGridSize(100), 311);
}

TEST(ChromaticGrid, NormalizationCentresAndScalesTheDisc) {
  // With a target radius of 20 in a 65-pixel grid, one grid pixel covers 45/20 = 2.25 image pixels
  // and the disc centre lands on grid pixel 32.
  const double cx = 70.3, cy = 66.8, r = 45;
  const TDoubleImage img = UniformDisc(150, 140, cx, cy, r, 1000, 100);
  // The disc is filled in by hand with the true geometry, so that an error of the disc measurement
  // cannot enter this test.
  TChromaticDisc d;
  d.Valid = true;
  d.CentreX = cx;
  d.CentreY = cy;
  d.DiameterPx = 2 * r;
  d.Background = 100;
  TDoubleImage grid;
  NormalizePupilGrid(grid, img, d, 20, 65);
  ASSERT_EQ(grid.Width(), 65);
  ASSERT_EQ(grid.Height(), 65);
  // Inside 19 grid pixels the disc, beyond 21 the background, in every direction.
  for (int k = 0; k < 16; ++k) {
    // Sixteen directions, 22.5 degrees apart. Rounding moves a sample by at most 0.71 grid pixels,
    // so points aimed at radius 18 stay within 19 and those aimed at 22 stay beyond 21, clear of
    // the interpolated edge.
    const double a = k * M_PI / 8;
    const int xi = static_cast<int>(std::lround(32 + 18 * std::cos(a))),
              yi = static_cast<int>(std::lround(32 + 18 * std::sin(a)));
    const int xo = static_cast<int>(std::lround(32 + 22 * std::cos(a))),
              yo = static_cast<int>(std::lround(32 + 22 * std::sin(a)));
    EXPECT_NEAR(grid[yi][xi], 1100, 1e-9) << k;
    EXPECT_NEAR(grid[yo][xo], 100, 1e-9) << k;
  }
  // A grid pixel on the axis at radius 20 straddles the edge.
  EXPECT_GT(grid[32][52], 100);
  EXPECT_LT(grid[32][52], 1100);
  // Far corners lie outside the frame: the background.
  EXPECT_DOUBLE_EQ(grid[0][0], 100);
}

// Each call breaks one condition and the field is put back before the next, so no refusal can come
// from an earlier change. A disc problem or a tiny target radius gives the geometry message, a
// problem with the grid size the other one.
TEST(ChromaticGrid, NormalizationRefusesBadGeometry) {
  const TDoubleImage img(64, 64, 1.0);
  TChromaticDisc d;
  d.Valid = true;
  d.DiameterPx = 30;
  TDoubleImage grid;
  EXPECT_EQ(Message([&] { NormalizePupilGrid(grid, img, d, 2, 65); }), "Invalid pupil normalization geometry.");
  d.Valid = false;
  EXPECT_EQ(Message([&] { NormalizePupilGrid(grid, img, d, 20, 65); }), "Invalid pupil normalization geometry.");
  d.Valid = true;
  d.DiameterPx = 4;
  EXPECT_EQ(Message([&] { NormalizePupilGrid(grid, img, d, 20, 65); }), "Invalid pupil normalization geometry.");
  d.DiameterPx = 30;
  // 64 is even and so has no central pixel. In the last call a radius of 32 would reach the
  // outermost pixel of the 65-pixel grid, whose centre is pixel 32, and leave no background around
  // the pupil.
  EXPECT_EQ(Message([&] { NormalizePupilGrid(grid, img, d, 20, 64); }), "Invalid normalized pupil grid.");
  EXPECT_EQ(Message([&] { NormalizePupilGrid(grid, img, d, 7, 15); }), "Invalid normalized pupil grid.");
  EXPECT_EQ(Message([&] { NormalizePupilGrid(grid, img, d, 32, 65); }), "Invalid normalized pupil grid.");
}

// ------------------------------------------------------------ run refusals

TChromaticSettings GoodSettings() {
  // A valid f/7 setup (560 / 80) on top of the defaults. Tests change one field of it, so that the
  // refusal can be traced to that field.
  TChromaticSettings s;
  DefaultChromaticSettings(s);
  s.ApertureMm = 80;
  s.FocalLengthMm = 560;
  s.PixelSizeUm = 2.9;
  return s;
}

// The planes are constant, so no disc can be found and even valid settings end at the disc
// measurement. Any other message therefore shows that its check runs before that step.
TEST(ChromaticRun, RefusalsInTheirOrder) {
  TFitsRGBImage flat;
  flat.R = flat.G = flat.B = TDoubleImage(32, 32, 1.0);
  TFitsRGBImage shorter = flat;
  // Only the R plane loses a row, which is enough for the pair to count as different in size.
  shorter.R = TDoubleImage(32, 31, 1.0);
  struct TCase {
    const char* name;
    std::function<void(TChromaticSettings&)> change;
    bool shorterExtra;
    std::string message;
  };
  const std::vector<TCase> cases = {
      {"iterations", [](TChromaticSettings& s) { s.Solver.SORIterations = 50; }, false,
       "SOR iterations must be 100 through 50000."},
      {"aperture 0", [](TChromaticSettings& s) { s.ApertureMm = 0; }, false,
       "Aperture, focal length, pixel size and binning must be positive."},
      {"binning -1", [](TChromaticSettings& s) { s.Binning = -1; }, false,
       "Aperture, focal length, pixel size and binning must be positive."},
      {"NaN pixel", [](TChromaticSettings& s) { s.PixelSizeUm = std::nan(""); }, false,
       "Aperture, focal length, pixel size and binning must be positive."},
      {"obstruction 0.95", [](TChromaticSettings& s) { s.ObstructionRatio = 0.95; }, false,
       "Central obstruction must be from 0 to less than 95%."},
      {"obstruction -0.01", [](TChromaticSettings& s) { s.ObstructionRatio = -0.01; }, false,
       "Central obstruction must be from 0 to less than 95%."},
      {"one row less", [](TChromaticSettings&) {}, true, "INTRA and EXTRA images must have identical dimensions."},
      {"wavelength 0", [](TChromaticSettings& s) { s.WavelengthNm[2] = 0; }, false,
       "All wavelengths must be positive."},
      {"negative weight",
       [](TChromaticSettings& s) {
         s.Weight = {1, -0.1, 1};
       },
       false, "Spectral weights must not be negative."},
      {"weights 0",
       [](TChromaticSettings& s) {
         s.Weight = {0, 0, 0};
       },
       false, "At least one spectral weight must be positive."},
      // Obstruction 0 is accepted: the run reaches the disc measurement.
      {"obstruction 0", [](TChromaticSettings& s) { s.ObstructionRatio = 0; }, false,
       "Blue channel: the defocused disc could not be measured."},
  };
  // Settings and result are new for each case. A refused run must also leave Complete false, so a
  // caller who catches the exception cannot take the result for a finished one.
  for (const TCase& c : cases) {
    TChromaticSettings s = GoodSettings();
    c.change(s);
    TChromaticResult r;
    EXPECT_EQ(Message([&] { RunChromaticAnalysis(flat, c.shorterExtra ? shorter : flat, s, r); }), c.message) << c.name;
    EXPECT_FALSE(r.Complete) << c.name;
  }
}

// The run throws at the disc measurement, yet r already holds the weights. They are written to the
// result before any disc is measured and survive the exception.
TEST(ChromaticRun, WeightsAreNormalisedBeforeTheDiscs) {
  TFitsRGBImage flat;
  flat.R = flat.G = flat.B = TDoubleImage(32, 32, 1.0);
  TChromaticSettings s = GoodSettings();
  s.Weight = {0, 0, 1};
  TChromaticResult r;
  EXPECT_EQ(Message([&] { RunChromaticAnalysis(flat, flat, s, r); }),
            "Blue channel: the defocused disc could not be measured.");
  EXPECT_EQ(r[ccBlue].Weight, 0);
  EXPECT_EQ(r[ccGreen].Weight, 0);
  EXPECT_EQ(r[ccRed].Weight, 1);
}

// ------------------------------------------------------- focus geometry

TChromaticResult Discs(const std::array<std::array<double, 2>, 3>& d, double sigma = 0) {
  // Builds by hand the part of a result that the geometry checks read, without images or a run. At
  // f/7 and 2.9 um, one pixel of diameter corresponds to 7 * 2.9 / 1000 = 0.0203 mm of defocus.
  TChromaticResult r;
  r.FNumber = 7;
  r.EffectivePixelUm = 2.9;
  // The rows come in the order blue, green, red, each with the INTRA diameter first. The default
  // sigma of 0 leaves the fixed tolerances alone, with no added error margin.
  for (int k = 0; k < 3; ++k) {
    TChromaticChannelResult& ch = r.Channels[k];
    ch.IntraDisc.DiameterPx = d[k][0];
    ch.ExtraDisc.DiameterPx = d[k][1];
    ch.IntraDisc.DiameterSigmaPx = ch.ExtraDisc.DiameterSigmaPx = sigma;
  }
  return r;
}

// For planes on both sides of a channel's focus, the half-sum of the two diameters measures half
// the plane separation and is the same for every colour, while the half-difference measures the
// focus shift. When both planes lie on one side, the two quantities change roles, and the checks
// look for that exchange.
TEST(ChromaticGeometry, BracketingTable) {
  struct TCase {
    const char* name;
    std::array<std::array<double, 2>, 3> d;  // blue, green, red: Din, Dex
    std::string message;                     // empty = passes
  };
  // Worked figures: blue nearly in focus has 95/105 = 0.905. Red outside has a half-sum of 130 and
  // a half-difference of 100, equal to green's half-sum. On the same side, blue and green both
  // have a half-difference of 5 but half-sums of 110 and 100. In the last row the half-differences
  // are 20 and 5, so only the excess of 10 px is left to report.
  const std::vector<TCase> cases = {
      {"symmetric", {{{103, 97}, {100, 100}, {98, 102}}}, ""},
      {"blue nearly in focus",
       {{{100, 5}, {100, 100}, {100, 100}}},
       "Blue channel: the focus is not safely bracketed by the INTRA and EXTRA planes (|Din-Dex|/(Din+Dex) = 0.905; "
       "required below 0.90 including a 3-sigma margin). One plane is nearly in focus or both planes lie on the same "
       "side of focus. Acquire INTRA and EXTRA clearly on opposite sides of focus with comparable defocus."},
      {"red outside",
       {{{100, 100}, {100, 100}, {30, 230}}},
       "Red channel: its focus lies OUTSIDE the INTRA-EXTRA bracket. Its half-sum of diameters exceeds that of the "
       "Green channel by 30.000 px (tolerance 0.500 px) while |Din-Dex|/2 equals the Green half-separation. Focus "
       "shifts derived from the diameter asymmetry would be wrong; increase the INTRA-EXTRA separation."},
      {"same side",
       {{{115, 105}, {105, 95}, {105, 95}}},
       "INTRA and EXTRA planes appear to lie on the SAME side of focus: Blue and Green have equal (Din-Dex)/2 within "
       "0.500 px but half-sums differing by 10.000 px. Check that the INTRA image is inside focus and the EXTRA image "
       "outside focus."},
      {"half-sum beyond limit",
       {{{130, 90}, {105, 95}, {100, 100}}},
       "Blue channel: its half-sum of diameters exceeds that of the Green channel by 10.000 px (limit 2.500 px). For "
       "planes that bracket every channel focus the half-sums must agree, so the Blue focus probably lies OUTSIDE the "
       "INTRA-EXTRA bracket or its disc was mis-measured (saturation, vignetting, clipped disc). Increase the "
       "INTRA-EXTRA separation and check the images."},
  };
  for (const TCase& c : cases) {
    TChromaticResult r = Discs(c.d);
    EXPECT_EQ(Message([&] { CheckFocusBracketing(r); }), c.message) << c.name;
  }
}

TEST(ChromaticGeometry, SmallHalfSumExcessIsAWarning) {
  SetDisplayDecimalSeparator('.');
  // Blue has a half-sum of 101.5 against green's 100. The excess of 1.5 px is above the tolerance
  // of 0.5 but below the limit of 2.5 that would raise an error.
  TChromaticResult r = Discs({{{108.5, 94.5}, {105, 95}, {100, 100}}});
  CheckFocusBracketing(r);
  // Millimetres of defocus per pixel of diameter: the f-number times the pixel size, with
  // micrometres turned into millimetres.
  const double e = 7 * 2.9 / 1000;
  EXPECT_FALSE(r.HalfSeparationConsistent);
  // ASSERT stops the test here, since the lines below index into Notes.
  ASSERT_EQ(r.Notes.size(), 2u);
  EXPECT_EQ(r.Notes[0], Fmt("WARNING: Blue half INTRA-EXTRA separation exceeds Green by %.4f mm (tolerance %.4f mm). "
                            "Check disc segmentation, saturation, vignetting and that all channels come from the same "
                            "exposure pair.",
                            1.5 * e, 0.5 * e));
  EXPECT_EQ(r.Notes[1].rfind("Limitation: diameters alone", 0), 0u);
  EXPECT_DOUBLE_EQ(r.ReferenceHalfSeparationMm, 100 * e);
  EXPECT_DOUBLE_EQ(r[ccBlue].HalfSeparationDeviationMm, 1.5 * e);
  // Green is the reference when another channel has the same half-sum.
  TChromaticResult tie = Discs({{{101, 99}, {100, 100}, {100, 100}}});
  // All three half-sums are 100, so the spread is exactly 0 and the consistent wording is used.
  CheckFocusBracketing(tie);
  EXPECT_TRUE(tie.HalfSeparationConsistent);
  EXPECT_EQ(tie.Notes[0], Fmt("Half INTRA-EXTRA separation is consistent in B/G/R: reference %.4f mm, spread %.4f mm, "
                              "tolerance %.4f mm.",
                              100 * e, 0.0, 0.5 * e));
}

// The entered defocus against the discs' half separation: no text without
// either, the two figures, and from 10 % on what to check.
TEST(ChromaticGeometry, EnteredDefocusAgainstTheDiscs) {
  // The expected texts contain decimal points, so the display separator is fixed first.
  SetDisplayDecimalSeparator('.');
  TChromaticResult r;
  EXPECT_EQ(ChromaticDefocusCheckText(3, r), "");  // no result
  // Set directly, as CheckFocusBracketing would do from the discs; until then the check has
  // nothing to compare and returns no text.
  r.ReferenceHalfSeparationMm = 2.9927;
  EXPECT_EQ(ChromaticDefocusCheckText(0, r), "");  // nothing entered
  EXPECT_EQ(ChromaticDefocusCheckText(3, r), "Defocus: entered 3.000 mm, from the discs 2.993 mm.");
  EXPECT_EQ(ChromaticDefocusCheckText(3.3, r), "Defocus: entered 3.300 mm, from the discs 2.993 mm.");  // 9.3 %
  // The percentage is relative to the entered value here: 1.0073 / 4 = 25 %, where the disc value
  // as the base would give 34 %. In the same way 0.3073 / 3.3 = 9.3 % above stays under the 10 %
  // from which the advice is added.
  EXPECT_EQ(ChromaticDefocusCheckText(4, r),
            "Defocus: entered 4.000 mm, from the discs 2.993 mm. They differ by 25 %: check the entered defocus, the "
            "pixel size, the binning and the focal length.");
}

TEST(ChromaticGeometry, CentreShifts) {
  SetDisplayDecimalSeparator('.');
  TChromaticResult r = Discs({{{100, 100}, {100, 100}, {100, 100}}});
  // Every channel moves by (2, 1) from INTRA to EXTRA; red is then changed alone to (5, 1), which
  // puts it 3 px away from green.
  for (auto& ch : r.Channels) {
    ch.IntraDisc.CentreX = 50;
    ch.IntraDisc.CentreY = 60;
    ch.ExtraDisc.CentreX = 52;
    ch.ExtraDisc.CentreY = 61;
    ch.IntraDisc.CentreSigmaPx = ch.ExtraDisc.CentreSigmaPx = 0.1;
  }
  r[ccRed].ExtraDisc.CentreX = 55;
  CheckCentreShifts(r);
  EXPECT_FALSE(r.CentreShiftConsistent);
  EXPECT_DOUBLE_EQ(r[ccRed].CentreShiftX, 5);
  EXPECT_DOUBLE_EQ(r[ccRed].CentreShiftDeviationPx, 3);
  // The centre errors of 0.1 px combine to 0.2 here; three times that plus a fixed 0.5 px gives
  // 1.1, well below the deviation of 3.
  EXPECT_DOUBLE_EQ(r[ccRed].CentreShiftTolerancePx, 3 * 0.2 + 0.5);
  ASSERT_EQ(r.Notes.size(), 1u);
  EXPECT_EQ(r.Notes[0], "WARNING: Red INTRA->EXTRA disc-centre shift (5.00, 1.00) px differs from green (2.00, 1.00) "
                        "px by 3.000 px (tolerance 1.100 px). Check disc segmentation (saturation, vignetting, clipped "
                        "disc) and that all channels come from the same exposure pair.");
  // A large common move: consistent, with the note on the star's move.
  TChromaticResult moved = Discs({{{100, 100}, {100, 100}, {100, 100}}});
  // The shift is the same in all channels, so it is no colour error. 30 px is 60 % of the radius
  // of 50, which brings the second note.
  for (auto& ch : moved.Channels) ch.ExtraDisc.CentreX = 30;
  CheckCentreShifts(moved);
  EXPECT_TRUE(moved.CentreShiftConsistent);
  ASSERT_EQ(moved.Notes.size(), 2u);
  EXPECT_EQ(moved.Notes[0], "INTRA->EXTRA disc-centre shift is consistent in B/G/R (largest deviation from green "
                            "0.000 px).");
  EXPECT_EQ(moved.Notes[1], "Note: the star moved 30.0 px (60% of the disc radius) between INTRA and EXTRA. This does "
                            "not affect the analysis (each disc is centred separately), but check for field-dependent "
                            "aberrations.");
}

// ------------------------------------------- synthetic pairs with faults

TChromaticSettings RefractorSettings() {
  TChromaticSettings s = GoodSettings();
  s.Solver.RotateExtra180 = true;
  return s;
}

TEST(ChromaticGeometry, PairThatDoesNotBracketTheRedFocus) {
  // Half separation 1.5 mm; the red focus 1.8 mm inside green's, so that the
  // INTRA plane lies 0.3 mm beyond the red focus.
  TSynthColourSetup s = SynthColourRefractor();
  // Distances from the red focus are then 0.3 mm for INTRA and 3.3 mm for EXTRA, both on one side.
  // Their half-sum of 1.8 exceeds green's 1.5, and their half-difference equals green's half
  // separation of 1.5, which is the pattern CheckFocusBracketing names as outside the bracket.
  s.HalfSeparationMm = 1.5;
  s.Options.Width = s.Options.Height = 224;
  // Without aberration terms the discs differ only through focus, so nothing else can cause the
  // refusal.
  for (auto& c : s.Channels) c.Terms.clear();
  s.Channels[2].FocusUm = -1800;
  const TSynthColourPair p = GenerateSynthColourPair(s);
  // Confirms that the generated pair really has the INTRA plane past the red focus, before the
  // message is judged.
  ASSERT_LT(p.IntraDistanceMm[2], 0);
  TChromaticResult r;
  // The excess in pixels is measured from rendered discs, so only the text before that figure is
  // compared.
  const std::string m = Message([&] { RunChromaticAnalysis(p.Intra, p.Extra, RefractorSettings(), r); });
  EXPECT_EQ(m.rfind("Red channel: its focus lies OUTSIDE the INTRA-EXTRA bracket. Its half-sum of diameters exceeds "
                    "that of the Green channel by ",
                    0),
            0u)
      << m;
  EXPECT_FALSE(r.Complete);
}

TEST(ChromaticGeometry, TwoDifferentStarsAreNoted) {
  SetDisplayDecimalSeparator('.');
  // The red plane of EXTRA shows another star, 12 px right and 7 px up.
  TSynthColourSetup s = SynthColourRefractor();
  for (auto& c : s.Channels) c.Terms.clear();
  s.Options.Width = s.Options.Height = 320;
  s.Channels[2].ExtraOffsetX = 12;
  // Image rows count downwards, so a negative offset moves the star up.
  s.Channels[2].ExtraOffsetY = -7;
  const TSynthColourPair p = GenerateSynthColourPair(s);
  TChromaticResult r;
  TChromaticSettings settings = RefractorSettings();
  // The test looks at disc centres and notes, not at the solved wavefront, so a low count within
  // the accepted range of 100 to 50000 is enough and keeps the run short.
  settings.Solver.SORIterations = 300;
  // This call is not wrapped in Message: a channel that has moved is reported as a warning, and
  // the run must go through to the end without an exception.
  RunChromaticAnalysis(p.Intra, p.Extra, settings, r);
  EXPECT_FALSE(r.CentreShiftConsistent);
  // Taking green's shift away removes any move common to all channels and leaves the offset given
  // to red alone.
  EXPECT_NEAR(r[ccRed].CentreShiftX - r[ccGreen].CentreShiftX, 12, 0.1);
  EXPECT_NEAR(r[ccRed].CentreShiftY - r[ccGreen].CentreShiftY, -7, 0.1);
  // The lateral colour is the length of the offset, sqrt(144 + 49) = 13.9 px.
  EXPECT_NEAR(r.LateralColourPx, std::hypot(12, 7), 0.1);
  bool found = false;
  // A full run adds other notes as well, so the warning is searched for by its start and its
  // closing advice, not by position or by the measured figures between them.
  for (const std::string& n : r.Notes)
    if (n.rfind("WARNING: Red INTRA->EXTRA disc-centre shift (", 0) == 0 &&
        n.find("Check disc segmentation (saturation, vignetting, clipped disc) and that all channels come from the "
               "same exposure pair.") != std::string::npos)
      found = true;
  EXPECT_TRUE(found);
}

TEST(ChromaticGeometry, ChannelWithoutLightIsNamed) {
  TSynthColourSetup s = SynthColourRefractor();
  for (auto& c : s.Channels) c.Terms.clear();
  TSynthColourPair p = GenerateSynthColourPair(s);
  // The blue EXTRA plane holds sky and noise only.
  TDoubleImage sky = Noise(p.Extra.B.Width(), p.Extra.B.Height(), 200, 12, 8);
  p.Extra.B = sky;
  TFitsColorInfo info = PlanarInfo();
  // The data check accepts this plane: noise counts as spatial variation and is no copy of another
  // channel. The missing star therefore has to be found by the disc measurement, which names the
  // channel.
  EXPECT_EQ(Message([&] { ValidateRgbData(p.Extra, "extra.fits", info); }), "");
  TChromaticResult r;
  EXPECT_EQ(Message([&] { RunChromaticAnalysis(p.Intra, p.Extra, RefractorSettings(), r); }),
            "Blue channel: the defocused disc could not be measured.");
}

}  // namespace
