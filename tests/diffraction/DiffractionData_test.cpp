// Measurement planes, their checks and texts, and the options' defaults.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "diffraction/DiffractionData.h"
#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"
#include "tests/support/TestHelpers.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using DecimalPoint = TDecimalPointTest;

// Returns a plane that passes CheckMeasurementPlane, so a test can spoil one field and expect just
// the message for it. The name stays empty and no mask is set.
TMeasurementPlane GoodPlane(double z, int w = 32, int h = 32) {
  TMeasurementPlane p;
  InitMeasurementPlane(p, "");
  p.Image.Assign(w, h, 1.0);
  p.PitchXUm = p.PitchYUm = 3.76;
  SetPlanePosition(p, z, TPlanePositionSource::ppsExplicit, 0.0);
  return p;
}

using DiffractionDataTest = DecimalPoint;

TEST_F(DiffractionDataTest, FreshPlaneNamesItsMissingPositionPitchAndImage) {
  TMeasurementPlane p;
  InitMeasurementPlane(p, "a");
  EXPECT_TRUE(p.Enabled);
  EXPECT_TRUE(std::isnan(p.PositionMm));
  EXPECT_TRUE(std::isnan(p.CenterX));
  EXPECT_EQ(p.Weight, 1.0);
  // Messages are joined in a fixed order, image, position, then pitch. The wording is compared as
  // a whole, so a changed order or separator fails here too.
  EXPECT_EQ(CheckMeasurementPlane(p),
            "image 0 x 0 px is smaller than 16 x 16; axial position unknown (enter the signed position z; 0 = focus); "
            "pixel pitch must be positive");
}

TEST_F(DiffractionDataTest, NegativeZeroIsStoredAsFocus) {
  TMeasurementPlane p = GoodPlane(-0.0);
  // -0.0 == 0.0 holds, so an ordinary comparison could not see the sign; signbit does. A kept sign
  // could show up as "-0.0000" in the text.
  EXPECT_FALSE(std::signbit(p.PositionMm));
  EXPECT_EQ(PlaneKind(p), 2);
  EXPECT_EQ(PlanePositionText(p), "z = 0.0000 mm (focus, explicit)");
  // A position without a source is refused even though 1.0 is a valid number, so a plane set
  // through this function has a source.
  EXPECT_THROW(SetPlanePosition(p, 1.0, TPlanePositionSource::ppsUnknown, 0.0), EKelvoError);
}

TEST_F(DiffractionDataTest, PositionTexts) {
  // The sign is written out for both sides of the focus, and the sigma is added just when it is
  // above zero: 0.05 appears as "sigma 0.0500 mm", 0.0 leaves no trace.
  struct Case {
    double z;
    TPlanePositionSource source;
    double sigma;
    const char* text;
  } cases[] = {
      {-2.5, TPlanePositionSource::ppsFocuser, 0.0, "z = -2.5000 mm (intra, focuser)"},
      {1.25, TPlanePositionSource::ppsLegacy, 0.05, "z = +1.2500 mm (extra, migrated INTRA/EXTRA, sigma 0.0500 mm)"},
      {3.0, TPlanePositionSource::ppsDiscEstimate, 0.0, "z = +3.0000 mm (extra, disc estimate)"},
  };
  for (const Case& c : cases) {
    TMeasurementPlane p = GoodPlane(0);
    SetPlanePosition(p, c.z, c.source, c.sigma);
    EXPECT_EQ(PlanePositionText(p), c.text);
  }
  TMeasurementPlane unknown;
  InitMeasurementPlane(unknown, "x");
  EXPECT_EQ(PlanePositionText(unknown), "z unknown");
  // Kind 7 is outside the known values and must fall back to a text.
  EXPECT_EQ(PlaneKindText(7), "unknown");
  EXPECT_EQ(PositionSourceText(TPlanePositionSource::ppsUnknown), "unknown");
}

TEST_F(DiffractionDataTest, ImageMessages) {
  // A 15 x 40 image gives only the size message, even with a wrong mask.
  TMeasurementPlane small = GoodPlane(1.0, 15, 40);
  small.ValidMask.Assign(3, 3, 1);
  EXPECT_EQ(CheckMeasurementPlane(small), "image 15 x 40 px is smaller than 16 x 16");

  TMeasurementPlane exact = GoodPlane(1.0, 16, 16);
  // No mask is set, and an empty mask means that the whole image counts: 16 * 16 = 256. The size
  // itself is the smallest one accepted.
  EXPECT_EQ(ValidPixelCount(exact), 256);
  EXPECT_EQ(CheckMeasurementPlane(exact), "");
  exact.ValidMask.Assign(16, 16, 0);
  // 63 is one short of the minimum of 64, so this pins the limit from below.
  for (int i = 0; i < 63; ++i) exact.ValidMask.Data()[i] = 1;
  EXPECT_EQ(CheckMeasurementPlane(exact), "only 63 valid pixels (at least 64 needed)");

  TMeasurementPlane wrongMask = GoodPlane(1.0, 20, 20);
  // One row is missing from the mask. The image is large enough here, so the mask message is not
  // held back by the size message as it was above.
  wrongMask.ValidMask.Assign(20, 19, 1);
  EXPECT_EQ(CheckMeasurementPlane(wrongMask), "valid-pixel mask does not match the image size");
}

TEST_F(DiffractionDataTest, ValueMessagesInOrder) {
  // Eight fields are spoiled but seven messages follow, because gain and read noise share one.
  // PitchXUm keeps its good value, so a single bad axis has to be enough.
  TMeasurementPlane p = GoodPlane(1.0);
  p.PositionSigmaMm = -1;
  p.PitchYUm = kNaN;
  p.Rotation = INFINITY;
  p.Gain = -1;
  p.ReadNoise = kNaN;
  p.Saturation = -2;
  p.Weight = 0;
  p.WavelengthNm = -5;
  EXPECT_EQ(CheckMeasurementPlane(p),
            "position uncertainty must be finite and >= 0; pixel pitch must be positive; detector rotation is not "
            "finite; exposure, gain and read noise must be finite and >= 0 (0 = unknown); saturation level must be "
            "finite and >= 0 (0 = unknown); user weight must be positive (disable the plane instead); wavelength must "
            "be finite and >= 0 (0 = instrument wavelength)");
  TMeasurementPlane nan = GoodPlane(1.0);
  // Writing the field directly goes around SetPlanePosition and keeps what it had stored. The NaN
  // is therefore reported as a bad number, not as the unknown position of a fresh plane.
  nan.PositionMm = kNaN;
  EXPECT_EQ(CheckMeasurementPlane(nan), "axial position is not a finite number");
  nan.PositionSource = TPlanePositionSource::ppsUnknown;
  EXPECT_EQ(CheckMeasurementPlane(nan), "axial position is not a finite number; known position without a source");
}

TEST_F(DiffractionDataTest, Labels) {
  TMeasurementPlaneArray planes(3);
  InitMeasurementPlane(planes[0], "first");
  InitMeasurementPlane(planes[1], "");
  planes[1].FileName = "/data/night/extra_01.fits";
  InitMeasurementPlane(planes[2], "");
  // The label falls back from the name to the file name without its folder, then to the bare
  // number. Numbers start at 1 while the index starts at 0.
  EXPECT_EQ(PlaneLabel(planes, 0), "plane 1 \"first\"");
  EXPECT_EQ(PlaneLabel(planes, 1), "plane 2 \"extra_01.fits\"");
  EXPECT_EQ(PlaneLabel(planes, 2), "plane 3");
}

TEST_F(DiffractionDataTest, PlaneSetChecks) {
  struct Case {
    std::vector<double> z;
    bool ok;
    const char* errors;
    const char* warnings;
  } cases[] = {
      {{-2, -2, 2}, true, "", "1 plane(s) repeat an already used position (no new axial diversity)"},
      {{1.5, 1.5},
       false,
       "at least two different axial positions are required (2 planes, 1 position); repeated images of one position "
       "add no axial diversity",
       "1 plane(s) repeat an already used position (no new axial diversity)"},
      {{1.5, 1.5 + 5e-7},
       false,
       "at least two different axial positions are required (2 planes, 1 position); repeated images of one position "
       "add no axial diversity",
       "1 plane(s) repeat an already used position (no new axial diversity)"},
      {{-1, -2}, true, "", "all planes on one side of the focus (allowed; check the sign of the positions)"},
      {{-1, 0}, true, "", ""},
      {{-1, 2}, true, "", ""},
      {{2}, false, "at least two enabled planes are required (1 enabled)", ""},
  };
  // Errors and warnings are filled independently: {1.5, 1.5} fails for want of a second position
  // and also warns of the repeat. Positions 5e-7 mm apart count as one, so the comparison has a
  // tolerance. A plane at the focus next to one at -1 does not raise the one-sided warning.
  for (const Case& c : cases) {
    TMeasurementPlaneArray planes;
    for (double z : c.z) planes.push_back(GoodPlane(z));
    std::string errors, warnings;
    EXPECT_EQ(CheckMeasurementPlanes(planes, errors, warnings), c.ok);
    EXPECT_EQ(errors, c.errors);
    EXPECT_EQ(warnings, c.warnings);
  }
}

TEST_F(DiffractionDataTest, BrokenDisabledPlaneOnlyWarns) {
  // The third plane has no image, pitch or position and would fail the single-plane check, so the
  // call can succeed only if disabled planes are left out of it.
  TMeasurementPlaneArray planes{GoodPlane(-1), GoodPlane(1), TMeasurementPlane{}};
  InitMeasurementPlane(planes[2], "broken");
  // Has to follow InitMeasurementPlane, which enables the plane.
  planes[2].Enabled = false;
  std::string errors, warnings;
  EXPECT_TRUE(CheckMeasurementPlanes(planes, errors, warnings));
  EXPECT_EQ(errors, "");
  EXPECT_EQ(warnings, "1 disabled plane(s) ignored");
}

TEST_F(DiffractionDataTest, BrokenEnabledPlaneIsNamed) {
  TMeasurementPlaneArray planes{GoodPlane(-1), GoodPlane(1)};
  planes[1].Name = "ex";
  planes[1].PitchXUm = 0;
  std::string errors, warnings;
  EXPECT_FALSE(CheckMeasurementPlanes(planes, errors, warnings));
  // A fault in one enabled plane fails the whole set. The text is the label of the plane, the
  // message of its own check after a colon, and nothing about the good plane.
  EXPECT_EQ(errors, "plane 2 \"ex\": pixel pitch must be positive");
}

TEST_F(DiffractionDataTest, DefaultOptions) {
  TDiffractionOptions o;
  // Non-default values go in first, so that the checks below prove a real reset, including the
  // emptying of the coefficient list, and not just what the constructor left.
  o.BandNm = 5;
  o.StartCoefficients = {1, 2};
  DefaultDiffractionOptions(o);
  EXPECT_EQ(o.Order, 8);
  EXPECT_EQ(o.PixelSubsamples, 4);
  EXPECT_EQ(o.MinPad, 4);
  EXPECT_EQ(o.PupilEdgeSubsamples, 8);
  EXPECT_EQ(o.MaxIterations, 60);
  EXPECT_TRUE(o.FitShifts && o.UserWeights && o.FitBackground && o.EstimateGain && o.RemoveTilt && o.RemoveDefocus);
  EXPECT_FALSE(o.RemoveComa || o.RemoveAstigmatism || o.RemoveSpherical || o.Autocollimation || o.LeaveOneOut);
  EXPECT_EQ(o.Variance, TDiffractionVarianceModel::dvmBackground);
  EXPECT_EQ(o.Start, TDiffractionInitialization::dinAuto);
  EXPECT_EQ(o.OutputRadiusPx, 100);
  EXPECT_EQ(o.DiscScale, 1);
  EXPECT_EQ(o.ObstructionFromDiscs, 1);
  EXPECT_EQ(o.PupilShapeFromDiscs, 1);
  EXPECT_EQ(o.ObstructionOffsetFromDiscs, 1);
  EXPECT_EQ(o.AmplitudeOrder, 4);
  EXPECT_EQ(o.BandNm, 0.0);
  EXPECT_TRUE(o.StartCoefficients.empty());
  EXPECT_EQ(o.Propagation, 1);  // each plane at its true distance f + z
  EXPECT_FALSE(o.ExactDefocus);
}

TEST(DiffractionNotes, AppendNoteJoinsWithSemicolons) {
  std::string s;
  AppendNote(s, "");
  EXPECT_EQ(s, "");
  AppendNote(s, "a");
  AppendNote(s, "");
  // The empty note in between must not leave a second separator, which is why the result is "a; b"
  // and not "a; ; b".
  AppendNote(s, "b");
  EXPECT_EQ(s, "a; b");
  EXPECT_TRUE(IsFiniteValue(1.0));
  EXPECT_FALSE(IsFiniteValue(kNaN));
  EXPECT_FALSE(IsFiniteValue(-INFINITY));
}

}  // namespace
