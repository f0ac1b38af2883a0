// PSF and MTF of a 256 x 256 pupil map on 1024 and 2048 grids.
#include <benchmark/benchmark.h>

#include <cmath>

#include "imaging/FftService.h"
#include "presentation/OpticalAnalysisUnit.h"
#include "roddier/RoddierCore.h"

namespace {

// Builds one synthetic wavefront with an annular pupil and times two routes from it to a PSF and
// an MTF. Each benchmark makes its input and calls the PSF code once before its loop, so that
// one-time setup stays out of the timing.
TWavefrontResult AberratedResult(int n) {
  TWavefrontResult res;
  // For n = 256 the centre is 127.5, between two pixels, and the radius 122.88.
  const double c = (n - 1) / 2.0, r = 0.48 * n;
  res.Mask = BuildPupilMask(n, n, c, c, r, 0.25 * r);
  res.RawMap.Assign(n, n, 0.0);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      const double rho2 = (std::pow(x - c, 2) + std::pow(y - c, 2)) / (r * r);
      // The first term is 40 at rho2 = 0 and 1 and -20 at rho2 = 0.5.
      res.RawMap[y][x] = 40 * (6 * rho2 * rho2 - 6 * rho2 + 1) + 25 * (x - c) * (y - c) / (r * r);
    }
  return res;
}

void BM_PsfAndMtfOn1024(benchmark::State& state) {
  TWavefrontResult res = AberratedResult(256);
  TDoubleVector f, t, m;
  PupilPsf(res.RawMap, res.Mask, 550, 1024);  // plan once, as the program's cache does
  for (auto _ : state) {
    TDoubleImage psf = PupilPsf(res.RawMap, res.Mask, 550, 1024);
    // Takes the wavefront result, not the PSF just computed.
    ComputeMtf(res, false, 550, f, t, m);
    benchmark::DoNotOptimize(psf.Data());
  }
}
BENCHMARK(BM_PsfAndMtfOn1024)->Unit(benchmark::kMillisecond);

void BM_PsfAndMtfOn2048(benchmark::State& state) {
  TWavefrontResult res = AberratedResult(256);
  TOpticalAnalysisData d;
  ComputePsfAndMtf(res, false, 550, 200, 1000, d);
  for (auto _ : state) {
    ComputePsfAndMtf(res, false, 550, 200, 1000, d);
    benchmark::DoNotOptimize(d.Psf.Data());
  }
}
BENCHMARK(BM_PsfAndMtfOn2048)->Unit(benchmark::kMillisecond);

}  // namespace
