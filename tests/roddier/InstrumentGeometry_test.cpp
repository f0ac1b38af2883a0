/*
 * Checks how an instrument description and a measured disc become the geometry of a defocused
 * pair. A hand-worked f/8 example goes through BuildPairGeometry, and the filled TPairGeometry is
 * then read back by the W020, warning and summary functions. Tables of bad input pin which message
 * is given and which field is named first when several are wrong. Two kinds of check are kept
 * apart: the basic refusals (positive, finite, usable disc) and the narrower ranges of plausible
 * instruments. The last test sets the geometry fields by hand to hit the warning limits exactly.
 */
#include "roddier/InstrumentGeometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "imaging/TextFormat.h"

namespace {

// The baseline for the tests, valid as it stands. DefocusMm = 0 means "not given", so
// BuildPairGeometry derives the defocus from the disc size.
TInstrumentParams Example() {
  TInstrumentParams p;
  p.ApertureMm = 125;
  p.FocalLengthMm = 1000;
  p.PixelSizeUm = 3.76;
  p.Binning = 1;
  p.WavelengthNm = 550;
  p.DefocusMm = 0;
  return p;
}

TEST(InstrumentGeometry, WorkedExampleAtF8) {
  TPairGeometry g;
  // Filled beforehand so that the check for "" below proves that success clears an old message.
  std::string err = "x";
  // The mask count 7854 is pi * 50^2 rounded, the full disc of radius 50 px without the 25 %
  // obstruction taken out.
  ASSERT_TRUE(BuildPairGeometry(Example(), 50, 7854, 0.25, 1, g, err));
  EXPECT_EQ(err, "");
  EXPECT_DOUBLE_EQ(g.FNumber, 8);
  EXPECT_DOUBLE_EQ(g.EffectivePixelUm, 3.76);
  EXPECT_DOUBLE_EQ(g.DiscDiameterPx, 100);
  // The disc is 100 px * 3.76 um = 376 um wide; at f/8 the light cone has that width 376 * 8 =
  // 3008 um from the focus, hence 3.008 mm.
  EXPECT_NEAR(g.DefocusMm, 3.008, 1e-12);
  EXPECT_NEAR(g.DefocusNm, 3008000, 1e-6);
  // 3008000 nm / 550 nm = 5469.09 waves of defocus along the axis. W020, checked below, is the
  // wavefront figure: 5469.09 / (8 * 8^2) = 10.68 waves.
  EXPECT_NEAR(g.DefocusWaves, 5469.0909, 1e-3);
  EXPECT_NEAR(g.MapScaleNm, -2.35, 1e-12);
  EXPECT_FALSE(g.DefocusSpecified);
  EXPECT_NEAR(GeometryW020(g), 10.68, 5e-3);
  // The blur figures belong together: 1 / sqrt(2 * 10.68) = 0.2163 of the pupil radius, and 0.2163
  // * 50 px = 10.82 px.
  EXPECT_EQ(SmallDefocusWarning(g),
            Fmt("small defocus W020 = %.1f waves (< %.0f): diffraction blurs the disc by about %.0f %% of the pupil "
                "radius (%.1f px) - SOR and DM started from SOR attenuate the aberrations (zones, turned edge and, "
                "with a central obstruction, spherical aberration); use a larger defocus or the multi-plane kernel",
                10.681818181818182, 15.0, 21.63, 10.82));
  // Plain literals, not built with Fmt, so the rounding the user sees is pinned independently of
  // the formatter.
  EXPECT_NE(SmallDefocusWarning(g).find("W020 = 10.7 waves (< 15)"), std::string::npos);
  EXPECT_NE(SmallDefocusWarning(g).find("about 22 % of the pupil radius (10.8 px)"), std::string::npos);
  EXPECT_EQ(GeometrySummary(g), Fmt("f/8.000; pixel 3.760 um; disc 100.00 px; obstruction 25.0%%; mask 7854 px; "
                                    "defocus +/-%.5f mm (derived from disc, W020 %.1f waves); scale %.8g nm",
                                    3.008, 10.681818181818182, -2.35));
  // The sign argument turns the sign of the map scale and leaves its size alone.
  ASSERT_TRUE(BuildPairGeometry(Example(), 50, 7854, 0.25, -1, g, err));
  EXPECT_NEAR(g.MapScaleNm, 2.35, 1e-12);
  ASSERT_TRUE(BuildPairGeometry(Example(), 50, 7854, 0.25, 0, g, err));
  EXPECT_NEAR(g.MapScaleNm, -2.35, 1e-12);  // 0 counts as +1
  // The given defocus equals the derived one, so the scale must come out the same; what changes is
  // the flag and the wording of the summary.
  TInstrumentParams given = Example();
  given.DefocusMm = 3.008;
  ASSERT_TRUE(BuildPairGeometry(given, 50, 7854, 0.25, 1, g, err));
  EXPECT_TRUE(g.DefocusSpecified);
  EXPECT_NEAR(g.MapScaleNm, -2.35, 1e-12);
  EXPECT_NE(GeometrySummary(g).find("(specified, "), std::string::npos);
}

// The rows follow the order in which the fields are checked. The first row has both aperture and
// wavelength at 0 and must name the aperture.
TEST(InstrumentGeometry, RefusalsInOrder) {
  struct TCase {
    double aperture, focal, pixel, binning, wavelength, defocus, radius, mask, obstruction;
    const char* error;
  };
  // Infinity passes a "> 0" test and so needs the separate "finite number" message. NaN fails the
  // comparison itself and gets the "must be > 0" or "must be > 2 px" text.
  const double inf = std::numeric_limits<double>::infinity();
  const TCase cases[] = {
      {0, 1000, 3.76, 1, 0, 0, 50, 100, 0, "Aperture must be > 0."},
      {125, -1, 3.76, 1, 550, 0, 50, 100, 0, "Focal length must be > 0."},
      {125, 1000, 0, 1, 550, 0, 50, 100, 0, "Pixel size must be > 0."},
      {125, 1000, 3.76, 0, 550, 0, 50, 100, 0, "Binning must be > 0."},
      {125, 1000, 3.76, 1, std::nan(""), 0, 50, 100, 0, "Wavelength must be > 0."},
      {125, 1000, 3.76, 1, 550, -0.1, 50, 100, 0, "Defocus must not be negative."},
      {125, 1000, 3.76, 1, 550, 0, 2, 100, 0, "Disc radius must be > 2 px."},
      {125, 1000, 3.76, 1, 550, 0, 50, 10, 0, "The pupil mask is too small."},
      {125, 1000, 3.76, 1, 550, 0, 50, 100, 0.95, "Obstruction must be from 0 to less than 0.95."},
      {125, 1000, 3.76, 1, 550, 0, 50, 100, -0.01, "Obstruction must be from 0 to less than 0.95."},
      {inf, 1000, 3.76, 1, 550, 0, 50, 100, 0, "Aperture must be a finite number."},
      {125, 1000, 3.76, 1, 550, inf, 50, 100, 0, "Defocus must be a finite number."},
      {125, 1000, 3.76, 1, 550, 0, inf, 100, 0, "Disc radius must be a finite number."},
      {125, 1000, 3.76, 1, 550, 0, std::nan(""), 100, 0, "Disc radius must be > 2 px."},
  };
  for (const TCase& c : cases) {
    // Positional initialisation: the values must stay in the field order of TInstrumentParams,
    // since all are plain numbers and a swap would still compile.
    TInstrumentParams p{c.aperture, c.focal, c.pixel, c.binning, c.wavelength, c.defocus};
    TPairGeometry g;
    std::string err;
    EXPECT_FALSE(BuildPairGeometry(p, c.radius, c.mask, c.obstruction, 1, g, err)) << c.error;
    EXPECT_EQ(err, c.error);
  }
  TPairGeometry g;
  std::string err;
  // Values just inside the limits: a radius of 2 px, a mask of 10 pixels and an obstruction of
  // 0.95 are refused above.
  EXPECT_TRUE(BuildPairGeometry(Example(), 2.01, 11, 0.9499, 1, g, err)) << err;
  EXPECT_TRUE(ValidateInstrument(Example(), err));
  EXPECT_EQ(err, "");
  TInstrumentParams bad = Example();
  bad.ApertureMm = 0;
  bad.WavelengthNm = 0;
  EXPECT_FALSE(ValidateInstrument(bad, err));
  EXPECT_EQ(err, "Aperture must be > 0.");
}

// Values no real instrument has are refused with the field, its range and the
// value; the limits themselves are accepted.
TEST(InstrumentGeometry, RangesOfRealInstruments) {
  struct TCase {
    double aperture, focal, pixel, binning, wavelength, defocus;
    const char* error;  // "" = accepted
  };
  // The first two rows hold the lower and upper limits. Defocus is special: 0 is accepted as
  // "derive it", yet 0.001 is refused because a given value starts at 0.01, which the third row
  // accepts. Values such as 1e-308 are positive and finite, so the basic check would not object to
  // them.
  const TCase cases[] = {
      {1, 10, 0.5, 1, 200, 0, ""},
      {10000, 200000, 100, 16, 2000, 100, ""},
      {125, 1000, 3.76, 1, 550, 0.01, ""},
      {1e-308, 1000, 3.76, 1, 550, 0, "Aperture must be from 1 to 10000 mm (entered: 1E-308)."},
      {10001, 1000, 3.76, 1, 550, 0, "Aperture must be from 1 to 10000 mm (entered: 10001)."},
      {125, 1e308, 3.76, 1, 550, 0, "Focal length must be from 10 to 200000 mm (entered: 1E308)."},
      {125, 9.5, 3.76, 1, 550, 0, "Focal length must be from 10 to 200000 mm (entered: 9.5)."},
      {125, 1000, 1e-308, 1, 550, 0, "Pixel size must be from 0.5 to 100 um (entered: 1E-308)."},
      {125, 1000, 101, 1, 550, 0, "Pixel size must be from 0.5 to 100 um (entered: 101)."},
      {125, 1000, 3.76, 1000000, 550, 0, "Binning must be from 1 to 16 (entered: 1000000)."},
      {125, 1000, 3.76, 0.5, 550, 0, "Binning must be from 1 to 16 (entered: 0.5)."},
      {125, 1000, 3.76, 1, 1e9, 0, "Wavelength must be from 200 to 2000 nm (entered: 1000000000)."},
      {125, 1000, 3.76, 1, 199, 0, "Wavelength must be from 200 to 2000 nm (entered: 199)."},
      {125, 1000, 3.76, 1, std::nan(""), 0, "Wavelength must be from 200 to 2000 nm (entered: not a number)."},
      {125, 1000, 3.76, 1, 550, 1e6,
       "Defocus must be 0 (derived from the disc) or from 0.01 to 100 mm (entered: 1000000)."},
      {125, 1000, 3.76, 1, 550, 0.001,
       "Defocus must be 0 (derived from the disc) or from 0.01 to 100 mm (entered: 0.001)."},
      {125, 1000, 3.76, 1, 550, std::numeric_limits<double>::infinity(),
       "Defocus must be 0 (derived from the disc) or from 0.01 to 100 mm (entered: infinite)."},
      // The first field out of range is named.
      {0.1, 1000, 3.76, 1, 1e9, 0, "Aperture must be from 1 to 10000 mm (entered: 0.1)."},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.error);
    TInstrumentParams p{c.aperture, c.focal, c.pixel, c.binning, c.wavelength, c.defocus};
    // Accepted rows expect "", so they also prove that the old text is removed.
    std::string err = "stale";
    EXPECT_EQ(CheckInstrumentRanges(p, err), std::string(c.error).empty());
    EXPECT_EQ(err, c.error);
  }
  // The distance is in metres and the focal length in millimetres: 1.001 m is just beyond 1000 mm.
  // A distance equal to the focal length is refused in the loop below, as is NaN.
  EXPECT_EQ(ArtificialStarDistanceError(25, 1000), "");
  EXPECT_EQ(ArtificialStarDistanceError(1.001, 1000), "");
  for (double d : {1.0, 0.5, std::nan("")})
    EXPECT_EQ(ArtificialStarDistanceError(d, 1000).rfind(
                  "Artificial-star distance must be more than the focal length (1 m)", 0),
              0u)
        << d;
}

TEST(InstrumentGeometry, WarningLimits) {
  TPairGeometry g;
  g.FNumber = 8;
  // Chosen backwards from W020 = DefocusWaves / (8 F^2): 15 * 8 * 64 = 7680 waves at f/8 give
  // exactly 15, which must not warn because the limit is strict.
  g.DefocusWaves = 15 * 8 * 64;
  g.DiscRadiusPx = 50;
  EXPECT_EQ(SmallDefocusWarning(g), "");  // exactly 15 waves
  g.DefocusWaves = 14.9 * 8 * 64;
  EXPECT_NE(SmallDefocusWarning(g), "");
  // Without an f-number W020 is NaN, and an unknown W020 must not produce a warning.
  g.FNumber = 0;
  EXPECT_TRUE(std::isnan(GeometryW020(g)));
  EXPECT_EQ(SmallDefocusWarning(g), "");
  // The caustics limit 2.2 is inclusive, unlike the defocus limit, and one side reaching it is
  // enough; rfind with position 0 tests that the text starts this way.
  const std::string w = CausticsWarning(2.2, 1.0);
  EXPECT_EQ(w.rfind("caustics in the disc (peak / median of the intensity INTRA " + FormatFloat("0.00", 2.2) +
                        " / EXTRA " + FormatFloat("0.00", 1.0) + ", >= " + Fmt("%.1f", 2.2) + "): local curvature",
                    0),
            0u)
      << w;
  EXPECT_NE(w.find("; use a larger defocus"), std::string::npos);
  // NaN stands for a side without a figure: it neither triggers a warning nor hides one from the
  // other side, as the 3.0 below shows.
  EXPECT_EQ(CausticsWarning(2.19, std::nan("")), "");
  EXPECT_EQ(CausticsWarning(std::nan(""), std::nan("")), "");
  EXPECT_NE(CausticsWarning(std::nan(""), 3.0), "");
}

}  // namespace
