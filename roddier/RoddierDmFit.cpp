// The diffraction-model fit of one pair: SOR start, optional forward
// correction, setup of the model, the search on the GPU or the CPU, the keep
// rule and the refit; and the diagnostics text of a fit.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"
#include "roddier/RoddierDmInternal.h"
#include "roddier/RoddierDmSearch.h"
#include "roddier/RoddierLabels.h"
#include "roddier/RoddierPipeline.h"
#include "roddier/RoddierProfiler.h"
#include "roddier/RoddierSor.h"
#include "roddier/RoddierZernike.h"

namespace {

// Marks a GPU figure as unknown; the diagnostics text tests for it.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A scale of zero, below zero or NaN counts as 1.
double ScaleOrOne(double s) { return s > 0 ? s : 1.0; }

}  // namespace

// Solves the pair by SOR, uses that map as the start of the diffraction search, and keeps the
// search's map only if the joint objective fell. Both outputs are assigned in the last two
// statements, so an error raised on the way leaves the caller's result and diagnostics unchanged.
void FitDiffractionModel(TWavefrontResult& result, const TDoubleImage& intra, const TDoubleImage& extra,
                         const TByteMask& mask, const TInstrumentParams& instrument, const TPairGeometry& geometry,
                         const TAdvancedOptions& options, TAdvancedDiagnostics& diagOut) {
  TAdvancedDiagnostics diag;
  diag.Backend = "CPU";
  const double t0 = ProfilerNowMs();
  // The profiler's phase time and FFT count are running totals, so their values at entry are kept
  // and subtracted at the end.
  const double objective0 = ProfilerPhaseInclusiveMs(TProfilePhase::ppDmObjective);
  const std::int64_t fft0 = ProfilerFftCount();

  ValidateAdvancedInput(intra, extra, mask, instrument, geometry, options);
  // Zero counts as positive.
  const int s = options.DefocusSign < 0 ? -1 : 1;
  diag.PlaneDefocusIntraMm = ResolvePlaneDefocus(options.PlaneDefocusIntraMm, geometry.DefocusMm);
  diag.PlaneDefocusExtraMm = ResolvePlaneDefocus(options.PlaneDefocusExtraMm, geometry.DefocusMm);
  // The two planes get opposite signs: with s = 1 and resolved distances 2.0 and 2.1 mm the values
  // are -2.0 and 2.1; s = -1 flips both.
  diag.SignedDefocusIntraMm = -s * diag.PlaneDefocusIntraMm;
  diag.SignedDefocusExtraMm = s * diag.PlaneDefocusExtraMm;

  TWavefrontResult start;
  TRoddierPairRunInfo run;
  SolveRoddierPair(start, intra, extra, mask, geometry.MapScaleNm, options.SORIterations, options.SORRelaxation,
                   options.ZernikeOrder, options.RemoveTilt, options.RemoveDefocus, options.RemoveComa,
                   options.RemoveAstigmatism, options.RemoveSpherical, false, &run);
  // Measured from entry, so input validation is included.
  diag.SorTimeMs = ProfilerNowMs() - t0;
  diag.SorIterations = run.Sor.Status.Iterations;
  diag.SorResidual = run.Sor.Residual;
  diag.SorSourceMean = run.Sor.SourceMean;
  diag.SorLastChange = run.Sor.Status.RelativeChange;
  diag.SorOmega = run.Sor.OmegaUsed;

  // Must come before start.RawMap is taken below, so that a correction written to start reaches
  // both the search and the result kept when the search brings nothing. Below one iteration it is
  // skipped and the text has no line for it.
  if (SORForwardIterations() >= 1) {
    TSORForwardDiagnostics forward;
    ApplySorForwardCorrection(intra, extra, mask, instrument, geometry, options, SORForwardIterations(), start,
                              forward);
    diag.SorForwardText = forward.Text;
    diag.SorForwardMs = forward.TimeMs;
  }

  TDmSearchState st;
  const int width = intra.Width(), height = intra.Height();
  {
    TProfileScope scope(TProfilePhase::ppDmSetup);
    const double ts = ProfilerNowMs();
    MaskSampleIndices(mask, st.Xs, st.Ys);
    CopyImage(st.W, start.RawMap);
    // A constant offset of the wavefront leaves the intensities unchanged, so the search cannot
    // determine it; it is removed before and after.
    RemoveSampleMean(st.W, st.Xs, st.Ys);
    // The model image is divided by its own total before it is compared, so the observed images
    // must be normalised too, or the objective would measure brightness instead of shape.
    NormaliseFlux(st.ObsIntra, intra, mask);
    NormaliseFlux(st.ObsExtra, extra, mask);
    std::string gridError;
    int grid = 0;
    double step = 0;
    PlanDmFftGrid(gridError, width, height, instrument, geometry, options, grid, diag.PreciseGrid, step,
                  diag.GridProfileLabel, diag.GridFallback);
    // The planner reports failure through the text; grid and step are not to be used unless it is
    // empty.
    if (!gridError.empty()) RaiseError(gridError);
    diag.GridSize = grid;
    // Everything after this, the GPU preparation as well as the CPU search, works from this
    // context, so grid and step must be settled first.
    BuildSimContext(st.Ctx, width, height, mask, geometry, instrument, grid, step, s, options, false);
    diag.PixelSubsamples = st.Ctx.Subsamples;

    diag.GridInfoValid = true;
    diag.MapWidth = width;
    diag.MapHeight = height;
    diag.CameraPixelUm = instrument.PixelSizeUm;
    diag.Binning = instrument.Binning;
    diag.EffectivePixelUm = geometry.EffectivePixelUm;
    diag.SamplingScaleIntra = ScaleOrOne(options.SamplingScaleIntra);
    diag.SamplingScaleExtra = ScaleOrOne(options.SamplingScaleExtra);
    diag.DiscRadiusPx = geometry.DiscRadiusPx;
    diag.ActiveMapPixels = static_cast<int>(st.Xs.size());
    diag.ApertureMm = instrument.ApertureMm;
    diag.PupilStepMm = step;
    diag.PupilSamplesAcross = step > 0 ? instrument.ApertureMm / step : 0.0;
    diag.PupilSamples = st.Ctx.PointCount;
    // Pupil step divided by the aperture width that one map pixel covers. A 200 mm aperture on a
    // disc of radius 100 px gives 1 mm per pixel, so a step of 0.5 mm is 0.5 map px per sample.
    // Zero stands for not computable and avoids dividing by zero.
    diag.MapPxPerSample = (step > 0 && geometry.DiscRadiusPx > 0 && instrument.ApertureMm > 0)
                              ? step / (instrument.ApertureMm / (2 * geometry.DiscRadiusPx))
                              : 0.0;
    // Wavelength times focal length over the padded pupil width, in mm and then um. For 550 nm,
    // 2000 mm, grid 2048 and step 0.5 mm: 0.00055 x 2000 / 1024 = 0.001074 mm, or 1.074 um.
    diag.DetectorStepUm =
        (grid > 0 && step > 0) ? instrument.WavelengthNm * 1e-6 * instrument.FocalLengthMm / (grid * step) * 1000
                               : 0.0;
    if (diag.DetectorStepUm > 0) {
      // Map pixel pitch over the transform's step: a pitch of 3.76 um on a step of 1.074 um gives
      // about 3.5 samples per pixel.
      diag.FftPerMapPxIntra = geometry.EffectivePixelUm * diag.SamplingScaleIntra / diag.DetectorStepUm;
      diag.FftPerMapPxExtra = geometry.EffectivePixelUm * diag.SamplingScaleExtra / diag.DetectorStepUm;
    }
    // A manual size takes precedence over the profile in this label, and a profile other than
    // agpFast is shown as precise.
    diag.GridRequested = options.GridSize != 0 ? FmtC("manual %d", options.GridSize)
                         : options.GridProfile == TAdvancedGridProfile::agpFast ? "auto fast"
                                                                                : "auto precise";
    diag.ZernikeOrder = options.ZernikeOrder;
    diag.IncludeDefocus = options.IncludeDefocus;
    diag.SetupTimeMs = ProfilerNowMs() - ts;
  }
  {
    TProfileScope scope(TProfilePhase::ppDmModes);
    const double tm = ProfilerNowMs();
    BuildDmModes(st.Modes, mask, options.ZernikeOrder, options.IncludeDefocus, st.Xs, st.Ys);
    diag.ModeCount = static_cast<int>(st.Modes.size());
    diag.ModesTimeMs = ProfilerNowMs() - tm;
  }
  // Set before the GPU is prepared, since that call receives diag. If the estimate stays NaN the
  // text drops the GPU memory line; a negative free amount prints as a dash.
  diag.GpuEstimateMiB = diag.GpuTotalMiB = diag.GpuContextMiB = diag.GpuFftWorkMiB = kNaN;
  diag.GpuFreeMiB = -1;

  TDmGpuRun gpu;
  std::string reason;
  // False with an empty reason is reported as plain CPU, false with a reason as a fallback.
  const bool gpuReady = PrepareDmGpu(st, diag, gpu, reason);
  bool gpuUsed = false;
  {
    TProfileScope scope(TProfilePhase::ppDmSearch);
    const double tsearch = ProfilerNowMs();
    if (gpuReady) {
      // A GPU run that fails is not an error: control goes on to the CPU search below, and the
      // reason is kept in the backend label.
      gpuUsed = RunDmGpuSearch(st, options, diag, gpu, reason);
      if (!gpuUsed) diag.Backend = "CPU fallback: " + reason;
    } else {
      diag.Backend = reason.empty() ? "CPU" : "CPU fallback: " + reason;
    }
    if (!gpuUsed) {
      StartDmCpuSearch(st);
      // The start values must be copied now, because the search that follows overwrites F, FI and
      // FE in the state.
      diag.ObjectiveStart = st.F;
      diag.ObjectiveStartIntra = st.FI;
      diag.ObjectiveStartExtra = st.FE;
      if (options.Optimizer == TAdvancedOptimizer::aoAdaptiveParabolic) {
        diag.SearchMethod = "adaptive parabolic";
        RunAdaptiveSearch(st, options, diag.Passes);
      } else {
        diag.SearchMethod = "fixed step";
        RunFixedStepSearch(st, options, diag.Passes);
      }
    }
    // Done for both backends, so the map handed to the refit has zero mean over the mask whichever
    // search made it.
    RemoveSampleMean(st.W, st.Xs, st.Ys);
    diag.SearchTimeMs = ProfilerNowMs() - tsearch;
  }
  // Called whether or not the GPU was used, and before the state's final figures are read.
  FinishDmGpu(st, gpu, gpuUsed);

  diag.Evaluations = st.Evaluations;
  diag.ObjectiveFinal = st.F;
  diag.ObjectiveFinalIntra = st.FI;
  diag.ObjectiveFinalExtra = st.FE;
  // A NaN objective never counts as an improvement.
  diag.Improved = diag.ObjectiveStart * 0.999999999 > st.F;
  TWavefrontResult out;
  const double tr = ProfilerNowMs();
  if (diag.Improved) {
    RefitDmResult(st.W, mask, options, start, out);
    diag.Message = "Diffraction fit improved both-plane joint objective (" + diag.Backend + ").";
  } else {
    // The SOR solution is kept whole, including its coefficients, and the searched map is
    // discarded.
    out = start;
    diag.Message = "No improvement: SOR result retained (" + diag.Backend + ").";
  }
  // Applied once to the chosen result, after the comparison. Applying it to start earlier would
  // convert a kept SOR result twice.
  if (options.Autocollimation) ApplyAutocollimation(out);
  diag.RefitTimeMs = ProfilerNowMs() - tr;
  diag.CoefficientCount = static_cast<int>(out.Coefficients.size());
  if (gpuUsed) {
    // For the GPU the whole search time stands for the objective, and transforms are counted as
    // two planes per evaluation: 300 evaluations give 600.
    diag.ObjectiveTimeMs = diag.SearchTimeMs;
    diag.FftCount = 2LL * st.Evaluations;
  } else {
    // Differences from the values at entry, so they span the whole call and not just the search.
    diag.ObjectiveTimeMs = ProfilerPhaseInclusiveMs(TProfilePhase::ppDmObjective) - objective0;
    diag.FftCount = ProfilerFftCount() - fft0;
  }
  diag.MaxFftGrid = diag.GridSize;
  diag.TotalTimeMs = ProfilerNowMs() - t0;
  result = std::move(out);
  diagOut = std::move(diag);
}

namespace {

std::string Sci(double v, const char* picture) { return FormatFloat(picture, v); }

// NaN, infinite and negative amounts print as a dash.
std::string MiB(double v) { return (std::isfinite(v) && v >= 0) ? Fmt("%.0f", v) : std::string("-"); }

}  // namespace

// Writes one line per topic, each with the prefix and ended by CR LF, the last one included. The
// text is cleared first and stays empty when the grid data were never filled in.
void FormatAdvancedDiagnostics(std::string& text, const TAdvancedDiagnostics& d, const std::string& prefix) {
  text.clear();
  if (!d.GridInfoValid) return;
  std::vector<std::string> lines;
  lines.push_back(Fmt("Input to the solver: %d x %d map px; camera pixel %.4f um x binning %.3f = %.4f um per "
                      "loaded-image px",
                      d.MapWidth, d.MapHeight, d.CameraPixelUm, d.Binning, d.EffectivePixelUm));
  lines.push_back(Fmt("Software scale (loaded-image px per map px): INTRA %.4f, EXTRA %.4f -> map pitch INTRA %.4f um, "
                      "EXTRA %.4f um",
                      d.SamplingScaleIntra, d.SamplingScaleExtra, d.EffectivePixelUm * d.SamplingScaleIntra,
                      d.EffectivePixelUm * d.SamplingScaleExtra));
  lines.push_back(Fmt("Pupil on the map: diameter %.2f map px, %d active map px (SOR and Zernike-fit samples)",
                      2 * d.DiscRadiusPx, d.ActiveMapPixels));
  lines.push_back(Fmt("DM pupil grid: step %.5f mm, %.1f samples across the %.2f mm aperture, %d active samples, %.3f "
                      "map px per sample",
                      d.PupilStepMm, d.PupilSamplesAcross, d.ApertureMm, d.PupilSamples, d.MapPxPerSample));
  // Converts a pupil sample step by step: map px times the software scale gives loaded-image px,
  // times binning gives sensor px. With 0.5 map px, scale 2 and binning 2 that is 1 loaded px and
  // 2 sensor px.
  lines.push_back(Fmt("One DM pupil sample = %.3f loaded-image px INTRA / %.3f EXTRA = %.3f / %.3f sensor px (x "
                      "binning)",
                      d.MapPxPerSample * d.SamplingScaleIntra, d.MapPxPerSample * d.SamplingScaleExtra,
                      d.MapPxPerSample * d.SamplingScaleIntra * d.Binning,
                      d.MapPxPerSample * d.SamplingScaleExtra * d.Binning));
  // The margin above 1 lets a ratio that is one apart from rounding count as not coarser.
  lines.push_back(Fmt("DM pupil grid is %s",
                      d.MapPxPerSample > 1.000000001
                          ? "coarser than the map: map detail finer than one sample is not seen by the DM objective"
                          : "not coarser than the map: samples are interpolated bilinearly from the map, no added "
                            "pupil detail"));
  lines.push_back(Fmt("FFT grid: %d x %d (profile %s; requested %s; precise grid %d; limit auto %d / manual %d); "
                      "detector-plane step %.4f um, field %.1f um",
                      d.GridSize, d.GridSize, d.GridProfileLabel, d.GridRequested, d.PreciseGrid, kDmAutoGridLimit,
                      kDmManualGridLimit, d.DetectorStepUm, d.GridSize * d.DetectorStepUm));
  // Squared as a double, since a large grid would overflow int. A complex FP64 cell takes 16
  // bytes, so a 4096 grid needs 256 MiB, or 128 MiB in FP32.
  const double n2 = static_cast<double>(d.GridSize) * d.GridSize;
  lines.push_back(Fmt("FFT buffer: %.0f MiB complex FP64 (%.0f MiB FP32 on GPU), without FFT library workspace",
                      16 * n2 / 1048576.0, 8 * n2 / 1048576.0));
  // With fewer than two subsamples per axis the mean over a pixel shrinks to one point, so the
  // text describes a point sample.
  if (d.PixelSubsamples < 2)
    lines.push_back(Fmt("Detector sampling: %.2f FFT samples per map px INTRA, %.2f EXTRA; model: bilinear point sample "
                        "at the pixel centre (no pixel integration)",
                        d.FftPerMapPxIntra, d.FftPerMapPxExtra));
  else
    lines.push_back(Fmt("Detector sampling: %.2f FFT samples per map px INTRA, %.2f EXTRA; model: pixel integration, "
                        "mean of %dx%d bilinear samples per pixel",
                        d.FftPerMapPxIntra, d.FftPerMapPxExtra, d.PixelSubsamples, d.PixelSubsamples));
  lines.push_back("FFT padding only refines the detector-plane grid; the pupil detail is set by the DM pupil grid and "
                  "the map");
  lines.push_back(Fmt("Parameters: radial order %d; DM optimized modes %d (n = 2..%d, no piston/tilt, defocus %s); "
                      "reported Zernike coefficients %d",
                      d.ZernikeOrder, d.ModeCount, d.ZernikeOrder, d.IncludeDefocus ? "included" : "excluded",
                      d.CoefficientCount));
  lines.push_back(Fmt("Start SOR: %d iterations, omega %s (%s), relative residual of the Neumann-Poisson system %s %s, "
                      "incompatible source mean %s, last relative sweep change %s",
                      d.SorIterations, FormatFloat("0.0000", d.SorOmega), SorOmegaLabel(),
                      Sci(d.SorResidual, "0.00E+00"), SorConvergenceLabel(d.SorResidual),
                      Sci(d.SorSourceMean, "0.00E+00"), Sci(d.SorLastChange, "0.00E+00")));
  if (!d.SorForwardText.empty()) lines.push_back(Fmt("%s (%.1f s)", d.SorForwardText, d.SorForwardMs / 1000));
  lines.push_back(Fmt("DM search: objective %s -> %s (%s), %d passes, %d model evaluations",
                      Sci(d.ObjectiveStart, "0.0000E+00"), Sci(d.ObjectiveFinal, "0.0000E+00"),
                      d.Improved ? "improved" : "not improved, SOR result kept", d.Passes, d.Evaluations));
  // The estimate alone decides whether the line appears; the other amounts may still be unknown
  // and then print as dashes.
  if (!std::isnan(d.GpuEstimateMiB))
    lines.push_back(Fmt("GPU memory: estimate %.0f MiB; context %s MiB (FFT work area %s MiB); free %s of %s MiB",
                        d.GpuEstimateMiB, MiB(d.GpuContextMiB), MiB(d.GpuFftWorkMiB), MiB(d.GpuFreeMiB),
                        MiB(d.GpuTotalMiB)));
  if (d.GridFallback)
    lines.push_back(Fmt("Fallback: precise FFT grid %d > %d, fast profile used", d.PreciseGrid, kDmAutoGridLimit));
  std::string lower = d.Backend;
  // The cast to unsigned char is required because tolower is undefined for negative char values,
  // which non-ASCII text in the reason could produce.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // The choice rests on the word fallback in the backend label, so the labels set in
  // FitDiffractionModel must keep it.
  lines.push_back(lower.find("fallback") != std::string::npos ? Fmt("Fallback: %s", d.Backend)
                                                              : Fmt("Backend: %s", d.Backend));
  for (const std::string& line : lines) text += prefix + line + "\r\n";
}
