/*
 * Compares the fit residuals on the two sides of the focus in pupil coordinates.
 * CheckResidualSymmetry builds the models of the usable planes one by one, has SmoothedResidualMap
 * turn them into residual maps, then walks a square pupil grid on which PupilToImage finds a
 * point's pixel and SampleBilinear reads it. Each grid row fills its own sums, which are merged in
 * row order before edge defects, log-amplitude and fractions are drawn from them. NaN marks a
 * missing value along this path, so a gap in one plane drops the pupil point.
 */
#include "diffraction/DiffractionResidualSymmetry.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "diffraction/DiffractionChecks.h"
#include "imaging/TextFormat.h"
#include "imaging/WorkerPool.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kPi = std::numbers::pi;
std::size_t U(int i) { return static_cast<std::size_t>(i); }

// Radius of the grid and of the rings of the edge band, in pupil radii.
constexpr double kGridRho = 1.1;
constexpr double kEdgeRho = 0.8;
constexpr double kFitRho = 0.88;
constexpr double kRingWidth = 0.02;
constexpr int kRings = 15;

// With pooled set the items may run at the same time and in no fixed order, so a body may write
// only to the slot of its own index.
template <class F>
void Loop(int count, bool pooled, F&& body) {
  if (pooled) {
    ParallelFor(count, body);
  } else {
    for (int i = 0; i < count; ++i) body(i);
  }
}

struct TUsedPlane {
  int Index = 0;       // in the propagator
  double Radius = 0;   // geometric disc radius, px
  bool Extra = false;  // PositionMm > 0
  TPlaneGeometry Geometry;
  TDoubleImage Model;
  double Alpha = 0, Background = 0, Level = 0;
  TDoubleImage Smoothed;
};

// One grid point of the edge band. Even starts as the half sum of both sides and later loses the
// median of its ring; Agreement keeps the smaller raw magnitude of the two sides, or 0 when their
// signs differ.
struct TEdgePoint {
  double X = 0, Y = 0, Rho = 0, Even = 0, Agreement = 0;
};

// What one row of the pupil grid contributes; rows are summed in grid order.
struct TRowSums {
  std::vector<double> Normal;  // K x K, row-major
  std::vector<double> Rhs;     // K
  double EvenSq[2] = {0, 0}, OddSq[2] = {0, 0};
  int Count[2] = {0, 0};
  std::vector<TEdgePoint> Edge;
};

// Median by the element at index count div 2 of the sorted values.
double MedianOf(TDoubleVector values) {
  // The list must not be empty. An even count gives the upper of the two middle values: 1, 2, 3, 4
  // gives 3.
  const int n = static_cast<int>(values.size());
  SortValues(values, n);
  return values[U(n / 2)];
}

}  // namespace

void PupilToImage(const TPlaneGeometry& g, const TPupilModel& pupil, double x, double y, double& u, double& v) {
  // k is the signed length in um of one pupil radius on the detector; its minus sign turns the
  // image through the centre beyond focus. A 200 mm pupil, f = 1000 mm and a position of +5 mm
  // give -500 um, so at a 5 um pitch, unrotated and unmirrored, the point (1, 0) lands 100 px
  // below CenterX in u.
  const double k = -g.PositionMm * pupil.DiameterMm / (2 * pupil.FocalLengthMm) * 1000.0;
  const double bx = k * x, by = k * y;
  const double c = std::cos(g.Rotation), s = std::sin(g.Rotation);
  double up = bx * c + by * s;
  double vp = -bx * s + by * c;
  if (g.MirrorX) up = -up;
  if (g.MirrorY) vp = -vp;
  u = up / g.PitchXUm + g.CenterX;
  v = vp / g.PitchYUm + g.CenterY;
}

bool SampleBilinear(const TDoubleImage& map, double u, double v, double& value) {
  if (!(u >= 0) || !(v >= 0)) return false;  // also NaN
  const double fi = std::floor(u), fj = std::floor(v);
  // The range tests come before the casts to int, which are undefined for values that do not fit.
  // On a map 10 wide u = 8.9 passes, while u = 9 is refused because it would read column 10.
  if (fi + 1 > map.Width() - 1 || fj + 1 > map.Height() - 1) return false;
  const int i = static_cast<int>(fi), j = static_cast<int>(fj);
  const double a = map[j][i], b = map[j][i + 1], c = map[j + 1][i], d = map[j + 1][i + 1];
  if (std::isnan(a) || std::isnan(b) || std::isnan(c) || std::isnan(d)) return false;
  const double fu = u - fi, fv = v - fj;
  value = (fu * d + (1 - fu) * c) * fv + (fu * b + (1 - fu) * a) * (1 - fv);
  return true;
}

TDoubleImage SmoothedResidualMap(const TPreparedPlane& plane, const TDoubleImage& model, double alpha,
                                 double background, double level) {
  const int w = plane.Data.Width(), h = plane.Data.Height();
  TDoubleImage r(w, h, kNaN), s(w, h, kNaN);
  const bool allValid = plane.Valid.Empty();
  for (int y = 0; y < h && y < model.Height(); ++y)
    for (int x = 0; x < w && x < model.Width(); ++x)
      if (allValid || plane.Valid[y][x] != 0) r[y][x] = (plane.Data[y][x] - (alpha * model[y][x] + background)) / level;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      double sum = 0;
      int count = 0;
      for (int yy = std::max(0, y - 2); yy <= std::min(h - 1, y + 2); ++yy)
        for (int xx = std::max(0, x - 2); xx <= std::min(w - 1, x + 2); ++xx) {
          const double q = r[yy][xx];
          if (std::isnan(q)) continue;
          sum += q;
          ++count;
        }
      // 13 of 25 pixels is just over half the window. At a corner pixel of the map only 3 x 3 = 9
      // pixels exist, so the result there stays NaN and SampleBilinear refuses it later.
      if (count >= 13) s[y][x] = sum / count;
    }
  return s;
}

void CheckResidualSymmetry(TSolver& solver, const TDoubleVector& coefficients, const TPupilModel& pupil,
                           int amplitudeOrder, TDiffractionDiagnostics& d, bool pooled) {
  d.EvenEnergyFraction = d.EvenFractionInterior = d.EvenFractionEdge = kNaN;
  d.EvenRmsPercent = d.OddRmsPercent = kNaN;
  d.ResidualSymmetry.clear();
  // A record that is not reset keeps nothing of an earlier check.
  d.EvenAmplitudeN.clear();
  d.EvenAmplitudeM.clear();
  d.EvenAmplitudeCoefficients.clear();
  d.EdgeDefectX.clear();
  d.EdgeDefectY.clear();
  d.EdgeDefectImageXY.clear();
  d.EdgeDefectPlaneRadius.clear();
  d.EdgeDefects.clear();
  const int planeCount = solver.Propagator && solver.Objective ? solver.Propagator->PlaneCount() : 0;
  const double e = pupil.Obstruction;

  // Residual maps: the models need the propagator (FFT) and run one after the
  // other; the residuals and their smoothing are independent per plane.
  std::vector<TUsedPlane> used;
  for (int i = 0; i < planeCount && U(i) < solver.Planes.size(); ++i) {
    const TPlaneGeometry& g = solver.Propagator->GetPlane(i);
    if (g.PositionMm == 0) continue;
    const double radius = GeometricDiscRadiusPx(g, pupil);
    if (!(radius >= 10)) continue;
    TUsedPlane p;
    p.Index = i;
    p.Radius = radius;
    p.Extra = g.PositionMm > 0;
    p.Geometry = g;
    solver.Objective->PlaneModelImage(i, coefficients, p.Model, p.Alpha, p.Background);
    if (!(p.Alpha > 0)) continue;
    double sum = 0;
    for (double v : p.Model.Flat()) sum += v;
    // Mean model brightness over the geometric annulus, which makes residuals of planes with
    // different defocus comparable. A radius of 100 px and an obstruction of 0.3 give an area of
    // pi * 10000 * 0.91, about 28588 px.
    p.Level = p.Alpha * sum / (kPi * radius * radius * (1 - e * e));
    if (!(p.Level > 0)) continue;
    used.push_back(std::move(p));
  }
  Loop(static_cast<int>(used.size()), pooled, [&](int k) {
    TUsedPlane& p = used[U(k)];
    p.Smoothed = SmoothedResidualMap(solver.Planes[U(p.Index)], p.Model, p.Alpha, p.Background, p.Level);
    // Only the smoothed map is read from here on, so the model's memory is given back early.
    p.Model = TDoubleImage();
  });
  int extra = 0, intra = 0;
  double rmin = std::numeric_limits<double>::infinity();
  for (const TUsedPlane& p : used) {
    (p.Extra ? extra : intra) += 1;
    rmin = std::min(rmin, p.Radius);
  }
  if (extra == 0 || intra == 0) {
    d.ResidualSymmetry = "not available (needs defocused discs >= 10 px on both sides of the focus)";
    return;
  }

  // Terms of the log-amplitude: the constant, then n = 1 .. L.
  const int order = std::clamp(amplitudeOrder, 1, 8);
  TIntArray tn{0}, tm{0};
  for (int n = 1; n <= order; ++n)
    for (int m = -n; m <= n; m += 2) {
      tn.push_back(n);
      tm.push_back(m);
    }
  const int terms = static_cast<int>(tn.size());

  // The pupil grid, one pixel of the smallest disc per step, row by row.
  const double step = 1 / rmin;
  const int half = static_cast<int>(std::ceil(kGridRho / step));
  const int rows = 2 * half + 1;
  std::vector<TRowSums> sums(U(rows));
  Loop(rows, pooled, [&](int row) {
    TRowSums& rs = sums[U(row)];
    rs.Normal.assign(U(terms * terms), 0.0);
    rs.Rhs.assign(U(terms), 0.0);
    TDoubleVector basis(U(terms));
    const double y = step * (row - half);
    for (int ix = -half; ix <= half; ++ix) {
      const double x = step * ix;
      const double rho = std::hypot(x, y);
      if (rho > kGridRho) continue;
      double sumExtra = 0, sumIntra = 0;
      bool sampled = true;
      // A point counts only when every used plane has a value there; otherwise the side means
      // would rest on different planes from point to point.
      for (const TUsedPlane& p : used) {
        double u, v, value;
        PupilToImage(p.Geometry, pupil, x, y, u, v);
        if (!SampleBilinear(p.Smoothed, u, v, value)) {
          sampled = false;
          break;
        }
        (p.Extra ? sumExtra : sumIntra) += value;
      }
      if (!sampled) continue;
      // The half sum keeps what both sides share, the half difference what changes sign: 0.06
      // beyond and 0.02 before focus give even 0.04 and odd 0.02.
      const double meanE = sumExtra / extra, meanI = sumIntra / intra;
      const double even = (meanE + meanI) / 2, odd = (meanE - meanI) / 2;
      // The fit stays 0.12 inside the pupil edge and 0.1 outside the obstruction's shadow, whose
      // centre may be shifted, because the smoothing window mixes values across both borders.
      if (rho <= kFitRho &&
          (e <= 0 || std::hypot(x - pupil.ObstructionOffsetX, y - pupil.ObstructionOffsetY) >= e + 0.1)) {
        const double theta = std::atan2(y, x);
        for (int k = 0; k < terms; ++k) basis[U(k)] = ZernikeTerm(tn[U(k)], tm[U(k)], rho, theta);
        for (int k = 0; k < terms; ++k) {
          for (int l = 0; l < terms; ++l) rs.Normal[U(k * terms + l)] += basis[U(k)] * basis[U(l)];
          // Intensity goes with the square of the amplitude, so a small relative residual is twice
          // the log-amplitude: even 0.04 asks for 0.02.
          rs.Rhs[U(k)] += 0.5 * even * basis[U(k)];
        }
      }
      if (rho >= kEdgeRho)
        rs.Edge.push_back({x, y, rho, even, meanE * meanI > 0 ? std::min(std::fabs(meanE), std::fabs(meanI)) : 0.0});
      const int zone = rho < kEdgeRho ? 0 : 1;
      rs.EvenSq[zone] += even * even;
      rs.OddSq[zone] += odd * odd;
      rs.Count[zone] += 1;
    }
  });
  std::vector<TDoubleVector> normal(U(terms), TDoubleVector(U(terms), 0.0));
  TDoubleVector rhs(U(terms), 0.0);
  double evenSq[2] = {0, 0}, oddSq[2] = {0, 0};
  int count[2] = {0, 0};
  std::vector<TEdgePoint> edge;
  for (const TRowSums& rs : sums) {
    for (int k = 0; k < terms; ++k) {
      for (int l = 0; l < terms; ++l) normal[U(k)][U(l)] += rs.Normal[U(k * terms + l)];
      rhs[U(k)] += rs.Rhs[U(k)];
    }
    for (int z = 0; z < 2; ++z) {
      evenSq[z] += rs.EvenSq[z];
      oddSq[z] += rs.OddSq[z];
      count[z] += rs.Count[z];
    }
    edge.insert(edge.end(), rs.Edge.begin(), rs.Edge.end());
  }
  const int points = count[0] + count[1];
  if (points < 50) {
    d.ResidualSymmetry = "not available (too few common valid pupil points)";
    return;
  }

  // Local defects of the pupil edge: what stands out of its ring on both sides.
  d.EdgeDefectPlaneRadius.assign(U(planeCount), 0.0);
  const int edgeCount = static_cast<int>(edge.size());
  if (edgeCount > 100) {
    // The 15 rings of 0.02 span 0.8 to 1.1; rho 0.93 falls in ring 6. Subtracting the ring's
    // median removes what a whole ring shares, as a small error of scale or blur would give, and
    // leaves what is local.
    for (int b = 0; b < kRings; ++b) {
      std::vector<std::size_t> members;
      TDoubleVector values;
      for (std::size_t k = 0; k < edge.size(); ++k)
        if (static_cast<int>(std::floor((edge[k].Rho - kEdgeRho) / kRingWidth)) == b) {
          members.push_back(k);
          values.push_back(edge[k].Even);
        }
      if (members.empty()) continue;
      const double median = MedianOf(values);
      for (std::size_t k : members) edge[k].Even -= median;
    }
    TDoubleVector magnitudes;
    for (const TEdgePoint& p : edge) magnitudes.push_back(std::fabs(p.Even));
    // 1.4826 turns a median absolute deviation into a Gaussian sigma, so the limit is 5 sigma but
    // at least 18 % of the disc level. A median of 0.02 gives 0.148 and the floor of 0.18 applies;
    // 0.04 gives 0.297.
    const double c = 5 * 1.4826;
    const double limit = std::max(c * MedianOf(magnitudes), 0.18);
    for (const TUsedPlane& p : used) d.EdgeDefectPlaneRadius[U(p.Index)] = 0.15 * p.Radius;
    // Standing out of the ring is not enough: both sides must also show the same sign with more
    // than half the limit, which rejects a spot present on one side only.
    for (const TEdgePoint& p : edge)
      if (std::fabs(p.Even) > limit && p.Agreement > 0.5 * limit) {
        d.EdgeDefectX.push_back(p.X);
        d.EdgeDefectY.push_back(p.Y);
      }
    const int defects = static_cast<int>(d.EdgeDefectX.size());
    if (defects > 0.15 * edgeCount) {
      d.EdgeDefects = Fmt("%s %% of the edge band differs on both sides - not local defects",
                          FormatFloat("0", 100.0 * defects / edgeCount));
      d.EdgeDefectX.clear();
      d.EdgeDefectY.clear();
    } else if (defects > 0) {
      // Pairs (u, v) run over the planes within each defect: with 4 planes, defect 1 on plane 2
      // sits at 12 and 13.
      d.EdgeDefectImageXY.assign(U(2 * defects * planeCount), 0.0);
      for (int j = 0; j < defects; ++j)
        for (int i = 0; i < planeCount; ++i) {
          double u, v;
          PupilToImage(solver.Propagator->GetPlane(i), pupil, d.EdgeDefectX[U(j)], d.EdgeDefectY[U(j)], u, v);
          d.EdgeDefectImageXY[U(2 * (j * planeCount + i))] = u;
          d.EdgeDefectImageXY[U(2 * (j * planeCount + i) + 1)] = v;
        }
      d.EdgeDefects = Fmt("%s %% of the edge band (0.8 .. 1.1) differs on both sides of the focus (limit %s %% of the "
                          "level)",
                          FormatFloat("0.0", 100.0 * defects / edgeCount), FormatFloat("0", 100 * limit));
    }
  }

  // Log-amplitude of the even residual; the constant is fitted, not returned.
  if (20 * terms < count[0] && SolveLinearSystem(normal, rhs)) {
    d.EvenAmplitudeN.assign(tn.begin() + 1, tn.end());
    d.EvenAmplitudeM.assign(tm.begin() + 1, tm.end());
    d.EvenAmplitudeCoefficients.assign(rhs.begin() + 1, rhs.end());
  }

  // A zone without energy keeps NaN instead of dividing 0 by 0. Independent noise gives the half
  // sum and the half difference the same variance, hence the 0.5 quoted in the text.
  if (evenSq[0] + oddSq[0] > 0) d.EvenFractionInterior = evenSq[0] / (evenSq[0] + oddSq[0]);
  if (evenSq[1] + oddSq[1] > 0) d.EvenFractionEdge = evenSq[1] / (evenSq[1] + oddSq[1]);
  const double all = evenSq[0] + evenSq[1] + oddSq[0] + oddSq[1];
  if (all > 0) d.EvenEnergyFraction = (evenSq[0] + evenSq[1]) / all;
  d.EvenRmsPercent = 100 * std::sqrt((evenSq[0] + evenSq[1]) / points);
  d.OddRmsPercent = 100 * std::sqrt((oddSq[0] + oddSq[1]) / points);
  d.ResidualSymmetry =
      Fmt("even (common to both sides: pupil, scale, blur, spectrum, detector) %s %% / odd (wavefront-like) %s %% of "
          "the disc level RMS (5 x 5 px smoothed, %d pupil points); even energy fraction %s (interior rho < 0.8: %s, "
          "edge band 0.8..1.1: %s; white noise 0.5)",
          FormatFloat("0.00", d.EvenRmsPercent), FormatFloat("0.00", d.OddRmsPercent), points,
          FormatFloat("0.00", d.EvenEnergyFraction), FormatFloat("0.00", d.EvenFractionInterior),
          FormatFloat("0.00", d.EvenFractionEdge));
  if (e > 0)
    d.ResidualSymmetry +=
        Fmt("; the shadow of the obstruction (rho < %s) is in the interior zone", FormatFloat("0.00", e));
}
