// wfsolve_cuda's multi-plane propagator where no CUDA device exists: its per-sample
// math (the functions its kernels run) driven on the host the way the kernels drive it,
// with the fixed-point scatter, against the independent long-double reference; and the
// real library, which binds every export and then reports the missing device.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "gpu/core/MpChecks.h"
#include "gpu/core/MpMath.h"
#include "tests/gpu/GpuTestSupport.h"
#include "tests/gpu/MultiPlaneReference.h"
#include "wfsolve_api.h"

namespace {

// The focal field as the CUDA forward pass forms it: pupil cells with the checkerboard
// sign, then the unnormalised forward transform (here a direct long-double DFT).
std::vector<double> FocalField(const MpRefProblem& p, const MpRefPlane& pl, const std::vector<double>& opd) {
  // Interleaved real and imaginary parts, row-major; cells outside the pupil stay zero. The
  // leading size_t keeps the product out of int arithmetic.
  std::vector<double> grid(size_t(2) * p.n * p.n, 0.0);
  const double k = MpWaveNumber(p.wavelength);
  for (int i = 0; i < p.points(); ++i) {
    // For even n the sign is (-1)^(row + col), which moves the zero frequency to cell (n/2, n/2),
    // where MpMapSubsample expects it. For odd n it is 1 and the zero frequency stays at cell 0.
    const double a = p.amplitude[size_t(i)] * MpCheckerSign(p.grid[size_t(i)], p.n);
    const double phi = k * (opd[size_t(i)] + pl.defocus[size_t(i)]);
    grid[2 * size_t(p.grid[size_t(i)])] = a * std::cos(phi);
    grid[2 * size_t(p.grid[size_t(i)]) + 1] = a * std::sin(phi);
  }
  return DirectDft2D(grid, p.n);
}

// Squared modulus of one interleaved cell. There is no wrapping here, so r and c must already lie
// in 0..n-1, as the MpCellPosition indices do.
double Intensity(const std::vector<double>& f, int n, int r, int c) {
  const double re = f[2 * (size_t(r) * n + c)], im = f[2 * (size_t(r) * n + c) + 1];
  return re * re + im * im;
}

// The forward model from the library's own mapping and interpolation: each pixel is the mean of s
// x s bilinear samples of the focal intensity, times the plane's scale. Pixels are pushed row by
// row, the order in which MpRefForward stores them.
std::vector<double> EmulatedForward(const MpRefProblem& p, int plane, const std::vector<double>& opd) {
  const MpRefPlane& pl = p.planes[size_t(plane)];
  const std::vector<double> f = FocalField(p, pl, opd);
  const int s = pl.oversample;
  std::vector<double> model;
  for (int y = 0; y < pl.height; ++y)
    for (int x = 0; x < pl.width; ++x) {
      double sum = 0;
      for (int sy = 0; sy < s; ++sy)
        for (int sx = 0; sx < s; ++sx) {
          const MpCellPosition c = MpMapSubsample(pl.geometry, p.n, x, y, sx, sy, s);
          // The corners go in as (r0,c0), (r0,c1), (r1,c0), (r1,c1). With intensities 1, 2, 3, 4,
          // tu = 0.25 and tv = 0.5 the rows give 1.25 and 3.25, and the sample is 2.25.
          sum += MpBilinear(Intensity(f, p.n, c.r0, c.c0), Intensity(f, p.n, c.r0, c.c1), Intensity(f, p.n, c.r1, c.c0),
                            Intensity(f, p.n, c.r1, c.c1), c.tu, c.tv);
        }
      model.push_back(pl.geometry.scale * sum / (s * s));
    }
  return model;
}

// The adjoint as the kernels compute it: fixed-point weights summed in 64-bit
// integers, the weighted field back-transformed, the gradient and axis terms per point.
void EmulatedAdjoint(const MpRefProblem& p, int plane, const std::vector<double>& opd, const std::vector<double>& dj,
                     std::vector<double>& grad, double axis[2]) {
  const MpRefPlane& pl = p.planes[size_t(plane)];
  const MpPlaneGeometry& g = pl.geometry;
  const std::vector<double> f = FocalField(p, pl, opd);
  const int n = p.n, s = pl.oversample;
  double total = 0;
  for (double v : dj) total += std::fabs(v);
  // The four bilinear weights of a sub-sample add up to w, so the absolute contributions to the
  // whole grid add up to at most |scale| x sum |dj|. This exponent e gives 2^e above that bound,
  // so a cell's sum stays near or below 2^61 and fits a signed 64-bit integer. For a bound of 1.0,
  // e = 1 and the factor is 2^60; for 0.75, e = 0 and the factor is 2^61.
  const int e = MpFixedExponent(std::fabs(g.scale) * total);
  const double to_fixed = std::ldexp(1.0, 61 - e), from_fixed = std::ldexp(1.0, e - 61);
  std::vector<long long> fixed(size_t(n) * n, 0);
  axis[0] = axis[1] = 0;
  for (int y = 0; y < pl.height; ++y)
    for (int x = 0; x < pl.width; ++x) {
      // Derivative of the weighted pixel sum with respect to one sub-sample, the same scale / s^2
      // that EmulatedForward applies.
      const double w = dj[size_t(y) * pl.width + x] * g.scale / (double(s) * s);
      if (w == 0.0) continue;
      for (int sy = 0; sy < s; ++sy)
        for (int sx = 0; sx < s; ++sx) {
          const MpCellPosition c = MpMapSubsample(g, n, x, y, sx, sy, s);
          // The transpose of the bilinear read: the weight goes back to the four cells it was read
          // from. For w = 1, tu = 0.25, tv = 0.5 they receive 0.375, 0.125, 0.375 and 0.125.
          // Integer sums do not depend on the order of the additions, unlike floating-point ones.
          const double a = w * (1 - c.tv), b = w * c.tv;
          fixed[size_t(c.r0) * n + c.c0] += MpToFixed((1 - c.tu) * a, to_fixed);
          fixed[size_t(c.r0) * n + c.c1] += MpToFixed(c.tu * a, to_fixed);
          fixed[size_t(c.r1) * n + c.c0] += MpToFixed((1 - c.tu) * b, to_fixed);
          fixed[size_t(c.r1) * n + c.c1] += MpToFixed(c.tu * b, to_fixed);
          double gx, gy;
          MpSlopes(Intensity(f, n, c.r0, c.c0), Intensity(f, n, c.r0, c.c1), Intensity(f, n, c.r1, c.c0),
                   Intensity(f, n, c.r1, c.c1), c.tu, c.tv, gx, gy);
          // Chain rule: the intensity slopes per FFT cell times the shift of the FFT coordinates
          // per unit of each axis parameter.
          axis[0] += w * (gx * g.dfx_dax + gy * g.dfy_dax);
          axis[1] += w * (gx * g.dfx_day + gy * g.dfy_day);
        }
    }
  // G = inverse transform of H F = conj(forward transform of conj(H F)).
  std::vector<double> hf(size_t(2) * n * n);
  for (size_t cell = 0; cell < fixed.size(); ++cell) {
    // Back from fixed point to the real weight H of this cell. As H is real, conj(H F) only needs
    // the sign of the imaginary part changed.
    const double h = double(fixed[cell]) * from_fixed;
    hf[2 * cell] = h * f[2 * cell];
    hf[2 * cell + 1] = -h * f[2 * cell + 1];
  }
  const std::vector<double> t = DirectDft2D(hf, n);
  const double k = MpWaveNumber(p.wavelength);
  grad.clear();
  for (int i = 0; i < p.points(); ++i) {
    const size_t cell = size_t(p.grid[size_t(i)]);
    // Must be the same signed amplitude and phase as in FocalField, or the gradient belongs to
    // another pupil field.
    const double a = p.amplitude[size_t(i)] * MpCheckerSign(p.grid[size_t(i)], n);
    const double phi = k * (opd[size_t(i)] + pl.defocus[size_t(i)]);
    // Negating the imaginary part of t is the outer conjugate, which turns the forward transform
    // into G.
    grad.push_back(MpPointGradient(k, a * std::cos(phi), a * std::sin(phi), t[2 * cell], -t[2 * cell + 1]));
  }
}

// Runs both emulated passes on the three planes of MakeMpProblem: a plain one, a mirrored one with
// unequal pitches, and one both rotated and mirrored.
TEST(MultiPlaneCudaMath, HostDrivenKernelMathMatchesTheReference) {
  // An even grid with the checkerboard sign and an odd one without (zero frequency at 0).
  for (int n : {32, 15}) {
    const MpRefProblem p = MakeMpProblem(n, n == 32 ? 7.0 : 3.5, 9, 7, 2);
    const std::vector<double> opd = MpTestOpd(p, 0.7);
    for (int k = 0; k < 3; ++k) {
      SCOPED_TRACE("n " + std::to_string(n) + " plane " + std::to_string(k));
      EXPECT_LE(MpRelativeError(EmulatedForward(p, k, opd), MpRefForward(p, k, opd)), 1e-10);
      // One weight for each of the 9 x 7 = 63 pixels; the adjoint indexes them by row and column.
      // The seed changes with the plane.
      const std::vector<double> dj = MpTestWeights(63, 11u + unsigned(k));
      std::vector<double> grad;
      double axis[2];
      EmulatedAdjoint(p, k, opd, dj, grad, axis);
      std::vector<long double> ref;
      long double ref_axis[2];
      MpRefAdjoint(p, k, opd, dj, ref, ref_axis);
      EXPECT_LE(MpRelativeError(grad, ref), 1e-10);
      // Both axis terms share the larger magnitude as their scale, so a term that is small through
      // cancellation is not held to its own tiny size.
      const double scale = std::max(std::fabs(double(ref_axis[0])), std::fabs(double(ref_axis[1])));
      EXPECT_NEAR(axis[0], double(ref_axis[0]), 1e-10 * scale);
      EXPECT_NEAR(axis[1], double(ref_axis[1]), 1e-10 * scale);
    }
  }
}

// The row windows the CUDA forward pass transforms hold every row its sub-samples read.
TEST(MultiPlaneCudaMath, RowWindowCoversEverySampledRow) {
  const MpRefProblem p = MakeMpProblem(128, 20, 16, 12, 3);
  for (const MpRefPlane& pl : p.planes) {
    const MpRange w = MpRowWindow(pl.geometry, pl.width, pl.height, pl.oversample, p.n);
    // With a window of all n rows the checks below could not fail, so the test demands a pruned
    // one first.
    ASSERT_LT(w.count, p.n);  // pruned here
    EXPECT_EQ(w.count % 32, 0);
    for (int y = 0; y < pl.height; ++y)
      for (int x = 0; x < pl.width; ++x)
        for (int sy = 0; sy < pl.oversample; ++sy)
          for (int sx = 0; sx < pl.oversample; ++sx) {
            const MpCellPosition c = MpMapSubsample(pl.geometry, p.n, x, y, sx, sy, pl.oversample);
            // r0 is tested against the lower end and r1, the row after it, against the upper end,
            // so both rows of the interpolation lie inside.
            EXPECT_GE(c.r0, w.first);
            EXPECT_LT(c.r1, w.first + w.count);
          }
  }
}

// Looks up an export and casts it to the type of the variable it fills. A missing name gives
// false, which stops the && chain in the test.
template <typename F>
bool Bind(void* h, F& f, const char* name) {
  f = reinterpret_cast<F>(dlsym(h, name));
  return f != nullptr;
}

// The calls follow the order of the library's own checks: arguments, then grid indices, then the
// device. The earlier ones therefore give the same answer with or without a device.
TEST(MultiPlaneCudaLibrary, BindsEveryExportAndReportsTheMissingDevice) {
  const std::string path = BuiltLibrary("wfsolve_cuda.so");
  if (path.empty()) GTEST_SKIP() << "wfsolve_cuda.so is not built in this configuration";
  // RTLD_NOW resolves the library's function references at load, so an unresolved one fails here
  // and not at a later call. RTLD_LOCAL keeps its exports out of the lookup of libraries loaded
  // afterwards.
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << dlerror();
  // EXPECT lets one run list all the missing names; the ASSERT below guards the pointers that are
  // called.
  for (const char* name : {"mp_get_abi_version", "mp_get_last_error", "mp_create", "mp_destroy", "mp_set_plane",
                           "mp_set_opd", "mp_forward", "mp_adjoint", "mp_get_precision", "mp_set_modes",
                           "mp_set_coefficients", "mp_adjoint_acc", "mp_project"})
    EXPECT_NE(dlsym(h, name), nullptr) << name;
  PFN_mp_get_abi_version abi;
  PFN_roddier_sor_abi sor_abi;
  PFN_mp_create create;
  PFN_mp_get_last_error last_error;
  PFN_mp_set_plane set_plane;
  PFN_mp_get_precision precision;
  PFN_mp_destroy destroy;
  ASSERT_TRUE(Bind(h, abi, "mp_get_abi_version") && Bind(h, sor_abi, "roddier_sor_abi") &&
              Bind(h, create, "mp_create") && Bind(h, last_error, "mp_get_last_error") &&
              Bind(h, set_plane, "mp_set_plane") && Bind(h, precision, "mp_get_precision") &&
              Bind(h, destroy, "mp_destroy"));
  EXPECT_EQ(abi(), 1);
  // Equal addresses mean that both ABI names lead to one function.
  EXPECT_EQ(reinterpret_cast<void*>(abi), reinterpret_cast<void*>(sor_abi));
  // A failed create leaves no context to ask, so the error is read with a null one.
  const auto message = [&] {
    char buf[WFSOLVE_LAST_ERROR_BUFFER] = {};
    last_error(nullptr, buf, sizeof buf);
    return std::string(buf);
  };
  const int grid[2] = {0, 3};
  const double amp[2] = {1, 1};
  // The checks come before any device work; 46341^2 exceeds the library's cell limit.
  EXPECT_EQ(create(1, 2, grid, amp, 550, 1), nullptr);
  EXPECT_EQ(message(), "mp_create: invalid arguments");
  EXPECT_EQ(create(46341, 2, grid, amp, 550, 1), nullptr);
  EXPECT_EQ(message(), "mp_create: invalid arguments");
  // A 3 x 3 grid has cells 0 to 8, so 9 is the first index outside.
  const int outside[2] = {0, 9};
  EXPECT_EQ(create(3, 2, outside, amp, 550, 1), nullptr);
  EXPECT_EQ(message(), "mp_create: grid index out of range");
  MpPlaneGeometry g{};
  // The zeroed geometry and null defocus are also unusable, but the null context is reported
  // first, as invalid arguments.
  EXPECT_EQ(set_plane(nullptr, 0, 4, 4, 1, &g, nullptr), 0);
  EXPECT_EQ(message(), "mp_set_plane: invalid arguments");
  EXPECT_EQ(precision(nullptr), -1);
  // These arguments are valid (cells 0 and 3 of a 2 x 2 grid), so what remains to fail is the
  // device work.
  MultiPlaneContext* c = create(2, 2, grid, amp, 550, 1);
  if (c) {
    destroy(c);
    GTEST_SKIP() << "this machine has a CUDA device";
  }
  // Without a device the first device step fails and names itself.
  const std::string text = message();
  // rfind with position 0 matches at the start of the text only, so this is a prefix test.
  EXPECT_EQ(text.rfind("mp_create: ", 0), 0u) << text;
  EXPECT_TRUE(text.find("cuFFT plan") != std::string::npos || text.find("device allocation") != std::string::npos)
      << text;
  std::printf("wfsolve_cuda.so without a device: %s\n", text.c_str());
}

}  // namespace
