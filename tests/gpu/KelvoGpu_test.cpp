// kelvo_gpu_cuda: the kernels' per-element math and the host-side steps on the host, and
// the real library through its exports on a machine without a CUDA device.
#include <dlfcn.h>
#include <fftw3.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "gpu/kelvo_gpu_cuda/KelvoGpuMath.h"
#include "kelvo_gpu_api.h"
#include "tests/gpu/GpuTestSupport.h"

TEST(KelvoGpuMath, ElementOperations) {
  const KgComplex z{2.0, -3.0}, z0{7.0, 8.0};
  const KgComplex s = kg_scaled(z, 0.5);
  EXPECT_EQ(s.re, 1.0);
  EXPECT_EQ(s.im, -1.5);
  const KgComplex w = kg_windowed(z, KgComplex{0.25, 1.0});
  EXPECT_EQ(w.re, 0.5) << "only the window's first value multiplies";
  EXPECT_EQ(w.im, -0.75);
  struct Case {
    double mark;
    int real_only;
    KgComplex want;
  };
  // A mark of 1 yields z0 whatever real_only says; with a mark of 0 the value stays, and real_only
  // then drops its imaginary part, so (2, -3) becomes (2, 0). The window's first value, 0.3, must
  // not scale anything here.
  for (const Case& c : {Case{1, 0, z0}, Case{1, 1, z0}, Case{0, 0, z}, Case{0, 1, KgComplex{2.0, 0.0}}}) {
    const KgComplex p = kg_projected(z, KgComplex{0.3, c.mark}, z0, c.real_only);
    EXPECT_EQ(p.re, c.want.re);
    EXPECT_EQ(p.im, c.want.im);
  }
}

TEST(KelvoGpuMath, PackedWindowAndProjection) {
  const int nx = 3, ny = 2;
  const double window[6] = {6, 12, 18, 24, 30, 36};
  const KgComplex z0[6] = {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}};
  const uint8_t mask[6] = {0, 1, 0, 0, 255, 0};
  std::vector<KgComplex> w, p;
  PackProjection(nx, ny, window, z0, mask, w, p);
  for (int i = 0; i < 6; ++i) {
    // The packed window already carries the factor 1 / (nx * ny): with 3 x 2 points, 6 becomes 1
    // and 36 becomes 6.
    EXPECT_DOUBLE_EQ(w[i].re, window[i] / 6.0);
    // Each nonzero mask byte counts the same, so 1 and 255 both pack to a mark of 1.0.
    EXPECT_EQ(w[i].im, mask[i] ? 1.0 : 0.0);
    EXPECT_EQ(p[i].re, mask[i] ? z0[i].re : 0.0);
  }
  // w still holds the marks of the first call, so the zeros below also show that packing
  // overwrites old contents.
  PackProjection(nx, ny, window, nullptr, nullptr, w, p);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(w[i].im, 0.0) << "a null mask fixes nothing";
}

TEST(KelvoGpuMath, SelfTestCheckAcceptsAnFftAndRefusesAWrongOne) {
  const int nx = 12, ny = 10;
  const auto signal = SelfTestSignal(nx, ny);
  EXPECT_EQ(signal[0].re, 0.0);
  EXPECT_EQ(signal[0].im, 1.0);
  EXPECT_DOUBLE_EQ(signal[8].re, std::sin(0.37 * 8) + 0.1);
  EXPECT_DOUBLE_EQ(signal[8].im, std::cos(0.11 * 64));
  std::vector<KgComplex> fft = signal;
  // FFTW takes the slowly varying dimension first, hence ny before nx. The cast relies on
  // KgComplex being laid out as two adjacent doubles, and FFTW_ESTIMATE plans without touching the
  // array, so the signal filled in beforehand survives in this in-place transform.
  fftw_plan plan = fftw_plan_dft_2d(ny, nx, reinterpret_cast<fftw_complex*>(fft.data()),
                                    reinterpret_cast<fftw_complex*>(fft.data()), FFTW_FORWARD, FFTW_ESTIMATE);
  fftw_execute(plan);
  fftw_destroy_plan(plan);
  EXPECT_LT(DftRelativeError(signal, fft, nx, ny), 1e-13);
  // The absolute term makes sure the value moves even if it is close to zero.
  fft[17].re += 1e-9 * std::fabs(fft[17].re) + 1e-9;
  EXPECT_GT(DftRelativeError(signal, fft, nx, ny), 1e-12) << "a transform off by 1e-9 in one value fails";
  std::vector<KgComplex> transposed = signal;  // the other sign convention fails too
  plan = fftw_plan_dft_2d(ny, nx, reinterpret_cast<fftw_complex*>(transposed.data()),
                          reinterpret_cast<fftw_complex*>(transposed.data()), FFTW_BACKWARD, FFTW_ESTIMATE);
  fftw_execute(plan);
  fftw_destroy_plan(plan);
  EXPECT_GT(DftRelativeError(signal, transposed, nx, ny), 0.1);
}

namespace {

struct KelvoLibrary {
  void* handle = nullptr;
  PFN_kg_abi_version abi = nullptr;
  PFN_kg_self_test self_test = nullptr;
  PFN_kg_fft_supported supported = nullptr;
  PFN_kg_fft2d fft2d = nullptr;
  PFN_kg_fft_project project = nullptr;
  PFN_kg_get_precision precision = nullptr;
  PFN_kg_last_error last_error = nullptr;
  // The buffer starts zeroed, so the result is an empty string if the library writes nothing.
  std::string Message() const {
    char buf[512] = {};
    last_error(buf, sizeof buf);
    return buf;
  }
};

// Loads the library on the first call and hands the same instance to each later one. The handle is
// never closed, so the function pointers stay valid for the rest of the process. The result is
// null when the file is missing or dlopen refuses it.
const KelvoLibrary* Kelvo() {
  static KelvoLibrary lib;
  static bool tried = false;
  if (!tried) {
    // Set before the attempt, so a failed load is not repeated by each test.
    tried = true;
    const std::string path = BuiltLibrary("kelvo_gpu_cuda.so");
    // RTLD_NOW makes unresolved symbols fail here, at load time, rather than at a later call;
    // RTLD_LOCAL keeps the library's names out of the global symbol scope.
    if (!path.empty()) lib.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib.handle) {
      lib.abi = reinterpret_cast<PFN_kg_abi_version>(dlsym(lib.handle, "kg_abi_version"));
      lib.self_test = reinterpret_cast<PFN_kg_self_test>(dlsym(lib.handle, "kg_self_test"));
      lib.supported = reinterpret_cast<PFN_kg_fft_supported>(dlsym(lib.handle, "kg_fft_supported"));
      lib.fft2d = reinterpret_cast<PFN_kg_fft2d>(dlsym(lib.handle, "kg_fft2d"));
      lib.project = reinterpret_cast<PFN_kg_fft_project>(dlsym(lib.handle, "kg_fft_project"));
      lib.precision = reinterpret_cast<PFN_kg_get_precision>(dlsym(lib.handle, "kg_get_precision"));
      lib.last_error = reinterpret_cast<PFN_kg_last_error>(dlsym(lib.handle, "kg_last_error"));
    }
  }
  return lib.handle ? &lib : nullptr;
}

// A macro rather than a function because GTEST_SKIP returns from the function it stands in, which
// has to be the test body itself. It also declares the pointer that the test goes on to use.
#define REQUIRE_KELVO(lib)           \
  const KelvoLibrary* lib = Kelvo(); \
  if (!lib) GTEST_SKIP() << "kelvo_gpu_cuda.so was not built";

}  // namespace

TEST(KelvoGpuLibrary, VersionPrecisionAndSupport) {
  REQUIRE_KELVO(lib);
  EXPECT_EQ(lib->abi(), 1);
  EXPECT_EQ(lib->precision(), 0);
  // Lengths of zero and below are unsupported, while 1 is the smallest supported length.
  EXPECT_EQ(lib->supported(0), 0);
  EXPECT_EQ(lib->supported(-3), 0);
  EXPECT_EQ(lib->supported(1), 1);
  EXPECT_EQ(lib->supported(1000), 1);
}

TEST(KelvoGpuLibrary, SelfTestWithoutDevice) {
  REQUIRE_KELVO(lib);
  char name[64] = "unchanged";
  double gib = -2;
  // A nonzero result means a device was found, and then the expectations below do not apply.
  if (lib->self_test(name, sizeof name, &gib)) GTEST_SKIP() << "this machine has a CUDA device: " << name;
  // With a null buffer of size 0 the call still returns the stored code. The two outputs were
  // given odd start values, "unchanged" and -2, so that a write on the failing path would show.
  EXPECT_EQ(lib->last_error(nullptr, 0), -40);
  EXPECT_EQ(lib->Message(), "no CUDA device");
  EXPECT_STREQ(name, "unchanged");
  EXPECT_EQ(gib, -2);
}

TEST(KelvoGpuLibrary, BadArguments) {
  REQUIRE_KELVO(lib);
  std::vector<KgComplex> z(12, KgComplex{1, 2});
  const double window[12] = {};
  const uint8_t mask[12] = {};
  // There is no skip for machines with a device here: bad arguments must give the same code and
  // text either way.
  EXPECT_EQ(lib->fft2d(0, 4, 0, z.data()), -2);
  EXPECT_EQ(lib->Message(), "kg_fft2d: bad arguments");
  EXPECT_EQ(lib->fft2d(4, 0, 0, z.data()), -2);
  EXPECT_EQ(lib->fft2d(4, 3, 1, nullptr), -2);
  EXPECT_EQ(lib->project(4, 3, 1, 0, z.data(), window, nullptr, mask), -2) << "a mask needs z0";
  EXPECT_EQ(lib->Message(), "kg_fft_project: bad arguments");
  EXPECT_EQ(lib->project(4, 3, -1, 0, z.data(), window, nullptr, nullptr), -2);
  EXPECT_EQ(lib->project(4, 3, 1, 0, z.data(), nullptr, nullptr, nullptr), -2);
  char small[4];
  // Four bytes hold three characters and the terminator, so "kg_fft_project: bad arguments" is cut
  // to "kg_" while the full code -2 is still returned.
  EXPECT_EQ(lib->last_error(small, sizeof small), -2);
  EXPECT_STREQ(small, "kg_");
}

TEST(KelvoGpuLibrary, ZeroIterationsLeaveTheDataAndClearTheError) {
  REQUIRE_KELVO(lib);
  // Provokes an error first; otherwise the cleared code and message below would prove nothing.
  lib->fft2d(0, 0, 0, nullptr);
  std::vector<KgComplex> z(12, KgComplex{1, 2});
  const double window[12] = {};
  EXPECT_EQ(lib->project(4, 3, 0, 0, z.data(), window, nullptr, nullptr), 0);
  EXPECT_EQ(lib->last_error(nullptr, 0), 0);
  EXPECT_EQ(lib->Message(), "");
  for (const KgComplex& v : z) EXPECT_TRUE(v.re == 1 && v.im == 2);
}

TEST(KelvoGpuLibrary, TransformWithoutDeviceFailsAndKeepsTheArray) {
  REQUIRE_KELVO(lib);
  char name[64];
  if (lib->self_test(name, sizeof name, nullptr)) GTEST_SKIP() << "this machine has a CUDA device";
  std::vector<KgComplex> z(12, KgComplex{1, 2});
  // The allocation is the step that fails, so the message starts with its name and the caller's
  // array must come back as it was.
  const int code = lib->fft2d(4, 3, 0, z.data());
  EXPECT_GT(code, 2000);
  EXPECT_LT(code, 2500);
  EXPECT_EQ(lib->Message().rfind("cudaMalloc: ", 0), 0u) << lib->Message();
  for (const KgComplex& v : z) EXPECT_TRUE(v.re == 1 && v.im == 2);
}
