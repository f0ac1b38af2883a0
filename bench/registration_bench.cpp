// Pupil mapping of two 1024 x 1024 frames with discs of 200 px diameter at
// different places, by each registration method, and the gradient-correlation
// registration alone. The pool uses 8 threads unless RODDIER_MP_THREADS says
// otherwise.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "roddier/RoddierPupilGeometry.h"
#include "tests/roddier/DiscFixtures.h"

namespace {

// Times disc measurement, registration and whole pupil mapping on one shared pair of generated
// frames. This initialiser runs before the benchmarks start; the final 0 makes setenv keep a value
// that the user has already set, and the result is true in that case too.
const bool kThreadsChosen = setenv("RODDIER_MP_THREADS", "8", 0) == 0;

struct TFrames {
  TDoubleImage intra, extra;
  // The centres differ by +13.4 px in x and -13.4 px in y, so the shift has a fractional part.
  TFrames() {
    intra = DiscImage(1024, 1024, TDiscSpec{498.3, 530.6, 100, 0, 900}, 100, 5, 1);
    extra = DiscImage(1024, 1024, TDiscSpec{511.7, 517.2, 100, 0, 900}, 100, 5, 2);
  }
};

const TFrames& Frames() {
  // Built on the first call and then shared read-only; callers fetch it before their loops, so
  // generation is not timed.
  static const TFrames frames;
  return frames;
}

void MapWith(benchmark::State& state, TRegistrationMethod method) {
  const TFrames& f = Frames();
  TRegistrationOptions options;
  // Defaults come first, because filling them in later could overwrite the chosen method.
  DefaultRegistrationOptions(options);
  options.Method = method;
  for (auto _ : state) {
    // A fresh result each pass keeps its allocation and release inside the timing.
    TPupilMappingResult result;
    MapPupils(result, f.intra, f.extra, options);
    benchmark::DoNotOptimize(result.IntraImage.Data());
  }
}

void BM_MapPupilsDiscCentroid(benchmark::State& state) { MapWith(state, TRegistrationMethod::rmDiscCentroid); }
void BM_MapPupilsDiscEdge(benchmark::State& state) { MapWith(state, TRegistrationMethod::rmDiscEdge); }
void BM_MapPupilsGradientCorrelation(benchmark::State& state) {
  MapWith(state, TRegistrationMethod::rmGradientCorrelation);
}

void BM_RegisterByGradientCorrelation(benchmark::State& state) {
  const TFrames& f = Frames();
  for (auto _ : state) {
    TRegistrationResult r;
    // Works on the raw frames, without the mapping that MapWith times around a registration.
    RegisterByGradientCorrelation(r, f.intra, f.extra, 40, 1, 0.05, -1);
    benchmark::DoNotOptimize(r.ShiftX);
  }
}

void BM_MeasureDisc(benchmark::State& state) {
  const TFrames& f = Frames();
  for (auto _ : state) {
    TDiscMeasurement d;
    MeasureDisc(f.intra, 0, d);
    benchmark::DoNotOptimize(d.CentreX);
  }
}

}  // namespace

BENCHMARK(BM_MapPupilsDiscCentroid)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MapPupilsDiscEdge)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MapPupilsGradientCorrelation)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RegisterByGradientCorrelation)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MeasureDisc)->Unit(benchmark::kMillisecond)->UseRealTime();
