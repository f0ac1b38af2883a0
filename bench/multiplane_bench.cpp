// One forward and one adjoint of the multi-plane propagator for a plane with a
// 200 px defocused disc, against the two bare FFTW transforms of the same grid
// in the same run. The propagator's budget is 2.5 times those two transforms.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <cmath>
#include <cstdio>
#include <memory>

#include "diffraction/DiffractionPropagation.h"
#include "imaging/FftService.h"

namespace {

struct TBenchSetup {
  TPupilModel Pupil;
  TPlaneGeometryArray Planes;
  TPropagationPlan Plan;
  TDoubleImage Opd;
  TDoubleImage Weights;
};

// 100 mm f/5 at 550 nm, 2.5 um pixels, z = 2.5 mm: a geometric disc of 200 px
// on a 220 x 220 px detector.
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

void BM_ForwardAdjoint(benchmark::State& state) {
  const int u = static_cast<int>(state.range(0));
  TBenchSetup s;
  std::string reason;
  if (!MakeSetup(u, s, reason)) {
    state.SkipWithError(reason.c_str());
    return;
  }
  TMultiPlanePropagator prop(s.Pupil, s.Planes, s.Plan);
  TDoubleImage model, gradient(s.Plan.PupilSamples, s.Plan.PupilSamples, 0.0);
  double gx = 0, gy = 0;
  prop.Simulate(model, 0, s.Opd, true);  // plans and buffers outside the timing
  prop.Adjoint(0, s.Weights, gradient, gx, gy);
  for (auto _ : state) {
    prop.Simulate(model, 0, s.Opd, true);
    prop.Adjoint(0, s.Weights, gradient, gx, gy);
    benchmark::DoNotOptimize(gradient.Data());
  }
  state.counters["pupil"] = s.Plan.PupilSamples;
}

// The two transforms alone: FFTW's measured plans on their own buffer.
void BM_TwoBareFfts(benchmark::State& state) {
  const int u = static_cast<int>(state.range(0));
  fftw_complex* buf = fftw_alloc_complex(static_cast<std::size_t>(u) * u);
  fftw_plan forward, backward;
  {
    TFFTLock lock;  // FFTW's planner is not entered by two threads at once
    forward = fftw_plan_dft_2d(u, u, buf, buf, FFTW_FORWARD, FFTW_MEASURE);
    backward = fftw_plan_dft_2d(u, u, buf, buf, FFTW_BACKWARD, FFTW_MEASURE);
  }
  for (std::size_t i = 0; i < static_cast<std::size_t>(u) * u; ++i) {
    buf[i][0] = std::sin(0.001 * static_cast<double>(i));
    buf[i][1] = 0;
  }
  const double scale = 1.0 / (static_cast<double>(u) * u);
  for (auto _ : state) {
    fftw_execute(forward);
    fftw_execute(backward);
    state.PauseTiming();
    for (std::size_t i = 0; i < static_cast<std::size_t>(u) * u; ++i) {
      buf[i][0] *= scale;
      buf[i][1] *= scale;
    }
    state.ResumeTiming();
    benchmark::DoNotOptimize(buf);
  }
  {
    TFFTLock lock;
    fftw_destroy_plan(forward);
    fftw_destroy_plan(backward);
  }
  fftw_free(buf);
}

// The same two transforms through the FFT service's shared buffer, which the
// propagator uses (its inverse also scales by 1 / U^2).
void BM_TwoServiceFfts(benchmark::State& state) {
  const int u = static_cast<int>(state.range(0));
  TFFTLock lock;
  TComplexSample* buf = AcquireFFT2DBuffer(u);
  for (std::size_t i = 0; i < static_cast<std::size_t>(u) * u; ++i)
    buf[i] = TComplexSample(std::sin(0.001 * static_cast<double>(i)), 0);
  for (auto _ : state) {
    ExecuteFFT2DBuffer(false);
    ExecuteFFT2DBuffer(true);
    benchmark::DoNotOptimize(buf);
  }
}

}  // namespace

BENCHMARK(BM_TwoServiceFfts)->Arg(512)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TwoBareFfts)->Arg(512)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ForwardAdjoint)->Arg(512)->Arg(1024)->Unit(benchmark::kMillisecond);
