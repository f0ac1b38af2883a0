// The stop requests of an unattended job, looked at without running one.
#include "app/JobStop.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "imaging/RunControl.h"
#include "imaging/StopRequest.h"
#include "tests/support/ProcessRunner.h"
#include "tests/support/TestHelpers.h"

namespace {

// The stop file and the partner, asked directly and through the calculation
// stop check that the solvers use, which asks the job's run.
TEST(JobStop, StopFileAndPartnerAreSeenThroughTheCalculationCheck) {
  TTempDir dir;
  EXPECT_FALSE(CalculationStopRequested());  // no job watched: nothing stops
  TRunControl job;
  WatchJobStop(job);
  TRunControlScope scope(job);
  const int partner = StartSleepingProcess(30);
  ArmJobStop(dir.Path(), partner);
  EXPECT_FALSE(JobStopRequested(true));
  EXPECT_FALSE(CalculationStopRequested());
  ::kill(partner, SIGKILL);
  ReapProcess(partner);
  EXPECT_TRUE(JobStopRequested(true));
  EXPECT_TRUE(JobPartnerSeenGone());
  EXPECT_THROW(ThrowIfCalculationStopped(), ECalculationStopped);

  // A new watch starts clean; without a partner only the stop file counts.
  ArmJobStop(dir.Path(), 0);
  EXPECT_FALSE(JobStopRequested(true));
  EXPECT_FALSE(JobPartnerSeenGone());
  WriteWholeFile(dir.File("stop"), "");
  EXPECT_TRUE(JobStopRequested(true));
  EXPECT_TRUE(CalculationStopRequested());
  EXPECT_FALSE(JobPartnerSeenGone());
  DisarmJobStop();
  EXPECT_FALSE(CalculationStopRequested());
}

// Runs Body in a child process and returns how the child ended: its exit
// code, or 128 + the signal that ended it.
int InChild(void (*body)()) {
  pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(JobStop, FirstSignalAsksForAStopAndASecondEndsTheProgram) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    static int current;
    current = sig;
    const int ended = InChild([] {
      InstallJobStopSignals();
      if (JobStopSignalled()) ::_exit(10);
      ::raise(current);
      if (!JobStopSignalled() || !JobStopRequested()) ::_exit(11);
      ::raise(current);  // the default action: the process ends here
      ::_exit(12);
    });
    EXPECT_EQ(ended, 128 + sig);
  }
}

}  // namespace
