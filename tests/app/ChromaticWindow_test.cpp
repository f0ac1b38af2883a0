// The chromatic window driven offscreen: its state after creation, the values
// from the main window, loading (and refusing) colour files, the analysis of a
// synthetic colour pair with its table, summary and text, saving
// "chromatic-analysis.txt", inputs changed during a run, and the launcher in
// the main window's Processing menu.
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTabWidget>

#include <filesystem>
#include <memory>

#include "analyses/ChromaticReport.h"
#include "app/ChromaticFormUnit.h"
#include "app/FrameCalibrationFormUnit.h"
#include "app/KelvoMessages.h"
#include "app/KelvoWidgets.h"
#include "app/MainUnit.h"
#include "imaging/FrameCalibration.h"
#include "imaging/TextFormat.h"
#include "roddier/RoddierCore_Advanced.h"
#include "synth/FitsTestWriter.h"
#include "synth/SynthColour.h"
#include "tests/app/QtTestApp.h"
#include "tests/support/TestHelpers.h"

namespace {

// Paths of the generated test images, kept together with the temporary directory that holds them,
// so the files live as long as this object. Grey and DuplicatePng are the two inputs the window
// must refuse as colour data; the others carry real colour.
struct TColourFiles {
  TTempDir Dir;
  std::string Intra, Extra, IntraBayer, Grey, DuplicatePng;
};

// Builds the files on the first call and hands the same set to every later caller in the process,
// because generating the colour pair is work that need not be repeated for each test. Tests share
// these files and must only read them.
TColourFiles& Files() {
  static std::unique_ptr<TColourFiles> files = [] {
    auto f = std::make_unique<TColourFiles>();
    const TSynthColourPair p = GenerateSynthColourPair(SynthColourRefractor());
    f->Intra = f->Dir.File("intra.fits");
    f->Extra = f->Dir.File("extra.fits");
    f->IntraBayer = f->Dir.File("intra_rggb.fits");
    WriteSynthColourFits(f->Intra, p.Intra);
    WriteSynthColourFits(f->Extra, p.Extra);
    // The same INTRA image as a single-plane RGGB mosaic, with the pattern name passed on to the
    // writer as well as used for the sampling.
    WriteSynthBayerFits(f->IntraBayer, SynthBayerMosaic(p.Intra, "RGGB"), "RGGB");
    f->Grey = f->Dir.File("grey.fits");
    // The grey file is the green plane alone, so it has the same 288 x 288 px as the colour
    // images. That lets a later test load it as a Bayer mosaic next to the colour INTRA without a
    // size conflict.
    std::vector<double> grey(p.Intra.G.Flat().begin(), p.Intra.G.Flat().end());
    WriteFitsTestFile(f->Grey, FitsTestImage(-32, p.Intra.G.Width(), p.Intra.G.Height(), grey));
    f->DuplicatePng = f->Dir.File("grey.png");
    QImage img(64, 48, QImage::Format_RGB888);
    for (int y = 0; y < 48; ++y)
      for (int x = 0; x < 64; ++x) {
        // A diagonal ramp that wraps at 256, e.g. x = 63, y = 47 gives 189 + 235 = 424, stored as
        // 168. The picture has structure, so equality of its three channels is the reason for
        // refusal, not a flat image.
        const int v = (x * 3 + y * 5) % 256;
        img.setPixel(x, y, qRgb(v, v, v));
      }
    img.save(QString::fromStdString(f->DuplicatePng));
    return f;
  }();
  return *files;
}

// Message boxes are recorded instead of shown; file dialogs answer from a queue.
class ChromaticWindow : public ::testing::Test {
 protected:
  // The application object must exist before a test creates a widget, and the decimal separator is
  // fixed to '.' because the tests compare field texts such as "2.9" literally. Both hooks capture
  // this fixture.
  void SetUp() override {
    TestApplication();
    SetDisplayDecimalSeparator('.');
    SetMessageBoxHookForTesting([this](const TKelvoMessageBox& b) {
      boxes.push_back(b);
      return mrOK;
    });
    SetChromaticFileChooserForTesting([this](const std::string& title, const std::string& proposed) {
      titles.push_back(title);
      proposals.push_back(proposed);
      // With no answer queued the chooser returns an empty path. A test therefore queues one path
      // in answers for each load or save it triggers; they are used up in order, while titles and
      // proposals keep a record of each dialog.
      if (answers.empty()) return std::string();
      std::string a = answers.front();
      answers.erase(answers.begin());
      return a;
    });
  }
  // The hooks hold a pointer to the fixture, which is destroyed after each test. Clearing them
  // keeps a later message box or file dialog from calling into a dead object.
  void TearDown() override {
    SetMessageBoxHookForTesting({});
    SetChromaticFileChooserForTesting({});
  }
  // Gives the form an 80 mm aperture, 560 mm focal length (f/7), 2.9 um pixels, binning 1 and no
  // obstruction, in place of the 200 mm start value. The analysis tests call it before loading the
  // pair, so that the instrument matches the synthetic images.
  static void Instrument(TChromaticForm& form) {
    TSolverSettings s;
    DefaultSolverSettings(s);
    s.RotateExtra180 = true;
    form.SetupFromMainWindow(80, 560, 2.9, 1, 0, s);
  }
  std::vector<TKelvoMessageBox> boxes;
  std::vector<std::string> titles, proposals, answers;
};

// Checks the form straight from its constructor, without Instrument(), so the field texts are the
// window's own start values.
TEST_F(ChromaticWindow, StateAfterCreation) {
  TChromaticForm form;
  EXPECT_EQ(form.windowTitle().toStdString(), "Chromatic aberration analysis - INTRA/EXTRA pair");
  EXPECT_EQ(form.StatusText(), "Load a colour INTRA/EXTRA pair.");
  EXPECT_EQ(form.lblIntraFile->text().toStdString(), "not loaded");
  EXPECT_EQ(form.lblExtraFile->text().toStdString(), "not loaded");
  EXPECT_FALSE(form.btSave->isEnabled());
  EXPECT_EQ(form.PageControl->currentWidget(), form.TabInput);
  EXPECT_EQ(form.PageControl->tabText(0).toStdString(), "Input and parameters");
  EXPECT_EQ(form.PageControl->tabText(1).toStdString(), "Results");
  EXPECT_EQ(form.edAperture->text().toStdString(), "200");
  EXPECT_EQ(form.edPixelSize->text().toStdString(), "2.9");
  EXPECT_EQ(form.edWeightG->text().toStdString(), "0.50");
  EXPECT_EQ(form.edThreshold->text().toStdString(), "15");
  EXPECT_EQ(form.cbFitsLayout->currentText().toStdString(), "Automatic");
  EXPECT_EQ(form.rbMode->ItemIndex(), 0);
  EXPECT_TRUE(form.cbRotateExtra->isChecked());
  // isVisibleTo() tells whether the field would appear once the form is shown. Plain isVisible()
  // is false for each child of a form that was never shown, and would prove nothing here.
  EXPECT_FALSE(form.edIterations->isVisibleTo(&form));
  EXPECT_EQ(form.Label21->text().toStdString(), "RC (sum) / RCMaxGreen (worst channel):");
  // Cell() takes the column first and the row second. Row 0 holds the titles and column 0 the
  // channel names, so red, the third channel, is in row 3.
  EXPECT_EQ(form.GridChannels->Cell(0, 0), "Channel");
  EXPECT_EQ(form.GridChannels->Cell(13, 0), "thr sens f-G um");
  EXPECT_EQ(form.GridChannels->Cell(0, 3), "Red");
  EXPECT_EQ(form.edAperture->toolTip().toStdString(), "Clear aperture of the telescope [mm].");
  // Every window fits a 1280 x 720 screen.
  EXPECT_LE(form.width(), 1280);
  EXPECT_LE(form.height(), 720);
  EXPECT_LE(form.minimumWidth(), 1280);
  EXPECT_LE(form.minimumHeight(), 720);
}

TEST_F(ChromaticWindow, ValuesFromTheMainWindow) {
  TChromaticForm form;
  // Set to a value that differs from what is handed over, so the check below can tell a field left
  // alone from one that was rewritten.
  form.edObstruction->setText("7");
  TSolverSettings s;
  DefaultSolverSettings(s);
  s.UseDM = true;
  s.SORIterations = 1200;
  s.ZernikeOrder = 10;
  // Not a usable sign; the form is expected to turn it into +1 instead of passing 5 on to the
  // solver.
  s.DefocusSign = 5;
  s.Autocollimation = true;
  form.SetupFromMainWindow(80, 560.25, 3.76, 2, -1, s);
  EXPECT_EQ(form.edAperture->text().toStdString(), "80");
  EXPECT_EQ(form.edFocalLength->text().toStdString(), "560.25");
  EXPECT_EQ(form.edBinning->text().toStdString(), "2");
  EXPECT_EQ(form.edObstruction->text().toStdString(), "7");  // -1 % is unusable
  EXPECT_EQ(form.rbMode->ItemIndex(), 1);
  EXPECT_EQ(form.Solver.DefocusSign, 1);
  EXPECT_EQ(form.edIterations->text().toStdString(), "1200");
  EXPECT_EQ(form.edZernikeOrder->text().toStdString(), "10");
  EXPECT_TRUE(form.cbAutoCollimation->isChecked());
  // Zeros are judged field by field: an aperture of 0 is unusable and the earlier 80 stays, while
  // an obstruction of 0 % is a valid value and replaces the 7.
  form.SetupFromMainWindow(0, 0, 0, 0, 0, s);
  EXPECT_EQ(form.edAperture->text().toStdString(), "80");
  EXPECT_EQ(form.edObstruction->text().toStdString(), "0");
}

TEST_F(ChromaticWindow, AnalyzeWithOneImageAndRefusedFiles) {
  TChromaticForm form;
  Instrument(form);
  answers = {Files().Intra};
  form.btLoadIntraClick();
  EXPECT_EQ(titles.back(), "Load colour INTRA-focal image");
  EXPECT_EQ(form.StatusText(), "INTRA loaded: 288 x 288 px.");
  EXPECT_EQ(form.lblIntraFile->text().toStdString(), "intra.fits");
  // Only INTRA is loaded, so the run must fail with one message. The checks after it make sure the
  // failure path enables the Analyze button and the input page again, otherwise the user could not
  // correct the input.
  form.btAnalyzeClick();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].Caption, "Chromatic analysis");
  EXPECT_EQ(boxes[0].Text, "Load both INTRA and EXTRA colour images first.");
  EXPECT_EQ(form.StatusText(), "Analysis failed.");
  EXPECT_TRUE(form.btAnalyze->isEnabled());
  EXPECT_TRUE(form.TabInput->isEnabled());

  // A PNG whose three channels are equal and a grey FITS file: refused, the
  // earlier INTRA image stays.
  answers = {Files().DuplicatePng, Files().Grey};
  form.btLoadIntraClick();
  form.btLoadIntraClick();
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[1].Caption, "INTRA image");
  EXPECT_EQ(boxes[1].Text, "grey.png contains duplicate RGB planes (R and G are identical up to gain and offset); "
                           "chromatic analysis requires independent colour data.");
  EXPECT_EQ(boxes[2].Text, "grey.fits is monochromatic; chromatic analysis requires independent RGB data.");
  // A refused file must leave both the stored path and the pixels untouched. Checking the width as
  // well catches a load that overwrites the image before it rejects the file.
  EXPECT_EQ(form.IntraFile, Files().Intra);
  EXPECT_EQ(form.IntraImage.R.Width(), 288);

  // With "Bayer CFA" and the override the grey file is taken as a mosaic.
  form.cbFitsLayout->setCurrentIndex(3);
  // The pattern is typed in lower case on purpose; the override has to be accepted in that form
  // too.
  form.edBayerPattern->setText("rggb");
  answers = {Files().Grey};
  form.btLoadExtraClick();
  // Still three boxes: the file that was refused as monochromatic a moment ago now loads without a
  // message, since the layout choice decides how its single plane is read.
  EXPECT_EQ(boxes.size(), 3u);
  EXPECT_EQ(form.ExtraInfo.Layout, TFitsColorLayout::fclBayer);
  EXPECT_EQ(form.StatusText(), "EXTRA loaded: 288 x 288 px.");
}

TEST_F(ChromaticWindow, AnalysisShowsAndSavesTheResult) {
  TChromaticForm form;
  Instrument(form);
  form.LoadColourPair(Files().Intra, Files().Extra);
  form.edPixelSize->setText("2,9");  // ',' and '.' both mean the decimal point
  form.btAnalyzeClick();
  // The streamed text is evaluated only when the assertion fails, that is when there is a box, so
  // boxes[0] is not read from an empty vector.
  ASSERT_TRUE(boxes.empty()) << boxes[0].Text;
  EXPECT_EQ(form.StatusText(), "Chromatic analysis completed.");  // no defocus entered: no comparison
  ASSERT_TRUE(form.Result.Complete);
  EXPECT_EQ(form.PageControl->currentWidget(), form.TabResults);
  EXPECT_TRUE(form.btSave->isEnabled());
  EXPECT_NEAR(form.Result.EffectivePixelUm, 2.9, 1e-12);
  for (TChromaticChannel c : kChromaticChannels) {
    // The grid is compared with the row function of the report, so window and report cannot drift
    // apart. Channel c stands in row c + 1 because row 0 holds the titles.
    const std::vector<std::string> row = ChromaticTableRow(form.Result, c);
    for (int col = 0; col < 14; ++col) EXPECT_EQ(form.GridChannels->Cell(col, c + 1), row[col]) << c << " " << col;
  }
  // Focus shifts relative to green have opposite signs: blue lies near +60 um and red near -35 um,
  // each within 5 um. A swapped channel order or a flipped sign would fail here.
  EXPECT_NEAR(form.Result[ccBlue].FocusRelGreenUm, 60, 5);
  EXPECT_NEAR(form.Result[ccRed].FocusRelGreenUm, -35, 5);
  EXPECT_EQ(form.Label21->text().toStdString(), ChromaticSummaryTexts(form.Result).Label21);
  const std::string memo = form.MemoResults->toPlainText().toStdString();
  // The grade heads the text: one pair, nothing contradicted.
  EXPECT_EQ(memo.rfind("Reliability: NORMAL - single pair", 0), 0u) << memo;
  EXPECT_NE(memo.find("\nNotes\n- - - -"), std::string::npos);
  EXPECT_NE(memo.find("Focus geometry (INTRA/EXTRA bracketing): passed for B, G and R."), std::string::npos);

  form.resize(1240, 690);
  form.show();
  // Layout and painting happen in the event loop; without this call the width, the scroll bar
  // range and the grabbed picture could date from before the resize.
  QApplication::processEvents();
  form.grab().save(QString::fromStdString(BinaryDir() + "/chromatic_window.png"));
  // The fourteen columns fit the window's width: titles on two lines.
  if (form.width() >= 1200) {
    EXPECT_EQ(form.GridChannels->horizontalScrollBar()->maximum(), 0);
  }
  EXPECT_GT(form.GridChannels->rowHeight(0), form.GridChannels->rowHeight(1));
  // The defocus typed (or taken from the main window) is compared with the discs.
  form.edDefocus->setText("3");
  form.btAnalyzeClick();
  // The expected text stops after "2.9", so the remaining digits of the measured defocus are free:
  // the discs may give 2.90 to 2.99 mm for the 3.000 mm entered.
  EXPECT_EQ(form.StatusText().rfind("Chromatic analysis completed. Defocus: entered 3.000 mm, from the discs 2.9", 0),
            0u)
      << form.StatusText();
  EXPECT_EQ(form.StatusText().find("differ"), std::string::npos);
  form.PageControl->setCurrentWidget(form.TabInput);
  QApplication::processEvents();
  form.grab().save(QString::fromStdString(BinaryDir() + "/chromatic_window_input.png"));
  form.PageControl->setCurrentWidget(form.TabResults);

  TTempDir out;
  answers = {out.File("chromatic-analysis.txt")};
  form.btSaveClick();
  EXPECT_EQ(proposals.back(), "chromatic-analysis.txt");
  EXPECT_EQ(form.StatusText(), "Results saved to " + out.File("chromatic-analysis.txt"));
  const std::vector<std::string> lines = Lines(ReadWholeFile(out.File("chromatic-analysis.txt")));
  ASSERT_GT(lines.size(), 20u);
  EXPECT_EQ(lines[0], "SKELVANE - CHROMATIC ANALYSIS");
  EXPECT_EQ(lines[1], "INTRA: " + Files().Intra);
  EXPECT_EQ(lines[2], "EXTRA: " + Files().Extra);
  // Builds the red row the way the file has it, cells joined by tabs with none in front of the
  // first. Red is the last channel, so this row must also be the last line of the file.
  std::string tableRow;
  for (const std::string& cell : ChromaticTableRow(form.Result, ccRed))
    tableRow += (tableRow.empty() ? "" : "\t") + cell;
  EXPECT_EQ(lines.back(), tableRow);

  // Any input change clears the result and disables saving.
  form.rbMode->SetItemIndex(1);
  EXPECT_TRUE(form.Solver.UseDM);
  EXPECT_FALSE(form.Result.Complete);
  EXPECT_FALSE(form.btSave->isEnabled());
  EXPECT_EQ(form.MemoResults->toPlainText().toStdString(), "");
  EXPECT_EQ(form.GridChannels->Cell(1, 1), "");
  form.btSaveClick();  // nothing to save: no dialog
  // The one proposal comes from the save above: LoadColourPair() takes its paths directly and asks
  // no file dialog, and the second save click must return before opening one.
  EXPECT_EQ(proposals.size(), 1u);
}

TEST_F(ChromaticWindow, InputChangedDuringTheRunDiscardsTheResult) {
  TChromaticForm form;
  Instrument(form);
  form.LoadColourPair(Files().Intra, Files().Extra);
  // The hook is called from within btAnalyzeClick() at each progress text, which lets the test
  // edit a field in the middle of a run. It recognises the moment by the exact wording, so a
  // changed progress text needs the same change here and in the stop test.
  form.ProgressHook = [&](const std::string& text) {
    if (text == "Reconstructing wavefront separately in B, G and R...") form.edWeightB->setText("0.3");
  };
  form.btAnalyzeClick();
  EXPECT_EQ(form.StatusText(), "Inputs changed during the analysis; the result was discarded. Run Analyze again.");
  EXPECT_FALSE(form.Result.Complete);
  EXPECT_FALSE(form.btSave->isEnabled());
  // Discarding the result is reported in the status line only; it is not treated as an error with
  // a message box.
  EXPECT_TRUE(boxes.empty());
}

TEST_F(ChromaticWindow, StopKeepsThePreviousResultShown) {
  TChromaticForm form;
  Instrument(form);
  form.LoadColourPair(Files().Intra, Files().Extra);
  form.btAnalyzeClick();
  ASSERT_TRUE(form.Result.Complete) << form.StatusText();
  // Texts of the first, completed run, kept for comparison after the stopped one. The assertions
  // that follow make sure they are not empty, since two empty displays would also compare as
  // equal.
  const std::string memo = form.MemoResults->toPlainText().toStdString();
  const std::string cell = form.GridChannels->Cell(1, 1), summary = form.Label21->text().toStdString();
  ASSERT_FALSE(memo.empty());
  ASSERT_FALSE(cell.empty());
  // The second run is stopped as soon as it reconstructs.
  form.ProgressHook = [&](const std::string& text) {
    // No input is edited, in contrast to the test before: the old result still belongs to the
    // current fields, so it stays on display and can still be saved.
    if (text == "Reconstructing wavefront separately in B, G and R...") form.btStop->click();
  };
  form.btAnalyzeClick();
  EXPECT_NE(form.StatusText().find("The previous result is kept."), std::string::npos) << form.StatusText();
  EXPECT_TRUE(form.Result.Complete);
  EXPECT_EQ(form.MemoResults->toPlainText().toStdString(), memo);
  EXPECT_EQ(form.GridChannels->Cell(1, 1), cell);
  EXPECT_EQ(form.Label21->text().toStdString(), summary);
  EXPECT_TRUE(form.btSave->isEnabled());
  EXPECT_TRUE(boxes.empty());
}

// A pixel size 24 % off: the discs give another defocus than the one entered.
// The warning and the lowered grade are on the results page and in the saved
// file, not only in the status line.
TEST_F(ChromaticWindow, ADefocusTheDiscsContradictIsGradedOnTheResultsPageAndInTheFile) {
  TChromaticForm form;
  Instrument(form);
  form.LoadColourPair(Files().Intra, Files().Extra);
  form.edDefocus->setText("3");
  form.btAnalyzeClick();
  ASSERT_TRUE(form.Result.Complete) << form.StatusText();
  // The control run: with the right pixel size the same entered defocus raises no objection. Only
  // then does the warning of the second run prove that the pixel size caused it.
  ASSERT_EQ(form.StatusText().find("differ"), std::string::npos) << form.StatusText();
  // 2.9 x 1.24 = 3.596 um. The discs keep their diameter in pixels, so the larger pixel makes them
  // wider in millimetres and the defocus derived from them grows to about 3.6 mm or more, against
  // 3.000 mm entered.
  form.edPixelSize->setText(QString::number(2.9 * 1.24));
  form.btAnalyzeClick();
  ASSERT_TRUE(form.Result.Complete) << form.StatusText();
  EXPECT_NE(form.StatusText().find("differ"), std::string::npos) << form.StatusText();
  const std::string memo = form.MemoResults->toPlainText().toStdString();
  EXPECT_EQ(memo.rfind("Reliability: LOW", 0), 0u) << memo;
  EXPECT_NE(memo.find("WARNING: Defocus: entered 3.000 mm"), std::string::npos) << memo;
  TTempDir out;
  answers = {out.File("chromatic.txt")};
  form.btSaveClick();
  const std::string saved = ReadWholeFile(out.File("chromatic.txt"));
  EXPECT_NE(saved.find("Reliability: LOW"), std::string::npos);
  EXPECT_NE(saved.find("WARNING: Defocus: entered 3.000 mm"), std::string::npos);
}

TEST_F(ChromaticWindow, UnreadableNumbersTakeTheDefaults) {
  TChromaticForm form;
  Instrument(form);
  form.LoadColourPair(Files().Intra, Files().Extra);
  form.edThreshold->setText("abc");
  form.btAnalyzeClick();
  ASSERT_TRUE(form.Result.Complete) << (boxes.empty() ? "" : boxes[0].Text);
  // "abc" falls back to 15 %, and the low threshold is three quarters of that: 0.75 x 0.15 =
  // 0.1125.
  EXPECT_DOUBLE_EQ(form.Result[ccGreen].IntraDisc.LowThreshold, 0.75 * 0.15);
  // An empty aperture is not replaced by the start value of 200; the run is refused with a
  // message. A text that is no number in the iterations field is refused below in the same way, by
  // the range check.
  form.edAperture->setText("");
  form.btAnalyzeClick();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].Text, "Aperture, focal length, pixel size and binning must be positive.");
  form.edAperture->setText("80");
  form.edIterations->setText("x");
  form.btAnalyzeClick();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[1].Text, "SOR iterations must be 100 through 50000.");
}

TEST_F(ChromaticWindow, LauncherInTheProcessingMenu) {
  TMainForm main;
  QAction* action = main.findChild<QAction*>("mmChromatic");
  ASSERT_NE(action, nullptr);
  EXPECT_EQ(action->text().toStdString(), "Chromatic aberration...");
  main.edApertureMm->setText("80");
  main.edFocalLengthMm->setText("560");
  // Negative on purpose: the chromatic form works with the amount of the defocus and must show
  // "3".
  main.edDefocusMm->setText("-3");
  main.LoadIntraFile(Files().Grey);
  int opened = 0;
  // The hook receives the form the menu entry has prepared, so what the fields hold here is what
  // the main window handed over. The counter proves that it ran; otherwise the checks inside could
  // be skipped unnoticed.
  main.TestChromaticHook = [&](TChromaticForm& form) {
    ++opened;
    EXPECT_EQ(form.edAperture->text().toStdString(), "80");
    EXPECT_EQ(form.edFocalLength->text().toStdString(), "560");
    EXPECT_EQ(form.edDefocus->text().toStdString(), "3");
    EXPECT_EQ(form.edLambdaR->text().toStdString(), "656.3");
    // Wavelengths and weights typed here are there again at the next opening.
    form.edLambdaR->setText("640");
    form.edWeightG->setText("0.6");
    EXPECT_TRUE(form.IntraFile.empty());
    // No box on opening: the reason stands in the status line.
    EXPECT_EQ(form.StatusText(), "The pair of the main window was not taken over: grey.fits is monochromatic; "
                                 "chromatic analysis requires independent RGB data. Load a colour INTRA/EXTRA pair.");
  };
  // Drops whatever loading into the main window may have reported, so that the check after the
  // trigger covers the opening alone.
  boxes.clear();
  action->trigger();
  EXPECT_EQ(opened, 1);
  EXPECT_TRUE(boxes.empty());
  // A colour INTRA in the main window is taken over.
  main.LoadIntraFile(Files().Intra);
  boxes.clear();
  main.TestChromaticHook = [&](TChromaticForm& form) {
    EXPECT_EQ(form.IntraFile, Files().Intra);
    // The 640 nm and the weight 0.6 were typed during the previous opening and come back, while
    // blue, which nobody edited, still shows 486.1.
    EXPECT_EQ(form.edLambdaR->text().toStdString(), "640");
    EXPECT_EQ(form.edWeightG->text().toStdString(), "0.6");
    EXPECT_EQ(form.edLambdaB->text().toStdString(), "486.1");
  };
  action->trigger();
  EXPECT_TRUE(boxes.empty());
}

TEST_F(ChromaticWindow, CalibrationThatDoesNotFitIsSwitchedOffAndTheImagesReloaded) {
  // Calibration settings are stored for the user and outlive a form. They are reset and the ini
  // file is removed before and after the test, so that neither an earlier test nor this one
  // influences the next; a missing file is no error for remove_all().
  StoreUserCalibrationSettings(TFrameCalibrationSettings());
  std::filesystem::remove_all(FrameCalibrationIniPath());
  TChromaticForm form;
  Instrument(form);
  form.LoadColourPair(Files().Intra, Files().Extra);
  // The click further down toggles the box, so it switches the calibration on only if the box
  // starts unchecked.
  ASSERT_FALSE(form.cbPhotometricCalibration->isChecked());
  // A dark frame of another camera: 8 x 6 px.
  TTempDir dir;
  const std::string dark = dir.File("dark.fits");
  WriteFitsTestFile(dark, FitsTestImage(16, 8, 6, std::vector<double>(48, 100.0)));
  // Both hooks must be in place before the check box is clicked, because that click runs the
  // calibration dialog, whose first Add button then asks for the file. TearDown() does not know
  // these two hooks, so the test clears them itself.
  SetCalibrationFileChooserForTesting([dark](QFileDialog&, QStringList& out) {
    out = {QString::fromStdString(dark)};
    return true;
  });
  SetCalibrationDialogRunnerForTesting([](TFrameCalibrationForm& f) {
    f.AddButtons[0]->click();
    return static_cast<int>(QDialog::Accepted);
  });
  form.cbPhotometricCalibration->click();
  SetCalibrationFileChooserForTesting(nullptr);
  SetCalibrationDialogRunnerForTesting(nullptr);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].Caption, "Photometric calibration");
  EXPECT_EQ(boxes[0].Text.rfind("Frame calibration: the calibration frames have 8 x 6 px, the image 288 x 288 px", 0),
            0u)
      << boxes[0].Text;
  EXPECT_NE(boxes[0].Text.find("\nThe calibration is switched off and the images are reloaded uncalibrated."),
            std::string::npos);
  EXPECT_FALSE(form.cbPhotometricCalibration->isChecked());
  EXPECT_EQ(form.StatusText(), "Images reloaded uncalibrated.");
  EXPECT_EQ(form.IntraFile, Files().Intra);
  // The images must be there again after the failed calibration, at full size, and not left empty
  // or half calibrated.
  EXPECT_EQ(form.IntraImage.R.Width(), 288);
  StoreUserCalibrationSettings(TFrameCalibrationSettings());
  std::filesystem::remove_all(FrameCalibrationIniPath());
}

}  // namespace
