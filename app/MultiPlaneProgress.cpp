#include "app/MultiPlaneProgress.h"

#include <algorithm>
#include <cstdio>

namespace {
// One leave-one-out refit starts from the full fit and costs about half of it.
constexpr double kLeaveOneOutShare = 0.5;
// Share of a fit done when it reaches its final order: the final order runs
// three rounds against one of the lower orders.
constexpr double kFinalOrderShare = 0.4;
constexpr int kFinalRounds = 3;
}  // namespace

TMultiPlaneProgress::TMultiPlaneProgress(const TDiffractionTaskData& task) {
  const TDiffractionOptions& o = task.Options;
  int planes = 0;
  for (const TDiffractionTaskPlane& p : task.Planes)
    if (p.Use) ++planes;
  expected_ = 1;
  if (o.EstimateGain) expected_ += 1;
  if (o.WeightCheck) expected_ += 2;
  if (o.RemeasureWithFit) expected_ += 1;                                // the second pass with the measured pupil
  if (o.AmplitudeFromResiduals && !o.FitPupilAmplitude) expected_ += 1;  // at least one amplitude pass, usually
  if (o.LeaveOneOut && planes >= 3) expected_ += kLeaveOneOutShare * planes;
  budget_ = std::max(1, (1 + (o.FitBlur ? 1 : 0) + (o.FitComaSlope ? 1 : 0) + 2 * (o.FitPupilAmplitude ? 1 : 0)) *
                            std::max(1, o.MaxIterations));
}

double TMultiPlaneProgress::Advance(const std::string& text, int evaluations) {
  evaluations_ = evaluations;
  int n = 0, order = 0, i = 0, count = 0;
  if (std::sscanf(text.c_str(), "optimisation, radial order %d of %d", &n, &order) == 2 && order > 0) {
    if (!inFit_ || n < lastOrder_) {
      if (inFit_) fitsDone_ += 1;
      if (leaveOneOutCount_ > 0) leaveOneOutDone_ = kLeaveOneOutShare * leaveOneOutCount_;  // all refits done
      inFit_ = true;
    }
    lastOrder_ = n;
    const bool final = n >= order;
    orderFrom_ = kFinalOrderShare * std::min(1.0, static_cast<double>(n - 1) / order);
    orderTo_ = final ? 1.0 : kFinalOrderShare * std::min(1.0, static_cast<double>(n + 1) / order);
    orderStartEvaluations_ = evaluations;
    orderEvaluations_ = (final ? kFinalRounds : 1) * budget_;
    orderRunning_ = true;
    withinFit_ = orderFrom_;
  } else if (std::sscanf(text.c_str(), "leave-one-out %d / %d", &i, &count) == 2 && count > 0) {
    withinFit_ = 1;  // the fit itself is done; its refits follow
    orderRunning_ = false;
    leaveOneOutDone_ = kLeaveOneOutShare * (i - 1);
    leaveOneOutCount_ = count;
  } else if (text.rfind("reliability check:", 0) == 0 || text.rfind("second pass", 0) == 0 ||
             text.rfind("pupil amplitude", 0) == 0) {
    // The running fit and its refits ended; the next fit opens with its first order.
    if (inFit_) withinFit_ = 1;
    if (leaveOneOutCount_ > 0) leaveOneOutDone_ = kLeaveOneOutShare * leaveOneOutCount_;
    orderRunning_ = false;
  }
  return Update();
}

double TMultiPlaneProgress::Evaluated(int evaluations) {
  evaluations_ = evaluations;
  return Update();
}

double TMultiPlaneProgress::Update() {
  double within = withinFit_;
  if (orderRunning_) {
    const double share = std::min(1.0, static_cast<double>(evaluations_ - orderStartEvaluations_) / orderEvaluations_);
    within = std::max(within, orderFrom_ + (orderTo_ - orderFrom_) * std::max(0.0, share));
  }
  const double done = fitsDone_ + within + leaveOneOutDone_;
  // More fits than expected (a second pass, amplitude passes): the plan grows
  // with them, always leaving room for the one under way.
  const double planned = std::max(expected_, fitsDone_ + 1 + leaveOneOutDone_);
  fraction_ = std::max(fraction_, std::min(MaxFraction, done / planned));
  return fraction_;
}
