// The statistics library and the quality control of the multi-frame analysis
// against hand-computed values.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "analyses/MultiFrameUnit.h"
#include "imaging/TextFormat.h"

namespace {

// Calls the statistics and quality-control functions directly on small hand-made inputs, without
// images or pair solves. The pair tests follow the data through the analysis: pairs get a defocus
// group, outliers within a group lose their Used flag, and drift between groups can exclude a
// whole group. Groups are set by hand where a test needs them, so each step is checked apart from
// the one before it. The last test compares the defocus signs of frames with their INTRA or EXTRA
// labels.
TEST(MultiFrameStatistics, MedianAndDescription) {
  EXPECT_EQ(MedianOfDoubles({3, 1, 2}), 2);
  // An even count averages the two middle values, here 2 and 3.
  EXPECT_EQ(MedianOfDoubles({4, 1, 3, 2}), 2.5);
  EXPECT_EQ(MedianOfDoubles({}), 0);
  double mean, sd, sem, median, mn, mx;
  DescribeValues({7}, mean, sd, sem, median, mn, mx);
  EXPECT_EQ(mean, 7);
  EXPECT_EQ(sd, 0);
  EXPECT_EQ(sem, 0);
  EXPECT_EQ(median, 7);
  EXPECT_EQ(mn, 7);
  EXPECT_EQ(mx, 7);
  // 2, 4, 4, 4, 5, 5, 7, 9: mean 5, sum of squares 32, SD sqrt(32 / 7).
  DescribeValues({2, 4, 4, 4, 5, 5, 7, 9}, mean, sd, sem, median, mn, mx);
  EXPECT_DOUBLE_EQ(mean, 5);
  EXPECT_DOUBLE_EQ(sd, std::sqrt(32.0 / 7));
  EXPECT_DOUBLE_EQ(sem, std::sqrt(32.0 / 7) / std::sqrt(8.0));
  EXPECT_EQ(median, 4.5);
  EXPECT_EQ(mn, 2);
  EXPECT_EQ(mx, 9);
  // The outputs still hold the previous results, so a zero sum shows that empty input overwrites
  // them.
  DescribeValues({}, mean, sd, sem, median, mn, mx);
  EXPECT_EQ(mean + sd + sem + median + mn + mx, 0);

  TIndexedValues v = {{2, 0}, {1, 1}, {2, 2}, {0, 3}};
  SortIndexedValues(v);
  EXPECT_EQ(v[0].Index, 3);
  EXPECT_EQ(v[1].Index, 1);
  EXPECT_EQ(v[2].Index, 0);  // equal values keep their order
  EXPECT_EQ(v[3].Index, 2);
}

TEST(MultiFrameStatistics, WeightedCentreTable) {
  // In the second case half of the total weight 5 is 2.5; the cumulative weights 1, 2, 5 pass it
  // only at the value 3, so nothing is averaged. The weighted mean of the fourth is (1 + 2 + 6) /
  // 4. Weights that sum to zero have no centre and give NaN.
  struct {
    std::vector<double> x, w;
    bool median;
    double expected;
  } cases[] = {
      {{1, 2, 3}, {1, 1, 2}, true, 2.5},  // cumulative 2 reaches half of 4 at the value 2
      {{1, 2, 3}, {1, 1, 3}, true, 3},        {{5, 1, 3}, {1, 1, 1}, true, 3},  // equal weights: the plain median
      {{1, 2, 3}, {1, 1, 2}, false, 9.0 / 4}, {{1, 2}, {0, 0}, false, NAN},
  };
  for (const auto& c : cases) {
    const double r = WeightedCentre(c.x, c.w, static_cast<int>(c.x.size()), c.median);
    // NaN is unequal even to itself, so this case needs its own test.
    if (std::isnan(c.expected))
      EXPECT_TRUE(std::isnan(r));
    else
      EXPECT_DOUBLE_EQ(r, c.expected);
  }
  // No values give NaN here, whereas MedianOfDoubles returns 0.
  EXPECT_TRUE(std::isnan(WeightedCentre({}, {}, 0, true)));
}

TEST(MultiFrameStatistics, Quantiles) {
  EXPECT_EQ(StudentT975(1), 12.706);
  EXPECT_EQ(StudentT975(4), 2.776);
  EXPECT_EQ(StudentT975(30), 2.042);
  // From 31 degrees of freedom on, the value is compared within a tolerance, unlike the exact ones
  // up to 30.
  EXPECT_NEAR(StudentT975(31), 2.0394, 5e-5);
  EXPECT_TRUE(std::isnan(StudentT975(0)));
  EXPECT_EQ(ChiSquare95(10), 18.307);
  EXPECT_NEAR(ChiSquare95(11), 19.661, 5e-4);
  EXPECT_TRUE(std::isnan(ChiSquare95(0)));
}

TRoddierPairResult Pair(double defocus, double rms, bool used = true) {
  TRoddierPairResult p;
  p.PairDefocusMm = defocus;
  p.RmsNm = rms;
  p.Used = used;
  return p;
}

TEST(MultiFrameStatistics, DefocusGroupsChain) {
  // Sorted, the distances are 1.00, 1.04 and 1.08: each step of 0.04 is within 0.05, so they form
  // one group although the ends lie 0.08 apart. Groups are numbered by rising defocus, not by
  // input order. A pair with defocus 0 gets group 0 and is not counted.
  TRoddierPairResultArray pairs = {Pair(1.08, 0), Pair(1.00, 0), Pair(2.00, 0), Pair(1.04, 0), Pair(0, 0)};
  EXPECT_EQ(AssignDefocusGroups(pairs, 0.05), 2);
  EXPECT_EQ(pairs[0].Group, 1);
  EXPECT_EQ(pairs[1].Group, 1);
  EXPECT_EQ(pairs[2].Group, 2);
  EXPECT_EQ(pairs[3].Group, 1);
  EXPECT_EQ(pairs[4].Group, 0);
}

TEST(MultiFrameStatistics, RobustOutliers) {
  // The expected messages contain decimal points, so the separator is fixed first.
  SetDisplayDecimalSeparator('.');
  TMultiFrameOptions o;
  DefaultMultiFrameOptions(o);
  // First case: median 51.5, deviations 1.5, 0.5, 0.5, 28.5, MAD 1, so the sigma limit is 3.5 x
  // 1.4826 = 5.19 and the 25 % floor 12.875; 80 exceeds both. In the second, 60 is 8.5 away,
  // beyond the sigma limit but within the floor, and stays. In the third the MAD is 0 and 90
  // stays.
  struct {
    std::vector<double> rms;
    int rejected;  // index, -1 = none
  } cases[] = {{{50, 51, 52, 80}, 3}, {{50, 51, 52, 60}, -1}, {{50, 50, 90}, -1}};
  for (const auto& c : cases) {
    TRoddierPairResultArray pairs;
    for (double r : c.rms) pairs.push_back(Pair(1, r));
    for (auto& p : pairs) p.Group = 1;
    std::string w;
    RejectRmsOutliers(pairs, o, w);
    for (int i = 0; i < static_cast<int>(pairs.size()); ++i) EXPECT_EQ(pairs[i].Used, i != c.rejected) << i;
    if (c.rejected >= 0) {
      EXPECT_EQ(pairs[c.rejected].RejectReason,
                "RMS 80.000 nm outside 3.5 sigma (MAD) and 25 % of the median of defocus group 1 (median 51.500 nm, "
                "4 pairs).");
    }
  }
  // Five or more pairs: no relative floor, the short message.
  TRoddierPairResultArray five;
  for (double r : {50.0, 51.0, 52.0, 53.0, 60.0}) five.push_back(Pair(1, r));
  for (auto& p : five) p.Group = 1;
  std::string w;
  RejectRmsOutliers(five, o, w);
  // median 52, |dev| 2 1 0 1 8 -> MAD 1, sigma 1.4826, limit 5.1891: 60 is 8 away.
  EXPECT_FALSE(five[4].Used);
  EXPECT_EQ(five[4].RejectReason,
            "RMS 60.000 nm outside 3.5 sigma (MAD) of defocus group 1 (median 52.000 nm, 5 pairs).");
  // With two values both deviations equal the MAD (49.5 here), so neither could stand out; the
  // group is reported and left whole.
  TRoddierPairResultArray two = {Pair(1, 1), Pair(1, 100)};
  for (auto& p : two) p.Group = 2;
  w.clear();
  RejectRmsOutliers(two, o, w);
  EXPECT_EQ(w, "defocus group 2: 2 pairs, no outlier test");
  EXPECT_TRUE(two[0].Used && two[1].Used);
}

// Pairs with a coma value and a fixed list of modes.
TRoddierPairResult ComaPair(double defocus, int group, double comaNm) {
  TRoddierPairResult p = Pair(defocus, 10);
  p.Group = group;
  // The order matters: the drift tests address defocus as Coefficients[1] and coma as
  // Coefficients[2].
  p.Wavefront.Coefficients = {{0, 0, "Piston", 0, false}, {2, 0, "Defocus", 3, false}, {3, 1, "Coma X", comaNm, true}};
  return p;
}

TEST(MultiFrameStatistics, DriftBetweenGroups) {
  SetDisplayDecimalSeparator('.');
  TMultiFrameOptions o;
  DefaultMultiFrameOptions(o);
  o.GroupDriftToleranceNm = 3;
  // Identical group means: no drift.
  {
    TRoddierPairResultArray pairs = {ComaPair(1.0, 1, 4), ComaPair(1.0, 1, 6), ComaPair(1.5, 2, 5),
                                     ComaPair(1.5, 2, 5)};
    TMultiFrameStatistics st;
    TestDefocusDrift(pairs, o, 550, st);
    EXPECT_FALSE(st.DriftDetected);
    EXPECT_EQ(st.DriftText, "no systematic dependence on defocus (2 groups, tolerance 3.00 nm)");
    ASSERT_EQ(st.Groups.size(), 2u);
    // Mean coma of group 1: (4 + 6) / 2.
    EXPECT_DOUBLE_EQ(st.Groups[0].CoefficientMeansNm[2], 5);
    EXPECT_FALSE(st.Coefficients[1].GroupTested);  // defocus is not tested
    EXPECT_TRUE(st.Coefficients[2].GroupTested);
    // pooled within-group scatter: (1 + 1 + 0 + 0) / 2 = 1; chi^2 = 0
    EXPECT_DOUBLE_EQ(st.Coefficients[2].ChiSquare, 0);
    // The 95 % limit for one degree of freedom, the number of groups minus one.
    EXPECT_EQ(st.Coefficients[2].ChiSquareLimit, 3.841);
  }
  // A coma difference of 5 nm without scatter: drift on the spread alone.
  for (TGroupCombination mode : {gcConsistentGroupsOnly, gcAllGroups}) {
    o.GroupCombination = mode;
    TRoddierPairResultArray pairs = {ComaPair(1.0, 1, 0), ComaPair(1.0, 1, 0), ComaPair(1.0, 1, 0),
                                     ComaPair(1.5, 2, 5), ComaPair(1.5, 2, 5), ComaPair(1.5, 2, 5)};
    TMultiFrameStatistics st;
    TestDefocusDrift(pairs, o, 550, st);
    EXPECT_TRUE(st.DriftDetected);
    // Without scatter inside the groups the pooled variance is 0 and chi^2 is undefined, so the
    // spread of 5 nm against the tolerance of 3 nm decides.
    EXPECT_TRUE(std::isnan(st.Coefficients[2].ChiSquare));
    EXPECT_EQ(st.DriftText,
              "coefficients depend on defocus: Z(3,1) spread 5.00 nm - model error warning (diffraction, geometry or "
              "defocus calibration)");
    if (mode == gcConsistentGroupsOnly) {
      EXPECT_EQ(st.ReferenceGroup, 2);  // equal counts: the larger defocus
      // The exclusion reaches the pairs themselves, each with its reason, and not just the group
      // record.
      for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(pairs[i].Used);
        EXPECT_EQ(pairs[i].RejectReason,
                  "Defocus group 1 excluded: coefficients drift between defocus groups; only group 2 (1.5000 mm) "
                  "combined.");
      }
      EXPECT_TRUE(pairs[3].Used && pairs[4].Used && pairs[5].Used);
      EXPECT_NE(st.Warnings.find("only defocus group 2 (1.5000 mm) combined"), std::string::npos);
      EXPECT_FALSE(st.Groups[0].Combined);
      EXPECT_TRUE(st.Groups[1].Combined);
    } else {
      for (const auto& p : pairs) EXPECT_TRUE(p.Used);
      EXPECT_NE(st.Warnings.find("all defocus groups combined despite the drift (option)"), std::string::npos);
    }
  }
  // With scatter: chi^2 by hand. Group 1 coma 0, 2 (mean 1), group 2 coma 9, 11 (mean 10).
  // s^2 = (1 + 1 + 1 + 1) / 2 = 2; m = 5.5; chi^2 = 2 (4.5^2) / 2 + 2 (4.5^2) / 2 = 40.5.
  {
    TRoddierPairResultArray pairs = {ComaPair(1.0, 1, 0), ComaPair(1.0, 1, 2), ComaPair(1.5, 2, 9),
                                     ComaPair(1.5, 2, 11)};
    TMultiFrameStatistics st;
    o.GroupCombination = gcAllGroups;
    TestDefocusDrift(pairs, o, 550, st);
    // Both criteria are exceeded: 40.5 against the limit 3.841, and a spread of 10 - 1 = 9 nm
    // against the tolerance of 3 nm.
    EXPECT_DOUBLE_EQ(st.Coefficients[2].ChiSquare, 40.5);
    EXPECT_DOUBLE_EQ(st.Coefficients[2].GroupSpreadNm, 9);
    EXPECT_TRUE(st.Coefficients[2].Drift);
  }
}

// Each spec is a side (0 INTRA, 1 EXTRA) and a signed defocus in mm.
TRoddierFrameArray SignFrames(const std::vector<std::pair<int, double>>& specs) {
  TRoddierFrameArray frames;
  for (const auto& s : specs) {
    TRoddierFrame f;
    f.Side = s.first;
    // Called before the name and defocus are filled in; the side set above has to survive it,
    // since the messages name it.
    InitRoddierFrame(f);
    f.FileName = "f" + std::to_string(frames.size() + 1) + ".fit";
    f.DefocusMm = s.second;
    frames.push_back(f);
  }
  return frames;
}

TEST(MultiFrameStatistics, DefocusSignCheck) {
  SetDisplayDecimalSeparator('.');
  EXPECT_EQ(CheckDefocusSigns(SignFrames({{0, -2}, {0, -2.1}, {1, 2}, {1, 2.2}})), "");
  // Equal signs on both sides are accepted too, as long as each side agrees within itself.
  EXPECT_EQ(CheckDefocusSigns(SignFrames({{0, -2}, {0, -2.1}, {1, -2}, {1, -2.2}})), "");
  std::vector<int> flagged;
  // Two of the three INTRA signs are negative, so the positive one is flagged. The text counts
  // frames from 1, the flagged list from 0: "#2" is index 1.
  EXPECT_EQ(CheckDefocusSigns(SignFrames({{0, -2}, {0, 2.5}, {0, -2.1}, {1, 2}}), flagged),
            "#2 INTRA f2.fit: defocus sign +2.5000 mm contradicts the INTRA label (swapped planes?)");
  EXPECT_EQ(flagged, std::vector<int>({1}));
  // A tie among INTRA takes the opposite of the EXTRA majority.
  EXPECT_EQ(CheckDefocusSigns(SignFrames({{0, -2}, {0, 2}, {1, 2}})),
            "#2 INTRA f2.fit: defocus sign +2.0000 mm contradicts the INTRA label (swapped planes?)");
  // Both majorities are negative, so the signs cannot tell the sides apart; the message is general
  // and names no frame.
  EXPECT_EQ(CheckDefocusSigns(SignFrames({{0, -2}, {0, -2}, {0, 2}, {1, -2}, {1, -2}})),
            "defocus signs are mixed within INTRA or EXTRA frames although both groups have the same majority sign; "
            "check the labels");
}

}  // namespace
