// The pruned transform pair against the plain full transform of the same data.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "imaging/FftService.h"
#include "imaging/KelvoErrors.h"

namespace {

struct TPrunedCase {
  int n, colFirst, colCount, rowStart, rowCount, threads;
};

bool WantedRow(const TPrunedCase& c, int r) { return ((r - c.rowStart) % c.n + c.n) % c.n < c.rowCount; }

double Largest(const TComplexImage& img) {
  double m = 0;
  for (std::size_t i = 0; i < img.Size(); ++i) m = std::max(m, std::abs(img.Data()[i]));
  return m;
}

// Odd and even sides, wrapped and plain row ranges, one row, all rows, the
// whole width as pupil, several FFTW threads.
const TPrunedCase kCases[] = {
    {12, 2, 5, 9, 6, 1},   {15, 4, 7, 0, 15, 2},   {45, 10, 20, 40, 12, 1}, {64, 20, 24, 3, 30, 3},
    {63, 0, 63, 62, 1, 1}, {50, 49, 1, 10, 31, 2}, {96, 30, 36, 70, 52, 1},
};

// Forward: the wanted rows equal the full forward FFT2D of the field (which is
// zero outside the pupil's columns); the field is zero again afterwards, so
// the next field needs no clearing and gives the same numbers. Adjoint: the
// pupil's columns equal the unnormalised full inverse of a Back that is zero
// outside the wanted rows.
TEST(FftPruned, EqualsTheFullTransformBothWays) {
  std::mt19937 rng(17);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (const TPrunedCase& c : kCases) {
    SCOPED_TRACE(testing::Message() << "n " << c.n << " columns " << c.colFirst << "+" << c.colCount << " rows "
                                    << c.rowStart << "+" << c.rowCount << " threads " << c.threads);
    TFFTPrunedPlan plan;
    FFTPrunedCreate(plan, c.n, c.colFirst, c.colCount, c.rowStart, c.rowCount, true, c.threads);
    const std::size_t cells = static_cast<std::size_t>(c.n) * c.n;
    TComplexImage field(c.n, c.n, TComplexSample(0.0, 0.0));
    for (int j = 0; j < c.n; ++j)
      for (int k = c.colFirst; k < c.colFirst + c.colCount; ++k) field[j][k] = TComplexSample(u(rng), u(rng));
    TComplexImage want = field;
    FFT2D(want, false);
    const double tol = 1e-13 * Largest(want);
    std::vector<TComplexSample> first;
    for (int pass = 0; pass < 2; ++pass) {
      std::copy(field.Data(), field.Data() + cells, plan.Field);
      FFTPrunedExecute(plan);
      double worst = 0;
      for (int r = 0; r < c.n; ++r)
        if (WantedRow(c, r))
          for (int k = 0; k < c.n; ++k)
            worst = std::max(worst, std::abs(plan.Output[static_cast<std::size_t>(r) * c.n + k] - want[r][k]));
      EXPECT_LE(worst, tol) << "pass " << pass;
      for (std::size_t i = 0; i < cells; ++i) ASSERT_EQ(plan.Field[i], TComplexSample(0.0, 0.0)) << i;
      if (pass == 0)
        first.assign(plan.Output, plan.Output + cells);
      else
        for (int r = 0; r < c.n; ++r)
          if (WantedRow(c, r))
            for (int k = 0; k < c.n; ++k) {
              const std::size_t i = static_cast<std::size_t>(r) * c.n + k;
              ASSERT_EQ(plan.Output[i], first[i]) << "second run differs at " << i;
            }
    }
    TComplexImage back(c.n, c.n, TComplexSample(0.0, 0.0));
    for (int r = 0; r < c.n; ++r)
      if (WantedRow(c, r))
        for (int k = 0; k < c.n; ++k) back[r][k] = TComplexSample(u(rng), u(rng));
    TComplexImage inverse = back;
    FFT2D(inverse, true);
    const double scale = static_cast<double>(cells);
    const double backTol = 1e-13 * scale * Largest(inverse);
    for (int pass = 0; pass < 2; ++pass) {
      std::copy(back.Data(), back.Data() + cells, plan.Back);
      FFTPrunedExecuteAdjoint(plan);
      double worst = 0;
      for (int j = 0; j < c.n; ++j)
        for (int k = c.colFirst; k < c.colFirst + c.colCount; ++k)
          worst = std::max(worst, std::abs(plan.Work[static_cast<std::size_t>(j) * c.n + k] - scale * inverse[j][k]));
      EXPECT_LE(worst, backTol) << "pass " << pass;
    }
    FFTPrunedFree(plan);
    EXPECT_EQ(plan.Field, nullptr);
  }
}

TEST(FftPruned, RefusesBandsOutsideTheGridAndUnmadePlans) {
  TFFTPrunedPlan plan;
  for (auto [n, cf, cc, rs, rc] :
       {std::tuple{1, 0, 1, 0, 1}, std::tuple{8, -1, 2, 0, 1}, std::tuple{8, 7, 2, 0, 1}, std::tuple{8, 0, 0, 0, 1},
        std::tuple{8, 0, 2, 8, 1}, std::tuple{8, 0, 2, 0, 9}, std::tuple{8, 0, 2, 0, 0}, std::tuple{8, 0, 2, -1, 3}}) {
    try {
      FFTPrunedCreate(plan, n, cf, cc, rs, rc);
      FAIL() << "no error for " << n << " " << cf << " " << cc << " " << rs << " " << rc;
    } catch (const EKelvoError& e) {
      EXPECT_STREQ(e.what(), "FFTPrunedCreate: invalid band");
    }
    EXPECT_EQ(plan.Field, nullptr);
  }
  try {
    FFTPrunedExecute(plan);
    FAIL() << "no error";
  } catch (const EKelvoError& e) {
    EXPECT_STREQ(e.what(), "FFTPrunedExecute: plan not created");
  }
  FFTPrunedCreate(plan, 8, 2, 3, 6, 4);
  try {
    FFTPrunedExecuteAdjoint(plan);
    FAIL() << "no error";
  } catch (const EKelvoError& e) {
    EXPECT_STREQ(e.what(), "FFTPrunedExecuteAdjoint: plan not created");
  }
  FFTPrunedFree(plan);
}

// The range is the complement of the longest cyclic run of rows no cell is in.
TEST(FftPruned, CyclicRowRangeCoversTheCellsRowsWithTheLongestGapLeftOut) {
  struct TRangeCase {
    int n;
    std::vector<int> rows;
    int start, count;
  };
  const TRangeCase cases[] = {
      {10, {}, 0, 1},           {10, {3}, 3, 1},    {10, {0, 1, 9, 8}, 8, 4},
      {10, {2, 3, 4, 7}, 2, 6}, {10, {0, 5}, 5, 6}, {7, {0, 1, 2, 3, 4, 5, 6}, 0, 7},
      {9, {8, 0}, 8, 2},
  };
  for (const TRangeCase& c : cases) {
    std::vector<int> cells;
    for (int r : c.rows) cells.push_back(r * c.n + (r % 3));
    int start = -1, count = -1;
    CyclicRowRange(c.n, cells, start, count);
    EXPECT_EQ(start, c.start) << c.n << " " << c.rows.size();
    EXPECT_EQ(count, c.count) << c.n << " " << c.rows.size();
  }
}

}  // namespace

namespace {

// The thread count each transform gets follows the machine's load, so the
// values must not follow it: every thread count gives the same bits.
TEST(FftPruned, ValuesDoNotDependOnTheThreadCount) {
  for (const TPrunedCase& c : {TPrunedCase{96, 30, 36, 70, 52, 1}, TPrunedCase{120, 40, 27, 100, 64, 1}}) {
    const std::size_t cells = static_cast<std::size_t>(c.n) * c.n;
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<TComplexSample> field(cells), back(cells);
    for (int j = 0; j < c.n; ++j)
      for (int k = c.colFirst; k < c.colFirst + c.colCount; ++k)
        field[static_cast<std::size_t>(j) * c.n + k] = TComplexSample(u(rng), u(rng));
    for (int r = 0; r < c.n; ++r)
      if (WantedRow(c, r))
        for (int k = 0; k < c.n; ++k) back[static_cast<std::size_t>(r) * c.n + k] = TComplexSample(u(rng), u(rng));
    std::vector<TComplexSample> out1, work1;
    for (int threads : {1, 2, 4}) {
      TFFTPrunedPlan plan;
      FFTPrunedCreate(plan, c.n, c.colFirst, c.colCount, c.rowStart, c.rowCount, true, threads);
      std::copy(field.begin(), field.end(), plan.Field);
      FFTPrunedExecute(plan);
      std::copy(back.begin(), back.end(), plan.Back);
      FFTPrunedExecuteAdjoint(plan);
      std::vector<TComplexSample> out, work;
      for (int r = 0; r < c.n; ++r)
        if (WantedRow(c, r)) out.insert(out.end(), plan.Output + r * c.n, plan.Output + (r + 1) * c.n);
      for (int j = 0; j < c.n; ++j)
        work.insert(work.end(), plan.Work + j * c.n + c.colFirst, plan.Work + j * c.n + c.colFirst + c.colCount);
      FFTPrunedFree(plan);
      if (out1.empty()) {
        out1 = out;
        work1 = work;
        continue;
      }
      EXPECT_TRUE(out == out1) << "forward, " << threads << " threads, n " << c.n;
      EXPECT_TRUE(work == work1) << "adjoint, " << threads << " threads, n " << c.n;
    }
  }
}

TEST(FftPruned, ThreadsPerTaskShareTheFreeCores) {
  const int usable = UsableCoreCount(), free = FreeCoreCount();
  EXPECT_GE(usable, 1);
  EXPECT_GE(free, 1);
  EXPECT_LE(free, usable);
  for (int tasks : {1, 2, 3, 7, 64}) {
    const int t = FftThreadsPerTask(tasks);
    EXPECT_GE(t, 1) << tasks;
    EXPECT_LE(t * tasks, std::max(usable, tasks)) << tasks;
  }
}

}  // namespace

namespace {

// The wisdom written at a run's end measures only what fits its budget: none
// with no budget (the transforms keep waiting, for a later run), all with
// room enough, and the pruned pair's four problems are among them.
TEST(FftPruned, WisdomMeasuresWithinItsBudgetAndTheRestWaits) {
  const std::string folder = testing::TempDir();
  const int before = FFTPlansAwaitingMeasurement();
  TFFTPrunedPlan plan;
  FFTPrunedCreate(plan, 54, 10, 13, 50, 9, true, 1);  // rows wrap: two row plans each way
  FFTPrunedFree(plan);
  const int waiting = FFTPlansAwaitingMeasurement();
  EXPECT_EQ(waiting, before + 6);
  ASSERT_TRUE(ExportFFTWWisdomWithin(folder + "/budget0.wisdom", 0.0));
  EXPECT_EQ(FFTPlansAwaitingMeasurement(), waiting);
  ASSERT_TRUE(ExportFFTWWisdomWithin(folder + "/budget.wisdom", 1e9));
  EXPECT_EQ(FFTPlansAwaitingMeasurement(), 0);
  // Now in the wisdom: planned again, nothing waits.
  FFTPrunedCreate(plan, 54, 10, 13, 50, 9, true, 1);
  FFTPrunedFree(plan);
  EXPECT_EQ(FFTPlansAwaitingMeasurement(), 0);
}

}  // namespace
