/*
 * Refines a wavefront map by quasi-Newton descent on mode coefficients, so that simulated intra
 * and extra images match the observed ones in summed squared difference. The gradient model turns
 * a map into a pupil field per plane, transforms it, samples the detector and, on request, runs
 * the same chain backwards to get the slope along each mode. The descent picks a direction from an
 * inverse Hessian estimate, shortens the step until the objective falls enough, then updates the
 * estimate. Search state is read throughout but written back once, at the end, so an exception on
 * the way leaves its map and objectives as they were.
 */
#include "roddier/RoddierDmDescent.h"

#include <algorithm>
#include <cmath>
#include <complex>

#include "imaging/ComplexMathUnit.h"
#include "imaging/DiffractionParallel.h"
#include "imaging/KelvoErrors.h"
#include "imaging/StopRequest.h"
#include "roddier/RoddierDmInternal.h"
#include "roddier/RoddierDmSearch.h"
#include "roddier/RoddierProfiler.h"

namespace {

constexpr double kTwoPi = 6.283185307179586476925286766559;

}  // namespace

// One plane's transform with its adjoint, and the scratch of its gradient.
struct TDmGradientModel::TPlaneWork {
  // Owned here and released by the destructor, so the planes are held by pointer and must not be
  // copied: two copies would free one plan twice.
  TFFTBandPlan Plan;
  std::vector<TComplexSample> Field;  // the pupil field of the last map
  std::vector<double> Model;          // detector pixels
  std::vector<double> CellWeight;     // d objective / d |B|^2 per FFT cell
  TDoubleImage MapGradient;           // d objective / d map pixel
  double Sse = 0.0;
  // Set by the parallel worker instead of raising there; Evaluate raises after both planes have
  // finished.
  bool Zero = false;
  ~TPlaneWork() { FFTBandFree(Plan); }
};

TDmGradientModel::TDmGradientModel(TDmSearchState& st, const TModes& modes) : st_(st), modes_(modes) {
  const TSimContext& ctx = st.Ctx;
  // Range of cell indices modulo N that the pupil occupies; the band plan is created for this
  // range alone. For an empty pupil hi - lo + 1 would not be positive, hence the check before the
  // plans are made.
  int lo = ctx.N, hi = 0;
  for (int cell : ctx.PupilCell) {
    lo = std::min(lo, cell % ctx.N);
    hi = std::max(hi, cell % ctx.N);
  }
  if (ctx.PointCount < 1) RaiseError("Empty pupil.");
  try {
    for (int plane = 0; plane < 2; ++plane) {
      planes_.push_back(new TPlaneWork);
      TPlaneWork& w = *planes_.back();
      FFTBandCreate(w.Plan, ctx.N, lo, hi - lo + 1);
      FFTBandEnableAdjoint(w.Plan);
      w.Field.resize(ctx.PointCount);
      w.Model.resize(static_cast<std::size_t>(ctx.Width) * ctx.Height);
    }
  } catch (...) {
    // The destructor does not run when a constructor throws, so the planes built so far are
    // deleted here.
    for (TPlaneWork* w : planes_) delete w;
    throw;
  }
}

TDmGradientModel::~TDmGradientModel() {
  for (TPlaneWork* w : planes_) delete w;
}

// Returns the sum of both planes' squared errors. Without a gradient the adjoint half is skipped.
// The plane buffers belong to the object and are overwritten by each call, so one model must not
// be evaluated from two threads at once.
double TDmGradientModel::Evaluate(const TDoubleImage& map, std::vector<double>* gradient, double* fIntra,
                                  double* fExtra) {
  TProfileScope scope(TProfilePhase::ppDmObjective);
  const TSimContext& ctx = st_.Ctx;
  const double k = kTwoPi / ctx.WavelengthNm;
  const std::size_t cells = static_cast<std::size_t>(ctx.N) * ctx.N;
  const std::size_t pixels = static_cast<std::size_t>(ctx.Width) * ctx.Height;
  const int s2 = std::max(1, ctx.Subsamples) * std::max(1, ctx.Subsamples);
  const bool wantGradient = gradient != nullptr;
  // Each item touches only its own plane's work.
  ParallelFor(2, [&](int plane) {
    TPlaneWork& w = *planes_[plane];
    const TSimPlane& p = ctx.Planes[plane];
    TComplexSample* b = w.Plan.Buffer;
    // The buffer still holds the previous transform's output, and the loop below writes pupil
    // cells only.
    std::fill(b, b + cells, TComplexSample(0.0, 0.0));
    for (int i = 0; i < ctx.PointCount; ++i) {
      const double phi = (PupilSampleValue(ctx, map, i) + p.PhaseNm[i]) * k;
      w.Field[i] = TComplexSample(std::cos(phi), std::sin(phi));
      b[ctx.PupilCell[i]] = w.Field[i];
    }
    FFTBandExecute(w.Plan);
    double* model = w.Model.data();
    const double total = SampleDetector(ctx, plane, b, model);
    // Written as a negation so that a NaN total is caught as well as zero.
    w.Zero = !(total > 0);
    if (w.Zero) return;
    const double* o = (plane == 0 ? st_.ObsIntra : st_.ObsExtra).Data();
    double sse = 0.0, cross = 0.0;
    for (std::size_t i = 0; i < pixels; ++i) {
      const double n = model[i] / total, e = n - o[i];
      sse += e * e;
      // The normalisation couples every pixel to the total, which adds the cross term to the
      // derivative. Model pixels 3 and 1 with observed 0.5 and 0.5 give e = 0.25 and -0.25, cross
      // = 0.125, and derivatives 0.0625 and -0.1875; weighted by the pixels they sum to 0, as
      // scaling the whole model changes nothing.
      cross += e * n;
    }
    w.Sse = sse;
    if (!wantGradient) return;
    // d sse / d model pixel, through the normalisation to unit flux.
    w.CellWeight.assign(cells, 0.0);
    double* g = w.CellWeight.data();
    // Runs on across pixels without a reset: the s2 subsamples of a pixel lie consecutively in the
    // plane's tables.
    std::size_t s = 0;
    for (std::size_t px = 0; px < pixels; ++px) {
      const double dm = 2.0 / total * (model[px] / total - o[px] - cross) / s2;
      for (int t = 0; t < s2; ++t, ++s) {
        const double fx = p.FracX[s], fy = p.FracY[s];
        // Transpose of the bilinear read: the weights that gathered four cells now spread the
        // derivative back. Cells are shared by neighbouring samples, so the values must add up.
        g[p.Cell00[s]] += dm * (1 - fx) * (1 - fy);
        g[p.Cell10[s]] += dm * fx * (1 - fy);
        g[p.Cell01[s]] += dm * (1 - fx) * fy;
        g[p.Cell11[s]] += dm * fx * fy;
      }
    }
    // d |B|^2 = 2 Re(conj(B) dB) and dB = F da: the adjoint transform of
    // weight x B gives the field's sensitivity at each pupil sample.
    for (std::size_t c = 0; c < cells; ++c) b[c] *= g[c];
    FFTBandExecuteAdjoint(w.Plan);
    if (w.MapGradient.Width() != ctx.Width || w.MapGradient.Height() != ctx.Height)
      w.MapGradient = TDoubleImage(ctx.Width, ctx.Height, 0.0);
    else
      std::fill(w.MapGradient.Data(), w.MapGradient.Data() + pixels, 0.0);
    for (int i = 0; i < ctx.PointCount; ++i) {
      const int x0 = ctx.MapX0[i];
      // A negative index means there is no map cell to pass the gradient to.
      if (x0 < 0) continue;
      // d phase = k dW, d a = i k a dW: d sse / dW = 2 Re(conj(q) i k a).
      const TComplexSample q = b[ctx.PupilCell[i]];
      // Uses Re(i z) = -Im(z), which is where the minus sign comes from.
      const double gw = -2.0 * k * (std::conj(q) * w.Field[i]).imag();
      const int y0 = ctx.MapY0[i];
      const double fx = ctx.MapFx[i], fy = ctx.MapFy[i];
      // Writes to x0 + 1 and y0 + 1 too, so MapX0 and MapY0 may reach at most Width - 2 and Height
      // - 2.
      w.MapGradient[y0][x0] += gw * (1 - fx) * (1 - fy);
      w.MapGradient[y0][x0 + 1] += gw * fx * (1 - fy);
      w.MapGradient[y0 + 1][x0] += gw * (1 - fx) * fy;
      w.MapGradient[y0 + 1][x0 + 1] += gw * fx * fy;
    }
  });
  for (int plane = 0; plane < 2; ++plane) {
    ProfilerCountFft(ctx.N);
    if (wantGradient) ProfilerCountFft(ctx.N);
  }
  for (TPlaneWork* w : planes_)
    if (w->Zero) RaiseError("Zero simulated flux.");
  if (fIntra) *fIntra = planes_[0]->Sse;
  if (fExtra) *fExtra = planes_[1]->Sse;
  if (wantGradient) {
    gradient->assign(modes_.size(), 0.0);
    const TDoubleImage& g0 = planes_[0]->MapGradient;
    const TDoubleImage& g1 = planes_[1]->MapGradient;
    // Chain rule: the slope for a coefficient is the map gradient summed against its mode, over
    // the same pixel lists that AddScaledMode gets.
    for (std::size_t j = 0; j < modes_.size(); ++j) {
      const TDoubleImage& m = modes_[j].Map;
      double acc = 0.0;
      for (std::size_t i = 0; i < st_.Xs.size(); ++i) {
        const int x = st_.Xs[i], y = st_.Ys[i];
        acc += (g0[y][x] + g1[y][x]) * m[y][x];
      }
      (*gradient)[j] = acc;
    }
  }
  return planes_[0]->Sse + planes_[1]->Sse;
}

namespace {

double Dot(const std::vector<double>& a, const std::vector<double>& b) {
  double s = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

}  // namespace

// With no modes or no iterations the report is reset and the state stays untouched. Running out of
// iterations still stores the best point, with Converged left false.
void RunDmDescent(TDmSearchState& st, const TModes& modes, int maxIterations, TDmDescentReport& report) {
  report = TDmDescentReport{};
  const std::size_t nm = modes.size();
  if (nm == 0 || maxIterations < 1) return;
  TDmGradientModel model(st, modes);
  const TDoubleImage start = st.W;
  // Each trial map is rebuilt from the start map and the full coefficients, so rounding does not
  // pile up over the steps.
  auto mapOf = [&](const std::vector<double>& c, TDoubleImage& map) {
    CopyImage(map, start);
    for (std::size_t j = 0; j < nm; ++j)
      if (c[j] != 0.0) AddScaledMode(map, modes[j], c[j], st.Xs, st.Ys);
  };
  std::vector<double> c(nm, 0.0), g, gNew, cNew(nm), p(nm), s(nm), y(nm), hy(nm);
  TDoubleImage map;
  double fi = 0, fe = 0;
  double f = model.Evaluate(start, &g, &fi, &fe);
  ++report.Evaluations;
  report.ObjectiveStart = f;
  report.ObjectiveStartIntra = fi;
  report.ObjectiveStartExtra = fe;
  // Inverse Hessian estimate, starting as a step of a few nm along the gradient.
  std::vector<double> h(nm * nm, 0.0);
  auto resetH = [&]() {
    double gMax = 0.0;
    for (double v : g) gMax = std::max(gMax, std::fabs(v));
    // Makes the largest component of the first step 2: g = (4, -1) gives scale 0.5 and the step
    // (-2, 0.5).
    const double scale = gMax > 0 ? 2.0 / gMax : 1.0;
    std::fill(h.begin(), h.end(), 0.0);
    for (std::size_t i = 0; i < nm; ++i) h[i * nm + i] = scale;
  };
  resetH();
  int quiet = 0;
  for (int it = 1; it <= maxIterations; ++it) {
    ThrowIfCalculationStopped();
    report.Iterations = it;
    for (std::size_t i = 0; i < nm; ++i) {
      double v = 0.0;
      for (std::size_t j = 0; j < nm; ++j) v -= h[i * nm + j] * g[j];
      p[i] = v;
    }
    double slope = Dot(g, p);
    // Not a descent direction, so the estimate is dropped for plain steepest descent. The slope is
    // then -scale times |g| squared, which fails the second test when the gradient is zero.
    if (!(slope < 0)) {
      resetH();
      for (std::size_t i = 0; i < nm; ++i) p[i] = -h[i * nm + i] * g[i];
      slope = Dot(g, p);
      if (!(slope < 0)) {
        report.Converged = true;
        break;
      }
    }
    // Backtracking with a quadratic guess; the first full step is usually taken.
    double alpha = 1.0, fNew = 0, fiNew = 0, feNew = 0;
    bool accepted = false;
    for (int tries = 0; tries < 12; ++tries) {
      for (std::size_t i = 0; i < nm; ++i) cNew[i] = c[i] + alpha * p[i];
      mapOf(cNew, map);
      fNew = model.Evaluate(map, &gNew, &fiNew, &feNew);
      ++report.Evaluations;
      // Demands a small share of the decrease the slope predicts. The gradient came with the
      // trial, so an accepted point needs no second evaluation.
      if (std::isfinite(fNew) && fNew <= f + 1e-4 * alpha * slope) {
        accepted = true;
        break;
      }
      // Minimum of the parabola through f, its slope and the trial value. With f = 10, slope = -4,
      // alpha = 1 and fNew = 12, denom is 12 and the next alpha 0.333; the clamp keeps it between
      // a tenth and half of the last.
      const double denom = 2.0 * (fNew - f - alpha * slope);
      double next = (std::isfinite(fNew) && denom > 0) ? -slope * alpha * alpha / denom : 0.3 * alpha;
      alpha = std::clamp(next, 0.1 * alpha, 0.5 * alpha);
    }
    if (!accepted) {
      // No descent along the best direction left: a minimum to the model's rounding.
      report.Converged = true;
      break;
    }
    double stepMax = 0.0;
    for (std::size_t i = 0; i < nm; ++i) {
      s[i] = cNew[i] - c[i];
      y[i] = gNew[i] - g[i];
      stepMax = std::max(stepMax, std::fabs(s[i]));
    }
    const double decrease = f - fNew;
    c = cNew;
    g = gNew;
    f = fNew;
    fi = fiNew;
    fe = feNew;
    const double sy = Dot(s, y);
    // Positive curvature along the step keeps the estimate positive definite; the backtracking
    // does not guarantee it, so otherwise the old estimate stays. The product hy must be complete
    // before h is changed in place.
    if (sy > 0) {
      // BFGS update of the inverse Hessian.
      for (std::size_t i = 0; i < nm; ++i) {
        double v = 0.0;
        for (std::size_t j = 0; j < nm; ++j) v += h[i * nm + j] * y[j];
        hy[i] = v;
      }
      const double yhy = Dot(y, hy);
      const double r = 1.0 / sy;
      for (std::size_t i = 0; i < nm; ++i)
        for (std::size_t j = 0; j < nm; ++j)
          h[i * nm + j] += (1 + yhy * r) * r * s[i] * s[j] - r * (hy[i] * s[j] + s[i] * hy[j]);
    }
    // Converged when the coefficients stop moving by more than a hundredth of
    // a nanometre, or the objective by more than a part in 10^7, twice running.
    if (stepMax < 0.01 || decrease < 1e-7 * f) {
      if (++quiet >= 2) {
        report.Converged = true;
        break;
      }
    } else {
      quiet = 0;
    }
  }
  // Objectives and map are stored together, from the last accepted point. Evaluations are counted
  // in the report, not in st.
  mapOf(c, st.W);
  st.F = f;
  st.FI = fi;
  st.FE = fe;
  report.ObjectiveEnd = f;
}
