// Longitudinal colour, the polychromatic Strehl and its best-focus search, the
// result texts and the saved file "chromatic-analysis.txt" (a golden file),
// and the three channel solutions on the worker pool against a serial run.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "analyses/ChromaticCore.h"
#include "analyses/ChromaticReport.h"
#include "roddier/RoddierCore_Advanced.h"
#include "synth/SynthColour.h"
#include "tests/support/TestHelpers.h"

namespace {

// Returns the text of the exception f throws, or an empty string when it throws nothing. One
// comparison thus checks both that a call failed and with which words. Exceptions not derived from
// std::exception pass through and fail the test.
std::string Message(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// The RMS of a focus shift over an annulus by quadrature of dz / (8 N^2) rho^2.
double DefocusRmsQuadrature(double dzUm, double N, double eps) {
  // Midpoint rule over 4000 rings between eps and 1. The rings are equally wide, so their width
  // cancels in the ratios below and rho alone serves as the area weight.
  const int nr = 4000;
  double s1 = 0, s2 = 0, a = 0;
  for (int i = 0; i < nr; ++i) {
    const double rho = eps + (1 - eps) * (i + 0.5) / nr;
    // The factor 1000 turns um into nm. For dz = 100 um at f/7 the edge of the pupil gets 100000 /
    // 392 = 255.1 nm, and the RMS over a full disc is 255.1 / sqrt(12) = 73.6 nm.
    const double w = dzUm * 1000 / (8 * N * N) * rho * rho;
    s1 += w * rho;
    s2 += w * w * rho;
    a += rho;
  }
  // Subtracting the squared mean takes out piston, so only the variation over the pupil counts.
  return std::sqrt(s2 / a - (s1 / a) * (s1 / a));
}

TEST(ChromaticFigures, DefocusRmsAgainstQuadrature) {
  // The tolerance grows with the shift because the RMS is proportional to |dz|: 0.01 nm is allowed
  // at 100 um. The negative shift checks that the sign does not reach the result.
  for (double eps : {0.0, 0.3, 0.5})
    for (double dz : {-40.0, 12.5, 100.0})
      EXPECT_NEAR(DefocusRmsNm(dz, 7, eps), DefocusRmsQuadrature(dz, 7, eps), 1e-4 * std::fabs(dz)) << eps << " " << dz;
  EXPECT_EQ(DefocusRmsNm(0, 7, 0), 0);
  // An obstruction of 1 leaves no pupil area, a negative one and a focal ratio of 0 have no
  // meaning, and NaN has to be caught too. Each must raise the same text instead of returning a
  // number.
  EXPECT_EQ(Message([] { DefocusRmsNm(1, 7, 1); }), "Invalid defocus RMS geometry.");
  EXPECT_EQ(Message([] { DefocusRmsNm(1, 7, -0.1); }), "Invalid defocus RMS geometry.");
  EXPECT_EQ(Message([] { DefocusRmsNm(1, 0, 0); }), "Invalid defocus RMS geometry.");
  EXPECT_EQ(Message([] { DefocusRmsNm(std::nan(""), 7, 0); }), "Invalid defocus RMS geometry.");
}

// Fills just the inputs that the figure functions under test need, in the order blue, green, red.
// Focus is relative to green, so callers pass 0 as the middle value. Fields not set here keep
// their defaults, among them the disc data and the focus errors.
TChromaticResult Channels(std::array<double, 3> focus, std::array<double, 3> rms, std::array<double, 3> weight,
                          double T) {
  TChromaticResult r;
  const double lambda[] = {486.1, 546.1, 656.3};
  for (int k = 0; k < 3; ++k) {
    auto& ch = r.Channels[k];
    ch.FocusRelGreenUm = focus[k];
    ch.RmsNm = rms[k];
    ch.Weight = weight[k];
    ch.WavelengthNm = lambda[k];
    ch.Valid = true;
  }
  // T is taken as given and not derived from the focal ratio, so that a test can pick round
  // ratios. The value that fits green at f/7 is 2 * 0.5461 * 49 = 53.5178 um, which some tests
  // pass.
  r.ToleranceUm = T;
  r.FNumber = 7;
  r.EffectivePixelUm = 2.9;
  return r;
}

// Marechal estimate, with both arguments in nm. An RMS of 10 nm at 546.1 nm gives exp(-0.01324) =
// 0.987.
double Strehl(double rms, double lambda) { return std::exp(-std::pow(2 * M_PI * rms / lambda, 2)); }

TEST(ChromaticFigures, PolychromaticStrehlIsTheWeightedMarechalSum) {
  TChromaticResult r = Channels({30, 0, -20}, {20, 10, 15}, {0.25, 0.5, 0.25}, 53.5);
  double rms = 0;
  const double s = PolychromaticStrehl(r, 5, 7, 0, rms);
  double truth = 0, var = 0;
  const double lambda[] = {486.1, 546.1, 656.3};
  for (int k = 0; k < 3; ++k) {
    // The common plane lies at +5 um, so blue (+30) is 25 um away: 18.4 nm of defocus RMS, joined
    // with its own 20 nm to 27.2 nm. The two add as squares because the defocus term is orthogonal
    // to the aberrations left in RmsNm.
    const double sigma = std::hypot(r.Channels[k].RmsNm, DefocusRmsQuadrature(5 - r.Channels[k].FocusRelGreenUm, 7, 0));
    truth += r.Channels[k].Weight * Strehl(sigma, lambda[k]);
    var += r.Channels[k].Weight * sigma * sigma;
  }
  EXPECT_NEAR(s, truth, 1e-6);
  // The RMS handed back is the root of the weighted mean square, not the weighted mean of the
  // three RMS values.
  EXPECT_NEAR(rms, std::sqrt(var), 1e-4);
  // Channels that are not valid or weigh nothing do not count.
  r.Channels[0].Valid = false;
  r.Channels[2].Weight = 0;
  // Green alone is left with weight 0.5, yet the expected value is its full Strehl. The sum must
  // therefore be divided by the weight that took part, not by a fixed 1.
  EXPECT_NEAR(PolychromaticStrehl(r, 5, 7, 0, rms), Strehl(std::hypot(10, DefocusRmsQuadrature(5, 7, 0)), 546.1), 1e-6);
  r.Channels[1].Weight = 0;
  // With no weight left there is nothing to divide by. Both the Strehl and the RMS must come back
  // as 0, not as NaN or as the value of the previous call.
  EXPECT_EQ(PolychromaticStrehl(r, 5, 7, 0, rms), 0);
  EXPECT_EQ(rms, 0);
}

TEST(ChromaticFigures, SameFocusEverywhereKeepsTheGreenPlane) {
  TChromaticResult r = Channels({0, 0, 0}, {20, 10, 15}, {0.25, 0.5, 0.25}, 20);
  FindBestCommonFocus(r, 7, 0);
  EXPECT_TRUE(r.BestAtGreen);
  // Exact comparisons on purpose: when green is already the best plane, the search must return the
  // plane 0 itself and not a point a rounding error away, or the gain would not be exactly 0.
  EXPECT_EQ(r.BestShiftUm, 0);
  EXPECT_EQ(r.StrehlGain, 0);
  // The search runs from the lowest focus minus T to the highest focus plus T, here 0 - 20 to 0 +
  // 20.
  EXPECT_DOUBLE_EQ(r.SearchLowUm, -20);
  EXPECT_DOUBLE_EQ(r.SearchHighUm, 20);
  EXPECT_EQ(r.LocalMaximaCount, 1);
}

TEST(ChromaticFigures, BestCommonFocusAgainstAFineScan) {
  TChromaticResult r = Channels({60, 0, -35}, {25, 10, 5}, {0.25, 0.5, 0.25}, 53.5178);
  FindBestCommonFocus(r, 7, 0);
  const double lambda[] = {486.1, 546.1, 656.3};
  double best = -1, bestZ = 0;
  // The scan covers the range the search uses, -35 - 53.5 to 60 + 53.5 um, with some margin. It
  // shares no code with the function under test, which is what makes it a check.
  for (double z = -100; z <= 120; z += 0.001) {
    double s = 0;
    for (int k = 0; k < 3; ++k)
      s += r.Channels[k].Weight *
           Strehl(std::hypot(r.Channels[k].RmsNm, DefocusRmsQuadrature(z - r.Channels[k].FocusRelGreenUm, 7, 0)),
                  lambda[k]);
    if (s > best) best = s, bestZ = z;
  }
  EXPECT_NEAR(r.BestStrehl, best, 1e-6);
  EXPECT_NEAR(r.BestShiftUm, bestZ, 0.01);
  EXPECT_FALSE(r.BestAtGreen);
  EXPECT_NEAR(r.StrehlGain, r.BestStrehl - r.StrehlAtGreen, 1e-15);
  EXPECT_GT(r.StrehlGain, 0);
}

TEST(ChromaticFigures, BimodalCurveKeepsTheFirstOfEqualMaxima) {
  // Blue and red far apart with equal weight, green without weight.
  TChromaticResult r = Channels({-300, 0, 300}, {5, 5, 5}, {0.5, 0, 0.5}, 10);
  // Red gets the wavelength of blue so that both peaks are equally high. At 656.3 nm the same 5 nm
  // RMS would give red the higher Strehl, and the maximum at +300 would win outright.
  r.Channels[2].WavelengthNm = 486.1;
  FindBestCommonFocus(r, 7, 0);
  EXPECT_EQ(r.LocalMaximaCount, 2);
  // Between equal maxima the one at the lower focus value is kept, so a later sample must be
  // strictly better to replace it.
  EXPECT_NEAR(r.BestShiftUm, -300, 0.01);
  bool noted = false;
  // A count above one must also reach the reader, as a note in the result text.
  for (const std::string& l : BuildChromaticResultText(r))
    if (l == "Note: the polychromatic Strehl curve is multimodal; the global maximum was selected.") noted = true;
  EXPECT_TRUE(noted);
}

TEST(ChromaticFigures, SampleCountLimits) {
  // T = 1 um, span 3000 um: 24016 intervals, lowered to 20000; the curve is
  // flat between two far foci, so every sample of a plateau counts only once.
  TChromaticResult r = Channels({-1500, 0, 1500}, {0, 0, 0}, {0.25, 0.5, 0.25}, 1);
  FindBestCommonFocus(r, 7, 0);
  // The limits still follow the foci and T, -1500 - 1 and 1500 + 1, when the number of samples is
  // capped; only the step gets coarser, about 3002 / 20000 = 0.15 um.
  EXPECT_DOUBLE_EQ(r.SearchLowUm, -1501);
  EXPECT_DOUBLE_EQ(r.SearchHighUm, 1501);
  EXPECT_GE(r.LocalMaximaCount, 1);
}

TEST(ChromaticFigures, LongitudinalColourTable) {
  // One row holds the blue and red focus, T and the three focus errors, then the expected figures.
  // RC is (|B| + |R|) / 2T and RCMaxGreen is max(|B|, |R|) / T. The RC error is sqrt(sB^2 + sR^2 +
  // (t sG)^2) / 2T, where t says how often the green error enters: 0 when blue and red lie on
  // opposite sides, 2 when they share a side or one side is uncertain.
  struct TCase {
    double fB, fR, T, sB, sG, sR;
    double rc, rcMax;
    TChromaticChannel dominant;
    bool notResolved;
    double rcSigma, rcMaxSigma;
  };
  // The error of the dominant distance joins that channel's own error with the green one, since
  // the distance is a difference of two measured foci.
  auto g = [](double a, double b) { return std::hypot(a, b); };
  const std::vector<TCase> cases = {
      // Opposite sides, both resolved: the green error cancels (t = 0).
      {-20, 20, 20, 1, 1, 1, 1, 1, ccBlue, true, std::sqrt(2.0) / 40, g(1, 1) / 20},
      // Same side: t = 2; equal distances are never resolved.
      {15, 15, 20, 1, 1, 1, 0.75, 0.75, ccBlue, true, std::sqrt(4 + 2.0) / 40, g(1, 1) / 20},
      // Red dominates and is resolved.
      {-10, 40, 20, 0.5, 0.5, 0.5, 1.25, 2, ccRed, false, std::sqrt(0.5) / 40, g(0.5, 0.5) / 20},
      // Blue inside its error: t = 2.
      {0.2, -30, 20, 1, 1, 1, 30.2 / 40, 1.5, ccRed, false, std::sqrt(6.0) / 40, g(1, 1) / 20},
  };
  for (const TCase& c : cases) {
    TChromaticResult r = Channels({c.fB, 0, c.fR}, {0, 0, 0}, {1, 1, 1}, c.T);
    r.Channels[0].FocusSigmaUm = c.sB;
    r.Channels[1].FocusSigmaUm = c.sG;
    r.Channels[2].FocusSigmaUm = c.sR;
    ComputeLongitudinalColour(r);
    EXPECT_NEAR(r.RC, c.rc, 1e-12) << c.fB << " " << c.fR;
    EXPECT_NEAR(r.RCMaxGreen, c.rcMax, 1e-12);
    // A tie between the outer channels goes to blue, as the first two rows show.
    EXPECT_EQ(r.DominantChannel, c.dominant);
    EXPECT_EQ(r.NotResolved, c.notResolved);
    EXPECT_NEAR(r.RCSigma, c.rcSigma, 1e-12);
    EXPECT_NEAR(r.RCMaxGreenSigma, c.rcMaxSigma, 1e-12);
    // The larger of two distances is never below their mean, so this must hold for any input.
    EXPECT_GE(r.RCMaxGreen, r.RC);
    // Channels() sets no auxiliary diameters, so no threshold sensitivity may be claimed.
    EXPECT_FALSE(r.ThresholdSensitivityValid);
  }
  // Without a tolerance there is nothing to divide by, and RC must stay 0 instead of becoming
  // infinite.
  TChromaticResult none = Channels({10, 0, 10}, {0, 0, 0}, {1, 1, 1}, 0);
  ComputeLongitudinalColour(none);
  EXPECT_EQ(none.RC, 0);
}

TEST(ChromaticFigures, ThresholdSensitivityFromTheAuxiliaryDiameters) {
  TChromaticResult r = Channels({0, 0, 0}, {0, 0, 0}, {1, 1, 1}, 20);
  // One row per channel, intra diameter then extra diameter in px. Green shrinks from 100 to 99.5
  // but equally on both sides, so its own focus stays 0 and the outer channels need no correction
  // for it.
  const double low[3][2] = {{102, 98}, {100, 100}, {99, 101}};
  const double high[3][2] = {{101, 98.5}, {99.5, 99.5}, {98, 101}};
  for (int k = 0; k < 3; ++k) {
    auto& ch = r.Channels[k];
    ch.IntraDisc.ThresholdValid = ch.ExtraDisc.ThresholdValid = true;
    ch.IntraDisc.DiameterLowPx = low[k][0];
    ch.ExtraDisc.DiameterLowPx = low[k][1];
    ch.IntraDisc.DiameterHighPx = high[k][0];
    ch.ExtraDisc.DiameterHighPx = high[k][1];
  }
  ComputeLongitudinalColour(r);
  ASSERT_TRUE(r.ThresholdSensitivityValid);
  const double s = 7 * 2.9;  // um of focus per px of diameter difference / 2
  // Half the difference intra minus extra, times s. Blue gives (102 - 98) / 2 = 2 px at the low
  // threshold and (101 - 98.5) / 2 = 1.25 px at the high one. Its sensitivity is half the change,
  // 0.75 * 20.3 / 2 = 7.61 um.
  const double bLow = 2 * s, bHigh = 1.25 * s, rLow = -1 * s, rHigh = -1.5 * s;
  EXPECT_NEAR(r[ccBlue].ThresholdSensitivityUm, std::fabs(bHigh - bLow) / 2, 1e-9);
  EXPECT_NEAR(r[ccRed].ThresholdSensitivityUm, std::fabs(rHigh - rLow) / 2, 1e-9);
  EXPECT_EQ(r[ccGreen].ThresholdSensitivityUm, 0);
  // The divisor 40 is 2T. RC falls from 60.9 / 40 = 1.5225 to 55.825 / 40 = 1.3956, so its
  // sensitivity is 0.0634.
  const double rcLow = (std::fabs(bLow) + std::fabs(rLow)) / 40, rcHigh = (std::fabs(bHigh) + std::fabs(rHigh)) / 40;
  EXPECT_NEAR(r.RCThresholdSensitivity, std::fabs(rcHigh - rcLow) / 2, 1e-12);
  // The maximum is taken anew at each threshold: blue leads at the low one (40.6 um), red at the
  // high one (30.45 um). Holding on to one dominant channel would give another figure.
  const double mLow = std::max(std::fabs(bLow), std::fabs(rLow)) / 20,
               mHigh = std::max(std::fabs(bHigh), std::fabs(rHigh)) / 20;
  EXPECT_NEAR(r.RCMaxGreenThresholdSensitivity, std::fabs(mHigh - mLow) / 2, 1e-12);
}

// ------------------------------------------------------------------- texts

TEST(ChromaticTexts, VerdictBoundaries) {
  // Both limits belong to the better class: exactly 1.0 still meets the criterion and exactly 0.8
  // still counts as diffraction-limited. The next two cases do the same for 2.0 and step just past
  // it.
  EXPECT_EQ(ChromaticVerdictText(1.0, 0.8),
            "Worst outer-channel longitudinal colour (RCMaxGreen) lies within the selected diffraction defocus "
            "criterion. Polychromatic Marechal estimate is diffraction-limited.");
  EXPECT_EQ(ChromaticVerdictText(2.0, 0.79),
            "Moderate residual longitudinal colour (RCMaxGreen <= 2). Polychromatic Marechal estimate is below 0.80.");
  EXPECT_EQ(ChromaticVerdictText(2.0001, 0.9),
            "Significant residual longitudinal colour (RCMaxGreen > 2). Polychromatic Marechal estimate is "
            "diffraction-limited.");
}

// A result filled by hand: every figure distinct, so the texts show which is which.
TChromaticResult SampleResult() {
  TChromaticResult r;
  const double lambda[] = {486.1, 546.1, 656.3};
  const double weight[] = {0.25, 0.5, 0.25};
  for (int k = 0; k < 3; ++k) {
    auto& ch = r.Channels[k];
    ch.WavelengthNm = lambda[k];
    ch.Weight = weight[k];
    ch.IntraDisc.DiameterPx = 150.5 - k;
    ch.ExtraDisc.DiameterPx = 144.75 + 2 * k;
    ch.IntraDisc.DiameterSigmaPx = 0.015 + 0.001 * k;
    ch.ExtraDisc.DiameterSigmaPx = 0.018;
    ch.IntraDisc.CentreSigmaPx = 0.011;
    ch.ExtraDisc.CentreSigmaPx = 0.012;
    ch.IntraDisc.CentreX = 143.5;
    ch.IntraDisc.CentreY = 143.25;
    ch.ExtraDisc.CentreX = 144.5 + 0.25 * k;
    ch.ExtraDisc.CentreY = 143.5;
    ch.IntraDisc.Snr = 1200.5 + k;
    ch.ExtraDisc.Snr = 1100.25 - k;
    ch.IntraDisc.ThresholdValid = ch.ExtraDisc.ThresholdValid = true;
    ch.IntraDisc.LowThreshold = 0.1125;
    ch.IntraDisc.HighThreshold = 0.1875;
    ch.IntraDisc.ThresholdSensitivityPx = 2.1 + k;
    ch.ExtraDisc.ThresholdSensitivityPx = 2.3;
    // The totals further down are typed in, not computed, and agree with these foci: RC = (57.312
    // + 30.99) / (2 * 53.5178) = 0.825 and RCMaxGreen = 57.312 / 53.5178 = 1.0709. A new focus
    // here needs new totals, layout texts and golden file.
    ch.FocusRelGreenUm = k == 0 ? 57.312 : (k == 1 ? 0 : -30.99);
    ch.FocusRelGreenSigmaUm = k == 1 ? 0 : 0.35;
    ch.ThresholdSensitivityUm = k == 1 ? 0 : 1.5 + k;
    ch.HalfSeparationMm = 2.9926 + 0.001 * k;
    ch.HalfSeparationSigmaMm = 0.0002;
    ch.HalfSeparationDeviationMm = 0.001 * k;
    ch.AsymmetryRatio = 0.02 - 0.01 * k;
    ch.CentreShiftX = 1 + 0.25 * k;
    ch.CentreShiftY = 0.25;
    ch.CentreShiftDeviationPx = k == 1 ? 0 : 0.25;
    ch.CentreShiftTolerancePx = k == 1 ? 0 : 0.57;
    ch.DefocusIntraMm = 3.055 - 0.02 * k;
    ch.DefocusExtraMm = 2.938 + 0.04 * k;
    ch.ScaleIntra = 1.04;
    ch.ScaleExtra = 1.0;
    ch.ReferencePixelUm = 3.02;
    ch.RmsNm = 24.33 - 10 * k;
    ch.PvNm = 90.5 - 30 * k;
    ch.StrehlOwnFocus = 0.9 + 0.03 * k;
    ch.StrehlBestCommon = 0.6 + 0.15 * k;
    ch.Z40Nm = 24.327 - 14.5 * k;
    ch.Valid = true;
  }
  r.FNumber = 7;
  r.EffectivePixelUm = 2.9;
  r.CommonRadiusPx = 72.4;
  r.GridSize = 225;
  // The defaults go in first, so that the rotation set after them stands.
  DefaultSolverSettings(r.Solver);
  r.Solver.RotateExtra180 = true;
  r.ToleranceUm = 53.5178;
  r.RC = 0.825;
  r.RCSigma = 0.004;
  r.RCMaxGreen = 1.0709;
  r.RCMaxGreenSigma = 0.0066;
  r.DominantChannel = ccBlue;
  r.NotResolved = false;
  r.RCThresholdSensitivity = 0.021;
  r.RCMaxGreenThresholdSensitivity = 0.033;
  r.ThresholdSensitivityValid = true;
  r.Notes = {"Half INTRA-EXTRA separation is consistent in B/G/R: reference 2.9926 mm, spread 0.0065 mm, tolerance "
             "0.0152 mm.",
             "Limitation: diameters alone cannot prove bracketing if the B/G/R focus spread is below this tolerance; "
             "INTRA must physically be inside focus and EXTRA outside focus."};
  r.FocalSpanUm = 88.302;
  r.BlueMinusRedUm = 88.302;
  r.RelativeSecondarySpectrum = 44.151 / 560000;
  r.StrehlAtGreen = 0.8998;
  r.BestStrehl = 0.9046;
  r.BestShiftUm = 9.503;
  r.StrehlGain = 0.0048;
  r.BestAtGreen = false;
  r.LocalMaximaCount = 1;
  // Lowest focus minus T and highest focus plus T, rounded: -30.99 - 53.52 and 57.312 + 53.52.
  r.SearchLowUm = -84.5;
  r.SearchHighUm = 110.8;
  r.RmsAtGreenNm = 28.1;
  r.RmsAtBestNm = 26.4;
  r.SpherochromatismNm = 29.1;
  r.LateralColourPx = 1.5;
  r.Complete = true;
  return r;
}

// Puts the report together from its parts: result text, summary and a table whose header comes
// first, then one row per channel. The paths are only printed, so no such files are needed.
std::vector<std::string> ReportOf(const TChromaticResult& r) {
  std::vector<std::vector<std::string>> rows = {ChromaticTableHeader()};
  for (TChromaticChannel c : kChromaticChannels) rows.push_back(ChromaticTableRow(r, c));
  return BuildChromaticReportLines("/data/intra.fits", "/data/extra.fits", BuildChromaticResultText(r),
                                   ChromaticSummaryTexts(r), rows);
}

class ChromaticReport : public TDecimalPointTest {};

TEST_F(ChromaticReport, GoldenFile) {
  TTempDir dir;
  SaveChromaticReport(dir.File("chromatic-analysis.txt"), ReportOf(SampleResult()));
  const std::string golden = SourceDir() + "/tests/analyses/data/chromatic-analysis.txt";
  // With the variable set, the run replaces the golden file by its own output and the comparison
  // below holds by construction. It is meant for an intended change of the texts, and the new file
  // then has to be read through.
  if (std::getenv("SKELVANE_WRITE_GOLDEN")) WriteWholeFile(golden, ReadWholeFile(dir.File("chromatic-analysis.txt")));
  const std::string expected = ReadWholeFile(golden);
  // An empty golden file ends the test here, before the comparison.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(ReadWholeFile(dir.File("chromatic-analysis.txt")), expected);
}

TEST_F(ChromaticReport, FileLayout) {
  const std::vector<std::string> lines = ReportOf(SampleResult());
  ASSERT_GT(lines.size(), 10u);
  EXPECT_EQ(lines[0], "SKELVANE - CHROMATIC ANALYSIS");
  EXPECT_EQ(lines[1], "INTRA: /data/intra.fits");
  EXPECT_EQ(lines[2], "EXTRA: /data/extra.fits");
  EXPECT_EQ(lines[4], "Notes");
  // The last four lines: the table, cells separated by tabs, no tab at the end.
  const std::size_t n = lines.size();
  EXPECT_EQ(lines[n - 4].rfind("Channel\tlambda nm\tweight\t", 0), 0u);
  EXPECT_EQ(lines[n - 3].rfind("Blue\t486.1\t0.250\t150.50\t144.75\t+57.312\t", 0), 0u);
  // The SNR cell shows the lower of the two discs, 1098.25 against 1202.5. It also pins the
  // rounding, as the tie goes up to 1098.3. The last two cells are the focus error and the
  // threshold sensitivity, 1.5 + 2.
  EXPECT_EQ(lines[n - 1], "Red\t656.3\t0.250\t148.50\t148.75\t-30.990\t4.33\t30.50\t0.9600\t0.9000\t-4.67\t1098.3\t"
                          "0.350\t3.500");
  for (std::size_t i = n - 4; i < n; ++i) {
    EXPECT_NE(lines[i].back(), '\t');
    // Thirteen tabs separate fourteen cells, in the header as in the rows, so that the columns
    // line up when the table is pasted elsewhere.
    EXPECT_EQ(std::count(lines[i].begin(), lines[i].end(), '\t'), 13);
  }
  EXPECT_EQ(lines[n - 5].rfind("Columns: focus rel. G", 0), 0u);
  const TChromaticSummary s = ChromaticSummaryTexts(SampleResult());
  EXPECT_EQ(s.Label21,
            "RC (sum, (|B-G|+|R-G|)/2T): 0.825 +/- 0.004     RCMaxGreen (worst, max|C-G|/T): 1.071 +/- 0.007");
  EXPECT_EQ(s.Label23, "Polychromatic Strehl at best common focus: 0.9046 at +9.503 um from green focus (gain 0.0048)");
  EXPECT_EQ(s.Label24, "Relative secondary spectrum |B-R|/(2f): 0.00007884 (approximately 1 / 12684)");
}

TEST_F(ChromaticReport, EdgeCasesOfTheTexts) {
  TChromaticResult r = SampleResult();
  r.RelativeSecondarySpectrum = 0;
  r.BestShiftUm = 0;
  r.BestAtGreen = true;
  r.ThresholdSensitivityValid = false;
  r.LocalMaximaCount = 2;
  r.Solver.UseDM = true;
  r.FastProfileChannels = "Blue, Red";
  // For a zero spectrum the "1 / x" part has to vanish, because its reciprocal does not exist.
  EXPECT_EQ(ChromaticSummaryTexts(r).Label24, "Relative secondary spectrum |B-R|/(2f): 0");
  EXPECT_NE(ChromaticSummaryTexts(r).Label23.find(" at 0.000 um from green focus"), std::string::npos);
  const std::vector<std::string> t = BuildChromaticResultText(r);
  // Looks for a whole line, not a part of one, so any change in wording or numbers fails.
  auto has = [&](const std::string& line) { return std::find(t.begin(), t.end(), line) != t.end(); };
  EXPECT_TRUE(has("Relative secondary spectrum = |B-R| / (2*f) = 0"));
  EXPECT_TRUE(
      has("Best common focus coincides with the green focus (0.000 um); no polychromatic gain from refocusing."));
  EXPECT_TRUE(has("Threshold sensitivity: n/a (auxiliary threshold estimator failed at the low or high threshold)."));
  EXPECT_TRUE(has("Note: the polychromatic Strehl curve is multimodal; the global maximum was selected."));
  EXPECT_TRUE(has("Solver: advanced; SOR seed 2500; order 8; passes 3; step 0.5 / 0.1 nm; FFT grid 0 (0 = auto), "
                  "profile precise, optimizer fixed."));
  EXPECT_TRUE(
      has("DM grid: the precise profile exceeds the 2048 FFT limit for the chromatic crop; the fast profile was "
          "used for Blue, Red."));
  // The threshold sensitivity is the last column and has no value once the estimator failed.
  for (TChromaticChannel c : kChromaticChannels) EXPECT_EQ(ChromaticTableRow(r, c).back(), "n/a");
  r.LocalMaximaCount = 1;
  const std::vector<std::string> one = BuildChromaticResultText(r);
  EXPECT_EQ(std::count(one.begin(), one.end(),
                       "Note: the polychromatic Strehl curve is multimodal; the global maximum was selected."),
            0);
  // NaN and infinity show "n/a" in the table.
  r.Channels[0].RmsNm = std::nan("");
  // Both discs need the infinite value: the cell shows the lower SNR, so a finite one on either
  // side would still be printed.
  r.Channels[0].IntraDisc.Snr = r.Channels[0].ExtraDisc.Snr = std::numeric_limits<double>::infinity();
  EXPECT_EQ(ChromaticTableRow(r, ccBlue)[6], "n/a");
  EXPECT_EQ(ChromaticTableRow(r, ccBlue)[11], "n/a");
}

TEST_F(ChromaticReport, CommaLocaleInTheTexts) {
  SetDisplayDecimalSeparator(',');
  EXPECT_EQ(ChromaticTableRow(SampleResult(), ccGreen)[1], "546,1");
  EXPECT_EQ(ChromaticSummaryTexts(SampleResult()).Label22,
            "Polychromatic Strehl, common plane at green focus (0.000 um): 0,8998");
  // The separator outlives the test and would change the texts of later ones. The checks above use
  // EXPECT, which does not return early, so this line is reached even after a mismatch.
  SetDisplayDecimalSeparator('.');
}

TEST_F(ChromaticReport, UnwritableFileRaises) {
  // The folder does not exist, so the file cannot be created. Only a non-empty message is asked
  // for, not its exact wording.
  EXPECT_NE(Message([] { SaveChromaticReport("/nonexistent-folder/x/chromatic-analysis.txt", {"a"}); }), "");
}

// ------------------------------------------------- pool and serial runs

struct TChromaticPoolCase {
  // Becomes the last part of the test's name, so it must be unique and made of letters, digits or
  // underscores.
  const char* name;
  bool dm;  // the diffraction model on the CPU, quick settings
};

class ChromaticPool : public testing::TestWithParam<TChromaticPoolCase> {
 protected:
  // Set before any solver starts, so that the pooled and the serial run take the same path; they
  // are compared for exact equality.
  void SetUp() override { setenv("RODDIER_FORCE_CPU", "1", 1); }
  void TearDown() override { unsetenv("RODDIER_FORCE_CPU"); }
};

TEST_P(ChromaticPool, ChannelSolutionsOnThePoolEqualASerialRun) {
  TSynthColourSetup s = SynthColourRefractor();
  const TSynthColourPair p = GenerateSynthColourPair(s);
  TChromaticSettings settings;
  DefaultChromaticSettings(settings);
  settings.ApertureMm = 80;
  settings.FocalLengthMm = 560;
  settings.PixelSizeUm = 2.9;
  settings.Solver.RotateExtra180 = true;
  if (GetParam().dm) {
    settings.Solver.UseDM = true;
    settings.Solver.GridProfile = TAdvancedGridProfile::agpFast;
    settings.Solver.DMPasses = 1;
    settings.Solver.ZernikeOrder = 4;
  }
  TChromaticResult pooled, serial;
  std::vector<std::string> stages;
  // The callback appends to a plain vector. The list expected below has one entry per stage and
  // none per channel, so the stage reports do not depend on which channel finishes first.
  RunChromaticAnalysisWith(
      p.Intra, p.Extra, settings, pooled, [&](const std::string& t) { stages.push_back(t); }, true);
  RunChromaticAnalysisWith(p.Intra, p.Extra, settings, serial, {}, false);
  EXPECT_EQ(stages,
            (std::vector<std::string>{"Measuring colour-channel discs...", "Validating INTRA/EXTRA focus geometry...",
                                      "Reconstructing wavefront separately in B, G and R..."}));
  for (TChromaticChannel c : kChromaticChannels) {
    const auto& a = pooled[c].Wavefront.Coefficients;
    const auto& b = serial[c].Wavefront.Coefficients;
    // Sizes are asserted first because the loop indexes both lists, and two empty lists would pass
    // without comparing anything.
    ASSERT_EQ(a.size(), b.size());
    ASSERT_FALSE(a.empty());
    // Exact equality, not a tolerance: each channel must be solved without any influence from the
    // others or from the order in which they finish.
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].ValueNm, b[i].ValueNm) << c << " " << i;
    EXPECT_TRUE(pooled[c].Wavefront.RawMap == serial[c].Wavefront.RawMap) << c;
  }
  EXPECT_EQ(pooled.BestStrehl, serial.BestStrehl);
  EXPECT_EQ(pooled.RC, serial.RC);
  // The notes must match in order as well, so they cannot be added as the channels happen to
  // finish.
  EXPECT_EQ(pooled.Notes, serial.Notes);
}

INSTANTIATE_TEST_SUITE_P(Models, ChromaticPool,
                         testing::Values(TChromaticPoolCase{"Sor", false}, TChromaticPoolCase{"Dm", true}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
