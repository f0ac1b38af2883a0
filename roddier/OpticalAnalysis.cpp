#include "roddier/OpticalAnalysis.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>

#include "imaging/FftService.h"
#include "imaging/KelvoErrors.h"
#include "roddier/RoddierProfiler.h"

namespace {

double UsableWavelength(double wl) { return wl > 0 ? wl : 555.0; }

// round(x) with ties to even, as an index.
int RoundIndex(double x) { return static_cast<int>(std::nearbyint(x)); }

}  // namespace

const TDoubleImage& ChosenResultMap(const TWavefrontResult& result, bool useFiltered) {
  const TDoubleImage& f = result.FilteredMap;
  if (useFiltered && f.Width() >= 1 && f.Width() == result.RawMap.Width() && f.Height() == result.RawMap.Height())
    return f;
  return result.RawMap;
}

void ClearOpticalAnalysis(TOpticalAnalysisData& data) { data = TOpticalAnalysisData{}; }

void SelectResultMap(TDoubleImage& map, const TWavefrontResult& result, bool useFiltered) {
  map = ChosenResultMap(result, useFiltered);
}

int PsfGridSize(int mapWidth, int mapHeight) {
  int n = NextPowerOfTwo(std::max(8 * std::max(mapWidth, mapHeight), 512));
  return std::min(n, 2048);
}

TDoubleImage PupilPsf(const TDoubleImage& map, const TByteMask& mask, double wavelengthNm, int n) {
  const int w = map.Width(), h = map.Height();
  const double wl = UsableWavelength(wavelengthNm);
  TComplexImage grid;
  AllocComplexImage(grid, n, n);
  const int ox = (n - w) / 2, oy = (n - h) / 2;
  for (int y = 0; y < h && y < mask.Height(); ++y)
    for (int x = 0; x < w && x < mask.Width(); ++x) {
      if (!mask[y][x]) continue;
      const double phi = 2 * M_PI * map[y][x] / wl;
      // A non-finite sample contributes nothing rather than poisoning the grid.
      if (!std::isfinite(phi)) continue;
      grid[y + oy][x + ox] = TComplexSample(std::cos(phi), std::sin(phi));
    }
  {
    TProfileScope fft(TProfilePhase::ppFft2D);
    FFT2D(grid, false);
    ProfilerCountFft(n);
  }
  TDoubleImage psf(n, n, 0.0);
  const int half = n / 2;
  for (int i = 0; i < n; ++i) {
    const TComplexSample* src = grid[(i + half) % n];
    double* dst = psf[i];
    for (int j = 0; j < n; ++j) dst[j] = std::norm(src[(j + half) % n]);
  }
  return psf;
}

void ComputePsfAndMtf(const TWavefrontResult& result, bool useFiltered, double wavelengthNm, double /*apertureMm*/,
                      double /*focalLengthMm*/, TOpticalAnalysisData& data) {
  ClearOpticalAnalysis(data);
  ProfilerBegin(TProfilePhase::ppPsf);
  TDoubleImage map;
  SelectResultMap(map, result, useFiltered);
  const int w = map.Width(), h = map.Height();
  if (w < 2 || h < 2) {
    ProfilerEnd(TProfilePhase::ppPsf);
    throw EKelvoError("The wavefront for PSF is unavailable.");
  }
  const double wl = UsableWavelength(wavelengthNm);
  const int n = PsfGridSize(w, h);
  TDoubleImage psf;
  try {
    psf = PupilPsf(map, result.Mask, wl, n);
  } catch (...) {
    ProfilerEnd(TProfilePhase::ppPsf);
    throw;
  }
  double peak = 0;
  for (double v : psf.Flat()) peak = std::max(peak, v);
  if (peak > 0)
    for (double& v : psf.Flat()) v /= peak;
  ProfilerEnd(TProfilePhase::ppPsf);

  TOpticalAnalysisData out;
  out.Psf = std::move(psf);
  out.GridSize = n;
  out.MapWidth = w;
  out.MapHeight = h;
  {
    TProfileScope mtf(TProfilePhase::ppMtf);
    ComputeMtf(result, useFiltered, wl, out.MtfFrequency, out.MtfTheoretical, out.MtfMeasured);
  }
  out.Valid = true;
  data = std::move(out);
}

void ComputeMtf(const TWavefrontResult& result, bool useFiltered, double wavelengthNm, TDoubleVector& frequency,
                TDoubleVector& theoretical, TDoubleVector& measured) {
  TDoubleImage map;
  SelectResultMap(map, result, useFiltered);
  const int w = map.Width(), h = map.Height();
  if (w < 1 || h < 1) throw EKelvoError("The wavefront for MTF is unavailable.");
  const double wl = UsableWavelength(wavelengthNm);
  const TByteMask& mask = result.Mask;
  const int mh = std::min(h, mask.Height()), mw = std::min(w, mask.Width());

  // The pupil function, zero outside the mask, over the mask's bounding box:
  // the pixels outside it add nothing to any sum below, and the frame around
  // a small disc can be a hundred times its size.
  double count = 0;
  int minX = w, maxX = -1, minY = h, maxY = -1;
  for (int y = 0; y < mh; ++y)
    for (int x = 0; x < mw; ++x) {
      if (!mask[y][x]) continue;
      count += 1;
      minX = std::min(minX, x);
      maxX = std::max(maxX, x);
      minY = std::min(minY, y);
      maxY = std::max(maxY, y);
    }
  if (count == 0) throw EKelvoError("The pupil mask is empty.");
  const int d = std::max(maxY - minY, maxX - minX);
  if (d < 1) throw EKelvoError("The pupil mask is too small for MTF calculation.");
  const int bw = maxX - minX + 1, bh = maxY - minY + 1;
  TComplexImage pupil(bw, bh, TComplexSample(0, 0));
  TByteMask in(bw, bh, 0);
  for (int y = 0; y < bh; ++y)
    for (int x = 0; x < bw; ++x) {
      if (!mask[y + minY][x + minX]) continue;
      in[y][x] = 1;
      const double phi = 2 * M_PI * map[y + minY][x + minX] / wl;
      pupil[y][x] = std::isfinite(phi) ? TComplexSample(std::cos(phi), std::sin(phi)) : TComplexSample(0, 0);
    }

  frequency.assign(101, 0.0);
  theoretical.assign(101, 0.0);
  measured.assign(101, 0.0);
  for (int k = 0; k <= 100; ++k) {
    const float f = static_cast<float>(k) / 100.0f;
    frequency[static_cast<std::size_t>(k)] = f;
    const int s = RoundIndex(d * static_cast<double>(f));
    double nx = 0, ny = 0;
    TComplexSample a(0, 0), b(0, 0);
    // The same pairs, in the same order, as over the whole map (s < w, s < h).
    if (s < w)
      for (int y = 0; y < bh; ++y)
        for (int c = 0; c + s < bw; ++c)
          if (in[y][c] && in[y][c + s]) {
            nx += 1;
            a += pupil[y][c] * std::conj(pupil[y][c + s]);
          }
    if (s < h)
      for (int r = 0; r + s < bh; ++r)
        for (int c = 0; c < bw; ++c)
          if (in[r][c] && in[r + s][c]) {
            ny += 1;
            b += pupil[r][c] * std::conj(pupil[r + s][c]);
          }
    const float half = static_cast<float>(nx + ny) * 0.5f;
    theoretical[static_cast<std::size_t>(k)] = std::clamp(static_cast<double>(half) / count, 0.0, 1.0);
    measured[static_cast<std::size_t>(k)] = std::clamp((std::abs(a) + std::abs(b)) * 0.5 / count, 0.0, 1.0);
  }
  theoretical[0] = 1;
  measured[0] = 1;
}
