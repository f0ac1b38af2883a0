// The worker model of the windows driven offscreen with a slow fake analysis:
// the window goes on processing events while the work runs, the bar follows
// the counted work, Stop ends the work at its next check (counted in steps
// done after the stop, not in seconds), the previous result stays, the status
// line is cleared at the start, input other than Stop is held, and the
// solvers' stop check sees the window's Stop only during its run.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QLabel>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
#include <thread>

#include "app/RunWorker.h"
#include "diffraction/DiffractionSolver.h"
#include "imaging/KelvoErrors.h"
#include "imaging/StopRequest.h"
#include "tests/app/QtTestApp.h"

namespace {

// A window with the pieces a run shows itself in.
struct TFakeWindow {
  QDialog Dialog;
  QProgressBar* Bar = new QProgressBar;
  QLabel* Status = new QLabel("Previous result: RMS 48.16 nm");
  QPushButton* StopButton = new QPushButton("Stop");
  QPushButton* Other = new QPushButton("Analyze");
  TRunWorker Worker{&Dialog};
  TFakeWindow() {
    auto* l = new QVBoxLayout(&Dialog);
    for (QWidget* w : std::initializer_list<QWidget*>{Bar, Status, StopButton, Other}) l->addWidget(w);
    Worker.Attach(
        Bar, [this](const QString& t) { Status->setText(t); }, StopButton);
    Worker.GuardWindow(&Dialog);
  }
};

// The slow analysis: Steps steps of StepMs each, counted as it goes; the stop
// is looked at between the steps, through the solvers' own check.
struct TSlowAnalysis {
  int Steps = 400;
  int StepMs = 5;
  std::atomic<int> Done{0};
  std::atomic<int> DoneWhenStopSeen{-1};
  std::atomic<bool> StopCheckSeen{false};
  void operator()(TRunControl& control) {
    for (int i = 0; i < Steps; ++i) {
      if (CalculationStopRequested()) {
        StopCheckSeen = true;
        DoneWhenStopSeen = Done.load();
        throw ECalculationStopped();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(StepMs));
      Done = i + 1;
      control.ReportCount(i + 1, Steps, "steps");
    }
  }
};

void Click(QWidget* w) {
  const QPointF p(w->width() / 2.0, w->height() / 2.0);
  QMouseEvent press(QEvent::MouseButtonPress, p, w->mapToGlobal(p), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QMouseEvent release(QEvent::MouseButtonRelease, p, w->mapToGlobal(p), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(w, &press);
  QApplication::sendEvent(w, &release);
}

TEST(RunWorker, WindowProcessesEventsAndTheBarFollowsTheWork) {
  TestApplication();
  TFakeWindow w;
  w.Dialog.show();
  TSlowAnalysis analysis;
  analysis.Steps = 120;
  int ticks = 0;
  QTimer tick;
  QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
  tick.start(10);
  std::set<int> barValues;
  bool statusClearedAtStart = false;
  QObject::connect(&w.Worker, &TRunWorker::ProgressChanged, [&](const QString&, double) {
    barValues.insert(w.Bar->value());
    if (!w.Status->text().contains("Previous")) statusClearedAtStart = true;
  });
  double result = 48.16;
  double computed = 0;
  w.Worker.Run([&](TRunControl& c) {
    analysis(c);
    computed = 97.5;
  });
  result = computed;
  EXPECT_GT(ticks, 5);              // the event loop ran during the work
  EXPECT_GE(barValues.size(), 3u);  // the bar moved, not only at the end
  EXPECT_TRUE(statusClearedAtStart);
  EXPECT_FALSE(w.Worker.Running());
  EXPECT_FALSE(w.Worker.Stopped());
  EXPECT_EQ(w.Bar->value(), w.Bar->maximum());
  EXPECT_DOUBLE_EQ(result, 97.5);
  EXPECT_EQ(analysis.Done.load(), 120);
  EXPECT_FALSE(w.StopButton->isEnabled());
}

TEST(RunWorker, StopEndsTheWorkAtItsNextCheckAndTheOldResultStays) {
  TestApplication();
  TFakeWindow w;
  w.Dialog.show();
  TSlowAnalysis analysis;
  double result = 48.16;
  int doneAtStop = -1;
  bool clicked = false;
  QObject::connect(&w.Worker, &TRunWorker::ProgressChanged, [&](const QString&, double fraction) {
    // Stop shows the latest progress at once, so this handler runs again
    // inside the click; only the first call clicks.
    if (!clicked && fraction >= 0.05) {
      clicked = true;
      EXPECT_TRUE(w.StopButton->isEnabled());
      Click(w.StopButton);
      // Counted once the request stands: the worker goes on while this
      // thread clicks, and on a loaded machine it can finish a step between
      // a count taken before the click and the request itself.
      doneAtStop = analysis.Done.load();
    }
  });
  bool stoppedError = false;
  try {
    w.Worker.Run([&](TRunControl& c) {
      analysis(c);
      result = 0;  // only a finished run replaces the result
    });
  } catch (const ECalculationStopped&) {
    stoppedError = true;
  }
  ASSERT_GE(doneAtStop, 0);
  EXPECT_TRUE(stoppedError);
  EXPECT_TRUE(w.Worker.Stopped());
  EXPECT_TRUE(analysis.StopCheckSeen.load());
  // At most the step under way when Stop came is finished afterwards: at 5 ms
  // a step that is far inside a second.
  EXPECT_LE(analysis.DoneWhenStopSeen.load() - doneAtStop, 1);
  EXPECT_LT(analysis.Done.load(), analysis.Steps);
  EXPECT_DOUBLE_EQ(result, 48.16);
  EXPECT_FALSE(CalculationStopRequested());  // the stop ended with the run
}

TEST(RunWorker, TheDiffractionFitsSeeTheStopOfTheirRun) {
  TestApplication();
  TFakeWindow w;
  std::atomic<bool> seen{false};
  QTimer::singleShot(30, [&] { w.Worker.Stop(); });
  EXPECT_THROW(w.Worker.Run([&](TRunControl& control) {
    for (int i = 0; i < 2000; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (control.StopRequested()) seen = true;
      CheckCancel();
    }
  }),
               EDiffractionCancelled);
  EXPECT_TRUE(seen.load());
  EXPECT_TRUE(w.Worker.Stopped());
  EXPECT_FALSE(CalculationStopRequested());  // the main thread has no run
}

// A window's run inside an unattended job: the job's stop reaches it (the
// job's run is the current one of the thread that starts the window's run).
TEST(RunWorker, ARunStartedInsideAJobStopsWithTheJob) {
  TestApplication();
  TFakeWindow w;
  TRunControl job;
  TRunControlScope scope(job);
  QTimer::singleShot(30, [&] { job.RequestStop(); });
  EXPECT_THROW(w.Worker.Run([&](TRunControl&) {
    for (int i = 0; i < 2000; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      ThrowIfCalculationStopped();
    }
  }),
               ECalculationStopped);
  EXPECT_FALSE(w.Worker.Stopped());  // not this window's Stop: the job reports its own stop
}

TEST(RunWorker, InputOtherThanStopIsHeldAndClosingSaysPressStop) {
  TestApplication();
  TFakeWindow w;
  w.Dialog.show();
  int otherClicks = 0;
  QObject::connect(w.Other, &QPushButton::clicked, [&] { ++otherClicks; });
  bool closeRefused = false;
  QString closeText;
  QTimer::singleShot(20, [&] {
    Click(w.Other);
    QCloseEvent close;
    QApplication::sendEvent(&w.Dialog, &close);
    closeRefused = !close.isAccepted();
    closeText = w.Status->text();
    Click(w.StopButton);
  });
  TSlowAnalysis analysis;
  EXPECT_THROW(w.Worker.Run([&](TRunControl& c) { analysis(c); }), ECalculationStopped);
  EXPECT_EQ(otherClicks, 0);
  EXPECT_TRUE(closeRefused);
  EXPECT_EQ(closeText.toStdString(), "The calculation is running - press Stop first.");
  Click(w.Other);  // after the run the window answers again
  EXPECT_EQ(otherClicks, 1);
}

TEST(RunWorker, AFailureIsRethrownAndTheNextRunStartsClean) {
  TestApplication();
  TFakeWindow w;
  EXPECT_THROW(w.Worker.Run([](TRunControl&) { throw std::runtime_error("bad frame"); }), std::runtime_error);
  EXPECT_FALSE(w.Worker.Stopped());
  EXPECT_EQ(w.Bar->value(), 0);
  int runs = 0;
  w.Worker.Run([&](TRunControl& c) {
    EXPECT_FALSE(c.StopRequested());
    EXPECT_EQ(c.Snapshot().Fraction, -1);
    ++runs;
  });
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(w.Worker.Start([](TRunControl&) {}) && w.Worker.Start([](TRunControl&) {}));
  QEventLoop loop;
  QObject::connect(&w.Worker, &TRunWorker::Finished, &loop, &QEventLoop::quit);
  if (w.Worker.Running()) loop.exec();
}

// An application that ends tells every event loop to quit, the one Run waits
// in too: Run still returns only once its job is done, for the job works on
// the caller's variables.
TEST(RunWorkerEnd, RunWaitsForItsJobWhenTheApplicationQuitsItsLoops) {
  TestApplication();
  TRunWorker worker;
  std::atomic<bool> done{false};
  QTimer::singleShot(20, [] { QCoreApplication::exit(0); });
  worker.Run([&done](TRunControl&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    done = true;
  });
  EXPECT_TRUE(done.load());
  EXPECT_FALSE(worker.Running());
  // The application's loops run again for the tests after this one.
  QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
  QCoreApplication::exec();
}

}  // namespace
