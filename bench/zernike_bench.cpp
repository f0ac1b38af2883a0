// Annular Zernike basis of order 8 (45 modes) on a pupil of about 31 000
// samples, built from scratch (the cache emptied before each build), and the
// fit of a map on a cached basis.
#include <benchmark/benchmark.h>

#include <cmath>

#include "roddier/RoddierCore.h"
#include "roddier/RoddierZernike.h"

namespace {

const TByteMask& Pupil() {
  static const TByteMask mask = BuildPupilMask(256, 256, 127.5, 127.5, 100, 0);
  return mask;
}

void BM_BuildZernikeBasisOrder8(benchmark::State& state) {
  TIntArray n, m;
  int count = 0;
  ZernikeIndexList(8, n, m, count);
  TZernikeBasisContext ctx;
  int singular = -1;
  for (auto _ : state) {
    const int r = BuildZernikeBasis(256, 256, Pupil(), n, m, ctx, singular);
    benchmark::DoNotOptimize(r);
  }
  state.counters["samples"] = ctx.SampleCount;
}
BENCHMARK(BM_BuildZernikeBasisOrder8)->Unit(benchmark::kMillisecond);

void BM_FitAnnularZernikeCached(benchmark::State& state) {
  TDoubleImage w(256, 256, 0.0);
  for (int y = 0; y < 256; ++y)
    for (int x = 0; x < 256; ++x) w[y][x] = std::sin(0.03 * x) + std::cos(0.02 * y);
  TZernikeCoefficientArray c;
  TDoubleImage modal, filtered;
  double a, b, d, e;
  for (auto _ : state) {
    FitAnnularZernike(w, Pupil(), TPairSolveOptions{}, c, modal, filtered, a, b, d, e);
    benchmark::DoNotOptimize(c.data());
  }
}
BENCHMARK(BM_FitAnnularZernikeCached)->Unit(benchmark::kMillisecond);

}  // namespace
