// A quantile of many values (a frame's pixels, the background around a disc)
// without a copy of them all: the element at index (n - 1) * q, rounded half to
// even and clamped to 0..n - 1, of the n values sorted; NaN for no values.
// Visit(f) calls f(v) once for every value, in the same order on every call; it
// is called three times: for the count and range, to count the values per
// bucket of that range, and to keep the values of the bucket that holds the
// index. Only that bucket is stored and selected in. Count, when given,
// receives n.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

// Index (n - 1) * q rounded half to even, clamped to 0..n - 1 (n > 0).
inline std::size_t RoundedQuantileIndex(std::size_t n, double q) {
  double pos = std::nearbyint(static_cast<double>(n - 1) * q);
  if (!(pos >= 0)) pos = 0;
  if (pos > static_cast<double>(n - 1)) pos = static_cast<double>(n - 1);
  return static_cast<std::size_t>(pos);
}

template <class Visit>
double SelectRoundedQuantile(double q, Visit&& visit, std::size_t* countOut = nullptr) {
  std::size_t count = 0;
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  bool finite = true;
  visit([&](double v) {
    ++count;
    if (!std::isfinite(v)) finite = false;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  });
  if (countOut) *countOut = count;
  if (count == 0) return std::numeric_limits<double>::quiet_NaN();
  const std::size_t k = RoundedQuantileIndex(count, q);
  if (!finite) {
    // Values without an order of their own: the plain selection decides.
    std::vector<double> all;
    all.reserve(count);
    visit([&](double v) { all.push_back(v); });
    std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k), all.end());
    return all[k];
  }
  if (!(hi > lo)) return lo;
  // A bucket index that never decreases with the value, so the buckets keep
  // the values' order; 16-bit camera data fall one level to a bucket.
  constexpr int kBuckets = 1 << 16;
  const double scale = kBuckets / (hi - lo);
  auto bucketOf = [&](double v) { return std::min(kBuckets - 1, static_cast<int>((v - lo) * scale)); };
  std::vector<std::size_t> counts(kBuckets, 0);
  visit([&](double v) { ++counts[static_cast<std::size_t>(bucketOf(v))]; });
  std::size_t before = 0;
  int bucket = 0;
  while (before + counts[static_cast<std::size_t>(bucket)] <= k) before += counts[static_cast<std::size_t>(bucket++)];
  std::vector<double> kept;
  kept.reserve(counts[static_cast<std::size_t>(bucket)]);
  visit([&](double v) {
    if (bucketOf(v) == bucket) kept.push_back(v);
  });
  const auto at = kept.begin() + static_cast<std::ptrdiff_t>(k - before);
  std::nth_element(kept.begin(), at, kept.end());
  return *at;
}
