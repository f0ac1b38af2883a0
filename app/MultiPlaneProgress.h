// How far a multi-plane reconstruction has come: the fraction a window's bar
// shows, from the progress texts the fit reports and its count of objective
// evaluations.
//
// The work of a reconstruction is its joint fits: the main one, the noise
// model's refit, the two refits of the plane-weight check, the leave-one-out
// refits, and a second pass or amplitude passes where the discs ask for them.
// The task tells how many to expect; the texts tell which one runs
// ("optimisation, radial order n of N" opens a fit when its order falls back
// and marks its orders), and between the texts the evaluations move the bar
// through the order under way against the order's evaluation budget. So the
// bar follows the fits instead of creeping towards an end it cannot know. It
// never goes back and never claims the end before the fit has returned.
#pragma once

#include <string>

#include "analyses/DiffractionTask.h"

class TMultiPlaneProgress {
 public:
  explicit TMultiPlaneProgress(const TDiffractionTaskData& task);
  // A progress text, with the evaluation count when it came.
  double Advance(const std::string& text, int evaluations);
  // The evaluation count between texts.
  double Evaluated(int evaluations);
  double Fraction() const { return fraction_; }
  // The joint fits the task is expected to need.
  double ExpectedFits() const { return expected_; }

  static constexpr double MaxFraction = 0.97;

 private:
  double Update();

  double expected_ = 1;
  int budget_ = 1;  // evaluations of one L-BFGS round
  double fitsDone_ = 0;
  double leaveOneOutDone_ = 0;
  int leaveOneOutCount_ = 0;
  // The order under way: its share of the fit at its start and at its end,
  // and the evaluations it may take.
  double orderFrom_ = 0, orderTo_ = 0;
  int orderStartEvaluations_ = 0, orderEvaluations_ = 1;
  int evaluations_ = 0;
  int lastOrder_ = -1;
  bool inFit_ = false, orderRunning_ = false;
  double withinFit_ = 0;
  double fraction_ = 0;
};
