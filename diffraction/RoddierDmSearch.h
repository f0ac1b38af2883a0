// The search of the diffraction-model fit: its state, the CPU searches and the
// GPU road through the solver library's DM context.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "diffraction/RoddierDm.h"
#include "imaging/FftService.h"

// FFT plans of their own, one per concurrent plane evaluation (slot = trial *
// 2 + plane), with each slot's model intensities. Made on the search's thread
// under the FFT lock; each slot's plan runs on its own buffer only.
struct TDmFftSlots {
  TDmFftSlots() = default;
  ~TDmFftSlots();
  TDmFftSlots(const TDmFftSlots&) = delete;
  TDmFftSlots& operator=(const TDmFftSlots&) = delete;
  std::vector<TFFTPrunedPlan> Plans;
  std::vector<TDoubleVector> Models;
  int FirstColumn = 0, Columns = 1;                // the pupil's band of FFT columns
  int RowStart[2] = {0, 0}, RowCount[2] = {1, 1};  // each plane's detector window of FFT rows
  std::vector<TComplexSample> PlanePhase[2];       // per pupil sample: exp(i k defocus path) of each plane
  std::vector<TComplexSample> Field[2];            // per pupil sample: exp(i k W) of each map
};

// The objective of one map and its two plane parts.
struct TDmEvaluation {
  double F = 0.0, FI = 0.0, FE = 0.0;
};

// Everything one fit's search works on.
// The pixels the search moves: the mask and a ring of two pixels around it.
TByteMask DmSearchMask(const TByteMask& mask);

struct TDmSearchState {
  TSimContext Ctx;
  TIntArray Xs, Ys;  // active pixels, row-major
  TModes Modes;
  TDoubleImage W;                         // the current map
  TDoubleImage ObsIntra, ObsExtra;        // unit-flux observed images
  TDoubleImage Trial, Trial2, BestTrial;  // preallocated scratch maps
  TDmFftSlots Fft;
  double F = 0.0, FI = 0.0, FE = 0.0;  // objective of W and its plane parts
  int Evaluations = 1;
  bool PassCapHit = false;  // the last pass allowed still improved the objective
};

// The objectives of Count (1 or 2) maps; the 2 x Count planes run concurrently
// on the worker pool, each on its own FFT plan, and give the same values as
// DmObjective in any order and with any number of threads.
void EvaluateDmMaps(TDmSearchState& st, const TDoubleImage* const* maps, int count, TDmEvaluation* out);
// CPU start: scratch maps and the objective of W.
void StartDmCpuSearch(TDmSearchState& st);
// Raise "Advanced objective increased during optimization." on a rise.
void RunFixedStepSearch(TDmSearchState& st, const TAdvancedOptions& options, int& passes);
void RunAdaptiveSearch(TDmSearchState& st, const TAdvancedOptions& options, int& passes);

// The GPU road. PrepareDmGpu: self test, memory check and upload; false with
// the reason of the failing step (empty when no GPU is there to try).
struct TDmGpuRun {
  TDmGpuRun();
  ~TDmGpuRun();  // frees a context still held (an exception left the fit)
  std::unique_ptr<TWfsolveCudaContext> Context;
};
bool PrepareDmGpu(TDmSearchState& st, TAdvancedDiagnostics& diag, TDmGpuRun& gpu, std::string& reason);
// Optimise and download; false with the reason (the context is then freed).
bool RunDmGpuSearch(TDmSearchState& st, const TAdvancedOptions& options, TAdvancedDiagnostics& diag, TDmGpuRun& gpu,
                    std::string& reason);
// Caches the context when the GPU result was used, else frees it.
void FinishDmGpu(TDmSearchState& st, TDmGpuRun& gpu, bool used);
