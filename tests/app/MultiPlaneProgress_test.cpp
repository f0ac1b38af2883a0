// The multi-plane window's bar against the course of a reconstruction: the
// texts of a four-plane fit with leave-one-out and the plane-weight check, and
// the evaluations between them. The bar follows the fits, moves within a long
// order with the evaluations, never goes back and never shows the end early.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/MultiPlaneProgress.h"

namespace {

TDiffractionTaskData FourPlaneTask(bool checks) {
  TDiffractionTaskData t;
  t.Planes.resize(4);
  t.Options.MaxIterations = 25;
  t.Options.LeaveOneOut = checks;
  t.Options.WeightCheck = checks;
  return t;
}

// A text and the evaluation count when it comes; an empty text is a tick of
// the window's timer.
struct TStep {
  std::string Text;
  int Evaluations;
};

// One joint fit from order 2 to 4: one round of order 2, three of order 4.
void AddFit(std::vector<TStep>& s, int& e) {
  s.push_back({"optimisation, radial order 2 of 4 ...", e});
  for (int k = 0; k < 5; ++k) s.push_back({"", e += 5});
  s.push_back({"optimisation, radial order 4 of 4 ...", e});
  for (int k = 0; k < 15; ++k) s.push_back({"", e += 5});
}

TEST(MultiPlaneProgress, FollowsTheFitsAndTheEvaluationsWithin) {
  TMultiPlaneProgress p(FourPlaneTask(true));
  EXPECT_DOUBLE_EQ(p.ExpectedFits(), 1 + 2 + 0.5 * 4);
  std::vector<TStep> steps = {{"checking the plane positions against the discs ...", 0},
                              {"measuring the central obstruction in the discs ...", 0},
                              {"SOR start from an INTRA/EXTRA pair ...", 0}};
  int e = 1;
  AddFit(steps, e);
  const std::size_t mainFitEnd = steps.size();
  for (int i = 1; i <= 4; ++i) {
    steps.push_back({"leave-one-out " + std::to_string(i) + " / 4 ...", e});
    e += 30;
  }
  const std::size_t reliabilityStart = steps.size();
  for (int pass = 1; pass <= 2; ++pass) {
    steps.push_back({"reliability check: plane weights " + std::to_string(pass) + " of 2 ...", e});
    AddFit(steps, e);
  }
  std::vector<double> f;
  for (const TStep& s : steps)
    f.push_back(s.Text.empty() ? p.Evaluated(s.Evaluations) : p.Advance(s.Text, s.Evaluations));
  for (std::size_t k = 1; k < f.size(); ++k) EXPECT_GE(f[k], f[k - 1]) << k;
  for (double v : f) EXPECT_LE(v, TMultiPlaneProgress::MaxFraction);
  // The long final order of the main fit moves the bar as it evaluates: not
  // a bar that sits for most of the run.
  const double finalOrderStart = f[mainFitEnd - 16], finalOrderEnd = f[mainFitEnd - 1];
  EXPECT_GT(finalOrderEnd - finalOrderStart, 0.08);
  EXPECT_NEAR(finalOrderEnd, 1.0 / p.ExpectedFits(), 1e-9);
  // Main fit and the four refits are three of the five expected fits.
  EXPECT_NEAR(f[reliabilityStart], 3.0 / 5.0, 1e-9);
  // At the end of the last refit the bar is near, but not at, its end.
  EXPECT_GT(f.back(), 0.9);
  EXPECT_LE(f.back(), TMultiPlaneProgress::MaxFraction);
}

TEST(MultiPlaneProgress, MoreFitsThanExpectedHoldTheBarShortOfTheEnd) {
  TMultiPlaneProgress p(FourPlaneTask(false));
  EXPECT_DOUBLE_EQ(p.ExpectedFits(), 1);
  int e = 0;
  double last = 0;
  // A second pass and two amplitude passes: five fits where one was expected.
  for (const char* between :
       {"second pass with the measured pupil ...", "pupil amplitude from the even residual, pass 1 ...",
        "pupil amplitude from the even residual, pass 2 ...", ""}) {
    const double a = p.Advance("optimisation, radial order 4 of 4 ...", e);
    EXPECT_GE(a, last);
    const double b = p.Evaluated(e += 75);
    EXPECT_GE(b, a);
    EXPECT_LT(b, TMultiPlaneProgress::MaxFraction + 1e-12);
    last = b;
    if (*between) last = std::max(last, p.Advance(between, e));
    // The next fit starts again at order 2, below the last order.
    last = std::max(last, p.Advance("optimisation, radial order 2 of 4 ...", e));
  }
  EXPECT_LE(p.Fraction(), TMultiPlaneProgress::MaxFraction);
  // The first fit, expected alone, ends short of the end; the unexpected
  // ones after it hold the bar there.
  EXPECT_DOUBLE_EQ(p.Fraction(), TMultiPlaneProgress::MaxFraction);
  // Unknown texts change nothing.
  const double before = p.Fraction();
  EXPECT_DOUBLE_EQ(p.Advance("per-plane diagnostics", e), before);
}

}  // namespace
