// The host side of the red-black SOR shared by both solver libraries: checks, problem
// arrays, the connectivity test, the schedule and stop rule, the statistics, the call
// sequence around a device, the per-pixel kernel math; and wfsolve_cuda.so's solve on a
// machine without a CUDA device.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "gpu/core/RoddierSorHost.h"
#include "gpu/core/SorKernelMath.h"
#include "tests/gpu/GpuTestSupport.h"
#include "wfsolve_api.h"

namespace {

// Checks the host steps one by one on rasters small enough to work out by hand, then the whole
// call sequence with FakeDevice in place of a GPU, and at the end the exported solve of a loaded
// library. Tests of a request start from Inputs, whose Args() gives a usable 4 x 3 request
// pointing into the object, and change what they need. Outputs are filled beforehand with values
// the solve is not expected to return, so untouched, zeroed and written results can be told apart.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The arrays have 12 entries for 4 x 3 pixels, all in the mask. Args() hands out pointers into
// this object, so the object must outlive the arguments and its vectors must not be reallocated
// after the call.
struct Inputs {
  std::vector<double> source = std::vector<double>(12, 1.0);
  std::vector<uint8_t> mask = std::vector<uint8_t>(12, 1);
  std::vector<double> out = std::vector<double>(12, -5.0);
  int iterations = -3;
  double change = -3;
  SorArguments Args() {
    SorArguments a;
    a.width = 4;
    a.height = 3;
    a.source = source.data();
    a.mask = mask.data();
    a.rhs_scale = 2.0;
    a.max_iterations = 10;
    a.omega = 1.5;
    a.tolerance = 0;
    a.check_interval = 5;
    a.wavefront_out = out.data();
    a.iterations_out = &iterations;
    a.change_out = &change;
    return a;
  }
};

TEST(SorHostChecks, DimensionsAndPointers) {
  Inputs in;
  struct Row {
    const char* what;
    void (*edit)(SorArguments&);
    bool refused;
  };
  const Row rows[] = {
      {"usable", [](SorArguments&) {}, false},
      {"width 0", [](SorArguments& a) { a.width = 0; }, true},
      {"height 0", [](SorArguments& a) { a.height = 0; }, true},
      {"largest raster",
       [](SorArguments& a) {
         // 2147483391 is the largest 32-bit int minus 256. The arrays of 12 entries do for this
         // row because the check does not read pixels.
         a.width = 2147483391;
         a.height = 1;
       },
       false},
      {"one pixel more",
       [](SorArguments& a) {
         a.width = 2147483392;
         a.height = 1;
       },
       true},
      {"product beyond int",
       [](SorArguments& a) {
         // 65536 x 65536 is 2^32, which becomes 0 when cut to 32 bits, so the limit cannot be
         // tested on a 32-bit product.
         a.width = 65536;
         a.height = 65536;
       },
       true},
      {"null source", [](SorArguments& a) { a.source = nullptr; }, true},
      {"null mask", [](SorArguments& a) { a.mask = nullptr; }, true},
      {"null wavefront", [](SorArguments& a) { a.wavefront_out = nullptr; }, true},
      {"null iterations", [](SorArguments& a) { a.iterations_out = nullptr; }, true},
      {"null change", [](SorArguments& a) { a.change_out = nullptr; }, true},
  };
  for (const Row& r : rows) {
    SorArguments a = in.Args();
    r.edit(a);
    const char* text = CheckSorDimensions(a);
    EXPECT_EQ(text != nullptr, r.refused) << r.what;
    if (text) {
      EXPECT_STREQ(text, "Invalid dimensions or null pointer");
    }
  }
}

TEST(SorHostChecks, ParametersAndClamps) {
  Inputs in;
  struct Row {
    double scale, omega, tolerance;
    int interval;
    bool refused;
  };
  // A negative tolerance is refused, but -0.0 compares equal to 0 and passes. Omega 99 passes too,
  // because a finite omega is clamped later; NaN has no place in the clamping range and is refused
  // here.
  const Row rows[] = {{1, 1.5, 0, 1, false},   {kInf, 1.5, 0, 1, true},   {1, kNaN, 0, 1, true},
                      {1, 1.5, kNaN, 1, true}, {1, 1.5, -1e-12, 1, true}, {1, 1.5, -0.0, 1, false},
                      {1, 1.5, kInf, 1, true}, {1, 1.5, 0, 0, true},      {1, 99.0, 0, 1, false}};
  for (const Row& r : rows) {
    SorArguments a = in.Args();
    a.rhs_scale = r.scale;
    a.omega = r.omega;
    a.tolerance = r.tolerance;
    a.check_interval = r.interval;
    const char* text = CheckSorParameters(a);
    EXPECT_EQ(text != nullptr, r.refused) << r.scale << " " << r.omega << " " << r.tolerance << " " << r.interval;
    if (text) {
      EXPECT_STREQ(text, "Invalid SOR parameters");
    }
  }
  EXPECT_EQ(ClampSorIterations(0), 1);
  EXPECT_EQ(ClampSorIterations(-7), 1);
  EXPECT_EQ(ClampSorIterations(300), 300);
  EXPECT_EQ(ClampSorOmega(2.5), 1.95);
  EXPECT_EQ(ClampSorOmega(2.0), 1.95);
  EXPECT_EQ(ClampSorOmega(0.5), 1.0);
  EXPECT_EQ(ClampSorOmega(1.3), 1.3);
}

TEST(SorHostProblem, RightHandSideMaskWordsAndCount) {
  Inputs in;
  // Any non-zero byte belongs to the mask, so 7 and 255 count and become 1 in mask_words. That
  // gives pixels 1, 2, 5, 6 and 10: m = 5 and first = 1.
  in.mask = {0, 1, 1, 0, 0, 1, 7, 0, 0, 0, 255, 0};
  in.source = {kNaN, 1, 2, kInf, 9, 3, 4, 9, 9, 9, 5, 9};  // non-finite values off the mask are never used
  SorProblem p;
  BuildSorProblem(in.Args(), true, p);
  EXPECT_EQ(p.n, 12);
  EXPECT_EQ(p.m, 5);
  EXPECT_EQ(p.first, 1);
  EXPECT_EQ(p.rhs, (std::vector<double>{0, 2, 4, 0, 0, 6, 8, 0, 0, 0, 10, 0}));
  EXPECT_EQ(p.mask_words, (std::vector<uint32_t>{0, 1, 1, 0, 0, 1, 1, 0, 0, 0, 1, 0}));
  SorProblem q;
  BuildSorProblem(in.Args(), false, q);
  EXPECT_TRUE(q.mask_words.empty());

  struct Bad {
    double value, scale;
  };
  // In the third case both factors are finite and their product 1e600 overflows, so the scaled
  // value has to be tested, not the source alone.
  for (const Bad& b : {Bad{kNaN, 1}, Bad{kInf, 1}, Bad{1e300, 1e300}}) {
    Inputs bad;
    bad.source[6] = b.value;
    SorArguments a = bad.Args();
    a.rhs_scale = b.scale;
    try {
      BuildSorProblem(a, true, p);
      ADD_FAILURE() << "accepted " << b.value;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Non-finite source");
    }
  }
  Inputs empty;
  empty.mask.assign(12, 0);
  try {
    BuildSorProblem(empty.Args(), true, p);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Empty mask");
  }
}

bool Connected(int width, int height, const std::vector<uint8_t>& mask) {
  int64_t m = 0, first = -1;
  for (size_t i = 0; i < mask.size(); ++i)
    if (mask[i]) {
      if (first < 0) first = int64_t(i);
      ++m;
    }
  return SorMaskIsConnected(width, height, mask.data(), first, m);
}

TEST(SorHostConnectivity, FourNeighboursOnly) {
  // 4 x 3 rasters, row by row.
  EXPECT_TRUE(Connected(4, 3, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}));
  EXPECT_TRUE(Connected(4, 3, {0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0}));
  EXPECT_FALSE(Connected(4, 3, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}));  // corners touch
  EXPECT_FALSE(Connected(4, 3, {0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0}));  // row wrap is no neighbour
  EXPECT_TRUE(Connected(4, 3, {1, 0, 0, 1, 1, 0, 0, 1, 1, 1, 1, 1}));   // U shape along the border
  EXPECT_FALSE(Connected(4, 3, {1, 1, 0, 1, 1, 1, 0, 1, 1, 1, 0, 1}));  // a column of gaps
  EXPECT_TRUE(Connected(1, 5, {1, 1, 1, 1, 1}));
  EXPECT_FALSE(Connected(5, 1, {1, 1, 0, 1, 1}));
  // A spiral: connected only through a long path.
  const int w = 7;
  const std::vector<uint8_t> spiral = {1, 1, 1, 1, 1, 1, 1,  //
                                       0, 0, 0, 0, 0, 0, 1,  //
                                       1, 1, 1, 1, 1, 0, 1,  //
                                       1, 0, 0, 0, 1, 0, 1,  //
                                       1, 0, 1, 1, 1, 0, 1,  //
                                       1, 0, 0, 0, 0, 0, 1,  //
                                       1, 1, 1, 1, 1, 1, 1};
  EXPECT_TRUE(Connected(w, 7, spiral));
  std::vector<uint8_t> cut = spiral;
  // Index 25 is row 3, column 4, the single link to the inner end of the spiral; without it three
  // pixels in row 4 are cut off.
  cut[3 * w + 4] = 0;
  EXPECT_FALSE(Connected(w, 7, cut));
}

TEST(SorHostSchedule, ChecksAndCommandBuffers) {
  // A check falls on each multiple of the interval and on the last iteration, so 7 is one when the
  // maximum is 7.
  EXPECT_TRUE(IsSorCheckIteration(25, 25, 100));
  EXPECT_FALSE(IsSorCheckIteration(26, 25, 100));
  EXPECT_TRUE(IsSorCheckIteration(7, 25, 7));
  EXPECT_TRUE(IsSorCheckIteration(1, 1, 5));
  EXPECT_EQ(SorNextCheck(1, 25, 100), 25);
  EXPECT_EQ(SorNextCheck(25, 25, 100), 25);
  EXPECT_EQ(SorNextCheck(26, 25, 60), 50);
  EXPECT_EQ(SorNextCheck(51, 25, 60), 60);
  EXPECT_EQ(SorNextCheck(1, 1000, 10), 10);
  // Rounding up through i + interval - 1 would exceed the int range here.
  EXPECT_EQ(SorNextCheck(2147483000, 2147483647, 2147483647), 2147483647);
  struct Plan {
    int max, interval;
    std::vector<int> sizes;
  };
  // A batch ends at a check or after 128 iterations, whichever comes first: with a check each 130
  // iterations, 260 split into 128, 2, 128, 2.
  const Plan plans[] = {{300, 300, {128, 128, 44}},
                        {300, 25, std::vector<int>(12, 25)},
                        {1, 1, {1}},
                        {129, 1000, {128, 1}},
                        {260, 130, {128, 2, 128, 2}}};
  for (const Plan& plan : plans) {
    std::vector<int> sizes;
    for (int i = 1; i <= plan.max;) {
      const int last = SorBatchLast(i, plan.interval, plan.max);
      sizes.push_back(last - i + 1);
      i = last + 1;
    }
    EXPECT_EQ(sizes, plan.sizes) << plan.max << "/" << plan.interval;
  }
}

TEST(SorHostSchedule, StopRuleNeedsTwoChecksInARow) {
  struct Run {
    double tolerance;
    std::vector<double> changes;  // at 25, 50, 75, 100
    int stop;                     // iteration where the loop ends, 0 = runs to the end
  };
  // The first run is below the tolerance at 25 and 50 and stops at 50. In the second, the 1 at 50
  // resets the count, and the pair at 75 and 100 ends on the last iteration. A change equal to the
  // tolerance does not count as below it, and tolerance 0 turns the rule off.
  const Run runs[] = {
      {1e-3, {1e-4, 1e-4, 1, 1}, 50}, {1e-3, {1e-4, 1, 1e-4, 1e-4}, 0},
      {1e-3, {1e-4, 1, 1e-4, 1}, 0},  {1e-3, {1, 1, 1e-4, 1e-4}, 0},  // the last check never stops
      {0.0, {0, 0, 0, 0}, 0},         {1e-3, {1e-3, 1e-3, 1e-3, 1e-3}, 0},
  };
  for (const Run& r : runs) {
    // The rule remembers the previous check, so each run needs a new one.
    SorStopRule rule(r.tolerance, 100);
    int stopped = 0;
    for (int k = 0; k < 4 && !stopped; ++k)
      if (rule.StopAfterCheck(25 * (k + 1), r.changes[size_t(k)])) stopped = 25 * (k + 1);
    EXPECT_EQ(stopped, r.stop) << r.tolerance << " " << r.changes[1];
  }
}

TEST(SorHostStatistics, MeanAndRelativeChange) {
  // Two blocks over w = {1, 2, 3, 6}: mean 3, variance (1+4+9+36)/4 - 9 = 3.5; squared
  // changes summing to 0.14: change = sqrt(0.035 / 3.5) = 0.1.
  const double partials[6] = {3, 5, 0.04, 9, 45, 0.10};
  const SorCheckStatistics s = SorStatisticsFromPartials(partials, 2, 4);
  EXPECT_DOUBLE_EQ(s.mean, 3.0);
  EXPECT_NEAR(s.change, 0.1, 1e-15);
  const double flat[3] = {8, 16, 0.5};  // w = 2 everywhere: variance 0
  EXPECT_EQ(SorStatisticsFromPartials(flat, 1, 4).change, 0.0);
  // Spoils one sum of the second block at a time, so a test of the first block alone would not
  // pass.
  for (int k = 0; k < 3; ++k) {
    double bad[6] = {3, 5, 0.04, 9, 45, 0.10};
    bad[3 + k] = k == 1 ? kInf : kNaN;
    try {
      SorStatisticsFromPartials(bad, 2, 4);
      ADD_FAILURE() << k;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Non-finite SOR statistics");
    }
  }
  // Finite sums whose quotient overflows.
  const double huge[3] = {0, 1e-300, 1e300};
  try {
    SorStatisticsFromPartials(huge, 1, 1);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Invalid relative change");
  }
}

TEST(SorHostGrid, DispatchLimits) {
  // A group covers 64 columns and 8 rows, rounded up: 65 x 9 needs two groups each way.
  EXPECT_EQ(SorSweepGridOf(1, 1).x, 1);
  EXPECT_EQ(SorSweepGridOf(64, 8).x, 1);
  EXPECT_EQ(SorSweepGridOf(65, 9).x, 2);
  EXPECT_EQ(SorSweepGridOf(65, 9).y, 2);
  EXPECT_EQ(CheckSorSweepGrid(100, 65535 * 8, 65535, 65535), nullptr);
  EXPECT_STREQ(CheckSorSweepGrid(100, 65535 * 8 + 1, 65535, 65535), kSorGridTooLarge);
  EXPECT_STREQ(CheckSorSweepGrid(65535 * 64 + 1, 1, 65535, 65535), kSorGridTooLarge);
}

// A device that answers as told and records what it was asked.
class FakeDevice : public SorDevice {
 public:
  int discover_throws = 0;  // 1: runtime_error, 2: an int
  // Set to 0 it makes even a 4 x 3 raster, which needs one group, too large.
  int64_t max_y = 65535;
  bool bad_result = false;
  bool ran = false;
  void Discover() override {
    if (discover_throws == 1) throw std::runtime_error("Discover CUDA: no driver");
    // An int is not a std::exception, so this reaches the handler for unknown exceptions.
    if (discover_throws == 2) throw 42;
  }
  bool WantsMaskWords() const override { return true; }
  int64_t MaxGroupsX() const override { return 65535; }
  int64_t MaxGroupsY() const override { return max_y; }
  std::string ChooseDriver() override { return "Fake Red-Black SOR"; }
  void Run(const SorProblem& p, SorSolution& out) override {
    ran = true;
    out.w.assign(size_t(p.n), 0.5);
    // A NaN at a masked pixel, which the host has to find after Run returns.
    if (bad_result) out.w[3] = kNaN;
    out.iterations = p.max_iterations;
    out.change = 0.25;
  }
};

TEST(SorHostSolve, MessagesOutputsAndFailures) {
  Inputs in;
  char message[64];
  FakeDevice ok;
  EXPECT_EQ(RunRoddierSorSolve(ok, in.Args(), message, sizeof message), 1);
  EXPECT_STREQ(message, "Fake Red-Black SOR");
  EXPECT_EQ(in.iterations, 10);
  EXPECT_EQ(in.change, 0.25);
  EXPECT_EQ(in.out, std::vector<double>(12, 0.5));

  struct Failure {
    const char* what;
    int discover;
    int64_t max_y;
    bool bad;
    int height;
    const char* text;
  };
  // The last row is wrong in two ways, height 0 and a failing discovery; the text about dimensions
  // shows that the arguments are checked first.
  const Failure failures[] = {
      {"discovery", 1, 65535, false, 3, "Discover CUDA: no driver"},
      {"foreign exception", 2, 65535, false, 3, "Unknown SOR exception"},
      {"grid", 0, 0, false, 3, kSorGridTooLarge},
      {"result", 0, 65535, true, 3, "Non-finite wavefront"},
      {"dimensions before discovery", 1, 65535, false, 0, "Invalid dimensions or null pointer"},
  };
  for (const Failure& f : failures) {
    Inputs fresh;
    FakeDevice d;
    d.discover_throws = f.discover;
    d.max_y = f.max_y;
    d.bad_result = f.bad;
    SorArguments a = fresh.Args();
    a.height = f.height;
    std::memset(message, 'x', sizeof message);
    EXPECT_EQ(RunRoddierSorSolve(d, a, message, sizeof message), 0) << f.what;
    EXPECT_STREQ(message, f.text) << f.what;
    // Iterations and change go from -3 to 0 on a failure, while the wavefront keeps its -5, even
    // in the row where the device did deliver a result.
    EXPECT_EQ(fresh.iterations, 0) << f.what;
    EXPECT_EQ(fresh.change, 0) << f.what;
    EXPECT_EQ(fresh.out, std::vector<double>(12, -5.0)) << f.what;
    if (f.max_y == 0) {
      EXPECT_FALSE(d.ran) << "no device work for a grid beyond the limit";
    }
  }
  // Truncation: message_len - 1 characters and the terminator; nothing without a buffer.
  FakeDevice d;
  std::memset(message, 'x', sizeof message);
  EXPECT_EQ(RunRoddierSorSolve(d, in.Args(), message, 5), 1);
  EXPECT_STREQ(message, "Fake");
  std::memset(message, 'x', sizeof message);
  RunRoddierSorSolve(d, in.Args(), message, 1);
  EXPECT_EQ(message[0], '\0');
  EXPECT_EQ(message[1], 'x');
  std::memset(message, 'x', sizeof message);
  RunRoddierSorSolve(d, in.Args(), message, 0);
  EXPECT_EQ(message[0], 'x');
  // A null buffer is no error, whatever length is given: the solve still succeeds.
  EXPECT_EQ(RunRoddierSorSolve(d, in.Args(), nullptr, 100), 1);
  // Disconnected masks are refused before the device runs.
  Inputs split;
  split.mask = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  FakeDevice never;
  EXPECT_EQ(RunRoddierSorSolve(never, split.Args(), message, sizeof message), 0);
  EXPECT_STREQ(message, "Disconnected mask: use CPU SOR");
  EXPECT_FALSE(never.ran);
}

TEST(SorKernelMath, RelaxedValuesAndDivision) {
  // s = 4, b = 1, n = 3: q = 1; old 0 with omega 1.5 gives 1.5.
  EXPECT_EQ(sor_relaxed_fused(0.0, 4.0, 3, 1.0, 1.5), 1.5);
  EXPECT_EQ(sor_relaxed_separate(0.0, 4.0, 3, 1.0, 1.5), 1.5);
  EXPECT_EQ(sor_relaxed_fused(0.75, 9.0, 0, 1.0, 1.5), 0.75);
  EXPECT_EQ(sor_relaxed_separate(0.75f, 9.0f, 0, 1.0f, 1.5f), 0.75f);
  std::mt19937 gen(5);
  std::uniform_real_distribution<double> u(-10, 10);
  // The divisor is a neighbour count, 1 to 4, and the result must equal the correctly rounded
  // quotient bit for bit in both precisions. The fixed seed repeats the same values in each run.
  for (int k = 0; k < 2000; ++k) {
    const double a = u(gen);
    for (int d = 1; d <= 4; ++d) {
      EXPECT_EQ(sor_div_rn(a, double(d)), a / d);
      const float af = float(a);
      EXPECT_EQ(sor_div_rn(af, float(d)), af / float(d));
    }
  }
  // Columns of the two colours: red where x + y is even.
  EXPECT_EQ(sor_column(0, 0, 0), 0);
  EXPECT_EQ(sor_column(0, 0, 1), 1);
  EXPECT_EQ(sor_column(3, 1, 0), 7);
  EXPECT_EQ(sor_column(3, 1, 1), 6);
  // Neighbours: only mask pixels inside the raster count.
  const double w[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  const uint8_t mask[9] = {1, 1, 0, 1, 1, 1, 0, 1, 1};
  SorNeighbourSum<double> c = sor_neighbours(w, mask, 1, 1, 3, 3);
  EXPECT_EQ(c.n, 4);
  EXPECT_EQ(c.s, 4 + 6 + 2 + 8);
  c = sor_neighbours(w, mask, 0, 0, 3, 3);
  EXPECT_EQ(c.n, 2);
  EXPECT_EQ(c.s, 2 + 4);
  c = sor_neighbours(w, mask, 2, 1, 3, 3);
  EXPECT_EQ(c.n, 2);  // above is outside the mask, right is outside the raster
  EXPECT_EQ(c.s, 5 + 9);
}

TEST(SorKernelMath, FloatPairSumsKeepDoubleAccuracy) {
  std::mt19937 gen(11);
  std::uniform_real_distribution<float> u(-1.0f, 3.0f);
  FF pair = sor_acc_zero<FF>(), pair_sq = sor_acc_zero<FF>();
  // The values average 1, so the sum reaches about 200000, where neighbouring floats are 1/64
  // apart; each addition to a single float rounds to that step.
  float naive = 0;
  long double exact = 0, exact_sq = 0;
  for (int k = 0; k < 200000; ++k) {
    const float x = u(gen);
    sor_acc_add(pair, x);
    sor_acc_add_sq(pair_sq, x);
    sor_acc_add(naive, x);
    exact += x;
    exact_sq += (long double)x * x;
  }
  EXPECT_LT(std::fabs(sor_acc_value(pair) - double(exact)), 1e-9 * double(exact));
  EXPECT_LT(std::fabs(sor_acc_value(pair_sq) - double(exact_sq)), 1e-9 * double(exact_sq));
  EXPECT_GT(std::fabs(double(naive) - double(exact)), 1e-6 * double(exact));  // what the pairs avoid
  FF a = sor_acc_zero<FF>(), b = sor_acc_zero<FF>();
  sor_acc_add(a, 1.0f);
  // Half the float step above 1 is about 6e-8, so a single float would drop 1e-8; the pair keeps
  // it in its second part.
  sor_acc_add(a, 1e-8f);
  sor_acc_add(b, 3.0f);
  sor_acc_combine(a, b);
  EXPECT_NEAR(sor_acc_value(a), 4.0 + double(1e-8f), 1e-15);
}

// ---------------------------------------------------------------- wfsolve_cuda.so

TEST(CudaSorExports, StepsBeforeDiscoveryThenDiscovery) {
  const std::string path = BuiltLibrary("wfsolve_cuda.so");
  if (path.empty()) GTEST_SKIP() << "wfsolve_cuda.so was not built";
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << dlerror();
  auto abi = reinterpret_cast<PFN_roddier_sor_abi>(dlsym(h, "roddier_sor_abi"));
  auto solve = reinterpret_cast<PFN_roddier_sor_solve>(dlsym(h, "roddier_sor_solve"));
  ASSERT_NE(abi, nullptr);
  ASSERT_NE(solve, nullptr);
  EXPECT_EQ(abi(), 1);
  std::vector<double> source(12, 1.0), w(12, -1.0);
  std::vector<uint8_t> mask(12, 1);
  int it = 9;
  double ch = 9;
  char msg[256];
  // Refills the message and both outputs before each call, so that leftovers of the previous one
  // cannot pass for an answer. The arrays fit width 4 with the fixed height of 3.
  auto call = [&](int width, double omega, int interval) {
    std::memset(msg, 'x', sizeof msg);
    it = 9;
    ch = 9;
    return solve(width, 3, source.data(), mask.data(), 1.0, 10, omega, 0.0, interval, w.data(), &it, &ch, msg,
                 sizeof msg);
  };
  // These three refusals give the same text on any machine, because the arguments are checked
  // before a device is looked for.
  EXPECT_EQ(call(0, 1.5, 5), 0);
  EXPECT_STREQ(msg, "Invalid dimensions or null pointer");
  EXPECT_EQ(call(4, kNaN, 5), 0);
  EXPECT_STREQ(msg, "Invalid SOR parameters");
  EXPECT_EQ(call(4, 1.5, 0), 0);
  EXPECT_STREQ(msg, "Invalid SOR parameters");
  const int r = call(4, 1.5, 5);
  // With a device the solve succeeds and the outcome tested below cannot occur; the argument
  // checks above have run by then.
  if (r == 1) GTEST_SKIP() << "this machine has a CUDA device: " << msg;
  EXPECT_TRUE(std::strncmp(msg, "Discover CUDA: ", 15) == 0 || std::strcmp(msg, "No CUDA device") == 0) << msg;
  EXPECT_GT(std::strlen(msg), 15u) << msg;
  // As in the test with the fake device, a failure zeroes the two scalars and leaves the wavefront
  // alone.
  EXPECT_EQ(it, 0);
  EXPECT_EQ(ch, 0);
  EXPECT_EQ(w[0], -1.0);
}

}  // namespace
