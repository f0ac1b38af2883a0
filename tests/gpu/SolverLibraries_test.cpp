// The real wfsolve_vulcan.so and wfsolve_cuda.so through their exports: loaded with
// dlopen in this process, or by the probe tool in a fresh process where the answer
// depends on how the process's Vulkan runtime was created.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <xmmintrin.h>

#include <cfenv>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <thread>

#include "gpu/core/WfsValidation.h"
#include "tests/gpu/GpuTestSupport.h"
#include "wfsolve_api.h"

namespace {

// Checks the exports of two solver libraries for return codes, error records, precision choice,
// memory figures and an unchanged floating-point environment. Load opens a library, binds its
// exports into a table of function pointers and caches the result, and the REQUIRE macros turn a
// missing library, device or probe into a skipped test. The tests that run in this process share
// each library's stored precision and its last-error record, so they set the precision they depend
// on and read the record right after the call in question. The tests that go through ProbeVulkan
// pass commands and an environment to a separate process and compare the map of answers it
// returns.
struct SolverLibrary {
  void* handle = nullptr;
  PFN_cuda_get_abi_version abi = nullptr;
  PFN_cuda_is_available available = nullptr;
  PFN_cuda_self_test self_test = nullptr;
  PFN_cuda_get_last_error last_error = nullptr;
  PFN_cuda_get_precision_support support = nullptr;
  PFN_cuda_set_precision set_precision = nullptr;
  PFN_cuda_get_precision get_precision = nullptr;
  PFN_cuda_get_memory_info memory_info = nullptr;
  PFN_cuda_create_context create = nullptr;
  PFN_cuda_destroy_context destroy = nullptr;
  PFN_cuda_get_context_memory context_memory = nullptr;

  // Reads the calling thread's record, since no context is passed; 0 means no error. Ask on the
  // thread that made the failing call and before the next export call, because a later failure
  // overwrites the record and a successful create clears it.
  int Code() const { return last_error(nullptr, nullptr, 0); }
  // A null ctx selects the calling thread's record, any other ctx the record kept by that context.
  // The buffer starts zeroed, so the result is an empty string if the library writes nothing.
  std::string Message(DmContext* ctx = nullptr) const {
    char buf[WFSOLVE_LAST_ERROR_BUFFER] = {};
    last_error(ctx, buf, sizeof buf);
    return buf;
  }
};

// F is deduced from the field passed in, so the cast takes the field's signature; dlsym knows only
// names and cannot notice a wrong one. The result goes out through a reference because ASSERT_NE
// needs a function that returns void.
template <typename F>
void BindTo(void* h, F& f, const char* name) {
  f = reinterpret_cast<F>(dlsym(h, name));
  ASSERT_NE(f, nullptr) << name;
}

// Loads a library once per process (it stays loaded, as in the program).
const SolverLibrary* Load(const std::string& file) {
  // Callers keep pointers to the values stored here. A std::map never moves its elements on
  // insertion, so loading the second library leaves a pointer to the first one valid.
  static std::map<std::string, SolverLibrary> loaded;
  auto it = loaded.find(file);
  // An entry with a null handle records an earlier failure, which is answered with null again and
  // not retried.
  if (it != loaded.end()) return it->second.handle ? &it->second : nullptr;
  // The entry is created before anything can fail, so both early returns below leave a null handle
  // behind as the mark of failure.
  SolverLibrary& lib = loaded[file];
  const std::string path = BuiltLibrary(file);
  if (path.empty()) return nullptr;
  // Must come before dlopen and the first export call, since the library's Vulkan runtime depends
  // on how the process was set up when it was created.
  UseLavapipe();
  // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a test. RTLD_LOCAL
  // keeps the two libraries apart, as both export the same cuda_ names; each is reached through
  // its own handle.
  lib.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib.handle) return nullptr;
  [&] {
    BindTo(lib.handle, lib.abi, "cuda_get_abi_version");
    BindTo(lib.handle, lib.available, "cuda_is_available");
    BindTo(lib.handle, lib.self_test, "cuda_self_test");
    BindTo(lib.handle, lib.last_error, "cuda_get_last_error");
    BindTo(lib.handle, lib.support, "cuda_get_precision_support");
    BindTo(lib.handle, lib.set_precision, "cuda_set_precision");
    BindTo(lib.handle, lib.get_precision, "cuda_get_precision");
    BindTo(lib.handle, lib.memory_info, "cuda_get_memory_info");
    BindTo(lib.handle, lib.create, "cuda_create_context");
    BindTo(lib.handle, lib.destroy, "cuda_destroy_context");
    BindTo(lib.handle, lib.context_memory, "cuda_get_context_memory");
  }();
  return &lib;
}

// Sets an environment variable, or unsets it for a null value, until the end of the scope. Nested
// objects for one name restore correctly because destructors run in reverse order. The environment
// belongs to the whole process, so use it only while no other thread reads or changes it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    // Tells an unset variable from one set to an empty string, which old_ alone could not do.
    had_ = old != nullptr;
    // The text is copied because the pointer from getenv may become invalid once setenv changes
    // the variable.
    if (had_) old_ = old;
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

const SolverLibrary* VulkanLibrary() {
  const SolverLibrary* lib = Load("wfsolve_vulcan.so");
  if (!lib) return nullptr;
  return lib;
}

// Why a library of this project is missing from the build, as a sentence.
std::string NotBuilt(const std::string& file) {
  if (file.find("cuda") != std::string::npos)
    return file + " was not built: this configuration has no CUDA compiler or SKELVANE_CUDA is OFF.";
  return file + " was not built: glslc or the Vulkan headers are missing.";
}

// Declares lib in the scope of the caller, and GTEST_SKIP returns from the enclosing function, so
// this has to stand directly in a test body and not in a helper or under an if without braces.
#define REQUIRE_LIBRARY(lib, getter, file) \
  const SolverLibrary* lib = getter();     \
  if (!lib) GTEST_SKIP() << NotBuilt(file);

// The Vulkan library on a machine without any Vulkan device skips its device tests.
#define REQUIRE_VULKAN_DEVICE(lib)                                                  \
  REQUIRE_LIBRARY(lib, VulkanLibrary, "wfsolve_vulcan.so");                         \
  {                                                                                 \
    double gib_ = 0;                                                                \
    if (!lib->available(nullptr, 0, &gib_) && lib->Code() == WFSOLVE_ERR_NO_DEVICE) \
      GTEST_SKIP() << "No Vulkan device: " << lib->Message();                       \
  }

const SolverLibrary* CudaLibrary() { return Load("wfsolve_cuda.so"); }

// Takes env by value so that defaults can be added to the copy. Callers index the returned map
// with []; an answer the probe did not give then reads as an empty string and fails the comparison
// instead of throwing.
std::map<std::string, std::string> ProbeVulkan(const std::vector<std::string>& commands,
                                               std::map<std::string, std::string> env) {
  const std::string icd = LavapipeIcd();
  // Both variable names are filled in because Vulkan loaders differ in which one they read. A
  // value given by the caller wins, which lets tests point the loader at a driver file that does
  // not exist.
  if (!env.count("VK_ICD_FILENAMES")) env["VK_ICD_FILENAMES"] = icd;
  if (!env.count("VK_DRIVER_FILES")) env["VK_DRIVER_FILES"] = icd;
  return RunProbe(BuiltLibrary("wfsolve_vulcan.so"), commands, env);
}

bool ProbeUsable() {
  return !BuiltLibrary("wfsolve_vulcan.so").empty() && !BuiltLibrary("wfsolve_probe").empty() && !LavapipeIcd().empty();
}

#define REQUIRE_PROBE() \
  if (!ProbeUsable()) GTEST_SKIP() << "wfsolve_vulcan.so, the probe tool or the lavapipe driver is missing";

// The control parts of the floating-point environment: SSE control and status register
// without its exception flags, and the x87 control word.
struct FpControl {
  unsigned mxcsr;
  unsigned short x87;
  // Compares both units, since x86-64 code can do arithmetic in either and each has its own
  // rounding bits.
  bool operator==(const FpControl& o) const { return mxcsr == o.mxcsr && x87 == o.x87; }
};

FpControl CurrentFpControl() {
  FpControl c;
  // The low six bits are sticky exception flags that ordinary arithmetic sets, so they must not
  // count as a change. For example 0x1FA0, the default 0x1F80 plus the inexact flag, becomes
  // 0x1F80 again. The rounding, flush-to-zero and denormals-are-zero bits stay in the value.
  c.mxcsr = _mm_getcsr() & ~0x3Fu;
  __asm__ volatile("fnstcw %0" : "=m"(c.x87));
  return c;
}

}  // namespace

// ---------------------------------------------------------------- wfsolve_vulcan.so

TEST(VulkanLibrary, SelfTestPassesOnLavapipe) {
  // Skips only when the library itself reports WFSOLVE_ERR_NO_DEVICE. Any other failure of the
  // availability question lets the test run on and fail visibly.
  REQUIRE_VULKAN_DEVICE(lib);
  EXPECT_EQ(lib->abi(), 2);
  char name[256] = {};
  double gib = 0;
  ASSERT_EQ(lib->self_test(name, sizeof name, &gib), 1) << lib->Message();
  const std::string text = name;
  // The suffix \" [Vulkan]\" is 9 characters long, so a longer text means that a device name
  // stands before it.
  EXPECT_GT(text.size(), 9u);
  EXPECT_EQ(text.substr(text.size() - 9), " [Vulkan]");
  EXPECT_GT(gib, 0);
  EXPECT_EQ(lib->Code(), 0);
  EXPECT_EQ(lib->Message(), "");
  // Five bytes hold four characters and the terminator, hence the comparison with the first four
  // characters of the full name.
  char tiny[5];
  ASSERT_EQ(lib->available(tiny, sizeof tiny, nullptr), 1);
  EXPECT_EQ(std::string(tiny), text.substr(0, 4)) << "names are truncated and terminated";
  double only_memory = 0;
  EXPECT_EQ(lib->available(nullptr, 0, &only_memory), 1);
  EXPECT_EQ(only_memory, gib);
}

TEST(VulkanLibrary, PrecisionRules) {
  REQUIRE_VULKAN_DEVICE(lib);
  const int support = lib->support();
  // The answer is a bit mask: bit 0 stands for precision 0 (FP64) and bit 1 for precision 1
  // (FP32). 3 means both and 2 means FP32 only; FP32 is expected on every device.
  EXPECT_TRUE(support == 3 || support == 2) << support;
  // Values 2 and 3 are refused here although the CUDA library accepts them.
  for (int refused : {-1, 2, 3, 4}) EXPECT_EQ(lib->set_precision(refused), 0) << refused;
  ASSERT_EQ(lib->set_precision(1), 1);
  // The variable overrides the stored precision, so it has to be unset before the stored value 1
  // can show through.
  ScopedEnv clear("RODDIER_GPU_PRECISION", nullptr);
  EXPECT_EQ(lib->get_precision(), 1);
  {
    ScopedEnv fp64("RODDIER_GPU_PRECISION", "FP64");
    EXPECT_EQ(lib->get_precision(), 0) << "the variable is read at every question";
  }
  if (support & 1) {
    // Stores 0 so that the two overrides below can be told apart: FP32ACC must turn the answer
    // into 1, while the unrecognized Fp32 must fall back to the stored 0.
    ASSERT_EQ(lib->set_precision(0), 1);
    EXPECT_EQ(lib->get_precision(), 0);
    ScopedEnv acc("RODDIER_GPU_PRECISION", "FP32ACC");
    EXPECT_EQ(lib->get_precision(), 1);
    ScopedEnv mixed("RODDIER_GPU_PRECISION", "Fp32");
    EXPECT_EQ(lib->get_precision(), 0) << "mixed case is ignored";
  }
}

TEST(VulkanLibrary, MemoryInfo) {
  REQUIRE_VULKAN_DEVICE(lib);
  // Start values that the library has to replace; the checks below accept -1 as a free amount but
  // not a free amount above the total.
  double free_mib = 7, total_mib = 7;
  ASSERT_EQ(lib->memory_info(&free_mib, &total_mib), 1) << lib->Message();
  EXPECT_GT(total_mib, 0);
  EXPECT_TRUE(free_mib == -1 || (free_mib >= 0 && free_mib <= total_mib)) << free_mib;
  // One null pointer is enough for a refusal, even when the other pointer is valid.
  EXPECT_EQ(lib->memory_info(nullptr, &total_mib), 0);
  EXPECT_EQ(lib->Code(), -150);
  EXPECT_EQ(lib->Message(), "Invalid memory info pointers");
}

TEST(VulkanLibrary, ContextArgumentChecks) {
  REQUIRE_VULKAN_DEVICE(lib);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    int n, w, h, p;
    double wl;
    int code;
    const char* text;
  };
  // Each row breaks one rule. 65536 * 32768 is 2147483648, one more than the largest 32-bit int,
  // so the pixel count overflows. 96 lies between the powers of two 64 and 128. A grid size of 1
  // is too small, while 2 is accepted, as the context life test shows.
  const Case cases[] = {
      {1, 1, 1, 1, 550, -50, "Invalid context dimensions or wavelength"},
      {2, 1, 1, 1, 0, -50, "Invalid context dimensions or wavelength"},
      {2, 1, 1, 1, nan, -50, "Invalid context dimensions or wavelength"},
      {2, 65536, 32768, 1, 550, -51, "Context size overflow"},
      {96, 8, 8, 10, 550, -53, "Vulkan backend supports power-of-two FFT grids only"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lib->create(c.n, c.w, c.h, c.p, c.wl), nullptr);
    EXPECT_EQ(lib->Code(), c.code) << c.n;
    EXPECT_EQ(lib->Message(), c.text);
  }
}

TEST(VulkanLibrary, ContextLifeAndMemoryEstimate) {
  REQUIRE_VULKAN_DEVICE(lib);
  // Fixes the precision through the environment, whatever an earlier test stored, because the byte
  // counts expected below hold for FP32.
  ScopedEnv fp32("RODDIER_GPU_PRECISION", "fp32");
  lib->create(1, 1, 1, 1, 550);  // leaves a failure behind
  DmContext* smallest = lib->create(2, 1, 1, 1, 550);
  ASSERT_NE(smallest, nullptr) << lib->Message();
  EXPECT_EQ(lib->Code(), 0) << "success clears the thread's record";
  lib->destroy(smallest);
  // Destroying a null context must be harmless.
  lib->destroy(nullptr);

  DmContext* ctx = lib->create(64, 40, 30, 500, 550);
  ASSERT_NE(ctx, nullptr) << lib->Message();
  double mib = 0, work = 0;
  ASSERT_EQ(lib->context_memory(ctx, &mib, &work), 1);
  ContextSizes s;
  s.n = 64;
  s.points = 500;
  s.pixels = 1200;
  s.precision = 1;
  // With a 64 x 64 grid (4096 points), 500 pupil points and 40 * 30 = 1200 pixels the terms are
  // 65536 + 256 + 14000 + 24000 + 57600 + 1048 = 162440 bytes. A change to what a context
  // allocates has to be carried over into this sum.
  EXPECT_DOUBLE_EQ(mib * kBytesPerMiB, 2.0 * 4096 * 8 + 32 * 8 + 500 * 28 + 5 * 4 * 1200 + 2 * 1200 * 24 + 1048);
  // One more grid of 4096 points at 8 bytes, 32768 bytes, reported apart from the context's own
  // memory.
  EXPECT_DOUBLE_EQ(work, 4096.0 * 8 / kBytesPerMiB);
  // The context is valid here, so the failure is recorded in the context and has to be read by
  // passing ctx.
  EXPECT_EQ(lib->context_memory(ctx, nullptr, &work), 0);
  EXPECT_EQ(lib->last_error(ctx, nullptr, 0), -151);
  EXPECT_EQ(lib->Message(ctx), "Invalid context memory pointers");
  // This failure has no context to belong to and goes to the thread's record, so the -151 kept by
  // ctx must survive it.
  lib->create(1, 1, 1, 1, 550);
  EXPECT_EQ(lib->last_error(ctx, nullptr, 0), -151) << "a context keeps its failure";
  // A successful call on the context clears the context's record, code and text alike.
  ASSERT_EQ(lib->context_memory(ctx, &mib, &work), 1);
  EXPECT_EQ(lib->last_error(ctx, nullptr, 0), 0);
  EXPECT_EQ(lib->Message(ctx), "");
  lib->destroy(ctx);
}

TEST(VulkanLibrary, FloatingPointEnvironmentUnchanged) {
  REQUIRE_VULKAN_DEVICE(lib);
  const int round = fegetround();
  // A rounding mode other than the default is needed: a library that reset the mode to
  // round-to-nearest would go unnoticed if the test ran in that mode already.
  fesetround(FE_UPWARD);
  const FpControl before = CurrentFpControl();
  char name[64];
  double gib;
  lib->self_test(name, sizeof name, &gib);
  DmContext* ctx = lib->create(16, 8, 8, 20, 550);
  double mib, work;
  lib->context_memory(ctx, &mib, &work);
  lib->destroy(ctx);
  lib->memory_info(&mib, &work);
  lib->get_precision();
  EXPECT_EQ(fegetround(), FE_UPWARD);
  EXPECT_TRUE(CurrentFpControl() == before);
  // Reached even after a failed check, because EXPECT does not return; otherwise later tests in
  // this process would run with upward rounding.
  fesetround(round);
}

TEST(VulkanLibraryProcess, AutomaticChoiceNeverTakesTheCpuDevice) {
  REQUIRE_PROBE();
  auto r = ProbeVulkan({"selftest", "support", "precision", "setprec:0", "setprec:1"}, {{"WFSOLVE_VULKAN_DEVICE", ""}});
  EXPECT_EQ(r["selftest"], "0");
  // -41 says that devices were looked at and none was suitable, whereas -40 in the tests below
  // stands for a bad index or a missing driver.
  EXPECT_EQ(r["selftest_code"], "-41");
  EXPECT_EQ(r["selftest_message"], "No suitable Vulkan GPU");
  EXPECT_EQ(r["support"], "0");
  EXPECT_EQ(r["precision"], "0");
  // Both setprec commands answer under the same key, so a single value is left to check here.
  EXPECT_EQ(r["setprec"], "1") << "FP32 is stored without a device";
}

TEST(VulkanLibraryProcess, DeviceIndexRules) {
  REQUIRE_PROBE();
  // Index 1 is already out of range, so the probe sees a single device, at index 0.
  auto out_of_range = ProbeVulkan({"available"}, {{"WFSOLVE_VULKAN_DEVICE", "1"}});
  EXPECT_EQ(out_of_range["available_code"], "-40");
  EXPECT_EQ(out_of_range["available_message"], "WFSOLVE_VULKAN_DEVICE index out of range");
  // Text that is not a number is not refused: the self-test still runs on the one device there is.
  auto text = ProbeVulkan({"selftest"}, {{"WFSOLVE_VULKAN_DEVICE", "abc"}});
  EXPECT_EQ(text["selftest"], "1") << text["selftest_message"];
  EXPECT_EQ(text["selftest_code"], "0");
}

TEST(VulkanLibraryProcess, AutomaticPrecisionIsFp64WithFp64Shaders) {
  REQUIRE_PROBE();
  // No precision is set by command or variable, so the answer shows the library's own choice.
  auto r = ProbeVulkan({"support", "precision", "create:8,4,4,4"}, {{"WFSOLVE_VULKAN_DEVICE", "0"}});
  if (r["support"] != "3") GTEST_SKIP() << "the device has no FP64 shaders";
  EXPECT_EQ(r["precision"], "0");
  EXPECT_EQ(r["create"], "1") << r["create_message"];
}

TEST(VulkanLibraryProcess, WithoutFp64TheSelfTestRunsInFp32) {
  REQUIRE_PROBE();
  auto r = ProbeVulkan({"selftest", "support", "precision", "setprec:0", "create:8,4,4,4"},
                       {{"WFSOLVE_VULKAN_DEVICE", "0"}, {"WFSOLVE_VULKAN_NO_FP64", "1"}});
  EXPECT_EQ(r["selftest"], "1") << r["selftest_message"];
  EXPECT_EQ(r["support"], "2");
  // With FP64 switched off the automatic choice falls to FP32, and creating a context works
  // without any setting.
  EXPECT_EQ(r["precision"], "1");
  EXPECT_EQ(r["setprec"], "0");
  EXPECT_EQ(r["create"], "1") << r["create_message"];
  // An explicit request for FP64 is not lowered to FP32 in silence: creation fails with its own
  // code, unlike the automatic choice above.
  auto fp64 =
      ProbeVulkan({"create:8,4,4,4"},
                  {{"WFSOLVE_VULKAN_DEVICE", "0"}, {"WFSOLVE_VULKAN_NO_FP64", "1"}, {"RODDIER_GPU_PRECISION", "fp64"}});
  EXPECT_EQ(fp64["create"], "0");
  EXPECT_EQ(fp64["create_code"], "-54");
  EXPECT_EQ(fp64["create_message"], "GPU without FP64 shader support (shaderFloat64): use FP32");
  auto other = ProbeVulkan({"support"}, {{"WFSOLVE_VULKAN_DEVICE", "0"}, {"WFSOLVE_VULKAN_NO_FP64", "true"}});
  EXPECT_EQ(other["support"], "3") << "only exactly 1 switches FP64 off";
}

TEST(VulkanLibraryProcess, GlobalFftModeAndValidationRequest) {
  REQUIRE_PROBE();
  // The loop copies each map, so the device index can be added to it. Every variant runs in its
  // own process, which keeps the settings of one from reaching the next.
  for (auto env :
       {std::map<std::string, std::string>{{"WFSOLVE_VULKAN_FFT", "global"}},
        std::map<std::string, std::string>{{"WFSOLVE_VULKAN_FFT", "global"}, {"WFSOLVE_VULKAN_NO_FP64", "1"}},
        std::map<std::string, std::string>{{"WFSOLVE_VULKAN_VALIDATION", "1"}}}) {
    env["WFSOLVE_VULKAN_DEVICE"] = "0";
    auto r = ProbeVulkan({"selftest"}, env);
    EXPECT_EQ(r["selftest"], "1") << r["selftest_message"];
  }
}

TEST(VulkanLibraryProcess, NoDriverIsANoDeviceFailure) {
  REQUIRE_PROBE();
  // Both driver variables must be given, because ProbeVulkan would fill in the lavapipe path for
  // one left out.
  auto r = ProbeVulkan({"selftest", "memory"}, {{"WFSOLVE_VULKAN_DEVICE", "0"},
                                                {"VK_ICD_FILENAMES", "/nonexistent/icd.json"},
                                                {"VK_DRIVER_FILES", "/nonexistent/icd.json"}});
  EXPECT_EQ(r["selftest"], "0");
  EXPECT_EQ(r["selftest_code"], "-40");
  // rfind with position 0 can match only at the start, so this is a test for a prefix; the rest of
  // the message is left open.
  EXPECT_EQ(r["selftest_message"].rfind("No Vulkan", 0), 0u) << r["selftest_message"];
  EXPECT_EQ(r["memory"], "0");
}

// The commands run in order inside one probe process, so the self-test can pass only if the
// earlier failure was not kept as a final answer.
TEST(VulkanLibraryProcess, FailedCreationIsTriedAgain) {
  REQUIRE_PROBE();
  // The first question finds no driver; once the loader sees one, the next question
  // creates the runtime.
  auto r = ProbeVulkan(
      {"available", "setenv:VK_ICD_FILENAMES=" + LavapipeIcd(), "setenv:VK_DRIVER_FILES=" + LavapipeIcd(), "selftest"},
      {{"WFSOLVE_VULKAN_DEVICE", "0"},
       {"VK_ICD_FILENAMES", "/nonexistent/icd.json"},
       {"VK_DRIVER_FILES", "/nonexistent/icd.json"}});
  EXPECT_EQ(r["available"], "0");
  EXPECT_EQ(r["selftest"], "1") << r["selftest_message"];
}

// ---------------------------------------------------------------- wfsolve_cuda.so

TEST(CudaLibrary, NoDeviceFailsDiscoveryCleanly) {
  REQUIRE_LIBRARY(lib, CudaLibrary, "wfsolve_cuda.so");
  EXPECT_EQ(lib->abi(), 2);
  // The start values of name and gib are markers; the comparison with \"unchanged\" below shows
  // that a failed self-test does not write the name.
  char name[256] = "unchanged";
  double gib = -5;
  if (lib->self_test(name, sizeof name, &gib)) GTEST_SKIP() << "this machine has a CUDA device: " << name;
  const int code = lib->Code();
  // For example, cudaErrorNoDevice is 100 and would be reported as 1100.
  EXPECT_GT(code, 1000) << "1000 + the CUDA error";
  EXPECT_LT(code, 2000);
  EXPECT_EQ(lib->Message().rfind("CUDA device discovery: ", 0), 0u) << lib->Message();
  EXPECT_STREQ(name, "unchanged");
  EXPECT_EQ(lib->available(nullptr, 0, nullptr), 0);
  // The availability question meets the same discovery failure as the self-test and must report
  // the same code.
  EXPECT_EQ(lib->Code(), code);
  double free_mib = 0, total_mib = 0;
  EXPECT_EQ(lib->memory_info(&free_mib, &total_mib), 0);
  // The record now belongs to the memory query, which names the CUDA call that failed instead of
  // the discovery step.
  EXPECT_GT(lib->Code(), 1000);
  EXPECT_EQ(lib->Message().rfind("cudaMemGetInfo: ", 0), 0u) << lib->Message();
  EXPECT_EQ(lib->memory_info(&free_mib, nullptr), 0);
  // Null pointers are caught before CUDA is asked, so the code is the library's own -150 and not
  // one above 1000.
  EXPECT_EQ(lib->Code(), -150);
}

TEST(CudaLibrary, ArgumentChecksBeforeAnyDeviceCall) {
  REQUIRE_LIBRARY(lib, CudaLibrary, "wfsolve_cuda.so");
  const double inf = std::numeric_limits<double>::infinity();
  // The fourth row has no pupil points, and the last has 65536 * 32768 = 2147483648 pixels, one
  // above the int range. Since these codes lie below zero, they cannot be confused with 1000 plus
  // a CUDA error.
  const std::tuple<int, int, int, int, double, int> cases[] = {{1, 1, 1, 1, 550, -50},
                                                               {2, 1, 1, 1, -1, -50},
                                                               {2, 1, 1, 1, inf, -50},
                                                               {2, 1, 1, 0, 550, -50},
                                                               {2, 65536, 32768, 1, 550, -51}};
  for (const auto& [n, w, h, p, wl, code] : cases) {
    EXPECT_EQ(lib->create(n, w, h, p, wl), nullptr);
    EXPECT_EQ(lib->Code(), code) << n << " " << w;
  }
  // n = 96 passes the checks here (no power-of-two rule); without a device the plan fails.
  DmContext* ctx = lib->create(96, 8, 8, 10, 550);
  if (ctx) {
    lib->destroy(ctx);
    GTEST_SKIP() << "this machine has a CUDA device";
  }
  EXPECT_GT(lib->Code(), 1000) << lib->Message();
  // Creation may stop at the FFT plan or at an allocation, so either prefix is accepted.
  EXPECT_EQ(lib->Message().rfind("Create cuFFT plan: ", 0) == 0 || lib->Message().rfind("Allocate ", 0) == 0, true)
      << lib->Message();
  double a = 0, b = 0;
  // A null context gives the same code as null output pointers do on a valid context.
  EXPECT_EQ(lib->context_memory(nullptr, &a, &b), 0);
  EXPECT_EQ(lib->Code(), -151);
}

TEST(CudaLibrary, PrecisionRules) {
  REQUIRE_LIBRARY(lib, CudaLibrary, "wfsolve_cuda.so");
  ScopedEnv clear("RODDIER_GPU_PRECISION", nullptr);
  // The mask stays 3 although precisions 2 and 3 can be set as well, so it is no list of the
  // values set_precision accepts.
  EXPECT_EQ(lib->support(), 3);
  ASSERT_EQ(lib->set_precision(3), 1);
  for (int refused : {-1, 4}) EXPECT_EQ(lib->set_precision(refused), 0);
  EXPECT_EQ(lib->get_precision(), 3) << "a refused value changes nothing";
  // Leaves a known failure in the thread's record, so that a set_precision call which cleared or
  // replaced it would be noticed.
  lib->create(1, 1, 1, 1, 550);
  const int before = lib->Code();
  lib->set_precision(2);
  EXPECT_EQ(lib->Code(), before) << "setting the precision touches no record";
  EXPECT_EQ(lib->get_precision(), 2);
  {
    // The stored value becomes 0 while the variable says FP32ACC, which is precision 2 here but 1
    // in the Vulkan library. The variable wins as long as it is set, and the stored 0 shows up in
    // the later checks.
    ScopedEnv acc("RODDIER_GPU_PRECISION", "FP32ACC");
    ASSERT_EQ(lib->set_precision(0), 1);
    EXPECT_EQ(lib->get_precision(), 2);
  }
  {
    ScopedEnv naive("RODDIER_GPU_PRECISION", "fp32naive");
    EXPECT_EQ(lib->get_precision(), 3);
  }
  {
    ScopedEnv mixed("RODDIER_GPU_PRECISION", "Fp32");
    // The mixed-case text is not recognized, so the answer is the 0 stored in the block above.
    EXPECT_EQ(lib->get_precision(), 0);
  }
  ScopedEnv empty("RODDIER_GPU_PRECISION", "");
  EXPECT_EQ(lib->get_precision(), 0);
}

// Each thread has its own last error: a failure in one thread is not seen in another.
TEST(CudaLibrary, LastErrorIsPerThread) {
  REQUIRE_LIBRARY(lib, CudaLibrary, "wfsolve_cuda.so");
  double a = 0;
  EXPECT_EQ(lib->memory_info(&a, nullptr), 0);
  ASSERT_EQ(lib->Code(), -150);
  // Starts at 1 so that the 0 expected below can only come from the new thread's own question.
  int other_before = 1, other_after = 0;
  std::string other_text;
  std::thread t([&] {
    other_before = lib->Code();
    EXPECT_EQ(lib->create(1, 1, 1, 1, 550), nullptr);
    other_after = lib->Code();
    other_text = lib->Message();
  });
  // The join must come before the captured variables are read; it is what makes the thread's
  // writes visible here.
  t.join();
  EXPECT_EQ(other_before, 0) << "a new thread starts without an error";
  EXPECT_EQ(other_after, -50);
  EXPECT_EQ(other_text, "Invalid context dimensions or wavelength");
  EXPECT_EQ(lib->Code(), -150) << "the other thread's failure stays there";
  EXPECT_EQ(lib->Message(), "Invalid memory info pointers");
}

TEST(CudaLibrary, FloatingPointEnvironmentUnchanged) {
  REQUIRE_LIBRARY(lib, CudaLibrary, "wfsolve_cuda.so");
  const int round = fegetround();
  // Uses another mode than the Vulkan test, again one that differs from the default. The results
  // of the calls are ignored, because the environment must stay the same whether they succeed or
  // fail.
  fesetround(FE_TOWARDZERO);
  const FpControl before = CurrentFpControl();
  char name[64];
  double gib;
  lib->self_test(name, sizeof name, &gib);
  lib->create(64, 8, 8, 10, 550);
  double a, b;
  lib->memory_info(&a, &b);
  EXPECT_EQ(fegetround(), FE_TOWARDZERO);
  EXPECT_TRUE(CurrentFpControl() == before);
  fesetround(round);
}

// ---------------------------------------------------------------- both libraries

// Every diffraction-model export of both libraries refuses a missing context with the
// same code and text, on the host, before any device work (so also without a device).
class DmExportsWithoutContext : public ::testing::TestWithParam<const char*> {};

// Runs once for each library name in the instantiation below. As no context exists, each refusal
// lands in the calling thread's record, where Code and Message find it.
TEST_P(DmExportsWithoutContext, RefuseWithTheirCodes) {
  const std::string file = GetParam();
  const SolverLibrary* lib = Load(file);
  if (!lib) GTEST_SKIP() << NotBuilt(file);
  void* h = lib->handle;
  auto fn = [&](const char* name) {
    void* f = dlsym(h, name);
    EXPECT_NE(f, nullptr) << name;
    return f;
  };
  const int i[1] = {0};
  const double d[1] = {0};
  double a = 0, b = 0, w[1] = {0};
  CudaOptimizeOptions o{};
  // The size fields must match the structures, since the optimizer also refuses an ABI mismatch;
  // this leaves the missing context as the reason for the refusal.
  o.size = sizeof o;
  CudaOptimizeResult r{};
  r.size = sizeof r;
  // name serves only as a label in failure messages, so one export can appear twice. The second
  // cuda_evaluate_current row lacks both context and output and expects -12, not -1, which fixes
  // the order of the checks: output first, then context.
  struct Case {
    const char* name;
    std::function<int()> call;
    int code;
    const char* text;
  };
  const Case cases[] = {
      {"cuda_set_pupil_geometry",
       [&] {
         return reinterpret_cast<PFN_cuda_set_pupil_geometry>(fn("cuda_set_pupil_geometry"))(nullptr, i, i, i, d, d);
       },
       -60, "Invalid pupil geometry pointers"},
      {"cuda_set_pixel_subsamples",
       [&] { return reinterpret_cast<PFN_cuda_set_pixel_subsamples>(fn("cuda_set_pixel_subsamples"))(nullptr, 2); },
       -140, "Invalid pixel subsample count"},
      {"cuda_set_plane_params",
       [&] {
         return reinterpret_cast<PFN_cuda_set_plane_params>(fn("cuda_set_plane_params"))(nullptr, 0, d, i, i, i, i, d,
                                                                                         d);
       },
       -70, "Invalid plane parameters"},
      {"cuda_set_observed_images",
       [&] { return reinterpret_cast<PFN_cuda_set_observed_images>(fn("cuda_set_observed_images"))(nullptr, d, d); },
       -80, "Invalid observed images"},
      {"cuda_set_active_pixels",
       [&] { return reinterpret_cast<PFN_cuda_set_active_pixels>(fn("cuda_set_active_pixels"))(nullptr, 1, i, i); },
       -90, "Invalid active pixels"},
      {"cuda_upload_modes",
       [&] { return reinterpret_cast<PFN_cuda_upload_modes>(fn("cuda_upload_modes"))(nullptr, 1, d); }, -100,
       "Invalid mode data"},
      {"cuda_set_wavefront",
       [&] { return reinterpret_cast<PFN_cuda_set_wavefront>(fn("cuda_set_wavefront"))(nullptr, d); }, -110,
       "Invalid wavefront"},
      {"cuda_get_wavefront",
       [&] { return reinterpret_cast<PFN_cuda_get_wavefront>(fn("cuda_get_wavefront"))(nullptr, w); }, -111,
       "Invalid wavefront output"},
      {"cuda_evaluate_current",
       [&] { return reinterpret_cast<PFN_cuda_evaluate_current>(fn("cuda_evaluate_current"))(nullptr, &a, &b); }, -1,
       "Null CUDA context"},
      {"cuda_evaluate_current (null output)",
       [&] { return reinterpret_cast<PFN_cuda_evaluate_current>(fn("cuda_evaluate_current"))(nullptr, nullptr, &b); },
       -12, "Null objective output"},
      {"cuda_evaluate_plane_error",
       [&] { return reinterpret_cast<PFN_cuda_evaluate_plane_error>(fn("cuda_evaluate_plane_error"))(nullptr, 0, &a); },
       -1, "Null CUDA context"},
      {"cuda_evaluate_trial_offset",
       [&] {
         return reinterpret_cast<PFN_cuda_evaluate_trial_offset>(fn("cuda_evaluate_trial_offset"))(nullptr, 0, 1.0, &a,
                                                                                                   &b);
       },
       -1, "Null CUDA context"},
      {"cuda_apply_mode_offset",
       [&] { return reinterpret_cast<PFN_cuda_apply_mode_offset>(fn("cuda_apply_mode_offset"))(nullptr, 0, 1.0); }, -30,
       "Context is not ready to apply a mode"},
      {"cuda_optimize", [&] { return reinterpret_cast<PFN_cuda_optimize>(fn("cuda_optimize"))(nullptr, &o, &r); }, -120,
       "Invalid optimizer structures or ABI mismatch"},
  };
  // The code and text are read right after each call, because the next case overwrites the same
  // record.
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), 0) << c.name;
    EXPECT_EQ(lib->Code(), c.code) << c.name;
    EXPECT_EQ(lib->Message(), c.text) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(SolverLibraries, DmExportsWithoutContext,
                         ::testing::Values("wfsolve_cuda.so", "wfsolve_vulcan.so"), [](const auto& tpi) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so the file name with its dot cannot be used as it is. The two
                           // results must also differ from each other.
                           return std::string(tpi.param).find("cuda") != std::string::npos ? "Cuda" : "Vulkan";
                         });
