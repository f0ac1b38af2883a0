/*
 * Runs the SOR solve through the solver library that the backend has loaded. SolveSorOnGpu passes
 * a chain of refusals (forced CPU, no backend, no FP64, failed binding) before it calls the
 * library, and each leaves its reason in message. The solve entry is cached together with its
 * module, and the backend drops that pair through ClearSorExtensionBinding when it unloads.
 */
#include "compute/SorGpuExtension.h"

#include <exception>
#include <mutex>

#include "compute/GpuLibraryLoader.h"
#include "compute/WfsolveCudaBackend.h"
#include "imaging/EnvSettings.h"

namespace {
// The module the extension was bound for and its solve entry. Binding is
// idempotent, but the pair is read and written together, so a small lock keeps
// a reader from seeing the module of one binding with the entry of another.
std::mutex gSorLock;
// Kept for comparison only; the backend owns the handle and closes it.
void* gSorModule = nullptr;
PFN_roddier_sor_solve gSorSolve = nullptr;

// Null for any module other than the bound one, which makes BindSorExtension look the exports up
// again.
PFN_roddier_sor_solve BoundSolve(void* module) {
  std::lock_guard<std::mutex> g(gSorLock);
  return module && module == gSorModule ? gSorSolve : nullptr;
}
}  // namespace

void ClearSorExtensionBinding() {
  std::lock_guard<std::mutex> g(gSorLock);
  gSorModule = nullptr;
  gSorSolve = nullptr;
}

bool BindSorExtension(void* module, std::string& errorText) {
  errorText.clear();
  if (!module) {
    ClearSorExtensionBinding();
    errorText = "No GPU library is loaded.";
    return false;
  }
  if (BoundSolve(module)) return true;
  // Dropped first, so a failed lookup leaves no old entry behind. gSorLock must not be held here,
  // since this call takes it and it is not recursive.
  ClearSorExtensionBinding();
  TMaskedFpuExceptions masked;  // a lookup may run the library's own resolver code
  auto abi = GpuExport<PFN_roddier_sor_abi>(module, "roddier_sor_abi");
  auto solve = GpuExport<PFN_roddier_sor_solve>(module, "roddier_sor_solve");
  if (!abi || !solve) {
    errorText = "GPU library has no SOR extension";
    return false;
  }
  if (CallMasked(abi) != WFSOLVE_SOR_ABI_VERSION) {
    errorText = "Unsupported SOR extension ABI";
    return false;
  }
  std::lock_guard<std::mutex> g(gSorLock);
  gSorModule = module;
  gSorSolve = solve;
  return true;
}

bool SolveSorOnGpu(int width, int height, const double* source, const std::uint8_t* mask, double rhsScale,
                   int maxIterations, double omega, double tolerance, int checkInterval, double* outW, int& iterations,
                   double& relChange, std::string& message) {
  iterations = 0;
  relChange = 0.0;
  message.clear();
  if (EnvIsOne("RODDIER_FORCE_CPU")) {
    message = "RODDIER_FORCE_CPU=1";
    return false;
  }
  try {
    std::string error;
    if (!EnsureBackend(error)) {
      message = error;
      return false;
    }
    if (GpuLacksRequestedFP64()) {
      message = "the GPU has no FP64 (GPU precision FP32 would use it)";
      return false;
    }
    void* module = BackendModuleHandle();
    if (!BindSorExtension(module, error)) {
      message = error;
      return false;
    }
    PFN_roddier_sor_solve solve = BoundSolve(module);
    if (!solve) {
      message = "GPU library has no SOR extension";
      return false;
    }
    char buffer[1024] = {};
    // The library writes into locals, so after a failed solve the caller's iterations and
    // relChange are still 0.
    int its = 0;
    double change = 0.0;
    const int rc = CallMasked(solve, width, height, source, mask, rhsScale, maxIterations, omega, tolerance,
                              checkInterval, outW, &its, &change, buffer, static_cast<int>(sizeof buffer));
    buffer[sizeof buffer - 1] = 0;
    message = BufferText(buffer, sizeof buffer);
    // Only exactly 1 is success. The message is already set and serves both cases, as method label
    // or as reason.
    if (rc != 1) return false;
    iterations = its;
    relChange = change;
    return true;
  } catch (const std::exception& e) {
    message = e.what();
    return false;
  } catch (...) {
    message = "Unknown GPU SOR error.";
    return false;
  }
}

std::string SorGpuBackendName() { return GpuBackendName(); }
std::string SorGpuPrecisionName() { return GpuPrecisionName(); }
