// The multi-frame window's logic without its widgets: option controls and
// their limits, the set option lines, the frame table and its edits, loading
// (unreadable files, BMP pictures, the calibration reload), the model choice,
// the pair and statistics texts, and a failing analysis in a box or the log.
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>

#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>

#include "app/MultiFrameFormState.h"
#include "imaging/ConfigPaths.h"
#include "imaging/TextFormat.h"
#include "synth/SynthInstrument.h"
#include "synth/SynthStar.h"
#include "tests/app/QtTestApp.h"
#include "tests/support/TestHelpers.h"

namespace {

// Drives a multi-frame state object through its control fields, calls and callbacks, with no
// window built, and compares the options, table texts and messages that come back. Files() writes
// one set of synthetic star images on first use and the tests share it, so a test that has to
// overwrite or delete an image works on a copy. The fixture fills the default options before each
// test, and NewState builds a state whose messages land in the fixture's list as TMessage records.
// The tests then add frames by side, 0 for intra and 1 for extra, before they edit, reload, pair
// or analyse them.
struct TMessage {
  std::string Caption, Text;
  TMultiFrameMessageKind Kind;
};

// The directory object sits beside the paths because the files must last as long as the paths are
// in use. The optics are kept so that the instrument can be derived from the same values that
// shaped the images.
struct TStateFiles {
  TTempDir Dir;
  TSynthOptics Optics;
  std::string Intra1, Extra1, Intra2, Extra2;
};

// The lambda initialises a function-local static, so the images are generated and written once per
// process, at the first call, and the directory object lives until the program ends. Callers get a
// reference to that one set.
TStateFiles& Files() {
  static std::unique_ptr<TStateFiles> files = [] {
    auto p = std::make_unique<TStateFiles>();
    TSynthWavefront wf;
    wf.Terms = {{4, 0, 20}};
    // Both pairs share optics and wavefront and differ in the seed, 7 and then 8. The files are
    // i1, e1, i2 and e2, and the tests compare these short names with the table and message texts.
    for (int i = 0; i < 2; ++i) {
      TSynthOptions opt;
      opt.PeakLevel = 3000;
      opt.SkyLevel = 100;
      opt.Seed = 7 + i;
      const TSynthPair pair = GenerateSynthPair(p->Optics, wf, opt);
      const std::string n = std::to_string(i + 1);
      WriteSynthFits(p->Dir.File("i" + n + ".fits"), pair.Intra, ESynthFitsFormat::UInt16, {});
      WriteSynthFits(p->Dir.File("e" + n + ".fits"), pair.Extra, ESynthFitsFormat::UInt16, {});
    }
    p->Intra1 = p->Dir.File("i1.fits");
    p->Extra1 = p->Dir.File("e1.fits");
    p->Intra2 = p->Dir.File("i2.fits");
    p->Extra2 = p->Dir.File("e2.fits");
    return p;
  }();
  return *files;
}

// Uses the optics that generated the images, so the instrument's defocus belongs to the files the
// tests load. The first call also triggers the image generation.
TInstrumentParams Instrument() { return SynthInstrument(Files().Optics); }

// Each test gets a new fixture object, so options and messages start afresh, while the files from
// Files() carry over from test to test.
class MultiFrameFormState : public ::testing::Test {
 protected:
  void SetUp() override {
    TestApplication();
    // The separator is set through a free function, not through the state, so it is fixed before
    // each test. The expected texts, such as 2.500000, are written with a point.
    SetDisplayDecimalSeparator('.');
    DefaultMultiFrameOptions(options);
  }
  // The callback captures the fixture, which outlives the states because they are locals of the
  // test bodies. A default disc of 0 stands for automatic, as the table's own column title says.
  std::unique_ptr<TMultiFrameFormState> NewState(double defaultDisc = 0) {
    auto s = std::make_unique<TMultiFrameFormState>(Instrument(), defaultDisc, 0, 1, options);
    s->OnMessage = [this](const std::string& c, const std::string& t, TMultiFrameMessageKind k) {
      messages.push_back({c, t, k});
    };
    return s;
  }
  TMultiFrameOptions options;
  // Collects the messages of every state a test creates, in order. A second state in the same test
  // therefore adds to the count instead of starting again from zero.
  std::vector<TMessage> messages;
};

TEST_F(MultiFrameFormState, ControlsAreReadWithTheirLimitsAndBothDecimalMarks) {
  auto s = NewState();
  EXPECT_EQ(s->Controls.DefaultDefocus, FormatFloat("0.000000", std::fabs(Instrument().DefocusMm)));
  EXPECT_EQ(s->Controls.AsymThreshold, "30.0");
  EXPECT_EQ(s->Status, "No result yet.");
  // Four typed texts, then the four option values they must give. Sigma has a floor of 0.1,
  // correlation is held within -1 to 1, and tolerance and asymmetry stop at 0. Asymmetry is typed
  // in percent and stored as a fraction, so 12.5 becomes 0.125.
  const struct {
    const char *Sigma, *Correlation, *Tolerance, *Asym;
    double WantSigma, WantCorrelation, WantTolerance, WantAsym;
  } cases[] = {
      {"0", "2", "-1", "12.5", 0.1, 1, 0, 0.125},
      {"3,25", "-0,5", "0.2", "0", 3.25, -0.5, 0.2, 0},
      {"abc", "", "x", "?", 3.25, -0.5, 0.2, 0},  // unreadable: the previous values stay
      {" 2.5 ", "-7", "0,05", "-4", 2.5, -1, 0.05, 0},
  };
  // The rows run in order on one state and build on each other: the unreadable third row expects
  // exactly the values the second one left behind. Reordering the rows would break it.
  for (const auto& c : cases) {
    s->Controls.RobustSigma = c.Sigma;
    s->Controls.MinCorrelation = c.Correlation;
    s->Controls.PairTolerance = c.Tolerance;
    s->Controls.AsymThreshold = c.Asym;
    s->ControlsToOptions();
    EXPECT_DOUBLE_EQ(s->Options.RobustSigmaLimit, c.WantSigma) << c.Sigma;
    EXPECT_DOUBLE_EQ(s->Options.MinCorrelation, c.WantCorrelation) << c.Correlation;
    EXPECT_DOUBLE_EQ(s->Options.PairingToleranceMm, c.WantTolerance) << c.Tolerance;
    EXPECT_DOUBLE_EQ(s->Options.AsymmetryThreshold, c.WantAsym) << c.Asym;
  }
  // The list controls hold positions, not values: registration 2 must map to gradient correlation
  // and model 1 to diffraction. The two check boxes are switched off to reach the other branch of
  // each choice.
  s->Controls.RegMethod = 2;
  s->Controls.AutoModel = true;
  s->Controls.Model = 1;
  s->Controls.AllGroups = false;
  s->Controls.ResidualWeights = false;
  s->ControlsToOptions();
  EXPECT_EQ(s->Options.RegistrationMethod, TRegistrationMethod::rmGradientCorrelation);
  EXPECT_TRUE(s->Options.AutoModelByAsymmetry);
  EXPECT_EQ(s->Options.Model, mfmDiffraction);
  EXPECT_EQ(s->Options.GroupCombination, gcConsistentGroupsOnly);
  EXPECT_EQ(s->Options.CombineWeighting, cwEqual);
  // The second argument is the fallback. One comma or one point is a decimal mark, but a text with
  // both, 1.000,5, is no number and returns the 9.
  EXPECT_DOUBLE_EQ(ParseMultiFrameNumber("0,5", 9), 0.5);
  EXPECT_DOUBLE_EQ(ParseMultiFrameNumber("0.5", 9), 0.5);
  EXPECT_DOUBLE_EQ(ParseMultiFrameNumber("1.000,5", 9), 9);
}

TEST_F(MultiFrameFormState, SetOptionLinesOfTheDefaultsAndBack) {
  auto s = NewState();
  std::vector<std::string> lines;
  s->WriteSetOptions(lines);
  // The comparison covers order and spelling as well as values. The threshold is written in
  // percent, 30, while the option itself holds 0.3.
  const std::vector<std::string> want = {"Model=SOR",
                                         "UseRegistration=1",
                                         "RotateExtra180=1",
                                         "UseMedian=1",
                                         "RobustSigma=3.5",
                                         "MinCorrelation=-1",
                                         "Pairing=0",
                                         "PairToleranceMm=0.05",
                                         "Registration=0",
                                         "AutoModel=0",
                                         "AsymmetryThresholdPct=30",
                                         "RejectInconsistent=0",
                                         "ResidualWeights=1",
                                         "AllGroups=0"};
  EXPECT_EQ(lines, want);
  // The key values are read with limits too: sigma 0 rises to 0.1, correlation 2 drops to 1 and
  // pairing 7 ends at the last choice, 2. The lower-case model=dm is accepted, and the list need
  // not name every option.
  s->ReadSetOptions({"model=dm", "RobustSigma=0", "MinCorrelation=2", "Pairing=7", "AsymmetryThresholdPct=30",
                     "Registration=1", "AutoModel=1"});
  EXPECT_EQ(s->Controls.Model, 1);
  EXPECT_EQ(s->Controls.RobustSigma, "0.1");
  EXPECT_EQ(s->Controls.MinCorrelation, "1.000");
  EXPECT_EQ(s->Controls.Pairing, 2);
  EXPECT_EQ(s->Controls.RegMethod, 1);
  EXPECT_TRUE(s->Controls.AutoModel);
  EXPECT_DOUBLE_EQ(s->Options.AsymmetryThreshold, 0.3);
}

TEST_F(MultiFrameFormState, FrameTableAndItsEdits) {
  auto s = NewState();
  s->AddFrames(0, {Files().Intra1});
  s->AddFrames(1, {Files().Extra1});
  ASSERT_EQ(s->Frames.size(), 2u);
  // Row 0 of the table holds the titles, so frame 0 is found in row 1. The edit calls further down
  // take the frame index, not the row.
  TMultiFrameTable t = s->FramesTable();
  ASSERT_EQ(t.size(), 3u);
  const std::vector<std::string> header = {"Use",
                                           "Type",
                                           "File",
                                           "Defocus [mm; +/- opt.; 0=instr.]",
                                           "Diameter [px; 0=auto]",
                                           "Dimensions",
                                           "Status",
                                           "Pair #",
                                           "Measured dia. [px]"};
  EXPECT_EQ(t[0], header);
  EXPECT_EQ(t[1][0], "YES");
  EXPECT_EQ(t[1][1], "INTRA");
  EXPECT_EQ(t[1][2], "i1.fits");
  // An untouched frame shows the instrument's magnitude without a sign. A sign appears only after
  // a signed value has been typed, as the edits below show.
  EXPECT_EQ(t[1][3], FormatFloat("0.000000", std::fabs(Instrument().DefocusMm)));
  EXPECT_EQ(t[1][5], "256 x 256");
  EXPECT_EQ(t[1][6], "Loaded");
  EXPECT_NE(t[1][8].find(" +/- "), std::string::npos) << t[1][8];

  // The edits accumulate on frame 0. An unreadable defocus keeps the -0.25 typed earlier, a
  // negative disc or pair number falls to 0, and a positive defocus is shown with a plus. In the
  // Use column surrounding blanks are ignored but case counts for NO, so a lower-case no leaves
  // the frame in use.
  const struct {
    int Column;
    const char* Text;
    const char* Shown;
  } edits[] = {
      {mfcDefocus, "-0,25", "-0.250000"},
      {mfcDisc, "-3", "0.00"},
      {mfcDisc, "150,5", "150.50"},
      {mfcPair, "-3", "0"},
      {mfcPair, "4", "4"},
      {mfcUse, "no", "YES"},
      {mfcUse, " NO ", "NO"},
      {mfcUse, "Yes", "YES"},
      {mfcDefocus, "x", "-0.250000"},
      {mfcDefocus, "1.5", "+1.500000"},
      {mfcDefocus, "0", "0.000000"},
  };
  for (const auto& e : edits) {
    s->EditFrameCell(0, e.Column, e.Text);
    EXPECT_EQ(s->FramesTable()[1][e.Column], e.Shown) << e.Column << " " << e.Text;
  }
  // The last edit typed 0, which must clear the stored magnitude as well as the signed value.
  EXPECT_DOUBLE_EQ(s->Frames[0].DefocusAbsMm, 0);
  s->EditFrameCell(0, mfcDefocus, "-0,25");
  // One typed value feeds two fields, the signed defocus and its magnitude, and they have to stay
  // in step.
  EXPECT_DOUBLE_EQ(s->Frames[0].DefocusMm, -0.25);
  EXPECT_DOUBLE_EQ(s->Frames[0].DefocusAbsMm, 0.25);
  s->EditFrameCell(0, mfcFile, "other.fits");  // changes nothing
  EXPECT_EQ(ExtractFileName(s->Frames[0].FileName), "i1.fits");
  s->EditFrameCell(5, mfcUse, "NO");  // no such frame
  s->RemoveFrame(7);
  EXPECT_EQ(s->Frames.size(), 2u);
  s->ClearFrames();
  t = s->FramesTable();
  ASSERT_EQ(t.size(), 2u);  // one empty row
  // The empty row still has nine cells, one for each title.
  EXPECT_EQ(t[1], std::vector<std::string>(9));
}

TEST_F(MultiFrameFormState, AnUnreadableFileIsNamedAndTheOthersAreAdded) {
  auto s = NewState(120);
  const std::string bad = Files().Dir.File("broken.fits");
  WriteWholeFile(bad, "SIMPLE  = not a fits file");
  s->AddFrames(0, {Files().Intra1, bad, Files().Intra2});
  ASSERT_EQ(s->Frames.size(), 2u);
  // The frame after the bad file moves up, so index 1 is the third file of the call. Loading went
  // on past the failure.
  EXPECT_EQ(ExtractFileName(s->Frames[1].FileName), "i2.fits");
  EXPECT_DOUBLE_EQ(s->Frames[0].DiscDiameterPx, 120);  // the window's disc for images added next
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].Caption, "Image loading error");
  // A backward search limited to position 0 can match only at the start, so a result of 0 means
  // the text begins with the file name. The remaining wording is left open. The same prefix test
  // is used for log lines and table cells below.
  EXPECT_EQ(messages[0].Text.rfind("broken.fits: ", 0), 0u) << messages[0].Text;
  EXPECT_EQ(messages[0].Kind, TMultiFrameMessageKind::Error);
  // In a script the same failure is a log line with the full path.
  s->Logging = true;
  s->AddFrames(1, {bad});
  EXPECT_EQ(messages.size(), 1u);
  ASSERT_EQ(s->Log.size(), 1u);
  EXPECT_EQ(s->Log[0].rfind("LOAD ERROR " + bad + ": ", 0), 0u);
  // A changed disc entry is taken by the frames added next and by the analysis.
  s->Controls.DefaultDisc = "0";
  s->AddFrames(1, {Files().Extra1});
  // Only the control's text was changed, without a call to ControlsToOptions, so adding the frames
  // must read the entry itself. The 120 given at construction no longer applies.
  EXPECT_DOUBLE_EQ(s->Frames.back().DiscDiameterPx, 0);
  EXPECT_DOUBLE_EQ(s->DefaultDiscPx, 0);
}

TEST_F(MultiFrameFormState, BmpAndJpegFramesAreReadAsTheirLuminance) {
  auto s = NewState();
  QImage img(5, 4, QImage::Format_RGB888);
  img.fill(QColor(200, 100, 50));
  // One pixel differs from the fill, at x = 2, y = 1. It shows up if rows and columns are swapped
  // or the picture is flipped on reading.
  img.setPixelColor(2, 1, QColor(10, 20, 30));
  const std::string bmp = Files().Dir.File("frame.bmp");
  ASSERT_TRUE(img.save(QString::fromStdString(bmp), "BMP"));
  const std::string jpg = Files().Dir.File("frame.jpg");
  ASSERT_TRUE(img.save(QString::fromStdString(jpg), "JPEG", 100));
  QImage tiny(2, 2, QImage::Format_RGB888);
  tiny.fill(Qt::white);
  const std::string small = Files().Dir.File("tiny.bmp");
  ASSERT_TRUE(tiny.save(QString::fromStdString(small), "BMP"));
  s->AddFrames(0, {bmp, jpg, small});
  // The 2 x 2 picture is refused while the 5 x 4 ones pass, so two of the three files remain.
  ASSERT_EQ(s->Frames.size(), 2u);
  const TDoubleImage& g = s->Frames[0].Image;
  ASSERT_EQ(g.Width(), 5);
  ASSERT_EQ(g.Height(), 4);
  // The weights are those of Rec. 709 luminance: 42.52 + 71.52 + 3.61 = 117.65. The tight
  // tolerance suits BMP, which stores the colours exactly. JPEG is lossy, so only the dimensions
  // of that frame are checked.
  EXPECT_NEAR(g[0][0], 0.2126 * 200 + 0.7152 * 100 + 0.0722 * 50, 1e-9);
  // Images are indexed row first, so the pixel set at (2, 1) is read as [1][2]. Its value is 2.126
  // + 14.304 + 2.166 = 18.596.
  EXPECT_NEAR(g[1][2], 0.2126 * 10 + 0.7152 * 20 + 0.0722 * 30, 1e-9);
  EXPECT_EQ(s->FramesTable()[2][5], "5 x 4");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].Text, "tiny.bmp: The image is too small.");
}

TEST_F(MultiFrameFormState, ReloadKeepsTheFramesWhenAFileFailsAndDropsTheCalibration) {
  // The test overwrites and deletes this file, so it takes a copy and leaves the shared i1.fits
  // intact for the other tests.
  const std::string copy = Files().Dir.File("reload.fits");
  std::filesystem::copy_file(Files().Intra1, copy, std::filesystem::copy_options::overwrite_existing);
  auto s = NewState();
  s->AddFrames(0, {copy});
  s->AddFrames(1, {Files().Extra1});
  ASSERT_EQ(s->Frames.size(), 2u);
  ASSERT_TRUE(s->ReloadFrames());
  EXPECT_EQ(s->Status, "2 images reloaded uncalibrated.");
  EXPECT_TRUE(messages.empty());

  // The file now holds another picture: the reload takes it.
  std::filesystem::copy_file(Files().Extra1, copy, std::filesystem::copy_options::overwrite_existing);
  // Taken before the reload, because the frame's image is replaced in place. A summed difference
  // above 0 proves that the file was read again.
  const TDoubleImage before = s->Frames[0].Image;
  ASSERT_TRUE(s->ReloadFrames());
  double change = 0;
  for (int y = 0; y < before.Height(); ++y)
    for (int x = 0; x < before.Width(); ++x) change += std::fabs(s->Frames[0].Image[y][x] - before[y][x]);
  EXPECT_GT(change, 0);

  std::filesystem::remove(copy);
  const double kept = s->Frames[0].Image[100][100];
  bool switchedOff = false;
  // The callback receives the new state of the calibration. The flag turns true only when that
  // value is false, so a call announcing the opposite would not satisfy the check.
  s->OnCalibrationSwitchedOff = [&](bool on) { switchedOff = !on; };
  s->Controls.PhotometricCalibration = true;
  // With the file gone, the calibrated reload fails first, which gives the first message and
  // switches the calibration off. The uncalibrated retry then fails on the same file and gives the
  // second. The frames must survive both failures, which the kept pixel value confirms.
  EXPECT_FALSE(s->ReloadFrames());
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].Caption, "Photometric calibration");
  EXPECT_NE(messages[0].Text.find("reload.fits: "), std::string::npos);
  EXPECT_NE(messages[0].Text.find("\nThe calibration is switched off and the images are reloaded uncalibrated."),
            std::string::npos);
  EXPECT_EQ(messages[1].Caption, "Reloading images");
  EXPECT_TRUE(switchedOff);
  EXPECT_FALSE(s->Controls.PhotometricCalibration);
  EXPECT_EQ(s->Frames.size(), 2u);
  EXPECT_EQ(s->Frames[0].Image[100][100], kept);
}

TEST_F(MultiFrameFormState, TypedSignedDefocusChangesThePairing) {
  auto s = NewState();
  s->AddFrames(0, {Files().Intra1, Files().Intra2});
  s->AddFrames(1, {Files().Extra1, Files().Extra2});
  ASSERT_TRUE(s->PreviewPairs());
  EXPECT_EQ(s->Status, "Pairing preview shown in the Protocol tab (nothing was calculated).");
  // Kept as a copy because the next preview rewrites the protocol.
  const std::string before = s->Protocol;
  EXPECT_EQ(before.find("e2.fits: no partner"), std::string::npos) << before;
  // e2 a whole millimetre further out: outside the 0.05 mm tolerance.
  s->EditFrameCell(3, mfcDefocus, FormatFloatC("0.000", std::fabs(Instrument().DefocusMm) + 1));
  ASSERT_TRUE(s->PreviewPairs());
  EXPECT_NE(s->Protocol, before);
  const std::string after = s->Protocol;
  const std::size_t unpaired = after.find("e2.fits");
  ASSERT_NE(unpaired, std::string::npos) << after;
  // A preview only writes the protocol and must not pass for a finished analysis.
  EXPECT_FALSE(s->HasResult);
  auto empty = NewState();
  // Without frames the preview reports failure and leaves the protocol empty.
  EXPECT_FALSE(empty->PreviewPairs());
  EXPECT_EQ(empty->Protocol, "");
}

TEST_F(MultiFrameFormState, DmChoiceIsConfirmedAndEveryChoiceResetsTheResult) {
  auto s = NewState();
  std::string asked;
  bool answer = false;
  // Records the question and returns whatever answer holds at that moment, so one callback serves
  // both the refusal and the consent.
  s->OnConfirm = [&](const std::string& caption, const std::string& text) {
    asked = caption + "|" + text;
    return answer;
  };
  // Set by hand, so that the reset can be checked without running an analysis.
  s->HasResult = true;
  // The return value is the model in force after the question: a refused 1 comes back as 0, and
  // the status names the SOR model. Even the refused choice drops the result.
  EXPECT_EQ(s->ChooseModel(1), 0);
  EXPECT_EQ(asked,
            "Warning| Warning!\nThe calculation may take a very long time if there are a large number of images.\nDo "
            "you want to keep DM mode?");
  EXPECT_FALSE(s->HasResult);
  EXPECT_EQ(s->Status, "Selected model: SOR Neumann.");
  answer = true;
  EXPECT_EQ(s->ChooseModel(1), 1);
  EXPECT_EQ(s->Status, "Selected model: " + MultiFrameModelLabel(mfmDiffraction) + ".");
  // Cleared so that the empty text afterwards proves that going back to SOR asks nothing.
  asked.clear();
  EXPECT_EQ(s->ChooseModel(0), 0);
  EXPECT_EQ(asked, "");
}

TEST_F(MultiFrameFormState, PairAndStatisticsTexts) {
  auto s = NewState();
  s->AddFrames(0, {Files().Intra1});
  s->AddFrames(1, {Files().Extra1});
  // The pair result is filled by hand, so the texts can be checked without an analysis. Its two
  // indices point into the frames added above, which is where the file names in the row come from.
  TRoddierPairResult p;
  p.IntraIndex = 0;
  p.ExtraIndex = 1;
  p.PairDefocusMm = 2.5;
  p.IntraDiscPx = 101.234;
  p.ExtraDiscPx = 99.5;
  p.Registered = true;
  p.Correlation = 0.98765;
  p.RmsNm = 12.3456;
  p.PvNm = 60;
  p.DeviationNm = 1.5;
  p.Used = true;
  p.Model = mfmDiffraction;
  p.Diagnostics.Improved = true;
  p.Diagnostics.Passes = 3;
  p.Diagnostics.Evaluations = 41;
  p.Diagnostics.ContextReused = true;
  p.Backend = "CPU";
  p.SorIterations = 250;
  p.IntraDefocusMm = 2.5;
  p.ExtraDefocusMm = 2.5;
  p.ArtificialStarSphericalNm = -3.26;
  p.Warnings = "edge";
  p.Asymmetry = 0.0123;
  p.ScaleIntra = 1.01;
  p.ScaleExtra = 0.99;
  p.ModelChoice = "fixed";
  p.Mapping.OffsetX = 1.234;
  p.Mapping.OffsetY = -0.5;
  p.Mapping.DiscCentreDistance = 0.25;
  p.Group = 1;
  p.DiameterRatioDeviation = 0.0125;
  // NaN marks a deviation that has no value. The expected text goes from the diameter ratio
  // straight to the weight, with no entry for it.
  p.DiscScaleDeviation = std::numeric_limits<double>::quiet_NaN();
  p.Weight = 0.5;
  p.LooNm = 2.25;
  s->PairResults = {p};
  TMultiFrameTable t = s->PairsTable();
  ASSERT_EQ(t.size(), 2u);
  ASSERT_EQ(t[0].size(), 14u);
  EXPECT_EQ(t[0][3], "|defocus| [mm]");
  EXPECT_EQ(t[0][13], "Model, registration, consistency");
  // The values are chosen to show rounding and units: 0.98765 becomes 0.9877, an asymmetry of
  // 0.0123 becomes 1.23 percent, and -3.26 nm becomes -3.3. Labels come from the program's own
  // functions, so only their place in the text is fixed here.
  const std::vector<std::string> row = {
      "1",
      "i1.fits",
      "e1.fits",
      "2.500000",
      "101.23",
      "99.50",
      "0.9877",
      "12.346",
      "60.000",
      "1.500",
      "ACCEPTED; DM improved (3 passes, 41 evaluations); CPU, 250 SOR it., CUDA context reused; dz I 2.5000 (" +
          DefocusSourceLabel(0) + ") / E 2.5000 (" + DefocusSourceLabel(0) + ") mm; dia. " + DiscSourceLabel(0) + "/" +
          DiscSourceLabel(0) + "; art. star W040 -3.3 nm removed; WARNING: edge",
      "1.23",
      "1.0100 / 0.9900",
      PairKindLabel(0) + "; " + MultiFrameModelLabel(mfmDiffraction) + " (fixed); " +
          RegistrationMethodName(TRegistrationMethod::rmDiscCentroid) +
          "; shift 1.23, -0.50 px; centroid-edge 0.25 px; group 1; D-ratio dev. 1.25 %; weight 0.5000; LOO 2.250 nm"};
  EXPECT_EQ(t[1], row);
  p.Used = false;
  p.Registered = false;
  p.RejectReason = "outlier";
  p.Backend.clear();
  p.ArtificialStarSphericalNm = 0;
  p.Warnings.clear();
  s->PairResults = {p};
  t = s->PairsTable();
  EXPECT_EQ(t[1][6], "n/a");
  // The defocus part follows the reject reason directly. The DM note is gone although its
  // diagnostics are still set, and the emptied backend leaves no stray separator.
  EXPECT_EQ(t[1][10].rfind("REJECTED: outlier; dz I ", 0), 0u) << t[1][10];
  // The weight is still 0.5 in the record, but a rejected pair must not show one.
  EXPECT_EQ(t[1][13].find("weight"), std::string::npos);

  // Two rows cover the optional cells. The first has no confidence interval and no group test,
  // giving n/a and a dash; the second has both, and its drift flag adds a word after the spread.
  TCoefficientStatistics a;
  a.N = 4;
  a.Name = "Spherical";
  a.MedianNm = 20.0004;
  a.CI95Nm = std::numeric_limits<double>::quiet_NaN();
  TCoefficientStatistics b = a;
  b.CI95Nm = 1.5;
  b.GroupTested = true;
  b.GroupSpreadNm = 0.75;
  b.Drift = true;
  s->Statistics.Coefficients = {a, b};
  s->HasResult = false;
  EXPECT_EQ(s->StatisticsTable().size(), 2u);  // no result: one empty row
  // The coefficients were already in place. The flag alone decides whether the table shows them.
  s->HasResult = true;
  t = s->StatisticsTable();
  ASSERT_EQ(t.size(), 3u);
  ASSERT_EQ(t[0].size(), 12u);
  EXPECT_EQ(t[0][11], "Group spread [nm]");
  EXPECT_EQ(t[1][3], "20.000");
  EXPECT_EQ(t[1][10], "n/a");
  EXPECT_EQ(t[1][11], "-");
  EXPECT_EQ(t[2][10], "1.500");
  EXPECT_EQ(t[2][11], "0.750 DRIFT");
}

TEST_F(MultiFrameFormState, AFailedAnalysisGoesToABoxOrToTheLog) {
  auto s = NewState(-1);  // a negative default disc fails the run as a whole
  // The entry is set as well as the constructor argument, because the analysis takes the disc from
  // the entry.
  s->Controls.DefaultDisc = "-1";
  s->AddFrames(0, {Files().Intra1});
  s->AddFrames(1, {Files().Extra1});
  EXPECT_FALSE(s->Analyze());
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].Caption, "Multi-image analysis error");
  EXPECT_EQ(s->Status, "Analysis failed: " + messages[0].Text);
  // The failure is also recorded on the frame, with the same wording as the message, so the table
  // shows it too.
  EXPECT_EQ(s->Frames[0].State, 3);
  EXPECT_EQ(s->Frames[0].StatusText, "analysis failed: " + messages[0].Text);
  s->Logging = true;
  EXPECT_FALSE(s->Analyze());
  EXPECT_EQ(messages.size(), 1u);
  // The first log line carries the exception with the message text after a colon, and the second,
  // indented, begins with its place.
  ASSERT_GE(s->Log.size(), 2u);
  EXPECT_EQ(s->Log[0].rfind("EXCEPTION ", 0), 0u) << s->Log[0];
  EXPECT_NE(s->Log[0].find(": " + messages[0].Text), std::string::npos) << s->Log[0];
  EXPECT_EQ(s->Log[1].rfind("  at ", 0), 0u) << s->Log[1];

  auto none = NewState();
  EXPECT_FALSE(none->Analyze());
  // The missing images are reported under a different caption from a failed run. The count is 2
  // because both states write to the same list.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].Caption, "Multi-image analysis");
  EXPECT_EQ(messages[1].Text, "Add at least one INTRA and one EXTRA image first.");
}

TEST_F(MultiFrameFormState, FrameLinesKeepWhatTheTableHolds) {
  auto s = NewState();
  s->AddFrames(0, {Files().Intra1});
  s->AddFrames(1, {Files().Extra1, Files().Extra2});
  s->EditFrameCell(0, mfcDefocus, "-2.5");
  s->EditFrameCell(0, mfcPair, "2");
  s->EditFrameCell(1, mfcDisc, "101.5");
  s->EditFrameCell(1, mfcUse, "NO");
  // A magnitude given for the images added next travels with its side's sign.
  s->Frames[2].DefocusAbsMm = 3.25;
  // Only settings that differ from the defaults get a line, placed after the frame they belong to.
  // Disc 0, pair 0 and an enabled frame write nothing.
  const std::vector<std::string> lines = MultiFrameFrameLines(s->Frames, s->Instrument);
  const std::vector<std::string> want = {"INTRA " + Files().Intra1, "DEFOCUS -2.5", "PAIR 2",
                                         "EXTRA " + Files().Extra1, "DISC 101.5",   "DISABLED",
                                         "EXTRA " + Files().Extra2, "DEFOCUS 3.25"};
  EXPECT_EQ(lines, want);
  auto again = NewState();
  // Each setting line applies to the file line before it, so the order of the lines carries
  // meaning.
  again->ImportFrameLines(lines);
  ASSERT_EQ(again->Frames.size(), 3u);
  EXPECT_DOUBLE_EQ(again->Frames[0].DefocusMm, -2.5);
  EXPECT_EQ(again->Frames[0].PairId, 2);
  EXPECT_DOUBLE_EQ(again->Frames[1].DiscDiameterPx, 101.5);
  EXPECT_FALSE(again->Frames[1].Use);
  EXPECT_DOUBLE_EQ(again->Frames[2].DefocusAbsMm, 3.25);
  // A DEFOCUS after a file that failed to load changes no frame.
  again->ImportFrameLines({"INTRA " + Files().Dir.File("missing.fits"), "DEFOCUS -9", "PAIR 5"});
  EXPECT_EQ(again->Frames.size(), 3u);
  // Frame 2 is the last one loaded and the one a stray line would hit. It must keep 3.25 and pair
  // 0 instead of taking 9 and 5.
  EXPECT_DOUBLE_EQ(again->Frames[2].DefocusAbsMm, 3.25);
  EXPECT_EQ(again->Frames[2].PairId, 0);
}

}  // namespace
