// Per-element math of kelvo_gpu_cuda's kernels and the host-side parts of its
// operations, in plain functions so that the host compiler tests them.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "gpu/core/HostDevice.h"
#include "kelvo_gpu_api.h"

// scale_kernel: z * s.
WFS_HD KgComplex kg_scaled(KgComplex z, double s) { return KgComplex{s * z.re, s * z.im}; }
// window_kernel: z * W.first (the window already carries the 1 / (nx ny) factor).
WFS_HD KgComplex kg_windowed(KgComplex z, KgComplex w) { return KgComplex{z.re * w.re, z.im * w.re}; }
// project_kernel: z0 where the mask mark W.second is set, else z, without its
// imaginary part when real_only.
WFS_HD KgComplex kg_projected(KgComplex z, KgComplex w, KgComplex z0, int real_only) {
  if (w.im != 0) return z0;
  if (real_only) z.im = 0;
  return z;
}

// The packed window W[i] = (window[i] / (nx ny), mask mark) and the projection values
// Z0[i] = z0[i] where marked, else 0; a null mask marks nothing.
inline void PackProjection(int nx, int ny, const double* window, const KgComplex* z0, const uint8_t* mask,
                           std::vector<KgComplex>& w, std::vector<KgComplex>& p) {
  const size_t count = size_t(nx) * size_t(ny);
  const double inv = 1.0 / (double(ny) * double(nx));
  w.resize(count);
  p.resize(count);
  for (size_t i = 0; i < count; ++i) {
    const bool marked = mask != nullptr && mask[i] != 0;
    w[i] = KgComplex{window[i] * inv, marked ? 1.0 : 0.0};
    p[i] = marked ? z0[i] : KgComplex{0.0, 0.0};
  }
}

// The self test's 12 x 10 signal: re = sin(0.37 i) + 0.1 (i mod 7), im = cos(0.11 i^2).
inline std::vector<KgComplex> SelfTestSignal(int nx, int ny) {
  std::vector<KgComplex> s(size_t(nx) * size_t(ny));
  for (size_t i = 0; i < s.size(); ++i) {
    const double x = double(i);
    s[i] = KgComplex{std::sin(0.37 * x) + 0.1 * double(i % 7), std::cos(0.11 * x * x)};
  }
  return s;
}

// sqrt(sum |fft - X|^2 / sum |X|^2) with X the direct DFT of signal (x fastest, forward
// exponent -2 pi i (x kx / nx + y ky / ny)).
inline double DftRelativeError(const std::vector<KgComplex>& signal, const std::vector<KgComplex>& fft, int nx,
                               int ny) {
  double num = 0, den = 0;
  for (int ky = 0; ky < ny; ++ky)
    for (int kx = 0; kx < nx; ++kx) {
      double re = 0, im = 0;
      for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x) {
          const double a = -6.283185307179586 * (double(x) * kx / nx + double(y) * ky / ny);
          const KgComplex& v = signal[size_t(y) * nx + x];
          re += v.re * std::cos(a) - v.im * std::sin(a);
          im += v.re * std::sin(a) + v.im * std::cos(a);
        }
      const KgComplex& f = fft[size_t(ky) * nx + kx];
      num += (f.re - re) * (f.re - re) + (f.im - im) * (f.im - im);
      den += re * re + im * im;
    }
  return std::sqrt(num / den);
}
