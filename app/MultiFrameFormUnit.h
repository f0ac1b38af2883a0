// The multi-frame window: frames added from files, their defocus, disc, pair
// number and use edited in a table, the pairing, registration, model and
// combination options, the pairing preview, the analysis and its pairs,
// coefficient statistics and protocol. A thin shell over TMultiFrameFormState,
// which holds the frames, the options and every text the window shows.
#pragma once

#include <QDialog>

#include <functional>
#include <string>
#include <vector>

#include "app/MultiFrameFormState.h"
#include "presentation/KelvoZoom.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class TRunWorker;
class QPushButton;
class QTabWidget;
class TRadioGroup;
class TStringGrid;
class TImageControl;
class QMenu;
class QWidget;

// Test seam: with a chooser set, "Add INTRA..." and "Add EXTRA..." hand the
// dialog's title to it instead of showing the dialog; it returns the files.
using TMultiFrameFileChooser = std::function<std::vector<std::string>(const std::string& title)>;
void SetMultiFrameFileChooserForTesting(TMultiFrameFileChooser chooser);

class TMultiFrameForm : public QDialog {
  Q_OBJECT
 public:
  TMultiFrameForm(QWidget* owner, const TInstrumentParams& instrument, double defaultDiscPx, double obstruction,
                  int defocusSign, const TMultiFrameOptions& options);

  TMultiFrameFormState State;

  // The actions of the buttons and of the set and script roads.
  void AddFrames(int side, const std::vector<std::string>& files);
  void ImportFrameLines(const std::vector<std::string>& lines);
  // The window last closed, as it was left (TMultiFrameFormState::TakeOver).
  void TakeOver(const TMultiFrameFormState& kept);
  void ReadSetOptions(const std::vector<std::string>& lines);
  void WriteSetOptions(std::vector<std::string>& lines);
  void btnAddIntraClick();
  void btnAddExtraClick();
  void btnRemoveClick();
  void btnClearClick();
  void btnPreviewPairsClick();
  void btnAnalyzeClick();
  void cbPhotometricCalibrationClick();
  void rbModeClick();
  void P1OptionChanged();
  // A frame-table cell (grid row from 1, column) edited to text, as the user would.
  void EditFrameCell(int row, int column, const std::string& text);
  void OptionsToControls();
  void ControlsToOptions();
  // The frame of the selected table row, in grey (cleared without one).
  void ShowPreview();
  // The test script of RODDIER_TEST_MULTIFRAME, run at once: INTRA / EXTRA file,
  // MODEL DM, SNAPSHOT folder, REMOVE n; then the analysis. The log goes to
  // path + ".result.txt".
  void RunTestScript(const std::string& path);

  std::string StatusText() const { return State.Status; }
  bool HasResult() const { return State.HasResult; }

  // Components, named as the set files, tests and the layout audit find them.
  QWidget* PanelTop = nullptr;
  QLabel* LabelTitle = nullptr;
  QLabel* LabelInfo = nullptr;
  QPushButton* btnAddIntra = nullptr;
  QPushButton* btnAddExtra = nullptr;
  QPushButton* btnRemove = nullptr;
  QPushButton* btnClear = nullptr;
  QCheckBox* cbPhotometricCalibration = nullptr;
  QLabel* LabelDefaultDefocus = nullptr;
  QLineEdit* edDefaultDefocus = nullptr;
  QLabel* LabelDefaultDisc = nullptr;
  QLineEdit* edDefaultDisc = nullptr;
  QLabel* LabelRobustSigma = nullptr;
  QLineEdit* edRobustSigma = nullptr;
  QLabel* LabelMinCorrelation = nullptr;
  QLineEdit* edMinCorrelation = nullptr;
  QCheckBox* CheckRejectInconsistent = nullptr;
  QLabel* LabelPairingMode = nullptr;
  QComboBox* ComboPairing = nullptr;
  QLabel* LabelPairTol = nullptr;
  QLineEdit* EditPairTol = nullptr;
  QLabel* LabelRegMethod = nullptr;
  QComboBox* ComboRegMethod = nullptr;
  QCheckBox* CheckAutoModel = nullptr;
  QLineEdit* EditAsymThreshold = nullptr;
  QLabel* LabelAsymPercent = nullptr;

  QTabWidget* PageControlMain = nullptr;
  QWidget* TabImages = nullptr;
  QWidget* TabResults = nullptr;
  TStringGrid* StringGridFrames = nullptr;
  QWidget* PanelImagesRight = nullptr;
  QLabel* LabelPreview = nullptr;
  TImageControl* ImagePreview = nullptr;
  QCheckBox* CheckBoxUseRegistration = nullptr;
  QCheckBox* CheckBoxRotateExtra = nullptr;
  QCheckBox* CheckResidualWeights = nullptr;
  QCheckBox* CheckAllGroups = nullptr;
  QCheckBox* CheckBoxRobustMedian = nullptr;
  QLabel* LabelPairing = nullptr;
  QLabel* LabelResultSummary = nullptr;
  class QScrollArea* SummaryScroll = nullptr;
  TStringGrid* GridPairs = nullptr;
  TStringGrid* GridStatistics = nullptr;
  QPlainTextEdit* MemoProtocol = nullptr;

  QWidget* PanelBottom = nullptr;
  QPushButton* btnAnalyze = nullptr;
  QPushButton* btnPreviewPairs = nullptr;
  QPushButton* btnClose = nullptr;
  TRadioGroup* rbMode = nullptr;
  QLabel* LabelStatus = nullptr;
  QProgressBar* ProgressPairs = nullptr;
  QPushButton* btnStop = nullptr;
  TRunWorker* AnalysisRun = nullptr;

  QMenu* pmImage = nullptr;
  TSaveDialog SaveImageDialog;
  TImageZoomSet ZoomSet;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void ShowState();  // tables, texts and status from the state
  void FillGrid(TStringGrid* grid, const TMultiFrameTable& table, const TMultiFrameGridGeometry& geometry);
  void FitColumns(TStringGrid* grid, const TMultiFrameGridGeometry& geometry);
  void FillFramesGrid();
  void SetStatus(const std::string& text);
  void FitSummary();
  void LayoutTop();
  void LayoutBottom();
  int Len(int designPx) const;  // a design length on this screen and font
  std::vector<std::string> ChooseFiles(const std::string& title);

  bool ready_ = false;
  bool updating_ = false;
  bool loading_ = false;
  bool layingTop_ = false;
  bool layingBottom_ = false;
};
