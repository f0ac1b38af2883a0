#include "roddier/RoddierSor.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <vector>

#include "imaging/KelvoErrors.h"
#include "imaging/StopRequest.h"
#include "imaging/TextFormat.h"
#include "roddier/RoddierCore.h"
#include "roddier/RoddierProfiler.h"
#include "roddier/RoddierSimd.h"
#include "roddier/RoddierSorGpu.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int kCheckInterval = 25;
constexpr double kOmegaMax = 1.995;

struct TSorGlobals {
  bool useGpu = true;
  bool omegaAuto = true;
  double omegaAutoMax = 1.95;
  double omegaOverride = 0.0;
  TSorSolveInfo last{TSorStatus{}, "CPU lexicographic SOR", 0.0, kNaN, kNaN};
};

std::mutex gLock;
TSorGlobals gSor;

double LimitOmega(double omega) {
  if (!(omega >= 1.0)) return 1.0;  // NaN too
  return std::min(omega, kOmegaMax);
}

// ---- The CPU solver -----------------------------------------------------
//
// The mask's bounding box padded by one pixel holds the solution; pixels
// outside the mask stay 0 there for ever, so the in-mask neighbour sum is simply
// the sum of the four grid neighbours. The pixels that are updated (those with
// at least one in-mask neighbour) form runs along the rows, visited top to
// bottom, left to right: the lexicographic Gauss-Seidel order. Along a run the
// left neighbour is the value just written and is carried in a register; the
// update
//   w <- w + omega ((sum - b) / n - w)
// is folded into w_new = a * w_left + c with a = omega / n and
// c = (1 - omega) w + a (w_right + w_up + w_down) - a b, where c does not
// depend on the previous pixel. The chain from one pixel to the next is thus
// one multiply-add.

struct TSorRun {
  int grid;   // grid index of the first pixel
  int len;    // pixels in the run
  int first;  // index of the first pixel in the coefficient arrays
};

struct TSorProblem {
  int x0 = 0, y0 = 0, stride = 0, rows = 0;
  std::vector<double> grid;
  std::vector<TSorRun> runs;
  std::vector<double> a, ab;      // per updated pixel, in run order
  std::vector<int> maskGrid;      // grid index of every mask pixel, row-major
  std::vector<int> maskX, maskY;  // image position of every mask pixel
};

void BuildProblem(const TDoubleImage& source, const TByteMask& mask, double scale, double omega, TSorProblem& p) {
  const int W = mask.Width(), H = mask.Height();
  int xmin = W, xmax = -1, ymin = H, ymax = -1;
  for (int y = 0; y < H; ++y) {
    const std::uint8_t* row = mask[y];
    for (int x = 0; x < W; ++x)
      if (row[x]) {
        xmin = std::min(xmin, x);
        xmax = std::max(xmax, x);
        ymin = std::min(ymin, y);
        ymax = std::max(ymax, y);
      }
  }
  if (xmax < 0) return;
  p.x0 = xmin - 1;
  p.y0 = ymin - 1;
  p.stride = xmax - xmin + 3;
  p.rows = ymax - ymin + 3;
  // Grid positions are held as int.
  if (static_cast<long long>(p.stride) * p.rows > std::numeric_limits<int>::max())
    throw EOutOfMemory("The pupil mask is too large for the SOR solver.");
  p.grid.assign(static_cast<std::size_t>(p.stride) * p.rows, 0.0);
  auto inMask = [&](int x, int y) { return x >= 0 && y >= 0 && x < W && y < H && mask[y][x] != 0; };
  for (int y = ymin; y <= ymax; ++y) {
    const std::uint8_t* row = mask[y];
    TSorRun run{0, 0, 0};
    for (int x = xmin; x <= xmax + 1; ++x) {
      const bool in = x <= xmax && row[x] != 0;
      int n = 0;
      if (in) {
        const int g = (y - p.y0) * p.stride + (x - p.x0);
        p.maskGrid.push_back(g);
        p.maskX.push_back(x);
        p.maskY.push_back(y);
        n = inMask(x - 1, y) + inMask(x + 1, y) + inMask(x, y - 1) + inMask(x, y + 1);
        if (n > 0) {
          if (run.len == 0) run = TSorRun{g, 0, static_cast<int>(p.a.size())};
          const double a = omega / n;
          p.a.push_back(a);
          p.ab.push_back(a * (scale * source[y][x]));
          ++run.len;
          continue;
        }
      }
      if (run.len > 0) p.runs.push_back(run);
      run.len = 0;
    }
  }
}

// One sweep; with kCheck the squared change of the updated pixels is returned.
template <bool kFused, bool kCheck>
inline double SweepImpl(TSorProblem& p, double omega) {
  double* __restrict w = p.grid.data();
  const double* __restrict a = p.a.data();
  const double* __restrict ab = p.ab.data();
  const int s = p.stride;
  const double om1 = 1.0 - omega;
  double d = 0.0;
  for (const TSorRun& run : p.runs) {
    double* __restrict row = w + run.grid;
    const double* __restrict ar = a + run.first;
    const double* __restrict abr = ab + run.first;
    double left = 0.0;  // the pixel before a run lies outside the mask
    for (int i = 0; i < run.len; ++i) {
      const double old = row[i];
      const double c = om1 * old + ar[i] * ((row[i + 1] + row[i - s]) + row[i + s]) - abr[i];
      double nw;
      if constexpr (kFused)
        nw = std::fma(ar[i], left, c);
      else
        nw = ar[i] * left + c;
      row[i] = nw;
      left = nw;
      if constexpr (kCheck) {
        const double dd = nw - old;
        d += dd * dd;
      }
    }
  }
  return d;
}

SK_TARGET_AVX2 double SweepAvx2(TSorProblem& p, double omega, bool check) {
  return check ? SweepImpl<true, true>(p, omega) : SweepImpl<true, false>(p, omega);
}
double SweepGeneric(TSorProblem& p, double omega, bool check) {
  return check ? SweepImpl<false, true>(p, omega) : SweepImpl<false, false>(p, omega);
}

// The lexicographic solve: W gets the size of Source, the solution on the mask
// and 0 elsewhere; the status holds the sweeps performed and the last change.
TSorStatus SolveCpuCore(const TDoubleImage& source, const TByteMask& mask, double scale, int iterations, double omega,
                        double stopTolerance, TDoubleImage& w) {
  TSorStatus st;
  w.Assign(source.Width(), source.Height(), 0.0);
  omega = LimitOmega(omega);
  if (iterations < 1) iterations = 1;
  st.Iterations = iterations;
  st.RelativeChange = 0.0;
  TSorProblem p;
  BuildProblem(source, mask, scale, omega, p);
  const int n = static_cast<int>(p.maskGrid.size());
  if (n > 0) {
    const bool fast = CpuHasAvx2Fma();
    int below = 0;
    for (int sweep = 1; sweep <= iterations; ++sweep) {
      const bool check = sweep % kCheckInterval == 0 || sweep == iterations;
      const double d = fast ? SweepAvx2(p, omega, check) : SweepGeneric(p, omega, check);
      if (!check) continue;
      // A job told to stop gives up between batches; the sweeps themselves
      // are the same whether anybody asks or not.
      ThrowIfCalculationStopped();
      double s1 = 0, s2 = 0;
      for (int g : p.maskGrid) {
        const double v = p.grid[g];
        s1 += v;
        s2 += v * v;
      }
      const double m = s1 / n;
      for (int g : p.maskGrid) p.grid[g] -= m;
      const double v = s2 / n - m * m;
      st.RelativeChange = v > 0 ? std::sqrt((d / n) / v) : 0.0;
      if (stopTolerance > 0 && sweep < iterations) {
        if (st.RelativeChange < stopTolerance)
          ++below;
        else
          below = 0;
        if (below >= 2) {
          st.Iterations = sweep;
          break;
        }
      }
    }
    for (int k = 0; k < n; ++k) w[p.maskY[k]][p.maskX[k]] = p.grid[p.maskGrid[k]];
  }
  ProfilerCountSor(st.Iterations, iterations);
  return st;
}

void CheckSameSize(const TDoubleImage& source, const TByteMask& mask) {
  if (source.Width() != mask.Width() || source.Height() != mask.Height())
    throw EKelvoError("The curvature source and the pupil mask must have identical dimensions.");
}

}  // namespace

bool SORUseGPU() {
  std::lock_guard<std::mutex> g(gLock);
  return gSor.useGpu;
}
void SetSORUseGPU(bool on) {
  std::lock_guard<std::mutex> g(gLock);
  gSor.useGpu = on;
}
bool SOROmegaAuto() {
  std::lock_guard<std::mutex> g(gLock);
  return gSor.omegaAuto;
}
void SetSOROmegaAuto(bool on) {
  std::lock_guard<std::mutex> g(gLock);
  gSor.omegaAuto = on;
}
double SOROmegaAutoMax() {
  std::lock_guard<std::mutex> g(gLock);
  return gSor.omegaAutoMax;
}
void SetSOROmegaAutoMax(double value) {
  std::lock_guard<std::mutex> g(gLock);
  gSor.omegaAutoMax = value;
}
double SOROmegaOverride() {
  std::lock_guard<std::mutex> g(gLock);
  return gSor.omegaOverride;
}
void SetSOROmegaOverride(double value) {
  std::lock_guard<std::mutex> g(gLock);
  gSor.omegaOverride = value;
}

void ApplySorOmegaSetting(const std::string& value) {
  const std::string v = LowerCase(Trim(value));
  if (v.empty()) return;
  if (v == "auto") {
    SetSOROmegaAuto(true);
    return;
  }
  if (v == "legacy") {
    SetSOROmegaAuto(false);
    return;
  }
  double x = 0;
  if (!TryParseFloat(v, x)) x = 0;
  SetSOROmegaOverride(x);
}

TSorSolveInfo SorLastSolve() {
  std::lock_guard<std::mutex> g(gLock);
  return gSor.last;
}
void SetSorLastSolve(const TSorSolveInfo& info) {
  std::lock_guard<std::mutex> g(gLock);
  gSor.last = info;
}
TSorStatus SORStatus() { return SorLastSolve().Status; }
std::string SORMethodText() { return SorLastSolve().MethodText; }
double SOROmegaUsed() { return SorLastSolve().OmegaUsed; }
double SORResidual() { return SorLastSolve().Residual; }
double SORSourceMean() { return SorLastSolve().SourceMean; }

double OptimalSorOmega(std::int64_t n) {
  if (n < 16) return 1.0;
  const double a = 1.8412 / std::sqrt(static_cast<double>(n) / M_PI);
  const double rho = 1.0 - a * a / 4.0;
  const double z = 1.0 - rho * rho;
  if (z < 0) return 2.0;
  return 2.0 / (1.0 + std::sqrt(z));
}

double ChooseSorOmega(const TByteMask& mask, double requestedOmega) {
  double overrideOmega, autoMax;
  bool autoOn;
  {
    std::lock_guard<std::mutex> g(gLock);
    overrideOmega = gSor.omegaOverride;
    autoOn = gSor.omegaAuto;
    autoMax = gSor.omegaAutoMax;
  }
  if (overrideOmega > 0) return overrideOmega;
  if (!autoOn) return requestedOmega;
  const auto n = static_cast<std::int64_t>(MaskPixelCount(mask));
  return std::max(std::min(OptimalSorOmega(n), autoMax), requestedOmega);
}

void SolveSor(const TDoubleImage& source, const TByteMask& mask, double scale, int iterations, double omega,
              TDoubleImage& w, TSorSolveInfo* info) {
  CheckSameSize(source, mask);
  TSorSolveInfo r;
  r.MethodText = "CPU lexicographic SOR";
  r.Status.FallbackReason.clear();
  const double om = ChooseSorOmega(mask, omega);
  r.OmegaUsed = LimitOmega(om);
  const double tolerance = SORStopTolerance();
  bool gpuDone = false;
  if (!SORUseGPU()) {
    r.Status.FallbackReason = "SORUseGPU=False";
  } else {
    try {
      const int wd = source.Width(), ht = source.Height();
      if (wd < 1 || ht < 1 || static_cast<long long>(wd) * ht > 2147483390LL) {
        r.Status.FallbackReason = "Invalid GPU dimensions";
      } else {
        std::vector<double> out(static_cast<std::size_t>(wd) * ht, 0.0);
        int its = 0;
        double rel = 0;
        std::string reason;
        const bool ok = TrySolveSorOnGpu(wd, ht, source.Data(), mask.Data(), scale, iterations, om, tolerance,
                                         kCheckInterval, out.data(), its, rel, reason);
        r.Status.FallbackReason = reason;
        if (ok) {
          w.Assign(wd, ht, 0.0);
          std::copy(out.begin(), out.end(), w.Data());
          r.Status.Iterations = its;
          r.Status.RelativeChange = rel;
          r.MethodText = GpuSorMethodText();
          r.Status.FallbackReason.clear();
          ProfilerCountSor(its, std::max(1, iterations));
          gpuDone = true;
        }
      }
    } catch (const std::exception& e) {
      r.Status.FallbackReason = e.what();
      r.MethodText = "CPU lexicographic SOR";
      gpuDone = false;
    }
  }
  if (!gpuDone) {
    w.Clear();
    const TSorStatus cpu = SolveCpuCore(source, mask, scale, iterations, om, tolerance, w);
    r.Status.Iterations = cpu.Iterations;
    r.Status.RelativeChange = cpu.RelativeChange;
  }
  SorResidual(source, mask, scale, w, r.Residual, r.SourceMean);
  SetSorLastSolve(r);
  if (info) *info = r;
}

void SolveSorCpu(const TDoubleImage& source, const TByteMask& mask, double scale, int iterations, double omega,
                 TDoubleImage& w, TSorStatus* status) {
  CheckSameSize(source, mask);
  const TSorStatus st = SolveCpuCore(source, mask, scale, iterations, omega, SORStopTolerance(), w);
  {
    std::lock_guard<std::mutex> g(gLock);
    gSor.last.Status.Iterations = st.Iterations;
    gSor.last.Status.RelativeChange = st.RelativeChange;
  }
  if (status) *status = st;
}

void SorResidual(const TDoubleImage& source, const TByteMask& mask, double scale, const TDoubleImage& w,
                 double& residual, double& sourceMean) {
  residual = kNaN;
  sourceMean = kNaN;
  const int H = source.Height();
  if (H == 0 || mask.Height() != H || w.Height() != H) return;
  const int W = source.Width();
  if (mask.Width() != W || w.Width() != W) return;
  auto inMask = [&](int x, int y) { return x >= 0 && y >= 0 && x < W && y < H && mask[y][x] != 0; };
  double n = 0, sa = 0, saa = 0, sb = 0, sbb = 0;
  static const int kDx[4] = {-1, 1, 0, 0};
  static const int kDy[4] = {0, 0, -1, 1};
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      if (!mask[y][x]) continue;
      int k = 0;
      double sum = 0;
      for (int q = 0; q < 4; ++q) {
        const int xx = x + kDx[q], yy = y + kDy[q];
        if (inMask(xx, yy)) {
          ++k;
          sum += w[yy][xx];
        }
      }
      if (k == 0) continue;
      const double A = scale * source[y][x];
      const double B = A - (sum - k * w[y][x]);
      n += 1;
      sa += A;
      saa += A * A;
      sb += B;
      sbb += B * B;
    }
  if (!(n > 0)) return;
  const double varB = std::max(0.0, sbb / n - (sb / n) * (sb / n));
  const double varA = std::max(0.0, saa / n - (sa / n) * (sa / n));
  if (varA > 0) {
    residual = std::sqrt(varB / varA);
    sourceMean = (sa / n) / std::sqrt(saa / n);
  }
}
