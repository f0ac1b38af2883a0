// The result-changing environment switches read into one record.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "imaging/EnvSettings.h"

namespace {

TEST(RunSwitches, OnlyTheSetResultSwitchesInTheListsOrder) {
  for (const char* name : RunSwitchNames()) unsetenv(name);
  EXPECT_TRUE(ReadRunSwitches().Set.empty());
  EXPECT_EQ(ReadRunSwitches().Text(), "");
  setenv("RODDIER_MP_WARM", "0", 1);
  setenv("RODDIER_SOR_FORWARD", "3", 1);
  setenv("RODDIER_DM_GRID", "", 1);           // empty is not set
  setenv("RODDIER_MP_PROFILE", "/tmp/x", 1);  // a log, no switch of the result
  const TRunSwitches s = ReadRunSwitches();
  unsetenv("RODDIER_MP_WARM");
  unsetenv("RODDIER_SOR_FORWARD");
  unsetenv("RODDIER_DM_GRID");
  unsetenv("RODDIER_MP_PROFILE");
  ASSERT_EQ(s.Set.size(), 2u);
  EXPECT_EQ(s.Text(), "RODDIER_SOR_FORWARD=3, RODDIER_MP_WARM=0");
}

}  // namespace
