// The main window's layout on small and large screens and with enlarged fonts:
// it can be made as small as a 1280 x 720 screen, and the Zernike table's
// coefficient column always lies inside the table.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QScrollBar>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/KelvoFormFit.h"
#include "app/KelvoWidgets.h"
#include "app/MainUnit.h"
#include "imaging/ConfigPaths.h"
#include "imaging/FftService.h"
#include "presentation/ResultsUnit.h"
#include "tests/app/QtTestApp.h"

namespace {

TWavefrontResult ResultWithModes() {
  TWavefrontResult r;
  const char* names[] = {"Piston",
                         "Tilt Y",
                         "Tilt X",
                         "Astigmatism 45 deg",
                         "Defocus",
                         "Astigmatism 0 deg",
                         "Trefoil Y",
                         "Coma Y",
                         "Coma X",
                         "Trefoil X",
                         "Spherical aberration (3rd order)"};
  int i = 0;
  for (const char* name : names) {
    TZernikeCoefficient z;
    z.N = i / 3;
    z.M = i % 3;
    z.Name = name;
    z.ValueNm = -12345.678901 / (i + 1);
    z.Use = i % 2 == 0;
    r.Coefficients.push_back(z);
    ++i;
  }
  return r;
}

struct TLayoutCase {
  int Width, Height;
  double Fit;
};

class MainWindowLayout : public ::testing::TestWithParam<TLayoutCase> {
 protected:
  void SetUp() override { TestApplication(); }
};

TEST_P(MainWindowLayout, FitsTheScreenAndShowsTheCoefficients) {
  const TLayoutCase& c = GetParam();
  auto form = std::make_unique<TMainForm>();
  if (c.Fit > 1) FitFormToFont(form.get(), c.Fit);
  form->show();
  form->resize(c.Width, c.Height);
  QApplication::processEvents();
  // The smallest size the window allows fits a 1280 x 720 screen.
  const QSize least = form->minimumSize().expandedTo(form->minimumSizeHint());
  EXPECT_LE(least.width(), 1280);
  EXPECT_LE(least.height(), 720);
  EXPECT_EQ(form->size(), QSize(c.Width, c.Height));

  form->PageControl->setCurrentWidget(form->TabResults);
  TStringGrid* grid = form->GridCoefficients;
  ASSERT_TRUE(FillZernikeGrid(ResultWithModes(), grid));
  form->FitCoefficientColumns();
  QApplication::processEvents();
  const QFontMetrics fm(grid->font());
  int widest = 0;
  for (int r = 0; r < grid->rowCount(); ++r) widest = std::max(widest, fm.horizontalAdvance(grid->item(r, 4)->text()));
  EXPECT_GE(grid->columnWidth(4), widest) << "the coefficient texts fit their column";
  const int right = grid->columnViewportPosition(4) + grid->columnWidth(4);
  EXPECT_LE(right, grid->viewport()->width()) << "the coefficient column lies inside the table";
  EXPECT_FALSE(grid->horizontalScrollBar()->isVisible());
  EXPECT_GE(grid->columnWidth(3), fm.horizontalAdvance("Aberration")) << "a short name still shows";
}

// A warning of two lines in the status bar is shown on two lines: the bar
// grows to hold them, nothing of the text is cut.
TEST(MainWindowStatus, ATwoLineStatusShowsBothLinesWhole) {
  TestApplication();
  TMainForm form;
  form.resize(1000, 700);
  form.show();
  QApplication::processEvents();
  auto* label = form.findChild<QLabel*>("StatusText");
  ASSERT_NE(label, nullptr);
  const QFontMetrics fm(label->font());
  const int oneLine = label->height();
  form.SetStatus("Wavefront calculated. WARNING: the INTRA disc measures 114.2 px and the EXTRA disc 85.6 px\r\n"
                 "refocus midway between the planes");
  QApplication::processEvents();
  EXPECT_GE(label->height(), 2 * fm.lineSpacing()) << "one line was " << oneLine;
  EXPECT_GE(label->parentWidget()->height(), label->geometry().bottom()) << "the bar holds the label";
  EXPECT_EQ(label->text().toStdString().find('\r'), std::string::npos);
  // Back to one line: the bar shrinks again.
  form.SetStatus("Ready.");
  QApplication::processEvents();
  EXPECT_LT(label->height(), 2 * fm.lineSpacing());
}

// Closing takes the window off the screen before the shutdown's own work
// (the FFT wisdom written out), however long that takes.
TEST(MainWindowClose, TheWindowIsHiddenBeforeTheShutdownWork) {
  TestApplication();
  TMainForm form;
  form.show();
  QApplication::processEvents();
  ASSERT_TRUE(form.isVisible());
  int calls = 0;
  bool visibleDuringWork = true;
  form.TestShutdownHook = [&] {
    ++calls;
    visibleDuringWork = form.isVisible();
  };
  form.close();
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(visibleDuringWork);
}

// Closing writes the wisdom but measures nothing the run estimated: the user
// or the partner waits for the process's end, and a later run must plan (and
// compute) as this one did.
TEST(MainWindowClose, TheWisdomIsWrittenWithoutMeasuringTheEstimatedPlans) {
  TestApplication();
  unsetenv("RODDIER_FFT_MEASURE_NOW");
  TMainForm form;
  const std::string wisdom = ProgramConfigDirectory() + FFTWWisdomFileName;
  std::remove(wisdom.c_str());
  // A size no run measures: its plan is estimated and waits.
  TFFTRectPlan plan;
  FFTRectCreate(plan, 6, 10);
  const int waiting = FFTPlansAwaitingMeasurement();
  ASSERT_GE(waiting, 1);
  form.close();
  EXPECT_EQ(FFTPlansAwaitingMeasurement(), waiting);
  EXPECT_TRUE(FileExists(wisdom));
  FFTRectFree(plan);
}

INSTANTIATE_TEST_SUITE_P(Sizes, MainWindowLayout,
                         ::testing::Values(TLayoutCase{1280, 720, 1.0}, TLayoutCase{1280, 720, 1.5},
                                           TLayoutCase{1920, 1080, 1.0}, TLayoutCase{1920, 1080, 1.5},
                                           TLayoutCase{900, 600, 1.0}));

}  // namespace
