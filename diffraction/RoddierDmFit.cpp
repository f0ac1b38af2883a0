// The diffraction-model fit of one pair: SOR start, optional forward
// correction, setup of the model, the search on the GPU or the CPU, the keep
// rule and the refit; and the diagnostics text of a fit.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "compute/WfsolveCudaBackend.h"
#include "diffraction/RoddierDmDescent.h"
#include "diffraction/RoddierDmInternal.h"
#include "diffraction/RoddierDmSearch.h"
#include "imaging/KelvoErrors.h"
#include "imaging/StopRequest.h"
#include "imaging/TextFormat.h"
#include "roddier/RoddierCore.h"
#include "roddier/RoddierCore_Advanced.h"
#include "roddier/RoddierLabels.h"
#include "roddier/RoddierPipeline.h"
#include "roddier/RoddierProfiler.h"
#include "roddier/RoddierSor.h"
#include "roddier/RoddierZernike.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double ScaleOrOne(double s) { return s > 0 ? s : 1.0; }

constexpr const char* kDescentMethod = "gradient descent (BFGS)";
constexpr const char* kGpuNotNeeded = "CPU; GPU search not needed after the converged descent";

// Least-squares fit of Map over the mask pixels by tilt and every mode of
// radial order 2..Order, synthesised on the listed pixels (mask and ring).
// Searched, a basis with defocus: the search's own modes, which are the same.
void ModalStartMap(const TDoubleImage& map, const TByteMask& mask, int order, const TIntArray& xs, const TIntArray& ys,
                   const TModes* searched, TDoubleImage& w) {
  TModes built;
  if (!searched) BuildDmModes(built, mask, order, true, xs, ys);
  const TModes& all = searched ? *searched : built;
  std::vector<const TMode*> basis;
  for (const TMode& m : all)
    if (m.N >= 2) basis.push_back(&m);
  const double cx = (mask.Width() - 1) / 2.0, cy = (mask.Height() - 1) / 2.0;
  const int k = static_cast<int>(basis.size()) + 3;  // modes, x and y tilt, piston
  auto value = [&](int j, int x, int y) {
    if (j < k - 3) return basis[j]->Map[y][x];
    if (j == k - 3) return x - cx;
    if (j == k - 2) return y - cy;
    return 1.0;
  };
  std::vector<double> a(static_cast<std::size_t>(k) * k, 0.0), b(k, 0.0), row(k);
  for (std::size_t i = 0; i < xs.size(); ++i) {
    const int x = xs[i], y = ys[i];
    if (!mask[y][x]) continue;
    for (int j = 0; j < k; ++j) row[j] = value(j, x, y);
    for (int r = 0; r < k; ++r) {
      b[r] += row[r] * map[y][x];
      for (int c = 0; c <= r; ++c) a[r * k + c] += row[r] * row[c];
    }
  }
  // Cholesky factorisation of the normal equations.
  for (int r = 0; r < k; ++r)
    for (int c = 0; c <= r; ++c) {
      double sum = a[r * k + c];
      for (int t = 0; t < c; ++t) sum -= a[r * k + t] * a[c * k + t];
      if (r == c) {
        if (!(sum > 0)) RaiseError("Singular advanced basis.");
        a[r * k + r] = std::sqrt(sum);
      } else {
        a[r * k + c] = sum / a[c * k + c];
      }
    }
  for (int r = 0; r < k; ++r) {
    double sum = b[r];
    for (int t = 0; t < r; ++t) sum -= a[r * k + t] * b[t];
    b[r] = sum / a[r * k + r];
  }
  for (int r = k - 1; r >= 0; --r) {
    double sum = b[r];
    for (int t = r + 1; t < k; ++t) sum -= a[t * k + r] * b[t];
    b[r] = sum / a[r * k + r];
  }
  w = TDoubleImage(mask.Width(), mask.Height());
  for (std::size_t i = 0; i < xs.size(); ++i) {
    double v = 0;
    for (int j = 0; j < k - 1; ++j) v += b[j] * value(j, xs[i], ys[i]);
    w[ys[i]][xs[i]] = v;
  }
}

}  // namespace

void FitDiffractionModel(TWavefrontResult& result, const TDoubleImage& intra, const TDoubleImage& extra,
                         const TByteMask& mask, const TInstrumentParams& instrument, const TPairGeometry& geometry,
                         const TAdvancedOptions& options, TAdvancedDiagnostics& diagOut) {
  TAdvancedDiagnostics diag;
  diag.Backend = "CPU";
  const double t0 = ProfilerNowMs();
  // This solve's own share, also when other solves run beside it.
  const double objective0 = ProfilerThreadPhaseInclusiveMs(TProfilePhase::ppDmObjective);
  const std::int64_t fft0 = ProfilerThreadFftCount();

  ValidateAdvancedInput(intra, extra, mask, instrument, geometry, options);
  const int s = options.DefocusSign < 0 ? -1 : 1;
  diag.PlaneDefocusIntraMm = ResolvePlaneDefocus(options.PlaneDefocusIntraMm, geometry.DefocusMm);
  diag.PlaneDefocusExtraMm = ResolvePlaneDefocus(options.PlaneDefocusExtraMm, geometry.DefocusMm);
  diag.SignedDefocusIntraMm = -s * diag.PlaneDefocusIntraMm;
  diag.SignedDefocusExtraMm = s * diag.PlaneDefocusExtraMm;

  TWavefrontResult start;
  TRoddierPairRunInfo run;
  // The fit models the measured double-pass images, so its SOR start is not halved.
  TPairSolveOptions startOptions = PairSolveOptionsOf(options);
  startOptions.Autocollimation = false;
  SolveRoddierPair(start, intra, extra, mask, geometry.MapScaleNm, startOptions, &run);
  // The setup below takes seconds on a busy machine: a stop is obeyed
  // between its steps, as within the search.
  ThrowIfCalculationStopped();
  diag.SorTimeMs = ProfilerNowMs() - t0;
  diag.SorIterations = run.Sor.Status.Iterations;
  diag.SorResidual = run.Sor.Residual;
  diag.SorSourceMean = run.Sor.SourceMean;
  diag.SorLastChange = run.Sor.Status.RelativeChange;
  diag.SorOmega = run.Sor.OmegaUsed;

  if (options.Numerics.SorForwardIterations >= 1) {
    TSORForwardDiagnostics forward;
    ApplySorForwardCorrection(intra, extra, mask, instrument, geometry, options, options.Numerics.SorForwardIterations,
                              start, forward);
    diag.SorForwardText = forward.Text;
    diag.SorForwardMs = forward.TimeMs;
    ThrowIfCalculationStopped();
  }

  TDmSearchState st;
  const int width = intra.Width(), height = intra.Height();
  {
    TProfileScope scope(TProfilePhase::ppDmSetup);
    const double ts = ProfilerNowMs();
    // The search works on the mask and a ring of two pixels around it: the
    // model interpolates the map bilinearly, and at the rim of the pupil a map
    // that stops at the mask would pull every mode towards zero there, which
    // biases the modes whose signal lies at the edge (astigmatism, trefoil).
    const TByteMask searchMask = DmSearchMask(mask);
    MaskSampleIndices(searchMask, st.Xs, st.Ys);
    NormaliseFlux(st.ObsIntra, intra, mask);
    NormaliseFlux(st.ObsExtra, extra, mask);
    ThrowIfCalculationStopped();
    std::string gridError;
    int grid = 0;
    double step = 0;
    PlanDmFftGrid(gridError, width, height, instrument, geometry, options, grid, diag.PreciseGrid, step,
                  diag.GridProfileLabel, diag.GridFallback);
    if (!gridError.empty()) RaiseError(gridError);
    diag.GridSize = grid;
    // The model's pupil is the whole annulus. Keeping only the pupil samples
    // whose nearest map pixel lies in the mask would cut the aperture's edges
    // to the staircase of the map's pixels, about three pupil samples each:
    // that ragged edge diffracts differently from the mirror's round one and
    // left some 4 % of the aberration signal of a true wavefront unexplained,
    // which the search then fitted into defocus, spherical and (4, +-4). The
    // search ring around the mask holds the map values those edge samples read.
    BuildSimContext(st.Ctx, width, height, mask, geometry, instrument, grid, step, s, options, true);
    diag.PixelSubsamples = st.Ctx.Subsamples;
    ThrowIfCalculationStopped();

    diag.GridInfoValid = true;
    diag.MapWidth = width;
    diag.MapHeight = height;
    diag.CameraPixelUm = instrument.PixelSizeUm;
    diag.Binning = instrument.Binning;
    diag.EffectivePixelUm = geometry.EffectivePixelUm;
    diag.SamplingScaleIntra = ScaleOrOne(options.SamplingScaleIntra);
    diag.SamplingScaleExtra = ScaleOrOne(options.SamplingScaleExtra);
    diag.DiscRadiusPx = geometry.DiscRadiusPx;
    diag.ActiveMapPixels = static_cast<int>(MaskPixelCount(mask));
    diag.ApertureMm = instrument.ApertureMm;
    diag.PupilStepMm = step;
    diag.PupilSamplesAcross = step > 0 ? instrument.ApertureMm / step : 0.0;
    diag.PupilSamples = st.Ctx.PointCount;
    diag.MapPxPerSample = (step > 0 && geometry.DiscRadiusPx > 0 && instrument.ApertureMm > 0)
                              ? step / (instrument.ApertureMm / (2 * geometry.DiscRadiusPx))
                              : 0.0;
    diag.DetectorStepUm =
        (grid > 0 && step > 0) ? instrument.WavelengthNm * 1e-6 * instrument.FocalLengthMm / (grid * step) * 1000 : 0.0;
    diag.PlaneGeometry = options.PlaneGeometry;
    diag.FocalLengthMm = instrument.FocalLengthMm;
    diag.PlaneDistanceIntraMm = st.Ctx.Planes[0].DistanceMm;
    diag.PlaneDistanceExtraMm = st.Ctx.Planes[1].DistanceMm;
    if (diag.DetectorStepUm > 0) {
      // Each plane's FFT step is the focal one times L / f.
      const double f = instrument.FocalLengthMm;
      diag.FftPerMapPxIntra =
          geometry.EffectivePixelUm * diag.SamplingScaleIntra / (diag.DetectorStepUm * diag.PlaneDistanceIntraMm / f);
      diag.FftPerMapPxExtra =
          geometry.EffectivePixelUm * diag.SamplingScaleExtra / (diag.DetectorStepUm * diag.PlaneDistanceExtraMm / f);
    }
    diag.GridRequested = options.GridSize != 0                                  ? FmtC("manual %d", options.GridSize)
                         : options.GridProfile == TAdvancedGridProfile::agpFast ? "auto fast"
                                                                                : "auto precise";
    diag.ZernikeOrder = options.ZernikeOrder;
    diag.IncludeDefocus = options.IncludeDefocus;
    diag.SetupTimeMs = ProfilerNowMs() - ts;
  }
  TModes withDefocus, extended;
  const int descentOrder = std::min(kMaxZernikeOrder, options.ZernikeOrder + kDmDescentExtraOrders);
  {
    TProfileScope scope(TProfilePhase::ppDmModes);
    const double tm = ProfilerNowMs();
    BuildDmModes(st.Modes, mask, options.ZernikeOrder, options.IncludeDefocus, st.Xs, st.Ys);
    diag.ModeCount = static_cast<int>(st.Modes.size());
    ThrowIfCalculationStopped();
    // The bases with defocus of the start map and the descent. Orthogonalised
    // in list order, the modes of a basis up to an order are exactly the basis
    // of that order: the descent's wider basis gives the other one as well.
    if (options.GradientDescent && descentOrder > options.ZernikeOrder) {
      BuildDmModes(extended, mask, descentOrder, true, st.Xs, st.Ys);
      if (!options.IncludeDefocus)
        for (const TMode& m : extended)
          if (m.N <= options.ZernikeOrder) withDefocus.push_back(m);
    } else if (!options.IncludeDefocus) {
      BuildDmModes(withDefocus, mask, options.ZernikeOrder, true, st.Xs, st.Ys);
    }
    ThrowIfCalculationStopped();
    // The search only moves these modes, so it starts from the modal part of the
    // SOR solution: whatever the SOR leaves outside the modes (edge errors, fine
    // structure) would stay in every model image and bias the fitted modes.
    ModalStartMap(start.RawMap, mask, options.ZernikeOrder, st.Xs, st.Ys,
                  options.IncludeDefocus ? &st.Modes : &withDefocus, st.W);
    RemoveSampleMean(st.W, st.Xs, st.Ys);
    ThrowIfCalculationStopped();
    diag.ModesTimeMs = ProfilerNowMs() - tm;
  }
  // The coordinate searches move one mode by a fixed step at a time: from an
  // SOR start they could not reach the minimum within any sensible pass
  // budget, so the gradient descent takes the coefficients there first. Where
  // it converges, a step of the searches' size can only climb the objective,
  // and they are left out; where it hits its iteration cap they go on from
  // its point with the settings chosen.
  bool descended = false;
  if (options.GradientDescent) {
    TProfileScope scope(TProfilePhase::ppDmSearch);
    const double td = ProfilerNowMs();
    // The defocus term is always descended: the distance entered is never
    // exact to the nanometre of wavefront the model resolves, and a defocus
    // held at the SOR start's value is fitted into the spherical terms.
    // It also descends over four radial orders more than are reported: a
    // mirror's zones and a turned edge reach far beyond order 8, and a model
    // without them explains their light with the low orders (a turned edge
    // read 35 % more spherical aberration at order 8, within 1 nm at 12). The
    // reported coefficients are the fit of the map at the order chosen.
    TDmDescentReport descent;
    RunDmDescent(st, options.IncludeDefocus ? st.Modes : withDefocus, kDmDescentIterations, descent,
                 extended.empty() ? nullptr : &extended);
    diag.DescentIterations = descent.Iterations;
    diag.DescentEvaluations = descent.Evaluations;
    diag.DescentConverged = descent.Converged;
    diag.DescentObjectiveStart = descent.ObjectiveStart;
    diag.DescentObjectiveEnd = descent.ObjectiveEnd;
    diag.DescentBlurIntraPx = descent.BlurIntraPx;
    diag.DescentBlurExtraPx = descent.BlurExtraPx;
    diag.DescentOrder = descentOrder;
    // EXTRA's own tilt as a move of its disc on the detector: a slope of
    // 2 t / a over the pupil of radius a, at EXTRA's distance.
    for (int k = 0; k < 2; ++k)
      diag.DescentExtraShiftPx[k] = 2 * descent.ExtraShiftNm[k] * 1e-6 * st.Ctx.Planes[1].DistanceMm /
                                    (instrument.ApertureMm / 2) / (geometry.EffectivePixelUm * 1e-3);
    diag.ObjectiveStartIntra = descent.ObjectiveStartIntra;
    diag.ObjectiveStartExtra = descent.ObjectiveStartExtra;
    diag.DescentTimeMs = ProfilerNowMs() - td;
    st.Evaluations = descent.Evaluations;
    descended = descent.Converged;
  }
  diag.GpuEstimateMiB = diag.GpuTotalMiB = diag.GpuContextMiB = diag.GpuFftWorkMiB = kNaN;
  diag.GpuFreeMiB = -1;

  TDmGpuRun gpu;
  std::string reason;
  // After a converged descent a search step can only climb the objective, on
  // the GPU as on the CPU (whose model also carries the blur and EXTRA's own
  // tilt, which the library's lacks: its search would fit the seeing into the
  // modes). Its context is then neither made nor filled; the self test alone
  // says whether a GPU was there to use.
  bool gpuReady = false;
  bool gpuIdle = false;
  if (descended) {
    std::string device;
    double memoryGiB = 0;
    gpuIdle = GpuSelfTest(device, memoryGiB, reason);
  } else {
    gpuReady = PrepareDmGpu(st, diag, gpu, reason);
  }
  bool gpuUsed = false;
  if (descended) {
    diag.Backend = gpuIdle ? kGpuNotNeeded : reason.empty() ? "CPU" : "CPU fallback: " + reason;
    diag.SearchMethod = kDescentMethod;
    diag.ObjectiveStart = diag.DescentObjectiveStart;
  } else {
    TProfileScope scope(TProfilePhase::ppDmSearch);
    const double tsearch = ProfilerNowMs();
    if (gpuReady) {
      gpuUsed = RunDmGpuSearch(st, options, diag, gpu, reason);
      if (!gpuUsed) diag.Backend = "CPU fallback: " + reason;
    } else {
      diag.Backend = reason.empty() ? "CPU" : "CPU fallback: " + reason;
    }
    if (!gpuUsed) {
      StartDmCpuSearch(st);
      st.Evaluations += diag.DescentEvaluations;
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
      diag.PassCapHit = st.PassCapHit;
    }
    RemoveSampleMean(st.W, st.Xs, st.Ys);
    diag.SearchTimeMs = ProfilerNowMs() - tsearch;
  }
  FinishDmGpu(st, gpu, gpuUsed);

  diag.Evaluations = st.Evaluations;
  diag.ObjectiveFinal = st.F;
  diag.ObjectiveFinalIntra = st.FI;
  diag.ObjectiveFinalExtra = st.FE;
  // A NaN objective never counts as an improvement; the start is the SOR
  // start's objective, before the descent.
  const double startObjective = diag.DescentIterations > 0 ? diag.DescentObjectiveStart : diag.ObjectiveStart;
  diag.Improved = startObjective * 0.999999999 > st.F;
  TWavefrontResult out;
  const double tr = ProfilerNowMs();
  if (diag.Improved) {
    RefitDmResult(st.W, mask, options, start, out);
    diag.Message = "Diffraction fit improved both-plane joint objective (" + diag.Backend + ").";
  } else {
    out = start;
    diag.Message = "No improvement: SOR result retained (" + diag.Backend + ").";
  }
  if (options.Autocollimation) ApplyAutocollimation(out);
  diag.RefitTimeMs = ProfilerNowMs() - tr;
  diag.CoefficientCount = static_cast<int>(out.Coefficients.size());
  if (gpuUsed) {
    diag.ObjectiveTimeMs = diag.SearchTimeMs;
    diag.FftCount = 2LL * st.Evaluations;
  } else {
    diag.ObjectiveTimeMs = ProfilerThreadPhaseInclusiveMs(TProfilePhase::ppDmObjective) - objective0;
    diag.FftCount = ProfilerThreadFftCount() - fft0;
  }
  diag.MaxFftGrid = diag.GridSize;
  diag.TotalTimeMs = ProfilerNowMs() - t0;
  result = std::move(out);
  diagOut = std::move(diag);
}

namespace {

std::string Sci(double v, const char* picture) { return FormatFloat(picture, v); }

std::string MiB(double v) { return (std::isfinite(v) && v >= 0) ? Fmt("%.0f", v) : std::string("-"); }

}  // namespace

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
  lines.push_back(Fmt("One DM pupil sample = %.3f loaded-image px INTRA / %.3f EXTRA = %.3f / %.3f sensor px (x "
                      "binning)",
                      d.MapPxPerSample * d.SamplingScaleIntra, d.MapPxPerSample * d.SamplingScaleExtra,
                      d.MapPxPerSample * d.SamplingScaleIntra * d.Binning,
                      d.MapPxPerSample * d.SamplingScaleExtra * d.Binning));
  lines.push_back(Fmt("DM pupil grid is %s",
                      d.MapPxPerSample > 1.000000001
                          ? "coarser than the map: map detail finer than one sample is not seen by the DM objective"
                          : "not coarser than the map: samples are interpolated bilinearly from the map, no added "
                            "pupil detail"));
  lines.push_back(Fmt("FFT grid: %d x %d (profile %s; requested %s; precise grid %d; limit auto %d / manual %d); "
                      "detector-plane step %.4f um, field %.1f um",
                      d.GridSize, d.GridSize, d.GridProfileLabel, d.GridRequested, d.PreciseGrid, kDmAutoGridLimit,
                      kDmManualGridLimit, d.DetectorStepUm, d.GridSize * d.DetectorStepUm));
  if (d.PlaneGeometry == TDmPlaneGeometry::dpgParaxial)
    lines.push_back(Fmt("DM plane geometry: paraxial, both planes at the focal scale f = %.3f mm (defocus phase "
                        "a^2 dz / (2 f^2), detector scale lambda f: the planes are mirror images)",
                        d.FocalLengthMm));
  else
    lines.push_back(Fmt("DM plane geometry: exact Fresnel distances, INTRA at %.3f mm, EXTRA at %.3f mm from the "
                        "pupil (f = %.3f mm); each plane has the defocus phase a^2 dz / (2 f L) and the detector "
                        "scale lambda L of its own distance L",
                        d.PlaneDistanceIntraMm, d.PlaneDistanceExtraMm, d.FocalLengthMm));
  const double n2 = static_cast<double>(d.GridSize) * d.GridSize;
  lines.push_back(Fmt("FFT buffer: %.0f MiB complex FP64 (%.0f MiB FP32 on GPU), without FFT library workspace",
                      16 * n2 / 1048576.0, 8 * n2 / 1048576.0));
  if (d.PixelSubsamples < 2)
    lines.push_back(
        Fmt("Detector sampling: %.2f FFT samples per map px INTRA, %.2f EXTRA; model: bilinear point sample "
            "at the pixel centre (no pixel integration)",
            d.FftPerMapPxIntra, d.FftPerMapPxExtra));
  else
    lines.push_back(Fmt("Detector sampling: %.2f FFT samples per map px INTRA, %.2f EXTRA; model: pixel integration, "
                        "mean of %dx%d bilinear samples per pixel",
                        d.FftPerMapPxIntra, d.FftPerMapPxExtra, d.PixelSubsamples, d.PixelSubsamples));
  lines.push_back("FFT padding only refines the detector-plane grid; the pupil detail is set by the DM pupil grid and "
                  "the map");
  lines.push_back(
      Fmt("Parameters: radial order %d; DM optimized modes %d (n = 1..%d, tilt included, no piston, defocus %s); "
          "reported Zernike coefficients %d",
          d.ZernikeOrder, d.ModeCount, d.ZernikeOrder, d.IncludeDefocus ? "included" : "excluded", d.CoefficientCount));
  lines.push_back(Fmt("Start SOR: %d iterations, omega %s (%s), relative residual of the Neumann-Poisson system %s %s, "
                      "incompatible source mean %s, last relative sweep change %s",
                      d.SorIterations, FormatFloat("0.0000", d.SorOmega), SorOmegaLabel(),
                      Sci(d.SorResidual, "0.00E+00"), SorConvergenceLabel(d.SorResidual),
                      Sci(d.SorSourceMean, "0.00E+00"), Sci(d.SorLastChange, "0.00E+00")));
  if (!d.SorForwardText.empty()) lines.push_back(Fmt("%s (%.1f s)", d.SorForwardText, d.SorForwardMs / 1000));
  if (d.DescentIterations > 0)
    lines.push_back(Fmt("DM descent: objective %s -> %s, %d iterations, %d model evaluations with gradient, modes "
                        "to order %d, model blur sigma INTRA %.2f / EXTRA %.2f px, EXTRA disc placed %.2f px apart "
                        "from where INTRA's tilt puts it, %s (%.1f s)",
                        Sci(d.DescentObjectiveStart, "0.0000E+00"), Sci(d.DescentObjectiveEnd, "0.0000E+00"),
                        d.DescentIterations, d.DescentEvaluations, d.DescentOrder, d.DescentBlurIntraPx,
                        d.DescentBlurExtraPx, std::hypot(d.DescentExtraShiftPx[0], d.DescentExtraShiftPx[1]),
                        d.DescentConverged ? "converged" : "iteration limit reached before convergence",
                        d.DescentTimeMs / 1000));
  if (d.SearchMethod == kDescentMethod)
    lines.push_back("DM search: not needed, the descent converged (a search step can only climb from there)");
  else
    lines.push_back(Fmt("DM search: objective %s -> %s (%s), %d passes, %d model evaluations%s",
                        Sci(d.ObjectiveStart, "0.0000E+00"), Sci(d.ObjectiveFinal, "0.0000E+00"),
                        d.Improved ? "improved" : "not improved, SOR result kept", d.Passes, d.Evaluations,
                        d.PassCapHit ? "; pass limit reached while the search still improved (not converged: more "
                                       "passes would move the result)"
                                     : ""));
  if (!std::isnan(d.GpuEstimateMiB))
    lines.push_back(Fmt("GPU memory: estimate %.0f MiB; context %s MiB (FFT work area %s MiB); free %s of %s MiB",
                        d.GpuEstimateMiB, MiB(d.GpuContextMiB), MiB(d.GpuFftWorkMiB), MiB(d.GpuFreeMiB),
                        MiB(d.GpuTotalMiB)));
  if (d.GridFallback)
    lines.push_back(Fmt("Fallback: precise FFT grid %d > %d, fast profile used", d.PreciseGrid, kDmAutoGridLimit));
  std::string lower = d.Backend;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  lines.push_back(lower.find("fallback") != std::string::npos ? Fmt("Fallback: %s", d.Backend)
                                                              : Fmt("Backend: %s", d.Backend));
  for (const std::string& line : lines) text += prefix + line + "\r\n";
}
