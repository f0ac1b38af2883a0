/*
 * Tests a wavefront fit against the shapes of the defocused discs and can weight planes by disc
 * size and brightness. The disc test reduces an image to second moments of its bright pixels,
 * turns the elongation into the pupil's orientation and splits the results by a straight-line fit
 * into a part shared by the discs and a part that changes sign across the focus. Its findings go
 * into the diagnostics as numbers, text and warnings; the fit itself stays unchanged. The
 * weighting overwrites the planes' variance images, so it must run before a fit that is to use
 * them.
 */
#include "diffraction/DiffractionChecks.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "imaging/OrderStatistic.h"
#include "imaging/TextFormat.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kPi = std::numbers::pi;

void QuickSort(TDoubleVector& v, int lo, int hi) {
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    // The pivot is copied by value because the swaps below may move the element it came from.
    const double pivot = v[static_cast<std::size_t>(mid)];
    int i = lo, j = hi;
    while (i <= j) {
      while (v[static_cast<std::size_t>(i)] < pivot) ++i;
      while (v[static_cast<std::size_t>(j)] > pivot) --j;
      // Elements equal to the pivot are swapped too, so both indices advance on duplicates and the
      // loop ends. For {5, 1, 3} the pivot is 1: 5 and 1 change places, giving {1, 5, 3} with i =
      // 1 and j = 0.
      if (i <= j) std::swap(v[static_cast<std::size_t>(i++)], v[static_cast<std::size_t>(j--)]);
    }
    // Recurse into the smaller side so the stack stays logarithmic.
    if (j - lo < hi - i) {
      QuickSort(v, lo, j);
      lo = i;
    } else {
      QuickSort(v, i, hi);
      hi = j;
    }
  }
}

struct TMoments {
  double N = 0, Sx = 0, Sy = 0, Sxx = 0, Syy = 0, Sxy = 0;
  void Add(double x, double y) {
    N += 1;
    Sx += x;
    Sy += y;
    Sxx += x * x;
    Syy += y * y;
    Sxy += x * y;
  }
  // Central second moments from the raw sums.
  bool Elongation(double& e1, double& e2) const {
    // Fails on no points and, through the test on s, on points without spread, where the ratios
    // would divide by zero. The points (0,0) and (2,0) give mxx = 2, myy = 0 and so e1 = 1, e2 =
    // 0.
    if (N <= 0) return false;
    const double cx = Sx / N, cy = Sy / N;
    const double mxx = Sxx - N * cx * cx, myy = Syy - N * cy * cy, mxy = Sxy - N * cx * cy;
    const double s = mxx + myy;
    if (!(s > 0)) return false;
    e1 = (mxx - myy) / s;
    e2 = 2 * mxy / s;
    return true;
  }
};

}  // namespace

void SortValues(TDoubleVector& values, int n) {
  if (n <= 1) return;
  // n is clamped to the vector's length; an empty vector gives hi = -1, which QuickSort treats as
  // nothing to do.
  QuickSort(values, 0, std::min(n, static_cast<int>(values.size())) - 1);
}

// Needs n rows of at least n columns, n being the length of b. Both arguments are overwritten,
// also when the result is false. For rows (0,2), (1,1) and b = (4,3) the rows are swapped, then
// half of the second is taken from the first, leaving b = (1,2).
bool SolveLinearSystem(std::vector<TDoubleVector>& a, TDoubleVector& b, double minPivot) {
  const std::size_t n = b.size();
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t r = i;
    for (std::size_t k = i + 1; k < n; ++k)
      if (std::fabs(a[k][i]) > std::fabs(a[r][i])) r = k;
    // Written as a negated comparison so that a NaN pivot fails as well.
    if (!(std::fabs(a[r][i]) >= minPivot)) return false;
    std::swap(a[r], a[i]);
    std::swap(b[r], b[i]);
    for (std::size_t j = 0; j < n; ++j) {
      if (j == i) continue;
      const double d = a[j][i] / a[i][i];
      // Starts at column i because the pivot row is already zero to its left. Rows above the pivot
      // are cleared too, so the matrix ends up diagonal and one division per row finishes the
      // solution.
      for (std::size_t c = i; c < n; ++c) a[j][c] -= d * a[i][c];
      b[j] -= d * b[i];
    }
  }
  for (std::size_t j = 0; j < n; ++j) b[j] /= a[j][j];
  return true;
}

double GeometricDiscRadiusPx(const TPlaneGeometry& g, const TPupilModel& pupil) {
  // The light cone narrows in proportion to the distance from focus: z = 10 mm, D = 200 mm and f =
  // 1000 mm give a radius of 1 mm, or 200 px at 5 um pitch. With unequal pitches the smaller one
  // is used, which gives the larger radius.
  return std::fabs(g.PositionMm) * pupil.DiameterMm / (2 * pupil.FocalLengthMm) * 1000.0 /
         std::min(g.PitchXUm, g.PitchYUm);
}

bool DiscMoments(const TPreparedPlane& plane, double& e1, double& e2, double& radius, double& sigma, bool& cut) {
  e1 = e2 = radius = sigma = kNaN;
  cut = false;
  const int w = plane.Data.Width(), h = plane.Data.Height();
  const bool allValid = plane.Valid.Empty();
  auto valid = [&](int x, int y) { return allValid || plane.Valid[y][x] != 0; };
  TDoubleVector values;
  values.reserve(static_cast<std::size_t>(std::max(plane.ValidCount, 0)));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (valid(x, y)) values.push_back(plane.Data[y][x]);
  const int n = static_cast<int>(values.size());
  if (n < 100) return false;
  // The threshold lies halfway between the background and the 97 % quantile, so a few very bright
  // pixels do not set the disc level.
  const double t = plane.Background + 0.5 * (RoundedQuantileInPlace(values, 0.97) - plane.Background);
  TMoments all, even, odd;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      if (!valid(x, y) || !(plane.Data[y][x] > t)) continue;
      // A bright pixel in the outer two rows or columns means the disc may continue outside, which
      // would falsify its moments. The outputs are still NaN at this return.
      if (x <= 1 || y <= 1 || x >= w - 2 || y >= h - 2) {
        cut = true;
        return false;
      }
      all.Add(x, y);
      ((x + y) % 2 == 0 ? even : odd).Add(x, y);
    }
  // 100 pi pixels are the area of a disc of 10 px radius, so at least 315 bright pixels are
  // needed.
  if (all.N < 100 * kPi) return false;
  double ee1, ee2, oe1, oe2, a1, a2;
  if (!all.Elongation(a1, a2) || !even.Elongation(ee1, ee2) || !odd.Elongation(oe1, oe2)) return false;
  e1 = a1;
  e2 = a2;
  // The two checkerboard halves are separate estimates. Their difference has twice the error of
  // the full set in each component, and combining two components adds the factor sqrt(2).
  sigma = std::hypot(ee1 - oe1, ee2 - oe2) / (2 * std::sqrt(2.0));
  radius = std::sqrt(all.N / kPi);
  return true;
}

void CheckDiscShapes(const TMeasurementPlaneArray& planes, const TIntArray& fitPlanes,
                     const TPreparedPlaneArray& prepared, const TPlaneGeometryArray& geometries,
                     const TPupilModel& pupil, const TDiffractionOptions&, const TIntArray& n, const TIntArray& m,
                     const TDoubleVector& coefficients, const TPlaneFitArray& fits, double reference,
                     TDiffractionDiagnostics& d) {
  d.DiscShapes.clear();
  d.DiscAstigmatismNm = kNaN;
  d.CommonElongation = kNaN;
  std::string text;
  struct TKept {
    double E1, E2, Sigma, D;
  };
  std::vector<TKept> kept;
  int inside = 0, outside = 0;
  const double dd = pupil.DiameterMm, f = pupil.FocalLengthMm;
  for (std::size_t i = 0; i < fitPlanes.size() && i < prepared.size() && i < geometries.size(); ++i) {
    // Cleared before the skips below, so that an unused plane does not keep the values of an
    // earlier check.
    if (i < d.Planes.size()) d.Planes[i].ElongationCos = d.Planes[i].ElongationSin = kNaN;
    const TPlaneGeometry& g = geometries[i];
    // An image at the focus has no geometric disc, and the division by the position further down
    // would fail.
    if (g.PositionMm == 0) continue;
    const std::string& name = planes[static_cast<std::size_t>(fitPlanes[i])].Name;
    double e1, e2, radius, sigma;
    bool cut;
    if (!DiscMoments(prepared[i], e1, e2, radius, sigma, cut)) {
      if (cut) AppendNote(text, name + ": disc cut by the image border, not used");
      continue;
    }
    if (radius < 10) continue;
    // A single mirror reverses the sense of angles and so the sign of e2; two mirrors together
    // equal a half turn, which leaves an elongation unchanged. This comes before the rotation.
    if (g.MirrorX != g.MirrorY) e2 = -e2;
    // Elongation repeats after 180 degrees, so it turns by twice the detector angle. A 90 degree
    // rotation reverses both components.
    const double c = std::cos(2 * g.Rotation), s = std::sin(2 * g.Rotation);
    const double p1 = c * e1 - s * e2, p2 = s * e1 + c * e2;
    if (i < d.Planes.size()) {
      d.Planes[i].ElongationCos = p1;
      d.Planes[i].ElongationSin = p2;
    }
    const double sign = g.PositionMm > 0 ? 1.0 : -1.0;
    // The factor 1e6 turns the position from mm into nm, so k is in 1/nm and the slope of
    // elongation against k comes out as astigmatism in nm.
    const double k = 39.191835884530846 * f * f / (dd * dd * std::fabs(g.PositionMm) * 1e6);
    kept.push_back({p1, p2, sigma, sign * k});
    (sign > 0 ? outside : inside) += 1;
    // Half the elongation is the relative deviation of the axes from their mean: semi-axes 1.01
    // and 0.99 give e = 0.02, printed as 1.0 %.
    AppendNote(text, Fmt("%s: elongation %s +- %s %% at %s deg (disc %s px)", name,
                         FormatFloat("0.0", 50 * std::hypot(p1, p2)), FormatFloat("0.0", 50 * sigma),
                         FormatFloat("0", 0.5 * std::atan2(p2, p1) * 180 / kPi), FormatFloat("0", 2 * radius)));
  }
  if (kept.empty()) {
    d.DiscShapes = "no defocused disc with a radius >= 10 px";
    return;
  }
  double fitted = 0;
  for (std::size_t k = 0; k < n.size() && k < coefficients.size(); ++k)
    if (n[k] == 2 && std::abs(m[k]) == 2) fitted += coefficients[k] * coefficients[k];
  fitted = std::sqrt(fitted);
  if (inside == 0 || outside == 0) {
    AppendNote(text, "astigmatism from the disc edges needs planes on both sides of the focus");
    d.DiscShapes = text;
    return;
  }
  double w = 0, u = 0, s2 = 0, se1 = 0, se2 = 0, sde1 = 0, sde2 = 0, v = 0;
  for (const TKept& k : kept) {
    w += 1;
    u += k.D;
    s2 += k.D * k.D;
    se1 += k.E1;
    se2 += k.E2;
    sde1 += k.D * k.E1;
    sde2 += k.D * k.E2;
    v += k.Sigma * k.Sigma;
  }
  v /= w;
  // Least-squares line E = c + a D for both components. With two planes at D = +k and -k, c is the
  // mean of the elongations and a is their difference over 2k. The determinant is positive once
  // the D values differ, as they do with planes on both sides of the focus.
  const double det = w * s2 - u * u;
  if (det > 0) {
    const double c1 = (se1 * s2 - u * sde1) / det, c2 = (se2 * s2 - u * sde2) / det;
    const double a1 = (w * sde1 - u * se1) / det, a2 = (w * sde2 - u * se2) / det;
    const double astig = std::hypot(a1, a2), common = 0.5 * std::hypot(c1, c2);
    const double angle = 0.5 * std::atan2(c2, c1) * 180 / kPi;
    const double commonSigma = 0.5 * std::sqrt(v * s2 / det), astigSigma = std::sqrt(v * w / det);
    d.DiscAstigmatismNm = astig;
    d.CommonElongation = common;
    AppendNote(text,
               Fmt("common elongation of all discs %s +- %s %% at %s deg; astigmatism from the disc edges %s +- %s "
                   "nm, fitted %s nm%s",
                   FormatFloat("0.0", 100 * common), FormatFloat("0.0", 100 * commonSigma), FormatFloat("0", angle),
                   FormatFloat("0.0", astig), FormatFloat("0.0", astigSigma), FormatFloat("0.0", fitted),
                   std::isnan(reference) ? std::string() : ", SOR start " + FormatFloat("0.0", reference) + " nm"));
    if (common > std::max(3 * commonSigma, 0.0075))
      AppendNote(d.Warnings,
                 Fmt("all discs are elongated in the same direction by %s %% at %s deg (drift / wind / atmospheric "
                     "dispersion during the exposure, not astigmatism): the joint fit has no blur model and may turn "
                     "it into astigmatism - compare with DM / SOR",
                     FormatFloat("0.0", 100 * common), FormatFloat("0", angle)));
    double worst = 0;
    for (const TPlaneFit& pf : fits) worst = std::max(worst, pf.ChiSquarePerDof);
    // The gap must exceed half the larger value, three sigma and 15 nm. With 61 against 30 nm and
    // sigma 5 nm the limit is 30.5 nm, so a gap of 31 nm warns.
    if (std::fabs(fitted - astig) > std::max(0.5 * std::max(fitted, astig), std::max(3 * astigSigma, 15.0)))
      AppendNote(
          d.Warnings,
          Fmt("fitted astigmatism %s nm disagrees with the disc edges (%s nm)%s, chi^2/nu up to %s: the joint "
              "fit attributes structure of the images (seeing, scintillation, blur, vignetting) to the "
              "wavefront - check with DM / SOR",
              FormatFloat("0.0", fitted), FormatFloat("0.0", astig),
              std::isnan(reference) ? std::string() : " and the SOR start (" + FormatFloat("0.0", reference) + " nm)",
              FormatFloat("0.0", worst)));
  }
  d.DiscShapes = text;
}

void BalancedPlaneWeights(TPreparedPlaneArray& planes, const TPlaneGeometryArray& geometries, const TPupilModel& pupil,
                          std::string& text) {
  text.clear();
  const double e = pupil.Obstruction;
  std::vector<int> counted;
  TDoubleVector s, r;
  double sumS = 0, sumB = 0;
  for (std::size_t i = 0; i < planes.size() && i < geometries.size(); ++i) {
    const double radius = GeometricDiscRadiusPx(geometries[i], pupil);
    if (!(radius >= 10)) continue;
    const TPreparedPlane& p = planes[i];
    double sum = 0;
    for (int y = 0; y < p.Data.Height(); ++y)
      for (int x = 0; x < p.Data.Width(); ++x)
        if (p.Valid.Empty() || p.Valid[y][x] != 0) sum += p.Data[y][x] - p.Background;
    // Mean signal over the annulus the geometry predicts, the central obstruction taken out of the
    // area.
    const double level = sum / ((1 - e * e) * kPi * radius * radius);
    if (!(level > 0)) continue;
    counted.push_back(static_cast<int>(i));
    s.push_back(radius * level);
    r.push_back(radius);
    sumS += s.back() * s.back();
    sumB += p.BackgroundSigma * p.BackgroundSigma;
  }
  if (counted.empty() || !(sumS > 0) || !(sumB > 0)) {
    text = "balanced weights not applicable (no defocused disc >= 10 px): background variance used";
    return;
  }
  for (std::size_t k = 0; k < counted.size(); ++k) {
    TPreparedPlane& p = planes[static_cast<std::size_t>(counted[k])];
    // The scaling keeps the sum of the variances: s = 100 and 200 with background variances 4 and
    // 6 give 2 and 8, again 10 in total. Planes that were not counted keep the variance they had.
    const double a = s[k] * s[k] * sumB / sumS;
    p.Variance.Assign(p.Data.Width(), p.Data.Height(), a);
    p.VarianceNote = Fmt("balanced: sigma %s ADU (disc radius %s px x level %s ADU)",
                         FormatFloat("0.###", std::sqrt(a)), FormatFloat("0.0", r[k]), FormatFloat("0.#", s[k] / r[k]));
  }
  text = Fmt("balanced plane weights for %d defocused plane(s)", static_cast<int>(counted.size()));
}
