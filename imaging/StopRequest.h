// The question "should the running calculation stop?", asked at the points of
// a long calculation where stopping loses nothing: between the steps of an
// analysis and between the batches of an iterative solver. It is answered by
// the current run of the asking thread (imaging/RunControl.h): a window's
// Stop, an unattended job's stop file, signals and partner all reach a
// calculation through its run's record. Without a current run nothing stops.
#pragma once

#include "imaging/KelvoErrors.h"

bool CalculationStopRequested();
// Raises ECalculationStopped when a stop is requested.
void ThrowIfCalculationStopped();
