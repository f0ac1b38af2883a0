// The quantile selected without a copy against the element of the fully sorted
// values, on value sets of the kinds a frame holds: ties of 16-bit data, a
// wide spread, a constant frame, one value, none, and an outlier far off.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "roddier/OrderStatistic.h"

namespace {

double SortedAt(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  // Index (n - 1) q rounded half to even, worked out here on its own.
  const double pos = std::nearbyint(static_cast<double>(v.size() - 1) * q);
  return v[static_cast<std::size_t>(std::clamp(pos, 0.0, static_cast<double>(v.size() - 1)))];
}

std::vector<double> Values(const std::string& kind) {
  std::mt19937_64 rng(7);
  std::vector<double> v;
  if (kind == "16-bit sky and disc") {
    std::normal_distribution<double> sky(800, 30);
    for (int i = 0; i < 200000; ++i) v.push_back(std::round(sky(rng)));
    for (int i = 0; i < 3000; ++i) v.push_back(24000 + i % 7);
  } else if (kind == "wide spread") {
    std::uniform_real_distribution<double> u(-1e6, 1e6);
    for (int i = 0; i < 100001; ++i) v.push_back(u(rng));
  } else if (kind == "constant") {
    v.assign(5000, 812.0);
  } else if (kind == "one value") {
    v.push_back(-3.5);
  } else if (kind == "outlier") {
    std::uniform_real_distribution<double> u(0, 1);
    for (int i = 0; i < 50000; ++i) v.push_back(u(rng));
    v.push_back(1e300);  // every other value falls into the first bucket
  }
  return v;
}

TEST(OrderStatistic, QuantilesEqualTheSortedValues) {
  for (const char* kind : {"16-bit sky and disc", "wide spread", "constant", "one value", "outlier"}) {
    const std::vector<double> v = Values(kind);
    for (double q : {0.0, 0.25, 0.5, 0.9, 0.998, 1.0}) {
      std::size_t count = 0;
      int passes = 0;
      const double got = SelectRoundedQuantile(
          q,
          [&](auto&& take) {
            ++passes;
            for (double x : v) take(x);
          },
          &count);
      EXPECT_EQ(got, SortedAt(v, q)) << kind << " q " << q;
      EXPECT_EQ(count, v.size()) << kind;
      EXPECT_LE(passes, 3) << kind;
    }
  }
}

TEST(OrderStatistic, NoValuesGiveNaN) {
  std::size_t count = 1;
  EXPECT_TRUE(std::isnan(SelectRoundedQuantile(
      0.5, [](auto&&) {}, &count)));
  EXPECT_EQ(count, 0u);
}

TEST(OrderStatistic, InfiniteValuesKeepTheirPlace) {
  const std::vector<double> v = {3, -INFINITY, 1, INFINITY, 2};
  for (double q : {0.0, 0.5, 1.0})
    EXPECT_EQ(SelectRoundedQuantile(q,
                                    [&](auto&& take) {
                                      for (double x : v) take(x);
                                    }),
              SortedAt(v, q))
        << q;
}

TEST(OrderStatistic, HalfwayIndexRoundsToEven) {
  // Four values: (n - 1) q = 1.5 rounds up to 2; two values: 0.5 rounds down to 0.
  const std::vector<double> four = {40, 10, 30, 20}, two = {20, 10};
  EXPECT_EQ(SelectRoundedQuantile(0.5,
                                  [&](auto&& take) {
                                    for (double x : four) take(x);
                                  }),
            30);
  EXPECT_EQ(SelectRoundedQuantile(0.5,
                                  [&](auto&& take) {
                                    for (double x : two) take(x);
                                  }),
            10);
}

}  // namespace
