// The texts of a multi-frame run: protocol, summary line and pairing preview,
// on statistics records filled by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "analyses/MultiFrameUnit.h"
#include "imaging/TextFormat.h"

namespace {

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
// The length check has to come first: for a shorter text the unsigned subtraction would wrap round
// and compare would throw std::out_of_range.
bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The state after a run with a single pair: NAN marks the figures that cannot be worked out from
// it, and the texts must show them as n/a. Fields not set here keep their initial values, which is
// why the group reports 0 pairs although one pair is used.
TMultiFrameStatistics OnePairStatistics() {
  TMultiFrameStatistics st;
  DefaultMultiFrameOptions(st.Options);
  st.PairsTotal = st.PairsUsed = 1;
  st.NoiseBiasNm2 = NAN;
  st.StudentT = NAN;
  st.PairRmsCI95Nm = NAN;
  st.PairNoiseBiasNm2 = NAN;
  st.EdgeEllipticityPx = NAN;
  st.RmsCI95Nm = NAN;
  st.LooRepeatabilityNm = NAN;
  st.Groups.resize(1);
  st.Groups[0].Group = 1;
  // Filled by position: the signed defocus is negative for INTRA, its magnitude follows, and the
  // last member is the calibration note, empty here.
  st.FrameSummaries = {{"/a/i.fits", 0, true, -2, 2, 0, 120, 0, ""}, {"/a/e.fits", 1, true, 2, 2, 0, 121, 0, ""}};
  return st;
}

TEST(MultiFrameProtocol, OnePairRun) {
  SetDisplayDecimalSeparator('.');
  TMultiFrameStatistics st = OnePairStatistics();
  std::string text;
  BuildMultiFrameProtocol(text, st);
  // Searching backwards from position 0 can match only at the very start, so this tests the
  // beginning of the text.
  EXPECT_EQ(text.rfind("MULTIFRAME PROTOCOL\r\nProgram version: (not set)\r\n", 0), 0u);
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
  EXPECT_FALSE(Has(text, "CUDA DM contexts"));
  EXPECT_FALSE(Has(text, "Frame calibration: "));
  EXPECT_TRUE(Has(text, "  Uncertainty of the RMS and noise correction: not available (needs at least 2 pairs)\r\n"));
  EXPECT_TRUE(Has(text, "(Student t(0.975, 0) = n/a)"));
  EXPECT_TRUE(Has(text, "  group 1: |dz| 0.0000 mm, pairs 0, used 0"));
  EXPECT_FALSE(Has(text, "Drift test"));
  EXPECT_TRUE(Has(text, "  1\tINTRA\tyes\t-2.000000\t2.000000\t0.000\t120.000\t0\t/a/i.fits\r\n"));
  EXPECT_FALSE(Has(text, "Warnings: "));

  st.ContextsReused = 1;
  st.ProgramVersion = "1.0";
  // Frames sharing a calibration note are listed together: the first and the new third one under
  // "dark", the second, whose note is empty, as not calibrated. While all notes were empty, the
  // section was missing.
  st.FrameSummaries.push_back({"/a/f.fits", 0, true, -2, 2, 0, 0, 0, "dark"});
  st.FrameSummaries[0].CalibrationNote = "dark";
  st.Warnings = "w1; w2";
  BuildMultiFrameProtocol(text, st);
  EXPECT_TRUE(Has(text, "Program version: 1.0\r\n"));
  EXPECT_TRUE(Has(text, "CUDA DM contexts: 0 created, 1 reused"));
  EXPECT_TRUE(Has(text, "Frame calibration: dark - frames 1,3\r\nFrame calibration: not calibrated - frames 2\r\n"));
  EXPECT_TRUE(EndsWith(text, "\r\n\r\nWarnings: w1; w2\r\n"));
}

TEST(MultiFrameProtocol, SummaryLineAndDriftLines) {
  SetDisplayDecimalSeparator('.');
  TMultiFrameStatistics st = OnePairStatistics();
  std::string line;
  MultiFrameSummaryLine(line, st);
  EXPECT_EQ(line.rfind("Model: SOR Neumann; pairs: 1 used / 1 total; combined map: RMS 0.000 nm", 0), 0u);
  EXPECT_TRUE(Has(line, "95% CI +/- n/a nm, t = n/a"));
  EXPECT_TRUE(Has(line, "; correlation n/a (no registered pair)"));
  // The summary has to stay on one line, whatever figures are missing.
  EXPECT_FALSE(Has(line, "\n"));
  // Groups, unpaired frames and backend are appended in this order after the correlation, each
  // with its own separator.
  st.DefocusGroupCount = 2;
  st.Unpaired = {{3, "x"}};
  st.Backends = "CPU";
  MultiFrameSummaryLine(line, st);
  EXPECT_TRUE(EndsWith(line, "(no registered pair); defocus groups: 2; unpaired frames: 1; backend: CPU")) << line;

  // The drift lines are checked with two groups and one tested coefficient. Its chi-square is NAN,
  // so the line must give the reason instead of a number.
  st.Groups.resize(2);
  st.DriftText = "no systematic dependence";
  st.DriftToleranceNm = 5.5;
  st.Coefficients = {{3, 1, "Coma X"}};
  st.Coefficients[0].GroupTested = true;
  st.Coefficients[0].GroupSpreadNm = 1.25;
  st.Coefficients[0].ChiSquare = NAN;
  std::string text;
  BuildMultiFrameProtocol(text, st);
  EXPECT_TRUE(Has(text, "  Drift test (tolerance 5.50 nm, chi^2 95 %): no systematic dependence\r\n"
                        "    Z(3,1) Coma X: group spread 1.250 nm, chi^2 n/a (no within-group scatter)\r\n"));
}

// The preview is compared as a whole, including the missing line break at its end. The pair
// differs by 0.4 mm, 40 % of the mean of 0.8 and 1.2 mm, and is accepted because the limit is 50
// %.
TEST(MultiFrameProtocol, PairingPreview) {
  SetDisplayDecimalSeparator('.');
  TRoddierFrameArray frames(3);
  frames[0].FileName = "i1.fits";
  frames[0].DefocusAbsMm = 0.8;
  frames[1].FileName = "e1.fits";
  frames[1].Side = 1;
  frames[1].DefocusAbsMm = 1.2;
  frames[2].FileName = "e2.fits";
  frames[2].Side = 1;
  // At 3 mm this frame is far from the INTRA frame, yet the reason given is the surplus: the only
  // INTRA frame is already taken, so there is no distance to report.
  frames[2].DefocusAbsMm = 3;
  TMultiFrameOptions o;
  DefaultMultiFrameOptions(o);
  o.PairingMode = pmAllowAsymmetric;
  std::string text;
  BuildPairingPreview(text, frames, TInstrumentParams{}, 0, o);
  EXPECT_EQ(text,
            "Pairing preview (no reconstruction): mode asymmetric allowed, tolerance 0.0500 mm, max asymmetry 50.0 %, "
            "model SOR Neumann\r\n"
            "  pair 1: #1 INTRA i1.fits + #2 EXTRA e1.fits; |dz| 0.8000 / 1.2000 mm, asymmetry 40.00 %, asymmetric\r\n"
            "Unpaired (1): #3 EXTRA e2.fits: no free INTRA frame left (surplus EXTRA)");
}

}  // namespace
