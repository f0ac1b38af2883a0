// The diffraction-model kernels of wfsolve_cuda and their driver. The per-thread math
// lives in gpu/core/DmKernelMath.h (tested on the host); here are the launches, the
// block reductions and the order of the steps. All work runs on the default stream,
// and the blocking reads of the SSE slots wait for it.
#include <cuda_runtime.h>
#include <cufft.h>

#include <cstdint>

#include "gpu/core/DmKernelMath.h"
#include "gpu/core/WfsErrors.h"
#include "gpu/wfsolve_cuda/CudaContext.h"
#include "wfsolve_api.h"

namespace {

__device__ __forceinline__ double shfl_down(double v, int d) { return __shfl_down_sync(0xffffffffu, v, d); }
__device__ __forceinline__ float shfl_down(float v, int d) { return __shfl_down_sync(0xffffffffu, v, d); }
__device__ __forceinline__ FF shfl_down(FF v, int d) {
  return FF{__shfl_down_sync(0xffffffffu, v.hi, d), __shfl_down_sync(0xffffffffu, v.lo, d)};
}

// The block's sum in thread 0: shuffles within each warp, one value per warp in shared
// memory, then the first warp combines those the same way (DmBlockReduceOrder is this
// order on the host).
template <typename P, int kThreads>
__device__ typename P::Sum acc_block_reduce(typename P::Sum v) {
  __shared__ typename P::Sum warp_sums[kThreads / 32];
  const int lane = int(threadIdx.x) & 31, warp = int(threadIdx.x) >> 5;
  for (int d = 16; d >= 1; d >>= 1) v = P::Combine(v, shfl_down(v, d));
  if (lane == 0) warp_sums[warp] = v;
  __syncthreads();
  if (warp == 0) {
    v = lane < kThreads / 32 ? warp_sums[lane] : P::Zero();
    for (int d = 16; d >= 1; d >>= 1) v = P::Combine(v, shfl_down(v, d));
  }
  return v;
}

template <typename P>
using RealOf = typename P::Real;
template <typename P>
using SumOf = typename P::Sum;

template <typename P>
__global__ void k_fill_pupil_field(const RealOf<P>* w, const int* bx, const int* by, const RealOf<P>* bu,
                                   const RealOf<P>* bv, const RealOf<P>* defocus, const int* grid_index,
                                   DmComplex<RealOf<P>>* fft, RealOf<P> wavelength, int width, int points) {
  const int i = int(blockIdx.x) * kDmBlockThreads + int(threadIdx.x);
  if (i >= points) return;
  dm_fill_pupil_point(i, w, bx, by, bu, bv, defocus, grid_index, fft, wavelength, width);
}

// Block sums go to partial[block], or in FP64 are added atomically to the cleared flux.
template <typename P>
__device__ void store_block_sum(SumOf<P> s, SumOf<P>* partial, SumOf<P>* atomic_target) {
  if (threadIdx.x != 0) return;
  if constexpr (P::kAtomicBlocks)
    atomicAdd(atomic_target, s);
  else
    partial[blockIdx.x] = s;
}

template <typename P>
__global__ void k_resample_intensity_sum(const DmComplex<RealOf<P>>* spectrum, const int* off00, const int* off10,
                                         const int* off01, const int* off11, const RealOf<P>* frac_x,
                                         const RealOf<P>* frac_y, RealOf<P>* intensity, SumOf<P>* partial,
                                         SumOf<P>* flux, int pixels, int k2) {
  const int64_t tid = int64_t(blockIdx.x) * kDmBlockThreads + threadIdx.x;
  const int64_t stride = int64_t(gridDim.x) * kDmBlockThreads;
  SumOf<P> s =
      dm_resample_thread<P>(tid, stride, pixels, k2, spectrum, off00, off10, off01, off11, frac_x, frac_y, intensity);
  s = acc_block_reduce<P, kDmBlockThreads>(s);
  store_block_sum<P>(s, partial, flux);
}

template <typename P>
__global__ void k_finalize(const SumOf<P>* partial, int count, SumOf<P>* out) {
  SumOf<P> s = dm_finalize_thread<P>(int(threadIdx.x), partial, count);
  s = acc_block_reduce<P, kDmFinalThreads>(s);
  if (threadIdx.x == 0) *out = s;
}

template <typename P>
__global__ void k_calc_sse(const RealOf<P>* intensity, const RealOf<P>* observed, const SumOf<P>* flux,
                           SumOf<P>* partial, SumOf<P>* slot, int pixels) {
  const auto f = P::FluxValue(*flux);
  if (!dm_flux_usable(f)) {
    // A marker the host refuses (-11) instead of a sum; in FP64 block 0 alone writes it.
    if (threadIdx.x == 0) {
      if constexpr (P::kAtomicBlocks) {
        if (blockIdx.x == 0) *slot = P::Marker();
      } else {
        partial[blockIdx.x] = P::Marker();
      }
    }
    return;
  }
  const RealOf<P> inv = P::InverseFlux(f);
  const int64_t tid = int64_t(blockIdx.x) * kDmBlockThreads + threadIdx.x;
  const int64_t stride = int64_t(gridDim.x) * kDmBlockThreads;
  SumOf<P> s = dm_sse_thread<P>(tid, stride, pixels, intensity, observed, inv);
  s = acc_block_reduce<P, kDmBlockThreads>(s);
  store_block_sum<P>(s, partial, slot);
}

template <typename P>
__global__ void k_make_trial(RealOf<P>* trial, const RealOf<P>* w, const RealOf<P>* mode, const int* px, const int* py,
                             RealOf<P> offset, int width, int count) {
  const int i = int(blockIdx.x) * kDmBlockThreads + int(threadIdx.x);
  if (i >= count) return;
  const int64_t cell = dm_active_cell(i, px, py, width);
  trial[cell] = dm_mode_step(w[cell], offset, mode[i]);
}

template <typename P>
__global__ void k_apply_mode(RealOf<P>* w, const RealOf<P>* mode, const int* px, const int* py, RealOf<P> offset,
                             int width, int count) {
  const int i = int(blockIdx.x) * kDmBlockThreads + int(threadIdx.x);
  if (i >= count) return;
  const int64_t cell = dm_active_cell(i, px, py, width);
  w[cell] = dm_mode_step(w[cell], offset, mode[i]);
}

void CheckLaunch(const char* step) { CheckCuda(cudaGetLastError(), step); }

unsigned BlocksFor(int64_t count) { return unsigned((count + kDmBlockThreads - 1) / kDmBlockThreads); }

template <typename P>
void ForwardTransform(DmContext& c) {
  if constexpr (P::kPrecision == WFSOLVE_PRECISION_FP64) {
    auto* z = static_cast<cufftDoubleComplex*>(c.fft);
    CheckCufft(cufftExecZ2Z(c.plan, z, z, CUFFT_FORWARD), "cuFFT execution");
  } else {
    auto* z = static_cast<cufftComplex*>(c.fft);
    CheckCufft(cufftExecC2C(c.plan, z, z, CUFFT_FORWARD), "cuFFT execution");
  }
}

// Plane `plane` from the wavefront buffer w into SSE slot `slot`.
template <typename P>
void EvaluatePlane(DmContext& c, int plane, const void* w, int slot) {
  using Real = RealOf<P>;
  using Sum = SumOf<P>;
  const CudaPlane& pl = c.planes[plane];
  auto* fft = static_cast<DmComplex<Real>*>(c.fft);
  auto* flux = static_cast<Sum*>(c.flux);
  auto* partial = static_cast<Sum*>(c.partial_sums);
  Sum* target = static_cast<Sum*>(c.sse_pair) + slot;
  const int64_t n2 = int64_t(c.n) * c.n;
  CheckCuda(cudaMemset(c.fft, 0, size_t(n2) * c.complex_size), "Clear FFT buffer");
  k_fill_pupil_field<P><<<BlocksFor(c.point_count), kDmBlockThreads>>>(
      static_cast<const Real*>(w), static_cast<const int*>(c.bx), static_cast<const int*>(c.by),
      static_cast<const Real*>(c.bu), static_cast<const Real*>(c.bv), static_cast<const Real*>(pl.defocus),
      static_cast<const int*>(c.grid_index), fft, Real(c.wavelength), c.width, c.point_count);
  CheckLaunch("Pupil kernel");
  ForwardTransform<P>(c);
  const int blocks = DmReductionBlocks(c.pixels);
  if constexpr (P::kAtomicBlocks) CheckCuda(cudaMemset(c.flux, 0, sizeof(Sum)), "Clear flux");
  k_resample_intensity_sum<P><<<blocks, kDmBlockThreads>>>(
      fft, static_cast<const int*>(pl.off00), static_cast<const int*>(pl.off10), static_cast<const int*>(pl.off01),
      static_cast<const int*>(pl.off11), static_cast<const Real*>(pl.frac_x), static_cast<const Real*>(pl.frac_y),
      static_cast<Real*>(c.intensity), partial, flux, c.pixels, c.subsamples * c.subsamples);
  CheckLaunch("Intensity kernel");
  if constexpr (!P::kAtomicBlocks) {
    k_finalize<P><<<1, kDmFinalThreads>>>(partial, blocks, flux);
    CheckLaunch("Flux reduction");
  }
  if constexpr (P::kAtomicBlocks) CheckCuda(cudaMemset(target, 0, sizeof(Sum)), "Clear SSE");
  const void* observed = plane == 0 ? c.intra : c.extra;
  k_calc_sse<P><<<blocks, kDmBlockThreads>>>(static_cast<const Real*>(c.intensity), static_cast<const Real*>(observed),
                                             flux, partial, target, c.pixels);
  CheckLaunch("SSE kernel");
  if constexpr (!P::kAtomicBlocks) {
    k_finalize<P><<<1, kDmFinalThreads>>>(partial, blocks, target);
    CheckLaunch("SSE reduction");
  }
}

// The host values of the first `count` SSE slots.
template <typename P>
void ReadSlots(DmContext& c, int count, double* out, const char* step) {
  SumOf<P> slots[2];
  CheckCuda(cudaMemcpy(slots, c.sse_pair, sizeof(SumOf<P>) * size_t(count), cudaMemcpyDeviceToHost), step);
  for (int k = 0; k < count; ++k) out[k] = P::HostValue(slots[k]);
}

template <typename P>
void MakeTrial(DmContext& c, int mode, double offset) {
  using Real = RealOf<P>;
  CheckCuda(cudaMemcpy(c.trial, c.wavefront, size_t(c.pixels) * sizeof(Real), cudaMemcpyDeviceToDevice),
            "Prepare trial wavefront");
  const Real* m = static_cast<const Real*>(c.modes) + int64_t(mode) * c.active_count;
  k_make_trial<P><<<BlocksFor(c.active_count), kDmBlockThreads>>>(
      static_cast<Real*>(c.trial), static_cast<const Real*>(c.wavefront), m, static_cast<const int*>(c.active_x),
      static_cast<const int*>(c.active_y), Real(offset), c.width, c.active_count);
  CheckLaunch("Trial kernel");
}

template <typename P>
void ApplyMode(DmContext& c, int mode, double offset) {
  using Real = RealOf<P>;
  const Real* m = static_cast<const Real*>(c.modes) + int64_t(mode) * c.active_count;
  k_apply_mode<P><<<BlocksFor(c.active_count), kDmBlockThreads>>>(
      static_cast<Real*>(c.wavefront), m, static_cast<const int*>(c.active_x), static_cast<const int*>(c.active_y),
      Real(offset), c.width, c.active_count);
  CheckLaunch("Apply mode kernel");
}

// Runs f with the traits of the context's precision.
template <typename F>
void WithPrecision(const DmContext& c, F&& f) {
  switch (c.precision) {
    case WFSOLVE_PRECISION_FP32: f(DmFp32{}); break;
    case WFSOLVE_PRECISION_FP32ACC: f(DmFp32Acc{}); break;
    case WFSOLVE_PRECISION_FP32NAIVE: f(DmFp32Naive{}); break;
    default: f(DmFp64{}); break;
  }
}

}  // namespace

void EvaluatePairOnDevice(DmContext& ctx, double& intra, double& extra) {
  WithPrecision(ctx, [&](auto p) {
    using P = decltype(p);
    double v[2];
    EvaluatePlane<P>(ctx, 0, ctx.wavefront, 0);
    EvaluatePlane<P>(ctx, 1, ctx.wavefront, 1);
    ReadSlots<P>(ctx, 2, v, "Read SSE pair");
    intra = v[0];
    extra = v[1];
  });
}

void EvaluatePlaneOnDevice(DmContext& ctx, int plane, double& sse) {
  WithPrecision(ctx, [&](auto p) {
    using P = decltype(p);
    EvaluatePlane<P>(ctx, plane, ctx.wavefront, 0);
    ReadSlots<P>(ctx, 1, &sse, "Read SSE");
  });
}

void EvaluateTrialOnDevice(DmContext& ctx, int mode, double offset, double& intra, double& extra) {
  WithPrecision(ctx, [&](auto p) {
    using P = decltype(p);
    double v[2];
    MakeTrial<P>(ctx, mode, offset);
    EvaluatePlane<P>(ctx, 0, ctx.trial, 0);
    EvaluatePlane<P>(ctx, 1, ctx.trial, 1);
    ReadSlots<P>(ctx, 2, v, "Read SSE pair");
    intra = v[0];
    extra = v[1];
  });
}

void ApplyModeOnDevice(DmContext& ctx, int mode, double offset, bool wait) {
  WithPrecision(ctx, [&](auto p) { ApplyMode<decltype(p)>(ctx, mode, offset); });
  if (wait) CheckCuda(cudaDeviceSynchronize(), "Finish mode application");
}
