/*
 * Runs units up in list order and down in reverse, and supplies the imaging unit. The started
 * units and the imaging end steps sit in two lists behind one mutex. Shutting down swaps each list
 * out first, so a repeated stop finds nothing left to finalise.
 */
#include "imaging/ProgramUnits.h"

#include <mutex>

#include "imaging/ConfigPaths.h"
#include "imaging/TextFormat.h"
#include "imaging/WorkerPool.h"

namespace {
std::mutex gUnitsLock;
std::vector<TProgramUnit> gStarted;
std::vector<void (*)()> gImagingFinaliseSteps;

void InitialiseImaging() {
  InitialiseConfigPaths();
  InitDisplayDecimalSeparatorFromLocale();
}

void FinaliseImaging() {
  std::vector<void (*)()> steps;
  {
    std::lock_guard<std::mutex> g(gUnitsLock);
    steps.swap(gImagingFinaliseSteps);
  }
  // Called without the lock, so a step may itself call AddImagingFinaliseStep without a deadlock.
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) (*it)();
  StopPool();
}
}  // namespace

void StartProgramUnits(const std::vector<TProgramUnit>& units) {
  for (const TProgramUnit& u : units) {
    if (u.initialise) u.initialise();
    // Recorded only after initialise returned: a unit whose initialise throws is not finalised
    // later.
    std::lock_guard<std::mutex> g(gUnitsLock);
    gStarted.push_back(u);
  }
}

void StopProgramUnits() {
  std::vector<TProgramUnit> started;
  {
    std::lock_guard<std::mutex> g(gUnitsLock);
    started.swap(gStarted);
  }
  for (auto it = started.rbegin(); it != started.rend(); ++it)
    if (it->finalise) it->finalise();
}

TProgramUnit ImagingUnit() { return {"imaging", InitialiseImaging, FinaliseImaging}; }

void AddImagingFinaliseStep(void (*step)()) {
  std::lock_guard<std::mutex> g(gUnitsLock);
  gImagingFinaliseSteps.push_back(step);
}
