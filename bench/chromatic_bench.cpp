// The chromatic analysis of the synthetic 80 mm f/7 colour pair with the three
// channel solves on the worker pool against the same run solved one channel
// after the other (goal: the pooled run in well under the serial time), and
// the best-common-focus search on its own (at most 20001 scan points plus the
// golden-section refinements).
#include <benchmark/benchmark.h>

#include "analyses/ChromaticCore.h"
#include "synth/SynthColour.h"

namespace {

const TSynthColourPair& Pair() {
  static const TSynthColourPair pair = GenerateSynthColourPair(SynthColourRefractor());
  return pair;
}

TChromaticSettings Settings() {
  TChromaticSettings s;
  DefaultChromaticSettings(s);
  s.ApertureMm = 80;
  s.FocalLengthMm = 560;
  s.PixelSizeUm = 2.9;
  s.Solver.RotateExtra180 = true;
  return s;
}

void Run(benchmark::State& state, bool parallel) {
  const TSynthColourPair& p = Pair();
  const TChromaticSettings s = Settings();
  for (auto _ : state) {
    TChromaticResult r;
    RunChromaticAnalysisWith(p.Intra, p.Extra, s, r, {}, parallel);
    benchmark::DoNotOptimize(r.BestStrehl);
  }
}

void BM_ChromaticAnalysisPooled(benchmark::State& state) { Run(state, true); }
void BM_ChromaticAnalysisSerial(benchmark::State& state) { Run(state, false); }

void BM_BestCommonFocusSearch(benchmark::State& state) {
  TChromaticResult r;
  const double focus[] = {60, 0, -35}, rms[] = {25, 10, 5}, lambda[] = {486.1, 546.1, 656.3};
  const double weight[] = {0.25, 0.5, 0.25};
  for (int k = 0; k < 3; ++k) {
    r.Channels[k].FocusRelGreenUm = focus[k];
    r.Channels[k].RmsNm = rms[k];
    r.Channels[k].WavelengthNm = lambda[k];
    r.Channels[k].Weight = weight[k];
    r.Channels[k].Valid = true;
  }
  r.ToleranceUm = static_cast<double>(state.range(0)) / 100;
  for (auto _ : state) {
    FindBestCommonFocus(r, 7, 0);
    benchmark::DoNotOptimize(r.BestStrehl);
  }
}

}  // namespace

BENCHMARK(BM_ChromaticAnalysisPooled)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ChromaticAnalysisSerial)->Unit(benchmark::kMillisecond)->UseRealTime();
// T = 53.5 um (the refractor: 64..intervals of T/8) and T = 0.01 um (the 20000 cap).
BENCHMARK(BM_BestCommonFocusSearch)->Arg(5352)->Arg(1)->Unit(benchmark::kMicrosecond);
