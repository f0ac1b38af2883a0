// The per-thread math of wfsolve_cuda's diffraction-model kernels, run on the host in
// the kernels' own launch structure (blocks of 256 threads with strided loops, the block
// reductions in acc_block_reduce's order, the single-block final pass, FP64's block sums
// added into one cell), against the independent long-double reference: model errors of
// both planes, trials and mode steps for n = 8, 16 and 32 in every precision, the flux
// marker, and the modal search of the shared core on this model. The cuFFT transform
// between the pupil and the resampling is stood in for by a direct DFT in the working
// precision. No device is needed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "gpu/core/DmChecks.h"
#include "gpu/core/DmKernelMath.h"
#include "gpu/core/DmOptimizer.h"
#include "tests/gpu/DmReference.h"

namespace {

template <typename T>
std::vector<T> Rounded(const std::vector<double>& v) {
  return std::vector<T>(v.begin(), v.end());
}

// One context of wfsolve_cuda as its device buffers hold it, and its kernels in order.
template <typename P>
class CudaDmHost {
 public:
  using Real = typename P::Real;
  using Sum = typename P::Sum;

  explicit CudaDmHost(const Problem& p) : p_(p), fft_(size_t(p.n) * p.n) {
    bu_ = Rounded<Real>(p.bu);
    bv_ = Rounded<Real>(p.bv);
    for (int pl = 0; pl < 2; ++pl) {
      // The uploads of cuda_set_plane_params: the float precisions reduce the defocus.
      std::vector<double> d(p.defocus[pl].size());
      DefocusForDevice(p.defocus[pl].data(), p.points(), p.wavelength, P::kPrecision != WFSOLVE_PRECISION_FP64,
                       d.data());
      defocus_[pl] = Rounded<Real>(d);
      fx_[pl] = Rounded<Real>(p.fx[pl]);
      fy_[pl] = Rounded<Real>(p.fy[pl]);
    }
    observed_[0] = Rounded<Real>(p.intra);
    observed_[1] = Rounded<Real>(p.extra);
    wavefront_ = Rounded<Real>(p.wavefront);
    trial_ = wavefront_;
    intensity_.resize(size_t(p.pixels()));
  }

  void SetModes(const std::vector<int>& x, const std::vector<int>& y, const std::vector<double>& modes) {
    px_ = x;
    py_ = y;
    modes_ = Rounded<Real>(modes);
  }

  // cuda_evaluate_current: both planes from the wavefront, the two slot values.
  void EvaluatePair(double& intra, double& extra) {
    intra = EvaluatePlane(0, wavefront_);
    extra = EvaluatePlane(1, wavefront_);
  }

  // cuda_evaluate_trial_offset: the wavefront copied into the trial, k_make_trial.
  void EvaluateTrial(int mode, double offset, double& intra, double& extra) {
    trial_ = wavefront_;
    const int A = int(px_.size());
    const Real* m = modes_.data() + size_t(mode) * A;
    for (int i = 0; i < A; ++i) {
      const int64_t cell = dm_active_cell(i, px_.data(), py_.data(), p_.width);
      trial_[size_t(cell)] = dm_mode_step(wavefront_[size_t(cell)], Real(offset), m[i]);
    }
    intra = EvaluatePlane(0, trial_);
    extra = EvaluatePlane(1, trial_);
  }

  // cuda_apply_mode_offset: k_apply_mode.
  void ApplyMode(int mode, double offset) {
    const int A = int(px_.size());
    const Real* m = modes_.data() + size_t(mode) * A;
    for (int i = 0; i < A; ++i) {
      const int64_t cell = dm_active_cell(i, px_.data(), py_.data(), p_.width);
      wavefront_[size_t(cell)] = dm_mode_step(wavefront_[size_t(cell)], Real(offset), m[i]);
    }
  }

  std::vector<double> Wavefront() const { return std::vector<double>(wavefront_.begin(), wavefront_.end()); }

  // The host value of the slot a plane evaluation writes.
  double EvaluatePlane(int plane, const std::vector<Real>& w) {
    const Problem& p = p_;
    std::fill(fft_.begin(), fft_.end(), DmComplex<Real>{Real(0), Real(0)});
    for (int i = 0; i < p.points(); ++i)  // k_fill_pupil_field, one thread per point
      dm_fill_pupil_point(i, w.data(), p.bx.data(), p.by.data(), bu_.data(), bv_.data(), defocus_[plane].data(),
                          p.grid.data(), fft_.data(), Real(p.wavelength), p.width);
    Transform();
    const int blocks = DmReductionBlocks(p.pixels());
    const int64_t stride = int64_t(blocks) * kDmBlockThreads;
    const int k2 = p.s * p.s;
    std::vector<Sum> partial(size_t(kDmMaxBlocks), P::Zero());
    Sum flux = P::Zero();
    Sum threads[kDmBlockThreads];
    for (int b = 0; b < blocks; ++b) {  // k_resample_intensity_sum
      for (int t = 0; t < kDmBlockThreads; ++t)
        threads[t] =
            dm_resample_thread<P>(int64_t(b) * kDmBlockThreads + t, stride, p.pixels(), k2, fft_.data(),
                                  p.off[plane][0].data(), p.off[plane][1].data(), p.off[plane][2].data(),
                                  p.off[plane][3].data(), fx_[plane].data(), fy_[plane].data(), intensity_.data());
      const Sum s = DmBlockReduceOrder<P>(threads, kDmBlockThreads);
      if (P::kAtomicBlocks)
        flux = P::Combine(flux, s);
      else
        partial[size_t(b)] = s;
    }
    if (!P::kAtomicBlocks) flux = Finalize(partial, blocks);  // "Flux reduction"
    const auto f = P::FluxValue(flux);
    Sum slot = P::Zero();
    if (!dm_flux_usable(f)) {  // the marker instead of the sums
      if (P::kAtomicBlocks) return P::HostValue(P::Marker());
      for (int b = 0; b < blocks; ++b) partial[size_t(b)] = P::Marker();
      return P::HostValue(Finalize(partial, blocks));
    }
    const Real inv = P::InverseFlux(f);
    for (int b = 0; b < blocks; ++b) {  // k_calc_sse
      for (int t = 0; t < kDmBlockThreads; ++t)
        threads[t] = dm_sse_thread<P>(int64_t(b) * kDmBlockThreads + t, stride, p.pixels(), intensity_.data(),
                                      observed_[plane].data(), inv);
      const Sum s = DmBlockReduceOrder<P>(threads, kDmBlockThreads);
      if (P::kAtomicBlocks)
        slot = P::Combine(slot, s);
      else
        partial[size_t(b)] = s;
    }
    if (!P::kAtomicBlocks) slot = Finalize(partial, blocks);  // "SSE reduction"
    return P::HostValue(slot);
  }

 private:
  Sum Finalize(const std::vector<Sum>& partial, int count) {  // k_finalize, one block of 128
    Sum threads[kDmFinalThreads];
    for (int t = 0; t < kDmFinalThreads; ++t) threads[t] = dm_finalize_thread<P>(t, partial.data(), count);
    return DmBlockReduceOrder<P>(threads, kDmFinalThreads);
  }

  // Stand-in for cuFFT: the unnormalised forward 2-D DFT (sign minus) in the working
  // precision, rows then columns, in place in natural order; the factors of the quarter
  // turns are exact, as a transform library's are.
  void Transform() {
    const int n = p_.n;
    std::vector<std::complex<Real>> tw(static_cast<size_t>(n)), line(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k) {
      const long double a = -6.283185307179586476925286766559L * k / n;
      tw[size_t(k)] = std::complex<Real>(Real(std::cos(a)), Real(std::sin(a)));
      if ((4 * k) % n == 0) {
        const int quarter = 4 * k / n;  // 1, -i, -1, i
        tw[size_t(k)] = std::complex<Real>(Real(quarter == 0   ? 1
                                                : quarter == 2 ? -1
                                                               : 0),
                                           Real(quarter == 1   ? -1
                                                : quarter == 3 ? 1
                                                               : 0));
      }
    }
    auto pass = [&](int count, int step, int along) {
      for (int l = 0; l < count; ++l) {
        DmComplex<Real>* base = fft_.data() + size_t(l) * step;
        for (int k = 0; k < n; ++k) {
          std::complex<Real> acc(0, 0);
          for (int x = 0; x < n; ++x)
            acc += std::complex<Real>(base[x * along].re, base[x * along].im) * tw[size_t(k * x % n)];
          line[size_t(k)] = acc;
        }
        for (int k = 0; k < n; ++k) base[k * along] = DmComplex<Real>{line[size_t(k)].real(), line[size_t(k)].imag()};
      }
    };
    pass(n, n, 1);  // rows
    pass(n, 1, n);  // columns
  }

  const Problem& p_;
  std::vector<DmComplex<Real>> fft_;
  std::vector<Real> bu_, bv_, defocus_[2], fx_[2], fy_[2], observed_[2], wavefront_, trial_, intensity_, modes_;
  std::vector<int> px_, py_;
};

struct Shape {
  int n, width, height, s;
};
const Shape kShapes[] = {{8, 5, 4, 3}, {16, 8, 8, 1}, {32, 12, 7, 2}};

double RelativeError(double value, long double truth) { return double(std::fabs((value - truth) / truth)); }

// Largest relative errors per precision and n, printed once for the record.
std::map<std::string, double>& Worst() {
  static std::map<std::string, double> worst;
  return worst;
}
void Note(const char* precision, int n, double e) {
  double& w = Worst()[std::string(precision) + " n=" + std::to_string(n)];
  w = std::max(w, e);
}

class Figures : public ::testing::Environment {
 public:
  void TearDown() override {
    for (const auto& [key, e] : Worst())
      std::printf("CUDA DM host math, largest relative error %s: %.3g\n", key.c_str(), e);
  }
};
const auto* const kFigures = ::testing::AddGlobalTestEnvironment(new Figures);

// Model errors, a trial and a mode step of one precision against the reference.
template <typename P>
void CheckAgainstReference(const char* name, double tolerance) {
  for (const Shape sh : kShapes) {
    SCOPED_TRACE(std::string(name) + " n=" + std::to_string(sh.n));
    const Problem p = MakeProblem(sh.n, sh.width, sh.height, sh.s, 7u + unsigned(sh.n));
    CudaDmHost<P> dev(p);
    double e0 = 0, e1 = 0;
    dev.EvaluatePair(e0, e1);
    const long double r0 = ReferenceSse(p, p.wavefront, 0), r1 = ReferenceSse(p, p.wavefront, 1);
    for (const auto& [value, truth] : {std::pair{e0, r0}, std::pair{e1, r1}}) {
      EXPECT_LT(RelativeError(value, truth), tolerance) << value << " vs " << double(truth);
      Note(name, sh.n, RelativeError(value, truth));
    }
    // A trial models wavefront + offset x mode on the active pixels and leaves the
    // wavefront as it was.
    const std::vector<int> ax = {1, 3, 2}, ay = {2, 2, 3};
    const std::vector<double> modes = {1.0, -0.5, 2.0, 0.25, 0.0, -1.0};
    dev.SetModes(ax, ay, modes);
    std::vector<double> moved = p.wavefront;
    for (size_t i = 0; i < ax.size(); ++i) moved[size_t(ay[i] * p.width + ax[i])] += 137.0 * modes[3 + i];
    double t0 = 0, t1 = 0;
    dev.EvaluateTrial(1, 137.0, t0, t1);
    const long double m0 = ReferenceSse(p, moved, 0), m1 = ReferenceSse(p, moved, 1);
    for (const auto& [value, truth] : {std::pair{t0, m0}, std::pair{t1, m1}}) {
      EXPECT_LT(RelativeError(value, truth), tolerance) << "trial " << value << " vs " << double(truth);
      Note(name, sh.n, RelativeError(value, truth));
    }
    EXPECT_GT(RelativeError(double(r0), m0), 10 * tolerance) << "the trial must move the model";
    double z0 = 0, z1 = 0;
    dev.EvaluateTrial(0, 0.0, z0, z1);
    EXPECT_EQ(z0, e0) << "offset 0 is the current model";
    EXPECT_EQ(z1, e1);
    // The step moves exactly the active pixels, then the model follows.
    dev.ApplyMode(1, 137.0);
    const std::vector<double> w = dev.Wavefront();
    const double cell_tolerance = P::kPrecision == WFSOLVE_PRECISION_FP64 ? 1e-12 : 1e-4;
    for (size_t i = 0; i < w.size(); ++i) EXPECT_NEAR(w[i], moved[i], cell_tolerance * 300) << i;
    dev.EvaluatePair(e0, e1);
    for (const auto& [value, truth] : {std::pair{e0, m0}, std::pair{e1, m1}}) {
      EXPECT_LT(RelativeError(value, truth), tolerance) << "after the step " << value << " vs " << double(truth);
      Note(name, sh.n, RelativeError(value, truth));
    }
  }
}

TEST(CudaDmHostMath, Fp64AgreesWithTheReference) { CheckAgainstReference<DmFp64>("FP64", 1e-10); }
TEST(CudaDmHostMath, Fp32AgreesWithTheReference) { CheckAgainstReference<DmFp32>("FP32", 1e-4); }
TEST(CudaDmHostMath, Fp32AccAgreesWithTheReference) { CheckAgainstReference<DmFp32Acc>("FP32ACC", 1e-4); }
TEST(CudaDmHostMath, Fp32NaiveAgreesWithTheReference) { CheckAgainstReference<DmFp32Naive>("FP32NAIVE", 1e-4); }

// Two unit points half a row apart: their spectrum is 1 + (-1)^c, exactly 0 in the odd
// columns. Tables that read only column 1 give a flux of 0, and every precision's marker
// ends as a slot value the host refuses (-11).
template <typename P>
bool NoFluxIsRefused() {
  Problem p = MakeProblem(16, 6, 6, 1, 11u);
  p.grid = {0, 8};
  p.bx = {-1, -1};
  p.by = {0, 0};
  p.bu = {0, 0};
  p.bv = {0, 0};
  p.defocus[0] = {0, 0};
  p.defocus[1] = p.defocus[0];
  for (int pl = 0; pl < 2; ++pl) {
    for (auto& t : p.off[pl]) std::fill(t.begin(), t.end(), 1);
    std::fill(p.fx[pl].begin(), p.fx[pl].end(), 0.0);
    std::fill(p.fy[pl].begin(), p.fy[pl].end(), 0.0);
  }
  CudaDmHost<P> dev(p);
  double a = 0, b = 0;
  dev.EvaluatePair(a, b);
  return !UsableModelError(a) && !UsableModelError(b);
}

TEST(CudaDmHostMath, ZeroFluxGivesAMarkerInEveryPrecision) {
  EXPECT_TRUE(NoFluxIsRefused<DmFp64>());
  EXPECT_TRUE(NoFluxIsRefused<DmFp32>());
  EXPECT_TRUE(NoFluxIsRefused<DmFp32Acc>());
  EXPECT_TRUE(NoFluxIsRefused<DmFp32Naive>());
}

// A whole number of waves added to the defocus changes nothing in the model; the float
// precisions keep it so only because the defocus is reduced to one wave on upload.
TEST(CudaDmHostMath, LargeDefocusStaysAccurateInFp32) {
  Problem p = MakeProblem(16, 8, 8, 1, 3u);
  for (double& d : p.defocus[0]) d += 100000 * p.wavelength;
  CudaDmHost<DmFp32> dev(p);
  double e0 = 0, e1 = 0;
  dev.EvaluatePair(e0, e1);
  const long double r0 = ReferenceSse(p, p.wavefront, 0);
  EXPECT_LT(RelativeError(e0, r0), 1e-4);
}

TEST(CudaDmHostMath, BlockReductionOrderSumsEveryThread) {
  // Integers are summed exactly in double, so any lost or doubled lane shows.
  for (int threads : {kDmBlockThreads, kDmFinalThreads}) {
    std::vector<double> v(static_cast<size_t>(threads));
    double exact = 0;
    for (int t = 0; t < threads; ++t) {
      v[size_t(t)] = double(t * t + 1);
      exact += v[size_t(t)];
    }
    EXPECT_EQ(DmBlockReduceOrder<DmFp64>(v.data(), threads), exact) << threads;
  }
  // The pair sums of FP32 keep the double-float accuracy through the tree.
  std::vector<FF> pairs(kDmBlockThreads);
  long double exact = 0;
  for (int t = 0; t < kDmBlockThreads; ++t) {
    const float x = 1.0f + float(t) * 1e-7f;
    pairs[size_t(t)] = ff_add(ff_zero(), x);
    exact += x;
  }
  EXPECT_NEAR(ff_value(DmBlockReduceOrder<DmFp32>(pairs.data(), kDmBlockThreads)), double(exact), 1e-12);
}

TEST(CudaDmHostMath, ReductionBlocks) {
  const std::pair<int64_t, int> cases[] = {{1, 1},       {256, 1},     {257, 2},
                                           {32768, 128}, {32769, 128}, {int64_t(1) << 30, 128}};
  for (const auto& [pixels, blocks] : cases) EXPECT_EQ(DmReductionBlocks(pixels), blocks) << pixels;
}

// The shared search on this model: the observed images are the reference model of the
// wavefront moved by known tilt offsets; the search from the unmoved wavefront finds them.
template <typename P>
class HostSearchDevice : public DmSearchDevice {
 public:
  explicit HostSearchDevice(CudaDmHost<P>& d) : d_(d) {}
  bool EvaluatePair(double& a, double& b) override {
    d_.EvaluatePair(a, b);
    return UsableModelError(a) && UsableModelError(b);
  }
  bool EvaluateTrial(int mode, double x, double& a, double& b) override {
    d_.EvaluateTrial(mode, x, a, b);
    return UsableModelError(a) && UsableModelError(b);
  }
  bool ApplyMode(int mode, double x) override {
    d_.ApplyMode(mode, x);
    return true;
  }

 private:
  CudaDmHost<P>& d_;
};

template <typename P>
void RecoverTilts(int search_mode) {
  Problem p = MakeProblem(16, 8, 8, 1, 21u);
  std::vector<int> ax, ay;
  std::vector<double> modes;
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x) {
      ax.push_back(x);
      ay.push_back(y);
    }
  const int A = int(ax.size());
  for (int i = 0; i < A; ++i) modes.push_back((ax[size_t(i)] - 3.5) / 3.5);
  for (int i = 0; i < A; ++i) modes.push_back((ay[size_t(i)] - 3.5) / 3.5);
  const double truth[2] = {31.0, -17.0};
  std::vector<double> target = p.wavefront;
  for (int i = 0; i < A; ++i) target[size_t(i)] += truth[0] * modes[size_t(i)] + truth[1] * modes[size_t(A + i)];
  for (int pl = 0; pl < 2; ++pl) {
    const std::vector<long double> m = ReferenceModel(p, target, pl);
    (pl == 0 ? p.intra : p.extra).assign(m.begin(), m.end());
  }
  CudaDmHost<P> dev(p);
  dev.SetModes(ax, ay, modes);
  DmContextBase ctx;
  ctx.active_set = ctx.modes_set = true;
  ctx.active_count = A;
  ctx.mode_count = 2;
  CudaOptimizeOptions o{};
  o.size = sizeof o;
  o.mode = search_mode;
  o.max_iterations = 25;
  o.initial_step = 20;
  o.min_step = 0.1;
  o.plane_tolerance = 0.5;
  o.patience = 2;
  CudaOptimizeResult r{};
  r.size = sizeof r;
  HostSearchDevice<P> device(dev);
  ASSERT_EQ(RunDmOptimize(&ctx, true, &o, &r, device), 1) << ctx.error.message;
  EXPECT_EQ(r.ok, 1);
  EXPECT_EQ(r.improved, 1);
  EXPECT_LT(r.final_sse, 1e-3 * r.initial_sse);
  const std::vector<double> w = dev.Wavefront();
  const double corner = w[0] - p.wavefront[0], right = w[7] - p.wavefront[7];
  EXPECT_NEAR((right - corner) / 2, truth[0], 0.5) << "x tilt, search mode " << search_mode;
  EXPECT_NEAR(-(right + corner) / 2, truth[1], 0.5) << "y tilt, search mode " << search_mode;
}

TEST(CudaDmHostMath, SearchRecoversKnownModeOffsets) {
  for (int mode : {WFSOLVE_OPTIMIZE_FIXED_STEP, WFSOLVE_OPTIMIZE_ADAPTIVE_PARABOLIC}) {
    RecoverTilts<DmFp64>(mode);
    RecoverTilts<DmFp32>(mode);
  }
}

}  // namespace
