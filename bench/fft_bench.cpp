// Cost of FFT2D against executing the same FFTW plan directly on its own buffer.
// FFT2D runs the cached plan on the image itself, so its only extra work is the
// lock, the checks and, for the inverse, the 1/N^2 scaling.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <cmath>
#include <cstring>

#include "imaging/FftService.h"

namespace {

TComplexImage TestImage(int n) {
  TComplexImage img(n, n);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) img[y][x] = TComplexSample(std::sin(0.37 * x + 0.11 * y), std::cos(0.05 * x * y));
  return img;
}

void BM_FFT2D(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool inverse = state.range(1) != 0;
  const TComplexImage input = TestImage(n);
  TComplexImage img = input;
  FFT2D(img, inverse);  // plan outside the timing
  for (auto _ : state) {
    state.PauseTiming();
    img = input;  // the same input every time (no overflow, no denormals)
    state.ResumeTiming();
    FFT2D(img, inverse);
    benchmark::DoNotOptimize(img.Data());
  }
}

// The plan FFT2D uses, made on a buffer of its own (FFTW's wisdom from the
// cache's planning makes it the same algorithm), executed without any copy.
void BM_FftwPlanDirect(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool inverse = state.range(1) != 0;
  TComplexImage warm = TestImage(n);
  FFT2D(warm, inverse);
  fftw_complex* buf = static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * std::size_t(n) * n));
  fftw_plan plan;
  {
    TFFTLock lock;
    plan = fftw_plan_dft_2d(n, n, buf, buf, inverse ? FFTW_BACKWARD : FFTW_FORWARD, FFTW_MEASURE);
  }
  const TComplexImage input = TestImage(n);
  const bool scaled = state.range(2) != 0;
  const double scale = 1.0 / (double(n) * n);
  for (auto _ : state) {
    state.PauseTiming();
    std::memcpy(static_cast<void*>(buf), input.Data(), input.Size() * sizeof(fftw_complex));
    state.ResumeTiming();
    fftw_execute(plan);
    if (scaled) {
      double* d = reinterpret_cast<double*>(buf);
      for (std::size_t i = 0; i < 2 * input.Size(); ++i) d[i] *= scale;
    }
    benchmark::DoNotOptimize(buf);
  }
  TFFTLock lock;
  fftw_destroy_plan(plan);
  fftw_free(buf);
}

// The very plan FFT2D uses, executed on the shared buffer it was made on
// (ExecuteFFT2DBuffer scales the inverse as FFT2D does).
void BM_CachedPlanOnItsBuffer(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool inverse = state.range(1) != 0;
  const TComplexImage input = TestImage(n);
  TFFTLock lock;
  TComplexSample* buf = AcquireFFT2DBuffer(n);
  for (auto _ : state) {
    state.PauseTiming();
    std::memcpy(static_cast<void*>(buf), input.Data(), input.Size() * sizeof(TComplexSample));
    state.ResumeTiming();
    ExecuteFFT2DBuffer(inverse);
    benchmark::DoNotOptimize(buf);
  }
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int n : {1024, 2048})
    for (int inverse : {0, 1}) b->Args({n, inverse});
  b->ArgNames({"N", "inverse"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

// The direct plan alone, and for the inverse also followed by the 1/N^2 scaling
// that FFT2D's contract includes.
void DirectSizes(benchmark::internal::Benchmark* b) {
  for (int n : {1024, 2048}) {
    b->Args({n, 0, 0});
    b->Args({n, 1, 0});
    b->Args({n, 1, 1});
  }
  b->ArgNames({"N", "inverse", "scaled"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

BENCHMARK(BM_FFT2D)->Apply(Sizes);
BENCHMARK(BM_CachedPlanOnItsBuffer)->Apply(Sizes);
BENCHMARK(BM_FftwPlanDirect)->Apply(DirectSizes);
