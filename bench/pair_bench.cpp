// The single-pair SOR reconstruction on a 256 x 256 crop with a pupil of about
// 31 000 pixels (a generator pair at f/5), 2500 sweeps, Zernike order 8: with
// the basis built afresh each time and with the basis from the cache.
#include <benchmark/benchmark.h>

#include "roddier/RoddierCore.h"
#include "roddier/RoddierPipeline.h"
#include "roddier/RoddierProfiler.h"
#include "roddier/RoddierZernike.h"
#include "synth/SynthStar.h"

namespace {

struct TBenchPair {
  TSynthPair pair;
  TDoubleImage extra;
  TByteMask mask;
  TBenchPair() {
    TSynthOptics o;
    o.ApertureMm = 200;
    o.FocalLengthMm = 1000;
    o.DefocusMm = 3.76;  // disc of 200 px
    TSynthWavefront wf;
    wf.Terms = {{2, 2, 20}, {3, -1, 15}, {4, 0, 20}};
    TSynthOptions opt;
    pair = GenerateSynthPair(o, wf, opt);
    extra = RotateImage180(pair.Extra);
    mask = BuildPupilMask(256, 256, 127.5, 127.5, pair.DiscDiameterPx / 2, 0);
  }
};

const TBenchPair& Pair() {
  static const TBenchPair p;
  return p;
}

void Run(benchmark::State& state, bool clearCache) {
  const TBenchPair& p = Pair();
  SetSORStopTolerance(0);
  TWavefrontResult r;
  for (auto _ : state) {
    if (clearCache) ClearZernikeBasisCache();
    SolveRoddierPair(r, p.pair.Intra, p.extra, p.mask, p.pair.MapScaleNm, TPairSolveOptions{});
    benchmark::DoNotOptimize(r.Coefficients.data());
  }
  state.counters["mask_px"] = MaskPixelCount(p.mask);
}

void BM_SolveRoddierPairFreshBasis(benchmark::State& state) { Run(state, true); }
void BM_SolveRoddierPairCachedBasis(benchmark::State& state) { Run(state, false); }
BENCHMARK(BM_SolveRoddierPairFreshBasis)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SolveRoddierPairCachedBasis)->Unit(benchmark::kMillisecond);

}  // namespace
