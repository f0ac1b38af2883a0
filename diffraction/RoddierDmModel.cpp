// The diffraction model of a pair: input checks, flux normalisation, the tables
// that place pupil samples on the FFT grid and detector samples on the images,
// the forward model of one plane, the objective, the search modes and the small
// map operations of the search.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "diffraction/RoddierDmInternal.h"
#include "imaging/FftService.h"
#include "imaging/KelvoErrors.h"
#include "imaging/StopRequest.h"
#include "imaging/TextFormat.h"
#include "roddier/InstrumentGeometry.h"
#include "roddier/RoddierCore.h"
#include "roddier/RoddierCore_Advanced.h"
#include "roddier/RoddierProfiler.h"
#include "roddier/RoddierZernike.h"

namespace {

constexpr double kTwoPi = 6.283185307179586476925286766559;

bool Finite(double v) { return std::isfinite(v); }

}  // namespace

double ZernikeValueXY(int n, int m, double x, double y) {
  const double rho = std::sqrt(x * x + y * y);
  const double theta = std::atan2(y, x);
  const int am = std::abs(m);
  double r = 0.0;
  if (n <= 12) {
    if ((n - am) % 2 == 0 && am <= n) {
      for (int s = 0; s <= (n - am) / 2; ++s) {
        const double c = Factorial(n - s) / (Factorial(s) * Factorial((n + am) / 2 - s) * Factorial((n - am) / 2 - s));
        r += ((s % 2) ? -c : c) * std::pow(rho, n - 2 * s);
      }
    }
  } else {
    r = RadialZernikeRecurrence(n, am, rho);
  }
  if (m == 0) return std::sqrt(n + 1.0) * r;
  if (m > 0) return std::sqrt(2.0 * (n + 1)) * r * std::cos(m * theta);
  return std::sqrt(2.0 * (n + 1)) * r * std::sin(am * theta);
}

double ResolvePlaneDefocus(double p, double g) {
  if (!Finite(p) || p < 0)
    RaiseError("Plane defocus must be a finite non-negative magnitude; use zero for calibration fallback.");
  if (p == 0) p = g;
  if (!Finite(p) || !(p > 0)) RaiseError("Resolved plane defocus must be finite and greater than zero.");
  return p;
}

void ValidateAdvancedInput(const TDoubleImage& intra, const TDoubleImage& extra, const TByteMask& mask,
                           const TInstrumentParams& instrument, const TPairGeometry& geometry,
                           const TAdvancedOptions& options) {
  std::string err;
  if (!ValidateInstrument(instrument, err)) RaiseError(err);
  const int w = intra.Width(), h = intra.Height();
  if (w < 16 || h < 16 || extra.Width() != w || extra.Height() != h || mask.Height() != h)
    RaiseError("Invalid advanced input dimensions.");
  // Rows of the program's images always share one length; only the width can differ.
  if (mask.Width() != w) RaiseError("Nonrectangular image or mask.");
  const double pi = ResolvePlaneDefocus(options.PlaneDefocusIntraMm, geometry.DefocusMm);
  const double pe = ResolvePlaneDefocus(options.PlaneDefocusExtraMm, geometry.DefocusMm);
  if (!(pi > 0) || !(pe > 0) || !(geometry.DiscRadiusPx > 2) || MaskPixelCount(mask) < 20)
    RaiseError("Resolved nonzero defocus and pupil mask required.");
  for (double s : {options.SamplingScaleIntra, options.SamplingScaleExtra})
    if (!Finite(s) || s < 0) RaiseError("Invalid normalized image sampling scale.");
  if (!IsOfferedZernikeOrder(options.ZernikeOrder))
    RaiseError(Fmt("Zernike order must be %d through %d.", kMinZernikeOrder, kMaxZernikeOrder));
  if (options.MaxPasses < 1 || !(options.InitialStepNm > 0) || !(options.MinStepNm > 0) ||
      options.InitialStepNm < options.MinStepNm)
    RaiseError("Invalid advanced optimization options.");
  const int order = options.ZernikeOrder;
  CheckZernikeMemory(err, (order + 1) * (order + 2) / 2, static_cast<std::int64_t>(w) * h, "DM optimization modes");
  if (!err.empty()) RaiseError(err);
  // Images with NaN or infinite pixels would turn every objective into NaN and
  // let a failed search look like a result.
  for (const TDoubleImage* img : {&intra, &extra})
    for (std::size_t i = 0; i < img->Size(); ++i)
      if (!Finite(img->Data()[i])) RaiseError("The images contain pixels that are not finite numbers.");
}

double MeanOutsideMask(const TDoubleImage& img, const TByteMask& mask) {
  double sum = 0.0;
  std::int64_t count = 0;
  for (int y = 0; y < img.Height(); ++y)
    for (int x = 0; x < img.Width(); ++x)
      if (mask[y][x] == 0) {
        sum += img[y][x];
        ++count;
      }
  if (count == 0) RaiseError("Background pixels required outside mask.");
  return sum / static_cast<double>(count);
}

double DiscBackground(const TDoubleImage& img, const TByteMask& mask) {
  // Everything outside the mask also holds the light diffracted into the
  // central hole and the fringes just beyond the edge; counted as sky, they
  // would be taken off the observed images but not off the model. The sky
  // is therefore read beyond the disc's fringes when such pixels exist.
  const double cx = (mask.Width() - 1) / 2.0, cy = (mask.Height() - 1) / 2.0;
  double r = 0.0;
  for (int y = 0; y < mask.Height(); ++y)
    for (int x = 0; x < mask.Width(); ++x)
      if (mask[y][x]) r = std::max(r, std::hypot(x - cx, y - cy));
  const double window = r + std::max(0.15 * r, 10.0);
  double sum = 0.0;
  std::int64_t count = 0;
  for (int y = 0; y < img.Height(); ++y)
    for (int x = 0; x < img.Width(); ++x)
      if (mask[y][x] == 0 && std::hypot(x - cx, y - cy) > window) {
        sum += img[y][x];
        ++count;
      }
  return count > 0 ? sum / static_cast<double>(count) : MeanOutsideMask(img, mask);
}

void NormaliseFlux(TDoubleImage& norm, const TDoubleImage& img, const TByteMask& mask) {
  const double b = DiscBackground(img, mask);
  TDoubleImage out(img.Width(), img.Height());
  double f = 0.0;
  for (std::size_t i = 0; i < img.Size(); ++i) {
    const double v = std::max(0.0, img.Data()[i] - b);
    out.Data()[i] = v;
    f += v;
  }
  if (!(f > 0)) RaiseError("No flux after background subtraction.");
  for (std::size_t i = 0; i < out.Size(); ++i) out.Data()[i] /= f;
  norm = std::move(out);
}

void BuildSimContext(TSimContext& ctx, int width, int height, const TByteMask& mask, const TPairGeometry& geometry,
                     const TInstrumentParams& instrument, int n, double pupilStepMm, int defocusSign,
                     const TAdvancedOptions& options, bool allPupilSamples) {
  TSimContext c;
  c.N = n;
  c.Width = width;
  c.Height = height;
  c.WavelengthNm = instrument.WavelengthNm;
  const double r = geometry.DiscRadiusPx;
  const double d = instrument.ApertureMm;
  const double step = pupilStepMm;
  const int half = n / 2;
  const int hh = static_cast<int>(std::ceil(d / (2 * step))) + 1;
  const int lo = std::max(0, half - hh), hi = std::min(n - 1, half + hh);
  const double obs2 = geometry.Obstruction * geometry.Obstruction;
  const double cx = (width - 1) / 2.0, cy = (height - 1) / 2.0;
  TDoubleVector us, vs;
  for (int j = lo; j <= hi; ++j)
    for (int k = lo; k <= hi; ++k) {
      const double u = (k - half) * step / (d / 2), v = (j - half) * step / (d / 2);
      const double rr = u * u + v * v;
      if (rr > 1 || rr < obs2) continue;
      const double mx = u * r + cx, my = v * r + cy;
      const double ix = std::nearbyint(mx), iy = std::nearbyint(my);
      if (ix < 0 || iy < 0 || ix >= width || iy >= height) continue;
      if (!allPupilSamples && mask[static_cast<int>(iy)][static_cast<int>(ix)] == 0) continue;
      c.PupilCell.push_back(j * n + k);
      us.push_back(u);
      vs.push_back(v);
      if (mx < 0 || my < 0 || mx >= width - 1 || my >= height - 1) {
        c.MapX0.push_back(-1);
        c.MapY0.push_back(-1);
        c.MapFx.push_back(0.0);
        c.MapFy.push_back(0.0);
      } else {
        const double x0 = std::floor(mx), y0 = std::floor(my);
        c.MapX0.push_back(static_cast<int>(x0));
        c.MapY0.push_back(static_cast<int>(y0));
        c.MapFx.push_back(mx - x0);
        c.MapFy.push_back(my - y0);
      }
    }
  c.PointCount = static_cast<int>(c.PupilCell.size());
  c.PupilU = us;
  c.PupilV = vs;
  c.Subsamples = std::clamp(options.Numerics.PixelSubsamples, 1, 8);
  c.FftThreads = std::max(0, options.Numerics.FftThreadsPerPlan);
  ThrowIfCalculationStopped();
  BuildSimPlane(c, 0, us, vs, geometry, instrument, step, -defocusSign, options.PlaneDefocusIntraMm,
                options.SamplingScaleIntra, options.PlaneGeometry);
  ThrowIfCalculationStopped();
  BuildSimPlane(c, 1, us, vs, geometry, instrument, step, +defocusSign, options.PlaneDefocusExtraMm,
                options.SamplingScaleExtra, options.PlaneGeometry);
  c.Model.assign(static_cast<std::size_t>(width) * height, 0.0);
  ctx = std::move(c);
}

void BuildSimPlane(TSimContext& ctx, int plane, const TDoubleVector& pupilX, const TDoubleVector& pupilY,
                   const TPairGeometry& geometry, const TInstrumentParams& instrument, double pupilStepMm, int sign,
                   double planeDefocusMm, double samplingScale, TDmPlaneGeometry planeGeometry) {
  const double z = ResolvePlaneDefocus(planeDefocusMm, geometry.DefocusMm);
  if (samplingScale == 0) samplingScale = 1;
  TSimPlane& p = ctx.Planes[plane];
  p = TSimPlane{};
  // The plane's transform is planned on its detector window.
  ctx.Transforms.Free(plane);
  const double a = instrument.ApertureMm / 2, f = instrument.FocalLengthMm;
  // The Fresnel integral from the pupil's converging sphere of radius f to a
  // plane at L leaves the quadratic phase a^2 rho^2 (1/L - 1/f) / 2, of size
  // a^2 z / (2 f L), and the pupil frequency nu lands at lambda L nu. The
  // geometric disc D z / f is the same either way; the paraxial geometry puts
  // L = f into both.
  const double l = DmPlaneDistanceMm(f, sign, z, planeGeometry);
  if (!(l > 0)) RaiseError("The plane defocus must be shorter than the focal length.");
  p.DistanceMm = l;
  const double k = a * a * sign * z * 1e6 / (2 * f * l);
  p.PhaseNm.resize(pupilX.size());
  for (std::size_t i = 0; i < pupilX.size(); ++i) p.PhaseNm[i] = k * (pupilX[i] * pupilX[i] + pupilY[i] * pupilY[i]);
  const int n = ctx.N, s = std::max(1, ctx.Subsamples);
  const double d = instrument.WavelengthNm * 1e-6 * l / (n * pupilStepMm) * 1000;
  const double q = geometry.EffectivePixelUm * samplingScale;
  const double hw = (ctx.Width - 1) / 2.0, hh = (ctx.Height - 1) / 2.0;
  const std::size_t count = static_cast<std::size_t>(ctx.Width) * ctx.Height * s * s;
  for (TIntArray* v : {&p.Cell00, &p.Cell10, &p.Cell01, &p.Cell11}) v->resize(count);
  p.FracX.resize(count);
  p.FracY.resize(count);
  auto wrap = [n](long long i) { return static_cast<int>(((i % n) + n) % n); };
  std::size_t i = 0;
  for (int y = 0; y < ctx.Height; ++y)
    for (int x = 0; x < ctx.Width; ++x)
      for (int sa = 0; sa < s; ++sa)
        for (int sb = 0; sb < s; ++sb, ++i) {
          double px, py;
          if (s == 1) {
            px = (x - hw) * q / d;
            py = (y - hh) * q / d;
          } else {
            px = ((sb + 0.5) / s + x - 0.5 - hw) * q / d;
            py = ((sa + 0.5) / s + y - 0.5 - hh) * q / d;
          }
          if (sign < 0) {
            px = -px;
            py = -py;
          }
          const double fx = std::floor(px), fy = std::floor(py);
          const long long cx = static_cast<long long>(fx), cy = static_cast<long long>(fy);
          p.FracX[i] = px - fx;
          p.FracY[i] = py - fy;
          p.Cell00[i] = n * wrap(cy) + wrap(cx);
          p.Cell10[i] = n * wrap(cy) + wrap(cx + 1);
          p.Cell01[i] = n * wrap(cy + 1) + wrap(cx);
          p.Cell11[i] = n * wrap(cy + 1) + wrap(cx + 1);
        }
}

double DmPlaneDistanceMm(double focalLengthMm, int sign, double defocusMm, TDmPlaneGeometry planeGeometry) {
  if (planeGeometry == TDmPlaneGeometry::dpgParaxial) return focalLengthMm;
  return focalLengthMm + (sign < 0 ? -defocusMm : defocusMm);
}

void FillPupilField(const TSimContext& ctx, int plane, const TDoubleImage& map, TComplexSample* buffer) {
  const TSimPlane& p = ctx.Planes[plane];
  const double k = kTwoPi / ctx.WavelengthNm;
  for (int i = 0; i < ctx.PointCount; ++i) {
    const double phi = (PupilSampleValue(ctx, map, i) + p.PhaseNm[i]) * k;
    buffer[ctx.PupilCell[i]] = TComplexSample(std::cos(phi), std::sin(phi));
  }
}

double SampleDetector(const TSimContext& ctx, int plane, const TComplexSample* buffer, double* model) {
  return SampleDetectorRows(ctx, plane, buffer, model, 0, ctx.Height);
}

double SampleDetectorRows(const TSimContext& ctx, int plane, const TComplexSample* buffer, double* model, int firstRow,
                          int rows) {
  const TSimPlane& p = ctx.Planes[plane];
  const int s2 = std::max(1, ctx.Subsamples) * std::max(1, ctx.Subsamples);
  const std::size_t first = static_cast<std::size_t>(firstRow) * ctx.Width;
  const std::size_t pixels = first + static_cast<std::size_t>(rows) * ctx.Width;
  auto intensity = [&](std::size_t i) {
    const double fx = p.FracX[i], fy = p.FracY[i];
    return (std::norm(buffer[p.Cell00[i]]) * (1 - fx) + fx * std::norm(buffer[p.Cell10[i]])) * (1 - fy) +
           fy * (std::norm(buffer[p.Cell01[i]]) * (1 - fx) + fx * std::norm(buffer[p.Cell11[i]]));
  };
  double total = 0.0;
  std::size_t i = first * static_cast<std::size_t>(s2);
  for (std::size_t px = first; px < pixels; ++px) {
    double v;
    if (s2 == 1) {
      v = intensity(i++);
    } else {
      double sum = 0.0;
      for (int t = 0; t < s2; ++t) sum += intensity(i++);
      v = sum / s2;
    }
    model[px] = v;
    total += v;
  }
  return total;
}

int DmPlanThreads(const TSimContext& ctx, int planes) {
  // A share of the usable cores, not of the free ones: FFTW's measured plans
  // give other bits with another thread count, so a count that followed the
  // machine's load would give a pair other last digits on each run.
  if (ctx.FftThreads > 0) return ctx.FftThreads;
  return std::clamp(UsableCoreCount() / std::max(1, planes), 1, 64);
}

namespace {

// The plane's forward transform over the pupil's columns and the rows its
// detector sampling reads. Planned as the descent plans its own (threads of
// two planes side by side, measured): the same problem finds the same
// algorithm in the wisdom, so a model's values do not depend on which of the
// solve's transforms was planned first.
TFFTPrunedPlan& PlaneTransform(TSimContext& ctx, int plane) {
  TFFTPrunedPlan& plan = ctx.Transforms.Plans[plane];
  if (plan.N == ctx.N && plan.ColumnPlan) return plan;
  ctx.Transforms.Free(plane);
  int lo = 0, hi = 0;
  if (!ctx.PupilCell.empty()) {
    lo = ctx.N;
    for (int cell : ctx.PupilCell) {
      lo = std::min(lo, cell % ctx.N);
      hi = std::max(hi, cell % ctx.N);
    }
  }
  const TSimPlane& p = ctx.Planes[plane];
  std::vector<int> touched;
  touched.reserve(4 * p.Cell00.size());
  for (const TIntArray* cellsOf : {&p.Cell00, &p.Cell10, &p.Cell01, &p.Cell11})
    touched.insert(touched.end(), cellsOf->begin(), cellsOf->end());
  int rowStart = 0, rowCount = 1;
  CyclicRowRange(ctx.N, touched, rowStart, rowCount);
  FFTPrunedCreate(plan, ctx.N, lo, hi - lo + 1, rowStart, rowCount, false, DmPlanThreads(ctx, 2), true);
  return plan;
}

}  // namespace

double SimulatePlane(TSimContext& ctx, int plane, const TDoubleImage& map) {
  TFFTPrunedPlan& plan = PlaneTransform(ctx, plane);
  // Only the pupil cells of the input are written; the transform leaves its
  // input all zero again.
  FillPupilField(ctx, plane, map, plan.Field);
  {
    TProfileScope scope(TProfilePhase::ppFft2D);
    FFTPrunedExecute(plan);
  }
  ProfilerCountFft(ctx.N);
  return SampleDetector(ctx, plane, plan.Output, ctx.Model.data());
}

double PlaneSse(TSimContext& ctx, int plane, const TDoubleImage& map, const TDoubleImage& observed) {
  const double total = SimulatePlane(ctx, plane, map);
  if (!(total > 0)) RaiseError("Zero simulated flux.");
  double sse = 0.0;
  const double* o = observed.Data();
  for (std::size_t i = 0; i < ctx.Model.size(); ++i) {
    const double e = ctx.Model[i] / total - o[i];
    sse += e * e;
  }
  return sse;
}

void SimulatePlaneImage(TSimContext& ctx, int plane, const TDoubleImage& map, TDoubleImage& img) {
  const double total = SimulatePlane(ctx, plane, map);
  if (!(total > 0)) RaiseError("Zero simulated flux.");
  TDoubleImage out(ctx.Width, ctx.Height);
  for (std::size_t i = 0; i < ctx.Model.size(); ++i) out.Data()[i] = ctx.Model[i] / total;
  img = std::move(out);
}

double DmObjective(TSimContext& ctx, const TDoubleImage& map, const TDoubleImage& obsIntra,
                   const TDoubleImage& obsExtra, double& sseIntra, double& sseExtra) {
  TProfileScope scope(TProfilePhase::ppDmObjective);
  sseIntra = PlaneSse(ctx, 0, map, obsIntra);
  sseExtra = PlaneSse(ctx, 1, map, obsExtra);
  return sseIntra + sseExtra;
}

void RemoveSampleMean(TDoubleImage& map, const TIntArray& xs, const TIntArray& ys) {
  if (xs.empty()) return;
  double sum = 0.0;
  for (std::size_t i = 0; i < xs.size(); ++i) sum += map[ys[i]][xs[i]];
  const double mean = sum / static_cast<double>(xs.size());
  for (std::size_t i = 0; i < xs.size(); ++i) map[ys[i]][xs[i]] -= mean;
}

void AddScaledMode(TDoubleImage& map, const TMode& mode, double step, const TIntArray& xs, const TIntArray& ys) {
  for (std::size_t i = 0; i < xs.size(); ++i) map[ys[i]][xs[i]] += step * mode.Map[ys[i]][xs[i]];
}

void SetScaledSum(TDoubleImage& dest, const TDoubleImage& src, const TMode& mode, double step, const TIntArray& xs,
                  const TIntArray& ys) {
  for (std::size_t i = 0; i < xs.size(); ++i) dest[ys[i]][xs[i]] = src[ys[i]][xs[i]] + step * mode.Map[ys[i]][xs[i]];
}

namespace {

// The pupil's samples in polar form, with the tables the modes of order up to
// 12 are made of: rho^k and cos/sin(m theta), each taken once per sample
// instead of once per mode (the values are those ZernikeValueXY computes).
struct TModeSamples {
  std::size_t K = 0;
  std::vector<double> X, Y, Theta;
  std::vector<std::vector<double>> RhoPower;    // [k][i] = rho_i^k, k = 0..12
  std::vector<std::vector<double>> CosM, SinM;  // [m][i], m = 0..12

  TModeSamples(const TIntArray& xs, const TIntArray& ys, double cx, double cy, double rm, int maxOrder)
      : K(xs.size()), X(K), Y(K), Theta(K) {
    const int table = std::min(maxOrder, 12);
    RhoPower.assign(static_cast<std::size_t>(table) + 1, std::vector<double>(K));
    CosM.assign(static_cast<std::size_t>(table) + 1, std::vector<double>(K));
    SinM.assign(static_cast<std::size_t>(table) + 1, std::vector<double>(K));
    for (std::size_t i = 0; i < K; ++i) {
      const double x = (xs[i] - cx) / rm, y = (ys[i] - cy) / rm;
      X[i] = x;
      Y[i] = y;
      const double rho = std::sqrt(x * x + y * y);
      Theta[i] = std::atan2(y, x);
      for (int k = 0; k <= table; ++k) RhoPower[k][i] = std::pow(rho, k);
      for (int m = 0; m <= table; ++m) {
        CosM[m][i] = std::cos(m * Theta[i]);
        SinM[m][i] = std::sin(m * Theta[i]);
      }
    }
  }

  // ZernikeValueXY(n, m) at every sample, into V.
  void Values(int n, int m, double* v) const {
    const int am = std::abs(m);
    if (n > 12) {
      for (std::size_t i = 0; i < K; ++i) v[i] = ZernikeValueXY(n, m, X[i], Y[i]);
      return;
    }
    std::fill(v, v + K, 0.0);
    if ((n - am) % 2 == 0 && am <= n) {
      for (int s = 0; s <= (n - am) / 2; ++s) {
        const double c = Factorial(n - s) / (Factorial(s) * Factorial((n + am) / 2 - s) * Factorial((n - am) / 2 - s));
        const double sc = (s % 2) ? -c : c;
        const double* p = RhoPower[static_cast<std::size_t>(n - 2 * s)].data();
        for (std::size_t i = 0; i < K; ++i) v[i] += sc * p[i];
      }
    }
    if (m == 0) {
      const double a = std::sqrt(n + 1.0);
      for (std::size_t i = 0; i < K; ++i) v[i] = a * v[i];
      return;
    }
    const double a = std::sqrt(2.0 * (n + 1));
    const double* t = (m > 0 ? CosM : SinM)[static_cast<std::size_t>(am)].data();
    for (std::size_t i = 0; i < K; ++i) v[i] = a * v[i] * t[i];
  }
};

}  // namespace

void BuildDmModes(TModes& modes, const TByteMask& mask, int order, bool includeDefocus, const TIntArray& xs,
                  const TIntArray& ys) {
  const double cx = (mask.Width() - 1) / 2.0, cy = (mask.Height() - 1) / 2.0;
  double rm = 0.0;
  for (std::size_t i = 0; i < xs.size(); ++i) rm = std::max(rm, std::hypot(xs[i] - cx, ys[i] - cy));
  if (xs.empty() || !(rm > 0)) RaiseError("Empty pupil.");
  const std::size_t k = xs.size();
  const double kd = static_cast<double>(k);
  const TModeSamples samples(xs, ys, cx, cy, rm, order);
  // The modes are orthogonalised on contiguous copies of their values at the
  // samples; the sums run in the samples' order, as over the maps.
  std::vector<std::vector<double>> done;
  TModes out;
  // Tilt is searched too: registration centres each disc on its own, so the
  // tilt that places the model's discs on the observed ones is not the one the
  // SOR start carries, and a fixed tilt would be fitted into coma.
  for (int n = 1; n <= order; ++n)
    for (int m = -n; m <= n; ++m) {
      if ((n - std::abs(m)) % 2 != 0) continue;
      if (n == 2 && m == 0 && !includeDefocus) continue;
      // Orthogonalising against every earlier mode takes seconds at high orders.
      ThrowIfCalculationStopped();
      std::vector<double> v(k);
      double* a = v.data();
      samples.Values(n, m, a);
      double sum = 0.0;
      for (std::size_t i = 0; i < k; ++i) sum += a[i];
      const double mean = sum / kd;
      for (std::size_t i = 0; i < k; ++i) a[i] -= mean;
      for (std::size_t j = 0; j < done.size(); ++j) {
        if (done.size() > 16) ThrowIfCalculationStopped();
        const double* b = done[j].data();
        double dot = 0.0;
        for (std::size_t i = 0; i < k; ++i) dot += a[i] * b[i];
        const double c = dot / kd;
        for (std::size_t i = 0; i < k; ++i) a[i] -= c * b[i];
      }
      double ss = 0.0;
      for (std::size_t i = 0; i < k; ++i) ss += a[i] * a[i];
      const double r = std::sqrt(ss / kd);
      if (r < 1e-8) RaiseError("Singular advanced basis.");
      for (std::size_t i = 0; i < k; ++i) a[i] /= r;
      TMode mode;
      mode.N = n;
      mode.M = m;
      mode.Map = TDoubleImage(mask.Width(), mask.Height());
      for (std::size_t i = 0; i < k; ++i) mode.Map[ys[i]][xs[i]] = a[i];
      out.push_back(std::move(mode));
      done.push_back(std::move(v));
    }
  modes = std::move(out);
}

void CopyImage(TDoubleImage& dest, const TDoubleImage& src) { dest = src; }

void SwapImages(TDoubleImage& a, TDoubleImage& b) { std::swap(a, b); }

TDoubleVector FlattenImage(const TDoubleImage& img) { return TDoubleVector(img.Data(), img.Data() + img.Size()); }

void UnflattenInto(TDoubleImage& img, const TDoubleVector& values, int width, int height) {
  TDoubleImage out(width, height);
  const std::size_t n = std::min(values.size(), out.Size());
  std::copy(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n), out.Data());
  img = std::move(out);
}

TDoubleVector FlattenModesAtSamples(const TModes& modes, const TIntArray& xs, const TIntArray& ys) {
  TDoubleVector out;
  out.reserve(modes.size() * xs.size());
  for (const TMode& mode : modes)
    for (std::size_t i = 0; i < xs.size(); ++i) out.push_back(mode.Map[ys[i]][xs[i]]);
  return out;
}

bool IntArraysEqual(const TIntArray& a, const TIntArray& b) { return a == b; }

bool DoubleArraysEqual(const TDoubleVector& a, const TDoubleVector& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!(a[i] == b[i])) return false;
  return true;
}

void RefitDmResult(const TDoubleImage& map, const TByteMask& mask, const TAdvancedOptions& options,
                   const TWavefrontResult& start, TWavefrontResult& result) {
  TWavefrontResult r = start;
  r.Mask = mask;
  r.RawMap = map;
  TDoubleImage modal;
  FitAnnularZernike(map, mask, PairSolveOptionsOf(options), r.Coefficients, modal, r.FilteredMap, r.ModalRmsNm,
                    r.ModalPvNm, r.FilteredRmsNm, r.FilteredPvNm);
  result = std::move(r);
}
