/*
 * Reduces the matrix part to the identity in place, one column at a time, which leaves the
 * solution in the last column.
 */
#include "imaging/DenseSolve.h"

#include <cmath>
#include <cstddef>
#include <utility>

bool SolveAugmented(double* augmented, int n, double minPivot) {
  auto at = [&](int r, int c) -> double& { return augmented[static_cast<std::size_t>(r) * (n + 1) + c]; };
  for (int col = 0; col < n; ++col) {
    int piv = col;
    for (int r = col + 1; r < n; ++r)
      if (std::fabs(at(r, col)) > std::fabs(at(piv, col))) piv = r;
    // Written as a negation so that a NaN pivot is refused too.
    if (!(std::fabs(at(piv, col)) >= minPivot)) return false;
    if (piv != col)
      for (int c = 0; c <= n; ++c) std::swap(at(piv, c), at(col, c));
    // Copied first, because the division below overwrites the pivot itself.
    const double p = at(col, col);
    // Columns left of col are already zero in this row.
    for (int c = col; c <= n; ++c) at(col, c) /= p;
    for (int r = 0; r < n; ++r) {
      if (r == col) continue;
      const double f = at(r, col);
      if (f == 0.0) continue;
      for (int c = col; c <= n; ++c) at(r, c) -= f * at(col, c);
    }
  }
  return true;
}
