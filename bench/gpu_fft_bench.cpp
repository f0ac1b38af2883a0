// Two-dimensional complex FFT of wfsolve_vulcan's own engine against FFTW on the same
// sizes. On these machines the Vulkan device is Mesa's CPU driver (lavapipe): run with
// VK_ICD_FILENAMES pointing at its driver file and WFSOLVE_VULKAN_DEVICE=0 (set here
// when missing).
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <vector>

#if defined(SKELVANE_HAVE_VULKAN_IMPL)
#include "gpu/wfsolve_vulcan/FftEngine.h"
#include "gpu/wfsolve_vulcan/VulkanRuntime.h"
#endif

namespace {

std::vector<double> RandomGrid(int n) {
  std::mt19937 rng(42);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> g(size_t(n) * n * 2);
  for (double& v : g) v = u(rng);
  return g;
}

void SetItems(benchmark::State& state, int n) { state.SetItemsProcessed(state.iterations() * int64_t(n) * n); }

void BM_Fftw(benchmark::State& state) {
  const int n = int(state.range(0));
  fftw_complex* data = fftw_alloc_complex(size_t(n) * n);
  fftw_plan plan = fftw_plan_dft_2d(n, n, data, data, FFTW_FORWARD, FFTW_MEASURE);
  const auto grid = RandomGrid(n);
  std::copy(grid.begin(), grid.end(), &data[0][0]);
  for (auto _ : state) {
    fftw_execute(plan);
    benchmark::DoNotOptimize(data);
  }
  fftw_destroy_plan(plan);
  fftw_free(data);
  SetItems(state, n);
}
BENCHMARK(BM_Fftw)->Arg(256)->Arg(512)->Arg(1024)->Unit(benchmark::kMillisecond);

#if defined(SKELVANE_HAVE_VULKAN_IMPL)
VulkanRuntime* Runtime() {
  const char* icd = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";
  if (std::filesystem::exists(icd)) {
    setenv("VK_ICD_FILENAMES", icd, 0);
    setenv("VK_DRIVER_FILES", icd, 0);
  }
  setenv("WFSOLVE_VULKAN_DEVICE", "0", 0);
  try {
    return &GetRuntime();
  } catch (...) {
    return nullptr;
  }
}

// range(0) = n, range(1) = 1 for FP32, range(2) = 1 for the global mode; range(3) = 1
// also moves the grid in and out (upload before and download after each transform).
void BM_VulkanFft(benchmark::State& state) {
  VulkanRuntime* rt = Runtime();
  if (!rt) {
    state.SkipWithError("no Vulkan device");
    return;
  }
  const int n = int(state.range(0));
  const bool fp32 = state.range(1) != 0;
  const FftMode mode = state.range(2) ? FftMode::Global : FftMode::Shared;
  const bool transfers = state.range(3) != 0;
  if (!fp32 && !rt->fp64) {
    state.SkipWithError("no FP64 shaders");
    return;
  }
  if (mode == FftMode::Shared && rt->shared_memory < uint64_t(n) * 2 * (fp32 ? 4 : 8)) {
    state.SkipWithError("a row does not fit the workgroup memory");
    return;
  }
  try {
    CommandStream stream(*rt, fp32);
    FftEngine e;
    InitFftEngine(e, *rt, stream, n, fp32, mode);
    AllocateFftBuffers(e, nullptr);
    FinishFftEngine(e, "Upload twiddles", true);
    const auto grid = RandomGrid(n);
    std::vector<double> out(grid.size());
    UploadFftInput(e, grid.data(), "Upload");
    for (auto _ : state) {
      if (transfers) UploadFftInput(e, grid.data(), "Upload");
      stream.Begin();
      RecordFft(e);
      stream.SubmitAndWait("FFT");
      if (transfers) DownloadFftOutput(e, out.data(), "Download");
    }
    ReleaseFftEngine(e);
  } catch (const std::exception& ex) {
    state.SkipWithError(ex.what());
    return;
  }
  SetItems(state, n);
}
BENCHMARK(BM_VulkanFft)
    ->ArgNames({"n", "fp32", "global", "transfers"})
    ->ArgsProduct({{256, 512, 1024}, {0, 1}, {0, 1}, {0}})
    ->Args({1024, 0, 0, 1})
    ->Args({1024, 1, 0, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
#endif

}  // namespace
