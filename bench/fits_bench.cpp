// Loading a 4096 x 4096 16-bit FITS file (BZERO 32768) into doubles: the
// program's reader against cfitsio's fits_read_img on the same file.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "imaging/FitsSimple.h"
#include "synth/FitsTestWriter.h"
#include "tests/support/TestHelpers.h"

#ifdef SKELVANE_BENCH_CFITSIO
#include <fitsio.h>
#endif

namespace {

// Times the program's FITS reader and, when SKELVANE_BENCH_CFITSIO is defined, cfitsio on one
// shared file. The file is written on first use, before any timed loop. Each reader is timed with
// a new destination per iteration and with one kept across iterations, which separates the cost of
// the memory from that of reading and converting.
constexpr int kSide = 4096;

const std::string& BenchFile() {
  // Held through a pointer that is never deleted, so no destructor of the directory object runs
  // while the path is in use.
  static TTempDir* dir = new TTempDir();
  static const std::string path = [] {
    std::vector<double> stored(static_cast<std::size_t>(kSide) * kSide);
    // The multiplier is odd, so each run of 65536 indices takes every 16-bit value once: i = 1
    // gives 31153, stored as -1615, and BZERO brings it back to 31153.
    for (std::size_t i = 0; i < stored.size(); ++i) stored[i] = static_cast<double>((i * 2654435761u) % 65536) - 32768;
    TFitsTestImage im = FitsTestImage(16, kSide, kSide, stored);
    im.WriteScale = true;
    im.BZero = 32768;
    const std::string p = dir->File("bench16.fits");
    WriteFitsTestFile(p, im);
    return p;
  }();
  return path;
}

void BM_LoadFitsMono(benchmark::State& state) {
  const std::string& path = BenchFile();
  for (auto _ : state) {
    TDoubleImage img;
    TFitsHeader h;
    LoadFitsMono(path, img, h);
    benchmark::DoNotOptimize(img.Data());
  }
  // Counts the stored 2 bytes per pixel, 32 MiB per pass, not the 8-byte doubles produced.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kSide) * kSide * 2);
}
BENCHMARK(BM_LoadFitsMono)->Unit(benchmark::kMillisecond);

// Loading again into the same image (its buffer is reused).
void BM_LoadFitsMonoReusedImage(benchmark::State& state) {
  const std::string& path = BenchFile();
  TDoubleImage img;
  TFitsHeader h;
  for (auto _ : state) {
    LoadFitsMono(path, img, h);
    benchmark::DoNotOptimize(img.Data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kSide) * kSide * 2);
}
BENCHMARK(BM_LoadFitsMonoReusedImage)->Unit(benchmark::kMillisecond);

#ifdef SKELVANE_BENCH_CFITSIO
bool CfitsioRead(const std::string& path, std::vector<double>& buffer) {
  fitsfile* f = nullptr;
  int status = 0, anynul = 0;
  double nulval = 0;
  fits_open_file(&f, path.c_str(), READONLY, &status);
  // Pixels count from 1, and a null value of 0 turns off cfitsio's check for undefined pixels.
  // After a failed open the status is already set and the read returns at once, so one test at the
  // end is enough.
  fits_read_img(f, TDOUBLE, 1, static_cast<LONGLONG>(buffer.size()), &nulval, buffer.data(), &anynul, &status);
  fits_close_file(f, &status);
  return status == 0;
}

// cfitsio into a fresh double buffer each time, as the program's reader
// allocates a fresh image.
void BM_CfitsioReadImg(benchmark::State& state) {
  const std::string& path = BenchFile();
  for (auto _ : state) {
    // The vector clears its 128 MiB inside the timing.
    std::vector<double> buffer(static_cast<std::size_t>(kSide) * kSide);
    if (!CfitsioRead(path, buffer)) state.SkipWithError("cfitsio failed");
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kSide) * kSide * 2);
}
BENCHMARK(BM_CfitsioReadImg)->Unit(benchmark::kMillisecond);

// cfitsio into one buffer allocated before timing (its best case).
void BM_CfitsioReadImgReusedBuffer(benchmark::State& state) {
  const std::string& path = BenchFile();
  std::vector<double> buffer(static_cast<std::size_t>(kSide) * kSide);
  for (auto _ : state) {
    if (!CfitsioRead(path, buffer)) state.SkipWithError("cfitsio failed");
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kSide) * kSide * 2);
}
BENCHMARK(BM_CfitsioReadImgReusedBuffer)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
