// The run control shared by a calculation and the one waiting for it: counted
// progress, text-only reports, the stop request and its reach into the
// solvers' stop check only while the run is the current one of the thread,
// and only for that run.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "imaging/KelvoErrors.h"
#include "imaging/RunControl.h"
#include "imaging/StopRequest.h"
#include "imaging/WorkerPool.h"

namespace {

TEST(RunControl, ReportsKeepTheLastCountedFraction) {
  TRunControl c;
  EXPECT_LT(c.Snapshot().Fraction, 0);
  c.ReportCount(3, 12, "stars");
  EXPECT_EQ(c.Snapshot().Text, "3 / 12 stars");
  EXPECT_DOUBLE_EQ(c.Snapshot().Fraction, 0.25);
  const int revision = c.Snapshot().Revision;
  c.ReportText("star 4: DM fit");
  EXPECT_EQ(c.Snapshot().Text, "star 4: DM fit");
  EXPECT_DOUBLE_EQ(c.Snapshot().Fraction, 0.25);
  EXPECT_GT(c.Snapshot().Revision, revision);
  c.ReportCount(20, 12, "stars");  // never past the end
  EXPECT_DOUBLE_EQ(c.Snapshot().Fraction, 1.0);
  c.Report("x", std::nan(""));
  EXPECT_DOUBLE_EQ(c.Snapshot().Fraction, 1.0);
  c.RequestStop();
  EXPECT_THROW(c.ThrowIfStopped(), ECalculationStopped);
  EXPECT_FALSE(CalculationStopRequested());  // not current: no one else stops
  {
    TRunControlScope scope(c);
    EXPECT_TRUE(CalculationStopRequested());
  }
  EXPECT_FALSE(CalculationStopRequested());
  c.Reset();
  EXPECT_FALSE(c.StopRequested());
  EXPECT_LT(c.Snapshot().Fraction, 0);
}

TEST(RunControl, StepsListenerStopSourceAndOuterRun) {
  TRunControl c;
  std::vector<std::string> heard;
  c.SetStepListener([&](const std::string& t) { heard.push_back(t); });
  c.ReportText("shown");
  c.ReportStep("fit 1");
  c.ReportStep("fit 2");
  EXPECT_EQ(c.Steps(), 2);
  EXPECT_EQ(heard, (std::vector<std::string>{"fit 1", "fit 2"}));
  EXPECT_EQ(c.Snapshot().Text, "shown");  // a step is not the shown text
  c.CountEvaluation();
  EXPECT_EQ(c.Evaluations(), 1);

  bool outside = false;
  c.SetStopSource([&] { return outside; });
  EXPECT_FALSE(c.StopRequested());
  outside = true;
  EXPECT_TRUE(c.StopRequested());
  outside = false;

  TRunControl inner;
  inner.SetOuter(&c);
  EXPECT_FALSE(inner.StopRequested());
  c.RequestStop();
  EXPECT_TRUE(inner.StopRequested());  // the outer run's stop reaches the inner one
  inner.SetOuter(nullptr);
  EXPECT_FALSE(inner.StopRequested());

  c.Reset();  // counts go, the listener stays
  EXPECT_EQ(c.Steps(), 0);
  EXPECT_EQ(c.Evaluations(), 0);
  c.ReportStep("again");
  EXPECT_EQ(heard.back(), "again");
}

// The point of one record per run: two runs on two threads, one stopped; the
// other goes on to its end, and the stopped one sees its own stop only.
TEST(RunControl, TwoRunsDoNotSeeEachOthersStop) {
  TRunControl first, second;
  std::atomic<bool> firstStarted{false}, secondStarted{false}, release{false};
  std::atomic<bool> firstSaw{false}, secondSaw{false};
  std::thread a([&] {
    TRunControlScope scope(first);
    firstStarted = true;
    while (!release) std::this_thread::yield();
    firstSaw = CalculationStopRequested();
  });
  std::thread b([&] {
    TRunControlScope scope(second);
    secondStarted = true;
    while (!release) std::this_thread::yield();
    secondSaw = CalculationStopRequested();
  });
  while (!firstStarted || !secondStarted) std::this_thread::yield();
  first.RequestStop();
  release = true;
  a.join();
  b.join();
  EXPECT_TRUE(firstSaw.load());
  EXPECT_FALSE(secondSaw.load());
  EXPECT_FALSE(CalculationStopRequested());  // this thread has no run at all
}

// The items of a pooled loop stop and report for the run that started it,
// whichever thread of the pool they run on.
TEST(RunControl, PoolItemsWorkForTheRunOfTheLoop) {
  TRunControl run;
  TRunControlScope scope(run);
  std::atomic<int> counted{0};
  std::atomic<int> items{0};
  ParallelFor(64, [&](int) {
    if (CurrentRunControl() == &run) ++counted;
    CurrentRunControl()->CountEvaluation();
    ++items;
  });
  EXPECT_EQ(items.load(), 64);
  EXPECT_EQ(counted.load(), 64);
  EXPECT_EQ(run.Evaluations(), 64);
  run.RequestStop();
  EXPECT_THROW(ParallelFor(64, [&](int) { ThrowIfCalculationStopped(); }), ECalculationStopped);
  // A fit's own stop keeps its kind and sentence through the pool.
  EXPECT_THROW(ParallelFor(64, [&](int) { throw EDiffractionCancelled(); }), EDiffractionCancelled);
}

}  // namespace
