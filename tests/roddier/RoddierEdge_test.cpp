#include "roddier/RoddierEdge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "roddier/RoddierCore.h"

namespace {

TEST(EdgeSectors, IndexAndAngle) {
  EXPECT_EQ(EdgeSectorIndex(15, 10, 10, 10, 24), 12);  // right of the centre: angle 0
  EXPECT_EQ(EdgeSectorIndex(10, 5, 10, 10, 24), 6);    // above: angle -pi/2
  EXPECT_EQ(EdgeSectorIndex(5, 10, 10, 10, 24), 23);   // left: angle pi, limited to n - 1
  EXPECT_EQ(EdgeSectorIndex(10, 15, 10, 10, 24), 18);  // below: +pi/2
  EXPECT_NEAR(EdgeSectorAngle(0, 4), -M_PI + M_PI / 4, 1e-15);
  EXPECT_NEAR(EdgeSectorAngle(12, 24), M_PI / 24, 1e-15);
}

TEST(EdgeSectors, HarmonicFitReproducesSevenAngles) {
  const TDoubleVector theta = {-2.9, -2.0, -1.1, -0.3, 0.4, 1.5, 2.6};
  const TDoubleVector values = {1.0, -3.0, 2.5, 0.0, 7.0, -1.0, 4.0};
  const TBoolArray use(7, true);
  TDoubleVector c;
  ASSERT_TRUE(FitAngularHarmonics(theta, values, use, 3, c));
  ASSERT_EQ(c.size(), 7u);
  for (int i = 0; i < 7; ++i) EXPECT_NEAR(EvalAngularHarmonics(c, theta[i]), values[i], 1e-9);
  // Fewer angles in use than coefficients: singular.
  TBoolArray some(7, false);
  some[0] = some[1] = some[2] = true;
  EXPECT_FALSE(FitAngularHarmonics(theta, values, some, 3, c));
  // A known function comes back exactly.
  TDoubleVector th, v;
  for (int k = 0; k < 40; ++k) {
    th.push_back(EdgeSectorAngle(k, 40));
    v.push_back(2 + 0.5 * std::cos(th.back()) - 0.25 * std::sin(2 * th.back()));
  }
  ASSERT_TRUE(FitAngularHarmonics(th, v, TBoolArray(40, true), 2, c));
  EXPECT_NEAR(c[0], 2, 1e-12);
  EXPECT_NEAR(c[1], 0.5, 1e-12);
  EXPECT_NEAR(c[2], 0, 1e-12);
  EXPECT_NEAR(c[4], -0.25, 1e-12);
}

// A flat disc of the given radius per sector on a zero background. With
// subsamples > 1 each pixel carries the share of its sub-pixel grid (subsamples^2
// points) inside the disc, so that radii move by fractions of a pixel.
TDoubleImage SectorDisc(int size, double c, double radius, int sectors, const std::vector<double>& extra,
                        int subsamples = 1) {
  TDoubleImage img(size, size, 0.0);
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      if (subsamples <= 1) {
        const int s = EdgeSectorIndex(x, y, c, c, sectors);
        if (std::hypot(x - c, y - c) <= radius + extra[s]) img[y][x] = 1.0;
        continue;
      }
      const double d = std::hypot(x - c, y - c);
      if (d < radius - 4) {
        img[y][x] = 1.0;
        continue;
      }
      if (d > radius + 4) continue;
      int inside = 0;
      for (int i = 0; i < subsamples; ++i)
        for (int j = 0; j < subsamples; ++j) {
          const double sx = x - 0.5 + (j + 0.5) / subsamples, sy = y - 0.5 + (i + 0.5) / subsamples;
          const double th = std::atan2(sy - c, sx - c);
          const int s = std::clamp(static_cast<int>(std::floor(sectors * (th + M_PI) / (2 * M_PI))), 0, sectors - 1);
          if (std::hypot(sx - c, sy - c) <= radius + extra[s]) ++inside;
        }
      img[y][x] = static_cast<double>(inside) / (subsamples * subsamples);
    }
  return img;
}

TEST(EdgeSectors, EdgeRadiiOfAFlatDisc) {
  const int n = 40;
  std::vector<double> bump(n, 0.0);
  const TDoubleImage img = SectorDisc(121, 60, 40, n, bump);
  const TByteMask mask = BuildPupilMask(121, 121, 60, 60, 40, 0);
  TDoubleVector r;
  SectorEdgeRadii(img, mask, 60, 60, 40.5, 10, 0, 1, n, r);
  ASSERT_EQ(r.size(), 40u);
  for (double v : r) EXPECT_NEAR(v, 40.5, 1.01);
  // A disc that never falls below half its plateau inside reach: NaN.
  const TDoubleImage flat(121, 121, 1.0);
  SectorEdgeRadii(flat, mask, 60, 60, 40.5, 10, 0, 1, n, r);
  for (double v : r) EXPECT_TRUE(std::isnan(v));
}

TEST(EdgeSectors, AMarginBeyondTheImageReachesNoFurtherThanTheImage) {
  const int n = 40;
  const TDoubleImage img = SectorDisc(121, 60, 40, n, std::vector<double>(n, 0.0));
  const TByteMask mask = BuildPupilMask(121, 121, 60, 60, 40, 0);
  TDoubleVector wide, huge;
  SectorEdgeRadii(img, mask, 60, 60, 40.5, 100, 0, 1, n, wide);  // already past every corner
  for (double v : wide) EXPECT_NEAR(v, 40.5, 1.01);
  for (double margin : {1e12, 1e300}) {
    SCOPED_TRACE(margin);
    SectorEdgeRadii(img, mask, 60, 60, 40.5, margin, 0, 1, n, huge);
    EXPECT_EQ(huge, wide);
  }
  // A centre far outside the image or no number: no pixel in reach, no radius.
  for (double c : {-1e300, 1e300, std::nan("")}) {
    SectorEdgeRadii(img, mask, c, 60, 40.5, 10, 0, 1, n, huge);
    ASSERT_EQ(huge.size(), 40u);
    for (double v : huge) EXPECT_TRUE(std::isnan(v)) << c;
  }
}

TEST(EdgeSectors, OneIrregularSectorFlagsItsNeighboursToo) {
  const int n = 36;
  std::vector<double> bump(n, 0.0);
  bump[10] = 5;
  const TDoubleImage irregularImg = SectorDisc(141, 70, 45, n, bump);
  const TDoubleImage regularImg = SectorDisc(141, 70, 45, n, std::vector<double>(n, 0.0));
  const TByteMask mask = BuildPupilMask(141, 141, 70, 70, 45, 0);
  TBoolArray irr;
  int count = 0;
  std::string report;
  FindIrregularEdgeSectors(regularImg, irregularImg, mask, 70, 70, 45.5, 10, 0, 0, 1, 1, n, irr, count, report);
  EXPECT_EQ(count, 3);
  EXPECT_TRUE(irr[9] && irr[10] && irr[11]);
  EXPECT_EQ(report, "robust edge: 3 of 36 sectors irregular (centres at -75 deg, image x axis, y down)");
  // Sectors 0 and n - 1 are neighbours.
  bump.assign(n, 0.0);
  bump[0] = 5;
  FindIrregularEdgeSectors(SectorDisc(141, 70, 45, n, bump), regularImg, mask, 70, 70, 45.5, 10, 0, 0, 1, 1, n, irr,
                           count, report);
  EXPECT_EQ(count, 3);
  EXPECT_TRUE(irr[n - 1] && irr[0] && irr[1]);
  FindIrregularEdgeSectors(regularImg, regularImg, mask, 70, 70, 45.5, 10, 0, 0, 1, 1, n, irr, count, report);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(report, "robust edge: no irregular sector (36 sectors)");
  // No plateau at all: nothing measurable, every sector flagged.
  FindIrregularEdgeSectors(TDoubleImage(141, 141, 0.0), regularImg, mask, 70, 70, 45.5, 10, 0, 0, 1, 1, n, irr, count,
                           report);
  EXPECT_EQ(count, n);
}

// A rim with sub-pixel scatter: every sector's edge lies 0.4 px out or in, in
// turn, which the half-plateau radii read as about +-0.3 px; the limit of three
// standard deviations is then 4.4478 x 0.3 = 1.3 px (1.4826 x the median absolute
// residual, three times), well above the 1 px floor. A sector whose edge lies
// 1.2 px out or in stays regular; at 2.5 px it is flagged, with its two
// neighbours. The scatter is in both images, the displaced sector only in EXTRA.
TEST(EdgeSectors, NoisyRimFlagsOnlySectorsBeyondThreeStandardDeviations) {
  const int n = 90, size = 351, k0 = 20;
  const double c = 175, radius = 150;
  std::vector<double> scatter(n);
  for (int k = 0; k < n; ++k) scatter[k] = k % 2 ? -0.4 : 0.4;
  const TDoubleImage intra = SectorDisc(size, c, radius, n, scatter, 8);
  const TByteMask mask = BuildPupilMask(size, size, c, c, radius, 0);
  struct TCase {
    double displacementPx;
    bool flagged;
  } cases[] = {{0, false}, {1.2, false}, {-1.2, false}, {2.5, true}, {-2.5, true}};
  for (const TCase& t : cases) {
    SCOPED_TRACE(t.displacementPx);
    std::vector<double> edge = scatter;
    edge[k0] = t.displacementPx;
    const TDoubleImage extra = SectorDisc(size, c, radius, n, edge, 8);
    TBoolArray irr;
    int count = 0;
    std::string report;
    FindIrregularEdgeSectors(intra, extra, mask, c, c, radius + 0.5, 0.15 * (radius + 0.5), 0, 0, 1, 1, n, irr, count,
                             report);
    ASSERT_EQ(irr.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(count, t.flagged ? 3 : 0) << report;
    for (int k = 0; k < n; ++k) EXPECT_EQ(irr[k], t.flagged && std::abs(k - k0) <= 1) << "sector " << k;
    // Sector 20 of 90 is centred at -180 + 20.5 x 4 = -98 degrees.
    EXPECT_EQ(report, t.flagged ? "robust edge: 3 of 90 sectors irregular (centres at -98 deg, image x axis, y down)"
                                : "robust edge: no irregular sector (90 sectors)");
  }
}

TEST(EdgeSectors, ReplacementOrderFollowsTheUsableSectors) {
  const int n = 24;
  const TByteMask mask = BuildPupilMask(81, 81, 40, 40, 38, 0);
  // Source in the band: a smooth function of the sector angle.
  auto smooth = [](double th) { return 1 + 0.3 * std::cos(th) + 0.2 * std::sin(2 * th); };
  TDoubleImage source(81, 81, 0.0);
  for (int y = 0; y < 81; ++y)
    for (int x = 0; x < 81; ++x)
      if (mask[y][x]) source[y][x] = smooth(EdgeSectorAngle(EdgeSectorIndex(x, y, 40, 40, n), n));
  struct TCase {
    int usable;
    const char* tail;
  };
  const TCase cases[] = {{17, ", edge band replaced by harmonics up to order 5"},
                         {6, ", replacement failed (too few regular sectors)"}};
  for (const TCase& c : cases) {
    TBoolArray irr(n, true);
    for (int k = 0; k < c.usable; ++k) irr[(k * 7) % n] = false;  // spread the usable ones
    TDoubleImage s = source;
    for (int y = 0; y < 81; ++y)
      for (int x = 0; x < 81; ++x)
        if (mask[y][x] && irr[EdgeSectorIndex(x, y, 40, 40, n)] && std::hypot(x - 40, y - 40) >= 28) s[y][x] = 99;
    std::string report = "r";
    ReplaceIrregularEdgeBand(s, mask, 40, 40, 38.5, 10, n, irr, report);
    EXPECT_EQ(report, std::string("r") + c.tail);
    if (c.usable == 17) {
      for (int y = 0; y < 81; ++y) {
        for (int x = 0; x < 81; ++x) {
          if (mask[y][x] && std::hypot(x - 40, y - 40) >= 28.5) {
            EXPECT_NEAR(s[y][x], smooth(EdgeSectorAngle(EdgeSectorIndex(x, y, 40, 40, n), n)), 1e-9);
          }
        }
      }
    } else {
      EXPECT_EQ(s[40][77], 99.0);  // unchanged
    }
  }
  // 40 usable sectors allow order 6 at most.
  const int n2 = 60;
  TBoolArray irr(n2, false);
  for (int k = 0; k < 20; ++k) irr[k * 3] = true;
  std::string report;
  TDoubleImage s = source;
  ReplaceIrregularEdgeBand(s, mask, 40, 40, 38.5, 10, n2, irr, report);
  EXPECT_EQ(report, ", edge band replaced by harmonics up to order 6");
}

}  // namespace
