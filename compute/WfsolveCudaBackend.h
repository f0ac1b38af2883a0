// The solver library of the GPU compute libraries (wfsolve_cuda.so, CUDA, or
// wfsolve_vulcan.so, Vulkan; both export the same interface): found once per
// process at the first question that needs it (never at start-up), loaded,
// verified (interface version 2 and the library's self test), bound, given the
// program's GPU precision, and asked every question about the compute backend.
//
// A library that is missing, of another version or failing its self test is
// never fatal: it is unloaded, the reason is kept, and every user computes on
// the CPU. Nothing here raises.
//
// Discovery: WFSOLVE_CUDA_LIBRARY (non-empty: the only file tried), else
// wfsolve_cuda.so then wfsolve_vulcan.so from the folder "dll" beside the program
// when either lies there, else from the program's own folder.
#pragma once

#include <string>

#include "compute/FpuExceptions.h"
#include "wfsolve_api.h"

// Backend kinds.
constexpr int BackendKindNone = 0;
constexpr int BackendKindCuda = 1;
constexpr int BackendKindVulkan = 2;

// The bound cuda_ entry points. The first 17 are required (present whenever a
// library is loaded); the last 6 are optional and may be null. The three
// precision functions are all present or all null.
struct TWfsolveCudaEntryPoints {
  PFN_cuda_get_abi_version cuda_get_abi_version = nullptr;
  PFN_cuda_is_available cuda_is_available = nullptr;
  PFN_cuda_self_test cuda_self_test = nullptr;
  PFN_cuda_get_last_error cuda_get_last_error = nullptr;
  PFN_cuda_create_context cuda_create_context = nullptr;
  PFN_cuda_destroy_context cuda_destroy_context = nullptr;
  PFN_cuda_set_pupil_geometry cuda_set_pupil_geometry = nullptr;
  PFN_cuda_set_plane_params cuda_set_plane_params = nullptr;
  PFN_cuda_set_observed_images cuda_set_observed_images = nullptr;
  PFN_cuda_set_active_pixels cuda_set_active_pixels = nullptr;
  PFN_cuda_upload_modes cuda_upload_modes = nullptr;
  PFN_cuda_set_wavefront cuda_set_wavefront = nullptr;
  PFN_cuda_get_wavefront cuda_get_wavefront = nullptr;
  PFN_cuda_evaluate_current cuda_evaluate_current = nullptr;
  PFN_cuda_evaluate_trial_offset cuda_evaluate_trial_offset = nullptr;
  PFN_cuda_apply_mode_offset cuda_apply_mode_offset = nullptr;
  PFN_cuda_optimize cuda_optimize = nullptr;
  PFN_cuda_get_precision_support cuda_get_precision_support = nullptr;
  PFN_cuda_set_precision cuda_set_precision = nullptr;
  PFN_cuda_get_precision cuda_get_precision = nullptr;
  PFN_cuda_set_pixel_subsamples cuda_set_pixel_subsamples = nullptr;
  PFN_cuda_get_memory_info cuda_get_memory_info = nullptr;
  PFN_cuda_get_context_memory cuda_get_context_memory = nullptr;
};

// On the first call runs the discovery and applies the precision setting. True
// when a library is loaded; otherwise false with the reason.
bool EnsureBackend(std::string& errorText);
// The loaded library's module handle (for binding its other families), or null;
// the path it was loaded from, or "". Both only when EnsureBackend succeeds.
void* BackendModuleHandle();
std::string BackendLibraryPath();
// The bound entry points when EnsureBackend succeeds, else null. They stay valid
// until the program's units end. Every call through them must be bracketed by
// TMaskedFpuExceptions.
const TWfsolveCudaEntryPoints* BackendEntryPoints();
// The last error of Context (null: the calling thread's), or "Unknown CUDA
// backend error." when there is none or the function is not bound.
std::string BackendLastError(DmContext* context);

// Precision-support mask (bit 0 FP64, bit 1 FP32): 0 without a library, 1 when the
// library has no precision functions. Does not trigger discovery.
int BackendPrecisionSupport();
// RODDIER_GPU_PRECISION in lower case: "fp64" 0; "fp32", "fp32acc", "fp32naive" 1;
// anything else false.
bool PrecisionFromEnvironment(int& precision);
// The environment's precision, else the program's setting.
int RequestedGpuPrecision();
// Stores the program's setting (0 FP64, 1 FP32) and applies it to a loaded
// library; never triggers discovery.
void SetRequestedGpuPrecision(int precision);
// cuda_set_precision(1) when the setting is FP32 and the library supports FP32,
// else cuda_set_precision(0); nothing without a library or precision functions.
void ApplyBackendPrecision();
// 0 when RODDIER_FORCE_CPU is "1" or no library is usable, else the support mask.
int UsableBackendPrecisionSupport();
// A usable GPU without FP64 while FP64 is requested.
bool GpuLacksRequestedFP64();
// 0 (CPU), 1 (CUDA) or 2 (Vulkan): the backend the program's GPU paths use.
int ActiveBackendKind();
// -1 on the CPU; else the library's precision in force (0 without the function).
int ActiveGpuPrecision();
// "FP32", "FP32ACC", "FP32NAIVE" or "FP64".
std::string GpuPrecisionName();
// "GPU (CUDA), FP64", "GPU (Vulkan), FP32", ... or "CPU (libfftw3), FP64".
std::string ComputeModeText();
// "CUDA", "Vulkan" or "CPU".
std::string GpuBackendName();
// The device self test for status displays and the GPU checks of the fits.
bool GpuSelfTest(std::string& deviceText, double& memoryGiB, std::string& reason);
// Device memory in MiB (free -1 and total 0 first); false without a loaded
// library or its memory function. Does not trigger discovery.
bool GpuMemoryInfo(double& freeMiB, double& totalMiB);
// Unloads the library and forgets the discovery (the unit's end).
void ResetBackend();
