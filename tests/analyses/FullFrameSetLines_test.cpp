// The FullFrame set lines and the unattended run of a full-frame set on files
// of the synthetic twelve-star field, and the run's sentences for missing,
// empty and starless images.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "analyses/FullFrameSetLines.h"
#include "synth/FitsTestWriter.h"
#include "synth/SynthFullFrame.h"
#include "tests/support/TestHelpers.h"

namespace {

// Aperture and focal length give f/5 (1000 / 200). The struct comes back by value, so a test can
// spoil one field of its own copy, as the failing-analysis test does with the wavelength, without
// touching the other tests.
TInstrumentParams Instrument() {
  TInstrumentParams in;
  in.ApertureMm = 200;
  in.FocalLengthMm = 1000;
  in.PixelSizeUm = 3.76;
  in.Binning = 1;
  in.WavelengthNm = 550;
  in.DefocusMm = 1.4;
  return in;
}

// Starts from the library's defaults and fixes only the iteration count, so a changed default
// reaches every run in these tests.
TFullFrameOptions Options() {
  TFullFrameOptions o;
  DefaultFullFrameOptions(o);
  o.Iterations = 1000;
  return o;
}

// rfind with position 0 can match only at the very start of a line, which makes it a prefix test.
// Callers can thus check a label such as "Mean star RMS [nm]: " without fixing the number behind
// it.
bool HasLineStartingWith(const std::vector<std::string>& lines, const std::string& start) {
  for (const auto& l : lines)
    if (l.rfind(start, 0) == 0) return true;
  return false;
}

}  // namespace

// One settings object goes through all the reads, so each expectation rests on what the reads
// before it left behind.
TEST(FullFrameSetLines, ReadingKeepsWhatIsMissingOrUnusable) {
  TFullFrameSetSettings s;
  // Neither key belongs to the settings, so the six values checked next are the ones a fresh
  // struct starts with.
  ReadFullFrameSetSettings({"Other=3", "Name=x"}, s);
  EXPECT_EQ(s.ThresholdSigma, "5.0");
  EXPECT_EQ(s.MaxStars, "10");
  EXPECT_EQ(s.MatchTolerancePx, "35");
  EXPECT_EQ(s.Separation, "1.35");
  EXPECT_EQ(s.Preselect, 0);
  EXPECT_EQ(s.Model, 0);
  // The four texts are taken over as written, comma and letters included; only Preselect and Model
  // are turned into numbers while reading.
  ReadFullFrameSetSettings({"ThresholdSigma=7,5", "MaxStars=abc", "Preselect=2", "Model=1", "Separation=1.5"}, s);
  EXPECT_EQ(s.ThresholdSigma, "7,5");
  EXPECT_EQ(s.MaxStars, "abc");  // interpreted only when used
  EXPECT_EQ(s.Preselect, 2);
  EXPECT_EQ(s.Model, 1);
  // Too large, not a number and negative: each must leave the 2 from the read above, not fall back
  // to the initial 0.
  for (const char* bad : {"Preselect=7", "Preselect=x", "Preselect=-1"}) {
    ReadFullFrameSetSettings({bad}, s);
    EXPECT_EQ(s.Preselect, 2) << bad;
  }
  // 1 was accepted above and 2 is out of range, so the model stays at 1.
  ReadFullFrameSetSettings({"Model=2"}, s);
  EXPECT_EQ(s.Model, 1);
}

TEST(FullFrameSetLines, WritingReplacesExistingKeys) {
  TFullFrameSetSettings s;
  s.MaxStars = " 12 ";
  s.Separation = "";
  s.Preselect = 3;
  std::vector<std::string> lines = {"Keep=1", "MaxStars=30"};
  WriteFullFrameSetSettings(s, lines);
  // MaxStars is replaced in its old place and trimmed from " 12 " to "12", the foreign key Keep is
  // untouched, and the missing keys follow in a fixed order. An empty text is still written, as
  // "Separation=", not left out.
  EXPECT_EQ(lines, (std::vector<std::string>{"Keep=1", "MaxStars=12", "ThresholdSigma=5.0", "MatchTolerancePx=35",
                                             "Separation=", "Preselect=3", "Model=0"}));
  TFullFrameSetSettings back;
  ReadFullFrameSetSettings(lines, back);
  EXPECT_EQ(back.MaxStars, "12");
  EXPECT_EQ(back.Preselect, 3);
}

// A text that is no number gives the default, while a number below the limit is raised to it. So
// "abc"-like texts give 20 stars, but "0" and "-5" are readable and give 1. The fallback of 20
// stars differs from the "10" a fresh settings struct holds.
TEST(FullFrameSetLines, TextsTakeDefaultsAndLowerLimitsWhenUsed) {
  struct TCase {
    const char *threshold, *maxStars, *tolerance, *separation;
    double t;
    int n;
    double tol, sep;
  } cases[] = {{"5.0", "10", "35", "1.35", 5, 10, 35, 1.35},
               {"x", "y", "z", "w", 5, 20, 35, 1.35},
               {"1", "0", "1", "0.5", 2, 1, 2, 1},
               {"7,5", " 3 ", "12.5", "2", 7.5, 3, 12.5, 2},
               {"", "-5", "", "", 5, 1, 35, 1.35}};
  for (const TCase& c : cases) {
    TFullFrameSetSettings s;
    s.ThresholdSigma = c.threshold;
    s.MaxStars = c.maxStars;
    s.MatchTolerancePx = c.tolerance;
    s.Separation = c.separation;
    TFullFrameDetectionOptions o;
    ApplyFullFrameSetSettings(s, o);
    // EXPECT_EQ compares doubles exactly, so the parsed text must give the same double as the
    // literal; "7,5" also shows that a decimal comma counts as a point.
    EXPECT_EQ(o.ThresholdSigma, c.t) << c.threshold;
    EXPECT_EQ(o.MaxStars, c.n) << c.maxStars;
    EXPECT_EQ(o.MatchTolerancePx, c.tol) << c.tolerance;
    EXPECT_EQ(o.Separation, c.sep) << c.separation;
  }
}

// A mode missing from the coefficients counts as 0 nm, so it adds nothing to the amplitudes
// computed from a pair of modes.
double ModeNm(const TFullFrameStar& s, int n, int m) {
  for (const auto& z : s.Result.Coefficients)
    if (z.N == n && z.M == m) return z.ValueNm;
  return 0;
}

TEST(FullFrameSetLines, BatchRunOfTheSyntheticField) {
  const TSynthFullFrame& f = DefaultSynthFullFrame();
  TTempDir dir;
  WriteSynthFits(dir.File("intra.fits"), f.Intra, ESynthFitsFormat::UInt16, {});
  WriteSynthFits(dir.File("extra.fits"), f.Extra, ESynthFitsFormat::UInt16, {});
  TFullFrameBatchResult r;
  int calls = 0;
  // MaxStars=12 is needed to take in the whole field, since the initial "10" would leave two stars
  // out. The callback only counts, and is expected once per selected star.
  RunFullFrameBatch(dir.File("intra.fits"), dir.File("extra.fits"), {"MaxStars=12", "Preselect=0"}, Instrument(), 0, 1,
                    false, Options(), r, [&](int, int) { ++calls; });
  ASSERT_TRUE(r.ResultsValid) << r.BatchError;
  EXPECT_EQ(r.BatchError, "");
  EXPECT_EQ(r.Stars.size(), 12u);
  EXPECT_EQ(r.Statistics.SelectedCount, 12);
  EXPECT_EQ(r.Statistics.SolvedCount, 12);
  EXPECT_EQ(calls, 12);
  EXPECT_EQ(r.IntraWidth, 2048);
  EXPECT_EQ(r.IntraHeight, 1536);
  std::vector<std::string> protocol;
  BuildFullFrameProtocol(r, protocol);
  EXPECT_TRUE(HasLineStartingWith(protocol, "STAR TABLE"));
  EXPECT_TRUE(HasLineStartingWith(protocol, "FIELD STATISTICS"));
  EXPECT_TRUE(HasLineStartingWith(protocol, "Mean star RMS [nm]: "));
  EXPECT_TRUE(HasLineStartingWith(protocol, "Stars matched: 12, selected: 12, solved: 12, failed: 0"));
  int rows = 0;
  // Counts the lines ending in "solved", one per star row. The length check comes first because
  // size() - 6 is unsigned and would wrap around on a shorter line.
  for (const auto& l : protocol) rows += l.size() > 6 && l.compare(l.size() - 6, 6, "solved") == 0 ? 1 : 0;
  EXPECT_EQ(rows, 12);
  // The coma and astigmatism of every solved star, below the header naming
  // the field radius' scale and the directions' sense.
  auto at = std::find(protocol.begin(), protocol.end(), "COMA AND ASTIGMATISM ACROSS THE FIELD (solved stars)");
  ASSERT_NE(at, protocol.end());
  // The loop below reads up to at[4 + 11] = at[15], and iterator indexing is unchecked, so the
  // length must be asserted first.
  ASSERT_GT(protocol.end() - at, 16);
  EXPECT_NE(at[1].find("units of the half diagonal"), std::string::npos) << at[1];
  EXPECT_NE(at[2].find("clockwise on the image"), std::string::npos) << at[2];
  const TFieldAberrationArray field = FieldAberrations(r.Stars);
  ASSERT_EQ(field.size(), 12u);
  for (int k = 0; k < 12; ++k) {
    // The star rows begin four lines after the title. Each has eight columns split by blanks, and
    // the first is the star's number counted from 1, hence the number - 1 below. The assert on the
    // stream keeps an unreadable row from being used as an index.
    std::istringstream row(at[4 + k]);
    int number = 0;
    double fx = 0, fy = 0, fr = 0, coma = 0, comaDeg = 0, astig = 0, astigDeg = 0;
    row >> number >> fx >> fy >> fr >> coma >> comaDeg >> astig >> astigDeg;
    ASSERT_FALSE(row.fail()) << at[4 + k];
    const TFullFrameStar& s = r.Stars[number - 1];
    EXPECT_EQ(s.State, kStarSolved);
    // The tolerances are half a unit of the third decimal here and of the second for the
    // amplitudes below, which leaves room for the rounding of printed values.
    EXPECT_NEAR(fr, s.FieldRadius, 0.0005);
    // The two modes of a pair are the components of one vector, so the amplitude does not depend
    // on its direction: 3 nm and 4 nm give 5 nm.
    EXPECT_NEAR(coma, std::hypot(ModeNm(s, 3, 1), ModeNm(s, 3, -1)), 0.005);
    EXPECT_NEAR(astig, std::hypot(ModeNm(s, 2, 2), ModeNm(s, 2, -2)), 0.005);
    EXPECT_GE(astigDeg, 0);
    // Astigmatism repeats after half a turn, so its angle lies below 180; the extra 0.05 admits an
    // angle such as 179.96 that is printed as 180.0.
    EXPECT_LT(astigDeg, 180.05);
  }
}

TEST(FullFrameSetLines, BatchSentences) {
  TTempDir dir;
  // Frames without stars: a sky with a little pattern.
  TDoubleImage sky(300, 200, 500.0);
  // Adds 0 to 4, so the sky runs from 500 to 504. Without this the frame would be flat and the run
  // would end with a different sentence, before the star search.
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 300; ++x) sky[y][x] += (x * 7 + y * 13) % 5;
  WriteSynthFits(dir.File("sky1.fits"), sky, ESynthFitsFormat::UInt16, {});
  WriteSynthFits(dir.File("sky2.fits"), sky, ESynthFitsFormat::UInt16, {});
  // The same result object serves all three runs, so each run must replace the error text of the
  // one before.
  TFullFrameBatchResult r;
  RunFullFrameBatch(dir.File("sky1.fits"), dir.File("sky2.fits"), {}, Instrument(), 0, 1, false, Options(), r);
  EXPECT_FALSE(r.ResultsValid);
  EXPECT_EQ(r.BatchError, "FullFrame: no star selected for the analysis (0 candidates)");
  // A missing file.
  RunFullFrameBatch(dir.File("none.fits"), dir.File("sky2.fits"), {}, Instrument(), 0, 1, false, Options(), r);
  // Only the beginning is compared, as the rest of the sentence is the loader's own.
  EXPECT_EQ(r.BatchError.rfind("FullFrame: FITS load failed: ", 0), 0u) << r.BatchError;
  // A file that is no picture at all.
  WriteWholeFile(dir.File("junk.png"), "not a picture");
  RunFullFrameBatch(dir.File("junk.png"), dir.File("sky2.fits"), {}, Instrument(), 0, 1, false, Options(), r);
  EXPECT_EQ(r.BatchError.rfind("FullFrame: ", 0), 0u) << r.BatchError;
  EXPECT_NE(r.BatchError.find("junk.png"), std::string::npos) << r.BatchError;
  EXPECT_FALSE(r.ResultsValid);
}

// A frame that carries no measurement ends the run before any star is
// searched, with the frame's name and why; the other frame is good.
TEST(FullFrameSetLines, FramesThatCarryNoMeasurementEndTheRunWithTheirNames) {
  TTempDir dir;
  TDoubleImage sky(300, 200, 500.0);
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 300; ++x) sky[y][x] += (x * 7 + y * 13) % 5;
  WriteSynthFits(dir.File("sky.fits"), sky, ESynthFitsFormat::UInt16, {});
  TDoubleImage nan = sky, huge = sky;
  // One pixel out of 60000 must be enough to reject the frame. NaN and 3e38 need the Float32
  // format, since 16-bit integers can hold neither.
  nan[50][60] = std::numeric_limits<double>::quiet_NaN();
  // Still below the largest float (about 3.4e38), so it is stored as a finite number and meets the
  // 1e12 limit, not the check for non-finite pixels.
  huge[50][60] = 3e38;
  const struct {
    std::string name;
    TDoubleImage image;
    ESynthFitsFormat format;
    std::string card;  // put into the header after writing
    std::string error;
  } cases[] = {
      {"flat", TDoubleImage(300, 200, 800.0), ESynthFitsFormat::UInt16, "",
       "FullFrame: The image bad.fits is flat (every pixel is 800)."},
      {"unreadable BSCALE", sky, ESynthFitsFormat::UInt16, FitsCard("BSCALE", "NaN"),
       "FullFrame: FITS load failed: The FITS card BSCALE = NaN is no finite number: the pixel values it scales are "
       "unknown."},
      {"NaN pixel", nan, ESynthFitsFormat::Float32, "",
       "FullFrame: The image bad.fits holds pixels that are not finite numbers."},
      {"3e38 pixel", huge, ESynthFitsFormat::Float32, "",
       "FullFrame: The image bad.fits holds pixels beyond +-1e12 (no camera records such values)."},
  };
  for (const auto& c : cases) {
    WriteSynthFits(dir.File("bad.fits"), c.image, c.format, {});
    // The card is changed after writing, so the pixel data stay good and the header alone causes
    // the error.
    if (!c.card.empty()) SetFitsHeaderCard(dir.File("bad.fits"), c.card);
    // The bad frame is tried on both sides with the same expected sentence, so neither frame may
    // go unchecked.
    for (bool intraBad : {true, false}) {
      TFullFrameBatchResult r;
      const std::string bad = dir.File("bad.fits"), good = dir.File("sky.fits");
      RunFullFrameBatch(intraBad ? bad : good, intraBad ? good : bad, {}, Instrument(), 0, 1, false, Options(), r);
      EXPECT_FALSE(r.ResultsValid) << c.name;
      EXPECT_EQ(r.BatchError, c.error) << c.name << (intraBad ? " (INTRA)" : " (EXTRA)");
      EXPECT_EQ(r.Stars.size(), 0u) << c.name;
    }
  }
}

// Frames that can be measured but not trusted are named for the grade: a
// clipped INTRA, an EXTRA that is a cube (of which the file holds only the
// first plane); one file given as both frames carries no measurement at all.
TEST(FullFrameSetLines, ClippedFramesACubeAndOneFileTwiceAreNamedForTheGrade) {
  const TSynthFullFrame& f = DefaultSynthFullFrame();
  TTempDir dir;
  TDoubleImage clipped = QuantizeSynthTo16Bit(f.Intra);
  // Quantizing first keeps the other pixels at values the 16-bit file can hold. These 40 are
  // 0.0013 % of the 2048 x 1536 frame, which is why the warning shows 0.00 %.
  for (int i = 0; i < 40; ++i) clipped[20][100 + i] = 65535;
  WriteSynthFits(dir.File("intra.fits"), clipped, ESynthFitsFormat::UInt16, {});
  WriteSynthFits(dir.File("extra.fits"), f.Extra, ESynthFitsFormat::UInt16, {});
  // The header now announces three planes while the data still hold one, so loading must manage
  // with the first plane.
  SetFitsHeaderCard(dir.File("extra.fits"), FitsIntCard("NAXIS", 3));
  SetFitsHeaderCard(dir.File("extra.fits"), FitsIntCard("NAXIS3", 3));
  TFullFrameBatchResult r;
  RunFullFrameBatch(dir.File("intra.fits"), dir.File("extra.fits"), {"MaxStars=2"}, Instrument(), 0, 1, false,
                    Options(), r);
  ASSERT_TRUE(r.ResultsValid) << r.BatchError;
  // Both warnings land in one text, INTRA first, joined by "; ". The result stays valid and
  // UnusableInput empty: a warning is kept apart from an input that makes the result meaningless.
  EXPECT_EQ(r.InputWarnings,
            "INTRA frame intra.fits has 40 pixels (0.00 %) at the full scale 65535: clipped; EXTRA frame extra.fits: "
            "FITS has 3 planes, only the first one is analysed (colour FITS: use the chromatic analysis or a "
            "mono/luminance file)");
  EXPECT_EQ(r.UnusableInput, "");

  TFullFrameBatchResult same;
  RunFullFrameBatch(dir.File("intra.fits"), dir.File("intra.fits"), {"MaxStars=2"}, Instrument(), 0, 1, false,
                    Options(), same);
  EXPECT_EQ(same.UnusableInput,
            "the INTRA and the EXTRA image are identical (the same file twice?): the pair holds no defocus signal and "
            "the result means nothing");
}

TEST(FullFrameSetLines, AnAnalysisFailureKeepsItsMessage) {
  // Stars are found and selected, but an instrument the geometry refuses
  // makes every star fail: the analysis message is kept, not "no result".
  const TSynthFullFrame& f = DefaultSynthFullFrame();
  TTempDir dir;
  WriteSynthFits(dir.File("intra.fits"), f.Intra, ESynthFitsFormat::UInt16, {});
  WriteSynthFits(dir.File("extra.fits"), f.Extra, ESynthFitsFormat::UInt16, {});
  TInstrumentParams bad = Instrument();
  // The frames and the star search stay as in the good run; only the reconstruction gets an
  // impossible wavelength.
  bad.WavelengthNm = 0;
  TFullFrameBatchResult r;
  RunFullFrameBatch(dir.File("intra.fits"), dir.File("extra.fits"), {"MaxStars=2"}, bad, 0, 1, false, Options(), r);
  EXPECT_FALSE(r.ResultsValid);
  // The prefix is "FullFrame analysis: ", unlike the "FullFrame: " of runs that end earlier. The
  // statistics are filled in all the same: both stars allowed by MaxStars=2 count as failed.
  EXPECT_EQ(r.BatchError, "FullFrame analysis: No selected star was successfully reconstructed.");
  EXPECT_EQ(r.Statistics.FailedCount, 2);
}

TEST(FullFrameSetLines, OptionsFromTheMainWindow) {
  TMultiFrameOptions m;
  m.Model = mfmDiffraction;
  m.Iterations = 3000;
  m.ZernikeOrder = 6;
  m.MaxShiftPx = 5;
  m.SubPixelStep = 0.05;
  // The switches are set to mixed values, so a flag copied to the wrong neighbour would show.
  m.RotateExtra180 = false;
  m.AutoCollimation = true;
  m.RemoveTilt = false;
  m.RemoveAstigmatism = true;
  m.Advanced.MaxPasses = 7;
  TFullFrameOptions o;
  FullFrameOptionsFromMultiFrame(m, o);
  EXPECT_EQ(o.Model, 1);
  EXPECT_EQ(o.Iterations, 3000);
  EXPECT_EQ(o.ZernikeOrder, 6);
  EXPECT_EQ(o.MaxShiftPx, 3);  // 5 div 2 = 2, at least 3
  EXPECT_EQ(o.SubPixelStep, 0.05);
  // Nothing in this test sets a crop factor, yet 1.55 must come out.
  EXPECT_EQ(o.CropFactor, 1.55);
  EXPECT_FALSE(o.RotateExtra180);
  EXPECT_TRUE(o.Autocollimation);
  EXPECT_FALSE(o.RemoveTilt);
  EXPECT_TRUE(o.RemoveAstigmatism);
  EXPECT_EQ(o.Advanced.MaxPasses, 7);
  m.MaxShiftPx = 40;
  m.Model = mfmSOR;
  // The same target is filled again, so the second conversion must overwrite the first: 40 div 2 =
  // 20, and the other model gives 0.
  FullFrameOptionsFromMultiFrame(m, o);
  EXPECT_EQ(o.MaxShiftPx, 20);
  EXPECT_EQ(o.Model, 0);
}

// The disc a full-frame set types: only a key the set holds, read as a number
// above 0; a set without it types none (not the pair's default).
TEST(FullFrameSetLines, TheSetsTypedDisc) {
  struct TCase {
    const char* instrument;
    double disc;
  } cases[] = {
      {"ApertureMm=200\r\n", 0},   {"DiscDiameterPx=80\r\n", 80}, {"DiscDiameterPx=80.5\r\n", 80.5},
      {"DiscDiameterPx=0\r\n", 0}, {"DiscDiameterPx=-3\r\n", 0},  {"DiscDiameterPx=wide\r\n", 0},
      {"DiscDiameterPx=\r\n", 0},
  };
  for (const TCase& c : cases) {
    // The key sits in the [Instrument] section with CRLF line ends. 0 stands for "none typed", so
    // a missing key, an empty or unreadable text, 0 and -3 all give the same answer.
    const std::string set = std::string("[Set]\r\nMethod=fullframe\r\n\r\n[Instrument]\r\n") + c.instrument;
    EXPECT_EQ(FullFrameSetDiscPx(set), c.disc) << c.instrument;
  }
  // The same key in another section does not count.
  EXPECT_EQ(FullFrameSetDiscPx("[Other]\r\nDiscDiameterPx=80\r\n"), 0);
}
