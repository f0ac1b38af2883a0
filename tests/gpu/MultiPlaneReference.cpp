/*
 * Builds small repeatable multi-plane problems and computes their detector images and gradients in
 * long double by direct sums, slow but free of any FFT library. Both passes turn the OPD into a
 * pupil field, transform it to the focal grid and locate each detector sub-sample there. The
 * forward pass reads intensities at those places; the adjoint spreads pixel weights onto the same
 * cells and transforms back to the pupil. Sharing these steps keeps signs and cell positions
 * consistent between the two. Nothing is kept between calls, but OPD and defocus must follow the
 * order of the problem's grid list, and pixel weights must be row-major.
 */
#include "tests/gpu/MultiPlaneReference.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>

namespace {

using cld = std::complex<long double>;
// Without the L suffix the literal would be rounded to double first.
const long double kPi = 3.141592653589793238462643383279502884L;

// The % operator keeps the sign of i, so negative cells need the correction: -1 with n = 7 gives
// -1, then 6.
int ModN(long long i, int n) {
  long long m = i % n;
  if (m < 0) m += n;
  return int(m);
}

// The complex field of pupil point i. OPD, defocus and wavelength must share one unit, since only
// their ratio enters the phase.
cld PupilValue(const MpRefProblem& p, const MpRefPlane& pl, const std::vector<double>& opd, int i) {
  const int g = p.grid[size_t(i)];
  const int row = g / p.n, col = g % p.n;
  long double a = p.amplitude[size_t(i)];
  // This sign moves the zero frequency to cell n/2 in both directions and pairs with h in Locate;
  // changing one without the other displaces the image.
  if (p.n % 2 == 0 && (row + col) % 2 == 1) a = -a;
  const long double phase = 2 * kPi / p.wavelength * ((long double)opd[size_t(i)] + pl.defocus[size_t(i)]);
  return cld(a * std::cos(phase), a * std::sin(phase));
}

// F(r, c) = sum over points of E exp(-2 pi i (r row + c col) / n), row-major.
std::vector<cld> FocalField(const MpRefProblem& p, const MpRefPlane& pl, const std::vector<double>& opd) {
  const int n = p.n;
  std::vector<cld> tw(static_cast<size_t>(n));
  // The exponential repeats after n steps, so n values serve all products. For n = 4, r = 3, row =
  // 2, c = 1, col = 3 the product sum is 9, and 9 % 4 picks tw[1] = -i.
  for (int k = 0; k < n; ++k) tw[size_t(k)] = cld(std::cos(-2 * kPi * k / n), std::sin(-2 * kPi * k / n));
  std::vector<cld> f(size_t(n) * n);
  for (int i = 0; i < p.points(); ++i) {
    const cld e = PupilValue(p, pl, opd, i);
    const int row = p.grid[size_t(i)] / n, col = p.grid[size_t(i)] % n;
    for (int r = 0; r < n; ++r)
      for (int c = 0; c < n; ++c) f[size_t(r) * n + c] += e * tw[size_t((r * row + c * col) % n)];
  }
  return f;
}

// The two rows and two columns around a sub-sample, wrapped to 0..n-1, and its fractions in [0, 1)
// towards r1 and c1.
struct Sample {
  int r0, r1, c0, c1;
  long double tu, tv;
};

// Takes a sub-sample from detector pixels to FFT cells: offset from the centre, pitch, mirror,
// rotation, then division by the FFT step with a minus sign. With centre (2, 3), unit pitch and
// step and n = 8, pixel (4, 3) has fu = -2 and lands on column 2, row 4.
Sample Locate(const MpRefProblem& p, const MpRefPlane& pl, int x, int y, int sx, int sy) {
  const MpPlaneGeometry& g = pl.geometry;
  const long double s = pl.oversample;
  // Sub-sample centres spread evenly over the pixel, whose middle is at the integer x. For s = 2
  // they are x - 0.25 and x + 0.25.
  const long double X = x - 0.5L + (sx + 0.5L) / s, Y = y - 0.5L + (sy + 0.5L) / s;
  long double ex = g.pitch_x * (X - g.center_x), ey = g.pitch_y * (Y - g.center_y);
  // Mirrors come before the rotation; the two do not commute, so the order is part of the
  // geometry.
  if (g.mirror_x != 0) ex = -ex;
  if (g.mirror_y != 0) ey = -ey;
  long double u = ex, v = ey;
  if (g.rotated != 0) {
    u = g.cos_angle * ex - g.sin_angle * ey;
    v = g.sin_angle * ex + g.cos_angle * ey;
  }
  const long double fu = -u / g.fft_step, fv = -v / g.fft_step;
  // floor, not truncation, keeps the fractions non-negative: fu = -0.25 gives cell -1 and tu =
  // 0.75.
  const long double iu = std::floor(fu), iv = std::floor(fv);
  const int h = p.n % 2 == 0 ? p.n / 2 : 0;
  Sample smp;
  smp.tu = fu - iu;
  smp.tv = fv - iv;
  smp.c0 = ModN((long long)iu + h, p.n);
  smp.c1 = ModN((long long)iu + h + 1, p.n);
  smp.r0 = ModN((long long)iv + h, p.n);
  smp.r1 = ModN((long long)iv + h + 1, p.n);
  return smp;
}

}  // namespace

// A round pupil on an n x n grid, seen by three planes with different geometry and defocus. Grid
// cells are listed once each in row-major order, and radius must be above zero because it divides.
MpRefProblem MakeMpProblem(int n, double radius, int width, int height, int s) {
  MpRefProblem p;
  p.n = n;
  p.wavelength = 550;
  // The middle of the grid in cell units: 15.5, between two cells, for n = 32, and cell 7 for n =
  // 15.
  const double c = n / 2.0 - 0.5;
  for (int row = 0; row < n; ++row)
    for (int col = 0; col < n; ++col) {
      const double dx = col - c, dy = row - c, r = std::sqrt(dx * dx + dy * dy);
      if (r > radius) continue;
      p.grid.push_back(row * n + col);
      p.amplitude.push_back(0.6 + 0.4 * std::cos(0.9 * r / radius) + 0.05 * dx / radius);
    }
  for (int k = 0; k < 3; ++k) {
    // Each plane at its own distance L from the pupil (Fresnel propagation):
    // its FFT step lambda L / (N R) is its own.
    const double step = 0.9 * (1 + 0.04 * (k - 1));
    MpRefPlane pl;
    pl.width = width;
    pl.height = height;
    pl.oversample = s;
    MpPlaneGeometry& g = pl.geometry;
    // The fractional offsets keep the centre off the pixel raster; a width of 9 gives 4.3.
    g.center_x = (width - 1) / 2.0 + 0.3;
    g.center_y = (height - 1) / 2.0 - 0.2;
    g.pitch_x = 1.0;
    g.pitch_y = 1.0;
    g.fft_step = step;
    g.scale = 1e-3 * (1 + k);
    g.cos_angle = 1;
    if (k == 1) {
      g.mirror_y = 1;
      g.pitch_x = 1.1;
      g.pitch_y = 0.95;
    }
    if (k == 2) {
      const double a = 0.4;
      g.rotated = 1;
      g.cos_angle = std::cos(a);
      g.sin_angle = std::sin(a);
      g.mirror_x = 1;
    }
    const double mx = g.mirror_x != 0 ? -1 : 1, my = g.mirror_y != 0 ? -1 : 1;
    // Derivatives of fu and fv with respect to center_x and center_y. The minus of X - center_x
    // cancels the one in fu = -u / step, so plane 0 has dfx_dax = 1 / 0.864. They must follow any
    // change to the mapping in Locate.
    g.dfx_dax = mx * g.pitch_x * g.cos_angle / step;
    g.dfy_dax = mx * g.pitch_x * g.sin_angle / step;
    g.dfx_day = -my * g.pitch_y * g.sin_angle / step;
    g.dfy_day = my * g.pitch_y * g.cos_angle / step;
    // Defocus: a quadratic of a wave or two, of opposite signs on planes 0 and 1.
    const double waves = k == 0 ? 1.5 : (k == 1 ? -1.2 : 0.8);
    // Runs over the finished grid list, so defocus[i] belongs to point i. It reaches waves x
    // wavelength at the pupil edge, 825 on plane 0.
    for (int g_cell : p.grid) {
      const double dx = g_cell % n - c, dy = double(g_cell / n) - c;
      pl.defocus.push_back(waves * p.wavelength * (dx * dx + dy * dy) / (radius * radius));
    }
    p.planes.push_back(pl);
  }
  return p;
}

// A smooth, uneven surface in the wavelength's unit, one value per pupil point. The coordinates
// are fractions of the grid width, so they stay within half a unit of zero.
std::vector<double> MpTestOpd(const MpRefProblem& p, double waves) {
  std::vector<double> opd;
  const double c = p.n / 2.0 - 0.5;
  for (int g : p.grid) {
    const double x = (g % p.n - c) / p.n, y = (double(g / p.n) - c) / p.n;
    opd.push_back(waves * p.wavelength * (0.8 * x * y + 1.3 * x * x * x - 0.7 * y + 0.5 * std::sin(9 * x)));
  }
  return opd;
}

// Modes are stored one after another: point i of mode m is at m * points + i.
std::vector<double> MpTestModes(const MpRefProblem& p, int count) {
  std::vector<double> modes;
  const double c = p.n / 2.0 - 0.5;
  for (int m = 0; m < count; ++m)
    for (int g : p.grid) {
      const double x = (g % p.n - c) / p.n, y = (double(g / p.n) - c) / p.n;
      modes.push_back(std::cos((m + 1) * 3.1 * x + m * 1.7 * y) + 0.2 * m * x * y);
    }
  return modes;
}

// The same seed repeats the same weights with one standard library; the algorithm of
// normal_distribution is left to the implementation, so another library may give other values.
std::vector<double> MpTestWeights(int count, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> d(0, 1);
  std::vector<double> w(static_cast<size_t>(count));
  for (double& v : w) v = d(rng);
  return w;
}

std::vector<long double> MpRefForward(const MpRefProblem& p, int plane, const std::vector<double>& opd) {
  const MpRefPlane& pl = p.planes[size_t(plane)];
  const std::vector<cld> f = FocalField(p, pl, opd);
  const int n = p.n, s = pl.oversample;
  std::vector<long double> model(size_t(pl.width) * pl.height);
  for (int y = 0; y < pl.height; ++y)
    for (int x = 0; x < pl.width; ++x) {
      long double sum = 0;
      for (int sy = 0; sy < s; ++sy)
        for (int sx = 0; sx < s; ++sx) {
          const Sample q = Locate(p, pl, x, y, sx, sy);
          // std::norm is the squared modulus, so these are intensities already.
          const long double i00 = std::norm(f[size_t(q.r0) * n + q.c0]), i01 = std::norm(f[size_t(q.r0) * n + q.c1]);
          const long double i10 = std::norm(f[size_t(q.r1) * n + q.c0]), i11 = std::norm(f[size_t(q.r1) * n + q.c1]);
          sum += (1 - q.tv) * ((1 - q.tu) * i00 + q.tu * i01) + q.tv * ((1 - q.tu) * i10 + q.tu * i11);
        }
      model[size_t(y) * pl.width + x] = pl.geometry.scale * sum / (s * s);
    }
  return model;
}

// Gradient of sum(dj x model) with respect to each OPD value, and in axis with respect to the
// plane's centre. dj needs one weight per pixel.
void MpRefAdjoint(const MpRefProblem& p, int plane, const std::vector<double>& opd, const std::vector<double>& dj,
                  std::vector<long double>& grad, long double axis[2]) {
  const MpRefPlane& pl = p.planes[size_t(plane)];
  const MpPlaneGeometry& g = pl.geometry;
  const std::vector<cld> f = FocalField(p, pl, opd);
  const int n = p.n, s = pl.oversample;
  std::vector<long double> h(size_t(n) * n, 0.0L);
  axis[0] = axis[1] = 0;
  for (int y = 0; y < pl.height; ++y)
    for (int x = 0; x < pl.width; ++x) {
      const long double w = (long double)dj[size_t(y) * pl.width + x] * g.scale / (s * s);
      if (w == 0) continue;
      for (int sy = 0; sy < s; ++sy)
        for (int sx = 0; sx < s; ++sx) {
          const Sample q = Locate(p, pl, x, y, sx, sy);
          // Transpose of the forward interpolation: each cell collects the weight with which it
          // entered the pixels.
          h[size_t(q.r0) * n + q.c0] += w * (1 - q.tv) * (1 - q.tu);
          h[size_t(q.r0) * n + q.c1] += w * (1 - q.tv) * q.tu;
          h[size_t(q.r1) * n + q.c0] += w * q.tv * (1 - q.tu);
          h[size_t(q.r1) * n + q.c1] += w * q.tv * q.tu;
          const long double i00 = std::norm(f[size_t(q.r0) * n + q.c0]), i01 = std::norm(f[size_t(q.r0) * n + q.c1]);
          const long double i10 = std::norm(f[size_t(q.r1) * n + q.c0]), i11 = std::norm(f[size_t(q.r1) * n + q.c1]);
          // Slopes of the bilinear patch along columns and rows, per FFT cell.
          const long double gx = (1 - q.tv) * (i01 - i00) + q.tv * (i11 - i10);
          const long double gy = (1 - q.tu) * (i10 - i00) + q.tu * (i11 - i01);
          axis[0] += w * (gx * g.dfx_dax + gy * g.dfy_dax);
          axis[1] += w * (gx * g.dfx_day + gy * g.dfy_day);
        }
    }
  const long double k = 2 * kPi / p.wavelength;
  grad.assign(size_t(p.points()), 0.0L);
  for (int i = 0; i < p.points(); ++i) {
    const int row = p.grid[size_t(i)] / n, col = p.grid[size_t(i)] % n;
    cld G = 0;
    // Direct sum with the opposite exponent sign and no 1/n^2, because the adjoint of an
    // unnormalised transform is unnormalised too.
    for (int r = 0; r < n; ++r)
      for (int c = 0; c < n; ++c) {
        const long double hv = h[size_t(r) * n + c];
        if (hv == 0) continue;
        const long double a = 2 * kPi * ((r * row + c * col) % n) / n;
        G += hv * f[size_t(r) * n + c] * cld(std::cos(a), std::sin(a));
      }
    // A small OPD change d turns E into E(1 + i k d). Carried through the sum of h |F|^2, this
    // leaves 2 k Im(conj(E) G).
    grad[size_t(i)] = 2 * k * std::imag(std::conj(PupilValue(p, pl, opd, i)) * G);
  }
}

// Largest deviation over the largest reference value, so tiny entries are not judged by their own
// size: {2, 4.4} against {2, 4} gives 0.1. An all-zero reference yields the absolute deviation. a
// must be at least as long as b.
double MpRelativeError(const std::vector<double>& a, const std::vector<long double>& b) {
  long double largest = 0, worst = 0;
  for (size_t i = 0; i < b.size(); ++i) {
    largest = std::max(largest, std::fabs(b[i]));
    worst = std::max(worst, std::fabs((long double)a[i] - b[i]));
  }
  return largest > 0 ? double(worst / largest) : double(worst);
}
