#include "roddier/OpticalAnalysis.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <vector>

#include "imaging/FftService.h"
#include "imaging/KelvoErrors.h"
#include "roddier/RoddierProfiler.h"
#include "roddier/RoddierSimd.h"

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

namespace {

// Acc += Coefficient * Row over Count complex samples held as separate real
// and imaginary arrays; every sum gains its terms in the same order on every
// path, and no product is fused, so both variants give the same bits.
__attribute__((always_inline)) inline void AddScaledRowPlain(double* accRe, double* accIm, const double* re,
                                                             const double* im, double cRe, double cIm, int count) {
  for (int k = 0; k < count; ++k) {
    accRe[k] += re[k] * cRe - im[k] * cIm;
    accIm[k] += re[k] * cIm + im[k] * cRe;
  }
}

// The same loop compiled for AVX2.
SK_TARGET_AVX2 void AddScaledRowAvx2(double* accRe, double* accIm, const double* re, const double* im, double cRe,
                                     double cIm, int count) {
  AddScaledRowPlain(accRe, accIm, re, im, cRe, cIm, count);
}

void AddScaledRow(double* accRe, double* accIm, const double* re, const double* im, double cRe, double cIm, int count) {
  if (CpuHasAvx2Fma())
    AddScaledRowAvx2(accRe, accIm, re, im, cRe, cIm, count);
  else
    AddScaledRowPlain(accRe, accIm, re, im, cRe, cIm, count);
}

}  // namespace

TDoubleImage PupilPsfCentre(const TDoubleImage& map, const TByteMask& mask, double wavelengthNm, int n, int side) {
  if (n < 2 || side < 2 || side > n || side % 2 != 0 || n % 2 != 0)
    throw EKelvoError("The PSF region must be an even square inside the grid.");
  const int w = map.Width(), h = map.Height();
  const double wl = UsableWavelength(wavelengthNm);
  const int mh = std::min(h, mask.Height()), mw = std::min(w, mask.Width());
  int minX = mw, maxX = -1, minY = mh, maxY = -1;
  for (int y = 0; y < mh; ++y)
    for (int x = 0; x < mw; ++x)
      if (mask[y][x]) {
        minX = std::min(minX, x);
        maxX = std::max(maxX, x);
        minY = std::min(minY, y);
        maxY = std::max(maxY, y);
      }
  TDoubleImage psf(side, side, 0.0);
  if (maxX < 0) return psf;
  const int bw = maxX - minX + 1, bh = maxY - minY + 1;
  // The pupil function over the mask's bounding box, real and imaginary parts apart.
  std::vector<double> pRe(static_cast<std::size_t>(bw) * bh, 0.0), pIm(pRe.size(), 0.0);
  for (int y = 0; y < bh; ++y)
    for (int x = 0; x < bw; ++x) {
      if (!mask[y + minY][x + minX]) continue;
      const double phi = 2 * M_PI * map[y + minY][x + minX] / wl;
      // A non-finite sample contributes nothing rather than poisoning the sums.
      if (!std::isfinite(phi)) continue;
      const std::size_t i = static_cast<std::size_t>(y) * bw + x;
      pRe[i] = std::cos(phi);
      pIm[i] = std::sin(phi);
    }
  // Shown sample a (row or column) is frequency K(a) = (a + (N - side) / 2 +
  // N / 2) mod N of the N-point transform. The square is a direct sum over
  // the pupil, one axis after the other, with the phases taken at their exact
  // multiples of 2 pi / N; a sample's place on the grid only turns every sum
  // by a common phase, which the modulus drops.
  const int shift = (n - side) / 2 + n / 2;
  std::vector<double> cosTable(static_cast<std::size_t>(n)), sinTable(static_cast<std::size_t>(n));
  for (int j = 0; j < n; ++j) {
    const double t = 2 * M_PI * j / n;
    cosTable[static_cast<std::size_t>(j)] = std::cos(t);
    sinTable[static_cast<std::size_t>(j)] = -std::sin(t);
  }
  auto twiddle = [&](int a, int x, double& re, double& im) {
    const long long k = (a + shift) % n;
    const auto j = static_cast<std::size_t>((k * x) % n);
    re = cosTable[j];
    im = sinTable[j];
  };
  // Along x: for every pupil row, the shown columns' sums.
  std::vector<double> xRe(static_cast<std::size_t>(bh) * side, 0.0), xIm(xRe.size(), 0.0);
  std::vector<double> eRe(static_cast<std::size_t>(bw) * side), eIm(eRe.size());
  for (int x = 0; x < bw; ++x)
    for (int b = 0; b < side; ++b) {
      const std::size_t i = static_cast<std::size_t>(x) * side + b;
      twiddle(b, x, eRe[i], eIm[i]);
    }
  for (int y = 0; y < bh; ++y) {
    double* accRe = xRe.data() + static_cast<std::size_t>(y) * side;
    double* accIm = xIm.data() + static_cast<std::size_t>(y) * side;
    for (int x = 0; x < bw; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * bw + x;
      if (pRe[i] == 0 && pIm[i] == 0) continue;
      // The pupil sample times the row of phases: (e * p) summed over x.
      AddScaledRow(accRe, accIm, eRe.data() + static_cast<std::size_t>(x) * side,
                   eIm.data() + static_cast<std::size_t>(x) * side, pRe[i], pIm[i], side);
    }
  }
  // Along y: every shown row sums the pupil rows' results with its phases.
  std::vector<double> accRe(static_cast<std::size_t>(side)), accIm(accRe.size());
  for (int a = 0; a < side; ++a) {
    std::fill(accRe.begin(), accRe.end(), 0.0);
    std::fill(accIm.begin(), accIm.end(), 0.0);
    for (int y = 0; y < bh; ++y) {
      double cRe = 0, cIm = 0;
      twiddle(a, y, cRe, cIm);
      AddScaledRow(accRe.data(), accIm.data(), xRe.data() + static_cast<std::size_t>(y) * side,
                   xIm.data() + static_cast<std::size_t>(y) * side, cRe, cIm, side);
    }
    double* dst = psf[a];
    for (int b = 0; b < side; ++b) dst[b] = accRe[b] * accRe[b] + accIm[b] * accIm[b];
  }
  return psf;
}

int PsfShownSide(int gridSize) { return std::min(gridSize, kPsfShownSide) / 2 * 2; }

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
    psf = PupilPsfCentre(map, result.Mask, wl, n, PsfShownSide(n));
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

void ComputeMtfRecord(const TWavefrontResult& result, bool useFiltered, double wavelengthNm,
                      TOpticalAnalysisData& data) {
  ClearOpticalAnalysis(data);
  TDoubleImage map;
  SelectResultMap(map, result, useFiltered);
  TOpticalAnalysisData out;
  out.MapWidth = map.Width();
  out.MapHeight = map.Height();
  {
    TProfileScope mtf(TProfilePhase::ppMtf);
    ComputeMtf(result, useFiltered, UsableWavelength(wavelengthNm), out.MtfFrequency, out.MtfTheoretical,
               out.MtfMeasured);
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
