/*
 * Drives the phase profiler with a hand-moved clock and a fixed date stamp, so that times and
 * whole reports can be compared exactly. Phases open and close on a stack kept per thread, and
 * closing one adds its time to shared totals and to the thread's own share. A reset clears the
 * shared totals and open phases of the calling thread, but not the shares. The fixture therefore
 * resets around each test, and tests of shares compare differences.
 */
#include <gtest/gtest.h>

#include <thread>

#include "roddier/RoddierProfiler.h"

namespace {

// Time in milliseconds, shared by all tests and advanced by hand. It is unsynchronised, so it is
// changed only while no worker thread is running.
double gNow = 0;
double FakeClock() { return gNow; }
std::string FakeStamp() { return "2026-12-21 17:30:05"; }

class ProfilerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetProfilerClockForTesting(FakeClock);
    SetProfilerStampForTesting(FakeStamp);
    gNow = 1000;
    ProfilerReset();
    // The tolerance is a global that appears in the report and that one test changes; zeroing it
    // here keeps the tests independent of their order.
    SetSORStopTolerance(0);
  }
  // The fakes are detached before the reset, so later tests in the same binary find neither them
  // nor leftover totals.
  void TearDown() override {
    SetProfilerClockForTesting(nullptr);
    SetProfilerStampForTesting(nullptr);
    ProfilerReset();
  }
};

TEST_F(ProfilerTest, SinglePhase) {
  ProfilerBegin(TProfilePhase::ppSor);
  gNow += 5;
  ProfilerEnd(TProfilePhase::ppSor);
  EXPECT_DOUBLE_EQ(ProfilerPhaseInclusiveMs(TProfilePhase::ppSor), 5);
  EXPECT_TRUE(ProfilerHasData());
  ProfilerReset();
  EXPECT_FALSE(ProfilerHasData());
}

TEST_F(ProfilerTest, EndClosesNestedPhasesAndUnmatchedEndsAreIgnored) {
  ProfilerBegin(TProfilePhase::ppSor);
  gNow += 2;
  ProfilerBegin(TProfilePhase::ppZernikeBasis);
  gNow += 3;
  ProfilerEnd(TProfilePhase::ppZernikeFit);  // not open: nothing happens
  // Ending an outer phase also ends what is still open inside it. SOR gets 2 + 3 = 5 ms inclusive
  // but only 2 ms self time, which is 20 % of the 10 ms total given to the report.
  ProfilerEnd(TProfilePhase::ppSor);         // closes both
  std::string text;
  ProfilerReport(text, "t", 10);
  EXPECT_DOUBLE_EQ(ProfilerPhaseInclusiveMs(TProfilePhase::ppSor), 5);
  EXPECT_DOUBLE_EQ(ProfilerPhaseInclusiveMs(TProfilePhase::ppZernikeBasis), 3);
  EXPECT_NE(text.find("SOR iterations                                1         5.00         2.00   20.0%"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("Zernike fit + map"), std::string::npos);
}

TEST_F(ProfilerTest, ReportIsByteExact) {
  ProfilerBegin(TProfilePhase::ppPreparation);
  gNow += 1.25;
  ProfilerBegin(TProfilePhase::ppCurvature);
  gNow += 2.5;
  ProfilerEnd(TProfilePhase::ppCurvature);
  gNow += 0.25;
  ProfilerEnd(TProfilePhase::ppPreparation);
  ProfilerCountFft(256);
  // The largest grid comes in the middle, so neither the first nor the last size could pass for
  // the maximum.
  ProfilerCountFft(1024);
  ProfilerCountFft(512);
  ProfilerCountZernikeCache(true);
  ProfilerCountZernikeCache(false);
  ProfilerCountZernikeCache(true);
  ProfilerCountSor(1200, 2500);
  SetSORStopTolerance(1e-5);
  // The report must overwrite its target, not append to it.
  std::string text = "old content";
  ProfilerReport(text, "Calculation", 8);
  const std::string expected =
      "=== Calculation  (2026-12-21 17:30:05) ===\r\n"
      "Phase                                     Count   Incl. [ms]    Self [ms]  Self %\r\n"
      "Preparation (pair, mask, calibration)         1         4.00         1.50   18.8%\r\n"
      "Curvature difference                          1         2.50         2.50   31.3%\r\n"
      "Sum of self times: 4.00 ms = 50.0 % of total 8.00 ms; unattributed 4.00 ms\r\n"
      "2D FFT count: 3; maximum FFT grid: 1024 x 1024\r\n"
      "Zernike basis cache: 2 hit(s), 1 rebuild(s)\r\n"
      "SOR: 1 run(s), 1200 of 2500 requested iterations performed (stop tolerance 0.00001)\r\n";
  EXPECT_EQ(text, expected);
  EXPECT_EQ(ProfilerFftCount(), 3);
}

// A total of zero must give 0.0 %, not a division by zero. The cache and SOR lines are left out
// when nothing was counted for them.
TEST_F(ProfilerTest, EmptyReportAndZeroTotal) {
  std::string text;
  ProfilerReport(text, "Interactive activity since the last calculation", 0);
  EXPECT_EQ(text, "=== Interactive activity since the last calculation  (2026-12-21 17:30:05) ===\r\n"
                  "Phase                                     Count   Incl. [ms]    Self [ms]  Self %\r\n"
                  "Sum of self times: 0.00 ms = 0.0 % of total 0.00 ms; unattributed 0.00 ms\r\n"
                  "2D FFT count: 0; maximum FFT grid: 0 x 0\r\n");
}

// The stack holds 64 open phases. Counts rise when a phase closes, not when it opens, so the
// report shows 1 after the first end and 64 once the remaining 63 are closed.
TEST_F(ProfilerTest, SixtyFifthBeginIsIgnored) {
  for (int i = 0; i < 65; ++i) ProfilerBegin(TProfilePhase::ppDrawMap);
  gNow += 1;
  ProfilerEnd(TProfilePhase::ppDrawMap);  // closes the 64th only
  std::string text;
  ProfilerReport(text, "x", 1);
  EXPECT_NE(text.find("Draw wavefront map                            1"), std::string::npos) << text;
  for (int i = 0; i < 63; ++i) ProfilerEnd(TProfilePhase::ppDrawMap);
  ProfilerReport(text, "x", 1);
  EXPECT_NE(text.find("Draw wavefront map                           64"), std::string::npos) << text;
}

TEST_F(ProfilerTest, PhaseNames) {
  EXPECT_EQ(ProfilePhaseName(TProfilePhase::ppDmObjective), "DM objective (INTRA+EXTRA model)");
  // The value 16 names no phase and must give the fallback text instead of reading past the names.
  EXPECT_EQ(ProfilePhaseName(static_cast<TProfilePhase>(16)), "Unknown phase");
}

TEST_F(ProfilerTest, AWorkerThreadsPhasesDoNotCloseTheMainThreads) {
  ProfilerBegin(TProfilePhase::ppPreparation);
  std::thread t([] {
    ProfilerBegin(TProfilePhase::ppZernikeFit);
    ProfilerEnd(TProfilePhase::ppPreparation);  // not open on this thread
    ProfilerEnd(TProfilePhase::ppZernikeFit);
  });
  // Joining before the clock moves keeps the worker from reading gNow while it is written. The
  // worker's stray end must leave this thread's phase open, so that the full 4 ms are counted.
  t.join();
  gNow += 4;
  ProfilerEnd(TProfilePhase::ppPreparation);
  EXPECT_DOUBLE_EQ(ProfilerPhaseInclusiveMs(TProfilePhase::ppPreparation), 4);
}

// Two calculations side by side each read their own transforms and phase
// time from their thread's share, while the shared totals hold both; a reset
// of the shared totals leaves the shares' differences alone.
TEST_F(ProfilerTest, EachThreadReadsItsOwnShare) {
  // The differences start at -1, a value no correct run produces, so a share that was never filled
  // in cannot pass for a measured zero.
  struct TShare {
    int ffts;
    double objectiveMs;
    std::int64_t fftDiff = -1;
    double msDiff = -1;
  };
  TShare shares[2] = {{3, 0}, {5, 0}};
  const std::int64_t shared0 = ProfilerFftCount();
  const std::int64_t own0 = ProfilerThreadFftCount();
  // A thread's share is cumulative, so the work is measured as a difference from its starting
  // value. Each thread writes to its own array element, so no lock is needed.
  auto work = [](TShare& s) {
    const std::int64_t f0 = ProfilerThreadFftCount();
    const double m0 = ProfilerThreadPhaseInclusiveMs(TProfilePhase::ppDmObjective);
    for (int i = 0; i < s.ffts; ++i) {
      TProfileScope scope(TProfilePhase::ppDmObjective);
      ProfilerCountFft(64);
    }
    s.fftDiff = ProfilerThreadFftCount() - f0;
    s.msDiff = ProfilerThreadPhaseInclusiveMs(TProfilePhase::ppDmObjective) - m0;
  };
  std::thread a([&] { work(shares[0]); });
  std::thread b([&] { work(shares[1]); });
  a.join();
  b.join();
  EXPECT_EQ(shares[0].fftDiff, 3);
  EXPECT_EQ(shares[1].fftDiff, 5);
  EXPECT_EQ(shares[0].msDiff, 0);  // the clock stood still
  // The shared count holds both threads' transforms, 3 + 5 = 8.
  EXPECT_EQ(ProfilerFftCount() - shared0, 8);
  EXPECT_EQ(ProfilerThreadFftCount() - own0, 0);  // this thread counted none

  ProfilerBegin(TProfilePhase::ppDmObjective);
  gNow += 7;
  ProfilerCountFft(64);
  ProfilerReset();
  ProfilerEnd(TProfilePhase::ppDmObjective);  // opened before the reset: closed by it
  // The transform counted before the reset stays in this thread's share although the shared count
  // was cleared.
  EXPECT_EQ(ProfilerThreadFftCount() - own0, 1);
  const double m0 = ProfilerThreadPhaseInclusiveMs(TProfilePhase::ppDmObjective);
  ProfilerBegin(TProfilePhase::ppDmObjective);
  gNow += 2;
  ProfilerEnd(TProfilePhase::ppDmObjective);
  EXPECT_DOUBLE_EQ(ProfilerThreadPhaseInclusiveMs(TProfilePhase::ppDmObjective) - m0, 2);
  // The 7 ms of the phase cut off by the reset are gone from the shared total, leaving only the 2
  // ms measured since.
  EXPECT_DOUBLE_EQ(ProfilerPhaseInclusiveMs(TProfilePhase::ppDmObjective), 2);
}

}  // namespace
