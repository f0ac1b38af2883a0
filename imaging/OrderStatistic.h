// The order statistics of the program, one rule each:
// - the median: the middle value for an odd count, the mean of the two middle
//   values for an even count; NaN for no values;
// - the quantile q: the element at index (n - 1) x q, rounded half to even and
//   clamped to 0..n - 1, of the values sorted ascending; NaN for no values.
// NaN counts as larger than every number in both, so the order is total and the
// standard algorithms stay within their ranges whatever the data hold.
//
// SelectRoundedQuantile takes the quantile of many values (a frame's pixels, the
// background around a disc) without a copy of them all. Visit(f) calls f(v) once
// for every value, in the same order on every call; it is called three times:
// for the count and range, to count the values per bucket of that range, and to
// keep the values of the bucket that holds the index. Only that bucket is stored
// and selected in. Count, when given, receives n.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

// NaN after every number (an object, so that sorting and selection inline it).
struct TNanLastLess {
  template <class T>
  bool operator()(T a, T b) const {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
  }
};
inline constexpr TNanLastLess NanLastLess{};

// The mean of the two middle values; halved first only where the sum would
// overflow.
inline double MeanOfMiddles(double lower, double upper) {
  const double mean = (lower + upper) / 2;
  return std::isfinite(mean) ? mean : lower / 2 + upper / 2;
}

// The median of values already sorted ascending (NaN last).
template <class T>
double MedianOfSorted(const T* sorted, std::size_t n) {
  if (n == 0) return std::numeric_limits<double>::quiet_NaN();
  const double upper = static_cast<double>(sorted[n / 2]);
  return n % 2 == 1 ? upper : MeanOfMiddles(static_cast<double>(sorted[n / 2 - 1]), upper);
}

// The median of the n values at Values, found by selection; reorders them.
template <class T>
double MedianInPlace(T* values, std::size_t n) {
  if (n == 0) return std::numeric_limits<double>::quiet_NaN();
  T* mid = values + n / 2;
  std::nth_element(values, mid, values + n, NanLastLess);
  const double upper = static_cast<double>(*mid);
  if (n % 2 == 1) return upper;
  // After the selection the values before the middle are the smaller ones;
  // their largest is the lower middle value.
  return MeanOfMiddles(static_cast<double>(*std::max_element(values, mid, NanLastLess)), upper);
}
inline double MedianInPlace(std::vector<double>& values) { return MedianInPlace(values.data(), values.size()); }

// Index (n - 1) * q rounded half to even, clamped to 0..n - 1 (n > 0).
inline std::size_t RoundedQuantileIndex(std::size_t n, double q) {
  double pos = std::nearbyint(static_cast<double>(n - 1) * q);
  if (!(pos >= 0)) pos = 0;
  if (pos > static_cast<double>(n - 1)) pos = static_cast<double>(n - 1);
  return static_cast<std::size_t>(pos);
}

// The quantile q of the n values at Values, found by selection; reorders them.
template <class T>
double RoundedQuantileInPlace(T* values, std::size_t n, double q) {
  if (n == 0) return std::numeric_limits<double>::quiet_NaN();
  T* at = values + RoundedQuantileIndex(n, q);
  std::nth_element(values, at, values + n, NanLastLess);
  return static_cast<double>(*at);
}
inline double RoundedQuantileInPlace(std::vector<double>& values, double q) {
  return RoundedQuantileInPlace(values.data(), values.size(), q);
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
    // Infinities or NaN leave no range to bucket: the plain selection decides.
    std::vector<double> all;
    all.reserve(count);
    visit([&](double v) { all.push_back(v); });
    return RoundedQuantileInPlace(all, q);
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
