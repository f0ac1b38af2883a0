// The main window stays usable for looking while it calculates the bundled
// sample pair for real: clicks on a tab and on the menu bar, posted to the
// event queue as the window system would post them, are answered within
// 0.2 s for the whole of each command (registration, SOR road, DM road with
// the redraw of its result), and the commands give the same figures as the
// window-free session of the same set. What the window itself spends on a
// click is its thread's processor time between the click and the answer: on a
// machine loaded by other programs the scheduler may delay an answer beyond
// that without the window doing anything, so the wall-clock time is held to a
// looser bound (a window that waited for its calculation would exceed it by
// the length of the run).
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QTabBar>
#include <QTabWidget>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/KelvoMessages.h"
#include "app/KelvoWidgets.h"
#include "app/MainUnit.h"
#include "app/PairSession.h"
#include "app/RunWorker.h"
#include "tests/app/QtTestApp.h"
#include "tests/support/TestHelpers.h"

namespace {

using TClock = std::chrono::steady_clock;

double SecondsSince(TClock::time_point t0) { return std::chrono::duration<double>(TClock::now() - t0).count(); }

// Processor time of the calling thread.
double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

void PostClick(QWidget* w, QPoint p) {
  QApplication::postEvent(w, new QMouseEvent(QEvent::MouseButtonPress, p, w->mapToGlobal(p), Qt::LeftButton,
                                             Qt::LeftButton, Qt::NoModifier));
  QApplication::postEvent(w, new QMouseEvent(QEvent::MouseButtonRelease, p, w->mapToGlobal(p), Qt::LeftButton,
                                             Qt::NoButton, Qt::NoModifier));
}

// A click on the other tab or on the File menu is posted, with a queued check
// behind it: the check runs once the clicks were handled, so the time from
// posting to the check is how long the window kept the user waiting. The next
// probe is posted as soon as one is answered, so one is always waiting and no
// stretch of a blocked event loop goes unseen. Probes alternate tab and menu.
class TResponseProbe {
 public:
  explicit TResponseProbe(TMainForm& form) : form_(form) { file_ = form.findChild<QMenu*>("mnFile"); }
  void Start() {
    active_ = true;
    Post();
  }
  void Stop() { active_ = false; }

  int Probes = 0, Answered = 0, ProbesDuringRun = 0, TabProbes = 0, MenuProbes = 0;
  double WorstSeconds = 0, WorstCpuSeconds = 0;
  std::string WorstWhat;

 private:
  void Post() {
    if (!file_) return;
    const bool tab = (Probes % 2) == 0;
    ++Probes;
    const TClock::time_point t0 = TClock::now();
    const double cpu0 = ThreadCpuSeconds();
    QTabBar* tabs = form_.PageControl->tabBar();
    const int other = form_.PageControl->currentIndex() == 0 ? 1 : 0;
    if (tab) {
      ++TabProbes;
      PostClick(tabs, tabs->tabRect(other).center());
    } else {
      ++MenuProbes;
      QMenuBar* bar = form_.menuBar();
      PostClick(bar, bar->actionGeometry(file_->menuAction()).center());
    }
    QMetaObject::invokeMethod(
        &form_,
        [this, t0, cpu0, tab, other] {
          const double s = SecondsSince(t0);
          WorstCpuSeconds = std::max(WorstCpuSeconds, ThreadCpuSeconds() - cpu0);
          const bool running = form_.PairRun->Running() || form_.ViewRun->Running();
          if (running) ++ProbesDuringRun;
          const bool answered = tab ? form_.PageControl->currentIndex() == other : file_->isVisible();
          if (answered) ++Answered;
          if (s > WorstSeconds) {
            WorstSeconds = s;
            WorstWhat = std::string(tab ? "tab" : "menu") + (running ? " during a worker's run" : " outside it");
          }
          if (file_->isVisible()) file_->hide();
          if (active_) Post();
        },
        Qt::QueuedConnection);
  }

  TMainForm& form_;
  QMenu* file_ = nullptr;
  bool active_ = false;
};

class MainWindowResponse : public ::testing::Test {
 protected:
  void SetUp() override {
    TestApplication();
    form = std::make_unique<TMainForm>();
    std::string err;
    ASSERT_TRUE(form->LoadSetFile(SampleSet(), err)) << err;
    form->show();
    QApplication::processEvents();
  }
  void TearDown() override { form.reset(); }
  static std::string SampleSet() { return SourceDir() + "/examples/sample.roddierset"; }

  // Runs the command with the probe going and checks the window's answers.
  void ExpectAnswersWhile(const char* what, const std::function<void()>& command, int minProbesDuringRun) {
    TResponseProbe probe(*form);
    probe.Start();
    const TClock::time_point t0 = TClock::now();
    command();
    const double took = SecondsSince(t0);
    probe.Stop();
    QApplication::processEvents();
    EXPECT_TRUE(boxes.empty()) << what << ": " << boxes[0].Caption << ": " << boxes[0].Text;
    EXPECT_GE(probe.ProbesDuringRun, minProbesDuringRun)
        << what << " took " << took << " s; the probe must see the worker run";
    EXPECT_GE(probe.TabProbes, 1) << what;
    EXPECT_GE(probe.MenuProbes, 1) << what;
    // The probe still out when the command returned is answered afterwards.
    EXPECT_GE(probe.Answered, probe.Probes - 1) << what;
    EXPECT_LT(probe.WorstCpuSeconds, 0.2) << what << ": the window computed " << probe.WorstCpuSeconds
                                          << " s between a click and its answer in a command of " << took << " s";
    EXPECT_LT(probe.WorstSeconds, 1.0) << what << ": worst answer " << probe.WorstSeconds << " s (" << probe.WorstWhat
                                       << ") in a command of " << took << " s";
    RecordProperty(std::string(what) + "_worst_ms", static_cast<int>(probe.WorstSeconds * 1000));
    std::printf("%s: %.2f s, %d probes (%d during a worker's run), worst answer %.1f ms (%s), most processor time "
                "of the window's thread between a click and its answer %.1f ms\n",
                what, took, probe.Probes, probe.ProbesDuringRun, probe.WorstSeconds * 1000, probe.WorstWhat.c_str(),
                probe.WorstCpuSeconds * 1000);
  }

  // The same set through the window-free session: the numbers the window's
  // commands must reproduce, bit for bit.
  static TWavefrontResult SessionResult(int mode) {
    TPairSession session;
    std::string err;
    if (mode == 0) {
      EXPECT_TRUE(session.RunSetFile(SampleSet(), err)) << err;
      return session.Result;
    }
    TTempDir dir;
    const std::string set = dir.File("dm.roddierset");
    std::string text = ReadWholeFile(SampleSet());
    const std::string sor = "\nMode=0";
    text.replace(text.find(sor), sor.size(), "\nMode=1");
    for (const char* side : {"newtonian200_intra.fits", "newtonian200_extra.fits"}) {
      const std::string key = std::string("File=") + side;
      text.replace(text.find(key), key.size(), "File=" + SourceDir() + "/examples/" + side);
    }
    WriteWholeFile(set, text);
    EXPECT_TRUE(session.RunSetFile(set, err)) << err;
    return session.Result;
  }

  static void ExpectSameCoefficients(const TWavefrontResult& window, const TWavefrontResult& session) {
    ASSERT_EQ(window.Coefficients.size(), session.Coefficients.size());
    ASSERT_FALSE(session.Coefficients.empty());
    for (std::size_t i = 0; i < session.Coefficients.size(); ++i)
      EXPECT_EQ(window.Coefficients[i].ValueNm, session.Coefficients[i].ValueNm)
          << "(" << session.Coefficients[i].N << "," << session.Coefficients[i].M << ")";
  }

  TMessageBoxRecorder recorder;
  std::vector<TKelvoMessageBox>& boxes = recorder.boxes;
  std::unique_ptr<TMainForm> form;
};

TEST_F(MainWindowResponse, RegistrationAnswersClicks) {
  ExpectAnswersWhile(
      "registration", [this] { form->actRegisterExecute(); }, 1);
  EXPECT_NE(form->StatusText().find("Registration complete"), std::string::npos) << form->StatusText();
}

TEST_F(MainWindowResponse, SorRunAnswersClicksAndGivesTheSessionsFigures) {
  form->actRegisterExecute();
  form->rbMode->SetItemIndex(0);
  ExpectAnswersWhile(
      "SOR run", [this] { form->actSolveResultExecute(); }, 1);
  ASSERT_TRUE(form->HasResult) << form->StatusText();
  ExpectSameCoefficients(form->Result, SessionResult(0));
}

TEST_F(MainWindowResponse, DmRunAnswersClicksAndGivesTheSessionsFigures) {
  form->actRegisterExecute();
  form->rbMode->SetItemIndex(1);
  ExpectAnswersWhile(
      "DM run", [this] { form->actSolveResultExecute(); }, 5);
  ASSERT_TRUE(form->HasResult) << form->StatusText();
  EXPECT_EQ(form->Shown.Provenance.Source, "single pair, DM (diffraction model)");
  ExpectSameCoefficients(form->Result, SessionResult(1));
}

}  // namespace
