#include "imaging/StopRequest.h"

#include <atomic>

#include "imaging/RunControl.h"

namespace {
std::atomic<TStopCheck> gStopCheck{nullptr};
}  // namespace

void SetCalculationStopCheck(TStopCheck check) { gStopCheck.store(check); }

bool CalculationStopRequested() {
  // A window's run asks through its run control, a job through its check.
  const TRunControl* run = ActiveRunControl();
  if (run != nullptr && run->StopRequested()) return true;
  const TStopCheck check = gStopCheck.load(std::memory_order_relaxed);
  return check != nullptr && check();
}

void ThrowIfCalculationStopped() {
  if (CalculationStopRequested()) throw ECalculationStopped();
}
