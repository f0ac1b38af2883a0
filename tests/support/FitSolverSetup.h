// Quick fit options, and the solver of a joint multi-plane fit set up on given planes as the core fit
// sets it up (plan, pupil grid, prepared planes, propagator, objective), with
// all coefficients 0, for tests and benchmarks of what runs after a fit.
#pragma once

#include <memory>

#include "diffraction/DiffractionFit.h"

struct TFitSolverSetup {
  int Order = 4;
  int FftSize = 0;  // 0: the plan's own choice
  int Padding = 2;
  int PixelSubsamples = 2;
  int VarianceModel = 0;  // uniform
};

// Options of a quick fit: order 4 from a zero start, uniform variance, the
// pipeline's measurements in the discs off, no output map, a small grid.
TDiffractionOptions QuickFitOptions(int maxIterations);

// Raises with the plan's reason when the planes cannot be propagated.
std::unique_ptr<TSolver> SolverForPlanes(const TMeasurementPlaneArray& planes, const TPupilModel& pupil,
                                         const TFitSolverSetup& setup = {});
