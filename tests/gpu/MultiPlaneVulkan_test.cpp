// The multi-plane exports of the real wfsolve_vulcan.so on lavapipe, held to the
// independent long-double reference: forward model, adjoint, modal path, and the
// refusals and state rules of the calling order.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/gpu/GpuTestSupport.h"
#include "tests/gpu/MultiPlaneReference.h"
#include "wfsolve_api.h"

namespace {

// Drives a shared library through a table of function pointers bound once per process, and
// compares what comes back with sums made on the host. Each numeric test fixes the environment,
// creates a context, gives it a wavefront directly or through modes and coefficients, then runs
// forward and adjoint for one plane before it moves to the next, because an adjoint is accepted
// just for the plane propagated last. The remaining tests compare the exact texts of refusals,
// read from the context or, with a null handle, from the thread. LoadVulkan hands the table out
// complete or not at all.
struct MpLibrary {
  void* handle = nullptr;
  PFN_mp_get_abi_version abi = nullptr;
  PFN_roddier_sor_abi sor_abi = nullptr;
  PFN_mp_get_last_error last_error = nullptr;
  PFN_mp_create create = nullptr;
  PFN_mp_destroy destroy = nullptr;
  PFN_mp_get_precision precision = nullptr;
  PFN_mp_set_plane set_plane = nullptr;
  PFN_mp_set_opd set_opd = nullptr;
  PFN_mp_forward forward = nullptr;
  PFN_mp_adjoint adjoint = nullptr;
  PFN_mp_set_modes set_modes = nullptr;
  PFN_mp_set_coefficients set_coefficients = nullptr;
  PFN_mp_adjoint_acc adjoint_acc = nullptr;
  PFN_mp_project project = nullptr;

  // A null context reads the calling thread's message, which is where mp_create leaves its reason,
  // as there is no context yet. The zeroed buffer makes the result an empty string if nothing is
  // written.
  std::string Message(MultiPlaneContext* c) const {
    char buf[WFSOLVE_LAST_ERROR_BUFFER] = {};
    last_error(c, buf, sizeof buf);
    return buf;
  }
};

// The cast takes its type from the member being filled. False means dlsym found no such symbol,
// which ends the && chain in LoadVulkan at the first missing export.
template <typename F>
bool Bind(void* h, F& f, const char* name) {
  f = reinterpret_cast<F>(dlsym(h, name));
  return f != nullptr;
}

// The first call does the loading and later calls repeat its outcome, failures included: the
// statics keep both table and reason. The library is never closed, so the pointers stay valid
// until the process ends.
const MpLibrary* LoadVulkan(std::string* why) {
  static MpLibrary lib;
  static std::string reason;
  static bool tried = false;
  if (!tried) {
    tried = true;
    const std::string path = BuiltLibrary("wfsolve_vulcan.so");
    if (path.empty()) {
      // REQUIRE_MP searches for the words "not built" to choose a skip over a failure, so they
      // must stay in this text.
      reason = "wfsolve_vulcan.so is not built in this configuration";
    } else {
      UseLavapipe();
      lib.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (!lib.handle) reason = dlerror();
    }
    if (lib.handle) {
      const bool all =
          Bind(lib.handle, lib.abi, "mp_get_abi_version") && Bind(lib.handle, lib.sor_abi, "roddier_sor_abi") &&
          Bind(lib.handle, lib.last_error, "mp_get_last_error") && Bind(lib.handle, lib.create, "mp_create") &&
          Bind(lib.handle, lib.destroy, "mp_destroy") && Bind(lib.handle, lib.precision, "mp_get_precision") &&
          Bind(lib.handle, lib.set_plane, "mp_set_plane") && Bind(lib.handle, lib.set_opd, "mp_set_opd") &&
          Bind(lib.handle, lib.forward, "mp_forward") && Bind(lib.handle, lib.adjoint, "mp_adjoint") &&
          Bind(lib.handle, lib.set_modes, "mp_set_modes") &&
          Bind(lib.handle, lib.set_coefficients, "mp_set_coefficients") &&
          Bind(lib.handle, lib.adjoint_acc, "mp_adjoint_acc") && Bind(lib.handle, lib.project, "mp_project");
      if (!all) {
        reason = "an mp_ export is missing";
        lib.handle = nullptr;
      }
    }
  }
  *why = reason;
  return lib.handle ? &lib : nullptr;
}

// A macro because GTEST_SKIP and FAIL return from the function they stand in, which has to be the
// test body. An unbuilt library skips the test; one that is built but does not load or lacks an
// export fails it.
#define REQUIRE_MP(lib)                                                    \
  std::string why_;                                                        \
  const MpLibrary* lib = LoadVulkan(&why_);                                \
  if (!lib) {                                                              \
    if (why_.find("not built") != std::string::npos) GTEST_SKIP() << why_; \
    FAIL() << why_;                                                        \
  }

// Sets a variable, or removes it when value is null, for the lifetime of the object, then restores
// the former state. had_ tells a variable that was absent from one that was set to an empty
// string.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) {
      had_ = true;
      old_ = old;
    }
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (had_)
      setenv(name_.c_str(), old_.c_str(), 1);
    else
      unsetenv(name_.c_str());
  }

 private:
  std::string name_, old_;
  bool had_ = false;
};

// A context of the problem with every plane set; null (and a test failure) otherwise.
MultiPlaneContext* CreateFor(const MpLibrary& lib, const MpRefProblem& p) {
  MultiPlaneContext* c =
      lib.create(p.n, p.points(), p.grid.data(), p.amplitude.data(), p.wavelength, int(p.planes.size()));
  EXPECT_NE(c, nullptr) << lib.Message(nullptr);
  if (!c) return nullptr;
  for (size_t k = 0; k < p.planes.size(); ++k) {
    const MpRefPlane& pl = p.planes[k];
    EXPECT_EQ(lib.set_plane(c, int(k), pl.width, pl.height, pl.oversample, &pl.geometry, pl.defocus.data()), 1)
        << lib.Message(c);
  }
  return c;
}

// One configuration of the backend. The two strings go into the environment, null meaning the
// variable is removed; expected_precision is what mp_get_precision must then report, and tolerance
// bounds errors relative to the largest reference value.
struct Road {
  const char* name;
  const char* precision;  // RODDIER_GPU_PRECISION
  const char* fft;        // WFSOLVE_VULKAN_FFT
  int expected_precision;
  double tolerance;
};

// The names become test name suffixes, so they have to be unique and free of spaces and
// punctuation. The third road keeps the tolerance of the first and changes just the FFT setting.
const Road kRoads[] = {
    {"FP64", "FP64", nullptr, 0, 1e-10},
    {"FP32", "FP32", nullptr, 1, 1e-4},
    {"FP64GlobalFft", "FP64", "global", 0, 1e-10},
};
const char* const kGeometry[] = {"defocused", "mirrored", "rotated"};

class MultiPlaneVulkanRoad : public testing::TestWithParam<Road> {};

TEST_P(MultiPlaneVulkanRoad, ForwardAndAdjointMatchTheReference) {
  REQUIRE_MP(lib);
  const Road road = GetParam();
  // Both overrides come before CreateFor, so the context is created under them, and they last
  // until the test returns.
  ScopedEnv precision("RODDIER_GPU_PRECISION", road.precision);
  ScopedEnv fft("WFSOLVE_VULKAN_FFT", road.fft);
  // Unequal sides of 11 and 9 pixels make a swap of width and height visible, and the grid of 32
  // is a power of two, as mp_create demands.
  const MpRefProblem p = MakeMpProblem(32, 7.0, 11, 9, 2);
  MultiPlaneContext* c = CreateFor(*lib, p);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(lib->precision(c), road.expected_precision);
  const std::vector<double> opd = MpTestOpd(p, 0.7);
  ASSERT_EQ(lib->set_opd(c, opd.data()), 1) << lib->Message(c);
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(kGeometry[k]);
    const MpRefPlane& pl = p.planes[size_t(k)];
    // The fill of -1 makes a pixel that forward leaves unwritten count as an error.
    std::vector<double> model(size_t(pl.width) * pl.height, -1.0);
    ASSERT_EQ(lib->forward(c, k, model.data()), 1) << lib->Message(c);
    const std::vector<long double> ref = MpRefForward(p, k, opd);
    const double e_model = MpRelativeError(model, ref);
    EXPECT_LE(e_model, road.tolerance);

    const std::vector<double> dj = MpTestWeights(pl.width * pl.height, 7u + unsigned(k));
    std::vector<double> grad(size_t(p.points()), 0.25);  // the adjoint adds into it
    double axis[2] = {0, 0};
    ASSERT_EQ(lib->adjoint(c, k, dj.data(), grad.data(), axis), 1) << lib->Message(c);
    std::vector<long double> ref_grad;
    long double ref_axis[2];
    MpRefAdjoint(p, k, opd, dj, ref_grad, ref_axis);
    // The reference gradient starts from zero, so it gets the same 0.25 offset; an adjoint that
    // overwrote grad would be off by 0.25 everywhere.
    for (long double& v : ref_grad) v += 0.25L;
    const double e_grad = MpRelativeError(grad, ref_grad);
    EXPECT_LE(e_grad, road.tolerance);
    // Both terms are scaled by the larger of the two, so a term near zero is not held to its own
    // size: with references 100 and 0.001, an error of 1e-9 in the second counts as 1e-11, not
    // 1e-6.
    const double axis_scale = std::max(std::fabs(double(ref_axis[0])), std::fabs(double(ref_axis[1])));
    const double e_axis =
        std::max(std::fabs(axis[0] - double(ref_axis[0])), std::fabs(axis[1] - double(ref_axis[1]))) / axis_scale;
    EXPECT_LE(e_axis, road.tolerance);
    std::printf("%s %-9s forward %.2e adjoint %.2e axis %.2e\n", road.name, kGeometry[k], e_model, e_grad, e_axis);
  }
  lib->destroy(c);
}

// Here the library forms the OPD from modes and coefficients, and the gradients stay in its
// accumulator until project reduces them to one number per mode.
TEST_P(MultiPlaneVulkanRoad, ModalPathMatchesTheReference) {
  REQUIRE_MP(lib);
  const Road road = GetParam();
  ScopedEnv precision("RODDIER_GPU_PRECISION", road.precision);
  ScopedEnv fft("WFSOLVE_VULKAN_FFT", road.fft);
  const MpRefProblem p = MakeMpProblem(32, 7.0, 11, 9, 2);
  MultiPlaneContext* c = CreateFor(*lib, p);
  ASSERT_NE(c, nullptr);
  const int M = 5;
  // Mode m occupies p.points() consecutive values, so its value at point i is at m * points + i;
  // the loops below rely on this.
  const std::vector<double> modes = MpTestModes(p, M);
  const std::vector<double> coef = {30.0, 0.0, -45.0, 12.5, 60.0};  // a zero coefficient is skipped
  const double scale = 1.5;
  ASSERT_EQ(lib->set_modes(c, M, modes.data()), 1) << lib->Message(c);
  // Takes the place of set_opd: the forward calls below work from these coefficients alone.
  ASSERT_EQ(lib->set_coefficients(c, coef.data(), scale), 1) << lib->Message(c);
  std::vector<double> opd(size_t(p.points()));
  for (int i = 0; i < p.points(); ++i) {
    long double v = 0;
    for (int m = 0; m < M; ++m) v += (long double)coef[size_t(m)] * modes[size_t(m) * p.points() + i];
    opd[size_t(i)] = double(scale * v);
  }
  const double weights[3] = {1.0, -0.5, 2.0};
  std::vector<long double> ref_project(M, 0.0L);
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(kGeometry[k]);
    const MpRefPlane& pl = p.planes[size_t(k)];
    std::vector<double> model(size_t(pl.width) * pl.height);
    ASSERT_EQ(lib->forward(c, k, model.data()), 1) << lib->Message(c);
    EXPECT_LE(MpRelativeError(model, MpRefForward(p, k, opd)), road.tolerance);
    const std::vector<double> dj = MpTestWeights(pl.width * pl.height, 40u + unsigned(k));
    double axis[2];
    ASSERT_EQ(lib->adjoint_acc(c, k, dj.data(), weights[k], axis), 1) << lib->Message(c);
    std::vector<long double> g;
    long double ref_axis[2];
    MpRefAdjoint(p, k, opd, dj, g, ref_axis);
    const double axis_scale = std::max(std::fabs(double(ref_axis[0])), std::fabs(double(ref_axis[1])));
    // The axis terms are compared without weights[k], even for the plane weighted -0.5: the weight
    // acts on the accumulated gradient alone.
    EXPECT_LE(std::fabs(axis[0] - double(ref_axis[0])) / axis_scale, road.tolerance);
    EXPECT_LE(std::fabs(axis[1] - double(ref_axis[1])) / axis_scale, road.tolerance);
    // Expected projection: the sum over planes of weight times the inner product of gradient and
    // mode. The factor scale is absent, so the result is not the derivative by coefficient until
    // the caller multiplies by it.
    for (int m = 0; m < M; ++m)
      for (int i = 0; i < p.points(); ++i)
        ref_project[size_t(m)] += weights[k] * g[size_t(i)] * modes[size_t(m) * p.points() + i];
  }
  std::vector<double> out(M, 99.0);
  ASSERT_EQ(lib->project(c, out.data()), 1) << lib->Message(c);
  const double e_project = MpRelativeError(out, ref_project);
  EXPECT_LE(e_project, road.tolerance);
  std::printf("%s modal project %.2e\n", road.name, e_project);
  // The accumulator was cleared: a second projection gives zeros.
  ASSERT_EQ(lib->project(c, out.data()), 1);
  for (double v : out) EXPECT_EQ(v, 0.0);
  lib->destroy(c);
}

INSTANTIATE_TEST_SUITE_P(Lavapipe, MultiPlaneVulkanRoad, testing::ValuesIn(kRoads),
                         [](const testing::TestParamInfo<Road>& i) { return std::string(i.param.name); });

TEST(MultiPlaneVulkan, AbiVersionIsOneFunctionUnderTwoNames) {
  REQUIRE_MP(lib);
  EXPECT_EQ(lib->abi(), 1);
  EXPECT_EQ(lib->sor_abi(), 1);
  EXPECT_EQ(reinterpret_cast<void*>(lib->abi), reinterpret_cast<void*>(lib->sor_abi));
}

TEST(MultiPlaneVulkan, CreationRefusals) {
  REQUIRE_MP(lib);
  // With n = 2 the cells are 0 to 3, so 3 is the last valid index and 4 the first refused one.
  const int grid[2] = {0, 3};
  const int bad_grid[2] = {0, 4};
  const double amp[2] = {1, 1};
  // Each row departs from the usable call (2, 2, grid, amp, 550, 1) in one argument, so the
  // message can be traced to it. 96 is 32 x 3, hence no power of two.
  struct Case {
    int n, points;
    const int* grid;
    const double* amp;
    double wavelength;
    int planes;
    const char* message;
  } cases[] = {
      {1, 2, grid, amp, 550, 1, "mp_create: invalid arguments"},
      {2, 0, grid, amp, 550, 1, "mp_create: invalid arguments"},
      {2, 2, nullptr, amp, 550, 1, "mp_create: invalid arguments"},
      {2, 2, grid, nullptr, 550, 1, "mp_create: invalid arguments"},
      {2, 2, grid, amp, 0, 1, "mp_create: invalid arguments"},
      {2, 2, grid, amp, NAN, 1, "mp_create: invalid arguments"},
      {2, 2, grid, amp, 550, 0, "mp_create: invalid arguments"},
      {96, 2, grid, amp, 550, 1, "mp_create: Vulkan backend supports power-of-two FFT grids only"},
      {2, 2, bad_grid, amp, 550, 1, "mp_create: grid index out of range"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.message);
    EXPECT_EQ(lib->create(k.n, k.points, k.grid, k.amp, k.wavelength, k.planes), nullptr);
    EXPECT_EQ(lib->Message(nullptr), k.message);
  }
  // n = 2 is the smallest grid; creation clears the thread's message.
  MultiPlaneContext* c = lib->create(2, 2, grid, amp, 550, 1);
  ASSERT_NE(c, nullptr) << lib->Message(nullptr);
  EXPECT_EQ(lib->Message(nullptr), "");
  lib->destroy(c);
  lib->destroy(nullptr);
  EXPECT_EQ(lib->precision(nullptr), -1);
}

TEST(MultiPlaneVulkan, CallRefusalsAndState) {
  REQUIRE_MP(lib);
  ScopedEnv precision("RODDIER_GPU_PRECISION", "FP64");
  MpRefProblem p = MakeMpProblem(16, 3.5, 6, 5, 1);
  for (MpRefPlane& pl : p.planes) pl.geometry.center_x = pl.geometry.center_y = 2.5;
  // Created without CreateFor because the first half needs a context with no plane set.
  MultiPlaneContext* c = lib->create(p.n, p.points(), p.grid.data(), p.amplitude.data(), p.wavelength, 3);
  ASSERT_NE(c, nullptr) << lib->Message(nullptr);
  const MpRefPlane& pl = p.planes[0];
  std::vector<double> model(30), dj(30, 1.0), grad(size_t(p.points()), 0.0), out(4);
  double axis[2];
  MpPlaneGeometry nan_geometry = pl.geometry;
  nan_geometry.sin_angle = NAN;
  MpPlaneGeometry zero_step = pl.geometry;
  zero_step.fft_step = 0;
  MpPlaneGeometry singular = pl.geometry;
  singular.pitch_x = 0;
  const double* d = pl.defocus.data();
  const MpPlaneGeometry* g = &pl.geometry;
  // Before anything is set.
  EXPECT_EQ(lib->set_plane(c, 0, 6, 5, 1, g, nullptr), 0);
  EXPECT_EQ(lib->Message(c), "mp_set_plane: defocus missing");
  // Accepted with no plane set, which leaves the missing plane as the reason why forward refuses.
  EXPECT_EQ(lib->set_opd(c, grad.data()), 1);
  EXPECT_EQ(lib->forward(c, 0, model.data()), 0);
  EXPECT_EQ(lib->Message(c), "mp_forward: plane or wavefront not set");
  // The calls run while the array is built, and the loop below just compares. Row order counts:
  // the adjoint and mode rows need a context that has neither propagated a plane nor received
  // modes.
  struct Case {
    const char* what;
    int result;
    std::string got;  // the message right after the call (list elements run in order)
    const char* message;
  } cases[] = {
      {"null handle", lib->set_plane(nullptr, 0, 6, 5, 1, g, d), lib->Message(c), "mp_set_plane: invalid arguments"},
      {"plane 3", lib->set_plane(c, 3, 6, 5, 1, g, d), lib->Message(c), "mp_set_plane: invalid arguments"},
      {"width 0", lib->set_plane(c, 0, 0, 5, 1, g, d), lib->Message(c), "mp_set_plane: invalid arguments"},
      {"oversample 33", lib->set_plane(c, 0, 6, 5, 33, g, d), lib->Message(c), "mp_set_plane: invalid arguments"},
      {"null geometry", lib->set_plane(c, 0, 6, 5, 1, nullptr, d), lib->Message(c), "mp_set_plane: invalid arguments"},
      {"NaN geometry", lib->set_plane(c, 0, 6, 5, 1, &nan_geometry, d), lib->Message(c),
       "mp_set_plane: non-finite geometry"},
      {"FFT step 0", lib->set_plane(c, 0, 6, 5, 1, &zero_step, d), lib->Message(c), "mp_set_plane: invalid FFT step"},
      {"NaN before missing defocus", lib->set_plane(c, 1, 6, 5, 1, &nan_geometry, nullptr), lib->Message(c),
       "mp_set_plane: non-finite geometry"},
      {"pitch 0", lib->set_plane(c, 2, 6, 5, 1, &singular, d), lib->Message(c), "mp_set_plane: singular detector map"},
      {"null OPD", lib->set_opd(c, nullptr), lib->Message(c), "mp_set_opd: invalid arguments"},
      {"4097 modes", lib->set_modes(c, 4097, grad.data()), lib->Message(c), "mp_set_modes: invalid arguments"},
      {"0 modes", lib->set_modes(c, 0, grad.data()), lib->Message(c), "mp_set_modes: invalid arguments"},
      {"no modes", lib->set_coefficients(c, out.data(), 1.0), lib->Message(c),
       "mp_set_coefficients: invalid arguments or no modes"},
      {"forward plane -1", lib->forward(c, -1, model.data()), lib->Message(c), "mp_forward: invalid arguments"},
      {"forward null model", lib->forward(c, 0, nullptr), lib->Message(c), "mp_forward: invalid arguments"},
      {"adjoint null axis", lib->adjoint(c, 0, dj.data(), grad.data(), nullptr), lib->Message(c),
       "mp_adjoint: invalid arguments"},
      {"adjoint before forward", lib->adjoint(c, 0, dj.data(), grad.data(), axis), lib->Message(c),
       "mp_adjoint: the plane was not propagated last"},
      {"accumulate without modes", lib->adjoint_acc(c, 0, dj.data(), 1.0, axis), lib->Message(c),
       "mp_adjoint_acc: invalid arguments or no modes"},
      {"project without modes", lib->project(c, out.data()), lib->Message(c),
       "mp_project: invalid arguments or no modes"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(k.result, 0) << k.what;
    // A call on a null handle has no context to keep its text in, so for this row just the result
    // is checked.
    if (std::string(k.what) != "null handle") {
      EXPECT_EQ(k.got, k.message) << k.what;
    }
  }
  // The singular plane was never set: it cannot be propagated.
  EXPECT_EQ(lib->forward(c, 2, model.data()), 0);
  EXPECT_EQ(lib->Message(c), "mp_forward: plane or wavefront not set");

  for (int k = 0; k < 2; ++k) ASSERT_EQ(lib->set_plane(c, k, 6, 5, 1, &p.planes[size_t(k)].geometry, d), 1);
  const std::vector<double> opd = MpTestOpd(p, 0.5);
  ASSERT_EQ(lib->set_opd(c, opd.data()), 1);
  ASSERT_EQ(lib->forward(c, 0, model.data()), 1);
  // Plane 1 is now the last one propagated, so the adjoint of plane 0 is refused although its
  // forward succeeded.
  ASSERT_EQ(lib->forward(c, 1, model.data()), 1);
  EXPECT_EQ(lib->adjoint(c, 0, dj.data(), grad.data(), axis), 0);
  EXPECT_EQ(lib->Message(c), "mp_adjoint: the plane was not propagated last");
  // After a failure and a success the context's message is empty, the thread's kept.
  EXPECT_EQ(lib->adjoint(c, 1, dj.data(), grad.data(), axis), 1);
  // Filled beforehand so that the empty string has to come from the call. last_error returns 0
  // when there is no message and 1 when there is one.
  char buf[8] = "xxxxxxx";
  EXPECT_EQ(lib->last_error(c, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(lib->last_error(nullptr, buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "mp_adjo");  // truncated to length - 1 characters
  // The same adjoint twice adds twice.
  const std::vector<double> once = grad;
  ASSERT_EQ(lib->adjoint(c, 1, dj.data(), grad.data(), axis), 1);
  for (size_t i = 0; i < grad.size(); ++i) EXPECT_NEAR(grad[i], 2 * once[i], 1e-12 * (1 + std::fabs(once[i])));
  // dJ/dmodel all zero: grad_opd keeps its values, both axis terms are 0.
  std::vector<double> zero(30, 0.0);
  const std::vector<double> before = grad;
  ASSERT_EQ(lib->adjoint(c, 1, zero.data(), grad.data(), axis), 1);
  EXPECT_EQ(grad, before);
  EXPECT_EQ(axis[0], 0.0);
  EXPECT_EQ(axis[1], 0.0);
  // A null defocus keeps the one uploaded before; it forgets the last propagated plane.
  std::vector<double> again(30);
  ASSERT_EQ(lib->set_plane(c, 1, 6, 5, 1, &p.planes[1].geometry, nullptr), 1);
  // Setting the plane invalidates its propagated state, so forward has to run again before an
  // adjoint.
  EXPECT_EQ(lib->adjoint(c, 1, dj.data(), grad.data(), axis), 0);
  ASSERT_EQ(lib->forward(c, 1, again.data()), 1);
  // model still holds plane 1 from the earlier forward; equality to the last bit shows that the
  // kept defocus was used.
  EXPECT_EQ(again, model);
  // Mode counts up to 4096 are accepted; the accumulator of a new basis is zero.
  std::vector<double> many(size_t(4096) * p.points(), 0.001);
  EXPECT_EQ(lib->set_modes(c, 4096, many.data()), 1) << lib->Message(c);
  // The accumulating adjoint refuses under its own name.
  EXPECT_EQ(lib->adjoint_acc(c, 0, dj.data(), 1.0, axis), 0);
  EXPECT_EQ(lib->Message(c), "mp_adjoint_acc: the plane was not propagated last");
  // project needs modes but no coefficients or gradients; the fill of 5 shows that the zeros were
  // written by the call.
  std::vector<double> projected(4096, 5.0);
  ASSERT_EQ(lib->project(c, projected.data()), 1);
  for (double v : projected) ASSERT_EQ(v, 0.0);
  lib->destroy(c);
}

}  // namespace
