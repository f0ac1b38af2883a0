/*
 * Reads maps and masks between their grid points. The plain functions clamp to the image, while
 * SampleMaskedBilinear and TMaskedSampler weigh masked neighbours only and otherwise take a sample
 * from the first square ring that holds one. The sampler prepares sorted lists and a distance
 * table in its constructor and keeps references to the map and the mask, so both must outlive it
 * and stay unchanged. The two masked paths have to agree in ring limit and tie rule, so a change
 * to one needs the same change in the other.
 */
#include "roddier/MapSampling.h"

#include <algorithm>
#include <cmath>

namespace {
// Coordinates this far out cannot address a sample of any image.
constexpr double kFarOut = 1e9;
// Must hold before a coordinate is cast to int, as casting NaN or a value beyond the range of int
// is undefined. The limit also leaves room for adding ring radii.
inline bool UsableCoordinate(double v) { return std::isfinite(v) && std::fabs(v) < kFarOut; }
inline bool Inside(const TDoubleImage& map, const TByteMask& mask, int x, int y) {
  // Tested against both sizes, so positions that a smaller mask does not cover count as unmasked.
  return y >= 0 && x >= 0 && y < map.Height() && x < map.Width() && y < mask.Height() && x < mask.Width() &&
         mask[y][x] != 0;
}
}  // namespace

void MakeFilledImage(TDoubleImage& image, int rows, int columns, double value) {
  // Assign takes the width first, the reverse of this function's rows and columns.
  image.Assign(columns < 0 ? 0 : columns, rows < 0 ? 0 : rows, value);
}

double BilinearSample(const TDoubleImage& image, double x, double y, double defaultValue) {
  const int w = image.Width();
  const int h = image.Height();
  // NaN would pass through the clamp and reach the cast to int; infinities are simply clamped to
  // the edge.
  if (w == 0 || h == 0 || std::isnan(x) || std::isnan(y)) return defaultValue;
  x = std::clamp(x, 0.0, static_cast<double>(w - 1));
  y = std::clamp(y, 0.0, static_cast<double>(h - 1));
  const int x0 = static_cast<int>(std::floor(x));
  const int y0 = static_cast<int>(std::floor(y));
  // In the last column x1 equals x0 and fx is 0, so the edge is returned without reading past it.
  const int x1 = std::min(x0 + 1, w - 1);
  const int y1 = std::min(y0 + 1, h - 1);
  const double fx = x - x0;
  const double fy = y - y0;
  const double top = image[y0][x0] * (1 - fx) + image[y0][x1] * fx;
  const double bottom = image[y1][x0] * (1 - fx) + image[y1][x1] * fx;
  return top * (1 - fy) + bottom * fy;
}

void ResampleImageSquare(TDoubleImage& out, const TDoubleImage& source, int n, double defaultValue) {
  // The step divides by n - 1, so one sample per side is not possible.
  if (n < 2) n = 2;
  if (source.Empty()) {
    out.Assign(n, n, defaultValue);
    return;
  }
  // Built apart from the output, so that out and source may be the same object.
  TDoubleImage r(n, n, defaultValue);
  for (int i = 0; i < n; ++i) {
    // Corners fall on corners: 5 source rows resampled to n = 3 are read at rows 0, 2 and 4.
    const double y = (source.Height() - 1) * static_cast<double>(i) / (n - 1);
    for (int j = 0; j < n; ++j)
      r[i][j] = BilinearSample(source, (source.Width() - 1) * static_cast<double>(j) / (n - 1), y, defaultValue);
  }
  out = std::move(r);
}

void ResampleMaskSquare(TByteMask& out, const TByteMask& source, int n, std::uint8_t fill) {
  if (n < 2) n = 2;
  if (source.Empty()) {
    out.Assign(n, n, fill);
    return;
  }
  TByteMask r(n, n, fill);
  const int rows = source.Height();
  const int cols = source.Width();
  for (int i = 0; i < n; ++i) {
    // A mask is not interpolated but takes the nearest row. In the default rounding mode halves go
    // to the even number: 4 rows to n = 3 give 0, 1.5 -> 2 and 3.
    const int sy =
        std::clamp(static_cast<int>(std::nearbyint((rows - 1) * static_cast<double>(i) / (n - 1))), 0, rows - 1);
    for (int j = 0; j < n; ++j) {
      const int sx =
          std::clamp(static_cast<int>(std::nearbyint((cols - 1) * static_cast<double>(j) / (n - 1))), 0, cols - 1);
      r[i][j] = source[sy][sx];
    }
  }
  out = std::move(r);
}

namespace {
// The bilinear mean over the neighbours that lie in the map and the mask;
// false when their weights are (nearly) zero.
bool MaskedBilinear(const TDoubleImage& map, const TByteMask& mask, double x, double y, double& value) {
  const double fx0 = std::floor(x);
  const double fy0 = std::floor(y);
  const int x0 = static_cast<int>(fx0);
  const int y0 = static_cast<int>(fy0);
  const double fx = x - fx0;
  const double fy = y - fy0;
  double sum = 0, weight = 0;
  const int nx[4] = {x0, x0 + 1, x0, x0 + 1};
  const int ny[4] = {y0, y0, y0 + 1, y0 + 1};
  const double wt[4] = {(1 - fx) * (1 - fy), fx * (1 - fy), (1 - fx) * fy, fx * fy};
  for (int q = 0; q < 4; ++q)
    if (Inside(map, mask, nx[q], ny[q])) {
      sum += map[ny[q]][nx[q]] * wt[q];
      weight += wt[q];
    }
  // Dividing by the weight found keeps the level at the border: with fx = 0.25, fy = 0 and only
  // the left neighbour masked, 0.75 * m / 0.75 gives m. A position exactly on an unmasked sample
  // has no usable weight and is left to the ring search.
  if (!(weight > 1e-12)) return false;
  value = sum / weight;
  return true;
}
}  // namespace

double SampleMaskedBilinear(const TDoubleImage& map, const TByteMask& mask, double x, double y) {
  if (map.Height() == 0 || map.Width() == 0) return 0;
  if (!UsableCoordinate(x) || !UsableCoordinate(y)) return 0;
  double v = 0;
  if (MaskedBilinear(map, mask, x, y, v)) return v;

  // Nearest masked sample, ring by ring around the rounded position.
  const int rx = static_cast<int>(std::nearbyint(x));
  const int ry = static_cast<int>(std::nearbyint(y));
  const int lastRow = map.Height() - 1;
  const int lastCol = map.Width() - 1;
  const int maxRing = std::max(map.Width(), map.Height());
  // Ring 0 is not needed: the rounded position carries at least a quarter of the bilinear weight,
  // so had it been masked, the value would have been returned above.
  for (int r = 1; r <= maxRing; ++r) {
    bool found = false;
    double best = HUGE_VAL;
    double value = 0;
    const int rowFrom = std::max(0, ry - r);
    const int rowTo = std::min(lastRow, ry + r);
    for (int row = rowFrom; row <= rowTo; ++row) {
      const int colFrom = std::max(0, rx - r);
      const int colTo = std::min(lastCol, rx + r);
      const bool edgeRow = std::abs(row - ry) == r;
      for (int col = colFrom; col <= colTo; ++col) {
        if (!edgeRow && std::abs(col - rx) != r) continue;
        if (!Inside(map, mask, col, row)) continue;
        const double d = (col - x) * (col - x) + (row - y) * (row - y);
        // The strict comparison keeps the first of equal distances in row-major order, which
        // NearestOnRing has to reproduce.
        if (d < best) {
          best = d;
          value = map[row][col];
          found = true;
        }
      }
    }
    // The ring decides before the true distance. From (5.4, 5.4) a sample at (4, 4) on ring 1 wins
    // over one at (7, 5) on ring 2, although their distances are 1.98 and 1.65.
    if (found) return value;
  }
  return 0;
}

namespace {
// Large enough to exceed any ring limit in use, yet the + 1 of the distance passes cannot overflow
// an int.
constexpr int kNoSample = 0x3FFFFFFF;
// The sorted values of v within [a, b] nearest to t: at most two candidates.
template <class F>
void NearestInRange(const std::vector<int>& v, int a, int b, double t, F&& consider) {
  if (a > b) return;
  const auto lo = std::lower_bound(v.begin(), v.end(), a);
  const auto hi = std::upper_bound(lo, v.end(), b);
  if (lo == hi) return;
  // Distance grows to both sides of t, so only its two neighbours can be nearest: for 2, 5, 9 and
  // t = 6 these are 9 and 5. The list must be ascending.
  const auto p = std::lower_bound(lo, hi, t, [](int value, double key) { return value < key; });
  if (p != hi) consider(*p);
  if (p != lo) consider(*(p - 1));
}
bool AnyInRange(const std::vector<int>& v, int a, int b) {
  if (a > b) return false;
  const auto lo = std::lower_bound(v.begin(), v.end(), a);
  return lo != v.end() && *lo <= b;
}
}  // namespace

TMaskedSampler::TMaskedSampler(const TDoubleImage& map, const TByteMask& mask, int x0, int y0, int x1, int y1)
    : map_(map), mask_(mask) {
  w_ = map.Width();
  h_ = map.Height();
  rowCols_.assign(static_cast<std::size_t>(h_), {});
  colRows_.assign(static_cast<std::size_t>(w_), {});
  // The row-major scan appends in rising order, and the binary searches rely on that for both
  // lists.
  for (int y = 0; y < h_; ++y)
    for (int x = 0; x < w_; ++x)
      if (Inside(map, mask, x, y)) {
        rowCols_[y].push_back(x);
        colRows_[x].push_back(y);
      }
  // The box holds the map and the positions asked for; a box out of all
  // proportion goes without a table.
  x0 = std::min(x0, 0);
  y0 = std::min(y0, 0);
  x1 = std::max(x1, w_ - 1);
  y1 = std::max(y1, h_ - 1);
  // Counted in double because the product could overflow an int. Without a table Sample still
  // works, testing ring after ring with RingHasSample.
  const double cells = (static_cast<double>(x1) - x0 + 1) * (static_cast<double>(y1) - y0 + 1);
  if (w_ == 0 || h_ == 0 || cells > 64e6) return;
  boxX0_ = x0;
  boxY0_ = y0;
  boxW_ = x1 - x0 + 1;
  boxH_ = y1 - y0 + 1;
  ringOf_.assign(static_cast<std::size_t>(boxW_) * boxH_, kNoSample);
  auto at = [this](int bx, int by) -> int& { return ringOf_[static_cast<std::size_t>(by) * boxW_ + bx]; };
  for (int y = 0; y < h_; ++y)
    for (int x : rowCols_[y]) at(x - boxX0_, y - boxY0_) = 0;
  // Two passes of the 3 x 3 chessboard mask give the exact chessboard distance.
  for (int by = 0; by < boxH_; ++by)
    for (int bx = 0; bx < boxW_; ++bx) {
      // The first pass brings distances from the left and from above, the second from the right
      // and from below. Each must run in its own direction so that the neighbours it reads are
      // already updated.
      int d = at(bx, by);
      if (bx > 0) d = std::min(d, at(bx - 1, by) + 1);
      if (by > 0) {
        d = std::min(d, at(bx, by - 1) + 1);
        if (bx > 0) d = std::min(d, at(bx - 1, by - 1) + 1);
        if (bx + 1 < boxW_) d = std::min(d, at(bx + 1, by - 1) + 1);
      }
      at(bx, by) = std::min(d, kNoSample);
    }
  for (int by = boxH_ - 1; by >= 0; --by)
    for (int bx = boxW_ - 1; bx >= 0; --bx) {
      int d = at(bx, by);
      if (bx + 1 < boxW_) d = std::min(d, at(bx + 1, by) + 1);
      if (by + 1 < boxH_) {
        d = std::min(d, at(bx, by + 1) + 1);
        if (bx + 1 < boxW_) d = std::min(d, at(bx + 1, by + 1) + 1);
        if (bx > 0) d = std::min(d, at(bx - 1, by + 1) + 1);
      }
      at(bx, by) = std::min(d, kNoSample);
    }
}

bool TMaskedSampler::RingHasSample(int rx, int ry, int r) const {
  for (int row : {ry - r, ry + r})
    if (row >= 0 && row < h_ && AnyInRange(rowCols_[row], rx - r, rx + r)) return true;
  // The columns leave out the corners, which the two rows have already covered.
  for (int col : {rx - r, rx + r})
    if (col >= 0 && col < w_ && AnyInRange(colRows_[col], ry - r + 1, ry + r - 1)) return true;
  return false;
}

double TMaskedSampler::NearestOnRing(int rx, int ry, int r, double x, double y) const {
  double best = HUGE_VAL;
  int bestRow = 0, bestCol = 0;
  bool found = false;
  // The scan takes the first of equal distances in row-major order.
  auto consider = [&](int row, int col) {
    const double d = (col - x) * (col - x) + (row - y) * (row - y);
    // The sides are visited rows first and then columns, not in the order of a scan, so equal
    // distances need this explicit choice of the lower row, then the lower column.
    if (!found || d < best || (d == best && (row < bestRow || (row == bestRow && col < bestCol)))) {
      best = d;
      bestRow = row;
      bestCol = col;
      found = true;
    }
  };
  for (int row : {ry - r, ry + r})
    if (row >= 0 && row < h_) NearestInRange(rowCols_[row], rx - r, rx + r, x, [&](int col) { consider(row, col); });
  for (int col : {rx - r, rx + r})
    if (col >= 0 && col < w_)
      NearestInRange(colRows_[col], ry - r + 1, ry + r - 1, y, [&](int row) { consider(row, col); });
  return found ? map_[bestRow][bestCol] : 0;
}

double TMaskedSampler::Sample(double x, double y) const {
  if (h_ == 0 || w_ == 0) return 0;
  if (!UsableCoordinate(x) || !UsableCoordinate(y)) return 0;
  double v = 0;
  if (MaskedBilinear(map_, mask_, x, y, v)) return v;

  const int rx = static_cast<int>(std::nearbyint(x));
  const int ry = static_cast<int>(std::nearbyint(y));
  const int maxRing = std::max(w_, h_);
  const int bx = rx - boxX0_, by = ry - boxY0_;
  if (!ringOf_.empty() && bx >= 0 && by >= 0 && bx < boxW_ && by < boxH_) {
    const int r = ringOf_[static_cast<std::size_t>(by) * boxW_ + bx];
    // The table value is the first ring with a sample, so no search is needed. A value beyond
    // maxRing, kNoSample included, gives 0 as the plain scan does.
    if (r >= 1) return r > maxRing ? 0 : NearestOnRing(rx, ry, r, x, y);
  }
  // Outside the table (or on a masked sample itself, which the rings skip).
  const int dx = std::max({0, -rx, rx - (w_ - 1)});
  const int dy = std::max({0, -ry, ry - (h_ - 1)});
  // Rings that cannot reach the map are skipped: with a width of 100 and rx = 130, dx is 31 and
  // the search starts there.
  for (int r = std::max({1, dx, dy}); r <= maxRing; ++r)
    if (RingHasSample(rx, ry, r)) return NearestOnRing(rx, ry, r, x, y);
  return 0;
}
