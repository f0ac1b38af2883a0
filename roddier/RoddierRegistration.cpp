/*
 * Finds the shift that best aligns two disc images and cuts matching square crops from them. The
 * registration takes centred squares of equal size, turns them into gradient images and runs a
 * whole-pixel search followed by a sub-pixel search around its result. Both searches share one
 * correlation plan: the moving side is prepared once, the reference side again for each search
 * because the margin changes, and both must be ready before a grid of shifts is correlated. Circle
 * fits on the unfiltered squares then supply the disc centres, and the INTRA centre with the shift
 * fixes where both output crops are sampled.
 */
#include "roddier/RoddierRegistration.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "imaging/KelvoErrors.h"
#include "imaging/WorkerPool.h"
#include "roddier/RoddierCore.h"

namespace {

const double kInf = std::numeric_limits<double>::infinity();

// Finer sub-pixel grids than this many steps on each side would run for hours
// without improving the registration.
constexpr double kMaxSubPixelStepsPerSide = 250;

double SampleBilinear(const TDoubleImage& img, double x, double y, double defaultValue) {
  double v;
  return TryBilinearSample(img, x, y, v) ? v : defaultValue;
}

bool IsFiniteRectangularImage(const TDoubleImage& img) {
  return img.Width() >= 1 && img.Height() >= 1 && AllPixelsFinite(img);
}

// Rows are copied as raw blocks, so the whole rectangle must lie inside the image. The bounds test
// subtracts the size from the image side instead of adding it to the origin, so a large origin
// cannot overflow the int sum; the width and height tests come before it.
void CropImage(TDoubleImage& crop, const TDoubleImage& img, int x0, int y0, int width, int height) {
  if (x0 < 0 || y0 < 0 || width < 1 || height < 1 || x0 > img.Width() - width || y0 > img.Height() - height)
    throw EKelvoError("Invalid image crop.");
  crop.Assign(width, height, 0.0);
  for (int y = 0; y < height; ++y) std::memcpy(crop[y], img[y0 + y] + x0, sizeof(double) * width);
}

// The shortest of the four sides decides: 640 x 480 with 600 x 500 gives 480.
int CommonSquareSide(const TDoubleImage& a, const TDoubleImage& b) {
  const int n = std::min({a.Width(), a.Height(), b.Width(), b.Height()});
  if (n < 16) throw EKelvoError("The images are too small for registration.");
  return n;
}

// With a side of 480, a 640 x 480 image is cut from (80, 0) and a 600 x 500 one from (60, 10). An
// odd surplus is rounded down. Later coordinates and shifts refer to these squares, not to the
// full images.
void CentredSquareCrops(const TDoubleImage& a, const TDoubleImage& b, TDoubleImage& cropA, TDoubleImage& cropB) {
  const int n = CommonSquareSide(a, b);
  CropImage(cropA, a, (a.Width() - n) / 2, (a.Height() - n) / 2, n, n);
  CropImage(cropB, b, (b.Width() - n) / 2, (b.Height() - n) / 2, n, n);
}

TDoubleImage GradientMagnitudeImage(const TDoubleImage& img) {
  const int w = img.Width(), h = img.Height();
  TDoubleImage g(w, h, 0.0);
  // Central differences need a neighbour on both sides, so the outermost rows and columns keep the
  // 0 from the constructor. PrepareReference uses a margin of at least 2, which keeps that
  // artificial border out of the reference interior.
  ParallelFor(std::max(0, h - 2), [&](int row) {
    const int y = row + 1;
    for (int x = 1; x < w - 1; ++x) {
      const double gx = (img[y][x + 1] - img[y][x - 1]) / 2;
      const double gy = (img[y + 1][x] - img[y - 1][x]) / 2;
      g[y][x] = std::sqrt(gx * gx + gy * gy);
    }
  });
  return g;
}

// Converts a finite or infinite double to an int clamped to [lo, hi]; NaN gives lo.
int ClampedInt(double v, int lo, int hi) {
  // The negated test also catches NaN, and both limits are tested before the cast because
  // converting an out-of-range double to int is undefined.
  if (!(v >= lo)) return lo;
  if (v >= hi) return hi;
  return static_cast<int>(v);
}

// ---------------------------------------------------------------------------
// Correlation of a reference with a shifted, bilinearly sampled moving image.
//
// The reference interior is centred once; the moving image is offset by its
// overall mean K so that the moving sums keep their precision. For one shift the
// sums A = sum r'(m - K), B = sum (m - K), C = sum (m - K)^2 give
// sum r'm' = A - (B / N) sum r' and sum m'^2 = C - B^2 / N.

struct TCorrelationPlan {
  // Not owned: the image must outlive the plan. DirectCorrelation reads it and subtracts k itself,
  // while the grid path reads movingK.
  const TDoubleImage* moving = nullptr;
  TDoubleImage movingK;  // moving - K
  double k = 0;
  // Per row of movingK, prefix sums of the values and of their squares
  // (width + 1 entries each), for the window sums of whole-pixel shifts.
  std::vector<double> prefix, prefixSquares;
  int x0 = 0, y0 = 0, len = 0, rows = 0;  // interior of the reference
  std::vector<double> centred;            // rows x len, reference minus its interior mean
  // Zero in exact arithmetic; the rounding remainder is kept so that FinishCorrelation can correct
  // for it.
  double sumCentred = 0;
  double sumSquares = 0;
};

// Fills the half of the plan that depends on the moving image alone, so it can serve several
// PrepareReference calls. The mean is taken over the whole image, not per window;
// FinishCorrelation removes what is left of each window's own mean.
void PrepareMoving(TCorrelationPlan& plan, const TDoubleImage& moving) {
  plan.moving = &moving;
  double s = 0;
  const double* p = moving.Data();
  for (std::size_t i = 0, n = moving.Size(); i < n; ++i) s += p[i];
  plan.k = moving.Size() ? s / static_cast<double>(moving.Size()) : 0;
  plan.movingK = moving;
  const int w = moving.Width(), h = moving.Height();
  const std::size_t stride = static_cast<std::size_t>(w) + 1;
  plan.prefix.assign(stride * h, 0.0);
  plan.prefixSquares.assign(stride * h, 0.0);
  ParallelFor(h, [&](int y) {
    double* row = plan.movingK[y];
    for (int x = 0; x < w; ++x) row[x] -= plan.k;
    double* ps = plan.prefix.data() + stride * y;
    double* pq = plan.prefixSquares.data() + stride * y;
    for (int x = 0; x < w; ++x) {
      // Entry 0 stays 0, so the sum over columns s to s + len - 1 is ps[s + len] - ps[s]. Values
      // 3, 1, 2 give 0, 3, 4, 6, and the last two columns sum to 6 - 3 = 3.
      ps[x + 1] = ps[x] + row[x];
      pq[x + 1] = pq[x] + row[x] * row[x];
    }
  });
}

// Fills the reference half of the plan and replaces what an earlier call left there. A margin that
// uses up the image leaves len or rows at 0, which the correlation code answers with -1.
void PrepareReference(TCorrelationPlan& plan, const TDoubleImage& reference, int margin) {
  margin = std::max(margin, 2);
  const int w = reference.Width(), h = reference.Height();
  plan.x0 = margin;
  plan.y0 = margin;
  plan.len = std::max(0, w - 2 * margin);
  plan.rows = std::max(0, h - 2 * margin);
  plan.centred.assign(static_cast<std::size_t>(plan.len) * static_cast<std::size_t>(plan.rows), 0.0);
  plan.sumCentred = plan.sumSquares = 0;
  if (plan.len == 0 || plan.rows == 0) return;
  // Row sums first, added in row order, so the threads do not change them.
  std::vector<double> rowSum(plan.rows), rowCentred(plan.rows), rowSquares(plan.rows);
  ParallelFor(plan.rows, [&](int y) {
    double s = 0;
    for (int x = 0; x < plan.len; ++x) s += reference[plan.y0 + y][plan.x0 + x];
    rowSum[y] = s;
  });
  double s = 0;
  for (double v : rowSum) s += v;
  const double mean = s / (static_cast<double>(plan.len) * plan.rows);
  // Second pass, since the mean must be known before the deviations are stored. Each worker writes
  // its own row and its own slots of the per-row sums, so no locking is needed.
  ParallelFor(plan.rows, [&](int y) {
    double* out = plan.centred.data() + static_cast<std::size_t>(y) * plan.len;
    double sc = 0, ss = 0;
    for (int x = 0; x < plan.len; ++x) {
      const double v = reference[plan.y0 + y][plan.x0 + x] - mean;
      out[x] = v;
      sc += v;
      ss += v * v;
    }
    rowCentred[y] = sc;
    rowSquares[y] = ss;
  });
  plan.sumCentred = plan.sumSquares = 0;
  for (int y = 0; y < plan.rows; ++y) {
    plan.sumCentred += rowCentred[y];
    plan.sumSquares += rowSquares[y];
  }
}

// The sums A, B and C of one shift, as defined above TCorrelationPlan.
struct TShiftSums {
  double a = 0, b = 0, c = 0;
};

// Both the direct and the grid path end here, so they share the same normalisation and the same -1
// for a window without contrast.
double FinishCorrelation(const TCorrelationPlan& plan, const TShiftSums& s) {
  if (plan.len == 0 || plan.rows == 0) return -1;
  const double n = static_cast<double>(plan.len) * plan.rows;
  const double num = s.a - (s.b / n) * plan.sumCentred;
  double den = s.c - s.b * s.b / n;
  // Rounding can push the variance of a nearly flat window slightly below zero, which would give
  // NaN in the square root.
  if (den < 0) den = 0;
  if (!(plan.sumSquares > 1e-30) || !(den > 1e-30)) return -1;
  return num / std::sqrt(plan.sumSquares * den);
}

// Eight lanes whatever the processor: the sums come out the same on every machine.
typedef double v8d __attribute__((vector_size(64)));

// The pairwise order is part of the numerical result: adding the lanes in another order can change
// the last bits.
inline double LaneSum(const v8d& a) { return ((a[0] + a[1]) + (a[2] + a[3])) + ((a[4] + a[5]) + (a[6] + a[7])); }

// dots[k] += sum over i < len of r[i] * v[first + k + i], for k = 0 .. count - 1.
__attribute__((target_clones("avx512f", "avx2", "default"))) void RowDots(const double* r, const double* v, int len,
                                                                          int first, int count, double* dots) {
  int k = 0;
  // Four neighbouring offsets are handled together so that one load of the reference serves four
  // products. With count = 7, one such group is followed by three single offsets.
  for (; k + 4 <= count; k += 4) {
    const double* m = v + first + k;
    v8d a0 = {}, a1 = {}, a2 = {}, a3 = {};
    int i = 0;
    for (; i + 8 <= len; i += 8) {
      v8d rv, m0, m1, m2, m3;
      // The loads go through memcpy because r + i and m + i are aligned only for double, while v8d
      // expects 64-byte alignment.
      std::memcpy(&rv, r + i, sizeof rv);
      std::memcpy(&m0, m + i, sizeof m0);
      std::memcpy(&m1, m + i + 1, sizeof m1);
      std::memcpy(&m2, m + i + 2, sizeof m2);
      std::memcpy(&m3, m + i + 3, sizeof m3);
      a0 += rv * m0;
      a1 += rv * m1;
      a2 += rv * m2;
      a3 += rv * m3;
    }
    double s0 = LaneSum(a0), s1 = LaneSum(a1), s2 = LaneSum(a2), s3 = LaneSum(a3);
    for (; i < len; ++i) {
      s0 += r[i] * m[i];
      s1 += r[i] * m[i + 1];
      s2 += r[i] * m[i + 2];
      s3 += r[i] * m[i + 3];
    }
    // Results are added to what is already there, so a caller can accumulate rows but must start
    // from zeroed arrays.
    dots[k] += s0;
    dots[k + 1] += s1;
    dots[k + 2] += s2;
    dots[k + 3] += s3;
  }
  for (; k < count; ++k) {
    const double* m = v + first + k;
    v8d a = {};
    int i = 0;
    for (; i + 8 <= len; i += 8) {
      v8d rv, mv;
      std::memcpy(&rv, r + i, sizeof rv);
      std::memcpy(&mv, m + i, sizeof mv);
      a += rv * mv;
    }
    double sa = LaneSum(a);
    for (; i < len; ++i) sa += r[i] * m[i];
    dots[k] += sa;
  }
}

// For the windows v[first + k .. first + k + len - 1]: sums[k] += sum of the
// values, squares[k] += sum of their squares, and for k < count - 1
// neighbours[k] += sum of v[j] * v[j + 1] over the window.
__attribute__((target_clones("avx512f", "avx2", "default"))) void RowWindowSums(const double* v, int len, int first,
                                                                                int count, double* sums,
                                                                                double* squares, double* neighbours) {
  for (int k = 0; k < count; ++k) {
    const double* m = v + first + k;
    // The neighbour product of the last offset would read one value past the last window, which
    // may be the end of the row. It is not needed either, because a fractional shift makes the
    // caller add one more offset to the range.
    const bool pairs = k + 1 < count;
    v8d a = {}, b = {}, c = {};
    int i = 0;
    for (; i + 8 <= len; i += 8) {
      v8d mv, mn;
      std::memcpy(&mv, m + i, sizeof mv);
      a += mv;
      b += mv * mv;
      if (pairs) {
        std::memcpy(&mn, m + i + 1, sizeof mn);
        c += mv * mn;
      }
    }
    double sa = LaneSum(a), sb = LaneSum(b), sc = LaneSum(c);
    for (; i < len; ++i) {
      sa += m[i];
      sb += m[i] * m[i];
      if (pairs) sc += m[i] * m[i + 1];
    }
    sums[k] += sa;
    squares[k] += sb;
    if (pairs) neighbours[k] += sc;
  }
}

// Sample by sample, for shifts whose samples leave the moving image (they take 0).
double DirectCorrelation(const TCorrelationPlan& plan, double dx, double dy) {
  TShiftSums s;
  for (int y = 0; y < plan.rows; ++y) {
    const double* r = plan.centred.data() + static_cast<std::size_t>(y) * plan.len;
    for (int x = 0; x < plan.len; ++x) {
      // The 0 for a sample outside the image is taken before k is subtracted, so it means 0 on the
      // original intensity scale, not the image mean.
      const double mv = SampleBilinear(*plan.moving, plan.x0 + x - dx, plan.y0 + y - dy, 0) - plan.k;
      s.a += r[x] * mv;
      s.b += mv;
      s.c += mv * mv;
    }
  }
  return FinishCorrelation(plan, s);
}

// Correlations for a grid of shifts (every dx with every dy), out[i * ndx + k]
// for dys[i] and dxs[k].
//
// A bilinear sample at a fixed shift is a fixed blend of whole-pixel
// neighbours, so every sum of a shift is the same blend of sums over
// whole-pixel windows: each moving row is blended vertically once per dy, and
// only the window offsets that the dx values touch are summed. The rows are
// cut into bands; one work item runs every shift over one band, so its rows
// stay in the cache, and the bands' partial sums are added in band order, so
// the result does not depend on the worker threads.
constexpr int kBandRows = 16;

void CorrelateShiftGrid(const TCorrelationPlan& plan, const double* dys, int ndy, const double* dxs, int ndx,
                        double* out) {
  const std::size_t total = static_cast<std::size_t>(ndy) * ndx;
  if (plan.len == 0 || plan.rows == 0) {
    std::fill(out, out + total, -1.0);
    return;
  }
  const TDoubleImage& mk = plan.movingK;
  const int mw = mk.Width(), mh = mk.Height();

  // Row y samples Y = y - dy: rows y + iy and y + iy + 1 at fraction ty.
  std::vector<int> iy(ndy);
  std::vector<double> ty(ndy);
  std::vector<char> rowsInside(ndy);
  for (int i = 0; i < ndy; ++i) {
    // The floor keeps the fraction in [0, 1) for either sign. For dy = 0.3, -0.3 gives fy = -1 and
    // ty = 0.7, so row y blends 0.3 of row y - 1 with 0.7 of row y.
    const double fy = std::floor(-dys[i]);
    ty[i] = -dys[i] - fy;
    // Row y + iy + 1 must exist even when the fraction is 0, the same rule as in
    // TryBilinearSample, so both paths agree on which samples are inside. The test runs on doubles
    // and guards the cast below: a huge or NaN shift fails it and goes to the direct path.
    rowsInside[i] = plan.y0 + fy >= 0 && plan.y0 + plan.rows - 1 + fy + 1 <= mh - 1;
    iy[i] = rowsInside[i] ? static_cast<int>(fy) : 0;
  }
  // Column x samples X = x - dx: window offset x0 + ix and fraction tx.
  std::vector<int> offset(ndx);
  std::vector<double> tx(ndx);
  std::vector<char> colsInside(ndx);
  int first = std::numeric_limits<int>::max(), last = std::numeric_limits<int>::min();
  bool blendX = false;
  for (int k = 0; k < ndx; ++k) {
    const double fx = std::floor(-dxs[k]);
    tx[k] = -dxs[k] - fx;
    colsInside[k] = plan.x0 + fx >= 0 && plan.x0 + plan.len - 1 + fx + 1 <= mw - 1;
    if (!colsInside[k]) continue;
    offset[k] = plan.x0 + static_cast<int>(fx);
    first = std::min(first, offset[k]);
    // A fractional shift also needs the window one column further right. Offsets 10 and 12, the
    // second with a fraction, give first = 10 and last = 13.
    last = std::max(last, offset[k] + (tx[k] != 0 ? 1 : 0));
    if (tx[k] != 0) blendX = true;
  }

  // Shifts whose samples leave the moving image, sample by sample.
  std::vector<std::size_t> direct;
  for (int i = 0; i < ndy; ++i)
    for (int k = 0; k < ndx; ++k)
      if (!rowsInside[i] || !colsInside[k]) direct.push_back(static_cast<std::size_t>(i) * ndx + k);
  ParallelFor(static_cast<int>(direct.size()), [&](int j) {
    const std::size_t at = direct[static_cast<std::size_t>(j)];
    // Undoes the out[i * ndx + k] layout: with ndx = 5, entry 13 is dy number 2 and dx number 3.
    out[at] = DirectCorrelation(plan, dxs[at % ndx], dys[at / ndx]);
  });
  // No column shift lies inside, so first and last still hold their start values and the direct
  // path has already filled the whole grid.
  if (first > last) return;

  const int span = last - first + 1;
  // Rounded up so that a short last band is kept: 40 rows give bands of 16, 16 and 8.
  const int bands = (plan.rows + kBandRows - 1) / kBandRows;
  // Per band and dy: dots, sums, squares and neighbour products of every offset.
  const std::size_t block = static_cast<std::size_t>(span) * 4;
  // Each band and dy has its own block of 4 * span values, laid out as dots, sums, squares,
  // neighbours. Workers therefore never write to the same entry, at the price of memory that grows
  // with bands, ndy and span.
  std::vector<double> partial(static_cast<std::size_t>(bands) * ndy * block, 0.0);
  const std::size_t stride = static_cast<std::size_t>(mw) + 1;
  ParallelFor(bands, [&](int band) {
    std::vector<double> row(mw);
    const int yEnd = std::min(plan.rows, (band + 1) * kBandRows);
    for (int i = 0; i < ndy; ++i) {
      if (!rowsInside[i]) continue;
      double* dots = partial.data() + (static_cast<std::size_t>(band) * ndy + i) * block;
      double* sums = dots + span;
      double* squares = sums + span;
      double* neighbours = squares + span;
      for (int y = band * kBandRows; y < yEnd; ++y) {
        const double* r = plan.centred.data() + static_cast<std::size_t>(y) * plan.len;
        const int my = plan.y0 + y + iy[i];
        const double* v = mk[my];
        if (ty[i] != 0) {
          const double* v1 = mk[my + 1];
          const double t = ty[i], u = 1 - t;
          // The blend covers the full row once, so the windows of all dx values can reuse it. Row
          // my + 1 exists because rowsInside was checked.
          for (int x = 0; x < mw; ++x) row[x] = v[x] * u + v1[x] * t;
          v = row.data();
        }
        RowDots(r, v, plan.len, first, span, dots);
        // The prefix sums describe unblended rows and hold no neighbour products, so they serve
        // only when dy is whole and no dx in the grid has a fraction. That is the case throughout
        // the whole-pixel search.
        if (blendX || ty[i] != 0) {
          RowWindowSums(v, plan.len, first, span, sums, squares, neighbours);
        } else {
          const double* ps = plan.prefix.data() + stride * my;
          const double* pq = plan.prefixSquares.data() + stride * my;
          for (int o = 0; o < span; ++o) {
            sums[o] += ps[first + o + plan.len] - ps[first + o];
            squares[o] += pq[first + o + plan.len] - pq[first + o];
          }
        }
      }
    }
  });

  std::vector<double> sum(block);
  for (int i = 0; i < ndy; ++i) {
    if (!rowsInside[i]) continue;
    std::fill(sum.begin(), sum.end(), 0.0);
    for (int band = 0; band < bands; ++band) {
      const double* p = partial.data() + (static_cast<std::size_t>(band) * ndy + i) * block;
      for (std::size_t j = 0; j < block; ++j) sum[j] += p[j];
    }
    const double* dots = sum.data();
    const double* sums = dots + span;
    const double* squares = sums + span;
    const double* neighbours = squares + span;
    for (int k = 0; k < ndx; ++k) {
      if (!colsInside[k]) continue;
      const int o = offset[k] - first;
      TShiftSums s;
      const double t = tx[k];
      if (t == 0) {
        s.a = dots[o];
        s.b = sums[o];
        s.c = squares[o];
      } else {
        const double u = 1 - t;
        s.a = u * dots[o] + t * dots[o + 1];
        s.b = u * sums[o] + t * sums[o + 1];
        // Square of u * m[j] + t * m[j + 1] summed over the window, hence the neighbour products.
        // For t = 0.25 the three weights are 0.5625, 0.375 and 0.0625.
        s.c = u * u * squares[o] + 2 * u * t * neighbours[o] + t * t * squares[o + 1];
      }
      out[static_cast<std::size_t>(i) * ndx + k] = FinishCorrelation(plan, s);
    }
  }
}

// The best of a grid of correlations in the search order (dy outer, dx inner):
// a shift replaces the best only when its correlation is strictly greater.
void BestOfGrid(const std::vector<double>& corr, const std::vector<double>& dys, const std::vector<double>& dxs,
                double& dx, double& dy, double& best) {
  for (std::size_t i = 0; i < dys.size(); ++i)
    for (std::size_t k = 0; k < dxs.size(); ++k) {
      const double c = corr[i * dxs.size() + k];
      if (c > best) {
        best = c;
        dx = dxs[k];
        dy = dys[i];
      }
    }
}

// Tries the square of whole-pixel shifts from -radius to radius in both directions and leaves the
// plan's reference half set to this search's margin.
void SearchIntegerShift(TCorrelationPlan& plan, const TDoubleImage& reference, int maxShift, int& dx, int& dy,
                        double& best) {
  // The limit of a quarter of the shorter side keeps an interior to correlate. For 100 x 100 and
  // maxShift 40 the radius is 25, the margin 28 and the interior 44 x 44. The margin exceeds the
  // radius by 3, so with images of equal size no sample leaves the moving image.
  const int radius = std::max(0, std::min(maxShift, std::min(reference.Width(), reference.Height()) / 4));
  PrepareReference(plan, reference, radius + 3);
  const int side = 2 * radius + 1;
  std::vector<double> shifts(side);
  for (int j = 0; j < side; ++j) shifts[j] = j - radius;
  std::vector<double> corr(static_cast<std::size_t>(side) * side);
  CorrelateShiftGrid(plan, shifts.data(), side, shifts.data(), side, corr.data());
  // Starts below -1, so even a grid without contrast replaces it.
  best = -kInf;
  double bx = 0, by = 0;
  BestOfGrid(corr, shifts, shifts, bx, by, best);
  dx = static_cast<int>(bx);
  dy = static_cast<int>(by);
}

// Repeats the grid search in steps of a fraction of a pixel around (dx0, dy0). The wider margin
// changes the reference interior, so its correlations are not comparable with those of the
// whole-pixel search and best starts afresh.
void SearchSubPixelShift(TCorrelationPlan& plan, const TDoubleImage& reference, double dx0, double dy0, int radius,
                         double step, double& dx, double& dy, double& best) {
  if (!(step > 0)) step = 0.05;
  dx = dx0;
  dy = dy0;
  best = -kInf;
  const double r = std::max(radius, 0);
  const double steps = std::nearbyint(r / step);
  // Tested as a double before the cast to int, so an infinite or NaN quotient raises too.
  if (!(steps <= kMaxSubPixelStepsPerSide + 1))
    throw EKelvoError("The sub-pixel search is too fine: SubPixelRadius / SubPixelStep must not exceed 250.");
  const int n = static_cast<int>(steps);
  const double marginF = std::ceil(r + std::max(std::fabs(dx0), std::fabs(dy0)) + 3);
  // The upper clamp keeps 2 * margin within int; a margin that large just leaves an empty
  // interior.
  PrepareReference(plan, reference, ClampedInt(marginF, 2, 1 << 28));
  const int side = 2 * n + 1;
  std::vector<double> dxs(side), dys(side);
  for (int j = 0; j < side; ++j) {
    // Computed from the index instead of by repeated addition, so errors do not build up and j = n
    // gives exactly dx0. With dx0 = 3, step 0.5 and n = 2 the shifts are 2, 2.5, 3, 3.5 and 4.
    dxs[j] = dx0 + (j - n) * step;
    dys[j] = dy0 + (j - n) * step;
  }
  std::vector<double> corr(static_cast<std::size_t>(side) * side);
  CorrelateShiftGrid(plan, dys.data(), side, dxs.data(), side, corr.data());
  BestOfGrid(corr, dys, dxs, dx, dy, best);
}

}  // namespace

bool TryBilinearSample(const TDoubleImage& img, double x, double y, double& value) {
  const double fx = std::floor(x), fy = std::floor(y);
  // The right and lower neighbours must exist, so the last column itself is refused: with width
  // 10, x = 8.9 passes and x = 9 fails.
  if (!(fx >= 0) || !(fy >= 0) || !(fx + 1 < img.Width()) || !(fy + 1 < img.Height())) return false;
  const int ix = static_cast<int>(fx), iy = static_cast<int>(fy);
  const double tx = x - fx, ty = y - fy;
  const double* r0 = img[iy];
  const double* r1 = img[iy + 1];
  // The four weights add up to 1. At x = 2.25, y = 4.5 they are 0.375, 0.125, 0.375 and 0.125.
  value = (1 - tx) * (1 - ty) * r0[ix] + tx * (1 - ty) * r0[ix + 1] + (1 - tx) * ty * r1[ix] + tx * ty * r1[ix + 1];
  return true;
}

// Runs the grid code with a single shift. The plan is rebuilt on each call, with full passes over
// the moving image, so many shifts of one pair are cheaper as one grid.
double ShiftedCorrelation(const TDoubleImage& reference, const TDoubleImage& moving, double dx, double dy, int margin) {
  TCorrelationPlan plan;
  PrepareMoving(plan, moving);
  PrepareReference(plan, reference, margin);
  double c = -1;
  CorrelateShiftGrid(plan, &dy, 1, &dx, 1, &c);
  return c;
}

// Estimates the background, takes a weighted centroid as the origin of the rays, collects an edge
// point per usable ray and fits a circle to the points. The outputs start at 0 but are filled
// before the final border test, so a false result can still come with non-zero values.
bool FindDiscEdgeCircle(const TDoubleImage& image, double& centreX, double& centreY, double& radiusPx,
                        double& edgeRmsPx, int& edgePointCount) {
  centreX = centreY = radiusPx = edgeRmsPx = 0;
  edgePointCount = 0;
  const int w = image.Width(), h = image.Height();
  if (!IsFiniteRectangularImage(image) || w < 16 || h < 16) return false;

  double sum = 0;
  long count = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (x < 5 || y < 5 || x >= w - 5 || y >= h - 5) {
        sum += image[y][x];
        ++count;
      }
  // The background is the mean of a frame 5 pixels wide, so a disc that reaches into the frame
  // raises it.
  const double b = sum / static_cast<double>(count);

  double peak = 0;
  for (double v : image.Flat()) peak = std::max(peak, v - b);
  if (!(peak > 0)) return false;
  // With a background of 100 and a brightest pixel of 600, peak is 500 and the level 190.
  const double level = b + 0.18 * peak;

  double sw = 0, sx = 0, sy = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Pixels at or below the level weigh nothing, so the background does not pull the centroid
      // towards the image centre.
      const float wt = static_cast<float>(std::max(0.0, image[y][x] - level));
      sw += wt;
      sx += static_cast<double>(wt) * x;
      sy += static_cast<double>(wt) * y;
    }
  if (!(sw > 0)) return false;
  const double cx = sx / sw, cy = sy / sw;

  std::vector<double> px, py;
  for (int k = 0; k < 96; ++k) {
    const double theta = k * 2 * M_PI / 96;
    const double c = std::cos(theta), s = std::sin(theta);
    // Distance at which the ray leaves the area from 1 to w - 2 and 1 to h - 2. The 1e-12 floor
    // turns the sides the ray moves away from into very large values, so they do not decide the
    // minimum, and avoids a division by zero.
    const double limit = std::min({(cx - 1) / std::max(-c, 1e-12), (w - 2 - cx) / std::max(c, 1e-12),
                                   (cy - 1) / std::max(-s, 1e-12), (h - 2 - cy) / std::max(s, 1e-12)});
    if (!(limit >= 10)) continue;
    double prev = SampleBilinear(image, cx, cy, b);
    bool found = false;
    double crossing = 0;
    for (int step = 1;; ++step) {
      const double dist = 0.5 * step;
      if (!(dist < limit)) break;
      const double v = SampleBilinear(image, cx + dist * c, cy + dist * s, b);
      if (prev >= level && v < level) {
        // Linear interpolation within the half-pixel step. With dist = 20, prev = 250, v = 150 and
        // level = 190 the crossing is 19.5 + 0.5 * 60 / 100 = 19.8. A later crossing overwrites an
        // earlier one, so for a ring the outer edge counts, not the rim of the hole.
        crossing = dist - 0.5 + 0.5 * (prev - level) / std::max(prev - v, 1e-12);
        found = true;
      }
      prev = v;
    }
    if (found && crossing > 5) {
      px.push_back(cx + crossing * c);
      py.push_back(cy + crossing * s);
    }
  }
  const int n = static_cast<int>(px.size());
  // At least half of the 96 rays must give an edge point.
  if (n < 48) return false;

  double mx = 0, my = 0, mz = 0;
  for (int i = 0; i < n; ++i) {
    mx += px[i];
    my += py[i];
    mz += px[i] * px[i] + py[i] * py[i];
  }
  mx /= n;
  my /= n;
  mz /= n;
  double suu = 0, suv = 0, svv = 0, suz = 0, svz = 0;
  for (int i = 0; i < n; ++i) {
    // Points on a circle satisfy x^2 + y^2 = 2 * fx * x + 2 * fy * y + const, and subtracting the
    // means removes the constant. Since z is built from the uncentred coordinates, the solution
    // below is the centre in image coordinates, with no mean to add back.
    const double u = px[i] - mx, v = py[i] - my, z = px[i] * px[i] + py[i] * py[i] - mz;
    suu += u * u;
    suv += u * v;
    svv += v * v;
    suz += u * z;
    svz += v * z;
  }
  const double det = suu * svv - suv * suv;
  // The determinant vanishes when the points lie on a line, which fixes no circle.
  if (!(det > 1e-9)) return false;
  const double fx = (suz * svv - svz * suv) / (2 * det);
  const double fy = (svz * suu - suz * suv) / (2 * det);
  double rsum = 0;
  for (int i = 0; i < n; ++i) rsum += std::hypot(px[i] - fx, py[i] - fy);
  const double radius = rsum / n;
  double r2 = 0;
  for (int i = 0; i < n; ++i) {
    const double d = std::hypot(px[i] - fx, py[i] - fy) - radius;
    r2 += d * d;
  }
  centreX = fx;
  centreY = fy;
  radiusPx = radius;
  // Three degrees of freedom go to the centre and the radius.
  edgeRmsPx = std::sqrt(r2 / std::max(1, n - 3));
  edgePointCount = n;
  return radius > 4 && fx - radius > 2 && fy - radius > 2 && fx + radius < w - 3 && fy + radius < h - 3;
}

bool FitDiscCircle(const TDoubleImage& image, TDiscCircleFit& fit) {
  fit = TDiscCircleFit{};
  if (!FindDiscEdgeCircle(image, fit.CentreX, fit.CentreY, fit.RadiusPx, fit.EdgeRmsPx, fit.EdgePointCount))
    return false;
  fit.DiameterPx = 2 * fit.RadiusPx;
  // Treats the edge points as independent: a scatter of 0.4 px over 64 points gives 2 * 0.4 / 8 =
  // 0.1 px.
  fit.DiameterSigmaPx = 2 * fit.EdgeRmsPx / std::sqrt(static_cast<double>(fit.EdgePointCount));
  return true;
}

// Copies the fit even when it failed, so the caller must check the return value before using the
// centre.
bool FindDiscCentre(const TDoubleImage& image, double& centreX, double& centreY, double& radiusPx) {
  TDiscCircleFit fit;
  const bool ok = FitDiscCircle(image, fit);
  centreX = fit.CentreX;
  centreY = fit.CentreY;
  radiusPx = fit.RadiusPx;
  return ok;
}

void RegisterByGradientCorrelation(TRegistrationResult& result, const TDoubleImage& intra, const TDoubleImage& extra,
                                   int maxShiftPx, int subPixelRadius, double subPixelStep, int marginPx) {
  if (!IsFiniteRectangularImage(intra) || !IsFiniteRectangularImage(extra))
    throw EKelvoError("Images must be rectangular and must not contain NaN/Inf.");
  if (maxShiftPx < 0) throw EKelvoError("MaxShiftPx must be non-negative.");
  if (!(subPixelStep > 0)) throw EKelvoError("SubPixelStep must be positive.");
  if (!(std::max(subPixelRadius, 0) / subPixelStep <= kMaxSubPixelStepsPerSide))
    throw EKelvoError("The sub-pixel search is too fine: SubPixelRadius / SubPixelStep must not exceed 250.");

  // Work goes into a local result that is moved out at the very end, so an exception leaves the
  // caller's result as it was.
  TRegistrationResult out;
  TDoubleImage intraCrop, extraCrop;
  CentredSquareCrops(intra, extra, intraCrop, extraCrop);
  const TDoubleImage gi = GradientMagnitudeImage(intraCrop);
  const TDoubleImage ge = GradientMagnitudeImage(extraCrop);

  int dx0 = 0, dy0 = 0;
  double best = 0;
  TCorrelationPlan plan;
  PrepareMoving(plan, ge);
  SearchIntegerShift(plan, gi, maxShiftPx, dx0, dy0, best);
  SearchSubPixelShift(plan, gi, dx0, dy0, subPixelRadius, subPixelStep, out.ShiftX, out.ShiftY, out.Correlation);

  double icx = 0, icy = 0, ecx = 0, ecy = 0, er = 0;
  bool found[2] = {false, false};
  // The two fits write to separate variables and flags. Failures are raised after the loop, on the
  // calling thread, with INTRA reported first.
  ParallelFor(2, [&](int i) {
    found[i] =
        i == 0 ? FindDiscCentre(intraCrop, icx, icy, out.IntraRadiusPx) : FindDiscCentre(extraCrop, ecx, ecy, er);
  });
  if (!found[0]) throw EKelvoError("Cannot determine the INTRA disk center.");
  if (!found[1]) throw EKelvoError("Cannot determine the EXTRA disk center.");
  out.IntraCentreX = icx;
  out.IntraCentreY = icy;
  out.ExtraCentreX = ecx;
  out.ExtraCentreY = ecy;
  // The shift maps EXTRA positions to INTRA ones by addition, hence the plus sign. The EXTRA
  // centre serves as a check here and does not influence the crops.
  out.CentreMismatchPx = std::hypot(icx - (ecx + out.ShiftX), icy - (ecy + out.ShiftY));

  const double m = std::max(2, marginPx);
  const double ex = icx - out.ShiftX, ey = icy - out.ShiftY;
  // Smallest distance from either sampling centre to a border, less the margin. For 200 px
  // squares, centre (100, 100), shift (3.5, 0) and m = 2, the left side of EXTRA decides with 96.5
  // - 2 = 94.5, so r = 94 and the side is 189.
  const double half = std::min({icx - m, icy - m, intraCrop.Width() - 1 - icx - m, intraCrop.Height() - 1 - icy - m,
                                ex - m, ey - m, extraCrop.Width() - 1 - ex - m, extraCrop.Height() - 1 - ey - m});
  const double rF = std::floor(half);
  // The side is odd, so the smallest accepted crop is 17 px with r = 8. A negative half fails here
  // as well.
  if (!(2 * rF + 1 >= 16)) throw EKelvoError("No sufficiently large common centered crop remains.");
  const int r = ClampedInt(rF, 0, intraCrop.Width());
  const int side = 2 * r + 1;
  out.IntraCrop.Assign(side, side, 0.0);
  out.ExtraCrop.Assign(side, side, 0.0);
  ParallelFor(side, [&](int i) {
    for (int j = 0; j < side; ++j) {
      out.IntraCrop[i][j] = SampleBilinear(intraCrop, icx + j - r, icy + i - r, 0);
      // EXTRA is sampled around the INTRA centre moved back by the shift, not around its own
      // fitted centre, so the crops stay aligned by correlation. The margin of at least 2 keeps
      // the interpolation inside both squares.
      out.ExtraCrop[i][j] = SampleBilinear(extraCrop, icx + j - r - out.ShiftX, icy + i - r - out.ShiftY, 0);
    }
  });
  result = std::move(out);
}
