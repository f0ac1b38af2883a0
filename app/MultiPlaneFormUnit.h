// The multi-plane reconstruction window: images with their signed focus
// positions in a grid, the detector figures and reconstruction options, task
// files, the calculation on a worker thread with a live status line and a
// progress bar, the per-plane fit values and the protocol. A thin shell: the
// state, its texts and every decision live in TMultiPlaneFormState; this class
// only copies controls into it and shows it.
#pragma once

#include <QDialog>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/MultiPlaneFormState.h"
#include "app/MultiPlaneProgress.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTimer;
class TSimpleStatusBar;
class TStringGrid;
class TMultiPlaneWorker;
class TRunWorker;

class TMultiPlaneForm : public QDialog {
  Q_OBJECT
 public:
  explicit TMultiPlaneForm(QWidget* owner = nullptr);
  ~TMultiPlaneForm() override;

  TMultiPlaneFormState State;

  // --- Called by the main window ----------------------------------------------
  void SetupFromMainWindow(const TInstrumentParams& instrument, double obstructionRatio, int zernikeOrder,
                           bool autocollimation, bool removeTilt, bool removeDefocus, bool removeComa,
                           bool removeAstigmatism, bool removeSpherical, TPlaneImageLoader loader,
                           const std::string& dataFileName);
  // Raises with the reader's sentence; the window is then unchanged.
  void LoadTaskFile(const std::string& fileName);
  // The list and options of an earlier window shown again.
  void TakePlanesFrom(const TMultiPlaneFormState& earlier);
  // Loads the task and calculates unattended once the event loop runs, then
  // writes the protocol beside the task and closes itself.
  void StartBatch(const std::string& taskFile);
  std::string StatusText() const;
  bool HasResult() const { return State.HasResult; }
  bool Running() const { return State.Running; }

  // --- Commands (the buttons) ------------------------------------------------------
  void AddImages(const std::vector<std::string>& files);
  void RemoveSelected();
  void LoadTaskClick();
  void SaveTaskClick();
  void StartCalculation();
  void btnStopClick();
  void SaveProtocolClick();
  void cbPhotometricCalibrationClick();

  // Test seam of the file dialogs: given the dialog's title, its filter and
  // whether it saves, the chosen files (empty = cancelled). Empty = the dialogs.
  using TFileChooser =
      std::function<std::vector<std::string>(const std::string& title, const std::string& filter, bool save)>;
  static void SetFileChooserForTesting(TFileChooser chooser);

  // Controls (objectName = member name).
  QWidget* PanelButtons = nullptr;
  QPushButton* btnAddImages = nullptr;
  QPushButton* btnRemove = nullptr;
  QPushButton* btnLoadTask = nullptr;
  QPushButton* btnSaveTask = nullptr;
  QPushButton* btnCalculate = nullptr;
  QPushButton* btnStop = nullptr;
  QPushButton* btnSaveProtocol = nullptr;
  QPushButton* btnUseResult = nullptr;
  QCheckBox* cbPhotometricCalibration = nullptr;
  QPushButton* btnClose = nullptr;
  TStringGrid* GridPlanes = nullptr;
  QWidget* PanelOptions = nullptr;
  QGroupBox* GroupInstrument = nullptr;
  QLabel* LabelInstrument = nullptr;
  QGroupBox* GroupMeasurement = nullptr;
  QLineEdit* edGain = nullptr;
  QLineEdit* edReadNoise = nullptr;
  QLineEdit* edSaturation = nullptr;
  QGroupBox* GroupOptions = nullptr;
  QLineEdit* edOrder = nullptr;
  QComboBox* cbVariance = nullptr;
  QComboBox* cbStart = nullptr;
  QComboBox* cbPropagation = nullptr;
  std::vector<QCheckBox*> OptionChecks;  // in TMultiPlaneCheck order
  QPlainTextEdit* MemoProtocol = nullptr;
  QProgressBar* ProgressBar = nullptr;
  TSimpleStatusBar* StatusBar = nullptr;
  QTimer* BatchTimer = nullptr;
  QTimer* StatusTimer = nullptr;

 signals:
  // Emitted on the worker thread; delivered queued on the main thread.
  void ProgressReported(const QString& text);

 protected:
  void closeEvent(class QCloseEvent* event) override;
  void reject() override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void PullControls();
  void ShowState();
  void ShowGrid();
  void LayoutButtons();
  void LayoutGridColumns();
  void SetRunning(bool running);
  void SetProgressText(const QString& text);
  void UpdateStatus();
  void WorkerTerminated();
  void BatchStartTimer();
  void EndBatch();
  std::vector<std::string> ChooseFiles(const std::string& title, const std::string& filter, bool save, bool multiple);

  // The running reconstruction's task and outcome; it runs on CalcRun.
  std::unique_ptr<TMultiPlaneWorker> Worker;
  TRunWorker* CalcRun = nullptr;
  // Set when the window goes while a worker runs: its reports are then dropped.
  std::shared_ptr<std::atomic<bool>> orphaned_ = std::make_shared<std::atomic<bool>>(false);
  std::chrono::steady_clock::time_point StartTime;
  bool filling_ = false;
  // How far the running fit has come, for the bar.
  std::unique_ptr<TMultiPlaneProgress> progress_;
};
