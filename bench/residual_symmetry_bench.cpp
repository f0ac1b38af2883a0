// The cost of the residual-symmetry check against the 4-plane core fit that
// runs it once: the check alone on the solver of the synthetic 4-plane task
// (U = 512, order 8), and the whole core fit, which includes one check. Goal:
// the check within 10 % of the core fit.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>

#include "diffraction/DiffractionFit.h"
#include "diffraction/DiffractionResidualSymmetry.h"
#include "synth/SynthNoisyPlanes.h"
#include "tests/support/FitSolverSetup.h"

namespace {

// 200 mm f/5, 25 % obstruction, 3.76 um pixels binned 2 x 2, planes at -3,
// -1.5, +1.5 and +3 mm from the independent generator with photon noise,
// 10-30 nm of mixed aberrations and an illumination falling off to the edge.
TMeasurementPlaneArray Planes() {
  TSynthOptics optics;
  optics.Obstruction = 0.25;
  optics.Binning = 2;
  optics.PupilAmplitude = [](double u, double v) { return std::exp(-0.03 * (u * u + v * v)); };
  TSynthWavefront wf;
  wf.Terms = {{2, 2, -25.0}, {3, 1, -22.0}, {4, 0, 30.0}, {2, -2, 18.0}, {6, 0, -16.0}, {5, 1, 10.0}};
  TSynthPlaneNoise noise;
  noise.PhotonNoise = true;
  noise.PeakElectrons = 20000;
  TMeasurementPlaneArray planes;
  for (double z : {-3.0, -1.5, 1.5, 3.0}) {
    noise.Seed = static_cast<std::uint64_t>(100 + 10 * z);
    TMeasurementPlane p = SynthMeasurementPlanes(optics, wf, {z}, noise, std::fabs(z) > 2 ? 84 : 52).front();
    p.CenterX = p.CenterY = (p.Image.Width() - 1) * 0.5;
    planes.push_back(std::move(p));
  }
  return planes;
}

TPupilModel Pupil() {
  TPupilModel pupil;
  BuildCircularPupil(pupil, 200, 0.25, 1000, 550, 64, 4);
  return pupil;
}

void BM_ResidualSymmetryCheck4Planes(benchmark::State& state) {
  const TPupilModel pupil = Pupil();
  TFitSolverSetup setup;
  setup.Order = 8;
  setup.FftSize = 512;
  std::unique_ptr<TSolver> s = SolverForPlanes(Planes(), pupil, setup);
  TDiffractionDiagnostics d;
  CheckResidualSymmetry(*s, s->Coefficients, pupil, 4, d);  // plans and buffers outside the timing
  for (auto _ : state) {
    CheckResidualSymmetry(*s, s->Coefficients, pupil, 4, d);
    benchmark::DoNotOptimize(d.EvenEnergyFraction);
  }
}

void BM_CoreFit4PlanesWithCheck(benchmark::State& state) {
  const TMeasurementPlaneArray planes = Planes();
  const TPupilModel pupil = Pupil();
  TDiffractionOptions o;
  DefaultDiffractionOptions(o);
  o.Start = TDiffractionInitialization::dinGiven;
  o.Variance = TDiffractionVarianceModel::dvmUniform;
  o.EstimateGain = false;
  o.OutputRadiusPx = 60;
  o.GridSize = 512;
  o.MinPad = 2;
  o.PixelSubsamples = 2;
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

BENCHMARK(BM_ResidualSymmetryCheck4Planes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CoreFit4PlanesWithCheck)->Unit(benchmark::kMillisecond)->Iterations(1);
