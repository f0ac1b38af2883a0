// The bindings against the solver libraries of this build, found the way the
// program finds them: beside the test program. No CUDA device exists here, so the
// CUDA library (when it is built at all) must give way and the Vulkan library take
// over on the CPU Vulkan driver (lavapipe).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "compute/SorGpuExtension.h"
#include "compute/WfsolveCudaBackend.h"
#include "imaging/ConfigPaths.h"
#include "roddier/RoddierCore.h"
#include "roddier/RoddierSor.h"
#include "tests/compute/ScenarioSupport.h"

namespace {

TEST(RealSolverLibraries, CudaWithoutDeviceGivesWayToVulkan) {
  std::string vulkan;
  if (const std::string why = VulkanLibraryOrSkipReason(vulkan); !why.empty()) GTEST_SKIP() << why;
  UseLavapipe();
  std::string error;
  bool ok = false;
  EXPECT_FPU_KEPT(ok = EnsureBackend(error));
  ASSERT_TRUE(ok) << error;
  EXPECT_EQ(BackendLibraryPath(), vulkan);
  EXPECT_EQ(GpuBackendName(), "Vulkan");
  EXPECT_EQ(ComputeModeText(), "GPU (Vulkan), FP32");
  std::string device, reason;
  double memory = 0;
  EXPECT_TRUE(GpuSelfTest(device, memory, reason)) << reason;
  EXPECT_NE(device.find(" [Vulkan]"), std::string::npos) << device;
}

// The pair pipeline's SOR driver solves on the Vulkan library found by the discovery,
// and agrees with the CPU solver.
TEST(RealSolverLibraries, SorDriverSolvesOnVulkan) {
  std::string vulkan;
  if (const std::string why = VulkanLibraryOrSkipReason(vulkan); !why.empty()) GTEST_SKIP() << why;
  UseLavapipe();
  const int size = 24;
  TByteMask mask = BuildPupilMask(size, size, 11.5, 11.5, 10.0, 0.0);
  TDoubleImage source;
  AllocImage(source, size, size, 0.0);
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x)
      if (mask[y][x]) source[y][x] = (x - 11.5) * 0.01 + (y - 11.5) * (x - 11.5) * 0.002;
  SetSORUseGPU(true);
  TDoubleImage gpu, cpu;
  TSorSolveInfo info;
  EXPECT_FPU_KEPT(SolveSor(source, mask, 1.0, 600, 1.8, gpu, &info));
  EXPECT_EQ(BackendLibraryPath(), vulkan);
  EXPECT_EQ(info.MethodText.rfind("Vulkan Red-Black SOR", 0), 0u) << info.MethodText;
  SolveSorCpu(source, mask, 1.0, 600, 1.8, cpu);
  double largest = 0, worst = 0;
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x)
      if (mask[y][x]) {
        largest = std::max(largest, std::fabs(cpu[y][x]));
        worst = std::max(worst, std::fabs(gpu[y][x] - cpu[y][x]));
      }
  EXPECT_GT(largest, 0.01);
  EXPECT_LT(worst, 1e-3 * largest);
}

TEST(RealSolverLibraries, CudaLibraryAloneFallsBackToTheCpu) {
  const std::string cuda = ProgramDirectory() + "wfsolve_cuda.so";
  if (const std::string why = Incomplete(cuda); !why.empty()) GTEST_SKIP() << why;
  setenv("WFSOLVE_CUDA_LIBRARY", cuda.c_str(), 1);
  std::string error;
  EXPECT_FPU_KEPT(EXPECT_FALSE(EnsureBackend(error)));
  EXPECT_EQ(error.rfind("WFSOLVE_CUDA_LIBRARY: ", 0), 0u) << error;
  EXPECT_GT(error.size(), std::string("WFSOLVE_CUDA_LIBRARY: ").size());
  EXPECT_EQ(ComputeModeText(), "CPU (libfftw3), FP64");
  double src = 1, out = 0;
  std::uint8_t mask = 1;
  int its = 0;
  double change = 0;
  std::string message;
  EXPECT_FALSE(SolveSorOnGpu(1, 1, &src, &mask, 1, 10, 1.5, 1e-6, 25, &out, its, change, message));
  EXPECT_EQ(message, error);
}

}  // namespace
