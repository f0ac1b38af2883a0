// The transforms of one evaluation of the diffraction model with its gradient
// (each of the two planes: forward, then the way back), at the geometry of the
// bundled sample scaled to the grid: the pupil spans 22 % of the grid's
// columns, the detector window 80 % of its rows around cell 0.
// - BandedOutOfPlace: the band plan the model used before (rows over the
//   pupil band, columns whole and out of place, the way back's buffer cleared
//   whole for every evaluation);
// - Pruned: the pruned pair (columns in place over the pupil, rows over the
//   window out of place, nothing cleared whole).
// Arguments: grid side, planes run side by side (1) or one after the other
// with all the threads (0). Plans are measured first (RODDIER_FFT_MEASURE_NOW),
// as a later job finds them in the wisdom; with SKELVANE_BENCH_ESTIMATED=1
// they are FFTW's estimates, as a first job and a job without wisdom make them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <complex>
#include <cstdlib>
#include <functional>
#include <vector>

#include "imaging/FftService.h"
#include "imaging/WorkerPool.h"

namespace {

struct TGeometry {
  int n, colFirst, colCount, rowStart, rowCount;
};

TGeometry SampleGeometry(int n) {
  TGeometry g;
  g.n = n;
  g.colCount = static_cast<int>(0.218 * n);
  g.colFirst = n / 2 - g.colCount / 2;
  g.rowCount = static_cast<int>(0.8 * n);
  g.rowStart = n - g.rowCount / 2;
  return g;
}

void FillPupil(TComplexSample* field, const TGeometry& g) {
  const double r = g.colCount / 2.0, c = g.n / 2.0;
  for (int j = g.colFirst; j < g.colFirst + g.colCount; ++j)
    for (int k = g.colFirst; k < g.colFirst + g.colCount; ++k) {
      const double u = (k - c) / r, v = (j - c) / r;
      if (u * u + v * v <= 1) field[static_cast<std::size_t>(j) * g.n + k] = std::polar(1.0, 3.0 * (u * u + v * v));
    }
}

int Threads(bool sideBySide) { return sideBySide ? FftThreadsPerTask(2) : FftThreadsPerTask(1); }

void RunPlanes(bool sideBySide, const std::function<void(int)>& plane) {
  if (sideBySide)
    ParallelFor(2, plane);
  else
    for (int p = 0; p < 2; ++p) plane(p);
}

void MeasurePlans() {
  const char* e = std::getenv("SKELVANE_BENCH_ESTIMATED");
  if (!(e && e[0] == '1')) setenv("RODDIER_FFT_MEASURE_NOW", "1", 1);
}

void BM_BandedOutOfPlace(benchmark::State& state) {
  MeasurePlans();
  const TGeometry g = SampleGeometry(static_cast<int>(state.range(0)));
  const bool side = state.range(1) != 0;
  const std::size_t cells = static_cast<std::size_t>(g.n) * g.n;
  std::vector<TFFTPupilPlan> plans(2);
  for (TFFTPupilPlan& p : plans) {
    FFTPupilCreate(p, g.n, g.colFirst, g.colCount, true, Threads(side));
    FillPupil(p.Input, g);
  }
  for (auto _ : state) {
    RunPlanes(side, [&](int i) {
      TFFTPupilPlan& p = plans[static_cast<std::size_t>(i)];
      FFTPupilExecute(p);
      std::fill(p.Back, p.Back + cells, TComplexSample(0.0, 0.0));
      p.Back[1] = p.Output[1];
      FFTPupilExecuteBackward(p);
    });
    benchmark::DoNotOptimize(plans[0].Back);
  }
  for (TFFTPupilPlan& p : plans) FFTPupilFree(p);
  state.counters["threads_per_plane"] = Threads(side);
}

void BM_Pruned(benchmark::State& state) {
  MeasurePlans();
  const TGeometry g = SampleGeometry(static_cast<int>(state.range(0)));
  const bool side = state.range(1) != 0;
  std::vector<TFFTPrunedPlan> plans(2);
  for (TFFTPrunedPlan& p : plans)
    FFTPrunedCreate(p, g.n, g.colFirst, g.colCount, g.rowStart, g.rowCount, true, Threads(side));
  for (auto _ : state) {
    RunPlanes(side, [&](int i) {
      TFFTPrunedPlan& p = plans[static_cast<std::size_t>(i)];
      FillPupil(p.Field, g);
      FFTPrunedExecute(p);
      p.Back[1] = p.Output[1];
      FFTPrunedExecuteAdjoint(p);
      p.Back[1] = TComplexSample(0.0, 0.0);
    });
    benchmark::DoNotOptimize(plans[0].Work);
  }
  for (TFFTPrunedPlan& p : plans) FFTPrunedFree(p);
  state.counters["threads_per_plane"] = Threads(side);
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int n : {1024, 2048})
    for (int side : {1, 0}) b->Args({n, side});
  b->ArgNames({"N", "side_by_side"})->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
}

}  // namespace

BENCHMARK(BM_BandedOutOfPlace)->Apply(Sizes);
BENCHMARK(BM_Pruned)->Apply(Sizes);
