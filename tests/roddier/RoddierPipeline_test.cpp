#include "roddier/RoddierPipeline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "roddier/RoddierCore.h"
#include "roddier/RoddierCurvature.h"
#include "roddier/RoddierProfiler.h"
#include "roddier/RoddierUnits.h"

namespace {

// Two flat discs of slightly different radius over a background: a pure defocus
// signal at the edge.
struct TPair {
  TDoubleImage intra, extra;
  TByteMask mask;
};
TPair DefocusPair(int size = 64) {
  TPair p;
  const double c = (size - 1) / 2.0, r = size * 0.35;
  p.mask = BuildPupilMask(size, size, c, c, r, 0);
  p.intra.Assign(size, size, 10.0);
  p.extra.Assign(size, size, 10.0);
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      const double d = std::hypot(x - c, y - c);
      p.intra[y][x] += d <= r - 1 ? 110 : 0;
      p.extra[y][x] += d <= r + 1 ? 90 : 0;
    }
  return p;
}

std::string ErrorOf(const TPair& p, const TByteMask& mask, int order = 4, double scale = -2.0) {
  TWavefrontResult r;
  try {
    SolveRoddierPair(r, p.intra, p.extra, mask, scale,
                     TPairSolveOptions{.Iterations = 200, .ZernikeOrder = order, .RemoveComa = true});
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(PairSolve, BadInputGivesItsSentence) {
  const TPair p = DefocusPair();
  EXPECT_EQ(ErrorOf(p, p.mask), "");
  EXPECT_EQ(ErrorOf(p, TByteMask()), "The mask has an invalid height.");
  EXPECT_EQ(ErrorOf(p, TByteMask(63, 64, 1)), "The image or mask is not rectangular.");
  TPair small = p;
  small.intra.Assign(4, 64, 0.0);
  EXPECT_EQ(ErrorOf(small, p.mask), "The image is too small.");
  TPair mismatch = p;
  mismatch.extra.Assign(64, 63, 0.0);
  EXPECT_EQ(ErrorOf(mismatch, p.mask), "The intra and extra images must have identical dimensions.");
  TPair dark = p;
  dark.extra.Assign(64, 64, 10.0);
  EXPECT_EQ(ErrorOf(dark, p.mask), "Zero flux after background subtraction.");
  TPair nan = p;
  nan.intra[30][30] = std::nan("");
  EXPECT_EQ(ErrorOf(nan, p.mask), "The intra or extra image contains pixels that are not finite numbers.");
  TPair inf = p;
  inf.extra[0][0] = INFINITY;
  EXPECT_EQ(ErrorOf(inf, p.mask), "The intra or extra image contains pixels that are not finite numbers.");
  EXPECT_EQ(ErrorOf(p, p.mask, 4, std::nan("")), "The map scale of the pair is not a finite number.");
  const TSorEdgeSettings saved = SorEdgeSettings();
  SetSorEdgeMode(TSorEdgeMode::semFold);
  EXPECT_EQ(ErrorOf(p, TByteMask(64, 64, 0)), "Empty mask.");
  SetSorEdgeSettings(saved);
  // 13 pixels cannot carry the 45 modes of order 8.
  const TByteMask tiny = BuildPupilMask(64, 64, 31.5, 31.5, 2.2, 0);
  ASSERT_LT(MaskPixelCount(tiny), 45);
  TPair lit = p;
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x)
      if (tiny[y][x]) lit.extra[y][x] += 5 + x;
  EXPECT_EQ(ErrorOf(lit, tiny, 8), "The pupil mask does not contain enough samples for the Zernike fit.");
}

TEST(PairSolve, ResultRecordAndPublishedState) {
  const TPair p = DefocusPair();
  ProfilerReset();
  TWavefrontResult r;
  TRoddierPairRunInfo info;
  SolveRoddierPair(r, p.intra, p.extra, p.mask, -2.0,
                   TPairSolveOptions{.Iterations = 300, .ZernikeOrder = 4, .RemoveComa = true}, &info);
  EXPECT_TRUE(r.Mask == p.mask);
  ASSERT_EQ(r.Coefficients.size(), 15u);
  EXPECT_EQ(r.RawMap.Width(), 64);
  EXPECT_EQ(r.Source.Width(), 64);
  // A pure defocus signal: the defocus mode dominates, and it is removed from the filtered map.
  const double defocus = r.Coefficients[4].ValueNm;
  EXPECT_GT(std::fabs(defocus), 10 * r.FilteredRmsNm);
  // The fixture's defocus, by geometry: a pupil point at u lands at u - g grad W in
  // INTRA and u + g grad W in EXTRA, with g = -1 / (2 map scale) = 0.25 px^2/nm.
  // The discs' edges at r - 1 and r + 1 (r = 22.4 px) need g dW/drho = 1 px at the
  // edge: W = a rho^2 with a = 1 / (2 g r). On the orthonormal basis, defocus
  // sqrt(3) (2 (rho/r)^2 - 1) then holds a r^2 / (2 sqrt 3) = r / sqrt 3 nm.
  const double g = -1 / (2 * -2.0), rEdge = 64 * 0.35;
  const double knownDefocus = rEdge * rEdge / (2 * g * rEdge) / (2 * std::sqrt(3.0));
  EXPECT_NEAR(knownDefocus, 12.93, 0.01);
  EXPECT_EQ(r.Coefficients[4].N, 2);
  EXPECT_EQ(r.Coefficients[4].M, 0);
  EXPECT_NEAR(defocus, knownDefocus, 0.1 * knownDefocus);
  EXPECT_NEAR(r.ModalRmsNm, std::fabs(defocus), 0.05 * std::fabs(defocus));
  EXPECT_EQ(info.Sor.Status.Iterations, 300);
  EXPECT_EQ(SORStatus().Iterations, 300);
  EXPECT_EQ(SORResidual(), info.Sor.Residual);
  EXPECT_EQ(SOREdgeReport(), info.EdgeReport);
  EXPECT_EQ(info.EdgeReport.rfind("SOR edge fold: outer radius", 0), 0u) << info.EdgeReport;
  // A pair that falls into the focus on the other side flips the defocus.
  TWavefrontResult swapped;
  SolveRoddierPair(swapped, p.extra, p.intra, p.mask, -2.0,
                   TPairSolveOptions{.Iterations = 300, .ZernikeOrder = 4, .RemoveComa = true});
  EXPECT_LT(swapped.Coefficients[4].ValueNm * defocus, 0);
  EXPECT_NEAR(swapped.Coefficients[4].ValueNm, -knownDefocus, 0.1 * knownDefocus);
  std::string report;
  ProfilerReport(report, "t", 1000);
  for (const char* phase :
       {"Curvature difference", "SOR iterations", "Zernike basis + Gram-Schmidt", "Zernike fit + map synthesis"})
    EXPECT_NE(report.find(phase), std::string::npos) << phase;
  // Double pass halves the result.
  TWavefrontResult half;
  SolveRoddierPair(
      half, p.intra, p.extra, p.mask, -2.0,
      TPairSolveOptions{.Iterations = 300, .ZernikeOrder = 4, .RemoveComa = true, .Autocollimation = true});
  EXPECT_NEAR(half.Coefficients[4].ValueNm, 0.5 * defocus, 1e-9 * std::fabs(defocus));
  EXPECT_NEAR(half.ModalRmsNm, 0.5 * r.ModalRmsNm, 1e-9);
  // The legacy source empties the edge report.
  const TSorEdgeSettings saved = SorEdgeSettings();
  SetSorEdgeMode(TSorEdgeMode::semLegacy);
  SolveRoddierPair(half, p.intra, p.extra, p.mask, -2.0,
                   TPairSolveOptions{.Iterations = 300, .ZernikeOrder = 4, .RemoveComa = true}, &info);
  EXPECT_EQ(SOREdgeReport(), "");
  EXPECT_EQ(info.EdgeReport, "");
  SetSorEdgeSettings(saved);
}

TEST(PairSolve, UnitReadsTheEnvironmentSwitches) {
  const TSorEdgeSettings edge = SorEdgeSettings();
  const bool autoOn = SOROmegaAuto();
  const double override = SOROmegaOverride();
  setenv("RODDIER_SOR_EDGE", "fold:12", 1);
  setenv("RODDIER_SOR_EDGE_INNER", "0", 1);
  setenv("RODDIER_SOR_OMEGA", "1,8", 1);
  RoddierUnit().initialise();
  unsetenv("RODDIER_SOR_EDGE");
  unsetenv("RODDIER_SOR_EDGE_INNER");
  unsetenv("RODDIER_SOR_OMEGA");
  EXPECT_TRUE(SOREdgeFold());
  EXPECT_FALSE(SOREdgeRobust());
  EXPECT_FALSE(SOREdgeInner());
  EXPECT_EQ(SOREdgeMarginPx(), 12);
  EXPECT_DOUBLE_EQ(SOROmegaOverride(), 1.8);
  // Unset variables change nothing.
  RoddierUnit().initialise();
  EXPECT_DOUBLE_EQ(SOROmegaOverride(), 1.8);
  EXPECT_EQ(SOREdgeMarginPx(), 12);
  SetSorEdgeSettings(edge);
  SetSOROmegaAuto(autoOn);
  SetSOROmegaOverride(override);
}

}  // namespace
