// The grade's inputs and the warnings line of a shown result read only what
// the analysis that made it brings: a pair's texts never travel with another
// analysis' result, and the SOR residual counts only for a SOR pair.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "app/ShownResultGrade.h"

namespace {

// Every text here is different, so a text that reaches the wrong analysis shows up in the exact
// comparisons below. Both tests pass the full set whatever is shown, which leaves the choice of
// sources to the code under test.
TResultWarningSources AllSources() {
  TResultWarningSources s;
  s.JobStartNote = "earlier job stopped";
  s.FitsWarnings = "fits pixel";
  s.SetValueWarnings = "set value";
  s.PairInputUnusable = "INTRA is EXTRA";
  s.PairInputWarning = "clipped disc";
  s.ResultWarning = "caustics";
  s.SetInputUnusable = "section unusable";
  s.SetSectionWarnings = "section odd";
  s.ResultFilteredRmsNm = 31.5;
  return s;
}

// Mode index 0 stands for a SOR pair and 1 for a DM pair. The residual is stored for both, so a DM
// case can show that it is ignored there.
TShownResult PairResult(int mode, double residual) {
  TShownResult r;
  r.Analysis = TShownPair{};
  r.Provenance.ModeIndex = mode;
  r.Provenance.SorResidual = residual;
  return r;
}

TEST(ShownResultGrade, EachAnalysisWarnsWithItsOwnTexts) {
  TShownResult multiFrame;
  TShownMultiFrame mf;
  mf.LoadErrors = "frame 3 unreadable";
  mf.Warnings = "spread large";
  multiFrame.Analysis = mf;
  TShownResult fullFrame;
  // Left at its defaults, this result has no solved star, and the expected line has to say so.
  fullFrame.Analysis = TShownFullFrame{};
  struct TCase {
    const char* name;
    TShownResult shown;
    std::string warnings;
  } cases[] = {
      {"nothing shown", TShownResult{}, "earlier job stopped"},
      {"SOR pair, residual above the limit", PairResult(0, 0.0025),
       "earlier job stopped | fits pixel | set value | INTRA is EXTRA | clipped disc | caustics | SOR 0.0025"},
      {"SOR pair, residual within", PairResult(0, 0.0005),
       "earlier job stopped | fits pixel | set value | INTRA is EXTRA | clipped disc | caustics"},
      {"DM pair: its SOR start is no residual of the result", PairResult(1, 0.0025),
       "earlier job stopped | fits pixel | set value | INTRA is EXTRA | clipped disc | caustics"},
      {"multi-frame", multiFrame,
       "earlier job stopped | section unusable | section odd | frame 3 unreadable | spread large"},
      {"full-frame: what lowers the grade", fullFrame,
       "earlier job stopped | section unusable | section odd | no solved star | field survey: one measurement per "
       "star at its own field position, none repeated - it shows how coma and astigmatism change across the field; "
       "the mean map mixes field positions (field astigmatism does not average out); for the optics on axis "
       "combine >= 5 pairs of one star in MultiFrame"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole line is compared, so the order of the texts and the " | " between them count too.
    // With the limit of 0.001, a SOR residual of 0.0025 is appended and one of 0.0005 is not.
    EXPECT_EQ(ShownResultWarnings(c.shown, AllSources()), c.warnings);
  }
}

TEST(ShownResultGrade, GradeInputsComeFromTheShownAnalysis) {
  TRoddierReliabilityInput sor;
  ShownReliabilityInput(PairResult(0, 0.0025), AllSources(), sor);
  // The grade counts modes differently from the provenance: index 0 of the SOR pair arrives here
  // as 1.
  EXPECT_EQ(sor.Mode, 1);
  EXPECT_EQ(sor.Accepted, 1);
  EXPECT_DOUBLE_EQ(sor.SorResidual, 0.0025);
  EXPECT_DOUBLE_EQ(sor.ResidualLimit, 0.001);
  // The unusable-input text stays out of this list and travels in its own field, as does the
  // result's warning. The note of the earlier job is not among the inputs.
  EXPECT_EQ(sor.InputWarnings, "fits pixel; set value; clipped disc");
  EXPECT_EQ(sor.UnusableInput, "INTRA is EXTRA");
  EXPECT_EQ(sor.ExtraWarning2, "caustics");

  TRoddierReliabilityInput dm;
  ShownReliabilityInput(PairResult(1, 0.0025), AllSources(), dm);
  // NaN stands for "no residual" and equals nothing, itself included, so it needs isnan rather
  // than a comparison.
  EXPECT_TRUE(std::isnan(dm.SorResidual));

  TShownResult multiFrame;
  TShownMultiFrame mf;
  mf.PairsUsed = 4;
  mf.PairsTotal = 5;
  mf.PairRmsCI95Nm = 2.5;
  mf.LoadErrors = "frame 3 unreadable";
  multiFrame.Analysis = mf;
  TRoddierReliabilityInput frames;
  ShownReliabilityInput(multiFrame, AllSources(), frames);
  EXPECT_EQ(frames.Mode, 2);
  EXPECT_EQ(frames.Accepted, 4);
  EXPECT_EQ(frames.Total, 5);
  // The RMS comes from the sources, the spread from the multi-frame result itself.
  EXPECT_DOUBLE_EQ(frames.RmsNm, 31.5);
  EXPECT_DOUBLE_EQ(frames.RmsSpreadNm, 2.5);
  // Load errors come before the section warnings here, the reverse of the warnings line, and
  // "spread large" is not among them.
  EXPECT_EQ(frames.InputWarnings, "frame 3 unreadable; section odd");
  EXPECT_EQ(frames.UnusableInput, "section unusable");
  EXPECT_TRUE(std::isnan(frames.SorResidual));
}

}  // namespace
