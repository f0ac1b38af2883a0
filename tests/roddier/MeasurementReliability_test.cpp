#include "roddier/MeasurementReliability.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TRoddierReliabilityInput Input(int mode) {
  TRoddierReliabilityInput in;
  InitReliabilityInput(in, mode);
  return in;
}

TEST(Reliability, InitialInput) {
  TRoddierReliabilityInput in;
  in.Accepted = 9;
  in.ExtraWarning1 = "x";
  InitReliabilityInput(in, 2);
  EXPECT_EQ(in.Mode, 2);
  EXPECT_EQ(in.Accepted, 0);
  EXPECT_EQ(in.ExtraWarning1, "");
  EXPECT_TRUE(std::isnan(in.RmsNm) && std::isnan(in.RmsSpreadNm) && std::isnan(in.SorResidual));
  EXPECT_EQ(in.ResidualLimit, 0.001);
}

TEST(Reliability, GradeTable) {
  struct TCase {
    TRoddierReliabilityInput in;
    const char* text;
  };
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
      {with(2, [](auto& i) { i.Accepted = 8; i.Total = 10; i.RmsNm = 40; i.RmsSpreadNm = 5; }),
       "HIGH - repeatable measurement without warnings"},
      {with(2, [](auto& i) { i.Accepted = 8; i.Total = 10; i.RmsNm = 40; i.RmsSpreadNm = 12; }),
       "NORMAL - pairs differ: 95 % interval of the RMS 12.0 nm (more than 25 % of 40.0 nm)"},
      {with(2, [](auto& i) { i.Accepted = 3; i.Total = 10; i.RmsNm = 40; i.RmsSpreadNm = 5; }),
       "LIMITED - 3 accepted pairs: wide uncertainty, >= 5 pairs recommended; more pairs rejected (7) than "
       "accepted (3)"},
      {with(2, [](auto& i) { i.Accepted = 0; i.Total = 10; }),
       "LOW - no accepted pair; more pairs rejected (10) than accepted (0)"},
      {with(2, [](auto& i) { i.Accepted = 1; }), "NORMAL - one accepted pair: no repeatability check"},
      {with(3, [](auto& i) { i.Accepted = 4; i.Total = 4; i.AnalysisWarnings = "ignored"; }),
       "NORMAL - 4 solved star(s): >= 5 recommended"},
      {with(3, [](auto& i) { i.Accepted = 5; i.Total = 12; i.RmsNm = 30; i.RmsSpreadNm = 1; }),
       "LIMITED - more selected stars failed (7) than solved (5)"},
      {with(3, [](auto& i) { i.Accepted = 0; }), "LOW - no solved star"},
      {with(4, [](auto& i) { i.Accepted = 5; i.DistinctPositions = 2; }),
       "NORMAL - 5 planes at 2 positions: >= 3 planes at different positions recommended"},
      {with(4, [](auto& i) { i.Accepted = 5; i.DistinctPositions = 5; i.AnalysisWarnings = "Result Unreliable here"; }),
       "LOW - plane-weight check of the solver: result unreliable"},
      {with(4, [](auto& i) { i.Accepted = 5; i.DistinctPositions = 5; i.AnalysisWarnings = "reliability: low weight"; }),
       "LIMITED - plane-weight check of the solver: caution"},
      {with(4, [](auto& i) { i.Accepted = 5; i.DistinctPositions = 5; i.AnalysisWarnings = "drift"; }),
       "NORMAL - warnings of the analysis: drift"},
      {with(4, [](auto& i) { i.Accepted = 0; }), "LOW - no plane fitted"},
      {with(0, [](auto&) {}), "LOW - no result"},
      {with(7, [](auto&) {}), "HIGH - repeatable measurement without warnings"},
      {with(7, [](auto& i) { i.ExtraWarning1 = "w1"; i.ExtraWarning2 = "w2"; i.InputWarnings = "hot pixels"; }),
       "LIMITED - w1; w2; input: hot pixels"},
  };
  for (const TCase& c : cases) {
    if (c.text) {
      EXPECT_EQ(ReliabilityText(c.in), c.text);
    }
  }
  EXPECT_EQ(ReliabilityText(cases[0].in), std::string("NORMAL - ") + single);
  EXPECT_EQ(ReliabilityText(cases[1].in),
            std::string("LIMITED - ") + single + "; SOR not converged (relative residual 2.0E-003)");
  // A spread that is not available counts as too large.
  TRoddierReliabilityInput nan = Input(2);
  nan.Accepted = 6;
  std::vector<std::string> reasons;
  EXPECT_EQ(GradeReliability(nan, &reasons), 2);
  ASSERT_EQ(reasons.size(), 1u);
  EXPECT_EQ(reasons[0].rfind("pairs differ: 95 % interval of the RMS ", 0), 0u);
  // The grade only falls; the order of findings does not matter for it.
  TRoddierReliabilityInput two = Input(1);
  two.ExtraWarning2 = "late";
  EXPECT_EQ(GradeReliability(two, nullptr), 1);
  EXPECT_EQ(ReliabilityGradeName(3), "HIGH");
  EXPECT_EQ(ReliabilityGradeName(2), "NORMAL");
  EXPECT_EQ(ReliabilityGradeName(1), "LIMITED");
  EXPECT_EQ(ReliabilityGradeName(0), "LOW");
  EXPECT_EQ(ReliabilityGradeName(9), "LOW");
}

}  // namespace
