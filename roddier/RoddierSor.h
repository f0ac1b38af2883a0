// The SOR solver of the intensity-transport equation: on the pixels of the pupil
// mask, sum over in-mask 4-neighbours q of (w(q) - w(p)) = Scale * Source(p),
// with the Neumann condition at the mask edge (neighbours outside the mask are
// left out of the stencil) and the mean over the mask removed.
//
// The driver tries the GPU first and falls back to the lexicographic CPU solver.
// Every solve returns its own record (TSorSolveInfo); the record of the last
// solve is also published process-wide under a lock, for the texts that the
// windows write after a calculation.
#pragma once

#include <cstdint>
#include <string>

#include "imaging/ImageTypes.h"
#include "roddier/RoddierTypes.h"

// What one solve did.
struct TSorSolveInfo {
  TSorStatus Status;
  std::string MethodText = "CPU lexicographic SOR";
  double OmegaUsed = 0.0;   // limited to 1..1.995
  double Residual = 0.0;    // relative residual; NaN when it cannot be formed
  double SourceMean = 0.0;  // mean / RMS of the scaled source; NaN when it cannot be formed
};

// Process-wide switches (defaults: GPU tried, automatic omega up to 1.95, no
// override). RODDIER_SOR_OMEGA sets the omega switches once at start.
bool SORUseGPU();
void SetSORUseGPU(bool on);
bool SOROmegaAuto();
void SetSOROmegaAuto(bool on);
double SOROmegaAutoMax();
void SetSOROmegaAutoMax(double value);
double SOROmegaOverride();
void SetSOROmegaOverride(double value);
// Applies a value of RODDIER_SOR_OMEGA: "auto", "legacy", or a number ('.' or
// ','; no number sets the override to 0). Empty changes nothing.
void ApplySorOmegaSetting(const std::string& value);

// The last solve, published under one lock.
TSorSolveInfo SorLastSolve();
void SetSorLastSolve(const TSorSolveInfo& info);  // restores a saved record
TSorStatus SORStatus();
std::string SORMethodText();
double SOROmegaUsed();
double SORResidual();
double SORSourceMean();

// Relaxation factor for a disc-shaped mask of N pixels.
double OptimalSorOmega(std::int64_t n);
// The omega the driver would take for this mask and requested omega (not
// limited).
double ChooseSorOmega(const TByteMask& mask, double requestedOmega);

// The driver. W gets Source's size, the solution on the mask and 0 elsewhere.
// A GPU problem never raises. Info, when given, receives the record of this
// solve; the process-wide copy is updated too.
void SolveSor(const TDoubleImage& source, const TByteMask& mask, double scale, int iterations, double omega,
              TDoubleImage& w, TSorSolveInfo* info = nullptr);
// The CPU solver alone. Publishes Iterations and RelativeChange of the
// process-wide status and counts the run in the profiler.
void SolveSorCpu(const TDoubleImage& source, const TByteMask& mask, double scale, int iterations, double omega,
                 TDoubleImage& w, TSorStatus* status = nullptr);
// Relative residual of W and the incompatible source mean (see TSorSolveInfo).
void SorResidual(const TDoubleImage& source, const TByteMask& mask, double scale, const TDoubleImage& w,
                 double& residual, double& sourceMean);
