// A plain host red-black SOR written out loop by loop, with the same order of pixels,
// checks, statistics and piston removal as the solver libraries, in double or float
// arithmetic; and the problems the tests solve.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

// Relaxes w in place on the masked pixels, first one checkerboard colour and then the other, and
// at each check iteration measures the last change, removes the mean and decides whether to stop.
// T sets the arithmetic of the sweeps, while the check sums are in long double.
struct SorReferenceResult {
  std::vector<double> w;
  int iterations = 0;
  double change = 0;
};

// A pixel at rest satisfies s - k * w = b, with s the sum over its k masked neighbours, so the
// mask edge needs no boundary values. The mask must hold a pixel and check_interval must be
// positive, since both are divisors.
template <typename T>
SorReferenceResult ReferenceRedBlackSor(int width, int height, const std::vector<double>& source,
                                        const std::vector<uint8_t>& mask, double scale, int max_iterations,
                                        double omega_in, double tolerance, int check_interval) {
  const int n = width * height;
  std::vector<T> w(size_t(n), T(0)), b(size_t(n), T(0)), delta(size_t(n), T(0));
  long long m = 0;
  for (int p = 0; p < n; ++p)
    if (mask[size_t(p)]) {
      b[size_t(p)] = T(scale * source[size_t(p)]);
      ++m;
    }
  if (max_iterations < 1) max_iterations = 1;
  const T omega = T(omega_in < 1 ? 1.0 : (omega_in > 1.95 ? 1.95 : omega_in));
  SorReferenceResult r;
  int below = 0;
  for (int i = 1; i <= max_iterations; ++i) {
    const bool check = i % check_interval == 0 || i == max_iterations;
    for (int color = 0; color < 2; ++color) {
      for (int y = 0; y < height; ++y) {
        // Picks x + y even for color 0: row 3 gives columns 1, 3, 5. A colour reads only the other
        // one, so the order inside it does not matter.
        for (int x = (y + color) % 2; x < width; x += 2) {
          const int p = y * width + x;
          if (!mask[size_t(p)]) continue;
          T s = 0;
          int k = 0;
          if (x >= 1 && mask[size_t(p - 1)]) s += w[size_t(p - 1)], ++k;
          if (x + 1 < width && mask[size_t(p + 1)]) s += w[size_t(p + 1)], ++k;
          if (y >= 1 && mask[size_t(p - width)]) s += w[size_t(p - width)], ++k;
          if (y + 1 < height && mask[size_t(p + width)]) s += w[size_t(p + width)], ++k;
          const T old = w[size_t(p)];
          T updated = old;
          if (k > 0) {
            const T q = (s - b[size_t(p)]) / T(k);
            updated = old + omega * (q - old);
          }
          w[size_t(p)] = updated;
          if (check) delta[size_t(p)] = (updated - old) * (updated - old);
        }
      }
    }
    if (!check) continue;
    long double sw = 0, sw2 = 0, sd = 0;
    for (int p = 0; p < n; ++p)
      if (mask[size_t(p)]) {
        sw += w[size_t(p)];
        sw2 += (long double)w[size_t(p)] * w[size_t(p)];
        sd += delta[size_t(p)];
      }
    const double mean = double(sw / m);
    const double variance = double(sw2 / m) - mean * mean;
    // Root mean square of the last update over the standard deviation of w; a flat w gives 0, not
    // a division by zero.
    r.change = variance > 0 ? std::sqrt(double(sd / m) / variance) : 0.0;
    r.iterations = i;
    // A constant added to w leaves the equations satisfied, so the mean is free to be removed. The
    // last iteration is a check, so the result has it removed too.
    for (int p = 0; p < n; ++p)
      if (mask[size_t(p)]) w[size_t(p)] -= T(mean);
    if (tolerance > 0 && i < max_iterations) {
      // Two consecutive checks strictly below tolerance stop the loop; one check at or above it
      // resets the count.
      below = tolerance > r.change ? below + 1 : 0;
      if (below >= 2) break;
    }
  }
  r.w.assign(w.begin(), w.end());
  return r;
}

// A disc of radius r centred in a width x height raster.
inline std::vector<uint8_t> DiscMask(int width, int height, double r) {
  std::vector<uint8_t> mask(size_t(width) * size_t(height), 0);
  const double cx = (width - 1) / 2.0, cy = (height - 1) / 2.0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r) mask[size_t(y) * width + x] = 1;
  return mask;
}

// A smooth source with a few bumps (compatible or not, the solver does not care).
inline std::vector<double> WavySource(int width, int height) {
  std::vector<double> s(size_t(width) * size_t(height));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      s[size_t(y) * width + x] = std::sin(0.31 * x) * std::cos(0.17 * y) + 0.05 * ((x * 7 + y * 3) % 5 - 2);
  return s;
}
