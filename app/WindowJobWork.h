// The batch-job entry of the set kinds whose analysis still runs in the main
// window: the window is built, hidden, for the job and closed at its end.
#pragma once

#include <memory>

#include "app/JobRunner.h"
#include "imaging/EnvSettings.h"

// Switches: the result-changing environment switches the program read at its
// start, for the provenance.
std::unique_ptr<TJobWork> NewWindowJobWork(const TRunSwitches& switches);
