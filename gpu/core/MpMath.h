// Per-sample math of the multi-plane propagator, shared by the CUDA kernels (compiled
// for the device by nvcc), the host-side set-up of both solver libraries and their
// host tests: the mapping of a detector sub-sample to the FFT grid, the bilinear
// intensity and its slopes, the pupil phase and the gradient of one pupil point.
#pragma once

#include <cmath>
#include <cstdint>

#include "gpu/core/HostDevice.h"
#include "wfsolve_api.h"

constexpr double kMpTwoPi = 6.283185307179586;

// i mod n in 0 .. n - 1 for any sign of i.
WFS_HD int MpWrap(int64_t i, int n) {
  int64_t m = i % n;
  return static_cast<int>(m < 0 ? m + n : m);
}

// The centre index: n/2 for even n, 0 for odd n.
WFS_HD int MpCentre(int n) { return (n % 2 == 0) ? n / 2 : 0; }

// The checkerboard sign of a pupil cell: -1 when n is even and row + column is odd, so
// that zero frequency lands on cell (n/2, n/2) of the transform.
WFS_HD double MpCheckerSign(int64_t cell, int n) {
  if (n % 2 != 0) return 1.0;
  const int64_t row = cell / n, column = cell % n;
  return ((row + column) % 2 != 0) ? -1.0 : 1.0;
}

// The flags of the geometry record count as set when they are not 0.
WFS_HD bool MpFlag(double v) { return v != 0.0; }

// Where one sub-sample falls on the FFT grid: the four cells around it and the two
// interpolation fractions.
struct MpCellPosition {
  int c0, c1, r0, r1;
  double tu, tv;
};

// FFT coordinates relative to the centre (fu columns, fv rows) of the detector point
// (X, Y) in pixels.
WFS_HD void MpDetectorToFft(const MpPlaneGeometry& g, double X, double Y, double& fu, double& fv) {
  const double dx = g.pitch_x * (X - g.center_x);
  const double dy = g.pitch_y * (Y - g.center_y);
  const double ex = MpFlag(g.mirror_x) ? -dx : dx;
  const double ey = MpFlag(g.mirror_y) ? -dy : dy;
  double u = ex, v = ey;
  if (MpFlag(g.rotated)) {
    u = g.cos_angle * ex - g.sin_angle * ey;
    v = g.sin_angle * ex + g.cos_angle * ey;
  }
  fu = -u / g.fft_step;
  fv = -v / g.fft_step;
}

// Sub-sample (sx, sy) of pixel (x, y) with s sub-samples per pixel side.
WFS_HD MpCellPosition MpMapSubsample(const MpPlaneGeometry& g, int n, int x, int y, int sx, int sy, int s) {
  const double X = x - 0.5 + (sx + 0.5) / s;
  const double Y = y - 0.5 + (sy + 0.5) / s;
  double fu, fv;
  MpDetectorToFft(g, X, Y, fu, fv);
  const double iu = std::floor(fu), iv = std::floor(fv);
  const int h = MpCentre(n);
  MpCellPosition p;
  p.tu = fu - iu;
  p.tv = fv - iv;
  const int64_t cu = static_cast<int64_t>(iu) + h, cv = static_cast<int64_t>(iv) + h;
  p.c0 = MpWrap(cu, n);
  p.c1 = MpWrap(cu + 1, n);
  p.r0 = MpWrap(cv, n);
  p.r1 = MpWrap(cv + 1, n);
  return p;
}

// The bilinear value of the four intensities (I01 is row r0, column c1).
WFS_HD double MpBilinear(double i00, double i01, double i10, double i11, double tu, double tv) {
  return (1.0 - tv) * ((1.0 - tu) * i00 + tu * i01) + tv * ((1.0 - tu) * i10 + tu * i11);
}

// Slopes of the bilinear value along the columns (gx) and rows (gy).
WFS_HD void MpSlopes(double i00, double i01, double i10, double i11, double tu, double tv, double& gx, double& gy) {
  gx = (1.0 - tv) * (i01 - i00) + tv * (i11 - i10);
  gy = (1.0 - tu) * (i10 - i00) + tu * (i11 - i01);
}

// The pupil phase k (OPD + defocus), k = 2 pi / wavelength.
WFS_HD double MpWaveNumber(double wavelength) { return kMpTwoPi / wavelength; }

// Gradient of the objective with respect to the OPD of one pupil point from its field
// E and the back-propagated field G at its cell: 2k Im(conj(E) G).
WFS_HD double MpPointGradient(double k, double e_re, double e_im, double g_re, double g_im) {
  return -2.0 * k * (e_im * g_re - e_re * g_im);
}

// Binary exponent e of E = m 2^e, 0.5 <= m < 1, for a positive finite E; 0 otherwise.
// The fixed-point scatter scales by 2^(61 - e), so that all contributions of one
// adjoint stay below 2^61 in magnitude.
WFS_HD int MpFixedExponent(double e) {
  if (!(e > 0.0) || !std::isfinite(e)) return 0;
  int exponent = 0;
  (void)std::frexp(e, &exponent);
  return exponent;
}

// A weight in fixed point: round to nearest even of v x 2^(61 - e).
WFS_HD long long MpToFixed(double v, double to_fixed) { return static_cast<long long>(std::nearbyint(v * to_fixed)); }
