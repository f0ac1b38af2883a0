/*
 * Owns the device memory and cuFFT plan of a diffraction-model context and moves data between host
 * doubles and device arrays. Sizes and precision must be stored in the context before its
 * resources are allocated, because every byte count derives from them. Failures are thrown as
 * BackendError with the name of the step, and whatever was created before the throw stays recorded
 * in the context for the release function. A null pointer marks an absent buffer throughout:
 * releasing skips it and uploads refuse it.
 */
#include "gpu/wfsolve_cuda/CudaContext.h"

#include <cuda_runtime_api.h>

#include <vector>

#include "wfsolve_api.h"

void CheckCuda(int error, const char* step) {
  if (error == 0) return;
  throw BackendError(NonZeroCode(WFSOLVE_ERR_CUDA_BASE + error),
                     StepError(step, cudaGetErrorString(static_cast<cudaError_t>(error))));
}

void CheckCufft(int result, const char* step) {
  if (result == 0) return;
  throw BackendError(NonZeroCode(WFSOLVE_ERR_CUFFT_BASE + result), StepError(step, CufftResultText(result), result));
}

void* AllocateDevice(int64_t bytes, const char* step) {
  void* p = nullptr;
  // A request for 0 bytes becomes 1, because a null address would be taken by CheckRoom for a
  // released table.
  CheckCuda(cudaMalloc(&p, static_cast<size_t>(bytes > 0 ? bytes : 1)), step);
  return p;
}

// Nulling the caller's pointer makes a second release harmless.
void FreeDevice(void*& p) {
  if (p) cudaFree(p);
  p = nullptr;
}

namespace {

// Each table has one entry per sub-sample of each pixel: s = 2 with 100 pixels gives 400 entries,
// so 1600 bytes per offset table and 3200 per fraction table in FP64.
void AllocatePlaneTables(DmContext& ctx, CudaPlane& p, int s) {
  const int64_t entries = int64_t(s) * s * ctx.pixels, r = ctx.real_size;
  p.off00 = AllocateDevice(4 * entries, "Allocate off00");
  p.off10 = AllocateDevice(4 * entries, "Allocate off10");
  p.off01 = AllocateDevice(4 * entries, "Allocate off01");
  p.off11 = AllocateDevice(4 * entries, "Allocate off11");
  p.frac_x = AllocateDevice(r * entries, "Allocate fracX");
  p.frac_y = AllocateDevice(r * entries, "Allocate fracY");
}

void ReleasePlaneTables(CudaPlane& pl) {
  for (void** p : {&pl.off00, &pl.off10, &pl.off01, &pl.off11, &pl.frac_x, &pl.frac_y}) FreeDevice(*p);
}

}  // namespace

// The active pixel lists and the modes are not created here; they are allocated when they are
// uploaded, as their lengths are known only then.
void AllocateContextResources(DmContext& ctx) {
  const cufftType type = ctx.precision == WFSOLVE_PRECISION_FP64 ? CUFFT_Z2Z : CUFFT_C2C;
  CheckCufft(cufftPlan2d(&ctx.plan, ctx.n, ctx.n, type), "Create cuFFT plan");
  // Set right after creation, so that the plan is destroyed even when one of the allocations below
  // throws.
  ctx.plan_valid = true;
  const int64_t n2 = int64_t(ctx.n) * ctx.n, P = ctx.point_count, N = ctx.pixels, r = ctx.real_size;
  ctx.fft = AllocateDevice(n2 * ctx.complex_size, "Allocate FFT buffer");
  ctx.grid_index = AllocateDevice(4 * P, "Allocate grid index");
  ctx.bx = AllocateDevice(4 * P, "Allocate BX");
  ctx.by = AllocateDevice(4 * P, "Allocate BY");
  ctx.bu = AllocateDevice(r * P, "Allocate BU");
  ctx.bv = AllocateDevice(r * P, "Allocate BV");
  ctx.wavefront = AllocateDevice(r * N, "Allocate wavefront");
  ctx.trial = AllocateDevice(r * N, "Allocate trial");
  ctx.intra = AllocateDevice(r * N, "Allocate intra image");
  ctx.extra = AllocateDevice(r * N, "Allocate extra image");
  ctx.intensity = AllocateDevice(r * N, "Allocate intensity");
  ctx.flux = AllocateDevice(ctx.sum_size, "Allocate flux");
  // Two slots, one for each plane's error sum.
  ctx.sse_pair = AllocateDevice(2LL * ctx.sum_size, "Allocate SSE pair");
  ctx.partial_sums = AllocateDevice(128LL * ctx.sum_size, "Allocate partial sums");
  for (CudaPlane& p : ctx.planes) {
    p.defocus = AllocateDevice(r * P, "Allocate defocus");
    // Tables start at one sub-sample per pixel; ReallocatePlaneTables changes that later.
    AllocatePlaneTables(ctx, p, 1);
  }
}

void ReleaseContextResources(DmContext& ctx) {
  if (ctx.plan_valid) cufftDestroy(ctx.plan);
  ctx.plan_valid = false;
  for (void** p : {&ctx.fft, &ctx.grid_index, &ctx.bx, &ctx.by, &ctx.bu, &ctx.bv, &ctx.active_x, &ctx.active_y,
                   &ctx.modes, &ctx.wavefront, &ctx.trial, &ctx.intra, &ctx.extra, &ctx.intensity, &ctx.flux,
                   &ctx.sse_pair, &ctx.partial_sums})
    FreeDevice(*p);
  for (CudaPlane& pl : ctx.planes) {
    FreeDevice(pl.defocus);
    ReleasePlaneTables(pl);
  }
}

// The old tables go first, which limits peak device memory but loses their contents even on
// success, so the plane must be uploaded again.
void ReallocatePlaneTables(DmContext& ctx, int plane, int s) {
  CudaPlane& p = ctx.planes[plane];
  ReleasePlaneTables(p);
  try {
    AllocatePlaneTables(ctx, p, s);
  } catch (...) {
    // All six tables or none: a later upload of the old size must not meet a smaller
    // new table, only missing ones (which the copy refuses).
    ReleasePlaneTables(p);
    throw;
  }
}

namespace {

// A table released by a failed reallocation has no room for any upload.
void CheckRoom(const void* dst, const char* step) {
  if (!dst) throw BackendError(-1, StepError(step, "upload exceeds buffer size"));
}

}  // namespace

// The count must fit the destination: CheckRoom only detects a missing buffer, not a short one.
void UploadReals(const DmContext& ctx, void* dst, const double* values, int64_t count, const char* step) {
  CheckRoom(dst, step);
  if (ctx.real_size == 8) {
    CheckCuda(cudaMemcpy(dst, values, size_t(count) * 8, cudaMemcpyHostToDevice), step);
    return;
  }
  std::vector<float> f(static_cast<size_t>(count));
  for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<float>(values[i]);
  CheckCuda(cudaMemcpy(dst, f.data(), f.size() * 4, cudaMemcpyHostToDevice), step);
}

void UploadInts(void* dst, const int* values, int64_t count, const char* step) {
  CheckRoom(dst, step);
  CheckCuda(cudaMemcpy(dst, values, size_t(count) * 4, cudaMemcpyHostToDevice), step);
}

void DownloadReals(const DmContext& ctx, double* values, const void* src, int64_t count, const char* step) {
  if (ctx.real_size == 8) {
    CheckCuda(cudaMemcpy(values, src, size_t(count) * 8, cudaMemcpyDeviceToHost), step);
    return;
  }
  // The caller's array is written only after the copy has succeeded; in FP64 the copy goes
  // straight into it.
  std::vector<float> f(static_cast<size_t>(count));
  CheckCuda(cudaMemcpy(f.data(), src, f.size() * 4, cudaMemcpyDeviceToHost), step);
  for (size_t i = 0; i < f.size(); ++i) values[i] = f[i];
}
