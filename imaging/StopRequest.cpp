/*
 * Answers stop checks from the calling thread's current run; without one the answer is no.
 */
#include "imaging/StopRequest.h"

#include "imaging/RunControl.h"

bool CalculationStopRequested() {
  const TRunControl* run = CurrentRunControl();
  return run != nullptr && run->StopRequested();
}

void ThrowIfCalculationStopped() {
  if (CalculationStopRequested()) throw ECalculationStopped();
}
