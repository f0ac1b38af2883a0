// Multi-frame analysis of five generated pairs with the pair solves on the
// worker pool, against the same five pairs solved one after the other and
// against one pair alone (the goal: five pairs in at most 1.5 times one pair
// with SOR, at most 2 times with the diffraction model). The DM cases run on
// the CPU with the window's defaults; each configuration runs once untimed
// first, so that its FFT plans are measured before the timing.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <set>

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

void Run(benchmark::State& state, int pairs, bool parallel, TMultiFrameModel model = mfmSOR) {
  const TBenchSet& s = Set();
  const TRoddierFrameArray frames(s.Frames.begin(), s.Frames.begin() + 2 * pairs);
  TMultiFrameOptions o;
  DefaultMultiFrameOptions(o);
  o.Model = model;
  auto once = [&] {
    TRoddierPairResultArray results;
    TWavefrontResult combined;
    TMultiFrameStatistics st;
    RunMultiFrameAnalysis(frames, s.Instrument, 0, 0, 1, o, results, combined, st, parallel);
    benchmark::DoNotOptimize(st.CombinedRmsNm);
    return st.PairsUsed;
  };
  if (model == mfmDiffraction) {
    setenv("RODDIER_FORCE_CPU", "1", 1);
    // A pooled and a serial run of the same pairs plan the same transforms.
    static std::set<int> warmed;
    if (warmed.insert(pairs).second) once();
  }
  int used = 0;
  for (auto _ : state) used = once();
  state.counters["pairs_used"] = used;
}

void BM_MultiFrameOnePair(benchmark::State& state) { Run(state, 1, false); }
void BM_MultiFrameFivePairsSerial(benchmark::State& state) { Run(state, 5, false); }
void BM_MultiFrameFivePairsPooled(benchmark::State& state) { Run(state, 5, true); }
void BM_MultiFrameDmOnePair(benchmark::State& state) { Run(state, 1, false, mfmDiffraction); }
void BM_MultiFrameDmFivePairsSerial(benchmark::State& state) { Run(state, 5, false, mfmDiffraction); }
void BM_MultiFrameDmFivePairsPooled(benchmark::State& state) { Run(state, 5, true, mfmDiffraction); }

}  // namespace

BENCHMARK(BM_MultiFrameOnePair)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MultiFrameFivePairsSerial)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MultiFrameFivePairsPooled)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MultiFrameDmOnePair)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_MultiFrameDmFivePairsSerial)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_MultiFrameDmFivePairsPooled)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
