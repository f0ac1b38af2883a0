// The main window's DM fit on its worker, with a slow fake fit in place of the
// real one: the window processes events and shows the moving progress in its
// status bar, the status bar is cleared at the start, Stop ends the fit at its
// next check with the previous result untouched and no error box, and a fit
// that finishes replaces the result.
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QCoreApplication>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "app/KelvoMessages.h"
#include "app/KelvoWidgets.h"
#include "app/MainUnit.h"
#include "app/RunWorker.h"
#include "imaging/KelvoErrors.h"
#include "imaging/RunControl.h"
#include "imaging/StopRequest.h"
#include "synth/SynthStar.h"
#include "tests/app/QtTestApp.h"
#include "tests/support/TestHelpers.h"

namespace {

class MainWindowRun : public ::testing::Test {
 protected:
  void SetUp() override {
    TestApplication();
    SetMessageBoxHookForTesting([this](const TKelvoMessageBox& b) {
      boxes.push_back(b);
      return mrOK;
    });
    form = std::make_unique<TMainForm>();
    TSynthOptics optics;
    optics.FocalLengthMm = 1600;
    optics.PixelSizeUm = 6.0;
    optics.DefocusMm = 2.0;
    TSynthWavefront wf;
    wf.Terms = {{4, 0, 41.0}};
    TSynthOptions opt;
    opt.Width = opt.Height = 96;
    pair = GenerateSynthPair(optics, wf, opt);
    WriteSynthPairFiles(pair, dir.File("intra.fits"), dir.File("extra.fits"), dir.File("truth.json"),
                        ESynthFitsFormat::Float32);
    form->edApertureMm->setText("200");
    form->edFocalLengthMm->setText("1600");
    form->edPixelSizeUm->setText("6");
    form->edWavelengthNm->setText("550");
    form->edCentralObstructionPct->setText("0");
    form->edDefocusMm->setText("2");
    form->edDiskDiameterPx->setText(QString::number(pair.DiscDiameterPx, 'f', 3));
    form->LoadIntraFile(dir.File("intra.fits"));
    form->LoadExtraFile(dir.File("extra.fits"));
    form->actRegisterExecute();
    form->show();
    // A first result by SOR: the one a stopped DM fit must leave alone.
    form->rbMode->SetItemIndex(0);
    form->actCalculateWavefrontExecute(nullptr);
    ASSERT_TRUE(form->HasResult) << form->StatusText();
    ASSERT_TRUE(boxes.empty()) << boxes[0].Text;
    form->rbMode->SetItemIndex(1);
  }
  void TearDown() override {
    SetPairAnalysisForTesting(nullptr);
    form.reset();
    SetMessageBoxHookForTesting(nullptr);
  }
  TTempDir dir;
  TSynthPair pair;
  std::unique_ptr<TMainForm> form;
  std::vector<TKelvoMessageBox> boxes;
};

// Steps of 5 ms, counted; the stop is looked at between them through the
// solvers' check. On the end it hands back the given result.
struct TSlowFit {
  int Steps = 2000;
  std::atomic<int> Done{0};
  std::atomic<int> DoneWhenStopSeen{-1};
  TWavefrontResult Answer;
  void operator()(TWavefrontResult& result, TAdvancedDiagnostics& diagnostics, TRunControl& control) {
    for (int i = 0; i < Steps; ++i) {
      if (CalculationStopRequested()) {
        DoneWhenStopSeen = Done.load();
        throw ECalculationStopped();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      Done = i + 1;
      control.ReportCount(i + 1, Steps, "evaluations");
    }
    result = Answer;
    diagnostics.Backend = "CPU";
  }
};

TEST_F(MainWindowRun, StopEndsTheFitAndKeepsThePreviousResult) {
  const TWavefrontResult before = form->Result;
  form->SetStatus("Previous status text");
  auto fit = std::make_shared<TSlowFit>();
  SetPairAnalysisForTesting([fit](TWavefrontResult& r, TAdvancedDiagnostics& d, TRunControl& c) { (*fit)(r, d, c); });
  int ticks = 0, doneAtStop = -1;
  bool clearedAtStart = false, barShown = false;
  std::set<int> barValues;
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    ++ticks;
    if (form->StatusText() != "Previous status text") clearedAtStart = true;
    if (form->ProgressRun->isVisible()) barShown = true;
    if (form->ProgressRun->value() > 0) barValues.insert(form->ProgressRun->value());
    // Stop once the bar has moved three times.
    if (doneAtStop < 0 && barValues.size() >= 3 && form->btnStopRun->isEnabled()) {
      doneAtStop = fit->Done.load();
      form->btnStopRun->click();
    }
  });
  watch.start(15);
  form->actCalculateWavefrontExecute(nullptr);
  watch.stop();
  ASSERT_GT(doneAtStop, 0);
  EXPECT_GT(ticks, 3);
  EXPECT_TRUE(clearedAtStart);
  EXPECT_TRUE(barShown);
  EXPECT_GE(barValues.size(), 3u);
  EXPECT_LE(fit->DoneWhenStopSeen.load() - doneAtStop, 1);
  EXPECT_TRUE(boxes.empty()) << boxes[0].Text;
  EXPECT_NE(form->StatusText().find("Calculation stopped after"), std::string::npos) << form->StatusText();
  EXPECT_NE(form->StatusText().find("The previous result is kept."), std::string::npos);
  ASSERT_EQ(form->Result.Coefficients.size(), before.Coefficients.size());
  for (std::size_t i = 0; i < before.Coefficients.size(); ++i)
    EXPECT_EQ(form->Result.Coefficients[i].ValueNm, before.Coefficients[i].ValueNm) << i;
  EXPECT_EQ(form->Result.FilteredRmsNm, before.FilteredRmsNm);
  EXPECT_FALSE(form->ProgressRun->isVisible());
  EXPECT_FALSE(form->btnStopRun->isVisible());
}

void ClickAt(QWidget* w, QPoint p) {
  QMouseEvent press(QEvent::MouseButtonPress, p, w->mapToGlobal(p), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QMouseEvent release(QEvent::MouseButtonRelease, p, w->mapToGlobal(p), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(w, &press);
  QApplication::sendEvent(w, &release);
}

// During a DM fit the window stays usable for looking: a click on a tab shows
// its page and a click on the menu bar opens the menu, each within 0.2 s; the
// commands wait (greyed) until the fit ends.
TEST_F(MainWindowRun, DuringAFitTabsAndMenusAnswerAndCommandsWait) {
  auto fit = std::make_shared<TSlowFit>();
  fit->Steps = 6000;  // ended by Stop once looked at
  SetPairAnalysisForTesting([fit](TWavefrontResult& r, TAdvancedDiagnostics& d, TRunControl& c) { (*fit)(r, d, c); });
  QTabBar* tabs = form->PageControl->tabBar();
  QMenuBar* bar = form->menuBar();
  QMenu* file = form->findChild<QMenu*>("mnFile");
  ASSERT_NE(file, nullptr);
  bool tried = false, loadGreyed = false, menuOpened = false, pageShown = false;
  // The quickest of three answers: a loaded machine may delay one, a held
  // click never comes (each try gives up after 0.5 s).
  double tabSeconds = 1e9, menuSeconds = 1e9;
  auto seconds = [](std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  QTimer look;
  QObject::connect(&look, &QTimer::timeout, [&] {
    if (tried || !form->PairRun->Running() || fit->Done.load() < 2) return;
    tried = true;
    for (int attempt = 0; attempt < 3; ++attempt) {
      const int other = form->PageControl->currentIndex() == 0 ? 1 : 0;
      auto t0 = std::chrono::steady_clock::now();
      ClickAt(tabs, tabs->tabRect(other).center());
      while (form->PageControl->currentIndex() != other && seconds(t0) < 0.5) QApplication::processEvents();
      if (form->PageControl->currentIndex() == other) {
        pageShown = true;
        tabSeconds = std::min(tabSeconds, seconds(t0));
      }
      t0 = std::chrono::steady_clock::now();
      ClickAt(bar, bar->actionGeometry(file->menuAction()).center());
      while (!file->isVisible() && seconds(t0) < 0.5) QApplication::processEvents();
      if (file->isVisible()) {
        menuOpened = true;
        menuSeconds = std::min(menuSeconds, seconds(t0));
      }
      loadGreyed = !form->actLoadIntra->isEnabled();
      file->hide();
      QApplication::processEvents();
    }
    form->btnStopRun->click();
  });
  look.start(20);
  form->actCalculateWavefrontExecute(nullptr);
  look.stop();
  ASSERT_TRUE(tried);
  EXPECT_TRUE(pageShown);
  EXPECT_LT(tabSeconds, 0.2);
  EXPECT_TRUE(menuOpened);
  EXPECT_LT(menuSeconds, 0.2);
  EXPECT_TRUE(loadGreyed) << "a command that would change the pair waits for the end of the fit";
  EXPECT_TRUE(form->actLoadIntra->isEnabled()) << "and is back afterwards";
  EXPECT_TRUE(boxes.empty()) << boxes[0].Text;
}

TEST_F(MainWindowRun, AFinishedFitReplacesTheResult) {
  auto fit = std::make_shared<TSlowFit>();
  fit->Steps = 30;
  fit->Answer = form->Result;
  fit->Answer.FilteredRmsNm = 12.5;
  SetPairAnalysisForTesting([fit](TWavefrontResult& r, TAdvancedDiagnostics& d, TRunControl& c) { (*fit)(r, d, c); });
  form->actCalculateWavefrontExecute(nullptr);
  EXPECT_TRUE(boxes.empty()) << boxes[0].Text;
  EXPECT_EQ(fit->Done.load(), 30);
  EXPECT_EQ(form->Shown.Provenance.Source, "single pair, DM (diffraction model)");
  EXPECT_EQ(form->Pair.DmDiagnostics.Backend, "CPU");
  EXPECT_FALSE(form->PairRun->Running());
}

// Processing > Interferogram and > Wavefront profile show their picture: the
// results page comes to the front with a word in the status bar.
TEST_F(MainWindowRun, InterferogramAndProfileCommandsBringTheirPictureToTheFront) {
  for (QAction* a : {form->actInterferogram, form->actShowProfile}) {
    form->PageControl->setCurrentWidget(form->TabImages);
    a->trigger();
    EXPECT_EQ(form->PageControl->currentWidget(), form->TabResults);
    EXPECT_NE(form->StatusText().find("redrawn on the results page"), std::string::npos) << form->StatusText();
  }
  EXPECT_TRUE(boxes.empty());
}

// With the registration off, a disc diameter of 0 ("unknown") is measured on
// the discs instead of being refused.
TEST_F(MainWindowRun, AnUnknownDiscIsMeasuredAlsoWithoutRegistration) {
  form->cbZarovnat->setChecked(false);
  form->edDiskDiameterPx->setText("0");
  form->rbMode->SetItemIndex(0);
  form->actCalculateWavefrontExecute(nullptr);
  EXPECT_TRUE(boxes.empty()) << boxes[0].Caption << ": " << boxes[0].Text;
  // Measured, not refused: the threshold measure of this small, blurred disc
  // reads a few per cent low, which is the estimator's own accuracy.
  EXPECT_NEAR(form->edDiskDiameterPx->text().toDouble(), pair.DiscDiameterPx, 0.1 * pair.DiscDiameterPx);
  EXPECT_NE(form->StatusText().find("Calculation completed without registration"), std::string::npos)
      << form->StatusText();
}

}  // namespace
