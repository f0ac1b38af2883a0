// Defocus planning: the worked telescope of the calculator (200 mm f/5, 2.9 um
// pixels, 555 nm) at several defocus values and orders, every refusal, the
// texts of the DM grid, the multi-plane planes it describes and their
// propagation plan.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "diffraction/DefocusPlanning.h"
#include "diffraction/DiffractionPropagation.h"
#include "diffraction/RoddierDm.h"
#include "imaging/TextFormat.h"

namespace {

// Sets the inputs that the worked numbers below rest on: f/5 from 1000 / 200, lambda N = 0.555 x 5
// = 2.775 um. The near-focus waves and the image size keep the defaults of the type, so a test
// that needs them sets them on the returned copy before it calls PlanDefocus.
TDefocusPlanInput Telescope(TDefocusMethod method, double w020, int order) {
  TDefocusPlanInput in;
  in.Method = method;
  in.ApertureMm = 200;
  in.FocalLengthMm = 1000;
  in.PixelSizeUm = 2.9;
  in.Binning = 1;
  in.WavelengthNm = 555;
  in.W020Waves = w020;
  in.ZernikeOrder = order;
  return in;
}

// A detector side whose five planes need an FFT grid beyond the propagation's limit.
constexpr int kNoFitSide = 3000;

// The planner's texts carry decimal numbers in the display separator, which stays set from one
// call to the next. SetUp puts it back to a point before each test, also for the parameterised
// fixtures derived from this one, so the literal texts below match whatever ran before.
class DefocusPlanningTest : public ::testing::Test {
 protected:
  void SetUp() override { SetDisplayDecimalSeparator('.'); }
};

// A square plane of the calculator: SIDE px of PITCH um, centred, at Z mm.
TPlaneGeometry Plane(double z, int side, double pitchUm) {
  // Rotation, mirroring and the plane's own wavelength stay at their defaults.
  TPlaneGeometry g;
  g.Width = g.Height = side;
  g.PitchXUm = g.PitchYUm = pitchUm;
  // Centre in pixel indices counted from 0: side 313 gives 156, a pixel centre, while the even
  // side 200 gives 99.5, the border between two pixels.
  g.CenterX = g.CenterY = (side - 1) / 2.0;
  g.PositionMm = z;
  return g;
}

// The propagation plan of the 200 mm f/5 telescope at 555 nm for PLANES with
// the default options; false with REASON when it does not fit.
bool TelescopePlan(const TPlaneGeometryArray& planes, TPropagationPlan& plan, std::string& reason) {
  // The options are filled with the defaults before use, and 200, 1000 and 555 repeat the values
  // set in Telescope. If one place changes, the other must follow, or the expected grids no longer
  // belong to the planned telescope.
  TPropagationOptions options;
  DefaultPropagationOptions(options);
  return BuildPropagationPlan(200, 1000, 555, planes, options, plan, reason);
}

// Builds the expected grid note. The plane count comes from the caller, since the note counts the
// detector planes handed in; the longest text with three full-width integers stays below the 128
// characters.
std::string MultiPlaneNote(const TPropagationPlan& p, int planes) {
  char note[128];
  std::snprintf(note, sizeof note, "Multi-plane FFT grid %d, pupil %d samples, %d planes", p.FftSize, p.PupilSamples,
                planes);
  return note;
}

// Compares two plane lists in order, so the planes must run from the most negative position
// through focus to the most positive one. Positions get a tolerance because they come out of a
// floating-point product; sides, pitches and centres must match exactly.
void ExpectSamePlanes(const TPlaneGeometryArray& got, const TPlaneGeometryArray& expected) {
  // A different count ends this helper before the loop could index past the end of the expected
  // list. ASSERT leaves only this function, so the caller still goes on to its own checks.
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i].PositionMm, expected[i].PositionMm, 1e-12) << i;
    EXPECT_EQ(got[i].Width, expected[i].Width) << i;
    EXPECT_EQ(got[i].Height, expected[i].Height) << i;
    EXPECT_EQ(got[i].PitchXUm, expected[i].PitchXUm) << i;
    EXPECT_EQ(got[i].PitchYUm, expected[i].PitchYUm) << i;
    EXPECT_EQ(got[i].CenterX, expected[i].CenterX) << i;
    EXPECT_EQ(got[i].CenterY, expected[i].CenterY) << i;
    // Orientation and wavelength are held against fixed values, not against the expected plane: a
    // planned plane is neither turned nor mirrored, and its wavelength stays 0 because the 555 nm
    // are passed to BuildPropagationPlan separately.
    EXPECT_EQ(got[i].Rotation, 0.0) << i;
    EXPECT_FALSE(got[i].MirrorX || got[i].MirrorY) << i;
    EXPECT_EQ(got[i].WavelengthNm, 0.0) << i;
  }
}

// The planning describes EXPECTEDPLANES and its grid note is their propagation plan.
void ExpectGridOfThePlanes(const TDefocusPlanInput& in, const TDefocusPlan& plan,
                           const TPlaneGeometryArray& expectedPlanes) {
  // The plan must be the result of a successful PlanDefocus on this same input, as the planes are
  // derived from both. The expected grid is then built from the hand-written planes, so a planner
  // that described wrong planes could not pass by agreeing with itself.
  ExpectSamePlanes(MultiPlanePlanningPlanes(in, plan), expectedPlanes);
  TPropagationPlan expected;
  std::string reason;
  ASSERT_TRUE(TelescopePlan(expectedPlanes, expected, reason)) << reason;
  EXPECT_EQ(plan.DmGridSize, expected.FftSize);
  EXPECT_EQ(plan.GridNote, MultiPlaneNote(expected, static_cast<int>(expectedPlanes.size())));
}

// Follows one input through every derived value. The disc is 3.33 mm / 5 / 2.9 um = 229.66 px, and
// the other pixel figures follow from it.
TEST_F(DefocusPlanningTest, WorkedSorCaseIsWithinTheModel) {
  TDefocusPlan plan;
  // The preset text shows that a successful call empties the error string.
  std::string error = "x";
  ASSERT_TRUE(PlanDefocus(Telescope(TDefocusMethod::dfmSOR, 30, 8), plan, error));
  EXPECT_EQ(error, "");
  EXPECT_DOUBLE_EQ(plan.FNumber, 5.0);
  EXPECT_DOUBLE_EQ(plan.EffectivePixelUm, 2.9);
  EXPECT_NEAR(plan.LambdaNUm, 2.775, 1e-12);
  EXPECT_NEAR(plan.PixelPerLambdaN, 2.9 / 2.775, 1e-12);
  // One side is 8 N^2 lambda W020 = 8 x 25 x 0.000555 mm x 30 = 3.33 mm; the travel covers both
  // sides of focus, hence twice that.
  EXPECT_NEAR(plan.OneSidedDefocusMm, 3.33, 1e-12);
  EXPECT_NEAR(plan.TotalTravelMm, 6.66, 1e-12);
  EXPECT_NEAR(plan.DiscDiameterPx, 229.655, 0.001);
  // The fraction agrees with 1 / sqrt(2 x 30) = 0.1291 of the radius; times the disc radius of
  // 114.8 px this gives the 14.82 px of the next check.
  EXPECT_NEAR(plan.EdgeBlurFraction, 0.1291, 0.0001);
  EXPECT_NEAR(plan.EdgeBlurPx, 14.82, 0.01);
  // F agrees with order^2 / (32 x W020) = 64 / 960 = 0.0667. That is below 0.2, so the factor
  // stays at exactly 1.
  EXPECT_NEAR(plan.AttenuationF, 0.0667, 0.0001);
  EXPECT_EQ(plan.AttenuationFactor, 1.0);
  // F = 0.2 alone would need only 64 / 6.4 = 10 waves for order 8; the expected 15 is the lower
  // bound that also appears in the small-defocus warning.
  EXPECT_EQ(plan.W020ForOrder, 15.0);
  // The defocus at which the disc would measure 200 px: 30 x 200 / 229.66 = 26.13 waves. It
  // exceeds the 15 waves needed for the order, so it decides.
  EXPECT_NEAR(plan.SuggestedW020, 26.13, 0.005);
  // No image size was given, so the side comes from the disc: 229.66 x 0.625 = 143.5, rounded up
  // to 144, then 2 x 144 + 25 = 313.
  EXPECT_EQ(plan.ImageSizePx, 313);
  EXPECT_EQ(plan.DmGridSize, 0);
  EXPECT_EQ(plan.NearDefocusMm, 0.0);
  EXPECT_EQ(plan.GridNote, "SOR: no FFT grid (Poisson equation on the disc pixels)");
  ASSERT_EQ(plan.Messages.size(), 1u);
  EXPECT_EQ(plan.Messages[0],
            "Recommended: W020 30 waves and the disc 230 px are within the range of the physical model (disc 200 - "
            "300 px, F_8 <= 0.2).");
  EXPECT_EQ(plan.Severity, 0);
}

// A third of the defocus gives a third of the disc, 76.55 px, and a side of 2 x 48 + 25 = 121. The
// blur grows to 1 / sqrt(20) = 22 %. Order 8 has F = 64 / 320 = 0.2, right at the limit, which
// still counts as acceptable: hence two messages and not three.
TEST_F(DefocusPlanningTest, SmallDefocusWarnsOfBlurAndSmallDisc) {
  TDefocusPlan plan;
  std::string error;
  ASSERT_TRUE(PlanDefocus(Telescope(TDefocusMethod::dfmSOR, 10, 8), plan, error));
  EXPECT_NEAR(plan.DiscDiameterPx, 76.55, 0.01);
  EXPECT_EQ(plan.ImageSizePx, 2 * 48 + 25);
  ASSERT_EQ(plan.Messages.size(), 2u);
  EXPECT_EQ(plan.Messages[0],
            "Warning: W020 10.0 < 15 waves: the Fresnel blur of the disc edge (22 % of the radius) attenuates zones, a "
            "turned edge and spherical aberration; use a larger defocus or the Multi-plane method");
  EXPECT_EQ(plan.Messages[1],
            "Warning: disc 77 px: few pixels across the pupil, high orders are lost; the model recommends >= 150 px, "
            "better 200 - 300 px (more defocus, a smaller pixel or no binning)");
  EXPECT_EQ(plan.Severity, 2);
}

// With order 20 at 30 waves F = 400 / 960 = 0.417, and the factor 0.85 - 0.8 x 0.417 = 0.517 is
// the 52 % of the text. The defocus for F = 0.2 is 400 / 6.4 = 62.5 waves; it is larger than the
// 26.13 waves for a 200 px disc and so becomes the suggestion.
TEST_F(DefocusPlanningTest, HighOrderIsAttenuated) {
  TDefocusPlan plan;
  std::string error;
  ASSERT_TRUE(PlanDefocus(Telescope(TDefocusMethod::dfmSOR, 30, 20), plan, error));
  EXPECT_NEAR(plan.AttenuationF, 0.41667, 1e-5);
  EXPECT_NEAR(plan.AttenuationFactor, 0.85 - 0.8 * 400.0 / 960.0, 1e-12);
  EXPECT_EQ(plan.W020ForOrder, 62.5);
  EXPECT_EQ(plan.SuggestedW020, 62.5);
  ASSERT_EQ(plan.Messages.size(), 1u);
  EXPECT_EQ(plan.Messages[0],
            "Note: F_20 = 0.42: order 20 is attenuated to about 52 %; W020 >= 62.5 waves gives F_20 <= 0.2");
  EXPECT_EQ(plan.Severity, 1);
}

// One case per grade boundary of the disc size and the attenuation.
struct TMessageCase {
  double w020;
  int order;
  double pixelUm;
  // Multiplies the pixel size: 2.9 um at binning 2 acts as 5.8 um and halves the disc in pixels.
  double binning;
  std::vector<std::string> messages;
  // 0 for a plan without objection, 1 when the gravest message is a note, 2 when there is a
  // warning.
  int severity;
};

// GoogleTest finds this overload through the argument's namespace and uses it to show the
// parameter of a failing case; without it the struct would be printed as raw bytes.
void PrintTo(const TMessageCase& c, std::ostream* os) {
  *os << "W020 " << c.w020 << " order " << c.order << " pixel " << c.pixelUm << " x " << c.binning;
}

// Joins the separator reset of the base fixture with GetParam, so the parameterised cases start
// from the same state as the plain tests.
class DefocusPlanningMessages : public DefocusPlanningTest, public ::testing::WithParamInterface<TMessageCase> {};

TEST_P(DefocusPlanningMessages, GivesTheGradedTexts) {
  const TMessageCase& c = GetParam();
  TDefocusPlanInput in = Telescope(TDefocusMethod::dfmSOR, c.w020, c.order);
  in.PixelSizeUm = c.pixelUm;
  in.Binning = c.binning;
  TDefocusPlan plan;
  std::string error;
  ASSERT_TRUE(PlanDefocus(in, plan, error)) << error;
  // Compares the whole list, so an additional message or a changed order fails as well as a
  // changed wording.
  EXPECT_EQ(plan.Messages, c.messages);
  EXPECT_EQ(plan.Severity, c.severity);
}

// The first case isolates the attenuation: its disc of 229.66 x 20 / 30 = 153 px is just above 150
// and 20 waves are above 15, so neither the size nor the blur adds a message. F = 400 / 640 =
// 0.625 is expected as 0.63, a half rounded up. The other two cases keep 30 waves and order 8 and
// change only the effective pixel, to 5.8 um and 1.45 um.
INSTANTIATE_TEST_SUITE_P(
    Grades, DefocusPlanningMessages,
    ::testing::Values(
        // Order 20 at 20 waves: F = 0.625 > 0.55. Disc 20 x 5.55 / 2.9 x ... = 153 px.
        TMessageCase{20,
                     20,
                     2.9,
                     1,
                     {"Warning: F_20 = 0.63: order 20 is strongly attenuated; W020 >= 62.5 waves "
                      "needed for F_20 <= 0.2"},
                     2},
        // Binning 2 at 30 waves: disc 114.8 px, a note.
        TMessageCase{30, 8, 2.9, 2, {"Note: disc 115 px: the model recommends >= 150 px, better 200 - 300 px"}, 1},
        // 1.45 um pixels at 30 waves: disc 459 px, a note on noise.
        TMessageCase{30,
                     8,
                     1.45,
                     1,
                     {"Note: disc 459 px: the signal per nanometre falls as 1/dz and the light "
                      "spreads over a larger area - more noise for the same exposure; 200 - 300 px "
                      "is enough (binning or less defocus)"},
                     1}));

struct TRefusal {
  // Key that the test body matches against its chain of comparisons; a key missing there would
  // leave the input valid, and the expected refusal would fail.
  const char* field;
  double value;
  const char* text;
};

void PrintTo(const TRefusal& r, std::ostream* os) { *os << r.field << " " << r.value; }

class DefocusPlanningRefusal : public DefocusPlanningTest, public ::testing::WithParamInterface<TRefusal> {};

// Spoils one field of a valid input per case. The multi-plane method with 2 near-focus waves is
// the base because the near-focus range is not enforced for SOR. For W020 = 0 the near value 2 is
// out of range too, so the expected sentence also fixes that the outer defocus is checked first.
TEST_P(DefocusPlanningRefusal, ClearsThePlanAndGivesTheSentence) {
  const TRefusal& r = GetParam();
  TDefocusPlanInput in = Telescope(TDefocusMethod::dfmMultiPlane, 30, 8);
  in.NearW020Waves = 2;
  // A std::string makes the comparisons below compare characters; two const char pointers would be
  // compared by address.
  const std::string field = r.field;
  if (field == "aperture") in.ApertureMm = r.value;
  if (field == "focal") in.FocalLengthMm = r.value;
  if (field == "pixel") in.PixelSizeUm = r.value;
  if (field == "binning") in.Binning = r.value;
  if (field == "wavelength") in.WavelengthNm = r.value;
  if (field == "w020") in.W020Waves = r.value;
  // The table holds doubles for all fields, so the integer ones are cast; the values used for them
  // are whole numbers.
  if (field == "order") in.ZernikeOrder = int(r.value);
  if (field == "near") in.NearW020Waves = r.value;
  if (field == "image") in.ImageSizePx = int(r.value);
  TDefocusPlan plan;
  // Leftovers of an earlier plan: a refusal must reset the caller's plan, not just leave it alone,
  // or old numbers would be shown beside the error.
  plan.FNumber = 99;
  plan.Messages = {"stale"};
  std::string error;
  EXPECT_FALSE(PlanDefocus(in, plan, error));
  EXPECT_EQ(error, r.text);
  EXPECT_EQ(plan.FNumber, 0.0);
  EXPECT_TRUE(plan.Messages.empty());
  EXPECT_EQ(plan.Severity, 0);
}

// NaN is listed because each ordered comparison with it is false: a check written as "value <= 0
// is refused" would let it through. Orders 1 and 21 lie directly outside the permitted range, and
// near = 30 equals the outer defocus, which shows that the upper end is excluded.
INSTANTIATE_TEST_SUITE_P(
    Inputs, DefocusPlanningRefusal,
    ::testing::Values(TRefusal{"aperture", 0, "Aperture must be greater than zero."},
                      TRefusal{"aperture", NAN, "Aperture must be greater than zero."},
                      TRefusal{"focal", -1, "Focal length must be greater than zero."},
                      TRefusal{"pixel", 0, "Pixel size must be greater than zero."},
                      TRefusal{"binning", 0, "Binning must be greater than zero."},
                      TRefusal{"wavelength", 0, "Wavelength must be greater than zero."},
                      TRefusal{"w020", 0, "The number of defocus waves must be greater than zero."},
                      TRefusal{"w020", NAN, "The number of defocus waves must be greater than zero."},
                      TRefusal{"order", 1, "The Zernike order must be from 2 to 20."},
                      TRefusal{"order", 21, "The Zernike order must be from 2 to 20."},
                      TRefusal{"near", 30, "The near-focus defocus must be from 0 to less than the outer defocus."},
                      TRefusal{"near", -0.5, "The near-focus defocus must be from 0 to less than the outer defocus."},
                      TRefusal{"image", -1, "The image size must not be negative."}));

// The same 30 near-focus waves that are refused for the multi-plane method are ignored for SOR:
// the plan succeeds and its near defocus stays 0.
TEST_F(DefocusPlanningTest, NearFocusEqualToOuterIsRefusedOnlyForMultiPlane) {
  TDefocusPlanInput in = Telescope(TDefocusMethod::dfmSOR, 30, 8);
  in.NearW020Waves = 30;
  TDefocusPlan plan;
  std::string error;
  EXPECT_TRUE(PlanDefocus(in, plan, error)) << error;
  EXPECT_EQ(plan.NearDefocusMm, 0.0);
}

TEST_F(DefocusPlanningTest, MultiPlaneWithoutNearPlanesGivesThreePlanes) {
  const TDefocusPlanInput in = Telescope(TDefocusMethod::dfmMultiPlane, 30, 8);
  TDefocusPlan plan;
  std::string error;
  ASSERT_TRUE(PlanDefocus(in, plan, error)) << error;
  // dz = 8 * 25 * 0.000555 * 30 = 3.33 mm, a disc of 3.33 / 5 / 0.0029 = 229.66 px,
  // a side of 2 * ceil(229.66 * 0.625) + 25 = 313 px; the focus plane takes the smallest side.
  const TPlaneGeometryArray expectedPlanes = {Plane(-3.33, 313, 2.9), Plane(0, 33, 2.9), Plane(3.33, 313, 2.9)};
  ExpectGridOfThePlanes(in, plan, expectedPlanes);
  // Only the first entry is graded and raises the severity to 1; the closing advice has no grade
  // word and follows in every multi-plane plan tested here.
  const std::vector<std::string> messages = {
      "Note: without near-focus planes the method uses the pair and the focus only; planes with W020 1 - 3 waves "
      "carry the strongest phase diversity",
      "judge the result by the reliability (sensitivity to the plane weights) and compare it with SOR / DM on the "
      "outer pair"};
  EXPECT_EQ(plan.Messages, messages);
  EXPECT_EQ(plan.Severity, 1);
}

TEST_F(DefocusPlanningTest, MultiPlaneWithNearPlanesAndCoarsePixels) {
  TDefocusPlanInput in = Telescope(TDefocusMethod::dfmMultiPlane, 30, 8);
  in.NearW020Waves = 2;
  in.PixelSizeUm = 3.0;
  in.Binning = 2;  // 6 um against lambda N / 2 = 1.3875 um
  // A given size replaces the derived one for all planes: the focus and near planes get 200 px
  // too, instead of the small sides their discs would need.
  in.ImageSizePx = 200;
  TDefocusPlan plan;
  std::string error;
  ASSERT_TRUE(PlanDefocus(in, plan, error)) << error;
  // The position is proportional to the waves: 3.33 x 2 / 30 = 0.222 mm. The near disc is then
  // 0.222 mm / 5 = 44.4 um, or 7.4 of the 6 um pixels.
  EXPECT_NEAR(plan.NearDefocusMm, 0.222, 1e-12);
  EXPECT_NEAR(plan.NearDiscPx, 0.222 / 5 * 1000 / 6.0, 1e-9);
  const TPlaneGeometryArray expectedPlanes = {Plane(-3.33, 200, 6), Plane(-0.222, 200, 6), Plane(0, 200, 6),
                                              Plane(0.222, 200, 6), Plane(3.33, 200, 6)};
  ExpectGridOfThePlanes(in, plan, expectedPlanes);
  // The pixel ratio is 6 / 1.3875 = 4.3. The missing near-plane note of the previous test shows
  // that 2 waves count as inside the range of 1 - 3.
  const std::vector<std::string> messages = {
      "Note: pixel 6.00 um = 4.3 x lambda N/2 (Nyquist 1.39 um): the planes near focus are undersampled and carry "
      "less information; a slower beam, a smaller pixel or no binning helps",
      "judge the result by the reliability (sensitivity to the plane weights) and compare it with SOR / DM on the "
      "outer pair"};
  EXPECT_EQ(plan.Messages, messages);
}

// A grid that does not fit is a warning and not a refusal: PlanDefocus still returns true with the
// optical values filled in, while the grid size is 0 and the note points to the messages.
TEST_F(DefocusPlanningTest, MultiPlaneNearPlanesOutsideTheBestRangeAndAGridThatDoesNotFit) {
  TDefocusPlanInput in = Telescope(TDefocusMethod::dfmMultiPlane, 10, 8);
  in.NearW020Waves = 0.5;
  in.ImageSizePx = kNoFitSide;
  TDefocusPlan plan;
  std::string error;
  ASSERT_TRUE(PlanDefocus(in, plan, error)) << error;
  // dz = 8 * 25 * 0.000555 * 10 = 1.11 mm, near 0.0555 mm; planes this large need
  // a grid beyond the propagation's limit.
  const TPlaneGeometryArray expectedPlanes = {Plane(-1.11, kNoFitSide, 2.9), Plane(-0.0555, kNoFitSide, 2.9),
                                              Plane(0, kNoFitSide, 2.9), Plane(0.0555, kNoFitSide, 2.9),
                                              Plane(1.11, kNoFitSide, 2.9)};
  // Only the planes are compared here, because ExpectGridOfThePlanes demands a propagation plan
  // that fits.
  ExpectSamePlanes(MultiPlanePlanningPlanes(in, plan), expectedPlanes);
  TPropagationPlan expected;
  std::string reason;
  // The failure is wanted for its reason: the planner has to pass on exactly this text in its
  // third message. The check that it is not empty keeps that comparison meaningful.
  ASSERT_FALSE(TelescopePlan(expectedPlanes, expected, reason));
  ASSERT_FALSE(reason.empty());
  EXPECT_EQ(plan.DmGridSize, 0);
  EXPECT_EQ(plan.GridNote, "Multi-plane FFT grid: does not fit (see the recommendation)");
  const std::vector<std::string> messages = {
      "Warning: W020 10.0 < 15 waves: no plane defines the pupil edge well and the SOR start is attenuated; use at "
      "least 15 waves for the outer planes",
      "Note: near-focus planes 0.5 waves: the strongest phase diversity is at W020 1 - 3 waves",
      "Warning: the Multi-plane grid does not fit: " + reason,
      "judge the result by the reliability (sensitivity to the plane weights) and compare it with SOR / DM on the "
      "outer pair"};
  EXPECT_EQ(plan.Messages, messages);
  EXPECT_EQ(plan.Severity, 2);
}

// Runs without the fixture and thus without the separator reset; the texts it compares or searches
// contain no decimal numbers.
TEST(DefocusPlanningGrid, MultiPlaneNoteIsThePropagationPlanOfThePlannedPlanes) {
  // The worked telescope at W020 30 with near-focus planes at 2 waves: the planes
  // of the disc sides (near: a disc of 0.222 / 5 / 0.0029 = 15.31 px, a side of
  // 2 * ceil(15.31 * 0.625) + 25 = 45 px; focus: the smallest side 33).
  TDefocusPlanInput in = Telescope(TDefocusMethod::dfmMultiPlane, 30, 8);
  in.NearW020Waves = 2;
  TDefocusPlan plan;
  std::string error;
  ASSERT_TRUE(PlanDefocus(in, plan, error)) << error;
  ExpectGridOfThePlanes(in, plan,
                        {Plane(-3.33, 313, 2.9), Plane(-0.222, 45, 2.9), Plane(0, 33, 2.9), Plane(0.222, 45, 2.9),
                         Plane(3.33, 313, 2.9)});
  for (const std::string& m : plan.Messages) EXPECT_EQ(m.find("not fit"), std::string::npos) << m;
}

// The DM grid of the worked telescope (image 313 px, pupil step 0.48915 mm after
// the field adjustment, precise grid max(1566, 4 x 417) -> 2048), a larger crop
// that needs the fast profile, and one too large for any automatic grid.
struct TDmGridCase {
  // 0 leaves the choice to the planner, which then takes the 313 px derived from the disc.
  int imageSizePx;
  int grid;
  const char* gridNote;
  std::vector<std::string> messages;
  int severity;
};

void PrintTo(const TDmGridCase& c, std::ostream* os) { *os << "image " << c.imageSizePx; }

class DefocusPlanningDmGrid : public DefocusPlanningTest, public ::testing::WithParamInterface<TDmGridCase> {};

// Expected in each DM case below because they use order 8; the test at order 12 shows where it
// ends.
const char* const kHighOrderNote =
    "Note: for high orders evaluate DM with the Zernike order >= 12 (the resolution is given by the pixels across the "
    "disc, not by the FFT grid)";

// Plans a DM evaluation for several crops and checks grid, profile and pupil step. The memory
// figure is overridden so that the chosen grid does not depend on the machine running the test.
TEST_P(DefocusPlanningDmGrid, ReportsTheGridADmFitWouldUse) {
  const TDmGridCase& c = GetParam();
  TDefocusPlanInput in = Telescope(TDefocusMethod::dfmDM, 30, 8);
  in.ImageSizePx = c.imageSizePx;
  TDefocusPlan plan;
  std::string error;
  // The largest image's grid takes some 2.4 GiB: a machine with that much free.
  SetDmGridMemoryMiBForTesting(65536);
  ASSERT_TRUE(PlanDefocus(in, plan, error)) << error;
  // The override outlasts the call, so it is withdrawn right after planning and before the
  // comparisons; later tests then plan without it.
  SetDmGridMemoryMiBForTesting(-1);
  EXPECT_EQ(plan.ImageSizePx, c.imageSizePx == 0 ? 313 : c.imageSizePx);
  EXPECT_EQ(plan.DmGridSize, c.grid);
  EXPECT_EQ(plan.GridNote, c.gridNote);
  EXPECT_EQ(plan.Messages, c.messages);
  EXPECT_EQ(plan.Severity, c.severity);
}

// The pupil steps agree with lambda f / (1.25 x image width): 313 px are 0.9077 mm, and 0.555 /
// 1.1346 = 0.4891 mm; 600 px give 0.2552 mm and 1200 px 0.1276 mm. A larger crop thus needs a
// finer step and more samples, which pushes the precise grid to 4096 and 8192, past its limit of
// 2048.
INSTANTIATE_TEST_SUITE_P(
    Images, DefocusPlanningDmGrid,
    ::testing::Values(
        TDmGridCase{
            0, 2048, "DM FFT grid 2048 (precise), pupil step 0.4891 mm, image 313 x 313 px", {kHighOrderNote}, 1},
        TDmGridCase{
            600,
            2048,
            "DM FFT grid 2048 (fast (precise grid 4096 > 2048)), pupil step 0.2552 mm, image 600 x 600 px",
            {"Note: the precise DM grid 4096 exceeds 2048 - the fast profile is used; a smaller image crop keeps "
             "the precise grid",
             kHighOrderNote},
            1},
        // A large image runs on the fast grid beyond the precise profile's limit.
        TDmGridCase{1200,
                    4096,
                    "DM FFT grid 4096 (fast (precise grid 8192 > 2048)), pupil step 0.1276 mm, image 1200 x 1200 px",
                    {"Note: the precise DM grid 8192 exceeds 2048 - the fast profile is used; a smaller image crop "
                     "keeps the precise grid",
                     kHighOrderNote},
                    1}));

// A plan that passes every check with a disc outside the best range is
// usable, and the verdict says where the best range is instead of claiming
// the disc lies within it.
TEST_F(DefocusPlanningTest, ADiscOutsideTheBestRangeIsCalledUsableNotWithinIt) {
  // 21 waves give a disc of 229.66 x 0.7 = 160.8 px: above the 150 px that would draw a note,
  // below the 200 px where the best range begins. Blur and attenuation pass too, as 21 is above 15
  // and F = 64 / 672 = 0.095.
  TDefocusPlan plan;
  std::string error;
  ASSERT_TRUE(PlanDefocus(Telescope(TDefocusMethod::dfmSOR, 21, 8), plan, error)) << error;
  ASSERT_EQ(plan.Severity, 0);
  ASSERT_LT(plan.DiscDiameterPx, 200);
  ASSERT_FALSE(plan.Messages.empty());
  // rfind with position 0 can match only at the start, so the result 0 means that the verdict
  // begins with this text.
  EXPECT_EQ(plan.Messages.back().rfind("Usable: W020 21 waves and the disc 161 px pass every check", 0), 0u)
      << plan.Messages.back();
  EXPECT_NE(plan.Messages.back().find("a disc of 200 - 300 px is best"), std::string::npos);
  for (const std::string& m : plan.Messages) EXPECT_EQ(m.find("are within the range"), std::string::npos) << m;
}

// F = 144 / 960 = 0.15 stays within 0.2, so order 12 brings no attenuation note either, and the
// positive verdict is the only message.
TEST_F(DefocusPlanningTest, DmAtOrderTwelveHasNoHighOrderNote) {
  TDefocusPlan plan;
  std::string error;
  ASSERT_TRUE(PlanDefocus(Telescope(TDefocusMethod::dfmDM, 30, 12), plan, error)) << error;
  ASSERT_EQ(plan.Messages.size(), 1u);
  EXPECT_EQ(plan.Messages[0].rfind("Recommended: W020 30 waves and the disc 230 px", 0), 0u) << plan.Messages[0];
  EXPECT_EQ(plan.Severity, 0);
}

// The method's enum value is the index into the name table, so a new or moved method must change
// both in the same way.
TEST_F(DefocusPlanningTest, MethodNamesInOrder) {
  EXPECT_STREQ(DefocusMethodNames[int(TDefocusMethod::dfmSOR)], "SOR (TIE, solution A)");
  EXPECT_STREQ(DefocusMethodNames[int(TDefocusMethod::dfmDM)], "DM (diffraction model of a pair)");
  EXPECT_STREQ(DefocusMethodNames[int(TDefocusMethod::dfmMultiPlane)], "Multi-plane diffraction");
}

TEST_F(DefocusPlanningTest, TextsUseTheDisplaySeparator) {
  // Set before planning, because the texts are formatted inside PlanDefocus and stored as finished
  // strings. The point is restored before the comparisons, so a failing one cannot leave the comma
  // behind for tests that do not use the fixture.
  SetDisplayDecimalSeparator(',');
  TDefocusPlan plan;
  std::string error;
  ASSERT_TRUE(PlanDefocus(Telescope(TDefocusMethod::dfmSOR, 30, 20), plan, error));
  SetDisplayDecimalSeparator('.');
  ASSERT_EQ(plan.Messages.size(), 1u);
  EXPECT_EQ(plan.Messages[0],
            "Note: F_20 = 0,42: order 20 is attenuated to about 52 %; W020 >= 62,5 waves gives F_20 <= 0,2");
}

}  // namespace
