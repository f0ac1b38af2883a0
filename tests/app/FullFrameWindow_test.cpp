// The full-frame window driven offscreen on a generated star field: loading,
// detection and matching, hand selection, the analysis on the worker pool with
// its progress bar, the tables and their CSV files, the pictures, the star
// panel, the set settings, the unattended run, and the launcher in the main
// window. A screenshot of the window with a result goes to the build folder.
#include <gtest/gtest.h>

#include <cstdio>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>

#include "app/FullFrameFormUnit.h"
#include "app/KelvoFormFit.h"
#include "app/KelvoMessages.h"
#include "app/KelvoWidgets.h"
#include "app/MainUnit.h"
#include "app/RunWorker.h"
#include "app/SetJobWork.h"
#include "imaging/TextFormat.h"
#include "presentation/ImageControl.h"
#include "synth/SynthFullFrame.h"
#include "synth/SynthStar.h"
#include "tests/app/QtTestApp.h"
#include "tests/app/SameCoefficients.h"
#include "tests/support/TestHelpers.h"

namespace {

// A small field of six stars (1024 x 768), written once as 16-bit FITS files.
struct TFieldFiles {
  TTempDir Dir;
  // Frame keeps the generator's own account of the field beside the files made from it: TruthOf
  // searches Frame.Stars, while Instrument() and WriteFieldSet read Frame.Optics.
  TSynthFullFrame Frame;
  // Full paths inside Dir. The Empty pair holds a sky of one level without a star, for the run
  // that must be refused.
  std::string Intra, Extra, EmptyIntra, EmptyExtra;
};

// Built on the first call and then shared by the whole test program, so the field is generated
// once. The reference is not const: a test that changed Frame would change it for the tests after
// it, and files a test adds to Dir need names of their own.
TFieldFiles& Files() {
  static std::unique_ptr<TFieldFiles> files = [] {
    auto p = std::make_unique<TFieldFiles>();
    TSynthFullFrameOptions o;
    o.Width = 1024;
    o.Height = 768;
    o.Optics = DefaultFullFrameOptics();
    o.Optics.DefocusMm = 1.0;  // a disc of about 53 px
    // The first two numbers are the field position. Five stars lie within 0.05 of the horizontal
    // centre line and the last one is 0.6 away from it, so a horizontal preselection leaves that
    // one out. Tests that pick "the star off the line" rely on there being just one.
    o.Stars = {{-0.7, 0.02, 1.0},  {-0.35, -0.05, 0.9}, {0.0, 0.0, 1.1},
               {0.35, 0.04, 0.95}, {0.7, -0.03, 1.05},  {0.1, 0.6, 0.8}};
    p->Frame = GenerateSynthFullFrame(o);
    p->Intra = p->Dir.File("field_intra.fits");
    p->Extra = p->Dir.File("field_extra.fits");
    WriteSynthFits(p->Intra, p->Frame.Intra, ESynthFitsFormat::UInt16, {});
    WriteSynthFits(p->Extra, p->Frame.Extra, ESynthFitsFormat::UInt16, {});
    // Every pixel is 500, a value the unattended run's test expects to read back in the refusal
    // message.
    TDoubleImage sky(320, 240, 500.0);
    p->EmptyIntra = p->Dir.File("sky_intra.fits");
    p->EmptyExtra = p->Dir.File("sky_extra.fits");
    WriteSynthFits(p->EmptyIntra, sky, ESynthFitsFormat::UInt16, {});
    WriteSynthFits(p->EmptyExtra, sky, ESynthFitsFormat::UInt16, {});
    return p;
  }();
  return *files;
}

// Takes the values from the optics the field was generated with, so the analysis is told the same
// aperture, focal length, pixel size and defocus that shaped the discs in the pictures.
TInstrumentParams Instrument() {
  const TSynthOptics o = Files().Frame.Optics;
  TInstrumentParams in;
  in.ApertureMm = o.ApertureMm;
  in.FocalLengthMm = o.FocalLengthMm;
  in.PixelSizeUm = o.PixelSizeUm;
  in.Binning = 1;
  in.WavelengthNm = o.WavelengthNm;
  in.DefocusMm = o.DefocusMm;
  return in;
}

// Starts from the program's defaults and overrides only what the tests depend on. The model is
// left as the defaults give it; a test that needs the diffraction model sets it itself.
TMultiFrameOptions Options() {
  TMultiFrameOptions o;
  DefaultMultiFrameOptions(o);
  o.RotateExtra180 = true;
  o.Iterations = 1500;
  o.ZernikeOrder = 6;
  o.MaxShiftPx = 12;
  o.SubPixelStep = 0.1;
  // Tilt and defocus are taken out of the result, while coma, astigmatism and spherical aberration
  // stay in it.
  o.RemoveTilt = o.RemoveDefocus = true;
  o.RemoveComa = o.RemoveAstigmatism = o.RemoveSpherical = false;
  return o;
}

// Records message boxes instead of showing them.
struct TBoxes {
  // Boxes in the order they came up. Tests check the size first and then read by index, so an
  // unexpected extra box shows up as a wrong count.
  std::vector<TKelvoMessageBox> Shown;
  TBoxes() {
    // The hook holds this object's address, so a TBoxes must stay where it was made. Tests declare
    // it before the form, which makes it outlive the form and catch boxes raised while the form is
    // being destroyed. Each box is answered with OK, so no test waits for a user.
    SetMessageBoxHookForTesting([this](const TKelvoMessageBox& b) {
      Shown.push_back(b);
      return mrOK;
    });
  }
  // Without this the hook would go on pointing at a destroyed object when the next test raises a
  // box.
  ~TBoxes() { SetMessageBoxHookForTesting(nullptr); }
};

class FullFrameWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Qt needs its application object before the first widget is made, so this comes ahead of any
    // form.
    TestApplication();
    Files();
  }
  // The separator is a setting shared by the whole program. Setting it before each test keeps
  // texts such as "5.0" and "1.35" independent of the machine's locale and of what ran before.
  void SetUp() override { SetDisplayDecimalSeparator('.'); }
};

// The truth star nearest to an INTRA position, -1 when none is within 2 px.
int TruthOf(double x, double y) {
  const auto& stars = Files().Frame.Stars;
  // Returns the first star closer than 2 px and does not compare distances. That is enough here
  // because the stars of this field stand far more than 4 px apart, so at most one can match.
  for (std::size_t k = 0; k < stars.size(); ++k)
    if (std::hypot(stars[k].IntraX - x, stars[k].IntraY - y) < 2.0) return static_cast<int>(k);
  return -1;
}

TEST_F(FullFrameWindow, OpensEmptyAndFitsASmallScreen) {
  TMultiFrameOptions o = Options();
  o.Model = mfmDiffraction;
  TFullFrameForm form(nullptr, Instrument(), 0.0, 1, o);
  EXPECT_EQ(form.windowTitle().toStdString(), "FullFrame - field star analysis");
  EXPECT_EQ(form.StatusText(), "Load a full-frame INTRA and EXTRA image.");
  EXPECT_EQ(form.rbModel->ItemIndex(), 1);  // DM from the options
  EXPECT_EQ(form.edMaxStars->text(), "10");
  EXPECT_EQ(form.edThreshold->text(), "5.0");
  EXPECT_EQ(form.edMatchTolerance->text(), "35");
  EXPECT_EQ(form.edSeparation->text(), "1.35");
  ASSERT_EQ(form.cbPreselectDirection->count(), 4);
  EXPECT_EQ(form.cbPreselectDirection->itemText(2).toStdString(), "Diagonal (\\)");
  EXPECT_EQ(form.StarGrid->rowCount(), 2);
  // Cell takes the column first and the row second, the reverse of Qt's setCurrentCell. Row 0 is
  // the heading, so an empty table counts two rows: the heading and one blank row.
  EXPECT_EQ(form.StarGrid->Cell(11, 0), "MTF40 / status");
  EXPECT_EQ(form.ResultsGrid->rowCount(), 2);
  EXPECT_EQ(form.StarResultsGrid->columnCount(), 10);
  EXPECT_EQ(form.LabelStarTitle->text().toStdString(), "Selected field star: none");
  EXPECT_EQ(form.pgResults->tabText(2).toStdString(), "Stars results");
  // Both sizes matter: the window could open small enough and still have a minimum that keeps it
  // from fitting a 1280 x 720 screen, or the other way round.
  const QSize least = form.minimumSizeHint();
  EXPECT_LE(least.width(), 1280);
  EXPECT_LE(least.height(), 720);
  EXPECT_LE(form.width(), 1280);
  EXPECT_LE(form.height(), 720);
}

// The analysis runs on the window's worker: the window answers while the
// stars are solved, the count moves before the end, and Stop ends the DM
// fits at their next evaluation with the previous field result kept.
TEST_F(FullFrameWindow, StopDuringTheAnalysisKeepsThePreviousResult) {
  TBoxes boxes;
  TFullFrameForm form(nullptr, Instrument(), 0.0, 1, Options());
  form.show();
  form.LoadImageFile(0, Files().Intra);
  form.LoadImageFile(1, Files().Extra);
  form.edMaxStars->setText("3");
  form.btnDetectClick();
  form.btnAnalyzeClick();
  ASSERT_TRUE(form.ResultsValid()) << form.StatusText();
  // Kept by value, because the session's statistics are read again after the stopped run and must
  // then be the same numbers.
  const double rmsBefore = form.Session.Statistics.MeanRmsNm;
  const int solvedBefore = form.Session.Statistics.SolvedCount;
  ASSERT_EQ(solvedBefore, 3);

  form.rbModel->SetItemIndex(1);  // DM: slow enough to be stopped half-way
  // doneAtStop stays -1 until Stop has been pressed. It makes the handler below press only once,
  // and shows afterwards whether it pressed at all.
  int ticks = 0, doneAtStop = -1;
  QTimer tick;
  // The timer can only fire while the window's event loop is being served. Ticks counted during
  // btnAnalyzeClick therefore prove that the window kept answering; had the click blocked, the
  // count would stay at 0.
  QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
  tick.start(20);
  QObject::connect(form.AnalysisRun, &TRunWorker::ProgressChanged, [&] {
    // Stop is pressed from inside the run, at the first progress report that finds at least one
    // star counted on the bar. With three stars this leaves work to interrupt.
    if (doneAtStop < 0 && form.ProgressStars->value() >= 1) {
      doneAtStop = form.ProgressStars->value();
      form.btnStop->click();
    }
  });
  // Returns only when the run has ended, so the checks that follow need no waiting of their own.
  form.btnAnalyzeClick();
  tick.stop();
  // Fails if the handler never ran, in which case the value is still -1 and the checks on a
  // stopped run would mean nothing.
  ASSERT_GE(doneAtStop, 1);
  EXPECT_LT(doneAtStop, 3);  // the count moved before the end
  EXPECT_GT(ticks, 3);
  EXPECT_TRUE(boxes.Shown.empty()) << boxes.Shown[0].Text;
  EXPECT_NE(form.StatusText().find("Calculation stopped after"), std::string::npos) << form.StatusText();
  // The star under way when Stop came ends at its next evaluation, unsolved.
  EXPECT_LE(form.ProgressStars->value() - doneAtStop, 1);
  EXPECT_TRUE(form.ResultsValid());
  EXPECT_EQ(form.Session.Statistics.SolvedCount, solvedBefore);
  // Compared exactly, without a tolerance: the earlier statistics have to be left untouched, not
  // worked out again to nearly the same value.
  EXPECT_EQ(form.Session.Statistics.MeanRmsNm, rmsBefore);
  EXPECT_FALSE(form.btnStop->isEnabled());
}

TEST_F(FullFrameWindow, DetectOrAnalyseWithoutInputSaysSo) {
  TBoxes boxes;
  TFullFrameForm form(nullptr, Instrument(), 0.0, 1, Options());
  form.btnDetectClick();
  ASSERT_EQ(boxes.Shown.size(), 1u);
  EXPECT_EQ(boxes.Shown[0].Caption, "FullFrame");
  EXPECT_EQ(boxes.Shown[0].Text, "Load both images first.");
  EXPECT_EQ(boxes.Shown[0].Type, TMsgDlgType::mtInformation);
  // Nothing has been detected, so there is no selected star either, and the analysis answers with
  // its own message instead of the one about missing images.
  form.btnAnalyzeClick();
  ASSERT_EQ(boxes.Shown.size(), 2u);
  EXPECT_EQ(boxes.Shown[1].Text, "Select at least one matched star.");
  // A file that cannot be read: "Load error", the side stays empty.
  form.LoadImageFile(0, Files().Dir.File("missing.fits"));
  ASSERT_EQ(boxes.Shown.size(), 3u);
  EXPECT_EQ(boxes.Shown[2].Caption, "Load error");
  EXPECT_EQ(form.Session.IntraImage.Width(), 0);
  EXPECT_TRUE(form.Session.IntraFileName.empty());
  // With INTRA only, detection still refuses.
  form.LoadImageFile(0, Files().Intra);
  EXPECT_EQ(form.StatusText(), "INTRA loaded: field_intra.fits");
  form.btnDetectClick();
  ASSERT_EQ(boxes.Shown.size(), 4u);
  EXPECT_EQ(boxes.Shown[3].Text, "Load both images first.");
  EXPECT_TRUE(form.Session.Stars.empty());
}

TEST_F(FullFrameWindow, DetectSelectAnalyseTablesPlotsPanelAndCsv) {
  TBoxes boxes;
  TFullFrameForm form(nullptr, Instrument(), 0.0, 1, Options());
  // The window gets a fixed size and its pending events are handled before any picture is drawn,
  // because the click positions further down are computed from the laid-out size of ImageField.
  form.resize(1240, 690);
  form.show();
  QApplication::processEvents();
  form.LoadImageFile(0, Files().Intra);
  form.LoadImageFile(1, Files().Extra);
  EXPECT_EQ(form.StatusText(), "EXTRA loaded: field_extra.fits");
  // Loading a side brings that side into view. Detection later switches back to INTRA, the side
  // whose star positions the clicks use.
  EXPECT_TRUE(form.Session.ShowExtra);
  EXPECT_TRUE(form.ImageField->HasPicture());

  // Four is one fewer than the five stars near the horizontal line, so the limit, and not the
  // number of stars, decides how many are preselected.
  form.edMaxStars->setText("4");
  form.btnDetectClick();
  ASSERT_TRUE(boxes.Shown.empty()) << boxes.Shown[0].Text;
  EXPECT_EQ(form.StatusText(), "Preselection: Horizontal");
  // A reference to the session's own list, so the checks below see each change of selection and
  // state without fetching the list again.
  const auto& stars = form.Session.Stars;
  ASSERT_EQ(stars.size(), Files().Frame.Stars.size());  // every star found and matched, none invented
  // Counts how often each true star is hit. As the two lists have the same length, a count of 1
  // everywhere means a one-to-one match; a star detected twice would give a 2 and leave a 0
  // elsewhere.
  std::vector<int> truthUsed(stars.size(), 0);
  for (const auto& s : stars) {
    const int k = TruthOf(s.IntraX, s.IntraY);
    ASSERT_GE(k, 0) << s.IntraX << ", " << s.IntraY;
    ++truthUsed[k];
  }
  for (int n : truthUsed) EXPECT_EQ(n, 1);
  EXPECT_EQ(form.Session.SelectedCount(), 4);
  EXPECT_EQ(form.StarGrid->rowCount(), static_cast<int>(stars.size()) + 1);
  EXPECT_FALSE(form.Session.ShowExtra);

  // The star off the horizontal line is not preselected; select it by hand in the table.
  int offLine = -1;
  for (int i = 0; i < static_cast<int>(stars.size()); ++i)
    if (std::fabs(stars[i].FieldY) > 0.3) offLine = i;  // the star placed at 0.6 of the half height
  ASSERT_GE(offLine, 0);
  EXPECT_FALSE(stars[offLine].Selected);
  EXPECT_EQ(form.StarGrid->Cell(0, offLine + 1), "NO");
  // Table rows are one higher than star indexes because of the heading: star 3 of the list is in
  // row 4. Here the row comes first. The signal is emitted directly, which stands for the user's
  // double click.
  form.StarGrid->setCurrentCell(offLine + 1, 0);
  emit form.StarGrid->cellDoubleClicked(offLine + 1, 0);
  EXPECT_TRUE(stars[offLine].Selected);
  EXPECT_EQ(form.StarGrid->Cell(0, offLine + 1), "YES");
  EXPECT_EQ(form.StarGrid->Cell(11, offLine + 1), "selected");
  // A left click on the field image at another selected star deselects it.
  int other = -1;
  for (int i = 0; i < static_cast<int>(stars.size()); ++i)
    if (stars[i].Selected && i != offLine) other = i;
  const TFieldPlacement p = FieldPlacement(form.Session.IntraImage.Width(), form.Session.IntraImage.Height(),
                                           form.ImageField->ClientWidth(), form.ImageField->ClientHeight());
  // Turns an image position into a position on the control, by scale and then offset. With a scale
  // of 0.5 and an offset of 10, a star at x = 200 would be clicked at 110.
  const int cx = static_cast<int>(std::lround(stars[other].IntraX * p.Scale)) + p.OffsetX;
  const int cy = static_cast<int>(std::lround(stars[other].IntraY * p.Scale)) + p.OffsetY;
  form.ImageFieldClick(Qt::LeftButton, cx, cy);
  EXPECT_FALSE(stars[other].Selected);
  // The second click on the same spot selects the star again, which restores the count the
  // analysis below expects.
  form.ImageFieldClick(Qt::LeftButton, cx, cy);
  EXPECT_TRUE(stars[other].Selected);
  // A right click switches the side shown wherever it lands; the second one brings INTRA back.
  form.ImageFieldClick(Qt::RightButton, 5, 5);
  EXPECT_TRUE(form.Session.ShowExtra);
  form.ImageFieldClick(Qt::RightButton, 5, 5);
  EXPECT_FALSE(form.Session.ShowExtra);

  const int selected = form.Session.SelectedCount();
  // Four preselected stars and the one added by hand; the star clicked twice is counted as before.
  ASSERT_EQ(selected, 5);
  std::vector<int> progress;
  // The window's own handler is kept and called from the replacement. Without that call the
  // progress bar would no longer follow the run and the checks on its value would fail.
  auto windowProgress = form.Session.OnProgress;
  form.Session.OnProgress = [&](int done, int total) {
    progress.push_back(done);
    EXPECT_EQ(total, selected);
    windowProgress(done, total);
  };
  form.btnAnalyzeClick();
  ASSERT_TRUE(form.ResultsValid()) << form.StatusText() << (boxes.Shown.empty() ? "" : boxes.Shown[0].Text);
  EXPECT_EQ(form.StatusText(), " ");
  ASSERT_FALSE(progress.empty());
  // The last report must reach the full count; the reports before it are not held to a particular
  // order or number.
  EXPECT_EQ(progress.back(), selected);
  EXPECT_EQ(form.ProgressStars->value(), selected);
  EXPECT_EQ(form.ProgressStars->maximum(), selected);
  EXPECT_EQ(form.pgResults->currentWidget(), form.TabResults);
  const int solved = form.Session.SolvedCount();
  EXPECT_EQ(solved, form.Session.Statistics.SolvedCount);
  EXPECT_EQ(solved, selected);
  EXPECT_EQ(form.ResultsGrid->rowCount(), solved + 1);
  EXPECT_EQ(form.StarResultsGrid->rowCount(), solved + 1);
  EXPECT_TRUE(form.ImageProfile->HasPicture());
  EXPECT_TRUE(form.ImageMap->HasPicture());
  // The star panel shows the first solved star.
  ASSERT_GE(form.Session.SelectedStar, 0);
  EXPECT_EQ(form.LabelStarTitle->text().toStdString(),
            "Selected field star #" + std::to_string(form.Session.SelectedStar + 1));
  EXPECT_TRUE(form.ImageStarWavefront->HasPicture());
  EXPECT_TRUE(form.ImageStarInterferogram->HasPicture());
  EXPECT_EQ(form.ImageStarWavefront->Picture().size(),
            QSize(form.ImageStarWavefront->ClientWidth(), form.ImageStarWavefront->ClientHeight()));
  // Every solved row of the field table names its star and its RMS as the star holds it.
  for (int r = 1; r <= solved; ++r) {
    // The first column holds the star number counted from 1, so 1 is taken off for the index. A
    // cell without a number gives 0, thus -1, and stops at the assertion before it can be used as
    // an index.
    const int star = ParseIntDef(form.ResultsGrid->Cell(0, r), 0) - 1;
    ASSERT_GE(star, 0);
    EXPECT_EQ(stars[star].State, kStarSolved);
    EXPECT_EQ(form.ResultsGrid->Cell(6, r), FormatFloat("0.000", stars[star].RmsNm));
    EXPECT_GT(stars[star].RmsNm, 0);
  }
  // Choosing a row of the star-results table shows that star.
  form.StarResultsGrid->setCurrentCell(2, 0);
  // Row 2 of the table is the second solved star, which need not be the second star of the list.
  // The loop counts solved stars only: k goes up just when the state test has passed, and second
  // is set when it reaches 2.
  int second = -1, k = 0;
  for (int i = 0; i < static_cast<int>(stars.size()); ++i)
    if (stars[i].State == kStarSolved && ++k == 2) second = i;
  EXPECT_EQ(form.Session.SelectedStar, second);
  EXPECT_EQ(form.LabelStarTitle->text().toStdString(), "Selected field star #" + std::to_string(second + 1));

  // Screenshot of the window with its result, on each page.
  for (QWidget* page : {form.TabSelection, form.TabResults, form.TabStarResults}) {
    // A page gets its layout when it is the current one. Handling the events before RedrawPictures
    // lets the pictures be drawn at the size the page really has.
    form.pgResults->setCurrentWidget(page);
    QApplication::processEvents();
    form.RedrawPictures();
    if (page == form.TabStarResults) form.ShowSelectedStar(form.Session.SelectedStar);
    const std::string name = page == form.TabResults     ? "fullframe_window.png"
                             : page == form.TabSelection ? "fullframe_window_selection.png"
                                                         : "fullframe_window_stars.png";
    form.grab().save(QString::fromStdString(BinaryDir() + "/" + name));
  }

  // Coma and astigmatism across the field: one row per solved star, its
  // direction that of the generator's field (coma pointing away from the
  // centre, y downwards), and the field plot; the page laid out without a
  // finding at both screen sizes.
  ASSERT_EQ(form.FieldAberrationGrid->rowCount(), solved + 1);
  EXPECT_EQ(form.FieldAberrationGrid->Cell(5, 0), "Coma direction deg");
  // Coma in this field grows in proportion to the distance from the centre; this is its amount at
  // a field radius of 1.
  const double comaPerRadius = Files().Frame.Options.ComaNm;
  int directionsChecked = 0;
  for (int r = 1; r <= solved; ++r) {
    const int star = ParseIntDef(form.FieldAberrationGrid->Cell(0, r), 0) - 1;
    ASSERT_GE(star, 0);
    const int truth = TruthOf(stars[star].IntraX, stars[star].IntraY);
    ASSERT_GE(truth, 0);
    const TSynthFieldStarTruth& t = Files().Frame.Stars[truth];
    EXPECT_NEAR(ParseFloatDef(form.FieldAberrationGrid->Cell(3, r), -1), t.FieldRadius, 0.002) << "star " << star + 1;
    // A star with little coma has no direction worth checking. At 20 nm per radius, one at 0.35
    // would have 7 nm and be passed over. The centre star, with radius 0, is passed over whatever
    // the amount.
    if (comaPerRadius * t.FieldRadius < 8) continue;
    // atan2 gives -180 to 180 degrees; adding 360 and taking the remainder brings this to 0 up to
    // 360. A star at (0.7, -0.03) gives about -2.5 and becomes 357.5.
    const double want = std::fmod(std::atan2(t.FieldY, t.FieldX) * 180 / M_PI + 360, 360);
    double apart = std::fabs(ParseFloatDef(form.FieldAberrationGrid->Cell(5, r), -1000) - want);
    // Angles on both sides of zero are close although their numbers are not: 357.5 and 2 differ by
    // 355.5, which becomes 4.5 here.
    apart = std::min(apart, 360 - apart);
    EXPECT_LT(apart, 15) << "star " << star + 1;
    ++directionsChecked;
  }
  // Guards the loop above: if too many stars were passed over for small coma, the test would
  // otherwise succeed with hardly a direction compared.
  EXPECT_GE(directionsChecked, 3);
  form.pgResults->setCurrentWidget(form.TabFieldAberrations);
  for (const QSize size : {QSize(1280, 720), QSize(1920, 1080)}) {
    form.resize(size);
    QApplication::processEvents();
    form.RedrawPictures();
    EXPECT_TRUE(form.ImageFieldAberrations->HasPicture());
    std::vector<std::string> findings;
    AuditFormLayout(&form, "FullFrame", findings);
    // The remaining findings are joined into one text, so a failure prints all of them at once.
    // Lines that start with "---" are left out as well.
    std::string text;
    for (const std::string& f : findings)  // the screen check belongs to the GUI tour
      if (f.rfind("---", 0) != 0 && f.find("THE SCREEN window") == std::string::npos) text += f + "\n";
    EXPECT_EQ(text, "") << size.width() << "x" << size.height();
    form.grab().save(QString::fromStdString(BinaryDir() + "/fullframe_coma_astigmatism_" +
                                            std::to_string(size.width()) + "x" + std::to_string(size.height()) +
                                            ".png"));
  }
  // Back to the size used before the two layout checks, so that the steps below run on the same
  // window as the steps above.
  form.resize(1240, 690);
  QApplication::processEvents();

  // CSV of the field results as the table stands.
  std::string offered;
  const std::string csv = Files().Dir.File("field.csv");
  // Stands in for the save dialog: it notes the name the window proposed, puts the test's path in
  // its place and returns true, as if the user had accepted.
  SetSaveDialogRunnerForTesting([&](TSaveDialog& d) {
    offered = d.FileName;
    EXPECT_EQ(d.Title, "Save table to CSV");
    d.FileName = csv;
    return true;
  });
  form.SaveGridAsCsv(1);
  // The runner refers to local variables of this test, so it is removed as soon as the save is
  // done.
  SetSaveDialogRunnerForTesting(nullptr);
  EXPECT_EQ(offered, "fullframe_field_results.csv");
  EXPECT_EQ(form.StatusText(), "CSV saved: field.csv");
  // Opened as binary so that the carriage return at the end of each line is kept and can be
  // checked: getline removes only the line feed.
  std::ifstream in(csv, std::ios::binary);
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first, "#;X;Y;Field X;Field Y;Field r;RMS nm;PV nm;SR;MTF10;MTF20;MTF40\r");
  // Starts at 1 because the heading line has already been read.
  int lines = 1;
  for (std::string l; std::getline(in, l);) ++lines;
  EXPECT_EQ(lines, solved + 1);

  // Toggling a solved star takes it out of both result tables and empties the panel.
  const int shown = form.Session.SelectedStar;
  form.ToggleStarSelection(shown);
  EXPECT_FALSE(form.ResultsValid());
  EXPECT_EQ(form.LabelStarTitle->text().toStdString(), "Selected field star: none");
  // The star goes back to "candidate": it is still matched and can be chosen again, but it no
  // longer counts as selected or solved.
  EXPECT_EQ(form.StarGrid->Cell(11, shown + 1), "candidate");
  // One solved star fewer plus the heading makes the row count equal to the old number of solved
  // stars: with 5 solved, 4 rows and the heading.
  EXPECT_EQ(form.ResultsGrid->rowCount(), solved);
  // A direction change starts the selection afresh.
  form.cbPreselectDirection->setCurrentIndex(1);
  form.cbPreselectDirectionChange();
  EXPECT_EQ(form.StatusText(), "Preselection: Vertical");
  EXPECT_EQ(form.Session.SolvedCount(), 0);
  EXPECT_FALSE(form.ImageProfile->HasPicture());
  // Clearing empties everything.
  form.btnClearClick();
  EXPECT_EQ(form.StatusText(), "Cleared. Load a full-frame INTRA and EXTRA image.");
  EXPECT_TRUE(form.Session.Stars.empty());
  EXPECT_FALSE(form.ImageField->HasPicture());
  EXPECT_EQ(form.StarGrid->rowCount(), 2);
  EXPECT_TRUE(boxes.Shown.empty());
}

TEST_F(FullFrameWindow, FieldImageSavesWithShiftAndThePanelOnlyShowsSolvedStars) {
  TBoxes boxes;
  TFullFrameForm form(nullptr, Instrument(), 0.0, 1, Options());
  form.resize(1000, 600);
  form.show();
  QApplication::processEvents();
  form.LoadSetImages(Files().Intra, Files().Extra);
  EXPECT_EQ(form.StatusText(), "Loaded from the set: field_intra.fits, field_extra.fits");
  form.btnDetectClick();
  ASSERT_FALSE(form.Session.Stars.empty());
  form.ShowSelectedStar(0);  // selected, not solved
  EXPECT_EQ(form.LabelStarTitle->text().toStdString(), "Selected field star: none");
  EXPECT_EQ(form.Session.SelectedStar, -1);
  // Indexes below and beyond the list must be taken without harm and leave the panel empty, with
  // no number after its RMS label.
  form.ShowSelectedStar(-1);
  form.ShowSelectedStar(99);
  EXPECT_EQ(form.LabelStarRMS->text().toStdString(), "RMS of displayed modes:");
  std::string offered;
  const std::string file = Files().Dir.File("field_picture.png");
  SetSaveDialogRunnerForTesting([&](TSaveDialog& d) {
    offered = d.FileName;
    d.FileName = file;
    return true;
  });
  const bool extraBefore = form.Session.ShowExtra;
  // The last argument says that Shift is held, which turns the right click from switching sides
  // into saving the picture.
  form.ImageFieldClick(Qt::RightButton, 10, 10, true);
  SetSaveDialogRunnerForTesting(nullptr);
  EXPECT_EQ(offered, "fullframe_field.png");
  EXPECT_EQ(form.Session.ShowExtra, extraBefore);  // saving does not switch the side
  // Reading the file back shows that it was written as an image and at the full size of the
  // picture; a file that could not be read would give a size of 0 x 0.
  EXPECT_EQ(QImage(QString::fromStdString(file)).size(), form.ImageField->Picture().size());
  EXPECT_EQ(form.StatusText(), "Picture saved: " + file);
  // The two star pictures are squares of one side.
  form.pgResults->setCurrentWidget(form.TabStarResults);
  // The squares are formed by the layout, so the sizes are read only after the page has been shown
  // and its events handled.
  QApplication::processEvents();
  EXPECT_EQ(form.ImageStarWavefront->width(), form.ImageStarWavefront->height());
  EXPECT_EQ(form.ImageStarWavefront->size(), form.ImageStarInterferogram->size());
  EXPECT_TRUE(boxes.Shown.empty());
}

TEST_F(FullFrameWindow, SetSettingsRoundTrip) {
  TFullFrameForm form(nullptr, Instrument(), 0.0, 1, Options());
  // The threshold is put in the box as written, comma included. The four directions are numbered 0
  // to 3, so the 7 is ignored and the choice stays where it was.
  form.ReadSetSettings({"ThresholdSigma=4,5", "MaxStars= 7", "Preselect=7", "Model=1"});
  EXPECT_EQ(form.edThreshold->text(), "4,5");
  EXPECT_EQ(form.cbPreselectDirection->currentIndex(), 0);  // 7 is no direction
  EXPECT_EQ(form.rbModel->ItemIndex(), 1);
  // A line with a text instead of a number is ignored too. Settings not named here, such as the
  // model, keep the values from the first call.
  form.ReadSetSettings({"Preselect=x", "Separation=1.5"});
  EXPECT_EQ(form.cbPreselectDirection->currentIndex(), 0);
  EXPECT_EQ(form.edSeparation->text(), "1.5");
  form.cbPreselectDirection->setCurrentIndex(3);
  // One key the form owns and one it does not: writing must replace the first in place of adding a
  // second MaxStars line, and must leave the other alone.
  std::vector<std::string> lines = {"MaxStars=30", "Other=1"};
  form.WriteSetSettings(lines);
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("MaxStars=", 0) == 0; }), 1);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Preselect=3"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Model=1"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Other=1"), lines.end());
}

TEST_F(FullFrameWindow, UnattendedRunClosesWithItsResultOrItsReason) {
  TBoxes boxes;
  {
    TFullFrameForm form(nullptr, Instrument(), 0.0, 1, Options());
    const std::vector<std::string> lines = {"MaxStars=3"};
    form.StartBatch(Files().Intra, Files().Extra, &lines);
    // exec returns without anyone pressing a button because the batch run closes the window
    // itself; its return code tells whether there is a result.
    EXPECT_EQ(form.exec(), QDialog::Accepted);
    EXPECT_TRUE(form.ResultsValid());
    EXPECT_EQ(form.Session.BatchError, "");
    EXPECT_EQ(form.Session.Statistics.SelectedCount, 3);
    EXPECT_EQ(form.Session.Statistics.SolvedCount, 3);
  }
  {
    TFullFrameForm form(nullptr, Instrument(), 0.0, 1, Options());
    // A null pointer instead of lines means that no set settings are given, and the form keeps its
    // own.
    form.StartBatch(Files().EmptyIntra, Files().EmptyExtra, nullptr);
    EXPECT_EQ(form.exec(), QDialog::Rejected);
    EXPECT_FALSE(form.ResultsValid());
    // A sky of one level is refused when loaded, by name.
    EXPECT_EQ(form.Session.BatchError, "FullFrame: The image sky_intra.fits is flat (every pixel is 500).");
  }
  {
    TFullFrameForm form(nullptr, Instrument(), 0.0, 1, Options());
    form.StartBatch(Files().Dir.File("nothing.fits"), Files().Extra, nullptr);
    EXPECT_EQ(form.exec(), QDialog::Rejected);
    // Only the beginning is compared: the window puts its name in front of the reason, and the
    // wording of the reason is left open.
    EXPECT_EQ(form.Session.BatchError.rfind("FullFrame: ", 0), 0u) << form.Session.BatchError;
  }
  EXPECT_TRUE(boxes.Shown.empty());  // a batch run shows no box
}

// A full-frame set of the fixture's field images that preselects maxStars stars.
std::string WriteFieldSet(const std::string& name, int maxStars) {
  // The images are named without a directory, and the set is written to the same folder as they
  // are, so the names are found beside it. The defocus is given as a number and the disc as 0.
  // Callers pass different names so that one set does not overwrite another.
  const TSynthOptics o = Files().Frame.Optics;
  std::ostringstream s;
  s << "[Set]\r\nFormat=SkelvaneSet\r\nVersion=1\r\nMethod=fullframe\r\n\r\n[Instrument]\r\nApertureMm="
    << FloatToStrC(o.ApertureMm) << "\r\nFocalLengthMm=" << FloatToStrC(o.FocalLengthMm)
    << "\r\nPixelSizeUm=" << FloatToStrC(o.PixelSizeUm) << "\r\nWavelengthNm=" << FloatToStrC(o.WavelengthNm)
    << "\r\nObstructionPct=0\r\nBinning=1\r\nDefocusMm=" << FloatToStrC(o.DefocusMm)
    << "\r\nDiscDiameterPx=0\r\n\r\n[FullFrame]\r\nMaxStars=" << maxStars
    << "\r\nPreselect=0\r\n\r\n[Images]\r\nCount=2\r\n"
    << "\r\n[Image1]\r\nFile=field_intra.fits\r\nSide=intra\r\n\r\n[Image2]\r\nFile=field_extra.fits\r\nSide=extra\r\n";
  const std::string set = Files().Dir.File(name);
  WriteWholeFile(set, s.str());
  return set;
}

TEST_F(FullFrameWindow, LauncherOpensTheSetAndTakesTheFieldResult) {
  TBoxes boxes;
  const std::string set = WriteFieldSet("field.roddierset", 3);
  TMainForm main;
  ASSERT_NE(main.findChild<QAction*>("mnFullFrame"), nullptr);
  EXPECT_TRUE(main.MenuCommandExists("Processing", "Full-frame field analysis..."));
  std::string err;
  ASSERT_TRUE(main.LoadSetFile(set, err)) << err;
  EXPECT_EQ(main.StatusText(),
            "FullFrame set opened: " + set + ". Processing -> Full-frame field analysis... shows its images.");
  int loadedStars = -1;
  // FullFrameClick calls this with the window it has made, so the test can work in it as a user
  // would before the main window takes over the result.
  main.TestFullFrameHook = [&](TFullFrameForm& form) {
    EXPECT_EQ(form.edMaxStars->text(), "3");
    EXPECT_EQ(form.StatusText(), "Loaded from the set: field_intra.fits, field_extra.fits");
    form.btnDetectClick();
    loadedStars = static_cast<int>(form.Session.Stars.size());
    form.btnAnalyzeClick();
    // Changed after the analysis on purpose: the result keeps its 3 stars, while the settings
    // handed back to the main window must carry the 5.
    form.edMaxStars->setText("5");
  };
  main.FullFrameClick();
  EXPECT_EQ(loadedStars, static_cast<int>(Files().Frame.Stars.size()));
  EXPECT_TRUE(main.HasResult);
  EXPECT_EQ(main.Shown.Kind(), TShownAnalysis::saFullFrame);
  // A field survey is not graded as a repeated measurement.
  EXPECT_EQ(main.ShownReliabilityText.rfind("LIMITED - ", 0), 0u) << main.ShownReliabilityText;
  EXPECT_NE(main.ShownReliabilityText.find("field survey: one measurement per star at its own field position"),
            std::string::npos)
      << main.ShownReliabilityText;
  EXPECT_EQ(main.ShownReliabilityText.find("repeatable measurement"), std::string::npos);
  EXPECT_EQ(main.Shown.As<TShownFullFrame>()->StarsSolved, 3);
  EXPECT_TRUE(main.Shown.As<TShownFullFrame>()->AverageShown);
  EXPECT_GT(main.Shown.As<TShownFullFrame>()->MeanRmsNm, 0);
  EXPECT_EQ(main.Result.RawMap.Width(), 256);
  EXPECT_NE(std::find(main.SetFullFrameOptions.begin(), main.SetFullFrameOptions.end(), "MaxStars=5"),
            main.SetFullFrameOptions.end());
  // The bare file name in the set has become the full path of the image.
  EXPECT_EQ(main.SetFullFrameIntra, Files().Intra);
  EXPECT_TRUE(boxes.Shown.empty()) << boxes.Shown[0].Text;
}

// The field result saved as a set, reopened in a new main window and run as a
// job gives the window's coefficients.
TEST_F(FullFrameWindow, AResultSavedAsASetReopensAndRunsToTheSameCoefficients) {
  TBoxes boxes;
  const std::string set = WriteFieldSet("field_roundtrip.roddierset", 2);
  TMainForm main;
  std::string err;
  ASSERT_TRUE(main.LoadSetFile(set, err)) << err;
  main.TestFullFrameHook = [&](TFullFrameForm& form) {
    form.btnDetectClick();
    form.btnAnalyzeClick();
  };
  main.FullFrameClick();
  ASSERT_TRUE(main.HasResult);
  ASSERT_EQ(main.Shown.Kind(), TShownAnalysis::saFullFrame);
  EXPECT_EQ(main.CurrentSetMethod(), TRoddierSetMethod::smFullFrame);
  // A copy of the window's result, taken before the set is saved, to hold against what the job
  // computes on its own.
  const TWavefrontResult shown = main.Result;
  const std::string saved = Files().Dir.File("field_saved.roddierset");
  ASSERT_TRUE(main.SaveSetFile(saved, err)) << err;
  EXPECT_NE(ReadWholeFile(saved).find("Method=fullframe"), std::string::npos);

  // Run as a job, without a window.
  TSetJob job(TRunSwitches{}, "test version");
  // The job starts from the saved file alone, so whatever the window used and the file did not
  // carry would show as a difference in the coefficients.
  ASSERT_TRUE(job.OpenSet(saved, err)) << err;
  ASSERT_TRUE(job.Analyse(err)) << err;
  ASSERT_TRUE(job.HasResult) << job.Message();
  ASSERT_EQ(job.Shown.Kind(), TShownAnalysis::saFullFrame);
  // The lengths are checked first and an empty list is ruled out, as two empty lists would agree
  // without showing anything.
  ASSERT_EQ(job.Result.Coefficients.size(), shown.Coefficients.size());
  ASSERT_FALSE(shown.Coefficients.empty());
  ExpectSameCoefficientsAsTheWindow(shown, job.Result);
  EXPECT_TRUE(boxes.Shown.empty());
}

TEST_F(FullFrameWindow, LauncherRefusesAnObstructionOf95Percent) {
  TBoxes boxes;
  TMainForm main;
  // 95 is the lowest value that is refused, since the allowed range stops just below it.
  main.findChild<QLineEdit*>("edCentralObstructionPct")->setText("95");
  bool opened = false;
  main.TestFullFrameHook = [&](TFullFrameForm&) { opened = true; };
  main.FullFrameClick();
  EXPECT_FALSE(opened);
  bool sawObstruction = false;
  // All boxes are searched by caption instead of taking the first, so the check does not depend on
  // how many others came up or in which order.
  for (const auto& b : boxes.Shown)
    if (b.Caption == "Obstruction") {
      sawObstruction = true;
      EXPECT_EQ(b.Text, "Obstruction must be from 0 to less than 95%.");
    }
  EXPECT_TRUE(sawObstruction);
}

}  // namespace
