// One generator pair on its own 256 x 256 frames and the same pixels placed in
// larger frames of the same sky and noise: the disc is found wherever it lies
// (also when it covers far less than the whole frame's brightest 0.2 %), its
// measurement moves with the placement, and the solved coefficients do not
// depend on the size of the frame around the star.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "roddier/InstrumentGeometry.h"
#include "roddier/RoddierCore.h"
#include "roddier/RoddierDiscMeasure.h"
#include "roddier/RoddierPipeline.h"
#include "roddier/RoddierPupilGeometry.h"
#include "synth/SynthStar.h"
#include "tests/roddier/CoefficientLookup.h"

namespace {

constexpr double kSky = 800, kReadNoise = 3.5, kObstruction = 0.25;

TSynthOptics Optics() {
  TSynthOptics o;
  o.ApertureMm = 200;
  o.FocalLengthMm = 1000;
  o.Obstruction = kObstruction;
  o.PixelSizeUm = 3.76;
  o.DefocusMm = 107 * 5 * 3.76e-3;  // a disc of 107 px: defocus = diameter * F * pixel
  return o;
}

const std::vector<TSynthZernikeTerm> kTerms = {{2, 2, 18}, {2, -2, -10}, {4, 0, 21}, {3, 1, 8}};

const TSynthPair& Pair() {
  static const TSynthPair pair = [] {
    TSynthOptions opt;  // 256 x 256
    opt.IntraCentreX = 129.3;
    opt.IntraCentreY = 126.8;
    opt.ExtraCentreX = 125.6;
    opt.ExtraCentreY = 130.1;
    opt.PeakLevel = 24000;
    opt.SkyLevel = kSky;
    opt.PhotonNoise = true;
    opt.ReadNoise = kReadNoise;
    opt.Seed = 29;
    TSynthWavefront wf;
    wf.Terms = kTerms;
    return GenerateSynthPair(Optics(), wf, opt);
  }();
  return pair;
}

// The image placed at (X0, Y0) of a Side x Side frame whose other pixels are
// the same sky with its photon and read noise (Gaussian of the same variance).
TDoubleImage Placed(const TDoubleImage& img, int side, int x0, int y0, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> noise(kSky, std::sqrt(kSky + kReadNoise * kReadNoise));
  TDoubleImage frame(side, side, 0.0);
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) frame[y][x] = noise(rng);
  for (int y = 0; y < img.Height(); ++y)
    for (int x = 0; x < img.Width(); ++x) frame[y0 + y][x0 + x] = img[y][x];
  return frame;
}

struct TSolved {
  TPupilMappingResult mapped;
  double intraDiameter = 0, extraDiameter = 0;
  TWavefrontResult result;
  std::vector<TSynthZernikeTerm> truth;
};

// The main window's road: EXTRA turned back, disc-centroid registration, the
// mean measured diameter, the annular mask, the SOR solve.
TSolved Solve(const TDoubleImage& intraFrame, const TDoubleImage& extraFrame, bool cropToDisc = false) {
  TSolved s;
  const TDoubleImage extra = RotateImage180(extraFrame);
  TRegistrationOptions options;
  DefaultRegistrationOptions(options);
  options.Obstruction = kObstruction;
  options.CropToDisc = cropToDisc;
  MapPupils(s.mapped, intraFrame, extra, options);
  const double diameter = MeanDiscDiameter(intraFrame, extra, s.intraDiameter, s.extraDiameter, kObstruction);
  EXPECT_GT(diameter, 100);
  const int size = s.mapped.IntraImage.Width();
  const double centre = (size - 1) / 2.0, radius = diameter / 2;
  const TByteMask mask = BuildPupilMask(size, size, centre, centre, radius, radius * kObstruction);
  TInstrumentParams inst;
  inst.ApertureMm = 200;
  inst.FocalLengthMm = 1000;
  inst.PixelSizeUm = 3.76;
  inst.Binning = 1;
  inst.WavelengthNm = 550;
  inst.DefocusMm = Optics().DefocusMm;
  TPairGeometry geometry;
  std::string err;
  EXPECT_TRUE(BuildPairGeometry(inst, radius, MaskPixelCount(mask), kObstruction, 1, geometry, err)) << err;
  // The squares about the disc carry the largest squares as their surrounds,
  // as the main window passes them.
  SolveRoddierPair(s.result, s.mapped.IntraImage, s.mapped.ExtraImage, mask, geometry.MapScaleNm, TPairSolveOptions{},
                   nullptr, &s.mapped.IntraSurround, &s.mapped.ExtraSurround);
  // The surrounds point at frames of this call only.
  s.mapped.IntraSurround = s.mapped.ExtraSurround = TCropSurround{};
  s.truth = Pair().Wavefront.FitOnMask(mask, centre, centre, Pair().DiscDiameterPx / 2, 8);
  return s;
}

const TSolved& OnOwnFrames() {
  static const TSolved s = Solve(Pair().Intra, Pair().Extra);
  return s;
}

TEST(StarInLargeFrame, DiscOfAFewThousandthsOfTheFrameIsMeasured) {
  // 107 px in 4096 x 4096: the disc covers 0.05 % of the frame, so the
  // frame's 0.998 quantile is sky.
  const TDoubleImage frame = Placed(Pair().Intra, 4096, 2900, 700, 1);
  TDiscMeasurement own, large;
  ASSERT_TRUE(MeasureDisc(Pair().Intra, kObstruction, own)) << own.FailReason;
  ASSERT_TRUE(MeasureDisc(frame, kObstruction, large)) << large.FailReason;
  EXPECT_TRUE(large.Valid);
  EXPECT_TRUE(large.FailReason.empty());
  // The generator's star position, moved by the placement, and the disc as
  // measured on its own frame: the border that gives background and noise is
  // another one, so the edge level differs by a fraction of the noise and the
  // fitted edge by hundredths of a pixel.
  EXPECT_NEAR(large.CentroidX, Pair().IntraCentreX + 2900, 0.1);
  EXPECT_NEAR(large.CentroidY, Pair().IntraCentreY + 700, 0.1);
  EXPECT_NEAR(large.CentreX, own.CentreX + 2900, 0.05);
  EXPECT_NEAR(large.CentreY, own.CentreY + 700, 0.05);
  EXPECT_NEAR(large.CentroidX, own.CentroidX + 2900, 0.05);
  EXPECT_NEAR(large.CentroidY, own.CentroidY + 700, 0.05);
  EXPECT_NEAR(large.DiameterPx, own.DiameterPx, 0.05);
  EXPECT_NEAR(large.Background, kSky, 3);
  EXPECT_NEAR(large.Noise, own.Noise, 0.1 * own.Noise);
}

TEST(StarInLargeFrame, FrameOfSkyOnlyStillFails) {
  const TDoubleImage sky = Placed(TDoubleImage(8, 8, kSky), 1024, 0, 0, 2);
  TDiscMeasurement d;
  EXPECT_FALSE(MeasureDisc(sky, kObstruction, d));
  EXPECT_FALSE(d.Valid);
  EXPECT_EQ(d.FailReason, "no disc above background");
}

struct TFrameCase {
  int side;
  int intraX0, intraY0, extraX0, extraY0;
  const char* what;
};

class StarInFrames : public ::testing::TestWithParam<TFrameCase> {};

TEST_P(StarInFrames, CoefficientsAsOnTheStarsOwnFrames) {
  const TFrameCase c = GetParam();
  const TSolved& own = OnOwnFrames();
  const TSolved large = Solve(Placed(Pair().Intra, c.side, c.intraX0, c.intraY0, 3),
                              Placed(Pair().Extra, c.side, c.extraX0, c.extraY0, 4));
  EXPECT_NEAR(large.intraDiameter, own.intraDiameter, 0.05) << c.what;
  EXPECT_NEAR(large.extraDiameter, own.extraDiameter, 0.05) << c.what;
  EXPECT_NEAR(large.mapped.OffsetX, own.mapped.OffsetX + (c.intraX0 - (c.side - 256 - c.extraX0)), 0.05) << c.what;
  EXPECT_NEAR(large.mapped.OffsetY, own.mapped.OffsetY + (c.intraY0 - (c.side - 256 - c.extraY0)), 0.05) << c.what;
  for (const auto& t : kTerms) {
    const std::string mode = std::string(c.what) + " Z(" + std::to_string(t.N) + "," + std::to_string(t.M) + ")";
    const double want = ValueOf(own.truth, t.N, t.M);
    const double got = ValueOf(large.result.Coefficients, t.N, t.M);
    const double ownValue = ValueOf(own.result.Coefficients, t.N, t.M);
    // Against the generator's wavefront: the pipeline's tolerance for a pair.
    EXPECT_NEAR(got, want, std::max(2.0, 0.1 * std::fabs(want))) << mode;
    EXPECT_NEAR(ownValue, want, std::max(2.0, 0.1 * std::fabs(want))) << mode;
    // Against the star on its own frames: the same pixels, so only the
    // registration's hundredths of a pixel and the background level, taken
    // from the sky around the disc in a larger crop, differ; they move the
    // coefficients by about 0.01 nm, and 0.05 nm is far below anything a
    // frame-dependent step (another crop, background or disc) would give.
    EXPECT_NEAR(got, ownValue, 0.05) << mode;
    std::printf("%s: truth %8.3f  own frames %8.3f  placed %8.3f nm\n", mode.c_str(), want, ownValue, got);
  }
}

// A frame where the whole-frame peak level finds the disc, and one where only
// the search around the star does; in both the star lies near a corner, so the
// registered crop stays small.
INSTANTIATE_TEST_SUITE_P(Sizes, StarInFrames,
                         ::testing::Values(TFrameCase{512, 40, 200, 30, 220, "512 x 512"},
                                           TFrameCase{4096, 30, 3800, 3790, 40, "4096 x 4096"}),
                         [](const ::testing::TestParamInfo<TFrameCase>& tpi) {
                           return "Frame" + std::to_string(tpi.param.side);
                         });

// The square a disc needs: hand-worked from its radius r, the fold margin
// max(10, 0.15 (r + 0.5)) or the one set, and 16 px of headroom:
// 2 ceil(max(2 r, r + margin)) + 32.
TEST(DiscCropSide, DiscAndItsMargins) {
  EXPECT_EQ(DiscCropSide(200, 0), 432);    // 2 r = 200 beats 100 + 15.075
  EXPECT_EQ(DiscCropSide(107, 0), 246);    // 2 (107 + 16)
  EXPECT_EQ(DiscCropSide(10, 0), 62);      // r + 10 = 15 beats 2 r = 10
  EXPECT_EQ(DiscCropSide(200, 150), 532);  // a set fold margin of 150 px: 100 + 150
  EXPECT_EQ(DiscCropSide(0, 0), 0);
  EXPECT_EQ(DiscCropSide(-5, 0), 0);
  EXPECT_EQ(DiscCropSide(std::nan(""), 0), 0);
  EXPECT_EQ(DiscCropSide(1e300, 0), 0);
}

// The star in the middle of a 1024 x 1024 frame: the largest square is about
// 1010 px, the cut about the disc a few hundred; the small square is the
// centre of the large one pixel for pixel, and the solved coefficients agree.
TEST(StarInLargeFrame, CropAboutTheDiscIsTheCentreOfTheLargestSquare) {
  const TDoubleImage intra = Placed(Pair().Intra, 1024, 384, 384, 5);
  const TDoubleImage extra = Placed(Pair().Extra, 1024, 384, 384, 6);
  const TSolved full = Solve(intra, extra, false);
  const TSolved cut = Solve(intra, extra, true);
  const int big = full.mapped.IntraImage.Width(), small = cut.mapped.IntraImage.Width();
  // The largest square: twice the distance of the centre to the nearest border
  // less 2, about 2 * (384 + 126 - 2).
  EXPECT_GT(big, 1000);
  // The disc of about 107 px and its margins: at most 2 (2 * 54 + 16) + 2.
  EXPECT_LE(small, 252);
  EXPECT_GE(small, 2 * 107);
  ASSERT_EQ(cut.mapped.IntraImage.Height(), small);
  ASSERT_EQ(cut.mapped.ExtraImage.Width(), small);
  ASSERT_EQ((big - small) % 2, 0);
  const int off = (big - small) / 2;
  for (int y = 0; y < small; y += 7)
    for (int x = 0; x < small; x += 5) {
      ASSERT_EQ(cut.mapped.IntraImage[y][x], full.mapped.IntraImage[y + off][x + off]) << x << "," << y;
      ASSERT_EQ(cut.mapped.ExtraImage[y][x], full.mapped.ExtraImage[y + off][x + off]) << x << "," << y;
    }
  EXPECT_EQ(cut.mapped.OffsetX, full.mapped.OffsetX);
  EXPECT_EQ(cut.mapped.OffsetY, full.mapped.OffsetY);
  for (const auto& t : kTerms) {
    const double want = ValueOf(full.truth, t.N, t.M);
    const double got = ValueOf(cut.result.Coefficients, t.N, t.M);
    const double wide = ValueOf(full.result.Coefficients, t.N, t.M);
    EXPECT_NEAR(got, want, std::max(2.0, 0.1 * std::fabs(want))) << t.N << "," << t.M;
    // The same pixels inside the square and the background level taken over
    // the sky of the largest square, read from the frame in the same order:
    // the same numbers to the last bit. The background of the small square's
    // own sky (about 40 000 pixels instead of a million) moved them by up to
    // 0.016 nm; a wrong window (shifted, cut into the fold margin or the edge)
    // moves them by tenths.
    EXPECT_EQ(got, wide) << t.N << "," << t.M;
    std::printf("Z(%d,%d): largest square %.17g  about the disc %.17g nm\n", t.N, t.M, wide, got);
  }
  EXPECT_EQ(cut.result.ModalRmsNm, full.result.ModalRmsNm);
  EXPECT_EQ(cut.result.ModalPvNm, full.result.ModalPvNm);
  EXPECT_EQ(cut.result.FilteredRmsNm, full.result.FilteredRmsNm);
  EXPECT_EQ(cut.result.FilteredPvNm, full.result.FilteredPvNm);
}

// The same star in the middle of a 4096 x 4096 frame, cut about the disc:
// the coefficients of the star on its own frames.
TEST(StarInLargeFrame, SmallDiscInTheMiddleOfALargeFrame) {
  const TSolved& own = OnOwnFrames();
  const TSolved cut = Solve(Placed(Pair().Intra, 4096, 1920, 1920, 7), Placed(Pair().Extra, 4096, 1920, 1920, 8), true);
  EXPECT_LE(cut.mapped.IntraImage.Width(), 252);
  for (const auto& t : kTerms) {
    const double got = ValueOf(cut.result.Coefficients, t.N, t.M);
    EXPECT_NEAR(got, ValueOf(own.truth, t.N, t.M), std::max(2.0, 0.1 * std::fabs(ValueOf(own.truth, t.N, t.M))));
    EXPECT_NEAR(got, ValueOf(own.result.Coefficients, t.N, t.M), 0.05) << t.N << "," << t.M;
  }
}

}  // namespace

namespace {

// The surround's rows are the pixels the resampling gives the largest square,
// bit for bit: for a plain copy, a fractional centre with a magnification, and
// a frame read turned by 180 degrees (the EXTRA's original), against the
// square resampled from the turned copy.
struct TSurroundCase {
  double cx, cy, scale;
  bool rotated;
};

class SurroundRowsCase : public ::testing::TestWithParam<TSurroundCase> {};

TEST_P(SurroundRowsCase, AreTheResampledSquare) {
  const TSurroundCase c = GetParam();
  TDoubleImage frame(97, 83, 0.0);
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(0, 1000);
  for (int y = 0; y < frame.Height(); ++y)
    for (int x = 0; x < frame.Width(); ++x) frame[y][x] = u(rng);
  const TDoubleImage turned = RotateImage180(frame);
  const TDoubleImage& read = c.rotated ? turned : frame;
  const int side = 60;
  TDoubleImage square;
  ResampleCentred(square, read, c.cx, c.cy, c.scale, side, true);
  // Turned or not, the surround reads the frame itself.
  const TCropSurround s{&frame, c.rotated, c.cx, c.cy, c.scale, true, side};
  EXPECT_TRUE(s.Surrounds(40, 40));
  EXPECT_FALSE(s.Surrounds(41, 41));  // not its centre pixel for pixel
  EXPECT_FALSE(s.Surrounds(60, 60));  // nothing around the crop
  EXPECT_FALSE(s.Surrounds(40, 42));
  std::vector<double> rows(static_cast<std::size_t>(side) * 7);
  for (int y0 = 0; y0 < side; y0 += 7) {
    const int y1 = std::min(side, y0 + 7);
    SurroundRows(s, y0, y1, rows.data());
    for (int y = y0; y < y1; ++y)
      for (int x = 0; x < side; ++x)
        ASSERT_EQ(rows[static_cast<std::size_t>(y - y0) * side + x], square[y][x]) << x << "," << y;
  }
}

INSTANTIATE_TEST_SUITE_P(Squares, SurroundRowsCase,
                         ::testing::Values(TSurroundCase{47.5, 40.5, 1.0, false}, TSurroundCase{45.3, 41.7, 1.0, false},
                                           TSurroundCase{44.2, 39.9, 1.25, false}, TSurroundCase{45.3, 41.7, 1.0, true},
                                           TSurroundCase{47.5, 40.5, 1.0, true}));

// The background over the surround: a crop of a flat sky with one bright
// square of sky beyond it, and a mask over the crop's centre. The clipped
// level counts the sky around the crop that the crop alone does not hold.
TEST(ClippedBackgroundOverSurround, CountsTheSkyAroundTheCrop) {
  TDoubleImage frame(40, 40, 10.0);
  for (int y = 0; y < 40; ++y) frame[y][0] = 30;  // one column of the square outside the crop
  TCropSurround s{&frame, false, 19.5, 19.5, 1.0, true, 40};
  TDoubleImage crop;
  ResampleCentred(crop, frame, 19.5, 19.5, 1.0, 20, true);
  TByteMask mask(20, 20, 0);
  for (int y = 5; y < 15; ++y)
    for (int x = 5; x < 15; ++x) mask[y][x] = 1;
  EXPECT_EQ(ClippedBackground(crop, mask), 10.0);
  // 1600 - 100 sky pixels, 40 of them at 30: mean 10 + 800 / 1500, sd about
  // 3.2; 30 lies beyond 3 sd, so the clip keeps the 1460 pixels at 10.
  EXPECT_DOUBLE_EQ(ClippedBackground(crop, mask, &s), 10.0);
  // The ten top rows of the square (all beyond the crop) at 11: 400 of the
  // 1500 sky pixels, sd about 0.44, so the clip keeps them all.
  for (int y = 0; y < 40; ++y) frame[y][0] = 10;
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 40; ++x) frame[y][x] = 11;
  EXPECT_EQ(ClippedBackground(crop, mask), 10.0);
  EXPECT_DOUBLE_EQ(ClippedBackground(crop, mask, &s), (1100 * 10.0 + 400 * 11.0) / 1500);
  // A surround that does not hold the crop at its centre is not used.
  s.Side = 41;
  EXPECT_EQ(ClippedBackground(crop, mask, &s), 10.0);
}

}  // namespace
