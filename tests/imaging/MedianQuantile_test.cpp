// The program's one median and one quantile: the even-count rule, no values,
// NaN among the values, overflow of the middle sum, and agreement with a full
// sort worked out here on its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "imaging/OrderStatistic.h"

namespace {

// Pure constants: a NaN compares unequal to itself, so expectations holding this one go through
// SameValue instead of EXPECT_EQ.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The values sorted ascending with every NaN moved behind the numbers.
std::vector<double> SortedNanLast(std::vector<double> v) {
  // NaN breaks the strict ordering that std::sort requires, so the numbers are sorted alone and
  // the NaNs are appended afterwards.
  std::vector<double> numbers, nans;
  for (double x : v) (std::isnan(x) ? nans : numbers).push_back(x);
  std::sort(numbers.begin(), numbers.end());
  numbers.insert(numbers.end(), nans.begin(), nans.end());
  return numbers;
}

// Two NaNs count as a match here; other pairs use exact ==, with no tolerance, and an infinity
// matches itself.
bool SameValue(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

TEST(Median, HandWorkedCases) {
  struct TCase {
    std::vector<double> values;
    double median;
  };
  // A NaN takes part in the count and sorts last: {1, 2, NaN, 4} becomes 1, 2, 4, NaN, and the
  // middle pair gives (2 + 4) / 2 = 3. For 1e308 and 1.5e308 the plain sum 2.5e308 is above
  // DBL_MAX, while the halves 0.5e308 and 0.75e308 add up without overflow.
  const std::vector<TCase> cases = {
      {{}, kNaN},
      {{5}, 5},
      {{3, 1, 2}, 2},
      {{4, 1, 3, 2}, 2.5},
      {{-7, 2}, -2.5},
      {{2, 2, 2, 9}, 2},
      // NaN counts as the largest value.
      {{1, kNaN, 3}, 3},
      {{kNaN, kNaN, 1}, kNaN},
      {{1, 2, kNaN, 4}, 3},
      {{1, kNaN}, kNaN},
      // The middle sum overflows: halved first.
      {{DBL_MAX, DBL_MAX}, DBL_MAX},
      {{1e308, 1.5e308}, 1.25e308},
      {{-kInf, 3, 4, kInf}, 3.5},
      {{-kInf, kInf}, kNaN},
  };
  for (const TCase& c : cases) {
    // MedianInPlace works on this copy, as the case itself is const and is needed again below for
    // the sorted variant.
    std::vector<double> v = c.values;
    EXPECT_TRUE(SameValue(MedianInPlace(v), c.median)) << c.values.size() << " values, got " << MedianInPlace(v);
    const std::vector<double> sorted = SortedNanLast(c.values);
    EXPECT_TRUE(SameValue(MedianOfSorted(sorted.data(), sorted.size()), c.median)) << c.values.size();
  }
}

TEST(Median, SingleValuesAreAveragedInDouble) {
  std::vector<float> v = {0.2f, 0.1f};
  // The exact sum of 0.1f and 0.2f needs 26 significant bits and a float holds 24, so adding in
  // float would round and fail this exact comparison.
  EXPECT_EQ(MedianInPlace(v.data(), v.size()), (static_cast<double>(0.1f) + static_cast<double>(0.2f)) / 2);
  std::vector<float> odd = {3.5f, -1.0f, 2.25f};
  EXPECT_EQ(MedianInPlace(odd.data(), odd.size()), 2.25);
}

TEST(Median, AgreesWithAFullSortOnRandomValues) {
  // The fixed seed gives the same values on each run, so a failure can be repeated.
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(-50, 50);
  std::uniform_int_distribution<int> ties(0, 9);
  for (int n = 1; n <= 60; ++n)
    for (int withNan = 0; withNan < 2; ++withNan) {
      std::vector<double> v;
      // Every third value is a whole number from 0 to 9, which brings ties into the longer lists.
      for (int i = 0; i < n; ++i) v.push_back(i % 3 == 0 ? ties(rng) : u(rng));
      // With n = 1 this leaves no number at all, and with n = 2 the middle pair holds a NaN; both
      // expect NaN.
      if (withNan) v[static_cast<std::size_t>(n / 2)] = kNaN;
      const std::vector<double> s = SortedNanLast(v);
      // For n = 5 this is s[2]; for n = 4 it is the mean of s[1] and s[2].
      const double truth = n % 2 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
      std::vector<double> work = v;
      EXPECT_TRUE(SameValue(MedianInPlace(work), truth)) << n << " " << withNan;
    }
}

TEST(RoundedQuantile, IndexRoundsHalfToEvenAndClamps) {
  struct TCase {
    std::vector<double> values;
    double q, expected;
  };
  // With five values the position is 4 q, so q = -1 gives -4 and is held at index 0, and q = 2
  // gives 8 and is held at index 4. A NaN q yields the smallest value.
  const std::vector<TCase> cases = {
      {{}, 0.5, kNaN},
      {{40, 10, 30, 20}, 0.5, 30},  // (n - 1) q = 1.5 rounds to 2
      {{20, 10}, 0.5, 10},          // 0.5 rounds to 0
      {{5, 1, 4, 2, 3}, 0.625, 3},  // 2.5 rounds to 2
      {{5, 1, 4, 2, 3}, 0.875, 5},  // 3.5 rounds to 4
      {{5, 1, 4, 2, 3}, -1.0, 1},
      {{5, 1, 4, 2, 3}, 2.0, 5},
      {{5, 1, 4, 2, 3}, kNaN, 1},
      {{kNaN, 1, 2}, 1.0, kNaN},
      {{kNaN, 1, 2}, 0.5, 2},
  };
  for (const TCase& c : cases) {
    std::vector<double> v = c.values;
    const double got = RoundedQuantileInPlace(v, c.q);
    EXPECT_TRUE(SameValue(got, c.expected)) << c.values.size() << " values, q " << c.q << ", got " << got;
  }
}

TEST(RoundedQuantile, SelectionWithoutACopyAgreesWhenNaNIsPresent) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(0, 1000);
  std::vector<double> v;
  // Rounding to whole numbers makes many ties. The 5001 values hold 52 NaNs (i = 0, 97, ... 4947),
  // which fill the sorted indices 4949 to 5000: q = 0.97 lands on number 4850, while 0.995 lands
  // on 4975 and must give NaN.
  for (int i = 0; i < 5001; ++i) v.push_back(i % 97 == 0 ? kNaN : std::round(u(rng)));
  const std::vector<double> s = SortedNanLast(v);
  for (double q : {0.0, 0.25, 0.5, 0.97, 0.995, 1.0}) {
    const double truth =
        s[static_cast<std::size_t>(std::clamp(std::nearbyint(static_cast<double>(s.size() - 1) * q), 0.0, 5000.0))];
    std::vector<double> work = v;
    EXPECT_TRUE(SameValue(RoundedQuantileInPlace(work, q), truth)) << q;
    // The values are handed over one by one through take, so v keeps its order for the next q,
    // unlike the work copy above.
    const double visited = SelectRoundedQuantile(q, [&](auto&& take) {
      for (double x : v) take(x);
    });
    EXPECT_TRUE(SameValue(visited, truth)) << q;
  }
}

}  // namespace
