// Defocus planning: the worked telescope of the calculator (200 mm f/5, 2.9 um
// pixels, 555 nm) at several defocus values and orders, every refusal, the
// texts of the DM grid and the multi-plane planes handed to the planner.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "imaging/TextFormat.h"
#include "diffraction/DefocusPlanning.h"

namespace {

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

class DefocusPlanningTest : public ::testing::Test {
 protected:
  void SetUp() override { SetDisplayDecimalSeparator('.'); }
  void TearDown() override { SetMultiPlaneGridPlanner(nullptr); }
};

TEST_F(DefocusPlanningTest, WorkedSorCaseIsWithinTheModel) {
  TDefocusPlan plan;
  std::string error = "x";
  ASSERT_TRUE(PlanDefocus(Telescope(TDefocusMethod::dfmSOR, 30, 8), plan, error));
  EXPECT_EQ(error, "");
  EXPECT_DOUBLE_EQ(plan.FNumber, 5.0);
  EXPECT_DOUBLE_EQ(plan.EffectivePixelUm, 2.9);
  EXPECT_NEAR(plan.LambdaNUm, 2.775, 1e-12);
  EXPECT_NEAR(plan.PixelPerLambdaN, 2.9 / 2.775, 1e-12);
  EXPECT_NEAR(plan.OneSidedDefocusMm, 3.33, 1e-12);
  EXPECT_NEAR(plan.TotalTravelMm, 6.66, 1e-12);
  EXPECT_NEAR(plan.DiscDiameterPx, 229.655, 0.001);
  EXPECT_NEAR(plan.EdgeBlurFraction, 0.1291, 0.0001);
  EXPECT_NEAR(plan.EdgeBlurPx, 14.82, 0.01);
  EXPECT_NEAR(plan.AttenuationF, 0.0667, 0.0001);
  EXPECT_EQ(plan.AttenuationFactor, 1.0);
  EXPECT_EQ(plan.W020ForOrder, 15.0);
  EXPECT_NEAR(plan.SuggestedW020, 26.13, 0.005);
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
  double binning;
  std::vector<std::string> messages;
  int severity;
};

void PrintTo(const TMessageCase& c, std::ostream* os) { *os << "W020 " << c.w020 << " order " << c.order << " pixel " << c.pixelUm << " x " << c.binning; }

class DefocusPlanningMessages : public DefocusPlanningTest, public ::testing::WithParamInterface<TMessageCase> {};

TEST_P(DefocusPlanningMessages, GivesTheGradedTexts) {
  const TMessageCase& c = GetParam();
  TDefocusPlanInput in = Telescope(TDefocusMethod::dfmSOR, c.w020, c.order);
  in.PixelSizeUm = c.pixelUm;
  in.Binning = c.binning;
  TDefocusPlan plan;
  std::string error;
  ASSERT_TRUE(PlanDefocus(in, plan, error)) << error;
  EXPECT_EQ(plan.Messages, c.messages);
  EXPECT_EQ(plan.Severity, c.severity);
}

INSTANTIATE_TEST_SUITE_P(
    Grades, DefocusPlanningMessages,
    ::testing::Values(
        // Order 20 at 20 waves: F = 0.625 > 0.55. Disc 20 x 5.55 / 2.9 x ... = 153 px.
        TMessageCase{20, 20, 2.9, 1, {"Warning: F_20 = 0.63: order 20 is strongly attenuated; W020 >= 62.5 waves "
                                      "needed for F_20 <= 0.2"}, 2},
        // Binning 2 at 30 waves: disc 114.8 px, a note.
        TMessageCase{30, 8, 2.9, 2, {"Note: disc 115 px: the model recommends >= 150 px, better 200 - 300 px"}, 1},
        // 1.45 um pixels at 30 waves: disc 459 px, a note on noise.
        TMessageCase{30, 8, 1.45, 1, {"Note: disc 459 px: the signal per nanometre falls as 1/dz and the light "
                                      "spreads over a larger area - more noise for the same exposure; 200 - 300 px "
                                      "is enough (binning or less defocus)"}, 1}));

struct TRefusal {
  const char* field;
  double value;
  const char* text;
};

void PrintTo(const TRefusal& r, std::ostream* os) { *os << r.field << " " << r.value; }

class DefocusPlanningRefusal : public DefocusPlanningTest, public ::testing::WithParamInterface<TRefusal> {};

TEST_P(DefocusPlanningRefusal, ClearsThePlanAndGivesTheSentence) {
  const TRefusal& r = GetParam();
  TDefocusPlanInput in = Telescope(TDefocusMethod::dfmMultiPlane, 30, 8);
  in.NearW020Waves = 2;
  const std::string field = r.field;
  if (field == "aperture") in.ApertureMm = r.value;
  if (field == "focal") in.FocalLengthMm = r.value;
  if (field == "pixel") in.PixelSizeUm = r.value;
  if (field == "binning") in.Binning = r.value;
  if (field == "wavelength") in.WavelengthNm = r.value;
  if (field == "w020") in.W020Waves = r.value;
  if (field == "order") in.ZernikeOrder = int(r.value);
  if (field == "near") in.NearW020Waves = r.value;
  if (field == "image") in.ImageSizePx = int(r.value);
  TDefocusPlan plan;
  plan.FNumber = 99;
  plan.Messages = {"stale"};
  std::string error;
  EXPECT_FALSE(PlanDefocus(in, plan, error));
  EXPECT_EQ(error, r.text);
  EXPECT_EQ(plan.FNumber, 0.0);
  EXPECT_TRUE(plan.Messages.empty());
  EXPECT_EQ(plan.Severity, 0);
}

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

TEST_F(DefocusPlanningTest, NearFocusEqualToOuterIsRefusedOnlyForMultiPlane) {
  TDefocusPlanInput in = Telescope(TDefocusMethod::dfmSOR, 30, 8);
  in.NearW020Waves = 30;
  TDefocusPlan plan;
  std::string error;
  EXPECT_TRUE(PlanDefocus(in, plan, error)) << error;
  EXPECT_EQ(plan.NearDefocusMm, 0.0);
}

// The planner of the test records the planes it was given.
std::vector<TPlannedPlane> gSeenPlanes;
bool RecordingPlanner(double apertureMm, double focalLengthMm, double wavelengthNm,
                      const std::vector<TPlannedPlane>& planes, int& fftSize, int& pupilSamples, std::string& reason) {
  EXPECT_EQ(apertureMm, 200.0);
  EXPECT_EQ(focalLengthMm, 1000.0);
  EXPECT_EQ(wavelengthNm, 555.0);
  gSeenPlanes = planes;
  fftSize = 1280;
  pupilSamples = 160;
  reason.clear();
  return true;
}
bool RefusingPlanner(double, double, double, const std::vector<TPlannedPlane>&, int& fftSize, int&,
                     std::string& reason) {
  fftSize = 7;
  reason = "FFT grid 9000 exceeds the limit 4096 (pupil 600 samples x padding 4); crop the images";
  return false;
}

TEST_F(DefocusPlanningTest, MultiPlaneWithoutNearPlanesGivesThreePlanes) {
  SetMultiPlaneGridPlanner(RecordingPlanner);
  gSeenPlanes.clear();
  TDefocusPlan plan;
  std::string error;
  ASSERT_TRUE(PlanDefocus(Telescope(TDefocusMethod::dfmMultiPlane, 30, 8), plan, error)) << error;
  ASSERT_EQ(gSeenPlanes.size(), 3u);
  const double positions[] = {-3.33, 0.0, 3.33};
  const int sides[] = {313, 33, 313};  // the focus plane takes the smallest side
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(gSeenPlanes[size_t(i)].PositionMm, positions[i], 1e-12) << i;
    EXPECT_EQ(gSeenPlanes[size_t(i)].Width, sides[i]) << i;
    EXPECT_EQ(gSeenPlanes[size_t(i)].Height, sides[i]) << i;
    EXPECT_EQ(gSeenPlanes[size_t(i)].PitchXUm, 2.9);
    EXPECT_EQ(gSeenPlanes[size_t(i)].PitchYUm, 2.9);
    EXPECT_EQ(gSeenPlanes[size_t(i)].CentreX, (sides[i] - 1) / 2.0);
  }
  EXPECT_EQ(plan.DmGridSize, 1280);
  EXPECT_EQ(plan.GridNote, "Multi-plane FFT grid 1280, pupil 160 samples, 3 planes");
  const std::vector<std::string> expected = {
      "Note: without near-focus planes the method uses the pair and the focus only; planes with W020 1 - 3 waves "
      "carry the strongest phase diversity",
      "judge the result by the reliability (sensitivity to the plane weights) and compare it with SOR / DM on the "
      "outer pair"};
  EXPECT_EQ(plan.Messages, expected);
  EXPECT_EQ(plan.Severity, 1);
}

TEST_F(DefocusPlanningTest, MultiPlaneWithNearPlanesAndCoarsePixels) {
  SetMultiPlaneGridPlanner(RecordingPlanner);
  TDefocusPlanInput in = Telescope(TDefocusMethod::dfmMultiPlane, 30, 8);
  in.NearW020Waves = 2;
  in.PixelSizeUm = 3.0;
  in.Binning = 2;  // 6 um against lambda N / 2 = 1.3875 um
  in.ImageSizePx = 200;
  TDefocusPlan plan;
  std::string error;
  ASSERT_TRUE(PlanDefocus(in, plan, error)) << error;
  EXPECT_NEAR(plan.NearDefocusMm, 0.222, 1e-12);
  EXPECT_NEAR(plan.NearDiscPx, 0.222 / 5 * 1000 / 6.0, 1e-9);
  ASSERT_EQ(gSeenPlanes.size(), 5u);
  const double positions[] = {-3.33, -0.222, 0.0, 0.222, 3.33};
  for (int i = 0; i < 5; ++i) {
    EXPECT_NEAR(gSeenPlanes[size_t(i)].PositionMm, positions[i], 1e-12) << i;
    EXPECT_EQ(gSeenPlanes[size_t(i)].Width, 200) << i;
    EXPECT_EQ(gSeenPlanes[size_t(i)].PitchXUm, 6.0) << i;
  }
  EXPECT_EQ(plan.GridNote, "Multi-plane FFT grid 1280, pupil 160 samples, 5 planes");
  const std::vector<std::string> expected = {
      "Note: pixel 6.00 um = 4.3 x lambda N/2 (Nyquist 1.39 um): the planes near focus are undersampled and carry "
      "less information; a slower beam, a smaller pixel or no binning helps",
      "judge the result by the reliability (sensitivity to the plane weights) and compare it with SOR / DM on the "
      "outer pair"};
  EXPECT_EQ(plan.Messages, expected);
}

TEST_F(DefocusPlanningTest, MultiPlaneNearPlanesOutsideTheBestRangeAndAGridThatDoesNotFit) {
  SetMultiPlaneGridPlanner(RefusingPlanner);
  TDefocusPlanInput in = Telescope(TDefocusMethod::dfmMultiPlane, 10, 8);
  in.NearW020Waves = 0.5;
  TDefocusPlan plan;
  std::string error;
  ASSERT_TRUE(PlanDefocus(in, plan, error)) << error;
  EXPECT_EQ(plan.DmGridSize, 0);
  EXPECT_EQ(plan.GridNote, "Multi-plane FFT grid: does not fit (see the recommendation)");
  const std::vector<std::string> expected = {
      "Warning: W020 10.0 < 15 waves: no plane defines the pupil edge well and the SOR start is attenuated; use at "
      "least 15 waves for the outer planes",
      "Note: near-focus planes 0.5 waves: the strongest phase diversity is at W020 1 - 3 waves",
      "Warning: the Multi-plane grid does not fit: FFT grid 9000 exceeds the limit 4096 (pupil 600 samples x padding "
      "4); crop the images",
      "judge the result by the reliability (sensitivity to the plane weights) and compare it with SOR / DM on the "
      "outer pair"};
  EXPECT_EQ(plan.Messages, expected);
  EXPECT_EQ(plan.Severity, 2);
}

TEST_F(DefocusPlanningTest, MultiPlaneWithoutAPlannerSaysSo) {
  // The pair pipeline used without the multi-plane subsystem (whose unit registers the planner).
  SetMultiPlaneGridPlanner(nullptr);
  TDefocusPlanInput in = Telescope(TDefocusMethod::dfmMultiPlane, 30, 8);
  in.NearW020Waves = 2;
  TDefocusPlan plan;
  std::string error;
  ASSERT_TRUE(PlanDefocus(in, plan, error)) << error;
  EXPECT_EQ(plan.DmGridSize, 0);
  ASSERT_EQ(plan.Messages.size(), 2u);
  EXPECT_EQ(plan.Messages[0],
            "Warning: the Multi-plane grid does not fit: no multi-plane propagation planner is registered (the "
            "diffraction subsystem was not started)");
}

// The DM grid of the worked telescope (image 313 px, pupil step 0.48915 mm after
// the field adjustment, precise grid max(1566, 4 x 417) -> 2048), a larger crop
// that needs the fast profile, and one too large for any automatic grid.
struct TDmGridCase {
  int imageSizePx;
  int grid;
  const char* gridNote;
  std::vector<std::string> messages;
  int severity;
};

void PrintTo(const TDmGridCase& c, std::ostream* os) { *os << "image " << c.imageSizePx; }

class DefocusPlanningDmGrid : public DefocusPlanningTest, public ::testing::WithParamInterface<TDmGridCase> {};

const char* const kHighOrderNote =
    "Note: for high orders evaluate DM with the Zernike order >= 12 (the resolution is given by the pixels across the "
    "disc, not by the FFT grid)";

TEST_P(DefocusPlanningDmGrid, ReportsTheGridADmFitWouldUse) {
  const TDmGridCase& c = GetParam();
  TDefocusPlanInput in = Telescope(TDefocusMethod::dfmDM, 30, 8);
  in.ImageSizePx = c.imageSizePx;
  TDefocusPlan plan;
  std::string error;
  ASSERT_TRUE(PlanDefocus(in, plan, error)) << error;
  EXPECT_EQ(plan.ImageSizePx, c.imageSizePx == 0 ? 313 : c.imageSizePx);
  EXPECT_EQ(plan.DmGridSize, c.grid);
  EXPECT_EQ(plan.GridNote, c.gridNote);
  EXPECT_EQ(plan.Messages, c.messages);
  EXPECT_EQ(plan.Severity, c.severity);
}

INSTANTIATE_TEST_SUITE_P(
    Images, DefocusPlanningDmGrid,
    ::testing::Values(
        TDmGridCase{0, 2048, "DM FFT grid 2048 (precise), pupil step 0.4891 mm, image 313 x 313 px", {kHighOrderNote}, 1},
        TDmGridCase{600, 2048, "DM FFT grid 2048 (fast (precise grid 4096 > 2048)), pupil step 0.2552 mm, image 600 x 600 px",
                    {"Note: the precise DM grid 4096 exceeds 2048 - the fast profile is used; a smaller image crop keeps "
                     "the precise grid",
                     kHighOrderNote},
                    1},
        TDmGridCase{1200, 0, "DM FFT grid: does not fit (see the recommendation)",
                    {"Warning: the DM grid does not fit: FFT grid 8192 too small or >2048 (also with the fast "
                     "profile); crop images, reduce binning, adjust geometry or set the manual grid 4096.",
                     kHighOrderNote},
                    2}));

// A plan that passes every check with a disc outside the best range is
// usable, and the verdict says where the best range is instead of claiming
// the disc lies within it.
TEST_F(DefocusPlanningTest, ADiscOutsideTheBestRangeIsCalledUsableNotWithinIt) {
  TDefocusPlan plan;
  std::string error;
  ASSERT_TRUE(PlanDefocus(Telescope(TDefocusMethod::dfmSOR, 21, 8), plan, error)) << error;
  ASSERT_EQ(plan.Severity, 0);
  ASSERT_LT(plan.DiscDiameterPx, 200);
  ASSERT_FALSE(plan.Messages.empty());
  EXPECT_EQ(plan.Messages.back().rfind("Usable: W020 21 waves and the disc 161 px pass every check", 0), 0u)
      << plan.Messages.back();
  EXPECT_NE(plan.Messages.back().find("a disc of 200 - 300 px is best"), std::string::npos);
  for (const std::string& m : plan.Messages) EXPECT_EQ(m.find("are within the range"), std::string::npos) << m;
}

TEST_F(DefocusPlanningTest, DmAtOrderTwelveHasNoHighOrderNote) {
  TDefocusPlan plan;
  std::string error;
  ASSERT_TRUE(PlanDefocus(Telescope(TDefocusMethod::dfmDM, 30, 12), plan, error)) << error;
  ASSERT_EQ(plan.Messages.size(), 1u);
  EXPECT_EQ(plan.Messages[0].rfind("Recommended: W020 30 waves and the disc 230 px", 0), 0u) << plan.Messages[0];
  EXPECT_EQ(plan.Severity, 0);
}

TEST_F(DefocusPlanningTest, MethodNamesInOrder) {
  EXPECT_STREQ(DefocusMethodNames[int(TDefocusMethod::dfmSOR)], "SOR (TIE, solution A)");
  EXPECT_STREQ(DefocusMethodNames[int(TDefocusMethod::dfmDM)], "DM (diffraction model of a pair)");
  EXPECT_STREQ(DefocusMethodNames[int(TDefocusMethod::dfmMultiPlane)], "Multi-plane diffraction");
}

TEST_F(DefocusPlanningTest, TextsUseTheDisplaySeparator) {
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
