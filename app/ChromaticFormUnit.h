// The chromatic window: a colour INTRA and a colour EXTRA image, the
// instrument, the three wavelengths and weights, the disc threshold, the FITS
// colour layout and the mode; the analysis with its progress in the status bar;
// the six summary lines, the channel table and the result text, which it can
// save as "chromatic-analysis.txt". A thin shell: loading, checks, analysis
// and every text are those of the analyses library (ChromaticCore,
// ChromaticInput, ChromaticReport).
#pragma once

#include <QDialog>

#include <array>
#include <functional>
#include <string>

#include "analyses/ChromaticCore.h"
#include "imaging/FitsSimple.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QTabWidget;
class TRadioGroup;
class TSimpleStatusBar;
class TRunWorker;
class QProgressBar;
class TStringGrid;

class TChromaticForm : public QDialog {
  Q_OBJECT
 public:
  explicit TChromaticForm(QWidget* owner = nullptr);

  // Called by the main window.
  void SetupFromMainWindow(double apertureMm, double focalLengthMm, double pixelSizeUm, double binning,
                           double obstructionPct, const TSolverSettings& settings);
  // The main window's one-sided defocus [mm], checked against the discs after
  // the analysis (0: not checked).
  void SetDefocus(double defocusMm);
  // The channels' wavelengths and weights as typed (blue, green, red
  // wavelengths, then the weights), so that the main window keeps them for
  // the next opening; set back with SetSpectralTexts.
  std::array<std::string, 6> SpectralTexts() const;
  void SetSpectralTexts(const std::array<std::string, 6>& texts);
  // Either path may be empty; raises when a given file cannot be loaded or
  // fails the colour data check, and then keeps the earlier images.
  // Loads the named images (an empty path keeps that side). A new image ends
  // the shown result; reading the same files again for a run keeps it, so a
  // stopped run leaves it shown.
  void LoadColourPair(const std::string& intraPath, const std::string& extraPath, bool keepResult = false);

  // Handlers (public so that tests drive them as a user would).
  void btLoadIntraClick();
  void btLoadExtraClick();
  void cbPhotometricCalibrationClick();
  void rbModeClick();
  void edIterationsChange();
  void btAnalyzeClick();
  void btSaveClick();

  // Display of a result.
  void ClearResults();
  void ShowResults();
  // "Reliability: ..." and a "WARNING: ..." line for each input the result
  // contradicts (a defocus the discs do not give, a header's pixel size).
  std::vector<std::string> GradeLines() const;
  void LayoutInputPanel();
  std::string StatusText() const;
  // Why the main window's pair was not taken over, in the status line (a box
  // on every opening would only repeat what the window's inputs show).
  void NoteSourceNotTaken(const std::string& reason);

  TFitsRGBImage IntraImage, ExtraImage;
  TFitsHeader IntraHeader, ExtraHeader;
  TFitsColorInfo IntraInfo, ExtraInfo;
  std::string IntraFile, ExtraFile;
  std::string CalibrationNote;
  TChromaticResult Result;
  TSolverSettings Solver;
  bool Updating = false;
  bool Busy = false;
  bool ChangedDuringRun = false;
  bool LayoutBusy = false;
  // Called on the window's thread for every progress text of the analysis, in
  // order (tests change inputs here to see that the result of changed inputs
  // is discarded).
  std::function<void(const std::string&)> ProgressHook;

  // Controls (objectName = member name).
  QTabWidget* PageControl = nullptr;
  QWidget* TabInput = nullptr;
  QWidget* TabResults = nullptr;
  QScrollArea* InputScroll = nullptr;
  QWidget* InputPanel = nullptr;
  QGroupBox* GroupImages = nullptr;
  QPushButton* btLoadIntra = nullptr;
  QLabel* lblIntraFile = nullptr;
  QPushButton* btLoadExtra = nullptr;
  QLabel* lblExtraFile = nullptr;
  QCheckBox* cbPhotometricCalibration = nullptr;
  QGroupBox* GroupInstrument = nullptr;
  QLineEdit* edAperture = nullptr;
  QLineEdit* edFocalLength = nullptr;
  QLineEdit* edPixelSize = nullptr;
  QLineEdit* edBinning = nullptr;
  QLineEdit* edObstruction = nullptr;
  QLineEdit* edDefocus = nullptr;
  QGroupBox* GroupSpectral = nullptr;
  QLineEdit* edLambdaB = nullptr;
  QLineEdit* edLambdaG = nullptr;
  QLineEdit* edLambdaR = nullptr;
  QLineEdit* edWeightB = nullptr;
  QLineEdit* edWeightG = nullptr;
  QLineEdit* edWeightR = nullptr;
  QGroupBox* GroupSettings = nullptr;
  QComboBox* cbFitsLayout = nullptr;
  QLineEdit* edBayerPattern = nullptr;
  QLineEdit* edThreshold = nullptr;
  TRadioGroup* rbMode = nullptr;
  QCheckBox* cbRotateExtra = nullptr;
  QCheckBox* cbAutoCollimation = nullptr;
  QLineEdit* edIterations = nullptr;
  QLineEdit* edZernikeOrder = nullptr;
  QPushButton* btAnalyze = nullptr;
  QLabel* Label18 = nullptr;
  QLabel* Label19 = nullptr;
  QLabel* Label20 = nullptr;
  QGroupBox* GroupSummary = nullptr;
  QLabel* Label21 = nullptr;
  QLabel* Label22 = nullptr;
  QLabel* Label23 = nullptr;
  QLabel* Label24 = nullptr;
  QLabel* Label25 = nullptr;
  QLabel* Label26 = nullptr;
  TStringGrid* GridChannels = nullptr;
  QPlainTextEdit* MemoResults = nullptr;
  QWidget* PanelButtons = nullptr;
  QPushButton* btSave = nullptr;
  QPushButton* btClose = nullptr;
  TSimpleStatusBar* StatusBar = nullptr;
  // The analysis runs on AnalysisRun; bar and Stop show in the status bar
  // while it runs.
  TRunWorker* AnalysisRun = nullptr;
  QProgressBar* ProgressRun = nullptr;
  QPushButton* btStop = nullptr;

 protected:
  void resizeEvent(class QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void RunAnalysis();
  TSolverSettings ControlsToSettings() const;
  TFitsColorOptions ReadFitsLayout() const;
  void LoadColourFile(const std::string& path, TFitsRGBImage& image, TFitsHeader& header, TFitsColorInfo& info);
  void SetInstrumentControls(double apertureMm, double focalLengthMm, double pixelSizeUm, double binning,
                             double obstructionPct);
  void UpdateModeRadio();
  void InputsChanged();
  void WireInputEvents();
  void ShowProgress(const std::string& text);
  void SetControlHints();
  void SetupChannelGrid();
  void FitGridColumns();
  void ShowSummary();
  void FitSummaryLabels();
  void SetStatus(const std::string& text);
  void LoadButton(bool intra);
};

// Test seams: with a chooser set, the open and save dialogs are not shown; the
// chooser gets the dialog's title and the proposed file name and returns the
// chosen path ("" = cancelled).
using TChromaticFileChooser = std::function<std::string(const std::string& title, const std::string& proposed)>;
void SetChromaticFileChooserForTesting(TChromaticFileChooser chooser);
