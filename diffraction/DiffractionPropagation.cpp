/*
 * Computes the image that a pupil wavefront forms on each detector plane by a zero-padded FFT, and
 * the matching adjoint that turns an image derivative into gradients for the wavefront, the plane
 * centres and, on request, the pupil amplitude. BuildPropagationPlan first chooses one pupil grid
 * and one FFT grid for all planes, and the propagator then lists the lit pupil points and builds
 * the tables that read the FFT grid at pixel sub-samples. On the CPU a simulation with keep leaves
 * its field in the plane's workspace, and the adjoint uses it up. With a spectral band every plane
 * is repeated per wavelength, sample s of plane j having index s * planes + j. A GPU context, when
 * there is one, takes over the same steps, and a failure in it drops the propagator back to the
 * CPU.
 */
#include "diffraction/DiffractionPropagation.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "compute/DiffractionGpuBackend.h"
#include "imaging/EnvSettings.h"
#include "imaging/FftService.h"
#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"
#include "imaging/WorkerPool.h"

namespace {
constexpr double kTwoPi = 6.283185307179586476925286766559;
const char* const kNotTogether = "Propagator: the planes run together only on the CPU with one wavelength";
}  // namespace

// ---- Propagation plan -----------------------------------------------------

void DefaultPropagationOptions(TPropagationOptions& o) {
  o = TPropagationOptions{};
  o.Padding = 4;
  o.FftLimit = 4096;
  o.PixelSubsamples = 2;
  o.CoverageMargin = 1.1;
  o.FftSamplesPerPixel = 2.0;
  // Read from the environment at each call, so a change takes effect with the next set of default
  // options.
  o.PowerOfTwoFft = EnvString("RODDIER_MP_FFT") == "pow2";
}

void PlaneGeometryFromPlane(TPlaneGeometry& g, const TMeasurementPlane& p) {
  g = TPlaneGeometry{};
  g.Width = ImageWidth(p.Image);
  g.Height = ImageHeight(p.Image);
  g.PitchXUm = p.PitchXUm;
  g.PitchYUm = p.PitchYUm;
  g.Rotation = p.Rotation;
  g.MirrorX = p.MirrorX;
  g.MirrorY = p.MirrorY;
  g.PositionMm = p.PositionMm;
  g.WavelengthNm = p.WavelengthNm;
  // A centre that is not finite means the middle of the image. Pixel indices sit at pixel centres,
  // so a width of 101 gives 50.
  g.CenterX = std::isfinite(p.CenterX) ? p.CenterX : (g.Width - 1) * 0.5;
  g.CenterY = std::isfinite(p.CenterY) ? p.CenterY : (g.Height - 1) * 0.5;
}

// Mode 1 measures from the pupil to the plane itself, any other mode to the focus: f = 1000 and z
// = -10 give 990 or 1000 mm.
double PropagationDistance(int mode, double f, double z) { return mode == 1 ? f + z : f; }

// Turns an offset from the plane's centre into focal coordinates, mirroring first and rotating
// afterwards. TSubsampleLocator repeats this order and the centre derivatives in AdjointCpu and
// GpuPlaneGeometry are built on it, so they have to change together.
void DetectorToFocal(const TPlaneGeometry& g, double dx, double dy, double& x, double& y) {
  if (g.MirrorX) dx = -dx;
  if (g.MirrorY) dy = -dy;
  if (g.Rotation != 0) {
    const double c = std::cos(g.Rotation), s = std::sin(g.Rotation);
    x = dx * c - dy * s;
    y = dx * s + dy * c;
  } else {
    x = dx;
    y = dy;
  }
}

double DetectorSpan(const TPlaneGeometry& g, double r) {
  // The box starts as the disc of radius r around the axis and grows to take in the detector
  // corners, so it covers whichever reaches further.
  double minX = -r, maxX = r, minY = -r, maxY = r;
  // Corners lie on the outer pixel edges, half a pixel beyond the first and last centres. For 100
  // x 100 pixels of 5 um, centred, the span is 500 um; a disc of radius 300 um raises it to 600.
  const double cornersX[2] = {-0.5, g.Width - 0.5};
  const double cornersY[2] = {-0.5, g.Height - 0.5};
  for (double cy : cornersY)
    for (double cx : cornersX) {
      double x, y;
      DetectorToFocal(g, (cx - g.CenterX) * g.PitchXUm, (cy - g.CenterY) * g.PitchYUm, x, y);
      minX = std::min(minX, x);
      maxX = std::max(maxX, x);
      minY = std::min(minY, y);
      maxY = std::max(maxY, y);
    }
  return std::max(maxX - minX, maxY - minY);
}

bool IsEvenSmooth235(int n) {
  if (n < 2 || n % 2 != 0) return false;
  // Divides out the allowed factors and looks at what is left: 96 ends at 1 and passes, 98 ends at
  // 49 and fails.
  for (int p : {2, 3, 5})
    while (n % p == 0) n /= p;
  return n == 1;
}

void ExpandSpectralPlanes(TPlaneGeometryArray& result, const TPlaneGeometryArray& planes, double referenceNm,
                          double bandNm, int count) {
  // A copy: the result may be the array the planes are read from.
  const TPlaneGeometryArray src = planes;  // NOLINT(performance-unnecessary-copy-initialization)
  result.clear();
  const int n = static_cast<int>(src.size());
  // The sample index is the outer loop: first all planes at their own wavelength, then all at the
  // next one. The propagator's s * n + plane indexing depends on this order.
  result.reserve(static_cast<std::size_t>(std::max(count, 0)) * static_cast<std::size_t>(n));
  for (int s = 0; s < count; ++s)
    for (int j = 0; j < n; ++j) {
      TPlaneGeometry g = src[static_cast<std::size_t>(j)];
      if (s >= 1) {
        const double lambda = g.WavelengthNm > 0 ? g.WavelengthNm : referenceNm;
        const double sign = (s % 2 == 1) ? 1.0 : -1.0;
        const int step = (s + 1) / 2;  // 1, 1, 2, 2, ...: each step on both sides
        // The samples are bandNm / count apart. For 550 nm, a band of 50 nm and 5 samples the
        // order is 550, 560, 540, 570, 530, so sample 0 is the centre of the band.
        g.WavelengthNm = lambda + sign * bandNm * step / count;
      }
      result.push_back(g);
    }
}

// Sizes the pupil grid from the field to be covered, then the FFT grid from the padding and the
// detector sampling, and last checks the defocus phase at the pupil edge. On false the reason is
// set and the plan may be half filled, so it is usable after true alone.
bool BuildPropagationPlan(double a, double f, double lambda0, const TPlaneGeometryArray& planes,
                          const TPropagationOptions& options, TPropagationPlan& plan, std::string& reason) {
  plan = TPropagationPlan{};
  reason.clear();
  if (planes.empty()) {
    reason = "no planes";
    return false;
  }
  if (options.BandSamples > 1 && options.BandNm > 0) {
    // An odd count puts as many samples above the centre wavelength as below it; a width of the
    // wavelength or more could drive a sample towards zero.
    if (options.BandSamples % 2 == 0 || !(options.BandNm < lambda0)) {
      reason = "spectral band: odd number of samples and a width below the wavelength needed";
      return false;
    }
    TPlaneGeometryArray expanded;
    ExpandSpectralPlanes(expanded, planes, lambda0, options.BandNm, options.BandSamples);
    // With the count set to 1 the nested call takes the single-wavelength path, where the expanded
    // planes are treated as independent ones.
    TPropagationOptions mono = options;
    mono.BandSamples = 1;
    if (!BuildPropagationPlan(a, f, lambda0, expanded, mono, plan, reason)) return false;
    // The nested call starts from an empty plan, so the band is entered after it. The per-plane
    // arrays now hold planes times samples entries, which the propagator's constructor checks
    // against the same expansion.
    plan.BandNm = options.BandNm;
    plan.BandSamples = options.BandSamples;
    plan.Description += "\r\n" + Fmt("  spectral band %s nm, %d wavelengths per plane",
                                     FormatFloat("0.#", options.BandNm), options.BandSamples);
    return true;
  }
  if (!(std::isfinite(a) && a > 0 && std::isfinite(f) && f > 0 && std::isfinite(lambda0) && lambda0 > 0)) {
    reason = "aperture, focal length and wavelength must be positive";
    return false;
  }
  // A margin below 1 would let the field be smaller than the span, so it is replaced by 1.1 and
  // not raised to 1.
  const double k = options.CoverageMargin < 1 ? 1.1 : options.CoverageMargin;
  const double q = options.FftSamplesPerPixel <= 0 ? 2.0 : options.FftSamplesPerPixel;
  const int d = std::max(options.Padding, 2);
  const int limit = options.FftLimit <= 0 ? 4096 : options.FftLimit;
  const int s = std::max(options.PixelSubsamples, 1);
  const std::size_t n = planes.size();
  plan.FftStepUm.assign(n, 0.0);
  plan.FieldUm.assign(n, 0.0);
  plan.SpanUm.assign(n, 0.0);
  plan.DiscUm.assign(n, 0.0);
  plan.SamplesPerPixel.assign(n, 0.0);
  plan.EdgePhaseStep.assign(n, 0.0);
  TDoubleVector lambdaMm(n), distance(n);

  // The pupil grid has at least 128 samples, however small the images are.
  double p = 128;
  for (std::size_t i = 0; i < n; ++i) {
    const TPlaneGeometry& g = planes[i];
    const int no = static_cast<int>(i) + 1;
    if (g.Width < 1 || g.Height < 1 || !std::isfinite(g.PitchXUm) || g.PitchXUm <= 0 || !std::isfinite(g.PitchYUm) ||
        g.PitchYUm <= 0 || !std::isfinite(g.PositionMm)) {
      reason = Fmt("plane %d: invalid detector geometry or position", no);
      return false;
    }
    const double l = PropagationDistance(options.Mode, f, g.PositionMm);
    // Can happen in mode 1 alone, where the distance is f + z; in the other mode it is f, which
    // was checked above.
    if (l <= 0) {
      reason = Fmt("plane %d: position %s mm is behind the exit pupil", no, FormatFloat("0.###", g.PositionMm));
      return false;
    }
    // Diameter of the geometric disc: 10 mm of defocus with a 200 mm aperture at 1000 mm gives 2
    // mm, written as 2000 um.
    plan.DiscUm[i] = std::fabs(g.PositionMm) * a / f * 1000;
    plan.SpanUm[i] = DetectorSpan(g, plan.DiscUm[i] * 0.5);
    if (!std::isfinite(g.WavelengthNm) || g.WavelengthNm < 0) {
      reason = Fmt("plane %d: invalid wavelength", no);
      return false;
    }
    lambdaMm[i] = (g.WavelengthNm > 0 ? g.WavelengthNm : lambda0) * 1e-6;
    distance[i] = l;
    // The FFT field is lambda * l / (pupil step), so covering k times the span needs at least this
    // many steps across the aperture. For a 2 mm span, k = 1.1, a = 200 mm, lambda = 500 nm and l
    // = 1000 mm it is 1.1 * 2 * 200 / 0.5 = 880.
    const double need = std::ceil(k * plan.SpanUm[i] / 1000 * a / (lambdaMm[i] * l));
    // Written as a negation so that NaN is refused too; the bound also keeps the conversion to int
    // below in range.
    if (!(need < 1e9)) {
      reason = Fmt("plane %d: invalid detector geometry or position", no);
      return false;
    }
    p = std::max(p, need);
  }
  int pupil = static_cast<int>(p);
  if (pupil % 2 != 0) ++pupil;
  if (options.PupilSamples > 0) {
    // A pupil grid that the caller sets may be finer than needed but not coarser; it then replaces
    // the computed one as it is.
    if (pupil > options.PupilSamples) {
      reason = Fmt(
          "pupil grid %d samples too coarse: the FFT field must cover the ROI and the defocused disc of every plane, "
          "at least %d samples needed (or crop the images / use planes closer to focus)",
          options.PupilSamples, pupil);
      return false;
    }
    pupil = options.PupilSamples;
  }
  const double r = a / pupil;
  // The FFT grid has to satisfy two demands, and the larger one wins: the zero padding and, in the
  // loop, enough FFT samples per pixel.
  double needed = static_cast<double>(pupil) * d;
  for (std::size_t i = 0; i < n; ++i) {
    const double minPitch = std::min(planes[i].PitchXUm, planes[i].PitchYUm);
    // The FFT step lambda * l / (u * r) must not exceed the smaller pitch divided by q. Continuing
    // the example with a 5 um pitch and q = 2 this asks for 880 cells, while a padding of 4 asks
    // for 3520 and decides.
    needed = std::max(needed, std::ceil(q * lambdaMm[i] * distance[i] * 1000 / (r * minPitch)));
  }
  // Sizes beyond the integer range are refused like any other oversized grid.
  const int neededSize = needed > 2147483647.0 ? 2147483647 : static_cast<int>(needed);
  int u;
  std::string why;
  // A size set by the caller is checked and then used unchanged; it is not rounded up to a better
  // one.
  if (options.FftSize > 0) {
    u = options.FftSize;
    if (!IsEvenSmooth235(u)) {
      reason = Fmt("FFT grid %d is not an even product of the factors 2, 3 and 5", u);
      return false;
    }
    if (u < neededSize) {
      reason = Fmt("FFT grid %d too small: at least %d needed (padding %d x pupil %d, %s FFT samples per pixel)", u,
                   neededSize, d, pupil, FormatFloat("0.#", q));
      return false;
    }
    why = "the grid set";
  } else {
    // The smallest even 2-3-5 size that holds the padding and the samples per
    // pixel: a power of two above it often costs four times the transform.
    u = options.PowerOfTwoFft ? NextPowerOfTwo(neededSize) : NextSmoothFftSize(neededSize, 5);
    // True when the padding was the larger demand, so that the text names the condition that fixed
    // the size.
    const bool byPadding = static_cast<double>(pupil) * d >= needed;
    why = Fmt(
        "%s >= %d for %s", options.PowerOfTwoFft ? "power of two" : "smallest even 2-3-5 size", neededSize,
        byPadding ? Fmt("padding %d x pupil %d", d, pupil) : Fmt("%s FFT samples per pixel", FormatFloat("0.#", q)));
  }
  // Applies to a size set by the caller as well as to a computed one.
  if (u > limit) {
    reason = Fmt("FFT grid %d exceeds the limit %d (pupil %d samples x padding %d); crop the images to the star, use "
                 "binning or planes closer to focus",
                 u, limit, pupil, d);
    return false;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const double z = planes[i].PositionMm, l = distance[i], lam = lambdaMm[i];
    // Worked out from the final grid, which may be larger than the needs above, so these are the
    // steps that the propagator uses.
    plan.FftStepUm[i] = lam * l / (u * r) * 1000;
    plan.FieldUm[i] = lam * l / r * 1000;
    plan.SamplesPerPixel[i] = std::min(planes[i].PitchXUm, planes[i].PitchYUm) / plan.FftStepUm[i];
    // Slope of the defocus at the pupil edge in waves per sample. Above half a wave the phase is
    // undersampled and the disc folds over the field's border. With z = 10, f = l = 1000, a = 200,
    // a step of 200 / 880 mm and 500 nm it is about 0.45.
    plan.EdgePhaseStep[i] = (a / 2) * std::fabs(z) / (f * l) * r / lam;
    if (plan.EdgePhaseStep[i] > 0.5) {
      reason = Fmt("plane %d: defocus phase step %s waves per pupil sample at the edge (> 0.5, the disc does not fit "
                   "the FFT field)",
                   static_cast<int>(i) + 1, FormatFloat("0.###", plan.EdgePhaseStep[i]));
      return false;
    }
  }
  plan.PupilSamples = pupil;
  plan.FftSize = u;
  plan.PixelSubsamples = s;
  plan.PupilStepMm = r;
  plan.Mode = options.Mode;
  plan.ExactDefocus = options.ExactDefocus;
  plan.Description = Fmt("propagation %s; pupil %d samples (%s mm), FFT %d (padding %s: %s), pixel integration %d x %d",
                         options.Mode == 1 ? "Fresnel (L = f + z)" : "focal scale (L = f, as DM)", pupil,
                         FormatFloat("0.0000", r), u, FormatFloat("0.##", static_cast<double>(u) / pupil), why, s, s);
  for (std::size_t i = 0; i < n; ++i) {
    std::string wave;
    if (planes[i].WavelengthNm > 0) wave = ", wavelength " + FormatFloat("0.#", planes[i].WavelengthNm) + " nm";
    plan.Description +=
        "\r\n" +
        Fmt("  plane %d: z %s mm, FFT step %s um (%s per pixel), field %s um for span %s um (disc %s um), edge "
            "phase step %s waves%s",
            static_cast<int>(i) + 1, FormatFloat("+0.0000;-0.0000;0.0000", planes[i].PositionMm),
            FormatFloat("0.0000", plan.FftStepUm[i]), FormatFloat("0.0#", plan.SamplesPerPixel[i]),
            FormatFloat("0.0", plan.FieldUm[i]), FormatFloat("0.0", plan.SpanUm[i]), FormatFloat("0.0", plan.DiscUm[i]),
            FormatFloat("0.000", plan.EdgePhaseStep[i]), wave);
  }
  return true;
}

// Path difference in nm for lengths in mm. For z = 10, f = l = 1000 and r2 = 10000 the paraxial
// form gives 50000 nm and the exact one about 50126.
double DefocusOpd(bool exact, double z, double f, double l, double r2) {
  if (!exact) return z * r2 / (2 * f * l) * 1e6;
  const double q = r2 / (f * f);
  // Equals (z f / l) * (1 - sqrt(1 - q)), written as a quotient so that no digits cancel at small
  // q, where it tends to the paraxial value. The max keeps the root real if a point lies beyond
  // the focal length.
  return (z * f / l) * q / (1 + std::sqrt(std::max(1 - q, 0.0))) * 1e6;
}

// ---- Propagator -----------------------------------------------------------

namespace {
std::atomic<int> gGpuSetting{-1};  // -1 unread, 0 off, 1 on
}

// Any text but "0" leaves the GPU on. Calling this again rereads the variable; propagators that
// already exist keep the backend they have.
void ReadDiffractionGpuSetting() { gGpuSetting.store(EnvString("RODDIER_MP_GPU") == "0" ? 0 : 1); }

bool DiffractionGpuAllowed() {
  // The variable is read on first use; later calls see the stored value until
  // ReadDiffractionGpuSetting runs again.
  if (gGpuSetting.load() < 0) ReadDiffractionGpuSetting();
  return DiffractionGpuPropagation && gGpuSetting.load() == 1;
}

namespace {

void SameGeometryOrRaise(const TPlaneGeometry& a, const TPlaneGeometry& b) {
  // Size, position, pitch and wavelength went into the plan's grids, the FFT steps and the defocus
  // map, so a change in one of them would need a new plan.
  if (a.Width != b.Width || a.Height != b.Height || a.PositionMm != b.PositionMm || a.PitchXUm != b.PitchXUm ||
      a.PitchYUm != b.PitchYUm || a.WavelengthNm != b.WavelengthNm)
    RaiseError("Propagator: only the axis, rotation and mirroring of a plane may change");
}

// Cell coordinate taken modulo U into 0..U-1 (negative positions wrap around).
inline int WrapCell(long long c, int u) {
  // The remainder takes the sign of the dividend: for a grid of 512, -1 gives -1 here and becomes
  // 511 below.
  long long m = c % u;
  if (m < 0) m += u;
  return static_cast<int>(m);
}

// Where a pixel sub-sample falls on the FFT grid: the four cells around it and
// the two interpolation fractions.
class TSubsampleLocator {
 public:
  TSubsampleLocator(const TPlaneGeometry& g, double fftStepUm, int u, int sub)
      : g_(g), t_(fftStepUm), u_(u), sub_(sub), rotated_(g.Rotation != 0) {
    if (rotated_) {
      c_ = std::cos(g.Rotation);
      s_ = std::sin(g.Rotation);
    }
  }
  void Locate(int col, int row, int ks, int ls, int& i00, int& i10, int& i01, int& i11, double& fx, double& fy) const {
    // Sub-samples sit at the middles of equal parts of the pixel: with two per side the offsets
    // are -0.25 and +0.25 px.
    double dx = (col + (ls + 0.5) / sub_ - 0.5 - g_.CenterX) * g_.PitchXUm;
    double dy = (row + (ks + 0.5) / sub_ - 0.5 - g_.CenterY) * g_.PitchYUm;
    if (g_.MirrorX) dx = -dx;
    if (g_.MirrorY) dy = -dy;
    double x = dx, y = dy;
    if (rotated_) {
      x = dx * c_ - dy * s_;
      y = dx * s_ + dy * c_;
    }
    // The grid runs against the focal axes, hence the minus. It also sets the sign of the centre
    // derivatives in AdjointCpu: a centre that moves right moves the reading position to higher
    // cells.
    const double fu = -x / t_, fv = -y / t_;
    const double x0 = std::floor(fu), y0 = std::floor(fv);
    fx = fu - x0;
    fy = fv - y0;
    const int cx0 = WrapCell(static_cast<long long>(x0), u_), cy0 = WrapCell(static_cast<long long>(y0), u_);
    // The right and lower neighbours wrap too, so the last cell is interpolated with cell 0 and no
    // index leaves the grid.
    const int cx1 = cx0 + 1 == u_ ? 0 : cx0 + 1, cy1 = cy0 + 1 == u_ ? 0 : cy0 + 1;
    i00 = cy0 * u_ + cx0;
    i10 = cy0 * u_ + cx1;
    i01 = cy1 * u_ + cx0;
    i11 = cy1 * u_ + cx1;
  }
  // Without rotation a sub-sample's FFT row depends on its pixel row alone and
  // its FFT column on its pixel column: the two halves of Locate.
  bool RowsSeparate() const { return !rotated_; }
  // Must do the same arithmetic as Locate for an unrotated plane. The rows come back already
  // multiplied by the grid width, so that adding a column from ColumnPart gives the flat cell
  // index.
  void RowPart(int row, int ks, int& r0, int& r1, double& fy) const {
    double dy = (row + (ks + 0.5) / sub_ - 0.5 - g_.CenterY) * g_.PitchYUm;
    if (g_.MirrorY) dy = -dy;
    const double fv = -dy / t_, y0 = std::floor(fv);
    fy = fv - y0;
    const int cy0 = WrapCell(static_cast<long long>(y0), u_), cy1 = cy0 + 1 == u_ ? 0 : cy0 + 1;
    r0 = cy0 * u_;
    r1 = cy1 * u_;
  }
  void ColumnPart(int col, int ls, int& c0, int& c1, double& fx) const {
    double dx = (col + (ls + 0.5) / sub_ - 0.5 - g_.CenterX) * g_.PitchXUm;
    if (g_.MirrorX) dx = -dx;
    const double fu = -dx / t_, x0 = std::floor(fu);
    fx = fu - x0;
    c0 = WrapCell(static_cast<long long>(x0), u_);
    c1 = c0 + 1 == u_ ? 0 : c0 + 1;
  }
  // The first cell row as a plain number from 0 to u - 1, not multiplied by the width. The adjoint
  // uses it to skip detector rows, so it has to agree with RowPart on where a sub-sample falls.
  int FirstRow(int row, int ks) const {
    double dy = (row + (ks + 0.5) / sub_ - 0.5 - g_.CenterY) * g_.PitchYUm;
    if (g_.MirrorY) dy = -dy;
    return WrapCell(static_cast<long long>(std::floor(-dy / t_)), u_);
  }

 private:
  // Held by reference: the geometry must outlive the locator.
  const TPlaneGeometry& g_;
  double t_;
  int u_, sub_;
  bool rotated_;
  double c_ = 1.0, s_ = 0.0;
};

// The four cells and two fractions of sub-sample (KS, LS) of pixel (Row, Col),
// whose index in the full tables is I.
inline void SubsampleAt(const TPlaneSampling& s, int sub, int row, int col, int ks, int ls, std::size_t i, int& c00,
                        int& c10, int& c01, int& c11, double& fx, double& fy) {
  // For an unrotated plane the cell is a row entry plus a column entry and the index i is not
  // used; for a rotated one everything is looked up at i, which must follow the row, column, ks,
  // ls order of BuildSampling.
  if (s.Separable) {
    const std::size_t r = static_cast<std::size_t>(row) * sub + ks, c = static_cast<std::size_t>(col) * sub + ls;
    const int r0 = s.RowCell0[r], r1 = s.RowCell1[r], k0 = s.ColumnCell0[c], k1 = s.ColumnCell1[c];
    c00 = r0 + k0;
    c10 = r0 + k1;
    c01 = r1 + k0;
    c11 = r1 + k1;
    fx = s.ColumnFrac[c];
    fy = s.RowFrac[r];
    return;
  }
  c00 = s.Index00[i];
  c10 = s.Index10[i];
  c01 = s.Index01[i];
  c11 = s.Index11[i];
  fx = s.FracX[i];
  fy = s.FracY[i];
}

}  // namespace

TMultiPlanePropagator::TMultiPlanePropagator(const TPupilModel& pupil, const TPlaneGeometryArray& planes,
                                             const TPropagationPlan& plan) {
  std::string problems;
  if (!CheckPupilModel(pupil, problems)) RaiseError("Propagator: " + problems);
  if (pupil.Samples != plan.PupilSamples)
    RaiseError(Fmt("Propagator: pupil grid %d differs from the plan (%d)", pupil.Samples, plan.PupilSamples));
  spectralSamples_ = std::max(plan.BandSamples, 1);
  planes_ = planes;
  TPlaneGeometryArray sampled;
  ExpandSpectralPlanes(sampled, planes, pupil.WavelengthNm, plan.BandNm, spectralSamples_);
  // The plan must have been built for the same number of planes and the same spectral band, since
  // its FFT steps are looked up by sample index.
  if (sampled.size() != plan.FftStepUm.size()) RaiseError("Propagator: plane count differs from the plan");
  if (plan.FftSize < 2 || plan.FftSize < plan.PupilSamples || plan.PixelSubsamples < 1)
    RaiseError("Propagator: the plan has no valid FFT grid");
  plan_ = plan;
  wavelengthNm_ = pupil.WavelengthNm;
  focalLengthMm_ = pupil.FocalLengthMm;

  const int p = pupil.Samples, u = plan.FftSize;
  const double c = (p - 1) / 2.0;
  for (int row = 0; row < p; ++row)
    for (int col = 0; col < p; ++col) {
      // Dark points add nothing to the field, so they are left out of every later loop. The list
      // runs row by row, which the row table below needs.
      if (pupil.Mask[row][col] == 0 || pupil.Amplitude[row][col] == 0) continue;
      pointColumn_.push_back(col);
      pointRow_.push_back(row);
      // The pupil lies in the top left corner of the padded grid. Not centring it adds a linear
      // phase to the transform, which the squared magnitude drops.
      pointCell_.push_back(row * u + col);
      pointAmplitude_.push_back(pupil.Amplitude[row][col]);
      const double dx = (col - c) * pupil.StepMm, dy = (row - c) * pupil.StepMm;
      pointRadius2_.push_back(dx * dx + dy * dy);
    }
  pointCount_ = static_cast<int>(pointCell_.size());
  // Start of each pupil row in the point list, with one entry more for the end. Points in rows 1,
  // 1 and 3 of a 4-row grid give first 3, 0, 3, 2, 3 and after the backward pass 0, 0, 2, 2, 3, so
  // the empty rows 0 and 2 get empty ranges.
  rowFirstPoint_.assign(static_cast<std::size_t>(p) + 1, pointCount_);
  for (int j = pointCount_ - 1; j >= 0; --j)
    rowFirstPoint_[static_cast<std::size_t>(pointRow_[static_cast<std::size_t>(j)])] = j;
  for (int row = p - 1; row >= 0; --row)
    rowFirstPoint_[static_cast<std::size_t>(row)] =
        std::min(rowFirstPoint_[static_cast<std::size_t>(row)], rowFirstPoint_[static_cast<std::size_t>(row) + 1]);
  // Sum of the squared base amplitudes, the divisor that normalises the images in Scale.
  amplitudeEnergy_ = 0;
  for (double a : pointAmplitude_) amplitudeEnergy_ += a * a;
  // Kept apart because SetLogAmplitude computes the working amplitude from it each time.
  baseAmplitude_ = pointAmplitude_;

  samplings_.resize(sampled.size());
  for (std::size_t k = 0; k < sampled.size(); ++k) samplings_[k].Geometry = sampled[k];
  samplingBuilt_.assign(sampled.size(), false);
  backendText_ = "CPU";
  if (DiffractionGpuAllowed()) StartGpu();
  // With a GPU the CPU tables are left unbuilt; EnsureSampling makes them when a plane first needs
  // them after a fallback.
  if (!gpu_)
    for (int k = 0; k < static_cast<int>(samplings_.size()); ++k) BuildSampling(k);
}

TMultiPlanePropagator::~TMultiPlanePropagator() = default;

// Shares the processor threads among transforms that run side by side: 16 threads and 3 planes
// give 5 each. An unknown thread count is reported as 0 and becomes 1; the variable overrides all
// this within 1 to 64.
int PlaneFftThreads(int planes) {
  long long v = 0;
  if (TryParseInt(EnvString("RODDIER_MP_FFT_THREADS"), v)) return static_cast<int>(std::clamp<long long>(v, 1, 64));
  const int cores = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, 16);
  return std::max(1, cores / std::max(planes, 1));
}

TMultiPlanePropagator::TPlaneWork& TMultiPlanePropagator::Work(int k) {
  // The wavelength samples of one plane share a workspace, so it holds the field of one sample at
  // a time and KeptPlane says which. Called from serial loops, before the parallel stages, because
  // it may allocate.
  const std::size_t i = static_cast<std::size_t>(k % PlaneCount());
  if (work_.size() != planes_.size()) work_.resize(planes_.size());
  if (!work_[i]) {
    auto w = std::make_unique<TPlaneWork>();
    // The pupil fills rows 0 .. P - 1 of the grid; the plan is made once for
    // the propagator's life and runs without the service's lock, beside the
    // other planes' plans.
    FFTPupilCreate(w->Fft, plan_.FftSize, 0, plan_.PupilSamples, true, PlaneFftThreads(PlaneCount()));
    work_[i] = std::move(w);
  }
  return *work_[i];
}

void TMultiPlanePropagator::ForgetKeptFields() {
  // Marks the fields as unusable but keeps the buffers and FFT plans for the next simulation.
  for (std::unique_ptr<TPlaneWork>& w : work_)
    if (w) w->KeptPlane = -1;
}

double TMultiPlanePropagator::SampleWavelength(int k) const {
  // A wavelength of 0 in the geometry stands for the pupil's own.
  const double w = samplings_[static_cast<std::size_t>(k)].Geometry.WavelengthNm;
  return w > 0 ? w : wavelengthNm_;
}

void TMultiPlanePropagator::EnsureSampling(int k) {
  if (!samplingBuilt_[static_cast<std::size_t>(k)]) BuildSampling(k);
}

// Fills what both CPU directions read for one sampled plane: the defocus of each pupil point, the
// cells and fractions of the pixel sub-samples, and the scale.
void TMultiPlanePropagator::BuildSampling(int k) {
  TPlaneSampling& s = samplings_[static_cast<std::size_t>(k)];
  const TPlaneGeometry& g = s.Geometry;
  const double l = PropagationDistance(plan_.Mode, focalLengthMm_, g.PositionMm);
  s.DefocusOpdNm.resize(static_cast<std::size_t>(pointCount_));
  for (int j = 0; j < pointCount_; ++j)
    s.DefocusOpdNm[static_cast<std::size_t>(j)] =
        DefocusOpd(plan_.ExactDefocus, g.PositionMm, focalLengthMm_, l, pointRadius2_[static_cast<std::size_t>(j)]);
  const int sub = plan_.PixelSubsamples, u = plan_.FftSize;
  const double t = plan_.FftStepUm[static_cast<std::size_t>(k)];
  const TSubsampleLocator locator(g, t, u, sub);
  // The centres move at every step of a fit: without rotation the tables are
  // a row part and a column part, built in (Width + Height) x S steps.
  s.Separable = locator.RowsSeparate();
  if (s.Separable) {
    // Swapping with an empty array gives the memory back, which clear would keep; a plane that was
    // rotated before may hold large tables. For 200 x 200 pixels with 2 x 2 sub-samples the two
    // parts need 800 entries and the full tables 160000.
    for (TIntArray* v : {&s.Index00, &s.Index10, &s.Index01, &s.Index11}) TIntArray().swap(*v);
    TDoubleVector().swap(s.FracX);
    TDoubleVector().swap(s.FracY);
    const std::size_t rows = static_cast<std::size_t>(g.Height) * sub, cols = static_cast<std::size_t>(g.Width) * sub;
    s.RowCell0.resize(rows);
    s.RowCell1.resize(rows);
    s.RowFrac.resize(rows);
    s.ColumnCell0.resize(cols);
    s.ColumnCell1.resize(cols);
    s.ColumnFrac.resize(cols);
    for (int row = 0; row < g.Height; ++row)
      for (int ks = 0; ks < sub; ++ks) {
        const std::size_t r = static_cast<std::size_t>(row) * sub + ks;
        locator.RowPart(row, ks, s.RowCell0[r], s.RowCell1[r], s.RowFrac[r]);
      }
    for (int col = 0; col < g.Width; ++col)
      for (int ls = 0; ls < sub; ++ls) {
        const std::size_t c = static_cast<std::size_t>(col) * sub + ls;
        locator.ColumnPart(col, ls, s.ColumnCell0[c], s.ColumnCell1[c], s.ColumnFrac[c]);
      }
    // By Parseval the squared field sums to u * u times the amplitude energy, so dividing by both
    // makes the whole field sum to 1. The first factor is the pixel area in FFT cells.
    // GpuPlaneGeometry repeats the formula and has to stay equal to it.
    s.Scale = g.PitchXUm * g.PitchYUm / (t * t) / (static_cast<double>(u) * u * amplitudeEnergy_);
    samplingBuilt_[static_cast<std::size_t>(k)] = true;
    return;
  }
  const std::size_t count = static_cast<std::size_t>(g.Width) * g.Height * sub * sub;
  s.Index00.resize(count);
  s.Index10.resize(count);
  s.Index01.resize(count);
  s.Index11.resize(count);
  s.FracX.resize(count);
  s.FracY.resize(count);
  ParallelFor(g.Height, [&](int row) {
    // Each row computes its own start in the tables, so rows can be filled in any order.
    // ForwardCpu and AdjointCpu walk the entries in this same order.
    std::size_t idx = static_cast<std::size_t>(row) * g.Width * sub * sub;
    for (int col = 0; col < g.Width; ++col)
      for (int ks = 0; ks < sub; ++ks)
        for (int ls = 0; ls < sub; ++ls, ++idx)
          locator.Locate(col, row, ks, ls, s.Index00[idx], s.Index10[idx], s.Index01[idx], s.Index11[idx], s.FracX[idx],
                         s.FracY[idx]);
  });
  s.Scale = g.PitchXUm * g.PitchYUm / (t * t) / (static_cast<double>(u) * u * amplitudeEnergy_);
  samplingBuilt_[static_cast<std::size_t>(k)] = true;
}

void TMultiPlanePropagator::CheckPlaneIndex(int index) const {
  if (index < 0 || index >= PlaneCount()) RaiseError(Fmt("Propagator: plane %d does not exist", index + 1));
}

const TPlaneGeometry& TMultiPlanePropagator::GetPlane(int index) const {
  CheckPlaneIndex(index);
  return planes_[static_cast<std::size_t>(index)];
}

namespace {

// The items of a pooled loop over the rows of several planes: item I is row
// I - First[p] of plane p.
class TPlaneRows {
 public:
  template <class RowsOf>
  TPlaneRows(int count, RowsOf rowsOf) : first_(static_cast<std::size_t>(count) + 1, 0) {
    // Running totals of the rows: planes of 3 and 2 rows give 0, 3, 5.
    for (int i = 0; i < count; ++i)
      first_[static_cast<std::size_t>(i) + 1] = first_[static_cast<std::size_t>(i)] + rowsOf(i);
  }
  int Items() const { return first_.back(); }
  void Locate(int item, int& plane, int& row) const {
    // The last plane that starts at or before the item: with 0, 3, 5 item 3 is row 0 of plane 1. A
    // plane without rows shares its start with the next one and is passed over.
    plane = static_cast<int>(std::upper_bound(first_.begin(), first_.end(), item) - first_.begin()) - 1;
    row = item - first_[static_cast<std::size_t>(plane)];
  }

 private:
  TIntArray first_;
};

}  // namespace

void TMultiPlanePropagator::ForwardCpu(int k, TDoubleImage& model, const TDoubleImage& opd, bool keep) {
  TDoubleImage* models[1] = {&model};
  const TDoubleImage* opds[1] = {&opd};
  ForwardCpu(1, &k, models, opds, keep);
}

// Simulates several planes in stages, each a parallel loop: pupil field, transform, intensity,
// detector sampling. The samples in one call must belong to different planes, because those of one
// plane share a workspace.
void TMultiPlanePropagator::ForwardCpu(int count, const int* ks, TDoubleImage* const* models,
                                       const TDoubleImage* const* opds, bool keep) {
  const int p = plan_.PupilSamples, sub = plan_.PixelSubsamples, u = plan_.FftSize;
  const std::size_t cells = static_cast<std::size_t>(u) * u;
  std::vector<TPlaneWork*> works(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const int k = ks[i];
    EnsureSampling(k);
    const TPlaneGeometry& g = samplings_[static_cast<std::size_t>(k)].Geometry;
    if (models[i]->Width() != g.Width || models[i]->Height() != g.Height) models[i]->Assign(g.Width, g.Height, 0.0);
    TPlaneWork& w = Work(k);
    // The old field is about to be overwritten, so it is disowned first; the mark is set again
    // after the intensity is complete.
    w.KeptPlane = -1;
    if (keep) w.PupilField.resize(static_cast<std::size_t>(pointCount_));
    w.Intensity.resize(cells);
    works[static_cast<std::size_t>(i)] = &w;
  }
  // The pupil cells are the same on every call and the rest of the input stays
  // zero: nothing is cleared. One pupil row per item: each writes its own cells.
  ParallelFor(count * p, [&](int item) {
    const int i = item / p, row = item % p;
    const int k = ks[i];
    const TPlaneSampling& s = samplings_[static_cast<std::size_t>(k)];
    TPlaneWork& w = *works[static_cast<std::size_t>(i)];
    // Turns nm of path difference into radians: 275 nm at a wavelength of 550 nm is a phase of pi.
    const double k2pi = kTwoPi / SampleWavelength(k);
    const TDoubleImage& opd = *opds[i];
    TComplexSample* input = w.Fft.Input;
    for (int j = rowFirstPoint_[static_cast<std::size_t>(row)]; j < rowFirstPoint_[static_cast<std::size_t>(row) + 1];
         ++j) {
      const std::size_t jj = static_cast<std::size_t>(j);
      const double phase = (opd[pointRow_[jj]][pointColumn_[jj]] + s.DefocusOpdNm[jj]) * k2pi;
      const TComplexSample v = ComplexFromPolar(pointAmplitude_[jj], phase);
      input[pointCell_[jj]] = v;
      // The adjoint needs the pupil field itself, and the amplitude or wavefront could change
      // before it runs, so a copy is kept point by point.
      if (keep) w.PupilField[jj] = v;
    }
  });
  // Each plane's transform is its own plan: they run side by side.
  ParallelFor(count, [&](int i) { FFTPupilExecute(works[static_cast<std::size_t>(i)]->Fft); });
  // The intensity that the sampling reads (also in the adjoint of this plane);
  // the field itself stays in the plan's output for the adjoint.
  ParallelFor(count * u, [&](int item) {
    const int i = item / u, row = item % u;
    TPlaneWork& w = *works[static_cast<std::size_t>(i)];
    const TComplexSample* buf = w.Fft.Output;
    double* inten = w.Intensity.data();
    const std::size_t at = static_cast<std::size_t>(row) * u, end = at + static_cast<std::size_t>(u);
    // Squared magnitude of the field; std::norm takes no root.
    for (std::size_t c = at; c < end; ++c) inten[c] = std::norm(buf[c]);
  });
  if (keep)
    for (int i = 0; i < count; ++i) works[static_cast<std::size_t>(i)]->KeptPlane = ks[i];
  const int perPixel = sub * sub;
  const TPlaneRows rows(count, [&](int i) { return models[i]->Height(); });
  ParallelFor(rows.Items(), [&](int item) {
    int i, row;
    rows.Locate(item, i, row);
    const TPlaneSampling& s = samplings_[static_cast<std::size_t>(ks[i])];
    const double* inten = works[static_cast<std::size_t>(i)]->Intensity.data();
    // The mean over the sub-samples times the scale, so the number of sub-samples refines a
    // pixel's value without changing its level.
    const double factor = s.Scale / (sub * sub);
    const int w = models[i]->Width();
    double* out = (*models[i])[row];
    std::size_t idx = static_cast<std::size_t>(row) * w * perPixel;
    for (int col = 0; col < w; ++col) {
      double sum = 0;
      for (int ks2 = 0; ks2 < sub; ++ks2)
        for (int ls = 0; ls < sub; ++ls, ++idx) {
          int c00, c10, c01, c11;
          double fx, fy;
          SubsampleAt(s, sub, row, col, ks2, ls, idx, c00, c10, c01, c11, fx, fy);
          const double i00 = inten[c00], i10 = inten[c10];
          const double i01 = inten[c01], i11 = inten[c11];
          // Bilinear interpolation of the intensity, weighted by the two fractions. The adjoint
          // uses the same four weights in the other direction, so a change here has to be repeated
          // there.
          sum += (1 - fy) * ((1 - fx) * i00 + fx * i10) + fy * ((1 - fx) * i01 + fx * i11);
        }
      out[col] = sum * factor;
    }
  });
}

void TMultiPlanePropagator::SimulateSample(int k, TDoubleImage& model, const TDoubleImage& opd, bool keep) {
  if (ImageHeight(opd) != plan_.PupilSamples || ImageWidth(opd) != plan_.PupilSamples)
    RaiseError("Propagator: wavefront is not on the pupil grid");
  // Kept so that AdjointSample can repeat the simulation on the CPU if the GPU fails in between.
  // The address test spares copying the image onto itself.
  if (&opd != &lastOpd_) lastOpd_ = opd;
  // The GPU road does not look at keep. When it returns false it has already switched the
  // propagator to the CPU, and the call simply continues there.
  if (gpu_ && ForwardGpu(k, model, opd)) return;
  ForwardCpu(k, model, opd, keep);
}

void TMultiPlanePropagator::Simulate(TDoubleImage& model, int planeIndex, const TDoubleImage& opd, bool keep) {
  CheckPlaneIndex(planeIndex);
  const int n = PlaneCount();
  if (spectralSamples_ == 1) {
    SimulateSample(planeIndex, model, opd, keep);
    return;
  }
  if (ImageHeight(opd) != plan_.PupilSamples || ImageWidth(opd) != plan_.PupilSamples)
    RaiseError("Propagator: wavefront is not on the pupil grid");
  // Adjoint simulates each wavelength again and takes the wavefront from here, so it belongs to
  // the latest Simulate, whichever plane that was for.
  lastSpectralOpd_ = opd;
  const TPlaneGeometry& g = planes_[static_cast<std::size_t>(planeIndex)];
  spectralSum_.Assign(g.Width, g.Height, 0.0);
  const double inv = 1.0 / spectralSamples_;
  for (int s = 0; s < spectralSamples_; ++s) {
    // Keeping a field would be of no use: the samples share the plane's workspace and the next one
    // overwrites it.
    SimulateSample(s * n + planeIndex, spectralScratch_, lastSpectralOpd_, false);
    double* dst = spectralSum_.Data();
    const double* src = spectralScratch_.Data();
    // The wavelengths count equally: the image is their plain mean.
    for (std::size_t i = 0; i < spectralSum_.Size(); ++i) dst[i] += src[i] * inv;
  }
  model = spectralSum_;
}

void TMultiPlanePropagator::AdjointCpu(int k, const TDoubleImage& dJ, TDoubleImage& gradient, double& gradX,
                                       double& gradY) {
  const TDoubleImage* dJs[1] = {&dJ};
  TDoubleImage* gradients[1] = {&gradient};
  AdjointCpu(1, &k, dJs, gradients, &gradX, &gradY);
}

// Gradients of the criterion from its derivative by the image: centre terms from the slope of the
// interpolated intensity, pupil terms by scattering the derivative onto the FFT grid and
// transforming back. The wavefront gradient is added to what the caller passes in, while the
// centre gradients are overwritten.
void TMultiPlanePropagator::AdjointCpu(int count, const int* ks, const TDoubleImage* const* dJs,
                                       TDoubleImage* const* gradients, double* gradX, double* gradY) {
  const int sub = plan_.PixelSubsamples, u = plan_.FftSize, perPixel = sub * sub;
  const std::size_t cells = static_cast<std::size_t>(u) * u;
  std::vector<TPlaneWork*> works(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    TPlaneWork& w = Work(ks[i]);
    // The intensity and field in the workspace must come from this very sample; another wavelength
    // of the same plane would be found in the same place.
    if (w.KeptPlane != ks[i]) RaiseError("Propagator.Adjoint: the plane was not simulated with Keep = True");
    const int h = samplings_[static_cast<std::size_t>(ks[i])].Geometry.Height;
    w.RowGradX.assign(static_cast<std::size_t>(h), 0.0);
    w.RowGradY.assign(static_cast<std::size_t>(h), 0.0);
    w.Weights.resize(cells);
    works[static_cast<std::size_t>(i)] = &w;
  }
  // The axis derivatives read only the kept field: rows in parallel, their
  // partial sums added in row order so that any thread count gives the same bits.
  const TPlaneRows rows(count, [&](int i) { return samplings_[static_cast<std::size_t>(ks[i])].Geometry.Height; });
  ParallelFor(rows.Items(), [&](int item) {
    int i, row;
    rows.Locate(item, i, row);
    const TPlaneSampling& s = samplings_[static_cast<std::size_t>(ks[i])];
    const TPlaneGeometry& g = s.Geometry;
    TPlaneWork& work = *works[static_cast<std::size_t>(i)];
    const double t = plan_.FftStepUm[static_cast<std::size_t>(ks[i])];
    const double mx = g.MirrorX ? -1.0 : 1.0, my = g.MirrorY ? -1.0 : 1.0;
    const double cs = std::cos(g.Rotation), sn = std::sin(g.Rotation);
    // Cells by which every reading position moves when the centre moves by one pixel: a 5 um pitch
    // on a 2 um FFT step gives 2.5. A rotation spreads a move along one detector axis over both
    // grid axes.
    const double dfxdcx = mx * g.PitchXUm * cs / t, dfydcx = mx * g.PitchXUm * sn / t;
    const double dfxdcy = -my * g.PitchYUm * sn / t, dfydcy = my * g.PitchYUm * cs / t;
    const double* inten = work.Intensity.data();  // of the kept field: set by the same forward
    const double factor = s.Scale / (sub * sub);
    const int w = g.Width;
    const double* d = (*dJs[i])[row];
    std::size_t idx = static_cast<std::size_t>(row) * w * perPixel;
    double sx = 0, sy = 0;
    for (int col = 0; col < w; ++col, idx += perPixel) {
      const double wp = d[col] * factor;
      // Pixels without a derivative, such as masked ones, contribute nothing and are skipped.
      if (wp == 0) continue;
      double px = 0, py = 0;
      std::size_t at = idx;
      for (int ks2 = 0; ks2 < sub; ++ks2)
        for (int ls = 0; ls < sub; ++ls, ++at) {
          int c00, c10, c01, c11;
          double fx, fy;
          SubsampleAt(s, sub, row, col, ks2, ls, at, c00, c10, c01, c11, fx, fy);
          const double i00 = inten[c00], i10 = inten[c10];
          const double i01 = inten[c01], i11 = inten[c11];
          // Slope of the bilinear surface along the columns at the given row fraction; the next
          // line is the same along the rows.
          const double gx = (i10 - i00) * (1 - fy) + (i11 - i01) * fy;
          const double gy = (i01 - i00) * (1 - fx) + (i11 - i10) * fx;
          px += gx * dfxdcx + gy * dfydcx;
          py += gx * dfxdcy + gy * dfydcy;
        }
      sx += px * wp;
      sy += py * wp;
    }
    work.RowGradX[static_cast<std::size_t>(row)] = sx;
    work.RowGradY[static_cast<std::size_t>(row)] = sy;
  });
  for (int i = 0; i < count; ++i) {
    const TPlaneWork& w = *works[static_cast<std::size_t>(i)];
    double sumX = 0, sumY = 0;
    for (std::size_t row = 0; row < w.RowGradX.size(); ++row) {
      sumX += w.RowGradX[row];
      sumY += w.RowGradY[row];
    }
    gradX[i] = sumX;
    gradY[i] = sumY;
  }
  // The scatter: neighbouring pixels share cells. Without rotation each item
  // owns a band of FFT rows, clears it and adds only the contributions that
  // land there, in the serial order, so every cell sees the same additions in
  // the same order for any thread count; with rotation a plane is one item.
  auto bandsOf = [&](int i) {
    const TPlaneSampling& s = samplings_[static_cast<std::size_t>(ks[i])];
    // At most 64 bands, a number that does not depend on the thread count, so the split is the
    // same on every machine. A rotated detector row can reach any FFT row, which rules out bands.
    return TSubsampleLocator(s.Geometry, plan_.FftStepUm[static_cast<std::size_t>(ks[i])], u, sub).RowsSeparate()
               ? std::min(u, 64)
               : 1;
  };
  const TPlaneRows bandItems(count, bandsOf);
  ParallelFor(bandItems.Items(), [&](int item) {
    int i, band;
    bandItems.Locate(item, i, band);
    const TPlaneSampling& s = samplings_[static_cast<std::size_t>(ks[i])];
    const TPlaneGeometry& g = s.Geometry;
    const TSubsampleLocator locator(g, plan_.FftStepUm[static_cast<std::size_t>(ks[i])], u, sub);
    const bool banded = locator.RowsSeparate();
    const int bands = bandsOf(i);
    // The end of one band is the start of the next, so the bands cover the grid without gap or
    // overlap: 100 rows in 64 bands begin 0..1, 1..3. The 64-bit product cannot overflow.
    const int lo = static_cast<int>(static_cast<long long>(u) * band / bands);
    const int hi = static_cast<int>(static_cast<long long>(u) * (band + 1) / bands);
    double* wt = works[static_cast<std::size_t>(i)]->Weights.data();
    std::fill(wt + static_cast<std::size_t>(lo) * u, wt + static_cast<std::size_t>(hi) * u, 0.0);
    const double factor = s.Scale / (sub * sub);
    const int w = g.Width, h = g.Height;
    auto mine = [&](int cellRow) { return !banded || (cellRow >= lo && cellRow < hi); };
    for (int row = 0; row < h; ++row) {
      // A detector row is skipped when none of its sub-sample rows reads a cell row in this band;
      // otherwise every band would walk the whole image.
      bool touches = !banded;
      for (int ks2 = 0; ks2 < sub && !touches; ++ks2) {
        const int r0 = locator.FirstRow(row, ks2);
        touches = mine(r0) || mine(r0 + 1 == u ? 0 : r0 + 1);
      }
      if (!touches) continue;
      const double* d = (*dJs[i])[row];
      std::size_t idx = static_cast<std::size_t>(row) * w * perPixel;
      for (int col = 0; col < w; ++col, idx += perPixel) {
        const double wp = d[col] * factor;
        if (wp == 0) continue;
        std::size_t at = idx;
        for (int ks2 = 0; ks2 < sub; ++ks2)
          for (int ls = 0; ls < sub; ++ls, ++at) {
            int c00, c10, c01, c11;
            double fx, fy;
            SubsampleAt(s, sub, row, col, ks2, ls, at, c00, c10, c01, c11, fx, fy);
            // The upper and lower cell pairs are tested apart, since a sub-sample on a border has
            // its two rows in different bands, and each band then adds its own half.
            if (mine(c00 / u)) {
              // The transpose of the interpolation: the weights that read four cells now spread
              // the pixel's derivative over them.
              wt[c00] += (1 - fx) * (1 - fy) * wp;
              wt[c10] += fx * (1 - fy) * wp;
            }
            if (mine(c01 / u)) {
              wt[c01] += (1 - fx) * fy * wp;
              wt[c11] += fx * fy * wp;
            }
          }
      }
    }
  });
  ParallelFor(count * u, [&](int item) {
    const int i = item / u, row = item % u;
    TPlaneWork& w = *works[static_cast<std::size_t>(i)];
    TComplexSample* buf = w.Fft.Back;
    const TComplexSample* kept = w.Fft.Output;
    const double* wt = w.Weights.data();
    const std::size_t at = static_cast<std::size_t>(row) * u;
    // Derivative of the squared magnitude: the scattered weight times the kept field. The factor 2
    // follows with the pupil gradient.
    for (std::size_t c = at; c < at + static_cast<std::size_t>(u); ++c) buf[c] = wt[c] * kept[c];
  });
  // Unnormalised, and only the pupil's rows are transformed back: the 1/U^2 of
  // an inverse transform and the U^2 of the adjoint cancel.
  ParallelFor(count, [&](int i) { FFTPupilExecuteBackward(works[static_cast<std::size_t>(i)]->Fft); });
  // One pupil row per item, the planes in their order inside it: a gradient
  // image that planes share gets their terms in plane order.
  TDoubleImage* amp = amplitudeGradient_;
  const bool withAmplitude = amp != nullptr && !amp->Empty();
  ParallelFor(plan_.PupilSamples, [&](int row) {
    const int first = rowFirstPoint_[static_cast<std::size_t>(row)],
              last = rowFirstPoint_[static_cast<std::size_t>(row) + 1];
    for (int i = 0; i < count; ++i) {
      const TPlaneWork& w = *works[static_cast<std::size_t>(i)];
      const TComplexSample* buf = w.Fft.Back;
      // The 2 of the squared magnitude times radians per nm, which makes the result a gradient per
      // nm of path difference.
      const double phaseFactor = 2 * kTwoPi / SampleWavelength(ks[i]);
      TDoubleImage& gradient = *gradients[i];
      for (int j = first; j < last; ++j) {
        const std::size_t jj = static_cast<std::size_t>(j);
        const double a = w.PupilField[jj].real(), b = w.PupilField[jj].imag();
        const double v = buf[pointCell_[jj]].real(), ww = buf[pointCell_[jj]].imag();
        // With pupil field a + ib and back-transformed field v + iw the phase derivative is 2 (a w
        // - b v). It is added to the image, so the caller clears the gradient before the first
        // plane.
        gradient[pointRow_[jj]][pointColumn_[jj]] -= (b * v - a * ww) * phaseFactor;
        // Derivative by the logarithm of the amplitude: a relative change scales the field itself,
        // which gives 2 (a v + b w) without a wavelength.
        if (withAmplitude) (*amp)[pointRow_[jj]][pointColumn_[jj]] += (a * v + b * ww) * 2;
      }
    }
  });
  // The field is used up: a second adjoint of the same plane raises until it has been simulated
  // again with keep.
  for (TPlaneWork* w : works) w->KeptPlane = -1;
}

void TMultiPlanePropagator::AdjointSample(int k, const TDoubleImage& dJ, TDoubleImage& gradient, double& gx,
                                          double& gy) {
  // The GPU holds the field of the plane it simulated last, so its adjoint fits that plane alone;
  // for another one the CPU path raises if nothing was kept.
  if (gpu_ && k == gpuPlane_) {
    if (AdjointGpu(k, dJ, gradient, gx, gy)) return;
    // The GPU path has ended: the plane's fields are computed again on the CPU.
    ForwardCpu(k, spectralScratch_, lastOpd_, true);
  }
  AdjointCpu(k, dJ, gradient, gx, gy);
}

void TMultiPlanePropagator::CheckAdjointArguments(int planeIndex, const TDoubleImage& dJ,
                                                  const TDoubleImage& gradient) const {
  CheckPlaneIndex(planeIndex);
  const TPlaneGeometry& g = planes_[static_cast<std::size_t>(planeIndex)];
  if (dJ.Width() != g.Width || dJ.Height() != g.Height)
    RaiseError("Propagator.Adjoint: the image derivative does not have the size of the plane");
  if (gradient.Width() != plan_.PupilSamples || gradient.Height() != plan_.PupilSamples)
    RaiseError("Propagator.Adjoint: the gradient is not on the pupil grid");
  // A missing or empty amplitude gradient means that none is wanted; one with a size must match
  // the pupil grid.
  if (amplitudeGradient_ != nullptr && !amplitudeGradient_->Empty() &&
      (amplitudeGradient_->Width() != plan_.PupilSamples || amplitudeGradient_->Height() != plan_.PupilSamples))
    RaiseError("Propagator.Adjoint: the amplitude gradient is not on the pupil grid");
}

// Simulates all planes in one pass so that their rows and transforms share the worker pool. Each
// plane has its own wavefront pointer, and several may point to the same image.
void TMultiPlanePropagator::SimulatePlanes(std::vector<TDoubleImage>& models,
                                           const std::vector<const TDoubleImage*>& opds, bool keep) {
  const int n = PlaneCount();
  if (static_cast<int>(opds.size()) != n) RaiseError("Propagator: one wavefront per plane is needed");
  if (!RunsPlanesTogether()) RaiseError(kNotTogether);
  models.resize(static_cast<std::size_t>(n));
  TIntArray ks(static_cast<std::size_t>(n));
  std::vector<TDoubleImage*> out(static_cast<std::size_t>(n));
  for (int p = 0; p < n; ++p) {
    const TDoubleImage& opd = *opds[static_cast<std::size_t>(p)];
    if (ImageHeight(opd) != plan_.PupilSamples || ImageWidth(opd) != plan_.PupilSamples)
      RaiseError("Propagator: wavefront is not on the pupil grid");
    ks[static_cast<std::size_t>(p)] = p;
    out[static_cast<std::size_t>(p)] = &models[static_cast<std::size_t>(p)];
  }
  ForwardCpu(n, ks.data(), out.data(), opds.data(), keep);
}

void TMultiPlanePropagator::AdjointPlanes(const std::vector<const TDoubleImage*>& dJdModels,
                                          const std::vector<TDoubleImage*>& gradients, TDoubleVector& gradCenterX,
                                          TDoubleVector& gradCenterY) {
  const int n = PlaneCount();
  if (static_cast<int>(dJdModels.size()) != n || static_cast<int>(gradients.size()) != n)
    RaiseError("Propagator.Adjoint: one image derivative and one gradient per plane are needed");
  if (!RunsPlanesTogether()) RaiseError(kNotTogether);
  gradCenterX.assign(static_cast<std::size_t>(n), 0.0);
  gradCenterY.assign(static_cast<std::size_t>(n), 0.0);
  TIntArray ks(static_cast<std::size_t>(n));
  for (int p = 0; p < n; ++p) {
    // Every plane is checked before the first gradient is touched, so a wrong size leaves the
    // caller's images unchanged. Planes may share a gradient image, since AdjointCpu adds to one
    // pupil row from a single item.
    CheckAdjointArguments(p, *dJdModels[static_cast<std::size_t>(p)], *gradients[static_cast<std::size_t>(p)]);
    ks[static_cast<std::size_t>(p)] = p;
  }
  AdjointCpu(n, ks.data(), dJdModels.data(), gradients.data(), gradCenterX.data(), gradCenterY.data());
}

void TMultiPlanePropagator::Adjoint(int planeIndex, const TDoubleImage& dJ, TDoubleImage& gradient, double& gradX,
                                    double& gradY) {
  CheckAdjointArguments(planeIndex, dJ, gradient);
  if (spectralSamples_ == 1) {
    AdjointSample(planeIndex, dJ, gradient, gradX, gradY);
    return;
  }
  const int n = PlaneCount();
  TDoubleImage scaled = dJ;
  // The simulated image is the mean over the wavelengths, so each sample receives its share of the
  // derivative.
  for (auto& v : scaled.Flat()) v /= spectralSamples_;
  gradX = gradY = 0;
  for (int s = 0; s < spectralSamples_; ++s) {
    double gx = 0, gy = 0;
    // Each sample is simulated with its field kept and followed at once by its adjoint, because
    // the next sample reuses the workspace. Simulate must have run before, as the wavefront comes
    // from its copy.
    SimulateSample(s * n + planeIndex, spectralScratch_, lastSpectralOpd_, true);
    AdjointSample(s * n + planeIndex, scaled, gradient, gx, gy);
    gradX += gx;
    gradY += gy;
  }
}

void TMultiPlanePropagator::SetLogAmplitude(const TDoubleImage& logAmplitude) {
  if (ImageHeight(logAmplitude) != plan_.PupilSamples || ImageWidth(logAmplitude) != plan_.PupilSamples)
    RaiseError("Propagator: log-amplitude is not on the pupil grid");
  // The propagator stays on the CPU from here on, even if the amplitude is later set back.
  if (gpu_) FallBackToCpu("pupil amplitude fitted (the GPU library has a fixed amplitude)");
  for (int j = 0; j < pointCount_; ++j) {
    const std::size_t jj = static_cast<std::size_t>(j);
    // Relative to the base amplitude, so repeated calls do not add up: a map of zeros restores it
    // and a value of 0.693 doubles a point. The energy in Scale stays that of the base, so the
    // total of the image follows the amplitude.
    pointAmplitude_[jj] = baseAmplitude_[jj] * std::exp(logAmplitude[pointRow_[jj]][pointColumn_[jj]]);
  }
  // Fields kept so far belong to the old amplitude, and an adjoint from them would mix the two.
  ForgetKeptFields();
}

void TMultiPlanePropagator::SetAmplitudeGradient(TDoubleImage& target) {
  // The address is kept, so the image must live as long as adjoints run. An empty image switches
  // the amplitude gradient off; emptiness is tested now and again in the adjoint.
  amplitudeGradient_ = target.Empty() ? nullptr : &target;
}

void TMultiPlanePropagator::UpdateSampledPlane(int k, const TPlaneGeometry& g) {
  TPlaneSampling& s = samplings_[static_cast<std::size_t>(k)];
  // Comes before any change, so a refused geometry leaves the plane as it was.
  SameGeometryOrRaise(s.Geometry, g);
  s.Geometry = g;
  samplingBuilt_[static_cast<std::size_t>(k)] = false;
  const std::size_t w = static_cast<std::size_t>(k % PlaneCount());
  // The kept field is dropped if it is this sample's; that of another wavelength in the same
  // workspace stays.
  if (w < work_.size() && work_[w] && work_[w]->KeptPlane == k) work_[w]->KeptPlane = -1;
  if (gpu_) {
    if (gpuPlane_ == k) gpuPlane_ = -1;
    // No defocus map is passed, since the position cannot change here. On success the CPU tables
    // stay marked as unbuilt and are made when they are needed.
    if (gpu_->SetPlane(k, g.Width, g.Height, plan_.PixelSubsamples, GpuPlaneGeometry(k), nullptr)) return;
    FallBackToCpu(gpu_->ErrorText());
  }
  BuildSampling(k);
}

void TMultiPlanePropagator::SetPlane(int index, const TPlaneGeometry& geometry) {
  CheckPlaneIndex(index);
  if (geometry.WavelengthNm != planes_[static_cast<std::size_t>(index)].WavelengthNm)
    RaiseError("Propagator: only the axis, rotation and mirroring of a plane may change");
  const int n = PlaneCount();
  for (int s = 0; s < spectralSamples_; ++s) {
    const int k = s * n + index;
    TPlaneGeometry g = geometry;
    // Every sample keeps its own wavelength of the band; with the plane's wavelength
    // SameGeometryOrRaise would refuse the shifted ones.
    g.WavelengthNm = samplings_[static_cast<std::size_t>(k)].Geometry.WavelengthNm;
    UpdateSampledPlane(k, g);
  }
  // Updated after all samples were accepted. The wavelength test above compares with this entry,
  // not with the shifted values.
  planes_[static_cast<std::size_t>(index)] = geometry;
}

// ---- GPU path -------------------------------------------------------------

MpPlaneGeometry TMultiPlanePropagator::GpuPlaneGeometry(int k) const {
  const TPlaneGeometry& g = samplings_[static_cast<std::size_t>(k)].Geometry;
  const double t = plan_.FftStepUm[static_cast<std::size_t>(k)];
  const double mx = g.MirrorX ? -1.0 : 1.0, my = g.MirrorY ? -1.0 : 1.0;
  const double cs = std::cos(g.Rotation), sn = std::sin(g.Rotation);
  const double u = plan_.FftSize;
  MpPlaneGeometry m;
  m.center_x = g.CenterX;
  m.center_y = g.CenterY;
  m.pitch_x = g.PitchXUm;
  m.pitch_y = g.PitchYUm;
  m.cos_angle = cs;
  m.sin_angle = sn;
  m.mirror_x = g.MirrorX ? 1.0 : 0.0;
  m.mirror_y = g.MirrorY ? 1.0 : 0.0;
  m.fft_step = t;
  m.scale = g.PitchXUm * g.PitchYUm / (t * t) / (u * u * amplitudeEnergy_);
  m.rotated = g.Rotation != 0 ? 1.0 : 0.0;
  // The same four centre derivatives as in AdjointCpu, in FFT cells per pixel; if they differed,
  // the two backends would return different centre gradients.
  m.dfx_dax = mx * g.PitchXUm * cs / t;
  m.dfy_dax = mx * g.PitchXUm * sn / t;
  m.dfx_day = -my * g.PitchYUm * sn / t;
  m.dfy_day = my * g.PitchYUm * cs / t;
  return m;
}

void TMultiPlanePropagator::StartGpu() {
  std::string reason, device;
  if (!TDiffractionGpuContext::IsAvailable(reason, device)) {
    // No context exists yet at this point, so setting the text is all that is needed.
    backendText_ = "CPU fallback: " + reason;
    return;
  }
  gpu_ = std::make_unique<TDiffractionGpuContext>();
  if (!gpu_->Initialize(plan_.FftSize, pointCount_, pointCell_, pointAmplitude_, wavelengthNm_,
                        static_cast<int>(samplings_.size()))) {
    FallBackToCpu(gpu_->ErrorText());
    return;
  }
  TDoubleVector defocus(static_cast<std::size_t>(pointCount_));
  for (int k = 0; k < static_cast<int>(samplings_.size()); ++k) {
    const TPlaneGeometry& g = samplings_[static_cast<std::size_t>(k)].Geometry;
    // The context is given a single wavelength, so path differences are multiplied by this factor
    // to produce the phase of sample k. ForwardGpu scales the wavefront in the same way.
    const double l = PropagationDistance(plan_.Mode, focalLengthMm_, g.PositionMm), d = WavelengthScale(k);
    for (int j = 0; j < pointCount_; ++j)
      defocus[static_cast<std::size_t>(j)] =
          DefocusOpd(plan_.ExactDefocus, g.PositionMm, focalLengthMm_, l, pointRadius2_[static_cast<std::size_t>(j)]) *
          d;
    if (!gpu_->SetPlane(k, g.Width, g.Height, plan_.PixelSubsamples, GpuPlaneGeometry(k), defocus.data())) {
      FallBackToCpu(gpu_->ErrorText());
      return;
    }
  }
  gpuPointOpd_.assign(static_cast<std::size_t>(pointCount_), 0.0);
  gpuPointGradient_.assign(static_cast<std::size_t>(pointCount_), 0.0);
  gpuOpdValid_ = false;
  modesOwner_ = nullptr;
  gpuCoefficientsValid_ = false;
  backendText_ = gpu_->Description();
}

// By value: the reason often lives in the GPU context this frees.
void TMultiPlanePropagator::FallBackToCpu(std::string reason) {  // NOLINT(performance-unnecessary-value-param)
  // Drops the context and everything remembered about its contents. Nothing here starts it again,
  // so the change lasts for the propagator's life.
  gpu_.reset();
  gpuPlane_ = -1;
  gpuOpdValid_ = false;
  modesOwner_ = nullptr;
  gpuCoefficientsValid_ = false;
  backendText_ = "CPU fallback: " + reason;
}

bool TMultiPlanePropagator::ForwardGpu(int k, TDoubleImage& model, const TDoubleImage& opd) {
  const double d = WavelengthScale(k);
  gpuOpdScratch_.resize(static_cast<std::size_t>(pointCount_));
  for (int j = 0; j < pointCount_; ++j) {
    const std::size_t jj = static_cast<std::size_t>(j);
    gpuOpdScratch_[jj] = opd[pointRow_[jj]][pointColumn_[jj]] * d;
  }
  // The upload is skipped when the scaled wavefront equals the one already on the GPU, as happens
  // when several planes are simulated with the same wavefront.
  if (!gpuOpdValid_ || d != gpuOpdScale_ || gpuOpdScratch_ != gpuPointOpd_) {
    // Invalid until the upload succeeds. The coefficients go too, because the wavefront on the GPU
    // no longer comes from the modes.
    gpuOpdValid_ = false;
    gpuCoefficientsValid_ = false;
    gpuPointOpd_ = gpuOpdScratch_;
    if (gpu_->SetOpd(gpuPointOpd_)) {
      gpuOpdValid_ = true;
      gpuOpdScale_ = d;
    }
  }
  if (gpuOpdValid_) {
    const TPlaneGeometry& g = samplings_[static_cast<std::size_t>(k)].Geometry;
    if (model.Width() != g.Width || model.Height() != g.Height) model.Assign(g.Width, g.Height, 0.0);
    if (gpu_->Forward(k, model.Data())) {
      // Records whose field the GPU now holds, and forgets the CPU fields, so that an adjoint
      // cannot use one from an earlier wavefront.
      gpuPlane_ = k;
      ForgetKeptFields();
      return true;
    }
  }
  // Reached when either the upload or the simulation failed.
  FallBackToCpu(gpu_->ErrorText());
  return false;
}

bool TMultiPlanePropagator::AdjointGpu(int k, const TDoubleImage& dJ, TDoubleImage& gradient, double& gx, double& gy) {
  // The GPU writes into a cleared buffer and the caller's gradient is touched after success alone,
  // so a failure leaves it fit for the CPU's repeat.
  std::fill(gpuPointGradient_.begin(), gpuPointGradient_.end(), 0.0);
  if (!gpu_->Adjoint(k, dJ.Data(), gpuPointGradient_, gx, gy)) {
    FallBackToCpu(gpu_->ErrorText());
    return false;
  }
  const double d = WavelengthScale(k);
  for (int j = 0; j < pointCount_; ++j) {
    const std::size_t jj = static_cast<std::size_t>(j);
    // The wavefront was scaled by d on its way in, so by the chain rule its gradient is scaled by
    // d on the way out.
    gradient[pointRow_[jj]][pointColumn_[jj]] += gpuPointGradient_[jj] * d;
  }
  return true;
}

bool TMultiPlanePropagator::ModesSupported() const {
  if (!gpu_ || !gpu_->HasModes() || spectralSamples_ != 1) return false;
  // The modes give one wavefront for all planes, which requires every plane to be at the reference
  // wavelength.
  for (int k = 0; k < static_cast<int>(samplings_.size()); ++k)
    if (WavelengthScale(k) != 1.0) return false;
  return true;
}

bool TMultiPlanePropagator::SetModes(const void* owner, const std::vector<TDoubleVector>& modes,
                                     const TIntArray& sampleColumns, const TIntArray& sampleRows, int n) {
  if (!ModesSupported() || modes.empty() || n != plan_.PupilSamples) return false;
  const std::size_t samples = std::min(sampleColumns.size(), sampleRows.size());
  // Maps each cell of the pupil grid to the caller's sample number, -1 where there is none,
  // because the modes come in the caller's order and the GPU wants the propagator's point order.
  TIntArray map(static_cast<std::size_t>(n) * n, -1);
  for (std::size_t i = 0; i < samples; ++i) {
    const int r = sampleRows[i], c = sampleColumns[i];
    if (r < 0 || r >= n || c < 0 || c >= n) return false;
    map[static_cast<std::size_t>(n) * r + c] = static_cast<int>(i);
  }
  const std::size_t modeCount = modes.size(), points = static_cast<std::size_t>(pointCount_);
  TDoubleVector matrix(modeCount * points);
  for (std::size_t j = 0; j < points; ++j) {
    const int i = map[static_cast<std::size_t>(n) * pointRow_[j] + pointColumn_[j]];
    // A lit pupil point without a mode value makes the set unusable. The modes loaded before are
    // still in force at this stage.
    if (i < 0) return false;
    for (std::size_t m = 0; m < modeCount; ++m) {
      if (static_cast<std::size_t>(i) >= modes[m].size()) return false;
      // One mode after another, each over all pupil points.
      matrix[m * points + j] = modes[m][static_cast<std::size_t>(i)];
    }
  }
  // The old modes are disowned before the upload, so that a failed one does not leave them in use.
  modesOwner_ = nullptr;
  gpuCoefficientsValid_ = false;
  if (!gpu_->SetModes(matrix, static_cast<int>(modeCount))) return false;
  modesOwner_ = owner;
  return true;
}

void TMultiPlanePropagator::ReleaseModes(const void* owner) {
  // A caller whose modes have since been replaced by another's has no effect here.
  if (owner != nullptr && owner == modesOwner_) {
    modesOwner_ = nullptr;
    gpuCoefficientsValid_ = false;
  }
}

void TMultiPlanePropagator::SimulateModes(TDoubleImage& model, int planeIndex, const TDoubleVector& coefficients) {
  // The model stays cleared on every early return, which is how the caller learns that the modes
  // could not be used.
  model.Clear();
  if (!gpu_ || modesOwner_ == nullptr) return;
  CheckPlaneIndex(planeIndex);
  const int k = planeIndex;
  const double c = WavelengthScale(k);
  // Planes simulated with the same coefficients share one upload; the scale has to match as well.
  if (!(gpuCoefficientsValid_ && gpuCoefficientScale_ == c && gpuCoefficients_ == coefficients)) {
    gpuCoefficientsValid_ = false;
    // The wavefront on the GPU is about to come from the coefficients, so the next ForwardGpu must
    // upload its own again.
    gpuOpdValid_ = false;
    if (!gpu_->SetCoefficients(coefficients, c)) {
      FallBackToCpu(gpu_->ErrorText());
      return;
    }
    gpuCoefficients_ = coefficients;
    gpuCoefficientScale_ = c;
    gpuCoefficientsValid_ = true;
  }
  const TPlaneGeometry& g = samplings_[static_cast<std::size_t>(k)].Geometry;
  // Written aside and moved out after success, so the caller does not see a half-made image.
  TDoubleImage out(g.Width, g.Height, 0.0);
  if (!gpu_->Forward(k, out.Data())) {
    FallBackToCpu(gpu_->ErrorText());
    return;
  }
  model = std::move(out);
  gpuPlane_ = k;
  ForgetKeptFields();
}

bool TMultiPlanePropagator::AdjointModes(int planeIndex, const TDoubleImage& dJ, double& gradCenterX,
                                         double& gradCenterY) {
  gradCenterX = gradCenterY = 0.0;
  // Valid straight after SimulateModes of the same plane, whose field the GPU still holds.
  if (!gpu_ || modesOwner_ == nullptr || planeIndex != gpuPlane_) return false;
  const TPlaneGeometry& g = samplings_[static_cast<std::size_t>(planeIndex)].Geometry;
  if (dJ.Width() != g.Width || dJ.Height() != g.Height)
    RaiseError("Propagator.Adjoint: the image derivative does not have the size of the plane");
  // The wavefront part stays on the GPU, where it is summed over the planes; ProjectModes fetches
  // it as one gradient by coefficient.
  if (gpu_->AdjointAccumulate(planeIndex, dJ.Data(), WavelengthScale(planeIndex), gradCenterX, gradCenterY))
    return true;
  FallBackToCpu(gpu_->ErrorText());
  return false;
}

bool TMultiPlanePropagator::ProjectModes(TDoubleVector& gradient) {
  gradient.clear();
  if (!gpu_ || modesOwner_ == nullptr) return false;
  // One entry per coefficient of the last upload, so SimulateModes and AdjointModes have to come
  // first.
  gradient.assign(gpuCoefficients_.size(), 0.0);
  if (gpu_->Project(gradient)) return true;
  FallBackToCpu(gpu_->ErrorText());
  // An empty vector goes with false, so a partial gradient cannot be taken for a result.
  gradient.clear();
  return false;
}
