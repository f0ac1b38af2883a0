// The full-frame batch job (skelvane --job=SET --out=DIR --batch) from process
// start to exit: the synthetic twelve-star field (2048 x 1536, 200 mm f/5,
// 3.76 um pixels, 74 px discs, coma and astigmatism growing over the field),
// against one single-pair job of one such star (256 x 256 frames of the same
// optics) in the same program; and the peak resident memory of the job on a
// 6000 x 4000 frame pair with the same twelve stars. The frames are written
// once by the test generator into <build>/fullframe-bench/ as 16-bit FITS.
// Each case runs the job once untimed (the FFT plans are measured and saved as
// wisdom) and then times it; the counters are the child's wall time, CPU time
// (user + system) and peak resident memory (the kernel's high-water mark).
//   fullframe_bench [--benchmark_filter=Field]   (SKELVANE_JOB_EXE=path: time another program file)
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include "bench/BenchJobRun.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "synth/SynthFullFrame.h"
#include "synth/SynthStar.h"

namespace fs = std::filesystem;

namespace {

fs::path BinDir() { return fs::read_symlink("/proc/self/exe").parent_path(); }
fs::path WorkDir() { return BinDir().parent_path() / "fullframe-bench"; }

using TJobRun = TBenchJobRun;

TJobRun RunJob(const fs::path& set, const fs::path& out) {
  const char* other = std::getenv("SKELVANE_JOB_EXE");  // another build's program, to compare
  const fs::path exe = other && *other ? fs::path(other) : BinDir() / "skelvane";
  return RunBenchJob(exe, set, out, WorkDir() / "config", {{"RODDIER_FORCE_CPU", "1"}});
}

void WriteText(const fs::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary);
  f << text;
}

// The set of one case, written on first use; Dm selects the diffraction model.
fs::path FieldSet(int width, int height, bool dm = false) {
  const std::string tag = std::to_string(width) + "x" + std::to_string(height);
  const fs::path dir = WorkDir() / tag;
  const fs::path set = dir / (dm ? "field-dm.roddierset" : "field.roddierset");
  if (fs::exists(set)) return set;
  fs::create_directories(dir);
  TSynthFullFrameOptions o;
  o.Optics = DefaultFullFrameOptics();
  o.Width = width;
  o.Height = height;
  if (!fs::exists(dir / "intra.fits") || !fs::exists(dir / "extra.fits")) {
    const TSynthFullFrame f = GenerateSynthFullFrame(o);
    WriteSynthFits((dir / "intra.fits").string(), f.Intra, ESynthFitsFormat::UInt16, {});
    WriteSynthFits((dir / "extra.fits").string(), f.Extra, ESynthFitsFormat::UInt16, {});
  }
  WriteText(set, SynthSetFileText(
                     o.Optics, "intra.fits", "extra.fits", "fullframe",
                     dm ? "MaxStars=12\r\nPreselect=0\r\nModel=1\r\n" : "MaxStars=12\r\nPreselect=0\r\nModel=0\r\n"));
  return set;
}

fs::path SinglePairSet(bool dm = false) {
  const fs::path dir = WorkDir() / "pair";
  const fs::path set = dir / (dm ? "pair-dm.roddierset" : "pair.roddierset");
  if (fs::exists(set)) return set;
  fs::create_directories(dir);
  TSynthFullFrameOptions field;
  const TSynthOptics optics = DefaultFullFrameOptics();
  // The star of the field placed at (0.6, -0.7) of the half width and height
  // (field vector (0.48, -0.42)), alone on a 256 x 256 frame pair.
  TSynthWavefront wf;
  wf.Terms = SynthFieldTerms(field, 0.48, -0.42);
  TSynthOptions opt;
  opt.PeakLevel = field.PeakLevel;
  opt.SkyLevel = field.SkyLevel;
  opt.PhotonNoise = true;
  opt.ReadNoise = field.ReadNoise;
  const TSynthPair pair = GenerateSynthPair(optics, wf, opt);
  WriteSynthFits((dir / "intra.fits").string(), pair.Intra, ESynthFitsFormat::UInt16, {});
  WriteSynthFits((dir / "extra.fits").string(), pair.Extra, ESynthFitsFormat::UInt16, {});
  std::string text = SynthSetFileText(optics, "intra.fits", "extra.fits", "pair", "");
  const std::string sor = "[Solver]\r\nMode=0";
  if (dm) text.replace(text.find(sor), sor.size(), "[Solver]\r\nMode=1");
  WriteText(set, text);
  return set;
}

void TimeJob(benchmark::State& state, const fs::path& set, const std::string& name) {
  const fs::path out = WorkDir() / ("out-" + name);
  RunJob(set, out);  // untimed: FFT plans measured and saved
  TJobRun last;
  for (auto _ : state) {
    last = RunJob(set, out);
    state.SetIterationTime(last.WallS);
    if (last.ExitCode != 0) {
      state.SkipWithError(("the job ended with code " + std::to_string(last.ExitCode)).c_str());
      break;
    }
  }
  state.counters["wall_s"] = last.WallS;
  state.counters["cpu_s"] = last.CpuS;
  state.counters["peak_MB"] = last.PeakMb;
}

void BM_SinglePairJob(benchmark::State& state) { TimeJob(state, SinglePairSet(), "pair"); }
void BM_FullFrameJob12Stars(benchmark::State& state) { TimeJob(state, FieldSet(2048, 1536), "field"); }
void BM_FullFrameJob6000x4000PeakMemory(benchmark::State& state) { TimeJob(state, FieldSet(6000, 4000), "field-6000"); }
void BM_SinglePairDmJob(benchmark::State& state) { TimeJob(state, SinglePairSet(true), "pair-dm"); }
void BM_FullFrameDmJob12Stars(benchmark::State& state) { TimeJob(state, FieldSet(2048, 1536, true), "field-dm"); }

}  // namespace

BENCHMARK(BM_SinglePairJob)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FullFrameJob12Stars)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FullFrameJob6000x4000PeakMemory)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SinglePairDmJob)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_FullFrameDmJob12Stars)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
