// What a long calculation tells the one waiting for it, and the one way to
// ask it to stop.
//
// A run control is shared between the thread that computes and the window (or
// job) that waits: the calculation reports a progress text and, where it can
// count its work, a fraction; the waiting side reads a snapshot whenever it
// likes and may request a stop. Everything here may be called from any thread.
//
// While a TRunControlScope is alive its run control is the active one: the
// calculation stop check (CalculationStopRequested) then also answers true
// once that run's stop was requested, so the solvers that already ask the
// stop check between their batches stop for a window exactly as for a job.
#pragma once

#include <atomic>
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
  // Text and fraction together; a fraction outside 0..1 (or NaN) means
  // "not counted" and leaves the bar where it stood.
  void Report(const std::string& text, double fraction);
  // Only the text; the fraction stays.
  void ReportText(const std::string& text);
  // "<done> / <total> <unit>" with the fraction done / total.
  void ReportCount(int done, int total, const std::string& unit);
  TRunProgress Snapshot() const;

  void RequestStop() { stop_.store(true); }
  bool StopRequested() const { return stop_.load(std::memory_order_relaxed); }
  // Raises ECalculationStopped once a stop was requested.
  void ThrowIfStopped() const;

  // Back to a fresh run: no text, no fraction, no stop request.
  void Reset();

 private:
  mutable std::mutex mutex_;
  std::string text_;
  double fraction_ = -1;
  int revision_ = 0;
  std::atomic<bool> stop_{false};
};

// Makes a run control the active one for its lifetime (the previous one comes
// back at its end).
class TRunControlScope {
 public:
  explicit TRunControlScope(TRunControl& control);
  ~TRunControlScope();
  TRunControlScope(const TRunControlScope&) = delete;
  TRunControlScope& operator=(const TRunControlScope&) = delete;

 private:
  TRunControl* previous_;
};

// The active run control, nullptr when none.
TRunControl* ActiveRunControl();
