// Sampling plan of the diffraction model: refusals and description texts.
#include <gtest/gtest.h>

#include "diffraction/DiffractionPropagation.h"
#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"
#include "tests/support/TestHelpers.h"

namespace {

// Checks the function that chooses pupil and FFT grids for propagating an aperture to detector
// planes near focus, together with the geometry helpers it rests on. The fixture holds one set of
// options, one plan and one reason text; a test changes the options, calls Build and then reads
// the plan after success or the reason after refusal. The options carry over from one Build to the
// next within a test, so the order of the assignments matters. Expected numbers follow from the
// geometry, with lengths in mm, detector sizes in um and wavelengths in nm.
class PropagationPlanTest : public ::testing::Test {
 protected:
  // The descriptions print decimals with the display separator, which is shared state, so it is
  // fixed to a point here and put back in TearDown.
  void SetUp() override {
    saved_ = DisplayDecimalSeparator();
    SetDisplayDecimalSeparator('.');
    DefaultPropagationOptions(options_);
  }
  void TearDown() override { SetDisplayDecimalSeparator(saved_); }
  // The centre is in pixel-centre coordinates: 100 pixels run from 0 to 99, centre 49.5. The
  // wavelength is not set, so the plane takes the one passed to Build.
  static TPlaneGeometry Plane(double z, int w = 100, int h = 100, double pitch = 5.0) {
    TPlaneGeometry g;
    g.Width = w;
    g.Height = h;
    g.PitchXUm = g.PitchYUm = pitch;
    g.CenterX = (w - 1) * 0.5;
    g.CenterY = (h - 1) * 0.5;
    g.PositionMm = z;
    return g;
  }
  bool Build(const TPlaneGeometryArray& planes, double a = 100, double f = 500, double lambda = 550) {
    return BuildPropagationPlan(a, f, lambda, planes, options_, plan_, reason_);
  }
  char saved_ = '.';
  TPropagationOptions options_;
  TPropagationPlan plan_;
  std::string reason_;
};

TEST_F(PropagationPlanTest, Defaults) {
  EXPECT_EQ(options_.Padding, 4);
  EXPECT_EQ(options_.FftLimit, 4096);
  EXPECT_EQ(options_.PixelSubsamples, 2);
  EXPECT_EQ(options_.CoverageMargin, 1.1);
  EXPECT_EQ(options_.FftSamplesPerPixel, 2.0);
  EXPECT_EQ(options_.Mode, 0);
}

// The field is lambda f / A per pupil sample, here 2.75 um. The 500 um detector is wider than the
// 400 um disc and with the 1.1 margin needs 550 um; 202 samples give 555.5 um.
TEST_F(PropagationPlanTest, DescriptionOfTwoPlanesAtFocalScale) {
  ASSERT_TRUE(Build({Plane(-2.0), Plane(2.0)})) << reason_;
  EXPECT_EQ(reason_, "");
  EXPECT_EQ(plan_.PupilSamples, 202);
  // 4 x 202 = 808 -> 810 = 2 x 3^4 x 5; the step is the field of 555.5 um over 810.
  EXPECT_EQ(plan_.FftSize, 810);
  const auto lines = Lines(plan_.Description);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "propagation focal scale (L = f, as DM); pupil 202 samples (0.4950 mm), FFT 810 (padding 4.01: smallest "
            "even 2-3-5 size >= 808 for padding 4 x pupil 202), pixel integration 2 x 2");
  EXPECT_EQ(lines[1],
            "  plane 1: z -2.0000 mm, FFT step 0.6858 um (7.29 per pixel), field 555.5 um for span 500.0 um (disc "
            "400.0 um), edge phase step 0.360 waves");
  EXPECT_EQ(lines[2],
            "  plane 2: z +2.0000 mm, FFT step 0.6858 um (7.29 per pixel), field 555.5 um for span 500.0 um (disc "
            "400.0 um), edge phase step 0.360 waves");
  // The power-of-two plan: 1024, and the protocol says so.
  options_.PowerOfTwoFft = true;
  ASSERT_TRUE(Build({Plane(-2.0), Plane(2.0)})) << reason_;
  EXPECT_EQ(plan_.FftSize, 1024);
  EXPECT_EQ(Lines(plan_.Description)[0],
            "propagation focal scale (L = f, as DM); pupil 202 samples (0.4950 mm), FFT 1024 (padding 5.07: power of "
            "two >= 808 for padding 4 x pupil 202), pixel integration 2 x 2");
  // A grid that is set is named as such.
  options_.FftSize = 900;
  // PowerOfTwoFft is still on: a grid that is set takes precedence over it, and 900 is accepted
  // although it is no power of two.
  ASSERT_TRUE(Build({Plane(-2.0), Plane(2.0)})) << reason_;
  EXPECT_NE(Lines(plan_.Description)[0].find("FFT 900 (padding 4.46: the grid set)"), std::string::npos);
  EXPECT_NE(plan_.Description.find("\r\n"), std::string::npos);
}

// Plane 1 sets the pupil: its 500 um disc exceeds the 360 um detector width, and 550 um at L = 897
// mm needs 168 samples. The FFT goes from 672 to 720 because 675, though a 2-3-5 product, is odd.
TEST_F(PropagationPlanTest, DescriptionOfAFresnelPlanWithAWavelengthAndRotation) {
  options_.Mode = 1;
  TPlaneGeometry a = Plane(-3.0, 80, 60, 4.5);
  TPlaneGeometry b = Plane(1.5, 80, 60, 4.5);
  b.CenterX = 30.0;
  b.CenterY = 25.0;
  b.Rotation = 0.3;
  b.WavelengthNm = 650;
  ASSERT_TRUE(Build({a, b}, 150, 900, 550)) << reason_;
  const auto lines = Lines(plan_.Description);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "propagation Fresnel (L = f + z); pupil 168 samples (0.8929 mm), FFT 720 (padding 4.29: smallest even "
            "2-3-5 size >= 672 for padding 4 x pupil 168), pixel integration 2 x 2");
  EXPECT_EQ(lines[1],
            "  plane 1: z -3.0000 mm, FFT step 0.7674 um (5.86 per pixel), field 552.6 um for span 500.0 um (disc "
            "500.0 um), edge phase step 0.452 waves");
  // The span is the full width of the rotated detector, 360 cos 0.3 + 270 sin 0.3 = 423.7 um, and
  // the shifted centre does not enter it. The field uses this plane's own 650 nm and L = 901.5 mm.
  EXPECT_EQ(lines[2],
            "  plane 2: z +1.5000 mm, FFT step 0.9115 um (4.94 per pixel), field 656.3 um for span 423.7 um (disc "
            "250.0 um), edge phase step 0.190 waves, wavelength 650 nm");
}

TEST_F(PropagationPlanTest, StepsFollowTheGeometry) {
  ASSERT_TRUE(Build({Plane(-1.0), Plane(1.5)}));
  // FFT step = lambda f / (U R); field = U x step.
  for (int i = 0; i < 2; ++i) {
    const double r = 100.0 / plan_.PupilSamples;
    // 550e-6 is the wavelength in mm and the factor 1000 turns the step into um. Both planes share
    // one step, since the focal scale uses L = f whatever the position.
    EXPECT_NEAR(plan_.FftStepUm[i], 550e-6 * 500 / (plan_.FftSize * r) * 1000, 1e-12);
    EXPECT_NEAR(plan_.FieldUm[i], plan_.FftStepUm[i] * plan_.FftSize, 1e-9);
    EXPECT_GE(plan_.FieldUm[i], 1.1 * plan_.SpanUm[i]);
    EXPECT_GE(plan_.SamplesPerPixel[i], 2.0);
  }
  EXPECT_NEAR(plan_.DiscUm[1], 1.5 * 100 / 500 * 1000, 1e-9);
}

TEST_F(PropagationPlanTest, Refusals) {
  EXPECT_FALSE(Build({}));
  EXPECT_EQ(reason_, "no planes");

  EXPECT_FALSE(Build({Plane(1.0)}, 0, 500, 550));
  EXPECT_EQ(reason_, "aperture, focal length and wavelength must be positive");

  TPlaneGeometry bad = Plane(1.0);
  bad.PitchYUm = 0;
  EXPECT_FALSE(Build({Plane(-1.0), bad}));
  EXPECT_EQ(reason_, "plane 2: invalid detector geometry or position");

  // A plane without an image, and one whose position is still unknown.
  TMeasurementPlane empty;
  InitMeasurementPlane(empty, "no image");
  // Pitch and position are valid here, so the missing image alone must cause the refusal.
  empty.PitchXUm = empty.PitchYUm = 5.0;
  SetPlanePosition(empty, 1.0, TPlanePositionSource::ppsExplicit, 0.0);
  TPlaneGeometry fromEmpty;
  PlaneGeometryFromPlane(fromEmpty, empty);
  EXPECT_FALSE(Build({Plane(-1.0), fromEmpty}));
  EXPECT_EQ(reason_, "plane 2: invalid detector geometry or position");
  EXPECT_FALSE(Build({Plane(NAN), Plane(1.0)}));
  EXPECT_EQ(reason_, "plane 1: invalid detector geometry or position");

  // A wavelength of 0 stands for the common one, so a negative value is needed to reach this
  // refusal.
  TPlaneGeometry wl = Plane(1.0);
  wl.WavelengthNm = -1;
  EXPECT_FALSE(Build({wl}));
  EXPECT_EQ(reason_, "plane 1: invalid wavelength");

  // At z = -f the Fresnel distance f + z is zero. The focal scale keeps L = f and passes that
  // check, but the disc is then 100 mm wide and needs about 40000 pupil samples, far above the FFT
  // limit.
  options_.Mode = 1;
  EXPECT_FALSE(Build({Plane(-500.0)}));
  EXPECT_EQ(reason_, "plane 1: position -500 mm is behind the exit pupil");
  options_.Mode = 0;
  EXPECT_FALSE(Build({Plane(-500.0)}));
  EXPECT_NE(reason_.find("exceeds the limit"), std::string::npos) << reason_;
}

TEST_F(PropagationPlanTest, SpectralBands) {
  options_.BandSamples = 4;
  options_.BandNm = 50;
  EXPECT_FALSE(Build({Plane(-1.0), Plane(1.0)}));
  EXPECT_EQ(reason_, "spectral band: odd number of samples and a width below the wavelength needed");
  options_.BandSamples = 3;
  options_.BandNm = 600;
  EXPECT_FALSE(Build({Plane(-1.0), Plane(1.0)}));
  EXPECT_EQ(reason_, "spectral band: odd number of samples and a width below the wavelength needed");
  // With one sample the band is off, so the 600 nm width still set from above is not checked.
  options_.BandSamples = 1;
  EXPECT_TRUE(Build({Plane(-1.0), Plane(1.0)}));
  EXPECT_EQ(plan_.FftStepUm.size(), 2u);

  options_.BandSamples = 3;
  options_.BandNm = 90;
  ASSERT_TRUE(Build({Plane(-1.0), Plane(1.0)})) << reason_;
  EXPECT_EQ(plan_.BandSamples, 3);
  EXPECT_EQ(plan_.EdgePhaseStep.size(), 6u);
  const auto lines = Lines(plan_.Description);
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[7], "  spectral band 90 nm, 3 wavelengths per plane");
  EXPECT_NE(lines[3].find(", wavelength 580 nm"), std::string::npos) << lines[3];
  EXPECT_NE(lines[5].find(", wavelength 520 nm"), std::string::npos) << lines[5];
}

TEST_F(PropagationPlanTest, ExpandedWavelengthsAreBandCentres) {
  TPlaneGeometryArray planes{Plane(-1.0), Plane(1.0)};
  planes[1].WavelengthNm = 600;
  TPlaneGeometryArray out;
  ExpandSpectralPlanes(out, planes, 500, 100, 5);
  ASSERT_EQ(out.size(), 10u);
  // A 100 nm band in five equal parts has centres 20 nm apart, listed from the middle outwards.
  // The middle sample keeps a plane's 0 unchanged; the others need a real value, built on the
  // common 500 nm or the plane's own 600 nm.
  const double offsets[5] = {0, 20, -20, 40, -40};
  for (int s = 0; s < 5; ++s) {
    EXPECT_DOUBLE_EQ(out[s * 2].WavelengthNm, s == 0 ? 0.0 : 500 + offsets[s]);
    EXPECT_DOUBLE_EQ(out[s * 2 + 1].WavelengthNm, 600 + offsets[s]);
  }
}

// The factor check comes before the size check: 1002 is also below 1024 but is refused for its
// factor 167. The accepted 1536 after a refusal shows that success clears the reason.
TEST_F(PropagationPlanTest, GridOverrides) {
  struct Case {
    int fft;
    bool ok;
    const char* reason;
  } cases[] = {
      {1000, false, "FFT grid 1000 too small: at least 1024 needed (padding 4 x pupil 256, 2 FFT samples per pixel)"},
      {1536, true, ""},
      {1250, true, ""},
      {1002, false, "FFT grid 1002 is not an even product of the factors 2, 3 and 5"},
      {1025, false, "FFT grid 1025 is not an even product of the factors 2, 3 and 5"},
      {8192, false,
       "FFT grid 8192 exceeds the limit 4096 (pupil 256 samples x padding 4); crop the images to the star, use "
       "binning or planes closer to focus"},
  };
  options_.PupilSamples = 256;
  for (const Case& c : cases) {
    options_.FftSize = c.fft;
    EXPECT_EQ(Build({Plane(-1.0), Plane(1.0)}), c.ok) << c.fft;
    EXPECT_EQ(reason_, c.reason);
  }
  EXPECT_TRUE(IsEvenSmooth235(750));
  EXPECT_TRUE(IsEvenSmooth235(1000));
  EXPECT_FALSE(IsEvenSmooth235(1));
  EXPECT_FALSE(IsEvenSmooth235(0));
  EXPECT_FALSE(IsEvenSmooth235(14));
}

TEST_F(PropagationPlanTest, PupilOverrides) {
  ASSERT_TRUE(Build({Plane(-2.0), Plane(2.0)}));
  EXPECT_EQ(plan_.PupilSamples, 202);
  // 150 samples give a field of only 412.5 um against the 550 um needed. An odd count such as 211
  // is accepted when set, while automatic counts are even.
  options_.PupilSamples = 150;
  EXPECT_FALSE(Build({Plane(-2.0), Plane(2.0)}));
  EXPECT_EQ(reason_,
            "pupil grid 150 samples too coarse: the FFT field must cover the ROI and the defocused disc of every "
            "plane, at least 202 samples needed (or crop the images / use planes closer to focus)");
  options_.PupilSamples = 211;
  ASSERT_TRUE(Build({Plane(-2.0), Plane(2.0)}));
  EXPECT_EQ(plan_.PupilSamples, 211);
  EXPECT_EQ(plan_.FftSize, 864);  // 4 x 211 = 844 -> 2^5 x 3^3
}

// Automatic grids hold 4 x the pupil with little to spare (even 2-3-5 sizes
// lie within a few percent of each other here); the power-of-two plan stays.
TEST_F(PropagationPlanTest, AutomaticGridsAreSmoothAndNearTheNeed) {
  // The 300 um detector alone needs about 120 samples, so the two small distances test the lower
  // bound of 128; at 1.7 and 2.9 mm the disc is wider than the detector and sets the count.
  for (double z : {0.3, 0.8, 1.7, 2.9}) {
    options_.PowerOfTwoFft = false;
    ASSERT_TRUE(Build({Plane(-z, 60, 60), Plane(z, 60, 60)})) << reason_;
    EXPECT_GE(plan_.PupilSamples, 128);
    EXPECT_EQ(plan_.PupilSamples % 2, 0);
    const int smooth = plan_.FftSize;
    EXPECT_TRUE(IsEvenSmooth235(smooth)) << smooth;
    EXPECT_GE(smooth, 4 * plan_.PupilSamples);
    EXPECT_LE(smooth, 4 * plan_.PupilSamples * 1.08) << smooth;
    options_.PowerOfTwoFft = true;
    ASSERT_TRUE(Build({Plane(-z, 60, 60), Plane(z, 60, 60)})) << reason_;
    EXPECT_EQ(plan_.FftSize & (plan_.FftSize - 1), 0) << plan_.FftSize;
    // Powers of two from 2 up are themselves even 2-3-5 sizes, so the smallest one that fits
    // cannot be below the smooth size.
    EXPECT_GE(plan_.FftSize, smooth);
  }
}

TEST_F(PropagationPlanTest, GeometryHelpers) {
  TPlaneGeometry g = Plane(1.0, 10, 20);
  g.MirrorX = true;
  g.Rotation = 0.5;
  double x, y;
  DetectorToFocal(g, 2.0, 1.0, x, y);
  // The mirror acts before the rotation: (2, 1) becomes (-2, 1) and is then turned by 0.5 rad. The
  // reverse order would change the signs of the sine terms.
  EXPECT_NEAR(x, -2.0 * std::cos(0.5) - std::sin(0.5), 1e-15);
  EXPECT_NEAR(y, -2.0 * std::sin(0.5) + std::cos(0.5), 1e-15);
  TPlaneGeometry flat = Plane(1.0, 10, 20, 2.0);
  // The second argument is the disc radius: 20 rows of 2 um give 40 um, more than a 10 um disc,
  // while radius 30 gives 60 um.
  EXPECT_DOUBLE_EQ(DetectorSpan(flat, 5.0), 40.0);
  EXPECT_DOUBLE_EQ(DetectorSpan(flat, 30.0), 60.0);
  EXPECT_EQ(PropagationDistance(1, 500, -2), 498);
  EXPECT_EQ(PropagationDistance(0, 500, -2), 500);

  TMeasurementPlane p;
  InitMeasurementPlane(p, "x");
  p.Image.Assign(40, 30, 0.0);
  p.PitchXUm = 3;
  p.CenterY = 7.5;
  TPlaneGeometry fromPlane;
  PlaneGeometryFromPlane(fromPlane, p);
  EXPECT_EQ(fromPlane.Width, 40);
  // A centre not set falls back to the middle of the image, (40 - 1) / 2, for each axis
  // separately; an unset position stays NaN, which the plan refuses.
  EXPECT_EQ(fromPlane.CenterX, 19.5);
  EXPECT_EQ(fromPlane.CenterY, 7.5);
  EXPECT_TRUE(std::isnan(fromPlane.PositionMm));
}

}  // namespace
