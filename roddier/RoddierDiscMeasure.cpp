#include "roddier/RoddierDiscMeasure.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "imaging/DenseSolve.h"
#include "imaging/OrderStatistic.h"
#include "imaging/TextFormat.h"
#include "imaging/WorkerPool.h"
#include "roddier/RoddierRegistration.h"

namespace {

constexpr int kRayCount = 180;
constexpr double kRayStep = 0.25;

// The median, 0 for no values (the measurement's levels are numbers, never
// NaN). Reorders the vector.
double MedianOf(std::vector<double>& v) { return v.empty() ? 0.0 : MedianInPlace(v); }

double MedianOfThree(double a, double b, double c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }

// Index range [lo, hi] of pixels within the box centre +- radius, clipped to 0..size-1.
bool ClippedRange(double centre, double radius, int size, int& lo, int& hi) {
  const double a = std::floor(centre - radius), b = std::ceil(centre + radius);
  if (!(a <= size - 1) || !(b >= 0)) return false;
  lo = a < 0 ? 0 : static_cast<int>(a);
  hi = b > size - 1 ? size - 1 : static_cast<int>(b);
  return lo <= hi;
}

struct TCircle {
  double cx = 0, cy = 0, r = 0;
};

// Least squares of a x + b y + c = -(x^2 + y^2) by Gauss-Jordan elimination
// with partial pivoting.
bool AlgebraicCircleFit(const std::vector<double>& xs, const std::vector<double>& ys, const std::vector<char>& used,
                        TCircle& circle) {
  double m[3][4] = {};
  int n = 0;
  for (std::size_t i = 0; i < xs.size(); ++i) {
    if (!used[i]) continue;
    const double x = xs[i], y = ys[i], z = -(x * x + y * y);
    const double row[3] = {x, y, 1};
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) m[r][c] += row[r] * row[c];
      m[r][3] += row[r] * z;
    }
    ++n;
  }
  if (n < 6) return false;
  if (!SolveAugmented(&m[0][0], 3)) return false;
  const double cx = -m[0][3] / 2, cy = -m[1][3] / 2;
  const double r2 = cx * cx + cy * cy - m[2][3];
  if (!(r2 > 0)) return false;
  circle = {cx, cy, std::sqrt(r2)};
  return true;
}

// One ray of the edge search: the ray value at distance s is the median of the
// bilinear samples at s - 0.5, s and s + 0.5.
struct TRay {
  const TDoubleImage* image;
  double cx, cy, dx, dy;
  bool Value(double s, double& v) const {
    double a, b, c;
    if (!TryBilinearSample(*image, cx + (s - 0.5) * dx, cy + (s - 0.5) * dy, a)) return false;
    if (!TryBilinearSample(*image, cx + s * dx, cy + s * dy, b)) return false;
    if (!TryBilinearSample(*image, cx + (s + 0.5) * dx, cy + (s + 0.5) * dy, c)) return false;
    v = MedianOfThree(a, b, c);
    return true;
  }
  // Largest distance at which the ray point still lies in the closed pixel box;
  // False when the ray misses the box.
  bool ExitDistance(double& tExit) const {
    const int w = image->Width(), h = image->Height();
    double lo = -std::numeric_limits<double>::infinity(), hi = std::numeric_limits<double>::infinity();
    const double p[2] = {cx, cy}, d[2] = {dx, dy}, top[2] = {w - 1.0, h - 1.0};
    for (int k = 0; k < 2; ++k) {
      if (std::fabs(d[k]) < 1e-12) {
        if (!(p[k] >= 0 && p[k] <= top[k])) return false;
        continue;
      }
      double t1 = (0 - p[k]) / d[k], t2 = (top[k] - p[k]) / d[k];
      if (t1 > t2) std::swap(t1, t2);
      lo = std::max(lo, t1);
      hi = std::min(hi, t2);
    }
    if (!(lo <= hi)) return false;
    tExit = hi;
    return true;
  }
};

// The edge point of one ray, or False when the ray fails.
bool FindRayEdge(const TRay& ray, double r, double sMin, double level, double& sEdge) {
  double s = 1.4 * r;
  // A circle so large that a quarter pixel no longer changes the distance
  // cannot be walked.
  if (!(3 * r + kRayStep > 3 * r)) return false;
  double tExit;
  if (!ray.ExitDistance(tExit)) return false;
  // Points beyond the image cannot be sampled: go straight to the last grid
  // point that might be, as stepping inward one by one would.
  const double bound = std::max(tExit + 1, sMin);
  const double skip = std::floor((s - bound) / kRayStep) - 2;
  if (skip > 0) s -= kRayStep * skip;
  double v = 0;
  bool available = ray.Value(s, v);
  while (s > sMin && !available) {
    s -= kRayStep;
    available = ray.Value(s, v);
  }
  if (!available) return false;
  const double sMax = 3 * r;
  while (v >= level) {
    s += kRayStep;
    if (s > sMax) break;
    if (!ray.Value(s, v)) {
      available = false;
      break;
    }
  }
  if (s > sMax || !available || v >= level) return false;
  double vOut = v;
  for (;;) {
    s -= kRayStep;
    double vs;
    if (s <= sMin || !ray.Value(s, vs)) return false;
    double a, b;
    if (vs >= level && ray.Value(s - 0.5, a) && a >= level && ray.Value(s - 1.0, b) && b >= level) {
      sEdge = vs == vOut ? s : s + kRayStep * (vs - level) / (vs - vOut);
      return true;
    }
    vOut = vs;
  }
}

constexpr const char* kNoDiscAboveBackground = "no disc above background";

// The measurement over the whole image as given.
bool MeasureDiscWhole(const TDoubleImage& image, double obstruction, TDiscMeasurement& disc);

// Where the star lies when it is too small for the whole image's peak level:
// the image summed into blocks of kBlock x kBlock pixels, the block sums
// smoothed by a moving sum over 5 x 5 blocks, and the centre of the largest.
// A single hot pixel weighs little against the many lit pixels of a disc.
constexpr int kBlock = 8;

bool LocateStar(const TDoubleImage& image, double& x, double& y) {
  const int w = image.Width(), h = image.Height();
  const int bw = w / kBlock, bh = h / kBlock;
  if (bw < 5 || bh < 5) return false;
  std::vector<double> blocks(static_cast<std::size_t>(bw) * bh, 0.0);
  for (int yy = 0; yy < bh * kBlock; ++yy) {
    const double* row = image[yy];
    double* out = &blocks[static_cast<std::size_t>(yy / kBlock) * bw];
    for (int bx = 0; bx < bw; ++bx) {
      double acc = 0;
      for (int k = 0; k < kBlock; ++k) acc += row[bx * kBlock + k];
      out[bx] += acc;
    }
  }
  std::vector<double> rows(blocks.size(), 0.0);
  for (int by = 0; by < bh; ++by)
    for (int bx = 0; bx < bw; ++bx) {
      double acc = 0;
      for (int k = std::max(0, bx - 2); k <= std::min(bw - 1, bx + 2); ++k)
        acc += blocks[static_cast<std::size_t>(by) * bw + k];
      rows[static_cast<std::size_t>(by) * bw + bx] = acc;
    }
  double best = -std::numeric_limits<double>::infinity();
  int bestX = -1, bestY = -1;
  for (int by = 0; by < bh; ++by)
    for (int bx = 0; bx < bw; ++bx) {
      double acc = 0;
      for (int k = std::max(0, by - 2); k <= std::min(bh - 1, by + 2); ++k)
        acc += rows[static_cast<std::size_t>(k) * bw + bx];
      if (acc > best) {
        best = acc;
        bestX = bx;
        bestY = by;
      }
    }
  if (bestX < 0) return false;
  x = (bestX + 0.5) * kBlock - 0.5;
  y = (bestY + 0.5) * kBlock - 0.5;
  return true;
}

// A small star in a large frame: measured in square windows about its
// location, growing from 128 px until one holds the disc with a margin of
// half a diameter on each side (so that its border is background), or the
// window is the frame. False when no window gives a measurement.
bool MeasureDiscInWindow(const TDoubleImage& image, double obstruction, TDiscMeasurement& disc) {
  const int w = image.Width(), h = image.Height();
  double sx, sy;
  if (!LocateStar(image, sx, sy)) return false;
  for (int side = 128; side < std::max(w, h); side *= 2) {
    const int ww = std::min(side, w), wh = std::min(side, h);
    const int x0 = std::clamp(static_cast<int>(std::lround(sx - ww / 2.0)), 0, w - ww);
    const int y0 = std::clamp(static_cast<int>(std::lround(sy - wh / 2.0)), 0, h - wh);
    TDoubleImage window(ww, wh, 0.0);
    for (int y = 0; y < wh; ++y) std::copy(image[y0 + y] + x0, image[y0 + y] + x0 + ww, window[y]);
    TDiscMeasurement found;
    if (!MeasureDiscWhole(window, obstruction, found)) continue;
    const double margin = found.DiameterPx;
    if (found.CentreX - margin < 0 || found.CentreX + margin > ww - 1 || found.CentreY - margin < 0 ||
        found.CentreY + margin > wh - 1)
      continue;
    found.CentreX += x0;
    found.CentreY += y0;
    found.CentroidX += x0;
    found.CentroidY += y0;
    disc = found;
    return true;
  }
  return false;
}

}  // namespace

bool MeasureDisc(const TDoubleImage& image, double obstruction, TDiscMeasurement& disc) {
  if (MeasureDiscWhole(image, obstruction, disc)) return true;
  if (disc.FailReason != kNoDiscAboveBackground) return false;
  const TDiscMeasurement whole = disc;
  if (MeasureDiscInWindow(image, obstruction, disc)) return true;
  disc = whole;
  return false;
}

namespace {

bool MeasureDiscWhole(const TDoubleImage& image, double obstruction, TDiscMeasurement& disc) {
  disc = TDiscMeasurement{};
  auto fail = [&disc](const char* reason) {
    disc.Valid = false;
    disc.FailReason = reason;
    return false;
  };
  const double eps = std::isfinite(obstruction) ? std::clamp(obstruction, 0.0, 0.9) : 0.0;
  const int w = image.Width(), h = image.Height();
  if (w < 16 || h < 16) return fail("image too small");
  for (double v : image.Flat())
    if (!std::isfinite(v)) return fail("image contains NaN or Inf values");

  // Background and noise from the border frame.
  const int b = std::max(2, std::min(w, h) / 16);
  std::vector<double> border;
  border.reserve(static_cast<std::size_t>(2 * b) * (w + h));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (x < b || x >= w - b || y < b || y >= h - b) border.push_back(image[y][x]);
  disc.Background = MedianOf(border);
  for (double& v : border) v = std::fabs(v - disc.Background);
  disc.Noise = 1.4826 * MedianOf(border);
  const double bg = disc.Background, noise = disc.Noise;

  // Selected without a copy of the frame.
  const double peak = SelectRoundedQuantile(0.998, [&image](auto&& take) {
    for (double v : image.Flat()) take(v);
  });
  if (!(peak - bg > std::max(5 * noise, 1e-12))) return fail(kNoDiscAboveBackground);

  // Detection at 30 % of the peak excess.
  const double detect = bg + 0.3 * (peak - bg);
  double sx = 0, sy = 0;
  long count = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (image[y][x] >= detect) {
        sx += x;
        sy += y;
        ++count;
      }
  if (count < 30) return fail("disc too small");
  double cx = sx / static_cast<double>(count), cy = sy / static_cast<double>(count);
  double r = std::sqrt(static_cast<double>(count) / (M_PI * (1 - eps * eps)));

  TCircle fitted;
  for (int pass = 0; pass < 2; ++pass) {
    // Plateau: the ring between the obstruction's shadow and 3/4 of the radius.
    const double dIn = r * (eps + 0.15 * (1 - eps)), dOut = 0.75 * r;
    std::vector<double> plateau;
    int x0, x1, y0, y1;
    if (ClippedRange(cx, r, w, x0, x1) && ClippedRange(cy, r, h, y0, y1))
      for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x) {
          const double d = std::hypot(x - cx, y - cy);
          if (d >= dIn && d <= dOut) plateau.push_back(image[y][x]);
        }
    if (plateau.size() < 20) return fail("plateau region too small");
    disc.Plateau = MedianOf(plateau);
    if (!(disc.Plateau - bg > std::max(3 * noise, 1e-12))) return fail("plateau not above background");
    const double level = bg + 0.5 * (disc.Plateau - bg);
    disc.Threshold = level;

    // Edge points along the rays.
    const double sMin = std::max(0.5 * r, (eps + 0.1) * r);
    std::vector<double> px, py;
    disc.ClippedCount = 0;
    for (int k = 0; k < kRayCount; ++k) {
      const double theta = k * 2 * M_PI / kRayCount;
      const TRay ray{&image, cx, cy, std::cos(theta), std::sin(theta)};
      double sEdge;
      if (FindRayEdge(ray, r, sMin, level, sEdge)) {
        px.push_back(cx + sEdge * ray.dx);
        py.push_back(cy + sEdge * ray.dy);
      } else {
        ++disc.ClippedCount;
      }
    }
    if (px.size() < 30) return fail("too few edge points");

    // Circle fit with clipping of outlying edge points.
    const std::size_t n = px.size();
    std::vector<char> used(n, 1);
    std::vector<double> res(n);
    double rms = 0;
    bool changed = true;
    for (int iter = 0; changed && iter < 5; ++iter) {
      if (!AlgebraicCircleFit(px, py, used, fitted)) return fail("circle fit failed");
      double s2 = 0;
      int nUsed = 0;
      for (std::size_t i = 0; i < n; ++i) {
        res[i] = std::hypot(px[i] - fitted.cx, py[i] - fitted.cy) - fitted.r;
        if (used[i]) {
          s2 += res[i] * res[i];
          ++nUsed;
        }
      }
      rms = std::sqrt(s2 / std::max(1, nUsed - 3));
      const double limit = std::max(3 * rms, 0.15);
      changed = false;
      for (std::size_t i = 0; i < n; ++i) {
        const char keep = std::fabs(res[i]) <= limit ? 1 : 0;
        if (keep != used[i]) changed = true;
        used[i] = keep;
      }
    }
    const int nUsed = static_cast<int>(std::count(used.begin(), used.end(), 1));
    if (nUsed < 30) return fail("too few edge points after clipping");
    disc.EdgePointCount = nUsed;
    disc.ClippedCount += static_cast<int>(n) - nUsed;
    disc.EdgeRmsPx = rms;
    cx = fitted.cx;
    cy = fitted.cy;
    r = fitted.r;
  }

  disc.CentreX = cx;
  disc.CentreY = cy;
  disc.RadiusPx = r;
  disc.DiameterPx = 2 * r;
  disc.DiameterSigmaPx = 2 * disc.EdgeRmsPx / std::sqrt(static_cast<double>(disc.EdgePointCount));
  disc.CentreSigmaPx = disc.EdgeRmsPx * std::sqrt(2.0 / disc.EdgePointCount);

  // Flux centroid over the disc and a little beyond, bright spots clipped.
  const double reach = 1.15 * r;
  const double cap = bg + 4 * (disc.Plateau - bg);
  double sw = 0, swx = 0, swy = 0;
  long atEdge = 0;
  int x0 = 0, x1 = -1, y0 = 0, y1 = -1;
  const bool inside = ClippedRange(cx, reach, w, x0, x1) && ClippedRange(cy, reach, h, y0, y1);
  auto forDiscPixels = [&](auto&& body) {
    if (!inside) return;
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x)
        if (std::hypot(x - cx, y - cy) <= reach) body(x, y, image[y][x]);
  };
  forDiscPixels([&](int x, int y, double v) {
    const double wt = std::min(v, cap) - bg;
    sw += wt;
    swx += wt * x;
    swy += wt * y;
    if (v >= disc.Threshold) ++atEdge;
  });
  if (!(sw > 0)) return fail("no flux in disc");
  // Values near the largest double overflow the sums: no number to give.
  if (!std::isfinite(sw) || !std::isfinite(swx) || !std::isfinite(swy)) return fail("disc values too large");
  disc.CentroidX = swx / sw;
  disc.CentroidY = swy / sw;
  double spread = 0;
  forDiscPixels([&](int x, int y, double) {
    const double ddx = x - disc.CentroidX, ddy = y - disc.CentroidY;
    spread += ddx * ddx + ddy * ddy;
  });
  disc.CentroidSigmaPx = std::sqrt(0.5 * spread) * noise / sw;
  disc.EquivalentDiameterPx = 2 * std::sqrt(static_cast<double>(atEdge) / (M_PI * (1 - eps * eps)));
  disc.Valid = true;
  disc.FailReason.clear();
  return true;
}

}  // namespace

namespace {

// Intensity behind a straight edge in Fresnel diffraction, relative to the
// unobstructed intensity, tabulated over the Fresnel variable v (lit side
// v > 0): I(v) = ((C(v) + 1/2)^2 + (S(v) + 1/2)^2) / 2 with the Fresnel
// integrals C and S. I(0) = 1/4, I = 1/2 near v = 0.35.
class TKnifeEdge {
 public:
  static const TKnifeEdge& Get() {
    static const TKnifeEdge table;
    return table;
  }
  double At(double v) const {
    const double f = (v - kV0) / kStep;
    if (!(f > 0)) return values_.front();
    const std::size_t i = static_cast<std::size_t>(f);
    if (i + 1 >= values_.size()) return values_.back();
    const double t = f - static_cast<double>(i);
    return values_[i] * (1 - t) + values_[i + 1] * t;
  }

 private:
  static constexpr double kV0 = -12, kStep = 0.005;
  static constexpr int kSub = 20;  // midpoint steps per table step
  TKnifeEdge() {
    const int n = static_cast<int>(-2 * kV0 / kStep) + 1, zero = static_cast<int>(-kV0 / kStep);
    std::vector<double> c(n, 0.0), s(n, 0.0);
    // C and S integrated from 0 outwards in both directions.
    auto step = [](double from, double dir, double& dc, double& ds) {
      const double h = kStep / kSub;
      dc = ds = 0;
      for (int k = 0; k < kSub; ++k) {
        const double t = from + dir * (k + 0.5) * h;
        dc += std::cos(M_PI * t * t / 2) * h;
        ds += std::sin(M_PI * t * t / 2) * h;
      }
    };
    for (int i = zero + 1; i < n; ++i) {
      double dc, ds;
      step(kV0 + (i - 1) * kStep, 1, dc, ds);
      c[i] = c[i - 1] + dc;
      s[i] = s[i - 1] + ds;
    }
    for (int i = zero - 1; i >= 0; --i) {
      double dc, ds;
      step(kV0 + (i + 1) * kStep, -1, dc, ds);
      c[i] = c[i + 1] - dc;
      s[i] = s[i + 1] - ds;
    }
    values_.resize(n);
    for (int i = 0; i < n; ++i) values_[i] = 0.5 * ((c[i] + 0.5) * (c[i] + 0.5) + (s[i] + 0.5) * (s[i] + 0.5));
  }
  std::vector<double> values_;
};

}  // namespace

TDiscOptics DiscOpticsOf(const TInstrumentParams& instrument, double scale) {
  TDiscOptics optics;
  optics.WavelengthNm = instrument.WavelengthNm;
  if (instrument.ApertureMm > 0) optics.FocalRatio = instrument.FocalLengthMm / instrument.ApertureMm;
  const double bin = instrument.Binning > 0 ? instrument.Binning : 1;
  if (scale > 0) optics.PixelUm = instrument.PixelSizeUm * bin / scale;
  return optics;
}

bool TDiscOptics::Usable() const {
  return std::isfinite(WavelengthNm) && WavelengthNm > 0 && std::isfinite(FocalRatio) && FocalRatio > 0 &&
         std::isfinite(PixelUm) && PixelUm > 0;
}

double FresnelEdgeOffsetPx(double fresnelScalePx) {
  if (!(fresnelScalePx > 0) || !std::isfinite(fresnelScalePx)) return 0;
  const TKnifeEdge& knife = TKnifeEdge::Get();
  // u: distance inward from the geometric edge in px; the pixel integrates the
  // profile over its width.
  const double toV = std::sqrt(2.0) / fresnelScalePx;
  constexpr int kPixelSamples = 16;
  auto profile = [&](double u) {
    double acc = 0;
    for (int a = 0; a < kPixelSamples; ++a) acc += knife.At((u + (a + 0.5) / kPixelSamples - 0.5) * toV);
    return acc / kPixelSamples;
  };
  // The profile rises monotonically up to its first maximum (v = 1.22): the
  // half-height crossing is bracketed below it.
  double lo = -3 * fresnelScalePx - 1, hi = 1 / toV + 0.5;
  for (int it = 0; it < 60; ++it) {
    const double mid = (lo + hi) / 2;
    (profile(mid) >= 0.5 ? hi : lo) = mid;
  }
  return std::max(0.0, (lo + hi) / 2);
}

double GeometricDiscDiameter(double halfHeightDiameterPx, const TDiscOptics& optics) {
  if (!optics.Usable() || !(halfHeightDiameterPx > 0) || !std::isfinite(halfHeightDiameterPx))
    return halfHeightDiameterPx;
  const double lambdaUm = optics.WavelengthNm / 1000;
  double g = halfHeightDiameterPx;
  // The offset grows with the square root of the diameter: a few rounds settle it.
  for (int k = 0; k < 6; ++k) {
    const double dzUm = optics.FocalRatio * g * optics.PixelUm;
    const double scalePx = std::sqrt(lambdaUm * dzUm) / optics.PixelUm;
    g = halfHeightDiameterPx + 2 * FresnelEdgeOffsetPx(scalePx);
  }
  return g;
}

double EstimateDiscDiameter(const TDoubleImage& image, double obstruction, double& sigmaPx, bool& fromMeasurement,
                            const TDiscOptics& optics) {
  sigmaPx = 0;
  fromMeasurement = false;
  TDiscMeasurement disc;
  if (MeasureDisc(image, obstruction, disc) && disc.DiameterPx > 4) {
    sigmaPx = disc.DiameterSigmaPx;
    fromMeasurement = true;
    return GeometricDiscDiameter(disc.DiameterPx, optics);
  }
  TDiscCircleFit fit;
  if (FitDiscCircle(image, fit) && fit.DiameterPx > 4) {
    sigmaPx = fit.DiameterSigmaPx;
    return GeometricDiscDiameter(fit.DiameterPx, optics);
  }
  return 0;
}

double MeanDiscDiameter(const TDoubleImage& intra, const TDoubleImage& extra, double& intraDiameterPx,
                        double& extraDiameterPx, double obstruction, const TDiscOptics& optics) {
  // The two estimates share nothing.
  double diameters[2] = {0, 0};
  ParallelFor(2, [&](int i) {
    double sigma;
    bool fromMeasurement;
    diameters[i] = EstimateDiscDiameter(i == 0 ? intra : extra, obstruction, sigma, fromMeasurement, optics);
  });
  intraDiameterPx = diameters[0];
  extraDiameterPx = diameters[1];
  if (intraDiameterPx > 0 && extraDiameterPx > 0) return (intraDiameterPx + extraDiameterPx) / 2;
  return std::max(intraDiameterPx, extraDiameterPx);
}

std::string DiscDefocusMismatch(double measuredDiameterPx, double expectedDiameterPx, bool& severe) {
  severe = false;
  if (!(measuredDiameterPx > 0) || !(expectedDiameterPx > 0) || !std::isfinite(measuredDiameterPx) ||
      !std::isfinite(expectedDiameterPx))
    return std::string();
  const double diff = std::fabs(measuredDiameterPx - expectedDiameterPx);
  if (!(diff > std::max(0.02 * expectedDiameterPx, 0.75))) return std::string();
  severe = diff > 0.15 * expectedDiameterPx;
  const double percent = 100 * (measuredDiameterPx / expectedDiameterPx - 1);
  return Fmt("the discs measure %.1f px but the defocus entered gives %.1f px (%s%.1f %%): check the defocus, the "
             "focal length and the pixel size - the wavefront scales with the defocus",
             measuredDiameterPx, expectedDiameterPx, percent > 0 ? "+" : "", percent);
}
