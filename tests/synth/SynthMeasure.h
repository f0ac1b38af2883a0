// Plain measurements on star images for the generator's tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

#include "imaging/ImageTypes.h"

inline double SumOf(const TDoubleImage& img) {
  double s = 0.0;
  for (double v : img.Flat()) s += v;
  return s;
}

inline void CentroidOf(const TDoubleImage& img, double& cx, double& cy) {
  double s = 0, sx = 0, sy = 0;
  for (int y = 0; y < img.Height(); ++y)
    for (int x = 0; x < img.Width(); ++x) {
      s += img[y][x];
      sx += x * img[y][x];
      sy += y * img[y][x];
    }
  cx = sx / s;
  cy = sy / s;
}

inline double Bilinear(const TDoubleImage& img, double x, double y) {
  int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
  if (x0 < 0 || y0 < 0 || x0 + 1 >= img.Width() || y0 + 1 >= img.Height()) return 0.0;
  double fx = x - x0, fy = y - y0;
  return (img[y0][x0] * (1 - fx) + img[y0][x0 + 1] * fx) * (1 - fy) +
         (img[y0 + 1][x0] * (1 - fx) + img[y0 + 1][x0 + 1] * fx) * fy;
}

// Mean intensity at radius r around (cx, cy) over the angles theta0 +- halfWidth (radians).
inline double WedgeMean(const TDoubleImage& img, double cx, double cy, double r, double theta0, double halfWidth) {
  const int n = 33;
  double s = 0;
  for (int i = 0; i < n; ++i) {
    double th = theta0 + halfWidth * (2.0 * i / (n - 1) - 1.0);
    s += Bilinear(img, cx + r * std::cos(th), cy + r * std::sin(th));
  }
  return s / n;
}

// Outer edge of a disc of about radius rNominal along theta0: the outermost radius
// where the wedge profile rises through Fraction of the level inside the edge (a
// quarter marks the geometric shadow line of a straight edge). The level is taken
// 10 to 16 px inside the edge found by a first pass, clear of the edge's diffraction.
inline double EdgeRadius(const TDoubleImage& img, double cx, double cy, double theta0, double halfWidth,
                         double rNominal, double fraction = 0.25) {
  double edge = rNominal;
  for (int pass = 0; pass < 3; ++pass) {
    double level = 0;
    int cnt = 0;
    for (double r = edge - 16; r <= edge - 10; r += 0.25, ++cnt) level += WedgeMean(img, cx, cy, r, theta0, halfWidth);
    level *= fraction / cnt;
    const double step = 0.02;
    double prev = WedgeMean(img, cx, cy, rNominal + 15, theta0, halfWidth), found = NAN;
    for (double r = rNominal + 15 - step; r > rNominal - 10; r -= step) {
      double v = WedgeMean(img, cx, cy, r, theta0, halfWidth);
      if (v >= level && prev < level) {
        found = r + step * (v - level) / (v - prev);
        break;
      }
      prev = v;
    }
    if (std::isnan(found)) return NAN;
    edge = found;
  }
  return edge;
}

// Mean of the pixels whose centres lie between radii r0 and r1 around (cx, cy).
inline double RingMean(const TDoubleImage& img, double cx, double cy, double r0, double r1) {
  double s = 0;
  int n = 0;
  for (int y = 0; y < img.Height(); ++y)
    for (int x = 0; x < img.Width(); ++x) {
      double r = std::hypot(x - cx, y - cy);
      if (r >= r0 && r < r1) {
        s += img[y][x];
        ++n;
      }
    }
  return n ? s / n : 0.0;
}

// The image point-reflected through (cx, cy); cx, cy on the pixel grid or half way.
inline TDoubleImage PointReflected(const TDoubleImage& img, double cx, double cy) {
  TDoubleImage out(img.Width(), img.Height(), 0.0);
  for (int y = 0; y < img.Height(); ++y)
    for (int x = 0; x < img.Width(); ++x) {
      int xr = static_cast<int>(std::lround(2 * cx - x)), yr = static_cast<int>(std::lround(2 * cy - y));
      if (xr >= 0 && yr >= 0 && xr < img.Width() && yr < img.Height()) out[y][x] = img[yr][xr];
    }
  return out;
}

// Orthonormal annular polynomials in closed form (Mahajan), in the program's sign convention.
inline double AnnularClosedForm(int n, int m, double e, double u, double v) {
  double r = std::hypot(u, v), th = std::atan2(v, u), e2 = e * e, e4 = e2 * e2;
  if (n == 0) return 1.0;
  if (n == 1 && m == 1) return 2 * r * std::cos(th) / std::sqrt(1 + e2);
  if (n == 1 && m == -1) return 2 * r * std::sin(th) / std::sqrt(1 + e2);
  if (n == 2 && m == 0) return std::sqrt(3.0) * (2 * r * r - 1 - e2) / (1 - e2);
  if (n == 2 && m == 2) return std::sqrt(6.0) * r * r * std::cos(2 * th) / std::sqrt(1 + e2 + e4);
  if (n == 2 && m == -2) return std::sqrt(6.0) * r * r * std::sin(2 * th) / std::sqrt(1 + e2 + e4);
  if (n == 3 && std::abs(m) == 1) {
    double rad = 3 * (1 + e2) * r * r * r - 2 * (1 + e2 + e4) * r;
    double norm = (1 - e2) * std::sqrt((1 + e2) * (1 + 4 * e2 + e4));
    return std::sqrt(8.0) * rad / norm * (m > 0 ? std::cos(th) : std::sin(th));
  }
  if (n == 3 && std::abs(m) == 3)
    return std::sqrt(8.0) * r * r * r / std::sqrt(1 + e2 + e4 + e4 * e2) *
           (m > 0 ? std::cos(3 * th) : std::sin(3 * th));
  if (n == 4 && m == 0)
    return std::sqrt(5.0) * (6 * std::pow(r, 4) - 6 * (1 + e2) * r * r + 1 + 4 * e2 + e4) / ((1 - e2) * (1 - e2));
  return NAN;
}
