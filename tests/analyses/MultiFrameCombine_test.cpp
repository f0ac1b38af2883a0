// Combination of pair results: equal and residual weights, weighted mean and
// median, the per-mode statistics and intervals, the RMS uncertainty and
// leave-one-out figures, against values computed by hand on the orthonormal
// basis (the RMS of a set of kept modes is the root of the sum of squares).
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "analyses/MultiFrameUnit.h"
#include "imaging/KelvoErrors.h"
#include "roddier/RoddierCore.h"
#include "roddier/RoddierZernike.h"

namespace {

// On this even grid the centre falls at 23.5, so a disc of radius 20 leaves 3.5 pixels of border
// on every side and is never cut by the frame.
constexpr int kSize = 48;
constexpr double kRadius = 20;

// A pair whose coefficients (order 4) are zero except the given ones.
TRoddierPairResult ModalPair(const std::map<std::pair<int, int>, double>& values, double defocus = 1.0) {
  TRoddierPairResult p;
  p.Used = true;
  p.PairDefocusMm = defocus;
  p.Geometry.DiscRadiusPx = kRadius;
  // The map stays flat whatever the coefficients are, so the mode and RMS values expected in these
  // tests follow from the coefficients alone, not from pixels.
  p.Wavefront.RawMap.Assign(kSize, kSize, 0.0);
  p.Wavefront.Source.Assign(kSize, kSize, 0.0);
  p.Wavefront.Mask = BuildPupilMask(kSize, kSize, (kSize - 1) / 2.0, (kSize - 1) / 2.0, kRadius, 0);
  TIntArray n, m;
  int count = 0;
  // Every mode of the list gets an entry, zero or not, because CombinePairResults throws when a
  // pair lacks a mode (see the Failures test).
  ZernikeIndexList(4, n, m, count);
  for (int k = 0; k < count; ++k) {
    const auto it = values.find({n[k], m[k]});
    p.Wavefront.Coefficients.push_back(
        {n[k], m[k], ZernikeModeName(n[k], m[k]), it == values.end() ? 0 : it->second, false});
  }
  return p;
}

TMultiFrameOptions Options(TCombineWeighting weighting, bool median) {
  TMultiFrameOptions o;
  DefaultMultiFrameOptions(o);
  o.CombineWeighting = weighting;
  o.UseMedian = median;
  return o;  // removes tilt, defocus and coma; keeps astigmatism and spherical
}

// The reference points into st, so it must not be used after st is filled again. A missing mode
// throws, since a returned zero could pass for a genuine result of 0.
const TCoefficientStatistics& Mode(const TMultiFrameStatistics& st, int n, int m) {
  for (const auto& c : st.Coefficients)
    if (c.N == n && c.M == m) return c;
  throw std::runtime_error("mode missing");
}

TEST(CombinePairResults, EqualWeightsMean) {
  // Chosen for easy sums: astigmatism 10, 13, 19 has mean 14, spherical 5, 5, 8 has mean 6, and
  // coma 40, -40, 0 cancels in the mean although each pair scatters widely.
  TRoddierPairResultArray pairs = {ModalPair({{{2, 2}, 10}, {{4, 0}, 5}, {{3, 1}, 40}}),
                                   ModalPair({{{2, 2}, 13}, {{4, 0}, 5}, {{3, 1}, -40}}),
                                   ModalPair({{{2, 2}, 19}, {{4, 0}, 8}})};
  TWavefrontResult combined;
  TMultiFrameStatistics st;
  CombinePairResults(pairs, Options(cwEqual, false), 0, 550, combined, st);
  EXPECT_EQ(st.CombinationDefinition, "weighted mean; equal weights");
  for (const auto& p : pairs) EXPECT_DOUBLE_EQ(p.Weight, 1.0 / 3);
  EXPECT_DOUBLE_EQ(st.EffectivePairs, 3);
  // The two-sided 95 % Student factor for 3 - 1 = 2 degrees of freedom.
  EXPECT_EQ(st.StudentT, 4.303);
  const auto& astig = Mode(st, 2, 2);
  EXPECT_DOUBLE_EQ(astig.CombinedNm, 14);
  // The squares 16 + 1 + 25 = 42 are divided by n - 1 = 2, giving a variance of 21; over three
  // pairs the variance of the mean is 7.
  EXPECT_DOUBLE_EQ(astig.SDNm, std::sqrt(21.0));  // deviations -4, -1, 5
  EXPECT_DOUBLE_EQ(astig.SEMNm, std::sqrt(7.0));
  EXPECT_DOUBLE_EQ(astig.CI95Nm, 4.303 * std::sqrt(7.0));
  EXPECT_EQ(astig.MedianNm, 13);
  EXPECT_EQ(astig.MinNm, 10);
  EXPECT_EQ(astig.MaxNm, 19);
  EXPECT_EQ(astig.Count, 3);
  EXPECT_TRUE(astig.Use);
  const auto& coma = Mode(st, 3, 1);
  EXPECT_NEAR(coma.CombinedNm, 0, 1e-12);
  EXPECT_FALSE(coma.Use);  // removed: it does not count in the RMS
  const double rms = std::sqrt(14.0 * 14 + 6 * 6);
  EXPECT_NEAR(st.CombinedRmsNm, rms, 1e-9 * rms);
  EXPECT_NEAR(combined.FilteredRmsNm, rms, 1e-9 * rms);
  // sum SEM^2 over kept modes: astigmatism 7, spherical (5, 5, 8: SD sqrt 3) 1
  EXPECT_NEAR(st.NoiseBiasNm2, 8, 1e-9);
  // The scatter of a single pair sums SD^2 where the bias of the combination sums SEM^2, hence
  // three times as much with three equal weights.
  EXPECT_NEAR(st.PairNoiseBiasNm2, 21 + 3, 1e-9);
  // The noise bias is taken off in squares, not in nm: 232 - 8 = 224, so about 15.23 nm becomes
  // 14.97 nm.
  EXPECT_NEAR(st.RmsNoiseCorrectedNm, std::sqrt(rms * rms - 8), 1e-9);
  // Error propagation through R = sqrt(sum c^2): each mode contributes (c * SEM)^2, and the root
  // of the sum is divided by R, here sqrt(1408) / 15.23, about 2.46 nm.
  EXPECT_NEAR(st.RmsUncertaintyNm, std::sqrt(196.0 * 7 + 36 * 1) / rms, 1e-9);
  EXPECT_NEAR(st.RmsCI95Nm, 4.303 * std::sqrt(196.0 * 7 + 36) / rms, 1e-9);
  // deviation of pair 1 from the combination (kept modes): (10 - 14, 5 - 6)
  EXPECT_NEAR(pairs[0].DeviationNm, std::sqrt(17.0), 1e-9);
  // leave-one-out: the others' mean is (16, 6.5)
  EXPECT_NEAR(pairs[0].LooNm, std::sqrt(36 + 2.25), 1e-9);
  const double loo1 = 36 + 2.25, loo2 = 1.5 * 1.5 + 1.5 * 1.5,
               loo3 = 7.5 * 7.5 + 3 * 3;  // others (14.5, 6.5), (11.5, 5)
  // A pair's squared distance from the mean of the two others is on average 3/2 of the pair
  // variance, so the mean over three pairs is scaled by 2/3, together 2/9. The squares sum to 108,
  // giving sqrt(24), which agrees with the 21 + 3 above.
  EXPECT_NEAR(st.LooRepeatabilityNm, std::sqrt(2.0 / 9 * (loo1 + loo2 + loo3)), 1e-9);
  EXPECT_NEAR(st.CombinedMapUncertaintyNm, st.LooRepeatabilityNm / std::sqrt(3.0), 1e-9);
  // Only piston, tilt and defocus removed: coma 0 still, so the same here.
  EXPECT_NEAR(st.PtdRmsNm, rms, 1e-9 * rms);
  EXPECT_EQ(st.ReferenceWidth, kSize);
  EXPECT_DOUBLE_EQ(st.ReferenceRadiusPx, kRadius);
  EXPECT_DOUBLE_EQ(st.UncoveredFraction, 0);
  EXPECT_EQ(st.RemovedModes, "piston, tilt, defocus, coma");
}

TEST(CombinePairResults, MedianWithEqualWeights) {
  TRoddierPairResultArray pairs = {ModalPair({{{2, 2}, 10}, {{4, 0}, 5}}), ModalPair({{{2, 2}, 13}, {{4, 0}, 5}}),
                                   ModalPair({{{2, 2}, 19}, {{4, 0}, 8}})};
  TWavefrontResult combined;
  TMultiFrameStatistics st;
  CombinePairResults(pairs, Options(cwEqual, true), 0, 550, combined, st);
  EXPECT_EQ(st.CombinationDefinition, "weighted median; equal weights");
  // The middle values of 10, 13, 19 and of 5, 5, 8; the means would be 14 and 6, so a mix-up of
  // the two methods shows here.
  EXPECT_DOUBLE_EQ(Mode(st, 2, 2).CombinedNm, 13);
  EXPECT_DOUBLE_EQ(Mode(st, 4, 0).CombinedNm, 5);
  // For normally distributed values the variance of a median tends to pi/2 times that of the mean,
  // so the 8 of the mean grows to about 12.57.
  EXPECT_NEAR(st.NoiseBiasNm2, 8 * M_PI / 2, 1e-9);  // the variance of a median
  EXPECT_NEAR(st.PairNoiseBiasNm2, 24, 1e-9);        // plain sum of SD^2
}

TEST(CombinePairResults, ResidualWeights) {
  // Only astigmatism differs: the leave-one-out distances are |x_i - mean of the others|:
  // 31.5, 27 and 58.5 nm; the floor (half the median, 15.75 nm) does not bite.
  TRoddierPairResultArray pairs = {ModalPair({{{2, 2}, 0}}), ModalPair({{{2, 2}, 3}}), ModalPair({{{2, 2}, 60}})};
  TWavefrontResult combined;
  TMultiFrameStatistics st;
  CombinePairResults(pairs, Options(cwResidual, false), 0, 550, combined, st);
  const double r[3] = {31.5, 27, 58.5};
  double sum = 0;
  for (double v : r) sum += 1 / (v * v);
  double mean = 0, q = 0;
  const double x[3] = {0, 3, 60};
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(pairs[i].LooDistanceNm, r[i], 1e-9);
    // Normalised to a sum of 1, the weights are about 0.377, 0.513 and 0.109: the outlier at 60 nm
    // still counts, but pulls the mean only to about 8.1 nm instead of 21.
    const double w = 1 / (r[i] * r[i]) / sum;
    EXPECT_NEAR(pairs[i].Weight, w, 1e-12);
    mean += w * x[i];
    q += w * w;
  }
  EXPECT_NEAR(Mode(st, 2, 2).CombinedNm, mean, 1e-9);
  EXPECT_NEAR(Mode(st, 2, 2).MeanNm, mean, 1e-9);
  double ss = 0;
  for (int i = 0; i < 3; ++i) ss += pairs[i].Weight * (x[i] - mean) * (x[i] - mean);
  // Dividing by 1 - q makes the weighted variance unbiased; with three equal weights q is 1/3 and
  // this is the usual n - 1 divisor. Likewise sqrt(q) then becomes 1 / sqrt(3) in the SEM.
  EXPECT_NEAR(Mode(st, 2, 2).SDNm, std::sqrt(ss / (1 - q)), 1e-9);
  EXPECT_NEAR(Mode(st, 2, 2).SEMNm, std::sqrt(q) * std::sqrt(ss / (1 - q)), 1e-9);
  EXPECT_NEAR(st.EffectivePairs, 1 / q, 1e-9);
  EXPECT_EQ(st.CombinationDefinition,
            "weighted mean; weights 1/r^2, r = leave-one-out deviation of the pair from the equal-weight combination "
            "of the others (floor 0.5 x median r)");

  // Identical pairs: every distance 0, the floor keeps the weights equal.
  TRoddierPairResultArray same(4, ModalPair({{{2, 2}, 7}}));
  CombinePairResults(same, Options(cwResidual, false), 0, 550, combined, st);
  for (const auto& p : same) EXPECT_NEAR(p.Weight, 0.25, 1e-12);
}

TEST(CombinePairResults, TwoAndOnePair) {
  TRoddierPairResultArray two = {ModalPair({{{2, 2}, 10}}), ModalPair({{{2, 2}, 20}})};
  TWavefrontResult combined;
  TMultiFrameStatistics st;
  // With two pairs both leave-one-out distances are the same 10 nm, so they cannot tell which pair
  // is off, and the weighting falls back to equal. The median of an even count is the midpoint,
  // 15.
  CombinePairResults(two, Options(cwResidual, true), 0, 550, combined, st);
  EXPECT_EQ(st.CombinationDefinition, "weighted median; equal weights (residual weights need >= 3 pairs)");
  EXPECT_DOUBLE_EQ(Mode(st, 2, 2).CombinedNm, 15);
  EXPECT_EQ(st.StudentT, 12.706);

  TRoddierPairResultArray one = {ModalPair({{{2, 2}, 10}, {{4, 0}, -4}}), ModalPair({{{2, 2}, 99}})};
  // The unused pair holds a far-off 99 nm, so it would show in the combined value if it leaked in.
  one[1].Used = false;
  CombinePairResults(one, Options(cwResidual, true), 0, 550, combined, st);
  EXPECT_DOUBLE_EQ(one[0].Weight, 1);
  EXPECT_DOUBLE_EQ(one[1].Weight, 0);
  EXPECT_DOUBLE_EQ(st.EffectivePairs, 1);
  EXPECT_DOUBLE_EQ(Mode(st, 2, 2).CombinedNm, 10);
  EXPECT_DOUBLE_EQ(Mode(st, 4, 0).CombinedNm, -4);
  EXPECT_EQ(Mode(st, 2, 2).SDNm, 0);
  EXPECT_NEAR(one[0].DeviationNm, 0, 1e-12);
  // These figures need at least two pairs. They are NaN rather than 0, because a zero would read
  // as perfect repeatability; only the SD above is reported as 0.
  for (double v : {st.StudentT, Mode(st, 2, 2).CI95Nm, st.NoiseBiasNm2, st.RmsNoiseCorrectedNm, st.RmsUncertaintyNm,
                   st.RmsCI95Nm, st.PairNoiseBiasNm2, st.PairRmsNoiseCorrectedNm, one[0].LooNm, st.LooRepeatabilityNm,
                   st.CombinedMapUncertaintyNm, st.ResidualCorrelation})
    EXPECT_TRUE(std::isnan(v));
  EXPECT_NEAR(st.CombinedRmsNm, std::sqrt(116.0), 1e-9);
}

TEST(CombinePairResults, ConsistentGroupsOnlyOrAllGroups) {
  for (TGroupCombination mode : {gcConsistentGroupsOnly, gcAllGroups}) {
    TRoddierPairResultArray pairs;
    for (int i = 0; i < 3; ++i) pairs.push_back(ModalPair({{{2, 2}, 0}}, 1.0));
    for (int i = 0; i < 3; ++i) pairs.push_back(ModalPair({{{2, 2}, 5}}, 1.5));
    TMultiFrameOptions o = Options(cwEqual, false);
    o.GroupCombination = mode;
    // The groups lie 5 nm apart, beyond this 3 nm tolerance, so drift must be reported in both
    // modes.
    o.GroupDriftToleranceNm = 3;
    TMultiFrameStatistics st;
    // The order matters: pairs get their groups first, the drift test then writes its findings
    // into st, and the same st goes on to the combination.
    AssignDefocusGroups(pairs, o.PairingToleranceMm);
    TestDefocusDrift(pairs, o, 550, st);
    TWavefrontResult combined;
    CombinePairResults(pairs, o, 0, 550, combined, st);
    EXPECT_TRUE(st.DriftDetected);
    // A result of 5 shows that the 1.5 mm group is the one kept; all six pairs together average
    // 2.5.
    EXPECT_DOUBLE_EQ(Mode(st, 2, 2).CombinedNm, mode == gcConsistentGroupsOnly ? 5 : 2.5);
    EXPECT_TRUE(Mode(st, 2, 2).Drift);  // the drift fields survive the combination
    EXPECT_EQ(Mode(st, 2, 2).Count, mode == gcConsistentGroupsOnly ? 3 : 6);
  }
}

TEST(CombinePairResults, Failures) {
  TRoddierPairResultArray none = {ModalPair({})};
  none[0].Used = false;
  TWavefrontResult combined;
  TMultiFrameStatistics st;
  try {
    CombinePairResults(none, Options(cwEqual, false), 0, 550, combined, st);
    // Reached only if nothing was thrown, so a silent return fails the test too.
    FAIL();
  } catch (const EKelvoError& e) {
    EXPECT_STREQ(e.what(), "No valid image pair remains after quality control.");
  }
  TRoddierPairResultArray missing = {ModalPair({}), ModalPair({})};
  // Removes the last mode of the order 4 list, (4,4). The message counts pairs from 1, so index 1
  // is reported as pair 2.
  missing[1].Wavefront.Coefficients.pop_back();
  try {
    CombinePairResults(missing, Options(cwEqual, false), 0, 550, combined, st);
    FAIL();
  } catch (const EKelvoError& e) {
    EXPECT_STREQ(e.what(), "Pair 2 has no Zernike mode (4,4).");
  }
}

TEST(CombinePairResults, SamplingOnTheReferenceGrid) {
  // A pair whose disc radius is twice the reference radius is sampled at twice
  // the distance from its own centre.
  TRoddierPairResult p;
  p.Geometry.DiscRadiusPx = 20;
  TDoubleImage map(61, 61, 0.0);
  for (int y = 0; y < 61; ++y)
    for (int x = 0; x < 61; ++x) map[y][x] = x;  // a ramp
  // The mask, radius 15, is smaller than the disc radius of 20, so a point can lie inside the disc
  // and still have no valid sample.
  p.Wavefront.Mask = BuildPupilMask(61, 61, 30, 30, 15, 0);
  double v = 0;
  // Fatal on failure, since v means nothing unless the sample was taken. Grid x = 15 lies 5 from
  // the centre 10, thus 10 pixels from the pair's centre 30, within the mask; the ramp reads 40
  // there.
  ASSERT_TRUE(SamplePairMapOnGrid(p, map, 15, 10, 21, 21, 10, v));
  EXPECT_NEAR(v, 30 + (15 - 10) * 2.0, 1e-12);
  // Grid x = 0 maps to 30 - 20 = 10, which is 20 pixels from the centre and beyond the mask radius
  // of 15.
  EXPECT_FALSE(SamplePairMapOnGrid(p, map, 0, 10, 21, 21, 10, v));  // outside its mask
  // A reference radius of 0 gives no scale between the grids, so the call must report failure.
  EXPECT_FALSE(SamplePairMapOnGrid(p, map, 15, 10, 21, 21, 0, v));
}

}  // namespace
