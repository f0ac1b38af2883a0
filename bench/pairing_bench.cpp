// Frame pairing of a multi-frame set at the section's limit of 5000 frames,
// every frame with the same defocus (the worst case: every INTRA-EXTRA pair is
// a candidate), and with defocus values spread so that few pairs are.
#include <benchmark/benchmark.h>

#include <string>

#include "analyses/MultiFrameUnit.h"

namespace {

TRoddierFrameArray Frames(int count, bool spread) {
  TRoddierFrameArray frames(count);
  for (int i = 0; i < count; ++i) {
    frames[i].Side = i % 2;
    frames[i].DefocusAbsMm = spread ? 1.0 + 0.01 * (i / 2) : 2.0;
    frames[i].FileName = "frame" + std::to_string(i) + ".fits";
  }
  return frames;
}

void Pair(benchmark::State& state, bool spread) {
  const TRoddierFrameArray frames = Frames(static_cast<int>(state.range(0)), spread);
  TInstrumentParams instrument;
  TMultiFrameOptions options;
  options.PairingToleranceMm = 0.05;
  for (auto _ : state) {
    std::string warnings;
    TFramePairIndexArray pairs;
    TUnpairedFrameArray unpaired;
    PairFrames(frames, instrument, 0.25, options, warnings, pairs, unpaired);
    benchmark::DoNotOptimize(pairs.data());
  }
}

void BM_PairFramesSameDefocus(benchmark::State& state) { Pair(state, false); }
void BM_PairFramesSpreadDefocus(benchmark::State& state) { Pair(state, true); }

}  // namespace

BENCHMARK(BM_PairFramesSameDefocus)->Arg(400)->Arg(1200)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PairFramesSpreadDefocus)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();
