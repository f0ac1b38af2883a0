/*
 * Measures where the edge of a defocused disc lies in each angular sector, flags sectors whose
 * edge departs from a smooth curve, and rewrites the curvature source there. Edge radii of both
 * discs are measured first, each list is fitted with low-order harmonics, and the resulting flags
 * then select which part of the edge band is replaced by a second harmonic fit. The flagging and
 * the replacement need the same centre and sector count, because the sector index is all that ties
 * a pixel to its flag. Nothing is kept between calls, and a radius that could not be measured
 * travels as NaN and ends up irregular.
 */
#include "roddier/RoddierEdge.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "imaging/DenseSolve.h"
#include "imaging/TextFormat.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kDegPerRad = 57.29577951308232;

// The pixel window that holds every pixel within `radius` of (cx, cy).
struct TWindow {
  int x0, x1, y0, y1;
};
// The bounds are limited in floating point first, so that no radius converts
// to an int out of range.
TWindow WindowAround(int width, int height, double cx, double cy, double radius) {
  // Limiting to one step outside the image keeps a window that misses it empty: if cx + radius is
  // -5, x1 becomes -1 while x0 is 0, and a loop from x0 to x1 does not run.
  auto inRange = [](double v, int last) {
    return static_cast<int>(std::clamp(v, -1.0, static_cast<double>(last + 1)));
  };
  TWindow w;
  w.x0 = std::max(0, inRange(std::floor(cx - radius), width - 1));
  w.x1 = std::min(width - 1, inRange(std::ceil(cx + radius), width - 1));
  w.y0 = std::max(0, inRange(std::floor(cy - radius), height - 1));
  w.y1 = std::min(height - 1, inRange(std::ceil(cy + radius), height - 1));
  return w;
}

// The distance from (cx, cy) to the farthest corner of the image.
double FarthestPixelDistance(int width, int height, double cx, double cy) {
  const double dx = std::max(std::fabs(cx), std::fabs(width - 1 - cx));
  const double dy = std::max(std::fabs(cy), std::fabs(height - 1 - cy));
  return std::hypot(dx, dy);
}

// Marks the sectors of one radius list that depart from a smooth angular model
// (order 3, two passes of a three-sigma rejection). A list that cannot be
// judged (too few radii, singular fit) marks every sector.
void ClassifyRadii(const TDoubleVector& radii, const TDoubleVector& theta, TBoolArray& irregular) {
  const int n = static_cast<int>(radii.size());
  TBoolArray use(n);
  for (int k = 0; k < n; ++k) use[k] = !std::isnan(radii[k]);
  TDoubleVector residual(n, 0.0);
  double t = 1.0;
  for (int pass = 0; pass < 2; ++pass) {
    int inUse = 0;
    for (int k = 0; k < n; ++k) inUse += use[k] ? 1 : 0;
    TDoubleVector coeffs;
    // Order 3 has seven coefficients, so twelve radii leave at least five to spare for judging the
    // scatter.
    if (inUse < 12 || !FitAngularHarmonics(theta, radii, use, 3, coeffs)) {
      for (int k = 0; k < n; ++k) irregular[k] = true;
      return;
    }
    TDoubleVector absUsed;
    for (int k = 0; k < n; ++k) {
      // The residual is taken for rejected sectors too, so that the next test can judge them
      // again; NaN radii get 0 here and are caught by their own test.
      residual[k] = std::isnan(radii[k]) ? 0.0 : radii[k] - EvalAngularHarmonics(coeffs, theta[k]);
      if (use[k]) absUsed.push_back(std::fabs(residual[k]));
    }
    // The upper middle element, not the mean of two: the edge classification
    // has always taken this one, and its thresholds were set with it.
    std::sort(absUsed.begin(), absUsed.end());
    const double a = absUsed[absUsed.size() / 2];
    // 4.4478 is 3 x 1.4826, the usual factor from a median absolute deviation to sigma. The limit
    // never drops below one pixel: a middle residual of 0.1 gives 0.44, raised to 1, while 0.5
    // gives 2.22.
    t = std::max(1.0, 4.4478 * a);
    // The selection is rebuilt from all measured radii, so a sector rejected in the first pass can
    // return in the second.
    for (int k = 0; k < n; ++k) use[k] = !std::isnan(radii[k]) && std::fabs(residual[k]) <= t;
  }
  // Flags are only raised, never cleared, so two lists classified into the same array add up.
  for (int k = 0; k < n; ++k)
    if (std::isnan(radii[k]) || std::fabs(residual[k]) > t) irregular[k] = true;
}

}  // namespace

int EdgeSectorIndex(int x, int y, double cx, double cy, int sectorCount) {
  const double a = std::atan2(y - cy, x - cx);
  // Maps -pi..pi onto 0..sectorCount: with 8 sectors, angle 0 gives 4. An angle of exactly pi
  // gives 8 and is folded into sector 7 below.
  const double f = std::floor(sectorCount * (a + M_PI) / (2 * M_PI));
  // Written as a negation so that a NaN angle also lands in sector 0 and is never converted to an
  // int.
  if (!(f >= 0)) return 0;
  if (f > sectorCount - 1) return sectorCount - 1;
  return static_cast<int>(f);
}

// The half step gives the middle of the sector: index 4 of 8 lies at pi/8, or 22.5 degrees.
double EdgeSectorAngle(int index, int sectorCount) { return -M_PI + (index + 0.5) * 2 * M_PI / sectorCount; }

bool FitAngularHarmonics(const TDoubleVector& theta, const TDoubleVector& values, const TBoolArray& use, int order,
                         TDoubleVector& coeffs) {
  if (order < 0) return false;
  const int m = 2 * order + 1;
  // Holds the normal equations row by row, m columns of basis products and the right-hand side as
  // column m. The solver works in place and the solution is read back from that last column.
  std::vector<double> a(static_cast<std::size_t>(m) * (m + 1), 0.0);
  auto at = [&](int r, int c) -> double& { return a[static_cast<std::size_t>(r) * (m + 1) + c]; };
  std::vector<double> basis(m);
  // Stopping at the shortest array keeps lists of unequal length within bounds.
  const std::size_t count = std::min({theta.size(), values.size(), use.size()});
  for (std::size_t i = 0; i < count; ++i) {
    if (!use[i]) continue;
    basis[0] = 1.0;
    for (int k = 1; k <= order; ++k) {
      const std::size_t s = 2 * static_cast<std::size_t>(k);
      basis[s - 1] = std::cos(k * theta[i]);
      basis[s] = std::sin(k * theta[i]);
    }
    for (int r = 0; r < m; ++r) {
      for (int c = 0; c < m; ++c) at(r, c) += basis[r] * basis[c];
      at(r, m) += basis[r] * values[i];
    }
  }
  if (!SolveAugmented(a.data(), m)) return false;
  coeffs.assign(m, 0.0);
  for (int r = 0; r < m; ++r) coeffs[r] = at(r, m);
  return true;
}

double EvalAngularHarmonics(const TDoubleVector& coeffs, double theta) {
  if (coeffs.empty()) return 0.0;
  // Undoes the 2 x order + 1 layout: seven coefficients give order 3.
  const int order = static_cast<int>((coeffs.size() - 1) / 2);
  double v = coeffs[0];
  for (int k = 1; k <= order; ++k) {
    const std::size_t s = 2 * static_cast<std::size_t>(k);
    v += coeffs[s - 1] * std::cos(k * theta) + coeffs[s] * std::sin(k * theta);
  }
  return v;
}

void SectorEdgeRadii(const TDoubleImage& img, const TByteMask& mask, double cx, double cy, double rOuter, double margin,
                     double background, double flux, int sectorCount, TDoubleVector& radii) {
  const int n = sectorCount;
  // Filled with NaN before any check, so that an early return reads as "no edge found" in every
  // sector.
  radii.assign(std::max(0, n), kNaN);
  if (n <= 0 || !(rOuter + margin >= 0) || !std::isfinite(rOuter + margin)) return;
  if (!std::isfinite(cx) || !std::isfinite(cy) || !std::isfinite(rOuter)) return;
  const double reach = rOuter + margin;
  // Bins past the farthest pixel would stay empty: a margin larger than the
  // image takes no more memory than the image can fill.
  const int nb =
      static_cast<int>(std::ceil(std::min(reach, FarthestPixelDistance(img.Width(), img.Height(), cx, cy)))) + 2;
  // One row per sector, one bin per pixel of distance from the centre.
  std::vector<double> binSum(static_cast<std::size_t>(n) * nb, 0.0);
  std::vector<int> binCount(static_cast<std::size_t>(n) * nb, 0);
  std::vector<double> plateauSum(n, 0.0);
  std::vector<int> plateauCount(n, 0);
  // A mask of another size is not read at all; no sector then gets a plateau and all radii stay
  // NaN.
  const bool maskFits = mask.Width() == img.Width() && mask.Height() == img.Height();
  const TWindow win = WindowAround(img.Width(), img.Height(), cx, cy, reach);
  for (int y = win.y0; y <= win.y1; ++y)
    for (int x = win.x0; x <= win.x1; ++x) {
      const double dx = x - cx, dy = y - cy;
      const double d = std::sqrt(dx * dx + dy * dy);
      if (!(d <= reach)) continue;
      // A positive flux cancels out of the radius, because the threshold is half the plateau of
      // the same scaled values.
      const double t = (img[y][x] - background) / flux;
      const int s = EdgeSectorIndex(x, y, cx, cy, n);
      const int j = static_cast<int>(std::floor(d));
      if (j < nb) {
        binSum[static_cast<std::size_t>(s) * nb + j] += t;
        binCount[static_cast<std::size_t>(s) * nb + j] += 1;
      }
      // The plateau comes from a ring well inside the edge: for rOuter 100, the mask pixels
      // between 60 and 85.
      if (maskFits && mask[y][x] && d >= 0.6 * rOuter && d <= 0.85 * rOuter) {
        plateauSum[s] += t;
        plateauCount[s] += 1;
      }
    }
  const int j0 = static_cast<int>(std::clamp(std::floor(0.85 * rOuter), 0.0, static_cast<double>(nb)));
  for (int s = 0; s < n; ++s) {
    if (plateauCount[s] == 0) continue;
    const double u = plateauSum[s] / plateauCount[s];
    // Half of a plateau that is zero, negative or NaN is no usable threshold, so the sector keeps
    // its NaN.
    if (!(u > 0)) continue;
    bool walked = false;
    double prev = 0.0;
    for (int j = std::max(0, j0); j < nb; ++j) {
      const int c = binCount[static_cast<std::size_t>(s) * nb + j];
      if (c == 0) continue;
      const double aj = binSum[static_cast<std::size_t>(s) * nb + j] / c;
      // The first bin under half the plateau sets the edge, interpolated between bin middles. With
      // plateau 1, bin 50 at 0.8 and bin 51 at 0.3, the radius is 51.5 - 0.2 / 0.5 = 51.1. Without
      // a higher bin before it, the middle of the bin is taken.
      if (aj < u / 2) {
        if (!walked || prev <= aj)
          radii[s] = j + 0.5;
        else
          radii[s] = j + 0.5 - (u / 2 - aj) / (prev - aj);
        break;
      }
      walked = true;
      prev = aj;
    }
  }
}

void FindIrregularEdgeSectors(const TDoubleImage& intra, const TDoubleImage& extra, const TByteMask& mask, double cx,
                              double cy, double rOuter, double margin, double backgroundIntra, double backgroundExtra,
                              double fluxIntra, double fluxExtra, int sectorCount, TBoolArray& irregular,
                              int& irregularCount, std::string& report) {
  const int n = std::max(0, sectorCount);
  TDoubleVector ri, re;
  SectorEdgeRadii(intra, mask, cx, cy, rOuter, margin, backgroundIntra, fluxIntra, n, ri);
  SectorEdgeRadii(extra, mask, cx, cy, rOuter, margin, backgroundExtra, fluxExtra, n, re);
  TDoubleVector theta(n);
  for (int k = 0; k < n; ++k) theta[k] = EdgeSectorAngle(k, n);
  TBoolArray raw(n, false);
  ClassifyRadii(ri, theta, raw);
  ClassifyRadii(re, theta, raw);
  irregular.assign(n, false);
  irregularCount = 0;
  for (int k = 0; k < n; ++k) {
    // Each flagged sector also takes in its two neighbours, wrapping round the circle: with 8
    // sectors, a raw flag on 0 marks 7, 0 and 1.
    irregular[k] = raw[k] || raw[(k + n - 1) % n] || raw[(k + 1) % n];
    if (irregular[k]) ++irregularCount;
  }
  if (irregularCount < 1) {
    report = Fmt("robust edge: no irregular sector (%d sectors)", n);
    return;
  }
  std::string list;
  // The list names only the sectors that failed the test themselves, so it can be shorter than the
  // count, which includes neighbours.
  for (int k = 0; k < n; ++k)
    if (raw[k]) list += Fmt(" %.0f", theta[k] * kDegPerRad);
  report =
      Fmt("robust edge: %d of %d sectors irregular (centres at%s deg, image x axis, y down)", irregularCount, n, list);
}

void ReplaceIrregularEdgeBand(TDoubleImage& source, const TByteMask& mask, double cx, double cy, double rOuter,
                              double margin, int sectorCount, const TBoolArray& irregular, std::string& report) {
  const int n = std::max(0, sectorCount);
  const int W = std::min(source.Width(), mask.Width()), H = std::min(source.Height(), mask.Height());
  const double inner = rOuter - margin;
  auto inBand = [&](int x, int y) {
    // The mask alone bounds the band on the outside; the distance test only sets its inner limit.
    if (!mask[y][x]) return false;
    const double dx = x - cx, dy = y - cy;
    return std::sqrt(dx * dx + dy * dy) >= inner;
  };
  TDoubleVector sum(n, 0.0), theta(n);
  std::vector<int> count(n, 0);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      if (inBand(x, y)) {
        const int s = EdgeSectorIndex(x, y, cx, cy, n);
        sum[s] += source[y][x];
        count[s] += 1;
      }
  TBoolArray usable(n, false);
  int nu = 0;
  for (int k = 0; k < n; ++k) {
    theta[k] = EdgeSectorAngle(k, n);
    // Sectors beyond the end of the flag array count as regular.
    const bool irr = k < static_cast<int>(irregular.size()) && irregular[k];
    usable[k] = !irr && count[k] > 0;
    if (usable[k]) {
      sum[k] /= count[k];
      ++nu;
    }
  }
  // The order grows with the number of usable sectors so that the fit stays overdetermined: 7
  // sectors give order 2 with 5 coefficients, 19 or more give order 6 with 13. Fewer than 7 give
  // an order below 2 and no replacement.
  const int K = std::min((nu - 1) / 3, 6);
  TDoubleVector coeffs;
  if (K >= 2 && FitAngularHarmonics(theta, sum, usable, K, coeffs)) {
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x)
        if (inBand(x, y)) {
          const int s = EdgeSectorIndex(x, y, cx, cy, n);
          // Every band pixel of a flagged sector gets one value, the model at the sector's middle;
          // regular sectors keep their own pixels.
          if (s < static_cast<int>(irregular.size()) && irregular[s])
            source[y][x] = EvalAngularHarmonics(coeffs, theta[s]);
        }
    // Appended, not assigned, so the text from the sector search has to be in the report already.
    report += Fmt(", edge band replaced by harmonics up to order %d", K);
  } else {
    report += ", replacement failed (too few regular sectors)";
  }
}
