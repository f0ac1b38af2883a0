// The multi-frame window driven offscreen through its controls (frames from set
// lines and files, cell edits, options, model choice, calibration, pairing
// preview, analysis, removal), its pages at 1280 x 720 with both font factors,
// its test script, and its launcher in the main window: a result saved as a set,
// reopened and run as a job gives the window's coefficients.
#include <gtest/gtest.h>

#include <cstdio>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "app/FrameCalibrationFormUnit.h"
#include "app/KelvoFormFit.h"
#include "app/KelvoMessages.h"
#include "app/KelvoWidgets.h"
#include "app/MainUnit.h"
#include "app/MultiFrameFormUnit.h"
#include "app/ResultExport.h"
#include "app/RunWorker.h"
#include "app/SetJobWork.h"
#include "imaging/ConfigPaths.h"
#include "imaging/FrameCalibration.h"
#include "imaging/KelvoErrors.h"
#include "imaging/RunControl.h"
#include "imaging/StopRequest.h"
#include "imaging/TextFormat.h"
#include "roddier/InstrumentGeometry.h"
#include "roddier/RoddierDiscMeasure.h"
#include "synth/SynthInstrument.h"
#include "synth/SynthStar.h"
#include "tests/app/QtTestApp.h"
#include "tests/app/SameCoefficients.h"
#include "tests/support/TestHelpers.h"

namespace {

// Dir holds the files that Lines names, so the two belong together and must live as long as any
// window that may still load them.
struct TWindowFiles {
  TTempDir Dir;
  TSynthOptics Optics;
  std::vector<std::string> Lines;  // frame lines: three pairs, then one with its labels exchanged
};

// Built on the first call and kept in a function static, so the images are generated once and the
// tests of this program share one directory. Tests also write their own set files into it, under
// names that differ from each other; a new test must not reuse a name or it changes what another
// one reads.
TWindowFiles& Files() {
  static std::unique_ptr<TWindowFiles> files = [] {
    auto p = std::make_unique<TWindowFiles>();
    TSynthWavefront wf;
    wf.Terms = {{2, 2, 25}, {4, 0, 20}};
    // The discs are moved between the pairs so that registration has something to do: the last
    // pass, i = 3, puts the intra disc at X 136.5 and the extra disc at Y 121.5, against 127.5 in
    // the first pair. The seed runs from 40 to 43, which gives each pair its own noise, the same
    // on every run.
    for (int i = 0; i < 4; ++i) {
      TSynthOptions opt;
      opt.IntraCentreX = 127.5 + 3 * i;
      opt.ExtraCentreY = 127.5 - 2 * i;
      opt.PeakLevel = 3000;
      opt.SkyLevel = 100;
      opt.PhotonNoise = true;
      opt.Seed = 40 + i;
      const TSynthPair pair = GenerateSynthPair(p->Optics, wf, opt);
      const std::string intra = p->Dir.File("i" + std::to_string(i + 1) + ".fits");
      const std::string extra = p->Dir.File("e" + std::to_string(i + 1) + ".fits");
      WriteSynthFits(intra, pair.Intra, ESynthFitsFormat::UInt16, {});
      WriteSynthFits(extra, pair.Extra, ESynthFitsFormat::UInt16, {});
      // The fourth pair exchanges the file names and the defocus signs together, so INTRA names
      // e4.fits with +2.5 and EXTRA names i4.fits with -2.5. Tests that analyse all the lines
      // count on this pair being rejected and three being used.
      const bool swapped = i == 3;
      // Each pass adds four lines, so Lines[0] and Lines[2] are the INTRA and EXTRA line of the
      // first pair and Lines[1] and Lines[3] their defocus. The calibration test picks lines by
      // these positions.
      p->Lines.push_back("INTRA " + (swapped ? extra : intra));
      p->Lines.push_back(swapped ? "DEFOCUS 2.5" : "DEFOCUS -2.5");
      p->Lines.push_back("EXTRA " + (swapped ? intra : extra));
      p->Lines.push_back(swapped ? "DEFOCUS -2.5" : "DEFOCUS 2.5");
    }
    return p;
  }();
  return *files;
}

TInstrumentParams Instrument() { return SynthInstrument(Files().Optics); }

// A multi-frame set of the first Images files, INTRA and EXTRA in turn.
std::string MultiFrameSetText(int images) {
  // The figures are those the images were generated with. The File entries written below are bare
  // names, so the text has to be saved in Files().Dir for the images to be found.
  const TSynthOptics o = Files().Optics;
  std::ostringstream s;
  s << "[Set]\r\nFormat=SkelvaneSet\r\nVersion=1\r\nMethod=multiframe\r\n\r\n[Instrument]\r\nApertureMm="
    << FloatToStrC(o.ApertureMm) << "\r\nFocalLengthMm=" << FloatToStrC(o.FocalLengthMm)
    << "\r\nPixelSizeUm=" << FloatToStrC(o.PixelSizeUm) << "\r\nWavelengthNm=" << FloatToStrC(o.WavelengthNm)
    << "\r\nObstructionPct=0\r\nBinning=1\r\nDefocusMm=" << FloatToStrC(o.DefocusMm)
    << "\r\nDiscDiameterPx=0\r\n\r\n[MultiFrame]\r\nResidualWeights=0\r\n\r\n[Images]\r\nCount=" << images << "\r\n";
  // Even indices give INTRA and odd ones EXTRA, and i / 2 + 1 is the pair number: i = 2 names
  // i2.fits, i = 3 names e2.fits. Up to 6 images stay clear of the exchanged fourth pair.
  for (int i = 0; i < images; ++i)
    s << "\r\n[Image" << i + 1 << "]\r\nFile=" << (i % 2 ? "e" : "i") << i / 2 + 1
      << ".fits\r\nSide=" << (i % 2 ? "extra" : "intra") << "\r\n";
  return s.str();
}

// Stands in for the user at message boxes: each box is recorded and answered with Answer, which a
// test may change between two steps. The hook holds a pointer to this object, so it must stay
// where it was built and outlive whatever can show a box.
struct TBoxes {
  std::vector<TKelvoMessageBox> Shown;
  int Answer = mrOK;
  TBoxes() {
    SetMessageBoxHookForTesting([this](const TKelvoMessageBox& b) {
      Shown.push_back(b);
      return Answer;
    });
  }
  // Clears the hook altogether and does not put an earlier one back, so two of these must not be
  // nested.
  ~TBoxes() { SetMessageBoxHookForTesting(nullptr); }
};

TMultiFrameOptions DefaultOptions() {
  TMultiFrameOptions options;
  DefaultMultiFrameOptions(options);
  return options;
}

// The four pairs of the fixture, analysed in the window.
void LoadAndAnalyse(TMultiFrameForm& form) {
  // Order matters: the frames have to be in the list before the click analyses them. The fourth
  // pair is loaded too, so a result made here rests on three of four pairs.
  form.ImportFrameLines(Files().Lines);
  form.btnAnalyzeClick();
}

TEST(MultiFrameWindow, AddPairAnalyseRejectAndRemove) {
  TestApplication();
  SetDisplayDecimalSeparator('.');
  TBoxes boxes;
  TMultiFrameForm form(nullptr, Instrument(), 0, 0, 1, DefaultOptions());
  EXPECT_EQ(form.StatusText(), "No result yet.");
  std::vector<std::string> lines = Files().Lines;
  // A ninth frame that cannot be read: it must give one message and no row, while the eight before
  // it stay loaded.
  lines.push_back("INTRA " + Files().Dir.File("missing.fits"));
  form.ImportFrameLines(lines);
  ASSERT_EQ(form.State.Frames.size(), 8u);
  ASSERT_EQ(boxes.Shown.size(), 1u);
  EXPECT_EQ(boxes.Shown[0].Caption, "Image loading error");
  EXPECT_EQ(boxes.Shown[0].Text.rfind("missing.fits: ", 0), 0u) << boxes.Shown[0].Text;
  // One title row and eight frames, so frame n of the list, counted from 1, is in grid row n.
  EXPECT_EQ(form.StringGridFrames->rowCount(), 9);
  // Cell takes the column first and the row second, the reverse of Qt's item(row, column) used
  // elsewhere in these tests. Cell(3, 0) is the title of the defocus column and Cell(3, 2) the
  // defocus of the second frame.
  EXPECT_EQ(form.StringGridFrames->Cell(3, 0), "Defocus [mm; +/- opt.; 0=instr.]");
  EXPECT_EQ(form.StringGridFrames->Cell(1, 2), "EXTRA");
  EXPECT_EQ(form.StringGridFrames->Cell(3, 2), "+2.500000");
  EXPECT_EQ(form.StringGridFrames->Cell(3, 1), "-2.500000");
  EXPECT_EQ(form.StringGridFrames->Cell(5, 1), "256 x 256");

  // The preview comes before the analysis on purpose: it must list the pairs and switch to the
  // protocol page without calculating.
  form.btnPreviewPairsClick();
  EXPECT_EQ(form.PageControlMain->currentIndex(), 2);
  const std::string preview = form.MemoProtocol->toPlainText().toStdString();
  // Pairing goes by the labels alone, so the exchanged files still form pair 4 from frames 7 and
  // 8. Only the analysis below finds them out.
  EXPECT_NE(preview.find("pair 4: #7 INTRA e4.fits + #8 EXTRA i4.fits"), std::string::npos) << preview;
  EXPECT_EQ(form.StatusText(), "Pairing preview shown in the Protocol tab (nothing was calculated).");

  form.btnAnalyzeClick();
  ASSERT_TRUE(form.HasResult()) << form.StatusText();
  EXPECT_EQ(form.State.Statistics.PairsUsed, 3);
  EXPECT_EQ(form.StatusText().rfind("Finished (SOR Neumann): 3 of 4 pairs used; combined map RMS ", 0), 0u);
  EXPECT_EQ(form.PageControlMain->currentWidget(), form.TabResults);
  // One title row and four pairs: the rejected pair keeps its row and shows the reason in column
  // 10 instead of vanishing.
  ASSERT_EQ(form.GridPairs->rowCount(), 5);
  ASSERT_EQ(form.GridPairs->columnCount(), 14);
  EXPECT_EQ(form.GridPairs->Cell(10, 4).rfind("REJECTED: ", 0), 0u) << form.GridPairs->Cell(10, 4);
  EXPECT_EQ(form.GridPairs->Cell(10, 1).rfind("ACCEPTED", 0), 0u);
  // Row 7 is the INTRA frame of the exchanged pair. The verdict on a pair is carried back to its
  // frames in the list, so row 1, from an accepted pair, reads as analysed.
  EXPECT_EQ(form.StringGridFrames->Cell(6, 7).rfind("Rejected", 0), 0u) << form.StringGridFrames->Cell(6, 7);
  EXPECT_EQ(form.StringGridFrames->Cell(6, 1).rfind("Analyzed", 0), 0u);
  ASSERT_EQ(form.GridStatistics->columnCount(), 12);
  EXPECT_GT(form.GridStatistics->rowCount(), 10);
  EXPECT_NE(form.MemoProtocol->toPlainText().toStdString().find("MULTIFRAME PROTOCOL"), std::string::npos);
  EXPECT_EQ(form.LabelResultSummary->text().toStdString().rfind("<b>Model: SOR Neumann", 0), 0u);

  // Row 8 is the last frame. Removing it must also drop the result, which was made from a list
  // that no longer exists.
  form.StringGridFrames->setCurrentCell(8, 0);
  form.btnRemoveClick();
  EXPECT_EQ(form.State.Frames.size(), 7u);
  EXPECT_FALSE(form.HasResult());
  EXPECT_EQ(form.GridPairs->rowCount(), 2);     // titles and one empty row
  form.StringGridFrames->setCurrentCell(0, 0);  // the title row: nothing
  form.btnRemoveClick();
  EXPECT_EQ(form.State.Frames.size(), 7u);
  form.btnClearClick();
  // An empty list still has the title row and one blank row, so 2 is the smallest row count and
  // does not mean that a frame is left.
  EXPECT_EQ(form.StringGridFrames->rowCount(), 2);
  // Still only the message for the missing file: removing, removing on the title row and clearing
  // ask nothing.
  EXPECT_EQ(boxes.Shown.size(), 1u);
}

// "Analyze all" on the worker with a slow fake analysis in place of the real
// one: the window processes events, the status line is cleared at the start,
// the bar moves with the counted pairs, Stop ends the run at its next check
// (counted in steps done after the stop, not in seconds) and the previous
// result, its tables and the frame states stay as they were.
TEST(MultiFrameWindow, StopEndsTheAnalysisAndKeepsThePreviousResult) {
  TestApplication();
  SetDisplayDecimalSeparator('.');
  TBoxes boxes;
  TMultiFrameForm form(nullptr, Instrument(), 0, 0, 1, DefaultOptions());
  form.show();
  // The real analysis runs first, before the fake is put in, so that there is a true result, with
  // tables and protocol, for the stopped run to leave alone.
  LoadAndAnalyse(form);
  ASSERT_TRUE(form.HasResult()) << form.StatusText();
  const double rmsBefore = form.State.Statistics.CombinedRmsNm;
  const std::string pairCell = form.GridPairs->Cell(10, 1), frameCell = form.StringGridFrames->Cell(6, 1);
  const std::string protocol = form.MemoProtocol->toPlainText().toStdString();
  EXPECT_FALSE(form.btnStop->isEnabled());

  // Written by the fake on the worker thread and read by the timer on the window's thread, hence
  // the atomics. DoneWhenStopSeen stays at -1 until the fake meets a stop request.
  struct TSlow {
    std::atomic<int> Done{0}, DoneWhenStopSeen{-1};
  };
  // Shared with the fake by value, so the counters last as long as any copy of it does.
  auto slow = std::make_shared<TSlow>();
  // At 5 ms or more a step the full run takes at least 10 seconds, which leaves ample time to
  // press Stop long before the end.
  constexpr int kSteps = 2000;
  SetMultiFrameAnalysisForTesting([slow](const TRoddierFrameArray&, const TInstrumentParams&, double, double, int,
                                         const TMultiFrameOptions&, TRoddierPairResultArray&, TWavefrontResult&,
                                         TMultiFrameStatistics&) {
    for (int i = 0; i < kSteps; ++i) {
      // The request is looked at once per step, before the work. Throwing ECalculationStopped is
      // how the analysis reports a stop, and the window must take it as such and not as an error
      // with a message box.
      if (CalculationStopRequested()) {
        slow->DoneWhenStopSeen = slow->Done.load();
        throw ECalculationStopped();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      slow->Done = i + 1;
      // Feeds the progress bar with the counted steps. The pointer is checked because it may be
      // null when no run control is in force.
      if (TRunControl* control = CurrentRunControl()) control->ReportCount(i + 1, kSteps, "pairs solved");
    }
  });
  const std::string previousStatus = form.StatusText();
  int ticks = 0, doneAtStop = -1;
  bool clearedAtStart = false, stopEnabled = false;
  std::set<int> barValues;
  QTimer watch;
  // The timer can fire only if btnAnalyzeClick keeps processing events while the worker runs. With
  // a blocked window ticks would stay at 0, Stop would not be pressed, and the fake would go
  // through all its steps.
  QObject::connect(&watch, &QTimer::timeout, [&] {
    ++ticks;
    if (form.StatusText() != previousStatus) clearedAtStart = true;
    if (form.btnStop->isEnabled()) stopEnabled = true;
    if (form.ProgressPairs->value() > 0) barValues.insert(form.ProgressPairs->value());
    // Stop waits for three different bar values, which proves that the bar moves, and doneAtStop <
    // 0 lets it be pressed once only. The count is read before the click, so a step that ends in
    // between is counted as done after the stop.
    if (doneAtStop < 0 && barValues.size() >= 3 && form.btnStop->isEnabled()) {
      doneAtStop = slow->Done.load();
      form.btnStop->click();
    }
  });
  watch.start(15);
  // Returns only when the run has ended, so the checks below see the final state and need no
  // waiting.
  form.btnAnalyzeClick();
  watch.stop();
  // Taken out before the checks: a failing ASSERT leaves the test at once, and the slow fake would
  // stay in place for the tests that follow.
  SetMultiFrameAnalysisForTesting(nullptr);

  ASSERT_GT(doneAtStop, 0);
  EXPECT_GT(ticks, 3);
  EXPECT_TRUE(clearedAtStart);
  EXPECT_TRUE(stopEnabled);
  EXPECT_GE(barValues.size(), 3u);
  EXPECT_LT(slow->Done.load(), kSteps);
  // The fake may be inside a step when Stop is pressed. With 12 steps done at the click it
  // finishes the 13th and sees the request at its next check, a difference of 1; a second step
  // would mean that the request came late.
  EXPECT_LE(slow->DoneWhenStopSeen.load() - doneAtStop, 1);
  // The text after << is evaluated only when the check fails, that is when there is a box, so
  // Shown[0] is not read from an empty list.
  EXPECT_TRUE(boxes.Shown.empty()) << boxes.Shown[0].Text;
  EXPECT_NE(form.StatusText().find("Calculation stopped after"), std::string::npos) << form.StatusText();
  EXPECT_NE(form.StatusText().find("The previous result is kept."), std::string::npos);
  EXPECT_TRUE(form.HasResult());
  // Compared for equality without tolerance: the old number has to be left untouched, not
  // calculated again.
  EXPECT_EQ(form.State.Statistics.CombinedRmsNm, rmsBefore);
  EXPECT_EQ(form.GridPairs->Cell(10, 1), pairCell);
  EXPECT_EQ(form.StringGridFrames->Cell(6, 1), frameCell);
  EXPECT_EQ(form.MemoProtocol->toPlainText().toStdString(), protocol);
  EXPECT_FALSE(form.btnStop->isEnabled());
  EXPECT_FALSE(form.AnalysisRun->Running());
}

// A disc diameter the frames were given (as the main window hands its own to
// new frames) is named in the status, and one far from the measured disc is
// pointed out; measured frames need no word.
TEST(MultiFrameWindow, TheStatusNamesAnEnteredDiscThatDiffersFromTheMeasuredOne) {
  TestApplication();
  SetDisplayDecimalSeparator('.');
  TBoxes boxes;
  TMultiFrameForm measured(nullptr, Instrument(), 0, 0, 1, DefaultOptions());
  // With a disc diameter of 0 given to the window the frames count as measured, so loading them
  // leaves the status as it was.
  measured.ImportFrameLines(Files().Lines);
  EXPECT_EQ(measured.StatusText(), "No result yet.");
  // The third argument is the disc diameter handed to the frames as they are added. All eight get
  // 106.40, which is why the status speaks of 8 images.
  TMultiFrameForm entered(nullptr, Instrument(), 106.4, 0, 1, DefaultOptions());
  entered.ImportFrameLines(Files().Lines);
  const std::string status = entered.StatusText();
  EXPECT_EQ(status.rfind("Disc diameter: entered 106.40 px for 8 images, measured ", 0), 0u) << status;
  // At most three frames are named and the rest counted: 3 names and 5 more make the 8 that
  // differ.
  EXPECT_NE(status.find("differs from the measured one by more than 5 % on i1.fits, e1.fits, i2.fits and 5 more"),
            std::string::npos)
      << status;
  // The measured disc typed in for every frame: named, no longer pointed out.
  for (int row = 1; row <= 8; ++row) {
    // Grid rows start at 1 below the titles and State.Frames at 0, hence row - 1.
    const double disc = entered.State.Frames[row - 1].MeasuredDiscPx;
    // The text has two decimals, so the typed value is off by 0.005 px at most, far inside the 5 %
    // limit. Typing makes the disc an entered one, which is why the status still names it.
    entered.EditFrameCell(row, mfcDisc, FormatFloat("0.00", disc));
  }
  EXPECT_EQ(entered.StatusText().find("differs"), std::string::npos) << entered.StatusText();
  EXPECT_EQ(entered.StatusText().rfind("Disc diameter: entered ", 0), 0u);
  EXPECT_TRUE(boxes.Shown.empty());
}

// Follows the options all the way round: from the constructor into the controls, from the controls
// into State.Options, out as set lines and back in from set lines. A new option needs all of these
// steps.
TEST(MultiFrameWindow, ControlsCarryTheirItemsHintsAndOptions) {
  TestApplication();
  SetDisplayDecimalSeparator('.');
  TMultiFrameOptions o = DefaultOptions();
  o.RegistrationMethod = TRegistrationMethod::rmDiscEdge;
  o.AutoModelByAsymmetry = true;
  // Held as a fraction but shown and saved in percent: 0.125 appears as 12.5, and 40 typed below
  // comes back as 0.4.
  o.AsymmetryThreshold = 0.125;
  TMultiFrameForm form(nullptr, Instrument(), 0, 0, 1, o);
  // The items must stand in the order of the enumeration, because the index is what a set stores:
  // rmDiscEdge selects item 1, and item 2 is written as Registration=2.
  ASSERT_EQ(form.ComboRegMethod->count(), 3);
  EXPECT_EQ(form.ComboRegMethod->itemText(0).toStdString(),
            RegistrationMethodName(TRegistrationMethod::rmDiscCentroid));
  EXPECT_EQ(form.ComboRegMethod->itemText(2).toStdString(),
            RegistrationMethodName(TRegistrationMethod::rmGradientCorrelation));
  EXPECT_EQ(form.ComboRegMethod->currentIndex(), 1);
  EXPECT_TRUE(form.CheckAutoModel->isChecked());
  EXPECT_EQ(form.EditAsymThreshold->text().toStdString(), "12.5");
  EXPECT_EQ(form.LabelAsymPercent->text().toStdString(), "%");
  EXPECT_EQ(form.CheckAutoModel->text().toStdString(), "Auto model: DM if asym. >");
  EXPECT_EQ(form.cbPhotometricCalibration->text().toStdString(), "Photometric calibration");
  EXPECT_NE(form.LabelPairing->text().toStdString().find("Defocus and disc diameter can be edited in the table."),
            std::string::npos);
  for (QWidget* w : std::initializer_list<QWidget*>{
           form.CheckRejectInconsistent, form.CheckAutoModel, form.CheckResidualWeights, form.CheckAllGroups,
           form.btnPreviewPairs, form.edDefaultDefocus, form.edDefaultDisc, form.edRobustSigma, form.edMinCorrelation,
           form.EditPairTol, form.EditAsymThreshold, form.ComboPairing, form.ComboRegMethod, form.StringGridFrames})
    EXPECT_FALSE(w->toolTip().isEmpty()) << w->objectName().toStdString();
  EXPECT_EQ(form.edRobustSigma->toolTip().toStdString(),
            "Outlier test inside each defocus group of at least 3 pairs: a pair is rejected when its RMS differs from "
            "the group median by more than this number of robust sigmas (1.4826 x MAD).\nTypical 3 to 3.5; 0 = no "
            "outlier test.");
  // Counts line breaks, not lines: one break makes two lines, and the two breaks in the pairing
  // hint make three.
  EXPECT_EQ(form.ComboRegMethod->toolTip().count('\n'), 1);
  EXPECT_EQ(form.ComboPairing->toolTip().count('\n'), 2);

  form.ComboRegMethod->setCurrentIndex(2);
  form.EditAsymThreshold->setText("40");
  // Changes in the controls reach State.Options through this call, so it has to come before the
  // options are read.
  form.ControlsToOptions();
  EXPECT_EQ(form.State.Options.RegistrationMethod, TRegistrationMethod::rmGradientCorrelation);
  EXPECT_DOUBLE_EQ(form.State.Options.AsymmetryThreshold, 0.4);
  std::vector<std::string> lines;
  form.WriteSetOptions(lines);
  // The positions are part of the check: an option line inserted before these in WriteSetOptions
  // shifts them and the three indices have to follow.
  EXPECT_EQ(lines[8], "Registration=2");
  EXPECT_EQ(lines[9], "AutoModel=1");
  EXPECT_EQ(lines[10], "AsymmetryThresholdPct=40");
  // Only two of the option lines are given, and these two must be taken over without the others.
  form.ReadSetOptions({"Registration=0", "AutoModel=0"});
  EXPECT_EQ(form.ComboRegMethod->currentIndex(), 0);
  EXPECT_FALSE(form.CheckAutoModel->isChecked());
}

TEST(MultiFrameWindow, ResultBoundOptionsResetTheResultOthersDoNot) {
  TestApplication();
  SetDisplayDecimalSeparator('.');
  TBoxes boxes;
  TMultiFrameForm form(nullptr, Instrument(), 0, 0, 1, DefaultOptions());
  LoadAndAnalyse(form);
  ASSERT_TRUE(form.HasResult());
  // Taken over at the next analysis only.
  form.edRobustSigma->setText("2");
  // Toggled, not set, so that the control changes whatever its default is; the same is done with
  // the check boxes below.
  form.CheckBoxRobustMedian->setChecked(!form.CheckBoxRobustMedian->isChecked());
  EXPECT_TRUE(form.HasResult());
  // Each entry changes one control whose value the result depends on. The combo boxes must get an
  // index other than the current one, since Qt signals no change otherwise. For the edits the
  // textEdited signal is sent by hand, because Qt's setText does not send it.
  const std::function<void()> changes[] = {
      [&] { form.CheckAllGroups->setChecked(!form.CheckAllGroups->isChecked()); },
      [&] { form.CheckResidualWeights->setChecked(!form.CheckResidualWeights->isChecked()); },
      [&] { form.CheckRejectInconsistent->setChecked(!form.CheckRejectInconsistent->isChecked()); },
      [&] { form.CheckAutoModel->setChecked(!form.CheckAutoModel->isChecked()); },
      [&] { form.ComboPairing->setCurrentIndex(1); },
      [&] { form.ComboRegMethod->setCurrentIndex(1); },
      [&] { form.EditPairTol->textEdited("0.5"); },
      [&] { form.EditAsymThreshold->textEdited("10"); },
  };
  int k = 0;
  for (const auto& change : changes) {
    // Puts the flag back by hand before each change. An analysis per change would be slow, and
    // without this line every pass after the first would succeed without testing anything.
    form.State.HasResult = true;
    change();
    EXPECT_FALSE(form.HasResult()) << k;
    EXPECT_EQ(form.StatusText(), "No result yet.") << k;
    ++k;
  }
  EXPECT_TRUE(boxes.Shown.empty());

  // DM needs a confirmation: No keeps SOR (and still resets), Yes keeps DM.
  form.State.HasResult = true;
  boxes.Answer = mrNo;
  // Choosing the second model asks at once, inside this call, so Answer has to be set before it.
  // After No the selection must be back on item 0.
  form.rbMode->SetItemIndex(1);
  ASSERT_EQ(boxes.Shown.size(), 1u);
  EXPECT_EQ(boxes.Shown[0].Caption, "Warning");
  // Both buttons and no others: a plain OK box would leave the user no way to decline.
  EXPECT_EQ(boxes.Shown[0].Buttons, mbYes | mbNo);
  EXPECT_EQ(form.rbMode->ItemIndex(), 0);
  EXPECT_FALSE(form.HasResult());
  EXPECT_EQ(form.StatusText(), "Selected model: SOR Neumann.");
  boxes.Answer = mrYes;
  form.rbMode->SetItemIndex(1);
  EXPECT_EQ(form.rbMode->ItemIndex(), 1);
  form.ControlsToOptions();
  EXPECT_EQ(form.State.Options.Model, mfmDiffraction);
}

TEST(MultiFrameWindow, TypedCellsFilesFromTheDialogAndAFailingFile) {
  TestApplication();
  SetDisplayDecimalSeparator('.');
  TBoxes boxes;
  TTempDir dir;
  // Not square and not the size of the synthetic images, so the size column shows 64 x 48 and a
  // mix-up of width and height would be seen.
  QImage picture(64, 48, QImage::Format_RGB888);
  picture.fill(QColor(30, 60, 90));
  const std::string bmp = dir.File("frame.bmp");
  ASSERT_TRUE(picture.save(QString::fromStdString(bmp), "BMP"));
  const std::string bad = dir.File("bad.fits");
  WriteWholeFile(bad, "no image");
  std::vector<std::string> titles;
  // Replaces the file dialog. The title is all it is told, so it chooses the files by the title
  // and records it, which also proves that each button asks for its own side.
  SetMultiFrameFileChooserForTesting([&](const std::string& title) {
    titles.push_back(title);
    return title == "Add INTRA images" ? std::vector<std::string>{Files().Dir.File("i1.fits"), bad, bmp}
                                       : std::vector<std::string>{Files().Dir.File("e1.fits")};
  });
  TMultiFrameForm form(nullptr, Instrument(), 0, 0, 1, DefaultOptions());
  form.btnAddIntraClick();
  form.btnAddExtraClick();
  SetMultiFrameFileChooserForTesting(nullptr);
  EXPECT_EQ(titles, (std::vector<std::string>{"Add INTRA images", "Add EXTRA images"}));
  // Three files for INTRA with one unreadable, and one for EXTRA, leave 2 + 1 frames and one
  // message. The bad file in the middle must not stop the picture after it from being loaded.
  ASSERT_EQ(form.State.Frames.size(), 3u);
  ASSERT_EQ(boxes.Shown.size(), 1u);
  EXPECT_EQ(boxes.Shown[0].Caption, "Image loading error");
  EXPECT_EQ(boxes.Shown[0].Text.rfind("bad.fits: ", 0), 0u);
  // Row 2 holds the picture: the failing file before it has left no gap. The cell shows the bare
  // name, the tool tip checked below the whole path.
  EXPECT_EQ(form.StringGridFrames->Cell(2, 2), "frame.bmp");
  EXPECT_EQ(form.StringGridFrames->Cell(5, 2), "64 x 48");
  EXPECT_EQ(form.StringGridFrames->item(1, 2)->toolTip().toStdString(), Files().Dir.File("i1.fits"));

  // Typing into the table as the user does: the grid's own items.
  form.StringGridFrames->item(1, 3)->setText("-0,25");
  // A decimal comma is accepted as well as a point, and the cell is written anew with six
  // decimals. The frame keeps the magnitude, 0.25, in DefocusAbsMm while the cell goes on showing
  // the sign.
  EXPECT_EQ(form.StringGridFrames->Cell(3, 1), "-0.250000");
  EXPECT_DOUBLE_EQ(form.State.Frames[0].DefocusAbsMm, 0.25);
  form.StringGridFrames->item(2, 0)->setText("NO");
  EXPECT_EQ(form.StringGridFrames->Cell(0, 2), "NO");
  EXPECT_FALSE(form.State.Frames[1].Use);
  // The file name must not be typed over, as the frame would then no longer match its file; the
  // column two further on stays open to typing.
  EXPECT_FALSE(form.StringGridFrames->item(1, 2)->flags() & Qt::ItemIsEditable);  // the file column
  EXPECT_TRUE(form.StringGridFrames->item(1, 4)->flags() & Qt::ItemIsEditable);

  // The file column shows the whole name.
  form.resize(1128, 700);
  form.show();
  // Sizes are settled only once the pending layout and show events have run, so the widths are
  // measured after this.
  QApplication::processEvents();
  const QFontMetrics fm(form.StringGridFrames->font());
  EXPECT_GE(form.StringGridFrames->columnWidth(2), fm.horizontalAdvance("frame.bmp"));
  EXPECT_GE(form.StringGridFrames->columnWidth(3), fm.horizontalAdvance("Defocus [mm; +/- opt.; 0=instr.]"));
  // Also a long name, as cameras write them, in full.
  const std::string longName = "Vega_2026-12-27T21-14-05_INTRA_2.5mm_gain120_exp0.8s_frame0042.bmp";
  ASSERT_TRUE(picture.save(QString::fromStdString(dir.File(longName)), "BMP"));
  // The first argument is the side, 0 for INTRA and 1 for EXTRA. This is the fourth frame, hence
  // row 4 below, and the column has to grow while the window is already shown.
  form.AddFrames(0, {dir.File(longName)});
  QApplication::processEvents();
  EXPECT_EQ(form.StringGridFrames->Cell(2, 4), longName);
  EXPECT_GE(form.StringGridFrames->columnWidth(2), fm.horizontalAdvance(QString::fromStdString(longName)));
}

TEST(MultiFrameWindow, CalibrationSwitchReloadsTheFrames) {
  TestApplication();
  SetDisplayDecimalSeparator('.');
  setenv("RODDIER_TEST_CALIBRATION_SANDBOX", "1", 1);  // FrameCalibration.ini untouched
  TTempDir dir;
  // A dark frame of the same 256 x 256 size with the constant value 40, so that calibrating takes
  // exactly 40 off each pixel and the difference can be checked by number.
  TDoubleImage dark(256, 256, 40.0);
  const std::string darkFile = dir.File("dark.fits");
  WriteSynthFits(darkFile, dark, ESynthFitsFormat::UInt16, {});
  TFrameCalibrationSettings settings;
  settings.Enabled = true;
  settings.Files(TCalibrationFrameKind::cfkDark) = {darkFile};
  // Installed before the window is built, since the check box is expected to stand on from the
  // start.
  SetFrameCalibrationSettings(settings, true);
  // Answers the calibration dialog with Accepted and changes nothing in it, so switching on again
  // uses the same dark frame.
  SetCalibrationDialogRunnerForTesting([](TFrameCalibrationForm&) { return static_cast<int>(QDialog::Accepted); });
  {
    // The window lives in a block of its own, so that it is gone before the dialog runner and the
    // settings are taken back.
    TMultiFrameForm form(nullptr, Instrument(), 0, 0, 1, DefaultOptions());
    EXPECT_TRUE(form.cbPhotometricCalibration->isChecked());
    form.ImportFrameLines({Files().Lines[0], Files().Lines[2]});
    ASSERT_EQ(form.State.Frames.size(), 2u);
    EXPECT_FALSE(form.State.Frames[0].CalibrationNote.empty());
    const double calibrated = form.State.Frames[0].Image[128][128];
    form.cbPhotometricCalibration->click();  // off
    EXPECT_FALSE(form.cbPhotometricCalibration->isChecked());
    EXPECT_EQ(form.StatusText(), "2 images reloaded uncalibrated.");
    EXPECT_TRUE(form.State.Frames[0].CalibrationNote.empty());
    // Uncalibrated minus calibrated gives the level of the dark frame. A result near 0 would mean
    // that the images were not reloaded.
    EXPECT_NEAR(form.State.Frames[0].Image[128][128] - calibrated, 40.0, 1e-6);
    form.cbPhotometricCalibration->click();  // on again, through the dialog
    EXPECT_TRUE(form.cbPhotometricCalibration->isChecked());
    EXPECT_EQ(form.StatusText(), "2 images reloaded with the photometric calibration.");
    // Back at the first calibrated value: the dark frame is taken off once and not a second time
    // on top of the first.
    EXPECT_NEAR(form.State.Frames[0].Image[128][128], calibrated, 1e-9);
  }
  SetCalibrationDialogRunnerForTesting(nullptr);
  // The settings are shared by the whole program and would calibrate the images of later tests.
  // They are reset before the sandbox variable goes, so the reset still runs under it.
  SetFrameCalibrationSettings(TFrameCalibrationSettings{}, false);
  unsetenv("RODDIER_TEST_CALIBRATION_SANDBOX");
}

// Every page at 1280 x 720 with both font factors: the window fits, Close is
// reachable, the audit finds nothing, and the pictures are kept for a look.
TEST(MultiFrameWindow, PagesAt1280x720WithBothFontFactors) {
  TestApplication();
  SetDisplayDecimalSeparator('.');
  for (double fit : {1.0, 1.5}) {
    TBoxes boxes;
    TMultiFrameForm form(nullptr, Instrument(), 0, 0, 1, DefaultOptions());
    LoadAndAnalyse(form);
    ASSERT_TRUE(form.HasResult());
    // Applied to the finished window with its tables filled, before it is shown and resized, so
    // the pages are judged with real contents.
    if (fit > 1) FitFormToFont(&form, fit);
    form.show();
    form.resize(1280, 720);
    QApplication::processEvents();
    // The larger of the set minimum and the layout's own, for width and height separately. Either
    // one above 1280 x 720 would keep the window from shrinking to that size.
    const QSize least = form.minimumSize().expandedTo(form.minimumSizeHint());
    // Prints the heights of the parts when MF_DEBUG is set, to find out which part makes the
    // window too tall when a check below fails.
    if (std::getenv("MF_DEBUG"))
      std::printf("fit %g: min %dx%d hint %dx%d top %d bottom %d pages %d (%d %d %d) grid %d\n", fit,
                  form.minimumSize().width(), form.minimumSize().height(), form.minimumSizeHint().width(),
                  form.minimumSizeHint().height(), form.PanelTop->height(), form.PanelBottom->height(),
                  form.PageControlMain->minimumSizeHint().height(), form.TabImages->minimumSizeHint().height(),
                  form.TabResults->minimumSizeHint().height(), form.MemoProtocol->minimumSizeHint().height(),
                  form.StringGridFrames->minimumSizeHint().height());
    EXPECT_LE(least.width(), 1280) << fit;
    EXPECT_LE(least.height(), 720) << fit;
    EXPECT_EQ(form.size(), QSize(1280, 720)) << fit;
    // The button's rectangle in the window's coordinates. It is mapped because the button's own
    // position counts from its parent panel; contains then asks for the whole button, not a corner
    // of it.
    const QRect close(form.btnClose->mapTo(&form, QPoint(0, 0)), form.btnClose->size());
    EXPECT_TRUE(form.rect().contains(close)) << fit;
    const QRect status(form.LabelStatus->mapTo(&form, QPoint(0, 0)), form.LabelStatus->size());
    EXPECT_TRUE(form.rect().contains(status)) << fit;
    for (int page = 0; page < form.PageControlMain->count(); ++page) {
      form.PageControlMain->setCurrentIndex(page);
      // A page that was hidden gets its layout only when events run, so the audit and the picture
      // have to wait for this.
      QApplication::processEvents();
      std::vector<std::string> findings;
      AuditFormLayout(&form, "MultiFrame", findings);
      std::string text;
      // The window is laid out at 1280 x 720 on the offscreen screen of
      // 800 x 800: the screen check belongs to the GUI tour, which runs at
      // real screen sizes; here the layout inside the window is audited.
      for (const std::string& f : findings)
        if (f.rfind("---", 0) != 0 && f.find("THE SCREEN window") == std::string::npos) text += f + "\n";
      // The findings are collected and compared with an empty text, so a failure prints all of
      // them for the page at once.
      EXPECT_EQ(text, "") << "factor " << fit << ", page " << page;
      // One picture per factor and page: factor 1.5 and page 2 give
      // multiframe_1280x720_fit1_5_page2.png.
      form.grab().save(QString::fromStdString(BinaryDir() + "/multiframe_1280x720_fit" + (fit > 1 ? "1_5" : "1") +
                                              "_page" + std::to_string(page) + ".png"));
    }
  }
}

// The list is kept when the window is closed without an analysis and opened
// again, with the defocus typed in the table.
TEST(MultiFrameWindow, ReopenedWindowShowsTheListItHeld) {
  TestApplication();
  SetDisplayDecimalSeparator('.');
  TBoxes boxes;
  TMainForm main;
  const TSynthOptics o = Files().Optics;
  main.edApertureMm->setText(QString::number(o.ApertureMm));
  main.edFocalLengthMm->setText(QString::number(o.FocalLengthMm));
  main.edPixelSizeUm->setText(QString::number(o.PixelSizeUm));
  main.edDefocusMm->setText("2.5");
  int opened = 0;
  std::vector<std::string> seen;
  // Runs inside MultiFrameClick on the open window, in place of a user. It takes down the list
  // first and changes it afterwards, so seen holds what the window opened with. The third opening
  // changes nothing and only looks.
  main.TestMultiFrameHook = [&](TMultiFrameForm& form) {
    ++opened;
    seen.clear();
    for (const TRoddierFrame& f : form.State.Frames) seen.push_back(ExtractFileName(f.FileName));
    if (opened == 1) {
      form.AddFrames(0, {Files().Dir.File("i1.fits")});
      form.AddFrames(1, {Files().Dir.File("e1.fits")});
      // EditFrameCell takes the row first, and Cell below takes the column first: both mean the
      // defocus of the second frame, e1.fits. Typed without a sign on an EXTRA frame, 2.4 comes
      // back as +2.400000.
      form.EditFrameCell(2, mfcDefocus, "2.4");
    } else if (opened == 2) {
      EXPECT_EQ(form.StringGridFrames->Cell(mfcDefocus, 2), "+2.400000");
      form.btnClearClick();
    }
  };
  main.MultiFrameClick();
  EXPECT_TRUE(seen.empty());
  main.MultiFrameClick();
  EXPECT_EQ(seen, (std::vector<std::string>{"i1.fits", "e1.fits"}));
  // Cleared by the user: empty at the next opening.
  main.MultiFrameClick();
  EXPECT_TRUE(seen.empty());
  // Clearing the list in the window also empties the frame lines held by the main window, or a set
  // saved afterwards would still name the images.
  EXPECT_TRUE(main.SetFrameLines.empty());
  EXPECT_FALSE(main.HasResult);
  EXPECT_TRUE(boxes.Shown.empty()) << boxes.Shown[0].Text;
}

// Reopened, the window shows what was typed in it (an automatic disc stays
// automatic, whatever the main window's diameter) and the result it made.
TEST(MultiFrameWindow, ReopenedWindowKeepsTheTypedDiscsAndItsResult) {
  TestApplication();
  SetDisplayDecimalSeparator('.');
  TBoxes boxes;
  TMainForm main;
  const TSynthOptics o = Files().Optics;
  main.edApertureMm->setText(QString::number(o.ApertureMm));
  main.edFocalLengthMm->setText(QString::number(o.FocalLengthMm));
  main.edPixelSizeUm->setText(QString::number(o.PixelSizeUm));
  main.edDefocusMm->setText("2.5");
  // A disc diameter other than 0 in the main window, so that the second opening can show whether
  // this value wrongly replaces what was typed.
  main.edDiskDiameterPx->setText("150");
  int opened = 0;
  std::string summary;
  main.TestMultiFrameHook = [&](TMultiFrameForm& form) {
    ++opened;
    if (opened == 1) {
      EXPECT_EQ(form.edDefaultDisc->text().toStdString(), "150.00");
      // Set before the frames are added, because new frames take their disc from this field.
      form.edDefaultDisc->setText("0");
      for (int i = 1; i <= 2; ++i) {
        form.AddFrames(0, {Files().Dir.File("i" + std::to_string(i) + ".fits")});
        form.AddFrames(1, {Files().Dir.File("e" + std::to_string(i) + ".fits")});
      }
      form.EditFrameCell(4, mfcDisc, "0");
      form.btnAnalyzeClick();
      // An ASSERT inside the lambda leaves only the lambda, and the test goes on. The check of
      // main.HasResult after the first opening is what ends the test when no result was made.
      ASSERT_TRUE(form.HasResult()) << form.StatusText();
      summary = form.LabelResultSummary->text().toStdString();
      return;
    }
    // The text is kept as typed: neither 150.00 from the main window nor the reformatted 0.00.
    EXPECT_EQ(form.edDefaultDisc->text().toStdString(), "0");  // as typed
    ASSERT_EQ(form.State.Frames.size(), 4u);
    for (int row = 1; row <= 4; ++row) EXPECT_EQ(form.StringGridFrames->Cell(mfcDisc, row), "0.00") << row;
    EXPECT_TRUE(form.HasResult());
    // The summary from the first opening is compared word for word; nothing is analysed in the
    // second one, so it must come from the result that was kept.
    EXPECT_EQ(form.LabelResultSummary->text().toStdString(), summary);
    EXPECT_NE(form.StatusText(), "No result yet.");
    EXPECT_EQ(form.StatusText().find("Disc diameter: entered"), std::string::npos) << form.StatusText();
  };
  main.MultiFrameClick();
  ASSERT_TRUE(main.HasResult);
  main.MultiFrameClick();
  EXPECT_EQ(opened, 2);
  EXPECT_TRUE(boxes.Shown.empty()) << boxes.Shown[0].Text;
}

// The disc note compares a typed disc with the geometric edge of the measured
// one, and tells frames of one name apart by their folders.
TEST(MultiFrameWindow, TheDiscNoteComparesGeometricDiscsAndNamesFramesByTheirFolders) {
  TestApplication();
  SetDisplayDecimalSeparator('.');
  TInstrumentParams instrument = Instrument();
  const TDiscOptics optics = DiscOpticsOf(instrument);
  // The measured disc is the diameter at half height, here 100 px, and the optics turn it into the
  // larger geometric diameter. The note must work with the second number.
  const double halfHeight = 100, geometric = GeometricDiscDiameter(halfHeight, optics);
  // The rest of the test has a meaning only if the two diameters differ clearly, so it stops here
  // if they do not.
  ASSERT_GT(geometric, halfHeight + 1);  // a Fresnel rim wide enough to matter
  TRoddierFrameArray frames(3);
  const char* paths[] = {"/data/night1/intra.fits", "/data/night2/intra.fits", "/data/night2/extra.fits"};
  for (int i = 0; i < 3; ++i) {
    frames[i].FileName = paths[i];
    frames[i].Use = true;
    frames[i].MeasuredDiscPx = halfHeight;
    frames[i].DiscDiameterPx = geometric;  // the geometric disc typed: no word of a difference
  }
  std::string note = MultiFrameDiscNote(frames, instrument);
  EXPECT_NE(note.find("measured " + FormatFloat("0.00", geometric) + " px"), std::string::npos) << note;
  EXPECT_EQ(note.find("differs"), std::string::npos) << note;
  // The half-height disc typed is 5 % and more below the geometric one.
  frames[0].DiscDiameterPx = frames[1].DiscDiameterPx = 0.9 * geometric;
  // 0.9 of the geometric disc is 10 % off, beyond the 5 % limit. The third frame keeps the exact
  // value and must not be listed, which the semicolon right after the second name checks. Both
  // names are intra.fits, so the folder is put in front.
  note = MultiFrameDiscNote(frames, instrument);
  EXPECT_NE(note.find("on night1/intra.fits, night2/intra.fits;"), std::string::npos) << note;
}

TEST(MultiFrameWindow, LauncherSavesTheResultAsASetThatReopensAndRunsToTheSameCoefficients) {
  TestApplication();
  SetDisplayDecimalSeparator('.');
  const std::string set = Files().Dir.File("window.roddierset");
  // Saved beside the images, because its File entries are bare names. Four images make the first
  // two pairs.
  WriteWholeFile(set, MultiFrameSetText(4));
  TMainForm main;
  ASSERT_NE(main.findChild<QAction*>("mnMultiFrame"), nullptr);
  std::string err;
  ASSERT_TRUE(main.LoadSetFile(set, err)) << err;
  int frames = -1;
  // The user adds the other two pairs, types a pair's defocus and chooses the edge fit.
  main.TestMultiFrameHook = [&](TMultiFrameForm& form) {
    frames = static_cast<int>(form.State.Frames.size());
    // The set says ResidualWeights=0, which has to arrive as equal weights.
    EXPECT_EQ(form.State.Options.CombineWeighting, cwEqual);  // from the set's option lines
    form.AddFrames(0, {Files().Dir.File("i3.fits")});
    form.AddFrames(1, {Files().Dir.File("e3.fits")});
    // Row 5 is i3.fits, the first of the added frames, and column 3 its defocus, typed with a
    // decimal comma.
    form.EditFrameCell(5, 3, "-2,5");
    form.ComboRegMethod->setCurrentIndex(1);
    form.btnAnalyzeClick();
  };
  main.MultiFrameClick();
  EXPECT_EQ(frames, 4);
  ASSERT_TRUE(main.HasResult);
  EXPECT_EQ(main.Shown.Kind(), TShownAnalysis::saMultiFrame);
  EXPECT_EQ(main.Shown.As<TShownMultiFrame>()->PairsUsed, 3);
  EXPECT_EQ(main.CurrentSetMethod(), TRoddierSetMethod::smMultiFrame);
  // Six frames and one defocus line. Only the typed defocus is written, right after its frame: i1,
  // e1, i2, e2, i3, the DEFOCUS line, e3. That puts it at index 5, with a decimal point whatever
  // was typed.
  ASSERT_EQ(main.SetFrameLines.size(), 7u);
  EXPECT_EQ(main.SetFrameLines[0], "INTRA " + Files().Dir.File("i1.fits"));
  EXPECT_EQ(main.SetFrameLines[5], "DEFOCUS -2.5");
  EXPECT_NE(std::find(main.SetMultiFrameOptions.begin(), main.SetMultiFrameOptions.end(), "Registration=1"),
            main.SetMultiFrameOptions.end());
  // A copy of the window's result, the yardstick for the job further down.
  const TWavefrontResult shown = main.Result;

  const std::string saved = Files().Dir.File("saved_multiframe.roddierset");
  ASSERT_TRUE(main.SaveSetFile(saved, err)) << err;
  const std::string text = ReadWholeFile(saved);
  EXPECT_NE(text.find("Method=multiframe"), std::string::npos);
  EXPECT_NE(text.find("Registration=1"), std::string::npos);

  // Run as a job, without a window: the same coefficients.
  {
    // The job gets only the saved file, so anything the window used but the set does not hold
    // would show up as a different coefficient.
    TSetJob job(TRunSwitches{}, "test version");
    ASSERT_TRUE(job.OpenSet(saved, err)) << err;
    ASSERT_TRUE(job.Analyse(err)) << err;
    ASSERT_TRUE(job.HasResult) << job.Message();
    EXPECT_EQ(job.Shown.Kind(), TShownAnalysis::saMultiFrame);
    ASSERT_EQ(job.Result.Coefficients.size(), shown.Coefficients.size());
    ExpectSameCoefficientsAsTheWindow(shown, job.Result);
    // A relative tolerance: for an RMS of 50 nm the two may differ by 0.00005 nm.
    EXPECT_NEAR(job.Result.FilteredRmsNm, shown.FilteredRmsNm, 1e-6 * shown.FilteredRmsNm);
  }

  // The window opened again shows the list it was left with.
  TMainForm again;
  ASSERT_TRUE(again.LoadSetFile(saved, err)) << err;
  EXPECT_EQ(again.OpenedSetMethod, TRoddierSetMethod::smMultiFrame);
  int reopened = -1;
  // Six frames and the edge fit come from the saved file, as this main window has not had the
  // window open before. The list is then replaced by one frame without an analysis.
  again.TestMultiFrameHook = [&](TMultiFrameForm& form) {
    reopened = static_cast<int>(form.State.Frames.size());
    EXPECT_EQ(form.ComboRegMethod->currentIndex(), 1);
    form.btnClearClick();
    form.AddFrames(0, {Files().Dir.File("i1.fits")});
  };
  again.MultiFrameClick();
  EXPECT_EQ(reopened, 6);
  // A new hook that only counts: the first one would clear the list again and hide what the window
  // had kept.
  again.TestMultiFrameHook = [&](TMultiFrameForm& form) { reopened = static_cast<int>(form.State.Frames.size()); };
  again.MultiFrameClick();
  EXPECT_EQ(reopened, 1);  // kept without a result too
}

// A multi-frame set run as a job builds no window and shows what the window
// shows after it ran the same set's frames: every coefficient bit for bit,
// the figures, the grade, the warnings, the geometry and the inputs named.
TEST(MultiFrameWindow, AJobWithoutAWindowShowsTheWindowsResult) {
  TestApplication();
  SetDisplayDecimalSeparator('.');
  const std::string set = Files().Dir.File("job_and_window.roddierset");
  // Six images make three pairs, none of them with exchanged labels.
  WriteWholeFile(set, MultiFrameSetText(6));
  // Taken before the job and compared before the main window is built below, since that one would
  // raise the count itself.
  const int built = WindowsBuilt();
  TSetJob job(TRunSwitches{}, "test version");
  std::string err;
  ASSERT_TRUE(job.OpenSet(set, err)) << err;
  ASSERT_TRUE(job.Analyse(err)) << err;
  ASSERT_TRUE(job.HasResult) << job.Message();
  EXPECT_EQ(WindowsBuilt(), built) << "the job built a window";
  TWavefrontResult jobShown;
  const TResultExportInputs in = job.ExportInputs(jobShown);

  TMainForm main;
  // The same version text as the job was given, so that none of the compared texts can differ by
  // it.
  main.VersionText = "test version";
  ASSERT_TRUE(main.LoadSetFile(set, err)) << err;
  main.TestMultiFrameHook = [](TMultiFrameForm& form) { form.btnAnalyzeClick(); };
  main.MultiFrameClick();
  ASSERT_TRUE(main.HasResult);
  ASSERT_EQ(job.Shown.Kind(), TShownAnalysis::saMultiFrame);
  EXPECT_EQ(job.Shown.As<TShownMultiFrame>()->PairsUsed, main.Shown.As<TShownMultiFrame>()->PairsUsed);
  ASSERT_EQ(job.Result.Coefficients.size(), main.Result.Coefficients.size());
  // Equality without tolerance, stricter than in the launcher test: the job and the window have to
  // do the same arithmetic in the same order.
  for (std::size_t i = 0; i < main.Result.Coefficients.size(); ++i)
    EXPECT_EQ(job.Result.Coefficients[i].ValueNm, main.Result.Coefficients[i].ValueNm) << "mode " << i + 1;
  EXPECT_EQ(job.Result.FilteredRmsNm, main.Result.FilteredRmsNm);
  EXPECT_EQ(job.Result.FilteredPvNm, main.Result.FilteredPvNm);
  EXPECT_EQ(in.ReliabilityGrade, main.ShownReliabilityGrade);
  EXPECT_EQ(in.ReliabilityText, main.ShownReliabilityText);
  EXPECT_EQ(in.Warnings, main.CollectResultWarnings());
  EXPECT_EQ(GeometrySummary(in.Geometry), GeometrySummary(main.PairGeometry));
  EXPECT_EQ(in.ShownResultSummary, main.Shown.Provenance.Summary);
  EXPECT_EQ(in.ShownResultInputs, main.Shown.Provenance.Inputs);
  EXPECT_EQ(in.RmsUncertaintyNm, main.Shown.As<TShownMultiFrame>()->PairRmsSemNm);
}

TEST(MultiFrameWindow, TestScriptAddsRemovesAnalysesLogsAndSnapshots) {
  TestApplication();
  SetDisplayDecimalSeparator('.');
  TTempDir dir;
  const std::string script = dir.File("script.txt");
  std::string text;
  for (int i = 0; i < 2; ++i) {
    const std::string n = std::to_string(i + 1);
    text +=
        "INTRA " + Files().Dir.File("i" + n + ".fits") + "\r\nEXTRA " + Files().Dir.File("e" + n + ".fits") + "\r\n";
  }
  // Two removals that must do nothing: row 0 is the title row, and row 9 lies beyond the four
  // frames. The missing file has to be logged and must not end the script.
  text += "INTRA " + dir.File("missing.fits") + "\r\nREMOVE 0\r\nREMOVE 9\r\nSNAPSHOT " + dir.File("shots") + "\r\n";
  WriteWholeFile(script, text);
  // Set before the main window is built and removed after the run, so that no later test starts
  // the script.
  setenv("RODDIER_TEST_MULTIFRAME", script.c_str(), 1);
  TMainForm main;
  main.tmTestMultiFrame->stop();  // run here, not from the program's timer
  main.MultiFrameClick();
  unsetenv("RODDIER_TEST_MULTIFRAME");
  const std::vector<std::string> log = Lines(ReadWholeFile(script + ".result.txt"));
  // One line for the load error, one for each REMOVE, one for the number of frames and one for the
  // result. The snapshot writes files and no line.
  ASSERT_EQ(log.size(), 5u) << ReadWholeFile(script + ".result.txt");
  EXPECT_EQ(log[0].rfind("LOAD ERROR " + dir.File("missing.fits") + ": ", 0), 0u);
  // Five grid rows are the titles and four frames; the first file in row 1 shows that nothing was
  // taken from the front.
  EXPECT_EQ(log[1], "after REMOVE 0: 4 frames, grid rows 5, row 1 file \"i1.fits\"");
  EXPECT_EQ(log[2], "after REMOVE 9: 4 frames, grid rows 5, row 1 file \"i1.fits\"");
  EXPECT_EQ(log[3], "4 frames");
  // The script has no command to analyse: the run follows by itself after the last line, and its
  // result also reaches the main window.
  EXPECT_EQ(log[4].rfind("RESULT Model: SOR Neumann; pairs: 2 used / 2 total;", 0), 0u) << log[4];
  EXPECT_EQ(main.Shown.Kind(), TShownAnalysis::saMultiFrame);
  EXPECT_TRUE(FileExists(dir.File("shots") + "/MultiFrameResult_design_PageControlMain_1.png"));
  EXPECT_TRUE(FileExists(dir.File("shots") + "/layout.txt"));
}

TEST(MultiFrameWindow, AJobWhoseRunFailsSaysWhy) {
  TestApplication();
  SetDisplayDecimalSeparator('.');
  // The EXTRA file is no picture: one INTRA frame is left, and no pair.
  std::string text = MultiFrameSetText(2);
  const std::size_t extra = text.find("File=e1.fits");
  ASSERT_NE(extra, std::string::npos);
  // 12 is the length of File=e1.fits, so the entry is replaced whole and the rest of its line,
  // with the line end, stays.
  text.replace(extra, 12, "File=not_a_picture.fits");
  WriteWholeFile(Files().Dir.File("not_a_picture.fits"), "no picture");
  const std::string set = Files().Dir.File("one_frame.roddierset");
  WriteWholeFile(set, text);
  TSetJob job(TRunSwitches{}, "test version");
  std::string err;
  ASSERT_TRUE(job.OpenSet(set, err)) << err;
  // Analyse returns true although there is no result: the set was carried out, and the reason for
  // the failed run is in Message, not in err. A caller has to look at HasResult as well.
  ASSERT_TRUE(job.Analyse(err)) << err;
  EXPECT_FALSE(job.HasResult);
  EXPECT_EQ(job.Message().rfind("No INTRA/EXTRA pair could be formed.", 0), 0u) << job.Message();
}

}  // namespace
