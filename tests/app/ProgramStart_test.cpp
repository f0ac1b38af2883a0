// The program itself: it starts without a display and ends by its test timer.
#include <gtest/gtest.h>

#include "tests/support/ProcessRunner.h"
#include "tests/support/TestHelpers.h"

namespace {

TEST(ProgramStart, StartsOffscreenAndEndsByTheAutoQuitTimer) {
  TTempDir config;
  const TProcessRun run = RunTestProcess(
      BinaryDir() + "/bin/skelvane", {},
      {{"QT_QPA_PLATFORM", "offscreen"}, {"KELVO_CONFIG_DIR", config.Path()}, {"RODDIER_TEST_AUTOQUIT", "1"}}, 60);
  EXPECT_FALSE(run.TimedOut);
  EXPECT_EQ(run.ExitCode, 0);
  EXPECT_GE(run.Seconds, 0.9);  // the timer, not a crash, ended it
}

TEST(ProgramStart, AutoQuitWithTheGpuQuestionAlsoEndsCleanly) {
  TTempDir config;
  const TProcessRun run = RunTestProcess(BinaryDir() + "/bin/skelvane", {},
                                         {{"QT_QPA_PLATFORM", "offscreen"},
                                          {"KELVO_CONFIG_DIR", config.Path()},
                                          {"RODDIER_TEST_AUTOQUIT", "1"},
                                          {"RODDIER_TEST_AUTOQUIT_GPU", "1"}},
                                         60);
  EXPECT_FALSE(run.TimedOut);
  EXPECT_EQ(run.ExitCode, 0);
}

}  // namespace
