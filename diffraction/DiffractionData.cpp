/*
 * Prepares the inputs of a multi-plane reconstruction: it gives planes and options their defaults,
 * decides whether a set of planes can be fitted, and samples the telescope pupil on a square grid.
 * The checks gather their findings as text, where an empty error list means acceptance. A plane
 * starts without a position or pixel pitch and is refused until both are set; the sign of its
 * position then decides which side of the focus it counts for. The pupil builders, the amplitude
 * factors and the Zernike maps place cell centres by the same rule, in units of the nominal
 * radius, and must keep doing so to stay aligned.
 */
#include "diffraction/DiffractionData.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"
#include "imaging/WorkerPool.h"
#include "roddier/RoddierZernike.h"

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int kMinPlaneSide = 16;
constexpr int kMinValidPixels = 64;
}  // namespace

void AppendNote(std::string& text, const std::string& msg) {
  // An empty message adds nothing, so an empty text can stand for "no problem" in the checks
  // below.
  if (msg.empty()) return;
  if (!text.empty()) text += "; ";
  text += msg;
}

bool IsFiniteValue(double x) { return std::isfinite(x); }

void InitMeasurementPlane(TMeasurementPlane& plane, const std::string& name) {
  // Resetting the whole record also drops an old image and mask. The pitch stays 0, which
  // CheckMeasurementPlane rejects until the caller sets it.
  plane = TMeasurementPlane{};
  plane.Name = name;
  plane.Enabled = true;
  plane.PositionKnown = false;
  plane.PositionMm = kNaN;
  plane.PositionSigmaMm = 0.0;
  plane.PositionSource = TPlanePositionSource::ppsUnknown;
  plane.CenterX = kNaN;
  plane.CenterY = kNaN;
  plane.Weight = 1.0;
}

void SetPlanePosition(TMeasurementPlane& plane, double z, TPlanePositionSource source, double sigma) {
  // Tested before the first assignment, so a rejected call leaves the plane as it was.
  if (source == TPlanePositionSource::ppsUnknown) RaiseError("A known plane position needs a position source.");
  plane.PositionKnown = true;
  plane.PositionMm = (z == 0.0) ? 0.0 : z;  // -0 becomes +0
  plane.PositionSource = source;
  plane.PositionSigmaMm = sigma;
}

int PlaneKind(const TMeasurementPlane& plane) {
  // NaN compares false with both < 0 and == 0, so without this test it would be taken for an
  // extra-focal plane.
  if (!plane.PositionKnown || !std::isfinite(plane.PositionMm)) return 0;
  if (plane.PositionMm < 0) return 1;
  // The comparison is exact: z = 1e-7 mm counts as extra-focal, although SamePosition treats it as
  // equal to 0.
  if (plane.PositionMm == 0) return 2;
  return 3;
}

std::string PlaneKindText(int kind) {
  switch (kind) {
    case 1: return "intra";
    case 2: return "focus";
    case 3: return "extra";
    default: return "unknown";
  }
}

std::string PositionSourceText(TPlanePositionSource source) {
  switch (source) {
    case TPlanePositionSource::ppsExplicit: return "explicit";
    case TPlanePositionSource::ppsFocuser: return "focuser";
    case TPlanePositionSource::ppsLegacy: return "migrated INTRA/EXTRA";
    case TPlanePositionSource::ppsDiscEstimate: return "disc estimate";
    default: return "unknown";
  }
}

std::string PlanePositionText(const TMeasurementPlane& plane) {
  const int kind = PlaneKind(plane);
  if (kind == 0) return "z unknown";
  // The format has separate sections for positive, negative and zero, so a plus sign is shown but
  // zero has none. An intra-focal plane reads, for example, "z = -1.2500 mm (intra, explicit,
  // sigma 0.0100 mm)".
  std::string s = "z = " + FormatFloat("+0.0000;-0.0000;0.0000", plane.PositionMm) + " mm (" + PlaneKindText(kind) +
                  ", " + PositionSourceText(plane.PositionSource);
  if (plane.PositionSigmaMm > 0) s += ", sigma " + FormatFloat("0.0000", plane.PositionSigmaMm) + " mm";
  return s + ")";
}

// The tolerance of 1e-6 mm is one nanometre; NaN matches nothing, not even itself.
bool SamePosition(double z1, double z2) { return std::fabs(z1 - z2) <= 1e-6; }

namespace {
// Whether enabled plane i of known kind repeats the position of an earlier one.
bool RepeatsEarlierPosition(const TMeasurementPlaneArray& planes, std::size_t i) {
  // Disabled planes and planes of unknown position are passed over, so they cannot turn a later
  // plane into a repeat. The caller checks plane i itself.
  for (std::size_t k = 0; k < i; ++k)
    if (planes[k].Enabled && PlaneKind(planes[k]) != 0 && SamePosition(planes[k].PositionMm, planes[i].PositionMm))
      return true;
  return false;
}
}  // namespace

// Counts the planes that match no earlier one. Earlier repeats are compared as well, so close
// positions can chain: 0, 0.8e-6 and 1.6e-6 mm count as one position, because the third matches
// the second.
int DistinctPositionCount(const TMeasurementPlaneArray& planes) {
  int count = 0;
  for (std::size_t i = 0; i < planes.size(); ++i)
    if (planes[i].Enabled && PlaneKind(planes[i]) != 0 && !RepeatsEarlierPosition(planes, i)) ++count;
  return count;
}

int ValidPixelCount(const TMeasurementPlane& plane) {
  // The image size is used only without a mask. Otherwise mask entries are counted, so the result
  // describes the image only if both have the same size.
  if (plane.ValidMask.Empty()) return ImageWidth(plane.Image) * ImageHeight(plane.Image);
  int count = 0;
  for (auto v : plane.ValidMask.Flat())
    if (v != 0) ++count;
  return count;
}

// Gathers the problems in one pass instead of stopping at the first, so the user can correct them
// together. An empty result means the plane is usable.
std::string CheckMeasurementPlane(const TMeasurementPlane& plane) {
  std::string msg;
  const int w = ImageWidth(plane.Image);
  const int h = ImageHeight(plane.Image);
  if (w < kMinPlaneSide || h < kMinPlaneSide) {
    AppendNote(msg, Fmt("image %d x %d px is smaller than %d x %d", w, h, kMinPlaneSide, kMinPlaneSide));
  } else {
    // Rows share one buffer, so an image is always rectangular; only the mask
    // can disagree with it.
    if (!plane.ValidMask.Empty() && (ImageHeight(plane.ValidMask) != h || ImageWidth(plane.ValidMask) != w))
      AppendNote(msg, "valid-pixel mask does not match the image size");
    // Counting waits until the mask is known to fit the image. Without a mask the smallest
    // accepted image, 16 x 16, has 256 pixels and passes the limit of 64.
    if (msg.empty()) {
      const int valid = ValidPixelCount(plane);
      if (valid < kMinValidPixels)
        AppendNote(msg, Fmt("only %d valid pixels (at least %d needed)", valid, kMinValidPixels));
    }
  }
  if (!plane.PositionKnown)
    AppendNote(msg, "axial position unknown (enter the signed position z; 0 = focus)");
  else if (!std::isfinite(plane.PositionMm))
    AppendNote(msg, "axial position is not a finite number");
  if (!std::isfinite(plane.PositionSigmaMm) || plane.PositionSigmaMm < 0)
    AppendNote(msg, "position uncertainty must be finite and >= 0");
  // SetPlanePosition cannot produce this state; it arises when the fields are filled directly.
  if (plane.PositionKnown && plane.PositionSource == TPlanePositionSource::ppsUnknown)
    AppendNote(msg, "known position without a source");
  if (!std::isfinite(plane.PitchXUm) || plane.PitchXUm <= 0 || !std::isfinite(plane.PitchYUm) || plane.PitchYUm <= 0)
    AppendNote(msg, "pixel pitch must be positive");
  if (!std::isfinite(plane.Rotation)) AppendNote(msg, "detector rotation is not finite");
  // Zero passes because it stands for "unknown"; NaN and infinity fail through the finiteness
  // test.
  auto badCount = [](double v) { return !std::isfinite(v) || v < 0; };
  if (badCount(plane.Exposure) || badCount(plane.Gain) || badCount(plane.ReadNoise))
    AppendNote(msg, "exposure, gain and read noise must be finite and >= 0 (0 = unknown)");
  if (badCount(plane.Saturation)) AppendNote(msg, "saturation level must be finite and >= 0 (0 = unknown)");
  if (!std::isfinite(plane.Weight) || plane.Weight <= 0)
    AppendNote(msg, "user weight must be positive (disable the plane instead)");
  if (badCount(plane.WavelengthNm)) AppendNote(msg, "wavelength must be finite and >= 0 (0 = instrument wavelength)");
  return msg;
}

std::string PlaneLabel(const TMeasurementPlaneArray& planes, int index) {
  // The index counts from 0, the label from 1. An index outside the array still gives a label,
  // just without a name.
  std::string s = Fmt("plane %d", index + 1);
  if (index < 0 || index >= static_cast<int>(planes.size())) return s;
  const TMeasurementPlane& p = planes[static_cast<std::size_t>(index)];
  if (!p.Name.empty()) return s + " \"" + p.Name + "\"";
  if (!p.FileName.empty()) {
    // Windows-written names use backslashes as folder separators.
    std::string name = p.FileName;
    // Searching for both separators finds the last folder break in either style; a name without
    // one is kept whole.
    const auto cut = name.find_last_of("/\\");
    if (cut != std::string::npos) name = name.substr(cut + 1);
    return s + " \"" + name + "\"";
  }
  return s;
}

// Errors block the fit and decide the result, while warnings only inform. Both texts are replaced,
// not extended.
bool CheckMeasurementPlanes(const TMeasurementPlaneArray& planes, std::string& errors, std::string& warnings) {
  errors.clear();
  warnings.clear();
  int disabled = 0, enabled = 0, intra = 0, focus = 0, extra = 0;
  for (std::size_t i = 0; i < planes.size(); ++i) {
    const TMeasurementPlane& p = planes[i];
    if (!p.Enabled) {
      ++disabled;
      continue;
    }
    ++enabled;
    const std::string problems = CheckMeasurementPlane(p);
    if (!problems.empty()) {
      AppendNote(errors, PlaneLabel(planes, static_cast<int>(i)) + ": " + problems);
      // A faulty plane still counts as enabled, so it does not also cause the complaint about too
      // few planes, but it is left out of the count per side.
      continue;
    }
    switch (PlaneKind(p)) {
      case 1: ++intra; break;
      case 2: ++focus; break;
      case 3: ++extra; break;
      default: break;
    }
  }
  if (disabled > 0) AppendNote(warnings, Fmt("%d disabled plane(s) ignored", disabled));
  if (enabled < 2) AppendNote(errors, Fmt("at least two enabled planes are required (%d enabled)", enabled));
  const int distinct = DistinctPositionCount(planes);
  // Reported only when there is no other error, because a plane with a missing position would
  // lower the count and hide the real cause.
  if (enabled >= 2 && distinct < 2 && errors.empty())
    AppendNote(errors, Fmt("at least two different axial positions are required (%d planes, %d position); repeated "
                           "images of one position add no axial diversity",
                           enabled, distinct));
  // For positions -2, -2 and 2 mm there are two distinct positions and one repeat, which is
  // allowed but reported.
  int repeats = 0;
  for (std::size_t i = 0; i < planes.size(); ++i)
    if (planes[i].Enabled && PlaneKind(planes[i]) != 0 && RepeatsEarlierPosition(planes, i)) ++repeats;
  if (repeats > 0)
    AppendNote(warnings, Fmt("%d plane(s) repeat an already used position (no new axial diversity)", repeats));
  // One plane at the focus is enough to suppress this warning, even if the others lie on a single
  // side.
  if (errors.empty() && focus == 0 && (intra == 0 || extra == 0))
    AppendNote(warnings, "all planes on one side of the focus (allowed; check the sign of the positions)");
  return errors.empty();
}

void DefaultDiffractionOptions(TDiffractionOptions& o) {
  // Options not assigned below keep the defaults of the record: automatic start, no given
  // coefficients or shifts, and the optional passes switched off.
  o = TDiffractionOptions{};
  o.Order = 8;
  // Each plane at its true distance f + z: the focal scale treats INTRA and
  // EXTRA as mirror images, which they are not, and reads the spherical terms
  // wrong by an amount that grows with the defocus in waves times dz / f.
  o.Propagation = 1;
  o.PixelSubsamples = 4;
  o.MinPad = 4;
  o.PupilEdgeSubsamples = 8;
  o.MaxIterations = 60;
  o.FitShifts = true;
  o.UserWeights = true;
  o.Variance = TDiffractionVarianceModel::dvmBackground;
  o.FitBackground = true;
  o.EstimateGain = true;
  o.OutputRadiusPx = 100;
  o.DiscScale = 1;
  o.ObstructionFromDiscs = 1;
  o.PupilShapeFromDiscs = 1;
  o.ObstructionOffsetFromDiscs = 1;
  o.AmplitudeOrder = 4;
  o.RemoveTilt = true;
  o.RemoveDefocus = true;
}

// ---- Pupil model ----------------------------------------------------------

namespace {

void CheckPupilArguments(double diameterMm, double obstruction, int n) {
  // Keeps the later divisions by n well defined. Focal length and wavelength are not tested here
  // but in CheckPupilModel.
  if (n < kMinPupilSamples) RaiseError(Fmt("Pupil grid needs at least %d samples across.", kMinPupilSamples));
  if (!std::isfinite(diameterMm) || diameterMm <= 0 || !std::isfinite(obstruction) || obstruction < 0 ||
      obstruction >= 0.95)
    RaiseError("Invalid pupil diameter or obstruction.");
}

void StartPupil(TPupilModel& r, double diameterMm, double obstruction, double focalLengthMm, double wavelengthNm, int n,
                double scale) {
  // Clears the edge shape, obstruction offset and amplitude terms too, so callers must set them
  // after this step.
  r = TPupilModel{};
  r.Samples = n;
  r.DiameterMm = diameterMm;
  r.Obstruction = obstruction;
  r.FocalLengthMm = focalLengthMm;
  r.WavelengthNm = wavelengthNm;
  r.Scale = scale;
  // The grid spans the diameter times the scale: 200 mm at scale 1 on 100 samples gives cells of 2
  // mm.
  r.StepMm = diameterMm * scale / n;
  r.Mask.Assign(n, n, 0);
  r.Amplitude.Assign(n, n, 0.0);
}

// The coordinates are in units of the nominal radius. The outer edge is measured from the grid
// centre, the obstruction from its own shifted centre.
bool InsideDeformedPupil(const TPupilModel& p, double x, double y) {
  if (std::sqrt(x * x + y * y) > PupilEdgeRadius(p.EdgeDeformation, std::atan2(y, x))) return false;
  const double dx = x - p.ObstructionOffsetX, dy = y - p.ObstructionOffsetY;
  return std::sqrt(dx * dx + dy * dy) >= p.Obstruction;
}

}  // namespace

void BuildCircularPupil(TPupilModel& r, double diameterMm, double obstruction, double focalLengthMm,
                        double wavelengthNm, int n, int edgeSubsamples) {
  CheckPupilArguments(diameterMm, obstruction, n);
  StartPupil(r, diameterMm, obstruction, focalLengthMm, wavelengthNm, n, 1.0);
  // c is the centre in index units. For n = 16 it is 7.5, between two cells, and the cell centres
  // run from -0.9375 to 0.9375 with the outer cell borders at -1 and 1.
  const double c = (n - 1) / 2.0, half = n / 2.0;
  // A cell is 2 / n wide and its half diagonal is about 1.414 / n, so a band of 1.5 / n around an
  // edge takes in the cells that the edge cuts.
  const double h = 1.5 / n, eps = obstruction, eps2 = eps * eps;
  const int s = edgeSubsamples;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      const double x = (j - c) / half, y = (i - c) / half;
      const double rho2 = x * x + y * y, rho = std::sqrt(rho2);
      const bool nearEdge = std::fabs(rho - 1) <= h || (eps > 0 && std::fabs(rho - eps) <= h);
      if (s > 1 && nearEdge) {
        int count = 0;
        for (int k = 0; k < s; ++k) {
          // Sub-samples sit at the centres of s x s sub-cells. With s = 8 the offsets run from
          // -0.4375 to 0.4375 of a cell, symmetric about its centre.
          const double ys = ((i + (k + 0.5) / s - 0.5) - c) / half;
          for (int l = 0; l < s; ++l) {
            const double xs = ((j + (l + 0.5) / s - 0.5) - c) / half;
            const double r2 = xs * xs + ys * ys;
            if (r2 >= eps2 && r2 <= 1) ++count;
          }
        }
        // A cell with no sub-sample inside stays out of the mask. With 40 of 64 inside it joins
        // with amplitude 0.625.
        if (count > 0) {
          r.Mask[i][j] = 1;
          r.Amplitude[i][j] = static_cast<double>(count) / (s * s);
        }
      } else if (rho2 >= eps2 && rho2 <= 1) {
        r.Mask[i][j] = 1;
        r.Amplitude[i][j] = 1.0;
      }
    }
  }
}

void BuildDeformedPupil(TPupilModel& r, double diameterMm, double obstruction, double focalLengthMm,
                        double wavelengthNm, int n, int edgeSubsamples, const TDoubleVector& edgeDeformation,
                        double offsetX, double offsetY) {
  // Fewer than two values hold no complete cos/sin pair, so without an offset the pupil is a plain
  // circle at scale 1.
  if (edgeDeformation.size() < 2 && offsetX == 0 && offsetY == 0) {
    BuildCircularPupil(r, diameterMm, obstruction, focalLengthMm, wavelengthNm, n, edgeSubsamples);
    return;
  }
  CheckPupilArguments(diameterMm, obstruction, n);
  // The sum of the harmonic amplitudes bounds how far the edge can rise above radius 1, whatever
  // the phases. A single pair (0.03, 0.04) gives 0.05 and so a scale of 1.06, which leaves a
  // margin of 0.01 around the edge.
  double e = 0;
  for (std::size_t k = 0; k + 1 < edgeDeformation.size(); k += 2)
    e += std::sqrt(edgeDeformation[k] * edgeDeformation[k] + edgeDeformation[k + 1] * edgeDeformation[k + 1]);
  // The negated comparison also rejects a NaN among the deformation pairs.
  if (!(e <= 0.2)) RaiseError("Pupil boundary deformation above 20 %.");
  StartPupil(r, diameterMm, obstruction, focalLengthMm, wavelengthNm, n, 1.0 + e + 0.01);
  // InsideDeformedPupil reads the shape from r, so these fields must be set before the loop.
  // StartPupil has already cleared r, so edgeDeformation must not refer to r's own vector.
  r.EdgeDeformation = edgeDeformation;
  r.ObstructionOffsetX = offsetX;
  r.ObstructionOffsetY = offsetY;
  // w is the cell width in nominal radii. The edge band of 1.5 cells is wider than for the circle,
  // which leaves room for an edge radius that changes with the angle.
  const double c = (n - 1) / 2.0, w = r.Scale / (n / 2.0), big = 1.5 * w, eps = obstruction;
  const int s = std::max(edgeSubsamples, 1);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      const double x = w * (j - c), y = w * (i - c);
      const double rho = std::sqrt(x * x + y * y), theta = std::atan2(y, x);
      const double dOx = x - offsetX, dOy = y - offsetY;
      const bool nearEdge = std::fabs(rho - PupilEdgeRadius(edgeDeformation, theta)) <= big ||
                            (eps > 0 && std::fabs(std::sqrt(dOx * dOx + dOy * dOy) - eps) <= big);
      if (s > 1 && nearEdge) {
        int count = 0;
        for (int k = 0; k < s; ++k) {
          const double ys = w * (i + (k + 0.5) / s - 0.5 - c);
          for (int l = 0; l < s; ++l)
            if (InsideDeformedPupil(r, w * (j + (l + 0.5) / s - 0.5 - c), ys)) ++count;
        }
        if (count > 0) {
          r.Mask[i][j] = 1;
          r.Amplitude[i][j] = static_cast<double>(count) / (s * s);
        }
      } else if (InsideDeformedPupil(r, x, y)) {
        r.Mask[i][j] = 1;
        r.Amplitude[i][j] = 1.0;
      }
    }
  }
}

void BuildPupilGrid(TPupilModel& r, const TPupilModel& pupil, int n, int edgeSubsamples) {
  // Copies first: the result may be the pupil itself.
  const TPupilModel src = pupil;
  // Rebuilds the same aperture at a new sample count. The amplitude terms are lost in the rebuild
  // and are restored from the copy below.
  BuildDeformedPupil(r, src.DiameterMm, src.Obstruction, src.FocalLengthMm, src.WavelengthNm, n, edgeSubsamples,
                     src.EdgeDeformation, src.ObstructionOffsetX, src.ObstructionOffsetY);
  if (src.LogAmplitudeCoefficients.empty()) return;
  r.LogAmplitudeN = src.LogAmplitudeN;
  r.LogAmplitudeM = src.LogAmplitudeM;
  r.LogAmplitudeCoefficients = src.LogAmplitudeCoefficients;
  // Lists of unequal length are read only up to the shortest.
  const std::size_t terms =
      std::min({r.LogAmplitudeN.size(), r.LogAmplitudeM.size(), r.LogAmplitudeCoefficients.size()});
  const double c = (n - 1) / 2.0, half = n / 2.0;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      if (r.Mask[i][j] == 0) continue;
      const double x = r.Scale * (j - c) / half, y = r.Scale * (i - c) / half;
      const double rho = std::sqrt(x * x + y * y), theta = std::atan2(y, x);
      double sum = 0;
      for (std::size_t k = 0; k < terms; ++k)
        sum += r.LogAmplitudeCoefficients[k] * ZernikeTerm(r.LogAmplitudeN[k], r.LogAmplitudeM[k], rho, theta);
      // The exponential keeps the factor positive, and multiplying preserves the area fraction of
      // edge cells. A sum of 0 changes nothing, 0.1 raises the amplitude by about 10.5 %.
      r.Amplitude[i][j] *= std::exp(sum);
    }
  }
}

double PupilEdgeRadius(const TDoubleVector& d, double theta) {
  double r = 1.0;
  for (std::size_t k = 0; k + 1 < d.size(); k += 2) {
    // The harmonics start at 2, so the first pair makes the edge elliptical and the second
    // three-lobed; an unpaired last value is ignored. With d = (0.02, 0) the radius is 1.02 at 0
    // degrees and 0.98 at 90 degrees.
    const std::size_t harmonic = k / 2 + 2;
    const double order = static_cast<double>(harmonic);
    r += d[k] * std::cos(order * theta) + d[k + 1] * std::sin(order * theta);
  }
  return r;
}

double ZernikeTerm(int n, int m, double rho, double theta) {
  const int am = std::abs(m);
  const double radial = RadialZernikeRecurrence(n, am, rho);
  // The factor differs because cos and sin halve the mean square: n = 2 gets sqrt(3) for m = 0 and
  // sqrt(6) otherwise. A positive m selects the cosine, a negative one the sine.
  if (m == 0) return std::sqrt(n + 1.0) * radial;
  const double norm = std::sqrt(2.0 * (n + 1)) * radial;
  return m > 0 ? norm * std::cos(am * theta) : norm * std::sin(am * theta);
}

void ZernikeMapOnPupil(TDoubleImage& map, const TPupilModel& pupil, const TIntArray& nList, const TIntArray& mList,
                       const TDoubleVector& coefficients) {
  if (nList.size() != mList.size() || nList.size() != coefficients.size())
    RaiseError("Zernike map: the mode and coefficient lists differ in length.");
  const int n = pupil.Samples;
  map.Assign(n, n, 0.0);
  if (n <= 0) return;
  // A scale below 1, such as the 0 of a record that was never built, is treated as the nominal
  // pupil width.
  const double s = std::max(pupil.Scale, 1.0), c = (n - 1) / 2.0, half = n / 2.0;
  // Rows can run in parallel without locks because each one writes only its own part of the map
  // and the inputs are only read.
  ParallelFor(n, [&](int i) {
    double* row = map[i];
    for (int j = 0; j < n; ++j) {
      // The size test lets a mask smaller than the grid pass; cells outside it or outside the
      // aperture keep the value 0.
      if (i >= ImageHeight(pupil.Mask) || j >= ImageWidth(pupil.Mask) || pupil.Mask[i][j] == 0) continue;
      const double x = s * (j - c) / half, y = s * (i - c) / half;
      const double rho = std::sqrt(x * x + y * y), theta = std::atan2(y, x);
      double sum = 0;
      for (std::size_t k = 0; k < nList.size(); ++k)
        if (coefficients[k] != 0) sum += coefficients[k] * ZernikeTerm(nList[k], mList[k], rho, theta);
      row[j] = sum;
    }
  });
}

double PupilGridWidth(const TPupilModel& pupil) {
  // A scale that was never set means a grid exactly as wide as the pupil.
  return pupil.Scale <= 0 ? pupil.DiameterMm : pupil.DiameterMm * pupil.Scale;
}

// Cells cut by an edge count in full here, however small their amplitude.
int PupilSampleCount(const TPupilModel& pupil) {
  int count = 0;
  for (auto v : pupil.Mask.Flat())
    if (v != 0) ++count;
  return count;
}

bool CheckPupilModel(const TPupilModel& p, std::string& problems) {
  problems.clear();
  const int n = p.Samples;
  if (n >= kMinPupilSamples) {
    // The sizes are compared only once the grid itself is large enough, so a model that was never
    // built gets one message about its grid instead of several.
    if (ImageHeight(p.Mask) != n || ImageHeight(p.Amplitude) != n || ImageWidth(p.Amplitude) != n)
      AppendNote(problems, "pupil mask / amplitude do not match the pupil grid");
    else if (ImageWidth(p.Mask) != n)
      AppendNote(problems, "pupil mask is not square");
  } else {
    AppendNote(problems, Fmt("pupil grid needs at least %d samples across", kMinPupilSamples));
  }
  if (!std::isfinite(p.DiameterMm) || p.DiameterMm <= 0) AppendNote(problems, "pupil diameter must be positive");
  if (!std::isfinite(p.StepMm) || p.StepMm <= 0) AppendNote(problems, "pupil sample pitch must be positive");
  if (!std::isfinite(p.FocalLengthMm) || p.FocalLengthMm <= 0)
    AppendNote(problems, "reference focal length must be positive");
  if (!std::isfinite(p.WavelengthNm) || p.WavelengthNm <= 0) AppendNote(problems, "wavelength must be positive");
  // Counted last, because the number means something only when the mask has the size of the grid.
  if (problems.empty() && PupilSampleCount(p) < 64)
    AppendNote(problems, "pupil has too few samples inside the aperture");
  return problems.empty();
}
