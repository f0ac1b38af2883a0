/*
 * Checks context arguments before memory is committed and estimates device bytes from the sizes a
 * context holds. The estimates are summed in double, so large products cannot overflow an integer.
 */
#include "gpu/core/WfsValidation.h"

#include <cmath>

#include "wfsolve_api.h"

namespace {
constexpr int64_t kMaxElements = 2147483647;
}

bool IsPowerOfTwo(int64_t n) { return n >= 1 && (n & (n - 1)) == 0; }

// Doubles until n is reached: 5 passes 1, 2 and 4 and stops at 8, giving 3; n <= 1 gives 0.
int CeilLog2(int64_t n) {
  int k = 0;
  while ((int64_t{1} << k) < n) ++k;
  return k;
}

int CheckContextArguments(int n, int width, int height, int point_count, double wavelength, bool power_of_two_only) {
  // Runs first so that the products below are positive; isfinite also rejects NaN. The n x n limit
  // then admits 46340 but not 46341.
  if (n < 2 || width < 1 || height < 1 || point_count < 1 || !std::isfinite(wavelength) || !(wavelength > 0))
    return WFSOLVE_ERR_CONTEXT_DIMENSIONS;
  // Both factors are below 2^31, so the 64-bit products cannot overflow.
  if (int64_t{width} * height > kMaxElements || int64_t{n} * n > kMaxElements) return WFSOLVE_ERR_CONTEXT_OVERFLOW;
  if (power_of_two_only && !IsPowerOfTwo(n)) return WFSOLVE_ERR_POWER_OF_TWO;
  return 0;
}

double CudaContextBytes(const ContextSizes& c) {
  const double r = c.precision == WFSOLVE_PRECISION_FP64 ? 8 : 4;
  const double cx = 2 * r;
  // Bytes per sum: one float for FP32NAIVE, otherwise a double or a pair of floats.
  const double a = c.precision == WFSOLVE_PRECISION_FP32NAIVE ? 4 : 8;
  const double n2 = double(c.n) * double(c.n), P = double(c.points), N = double(c.pixels);
  const double s2 = double(c.subsamples) * double(c.subsamples);
  return n2 * cx + P * (4 * r + 12) + 5 * r * N + 2 * s2 * N * (2 * r + 16) +
         double(c.active) * (double(c.modes) * r + 8) + 131 * a;
}

double VulkanContextBytes(const ContextSizes& c) {
  const double r = c.precision == WFSOLVE_PRECISION_FP64 ? 8 : 4;
  const double cx = 2 * r;
  const double n2 = double(c.n) * double(c.n), P = double(c.points), N = double(c.pixels);
  const double s2 = double(c.subsamples) * double(c.subsamples);
  const int64_t half = c.n / 2;  // the centre index: whole cells
  // Unlike the CUDA estimate, this counts two n x n complex grids plus a half-length complex row:
  // for FP64 and n = 1024, 32 MiB plus 8192 bytes.
  return 2 * n2 * cx + double(half) * cx + P * (4 * r + 12) + 5 * r * N + 2 * s2 * N * (cx + 16) +
         double(c.active) * (double(c.modes) * r + 8) + 1048;
}

double VulkanFftWorkBytes(const ContextSizes& c) {
  const double cx = c.precision == WFSOLVE_PRECISION_FP64 ? 16 : 8;
  return double(c.n) * double(c.n) * cx;
}
