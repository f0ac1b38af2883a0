/*
 * Checks how a measurement is graded for reliability and how raw images yield warnings that can
 * feed the grade. The input record starts from InitReliabilityInput, a test changes a few fields,
 * and GradeReliability lowers the grade from 3 (HIGH) towards 0 (LOW) as findings turn up, while
 * ReliabilityText joins the grade name and the reasons. The image tests cover a chain:
 * FullScaleLevel finds the saturation level, CountClippedDiscPixels counts pixels at it inside the
 * mask, and ClippedDiscWarning turns the counts of both sides into text. Identical images are
 * caught separately.
 */
#include "roddier/MeasurementReliability.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Starts from the initial state, so the tests state just the fields that matter to them. The mode
// selects the rules: 1 a single pair, 2 several pairs, 3 stars, 4 planes.
TRoddierReliabilityInput Input(int mode) {
  TRoddierReliabilityInput in;
  InitReliabilityInput(in, mode);
  return in;
}

TEST(Reliability, InitialInput) {
  TRoddierReliabilityInput in;
  // Set to other values first, to prove that the initialiser overwrites a used record and does not
  // merely rely on fresh defaults.
  in.Accepted = 9;
  in.ExtraWarning1 = "x";
  InitReliabilityInput(in, 2);
  EXPECT_EQ(in.Mode, 2);
  EXPECT_EQ(in.Accepted, 0);
  EXPECT_EQ(in.ExtraWarning1, "");
  // Figures not yet measured are NaN, not 0, since a spread or residual of 0 would read as a
  // perfect result.
  EXPECT_TRUE(std::isnan(in.RmsNm) && std::isnan(in.RmsSpreadNm) && std::isnan(in.SorResidual));
  EXPECT_EQ(in.ResidualLimit, 0.001);
}

TEST(Reliability, GradeTable) {
  struct TCase {
    TRoddierReliabilityInput in;
    // Null marks a row whose longer text is put together and compared after the loop.
    const char* text;
  };
  // Builds a table row in one expression: takes the initial input for the mode, lets the lambda
  // edit it and returns the copy.
  auto with = [](int mode, auto edit) {
    TRoddierReliabilityInput in = Input(mode);
    edit(in);
    return in;
  };
  const char* single =
      "single pair: no uncertainty and no repeatability check - measure >= 5 pairs and combine them in MultiFrame";
  const TCase cases[] = {
      {with(1, [](auto& i) { i.SorResidual = 0.0005; }), nullptr},
      {with(1, [](auto& i) { i.SorResidual = 0.002; }), nullptr},
      {with(2,
            [](auto& i) {
              // No finding applies: 8 accepted, 2 rejected, and a spread of 5 nm is below 25 % of
              // 40 nm, which is 10 nm.
              i.Accepted = 8;
              i.Total = 10;
              i.RmsNm = 40;
              i.RmsSpreadNm = 5;
            }),
       "HIGH - repeatable measurement without warnings"},
      {with(2,
            [](auto& i) {
              i.Accepted = 8;
              i.Total = 10;
              i.RmsNm = 40;
              // 12 nm exceeds the 10 nm allowed for an RMS of 40 nm, which costs one grade.
              i.RmsSpreadNm = 12;
            }),
       "NORMAL - pairs differ: 95 % interval of the RMS 12.0 nm (more than 25 % of 40.0 nm)"},
      {with(2,
            [](auto& i) {
              // Two findings at once: fewer than 5 accepted, and 10 - 3 = 7 rejected against 3.
              // Both reasons are listed in the text.
              i.Accepted = 3;
              i.Total = 10;
              i.RmsNm = 40;
              i.RmsSpreadNm = 5;
            }),
       "LIMITED - 3 accepted pairs: wide uncertainty, >= 5 pairs recommended; more pairs rejected (7) than "
       "accepted (3)"},
      {with(2,
            [](auto& i) {
              i.Accepted = 0;
              i.Total = 10;
            }),
       "LOW - no accepted pair; more pairs rejected (10) than accepted (0)"},
      {with(2, [](auto& i) { i.Accepted = 1; }), "NORMAL - one accepted pair: no repeatability check"},
      {with(3,
            [](auto& i) {
              i.Accepted = 4;
              i.Total = 4;
              // Analysis warnings do not count for stars; this text must not appear among the
              // reasons.
              i.AnalysisWarnings = "ignored";
            }),
       "NORMAL - 4 solved star(s): >= 5 recommended"},
      {with(3,
            [](auto& i) {
              // 5 solved stars are enough in number, but 12 - 5 = 7 failed, more than were solved.
              i.Accepted = 5;
              i.Total = 12;
              i.RmsNm = 30;
              i.RmsSpreadNm = 1;
            }),
       "LIMITED - more selected stars failed (7) than solved (5)"},
      {with(3, [](auto& i) { i.Accepted = 0; }), "LOW - no solved star"},
      {with(4,
            [](auto& i) {
              i.Accepted = 5;
              // Five planes at two positions are still too few: the count of distinct positions is
              // judged as well as the count of planes.
              i.DistinctPositions = 2;
            }),
       "NORMAL - 5 planes at 2 positions: >= 3 planes at different positions recommended"},
      {with(4,
            [](auto& i) {
              i.Accepted = 5;
              i.DistinctPositions = 5;
              // The mixed case shows that the phrase is found regardless of capitals. It replaces
              // the general "warnings of the analysis" reason and forces LOW; the two rows below
              // show the milder outcomes for other texts.
              i.AnalysisWarnings = "Result Unreliable here";
            }),
       "LOW - plane-weight check of the solver: result unreliable"},
      {with(4,
            [](auto& i) {
              i.Accepted = 5;
              i.DistinctPositions = 5;
              i.AnalysisWarnings = "reliability: low weight";
            }),
       "LIMITED - plane-weight check of the solver: caution"},
      {with(4,
            [](auto& i) {
              i.Accepted = 5;
              i.DistinctPositions = 5;
              i.AnalysisWarnings = "drift";
            }),
       "NORMAL - warnings of the analysis: drift"},
      {with(4, [](auto& i) { i.Accepted = 0; }), "LOW - no plane fitted"},
      {with(0, [](auto&) {}), "LOW - no result"},
      {with(7, [](auto&) {}), "HIGH - repeatable measurement without warnings"},
      {with(7,
            [](auto& i) {
              // Mode 7 has no rules of its own and stays HIGH without warnings, so this row shows
              // the effect of the warnings alone and their order in the text.
              i.ExtraWarning1 = "w1";
              i.ExtraWarning2 = "w2";
              i.InputWarnings = "hot pixels";
            }),
       "LIMITED - w1; w2; input: hot pixels"},
  };
  for (const TCase& c : cases) {
    if (c.text) {
      EXPECT_EQ(ReliabilityText(c.in), c.text);
    }
  }
  // The residual 0.0005 is below the limit of 0.001, so the single-pair reason stands alone; 0.002
  // in the next check exceeds it and adds a second reason and a lower grade.
  EXPECT_EQ(ReliabilityText(cases[0].in), std::string("NORMAL - ") + single);
  EXPECT_EQ(ReliabilityText(cases[1].in),
            std::string("LIMITED - ") + single + "; SOR not converged (relative residual 2.0E-003)");
  // A spread that is not available counts as too large.
  TRoddierReliabilityInput nan = Input(2);
  // RmsNm and RmsSpreadNm stay NaN. Comparisons with NaN are false, so a plain "spread > limit"
  // test would pass this input as repeatable.
  nan.Accepted = 6;
  std::vector<std::string> reasons;
  EXPECT_EQ(GradeReliability(nan, &reasons), 2);
  ASSERT_EQ(reasons.size(), 1u);
  EXPECT_EQ(reasons[0].rfind("pairs differ: 95 % interval of the RMS ", 0), 0u);
  // The grade only falls; the order of findings does not matter for it.
  TRoddierReliabilityInput two = Input(1);
  // A single pair is NORMAL already; the extra warning must take it down to LIMITED. The null
  // pointer below shows that the reasons are optional.
  two.ExtraWarning2 = "late";
  EXPECT_EQ(GradeReliability(two, nullptr), 1);
  EXPECT_EQ(ReliabilityGradeName(3), "HIGH");
  EXPECT_EQ(ReliabilityGradeName(2), "NORMAL");
  EXPECT_EQ(ReliabilityGradeName(1), "LIMITED");
  EXPECT_EQ(ReliabilityGradeName(0), "LOW");
  // A grade outside 0 to 3 falls back to the worst name, not the best.
  EXPECT_EQ(ReliabilityGradeName(9), "LOW");
}

// A pair that cannot carry a measurement grades LOW and names why, whatever
// else the input says; clipped pixels come in as input warnings (LIMITED).
TEST(Reliability, UnusableInputGradesLow) {
  TRoddierReliabilityInput in = Input(1);
  in.SorResidual = 1e-6;
  EXPECT_EQ(GradeReliability(in), 2);
  in.UnusableInput = "the same image twice";
  std::vector<std::string> reasons;
  EXPECT_EQ(GradeReliability(in, &reasons), 0);
  // The unusable input adds its reason after the single-pair one and does not replace it.
  ASSERT_EQ(reasons.size(), 2u);
  EXPECT_EQ(reasons[1], "input: the same image twice");
  EXPECT_EQ(ReliabilityGradeName(GradeReliability(in)), "LOW");
}

TEST(Reliability, FullScaleLevelsOfIntegerFormats) {
  // The accepted tops have the form 2^n - 1, such as 4095 for 12 bits. One less, a fraction, or
  // 1.0, which has the form but is too small, gives NaN.
  struct TCase {
    double top;
    double level;  // NaN: none
  } cases[] = {{255, 255},   {65535, 65535}, {4095, 4095}, {32767, 32767}, {4294967295.0, 4294967295.0},
               {65534, NAN}, {65535.5, NAN}, {254.9, NAN}, {1.0, NAN}};
  for (const TCase& c : cases) {
    TDoubleImage image(4, 3, 10.0);
    image[1][2] = c.top;
    const double level = FullScaleLevel(image);
    // NaN never equals NaN, so the rows without a level need their own check.
    if (std::isnan(c.level))
      EXPECT_TRUE(std::isnan(level)) << c.top << " gave " << level;
    else
      EXPECT_EQ(level, c.level) << c.top;
  }
  EXPECT_TRUE(std::isnan(FullScaleLevel(TDoubleImage())));
}

TEST(Reliability, ClippedDiscPixelsAndTheirWarning) {
  // A disc mask of 10 x 10 = 100 pixels in a 12 x 12 image; a plateau of 12
  // pixels at 65535 inside, one more outside the disc that does not count.
  TByteMask mask(12, 12, 0);
  // A margin of one pixel stays outside the mask, which leaves room for the bright pixel at
  // [0][0].
  for (int y = 1; y <= 10; ++y)
    for (int x = 1; x <= 10; ++x) mask[y][x] = 1;
  TDoubleImage image(12, 12, 20000.0);
  // Lays the 12 pixels out as 3 rows of 4: rows 2 to 4, columns 3 to 6.
  for (int i = 0; i < 12; ++i) image[2 + i / 4][3 + i % 4] = 65535;
  image[0][0] = 65535;
  image[9][9] = 65534.6;  // resampled next to the plateau: still at full scale
  const TClippedPixels c = CountClippedDiscPixels(image, mask, 65535);
  // 12 plateau pixels plus the one at 65534.6; the pixel at [0][0] lies outside the mask.
  EXPECT_EQ(c.Clipped, 13);
  EXPECT_EQ(c.Disc, 100);
  // An image without a full-scale level has a NaN level and must count nothing as clipped.
  EXPECT_EQ(CountClippedDiscPixels(image, mask, NAN).Clipped, 0);
  EXPECT_EQ(CountClippedDiscPixels(image, TByteMask(3, 3, 1), 65535).Disc, 0);  // sizes differ

  const TClippedPixels none{0, 100};
  EXPECT_EQ(ClippedDiscWarning(none, none), "");
  // 9 of 100 000 is below both limits; 10 pixels, or 0.05 % of the disc, warn.
  EXPECT_EQ(ClippedDiscWarning({9, 100000}, none), "");
  // Either limit is enough, and both are inclusive: 10 of 100000 is just 0.01 % but reaches the
  // count, while 1 of 2000 is one pixel but reaches 0.05 %.
  EXPECT_NE(ClippedDiscWarning({10, 100000}, none), "");
  EXPECT_NE(ClippedDiscWarning(none, {1, 2000}), "");
  EXPECT_EQ(ClippedDiscWarning(c, none),
            "clipped pixels in the disc (INTRA 13 of 100 = 13.00 %, EXTRA 0 of 100 = 0.00 %): the camera was "
            "saturated and the intensity there is lost - shorten the exposure");
}

TEST(Reliability, IdenticalPairIsNamed) {
  TDoubleImage a(5, 4, 1.0);
  a[2][3] = 7;
  TDoubleImage b = a;
  EXPECT_NE(IdenticalPairWarning(a, b).find("identical"), std::string::npos);
  // The comparison is exact: a change of 1e-7 in one pixel makes the images different, so two
  // separate exposures of a star are not taken for one.
  b[0][0] = 1.0000001;
  EXPECT_EQ(IdenticalPairWarning(a, b), "");
  // Both images have 20 pixels but swapped sides, so the sizes must be compared, not just the
  // pixel counts. Two empty images, below, are equal yet give no warning.
  EXPECT_EQ(IdenticalPairWarning(a, TDoubleImage(4, 5, 1.0)), "");
  EXPECT_EQ(IdenticalPairWarning(TDoubleImage(), TDoubleImage()), "");
}

}  // namespace
