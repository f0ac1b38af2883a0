#include "imaging/RunControl.h"

#include <cmath>

#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"

namespace {
std::atomic<TRunControl*> gActiveRun{nullptr};
}  // namespace

void TRunControl::Report(const std::string& text, double fraction) {
  std::lock_guard<std::mutex> lock(mutex_);
  text_ = text;
  if (fraction >= 0 && fraction <= 1) fraction_ = fraction;
  ++revision_;
}

void TRunControl::ReportText(const std::string& text) { Report(text, -1); }

void TRunControl::ReportCount(int done, int total, const std::string& unit) {
  const double fraction = total > 0 ? static_cast<double>(std::max(0, std::min(done, total))) / total : -1;
  Report(Fmt("%d / %d", done, total) + (unit.empty() ? std::string() : " " + unit), fraction);
}

TRunProgress TRunControl::Snapshot() const {
  TRunProgress p;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    p.Text = text_;
    p.Fraction = fraction_;
    p.Revision = revision_;
  }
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
  ++revision_;
  stop_.store(false);
}

TRunControlScope::TRunControlScope(TRunControl& control) : previous_(gActiveRun.exchange(&control)) {}

TRunControlScope::~TRunControlScope() { gActiveRun.store(previous_); }

TRunControl* ActiveRunControl() { return gActiveRun.load(); }
