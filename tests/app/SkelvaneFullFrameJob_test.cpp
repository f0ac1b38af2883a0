// The program run as the job partner runs it on a full-frame set: the
// synthetic twelve-star field as two 16-bit FITS files, and a set whose
// frames show no star.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "imaging/IniDocument.h"
#include "imaging/TextFormat.h"
#include "synth/FitsTestWriter.h"
#include "synth/SynthFullFrame.h"
#include "tests/support/ProcessRunner.h"
#include "tests/support/TestHelpers.h"

namespace fs = std::filesystem;

namespace {

// Drives the skelvane binary as a child process and judges it only by what it leaves behind: the
// exit code, result.ini and protocol.txt. A test writes its FITS frames and a set file naming them
// into the fixture's temporary folder, calls RunBatch, then reads the records back. Result()
// parses result.ini anew at each call, so it must follow RunBatch and reflects the latest run.
// googletest builds a new fixture for each test, so no output passes from one test to the next.
class SkelvaneFullFrameJob : public ::testing::Test {
 protected:
  // Ends in a slash, so callers append a bare file name.
  std::string Out() const { return dir.Path() + "out/"; }
  TProcessRun RunBatch(const std::string& setFile) {
    // Lies in the build folder, not in the test's own, so what one run stores there is still
    // present for the next.
    std::string config = BinaryDir() + "/test-config/skelvane-jobs/";
    fs::create_directories(config);
    // The offscreen platform lets Qt start on a machine without a display.
    TProcessRun run = RunTestProcess(
        BinaryDir() + "/bin/skelvane", {"--job=" + setFile, "--out=" + Out(), "--batch"},
        {{"QT_QPA_PLATFORM", "offscreen"}, {"KELVO_CONFIG_DIR", config}, {"RODDIER_FORCE_CPU", "1"}}, 120);
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile in
    // a function that returns the run.
    EXPECT_FALSE(run.TimedOut);
    return run;
  }
  TIniDocument Result() {
    TIniDocument ini;
    std::string err;
    EXPECT_TRUE(ini.LoadFromFile(Out() + "result.ini", err)) << err;
    return ini;
  }
  TTempDir dir;
};

}  // namespace

TEST_F(SkelvaneFullFrameJob, TheTwelveStarFieldGivesTheStarTableAndTheFieldStatistics) {
  const TSynthFullFrame& f = DefaultSynthFullFrame();
  WriteSynthFits(dir.File("intra.fits"), f.Intra, ESynthFitsFormat::UInt16, {});
  WriteSynthFits(dir.File("extra.fits"), f.Extra, ESynthFitsFormat::UInt16, {});
  const std::string set = dir.File("field.roddierset");
  // MaxStars equals the number of stars in the field, so the count line checked below can demand
  // all twelve.
  WriteWholeFile(set, SynthSetFileText(f.Optics, "intra.fits", "extra.fits", "fullframe",
                                       "MaxStars=12\r\nPreselect=0\r\nModel=0\r\n"));
  TProcessRun run = RunBatch(set);
  ASSERT_EQ(run.ExitCode, 0) << ReadWholeFile(Out() + "result.ini");
  TIniDocument result = Result();
  EXPECT_EQ(result.ReadString("Result", "Status"), "ok");
  // A missing key gives NAN, and NAN > 0 is false, so the next check fails for an absent figure
  // too.
  const double rms = result.ReadFloat("Result", "RmsNm", NAN);
  EXPECT_GT(rms, 0);
  const std::string protocol = ReadWholeFile(Out() + "protocol.txt");
  // Copied before the text checks, so the protocol can be read in the build folder even when they
  // fail. Without overwrite_existing, copy_file would throw on the second test run.
  fs::copy_file(Out() + "protocol.txt", BinaryDir() + "/fullframe_job_protocol.txt",
                fs::copy_options::overwrite_existing);
  auto has = [&](const std::string& text) { return protocol.find(text) != std::string::npos; };
  EXPECT_TRUE(has("FULL-FRAME ANALYSIS"));
  EXPECT_TRUE(has("Stars matched: 12, selected: 12, solved: 12, failed: 0"));
  EXPECT_TRUE(has("STAR TABLE"));
  EXPECT_TRUE(has("FIELD STATISTICS (solved stars)"));
  EXPECT_TRUE(has("Mean star RMS [nm]: "));
  EXPECT_TRUE(has("Star RMS spread [nm] (sample SD): "));
  EXPECT_TRUE(has("FIELD COEFFICIENTS"));
  EXPECT_TRUE(has("COMA AND ASTIGMATISM ACROSS THE FIELD (solved stars)"));
  EXPECT_TRUE(has("in units of the half diagonal (r = 1 at a corner)"));
  // A field survey is not graded as a repeated measurement.
  EXPECT_TRUE(has("Reliability: LIMITED - "));
  // The grade's reason reaches the partner too.
  EXPECT_NE(result.ReadString("Result", "Warnings").find("field survey: one measurement per star"), std::string::npos)
      << result.ReadString("Result", "Warnings");
  EXPECT_TRUE(has("field survey: one measurement per star at its own field position, none repeated"));
  EXPECT_FALSE(has("repeatable measurement"));
  EXPECT_TRUE(has("Result source: FullFrame (average of the solved stars)"));
  int rows = 0;
  // Counts lines that end in "solved". The length test keeps size() - 6 from wrapping below zero:
  // "12\tsolved" has 9 characters and is compared from position 3. Headings such as "FIELD
  // STATISTICS (solved stars)" end differently and add nothing.
  for (const std::string& l : Lines(protocol)) rows += l.size() > 6 && l.compare(l.size() - 6, 6, "solved") == 0;
  EXPECT_EQ(rows, 12);
}

TEST_F(SkelvaneFullFrameJob, FramesWithoutStarsEndWithTheSentence) {
  TDoubleImage sky(400, 300, 800.0);
  // A fixed ripple of 0 to 4 on the level of 800: x = 1, y = 0 gives 7 % 5 = 2, hence 802. The sky
  // varies without holding a peak.
  for (int y = 0; y < 300; ++y)
    for (int x = 0; x < 400; ++x) sky[y][x] += (x * 7 + y * 13) % 5;
  WriteSynthFits(dir.File("sky1.fits"), sky, ESynthFitsFormat::UInt16, {});
  WriteSynthFits(dir.File("sky2.fits"), sky, ESynthFitsFormat::UInt16, {});
  const std::string set = dir.File("sky.roddierset");
  WriteWholeFile(set, SynthSetFileText(DefaultFullFrameOptics(), "sky1.fits", "sky2.fits", "fullframe", ""));
  TProcessRun run = RunBatch(set);
  // Code 1 is a failed analysis; a set that cannot be opened ends with 2.
  EXPECT_EQ(run.ExitCode, 1);
  EXPECT_EQ(Result().ReadString("Result", "Status"), "failed");
  EXPECT_EQ(Result().ReadString("Result", "Warnings"), "FullFrame: no star selected for the analysis (0 candidates)");
  EXPECT_FALSE(fs::exists(Out() + "protocol.txt"));
}

// The [FullFrame] lines run through their value table before the frames are
// even searched for stars: an absurd value ends the job with the sentence.
TEST_F(SkelvaneFullFrameJob, AbsurdSectionValueEndsTheJobWithTheSentence) {
  TDoubleImage sky(64, 64, 800.0);
  WriteSynthFits(dir.File("sky1.fits"), sky, ESynthFitsFormat::UInt16, {});
  WriteSynthFits(dir.File("sky2.fits"), sky, ESynthFitsFormat::UInt16, {});
  const std::string set = dir.File("absurd.roddierset");
  // 2147483648 is one more than a signed 32-bit integer holds, so the sentence must quote the
  // number as written, not a wrapped one.
  WriteWholeFile(set, SynthSetFileText(DefaultFullFrameOptics(), "sky1.fits", "sky2.fits", "fullframe",
                                       "Preselect=2147483648\r\n"));
  TProcessRun run = RunBatch(set);
  EXPECT_EQ(run.ExitCode, 1);
  // These frames are starless as well, so a search made first would have ended with the no-star
  // sentence instead.
  EXPECT_EQ(Result().ReadString("Result", "Warnings"),
            "set value [FullFrame] Preselect is 2147483648, outside the range 0 to 3 (a whole number) that a real use "
            "has");
}

// The frames are checked before any star is searched: an INTRA frame whose
// BSCALE is no number ends the job with code 1 and the reader's sentence (it
// was read unscaled and graded HIGH); one file given as both frames is solved
// but graded LOW with the reason.
TEST_F(SkelvaneFullFrameJob, FramesOfUnknownScaleAreRefusedAndOneFileForBothGradedLow) {
  const TSynthFullFrame& f = DefaultSynthFullFrame();
  WriteSynthFits(dir.File("intra.fits"), f.Intra, ESynthFitsFormat::UInt16, {});
  WriteSynthFits(dir.File("extra.fits"), f.Extra, ESynthFitsFormat::UInt16, {});
  // Same pixels as intra.fits, so the card replaced next is the only reason for the refusal.
  WriteSynthFits(dir.File("nan.fits"), f.Intra, ESynthFitsFormat::UInt16, {});
  SetFitsHeaderCard(dir.File("nan.fits"), FitsCard("BSCALE", "NaN"));
  const std::string unscaled = dir.File("unscaled.roddierset");
  WriteWholeFile(unscaled, SynthSetFileText(f.Optics, "nan.fits", "extra.fits", "fullframe", "MaxStars=2\r\n"));
  TProcessRun run = RunBatch(unscaled);
  EXPECT_EQ(run.ExitCode, 1);
  EXPECT_EQ(Result().ReadString("Result", "Status"), "failed");
  EXPECT_EQ(Result().ReadString("Result", "Warnings"),
            "FullFrame: FITS load failed: The FITS card BSCALE = NaN is no finite number: the pixel values it scales "
            "are unknown.");

  const std::string twice = dir.File("twice.roddierset");
  WriteWholeFile(twice, SynthSetFileText(f.Optics, "intra.fits", "intra.fits", "fullframe", "MaxStars=2\r\n"));
  // Both runs share one output folder. Clearing it ensures that the records read below come from
  // the second run.
  fs::remove_all(Out());
  run = RunBatch(twice);
  // Read before the exit code is asserted, so that a failure prints the program's own reason.
  const std::string warnings = Result().ReadString("Result", "Warnings");
  ASSERT_EQ(run.ExitCode, 0) << warnings;
  EXPECT_EQ(Result().ReadString("Result", "Reliability"), "LOW") << warnings;
  EXPECT_NE(warnings.find("the INTRA and the EXTRA image are identical"), std::string::npos) << warnings;
}
