#include "gpu/wfsolve_cuda/CudaContext.h"

#include <cuda_runtime_api.h>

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

namespace {

void Allocate(void*& p, long long bytes, const char* step) {
  CheckCuda(cudaMalloc(&p, static_cast<size_t>(bytes > 0 ? bytes : 1)), step);
}

void Free(void*& p) {
  if (p) cudaFree(p);
  p = nullptr;
}

}  // namespace

void AllocateContextResources(DmContext& ctx) {
  const cufftType type = ctx.precision == WFSOLVE_PRECISION_FP64 ? CUFFT_Z2Z : CUFFT_C2C;
  CheckCufft(cufftPlan2d(&ctx.plan, ctx.n, ctx.n, type), "Create cuFFT plan");
  ctx.plan_valid = true;
  const long long n2 = 1LL * ctx.n * ctx.n, P = ctx.point_count, N = ctx.pixels, r = ctx.real_size;
  Allocate(ctx.fft, n2 * ctx.complex_size, "Allocate FFT buffer");
  Allocate(ctx.grid_index, 4 * P, "Allocate grid index");
  Allocate(ctx.bx, 4 * P, "Allocate BX");
  Allocate(ctx.by, 4 * P, "Allocate BY");
  Allocate(ctx.bu, r * P, "Allocate BU");
  Allocate(ctx.bv, r * P, "Allocate BV");
  Allocate(ctx.wavefront, r * N, "Allocate wavefront");
  Allocate(ctx.trial, r * N, "Allocate trial");
  Allocate(ctx.intra, r * N, "Allocate intra image");
  Allocate(ctx.extra, r * N, "Allocate extra image");
  Allocate(ctx.intensity, r * N, "Allocate intensity");
  Allocate(ctx.flux, ctx.sum_size, "Allocate flux");
  Allocate(ctx.sse_pair, 2LL * ctx.sum_size, "Allocate SSE pair");
  Allocate(ctx.partial_sums, 128LL * ctx.sum_size, "Allocate partial sums");
  for (CudaPlane& p : ctx.planes) {
    Allocate(p.defocus, r * P, "Allocate defocus");
    Allocate(p.off00, 4 * N, "Allocate off00");
    Allocate(p.off10, 4 * N, "Allocate off10");
    Allocate(p.off01, 4 * N, "Allocate off01");
    Allocate(p.off11, 4 * N, "Allocate off11");
    Allocate(p.frac_x, r * N, "Allocate fracX");
    Allocate(p.frac_y, r * N, "Allocate fracY");
  }
}

void ReleaseContextResources(DmContext& ctx) {
  if (ctx.plan_valid) cufftDestroy(ctx.plan);
  ctx.plan_valid = false;
  for (void** p : {&ctx.fft, &ctx.grid_index, &ctx.bx, &ctx.by, &ctx.bu, &ctx.bv, &ctx.active_x, &ctx.active_y,
                   &ctx.modes, &ctx.wavefront, &ctx.trial, &ctx.intra, &ctx.extra, &ctx.intensity, &ctx.flux,
                   &ctx.sse_pair, &ctx.partial_sums})
    Free(*p);
  for (CudaPlane& pl : ctx.planes)
    for (void** p : {&pl.defocus, &pl.off00, &pl.off10, &pl.off01, &pl.off11, &pl.frac_x, &pl.frac_y}) Free(*p);
}
