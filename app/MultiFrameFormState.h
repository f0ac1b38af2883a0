// What the multi-frame window knows and does, without a single widget: the
// frames and their table, the option controls as plain values, the pair and
// statistics tables, the protocol, the status and summary lines, and what each
// button, edit and option change does to them. The Qt window (MultiFrameFormUnit)
// copies its controls into Controls before an action and shows the state
// afterwards; tests drive the same actions without a display.
//
// Main thread only. No Qt here.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "analyses/MultiFrameUnit.h"
#include "app/RoddierSetFile.h"
#include "app/ShownResult.h"

// Rows of a table, the header row first; every row has the table's column count.
using TMultiFrameTable = std::vector<std::vector<std::string>>;

// The columns of the frame table that an edit acts on.
enum TMultiFrameColumn { mfcUse = 0, mfcType = 1, mfcFile = 2, mfcDefocus = 3, mfcDisc = 4, mfcPair = 7 };

// Design widths (px at 96 per inch), the column that takes the remaining width
// and its least width.
struct TMultiFrameGridGeometry {
  std::vector<int> Widths;
  int StretchColumn = 0;
  int StretchMinWidth = 0;
};
const TMultiFrameGridGeometry& FramesGridGeometry();
const TMultiFrameGridGeometry& PairsGridGeometry();
const TMultiFrameGridGeometry& StatisticsGridGeometry();

// The option controls as the window holds them: texts as typed, lists and the
// model radio as item indices.
struct TMultiFrameControls {
  std::string DefaultDefocus;  // |dz| [mm] for images added next
  std::string DefaultDisc;     // disc diameter [px] for images added next, 0 = measure
  std::string RobustSigma;
  std::string MinCorrelation;
  std::string PairTolerance;
  std::string AsymThreshold;  // percent
  int Pairing = 0;
  int RegMethod = 0;
  int Model = 0;  // 0 SOR, 1 DM
  bool UseRegistration = false;
  bool RotateExtra = false;
  bool RobustMedian = false;
  bool RejectInconsistent = false;
  bool AutoModel = false;
  bool ResidualWeights = false;
  bool AllGroups = false;
  bool PhotometricCalibration = false;
};

// A typed number: trimmed, ',' and '.' both the decimal point; the fallback
// when it is then no number.
double ParseMultiFrameNumber(const std::string& text, double fallback);

// The frame lines of a set for these frames, in the order the set reader takes
// them. A magnitude typed without a side (DefocusMm 0) that differs from the
// instrument's defocus is kept as a signed value (INTRA minus, EXTRA plus), so
// that the reopened set pairs and scales the frames as they were.
std::vector<std::string> MultiFrameFrameLines(const TRoddierFrameArray& frames, const TInstrumentParams& instrument);

// A picture file (BMP, JPEG, ...) as its luminance 0.2126 R + 0.7152 G +
// 0.0722 B of the 8-bit channels; raises "The image is too small." below 3 x 3
// and a sentence naming the file when it cannot be read.
void ReadPictureAsGrey(const std::string& fileName, TDoubleImage& image);
// Lets the frame loader of the window and of the job read such pictures.
void InstallMultiFramePictureReader();

enum class TMultiFrameMessageKind { Information, Error };

// The analysis the window runs (RunMultiFrameAnalysis unless a test put a
// slow fake in its place). It works on its own copies and may run on a worker.
using TMultiFrameAnalysis =
    std::function<void(const TRoddierFrameArray& frames, const TInstrumentParams& instrument, double defaultDiscPx,
                       double obstruction, int defocusSign, const TMultiFrameOptions& options,
                       TRoddierPairResultArray& pairs, TWavefrontResult& combined, TMultiFrameStatistics& statistics)>;
void SetMultiFrameAnalysisForTesting(TMultiFrameAnalysis analysis);

// Which disc diameter the frames use: empty when every frame is measured;
// otherwise the entered diameters, the measured range (the geometric edge of
// the instrument's optics, as entered discs are), and the frames whose entered
// disc differs from their measured one by more than 5 %, named by what tells
// them apart (their folders when they share a name).
std::string MultiFrameDiscNote(const TRoddierFrameArray& frames, const TInstrumentParams& instrument);

class TMultiFrameFormState {
 public:
  TMultiFrameFormState(const TInstrumentParams& instrument, double defaultDiscPx, double obstruction, int defocusSign,
                       const TMultiFrameOptions& options);

  TInstrumentParams Instrument;
  double DefaultDiscPx = 0;
  double Obstruction = 0;
  int DefocusSign = 1;
  TMultiFrameOptions Options;
  TMultiFrameControls Controls;

  TRoddierFrameArray Frames;
  TRoddierPairResultArray PairResults;
  TWavefrontResult Combined;
  TMultiFrameStatistics Statistics;
  bool HasResult = false;
  // The user added, removed, cleared or edited frames (the list then goes
  // back to the main window even when it is empty).
  bool FramesEdited = false;
  std::string Status;
  std::string Summary;
  std::string Protocol;

  // Script and job runs: errors go into the log instead of message boxes.
  bool Logging = false;
  std::vector<std::string> Log;

  std::function<void(const std::string& caption, const std::string& text, TMultiFrameMessageKind kind)> OnMessage;
  // The DM warning: true for Yes.
  std::function<bool(const std::string& caption, const std::string& text)> OnConfirm;
  // Lets the event loop run once before a long action.
  std::function<void()> OnStep;
  // Runs the analysis' calculation; the window hands it to its worker thread
  // (empty: it runs here). It rethrows the calculation's error.
  std::function<void(const std::function<void()>& work)> OnRun;
  // After OnRun threw: true when the user stopped the run.
  std::function<bool()> RunStopped;
  // The calibration switch changed by the state itself (a failed calibrated reload).
  std::function<void(bool on)> OnCalibrationSwitchedOff;

  void OptionsToControls();
  void ControlsToOptions();
  // The result forgotten: empty tables, "No result yet.", frame states cleared.
  void ResetResults();

  // Files are added in order; a file that cannot be read is reported ("Image
  // loading error", or "LOAD ERROR ..." in the log) and skipped.
  void AddFrames(int side, const std::vector<std::string>& files);
  // Reloads every image with the calibration switch; false (frames unchanged)
  // when a file failed. With the calibration on it is then switched off and
  // the images are reloaded uncalibrated.
  bool ReloadFrames();
  // A cell of the frame table (frame index, column) edited to `text`.
  void EditFrameCell(int frame, int column, const std::string& text);
  void RemoveFrame(int frame);
  void ClearFrames();
  // An option bound to the result changed.
  void OptionChanged();
  // The model radio changed to `index`; a DM choice is confirmed first. Returns
  // the index that stands.
  int ChooseModel(int index);
  // The pairing preview into the protocol; false without frames.
  bool PreviewPairs();
  // The analysis; false when there are no frames, it failed or it was stopped
  // (a stopped run leaves the previous result, tables and states as they were).
  bool Analyze();

  // The set's frame lines (INTRA/EXTRA file, DEFOCUS, PAIR, DISC, DISABLED).
  void ImportFrameLines(const std::vector<std::string>& lines);
  // The frames, discs and default entries of the window last closed, as they
  // were typed, and its result when this window's instrument is the same.
  void TakeOver(const TMultiFrameFormState& kept);
  // The set's option lines (Key=Value).
  void ReadSetOptions(const std::vector<std::string>& lines);
  void WriteSetOptions(std::vector<std::string>& lines);

  TMultiFrameTable FramesTable() const;
  TMultiFrameTable PairsTable() const;
  TMultiFrameTable StatisticsTable() const;

 private:
  void Message(const std::string& caption, const std::string& text, TMultiFrameMessageKind kind);
  void FillStatisticsTexts();
  // The status names the entered disc diameters when frames carry any.
  void NoteDisc();
  // The disc diameter for images added next is also the analysis' default; a
  // negative or unreadable entry keeps the current one.
  void TakeDefaultDisc();
};

// The options of a multi-frame or full-frame analysis as the main window's
// fields give them: the set's instrument, registration, solver and display
// fields read from its settings record.
void MultiFrameOptionsOfSettings(const TRoddierSetSettings& settings, TMultiFrameOptions& options);

// What a combined multi-frame result shows, as the window and a job take it
// over: its figures, its geometry, and the lines naming it and its pairs.
struct TMultiFrameShownResult {
  TShownMultiFrame Shown;
  TPairGeometry Geometry;
  std::string Summary;
  std::vector<std::string> Inputs, InputsShort;
};
TMultiFrameShownResult MultiFrameShownResultOf(const TRoddierPairResultArray& pairs,
                                               const TMultiFrameStatistics& statistics,
                                               const TInstrumentParams& instrument, double obstruction,
                                               const TRoddierFrameArray& frames, const std::string& loadErrors);
