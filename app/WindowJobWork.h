// The batch-job entry of the set kinds whose analysis still runs in the main
// window: the window is built, hidden, for the job and closed at its end.
#pragma once

#include <memory>

#include "app/JobRunner.h"

std::unique_ptr<TJobWork> NewWindowJobWork();
