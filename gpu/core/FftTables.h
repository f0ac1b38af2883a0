// Host-side tables and index helpers of the power-of-two FFT of wfsolve_vulcan.
#pragma once

#include <cstdint>
#include <vector>

#include "gpu/core/HostDevice.h"

// Twiddle k of an n-point transform, exp(-2 pi i k / n), for k = 0 .. n/2 - 1, as (re, im)
// pairs in double; the symmetric points n/8, n/4 and 3n/8 are exact and the angle passed
// to cos and sin stays at most pi/2.
std::vector<double> FftTwiddles(int n);

// i with its low log2n bits reversed.
WFS_HD uint32_t BitReverse(uint32_t i, int log2n) {
  uint32_t r = 0;
  for (int b = 0; b < 32; ++b) r |= ((i >> b) & 1u) << (31 - b);
  return log2n == 0 ? 0 : r >> (32 - log2n);
}

// Grid-stride group count of a 256-wide kernel over count items, capped.
inline uint32_t GroupCount(uint64_t count, uint32_t cap) {
  uint64_t g = (count + 255) / 256;
  if (g < 1) g = 1;
  return static_cast<uint32_t>(g < cap ? g : cap);
}
