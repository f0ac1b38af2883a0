/*
 * Keeps three result pictures (PSF, Ronchigram and MTF chart) in step with the current result, two
 * sliders and the size of the picture widgets. A new result is stored and can be drawn at once
 * through RedrawAll, while slider moves and resizes only set bits in dirty_ and restart a short
 * timer, whose tick redraws the marked views. hasResult_ gates the drawing, so events that arrive
 * without a valid result change at most the labels. Each widget pointer may be null, and the part
 * that needs it is then skipped or given a default.
 */
#include "presentation/AdvancedResultsUnit.h"

#include <QEvent>
#include <QLabel>
#include <QSlider>

#include <cmath>
#include <utility>

#include "imaging/TextFormat.h"
#include "presentation/ImageControl.h"
#include "roddier/RoddierProfiler.h"

TAdvancedResultsController::TAdvancedResultsController(QObject* owner, TImageControl* psfImage,
                                                       TImageControl* ronchiImage, TImageControl* mtfImage,
                                                       QSlider* densityTrackBar, QSlider* defocusTrackBar,
                                                       QLabel* densityLabel, QLabel* defocusLabel)
    : QObject(owner),
      psfImage_(psfImage),
      ronchiImage_(ronchiImage),
      mtfImage_(mtfImage),
      densityTrackBar_(densityTrackBar),
      defocusTrackBar_(defocusTrackBar),
      densityLabel_(densityLabel),
      defocusLabel_(defocusLabel),
      timer_(this) {
  timer_.setSingleShot(true);
  timer_.setInterval(60);
  connect(&timer_, &QTimer::timeout, this, [this] { RedrawTimerTick(); });
  for (QSlider* s : {densityTrackBar_, defocusTrackBar_})
    if (s) {
      // Dropping earlier connections first means TrackBarChange runs once per change, even if both
      // pointers name the same slider.
      s->disconnect(this);
      connect(s, &QSlider::valueChanged, this, [this] { TrackBarChange(); });
    }
  for (TImageControl* c : {psfImage_, ronchiImage_, mtfImage_})
    if (c) c->installEventFilter(this);
  Clear();
}

int TAdvancedResultsController::RedrawCount(TView view) const {
  switch (view) {
    case avPsf: return redraws_[0];
    case avRonchigram: return redraws_[1];
    case avMtf: return redraws_[2];
  }
  return 0;
}

// The range is zeroed before UpdateLabels, so the defocus label shows 0.000 wherever the slider
// stands.
void TAdvancedResultsController::Clear() {
  ClearDirty();
  hasResult_ = false;
  defocusRangeMm_ = 0;
  ClearOpticalAnalysis(data_);
  for (TImageControl* c : {psfImage_, ronchiImage_, mtfImage_})
    if (c) c->ClearPicture();
  if (defocusTrackBar_) {
    // Without the blocker, setValue would run TrackBarChange in the middle of the reset; the
    // labels are refreshed once at the end instead.
    const QSignalBlocker block(defocusTrackBar_);
    defocusTrackBar_->setValue(333);
  }
  UpdateLabels();
}

void TAdvancedResultsController::SetResult(const TWavefrontResult& result, bool useFiltered, double wavelengthNm,
                                           double apertureMm, double focalLengthMm, double oneSidedDefocusMm,
                                           bool drawViews) {
  // Computing into a local leaves data_ untouched until the computation has succeeded.
  TOpticalAnalysisData computed;
  ClearOpticalAnalysis(computed);
  try {
    ComputePsfAndMtf(result, useFiltered, wavelengthNm, apertureMm, focalLengthMm, computed);
  } catch (...) {
    // A failed computation leaves no PSF and MTF of an older result behind.
    ClearOpticalAnalysis(data_);
    hasResult_ = false;
    throw;
  }
  SetComputedResult(result, useFiltered, wavelengthNm, apertureMm, focalLengthMm, oneSidedDefocusMm,
                    std::move(computed), drawViews);
}

void TAdvancedResultsController::SetComputedResult(const TWavefrontResult& result, bool useFiltered,
                                                   double wavelengthNm, double apertureMm, double focalLengthMm,
                                                   double oneSidedDefocusMm, TOpticalAnalysisData computed,
                                                   bool drawViews) {
  // The Ronchigram is drawn from the wavefront itself, not from data_, so the result and its
  // optical parameters are kept for later slider moves.
  result_ = result;
  useFiltered_ = useFiltered;
  wavelengthNm_ = wavelengthNm;
  apertureMm_ = apertureMm;
  focalLengthMm_ = focalLengthMm;
  // The slider spans three times the one-sided defocus: 2 mm gives a range of 6 mm, and on a
  // slider from -1000 to 1000 the reset position 333 then means 1.998 mm.
  defocusRangeMm_ = std::fabs(3 * oneSidedDefocusMm);
  data_ = std::move(computed);
  hasResult_ = data_.Valid;
  if (drawViews) RedrawAll();
}

double TAdvancedResultsController::CurrentDefocusMm() const {
  if (!defocusTrackBar_) return defocusRangeMm_;
  // Scaling by the larger end keeps the result within plus or minus the range, also for a lopsided
  // slider. With ends -1000 and 1000, value -500 and range 6 give -3 mm. A missing slider, or one
  // whose ends are both 0, yields the full range.
  const int m = std::max(std::abs(defocusTrackBar_->minimum()), std::abs(defocusTrackBar_->maximum()));
  if (m > 0) return defocusTrackBar_->value() * defocusRangeMm_ / m;
  return defocusRangeMm_;
}

void TAdvancedResultsController::UpdateLabels() {
  if (densityLabel_) {
    if (densityTrackBar_)
      densityLabel_->setText(QString::fromStdString(Fmt("Grid: %d lines/mm", densityTrackBar_->value())));
    else
      densityLabel_->setText(QStringLiteral("Grid density"));
  }
  if (defocusLabel_)
    defocusLabel_->setText(
        QString::fromStdString("Defocus: " + FormatFloat("+0.000;-0.000;0.000", CurrentDefocusMm()) + " mm"));
}

void TAdvancedResultsController::MarkDirty(TView view) {
  // The TView values must be separate bits, since they are combined here and tested one by one in
  // the tick.
  dirty_ |= view;
  // Restarting the timer on every mark merges a burst of changes into one redraw, 60 ms after the
  // last of them.
  timer_.stop();
  timer_.start();
}

void TAdvancedResultsController::ClearDirty() {
  dirty_ = 0;
  timer_.stop();
}

void TAdvancedResultsController::TrackBarChange() {
  UpdateLabels();
  // The sliders affect only the Ronchigram, so the other two pictures are not redrawn.
  if (hasResult_) MarkDirty(avRonchigram);
}

bool TAdvancedResultsController::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Resize && hasResult_) {
    if (watched == psfImage_)
      MarkDirty(avPsf);
    else if (watched == ronchiImage_)
      MarkDirty(avRonchigram);
    else if (watched == mtfImage_)
      MarkDirty(avMtf);
  }
  // The event is only observed; passing it to the base class lets the widget still handle its own
  // resize.
  return QObject::eventFilter(watched, event);
}

void TAdvancedResultsController::DrawPsfView() {
  if (!psfImage_) return;
  ++redraws_[0];
  DrawPsf(data_.Psf, psfImage_, psfZoom_);
}

void TAdvancedResultsController::DrawMtfView() {
  if (!mtfImage_) return;
  ++redraws_[2];
  DrawMtfChart(data_, mtfImage_);
}

void TAdvancedResultsController::RedrawTimerTick() {
  timer_.stop();
  const int dirty = dirty_;
  // The marks are taken and cleared before drawing, so one set while drawing survives for the next
  // tick.
  dirty_ = 0;
  if (!hasResult_) return;
  TProfileScope scope(TProfilePhase::ppDrawPsfRonchiMtf);
  if (dirty & avPsf) DrawPsfView();
  if (dirty & avRonchigram) RedrawRonchigram();
  if (dirty & avMtf) DrawMtfView();
}

void TAdvancedResultsController::RedrawRonchigram() {
  UpdateLabels();
  if (!hasResult_ || !ronchiImage_) return;
  ++redraws_[1];
  const int density = densityTrackBar_ ? densityTrackBar_->value() : 1;
  DrawRonchigram(result_, useFiltered_, apertureMm_, focalLengthMm_, CurrentDefocusMm(), density, ronchiImage_);
}

void TAdvancedResultsController::RedrawAll() {
  // A pending tick is dropped first, as it would only repeat the drawing done here.
  ClearDirty();
  UpdateLabels();
  if (!hasResult_) return;
  TProfileScope scope(TProfilePhase::ppDrawPsfRonchiMtf);
  DrawPsfView();
  RedrawRonchigram();
  DrawMtfView();
}
