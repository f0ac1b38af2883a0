// The records that the pair pipeline hands to its callers: fitted Zernike
// coefficients and the wavefront result, the instrument and the geometry of a
// pair, and the solver settings with the options record the pipeline reads.
//
// Records are plain structs. A default-constructed record holds the program's
// defaults where the record has any (TAdvancedOptions, TSolverSettings);
// otherwise every number is 0, every flag false and every array empty.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "imaging/ImageTypes.h"
#include "roddier/RoddierSolveOptions.h"

// One fitted mode: radial order n, signed azimuthal index m (m > 0 cosine,
// m < 0 sine), its name, its value in nm on the orthonormal annular basis (so
// |ValueNm| is the mode's RMS over the pupil) and whether it belongs to the
// filtered map.
struct TZernikeCoefficient {
  int N = 0;
  int M = 0;
  std::string Name;
  double ValueNm = 0.0;
  bool Use = false;
};

// In mode-list order: n = 0..order, m = -n..n in steps of 2.
using TZernikeCoefficientArray = std::vector<TZernikeCoefficient>;

// The Zernike orders the program offers in every window, set file and job and
// on the DM road. The fit itself accepts more (kMaxFitZernikeOrder); every
// check, clamp and hint of an offered order reads these two.
inline constexpr int kMinZernikeOrder = 2;
inline constexpr int kMaxZernikeOrder = 20;
inline int ClampZernikeOrder(int order) { return std::clamp(order, kMinZernikeOrder, kMaxZernikeOrder); }
inline bool IsOfferedZernikeOrder(int order) { return order >= kMinZernikeOrder && order <= kMaxZernikeOrder; }

// The result of one wavefront reconstruction. Maps and mask have the size of
// the pair's crops; values outside the mask are 0.
struct TWavefrontResult {
  TDoubleImage Source;       // curvature source of the pair
  TDoubleImage RawMap;       // reconstructed wavefront in nm, zero mean over the mask
  TDoubleImage FilteredMap;  // synthesis of the modes in use, nm
  TByteMask Mask;            // pupil mask of the reconstruction
  TZernikeCoefficientArray Coefficients;
  double ModalRmsNm = 0.0;  // RMS of all fitted modes but piston
  double ModalPvNm = 0.0;
  double FilteredRmsNm = 0.0;  // RMS of FilteredMap over the mask
  double FilteredPvNm = 0.0;
};

// The instrument of one analysis. DefocusMm 0 means: derive it from the disc.
struct TInstrumentParams {
  double ApertureMm = 0.0;
  double FocalLengthMm = 0.0;
  double PixelSizeUm = 0.0;
  double Binning = 0.0;  // multiplies the pixel size; not necessarily whole
  double WavelengthNm = 0.0;
  double DefocusMm = 0.0;
};

// The geometry of one pair (see BuildPairGeometry).
struct TPairGeometry {
  double FNumber = 0.0;
  double EffectivePixelUm = 0.0;
  double DiscRadiusPx = 0.0;
  double DiscDiameterPx = 0.0;
  double MaskPixelCount = 0.0;
  double Obstruction = 0.0;  // ratio of diameters, 0 = none
  double DefocusMm = 0.0;
  double DefocusNm = 0.0;
  double DefocusWaves = 0.0;
  double MapScaleNm = 0.0;        // turns the SOR solution on the pixel grid into nm
  bool DefocusSpecified = false;  // false: derived from the disc
};

// Sampling of the automatic FFT grid of the diffraction model: 4 or 2 times
// finer than the finest map pixel.
enum class TAdvancedGridProfile : int { agpPrecise = 0, agpFast = 1 };
// Search of the diffraction-model fit: a fixed step per pass or a parabolic step
// per mode. The ordinals are also the GPU optimisation's mode numbers.
enum class TAdvancedOptimizer : int { aoFixedStep = 0, aoAdaptiveParabolic = 1 };

// The options record the pipeline reads (SOR start, Zernike fit, diffraction
// model, grid planning, search, forward correction, pair kernel). The member
// defaults are those of DefaultAdvancedOptions.
// Where the diffraction model of a pair puts its two planes. Exact: each plane
// at its own distance from the exit pupil, L = f - dz inside focus and f + dz
// outside, with the defocus phase a^2 dz / (2 f L) and the detector scale
// lambda L of that distance, so the two planes are not mirror images of each
// other. Paraxial: both planes at the focal scale (a^2 dz / (2 f^2), lambda f),
// which reads the spherical terms low once the defocus in waves times dz / f
// is no longer small.
enum class TDmPlaneGeometry : int { dpgExact = 0, dpgParaxial = 1 };

// The numerics switches of the pair's diffraction-model road that change its
// results. The program fills one record at its start from the environment
// (ProgramDmNumerics); every options record takes a copy when it is made, and
// the units of a solve read their copy only, so solves with different settings
// can run side by side.
struct TDmNumericsOptions {
  int PixelSubsamples = 2;         // detector sub-samples per pixel axis, 1..8
  int SorForwardIterations = 0;    // forward correction after the SOR start, 0..20 (0 = off)
  bool SorForwardForce = false;    // keep every forward step, also one that does not improve
  double SorForwardBlurPx = -1.0;  // the forward correction's blur, >= 0; -1 = fitted
  bool PowerOfTwoGrid = true;      // automatic grids: powers of two, else the smallest smooth sizes
  // FFTW threads of each of the solve's plans; 0 = a share of the cores free
  // when the plans are made. FFTW measures a plan per thread count and may
  // pick another algorithm for another count, so solves that must give the
  // bits of each other whatever runs beside them use a fixed count.
  int FftThreadsPerPlan = 0;
};

// The program's record (the environment's values read at start, or what the
// test seams set since); a copy.
TDmNumericsOptions ProgramDmNumerics();
void SetProgramDmNumerics(const TDmNumericsOptions& numerics);

struct TAdvancedOptions {
  int SORIterations = 2500;
  double SORRelaxation = kDefaultSorRelaxation;
  int ZernikeOrder = 4;  // kMinZernikeOrder..kMaxZernikeOrder
  int MaxPasses = 3;
  double InitialStepNm = 10.0;
  double MinStepNm = 1.0;
  int GridSize = 0;  // 0 = automatic, else a power of two
  bool IncludeDefocus = false;
  bool Autocollimation = false;
  bool RemoveTilt = true;
  bool RemoveDefocus = true;
  bool RemoveComa = true;
  bool RemoveAstigmatism = false;
  bool RemoveSpherical = false;
  int DefocusSign = 1;               // +1 or -1; the fit treats every negative value as -1
  double PlaneDefocusIntraMm = 0.0;  // 0 = the pair geometry's DefocusMm
  double PlaneDefocusExtraMm = 0.0;
  double SamplingScaleIntra = 1.0;  // loaded-image pixels per map pixel; 0 counts as 1
  double SamplingScaleExtra = 1.0;
  TAdvancedGridProfile GridProfile = TAdvancedGridProfile::agpPrecise;
  TAdvancedOptimizer Optimizer = TAdvancedOptimizer::aoFixedStep;
  int PairKernel = 0;  // 1 = multi-plane pair kernel, else the pair fit
  // The gradient descent before the coordinate search (off: the search alone,
  // from the SOR start).
  bool GradientDescent = true;
  TDmPlaneGeometry PlaneGeometry = TDmPlaneGeometry::dpgExact;
  TDmNumericsOptions Numerics = ProgramDmNumerics();
};

// The user's solver choice as the windows collect it. The member defaults are
// those of DefaultSolverSettings.
struct TSolverSettings {
  bool UseDM = false;
  int SORIterations = 2500;  // 100..50000
  int ZernikeOrder = 8;      // kMinZernikeOrder..kMaxZernikeOrder
  int DMPasses = 3;
  double InitialStepNm = 0.5;
  double MinStepNm = 0.1;
  int GridSize = 0;  // 0 = automatic, else a power of two 16..4096
  TAdvancedGridProfile GridProfile = TAdvancedGridProfile::agpPrecise;
  TAdvancedOptimizer Optimizer = TAdvancedOptimizer::aoFixedStep;
  int Kernel = 0;
  int DefocusSign = 1;
  bool RotateExtra180 = false;
  bool Autocollimation = false;
  bool RemoveTilt = true;
  bool RemoveDefocus = true;
  bool RemoveComa = false;
  bool RemoveAstigmatism = false;
  bool RemoveSpherical = false;
};

// The disc-edge handling of the curvature source: 0 legacy, 1 folding, 2
// folding with irregular edge sectors replaced (the default).
enum class TSorEdgeMode : int { semLegacy = 0, semFold = 1, semRobust = 2 };

// The status of one SOR solve.
struct TSorStatus {
  std::string FallbackReason;   // why the GPU was not used; empty when it was
  int Iterations = 0;           // sweeps performed
  double RelativeChange = 0.0;  // last relative change measured
};
