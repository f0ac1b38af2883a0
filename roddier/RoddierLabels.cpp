/*
 * Turns computed figures and the solver's settings into short texts that go with a result.
 * Astigmatism can be converted to an edge ellipticity in pixels, which together with disc size and
 * pair count decides the advice lines; an unknown figure is passed as NaN and drops its line. The
 * SOR labels ask for the settings at the moment of the call, so they describe those and not the
 * ones an earlier solve ran with.
 */
#include "roddier/RoddierLabels.h"

#include <cmath>
#include <limits>

#include "imaging/TextFormat.h"
#include "roddier/RoddierCurvature.h"
#include "roddier/RoddierSor.h"

namespace {
constexpr double kSqrt6 = 2.449489742783178;
constexpr double kEdgeSystematicsPx = 0.1;
constexpr double kResidualLimit = 0.001;
const char* const kCrLf = "\r\n";
}  // namespace

double AstigmatismRms(const TZernikeCoefficientArray& coefficients) {
  double s = 0;
  bool any = false;
  for (const TZernikeCoefficient& c : coefficients)
    if (c.N == 2 && std::abs(c.M) == 2) {
      // The Use flag is not consulted, so astigmatism removed from the filtered map still counts.
      s += c.ValueNm * c.ValueNm;
      any = true;
    }
  // Tells a fit without such modes (NaN) from one whose values are zero.
  return any ? std::sqrt(s) : std::numeric_limits<double>::quiet_NaN();
}

double AstigmatismToEdgeEllipticity(double astigmatismNm, double fNumber, double effectivePixelUm) {
  if (!(effectivePixelUm > 0) || !(fNumber > 0) || std::isnan(astigmatismNm))
    return std::numeric_limits<double>::quiet_NaN();
  // The 0.001 turns nm into um. 10 nm at F/10 with 5 um pixels gives 10 x 9.798 x 10 x 0.001 / 5 =
  // 0.196 px.
  return std::fabs(astigmatismNm) * 4 * kSqrt6 * fNumber * 0.001 / effectivePixelUm;
}

void MeasurementAdvice(std::string& text, double ellipticityPx, double discDiameterPx, int pairCount,
                       const std::string& indent) {
  text.clear();
  auto line = [&](const std::string& s) { text += indent + s + kCrLf; };
  if (pairCount <= 1)
    line("Single pair: no uncertainty and no noise correction - random errors (seeing, noise) raise the RMS "
         "quadratically; measure several pairs (>= 5) and combine them in MultiFrame.");
  else if (pairCount < 5)
    line(Fmt("%d pairs: the uncertainty (Student t, %d degrees of freedom) is wide; >= 5 pairs recommended.", pairCount,
             pairCount - 1));
  // The limit is the product as computed, 0.30000000000000004: 0.3 px counts as below.
  const double limit = 3 * kEdgeSystematicsPx;
  if (!std::isnan(ellipticityPx) && ellipticityPx < limit)
    line(Fmt("Astigmatism = edge ellipticity %.2f px, at the measurability limit (edge systematics ~%.1f px): "
             "confirm it with a series with the camera rotated by 90 deg (astigmatism of the optics does not "
             "rotate), a longer focal length (Barlow) or a smaller pixel (edge shift ~ F / pixel), or an artificial "
             "star without turbulence.",
             ellipticityPx, kEdgeSystematicsPx));
  // A diameter of zero, a negative one or NaN gives no advice.
  if (discDiameterPx > 0 && discDiameterPx < 150)
    line(Fmt("Disc %.0f px: a larger defocus (disc >= 150 px) samples the pupil with more pixels (the edge shift by "
             "astigmatism does not grow with the defocus).",
             discDiameterPx));
}

std::string SorOmegaLabel() {
  // A positive override wins over the automatic factor.
  const double override = SOROmegaOverride();
  if (override > 0) return "fixed " + Fmt("%.4f", override);
  if (SOROmegaAuto()) return "auto (optimal for the mask, max " + Fmt("%.2f", SOROmegaAutoMax()) + ")";
  return "fixed (legacy)";
}

std::string SorConvergenceLabel(double residual) {
  // Must come first: NaN compares false with the limit and would otherwise be labelled converged.
  if (std::isnan(residual)) return "(residual not available)";
  if (residual > kResidualLimit)
    return "(NOT converged: residual > " + FormatFloat("0.0E-00", kResidualLimit) + " - increase the SOR iterations)";
  return "(converged)";
}

std::string SorEdgeModeLabel() {
  const TSorEdgeSettings s = SorEdgeSettings();
  // Without folding, the robust and inner settings are left out of the label.
  if (!s.Fold) return "legacy (former edge)";
  std::string t =
      s.Robust ? "robust (edge-signal folding, irregular edge sectors replaced)" : "advanced (edge-signal folding)";
  if (!s.Inner) t += ", inner edge off";
  return t;
}
