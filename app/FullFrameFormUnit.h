// The full-frame window: one INTRA and one EXTRA image of a star field are
// loaded, the defocused star discs found and matched, stars preselected along
// a line across the field (and added or removed by hand), and every selected
// star solved on the worker pool with a progress bar; the results appear as
// tables, marks on the field image, a map of the solved stars, the MTF against
// field position and a panel with one star's wavefront and interferogram.
// A thin shell: the state and the actions are those of TFullFrameSession.
#pragma once

#include <QDialog>

#include <atomic>

#include <memory>
#include <string>
#include <vector>

#include "app/FullFramePictures.h"
#include "app/FullFrameSession.h"
#include "presentation/KelvoZoom.h"

class QAction;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QMenu;
class QProgressBar;
class TRunWorker;
class QPushButton;
class QSplitter;
class QTabWidget;
class QTimer;
class TImageControl;
class TRadioGroup;
class TStringGrid;

class TFullFrameForm : public QDialog {
  Q_OBJECT
 public:
  // The window of one analysis with the caller's instrument, obstruction ratio,
  // defocus sign and multi-image options ("DM" chosen when their model is DM).
  TFullFrameForm(QWidget* owner, const TInstrumentParams& instrument, double obstructionRatio, int defocusSign,
                 const TMultiFrameOptions& options);
  ~TFullFrameForm() override;

  // The settings of a set's FullFrame lines into the controls, and back.
  void ReadSetSettings(const std::vector<std::string>& lines);
  void WriteSetSettings(std::vector<std::string>& lines);
  // Loads both images of a set (failures raised).
  void LoadSetImages(const std::string& intraFile, const std::string& extraFile);
  // Arms the unattended run of a job: 300 ms after the window is shown it
  // loads, detects, analyses and closes with OK (a result) or Cancel.
  void StartBatch(const std::string& intraFile, const std::string& extraFile, const std::vector<std::string>* lines);

  // The buttons' actions (also used by tests and the batch run).
  void btnClearClick();
  void btnDetectClick();
  void btnAnalyzeClick();
  void LoadImageFile(int side, const std::string& fileName);  // 0 INTRA, 1 EXTRA; a failure shows "Load error"
  void cbPreselectDirectionChange();
  void cbPhotometricCalibrationClick();
  void ToggleStarSelection(int index);
  void ShowSelectedStar(int index);
  void ClearStarPanel();
  // Right: INTRA / EXTRA; Shift + right: save the field image; left: toggle the star under the mouse.
  void ImageFieldClick(Qt::MouseButton button, int x, int y, bool shift = false);
  // Saves a table (0 selection, 1 field results, 2 star results, 3 coma and
  // astigmatism) as CSV through the save dialog.
  void SaveGridAsCsv(int table);
  void RedrawPictures();  // the field image, the star map and (with a result) the MTF plot

  bool ResultsValid() const { return Session.ResultsValid; }
  std::string StatusText() const;

  TFullFrameSession Session;
  TImageZoomSet ZoomSet;
  TSaveDialog SaveImageDialog;
  TSaveDialog SaveDialogExport;

  QPushButton* btnClear = nullptr;
  QCheckBox* cbPhotometricCalibration = nullptr;
  QPushButton* btnLoadIntra = nullptr;
  QPushButton* btnLoadExtra = nullptr;
  QPushButton* btnDetect = nullptr;
  QPushButton* btnAnalyze = nullptr;
  QPushButton* btnClose = nullptr;
  // Stops the running analysis; the analysis runs on AnalysisRun.
  QPushButton* btnStop = nullptr;
  TRunWorker* AnalysisRun = nullptr;
  TRadioGroup* rbModel = nullptr;
  QLineEdit* edMaxStars = nullptr;
  QLineEdit* edThreshold = nullptr;
  QLineEdit* edMatchTolerance = nullptr;
  QLineEdit* edSeparation = nullptr;
  QComboBox* cbPreselectDirection = nullptr;
  TImageControl* ImageMap = nullptr;
  TImageControl* ImageField = nullptr;
  TImageControl* ImageProfile = nullptr;
  TImageControl* ImageStarWavefront = nullptr;
  TImageControl* ImageStarInterferogram = nullptr;
  // Coma and astigmatism across the field: the field plot and its table.
  TImageControl* ImageFieldAberrations = nullptr;
  TStringGrid* FieldAberrationGrid = nullptr;
  QWidget* TabFieldAberrations = nullptr;
  TStringGrid* StarGrid = nullptr;
  TStringGrid* ResultsGrid = nullptr;
  TStringGrid* StarResultsGrid = nullptr;
  QTabWidget* pgResults = nullptr;
  QWidget* TabSelection = nullptr;
  QWidget* TabResults = nullptr;
  QWidget* TabStarResults = nullptr;
  QSplitter* SplitterStarResultsMain = nullptr;
  QLabel* LabelStatus = nullptr;
  QProgressBar* ProgressStars = nullptr;
  QLabel* LabelStarTitle = nullptr;
  QLabel* LabelStarRMS = nullptr;
  QLabel* LabelStarPV = nullptr;
  QLabel* LabelStarStrehl = nullptr;
  QLabel* LabelStarField = nullptr;
  QLabel* LabelStarMTF = nullptr;
  QWidget* PanelStarImagesTop = nullptr;
  QLabel* LabelStarWavefront = nullptr;
  QLabel* LabelStarInterferogram = nullptr;
  QMenu* pmImage = nullptr;
  QTimer* StarRedrawTimer = nullptr;
  QTimer* PlotRedrawTimer = nullptr;
  QTimer* BatchTimer = nullptr;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void SettingsFromControls();
  void SettingsToControls();
  void SetStatus(const std::string& text);
  void ShowSessionStatus() { SetStatus(Session.Status); }
  void FillGrids();
  void RenderFieldImage();
  void DrawStarMap();
  void DrawMtfPlot();  // and the field plot of coma and astigmatism
  void ClearResultPlots();
  void ResetFieldCaches();
  void SetBusy(bool busy, bool analyzeToo);
  void ShowStarCount();
  void BatchTick();
  void FillGrid(TStringGrid* grid, const TTextTable& table);
  void LayoutStarImages();

  TFieldPictureCache cache_;
  int lastStarImageSize_ = 0;
  // The last count of the running analysis, written by its solving threads.
  std::atomic<int> progressDone_{0}, progressTotal_{0};
  std::string batchIntra_, batchExtra_;
  std::vector<std::string> batchSettings_;
};

// Runs an action guarded: a failure shows an error box with its message.
// The window's handlers use it so that no failure crosses the event loop.
void RunFullFrameAction(QWidget* owner, const std::function<void()>& action);
