// The full-frame window's actions without a window: options handed to the
// analysis, selection by hand, messages collected in batch mode, the reload
// after a calibration change and the detection's texts.
#include <gtest/gtest.h>

#include <memory>

#include "app/FullFrameSession.h"
#include "imaging/TextFormat.h"
#include "synth/SynthStar.h"
#include "tests/support/TestHelpers.h"

namespace {

struct TMessage {
  std::string Caption, Text;
  TFullFrameMessageKind Kind;
};

// Both files hold the same picture under different names, so a status text or file name shows
// which side was loaded.
struct TSessionFixture {
  TTempDir Dir;
  std::string Sky, Other;
  TSessionFixture() {
    Sky = Dir.File("sky.fits");
    Other = Dir.File("sky2.fits");
    TDoubleImage sky(200, 150, 300.0);
    // The added texture runs from 0 to 4, giving values of 300 to 304: pixel x 1, y 0 gets 7 % 5 =
    // 2.
    for (int y = 0; y < 150; ++y)
      for (int x = 0; x < 200; ++x) sky[y][x] += (x * 7 + y * 13) % 5;  // a little texture, no star
    WriteSynthFits(Sky, sky, ESynthFitsFormat::UInt16, {});
    WriteSynthFits(Other, sky, ESynthFitsFormat::UInt16, {});
  }
};

// The files are written on the first call and shared by the later tests, so a test must not alter
// them; the fixture object lives until the program ends.
TSessionFixture& Fixture() {
  static std::unique_ptr<TSessionFixture> f = std::make_unique<TSessionFixture>();
  return *f;
}

// The flags are mixed so that a wrong copy shows: with tilt false and defocus true, exchanging the
// two fails the options test.
TMultiFrameOptions Options(int maxShift) {
  TMultiFrameOptions o;
  DefaultMultiFrameOptions(o);
  o.MaxShiftPx = maxShift;
  o.Iterations = 777;
  o.ZernikeOrder = 7;
  o.SubPixelStep = 0.25;
  o.RotateExtra180 = false;
  o.AutoCollimation = true;
  o.RemoveTilt = false;
  o.RemoveDefocus = true;
  o.RemoveComa = false;
  o.RemoveAstigmatism = true;
  o.RemoveSpherical = true;
  return o;
}

TEST(FullFrameSession, AnalysisOptionsComeFromTheCallersOptions) {
  struct TCase {
    // The analysis gets half of the caller's shift, rounded down, but at least 3: 7 gives 3, 0 is
    // raised to 3 and 250 gives 125.
    int maxShift, expected;
  } cases[] = {{40, 20}, {7, 3}, {0, 3}, {250, 125}};
  for (const auto& c : cases) {
    TFullFrameSession s(TInstrumentParams{}, 0.2, -1, Options(c.maxShift));
    const TFullFrameOptions o = s.AnalysisOptions();
    EXPECT_EQ(o.MaxShiftPx, c.expected) << c.maxShift;
    EXPECT_EQ(o.Iterations, 777);
    EXPECT_EQ(o.ZernikeOrder, 7);
    EXPECT_DOUBLE_EQ(o.SubPixelStep, 0.25);
    EXPECT_DOUBLE_EQ(o.CropFactor, 1.55);  // always the default
    EXPECT_FALSE(o.RotateExtra180);
    EXPECT_TRUE(o.Autocollimation);
    EXPECT_FALSE(o.RemoveTilt);
    EXPECT_TRUE(o.RemoveDefocus);
    EXPECT_FALSE(o.RemoveComa);
    EXPECT_TRUE(o.RemoveAstigmatism);
    EXPECT_TRUE(o.RemoveSpherical);
    EXPECT_EQ(o.Model, 0);
  }
  TMultiFrameOptions dm = Options(10);
  dm.Model = mfmDiffraction;
  TFullFrameSession s(TInstrumentParams{}, 0, 1, dm);
  // The constructor takes the model over into Settings once; from then on AnalysisOptions reads it
  // there.
  EXPECT_EQ(s.Settings.Model, 1);
  EXPECT_EQ(s.AnalysisOptions().Model, 1);
  s.Settings.Model = 0;  // the model box decides, not the options
  EXPECT_EQ(s.AnalysisOptions().Model, 0);
}

TEST(FullFrameSession, ToggleSwitchesBetweenSelectedAndCandidate) {
  TFullFrameSession s(TInstrumentParams{}, 0, 1, Options(12));
  s.Stars.resize(2);
  // Star 0 starts as solved, so deselecting it must also drop its solution, invalidate the results
  // that included it and clear the highlighted star.
  s.Stars[0].State = kStarSolved;
  s.Stars[0].Selected = true;
  s.ResultsValid = true;
  s.SelectedStar = 0;
  s.ToggleStarSelection(0);
  EXPECT_FALSE(s.Stars[0].Selected);
  EXPECT_EQ(s.Stars[0].State, kStarCandidate);
  EXPECT_EQ(s.Stars[0].Status, "candidate");
  EXPECT_FALSE(s.ResultsValid);
  EXPECT_EQ(s.SelectedStar, -1);
  s.ToggleStarSelection(1);
  EXPECT_TRUE(s.Stars[1].Selected);
  EXPECT_EQ(s.Stars[1].State, kStarSelected);
  EXPECT_EQ(s.Stars[1].Status, "selected");
  s.ToggleStarSelection(2);  // outside the list: nothing
  s.ToggleStarSelection(-1);
  EXPECT_EQ(s.SelectedCount(), 1);
}

// Outside batch mode a message goes to OnMessage. In batch mode it is kept in BatchError as
// caption, colon and text, and the second call must not overwrite or extend it.
TEST(FullFrameSession, BatchKeepsTheFirstMessageAndShowsNone) {
  TFullFrameSession s(TInstrumentParams{}, 0, 1, Options(12));
  std::vector<TMessage> shown;
  s.OnMessage = [&](const std::string& c, const std::string& t, TFullFrameMessageKind k) {
    shown.push_back({c, t, k});
  };
  s.Detect();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].Caption, "FullFrame");
  EXPECT_EQ(shown[0].Text, "Load both images first.");
  EXPECT_EQ(shown[0].Kind, TFullFrameMessageKind::Information);
  s.BatchMode = true;
  s.Detect();
  s.Analyze();
  EXPECT_EQ(shown.size(), 1u);
  EXPECT_EQ(s.BatchError, "FullFrame: Load both images first.");
}

TEST(FullFrameSession, DetectionWithoutStarsReportsItsTiming) {
  SetDisplayDecimalSeparator('.');
  TFullFrameSession s(TInstrumentParams{}, 0, 1, Options(12));
  s.LoadSetImages(Fixture().Sky, Fixture().Other);
  EXPECT_EQ(s.Status, "Loaded from the set: sky.fits, sky2.fits");
  // Finding no star is a valid outcome, so Detect still returns true.
  ASSERT_TRUE(s.Detect());
  EXPECT_TRUE(s.Stars.empty());
  EXPECT_EQ(s.Status.rfind("0 candidates; Horizontal | INTRA ", 0), 0u) << s.Status;
  EXPECT_NE(s.Status.find(" ms; total "), std::string::npos);
}

TEST(FullFrameSession, ReloadAfterACalibrationChange) {
  TFullFrameSession s(TInstrumentParams{}, 0, 1, Options(12));
  std::vector<TMessage> shown;
  s.OnMessage = [&](const std::string& c, const std::string& t, TFullFrameMessageKind k) {
    shown.push_back({c, t, k});
  };
  // Nothing loaded: nothing to reload.
  EXPECT_TRUE(s.ReloadForCalibration());
  // Side 0 is INTRA and side 1 is EXTRA.
  s.LoadImage(0, Fixture().Sky);
  EXPECT_EQ(s.Status, "INTRA loaded: sky.fits");
  s.LoadImage(1, Fixture().Other);
  // Placeholder stars and a set flag make it visible that the reload discards results belonging to
  // the old pixels.
  s.Stars.resize(3);
  s.ResultsValid = true;
  ASSERT_TRUE(s.ReloadForCalibration());
  EXPECT_EQ(s.Status, "Images reloaded uncalibrated. Run \"Detect and match\" again.");
  EXPECT_TRUE(s.Stars.empty());
  EXPECT_FALSE(s.ResultsValid);
  EXPECT_EQ(s.IntraImage.Width(), 200);
  EXPECT_EQ(s.ExtraFileName, Fixture().Other);
  EXPECT_FALSE(s.ShowExtra);
  EXPECT_TRUE(shown.empty());

  // A file that went missing: "Load error" naming it, and nothing changes.
  s.Stars.resize(2);
  // Only the name changes, the loaded image stays in memory. The checks below therefore demand
  // that a failed reload keeps the stars and the old pixels.
  s.ExtraFileName = Fixture().Dir.File("gone.fits");
  EXPECT_FALSE(s.ReloadForCalibration());
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].Caption, "Load error");
  EXPECT_EQ(shown[0].Text.rfind("gone.fits: ", 0), 0u) << shown[0].Text;
  EXPECT_EQ(shown[0].Kind, TFullFrameMessageKind::Error);
  EXPECT_EQ(s.Stars.size(), 2u);
  EXPECT_EQ(s.ExtraImage.Width(), 200);

  // With the calibration on, the failure switches it off and the reload goes on
  // uncalibrated (which fails again here for the missing file).
  shown.clear();
  // Two messages are expected from one call: the calibrated attempt fails and clears Calibrate,
  // then the uncalibrated attempt fails on the same missing file. The flag stays off although the
  // reload did not succeed.
  s.Calibrate = true;
  EXPECT_FALSE(s.ReloadForCalibration());
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].Caption, "Photometric calibration");
  EXPECT_NE(shown[0].Text.find("\r\nThe calibration is switched off and the images are reloaded uncalibrated."),
            std::string::npos);
  EXPECT_EQ(shown[1].Caption, "Load error");
  EXPECT_FALSE(s.Calibrate);
}

TEST(FullFrameSession, LoadingAFileThatCannotBeReadKeepsTheOldName) {
  TFullFrameSession s(TInstrumentParams{}, 0, 1, Options(12));
  s.LoadImage(0, Fixture().Sky);
  // Unlike ReloadForCalibration, LoadImage passes the failure on as an exception and has already
  // emptied the image by then, so name and image no longer agree until the next load or Clear.
  EXPECT_THROW(s.LoadImage(0, Fixture().Dir.File("none.png")), std::exception);
  EXPECT_EQ(s.IntraFileName, Fixture().Sky);
  EXPECT_EQ(s.IntraImage.Width(), 0);  // the side's image is empty after the failure
  s.Clear();
  EXPECT_EQ(s.Status, "Cleared. Load a full-frame INTRA and EXTRA image.");
  EXPECT_TRUE(s.IntraFileName.empty());
}

}  // namespace
