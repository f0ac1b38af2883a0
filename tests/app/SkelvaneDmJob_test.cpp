// The diffraction-model road of the program, run as Tarkwell runs it: the GPU
// and CPU searches, and pairs the fit must refuse or survive.
#include <gtest/gtest.h>

#include <cmath>

#include "tests/app/DmJobSupport.h"

namespace {

using namespace dmjob;

// The same DM job on the Vulkan solver library (lavapipe) agrees with the CPU search.
TEST_F(SkelvaneDmJob, VulkanSearchAgreesWithTheCpuSearch) {
  if (Lavapipe().empty()) GTEST_SKIP() << "lavapipe is not installed";
  if (!FileExists(BinaryDir() + "/bin/wfsolve_vulcan.so")) GTEST_SKIP() << "wfsolve_vulcan.so is not built";
  TGenerated& g = Spherical(1);
  // The smallest grid that holds this pupil, and one pass: the CPU Vulkan driver is slow.
  TSolverKeys keys;
  keys.GridSize = 512;
  keys.DMPasses = 1;
  const std::string set = WriteSet(g, keys);
  const TJob cpu = RunJob(set);
  const TJob gpu = RunJob(set, {{"RODDIER_FORCE_CPU", ""},
                                {"VK_ICD_FILENAMES", Lavapipe()},
                                {"VK_DRIVER_FILES", Lavapipe()},
                                {"WFSOLVE_VULKAN_DEVICE", "0"}});
  ASSERT_EQ(gpu.Run.ExitCode, 0) << gpu.Result.ReadString("Result", "Warnings");
  const std::string backend = LineStarting(gpu.Protocol, "  Backend: ");
  EXPECT_EQ(backend.rfind("  Backend: Vulkan: ", 0), 0u) << backend << "\n" << LineStarting(gpu.Protocol, "  Fallback:");
  EXPECT_TRUE(HasLineStarting(gpu.Protocol, "  GPU memory: estimate "));
  EXPECT_EQ(LineStarting(gpu.Protocol, "CUDA DM context reuse: "),
            "CUDA DM context reuse: enabled (GPU DM contexts in this run: 1 created, 0 reused)");
  ASSERT_EQ(gpu.Coefficients.size(), cpu.Coefficients.size());
  for (const auto& [mode, value] : cpu.Coefficients) {
    if (!Compared(mode.first, mode.second)) continue;
    EXPECT_NEAR(gpu.Coefficients.at(mode), value, 0.5) << "mode (" << mode.first << "," << mode.second << ")";
  }
}

// A defocus 10 % larger than the discs show: the forward correction refuses to fit
// a model that cannot match and keeps the SOR result; the DM fit never reports a
// number that is not finite.
TEST_F(SkelvaneDmJob, DefocusThatDisagreesWithTheDiscs) {
  TGenerated& g = Spherical(1);
  TSolverKeys sor;
  sor.Mode = 0;
  const TJob forward = RunJob(WriteSet(g, sor, 1.1 * g.Optics.DefocusMm), {{"RODDIER_SOR_FORWARD", "3"}});
  ASSERT_EQ(forward.Run.ExitCode, 0) << forward.Result.ReadString("Result", "Warnings");
  EXPECT_TRUE(HasLineStarting(forward.Protocol,
                              "  SOR forward correction skipped: the defocus does not match the disc diameter (model "
                              "disc from defocus INTRA "))
      << forward.Protocol;
  const TJob plain = RunJob(WriteSet(g, sor, 1.1 * g.Optics.DefocusMm));
  EXPECT_EQ(forward.Result.ReadString("Result", "RmsNm"), plain.Result.ReadString("Result", "RmsNm"));

  TSolverKeys quick;  // the smallest grid for this pupil and one pass keep the job short
  quick.GridSize = 512;
  quick.DMPasses = 1;
  const TJob dm = RunJob(WriteSet(g, quick, 1.1 * g.Optics.DefocusMm));
  if (dm.Run.ExitCode == 0) {
    EXPECT_EQ(dm.Result.ReadString("Result", "Status"), "ok");
    EXPECT_TRUE(std::isfinite(dm.Result.ReadFloat("Result", "RmsNm", NAN)));
  } else {
    EXPECT_EQ(dm.Run.ExitCode, 1);
    EXPECT_EQ(dm.Result.ReadString("Result", "Status"), "failed");
    EXPECT_FALSE(dm.Result.ReadString("Result", "Warnings").empty());
  }
  std::printf("  DM job with the defocus 10 %% too large: exit %d, RMS %s nm, %s\n", dm.Run.ExitCode,
              dm.Result.ReadString("Result", "RmsNm").c_str(),
              LineStarting(dm.Protocol, "  DM search: objective ").c_str());
}

// Pixels that are not numbers inside the discs: refused with a sentence and exit
// code 1 before any solver sees them; never NaN reported as success.
TEST_F(SkelvaneDmJob, NotANumberPixelsInTheDiscs) {
  auto g = Generate({{4, 0, 550.0 / 8}}, ESynthFitsFormat::Float32, 21);
  TDoubleImage intra = g->Pair.Intra;
  for (int d = -3; d <= 3; ++d) intra[128 + d][128] = NAN;
  TSynthFitsKeywords keywords;
  WriteSynthFits(g->Dir.File("intra.fits"), intra, ESynthFitsFormat::Float32, keywords);
  const TJob dm = RunJob(WriteSet(*g, TSolverKeys{}));
  EXPECT_EQ(dm.Run.ExitCode, 1);
  EXPECT_EQ(dm.Result.ReadString("Result", "Status"), "failed");
  EXPECT_EQ(dm.Result.ReadString("Result", "Warnings"),
            "Registration error: INTRA disc measurement failed: image contains NaN or Inf values");
  EXPECT_EQ(dm.Result.ReadString("Result", "RmsNm"), "");
  EXPECT_TRUE(dm.Protocol.empty());
}

// A set that asks for the multi-plane pair kernel gets the sentence that it is not
// there yet, and no result.
TEST_F(SkelvaneDmJob, MultiPlanePairKernelIsRefusedWithASentence) {
  TGenerated& g = Spherical(1);
  TSolverKeys keys;
  keys.Kernel = 1;
  const TJob job = RunJob(WriteSet(g, keys));
  EXPECT_EQ(job.Run.ExitCode, 1);
  EXPECT_EQ(job.Result.ReadString("Result", "Status"), "failed");
  EXPECT_NE(job.Result.ReadString("Result", "Warnings").find("multi-plane joint fit of a pair"), std::string::npos)
      << job.Result.ReadString("Result", "Warnings");
}

}  // namespace
