// One forward and one adjoint of the multi-plane propagator for U = 512 on the GPU road
// (the program's binding and the real solver library found beside the program; here
// the Vulkan library on Mesa's CPU driver, lavapipe) against the CPU propagator in the
// same run, and the two full Vulkan FFTs of the same grid for the FFT share. lavapipe
// emulates the GPU on the CPU, so the GPU figures measure correctness and overhead,
// not the speed of a GPU.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "diffraction/DiffractionPropagation.h"

#if defined(SKELVANE_HAVE_VULKAN_IMPL)
#include "gpu/wfsolve_vulcan/FftEngine.h"
#include "gpu/wfsolve_vulcan/VulkanRuntime.h"
#endif

namespace {

void UseLavapipe() {
  const char* icd = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";
  if (std::filesystem::exists(icd)) {
    setenv("VK_ICD_FILENAMES", icd, 0);
    setenv("VK_DRIVER_FILES", icd, 0);
  }
  setenv("WFSOLVE_VULKAN_DEVICE", "0", 0);
}

struct TBenchSetup {
  TPupilModel Pupil;
  TPlaneGeometryArray Planes;
  TPropagationPlan Plan;
  TDoubleImage Opd;
  TDoubleImage Weights;
};

// 100 mm f/5 at 550 nm, 2.5 um pixels, z = 2.5 mm: a geometric disc of 200 px on a
// 220 x 220 px detector.
bool MakeSetup(int u, TBenchSetup& s, std::string& reason) {
  TPlaneGeometry g;
  g.Width = g.Height = 220;
  g.PitchXUm = g.PitchYUm = 2.5;
  g.CenterX = g.CenterY = 109.5;
  g.PositionMm = 2.5;
  s.Planes = {g};
  TPropagationOptions options;
  DefaultPropagationOptions(options);
  options.FftSize = u;
  options.Padding = 2;
  if (!BuildPropagationPlan(100, 500, 550, s.Planes, options, s.Plan, reason)) return false;
  BuildCircularPupil(s.Pupil, 100, 0.0, 500, 550, s.Plan.PupilSamples, 8);
  ZernikeMapOnPupil(s.Opd, s.Pupil, {2, 3, 4}, {2, 1, 0}, {60.0, 40.0, 30.0});
  s.Weights.Assign(220, 220, 0.0);
  for (int y = 0; y < 220; ++y)
    for (int x = 0; x < 220; ++x) s.Weights[y][x] = std::sin(0.1 * x) * std::cos(0.07 * y);
  return true;
}

// range(0) = U; range(1): 0 CPU propagator, 1 GPU road in FP64, 2 GPU road in FP32.
void BM_ForwardAdjoint(benchmark::State& state) {
  const int u = static_cast<int>(state.range(0));
  const int road = static_cast<int>(state.range(1));
  UseLavapipe();
  setenv("RODDIER_MP_GPU", road == 0 ? "0" : "1", 1);
  setenv("RODDIER_GPU_PRECISION", road == 2 ? "FP32" : "FP64", 1);
  ReadDiffractionGpuSetting();
  TBenchSetup s;
  std::string reason;
  if (!MakeSetup(u, s, reason)) {
    state.SkipWithError(reason.c_str());
    return;
  }
  TMultiPlanePropagator prop(s.Pupil, s.Planes, s.Plan);
  if (road != 0 && !prop.UsesGpu()) {
    state.SkipWithError(prop.BackendText().c_str());
    return;
  }
  TDoubleImage model, gradient(s.Plan.PupilSamples, s.Plan.PupilSamples, 0.0);
  double gx = 0, gy = 0;
  prop.Simulate(model, 0, s.Opd, true);  // plans, pipelines and buffers outside the timing
  prop.Adjoint(0, s.Weights, gradient, gx, gy);
  TDoubleImage opd = s.Opd;
  double nudge = 0;
  for (auto _ : state) {
    opd[s.Plan.PupilSamples / 2][s.Plan.PupilSamples / 2] =
        s.Opd[s.Plan.PupilSamples / 2][s.Plan.PupilSamples / 2] + nudge;
    nudge = nudge == 0 ? 1e-3 : 0;  // a changed OPD, so the GPU road uploads it each time
    prop.Simulate(model, 0, opd, true);
    prop.Adjoint(0, s.Weights, gradient, gx, gy);
    benchmark::DoNotOptimize(gradient.Data());
  }
  state.SetLabel(prop.BackendText());
  state.counters["pupil"] = s.Plan.PupilSamples;
}

#if defined(SKELVANE_HAVE_VULKAN_IMPL)
// Two full two-dimensional transforms of the Vulkan engine on a U x U grid: an upper
// bound of the FFT work of one forward and one adjoint pass, which prune rows.
void BM_TwoVulkanFfts(benchmark::State& state) {
  UseLavapipe();
  const int n = static_cast<int>(state.range(0));
  const bool fp32 = state.range(1) != 0;
  VulkanRuntime* rt = nullptr;
  try {
    rt = &GetRuntime();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  if (!fp32 && !rt->fp64) {
    state.SkipWithError("no FP64 shaders");
    return;
  }
  CommandStream stream(*rt, fp32);
  FftEngine e;
  InitFftEngine(e, *rt, stream, n, fp32, ChooseFftMode(*rt, n, fp32 ? 4 : 8, nullptr));
  AllocateFftBuffers(e, nullptr);
  FinishFftEngine(e, "Upload twiddles", true);
  for (auto _ : state) {
    stream.Begin();
    RecordFft(e);
    RecordFft(e);
    stream.SubmitAndWait("FFT");
  }
  ReleaseFftEngine(e);
}
BENCHMARK(BM_TwoVulkanFfts)->Args({512, 0})->Args({512, 1})->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK(BM_ForwardAdjoint)->Args({512, 0})->Args({512, 1})->Args({512, 2})->Unit(benchmark::kMillisecond);
