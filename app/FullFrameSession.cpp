// The full-frame window's state and actions (see FullFrameSession.h).
#include "app/FullFrameSession.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "imaging/ConfigPaths.h"
#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"

namespace {

// Read from the steady clock, so the step times taken as differences stay right when the system
// time is set during a run. The value has no meaning as a date.
long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool HasImage(const TDoubleImage& image) { return image.Width() > 0 && image.Height() > 0; }

}  // namespace

TFullFrameSession::TFullFrameSession(const TInstrumentParams& instrument, double obstructionRatio, int defocusSign,
                                     const TMultiFrameOptions& options)
    : Instrument(instrument), ObstructionRatio(obstructionRatio), DefocusSign(defocusSign), Options(options) {
  // Turns the caller's model into the item index that Settings holds: 1 for diffraction, 0 for
  // anything else. From here on AnalysisOptions reads the model from Settings, so a later change
  // there wins over Options.
  Settings.Model = options.Model == mfmDiffraction ? 1 : 0;
  Status = "Load a full-frame INTRA and EXTRA image.";
}

void TFullFrameSession::Step() const {
  if (OnStep) OnStep();
}

TFieldFrame TFullFrameSession::Frame() const {
  return {IntraImage.Width(), IntraImage.Height(), ExtraImage.Width(), ExtraImage.Height()};
}

int TFullFrameSession::SelectedCount() const {
  return static_cast<int>(
      std::count_if(Stars.begin(), Stars.end(), [](const TFullFrameStar& s) { return s.Selected; }));
}

// Goes by State, not by Selected: toggling a solved star sets its State back and so lowers this
// count.
int TFullFrameSession::SolvedCount() const {
  return static_cast<int>(
      std::count_if(Stars.begin(), Stars.end(), [](const TFullFrameStar& s) { return s.State == kStarSolved; }));
}

void TFullFrameSession::ShowMessageOrCollect(const std::string& caption, const std::string& text,
                                             TFullFrameMessageKind kind) {
  if (BatchMode) {
    // A batch keeps the first failure, since later ones often follow from it. The return below
    // keeps OnMessage from being called, so no box can stop an unattended run. The collected text
    // reads like "FullFrame: Load both images first."
    if (BatchError.empty()) BatchError = caption + ": " + text;
    return;
  }
  if (OnMessage) OnMessage(caption, text, kind);
}

// Settings and Calibrate stay as they are; ReloadForCalibration relies on this, because it reads
// Calibrate again after calling Clear.
void TFullFrameSession::Clear() {
  ResultsValid = false;
  ShowExtra = false;
  SelectedStar = -1;
  FieldResult = TWavefrontResult{};
  FieldGeometry = TPairGeometry{};
  Statistics = TFullFrameStatistics{};
  Stars.clear();
  IntraDetections.clear();
  ExtraDetections.clear();
  IntraImage = TDoubleImage();
  ExtraImage = TDoubleImage();
  IntraFileName.clear();
  ExtraFileName.clear();
  Status = "Cleared. Load a full-frame INTRA and EXTRA image.";
}

void TFullFrameSession::LoadImage(int side, const std::string& fileName) {
  TDoubleImage& image = side == 1 ? ExtraImage : IntraImage;
  // Emptied before the load, so that the previous picture does not remain for this side when the
  // loader throws. The note, file name and status below are then skipped and keep their old
  // values.
  image = TDoubleImage();
  std::string note;
  LoadFullFrameImage(fileName, Calibrate, image, note);
  CalibrationNote = note;
  (side == 1 ? ExtraFileName : IntraFileName) = fileName;
  ShowExtra = side == 1;
  Status = std::string(side == 1 ? "EXTRA loaded: " : "INTRA loaded: ") + ExtractFileName(fileName) +
           (CalibrationNote.empty() ? std::string() : ", " + CalibrationNote);
}

void TFullFrameSession::LoadSetImages(const std::string& intraFile, const std::string& extraFile) {
  std::string note;
  // Each file is read into this local image and moved into the session once the loader has
  // returned. A file that fails therefore leaves its own side's image and name as they were.
  TDoubleImage image;
  LoadFullFrameImage(intraFile, Calibrate, image, note);
  IntraImage = std::move(image);
  IntraFileName = intraFile;
  CalibrationNote = note;
  // The move above leaves the local image in an unspecified state; a fresh one is assigned before
  // it is filled again.
  image = TDoubleImage();
  LoadFullFrameImage(extraFile, Calibrate, image, note);
  ExtraImage = std::move(image);
  ExtraFileName = extraFile;
  CalibrationNote = note;
  ResultsValid = false;
  Stars.clear();
  ShowExtra = false;
  Status = "Loaded from the set: " + ExtractFileName(intraFile) + ", " + ExtractFileName(extraFile);
}

bool TFullFrameSession::ReloadForCalibration() {
  if (IntraFileName.empty() && ExtraFileName.empty()) return true;
  // Runs at most twice. A failure with the calibration on switches it off and starts over; a
  // failure in the second pass finds Calibrate false and returns. A successful second pass returns
  // true, with Calibrate now false to tell the caller what happened.
  for (;;) {
    // Both sides are loaded into locals, and the session is touched after both have succeeded. On
    // a false return the old images, stars and results are still there.
    TDoubleImage images[2];
    std::string notes[2];
    const std::string files[2] = {IntraFileName, ExtraFileName};
    std::string failedFile, failure;
    for (int side = 0; side < 2 && failedFile.empty(); ++side) {
      // A side that was not loaded before is passed over, and its image and name stay empty.
      if (files[side].empty()) continue;
      try {
        LoadFullFrameImage(files[side], Calibrate, images[side], notes[side]);
      } catch (const std::exception& e) {
        failedFile = files[side];
        failure = ErrorMessageOf(e);
      }
    }
    if (!failedFile.empty()) {
      if (Calibrate) {
        ShowMessageOrCollect("Photometric calibration",
                             ExtractFileName(failedFile) + ": " + failure + "\r\n" +
                                 "The calibration is switched off and the images are reloaded uncalibrated.",
                             TFullFrameMessageKind::Error);
        Calibrate = false;
        continue;
      }
      ShowMessageOrCollect("Load error", ExtractFileName(failedFile) + ": " + failure, TFullFrameMessageKind::Error);
      return false;
    }
    // Clear also wipes the two file names, which is why they are restored from the copies in
    // files. It sets a status of its own too, replaced below.
    Clear();
    IntraImage = std::move(images[0]);
    ExtraImage = std::move(images[1]);
    IntraFileName = files[0];
    ExtraFileName = files[1];
    // Shows the EXTRA side when it is the one that was loaded alone.
    ShowExtra = !HasImage(IntraImage);
    if (Calibrate) {
      Status = "Images reloaded with the photometric calibration";
      // One note is enough for the status; the INTRA note goes first and the EXTRA note stands in
      // when there is none.
      if (!notes[0].empty())
        Status += " (INTRA " + notes[0] + ")";
      else if (!notes[1].empty())
        Status += " (EXTRA " + notes[1] + ")";
    } else {
      Status = "Images reloaded uncalibrated";
    }
    Status += ". Run \"Detect and match\" again.";
    return true;
  }
}

// Works on Stars in place and needs both frame sizes, so the images must still be those the stars
// were found in.
void TFullFrameSession::Preselect() {
  PreselectFieldStars(Stars, IntraImage.Width(), IntraImage.Height(), ExtraImage.Width(), ExtraImage.Height(),
                      Settings.MaxStars, Settings.Preselect);
}

bool TFullFrameSession::Detect() {
  if (!HasImage(IntraImage) || !HasImage(ExtraImage)) {
    ShowMessageOrCollect("FullFrame", "Load both images first.", TFullFrameMessageKind::Information);
    return false;
  }
  // Detection fills this record first. If a detector throws, the session keeps its earlier
  // detections and stars, and just Status has changed.
  TDetectionRun run;
  RunDetection(run, [this](const std::string& text) {
    Status = text;
    Step();
  });
  TakeDetection(std::move(run));
  return true;
}

// Reads both images and Settings directly, so on a worker thread nobody may change these until it
// returns. The step sink is called on the thread that runs this method, and it must not be empty.
void TFullFrameSession::RunDetection(TDetectionRun& run, const std::function<void(const std::string&)>& step) const {
  TFullFrameDetectionOptions options;
  // Defaults go in first and the window's settings on top; the other way round the defaults would
  // overwrite what was typed.
  DefaultDetectionOptions(options);
  ApplyFullFrameSetSettings(Settings, options);
  run.StartMs = NowMs();
  step("Detecting stars in INTRA image...");
  DetectStarDiscs(IntraImage, options, run.IntraDetections);
  run.AfterIntraMs = NowMs();
  step("Detecting stars in EXTRA image...");
  DetectStarDiscs(ExtraImage, options, run.ExtraDetections);
  run.AfterExtraMs = NowMs();
  step("Matching stars between INTRA and EXTRA...");
  MatchFieldStars(run.IntraDetections, run.ExtraDetections, IntraImage.Width(), IntraImage.Height(), options, run.Stars,
                  run.ShiftX, run.ShiftY);
  run.AfterMatchMs = NowMs();
}

// Empties the record it is given. Stars must be in place before Preselect runs, because Preselect
// marks the session's own list.
void TFullFrameSession::TakeDetection(TDetectionRun&& run) {
  IntraDetections = std::move(run.IntraDetections);
  ExtraDetections = std::move(run.ExtraDetections);
  Stars = std::move(run.Stars);
  ShiftX = run.ShiftX;
  ShiftY = run.ShiftY;
  Preselect();
  ShowExtra = false;
  ResultsValid = false;
  SelectedStar = -1;
  const long long end = NowMs();
  Status = Fmt("%d candidates; %s | INTRA %d ms; EXTRA %d ms; match %d ms; select/draw %d ms; total %d ms",
               static_cast<int>(Stars.size()), PreselectDirectionName(Settings.Preselect),
               static_cast<int>(run.AfterIntraMs - run.StartMs), static_cast<int>(run.AfterExtraMs - run.AfterIntraMs),
               static_cast<int>(run.AfterMatchMs - run.AfterExtraMs), static_cast<int>(end - run.AfterMatchMs),
               static_cast<int>(end - run.StartMs));
  ChangeDirection();
}

// Without stars nothing changes, not even Status. Otherwise the new preselection replaces the
// selection the last analysis was made for, so its results are marked invalid and its statistics
// dropped.
void TFullFrameSession::ChangeDirection() {
  if (Stars.empty()) return;
  Preselect();
  ResultsValid = false;
  Statistics = TFullFrameStatistics{};
  SelectedStar = -1;
  Status = "Preselection: " + PreselectDirectionName(Settings.Preselect);
}

TFullFrameOptions TFullFrameSession::AnalysisOptions() const {
  TFullFrameOptions o;
  // The conversion fills the whole record from the caller's options, so the model and the disc
  // diameter have to be set after it.
  FullFrameOptionsFromMultiFrame(Options, o);
  o.Model = Settings.Model == 1 ? 1 : 0;  // the model box decides
  o.DiscDiameterPx = DiscDiameterPx;
  return o;
}

bool TFullFrameSession::Analyze() {
  if (SelectedCount() == 0) {
    ShowMessageOrCollect("FullFrame", "Select at least one matched star.", TFullFrameMessageKind::Information);
    return false;
  }
  Status = "Analyzing selected field stars...";
  // Lets the window draw the new status before the solve blocks this thread.
  Step();
  // RunAnalysis works on a copy of the stars, so an exception leaves the session's list and
  // selection untouched; AnalysisFailed then discards the results.
  try {
    TFullFrameAnalysisRun run;
    RunAnalysis(run);
    TakeAnalysis(std::move(run));
    return true;
  } catch (const std::exception& e) {
    AnalysisFailed(ErrorMessageOf(e));
    return false;
  }
}

// Takes the images, Stars and options from the session while it runs, so these must stay unchanged
// until it returns. TakeAnalysis belongs on the thread that owns the session, since it writes to
// it.
void TFullFrameSession::RunAnalysis(TFullFrameAnalysisRun& run) const {
  run.Stars = Stars;
  AnalyzeSelectedStars(IntraImage, ExtraImage, run.Stars, Instrument, ObstructionRatio, DefocusSign, AnalysisOptions(),
                       run.FieldResult, run.FieldGeometry, run.Statistics, OnProgress);
}

void TFullFrameSession::TakeAnalysis(TFullFrameAnalysisRun&& run) {
  Stars = std::move(run.Stars);
  FieldResult = std::move(run.FieldResult);
  FieldGeometry = run.FieldGeometry;
  Statistics = std::move(run.Statistics);
  ResultsValid = true;
  SelectedStar = -1;
  // Opens the star panel on the first solved star in list order; the index stays -1 when no star
  // was solved.
  for (int i = 0; i < static_cast<int>(Stars.size()); ++i)
    if (Stars[i].State == kStarSolved) {
      SelectedStar = i;
      break;
    }
  Status = " ";
}

void TFullFrameSession::AnalysisFailed(const std::string& text) {
  ResultsValid = false;
  FieldResult = TWavefrontResult{};
  Statistics = TFullFrameStatistics{};
  ShowMessageOrCollect("FullFrame analysis", text, TFullFrameMessageKind::Error);
  Status = "Analysis failed: " + text;
}

// An index outside the list, such as the -1 that stands for no star, is ignored.
void TFullFrameSession::ToggleStarSelection(int index) {
  if (index < 0 || index >= static_cast<int>(Stars.size())) return;
  TFullFrameStar& s = Stars[index];
  s.Selected = !s.Selected;
  // A solved star loses its solved state either way. The field results were made with the old
  // selection, so they become invalid as a whole.
  s.State = s.Selected ? kStarSelected : kStarCandidate;
  s.Status = s.Selected ? "selected" : "candidate";
  ResultsValid = false;
  SelectedStar = -1;
}
