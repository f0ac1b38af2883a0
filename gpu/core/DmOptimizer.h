// The modal coordinate search of cuda_optimize, shared by both solver libraries: the
// host decides, the device evaluates trials and applies steps.
#pragma once

#include "gpu/core/DmContextBase.h"
#include "wfsolve_api.h"

// What the search asks of a library. Each call returns false after recording its
// failure in the thread's and the context's records.
class DmSearchDevice {
 public:
  virtual ~DmSearchDevice() = default;
  // Model errors of both planes for the wavefront on the device.
  virtual bool EvaluatePair(double& intra, double& extra) = 0;
  // Model errors of wavefront + offset x mode, the wavefront unchanged.
  virtual bool EvaluateTrial(int mode, double offset, double& intra, double& extra) = 0;
  // wavefront += offset x mode on the active pixels.
  virtual bool ApplyMode(int mode, double offset) = 0;
  // The end of the search: steps that were queued without waiting have finished.
  virtual bool Finish() { return true; }
};

// -122 for options the search cannot run with, else 0.
int CheckOptimizeOptions(const CudaOptimizeOptions& o);

// cuda_optimize: the structure, readiness and option checks, then the search. ready is
// the readiness rule of evaluations (with both planes); returns 1 or 0 with the error
// recorded.
int RunDmOptimize(DmContextBase* ctx, bool ready, const CudaOptimizeOptions* options, CudaOptimizeResult* result,
                  DmSearchDevice& device);
