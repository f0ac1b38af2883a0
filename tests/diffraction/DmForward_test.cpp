// The SOR forward correction on generator pairs: it moves the strongly
// attenuated spherical term of a 1/4-wave mirror towards the truth, and it
// refuses with its sentences when the geometry or the grid does not fit.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "diffraction/RoddierDm.h"
#include "roddier/RoddierCore.h"
#include "roddier/RoddierPipeline.h"
#include "tests/diffraction/DmPairFixture.h"
#include "tests/roddier/CoefficientLookup.h"

namespace {

// The pair with the disc radius that the defocus predicts (as when the user
// enters the disc diameter), mask and geometry rebuilt on it.
TDmPair WithGeometricDisc(TDmPair p) {
  // The blur disc's diameter is defocus over focal ratio; dividing by the binned pixel in mm and
  // by 2 gives the radius in pixels. For example, 1.2 mm at f/5 is 0.24 mm, which on unbinned 3.76
  // um pixels is 63.8 px across, so r is about 31.9.
  const double r = p.Optics.DefocusMm / (p.Optics.FocalLengthMm / p.Optics.ApertureMm) /
                   (p.Optics.PixelSizeUm * p.Optics.Binning / 1000) / 2;
  const int size = p.Intra.Width();
  // Pixel centres sit on whole coordinates, so an even width puts the centre between two pixels:
  // 160 gives 79.5.
  const double c = (size - 1) / 2.0;
  p.Mask = BuildPupilMask(size, size, c, c, r, r * p.Optics.Obstruction);
  std::string err;
  // The geometry takes the pixel count of the mask, so the mask has to be rebuilt first. EXPECT
  // rather than ASSERT, because ASSERT needs a function that returns void.
  EXPECT_TRUE(BuildPairGeometry(p.Instrument, r, MaskPixelCount(p.Mask), p.Optics.Obstruction, 1, p.Geometry, err));
  return p;
}

// Gives the uncorrected SOR solution that both tests start from. The map scale comes from
// p.Geometry, so p must already carry the rebuilt disc.
TWavefrontResult SolveSor(const TDmPair& p, const TAdvancedOptions& o) {
  TWavefrontResult r;
  SolveRoddierPair(r, p.Intra, p.Extra, p.Mask, p.Geometry.MapScaleNm,
                   TPairSolveOptions{.Iterations = o.SORIterations,
                                     .Relaxation = o.SORRelaxation,
                                     .ZernikeOrder = o.ZernikeOrder,
                                     .RemoveTilt = o.RemoveTilt,
                                     .RemoveDefocus = o.RemoveDefocus,
                                     .RemoveComa = o.RemoveComa,
                                     .RemoveAstigmatism = o.RemoveAstigmatism,
                                     .RemoveSpherical = o.RemoveSpherical});
  return r;
}

TEST(DmForwardCorrection, QuarterWaveSphericalMovesHalfwayToTheTruth) {
  const double truth = 137.5;
  const TDmPair p = WithGeometricDisc(MakeDmPair(TDmScope::Newtonian200, {{4, 0, truth}}));
  TAdvancedOptions o = DmTestOptions();
  // The correction refuses the fast grid, as the Refusals test shows.
  o.GridProfile = TAdvancedGridProfile::agpPrecise;
  TWavefrontResult r = SolveSor(p, o);
  // Read before the correction runs, because that rewrites r in place.
  const double sor = ValueOf(r.Coefficients, 4, 0);
  TSORForwardDiagnostics d;
  ApplySorForwardCorrection(p.Intra, p.Extra, p.Mask, p.Instrument, p.Geometry, o, 3, r, d);
  const double corrected = ValueOf(r.Coefficients, 4, 0);
  std::printf("spherical: truth %.2f SOR %.2f corrected %.2f\n%s\n", truth, sor, corrected, d.Text.c_str());
  ASSERT_TRUE(d.Applied) << d.Text;
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(d.Text.rfind("SOR forward correction: ", 0), 0u) << d.Text;
  EXPECT_GE(d.Accepted, 1);
  EXPECT_LT(d.ObjectiveEnd, d.ObjectiveStart);
  // The error must at least halve: a SOR value of 100 is 37.5 off, so the corrected one must lie
  // within 18.75 of 137.5.
  EXPECT_LT(std::fabs(corrected - truth), 0.5 * std::fabs(sor - truth)) << "SOR " << sor << ", corrected " << corrected;
  // Halving alone would let a negative result pass if SOR started more than 275 nm from the truth.
  EXPECT_GT(corrected, 0);
}

TEST(DmForwardCorrection, Refusals) {
  const TDmPair measured = MakeDmPair(TDmScope::Newtonian200, {{4, 0, 40}}, 160, 3, 1.2);
  const TDmPair p = WithGeometricDisc(measured);
  TAdvancedOptions o = DmTestOptions();
  o.GridProfile = TAdvancedGridProfile::agpPrecise;
  const TWavefrontResult start = SolveSor(p, o);
  struct TCase {
    const char* name;
    double defocusScale;  // the entered defocus against the true one
    TAdvancedGridProfile profile;
    int manualGrid;
    // Only the start of the sentence is compared, as the rest holds computed numbers.
    std::string prefix;
  } cases[] = {
      {"defocus 10 % too large", 1.1, TAdvancedGridProfile::agpPrecise, 0,
       "SOR forward correction skipped: the defocus does not match the disc diameter (model disc from defocus INTRA "},
      {"fast grid", 1.0, TAdvancedGridProfile::agpFast, 0, "SOR forward correction skipped: FFT grid "},
      {"manual grid too small", 1.0, TAdvancedGridProfile::agpPrecise, 64,
       "SOR forward correction failed: FFT grid 64: must be a power of two from "},
  };
  for (const TCase& c : cases) {
    TAdvancedOptions opt = o;
    opt.GridProfile = c.profile;
    // 0 leaves the grid to the profile; 64 overrides it.
    opt.GridSize = c.manualGrid;
    // Only the model's planes move; the instrument, mask and measured geometry stay as they were,
    // which creates the mismatch.
    opt.PlaneDefocusIntraMm = opt.PlaneDefocusExtraMm = p.Optics.DefocusMm * c.defocusScale;
    TWavefrontResult r = start;
    TSORForwardDiagnostics d;
    // The iteration count must not be 0, which returns early with an empty text instead of a
    // refusal.
    ApplySorForwardCorrection(p.Intra, p.Extra, p.Mask, p.Instrument, p.Geometry, opt, 2, r, d);
    EXPECT_EQ(d.Text.rfind(c.prefix, 0), 0u) << c.name << ": " << d.Text;
    EXPECT_FALSE(d.Applied) << c.name;
    // Exact equality is intended: a refusal must leave the SOR coefficient untouched.
    EXPECT_EQ(ValueOf(r.Coefficients, 4, 0), ValueOf(start.Coefficients, 4, 0)) << c.name;
  }
  // The 10 % case names both model radii, about 1.1 R.
  TAdvancedOptions opt = o;
  opt.PlaneDefocusIntraMm = opt.PlaneDefocusExtraMm = p.Optics.DefocusMm * 1.1;
  TWavefrontResult r = start;
  TSORForwardDiagnostics d;
  ApplySorForwardCorrection(p.Intra, p.Extra, p.Mask, p.Instrument, p.Geometry, opt, 2, r, d);
  // The model radius is proportional to the defocus, so the factor 1.1 carries over exactly. A
  // 31.9 px disc becomes 35.1 px, far outside the 0.75 px tolerance.
  EXPECT_NEAR(d.ModelRadiusIntraPx, 1.1 * p.Geometry.DiscRadiusPx, 1e-9);
  EXPECT_NEAR(d.ModelRadiusExtraPx, 1.1 * p.Geometry.DiscRadiusPx, 1e-9);
  EXPECT_NE(d.Text.find("; tolerance 0.75 px)"), std::string::npos) << d.Text;
  // A map of the wrong size fails with its sentence.
  TWavefrontResult small = start;
  small.RawMap = TDoubleImage(10, 10);
  // Takes o, not opt, whose wrong defocus would be a second reason to refuse.
  ApplySorForwardCorrection(p.Intra, p.Extra, p.Mask, p.Instrument, p.Geometry, o, 1, small, d);
  EXPECT_EQ(d.Text, "SOR forward correction failed: SOR map size does not match the images.");
}

}  // namespace
