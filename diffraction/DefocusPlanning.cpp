/*
 * Turns a telescope, camera and defocus in waves into lengths, pixel sizes, attenuation figures
 * and graded advice. PlanDefocus validates the input, fills the numeric fields in dependency
 * order, then adds the messages and the grid note for the chosen method. The grid helpers read the
 * plan filled so far, so they must run after the focal ratio, defocus, disc and image size are
 * set. Each message can raise the severity, and the closing verdict depends on it, so that verdict
 * has to come last.
 */
#include "diffraction/DefocusPlanning.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "diffraction/DiffractionPropagation.h"
#include "diffraction/RoddierDm.h"
#include "imaging/TextFormat.h"
#include "roddier/RoddierCore_Advanced.h"

// Indexed by the value of TDefocusMethod, so the order here must follow the enum: SOR 0, DM 1,
// multi-plane 2.
const char* const DefocusMethodNames[3] = {"SOR (TIE, solution A)", "DM (diffraction model of a pair)",
                                           "Multi-plane diffraction"};

namespace {

// Serves both as the warning threshold and as the floor of W020ForOrder. At 15 waves the edge blur
// is 1 / sqrt(30), about 18 % of the disc radius.
constexpr double kMinW020 = 15.0;
// Largest F_n at which an order counts as not attenuated. The divisor 6.4 in PlanDefocus is 32
// times this value, so the two must change together.
constexpr double kAttenuationLimit = 0.2;
constexpr double kDiscBest0 = 200.0;
constexpr double kDiscBest1 = 300.0;
constexpr double kDiscMin = 150.0;

// The disc plus 25 % plus 12 px on each side.
int ImageSizeForDisc(double discPx) { return 2 * static_cast<int>(std::ceil(std::max(0.0, discPx) * 1.25 * 0.5)) + 25; }

// The factor 1e-6 turns nanometres into millimetres. For N = 10, 550 nm and 20 waves: 8 * 100 *
// 0.00055 * 20 = 8.8 mm on one side of focus.
double DefocusMmForW020(const TDefocusPlanInput& input, double n, double w020) {
  return 8.0 * n * n * input.WavelengthNm * 1e-6 * w020;
}

// Grade 0 adds plain text, 1 a note, 2 a warning. Severity keeps the highest grade, so a later,
// milder message cannot lower it.
void AddPlanMessage(TDefocusPlan& plan, int grade, const std::string& text) {
  plan.Messages.push_back(grade == 1 ? "Note: " + text : grade == 2 ? "Warning: " + text : text);
  plan.Severity = std::max(plan.Severity, grade);
}

std::string Validate(const TDefocusPlanInput& in) {
  // Written so that NaN fails every check.
  if (!(in.ApertureMm > 0)) return "Aperture must be greater than zero.";
  if (!(in.FocalLengthMm > 0)) return "Focal length must be greater than zero.";
  if (!(in.PixelSizeUm > 0)) return "Pixel size must be greater than zero.";
  if (!(in.Binning > 0)) return "Binning must be greater than zero.";
  if (!(in.WavelengthNm > 0)) return "Wavelength must be greater than zero.";
  // Infinity passes the comparison with zero, so finiteness is tested as well.
  if (!(in.W020Waves > 0) || !std::isfinite(in.W020Waves))
    return "The number of defocus waves must be greater than zero.";
  if (!IsOfferedZernikeOrder(in.ZernikeOrder))
    return Fmt("The Zernike order must be from %d to %d.", kMinZernikeOrder, kMaxZernikeOrder);
  // Zero is accepted and means no near planes. The near defocus must stay strictly below the outer
  // one, otherwise the plane positions would coincide or change order. The other methods ignore
  // this field.
  if (in.Method == TDefocusMethod::dfmMultiPlane && !(in.NearW020Waves >= 0 && in.NearW020Waves < in.W020Waves))
    return "The near-focus defocus must be from 0 to less than the outer defocus.";
  if (in.ImageSizePx < 0) return "The image size must not be negative.";
  return {};
}

// Asks the DM planner for the grid that the planned images would need. ImageSizePx, the disc and
// the defocus must already be in the plan, because they are copied from it into the planner's
// structures.
void PlanDmGridNote(const TDefocusPlanInput& in, TDefocusPlan& plan) {
  TInstrumentParams instrument;
  instrument.ApertureMm = in.ApertureMm;
  instrument.FocalLengthMm = in.FocalLengthMm;
  instrument.PixelSizeUm = in.PixelSizeUm;
  instrument.Binning = in.Binning;
  instrument.WavelengthNm = in.WavelengthNm;
  instrument.DefocusMm = plan.OneSidedDefocusMm;
  TPairGeometry geometry;
  geometry.FNumber = plan.FNumber;
  geometry.EffectivePixelUm = plan.EffectivePixelUm;
  geometry.DiscRadiusPx = plan.DiscDiameterPx / 2.0;
  geometry.DiscDiameterPx = plan.DiscDiameterPx;
  geometry.DefocusMm = plan.OneSidedDefocusMm;
  TAdvancedOptions options;
  DefaultAdvancedOptions(options);
  // The precise profile is requested first; the planner reports through the fallback flag when it
  // had to use the fast one.
  options.GridProfile = TAdvancedGridProfile::agpPrecise;
  std::string error, label;
  int grid = 0, preciseGrid = 0;
  double pupilStepMm = 0.0;
  bool fallback = false;
  try {
    PlanDmFftGrid(error, plan.ImageSizePx, plan.ImageSizePx, instrument, geometry, options, grid, preciseGrid,
                  pupilStepMm, label, fallback);
  } catch (const std::exception& e) {
    // The planner reports and never raises; should it still, the grid does not fit.
    error = e.what();
  }
  // A grid that does not fit is a warning, not a failure: PlanDefocus still returns true, with
  // grid size 0 and the reason among the messages.
  if (!error.empty()) {
    plan.DmGridSize = 0;
    plan.GridNote = "DM FFT grid: does not fit (see the recommendation)";
    AddPlanMessage(plan, 2, "the DM grid does not fit: " + error);
    return;
  }
  plan.DmGridSize = grid;
  plan.GridNote = Fmt("DM FFT grid %d (%s), pupil step %s mm, image %d x %d px", grid, label,
                      FormatFloat("0.0000", pupilStepMm), plan.ImageSizePx, plan.ImageSizePx);
  if (fallback)
    AddPlanMessage(plan, 1,
                   Fmt("the precise DM grid %d exceeds %d - the fast profile is used; a smaller image crop keeps the "
                       "precise grid",
                       preciseGrid, kDmAutoGridLimit));
}

// Builds the same planes that MultiPlanePlanningPlanes gives to callers, so the grid reported here
// belongs to exactly that geometry. Failure is handled as for DM: size 0 and a warning.
void PlanMultiPlaneGridNote(const TDefocusPlanInput& in, TDefocusPlan& plan) {
  const TPlaneGeometryArray planes = MultiPlanePlanningPlanes(in, plan);
  TPropagationOptions options;
  DefaultPropagationOptions(options);
  TPropagationPlan propagation;
  std::string reason;
  bool ok = false;
  try {
    ok = BuildPropagationPlan(in.ApertureMm, in.FocalLengthMm, in.WavelengthNm, planes, options, propagation, reason);
  } catch (const std::exception& e) {
    // The plan reports and never raises; should it still, the grid does not fit.
    ok = false;
    reason = e.what();
  }
  if (ok) {
    plan.DmGridSize = propagation.FftSize;
    plan.GridNote = Fmt("Multi-plane FFT grid %d, pupil %d samples, %d planes", propagation.FftSize,
                        propagation.PupilSamples, static_cast<int>(planes.size()));
  } else {
    plan.DmGridSize = 0;
    plan.GridNote = "Multi-plane FFT grid: does not fit (see the recommendation)";
    AddPlanMessage(plan, 2, "the Multi-plane grid does not fit: " + reason);
  }
}

}  // namespace

TPlaneGeometryArray MultiPlanePlanningPlanes(const TDefocusPlanInput& in, const TDefocusPlan& plan) {
  const double dz = plan.OneSidedDefocusMm;
  std::vector<double> positions = {-dz, 0.0, dz};
  // A near defocus above zero gives five planes instead of three. Both lists run from the most
  // negative position to the most positive, with focus in the middle.
  if (plan.NearDefocusMm > 0) positions = {-dz, -plan.NearDefocusMm, 0.0, plan.NearDefocusMm, dz};
  TPlaneGeometryArray planes;
  for (double z : positions) {
    TPlaneGeometry g;
    // A given side applies to all planes; otherwise each plane is sized from its own disc, |z| /
    // (N * pixel in mm). With N = 10 and 4 um pixels, z = 8.8 mm gives 220 px and a side of 2 *
    // 138 + 25 = 301. At focus the disc is zero and the formula gives 25, so the minimum of 33
    // takes over.
    const int side =
        in.ImageSizePx >= 1
            ? in.ImageSizePx
            : std::max(33, ImageSizeForDisc(std::fabs(z) / (plan.FNumber * plan.EffectivePixelUm * 0.001)));
    g.Width = side;
    g.Height = side;
    g.PitchXUm = plan.EffectivePixelUm;
    g.PitchYUm = plan.EffectivePixelUm;
    // Pixel centres lie on whole indices counted from 0, so the centre of a 301 px side is index
    // 150.
    g.CenterX = (side - 1) / 2.0;
    g.CenterY = (side - 1) / 2.0;
    g.PositionMm = z;
    planes.push_back(g);
  }
  return planes;
}

bool PlanDefocus(const TDefocusPlanInput& input, TDefocusPlan& plan, std::string& errorText) {
  // Clearing first ensures that rejected input leaves no figures from an earlier plan.
  plan = TDefocusPlan{};
  errorText.clear();
  errorText = Validate(input);
  if (!errorText.empty()) return false;
  const bool multi = input.Method == TDefocusMethod::dfmMultiPlane;
  const int n = input.ZernikeOrder;
  const double w020 = input.W020Waves;
  TDefocusPlan& p = plan;
  p.FNumber = input.FocalLengthMm / input.ApertureMm;
  p.EffectivePixelUm = input.PixelSizeUm * input.Binning;
  p.LambdaNUm = input.WavelengthNm * 0.001 * p.FNumber;
  p.PixelPerLambdaN = p.EffectivePixelUm / p.LambdaNUm;
  p.OneSidedDefocusMm = DefocusMmForW020(input, p.FNumber, w020);
  p.TotalTravelMm = 2.0 * p.OneSidedDefocusMm;
  // Geometric disc dz / N, converted from millimetres to micrometres and then to pixels: 8.8 / 10
  // * 1000 / 4 = 220 px.
  p.DiscDiameterPx = p.OneSidedDefocusMm / p.FNumber * 1000.0 / p.EffectivePixelUm;
  p.EdgeBlurFraction = 1.0 / std::sqrt(2.0 * w020);
  p.EdgeBlurPx = p.EdgeBlurFraction * p.DiscDiameterPx / 2.0;
  p.AttenuationF = double(n) * n / (32.0 * w020);
  // Up to the limit the order counts as fully kept; beyond it a straight line applies, held at
  // zero for large F. Order 12 at 20 waves has F = 144 / 640 = 0.225 and a factor of 0.67.
  p.AttenuationFactor = p.AttenuationF <= kAttenuationLimit ? 1.0 : std::max(0.0, 0.85 - 0.8 * p.AttenuationF);
  // Solves F_n = 0.2 for W020, which gives n^2 / 6.4. Order 12 needs 22.5 waves; up to order 9 the
  // floor of 15 decides.
  p.W020ForOrder = std::max(kMinW020, double(n) * n / 6.4);
  // The larger of two demands: the waves for the order and the waves that give a 200 px disc. With
  // 4 um pixels, N = 10 and 550 nm the disc needs 800 / 44 = 18.2 waves, so order 12 still decides
  // with 22.5.
  p.SuggestedW020 =
      std::max(p.W020ForOrder, kDiscBest0 * p.EffectivePixelUm / (8.0 * p.FNumber * input.WavelengthNm * 0.001));
  // For the pair methods NearDefocusMm stays zero, which MultiPlanePlanningPlanes reads as no near
  // planes.
  if (multi) {
    p.NearDefocusMm = DefocusMmForW020(input, p.FNumber, input.NearW020Waves);
    p.NearDiscPx = p.NearDefocusMm / p.FNumber * 1000.0 / p.EffectivePixelUm;
  }
  p.ImageSizePx = input.ImageSizePx >= 1 ? input.ImageSizePx : ImageSizeForDisc(p.DiscDiameterPx);

  if (w020 < kMinW020) {
    if (multi)
      AddPlanMessage(p, 2,
                     Fmt("W020 %.1f < %.0f waves: no plane defines the pupil edge well and the SOR start is "
                         "attenuated; use at least %.0f waves for the outer planes",
                         w020, kMinW020, kMinW020));
    else
      AddPlanMessage(p, 2,
                     Fmt("W020 %.1f < %.0f waves: the Fresnel blur of the disc edge (%.0f %% of the radius) "
                         "attenuates zones, a turned edge and spherical aberration; use a larger defocus or the "
                         "Multi-plane method",
                         w020, kMinW020, 100.0 * p.EdgeBlurFraction));
  }
  const double d = p.DiscDiameterPx;
  // These limits judge a single pair, so multi-plane skips them. F above 0.55 warns and F above
  // 0.2 gives a note. Discs below 100 px warn, while those from 100 to below 150 px or above 400
  // px give a note.
  if (!multi) {
    if (p.AttenuationF > 0.55)
      AddPlanMessage(p, 2,
                     Fmt("F_%d = %.2f: order %d is strongly attenuated; W020 >= %.1f waves needed for F_%d <= %.1f", n,
                         p.AttenuationF, n, p.W020ForOrder, n, kAttenuationLimit));
    else if (p.AttenuationF > kAttenuationLimit)
      AddPlanMessage(p, 1,
                     Fmt("F_%d = %.2f: order %d is attenuated to about %.0f %%; W020 >= %.1f waves gives F_%d <= %.1f",
                         n, p.AttenuationF, n, 100.0 * p.AttenuationFactor, p.W020ForOrder, n, kAttenuationLimit));
    if (d < 100)
      AddPlanMessage(p, 2,
                     Fmt("disc %.0f px: few pixels across the pupil, high orders are lost; the model recommends >= "
                         "%.0f px, better %.0f - %.0f px (more defocus, a smaller pixel or no binning)",
                         d, kDiscMin, kDiscBest0, kDiscBest1));
    else if (d < kDiscMin)
      AddPlanMessage(p, 1,
                     Fmt("disc %.0f px: the model recommends >= %.0f px, better %.0f - %.0f px", d, kDiscMin,
                         kDiscBest0, kDiscBest1));
    else if (d > 400)
      AddPlanMessage(p, 1,
                     Fmt("disc %.0f px: the signal per nanometre falls as 1/dz and the light spreads over a larger "
                         "area - more noise for the same exposure; %.0f - %.0f px is enough (binning or less defocus)",
                         d, kDiscBest0, kDiscBest1));
  }
  switch (input.Method) {
    case TDefocusMethod::dfmSOR: p.GridNote = "SOR: no FFT grid (Poisson equation on the disc pixels)"; break;
    case TDefocusMethod::dfmDM:
      PlanDmGridNote(input, p);
      if (n < 12)
        AddPlanMessage(p, 1,
                       "for high orders evaluate DM with the Zernike order >= 12 (the resolution is given by the "
                       "pixels across the disc, not by the FFT grid)");
      break;
    case TDefocusMethod::dfmMultiPlane:
      // Validation has already excluded negative values, so this branch means zero.
      if (input.NearW020Waves <= 0)
        AddPlanMessage(p, 1,
                       "without near-focus planes the method uses the pair and the focus only; planes with W020 1 - 3 "
                       "waves carry the strongest phase diversity");
      else if (input.NearW020Waves < 1 || input.NearW020Waves > 3)
        AddPlanMessage(p, 1,
                       Fmt("near-focus planes %.1f waves: the strongest phase diversity is at W020 1 - 3 waves",
                           input.NearW020Waves));
      // The ratio is pixel over lambda N, while the Nyquist pixel is half of lambda N. A ratio
      // above 2 therefore means a pixel more than four times the Nyquist size.
      if (p.PixelPerLambdaN > 2)
        AddPlanMessage(p, 1,
                       Fmt("pixel %.2f um = %.1f x lambda N/2 (Nyquist %.2f um): the planes near focus are "
                           "undersampled and carry less information; a slower beam, a smaller pixel or no binning "
                           "helps",
                           p.EffectivePixelUm, 2.0 * p.PixelPerLambdaN, p.LambdaNUm / 2.0));
      PlanMultiPlaneGridNote(input, p);
      // Grade 0 leaves the severity alone, so this advice does not suppress the verdict below.
      AddPlanMessage(p, 0,
                     "judge the result by the reliability (sensitivity to the plane weights) and compare it with SOR "
                     "/ DM on the outer pair");
      break;
  }
  // Reached with severity 0 only when no note or warning was given. For a pair the disc is then
  // between 150 and 400 px, so 220 px is recommended while 350 px is merely usable.
  if (p.Severity == 0) {
    if (multi)
      AddPlanMessage(p, 0, "Recommended: the planes are within the range of the physical model.");
    else if (d >= kDiscBest0 && d <= kDiscBest1)
      AddPlanMessage(p, 0,
                     Fmt("Recommended: W020 %.0f waves and the disc %.0f px are within the range of the physical "
                         "model (disc %.0f - %.0f px, F_%d <= %.1f).",
                         w020, d, kDiscBest0, kDiscBest1, n, kAttenuationLimit));
    else
      // Nothing speaks against the plan, but the disc is not in the best range:
      // say so instead of calling it within that range.
      AddPlanMessage(p, 0,
                     Fmt("Usable: W020 %.0f waves and the disc %.0f px pass every check (F_%d <= %.1f); a disc of "
                         "%.0f - %.0f px is best for the physical model.",
                         w020, d, n, kAttenuationLimit, kDiscBest0, kDiscBest1));
  }
  return true;
}
