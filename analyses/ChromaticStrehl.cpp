// Longitudinal colour (RC, RCMaxGreen) and the polychromatic Strehl ratio in
// one common image plane, with the search for the plane where it is highest.
#include <algorithm>
#include <cmath>
#include <vector>

#include "analyses/ChromaticCore.h"
#include "imaging/KelvoErrors.h"
#include "roddier/RoddierCore.h"

// Measures how far the colour channels lie apart along the focus axis and how sharp they are
// together in one shared image plane. FindBestCommonFocus and ComputeLongitudinalColour both fill
// fields of a TChromaticResult whose channels and ToleranceUm must already be set; neither reads
// what the other writes, so their order is free. Plane positions are in micrometres relative to
// the green focus. The search samples a grid with PolychromaticStrehl and refines the peaks by
// golden section.
double DefocusRmsNm(double dzUm, double fNumber, double eps) {
  if (!std::isfinite(dzUm) || !std::isfinite(fNumber) || !(fNumber > 0) || !std::isfinite(eps) || !(eps >= 0) ||
      !(eps < 1))
    RaiseError("Invalid defocus RMS geometry.");
  // Peak defocus dz / (8 N^2), piston-removed RMS factor (1 - eps^2) / sqrt(12).
  return std::fabs(dzUm) * 1000 * (1 - eps * eps) / (fNumber * fNumber * 27.712812921102035);
}

namespace {

double ChannelSigmaAt(const TChromaticChannelResult& ch, double zUm, double fNumber, double eps) {
  // The two errors add as squares: 30 nm of its own and 40 nm of defocus give 50 nm.
  return std::hypot(ch.RmsNm, DefocusRmsNm(zUm - ch.FocusRelGreenUm, fNumber, eps));
}

double Sign(double v) { return v > 0 ? 1.0 : (v < 0 ? -1.0 : 0.0); }

struct TColourFigures {
  double RC = 0;
  double RCMaxGreen = 0;
};

TColourFigures ColourFiguresOf(double fB, double fR, double T) {
  // T must be above 0. Offsets of -30 and 50 with T = 40 give RC = 80 / 80 = 1 and RCMaxGreen = 50
  // / 40 = 1.25.
  return {(std::fabs(fB) + std::fabs(fR)) / (2 * T), std::max(std::fabs(fB), std::fabs(fR)) / T};
}

}  // namespace

double ChannelStrehlAtShift(const TChromaticChannelResult& channel, double zUm, double fNumber, double eps) {
  return StrehlFromRms(ChannelSigmaAt(channel, zUm, fNumber, eps), channel.WavelengthNm);
}

double PolychromaticStrehl(const TChromaticResult& result, double zUm, double fNumber, double eps,
                           double& weightedRmsNm) {
  double W = 0, s = 0, v = 0;
  for (const TChromaticChannelResult& ch : result.Channels) {
    if (!ch.Valid || !(ch.Weight > 0)) continue;
    const double sigma = ChannelSigmaAt(ch, zUm, fNumber, eps);
    W += ch.Weight;
    s += ch.Weight * StrehlFromRms(sigma, ch.WavelengthNm);
    v += ch.Weight * sigma * sigma;
  }
  if (!(W > 0)) {
    weightedRmsNm = 0;
    return 0;
  }
  weightedRmsNm = std::sqrt(std::max(0.0, v / W));
  return s / W;
}

double GoldenSectionMaximum(const TChromaticResult& result, double low, double high, double fNumber, double eps,
                            double& bestZUm, double& weightedRmsNm) {
  double a = low, b = high;
  if (a > b) std::swap(a, b);
  const double g = 0.6180339887498949;
  double c = b - g * (b - a), d = a + g * (b - a);
  double rc = 0, rd = 0;
  double fc = PolychromaticStrehl(result, c, fNumber, eps, rc);
  double fd = PolychromaticStrehl(result, d, fNumber, eps, rd);
  for (int round = 0; b - a > 0.0001 && round < 200; ++round) {
    // The peak is taken to be right of c, so c becomes the lower end. The old d sits where the new
    // c belongs (g * g = 1 - g), so its values are reused; they must be copied before d moves.
    if (fd > fc) {
      a = c;
      c = d;
      fc = fd;
      rc = rd;
      d = a + g * (b - a);
      fd = PolychromaticStrehl(result, d, fNumber, eps, rd);
    } else {
      b = d;
      d = c;
      fd = fc;
      rd = rc;
      c = b - g * (b - a);
      fc = PolychromaticStrehl(result, c, fNumber, eps, rc);
    }
  }
  if (fd > fc) {
    bestZUm = d;
    weightedRmsNm = rd;
    return fd;
  }
  bestZUm = c;
  weightedRmsNm = rc;
  return fc;
}

void FindBestCommonFocus(TChromaticResult& result, double fNumber, double eps) {
  const double T = result.ToleranceUm;
  // The margin keeps the range from being empty when the foci coincide or T is 0.
  const double m = T > 0.001 ? T : 0.001;
  double lo = 0, hi = 0;
  for (int i = 0; i < 3; ++i) {
    const double f = result.Channels[i].FocusRelGreenUm;
    lo = i == 0 ? f : std::min(lo, f);
    hi = i == 0 ? f : std::max(hi, f);
  }
  result.SearchLowUm = lo - m;
  result.SearchHighUm = hi + m;
  const double low = result.SearchLowUm, high = result.SearchHighUm;
  int K = 64;
  if (T > 0) {
    // The step is T / 8 or finer unless the cap of 20000 intervals applies: a span of 220 um with
    // T = 10 gives 176. Clamping before the cast keeps a huge quotient from overflowing int.
    const double k = std::ceil((high - low) / (0.125 * T));
    K = static_cast<int>(std::clamp(k, 64.0, 20000.0));
  }
  const double h = (high - low) / K;
  result.StrehlAtGreen = PolychromaticStrehl(result, 0, fNumber, eps, result.RmsAtGreenNm);
  result.BestStrehl = result.StrehlAtGreen;
  result.BestShiftUm = 0;
  result.RmsAtBestNm = result.RmsAtGreenNm;
  result.LocalMaximaCount = 0;
  std::vector<double> s(static_cast<std::size_t>(K) + 1);
  double unused = 0;
  auto z = [&](int i) { return low + i * h; };
  for (int i = 0; i <= K; ++i) s[i] = PolychromaticStrehl(result, z(i), fNumber, eps, unused);
  for (int i = 0; i <= K; ++i) {
    // Strict on the left and loose on the right, so the flat top in 1, 2, 2, 1 counts once.
    const bool rising = i == 0 || s[i - 1] < s[i];
    const bool falling = i == K || s[i + 1] <= s[i];
    if (!rising || !falling) continue;
    ++result.LocalMaximaCount;
    double bz = 0, brms = 0;
    const double v = GoldenSectionMaximum(result, z(std::max(i - 1, 0)), z(std::min(i + 1, K)), fNumber, eps, bz, brms);
    // A gain at rounding level does not move the plane from exactly 0, which the comparison for
    // BestAtGreen relies on.
    if (v > result.BestStrehl + 1e-12) {
      result.BestStrehl = v;
      result.BestShiftUm = bz;
      result.RmsAtBestNm = brms;
    }
  }
  result.BestAtGreen = result.BestShiftUm == 0;
  result.StrehlGain = result.BestStrehl - result.StrehlAtGreen;
}

void ComputeLongitudinalColour(TChromaticResult& result) {
  const double T = result.ToleranceUm;
  if (!(T > 0)) return;
  const TChromaticChannelResult &B = result[ccBlue], &G = result[ccGreen], &R = result[ccRed];
  const double fB = B.FocusRelGreenUm, fR = R.FocusRelGreenUm;
  const double sB = B.FocusSigmaUm, sG = G.FocusSigmaUm, sR = R.FocusSigmaUm;
  const double gB = std::hypot(sB, sG), gR = std::hypot(sR, sG);
  const TColourFigures fig = ColourFiguresOf(fB, fR, T);
  result.RC = fig.RC;
  // The error of green cancels in |fB| + |fR| when the offsets have opposite signs (t = 0) and
  // counts twice when they agree (t = 2). An offset not above its own sigma has an uncertain sign,
  // so the worst case 2 is used.
  const double t = gB < std::fabs(fB) && gR < std::fabs(fR) ? std::fabs(Sign(fB) + Sign(fR)) : 2.0;
  result.RCSigma = std::sqrt((t * sG) * (t * sG) + sB * sB + sR * sR) / (2 * T);
  result.DominantChannel = std::fabs(fR) > std::fabs(fB) ? ccRed : ccBlue;
  result.RCMaxGreen = fig.RCMaxGreen;
  // Green again enters at its worst case: sigmas of 3 for green and 4 for the others give 8.2, so
  // offsets of 30 and 50 are resolved.
  result.NotResolved = std::sqrt(4 * sG * sG + sB * sB + sR * sR) >= std::fabs(std::fabs(fB) - std::fabs(fR));
  if (result.NotResolved)
    result.RCMaxGreenSigma = std::max(gB, gR) / T;
  else
    result.RCMaxGreenSigma = (result.DominantChannel == ccRed ? gR : gB) / T;

  result.ThresholdSensitivityValid = true;
  for (const TChromaticChannelResult& ch : result.Channels)
    if (!ch.IntraDisc.ThresholdValid || !ch.ExtraDisc.ThresholdValid) result.ThresholdSensitivityValid = false;
  if (!result.ThresholdSensitivityValid) return;
  const double scale = result.FNumber * result.EffectivePixelUm;
  std::array<double, 3> low{}, high{};
  for (TChromaticChannel c : kChromaticChannels) {
    const TChromaticChannelResult& ch = result[c];
    // Half the diameter difference becomes a focus shift: 120 and 100 px with 5 um pixels at N = 8
    // give 10 * 40 = 400 um.
    low[c] = (ch.IntraDisc.DiameterLowPx - ch.ExtraDisc.DiameterLowPx) / 2 * scale;
    high[c] = (ch.IntraDisc.DiameterHighPx - ch.ExtraDisc.DiameterHighPx) / 2 * scale;
  }
  // Differences against green drop a shift common to the channels; red minus green going from 10
  // to 16 um gives 3 um.
  for (TChromaticChannel c : kChromaticChannels)
    result[c].ThresholdSensitivityUm =
        c == ccGreen ? 0 : std::fabs((high[c] - high[ccGreen]) - (low[c] - low[ccGreen])) / 2;
  const TColourFigures lowFig = ColourFiguresOf(low[ccBlue] - low[ccGreen], low[ccRed] - low[ccGreen], T);
  const TColourFigures highFig = ColourFiguresOf(high[ccBlue] - high[ccGreen], high[ccRed] - high[ccGreen], T);
  result.RCThresholdSensitivity = std::fabs(highFig.RC - lowFig.RC) / 2;
  result.RCMaxGreenThresholdSensitivity = std::fabs(highFig.RCMaxGreen - lowFig.RCMaxGreen) / 2;
}
