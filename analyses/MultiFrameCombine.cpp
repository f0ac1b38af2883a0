// Combination of the accepted pairs: mode by mode on the Zernike coefficients
// (weighted mean or weighted median), the maps synthesised on a common
// reference grid, and every figure the protocol reports about the result.
#include <algorithm>
#include <cmath>
#include <limits>

#include "analyses/MultiFrameUnit.h"
#include "imaging/KelvoErrors.h"
#include "imaging/StopRequest.h"
#include "imaging/TextFormat.h"
#include "roddier/RoddierCore.h"
#include "roddier/RoddierPipeline.h"
#include "roddier/RoddierZernike.h"

namespace {

// Stands for a figure that cannot be computed, such as a spread from one pair. Later steps test
// StudentT and PairNoiseBiasNm2 with std::isnan, so assigning 0 instead would pass for a real
// result.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// RMS about the mean and PV over the mask pixels with a finite value.
bool MaskedRms(const TDoubleImage& map, const TByteMask& mask, double& rms, double& pv) {
  rms = pv = 0;
  // The same indices address both map and mask below, so the sizes have to agree; on a mismatch
  // the outputs stay 0 and the caller gets false.
  if (map.Height() == 0 || mask.Height() != map.Height() || mask.Width() != map.Width()) return false;
  double s = 0, s2 = 0, lo = 0, hi = 0;
  long long n = 0;
  for (int y = 0; y < map.Height(); ++y)
    for (int x = 0; x < map.Width(); ++x) {
      if (!mask[y][x] || !std::isfinite(map[y][x])) continue;
      const double v = map[y][x];
      // The first accepted pixel seeds both limits. Starting from the initial 0 would give a map
      // of purely negative values a false maximum of 0.
      if (n == 0 || v < lo) lo = v;
      if (n == 0 || v > hi) hi = v;
      s += v;
      s2 += v * v;
      ++n;
    }
  if (n == 0) return false;
  const double mean = s / static_cast<double>(n);
  // Mean of squares minus square of the mean: values 1 and 3 give 5 - 4, so an RMS of 1. Rounding
  // can push a nearly flat map slightly below zero, and the clamp keeps the root from becoming
  // NaN.
  rms = std::sqrt(std::max(0.0, s2 / static_cast<double>(n) - mean * mean));
  pv = hi - lo;
  return true;
}

// Returns -1 for an empty coefficient list, which callers take as nothing to fit.
int HighestOrder(const TWavefrontResult& r) {
  int order = -1;
  for (const auto& c : r.Coefficients) order = std::max(order, c.N);
  return order;
}

// A fit of the given order that keeps every mode in the filtered map.
TPairSolveOptions EveryModeFit(int order) {
  TPairSolveOptions fit;
  fit.ZernikeOrder = order;
  fit.RemoveTilt = fit.RemoveDefocus = fit.RemoveComa = fit.RemoveAstigmatism = fit.RemoveSpherical = false;
  return fit;
}

// The raw map minus every fitted mode (piston included), refitted on the pair's own mask.
bool ResidualMap(const TWavefrontResult& r, TDoubleImage& residual) {
  const int order = HighestOrder(r);
  if (r.RawMap.Empty() || order < 0) return false;
  // A failing fit becomes a false return, so the caller leaves the residual figures at NaN and the
  // combination itself goes on.
  try {
    TZernikeCoefficientArray coefficients;
    TDoubleImage modal, filtered;
    double a, b, c, d;
    FitAnnularZernike(r.RawMap, r.Mask, EveryModeFit(order), coefficients, modal, filtered, a, b, c, d);
    // The modal map holds every mode but piston; piston is the constant that
    // leaves the rest with zero mean over the mask.
    double sum = 0;
    long long n = 0;
    for (int y = 0; y < r.RawMap.Height(); ++y)
      for (int x = 0; x < r.RawMap.Width(); ++x)
        if (r.Mask[y][x]) {
          sum += r.RawMap[y][x] - modal[y][x];
          ++n;
        }
    const double mean = n > 0 ? sum / static_cast<double>(n) : 0;
    // Pixels outside the mask stay 0, so the result is meaningful only together with the pair's
    // mask.
    residual.Assign(r.RawMap.Width(), r.RawMap.Height(), 0.0);
    for (int y = 0; y < r.RawMap.Height(); ++y)
      for (int x = 0; x < r.RawMap.Width(); ++x)
        if (r.Mask[y][x]) residual[y][x] = r.RawMap[y][x] - modal[y][x] - mean;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Working data shared by the weighting, deviation and leave-one-out steps. Row i of Matrix belongs
// to pair Used[i] and column k to mode k of Template.Coefficients, so these have to be filled in
// the same order. Options is a reference and must outlive the object.
struct TCombination {
  const TMultiFrameOptions& Options;
  std::vector<int> Used;
  TWavefrontResult Template;
  std::vector<TDoubleValues> Matrix;  // per used pair, K values

  // Turns the difference of two coefficient vectors into one distance in nm by treating it as a
  // wavefront of its own and taking its filtered RMS under the user's removal flags. Both vectors
  // need the mode order of Template.
  double Deviation(const TDoubleValues& a, const TDoubleValues& b) const {
    TDoubleValues d(a.size());
    for (std::size_t k = 0; k < a.size(); ++k) d[k] = a[k] - b[k];
    double pv = 0;
    return CoefficientSetRmsPv(Template, d, Options.RemoveTilt, Options.RemoveDefocus, Options.RemoveComa,
                               Options.RemoveAstigmatism, Options.RemoveSpherical, pv);
  }
  // Combines each mode again without row `left`, by the same mean or median rule as the final
  // result. The remaining weights are passed on without rescaling: three weights of 1/3 leave two
  // that sum to 2/3. At least two used pairs are needed, otherwise no value remains.
  TDoubleValues LeaveOneOut(int left, const TDoubleValues& weights) const {
    const int n = static_cast<int>(Used.size());
    const int K = static_cast<int>(Template.Coefficients.size());
    TDoubleValues out(K);
    for (int k = 0; k < K; ++k) {
      TDoubleValues x, w;
      for (int i = 0; i < n; ++i) {
        if (i == left) continue;
        x.push_back(Matrix[i][k]);
        w.push_back(weights[i]);
      }
      out[k] = WeightedCentre(x, w, n - 1, Options.UseMedian);
    }
    return out;
  }
};

}  // namespace

// Modes are identified by (N, M) and not by position, since two lists may order them differently.
// Returns -1 when the mode is absent.
int FindZernikeMode(const TZernikeCoefficientArray& coefficients, int n, int m) {
  for (std::size_t i = 0; i < coefficients.size(); ++i)
    if (coefficients[i].N == n && coefficients[i].M == m) return static_cast<int>(i);
  return -1;
}

// Reads a pair's map at a pixel of the reference grid by bilinear interpolation, scaling so that
// the pair's disc radius falls on R. On false, value is left untouched and the pair does not
// contribute at this pixel.
bool SamplePairMapOnGrid(const TRoddierPairResult& pair, const TDoubleImage& map, int x, int y, int W, int H, double R,
                         double& value) {
  const int w = map.Width(), h = map.Height();
  const double r = pair.Geometry.DiscRadiusPx;
  if (w < 2 || h < 2 || R <= 0 || r <= 0) return false;
  // The offset from the grid centre is taken in disc radii and then applied to the pair's own
  // centre. With W = 101, R = 40 and x = 70 the offset is 20 px or 0.5 radii; a pair with r = 30
  // and w = 81 is read at 15 + 40 = 55.
  const double px = (x - (W - 1) / 2.0) / R * r + (w - 1) / 2.0;
  const double py = (y - (H - 1) / 2.0) / R * r + (h - 1) / 2.0;
  if (px < 0 || px > w - 1 || py < 0 || py > h - 1) return false;
  const int x0 = static_cast<int>(std::floor(px)), y0 = static_cast<int>(std::floor(py));
  const double fx = px - x0, fy = py - y0;
  const TByteMask& mask = pair.Wavefront.Mask;
  double sw = 0, sv = 0;
  for (int j = 0; j < 2; ++j)
    for (int i = 0; i < 2; ++i) {
      // On the last column or row the right or lower neighbour would lie outside the map. The
      // clamp keeps the index valid, and that neighbour has weight 0 there anyway.
      const int xi = std::min(x0 + i, w - 1), yj = std::min(y0 + j, h - 1);
      const double weight = (i ? fx : 1 - fx) * (j ? fy : 1 - fy);
      if (weight == 0) continue;
      // Pixels outside the pair's mask hold no wavefront, so they are left out and the division by
      // sw rescales the others. Counting them as 0 would pull the rim of the disc towards zero.
      if (yj >= mask.Height() || xi >= mask.Width() || !mask[yj][xi]) continue;
      sw += weight;
      sv += weight * map[yj][xi];
    }
  // Refuses a value that rests on too little of the pixel square. At fx = fy = 0.5 one masked
  // neighbour is just enough (0.25); at fx = fy = 0.2 a lone neighbour of weight 0.16 is not.
  if (sw < 0.25) return false;
  value = sv / sw;
  return true;
}

// Evaluates any coefficient vector with the same filter as the final result. It works on a copy,
// so templ is unchanged; values must follow the order of templ's modes, and a mode beyond the end
// of values keeps the template's number.
double CoefficientSetRmsPv(const TWavefrontResult& templ, const TDoubleValues& values, bool removeTilt,
                           bool removeDefocus, bool removeComa, bool removeAstigmatism, bool removeSpherical,
                           double& pvNm) {
  TWavefrontResult t;
  t.Mask = templ.Mask;
  t.RawMap = templ.RawMap;
  t.Coefficients = templ.Coefficients;
  for (std::size_t k = 0; k < t.Coefficients.size() && k < values.size(); ++k) t.Coefficients[k].ValueNm = values[k];
  RefilterWavefront(t, removeTilt, removeDefocus, removeComa, removeAstigmatism, removeSpherical);
  pvNm = t.FilteredPvNm;
  return t.FilteredRmsNm;
}

std::string RemovalFlagsText(const TMultiFrameOptions& o) {
  std::string t = "piston";
  if (o.RemoveTilt) t += ", tilt";
  if (o.RemoveDefocus) t += ", defocus";
  if (o.RemoveComa) t += ", coma";
  if (o.RemoveAstigmatism) t += ", astigmatism";
  if (o.RemoveSpherical) t += ", spherical";
  return t;
}

// Works in a fixed order: grid, coefficient matrix, weights, combined modes, maps, filtering, then
// the figures derived from them. Only pairs marked Used take part, and their weights and
// deviations are written back into pairs. Raises when no pair is used or when a used pair lacks a
// mode of the first one.
void CombinePairResults(TRoddierPairResultArray& pairs, const TMultiFrameOptions& options, double obstruction,
                        double wavelengthNm, TWavefrontResult& combined, TMultiFrameStatistics& st) {
  TCombination cb{options, {}, {}, {}};
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    // Every pair is reset, including those not used, so a rejected pair shows weight 0 and NaN and
    // not the numbers of an earlier combination.
    pairs[i].Weight = 0;
    pairs[i].LooDistanceNm = pairs[i].LooNm = pairs[i].DeviationNm = kNaN;
    if (pairs[i].Used) cb.Used.push_back(static_cast<int>(i));
  }
  if (cb.Used.empty()) RaiseError("No valid image pair remains after quality control.");
  const int n = static_cast<int>(cb.Used.size());

  // Reference grid.
  int W = 0, H = 0;
  TDoubleValues radii;
  for (int i : cb.Used) {
    // Width and height are maximised separately and may come from different pairs; smaller maps
    // are sampled about their own centre.
    W = std::max(W, pairs[i].Wavefront.RawMap.Width());
    H = std::max(H, pairs[i].Wavefront.RawMap.Height());
    radii.push_back(pairs[i].Geometry.DiscRadiusPx);
  }
  // The median keeps one odd disc from setting the scale: radii of 40, 41 and 60 give 41.
  const double R = MedianOfDoubles(radii);
  combined = TWavefrontResult{};
  combined.RawMap.Assign(W, H, 0.0);
  combined.Source.Assign(W, H, 0.0);
  double radiusOut = 0, pixelCount = 0;
  BuildCentredPupilMask(combined.RawMap, 2 * R, obstruction, combined.Mask, radiusOut, pixelCount);
  st.ReferenceRadiusPx = R;
  st.ReferenceWidth = W;
  st.ReferenceHeight = H;

  // Mode list and coefficient matrix.
  combined.Coefficients = pairs[cb.Used[0]].Wavefront.Coefficients;
  // The first used pair defines which modes exist and in what order. A later pair missing one of
  // them raises below, while additional modes of a later pair are ignored.
  const int K = static_cast<int>(combined.Coefficients.size());
  cb.Matrix.assign(n, TDoubleValues(K, 0.0));
  for (int u = 0; u < n; ++u) {
    const auto& list = pairs[cb.Used[u]].Wavefront.Coefficients;
    for (int k = 0; k < K; ++k) {
      const int j = FindZernikeMode(list, combined.Coefficients[k].N, combined.Coefficients[k].M);
      if (j < 0)
        RaiseError(Fmt("Pair %d has no Zernike mode (%d,%d).", cb.Used[u] + 1, combined.Coefficients[k].N,
                       combined.Coefficients[k].M));
      cb.Matrix[u][k] = list[j].ValueNm;
    }
  }
  // Copied while the raw map is still all zeros, so distances computed from this template do not
  // depend on the combined raw map that is filled in later.
  cb.Template = combined;

  // Weights.
  TDoubleValues weights(n, 1.0);
  st.CombinationDefinition = "equal weights";
  // With two pairs, leaving one out compares each with the other; both distances are the same and
  // the weights would come out equal, so three are required.
  if (options.CombineWeighting == cwResidual && n >= 3) {
    TDoubleValues r(n);
    for (int u = 0; u < n; ++u) {
      // Equal weights are used here because the real ones are only being derived from these
      // distances.
      r[u] = cb.Deviation(cb.Matrix[u], cb.LeaveOneOut(u, TDoubleValues(n, 1.0)));
      pairs[cb.Used[u]].LooDistanceNm = r[u];
    }
    // The floor stops a pair that happens to agree very well from taking over. Distances 1, 4 and
    // 6 have median 4 and floor 2, so the first counts as 2 and the raw weights are 1/4, 1/16 and
    // 1/36. The 1e-6 prevents a division by zero when the pairs are identical.
    const double floor = std::max(0.5 * MedianOfDoubles(r), 1e-6);
    for (int u = 0; u < n; ++u) weights[u] = 1 / (std::max(r[u], floor) * std::max(r[u], floor));
    st.CombinationDefinition =
        "weights 1/r^2, r = leave-one-out deviation of the pair from the equal-weight combination of the others "
        "(floor 0.5 x median r)";
  } else if (options.CombineWeighting == cwResidual) {
    st.CombinationDefinition = "equal weights (residual weights need >= 3 pairs)";
  }
  double sum = 0;
  for (double w : weights) sum += w;
  double q = 0;
  for (int u = 0; u < n; ++u) {
    weights[u] /= sum;
    pairs[cb.Used[u]].Weight = weights[u];
    q += weights[u] * weights[u];
  }
  // Equal weights give exactly n. The weights 1/4, 1/16 and 1/36 become about 0.735, 0.184 and
  // 0.082 after normalising, which is worth only about 1.72 equal pairs.
  st.EffectivePairs = 1 / q;
  st.CombinationDefinition = (options.UseMedian ? "weighted median; " : "weighted mean; ") + st.CombinationDefinition;
  bool equal = true;
  for (double w : weights)
    if (std::fabs(w - weights[0]) > 1e-12) equal = false;
  // A single pair leaves no degree of freedom; the NaN then carries through to the confidence
  // intervals.
  st.StudentT = n < 2 ? kNaN : StudentT975(n - 1);

  // Per-mode statistics and the combined vector.
  st.Coefficients.resize(K);
  TDoubleValues combinedVector(K);
  for (int k = 0; k < K; ++k) {
    TDoubleValues x(n);
    for (int u = 0; u < n; ++u) x[u] = cb.Matrix[u][k];
    double mean, sd, sem, median, mn, mx;
    DescribeValues(x, mean, sd, sem, median, mn, mx);
    // With unequal weights the mean, SD and SEM are replaced by weighted ones, while median,
    // minimum and maximum remain those of the plain values.
    if (!equal) {
      mean = 0;
      for (int u = 0; u < n; ++u) mean += weights[u] * x[u];
      double ss = 0;
      for (int u = 0; u < n; ++u) ss += weights[u] * (x[u] - mean) * (x[u] - mean);
      // Dividing by 1 - q is the weighted form of dividing by n - 1, and equal weights reduce it
      // to that. Values 10, 14, 14 with weights 0.5, 0.25, 0.25 have mean 12, ss = 4 and q =
      // 0.375, so SD = sqrt(4 / 0.625) = 2.53 and SEM = 1.55.
      sd = 1 - q > 1e-12 ? std::sqrt(ss / (1 - q)) : 0;
      sem = std::sqrt(q) * sd;
    }
    // This value, mean or median, goes into the result; MeanNm stays a mean, so the two can differ
    // when the median is chosen.
    const double c = WeightedCentre(x, weights, n, options.UseMedian);
    combinedVector[k] = c;
    combined.Coefficients[k].ValueNm = c;
    auto& e = st.Coefficients[k];
    e.N = combined.Coefficients[k].N;
    e.M = combined.Coefficients[k].M;
    e.Name = combined.Coefficients[k].Name;
    e.MeanNm = mean;
    e.SDNm = sd;
    e.SEMNm = sem;
    e.MedianNm = median;
    e.MinNm = mn;
    e.MaxNm = mx;
    e.Count = n;
    e.CombinedNm = c;
    e.CI95Nm = std::isnan(st.StudentT) ? kNaN : st.StudentT * sem;
  }

  // Combined raw and source maps on the reference grid.
  long long maskPixels = 0, partly = 0;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      // Checked once per row, which keeps a stop request responsive without a test at every pixel.
      if (x == 0) ThrowIfCalculationStopped();
      if (!combined.Mask[y][x]) continue;
      ++maskPixels;
      for (int which = 0; which < 2; ++which) {
        double sw = 0, sv = 0;
        int count = 0;
        for (int u = 0; u < n; ++u) {
          const auto& p = pairs[cb.Used[u]];
          double v = 0;
          if (!SamplePairMapOnGrid(p, which == 0 ? p.Wavefront.RawMap : p.Wavefront.Source, x, y, W, H, R, v)) continue;
          ++count;
          sw += weights[u];
          sv += weights[u] * v;
        }
        // Dividing by the weights of the pairs that reach this pixel avoids a step where one
        // pair's map ends. A pixel that no pair reaches keeps its 0.
        if (sw > 0) (which == 0 ? combined.RawMap : combined.Source)[y][x] = sv / sw;
        // Counted in the raw map pass only, so that a pixel is not counted twice. It means at
        // least one pair is missing here, not that all are.
        if (which == 0 && count < n) ++partly;
      }
    }
  st.UncoveredFraction = maskPixels > 0 ? static_cast<double>(partly) / static_cast<double>(maskPixels) : kNaN;

  // Filtering.
  TWavefrontResult modal = combined;
  // Done on a copy with nothing removed, to obtain the modal figures before the user's removal
  // flags are applied to the combined result itself.
  RefilterWavefront(modal, false, false, false, false, false);
  combined.ModalRmsNm = modal.FilteredRmsNm;
  combined.ModalPvNm = modal.FilteredPvNm;
  RefilterWavefront(combined, options.RemoveTilt, options.RemoveDefocus, options.RemoveComa, options.RemoveAstigmatism,
                    options.RemoveSpherical);
  // The Use flags are taken over after the final filtering; the uncertainty sums below read them
  // to leave out modes that do not count.
  for (int k = 0; k < K; ++k) st.Coefficients[k].Use = combined.Coefficients[k].Use;
  st.CombinedRmsNm = combined.FilteredRmsNm;
  st.CombinedPvNm = combined.FilteredPvNm;
  st.RawModalRmsNm = combined.ModalRmsNm;
  st.RawModalPvNm = combined.ModalPvNm;
  st.CombinedStrehl = StrehlFromRms(st.CombinedRmsNm, wavelengthNm);
  double ptdPv = 0;
  // Tilt and defocus are removed here whatever the options say, so this figure stays comparable
  // between runs with different removal settings.
  st.PtdRmsNm = CoefficientSetRmsPv(cb.Template, combinedVector, true, true, false, false, false, ptdPv);
  st.PtdStrehl = StrehlFromRms(st.PtdRmsNm, wavelengthNm);

  // Uncertainty of the RMS.
  st.NoiseBiasNm2 = st.RmsNoiseCorrectedNm = st.RmsUncertaintyNm = st.RmsCI95Nm = kNaN;
  st.PairNoiseBiasNm2 = st.PairRmsNoiseCorrectedNm = kNaN;
  if (n >= 2) {
    double B = 0, P = 0, E = 0;
    for (int k = 0; k < K; ++k) {
      const auto& e = st.Coefficients[k];
      if (!e.Use) continue;
      B += e.SEMNm * e.SEMNm;
      P += e.SDNm * e.SDNm;
      // Error propagation for a root of summed squares: each mode contributes its value times its
      // error. Modes of 30 and 40 nm with errors of 3 and 4 give sqrt(90^2 + 160^2) = 183.6, and
      // divided by an RMS of 50 an uncertainty of 3.7 nm.
      E += (e.CombinedNm * e.SEMNm) * (e.CombinedNm * e.SEMNm);
    }
    if (options.UseMedian) {
      // For normally distributed values the variance of a median is about pi/2 times that of a
      // mean in large samples; B and E are both variances, so both take the factor.
      B *= M_PI / 2;
      E *= M_PI / 2;
    }
    st.NoiseBiasNm2 = B;
    st.PairNoiseBiasNm2 = P;
    // Scatter adds to the RMS in squares and is subtracted the same way: 20 nm with B = 25 gives
    // sqrt(375) = 19.4 nm. When the scatter exceeds the signal the result is 0.
    st.RmsNoiseCorrectedNm = std::sqrt(std::max(0.0, st.CombinedRmsNm * st.CombinedRmsNm - B));
    if (st.CombinedRmsNm > 1e-12) {
      st.RmsUncertaintyNm = std::sqrt(E) / st.CombinedRmsNm;
      if (!std::isnan(st.StudentT)) st.RmsCI95Nm = st.StudentT * st.RmsUncertaintyNm;
    }
  }

  st.RemovedModes = RemovalFlagsText(options);
  st.WavefrontDescription =
      options.AutoCollimation
          ? "single-pass wavefront (autocollimation: measured double-pass map multiplied by 0.5 once per pair)"
          : "single-pass wavefront (direct, no autocollimation correction)";

  // Deviations and leave-one-out repeatability.
  double looSum = 0;
  for (int u = 0; u < n; ++u) {
    auto& p = pairs[cb.Used[u]];
    p.DeviationNm = cb.Deviation(cb.Matrix[u], combinedVector);
    if (n >= 2) {
      // Uses the final weights, unlike LooDistanceNm, which was measured against equally weighted
      // others to derive those weights.
      p.LooNm = cb.Deviation(cb.Matrix[u], cb.LeaveOneOut(u, weights));
      looSum += p.LooNm * p.LooNm;
    }
  }
  // A pair lies farther from the mean of the others than from the mean of all; for equally
  // weighted means this factor turns the distances back into the SD of one pair. Two pairs 10 nm
  // apart give sqrt(1/4 x 200) = 7.07, the SD of two such values.
  st.LooRepeatabilityNm = n >= 2 ? std::sqrt((n - 1.0) / (static_cast<double>(n) * n) * looSum) : kNaN;
  st.CombinedMapUncertaintyNm = n >= 2 ? st.LooRepeatabilityNm / std::sqrt(st.EffectivePairs) : kNaN;

  // Residual analysis (detail beyond the fitted order).
  st.ResidualPairRmsNm = st.ResidualMapRmsNm = st.ResidualExpectedNm = st.ResidualCorrelation = kNaN;
  st.BasisMaxDeltaNm = kNaN;
  st.BasisMaxDeltaMode.clear();
  if (!combined.RawMap.Empty()) {
    std::vector<TDoubleImage> sampled(n);
    std::vector<TByteMask> has(n);
    double wRms2 = 0, w2 = 0;
    // One pair without a usable residual drops the residual figures for all pairs; the basis check
    // further down still runs.
    bool ok = true;
    for (int u = 0; u < n && ok; ++u) {
      ThrowIfCalculationStopped();
      const auto& p = pairs[cb.Used[u]];
      TDoubleImage res;
      double rms = 0, pv = 0;
      if (!ResidualMap(p.Wavefront, res) || !MaskedRms(res, p.Wavefront.Mask, rms, pv)) {
        ok = false;
        break;
      }
      wRms2 += weights[u] * rms * rms;
      w2 += weights[u] * weights[u];
      sampled[u].Assign(W, H, 0.0);
      has[u].Assign(W, H, 0);
      for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
          double v = 0;
          if (combined.Mask[y][x] && SamplePairMapOnGrid(p, res, x, y, W, H, R, v)) {
            sampled[u][y][x] = v;
            // A separate cover map is needed because 0 is also a legitimate residual value.
            has[u][y][x] = 1;
          }
        }
    }
    if (ok) {
      st.ResidualPairRmsNm = std::sqrt(wRms2);
      // What would remain if the pairs' residuals were independent: four equal pairs halve it. A
      // clearly larger ResidualMapRmsNm points to detail the pairs have in common.
      st.ResidualExpectedNm = std::sqrt(w2) * st.ResidualPairRmsNm;
      double s = 0, s2 = 0;
      long long count = 0;
      for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
          if (!combined.Mask[y][x]) continue;
          double sw = 0, sv = 0;
          for (int u = 0; u < n; ++u)
            if (has[u][y][x]) {
              sw += weights[u];
              sv += weights[u] * sampled[u][y][x];
            }
          if (sw <= 0) continue;
          const double v = sv / sw;
          s += v;
          s2 += v * v;
          ++count;
        }
      if (count > 0) {
        const double mean = s / static_cast<double>(count);
        st.ResidualMapRmsNm = std::sqrt(std::max(0.0, s2 / static_cast<double>(count) - mean * mean));
      }
      double corrSum = 0;
      int corrCount = 0;
      for (int a = 0; a < n; ++a)
        for (int b = a + 1; b < n; ++b) {
          // True for the first partner of each a and then for every 64th.
          if ((b - a) % 64 == 1) ThrowIfCalculationStopped();
          double sa = 0, sb = 0;
          long long m = 0;
          for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
              if (has[a][y][x] && has[b][y][x]) {
                sa += sampled[a][y][x];
                sb += sampled[b][y][x];
                ++m;
              }
          // A correlation over so few common pixels would be mostly chance, so this couple does
          // not enter the average.
          if (m < 16) continue;
          const double ma = sa / static_cast<double>(m), mb = sb / static_cast<double>(m);
          double cov = 0, va = 0, vb = 0;
          for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
              if (has[a][y][x] && has[b][y][x]) {
                const double da = sampled[a][y][x] - ma, db = sampled[b][y][x] - mb;
                cov += da * db;
                va += da * da;
                vb += db * db;
              }
          // A flat residual has no variance and would divide by zero.
          if (va > 0 && vb > 0) {
            corrSum += cov / std::sqrt(va * vb);
            ++corrCount;
          }
        }
      if (corrCount > 0) st.ResidualCorrelation = corrSum / corrCount;
    }
    // Basis consistency: the combined raw map refitted on the reference mask.
    const int order = HighestOrder(combined);
    if (order >= 0) {
      TZernikeCoefficientArray refit;
      TDoubleImage modalMap, filteredMap;
      double a, b, c, d;
      // Compares two routes to the same modes: combining the coefficients, and fitting the
      // combined map. Unlike the fit in ResidualMap, an error here is not caught and reaches the
      // caller.
      FitAnnularZernike(combined.RawMap, combined.Mask, EveryModeFit(order), refit, modalMap, filteredMap, a, b, c, d);
      st.BasisMaxDeltaNm = 0;
      for (const auto& z : combined.Coefficients) {
        if (!z.Use) continue;
        const int j = FindZernikeMode(refit, z.N, z.M);
        if (j < 0) continue;
        const double delta = std::fabs(refit[j].ValueNm - z.ValueNm);
        // The strict comparison keeps the first mode on a tie and leaves the name empty when no
        // mode differs.
        if (delta > st.BasisMaxDeltaNm) {
          st.BasisMaxDeltaNm = delta;
          st.BasisMaxDeltaMode = z.Name;
        }
      }
    }
  }

  // Descriptive statistics of the used pairs.
  TDoubleValues rms, pv, strehl, corr, defocus, disc;
  st.DiscDefocusPairs = 0;
  st.Backends.clear();
  for (int i : cb.Used) {
    const auto& p = pairs[i];
    rms.push_back(p.RmsNm);
    pv.push_back(p.PvNm);
    strehl.push_back(p.Strehl);
    // Only registered pairs have a correlation to report, so this list can be shorter than the
    // others or empty, which is handled separately below.
    if (p.Registered) corr.push_back(p.Correlation);
    defocus.push_back(p.PairDefocusMm);
    disc.push_back(p.MeanDiscPx);
    if (!p.DefocusKnown) ++st.DiscDefocusPairs;
    if (!p.Backend.empty() && st.Backends.find(p.Backend) == std::string::npos) AppendWarning(st.Backends, p.Backend);
  }
  double mean, sd, sem, median, mn, mx;
  DescribeValues(rms, st.PairRmsMeanNm, st.PairRmsSDNm, st.PairRmsSEMNm, median, mn, mx);
  st.PairRmsCI95Nm = std::isnan(st.StudentT) ? kNaN : st.StudentT * st.PairRmsSEMNm;
  if (!std::isnan(st.PairNoiseBiasNm2)) {
    double ms = 0;
    for (double r : rms) ms += r * r;
    ms /= static_cast<double>(rms.size());
    // Subtracts the scatter of single pairs from their mean square RMS. Pairs of 12 and 16 nm have
    // a mean square of 200; with a bias of 56 the result is 12 nm.
    st.PairRmsNoiseCorrectedNm = std::sqrt(std::max(0.0, ms - st.PairNoiseBiasNm2));
  }
  DescribeValues(pv, st.PairPvMeanNm, st.PairPvSDNm, st.PairPvSEMNm, median, mn, mx);
  DescribeValues(strehl, st.PairStrehlMean, st.PairStrehlSD, sem, median, mn, mx);
  st.RegisteredPairs = static_cast<int>(corr.size());
  if (corr.empty()) {
    st.CorrelationMean = st.CorrelationMin = kNaN;
  } else {
    DescribeValues(corr, st.CorrelationMean, sd, sem, median, st.CorrelationMin, mx);
  }
  DescribeValues(defocus, st.DefocusMeanMm, st.DefocusSDMm, sem, median, mn, mx);
  DescribeValues(disc, st.DiscMeanPx, st.DiscSDPx, sem, median, mn, mx);
  (void)mean;
}
