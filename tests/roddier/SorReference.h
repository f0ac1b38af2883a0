// The lexicographic SOR written plainly, pixel by pixel with neighbour lists,
// exactly as the solver's rules read: the reference the fast solver must equal
// to rounding. Used by the tests and by the solver benchmark for comparison.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

#include "imaging/ImageTypes.h"
#include "roddier/RoddierTypes.h"

// Solves a discrete Poisson equation over the mask's set pixels by over-relaxed sweeps that start
// from zero. The set pixels are numbered row by row, neighbour lists and right-hand sides are
// built once, and the sweeps then update one value array in place. Pixels outside the mask stay 0
// in w. The source must cover the mask, since it is read at mask coordinates.
inline void ReferenceSorSolve(const TDoubleImage& source, const TByteMask& mask, double scale, int iterations,
                              double omega, double stopTolerance, TDoubleImage& w, TSorStatus& status) {
  const int W = mask.Width(), H = mask.Height();
  w.Assign(source.Width(), source.Height(), 0.0);
  omega = std::clamp(omega, 1.0, 1.995);
  if (iterations < 1) iterations = 1;
  status.Iterations = iterations;
  status.RelativeChange = 0;
  std::vector<int> index(static_cast<std::size_t>(W) * H, -1);
  std::vector<int> px, py;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      if (mask[y][x]) {
        index[static_cast<std::size_t>(y) * W + x] = static_cast<int>(px.size());
        px.push_back(x);
        py.push_back(y);
      }
  const int n = static_cast<int>(px.size());
  std::vector<int> nb(4 * static_cast<std::size_t>(n), -1), cnt(n, 0);
  std::vector<double> b(n), v(n, 0.0);
  const int dx[4] = {-1, 1, 0, 0}, dy[4] = {0, 0, -1, 1};
  for (int k = 0; k < n; ++k) {
    for (int q = 0; q < 4; ++q) {
      const int x = px[k] + dx[q], y = py[k] + dy[q];
      // Neighbours off the frame or outside the mask are left out of both sum and count, so no
      // slope is imposed across the edge.
      if (x < 0 || y < 0 || x >= W || y >= H) continue;
      const int j = index[static_cast<std::size_t>(y) * W + x];
      if (j >= 0) nb[4 * static_cast<std::size_t>(k) + cnt[k]++] = j;
    }
    b[k] = scale * source[py[k]][px[k]];
  }
  int below = 0;
  for (int s = 1; s <= iterations; ++s) {
    // With 60 iterations the checks fall on sweeps 25, 50 and 60; the last sweep is always one, so
    // the result leaves with its mean removed.
    const bool check = s % 25 == 0 || s == iterations;
    double d = 0;
    for (int k = 0; k < n; ++k) {
      // An isolated pixel would divide by zero below.
      if (cnt[k] == 0) continue;
      double sum = 0;
      for (int q = 0; q < cnt[k]; ++q) sum += v[nb[4 * static_cast<std::size_t>(k) + q]];
      const double g = (sum - b[k]) / cnt[k];
      const double nw = v[k] + omega * (g - v[k]);
      d += (nw - v[k]) * (nw - v[k]);
      // Later pixels in this sweep read the new value, so the visiting order affects the result.
      v[k] = nw;
    }
    if (!check || n == 0) continue;
    double s1 = 0, s2 = 0;
    for (int k = 0; k < n; ++k) {
      s1 += v[k];
      s2 += v[k] * v[k];
    }
    const double m = s1 / n;
    for (int k = 0; k < n; ++k) v[k] -= m;
    // Both sums predate the mean's removal, hence the m * m term.
    const double var = s2 / n - m * m;
    status.RelativeChange = var > 0 ? std::sqrt((d / n) / var) : 0;
    if (stopTolerance > 0 && s < iterations) {
      // Two successive checks must pass, so the earliest stop is sweep 50.
      below = status.RelativeChange < stopTolerance ? below + 1 : 0;
      if (below == 2) {
        status.Iterations = s;
        break;
      }
    }
  }
  for (int k = 0; k < n; ++k) w[py[k]][px[k]] = v[k];
}
