/*
 * Carries progress and stop requests between a computing thread and whoever waits. Reports change
 * text, fraction and revision under the mutex, while the stop flag and counters are atomics. A
 * stop check climbs from a run through its outer runs, and a thread-local pointer, switched by
 * scopes, tells deep code which run to ask.
 */
#include "imaging/RunControl.h"

#include <cmath>

#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"

namespace {
// The one piece of state that is not a run's own: which run this thread works
// for (see the header).
thread_local TRunControl* tCurrentRun = nullptr;
}  // namespace

void TRunControl::Report(const std::string& text, double fraction) {
  std::lock_guard<std::mutex> lock(mutex_);
  text_ = text;
  if (fraction >= 0 && fraction <= 1) fraction_ = fraction;
  ++revision_;
}

void TRunControl::ReportText(const std::string& text) { Report(text, -1); }

void TRunControl::ReportCount(int done, int total, const std::string& unit) {
  // Clamped for the fraction only: 7 of 5 gives the text "7 / 5" but fraction 1. A total of 0
  // gives -1, which keeps the old fraction.
  const double fraction = total > 0 ? static_cast<double>(std::max(0, std::min(done, total))) / total : -1;
  Report(Fmt("%d / %d", done, total) + (unit.empty() ? std::string() : " " + unit), fraction);
}

void TRunControl::ReportStep(const std::string& text) {
  steps_.fetch_add(1);
  if (stepListener_) stepListener_(text);
}

bool TRunControl::StopRequested() const {
  if (stop_.load(std::memory_order_relaxed)) return true;
  if (stopSource_ && stopSource_()) return true;
  return outer_ != nullptr && outer_->StopRequested();
}

TRunProgress TRunControl::Snapshot() const {
  TRunProgress p;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    p.Text = text_;
    p.Fraction = fraction_;
    p.Revision = revision_;
  }
  // Outside the lock, because the stop source is a caller's function that may call back into this
  // record.
  p.StopRequested = StopRequested();
  return p;
}

void TRunControl::ThrowIfStopped() const {
  if (StopRequested()) throw ECalculationStopped();
}

void TRunControl::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  text_.clear();
  fraction_ = -1;
  // Counted on, not zeroed, so a waiter comparing revisions notices the reset.
  ++revision_;
  stop_.store(false);
  steps_.store(0);
  evaluations_.store(0);
}

TRunControlScope::TRunControlScope(TRunControl* control) : previous_(tCurrentRun) { tCurrentRun = control; }

TRunControlScope::~TRunControlScope() { tCurrentRun = previous_; }

TRunControl* CurrentRunControl() { return tCurrentRun; }
