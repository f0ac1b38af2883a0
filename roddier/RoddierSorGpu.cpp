/*
 * Passes a GPU SOR request to an installed replacement or else to the solver chosen at build time:
 * the compute library's binding, or a stub that refuses with a reason. On false the driver in
 * RoddierSor runs the CPU solver and keeps the message as its fallback reason.
 */
#include "roddier/RoddierSorGpu.h"

#include <atomic>

#include "imaging/EnvSettings.h"

#if SKELVANE_HAVE_GPU_SOR_BINDING
#include "compute/SorGpuExtension.h"
#endif

namespace {

#if SKELVANE_HAVE_GPU_SOR_BINDING
// The GPU SOR binding of the compute library.
bool GpuSolve(int width, int height, const double* source, const std::uint8_t* mask, double rhsScale, int maxIterations,
              double omega, double tolerance, int checkInterval, double* outW, int& iterations, double& relChange,
              std::string& message) {
  return SolveSorOnGpu(width, height, source, mask, rhsScale, maxIterations, omega, tolerance, checkInterval, outW,
                       iterations, relChange, message);
}

std::string GpuMethodText() { return SorGpuBackendName() + " Red-Black SOR " + SorGpuPrecisionName(); }
#else
// A build without the compute library has no GPU solver: every request is
// answered with the reason, and the CPU solver runs.
bool GpuSolve(int, int, const double*, const std::uint8_t*, double, int, double, double, int, double*, int& iterations,
              double& relChange, std::string& message) {
  iterations = 0;
  relChange = 0;
  // Both paths refuse; the variable only changes the reason reported.
  if (EnvIsOne("RODDIER_FORCE_CPU")) {
    message = "RODDIER_FORCE_CPU=1";
    return false;
  }
  message = "no GPU SOR binding in this build";
  return false;
}

// The driver asks for the method text only after a successful solve, so in this build it gets this
// one only when a replacement solve is installed without its own text.
std::string GpuMethodText() { return "CPU Red-Black SOR FP64"; }
#endif

// Null in either pointer selects the built-in function.
std::atomic<TGpuSorSolveFn> gSolve{nullptr};
std::atomic<TGpuSorMethodTextFn> gMethodText{nullptr};

}  // namespace

bool TrySolveSorOnGpu(int width, int height, const double* source, const std::uint8_t* mask, double rhsScale,
                      int maxIterations, double omega, double tolerance, int checkInterval, double* outW,
                      int& iterations, double& relChange, std::string& message) {
  // Loaded once, so the null test and the call see the same pointer even if another thread
  // replaces it meanwhile.
  TGpuSorSolveFn fn = gSolve.load();
  if (!fn) fn = GpuSolve;
  return fn(width, height, source, mask, rhsScale, maxIterations, omega, tolerance, checkInterval, outW, iterations,
            relChange, message);
}

std::string GpuSorMethodText() {
  TGpuSorMethodTextFn fn = gMethodText.load();
  return fn ? fn() : GpuMethodText();
}

// The two stores are separate, so install both before a solve starts; otherwise it may pair one
// solver with the other's text.
void SetGpuSorForTesting(TGpuSorSolveFn solve, TGpuSorMethodTextFn methodText) {
  gSolve.store(solve);
  gMethodText.store(methodText);
}
