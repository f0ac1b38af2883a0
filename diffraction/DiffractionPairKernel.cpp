/*
 * Fits an INTRA/EXTRA pair as a two-plane diffraction reconstruction and hands the outcome back in
 * the form the pair analyses use. RunPairAnalysis empties the texts and picks the road; on the
 * kernel's road RunPairKernel checks the pair, cuts one plane around each disc, loads the option
 * preset and runs the joint fit. The fit is repeated with uniform weights when the background
 * noise is zero, and with balanced weights when one plane dominates. The fitted modes are then
 * evaluated on the prepared pair's mask and projected on the annular basis. The caller's result is
 * replaced after the last step that can raise.
 */
#include "diffraction/DiffractionPairKernel.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "diffraction/DiffractionData.h"
#include "diffraction/DiffractionFit.h"
#include "diffraction/DiffractionObjective.h"
#include "diffraction/DiffractionReconstruct.h"
#include "diffraction/DiffractionSolver.h"
#include "imaging/EnvSettings.h"
#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"
#include "roddier/RoddierCore.h"
#include "roddier/RoddierCore_Advanced.h"
#include "roddier/RoddierCurvature.h"
#include "roddier/RoddierDiscMeasure.h"
#include "roddier/RoddierPipeline.h"
#include "roddier/RoddierZernike.h"

namespace {

// Empties the strings alone; numbers from an earlier run stay until the chosen road writes them.
void ClearTexts(TAdvancedDiagnostics& d) {
  d.Message.clear();
  d.KernelWarnings.clear();
  d.GridProfileLabel.clear();
  d.SearchMethod.clear();
  d.Backend.clear();
  d.GridRequested.clear();
  d.SorForwardText.clear();
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The whole text must match, so a switch that tests for "0" does not react to "off" or "no".
bool EnvEquals(const char* name, const char* value) { return EnvString(name) == value; }

// One measurement plane cut around the disc of one side of the pair.
TMeasurementPlane CutPlane(const char* name, double z, double defocusMm, const TDoubleImage& prepared,
                           const TDoubleImage* rawImage, double rawX, double rawY, double samplingScale,
                           const TInstrumentParams& instrument, const TPairGeometry& geometry,
                           const TPairRawImages& raw) {
  TMeasurementPlane plane;
  InitMeasurementPlane(plane, name);
  SetPlanePosition(plane, z, TPlanePositionSource::ppsLegacy, 0);
  TDoubleImage rotated;
  // Points at the prepared crop, its turned copy or the raw frame. The turned copy is declared
  // outside the branch that fills it, so the pointer stays valid down to the pixel copy.
  const TDoubleImage* sourcePtr = &prepared;
  double cx = 0, cy = 0, pitch = 0;
  if (raw.Enabled) {
    sourcePtr = rawImage;  // the frame is read in place, never copied whole
    cx = rawX;
    cy = rawY;
    pitch = raw.PixelSizeUm;
  } else {
    // The half turn follows the sign of z and not the plane's name: with a negative DefocusSign it
    // is INTRA that lies at positive z and gets turned. Raw frames are used as recorded.
    if (z > 0) {
      rotated = RotateImage180(prepared);
      sourcePtr = &rotated;
    }
    const double scale = samplingScale > 0 ? samplingScale : 1.0;
    // A prepared crop is taken as centred on its disc, so the axis is the middle of the pixel
    // grid: a width of 101 gives column 50, a width of 100 gives 49.5.
    cx = (sourcePtr->Width() - 1) / 2.0;
    cy = (sourcePtr->Height() - 1) / 2.0;
    pitch = geometry.EffectivePixelUm * scale;
  }
  const TDoubleImage& source = *sourcePtr;
  // One missing coordinate is enough to have both replaced by the centroid; a half-known centre is
  // not kept.
  if (raw.Enabled && (!std::isfinite(cx) || !std::isfinite(cy))) DiscCentroid(source, cx, cy);
  // Geometric disc radius in pixels. With a 200 mm aperture, 10 mm defocus and 1000 mm focal
  // length it is 200 * 10 / 2000 = 1 mm, or 200 px at a pitch of 5 um.
  const double r0 = instrument.ApertureMm * defocusMm / (2 * instrument.FocalLengthMm) * 1000 / pitch;
  double r = r0;
  TDiscMeasurement disc;
  // The measured disc can widen the window but not shrink it, and a measurement of twice the
  // geometric radius or more is ignored, so a wrong one cannot pull in much of the frame.
  if (MeasureDisc(source, geometry.Obstruction, disc) && disc.Valid && disc.RadiusPx < 2 * r0)
    r = std::max(r0, disc.RadiusPx);
  const int width = source.Width(), height = source.Height();
  int wc = width, hc = height, x0 = 0, y0 = 0;
  // A radius that is not a number (or absurdly large) keeps the whole frame.
  if (std::isfinite(r) && r < 1e7) {
    // Half width of the window: the disc plus a quarter of its radius plus 12 px of background. A
    // radius of 100 px gives 137, hence a window of 275 px, cut down to the frame where that is
    // smaller.
    const double a = std::ceil(1.25 * r) + 12;
    wc = static_cast<int>(std::min(2 * a + 1, static_cast<double>(width)));
    hc = static_cast<int>(std::min(2 * a + 1, static_cast<double>(height)));
    // Rounded to a whole pixel and bounded before the conversion to int below, which would be
    // undefined for a value outside the integer range.
    const double cxr = std::isfinite(cx) ? std::nearbyint(std::clamp(cx, -1e7, 1e7)) : 0.0;
    const double cyr = std::isfinite(cy) ? std::nearbyint(std::clamp(cy, -1e7, 1e7)) : 0.0;
    // Near an edge the window is pushed back into the frame and keeps its size, so the disc need
    // not sit in its middle; the centre stored below accounts for that.
    x0 = static_cast<int>(std::min(static_cast<double>(width - wc), std::max(0.0, cxr - a)));
    y0 = static_cast<int>(std::min(static_cast<double>(height - hc), std::max(0.0, cyr - a)));
  }
  plane.Image.Assign(wc, hc, 0.0);
  for (int y = 0; y < hc; ++y)
    for (int x = 0; x < wc; ++x) plane.Image[y][x] = source[y + y0][x + x0];
  // Subtracting the whole-pixel offset keeps the fraction of the centre: a centre of 500.3 with a
  // half width of 137 starts the window at 363 and leaves 137.3.
  plane.CenterX = cx - x0;
  plane.CenterY = cy - y0;
  plane.PitchXUm = plane.PitchYUm = pitch;
  return plane;
}

// The fitted circle Zernike modes on the prepared pair's pixels, nm.
void ModesOnMask(TDoubleImage& map, const TDoubleImage& intra, const TByteMask& mask, double discRadiusPx,
                 const TDiffractionDiagnostics& d) {
  const int w = intra.Width(), h = intra.Height();
  map.Assign(w, h, 0.0);
  const double cx = (w - 1) / 2.0, cy = (h - 1) / 2.0;
  // The shortest of the three arrays sets the number of modes, so an empty or unequal set gives
  // fewer terms and no read past an end.
  const std::size_t count = std::min({d.CoefficientsNm.size(), d.ZernikeN.size(), d.ZernikeM.size()});
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      if (mask[y][x] == 0) continue;
      // Polar coordinates on the full circle of the disc radius about the crop's middle; the
      // central obstruction plays no part until FitKernelMap.
      const double u = (x - cx) / discRadiusPx, v = (y - cy) / discRadiusPx;
      const double rho = std::hypot(u, v), theta = std::atan2(v, u);
      double s = 0;
      for (std::size_t k = 0; k < count; ++k)
        s += d.CoefficientsNm[k] * ZernikeTerm(d.ZernikeN[k], d.ZernikeM[k], rho, theta);
      map[y][x] = s;
    }
}

// The one place where the kernel projects its map on the annular basis.
void FitKernelMap(TWavefrontResult& result, int order, const TAdvancedOptions& options) {
  // Reads RawMap and Mask, which must be filled before, and writes the coefficients, the filtered
  // map and the RMS and PV values. The modal map is an output of the fit that is dropped here.
  TDoubleImage modal;
  TPairSolveOptions fit = PairSolveOptionsOf(options);
  fit.ZernikeOrder = order;
  FitAnnularZernike(result.RawMap, result.Mask, fit, result.Coefficients, modal, result.FilteredMap, result.ModalRmsNm,
                    result.ModalPvNm, result.FilteredRmsNm, result.FilteredPvNm);
}

// Builds the tail of the summary from those measurements that exist: NaN, an empty text or a scale
// of exactly 1 on both planes leaves its part out.
std::string KernelExtraText(const TDiffractionDiagnostics& d) {
  std::string e;
  if (!std::isnan(d.EvenEnergyFraction))
    e += Fmt(", residual even / odd %s / %s %% (even fraction %s, edge %s)", FormatFloat("0.00", d.EvenRmsPercent),
             FormatFloat("0.00", d.OddRmsPercent), FormatFloat("0.00", d.EvenEnergyFraction),
             FormatFloat("0.00", d.EvenFractionEdge));
  if (d.Planes.size() == 2 && !(d.Planes[0].DiscScaleFactor == 1 && d.Planes[1].DiscScaleFactor == 1))
    e += Fmt(", |z| scaled to the discs x %s / %s", FormatFloat("0.0000", d.Planes[0].DiscScaleFactor),
             FormatFloat("0.0000", d.Planes[1].DiscScaleFactor));
  if (!std::isnan(d.CommonElongation))
    e += Fmt("; discs: common elongation %s %%, astigmatism edges %s / fitted %s / SOR start %s nm",
             FormatFloat("0.00", 100 * d.CommonElongation), FormatFloat("0.0", d.DiscAstigmatismNm),
             FormatFloat("0.0", AstigmatismMagnitude(d)),
             std::isnan(d.StartAstigmatismNm) ? std::string("n/a") : FormatFloat("0.0", d.StartAstigmatismNm));
  if (!d.Reliability.empty()) e += "; reliability: " + d.Reliability;
  // This test and the two below look for words inside texts written by the reconstruction; if that
  // wording changes, the part vanishes from the summary without an error.
  if (d.EdgeDefects.find("masked") != std::string::npos) e += "; edge defects: " + d.EdgeDefects;
  if (d.ObstructionOffsetText.find(", used") != std::string::npos) e += ", " + d.ObstructionOffsetText;
  if (d.AmplitudeFromResidualText.find("pass(es)") != std::string::npos)
    e += ", pupil " + d.AmplitudeFromResidualText.substr(0, d.AmplitudeFromResidualText.find(':'));
  return e;
}

}  // namespace

void DiscCentroid(const TDoubleImage& image, double& centreX, double& centreY) {
  const int w = image.Width(), h = image.Height();
  centreX = (w - 1) / 2.0;
  centreY = (h - 1) / 2.0;
  if (w == 0 || h == 0) return;
  double lo = image[0][0], hi = image[0][0];
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      lo = std::min(lo, image[y][x]);
      hi = std::max(hi, image[y][x]);
    }
  // A flat frame keeps the geometric centre set above. The negated test also catches a NaN in the
  // first pixel, which stays in both extremes.
  if (!(lo < hi)) return;
  // With extremes of 100 and 1100 the level is 600, and a pixel of 900 weighs 300. Weights grow
  // from zero at the level, so a pixel that just crosses it hardly moves the centroid.
  const double mid = lo + 0.5 * (hi - lo);
  double se = 0, sx = 0, sy = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double v = image[y][x];
      if (!(v > mid)) continue;
      const double e = v - mid;
      se += e;
      sx += x * e;
      sy += y * e;
    }
  if (!(se > 0)) return;
  centreX = sx / se;
  centreY = sy / se;
}

void PairKernelPreset(TDiffractionOptions& o, const TAdvancedOptions& options) {
  DefaultDiffractionOptions(o);
  o.Order = ClampZernikeOrder(options.ZernikeOrder);
  o.Variance = TDiffractionVarianceModel::dvmGainReadNoise;
  o.EstimateGain = true;
  o.MaxIterations = 300;
  o.DiscScale = EnvEquals("RODDIER_MP_KERNEL_DISCSCALE", "0") ? 1 : 2;
  o.ObstructionFromDiscs = EnvEquals("RODDIER_MP_KERNEL_OBSTR", "0") ? 1 : 2;
  o.PupilShapeFromDiscs = EnvEquals("RODDIER_MP_KERNEL_SHAPE", "0") ? 1 : 2;
  // Unlike the three switches above, "0" leaves this option at whatever DefaultDiffractionOptions
  // gave it.
  if (!EnvEquals("RODDIER_MP_KERNEL_OFFSET", "0")) o.ObstructionOffsetFromDiscs = 2;
  // The one stage here that is off unless its variable is "1"; those around it are on unless
  // theirs is "0".
  o.FitBlur = EnvEquals("RODDIER_MP_KERNEL_BLUR", "1");
  o.AmplitudeFromResiduals = !EnvEquals("RODDIER_MP_KERNEL_AMP", "0");
  // One variable drives two options, so the second measurement and the edge masking cannot be
  // switched apart.
  o.RemeasureWithFit = o.MaskEdgeDefects = !EnvEquals("RODDIER_MP_KERNEL_DEFECTS", "0");
  o.WeightCheck = !EnvEquals("RODDIER_MP_KERNEL_CHECK", "0");
  o.WarmPasses = !EnvEquals("RODDIER_MP_KERNEL_WARM", "0");
  // The propagation by the task file's words, to compare the two models on
  // the same pair: any other value keeps the preset's.
  if (EnvEquals("RODDIER_MP_KERNEL_PROPAGATION", "fresnel")) o.Propagation = 1;
  if (EnvEquals("RODDIER_MP_KERNEL_PROPAGATION", "focal-scale")) o.Propagation = 0;
  if (EnvEquals("RODDIER_MP_KERNEL_EXACT", "1")) o.ExactDefocus = true;
  if (EnvEquals("RODDIER_MP_KERNEL_EXACT", "0")) o.ExactDefocus = false;
  SetRemovedModes(o, RemovedModesOf(options));
  // RunPairKernel applies the autocollimation to the finished result, so the fit must not apply it
  // as well.
  o.Autocollimation = false;
  o.OutputRadiusPx = -1;
}

void RunPairKernel(TWavefrontResult& result, const TDoubleImage& intraCrop, const TDoubleImage& extraCrop,
                   const TByteMask& mask, const TInstrumentParams& instrument, const TPairGeometry& geometry,
                   const TAdvancedOptions& options, const TPairRawImages& raw, TAdvancedDiagnostics& diagnostics,
                   const TSorPairSolve& sorStart) {
  // Reset before the checks: a pair that is refused leaves the caller's result untouched but its
  // diagnostics already emptied.
  diagnostics = TAdvancedDiagnostics{};
  diagnostics.SorResidual = kNaN;
  const auto started = std::chrono::steady_clock::now();
  ProfileLog("pair kernel: start");
  if (extraCrop.Width() != intraCrop.Width() || extraCrop.Height() != intraCrop.Height() ||
      mask.Height() != intraCrop.Height() || (intraCrop.Height() > 0 && mask.Width() != intraCrop.Width()))
    RaiseError("Multi-plane kernel: INTRA, EXTRA and mask differ in size");
  if (geometry.DiscRadiusPx <= 2) RaiseError("Multi-plane kernel: disc radius must be > 2 px");
  const double s = options.DefocusSign < 0 ? -1.0 : 1.0;
  // A defocus given for one plane wins over the pair's common value. With values of 10 and 12 mm
  // and a positive sign the planes lie at -10 and +12 mm; a negative sign swaps the sides.
  const double di = options.PlaneDefocusIntraMm > 0 ? options.PlaneDefocusIntraMm : geometry.DefocusMm;
  const double de = options.PlaneDefocusExtraMm > 0 ? options.PlaneDefocusExtraMm : geometry.DefocusMm;
  // A defocus that is not a number could not place a plane either.
  if (!(di > 0) || !(de > 0) || !std::isfinite(di) || !std::isfinite(de))
    RaiseError("Multi-plane kernel: the defocus of the pair is unknown");
  diagnostics.PlaneDefocusIntraMm = di;
  diagnostics.PlaneDefocusExtraMm = de;
  diagnostics.SignedDefocusIntraMm = -s * di;
  diagnostics.SignedDefocusExtraMm = s * de;

  // INTRA goes first and EXTRA second; the summary and the per-plane texts rely on that order.
  TMeasurementPlaneArray planes;
  planes.push_back(CutPlane("INTRA", -s * di, di, intraCrop, raw.IntraImage, raw.IntraCentreX, raw.IntraCentreY,
                            options.SamplingScaleIntra, instrument, geometry, raw));
  planes.push_back(CutPlane("EXTRA", s * de, de, extraCrop, raw.ExtraImage, raw.ExtraCentreX, raw.ExtraCentreY,
                            options.SamplingScaleExtra, instrument, geometry, raw));
  ProfileLog("pair kernel: planes cropped");

  TDiffractionOptions preset;
  PairKernelPreset(preset, options);
  preset.SorStart = sorStart;
  TPupilModel pupil;
  BuildCircularPupil(pupil, instrument.ApertureMm, geometry.Obstruction, instrument.FocalLengthMm,
                     instrument.WavelengthNm, 16, 1);
  TWavefrontResult discarded;
  TDiffractionDiagnostics d;
  // A run that one plane dominates is made again with balanced weights: its
  // reliability check would be thrown away with it.
  const bool balancedNext = preset.Variance != TDiffractionVarianceModel::dvmBalanced;
  const TReconstructionDiscarded redone = [balancedNext](const TDiffractionDiagnostics& fit) {
    return balancedNext && OnePlaneDominates(fit);
  };
  try {
    Reconstruct(discarded, planes, pupil, preset, d, redone);
  } catch (const EDiffractionCancelled&) {
    throw;
  } catch (const std::exception& e) {
    // The failure is recognised by its message alone, so rewording it where it is raised would
    // disable this second attempt with uniform weights. Other failures pass on to the caller.
    if (std::string(e.what()).find("background sigma is zero") == std::string::npos) throw;
    preset.Variance = TDiffractionVarianceModel::dvmUniform;
    Reconstruct(discarded, planes, pupil, preset, d, redone);
  }
  if (OnePlaneDominates(d)) {
    // The balanced run starts where the first one ended: the same pair, the
    // same model, only the weights of the planes differ.
    preset.Variance = TDiffractionVarianceModel::dvmBalanced;
    preset.EstimateGain = false;
    preset.Start = TDiffractionInitialization::dinGiven;
    // Coefficients, shifts and the start text are taken out of the diagnostics before the next
    // Reconstruct, which is given the same record to fill.
    preset.StartCoefficients = d.CoefficientsNm;
    preset.StartShifts = FittedShifts(d);
    const std::string firstStart = d.StartMethod;
    // No discard test is passed this time, since this run is the one that is reported.
    Reconstruct(discarded, planes, pupil, preset, d);
    // With this text empty and no gain estimated, the summary below names the balanced model and
    // not the background noise of the first run.
    d.NoiseText.clear();
    d.StartMethod = firstStart + "; refitted with balanced plane weights from that solution";
  }

  const int order = ClampZernikeOrder(options.ZernikeOrder);
  // Filled aside and moved into the caller's result at the end, so an exception on the way leaves
  // that result as it was.
  TWavefrontResult r;
  r.Mask = mask;
  ModesOnMask(r.RawMap, intraCrop, mask, geometry.DiscRadiusPx, d);
  FitKernelMap(r, order, options);
  BuildCurvatureSource(intraCrop, extraCrop, mask, r.Source);
  // Comes after the projection, so that it acts on the raw map, the filtered map and the
  // coefficients together.
  if (options.Autocollimation) ApplyAutocollimation(r);

  std::string noise;
  if (d.GainEstimated)
    noise = "photon + read noise, gain estimated " + FormatFloat("0.000", d.EstimatedGain) + " e/ADU";
  else if (!d.NoiseText.empty())
    noise = "background noise (gain not estimable)";
  else
    noise = VarianceModelName(static_cast<int>(preset.Variance));
  std::string chi;
  for (const TPlaneDiagnostics& p : d.Planes) {
    if (!chi.empty()) chi += " / ";
    chi += FormatFloat("0.000", p.ChiSquarePerDof);
  }
  const std::string summary =
      Fmt("multi-plane kernel (%s images): z %s / %s mm, start %s, J %s -> %s, %d evaluations, stop: %s, chi^2/nu "
          "%s, noise %s%s",
          std::string(raw.Enabled ? "recorded" : "prepared pair"), FormatFloat("+0.000;-0.000", planes[0].PositionMm),
          FormatFloat("+0.000;-0.000", planes[1].PositionMm), d.StartMethod, FormatFloat("0.000E+00", d.CriterionStart),
          FormatFloat("0.000E+00", d.CriterionFinal), d.Evaluations, d.StopReason, chi, noise + KernelExtraText(d),
          d.Warnings.empty() ? std::string() : "; warnings: " + d.Warnings);

  result = std::move(r);
  diagnostics.ObjectiveStart = d.CriterionStart;
  diagnostics.ObjectiveFinal = d.CriterionFinal;
  diagnostics.Evaluations = d.Evaluations;
  // An unchanged criterion counts as improved; a NaN on either side gives false.
  diagnostics.Improved = d.CriterionFinal <= d.CriterionStart;
  diagnostics.Message = summary;
  diagnostics.KernelWarnings = d.Warnings;
  // Keeps the first line of the plan text; if there is no line break, find returns npos and the
  // whole text is kept.
  diagnostics.GridProfileLabel = "multi-plane plan: " + d.GridText.substr(0, d.GridText.find("\r\n"));
  diagnostics.SearchMethod = "L-BFGS (joint fit of the pair)";
  diagnostics.Backend = "multi-plane kernel, " + d.Backend;
  ProfileLog("pair kernel: done");
  diagnostics.TotalTimeMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
}

std::string PairMethodName(int kernel) { return kernel == 1 ? "multi-plane joint fit" : "DM (pair)"; }

void InitPairRawImages(TPairRawImages& raw) {
  raw = TPairRawImages{};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  raw.IntraCentreX = raw.IntraCentreY = raw.ExtraCentreX = raw.ExtraCentreY = nan;
}

void SetPairRawImages(TPairRawImages& raw, const TDoubleImage& intra, const TDoubleImage& extra, double intraCentreX,
                      double intraCentreY, double extraCentreX, double extraCentreY, double pixelSizeUm) {
  InitPairRawImages(raw);
  raw.Enabled = intra.Width() > 0 && extra.Width() > 0 && pixelSizeUm > 0;
  // Both addresses are stored even when the record stays disabled, so Enabled must be tested
  // before they are used.
  raw.IntraImage = &intra;
  raw.ExtraImage = &extra;
  raw.IntraCentreX = intraCentreX;
  raw.IntraCentreY = intraCentreY;
  raw.ExtraCentreX = extraCentreX;
  raw.ExtraCentreY = extraCentreY;
  raw.PixelSizeUm = pixelSizeUm;
}

void RunPairAnalysis(TWavefrontResult& result, const TDoubleImage& intraCrop, const TDoubleImage& extraCrop,
                     const TByteMask& mask, const TInstrumentParams& instrument, const TPairGeometry& geometry,
                     const TAdvancedOptions& options, const TPairRawImages& raw, TAdvancedDiagnostics& diagnostics,
                     const TSorPairSolve& sorStart) {
  ClearTexts(diagnostics);
  // Any value but 1 takes the DM fit, which receives neither the raw frames nor the SOR start.
  if (options.PairKernel == 1) {
    RunPairKernel(result, intraCrop, extraCrop, mask, instrument, geometry, options, raw, diagnostics, sorStart);
    return;
  }
  FitDiffractionModel(result, intraCrop, extraCrop, mask, instrument, geometry, options, diagnostics);
}
