/*
 * Takes one intra/extra pair from images to wavefront: curvature source, then the SOR solution,
 * then the annular Zernike fit that yields coefficients, filtered map and figures. The result
 * record carries everything between the steps, and a stop request is honoured between them.
 * Refiltering later works from the stored coefficients and mask alone, without solving again, so
 * it needs a result that has already been solved.
 */
#include "roddier/RoddierPipeline.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "imaging/KelvoErrors.h"
#include "imaging/StopRequest.h"
#include "imaging/TextFormat.h"
#include "roddier/RoddierCore.h"
#include "roddier/RoddierCurvature.h"
#include "roddier/RoddierProfiler.h"
#include "roddier/RoddierZernike.h"

void SolveRoddierPair(TWavefrontResult& result, const TDoubleImage& intra, const TDoubleImage& extra,
                      const TByteMask& mask, double mapScaleNm, const TPairSolveOptions& options,
                      TRoddierPairRunInfo* info, const TCropSurround* intraSurround,
                      const TCropSurround* extraSurround) {
  RequirePairSolveOptions(options);
  TRoddierPairRunInfo run;
  {
    TProfileScope phase(TProfilePhase::ppCurvature);
    ValidatePairImages(intra, extra, mask);
    // A NaN pixel would spread through background, flux and source into every
    // figure of the result.
    if (!AllPixelsFinite(intra) || !AllPixelsFinite(extra))
      throw EKelvoError("The intra or extra image contains pixels that are not finite numbers.");
    if (!std::isfinite(mapScaleNm)) throw EKelvoError("The map scale of the pair is not a finite number.");
    // The result changes from here on, so a stop or exception further down leaves it partly
    // filled.
    result.Mask = mask;
    CurvatureSourceWith(intra, extra, mask, SorEdgeSettings(), result.Source, run.EdgeReport, intraSurround,
                        extraSurround);
    SetSOREdgeReport(run.EdgeReport);
  }
  ThrowIfCalculationStopped();
  TDoubleImage w;
  {
    TProfileScope phase(TProfilePhase::ppSor);
    SolveSor(result.Source, mask, mapScaleNm, options.Iterations, options.Relaxation, w, &run.Sor);
  }
  ThrowIfCalculationStopped();
  TDoubleImage modal;
  FitAnnularZernike(w, mask, options, result.Coefficients, modal, result.FilteredMap, result.ModalRmsNm,
                    result.ModalPvNm, result.FilteredRmsNm, result.FilteredPvNm);
  // The raw map is moved only after the fit has read it, and before the halving, which works on
  // the maps inside the result.
  result.RawMap = std::move(w);
  if (options.Autocollimation) ApplyAutocollimation(result);
  // Filled in only on success; after an exception the caller's record is unchanged.
  if (info) *info = run;
}

void RefilterWavefront(TWavefrontResult& result, bool removeTilt, bool removeDefocus, bool removeComa,
                       bool removeAstigmatism, bool removeSpherical) {
  if (result.Coefficients.empty()) return;
  TIntArray n, m;
  for (TZernikeCoefficient& c : result.Coefficients) {
    c.Use = ZernikeModeInUse(c.N, c.M, removeTilt, removeDefocus, removeComa, removeAstigmatism, removeSpherical);
    n.push_back(c.N);
    m.push_back(c.M);
  }
  TZernikeBasisPtr ctx;
  {
    TProfileScope phase(TProfilePhase::ppZernikeBasis);
    int singular = -1;
    const int r = GetZernikeBasis(result.RawMap.Width(), result.RawMap.Height(), result.Mask, n, m, ctx, singular);
    // Too few samples is not treated as an error: the filtered map and its figures stay as they
    // were.
    if (r == kZernikeBasisTooFewSamples) return;
    if (r == kZernikeBasisSingular) {
      // The index starts at -1, so it is brought into range before it picks the mode named in the
      // message.
      const int j = std::clamp(singular, 0, static_cast<int>(n.size()) - 1);
      throw EKelvoError(Fmt("Singular Zernike mode during filtered-map rebuild: Z(%d,%d).", n[j], m[j]));
    }
  }
  TProfileScope phase(TProfilePhase::ppZernikeFit);
  const TZernikeBasisContext& c = *ctx;
  // Modes not in use keep weight zero. The others take their stored values without a new fit, so
  // coefficients already halved for autocollimation give a halved map and need no second halving.
  TDoubleVector weights(c.ModeCount, 0.0);
  for (int j = 0; j < c.ModeCount; ++j)
    if (result.Coefficients[j].Use) weights[j] = result.Coefficients[j].ValueNm;
  SynthesiseZernikeMap(c, weights, result.RawMap.Width(), result.RawMap.Height(), result.FilteredMap,
                       result.FilteredRmsNm, result.FilteredPvNm);
}

// Halves everything that scales with the wavefront, so 100 nm RMS becomes 50 nm. It leaves no mark
// in the result, and a second call would halve again.
void ApplyAutocollimation(TWavefrontResult& result) {
  auto halve = [&](TDoubleImage& map) {
    // A map whose size differs from the mask, such as one not yet filled, is left alone.
    if (map.Width() != result.Mask.Width() || map.Height() != result.Mask.Height()) return;
    const std::uint8_t* m = result.Mask.Data();
    double* p = map.Data();
    for (std::size_t i = 0, n = map.Size(); i < n; ++i)
      if (m[i]) p[i] *= 0.5;
  };
  halve(result.RawMap);
  halve(result.FilteredMap);
  for (TZernikeCoefficient& c : result.Coefficients) c.ValueNm *= 0.5;
  result.ModalRmsNm *= 0.5;
  result.ModalPvNm *= 0.5;
  result.FilteredRmsNm *= 0.5;
  result.FilteredPvNm *= 0.5;
}
