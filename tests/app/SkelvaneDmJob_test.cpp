// The diffraction-model road of the program, run as Tarkwell runs it: the GPU
// and CPU searches, and pairs the fit must refuse or survive.
#include <gtest/gtest.h>

#include <cmath>

#include "tests/app/DmJobSupport.h"

namespace {

using namespace dmjob;

// The same DM job with the Vulkan solver library (lavapipe) at hand: the descent
// converges, and from there a search step, on the GPU as on the CPU, could only
// climb the objective, so the GPU's search is not run and no context is made. The
// protocol says so, and the result is the CPU's.
TEST_F(SkelvaneDmJob, VulkanIsNotAskedAfterAConvergedDescent) {
#ifdef SKELVANE_SANITIZER_BUILD
  // The program under test would report the CPU Vulkan driver's own allocations as leaks.
  GTEST_SKIP() << "the GPU road is compared in the plain build";
#endif
  if (Lavapipe().empty()) GTEST_SKIP() << "lavapipe is not installed";
  if (!FileExists(BinaryDir() + "/bin/wfsolve_vulcan.so")) GTEST_SKIP() << "wfsolve_vulcan.so is not built";
  TGenerated& g = Spherical(1);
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
  EXPECT_NE(LineStarting(gpu.Protocol, "  DM descent: objective ").find(", converged ("), std::string::npos);
  EXPECT_EQ(LineStarting(gpu.Protocol, "  Backend: "),
            "  Backend: CPU; GPU search not needed after the converged descent")
      << LineStarting(gpu.Protocol, "  Fallback:");
  EXPECT_FALSE(HasLineStarting(gpu.Protocol, "  GPU memory: estimate "));
  EXPECT_EQ(LineStarting(gpu.Protocol, "CUDA DM context reuse: "),
            "CUDA DM context reuse: enabled (no GPU DM context used in this run)");
  ASSERT_EQ(gpu.Coefficients.size(), cpu.Coefficients.size());
  for (const auto& [mode, value] : cpu.Coefficients)
    EXPECT_NEAR(gpu.Coefficients.at(mode), value, 0.01) << "mode (" << mode.first << "," << mode.second << ")";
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
  // The discs contradict the defocus: named with both diameters, and the grade drops.
  const std::string warnings = plain.Result.ReadString("Result", "Warnings");
  EXPECT_NE(warnings.find("the discs measure "), std::string::npos) << warnings;
  EXPECT_NE(warnings.find(" px but the defocus entered gives "), std::string::npos) << warnings;
  EXPECT_EQ(plain.Result.ReadString("Result", "Reliability"), "LIMITED");
  // Ten times too large or too small: the result means nothing, whatever it says.
  for (double factor : {10.0, 0.1}) {
    const TJob wrong = RunJob(WriteSet(g, sor, factor * g.Optics.DefocusMm));
    ASSERT_EQ(wrong.Run.ExitCode, 0) << factor;
    EXPECT_EQ(wrong.Result.ReadString("Result", "Reliability"), "LOW") << factor;
    EXPECT_NE(wrong.Result.ReadString("Result", "Warnings").find("the discs measure "), std::string::npos) << factor;
  }
  // The defocus that fits: no such warning.
  const TJob right = RunJob(WriteSet(g, sor, g.Optics.DefocusMm));
  EXPECT_EQ(right.Result.ReadString("Result", "Warnings").find("the discs measure "), std::string::npos)
      << right.Result.ReadString("Result", "Warnings");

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

// A manual grid the pupil does not fit into ends the job with the planning's sentence.
struct TGridCase {
  int grid;
  const char* warnings;
};

void PrintTo(const TGridCase& c, std::ostream* os) { *os << "grid " << c.grid; }

class SkelvaneDmJobGrid : public SkelvaneDmJob, public ::testing::WithParamInterface<TGridCase> {};

TEST_P(SkelvaneDmJobGrid, RefusedWithTheSentenceAndNoResult) {
  TGenerated& g = Spherical(1);
  TSolverKeys keys;
  keys.GridSize = GetParam().grid;
  const TJob job = RunJob(WriteSet(g, keys));
  EXPECT_EQ(job.Run.ExitCode, 1);
  EXPECT_EQ(job.Result.ReadString("Result", "Status"), "failed");
  EXPECT_EQ(job.Result.ReadString("Result", "Warnings"), GetParam().warnings);
  EXPECT_EQ(job.Result.ReadString("Result", "RmsNm"), "");
  EXPECT_TRUE(job.Protocol.empty());
}

INSTANTIATE_TEST_SUITE_P(
    ManualGrids, SkelvaneDmJobGrid,
    ::testing::Values(TGridCase{256,
                                "Reconstruction error: FFT grid 256: must be a power of two from 512 to 4096; crop "
                                "images, reduce binning or adjust geometry."},
                      TGridCase{1000, "Reconstruction error: FFT grid must be 0 (automatic) or a power of two from 16 "
                                      "through 4096."}),
    [](const auto& tpi) { return "Grid" + std::to_string(tpi.param.grid); });

// A solver library whose DM steps fail (here a stand-in without a GPU SOR whose
// context creation or mode upload fails) never fails the job. After a converged
// descent its DM context is not even asked for: the job runs the CPU's road to the
// CPU's result, and the protocol names the backend it used.
struct TFailingGpuCase {
  const char* library;
  const char* fallback;
};

void PrintTo(const TFailingGpuCase& c, std::ostream* os) { *os << c.library; }

class SkelvaneDmJobFailingGpu : public SkelvaneDmJob, public ::testing::WithParamInterface<TFailingGpuCase> {};

TEST_P(SkelvaneDmJobFailingGpu, CpuTakesOverAndTheProtocolSaysWhy) {
  const std::string library = BinaryDir() + "/fake-gpu/" + GetParam().library + ".so";
  if (!FileExists(library)) GTEST_SKIP() << library << " is not built";
  TGenerated& g = Spherical(1);
  TSolverKeys keys;
  keys.GridSize = 512;
  keys.DMPasses = 1;
  const std::string set = WriteSet(g, keys);
  const TJob cpu = RunJob(set);
  const TJob job = RunJob(set, {{"RODDIER_FORCE_CPU", ""}, {"WFSOLVE_CUDA_LIBRARY", library}});
  ASSERT_EQ(job.Run.ExitCode, 0) << job.Result.ReadString("Result", "Warnings");
  EXPECT_EQ(job.Result.ReadString("Result", "Status"), "ok");
  EXPECT_EQ(LineStarting(job.Protocol, "  Backend: "),
            "  Backend: CPU; GPU search not needed after the converged descent");
  EXPECT_EQ(LineStarting(job.Protocol, "  Fallback: "), "") << GetParam().fallback;
  // The same road on the same data: the descent follows FFTW's rounding, which
  // its timed planning may choose differently on a loaded machine, so the
  // figures agree to far below what a wavefront measurement resolves.
  EXPECT_NEAR(job.Result.ReadFloat("Result", "RmsNm", NAN), cpu.Result.ReadFloat("Result", "RmsNm", NAN), 0.01);
  ASSERT_EQ(job.Coefficients.size(), cpu.Coefficients.size());
  for (const auto& [mode, value] : cpu.Coefficients)
    EXPECT_NEAR(job.Coefficients.at(mode), value, 0.01) << mode.first << "," << mode.second;
}

INSTANTIATE_TEST_SUITE_P(
    Steps, SkelvaneDmJobFailingGpu,
    ::testing::Values(TFailingGpuCase{"fake_solver_dm_modes_fail", "Upload modes: Mode upload failed on the device"},
                      TFailingGpuCase{"fake_solver_dm_create_fails",
                                      "Create CUDA context: Out of device memory for the context"}),
    [](const auto& tpi) { return std::string(tpi.param.library).substr(15); });

// A set that asks for the multi-plane pair kernel (Mode=1, Kernel=1): the job
// writes the result, the kernel's summary line and its warnings. 200 mm f/8,
// 6 um pixels, 2 mm from focus (discs 42 px across on 96 px frames) keeps the
// joint fit to seconds; spherical aberration of a quarter wave PV.
TEST_F(SkelvaneDmJob, MultiPlanePairKernelWritesItsResultAndSummary) {
  TGenerated g;
  g.Optics.FocalLengthMm = 1600;
  g.Optics.PixelSizeUm = 6.0;
  g.Terms = {{4, 0, 41.0}, {2, 2, 12.0}};
  TSynthWavefront wf;
  wf.Terms = g.Terms;
  TSynthOptions opt;
  opt.Width = opt.Height = 96;
  opt.PeakLevel = 20000;
  opt.SkyLevel = 200;
  g.Pair = GenerateSynthPair(g.Optics, wf, opt);
  WriteSynthPairFiles(g.Pair, g.Dir.File("intra.fits"), g.Dir.File("extra.fits"), g.Dir.File("truth.json"),
                      ESynthFitsFormat::Float32);
  TSolverKeys keys;
  keys.Kernel = 1;
  const TJob job = RunJob(WriteSet(g, keys), {{"RODDIER_MP_KERNEL_CHECK", "0"}});
  ASSERT_EQ(job.Run.ExitCode, 0) << job.Result.ReadString("Result", "Warnings");
  EXPECT_EQ(job.Result.ReadString("Result", "Status"), "ok");
  EXPECT_TRUE(std::isfinite(job.Result.ReadFloat("Result", "RmsNm", NAN)));
  const std::string summary =
      LineStarting(job.Protocol, "  multi-plane kernel (recorded images): z -2.000 / +2.000 mm");
  EXPECT_FALSE(summary.empty()) << job.Protocol;
  // The reliability check was switched off for the job by its environment switch.
  EXPECT_EQ(summary.find("; reliability: "), std::string::npos) << summary;
  // The kernel's warnings reach both files behind their label.
  const std::size_t w = summary.find("; warnings: ");
  ASSERT_NE(w, std::string::npos) << summary;
  const std::string warnings = summary.substr(w + 12);
  EXPECT_TRUE(HasLineStarting(job.Protocol, "WARNING: multi-plane kernel: " + warnings)) << job.Protocol;
  EXPECT_NE(job.Result.ReadString("Result", "Warnings").find("multi-plane kernel: " + warnings), std::string::npos)
      << job.Result.ReadString("Result", "Warnings");
  ASSERT_FALSE(job.Coefficients.empty()) << job.Protocol;
  EXPECT_NEAR(job.Coefficients.at({4, 0}), 41.0, 1.0);
  EXPECT_NEAR(job.Coefficients.at({2, 2}), 12.0, 1.0);
  EXPECT_NEAR(job.Coefficients.at({2, -2}), 0.0, 1.0);
}

}  // namespace
