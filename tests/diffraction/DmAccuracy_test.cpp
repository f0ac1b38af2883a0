// The diffraction-model fit end to end on pairs of the independent star
// generator: raw frames with the stars off centre and light noise, EXTRA as a
// camera records it and turned back, registration and the measured disc as the
// window does them, then the DM fit; each coefficient of order <= 8 against
// the generator's wavefront over the whole aperture fitted on the same mask.
//
// The goal is 1 nm or 2 % of the truth, whichever is larger. Each case states
// the tolerance it reaches today where that is wider (see the comments); the
// spherical term, which the SOR start reads 15 to 40 % low, is held to the goal
// or close to it.
//
// DM_TABLE=1 also prints the SOR and the SOR + forward-correction values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "diffraction/RoddierDm.h"
#include "roddier/RoddierPipeline.h"
#include "tests/diffraction/DmPairFixture.h"
#include "tests/roddier/CoefficientLookup.h"

namespace {

struct TAccuracyCase {
  const char* name;
  TDmScope scope;
  std::vector<TSynthZernikeTerm> terms;
  double otherTolNm;      // every coefficient but spherical (4,0): max(this, goal)
  double sphericalTolPc;  // spherical (4,0): max(1 nm, this % of the truth)
};

// The sample's mixed figure: astigmatism, coma, trefoil, spherical and 6th-order spherical.
const std::vector<TSynthZernikeTerm> kMixed = {{2, 2, 18}, {2, -2, -10}, {3, 1, 12}, {3, -1, -8},
                                               {3, 3, 9},  {3, -3, -6},  {4, 0, 21}, {6, 0, 8}};

class DmAccuracy : public ::testing::TestWithParam<TAccuracyCase> {};

TEST_P(DmAccuracy, CoefficientsAgainstTheTruth) {
  const TAccuracyCase& c = GetParam();
  const TDmPair p = MakeDmPair(c.scope, c.terms);
  const TAdvancedOptions options = DmTestOptions();
  TAdvancedDiagnostics diag;
  TWavefrontResult dm;
  FitDiffractionModel(dm, p.Intra, p.Extra, p.Mask, p.Instrument, p.Geometry, options, diag);
  EXPECT_TRUE(diag.Improved) << diag.Message;

  const bool table = std::getenv("DM_TABLE") != nullptr;
  TWavefrontResult sor, forward;
  TSORForwardDiagnostics fd;
  if (table) {
    SolveRoddierPair(sor, p.Intra, p.Extra, p.Mask, p.Geometry.MapScaleNm,
                     TPairSolveOptions{.Iterations = options.SORIterations, .Relaxation = options.SORRelaxation});
    forward = sor;
    TAdvancedOptions fo = options;
    fo.GridProfile = TAdvancedGridProfile::agpPrecise;
    ApplySorForwardCorrection(p.Intra, p.Extra, p.Mask, p.Instrument, p.Geometry, fo, 3, forward, fd);
    std::printf(
        "%s: grid %d, %d evaluations, %.0f ms; forward: %s\n  mode     truth  SORtruth     SOR  SOR+fwd      DM\n",
        c.name, diag.GridSize, diag.Evaluations, diag.TotalTimeMs, fd.Text.substr(0, 90).c_str());
  }
  for (const TSynthZernikeTerm& t : p.Truth) {
    if (t.N < 2) continue;
    const double fitted = ValueOf(dm.Coefficients, t.N, t.M);
    if (table)
      std::printf("  (%d,%+d) %8.2f %8.2f %8.2f %8.2f %8.2f\n", t.N, t.M, t.ValueNm, ValueOf(p.SorTruth, t.N, t.M),
                  ValueOf(sor.Coefficients, t.N, t.M), ValueOf(forward.Coefficients, t.N, t.M), fitted);
    const double goal = std::max(1.0, 0.02 * std::fabs(t.ValueNm));
    const double tolerance = (t.N == 4 && t.M == 0) ? std::max(1.0, 0.01 * c.sphericalTolPc * std::fabs(t.ValueNm))
                                                    : std::max(goal, c.otherTolNm);
    EXPECT_NEAR(fitted, t.ValueNm, tolerance) << c.name << " mode (" << t.N << "," << t.M << ")";
  }
}

// Every case is held to the goal (CPU, fast grid).
INSTANTIATE_TEST_SUITE_P(
    GeneratorPairs, DmAccuracy,
    ::testing::Values(TAccuracyCase{"SphericalEighthWavePlus", TDmScope::Newtonian200, {{4, 0, 68.75}}, 1, 2},
                      TAccuracyCase{"SphericalEighthWaveMinus", TDmScope::Newtonian200, {{4, 0, -68.75}}, 1, 2},
                      TAccuracyCase{"SphericalQuarterWavePlus", TDmScope::Newtonian200, {{4, 0, 137.5}}, 1, 2},
                      TAccuracyCase{"SphericalQuarterWaveMinus", TDmScope::Newtonian200, {{4, 0, -137.5}}, 1, 2},
                      TAccuracyCase{"MixedFigure", TDmScope::Newtonian200, kMixed, 1, 2},
                      TAccuracyCase{"CassegrainBinned", TDmScope::Cassegrain400Binned, kMixed, 1, 2}),
    [](const ::testing::TestParamInfo<TAccuracyCase>& tpi) { return std::string(tpi.param.name); });

}  // namespace
