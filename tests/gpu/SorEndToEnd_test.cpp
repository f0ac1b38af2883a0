// The program's pair pipeline on a generator pair with the GPU SOR of the real
// wfsolve_vulcan.so (built beside the program, run on Mesa's CPU driver): the pair
// solver's GPU door is pointed at the library's roddier_sor_solve, and the coefficients
// are compared with those of the CPU lexicographic SOR.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "roddier/InstrumentGeometry.h"
#include "roddier/RoddierCore.h"
#include "roddier/RoddierPipeline.h"
#include "roddier/RoddierSorGpu.h"
#include "synth/SynthStar.h"
#include "tests/gpu/GpuTestSupport.h"
#include "wfsolve_api.h"

namespace {

// State shared by the door functions below: LoadLibrary fills gSolve once, LibrarySolve calls
// through it, counts the call in gCalls and keeps the last success message in gLabel, from which
// LibraryMethodText builds the method name. LoadLibrary has to succeed before either solve
// function is installed as the door, because gSolve is called without a null check.
PFN_roddier_sor_solve gSolve = nullptr;
std::string gLabel;
int gCalls = 0;

// The library's solve as the pair pipeline's GPU door.
bool LibrarySolve(int width, int height, const double* source, const std::uint8_t* mask, double scale, int its,
                  double omega, double tolerance, int interval, double* out, int& iterations, double& change,
                  std::string& message) {
  ++gCalls;
  // Zeroed so that message is a terminated string even if the library writes nothing into it.
  char buffer[1024] = {};
  int n = 0;
  double c = 0;
  const int r = gSolve(width, height, source, mask, scale, its, omega, tolerance, interval, out, &n, &c, buffer,
                       int(sizeof buffer));
  message = buffer;
  // Counts are passed on only for result 1, so a refused solve reports zero iterations and zero
  // change.
  iterations = r == 1 ? n : 0;
  change = r == 1 ? c : 0;
  // On a refusal the buffer holds the reason, not a label, so the label is taken from successes
  // alone.
  if (r == 1) gLabel = buffer;
  return r == 1;
}

// "<backend> Red-Black SOR <precision>" from the library's label.
std::string LibraryMethodText() {
  // The library names FP64 by the bare 20-character text and adds a suffix for FP32. A label
  // longer than the base is therefore complete, while the bare one gets " FP64" appended.
  const std::string base = "Vulkan Red-Black SOR";
  return gLabel.size() > base.size() ? gLabel : base + " FP64";
}

// A library failure after it has written into the output: the pipeline must not use it.
bool FailingSolve(int width, int height, const double* source, const std::uint8_t* mask, double scale, int its,
                  double omega, double tolerance, int interval, double* out, int& iterations, double& change,
                  std::string& message) {
  // The real solve runs first, so the failure arrives after a complete write of the output.
  LibrarySolve(width, height, source, mask, scale, its, omega, tolerance, interval, out, iterations, change, message);
  // A value far from the solution: if any of it reached the result, the pixel comparison with the
  // CPU reference would show it.
  for (int i = 0; i < width * height; ++i) out[i] = 1e6;
  iterations = 0;
  change = 0;
  message = "Synchronize SOR: VK_ERROR_DEVICE_LOST (-4)";
  return false;
}

bool LoadLibrary() {
  // Later tests reuse the loaded entry point; a failed attempt leaves gSolve null and is tried
  // again.
  if (gSolve) return true;
  const std::string path = BuiltLibrary("wfsolve_vulcan.so");
  if (path.empty() || LavapipeIcd().empty()) return false;
  UseLavapipe();
  // RTLD_NOW turns an unresolved symbol into a load failure here, which becomes a skipped test,
  // instead of a crash at the first call.
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) return false;
  gSolve = reinterpret_cast<PFN_roddier_sor_solve>(dlsym(h, "roddier_sor_solve"));
  return gSolve != nullptr;
}

// Sets or, for a null value, unsets an environment variable for the lifetime of the object, then
// puts the earlier state back, also when a failed ASSERT leaves the test early.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    had_ = old != nullptr;
    // Copied before setenv runs, since the pointer from getenv may no longer be valid after the
    // variable changes.
    if (had_) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // had_ keeps a variable that was set to an empty text apart from one that was not set at all.
    if (had_) {
      setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_, old_;
  bool had_ = false;
};

struct Pair {
  TSynthPair pair;
  TByteMask mask;
  double mapScaleNm = 0;
};

Pair MakePair() {
  TSynthOptics o;
  o.ApertureMm = 200;
  o.FocalLengthMm = 1000;
  // In millimetres: 10 * 0.00055 * 8 * 25 = 1.1, where 25 is the square of the focal ratio 1000 /
  // 200.
  o.DefocusMm = 10 * 550e-6 * 8 * 25;  // W020 of 10 waves at f/5
  TSynthWavefront wf;
  wf.Terms = {{2, 2, 20.0}, {3, -1, 12.0}, {4, 0, 15.0}};
  TSynthOptions opt;
  opt.Width = opt.Height = 128;
  Pair p;
  p.pair = GenerateSynthPair(o, wf, opt);
  // Pixel centres lie on whole numbers, so the middle of 128 pixels is 63.5.
  const double centre = (opt.Width - 1) / 2.0;
  const double r = p.pair.DiscDiameterPx / 2;
  p.mask = BuildPupilMask(opt.Width, opt.Height, centre, centre, r, 0);
  p.mapScaleNm = p.pair.MapScaleNm;
  return p;
}

TWavefrontResult Solve(const Pair& p, TRoddierPairRunInfo& info) {
  TWavefrontResult r;
  // The extra-focal image is turned by 180 degrees before the solve, to bring it into the
  // orientation of the intra-focal one.
  SolveRoddierPair(r, p.pair.Intra, RotateImage180(p.pair.Extra), p.mask, p.mapScaleNm,
                   TPairSolveOptions{.Iterations = 1000}, &info);
  return r;
}

class RestoreDoor : public ::testing::Test {
 protected:
  // Removes the test door after each test, skipped or failed ones included, so that it cannot leak
  // into the next.
  void TearDown() override { SetGpuSorForTesting(nullptr, nullptr); }
};

TEST_F(RestoreDoor, VulkanSorMatchesTheCpuSorOnAGeneratorPair) {
  if (!LoadLibrary()) GTEST_SKIP() << "wfsolve_vulcan.so or the lavapipe driver is missing";
  const Pair p = MakePair();
  ASSERT_GT(MaskPixelCount(p.mask), 1000);

  TRoddierPairRunInfo cpu_info;
  TWavefrontResult cpu;
  {
    // The inner block ends the override before the GPU runs, which would otherwise be forced to
    // the CPU too.
    ScopedEnv force("RODDIER_FORCE_CPU", "1");
    cpu = Solve(p, cpu_info);
  }
  EXPECT_EQ(cpu_info.Sor.MethodText, "CPU lexicographic SOR");
  EXPECT_EQ(cpu_info.Sor.Status.FallbackReason, "RODDIER_FORCE_CPU=1");

  SetGpuSorForTesting(LibrarySolve, LibraryMethodText);
  for (const char* precision : {"fp64", "fp32"}) {
    // The library stays loaded across both passes, so the test relies on the precision being read
    // anew for each solve.
    ScopedEnv set("RODDIER_GPU_PRECISION", precision);
    gCalls = 0;
    TRoddierPairRunInfo gpu_info;
    const TWavefrontResult gpu = Solve(p, gpu_info);
    // One call shows that the door was really used; without it, a silent CPU run would pass the
    // coefficient comparison trivially.
    EXPECT_EQ(gCalls, 1);
    EXPECT_EQ(gpu_info.Sor.Status.FallbackReason, "") << precision;
    EXPECT_EQ(gpu_info.Sor.MethodText,
              std::string(precision) == "fp64" ? "Vulkan Red-Black SOR FP64" : "Vulkan Red-Black SOR FP32");
    EXPECT_GT(gpu_info.Sor.Status.Iterations, 25);
    ASSERT_EQ(gpu.Coefficients.size(), cpu.Coefficients.size());
    for (size_t k = 0; k < cpu.Coefficients.size(); ++k) {
      // The two sweep orders give different iterates, so the coefficients agree within 0.5 nm and
      // not exactly.
      EXPECT_NEAR(gpu.Coefficients[k].ValueNm, cpu.Coefficients[k].ValueNm, 0.5)
          << precision << " Z(" << cpu.Coefficients[k].N << "," << cpu.Coefficients[k].M << ")";
    }
  }
}

TEST_F(RestoreDoor, FailedOrRefusedGpuSolveLeavesTheCpuResultAndTheReason) {
  if (!LoadLibrary()) GTEST_SKIP() << "wfsolve_vulcan.so or the lavapipe driver is missing";
  const int size = 40;
  TDoubleImage source;
  AllocImage(source, size, size, 0.0);
  TByteMask mask;
  mask.Assign(size, size, 0);
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      source[y][x] = std::sin(0.2 * x) * std::cos(0.3 * y);
      // A disc of radius 17 about 19.5: on row 19, x = 3 gives 272.5 < 289 and is inside, x = 2
      // gives 306.5 and is outside.
      if ((x - 19.5) * (x - 19.5) + (y - 19.5) * (y - 19.5) < 17 * 17) mask[y][x] = 1;
    }
  TDoubleImage reference;
  {
    ScopedEnv force("RODDIER_FORCE_CPU", "1");
    SolveSor(source, mask, 1.0, 400, 1.8, reference);
  }

  SetGpuSorForTesting(FailingSolve, LibraryMethodText);
  TDoubleImage w;
  TSorSolveInfo info;
  SolveSor(source, mask, 1.0, 400, 1.8, w, &info);
  EXPECT_EQ(info.MethodText, "CPU lexicographic SOR");
  EXPECT_EQ(info.Status.FallbackReason, "Synchronize SOR: VK_ERROR_DEVICE_LOST (-4)");
  // Fatal, because the loop below indexes w by this size.
  ASSERT_EQ(w.Width(), size);
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) EXPECT_EQ(w[y][x], reference[y][x]);

  // A second island: the library refuses and the CPU solves.
  mask[0][0] = 1;
  // The corner has no neighbour in the mask, so its sum of differences is zero and only a zero
  // source fits it.
  source[0][0] = 0;
  SetGpuSorForTesting(LibrarySolve, LibraryMethodText);
  SolveSor(source, mask, 1.0, 100, 1.8, w, &info);
  EXPECT_EQ(info.MethodText, "CPU lexicographic SOR");
  EXPECT_EQ(info.Status.FallbackReason, "Disconnected mask: use CPU SOR");
}

}  // namespace
