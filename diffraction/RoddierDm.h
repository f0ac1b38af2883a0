// The diffraction-model (DM) road of the pair analysis: the Fraunhofer forward
// model of both defocused planes and its objective, the FFT grid planning, the
// GPU context cache with its memory check, the SOR forward correction and the
// DM fit driver with its diagnostics text.
//
// Conventions: maps, images and masks are Height rows of Width columns with the
// centre ((Width - 1)/2, (Height - 1)/2); wavefront values in nm. Plane 0 is
// INTRA, plane 1 EXTRA. The model's FFT is the FFT service's forward transform
// (sign -1); the optical axis is FFT cell 0.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "imaging/FftService.h"
#include "imaging/ImageTypes.h"
#include "roddier/RoddierTypes.h"

class TWfsolveCudaContext;

// ---------------------------------------------------------------- model tables

// One detector plane. There are Width x Height x S^2 detector samples, ordered
// by map row, map column, sub-row, sub-column (the S^2 samples of one pixel are
// consecutive).
struct TSimPlane {
  TDoubleVector PhaseNm;  // per pupil sample: defocus path difference in nm
  TIntArray Cell00;       // per detector sample: FFT cell (row * N + column), rounded down
  TIntArray Cell10;       // one column further (wrapped)
  TIntArray Cell01;       // one row further (wrapped)
  TIntArray Cell11;       // one row and one column further (wrapped)
  TDoubleVector FracX;    // fractional column offset in [0, 1)
  TDoubleVector FracY;    // fractional row offset in [0, 1)
  // Distance of the plane from the exit pupil in mm that sets its defocus phase
  // and its detector scale: f + Sign * dz with the exact geometry, f with the
  // paraxial one.
  double DistanceMm = 0.0;
};

// The forward transform of each plane that SimulatePlane runs, owned by its
// model so that models of different solves simulate side by side. Made on
// first use; a copy of a model makes its own when it first simulates.
class TSimPlaneTransforms {
 public:
  TSimPlaneTransforms() = default;
  ~TSimPlaneTransforms() { Free(); }
  TSimPlaneTransforms(const TSimPlaneTransforms& /*other*/) {}
  TSimPlaneTransforms& operator=(const TSimPlaneTransforms& other) {
    if (this != &other) Free();
    return *this;
  }
  TSimPlaneTransforms(TSimPlaneTransforms&& other) noexcept { Swap(other); }
  TSimPlaneTransforms& operator=(TSimPlaneTransforms&& other) noexcept {
    if (this != &other) {
      Free();
      Swap(other);
    }
    return *this;
  }
  void Free(int plane) { FFTPrunedFree(Plans[plane]); }
  void Free() {
    Free(0);
    Free(1);
  }
  TFFTPrunedPlan Plans[2];

 private:
  void Swap(TSimPlaneTransforms& other) noexcept {
    for (int i = 0; i < 2; ++i) std::swap(Plans[i], other.Plans[i]);
  }
};

// The model of one pair geometry.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the checker names the implicit copy of the planes array
struct TSimContext {
  int N = 0;
  int Width = 0;
  int Height = 0;
  int PointCount = 0;
  double WavelengthNm = 0.0;
  TIntArray PupilCell;  // per pupil sample: FFT cell row * N + column
  TIntArray MapX0;      // map pixel where the bilinear interpolation starts; -1 = none
  TIntArray MapY0;
  TDoubleVector MapFx;  // fractional offsets (0 when MapX0 is -1)
  TDoubleVector MapFy;
  TDoubleVector PupilU;  // per pupil sample: its place on the unit pupil
  TDoubleVector PupilV;
  TSimPlane Planes[2];  // 0 INTRA, 1 EXTRA
  TDoubleVector Model;  // Width x Height model intensities of the last simulated plane
  int Subsamples = 1;   // detector sub-samples per pixel axis (1..8)
  int FftThreads = 0;   // FFTW threads of each plan of the solve (Numerics.FftThreadsPerPlan)
  TSimPlaneTransforms Transforms;
};

// FFTW threads for each of Planes plans of the model's solve that run side by
// side: the model's fixed count, else a share of the usable cores (never of the
// free ones, which would make the bits follow the load).
int DmPlanThreads(const TSimContext& ctx, int planes);
// The fixed FFTW thread count of each plan (Numerics.FftThreadsPerPlan) for one
// of Solves DM solves that an analysis runs, side by side on the pool or one
// after the other: a share of the usable cores that depends neither on the
// load nor on the pool, so that a pooled and a serial run plan the same
// transforms and give the same bits. One solve: 0 (the automatic choice).
int DmFftThreadsForSolves(int solves);

// One search mode: radial order, signed azimuthal index and its map (non-zero
// only at the active pixels, orthonormal under the mean over them).
struct TMode {
  int N = 0;
  int M = 0;
  TDoubleImage Map;
};
using TModes = std::vector<TMode>;

// ---------------------------------------------------------------- settings

// The program's numerics record (ProgramDmNumerics) as the program's edge fills
// it; the solves read the copy in their options (TAdvancedOptions::Numerics).
int DMPixelSubsamples();     // RODDIER_DM_PIXEL_SUBSAMPLES, 1..8, default 2
int SORForwardIterations();  // RODDIER_SOR_FORWARD, 0..20, default 0
bool SORForwardForce();      // RODDIER_SOR_FORWARD_FORCE exactly "1"
double SORForwardBlurPx();   // RODDIER_SOR_FORWARD_BLUR, >= 0, else -1 (fit the blur)
// Applies the raw values of the variables (empty = unset) to the program's
// record; Grid is RODDIER_DM_GRID. Called once when the diffraction unit starts.
void ApplyDmEnvironment(const std::string& subsamples, const std::string& forward, const std::string& force,
                        const std::string& blur, const std::string& grid = "");
// Test seams: they change the program's record, so options made afterwards carry the value.
void SetDMPixelSubsamples(int value);
void SetSORForwardIterations(int value);
void SetSORForwardForce(bool value);
void SetSORForwardBlurPx(double value);

// ---------------------------------------------------------------- forward model

double ZernikeValueXY(int n, int m, double x, double y);
// Plane defocus in mm (0 = the geometry's); raises on a bad value.
double ResolvePlaneDefocus(double planeDefocusMm, double geometryDefocusMm);
// Raises the sentence of the first failed check.
void ValidateAdvancedInput(const TDoubleImage& intra, const TDoubleImage& extra, const TByteMask& mask,
                           const TInstrumentParams& instrument, const TPairGeometry& geometry,
                           const TAdvancedOptions& options);
double MeanOutsideMask(const TDoubleImage& img, const TByteMask& mask);
// Background-subtracted, clipped at 0, unit total flux.
void NormaliseFlux(TDoubleImage& norm, const TDoubleImage& img, const TByteMask& mask);
void BuildSimContext(TSimContext& ctx, int width, int height, const TByteMask& mask, const TPairGeometry& geometry,
                     const TInstrumentParams& instrument, int n, double pupilStepMm, int defocusSign,
                     const TAdvancedOptions& options, bool allPupilSamples);
// Sign -1 is the plane inside focus (the model's image is mirrored through the
// axis), +1 the plane outside.
void BuildSimPlane(TSimContext& ctx, int plane, const TDoubleVector& pupilX, const TDoubleVector& pupilY,
                   const TPairGeometry& geometry, const TInstrumentParams& instrument, double pupilStepMm, int sign,
                   double planeDefocusMm, double samplingScale, TDmPlaneGeometry planeGeometry);
// The plane's distance from the exit pupil in mm for the given resolved
// defocus magnitude and sign (see TDmPlaneGeometry).
double DmPlaneDistanceMm(double focalLengthMm, int sign, double defocusMm, TDmPlaneGeometry planeGeometry);
// Fills ctx.Model; returns the total model flux. Runs on the model's own
// transform (ctx.Transforms), so models of different solves simulate at once.
double SimulatePlane(TSimContext& ctx, int plane, const TDoubleImage& map);
double PlaneSse(TSimContext& ctx, int plane, const TDoubleImage& map, const TDoubleImage& observed);
// The plane's model as a unit-flux image.
void SimulatePlaneImage(TSimContext& ctx, int plane, const TDoubleImage& map, TDoubleImage& img);
double DmObjective(TSimContext& ctx, const TDoubleImage& map, const TDoubleImage& obsIntra,
                   const TDoubleImage& obsExtra, double& sseIntra, double& sseExtra);
void BuildDmModes(TModes& modes, const TByteMask& mask, int order, bool includeDefocus, const TIntArray& xs,
                  const TIntArray& ys);

// Map operations over the listed active pixels only.
void RemoveSampleMean(TDoubleImage& map, const TIntArray& xs, const TIntArray& ys);
void AddScaledMode(TDoubleImage& map, const TMode& mode, double step, const TIntArray& xs, const TIntArray& ys);
void SetScaledSum(TDoubleImage& dest, const TDoubleImage& src, const TMode& mode, double step, const TIntArray& xs,
                  const TIntArray& ys);
void CopyImage(TDoubleImage& dest, const TDoubleImage& src);
void SwapImages(TDoubleImage& a, TDoubleImage& b);
TDoubleVector FlattenImage(const TDoubleImage& img);
void UnflattenInto(TDoubleImage& img, const TDoubleVector& values, int width, int height);
TDoubleVector FlattenModesAtSamples(const TModes& modes, const TIntArray& xs, const TIntArray& ys);
bool IntArraysEqual(const TIntArray& a, const TIntArray& b);
bool DoubleArraysEqual(const TDoubleVector& a, const TDoubleVector& b);
// Start with Map as raw map and the Zernike fit redone on Mask.
void RefitDmResult(const TDoubleImage& map, const TByteMask& mask, const TAdvancedOptions& options,
                   const TWavefrontResult& start, TWavefrontResult& result);

// ---------------------------------------------------------------- grid planning

constexpr int kDmAutoGridLimit = 2048;
// Iteration cap of the gradient descent of the fit (it stops on its own
// tolerances well before on every pair tried).
constexpr int kDmDescentIterations = 300;
// Radial orders the descent fits beyond the reported ones.
constexpr int kDmDescentExtraOrders = 4;
// Automatic grids are the next power of two that holds the profile's
// sampling; with Numerics.PowerOfTwoGrid false (RODDIER_DM_GRID = "smooth")
// the smallest even size with factors 2, 3, 5 and 7 instead. The program's
// record's value, and its test seam.
bool DmPowerOfTwoGrid();
void SetDmPowerOfTwoGrid(bool value);
constexpr int kDmManualGridLimit = 4096;
// The memory a CPU fit of the model on an N x N grid takes at its peak (its
// transforms' arrays, the planner's room, the detector tables), in MiB.
double EstimateDmCpuMemoryMiB(int n, int width, int height, int subsamples);
// The memory an automatic grid may take: what the system has available now,
// or the test seam's value when set (MiB >= 0; negative returns to the system).
double DmGridMemoryMiB();
void SetDmGridMemoryMiBForTesting(double mib);
// Reports, never raises: ErrorText empty when Grid is usable. The precise
// profile's grid is used up to kDmAutoGridLimit, the fast one beyond; with
// PreciseBeyondLimit (a model that is only valid on the precise grid) the
// precise grid is used at any size the memory holds. An automatic grid is
// refused only when its memory is not there.
void PlanDmFftGrid(std::string& errorText, int width, int height, const TInstrumentParams& instrument,
                   const TPairGeometry& geometry, const TAdvancedOptions& options, int& grid, int& preciseGrid,
                   double& pupilStepMm, std::string& profileLabel, bool& gridFallback, bool preciseBeyondLimit = false);

// ---------------------------------------------------------------- diagnostics

struct TAdvancedDiagnostics {
  double ObjectiveStart = 0.0;
  double ObjectiveFinal = 0.0;
  double ObjectiveStartIntra = 0.0;
  double ObjectiveStartExtra = 0.0;
  double ObjectiveFinalIntra = 0.0;
  double ObjectiveFinalExtra = 0.0;
  int GridSize = 0;
  int Passes = 0;
  bool PassCapHit = false;  // the search stopped at its pass limit while still improving
  int Evaluations = 0;
  bool Improved = false;
  std::string Message;
  std::string KernelWarnings;
  double PlaneDefocusIntraMm = 0.0;
  double PlaneDefocusExtraMm = 0.0;
  double SignedDefocusIntraMm = 0.0;
  double SignedDefocusExtraMm = 0.0;
  double SorTimeMs = 0.0;
  double SetupTimeMs = 0.0;
  double ModesTimeMs = 0.0;
  double ObjectiveTimeMs = 0.0;
  double SearchTimeMs = 0.0;
  double RefitTimeMs = 0.0;
  double TotalTimeMs = 0.0;
  std::int64_t FftCount = 0;
  int MaxFftGrid = 0;
  int PreciseGrid = 0;
  std::string GridProfileLabel;
  bool GridFallback = false;
  std::string SearchMethod;
  int SorIterations = 0;
  std::string Backend;
  bool ContextReused = false;
  bool GridInfoValid = false;
  int MapWidth = 0;
  int MapHeight = 0;
  double CameraPixelUm = 0.0;
  double Binning = 0.0;
  double EffectivePixelUm = 0.0;
  double SamplingScaleIntra = 0.0;
  double SamplingScaleExtra = 0.0;
  double DiscRadiusPx = 0.0;
  int ActiveMapPixels = 0;
  double ApertureMm = 0.0;
  double PupilStepMm = 0.0;
  double PupilSamplesAcross = 0.0;
  int PupilSamples = 0;
  double MapPxPerSample = 0.0;
  double DetectorStepUm = 0.0;
  double FftPerMapPxIntra = 0.0;
  double FftPerMapPxExtra = 0.0;
  // The model's plane geometry and each plane's distance from the exit pupil.
  TDmPlaneGeometry PlaneGeometry = TDmPlaneGeometry::dpgExact;
  double PlaneDistanceIntraMm = 0.0;
  double PlaneDistanceExtraMm = 0.0;
  double FocalLengthMm = 0.0;
  std::string GridRequested;
  int ZernikeOrder = 0;
  bool IncludeDefocus = false;
  int ModeCount = 0;
  int CoefficientCount = 0;
  double SorResidual = 0.0;
  double SorSourceMean = 0.0;
  double SorLastChange = 0.0;
  double SorOmega = 0.0;
  int PixelSubsamples = 0;
  double GpuEstimateMiB = 0.0;
  double GpuFreeMiB = 0.0;
  double GpuTotalMiB = 0.0;
  double GpuContextMiB = 0.0;
  double GpuFftWorkMiB = 0.0;
  std::string SorForwardText;
  double SorForwardMs = 0.0;
  // The gradient descent before the coordinate search.
  int DescentIterations = 0;
  int DescentEvaluations = 0;
  bool DescentConverged = false;
  double DescentObjectiveStart = 0.0;
  double DescentObjectiveEnd = 0.0;
  double DescentBlurIntraPx = 0.0;
  double DescentBlurExtraPx = 0.0;
  int DescentOrder = 0;                        // radial order of the descended modes
  double DescentExtraShiftPx[2] = {0.0, 0.0};  // EXTRA's own move (x, y) on the detector
  double DescentTimeMs = 0.0;
};

struct TSORForwardDiagnostics {
  int Iterations = 0;
  int Accepted = 0;
  bool Applied = false;
  double ObjectiveStart = 0.0;
  double ObjectiveEnd = 0.0;
  int GridSize = 0;
  double ModelRadiusIntraPx = 0.0;
  double ModelRadiusExtraPx = 0.0;
  double EdgeIntraPx = 0.0;
  double EdgeModelIntraPx = 0.0;
  double EdgeExtraPx = 0.0;
  double EdgeModelExtraPx = 0.0;
  double CentreOffsetIntraPx = 0.0;
  double CentreOffsetExtraPx = 0.0;
  double CentreOffsetMeanPx = 0.0;
  std::string GeometryText;
  double BlurStartIntraPx = 0.0;
  double BlurStartExtraPx = 0.0;
  double BlurIntraPx = 0.0;
  double BlurExtraPx = 0.0;
  double SharpObjectiveStart = 0.0;
  double TimeMs = 0.0;
  std::string Text;
};

// ---------------------------------------------------------------- SOR forward correction

// Never raises: every failure ends in Diag.Text.
void ApplySorForwardCorrection(const TDoubleImage& intra, const TDoubleImage& extra, const TByteMask& mask,
                               const TInstrumentParams& instrument, const TPairGeometry& geometry,
                               const TAdvancedOptions& options, int iterations, TWavefrontResult& result,
                               TSORForwardDiagnostics& diag);
double ImageSse(const TDoubleImage& a, const TDoubleImage& b);
void ExtendMapOutsideMask(TDoubleImage& ext, const TDoubleImage& map, const TByteMask& mask, int rounds);
void BlurImage(TDoubleImage& dst, const TDoubleImage& src, double sigma);
double FitPlaneBlur(const TDoubleImage& sharp, const TDoubleImage& observed, double maxSigma, double fixedSigma,
                    TDoubleImage& blurred);
void DiscGeometry(const TDoubleImage& img, double cx, double cy, double window, double& xc, double& yc, double& radius);
double HalfPlateauEdgeRadius(const TDoubleImage& img, double cx, double cy, double discRadius, double window);
void WriteRadialProfileCsv(const std::string& fileName, const TDoubleImage& obsIntra, const TDoubleImage& modelIntra,
                           const TDoubleImage& obsExtra, const TDoubleImage& modelExtra, double window);
// "1.234E-05"
std::string FormatObjective(double x);

// ---------------------------------------------------------------- GPU context cache

// True when a DM pair solve calls no GPU library (the CPU forced, or no GPU
// library loads): only then may solves run as items of the worker pool.
bool DmSolvesStayOnCpu();
// False when WFSOLVE_CUDA_NO_CONTEXT_REUSE is exactly "1"; read at every call.
bool CudaContextReuseEnabled();
void GetCudaContextStats(int& created, int& reused);
// Ownership of a returned context passes to the caller.
std::unique_ptr<TWfsolveCudaContext> TakeCachedDmContext(const TSimContext& ctx, bool& tablesEqual);
// The context goes to the cache (or is freed when reuse is off); Context is
// empty afterwards.
void StoreCachedDmContext(std::unique_ptr<TWfsolveCudaContext>& context, const TSimContext& ctx);
void ReleaseCachedDmContext();
double EstimateDmGpuMemoryMiB(const TSimContext& ctx, int modeCount, int activePixels);
// True = proceed on the GPU.
bool CheckDmGpuMemory(const TSimContext& ctx, int modeCount, int activePixels, TAdvancedDiagnostics& diag,
                      std::string& errorText);
// On success the caller owns Context; on failure nothing is left open.
bool UploadDmContext(const TSimContext& ctx, const TIntArray& xs, const TIntArray& ys, const TModes& modes,
                     const TDoubleImage& wavefront, const TDoubleImage& obsIntra, const TDoubleImage& obsExtra,
                     std::unique_ptr<TWfsolveCudaContext>& context, std::string& errorText, bool& reused);

// ---------------------------------------------------------------- the fit

// Refines the SOR solution of one registered pair by fitting the diffraction
// model to both planes. Raises on invalid input; GPU trouble never raises (the
// CPU runs and Diag.Backend says why). Result is written only on success.
void FitDiffractionModel(TWavefrontResult& result, const TDoubleImage& intra, const TDoubleImage& extra,
                         const TByteMask& mask, const TInstrumentParams& instrument, const TPairGeometry& geometry,
                         const TAdvancedOptions& options, TAdvancedDiagnostics& diag);
// Lines ended by CR LF, each with Prefix in front; empty when GridInfoValid is false.
void FormatAdvancedDiagnostics(std::string& text, const TAdvancedDiagnostics& diag, const std::string& prefix);
