// Red-black SOR of wfsolve_vulcan against the program's CPU lexicographic SOR on disc
// masks of about 31 000 and 125 000 pixels, 2500 sweeps, no early stop. On these
// machines the Vulkan device is Mesa's CPU driver (lavapipe): VK_ICD_FILENAMES and
// WFSOLVE_VULKAN_DEVICE=0 are set here when missing.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "imaging/ImageTypes.h"
#include "roddier/RoddierProfiler.h"
#include "roddier/RoddierSor.h"

#if defined(SKELVANE_HAVE_VULKAN_IMPL)
#include "gpu/core/RoddierSorHost.h"
#include "gpu/wfsolve_vulcan/VulkanSor.h"
#endif

namespace {

// Shared by the CPU and the Vulkan benchmark, so both get the same sweep limit and their times can
// be compared.
constexpr int kSweeps = 2500;

// A square problem of side x side pixels, stored row by row: pixel (x, y) is at y * side + x in
// both vectors.
struct Disc {
  int side = 0;
  std::vector<double> source;
  std::vector<uint8_t> mask;
  long pixels = 0;
};

// A centred disc holding about `pixels` pixels, with a smooth source.
Disc MakeDisc(long pixels) {
  Disc d;
  const double r = std::sqrt(double(pixels) / M_PI);
  // The 2 extra pixels keep the outermost rows and columns outside the mask: 31000 pixels give r =
  // 99.34, side = 199 + 2 = 201 and c = 100, so the disc covers indices 1 to 199.
  d.side = int(std::ceil(2 * r)) + 2;
  const double c = (d.side - 1) / 2.0;
  d.source.assign(size_t(d.side) * d.side, 0.0);
  d.mask.assign(size_t(d.side) * d.side, 0);
  for (int y = 0; y < d.side; ++y)
    for (int x = 0; x < d.side; ++x) {
      const double dx = x - c, dy = y - c;
      if (dx * dx + dy * dy > r * r) continue;
      d.mask[size_t(y) * d.side + x] = 1;
      // Both terms cancel over the symmetric disc, so the source sums to zero up to rounding; its
      // size stays within 1.2e-3.
      d.source[size_t(y) * d.side + x] = 1e-3 * (dx * dx - dy * dy) / (r * r) + 2e-4 * dx / r;
      ++d.pixels;
    }
  return d;
}

void BM_CpuLexicographicSor(benchmark::State& state) {
  const Disc d = MakeDisc(state.range(0));
  TDoubleImage source;
  AllocImage(source, d.side, d.side, 0.0);
  TByteMask mask;
  mask.Assign(d.side, d.side, 0);
  // The flat copies need both images to hold their rows back to back, as the vectors do.
  std::copy(d.source.begin(), d.source.end(), source.Data());
  std::copy(d.mask.begin(), d.mask.end(), mask.Data());
  SetSORStopTolerance(0);
  TDoubleImage w;
  for (auto _ : state) {
    SolveSorCpu(source, mask, 1.0, kSweeps, 1.9, w);
    benchmark::DoNotOptimize(w.Data());
  }
  state.counters["pixels"] = double(d.pixels);
}
BENCHMARK(BM_CpuLexicographicSor)->Arg(31000)->Arg(125000)->Unit(benchmark::kMillisecond)->Iterations(2);

#if defined(SKELVANE_HAVE_VULKAN_IMPL)
void UseCpuDriver() {
  // The first driver file found wins. The final 0 in setenv keeps a value the user has already
  // set.
  for (const char* f : {"/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", "/usr/share/vulkan/icd.d/lvp_icd.json"})
    if (std::filesystem::exists(f)) {
      setenv("VK_ICD_FILENAMES", f, 0);
      setenv("VK_DRIVER_FILES", f, 0);
      break;
    }
  setenv("WFSOLVE_VULKAN_DEVICE", "0", 0);
}

void BM_VulkanRedBlackSor(benchmark::State& state) {
  // Must come before GetRuntime(), because the Vulkan loader reads these variables when it looks
  // for drivers.
  UseCpuDriver();
  VulkanRuntime* rt = nullptr;
  try {
    rt = &GetRuntime();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  const bool fp32 = state.range(1) != 0;
  if (!fp32 && !rt->fp64) {
    state.SkipWithError("no FP64 shaders");
    return;
  }
  const Disc d = MakeDisc(state.range(0));
  SorArguments a;
  a.width = a.height = d.side;
  // Raw pointers into d, which therefore has to outlive a.
  a.source = d.source.data();
  a.mask = d.mask.data();
  a.max_iterations = kSweeps;
  a.omega = 1.9;
  a.check_interval = 25;
  SorProblem p;
  // Built once outside the loop, so the timing covers RunVulkanSor alone.
  BuildSorProblem(a, true, p);
  SorSolution out;
  for (auto _ : state) {
    RunVulkanSor(*rt, p, fp32, out);
    benchmark::DoNotOptimize(out.w.data());
  }
  state.counters["pixels"] = double(d.pixels);
}
BENCHMARK(BM_VulkanRedBlackSor)
    ->Args({31000, 0})
    ->Args({31000, 1})
    ->Args({125000, 0})
    ->Args({125000, 1})
    ->ArgNames({"pixels", "fp32"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
#endif

}  // namespace
