// The multi-frame lines of a set file: frame lines with their attributes and
// load failures, the Key=Value option lines, and a stop request honoured
// between the pair solves.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "analyses/MultiFrameSetLines.h"
#include "analyses/MultiFrameUnit.h"
#include "imaging/StopRequest.h"
#include "synth/SynthStar.h"
#include "tests/support/TestHelpers.h"
#include "tests/support/TestRun.h"

namespace {

// Feeds text lines to the multi-frame readers and compares the records they fill with exact
// values. A frame line loads its image at once, so real FITS files are first written to a
// temporary directory. The option test writes the defaults, then reads overrides into the same
// record, so a missing or unreadable value must survive from the first step. The stop test runs
// one synthetic pair twice with the same inputs, first with a stop source set, then without.
TEST(MultiFrameSetLines, FrameLinesWithAttributesAndLoadFailures) {
  TTempDir dir;
  const std::string good = dir.File("a.fits"), other = dir.File("b.fits");
  WriteSynthFits(good, TDoubleImage(32, 32, 100.0), ESynthFitsFormat::UInt16, {});
  WriteSynthFits(other, TDoubleImage(32, 32, 50.0), ESynthFitsFormat::UInt16, {});
  // Attribute lines go to the frame loaded last, and a failed load leaves no such frame: DEFOCUS 7
  // must not reach the INTRA frame. The keyword may be lower case with several blanks after it.
  // The last two lines add neither a frame nor a log entry.
  const std::vector<std::string> lines = {
      "DEFOCUS 3",  // before any frame: ignored
      "INTRA " + good,    "DEFOCUS -1,5", "PAIR -3", "DISC 0",    "DISABLED",  "EXTRA " + dir.File("missing.fits"),
      "DEFOCUS 7",  // after a failed load: ignored
      "extra   " + other, "DEFOCUS 0",    "PAIR 4",  "DISC 55.5", "  INTRA x", "BOGUS 1"};
  TRoddierFrameArray frames;
  std::vector<std::string> log;
  ImportMultiFrameLines(lines, 0, frames, log);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].Side, 0);
  EXPECT_EQ(frames[0].FileName, good);
  // A decimal comma is accepted, and the sign stays here while DefocusAbsMm takes the magnitude.
  EXPECT_EQ(frames[0].DefocusMm, -1.5);
  EXPECT_EQ(frames[0].DefocusAbsMm, 1.5);
  EXPECT_EQ(frames[0].PairId, 0);
  EXPECT_EQ(frames[0].DiscDiameterPx, 0);
  EXPECT_FALSE(frames[0].Use);
  EXPECT_EQ(frames[0].Image.Width(), 32);
  EXPECT_EQ(frames[1].Side, 1);
  EXPECT_EQ(frames[1].DefocusMm, 0);  // DEFOCUS 0 changes nothing
  EXPECT_EQ(frames[1].PairId, 4);
  EXPECT_EQ(frames[1].DiscDiameterPx, 55.5);
  EXPECT_TRUE(frames[1].Use);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].rfind("LOAD ERROR " + dir.File("missing.fits") + ": ", 0), 0u) << log[0];
  // "LOAD ERROR" has 10 characters, so substr(10) keeps the blank before the path. The entry "x"
  // is dropped, while the repeated error is listed twice.
  EXPECT_EQ(BatchLoadErrorsText({"x", log[0], log[0]}),
            "image not loaded:" + log[0].substr(10) + " | image not loaded:" + log[0].substr(10));
}

TEST(MultiFrameSetLines, OptionLinesReadAndWritten) {
  TMultiFrameOptions o;
  DefaultMultiFrameOptions(o);
  std::vector<std::string> lines;
  WriteMultiFrameSetOptions(o, lines);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Model=SOR", "UseRegistration=1", "RotateExtra180=1", "UseMedian=1", "RobustSigma=3.5",
                       "MinCorrelation=-1", "Pairing=0", "PairToleranceMm=0.05", "Registration=0", "AutoModel=0",
                       "AsymmetryThresholdPct=30", "RejectInconsistent=0", "ResidualWeights=1", "AllGroups=0"}));
  // Out-of-range numbers are limited, not refused: RobustSigma 0 becomes 0.1 and MinCorrelation 2
  // becomes 1. A flag given as "yes" reads as false.
  ReadMultiFrameSetOptions(
      {"model=dm", "RobustSigma=0", "MinCorrelation=2", "Pairing=7", "AsymmetryThresholdPct=30", "PairToleranceMm=abc",
       "UseMedian=yes", "ResidualWeights=0", "AllGroups=1", "Registration=2"},
      o);
  EXPECT_EQ(o.Model, mfmDiffraction);
  EXPECT_EQ(o.RobustSigmaLimit, 0.1);
  EXPECT_EQ(o.MinCorrelation, 1);
  EXPECT_EQ(o.PairingMode, pmManual);
  // The line holds a percentage, the record a fraction: 30 becomes 0.3.
  EXPECT_DOUBLE_EQ(o.AsymmetryThreshold, 0.3);
  EXPECT_EQ(o.PairingToleranceMm, 0.05);  // unreadable: kept
  EXPECT_FALSE(o.UseMedian);
  EXPECT_EQ(o.CombineWeighting, cwEqual);
  EXPECT_EQ(o.GroupCombination, gcAllGroups);
  EXPECT_EQ(o.RegistrationMethod, TRegistrationMethod::rmGradientCorrelation);
  EXPECT_TRUE(o.RotateExtra180);  // missing: kept
}

bool AlwaysStop() { return true; }

TEST(MultiFrameSetLines, StopRequestEndsTheRunBetweenPairs) {
  TSynthOptics optics;
  TSynthOptions opt;
  opt.PeakLevel = 1000;
  const TSynthPair pair = GenerateSynthPair(optics, TSynthWavefront{}, opt);
  TRoddierFrameArray frames(2);
  frames[0].Image = pair.Intra;
  frames[1].Side = 1;
  frames[1].Image = pair.Extra;
  for (auto& f : frames) f.DefocusAbsMm = optics.DefocusMm;
  TInstrumentParams in;
  in.ApertureMm = optics.ApertureMm;
  in.FocalLengthMm = optics.FocalLengthMm;
  in.PixelSizeUm = optics.PixelSizeUm;
  in.Binning = 1;
  in.WavelengthNm = optics.WavelengthNm;
  TMultiFrameOptions o;
  DefaultMultiFrameOptions(o);
  TRoddierPairResultArray pairs;
  TWavefrontResult combined;
  TMultiFrameStatistics st;
  {
    // The run lives in its own block, so its stop source is gone before the second call.
    TTestRun run;
    run.Control.SetStopSource(&AlwaysStop);
    EXPECT_THROW(RunMultiFrameAnalysis(frames, in, 0, 0, 1, o, pairs, combined, st), ECalculationStopped);
  }
  RunMultiFrameAnalysis(frames, in, 0, 0, 1, o, pairs, combined, st);
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_TRUE(pairs[0].Used) << pairs[0].RejectReason;
}

}  // namespace
