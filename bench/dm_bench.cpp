// The diffraction-model fit of a pair like the bundled sample (200 mm f/5, 25 %
// obstruction, 3 mm defocus, 3.76 um pixels, 256 x 256 crops, about 29 nm RMS
// of astigmatism and spherical aberration) with the sample's solver settings:
// order 8, 3 passes, fixed step 1 nm down to 0.5 nm, automatic precise grid.
// Counters: evaluations, 2-D FFTs, grid, time per evaluation. The GPU runs use
// the solver library the program finds (lavapipe needs WFSOLVE_VULKAN_DEVICE=0
// and the loader pointed at its ICD); they are skipped when no GPU is usable.
// After the descent converges the GPU's search is not run: the GPU fit then
// takes the CPU fit's time, which is the figure to hold.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/BenchJobRun.h"

#include "diffraction/RoddierDm.h"
#include "imaging/FftService.h"
#include "imaging/KelvoErrors.h"
#include "imaging/RunControl.h"
#include "roddier/InstrumentGeometry.h"
#include "roddier/RoddierCore.h"
#include "roddier/RoddierProfiler.h"
#include "synth/SynthStar.h"

namespace {

struct TSamplePair {
  TSynthPair pair;
  TDoubleImage extra;
  TByteMask mask;
  TInstrumentParams inst;
  TPairGeometry geometry;
  TSamplePair() {
    TSynthOptics o;
    o.ApertureMm = 200;
    o.FocalLengthMm = 1000;
    o.Obstruction = 0.25;
    o.DefocusMm = 3;
    TSynthWavefront wf;
    wf.Terms = {{2, 2, 18}, {2, -2, -10}, {4, 0, 21}};
    TSynthOptions opt;
    opt.PeakLevel = 20000;
    opt.SkyLevel = 800;
    opt.PhotonNoise = true;
    opt.ReadNoise = 3.5;
    pair = GenerateSynthPair(o, wf, opt);
    extra = RotateImage180(pair.Extra);
    const double r = pair.DiscDiameterPx / 2;
    mask = BuildPupilMask(256, 256, 127.5, 127.5, r, r * o.Obstruction);
    inst.ApertureMm = o.ApertureMm;
    inst.FocalLengthMm = o.FocalLengthMm;
    inst.PixelSizeUm = o.PixelSizeUm;
    inst.Binning = 1;
    inst.WavelengthNm = o.WavelengthNm;
    inst.DefocusMm = o.DefocusMm;
    std::string err;
    BuildPairGeometry(inst, r, MaskPixelCount(mask), o.Obstruction, 1, geometry, err);
  }
};

const TSamplePair& Sample() {
  static const TSamplePair p;
  return p;
}

TAdvancedOptions SampleOptions(TAdvancedGridProfile profile) {
  TAdvancedOptions o;
  o.ZernikeOrder = 8;
  o.MaxPasses = 3;
  o.InitialStepNm = 1;
  o.MinStepNm = 0.5;
  o.GridProfile = profile;
  o.Optimizer = TAdvancedOptimizer::aoFixedStep;
  o.RemoveComa = false;
  return o;
}

void Run(benchmark::State& state, bool gpu, TAdvancedGridProfile profile) {
  const TSamplePair& p = Sample();
  // The FFT thread count is the user's setting of the program (1 by default).
  const int threads = SetFFTThreads(static_cast<int>(state.range(0)));
  if (gpu)
    unsetenv("RODDIER_FORCE_CPU");
  else
    setenv("RODDIER_FORCE_CPU", "1", 1);
  TAdvancedDiagnostics d;
  TWavefrontResult r;
  for (auto _ : state) {
    FitDiffractionModel(r, p.pair.Intra, p.extra, p.mask, p.inst, p.geometry, SampleOptions(profile), d);
    // After a converged descent the GPU is not asked; a missing GPU is.
    if (gpu && (d.Backend == "CPU" || d.Backend.rfind("CPU fallback", 0) == 0)) {
      state.SkipWithError(("no usable GPU: " + d.Backend).c_str());
      break;
    }
  }
  state.counters["fft_threads"] = threads;
  state.counters["evaluations"] = d.Evaluations;
  state.counters["ffts"] = static_cast<double>(d.FftCount);
  state.counters["grid"] = d.GridSize;
  state.counters["search_ms"] = d.SearchTimeMs;
  state.counters["sor_ms"] = d.SorTimeMs;
  state.counters["setup_ms"] = d.SetupTimeMs;
  state.counters["modes_ms"] = d.ModesTimeMs;
  state.counters["total_ms"] = d.TotalTimeMs;
  state.counters["descent_ms"] = d.DescentTimeMs;
  state.counters["descent_iterations"] = d.DescentIterations;
  state.counters["ms_per_eval"] = d.Evaluations > 0 ? (d.DescentTimeMs + d.SearchTimeMs) / d.Evaluations : 0;
}

// The stop of a GPU search (the coordinate search on the solver library; the
// descent is left out so that the search runs): a first fit notes when the
// search asks whether to stop, a second one is told to stop in the middle of
// the GPU search and counts the time from that answer to the fit's end.
// Counters: stop_latency_ms (that time), max_ask_gap_ms (the longest stretch of
// the GPU search without an ask, the bound of any stop's wait), evaluations.
// Argument: the manual grid (1024 keeps lavapipe to a minute or two; the
// sample's automatic grid is 2048).
using TClock = std::chrono::steady_clock;
struct TAskLog {
  std::vector<TClock::time_point> Asks;
  long long StopAt = -1;  // the ask that answers "stop"; -1 never
  TClock::time_point Answered;
};
TAskLog* gAskLog = nullptr;

bool LoggedStop() {
  TAskLog& log = *gAskLog;
  log.Asks.push_back(TClock::now());
  if (log.StopAt < 0 || static_cast<long long>(log.Asks.size()) < log.StopAt) return false;
  if (static_cast<long long>(log.Asks.size()) == log.StopAt) log.Answered = log.Asks.back();
  return true;
}

void BM_DmGpuSearchStop(benchmark::State& state) {
  const TSamplePair& p = Sample();
  unsetenv("RODDIER_FORCE_CPU");
  TAdvancedOptions o = SampleOptions(TAdvancedGridProfile::agpPrecise);
  o.GridSize = static_cast<int>(state.range(0));
  o.GradientDescent = false;
  TAdvancedDiagnostics d;
  TWavefrontResult r;
  double latencyMs = 0, maxGapMs = 0;
  for (auto _ : state) {
    TRunControl control;
    TRunControlScope scope(control);
    TAskLog full;
    gAskLog = &full;
    control.SetStopSource(LoggedStop);
    FitDiffractionModel(r, p.pair.Intra, p.extra, p.mask, p.inst, p.geometry, o, d);
    if (d.Backend == "CPU" || d.Backend.rfind("CPU fallback", 0) == 0) {
      state.SkipWithError(("no usable GPU: " + d.Backend).c_str());
      break;
    }
    // The GPU search's asks are the last ones: one before each trial and
    // each applied step, at least as many as its evaluations less one.
    const std::size_t searchAsks = static_cast<std::size_t>(std::max(1, d.Evaluations - 1));
    const std::size_t first = full.Asks.size() > searchAsks ? full.Asks.size() - searchAsks : 0;
    for (std::size_t i = first + 1; i < full.Asks.size(); ++i)
      maxGapMs = std::max(maxGapMs, std::chrono::duration<double, std::milli>(full.Asks[i] - full.Asks[i - 1]).count());
    TAskLog stopped;
    stopped.StopAt = static_cast<long long>(first + searchAsks / 2);
    gAskLog = &stopped;
    try {
      FitDiffractionModel(r, p.pair.Intra, p.extra, p.mask, p.inst, p.geometry, o, d);
      state.SkipWithError("the GPU search did not stop");
      break;
    } catch (const ECalculationStopped&) {
      latencyMs = std::chrono::duration<double, std::milli>(TClock::now() - stopped.Answered).count();
    }
    gAskLog = nullptr;
  }
  state.counters["stop_latency_ms"] = latencyMs;
  state.counters["max_ask_gap_ms"] = maxGapMs;
  state.counters["evaluations"] = d.Evaluations;
  state.counters["grid"] = o.GridSize;
}

// The bundled sample (examples/sample.roddierset) as a DM job with the set's
// solver settings, the whole process from start to exit, as a child with a
// configuration folder of its own: one untimed run saves the FFT wisdom, the
// timed ones find it. Counters: wall_s, cpu_s, peak_MB, the descent's model
// evaluations and seconds from the protocol, and the Zernike coefficients'
// largest difference from the first timed run (0: the runs agree).
//   SKELVANE_JOB_EXE=path: time another build's program on the same set.
namespace fs = std::filesystem;

fs::path BenchDir() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "dm-bench"; }

std::string ReadText(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The sample's set in DM mode, its images named in full.
fs::path SampleDmSet() {
  const fs::path examples = fs::path(SKELVANE_SOURCE_DIR) / "examples";
  std::istringstream in(ReadText(examples / "sample.roddierset"));
  std::ostringstream out;
  std::string line;
  while (std::getline(in, line)) {
    if (line == "Mode=0") line = "Mode=1";
    if (line.rfind("File=", 0) == 0) line = "File=" + (examples / line.substr(5)).string();
    out << line << "\n";
  }
  fs::create_directories(BenchDir());
  const fs::path set = BenchDir() / "sample-dm.roddierset";
  std::ofstream(set, std::ios::binary) << out.str();
  return set;
}

// From the protocol's descent line: its evaluations and seconds.
void DescentFigures(const std::string& protocol, double& evaluations, double& seconds) {
  evaluations = seconds = 0;
  const std::size_t at = protocol.find("DM descent: ");
  if (at == std::string::npos) return;
  const std::string line = protocol.substr(at, protocol.find('\n', at) - at);
  const std::size_t e = line.find(" model evaluations");
  if (e != std::string::npos) evaluations = std::atof(line.c_str() + line.rfind(", ", e) + 2);
  const std::size_t t = line.rfind('(');
  if (t != std::string::npos) seconds = std::atof(line.c_str() + t + 1);
}

// The coefficient block that closes the protocol: Use, n, m, name, value.
std::vector<double> Coefficients(const std::string& protocol) {
  std::vector<double> v;
  const std::size_t at = protocol.find("Use\tn\tm\tName\tValue");
  if (at == std::string::npos) return v;
  std::istringstream in(protocol.substr(at));
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    const std::size_t tab = line.rfind('\t');
    if (tab == std::string::npos) break;
    v.push_back(std::atof(line.c_str() + tab + 1));
  }
  return v;
}

void BM_SampleDmJob(benchmark::State& state) {
  const char* other = std::getenv("SKELVANE_JOB_EXE");
  const fs::path exe = other && *other ? fs::path(other) : BenchDir().parent_path() / "bin" / "skelvane";
  const fs::path set = SampleDmSet(), out = BenchDir() / "out", config = BenchDir() / "config";
  const std::vector<std::pair<std::string, std::string>> env = {{"RODDIER_FORCE_CPU", "1"}};
  if (RunBenchJob(exe, set, out, config, env).ExitCode != 0) {
    state.SkipWithError("the sample's DM job failed");
    for (auto _ : state) {
    }
    return;
  }
  double wall = 0, cpu = 0, peak = 0, evaluations = 0, descent = 0, spread = 0;
  int n = 0;
  std::vector<double> first;
  for (auto _ : state) {
    const TBenchJobRun r = RunBenchJob(exe, set, out, config, env);
    if (r.ExitCode != 0) {
      state.SkipWithError("the sample's DM job failed");
      break;
    }
    state.SetIterationTime(r.WallS);
    wall += r.WallS;
    cpu += r.CpuS;
    peak = std::max(peak, r.PeakMb);
    const std::string protocol = ReadText(out / "protocol.txt");
    double e = 0, d = 0;
    DescentFigures(protocol, e, d);
    evaluations = e;
    descent += d;
    const std::vector<double> c = Coefficients(protocol);
    if (first.empty()) first = c;
    for (std::size_t i = 0; i < std::min(c.size(), first.size()); ++i)
      spread = std::max(spread, std::fabs(c[i] - first[i]));
    ++n;
  }
  if (n == 0) return;
  state.counters["wall_s"] = wall / n;
  state.counters["cpu_s"] = cpu / n;
  state.counters["peak_MB"] = peak;
  state.counters["evaluations"] = evaluations;
  state.counters["descent_s"] = descent / n;
  state.counters["coefficient_spread_nm"] = spread;
}

void BM_DmFitSampleCpuPrecise(benchmark::State& s) { Run(s, false, TAdvancedGridProfile::agpPrecise); }
void BM_DmFitSampleCpuFast(benchmark::State& s) { Run(s, false, TAdvancedGridProfile::agpFast); }
void BM_DmFitSampleGpuPrecise(benchmark::State& s) { Run(s, true, TAdvancedGridProfile::agpPrecise); }
// The search runs planes and trials on the worker pool: CPU time is the
// process's (all threads), and the wall time is the figure to hold.
BENCHMARK(BM_DmFitSampleCpuPrecise)
    ->Arg(1)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_DmFitSampleCpuFast)
    ->Arg(1)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_DmFitSampleGpuPrecise)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SampleDmJob)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DmGpuSearchStop)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
