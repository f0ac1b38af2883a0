// Star discs of a field frame and their pairing: the synthetic twelve-star
// field (every star found and matched, none invented, the common shift), and
// hand-made frames and lists for each rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "analyses/FullFrameUnit.h"
#include "imaging/KelvoErrors.h"
#include "synth/SynthFullFrame.h"

namespace {

// A frame of a checkerboard background (+-0.5, so that the noise is not 0)
// with uniform discs painted in.
struct TDiscSpec {
  double X, Y, R, Value;
};
TDoubleImage PaintedFrame(int w, int h, double background, const std::vector<TDiscSpec>& discs) {
  TDoubleImage img(w, h, background);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) img[y][x] += ((x + y) % 2) ? 0.5 : -0.5;
  for (const TDiscSpec& d : discs)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        if (std::hypot(x - d.X, y - d.Y) <= d.R) img[y][x] = d.Value;
  return img;
}

TFullFrameDetection Disc(double x, double y, double r, double flux = 100) {
  TFullFrameDetection d;
  d.X = x;
  d.Y = y;
  d.RadiusPx = r;
  d.DiameterPx = 2 * r;
  d.Flux = flux;
  d.Valid = true;
  return d;
}

TFullFrameDetectionOptions Defaults() {
  TFullFrameDetectionOptions o;
  DefaultDetectionOptions(o);
  return o;
}

}  // namespace

TEST(FullFrameDetect, DefaultsAreThoseOfTheTable) {
  TFullFrameDetectionOptions o;
  o.ThresholdSigma = 99;
  o.MaxStars = -3;
  DefaultDetectionOptions(o);
  EXPECT_EQ(o.ThresholdSigma, 5.0);
  EXPECT_EQ(o.MinAreaPx, 30);
  EXPECT_EQ(o.MaxAreaPx, 200000);
  EXPECT_EQ(o.MinRadiusPx, 4.0);
  EXPECT_EQ(o.MaxRadiusPx, 250.0);
  EXPECT_EQ(o.EdgeMarginPx, 4);
  EXPECT_EQ(o.Separation, 1.35);
  EXPECT_EQ(o.MaxStars, 30);
  EXPECT_EQ(o.MatchTolerancePx, 35.0);
  EXPECT_EQ(o.MaxRadiusRatio, 1.8);
}

TEST(FullFrameDetect, SyntheticFieldEveryStarFoundAndMatchedNoneInvented) {
  const TSynthFullFrame& f = DefaultSynthFullFrame();
  const TFullFrameDetectionOptions o = Defaults();
  TFullFrameDetectionArray intra, extra;
  DetectStarDiscs(f.Intra, o, intra);
  DetectStarDiscs(f.Extra, o, extra);
  for (const auto* list : {&intra, &extra}) {
    int valid = 0;
    for (const auto& d : *list) valid += d.Valid ? 1 : 0;
    EXPECT_EQ(valid, 12);
  }
  TFullFrameStarArray stars;
  double sx = 0, sy = 0;
  MatchFieldStars(intra, extra, f.Intra.Width(), f.Intra.Height(), o, stars, sx, sy);
  ASSERT_EQ(stars.size(), 12u);
  EXPECT_NEAR(sx, f.Options.ShiftX, 0.5);
  EXPECT_NEAR(sy, f.Options.ShiftY, 0.5);
  std::vector<int> hits(f.Stars.size(), 0);
  for (const TFullFrameStar& s : stars) {
    int found = -1;
    for (std::size_t k = 0; k < f.Stars.size(); ++k)
      if (std::hypot(s.IntraX - f.Stars[k].IntraX, s.IntraY - f.Stars[k].IntraY) < 1.0) found = static_cast<int>(k);
    ASSERT_GE(found, 0) << "a star that is not in the field at " << s.IntraX << ", " << s.IntraY;
    ++hits[found];
    const TSynthFieldStarTruth& t = f.Stars[found];
    EXPECT_NEAR(s.ExtraX, t.ExtraX, 1.0);
    EXPECT_NEAR(s.ExtraY, t.ExtraY, 1.0);
    EXPECT_NEAR(s.FieldX, t.FieldX, 0.002);
    EXPECT_NEAR(s.FieldY, t.FieldY, 0.002);
    EXPECT_NEAR(s.FieldRadius, t.FieldRadius, 0.003);
    EXPECT_NEAR(s.IntraRadiusPx, t.DiscRadiusPx, 0.15 * t.DiscRadiusPx);
    EXPECT_FALSE(s.Selected);
    EXPECT_EQ(s.State, kStarCandidate);
    EXPECT_EQ(s.Status, "candidate");
  }
  for (int h : hits) EXPECT_EQ(h, 1);
  for (std::size_t i = 1; i < stars.size(); ++i)
    EXPECT_GE(intra[stars[i - 1].IntraIndex].Flux, intra[stars[i].IntraIndex].Flux);
}

TEST(FullFrameDetect, FramesOfDifferentSizesStillMatch) {
  TSynthFullFrameOptions o;
  o.Optics = DefaultFullFrameOptics();
  o.Width = 640;
  o.Height = 480;
  o.ExtraWidth = 700;
  o.ExtraHeight = 520;
  o.Stars = {{-0.5, -0.4}, {0.45, 0.35}, {0.5, -0.45}};
  const TSynthFullFrame f = GenerateSynthFullFrame(o);
  TFullFrameDetectionArray intra, extra;
  DetectStarDiscs(f.Intra, Defaults(), intra);
  DetectStarDiscs(f.Extra, Defaults(), extra);
  TFullFrameStarArray stars;
  double sx = 0, sy = 0;
  MatchFieldStars(intra, extra, f.Intra.Width(), f.Intra.Height(), Defaults(), stars, sx, sy);
  ASSERT_EQ(stars.size(), 3u);
  // The field position counts on the INTRA frame.
  for (const TFullFrameStar& s : stars) {
    bool near = false;
    for (const auto& t : f.Stars)
      near = near || (std::fabs(s.FieldX - t.FieldX) < 0.01 && std::fabs(s.FieldY - t.FieldY) < 0.01);
    EXPECT_TRUE(near) << s.FieldX << ", " << s.FieldY;
  }
}

TEST(FullFrameDetect, RejectionRulesInTheirOrder) {
  // 200 x 120, background 10; each disc tests one rule.
  const std::vector<TDiscSpec> specs = {
      {20, 20, 2, 100},    // 13 px: too small
      {60, 20, 3.2, 100},  // 37 px, radius about 3.2 < 4: radius too small
      {3, 70, 6, 100},     // reaches the border band: touches image edge
      {100, 60, 8, 100},   // fine
      {150, 40, 6, 100},   // 15 px from the next one, below 1.35 x 12 px: overlapping
      {150, 55, 6, 100},
  };
  const TDoubleImage img = PaintedFrame(200, 120, 10, specs);
  TFullFrameDetectionArray discs;
  DetectStarDiscs(img, Defaults(), discs);
  ASSERT_EQ(discs.size(), 6u);
  // Raster order of the first pixels: rows 17 (60,20), 18 (20,20), 34 (150,40),
  // 49 (150,55), 52 (100,60), 64 (3,70).
  const double order[6][2] = {{60, 20}, {20, 20}, {150, 40}, {150, 55}, {100, 60}, {3, 70}};
  for (int i = 0; i < 6; ++i) EXPECT_LT(std::hypot(discs[i].X - order[i][0], discs[i].Y - order[i][1]), 1.5) << i;
  EXPECT_EQ(discs[0].Status, "radius too small");
  EXPECT_EQ(discs[1].Status, "too small");
  EXPECT_EQ(discs[2].Status, "overlapping star");
  EXPECT_EQ(discs[3].Status, "overlapping star");
  EXPECT_EQ(discs[4].Status, "");
  EXPECT_TRUE(discs[4].Valid);
  EXPECT_EQ(discs[5].Status, "touches image edge");
  for (int i : {0, 1, 2, 3, 5}) EXPECT_FALSE(discs[i].Valid) << i;
  // The measured disc: centroid, area, flux above the background, peak.
  double bg = 0, noise = 0;
  EstimateBackgroundNoise(img, bg, noise);
  const TFullFrameDetection& d = discs[4];
  EXPECT_NEAR(d.X, 100, 1e-9);
  EXPECT_NEAR(d.Y, 60, 1e-9);
  int area = 0;
  for (int y = 0; y < 120; ++y)
    for (int x = 0; x < 200; ++x) area += std::hypot(x - 100.0, y - 60.0) <= 8 ? 1 : 0;
  EXPECT_EQ(d.AreaPx, area);
  EXPECT_NEAR(d.Flux, (100 - bg) * area, 1e-6);
  EXPECT_EQ(d.Peak, 100);
  EXPECT_NEAR(d.Snr, d.Flux / (std::sqrt(area) * noise), 1e-9 * d.Snr);
  // A uniform disc: sqrt(2 m) and sqrt(A / pi) are both about R.
  EXPECT_NEAR(d.RadiusPx, 8, 0.3);
  EXPECT_DOUBLE_EQ(d.DiameterPx, 2 * d.RadiusPx);
}

TEST(FullFrameDetect, LimitsOfAreaAndRadius) {
  const TDoubleImage img = PaintedFrame(120, 120, 0, {{60, 60, 10, 50}});
  struct TCase {
    int minArea, maxArea;
    double minR, maxR;
    const char* status;
  } cases[] = {
      {30, 200000, 4, 250, ""}, {400, 200000, 4, 250, "too small"},        {30, 100, 4, 250, "too large"},
      {30, 0, 4, 250, ""},      {30, 200000, 12, 250, "radius too small"}, {30, 200000, 4, 8, "radius too large"},
      {30, 200000, 4, 0, ""}};
  for (const TCase& c : cases) {
    TFullFrameDetectionOptions o = Defaults();
    o.MinAreaPx = c.minArea;
    o.MaxAreaPx = c.maxArea;
    o.MinRadiusPx = c.minR;
    o.MaxRadiusPx = c.maxR;
    TFullFrameDetectionArray discs;
    DetectStarDiscs(img, o, discs);
    ASSERT_EQ(discs.size(), 1u);
    EXPECT_EQ(discs[0].Status, c.status) << c.minArea << " " << c.maxArea << " " << c.minR << " " << c.maxR;
    EXPECT_EQ(discs[0].Valid, std::string(c.status).empty());
  }
}

TEST(FullFrameDetect, ASaturatedStarIsRejected) {
  // A 16-bit frame whose brightest disc reached 65535 over many pixels.
  TDoubleImage img = PaintedFrame(200, 120, 1000, {{50, 60, 10, 20000}, {140, 60, 10, 65535}});
  TFullFrameDetectionArray discs;
  DetectStarDiscs(img, Defaults(), discs);
  ASSERT_EQ(discs.size(), 2u);
  EXPECT_TRUE(discs[0].Valid);
  EXPECT_FALSE(discs[1].Valid);
  EXPECT_EQ(discs[1].Status, "saturated");
  // Without the rule it would count.
  TFullFrameDetectionOptions o = Defaults();
  o.RejectSaturated = false;
  DetectStarDiscs(img, o, discs);
  EXPECT_TRUE(discs[1].Valid);
  // A frame that does not reach a full-scale level has no saturated disc.
  img = PaintedFrame(200, 120, 1000, {{140, 60, 10, 65000}});
  DetectStarDiscs(img, Defaults(), discs);
  ASSERT_EQ(discs.size(), 1u);
  EXPECT_TRUE(discs[0].Valid);
}

TEST(FullFrameDetect, SmallFlatAndEmptyFrames) {
  TFullFrameDetectionArray discs;
  discs.push_back(Disc(1, 1, 5));
  DetectStarDiscs(PaintedFrame(15, 40, 0, {{7, 20, 5, 10}}), Defaults(), discs);
  EXPECT_TRUE(discs.empty());
  DetectStarDiscs(TDoubleImage(), Defaults(), discs);
  EXPECT_TRUE(discs.empty());
  // A flat frame: noise 1e-12, nothing above the threshold.
  const TDoubleImage flat(64, 64, 7.0);
  double bg = 0, noise = 0;
  EstimateBackgroundNoise(flat, bg, noise);
  EXPECT_EQ(bg, 7.0);
  EXPECT_EQ(noise, 1e-12);
  DetectStarDiscs(flat, Defaults(), discs);
  EXPECT_TRUE(discs.empty());
  EstimateBackgroundNoise(TDoubleImage(), bg, noise);
  EXPECT_EQ(bg, 0);
  EXPECT_EQ(noise, 0);
  // No stars: no match, shift 0.
  TFullFrameStarArray stars;
  double sx = 1, sy = 1;
  MatchFieldStars({}, {}, 64, 64, Defaults(), stars, sx, sy);
  EXPECT_TRUE(stars.empty());
  EXPECT_EQ(sx, 0);
  EXPECT_EQ(sy, 0);
}

TEST(FullFrameDetect, BackgroundAndNoiseFromTheMedians) {
  // Alternating 100 and 104 over a small frame: every pixel is a sample (step 1);
  // median of an even count of 50/50 values = 102, deviations all 2.
  TDoubleImage img(40, 40, 0.0);
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 40; ++x) img[y][x] = ((x + y) % 2) ? 104 : 100;
  double bg = 0, noise = 0;
  EstimateBackgroundNoise(img, bg, noise);
  EXPECT_DOUBLE_EQ(bg, 102);
  EXPECT_DOUBLE_EQ(noise, 1.4826 * 2);
  // Mostly flat with a few outliers: the absolute deviation median is 0, so the
  // sample deviation is used: 4 values of +10 among 1600 -> sqrt(400 / 1599).
  TDoubleImage few(40, 40, 5.0);
  for (int k = 0; k < 4; ++k) few[k][k] = 15;
  EstimateBackgroundNoise(few, bg, noise);
  EXPECT_DOUBLE_EQ(bg, 5);
  EXPECT_NEAR(noise, std::sqrt(400.0 / 1599.0), 1e-12);
}

TEST(FullFrameDetect, HelpersOfTheUnit) {
  // Bucket numbers worked out by hand with 32-bit wrap-around.
  EXPECT_EQ(DetectionCellHash(0, 0), 0);
  EXPECT_EQ(DetectionCellHash(1, 0), 62557);
  EXPECT_EQ(DetectionCellHash(0, 1), 16543);
  EXPECT_EQ(DetectionCellHash(1, 1), 46274);
  EXPECT_EQ(DetectionCellHash(-1, 0), 2979);
  EXPECT_EQ(DetectionCellHash(100, -7), 20467);
  EXPECT_TRUE(RadiusRatioWithin(10, 18, 1.8));
  EXPECT_FALSE(RadiusRatioWithin(10, 18.1, 1.8));
  EXPECT_TRUE(RadiusRatioWithin(10.1, 10, 0.5));  // at least 1.01
  EXPECT_FALSE(RadiusRatioWithin(10.2, 10, 0.5));
  EXPECT_FALSE(RadiusRatioWithin(0, 10, 5));
  EXPECT_FALSE(RadiusRatioWithin(10, -1, 5));
  EXPECT_EQ(MedianOfValues({}), 0);
  EXPECT_EQ(MedianOfValues({3, 1, 2}), 2);
  EXPECT_EQ(MedianOfValues({4, 1, 3, 2}), 2.5);
  TDoubleValues v = {5, -1, 3};
  EXPECT_EQ(MedianInPlace(v), 3);
  EXPECT_EQ(v, (TDoubleValues{-1, 3, 5}));
}

TEST(FullFrameDetect, GridFindsEveryDiscWithinItsCellSize) {
  TFullFrameDetectionArray discs;
  for (int i = 0; i < 40; ++i) discs.push_back(Disc(13.7 * i, 7.3 * ((i * 7) % 11), 5));
  discs[5].Valid = false;
  TDetectionGrid g;
  BuildDetectionGrid(discs, 20, g);
  EXPECT_EQ(g.Head.size(), 65536u);
  TIntVector found;
  for (double qx : {0.0, 50.0, 123.4, 400.0})
    for (double qy : {0.0, 30.0, 66.0}) {
      QueryDetectionGrid(g, qx, qy, found);
      for (int i = 0; i < 40; ++i) {
        const bool inside = std::hypot(discs[i].X - qx, discs[i].Y - qy) <= 20;
        const bool listed = std::find(found.begin(), found.end(), i) != found.end();
        if (i == 5) {
          EXPECT_FALSE(listed);
        } else if (inside) {
          EXPECT_TRUE(listed) << i;
        }
      }
    }
  BuildDetectionGrid(discs, 0.2, g);
  EXPECT_EQ(g.CellSize, 1);
}

TEST(FullFrameDetect, MatchingIsGreedyChecksRadiiAndOrdersByFlux) {
  // INTRA discs; EXTRA = INTRA moved by (30, -12), one partner too large, one missing.
  TFullFrameDetectionArray intra = {Disc(100, 100, 10, 50), Disc(300, 120, 10, 500), Disc(500, 300, 10, 200),
                                    Disc(700, 400, 10, 500), Disc(900, 100, 10, 80)};
  TFullFrameDetectionArray extra = {Disc(130, 88, 11), Disc(330, 108, 9), Disc(530, 288, 25), Disc(730, 388, 10)};
  extra.push_back(Disc(2000, 2000, 10));  // no partner
  TFullFrameStarArray stars;
  double sx = 0, sy = 0;
  MatchFieldStars(intra, extra, 1001, 601, Defaults(), stars, sx, sy);
  EXPECT_DOUBLE_EQ(sx, 30);
  EXPECT_DOUBLE_EQ(sy, -12);
  ASSERT_EQ(stars.size(), 3u);
  // Flux 500 (INTRA 1), 500 (INTRA 3, later in the matching order), 50 (INTRA 0).
  EXPECT_EQ(stars[0].IntraIndex, 1);
  EXPECT_EQ(stars[0].ExtraIndex, 1);
  EXPECT_EQ(stars[1].IntraIndex, 3);
  EXPECT_EQ(stars[1].ExtraIndex, 3);
  EXPECT_EQ(stars[2].IntraIndex, 0);
  EXPECT_EQ(stars[2].ExtraIndex, 0);
  // Field coordinates from the centre (500, 300) in units of the half
  // diagonal sqrt(500^2 + 300^2) = 583.095 px for both axes: the star 269.1 px
  // from the centre is at radius 0.4615 whatever its direction.
  EXPECT_NEAR(stars[0].FieldX, -200 / 583.0952, 1e-6);
  EXPECT_NEAR(stars[0].FieldY, -180 / 583.0952, 1e-6);
  EXPECT_NEAR(stars[0].FieldRadius, 269.0725 / 583.0952, 1e-6);
  EXPECT_DOUBLE_EQ(FieldScalePx(1001, 601), std::sqrt(340000.0));
  EXPECT_DOUBLE_EQ(FieldScalePx(1, 1), std::sqrt(2.0));  // at least 1 px per axis
  EXPECT_EQ(stars[0].ExtraX, 330);
  EXPECT_EQ(stars[0].ExtraRadiusPx, 9);
  // Two INTRA discs near one EXTRA disc: the earlier in the list takes it.
  TFullFrameDetectionArray i2 = {Disc(100, 100, 10, 1), Disc(104, 100, 10, 2)};
  TFullFrameDetectionArray e2 = {Disc(103, 100, 10)};
  MatchFieldStars(i2, e2, 200, 200, Defaults(), stars, sx, sy);
  ASSERT_EQ(stars.size(), 1u);
  EXPECT_EQ(stars[0].IntraIndex, 0);
}
