// The stop check and progress report of a diffraction fit, its timing log,
// and small helpers that the fit's stages share.
#pragma once

#include <string>

#include "diffraction/DiffractionData.h"
#include "imaging/KelvoErrors.h"

// Both act on the current run of the calling thread (imaging/RunControl.h),
// the one its caller handed to the fit; without one nothing stops and nobody
// listens.
// Raises EDiffractionCancelled ("Calculation stopped by the user.") once the
// run's stop is requested.
void CheckCancel();
// CheckCancel, then ProfileLog, then the run's step report.
void ReportProgress(const std::string& text);
// One more objective evaluation of the run's fits.
void CountDiffractionEvaluation();
// One line "%9.3f  +%8.3f  %s" (seconds since the first call of the process,
// seconds since the previous line, the text) when RODDIER_MP_PROFILE is set:
// "1" writes to standard output, anything else names a file appended to line
// by line. The variable is read at the first call only. A log file that cannot
// be written raises.
void ProfileLog(const std::string& text);
// Test seam: the next ProfileLog reads RODDIER_MP_PROFILE again and restarts the clock.
void ResetProfileLogForTesting();

// Rough centre (column, row) of a defocused star: the background-subtracted
// centroid of the pixels 5 sigma above the border's median. False (both NaN)
// when none is found.
bool RoughStarCentre(const TDoubleImage& image, double& centreX, double& centreY);
// Euclidean distance over the length of A (B at least as long).
double VectorDistance(const TDoubleVector& a, const TDoubleVector& b);
// The plane's wavelength when positive, else the pupil model's.
double PlaneWavelength(const TMeasurementPlane& plane, const TPupilModel& pupil);
