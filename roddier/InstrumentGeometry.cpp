/*
 * Checks the optical parameters of an instrument, derives from them the figures a pair needs, and
 * words the texts shown with a result. BuildPairGeometry runs ValidateInstrument first and then
 * fills the TPairGeometry that GeometrySummary, GeometryW020 and SmallDefocusWarning read. It does
 * not apply the tighter limits of CheckInstrumentRanges, so a caller that wants them has to ask
 * for them separately. Checks report through a sentence, warnings through a string that is empty
 * when nothing applies, and no state is kept between calls.
 */
#include "roddier/InstrumentGeometry.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "imaging/TextFormat.h"

bool ValidateInstrument(const TInstrumentParams& instrument, std::string& errorText) {
  errorText.clear();
  // Written as "not greater than zero" so that NaN fails too.
  if (!(instrument.ApertureMm > 0))
    errorText = "Aperture must be > 0.";
  else if (!(instrument.FocalLengthMm > 0))
    errorText = "Focal length must be > 0.";
  else if (!(instrument.PixelSizeUm > 0))
    errorText = "Pixel size must be > 0.";
  else if (!(instrument.Binning > 0))
    errorText = "Binning must be > 0.";
  else if (!(instrument.WavelengthNm > 0))
    errorText = "Wavelength must be > 0.";
  else if (!(instrument.DefocusMm >= 0))
    errorText = "Defocus must not be negative.";
  return errorText.empty();
}

namespace {

struct TInstrumentRange {
  const char* Field;
  const char* Unit;
  double Low, High;
};

std::string EnteredText(double value) {
  if (std::isnan(value)) return "not a number";
  if (std::isinf(value)) return "infinite";
  return FloatToStrC(value);
}

std::string RangeSentence(const TInstrumentRange& r, double value) {
  return Fmt("%s must be from %s to %s%s (entered: %s).", r.Field, FloatToStrC(r.Low), FloatToStrC(r.High), r.Unit,
             EnteredText(value));
}

}  // namespace

bool CheckInstrumentRanges(const TInstrumentParams& instrument, std::string& errorText) {
  errorText.clear();
  // The index pairs this table with the values below, so both must keep the same order. The units
  // carry their own leading space, which lets binning go without one.
  const TInstrumentRange ranges[] = {{"Aperture", " mm", 1, 10000},
                                     {"Focal length", " mm", 10, 200000},
                                     {"Pixel size", " um", 0.5, 100},
                                     {"Binning", "", 1, 16},
                                     {"Wavelength", " nm", 200, 2000}};
  const double values[] = {instrument.ApertureMm, instrument.FocalLengthMm, instrument.PixelSizeUm, instrument.Binning,
                           instrument.WavelengthNm};
  // The negated comparison sends NaN to the error as well. A pixel size of 0.4 fails the lower
  // limit of 0.5 and ends the check there.
  for (int i = 0; i < 5; ++i)
    if (!(values[i] >= ranges[i].Low && values[i] <= ranges[i].High)) {
      errorText = RangeSentence(ranges[i], values[i]);
      return false;
    }
  const double d = instrument.DefocusMm;
  // Zero is accepted apart from the range because it makes BuildPairGeometry derive the defocus: 0
  // and 0.01 pass, 0.005 does not.
  if (!(d == 0 || (d >= 0.01 && d <= 100))) {
    errorText = Fmt("Defocus must be 0 (derived from the disc) or from 0.01 to 100 mm (entered: %s).", EnteredText(d));
    return false;
  }
  return true;
}

std::string ArtificialStarDistanceError(double distanceM, double focalLengthMm) {
  // Metres are compared in millimetres: 2 m against a focal length of 2000 mm is refused, as
  // equality is not enough. Infinity would pass the comparison and needs the second test; NaN
  // fails the first.
  if (distanceM * 1000 > focalLengthMm && std::isfinite(distanceM)) return std::string();
  return Fmt("Artificial-star distance must be more than the focal length (%s m) (entered: %s m).",
             FloatToStrC(focalLengthMm / 1000), EnteredText(distanceM));
}

bool BuildPairGeometry(const TInstrumentParams& instrument, double discRadiusPx, double maskPixelCount,
                       double obstruction, int defocusSign, TPairGeometry& geometry, std::string& errorText) {
  // Cleared first so that a failed call cannot leave the figures of an earlier pair. The last
  // check can still fail with some fields filled, so the geometry is valid only after a return of
  // true.
  geometry = TPairGeometry{};
  errorText.clear();
  if (!ValidateInstrument(instrument, errorText)) return false;
  // An infinite value passes "> 0" and would turn every figure into NaN or
  // infinity.
  const double fields[] = {instrument.ApertureMm, instrument.FocalLengthMm, instrument.PixelSizeUm,
                           instrument.Binning,    instrument.WavelengthNm,  instrument.DefocusMm,
                           discRadiusPx};
  const char* names[] = {"Aperture", "Focal length", "Pixel size", "Binning", "Wavelength", "Defocus", "Disc radius"};
  for (int i = 0; i < 7; ++i)
    if (std::isinf(fields[i])) {
      errorText = Fmt("%s must be a finite number.", names[i]);
      return false;
    }
  // NaN passes the search for infinities above and is caught here, because the test asks for "not
  // greater than".
  if (!(discRadiusPx > 2)) {
    errorText = "Disc radius must be > 2 px.";
    return false;
  }
  if (!(maskPixelCount > 10)) {
    errorText = "The pupil mask is too small.";
    return false;
  }
  if (!(obstruction >= 0 && obstruction < 0.95)) {
    errorText = "Obstruction must be from 0 to less than 0.95.";
    return false;
  }
  const double s = defocusSign < 0 ? -1.0 : 1.0;
  geometry.FNumber = instrument.FocalLengthMm / instrument.ApertureMm;
  geometry.EffectivePixelUm = instrument.PixelSizeUm * instrument.Binning;
  geometry.DiscRadiusPx = discRadiusPx;
  geometry.DiscDiameterPx = 2 * discRadiusPx;
  geometry.MaskPixelCount = maskPixelCount;
  geometry.Obstruction = obstruction;
  geometry.DefocusSpecified = instrument.DefocusMm > 0;
  // The disc diameter in micrometres times the focal ratio is the defocus in micrometres. A radius
  // of 50 px with 3.76 um pixels at f/8 gives 100 * 3.76 * 8 / 1000 = 3.008 mm.
  geometry.DefocusMm = geometry.DefocusSpecified
                           ? instrument.DefocusMm
                           : geometry.DiscDiameterPx * geometry.EffectivePixelUm * geometry.FNumber / 1000;
  geometry.DefocusNm = geometry.DefocusMm * 1000000;
  // Finite factors can still overflow or underflow in the product, and the map scale below divides
  // by this value.
  if (!(geometry.DefocusNm > 0) || !std::isfinite(geometry.DefocusNm)) {
    errorText = "Defocus must be > 0.";
    return false;
  }
  geometry.DefocusWaves = geometry.DefocusNm / instrument.WavelengthNm;
  const double p = geometry.EffectivePixelUm * 1000;
  // With p = 3760 nm and a defocus of 3 008 000 nm the scale is -2.35 nm, or +2.35 nm for a
  // negative defocusSign; a sign of 0 counts as positive.
  geometry.MapScaleNm = s * (-(p * p) / (2 * geometry.DefocusNm));
  return true;
}

std::string GeometrySummary(const TPairGeometry& g) {
  return Fmt("f/%.3f; pixel %.3f um; disc %.2f px; obstruction %.1f%%; mask %.0f px; defocus +/-%.5f mm (%s, W020 %.1f "
             "waves); scale %.8g nm",
             g.FNumber, g.EffectivePixelUm, g.DiscDiameterPx, 100 * g.Obstruction, g.MaskPixelCount, g.DefocusMm,
             g.DefocusSpecified ? "specified" : "derived from disc", GeometryW020(g), g.MapScaleNm);
}

double GeometryW020(const TPairGeometry& g) {
  // The NaN also keeps SmallDefocusWarning silent, since its range test then fails.
  if (!(g.FNumber > 0)) return std::numeric_limits<double>::quiet_NaN();
  return g.DefocusWaves / (8 * g.FNumber * g.FNumber);
}

std::string SmallDefocusWarning(const TPairGeometry& g) {
  const double w020 = GeometryW020(g);
  // The limit of 15 is repeated as an argument of the message; change both together.
  if (!(w020 > 0 && w020 < 15)) return {};
  // The blur is taken as 1 / sqrt(2 * W020) of the radius: 8 waves give a root of 4, hence 25 % or
  // 12.5 px of a 50 px radius.
  const double root = std::sqrt(2 * w020);
  return Fmt(
      "small defocus W020 = %.1f waves (< %.0f): diffraction blurs the disc by about %.0f %% of the pupil radius "
      "(%.1f px) - SOR and DM started from SOR attenuate the aberrations (zones, turned edge and, with a central "
      "obstruction, spherical aberration); use a larger defocus or the multi-plane kernel",
      w020, 15.0, 100 / root, g.DiscRadiusPx / root);
}

std::string CausticsWarning(double intraRatio, double extraRatio) {
  double peak;
  if (std::isnan(intraRatio) && std::isnan(extraRatio)) return {};
  // NaN marks a ratio that is not available. It is sorted out before std::max, whose result with a
  // NaN would depend on the order of the arguments.
  if (std::isnan(intraRatio))
    peak = extraRatio;
  else if (std::isnan(extraRatio))
    peak = intraRatio;
  else
    peak = std::max(intraRatio, extraRatio);
  if (!(peak >= 2.2)) return {};
  return Fmt(
      "caustics in the disc (peak / median of the intensity INTRA %s / EXTRA %s, >= %.1f): local curvature of the "
      "wavefront (narrow zones, corrector ripples, rough surface) exceeds the defocus and focuses the light - SOR "
      "and DM attenuate or distort the result (spherical aberration, astigmatism, trefoil), the multi-plane kernel "
      "may attribute the structure to low-order modes; use a larger defocus",
      FormatFloat("0.00", intraRatio), FormatFloat("0.00", extraRatio), 2.2);
}
