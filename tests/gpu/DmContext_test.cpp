// The diffraction-model context of wfsolve_vulcan.so through its exports on lavapipe:
// the model errors against a direct host evaluation of the same forward model (pupil
// field, 2-D DFT, bilinear resampling, flux-normalised squared differences), every
// argument check with its code and text, trials and steps, and the modal search.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/gpu/DmReference.h"
#include "tests/gpu/GpuTestSupport.h"
#include "wfsolve_api.h"

namespace {

// Checks the solver library through the C functions it exports, looked up at run time, so the test
// program needs no link to it. LoadApi opens the library once and fills a table of function
// pointers. The tests create a context through that table, upload a Problem to it and compare the
// returned errors with ReferenceSse on the host. Two kinds of state outlive a single call: the
// error records, one per context and one for calls without a context, and the process environment,
// which chooses precision and other modes. A helper that sets a variable therefore removes it
// again straight after the call it is meant for.
struct Api {
  void* handle = nullptr;
  PFN_cuda_get_last_error last_error = nullptr;
  PFN_cuda_get_precision_support support = nullptr;
  PFN_cuda_create_context create = nullptr;
  PFN_cuda_destroy_context destroy = nullptr;
  // The pointers from here on spell out their signatures by hand. Bind casts whatever dlsym finds
  // to the type of the field, so a signature that differs from the export still compiles and goes
  // wrong only when called.
  int (*subsamples)(DmContext*, int) = nullptr;
  int (*pupil)(DmContext*, const int*, const int*, const int*, const double*, const double*) = nullptr;
  int (*plane)(DmContext*, int, const double*, const int*, const int*, const int*, const int*, const double*,
               const double*) = nullptr;
  int (*images)(DmContext*, const double*, const double*) = nullptr;
  int (*active)(DmContext*, int, const int*, const int*) = nullptr;
  int (*modes)(DmContext*, int, const double*) = nullptr;
  int (*set_wavefront)(DmContext*, const double*) = nullptr;
  int (*get_wavefront)(DmContext*, double*) = nullptr;
  int (*evaluate)(DmContext*, double*, double*) = nullptr;
  int (*evaluate_plane)(DmContext*, int, double*) = nullptr;
  int (*trial)(DmContext*, int, double, double*, double*) = nullptr;
  int (*apply)(DmContext*, int, double) = nullptr;
  int (*optimize)(DmContext*, const CudaOptimizeOptions*, CudaOptimizeResult*) = nullptr;

  // Reads the text of the last error, from the context's own record or, with null, from the
  // library-wide one. The buffer starts zeroed, so it reads as an empty string if nothing is
  // written to it.
  std::string Message(DmContext* ctx = nullptr) const {
    char buf[WFSOLVE_LAST_ERROR_BUFFER] = {};
    last_error(ctx, buf, sizeof buf);
    return buf;
  }
  // With a null buffer of size 0 the call serves for its return value alone, the error code.
  int Code(DmContext* ctx = nullptr) const { return last_error(ctx, nullptr, 0); }
};

// F is deduced from the field passed in, so the cast always takes that field's type. A missing
// symbol leaves the field null and gives false.
template <typename F>
bool Bind(void* h, F& f, const char* name) {
  f = reinterpret_cast<F>(dlsym(h, name));
  return f != nullptr;
}

// Makes one attempt per process and remembers how it ended. `tried` is set before the first step
// that can fail, so after a failure later calls return null at once and their tests skip. `handle`
// is set only when every symbol was found, so a partly filled table is never handed out.
const Api* LoadApi() {
  static Api api;
  static bool tried = false;
  if (tried) return api.handle ? &api : nullptr;
  tried = true;
  const std::string path = BuiltLibrary("wfsolve_vulcan.so");
  if (path.empty() || LavapipeIcd().empty()) return nullptr;
  UseLavapipe();
  // Removes a value inherited from the shell, so that the precision in force is the one
  // CreateContext sets around a creation.
  unsetenv("RODDIER_GPU_PRECISION");
  // RTLD_NOW resolves the library's undefined functions here, so an unmet dependency gives null
  // and a skip instead of ending the process at a later call. RTLD_LOCAL keeps its symbols out of
  // the lookup for other libraries.
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) return nullptr;
  // The chain stops at the first missing name and leaves the pointers after it null. That does no
  // harm because `handle` then stays null too.
  const bool ok =
      Bind(h, api.last_error, "cuda_get_last_error") && Bind(h, api.support, "cuda_get_precision_support") &&
      Bind(h, api.create, "cuda_create_context") && Bind(h, api.destroy, "cuda_destroy_context") &&
      Bind(h, api.subsamples, "cuda_set_pixel_subsamples") && Bind(h, api.pupil, "cuda_set_pupil_geometry") &&
      Bind(h, api.plane, "cuda_set_plane_params") && Bind(h, api.images, "cuda_set_observed_images") &&
      Bind(h, api.active, "cuda_set_active_pixels") && Bind(h, api.modes, "cuda_upload_modes") &&
      Bind(h, api.set_wavefront, "cuda_set_wavefront") && Bind(h, api.get_wavefront, "cuda_get_wavefront") &&
      Bind(h, api.evaluate, "cuda_evaluate_current") && Bind(h, api.evaluate_plane, "cuda_evaluate_plane_error") &&
      Bind(h, api.trial, "cuda_evaluate_trial_offset") && Bind(h, api.apply, "cuda_apply_mode_offset") &&
      Bind(h, api.optimize, "cuda_optimize");
  if (ok) api.handle = h;
  return ok ? &api : nullptr;
}

bool HasFp64(const Api& api) { return (api.support() & WFSOLVE_SUPPORT_FP64) != 0; }

// A context of the given precision, chosen through the environment so that the
// library's stored precision, which other tests rely on, stays as it is.
DmContext* CreateContext(const Api& api, const Problem& p, int precision) {
  // Anything other than FP64 asks for fp32. The variable is removed right after the creation, so
  // it governs this one context.
  setenv("RODDIER_GPU_PRECISION", precision == WFSOLVE_PRECISION_FP64 ? "fp64" : "fp32", 1);
  DmContext* ctx = api.create(p.n, p.width, p.height, p.points(), p.wavelength);
  unsetenv("RODDIER_GPU_PRECISION");
  return ctx;
}

// A context of the given precision with every upload of p made.
DmContext* Upload(const Api& api, const Problem& p, int precision) {
  DmContext* ctx = CreateContext(api, p, precision);
  if (!ctx) return nullptr;
  // `ok` short-circuits the uploads after the first refused one. This matters for the message
  // below: a later successful call would reset the error record and lose the text of the failure.
  bool ok = api.pupil(ctx, p.grid.data(), p.bx.data(), p.by.data(), p.bu.data(), p.bv.data()) == 1;
  // The count has to be set before the planes, since a new count unsets both planes. A count of 1
  // is not sent, which relies on a fresh context starting with 1.
  if (p.s != 1) ok = ok && api.subsamples(ctx, p.s) == 1;
  for (int pl = 0; pl < 2; ++pl)
    ok = ok && api.plane(ctx, pl, p.defocus[pl].data(), p.off[pl][0].data(), p.off[pl][1].data(), p.off[pl][2].data(),
                         p.off[pl][3].data(), p.fx[pl].data(), p.fy[pl].data()) == 1;
  ok = ok && api.images(ctx, p.intra.data(), p.extra.data()) == 1;
  ok = ok && api.set_wavefront(ctx, p.wavefront.data()) == 1;
  if (!ok) {
    // ADD_FAILURE marks the test as failed without leaving the function, so the context can still
    // be destroyed. The text is read first because the record goes with the context.
    ADD_FAILURE() << api.Message(ctx);
    api.destroy(ctx);
    return nullptr;
  }
  return ctx;
}

// Destroys the context at the end of the scope, also when an ASSERT returns early. It is built
// after the null check, so it holds a real context, and it must not be copied, or the context
// would be destroyed twice.
struct ContextGuard {
  const Api& api;
  DmContext* ctx;
  ~ContextGuard() { api.destroy(ctx); }
};

// A macro and not a function, because GTEST_SKIP returns from the function it is written in, which
// must be the test body. It declares `api_ptr` and `api` in the caller's scope, so it can stand
// there only once.
#define REQUIRE_API()                                                    \
  const Api* api_ptr = LoadApi();                                        \
  if (!api_ptr) GTEST_SKIP() << "wfsolve_vulcan.so or lavapipe missing"; \
  const Api& api = *api_ptr

// The tolerance is relative: the tests multiply it by the reference error before comparing.
struct PrecisionCase {
  int precision;
  double tolerance;
};

class DmModelError : public ::testing::TestWithParam<PrecisionCase> {};

TEST_P(DmModelError, BothPlanesAgreeWithTheDirectModel) {
  REQUIRE_API();
  const PrecisionCase pc = GetParam();
  if (pc.precision == WFSOLVE_PRECISION_FP64 && !HasFp64(api)) GTEST_SKIP() << "no FP64 shaders";
  struct Shape {
    int n, width, height, s;
  };
  // The shapes cover a square image with one sample per pixel and two non-square ones with 2 x 2
  // and 3 x 3 sub-samples, where swapped width and height would show. Each round has a context of
  // its own, destroyed before the next.
  for (const Shape sh : {Shape{16, 8, 8, 1}, Shape{32, 12, 7, 2}, Shape{8, 5, 4, 3}}) {
    const Problem p = MakeProblem(sh.n, sh.width, sh.height, sh.s, 7u + unsigned(sh.n));
    DmContext* ctx = Upload(api, p, pc.precision);
    ASSERT_NE(ctx, nullptr) << api.Message();
    ContextGuard guard{api, ctx};
    double e0 = 0, e1 = 0;
    ASSERT_EQ(api.evaluate(ctx, &e0, &e1), 1) << api.Message(ctx);
    const long double r0 = ReferenceSse(p, p.wavefront, 0), r1 = ReferenceSse(p, p.wavefront, 1);
    EXPECT_NEAR(e0, double(r0), pc.tolerance * double(r0)) << "n " << sh.n;
    EXPECT_NEAR(e1, double(r1), pc.tolerance * double(r1)) << "n " << sh.n;
    double one = 0;
    ASSERT_EQ(api.evaluate_plane(ctx, 1, &one), 1) << api.Message(ctx);
    EXPECT_NEAR(one, double(r1), pc.tolerance * double(r1));
    // A trial is the model of wavefront + offset x mode; the wavefront itself stays.
    const std::vector<int> ax = {1, 3, 2}, ay = {2, 2, 3};
    // Two modes stored one after the other, with one value per active pixel: mode 0 is 1, -0.5, 2
    // and mode 1 is 0.25, 0, -1. The active pixels must be uploaded first, because their count
    // fixes the length of a mode.
    const std::vector<double> mode = {1.0, -0.5, 2.0, 0.25, 0.0, -1.0};
    ASSERT_EQ(api.active(ctx, 3, ax.data(), ay.data()), 1) << api.Message(ctx);
    ASSERT_EQ(api.modes(ctx, 2, mode.data()), 1) << api.Message(ctx);
    std::vector<double> moved = p.wavefront;
    // Builds on the host what trial(1, 137) should model. Pixel (1, 2) moves by 137 x 0.25 =
    // 34.25, pixel (3, 2) by 0 and pixel (2, 3) by -137. The second mode starts at index 3.
    for (int i = 0; i < 3; ++i) moved[size_t(ay[size_t(i)] * p.width + ax[size_t(i)])] += 137.0 * mode[size_t(3 + i)];
    double t0 = 0, t1 = 0;
    ASSERT_EQ(api.trial(ctx, 1, 137.0, &t0, &t1), 1) << api.Message(ctx);
    const long double m0 = ReferenceSse(p, moved, 0), m1 = ReferenceSse(p, moved, 1);
    EXPECT_NEAR(t0, double(m0), pc.tolerance * double(m0));
    EXPECT_NEAR(t1, double(m1), pc.tolerance * double(m1));
    // Guards the two checks above: if the offset hardly changed the error, they would pass even
    // for a trial that ignored it.
    EXPECT_GT(std::fabs(double(m0 - r0)), 10 * pc.tolerance * double(r0)) << "the trial must move the model";
    double z0 = 0, z1 = 0;
    ASSERT_EQ(api.trial(ctx, 0, 0.0, &z0, &z1), 1);
    // Exact equality is meant. Offset 0 adds nothing, so the trial repeats the first evaluation,
    // and the result also shows that the trial of 137 before it left the wavefront alone.
    EXPECT_EQ(z0, e0);
    EXPECT_EQ(z1, e1);
    // The step changes the wavefront on the active pixels only.
    ASSERT_EQ(api.apply(ctx, 1, 137.0), 1) << api.Message(ctx);
    std::vector<double> back(size_t(p.pixels()));
    ASSERT_EQ(api.get_wavefront(ctx, back.data()), 1) << api.Message(ctx);
    // This bound is absolute, on wavefront values: about 1e-8 for FP64 and 0.01 for FP32.
    for (size_t i = 0; i < back.size(); ++i) EXPECT_NEAR(back[i], moved[i], pc.tolerance * 100 + 1e-12) << i;
    ASSERT_EQ(api.evaluate(ctx, &e0, &e1), 1);
    EXPECT_NEAR(e0, double(m0), pc.tolerance * double(m0));
  }
}

// The lambda gives the instances their names and relies on WFSOLVE_PRECISION_FP64 being 0.
// Otherwise both would be called FP32, and GoogleTest refuses duplicate names.
INSTANTIATE_TEST_SUITE_P(Precisions, DmModelError,
                         ::testing::Values(PrecisionCase{WFSOLVE_PRECISION_FP64, 1e-10},
                                           PrecisionCase{WFSOLVE_PRECISION_FP32, 1e-4}),
                         [](const auto& tpi) { return tpi.param.precision == 0 ? "FP64" : "FP32"; });

// The FFT strategy of global passes (chosen at creation) gives the same model errors.
TEST(DmContext, GlobalFftPassesGiveTheSameModel) {
  REQUIRE_API();
  const Problem p = MakeProblem(32, 9, 10, 2, 4u);
  const int precision = HasFp64(api) ? WFSOLVE_PRECISION_FP64 : WFSOLVE_PRECISION_FP32;
  const double tolerance = precision == WFSOLVE_PRECISION_FP64 ? 1e-10 : 1e-4;
  setenv("WFSOLVE_VULKAN_FFT", "global", 1);
  DmContext* ctx = Upload(api, p, precision);
  // Removed before the ASSERT, which returns on failure and would otherwise leave the setting in
  // force for later tests of the process.
  unsetenv("WFSOLVE_VULKAN_FFT");
  ASSERT_NE(ctx, nullptr);
  ContextGuard guard{api, ctx};
  double e0 = 0, e1 = 0;
  ASSERT_EQ(api.evaluate(ctx, &e0, &e1), 1) << api.Message(ctx);
  const double r0 = double(ReferenceSse(p, p.wavefront, 0)), r1 = double(ReferenceSse(p, p.wavefront, 1));
  EXPECT_NEAR(e0, r0, tolerance * r0);
  EXPECT_NEAR(e1, r1, tolerance * r1);
}

TEST(DmContext, FloatingPointEnvironmentUnchanged) {
  REQUIRE_API();
  const Problem p = MakeProblem(8, 4, 4, 1, 6u);
  const int round = fegetround();
  const int traps = fegetexcept();
  DmContext* ctx = Upload(api, p, WFSOLVE_PRECISION_FP32);
  ASSERT_NE(ctx, nullptr);
  ContextGuard guard{api, ctx};
  // A mode other than the default is needed here: a library that put rounding back to nearest
  // could not be noticed if nearest were already set.
  fesetround(FE_UPWARD);
  double a = 0, b = 0;
  const int evaluated = api.evaluate(ctx, &a, &b);
  // The null output makes this call fail, so the path that leaves early is covered as well as the
  // successful one.
  const int refused = api.evaluate(ctx, nullptr, &b);
  EXPECT_EQ(fegetround(), FE_UPWARD);
  // The caller's rounding mode comes back before the results are judged. The check above is an
  // EXPECT, which does not return, so this line is reached even when it fails.
  fesetround(round);
  EXPECT_EQ(fegetexcept(), traps);
  EXPECT_EQ(evaluated, 1);
  EXPECT_EQ(refused, 0);
}

TEST(DmContext, LargeDefocusIsReducedToOneWaveInFp32) {
  REQUIRE_API();
  Problem p = MakeProblem(16, 8, 8, 1, 3u);
  // A float near 100000 has a spacing of 1/128, so a phase counted in waves would keep its
  // fraction only to about 0.008 wave.
  for (double& d : p.defocus[0]) d += 100000 * p.wavelength;  // whole waves change nothing in the model
  DmContext* ctx = Upload(api, p, WFSOLVE_PRECISION_FP32);
  ASSERT_NE(ctx, nullptr);
  ContextGuard guard{api, ctx};
  double e0 = 0, e1 = 0;
  ASSERT_EQ(api.evaluate(ctx, &e0, &e1), 1) << api.Message(ctx);
  const double r0 = double(ReferenceSse(p, p.wavefront, 0));
  EXPECT_NEAR(e0, r0, 1e-4 * r0);
  // Without the reduction the float phase loses the fraction of a wave.
  setenv("RODDIER_GPU_FP32_NO_PHASE_REDUCE", "1", 1);
  // The reduction belongs to the upload of the plane, so plane 0 is sent again while the variable
  // is set. Plane 1 stays as it is, since its defocus was not enlarged.
  const auto& o = p.off[0];
  const int uploaded = api.plane(ctx, 0, p.defocus[0].data(), o[0].data(), o[1].data(), o[2].data(), o[3].data(),
                                 p.fx[0].data(), p.fy[0].data());
  unsetenv("RODDIER_GPU_FP32_NO_PHASE_REDUCE");
  ASSERT_EQ(uploaded, 1);
  ASSERT_EQ(api.evaluate(ctx, &e0, &e1), 1) << api.Message(ctx);
  // The error must now miss the reference by more than ten times the tolerance met above, which
  // shows that the reduction made the difference.
  EXPECT_GT(std::fabs(e0 - r0), 1e-3 * r0);
}

// Every argument check, in its order, with its code and text.
TEST(DmContext, ArgumentChecksGiveTheirCodesAndTexts) {
  REQUIRE_API();
  const Problem p = MakeProblem(16, 8, 8, 1, 5u);
  DmContext* ctx = Upload(api, p, WFSOLVE_PRECISION_FP32);
  ASSERT_NE(ctx, nullptr);
  ContextGuard guard{api, ctx};
  const int P = p.points();
  // The refused call is an argument, so it has already run when the body reads the records. It
  // must return 0 and leave the same code and text in the library-wide record and in the
  // context's. `with_context` is false for calls given a null context, because the context's own
  // record then still holds an earlier result.
  auto expect = [&](int result, int code, const char* text, bool with_context = true) {
    EXPECT_EQ(result, 0) << text;
    EXPECT_EQ(api.Code(), code) << text;
    EXPECT_EQ(api.Message(), text);
    if (with_context) {
      EXPECT_EQ(api.Code(ctx), code) << text;
      EXPECT_EQ(api.Message(ctx), text);
    }
  };
  // Pupil geometry.
  expect(api.pupil(nullptr, p.grid.data(), p.bx.data(), p.by.data(), p.bu.data(), p.bv.data()), -60,
         "Invalid pupil geometry pointers", false);
  expect(api.pupil(ctx, p.grid.data(), p.bx.data(), nullptr, p.bu.data(), p.bv.data()), -60,
         "Invalid pupil geometry pointers");
  {
    auto grid = p.grid;
    // Two points on one cell are refused. Below, 16 * 16 = 256 is the first index past the grid,
    // whose cells run from 0 to 255.
    grid.back() = grid.front();
    expect(api.pupil(ctx, grid.data(), p.bx.data(), p.by.data(), p.bu.data(), p.bv.data()), -61,
           "Invalid or duplicate FFT grid index");
    grid.back() = 16 * 16;
    expect(api.pupil(ctx, grid.data(), p.bx.data(), p.by.data(), p.bu.data(), p.bv.data()), -61,
           "Invalid or duplicate FFT grid index");
  }
  {
    auto bx = p.bx, by = p.by;
    // Finds a point that does interpolate the wavefront. A negative bx marks a point that does
    // not, and its other values would not be checked. The loop relies on the problem having at
    // least one such point.
    size_t k = 0;
    while (bx[k] < 0) ++k;
    // Bilinear interpolation also reads the next column and row, so the largest valid index is the
    // size minus 2. With a width of 8, column 6 is accepted and column 7 refused.
    bx[k] = p.width - 2;
    by[k] = p.height - 2;
    EXPECT_EQ(api.pupil(ctx, p.grid.data(), bx.data(), by.data(), p.bu.data(), p.bv.data()), 1) << api.Message();
    EXPECT_EQ(api.Code(ctx), 0);
    bx[k] = p.width - 1;
    expect(api.pupil(ctx, p.grid.data(), bx.data(), by.data(), p.bu.data(), p.bv.data()), -62,
           "Wavefront interpolation index is out of range");
    bx[k] = 0;
    by[k] = -1;
    expect(api.pupil(ctx, p.grid.data(), bx.data(), by.data(), p.bu.data(), p.bv.data()), -62,
           "Wavefront interpolation index is out of range");
    bx[k] = -1;  // by is not looked at then
    EXPECT_EQ(api.pupil(ctx, p.grid.data(), bx.data(), by.data(), p.bu.data(), p.bv.data()), 1);
  }
  // Fractions must lie in [0, 1): 1.0 itself is out, and NaN is refused too. The bad value sits at
  // the last point of bu and then at the first of bv, so both ends of the tables are covered.
  for (double bad : {1.0, -0.01, std::nan("")}) {
    auto bu = p.bu, bv = p.bv;
    bu[size_t(P - 1)] = bad;
    expect(api.pupil(ctx, p.grid.data(), p.bx.data(), p.by.data(), bu.data(), p.bv.data()), -63,
           "Invalid wavefront interpolation fraction");
    bv[0] = bad;
    expect(api.pupil(ctx, p.grid.data(), p.bx.data(), p.by.data(), p.bu.data(), bv.data()), -63,
           "Invalid wavefront interpolation fraction");
  }
  // The geometry accepted last had one point altered, so the original goes back in before the
  // evaluations further down.
  ASSERT_EQ(api.pupil(ctx, p.grid.data(), p.bx.data(), p.by.data(), p.bu.data(), p.bv.data()), 1);
  // Plane parameters.
  const auto& o = p.off[0];
  expect(api.plane(ctx, 2, p.defocus[0].data(), o[0].data(), o[1].data(), o[2].data(), o[3].data(), p.fx[0].data(),
                   p.fy[0].data()),
         -70, "Invalid plane parameters");
  expect(api.plane(ctx, 0, p.defocus[0].data(), o[0].data(), o[1].data(), o[2].data(), o[3].data(), nullptr,
                   p.fy[0].data()),
         -70, "Invalid plane parameters");
  {
    auto t = o[3];
    // Again 256, the first cell index past the 16 x 16 grid.
    t[5] = 256;
    expect(api.plane(ctx, 0, p.defocus[0].data(), o[0].data(), o[1].data(), o[2].data(), t.data(), p.fx[0].data(),
                     p.fy[0].data()),
           -71, "Plane FFT offset is out of range");
    auto fy = p.fy[0];
    fy[3] = 1.0;
    expect(api.plane(ctx, 0, p.defocus[0].data(), o[0].data(), o[1].data(), o[2].data(), o[3].data(), p.fx[0].data(),
                     fy.data()),
           -72, "Invalid detector interpolation fraction");
    auto d = p.defocus[0];
    d[2] = INFINITY;
    expect(
        api.plane(ctx, 0, d.data(), o[0].data(), o[1].data(), o[2].data(), o[3].data(), p.fx[0].data(), p.fy[0].data()),
        -73, "Non-finite defocus term");
  }
  // Observed images.
  {
    auto a = p.intra;
    a[7] = std::nan("");
    expect(api.images(ctx, a.data(), p.extra.data()), -80, "Invalid observed images");
    expect(api.images(ctx, p.intra.data(), nullptr), -80, "Invalid observed images");
    a = p.extra;
    // There is no allowance for rounding: even a value this close to 0 counts as negative.
    a[9] = -1e-9;
    expect(api.images(ctx, p.intra.data(), a.data()), -81, "Observed intensity is negative");
    std::vector<double> zero(size_t(p.pixels()), 0.0);
    expect(api.images(ctx, zero.data(), p.extra.data()), -82, "Observed image has zero flux");
  }
  // Wavefront: a refused upload keeps the previous one in use.
  double e0 = 0, e1 = 0, f0 = 0, f1 = 0;
  ASSERT_EQ(api.evaluate(ctx, &e0, &e1), 1);
  {
    auto w = p.wavefront;
    for (double& v : w) v += 30;
    // One non-finite value among the 64 is enough to refuse the upload as a whole.
    w[4] = INFINITY;
    expect(api.set_wavefront(ctx, w.data()), -110, "Invalid wavefront");
    ASSERT_EQ(api.evaluate(ctx, &f0, &f1), 1);
    EXPECT_EQ(f0, e0);
    EXPECT_EQ(f1, e1);
    expect(api.get_wavefront(ctx, nullptr), -111, "Invalid wavefront output");
  }
  // Active pixels and modes.
  const int ax[] = {0, 7, 3}, ay[] = {0, 7, 3};
  expect(api.active(ctx, 0, ax, ay), -90, "Invalid active pixels");
  expect(api.active(ctx, 3, ax, nullptr), -90, "Invalid active pixels");
  const int bad_x[] = {0, 8, 3};
  expect(api.active(ctx, 3, bad_x, ay), -91, "Active pixel is out of range");
  // The first and third pixels are both (0, 0).
  const int dx[] = {0, 7, 0}, dy[] = {0, 7, 0};
  expect(api.active(ctx, 3, dx, dy), -92, "Duplicate active pixel");
  const double mv[] = {1, 2, 3, 4, 5, 6};
  expect(api.modes(ctx, 2, mv), -100, "Invalid mode data");  // no active pixels yet
  expect(api.trial(ctx, 0, 1.0, &e0, &e1), -20, "Active pixels or modes are not initialized");
  expect(api.apply(ctx, 0, 1.0), -30, "Context is not ready to apply a mode");
  // The refused lists above left no active pixels behind, which is why the mode upload was refused
  // with -100. From here on, each mode needs three values.
  ASSERT_EQ(api.active(ctx, 3, ax, ay), 1);
  expect(api.modes(ctx, 0, mv), -100, "Invalid mode data");
  const double nan_modes[] = {1, 2, NAN};
  expect(api.modes(ctx, 1, nan_modes), -101, "Mode data size overflow or non-finite value");
  ASSERT_EQ(api.modes(ctx, 2, mv), 1);
  // Two modes are loaded, so index 2 is the first one out of range. The same call gave -20 before
  // the modes were there: readiness is checked ahead of the arguments.
  expect(api.trial(ctx, 2, 1.0, &e0, &e1), -21, "Invalid trial arguments");
  expect(api.trial(ctx, 0, INFINITY, &e0, &e1), -21, "Invalid trial arguments");
  expect(api.trial(ctx, 0, 1.0, &e0, nullptr), -21, "Invalid trial arguments");
  expect(api.apply(ctx, 2, 1.0), -31, "Invalid mode offset");
  expect(api.apply(ctx, -1, 1.0), -31, "Invalid mode offset");
  expect(api.apply(ctx, 0, NAN), -31, "Invalid mode offset");
  expect(api.apply(nullptr, 0, 1.0), -30, "Context is not ready to apply a mode", false);
  // Evaluations.
  expect(api.evaluate(ctx, nullptr, &e1), -12, "Null objective output");
  expect(api.evaluate(nullptr, &e0, &e1), -1, "Null CUDA context", false);
  expect(api.evaluate_plane(ctx, 2, &e0), -10, "Invalid plane evaluation arguments");
  // Sub-samples: a new count unsets both planes until they are uploaded again.
  expect(api.subsamples(ctx, 0), -140, "Invalid pixel subsample count");
  expect(api.subsamples(ctx, 9), -140, "Invalid pixel subsample count");
  // This is the count already in force, so the planes stay valid and the evaluation after it
  // succeeds. The change to 2 is what unsets them.
  EXPECT_EQ(api.subsamples(ctx, 1), 1);
  EXPECT_EQ(api.evaluate(ctx, &e0, &e1), 1);
  EXPECT_EQ(api.subsamples(ctx, 2), 1);
  expect(api.evaluate(ctx, &e0, &e1), -3, "Plane parameters are not initialized");
  // Success resets both records.
  EXPECT_EQ(api.subsamples(ctx, 2), 1);
  EXPECT_EQ(api.Code(), 0);
  EXPECT_EQ(api.Code(ctx), 0);
  EXPECT_EQ(api.Message(ctx), "");
}

TEST(DmContext, ReadinessRuleInItsOrder) {
  REQUIRE_API();
  const Problem p = MakeProblem(8, 4, 4, 1, 9u);
  DmContext* ctx = CreateContext(api, p, WFSOLVE_PRECISION_FP32);
  ASSERT_NE(ctx, nullptr) << api.Message();
  ContextGuard guard{api, ctx};
  double a = 0, b = 0;
  // Evaluates and returns the code of the refusal. As uploads are added, the code moves from -2
  // (pupil) to -3 (planes), -4 (images) and -5 (wavefront), so the first missing item is the one
  // reported.
  auto code = [&] {
    EXPECT_EQ(api.evaluate(ctx, &a, &b), 0);
    return api.Code(ctx);
  };
  EXPECT_EQ(code(), -2);
  EXPECT_EQ(api.Message(ctx), "Pupil geometry is not initialized");
  ASSERT_EQ(api.pupil(ctx, p.grid.data(), p.bx.data(), p.by.data(), p.bu.data(), p.bv.data()), 1);
  EXPECT_EQ(code(), -3);
  ASSERT_EQ(api.plane(ctx, 0, p.defocus[0].data(), p.off[0][0].data(), p.off[0][1].data(), p.off[0][2].data(),
                      p.off[0][3].data(), p.fx[0].data(), p.fy[0].data()),
            1);
  // Still -3: one plane is not enough for an evaluation of both.
  EXPECT_EQ(code(), -3);
  ASSERT_EQ(api.plane(ctx, 1, p.defocus[1].data(), p.off[1][0].data(), p.off[1][1].data(), p.off[1][2].data(),
                      p.off[1][3].data(), p.fx[1].data(), p.fy[1].data()),
            1);
  EXPECT_EQ(code(), -4);
  EXPECT_EQ(api.Message(ctx), "Observed images are not initialized");
  ASSERT_EQ(api.images(ctx, p.intra.data(), p.extra.data()), 1);
  EXPECT_EQ(code(), -5);
  EXPECT_EQ(api.Message(ctx), "Wavefront is not initialized");
  // `a` is a single double where a 4 x 4 wavefront has 16 values, so the refusal has to come
  // before anything is written.
  EXPECT_EQ(api.get_wavefront(ctx, &a), 0);
  EXPECT_EQ(api.Code(ctx), -111);
}

TEST(DmContext, TablesOutsideThePupilGiveNoFlux) {
  REQUIRE_API();
  Problem p = MakeProblem(16, 6, 6, 1, 11u);
  // Two pupil points of opposite phase: the spectrum's origin has no power, and tables
  // that read only that cell give a model flux of 0.
  p.grid = {0, 1};
  // A bx of -1 keeps the wavefront out of both points, so their phases come from the defocus
  // alone: 0 and half a wave. The fields are 1 and -1, and their sum at the origin is 0.
  p.bx = {-1, -1};
  p.by = {0, 0};
  p.bu = {0, 0};
  p.bv = {0, 0};
  p.defocus[0] = {0, 0.5 * p.wavelength};
  p.defocus[1] = p.defocus[0];
  for (int pl = 0; pl < 2; ++pl) {
    for (auto& t : p.off[pl]) std::fill(t.begin(), t.end(), 0);
    std::fill(p.fx[pl].begin(), p.fx[pl].end(), 0.0);
    std::fill(p.fy[pl].begin(), p.fy[pl].end(), 0.0);
  }
  DmContext* ctx = Upload(api, p, HasFp64(api) ? WFSOLVE_PRECISION_FP64 : WFSOLVE_PRECISION_FP32);
  ASSERT_NE(ctx, nullptr);
  ContextGuard guard{api, ctx};
  // Recognisable start values: a failed evaluation must leave the outputs as they were.
  double a = -7, b = -7;
  EXPECT_EQ(api.evaluate(ctx, &a, &b), 0);
  EXPECT_EQ(api.Code(ctx), -11);
  EXPECT_EQ(api.Message(ctx), "Invalid flux or non-finite model error");
  EXPECT_EQ(a, -7);
  EXPECT_EQ(b, -7);
}

CudaOptimizeOptions Options(int mode) {
  // The zeroed structure also leaves the stop callback null, so a search runs without one unless a
  // test sets it.
  CudaOptimizeOptions o{};
  o.size = sizeof o;
  o.mode = mode;
  o.max_iterations = 25;
  o.initial_step = 20;
  o.min_step = 0.1;
  o.plane_tolerance = 0.5;
  o.min_relative_improvement = 0;
  o.patience = 2;
  return o;
}

// Observed images that are the model of the wavefront moved by known offsets of
// two tilt modes; the context holds the unmoved wavefront, all pixels active.
struct TiltProblem {
  Problem p = MakeProblem(16, 8, 8, 1, 21u);
  std::vector<int> ax, ay;
  std::vector<double> modes;
  const double truth[2] = {31.0, -17.0};
  TiltProblem() {
    for (int y = 0; y < p.height; ++y)
      for (int x = 0; x < p.width; ++x) {
        ax.push_back(x);
        ay.push_back(y);
      }
    const int A = int(ax.size());
    // The mode runs from -1 at x = 0 to 1 at x = 7, so an offset of 31 moves the two edges by -31
    // and 31.
    for (int i = 0; i < A; ++i) modes.push_back((ax[size_t(i)] - 3.5) / 3.5);  // tilt in x
    for (int i = 0; i < A; ++i) modes.push_back((ay[size_t(i)] - 3.5) / 3.5);  // tilt in y
    std::vector<double> target = p.wavefront;
    // `i` can index both the wavefront and the modes because all pixels are active in row order,
    // which makes entry i the cell y * 8 + x. The y tilt starts at A.
    for (int i = 0; i < A; ++i) target[size_t(i)] += truth[0] * modes[size_t(i)] + truth[1] * modes[size_t(A + i)];
    for (int pl = 0; pl < 2; ++pl) {
      const std::vector<long double> m = ReferenceModel(p, target, pl);
      (pl == 0 ? p.intra : p.extra).assign(m.begin(), m.end());
    }
  }
  // Null on a failed step (the test then fails on it).
  DmContext* Upload(const Api& a) const {
    // The leading :: is needed: inside the class, the plain name finds this member and hides the
    // free function.
    DmContext* ctx = ::Upload(a, p, HasFp64(a) ? WFSOLVE_PRECISION_FP64 : WFSOLVE_PRECISION_FP32);
    if (!ctx) return nullptr;
    if (a.active(ctx, int(ax.size()), ax.data(), ay.data()) != 1 || a.modes(ctx, 2, modes.data()) != 1) {
      a.destroy(ctx);
      return nullptr;
    }
    return ctx;
  }
};

// The search recovers a mode offset: the observed images are the model of the wavefront
// moved by known offsets, the search starts from the unmoved wavefront.
TEST(DmOptimizer, RecoversKnownModeOffsets) {
  REQUIRE_API();
  for (int mode : {WFSOLVE_OPTIMIZE_FIXED_STEP, WFSOLVE_OPTIMIZE_ADAPTIVE_PARABOLIC}) {
    const TiltProblem t;
    const Problem& p = t.p;
    const double* truth = t.truth;
    DmContext* ctx = t.Upload(api);
    ASSERT_NE(ctx, nullptr) << api.Message();
    ContextGuard guard{api, ctx};
    CudaOptimizeOptions o = Options(mode);
    CudaOptimizeResult r{};
    r.size = sizeof r;
    ASSERT_EQ(api.optimize(ctx, &o, &r), 1) << api.Message(ctx);
    EXPECT_EQ(r.ok, 1);
    EXPECT_EQ(r.improved, 1);
    EXPECT_GE(r.iterations, 1);
    EXPECT_GT(r.evaluations, 4);
    EXPECT_DOUBLE_EQ(r.initial_sse, r.initial_sse_intra + r.initial_sse_extra);
    EXPECT_DOUBLE_EQ(r.final_sse, r.final_sse_intra + r.final_sse_extra);
    // The observed images are an exact model of the target, so the error at the true offsets is
    // practically 0 and a good search must come close to it.
    EXPECT_LT(r.final_sse, 1e-3 * r.initial_sse);
    std::vector<double> w(size_t(p.pixels()));
    ASSERT_EQ(api.get_wavefront(ctx, w.data()), 1);
    // The recovered offsets: pixel (0, 0) moved by -a - b, pixel (7, 0) by a - b.
    const double corner = w[0] - p.wavefront[0], right = w[7] - p.wavefront[7];
    // With a = 31 and b = -17 the corner moves by -14 and the right pixel by 48. Half their
    // difference is 31, and minus half their sum is -17.
    EXPECT_NEAR((right - corner) / 2, truth[0], 0.5) << "mode " << mode;
    EXPECT_NEAR(-(right + corner) / 2, truth[1], 0.5) << "mode " << mode;
    // The final errors are those of an evaluation of the final wavefront.
    double e0 = 0, e1 = 0;
    ASSERT_EQ(api.evaluate(ctx, &e0, &e1), 1);
    // The bound is scaled by the initial error because the final one is close to 0, where a
    // relative bound would leave no room for rounding.
    EXPECT_NEAR(e0, r.final_sse_intra, 1e-6 * r.initial_sse);
    EXPECT_NEAR(e1, r.final_sse_extra, 1e-6 * r.initial_sse);
  }
}

// The caller's stop reaches the search on the device before every trial and,
// on this library, between a trial's two planes: the search ends at the first
// "stop" with its code, with only the trials finished before it counted, and
// the context stays usable.
struct StopAsk {
  int asks = 0, stop_at = 0;
};

int32_t StopAtAsk(void* user) {
  StopAsk& a = *static_cast<StopAsk*>(user);
  // Goes on answering "stop" from the chosen ask onwards. With stop_at = 2 the first ask returns 0
  // and the second 1.
  return ++a.asks >= a.stop_at ? 1 : 0;
}

TEST(DmOptimizer, StopRequestEndsTheSearchOnTheDevice) {
  REQUIRE_API();
  // The expected evaluations are the initial one plus each finished trial. Stops 1 and 2 come
  // before the first trial is complete and give 1; stops 3 and 4 come after it and give 2.
  struct Case {
    int stop_at, evaluations;
  };
  // Asks: 1 before trial -h of the first mode, 2 between its planes, 3 before
  // trial +h, 4 between its planes.
  for (int mode : {WFSOLVE_OPTIMIZE_FIXED_STEP, WFSOLVE_OPTIMIZE_ADAPTIVE_PARABOLIC})
    for (const Case k : {Case{1, 1}, Case{2, 1}, Case{3, 2}, Case{4, 2}}) {
      const TiltProblem t;
      DmContext* ctx = t.Upload(api);
      ASSERT_NE(ctx, nullptr) << api.Message();
      ContextGuard guard{api, ctx};
      StopAsk ask;
      ask.stop_at = k.stop_at;
      CudaOptimizeOptions o = Options(mode);
      o.stop_requested = StopAtAsk;
      o.stop_user = &ask;
      CudaOptimizeResult r{};
      r.size = sizeof r;
      EXPECT_EQ(api.optimize(ctx, &o, &r), 0);
      EXPECT_EQ(api.Code(ctx), -125);
      EXPECT_EQ(api.Message(ctx), "Optimization stopped by the caller");
      // Equality shows that the search did not ask again after the first "stop".
      EXPECT_EQ(ask.asks, k.stop_at);
      EXPECT_EQ(r.ok, 0);
      EXPECT_EQ(r.evaluations, k.evaluations) << "stop at ask " << k.stop_at << ", mode " << mode;
      double e0 = 0, e1 = 0;
      EXPECT_EQ(api.evaluate(ctx, &e0, &e1), 1) << api.Message(ctx);
      EXPECT_TRUE(std::isfinite(e0) && std::isfinite(e1));
    }
}

TEST(DmOptimizer, StructureReadinessAndOptionChecks) {
  REQUIRE_API();
  const Problem p = MakeProblem(8, 4, 4, 1, 13u);
  DmContext* ctx = Upload(api, p, WFSOLVE_PRECISION_FP32);
  ASSERT_NE(ctx, nullptr);
  ContextGuard guard{api, ctx};
  CudaOptimizeOptions o = Options(0);
  CudaOptimizeResult r{};
  r.size = sizeof r;
  // A marker value: a refused call must not write to the result, which `expect` checks each time.
  r.iterations = 77;
  auto expect = [&](int code, const char* text) {
    EXPECT_EQ(api.optimize(ctx, &o, &r), 0) << text;
    EXPECT_EQ(api.Code(ctx), code) << text;
    EXPECT_EQ(api.Message(ctx), text);
    EXPECT_EQ(r.iterations, 77) << "the result is untouched";
  };
  // The sizes are checked first and must match: 79 and 143 are each one byte short of the 80 and
  // 144 that pass.
  o.size = 79;
  expect(-120, "Invalid optimizer structures or ABI mismatch");
  o.size = 80;
  r.size = 143;
  expect(-120, "Invalid optimizer structures or ABI mismatch");
  r.size = 144;
  EXPECT_EQ(api.optimize(ctx, nullptr, &r), 0);
  EXPECT_EQ(api.Code(ctx), -120);
  expect(-121, "Context is not ready for optimization");  // no modes
  const int ax[] = {1, 2}, ay[] = {1, 2};
  const double mv[] = {1, -1};
  ASSERT_EQ(api.active(ctx, 2, ax, ay), 1);
  ASSERT_EQ(api.modes(ctx, 1, mv), 1);
  struct Bad {
    void (*apply)(CudaOptimizeOptions&);
  };
  // Each entry spoils a single field of otherwise valid options. The minimum step of 30 is wrong
  // because it exceeds the initial step of 20.
  const Bad bad[] = {
      {[](CudaOptimizeOptions& x) { x.mode = 2; }},
      {[](CudaOptimizeOptions& x) { x.mode = -1; }},
      {[](CudaOptimizeOptions& x) { x.max_iterations = 0; }},
      {[](CudaOptimizeOptions& x) { x.initial_step = 0; }},
      {[](CudaOptimizeOptions& x) { x.min_step = 30; }},
      {[](CudaOptimizeOptions& x) { x.min_step = NAN; }},
      {[](CudaOptimizeOptions& x) { x.plane_tolerance = -1; }},
      {[](CudaOptimizeOptions& x) { x.min_relative_improvement = INFINITY; }},
      {[](CudaOptimizeOptions& x) { x.patience = 0; }},
  };
  for (const Bad& b : bad) {
    // Fresh options each round, so that a refusal is due to the one field changed here.
    o = Options(0);
    b.apply(o);
    expect(-122, "Invalid optimizer options");
  }
  // One sweep exactly; with min_step = initial_step the step never shrinks.
  o = Options(0);
  o.max_iterations = 1;
  o.min_step = o.initial_step;
  EXPECT_EQ(api.optimize(ctx, &o, &r), 1) << api.Message(ctx);
  EXPECT_EQ(r.iterations, 1);
  EXPECT_EQ(r.ok, 1);
  EXPECT_EQ(api.Code(ctx), 0);
}

// Nothing can be accepted when every trial would raise the error: the fixed-step
// search at its smallest step ends after `patience` sweeps with nothing changed.
TEST(DmOptimizer, NoProgressEndsAfterPatience) {
  REQUIRE_API();
  const Problem p = MakeProblem(8, 4, 4, 1, 17u);
  DmContext* ctx = Upload(api, p, WFSOLVE_PRECISION_FP32);
  ASSERT_NE(ctx, nullptr);
  ContextGuard guard{api, ctx};
  const int ax[] = {0}, ay[] = {0};
  const double mv[] = {0.0};  // a mode that changes nothing
  ASSERT_EQ(api.active(ctx, 1, ax, ay), 1);
  ASSERT_EQ(api.modes(ctx, 1, mv), 1);
  CudaOptimizeOptions o = Options(0);
  // The step is at its smallest from the first sweep on, so `patience` alone decides when the
  // search ends.
  o.min_step = o.initial_step;
  o.patience = 3;
  CudaOptimizeResult r{};
  r.size = sizeof r;
  ASSERT_EQ(api.optimize(ctx, &o, &r), 1) << api.Message(ctx);
  EXPECT_EQ(r.iterations, 3);
  // One evaluation at the start and two trials, one each way, in each of the three sweeps: 7.
  EXPECT_EQ(r.evaluations, 1 + 3 * 2);
  EXPECT_EQ(r.improved, 0);
  EXPECT_EQ(r.final_sse, r.initial_sse);
  // Adaptive: the step halves to min_step, then falls to 0, and the sweep after which no
  // step is left ends the search.
  o = Options(1);
  // `patience` is back at 2 here, yet three sweeps are expected: this run ends when the step runs
  // out.
  o.initial_step = 4;
  o.min_step = 1;
  ASSERT_EQ(api.optimize(ctx, &o, &r), 1) << api.Message(ctx);
  // Steps 4, 2, 1 are tried (two trials each, the flat parabola adds none).
  EXPECT_EQ(r.evaluations, 1 + 3 * 2);
  EXPECT_EQ(r.iterations, 3);
}

}  // namespace
