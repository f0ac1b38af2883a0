// The multi-plane protocol text against golden files written by hand from the
// protocol's layout: a minimal record (every text empty) and a full one.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <limits>

#include "analyses/DiffractionProtocol.h"
#include "tests/support/TestHelpers.h"

namespace {

using Protocol = TDecimalPointTest;
// Stands for a value that was not given. It has to be tested with std::isnan, as AddPlane does,
// because NaN compares unequal even to itself.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Appends a plane through AddTaskPlane and then completes it through Planes.back(). With NaN for z
// it returns early: the source argument is then ignored and the plane keeps the position fields
// AddTaskPlane gave it.
void AddPlane(TDiffractionTaskData& t, const std::string& file, double z, TPlanePositionSource source) {
  AddTaskPlane(t.Planes, file);
  if (std::isnan(z)) return;
  t.Planes.back().PositionKnown = true;
  t.Planes.back().PositionMm = z;
  t.Planes.back().PositionSource = source;
}

// The focus offset starts as NaN and not as 0, since 0 would be a genuine offset. FullCase starts
// from this record too and then puts in a number.
TDiffractionDiagnostics EmptyDiagnostics() {
  TDiffractionDiagnostics d;
  d.FocusOffsetMm = kNaN;
  return d;
}

// The created line carries the time of the call: checked for its form
// ("yyyy-mm-dd hh:nn:ss"), then replaced so that the rest compares with the
// golden file.
std::string WithoutTime(const std::string& text) {
  // The leading CR LF ties the match to the start of a line, so the word inside a running text is
  // not taken for the created line.
  const std::string head = "\r\nCreated ";
  const std::size_t at = text.find(head);
  EXPECT_NE(at, std::string::npos) << text.substr(0, 200);
  if (at == std::string::npos) return text;
  // Each d stands for one digit, any other character for itself. The CR LF belongs to the shape,
  // 21 characters in all, so a stamp with something after the seconds fails as well.
  const std::string shape = "dddd-dd-dd dd:dd:dd\r\n";
  const std::string stamp = text.substr(at + head.size(), shape.size());
  bool matches = stamp.size() == shape.size();
  // The size comparison above keeps the index inside the stamp. The cast to unsigned char is
  // needed because std::isdigit is undefined for negative char values.
  for (std::size_t i = 0; matches && i < shape.size(); ++i)
    matches = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(stamp[i])) != 0 : stamp[i] == shape[i];
  EXPECT_TRUE(matches) << stamp;
  // The part cut out includes the line end, so the placeholder brings its own CR LF and the line
  // numbers still agree with the golden file.
  return text.substr(0, at + head.size()) + "<time>\r\n" + text.substr(at + head.size() + shape.size());
}

std::string Golden(const std::string& name) { return ReadWholeFile(SourceDir() + "/tests/analyses/data/" + name); }

// Line by line, so that a difference names its line.
void ExpectSameText(const std::string& actual, const std::string& expected) {
  // The loop runs over the common length only, so neither list is read past its end. The size
  // check then reports missing or extra lines, and the comparison of the whole strings catches
  // what a split into lines can hide, such as different line ends.
  const std::vector<std::string> a = Lines(actual), e = Lines(expected);
  for (std::size_t i = 0; i < std::min(a.size(), e.size()); ++i) EXPECT_EQ(a[i], e[i]) << "line " << i + 1;
  EXPECT_EQ(a.size(), e.size());
  EXPECT_EQ(actual, expected);
}

// One used plane with a known position and one unused plane without any, so both forms of a plane
// entry occur; the rest stays at the task's defaults.
TDiffractionTaskData MinimalTask() {
  TDiffractionTaskData t;
  DefaultDiffractionTask(t);
  AddPlane(t, "/data/intra.fits", -3, TPlanePositionSource::ppsExplicit);
  AddPlane(t, "/data/extra.fits", kNaN, TPlanePositionSource::ppsUnknown);
  t.Planes[1].Use = false;
  return t;
}

// The blur starts as NaN, meaning none was given. In FullCase the second plane keeps it so, while
// the first and third set their own.
TPlaneDiagnostics PlaneDiag(int index, const std::string& name, double z, int kind) {
  TPlaneDiagnostics p;
  p.PlaneIndex = index;
  p.Name = name;
  p.ZMm = z;
  p.Kind = kind;
  p.BlurSigma1Px = kNaN;
  return p;
}

// The three records have to agree with each other: of the four planes the last is not used, so
// PlaneCount is 3 and the plane diagnostics cover the indices 0 to 2. Changing a value here means
// changing protocol_full.txt, and for some values the display separator test too.
void FullCase(TDiffractionTaskData& t, TDiffractionDiagnostics& d, TWavefrontResult& r) {
  DefaultDiffractionTask(t);
  t.ApertureMm = 203.2;
  t.FocalLengthMm = 1015;
  t.Obstruction = 0.25;
  t.Binning = 2;
  t.GainElectronsPerADU = 0.5;
  t.ReadNoiseElectrons = 3.2;
  t.SaturationADU = 65535;
  t.Options.Order = 6;
  t.Options.Autocollimation = true;
  AddPlane(t, "/d/intra_3.fits", -3, TPlanePositionSource::ppsExplicit);
  AddPlane(t, "/d/intra_1.5.fits", -1.5, TPlanePositionSource::ppsFocuser);
  t.Planes[1].PositionSigmaMm = 0.02;
  t.Planes[1].Weight = 0.5;
  AddPlane(t, "/d/focus.fits", 0, TPlanePositionSource::ppsDiscEstimate);
  t.Planes[2].WavelengthNm = 656.3;
  AddPlane(t, "/d/extra_3.fits", 3, TPlanePositionSource::ppsLegacy);
  t.Planes[3].Use = false;
  t.Planes[3].Weight = 2;

  d = EmptyDiagnostics();
  d.PlaneCount = 3;
  d.DistinctPositions = 3;
  d.PositionsText = "-3, -1.5, 0 mm";
  d.NoiseText = "gain 0.5 e/ADU; read noise 3.2 e";
  d.FocusOffsetMm = 0.01234;
  d.Conventions = "piston and tilt fixed at 0; calibrated positions; ";
  d.DiscShapes = "common elongation 0.010";
  d.ResidualSymmetry = "even 1 %";
  d.PositionsVsDiscs = "plane 1 ok; plane 2 ok";
  d.ObstructionFromDiscsText = "measured 0.25";
  d.PupilEdgeFromDiscsText = "round";
  d.ObstructionOffsetText = "0.001, 0.002";
  d.EdgeDefects = "none";
  d.Reliability = "stable";
  d.AmplitudeFromResidualText = "not applied";
  d.PupilAmplitudeText = "log-amplitude 0.01";
  d.ComaVsPosition = "slope 0.1";
  d.GridText = "N 256\r\nstep 0.1 mm";
  d.StartMethod = "SOR pair";
  d.MultiStartMinima = "J 1.0; J 1.1";
  d.OptimisedModes = 25;
  d.CriterionStart = 12345.678;
  d.CriterionFinal = 0.00123456;
  d.Evaluations = 87;
  d.StopReason = "converged";
  d.Backend = "CPU";
  d.Precision = "FP64";
  d.ElapsedMs = 12345;
  d.LeaveOneOut = "plane 1: 2.1 nm";
  d.Warnings = "a; b";

  TPlaneDiagnostics p0 = PlaneDiag(0, "intra_3.fits", -3, 1);
  p0.ValidPixels = 7000;
  p0.ChiSquarePerDof = 1.0234;
  p0.Alpha = 12345.6;
  p0.BackgroundAdu = 100.456;
  p0.ShiftXPx = 0.1234;
  p0.ShiftYPx = -0.5678;
  p0.SigmaZMm = 0;
  p0.BlurSigma1Px = 0.5;
  p0.BlurSigma2Px = 0.25;
  p0.BlurAngleDeg = 30.4;
  // This name has 30 characters against 12 and 10 for the other two planes, so the golden file
  // also fixes how a long name is written.
  TPlaneDiagnostics p1 = PlaneDiag(1, "abcdefghijklmnopqrstuvwxyz0123", -1.5, 1);
  p1.ValidPixels = 123;
  p1.ChiSquarePerDof = 0.9876;
  p1.Alpha = 0.000123456;
  p1.BackgroundAdu = -2.5;
  p1.ShiftXPx = 1.5;
  p1.ShiftYPx = 2.25;
  p1.SigmaZMm = 0.02;
  p1.PositionCorrectionMm = 0.001234;
  p1.Note = "saturated";
  TPlaneDiagnostics p2 = PlaneDiag(2, "focus.fits", 0, 2);
  p2.ValidPixels = 45678;
  p2.ChiSquarePerDof = 2;
  p2.Alpha = 1;
  // Together the planes give three cases of the position sigma: 0, a real value of 0.02 and NaN.
  p2.SigmaZMm = kNaN;
  p2.BlurSigma1Px = 1.236;
  p2.BlurSigma2Px = 0.0712;
  p2.BlurAngleDeg = -44.6;
  d.Planes = {p0, p1, p2};

  // The three arrays run in parallel: entry 5 is N 3, M 1 and 0.4567 nm. The 13 terms at six to a
  // line make three lines, the last with a single term.
  d.ZernikeN = {2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 4, 5};
  d.ZernikeM = {-2, 0, 2, -3, -1, 1, 3, -4, -2, 0, 2, 4, -5};
  // Several values test the rounding to two decimals: 99.999 becomes 100.00 and gains a digit, and
  // -0.0149 becomes -0.01.
  d.CoefficientsNm = {1.0, -2.5, 3.333, 10, -7.1271, 0.4567, 99.999, -0.0149, 4, 22.2222, -5.5561, 6.0149, -1.9876};

  r.ModalRmsNm = 12.3456;
  r.ModalPvNm = 60.1;
  r.FilteredRmsNm = 10.004;
  r.FilteredPvNm = 50.999;
}

}  // namespace

TEST_F(Protocol, MinimalRecordMatchesGoldenFile) {
  std::string text;
  BuildDiffractionProtocol(text, MinimalTask(), EmptyDiagnostics(), TWavefrontResult{}, "set.roddierset");
  ExpectSameText(WithoutTime(text), Golden("protocol_minimal.txt"));
}

TEST_F(Protocol, FullRecordMatchesGoldenFile) {
  TDiffractionTaskData t;
  TDiffractionDiagnostics d;
  TWavefrontResult r;
  FullCase(t, d, r);
  std::string text;
  BuildDiffractionProtocol(text, t, d, r, "M13.roddierset");
  ExpectSameText(WithoutTime(text), Golden("protocol_full.txt"));
}

TEST_F(Protocol, PatternNumbersFollowTheDisplaySeparatorTaskNumbersDoNot) {
  TDiffractionTaskData t;
  TDiffractionDiagnostics d;
  TWavefrontResult r;
  FullCase(t, d, r);
  SetDisplayDecimalSeparator(',');
  std::string text;
  BuildDiffractionProtocol(text, t, d, r, "M13");
  const std::vector<std::string> lines = Lines(text);
  EXPECT_EQ(lines[3],
            "Instrument: aperture 203.2 mm, focal length 1015 mm, central obstruction 0.25, pixel 3.76 um x binning 2, "
            "wavelength 550 nm");
  // Both kinds of number meet in this line: position and sigma are written with the display comma,
  // the weight as a task number with a point.
  EXPECT_EQ(lines[8], "  2. [used]     intra_1.5.fits, z = -1,5000 mm (intra, focuser, sigma 0,0200 mm), weight 0.5");
  EXPECT_NE(text.find("Map: RMS 12,35 nm, PV 60,10 nm"), std::string::npos);
  EXPECT_NE(text.find("  Z(2,-2) 1,00  Z(2,0) -2,50"), std::string::npos);
}

TEST_F(Protocol, TermLinesHoldSixTermsAndEveryLineEndsWithCrLf) {
  TDiffractionTaskData t = MinimalTask();
  TDiffractionDiagnostics d = EmptyDiagnostics();
  // The counts sit at the edges of a line: 6 fills one line, 7 needs a second, 12 fills two.
  // Rounded up, (k + 5) / 6 gives 1, 2 and 2.
  for (int k : {6, 7, 12}) {
    SCOPED_TRACE(k);
    d.ZernikeN.assign(k, 2);
    d.ZernikeM.assign(k, 0);
    d.CoefficientsNm.assign(k, 1.0);
    std::string text;
    BuildDiffractionProtocol(text, t, d, TWavefrontResult{}, "x");
    int termLines = 0;
    // Searching backwards from position 0 can match only at the start of the line, so this is a
    // prefix test.
    for (const std::string& l : Lines(text))
      if (l.rfind("  Z(", 0) == 0) ++termLines;
    EXPECT_EQ(termLines, (k + 5) / 6);
    // Stops the test before size() - 2 could wrap around on a text that is too short.
    ASSERT_GE(text.size(), 2u);
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    // No bare LF: every line break is CR LF.
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n') {
        EXPECT_EQ(text[i - 1], '\r') << i;
      }
    }
  }
}
