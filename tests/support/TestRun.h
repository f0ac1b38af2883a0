// The run of a test: current on the test's thread while it lives, so the
// stop a test requests, the stop source it installs and the step texts it
// listens to reach the code under test as a window's or a job's run would.
#pragma once

#include "imaging/RunControl.h"

class TTestRun {
 public:
  TTestRun() : scope_(Control) {}
  TTestRun(const TTestRun&) = delete;
  TTestRun& operator=(const TTestRun&) = delete;

  TRunControl Control;

 private:
  TRunControlScope scope_;
};
