// Diffraction-model pair solves side by side: each solve owns its transforms
// and reads its numerics from its own options, so two solves on two threads
// give exactly the bits of the same two solves one after the other, and a
// solve's settings are those its options carry, whatever the program's record
// says at the time.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "diffraction/RoddierDm.h"
#include "tests/diffraction/DmPairFixture.h"

namespace {

// A figure with every kind of term, so that a transform that ran on another
// solve's buffer would move odd and even modes alike.
const std::vector<TSynthZernikeTerm> kFigure = {{2, 2, 16},  {2, -2, -9}, {3, 1, 11},
                                                {3, -1, -7}, {3, 3, 8},   {4, 0, 19}};

struct TSolve {
  const TDmPair* Pair = nullptr;
  TAdvancedOptions Options;
  TWavefrontResult Result;
  TAdvancedDiagnostics Diag;
  std::string Error;
  void Run() {
    Result = TWavefrontResult{};
    Diag = TAdvancedDiagnostics{};
    try {
      FitDiffractionModel(Result, Pair->Intra, Pair->Extra, Pair->Mask, Pair->Instrument, Pair->Geometry, Options,
                          Diag);
    } catch (const std::exception& e) {
      Error = e.what();
    }
  }
};

bool SameBits(const TDoubleImage& a, const TDoubleImage& b) {
  return a.Width() == b.Width() && a.Height() == b.Height() &&
         std::memcmp(a.Data(), b.Data(), a.Size() * sizeof(double)) == 0;
}

std::vector<double> Values(const TWavefrontResult& r) {
  std::vector<double> v;
  for (const TZernikeCoefficient& c : r.Coefficients) v.push_back(c.ValueNm);
  return v;
}

void ExpectSameBits(const TSolve& serial, const TSolve& side, const char* name) {
  SCOPED_TRACE(name);
  ASSERT_EQ(serial.Error, "");
  ASSERT_EQ(side.Error, "");
  const std::vector<double> a = Values(serial.Result), b = Values(side.Result);
  ASSERT_EQ(a.size(), b.size());
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(double)), 0);
  EXPECT_TRUE(SameBits(serial.Result.RawMap, side.Result.RawMap));
  EXPECT_TRUE(SameBits(serial.Result.FilteredMap, side.Result.FilteredMap));
  EXPECT_EQ(std::memcmp(&serial.Diag.ObjectiveFinal, &side.Diag.ObjectiveFinal, sizeof(double)), 0);
  EXPECT_EQ(serial.Diag.Evaluations, side.Diag.Evaluations);
  // Each solve counts its own transforms, not those of the one beside it.
  EXPECT_EQ(serial.Diag.FftCount, side.Diag.FftCount);
  EXPECT_GT(serial.Diag.FftCount, 0);
}

struct TSideBySideCase {
  const char* name;
  int fftThreads;  // each plan's fixed FFTW thread count
};

class DmSideBySide : public ::testing::TestWithParam<TSideBySideCase> {};

// Solve A descends and then searches adaptively; solve B runs the fixed-step
// coordinate search alone, whose objective is the model's own simulation of
// each plane. Both pairs carry a figure and their own noise.
TEST_P(DmSideBySide, TwoSolvesOnTwoThreadsGiveTheBitsOfTwoSerialSolves) {
  const TSideBySideCase& c = GetParam();
  const TDmPair first = MakeDmPair(TDmScope::Newtonian200, kFigure, 120, 11, 1.0);
  const TDmPair second = MakeDmPair(TDmScope::Newtonian200, kFigure, 120, 23, 1.2);
  TSolve a, b;
  a.Pair = &first;
  a.Options = DmTestOptions();
  a.Options.MaxPasses = 4;
  a.Options.Numerics.FftThreadsPerPlan = c.fftThreads;
  b.Pair = &second;
  b.Options = DmTestOptions();
  b.Options.GradientDescent = false;
  b.Options.Optimizer = TAdvancedOptimizer::aoFixedStep;
  b.Options.MaxPasses = 2;
  b.Options.Numerics.FftThreadsPerPlan = c.fftThreads;

  TSolve serialA = a, serialB = b;
  serialA.Run();
  serialB.Run();
  // The fits really moved the figure: a solve that returned its start would
  // compare equal too.
  ASSERT_TRUE(serialA.Diag.Improved) << serialA.Diag.Message;
  ASSERT_TRUE(serialB.Diag.Improved) << serialB.Diag.Message;

  for (int round = 0; round < 2; ++round) {
    TSolve sideA = a, sideB = b;
    std::thread ta([&] { sideA.Run(); });
    std::thread tb([&] { sideB.Run(); });
    ta.join();
    tb.join();
    ExpectSameBits(serialA, sideA, "descent and adaptive search");
    ExpectSameBits(serialB, sideB, "fixed-step search");
  }
}

INSTANTIATE_TEST_SUITE_P(FixedPlanThreads, DmSideBySide,
                         ::testing::Values(TSideBySideCase{"one", 1}, TSideBySideCase{"two", 2}),
                         [](const auto& p) { return std::string(p.param.name); });

// The model's settings come from the options it is built with: the program's
// record only seeds options made after it changed.
TEST(DmNumericsRecord, TheModelReadsItsOptionsNotTheProgramRecord) {
  const TDmPair p = MakeDmPair(TDmScope::Newtonian200, kFigure, 96, 5, 0.8);
  struct TCase {
    int programSubsamples;  // the program's record when the options are made
    int optionSubsamples;   // 0 = keep what the options took from the record
    int expected;
  };
  const TCase cases[] = {{2, 0, 2}, {3, 0, 3}, {2, 1, 1}, {1, 4, 4}, {5, 9, 8}};
  for (const TCase& c : cases) {
    SetDMPixelSubsamples(c.programSubsamples);
    TAdvancedOptions o = DmTestOptions();
    if (c.optionSubsamples > 0) o.Numerics.PixelSubsamples = c.optionSubsamples;
    o.GridSize = 512;
    // The record changes again before the model is built: the options hold.
    SetDMPixelSubsamples(c.programSubsamples == 2 ? 6 : 2);
    std::string err, label;
    int grid = 0, precise = 0;
    double step = 0;
    bool fallback = false;
    PlanDmFftGrid(err, p.Intra.Width(), p.Intra.Height(), p.Instrument, p.Geometry, o, grid, precise, step, label,
                  fallback);
    ASSERT_EQ(err, "");
    TSimContext ctx;
    BuildSimContext(ctx, p.Intra.Width(), p.Intra.Height(), p.Mask, p.Geometry, p.Instrument, grid, step, 1, o, false);
    EXPECT_EQ(ctx.Subsamples, c.expected) << c.programSubsamples << " " << c.optionSubsamples;
    EXPECT_EQ(ctx.Planes[0].Cell00.size(),
              static_cast<std::size_t>(p.Intra.Width()) * p.Intra.Height() * c.expected * c.expected);
  }
  SetDMPixelSubsamples(2);
}

// The environment's values reach options made after the program's edge read
// them, and the grid switch among them.
TEST(DmNumericsRecord, TheEdgeFillsTheRecordThatNewOptionsCarry) {
  struct TCase {
    const char *sub, *fwd, *force, *blur, *grid;
    int subOut, fwdOut;
    bool forceOut;
    double blurOut;
    bool powerOfTwo;
  };
  const TCase cases[] = {
      {"", "", "", "", "", 2, 0, false, -1.0, true},
      {"3", "4", "1", "0.7", "smooth", 3, 4, true, 0.7, false},
      {"12", "30", "yes", "-2", "pow2", 8, 20, false, -1.0, true},
  };
  for (const TCase& c : cases) {
    ApplyDmEnvironment(c.sub, c.fwd, c.force, c.blur, c.grid);
    const TAdvancedOptions o;
    EXPECT_EQ(o.Numerics.PixelSubsamples, c.subOut) << c.sub;
    EXPECT_EQ(o.Numerics.SorForwardIterations, c.fwdOut) << c.fwd;
    EXPECT_EQ(o.Numerics.SorForwardForce, c.forceOut) << c.force;
    EXPECT_EQ(o.Numerics.SorForwardBlurPx, c.blurOut) << c.blur;
    EXPECT_EQ(o.Numerics.PowerOfTwoGrid, c.powerOfTwo) << c.grid;
    EXPECT_EQ(o.Numerics.FftThreadsPerPlan, 0);
  }
  ApplyDmEnvironment("", "", "", "", "");
}

}  // namespace
