#include "imaging/StopRequest.h"

#include <atomic>

namespace {
std::atomic<TStopCheck> gStopCheck{nullptr};
}  // namespace

void SetCalculationStopCheck(TStopCheck check) { gStopCheck.store(check); }

bool CalculationStopRequested() {
  const TStopCheck check = gStopCheck.load(std::memory_order_relaxed);
  return check != nullptr && check();
}

void ThrowIfCalculationStopped() {
  if (CalculationStopRequested()) throw ECalculationStopped();
}
