// CPU SOR speed on a disc mask of about 31 000 pixels (radius 100 px in a
// 256 x 256 crop): nanoseconds per pixel and sweep, for the solver and for the
// plain neighbour-list loop it replaces.
#include <benchmark/benchmark.h>

#include <cmath>

#include "roddier/RoddierCore.h"
#include "roddier/RoddierProfiler.h"
#include "roddier/RoddierSor.h"
#include "tests/roddier/SorReference.h"

namespace {

struct TDiscProblem {
  TByteMask mask;
  TDoubleImage source;
  double pixels = 0;
  TDiscProblem() {
    // The centre 127.5 is (256 - 1) / 2, so the disc sits symmetrically in the crop; its area is
    // about pi x 100 x 100 = 31 416 pixels.
    mask = BuildPupilMask(256, 256, 127.5, 127.5, 100, 0);
    pixels = MaskPixelCount(mask);
    source.Assign(256, 256, 0.0);
    // Pixels outside the mask keep the 0 assigned above; inside, a ripple of 0 to 0.010 is added
    // to the smooth product.
    for (int y = 0; y < 256; ++y)
      for (int x = 0; x < 256; ++x)
        if (mask[y][x]) source[y][x] = std::sin(0.05 * x) * std::cos(0.07 * y) + 0.001 * ((x * 7 + y * 13) % 11);
  }
};

const TDiscProblem& Problem() {
  // Built at the first call and then shared, so both benchmarks solve the same problem and its
  // construction stays outside their timed loops.
  static const TDiscProblem p;
  return p;
}

void BM_SolveSorCpu(benchmark::State& state) {
  const TDiscProblem& p = Problem();
  const int sweeps = static_cast<int>(state.range(0));
  // The counter below divides by the requested number of sweeps, so a solve that stopped early
  // would show too low a time per sweep.
  SetSORStopTolerance(0);
  TDoubleImage w;
  for (auto _ : state) {
    SolveSorCpu(p.source, p.mask, -2.35, sweeps, 1.95, w);
    benchmark::DoNotOptimize(w.Data());
  }
  state.counters["px"] = p.pixels;
  // The inverted rate is time / (iterations x value). With 31 416 pixels and 2500 sweeps the value
  // is 0.0785, so a solve of 78.5 ms shows as 1 ns.
  state.counters["ns_per_px_sweep"] = benchmark::Counter(
      p.pixels * sweeps * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SolveSorCpu)->Arg(2500)->Unit(benchmark::kMillisecond);

void BM_PlainNeighbourListSor(benchmark::State& state) {
  const TDiscProblem& p = Problem();
  const int sweeps = static_cast<int>(state.range(0));
  TDoubleImage w;
  TSorStatus st;
  for (auto _ : state) {
    ReferenceSorSolve(p.source, p.mask, -2.35, sweeps, 1.95, 0, w, st);
    benchmark::DoNotOptimize(w.Data());
  }
  state.counters["ns_per_px_sweep"] = benchmark::Counter(
      p.pixels * sweeps * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PlainNeighbourListSor)->Arg(500)->Unit(benchmark::kMillisecond);

}  // namespace
