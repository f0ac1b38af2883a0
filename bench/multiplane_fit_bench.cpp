// The cost of the multi-plane fit: one objective value with its gradient of a
// 4-plane problem (U = 512, order 8) against the 8 FFTs that it needs (one
// forward and one adjoint transform per plane) in the same run, and one whole
// core fit of the synthetic 4-plane task. Goal: objective + gradient within
// 2.5 x its FFTs; the core fit in a few seconds.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

#include "diffraction/DiffractionFit.h"
#include "imaging/FftService.h"
#include "synth/SynthStar.h"

namespace {

// 200 mm f/5, 25 % obstruction, 3.76 um pixels binned 2 x 2, planes at -3, -1.5,
// +1.5 and +3 mm from the independent generator, 10-30 nm of mixed aberrations.
TMeasurementPlaneArray Planes() {
  TSynthWavefront wf;
  wf.Terms = {{2, 2, -25.0}, {3, 1, -22.0}, {4, 0, 30.0}, {2, -2, 18.0}, {6, 0, -16.0}, {5, 1, 10.0}};
  TMeasurementPlaneArray planes;
  for (double z : {-3.0, -1.5, 1.5, 3.0}) {
    TSynthOptics optics;
    optics.Obstruction = 0.25;
    optics.Binning = 2;
    optics.DefocusMm = std::fabs(z);
    TSynthOptions so;
    so.Width = so.Height = std::fabs(z) > 2 ? 84 : 52;
    so.TruthFitOrder = -1;
    TDoubleImage img = GenerateSynthImage(optics, wf, so, z < 0 ? ESynthPlane::Intra : ESynthPlane::Extra);
    double peak = 0;
    for (double v : img.Flat()) peak = std::max(peak, v);
    for (double& v : img.Flat()) v = v * 5000.0 / peak + 100.0;
    TMeasurementPlane p;
    InitMeasurementPlane(p, z < 0 ? "intra" : "extra");
    p.Enabled = true;
    SetPlanePosition(p, z, TPlanePositionSource::ppsExplicit, 0.0);
    p.Image = img;
    p.PitchXUm = p.PitchYUm = 7.52;
    p.CenterX = p.CenterY = (so.Width - 1) * 0.5;
    p.Gain = 1;
    p.Weight = 1;
    planes.push_back(p);
  }
  return planes;
}

TPupilModel Pupil() {
  TPupilModel pupil;
  BuildCircularPupil(pupil, 200, 0.25, 1000, 550, 64, 4);
  return pupil;
}

TDiffractionOptions Options() {
  TDiffractionOptions o;
  DefaultDiffractionOptions(o);
  o.Start = TDiffractionInitialization::dinGiven;
  o.Variance = TDiffractionVarianceModel::dvmUniform;
  o.EstimateGain = false;
  o.OutputRadiusPx = 60;
  o.GridSize = 512;
  o.MinPad = 2;
  o.PixelSubsamples = 2;
  return o;
}

struct TObjectiveSetup {
  std::unique_ptr<TMultiPlanePropagator> Propagator;
  std::unique_ptr<TMultiPlaneObjective> Objective;
  TPupilModel Pupil;
  TPreparedPlaneArray Prepared;
  TDoubleVector Coefficients;
  int FftSize = 0;
};

bool MakeObjective(TObjectiveSetup& s, std::string& reason) {
  const TMeasurementPlaneArray planes = Planes();
  const TDiffractionOptions o = Options();
  TPlaneGeometryArray geometries;
  for (const TMeasurementPlane& p : planes) {
    TPlaneGeometry g;
    PlaneGeometryFromPlane(g, p);
    geometries.push_back(g);
  }
  TPropagationOptions po;
  DefaultPropagationOptions(po);
  po.FftSize = o.GridSize;
  po.Padding = o.MinPad;
  po.PixelSubsamples = o.PixelSubsamples;
  TPropagationPlan plan;
  const TPupilModel pupil = Pupil();
  if (!BuildPropagationPlan(PupilGridWidth(pupil), 1000, 550, geometries, po, plan, reason)) return false;
  s.FftSize = plan.FftSize;
  BuildPupilGrid(s.Pupil, pupil, plan.PupilSamples, 4);
  TObjectiveOptions oo;
  DefaultObjectiveOptions(oo);
  oo.VarianceModel = 0;
  for (std::size_t i = 0; i < planes.size(); ++i)
    s.Prepared.push_back(PreparePlane(planes[i], geometries[i], 0.0, oo, TDoubleImage()));
  s.Propagator = std::make_unique<TMultiPlanePropagator>(s.Pupil, geometries, plan);
  TIntArray n, m;
  ZernikeModeList(8, n, m);
  s.Objective = std::make_unique<TMultiPlaneObjective>(*s.Propagator, s.Pupil, s.Prepared, n, m, oo);
  s.Coefficients.assign(n.size(), 0.0);
  for (std::size_t k = 0; k < n.size(); ++k) s.Coefficients[k] = 5.0 + static_cast<double>(k % 5);
  return true;
}

void BM_ObjectiveAndGradient4Planes(benchmark::State& state) {
  TObjectiveSetup s;
  std::string reason;
  if (!MakeObjective(s, reason)) {
    state.SkipWithError(reason.c_str());
    return;
  }
  TDoubleVector mg, sg;
  TPlaneFitArray fits;
  s.Objective->ValueAndGradient(s.Coefficients, mg, sg, fits);  // plans and buffers outside the timing
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.Objective->ValueAndGradient(s.Coefficients, mg, sg, fits));
  }
  state.counters["U"] = s.FftSize;
  state.counters["pupil"] = s.Pupil.Samples;
  state.counters["points"] = s.Objective->PointCount();
}

// The eight transforms of one evaluation through the FFT service the propagator uses.
void BM_EightServiceFfts(benchmark::State& state) {
  const int u = static_cast<int>(state.range(0));
  TFFTLock lock;
  TComplexSample* buf = AcquireFFT2DBuffer(u);
  for (std::size_t i = 0; i < static_cast<std::size_t>(u) * u; ++i)
    buf[i] = TComplexSample(std::sin(0.001 * static_cast<double>(i)), 0);
  for (auto _ : state) {
    for (int k = 0; k < 4; ++k) {
      ExecuteFFT2DBuffer(false);
      ExecuteFFT2DBuffer(true);
    }
    benchmark::DoNotOptimize(buf);
  }
}

void BM_CoreFit4Planes(benchmark::State& state) {
  const TMeasurementPlaneArray planes = Planes();
  const TPupilModel pupil = Pupil();
  const TDiffractionOptions o = Options();
  int evaluations = 0;
  for (auto _ : state) {
    TWavefrontResult r;
    TDiffractionDiagnostics d;
    CoreFit(r, planes, pupil, o, d);
    evaluations = d.Evaluations;
  }
  state.counters["evaluations"] = evaluations;
}

}  // namespace

BENCHMARK(BM_EightServiceFfts)->Arg(512)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ObjectiveAndGradient4Planes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CoreFit4Planes)->Unit(benchmark::kMillisecond)->Iterations(1);
