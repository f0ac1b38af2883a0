// The diffraction-model fit on the Vulkan solver library running on lavapipe
// (the CPU Vulkan driver): the GPU search against the CPU search on the same
// small generator pair, the backend texts, the forced CPU, the context cache
// and the memory check. Each test runs in a process of its own, so the
// environment set here is in force before the backend's discovery.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "diffraction/RoddierDm.h"
#include "imaging/ConfigPaths.h"
#include "tests/diffraction/DmPairFixture.h"
#include "tests/roddier/CoefficientLookup.h"

namespace {

std::string VulkanLibrary() { return std::string(SKELVANE_TEST_BINARY_DIR) + "/bin/wfsolve_vulcan.so"; }

// Points the discovery at the Vulkan library and the loader at lavapipe;
// false (skip) when either is missing.
bool UseVulkanOnLavapipe() {
  const std::string icd = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";
  if (!std::getenv("VK_ICD_FILENAMES")) setenv("VK_ICD_FILENAMES", icd.c_str(), 1);
  if (!std::getenv("VK_DRIVER_FILES")) setenv("VK_DRIVER_FILES", icd.c_str(), 1);
  setenv("WFSOLVE_VULKAN_DEVICE", "0", 1);
  setenv("WFSOLVE_CUDA_LIBRARY", VulkanLibrary().c_str(), 1);
  return FileExists(icd) && FileExists(VulkanLibrary());
}

// A small pair: 200 mm f/5 at 0.9 mm defocus (disc radius 24 px) with mixed
// aberrations, on a manual 512 grid so that lavapipe stays quick.
struct TGpuCase {
  TDmPair pair;
  TAdvancedOptions options;
  TGpuCase() {
    pair = MakeDmPair(TDmScope::Newtonian200, {{2, 2, 25}, {3, 1, -15}, {4, 0, 40}}, 96, 11, 0.9);
    options = DmTestOptions();
    options.ZernikeOrder = 4;
    options.Optimizer = TAdvancedOptimizer::aoFixedStep;
    options.MaxPasses = 3;
    options.InitialStepNm = 4;
    options.MinStepNm = 0.5;
    options.GridSize = 512;
    options.GradientDescent = false;  // the GPU and CPU coordinate searches are compared
  }
  void Fit(TWavefrontResult& r, TAdvancedDiagnostics& d) {
    FitDiffractionModel(r, pair.Intra, pair.Extra, pair.Mask, pair.Instrument, pair.Geometry, options, d);
  }
};

TEST(DmGpu, LavapipeAgreesWithTheCpuSearch) {
  if (!UseVulkanOnLavapipe()) GTEST_SKIP() << "lavapipe or the Vulkan solver library is missing";
  SetDMPixelSubsamples(1);
  TGpuCase c;
  setenv("RODDIER_FORCE_CPU", "1", 1);
  TWavefrontResult cpu, gpu;
  TAdvancedDiagnostics dc, dg;
  c.Fit(cpu, dc);
  EXPECT_EQ(dc.Backend, "CPU fallback: RODDIER_FORCE_CPU=1");
  EXPECT_EQ(dc.SearchMethod, "fixed step");
  std::string text;
  FormatAdvancedDiagnostics(text, dc, "  ");
  EXPECT_NE(text.find("  Fallback: CPU fallback: RODDIER_FORCE_CPU=1\r\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("GPU memory:"), std::string::npos);
  EXPECT_EQ(text.find("Backend:"), std::string::npos);
  unsetenv("RODDIER_FORCE_CPU");
  c.Fit(gpu, dg);
  ASSERT_EQ(dg.Backend.rfind("Vulkan: ", 0), 0u) << dg.Backend;
  EXPECT_EQ(dg.SearchMethod, "fixed step (CUDA)");
  EXPECT_TRUE(dg.Improved) << dg.Message;
  EXPECT_FALSE(std::isnan(dg.GpuEstimateMiB));
  FormatAdvancedDiagnostics(text, dg, "");
  EXPECT_NE(text.find("\r\nBackend: Vulkan: "), std::string::npos) << text;
  EXPECT_NE(text.find("GPU memory: estimate "), std::string::npos);
  for (const TZernikeCoefficient& z : cpu.Coefficients) {
    if (z.N < 2) continue;
    EXPECT_NEAR(ValueOf(gpu.Coefficients, z.N, z.M), z.ValueNm, 0.5) << "(" << z.N << "," << z.M << ")";
  }
  EXPECT_NEAR(dg.ObjectiveStart, dc.ObjectiveStart, 1e-6 * dc.ObjectiveStart);
  SetDMPixelSubsamples(2);
}

TEST(DmGpu, SecondFitReusesTheContext) {
  if (!UseVulkanOnLavapipe()) GTEST_SKIP() << "lavapipe or the Vulkan solver library is missing";
  TGpuCase c;
  c.options.MaxPasses = 1;
  int created0 = 0, reused0 = 0, created1 = 0, reused1 = 0;
  GetCudaContextStats(created0, reused0);
  TWavefrontResult r;
  TAdvancedDiagnostics d1, d2;
  c.Fit(r, d1);
  ASSERT_EQ(d1.Backend.rfind("Vulkan: ", 0), 0u) << d1.Backend;
  EXPECT_FALSE(d1.ContextReused);
  c.Fit(r, d2);
  EXPECT_TRUE(d2.ContextReused);
  GetCudaContextStats(created1, reused1);
  EXPECT_EQ(created1 - created0, 1);
  EXPECT_EQ(reused1 - reused0, 1);
  // With reuse off, no context is kept.
  setenv("WFSOLVE_CUDA_NO_CONTEXT_REUSE", "1", 1);
  EXPECT_FALSE(CudaContextReuseEnabled());
  TAdvancedDiagnostics d3;
  c.Fit(r, d3);
  EXPECT_FALSE(d3.ContextReused);
  unsetenv("WFSOLVE_CUDA_NO_CONTEXT_REUSE");
  TAdvancedDiagnostics d4;
  c.Fit(r, d4);
  EXPECT_FALSE(d4.ContextReused);
  ReleaseCachedDmContext();
}

TEST(DmGpu, MemoryCapFallsBackToTheCpu) {
  if (!UseVulkanOnLavapipe()) GTEST_SKIP() << "lavapipe or the Vulkan solver library is missing";
  setenv("RODDIER_GPU_FREE_MB", "1", 1);
  TGpuCase c;
  c.options.MaxPasses = 1;
  TWavefrontResult r;
  TAdvancedDiagnostics d;
  c.Fit(r, d);
  unsetenv("RODDIER_GPU_FREE_MB");
  EXPECT_EQ(d.Backend.rfind("CPU fallback: not enough free GPU memory: DM needs about ", 0), 0u) << d.Backend;
  // The cap limits the free memory the device reports (lavapipe may report none).
  EXPECT_LE(d.GpuFreeMiB, 1.0);
  EXPECT_GE(d.GpuFreeMiB, 0.0);
  EXPECT_EQ(d.SearchMethod, "fixed step");
}

}  // namespace

// Mesa's CPU Vulkan driver keeps some allocations until process exit; in
// sanitizer builds they are not this project's leaks.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libvulkan_lvp.so\nleak:libLLVM\nleak:libvulkan.so\n";
}
