// Multi-frame analysis of five generated pairs with the pair solves on the
// worker pool, against the same five pairs solved one after the other and
// against one pair alone (the goal: five pairs in at most 1.5 times one pair).
#include <benchmark/benchmark.h>

#include "analyses/MultiFrameUnit.h"
#include "synth/SynthStar.h"

namespace {

struct TBenchSet {
  TRoddierFrameArray Frames;
  TInstrumentParams Instrument;
};

const TBenchSet& Set() {
  static const TBenchSet set = [] {
    TBenchSet s;
    TSynthOptics optics;
    TSynthWavefront wf;
    wf.Terms = {{2, 2, 30}, {3, 3, 12}, {4, 0, 25}};
    for (int i = 0; i < 5; ++i) {
      TSynthOptions opt;
      opt.IntraCentreX = 127.5 + i;
      opt.ExtraCentreY = 127.5 - i;
      opt.PeakLevel = 200;
      opt.SkyLevel = 100;
      opt.PhotonNoise = true;
      opt.Seed = 100 + i;
      const TSynthPair pair = GenerateSynthPair(optics, wf, opt);
      for (int side = 0; side < 2; ++side) {
        TRoddierFrame f;
        f.Side = side;
        InitRoddierFrame(f);
        f.Image = side == 0 ? pair.Intra : pair.Extra;
        f.DefocusAbsMm = optics.DefocusMm;
        s.Frames.push_back(f);
      }
    }
    s.Instrument.ApertureMm = optics.ApertureMm;
    s.Instrument.FocalLengthMm = optics.FocalLengthMm;
    s.Instrument.PixelSizeUm = optics.PixelSizeUm;
    s.Instrument.Binning = 1;
    s.Instrument.WavelengthNm = optics.WavelengthNm;
    return s;
  }();
  return set;
}

void Run(benchmark::State& state, int pairs, bool parallel) {
  const TBenchSet& s = Set();
  const TRoddierFrameArray frames(s.Frames.begin(), s.Frames.begin() + 2 * pairs);
  TMultiFrameOptions o;
  DefaultMultiFrameOptions(o);
  for (auto _ : state) {
    TRoddierPairResultArray results;
    TWavefrontResult combined;
    TMultiFrameStatistics st;
    RunMultiFrameAnalysis(frames, s.Instrument, 0, 0, 1, o, results, combined, st, parallel);
    benchmark::DoNotOptimize(st.CombinedRmsNm);
  }
}

void BM_MultiFrameOnePair(benchmark::State& state) { Run(state, 1, false); }
void BM_MultiFrameFivePairsSerial(benchmark::State& state) { Run(state, 5, false); }
void BM_MultiFrameFivePairsPooled(benchmark::State& state) { Run(state, 5, true); }

}  // namespace

BENCHMARK(BM_MultiFrameOnePair)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MultiFrameFivePairsSerial)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MultiFrameFivePairsPooled)->Unit(benchmark::kMillisecond)->UseRealTime();
