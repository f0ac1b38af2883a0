/*
 * Turns a set of measured image planes into a fitted wavefront by running the joint fit several
 * times with better inputs. Reconstruct is the entry: it checks the plane positions, measures the
 * pupil, fits, and then may fit again with a remeasured pupil or a corrected pupil amplitude. Its
 * fits go through NoiseModelPasses, which estimates a missing camera gain from the residuals of a
 * first fit. The diagnostics object carries coefficients and start values from one fit to the
 * next, so whatever a later stage needs must be saved before the next fit overwrites it. The
 * weight check comes last because it judges the finished result.
 */
#include "diffraction/DiffractionReconstruct.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "diffraction/DiffractionFit.h"
#include "diffraction/DiffractionObjective.h"
#include "diffraction/DiffractionPropagation.h"
#include "diffraction/DiffractionPupilMeasure.h"
#include "diffraction/DiffractionSolver.h"
#include "imaging/EnvSettings.h"
#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Callers rule out a negative index first, since -1 would become the largest size_t.
std::size_t U(int i) { return static_cast<std::size_t>(i); }

using TClock = std::chrono::steady_clock;

double MsSince(TClock::time_point start) {
  return std::chrono::duration<double, std::milli>(TClock::now() - start).count();
}

// The one place where the reconstruction runs a joint fit.
void RunJointFit(TWavefrontResult& result, const TMeasurementPlaneArray& planes, const TPupilModel& pupil,
                 const TDiffractionOptions& options, TDiffractionDiagnostics& diagnostics) {
  CoreFit(result, planes, pupil, options, diagnostics);
}

// A refit starts from the finished fit D; with an unknown focus offset its
// defocus term carries the fitted offset back into the wavefront.
void PrepareRefit(TDiffractionOptions& l, const TDiffractionDiagnostics& d, const TDiffractionOptions& caller,
                  const TPupilModel& pupil) {
  // The refit takes its start from copies held in the options, so the same diagnostics object may
  // receive the output of that refit.
  l.Start = TDiffractionInitialization::dinGiven;
  l.StartCoefficients = d.CoefficientsNm;
  l.StartShifts = FittedShifts(d);
  if (caller.PositionMode == 1 && !std::isnan(d.FocusOffsetMm)) {
    const std::size_t count = std::min({l.StartCoefficients.size(), d.ZernikeN.size(), d.ZernikeM.size()});
    // The defocus coefficient is replaced, not added to. With DiameterMm 200 and FocalLengthMm
    // 1000 a fitted offset of 0.1 mm becomes about 144 nm.
    for (std::size_t k = 0; k < count; ++k)
      if (d.ZernikeN[k] == 2 && d.ZernikeM[k] == 0) l.StartCoefficients[k] = d.FocusOffsetMm * DefocusPerMm(pupil);
  }
}

double SquareSum(const TDoubleVector& v) {
  double s = 0;
  for (double x : v) s += x * x;
  return s;
}

}  // namespace

// ---- Noise-model passes ---------------------------------------------------

double DefocusPerMm(const TPupilModel& pupil) {
  const double d = pupil.DiameterMm, f = pupil.FocalLengthMm;
  return 1e6 * d * d / (27.712812921102035 * f * f);
}

// Either choice makes the fit depend on the gain; with neither, NoiseModelPasses skips the
// estimation even if it is requested.
bool UsesGainModel(const TDiffractionOptions& options) {
  return options.Variance == TDiffractionVarianceModel::dvmGainReadNoise || options.Criterion == 1;
}

// A gain of zero or below means "not entered". ApplyEstimatedGain and ReliabilityCheck use the
// same test, so the three must change together.
int CountPlanesWithoutGain(const TMeasurementPlaneArray& planes) {
  int n = 0;
  for (const TMeasurementPlane& p : planes)
    if (p.Enabled && p.Gain <= 0) ++n;
  return n;
}

// Converts the fitted line, variance in ADU = A + B * level, into camera values in electrons. B =
// 0.5 and A = 4 give a gain of 2 e/ADU and a noise of sqrt(4) / 0.5 = 4 e. Entered gains are left
// alone. Since B is a divisor, NoiseModelPasses hands over only fits marked valid.
TMeasurementPlaneArray ApplyEstimatedGain(const TMeasurementPlaneArray& planes, const TNoiseFit& fit) {
  TMeasurementPlaneArray out = planes;
  for (TMeasurementPlane& p : out)
    if (p.Enabled && p.Gain <= 0) {
      p.Gain = 1.0 / fit.B;
      p.ReadNoise = std::sqrt(fit.A) / fit.B;
    }
  return out;
}

// Prepares the enabled planes as a fit with the background model would, then leaves the estimate
// to NoiseFromImageDifferences. No wavefront is needed, so it can run before the first fit.
TNoiseFit EstimateNoiseFromDifferences(const TMeasurementPlaneArray& planes, const TPupilModel& pupil,
                                       const TDiffractionOptions& options) {
  (void)options;
  TNoiseFit fit;
  fit.Source = "image differences";
  TObjectiveOptions objective;
  DefaultObjectiveOptions(objective);
  objective.VarianceModel = static_cast<int>(TDiffractionVarianceModel::dvmBackground);
  TPreparedPlaneArray prepared;
  TPlaneGeometryArray geometries;
  TDoubleVector radii;
  try {
    for (std::size_t i = 0; i < planes.size(); ++i) {
      const TMeasurementPlane& p = planes[i];
      if (!p.Enabled) continue;
      TPlaneGeometry g;
      PlaneGeometryFromPlane(g, p);
      double cx = 0, cy = 0;
      // One missing coordinate is enough to replace both, so the centre never mixes an entered
      // value with a measured one. If no rough centre is found, the geometry stays as it was.
      if ((!IsFiniteValue(p.CenterX) || !IsFiniteValue(p.CenterY)) && RoughStarCentre(p.Image, cx, cy)) {
        g.CenterX = cx;
        g.CenterY = cy;
      }
      // The smaller pitch gives the larger radius in pixels when the pixels are not square.
      const double pitch = std::min(g.PitchXUm, g.PitchYUm);
      const double exclusion = BackgroundExclusionRadius(pupil.DiameterMm, pupil.FocalLengthMm,
                                                         PlaneWavelength(p, pupil), g.PositionMm, pitch);
      prepared.push_back(PreparePlane(p, g, exclusion, objective, TDoubleImage()));
      // Disabled planes are skipped, so the position in this array can differ from the index in
      // the caller's array, which is kept here.
      prepared.back().PlaneIndex = static_cast<int>(i);
      geometries.push_back(g);
      // Geometric radius of the defocused disc in pixels. At 5 mm from focus, diameter 200, focal
      // length 1000 and pitch 5 um it is 0.5 mm, or 100 px. The three arrays grow together and
      // must stay in step.
      radii.push_back(std::fabs(g.PositionMm) * pupil.DiameterMm / (2 * pupil.FocalLengthMm) * 1000 / pitch);
    }
  } catch (const EDiffractionCancelled&) {
    // A cancel has to reach the caller; other standard exceptions only become the verdict, because
    // this estimate is not needed for the result.
    throw;
  } catch (const std::exception& e) {
    fit.Verdict = e.what();
    return fit;
  }
  return NoiseFromImageDifferences(prepared, geometries, radii, pupil.Obstruction);
}

// The gain is 1 / B, so its error is SigmaB / B^2: B = 0.5 with SigmaB = 0.01 reads as 2.000 +-
// 0.040 e/ADU.
std::string NoiseFitText(const TNoiseFit& f) {
  if (!f.Valid) return Fmt("%s: not usable (%s)", f.Source, f.Verdict);
  std::string s = Fmt("%s: gain %s +- %s e/ADU, background noise %s e (%s ADU), %d samples in %d bins up to %s ADU",
                      f.Source, FormatFloat("0.000", 1.0 / f.B), FormatFloat("0.000", f.SigmaB / (f.B * f.B)),
                      FormatFloat("0.00", std::sqrt(f.A) / f.B), FormatFloat("0.00", std::sqrt(f.A)), f.SampleCount,
                      f.BinCount, FormatFloat("0", f.MaxLevel));
  // C belongs to a variance term that grows with the square of the level, so its root is a
  // fraction of the signal: C = 0.0004 is 2 %.
  if (f.C > 0)
    s += Fmt(", excess noise %s %% of the signal (C %s)", FormatFloat("0.0#", 100 * std::sqrt(f.C)),
             FormatFloat("0.##E+00", f.C));
  return s;
}

// Decides whether another fit is worthwhile. The slope B may move by 5 % and the offset A by 15 %
// without one; B going from 0.50 to 0.53 is 6 % and asks for a refit.
bool NoiseFitChanged(const TNoiseFit& current, const TNoiseFit& next) {
  if (std::fabs(next.B / current.B - 1) > 0.05) return true;
  return std::fabs(next.A / current.A - 1) > 0.15;
}

// Fits once if the gain is not needed, not missing or not to be estimated. Otherwise a
// background-noise fit supplies residuals, the gain is read from them, and one or two refits use
// it. When the residuals give no valid noise fit, the background-noise result stands and a warning
// asks for the gain.
void NoiseModelPasses(TWavefrontResult& result, const TMeasurementPlaneArray& planes, const TPupilModel& pupil,
                      const TDiffractionOptions& options, TDiffractionDiagnostics& diagnostics) {
  const int withoutGain = CountPlanesWithoutGain(planes);
  if (!(options.EstimateGain && UsesGainModel(options) && withoutGain >= 1)) {
    RunJointFit(result, planes, pupil, options, diagnostics);
    return;
  }
  const TClock::time_point started = TClock::now();
  // Serves as an independent comparison in the report; the gain used below comes from the fit
  // residuals.
  const TNoiseFit diff = EstimateNoiseFromDifferences(planes, pupil, options);

  TDiffractionOptions l = options;
  // This first fit must not depend on the unknown gain, so variance model and criterion are both
  // switched back. Leave-one-out is put off until the final noise model is known.
  l.Variance = TDiffractionVarianceModel::dvmBackground;
  l.Criterion = 0;
  l.LeaveOneOut = false;
  TDiffractionDiagnostics d1;
  RunJointFit(result, planes, pupil, l, d1);
  // Evaluations and the start description are saved now, because the refits report their own.
  int evals = d1.Evaluations;
  const std::string firstStart = d1.StartMethod;
  const double firstAstig = d1.StartAstigmatismNm;
  TNoiseFit next = d1.NoiseFromResiduals;
  std::string fitsText = "fit 1 (background noise): " + NoiseFitText(next);

  if (!next.Valid) {
    // With no gain to be had this model is final, so the leave-one-out run postponed above is made
    // up for here, starting from the solution just found.
    if (options.LeaveOneOut) {
      l.LeaveOneOut = true;
      PrepareRefit(l, d1, options, pupil);
      // The refit starts from given coefficients, so the astigmatism of the original start is
      // passed along separately; NaN means there is none.
      if (!std::isnan(firstAstig)) l.GivenAstigmatismNm = firstAstig;
      RunJointFit(result, planes, pupil, l, d1);
      evals += d1.Evaluations;
    }
    diagnostics = d1;
    // d1 counts just its last fit, so the sum over the fits replaces it.
    diagnostics.Evaluations = evals;
    diagnostics.NoiseFromDifferences = diff;
    diagnostics.EstimatedGain = kNaN;
    diagnostics.EstimatedBackgroundNoise = kNaN;
    diagnostics.NoiseText = "gain not entered and not estimable - " + fitsText + "; " + NoiseFitText(diff) +
                            "; background noise model used";
    AppendNote(diagnostics.Warnings, "gain could not be estimated (" + next.Verdict +
                                         "): background noise only - enter the gain of the camera");
    diagnostics.ElapsedMs = MsSince(started);
    return;
  }

  TNoiseFit current = next;
  int pass = 1;
  for (;;) {
    // Back to the caller's options, which restores the variance model, criterion and leave-one-out
    // changed for the first fit.
    l = options;
    PrepareRefit(l, d1, options, pupil);
    if (!std::isnan(firstAstig)) l.GivenAstigmatismNm = firstAstig;
    // The estimate is applied to the original planes each time. Planes filled in by an earlier
    // pass would already have a positive gain, and the newer estimate would be ignored.
    RunJointFit(result, ApplyEstimatedGain(planes, current), pupil, l, diagnostics);
    evals += diagnostics.Evaluations;
    fitsText += Fmt("; fit %d (gain %s e/ADU): %s", pass + 1, FormatFloat("0.000", 1.0 / current.B),
                    NoiseFitText(diagnostics.NoiseFromResiduals));
    next = diagnostics.NoiseFromResiduals;
    // At most one repetition: the new residuals must give a valid fit that differs clearly from
    // the gain just used. Without the test on pass, two estimates could alternate endlessly.
    if (next.Valid && NoiseFitChanged(current, next) && pass == 1) {
      // The third fit must start from the second one, so d1 moves on before PrepareRefit reads it
      // again.
      d1 = diagnostics;
      current = next;
      pass = 2;
      continue;
    }
    break;
  }
  diagnostics.Evaluations = evals;
  // pass counts the fits with an estimated gain, so pass + 1 includes the background-noise fit: 2
  // or 3 in total.
  diagnostics.StartMethod = Fmt("%d fits with the estimated noise, the first from %s", pass + 1, firstStart);
  diagnostics.StartAstigmatismNm = firstAstig;
  diagnostics.NoiseFromDifferences = diff;
  diagnostics.GainEstimated = true;
  // current is the estimate the final fit was made with; next comes from the residuals of that fit
  // and may differ slightly.
  diagnostics.EstimatedGain = 1.0 / current.B;
  diagnostics.EstimatedBackgroundNoise = std::sqrt(current.A) / current.B;
  diagnostics.NoiseText = Fmt(
      "gain estimated from the fit residuals for %d plane(s) without an entered gain: %s +- %s e/ADU, background "
      "noise %s e; %s; %s",
      withoutGain, FormatFloat("0.000", diagnostics.EstimatedGain),
      FormatFloat("0.000", current.SigmaB / (current.B * current.B)),
      FormatFloat("0.00", diagnostics.EstimatedBackgroundNoise), fitsText, NoiseFitText(diff) + " (diagnostic only)");
  // Warns from 2 % of the signal upwards: C = 0.0009 is 3 % and is reported, C = 0.0001 is 1 % and
  // is not.
  if (next.Valid && next.C > 0 && std::sqrt(next.C) > 0.02)
    AppendNote(diagnostics.Warnings,
               Fmt("residual noise grows faster than photon noise (excess %s %% of the signal: seeing / "
                   "scintillation, flat field or model error)",
                   FormatFloat("0.0", 100 * std::sqrt(next.C))));
  diagnostics.ElapsedMs = MsSince(started);
}

// ---- Reliability check ----------------------------------------------------

bool OnePlaneDominates(const TDiffractionDiagnostics& d) {
  bool any = false;
  double lo = 0, hi = 0;
  for (const TPlaneDiagnostics& p : d.Planes) {
    const double c = p.ChiSquarePerDof;
    if (p.ZMm == 0 || std::isnan(c) || !(c > 0)) continue;
    if (!any) {
      lo = hi = c;
      any = true;
    } else {
      lo = std::min(lo, c);
      hi = std::max(hi, c);
    }
  }
  return any && hi > 100 && hi > 10 * lo;
}

// Adds both astigmatism terms in quadrature, so the value does not depend on the orientation: 30
// and 40 nm give 50 nm.
double AstigmatismMagnitude(const TDiffractionDiagnostics& d) {
  const std::size_t count = std::min({d.CoefficientsNm.size(), d.ZernikeN.size(), d.ZernikeM.size()});
  double s = 0;
  for (std::size_t k = 0; k < count; ++k)
    if (d.ZernikeN[k] == 2 && (d.ZernikeM[k] == 2 || d.ZernikeM[k] == -2))
      s += d.CoefficientsNm[k] * d.CoefficientsNm[k];
  return std::sqrt(s);
}

// Refits twice, with the planes on one side of focus weighted three times as much, and measures
// how far the wavefront moves. If the model describes both sides, the weights should matter
// little. The refits write to local objects, so the finished result and coefficients stay
// untouched.
void ReliabilityCheck(const TMeasurementPlaneArray& planes, const TPupilModel& pupil,
                      const TDiffractionOptions& options, TDiffractionDiagnostics& diagnostics) {
  int neg = 0, pos = 0;
  for (const TMeasurementPlane& p : planes) {
    if (!p.Enabled || !p.PositionKnown) continue;
    if (p.PositionMm < 0) ++neg;
    if (p.PositionMm > 0) ++pos;
  }
  // With planes on one side only there is nothing to play off against each other, and without user
  // weights the factor 3 would have no effect.
  if (neg == 0 || pos == 0 || !options.UserWeights || options.PositionMode == 1) {
    diagnostics.Reliability = "not available (needs known positions on both sides of the focus and user weights)";
    return;
  }
  TDiffractionOptions l = options;
  l.LeaveOneOut = false;
  l.Start = TDiffractionInitialization::dinGiven;
  l.StartCoefficients = diagnostics.CoefficientsNm;
  l.StartShifts = FittedShifts(diagnostics);
  if (!std::isnan(diagnostics.StartAstigmatismNm)) l.GivenAstigmatismNm = diagnostics.StartAstigmatismNm;
  // The noise model the result was fitted with is known: each refit is one
  // fit with it (what the weights alone change), not the noise estimation's
  // fits again.
  const bool knownGain = l.EstimateGain && diagnostics.GainEstimated && diagnostics.EstimatedGain > 0 &&
                         diagnostics.EstimatedBackgroundNoise > 0;
  // With estimation off, NoiseModelPasses goes straight to one joint fit; the gains it needs are
  // filled in below.
  if (knownGain) l.EstimateGain = false;
  double change[2] = {0, 0};
  for (int pass = 1; pass <= 2; ++pass) {
    ReportProgress(Fmt("reliability check: plane weights %d of 2 ...", pass));
    TMeasurementPlaneArray weighted = planes;
    for (TMeasurementPlane& p : weighted) {
      // Starts from a fresh copy of the planes in each pass, so the factor of the first pass does
      // not carry over into the second.
      if ((pass == 1 && p.PositionMm > 0) || (pass == 2 && p.PositionMm < 0)) p.Weight *= 3;
      if (knownGain && p.Enabled && p.Gain <= 0) {
        p.Gain = diagnostics.EstimatedGain;
        p.ReadNoise = diagnostics.EstimatedBackgroundNoise;
      }
    }
    TWavefrontResult r;
    TDiffractionDiagnostics d;
    NoiseModelPasses(r, weighted, pupil, l, d);
    const std::size_t count = std::min({d.CoefficientsNm.size(), diagnostics.CoefficientsNm.size(),
                                        diagnostics.ZernikeN.size(), diagnostics.ZernikeM.size()});
    double s = 0;
    for (std::size_t k = 0; k < count; ++k) {
      // Defocus is left out, so a mere shift of focus between the sides does not count. The other
      // differences add in quadrature: 3 and 4 nm give 5 nm.
      if (diagnostics.ZernikeN[k] == 2 && diagnostics.ZernikeM[k] == 0) continue;
      const double dc = d.CoefficientsNm[k] - diagnostics.CoefficientsNm[k];
      s += dc * dc;
    }
    change[pass - 1] = std::sqrt(s);
  }
  ApplyReliabilityVerdict(diagnostics, change[0], change[1], options.Variance);
}

void ApplyReliabilityVerdict(TDiffractionDiagnostics& diagnostics, double changeBeyondFocus, double changeInsideFocus,
                             TDiffractionVarianceModel variance) {
  // The worse direction decides: changes of 3.2 and 7.1 nm count as 7.1 and give "caution". The
  // limits 5 and 10 belong to the milder verdict.
  const double c = std::max(changeBeyondFocus, changeInsideFocus);
  diagnostics.ReliabilityChangeNm = c;
  std::string verdict;
  // Tested first, because a small change proves little when one plane outweighs the others
  // whatever the weights. The balanced variance model is exempt.
  if (OnePlaneDominates(diagnostics) && variance != TDiffractionVarianceModel::dvmBalanced)
    verdict = "NOT CONCLUSIVE, one plane dominates the criterion";
  else if (c <= 5)
    verdict = "reliable";
  else if (c <= 10)
    verdict = "caution";
  else
    verdict = "UNRELIABLE, use DM / SOR";
  const double a = AstigmatismMagnitude(diagnostics);
  const double s = std::isnan(diagnostics.StartAstigmatismNm) ? 0.0 : diagnostics.StartAstigmatismNm;
  const double e = diagnostics.CommonElongation;
  // Needs elongated discs and astigmatism that grew by more than 5 nm over the start. Elongation
  // 0.015 with 20 nm fitted from 12 nm qualifies. An unknown start counts as zero.
  const bool elongated = !std::isnan(e) && e > 0.01 && a - s > 5;
  // Only a "reliable" verdict is lowered; the others already tell the user to be careful.
  if (elongated && verdict == "reliable")
    verdict = Fmt("caution, discs elongated by %s %% with fitted astigmatism %s nm (SOR start %s nm): rough surface / "
                  "caustics or blur may be fitted as astigmatism - compare with DM / SOR",
                  FormatFloat("0.0", 100 * e), FormatFloat("0.0", a), FormatFloat("0.0", s));
  diagnostics.Reliability =
      Fmt("weights x 3 of z > 0 / z < 0 change the wavefront by %s / %s nm RMS (without Z(2,0)): %s",
          FormatFloat("0.0", changeBeyondFocus), FormatFloat("0.0", changeInsideFocus), verdict);
  if (c > 10)
    AppendNote(diagnostics.Warnings, "RESULT UNRELIABLE, use DM / SOR: " + diagnostics.Reliability);
  else if (c > 5 || verdict.find("NOT CONCL") != std::string::npos || elongated)
    AppendNote(diagnostics.Warnings, "reliability: " + diagnostics.Reliability);
}

// ---- Reconstruction pipeline ----------------------------------------------

bool MaskEdgeDefectsInPlanes(TMeasurementPlaneArray& planes, const TDiffractionDiagnostics& d) {
  const std::size_t p = d.Planes.size();
  const std::size_t n = d.EdgeDefectX.size();
  if (n == 0 || d.EdgeDefectImageXY.size() != 2 * p * n) return false;
  for (std::size_t i = 0; i < p; ++i) {
    if (i >= d.EdgeDefectPlaneRadius.size()) break;
    const double g = d.EdgeDefectPlaneRadius[i];
    if (!(g > 0)) continue;
    // Diagnostics entries are not in step with the planes array, so the stored index leads back to
    // the source plane.
    const int index = d.Planes[i].PlaneIndex;
    if (index < 0 || U(index) >= planes.size()) continue;
    TMeasurementPlane& plane = planes[U(index)];
    const int w = plane.Image.Width(), h = plane.Image.Height();
    TByteMask mask(w, h, 1);
    const bool hadMask = !plane.ValidMask.Empty();
    // An existing mask of the same size is kept and only extended. Otherwise the mask starts with
    // every pixel valid.
    if (hadMask && plane.ValidMask.Width() == w && plane.ValidMask.Height() == h)
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) mask[y][x] = plane.ValidMask[y][x] != 0 ? 1 : 0;
    for (std::size_t j = 0; j < n; ++j) {
      // Pairs are grouped by defect, then by plane. With p = 3, defect 1 and plane 2 use elements
      // 10 and 11.
      const double u = d.EdgeDefectImageXY[2 * (j * p + i)];
      const double v = d.EdgeDefectImageXY[2 * (j * p + i) + 1];
      if (!std::isfinite(u) || !std::isfinite(v)) continue;
      // The box is clipped to the image: v = 2, g = 5 and h = 100 give rows 0 to 7. A defect
      // wholly outside yields an empty range and masks nothing.
      const int y0 = std::max(0, static_cast<int>(std::floor(std::max(v - g, -1.0))));
      const int y1 = std::min(h - 1, static_cast<int>(std::ceil(std::min(v + g, static_cast<double>(h)))));
      const int x0 = std::max(0, static_cast<int>(std::floor(std::max(u - g, -1.0))));
      const int x1 = std::min(w - 1, static_cast<int>(std::ceil(std::min(u + g, static_cast<double>(w)))));
      for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x)
          if ((y - v) * (y - v) + (x - u) * (x - u) <= g * g) mask[y][x] = 0;
    }
    plane.ValidMask = std::move(mask);
  }
  return true;
}

namespace {

// Positions only checked (not scaled, not fitted) are checked once more
// against the discs the fitted wavefront forms at them. The wavefront moves the
// disc edges itself (a focus offset or spherical aberration makes INTRA smaller
// and EXTRA larger, by several per cent on small discs), so the discs of a flat
// wavefront differ from the data of exactly known positions; what remains with
// the fitted wavefront is what the positions do not explain. The first check
// stands when this one cannot be made.
void CheckDiscsWithTheFit(const TMeasurementPlaneArray& planes, const TPupilModel& fittedPupil,
                          const TDiffractionOptions& w, const TDiffractionDiagnostics& diagnostics,
                          TDoubleVector& dataRadius, TDoubleVector& modelRadius, TDoubleVector& discScale,
                          std::string& detail, std::string& warning) {
  // Applies only to positions that were checked and left as entered.
  if (w.DiscScale != 1 || w.PositionMode == 1 || w.FitPlanePositions || diagnostics.CoefficientsNm.empty()) return;
  bool compared = false;
  // Without one finite model radius the first check compared nothing, and repeating it would gain
  // nothing.
  for (double r : modelRadius) compared = compared || std::isfinite(r);
  if (!compared) return;
  TDiffractionOptions fitted = w;
  fitted.RemeasureCoefficients = diagnostics.CoefficientsNm;
  TMeasurementPlaneArray unused;
  // Results go to local variables first, so a failure halfway leaves the first check complete.
  TDoubleVector data, model, scale;
  std::string text, note;
  ReportProgress("checking the plane positions against the discs of the fit ...");
  try {
    if (!CheckPositionsAgainstDiscs(planes, fittedPupil, fitted, unused, data, model, scale, text, note)) return;
  } catch (const EDiffractionCancelled&) {
    throw;
  } catch (const std::exception&) {
    return;
  }
  dataRadius = std::move(data);
  modelRadius = std::move(model);
  discScale = std::move(scale);
  detail = text + " (model discs of the fitted wavefront)";
  warning = note;
}

}  // namespace

void Reconstruct(TWavefrontResult& result, const TMeasurementPlaneArray& planes, const TPupilModel& pupil,
                 const TDiffractionOptions& options, TDiffractionDiagnostics& diagnostics) {
  Reconstruct(result, planes, pupil, options, diagnostics, TReconstructionDiscarded());
}

void Reconstruct(TWavefrontResult& result, const TMeasurementPlaneArray& planes, const TPupilModel& pupil,
                 const TDiffractionOptions& options, TDiffractionDiagnostics& diagnostics,
                 const TReconstructionDiscarded& discarded) {
  // options stays as the caller gave it; w is the copy that the stages adjust and that later fits
  // inherit.
  const TClock::time_point started = TClock::now();
  TDiffractionOptions w = options;
  w.PositionsRescaled = false;
  std::string positionsPrefix;
  // Scaling the positions and fitting them would both correct the same quantity, so scaling (2) is
  // reduced to checking (1).
  if (w.DiscScale == 2 && (w.PositionMode == 1 || w.FitPlanePositions)) {
    w.DiscScale = 1;
    positionsPrefix =
        "positions from the discs not applied (unknown focus offset / position corrections fit the positions "
        "themselves) - only checked; ";
  }

  // Positions against the discs: the only guarded step.
  TMeasurementPlaneArray working;
  TDoubleVector dataRadius, modelRadius, discScale;
  std::string positionsDetail, positionsWarning;
  if (w.DiscScale != 0) {
    ReportProgress("checking the plane positions against the discs ...");
    try {
      CheckPositionsAgainstDiscs(planes, pupil, w, working, dataRadius, modelRadius, discScale, positionsDetail,
                                 positionsWarning);
    } catch (const EDiffractionCancelled&) {
      throw;
    } catch (const std::exception& e) {
      // A failed check must not stop the reconstruction: the entered positions are used, and the
      // empty radius list makes the final loop report NaN radii and a scale of 1.
      working = planes;
      dataRadius.clear();
      positionsDetail = std::string("not checked (") + e.what() + ")";
      positionsWarning.clear();
    }
    if (w.DiscScale == 2)
      for (double f : discScale)
        if (!(f == 1)) w.PositionsRescaled = true;
  } else {
    working = planes;
  }

  TPupilModel workingPupil;
  TDiscPupilMeasurement measured;
  MeasurePupilFromDiscs(working, pupil, w, workingPupil, measured);
  ProfileLog("pupil measured, first fit");

  NoiseModelPasses(result, working, workingPupil, w, diagnostics);
  const std::string firstStartMethod = diagnostics.StartMethod;
  const double firstStartAstig = diagnostics.StartAstigmatismNm;
  int accumulated = 0;
  // Warm passes are off with an unknown focus offset; unlike PrepareRefit, the step below does not
  // carry that offset into the defocus term.
  const bool warm = w.PositionMode != 1 && (w.WarmPasses || EnvString("RODDIER_MP_WARM") == "1");
  // Must run before each further fit, while diagnostics still describes the previous one. Fits of
  // 40, 25 and 30 evaluations leave 65 here, and the last 30 are added at the end.
  auto prepareNextPass = [&] {
    accumulated += diagnostics.Evaluations;
    if (warm) {
      w.Start = TDiffractionInitialization::dinGiven;
      w.StartCoefficients = diagnostics.CoefficientsNm;
      if (!std::isnan(firstStartAstig)) w.GivenAstigmatismNm = firstStartAstig;
    }
  };

  // Second pass with the measured pupil (re-measured with the fitted wavefront,
  // edge defects masked).
  std::string edgeText;
  if (options.RemeasureWithFit || options.MaskEdgeDefects) {
    bool second = options.RemeasureWithFit;
    // Saved because the second pass writes its own edge defect text, found on images that are
    // already masked.
    edgeText = diagnostics.EdgeDefects;
    if (options.MaskEdgeDefects) {
      if (MaskEdgeDefectsInPlanes(working, diagnostics)) {
        second = true;
        edgeText += " - masked";
        w.EdgeDefectAngles.clear();
        for (std::size_t k = 0; k < diagnostics.EdgeDefectX.size() && k < diagnostics.EdgeDefectY.size(); ++k)
          w.EdgeDefectAngles.push_back(std::atan2(diagnostics.EdgeDefectY[k], diagnostics.EdgeDefectX[k]));
      }
    } else if (!edgeText.empty()) {
      edgeText += " (not masked)";
    }
    // Has to be set before the pupil is measured again, so that the discs are compared with the
    // fitted wavefront.
    if (options.RemeasureWithFit) w.RemeasureCoefficients = diagnostics.CoefficientsNm;
    if (second) {
      MeasurePupilFromDiscs(working, pupil, w, workingPupil, measured);
      ReportProgress("second pass with the measured pupil ...");
      prepareNextPass();
      NoiseModelPasses(result, working, workingPupil, w, diagnostics);
    }
  }

  // Pupil amplitude from the even residual.
  std::string ampText;
  if (options.AmplitudeFromResiduals && !options.FitPupilAmplitude) {
    // Stays as the final text if the fit delivers no even amplitude terms.
    ampText = "not available (needs defocused discs on both sides of the focus)";
    double edgeDef = 0;
    for (std::size_t k = 0; k + 1 < workingPupil.EdgeDeformation.size(); k += 2)
      edgeDef = std::max(edgeDef, std::hypot(workingPupil.EdgeDeformation[k], workingPupil.EdgeDeformation[k + 1]));
    for (int pass = 1; pass <= 3; ++pass) {
      if (diagnostics.EvenAmplitudeCoefficients.empty()) break;
      // With a clearly deformed pupil edge the terms with |m| >= 2 are dropped, so they neither
      // count in the RMS nor enter the pupil. A pair of 0.012 and 0.016 has length 0.02 and
      // triggers this.
      if (edgeDef > 0.015)
        for (std::size_t k = 0; k < diagnostics.EvenAmplitudeCoefficients.size(); ++k)
          if (k < diagnostics.EvenAmplitudeM.size() && std::abs(diagnostics.EvenAmplitudeM[k]) >= 2)
            diagnostics.EvenAmplitudeCoefficients[k] = 0;
      const double r = std::sqrt(SquareSum(diagnostics.EvenAmplitudeCoefficients));
      if (pass == 1)
        ampText = Fmt("even residual %s %% (log-amplitude RMS), not applied", FormatFloat("0.00", 100 * r));
      // Below 0.2 % the remaining residual is not worth another fit.
      if (r < 0.002) break;
      TPupilModel base = workingPupil;
      // The first correction brings its own (n,m) list; later ones are residuals on top of the
      // applied terms and are added one by one.
      if (base.LogAmplitudeCoefficients.empty()) {
        base.LogAmplitudeN = diagnostics.EvenAmplitudeN;
        base.LogAmplitudeM = diagnostics.EvenAmplitudeM;
        base.LogAmplitudeCoefficients = diagnostics.EvenAmplitudeCoefficients;
      } else {
        for (std::size_t k = 0;
             k < base.LogAmplitudeCoefficients.size() && k < diagnostics.EvenAmplitudeCoefficients.size(); ++k)
          base.LogAmplitudeCoefficients[k] =
              workingPupil.LogAmplitudeCoefficients[k] + diagnostics.EvenAmplitudeCoefficients[k];
      }
      const double t = std::sqrt(SquareSum(base.LogAmplitudeCoefficients));
      // Tests the accumulated total, not the last step. On a stop, the pupil and the result of the
      // previous pass remain in force.
      if (t > 0.3) {
        ampText = Fmt("log-amplitude RMS %s implausible, further correction not applied", FormatFloat("0.000", t));
        break;
      }
      ReportProgress(Fmt("pupil amplitude from the even residual, pass %d ...", pass));
      TPupilModel rebuilt;
      BuildPupilGrid(rebuilt, base, workingPupil.Samples, 1);
      workingPupil = std::move(rebuilt);
      // Intensity is amplitude squared, so its logarithm is twice as large: 0.02 in log-amplitude
      // is about 4 % in intensity.
      ampText = Fmt("log-amplitude RMS %s (intensity RMS ~%s %%), %d pass(es):", FormatFloat("0.000", t),
                    FormatFloat("0.0", 200 * t), pass);
      for (std::size_t k = 0; k < workingPupil.LogAmplitudeCoefficients.size(); ++k)
        ampText += Fmt(" (%d,%d)=%s", k < workingPupil.LogAmplitudeN.size() ? workingPupil.LogAmplitudeN[k] : 0,
                       k < workingPupil.LogAmplitudeM.size() ? workingPupil.LogAmplitudeM[k] : 0,
                       FormatFloat("0.000", workingPupil.LogAmplitudeCoefficients[k]));
      prepareNextPass();
      NoiseModelPasses(result, working, workingPupil, w, diagnostics);
    }
  }

  diagnostics.Evaluations += accumulated;
  // True only if a warm pass replaced the start; the text then names the original start as well.
  if (w.Start != options.Start) {
    diagnostics.StartMethod = firstStartMethod + "; further passes from the previous solution";
    diagnostics.StartAstigmatismNm = firstStartAstig;
  }
  CheckDiscsWithTheFit(planes, workingPupil, w, diagnostics, dataRadius, modelRadius, discScale, positionsDetail,
                       positionsWarning);
  diagnostics.ReliabilityChangeNm = kNaN;
  diagnostics.Reliability.clear();
  // The callback sees the finished diagnostics and can spare the extra fits for a result the
  // caller will drop. The check gets the final planes, pupil and options, so the weights are what
  // differs.
  if (options.WeightCheck && !(discarded && discarded(diagnostics)))
    ReliabilityCheck(working, workingPupil, w, diagnostics);
  ProfileLog("reconstruction done");

  diagnostics.AmplitudeFromResidualText = ampText;
  diagnostics.ObstructionOffsetText = measured.OffsetText;
  if (!edgeText.empty()) diagnostics.EdgeDefects = edgeText;
  if (!measured.OffsetWarning.empty()) AppendNote(diagnostics.Warnings, measured.OffsetWarning);
  diagnostics.PupilEdgeFromDiscsText = measured.EdgeShapeText;
  if (!measured.EdgeShapeWarning.empty()) AppendNote(diagnostics.Warnings, measured.EdgeShapeWarning);
  diagnostics.PositionsVsDiscs = positionsPrefix + positionsDetail;
  diagnostics.ObstructionFromDiscsText = measured.ObstructionText;
  diagnostics.ObstructionUsed = workingPupil.Obstruction;
  if (!positionsWarning.empty()) AppendNote(diagnostics.Warnings, positionsWarning);
  if (!measured.ObstructionWarning.empty()) AppendNote(diagnostics.Warnings, measured.ObstructionWarning);

  for (TPlaneDiagnostics& p : diagnostics.Planes) {
    const int k = p.PlaneIndex;
    // The radius lists are indexed by source plane, hence PlaneIndex and not the loop position.
    if (k >= 0 && U(k) < dataRadius.size()) {
      p.DiscRadiusDataPx = dataRadius[U(k)];
      p.DiscRadiusModelPx = U(k) < modelRadius.size() ? modelRadius[U(k)] : kNaN;
      p.DiscScaleFactor = U(k) < discScale.size() ? discScale[U(k)] : 1.0;
    } else {
      p.DiscRadiusDataPx = kNaN;
      p.DiscRadiusModelPx = kNaN;
      p.DiscScaleFactor = 1.0;
    }
  }
  // Covers the whole run, replacing the time of the last noise-model pass.
  diagnostics.ElapsedMs = MsSince(started);
}
