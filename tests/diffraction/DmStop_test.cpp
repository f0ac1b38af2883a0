// A stop request reaches the diffraction-model search between its trials: the
// work done after the request is counted in model evaluations (two FFTs each),
// never in seconds, so a loaded machine cannot make the test fail.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <ostream>

#include "diffraction/RoddierDm.h"
#include "imaging/KelvoErrors.h"
#include "imaging/StopRequest.h"
#include "roddier/RoddierProfiler.h"
#include "tests/diffraction/DmPairFixture.h"
#include "tests/support/TestRun.h"

namespace {

std::atomic<int> gChecks{0};
// Says "stop" once the model FFTs counted from gFftsAtStart reach gStopAtFfts
// (-1: never), and notes the count at that moment.
std::atomic<std::int64_t> gFftsAtStart{0};
std::atomic<std::int64_t> gStopAtFfts{-1};
std::atomic<std::int64_t> gFftsAtRequest{-1};

bool CountingStopCheck() {
  ++gChecks;
  if (gStopAtFfts < 0) return false;
  const std::int64_t done = ProfilerFftCount() - gFftsAtStart;
  if (done < gStopAtFfts) return false;
  std::int64_t unset = -1;
  gFftsAtRequest.compare_exchange_strong(unset, done);
  return true;
}

const TDmPair& Pair() {
  static const TDmPair p = MakeDmPair(TDmScope::Newtonian200, {{2, 2, 20}, {4, 0, 25}}, 96, 5, 0.9);
  return p;
}

struct TDmStopCase {
  const char* name;
  TAdvancedOptimizer optimizer;
};

void PrintTo(const TDmStopCase& c, std::ostream* os) { *os << c.name; }

class DmSearchStop : public ::testing::TestWithParam<TDmStopCase> {
 protected:
  void SetUp() override { setenv("RODDIER_FORCE_CPU", "1", 1); }
  void TearDown() override { unsetenv("RODDIER_FORCE_CPU"); }
  TTestRun Run;
};

TEST_P(DmSearchStop, EndsAtTheNextTrialWithNoEvaluationAfterTheRequest) {
  const TDmPair& p = Pair();
  TAdvancedOptions o = DmTestOptions();
  o.ZernikeOrder = 4;
  o.MaxPasses = 6;
  o.Optimizer = GetParam().optimizer;
  o.GradientDescent = false;  // the coordinate searches' own stop checks are counted

  // A check that never says stop: the whole search, its model FFTs, and how
  // often it asks (at least once per mode and pass, so that no stretch of
  // the search runs unwatched).
  gChecks = 0;
  gStopAtFfts = -1;
  Run.Control.SetStopSource(CountingStopCheck);
  TWavefrontResult full;
  TAdvancedDiagnostics fd;
  gFftsAtStart = ProfilerFftCount();
  FitDiffractionModel(full, p.Intra, p.Extra, p.Mask, p.Instrument, p.Geometry, o, fd);
  const std::int64_t fftsOfAWholeFit = ProfilerFftCount() - gFftsAtStart;
  ASSERT_GE(fd.Passes, 2);
  ASSERT_GT(fftsOfAWholeFit, 20);

  // Stop half-way through the search: the fit ends with the stop, and not
  // one model is evaluated after the request.
  gFftsAtRequest = -1;
  gFftsAtStart = ProfilerFftCount();
  gStopAtFfts = fftsOfAWholeFit / 2;
  TWavefrontResult stopped;
  stopped.ModalRmsNm = 123;
  TAdvancedDiagnostics sd;
  EXPECT_THROW(FitDiffractionModel(stopped, p.Intra, p.Extra, p.Mask, p.Instrument, p.Geometry, o, sd),
               ECalculationStopped);
  ASSERT_GE(gFftsAtRequest.load(), 0) << "the search never asked whether to stop";
  EXPECT_EQ(ProfilerFftCount() - gFftsAtStart - gFftsAtRequest, 0) << "model FFTs after the stop request";
  EXPECT_LT(gFftsAtRequest.load(), fftsOfAWholeFit);
  EXPECT_EQ(stopped.ModalRmsNm, 123);  // the caller's result is left as it was
}

INSTANTIATE_TEST_SUITE_P(Optimizer, DmSearchStop,
                         ::testing::Values(TDmStopCase{"FixedStep", TAdvancedOptimizer::aoFixedStep},
                                           TDmStopCase{"Adaptive", TAdvancedOptimizer::aoAdaptiveParabolic}),
                         [](const auto& tpi) { return std::string(tpi.param.name); });

}  // namespace
