/*
 * Fills the twiddle table over half a turn, computing its second quarter by reflection from the
 * first.
 */
#include "gpu/core/FftTables.h"

#include <cmath>

std::vector<double> FftTwiddles(int n) {
  const double two_pi = 6.283185307179586;
  const double s = std::sqrt(0.5);
  const int half = n / 2;
  std::vector<double> tw(static_cast<size_t>(half) * 2);
  for (int k = 0; k < half; ++k) {
    double re, im;
    if (8 * k == n) {
      re = s, im = -s;
    } else if (4 * k == n) {
      re = 0, im = -1;
    } else if (8 * k == 3 * n) {
      re = -s, im = -s;
    } else if (4 * k > n) {
      // Uses cos(pi - u) = -cos(u): for n = 16, k = 7, u is 2 pi / 16, giving (-cos u, -sin u).
      const double u = (double(half - k) * two_pi) / n;
      re = -std::cos(u), im = -std::sin(u);
    } else {
      const double t = (double(k) * two_pi) / n;
      re = std::cos(t), im = -std::sin(t);
    }
    tw[2 * size_t(k)] = re;
    tw[2 * size_t(k) + 1] = im;
  }
  return tw;
}
