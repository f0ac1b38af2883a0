// The diffraction-model context of wfsolve_cuda: sizes, precision, cuFFT plan and the
// device buffers of one INTRA/EXTRA pair.
#pragma once

#include <cufft.h>

#include "gpu/core/DmContextBase.h"

struct CudaPlane {
  void* defocus = nullptr;
  void* off00 = nullptr;
  void* off10 = nullptr;
  void* off01 = nullptr;
  void* off11 = nullptr;
  void* frac_x = nullptr;
  void* frac_y = nullptr;
};

struct DmContext : DmContextBase {
  int complex_size = 16, sum_size = 8;
  cufftHandle plan = 0;
  bool plan_valid = false;
  void* fft = nullptr;
  void* grid_index = nullptr;
  void* bx = nullptr;
  void* by = nullptr;
  void* bu = nullptr;
  void* bv = nullptr;
  void* active_x = nullptr;
  void* active_y = nullptr;
  void* modes = nullptr;
  void* wavefront = nullptr;
  void* trial = nullptr;
  void* intra = nullptr;
  void* extra = nullptr;
  void* intensity = nullptr;
  void* flux = nullptr;
  void* sse_pair = nullptr;
  void* partial_sums = nullptr;
  CudaPlane planes[2];
};

// Creates the plan and every device buffer of a context whose sizes and precision are
// stored; throws BackendError naming the failing step (1000 + CUDA error, 2000 + cuFFT).
void AllocateContextResources(DmContext& ctx);
// Releases the plan and every buffer (safe on a half-built context).
void ReleaseContextResources(DmContext& ctx);

// Releases plane p's detector tables and allocates them again for s x s sub-samples
// (the defocus stays).
void ReallocatePlaneTables(DmContext& ctx, int plane, int s);

// Typed transfers: doubles unchanged in FP64, rounded to float (or widened back) in a
// temporary host buffer in the float precisions. They return when the copy is done.
void UploadReals(const DmContext& ctx, void* dst, const double* values, int64_t count, const char* step);
void UploadInts(void* dst, const int* values, int64_t count, const char* step);
void DownloadReals(const DmContext& ctx, double* values, const void* src, int64_t count, const char* step);
// A fresh device array of bytes (at least one byte, so that an empty array has an address).
void* AllocateDevice(int64_t bytes, const char* step);
void FreeDevice(void*& p);

// The model errors of both planes from the wavefront ("Read SSE pair"), of one plane
// into slot 0 ("Read SSE"), and of wavefront + offset x mode. Raw slot values.
void EvaluatePairOnDevice(DmContext& ctx, double& intra, double& extra);
void EvaluatePlaneOnDevice(DmContext& ctx, int plane, double& sse);
void EvaluateTrialOnDevice(DmContext& ctx, int mode, double offset, double& intra, double& extra);
// wavefront += offset x mode on the active pixels; with wait, returns when it is done.
void ApplyModeOnDevice(DmContext& ctx, int mode, double offset, bool wait);

// Throws the failure of a CUDA runtime call: 1000 + error, "%s: %s".
void CheckCuda(int error, const char* step);
// Throws the failure of a cuFFT call: 2000 + result, "%s: %s (%d)".
void CheckCufft(int result, const char* step);
