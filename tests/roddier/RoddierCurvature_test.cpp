#include "roddier/RoddierCurvature.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "roddier/RoddierCore.h"
#include "roddier/RoddierEdge.h"

namespace {

class CurvatureTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = SorEdgeSettings(); }
  void TearDown() override { SetSorEdgeSettings(saved_); }
  TSorEdgeSettings saved_;
};

// A flat disc of level `level` over a flat background, radius per sector
// radius + bump[sector] (sectors about (c, c)).
TDoubleImage Disc(int size, double c, double radius, double background, double level,
                  const std::vector<double>& bump = {}) {
  TDoubleImage img(size, size, background);
  const int n = static_cast<int>(bump.size());
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      const double extra = n ? bump[EdgeSectorIndex(x, y, c, c, n)] : 0.0;
      if (std::hypot(x - c, y - c) <= radius + extra) img[y][x] += level;
    }
  return img;
}

double MaskSum(const TDoubleImage& s, const TByteMask& m) {
  double sum = 0;
  for (int y = 0; y < m.Height(); ++y)
    for (int x = 0; x < m.Width(); ++x)
      if (m[y][x]) sum += s[y][x];
  return sum;
}

TEST_F(CurvatureTest, EqualImagesGiveAZeroSourceInEveryMode) {
  const TByteMask mask = BuildPupilMask(64, 64, 31.5, 31.5, 25, 8);
  const TDoubleImage img = Disc(64, 31.5, 26, 10, 100);
  for (TSorEdgeMode mode : {TSorEdgeMode::semLegacy, TSorEdgeMode::semFold, TSorEdgeMode::semRobust}) {
    SetSorEdgeMode(mode);
    TDoubleImage s;
    BuildCurvatureSource(img, img, mask, s);
    for (double v : s.Flat()) EXPECT_EQ(v, 0.0);
  }
}

TEST_F(CurvatureTest, LegacySourceOfAKnownIntensityDifference) {
  const int size = 48;
  const double c = 23.5, r = 20;
  const TByteMask mask = BuildPupilMask(size, size, c, c, r, 0);
  TDoubleImage intra(size, size, 100.0), extra(size, size, 100.0);
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x)
      if (mask[y][x]) {
        const double u = (x - c) / r;
        intra[y][x] += 50 * (1 + 0.2 * u);
        extra[y][x] += 50 * (1 - 0.2 * u);
      }
  TDoubleImage s;
  LegacyCurvatureSignal(intra, extra, mask, s);
  // i = (1 + 0.2u)/N, e = (1 - 0.2u)/N: 2(e - i)/(e + i) = -0.4u, of zero mean.
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) EXPECT_NEAR(s[y][x], mask[y][x] ? -0.4 * (x - c) / r : 0.0, 1e-12);
  SetSOREdgeReport("old report");
  SetSorEdgeMode(TSorEdgeMode::semLegacy);
  std::string report = "x";
  BuildCurvatureSource(intra, extra, mask, s, &report);
  EXPECT_EQ(report, "");
  EXPECT_EQ(SOREdgeReport(), "");
}

TEST_F(CurvatureTest, LegacyPixelAtBackgroundInBothImagesIsZeroBeforeTheMean) {
  const int size = 32;
  const TByteMask mask = BuildPupilMask(size, size, 15.5, 15.5, 12, 0);
  const double n = MaskPixelCount(mask);
  TDoubleImage intra(size, size, 5.0), extra(size, size, 5.0);
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x)
      if (mask[y][x]) {
        intra[y][x] = 15;
        extra[y][x] = 15;
      }
  intra[15][15] = extra[15][15] = 2;  // below the background in both
  extra[10][15] = 45;                 // brighter in EXTRA
  TDoubleImage s;
  LegacyCurvatureSignal(intra, extra, mask, s);
  // Worked by hand: n = 448 mask pixels (distance from (15.5, 15.5) at most 12);
  // fluxes INTRA 10 (n - 1) = 4470, EXTRA 10 (n - 2) + 40 = 4500. A plain pixel:
  // 2 (10/4500 - 10/4470) / (10/4500 + 10/4470) = -60 / 8970 = -6 / 897; the bright
  // one: 2 (40/4500 - 10/4470) / (40/4500 + 10/4470) = 2 (4 x 4470 - 4500) /
  // (4 x 4470 + 4500) = 26760 / 22380; the pixel at the background in both is 0.
  ASSERT_EQ(n, 448);
  const double plain = -6.0 / 897, bright = 26760.0 / 22380;
  const double mean = (446 * plain + bright + 0.0) / 448;
  EXPECT_NEAR(s[15][15], 0.0 - mean, 1e-12);
  EXPECT_NEAR(s[10][15], bright - mean, 1e-12);
  EXPECT_NEAR(s[20][15], plain - mean, 1e-12);
  EXPECT_EQ(s[0][0], 0.0);
}

TEST_F(CurvatureTest, ZeroFluxAndEmptyMaskAreRefused) {
  const TByteMask mask = BuildPupilMask(32, 32, 15.5, 15.5, 10, 0);
  const TDoubleImage flat(32, 32, 7.0);
  const TDoubleImage disc = Disc(32, 15.5, 10, 7, 50);
  TDoubleImage s;
  for (TSorEdgeMode mode : {TSorEdgeMode::semLegacy, TSorEdgeMode::semRobust}) {
    SetSorEdgeMode(mode);
    try {
      BuildCurvatureSource(flat, disc, mask, s);
      FAIL();
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "Zero flux after background subtraction.");
    }
  }
  try {
    FoldedCurvatureSignal(disc, disc, TByteMask(32, 32, 0), s);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Empty mask.");
  }
  // The pair checks come first.
  try {
    BuildCurvatureSource(disc, TDoubleImage(31, 32, 0.0), mask, s);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "The intra and extra images must have identical dimensions.");
  }
}

TEST_F(CurvatureTest, FoldReportGeometryAndInnerEdge) {
  struct TCase {
    double maskRadius, obstructionRadius;
    bool inner;
    double margin;
    const char* start;
    bool hasInner;
  };
  const TCase cases[] = {
      {49.5, 0, true, 0, "SOR edge fold: outer radius 50.00 px, margin 10.00 px, folded |signal| ", false},
      {99.5, 0, true, 0, "SOR edge fold: outer radius 100.00 px, margin 15.00 px, folded |signal| ", false},
      {49.5, 0, true, 12, "SOR edge fold: outer radius 50.00 px, margin 12.00 px, folded |signal| ", false},
      {49.5, 15.5, true, 0, "SOR edge fold: outer radius 50.00 px, margin 10.00 px, folded |signal| ", true},
      {49.5, 15.5, false, 0, "SOR edge fold: outer radius 50.00 px, margin 10.00 px, folded |signal| ", false},
  };
  for (const TCase& c : cases) {
    // One row more than columns puts the mask centre on a row and between two
    // columns, so that the axis pixels lie at exactly the mask radius.
    const int w = c.maskRadius > 60 ? 256 : 128, h = w + 1;
    const double cx = (w - 1) / 2.0, cy = (h - 1) / 2.0;
    const TByteMask mask = BuildPupilMask(w, h, cx, cy, c.maskRadius, c.obstructionRadius);
    TDoubleImage intra(w, h, 5.0), extra(w, h, 5.0);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const double d = std::hypot(x - cx, y - cy);
        if (d <= c.maskRadius + 1) intra[y][x] += 100;
        if (d <= c.maskRadius - 1) extra[y][x] += 100;
      }
    TSorEdgeSettings st;
    st.Fold = true;
    st.Robust = false;
    st.Inner = c.inner;
    st.MarginPx = c.margin;
    TDoubleImage s;
    std::string report;
    FoldedCurvatureSignalWith(intra, extra, mask, st, s, report);
    EXPECT_EQ(report.rfind(c.start, 0), 0u) << report;
    EXPECT_EQ(report.find("; inner edge: radius 15.00 px, margin 9.00 px") != std::string::npos, c.hasInner) << report;
    EXPECT_EQ(report.find("robust"), std::string::npos);
    // INTRA's light outside the mask was folded in.
    EXPECT_EQ(report.find("folded |signal| 0 "), std::string::npos) << report;
    EXPECT_NEAR(MaskSum(s, mask), 0.0, 1e-9);
  }
}

// Light just outside a known edge is folded onto the outermost mask pixel of
// its ray. Mask: a full disc of radius 15 about (20, 20), so the outer radius is
// 15.5 and the fold zone reaches 25.5. The rays in steps of 0.25 px, points
// rounded to the nearest pixel (ties to even):
//   (36, 20): 35.75 -> 36, 35.5 -> 36, 35.25 -> 35: lands on (35, 20);
//   (33, 12): (32.79, 12.13) and (32.57, 12.26) -> (33, 12), (32.36, 12.39) -> (32, 12);
//   (7, 11):  (7.21, 11.14) and (7.41, 11.29) -> (7, 11), (7.62, 11.43) -> (8, 11).
// Coarser steps would jump the edge pixel of the last two ((32, 13), (8, 12)).
// Both images are flat (100) on the disc; each carries one extra pixel of light v
// in the fold zone, so both fluxes are 100 N + v, the plateau is 100 / flux,
// the disc's own signal is 0 and the folded one +v / 100 (EXTRA) and -v / 100
// (INTRA): nothing else is in the source.
TEST_F(CurvatureTest, FoldedLightLandsOnTheOutermostMaskPixelOfItsRay) {
  TSorEdgeSettings s;
  s.Fold = true;
  s.Robust = false;
  SetSorEdgeSettings(s);
  const int n = 41;
  const TByteMask mask = BuildPupilMask(n, n, 20, 20, 15, 0);
  struct TCase {
    int foldX, foldY;  // EXTRA's light outside the mask
    int landX, landY;  // worked out above
  } cases[] = {{33, 12, 32, 12}, {7, 11, 8, 11}};
  const double v = 37;
  for (const TCase& c : cases) {
    TDoubleImage intra(n, n, 0.0), extra(n, n, 0.0);
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x)
        if (mask[y][x]) intra[y][x] = extra[y][x] = 100;
    ASSERT_FALSE(mask[20][36] || mask[c.foldY][c.foldX]);
    intra[20][36] = v;
    extra[c.foldY][c.foldX] = v;
    TDoubleImage src;
    FoldedCurvatureSignal(intra, extra, mask, src);
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) {
        double expected = 0;
        if (x == c.landX && y == c.landY) expected = v / 100;
        if (x == 35 && y == 20) expected = -v / 100;
        EXPECT_NEAR(src[y][x], expected, 1e-12) << "fold " << c.foldX << "," << c.foldY << " at " << x << "," << y;
      }
    // The landing pixel is on the mask's outer ring: one of its neighbours is outside.
    EXPECT_TRUE(mask[c.landY][c.landX] && (!mask[c.landY][c.landX + 1] || !mask[c.landY][c.landX - 1] ||
                                           !mask[c.landY + 1][c.landX] || !mask[c.landY - 1][c.landX]));
  }
}

TEST_F(CurvatureTest, RobustSectorCountFollowsThePupilSize) {
  struct TCase {
    double maskRadius;
    int size;
    const char* tail;
  };
  const TCase cases[] = {{49.5, 128, "; robust edge: no irregular sector (52 sectors)"},
                         {19.5, 64, "; robust edge: no irregular sector (24 sectors)"},
                         {99.5, 256, "; robust edge: no irregular sector (90 sectors)"}};
  for (const TCase& c : cases) {
    const double centre = (c.size - 1) / 2.0;
    const TByteMask mask = BuildPupilMask(c.size, c.size, centre, centre, c.maskRadius, 0);
    const TDoubleImage img = Disc(c.size, centre, c.maskRadius, 5, 100);
    TDoubleImage s;
    std::string report;
    TSorEdgeSettings st;
    FoldedCurvatureSignalWith(img, img, mask, st, s, report);
    ASSERT_GE(report.size(), std::string(c.tail).size());
    EXPECT_EQ(report.substr(report.size() - std::string(c.tail).size()), c.tail) << report;
  }
}

TEST_F(CurvatureTest, RobustReplacementIsAppliedUpToThirtyPercentOfTheSectors) {
  const int size = 256, n = 90;
  const double centre = 127.5;
  const TByteMask mask = BuildPupilMask(size, size, centre, centre, 99.5, 0);
  const TDoubleImage extra = Disc(size, centre, 99.5, 5, 100);
  // Nine isolated bumped sectors: 27 flagged with their neighbours.
  std::vector<double> bump(n, 0.0);
  for (int k = 0; k < 9; ++k) bump[5 + 10 * k] = 6;
  TDoubleImage s;
  std::string report;
  TSorEdgeSettings st;
  FoldedCurvatureSignalWith(Disc(size, centre, 99.5, 5, 100, bump), extra, mask, st, s, report);
  EXPECT_NE(report.find("; robust edge: 27 of 90 sectors irregular (centres at"), std::string::npos) << report;
  EXPECT_NE(report.find("deg, image x axis, y down), edge band replaced by harmonics up to order 6"), std::string::npos)
      << report;
  const std::string folded27 = report.substr(0, report.find(" (edge band"));
  // One more bumped sector beside a bumped one: 28 flagged, more than 27.
  bump[6] = 6;
  FoldedCurvatureSignalWith(Disc(size, centre, 99.5, 5, 100, bump), extra, mask, st, s, report);
  EXPECT_NE(report.find("; robust edge: 28 of 90 sectors irregular (> 30 %), not applied"), std::string::npos)
      << report;
  EXPECT_EQ(report.find("replaced"), std::string::npos);
  // Without the replacement the light of the bumped sectors is folded too.
  const std::string folded28 = report.substr(0, report.find(" (edge band"));
  EXPECT_NE(folded27, folded28);
}

TEST_F(CurvatureTest, EnvironmentSwitches) {
  struct TCase {
    const char* edge;
    const char* inner;
    bool fold, robust, innerOn;
    double margin;
  };
  const TCase cases[] = {
      {"legacy", "", false, true, true, 0},    {"fold", "", true, false, true, 0},
      {"ROBUST:12", "", true, true, true, 12}, {"fold:12", "0", true, false, false, 12},
      {"fold:abc", "1", true, false, true, 0}, {"other", "00", true, true, true, 0},
      {"", "0", true, true, false, 0},         {"robust:2,5", "", true, true, true, 2.5},
  };
  for (const TCase& c : cases) {
    SetSorEdgeSettings(TSorEdgeSettings{});
    SetSOREdgeMarginPx(c.margin == 0 && std::string(c.edge) == "fold:abc" ? 7 : 0);  // a non-number resets it
    ApplySorEdgeEnvironment(c.edge, c.inner);
    EXPECT_EQ(SOREdgeFold(), c.fold) << c.edge;
    EXPECT_EQ(SOREdgeRobust(), c.robust) << c.edge;
    EXPECT_EQ(SOREdgeInner(), c.innerOn) << c.edge;
    EXPECT_DOUBLE_EQ(SOREdgeMarginPx(), c.margin) << c.edge;
  }
  SetSorEdgeMode(TSorEdgeMode::semFold);
  EXPECT_EQ(CurrentSorEdgeMode(), TSorEdgeMode::semFold);
  SetSorEdgeMode(TSorEdgeMode::semLegacy);
  EXPECT_EQ(CurrentSorEdgeMode(), TSorEdgeMode::semLegacy);
  SetSorEdgeMode(TSorEdgeMode::semRobust);
  EXPECT_TRUE(SOREdgeFold() && SOREdgeRobust());
}

}  // namespace
