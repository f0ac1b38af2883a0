// The exported functions of kelvo_gpu_cuda.so: two-dimensional double-complex FFTs on
// cuFFT with one cached plan, serialised by one process-wide lock. No exception leaves
// an export; failures are kept as a code and a message per calling thread.
#include <cuda_runtime_api.h>
#include <cufft.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "gpu/core/WfsErrors.h"
#include "gpu/kelvo_gpu_cuda/KelvoGpuKernels.h"
#include "gpu/kelvo_gpu_cuda/KelvoGpuMath.h"
#include "kelvo_gpu_api.h"

namespace {

// Code 0 with an empty message means no failure.
struct GpuFftError {
  int code = 0;
  std::string message;
};

// Each calling thread owns one record, built on its first use, so reading or writing it needs no
// lock.
GpuFftError& ThreadError() {
  static thread_local GpuFftError e;
  return e;
}

// Runs first in the body of each guarded export, so that a failure left by an earlier call is not
// reported again.
void Reset() {
  ThreadError().code = 0;
  ThreadError().message.clear();
}

// A failure already recorded in the thread's record.
struct Failed {};

// The record is written before the throw because Failed carries nothing; Guarded reads the code
// back from it.
[[noreturn]] void Fail(int code, const std::string& message) {
  ThreadError().code = code;
  ThreadError().message = message;
  throw Failed{};
}

void CheckCuda(int error, const char* step) {
  if (error == 0) return;
  char buf[256];
  std::snprintf(buf, sizeof buf, "%s: %s", step, cudaGetErrorString(static_cast<cudaError_t>(error)));
  Fail(KG_ERR_CUDA_BASE + error, buf);
}

void CheckCufft(int result, const char* step) {
  if (result == 0) return;
  char buf[128];
  std::snprintf(buf, sizeof buf, "%s: cuFFT error %d", step, result);
  Fail(KG_ERR_CUFFT_BASE + result, buf);
}

// The plan and buffers of the last grid size.
struct FftPlanCache {
  // The sizes count only while plan_valid is set. window and z0 stay null until the first
  // projection at this size.
  int nx = 0, ny = 0;
  cufftHandle plan = 0;
  bool plan_valid = false;
  KgComplex* data = nullptr;
  KgComplex* window = nullptr;
  KgComplex* z0 = nullptr;
};

// Guards g_cache and the device work on its buffers. It is held from upload to download, since
// another thread could otherwise overwrite data or destroy the plan in between.
std::mutex g_lock;
FftPlanCache g_cache;

// Each factor is widened before multiplying: 65536 x 65536 elements would already overflow a
// 32-bit int.
size_t Bytes(int nx, int ny) { return size_t(nx) * size_t(ny) * sizeof(KgComplex); }

// The caller holds g_lock. A repeated size returns at once and keeps the projection buffers too.
void PreparePlan(int nx, int ny) {
  FftPlanCache& c = g_cache;
  if (c.plan_valid && c.nx == nx && c.ny == ny) return;
  // The old size is released before the new one is allocated, so the two never occupy device
  // memory together.
  if (c.plan_valid) cufftDestroy(c.plan);
  for (KgComplex** p : {&c.data, &c.window, &c.z0}) {
    if (*p) cudaFree(*p);
    *p = nullptr;
  }
  // Clears the handle and sizes before anything below can throw, so a failure leaves an empty
  // cache and the next call builds afresh.
  c = FftPlanCache{};
  CheckCuda(cudaMalloc(reinterpret_cast<void**>(&c.data), Bytes(nx, ny)), "cudaMalloc");
  // cuFFT takes the slowest dimension first and x runs fastest in memory, hence ny before nx: a 12
  // x 10 grid is planned as (10, 12).
  const cufftResult r = cufftPlan2d(&c.plan, ny, nx, CUFFT_Z2Z);
  if (r != CUFFT_SUCCESS) {
    cudaFree(c.data);
    c.data = nullptr;
    CheckCufft(r, "cufftPlan2d");
  }
  // Set only once buffer and plan both exist, so the early return above cannot match a half-built
  // entry.
  c.plan_valid = true;
  c.nx = nx;
  c.ny = ny;
}

cufftDoubleComplex* Device(KgComplex* p) { return reinterpret_cast<cufftDoubleComplex*>(p); }

// Steps 3 to 6 of a transform on the cached plan (lock held by the caller).
void TransformLocked(int nx, int ny, int inverse, KgComplex* data) {
  PreparePlan(nx, ny);
  FftPlanCache& c = g_cache;
  CheckCuda(cudaMemcpy(c.data, data, Bytes(nx, ny), cudaMemcpyHostToDevice), "upload");
  CheckCufft(cufftExecZ2Z(c.plan, Device(c.data), Device(c.data), inverse ? CUFFT_INVERSE : CUFFT_FORWARD),
             "cufftExecZ2Z");
  // cuFFT leaves the inverse unnormalised: a 12 x 10 round trip multiplies by 120, which the
  // factor 1/120 undoes. Forward results stay unscaled.
  if (inverse) CheckCuda(LaunchScale(c.data, uint64_t(nx) * uint64_t(ny), 1.0 / (double(ny) * double(nx))), "scale");
  CheckCuda(cudaMemcpy(data, c.data, Bytes(nx, ny), cudaMemcpyDeviceToHost), "download");
}

// Runs body; a recorded failure returns its code, any other exception -1 "unknown error".
template <typename Body>
int Guarded(Body&& body) {
  // Unwinding releases a lock taken inside body before a handler runs, so a failed call does not
  // leave g_lock held.
  try {
    body();
    return 0;
  } catch (const Failed&) {
    return ThreadError().code;
  } catch (...) {
    ThreadError().code = KG_ERR_UNKNOWN;
    ThreadError().message = "unknown error";
    return KG_ERR_UNKNOWN;
  }
}

}  // namespace

extern "C" {

KELVO_GPU_EXPORT int kg_abi_version(void) { return KELVO_GPU_ABI_VERSION; }

KELVO_GPU_EXPORT int kg_fft_supported(int n) { return n > 0 ? 1 : 0; }

KELVO_GPU_EXPORT int kg_get_precision(void) { return KG_PRECISION_FP64; }

// The setting is ignored because the plan is always double complex (CUFFT_Z2Z).
KELVO_GPU_EXPORT void kg_set_precision(int) {}

// Must be called on the thread whose call failed and before its next guarded call. Reading does
// not clear the record.
KELVO_GPU_EXPORT int kg_last_error(char* buffer, int length) {
  try {
    CopyTruncated(buffer, length, ThreadError().message.c_str());
  } catch (...) {
  }
  return ThreadError().code;
}

KELVO_GPU_EXPORT int kg_fft2d(int nx, int ny, int inverse, KgComplex* data) {
  return Guarded([&] {
    Reset();
    if (nx < 1 || ny < 1 || !data) Fail(KG_ERR_BAD_ARGUMENTS, "kg_fft2d: bad arguments");
    std::lock_guard<std::mutex> lock(g_lock);
    TransformLocked(nx, ny, inverse, data);
  });
}

KELVO_GPU_EXPORT int kg_fft_project(int nx, int ny, int iterations, int flags, KgComplex* z, const double* window,
                                    const KgComplex* z0, const uint8_t* mask) {
  return Guarded([&] {
    Reset();
    if (nx < 1 || ny < 1 || iterations < 0 || !z || !window || (mask && !z0))
      Fail(KG_ERR_BAD_ARGUMENTS, "kg_fft_project: bad arguments");
    if (iterations == 0) return;
    // Packing is host work on local vectors, so it is done before the lock and does not hold up
    // other threads.
    std::vector<KgComplex> w, p;
    PackProjection(nx, ny, window, z0, mask, w, p);
    std::lock_guard<std::mutex> lock(g_lock);
    PreparePlan(nx, ny);
    FftPlanCache& c = g_cache;
    const size_t bytes = Bytes(nx, ny);
    const uint64_t count = uint64_t(nx) * uint64_t(ny);
    // Allocated on first need, so plain transforms do not pay for them, and kept for later
    // projections of the same size.
    if (!c.window) CheckCuda(cudaMalloc(reinterpret_cast<void**>(&c.window), bytes), "cudaMalloc Q");
    if (!c.z0) CheckCuda(cudaMalloc(reinterpret_cast<void**>(&c.z0), bytes), "cudaMalloc P");
    CheckCuda(cudaMemcpy(c.data, z, bytes, cudaMemcpyHostToDevice), "upload z");
    CheckCuda(cudaMemcpy(c.window, w.data(), bytes, cudaMemcpyHostToDevice), "upload window");
    CheckCuda(cudaMemcpy(c.z0, p.data(), bytes, cudaMemcpyHostToDevice), "upload z0");
    // Holds the first kernel launch failure. Later launches are then skipped, and the check after
    // the loop throws before the download, leaving the caller's z unchanged.
    int launch = 0;
    for (int j = 1; j <= iterations; ++j) {
      CheckCufft(cufftExecZ2Z(c.plan, Device(c.data), Device(c.data), CUFFT_FORWARD), "cufftExecZ2Z");
      if (!launch) launch = LaunchWindow(c.data, c.window, count);
      CheckCufft(cufftExecZ2Z(c.plan, Device(c.data), Device(c.data), CUFFT_INVERSE), "cufftExecZ2Z");
      // With the flag set, 3 iterations make 3 windowed round trips but only 2 projections.
      if (j == iterations && (flags & KG_PROJECT_SKIP_LAST_PROJECTION)) break;
      if (!launch) launch = LaunchProject(c.data, c.window, c.z0, count, flags & KG_PROJECT_REAL_OUTSIDE_MASK);
    }
    CheckCuda(launch, "kg_fft_project kernels");
    CheckCuda(cudaMemcpy(z, c.data, bytes, cudaMemcpyDeviceToHost), "download");
  });
}

// Returns 1 for a pass and 0 for a failure, unlike the other guarded exports; the error code
// itself stays in the thread's record.
KELVO_GPU_EXPORT int kg_self_test(char* name, int length, double* memory_gib) {
  const int code = Guarded([&] {
    Reset();
    int count = 0;
    if (cudaGetDeviceCount(&count) != cudaSuccess || count <= 0) Fail(KG_ERR_NO_DEVICE, "no CUDA device");
    cudaDeviceProp prop{};
    CheckCuda(cudaGetDeviceProperties(&prop, 0), "cudaGetDeviceProperties");
    // Unequal sides let the comparison catch swapped axes, and 120 points keep the direct DFT at
    // 14400 terms.
    const int nx = 12, ny = 10;
    const std::vector<KgComplex> signal = SelfTestSignal(nx, ny);
    std::vector<KgComplex> fft = signal;
    {
      // The lock covers only the transform, not the slow host DFT. The cached plan is now the 12 x
      // 10 one, so another size is planned again.
      std::lock_guard<std::mutex> lock(g_lock);
      TransformLocked(nx, ny, 0, fft.data());
    }
    if (DftRelativeError(signal, fft, nx, ny) > 1e-12) Fail(KG_ERR_SELF_TEST, "FFT self test failed");
    char text[512];
    std::snprintf(text, sizeof text, "%s (CUDA, FP64)", prop.name);
    CopyTruncated(name, length, text);
    if (memory_gib) *memory_gib = double(prop.totalGlobalMem) / 1073741824.0;
  });
  return code == 0 ? 1 : 0;
}

}  // extern "C"
