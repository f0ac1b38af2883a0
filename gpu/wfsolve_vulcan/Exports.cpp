// The exported functions of wfsolve_vulcan.so. Every export catches everything: no
// exception crosses the boundary, and none changes the floating-point environment.
#include <cstring>
#include <string>

#include "gpu/core/WfsErrors.h"
#include "gpu/core/WfsSettings.h"
#include "gpu/core/WfsValidation.h"
#include "gpu/wfsolve_vulcan/FftEngine.h"
#include "gpu/wfsolve_vulcan/VulkanContext.h"
#include "gpu/wfsolve_vulcan/VulkanRuntime.h"
#include "wfsolve_api.h"

namespace {

constexpr const char* kUnknown = "Unknown Vulkan error";

// The runtime, or null when it cannot start (the answer of the precision questions).
VulkanRuntime* RuntimeOrNull() {
  try {
    // A failure is dropped here without being recorded, so the precision questions do not replace
    // the last error message.
    return &GetRuntime();
  } catch (...) {
    return nullptr;
  }
}

void DestroyContext(DmContext* ctx) {
  // An exception from the release is swallowed so that the delete below is still reached and
  // nothing escapes through cuda_destroy_context.
  try {
    ReleaseContextResources(*ctx);
  } catch (...) {
  }
  delete ctx;
}

}  // namespace

extern "C" {

WFSOLVE_EXPORT int cuda_get_abi_version(void) { return WFSOLVE_CUDA_ABI_VERSION; }

WFSOLVE_EXPORT int cuda_get_last_error(DmContext* ctx, char* buffer, int buffer_len) {
  return CopyLastError(ctx, buffer, buffer_len);
}

WFSOLVE_EXPORT int cuda_is_available(char* name, int name_len, double* memory_gib) {
  RecordSuccess(nullptr);
  return GuardedCall(nullptr, kUnknown,
                     [&] {
                       VulkanRuntime& rt = GetRuntime();
                       // The suffix shows the caller which backend answered, as the CUDA library
                       // reports the bare device name.
                       const std::string text = rt.device_name + " [Vulkan]";
                       CopyTruncated(name, name_len, text.c_str());
                       if (memory_gib) *memory_gib = rt.device_local_gib;
                     })
             ? 1
             : 0;
}

WFSOLVE_EXPORT int cuda_self_test(char* name, int name_len, double* memory_gib) {
  if (!cuda_is_available(name, name_len, memory_gib)) return 0;
  // The test can fail in two ways: an exception, which GuardedCall turns into a 0 result, or a
  // transform that runs but gives wrong numbers, which leaves this false and gets its own error
  // code below.
  bool right = false;
  if (!GuardedCall(nullptr, kUnknown, [&] { right = FftSelfTest(GetRuntime()); })) return 0;
  if (!right) {
    RecordCode(nullptr, WFSOLVE_ERR_FFT_SELF_TEST);
    return 0;
  }
  RecordSuccess(nullptr);
  return 1;
}

WFSOLVE_EXPORT int cuda_get_precision_support(void) {
  VulkanRuntime* rt = RuntimeOrNull();
  if (!rt) return 0;
  // Single precision is offered whenever the runtime starts, and double only if the device
  // supports it. Without a runtime the answer is 0, meaning no support.
  return WFSOLVE_SUPPORT_FP32 | (rt->fp64 ? WFSOLVE_SUPPORT_FP64 : 0);
}

WFSOLVE_EXPORT int cuda_set_precision(int precision) {
  // Single precision is stored without starting the runtime, so this succeeds even before a device
  // has been found.
  if (precision == WFSOLVE_PRECISION_FP32) {
    StorePrecision(precision);
    return 1;
  }
  if (precision != WFSOLVE_PRECISION_FP64) return 0;
  // Whether double is possible is known only from the device, so this branch needs a running
  // runtime. If there is none, or it lacks fp64, the stored precision stays unchanged.
  VulkanRuntime* rt = RuntimeOrNull();
  if (!rt || !VulkanAcceptsPrecision(precision, rt->fp64)) return 0;
  StorePrecision(precision);
  return 1;
}

WFSOLVE_EXPORT int cuda_get_precision(void) {
  VulkanRuntime* rt = RuntimeOrNull();
  return rt ? PrecisionInForce(*rt) : 0;
}

WFSOLVE_EXPORT int cuda_get_memory_info(double* free_mib, double* total_mib) {
  if (!MemoryInfoPointers(free_mib, total_mib)) return 0;
  // Has its own handlers in place of GuardedCall, so that every failure is recorded as
  // WFSOLVE_ERR_MEMORY_QUERY whatever was thrown. An exception with an empty text gets the general
  // message.
  try {
    MemoryInfo(GetRuntime(), free_mib, total_mib);
  } catch (const std::exception& e) {
    RecordFailure(nullptr, WFSOLVE_ERR_MEMORY_QUERY, *e.what() ? e.what() : kUnknown);
    return 0;
  } catch (...) {
    RecordFailure(nullptr, WFSOLVE_ERR_MEMORY_QUERY, kUnknown);
    return 0;
  }
  RecordSuccess(nullptr);
  return 1;
}

WFSOLVE_EXPORT DmContext* cuda_create_context(int n, int width, int height, int point_count, double wavelength) {
  return CreateDmContext<DmContext>(
      n, width, height, point_count, wavelength, true, kUnknown,
      [](DmContext& ctx) {
        VulkanRuntime& rt = GetRuntime();
        // Fixed for the life of the context; a later cuda_set_precision affects only contexts
        // created after it.
        ctx.precision = PrecisionInForce(rt);
        ctx.real_size = ctx.precision == WFSOLVE_PRECISION_FP64 ? 8 : 4;
        // Checked before any allocation, so a double-precision context is refused with a clear
        // code on a device without fp64.
        if (ctx.precision == WFSOLVE_PRECISION_FP64 && !rt.fp64)
          throw wv::Error(WFSOLVE_ERR_NO_FP64, BackendErrorText(WFSOLVE_ERR_NO_FP64));
        AllocateContextResources(ctx, rt);
      },
      DestroyContext);
}

WFSOLVE_EXPORT void cuda_destroy_context(DmContext* ctx) {
  if (ctx) DestroyContext(ctx);
}

WFSOLVE_EXPORT int cuda_get_context_memory(DmContext* ctx, double* context_mib, double* fft_work_mib) {
  if (!ContextMemoryPointers(ctx, context_mib, fft_work_mib)) return 0;
  // Both figures are computed from the stored sizes, without asking the device.
  const ContextSizes sizes = SizesOf(*ctx);
  *context_mib = VulkanContextBytes(sizes) / kBytesPerMiB;
  *fft_work_mib = VulkanFftWorkBytes(sizes) / kBytesPerMiB;
  RecordSuccess(&ctx->error);
  return 1;
}

}  // extern "C"
