/*
 * Finds, loads and checks the GPU solver library, keeps its entry points, and answers which device
 * and precision are in effect. The first question that passes through EnsuredState runs the
 * discovery, and its result, good or bad, stays until ResetBackend. Functions ending in Locked
 * expect the caller to hold gBackendLock, which is not recursive. TBackendState carries a copy of
 * the entry points out of the lock, so that status functions can call the library after leaving
 * it.
 */
#include "compute/WfsolveCudaBackend.h"

#include <atomic>
#include <exception>
#include <mutex>

#include "compute/GpuLibraryLoader.h"
#include "compute/SorGpuExtension.h"
#include "imaging/ConfigPaths.h"
#include "imaging/EnvSettings.h"
#include "imaging/FftService.h"
#include "imaging/ProgramUnits.h"
#include "imaging/TextFormat.h"

namespace {

// The backend lock guards discovery, loading, binding, the precision setting and
// unloading. Library queries of the status functions run after it is left.
std::mutex gBackendLock;
// Also true after a failed search, so the files are not tried again at each question; gError keeps
// the reason.
bool gDiscovered = false;
int gKind = BackendKindNone;
std::string gPath;
std::string gError;
void* gModule = nullptr;
// Pointers into gModule; UnloadLocked empties the table together with the handle.
TWfsolveCudaEntryPoints gApi;
// Atomic because RequestedGpuPrecision reads it without the lock. ResetBackend leaves it alone, so
// the choice carries over to the next library loaded.
std::atomic<int> gPrecisionSetting{WFSOLVE_PRECISION_FP32};
std::atomic<bool> gShutdownRegistered{false};

const char* const kUnknownError = "Unknown CUDA backend error.";
const char* const kNoFP64 = "the GPU has no FP64 (GPU precision FP32 would use it)";

bool ForceCpu() { return EnvIsOne("RODDIER_FORCE_CPU"); }

// The result is not empty, whatever the library answers. LoadOneFile depends on this: there an
// empty text means success, and a failed self test without a message would pass as a loaded
// library.
std::string LastErrorOf(const TWfsolveCudaEntryPoints& api, DmContext* context) {
  if (!api.cuda_get_last_error) return kUnknownError;
  char buffer[WFSOLVE_LAST_ERROR_BUFFER] = {};
  CallMasked(api.cuda_get_last_error, context, buffer, static_cast<int>(sizeof buffer));
  std::string text = BufferText(buffer, sizeof buffer);
  return text.empty() ? std::string(kUnknownError) : text;
}

// Binds the exports of module into api; "" on success, else the reason.
std::string BindExports(void* module, TWfsolveCudaEntryPoints& api) {
  api = TWfsolveCudaEntryPoints{};
// The one name gives the table member, the function type and the export string. The first missing
// export empties the table again and returns, for example, "Missing CUDA export: cuda_optimize",
// so no half-filled table is left.
#define SK_REQUIRED(name)                                   \
  if (!(api.name = GpuExport<PFN_##name>(module, #name))) { \
    api = TWfsolveCudaEntryPoints{};                        \
    return "Missing CUDA export: " #name;                   \
  }
  SK_REQUIRED(cuda_get_abi_version)
  SK_REQUIRED(cuda_is_available)
  SK_REQUIRED(cuda_self_test)
  SK_REQUIRED(cuda_get_last_error)
  SK_REQUIRED(cuda_create_context)
  SK_REQUIRED(cuda_destroy_context)
  SK_REQUIRED(cuda_set_pupil_geometry)
  SK_REQUIRED(cuda_set_plane_params)
  SK_REQUIRED(cuda_set_observed_images)
  SK_REQUIRED(cuda_set_active_pixels)
  SK_REQUIRED(cuda_upload_modes)
  SK_REQUIRED(cuda_set_wavefront)
  SK_REQUIRED(cuda_get_wavefront)
  SK_REQUIRED(cuda_evaluate_current)
  SK_REQUIRED(cuda_evaluate_trial_offset)
  SK_REQUIRED(cuda_apply_mode_offset)
  SK_REQUIRED(cuda_optimize)
#undef SK_REQUIRED
  if (CallMasked(api.cuda_get_abi_version) != WFSOLVE_CUDA_ABI_VERSION) {
    api = TWfsolveCudaEntryPoints{};
    return "Unsupported Wfsolve CUDA ABI version.";
  }
// A missing optional export leaves a null member and is no error; it has to be tested before a
// call.
#define SK_OPTIONAL(name) api.name = GpuExport<PFN_##name>(module, #name);
  SK_OPTIONAL(cuda_get_precision_support)
  SK_OPTIONAL(cuda_set_precision)
  SK_OPTIONAL(cuda_get_precision)
  SK_OPTIONAL(cuda_set_pixel_subsamples)
  SK_OPTIONAL(cuda_get_memory_info)
  SK_OPTIONAL(cuda_get_context_memory)
#undef SK_OPTIONAL
  // The precision functions count only as a set.
  if (!api.cuda_get_precision_support || !api.cuda_set_precision || !api.cuda_get_precision) {
    // A library with only some of the three is treated as one with none, and
    // PrecisionSupportLocked then reports FP64 alone.
    api.cuda_get_precision_support = nullptr;
    api.cuda_set_precision = nullptr;
    api.cuda_get_precision = nullptr;
  }
  return std::string();
}

// The SOR binding goes too, because it holds a pointer into the same library. A later load could
// get the same handle value, and the old entry would then look valid. gSorLock is taken inside
// gBackendLock here, so code holding gSorLock must not call into the backend.
void UnloadLocked() {
  FreeGpuLibrary(gModule);
  gModule = nullptr;
  gApi = TWfsolveCudaEntryPoints{};
  ClearSorExtensionBinding();
}

// Loads, binds and self-tests one file (backend lock held). "" on success, else
// the load error; after a failure nothing stays loaded.
std::string LoadOneFile(const std::string& path) {
  std::string error;
  TMaskedFpuExceptions masked;
  try {
    std::string loaderMessage;
    gModule = LoadGpuLibrary(path, loaderMessage);
    if (!gModule) return "library not found or not loadable: " + path + " (" + loaderMessage + ")";
    error = BindExports(gModule, gApi);
    if (error.empty()) {
      char name[256] = {};
      double memory = 0.0;
      // The self test answers 0 for failure. Its message is fetched here, while the library is
      // still loaded.
      if (CallMasked(gApi.cuda_self_test, name, static_cast<int>(sizeof name), &memory) == 0)
        error = LastErrorOf(gApi, nullptr);
    }
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = kUnknownError;
  }
  if (!error.empty()) UnloadLocked();
  return error;
}

// Used only for a library named by the environment. The folder is ignored: "/opt/vulcan/solver.so"
// counts as CUDA, "/opt/WFSOLVE_VULCAN.so" as Vulkan.
int KindFromFileName(const std::string& path) {
  return LowerCase(ExtractFileName(path)).find("vulcan") != std::string::npos ? BackendKindVulkan : BackendKindCuda;
}

// The flag is cleared so that a discovery after the shutdown registers the step again.
void EndBackendUnit() {
  ResetBackend();
  gShutdownRegistered.store(false);
}

void RegisterBackendShutdown() {
  // Setting and reading the flag in one step lets only the first caller register.
  if (gShutdownRegistered.exchange(true)) return;
  // The FFT plans go after the solver library: their step must be registered first.
  RegisterFFTServiceShutdown();
  AddImagingFinaliseStep(EndBackendUnit);
}

// Backend lock held.
void DiscoverLocked() {
  gDiscovered = true;
  gKind = BackendKindNone;
  gPath.clear();
  gError.clear();
  RegisterBackendShutdown();
  const std::string named = EnvString("WFSOLVE_CUDA_LIBRARY");
  // A named library replaces the search: if it fails, nothing else is tried and gError carries the
  // variable's name.
  if (!named.empty()) {
    const std::string error = LoadOneFile(named);
    if (error.empty()) {
      gKind = KindFromFileName(named);
      gPath = named;
    } else {
      gError = "WFSOLVE_CUDA_LIBRARY: " + error;
    }
    return;
  }
  const std::string cudaName = std::string("wfsolve_cuda") + GpuLibrarySuffix;
  const std::string vulkanName = std::string("wfsolve_vulcan") + GpuLibrarySuffix;
  const std::string programDir = GpuLibraryProgramDirectory();
  const std::string dllDir = programDir + "dll/";
  // dlopen takes full paths, so the libraries' own dependencies beside them are
  // found through their run paths; no search folder needs setting.
  const std::string searchDir = FileExists(dllDir + cudaName) || FileExists(dllDir + vulkanName) ? dllDir : programDir;
  // Without the NVIDIA driver's device nodes the CUDA library could only fail
  // its device discovery; it is not mapped at all then.
  const bool cudaPossible = CudaDeviceNodesPresent() || !FileExists(searchDir + cudaName);
  // A missing file also counts as possible, so that LoadOneFile reports the file it did not find
  // and not a missing device.
  const std::string cudaError = cudaPossible ? LoadOneFile(searchDir + cudaName)
                                             : "CUDA device discovery: no CUDA device (no NVIDIA driver device node)";
  if (cudaError.empty()) {
    gKind = BackendKindCuda;
    gPath = searchDir + cudaName;
    return;
  }
  // The automatic device choice takes GPUs only: without any GPU node it can
  // only fail, so the library is not mapped unless a device is named.
  const bool vulkanPossible =
      GpuDeviceNodesPresent() || !EnvString("WFSOLVE_VULKAN_DEVICE").empty() || !FileExists(searchDir + vulkanName);
  // Reached only when CUDA failed. LoadOneFile has then left gModule null, so the second library
  // starts from a clean state. A missing file is again passed on for the sake of its message.
  const std::string vulkanError =
      vulkanPossible ? LoadOneFile(searchDir + vulkanName) : "No suitable Vulkan GPU (no GPU device node)";
  if (vulkanError.empty()) {
    gKind = BackendKindVulkan;
    gPath = searchDir + vulkanName;
    return;
  }
  gError = "no GPU backend (CUDA: " + cudaError + "; Vulkan: " + vulkanError + ")";
}

// 0 means that no library is loaded. A library without the precision functions counts as FP64
// only, and unknown bits in its answer are masked off.
int PrecisionSupportLocked() {
  if (!gModule) return 0;
  if (!gApi.cuda_get_precision_support) return WFSOLVE_SUPPORT_FP64;
  return CallMasked(gApi.cuda_get_precision_support) & (WFSOLVE_SUPPORT_FP64 | WFSOLVE_SUPPORT_FP32);
}

// FP32 is sent only when it is both set and supported; otherwise FP64 is sent. A device that lacks
// FP64 is not refused here but by GpuLacksRequestedFP64.
void ApplyPrecisionLocked() {
  if (!gModule || !gApi.cuda_set_precision) return;
  const bool fp32 =
      gPrecisionSetting.load() == WFSOLVE_PRECISION_FP32 && (PrecisionSupportLocked() & WFSOLVE_SUPPORT_FP32) != 0;
  CallMasked(gApi.cuda_set_precision, fp32 ? WFSOLVE_PRECISION_FP32 : WFSOLVE_PRECISION_FP64);
}

// What the status functions need, taken under the lock in one piece.
struct TBackendState {
  bool usable = false;
  int kind = BackendKindNone;
  TWfsolveCudaEntryPoints api;
};

// Discovery runs with the lock held, so threads that ask at the same time wait for its result. The
// precision is applied right after it, since a value set before loading had no library to go to.
TBackendState EnsuredState(std::string& errorText) {
  std::lock_guard<std::mutex> g(gBackendLock);
  if (!gDiscovered) {
    DiscoverLocked();
    ApplyPrecisionLocked();
  }
  TBackendState s;
  s.usable = gModule != nullptr && gKind != BackendKindNone;
  errorText = s.usable ? std::string() : gError;
  if (s.usable) {
    s.kind = gKind;
    s.api = gApi;
  }
  return s;
}

TBackendState EnsuredState() {
  std::string ignored;
  return EnsuredState(ignored);
}

}  // namespace

bool EnsureBackend(std::string& errorText) { return EnsuredState(errorText).usable; }

// EnsuredState has released the lock by the time it is taken again here; locking it twice in one
// thread would deadlock.
void* BackendModuleHandle() {
  if (!EnsuredState().usable) return nullptr;
  std::lock_guard<std::mutex> g(gBackendLock);
  return gModule;
}

std::string BackendLibraryPath() {
  if (!EnsuredState().usable) return std::string();
  std::lock_guard<std::mutex> g(gBackendLock);
  return gPath;
}

const TWfsolveCudaEntryPoints* BackendEntryPoints() { return EnsuredState().usable ? &gApi : nullptr; }

// Starts no discovery. Without a loaded library the table is empty and the answer is the
// unknown-error text.
std::string BackendLastError(DmContext* context) {
  TWfsolveCudaEntryPoints api;
  {
    std::lock_guard<std::mutex> g(gBackendLock);
    api = gApi;
  }
  return LastErrorOf(api, context);
}

// Starts no discovery either, and answers 0 until another call has loaded a library.
// UsableBackendPrecisionSupport is the variant that loads first.
int BackendPrecisionSupport() {
  std::lock_guard<std::mutex> g(gBackendLock);
  return PrecisionSupportLocked();
}

// The three FP32 spellings all give plain FP32. Any other value, or none, returns false and leaves
// precision as it was.
bool PrecisionFromEnvironment(int& precision) {
  const std::string v = LowerCase(EnvString("RODDIER_GPU_PRECISION"));
  if (v == "fp64") {
    precision = WFSOLVE_PRECISION_FP64;
    return true;
  }
  if (v == "fp32" || v == "fp32acc" || v == "fp32naive") {
    precision = WFSOLVE_PRECISION_FP32;
    return true;
  }
  return false;
}

// The environment variable wins over the program's setting.
int RequestedGpuPrecision() {
  int p = 0;
  return PrecisionFromEnvironment(p) ? p : gPrecisionSetting.load();
}

void SetRequestedGpuPrecision(int precision) {
  std::lock_guard<std::mutex> g(gBackendLock);
  // Any value other than FP64 is stored as FP32. Without a loaded library the value only waits for
  // EnsuredState.
  gPrecisionSetting.store(precision == WFSOLVE_PRECISION_FP64 ? WFSOLVE_PRECISION_FP64 : WFSOLVE_PRECISION_FP32);
  ApplyPrecisionLocked();
}

void ApplyBackendPrecision() {
  std::lock_guard<std::mutex> g(gBackendLock);
  ApplyPrecisionLocked();
}

int UsableBackendPrecisionSupport() {
  if (ForceCpu() || !EnsuredState().usable) return 0;
  return BackendPrecisionSupport();
}

// A mask of 0 means no usable backend, not a missing precision, and gives false. An FP32-only
// device with FP64 requested gives true, and ActiveBackendKind then reports no GPU.
bool GpuLacksRequestedFP64() {
  const int mask = UsableBackendPrecisionSupport();
  return mask != 0 && RequestedGpuPrecision() == WFSOLVE_PRECISION_FP64 && (mask & WFSOLVE_SUPPORT_FP64) == 0;
}

int ActiveBackendKind() {
  if (ForceCpu()) return BackendKindNone;
  const TBackendState s = EnsuredState();
  if (!s.usable || GpuLacksRequestedFP64()) return BackendKindNone;
  return s.kind;
}

// -1 means that no GPU is active. GpuPrecisionName turns that into "FP64", which is what the CPU
// path computes in.
int ActiveGpuPrecision() {
  if (ActiveBackendKind() == BackendKindNone) return -1;
  const TBackendState s = EnsuredState();
  if (!s.api.cuda_get_precision) return WFSOLVE_PRECISION_FP64;
  return CallMasked(s.api.cuda_get_precision);
}

std::string GpuPrecisionName() {
  switch (ActiveGpuPrecision()) {
    case WFSOLVE_PRECISION_FP32: return "FP32";
    case WFSOLVE_PRECISION_FP32ACC: return "FP32ACC";
    case WFSOLVE_PRECISION_FP32NAIVE: return "FP32NAIVE";
    default: return "FP64";
  }
}

std::string ComputeModeText() {
  switch (ActiveBackendKind()) {
    case BackendKindCuda: return "GPU (CUDA), " + GpuPrecisionName();
    case BackendKindVulkan: return "GPU (Vulkan), " + GpuPrecisionName();
    default: return "CPU (libfftw3), FP64";
  }
}

std::string GpuBackendName() {
  switch (ActiveBackendKind()) {
    case BackendKindCuda: return "CUDA";
    case BackendKindVulkan: return "Vulkan";
    default: return "CPU";
  }
}

// Repeats the library's self test on each call and does not reuse the result from loading. The
// refusals come in the same order as in SolveSorOnGpu, so both give the same reason.
bool GpuSelfTest(std::string& deviceText, double& memoryGiB, std::string& reason) {
  deviceText.clear();
  reason.clear();
  memoryGiB = 0.0;
  if (ForceCpu()) {
    reason = "RODDIER_FORCE_CPU=1";
    return false;
  }
  std::string error;
  const TBackendState s = EnsuredState(error);
  if (!s.usable) {
    reason = error;
    return false;
  }
  if (GpuLacksRequestedFP64()) {
    reason = kNoFP64;
    return false;
  }
  char name[256] = {};
  if (CallMasked(s.api.cuda_self_test, name, static_cast<int>(sizeof name), &memoryGiB) == 0) {
    reason = LastErrorOf(s.api, nullptr);
    return false;
  }
  deviceText = BufferText(name, sizeof name);
  return true;
}

// Does not load a library just to ask. A free amount of -1 with a total of 0 is what remains when
// there is nothing to query.
bool GpuMemoryInfo(double& freeMiB, double& totalMiB) {
  freeMiB = -1.0;
  totalMiB = 0.0;
  PFN_cuda_get_memory_info query = nullptr;
  {
    std::lock_guard<std::mutex> g(gBackendLock);
    // Only the pointer is taken under the lock; the query itself runs after it is released.
    if (gModule) query = gApi.cuda_get_memory_info;
  }
  if (!query) return false;
  return CallMasked(query, &freeMiB, &totalMiB) != 0;
}

// Afterwards the next question through EnsuredState searches again, with the environment as it is
// then. Table pointers and module handles obtained earlier must no longer be used.
void ResetBackend() {
  std::lock_guard<std::mutex> g(gBackendLock);
  UnloadLocked();
  gDiscovered = false;
  gKind = BackendKindNone;
  gPath.clear();
  gError.clear();
}
