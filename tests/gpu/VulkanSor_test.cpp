// wfsolve_vulcan's red-black SOR on Mesa's CPU driver (lavapipe): the driver against a
// host red-black SOR and against an exact discrete solution, its command-buffer
// batching, and the roddier_sor_ exports of the real library with every refusal.
#include <gtest/gtest.h>

#if defined(SKELVANE_HAVE_VULKAN_IMPL)
#include <dlfcn.h>

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "gpu/wfsolve_vulcan/VulkanSor.h"
#include "tests/gpu/GpuTestSupport.h"
#include "tests/gpu/RedBlackSorReference.h"
#include "tests/gpu/VulkanTestRuntime.h"
#include "wfsolve_api.h"

namespace {

// Packs loose arguments into the checked problem that RunVulkanSor takes. The argument record
// holds bare pointers, so source and mask must each have width * height entries.
SorProblem Problem(int width, int height, const std::vector<double>& source, const std::vector<uint8_t>& mask,
                   double scale, int max_iterations, double omega, double tolerance, int check_interval) {
  SorArguments a;
  a.width = width;
  a.height = height;
  a.source = source.data();
  a.mask = mask.data();
  a.rhs_scale = scale;
  a.max_iterations = max_iterations;
  a.omega = omega;
  a.tolerance = tolerance;
  a.check_interval = check_interval;
  SorProblem p;
  BuildSorProblem(a, true, p);
  return p;
}

// Gives 0 for an empty vector, so callers that divide by the result check it first.
double MaxAbs(const std::vector<double>& v) {
  double m = 0;
  for (double x : v) m = std::max(m, std::fabs(x));
  return m;
}

// One raster of the comparison: its size, the radius of the disc mask, and the sweep settings.
struct Case {
  int width, height;
  double radius;
  int iterations;
  double omega;
};

class VulkanSorAgainstReference : public ::testing::TestWithParam<Case> {};

TEST_P(VulkanSorAgainstReference, EqualsHostRedBlackSorInBothPrecisions) {
  REQUIRE_VULKAN(rt);
  const Case c = GetParam();
  const auto mask = DiscMask(c.width, c.height, c.radius);
  const auto source = WavySource(c.width, c.height);
  // Tolerance 0 switches off the early stop, so device and host run the same number of iterations
  // and can be compared value by value.
  const SorProblem p = Problem(c.width, c.height, source, mask, 0.7, c.iterations, c.omega, 0, 25);
  for (bool fp32 : {false, true}) {
    if (!fp32 && !rt->fp64) continue;
    SorSolution out;
    RunVulkanSor(*rt, p, fp32, out);
    // The reference is instantiated with the scalar type of the device run, so that both round in
    // the same precision.
    const SorReferenceResult ref =
        fp32 ? ReferenceRedBlackSor<float>(c.width, c.height, source, mask, 0.7, c.iterations, c.omega, 0, 25)
             : ReferenceRedBlackSor<double>(c.width, c.height, source, mask, 0.7, c.iterations, c.omega, 0, 25);
    ASSERT_EQ(out.w.size(), ref.w.size());
    EXPECT_EQ(out.iterations, ref.iterations);
    const double scale = MaxAbs(ref.w);
    // The FP32 error is divided by this, and an all-zero solution would prove nothing.
    ASSERT_GT(scale, 0);
    double worst = 0;
    for (size_t i = 0; i < ref.w.size(); ++i) {
      worst = std::max(worst, std::fabs(out.w[i] - ref.w[i]));
      // Pixels outside the mask must come back as exact zeros, not merely as small values.
      if (!mask[i]) {
        EXPECT_EQ(out.w[i], 0.0);
      }
    }
    // FP32 is judged relative to the largest value, FP64 by its absolute error.
    if (fp32) {
      EXPECT_LT(worst / scale, 1e-5) << "FP32";
    } else {
      EXPECT_LT(worst, 1e-12) << "FP64";
    }
    // The small constant keeps the bound above zero when the change itself is close to nothing.
    EXPECT_NEAR(out.change, ref.change, fp32 ? 1e-3 * ref.change + 1e-7 : 1e-9 * ref.change + 1e-15);
  }
}

// Odd and unequal sides, a tall narrow raster and one whose disc of radius 40 reaches past the
// edges of 64 pixels. The iteration counts 60 and 37 are not multiples of the check interval 25,
// so the runs also end between regular checks.
INSTANTIATE_TEST_SUITE_P(Rasters, VulkanSorAgainstReference,
                         ::testing::Values(Case{17, 13, 5.5, 60, 1.8}, Case{40, 33, 15.2, 100, 1.9},
                                           Case{9, 70, 4.1, 37, 1.0}, Case{64, 64, 40.0, 50, 1.95}));

// The source of an exact discrete solution u: s(p) = sum over mask neighbours of u(q) - u(p).
TEST(VulkanSor, ConvergesToTheExactDiscreteSolution) {
  REQUIRE_VULKAN(rt);
  const int width = 16, height = 14;
  const auto mask = DiscMask(width, height, 6.3);
  std::vector<double> u(mask.size(), 0.0), source(mask.size(), 0.0);
  double mean = 0;
  int m = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      if (mask[size_t(y * width + x)]) {
        // Away from the rim this gives a source of 0.02, as only the squared term has a second
        // difference; the xy and y terms cancel over the four neighbours.
        u[size_t(y * width + x)] = 0.01 * (x - 7.5) * (x - 7.5) - 0.02 * x * y + 0.3 * y;
        mean += u[size_t(y * width + x)];
        ++m;
      }
  // The equations fix u only up to a constant, and the solver returns the solution of zero mean,
  // so the mean is taken off before comparing.
  mean /= m;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const int p = y * width + x;
      if (!mask[size_t(p)]) continue;
      // A neighbour outside the raster or the mask contributes nothing, which is the boundary
      // condition of the solver. Each neighbouring pair enters twice with opposite signs, so the
      // source sums to zero over the mask and a solution exists.
      double s = 0;
      const int nb[4][2] = {{x - 1, y}, {x + 1, y}, {x, y - 1}, {x, y + 1}};
      // The range tests stand before the mask lookup, because rim positions such as x = -1 would
      // index outside the vector.
      for (const auto& q : nb)
        if (q[0] >= 0 && q[0] < width && q[1] >= 0 && q[1] < height && mask[size_t(q[1] * width + q[0])])
          s += u[size_t(q[1] * width + q[0])] - u[size_t(p)];
      source[size_t(p)] = s;
    }
  for (bool fp32 : {false, true}) {
    if (!fp32 && !rt->fp64) continue;
    SorSolution out;
    // 600 iterations without a tolerance, to bring the remaining iteration error below the limits
    // checked here.
    RunVulkanSor(*rt, Problem(width, height, source, mask, 1.0, 600, 1.7, 0, 25), fp32, out);
    double worst = 0, out_mean = 0;
    for (size_t i = 0; i < u.size(); ++i)
      if (mask[i]) {
        worst = std::max(worst, std::fabs(out.w[i] - (u[i] - mean)));
        out_mean += out.w[i];
      }
    EXPECT_LT(worst, fp32 ? 2e-4 : 1e-9) << (fp32 ? "FP32" : "FP64");
    // The piston has to be gone from the returned result as well, not just during the sweeps.
    EXPECT_NEAR(out_mean / m, 0.0, fp32 ? 1e-6 : 1e-13);
  }
}

// Iterations of the submissions that carried sweeps.
std::vector<int> BatchSizes(const std::vector<SorSubmission>& trace) {
  // The ranges are inclusive, so first = 129 and last = 256 count as 128. A submission without
  // sweeps has first = 0 and is left out.
  std::vector<int> sizes;
  for (const auto& s : trace)
    if (s.first > 0) sizes.push_back(s.last - s.first + 1);
  return sizes;
}

// A batch may end on a check iteration but not run through one, since the host has to read the
// change before it decides whether to go on.
void ExpectNoSubmissionPastACheck(const std::vector<SorSubmission>& trace, int interval, int max) {
  for (const auto& s : trace) {
    if (s.first == 0) continue;
    for (int j = s.first; j < s.last; ++j) EXPECT_FALSE(IsSorCheckIteration(j, interval, max)) << j;
    // The flag must agree with the last iteration in both directions: no check missed, none made
    // without need.
    EXPECT_EQ(s.checked, IsSorCheckIteration(s.last, interval, max)) << s.last;
    EXPECT_EQ(s.step, s.checked ? "Synchronize SOR" : "SOR sweeps");
  }
}

TEST(VulkanSor, CommandBuffersOf128IterationsNeverPastACheck) {
  REQUIRE_VULKAN(rt);
  const auto mask = DiscMask(12, 12, 5);
  const auto source = WavySource(12, 12);
  struct Plan {
    int max, interval;
    std::vector<int> sizes;
  };
  // Each batch ends at 128 iterations, at the next check or at the last iteration, whichever is
  // first. For 300 iterations checked every 200: 128, then 72 up to the check at 200, then the
  // remaining 100.
  const std::vector<Plan> plans = {
      {300, 300, {128, 128, 44}},
      {300, 25, std::vector<int>(12, 25)},
      {300, 200, {128, 72, 100}},
      {5, 1, {1, 1, 1, 1, 1}},
      {10, 50, {10}},
  };
  for (const Plan& plan : plans) {
    std::vector<SorSubmission> trace;
    SorSolution out;
    // FP32 is used so that the plan can be tested on devices without FP64; the batching is what
    // counts here, not the values.
    RunVulkanSor(*rt, Problem(12, 12, source, mask, 1.0, plan.max, 1.5, 0, plan.interval), true, out, &trace);
    EXPECT_EQ(BatchSizes(trace), plan.sizes) << plan.max << "/" << plan.interval;
    ExpectNoSubmissionPastACheck(trace, plan.interval, plan.max);
    // The piston removal owed by a check opens the next command buffer; the last one
    // costs a submission of its own.
    ASSERT_FALSE(trace.empty());
    // first = 0 marks a submission that carries no sweeps.
    EXPECT_EQ(trace.back().step, "Piston removal");
    EXPECT_EQ(trace.back().first, 0);
    // The loop stops before the last entry, which is the separate removal checked just above.
    for (size_t k = 1; k + 1 < trace.size(); ++k) EXPECT_EQ(trace[k].centred, trace[k - 1].checked) << k;
    EXPECT_EQ(out.iterations, plan.max);
  }
}

TEST(VulkanSor, StopsAtTheSecondCheckUnderTheTolerance) {
  REQUIRE_VULKAN(rt);
  const auto mask = DiscMask(16, 16, 7);
  const auto source = WavySource(16, 16);
  // Negative zero is in the list because it equals zero in a comparison despite its sign bit, and
  // so must neither be refused nor stop the loop.
  struct Stop {
    double tolerance;
    int expected;
  };
  // A huge tolerance is met at every check: the loop ends at the second (50); zero never
  // stops; a tiny one is never met.
  for (const Stop& s : {Stop{1e9, 50}, Stop{0.0, 100}, Stop{-0.0, 100}, Stop{1e-300, 100}}) {
    std::vector<SorSubmission> trace;
    SorSolution out;
    RunVulkanSor(*rt, Problem(16, 16, source, mask, 1.0, 100, 1.8, s.tolerance, 25), true, out, &trace);
    EXPECT_EQ(out.iterations, s.expected) << s.tolerance;
    EXPECT_EQ(trace.back().step, "Piston removal");
    // The highest iteration in the trace: no sweeps may have been submitted beyond the one at
    // which the solver stopped.
    int swept = 0;
    for (const auto& t : trace) swept = std::max(swept, t.last);
    EXPECT_EQ(swept, s.expected);
  }
}

// ---------------------------------------------------------------- the real library

struct SorExports {
  void* handle = nullptr;
  PFN_roddier_sor_abi abi = nullptr;
  PFN_roddier_sor_solve solve = nullptr;
};

// Loads a library once and returns its entry points, or null. The returned pointer stays valid
// because std::map does not move its elements when others are added.
const SorExports* LoadSor(const std::string& file) {
  static std::map<std::string, SorExports> loaded;
  auto it = loaded.find(file);
  if (it != loaded.end()) return it->second.solve ? &it->second : nullptr;
  // The entry is created before the load is tried, so a failure is remembered with a null solve
  // and not attempted again.
  SorExports& lib = loaded[file];
  const std::string path = BuiltLibrary(file);
  if (path.empty()) return nullptr;
  UseLavapipe();
  lib.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib.handle) return nullptr;
  lib.abi = reinterpret_cast<PFN_roddier_sor_abi>(dlsym(lib.handle, "roddier_sor_abi"));
  lib.solve = reinterpret_cast<PFN_roddier_sor_solve>(dlsym(lib.handle, "roddier_sor_solve"));
  return lib.solve ? &lib : nullptr;
}

// A valid 8 x 8 solve by default. Each test changes only the fields it is about, and the null
// flags replace one pointer argument each.
struct Call {
  int width = 8, height = 8;
  std::vector<double> source = std::vector<double>(64, 0.25);
  std::vector<uint8_t> mask = DiscMask(8, 8, 3.2);
  double scale = 1.0;
  int max_iterations = 30;
  double omega = 1.5;
  double tolerance = 0;
  int check_interval = 25;
  bool null_source = false, null_mask = false, null_out = false, null_iterations = false, null_change = false;
};

// The starting values are ones the library does not produce, so an output that it failed to write
// is recognisable.
struct Answer {
  int result = -1;
  int iterations = -7;
  double change = -7;
  std::string message;
  std::vector<double> w;
};

// Calls the exported function and collects all outputs. message_len is what the library is told
// and must not exceed the 256 bytes of the buffer.
Answer Solve(const SorExports& lib, const Call& c, int message_len = 256) {
  Answer a;
  // The fill value lets the tests see whether a refused call touched the wavefront.
  a.w.assign(c.source.size(), -99.0);
  char message[256];
  // Filled with a visible character instead of zeros, so that a missing terminator shows up as
  // trailing x characters.
  std::memset(message, 'x', sizeof message);
  a.result =
      lib.solve(c.width, c.height, c.null_source ? nullptr : c.source.data(), c.null_mask ? nullptr : c.mask.data(),
                c.scale, c.max_iterations, c.omega, c.tolerance, c.check_interval, c.null_out ? nullptr : a.w.data(),
                c.null_iterations ? nullptr : &a.iterations, c.null_change ? nullptr : &a.change, message, message_len);
  // The length is bounded, as the text may have no terminator within the buffer.
  a.message.assign(message, strnlen(message, sizeof message));
  return a;
}

// Declares lib in the test body and skips the test if the library or a device is missing. It has
// to stand directly in a test, because the skip returns from the enclosing function, and it is not
// wrapped in a block, because lib must remain visible afterwards.
#define REQUIRE_SOR_LIBRARY(lib)                                                      \
  const SorExports* lib = LoadSor("wfsolve_vulcan.so");                               \
  if (!lib) GTEST_SKIP() << "wfsolve_vulcan.so was not built";                        \
  {                                                                                   \
    std::string why_;                                                                 \
    if (!LavapipeRuntime(&why_)) GTEST_SKIP() << "No usable Vulkan device: " << why_; \
  }

TEST(VulkanSorExports, AbiAndSuccessMessageWithTheSolution) {
  REQUIRE_SOR_LIBRARY(lib);
  EXPECT_EQ(lib->abi(), 1);
  Call c;
  c.source = WavySource(8, 8);
  const Answer a = Solve(*lib, c);
  ASSERT_EQ(a.result, 1) << a.message;
  // FP64 carries the bare label and FP32 a suffix.
  EXPECT_EQ(a.message, GetRuntime().fp64 ? "Vulkan Red-Black SOR" : "Vulkan Red-Black SOR FP32");
  EXPECT_EQ(a.iterations, 30);
  EXPECT_GT(a.change, 0);
  // The reference is in double precision either way, so the allowed error is wider when the device
  // solves in FP32.
  const auto ref = ReferenceRedBlackSor<double>(8, 8, c.source, c.mask, 1.0, 30, 1.5, 0, 25);
  for (size_t i = 0; i < a.w.size(); ++i) EXPECT_NEAR(a.w[i], ref.w[i], GetRuntime().fp64 ? 1e-12 : 1e-5);
}

TEST(VulkanSorExports, EveryRefusalText) {
  REQUIRE_SOR_LIBRARY(lib);
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  struct Refusal {
    const char* what;
    Call call;
    const char* text;
  };
  std::vector<Refusal> table;
  // Applies one change to a fresh valid call, so each row of the table has a single cause for its
  // refusal.
  auto add = [&](const char* what, auto change, const char* text) {
    Call c;
    change(c);
    table.push_back({what, c, text});
  };
  const char* dims = "Invalid dimensions or null pointer";
  const char* params = "Invalid SOR parameters";
  add(
      "width 0", [](Call& c) { c.width = 0; }, dims);
  add(
      "height -1", [](Call& c) { c.height = -1; }, dims);
  add(
      "too many pixels",
      [](Call& c) {
        // 65536 * 32768 = 2^31, one more than an int can hold. The vectors still have 64 elements,
        // so the refusal must come before they are read.
        c.width = 65536;
        c.height = 32768;
      },
      dims);
  add(
      "null source", [](Call& c) { c.null_source = true; }, dims);
  add(
      "null mask", [](Call& c) { c.null_mask = true; }, dims);
  add(
      "null wavefront", [](Call& c) { c.null_out = true; }, dims);
  add(
      "null iterations", [](Call& c) { c.null_iterations = true; }, dims);
  add(
      "null change", [](Call& c) { c.null_change = true; }, dims);
  add(
      "rhs_scale inf", [&](Call& c) { c.scale = inf; }, params);
  add(
      "omega NaN", [&](Call& c) { c.omega = nan; }, params);
  // NaN compares false with everything, so a check for negative tolerances alone would not catch
  // it; hence a row of its own.
  add(
      "tolerance NaN", [&](Call& c) { c.tolerance = nan; }, params);
  add(
      "tolerance < 0", [](Call& c) { c.tolerance = -1e-9; }, params);
  add(
      "check interval 0", [](Call& c) { c.check_interval = 0; }, params);
  // Index 27 is column 3 of row 3, next to the centre and so inside the disc.
  add(
      "source NaN on the mask", [&](Call& c) { c.source[27] = nan; }, "Non-finite source");
  add(
      "product overflows",
      [](Call& c) {
        // Both factors are finite, but 1e310 is beyond the range of a double: the scaled source
        // has to be checked, not just its parts.
        c.source[27] = 1e300;
        c.scale = 1e10;
      },
      "Non-finite source");
  add(
      "empty mask", [](Call& c) { c.mask.assign(64, 0); }, "Empty mask");
  add(
      "corner contact",
      [](Call& c) {
        // Pixels (1, 1) and (2, 2) touch at a corner only. Connection counts through the four edge
        // neighbours, so these are two islands.
        c.mask.assign(64, 0);
        c.mask[9] = 1;
        c.mask[18] = 1;
      },
      "Disconnected mask: use CPU SOR");
  add(
      "two discs",
      [](Call& c) {
        c.mask.assign(64, 0);
        c.mask[0] = c.mask[1] = 1;
        c.mask[62] = c.mask[63] = 1;
      },
      "Disconnected mask: use CPU SOR");
  for (const Refusal& r : table) {
    const Answer a = Solve(*lib, r.call);
    EXPECT_EQ(a.result, 0) << r.what;
    EXPECT_EQ(a.message, r.text) << r.what;
    // Counts are cleared on a refusal wherever their pointer was given, also when another pointer
    // is the one that is null.
    if (!r.call.null_iterations) {
      EXPECT_EQ(a.iterations, 0) << r.what;
    }
    if (!r.call.null_change) {
      EXPECT_EQ(a.change, 0) << r.what;
    }
    if (!r.call.null_out) {
      // The wavefront keeps its old content when a call is refused.
      EXPECT_EQ(a.w[0], -99.0) << r.what;
    }
  }
  // A NaN source outside the mask is never read.
  Call outside;
  // The corner lies about 4.9 pixels from the centre, outside the radius of 3.2.
  outside.source[0] = nan;
  EXPECT_EQ(Solve(*lib, outside).result, 1);
}

TEST(VulkanSorExports, EdgeCasesOfTheArguments) {
  REQUIRE_SOR_LIBRARY(lib);
  Call one;
  // Zero iterations are raised to one. The interval is far larger than the run, which must still
  // end normally.
  one.max_iterations = 0;
  one.check_interval = 1000;
  Answer a = Solve(*lib, one);
  ASSERT_EQ(a.result, 1) << a.message;
  EXPECT_EQ(a.iterations, 1);

  Call pixel;
  pixel.mask.assign(64, 0);
  // A mask of one pixel has no neighbours to relax against, and the only zero-mean value for it is
  // 0, even with a source of 5.
  pixel.mask[63] = 1;
  pixel.source.assign(64, 5.0);
  a = Solve(*lib, pixel);
  ASSERT_EQ(a.result, 1) << a.message;
  EXPECT_EQ(a.change, 0.0);
  for (double v : a.w) EXPECT_EQ(v, 0.0);

  Call zero;
  // With no source the sweeps start and stay at zero, so the reported change has to be a plain 0
  // and not the result of 0 / 0.
  zero.source.assign(64, 0.0);
  a = Solve(*lib, zero);
  ASSERT_EQ(a.result, 1);
  EXPECT_EQ(a.change, 0.0);
  for (double v : a.w) EXPECT_EQ(v, 0.0);

  // omega above 1.95 runs with 1.95, below 1 with 1.
  Call high, clamped;
  high.source = clamped.source = WavySource(8, 8);
  high.omega = 2.5;
  clamped.omega = 1.95;
  // Exact equality, since a clamped omega leads to the very same arithmetic.
  EXPECT_EQ(Solve(*lib, high).w, Solve(*lib, clamped).w);
  high.omega = 0.5;
  clamped.omega = 1.0;
  EXPECT_EQ(Solve(*lib, high).w, Solve(*lib, clamped).w);

  // message_len 1 writes only the terminator; no buffer at all still solves.
  a = Solve(*lib, Call{}, 1);
  EXPECT_EQ(a.result, 1);
  EXPECT_EQ(a.message, "");
  a = Solve(*lib, Call{}, 9);
  // Nine bytes hold eight characters and the terminator.
  EXPECT_EQ(a.message, "Vulkan R");
  Call c;
  std::vector<double> w(64);
  int it = 0;
  double ch = 0;
  // The null message buffer comes with a non-zero length, so the pointer itself has to be tested
  // before writing.
  EXPECT_EQ(lib->solve(8, 8, c.source.data(), c.mask.data(), 1.0, 10, 1.5, 0, 25, w.data(), &it, &ch, nullptr, 100), 1);
  EXPECT_EQ(it, 10);
}

TEST(VulkanSorExports, RasterBeyondTheDispatchLimitIsRefusedBeforeDeviceWork) {
  REQUIRE_SOR_LIBRARY(lib);
  const int64_t limit = GetRuntime().properties.limits.maxComputeWorkGroupCount[1];
  // The raster would need eight rows per workgroup, which takes too much memory and time on a
  // device with a very high limit.
  if (limit > 200000) GTEST_SKIP() << "the device takes " << limit << " workgroups in y";
  // One column, eight rows per workgroup: the tallest raster that fits and one row more.
  for (const int64_t extra : {int64_t(0), int64_t(1)}) {
    // With a limit of 65535 this gives 524280 rows, and one more row would need workgroup 65536.
    const int height = int(limit * 8 + extra);
    std::vector<double> source(size_t(height), 0.0), w(size_t(height), -1.0);
    std::vector<uint8_t> mask(size_t(height), 1);
    int it = 0;
    double ch = 0;
    char msg[128] = {};
    const int r =
        lib->solve(1, height, source.data(), mask.data(), 1.0, 1, 1.0, 0, 1, w.data(), &it, &ch, msg, sizeof msg);
    if (extra == 0) {
      EXPECT_EQ(r, 1) << msg;
    } else {
      EXPECT_EQ(r, 0);
      EXPECT_STREQ(msg, "Raster exceeds the GPU dispatch limit: use CPU SOR");
      // The fill value is still there, so the refusal came before any output was written.
      EXPECT_EQ(w[0], -1.0);
    }
  }
}

TEST(VulkanSorExports, ConcurrentSolvesAreIndependent) {
  REQUIRE_SOR_LIBRARY(lib);
  Call a, b;
  a.source = WavySource(8, 8);
  b.scale = -3.0;
  // Results of single runs, against which the concurrent ones are compared bit for bit.
  const Answer alone_a = Solve(*lib, a), alone_b = Solve(*lib, b);
  // Sized before the threads start, so that each writes to an element of its own.
  std::vector<Answer> together(8);
  std::vector<std::thread> threads;
  for (size_t k = 0; k < together.size(); ++k)
    threads.emplace_back([&, k] { together[k] = Solve(*lib, k % 2 ? b : a); });
  for (auto& t : threads) t.join();
  for (size_t k = 0; k < together.size(); ++k) {
    EXPECT_EQ(together[k].result, 1);
    EXPECT_EQ(together[k].w, (k % 2 ? alone_b : alone_a).w) << k;
  }
}

TEST(VulkanSorExports, FloatingPointEnvironmentUnchanged) {
  REQUIRE_SOR_LIBRARY(lib);
  const int round = fegetround();
  const int traps = fegetexcept();
  // A rounding mode other than the default, so that a library that resets the mode to nearest is
  // noticed.
  fesetround(FE_DOWNWARD);
  const Answer a = Solve(*lib, Call{});
  // The refusal leaves the function by another path than the success, and both must keep the
  // environment.
  const Answer refused = Solve(*lib, [] {
    Call c;
    c.check_interval = 0;
    return c;
  }());
  EXPECT_EQ(fegetround(), FE_DOWNWARD);
  EXPECT_EQ(fegetexcept(), traps);
  // Put back so that later tests in this process round as usual.
  fesetround(round);
  EXPECT_EQ(a.result, 1);
  EXPECT_EQ(refused.result, 0);
}

TEST(VulkanSorExports, Fp32AccSpellingRunsFp32) {
  REQUIRE_SOR_LIBRARY(lib);
  const char* old = getenv("RODDIER_GPU_PRECISION");
  // Copied before setenv, after which old serves only to tell whether the variable was set.
  const std::string saved = old ? old : "";
  setenv("RODDIER_GPU_PRECISION", "fp32acc", 1);
  const Answer a = Solve(*lib, Call{});
  if (old)
    setenv("RODDIER_GPU_PRECISION", saved.c_str(), 1);
  else
    unsetenv("RODDIER_GPU_PRECISION");
  EXPECT_EQ(a.result, 1);
  EXPECT_EQ(a.message, "Vulkan Red-Black SOR FP32");
}

// An explicit request for FP64 is refused on a device without it, not quietly run in FP32. Without
// that request the same device solves in FP32 and says so in its label.
TEST(VulkanSorExports, Fp64RefusedWithoutFp64Shaders) {
  const std::string path = BuiltLibrary("wfsolve_vulcan.so");
  if (path.empty() || LavapipeIcd().empty()) GTEST_SKIP() << "wfsolve_vulcan.so or lavapipe is missing";
  UseLavapipe();
  auto r = RunProbe(path, {"sor"}, {{"WFSOLVE_VULKAN_NO_FP64", "1"}, {"RODDIER_GPU_PRECISION", "fp64"}});
  EXPECT_EQ(r["sor.result"], "0");
  EXPECT_EQ(r["sor.message"], "GPU without FP64 shader support (shaderFloat64): use FP32");
  r = RunProbe(path, {"sor"}, {{"WFSOLVE_VULKAN_NO_FP64", "1"}, {"RODDIER_GPU_PRECISION", ""}});
  EXPECT_EQ(r["sor.result"], "1");
  EXPECT_EQ(r["sor.message"], "Vulkan Red-Black SOR FP32");
}

}  // namespace
#endif
