// Exporting a 512 x 512 map for DFTFringe and drawing a 512 x 512 map with its
// colour bar; both are interactive actions of the main window. The PSF of a
// pair's 240 x 240 map (a 2048 grid): the whole grid's transform against the
// square a picture shows; the PNG encoding of a job's 560 x 420 map picture
// at Qt's default compression and at the level the job writes with.
#include <benchmark/benchmark.h>

#include <QBuffer>
#include <QGuiApplication>
#include <QImage>

#include <cmath>
#include <cstdlib>
#include <utility>

#include "presentation/DftFringeExport.h"
#include "presentation/InterferogramUnit.h"
#include "presentation/OpticalAnalysisUnit.h"
#include "presentation/ResultsUnit.h"
#include "presentation/StarDisplay.h"
#include "roddier/RoddierCore.h"
#include "tests/support/TestHelpers.h"

namespace {

void EnsureApplication() {
  if (QCoreApplication::instance()) return;
  if (!std::getenv("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  static int argc = 1;
  static char name[] = "presentation_bench";
  static char* argv[] = {name, nullptr};
  new QGuiApplication(argc, argv);
}

TWavefrontResult Result512() {
  const int n = 512;
  const double c = (n - 1) / 2.0, R = 250;
  TWavefrontResult r;
  r.Mask = BuildPupilMask(n, n, c, c, R, 0.3 * R);
  r.RawMap.Assign(n, n, 0.0);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      const double dx = (x - c) / R, dy = (y - c) / R, rho2 = dx * dx + dy * dy;
      if (r.Mask[y][x]) r.RawMap[y][x] = 80 * (2 * rho2 - 1) + 40 * (3 * rho2 - 2) * dx + 0.001 * x * y;
    }
  r.FilteredMap = r.RawMap;
  return r;
}

TDftFringeGeometry Geometry512() {
  TDftFringeGeometry g;
  g.DiameterMm = 250;
  g.RocMm = 2400;
  g.WavelengthNm = 550;
  g.CentreX = g.CentreY = g.ObstructionCentreX = g.ObstructionCentreY = 255.5;
  g.OuterRadiusPx = 250;
  g.ObstructionRadiusPx = 75;
  g.UseFilteredMap = true;
  g.WriteNullMarker = true;
  return g;
}

void BM_WftText512(benchmark::State& state) {
  const TWavefrontResult r = Result512();
  const TDftFringeGeometry g = Geometry512();
  for (auto _ : state) benchmark::DoNotOptimize(DftFringeFileText(r.FilteredMap, r.Mask, g));
}
BENCHMARK(BM_WftText512)->Unit(benchmark::kMillisecond);

// The whole export: text, temporary file, flush to disk and rename.
void BM_WftExport512(benchmark::State& state) {
  const TWavefrontResult r = Result512();
  const TDftFringeGeometry g = Geometry512();
  TTempDir dir;
  const std::string file = dir.File("bench.wft");
  for (auto _ : state) WriteDftFringeFile(file, r, g);
}
BENCHMARK(BM_WftExport512)->Unit(benchmark::kMillisecond);

// A 660 x 528 picture holds a square map of 512 pixels beside its colour bar.
void BM_DrawMap512WithColourBar(benchmark::State& state) {
  EnsureApplication();
  const TWavefrontResult r = Result512();
  const QFont font;
  for (auto _ : state) benchmark::DoNotOptimize(WavefrontMapPicture(r, 660, 528, true, 1, font));
}
BENCHMARK(BM_DrawMap512WithColourBar)->Unit(benchmark::kMillisecond);

void BM_Interferogram512(benchmark::State& state) {
  const TWavefrontResult r = Result512();
  const TInterferogramOptions o = DefaultInterferogramOptions();
  for (auto _ : state) benchmark::DoNotOptimize(InterferogramPicture(r, 512, 512, o, true));
}
BENCHMARK(BM_Interferogram512)->Unit(benchmark::kMillisecond);

// The star display of a 300 x 300 control: a 1200-sample grid drawn at 1200 x 1200 and reduced.
void BM_StarWavefront300(benchmark::State& state) {
  EnsureApplication();
  const TWavefrontResult r = Result512();
  const QFont font;
  for (auto _ : state)
    benchmark::DoNotOptimize(StarDisplayPicture(r, 300, 300, true, 0.3, false, DefaultInterferogramOptions(), font));
}
BENCHMARK(BM_StarWavefront300)->Unit(benchmark::kMillisecond);

// A pair's map: 240 x 240 samples, a 160-sample disc with astigmatism and
// spherical aberration.
TWavefrontResult PairMap240() {
  const int n = 240;
  const double c = (n - 1) / 2.0, R = 80;
  TWavefrontResult r;
  r.Mask = BuildPupilMask(n, n, c, c, R, 0.25 * R);
  r.RawMap.Assign(n, n, 0.0);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      const double dx = (x - c) / R, dy = (y - c) / R, rho2 = dx * dx + dy * dy;
      if (r.Mask[y][x]) r.RawMap[y][x] = 30 * (dx * dx - dy * dy) + 25 * (6 * rho2 * rho2 - 6 * rho2 + 1);
    }
  r.FilteredMap = r.RawMap;
  return r;
}

void BM_PsfWholeGrid2048(benchmark::State& state) {
  const TWavefrontResult r = PairMap240();
  PupilPsf(r.RawMap, r.Mask, 550, 2048);  // plans once, as the service's cache does
  for (auto _ : state) benchmark::DoNotOptimize(PupilPsf(r.RawMap, r.Mask, 550, 2048));
}
BENCHMARK(BM_PsfWholeGrid2048)->Unit(benchmark::kMillisecond);

void BM_PsfShownSquare2048(benchmark::State& state) {
  const TWavefrontResult r = PairMap240();
  for (auto _ : state) benchmark::DoNotOptimize(PupilPsfCentre(r.RawMap, r.Mask, 550, 2048, kPsfShownSide));
}
BENCHMARK(BM_PsfShownSquare2048)->Unit(benchmark::kMillisecond);

// What a pair result's PSF and MTF views compute.
void BM_ComputePsfAndMtf240(benchmark::State& state) {
  const TWavefrontResult r = PairMap240();
  TOpticalAnalysisData d;
  for (auto _ : state) {
    ComputePsfAndMtf(r, true, 550, 200, 1000, d);
    benchmark::DoNotOptimize(d.Psf.Data());
  }
}
BENCHMARK(BM_ComputePsfAndMtf240)->Unit(benchmark::kMillisecond);

// Argument: Qt's PNG quality (-1: its default compression).
void BM_PngMapPicture(benchmark::State& state) {
  EnsureApplication();
  const TWavefrontResult r = PairMap240();
  const QFont font;
  const QImage picture = RgbRasterToImage(std::move(*WavefrontMapPicture(r, 560, 420, true, 1, font)));
  const int quality = static_cast<int>(state.range(0));
  qint64 bytes = 0;
  for (auto _ : state) {
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "PNG", quality);
    bytes = png.size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PngMapPicture)->Arg(-1)->Arg(80)->Arg(90)->Unit(benchmark::kMillisecond);

}  // namespace
