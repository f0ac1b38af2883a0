// The plane positions of a multi-plane task checked against the discs, on
// planes at exactly known distances from the independent generator: the
// wavefront moves the disc edges itself (spherical aberration makes INTRA
// smaller and EXTRA larger), so the check that compares like with like finds
// nothing at the true positions and still finds positions that are wrong.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "analyses/DiffractionTask.h"
#include "diffraction/DiffractionSolver.h"
#include "synth/SynthPlanes.h"
#include "tests/support/TestHelpers.h"

namespace {

// 200 mm f/5 with spherical aberration, astigmatism and coma, four planes at
// their true distances f + z (discs 55 to 80 px across).
TSynthPlaneSet FourPlanes() {
  TSynthWavefront wf;
  wf.Terms = {{2, -2, 18.0}, {2, 2, -25.0}, {3, -1, 15.0}, {3, 1, -22.0}, {3, 3, -14.0}, {4, 0, 30.0}};
  return GenerateSynthPlaneSet(SynthPlaneOptics(), wf, {-3, -2.2, 2.2, 3}, 5000, 100, true);
}

// A task of the defaults (positions checked against the discs, not scaled)
// with the planes at Scale times their true positions; order 4 and a small
// grid keep the fit to seconds.
TDiffractionTaskData TaskAt(const TSynthPlaneSet& set, double scale) {
  TDiffractionTaskData t;
  DefaultDiffractionTask(t);
  t.ApertureMm = set.Optics.ApertureMm;
  t.FocalLengthMm = set.Optics.FocalLengthMm;
  t.PixelSizeUm = set.Optics.PixelSizeUm;
  t.Binning = set.Optics.Binning;
  t.WavelengthNm = set.Optics.WavelengthNm;
  t.Obstruction = set.Optics.Obstruction;
  t.GainElectronsPerADU = 1;
  t.Options.Order = 4;
  t.Options.MaxIterations = 40;
  t.Options.MinPad = 2;
  t.Options.PixelSubsamples = 2;
  for (double z : set.PositionsMm) {
    AddTaskPlane(t.Planes, "");
    t.Planes.back().PositionKnown = true;
    t.Planes.back().PositionMm = scale * z;
    t.Planes.back().PositionSource = TPlanePositionSource::ppsExplicit;
  }
  return t;
}

class MultiPlaneDiscCheck : public TDecimalPointTest {};

}  // namespace

TEST_F(MultiPlaneDiscCheck, TruePositionsRaiseNoWarningAndWrongOnesDo) {
  const TSynthPlaneSet set = FourPlanes();
  struct Case {
    double scale;
    bool warned;
  } cases[] = {{1.0, false}, {1.05, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE("positions x " + std::to_string(c.scale));
    const TDiffractionTaskData task = TaskAt(set, c.scale);
    ASSERT_EQ(task.Options.DiscScale, 1);
    ASSERT_EQ(task.Options.Propagation, 1);
    TWavefrontResult result;
    TDiffractionDiagnostics d;
    RunDiffractionTask(result, task, set.Images, nullptr, d);
    std::printf("positions x %.2f: %s\nwarnings: %s\n", c.scale, d.PositionsVsDiscs.c_str(), d.Warnings.c_str());
    EXPECT_EQ(d.PositionsVsDiscs.rfind("positions checked against the measured discs: ", 0), 0u) << d.PositionsVsDiscs;
    EXPECT_NE(d.PositionsVsDiscs.find("(model discs of the fitted wavefront)"), std::string::npos);
    EXPECT_EQ(d.Warnings.find("the discs differ from the model of the given positions") != std::string::npos, c.warned)
        << d.Warnings;
    ASSERT_EQ(d.Planes.size(), 4u);
    // The grade of the result counts a plane whose discs differ by more than
    // 2 % as a doubtful input. Positions 5 % too far: the fitted defocus
    // matches one side of the focus, the other is off by more than twice that.
    double worst = 0;
    for (const TPlaneDiagnostics& p : d.Planes) {
      ASSERT_TRUE(std::isfinite(p.DiscRadiusModelPx)) << p.Name;
      EXPECT_EQ(p.DiscScaleFactor, 1.0);
      worst = std::max(worst, std::fabs(p.DiscRadiusDataPx / p.DiscRadiusModelPx - 1));
    }
    if (c.warned)
      EXPECT_GT(worst, 0.05);
    else
      EXPECT_LT(worst, 0.005);
  }
}
