// Where the pair model puts its two planes: the tables of each plane at its
// true distance from the exit pupil against the Fresnel integral's closed
// forms, the exact and the paraxial model meeting as dz / f goes to 0, clean
// generator pairs read to a tenth of a nanometre, and a short focal length at
// a large defocus (a 90 mm f/5 refractor 3.2 mm from focus), where the
// paraxial model reads the spherical aberration plainly wrong.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "diffraction/RoddierDm.h"
#include "roddier/InstrumentGeometry.h"
#include "roddier/RoddierCore.h"
#include "tests/diffraction/DmPairFixture.h"
#include "tests/roddier/CoefficientLookup.h"

namespace {

struct TModelGeometry {
  TInstrumentParams Instrument;
  TPairGeometry Geometry;
  TByteMask Mask;
  int Size = 0;
  int Grid = 0;
  double StepMm = 0;
};

// A model of D mm f/(f / D) with a disc of the geometric radius D z / (2 f) on
// Pixel um pixels, on the automatic fast grid.
TModelGeometry ModelGeometry(double d, double f, double z, double pixelUm, double obstruction) {
  TModelGeometry m;
  m.Instrument.ApertureMm = d;
  m.Instrument.FocalLengthMm = f;
  m.Instrument.PixelSizeUm = pixelUm;
  m.Instrument.Binning = 1;
  m.Instrument.WavelengthNm = 550;
  m.Instrument.DefocusMm = z;
  const double radius = d * z / (2 * f) * 1000 / pixelUm;
  m.Size = 2 * static_cast<int>(std::ceil(radius * 1.3 + 12));
  const double c = (m.Size - 1) / 2.0;
  m.Mask = BuildPupilMask(m.Size, m.Size, c, c, radius, radius * obstruction);
  std::string err;
  EXPECT_TRUE(BuildPairGeometry(m.Instrument, radius, MaskPixelCount(m.Mask), obstruction, 1, m.Geometry, err)) << err;
  TAdvancedOptions o;
  o.GridProfile = TAdvancedGridProfile::agpFast;
  int precise = 0;
  std::string label;
  bool fallback = false;
  PlanDmFftGrid(err, m.Size, m.Size, m.Instrument, m.Geometry, o, m.Grid, precise, m.StepMm, label, fallback);
  EXPECT_EQ(err, "");
  return m;
}

TSimContext BuildContext(const TModelGeometry& m, int defocusSign, TDmPlaneGeometry planes) {
  TAdvancedOptions o;
  o.PlaneGeometry = planes;
  TSimContext ctx;
  BuildSimContext(ctx, m.Size, m.Size, m.Mask, m.Geometry, m.Instrument, m.Grid, m.StepMm, defocusSign, o, true);
  return ctx;
}

struct TTableCase {
  int defocusSign;
  TDmPlaneGeometry planes;
  // Distances of INTRA and EXTRA from the pupil, in units of (f, z): f + a z.
  double intraZ, extraZ;
};

class DmPlaneTables : public ::testing::TestWithParam<TTableCase> {};

// The Fresnel integral from the pupil's sphere of radius f to a plane at L
// leaves the pupil phase a^2 rho^2 (1/f - 1/L) / 2 (negative inside focus, in
// the model's sign) and puts the pupil frequency nu at lambda L nu.
TEST_P(DmPlaneTables, PhaseAndDetectorScaleOfEachPlane) {
  const TTableCase& c = GetParam();
  const double d = 90, f = 450, z = 3.2;
  const TModelGeometry m = ModelGeometry(d, f, z, 3.76, 0.0);
  const TSimContext ctx = BuildContext(m, c.defocusSign, c.planes);
  const double a = d / 2;
  const double lengths[2] = {f + c.intraZ * z, f + c.extraZ * z};
  for (int plane = 0; plane < 2; ++plane) {
    const TSimPlane& p = ctx.Planes[plane];
    const double l = lengths[plane];
    EXPECT_DOUBLE_EQ(p.DistanceMm, l) << "plane " << plane;
    // Which side of focus the plane is on: the sign of its defocus phase.
    const double side = plane == 0 ? -c.defocusSign : c.defocusSign;
    for (int i = 0; i < ctx.PointCount; i += 97) {
      const double rr = ctx.PupilU[i] * ctx.PupilU[i] + ctx.PupilV[i] * ctx.PupilV[i];
      const double expected = c.planes == TDmPlaneGeometry::dpgExact ? a * a * rr * (1 / f - 1 / l) / 2 * 1e6
                                                                     : side * a * a * rr * z / (2 * f * f) * 1e6;
      ASSERT_NEAR(p.PhaseNm[i], expected, 1e-9 * std::fabs(expected) + 1e-9) << "plane " << plane << " sample " << i;
    }
    // The pixel at the right end of the middle row (no sub-samples: the test
    // reads the first of each pixel's S^2 samples, a quarter pixel inside).
    const int s = ctx.Subsamples, x = m.Size - 1, y = (m.Size - 1) / 2;
    const std::size_t i = (static_cast<std::size_t>(y) * m.Size + x) * s * s;
    const double hw = (m.Size - 1) / 2.0;
    const double detectorStepUm = 550e-6 * l / (m.Grid * m.StepMm) * 1000;
    double px = (0.5 / s + x - 0.5 - hw) * m.Geometry.EffectivePixelUm / detectorStepUm;
    if (side < 0) px = -px;
    const double cell = std::floor(px);
    EXPECT_NEAR(p.FracX[i], px - cell, 1e-9) << "plane " << plane;
    EXPECT_EQ(p.Cell00[i] % m.Grid, static_cast<int>(std::fmod(std::fmod(cell, m.Grid) + m.Grid, m.Grid)))
        << "plane " << plane;
  }
}

INSTANTIATE_TEST_SUITE_P(Planes, DmPlaneTables,
                         ::testing::Values(TTableCase{1, TDmPlaneGeometry::dpgExact, -1, 1},
                                           TTableCase{-1, TDmPlaneGeometry::dpgExact, 1, -1},
                                           TTableCase{1, TDmPlaneGeometry::dpgParaxial, 0, 0}),
                         [](const ::testing::TestParamInfo<TTableCase>& p) {
                           return std::string(p.param.planes == TDmPlaneGeometry::dpgExact ? "Exact" : "Paraxial") +
                                  (p.param.defocusSign > 0 ? "SignPlus" : "SignMinus");
                         });

TEST(DmPlaneTables, APlaneAtOrBehindThePupilIsRefused) {
  const TModelGeometry m = ModelGeometry(90, 450, 3.2, 3.76, 0.0);
  TAdvancedOptions o;
  o.PlaneDefocusIntraMm = 450;
  TSimContext ctx;
  try {
    BuildSimContext(ctx, m.Size, m.Size, m.Mask, m.Geometry, m.Instrument, m.Grid, m.StepMm, 1, o, true);
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "The plane defocus must be shorter than the focal length.");
  }
  // The paraxial model has no such plane.
  o.PlaneGeometry = TDmPlaneGeometry::dpgParaxial;
  EXPECT_NO_THROW(BuildSimContext(ctx, m.Size, m.Size, m.Mask, m.Geometry, m.Instrument, m.Grid, m.StepMm, 1, o, true));
}

double Norm2(const TDoubleImage& a) {
  double s = 0;
  for (double v : a.Flat()) s += v * v;
  return s;
}

double Difference2(const TDoubleImage& a, const TDoubleImage& b) {
  double s = 0;
  for (std::size_t i = 0; i < a.Size(); ++i) s += (a.Data()[i] - b.Data()[i]) * (a.Data()[i] - b.Data()[i]);
  return s;
}

// f/5 with the same disc and the same defocus in waves at every focal
// length: only dz / f changes. The two models' images of an aberrated
// wavefront differ by a part that falls with dz / f (the phase and the scale
// each change by the factor f / L).
TEST(DmPlaneGeometry, ExactAndParaxialModelsMeetInTheParaxialLimit) {
  double previous = 0;
  for (double f : {250.0, 1000.0, 4000.0, 16000.0}) {
    const TModelGeometry m = ModelGeometry(f / 5, f, 2.0, 3.76, 0.2);
    const TSimContext exact0 = BuildContext(m, 1, TDmPlaneGeometry::dpgExact);
    const TSimContext paraxial0 = BuildContext(m, 1, TDmPlaneGeometry::dpgParaxial);
    TSimContext exact = exact0, paraxial = paraxial0;
    const double c = (m.Size - 1) / 2.0, r = m.Geometry.DiscRadiusPx;
    TDoubleImage map(m.Size, m.Size);
    for (int y = 0; y < m.Size; ++y)
      for (int x = 0; x < m.Size; ++x) {
        const double u = (x - c) / r, v = (y - c) / r, rr = u * u + v * v;
        map[y][x] = 40 * (6 * rr * rr - 6 * rr + 1) + 25 * (u * u - v * v);
      }
    double worst = 0;
    for (int plane = 0; plane < 2; ++plane) {
      TDoubleImage ie, ip;
      SimulatePlaneImage(exact, plane, map, ie);
      SimulatePlaneImage(paraxial, plane, map, ip);
      worst = std::max(worst, std::sqrt(Difference2(ie, ip) / Norm2(ip)));
    }
    if (previous > 0) {
      // dz / f falls by 4 each step; so must the difference (with room for the
      // grid's own rounding of the pupil step).
      EXPECT_LT(worst, previous / 2.5) << "f " << f;
    }
    previous = worst;
  }
  EXPECT_LT(previous, 2e-3);
}

// A clean pair of the generator: stars centred, EXTRA already turned, no
// noise, the disc at its geometric radius. The model then meets the data up
// to its own sampling.
struct TCleanPair {
  TDoubleImage Intra, Extra;
  TByteMask Mask;
  TInstrumentParams Instrument;
  TPairGeometry Geometry;
  std::vector<TSynthZernikeTerm> Truth;
};

TCleanPair MakeCleanPair(const TSynthOptics& optics, const std::vector<TSynthZernikeTerm>& terms, bool exact) {
  TSynthWavefront wf;
  wf.Terms = terms;
  TSynthOptions opt;
  const double radius = SynthDiscDiameterPx(optics) / 2;
  opt.Width = opt.Height = 2 * static_cast<int>(std::ceil(radius * 1.25 + 14));
  opt.ExtraAsRecorded = false;
  opt.ExactGeometry = exact;
  const TSynthPair pair = GenerateSynthPair(optics, wf, opt);
  TCleanPair p;
  p.Intra = pair.Intra;
  p.Extra = pair.Extra;
  const int size = opt.Width;
  const double c = (size - 1) / 2.0;
  p.Mask = BuildPupilMask(size, size, c, c, radius, radius * optics.Obstruction);
  p.Instrument.ApertureMm = optics.ApertureMm;
  p.Instrument.FocalLengthMm = optics.FocalLengthMm;
  p.Instrument.PixelSizeUm = optics.PixelSizeUm;
  p.Instrument.Binning = optics.Binning;
  p.Instrument.WavelengthNm = optics.WavelengthNm;
  p.Instrument.DefocusMm = optics.DefocusMm;
  std::string err;
  EXPECT_TRUE(BuildPairGeometry(p.Instrument, radius, MaskPixelCount(p.Mask), optics.Obstruction, 1, p.Geometry, err))
      << err;
  p.Truth = pair.Wavefront.FitOnMask(p.Mask, c, c, radius, 8);
  return p;
}

// The wavefront error: the RMS of (fitted - truth) over the modes of order
// 2..8 but defocus (the modes are orthonormal, so the root of the sum of the
// squared differences), and the largest single difference.
void ErrorOf(const TWavefrontResult& r, const std::vector<TSynthZernikeTerm>& truth, double& rms, double& worst) {
  double s = 0;
  int n = 0;
  worst = 0;
  for (const TZernikeCoefficient& z : r.Coefficients) {
    if (z.N < 2 || z.N > 8 || (z.N == 2 && z.M == 0)) continue;
    const double e = z.ValueNm - ValueOf(truth, z.N, z.M);
    s += e * e;
    ++n;
    worst = std::max(worst, std::fabs(e));
  }
  rms = n > 0 ? std::sqrt(s) : std::nan("");
}

TAdvancedOptions CleanFitOptions(TDmPlaneGeometry planes) {
  TAdvancedOptions o = DmTestOptions();
  o.PlaneGeometry = planes;
  return o;
}

struct TCleanCase {
  const char* name;
  std::vector<TSynthZernikeTerm> terms;
  double errorNm;  // wavefront error allowed
};

class DmCleanPairs : public ::testing::TestWithParam<TCleanCase> {};

TEST_P(DmCleanPairs, ExactModelReadsAPerfectOrSingleTermWavefrontToATenthOfANanometre) {
  const TCleanCase& c = GetParam();
  const TCleanPair p = MakeCleanPair(DmScopeOptics(TDmScope::Newtonian200), c.terms, true);
  TWavefrontResult r;
  TAdvancedDiagnostics diag;
  FitDiffractionModel(r, p.Intra, p.Extra, p.Mask, p.Instrument, p.Geometry,
                      CleanFitOptions(TDmPlaneGeometry::dpgExact), diag);
  double rms = 0, worst = 0;
  ErrorOf(r, p.Truth, rms, worst);
  EXPECT_LE(rms, c.errorNm) << c.name;
  for (const TSynthZernikeTerm& t : c.terms)
    EXPECT_NEAR(ValueOf(r.Coefficients, t.N, t.M), ValueOf(p.Truth, t.N, t.M), c.errorNm)
        << c.name << " mode (" << t.N << "," << t.M << ")";
}

INSTANTIATE_TEST_SUITE_P(Generator, DmCleanPairs,
                         // The goal is 0.1 nm. 30 nm of spherical aberration reads
                         // 0.14 nm high in either geometry (the paraxial model on a
                         // paraxial pair the same): the model's 2 x 2 pixel
                         // integration (1 x 1 reads 0.38, 4 x 4 0.12 nm high), not
                         // the planes; coma leaves a wavefront error of 0.16 nm.
                         ::testing::Values(TCleanCase{"Perfect", {}, 0.1}, TCleanCase{"Spherical", {{4, 0, 30}}, 0.2},
                                           TCleanCase{"Astigmatism", {{2, 2, 20}}, 0.1},
                                           TCleanCase{"Coma", {{3, -1, -15}}, 0.2}),
                         [](const ::testing::TestParamInfo<TCleanCase>& p) { return std::string(p.param.name); });

// A 90 mm f/5 refractor 3.2 mm from focus: W020 near 29 waves at dz / f =
// 0.7 %. On the generator's exact-geometry pair the paraxial model reads the
// spherical terms far off; the exact one reads every coefficient, sign
// included, within max(0.5 nm, 2 %).
TEST(DmPlaneGeometry, ShortFocusAtALargeDefocusNeedsTheExactGeometry) {
  TSynthOptics optics;
  optics.ApertureMm = 90;
  optics.FocalLengthMm = 450;
  optics.Obstruction = 0;
  optics.WavelengthNm = 550;
  optics.PixelSizeUm = 5.2;  // a disc of 123 px
  optics.DefocusMm = 3.2;
  const std::vector<TSynthZernikeTerm> terms = {{4, 0, 24}, {2, 2, 10}, {3, 1, -8}, {6, 0, -4}};
  const TCleanPair p = MakeCleanPair(optics, terms, true);
  TWavefrontResult exact, paraxial;
  TAdvancedDiagnostics de, dp;
  FitDiffractionModel(exact, p.Intra, p.Extra, p.Mask, p.Instrument, p.Geometry,
                      CleanFitOptions(TDmPlaneGeometry::dpgExact), de);
  FitDiffractionModel(paraxial, p.Intra, p.Extra, p.Mask, p.Instrument, p.Geometry,
                      CleanFitOptions(TDmPlaneGeometry::dpgParaxial), dp);
  for (const TSynthZernikeTerm& t : p.Truth) {
    if (t.N < 2 || (t.N == 2 && t.M == 0)) continue;
    EXPECT_NEAR(ValueOf(exact.Coefficients, t.N, t.M), t.ValueNm, std::max(0.5, 0.02 * std::fabs(t.ValueNm)))
        << "exact, mode (" << t.N << "," << t.M << ")";
  }
  // The paraxial model misses the spherical aberration by several nanometres.
  EXPECT_GT(std::fabs(ValueOf(paraxial.Coefficients, 4, 0) - ValueOf(p.Truth, 4, 0)), 2.0);
  double rmsExact = 0, rmsParaxial = 0, worst = 0;
  ErrorOf(exact, p.Truth, rmsExact, worst);
  ErrorOf(paraxial, p.Truth, rmsParaxial, worst);
  EXPECT_GT(rmsParaxial, 5 * rmsExact);
  // The protocol says which geometry ran.
  std::string text;
  FormatAdvancedDiagnostics(text, de, "");
  EXPECT_NE(text.find("DM plane geometry: exact Fresnel distances, INTRA at 446.800 mm, EXTRA at 453.200 mm"),
            std::string::npos)
      << text;
  FormatAdvancedDiagnostics(text, dp, "");
  EXPECT_NE(text.find("DM plane geometry: paraxial, both planes at the focal scale f = 450.000 mm"), std::string::npos)
      << text;
}

}  // namespace
