// The pupil measured in defocused discs simulated by the independent generator
// (tests/support): each recovered figure against the truth the generator was
// given, the texts of every way a measurement can end, and bad input that must
// leave the planes and the pupil as they were.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <numbers>
#include <string>

#include "diffraction/DiffractionPupilMeasure.h"
#include "diffraction/DiffractionSolver.h"
#include "imaging/FftService.h"
#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"
#include "synth/SynthPlanes.h"
#include "tests/support/TestRun.h"

namespace {

// What the generator is told to simulate, and so the truth the tests compare with. The defaults
// give a round pupil with a centred obstruction of 0.30 and four planes. Indices 0 and 1 are INTRA
// (negative positions), 2 and 3 are EXTRA, and several tests rely on that order.
struct TScene {
  double Obstruction = 0.30;
  // Shift of the obstruction as a fraction of the pupil radius, with y pointing down.
  double OffsetX = 0.0, OffsetY = 0.0;
  // Cosine and sine amplitudes in pairs from m = 2 upwards, as fractions of the radius: c2, s2,
  // c3, s3, c4, s4. Empty means a round pupil.
  std::vector<double> Edge;
  std::vector<double> Positions = {-3.0, -2.0, 2.0, 3.0};
  int FieldPx = 0;  // 0: the generator's choice
};

// The bars keep the two lists apart, so an edge term cannot be read as a position. The default
// scene gives "0.3 0 0 | | -3 -2 2 3 | 0". A new field of TScene must be added here too, or scenes
// that differ in it would share one set of planes. %g keeps six significant digits.
std::string SceneKey(const TScene& s) {
  std::string key = FmtC("%g %g %g |", s.Obstruction, s.OffsetX, s.OffsetY);
  for (double e : s.Edge) key += FmtC(" %g", e);
  key += " |";
  for (double z : s.Positions) key += FmtC(" %g", z);
  key += FmtC(" | %d", s.FieldPx);
  return key;
}

// 200 mm f/5, 550 nm, 3.76 um pixels, 256 x 256, sky 20 and noise 2 on a peak of 1000.
const TMeasurementPlaneArray& ScenePlanes(const TScene& s) {
  // Simulated planes are kept for the whole run, as many tests use the same scene. References into
  // a std::map stay valid when entries are added, so a test may hold several at once. A test that
  // alters planes works on a copy.
  static std::map<std::string, TMeasurementPlaneArray> cache;
  const std::string key = SceneKey(s);
  auto found = cache.find(key);
  if (found != cache.end()) return found->second;
  TSynthOptics o;
  o.Obstruction = s.Obstruction;
  o.ObstructionOffsetX = s.OffsetX;
  o.ObstructionOffsetY = s.OffsetY;
  o.EdgeHarmonics = s.Edge;
  TSynthPlaneOptions po;
  po.NoiseSigma = 2.0;
  po.SkyLevel = 20.0;
  po.FieldPx = s.FieldPx;
  // The right side is evaluated before the map entry is created, so a generator that throws leaves
  // no empty entry behind.
  return cache[key] = GenerateSynthPlanes(o, TSynthWavefront{}, s.Positions, po);
}

// The pupil as a user would enter it: the obstruction is set and everything else stays at the
// generator's defaults. Tests pass a value that differs from the scene's to see whether the discs
// correct it. The grid has 64 samples.
TPupilModel EnteredPupil(double obstruction) {
  TSynthOptics o;
  o.Obstruction = obstruction;
  return SynthPupilModel(o, 64);
}

// Each of the four switches takes 0 for off, 1 for check (report the finding and keep the input)
// and 2 for scale (use the measured value). Tests start from all off and turn on what they
// examine, so no other step can affect the result.
TDiffractionOptions AllOff() {
  TDiffractionOptions o;
  DefaultDiffractionOptions(o);
  o.DiscScale = 0;
  o.ObstructionFromDiscs = 0;
  o.PupilShapeFromDiscs = 0;
  o.ObstructionOffsetFromDiscs = 0;
  return o;
}

// The first number after Prefix in Text (NaN when the prefix is missing).
double NumberAfter(const std::string& text, const std::string& prefix) {
  // atof skips leading blanks and stops at the first character that is not part of a number: with
  // the prefix "m = 2 " the text "m = 2 2.00 % at 0 deg" gives 2.0. The NaN for a missing prefix
  // makes EXPECT_NEAR and EXPECT_LT fail, so a changed wording is noticed.
  const std::size_t at = text.find(prefix);
  if (at == std::string::npos) return std::nan("");
  return std::atof(text.c_str() + at + prefix.size());
}

// rfind with position 0 can match at the very start only, so it does not search the rest of the
// text.
bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }
bool EndsWith(const std::string& s, const std::string& suffix) {
  // The length test comes first because the subtraction is unsigned and would wrap around for a
  // text shorter than the suffix.
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A wavefront for RemeasureCoefficients (order 2: the two astigmatisms and the
// defocus) that moves every disc by 2.5 mm of defocus: the INTRA discs shrink
// below 20 px and the EXTRA discs grow out of the image, so no model disc is usable.
void SpoilModelDiscs(TDiffractionOptions& o) {
  o.Order = 2;
  // 3600 nm RMS of defocus is 3600 x 2 sqrt(3) = 12.5 um at the edge. Times 8 x 5 x 5 for f/5 that
  // is a focus shift of 2.5 mm. The planes at -3 and -2 mm then lie 0.5 mm from the focus, with
  // discs of about 13 px radius.
  o.RemeasureCoefficients = {0.0, 3600.0, 0.0};
}

// The text of the obstruction measurement. The offset and the edge shape have similar sentences
// with other wording, which their tests spell out in full.
const char* kNoShadowBothSides =
    "not measured (needs defocused discs >= 20 px with a measurable shadow on both sides of the focus)";
// 98 = 2 x 7 x 7, and the factor 7 is not allowed. Tests set this grid size to make the
// propagation plan fail on purpose.
const char* kBadGridReason = "FFT grid 98 is not an even product of the factors 2, 3 and 5";

// The model discs need FFTs of 2048 points whose plans take seconds to measure;
// the test programs share what one of them found.
std::string WisdomFile() { return std::string(SKELVANE_TEST_BINARY_DIR) + "/disc-pupil-tests.wisdom"; }

// Common ground of all tests here: number texts with a decimal point, no stop pending, and FFT
// plans that are not measured again. The parameterised suites derive from it and get the same
// set-up.
class DiscPupilTest : public ::testing::Test {
 protected:
  TTestRun Run;  // the stop and the step texts of the test's calculations
  // Runs once per suite, before its first test. Importing first lets the plans start from what an
  // earlier suite or program exported.
  static void SetUpTestSuite() { ImportFFTWWisdom(WisdomFile()); }
  static void TearDownTestSuite() { ExportFFTWWisdom(WisdomFile()); }
  void SetUp() override {
    // The expected texts and NumberAfter need a point as the decimal separator, whatever another
    // test has set.
    SetDisplayDecimalSeparator('.');
    Run.Control.Reset();
  }
  // One test ends with a stop requested. Resetting here keeps that request from reaching whatever
  // runs next.
  void TearDown() override { Run.Control.Reset(); }
};

// Compares exactly, and includes the sampled mask and amplitude. A pupil that was resampled
// although its figures stayed the same would be caught as well.
void ExpectSamePupil(const TPupilModel& a, const TPupilModel& b) {
  EXPECT_EQ(a.Samples, b.Samples);
  EXPECT_EQ(a.Obstruction, b.Obstruction);
  EXPECT_EQ(a.ObstructionOffsetX, b.ObstructionOffsetX);
  EXPECT_EQ(a.ObstructionOffsetY, b.ObstructionOffsetY);
  EXPECT_EQ(a.EdgeDeformation, b.EdgeDeformation);
  EXPECT_EQ(a.Mask.Flat(), b.Mask.Flat());
  EXPECT_EQ(a.Amplitude.Flat(), b.Amplitude.Flat());
}

void ExpectSamePlanes(const TMeasurementPlaneArray& a, const TMeasurementPlaneArray& b) {
  // The loop indexes both arrays by the size of the first, so a difference in length must end the
  // helper here. The assertion returns from this helper and not from the test that called it.
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Two NaN positions count as equal, because one of the bad-plane cases hands in a NaN position
    // and expects it back.
    EXPECT_TRUE(a[i].PositionMm == b[i].PositionMm || (std::isnan(a[i].PositionMm) && std::isnan(b[i].PositionMm)))
        << i;
    EXPECT_EQ(a[i].PositionKnown, b[i].PositionKnown) << i;
    EXPECT_EQ(a[i].Enabled, b[i].Enabled) << i;
    // NaN pixels would compare unequal to themselves, so this helper does not suit planes with
    // such pixels.
    EXPECT_EQ(a[i].Image.Flat(), b[i].Image.Flat()) << i;
  }
}

// The image as a detector turned by Rho = pi/2 records it: the new image shows
// at direction u what the pupil shows at R(Rho) u (square images, centred star).
TDoubleImage TurnedQuarter(const TDoubleImage& img) {
  // The width serves for both sides, hence the need for a square image. Measured from the centre,
  // the output at (ux, uy) reads the input at (-uy, ux), which is (ux, uy) turned by pi/2. The new
  // right-hand side therefore shows what was at the bottom.
  const int n = img.Width();
  TDoubleImage out(n, n, 0.0);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) out[y][x] = img[x][n - 1 - y];
  return out;
}

// Reverses the columns about (width - 1) / 2 and leaves the rows. A star at 127.5 in 256 columns
// stays where it is, so the plane's centre needs no change.
TDoubleImage MirroredColumns(const TDoubleImage& img) {
  TDoubleImage out(img.Width(), img.Height(), 0.0);
  for (int y = 0; y < img.Height(); ++y)
    for (int x = 0; x < img.Width(); ++x) out[y][x] = img[y][img.Width() - 1 - x];
  return out;
}

}  // namespace

// ---- Shared steps ---------------------------------------------------------

TEST_F(DiscPupilTest, SharedStepsFollowTheOptionsAndThePlanes) {
  TDiffractionOptions o = AllOff();
  o.Propagation = 1;
  o.PupilSamples = 96;
  o.GridSize = 512;
  // Zero subsamples per pixel would mean no sampling at all. It is raised to 1, as checked below.
  o.PixelSubsamples = 0;
  // A MinPad of 0 means that the default padding applies. The value 3 tried afterwards is taken
  // over as given.
  o.MinPad = 0;
  TPropagationOptions p = DiscPropagationOptions(o);
  TPropagationOptions d;
  DefaultPropagationOptions(d);
  EXPECT_EQ(p.Mode, 1);
  EXPECT_EQ(p.PupilSamples, 96);
  EXPECT_EQ(p.FftSize, 512);
  EXPECT_EQ(p.PixelSubsamples, 1);
  EXPECT_EQ(p.Padding, d.Padding);
  o.MinPad = 3;
  EXPECT_EQ(DiscPropagationOptions(o).Padding, 3);

  TMeasurementPlaneArray planes = ScenePlanes(TScene{});
  planes[1].Enabled = false;
  // A NaN centre marks the star's position as unknown, so DiscPlaneGeometries has to estimate it
  // from the image.
  planes[2].CenterX = std::nan("");
  TIntArray list;
  TPlaneGeometryArray g;
  std::vector<TDoubleImage> images;
  DiscPlaneGeometries(planes, list, g, &images);
  // The list holds the indices of the enabled planes. The geometries and images follow the list
  // and not the planes, so g[1] belongs to planes[2] and g[2] to planes[3].
  EXPECT_EQ(list, (TIntArray{0, 2, 3}));
  ASSERT_EQ(images.size(), 3u);
  // The generator centres the star at (127.5, 127.5); the rough centre finds it.
  EXPECT_NEAR(g[1].CenterX, 127.5, 0.5);
  // A centre that was given is taken over exactly; the estimate is for unknown ones.
  EXPECT_EQ(g[2].CenterX, 127.5);

  // |z| D / (2 f) / pitch: 3 mm x 200 / 2000 / 3.76 um.
  const TPupilModel pupil = EnteredPupil(0.3);
  // The position is -3 mm and enters by its absolute value: 0.3 mm of disc radius over 3.76 um is
  // 79.8 px.
  EXPECT_NEAR(GeometricDiscRadiusPx(planes[0], pupil), 3.0 * 200 / 2000 * 1000 / 3.76, 1e-9);
  planes[0].PitchXUm = 3.0;
  planes[0].PitchYUm = 5.0;
  // Unequal pitches count with their arithmetic mean, (3 + 5) / 2 = 4 um, which gives 75 px. The
  // geometric mean would give 77.5 px and fail.
  EXPECT_NEAR(GeometricDiscRadiusPx(planes[0], pupil), 3.0 * 200 / 2000 * 1000 / 4.0, 1e-9);

  TDoubleImage map;
  // With the default options there is no wavefront to take into account. The map must still have
  // the pupil's size and hold zeros.
  RemeasureOpdMap(map, pupil, o);
  EXPECT_EQ(map.Width(), pupil.Samples);
  for (double v : map.Flat()) EXPECT_EQ(v, 0.0);
  o.Order = 2;
  o.RemeasureCoefficients = {0.0, 100.0, 0.0};  // defocus only
  RemeasureOpdMap(map, pupil, o);
  // The RMS-normalised defocus sqrt(3) (2 rho^2 - 1) on every cell of the annulus.
  const int n = pupil.Samples;
  // Converts a cell index to a coordinate in pupil radii. The middle lies between two cells, at
  // 31.5 for 64 samples, and Scale is the half width of the grid in pupil radii.
  const double step = pupil.Scale / (n / 2.0), mid = (n - 1) / 2.0;
  int inside = 0, ci = -1, cj = -1;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      if (pupil.Mask[i][j] == 0) continue;
      const double x = step * (j - mid), y = step * (i - mid);
      // 100 nm RMS runs from -173.2 nm at the centre towards +173.2 nm at the edge, which also
      // fixes the sign of the term.
      EXPECT_NEAR(map[i][j], 100.0 * std::sqrt(3.0) * (2 * (x * x + y * y) - 1), 1e-6);
      ++inside;
      // Remembers the last cell inside the mask. The check after the loops needs a cell where a
      // coefficient that was used would show.
      ci = i;
      cj = j;
    }
  EXPECT_GT(inside, 1000);
  o.RemeasureCoefficients = {0.0, 100.0};  // wrong length: ignored
  // Order 2 needs three coefficients. With two the whole set is ignored and the map is rewritten
  // with zeros, so nothing of the previous map remains.
  RemeasureOpdMap(map, pupil, o);
  EXPECT_EQ(map[ci][cj], 0.0);
}

TEST_F(DiscPupilTest, RaySamplingIsBilinearWithAThreePointMedian) {
  TDoubleImage img(6, 5, 0.0);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 6; ++x) img[y][x] = 2.0 * x + 10.0 * y;  // linear: bilinear is exact
  double v = 0;
  // Interpolation between four pixels gives 2 x 1.25 + 10 x 2.5 = 27.5 on this plane.
  ASSERT_TRUE(BilinearValue(img, 1.25, 2.5, v));
  EXPECT_NEAR(v, 2.5 + 25.0, 1e-12);
  ASSERT_TRUE(BilinearValue(img, 4.5, 3.5, v));
  EXPECT_NEAR(v, 9.0 + 35.0, 1e-12);
  EXPECT_FALSE(BilinearValue(img, 5.0, 1.0, v));  // ix + 1 = width
  EXPECT_FALSE(BilinearValue(img, -0.1, 1.0, v));
  // y = 4 would need row 5 of an image with rows 0 to 4. The function returns false and does not
  // clamp to the border.
  EXPECT_FALSE(BilinearValue(img, 1.0, 4.0, v));
  img[2][3] = 1000.0;  // a hot pixel touches only the outer of the samples at x = 1.5, 2, 2.5
  // The ray starts at (1, 2), runs along +x and is read at distance 1. The three samples are 23,
  // 24 and, half on the hot pixel, 512. Their median is 24, while a mean would be far off.
  ASSERT_TRUE(RaySample(img, 1.0, 2.0, 1.0, 0.0, 1.0, v));
  EXPECT_NEAR(v, 2.0 * 2.0 + 20.0, 1e-12);
  // The middle sample at x = 4.6 is still inside, but the one half a pixel further out at 5.1 is
  // not. One missing sample makes the whole reading fail.
  EXPECT_FALSE(RaySample(img, 1.0, 2.0, 1.0, 0.0, 3.6, v));  // the outer sample leaves the image
}

// ---- Plane positions against the discs ------------------------------------

TEST_F(DiscPupilTest, PositionsThreePercentOffAreDetectedAndCorrected) {
  const TMeasurementPlaneArray truth = ScenePlanes(TScene{});
  TMeasurementPlaneArray declared = truth;
  // The images stay those of the true positions while the declared ones are 3 % too large, for
  // example 3.09 mm for a disc recorded at 3 mm.
  for (TMeasurementPlane& p : declared) p.PositionMm *= 1.03;
  const TPupilModel pupil = EnteredPupil(0.30);
  TDiffractionOptions o = AllOff();
  TMeasurementPlaneArray checked;
  TDoubleVector data, model, scale;
  std::string text, warning;

  o.DiscScale = 1;
  ASSERT_TRUE(CheckPositionsAgainstDiscs(declared, pupil, o, checked, data, model, scale, text, warning)) << text;
  std::printf("check: %s\n       %s\n", text.c_str(), warning.c_str());
  EXPECT_TRUE(StartsWith(text, "positions checked against the measured discs: ")) << text;
  // Check mode reports and does not correct: the planes come back as declared, and the scale
  // factors below stay 1.
  ExpectSamePlanes(checked, declared);
  for (std::size_t j = 0; j < declared.size(); ++j) {
    // The geometric disc of the true position against that of the declared one.
    EXPECT_NEAR(data[j] / model[j], 1 / 1.03, 0.004) << j;
    EXPECT_EQ(scale[j], 1.0);
    EXPECT_NE(text.find(declared[j].Name + ": disc radius "), std::string::npos);
  }
  // The text gives the deviation with its sign, 1 / 1.03 - 1 = -2.9 %. The warning further down
  // gives its size without the sign.
  EXPECT_NEAR(NumberAfter(text, "(model), "), (1 / 1.03 - 1) * 100, 0.4) << text;
  const std::string prefix = "the discs differ from the model of the given positions by up to ";
  ASSERT_TRUE(StartsWith(warning, prefix)) << warning;
  EXPECT_NEAR(NumberAfter(warning, prefix), (1 - 1 / 1.03) * 100, 0.4);
  EXPECT_TRUE(EndsWith(warning, "- check the positions or use DiscScale=scale"));

  o.DiscScale = 2;
  ASSERT_TRUE(CheckPositionsAgainstDiscs(declared, pupil, o, checked, data, model, scale, text, warning)) << text;
  std::printf("scale: %s\n", text.c_str());
  EXPECT_TRUE(StartsWith(text, "positions scaled to the measured discs (defocus of the wavefront not measured): "));
  // Once the positions have been corrected nothing is left to warn about.
  EXPECT_EQ(warning, "");
  for (std::size_t j = 0; j < declared.size(); ++j) {
    // The tolerance is 0.4 % of the distance, so 12 um at 3 mm. The error put in was 90 um.
    EXPECT_NEAR(checked[j].PositionMm, truth[j].PositionMm, 0.004 * std::fabs(truth[j].PositionMm)) << j;
    EXPECT_NEAR(scale[j], 1 / 1.03, 0.004) << j;
    // The returned factor is exactly the one applied to the declared position, so a caller can
    // undo or report the correction: 3.09 x 0.971 = 3.00.
    EXPECT_NEAR(checked[j].PositionMm, declared[j].PositionMm * scale[j], 1e-12);
  }
}

// Gathers the outputs of one position check. The vectors have one entry per plane handed in, with
// neutral values for a plane that was not measured.
struct TPositionCheck {
  bool Result = false;
  TMeasurementPlaneArray Checked;
  TDoubleVector Data, Model, Scale;
  std::string Text, Warning;
};

TPositionCheck RunPositionCheck(const TMeasurementPlaneArray& planes, int mode) {
  // The entered obstruction of 0.3 is that of the default scene, so a deviation found here comes
  // from the positions.
  TDiffractionOptions o = AllOff();
  o.DiscScale = mode;
  TPositionCheck r;
  r.Result =
      CheckPositionsAgainstDiscs(planes, EnteredPupil(0.3), o, r.Checked, r.Data, r.Model, r.Scale, r.Text, r.Warning);
  return r;
}

TEST_F(DiscPupilTest, TruePositionsPassTheCheckWithoutWarning) {
  const TMeasurementPlaneArray& planes = ScenePlanes(TScene{});
  const TPositionCheck r = RunPositionCheck(planes, 1);
  ASSERT_TRUE(r.Result);
  EXPECT_EQ(r.Warning, "");
  // Measured and model radius agree within 0.4 % for correct positions, which is also the margin
  // used when positions are wrong.
  for (std::size_t j = 0; j < planes.size(); ++j) EXPECT_NEAR(r.Data[j] / r.Model[j], 1.0, 0.004) << j;
}

TEST_F(DiscPupilTest, APlaneWhoseDiscContradictsItsPositionIsShownAndNothingChanges) {
  TMeasurementPlaneArray planes = ScenePlanes(TScene{});
  SetPlanePosition(planes[1], -3.0, TPlanePositionSource::ppsExplicit, 0.0);  // its disc is that of -2 mm
  const TMeasurementPlaneArray input = planes;
  TPositionCheck r = RunPositionCheck(planes, 1);
  ASSERT_TRUE(r.Result);
  ExpectSamePlanes(r.Checked, input);
  ExpectSamePlanes(planes, input);
  const double f = r.Data[1] / r.Model[1];
  // The image was taken at -2 mm and the model assumes -3 mm, so the radii are as 2 to 3.
  EXPECT_NEAR(f, 2.0 / 3.0, 0.01);
  EXPECT_NEAR(NumberAfter(r.Text, planes[1].Name + ": disc radius "), r.Data[1], 0.006);
  // The format has separate patterns for positive, negative and zero. Here the text reads about
  // "-33.33 %, |z| 3.0000 -> ".
  EXPECT_NE(r.Text.find(FormatFloat("+0.00;-0.00;0.00", (f - 1) * 100) + " %, |z| 3.0000 -> "), std::string::npos)
      << r.Text;
  EXPECT_NEAR(NumberAfter(r.Warning, "by up to "), 100.0 / 3.0, 1.0) << r.Warning;
  // Scale mode puts it where its disc says.
  r = RunPositionCheck(planes, 2);
  ASSERT_TRUE(r.Result);
  // Each plane gets a factor of its own: -3 x 2/3 = -2 for this one, while its neighbour at a
  // correct -3 mm stays there. One wrong position does not pull the others along.
  EXPECT_NEAR(r.Checked[1].PositionMm, -2.0, 0.01);
  EXPECT_NEAR(r.Checked[0].PositionMm, -3.0, 0.01);
}

TEST_F(DiscPupilTest, PositionCheckTexts) {
  const TPupilModel pupil = EnteredPupil(0.3);
  TDiffractionOptions o = AllOff();
  TMeasurementPlaneArray checked;
  TDoubleVector data, model, scale;
  // Starting from "old" shows that the texts are cleared even when nothing is measured.
  std::string text = "old", warning = "old";
  const std::string none = "no defocused disc measurable (radius >= 20 px, edge on >= 2/3 of the rays)";

  // Off: nothing done, copies and neutral vectors.
  TMeasurementPlaneArray planes = ScenePlanes(TScene{});
  EXPECT_FALSE(CheckPositionsAgainstDiscs(planes, pupil, o, checked, data, model, scale, text, warning));
  EXPECT_EQ(text, "");
  EXPECT_EQ(warning, "");
  ASSERT_EQ(scale.size(), planes.size());
  for (std::size_t j = 0; j < planes.size(); ++j) {
    // NaN means that no radius exists for the plane. The factor 1 leaves a position as it is when
    // a caller multiplies by it without looking.
    EXPECT_TRUE(std::isnan(data[j]) && std::isnan(model[j]));
    EXPECT_EQ(scale[j], 1.0);
  }

  o.DiscScale = 2;
  TMeasurementPlaneArray disabled = planes;
  for (TMeasurementPlane& p : disabled) p.Enabled = false;
  // The outputs are reused from the call before, so each call must set them afresh. No enabled
  // plane and no measurable disc give the same sentence.
  EXPECT_FALSE(CheckPositionsAgainstDiscs(disabled, pupil, o, checked, data, model, scale, text, warning));
  EXPECT_EQ(text, none);
  TMeasurementPlaneArray atFocus = planes;
  // At the focus the geometric disc has radius 0, so there is no disc edge to compare and a ratio
  // would divide by zero.
  for (TMeasurementPlane& p : atFocus) SetPlanePosition(p, 0.0, TPlanePositionSource::ppsExplicit, 0.0);
  EXPECT_FALSE(CheckPositionsAgainstDiscs(atFocus, pupil, o, checked, data, model, scale, text, warning));
  EXPECT_EQ(text, none);
  for (double s : scale) EXPECT_EQ(s, 1.0);
  // Discs of 13 px (0.5 mm): under the 20 px limit.
  TScene small;
  small.Positions = {-0.5, 0.5};
  EXPECT_FALSE(CheckPositionsAgainstDiscs(ScenePlanes(small), pupil, o, checked, data, model, scale, text, warning));
  EXPECT_EQ(text, none);

  // A disabled plane: NaN, NaN, 1 and its entry unchanged, while the others are scaled.
  TMeasurementPlaneArray oneOff = planes;
  for (TMeasurementPlane& p : oneOff) p.PositionMm *= 1.03;
  oneOff[2].Enabled = false;
  ASSERT_TRUE(CheckPositionsAgainstDiscs(oneOff, pupil, o, checked, data, model, scale, text, warning));
  // The disabled plane keeps its place in the vectors, so the index of a plane means the same in
  // all outputs.
  EXPECT_TRUE(std::isnan(data[2]) && std::isnan(model[2]));
  EXPECT_EQ(scale[2], 1.0);
  EXPECT_EQ(checked[2].PositionMm, oneOff[2].PositionMm);
  EXPECT_NEAR(checked[3].PositionMm, 3.0, 0.012);
  EXPECT_EQ(text.find(oneOff[2].Name + ":"), std::string::npos);

  // A plan that cannot be built.
  o.GridSize = 98;
  // The mode is still scale and the planes are good ones. The failure of the plan turns into a
  // text and the return value false, with no exception for the caller.
  EXPECT_FALSE(CheckPositionsAgainstDiscs(planes, pupil, o, checked, data, model, scale, text, warning));
  EXPECT_EQ(text, std::string("not checked (") + kBadGridReason + ")");
}

// ---- Central obstruction from the shadows -----------------------------------

TEST_F(DiscPupilTest, ObstructionOfThirtyPercentRecoveredFromAnEnteredTwentyFive) {
  const TMeasurementPlaneArray& planes = ScenePlanes(TScene{});  // true obstruction 0.30
  const TPupilModel pupil = EnteredPupil(0.25);
  TDiffractionOptions o = AllOff();
  double obstruction = 0, ratio = 0;
  std::string text, warning;

  o.ObstructionFromDiscs = 2;
  ASSERT_TRUE(MeasureObstructionFromDiscs(planes, pupil, o, obstruction, ratio, text, warning)) << text;
  std::printf("scale: %s\n", text.c_str());
  // The shadow's radius over the disc's is not the obstruction itself, because diffraction shifts
  // both edges. Comparing with model discs removes that bias: the result lies within 0.01 of 0.30,
  // although 0.25 was entered.
  EXPECT_NEAR(obstruction, 0.30, 0.01);
  EXPECT_TRUE(StartsWith(text, "central obstruction from the shadows in the discs " +
                                   FormatFloat("0.000", obstruction) + " (entered 0.250; data " +
                                   FormatFloat("0.000", ratio) + ", model "))
      << text;
  EXPECT_EQ(warning, "");
  // The raw shadow ratio is biased by diffraction: above the obstruction here.
  EXPECT_GT(ratio, 0.31);

  o.ObstructionFromDiscs = 1;
  ASSERT_TRUE(MeasureObstructionFromDiscs(planes, pupil, o, obstruction, ratio, text, warning)) << text;
  std::printf("check: %s\n       %s\n", text.c_str(), warning.c_str());
  // In check mode the output stays at the entered value. The estimate appears in the text and in
  // the warning.
  EXPECT_EQ(obstruction, 0.25);
  // Reads the estimate back from the text, since no output carries it in check mode. It was
  // printed with three decimals, so formatting it again reproduces the same digits for the exact
  // comparison of the warning.
  const double estimate = NumberAfter(text, "from the shadows in the discs ");
  EXPECT_TRUE(StartsWith(text, "central obstruction entered 0.250, from the shadows in the discs ")) << text;
  EXPECT_TRUE(EndsWith(text, " (not used)"));
  EXPECT_NEAR(estimate, 0.30, 0.015);
  EXPECT_EQ(warning, Fmt("the shadows in the discs indicate the obstruction %s, entered 0.250 (the joint fit is "
                         "sensitive to it) - check the obstruction or use ObstructionFromDiscs=scale",
                         FormatFloat("0.000", estimate)));

  // Entered right: the check agrees and stays silent.
  ASSERT_TRUE(MeasureObstructionFromDiscs(planes, EnteredPupil(0.30), o, obstruction, ratio, text, warning));
  // The text still gives the estimate; a difference of at most 0.01 must not raise the warning.
  EXPECT_NEAR(NumberAfter(text, "from the shadows in the discs "), 0.30, 0.01) << text;
  EXPECT_EQ(warning, "");
}

TEST_F(DiscPupilTest, NoObstructionEnteredReportsTheShadow) {
  const TMeasurementPlaneArray& planes = ScenePlanes(TScene{});
  TDiffractionOptions o = AllOff();
  o.ObstructionFromDiscs = 2;
  // Starts at 1, a value that cannot be the answer, to show that the entered 0 is written.
  double obstruction = 1, ratio = 0;
  std::string text, warning;
  // The call succeeds even in scale mode, but the entered 0 is kept: the shadow is reported and no
  // obstruction is invented from it.
  ASSERT_TRUE(MeasureObstructionFromDiscs(planes, EnteredPupil(0.0), o, obstruction, ratio, text, warning));
  EXPECT_EQ(obstruction, 0.0);
  // This is the raw ratio with its diffraction bias, so it lies near 0.35 although the true
  // obstruction is 0.30.
  EXPECT_NEAR(ratio, 0.35, 0.03);
  EXPECT_EQ(text, "obstruction 0 entered; shadow in the discs " + FormatFloat("0.000", ratio));
  EXPECT_EQ(warning,
            "the discs show a central shadow (ratio " + FormatFloat("0.00", ratio) + ") but no obstruction is entered");
  // An unobstructed telescope: the shadow counts as 0 and nobody is warned.
  TScene clear;
  clear.Obstruction = 0.0;
  ASSERT_TRUE(MeasureObstructionFromDiscs(ScenePlanes(clear), EnteredPupil(0.0), o, obstruction, ratio, text, warning));
  EXPECT_EQ(ratio, 0.0);
  EXPECT_EQ(text, "obstruction 0 entered; shadow in the discs 0.000");
  EXPECT_EQ(warning, "");
}

TEST_F(DiscPupilTest, ObstructionTexts) {
  TDiffractionOptions o = AllOff();
  double obstruction = 0, ratio = 0;
  std::string text = "old", warning = "old";
  const TMeasurementPlaneArray& planes = ScenePlanes(TScene{});

  EXPECT_FALSE(MeasureObstructionFromDiscs(planes, EnteredPupil(0.25), o, obstruction, ratio, text, warning));
  EXPECT_EQ(text, "");
  // A switched-off measurement still fills its outputs: the entered obstruction and a NaN ratio.
  EXPECT_EQ(obstruction, 0.25);
  EXPECT_TRUE(std::isnan(ratio));

  o.ObstructionFromDiscs = 2;
  // Only INTRA planes.
  TScene intra;
  // Both planes lie before the focus. Discs from one side are not enough, however well they can be
  // measured.
  intra.Positions = {-3.0, -2.0};
  EXPECT_FALSE(
      MeasureObstructionFromDiscs(ScenePlanes(intra), EnteredPupil(0.25), o, obstruction, ratio, text, warning));
  EXPECT_EQ(text, kNoShadowBothSides);
  EXPECT_EQ(obstruction, 0.25);

  // A scale result too far from the entered value.
  EXPECT_FALSE(MeasureObstructionFromDiscs(planes, EnteredPupil(0.10), o, obstruction, ratio, text, warning));
  std::printf("implausible: %s / %s\n", text.c_str(), warning.c_str());
  // The true 0.30 is too far from 0.10 to be believed, so scale mode falls back to the entered
  // value. The call returns false and the warning names both figures.
  EXPECT_EQ(obstruction, 0.10);
  // Picks up the rejected value from the text, so that the text and the warning can be checked
  // against the same number.
  const double c = NumberAfter(text, "measured ");
  EXPECT_GT(c, 0.25);
  EXPECT_EQ(text, "measured " + FormatFloat("0.000", c) + ", not used");
  EXPECT_EQ(warning, "obstruction from the discs " + FormatFloat("0.000", c) +
                         " implausible (entered 0.100) - entered value used");

  o.GridSize = 98;
  EXPECT_FALSE(MeasureObstructionFromDiscs(planes, EnteredPupil(0.25), o, obstruction, ratio, text, warning));
  EXPECT_EQ(text, std::string("not measured (") + kBadGridReason + ")");
}

TEST_F(DiscPupilTest, AShadowThatCannotBeMeasuredChangesNothing) {
  TScene clear;  // discs without any shadow, an obstruction of 0.25 entered
  clear.Obstruction = 0.0;
  const TMeasurementPlaneArray& planes = ScenePlanes(clear);
  const TPupilModel pupil = EnteredPupil(0.25);
  TDiffractionOptions o = AllOff();
  o.ObstructionFromDiscs = 2;
  double obstruction = 0, ratio = 0;
  std::string text, warning;
  // The result is false and there is no warning: the reason stands in the text and the entered
  // obstruction is kept.
  EXPECT_FALSE(MeasureObstructionFromDiscs(planes, pupil, o, obstruction, ratio, text, warning));
  EXPECT_EQ(text, kNoShadowBothSides);
  EXPECT_EQ(warning, "");
  EXPECT_EQ(obstruction, 0.25);
  for (const TMeasurementPlane& p : planes) {
    TDiscMeasurement disc;
    // The outer edge of these discs can be measured although 0.25 was entered. The shadow radius
    // is NaN, which shows that the missing shadow and not the disc is the reason for the refusal.
    ASSERT_TRUE(UsableDataDisc(p.Image, 0.25, disc));
    EXPECT_TRUE(std::isnan(ShadowRadiusPx(p.Image, disc)));
  }
  TPupilModel working;
  TDiscPupilMeasurement m;
  // With the offset switched on as well, both measurements lack a shadow. Each gives its own
  // sentence and the pupil stays the same to the last bit.
  o.ObstructionOffsetFromDiscs = 2;
  MeasurePupilFromDiscs(planes, pupil, o, working, m);
  EXPECT_EQ(m.ObstructionText, kNoShadowBothSides);
  EXPECT_EQ(m.MeasuredObstruction, 0.25);
  EXPECT_EQ(m.OffsetText, "not measured (needs defocused discs >= 20 px with a shadow on both sides of the focus)");
  ExpectSamePupil(working, pupil);
}

// ---- Obstruction offset ---------------------------------------------------

TEST_F(DiscPupilTest, ObstructionOffsetOfFivePercentRecoveredWithItsDirection) {
  TScene s;
  s.OffsetX = 0.04;  // 5 % of the radius at atan2(-0.03, 0.04) = -36.9 deg (y down)
  s.OffsetY = -0.03;
  const TMeasurementPlaneArray& planes = ScenePlanes(s);
  const TPupilModel pupil = EnteredPupil(0.30);

  // Each disc on its own: INTRA shows the shadow shifted with the pupil, EXTRA
  // point-inverted.
  for (const TMeasurementPlane& p : planes) {
    TDiscMeasurement disc;
    ASSERT_TRUE(UsableDataDisc(p.Image, 0.3, disc));
    double dx = 0, dy = 0;
    ASSERT_TRUE(ShadowCentreOffset(p.Image, disc, dx, dy)) << p.Name;
    // Light crosses over at the focus, so behind it the image of the pupil is turned by 180
    // degrees. A shift of (0.04, -0.03) shows as (-0.04, 0.03) in an EXTRA disc.
    const double sign = p.PositionMm < 0 ? 1.0 : -1.0;
    // A single disc is held to 0.012. The combined result below, which uses the model discs as
    // well, has to meet 0.005.
    EXPECT_NEAR(dx, sign * 0.04, 0.012) << p.Name;
    EXPECT_NEAR(dy, sign * -0.03, 0.012) << p.Name;
  }

  TDiffractionOptions o = AllOff();
  TPupilModel result;
  std::string text, warning;
  o.ObstructionOffsetFromDiscs = 2;
  MeasureObstructionOffset(planes, pupil, o, result, text, warning);
  std::printf("scale: %s  (%.4f, %.4f)\n", text.c_str(), result.ObstructionOffsetX, result.ObstructionOffsetY);
  EXPECT_NEAR(result.ObstructionOffsetX, 0.04, 0.005);
  EXPECT_NEAR(result.ObstructionOffsetY, -0.03, 0.005);
  EXPECT_EQ(result.Samples, pupil.Samples);
  EXPECT_TRUE(StartsWith(text, "offset of the obstruction ")) << text;
  EXPECT_TRUE(EndsWith(text, " discs), used")) << text;
  // The amount is sqrt(0.04 x 0.04 + 0.03 x 0.03) = 0.05, printed as a percentage of the pupil
  // radius.
  EXPECT_NEAR(NumberAfter(text, "offset of the obstruction "), 5.0, 0.5);
  EXPECT_NEAR(NumberAfter(text, "pupil radius at "), -36.9, 5.0);
  EXPECT_EQ(warning, "");

  o.ObstructionOffsetFromDiscs = 1;
  MeasureObstructionOffset(planes, pupil, o, result, text, warning);
  std::printf("check: %s\n", text.c_str());
  // The offset is given in the text but the pupil returned is the one handed in.
  ExpectSamePupil(result, pupil);
  EXPECT_TRUE(EndsWith(text, " (4 discs) (not used)")) << text;
  // The warning repeats the text without its last remark, " (not used)", and adds the consequence
  // and the option to set.
  EXPECT_EQ(warning, text.substr(0, text.size() - std::string(" (not used)").size()) +
                         ": the joint fit turns it into coma; use ObstructionOffsetFromDiscs=scale");
}

TEST_F(DiscPupilTest, ACentredObstructionStaysCentred) {
  const TMeasurementPlaneArray& planes = ScenePlanes(TScene{});
  const TPupilModel pupil = EnteredPupil(0.30);
  TDiffractionOptions o = AllOff();
  o.ObstructionOffsetFromDiscs = 2;
  TPupilModel result;
  std::string text, warning;
  MeasureObstructionOffset(planes, pupil, o, result, text, warning);
  // Below 2 % an offset is treated as measurement error. Even in scale mode the pupil stays
  // centred, so noise does not enter the fit as a small shift.
  EXPECT_TRUE(EndsWith(text, ", below 2 % - centred obstruction used")) << text;
  EXPECT_LT(NumberAfter(text, "offset of the obstruction "), 1.0);
  ExpectSamePupil(result, pupil);
  o.ObstructionOffsetFromDiscs = 1;
  MeasureObstructionOffset(planes, pupil, o, result, text, warning);
  EXPECT_TRUE(EndsWith(text, " (not used)"));
  // The same small offset must not produce a warning in check mode either.
  EXPECT_EQ(warning, "");
}

TEST_F(DiscPupilTest, ObstructionOffsetTexts) {
  TDiffractionOptions o = AllOff();
  o.ObstructionOffsetFromDiscs = 2;
  // Empty at first and then reused: each refusal has to hand back a complete copy of the entered
  // pupil, not just leave the result alone.
  TPupilModel result;
  std::string text = "old", warning = "old";
  // No obstruction: nothing to do, nothing said.
  MeasureObstructionOffset(ScenePlanes(TScene{}), EnteredPupil(0.0), o, result, text, warning);
  EXPECT_EQ(text, "");
  EXPECT_EQ(warning, "");
  // Only EXTRA planes.
  TScene extra;
  extra.Positions = {2.0, 3.0};
  const TPupilModel pupil = EnteredPupil(0.30);
  // As for the obstruction, planes on one side of the focus do not suffice.
  MeasureObstructionOffset(ScenePlanes(extra), pupil, o, result, text, warning);
  EXPECT_EQ(text, "not measured (needs defocused discs >= 20 px with a shadow on both sides of the focus)");
  ExpectSamePupil(result, pupil);
  // Model discs spoilt by the wavefront taken into account.
  TDiffractionOptions spoilt = o;
  SpoilModelDiscs(spoilt);
  // The data discs are good here and the model discs are not. The text names the model as the
  // cause, so the user does not look for a fault in the images.
  MeasureObstructionOffset(ScenePlanes(TScene{}), pupil, spoilt, result, text, warning);
  EXPECT_EQ(text, "not measured (model discs)");
  ExpectSamePupil(result, pupil);
  o.GridSize = 98;
  MeasureObstructionOffset(ScenePlanes(TScene{}), pupil, o, result, text, warning);
  EXPECT_EQ(text, std::string("not measured (") + kBadGridReason + ")");
  ExpectSamePupil(result, pupil);
}

TEST_F(DiscPupilTest, AnOffsetAboveTwentyPercentIsRejected) {
  // A large obstruction, so that the shifted shadow stays measurable.
  TScene s;
  s.Obstruction = 0.6;
  // -0.22 exceeds the limit of 0.20. The shadow then reaches out to 0.22 + 0.60 = 0.82 of the
  // radius and still lies within the disc.
  s.OffsetX = -0.22;
  const TPupilModel pupil = EnteredPupil(0.6);
  TDiffractionOptions o = AllOff();
  o.ObstructionOffsetFromDiscs = 2;
  TPupilModel result;
  std::string text, warning;
  MeasureObstructionOffset(ScenePlanes(s), pupil, o, result, text, warning);
  // The measured figure is not shown. Text and warning both say that the result was dropped, and
  // the pupil stays centred although scale mode is set.
  EXPECT_EQ(text, "implausible, not used");
  EXPECT_EQ(warning,
            "offset of the obstruction from the discs above 20 % of the pupil radius - centred obstruction used");
  ExpectSamePupil(result, pupil);
}

TEST_F(DiscPupilTest, AMirroredDetectorReversesTheShiftBeforeTheRotation) {
  TScene s;
  s.OffsetX = 0.04;
  s.OffsetY = -0.03;
  const TMeasurementPlaneArray& planes = ScenePlanes(s);
  TIntArray list;
  TPlaneGeometryArray g;
  std::vector<TDoubleImage> images;
  // The images are fetched along with the geometries, because ObstructionOffsetFromPlanes takes
  // both and expects entry k of one to belong to entry k of the other.
  DiscPlaneGeometries(planes, list, g, &images);
  double x0 = 0, y0 = 0;
  int n0 = 0;
  // This function works on the data discs alone, without the comparison with a model. Hence the
  // wider tolerance of 0.012.
  ASSERT_TRUE(ObstructionOffsetFromPlanes(g, images, 0.3, x0, y0, n0));
  EXPECT_EQ(n0, 4);
  EXPECT_NEAR(x0, 0.04, 0.012);
  EXPECT_NEAR(y0, -0.03, 0.012);

  TPlaneGeometryArray mirrored = g;
  std::vector<TDoubleImage> flipped;
  for (std::size_t k = 0; k < g.size(); ++k) {
    // The flag describes what the detector did to the image, so flag and flipped image go
    // together. The result must then equal that of the unmirrored planes.
    mirrored[k].MirrorX = true;
    flipped.push_back(MirroredColumns(images[k]));
  }
  double x1 = 0, y1 = 0;
  int n1 = 0;
  ASSERT_TRUE(ObstructionOffsetFromPlanes(mirrored, flipped, 0.3, x1, y1, n1));
  EXPECT_NEAR(x1, x0, 0.002);
  EXPECT_NEAR(y1, y0, 0.002);
  // Without the mirror flag the x shift comes out reversed.
  ASSERT_TRUE(ObstructionOffsetFromPlanes(g, flipped, 0.3, x1, y1, n1));
  // The counter-test: the same flipped images without the flag give the opposite x. This shows
  // that the flag and not some symmetry of the scene restored the direction above.
  EXPECT_NEAR(x1, -x0, 0.002);

  // Turned by a quarter: the rotation brings the direction back.
  TPlaneGeometryArray turned = g;
  std::vector<TDoubleImage> rotated;
  for (std::size_t k = 0; k < g.size(); ++k) {
    // The rotation angle belongs to the convention of TurnedQuarter: a direction u in the image
    // corresponds to R(pi/2) u in the pupil. With the opposite sign both shifts would come out
    // reversed.
    turned[k].Rotation = std::numbers::pi / 2;
    rotated.push_back(TurnedQuarter(images[k]));
  }
  ASSERT_TRUE(ObstructionOffsetFromPlanes(turned, rotated, 0.3, x1, y1, n1));
  EXPECT_NEAR(x1, x0, 0.002);
  EXPECT_NEAR(y1, y0, 0.002);

  // Equal |z| on both sides: the intercept is the mean of both sides' shifts
  // after the point inversion of EXTRA.
  const TPlaneGeometryArray pair = {g[1], g[2]};
  // These are the planes at -2 and +2 mm.
  const std::vector<TDoubleImage> pairImages = {images[1], images[2]};
  double dxi = 0, dyi = 0, dxe = 0, dye = 0;
  TDiscMeasurement di, de;
  ASSERT_TRUE(UsableDataDisc(images[1], 0.3, di) && ShadowCentreOffset(images[1], di, dxi, dyi));
  ASSERT_TRUE(UsableDataDisc(images[2], 0.3, de) && ShadowCentreOffset(images[2], de, dxe, dye));
  ASSERT_TRUE(ObstructionOffsetFromPlanes(pair, pairImages, 0.3, x1, y1, n1));
  // The EXTRA shift enters with a minus sign because of the inversion: with 0.04 and -0.04 the
  // mean is 0.5 x (0.04 + 0.04) = 0.04. The tolerance of 1e-12 leaves room for rounding alone, so
  // the formula itself is pinned.
  EXPECT_NEAR(x1, 0.5 * (dxi - dxe), 1e-12);
  EXPECT_NEAR(y1, 0.5 * (dyi - dye), 1e-12);
}

// ---- Pupil edge shape -----------------------------------------------------

TEST_F(DiscPupilTest, EdgeHarmonicsAreFormattedPerOrder) {
  // Each pair becomes an amplitude sqrt(c c + s s) and the direction atan2(s, c) / m. For m = 3
  // with c = 0 and s = 0.01 that is 90 / 3 = 30 degrees.
  EXPECT_EQ(FormatEdgeHarmonics({0.02, 0, 0, 0.01, 0, 0}),
            "m = 2 2.00 % at 0 deg, m = 3 1.00 % at 30 deg, m = 4 0.00 % at 0 deg");
  // A negative sine gives -90 / 2 = -45 degrees. The amplitude stays positive, so the sign is
  // carried by the direction.
  EXPECT_EQ(FormatEdgeHarmonics({0, -0.015}), "m = 2 1.50 % at -45 deg");
  EXPECT_EQ(FormatEdgeHarmonics({}), "");
}

struct TEdgeCase {
  const char* Name;
  std::vector<double> Edge;
};

// The fixture already derives from testing::Test, so the parameter is added through
// WithParamInterface. TestWithParam would bring in a second Test base.
class DiscEdgeShapeTest : public DiscPupilTest, public ::testing::WithParamInterface<TEdgeCase> {};

TEST_P(DiscEdgeShapeTest, AnOvalPupilIsRecoveredWithItsSignOnBothSides) {
  TScene s;
  s.Edge = GetParam().Edge;
  const TMeasurementPlaneArray& planes = ScenePlanes(s);
  const TPupilModel pupil = EnteredPupil(0.30);
  TIntArray list;
  TPlaneGeometryArray g;
  // Without the fourth argument no images are returned; this test takes them from the planes
  // directly.
  DiscPlaneGeometries(planes, list, g);
  for (std::size_t k = 0; k < planes.size(); ++k) {
    TDiscMeasurement disc;
    ASSERT_TRUE(UsableDataDisc(planes[k].Image, 0.3, disc));
    TDoubleVector h;
    // The empty braces are the list of directions to leave out, so the whole edge is used.
    ASSERT_TRUE(EdgeHarmonicsOfDisc(planes[k].Image, disc, g[k], {}, h));
    // Every single disc, INTRA or EXTRA, shows the pupil's harmonics with their
    // sign (diffraction adds a little of its own).
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(h[i], s.Edge[i], 0.004) << planes[k].Name << " term " << i;
    std::printf("%s %s: c2 %+.5f s2 %+.5f\n", GetParam().Name, planes[k].Name.c_str(), h[0], h[1]);
  }

  TDiffractionOptions o = AllOff();
  TDoubleVector harmonics;
  std::string text, warning;
  o.PupilShapeFromDiscs = 2;
  // All discs are fitted together for one common set of harmonics. What the model discs of a round
  // pupil show is taken off, which is why the tolerance below is 0.002 and not the 0.004 of a
  // single disc.
  ASSERT_TRUE(MeasurePupilEdgeShape(planes, pupil, o, harmonics, text, warning)) << text;
  std::printf("%s scale: %s\n   ", GetParam().Name, text.c_str());
  for (double v : harmonics) std::printf(" %+.5f", v);
  std::printf("\n");
  ASSERT_EQ(harmonics.size(), 6u);
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(harmonics[i], s.Edge[i], 0.002) << "term " << i;
  EXPECT_EQ(text, "pupil edge from the 4 defocused discs (common edge harmonics, model bias removed): " +
                      FormatEdgeHarmonics(harmonics));
  EXPECT_EQ(warning, "");

  o.PupilShapeFromDiscs = 1;
  ASSERT_TRUE(MeasurePupilEdgeShape(planes, pupil, o, harmonics, text, warning)) << text;
  // Check mode returns an empty vector on success. A caller that assigns it to the pupil therefore
  // keeps a round edge.
  EXPECT_TRUE(harmonics.empty());
  EXPECT_TRUE(StartsWith(text, "common deformation of the disc edges (4 discs, vs a circular pupil): m = 2 ")) << text;
  EXPECT_TRUE(EndsWith(text, " (not used)"));
  EXPECT_NEAR(NumberAfter(text, "m = 2 "), 2.0, 0.3);
  // The text is cut after "2." on purpose, as the decimals depend on the noise.
  EXPECT_TRUE(StartsWith(warning, "the disc edges share a deformation up to 2.")) << warning;
  EXPECT_TRUE(EndsWith(warning, "use PupilShapeFromDiscs=scale"));
}

// The first oval is long along x; the second, with a negative sine term, is long along -45
// degrees. Together they test both components and the sign.
INSTANTIATE_TEST_SUITE_P(Ovals, DiscEdgeShapeTest,
                         ::testing::Values(TEdgeCase{"cos2", {0.02, 0, 0, 0, 0, 0}},
                                           TEdgeCase{"sin2", {0, -0.02, 0, 0, 0, 0}}),
                         [](const auto& tpi) { return std::string(tpi.param.Name); });

TEST_F(DiscPupilTest, ACircularPupilShowsNoDeformation) {
  TDiffractionOptions o = AllOff();
  o.PupilShapeFromDiscs = 1;
  TDoubleVector harmonics;
  std::string text, warning;
  ASSERT_TRUE(MeasurePupilEdgeShape(ScenePlanes(TScene{}), EnteredPupil(0.3), o, harmonics, text, warning));
  // What remains for a round pupil is noise and rest of the bias, below 0.3 % in each order and so
  // well under the 1 % at which the check warns.
  EXPECT_LT(NumberAfter(text, "m = 2 "), 0.3) << text;
  EXPECT_LT(NumberAfter(text, "m = 3 "), 0.3) << text;
  EXPECT_LT(NumberAfter(text, "m = 4 "), 0.3) << text;
  EXPECT_EQ(warning, "");
}

TEST_F(DiscPupilTest, ATurnedDetectorKeepsTheEdgeInPupilAxes) {
  TScene s;
  s.Edge = {0.02, 0, 0, 0, 0, 0};
  const TMeasurementPlaneArray& planes = ScenePlanes(s);
  TIntArray list;
  TPlaneGeometryArray g;
  DiscPlaneGeometries(planes, list, g);
  // One INTRA disc and one EXTRA disc, since the point inversion behind the focus applies to one
  // of them only.
  for (std::size_t k : {0u, 3u}) {
    const TDoubleImage rotated = TurnedQuarter(planes[k].Image);
    TDiscMeasurement disc;
    ASSERT_TRUE(UsableDataDisc(rotated, 0.3, disc));
    TPlaneGeometry turned = g[k];
    // The geometry tells that the detector was turned, and the harmonics come back in pupil axes:
    // still +0.02 in the cosine term.
    turned.Rotation = std::numbers::pi / 2;
    TDoubleVector h;
    ASSERT_TRUE(EdgeHarmonicsOfDisc(rotated, disc, turned, {}, h));
    EXPECT_NEAR(h[0], 0.02, 0.004) << k;
    EXPECT_NEAR(h[1], 0.0, 0.004) << k;
    // Read in image axes the turned oval lies across.
    ASSERT_TRUE(EdgeHarmonicsOfDisc(rotated, disc, g[k], {}, h));
    // With the unturned geometry the m = 2 cosine changes sign, because cos 2(a + 90 deg) = -cos
    // 2a.
    EXPECT_NEAR(h[0], -0.02, 0.004) << k;
  }
}

TEST_F(DiscPupilTest, TheCheckWarnsAboveOnePercent) {
  TDiffractionOptions o = AllOff();
  o.PupilShapeFromDiscs = 1;
  // One value on either side of the 1 % limit. Both are measured and given in the text, and just
  // the larger one raises the warning.
  for (double c2 : {0.015, 0.008}) {
    TScene s;
    s.Edge = {c2, 0, 0, 0, 0, 0};
    TDoubleVector harmonics;
    std::string text, warning;
    ASSERT_TRUE(MeasurePupilEdgeShape(ScenePlanes(s), EnteredPupil(0.3), o, harmonics, text, warning));
    EXPECT_NEAR(NumberAfter(text, "m = 2 "), 100 * c2, 0.15) << text;
    if (c2 > 0.01) {
      EXPECT_NEAR(NumberAfter(warning, "share a deformation up to "), 1.5, 0.15) << warning;
    } else {
      EXPECT_EQ(warning, "");
    }
  }
}

TEST_F(DiscPupilTest, EdgeDefectDirectionsAreLeftOut) {
  const TMeasurementPlaneArray& planes = ScenePlanes(TScene{});
  TIntArray list;
  TPlaneGeometryArray g;
  DiscPlaneGeometries(planes, list, g);
  TDiscMeasurement disc;
  ASSERT_TRUE(UsableDataDisc(planes[0].Image, 0.3, disc));
  TDoubleVector h;
  // The list gives directions in radians at which the edge is defective. Leaving out two of them
  // keeps enough edge points for the fit.
  EXPECT_TRUE(EdgeHarmonicsOfDisc(planes[0].Image, disc, g[0], {0.0, 1.0}, h));
  // Directions every 0.3 rad leave (nearly) nothing: fewer than 180 edge points.
  TDoubleVector many;
  // The directions 0, 0.3, ... 6.0 rad go almost once round the circle of 6.28 rad, so the gaps
  // around them overlap nearly everywhere.
  for (int i = 0; i < 21; ++i) many.push_back(0.3 * i);
  EXPECT_FALSE(EdgeHarmonicsOfDisc(planes[0].Image, disc, g[0], many, h));
  // On failure the vector is filled with zeros. The values of the successful call before must not
  // survive in it.
  for (double v : h) EXPECT_EQ(v, 0.0);
}

TEST_F(DiscPupilTest, EdgeShapeTexts) {
  TDiffractionOptions o = AllOff();
  // A leftover entry and "old" texts show that the outputs are cleared before the mode is looked
  // at.
  TDoubleVector harmonics = {1.0};
  std::string text = "old", warning = "old";
  const TPupilModel pupil = EnteredPupil(0.30);
  EXPECT_FALSE(MeasurePupilEdgeShape(ScenePlanes(TScene{}), pupil, o, harmonics, text, warning));
  EXPECT_TRUE(harmonics.empty());
  EXPECT_EQ(text, "");
  o.PupilShapeFromDiscs = 2;
  TScene intra;
  intra.Positions = {-3.0, -2.0};
  EXPECT_FALSE(MeasurePupilEdgeShape(ScenePlanes(intra), pupil, o, harmonics, text, warning));
  // The shape needs the outer edge alone, so this sentence does not ask for a shadow.
  EXPECT_EQ(text, "not measured (needs defocused discs >= 20 px on both sides of the focus)");
  TDiffractionOptions spoilt = o;
  SpoilModelDiscs(spoilt);
  EXPECT_FALSE(MeasurePupilEdgeShape(ScenePlanes(TScene{}), pupil, spoilt, harmonics, text, warning));
  // The same way out as for the offset: with no usable model disc the bias cannot be removed, so
  // no figure is given.
  EXPECT_EQ(text, "not measured (model discs)");
  o.GridSize = 98;
  EXPECT_FALSE(MeasurePupilEdgeShape(ScenePlanes(TScene{}), pupil, o, harmonics, text, warning));
  EXPECT_EQ(text, std::string("not measured (") + kBadGridReason + ")");
  EXPECT_TRUE(harmonics.empty());
}

TEST_F(DiscPupilTest, AnImplausibleEdgeShapeIsNotUsed) {
  TScene s;
  // An amplitude of 12 % can be measured but is too large to be believed.
  s.Edge = {0.12, 0, 0, 0, 0, 0};
  TDiffractionOptions o = AllOff();
  o.PupilShapeFromDiscs = 2;
  TDoubleVector harmonics;
  std::string text, warning;
  EXPECT_FALSE(MeasurePupilEdgeShape(ScenePlanes(s), EnteredPupil(0.30), o, harmonics, text, warning));
  // A rejected shape comes back as an empty vector and the value false, so the caller keeps the
  // round pupil.
  EXPECT_TRUE(harmonics.empty());
  ASSERT_TRUE(StartsWith(text, "measured m = 2 ")) << text;
  EXPECT_NEAR(NumberAfter(text, "measured m = 2 "), 12.0, 1.0);
  EXPECT_TRUE(EndsWith(text, ", not used"));
  // Cuts off "measured " in front (9 characters) and ", not used" at the end (10). What is left is
  // the list of harmonics, which the warning must repeat word for word.
  const std::string shown = text.substr(9, text.size() - 9 - 10);
  EXPECT_EQ(warning, "pupil edge shape from the discs implausible (" + shown + ") - circular pupil used");
}

// ---- The three in order -----------------------------------------------------

TEST_F(DiscPupilTest, AllOffLeavesThePupil) {
  const TPupilModel pupil = EnteredPupil(0.25);
  TPupilModel working;
  TDiscPupilMeasurement m;
  int progress = 0;
  // Counts the announced steps. With all switches off none may be announced, since no work is
  // done.
  Run.Control.SetStepListener([&](const std::string&) { ++progress; });
  MeasurePupilFromDiscs(ScenePlanes(TScene{}), pupil, AllOff(), working, m);
  // The listener refers to a local variable, so it has to be removed before the test function
  // ends.
  Run.Control.SetStepListener(nullptr);
  ExpectSamePupil(working, pupil);
  EXPECT_EQ(m.MeasuredObstruction, 0.25);
  EXPECT_TRUE(std::isnan(m.ShadowRatio));
  EXPECT_EQ(m.ObstructionText + m.EdgeShapeText + m.OffsetText, "");
  EXPECT_EQ(m.ObstructionWarning + m.EdgeShapeWarning + m.OffsetWarning, "");
  EXPECT_EQ(progress, 0);
}

TEST_F(DiscPupilTest, ObstructionEdgeAndOffsetTogether) {
  TScene s;
  s.OffsetX = 0.04;
  s.OffsetY = -0.03;
  s.Edge = {0.02, 0, 0, 0, 0, 0};
  // The entered pupil is wrong in all three respects: the obstruction is too small, the edge round
  // and the shadow centred.
  const TPupilModel pupil = EnteredPupil(0.25);
  TDiffractionOptions o = AllOff();
  o.ObstructionFromDiscs = 2;
  o.PupilShapeFromDiscs = 2;
  o.ObstructionOffsetFromDiscs = 2;
  std::vector<std::string> progress;
  Run.Control.SetStepListener([&](const std::string& t) { progress.push_back(t); });
  TPupilModel working;
  TDiscPupilMeasurement m;
  MeasurePupilFromDiscs(ScenePlanes(s), pupil, o, working, m);
  Run.Control.SetStepListener(nullptr);
  std::printf("%s\n%s\n%s\n", m.ObstructionText.c_str(), m.EdgeShapeText.c_str(), m.OffsetText.c_str());
  // Fixes the order of the steps as well as their wording: obstruction, edge, offset.
  EXPECT_EQ(progress, (std::vector<std::string>{"measuring the central obstruction in the discs ...",
                                                "measuring the shape of the pupil edge in the discs ...",
                                                "measuring the offset of the obstruction in the discs ..."}));
  // The tolerance is 0.02, twice that of the single measurement, because edge and offset of this
  // scene act on the shadow and the disc as well.
  EXPECT_NEAR(working.Obstruction, 0.30, 0.02);
  // The pupil carries exactly the value reported in the record. The same holds for the edge
  // harmonics below.
  EXPECT_EQ(working.Obstruction, m.MeasuredObstruction);
  ASSERT_EQ(working.EdgeDeformation.size(), 6u);
  EXPECT_EQ(working.EdgeDeformation, m.EdgeHarmonics);
  EXPECT_NEAR(working.EdgeDeformation[0], 0.02, 0.002);
  EXPECT_NEAR(working.EdgeDeformation[1], 0.0, 0.002);
  EXPECT_NEAR(working.ObstructionOffsetX, 0.04, 0.006);
  EXPECT_NEAR(working.ObstructionOffsetY, -0.03, 0.006);
  EXPECT_EQ(working.Samples, pupil.Samples);
  EXPECT_TRUE(EndsWith(m.OffsetText, ", used"));
}

TEST_F(DiscPupilTest, AFailingEdgeMeasurementKeepsTheCorrectedObstruction) {
  // An edge so deformed that the second pass cannot build its model pupil.
  TScene s;
  // Both cosines peak in the direction 0, where the deformation adds up to 0.12 + 0.10 = 0.22 and
  // exceeds the 20 % a model pupil may have.
  s.Edge = {0.12, 0, 0.10, 0, 0, 0};
  s.FieldPx = 512;  // finer pupil samples for the large edge
  const TPupilModel pupil = EnteredPupil(0.28);
  TDiffractionOptions o = AllOff();
  o.ObstructionFromDiscs = 2;
  o.PupilShapeFromDiscs = 2;
  o.ObstructionOffsetFromDiscs = 1;
  TPupilModel working;
  TDiscPupilMeasurement m;
  MeasurePupilFromDiscs(ScenePlanes(s), pupil, o, working, m);
  std::printf("%s\n%s\n%s\n", m.ObstructionText.c_str(), m.EdgeShapeText.c_str(), m.OffsetText.c_str());
  // The reason of the failed model pupil is placed in the brackets of the text. The exception ends
  // this one step and not the whole measurement.
  EXPECT_EQ(m.EdgeShapeText, "not measured (Pupil boundary deformation above 20 %.)");
  EXPECT_EQ(m.EdgeShapeWarning, "");
  EXPECT_TRUE(m.EdgeHarmonics.empty());
  EXPECT_TRUE(StartsWith(m.ObstructionText, "central obstruction from the shadows in the discs ")) << m.ObstructionText;
  // What the first step found stays in the working pupil although the second step failed.
  EXPECT_EQ(working.Obstruction, m.MeasuredObstruction);
  EXPECT_NE(working.Obstruction, 0.28);
  EXPECT_TRUE(working.EdgeDeformation.empty());
  EXPECT_FALSE(m.OffsetText.empty());  // the offset still ran
}

TEST_F(DiscPupilTest, NoObstructionSkipsTheOffsetAndAStopPasses) {
  TDiffractionOptions o = AllOff();
  o.ObstructionOffsetFromDiscs = 2;
  TPupilModel working;
  TDiscPupilMeasurement m;
  MeasurePupilFromDiscs(ScenePlanes(TScene{}), EnteredPupil(0.0), o, working, m);
  // Scale mode was asked for, but without an obstruction there is nothing to be off centre. The
  // step is silent and does not report a failure.
  EXPECT_EQ(m.OffsetText, "");
  o.ObstructionFromDiscs = 1;
  // A stop must reach the caller as an exception. It must not be turned into a "not measured" text
  // like other failures, or the calculation would go on.
  Run.Control.RequestStop();
  EXPECT_THROW(MeasurePupilFromDiscs(ScenePlanes(TScene{}), EnteredPupil(0.3), o, working, m), EDiffractionCancelled);
}

// One way to break a plane and the reaction expected from the measurements.
struct TBadPlaneCase {
  const char* Name;
  // Changes the plane it is given in place; the test passes the first entry of its own copy.
  void (*Spoil)(TMeasurementPlane& plane);
  bool LeftOut;  // True: the plane drops out; False: the measurements refuse with the plane named
};

class DiscPupilBadPlaneTest : public DiscPupilTest, public ::testing::WithParamInterface<TBadPlaneCase> {};

// A broken plane among good ones: no crash, no number that is not one; a plane
// without a usable disc drops out and the others are measured, a plane whose
// geometry cannot be modelled stops the measurements with its name, and then
// nothing changes.
TEST_P(DiscPupilBadPlaneTest, IsLeftOutOrNamed) {
  const TMeasurementPlaneArray& good = ScenePlanes(TScene{});
  TMeasurementPlaneArray planes = good;
  // Plane 0 is INTRA at -3 mm. Plane 1 at -2 mm remains on that side, so the measurements that
  // need both sides can still be made with three discs.
  GetParam().Spoil(planes[0]);
  const TPupilModel pupil = EnteredPupil(0.25);
  TDiffractionOptions o = AllOff();
  o.DiscScale = 2;
  o.ObstructionFromDiscs = 2;
  o.PupilShapeFromDiscs = 2;
  o.ObstructionOffsetFromDiscs = 2;
  TPositionCheck r;
  // Bad input must end in a text. An exception here would stop the calculation because of a single
  // bad frame.
  ASSERT_NO_THROW(
      r.Result = CheckPositionsAgainstDiscs(planes, pupil, o, r.Checked, r.Data, r.Model, r.Scale, r.Text, r.Warning));
  TPupilModel working;
  TDiscPupilMeasurement m;
  ASSERT_NO_THROW(MeasurePupilFromDiscs(planes, pupil, o, working, m));
  std::printf("%s: %s\n  %s\n  %s\n  %s\n", GetParam().Name, r.Text.c_str(), m.ObstructionText.c_str(),
              m.EdgeShapeText.c_str(), m.OffsetText.c_str());
  // The factors must be finite in all cases, as they multiply positions.
  for (std::size_t j = 0; j < planes.size(); ++j) EXPECT_TRUE(std::isfinite(r.Scale[j])) << j;
  if (GetParam().LeftOut) {
    EXPECT_TRUE(r.Result);
    EXPECT_TRUE(std::isnan(r.Model[0]));
    EXPECT_EQ(r.Scale[0], 1.0);
    // A plane left out keeps its declared position while the other planes are scaled.
    EXPECT_EQ(r.Checked[0].PositionMm, planes[0].PositionMm);
    EXPECT_EQ(r.Text.find(planes[0].Name + ":"), std::string::npos);
    EXPECT_NEAR(working.Obstruction, 0.30, 0.01);
    // The number of discs in the texts drops from 4 to 3, which is how the user sees that one
    // plane was not used.
    EXPECT_NE(m.EdgeShapeText.find("from the 3 defocused discs"), std::string::npos) << m.EdgeShapeText;
    EXPECT_NE(m.OffsetText.find("(3 discs)"), std::string::npos) << m.OffsetText;
  } else {
    EXPECT_FALSE(r.Result);
    // The plane is counted from 1 in the text: index 0 is plane 1. Unlike an unusable disc, a
    // geometry that cannot be modelled refuses the check for all planes.
    EXPECT_EQ(r.Text, "not checked (plane 1: invalid detector geometry or position)");
    ExpectSamePlanes(r.Checked, planes);
    EXPECT_TRUE(StartsWith(m.ObstructionText, "not measured (")) << m.ObstructionText;
    EXPECT_TRUE(StartsWith(m.EdgeShapeText, "not measured (")) << m.EdgeShapeText;
    EXPECT_TRUE(StartsWith(m.OffsetText, "not measured (")) << m.OffsetText;
    // All three steps fail for the same reason, so the pupil must come back exactly as entered.
    ExpectSamePupil(working, pupil);
  }
  EXPECT_TRUE(std::isfinite(working.Obstruction));
  EXPECT_TRUE(std::isfinite(working.ObstructionOffsetX) && std::isfinite(working.ObstructionOffsetY));
  for (double e : working.EdgeDeformation) EXPECT_TRUE(std::isfinite(e));
}

void AllNotANumber(TMeasurementPlane& p) {
  for (double& v : p.Image.Flat()) v = std::nan("");
}
void RowNotANumber(TMeasurementPlane& p) {
  // The middle row crosses the disc and its shadow, so the NaN values meet most rays from the
  // centre and not just the background.
  for (int x = 0; x < p.Image.Width(); ++x) p.Image[p.Image.Height() / 2][x] = std::nan("");
}
void Flat(TMeasurementPlane& p) {
  // 20 is the sky level of the simulated planes: a frame with background and no star.
  for (double& v : p.Image.Flat()) v = 20.0;
}
// An image of size 0 has neither a centre nor a disc. It counts as an invalid geometry and not as
// a plane without a usable disc.
void NoImage(TMeasurementPlane& p) { p.Image = TDoubleImage(); }
// The pitch divides the disc radius, so zero would make the radius infinite.
void ZeroPitch(TMeasurementPlane& p) { p.PitchXUm = p.PitchYUm = 0.0; }
void PositionNotANumber(TMeasurementPlane& p) { p.PositionMm = std::nan(""); }

// Bad pixels leave the geometry intact, so those three planes drop out. An empty image, a zero
// pitch and a NaN position spoil the geometry itself and are refused by name.
INSTANTIATE_TEST_SUITE_P(Planes, DiscPupilBadPlaneTest,
                         ::testing::Values(TBadPlaneCase{"NotANumberPixels", AllNotANumber, true},
                                           TBadPlaneCase{"RowOfNotANumber", RowNotANumber, true},
                                           TBadPlaneCase{"FlatImage", Flat, true},
                                           TBadPlaneCase{"EmptyImage", NoImage, false},
                                           TBadPlaneCase{"ZeroPitch", ZeroPitch, false},
                                           TBadPlaneCase{"PositionNotANumber", PositionNotANumber, false}),
                         [](const auto& tpi) { return std::string(tpi.param.Name); });
