#include "diffraction/RoddierDmDescent.h"

#include <algorithm>
#include <cmath>
#include <complex>

#include "diffraction/RoddierDmInternal.h"
#include "diffraction/RoddierDmSearch.h"
#include "imaging/DenseSolve.h"
#include "imaging/FftService.h"
#include "imaging/KelvoErrors.h"
#include "imaging/StopRequest.h"
#include "imaging/WorkerPool.h"
#include "roddier/RoddierProfiler.h"

namespace {

constexpr double kTwoPi = 6.283185307179586476925286766559;

// The normalised taps -R..R of a Gaussian of the given sigma.
std::vector<double> BlurKernel(double sigma, int& r) {
  r = static_cast<int>(std::ceil(4 * sigma));
  std::vector<double> k(2 * r + 1);
  double sum = 0;
  for (int i = -r; i <= r; ++i) sum += k[i + r] = std::exp(-0.5 * (i / sigma) * (i / sigma));
  for (double& v : k) v /= sum;
  return k;
}

// One pass of the separable blur over the rows Y0 .. Y1 - 1 of Dst: along
// the rows (Vertical false) or along the columns, zero beyond the image.
void BlurRows(const double* src, double* dst, int w, int h, const std::vector<double>& k, int r, bool vertical, int y0,
              int y1) {
  for (int y = y0; y < y1; ++y)
    for (int x = 0; x < w; ++x) {
      double acc = 0;
      if (vertical)
        for (int i = std::max(-r, -y); i <= std::min(r, h - 1 - y); ++i) acc += k[i + r] * src[(y + i) * w + x];
      else
        for (int i = std::max(-r, -x); i <= std::min(r, w - 1 - x); ++i) acc += k[i + r] * src[y * w + x + i];
      dst[static_cast<std::size_t>(y) * w + x] = acc;
    }
}

// Separable Gaussian of the given sigma with zero beyond the image: the same
// operator is its own transpose, so the gradient passes back through it.
// Both planes' images at once, their rows on the pool in fixed blocks; each
// pixel is the same sum whichever thread makes it. A plane whose sigma is not
// positive is left alone.
void BlurPlanes(const double* const src[2], double* const dst[2], int w, int h, const double sigma[2],
                std::vector<double>* scratch[2]) {
  std::vector<double> k[2];
  int r[2] = {0, 0};
  bool any = false;
  for (int plane = 0; plane < 2; ++plane) {
    if (!(sigma[plane] > 0)) continue;
    any = true;
    k[plane] = BlurKernel(sigma[plane], r[plane]);
    scratch[plane]->assign(static_cast<std::size_t>(w) * h, 0.0);
  }
  if (!any) return;
  for (bool vertical : {false, true})
    ParallelFor(2 * kDmLoopBlocks, [&](int item) {
      const int plane = item / kDmLoopBlocks;
      if (!(sigma[plane] > 0)) return;
      int from = 0, to = 0;
      DmLoopBlock(h, item % kDmLoopBlocks, from, to);
      if (vertical)
        BlurRows(scratch[plane]->data(), dst[plane], w, h, k[plane], r[plane], true, from, to);
      else
        BlurRows(src[plane], scratch[plane]->data(), w, h, k[plane], r[plane], false, from, to);
    });
}

}  // namespace

// One plane's transform with its adjoint, and the scratch of its gradient.
struct TDmGradientModel::TPlaneWork {
  TFFTPrunedPlan Plan;
  std::vector<TComplexSample> Field;  // the pupil field of the last map
  std::vector<double> Model;          // detector pixels
  std::vector<double> Sharp;          // the model before the blur
  std::vector<double> Scratch;
  std::vector<double> Blurred;
  double Sigma = 0.0;
  std::vector<int> Touched;         // the FFT cells the detector sampling reads, once each
  std::vector<double> PupilWeight;  // d objective / d path at each pupil sample
  TDoubleImage MapGradient;         // d objective / d map pixel
  double Sse = 0.0;
  double ShiftGradient[2] = {0.0, 0.0};  // d objective / d own tilt (EXTRA)
  bool Zero = false;
  ~TPlaneWork() { FFTPrunedFree(Plan); }
  // The plane's far field of Map in Plan.Output (on the rows the detector
  // sampling reads), the pupil field kept in Field; only the pupil's cells of
  // the transform's input are ever written.
  const TComplexSample* Forward(const TSimContext& ctx, int plane, const TDoubleImage& map, const double* shift) {
    Fill(ctx, plane, map, shift, 0, ctx.PointCount);
    FFTPrunedExecute(Plan);
    return Plan.Output;
  }
  // The pupil samples From .. To - 1 of the field.
  void Fill(const TSimContext& ctx, int plane, const TDoubleImage& map, const double* shift, int from, int to) {
    const TSimPlane& p = ctx.Planes[plane];
    const double k = kTwoPi / ctx.WavelengthNm;
    const double tx = shift ? 2 * shift[0] : 0.0, ty = shift ? 2 * shift[1] : 0.0;
    for (int i = from; i < to; ++i) {
      double path = PupilSampleValue(ctx, map, i) + p.PhaseNm[i];
      if (shift) path += tx * ctx.PupilU[i] + ty * ctx.PupilV[i];
      const double phi = path * k;
      Field[i] = TComplexSample(std::cos(phi), std::sin(phi));
      Plan.Field[ctx.PupilCell[i]] = Field[i];
    }
  }
};

TDmGradientModel::TDmGradientModel(TDmSearchState& st, const TModes& modes) : st_(st), modes_(nullptr) {
  SetModes(modes);
  const TSimContext& ctx = st.Ctx;
  // The pupil's columns: the transform's strided pass runs over them only, and
  // the way back ends on them.
  int lo = ctx.N, hi = 0;
  for (int cell : ctx.PupilCell) {
    lo = std::min(lo, cell % ctx.N);
    hi = std::max(hi, cell % ctx.N);
  }
  if (ctx.PointCount < 1) RaiseError("Empty pupil.");
  // The two planes run side by side.
  const int threads = DmPlanThreads(ctx, 2);
  try {
    for (int plane = 0; plane < 2; ++plane) {
      planes_.push_back(new TPlaneWork);
      TPlaneWork& w = *planes_.back();
      w.Field.resize(ctx.PointCount);
      const TSimPlane& p = ctx.Planes[plane];
      for (const TIntArray* cellsOf : {&p.Cell00, &p.Cell10, &p.Cell01, &p.Cell11})
        w.Touched.insert(w.Touched.end(), cellsOf->begin(), cellsOf->end());
      std::sort(w.Touched.begin(), w.Touched.end());
      w.Touched.erase(std::unique(w.Touched.begin(), w.Touched.end()), w.Touched.end());
      // The detector window: the rows the sampling reads.
      int rowStart = 0, rowCount = 1;
      CyclicRowRange(ctx.N, w.Touched, rowStart, rowCount);
      // The descent runs these plans some hundred times: measuring them pays
      // within the fit, and a later fit finds them in the wisdom.
      FFTPrunedCreate(w.Plan, ctx.N, lo, hi - lo + 1, rowStart, rowCount, true, threads, true);
      w.Model.resize(static_cast<std::size_t>(ctx.Width) * ctx.Height);
    }
  } catch (...) {
    for (TPlaneWork* w : planes_) delete w;
    throw;
  }
}

TDmGradientModel::~TDmGradientModel() {
  for (TPlaneWork* w : planes_) delete w;
}

void TDmGradientModel::SetModes(const TModes& modes) {
  modes_ = &modes;
  modeSamples_ = FlattenModesAtSamples(modes, st_.Xs, st_.Ys);
}

double TDmGradientModel::Evaluate(const TDoubleImage& map, std::vector<double>* gradient, double* fIntra,
                                  double* fExtra) {
  TProfileScope scope(TProfilePhase::ppDmObjective);
  const TSimContext& ctx = st_.Ctx;
  const double k = kTwoPi / ctx.WavelengthNm;
  const std::size_t pixels = static_cast<std::size_t>(ctx.Width) * ctx.Height;
  const int s2 = std::max(1, ctx.Subsamples) * std::max(1, ctx.Subsamples);
  const bool wantGradient = gradient != nullptr;
  constexpr int kBlocks = kDmLoopBlocks;
  // The loops over pupil samples and image rows run on the pool in blocks of
  // both planes at once; each item writes only its own block's entries.
  ParallelFor(2 * kBlocks, [&](int item) {
    const int plane = item / kBlocks;
    int from = 0, to = 0;
    DmLoopBlock(ctx.PointCount, item % kBlocks, from, to);
    planes_[plane]->Fill(ctx, plane, map, plane == 1 ? shift_ : nullptr, from, to);
  });
  // The two transforms side by side, each on the FFT threads of its plan.
  ParallelFor(2, [&](int plane) { FFTPrunedExecute(planes_[plane]->Plan); });
  double rowTotals[2][kBlocks];
  ParallelFor(2 * kBlocks, [&](int item) {
    const int plane = item / kBlocks, block = item % kBlocks;
    int from = 0, to = 0;
    DmLoopBlock(ctx.Height, block, from, to);
    TPlaneWork& w = *planes_[plane];
    rowTotals[plane][block] = SampleDetectorRows(ctx, plane, w.Plan.Output, w.Model.data(), from, to - from);
  });
  // Each blurred plane's From buffer blurred into its To buffer, both planes at once.
  auto blurPlanes = [&](std::vector<double> TPlaneWork::*from, std::vector<double> TPlaneWork::*to) {
    const double* src[2] = {nullptr, nullptr};
    double* dst[2] = {nullptr, nullptr};
    double sigma[2] = {0.0, 0.0};
    std::vector<double>* scratch[2] = {&planes_[0]->Scratch, &planes_[1]->Scratch};
    for (int plane = 0; plane < 2; ++plane) {
      TPlaneWork& w = *planes_[plane];
      sigma[plane] = w.Sigma;
      if (!(w.Sigma > 0)) continue;
      (w.*to).resize(pixels);
      src[plane] = (w.*from).data();
      dst[plane] = (w.*to).data();
    }
    BlurPlanes(src, dst, ctx.Width, ctx.Height, sigma, scratch);
  };
  // The models' blurs (seeing).
  for (TPlaneWork* w : planes_)
    if (w->Sigma > 0) w->Sharp.assign(w->Model.begin(), w->Model.end());
  blurPlanes(&TPlaneWork::Sharp, &TPlaneWork::Model);
  // Each item touches only its own plane's work.
  ParallelFor(2, [&](int plane) {
    TPlaneWork& w = *planes_[plane];
    const double* model = w.Model.data();
    double total = 0.0;
    if (w.Sigma > 0) {
      for (std::size_t i = 0; i < pixels; ++i) total += model[i];
    } else {
      for (double t : rowTotals[plane]) total += t;
    }
    w.Zero = !(total > 0);
    if (w.Zero) return;
    const double* o = (plane == 0 ? st_.ObsIntra : st_.ObsExtra).Data();
    double sse = 0.0, cross = 0.0;
    for (std::size_t i = 0; i < pixels; ++i) {
      const double n = model[i] / total, e = n - o[i];
      sse += e * e;
      cross += e * n;
    }
    w.Sse = sse;
    if (!wantGradient) return;
    // d sse / d model pixel, through the normalisation to unit flux (the
    // blur follows).
    std::vector<double>& dModel = w.Sharp;
    dModel.resize(pixels);
    for (std::size_t px = 0; px < pixels; ++px) dModel[px] = 2.0 / total * (model[px] / total - o[px] - cross);
  });
  const bool zero = planes_[0]->Zero || planes_[1]->Zero;
  if (wantGradient && !zero) {
    // ... and back through the blur.
    blurPlanes(&TPlaneWork::Sharp, &TPlaneWork::Blurred);
    for (TPlaneWork* w : planes_)
      if (w->Sigma > 0) w->Sharp.swap(w->Blurred);
    ParallelFor(2, [&](int plane) {
      TPlaneWork& w = *planes_[plane];
      const TSimPlane& p = ctx.Planes[plane];
      const std::vector<double>& dModel = w.Sharp;
      // The weights are gathered in the real parts of the way back's buffer
      // (zero but for these cells, which are cleared again after the way
      // back), then turned into weight x B on the cells the detector samples
      // touch. Neighbouring samples can share cells, so this stays one loop.
      TComplexSample* back = w.Plan.Back;
      double* g = reinterpret_cast<double*>(back);  // real part of cell c at 2 c
      std::size_t s = 0;
      for (std::size_t px = 0; px < pixels; ++px) {
        const double dm = dModel[px] / s2;
        for (int t = 0; t < s2; ++t, ++s) {
          const double fx = p.FracX[s], fy = p.FracY[s];
          g[2 * static_cast<std::size_t>(p.Cell00[s])] += dm * (1 - fx) * (1 - fy);
          g[2 * static_cast<std::size_t>(p.Cell10[s])] += dm * fx * (1 - fy);
          g[2 * static_cast<std::size_t>(p.Cell01[s])] += dm * (1 - fx) * fy;
          g[2 * static_cast<std::size_t>(p.Cell11[s])] += dm * fx * fy;
        }
      }
    });
    // d |B|^2 = 2 Re(conj(B) dB) and dB = F da: the adjoint transform of
    // weight x B gives the field's sensitivity at each pupil sample. Each
    // touched cell is listed once, so the blocks never meet.
    auto overTouched = [&](auto&& body) {
      ParallelFor(2 * kBlocks, [&](int item) {
        TPlaneWork& w = *planes_[item / kBlocks];
        int from = 0, to = 0;
        DmLoopBlock(static_cast<int>(w.Touched.size()), item % kBlocks, from, to);
        for (int t = from; t < to; ++t) body(w, w.Touched[static_cast<std::size_t>(t)]);
      });
    };
    overTouched([](TPlaneWork& w, int c) { w.Plan.Back[c] = w.Plan.Output[c] * w.Plan.Back[c].real(); });
    ParallelFor(2, [&](int plane) { FFTPrunedExecuteAdjoint(planes_[plane]->Plan); });
    overTouched([](TPlaneWork& w, int c) { w.Plan.Back[c] = TComplexSample(0.0, 0.0); });
  }
  for (int plane = 0; plane < 2; ++plane) {
    ProfilerCountFft(ctx.N);
    if (wantGradient) ProfilerCountFft(ctx.N);
  }
  for (TPlaneWork* w : planes_)
    if (w->Zero) RaiseError("Zero simulated flux.");
  if (fIntra) *fIntra = planes_[0]->Sse;
  if (fExtra) *fExtra = planes_[1]->Sse;
  if (wantGradient) {
    // d sse / dW at each pupil sample, in blocks, with each block's share of
    // EXTRA's own tilt: d phase = k dW, d a = i k a dW, so d sse / dW =
    // 2 Re(conj(q) i k a).
    double tiltShares[2][kBlocks][2];
    for (TPlaneWork* w : planes_) w->PupilWeight.resize(static_cast<std::size_t>(ctx.PointCount));
    ParallelFor(2 * kBlocks, [&](int item) {
      const int plane = item / kBlocks, block = item % kBlocks;
      int from = 0, to = 0;
      DmLoopBlock(ctx.PointCount, block, from, to);
      TPlaneWork& w = *planes_[plane];
      const TComplexSample* sensitivity = w.Plan.Work;
      double gtx = 0.0, gty = 0.0;
      for (int i = from; i < to; ++i) {
        const TComplexSample q = sensitivity[ctx.PupilCell[i]];
        const double gw = -2.0 * k * (std::conj(q) * w.Field[i]).imag();
        w.PupilWeight[i] = gw;
        gtx += gw * 2 * ctx.PupilU[i];
        gty += gw * 2 * ctx.PupilV[i];
      }
      tiltShares[plane][block][0] = gtx;
      tiltShares[plane][block][1] = gty;
    });
    // The samples' weights onto the map pixels they interpolate (neighbouring
    // samples share pixels: one loop per plane).
    ParallelFor(2, [&](int plane) {
      TPlaneWork& w = *planes_[plane];
      if (w.MapGradient.Width() != ctx.Width || w.MapGradient.Height() != ctx.Height)
        w.MapGradient = TDoubleImage(ctx.Width, ctx.Height, 0.0);
      else
        std::fill(w.MapGradient.Data(), w.MapGradient.Data() + pixels, 0.0);
      for (int i = 0; i < ctx.PointCount; ++i) {
        const int x0 = ctx.MapX0[i];
        if (x0 < 0) continue;
        const double gw = w.PupilWeight[i];
        const int y0 = ctx.MapY0[i];
        const double fx = ctx.MapFx[i], fy = ctx.MapFy[i];
        w.MapGradient[y0][x0] += gw * (1 - fx) * (1 - fy);
        w.MapGradient[y0][x0 + 1] += gw * fx * (1 - fy);
        w.MapGradient[y0 + 1][x0] += gw * (1 - fx) * fy;
        w.MapGradient[y0 + 1][x0 + 1] += gw * fx * fy;
      }
      w.ShiftGradient[0] = w.ShiftGradient[1] = 0.0;
      for (const double* share : tiltShares[plane]) {
        w.ShiftGradient[0] += share[0];
        w.ShiftGradient[1] += share[1];
      }
    });
    const TModes& modes = *modes_;
    gradient->assign(modes.size() + kShiftParameters, 0.0);
    const TDoubleImage& g0 = planes_[0]->MapGradient;
    const TDoubleImage& g1 = planes_[1]->MapGradient;
    const std::size_t active = st_.Xs.size();
    sampleGradient_.resize(active);
    for (std::size_t i = 0; i < active; ++i) {
      const int x = st_.Xs[i], y = st_.Ys[i];
      sampleGradient_[i] = g0[y][x] + g1[y][x];
    }
    // Each mode's projection is one sum in the pixels' order, whichever
    // thread takes it.
    double* out = gradient->data();
    const double* gs = sampleGradient_.data();
    ParallelFor(static_cast<int>(modes.size()), [&](int j) {
      const double* m = modeSamples_.data() + static_cast<std::size_t>(j) * active;
      double acc = 0.0;
      for (std::size_t i = 0; i < active; ++i) acc += gs[i] * m[i];
      out[j] = acc;
    });
    (*gradient)[modes.size()] = planes_[1]->ShiftGradient[0];
    (*gradient)[modes.size() + 1] = planes_[1]->ShiftGradient[1];
  }
  return planes_[0]->Sse + planes_[1]->Sse;
}

void TDmGradientModel::SetExtraShift(double tiltXNm, double tiltYNm) {
  shift_[0] = tiltXNm;
  shift_[1] = tiltYNm;
}

void TDmGradientModel::SetBlur(int plane, double sigmaPx) {
  planes_[plane]->Sigma = std::isfinite(sigmaPx) && sigmaPx > 0.05 ? sigmaPx : 0.0;
}

double TDmGradientModel::Blur(int plane) const { return planes_[plane]->Sigma; }

namespace {

void ImageCentroid(const double* v, int w, int h, double& x, double& y) {
  double s = 0, sx = 0, sy = 0;
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i) {
      const double a = v[static_cast<std::size_t>(j) * w + i];
      s += a;
      sx += a * i;
      sy += a * j;
    }
  x = s > 0 ? sx / s : 0.0;
  y = s > 0 ? sy / s : 0.0;
}

}  // namespace

void TDmGradientModel::ModelCentroid(int plane, double& x, double& y) const {
  ImageCentroid(planes_[plane]->Model.data(), st_.Ctx.Width, st_.Ctx.Height, x, y);
}

void TDmGradientModel::FitBlur(const TDoubleImage& map, double maxSigmaPx) {
  const TSimContext& ctx = st_.Ctx;
  const std::size_t pixels = static_cast<std::size_t>(ctx.Width) * ctx.Height;
  std::vector<double> sharp[2], blurred[2];
  bool lit[2] = {false, false};
  ParallelFor(2, [&](int plane) {
    TPlaneWork& w = *planes_[plane];
    const TComplexSample* b = w.Forward(ctx, plane, map, plane == 1 ? shift_ : nullptr);
    sharp[plane].resize(pixels);
    blurred[plane].resize(pixels);
    lit[plane] = SampleDetector(ctx, plane, b, sharp[plane].data()) > 0;
  });
  for (int plane = 0; plane < 2; ++plane) ProfilerCountFft(ctx.N);
  // The misfit of each lit plane's sharp model blurred by its sigma; both
  // planes' searches go in step, so that their blurs share the pool.
  auto sse = [&](const double sigma[2], double out[2]) {
    const double* src[2] = {sharp[0].data(), sharp[1].data()};
    double* dst[2] = {blurred[0].data(), blurred[1].data()};
    double used[2];
    std::vector<double>* scratch[2] = {&planes_[0]->Scratch, &planes_[1]->Scratch};
    for (int plane = 0; plane < 2; ++plane) used[plane] = lit[plane] && sigma[plane] > 0.05 ? sigma[plane] : 0.0;
    BlurPlanes(src, dst, ctx.Width, ctx.Height, used, scratch);
    ParallelFor(2, [&](int plane) {
      if (!lit[plane]) return;
      const double* m = used[plane] > 0 ? blurred[plane].data() : sharp[plane].data();
      const double* o = (plane == 0 ? st_.ObsIntra : st_.ObsExtra).Data();
      double total = 0, v = 0;
      for (std::size_t i = 0; i < pixels; ++i) total += m[i];
      for (std::size_t i = 0; i < pixels; ++i) {
        const double e = m[i] / total - o[i];
        v += e * e;
      }
      out[plane] = v;
    });
  };
  // Golden section; the objective of a blur is smooth and has one minimum.
  const double g = 0.5 * (std::sqrt(5.0) - 1);
  double a[2], c[2], x1[2], x2[2], f1[2] = {0, 0}, f2[2] = {0, 0};
  for (int plane = 0; plane < 2; ++plane) {
    a[plane] = 0;
    c[plane] = maxSigmaPx;
    x1[plane] = c[plane] - g * (c[plane] - a[plane]);
    x2[plane] = a[plane] + g * (c[plane] - a[plane]);
  }
  sse(x1, f1);
  sse(x2, f2);
  for (int it = 0; it < 30; ++it) {
    double x[2], f[2] = {0, 0};
    bool lower[2];
    for (int plane = 0; plane < 2; ++plane) {
      lower[plane] = f1[plane] < f2[plane];
      if (lower[plane]) {
        c[plane] = x2[plane];
        x2[plane] = x1[plane];
        f2[plane] = f1[plane];
        x1[plane] = c[plane] - g * (c[plane] - a[plane]);
        x[plane] = x1[plane];
      } else {
        a[plane] = x1[plane];
        x1[plane] = x2[plane];
        f1[plane] = f2[plane];
        x2[plane] = a[plane] + g * (c[plane] - a[plane]);
        x[plane] = x2[plane];
      }
    }
    sse(x, f);
    for (int plane = 0; plane < 2; ++plane) (lower[plane] ? f1 : f2)[plane] = f[plane];
  }
  double best[2], atBest[2] = {0, 0}, atZero[2] = {0, 0};
  const double none[2] = {0.0, 0.0};
  for (int plane = 0; plane < 2; ++plane) best[plane] = 0.5 * (a[plane] + c[plane]);
  sse(best, atBest);
  sse(none, atZero);
  for (int plane = 0; plane < 2; ++plane)
    if (lit[plane]) planes_[plane]->Sigma = atBest[plane] < atZero[plane] && best[plane] > 0.05 ? best[plane] : 0.0;
}

namespace {

double Dot(const std::vector<double>& a, const std::vector<double>& b) {
  double s = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

}  // namespace

namespace {

// The BFGS iterations from coefficients C (objective F, gradient G, plane
// parts FI and FE), at most MaxIterations; true when they stopped on their
// tolerances.
struct TDescentRun {
  TDmGradientModel& model;
  TDmSearchState& st;
  const TModes& modes;
  const TDoubleImage& start;
  std::vector<double> c, g;
  double f = 0, fi = 0, fe = 0;
  int iterations = 0, evaluations = 0;

  // The map of the mode coefficients (the first modes.size() of them; the
  // rest are EXTRA's own shift).
  void MapOf(const std::vector<double>& coefficients, TDoubleImage& map) const {
    CopyImage(map, start);
    // The modes are added one after the other, as AddScaledMode would, on
    // the contiguous values of the active pixels.
    const std::size_t k = st.Xs.size();
    const std::vector<double>& flat = model.ModeSamples();
    std::vector<double> v(k);
    for (std::size_t i = 0; i < k; ++i) v[i] = start[st.Ys[i]][st.Xs[i]];
    for (std::size_t j = 0; j < modes.size(); ++j) {
      const double cj = coefficients[j];
      if (cj == 0.0) continue;
      const double* m = flat.data() + j * k;
      for (std::size_t i = 0; i < k; ++i) v[i] += cj * m[i];
    }
    for (std::size_t i = 0; i < k; ++i) map[st.Ys[i]][st.Xs[i]] = v[i];
  }

  // The map and EXTRA's shift of the coefficients, set on the model.
  void PlaceAt(const std::vector<double>& coefficients, TDoubleImage& map) {
    MapOf(coefficients, map);
    model.SetExtraShift(coefficients[modes.size()], coefficients[modes.size() + 1]);
  }

  double EvaluateAt(const std::vector<double>& coefficients, TDoubleImage& map, std::vector<double>* gradient,
                    double& fIntra, double& fExtra) {
    // Each evaluation is four transforms of the model grid: a stop is obeyed
    // before each, also within a line search and at the start.
    ThrowIfCalculationStopped();
    PlaceAt(coefficients, map);
    return model.Evaluate(map, gradient, &fIntra, &fExtra);
  }

  void EvaluateHere() {
    TDoubleImage map;
    f = EvaluateAt(c, map, &g, fi, fe);
    ++evaluations;
  }

  // Tolerance: the relative decrease of the objective below which an
  // iteration counts as quiet.
  bool Descend(int maxIterations, double tolerance = 1e-7, double stepTolerance = 0.01) {
    const std::size_t nm = c.size();
    std::vector<double> cNew(nm), gNew, p(nm), s(nm), y(nm), hy(nm), h(nm * nm, 0.0);
    TDoubleImage map;
    // Inverse Hessian estimate, starting as a step of a few nm along the gradient.
    auto resetH = [&]() {
      double gMax = 0.0;
      for (double v : g) gMax = std::max(gMax, std::fabs(v));
      const double scale = gMax > 0 ? 2.0 / gMax : 1.0;
      std::fill(h.begin(), h.end(), 0.0);
      for (std::size_t i = 0; i < nm; ++i) h[i * nm + i] = scale;
    };
    bool fresh = true;
    resetH();
    int quiet = 0;
    for (int it = 1; it <= maxIterations; ++it) {
      ThrowIfCalculationStopped();
      ++iterations;
      for (std::size_t i = 0; i < nm; ++i) {
        double v = 0.0;
        for (std::size_t j = 0; j < nm; ++j) v -= h[i * nm + j] * g[j];
        p[i] = v;
      }
      double slope = Dot(g, p);
      if (!(slope < 0)) {
        resetH();
        fresh = true;
        for (std::size_t i = 0; i < nm; ++i) p[i] = -h[i * nm + i] * g[i];
        slope = Dot(g, p);
        if (!(slope < 0)) return true;
      }
      // Backtracking with a quadratic guess; the first full step is usually taken.
      double alpha = 1.0, fNew = 0, fiNew = 0, feNew = 0;
      bool accepted = false;
      for (int tries = 0; tries < 12; ++tries) {
        for (std::size_t i = 0; i < nm; ++i) cNew[i] = c[i] + alpha * p[i];
        fNew = EvaluateAt(cNew, map, &gNew, fiNew, feNew);
        ++evaluations;
        if (std::isfinite(fNew) && fNew <= f + 1e-4 * alpha * slope) {
          accepted = true;
          break;
        }
        const double denom = 2.0 * (fNew - f - alpha * slope);
        const double next = (std::isfinite(fNew) && denom > 0) ? -slope * alpha * alpha / denom : 0.3 * alpha;
        alpha = std::clamp(next, 0.1 * alpha, 0.5 * alpha);
      }
      // No descent along the best direction left: a minimum to the model's rounding.
      if (!accepted) return true;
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
      if (sy > 0 && fresh) {
        // The first curvature seen sets the scale of the estimate (Shanno and
        // Phua): the start's step of a few nm along the gradient knows
        // nothing of the objective's curvature.
        const double yy = Dot(y, y);
        if (yy > 0) {
          std::fill(h.begin(), h.end(), 0.0);
          for (std::size_t i = 0; i < nm; ++i) h[i * nm + i] = sy / yy;
        }
      }
      fresh = false;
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
      // Converged when the coefficients stop moving by more than a hundredth
      // of a nanometre, or the objective by more than a part in 10^7, twice running.
      if (stepMax < stepTolerance || decrease < tolerance * f) {
        if (++quiet >= 2) return true;
      } else {
        quiet = 0;
      }
    }
    return false;
  }
};

// Places both model discs on the observed ones before the descent: the
// frames are cut on whole pixels, so each disc lies up to half a pixel off
// the crop's centre, which is a tilt of some 50 to 100 nm; the descent's
// first steps, sized for aberrations of a few nm, would take a hundred
// iterations to walk that far. A centroid moves linearly with the tilt, so
// the common tilt and EXTRA's own one follow from four trial models.
void AlignCentroids(TDescentRun& run) {
  const TModes& modes = run.modes;
  int tx = -1, ty = -1;
  for (std::size_t j = 0; j < modes.size(); ++j) {
    if (modes[j].N == 1 && modes[j].M == 1) tx = static_cast<int>(j);
    if (modes[j].N == 1 && modes[j].M == -1) ty = static_cast<int>(j);
  }
  if (tx < 0 || ty < 0) return;
  const TSimContext& ctx = run.st.Ctx;
  double obs[4], now[4];
  ImageCentroid(run.st.ObsIntra.Data(), ctx.Width, ctx.Height, obs[0], obs[1]);
  ImageCentroid(run.st.ObsExtra.Data(), ctx.Width, ctx.Height, obs[2], obs[3]);
  run.model.ModelCentroid(0, now[0], now[1]);
  run.model.ModelCentroid(1, now[2], now[3]);
  const int params[4] = {tx, ty, static_cast<int>(modes.size()), static_cast<int>(modes.size()) + 1};
  const double h = 20.0;  // nm: a tenth to a quarter of a pixel
  double system[4][5];    // the centroids' Jacobian with the offsets to close
  std::vector<double> trial;
  TDoubleImage map;
  double fi = 0, fe = 0;
  for (int k = 0; k < 4; ++k) {
    trial = run.c;
    trial[params[k]] += h;
    run.EvaluateAt(trial, map, nullptr, fi, fe);
    ++run.evaluations;
    double moved[4];
    run.model.ModelCentroid(0, moved[0], moved[1]);
    run.model.ModelCentroid(1, moved[2], moved[3]);
    for (int r = 0; r < 4; ++r) system[r][k] = (moved[r] - now[r]) / h;
  }
  for (int r = 0; r < 4; ++r) system[r][4] = obs[r] - now[r];
  const std::vector<double> before = run.c;
  const double fBefore = run.f, fiBefore = run.fi, feBefore = run.fe;
  const std::vector<double> gBefore = run.g;
  if (SolveAugmented(&system[0][0], 4)) {
    for (int k = 0; k < 4; ++k) run.c[params[k]] += system[k][4];
    run.EvaluateHere();
    // Far from the minimum (the SOR start reads strong spherical aberration
    // 40 % low) aligned discs can score a little worse than the start; only a
    // clearly worse objective, a centroid misled by something in the frame,
    // undoes the alignment.
    if (!(run.f < 1.5 * fBefore)) {
      run.c = before;
      run.f = fBefore;
      run.fi = fiBefore;
      run.fe = feBefore;
      run.g = gBefore;
    }
  }
}

// Blurs wider than this are not seeing on a defocused disc but a model gone wrong.
constexpr double kMaxBlurPx = 4.0;

}  // namespace

void RunDmDescent(TDmSearchState& st, const TModes& modes, int maxIterations, TDmDescentReport& report,
                  const TModes* extended) {
  report = TDmDescentReport{};
  if (modes.empty() || maxIterations < 1) return;
  TDmGradientModel model(st, modes);
  const TDoubleImage start = st.W;
  TDescentRun run{model, st, modes, start, std::vector<double>(modes.size() + TDmGradientModel::kShiftParameters, 0.0),
                  {}};
  run.EvaluateHere();
  report.ObjectiveStart = run.f;
  report.ObjectiveStartIntra = run.fi;
  report.ObjectiveStartExtra = run.fe;
  AlignCentroids(run);
  // First only until the gain slows: a model without the seeing's blur
  // cannot reach the observed discs, and its last tenths of a per mille are
  // not worth fifty iterations; the blur is fitted then, and the descent
  // converges with it.
  bool converged = run.Descend(maxIterations, 1e-4, 0.05);
  bool tight = false;
  // Seeing, guiding and the camera spread the observed discs; a sharp model
  // would fit that spread with aberrations. With the wavefront close, the
  // blur of each plane is fitted, and the descent goes on with it, twice.
  for (int round = 0; round < 2 && run.iterations < maxIterations; ++round) {
    TDoubleImage map;
    run.PlaceAt(run.c, map);
    const double before[2] = {model.Blur(0), model.Blur(1)};
    model.FitBlur(map, kMaxBlurPx);
    if (std::fabs(model.Blur(0) - before[0]) < 0.05 && std::fabs(model.Blur(1) - before[1]) < 0.05) {
      model.SetBlur(0, before[0]);
      model.SetBlur(1, before[1]);
      break;
    }
    run.EvaluateHere();
    converged = run.Descend(maxIterations - run.iterations);
    tight = true;
  }
  // No blur to fit: the descent converges without one.
  if (!tight && converged && run.iterations < maxIterations) converged = run.Descend(maxIterations - run.iterations);
  TDoubleImage reached;
  run.MapOf(run.c, reached);
  const double shift[2] = {run.c[modes.size()], run.c[modes.size() + 1]};
  double f = run.f, fi = run.fi, fe = run.fe, shiftEnd[2] = {shift[0], shift[1]};
  int iterations = run.iterations, evaluations = run.evaluations;
  if (extended && converged && extended->size() > modes.size() && iterations < maxIterations) {
    model.SetModes(*extended);
    TDescentRun more{
        model, st, *extended, reached, std::vector<double>(extended->size() + TDmGradientModel::kShiftParameters, 0.0),
        {}};
    more.c[extended->size()] = shift[0];
    more.c[extended->size() + 1] = shift[1];
    more.EvaluateHere();
    converged = more.Descend(maxIterations - iterations);
    iterations += more.iterations;
    evaluations += more.evaluations;
    if (more.f < f) {
      more.MapOf(more.c, reached);
      f = more.f;
      fi = more.fi;
      fe = more.fe;
      shiftEnd[0] = more.c[extended->size()];
      shiftEnd[1] = more.c[extended->size() + 1];
    }
  }
  report.Iterations = iterations;
  report.Evaluations = evaluations;
  report.Converged = converged;
  report.BlurIntraPx = model.Blur(0);
  report.BlurExtraPx = model.Blur(1);
  st.W = std::move(reached);
  report.ExtraShiftNm[0] = shiftEnd[0];
  report.ExtraShiftNm[1] = shiftEnd[1];
  st.F = f;
  st.FI = fi;
  st.FE = fe;
  report.ObjectiveEnd = f;
}
