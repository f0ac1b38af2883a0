// The modal search and the upload checks of the shared core, on the host: a device
// whose model errors are known functions of the applied mode offsets.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "gpu/core/DmChecks.h"
#include "gpu/core/DmOptimizer.h"

namespace {

// Model errors that depend on the total offset applied to each mode.
class FakeDevice : public DmSearchDevice {
 public:
  using Errors = std::function<void(const std::vector<double>&, double&, double&)>;
  // There is one offset per mode, starting at zero, so the first evaluation sees the unmodified
  // state.
  FakeDevice(int modes, Errors errors) : offsets(size_t(modes), 0.0), errors_(std::move(errors)) {}

  // Reads the applied offsets and leaves no entry in trials, which is why the tests add 1 for the
  // initial evaluation.
  bool EvaluatePair(double& a, double& b) override {
    errors_(offsets, a, b);
    return true;
  }
  bool EvaluateTrial(int mode, double x, double& a, double& b) override {
    // Recorded before the failure check, so a failing trial is in the list too.
    trials.push_back(x);
    if (fail_at_trial && int(trials.size()) == fail_at_trial) {
      RecordCode(nullptr, WFSOLVE_ERR_FLUX_OR_MODEL_ERROR);
      return false;
    }
    // Works on a copy: x is relative to what is already applied, and a trial leaves the device
    // state as it was.
    std::vector<double> o = offsets;
    o[size_t(mode)] += x;
    errors_(o, a, b);
    return true;
  }
  bool ApplyMode(int mode, double x) override {
    // The same addition as in EvaluateTrial, so an accepted step reproduces the errors its trial
    // reported.
    offsets[size_t(mode)] += x;
    ++applied;
    return true;
  }

  std::vector<double> offsets;
  std::vector<double> trials;
  int applied = 0;
  // Counts from 1; 0 lets every trial succeed.
  int fail_at_trial = 0;

 private:
  Errors errors_;
};

DmContextBase ReadyContext(int modes) {
  DmContextBase c;
  // Both flags are needed for a search to start; one test clears modes_set to get the refusal.
  c.active_set = c.modes_set = true;
  c.active_count = 4;
  c.mode_count = modes;
  return c;
}

CudaOptimizeOptions Options(int mode) {
  // Zeroed first, so no stop callback is set unless a test adds one.
  CudaOptimizeOptions o{};
  o.size = sizeof o;
  o.mode = mode;
  o.max_iterations = 50;
  o.initial_step = 1;
  o.min_step = 0.01;
  o.plane_tolerance = 0;
  o.min_relative_improvement = 0;
  o.patience = 2;
  return o;
}

// Two separable bowls with their minima at 3 and -1.25; both planes share the error.
void Bowls(const std::vector<double>& o, double& a, double& b) {
  // Needs at least two offsets. The weights 0.6 and 0.4 add up to 1, so the joint error is f
  // itself, with a floor of 0.5, and both planes rise and fall together.
  const double f = (o[0] - 3) * (o[0] - 3) + 2 * (o[1] + 1.25) * (o[1] + 1.25) + 0.5;
  a = 0.6 * f;
  b = 0.4 * f;
}

TEST(DmSearch, BothSearchModesFindTheMinimaOfTheModes) {
  for (int mode : {WFSOLVE_OPTIMIZE_FIXED_STEP, WFSOLVE_OPTIMIZE_ADAPTIVE_PARABOLIC}) {
    DmContextBase c = ReadyContext(2);
    FakeDevice dev(2, Bowls);
    const CudaOptimizeOptions o = Options(mode);
    CudaOptimizeResult r{};
    r.size = sizeof r;
    ASSERT_EQ(RunDmOptimize(&c, true, &o, &r, dev), 1);
    EXPECT_EQ(r.ok, 1);
    EXPECT_EQ(r.improved, 1);
    EXPECT_NEAR(dev.offsets[0], 3, 0.02) << mode;
    // The minimum at -1.25 is not a whole number of initial steps of 1, so the fixed-step mode
    // must refine its step to get this close.
    EXPECT_NEAR(dev.offsets[1], -1.25, 0.02) << mode;
    EXPECT_EQ(r.evaluations, 1 + int(dev.trials.size()));
    EXPECT_DOUBLE_EQ(r.initial_sse, 12.625);  // 9 + 2 x 1.5625 + 0.5
    double a = 0, b = 0;
    // The reported plane errors must belong to the offsets finally applied, so they are recomputed
    // from the device state.
    Bowls(dev.offsets, a, b);
    EXPECT_DOUBLE_EQ(r.final_sse_intra, a);
    EXPECT_DOUBLE_EQ(r.final_sse_extra, b);
    EXPECT_GE(r.final_sse, 0.5);
  }
}

TEST(DmSearch, AdaptiveModeTriesTheParabolaVertexClippedToTwoSteps) {
  DmContextBase c = ReadyContext(1);
  FakeDevice dev(1, [](const std::vector<double>& o, double& a, double& b) {
    a = (o[0] - 3) * (o[0] - 3) + 1;
    b = 0;
  });
  CudaOptimizeOptions o = Options(1);
  // A single iteration over one mode keeps the trial list short enough to check entry by entry.
  o.max_iterations = 1;
  CudaOptimizeResult r{};
  r.size = sizeof r;
  ASSERT_EQ(RunDmOptimize(&c, true, &o, &r, dev), 1);
  // f(-1) = 17, f(1) = 5, f(0) = 10: the vertex (17 - 5) / 2 / 2 = 3 is clipped to 2.
  ASSERT_EQ(dev.trials.size(), 3u);
  EXPECT_EQ(dev.trials[0], -1);
  EXPECT_EQ(dev.trials[1], 1);
  EXPECT_EQ(dev.trials[2], 2);
  EXPECT_EQ(dev.offsets[0], 2);
  EXPECT_EQ(r.iterations, 1);
  EXPECT_EQ(r.evaluations, 4);
  // At offset 2 the error is (2 - 3)^2 + 1 = 2; the unclipped vertex would have reached 1.
  EXPECT_EQ(r.final_sse, 2);
}

TEST(DmSearch, PlaneToleranceRefusesTrialsThatRaiseOnePlane) {
  DmContextBase c = ReadyContext(1);
  // The joint error falls with the offset, but plane 1 rises by 10 % per unit.
  FakeDevice dev(1, [](const std::vector<double>& o, double& a, double& b) {
    // One step up takes the joint error from 11 to 9.1 while b goes from 1 to 1.1; one step down
    // raises the joint error to 12.9.
    a = 10 - 2 * o[0];
    b = 1 + 0.1 * o[0];
  });
  CudaOptimizeOptions o = Options(0);
  o.max_iterations = 1;
  // Allows b up to 1.05, so the step to 1.1 is refused despite the better sum.
  o.plane_tolerance = 0.05;
  CudaOptimizeResult r{};
  r.size = sizeof r;
  ASSERT_EQ(RunDmOptimize(&c, true, &o, &r, dev), 1);
  EXPECT_EQ(dev.applied, 0);
  EXPECT_EQ(r.improved, 0);
  o.plane_tolerance = 0.1;
  // The refused run applied nothing, so this one starts from offset 0 again, and a tolerance of
  // exactly 10 % admits the step.
  ASSERT_EQ(RunDmOptimize(&c, true, &o, &r, dev), 1);
  EXPECT_EQ(dev.applied, 1);
  EXPECT_EQ(dev.offsets[0], 1);
  EXPECT_EQ(r.improved, 1);
}

TEST(DmSearch, TinyImprovementIsNotCountedAsImproved) {
  DmContextBase c = ReadyContext(1);
  FakeDevice dev(1, [](const std::vector<double>& o, double& a, double& b) {
    a = 1 + 1e-10 * std::fabs(o[0] - 1);  // lower by 1e-10 one step away
    b = 0;
  });
  CudaOptimizeOptions o = Options(0);
  o.max_iterations = 1;
  CudaOptimizeResult r{};
  r.size = sizeof r;
  ASSERT_EQ(RunDmOptimize(&c, true, &o, &r, dev), 1);
  // The step is taken because the error does fall, from 1 + 1e-10 to 1, but the improved flag asks
  // for more than a bare decrease.
  EXPECT_EQ(dev.applied, 1);
  EXPECT_LT(r.final_sse, r.initial_sse);
  EXPECT_EQ(r.improved, 0);
}

TEST(DmSearch, FailingTrialEndsTheSearchWithItsCodeAndKeepsTheInitialValues) {
  DmContextBase c = ReadyContext(2);
  FakeDevice dev(2, Bowls);
  dev.fail_at_trial = 5;
  const CudaOptimizeOptions o = Options(0);
  CudaOptimizeResult r{};
  r.size = sizeof r;
  // A planted non-zero value shows whether the result is cleared.
  r.reserved1[3] = 9;
  EXPECT_EQ(RunDmOptimize(&c, true, &o, &r, dev), 0);
  // The fake device records its code without a context, so the test looks for it in the thread's
  // errors.
  EXPECT_EQ(ThreadErrors().cuda.code, WFSOLVE_ERR_FLUX_OR_MODEL_ERROR);
  EXPECT_EQ(r.ok, 0);
  // One initial evaluation plus four successful trials; the fifth trial failed and is not counted.
  EXPECT_EQ(r.evaluations, 5);
  EXPECT_EQ(r.iterations, 1);
  EXPECT_DOUBLE_EQ(r.initial_sse, 12.625);
  EXPECT_EQ(r.reserved1[3], 0) << "bytes 4 to 143 are cleared once the checks passed";
  EXPECT_EQ(r.size, int32_t(sizeof r));
}

TEST(DmSearch, ChecksComeBeforeAnyChangeOfTheResult) {
  DmContextBase c = ReadyContext(1);
  FakeDevice dev(1, Bowls);
  CudaOptimizeOptions o = Options(0);
  CudaOptimizeResult r{};
  r.size = sizeof r;
  // A marker value that must survive all the refused calls below.
  r.evaluations = 42;
  EXPECT_EQ(RunDmOptimize(nullptr, true, &o, &r, dev), 0);
  EXPECT_EQ(ThreadErrors().cuda.code, WFSOLVE_ERR_OPTIMIZER_ABI);
  // The context's own flags are set here, so the refusal comes from the false argument alone; the
  // next case reverses the roles.
  EXPECT_EQ(RunDmOptimize(&c, false, &o, &r, dev), 0);
  EXPECT_EQ(c.error.code, WFSOLVE_ERR_OPTIMIZER_NOT_READY);
  EXPECT_STREQ(c.error.message, "Context is not ready for optimization");
  c.modes_set = false;
  EXPECT_EQ(RunDmOptimize(&c, true, &o, &r, dev), 0);
  EXPECT_EQ(c.error.code, WFSOLVE_ERR_OPTIMIZER_NOT_READY);
  c.modes_set = true;
  // Larger than the initial step of 1, which makes the options contradictory.
  o.min_step = 2;
  EXPECT_EQ(RunDmOptimize(&c, true, &o, &r, dev), 0);
  EXPECT_EQ(c.error.code, WFSOLVE_ERR_OPTIMIZER_OPTIONS);
  EXPECT_EQ(r.evaluations, 42);
  EXPECT_TRUE(dev.trials.empty());
}

// The caller's stop: asked once before every piece of device work (each trial
// and each applied step), the search ends at the first "stop" with its own code
// and does no device work after it.
struct TStopAsk {
  int calls = 0;
  int stopAt = 0;  // the call that answers "stop"; 0 = never
  // Stays -1 until a stop has been answered.
  int deviceCallsAtStop = -1;
  // Not owned; must be set before the callback can answer "stop", since it reads the device's
  // counters.
  const FakeDevice* dev = nullptr;
};

int32_t CountingStop(void* user) {
  TStopAsk& a = *static_cast<TStopAsk*>(user);
  ++a.calls;
  // Calls count from 1, and every call from stopAt on answers "stop", so a search that asked again
  // would show up in calls.
  if (a.stopAt == 0 || a.calls < a.stopAt) return 0;
  a.deviceCallsAtStop = int(a.dev->trials.size()) + a.dev->applied;
  return 1;
}

TEST(DmSearch, StopRequestEndsTheSearchBeforeTheNextDeviceWork) {
  struct TCase {
    int mode, stopAt;
  };
  // The stops fall before the very first trial and at later points of both search modes.
  for (const TCase k : {TCase{WFSOLVE_OPTIMIZE_FIXED_STEP, 1}, TCase{WFSOLVE_OPTIMIZE_FIXED_STEP, 2},
                        TCase{WFSOLVE_OPTIMIZE_FIXED_STEP, 7}, TCase{WFSOLVE_OPTIMIZE_ADAPTIVE_PARABOLIC, 1},
                        TCase{WFSOLVE_OPTIMIZE_ADAPTIVE_PARABOLIC, 9}}) {
    DmContextBase c = ReadyContext(2);
    FakeDevice dev(2, Bowls);
    TStopAsk ask;
    ask.stopAt = k.stopAt;
    ask.dev = &dev;
    CudaOptimizeOptions o = Options(k.mode);
    o.stop_requested = CountingStop;
    o.stop_user = &ask;
    CudaOptimizeResult r{};
    r.size = sizeof r;
    EXPECT_EQ(RunDmOptimize(&c, true, &o, &r, dev), 0) << k.mode << " " << k.stopAt;
    EXPECT_EQ(c.error.code, WFSOLVE_ERR_OPTIMIZER_STOPPED);
    EXPECT_STREQ(c.error.message, "Optimization stopped by the caller");
    EXPECT_EQ(r.ok, 0);
    // One ask per piece of device work before the stop, none after it.
    EXPECT_EQ(ask.calls, k.stopAt);
    EXPECT_EQ(ask.deviceCallsAtStop, k.stopAt - 1);
    // Compared again after the return: an unchanged total proves that no trial or step followed
    // the stop.
    EXPECT_EQ(int(dev.trials.size()) + dev.applied, k.stopAt - 1);
    // The initial evaluation runs without asking, so a stop at the first call still reports one
    // evaluation.
    EXPECT_EQ(r.evaluations, 1 + int(dev.trials.size()));
  }
}

TEST(DmSearch, StopCheckThatNeverStopsChangesNothing) {
  for (int mode : {WFSOLVE_OPTIMIZE_FIXED_STEP, WFSOLVE_OPTIMIZE_ADAPTIVE_PARABOLIC}) {
    DmContextBase c = ReadyContext(2);
    FakeDevice plain(2, Bowls), asked(2, Bowls);
    CudaOptimizeOptions o = Options(mode);
    CudaOptimizeResult r1{}, r2{};
    r1.size = r2.size = sizeof r1;
    ASSERT_EQ(RunDmOptimize(&c, true, &o, &r1, plain), 1);
    TStopAsk ask;
    ask.dev = &asked;
    o.stop_requested = CountingStop;
    o.stop_user = &ask;
    ASSERT_EQ(RunDmOptimize(&c, true, &o, &r2, asked), 1);
    // Exact equality is intended: asking must not alter the path of the search, down to the last
    // bit.
    EXPECT_EQ(asked.trials, plain.trials);
    EXPECT_EQ(asked.offsets, plain.offsets);
    EXPECT_EQ(r2.final_sse, r1.final_sse);
    EXPECT_EQ(ask.calls, int(asked.trials.size()) + asked.applied);
  }
}

TEST(DmChecks, SubsampleTablesMustStayAddressableWith32BitIndices) {
  DmContextBase c;
  // Four sub-samples give 2^30 entries; nine give 2415919104, beyond the signed 32-bit maximum of
  // 2147483647 though still below 2^32.
  c.pixels = 268435456;  // 2^28: s = 2 still fits, s = 3 does not
  // These checks return 0 for acceptance and an error code otherwise, unlike RunDmOptimize, which
  // returns 1 on success.
  EXPECT_EQ(CheckSubsampleSize(c, 2), 0);
  EXPECT_EQ(CheckSubsampleSize(c, 3), WFSOLVE_ERR_SUBSAMPLE_SIZE);
  EXPECT_EQ(CheckSubsampleCount(nullptr, 2), WFSOLVE_ERR_SUBSAMPLE_COUNT);
  EXPECT_EQ(CheckSubsampleCount(&c, 8), 0);
}

TEST(DmChecks, DefocusIsReducedToWithinHalfAWaveOnlyWhenAsked) {
  // The cases are many whole waves plus a fraction, a value already in range, and the upper edge,
  // which maps to the lower one.
  const double d[] = {1000.3 * 550, -0.2 * 550, 0.5 * 550};
  double out[3];
  DefocusForDevice(d, 3, 550, true, out);
  // floor(1000.3 + 0.5) = 1000 waves are taken off, leaving 0.3. The tolerance is wider here
  // because the subtraction of large numbers loses digits.
  EXPECT_NEAR(out[0], 0.3 * 550, 1e-6);
  EXPECT_NEAR(out[1], -0.2 * 550, 1e-9);
  EXPECT_NEAR(out[2], -0.5 * 550, 1e-9);  // floor(0.5 + 0.5) = 1
  DefocusForDevice(d, 3, 550, false, out);
  // Without the reduction the value passes through exactly, all 1000.3 waves of it.
  EXPECT_EQ(out[0], d[0]);
}

}  // namespace
