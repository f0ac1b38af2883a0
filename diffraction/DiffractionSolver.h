// Process-wide progress, cancel and timing facilities of a diffraction fit, and
// small helpers that the fit's stages share.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "diffraction/DiffractionData.h"
#include "imaging/KelvoErrors.h"

// Receives progress texts on the fit's own thread; empty when nobody listens.
// Written by the main thread only while no fit runs.
using TDiffractionProgressEvent = std::function<void(const std::string& text)>;
extern TDiffractionProgressEvent DiffractionProgress;
// Stop request: written by the main thread, polled by the fit.
extern std::atomic<bool> DiffractionCancelRequested;

// Raises EDiffractionCancelled ("Calculation stopped by the user.") while the
// flag is set; does not reset it.
void CheckCancel();
// CheckCancel, then ProfileLog, then the listener.
void ReportProgress(const std::string& text);
// The number of progress reports of this process so far, for watchers on
// other threads (a job's status) that install no listener.
int DiffractionProgressReports();
// The number of objective evaluations of the fits of this process so far, for
// watchers that show how far a fit has come between its progress reports.
int DiffractionEvaluationCount();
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
