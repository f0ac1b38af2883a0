// Per-pixel math of the red-black SOR kernels, in plain functions: nvcc compiles them
// into wfsolve_cuda's kernels and the host compiler into the unit tests.
#pragma once

#include <cmath>
#include <cstdint>

#include "gpu/core/FloatPair.h"
#include "gpu/core/HostDevice.h"

// Column of the invocation (h, y) in a half-sweep of colour 0 (red, x + y even) or 1.
WFS_HD int sor_column(int h, int y, int color) { return 2 * h + ((y + color) & 1); }

// Sum and count of the mask neighbours of (x, y), tried left, right, up, down.
template <typename T>
struct SorNeighbourSum {
  T s;
  int n;
};

template <typename T, typename M>
WFS_HD SorNeighbourSum<T> sor_neighbours(const T* w, const M* mask, int x, int y, int width, int height) {
  const int p = y * width + x;
  T s = T(0);
  int n = 0;
  if (x >= 1 && mask[p - 1] != 0) {
    s += w[p - 1];
    ++n;
  }
  if (x + 1 < width && mask[p + 1] != 0) {
    s += w[p + 1];
    ++n;
  }
  if (y >= 1 && mask[p - width] != 0) {
    s += w[p - width];
    ++n;
  }
  if (y + 1 < height && mask[p + width] != 0) {
    s += w[p + width];
    ++n;
  }
  return SorNeighbourSum<T>{s, n};
}

// Correctly rounded quotient, then the relaxed value as one fused multiply-add of
// (q - old) and omega onto old (the CUDA kernels).
WFS_HD double sor_quotient(double a, double d) {
#if defined(__CUDA_ARCH__)
  return __ddiv_rn(a, d);
#else
  return a / d;
#endif
}
WFS_HD float sor_quotient(float a, float d) {
#if defined(__CUDA_ARCH__)
  return __fdiv_rn(a, d);
#else
  return a / d;
#endif
}
WFS_HD double sor_fma(double a, double b, double c) { return std::fma(a, b, c); }
WFS_HD float sor_fma(float a, float b, float c) { return std::fmaf(a, b, c); }

template <typename T>
WFS_HD T sor_relaxed_fused(T old, T s, int n, T b, T omega) {
  if (n == 0) return old;
  const T q = sor_quotient(s - b, T(n));
  return sor_fma(q - old, omega, old);
}

// The Vulkan kernels' form: the division as q0 = a / d refined by one residual step, and
// old + omega (q - old) in separate roundings.
template <typename T>
WFS_HD T sor_div_rn(T a, T d) {
  const T q0 = a / d;
  const T r = sor_fma(-q0, d, a);
  return sor_fma(r, T(1) / d, q0);
}

template <typename T>
WFS_HD T sor_relaxed_separate(T old, T s, int n, T b, T omega) {
  if (n == 0) return old;
  const T q = sor_div_rn(s - b, T(n));
  const T step = omega * (q - old);
  return old + step;
}

// Accumulators of the statistics kernel by sum type: double and float sums (sum_w2 with
// one fused multiply-add), FF pairs with the double-float rules.
WFS_HD void sor_acc_add(double& acc, double x) { acc += x; }
WFS_HD void sor_acc_add(float& acc, float x) { acc += x; }
WFS_HD void sor_acc_add(FF& acc, float x) { acc = ff_add(acc, x); }
WFS_HD void sor_acc_add_sq(double& acc, double x) { acc = sor_fma(x, x, acc); }
WFS_HD void sor_acc_add_sq(float& acc, float x) { acc = sor_fma(x, x, acc); }
WFS_HD void sor_acc_add_sq(FF& acc, float x) { acc = ff_add_sq(acc, x); }
WFS_HD void sor_acc_combine(double& a, double c) { a += c; }
WFS_HD void sor_acc_combine(float& a, float c) { a += c; }
WFS_HD void sor_acc_combine(FF& a, FF c) { a = ff_combine(a, c); }
template <typename S>
WFS_HD S sor_acc_zero() {
  return S(0);
}
template <>
WFS_HD FF sor_acc_zero<FF>() {
  return ff_zero();
}
// A block's sum as the host reads it.
inline double sor_acc_value(double a) { return a; }
inline double sor_acc_value(float a) { return double(a); }
inline double sor_acc_value(FF a) { return ff_value(a); }
