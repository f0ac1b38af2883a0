// The state and the actions of the full-frame window without the window: the
// two field images, the detected and matched stars with their selection, the
// last analysis, the settings the window's controls hold, and what each button
// does to them. The window (FullFrameFormUnit) is a thin shell that copies its
// controls into Settings, calls these actions and draws the state; tests drive
// the same actions without a window. No Qt here.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "analyses/FullFrameSetLines.h"
#include "analyses/FullFrameUnit.h"
#include "app/FullFrameTables.h"

enum class TFullFrameMessageKind { Information, Error };

// One analysis of the selected stars, computed on copies so that it can run
// beside the window and leave the session as it was until it is taken over.
struct TFullFrameAnalysisRun {
  TFullFrameStarArray Stars;
  TWavefrontResult FieldResult;
  TPairGeometry FieldGeometry;
  TFullFrameStatistics Statistics;
};

class TFullFrameSession {
 public:
  TFullFrameSession(const TInstrumentParams& instrument, double obstructionRatio, int defocusSign,
                    const TMultiFrameOptions& options);

  // Values handed in by the caller.
  TInstrumentParams Instrument;
  double ObstructionRatio = 0;
  int DefocusSign = 1;
  TMultiFrameOptions Options;
  double DiscDiameterPx = 0;  // typed into the set; 0: each star's own disc

  // What the controls hold (texts as typed, direction and model as item indices)
  // and the state of the calibration box.
  TFullFrameSetSettings Settings;
  bool Calibrate = false;

  TDoubleImage IntraImage, ExtraImage;
  std::string IntraFileName, ExtraFileName;
  std::string CalibrationNote;
  TFullFrameDetectionArray IntraDetections, ExtraDetections;
  TFullFrameStarArray Stars;
  double ShiftX = 0, ShiftY = 0;
  TWavefrontResult FieldResult;
  TPairGeometry FieldGeometry;
  TFullFrameStatistics Statistics;
  bool ResultsValid = false;
  bool ShowExtra = false;
  int SelectedStar = -1;
  std::string Status;

  // Batch: messages are collected instead of shown; the first one is kept.
  bool BatchMode = false;
  std::string BatchError;

  // Shows a message box (not called in batch mode).
  std::function<void(const std::string& caption, const std::string& text, TFullFrameMessageKind kind)> OnMessage;
  // Shows the status between the steps of an action.
  std::function<void()> OnStep;
  // Progress of the star solves: (stars done, stars selected), from the
  // solving threads one call at a time.
  TFullFrameProgress OnProgress;

  TFieldFrame Frame() const;
  int SelectedCount() const;
  int SolvedCount() const;

  void ShowMessageOrCollect(const std::string& caption, const std::string& text, TFullFrameMessageKind kind);
  // Clears images, stars and results ("CLEAR IMG ...").
  void Clear();
  // Loads one side (0 INTRA, 1 EXTRA) with the calibration box's state; the
  // side's image stays empty and its file name unchanged when the file cannot
  // be read (the failure is raised). Stars and results are kept.
  void LoadImage(int side, const std::string& fileName);
  // Both images of a set (failures raised); stars are discarded.
  void LoadSetImages(const std::string& intraFile, const std::string& extraFile);
  // Reloads both images after the calibration box changed. False (and a
  // message shown) when a file failed; with the calibration on, it is then
  // switched off (Calibrate false) and the images are reloaded uncalibrated.
  bool ReloadForCalibration();
  // "Detect and match": false with "Load both images first." when an image is
  // missing. Detection failures are raised.
  bool Detect();
  // The two halves of Detect for a window that runs the work on a worker: the
  // detection and matching into a record of its own (nothing of the session
  // is written; each step's text goes to the step sink), and the take-over.
  struct TDetectionRun {
    TFullFrameDetectionArray IntraDetections, ExtraDetections;
    TFullFrameStarArray Stars;
    double ShiftX = 0, ShiftY = 0;
    long long StartMs = 0, AfterIntraMs = 0, AfterExtraMs = 0, AfterMatchMs = 0;
  };
  void RunDetection(TDetectionRun& run, const std::function<void(const std::string& text)>& step) const;
  void TakeDetection(TDetectionRun&& run);
  // A new preselection along Settings.Preselect (the direction box changed).
  void ChangeDirection();
  // The per-star options from the caller's options and the model item.
  TFullFrameOptions AnalysisOptions() const;
  // "Analyze selected": false when nothing is selected or the analysis failed
  // (the message shown or collected, the status "Analysis failed: ...").
  bool Analyze();
  // The two halves of Analyze for a window that runs the work on a worker:
  // the analysis on copies (nothing of the session is written, failures and
  // a stop are raised), and the take-over of a finished run.
  void RunAnalysis(TFullFrameAnalysisRun& run) const;
  void TakeAnalysis(TFullFrameAnalysisRun&& run);
  // A failed run: the message shown or collected, the results invalid.
  void AnalysisFailed(const std::string& text);
  void ToggleStarSelection(int index);

 private:
  void Step() const;
  void Preselect();
};
