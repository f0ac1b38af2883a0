// Small analytic disc images for the disc, registration and pupil-mapping tests:
// an annulus of uniform brightness whose pixels carry the exact share of their
// area that lies inside it (sampled 16 x 16 per pixel), on a flat background,
// with optional seeded Gaussian noise. The brightness may rise linearly across
// the disc (an unevenly lit pupil), which moves the flux centroid and not the edge.
#pragma once

#include <cmath>
#include <random>

#include "imaging/ImageTypes.h"

struct TDiscSpec {
  double cx = 0, cy = 0;
  double radius = 10;
  double innerRadius = 0;
  double level = 1000;  // brightness above the background
  // Relative change of the brightness per pixel along x and y about the centre:
  // level * (1 + slopeX (x - cx) + slopeY (y - cy)).
  double slopeX = 0, slopeY = 0;
};

inline double AnnulusCoverage(double x, double y, const TDiscSpec& d) {
  const double reach = 0.71;
  const double r = std::hypot(x - d.cx, y - d.cy);
  if (r + reach < d.radius && r - reach > d.innerRadius) return 1;
  if (r - reach > d.radius || r + reach < d.innerRadius) return 0;
  const int n = 16;
  int inside = 0;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      const double sx = x - 0.5 + (j + 0.5) / n, sy = y - 0.5 + (i + 0.5) / n;
      const double rr = std::hypot(sx - d.cx, sy - d.cy);
      if (rr <= d.radius && rr >= d.innerRadius) ++inside;
    }
  return static_cast<double>(inside) / (n * n);
}

inline TDoubleImage DiscImage(int width, int height, const TDiscSpec& d, double background = 100, double noise = 0,
                              unsigned seed = 1) {
  TDoubleImage img(width, height, background);
  std::mt19937 gen(seed);
  std::normal_distribution<double> gauss(0, 1);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      img[y][x] += d.level * (1 + d.slopeX * (x - d.cx) + d.slopeY * (y - d.cy)) * AnnulusCoverage(x, y, d);
      if (noise > 0) img[y][x] += noise * gauss(gen);
    }
  return img;
}
