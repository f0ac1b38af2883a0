// A process-wide question "should the running calculation stop?", asked at
// the points of a long calculation where stopping loses nothing: between the
// steps of an analysis and between the batches of an iterative solver. Who
// decides (an unattended job watching its partner, its stop file and its
// signals) installs the check; a window's run (imaging/RunControl.h) answers
// through its active run control; without either nothing ever stops.
#pragma once

#include "imaging/KelvoErrors.h"

// The check must be cheap and callable from any thread; nullptr removes it.
using TStopCheck = bool (*)();
void SetCalculationStopCheck(TStopCheck check);
bool CalculationStopRequested();
// Raises ECalculationStopped when a stop is requested.
void ThrowIfCalculationStopped();
