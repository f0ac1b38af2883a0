// The multi-frame window: frames added from files, their defocus, disc and use
// edited in a table, the pairing and combination options, the pairing preview,
// the analysis and its pairs, coefficient statistics and protocol. A thin shell:
// loading, pairing, analysis and texts are those of the analyses library.
#pragma once

#include <QDialog>

#include <string>
#include <vector>

#include "analyses/MultiFrameUnit.h"
#include "presentation/KelvoZoom.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;
class TRadioGroup;
class TStringGrid;
class TImageControl;
class QMenu;

class TMultiFrameForm : public QDialog {
  Q_OBJECT
 public:
  TMultiFrameForm(QWidget* owner, const TInstrumentParams& instrument, double defaultDiscPx, double obstruction,
                  int defocusSign, const TMultiFrameOptions& options);

  // The files are loaded in order; a file that fails is reported and skipped.
  void AddFrames(int side, const std::vector<std::string>& files);
  void ImportFrameLines(const std::vector<std::string>& lines);
  void RemoveRow(int row);  // 0-based frame index
  void ClearFrames();
  void OptionsToControls();
  void ControlsToOptions();
  void PreviewPairs();
  void Analyze();
  std::string StatusText() const { return status_; }
  // The test script of RODDIER_TEST_MULTIFRAME, run at once: INTRA / EXTRA file,
  // MODEL DM, REMOVE n; then the analysis. The log goes to Path + ".result.txt".
  void RunTestScript(const std::string& path);

  TRoddierFrameArray Frames;
  TRoddierPairResultArray PairResults;
  TWavefrontResult Combined;
  TMultiFrameStatistics Statistics;
  TInstrumentParams Instrument;
  double DefaultDiscPx = 0;
  double Obstruction = 0;
  int DefocusSign = 1;
  TMultiFrameOptions Options;
  bool HasResult = false;
  std::vector<std::string> Log;  // load errors, one line each

  // The frame of the selected table row, in grey (cleared without one).
  void ShowPreview();

  TStringGrid* StringGridFrames = nullptr;
  TImageControl* ImagePreview = nullptr;
  QMenu* pmImage = nullptr;
  TSaveDialog SaveImageDialog;
  TImageZoomSet ZoomSet;
  TStringGrid* GridPairs = nullptr;
  TStringGrid* GridStatistics = nullptr;
  QPlainTextEdit* MemoProtocol = nullptr;
  QTabWidget* PageControlMain = nullptr;
  QLabel* LabelResultSummary = nullptr;

 private:
  void ResetResults();
  void FillFramesGrid();
  void FillPairsGrid();
  void FillStatistics();
  void SetStatus(const std::string& text);
  void FrameCellEdited(int row, int column);

  QLineEdit* edDefaultDefocus = nullptr;
  QLineEdit* edRobustSigma = nullptr;
  QLineEdit* edMinCorrelation = nullptr;
  QCheckBox* CheckRejectInconsistent = nullptr;
  QComboBox* ComboPairing = nullptr;
  QLineEdit* EditPairTol = nullptr;
  QCheckBox* CheckBoxUseRegistration = nullptr;
  QCheckBox* CheckBoxRotateExtra = nullptr;
  QCheckBox* CheckResidualWeights = nullptr;
  QCheckBox* CheckAllGroups = nullptr;
  QCheckBox* CheckBoxRobustMedian = nullptr;
  TRadioGroup* rbMode = nullptr;
  QLabel* LabelStatus = nullptr;
  // "Analyze all" runs on this worker; Stop ends it, the bar counts the pairs.
  class TRunWorker* AnalysisRun = nullptr;
  class QPushButton* btnStop = nullptr;
  class QProgressBar* ProgressPairs = nullptr;
  bool updating_ = false;
  std::string status_;
};
