// Keeps the PSF, Ronchigram and MTF views of the current result up to date.
//
// PSF and MTF are computed once per result. Track-bar moves and resizes mark
// only the affected views, and a restartable 60 ms single-shot timer redraws
// them after the last change, so dragging a slider or a splitter redraws once.
#pragma once

#include <QObject>
#include <QTimer>

#include "presentation/OpticalAnalysisUnit.h"
#include "roddier/RoddierTypes.h"

class QLabel;
class QSlider;
class TImageControl;

class TAdvancedResultsController : public QObject {
  Q_OBJECT
 public:
  enum TView : int { avPsf = 1, avRonchigram = 2, avMtf = 4 };

  // Every control may be null.
  TAdvancedResultsController(QObject* owner, TImageControl* psfImage, TImageControl* ronchiImage,
                             TImageControl* mtfImage, QSlider* densityTrackBar, QSlider* defocusTrackBar,
                             QLabel* densityLabel, QLabel* defocusLabel);

  void Clear();
  // Copies the result, computes PSF and MTF and redraws all three views. The
  // errors of the computation reach the caller (the views are then not redrawn).
  // DrawViews false: the PSF and MTF data are computed, the views not drawn.
  void SetResult(const TWavefrontResult& result, bool useFiltered, double wavelengthNm, double apertureMm,
                 double focalLengthMm, double oneSidedDefocusMm, bool drawViews = true);
  // The same with PSF and MTF computed already (by ComputePsfAndMtf of the
  // same inputs, on a worker): only the views are drawn here.
  void SetComputedResult(const TWavefrontResult& result, bool useFiltered, double wavelengthNm, double apertureMm,
                         double focalLengthMm, double oneSidedDefocusMm, TOpticalAnalysisData computed,
                         bool drawViews = true);

  bool HasResult() const { return hasResult_; }
  const TOpticalAnalysisData& Data() const { return data_; }
  double CurrentDefocusMm() const;
  int DirtyViews() const { return dirty_; }
  // Redraw counters per view, for tests of the deferred redraw.
  int RedrawCount(TView view) const;
  QTimer* RedrawTimer() { return &timer_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void UpdateLabels();
  void MarkDirty(TView view);
  void ClearDirty();
  void RedrawTimerTick();
  void RedrawRonchigram();
  void RedrawAll();
  void TrackBarChange();
  void DrawPsfView();
  void DrawMtfView();

  TImageControl* psfImage_;
  TImageControl* ronchiImage_;
  TImageControl* mtfImage_;
  QSlider* densityTrackBar_;
  QSlider* defocusTrackBar_;
  QLabel* densityLabel_;
  QLabel* defocusLabel_;
  TOpticalAnalysisData data_;
  TWavefrontResult result_;
  bool useFiltered_ = false;
  bool hasResult_ = false;
  double wavelengthNm_ = 0;
  double apertureMm_ = 0;
  double focalLengthMm_ = 0;
  double defocusRangeMm_ = 0;
  int psfZoom_ = 1;
  QTimer timer_;
  int dirty_ = 0;
  int redraws_[3] = {0, 0, 0};
};
