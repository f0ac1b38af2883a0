// The GPU road of the diffraction-model fit.
#include <string>

#include "roddier/RoddierDmSearch.h"

#if defined(SKELVANE_HAVE_GPU_SOR_BINDING)
#include "compute/WfsolveCudaBackend.h"
#endif

// Every path returns false, so the caller needs another way to finish the search. Without the GPU
// binding, reason comes back empty.
bool PrepareDmGpu(TDmSearchState&, TAdvancedDiagnostics&, TDmGpuRun&, std::string& reason) {
  reason.clear();
#if defined(SKELVANE_HAVE_GPU_SOR_BINDING)
  std::string device;
  double memory = 0;
  if (!GpuSelfTest(device, memory, reason)) return false;
  reason = "DM context binding not built";
#endif
  return false;
}

bool RunDmGpuSearch(TDmSearchState&, const TAdvancedOptions&, TAdvancedDiagnostics&, TDmGpuRun&,
                    std::string& reason) {
  reason = "DM context binding not built";
  return false;
}

// Dropping the context ends this run's hold on it; the search state and the flag play no part.
void FinishDmGpu(TDmSearchState&, TDmGpuRun& gpu, bool) { gpu.Context.reset(); }
