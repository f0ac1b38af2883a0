// Speed of the synthetic star generator: tests make their pairs on the fly.
#include <benchmark/benchmark.h>

#include "synth/SynthStar.h"

namespace {

void GeneratePair(benchmark::State& state, int size, double defocusMm, double bandNm, bool noise) {
  TSynthOptics optics;  // 200 mm f/5, 3.76 um pixels
  optics.Obstruction = 0.25;
  optics.DefocusMm = defocusMm;
  TSynthWavefront wf;
  wf.Terms = {{2, 2, 20.0}, {2, -2, -8.0}, {4, 0, 20.0}};
  TSynthOptions opt;
  opt.Width = opt.Height = size;
  opt.BandwidthNm = bandNm;
  if (noise) {
    opt.PeakLevel = 20000;
    opt.SkyLevel = 400;
    opt.PhotonNoise = true;
    opt.ReadNoise = 4;
    opt.SeeingFwhmArcsec = 1.5;
  }
  for (auto _ : state) {
    TSynthPair pair = GenerateSynthPair(optics, wf, opt);
    benchmark::DoNotOptimize(pair.Intra.Data());
  }
}

// 512 x 512 with a disc of 266 px (5 mm from focus).
void BM_Pair512(benchmark::State& s) { GeneratePair(s, 512, 5.0, 0.0, false); }
void BM_Pair512Noisy(benchmark::State& s) { GeneratePair(s, 512, 5.0, 0.0, true); }
void BM_Pair256(benchmark::State& s) { GeneratePair(s, 256, 2.5, 0.0, false); }
void BM_Pair256Band5(benchmark::State& s) { GeneratePair(s, 256, 2.5, 80.0, false); }

BENCHMARK(BM_Pair512)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pair512Noisy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pair256)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pair256Band5)->Unit(benchmark::kMillisecond);

}  // namespace
