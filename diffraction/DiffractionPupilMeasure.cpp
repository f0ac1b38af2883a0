/*
 * Measures how the telescope pupil differs from its entered description, using the defocused star
 * discs of the planes. Each quantity (disc radius, shadow radius, shadow offset, edge harmonics)
 * is taken by the same routine from the recorded image and from an image simulated with the
 * current pupil, and their ratio or difference gives the correction, so bias common to both drops
 * out. MeasurePupilFromDiscs runs obstruction, edge shape and obstruction offset in that order,
 * handing the pupil of one step to the next; CheckPositionsAgainstDiscs separately compares plane
 * positions with disc radii. An option value of 2 applies a result, another nonzero value merely
 * reports it.
 */
#include "diffraction/DiffractionPupilMeasure.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <numbers>

#include "diffraction/DiffractionChecks.h"
#include "diffraction/DiffractionFit.h"
#include "diffraction/DiffractionSolver.h"
#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kPi = std::numbers::pi;
constexpr double kDegPerRad = 57.29577951308232;
// One ray every 2 degrees. The ray minimums in ShadowRadiusPx (60) and ShadowCentreOffset (120)
// are a third and two thirds of this number, so they have to change with it.
constexpr int kInnerRays = 180;
// One ray every degree; EdgeHarmonicsOfDisc requires 180 edge points, half of them.
constexpr int kEdgeRays = 360;
// cos(0.15 rad): edge points this close to a known edge defect are left out.
constexpr double kDefectCosine = 0.9887710779360424;

bool IsOn(int mode) { return mode != 0; }

// Median of the first n values (sorted in place).
double MedianOf(TDoubleVector& values, int n) {
  // n must be at least 1, because n = 0 would read before the first element. With an even n the
  // two middle values are averaged: 1, 2, 3, 10 gives 2.5.
  SortValues(values, n);
  return n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

// The model image of every plane off the focus for the pupil and wavefront;
// planes at the focus get an empty image.
std::vector<TDoubleImage> SimulateModelDiscs(const TPupilModel& pupil, const TPlaneGeometryArray& geometries,
                                             const TPropagationPlan& plan, const TDoubleImage& opd) {
  std::vector<TDoubleImage> images(geometries.size());
  // One propagator serves all planes. The fields are not kept because no adjoint follows.
  auto propagator = std::make_unique<TMultiPlanePropagator>(pupil, geometries, plan);
  for (std::size_t k = 0; k < geometries.size(); ++k) {
    // The slot stays in the result, so images[k] still belongs to geometries[k]; the routines that
    // read the images skip empty ones.
    if (geometries[k].PositionMm == 0) continue;
    CheckCancel();
    propagator->Simulate(images[k], static_cast<int>(k), opd, false);
  }
  return images;
}

// Point (u_x, u_y) of image axes into the direction angle in pupil axes.
double PupilAngle(const TPlaneGeometry& g, double ux, double uy) {
  // The mirror is undone before the rotation; swapping the two would turn mirrored planes the
  // wrong way. ObstructionOffsetFromPlanes applies the same sequence to its vectors and must stay
  // in step with this.
  if (g.MirrorX) ux = -ux;
  if (g.MirrorY) uy = -uy;
  const double c = std::cos(g.Rotation), s = std::sin(g.Rotation);
  double phi = std::atan2(s * ux + c * uy, c * ux - s * uy);
  // On the positive side of the focus the disc is the pupil turned by half a turn. The sum is not
  // brought back into one period, which is enough for the callers since they use the angle only
  // through sines and cosines.
  if (g.PositionMm > 0) phi += kPi;
  return phi;
}

// Intercept a of h = a + b w over the samples; False when the w do not differ.
bool Intercept(const TDoubleVector& w, const TDoubleVector& h, double& a) {
  // Closed-form straight-line least squares. For w = -0.5, 0.5 and h = 0.03, 0.05 the sums give d
  // = 1 and a = 0.5 * 0.08 = 0.04, the value of h midway at w = 0.
  double n = 0, sw = 0, sw2 = 0, sh = 0, swh = 0;
  for (std::size_t i = 0; i < w.size(); ++i) {
    n += 1;
    sw += w[i];
    sw2 += w[i] * w[i];
    sh += h[i];
    swh += w[i] * h[i];
  }
  const double d = n * sw2 - sw * sw;
  // No samples or a single one give d = 0 and fail here; the negated comparison also rejects a d
  // that is not a number.
  if (!(std::fabs(d) >= 1e-30)) return false;
  a = (sw2 * sh - sw * swh) / d;
  return true;
}

// Adds the minimum radius to UsableDataDisc. It is applied to simulated images as well, so that
// data and model discs pass the same test.
bool MeasuredWithRadius(const TDoubleImage& image, double obstruction, TDiscMeasurement& disc) {
  return UsableDataDisc(image, obstruction, disc) && !(disc.RadiusPx < kMinDiscRadiusPx);
}

// The message of a measurement that raised; stop requests are not caught.
template <class F>
bool RunGuarded(F&& measure, std::string& message) {
  // The two stop types are caught ahead of std::exception so that a stop request can never end up
  // as a mere message. bad_alloc derives from std::exception and therefore also has to come before
  // it. The message is left as it was when the measurement succeeds.
  try {
    measure();
    return true;
  } catch (const EDiffractionCancelled&) {
    throw;
  } catch (const ECalculationStopped&) {
    throw;
  } catch (const std::bad_alloc&) {
    message = OutOfMemorySentence();
  } catch (const std::exception& e) {
    message = e.what();
  }
  return false;
}

}  // namespace

// ---- Shared steps ---------------------------------------------------------

void DiscPlaneGeometries(const TMeasurementPlaneArray& planes, TIntArray& indices, TPlaneGeometryArray& geometries,
                         std::vector<TDoubleImage>* images) {
  // indices[k] is the plane that geometries[k] came from: with planes 0 and 2 enabled out of
  // three, indices is {0, 2}. Every enabled plane is listed, even one at the focus or without a
  // usable disc, so k can also serve as the plane index of a propagator built from geometries.
  indices.clear();
  geometries.clear();
  if (images) images->clear();
  for (std::size_t i = 0; i < planes.size(); ++i) {
    const TMeasurementPlane& p = planes[i];
    if (!p.Enabled) continue;
    TPlaneGeometry g;
    PlaneGeometryFromPlane(g, p);
    // A plane without a finite centre gets a rough one from its image; if that fails too, the
    // geometry keeps what PlaneGeometryFromPlane put there.
    if (!std::isfinite(p.CenterX) || !std::isfinite(p.CenterY)) {
      double cx = kNaN, cy = kNaN;
      if (RoughStarCentre(p.Image, cx, cy)) {
        g.CenterX = cx;
        g.CenterY = cy;
      }
    }
    indices.push_back(static_cast<int>(i));
    geometries.push_back(g);
    if (images) images->push_back(p.Image);
  }
}

TPropagationOptions DiscPropagationOptions(const TDiffractionOptions& options) {
  TPropagationOptions o;
  DefaultPropagationOptions(o);
  o.Mode = options.Propagation;
  o.ExactDefocus = options.ExactDefocus;
  o.BandNm = options.BandNm;
  o.BandSamples = options.BandSamples;
  o.PupilSamples = options.PupilSamples;
  o.FftSize = options.GridSize;
  o.PixelSubsamples = std::max(1, options.PixelSubsamples);
  // A padding below 1 means not set and leaves the default in force.
  if (options.MinPad >= 1) o.Padding = options.MinPad;
  return o;
}

double GeometricDiscRadiusPx(const TMeasurementPlane& plane, const TPupilModel& pupil) {
  // The beam cone has the half-width |z| D / (2 f) in mm, turned into micrometres and divided by
  // the mean pitch. With z = 2 mm, D = 200 mm, f = 2000 mm and 5 um pixels this is 0.1 mm = 100
  // um, or 20 px. Diffraction is not included, so it serves to choose planes, not to measure them.
  return std::fabs(plane.PositionMm) * pupil.DiameterMm / (2 * pupil.FocalLengthMm) * 1000.0 /
         ((plane.PitchXUm + plane.PitchYUm) / 2);
}

bool UsableDataDisc(const TDoubleImage& image, double obstruction, TDiscMeasurement& disc) {
  // Cleared first so that a failed measurement leaves no values of an earlier disc behind.
  disc = TDiscMeasurement{};
  if (image.Empty()) return false;
  return MeasureDisc(image, obstruction, disc) && disc.Valid && disc.EdgePointCount >= kMinDiscEdgePoints;
}

void RemeasureOpdMap(TDoubleImage& map, const TPupilModel& pupil, const TDiffractionOptions& options) {
  TIntArray n, m;
  const int count = ZernikeModeList(options.Order, n, m);
  // Coefficients whose number does not match the mode list of the order cannot be assigned to
  // modes, so the map becomes flat instead of partly filled.
  if (options.RemeasureCoefficients.empty() || static_cast<int>(options.RemeasureCoefficients.size()) != count) {
    map.Assign(pupil.Samples, pupil.Samples, 0.0);
    return;
  }
  ZernikeMapOnPupil(map, pupil, n, m, options.RemeasureCoefficients);
}

// ---- Plane positions against the discs ------------------------------------

bool CheckPositionsAgainstDiscs(const TMeasurementPlaneArray& planes, const TPupilModel& pupil,
                                const TDiffractionOptions& options, TMeasurementPlaneArray& checkedPlanes,
                                TDoubleVector& dataRadiusPx, TDoubleVector& modelRadiusPx, TDoubleVector& discScale,
                                std::string& text, std::string& warning) {
  // The outputs get neutral values before any return: unchanged positions, scale 1, and NaN radii
  // for planes that were not measured. The later loops rely on NaN as the mark of a plane without
  // a model radius.
  checkedPlanes = planes;
  dataRadiusPx.assign(planes.size(), kNaN);
  modelRadiusPx.assign(planes.size(), kNaN);
  discScale.assign(planes.size(), 1.0);
  text.clear();
  warning.clear();
  if (!IsOn(options.DiscScale)) return false;
  const bool scale = options.DiscScale == 2;

  TIntArray list;
  TPlaneGeometryArray geometries;
  DiscPlaneGeometries(planes, list, geometries);
  // Indexed by the position k in list, like the geometries, whereas the radius and scale arrays
  // are indexed by the plane number list[k].
  std::vector<bool> used(list.size(), false);
  int usedCount = 0;
  for (std::size_t k = 0; k < list.size(); ++k) {
    const TMeasurementPlane& p = planes[list[k]];
    // The expected radius is tested first, which spares the image measurement for planes too close
    // to the focus to show a disc.
    if (!p.PositionKnown || p.PositionMm == 0 || GeometricDiscRadiusPx(p, pupil) < kMinDiscRadiusPx) continue;
    CheckCancel();
    TDiscMeasurement disc;
    if (!UsableDataDisc(p.Image, pupil.Obstruction, disc) || !(disc.RadiusPx > 0)) continue;
    dataRadiusPx[list[k]] = disc.RadiusPx;
    used[k] = true;
    ++usedCount;
  }
  if (usedCount == 0) {
    text = "no defocused disc measurable (radius >= 20 px, edge on >= 2/3 of the rays)";
    return false;
  }

  // The disc radius is not exactly proportional to |z|, so scaling simulates once more at the
  // corrected positions. Data 102 px against model 100 px gives 1.02; if the second model disc has
  // 101.9 px, the factor 1.001 follows and the product is 1.021.
  const int passes = scale ? 2 : 1;
  for (int pass = 0; pass < passes; ++pass) {
    CheckCancel();
    TIntArray sameList;
    // Taken again from checkedPlanes so that the second pass sees the moved positions. The enabled
    // flags do not change, so entry k still means the same plane as in list.
    DiscPlaneGeometries(checkedPlanes, sameList, geometries);
    TPropagationPlan plan;
    std::string reason;
    if (!BuildPropagationPlan(PupilGridWidth(pupil), pupil.FocalLengthMm, pupil.WavelengthNm, geometries,
                              DiscPropagationOptions(options), plan, reason)) {
      text = "not checked (" + reason + ")";
      return false;
    }
    TPupilModel model;
    BuildPupilGrid(model, pupil, plan.PupilSamples, std::max(1, options.PupilEdgeSubsamples));
    // The wavefront of the model discs: flat before a fit, the fitted one when
    // the options carry it.
    TDoubleImage wavefront;
    RemeasureOpdMap(wavefront, model, options);
    auto propagator = std::make_unique<TMultiPlanePropagator>(model, geometries, plan);
    for (std::size_t k = 0; k < list.size(); ++k) {
      if (!used[k]) continue;
      const int j = list[k];
      CheckCancel();
      TDoubleImage image;
      propagator->Simulate(image, static_cast<int>(k), wavefront, false);
      TDiscMeasurement disc;
      if (MeasureDisc(image, pupil.Obstruction, disc) && disc.Valid && disc.RadiusPx > 0) {
        modelRadiusPx[j] = disc.RadiusPx;
        if (scale) {
          // A data disc larger than the model means that the plane lies further from the focus.
          // The factor is positive, so the position keeps its side of the focus, and discScale
          // collects the product over the passes.
          const double f = dataRadiusPx[j] / modelRadiusPx[j];
          checkedPlanes[j].PositionMm = f * checkedPlanes[j].PositionMm;
          discScale[j] = f * discScale[j];
        }
      } else {
        // A plane whose model disc cannot be measured drops out of the following pass and of the
        // report; the last loop takes back any scaling it received.
        used[k] = false;
        modelRadiusPx[j] = kNaN;
      }
    }
  }

  double maxDev = 0;
  std::string lines;
  for (std::size_t k = 0; k < list.size(); ++k) {
    const int j = list[k];
    if (std::isnan(modelRadiusPx[j])) continue;
    // When scaling, this is the product of both passes; the last ratio alone would be close to 1
    // and hide the correction.
    const double f = scale ? discScale[j] : dataRadiusPx[j] / modelRadiusPx[j];
    maxDev = std::max(maxDev, std::fabs(f - 1));
    const double z = std::fabs(planes[j].PositionMm);
    // The model radius is printed as data / f, which refers it to the given position: after
    // scaling, the last simulated disc belongs to a position that has already been moved.
    AppendNote(lines, Fmt("%s: disc radius %s px (data) / %s px (model), %s %%, |z| %s -> %s mm", planes[j].Name,
                          FormatFloat("0.00", dataRadiusPx[j]), FormatFloat("0.00", dataRadiusPx[j] / f),
                          FormatFloat("+0.00;-0.00;0.00", (f - 1) * 100), FormatFloat("0.0000", z),
                          FormatFloat("0.0000", z * f)));
    modelRadiusPx[j] = dataRadiusPx[j] / f;
  }
  if (scale) {
    text = "positions scaled to the measured discs (defocus of the wavefront not measured): " + lines;
  } else {
    text = "positions checked against the measured discs: " + lines;
    // Warned about only when checking, because scaling has already put the deviation into the
    // positions.
    if (maxDev > 0.02)
      warning = Fmt(
          "the discs differ from the model of the given positions by up to %s %% (wrong focuser reading, pixel pitch "
          "or focal length): the wavefront cannot represent it and the joint fit is biased - check the positions or "
          "use DiscScale=scale",
          FormatFloat("0.0", 100 * maxDev));
  }
  // Planes without a complete measurement go back to their given position, including one that was
  // scaled in the first pass and lost its model disc in the second.
  for (std::size_t k = 0; k < list.size(); ++k) {
    if (used[k]) continue;
    discScale[list[k]] = 1.0;
    checkedPlanes[list[k]].PositionMm = planes[list[k]].PositionMm;
  }
  return true;
}

// ---- Central obstruction from the shadows -----------------------------------

bool BilinearValue(const TDoubleImage& image, double x, double y, double& value) {
  // Tested before the conversion to int, which is undefined for NaN and infinity. The range test
  // below is also made in double for the same reason, as a huge coordinate would not fit an int.
  if (!std::isfinite(x) || !std::isfinite(y)) return false;
  const double fx = std::floor(x), fy = std::floor(y);
  // All four neighbours must exist, so a point exactly on the last row or column is refused. On
  // refusal the value stays untouched.
  if (fx < 0 || fy < 0 || fx + 1 >= image.Width() || fy + 1 >= image.Height()) return false;
  const int ix = static_cast<int>(fx), iy = static_cast<int>(fy);
  const double tx = x - fx, ty = y - fy;
  const double* r0 = image[iy];
  const double* r1 = image[iy + 1];
  // Between the values 10 and 20 at columns 3 and 4, x = 3.25 on a whole row gives 0.75 * 10 +
  // 0.25 * 20 = 12.5.
  value = (1 - ty) * ((1 - tx) * r0[ix] + tx * r0[ix + 1]) + ty * ((1 - tx) * r1[ix] + tx * r1[ix + 1]);
  return true;
}

bool RaySample(const TDoubleImage& image, double centreX, double centreY, double cosTheta, double sinTheta, double r,
               double& value) {
  // Samples at r - 0.5, r and r + 0.5 px along the ray; if one of them lies outside the image, the
  // whole sample fails.
  double v[3];
  for (int i = 0; i < 3; ++i) {
    const double d = r + 0.5 * (i - 1);
    if (!BilinearValue(image, centreX + d * cosTheta, centreY + d * sinTheta, v[i])) return false;
  }
  // The median of the three without sorting: 5, 90, 7 gives max(5, min(90, 7)) = 7, so a single
  // bright outlier cannot fake an edge.
  value = std::max(std::min(v[0], v[1]), std::min(std::max(v[0], v[1]), v[2]));
  return true;
}

// Walks each ray outwards from the disc centre and records where the brightness first rises from
// the shadow through the half level between background and plateau. Returns the number of rays
// with such an edge; only that many leading entries of radii and angles are valid, and they are
// paired. The angles are in image axes.
int InnerEdgeRays(const TDoubleImage& image, const TDiscMeasurement& disc, TDoubleVector& radii,
                  TDoubleVector& angles) {
  radii.assign(kInnerRays, 0.0);
  angles.assign(kInnerRays, 0.0);
  const double big = disc.RadiusPx;
  // Without a plateau above the background there is no half level to cross.
  if (!disc.Valid || !(big > 0) || !(disc.Plateau > disc.Background)) return 0;
  const double mid = disc.Background + 0.5 * (disc.Plateau - disc.Background);
  int count = 0;
  for (int j = 0; j < kInnerRays; ++j) {
    const double theta = j * 2 * kPi / kInnerRays, c = std::cos(theta), s = std::sin(theta);
    bool inShadow = false, havePrevious = false;
    double rp = 0, vp = 0;
    for (int i = 0;; ++i) {
      // The radius comes from the step number, not from repeated addition, so rounding does not
      // build up. The walk ends at 95 % of the disc radius, short of the outer edge.
      const double r = 0.03 * big + 0.25 * i;
      if (!(r <= 0.95 * big)) break;
      double v = 0;
      if (!RaySample(image, disc.CentreX, disc.CentreY, c, s, r, v)) break;
      // A ray that starts bright has to fall below the half level before a rise counts. A disc
      // without a shadow therefore yields no edge instead of one at the start of the ray.
      if (v < mid) {
        inShadow = true;
      } else if (inShadow && havePrevious) {
        // Linear interpolation between the last dark and the first bright sample: with mid = 50,
        // 40 at r = 10 and 60 at r = 10.25 put the edge at 10.125 px.
        radii[count] = vp < v ? rp + (r - rp) * (mid - vp) / (v - vp) : r;
        angles[count] = theta;
        ++count;
        break;
      }
      rp = r;
      vp = v;
      havePrevious = true;
    }
  }
  return count;
}

double ShadowRadiusPx(const TDoubleImage& image, const TDiscMeasurement& disc) {
  TDoubleVector radii, angles;
  const int n = InnerEdgeRays(image, disc, radii, angles);
  // NaN means that no shadow was found, which callers must test for. Sorting for the median breaks
  // the pairing of radii and angles, which does not matter here because the angles are dropped.
  if (n < 60) return kNaN;
  return MedianOf(radii, n);
}

bool MeasureObstructionFromDiscs(const TMeasurementPlaneArray& planes, const TPupilModel& pupil,
                                 const TDiffractionOptions& options, double& obstruction, double& shadowRatio,
                                 std::string& text, std::string& warning) {
  const double e = pupil.Obstruction;
  // The entered value is the result until a scaled one has passed every test, so each early return
  // leaves the caller with a usable obstruction.
  obstruction = e;
  shadowRatio = kNaN;
  text.clear();
  warning.clear();
  if (!IsOn(options.ObstructionFromDiscs)) return false;
  const bool scale = options.ObstructionFromDiscs == 2;
  TIntArray list;
  TPlaneGeometryArray geometries;
  DiscPlaneGeometries(planes, list, geometries);
  double c = e, qm = kNaN;
  // An entered obstruction of 0 cannot be corrected by a factor, so one pass then measures just
  // the shadow ratio of the data.
  const int passes = scale && e > 0 ? 2 : 1;
  for (int pass = 0; pass < passes; ++pass) {
    CheckCancel();
    // Sums of shadow and disc radii for data (sd, rd) and model (sm, rm). The ratio of the sums
    // gives large discs more weight than an average of single ratios would.
    double sd = 0, rd = 0, sm = 0, rm = 0;
    int intra = 0, extra = 0;
    std::unique_ptr<TMultiPlanePropagator> propagator;
    TDoubleImage opd;
    // With no obstruction the model has no shadow to compare with, so none is simulated and the
    // pass ends after the data ratio.
    if (c > 0) {
      TPropagationPlan plan;
      std::string reason;
      if (!BuildPropagationPlan(PupilGridWidth(pupil), pupil.FocalLengthMm, pupil.WavelengthNm, geometries,
                                DiscPropagationOptions(options), plan, reason)) {
        text = "not measured (" + reason + ")";
        return false;
      }
      TPupilModel model;
      BuildDeformedPupil(model, pupil.DiameterMm, c, pupil.FocalLengthMm, pupil.WavelengthNm, plan.PupilSamples,
                         std::max(1, options.PupilEdgeSubsamples), pupil.EdgeDeformation, 0, 0);
      RemeasureOpdMap(opd, model, options);
      propagator = std::make_unique<TMultiPlanePropagator>(model, geometries, plan);
    }
    for (std::size_t k = 0; k < list.size(); ++k) {
      const TMeasurementPlane& p = planes[list[k]];
      if (!p.PositionKnown || p.PositionMm == 0 || GeometricDiscRadiusPx(p, pupil) < kMinDiscRadiusPx) continue;
      CheckCancel();
      TDiscMeasurement disc;
      if (!UsableDataDisc(p.Image, c, disc)) continue;
      double s = ShadowRadiusPx(p.Image, disc);
      // With an obstruction in the pupil, a missing shadow is a failed measurement and the plane
      // is skipped. Without one it is the expected result and counts as radius 0, so the ratio of
      // the other discs is diluted accordingly.
      if (std::isnan(s)) {
        if (c > 0) continue;
        s = 0;
      }
      if (propagator) {
        CheckCancel();
        TDoubleImage image;
        propagator->Simulate(image, static_cast<int>(k), opd, false);
        TDiscMeasurement modelDisc;
        if (!MeasureDisc(image, c, modelDisc) || !modelDisc.Valid) continue;
        const double ms = ShadowRadiusPx(image, modelDisc);
        // Nothing is added to any sum until both the data and the model shadow are known. This
        // keeps the two ratios on the same set of planes.
        if (std::isnan(ms)) continue;
        sm += ms;
        rm += modelDisc.RadiusPx;
      }
      sd += s;
      rd += disc.RadiusPx;
      if (p.PositionMm < 0)
        ++intra;
      else
        ++extra;
    }
    propagator.reset();
    // Both sides of the focus are needed because an aberration such as spherical widens the shadow
    // on one side and narrows it on the other; one side alone would read that as a different
    // obstruction.
    if (intra == 0 || extra == 0 || !(rd > 0)) {
      text = "not measured (needs defocused discs >= 20 px with a measurable shadow on both sides of the focus)";
      return false;
    }
    shadowRatio = sd / rd;
    if (!(c > 0)) {
      text = Fmt("obstruction 0 entered; shadow in the discs %s", FormatFloat("0.000", shadowRatio));
      if (shadowRatio > 0.1)
        warning = Fmt("the discs show a central shadow (ratio %s) but no obstruction is entered",
                      FormatFloat("0.00", shadowRatio));
      return true;
    }
    if (!(rm > 0)) {
      text = "not measured (no shadow in the model)";
      return false;
    }
    qm = sm / rm;
    if (scale) {
      // The shadow ratio is not the obstruction itself because diffraction shifts the edges, so
      // the current value is scaled by data over model: 0.30 with data 0.33 and model 0.32 becomes
      // 0.309. The second pass simulates with that value and corrects the remainder.
      c = c * shadowRatio / qm;
      // A value that is not a number is as implausible as one out of range.
      if (!(c >= 0.02 && c <= 0.8 && std::fabs(c - e) <= 0.15)) {
        warning = Fmt("obstruction from the discs %s implausible (entered %s) - entered value used",
                      FormatFloat("0.000", c), FormatFloat("0.000", e));
        text = "measured " + FormatFloat("0.000", c) + ", not used";
        return false;
      }
    }
  }
  if (scale) {
    obstruction = c;
    text = Fmt("central obstruction from the shadows in the discs %s (entered %s; data %s, model %s of the shadow / "
               "disc radius)",
               FormatFloat("0.000", c), FormatFloat("0.000", e), FormatFloat("0.000", shadowRatio),
               FormatFloat("0.000", qm));
    return true;
  }
  // The same step as in scaling but made once and only reported; the obstruction handed back stays
  // the entered one.
  const double estimate = e * shadowRatio / qm;
  text = Fmt("central obstruction entered %s, from the shadows in the discs %s (not used)", FormatFloat("0.000", e),
             FormatFloat("0.000", estimate));
  if (std::fabs(estimate - e) > 0.02)
    warning = Fmt(
        "the shadows in the discs indicate the obstruction %s, entered %s (the joint fit is sensitive to it) - check "
        "the obstruction or use ObstructionFromDiscs=scale",
        FormatFloat("0.000", estimate), FormatFloat("0.000", e));
  return true;
}

// ---- Obstruction offset ---------------------------------------------------

bool ShadowCentreOffset(const TDoubleImage& image, const TDiscMeasurement& disc, double& dx, double& dy) {
  // The result is the shift of the shadow centre from the disc centre as a fraction of the disc
  // radius, in image axes. Seen from a centre that is off by (dx, dy), a circle has the radius R +
  // dx cos + dy sin to first order, so the fitted cosine and sine terms are the shift. Four rounds
  // from the improved centre remove what the first-order form leaves.
  dx = dy = 0;
  const double big = disc.RadiusPx;
  if (!disc.Valid || !(big > 0)) return false;
  // Only the centre of this copy moves. Radius and brightness levels stay those of the disc, so
  // every round searches the same radii at the same half level.
  TDiscMeasurement work = disc;
  TDoubleVector radii, angles;
  for (int iteration = 0; iteration < 4; ++iteration) {
    const int n = InnerEdgeRays(image, work, radii, angles);
    // Stricter than ShadowRadiusPx, since with a wide gap in the rays a shift and a change of
    // radius look alike.
    if (n < 120) return false;
    TDoubleVector sorted(radii.begin(), radii.begin() + n);
    SortValues(sorted, n);
    const double m = sorted[n / 2];
    std::vector<TDoubleVector> a(3, TDoubleVector(3, 0.0));
    TDoubleVector b(3, 0.0);
    int used = 0;
    for (int i = 0; i < n; ++i) {
      // Rays that caught some other edge are left out: with a median of 20 px, radii from 14 to 26
      // px stay in the fit.
      if (!(std::fabs(radii[i] - m) <= 0.3 * m)) continue;
      const double f[3] = {1.0, std::cos(angles[i]), std::sin(angles[i])};
      for (int r = 0; r < 3; ++r) {
        for (int col = 0; col < 3; ++col) a[r][col] += f[r] * f[col];
        b[r] += f[r] * radii[i];
      }
      ++used;
    }
    if (used < 90 || !SolveLinearSystem(a, b)) return false;
    // The solver has replaced the right-hand side b by the solution; b[0] is the mean radius and
    // is not needed.
    work.CentreX += b[1];
    work.CentreY += b[2];
    // A centre that wanders more than 0.3 disc radii from the start has locked on to something
    // other than the shadow.
    if (std::hypot(work.CentreX - disc.CentreX, work.CentreY - disc.CentreY) > 0.3 * big) return false;
  }
  dx = (work.CentreX - disc.CentreX) / big;
  dy = (work.CentreY - disc.CentreY) / big;
  return true;
}

bool ObstructionOffsetFromPlanes(const TPlaneGeometryArray& geometries, const std::vector<TDoubleImage>& images,
                                 double obstruction, double& offsetX, double& offsetY, int& discCount) {
  // An offset in the pupil is the same fraction of the radius in every disc. A sideways shift of
  // fixed size from the wavefront weighs more in small discs and, in pupil axes, changes sign
  // across the focus, so it follows 1/z. The intercept of the line over 1/z therefore keeps the
  // pupil's share alone.
  offsetX = offsetY = 0;
  discCount = 0;
  TDoubleVector w, ox, oy;
  int intra = 0, extra = 0;
  for (std::size_t i = 0; i < geometries.size() && i < images.size(); ++i) {
    const TPlaneGeometry& g = geometries[i];
    if (g.PositionMm == 0 || images[i].Empty()) continue;
    CheckCancel();
    TDiscMeasurement disc;
    double dx = 0, dy = 0;
    if (!MeasuredWithRadius(images[i], obstruction, disc) || !ShadowCentreOffset(images[i], disc, dx, dy)) continue;
    if (g.MirrorX) dx = -dx;
    if (g.MirrorY) dy = -dy;
    const double c = std::cos(g.Rotation), s = std::sin(g.Rotation);
    double px = dx * c - dy * s, py = dx * s + dy * c;
    if (g.PositionMm > 0) {
      // The half turn on the positive side of the focus, which PupilAngle makes by adding pi.
      px = -px;
      py = -py;
      ++extra;
    } else {
      ++intra;
    }
    w.push_back(1 / g.PositionMm);
    ox.push_back(px);
    oy.push_back(py);
  }
  discCount = intra + extra;
  // With planes on both sides, 1/z = 0 lies between the samples and the intercept is interpolated;
  // from one side it would be an extrapolation.
  if (intra == 0 || extra == 0) return false;
  double ax = 0, ay = 0;
  if (!Intercept(w, ox, ax) || !Intercept(w, oy, ay)) return false;
  offsetX = ax;
  offsetY = ay;
  return true;
}

void MeasureObstructionOffset(const TMeasurementPlaneArray& planes, const TPupilModel& pupil,
                              const TDiffractionOptions& options, TPupilModel& newPupil, std::string& text,
                              std::string& warning) {
  // The caller gets the unchanged pupil on every path except the last, where scaling found an
  // offset of at least 2 %.
  newPupil = pupil;
  text.clear();
  warning.clear();
  if (pupil.Obstruction <= 0) return;
  const bool scale = options.ObstructionOffsetFromDiscs == 2;
  TIntArray list;
  TPlaneGeometryArray geometries;
  std::vector<TDoubleImage> images;
  DiscPlaneGeometries(planes, list, geometries, &images);
  double xd = 0, yd = 0;
  int discs = 0;
  if (!ObstructionOffsetFromPlanes(geometries, images, pupil.Obstruction, xd, yd, discs)) {
    text = "not measured (needs defocused discs >= 20 px with a shadow on both sides of the focus)";
    return;
  }
  TPupilModel work = pupil;
  const int passes = scale ? 2 : 1;
  for (int pass = 0; pass < passes; ++pass) {
    CheckCancel();
    // The plan needs the width of the pupil grid, while the final sample count is known only from
    // the plan. A coarse grid supplies the width first and the grid is then built again. The calls
    // pass work as both target and source, so BuildPupilGrid has to read its source before
    // overwriting it.
    BuildPupilGrid(work, work, kMinPupilSamples, 1);
    TPropagationPlan plan;
    std::string reason;
    if (!BuildPropagationPlan(PupilGridWidth(work), pupil.FocalLengthMm, pupil.WavelengthNm, geometries,
                              DiscPropagationOptions(options), plan, reason)) {
      text = "not measured (" + reason + ")";
      return;
    }
    BuildPupilGrid(work, work, plan.PupilSamples, std::max(1, options.PupilEdgeSubsamples));
    TDoubleImage opd;
    RemeasureOpdMap(opd, work, options);
    const std::vector<TDoubleImage> models = SimulateModelDiscs(work, geometries, plan, opd);
    double xm = 0, ym = 0;
    int modelDiscs = 0;
    if (!ObstructionOffsetFromPlanes(geometries, models, pupil.Obstruction, xm, ym, modelDiscs)) {
      text = "not measured (model discs)";
      return;
    }
    // The difference is added to the offset already in the model: data 0.050 against model 0 gives
    // 0.050, and if the second model disc then shows 0.045, the offset becomes 0.055.
    work.ObstructionOffsetX += xd - xm;
    work.ObstructionOffsetY += yd - ym;
    // The offsets are fractions of the pupil radius, so 0.2 is 20 %; a value that is not a number
    // fails this test as well.
    if (!(std::hypot(work.ObstructionOffsetX, work.ObstructionOffsetY) <= 0.2)) {
      text = "implausible, not used";
      warning = "offset of the obstruction from the discs above 20 % of the pupil radius - centred obstruction used";
      return;
    }
  }
  const double a = std::hypot(work.ObstructionOffsetX, work.ObstructionOffsetY);
  const std::string base =
      Fmt("offset of the obstruction %s %% of the pupil radius at %s deg (%d discs)", FormatFloat("0.00", 100 * a),
          FormatFloat("0", std::atan2(work.ObstructionOffsetY, work.ObstructionOffsetX) * kDegPerRad), discs);
  if (!scale) {
    text = base + " (not used)";
    if (a > 0.02) warning = base + ": the joint fit turns it into coma; use ObstructionOffsetFromDiscs=scale";
  } else if (a < 0.02) {
    text = base + ", below 2 % - centred obstruction used";
  } else {
    // Built with the caller's sample count, since the sampling in work was chosen for the plan of
    // the discs.
    BuildPupilGrid(newPupil, work, pupil.Samples, 1);
    text = base + ", used";
  }
}

// ---- Pupil edge shape -----------------------------------------------------

namespace {

constexpr int kEdgeTerms = 9;

void EdgeTermValues(double phi, double f[kEdgeTerms]) {
  // The constant is followed by cosine and sine of the orders 1 to 4, nine terms in all.
  // EdgeHarmonicsOfDisc takes its result by position from index 3 on, so this sequence must not
  // change.
  f[0] = 1.0;
  for (std::size_t order = 1; order <= 4; ++order) {
    f[2 * order - 1] = std::cos(static_cast<double>(order) * phi);
    f[2 * order] = std::sin(static_cast<double>(order) * phi);
  }
}

// Least squares of the edge radius on the nine terms over the points in use.
bool SolveEdgeTerms(const TDoubleVector& phi, const TDoubleVector& radius, const std::vector<bool>& inUse,
                    TDoubleVector& x) {
  // Builds the normal equations; x first holds the right-hand side and after the solver the
  // coefficients.
  std::vector<TDoubleVector> a(kEdgeTerms, TDoubleVector(kEdgeTerms, 0.0));
  x.assign(kEdgeTerms, 0.0);
  double f[kEdgeTerms];
  for (std::size_t i = 0; i < phi.size(); ++i) {
    if (!inUse[i]) continue;
    EdgeTermValues(phi[i], f);
    for (int r = 0; r < kEdgeTerms; ++r) {
      for (int c = 0; c < kEdgeTerms; ++c) a[r][c] += f[r] * f[c];
      x[r] += f[r] * radius[i];
    }
  }
  return SolveLinearSystem(a, x, 1e-12);
}

double EdgeResidual(const TDoubleVector& x, double phi, double radius) {
  double f[kEdgeTerms];
  EdgeTermValues(phi, f);
  double model = 0;
  for (int k = 0; k < kEdgeTerms; ++k) model += x[k] * f[k];
  return radius - model;
}

}  // namespace

bool EdgeHarmonicsOfDisc(const TDoubleImage& image, const TDiscMeasurement& disc, const TPlaneGeometry& geometry,
                         const TDoubleVector& excludedAngles, TDoubleVector& harmonics) {
  // Finds the outer edge on each ray, fits its radius as a function of the pupil angle and returns
  // cosine and sine of the orders 2, 3 and 4 relative to the mean radius. On failure the six
  // values are zero.
  harmonics.assign(6, 0.0);
  const double big = disc.RadiusPx;
  if (!disc.Valid || big <= 0 || disc.Plateau <= disc.Background) return false;
  const double mid = disc.Background + 0.5 * (disc.Plateau - disc.Background);
  TDoubleVector phi, radius;
  for (int i = 0; i < kEdgeRays; ++i) {
    const double theta = i * 2 * kPi / kEdgeRays, c = std::cos(theta), s = std::sin(theta);
    bool havePrevious = false;
    double rp = 0, vp = 0;
    for (int step = 0;; ++step) {
      // The walk goes inwards from 1.4 to 0.6 disc radii, so the first rise through the half level
      // is the outer edge and rings inside the disc are not reached before it.
      const double r = 1.4 * big - 0.25 * step;
      if (!(r >= 0.6 * big)) break;
      double v = 0;
      // A ray may start outside the image and enter it further in, so a failed sample is skipped
      // here, whereas the outward walk of InnerEdgeRays stops.
      if (!RaySample(image, disc.CentreX, disc.CentreY, c, s, r, v)) continue;
      if (havePrevious && v >= mid && vp < mid) {
        // With mid = 50, 30 at 100 px and 80 at 99.75 px put the edge 0.4 of a step inwards, at
        // 99.9 px.
        const double edge = vp < v ? rp - (rp - r) * (mid - vp) / (v - vp) : r;
        const double angle = PupilAngle(geometry, c, s);
        bool excluded = false;
        // Comparing cosines makes the distance independent of full turns, so 359 and 1 degrees
        // count as 2 apart. The limit of 0.15 rad is about 8.6 degrees to each side, with the
        // excluded angles given in pupil axes.
        for (double a : excludedAngles)
          if (std::cos(angle - a) > kDefectCosine) excluded = true;
        if (!excluded) {
          phi.push_back(angle);
          radius.push_back(edge);
        }
        break;
      }
      rp = r;
      vp = v;
      havePrevious = true;
    }
  }
  if (phi.size() < 180) return false;
  std::vector<bool> inUse(phi.size(), true);
  TDoubleVector x;
  if (!SolveEdgeTerms(phi, radius, inUse, x)) return false;
  for (int round = 0; round < 2; ++round) {
    double sum = 0;
    int n = 0;
    for (std::size_t i = 0; i < phi.size(); ++i) {
      if (!inUse[i]) continue;
      const double d = EdgeResidual(x, phi[i], radius[i]);
      sum += d * d;
      ++n;
    }
    // The spread comes from the points of the last fit, less the nine fitted terms. The test below
    // runs over all points, so one rejected earlier can return; the 1e-9 keeps points in use when
    // the fit is practically exact.
    const double sigma = std::sqrt(sum / std::max(1, n - kEdgeTerms));
    for (std::size_t i = 0; i < phi.size(); ++i)
      inUse[i] = std::fabs(EdgeResidual(x, phi[i], radius[i])) <= 3 * sigma + 1e-9;
    if (!SolveEdgeTerms(phi, radius, inUse, x)) return false;
  }
  if (x[0] <= 0) return false;
  // The constant and the first order are skipped: they describe the size and the centring of the
  // disc, not its shape. A mean radius of 100 px with a second-order cosine of 1.5 px gives 0.015.
  for (int k = 0; k < 6; ++k) harmonics[k] = x[k + 3] / x[0];
  return true;
}

bool EdgeHarmonicsVsPosition(const TPlaneGeometryArray& geometries, const std::vector<TDoubleImage>& images,
                             double obstruction, const TDoubleVector& excludedAngles, TDoubleVector& harmonics,
                             int& discCount) {
  // Separates the shape of the pupil from the wavefront's share as ObstructionOffsetFromPlanes
  // does for the offset, with one line over 1/z per coefficient. PupilAngle has already brought
  // the angles of both sides into pupil axes.
  harmonics.assign(6, 0.0);
  discCount = 0;
  TDoubleVector w;
  std::vector<TDoubleVector> h(6);
  int intra = 0, extra = 0;
  for (std::size_t i = 0; i < geometries.size() && i < images.size(); ++i) {
    const TPlaneGeometry& g = geometries[i];
    if (g.PositionMm == 0 || images[i].Empty()) continue;
    CheckCancel();
    TDiscMeasurement disc;
    TDoubleVector one;
    if (!MeasuredWithRadius(images[i], obstruction, disc) ||
        !EdgeHarmonicsOfDisc(images[i], disc, g, excludedAngles, one))
      continue;
    // Added only when both measurements succeeded, so w and the six columns of h stay paired.
    w.push_back(1 / g.PositionMm);
    for (int k = 0; k < 6; ++k) h[k].push_back(one[k]);
    if (g.PositionMm >= 0)
      ++extra;
    else
      ++intra;
  }
  discCount = static_cast<int>(w.size());
  if (intra == 0 || extra == 0) return false;
  // Collected separately so that a failure in a later coefficient leaves harmonics at zero instead
  // of half filled.
  TDoubleVector result(6, 0.0);
  for (int k = 0; k < 6; ++k)
    if (!Intercept(w, h[k], result[k])) return false;
  harmonics = result;
  return true;
}

std::string FormatEdgeHarmonics(const TDoubleVector& harmonics) {
  std::string text;
  for (std::size_t i = 0; i < harmonics.size() / 2; ++i) {
    // Each pair belongs to the order i + 2. An order m repeats m times per turn, so its phase is
    // divided by m: cosine 0 and sine 0.01 at m = 2 read as 1.00 % at 45 degrees.
    const int m = static_cast<int>(i) + 2;
    const double c = harmonics[2 * i], s = harmonics[2 * i + 1];
    if (!text.empty()) text += ", ";
    text += Fmt("m = %d %s %% at %s deg", m, FormatFloat("0.00", 100 * std::hypot(c, s)),
                FormatFloat("0", std::atan2(s, c) * kDegPerRad / m));
  }
  return text;
}

bool MeasurePupilEdgeShape(const TMeasurementPlaneArray& planes, const TPupilModel& pupil,
                           const TDiffractionOptions& options, TDoubleVector& harmonics, std::string& text,
                           std::string& warning) {
  // Stays empty unless scaling finds a plausible shape, even where the function returns true; the
  // caller tests for that before it deforms the pupil.
  harmonics.clear();
  text.clear();
  warning.clear();
  if (!IsOn(options.PupilShapeFromDiscs)) return false;
  const bool scale = options.PupilShapeFromDiscs == 2;
  TIntArray list;
  TPlaneGeometryArray geometries;
  std::vector<TDoubleImage> images;
  DiscPlaneGeometries(planes, list, geometries, &images);
  TDoubleVector data;
  int discs = 0;
  if (!EdgeHarmonicsVsPosition(geometries, images, pupil.Obstruction, options.EdgeDefectAngles, data, discs)) {
    text = "not measured (needs defocused discs >= 20 px on both sides of the focus)";
    return false;
  }
  TDoubleVector h(6, 0.0);
  const int passes = scale ? 2 : 1;
  for (int pass = 0; pass < passes; ++pass) {
    CheckCancel();
    TPupilModel model;
    // A coarse pupil that only supplies the grid width for the plan. It is built in each pass
    // because the deformation h changes between them.
    BuildDeformedPupil(model, pupil.DiameterMm, pupil.Obstruction, pupil.FocalLengthMm, pupil.WavelengthNm,
                       kMinPupilSamples, 1, h, 0, 0);
    TPropagationPlan plan;
    std::string reason;
    if (!BuildPropagationPlan(PupilGridWidth(model), pupil.FocalLengthMm, pupil.WavelengthNm, geometries,
                              DiscPropagationOptions(options), plan, reason)) {
      text = "not measured (" + reason + ")";
      return false;
    }
    BuildDeformedPupil(model, pupil.DiameterMm, pupil.Obstruction, pupil.FocalLengthMm, pupil.WavelengthNm,
                       plan.PupilSamples, std::max(1, options.PupilEdgeSubsamples), h, 0, 0);
    TDoubleImage opd;
    RemeasureOpdMap(opd, model, options);
    const std::vector<TDoubleImage> models = SimulateModelDiscs(model, geometries, plan, opd);
    TDoubleVector m;
    int modelDiscs = 0;
    if (!EdgeHarmonicsVsPosition(geometries, models, pupil.Obstruction, options.EdgeDefectAngles, m, modelDiscs)) {
      text = "not measured (model discs)";
      return false;
    }
    // The first model is circular, so data - m removes the bias of the measurement itself. When
    // scaling, the second pass adds what is still missing: data 0.030 and model 0.002 give 0.028,
    // and a second model of 0.029 then leads to 0.029.
    for (int k = 0; k < 6; ++k) h[k] = (scale ? h[k] : 0.0) + data[k] - m[k];
  }
  // The largest of the three orders as a fraction of the mean radius; the limits below are 1 % for
  // the warning and 10 % for plausibility.
  const double amplitude = std::max({std::hypot(h[0], h[1]), std::hypot(h[2], h[3]), std::hypot(h[4], h[5])});
  if (!scale) {
    text = Fmt("common deformation of the disc edges (%d discs, vs a circular pupil): %s (not used)", discs,
               FormatEdgeHarmonics(h));
    if (amplitude > 0.01)
      warning =
          Fmt("the disc edges share a deformation up to %s %% (shape of the projected pupil: vignetting, stop, tilted "
              "detector or processing) that a circular pupil cannot represent - the joint fit turns it into harmonic "
              "modes (astigmatism, trefoil); use PupilShapeFromDiscs=scale",
              FormatFloat("0.0", 100 * amplitude));
    return true;
  }
  if (!(amplitude > 0.1)) {
    harmonics = h;
    text = Fmt("pupil edge from the %d defocused discs (common edge harmonics, model bias removed): %s", discs,
               FormatEdgeHarmonics(h));
    return true;
  }
  warning = "pupil edge shape from the discs implausible (" + FormatEdgeHarmonics(h) + ") - circular pupil used";
  text = "measured " + FormatEdgeHarmonics(h) + ", not used";
  return false;
}

// ---- The three pupil measurements in order ----------------------------------

void MeasurePupilFromDiscs(const TMeasurementPlaneArray& planes, const TPupilModel& pupil,
                           const TDiffractionOptions& options, TPupilModel& workingPupil,
                           TDiscPupilMeasurement& measured) {
  // The results start as if nothing had been measured: the entered pupil and obstruction and a NaN
  // shadow ratio. A step that is switched off or raises leaves its part at that.
  workingPupil = pupil;
  measured = TDiscPupilMeasurement{};
  measured.MeasuredObstruction = pupil.Obstruction;
  measured.ShadowRatio = kNaN;
  std::string message;

  if (IsOn(options.ObstructionFromDiscs)) {
    ReportProgress("measuring the central obstruction in the discs ...");
    double obstruction = pupil.Obstruction, ratio = kNaN;
    std::string text, warning;
    // The step works on a copy and on local texts, which are taken over only when it finished. An
    // error midway thus cannot leave a half-built pupil in workingPupil, and the next step goes on
    // from the last good one.
    TPupilModel next = workingPupil;
    const bool ran = RunGuarded(
        [&] {
          MeasureObstructionFromDiscs(planes, pupil, options, obstruction, ratio, text, warning);
          // With an unchanged obstruction the grid of the entered pupil is kept as it is and not
          // built again.
          if (options.ObstructionFromDiscs == 2 && !(obstruction == pupil.Obstruction))
            BuildDeformedPupil(next, pupil.DiameterMm, obstruction, pupil.FocalLengthMm, pupil.WavelengthNm,
                               pupil.Samples, 1, pupil.EdgeDeformation, 0, 0);
        },
        message);
    if (ran) {
      measured.MeasuredObstruction = obstruction;
      measured.ShadowRatio = ratio;
      measured.ObstructionText = text;
      measured.ObstructionWarning = warning;
      workingPupil = next;
    } else {
      measured.ObstructionText = "not measured (" + message + ")";
    }
  }

  if (IsOn(options.PupilShapeFromDiscs)) {
    ReportProgress("measuring the shape of the pupil edge in the discs ...");
    TDoubleVector harmonics;
    std::string text, warning;
    TPupilModel next = workingPupil;
    const bool ran = RunGuarded(
        [&] {
          // Runs on workingPupil, so a corrected obstruction already shapes the model discs and
          // the way the data discs are measured.
          const bool ok = MeasurePupilEdgeShape(planes, workingPupil, options, harmonics, text, warning);
          if (ok && options.PupilShapeFromDiscs == 2 && !harmonics.empty())
            BuildDeformedPupil(next, workingPupil.DiameterMm, workingPupil.Obstruction, workingPupil.FocalLengthMm,
                               workingPupil.WavelengthNm, workingPupil.Samples, 1, harmonics, 0, 0);
        },
        message);
    if (ran) {
      measured.EdgeHarmonics = harmonics;
      measured.EdgeShapeText = text;
      measured.EdgeShapeWarning = warning;
      workingPupil = next;
    } else {
      measured.EdgeShapeText = "not measured (" + message + ")";
    }
  }

  // Asks the working pupil, not the entered one, and comes last so that its model discs carry the
  // corrected obstruction and edge shape.
  if (IsOn(options.ObstructionOffsetFromDiscs) && !(workingPupil.Obstruction <= 0)) {
    ReportProgress("measuring the offset of the obstruction in the discs ...");
    // Needs no starting value, as MeasureObstructionOffset copies the given pupil into it first.
    TPupilModel next;
    std::string text, warning;
    const bool ran =
        RunGuarded([&] { MeasureObstructionOffset(planes, workingPupil, options, next, text, warning); }, message);
    if (ran) {
      measured.OffsetText = text;
      measured.OffsetWarning = warning;
      workingPupil = next;
    } else {
      measured.OffsetText = "not measured (" + message + ")";
    }
  }
}
