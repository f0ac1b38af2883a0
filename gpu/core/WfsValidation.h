// Argument checks and device-memory estimates of the diffraction-model context.
#pragma once

#include <cstdint>

// cuda_create_context's checks before any allocation, in their order: -50 for bad
// dimensions or wavelength, -51 when width x height or n x n exceeds 2^31 - 1, and, when
// power_of_two_only, -53 for an n that is not a power of two. 0 when all pass.
int CheckContextArguments(int n, int width, int height, int point_count, double wavelength, bool power_of_two_only);

bool IsPowerOfTwo(int64_t n);
// The smallest k with 2^k >= n (n >= 1).
int CeilLog2(int64_t n);

// What a context holds, for the memory estimate.
struct ContextSizes {
  int64_t n = 0;           // FFT grid size
  int64_t points = 0;      // pupil points P
  int64_t pixels = 0;      // N = width x height
  int64_t subsamples = 1;  // s
  int64_t active = 0;      // A
  int64_t modes = 0;       // M
  int precision = 0;       // BackendPrecision
};

// Device bytes of a wfsolve_cuda context (the cuFFT work area is separate).
double CudaContextBytes(const ContextSizes& c);
// Device bytes of a wfsolve_vulcan context, and its FFT work area (n^2 complex values).
double VulkanContextBytes(const ContextSizes& c);
double VulkanFftWorkBytes(const ContextSizes& c);

constexpr double kBytesPerMiB = 1048576.0;
constexpr double kBytesPerGiB = 1073741824.0;
