#include "roddier/RoddierRegistration.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "imaging/DiffractionParallel.h"
#include "imaging/KelvoErrors.h"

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
  if (img.Width() < 1 || img.Height() < 1) return false;
  const double* p = img.Data();
  for (std::size_t i = 0, n = img.Size(); i < n; ++i)
    if (!std::isfinite(p[i])) return false;
  return true;
}

void CropImage(TDoubleImage& crop, const TDoubleImage& img, int x0, int y0, int width, int height) {
  if (x0 < 0 || y0 < 0 || width < 1 || height < 1 || x0 > img.Width() - width || y0 > img.Height() - height)
    throw EKelvoError("Invalid image crop.");
  crop.Assign(width, height, 0.0);
  for (int y = 0; y < height; ++y) std::memcpy(crop[y], img[y0 + y] + x0, sizeof(double) * width);
}

int CommonSquareSide(const TDoubleImage& a, const TDoubleImage& b) {
  const int n = std::min({a.Width(), a.Height(), b.Width(), b.Height()});
  if (n < 16) throw EKelvoError("The images are too small for registration.");
  return n;
}

void CentredSquareCrops(const TDoubleImage& a, const TDoubleImage& b, TDoubleImage& cropA, TDoubleImage& cropB) {
  const int n = CommonSquareSide(a, b);
  CropImage(cropA, a, (a.Width() - n) / 2, (a.Height() - n) / 2, n, n);
  CropImage(cropB, b, (b.Width() - n) / 2, (b.Height() - n) / 2, n, n);
}

TDoubleImage GradientMagnitudeImage(const TDoubleImage& img) {
  const int w = img.Width(), h = img.Height();
  TDoubleImage g(w, h, 0.0);
  for (int y = 1; y < h - 1; ++y)
    for (int x = 1; x < w - 1; ++x) {
      const double gx = (img[y][x + 1] - img[y][x - 1]) / 2;
      const double gy = (img[y + 1][x] - img[y - 1][x]) / 2;
      g[y][x] = std::sqrt(gx * gx + gy * gy);
    }
  return g;
}

// Converts a finite or infinite double to an int clamped to [lo, hi]; NaN gives lo.
int ClampedInt(double v, int lo, int hi) {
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
  const TDoubleImage* moving = nullptr;
  TDoubleImage movingK;  // moving - K
  double k = 0;
  int x0 = 0, y0 = 0, len = 0, rows = 0;  // interior of the reference
  std::vector<double> centred;            // rows x len, reference minus its interior mean
  double sumCentred = 0;
  double sumSquares = 0;
};

void PrepareMoving(TCorrelationPlan& plan, const TDoubleImage& moving) {
  plan.moving = &moving;
  double s = 0;
  const double* p = moving.Data();
  for (std::size_t i = 0, n = moving.Size(); i < n; ++i) s += p[i];
  plan.k = moving.Size() ? s / static_cast<double>(moving.Size()) : 0;
  plan.movingK = moving;
  for (double& v : plan.movingK.Flat()) v -= plan.k;
}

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
  double s = 0;
  for (int y = 0; y < plan.rows; ++y)
    for (int x = 0; x < plan.len; ++x) s += reference[plan.y0 + y][plan.x0 + x];
  const double mean = s / (static_cast<double>(plan.len) * plan.rows);
  double sc = 0, ss = 0;
  for (int y = 0; y < plan.rows; ++y) {
    double* out = plan.centred.data() + static_cast<std::size_t>(y) * plan.len;
    for (int x = 0; x < plan.len; ++x) {
      const double v = reference[plan.y0 + y][plan.x0 + x] - mean;
      out[x] = v;
      sc += v;
      ss += v * v;
    }
  }
  plan.sumCentred = sc;
  plan.sumSquares = ss;
}

struct TShiftSums {
  double a = 0, b = 0, c = 0;
};

double FinishCorrelation(const TCorrelationPlan& plan, const TShiftSums& s) {
  if (plan.len == 0 || plan.rows == 0) return -1;
  const double n = static_cast<double>(plan.len) * plan.rows;
  const double num = s.a - (s.b / n) * plan.sumCentred;
  double den = s.c - s.b * s.b / n;
  if (den < 0) den = 0;
  if (!(plan.sumSquares > 1e-30) || !(den > 1e-30)) return -1;
  return num / std::sqrt(plan.sumSquares * den);
}

typedef double v4d __attribute__((vector_size(32)));

// Sums of one row; with Interpolate the moving value lies between m[i] and
// m[i + 1] at fraction t, else it is m[i].
template <bool Interpolate>
__attribute__((always_inline)) inline void RowSums(const double* r, const double* m, double t, int len,
                                                   TShiftSums& out) {
  const double u = 1 - t;
  v4d a = {0, 0, 0, 0}, b = {0, 0, 0, 0}, c = {0, 0, 0, 0};
  int i = 0;
  for (; i + 4 <= len; i += 4) {
    v4d rv, mv;
    std::memcpy(&rv, r + i, sizeof rv);
    std::memcpy(&mv, m + i, sizeof mv);
    if constexpr (Interpolate) {
      v4d m1;
      std::memcpy(&m1, m + i + 1, sizeof m1);
      mv = mv * u + m1 * t;
    }
    a += rv * mv;
    b += mv;
    c += mv * mv;
  }
  double sa = (a[0] + a[1]) + (a[2] + a[3]);
  double sb = (b[0] + b[1]) + (b[2] + b[3]);
  double sc = (c[0] + c[1]) + (c[2] + c[3]);
  for (; i < len; ++i) {
    const double mv = Interpolate ? m[i] * u + m[i + 1] * t : m[i];
    sa += r[i] * mv;
    sb += mv;
    sc += mv * mv;
  }
  out.a += sa;
  out.b += sb;
  out.c += sc;
}

__attribute__((target_clones("avx2", "default"))) void RowSumsExact(const double* r, const double* m, int len,
                                                                      TShiftSums& out) {
  RowSums<false>(r, m, 0, len, out);
}

__attribute__((target_clones("avx2", "default"))) void RowSumsInterpolated(const double* r, const double* m, double t,
                                                                             int len, TShiftSums& out) {
  RowSums<true>(r, m, t, len, out);
}

// Sample by sample, for shifts whose samples leave the moving image (they take 0).
double DirectCorrelation(const TCorrelationPlan& plan, double dx, double dy) {
  TShiftSums s;
  for (int y = 0; y < plan.rows; ++y) {
    const double* r = plan.centred.data() + static_cast<std::size_t>(y) * plan.len;
    for (int x = 0; x < plan.len; ++x) {
      const double mv = SampleBilinear(*plan.moving, plan.x0 + x - dx, plan.y0 + y - dy, 0) - plan.k;
      s.a += r[x] * mv;
      s.b += mv;
      s.c += mv * mv;
    }
  }
  return FinishCorrelation(plan, s);
}

// Correlations for one vertical shift dy and several horizontal shifts, in one
// sweep over the rows so that each pair of rows is read once for all shifts.
void CorrelateShiftRow(const TCorrelationPlan& plan, double dy, const double* dxs, int count, double* out) {
  if (plan.len == 0 || plan.rows == 0) {
    std::fill(out, out + count, -1.0);
    return;
  }
  const TDoubleImage& mk = plan.movingK;
  const int mw = mk.Width(), mh = mk.Height();
  // Row y samples Y = y - dy: rows y + iy and y + iy + 1 at fraction ty.
  const double fy = std::floor(-dy);
  const double ty = -dy - fy;
  const double lastRowNeeded = plan.y0 + plan.rows - 1 + fy + 1;
  const bool rowsInside = plan.y0 + fy >= 0 && lastRowNeeded <= mh - 1;
  std::vector<int> ix(count);
  std::vector<double> tx(count);
  std::vector<char> fast(count, 0);
  for (int k = 0; k < count; ++k) {
    const double fx = std::floor(-dxs[k]);
    tx[k] = -dxs[k] - fx;
    const bool inside = rowsInside && plan.x0 + fx >= 0 && plan.x0 + plan.len - 1 + fx + 1 <= mw - 1;
    if (inside) {
      ix[k] = static_cast<int>(fx);
      fast[k] = 1;
    } else {
      out[k] = DirectCorrelation(plan, dxs[k], dy);
    }
  }
  if (std::none_of(fast.begin(), fast.end(), [](char f) { return f != 0; })) return;

  const int iy = static_cast<int>(fy);
  std::vector<TShiftSums> sums(count);
  std::vector<double> blended(ty != 0 ? mw : 0);
  for (int y = 0; y < plan.rows; ++y) {
    const double* r = plan.centred.data() + static_cast<std::size_t>(y) * plan.len;
    const double* m0 = mk[plan.y0 + y + iy];
    const double* row = m0;
    if (ty != 0) {
      const double* m1 = mk[plan.y0 + y + iy + 1];
      const double uy = 1 - ty;
      for (int x = 0; x < mw; ++x) blended[x] = m0[x] * uy + m1[x] * ty;
      row = blended.data();
    }
    for (int k = 0; k < count; ++k) {
      if (!fast[k]) continue;
      const double* m = row + plan.x0 + ix[k];
      if (tx[k] == 0)
        RowSumsExact(r, m, plan.len, sums[k]);
      else
        RowSumsInterpolated(r, m, tx[k], plan.len, sums[k]);
    }
  }
  for (int k = 0; k < count; ++k)
    if (fast[k]) out[k] = FinishCorrelation(plan, sums[k]);
}

void SearchIntegerShift(const TDoubleImage& reference, const TDoubleImage& moving, int maxShift, int& dx, int& dy,
                        double& best) {
  const int radius = std::max(0, std::min(maxShift, std::min(reference.Width(), reference.Height()) / 4));
  TCorrelationPlan plan;
  PrepareMoving(plan, moving);
  PrepareReference(plan, reference, radius + 3);
  const int side = 2 * radius + 1;
  std::vector<double> dxs(side);
  for (int j = 0; j < side; ++j) dxs[j] = j - radius;
  std::vector<double> corr(static_cast<std::size_t>(side) * side);
  // Every correlation is computed on its own; the choice below runs in the
  // search order, so the result does not depend on the worker threads.
  ParallelFor(side, [&](int i) {
    CorrelateShiftRow(plan, i - radius, dxs.data(), side, corr.data() + static_cast<std::size_t>(i) * side);
  });
  best = -kInf;
  dx = dy = 0;
  for (int i = 0; i < side; ++i)
    for (int j = 0; j < side; ++j) {
      const double c = corr[static_cast<std::size_t>(i) * side + j];
      if (c > best) {
        best = c;
        dx = j - radius;
        dy = i - radius;
      }
    }
}

void SearchSubPixelShift(const TDoubleImage& reference, const TDoubleImage& moving, double dx0, double dy0,
                         int radius, double step, double& dx, double& dy, double& best) {
  if (!(step > 0)) step = 0.05;
  dx = dx0;
  dy = dy0;
  best = -kInf;
  const double r = std::max(radius, 0);
  const double steps = std::nearbyint(r / step);
  if (!(steps <= kMaxSubPixelStepsPerSide + 1))
    throw EKelvoError("The sub-pixel search is too fine: SubPixelRadius / SubPixelStep must not exceed 250.");
  const int n = static_cast<int>(steps);
  const double marginF = std::ceil(r + std::max(std::fabs(dx0), std::fabs(dy0)) + 3);
  const int margin = ClampedInt(marginF, 2, 1 << 28);
  TCorrelationPlan plan;
  PrepareMoving(plan, moving);
  PrepareReference(plan, reference, margin);
  const int side = 2 * n + 1;
  std::vector<double> dxs(side);
  for (int j = 0; j < side; ++j) dxs[j] = dx0 + (j - n) * step;
  std::vector<double> corr(static_cast<std::size_t>(side) * side);
  ParallelFor(side, [&](int i) {
    CorrelateShiftRow(plan, dy0 + (i - n) * step, dxs.data(), side, corr.data() + static_cast<std::size_t>(i) * side);
  });
  for (int i = 0; i < side; ++i)
    for (int j = 0; j < side; ++j) {
      const double c = corr[static_cast<std::size_t>(i) * side + j];
      if (c > best) {
        best = c;
        dx = dxs[j];
        dy = dy0 + (i - n) * step;
      }
    }
}

}  // namespace

bool TryBilinearSample(const TDoubleImage& img, double x, double y, double& value) {
  const double fx = std::floor(x), fy = std::floor(y);
  if (!(fx >= 0) || !(fy >= 0) || !(fx + 1 < img.Width()) || !(fy + 1 < img.Height())) return false;
  const int ix = static_cast<int>(fx), iy = static_cast<int>(fy);
  const double tx = x - fx, ty = y - fy;
  const double* r0 = img[iy];
  const double* r1 = img[iy + 1];
  value = (1 - tx) * (1 - ty) * r0[ix] + tx * (1 - ty) * r0[ix + 1] + (1 - tx) * ty * r1[ix] + tx * ty * r1[ix + 1];
  return true;
}

double ShiftedCorrelation(const TDoubleImage& reference, const TDoubleImage& moving, double dx, double dy, int margin) {
  TCorrelationPlan plan;
  PrepareMoving(plan, moving);
  PrepareReference(plan, reference, margin);
  double c = -1;
  CorrelateShiftRow(plan, dy, &dx, 1, &c);
  return c;
}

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
  const double b = sum / static_cast<double>(count);

  double peak = 0;
  for (double v : image.Flat()) peak = std::max(peak, v - b);
  if (!(peak > 0)) return false;
  const double level = b + 0.18 * peak;

  double sw = 0, sx = 0, sy = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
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
    const double u = px[i] - mx, v = py[i] - my, z = px[i] * px[i] + py[i] * py[i] - mz;
    suu += u * u;
    suv += u * v;
    svv += v * v;
    suz += u * z;
    svz += v * z;
  }
  const double det = suu * svv - suv * suv;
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
  edgeRmsPx = std::sqrt(r2 / std::max(1, n - 3));
  edgePointCount = n;
  return radius > 4 && fx - radius > 2 && fy - radius > 2 && fx + radius < w - 3 && fy + radius < h - 3;
}

bool FitDiscCircle(const TDoubleImage& image, TDiscCircleFit& fit) {
  fit = TDiscCircleFit{};
  if (!FindDiscEdgeCircle(image, fit.CentreX, fit.CentreY, fit.RadiusPx, fit.EdgeRmsPx, fit.EdgePointCount))
    return false;
  fit.DiameterPx = 2 * fit.RadiusPx;
  fit.DiameterSigmaPx = 2 * fit.EdgeRmsPx / std::sqrt(static_cast<double>(fit.EdgePointCount));
  return true;
}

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

  TRegistrationResult out;
  TDoubleImage intraCrop, extraCrop;
  CentredSquareCrops(intra, extra, intraCrop, extraCrop);
  const TDoubleImage gi = GradientMagnitudeImage(intraCrop);
  const TDoubleImage ge = GradientMagnitudeImage(extraCrop);

  int dx0 = 0, dy0 = 0;
  double best = 0;
  SearchIntegerShift(gi, ge, maxShiftPx, dx0, dy0, best);
  SearchSubPixelShift(gi, ge, dx0, dy0, subPixelRadius, subPixelStep, out.ShiftX, out.ShiftY, out.Correlation);

  double icx, icy, ecx, ecy, er;
  if (!FindDiscCentre(intraCrop, icx, icy, out.IntraRadiusPx)) throw EKelvoError("Cannot determine the INTRA disk center.");
  if (!FindDiscCentre(extraCrop, ecx, ecy, er)) throw EKelvoError("Cannot determine the EXTRA disk center.");
  out.IntraCentreX = icx;
  out.IntraCentreY = icy;
  out.ExtraCentreX = ecx;
  out.ExtraCentreY = ecy;
  out.CentreMismatchPx = std::hypot(icx - (ecx + out.ShiftX), icy - (ecy + out.ShiftY));

  const double m = std::max(2, marginPx);
  const double ex = icx - out.ShiftX, ey = icy - out.ShiftY;
  const double half = std::min({icx - m, icy - m, intraCrop.Width() - 1 - icx - m, intraCrop.Height() - 1 - icy - m,
                                ex - m, ey - m, extraCrop.Width() - 1 - ex - m, extraCrop.Height() - 1 - ey - m});
  const double rF = std::floor(half);
  if (!(2 * rF + 1 >= 16)) throw EKelvoError("No sufficiently large common centered crop remains.");
  const int r = ClampedInt(rF, 0, intraCrop.Width());
  const int side = 2 * r + 1;
  out.IntraCrop.Assign(side, side, 0.0);
  out.ExtraCrop.Assign(side, side, 0.0);
  for (int i = 0; i < side; ++i)
    for (int j = 0; j < side; ++j) {
      out.IntraCrop[i][j] = SampleBilinear(intraCrop, icx + j - r, icy + i - r, 0);
      out.ExtraCrop[i][j] = SampleBilinear(extraCrop, icx + j - r - out.ShiftX, icy + i - r - out.ShiftY, 0);
    }
  result = std::move(out);
}
