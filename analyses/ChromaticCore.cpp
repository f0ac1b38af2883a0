// The chromatic analysis: disc measurement, pupil normalization, the focus
// geometry checks and the run (see ChromaticCore.h).
#include "analyses/ChromaticCore.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>

#include "analyses/AnalysisPool.h"
#include "analyses/MultiFrameSorStart.h"
#include "analyses/PairAnalysis.h"
#include "analyses/PairPreparation.h"
#include "diffraction/RoddierDm.h"
#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"
#include "imaging/WorkerPool.h"
#include "roddier/InstrumentGeometry.h"
#include "roddier/RoddierCore.h"
#include "roddier/RoddierCore_Advanced.h"
#include "roddier/RoddierPipeline.h"
#include "roddier/RoddierRegistration.h"

std::string ChromaticChannelName(TChromaticChannel channel) {
  switch (channel) {
    case ccBlue: return "Blue";
    case ccGreen: return "Green";
    default: return "Red";
  }
}

// The result refers into the image, which must outlive it.
const TDoubleImage& ChannelPlane(const TFitsRGBImage& image, TChromaticChannel channel) {
  switch (channel) {
    case ccBlue: return image.B;
    case ccGreen: return image.G;
    default: return image.R;
  }
}

void DefaultChromaticSettings(TChromaticSettings& settings) {
  // The reset comes first, so no value of an earlier use survives beside the solver's defaults.
  settings = TChromaticSettings{};
  DefaultSolverSettings(settings.Solver);
}

void AddChromaticNote(TChromaticResult& result, const std::string& text) { result.Notes.push_back(text); }

// Takes the coefficient with N = 4 and M = 0. A list without that term also gives 0, so the caller
// cannot tell a missing term from a zero one.
double SphericalCoefficientNm(const TWavefrontResult& wavefront) {
  for (const TZernikeCoefficient& c : wavefront.Coefficients)
    if (c.N == 4 && c.M == 0) return c.ValueNm;
  return 0;
}

// Turns the focus coefficient into a shift along the axis. The factor sqrt(12) / (1 - eps^2) gives
// the path difference that grows as the square of the pupil radius, and 8 N^2 turns that into a
// distance. For 100 nm, eps = 0 and f/10, a is 346.4 nm and the shift is -277.1 um; a negative
// defocusSign makes it +277.1 um. A sign of 0 counts as positive, and eps must stay below 1.
double ReconstructedFocusCorrectionUm(const TWavefrontResult& wavefront, double fNumber, double eps, int defocusSign) {
  double c20 = 0;
  for (const TZernikeCoefficient& c : wavefront.Coefficients)
    if (c.N == 2 && c.M == 0) {
      c20 = c.ValueNm;
      break;
    }
  const double a = c20 * std::sqrt(12.0) / (1 - eps * eps);
  return -(defocusSign < 0 ? -1.0 : 1.0) * 8 * fNumber * fNumber * a / 1000;
}

// ---------------------------------------------------------------- disc measure

TChromaticDisc MeasureThresholdDisc(const TDoubleImage& plane, double thresholdFraction) {
  // Measures a disc in three passes: background, noise and peak from the plane, then the centroid
  // of the pixels above the threshold, then their distances from that centroid. An early return
  // hands back what has been filled in up to there.
  TChromaticDisc d;
  const int w = plane.Width(), h = plane.Height();
  if (w < 16 || h < 16) return d;
  // The background band is an eighth of the shorter side, held between 2 and 16 pixels: a 64 x 48
  // plane gets 6. With sides of at least 16 the band never covers the whole plane.
  const int b = std::clamp(std::min(w, h) / 8, 2, 16);
  double sum = 0, sum2 = 0;
  long long count = 0;
  double peak = -std::numeric_limits<double>::infinity();
  for (int y = 0; y < h; ++y) {
    const double* row = plane[y];
    const bool bandRow = y < b || y >= h - b;
    for (int x = 0; x < w; ++x) {
      const double v = row[x];
      if (v > peak) peak = v;
      if (bandRow || x < b || x >= w - b) {
        sum += v;
        sum2 += v * v;
        ++count;
      }
    }
  }
  const double mean = sum / static_cast<double>(count);
  d.Background = mean;
  // Rounding can bring the difference of the two squares slightly below zero on an even band; the
  // limit at 0 keeps the square root from giving NaN.
  d.Noise = std::sqrt(std::max(0.0, sum2 / static_cast<double>(count) - mean * mean));
  d.Peak = peak;
  const double excess = peak - d.Background;
  // Written as a negation so that a NaN excess also ends here.
  if (!(excess > 0)) return d;
  // The level is counted from the background: with background 100, peak 1100 and a fraction of 0.2
  // it is 200, so pixels of 300 and more belong to the disc.
  const double level = std::clamp(thresholdFraction, 0.03, 0.8) * excess;
  double flux = 0, se = 0, sx = 0, sy = 0;
  long long n = 0;
  for (int y = 0; y < h; ++y) {
    const double* row = plane[y];
    for (int x = 0; x < w; ++x) {
      // Pixels below the background count as 0, so they take nothing from the flux. The flux sums
      // the excess over the whole plane, while the centroid sums take only pixels at or above the
      // level.
      const double e = std::max(row[x] - d.Background, 0.0);
      flux += e;
      if (e >= level) {
        ++n;
        se += e;
        sx += e * x;
        sy += e * y;
      }
    }
  }
  d.Flux = flux;
  // se is the divisor of the centroid, and fewer than 30 pixels are too few for a percentile of
  // their distances.
  if (!(se > 0) || n < 30) return d;
  d.CentreX = sx / se;
  d.CentreY = sy / se;
  // The distances need the finished centroid, hence another pass. It must use the same test as the
  // pass before, so that dist holds exactly n entries.
  std::vector<double> dist;
  dist.reserve(static_cast<std::size_t>(n));
  for (int y = 0; y < h; ++y) {
    const double* row = plane[y];
    for (int x = 0; x < w; ++x)
      if (std::max(row[x] - d.Background, 0.0) >= level) dist.push_back(std::hypot(x - d.CentreX, y - d.CentreY));
  }
  std::sort(dist.begin(), dist.end());
  // The 99 % point replaces the largest distance, so a few stray bright pixels far out do not set
  // the diameter. With n = 1001 the index is 990 and the ten farthest pixels are left out.
  const auto index = static_cast<std::size_t>(std::nearbyint(0.99 * static_cast<double>(n - 1)));
  d.DiameterPx = 2 * dist[std::min(index, dist.size() - 1)];
  // A band without noise gives an infinite ratio instead of a division by zero.
  d.Snr = d.Noise == 0 ? std::numeric_limits<double>::infinity() : excess / d.Noise;
  d.Valid = d.DiameterPx > 4;
  return d;
}

TChromaticDisc MeasureChannelDisc(const TDoubleImage& plane, double thresholdFraction) {
  // Background, noise, peak, flux and signal-to-noise ratio come from this call and are kept;
  // centre and diameter are replaced below once the circle fit succeeds. After a failed fit the
  // threshold geometry remains in d, so callers must look at Valid first.
  TChromaticDisc d = MeasureThresholdDisc(plane, thresholdFraction);
  // The threshold estimator's own validity says nothing here: the circle fit decides.
  d.Valid = false;
  TDiscCircleFit fit;
  if (!FitDiscCircle(plane, fit)) return d;
  d.Valid = true;
  d.CentreX = fit.CentreX;
  d.CentreY = fit.CentreY;
  d.DiameterPx = fit.DiameterPx;
  d.DiameterSigmaPx = fit.DiameterSigmaPx;
  d.EdgeRmsPx = fit.EdgeRmsPx;
  d.EdgePointCount = fit.EdgePointCount;
  // For edge points spread evenly round a circle, the variance of each centre coordinate is 2 / n
  // times that of the edge residuals. An edge RMS of 0.5 px over 200 points gives 0.05 px.
  d.CentreSigmaPx = d.EdgePointCount < 1 ? 0 : std::sqrt(2.0 / d.EdgePointCount) * d.EdgeRmsPx;
  // The disc is measured again a quarter below and a quarter above the chosen fraction, at 0.15
  // and 0.25 for 0.2, within the same limits that MeasureThresholdDisc sets.
  d.LowThreshold = std::max(0.75 * thresholdFraction, 0.03);
  d.HighThreshold = std::min(1.25 * thresholdFraction, 0.8);
  const TChromaticDisc low = MeasureThresholdDisc(plane, d.LowThreshold);
  const TChromaticDisc high = MeasureThresholdDisc(plane, d.HighThreshold);
  // A failure here leaves Valid alone: the sensitivity is only extra information about the disc.
  d.ThresholdValid = low.Valid && high.Valid;
  if (d.ThresholdValid) {
    d.DiameterLowPx = low.DiameterPx;
    d.DiameterHighPx = high.DiameterPx;
    // Half the difference is the change to either side: diameters of 102 and 98 px give 2 px.
    d.ThresholdSensitivityPx = std::fabs(d.DiameterLowPx - d.DiameterHighPx) / 2;
  }
  return d;
}

// ---------------------------------------------------------- pupil normalization

void NormalizePupilGrid(TDoubleImage& grid, const TDoubleImage& plane, const TChromaticDisc& disc, double radius,
                        int size) {
  if (!disc.Valid || !(radius > 2) || !(disc.DiameterPx > 4)) RaiseError("Invalid pupil normalization geometry.");
  // An odd size puts the disc centre on the middle of one grid pixel, and the half width must
  // exceed the radius so that the disc fits.
  if (size < 17 || size % 2 == 0 || !((size - 1) / 2.0 > radius)) RaiseError("Invalid normalized pupil grid.");
  // Plane pixels per grid pixel. A 100 px disc mapped to radius 20 gives s = 2.5 and k = 3, so
  // each grid pixel averages 3 x 3 samples and plane pixels are not skipped when the disc shrinks.
  const double s = disc.DiameterPx / (2 * radius);
  const int k = std::max(1, static_cast<int>(std::ceil(s)));
  const int w = plane.Width(), h = plane.Height();
  const double half = (size - 1) / 2.0;
  // Starting from the background gives the grid its size; every pixel is then overwritten below.
  grid.Assign(size, size, disc.Background);
  for (int r = 0; r < size; ++r)
    for (int c = 0; c < size; ++c) {
      double acc = 0;
      for (int j = 0; j < k; ++j)
        for (int i = 0; i < k; ++i) {
          // The samples lie evenly about the grid pixel's centre, at -1/3, 0 and +1/3 of a pixel
          // for k = 3. With k = 1 the bracket reduces to c - half, so the middle column falls on
          // CentreX.
          const double col = ((i + 0.5) / k + c - half - 0.5) * s + disc.CentreX;
          const double row = ((j + 0.5) / k + r - half - 0.5) * s + disc.CentreY;
          const double fx0 = std::floor(col), fy0 = std::floor(row);
          double v = disc.Background;
          // The interpolation reads the next column and row as well, so a sample on the last
          // column or row already counts as outside and takes the background.
          if (fx0 >= 0 && fy0 >= 0 && fx0 + 1 < w && fy0 + 1 < h) {
            const int x0 = static_cast<int>(fx0), y0 = static_cast<int>(fy0);
            const double fx = col - fx0, fy = row - fy0;
            v = ((1 - fx) * plane[y0][x0] + fx * plane[y0][x0 + 1]) * (1 - fy) +
                ((1 - fx) * plane[y0 + 1][x0] + fx * plane[y0 + 1][x0 + 1]) * fy;
          }
          acc += v;
        }
      // The mean, not the sum, keeps the grid on the brightness scale of the plane.
      grid[r][c] = acc / (static_cast<double>(k) * k);
    }
}

int ChromaticGridSize(double commonRadiusPx) {
  // The grid is a little over three radii wide, which leaves background round the disc: radius 25
  // gives 77.5, rounded up to 78 and then made odd at 79. Small discs get 65.
  int n = std::max(65, static_cast<int>(std::ceil(3.1 * commonRadiusPx)));
  if (n % 2 == 0) ++n;
  return n;
}

// ------------------------------------------------------------- focus geometry

void CheckFocusBracketing(TChromaticResult& result) {
  // The notes are cleared here, so this check must run before CheckCentreShifts or anything else
  // that adds a note.
  result.Notes.clear();
  // Distance from focus in mm per pixel of disc diameter: f/10 and 5 um pixels give 0.05 mm.
  const double e = result.FNumber * result.EffectivePixelUm / 1000;
  std::array<double, 3> S{}, A{}, sig{};
  for (TChromaticChannel c : kChromaticChannels) {
    TChromaticChannelResult& ch = result[c];
    const double din = ch.IntraDisc.DiameterPx, dex = ch.ExtraDisc.DiameterPx;
    // With the focus between the planes, the half-sum S is half their separation in every channel
    // and the half-difference A tells where the focus lies. Planes 200 px apart may give 90 and
    // 110, so S = 100 and A = -10. With the focus outside they may give 250 and 50, so the roles
    // change: S = 150 and A = 100.
    S[c] = (din + dex) / 2;
    A[c] = (din - dex) / 2;
    sig[c] = std::hypot(ch.IntraDisc.DiameterSigmaPx, ch.ExtraDisc.DiameterSigmaPx) / 2;
    ch.HalfSeparationSigmaMm = sig[c] * e;
    // Without a positive half-sum the ratio is set to 1, the value for a focus in one of the
    // planes.
    ch.AsymmetryRatio = S[c] > 0 ? std::fabs(A[c]) / S[c] : 1;
    // For S = 100 px and a sigma of 1 px, |A| must stay below 87 px. The negated form also refuses
    // NaN.
    if (!(0.9 * S[c] > std::fabs(A[c]) + 3 * sig[c]))
      RaiseError(Fmt("%s channel: the focus is not safely bracketed by the INTRA and EXTRA planes "
                     "(|Din-Dex|/(Din+Dex) = %.3f; required below %.2f including a %.0f-sigma margin). One plane is "
                     "nearly in focus or both planes lie on the same side of focus. Acquire INTRA and EXTRA clearly "
                     "on opposite sides of focus with comparable defocus.",
                     ChromaticChannelName(c), ch.AsymmetryRatio, 0.9, 3.0));
  }
  TChromaticChannel ref = ccGreen;
  // A focus outside the bracket can only raise the half-sum, so the smallest one is the best
  // measure of the true half separation. Green stays the reference on a tie.
  for (TChromaticChannel c : {ccBlue, ccRed})
    if (S[c] < S[ref]) ref = c;
  result.ReferenceHalfSeparationMm = S[ref] * e;
  result.HalfSeparationSpreadMm = 0;
  result.HalfSeparationConsistent = true;
  double t = 0;
  const std::string refName = ChromaticChannelName(ref);
  // A defocused disc ends in a Fresnel edge about sqrt(lambda z) wide, z the
  // plane's distance from focus. The softer edge of a longer wavelength moves
  // the fitted diameter by a part of that width, alike in both planes: on a
  // clean pair the half-sums of two channels differ by up to half the
  // difference of their edge widths (about 1 px at f/15 and 7 mm), which is
  // no sign of a focus outside the bracket.
  auto edgeWidthPx = [&](TChromaticChannel c) {
    const double lambdaMm = result[c].WavelengthNm * 1e-6, pixelMm = result.EffectivePixelUm / 1000;
    const double z = S[c] * e;
    // Wavelength, distance and pixel are all in mm before the root: 550 nm at 7 mm gives 0.062 mm,
    // or 12.4 px of 5 um. Inputs that are not positive give no width and so add nothing to the
    // tolerance.
    return lambdaMm > 0 && pixelMm > 0 && z > 0 ? std::sqrt(lambdaMm * z) / pixelMm : 0.0;
  };
  for (TChromaticChannel c : kChromaticChannels) {
    TChromaticChannelResult& ch = result[c];
    const double v = S[c] - S[ref];
    ch.HalfSeparationDeviationMm = v * e;
    result.HalfSeparationSpreadMm = std::max(result.HalfSeparationSpreadMm, v * e);
    // The tolerance adds three sigma of the difference, a floor and the edge term. With both
    // sigmas 0.1 px, a reference of 100 px and equal edge widths it is 0.42 + 0.5 = 0.92 px.
    const double D = 3 * std::hypot(sig[c], sig[ref]) + std::max(0.005 * S[ref], 0.5) +
                     0.5 * std::fabs(edgeWidthPx(c) - edgeWidthPx(ref));
    // The largest tolerance is kept before the channel can be skipped, so the reference channel's
    // own tolerance counts too.
    t = std::max(t, D);
    // v is never negative because the reference has the smallest half-sum; an excess within the
    // tolerance needs no further test.
    if (c == ref || !(v > D)) continue;
    const std::string name = ChromaticChannelName(c);
    if (std::fabs(std::fabs(A[c]) - S[ref]) <= D)
      RaiseError(Fmt("%s channel: its focus lies OUTSIDE the INTRA-EXTRA bracket. Its half-sum of diameters exceeds "
                     "that of the %s channel by %.3f px (tolerance %.3f px) while |Din-Dex|/2 equals the %s "
                     "half-separation. Focus shifts derived from the diameter asymmetry would be wrong; increase the "
                     "INTRA-EXTRA separation.",
                     name, refName, v, D, refName));
    // When every focus lies beyond the same plane, each half-difference equals the half separation
    // while the half-sums differ. Diameters 150 and 50 against 170 and 70 give A = 50 twice but S
    // = 100 and 120. The test before misses this, since the reference half-sum is then not the
    // half separation.
    if (std::fabs(A[c] - A[ref]) <= D)
      RaiseError(Fmt("INTRA and EXTRA planes appear to lie on the SAME side of focus: %s and %s have equal "
                     "(Din-Dex)/2 within %.3f px but half-sums differing by %.3f px. Check that the INTRA image is "
                     "inside focus and the EXTRA image outside focus.",
                     name, refName, D, v));
    // Between D and this limit the run goes on with a warning. With a reference of 100 px and D =
    // 1 px the limit is 3 px, so an excess of 2 px warns and one of 4 px stops the run.
    const double limit = D + std::max(0.02 * S[ref], 2.0);
    if (v > limit)
      RaiseError(Fmt("%s channel: its half-sum of diameters exceeds that of the %s channel by %.3f px (limit %.3f "
                     "px). For planes that bracket every channel focus the half-sums must agree, so the %s focus "
                     "probably lies OUTSIDE the INTRA-EXTRA bracket or its disc was mis-measured (saturation, "
                     "vignetting, clipped disc). Increase the INTRA-EXTRA separation and check the images.",
                     name, refName, v, limit, name));
    result.HalfSeparationConsistent = false;
    AddChromaticNote(result, Fmt("WARNING: %s half INTRA-EXTRA separation exceeds %s by %.4f mm (tolerance %.4f "
                                 "mm). Check disc segmentation, saturation, vignetting and that all channels come "
                                 "from the same exposure pair.",
                                 name, refName, v * e, D * e));
  }
  result.HalfSeparationToleranceMm = t * e;
  if (result.HalfSeparationConsistent)
    AddChromaticNote(
        result, Fmt("Half INTRA-EXTRA separation is consistent in B/G/R: reference %.4f mm, spread %.4f "
                    "mm, tolerance %.4f mm.",
                    result.ReferenceHalfSeparationMm, result.HalfSeparationSpreadMm, result.HalfSeparationToleranceMm));
  AddChromaticNote(result,
                   "Limitation: diameters alone cannot prove bracketing if the B/G/R focus spread is below this "
                   "tolerance; INTRA must physically be inside focus and EXTRA outside focus.");
}

void CheckCentreShifts(TChromaticResult& result) {
  // A movement of the star between the exposures is the same in all channels and cancels when a
  // channel's shift is compared with green's. A disagreement only adds a warning here; it never
  // stops the run.
  result.CentreShiftConsistent = true;
  for (TChromaticChannel c : kChromaticChannels) {
    TChromaticChannelResult& ch = result[c];
    ch.CentreShiftX = ch.ExtraDisc.CentreX - ch.IntraDisc.CentreX;
    ch.CentreShiftY = ch.ExtraDisc.CentreY - ch.IntraDisc.CentreY;
  }
  TChromaticChannelResult& g = result[ccGreen];
  // Green is the reference, so its own deviation and tolerance are zero.
  g.CentreShiftDeviationPx = g.CentreShiftTolerancePx = 0;
  for (TChromaticChannel c : {ccBlue, ccRed}) {
    TChromaticChannelResult& ch = result[c];
    // The deviation is made from four measured centres, so their four variances add. With 0.1 px
    // each the tolerance is 3 * 0.2 + 0.5 = 1.1 px.
    const double s2 = ch.IntraDisc.CentreSigmaPx * ch.IntraDisc.CentreSigmaPx +
                      ch.ExtraDisc.CentreSigmaPx * ch.ExtraDisc.CentreSigmaPx +
                      g.IntraDisc.CentreSigmaPx * g.IntraDisc.CentreSigmaPx +
                      g.ExtraDisc.CentreSigmaPx * g.ExtraDisc.CentreSigmaPx;
    ch.CentreShiftDeviationPx = std::hypot(ch.CentreShiftX - g.CentreShiftX, ch.CentreShiftY - g.CentreShiftY);
    ch.CentreShiftTolerancePx = 3 * std::sqrt(s2) + 0.5;
    if (ch.CentreShiftDeviationPx > ch.CentreShiftTolerancePx) {
      result.CentreShiftConsistent = false;
      AddChromaticNote(result, Fmt("WARNING: %s INTRA->EXTRA disc-centre shift (%.2f, %.2f) px differs from green "
                                   "(%.2f, %.2f) px by %.3f px (tolerance %.3f px). Check disc segmentation "
                                   "(saturation, vignetting, clipped disc) and that all channels come from the same "
                                   "exposure pair.",
                                   ChromaticChannelName(c), ch.CentreShiftX, ch.CentreShiftY, g.CentreShiftX,
                                   g.CentreShiftY, ch.CentreShiftDeviationPx, ch.CentreShiftTolerancePx));
    }
  }
  if (result.CentreShiftConsistent)
    AddChromaticNote(result,
                     Fmt("INTRA->EXTRA disc-centre shift is consistent in B/G/R (largest deviation from green "
                         "%.3f px).",
                         std::max(result[ccRed].CentreShiftDeviationPx, result[ccBlue].CentreShiftDeviationPx)));
  const double m = std::hypot(g.CentreShiftX, g.CentreShiftY);
  // The sum of two diameters over 4 is their mean radius: 100 and 110 px give 52.5 px, so a
  // movement above 13.1 px is noted.
  const double r = (g.IntraDisc.DiameterPx + g.ExtraDisc.DiameterPx) / 4;
  if (r > 0 && m > 0.25 * r)
    AddChromaticNote(result, Fmt("Note: the star moved %.1f px (%.0f%% of the disc radius) between INTRA and EXTRA. "
                                 "This does not affect the analysis (each disc is centred separately), but check for "
                                 "field-dependent aberrations.",
                                 m, 100 * m / r));
}

// ------------------------------------------------------------------- the run

TPairAnalysisOptions ChromaticPairOptions(const TSolverSettings& settings) {
  // The options of a plain SOR run are passed on as they come; only the diffraction model needs
  // the two changes below.
  TPairAnalysisOptions options = PairAnalysisOptionsOf(settings);
  if (settings.UseDM) {
    // The model places each disc by its own tilts, on the planes' own pixels.
    options.DmOnWholePixels = true;
    options.JointFitSorStart = SolveSorStartPair;
  }
  return options;
}

namespace {

// A channel prepared as any pair is: its discs centred by their centroids,
// the geometric disc, the defocus that disc gives. The SOR reads both discs
// magnified to their mean, so that the defocus term of its reconstruction
// holds only what the diameters do not (see ReconstructedFocusCorrectionUm);
// the diffraction model reads the planes' own pixels with each plane at the
// distance its own geometric disc gives.
void PrepareChannel(TPairPreparation& prepared, const TChromaticChannelResult& ch, const TDoubleImage& intraPlane,
                    const TDoubleImage& extraPlane, const TChromaticSettings& settings, const TSolverSettings& s) {
  TInstrumentParams inst;
  inst.ApertureMm = settings.ApertureMm;
  inst.FocalLengthMm = settings.FocalLengthMm;
  inst.PixelSizeUm = settings.PixelSizeUm;
  inst.Binning = settings.Binning;
  inst.WavelengthNm = ch.WavelengthNm;
  inst.DefocusMm = 0;
  TPairPreparationOptions po;
  po.Obstruction = settings.ObstructionRatio;
  po.DefocusSign = s.DefocusSign;
  po.RotateExtra180 = s.RotateExtra180;
  po.MaxShiftPx = 0;
  if (!s.UseDM) {
    const double din = ch.IntraDisc.DiameterPx, dex = ch.ExtraDisc.DiameterPx, mean = (din + dex) / 2;
    // Each scale brings its disc to the mean diameter: 90 and 110 px get 1.111 and 0.909, and both
    // become 100 px. The caller has already refused diameters that are not positive.
    po.PupilScaleIntra = mean / din;
    po.PupilScaleExtra = mean / dex;
  }
  PreparePair(intraPlane, extraPlane, inst, po, prepared);
  if (s.UseDM && prepared.IntraDiscPx > 4 && prepared.ExtraDiscPx > 4) {
    // Each plane where its geometric disc puts it: the model's own image
    // scale and defocus then hold, and the defocus term it fits is the focus
    // those discs do not give.
    const double perPx = prepared.Geometry.FNumber * prepared.Geometry.EffectivePixelUm / 1000;
    // At f/10 with 5 um pixels a geometric disc of 100 px puts its plane 5 mm from focus.
    // RunChromaticAnalysisWith uses these distances for the focus only when the INTRA one is above
    // 0.
    prepared.Pair.PlaneDefocusIntraMm = prepared.IntraDiscPx * perPx;
    prepared.Pair.PlaneDefocusExtraMm = prepared.ExtraDiscPx * perPx;
  }
}

// A channel's reconstruction on the road the settings choose.
void SolveChannel(TChromaticChannelResult& ch, const TPairPreparation& prepared, const TSolverSettings& s,
                  std::string& kernelNote, bool& fastProfile) {
  TPairAnalysisOptions options = ChromaticPairOptions(s);
  // The same plans whether the channels share the pool or not, so a pooled
  // run gives the bits of a serial one.
  if (options.Dm.Numerics.FftThreadsPerPlan <= 0)
    options.Dm.Numerics.FftThreadsPerPlan = DmFftThreadsForSolves(kChromaticChannelCount);
  TPairAnalysisOutcome outcome;
  AnalyzePair(prepared.Pair, options, outcome);
  // Only the wavefront is moved out; the diagnostics read below are still whole.
  ch.Wavefront = std::move(outcome.Wavefront);
  // Without the model both outputs keep what the caller put in, an empty text and false.
  if (s.UseDM) {
    kernelNote = outcome.Diagnostics.KernelWarnings;
    fastProfile = outcome.Diagnostics.GridFallback;
  }
}

}  // namespace

void RunChromaticAnalysis(const TFitsRGBImage& intra, const TFitsRGBImage& extra, const TChromaticSettings& settings,
                          TChromaticResult& result, const TChromaticProgressEvent& progress) {
  RunChromaticAnalysisWith(intra, extra, settings, result, progress, true);
}

void RunChromaticAnalysisWith(const TFitsRGBImage& intra, const TFitsRGBImage& extra,
                              const TChromaticSettings& settings, TChromaticResult& result,
                              const TChromaticProgressEvent& progress, bool parallel) {
  // Nothing of an earlier run may survive, since sizes and names are accumulated below. Complete
  // is set as the last step, so after an error the result may be partly filled and must not be
  // read as finished.
  result = TChromaticResult{};
  auto say = [&](const char* text) {
    if (progress) progress(text);
  };
  TSolverSettings solver = settings.Solver;
  CheckSolverSettings(solver);
  // The negated comparisons refuse NaN as well as zero and negative values.
  if (!(settings.ApertureMm > 0) || !(settings.FocalLengthMm > 0) || !(settings.PixelSizeUm > 0) ||
      !(settings.Binning > 0))
    RaiseError("Aperture, focal length, pixel size and binning must be positive.");
  const double eps = settings.ObstructionRatio;
  // The upper limit keeps 1 - eps^2, a divisor in the focus correction, at about 0.1 or more.
  if (!(eps >= 0 && eps < 0.95)) RaiseError("Central obstruction must be from 0 to less than 95%.");
  if (intra.R.Width() != extra.R.Width() || intra.R.Height() != extra.R.Height())
    RaiseError("INTRA and EXTRA images must have identical dimensions.");
  result.Solver = solver;
  const double N = settings.FocalLengthMm / settings.ApertureMm;
  const double p = settings.PixelSizeUm * settings.Binning;
  result.FNumber = N;
  result.EffectivePixelUm = p;
  double weightSum = 0;
  for (TChromaticChannel c : kChromaticChannels) {
    TChromaticChannelResult& ch = result[c];
    ch.WavelengthNm = settings.WavelengthNm[c];
    ch.Weight = settings.Weight[c];
    if (!(ch.WavelengthNm > 0)) RaiseError("All wavelengths must be positive.");
    if (ch.Weight < 0) RaiseError("Spectral weights must not be negative.");
    weightSum += ch.Weight;
  }
  // A NaN weight passes the test for negative values but makes the sum NaN, which is caught here.
  if (!(weightSum > 0) || !std::isfinite(weightSum)) RaiseError("At least one spectral weight must be positive.");
  // The weights are scaled to a sum of 1: 1, 2, 1 become 0.25, 0.5, 0.25.
  for (TChromaticChannel c : kChromaticChannels) result[c].Weight /= weightSum;

  say("Measuring colour-channel discs...");
  // The six discs are independent measurements of pure functions: on the pool.
  auto measure = [&](int i) {
    // Even indices are INTRA and odd ones EXTRA: i = 5 is the EXTRA disc of channel 2. Each index
    // writes a disc of its own, so the items need no lock.
    const auto c = static_cast<TChromaticChannel>(i / 2);
    TChromaticChannelResult& ch = result[c];
    if (i % 2 == 0)
      ch.IntraDisc = MeasureChannelDisc(ChannelPlane(intra, c), settings.ThresholdFraction);
    else
      ch.ExtraDisc = MeasureChannelDisc(ChannelPlane(extra, c), settings.ThresholdFraction);
  };
  if (parallel)
    ParallelFor(2 * kChromaticChannelCount, measure);
  else
    for (int i = 0; i < 2 * kChromaticChannelCount; ++i) measure(i);
  for (TChromaticChannel c : kChromaticChannels) {
    TChromaticChannelResult& ch = result[c];
    const std::string name = ChromaticChannelName(c);
    if (!ch.IntraDisc.Valid || !ch.ExtraDisc.Valid)
      RaiseError(name + " channel: the defocused disc could not be measured.");
    const double din = ch.IntraDisc.DiameterPx, dex = ch.ExtraDisc.DiameterPx;
    // Half the diameter difference times N * p is the focus offset from the middle of the two
    // planes: 90 and 110 px at f/10 and 5 um give -500 um. FocusMidUm is provisional until the
    // defocus term of the reconstruction is added.
    ch.FocusEdgeUm = ch.FocusMidUm = (din - dex) / 2 * N * p;
    ch.FocusSigmaUm = std::hypot(ch.IntraDisc.DiameterSigmaPx, ch.ExtraDisc.DiameterSigmaPx) / 2 * N * p;
    // In the same example the planes stand 4.5 and 5.5 mm from focus, and the half separation
    // below is 5 mm.
    ch.DefocusIntraMm = N * p * din / 1000;
    ch.DefocusExtraMm = N * p * dex / 1000;
    if (!std::isfinite(ch.DefocusIntraMm) || !std::isfinite(ch.DefocusExtraMm) || !(ch.DefocusIntraMm > 0) ||
        !(ch.DefocusExtraMm > 0))
      RaiseError(name + " channel: invalid measured defocus distances.");
    ch.HalfSeparationMm = (ch.DefocusIntraMm + ch.DefocusExtraMm) / 2;
  }

  say("Validating INTRA/EXTRA focus geometry...");
  CheckFocusBracketing(result);
  CheckCentreShifts(result);
  const TChromaticChannelResult& green = result[ccGreen];
  for (TChromaticChannel c : kChromaticChannels) {
    TChromaticChannelResult& ch = result[c];
    if (c == ccGreen) {
      ch.FocusRelGreenUm = ch.FocusRelGreenSigmaUm = 0;
    } else {
      ch.FocusRelGreenUm = ch.FocusMidUm - green.FocusMidUm;
      // The two errors are independent and add in quadrature: 3 and 4 um give 5 um. This value
      // stays, while the shift itself is computed again after the reconstruction.
      ch.FocusRelGreenSigmaUm = std::hypot(ch.FocusSigmaUm, green.FocusSigmaUm);
    }
  }

  say("Reconstructing wavefront separately in B, G and R...");
  // Each channel is prepared in channel order (the pupil mapping pools its
  // own disc measurements), then solved.
  std::array<TPairPreparation, 3> prepared;
  for (TChromaticChannel c : kChromaticChannels) {
    TChromaticChannelResult& ch = result[c];
    try {
      PrepareChannel(prepared[c], ch, ChannelPlane(intra, c), ChannelPlane(extra, c), settings, solver);
    } catch (const std::exception& e) {
      // The error is raised again with the channel's name in front, since the pair preparation
      // knows nothing of colours.
      RaiseError(Fmt("%s channel calibration: %s", ChromaticChannelName(c), ErrorMessageOf(e)));
    }
    const TPairPreparation& pc = prepared[c];
    // The model's planes stand at the geometric discs' distances: the part of
    // the focus the diameters give is theirs.
    if (solver.UseDM && pc.Pair.PlaneDefocusIntraMm > 0)
      ch.FocusEdgeUm = (pc.Pair.PlaneDefocusIntraMm - pc.Pair.PlaneDefocusExtraMm) / 2 * 1000;
    ch.Geometry = pc.Geometry;
    ch.CommonRadiusPx = pc.Geometry.DiscRadiusPx;
    // The reciprocal turns a magnification of the plane into plane pixels per common pixel: 1.25
    // becomes 0.8.
    ch.ScaleIntra = 1 / pc.Mapping.PupilScaleIntra;
    ch.ScaleExtra = 1 / pc.Mapping.PupilScaleExtra;
    ch.ReferencePixelUm = p * (ch.ScaleIntra + ch.ScaleExtra) / 2;
    // Blue sets the minimum and the other channels can only lower it, so blue must come first in
    // kChromaticChannels.
    result.CommonRadiusPx = c == ccBlue ? ch.CommonRadiusPx : std::min(result.CommonRadiusPx, ch.CommonRadiusPx);
    result.GridSize = std::max(result.GridSize, pc.Mapping.IntraImage.Width());
  }

  // Each channel owns its preparation, its result and its texts; failures are
  // kept per channel and the first one in channel order is raised, as a
  // serial run would raise it.
  std::array<std::string, 3> kernelNotes;
  // Every flag is an object of its own, so pool items may write theirs at the same time; the
  // packed bits of a vector of bool would not allow that.
  std::array<bool, 3> fastProfiles{};
  std::array<std::exception_ptr, 3> failures{};
  auto solve = [&](int i) {
    const auto c = static_cast<TChromaticChannel>(i);
    try {
      SolveChannel(result[c], prepared[c], solver, kernelNotes[c], fastProfiles[c]);
    } catch (...) {
      // An error is stored, not passed on, so the other channels still finish before it is raised.
      failures[i] = std::current_exception();
    }
  };
  // Pool items may call no GPU library; each DM solve owns its transforms.
  if (parallel && SorSolvesStayOnCpu() && (!solver.UseDM || DmSolvesStayOnCpu()))
    ParallelFor(kChromaticChannelCount, solve);
  else
    for (int i = 0; i < kChromaticChannelCount; ++i) solve(i);
  // The order of the array decides, not the time of failure, so the same error is reported
  // whichever channel failed first.
  for (const std::exception_ptr& f : failures)
    if (f) std::rethrow_exception(f);

  // Notes and channel names go into shared containers, so they are added here in channel order
  // after all solves have ended.
  for (TChromaticChannel c : kChromaticChannels) {
    TChromaticChannelResult& ch = result[c];
    const std::string name = ChromaticChannelName(c);
    if (!kernelNotes[c].empty()) AddChromaticNote(result, name + " multi-plane kernel: " + kernelNotes[c]);
    if (fastProfiles[c]) result.FastProfileChannels += (result.FastProfileChannels.empty() ? "" : ", ") + name;
    ch.RmsNm = ch.Wavefront.FilteredRmsNm;
    ch.PvNm = ch.Wavefront.FilteredPvNm;
    ch.Z40Nm = SphericalCoefficientNm(ch.Wavefront);
    ch.StrehlOwnFocus = StrehlFromRms(ch.RmsNm, ch.WavelengthNm);
    ch.FocusCorrectionUm = ReconstructedFocusCorrectionUm(ch.Wavefront, N, eps, solver.DefocusSign);
    // The diameters give the larger part of the focus and the reconstruction the rest: -500 um
    // with a correction of +30 um gives -470 um.
    ch.FocusMidUm = ch.FocusEdgeUm + ch.FocusCorrectionUm;
    ch.Valid = true;
  }
  // This needs a loop of its own: green's FocusMidUm must hold its correction before the other
  // channels are compared with it.
  for (TChromaticChannel c : kChromaticChannels)
    if (c != ccGreen) result[c].FocusRelGreenUm = result[c].FocusMidUm - green.FocusMidUm;
  AddChromaticNote(result, Fmt("Channel foci include the defocus term of each channel's reconstruction (spherical "
                               "aberration moves the disc edges): Blue %s, Green %s, Red %s um.",
                               FormatFloat("+0.000;-0.000;0.000", result[ccBlue].FocusCorrectionUm),
                               FormatFloat("+0.000;-0.000;0.000", green.FocusCorrectionUm),
                               FormatFloat("+0.000;-0.000;0.000", result[ccRed].FocusCorrectionUm)));

  // A focus error of 2 lambda N^2 is a quarter wave of path difference at the pupil edge: 550 nm
  // at f/10 gives 110 um.
  result.ToleranceUm = 2 * (green.WavelengthNm / 1000) * N * N;
  ComputeLongitudinalColour(result);
  const double fB = result[ccBlue].FocusRelGreenUm, fR = result[ccRed].FocusRelGreenUm;
  result.BlueMinusRedUm = fB - fR;
  // Green takes part as 0: with blue at +30 and red at +50 um the span is 50 um, though blue minus
  // red is only -20 um.
  const double fmax = std::max({fB, 0.0, fR}), fmin = std::min({fB, 0.0, fR});
  result.FocalSpanUm = fmax - fmin;
  // Half the blue-red distance over the focal length, both in um: 20 um at 1000 mm gives 0.00001.
  result.RelativeSecondarySpectrum = std::fabs(result.BlueMinusRedUm / 2) / (settings.FocalLengthMm * 1000);
  FindBestCommonFocus(result, N, eps);
  // The Strehl ratios are taken at the common shift, so the search for it has to come first.
  for (TChromaticChannelResult& ch : result.Channels)
    ch.StrehlBestCommon = ChannelStrehlAtShift(ch, result.BestShiftUm, N, eps);
  const double zB = result[ccBlue].Z40Nm, zG = green.Z40Nm, zR = result[ccRed].Z40Nm;
  // The range over the three colours: 10, 14 and 25 nm give 15 nm.
  result.SpherochromatismNm = std::max({zB, zG, zR}) - std::min({zB, zG, zR});
  double lateral = 0;
  // The largest centre distance from green in either plane is kept; green itself adds 0. INTRA is
  // compared only with INTRA and EXTRA with EXTRA, so a movement of the star between the exposures
  // does not enter.
  for (const TChromaticChannelResult& ch : result.Channels) {
    lateral = std::max(lateral, std::hypot(ch.IntraDisc.CentreX - green.IntraDisc.CentreX,
                                           ch.IntraDisc.CentreY - green.IntraDisc.CentreY));
    lateral = std::max(lateral, std::hypot(ch.ExtraDisc.CentreX - green.ExtraDisc.CentreX,
                                           ch.ExtraDisc.CentreY - green.ExtraDisc.CentreY));
  }
  result.LateralColourPx = lateral;
  result.Complete = true;
}
