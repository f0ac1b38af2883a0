// The exported functions of wfsolve_cuda.so. Every export catches everything: no
// exception crosses the boundary, and none changes the floating-point environment.
#include <cuda_runtime_api.h>

#include <cufft.h>
#include <atomic>

#include "gpu/core/WfsErrors.h"
#include "gpu/core/WfsSettings.h"
#include "gpu/core/WfsValidation.h"
#include "gpu/wfsolve_cuda/CudaContext.h"
#include "gpu/wfsolve_cuda/CudaSor.h"
#include "wfsolve_api.h"

namespace {

constexpr const char* kUnknown = "Unknown CUDA error";

// The stored precision (one of 0 to 3). Any thread may set it while another creates a
// context, so it is an atomic: no lock, and no torn or stale read.
std::atomic<int> g_stored_precision{WFSOLVE_PRECISION_FP64};

// Both sources are read again on each call, so a changed setting takes effect at once. A context
// copies the answer when it is created and keeps it for life.
int PrecisionNow() { return CudaPrecisionInForce(EnvValue("RODDIER_GPU_PRECISION"), g_stored_precision.load()); }

// Device discovery of cuda_is_available; throws BackendError.
void DiscoverDevice(char* name, int name_len, double* memory_gib) {
  int count = 0;
  CheckCuda(cudaGetDeviceCount(&count), "CUDA device discovery");
  // A count of zero can arrive with a success code, which CheckCuda lets through, so it needs its
  // own error.
  if (count <= 0) throw BackendError(WFSOLVE_ERR_NO_DEVICE, "No CUDA device");
  cudaDeviceProp prop{};
  CheckCuda(cudaGetDeviceProperties(&prop, 0), "CUDA device properties");
  // Only the major number counts: 5.2 is refused and 6.0 passes. The test comes before the outputs
  // are written, so a refused device leaves name and memory_gib untouched.
  if (prop.major <= 5)
    throw BackendError(WFSOLVE_ERR_DEVICE_UNSUITABLE, "GPU compute capability 6.0 or newer is required");
  CopyTruncated(name, name_len, prop.name);
  if (memory_gib) *memory_gib = double(prop.totalGlobalMem) / kBytesPerGiB;
}

// The 8 x 8 transform of the self test; every resource is released whatever happened.
void SelfTestTransform() {
  cufftHandle plan = 0;
  CheckCufft(cufftPlan2d(&plan, 8, 8, CUFFT_Z2Z), "Self-test plan");
  void* buffer = nullptr;
  // 8 x 8 elements of two doubles are 64 x 16 = 1024 bytes. The transform runs in place, so one
  // buffer serves as input and output.
  int error = cudaMalloc(&buffer, 1024);
  if (error == 0) error = cudaMemset(buffer, 0, 1024);
  const char* step = "Self-test allocation";
  // Results are kept in error and fft_result instead of being thrown at once, because a throw here
  // would skip the release of the buffer and the plan.
  int fft_result = 0;
  if (error == 0) {
    fft_result = cufftExecZ2Z(plan, static_cast<cufftDoubleComplex*>(buffer), static_cast<cufftDoubleComplex*>(buffer),
                              CUFFT_FORWARD);
    if (fft_result == 0) {
      // The transform runs asynchronously, so a failure on the device may show only at this wait.
      // The step text changes here so that the message names the wait and not the allocation.
      error = cudaDeviceSynchronize();
      step = "Self-test synchronization";
    }
  }
  if (buffer) cudaFree(buffer);
  cufftDestroy(plan);
  // After a failed allocation fft_result is still 0, so this check passes and the next one reports
  // the allocation error. Both come after the release because they throw.
  CheckCufft(fft_result, "Self-test FFT");
  CheckCuda(error, step);
}

// Serves both cuda_destroy_context and CreateDmContext. The resources go first, since their
// handles are stored in the object being deleted.
void DestroyContext(DmContext* ctx) {
  ReleaseContextResources(*ctx);
  delete ctx;
}

}  // namespace

// Has external linkage so that the multi-plane context in MpExports.cpp follows the same precision
// setting as the contexts made here.
int CudaPrecisionForSolve() { return PrecisionNow(); }

extern "C" {

WFSOLVE_EXPORT int cuda_get_abi_version(void) { return WFSOLVE_CUDA_ABI_VERSION; }

WFSOLVE_EXPORT int cuda_get_last_error(DmContext* ctx, char* buffer, int buffer_len) {
  return CopyLastError(ctx, buffer, buffer_len);
}

WFSOLVE_EXPORT int cuda_is_available(char* name, int name_len, double* memory_gib) {
  RecordSuccess(nullptr);
  return GuardedCall(nullptr, kUnknown, [&] { DiscoverDevice(name, name_len, memory_gib); }) ? 1 : 0;
}

WFSOLVE_EXPORT int cuda_self_test(char* name, int name_len, double* memory_gib) {
  // This call also fills name and memory_gib, so they may hold valid values even when the
  // transform then fails and the result is 0.
  if (!cuda_is_available(name, name_len, memory_gib)) return 0;
  if (!GuardedCall(nullptr, kUnknown, [] { SelfTestTransform(); })) return 0;
  RecordSuccess(nullptr);
  return 1;
}

WFSOLVE_EXPORT int cuda_get_precision_support(void) { return WFSOLVE_SUPPORT_FP64 | WFSOLVE_SUPPORT_FP32; }

WFSOLVE_EXPORT int cuda_set_precision(int precision) {
  // A refused value returns 0 and leaves the stored precision as it was.
  if (!CudaAcceptsPrecision(precision)) return 0;
  g_stored_precision.store(precision);
  return 1;
}

// The environment setting takes part too, so the answer need not equal the value last given to
// cuda_set_precision.
WFSOLVE_EXPORT int cuda_get_precision(void) { return PrecisionNow(); }

WFSOLVE_EXPORT int cuda_get_memory_info(double* free_mib, double* total_mib) {
  if (!MemoryInfoPointers(free_mib, total_mib)) return 0;
  // The query writes to locals, so the caller's values change only after it has succeeded.
  size_t free_bytes = 0, total_bytes = 0;
  if (!GuardedCall(nullptr, kUnknown, [&] { CheckCuda(cudaMemGetInfo(&free_bytes, &total_bytes), "cudaMemGetInfo"); }))
    return 0;
  *free_mib = double(free_bytes) / kBytesPerMiB;
  *total_mib = double(total_bytes) / kBytesPerMiB;
  RecordSuccess(nullptr);
  return 1;
}

WFSOLVE_EXPORT DmContext* cuda_create_context(int n, int width, int height, int point_count, double wavelength) {
  return CreateDmContext<DmContext>(
      n, width, height, point_count, wavelength, false, kUnknown,
      [](DmContext& ctx) {
        // Precision and element sizes must be stored before the allocation, which receives nothing
        // but the context.
        ctx.precision = PrecisionNow();
        ctx.real_size = ctx.precision == WFSOLVE_PRECISION_FP64 ? 8 : 4;
        ctx.complex_size = 2 * ctx.real_size;
        // Sums stay in double except in the naive mode. FP64 gives sizes 8, 16 and 8 for real,
        // complex and sum, FP32NAIVE gives 4, 8 and 4, and the other modes give 4, 8 and 8.
        ctx.sum_size = ctx.precision == WFSOLVE_PRECISION_FP32NAIVE ? 4 : 8;
        AllocateContextResources(ctx);
      },
      DestroyContext);
}

WFSOLVE_EXPORT void cuda_destroy_context(DmContext* ctx) {
  if (ctx) DestroyContext(ctx);
}

WFSOLVE_EXPORT int cuda_get_context_memory(DmContext* ctx, double* context_mib, double* fft_work_mib) {
  if (!ContextMemoryPointers(ctx, context_mib, fft_work_mib)) return 0;
  const ContextSizes s = SizesOf(*ctx);
  size_t work = 0;
  // A missing plan or a failed size query counts as zero work memory and does not fail the call.
  if (!ctx->plan_valid || cufftGetSize(ctx->plan, &work) != CUFFT_SUCCESS) work = 0;
  *context_mib = CudaContextBytes(s) / kBytesPerMiB;
  *fft_work_mib = double(work) / kBytesPerMiB;
  RecordSuccess(&ctx->error);
  return 1;
}

}  // extern "C"
