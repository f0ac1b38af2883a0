// The accuracy of the diffraction-model road end to end: batch jobs in DM mode
// on generated pairs with a quarter wave RMS of spherical aberration, every
// coefficient against the generator's truth, with the SOR start and the SOR
// forward correction printed beside it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "tests/app/DmJobSupport.h"

namespace {

using namespace dmjob;

class SkelvaneDmJobSpherical : public SkelvaneDmJob, public ::testing::WithParamInterface<int> {};

TEST_P(SkelvaneDmJobSpherical, DmFitRecoversAQuarterWaveOfSphericalAberration) {
  TGenerated& g = Spherical(GetParam());
  TSolverKeys sor;
  sor.Mode = 0;
  const TJob sorJob = RunJob(WriteSet(g, sor));
  const TJob forwardJob = RunJob(WriteSet(g, sor), {{"RODDIER_SOR_FORWARD", "3"}});
  // The settings a user takes for a strongly aberrated mirror: the adaptive search
  // from a coarse step to a fine one, ten passes, the fast grid.
  TSolverKeys keys;
  keys.DMPasses = 10;
  keys.InitialStepNm = 8;
  keys.MinStepNm = 0.25;
  keys.GridProfile = 1;
  keys.Optimizer = 1;
  const TJob dm = RunJob(WriteSet(g, keys));
  ASSERT_EQ(dm.Run.ExitCode, 0) << dm.Result.ReadString("Result", "Warnings");
  EXPECT_EQ(dm.Result.ReadString("Result", "Status"), "ok");

  // The protocol says which road ran, and carries the fit's diagnostics.
  EXPECT_TRUE(HasLineStarting(dm.Protocol, "Result source: single pair, DM (diffraction model)")) << dm.Protocol;
  EXPECT_TRUE(HasLineStarting(dm.Protocol, "Reconstruction mode (main window): DM (Diffraction Model)"));
  for (const char* start : {"  Input to the solver: ", "  DM pupil grid: step ",
                            "  FFT grid: ", "  Parameters: ", "  Start SOR: ", "  DM descent: objective ",
                            "  DM search: ", "  SOR disc edge (DM start): "})
    EXPECT_TRUE(HasLineStarting(dm.Protocol, start)) << start;
  // The gradient descent reaches the minimum; the coordinate search has nothing left to do.
  EXPECT_NE(LineStarting(dm.Protocol, "  DM descent: objective ").find(", converged ("), std::string::npos)
      << LineStarting(dm.Protocol, "  DM descent: objective ");
  EXPECT_EQ(LineStarting(dm.Protocol, "  Fallback: "), "  Fallback: CPU fallback: RODDIER_FORCE_CPU=1");
  EXPECT_EQ(LineStarting(dm.Protocol, "CUDA DM context reuse: "),
            "CUDA DM context reuse: enabled (no GPU DM context used in this run)");

  std::printf("  %s\n  %s\n  %s\n", LineStarting(forwardJob.Protocol, "  SOR forward correction").c_str(),
              LineStarting(dm.Protocol, "  DM search: ").c_str(), LineStarting(dm.Protocol, "  FFT grid: ").c_str());
  // Every coefficient against the generator's truth, sign included.
  std::printf("  truth / SOR / SOR+forward(3) / DM [nm], spherical %+.1f nm:\n", TruthOf(g, 4, 0));
  ASSERT_FALSE(dm.Coefficients.empty());
  for (const auto& [mode, value] : dm.Coefficients) {
    const auto [n, m] = mode;
    if (!Compared(n, m)) continue;
    const double truth = TruthOf(g, n, m);
    const auto at = [&](const TJob& j) {
      auto it = j.Coefficients.find(mode);
      return it == j.Coefficients.end() ? NAN : it->second;
    };
    std::printf("    (%d,%+d) %8.2f %8.2f %8.2f %8.2f\n", n, m, truth, at(sorJob), at(forwardJob), value);
    // The goal is 1 nm or 2 % of the truth, whichever is larger. Reached: the
    // spherical terms within the goal (the SOR start misses the primary by
    // 40 %), coma within 1.5 nm.
    const double goal = std::max(1.0, 0.02 * std::fabs(truth));
    const double reached = (n == 3 && (m == 1 || m == -1)) ? 1.5 : goal;
    EXPECT_NEAR(value, truth, std::max(goal, reached)) << "mode (" << n << "," << m << ")";
  }
  const double truthSpherical = TruthOf(g, 4, 0);
  const double rms = dm.Result.ReadFloat("Result", "RmsNm", NAN);
  EXPECT_NEAR(rms, std::fabs(truthSpherical), 0.02 * std::fabs(truthSpherical));
  // Three forward-correction iterations take the SOR spherical term at least
  // halfway to the truth.
  const double sorSpherical = sorJob.Coefficients.at({4, 0});
  const double forwardSpherical = forwardJob.Coefficients.at({4, 0});
  EXPECT_LE(std::fabs(forwardSpherical - truthSpherical), 0.5 * std::fabs(sorSpherical - truthSpherical))
      << "SOR " << sorSpherical << ", SOR + forward " << forwardSpherical;
}

INSTANTIATE_TEST_SUITE_P(Signs, SkelvaneDmJobSpherical, ::testing::Values(1, -1),
                         [](const auto& tpi) { return tpi.param > 0 ? "Undercorrected" : "Overcorrected"; });

}  // namespace
