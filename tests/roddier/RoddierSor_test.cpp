/*
 * Tests the SOR solver of the Neumann Poisson problem on a pupil mask against a manufactured
 * solution, a plain reference implementation and figures worked by hand. SolveSor chooses the
 * relaxation factor, uses the GPU routine if it can and otherwise the CPU solver, and leaves a
 * record of the solve. The tests read that record from the last argument and through process-wide
 * getters. The switches for GPU, relaxation and stop tolerance are process-wide too, so the
 * fixture saves them before a test and puts them back after it. GPU results and failures come from
 * fake routines set through SetGpuSorForTesting.
 */
#include "roddier/RoddierSor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <stdexcept>
#include <thread>

#include "imaging/StopRequest.h"
#include "roddier/RoddierCore.h"
#include "roddier/RoddierProfiler.h"
#include "roddier/RoddierSorGpu.h"
#include "tests/roddier/SorReference.h"
#include "tests/support/TestRun.h"

namespace {

// Keeps the process-wide SOR switches of one test from leaking into the next.
class SorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    useGpu_ = SORUseGPU();
    auto_ = SOROmegaAuto();
    autoMax_ = SOROmegaAutoMax();
    override_ = SOROmegaOverride();
    tol_ = SORStopTolerance();
    // With tolerance 0 there is no early stop, so a test sees exactly the sweeps it asked for
    // unless it sets a tolerance of its own.
    SetSORStopTolerance(0);
  }
  void TearDown() override {
    SetSORUseGPU(useGpu_);
    SetSOROmegaAuto(auto_);
    SetSOROmegaAutoMax(autoMax_);
    SetSOROmegaOverride(override_);
    SetSORStopTolerance(tol_);
    // Null pointers replace the fake GPU routine and its name, so a fake set by one test does not
    // serve the next.
    SetGpuSorForTesting(nullptr, nullptr);
  }
  bool useGpu_, auto_;
  double autoMax_, override_, tol_;
};

// The discrete operator of the solver: sum over in-mask 4-neighbours of
// (w(q) - w(p)).
TDoubleImage NeumannLaplacian(const TDoubleImage& w, const TByteMask& mask) {
  const int W = mask.Width(), H = mask.Height();
  TDoubleImage out(W, H, 0.0);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      if (!mask[y][x]) continue;
      const int dx[4] = {-1, 1, 0, 0}, dy[4] = {0, 0, -1, 1};
      double s = 0;
      for (int q = 0; q < 4; ++q) {
        const int xx = x + dx[q], yy = y + dy[q];
        // The bounds are tested before the mask is indexed. A neighbour outside the image or the
        // mask contributes nothing, which is the zero-flux edge condition. Each neighbouring pair
        // adds d to one pixel and -d to the other, so the result sums to zero over the mask up to
        // rounding.
        if (xx >= 0 && yy >= 0 && xx < W && yy < H && mask[yy][xx]) s += w[yy][xx] - w[y][x];
      }
      out[y][x] = s;
    }
  return out;
}

double MaskMean(const TDoubleImage& w, const TByteMask& mask) {
  // A Neumann solution is fixed only up to a constant, so the tests use this mean to compare maps
  // and to see that the solver centred its result. An empty mask gives 0 instead of 0 / 0.
  double s = 0, n = 0;
  for (int y = 0; y < mask.Height(); ++y)
    for (int x = 0; x < mask.Width(); ++x)
      if (mask[y][x]) {
        s += w[y][x];
        n += 1;
      }
  return n > 0 ? s / n : 0;
}

// A deterministic pseudo-random source (no library generator, so the numbers
// are the same everywhere).
TDoubleImage NoisySource(const TByteMask& mask, unsigned seed) {
  TDoubleImage s(mask.Width(), mask.Height(), 0.0);
  unsigned v = seed;
  for (int y = 0; y < mask.Height(); ++y)
    for (int x = 0; x < mask.Width(); ++x) {
      // Unsigned overflow wraps by definition, and the generator relies on it. The state advances
      // at every pixel, also outside the mask, so a value depends on the seed and the row-major
      // position and not on the mask's shape.
      v = v * 1664525u + 1013904223u;
      // With a 32-bit unsigned, v >> 8 keeps 24 bits, and 16777216 is 2^24. The quotient lies in
      // [0, 1) and the source in [-0.5, 0.5). Its mean is near zero but not exactly zero.
      if (mask[y][x]) s[y][x] = (v >> 8) / 16777216.0 - 0.5;
    }
  return s;
}

// The source comes from applying the discrete operator itself to a known map, so that map less its
// mean is the exact discrete solution. No discretisation error enters, and the bound 1e-8 measures
// convergence alone.
TEST_F(SorTest, SolvesAManufacturedNeumannPoissonProblemToHighAccuracy) {
  const TByteMask mask = BuildPupilMask(64, 64, 31.5, 31.5, 30, 8);
  TDoubleImage truth(64, 64, 0.0);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) {
      const double u = (x - 31.5) / 30, v = (y - 31.5) / 30;
      truth[y][x] = 40 * (u * u - v * v) + 25 * u * v * v + 10 * std::sin(3 * u);
    }
  const double scale = -2.35;
  TDoubleImage source = NeumannLaplacian(truth, mask);
  // The solver multiplies the source by the scale. Dividing here makes the scaled right-hand side
  // equal to the Laplacian of truth.
  for (double& s : source.Flat()) s /= scale;
  TDoubleImage w;
  TSorSolveInfo info;
  SetSORUseGPU(false);
  SolveSor(source, mask, scale, 6000, 1.65, w, &info);
  const double mean = MaskMean(truth, mask);
  double worst = 0, rms = 0, n = 0;
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x)
      if (mask[y][x]) {
        const double t = truth[y][x] - mean;
        worst = std::max(worst, std::fabs(w[y][x] - t));
        rms += t * t;
        n += 1;
      } else {
        // Pixels outside the mask must be exactly zero, not merely small.
        EXPECT_EQ(w[y][x], 0.0);
      }
  rms = std::sqrt(rms / n);
  EXPECT_LT(worst / rms, 1e-8);
  EXPECT_LT(info.Residual, 1e-8);
  EXPECT_NEAR(info.SourceMean, 0.0, 1e-9);  // a Laplacian sums to zero
  EXPECT_EQ(info.MethodText, "CPU lexicographic SOR");
  EXPECT_EQ(info.Status.FallbackReason, "SORUseGPU=False");
  EXPECT_EQ(info.Status.Iterations, 6000);
}

TEST_F(SorTest, FastSolverEqualsThePlainFormulaToRounding) {
  // An annulus with a notch and an isolated pixel: runs of every shape.
  TByteMask mask = BuildPupilMask(80, 70, 40, 34, 30, 9);
  // Row 5 lies 29 above the centre, where the disc's half-width is sqrt(900 - 841) = 7.68, so it
  // spans x = 33 to 47. Clearing 38 to 42 splits it into two runs of five pixels.
  for (int x = 38; x < 43; ++x) mask[5][x] = 0;
  mask[2][2] = 1;  // isolated: never updated
  const TDoubleImage source = NoisySource(mask, 7);
  for (double omega : {1.0, 1.7, 1.95}) {
    for (int its : {1, 37, 400}) {
      TDoubleImage fast, slow;
      TSorStatus st, ref;
      SolveSorCpu(source, mask, 1.3, its, omega, fast, &st);
      ReferenceSorSolve(source, mask, 1.3, its, omega, 0, slow, ref);
      double big = 0, diff = 0;
      for (std::size_t i = 0; i < fast.Size(); ++i) {
        // The difference is judged against the largest reference value, because the size of the
        // solution changes with the number of sweeps and with omega.
        big = std::max(big, std::fabs(slow.Data()[i]));
        diff = std::max(diff, std::fabs(fast.Data()[i] - slow.Data()[i]));
      }
      EXPECT_LE(diff, 1e-11 * big) << "omega " << omega << " sweeps " << its;
      EXPECT_EQ(st.Iterations, ref.Iterations);
      EXPECT_NEAR(st.RelativeChange, ref.RelativeChange, 1e-9 * ref.RelativeChange + 1e-15);
    }
  }
  TDoubleImage w;
  SolveSorCpu(source, mask, 1.3, 50, 1.7, w);
  EXPECT_NEAR(MaskMean(w, mask), 0.0, 1e-12);
  // A checkerboard has no pixel with an in-mask neighbour: nothing moves.
  TByteMask board(12, 12, 0);
  // The four neighbours of a pixel have the opposite parity of x + y, so each set pixel has only
  // clear ones beside it.
  for (int y = 0; y < 12; ++y)
    for (int x = 0; x < 12; ++x) board[y][x] = static_cast<unsigned char>((x + y) % 2);
  SolveSorCpu(NoisySource(board, 3), board, 1, 30, 1.7, w);
  for (double v : w.Flat()) EXPECT_EQ(v, 0.0);
}

TEST_F(SorTest, OptimalOmegaTable) {
  // The optimal factor rises with the pixel count and stays below 2. Under 16 pixels the function
  // returns 1, which is plain Gauss-Seidel; 15 and 16 test the two sides of that limit.
  EXPECT_NEAR(OptimalSorOmega(31416), 1.9743, 5e-5);
  EXPECT_NEAR(OptimalSorOmega(1000), 1.8641, 5e-5);
  EXPECT_EQ(OptimalSorOmega(15), 1.0);
  EXPECT_EQ(OptimalSorOmega(0), 1.0);
  EXPECT_GT(OptimalSorOmega(16), 1.0);
}

TEST_F(SorTest, DriverChoosesOmegaFromTheMaskAndTheOverride) {
  SetSORUseGPU(false);
  TDoubleImage w;
  TSorSolveInfo info;
  // 31 417 px disc: automatic omega capped at 1.95.
  const TByteMask big = BuildPupilMask(210, 210, 104.5, 104.5, 100, 0);
  // A zero source and a single sweep are enough, since only the chosen factor is read. The optimum
  // for this size is about 1.974, above the cap.
  SolveSor(TDoubleImage(210, 210, 0.0), big, 1, 1, 1.65, w, &info);
  EXPECT_DOUBLE_EQ(info.OmegaUsed, 1.95);
  // 13 px: the optimal value 1 is below the requested 1.65, which is kept.
  const TByteMask tiny = BuildPupilMask(9, 9, 4, 4, 2, 0);
  // Guards the premise of the case: with 16 pixels or more the optimal value would no longer be 1.
  ASSERT_LT(MaskPixelCount(tiny), 16);
  SolveSor(TDoubleImage(9, 9, 0.0), tiny, 1, 1, 1.65, w, &info);
  EXPECT_DOUBLE_EQ(info.OmegaUsed, 1.65);
  // With the automatic choice off, the requested 1.65 must come through unchanged even on the
  // large disc. It stays off below, so the override is seen to work without it.
  SetSOROmegaAuto(false);
  SolveSor(TDoubleImage(210, 210, 0.0), big, 1, 1, 1.65, w, &info);
  EXPECT_DOUBLE_EQ(info.OmegaUsed, 1.65);
  EXPECT_DOUBLE_EQ(SOROmegaUsed(), 1.65);

  // An override of 2.5 is limited to 1.995, and the CPU solver runs with it.
  SetSOROmegaOverride(2.5);
  const TByteMask mask = BuildPupilMask(40, 40, 19.5, 19.5, 18, 0);
  const TDoubleImage source = NoisySource(mask, 3);
  SolveSor(source, mask, 2.0, 60, 1.65, w, &info);
  EXPECT_DOUBLE_EQ(info.OmegaUsed, 1.995);
  TDoubleImage ref;
  TSorStatus st;
  ReferenceSorSolve(source, mask, 2.0, 60, 1.995, 0, ref, st);
  for (std::size_t i = 0; i < w.Size(); ++i) EXPECT_NEAR(w.Data()[i], ref.Data()[i], 1e-9);
}

TEST_F(SorTest, StopRuleFollowsTheRelativeChangesOfTheCheckSweeps) {
  SetSORUseGPU(false);
  const TByteMask mask = BuildPupilMask(50, 50, 24.5, 24.5, 22, 0);
  const TDoubleImage source = NoisySource(mask, 11);
  // The relative change at each check sweep, from runs that end there.
  std::vector<double> change;
  // The tolerance is 0 here, so a run of s sweeps ends at s and reports the change of that sweep.
  // Runs of 25, 50 and so on up to 300 thus give the series that one long run meets at its checks.
  for (int s = 25; s <= 300; s += 25) {
    TDoubleImage w;
    TSorStatus st;
    SolveSorCpu(source, mask, 1, s, 1.9, w, &st);
    change.push_back(st.RelativeChange);
  }
  // The sweep after which two checks in a row lie below the tolerance.
  auto expectedStop = [&](double tol, int iterations) {
    // Counts checks in a row below the tolerance, and one that is not below sets it back to 0. If
    // sweeps 25, 75 and 100 are below but 50 is not, the answer is 100. The last requested sweep
    // takes no part in the stop test, hence the break.
    int below = 0;
    for (std::size_t i = 0; i < change.size(); ++i) {
      const int s = 25 * static_cast<int>(i + 1);
      if (s >= iterations) break;
      below = change[i] < tol ? below + 1 : 0;
      if (below == 2) return s;
    }
    return iterations;
  };
  // The comparison is strict, so change[1] as tolerance does not admit the check at sweep 50 that
  // produced it, while change[4] * 1.0000001 just admits the one at sweep 125.
  std::vector<double> tolerances = {1e9, change[1], change[4] * 1.0000001, change[7], 1e-30};
  for (double tol : tolerances) {
    SetSORStopTolerance(tol);
    TDoubleImage w;
    TSorSolveInfo info;
    // The comparison holds only if the driver keeps the requested 1.9, since the series above came
    // from SolveSorCpu at that factor. On a mask of this size the optimal value is slightly lower,
    // so 1.9 stands.
    SolveSor(source, mask, 1, 300, 1.9, w, &info);
    EXPECT_EQ(info.Status.Iterations, expectedStop(tol, 300)) << tol;
  }
  // A huge tolerance stops at the earliest possible sweep, 50.
  SetSORStopTolerance(1e9);
  TSorStatus st;
  TDoubleImage w;
  SolveSorCpu(source, mask, 1, 1000, 1.9, w, &st);
  EXPECT_EQ(st.Iterations, 50);
  EXPECT_EQ(SORStatus().Iterations, 50);
  // With exactly 50 sweeps there is no stop test at the last one.
  SolveSorCpu(source, mask, 1, 50, 1.9, w, &st);
  EXPECT_EQ(st.Iterations, 50);
  // Tolerance 0: every sweep runs.
  SetSORStopTolerance(0);
  SolveSorCpu(source, mask, 1, 130, 1.9, w, &st);
  EXPECT_EQ(st.Iterations, 130);
}

// A stop check asked between batches of sweeps: a check that never asks to
// stop changes no bit of the solution; one that does ends the solve.
std::atomic<int> gStopChecks{0};
// A negative value means never stop. A value of 3 lets three checks pass and asks for the stop at
// the fourth. The check function takes no arguments, so its counter and limit have to live outside
// it.
std::atomic<int> gStopAfter{-1};
bool CountingStopCheck() {
  const int n = ++gStopChecks;
  return gStopAfter >= 0 && n > gStopAfter;
}

TEST_F(SorTest, StopCheckBetweenBatchesEndsTheSolveAndOtherwiseChangesNothing) {
  SetSORUseGPU(false);
  const TByteMask mask = BuildPupilMask(60, 60, 29.5, 29.5, 27, 0.3);
  const TDoubleImage source = NoisySource(mask, 5);
  TDoubleImage plain, watched;
  // This reference is solved before the counting stop check is installed.
  SolveSorCpu(source, mask, 1.3, 300, 1.8, plain);

  gStopChecks = 0;
  gStopAfter = -1;
  auto run = std::make_unique<TTestRun>();
  run->Control.SetStopSource(CountingStopCheck);
  SolveSorCpu(source, mask, 1.3, 300, 1.8, watched);
  EXPECT_EQ(gStopChecks.load(), 300 / 25);  // once per batch of 25 sweeps
  ASSERT_EQ(watched.Width(), plain.Width());
  for (int y = 0; y < plain.Height(); ++y)
    for (int x = 0; x < plain.Width(); ++x) ASSERT_EQ(watched[y][x], plain[y][x]) << x << "," << y;

  gStopChecks = 0;
  gStopAfter = 3;
  // The stop must leave the driver as an exception. It must not be taken for a solver failure and
  // answered with another solve.
  EXPECT_THROW(SolveSor(source, mask, 1.3, 5000, 1.8, watched), ECalculationStopped);
  EXPECT_EQ(gStopChecks.load(), 4);  // it gave up at the fourth batch, not after 5000 sweeps
  // Destroying the run takes its stop source away. gStopAfter is still 3 and the counter is past
  // it, so a check left installed would answer true on the next line and stop later solves.
  run.reset();
  EXPECT_FALSE(CalculationStopRequested());
}

TEST_F(SorTest, ZeroIterationsRunOneCheckSweep) {
  const TByteMask mask = BuildPupilMask(30, 30, 14.5, 14.5, 12, 0);
  const TDoubleImage source = NoisySource(mask, 5);
  TDoubleImage w;
  TSorStatus st;
  SolveSorCpu(source, mask, 1, 0, 1.65, w, &st);
  EXPECT_EQ(st.Iterations, 1);
  EXPECT_GT(st.RelativeChange, 0.0);
  EXPECT_NEAR(MaskMean(w, mask), 0.0, 1e-14);
  TDoubleImage ref;
  TSorStatus rs;
  // The reference is asked for 1 sweep, the number that a request for 0 is raised to.
  ReferenceSorSolve(source, mask, 1, 1, 1.65, 0, ref, rs);
  for (std::size_t i = 0; i < w.Size(); ++i) EXPECT_NEAR(w.Data()[i], ref.Data()[i], 1e-13);
}

TEST_F(SorTest, EmptyAndDegenerateMasks) {
  SetSORUseGPU(false);
  TDoubleImage w;
  TSorSolveInfo info;
  const TByteMask empty(20, 20, 0);
  // The source has values inside a disc although the mask is empty, so the zero map below shows
  // that the mask decides what is solved.
  SolveSor(NoisySource(BuildPupilMask(20, 20, 9.5, 9.5, 8, 0), 1), empty, 1, 100, 1.65, w, &info);
  EXPECT_EQ(w.Width(), 20);
  for (double v : w.Flat()) EXPECT_EQ(v, 0.0);
  EXPECT_EQ(info.Status.RelativeChange, 0.0);
  // NaN says that the figure does not exist. A residual of 0 would read as a perfect solve.
  EXPECT_TRUE(std::isnan(info.Residual));
  EXPECT_TRUE(std::isnan(info.SourceMean));
  // A single pixel: no neighbour, left at 0, skipped by the residual.
  TByteMask one(20, 20, 0);
  one[10][10] = 1;
  TDoubleImage src(20, 20, 0.0);
  src[10][10] = 5;
  SolveSor(src, one, 1, 100, 1.65, w, &info);
  EXPECT_EQ(w[10][10], 0.0);
  EXPECT_TRUE(std::isnan(info.Residual));
  // Equal scaled source values everywhere: var_A = 0, NaN figures.
  const TByteMask disc = BuildPupilMask(20, 20, 9.5, 9.5, 8, 0);
  SolveSor(TDoubleImage(20, 20, 1.0), disc, 1, 100, 1.65, w, &info);
  EXPECT_TRUE(std::isnan(info.Residual));
  EXPECT_TRUE(std::isnan(info.SourceMean));
  // Source and mask of different size are refused, not read out of bounds.
  EXPECT_THROW(SolveSor(TDoubleImage(21, 20, 0.0), disc, 1, 10, 1.65, w, &info), std::runtime_error);
}

// A Neumann problem has a solution only if its source sums to zero. Adding 0.3 to each mask pixel
// breaks that condition, and the solver must still settle on a bounded map with zero mean and
// report how far off the source was.
TEST_F(SorTest, SourceWithNonZeroMeanConvergesAndReportsItsMean) {
  SetSORUseGPU(false);
  const TByteMask mask = BuildPupilMask(40, 40, 19.5, 19.5, 17, 0);
  TDoubleImage source = NoisySource(mask, 9);
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 40; ++x)
      if (mask[y][x]) source[y][x] += 0.3;
  TDoubleImage w;
  TSorSolveInfo info;
  SolveSor(source, mask, -2.0, 3000, 1.65, w, &info);
  double sa = 0, saa = 0, n = 0, peak = 0;
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 40; ++x)
      if (mask[y][x]) {
        const double a = -2.0 * source[y][x];
        sa += a;
        saa += a * a;
        n += 1;
        peak = std::max(peak, std::fabs(w[y][x]));
      }
  // The reported figure is the mean of the scaled source divided by its RMS, so it lies between -1
  // and 1. Here the scaled values spread over (-1.6, 0.4], with a mean near -0.6 and an RMS near
  // 0.83, which gives about -0.72.
  EXPECT_NEAR(info.SourceMean, (sa / n) / std::sqrt(saa / n), 1e-12);
  EXPECT_LT(info.SourceMean, -0.5);  // the source is mostly negative after scaling
  EXPECT_TRUE(std::isfinite(info.Residual));
  EXPECT_LT(peak, 1e4);  // bounded
  EXPECT_NEAR(MaskMean(w, mask), 0.0, 1e-9);
  EXPECT_DOUBLE_EQ(SORResidual(), info.Residual);
  EXPECT_DOUBLE_EQ(SORSourceMean(), info.SourceMean);

  // Worked by hand: the source 1 on the left half of the disc and 3 on the right
  // (equal halves about x = 19.5), scaled by -2: values -2 and -6, mean -4, RMS
  // sqrt((4 + 36) / 2) = sqrt 20, so the reported mean is -4 / sqrt 20 = -2 / sqrt 5.
  TDoubleImage halves(40, 40, 0.0);
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 40; ++x)
      if (mask[y][x]) halves[y][x] = x < 20 ? 1.0 : 3.0;
  SolveSor(halves, mask, -2.0, 50, 1.65, w, &info);
  EXPECT_NEAR(info.SourceMean, -2 / std::sqrt(5.0), 1e-12);
}

TEST_F(SorTest, OmegaEnvironmentValues) {
  struct TCase {
    const char* value;
    bool autoOn;
    double override;
  };
  // A decimal comma counts as a point, so "1,7" and "1.7" both set the override 1.7. A number
  // leaves the automatic choice as it was, and "legacy" is the one value here that switches it
  // off.
  const TCase cases[] = {{"1,7", true, 1.7},     {"1.7", true, 1.7},  {"AUTO", true, 0.0},
                         {"legacy", false, 0.0}, {"fast", true, 0.0}, {"", true, 0.0}};
  for (const TCase& c : cases) {
    // Each case starts from the same state, so no result carries over from the case before it.
    SetSOROmegaAuto(true);
    SetSOROmegaOverride(0);
    if (std::string(c.value) == "fast") SetSOROmegaOverride(1.3);  // a non-number resets it to 0
    ApplySorOmegaSetting(c.value);
    EXPECT_EQ(SOROmegaAuto(), c.autoOn) << c.value;
    EXPECT_DOUBLE_EQ(SOROmegaOverride(), c.override) << c.value;
  }
}

// ---- GPU road, through the seam ----------------------------------------

bool FakeGpuOk(int width, int height, const double*, const std::uint8_t* mask, double, int, double, double,
               int checkInterval, double* outW, int& iterations, double& relChange, std::string& message) {
  // The value follows from the linear index: pixel (15, 15) of a 30-wide map has index 465, and
  // 465 % 3 = 0 gives 1. The map's mean is not zero, and the test expects the values back
  // unaltered.
  for (int i = 0; i < width * height; ++i) outW[i] = mask[i] ? 1.0 + (i % 3) : 0.0;
  // Neither 77 nor 0.125 follows from the sweeps requested, so finding them in the record shows
  // that the driver took the GPU routine's figures.
  iterations = 77;
  relChange = 0.125;
  // On success this text must not surface: the fallback reason stays empty and the method text
  // comes from FakeMethod.
  message = checkInterval == 25 ? "library label" : "wrong check interval";
  return true;
}
std::string FakeMethod() { return "Vulkan Red-Black SOR FP64"; }
bool FakeGpuRefuses(int, int, const double*, const std::uint8_t*, double, int, double, double, int, double*,
                    int& iterations, double& relChange, std::string& message) {
  // A GPU routine can fail in two ways, by returning false with a message or by throwing. Both
  // must end in a CPU solve whose record gives the text as its fallback reason.
  iterations = 0;
  relChange = 0;
  message = "the GPU has no FP64 (GPU precision FP32 would use it)";
  return false;
}
bool FakeGpuThrows(int, int, const double*, const std::uint8_t*, double, int, double, double, int, double*, int&,
                   double&, std::string&) {
  throw std::runtime_error("device lost during the solve");
}

TEST_F(SorTest, FallbackReasonsAndTheGpuResult) {
  const TByteMask mask = BuildPupilMask(30, 30, 14.5, 14.5, 12, 0);
  const TDoubleImage source = NoisySource(mask, 2);
  TDoubleImage w;
  TSorSolveInfo info;

  SetSORUseGPU(true);
  SolveSor(source, mask, 1, 30, 1.65, w, &info);  // the stand-in: no GPU in this build
  EXPECT_FALSE(info.Status.FallbackReason.empty());
  EXPECT_EQ(info.MethodText, "CPU lexicographic SOR");
  // The environment belongs to the whole process, so the variable is removed directly after the
  // one solve that needs it.
  setenv("RODDIER_FORCE_CPU", "1", 1);
  SolveSor(source, mask, 1, 30, 1.65, w, &info);
  unsetenv("RODDIER_FORCE_CPU");
  EXPECT_EQ(info.Status.FallbackReason, "RODDIER_FORCE_CPU=1");

  // An image of size zero gets a fallback reason of its own, and the solve still returns normally.
  SolveSor(TDoubleImage(), TByteMask(), 1, 30, 1.65, w, &info);
  EXPECT_EQ(info.Status.FallbackReason, "Invalid GPU dimensions");

  SetGpuSorForTesting(FakeGpuRefuses, FakeMethod);
  SolveSor(source, mask, 1, 30, 1.65, w, &info);
  EXPECT_EQ(info.Status.FallbackReason, "the GPU has no FP64 (GPU precision FP32 would use it)");
  EXPECT_EQ(info.MethodText, "CPU lexicographic SOR");
  EXPECT_EQ(info.Status.Iterations, 30);

  SetGpuSorForTesting(FakeGpuThrows, FakeMethod);
  SolveSor(source, mask, 1, 30, 1.65, w, &info);
  EXPECT_EQ(info.Status.FallbackReason, "device lost during the solve");
  EXPECT_EQ(info.MethodText, "CPU lexicographic SOR");
  EXPECT_EQ(SORMethodText(), "CPU lexicographic SOR");

  // The profiler adds up over solves. Resetting it here makes the report line count only the next
  // one.
  ProfilerReset();
  SetGpuSorForTesting(FakeGpuOk, FakeMethod);
  // The request for 0 iterations is raised to 1 on the GPU road as well, which is why the report
  // says 77 of 1 requested.
  SolveSor(source, mask, 1, 0, 1.65, w, &info);
  EXPECT_EQ(info.Status.FallbackReason, "");
  EXPECT_EQ(info.MethodText, "Vulkan Red-Black SOR FP64");
  EXPECT_EQ(info.Status.Iterations, 77);
  EXPECT_EQ(info.Status.RelativeChange, 0.125);
  EXPECT_EQ(w[15][15], 1.0 + (15 * 30 + 15) % 3);
  EXPECT_EQ(SORStatus().Iterations, 77);
  std::string report;
  ProfilerReport(report, "t", 1);
  EXPECT_NE(report.find("SOR: 1 run(s), 77 of 1 requested iterations performed"), std::string::npos) << report;

  SetSORUseGPU(false);
  SolveSor(source, mask, 1, 30, 1.65, w, &info);
  EXPECT_EQ(info.Status.FallbackReason, "SORUseGPU=False");
}

TEST_F(SorTest, SavedRecordCanBePutBack) {
  SetSORUseGPU(false);
  const TByteMask mask = BuildPupilMask(30, 30, 14.5, 14.5, 12, 0);
  TDoubleImage w;
  SolveSor(NoisySource(mask, 4), mask, 1, 40, 1.65, w);
  // This is a copy, so the next solve replaces the process-wide record without touching it.
  const TSorSolveInfo saved = SorLastSolve();
  SolveSor(NoisySource(mask, 5), mask, 1, 70, 1.65, w);
  EXPECT_EQ(SORStatus().Iterations, 70);
  SetSorLastSolve(saved);
  EXPECT_EQ(SORStatus().Iterations, 40);
  EXPECT_EQ(SORResidual(), saved.Residual);
}

TEST_F(SorTest, ConcurrentSolvesEachGetTheirOwnRecord) {
  SetSORUseGPU(false);
  const TByteMask a = BuildPupilMask(60, 60, 29.5, 29.5, 27, 0);
  const TByteMask b = BuildPupilMask(44, 44, 21.5, 21.5, 20, 5);
  const TDoubleImage sa = NoisySource(a, 21), sb = NoisySource(b, 22);
  TDoubleImage wa1, wb1;
  TSorSolveInfo ia1, ib1;
  // Serial solves give the reference maps and figures for the two threads below.
  SolveSor(sa, a, 1, 300, 1.65, wa1, &ia1);
  SolveSor(sb, b, 1, 200, 1.65, wb1, &ib1);
  TDoubleImage wa2, wb2;
  TSorSolveInfo ia2, ib2;
  // The thread alone writes wa2 and ia2 until the join, and the main thread alone writes wb2 and
  // ib2. Sources and masks are shared but only read. The process-wide record belongs to whichever
  // solve stored it last, so the test compares the records handed back by each call.
  std::thread t([&] {
    for (int i = 0; i < 3; ++i) SolveSor(sa, a, 1, 300, 1.65, wa2, &ia2);
  });
  for (int i = 0; i < 3; ++i) SolveSor(sb, b, 1, 200, 1.65, wb2, &ib2);
  t.join();
  // Equality is exact: a concurrent solve may not change a single bit of the other's map.
  EXPECT_TRUE(wa1 == wa2);
  EXPECT_TRUE(wb1 == wb2);
  EXPECT_EQ(ia2.Status.Iterations, 300);
  EXPECT_EQ(ib2.Status.Iterations, 200);
  EXPECT_EQ(ia2.Residual, ia1.Residual);
  EXPECT_EQ(ib2.Residual, ib1.Residual);
}

}  // namespace
