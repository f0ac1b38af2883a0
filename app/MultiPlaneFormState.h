// What the multi-plane window knows and does, without a single widget: the
// task being edited, the images of its planes, the texts of the planes grid,
// the option controls as plain values, the instrument label, the status line,
// the result columns and the protocol. The Qt window copies its controls into
// this state before every action and shows the state afterwards, so tests
// drive the whole window's logic without a display.
//
// Numbers shown here always use '.' ("n/a" for NaN, "inf" for infinity);
// numbers typed by the user are read after trimming with ',' taken as '.'.
// Main thread only; while Running, nothing here changes the task or images.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "analyses/DiffractionTask.h"
#include "diffraction/DiffractionResults.h"
#include "roddier/RoddierTypes.h"

constexpr int kMultiPlaneGridColumns = 14;
using TMultiPlaneGridRow = std::array<std::string, kMultiPlaneGridColumns>;

// The result map's annular Zernike terms (n >= 2), six a line, under a title
// that tells them from the circle terms of the fit; empty without terms.
std::string MultiPlaneMapTermsText(const TWavefrontResult& result);

// The column titles of the planes grid.
const TMultiPlaneGridRow& MultiPlaneGridTitles();
// The words of the position-source pick list, in list order.
const std::vector<std::string>& MultiPlaneSourceWords();
// The items of the three drop-down lists.
const std::vector<std::string>& MultiPlaneVarianceItems();
const std::vector<std::string>& MultiPlaneStartItems();
const std::vector<std::string>& MultiPlanePropagationItems();

// The check boxes of the reconstruction group, in the order the window shows them.
enum TMultiPlaneCheck {
  mpcPrecise,
  mpcLeaveOneOut,
  mpcFitShifts,
  mpcUnknownOffset,
  mpcFitPositions,
  mpcDiscScale,
  mpcObstructionFromDiscs,
  mpcFitBlur,
  mpcFitAmplitude,
  mpcFitComa,
  mpcPupilShape,
  mpcObstructionOffset,
  mpcResidualAmplitude,
  mpcWeightCheck,
  mpcCount
};
struct TMultiPlaneCheckInfo {
  const char* Name;  // control name
  const char* Caption;
  const char* Hint;
};
const std::array<TMultiPlaneCheckInfo, mpcCount>& MultiPlaneCheckInfo();

// The option controls as the window holds them.
struct TMultiPlaneControls {
  std::string Order = "8";
  std::string Gain = "0";
  std::string ReadNoise = "0";
  std::string Saturation = "0";
  int Variance = 0;  // item index, -1 none
  int Start = 0;
  int Propagation = 0;
  std::array<bool, mpcCount> Checks{};
  bool PhotometricCalibration = false;
};

// A number of the window: the picture with '.', "n/a" for NaN, "inf" for infinity.
std::string MultiPlaneNumber(const char* picture, double value);
// A typed number: trimmed, ',' read as '.'; false when it is then no finite number.
bool ReadTypedNumber(const std::string& text, double& value);
// A typed integer: trimmed decimal; false when it is no integer.
bool ReadTypedInteger(const std::string& text, int& value);

class TMultiPlaneFormState {
 public:
  // The window's defaults: the default task with the four disc measurements
  // scaling and the slow or risky options off; an empty grid.
  TMultiPlaneFormState();

  // --- State -----------------------------------------------------------------
  TDiffractionTaskData Task;
  std::vector<TDoubleImage> Images;    // may be shorter than the planes; empty = not loaded
  std::vector<std::string> ImageInfo;  // the Image column of each plane
  std::vector<std::string> CalibrationNotes;
  TPlaneImageLoader ImageLoader;  // none until set
  std::string DataFileName;
  bool Running = false;
  bool HasResult = false;
  TWavefrontResult Result;
  TDiffractionDiagnostics Diagnostics;
  std::string ProtocolText;
  std::string BatchTaskFile;
  std::string ProgressText;
  std::string StopFilePath;

  // --- What the window shows -------------------------------------------------
  TMultiPlaneControls Controls;
  std::vector<TMultiPlaneGridRow> Grid;  // row 0 = titles, row i + 1 = plane i
  std::string InstrumentLabel;
  std::string Status = kStartStatus;
  std::string Memo;
  bool SaveProtocolEnabled = false;
  bool UseResultEnabled = false;

  static constexpr const char* kStartStatus =
      "Add at least two images at two different known positions (z < 0 intra, z = 0 focus, z > 0 extra).";

  // --- Set-up by the main window -----------------------------------------------
  void SetupFromMainWindow(const TInstrumentParams& instrument, double obstructionRatio, int zernikeOrder,
                           bool autocollimation, bool removeTilt, bool removeDefocus, bool removeComa,
                           bool removeAstigmatism, bool removeSpherical, TPlaneImageLoader loader,
                           const std::string& dataFileName);
  // Reads the task into a record of its own first: a failure raises and
  // changes nothing. Then the task replaces the window's, every image is loaded.
  void LoadTaskFile(const std::string& fileName);
  // The planes, their images as loaded, the options and the detector figures
  // of an earlier window, so that a window opened again shows the list it had
  // as typed; the instrument stays the one just set up. The earlier result
  // (protocol, fit columns, headline) is shown again when that instrument is
  // the one it was computed with.
  void TakePlanesFrom(const TMultiPlaneFormState& earlier);
  // Grid and controls into the task, then written; raises on file failures.
  void SaveTaskFile(const std::string& fileName);

  // --- Controls, grid, images ---------------------------------------------------
  void OptionsToControls();
  void ControlsToOptions();
  void WriteInstrumentLabel();
  void FillGrid();
  void ReadGrid();
  void ClearResults();
  void LoadPlaneImage(int index);
  std::string CalibrationSummary() const;
  void AddImages(const std::vector<std::string>& files);
  // Grid row (1 = first plane); the header row or a row past the planes does nothing.
  void RemoveRow(int row);
  // The grid events (nothing while running).
  void GridEdited();
  void SourcePicked();
  void UseToggled();
  // After the calibration box changed: reloads every image; returns the lines
  // of the images that failed ("name: info\r\n"), empty when none did.
  std::string ReloadImages();

  // --- The calculation's life -------------------------------------------------
  // Steps before the worker starts: grid and controls read, results cleared,
  // missing images of used planes loaded, grid refilled. Returns the images the
  // worker gets: one entry per plane.
  std::vector<TDoubleImage> PrepareCalculation();
  // "Calculating (n s): text" or "Stopping (n s): text".
  std::string RunningStatus(double seconds, bool stopping) const;
  // The end of a run: the status texts and, in a batch, the protocol's error line.
  // Returns the error box text to show outside a batch (empty: none).
  std::string FinishCalculation(bool succeeded, bool cancelled, const std::string& errorText,
                                const TWavefrontResult& result, const TDiffractionDiagnostics& diagnostics,
                                double elapsedSeconds);
  // The result columns, the protocol and the done status.
  void ShowResult();
  // "<task without extension>.protocol.txt".
  std::string BatchProtocolPath() const;
  // Writes ProtocolText beside the batch task file (raises on file failures).
  void WriteBatchProtocol() const;
  // The memo's lines saved as text and as PDF beside it; the status says which.
  void SaveProtocol(const std::string& fileName);

  // The row of a task plane's result columns is emptied by ClearResults.
  static constexpr int kFirstResultColumn = 9;
};
