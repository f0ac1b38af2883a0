// The main window's menu layout, the DM lines of its timing log, and its
// multi-frame test timer with the instrument of RODDIER_TEST_INSTRUMENT.
#include <gtest/gtest.h>

#include <QAction>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QTimer>

#include <cstdlib>
#include <string>

#include "app/MainUnit.h"
#include "imaging/TextFormat.h"
#include "tests/app/QtTestApp.h"
#include "tests/support/TestHelpers.h"

namespace {

// Qt marks a menu's shortcut letter with '&', so "&File" has to become "File" before titles can be
// compared.
std::string Plain(const QString& t) {
  QString s = t;
  s.remove('&');
  return s.trimmed().toStdString();
}

// findChildren searches all levels below the owner, so a match may be a nested submenu. Returns
// null when no title fits.
QMenu* MenuTitled(QWidget* owner, const std::string& title) {
  for (QMenu* m : owner->findChildren<QMenu*>())
    if (Plain(m->title()) == title) return m;
  return nullptr;
}

TEST(MainWindowMenus, FileStartsWithANewCalculationAndExportIsASubmenu) {
  TestApplication();
  TMainForm form;
  QMenu* file = MenuTitled(form.menuBar(), "File");
  ASSERT_NE(file, nullptr);
  ASSERT_FALSE(file->actions().isEmpty());
  EXPECT_EQ(Plain(file->actions()[0]->text()), "New calculation");
  QMenu* exportMenu = MenuTitled(file, "Export");
  ASSERT_NE(exportMenu, nullptr);
  EXPECT_EQ(exportMenu->menuAction()->parent() != nullptr, true);
  bool inFile = false;
  // Finding Export below File proves only ownership. A submenu appears as an entry through its
  // menuAction, so that very action must be among File's own actions.
  for (QAction* a : file->actions()) inFile = inFile || a == exportMenu->menuAction();
  EXPECT_TRUE(inFile);
  EXPECT_TRUE(form.MenuCommandExists("Export", "Result as files"));
  // The command must be listed under Export alone; File does not answer for the entries of its
  // submenu.
  EXPECT_FALSE(form.MenuCommandExists("File", "Result as files"));
  EXPECT_TRUE(form.MenuCommandExists("Help", "About..."));
  EXPECT_TRUE(form.MenuCommandExists("Help", "User guide"));
}

TEST(MainWindowMenus, DmLinesOfTheTimingLog) {
  // The numbers in the log follow the display separator, so it is fixed before the text is
  // compared with literals.
  SetDisplayDecimalSeparator('.');
  TAdvancedDiagnostics d;
  d.GridSize = 128;
  d.GridProfileLabel = "Fast";
  d.PreciseGrid = 256;
  d.SearchMethod = "adaptive";
  d.SorIterations = 2500;
  d.Passes = 3;
  d.Evaluations = 40;
  d.FftCount = 12345;
  d.Improved = true;
  d.SorTimeMs = 10.04;
  d.SetupTimeMs = 2.5;
  d.ModesTimeMs = 1;
  d.SearchTimeMs = 300.26;
  d.ObjectiveTimeMs = 250;
  d.RefitTimeMs = 20;
  d.TotalTimeMs = 340.76;
  // Times are rounded to one decimal, 300.26 to 300.3 and 340.76 to 340.8, but the time per
  // evaluation has two: 250 ms / 40 = 6.25.
  EXPECT_EQ(DmTimingLines(d),
            "DM: grid 128 x 128 (Fast profile, precise grid 256), search adaptive, start SOR iterations 2500\r\n"
            "DM: passes 3, model evaluations 40, FFT 12345, improved True\r\n"
            "DM times [ms]: start SOR 10.0, setup 2.5, modes 1.0, search 300.3 (objective 250.0 = 6.25 per "
            "evaluation), final 20.0, total 340.8\r\n");
  d.Evaluations = 0;  // no evaluation: the objective time per evaluation over 1
  d.Improved = false;
  const std::string text = DmTimingLines(d);
  EXPECT_NE(text.find("(objective 250.0 = 250.00 per evaluation)"), std::string::npos) << text;
  EXPECT_NE(text.find("improved False"), std::string::npos);
}

TEST(MainWindowMenus, MultiFrameTestTimerTakesTheInstrumentOfSevenItems) {
  TestApplication();
  TTempDir dir;
  const std::string script = dir.File("empty.txt");
  // A single blank line names no frame, so the run ends at once and still writes its result file.
  WriteWholeFile(script, "\r\n");
  // Both variables must be set before the form is constructed, as the timer is expected to be
  // running straight afterwards.
  setenv("RODDIER_TEST_MULTIFRAME", script.c_str(), 1);
  const struct {
    const char* Instrument;
    // The seven items are aperture, focal length, pixel size, wavelength, disc diameter,
    // obstruction and defocus. With six, the aperture keeps its old text even though its own item
    // is readable.
    bool Taken;
  } cases[] = {{"150;750;4.5;610;120.5;20;1.75", true}, {"150;750;4.5;610;120.5;20", false}};
  for (const auto& c : cases) {
    setenv("RODDIER_TEST_INSTRUMENT", c.Instrument, 1);
    TMainForm form;
    ASSERT_NE(form.tmTestMultiFrame, nullptr);
    EXPECT_TRUE(form.tmTestMultiFrame->isActive());
    EXPECT_EQ(form.tmTestMultiFrame->interval(), 1000);
    const std::string before = form.edApertureMm->text().toStdString();
    form.show();
    // Called directly, so the test need not wait out the 1000 ms. The handler has to stop the
    // timer itself, or the script could run a second time.
    form.TestMultiFrameTimerTimer();
    EXPECT_FALSE(form.tmTestMultiFrame->isActive());
    EXPECT_FALSE(form.isVisible());  // the window closes after the run
    if (c.Taken) {
      EXPECT_EQ(form.edApertureMm->text().toStdString(), "150");
      EXPECT_EQ(form.edFocalLengthMm->text().toStdString(), "750");
      EXPECT_EQ(form.edPixelSizeUm->text().toStdString(), "4.5");
      EXPECT_EQ(form.edWavelengthNm->text().toStdString(), "610");
      EXPECT_EQ(form.edDiskDiameterPx->text().toStdString(), "120.5");
      EXPECT_EQ(form.edCentralObstructionPct->text().toStdString(), "20");
      EXPECT_EQ(form.edDefocusMm->text().toStdString(), "1.75");
    } else {
      EXPECT_EQ(form.edApertureMm->text().toStdString(), before);
    }
    // The window ran its script: the log says no frame was given.
    EXPECT_EQ(Lines(ReadWholeFile(script + ".result.txt")), std::vector<std::string>{"0 frames"});
  }
  // The environment belongs to the whole process; left set, it would start the timer in the forms
  // of later tests.
  unsetenv("RODDIER_TEST_INSTRUMENT");
  unsetenv("RODDIER_TEST_MULTIFRAME");
}

}  // namespace
