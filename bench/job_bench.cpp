// The whole single-pair batch job (skelvane --job=SET --out=DIR --batch), from
// process start to exit, over frame sizes and disc sizes: a 200 mm f/5 Newtonian
// with 25 % obstruction and 3.76 um pixels, about 29 nm RMS of astigmatism and
// spherical aberration, 1.5" seeing, sky 800, photon and read noise, 16-bit FITS,
// written once by the test generator into <build>/job-bench/. The set is the
// bundled sample's with the file names and the distance from focus changed.
// Each case runs the job once untimed (the FFT plans are measured and saved as
// wisdom) and then times it; the counters are the child's wall time, CPU time
// (user + system) and peak resident memory. The bundled sample runs as well,
// as a SOR and as a DM job, and once more from an empty configuration folder
// against a later run, to the process's exit.
//   job_bench [--benchmark_filter=4096]      (SKELVANE_JOB_EXE=path: time another program file)
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include "bench/BenchJobRun.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "synth/SynthStar.h"

namespace fs = std::filesystem;

namespace {

fs::path BinDir() { return fs::read_symlink("/proc/self/exe").parent_path(); }
fs::path SourceDir() { return fs::path(SKELVANE_SOURCE_DIR); }
fs::path WorkDir() { return BinDir().parent_path() / "job-bench"; }

using TJobRun = TBenchJobRun;

fs::path JobProgram();

TJobRun RunJob(const fs::path& set, const fs::path& out) {
  return RunBenchJob(JobProgram(), set, out, WorkDir() / "config");
}

std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

double IniNumber(const fs::path& ini, const std::string& key) {
  std::istringstream s(ReadFile(ini));
  std::string line;
  while (std::getline(s, line))
    if (line.rfind(key + "=", 0) == 0) return std::atof(line.c_str() + key.size() + 1);
  return std::nan("");
}

// The sample's set with other image files and another distance from focus.
fs::path WriteSet(const fs::path& dir, double defocusMm) {
  std::istringstream in(ReadFile(SourceDir() / "examples" / "sample.roddierset"));
  std::ostringstream out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("DefocusMm=", 0) == 0) line = "DefocusMm=" + std::to_string(defocusMm);
    if (line == "File=newtonian200_intra.fits") line = "File=intra.fits";
    if (line == "File=newtonian200_extra.fits") line = "File=extra.fits";
    out << line << "\n";
  }
  const fs::path set = dir / "pair.roddierset";
  std::ofstream(set, std::ios::binary) << out.str();
  return set;
}

// The pair of one case, generated once.
fs::path CasePair(int frame, int discPx) {
  const fs::path dir = WorkDir() / ("f" + std::to_string(frame) + "_d" + std::to_string(discPx));
  const fs::path set = dir / "pair.roddierset";
  if (fs::exists(set)) return set;
  fs::create_directories(dir);
  TSynthOptics o;
  o.ApertureMm = 200;
  o.FocalLengthMm = 1000;
  o.Obstruction = 0.25;
  o.PixelSizeUm = 3.76;
  o.DefocusMm = discPx * 5.0 * 3.76e-3;  // geometric disc = defocus / (F * pixel)
  TSynthWavefront wf;
  wf.Terms = {{2, 2, 18}, {2, -2, -10}, {4, 0, 21}};
  TSynthOptions opt;
  opt.Width = opt.Height = frame;
  // A few pixels off centre, as a real star is.
  opt.IntraCentreX = frame / 2.0 + 3.4;
  opt.IntraCentreY = frame / 2.0 - 2.2;
  opt.ExtraCentreX = frame / 2.0 - 3.4;
  opt.ExtraCentreY = frame / 2.0 + 4.3;
  opt.SeeingFwhmArcsec = 1.5;
  opt.PeakLevel = 24000;
  opt.SkyLevel = 800;
  opt.PhotonNoise = true;
  opt.ReadNoise = 3.5;
  opt.Seed = 2026;
  opt.TruthFitOrder = -1;
  const TSynthPair pair = GenerateSynthPair(o, wf, opt);
  WriteSynthPairFiles(pair, (dir / "intra.fits").string(), (dir / "extra.fits").string(), (dir / "truth.json").string(),
                      ESynthFitsFormat::UInt16);
  return WriteSet(dir, o.DefocusMm);
}

void TimeJob(benchmark::State& state, const fs::path& set, const fs::path& out) {
  TJobRun warm = RunJob(set, out);  // measures and saves the FFT plans
  if (warm.ExitCode != 0) {
    state.SkipWithError(("job failed with exit code " + std::to_string(warm.ExitCode)).c_str());
    for (auto _ : state) {
    }
    return;
  }
  double cpu = 0, peak = 0, wall = 0;
  int n = 0;
  for (auto _ : state) {
    TJobRun r = RunJob(set, out);
    if (r.ExitCode != 0) {
      state.SkipWithError("job failed");
      break;
    }
    state.SetIterationTime(r.WallS);
    wall += r.WallS;
    cpu += r.CpuS;
    peak = std::max(peak, r.PeakMb);
    ++n;
  }
  if (n == 0) return;
  state.counters["wall_s"] = wall / n;
  state.counters["cpu_s"] = cpu / n;
  state.counters["peak_MB"] = peak;
  state.counters["rms_nm"] = IniNumber(out / "result.ini", "RmsNm");
  state.counters["pv_nm"] = IniNumber(out / "result.ini", "PvNm");
}

void BM_Job(benchmark::State& state) {
  const fs::path set = CasePair(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  TimeJob(state, set, set.parent_path() / "out");
}

// The bundled sample's set; in DM mode (Mode=1) a copy beside the bench's
// files, with the images named in full.
fs::path SampleSet(bool dm) {
  const fs::path sample = SourceDir() / "examples" / "sample.roddierset";
  if (!dm) return sample;
  std::istringstream in(ReadFile(sample));
  std::ostringstream out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Mode=0", 0) == 0) line = "Mode=1";
    if (line.rfind("File=", 0) == 0) line = "File=" + (SourceDir() / "examples" / line.substr(5)).string();
    out << line << "\n";
  }
  fs::create_directories(WorkDir());
  const fs::path set = WorkDir() / "sample-dm.roddierset";
  std::ofstream(set, std::ios::binary) << out.str();
  return set;
}

fs::path JobProgram() {
  const char* other = std::getenv("SKELVANE_JOB_EXE");  // another build's program, to compare
  return other && *other ? fs::path(other) : BinDir() / "skelvane";
}

// Argument: 0 the sample as it is (SOR), 1 in DM mode (its counters include
// the peak resident memory of the 256 x 256 DM job).
void BM_SampleJob(benchmark::State& state) {
  const bool dm = state.range(0) == 1;
  TimeJob(state, SampleSet(dm), WorkDir() / (dm ? "sample-dm-out" : "sample-out"));
}

// Seconds from the start of the job to its result file, and to the exit of
// the process (what a user or a partner waits for), and its peak resident
// memory in MB; NaN when the job failed.
struct TTimedRun {
  double Result = NAN, Exit = NAN, PeakMb = NAN;
};
TTimedRun ResultAndExitSeconds(const fs::path& set, const fs::path& out, const fs::path& config) {
  fs::remove_all(out);
  fs::create_directories(out);
  fs::create_directories(config);
  const fs::path exe = JobProgram();
  const std::string jobArg = "--job=" + set.string(), outArg = "--out=" + out.string();
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("KELVO_CONFIG_DIR", config.c_str(), 1);
    if (FILE* f = std::freopen("/dev/null", "w", stderr)) (void)f;
    if (FILE* f = std::freopen("/dev/null", "w", stdout)) (void)f;
    execl(exe.c_str(), exe.c_str(), jobArg.c_str(), outArg.c_str(), "--batch", static_cast<char*>(nullptr));
    _exit(127);
  }
  TTimedRun run;
  if (pid < 0) return run;
  auto since = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  int status = 0;
  rusage use{};
  for (;;) {
    if (std::isnan(run.Result) && fs::exists(out / "result.ini")) run.Result = since();
    if (wait4(pid, &status, WNOHANG, &use) == pid) break;
    usleep(5000);
  }
  run.Exit = since();
  if (std::isnan(run.Result) && fs::exists(out / "result.ini")) run.Result = run.Exit;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return TTimedRun{};
  run.PeakMb = static_cast<double>(use.ru_maxrss) / 1024.0;
  return run;
}

// The bundled sample's job on a fresh machine (an empty configuration folder,
// no FFT wisdom) and then again with what the first run saved, to the exit of
// the process. Goal: the first job's end at most 1.5 x a later one's.
// Argument: 0 SOR, 1 DM.
void BM_SampleJobFirstRun(benchmark::State& state) {
  const bool dm = state.range(0) == 1;
  const fs::path set = SampleSet(dm);
  const fs::path config = WorkDir() / "fresh-config", out = WorkDir() / "fresh-out";
  for (auto _ : state) {
    fs::remove_all(config);
    const TTimedRun first = ResultAndExitSeconds(set, out, config);
    const TTimedRun later = ResultAndExitSeconds(set, out, config);
    if (std::isnan(first.Exit) || std::isnan(later.Exit)) {
      state.SkipWithError("job failed");
      break;
    }
    state.SetIterationTime(first.Exit);
    state.counters["first_result_s"] = first.Result;
    state.counters["first_exit_s"] = first.Exit;
    state.counters["later_result_s"] = later.Result;
    state.counters["later_exit_s"] = later.Exit;
    state.counters["first_over_later"] = first.Exit / later.Exit;
    state.counters["peak_MB"] = std::max(first.PeakMb, later.PeakMb);
  }
}

void JobCases(benchmark::internal::Benchmark* b) {
  for (int frame : {256, 1024, 2048, 4096})
    for (int disc : {100, 200, 400, 800})
      if (disc * 10 <= frame * 7) b->Args({frame, disc});  // the disc and its margins fit the frame
}

BENCHMARK(BM_SampleJob)->ArgName("dm")->Arg(0)->Arg(1)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SampleJobFirstRun)
    ->ArgName("dm")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Job)
    ->Apply(JobCases)
    ->ArgNames({"frame", "disc"})
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

}  // namespace
