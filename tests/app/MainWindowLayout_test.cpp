// The main window's layout on small and large screens and with enlarged fonts:
// it can be made as small as a 1280 x 720 screen, and the Zernike table's
// coefficient column always lies inside the table.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <QScrollBar>

#include <algorithm>
#include <memory>
#include <string>

#include "app/KelvoFormFit.h"
#include "app/KelvoWidgets.h"
#include "app/MainUnit.h"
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

INSTANTIATE_TEST_SUITE_P(Sizes, MainWindowLayout,
                         ::testing::Values(TLayoutCase{1280, 720, 1.0}, TLayoutCase{1280, 720, 1.5},
                                           TLayoutCase{1920, 1080, 1.0}, TLayoutCase{1920, 1080, 1.5},
                                           TLayoutCase{900, 600, 1.0}));

}  // namespace
