// The cost of the multi-plane pipeline on the CPU: the pair kernel (the DM
// mode's two-plane reconstruction with its full option preset) on a 256 x 256
// pair, the whole reconstruction of a 4-plane task with every measurement in
// the discs, the second pass and the reliability check, and a 4-plane task of
// 256 x 256 frames with the job's default options. Counters: wall time, cores
// (user + system time over wall time) and the two-dimensional FFTs executed.
// Goals: pair kernel 10 s wall, 4-plane job of 320 x 320 frames 15 s, both
// with at least 6 cores busy on a 15-core machine. RODDIER_MP_FFT=pow2 runs
// the power-of-two plan for a comparison of the coefficients.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "analyses/MultiFrameSorStart.h"
#include "diffraction/DiffractionPairKernel.h"
#include "diffraction/DiffractionReconstruct.h"
#include "diffraction/DiffractionUnits.h"
#include "imaging/FftService.h"
#include "imaging/ProgramUnits.h"
#include "roddier/RoddierCore_Advanced.h"
#include "roddier/RoddierPipeline.h"
#include "roddier/RoddierUnits.h"
#include "synth/SynthNoisyPlanes.h"

namespace {

void StartUnits() {
  static bool started = false;
  if (started) return;
  started = true;
  setenv("RODDIER_FORCE_CPU", "1", 1);
  StartProgramUnits({ImagingUnit(), RoddierUnit(), DiffractionUnit()});
}

// Z(4,0) in nm RMS: a quarter wave RMS at 550 nm unless MP_BENCH_SPHERICAL says otherwise.
double SphericalNm() {
  const char* v = std::getenv("MP_BENCH_SPHERICAL");
  return v ? std::atof(v) : 550.0 / 4;
}

double Seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// User + system time of the whole process so far, in seconds.
double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

// 200 mm f/5, 25 % obstruction, 3.76 um pixels, 2 mm on each side of focus
// (discs 106 px across), light photon and read noise, 256 x 256 frames.
void BM_PairKernel256(benchmark::State& state) {
  StartUnits();
  TSynthOptics optics;
  optics.Obstruction = 0.25;
  optics.DefocusMm = 2.0;
  TSynthWavefront wf;
  wf.Terms = {{4, 0, SphericalNm()}, {2, 2, 12.0}, {3, 1, -10.0}};
  TSynthPlaneNoise noise;
  noise.PhotonNoise = true;
  noise.ReadNoiseE = 3;
  const TSynthPreparedPair p = SynthPreparedPair(optics, wf, 256, noise);
  TSolverSettings settings;
  DefaultSolverSettings(settings);
  TAdvancedOptions options;
  SolverSettingsToOptions(options, settings);
  options.PairKernel = 1;
  options.RemoveTilt = options.RemoveDefocus = options.RemoveComa = false;
  TPairRawImages raw;
  SetPairRawImages(raw, p.RecordedIntra, p.RecordedExtra, NAN, NAN, NAN, NAN, p.Geometry.EffectivePixelUm);
  for (auto _ : state) {
    const std::int64_t ffts = FFTExecutionCount();
    const auto t0 = std::chrono::steady_clock::now();
    const double cpu0 = ProcessCpuSeconds();
    TWavefrontResult result;
    TAdvancedDiagnostics diag;
    RunPairAnalysis(result, p.Intra, p.Extra, p.Mask, p.Instrument, p.Geometry, options, raw, diag, SolveSorStartPair);
    state.counters["wall_s"] = Seconds(t0);
    state.counters["cores"] = (ProcessCpuSeconds() - cpu0) / Seconds(t0);
    state.counters["ffts"] = static_cast<double>(FFTExecutionCount() - ffts);
    state.counters["evaluations"] = diag.Evaluations;
    state.SetLabel(diag.GridProfileLabel);
    const TSynthWavefrontModel model(wf, optics.Obstruction);
    const double c = (result.Mask.Width() - 1) * 0.5;
    TWavefrontResult sor;
    TPairSolveOptions solve;
    solve.Relaxation = 1.8;
    solve.RemoveTilt = solve.RemoveDefocus = false;
    SolveRoddierPair(sor, p.Intra, p.Extra, p.Mask, p.Geometry.MapScaleNm, solve);
    std::printf("%s\n  n  m    truth   kernel      SOR\n", diag.Message.c_str());
    for (const TSynthZernikeTerm& t : model.FitOnMask(result.Mask, c, c, p.DiscRadiusPx, 8)) {
      if (t.N < 2 || t.N > 6) continue;
      double k = NAN, s = NAN;
      for (const TZernikeCoefficient& z : result.Coefficients)
        if (z.N == t.N && z.M == t.M) k = z.ValueNm;
      for (const TZernikeCoefficient& z : sor.Coefficients)
        if (z.N == t.N && z.M == t.M) s = z.ValueNm;
      std::printf(" %2d %+2d %8.2f %8.2f %8.2f\n", t.N, t.M, t.ValueNm, k, s);
    }
  }
}
BENCHMARK(BM_PairKernel256)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Planes at -3, -1.5, +1.5 and +3 mm (3.76 um pixels binned 2 x 2), 14 terms up
// to order 8, the options of the pipeline test.
void BM_FourPlaneReconstruction(benchmark::State& state) {
  StartUnits();
  setenv("RODDIER_MP_WARM", "1", 1);
  TSynthOptics optics;
  optics.Obstruction = 0.25;
  optics.Binning = 2;
  TSynthWavefront wf;
  wf.Terms = {{2, -2, 18.0}, {2, 2, -25.0}, {3, -1, 15.0}, {3, 1, -22.0}, {2, 0, 12.0},  {3, -3, 10.0}, {3, 3, -14.0},
              {4, 0, 30.0},  {4, 2, -12.0}, {4, -2, 11.0}, {5, 1, 10.0},  {6, 0, -16.0}, {4, 4, 13.0},  {8, 0, 10.0}};
  TSynthPlaneNoise noise;
  noise.PhotonNoise = true;
  noise.PeakElectrons = 50000;
  noise.ReadNoiseE = 3;
  TMeasurementPlaneArray planes;
  for (double z : {-3.0, -1.5, 1.5, 3.0}) {
    TMeasurementPlaneArray one = SynthMeasurementPlanes(optics, wf, {z}, noise, std::fabs(z) > 2 ? 92 : 52, 1.0);
    planes.push_back(one.front());
  }
  TPupilModel pupil;
  BuildCircularPupil(pupil, optics.ApertureMm, optics.Obstruction, optics.FocalLengthMm, optics.WavelengthNm, 64, 4);
  TDiffractionOptions o;
  DefaultDiffractionOptions(o);
  o.Variance = TDiffractionVarianceModel::dvmGainReadNoise;
  o.OutputRadiusPx = 60;
  o.GridSize = 576;
  o.MinPad = 2;
  o.PixelSubsamples = 2;
  o.MaxIterations = 40;
  o.DiscScale = 1;
  o.ObstructionFromDiscs = o.PupilShapeFromDiscs = o.ObstructionOffsetFromDiscs = 2;
  o.AmplitudeFromResiduals = o.RemeasureWithFit = o.MaskEdgeDefects = o.WeightCheck = true;
  for (auto _ : state) {
    const std::int64_t ffts = FFTExecutionCount();
    const auto t0 = std::chrono::steady_clock::now();
    TWavefrontResult result;
    TDiffractionDiagnostics d;
    Reconstruct(result, planes, pupil, o, d);
    state.counters["wall_s"] = Seconds(t0);
    state.counters["ffts"] = static_cast<double>(FFTExecutionCount() - ffts);
    state.counters["evaluations"] = d.Evaluations;
  }
  unsetenv("RODDIER_MP_WARM");
}
BENCHMARK(BM_FourPlaneReconstruction)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Planes of 256 x 256 (or 320 x 320) pixels at -3, -1.5, +1.5 and +3 mm (3.76
// um pixels, no binning) with the options a task gets by default: the plan the
// job makes.
void BM_FourPlaneDefaultPlan(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  StartUnits();
  TSynthOptics optics;
  optics.Obstruction = 0.25;
  TSynthWavefront wf;
  wf.Terms = {{2, -2, 18.0}, {2, 2, -25.0}, {3, -1, 15.0}, {3, 1, -22.0}, {4, 0, 30.0}, {6, 0, -16.0}};
  TSynthPlaneNoise noise;
  noise.PhotonNoise = true;
  noise.PeakElectrons = 50000;
  noise.ReadNoiseE = 3;
  const std::vector<double> positions = {-3.0, -1.5, 1.5, 3.0};
  const TMeasurementPlaneArray planes = SynthMeasurementPlanes(optics, wf, positions, noise, size, 1.0);
  TPupilModel pupil;
  BuildCircularPupil(pupil, optics.ApertureMm, optics.Obstruction, optics.FocalLengthMm, optics.WavelengthNm, 64, 4);
  TDiffractionOptions o;
  DefaultDiffractionOptions(o);
  o.SorStart = SolveSorStartPair;  // what the task road hands in
  for (auto _ : state) {
    const std::int64_t ffts = FFTExecutionCount();
    const auto t0 = std::chrono::steady_clock::now();
    const double cpu0 = ProcessCpuSeconds();
    TWavefrontResult result;
    TDiffractionDiagnostics d;
    Reconstruct(result, planes, pupil, o, d);
    state.counters["wall_s"] = Seconds(t0);
    state.counters["cores"] = (ProcessCpuSeconds() - cpu0) / Seconds(t0);
    state.counters["ffts"] = static_cast<double>(FFTExecutionCount() - ffts);
    state.counters["evaluations"] = d.Evaluations;
    std::printf("%s\n  n  m    truth   fitted\n", d.GridText.c_str());
    const TSynthWavefrontModel model(wf, optics.Obstruction);
    const double c = (result.Mask.Width() - 1) * 0.5;
    for (const TSynthZernikeTerm& t : model.FitOnMask(result.Mask, c, c, c, 8)) {
      if (t.N < 2 || t.N > 6) continue;
      double k = NAN;
      for (const TZernikeCoefficient& z : result.Coefficients)
        if (z.N == t.N && z.M == t.M) k = z.ValueNm;
      std::printf(" %2d %+2d %8.3f %8.3f\n", t.N, t.M, t.ValueNm, k);
    }
  }
}
BENCHMARK(BM_FourPlaneDefaultPlan)->Arg(256)->Arg(320)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
