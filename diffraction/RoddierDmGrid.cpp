// The FFT grid of the diffraction model, and the program's edge that fills the
// numerics record of the diffraction-model road from the environment.
#include <unistd.h>
#include <algorithm>

#include <atomic>
#include <cmath>
#include <fstream>
#include <string>

#include "diffraction/RoddierDm.h"
#include "imaging/EnvSettings.h"
#include "imaging/FftService.h"
#include "imaging/TextFormat.h"

namespace {

// Automatic grids have no prime factor above this (FFTW's fast sizes).
constexpr int kDmGridLargestFactor = 7;

// Ceil as an int; absurd or NaN sizes become 2^30 + 1, which the grid
// functions refuse with their own sentence instead of an undefined conversion.
int CeilToGridInt(double v) {
  constexpr double kLimit = 1073741825.0;
  if (!(v < kLimit)) return static_cast<int>(kLimit);
  return static_cast<int>(std::ceil(std::max(v, 1.0)));
}

// Negative: the system's available memory.
std::atomic<double> gGridMemoryMiB{-1.0};

// MemAvailable of the kernel, else the physical memory; MiB.
double SystemAvailableMiB() {
  std::ifstream in("/proc/meminfo");
  std::string key, unit;
  double kib = 0;
  while (in >> key >> kib) {
    std::getline(in, unit);
    if (key == "MemAvailable:") return kib / 1024.0;
  }
  const long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGE_SIZE);
  return pages > 0 && size > 0 ? static_cast<double>(pages) * static_cast<double>(size) / 1048576.0 : 0.0;
}

// Each setter changes one field of the program's record.
template <class F>
void ChangeProgramNumerics(F&& change) {
  TDmNumericsOptions n = ProgramDmNumerics();
  change(n);
  SetProgramDmNumerics(n);
}

}  // namespace

bool DmPowerOfTwoGrid() { return ProgramDmNumerics().PowerOfTwoGrid; }

double EstimateDmCpuMemoryMiB(int n, int width, int height, int subsamples) {
  // Eight N x N arrays for the two planes' transforms with their adjoints,
  // three of the shared transform, two of the planner's room; each plane's
  // detector samples carry four cell indices and two fractions.
  const double cells = static_cast<double>(n) * static_cast<double>(n);
  const double s = std::max(1, subsamples);
  const double samples = static_cast<double>(width) * static_cast<double>(height) * s * s;
  return (13.0 * 16.0 * cells + 2.0 * 32.0 * samples) / 1048576.0;
}

double DmGridMemoryMiB() {
  const double forced = gGridMemoryMiB.load();
  return forced >= 0 ? forced : SystemAvailableMiB();
}

void SetDmGridMemoryMiBForTesting(double mib) { gGridMemoryMiB.store(mib >= 0 ? mib : -1.0); }

int DmFftThreadsForSolves(int solves) {
  if (solves <= 1) return 0;
  // Two planes per solve: FFTW's threads buy little on the banded transforms,
  // and each transform waits for the slowest of its threads, so several
  // solves side by side take few threads each.
  return std::clamp(UsableCoreCount() / (2 * solves), 1, 64);
}

void SetDmPowerOfTwoGrid(bool value) {
  ChangeProgramNumerics([value](TDmNumericsOptions& n) { n.PowerOfTwoGrid = value; });
}

int DMPixelSubsamples() { return ProgramDmNumerics().PixelSubsamples; }
int SORForwardIterations() { return ProgramDmNumerics().SorForwardIterations; }
bool SORForwardForce() { return ProgramDmNumerics().SorForwardForce; }
double SORForwardBlurPx() { return ProgramDmNumerics().SorForwardBlurPx; }
void SetDMPixelSubsamples(int value) {
  ChangeProgramNumerics([value](TDmNumericsOptions& n) { n.PixelSubsamples = std::clamp(value, 1, 8); });
}
void SetSORForwardIterations(int value) {
  ChangeProgramNumerics([value](TDmNumericsOptions& n) { n.SorForwardIterations = std::clamp(value, 0, 20); });
}
void SetSORForwardForce(bool value) {
  ChangeProgramNumerics([value](TDmNumericsOptions& n) { n.SorForwardForce = value; });
}
void SetSORForwardBlurPx(double value) {
  ChangeProgramNumerics([value](TDmNumericsOptions& n) { n.SorForwardBlurPx = value >= 0 ? value : -1.0; });
}

void ApplyDmEnvironment(const std::string& subsamples, const std::string& forward, const std::string& force,
                        const std::string& blur, const std::string& grid) {
  TDmNumericsOptions n = ProgramDmNumerics();
  long long v = 0;
  n.PixelSubsamples = TryParseInt(subsamples, v) ? static_cast<int>(std::clamp<long long>(v, 1, 8)) : 2;
  n.SorForwardIterations = TryParseInt(forward, v) ? static_cast<int>(std::clamp<long long>(v, 0, 20)) : 0;
  n.SorForwardForce = force == "1";
  double b = 0;
  n.SorForwardBlurPx = (TryParseFloat(blur, b) && b >= 0) ? b : -1.0;
  // The power-of-two plan is the default: the smallest smooth grid moved a
  // field star's astigmatism by 9 nm once, and on the generator's clean pairs
  // at the planes' true distances it reads single terms 0.1 - 1 nm off where
  // the power of two reads them within 0.1 nm.
  n.PowerOfTwoGrid = grid != "smooth";
  SetProgramDmNumerics(n);
}

void PlanDmFftGrid(std::string& errorText, int width, int height, const TInstrumentParams& instrument,
                   const TPairGeometry& geometry, const TAdvancedOptions& options, int& grid, int& preciseGrid,
                   double& pupilStepMm, std::string& profileLabel, bool& gridFallback, bool preciseBeyondLimit) {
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
  // Automatic grids are powers of two, or with RODDIER_DM_GRID=smooth the
  // smallest smooth sizes that give the sampling asked for.
  const bool powerOfTwo = options.Numerics.PowerOfTwoGrid;
  auto size = [powerOfTwo](int n) {
    return powerOfTwo ? NextPowerOfTwo(n) : NextSmoothFftSize(n, kDmGridLargestFactor);
  };
  preciseGrid = size(std::max(fPrecise, 4 * std::min(p, 1 << 28)));
  const int g = CeilToGridInt(lambdaMm * 2 * f * 1000 / (step * pitch));
  const int fastGrid = size(std::max(g, 2 * p));
  const bool manual = options.GridSize != 0;
  pupilStepMm = step;
  if (manual) {
    grid = options.GridSize;
    profileLabel = "manual";
    if (IsPowerOfTwo(grid) && minGrid <= grid && grid <= kDmManualGridLimit) return;
    errorText =
        Fmt("FFT grid %d: must be a power of two from %d to %d; crop images, reduce binning or adjust geometry.", grid,
            NextPowerOfTwo(minGrid), kDmManualGridLimit);
    return;
  }
  const int subsamples = std::clamp(options.Numerics.PixelSubsamples, 1, 8);
  const double memory = DmGridMemoryMiB();
  auto fits = [&](int n) { return EstimateDmCpuMemoryMiB(n, width, height, subsamples) <= 0.9 * memory; };
  grid = preciseGrid;
  profileLabel = "precise";
  if (options.GridProfile == TAdvancedGridProfile::agpFast) {
    grid = fastGrid;
    profileLabel = "fast";
  } else if ((preciseGrid > kDmAutoGridLimit && !preciseBeyondLimit) || !fits(preciseGrid)) {
    // Beyond the limit the fast profile reads the same coefficients at a
    // fraction of the time.
    grid = fastGrid;
    profileLabel = preciseGrid > kDmAutoGridLimit && !preciseBeyondLimit
                       ? FmtC("fast (precise grid %d > %d)", preciseGrid, kDmAutoGridLimit)
                       : FmtC("fast (precise grid %d: not enough memory)", preciseGrid);
    gridFallback = true;
  }
  // An automatic grid is never below the pupil span: only memory can refuse it.
  if (fits(grid)) return;
  const std::string suffix =
      (options.GridProfile == TAdvancedGridProfile::agpPrecise && gridFallback) ? " (also with the fast profile)" : "";
  errorText =
      Fmt("FFT grid %d%s needs about %.0f MiB of memory, %.0f MiB are available; crop images, reduce binning or adjust "
          "geometry.",
          grid, suffix, EstimateDmCpuMemoryMiB(grid, width, height, subsamples), memory);
}
