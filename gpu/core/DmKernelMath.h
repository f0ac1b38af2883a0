// Per-thread math of wfsolve_cuda's diffraction-model kernels, in plain functions: nvcc
// compiles them into the kernels and the host compiler into the unit tests, which run
// them thread by thread and block by block in the kernels' own order.
//
// One traits type per precision names the device's real type, the type of its sums and
// how a sum is built, combined and read on the host.
#pragma once

#include <cmath>
#include <cstdint>

#include "gpu/core/FloatPair.h"
#include "gpu/core/HostDevice.h"
#include "gpu/core/SorKernelMath.h"
#include "wfsolve_api.h"

// Threads of the reduction blocks and of the single-block final pass.
constexpr int kDmBlockThreads = 256;
constexpr int kDmFinalThreads = 128;
constexpr int kDmMaxBlocks = 128;

// B = min(128, max(1, ceil(N / 256))): blocks of the intensity and model-error kernels.
inline int DmReductionBlocks(int64_t pixels) {
  const int64_t b = (pixels + kDmBlockThreads - 1) / kDmBlockThreads;
  return int(b < 1 ? 1 : (b > kDmMaxBlocks ? kDmMaxBlocks : b));
}

// A complex cell of the FFT buffer, laid out as cuFFT's (real, imaginary).
template <typename T>
struct DmComplex {
  T re, im;
};

// FP64: double data and double sums; the blocks add their sums atomically.
struct DmFp64 {
  using Real = double;
  using Sum = double;
  static constexpr int kPrecision = WFSOLVE_PRECISION_FP64;
  static constexpr bool kAtomicBlocks = true;
  WFS_HD static Sum Zero() { return 0.0; }
  WFS_HD static void Add(Sum& s, Real x) { s += x; }
  // d^2 added with one fused multiply-add.
  WFS_HD static void AddSquare(Sum& s, Real d) { s = sor_fma(d, d, s); }
  WFS_HD static Sum Combine(Sum a, Sum b) { return a + b; }
  WFS_HD static Real FluxValue(Sum f) { return f; }
  WFS_HD static Real InverseFlux(Real f) { return sor_quotient(1.0, f); }
  WFS_HD static Sum Marker() { return 1e300; }
  static double HostValue(Sum s) { return s; }
};

// FP32: float data, double-float pair sums.
struct DmFp32 {
  using Real = float;
  using Sum = FF;
  static constexpr int kPrecision = WFSOLVE_PRECISION_FP32;
  static constexpr bool kAtomicBlocks = false;
  WFS_HD static Sum Zero() { return ff_zero(); }
  WFS_HD static void Add(Sum& s, Real x) { s = ff_add(s, x); }
  WFS_HD static void AddSquare(Sum& s, Real d) { s = ff_add_sq(s, d); }
  WFS_HD static Sum Combine(Sum a, Sum b) { return ff_combine(a, b); }
  // The pair read as hi + lo in float.
  WFS_HD static Real FluxValue(Sum f) { return f.hi + f.lo; }
  WFS_HD static Real InverseFlux(Real f) { return sor_quotient(1.0f, f); }
  WFS_HD static Sum Marker() { return FF{INFINITY, 0.0f}; }
  static double HostValue(Sum s) { return ff_value(s); }
};

// FP32ACC: float data, double sums of the widened values.
struct DmFp32Acc {
  using Real = float;
  using Sum = double;
  static constexpr int kPrecision = WFSOLVE_PRECISION_FP32ACC;
  static constexpr bool kAtomicBlocks = false;
  WFS_HD static Sum Zero() { return 0.0; }
  WFS_HD static void Add(Sum& s, Real x) { s += double(x); }
  WFS_HD static void AddSquare(Sum& s, Real d) { s = sor_fma(double(d), double(d), s); }
  WFS_HD static Sum Combine(Sum a, Sum b) { return a + b; }
  // The double flux as it is; the inverse is a double division rounded to float.
  WFS_HD static double FluxValue(Sum f) { return f; }
  WFS_HD static Real InverseFlux(double f) { return float(sor_quotient(1.0, f)); }
  WFS_HD static Sum Marker() { return 1e300; }
  static double HostValue(Sum s) { return s; }
};

// FP32NAIVE: float data and float sums.
struct DmFp32Naive {
  using Real = float;
  using Sum = float;
  static constexpr int kPrecision = WFSOLVE_PRECISION_FP32NAIVE;
  static constexpr bool kAtomicBlocks = false;
  WFS_HD static Sum Zero() { return 0.0f; }
  WFS_HD static void Add(Sum& s, Real x) { s += x; }
  WFS_HD static void AddSquare(Sum& s, Real d) { s = sor_fma(d, d, s); }
  WFS_HD static Sum Combine(Sum a, Sum b) { return a + b; }
  WFS_HD static Real FluxValue(Sum f) { return f; }
  WFS_HD static Real InverseFlux(Real f) { return sor_quotient(1.0f, f); }
  WFS_HD static Sum Marker() { return INFINITY; }
  static double HostValue(Sum s) { return double(s); }
};

// 2 pi in the working precision.
WFS_HD double dm_two_pi(double) { return 6.283185307179586; }
WFS_HD float dm_two_pi(float) { return 6.2831855f; }

// Sine and cosine with full-range argument reduction.
WFS_HD void dm_sincos(double a, double& s, double& c) {
#if defined(__CUDA_ARCH__)
  sincos(a, &s, &c);
#else
  s = std::sin(a);
  c = std::cos(a);
#endif
}
WFS_HD void dm_sincos(float a, float& s, float& c) {
#if defined(__CUDA_ARCH__)
  sincosf(a, &s, &c);
#else
  s = std::sin(a);
  c = std::cos(a);
#endif
}

// Pupil point i (k_fill_pupil_field): its wavefront value interpolated from the four
// cells around (bx, by), or 0 when bx < 0; then the unit phasor of
// (w + defocus) x 2 pi / wavelength into its FFT cell.
template <typename T>
WFS_HD T dm_pupil_wavefront(int i, const T* w, const int* bx, const int* by, const T* bu, const T* bv, int width) {
  const int x0 = bx[i];
  if (x0 < 0) return T(0);
  const int y0 = by[i];
  const T u = bu[i], v = bv[i];
  const T* row0 = w + int64_t(y0) * width + x0;
  const T* row1 = row0 + width;
  return (T(1) - v) * ((T(1) - u) * row0[0] + u * row0[1]) + v * ((T(1) - u) * row1[0] + u * row1[1]);
}

template <typename T>
WFS_HD void dm_fill_pupil_point(int i, const T* w, const int* bx, const int* by, const T* bu, const T* bv,
                                const T* defocus, const int* grid_index, DmComplex<T>* fft, T wavelength, int width) {
  const T wf = dm_pupil_wavefront(i, w, bx, by, bu, bv, width);
  const T angle = (wf + defocus[i]) * dm_two_pi(T(0)) / wavelength;
  T s, c;
  dm_sincos(angle, s, c);
  fft[grid_index[i]] = DmComplex<T>{c, s};
}

// Power of a spectrum cell.
template <typename T>
WFS_HD T dm_power(const DmComplex<T>* spectrum, int e) {
  const DmComplex<T> z = spectrum[e];
  return z.re * z.re + z.im * z.im;
}

// The bilinear value of table entry j.
template <typename T>
WFS_HD T dm_table_value(int64_t j, const DmComplex<T>* spectrum, const int* off00, const int* off10, const int* off01,
                        const int* off11, const T* frac_x, const T* frac_y) {
  const T fx = frac_x[j], fy = frac_y[j];
  return (T(1) - fy) * ((T(1) - fx) * dm_power(spectrum, off00[j]) + fx * dm_power(spectrum, off10[j])) +
         fy * ((T(1) - fx) * dm_power(spectrum, off01[j]) + fx * dm_power(spectrum, off11[j]));
}

// Model value of pixel i: its single entry when k2 = 1, else the mean of its k2 entries.
template <typename T>
WFS_HD T dm_model_pixel(int i, int k2, const DmComplex<T>* spectrum, const int* off00, const int* off10,
                        const int* off01, const int* off11, const T* frac_x, const T* frac_y) {
  if (k2 == 1) return dm_table_value(int64_t(i), spectrum, off00, off10, off01, off11, frac_x, frac_y);
  T sum = T(0);
  const int64_t first = int64_t(i) * k2;
  for (int k = 0; k < k2; ++k) sum += dm_table_value(first + k, spectrum, off00, off10, off01, off11, frac_x, frac_y);
  return sum / T(k2);
}

// One thread of k_resample_intensity_sum: pixels tid, tid + stride, ...; writes their
// model intensity and returns the thread's flux sum.
template <typename P>
WFS_HD typename P::Sum dm_resample_thread(int64_t tid, int64_t stride, int pixels, int k2,
                                          const DmComplex<typename P::Real>* spectrum, const int* off00,
                                          const int* off10, const int* off01, const int* off11,
                                          const typename P::Real* frac_x, const typename P::Real* frac_y,
                                          typename P::Real* intensity) {
  typename P::Sum s = P::Zero();
  for (int64_t i = tid; i < pixels; i += stride) {
    const typename P::Real m = dm_model_pixel(int(i), k2, spectrum, off00, off10, off01, off11, frac_x, frac_y);
    intensity[i] = m;
    P::Add(s, m);
  }
  return s;
}

// The flux can scale the model: positive and finite (NaN fails both comparisons).
template <typename F>
WFS_HD bool dm_flux_usable(F f) {
  return f > F(0) && f < F(INFINITY);
}

// One thread of k_calc_sse: the squared differences of model / flux and the observed
// image over pixels tid, tid + stride, ...
template <typename P>
WFS_HD typename P::Sum dm_sse_thread(int64_t tid, int64_t stride, int pixels, const typename P::Real* intensity,
                                     const typename P::Real* observed, typename P::Real inv) {
  using Real = typename P::Real;
  typename P::Sum s = P::Zero();
  for (int64_t i = tid; i < pixels; i += stride) {
    const Real d = intensity[i] * inv - observed[i];
    P::AddSquare(s, d);
  }
  return s;
}

// One thread of k_finalize: partials t, t + 128, ...
template <typename P>
WFS_HD typename P::Sum dm_finalize_thread(int t, const typename P::Sum* partial, int count) {
  typename P::Sum s = P::Zero();
  for (int k = t; k < count; k += kDmFinalThreads) s = P::Combine(s, partial[k]);
  return s;
}

// k_make_trial and k_apply_mode for active pixel i: w + offset x mode as one fused
// multiply-add.
WFS_HD int64_t dm_active_cell(int i, const int* px, const int* py, int width) { return int64_t(py[i]) * width + px[i]; }
template <typename T>
WFS_HD T dm_mode_step(T w, T offset, T mode_value) {
  return sor_fma(offset, mode_value, w);
}

// The order in which acc_block_reduce combines a block's thread sums: within each warp
// of 32 by shuffles down 16, 8, 4, 2, 1, then the warps' sums (padded with zeros to one
// warp) the same way. The host emulation of the device's reduction; values is changed.
template <typename P>
typename P::Sum DmBlockReduceOrder(typename P::Sum* values, int threads) {
  const int warps = threads / 32;
  typename P::Sum lanes[32];
  for (int w = 0; w < warps; ++w) {
    typename P::Sum* v = values + 32 * w;
    for (int offset = 16; offset >= 1; offset /= 2)
      for (int l = 0; l < offset; ++l) v[l] = P::Combine(v[l], v[l + offset]);
  }
  for (int l = 0; l < 32; ++l) lanes[l] = l < warps ? values[32 * l] : P::Zero();
  for (int offset = 16; offset >= 1; offset /= 2)
    for (int l = 0; l < offset; ++l) lanes[l] = P::Combine(lanes[l], lanes[l + offset]);
  return lanes[0];
}
