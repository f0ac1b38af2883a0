// What a long calculation tells the one waiting for it, and the one way to
// ask it to stop.
//
// A run control is shared between the thread that computes and the window (or
// job) that waits: the calculation reports a progress text and, where it can
// count its work, a fraction; the waiting side reads a snapshot whenever it
// likes and may request a stop. Everything here may be called from any thread.
//
// Every run has its own record; nothing about a run is process-wide, so two
// runs side by side never see each other's stop. Whoever starts a run (a
// window's worker, the multi-plane worker, an unattended job) makes its record
// the current run of the thread that computes, with a TRunControlScope (the
// run threads do it themselves). Below that the numerics are deep (a solver
// inside a fit inside an analysis, items on the worker pool): rather than
// thread the record through every signature, the stop checks and progress
// reports down there ask CurrentRunControl(). The worker pool hands the
// current run of the thread that starts a loop to the items of that loop.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

struct TRunProgress {
  std::string Text;
  double Fraction = -1;  // 0..1; negative while the work cannot be counted
  int Revision = 0;      // grows with every report
  bool StopRequested = false;
};

class TRunControl {
 public:
  // A text a fit reports at each of its steps, on the fit's thread and in
  // order; who waits may want every one (which fit, which order runs).
  using TStepListener = std::function<void(const std::string& text)>;
  // Asked at every stop check besides the record's own request: a watcher of
  // something outside the program (an unattended job's stop file, signals and
  // partner). Must be cheap and callable from any thread.
  using TStopSource = std::function<bool()>;

  // Text and fraction together; a fraction outside 0..1 (or NaN) means
  // "not counted" and leaves the bar where it stood.
  void Report(const std::string& text, double fraction);
  // Only the text; the fraction stays.
  void ReportText(const std::string& text);
  // "<done> / <total> <unit>" with the fraction done / total.
  void ReportCount(int done, int total, const std::string& unit);
  TRunProgress Snapshot() const;

  // A fit's step: counted, and handed to the step listener when there is one;
  // the shown text stays (the listener may show it).
  void ReportStep(const std::string& text);
  int Steps() const { return steps_.load(); }
  // The objective evaluations of the fits of this run, for a bar that moves
  // between the steps.
  void CountEvaluation() { evaluations_.fetch_add(1, std::memory_order_relaxed); }
  int Evaluations() const { return evaluations_.load(std::memory_order_relaxed); }

  // Set before the run starts; kept by Reset.
  void SetStepListener(TStepListener listener) { stepListener_ = std::move(listener); }
  void SetStopSource(TStopSource source) { stopSource_ = std::move(source); }
  // A run started inside another one stops when that one does.
  void SetOuter(const TRunControl* outer) { outer_ = outer; }

  void RequestStop() { stop_.store(true); }
  // This record's own request, the stop source's or the outer run's.
  bool StopRequested() const;
  // Only this record's own request (RequestStop), not one from outside.
  bool OwnStopRequested() const { return stop_.load(); }
  // Raises ECalculationStopped once a stop was requested.
  void ThrowIfStopped() const;

  // Back to a fresh run: no text, no fraction, no stop request, no counts.
  void Reset();

 private:
  mutable std::mutex mutex_;
  std::string text_;
  double fraction_ = -1;
  int revision_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> steps_{0};
  std::atomic<int> evaluations_{0};
  TStepListener stepListener_;
  TStopSource stopSource_;
  const TRunControl* outer_ = nullptr;
};

// Makes a run control the current one of this thread for its lifetime (the
// previous one comes back at its end); nullptr makes none current.
class TRunControlScope {
 public:
  explicit TRunControlScope(TRunControl* control);
  explicit TRunControlScope(TRunControl& control) : TRunControlScope(&control) {}
  ~TRunControlScope();
  TRunControlScope(const TRunControlScope&) = delete;
  TRunControlScope& operator=(const TRunControlScope&) = delete;

 private:
  TRunControl* previous_;
};

// The current run of this thread, nullptr when none.
TRunControl* CurrentRunControl();
