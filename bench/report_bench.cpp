// The PDF measurement report of a 512 x 512 result (order 8, 45 coefficients):
// built in memory, and written to a file through the temporary file and the
// replace (with its flush to disk). Goal: the whole report in under 0.5 s.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>

#include "presentation/ReportUnit.h"
#include "roddier/RoddierCore.h"
#include "roddier/RoddierZernike.h"
#include "tests/support/TestHelpers.h"

namespace {

// Prepares one fitted wavefront result and times the report made from it, first in memory and then
// written to a file. The result is built on first use, before the timing loop, and both benchmarks
// share it, so the Zernike fit is never timed.
const TWavefrontResult& Result512() {
  static const TWavefrontResult result = [] {
    const int n = 512;
    const double c = (n - 1) / 2.0, R = 250;
    TWavefrontResult r;
    r.Mask = BuildPupilMask(n, n, c, c, R, 0.3 * R);
    r.RawMap.Assign(n, n, 0.0);
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) {
        const double dx = (x - c) / R, dy = (y - c) / R, rho2 = dx * dx + dy * dy;
        // Pixels outside the mask stay 0. At the right edge, dx = 1 and dy = 0 give 80 + 40 plus a
        // ramp of about 129; at the left edge 80 - 40 plus about 1.
        if (r.Mask[y][x]) r.RawMap[y][x] = 80 * (2 * rho2 - 1) + 40 * (3 * rho2 - 2) * dx + 0.001 * x * y;
      }
    TDoubleImage modal;
    // Fills the coefficients, filtered map and statistics of the same result that supplies the raw
    // map; the modal map is a required output that is dropped here.
    FitAnnularZernike(r.RawMap, r.Mask, TPairSolveOptions{.RemoveDefocus = false}, r.Coefficients, modal, r.FilteredMap,
                      r.ModalRmsNm, r.ModalPvNm, r.FilteredRmsNm, r.FilteredPvNm);
    return r;
  }();
  return result;
}

TInstrumentParams Instrument() {
  TInstrumentParams i;
  i.ApertureMm = 200;
  i.FocalLengthMm = 1000;
  i.PixelSizeUm = 3.76;
  i.Binning = 1;
  i.WavelengthNm = 550;
  return i;
}

std::string Provenance() {
  std::string text;
  // Twenty CRLF-terminated lines, numbered 0 to 19.
  for (int i = 0; i < 20; ++i) text += "Provenance line " + std::to_string(i) + " of the benchmark result\r\n";
  return text;
}

void BM_BuildMeasurementReport512(benchmark::State& state) {
  const TWavefrontResult& r = Result512();
  const std::string provenance = Provenance();
  for (auto _ : state) {
    TStreamArray objects = BuildMeasurementReport("Skelvane Report", "intra.fits", "extra.fits", Instrument(),
                                                  TPairGeometry{}, r, true, provenance, "");
    benchmark::DoNotOptimize(objects.data());
  }
}
BENCHMARK(BM_BuildMeasurementReport512)->Unit(benchmark::kMillisecond);

void BM_WriteMeasurementReport512(benchmark::State& state) {
  const TWavefrontResult& r = Result512();
  const std::string provenance = Provenance();
  TTempDir dir;
  // Each pass writes to the same path, so from the second on an existing report is replaced.
  const std::string file = dir.File("report.pdf");
  for (auto _ : state)
    WriteMeasurementReport(file, "Skelvane Report", "intra.fits", "extra.fits", Instrument(), TPairGeometry{}, r, true,
                           provenance, "");
}
BENCHMARK(BM_WriteMeasurementReport512)->Unit(benchmark::kMillisecond);

}  // namespace
