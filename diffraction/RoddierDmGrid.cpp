// The FFT grid of the diffraction model and the process-wide settings of the
// diffraction-model road.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>

#include "diffraction/RoddierDm.h"
#include "imaging/EnvSettings.h"
#include "imaging/FftService.h"
#include "imaging/TextFormat.h"

namespace {

// Automatic grids have no prime factor above this (FFTW's fast sizes).
constexpr int kDmGridLargestFactor = 7;

int gPixelSubsamples = 2;
int gForwardIterations = 0;
bool gForwardForce = false;
double gForwardBlurPx = -1.0;

// Ceil as an int; absurd or NaN sizes become 2^30 + 1, which the grid
// functions refuse with their own sentence instead of an undefined conversion.
int CeilToGridInt(double v) {
  constexpr double kLimit = 1073741825.0;
  if (!(v < kLimit)) return static_cast<int>(kLimit);
  return static_cast<int>(std::ceil(std::max(v, 1.0)));
}

// -1 unread, 0 the smooth grid, 1 the power-of-two plan (the default: a
// field star's fit on the smallest smooth grid was seen to move its
// astigmatism by 9 nm, not yet understood).
std::atomic<int> gPowerOfTwoGrid{-1};

}  // namespace

bool DmPowerOfTwoGrid() {
  if (gPowerOfTwoGrid.load() < 0) gPowerOfTwoGrid.store(EnvString("RODDIER_DM_GRID") == "smooth" ? 0 : 1);
  return gPowerOfTwoGrid.load() == 1;
}

void SetDmPowerOfTwoGrid(bool value) { gPowerOfTwoGrid.store(value ? 1 : 0); }

int DMPixelSubsamples() { return gPixelSubsamples; }
int SORForwardIterations() { return gForwardIterations; }
bool SORForwardForce() { return gForwardForce; }
double SORForwardBlurPx() { return gForwardBlurPx; }
void SetDMPixelSubsamples(int value) { gPixelSubsamples = std::clamp(value, 1, 8); }
void SetSORForwardIterations(int value) { gForwardIterations = std::clamp(value, 0, 20); }
void SetSORForwardForce(bool value) { gForwardForce = value; }
void SetSORForwardBlurPx(double value) { gForwardBlurPx = value >= 0 ? value : -1.0; }

void ApplyDmEnvironment(const std::string& subsamples, const std::string& forward, const std::string& force,
                        const std::string& blur) {
  long long v = 0;
  gPixelSubsamples = TryParseInt(subsamples, v) ? static_cast<int>(std::clamp<long long>(v, 1, 8)) : 2;
  gForwardIterations = TryParseInt(forward, v) ? static_cast<int>(std::clamp<long long>(v, 0, 20)) : 0;
  gForwardForce = force == "1";
  double b = 0;
  gForwardBlurPx = (TryParseFloat(blur, b) && b >= 0) ? b : -1.0;
}

void PlanDmFftGrid(std::string& errorText, int width, int height, const TInstrumentParams& instrument,
                   const TPairGeometry& geometry, const TAdvancedOptions& options, int& grid, int& preciseGrid,
                   double& pupilStepMm, std::string& profileLabel, bool& gridFallback) {
  errorText.clear();
  profileLabel.clear();
  gridFallback = false;
  const double d = instrument.ApertureMm, f = instrument.FocalLengthMm, lambdaMm = instrument.WavelengthNm * 1e-6;
  const double samples = std::max(128.0, std::ceil(2 * geometry.DiscRadiusPx));
  double step = d / samples;
  const double si = options.SamplingScaleIntra > 0 ? options.SamplingScaleIntra : 1.0;
  const double se = options.SamplingScaleExtra > 0 ? options.SamplingScaleExtra : 1.0;
  const double sMax = std::max(si, se), sMin = std::min(si, se);
  const double half = std::max(width, height) * geometry.EffectivePixelUm * sMax * 0.5;
  const double field = lambdaMm * f / step * 1000;
  if (2.4 * half >= field) step = lambdaMm * f * 1000 / (2.5 * half);
  const int p = std::min(CeilToGridInt(d / step), 1 << 28) + 8;
  const int minGrid = p + 8;
  const double pitch = geometry.EffectivePixelUm * sMin;
  const int fPrecise = CeilToGridInt(lambdaMm * 4 * f * 1000 / (step * pitch));
  // Automatic grids are the smallest smooth sizes that give the sampling asked
  // for: a power of two above it can cost four times the area for nothing.
  auto size = [](int n) { return DmPowerOfTwoGrid() ? NextPowerOfTwo(n) : NextSmoothFftSize(n, kDmGridLargestFactor); };
  preciseGrid = size(std::max(fPrecise, 4 * std::min(p, 1 << 28)));
  grid = preciseGrid;
  profileLabel = "precise";
  const int g = CeilToGridInt(lambdaMm * 2 * f * 1000 / (step * pitch));
  const int fastGrid = size(std::max(g, 2 * p));
  const bool manual = options.GridSize != 0;
  if (!manual && options.GridProfile == TAdvancedGridProfile::agpFast) {
    grid = fastGrid;
    profileLabel = "fast";
  } else if (!manual && grid > kDmAutoGridLimit && fastGrid <= kDmAutoGridLimit) {
    grid = fastGrid;
    profileLabel = FmtC("fast (precise grid %d > %d)", preciseGrid, kDmAutoGridLimit);
    gridFallback = true;
  }
  int limit = kDmAutoGridLimit;
  if (manual) {
    grid = options.GridSize;
    profileLabel = "manual";
    limit = kDmManualGridLimit;
  }
  pupilStepMm = step;
  const bool sizeKind =
      (manual || DmPowerOfTwoGrid()) ? IsPowerOfTwo(grid) : IsSmoothFftSize(grid, kDmGridLargestFactor);
  if (sizeKind && minGrid <= grid && grid <= limit) return;
  if (manual) {
    errorText =
        Fmt("FFT grid %d: must be a power of two from %d to %d; crop images, reduce binning or adjust geometry.", grid,
            NextPowerOfTwo(minGrid), kDmManualGridLimit);
    return;
  }
  const std::string suffix = (options.GridProfile == TAdvancedGridProfile::agpPrecise && preciseGrid > kDmAutoGridLimit)
                                 ? " (also with the fast profile)"
                                 : "";
  const int hintGrid = std::min(fastGrid, grid);
  // A manual grid is a power of two.
  const int manualHint = NextPowerOfTwo(hintGrid);
  const std::string hint =
      (grid > limit && manualHint <= kDmManualGridLimit) ? Fmt(" or set the manual grid %d", manualHint) : "";
  errorText =
      Fmt("FFT grid %d too small or >%d%s; crop images, reduce binning, adjust geometry%s.", grid, limit, suffix, hint);
}
