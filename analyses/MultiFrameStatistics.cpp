// The small statistics library of the multi-frame analysis and its quality
// control: defocus groups, robust RMS outliers, the drift test between defocus
// groups and the sign check of the entered defocus values.
#include <algorithm>
#include <cmath>
#include <limits>

#include "analyses/MultiFrameUnit.h"
#include "imaging/OrderStatistic.h"
#include "imaging/TextFormat.h"

namespace {
// Marks a value that does not exist, such as a mode a group lacks, so that it cannot be mistaken
// for a true 0.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
}

// An insertion sort, ascending. The strict comparison leaves equal values in their first order;
// the time grows with the square of the count, which suits the short lists of pairs here.
void SortIndexedValues(TIndexedValues& v) {
  for (std::size_t i = 1; i < v.size(); ++i) {
    const TIndexedValue x = v[i];
    std::size_t j = i;
    while (j > 0 && v[j - 1].Value > x.Value) {
      v[j] = v[j - 1];
      --j;
    }
    v[j] = x;
  }
}

double MedianOfDoubles(const TDoubleValues& values) {
  // 0 for no values: the statistics tables show numbers for an empty group.
  if (values.empty()) return 0;
  // MedianInPlace may reorder what it is given, so it works on a copy and the caller's values keep
  // their order.
  TDoubleValues copy = values;
  return MedianInPlace(copy.data(), copy.size());
}

// Every result is 0 for an empty list, and a single value has sd and sem 0. The values 2, 4 and 9
// give mean 5, a sum of squares of 26, sd = sqrt(26 / 2) = 3.61, sem = 2.08 and median 4.
void DescribeValues(const TDoubleValues& x, double& mean, double& sd, double& sem, double& median, double& min,
                    double& max) {
  mean = sd = sem = median = min = max = 0;
  const std::size_t n = x.size();
  if (n == 0) return;
  double sum = 0;
  for (double v : x) sum += v;
  mean = sum / static_cast<double>(n);
  if (n > 1) {
    double ss = 0;
    for (double v : x) ss += (v - mean) * (v - mean);
    sd = std::sqrt(ss / static_cast<double>(n - 1));
  }
  sem = sd / std::sqrt(static_cast<double>(n));
  median = MedianOfDoubles(x);
  min = max = x[0];
  for (double v : x) {
    if (v < min) min = v;
    if (v > max) max = v;
  }
}

// Weighted mean or weighted median of the first count entries; both arrays must hold at least that
// many. No entries, or a mean whose weights do not add up to more than 0, give NaN.
double WeightedCentre(const TDoubleValues& values, const TDoubleValues& weights, int count, bool useMedian) {
  if (count < 1) return kNaN;
  double s = 0;
  bool equal = true;
  for (int i = 0; i < count; ++i) {
    s += weights[i];
    if (std::fabs(weights[i] - weights[0]) > 1e-12 * std::max(std::fabs(weights[0]), 1.0)) equal = false;
  }
  if (!useMedian) {
    if (!(s > 0)) return kNaN;
    double sum = 0;
    for (int i = 0; i < count; ++i) sum += weights[i] * values[i];
    return sum / s;
  }
  // With equal weights the plain median is the same answer and needs no running sum to be compared
  // with rounding errors.
  if (equal) return MedianOfDoubles(TDoubleValues(values.begin(), values.begin() + count));
  TIndexedValues sorted(count);
  for (int i = 0; i < count; ++i) sorted[i] = TIndexedValue{values[i], i};
  SortIndexedValues(sorted);
  double cumulative = 0;
  for (int i = 0; i < count; ++i) {
    cumulative += weights[sorted[i].Index];
    // When the running weight lands on half the total, the median lies between two values. Values
    // 1, 2, 3 with weights 1, 1, 2 have the half at 2, reached at the second value, so the result
    // is (2 + 3) / 2 = 2.5.
    if (std::fabs(cumulative - s / 2) <= s * 1e-12)
      return i + 1 < count ? (sorted[i].Value + sorted[i + 1].Value) / 2 : sorted[i].Value;
    if (cumulative > s / 2) return sorted[i].Value;
  }
  // Reached only if rounding keeps the running sum from getting to half the total.
  return sorted[count - 1].Value;
}

// The 97.5 % point of Student's t for d degrees of freedom, as used for two-sided 95 % intervals.
// Above the table a series in 1/d around the normal value 1.959964 takes over; at d = 31 it gives
// 2.039, just below the last entry 2.042.
double StudentT975(int d) {
  static const double table[30] = {12.706, 4.303, 3.182, 2.776, 2.571, 2.447, 2.365, 2.306, 2.262, 2.228,
                                   2.201,  2.179, 2.160, 2.145, 2.131, 2.120, 2.110, 2.101, 2.093, 2.086,
                                   2.080,  2.074, 2.069, 2.064, 2.060, 2.056, 2.052, 2.048, 2.045, 2.042};
  if (d < 1) return kNaN;
  if (d <= 30) return table[d - 1];
  const double z = 1.959964;
  return z + (z * z * z + z) / (4.0 * d) + (5 * std::pow(z, 5) + 16 * z * z * z + 3 * z) / (96.0 * d * d);
}

// The 95 % point of chi-square for d degrees of freedom. Above 10 it uses the Wilson-Hilferty cube
// approximation, which gives about 19.66 at d = 11, following 18.307 at d = 10.
double ChiSquare95(int d) {
  static const double table[10] = {3.841, 5.991, 7.815, 9.488, 11.070, 12.592, 14.067, 15.507, 16.919, 18.307};
  if (d < 1) return kNaN;
  if (d <= 10) return table[d - 1];
  const double a = 2.0 / (9.0 * d);
  const double t = 1 - a + 1.644854 * std::sqrt(a);
  return d * t * t * t;
}

// Numbers the groups from 1 by rising defocus and returns how many there are. Pairs without a
// positive defocus go to group 0, which is not counted.
int AssignDefocusGroups(TRoddierPairResultArray& pairs, double toleranceMm) {
  TIndexedValues order;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (pairs[i].PairDefocusMm <= 0) {
      pairs[i].Group = 0;
      continue;
    }
    order.push_back(TIndexedValue{pairs[i].PairDefocusMm, static_cast<std::int32_t>(i)});
  }
  SortIndexedValues(order);
  // The floor keeps a tolerance of 0 from splitting equal defocus values that differ only by
  // rounding.
  const double step = std::max(toleranceMm, 1e-6);
  double previous = -1e30;
  int group = 0;
  for (const auto& v : order) {
    // Compares with the previous pair, not with the start of the group, so groups can grow as a
    // chain. At a tolerance of 0.05, the values 1.00, 1.04 and 1.08 form one group, and 1.20 opens
    // the next.
    if (v.Value > previous + step) ++group;
    previous = v.Value;
    pairs[v.Index].Group = group;
  }
  return group;
}

// Tests each defocus group by itself, because the RMS may differ between distances. It reads Group
// and Used, so AssignDefocusGroups has to run first, and pairs rejected earlier do not influence
// the median. A limit of 0 or below turns the test off.
void RejectRmsOutliers(TRoddierPairResultArray& pairs, const TMultiFrameOptions& options, std::string& warnings) {
  if (!(options.RobustSigmaLimit > 0)) return;
  int highest = 0;
  for (const auto& p : pairs) highest = std::max(highest, p.Group);
  for (int g = 0; g <= highest; ++g) {
    std::vector<int> members;
    for (std::size_t i = 0; i < pairs.size(); ++i)
      if (pairs[i].Used && pairs[i].Group == g) members.push_back(static_cast<int>(i));
    const int k = static_cast<int>(members.size());
    if (k == 2) AppendWarning(warnings, Fmt("defocus group %d: 2 pairs, no outlier test", g));
    if (k < 3) continue;
    TDoubleValues rms, dev;
    for (int i : members) rms.push_back(pairs[i].RmsNm);
    const double med = MedianOfDoubles(rms);
    for (double r : rms) dev.push_back(std::fabs(r - med));
    // 1.4826 scales the median absolute deviation to the standard deviation of normally
    // distributed values; unlike an ordinary sd, it is hardly moved by the outlier being looked
    // for.
    const double sigma = 1.4826 * MedianOfDoubles(dev);
    for (int i : members) {
      auto& p = pairs[i];
      const double d = std::fabs(p.RmsNm - med);
      // A sigma of 0 arises when more than half the values agree; without this guard, the
      // slightest difference would then count as an outlier.
      bool reject = sigma > 1e-12 && d > options.RobustSigmaLimit * sigma;
      // In groups of 3 or 4 the sigma can be tiny by chance, so the deviation must also be large
      // against the median. For 10.0, 10.1 and 10.9 nm, sigma is 0.148 and the limit 0.52, which
      // 0.8 exceeds, but 0.8 is below 25 % of 10.1, so the pair stays.
      if (reject && k < 5) reject = d > std::fabs(med) * options.RobustMinRelativeDeviation;
      if (!reject) continue;
      p.Used = false;
      p.RejectReason =
          k < 5 ? Fmt("RMS %.3f nm outside %.1f sigma (MAD) and %.0f %% of the median of defocus group %d (median "
                      "%.3f nm, %d pairs).",
                      p.RmsNm, options.RobustSigmaLimit, 100 * options.RobustMinRelativeDeviation, g, med, k)
                : Fmt("RMS %.3f nm outside %.1f sigma (MAD) of defocus group %d (median %.3f nm, %d pairs).", p.RmsNm,
                      options.RobustSigmaLimit, g, med, k);
    }
  }
}

// Compares the mean Zernike coefficients of the defocus groups: a real mirror error should not
// depend on defocus, a model error may. With the consistent-groups option, a drift also clears
// Used on all pairs outside one reference group, so whatever combines the pairs must run
// afterwards.
void TestDefocusDrift(TRoddierPairResultArray& pairs, const TMultiFrameOptions& options, double wavelengthNm,
                      TMultiFrameStatistics& st) {
  st.Groups.clear();
  st.DriftDetected = false;
  st.DriftText.clear();
  st.ReferenceGroup = 0;
  const double tolerance = options.GroupDriftToleranceNm > 0 ? options.GroupDriftToleranceNm : wavelengthNm / 100;
  st.DriftToleranceNm = tolerance;
  int first = -1;
  for (std::size_t i = 0; i < pairs.size(); ++i)
    if (pairs[i].Used) {
      first = static_cast<int>(i);
      break;
    }
  if (first < 0) return;
  // The first used pair decides which modes are compared; modes that only other pairs have are
  // left out.
  const TZernikeCoefficientArray templ = pairs[first].Wavefront.Coefficients;
  const int K = static_cast<int>(templ.size());
  std::vector<int> numbers;
  for (const auto& p : pairs)
    if (p.Used && std::find(numbers.begin(), numbers.end(), p.Group) == numbers.end()) numbers.push_back(p.Group);
  std::sort(numbers.begin(), numbers.end());
  // value of mode k of pair i, NaN when the pair lacks it
  auto modeValue = [&](const TRoddierPairResult& p, int k) {
    // Looks the mode up by its N and M, since another pair may list its modes in a different order
    // or lack some.
    const int j = FindZernikeMode(p.Wavefront.Coefficients, templ[k].N, templ[k].M);
    return j < 0 ? kNaN : p.Wavefront.Coefficients[j].ValueNm;
  };
  for (int g : numbers) {
    TDefocusGroupStatistics gs;
    gs.Group = g;
    gs.Combined = true;
    TDoubleValues rms;
    double defocus = 0;
    for (const auto& p : pairs) {
      if (p.Group != g) continue;
      // Pairs counts rejected pairs of the group too, while Used and all the means below come from
      // accepted ones only.
      ++gs.Pairs;
      if (!p.Used) continue;
      ++gs.Used;
      defocus += p.PairDefocusMm;
      rms.push_back(p.RmsNm);
    }
    gs.DefocusAbsMm = gs.Used > 0 ? defocus / gs.Used : 0;
    double sem = 0, mn = 0, mx = 0;
    DescribeValues(rms, gs.RmsMeanNm, gs.RmsSDNm, sem, gs.RmsMedianNm, mn, mx);
    gs.CoefficientMeansNm.assign(K, kNaN);
    for (int k = 0; k < K; ++k) {
      double sum = 0;
      int count = 0;
      for (const auto& p : pairs) {
        if (!p.Used || p.Group != g) continue;
        const double v = modeValue(p, k);
        if (std::isnan(v)) continue;
        sum += v;
        ++count;
      }
      if (count > 0) gs.CoefficientMeansNm[k] = sum / count;
    }
    st.Groups.push_back(gs);
  }
  const int G = static_cast<int>(st.Groups.size());
  st.DefocusGroupCount = G;
  // One group has nothing to be compared with, so the drift results stay at their reset values.
  if (G < 2) return;
  st.Coefficients.resize(K);
  std::string list;
  for (int k = 0; k < K; ++k) {
    auto& c = st.Coefficients[k];
    c.N = templ[k].N;
    c.M = templ[k].M;
    c.Name = templ[k].Name;
    c.ChiSquare = c.ChiSquareLimit = kNaN;
    c.Drift = false;
    // Piston, tilt and plain defocus, Z(2,0), are not tested, as they change with alignment and
    // focus setting; their spread is still recorded.
    c.GroupTested = !(c.N < 2 || (c.N == 2 && c.M == 0));
    double lo = 0, hi = 0;
    bool any = false;
    for (const auto& gs : st.Groups) {
      const double v = gs.CoefficientMeansNm[k];
      if (std::isnan(v)) continue;
      if (!any || v < lo) lo = v;
      if (!any || v > hi) hi = v;
      any = true;
    }
    c.GroupSpreadNm = any ? hi - lo : 0;
    if (!c.GroupTested) continue;
    double ss = 0;
    int f = 0;
    for (const auto& gs : st.Groups) {
      int count = 0;
      for (const auto& p : pairs) {
        if (!p.Used || p.Group != gs.Group) continue;
        const double v = modeValue(p, k);
        if (std::isnan(v)) continue;
        ss += (v - gs.CoefficientMeansNm[k]) * (v - gs.CoefficientMeansNm[k]);
        ++count;
      }
      // Each group's mean uses up one degree of freedom. The condition also keeps a group without
      // values from adding -1.
      if (count >= 2) f += count - 1;
    }
    // The scatter within the groups gives the variance s2 that the differences between groups are
    // judged by. It needs at least one group with two values that are not identical.
    if (f >= 1 && ss > 0) {
      const double s2 = ss / f;
      double num = 0, den = 0;
      for (const auto& gs : st.Groups) {
        if (std::isnan(gs.CoefficientMeansNm[k])) continue;
        num += gs.CoefficientMeansNm[k] * gs.Used / s2;
        den += gs.Used / s2;
      }
      const double m = num / den;
      double chi = 0;
      for (const auto& gs : st.Groups) {
        if (std::isnan(gs.CoefficientMeansNm[k])) continue;
        chi += gs.Used * (gs.CoefficientMeansNm[k] - m) * (gs.CoefficientMeansNm[k] - m) / s2;
      }
      c.ChiSquare = chi;
      c.ChiSquareLimit = ChiSquare95(G - 1);
      // Needs both significance and size. Groups with 9, 11 and 13, 15 nm give s2 = 2, means 10
      // and 14 and chi = 8, above 3.841, yet the spread of 4 nm stays below a tolerance of 5.5 nm,
      // so no drift is reported.
      c.Drift = chi > c.ChiSquareLimit && c.GroupSpreadNm > tolerance;
    } else {
      // With one pair per group there is no scatter to test against, so the spread alone decides.
      c.Drift = c.GroupSpreadNm > tolerance;
    }
    if (c.Drift) {
      st.DriftDetected = true;
      if (!list.empty()) list += "; ";
      list += Fmt("Z(%d,%d) spread %.2f nm", c.N, c.M, c.GroupSpreadNm);
    }
  }
  if (!st.DriftDetected) {
    st.DriftText = Fmt("no systematic dependence on defocus (%d groups, tolerance %.2f nm)", G, tolerance);
    return;
  }
  st.DriftText = "coefficients depend on defocus: " + list +
                 " - model error warning (diffraction, geometry or defocus calibration)";
  AppendWarning(st.Warnings, st.DriftText);
  if (options.GroupCombination != gcConsistentGroupsOnly) {
    AppendWarning(st.Warnings, "all defocus groups combined despite the drift (option)");
    return;
  }
  int ref = 0;
  for (int g = 1; g < G; ++g) {
    const auto& a = st.Groups[g];
    const auto& b = st.Groups[ref];
    // The group with the most accepted pairs becomes the reference; on a tie, the one with the
    // larger defocus does.
    if (a.Used > b.Used || (a.Used == b.Used && a.DefocusAbsMm > b.DefocusAbsMm)) ref = g;
  }
  st.ReferenceGroup = st.Groups[ref].Group;
  for (int g = 0; g < G; ++g) st.Groups[g].Combined = g == ref;
  // The group statistics are not recomputed after this, so their Used counts still show the state
  // before the exclusion.
  for (auto& p : pairs) {
    if (!p.Used || p.Group == st.ReferenceGroup) continue;
    p.Used = false;
    p.RejectReason =
        Fmt("Defocus group %d excluded: coefficients drift between defocus groups; only group %d (%.4f mm) combined.",
            p.Group, st.ReferenceGroup, st.Groups[ref].DefocusAbsMm);
  }
  AppendWarning(st.Warnings,
                Fmt("only defocus group %d (%.4f mm) combined", st.ReferenceGroup, st.Groups[ref].DefocusAbsMm));
}

std::string CheckDefocusSigns(const TRoddierFrameArray& frames) {
  std::vector<int> flagged;
  return CheckDefocusSigns(frames, flagged);
}

// Takes the majority sign on each side and lists the frames that go against it. Disabled frames
// and those with defocus 0 have no say. The result is empty when nothing contradicts, and the
// indices of the flagged frames are returned in contradicting.
std::string CheckDefocusSigns(const TRoddierFrameArray& frames, std::vector<int>& contradicting) {
  contradicting.clear();
  int ip = 0, in = 0, ep = 0, en = 0;
  for (const auto& f : frames) {
    if (!f.Use || f.DefocusMm == 0) continue;
    if (f.Side == 0)
      (f.DefocusMm > 0 ? ip : in)++;
    else
      (f.DefocusMm > 0 ? ep : en)++;
  }
  if (ip + in + ep + en == 0) return "";
  auto sign = [](int v) { return v > 0 ? 1 : (v < 0 ? -1 : 0); };
  int a = sign(ip - in), b = sign(ep - en);
  std::string text;
  // Equal majority signs on both sides are accepted, as when all distances were entered as
  // positive numbers; single frames are then not flagged. With INTRA +, +, - and EXTRA -, -, the
  // signs differ and the third INTRA frame is listed.
  if (a == 0 || b == 0 || a != b) {
    // A side without a majority is expected to have the opposite sign of the other side.
    if (a == 0) a = -b;
    if (b == 0) b = -a;
    for (int i = 0; i < static_cast<int>(frames.size()); ++i) {
      const auto& f = frames[i];
      if (!f.Use || f.DefocusMm == 0) continue;
      const int s = f.DefocusMm > 0 ? 1 : -1;
      const bool contradicts = f.Side == 0 ? s != a : (f.Side == 1 && s != b);
      if (contradicts) contradicting.push_back(i);
      if (contradicts)
        AppendWarning(text,
                      Fmt("%s: defocus sign %s mm contradicts the %s label (swapped planes?)", FrameLabel(frames, i),
                          FormatFloat("+0.0000;-0.0000", f.DefocusMm), FrameSideLabel(f.Side)));
    }
    return text;
  }
  // Here both sides share a majority sign, so no single frame can be named, but a mixture within a
  // side still deserves a general warning.
  if ((ip > 0 && in > 0) || (ep > 0 && en > 0))
    return "defocus signs are mixed within INTRA or EXTRA frames although both groups have the same majority sign; "
           "check the labels";
  return "";
}
