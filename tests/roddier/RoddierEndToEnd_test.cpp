// The pair pipeline end to end on pairs of the independent synthetic star
// generator: centred crops, the mask from BuildPupilMask, the map scale from the
// pair geometry; the fitted coefficients against the generator's wavefront
// fitted on the same mask.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "roddier/InstrumentGeometry.h"
#include "roddier/RoddierCore.h"
#include "roddier/RoddierCurvature.h"
#include "roddier/RoddierPipeline.h"
#include "synth/SynthStar.h"
#include "tests/roddier/CoefficientLookup.h"

namespace {

// One optical setup for a synthetic pair. The crop has to hold the whole defocused disc, whose
// diameter is defocus / F: at f/8 and 30 waves the defocus is 30 * 550e-6 * 8 * 64 = 8.448 mm, so
// the disc is 1.056 mm or about 281 px of 3.76 um, too wide for a 256 px crop.
struct TCase {
  double fNumber;
  double w020;  // waves
  int size;     // crop side
  double obstruction;
};

// What one solve needs, plus the answer it is judged by. Mask, map scale and truth all belong to
// this pair's disc radius, so they must not be mixed between setups.
struct TPairSetup {
  TSynthPair pair;
  TByteMask mask;
  double mapScaleNm = 0;
  std::vector<TSynthZernikeTerm> truth;  // W fitted on the mask
};

// Renders the pair, then builds the mask and the geometry from the same optics, and cross-checks
// the pipeline's W020 and map scale against the generator. The checks are EXPECT because a gtest
// ASSERT cannot be used in a function that returns a value.
TPairSetup MakePair(const TCase& c, const std::vector<TSynthZernikeTerm>& terms) {
  TSynthOptics o;
  o.ApertureMm = 200;
  o.FocalLengthMm = 200 * c.fNumber;
  o.WavelengthNm = 550;
  o.PixelSizeUm = 3.76;
  o.Obstruction = c.obstruction;
  // W020 = defocus / (8 F^2 lambda)
  o.DefocusMm = c.w020 * 550e-6 * 8 * c.fNumber * c.fNumber;
  TSynthWavefront wf;
  wf.Terms = terms;
  TSynthOptions opt;
  opt.Width = opt.Height = c.size;
  TPairSetup s;
  s.pair = GenerateSynthPair(o, wf, opt);
  // Pixel centres lie at whole numbers, so a 256 px crop is centred at 127.5, between two pixels.
  const double centre = (c.size - 1) / 2.0;
  const double r = s.pair.DiscDiameterPx / 2;
  s.mask = BuildPupilMask(c.size, c.size, centre, centre, r, r * c.obstruction);
  TInstrumentParams inst;
  inst.ApertureMm = o.ApertureMm;
  inst.FocalLengthMm = o.FocalLengthMm;
  inst.PixelSizeUm = o.PixelSizeUm;
  inst.Binning = 1;
  inst.WavelengthNm = o.WavelengthNm;
  inst.DefocusMm = o.DefocusMm;
  TPairGeometry g;
  std::string err;
  EXPECT_TRUE(BuildPairGeometry(inst, r, MaskPixelCount(s.mask), c.obstruction, 1, g, err)) << err;
  EXPECT_NEAR(GeometryW020(g), c.w020, 1e-9);
  s.mapScaleNm = g.MapScaleNm;
  // The tolerance is relative: two independent derivations of the scale have to agree to rounding,
  // otherwise all fitted coefficients would be off by the same factor.
  EXPECT_NEAR(s.mapScaleNm, s.pair.MapScaleNm, 1e-12 * std::fabs(s.mapScaleNm));
  // The truth is refitted on the mask instead of copied from the input terms, so that both sides
  // of the later comparison are sampled over the same pixels.
  s.truth = s.pair.Wavefront.FitOnMask(s.mask, centre, centre, r, 8);
  return s;
}

// The edge mode is process-wide state, not an argument of the solver, so it is set just for this
// call and the caller's settings are put back. The extra image is passed separately so that a test
// can choose its orientation.
TWavefrontResult Solve(const TPairSetup& s, const TDoubleImage& extra, TSorEdgeMode edge) {
  const TSorEdgeSettings saved = SorEdgeSettings();
  SetSorEdgeMode(edge);
  TWavefrontResult r;
  SolveRoddierPair(r, s.pair.Intra, extra, s.mask, s.mapScaleNm, TPairSolveOptions{});
  SetSorEdgeSettings(saved);
  return r;
}

struct TMode {
  int n, m;
  double nm;
};
struct TModeCase {
  TCase pair;
  TMode mode;
};

// Crosses four setups with seven modes, giving 28 cases. Both signs of m are present, so a swapped
// sine and cosine part or a mirrored axis shows up.
std::vector<TModeCase> ModeCases() {
  const TCase pairs[] = {{5, 15, 256, 0}, {5, 30, 256, 0}, {8, 15, 256, 0}, {8, 30, 320, 0}};
  const TMode modes[] = {{2, 2, 20}, {2, -2, 12}, {3, 1, 25}, {3, -1, 15}, {3, 3, 20}, {3, -3, 10}, {4, 0, 30}};
  std::vector<TModeCase> out;
  for (const TCase& p : pairs)
    for (const TMode& m : modes) out.push_back({p, m});
  return out;
}

// gtest accepts only letters, digits and underscores in these names, so a negative m is written
// with a leading m: f/5, 15 waves, Z(3,-1) becomes F5_W15_Z3_m1. The name omits size and
// amplitude, so cases differing in those alone would collide.
std::string ModeCaseName(const ::testing::TestParamInfo<TModeCase>& info) {
  const TModeCase& c = info.param;
  auto sign = [](int m) { return m < 0 ? "m" + std::to_string(-m) : std::to_string(m); };
  return "F" + std::to_string(static_cast<int>(c.pair.fNumber)) + "_W" + std::to_string(static_cast<int>(c.pair.w020)) +
         "_Z" + std::to_string(c.mode.n) + "_" + sign(c.mode.m);
}

// gtest finds this by argument-dependent lookup and prints it for a failing case; without it the
// parameter would appear as raw bytes.
void PrintTo(const TModeCase& c, std::ostream* os) {
  *os << "f/" << c.pair.fNumber << " W020 " << c.pair.w020 << " Z(" << c.mode.n << "," << c.mode.m << ") " << c.mode.nm
      << " nm";
}

class EndToEnd : public ::testing::TestWithParam<TModeCase> {};

TEST_P(EndToEnd, SingleModeIsRecoveredInTheFoldingEdgeModes) {
  const TCase c = GetParam().pair;
  const TMode md = GetParam().mode;
  const TPairSetup s = MakePair(c, {{md.n, md.m, md.nm}});
  const double truth = ValueOf(s.truth, md.n, md.m);
  // Stops here if the mask fit already strays more than 5 % from the injected amplitude, for
  // example 1 nm on 20 nm, since the solver would then be measured against a wrong reference.
  ASSERT_NEAR(truth, md.nm, 0.05 * md.nm);
  const TDoubleImage extra = RotateImage180(s.pair.Extra);
  for (TSorEdgeMode edge : {TSorEdgeMode::semFold, TSorEdgeMode::semRobust}) {
    const TWavefrontResult r = Solve(s, extra, edge);
    const std::string what = "edge mode " + std::to_string(static_cast<int>(edge));
    ExpectMatchesTruth(ValueOf(r.Coefficients, md.n, md.m), truth, what);
    // No other mode of orders 2 to 4 but defocus appears in strength.
    for (const TZernikeCoefficient& z : r.Coefficients) {
      if (z.N >= 2 && z.N <= 4 && !(z.N == md.n && z.M == md.m) && !(z.N == 2 && z.M == 0)) {
        // The leak limit has a fixed part and a part that grows with the injected mode: 3 nm for
        // the 10 nm trefoil, 5 nm for the 30 nm spherical term.
        EXPECT_LT(std::fabs(z.ValueNm), 2.0 + 0.1 * md.nm) << what << " leaks into Z(" << z.N << "," << z.M << ")";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Pairs, EndToEnd, ::testing::ValuesIn(ModeCases()), ModeCaseName);

// Modes of both signs and a defocus term are solved at once on an annular mask whose inner radius
// is 0.3 of the outer one.
TEST(EndToEndMixed, SeveralModesTogetherWithAnObstruction) {
  const TCase c{5, 30, 256, 0.3};
  const std::vector<TSynthZernikeTerm> terms = {{2, -2, 15}, {3, 1, 12},  {3, -3, 18},
                                                {4, 0, 20},  {2, 2, -10}, {2, 0, 25}};
  const TPairSetup s = MakePair(c, terms);
  const TDoubleImage extra = RotateImage180(s.pair.Extra);
  for (TSorEdgeMode edge : {TSorEdgeMode::semFold, TSorEdgeMode::semRobust}) {
    const TWavefrontResult r = Solve(s, extra, edge);
    for (const TSynthZernikeTerm& t : terms)
      ExpectMatchesTruth(ValueOf(r.Coefficients, t.N, t.M), ValueOf(s.truth, t.N, t.M),
                         "Z(" + std::to_string(t.N) + "," + std::to_string(t.M) + ")");
  }
}

TEST(EndToEndOrientation, UnrotatedExtraLosesTheOddModes) {
  // A camera records EXTRA point-reflected. Fed as recorded, the odd modes
  // (tilt, coma, trefoil) cancel from the signal; turned back they remain.
  const TCase c{5, 20, 256, 0};
  const std::vector<TSynthZernikeTerm> terms = {{1, 1, 20}, {3, -1, 20}, {3, 3, 20}, {2, 2, 20}, {4, 0, 20}};
  const TPairSetup s = MakePair(c, terms);
  const TWavefrontResult rotated = Solve(s, RotateImage180(s.pair.Extra), TSorEdgeMode::semRobust);
  const TWavefrontResult asRecorded = Solve(s, s.pair.Extra, TSorEdgeMode::semRobust);
  for (const TSynthZernikeTerm& t : terms) {
    const double truth = ValueOf(s.truth, t.N, t.M);
    const std::string what = "Z(" + std::to_string(t.N) + "," + std::to_string(t.M) + ")";
    ExpectMatchesTruth(ValueOf(rotated.Coefficients, t.N, t.M), truth, what + " rotated");
    // Turning a mode by 180 degrees multiplies it by (-1)^m, so the parity of m decides which
    // terms survive the unrotated image. The limit 0.1 * truth, about 2 nm here, needs positive
    // terms; a negative amplitude would make it unreachable.
    if (t.M % 2 != 0)
      EXPECT_LT(std::fabs(ValueOf(asRecorded.Coefficients, t.N, t.M)), 0.1 * truth) << what << " as recorded";
    else
      ExpectMatchesTruth(ValueOf(asRecorded.Coefficients, t.N, t.M), truth, what + " as recorded");
  }
}

}  // namespace
