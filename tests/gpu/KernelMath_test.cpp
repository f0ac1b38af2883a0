// Per-element math shared by the device kernels, run on the host: double-float sums,
// twiddle factors and the bit reversal of the row transform.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>

#include "gpu/core/FftTables.h"
#include "gpu/core/FloatPair.h"

TEST(FloatPair, TwoSumIsExact) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1e6f, 1e6f);
  for (int i = 0; i < 10000; ++i) {
    // b is at most 0.1 while a reaches 1e6, where neighbouring floats lie 0.0625 apart, so part of
    // b is usually lost from hi and has to turn up in lo.
    const float a = u(rng), b = u(rng) * 1e-7f;
    const FF s = ff_two_sum(a, b);
    EXPECT_EQ(double(s.hi) + double(s.lo), double(a) + double(b));  // both sides exact in double
  }
}

TEST(FloatPair, SquareSplitIsExact) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-3.0f, 3.0f);
  for (int i = 0; i < 1000; ++i) {
    const float x = u(rng);
    const FF acc = ff_add_sq(ff_zero(), x);
    // The square of a 24-bit float needs at most 48 bits and a double holds 53, so the right side
    // is exact and the test can ask for equality.
    EXPECT_EQ(ff_value(acc), double(x) * double(x));
  }
}

TEST(FloatPair, LongSumsKeepDoubleFloatAccuracy) {
  // 100000 values of mixed size: a float sum loses about 1e-3 relative, the pair sum
  // must stay near the double-float resolution.
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  FF pair = ff_zero(), squares = ff_zero();
  float naive = 0;
  double exact = 0, exact_sq = 0;
  for (int i = 0; i < 100000; ++i) {
    // Every third value reaches up to 1000 and the others stay below about 0.001, so a large
    // running float sum swallows the small ones.
    const float x = u(rng) * (i % 3 == 0 ? 1000.0f : 0.001f);
    pair = ff_add(pair, x);
    squares = ff_add_sq(squares, x);
    naive += x;
    exact += double(x);
    exact_sq += double(x) * double(x);
  }
  EXPECT_LT(std::fabs(ff_value(pair) - exact) / exact, 1e-11);
  EXPECT_LT(std::fabs(ff_value(squares) - exact_sq) / exact_sq, 1e-11);
  EXPECT_GT(std::fabs(double(naive) - exact) / exact, 1e-7) << "the test data must defeat a plain float sum";
}

TEST(FloatPair, CombineOfPartialSums) {
  // Tree reduction as on the device: partial pair sums combined pairwise.
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<FF> parts(256, ff_zero());
  double exact = 0;
  for (int i = 0; i < 256 * 400; ++i) {
    const float x = u(rng);
    // Values are dealt round-robin, 400 to each of the 256 partial sums.
    parts[i % 256] = ff_add(parts[i % 256], x);
    exact += x;
  }
  // Each pass folds the upper half onto the lower: 128, 64 and so on down to 1, eight passes that
  // leave the total in parts[0]. Halving 1 gives 0, which ends the loop even though s is unsigned.
  for (size_t s = 128; s >= 1; s /= 2)
    for (size_t t = 0; t < s; ++t) parts[t] = ff_combine(parts[t], parts[t + s]);
  EXPECT_NEAR(ff_value(parts[0]), exact, 1e-9);
}

TEST(FftTwiddles, MatchUnitRootsAndExactPoints) {
  const double s = std::sqrt(0.5);
  for (int n : {2, 4, 8, 16, 64, 512, 4096}) {
    const auto tw = FftTwiddles(n);
    // The table holds n / 2 roots as cosine and negative sine pairs, so n doubles in all.
    ASSERT_EQ(tw.size(), size_t(n));
    for (int k = 0; k < n / 2; ++k) {
      const long double t = 6.283185307179586476925286766559L * k / n;
      EXPECT_NEAR(tw[2 * k], double(std::cos(t)), 2e-16) << n << " " << k;
      EXPECT_NEAR(tw[2 * k + 1], double(-std::sin(t)), 2e-16) << n << " " << k;
    }
    // The eighth points must equal the square root of one half to the last bit, with matching
    // magnitudes in both parts; closeness is not enough here.
    if (n >= 8) {
      EXPECT_EQ(tw[2 * (n / 8)], s);
      EXPECT_EQ(tw[2 * (n / 8) + 1], -s);
      EXPECT_EQ(tw[2 * (3 * n / 8)], -s);
      EXPECT_EQ(tw[2 * (3 * n / 8) + 1], -s);
    }
    // A cosine computed at a rounded quarter turn is about 6e-17 rather than 0, so exact equality
    // needs special values at this point.
    if (n >= 4) {
      EXPECT_EQ(tw[2 * (n / 4)], 0.0);
      EXPECT_EQ(tw[2 * (n / 4) + 1], -1.0);
    }
  }
  const auto two = FftTwiddles(2);
  EXPECT_EQ(two[0], 1.0);
  EXPECT_EQ(two[1], 0.0);
  // -0.0 compares equal to 0.0, so only the sign bit can tell them apart.
  EXPECT_TRUE(std::signbit(two[1])) << "(1, -0) for n = 2";
}

TEST(FftTables, BitReverseAndGroupCount) {
  EXPECT_EQ(BitReverse(1, 3), 4u);
  EXPECT_EQ(BitReverse(6, 3), 3u);
  EXPECT_EQ(BitReverse(1, 1), 1u);
  // In nine bits 5 is 000000101, which reversed is 101000000, or 320.
  EXPECT_EQ(BitReverse(5, 9), 320u);
  for (uint32_t i = 0; i < 1024; ++i) EXPECT_EQ(BitReverse(BitReverse(i, 10), 10), i);
  // The count is the size divided by 256, rounded up, at least 1 and at most the given limit: 257
  // needs 2 groups, and 100000 would need 391 but is held at 128.
  EXPECT_EQ(GroupCount(0, 65535), 1u);
  EXPECT_EQ(GroupCount(256, 65535), 1u);
  EXPECT_EQ(GroupCount(257, 65535), 2u);
  EXPECT_EQ(GroupCount(1u << 30, 65535), 65535u);
  EXPECT_EQ(GroupCount(100000, 128), 128u);
}
