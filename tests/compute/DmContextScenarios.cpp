// The diffraction-model context wrapper: its step messages, record sizes and null
// arrays against stand-in libraries, and a whole upload-and-search round on the
// real Vulkan solver library (lavapipe), each scenario in a process of its own.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "compute/DiffractionGpuContext.h"
#include "compute/WfsolveCudaBackend.h"
#include "tests/compute/ScenarioSupport.h"

namespace {

// The cast is not checked: F must be the exact signature of the export, or the call is undefined.
template <class F>
F FakeExport(const std::string& path, const char* name) {
  return reinterpret_cast<F>(LoadedExport(path, name));
}

// Calls a recording export of the loaded stand-in; Fallback when the stand-in
// is not the loaded library (the test then fails on the value, not on a null call).
template <class R, class... A>
R CallFake(const std::string& path, const char* name, R fallback, A... args) {
  // The signature is built from R and the argument types as written in the call. An argument that
  // would merely convert, such as a long for an int, would produce the wrong function type.
  auto f = FakeExport<R (*)(A...)>(path, name);
  if (!f) {
    ADD_FAILURE() << name << " is not exported by a loaded " << path;
    return fallback;
  }
  return f(args...);
}

int UnmaskedCalls(const std::string& path) {
  auto f = FakeExport<int (*)()>(path, "fake_unmasked_calls");
  return f ? f() : -1;
}

// -1 stands for a missing export, so a check for 0 live contexts cannot pass when the library is
// not loaded.
int LiveContexts(const std::string& path) {
  auto f = FakeExport<int (*)()>(path, "fake_dm_live_contexts");
  return f ? f() : -1;
}

CudaOptimizeOptions SearchOptions(int mode, int sweeps, double initialStep, double minStep) {
  // Value initialisation zeroes the fields not set below, the record size among them; the wrapper
  // fills in the size when it makes the call.
  CudaOptimizeOptions options{};
  options.mode = mode;
  options.max_iterations = sweeps;
  options.initial_step = initialStep;
  options.min_step = minStep;
  options.plane_tolerance = 0.0005;
  options.min_relative_improvement = 0.0005;
  options.patience = 2;
  return options;
}

using DmContextFake = TGpuScenario;

// Walks through the calls in the order a caller uses them: create, geometry, planes, images,
// pixels, modes, wavefront. All arrays fit a context with a 2 x 1 wavefront and a single pupil
// cell.
TEST_F(DmContextFake, EveryStepSucceedsAndClearsTheMessage) {
  const std::string lib = PlaceFake("fake_solver_dm", ProgramDir(), "wfsolve_cuda.so");
  const std::vector<int> one = {0};
  const std::vector<double> half = {0.5};
  {
    // The inner block ends the wrapper's life before the count of live contexts is checked.
    TWfsolveCudaContext c;
    bool ok = false;
    EXPECT_FPU_KEPT(ok = c.CreateContext(16, 2, 1, 1, 550.0));
    ASSERT_TRUE(ok) << c.ErrorText();
    EXPECT_TRUE(c.HasContext());
    EXPECT_EQ(LiveContexts(lib), 1);
    EXPECT_FPU_KEPT(ok = c.SetPixelSubsamples(3));
    EXPECT_TRUE(ok) << c.ErrorText();
    // The argument type is spelled out to match the export. The extra parentheses keep the comma
    // in the template list from splitting the macro's arguments.
    EXPECT_EQ((CallFake<int, DmContext*>(lib, "fake_dm_subsamples", -1, c.Handle())), 3);
    EXPECT_TRUE(c.SetPupilGeometry(one, one, one, half, half)) << c.ErrorText();
    EXPECT_TRUE(c.SetPlaneParams(1, half, one, one, one, one, half, half)) << c.ErrorText();
    EXPECT_EQ(CallFake<int>(lib, "fake_dm_last_plane", -1), 1);
    EXPECT_TRUE(c.SetObservedImages({1.0, 2.0}, {3.0, 4.0})) << c.ErrorText();
    EXPECT_TRUE(c.SetActivePixels({0, 1}, {0, 0})) << c.ErrorText();
    EXPECT_TRUE(c.UploadModes(1, {1.0, -1.0})) << c.ErrorText();
    EXPECT_TRUE(c.SetWavefront({0.0, 0.0})) << c.ErrorText();
    std::vector<double> w(2, -1.0);
    EXPECT_TRUE(c.GetWavefront(w)) << c.ErrorText();
    // The values differ from the zeros just uploaded and from the -1 in the array, so they can
    // only come from the library.
    EXPECT_EQ(w, (std::vector<double>{0.0, 0.5}));
    double contextMiB = -1, fftMiB = -1;
    EXPECT_TRUE(c.GetContextMemory(contextMiB, fftMiB));
    EXPECT_EQ(contextMiB, 28.5);
    EXPECT_EQ(fftMiB, 3.25);
    EXPECT_EQ(c.ErrorText(), "");
  }
  // The destructor destroyed the context.
  EXPECT_EQ(LiveContexts(lib), 0);
  EXPECT_EQ(UnmaskedCalls(lib), 0);
}

// The two record sizes are part of the binary interface: 80 bytes of options go in and 144 bytes
// of result come back. Adding or reordering a field changes what the library reads.
TEST_F(DmContextFake, OptimizeSendsEightyBytesAndReceivesTheWholeResult) {
  const std::string lib = PlaceFake("fake_solver_dm", ProgramDir(), "wfsolve_cuda.so");
  TWfsolveCudaContext c;
  ASSERT_TRUE(c.CreateContext(16, 2, 1, 1, 550.0)) << c.ErrorText();
  ASSERT_TRUE(c.SetActivePixels({0}, {0}));
  ASSERT_TRUE(c.UploadModes(3, {1.0, 2.0, 3.0}));
  CudaOptimizeOptions options = SearchOptions(WFSOLVE_OPTIMIZE_ADAPTIVE_PARABOLIC, 4, 0.5, 0.1);
  options.size = 12345;  // whatever the caller holds, the library sees 80
  CudaOptimizeResult result;
  // The wrapper has to clear the record before the call; the zero check of reserved1 at the end
  // would otherwise find 0x5a.
  std::memset(&result, 0x5a, sizeof result);  // stale bytes from an earlier use
  bool ok = false;
  EXPECT_FPU_KEPT(ok = c.Optimize(options, result));
  ASSERT_TRUE(ok) << c.ErrorText();
  CudaOptimizeOptions seen{};
  auto optionsSeen = FakeExport<void (*)(CudaOptimizeOptions*)>(lib, "fake_dm_options_seen");
  ASSERT_NE(optionsSeen, nullptr);
  optionsSeen(&seen);
  EXPECT_EQ(seen.size, 80);
  EXPECT_EQ(seen.mode, WFSOLVE_OPTIMIZE_ADAPTIVE_PARABOLIC);
  EXPECT_EQ(seen.max_iterations, 4);
  EXPECT_EQ(seen.initial_step, 0.5);
  EXPECT_EQ(seen.min_step, 0.1);
  EXPECT_EQ(seen.patience, 2);
  // This is the size the library saw on entry, so the wrapper must set it before the call. The
  // next line checks the size in the record that came back.
  EXPECT_EQ(CallFake<int>(lib, "fake_dm_result_size_seen", -1), 144);
  EXPECT_EQ(result.size, 144);
  EXPECT_EQ(result.ok, 1);
  EXPECT_EQ(result.iterations, 4);
  EXPECT_EQ(result.evaluations, 43);
  EXPECT_EQ(result.initial_sse, 3.0);
  EXPECT_EQ(result.final_sse, 1.5);
  // The two planes add up to the totals above: 1.25 + 1.75 = 3.0 before the search and 0.5 + 1.0 =
  // 1.5 after it.
  EXPECT_EQ(result.initial_sse_intra, 1.25);
  EXPECT_EQ(result.initial_sse_extra, 1.75);
  EXPECT_EQ(result.final_sse_intra, 0.5);
  EXPECT_EQ(result.final_sse_extra, 1.0);
  for (unsigned char b : result.reserved1) EXPECT_EQ(b, 0);
  EXPECT_EQ(UnmaskedCalls(lib), 0);
}

struct TFailureCase {
  const char* fake;
  const char* expected;  // the whole ErrorText
};

void PrintTo(const TFailureCase& c, std::ostream* os) { *os << c.fake << ": " << c.expected; }

class DmContextFailingStep : public TGpuScenario, public ::testing::WithParamInterface<TFailureCase> {};

// The step that fails names itself in front of the library's message; the other
// steps keep working and the context can still be destroyed.
TEST_P(DmContextFailingStep, NamesTheStepAndTheLibraryMessage) {
  const std::string lib = PlaceFake(GetParam().fake, ProgramDir(), "wfsolve_cuda.so");
  TWfsolveCudaContext c;
  // The name of the fake also selects which step is expected to fail in the branches below.
  const std::string fake = GetParam().fake;
  std::string text;
  if (fake == "fake_solver_dm_create_fails") {
    EXPECT_FALSE(c.CreateContext(16, 2, 1, 1, 550.0));
    EXPECT_FALSE(c.HasContext());
    text = c.ErrorText();
  } else {
    ASSERT_TRUE(c.CreateContext(16, 2, 1, 1, 550.0)) << c.ErrorText();
    if (fake == "fake_solver_dm_modes_fail") {
      ASSERT_TRUE(c.SetActivePixels({0}, {0}));
      EXPECT_FALSE(c.UploadModes(1, {1.0}));
    } else if (fake == "fake_solver_dm_no_subsamples") {
      // The export itself is absent here, so the message comes from the wrapper and carries
      // neither a step name nor a library text.
      EXPECT_FALSE(c.SetPixelSubsamples(2));
    } else {  // an empty pixel list reaches the library as a count of 0 and null pointers
      EXPECT_FALSE(c.SetActivePixels({}, {}));
      // The fallback is the address of lib, which is not null, so a missing export cannot satisfy
      // the expected nullptr.
      EXPECT_EQ((CallFake<const void*, int>(lib, "fake_dm_pointer_seen", &lib, 5)), nullptr);
      EXPECT_EQ((CallFake<const void*, int>(lib, "fake_dm_pointer_seen", &lib, 6)), nullptr);
    }
    // Saved at once, because the next successful call clears the message.
    text = c.ErrorText();
    EXPECT_TRUE(c.SetWavefront({1.0, 2.0}));
    EXPECT_EQ(c.ErrorText(), "");
    // Destroyed by hand because c is still in scope when the live contexts are counted below.
    c.DestroyContext();
  }
  EXPECT_EQ(text, GetParam().expected);
  EXPECT_EQ(LiveContexts(lib), 0);
  EXPECT_EQ(UnmaskedCalls(lib), 0);
}

// The last case uses the ordinary fake: its failure comes from the empty pixel list and not from a
// faulty library.
INSTANTIATE_TEST_SUITE_P(
    Steps, DmContextFailingStep,
    ::testing::Values(TFailureCase{"fake_solver_dm_create_fails",
                                   "Create CUDA context: Out of device memory for the context"},
                      TFailureCase{"fake_solver_dm_modes_fail", "Upload modes: Mode upload failed on the device"},
                      TFailureCase{"fake_solver_dm_no_subsamples",
                                   "GPU library without pixel integration (cuda_set_pixel_subsamples)"},
                      TFailureCase{"fake_solver_dm", "Upload active pixels: Active pixel count must be positive"}));

TEST_F(DmContextFake, WithoutABackendCreateGivesTheBackendReason) {
  TWfsolveCudaContext c;
  EXPECT_FALSE(c.CreateContext(16, 2, 1, 1, 550.0));
  // Discovery has already failed inside CreateContext, so this call returns the stored reason for
  // the comparison.
  std::string reason;
  EXPECT_FALSE(EnsureBackend(reason));
  EXPECT_EQ(c.ErrorText(), reason);
  EXPECT_EQ(c.ErrorText().rfind("no GPU backend (CUDA: ", 0), 0u) << c.ErrorText();
  double a = 1, b = 1;
  EXPECT_FALSE(c.GetContextMemory(a, b));
  EXPECT_EQ(a, 0.0);
  EXPECT_EQ(b, 0.0);
  // Optimize needs a result object it can write to. The temporary owner keeps this one alive until
  // the end of the full expression.
  EXPECT_FALSE(c.Optimize(CudaOptimizeOptions{}, *std::make_unique<CudaOptimizeResult>()));
  c.DestroyContext();  // harmless without a context
}

// A small pair on the real library: a round pupil of 16 x 16 cells, a 6 x 6
// wavefront and detector, each detector pixel reading the spectrum near the axis.
struct TTinyPair {
  int n = 16, width = 6, height = 6;
  std::vector<int> grid, bx, by;
  // bu and bv are the fractions that go with the cell indices bx and by. defocus holds one array
  // for each of the two planes.
  std::vector<double> bu, bv, defocus[2];
  // The four neighbouring spectrum cells of each detector pixel; fx and fy give the position
  // between them.
  std::vector<int> off[4];
  std::vector<double> fx, fy, intra, extra;
};

TTinyPair MakeTinyPair() {
  TTinyPair p;
  // 7.5 is the middle of the indices 0 to 15, so the pupil is symmetric and no cell lies exactly
  // on its centre.
  const double c0 = 7.5, radius = 4.0;
  for (int r = 0; r < p.n; ++r)
    for (int c = 0; c < p.n; ++c) {
      const double dx = (c - c0) / radius, dy = (r - c0) / radius, rho2 = dx * dx + dy * dy;
      // Only cells inside the circle are stored, so the pupil arrays have grid.size() entries and
      // not n * n. That count is passed to CreateContext.
      if (rho2 > 1) continue;
      p.grid.push_back(r * p.n + c);
      // Maps -1..1 to 0..5 and shrinks it slightly. Even dx = 1 would give 4.995, hence cell 4
      // with fraction 0.995, so the right-hand neighbour at index 5 still exists.
      const double wx = (dx + 1) / 2 * (p.width - 1) * 0.999, wy = (dy + 1) / 2 * (p.height - 1) * 0.999;
      p.bx.push_back(int(wx));
      p.by.push_back(int(wy));
      p.bu.push_back(wx - int(wx));
      p.bv.push_back(wy - int(wy));
      // Opposite signs put the two planes on either side of focus.
      p.defocus[0].push_back(900.0 * rho2);
      p.defocus[1].push_back(-900.0 * rho2);
    }
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x) {
      // The zero frequency is at index 0, so negative offsets wrap round: x = 0 gives (0 - 3 + 16)
      // % 16 = 13, and x = 3 gives 0.
      const int r = (y - 3 + p.n) % p.n, c = (x - 3 + p.n) % p.n;
      p.off[0].push_back(r * p.n + c);
      p.off[1].push_back(r * p.n + (c + 1) % p.n);
      p.off[2].push_back(((r + 1) % p.n) * p.n + c);
      p.off[3].push_back(((r + 1) % p.n) * p.n + (c + 1) % p.n);
      p.fx.push_back(0.25);
      p.fy.push_back(0.5);
      // Observed discs of unit flux, brighter on one side than the other.
      p.intra.push_back(1.0 + 0.1 * x);
      p.extra.push_back(1.0 + 0.1 * y);
    }
  double si = 0, se = 0;
  for (double v : p.intra) si += v;
  for (double v : p.extra) se += v;
  for (double& v : p.intra) v /= si;
  for (double& v : p.extra) v /= se;
  return p;
}

TEST(DmContextReal, UploadSearchAndDownloadOnVulkan) {
  std::string vulkan;
  // Without the real library the scenario is skipped and does not count as failed.
  if (const std::string why = VulkanLibraryOrSkipReason(vulkan); !why.empty()) GTEST_SKIP() << why;
  // Has to come before CreateContext, which loads the library and chooses the device.
  UseLavapipe();
  const TTinyPair p = MakeTinyPair();
  TWfsolveCudaContext c;
  bool ok = false;
  EXPECT_FPU_KEPT(ok = c.CreateContext(p.n, p.width, p.height, int(p.grid.size()), 550.0));
  ASSERT_TRUE(ok) << c.ErrorText();
  EXPECT_EQ(BackendLibraryPath(), vulkan);
  ASSERT_TRUE(c.SetPixelSubsamples(1)) << c.ErrorText();
  ASSERT_TRUE(c.SetPupilGeometry(p.grid, p.bx, p.by, p.bu, p.bv)) << c.ErrorText();
  for (int plane = 0; plane < 2; ++plane)
    ASSERT_TRUE(c.SetPlaneParams(plane, p.defocus[plane], p.off[0], p.off[1], p.off[2], p.off[3], p.fx, p.fy))
        << c.ErrorText();
  ASSERT_TRUE(c.SetObservedImages(p.intra, p.extra)) << c.ErrorText();

  // The library refuses an empty pixel list, and the message says which step.
  EXPECT_FALSE(c.SetActivePixels({}, {}));
  const std::string prefix = "Upload active pixels: ";
  EXPECT_EQ(c.ErrorText().rfind(prefix, 0), 0u) << c.ErrorText();
  // There must be some text after the step name. Its exact wording belongs to the real library and
  // is not fixed here.
  EXPECT_GT(c.ErrorText().size(), prefix.size());
  EXPECT_EQ(c.ErrorText().find("Unknown CUDA backend error."), std::string::npos) << c.ErrorText();

  // Active pixels: the inner 4 x 4; one tilt mode in x over them.
  std::vector<int> xs, ys;
  std::vector<double> tilt;
  for (int y = 1; y < 5; ++y)
    for (int x = 1; x < 5; ++x) {
      xs.push_back(x);
      ys.push_back(y);
      // 2.5 is the mean of x = 1..4 and 1.118 the root of their variance 1.25, so the mode has
      // zero mean and unit RMS. Its values are about -1.342, -0.447, 0.447 and 1.342.
      tilt.push_back((x - 2.5) / 1.118);
    }
  ASSERT_TRUE(c.SetActivePixels(xs, ys)) << c.ErrorText();
  ASSERT_TRUE(c.UploadModes(1, tilt)) << c.ErrorText();
  std::vector<double> start(size_t(p.width * p.height));
  // The period of 7 does not divide the row length of 6, so the rows differ and a shifted or
  // transposed transfer would be noticed.
  for (size_t i = 0; i < start.size(); ++i) start[i] = 3.0 * double(i % 7);
  ASSERT_TRUE(c.SetWavefront(start)) << c.ErrorText();
  std::vector<double> back(start.size(), -1.0);
  ASSERT_TRUE(c.GetWavefront(back)) << c.ErrorText();
  // The tolerance leaves room for rounding when the values pass through single precision.
  for (size_t i = 0; i < start.size(); ++i) EXPECT_NEAR(back[i], start[i], 1e-4) << i;

  const CudaOptimizeOptions options = SearchOptions(WFSOLVE_OPTIMIZE_FIXED_STEP, 3, 40.0, 5.0);
  CudaOptimizeResult result{};
  EXPECT_FPU_KEPT(ok = c.Optimize(options, result));
  ASSERT_TRUE(ok) << c.ErrorText();
  EXPECT_EQ(result.size, 144);
  EXPECT_EQ(result.ok, 1);
  EXPECT_GE(result.iterations, 1);
  EXPECT_LE(result.iterations, 3);
  EXPECT_GE(result.evaluations, 1);
  EXPECT_GT(result.initial_sse, 0.0);
  // Equality is allowed: a search that finds nothing better has to keep its starting point.
  EXPECT_LE(result.final_sse, result.initial_sse);
  EXPECT_NEAR(result.initial_sse, result.initial_sse_intra + result.initial_sse_extra, 1e-9 * result.initial_sse);
  EXPECT_NEAR(result.final_sse, result.final_sse_intra + result.final_sse_extra, 1e-9 * result.initial_sse);

  // The search moves the wavefront by a multiple of the one mode, on the active
  // pixels only.
  ASSERT_TRUE(c.GetWavefront(back)) << c.ErrorText();
  double step = 0;
  for (size_t k = 0; k < xs.size(); ++k) {
    const size_t i = size_t(ys[k] * p.width + xs[k]);
    // Takes the step from the outer columns, where the mode is about 1.342 in size. Dividing by
    // the small inner values would enlarge the rounding error.
    if (std::fabs(tilt[k]) > 1) step = (back[i] - start[i]) / tilt[k];
  }
  for (size_t i = 0; i < start.size(); ++i) {
    const int x = int(i) % p.width, y = int(i) / p.width;
    const bool active = x >= 1 && x < 5 && y >= 1 && y < 5;
    // Pixels outside the inner 4 x 4 must keep their starting value, so any spill of the mode over
    // the edge fails here.
    const double expected = start[i] + (active ? step * (x - 2.5) / 1.118 : 0.0);
    EXPECT_NEAR(back[i], expected, 1e-3 + 1e-5 * std::fabs(step)) << i;
  }
  // The flag must agree with the two sums. A gain of less than about one part in 1e9 counts as no
  // improvement.
  EXPECT_EQ(result.improved != 0, result.final_sse < result.initial_sse * 0.999999999);

  double contextMiB = 0, fftMiB = 0;
  EXPECT_TRUE(c.GetContextMemory(contextMiB, fftMiB));
  EXPECT_GT(contextMiB, 0.0);
  EXPECT_GE(fftMiB, 0.0);
  c.DestroyContext();
  EXPECT_FALSE(c.HasContext());
  // The memory question must fail once the context is gone, although the library itself was
  // loaded.
  EXPECT_FALSE(c.GetContextMemory(contextMiB, fftMiB));
}

}  // namespace
