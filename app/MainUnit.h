// The main window: instrument and solver inputs, the INTRA/EXTRA images, the
// registration and the calculation of one pair, and the result views.
//
// Controls carry their names as objectName(): set files, jobs and tests find
// them by name. Every computing action runs on the GUI thread inside its
// handler; message boxes go through the message wrapper so that tests and batch
// jobs never wait behind a box.
#pragma once

#include <QMainWindow>

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "analyses/DiffractionTask.h"
#include "app/KelvoContract.h"
#include "app/MainTabViews.h"
#include "app/PairSession.h"
#include "app/RoddierSetFile.h"
#include "app/ShownResult.h"
#include "diffraction/DiffractionResults.h"
#include "diffraction/RoddierDm.h"
#include "imaging/EnvSettings.h"
#include "imaging/FitsSimple.h"
#include "imaging/ImageTypes.h"
#include "imaging/RunControl.h"
#include "roddier/RoddierPupilGeometry.h"
#include "roddier/RoddierRegistration.h"
#include "roddier/RoddierTypes.h"

class QAction;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QSlider;
class QTabWidget;
class QTimer;
class QToolButton;
class TAdvancedResultsController;
class TImageControl;
class TMultiFrameFormState;
class TRadioGroup;
class TRunControl;
class TRunWorker;
class TSimpleStatusBar;
class TStringGrid;

// The three "DM:" lines of the timing log for a DM fit, each ended by CR LF.
std::string DmTimingLines(const TAdvancedDiagnostics& diagnostics);

// The window's pages are its four tab views (MainTabViews.h); their controls
// are reached by their member names.
class TMainForm : public QMainWindow,
                  public TInstrumentTabView,
                  public TImagesTabView,
                  public TWavefrontTabView,
                  public TPsfTabView {
  Q_OBJECT
 public:
  explicit TMainForm(QWidget* parent = nullptr);
  ~TMainForm() override;

  // --- Controls (objectName = member name) ---------------------------------
  QTabWidget* PageControl = nullptr;
  QToolButton* ToolButtonReport = nullptr;
  QToolButton* ToolButtonRegister = nullptr;
  TSimpleStatusBar* StatusBar1 = nullptr;
  // The pair's long fits run on this worker; bar and Stop show in the status
  // bar while one runs.
  TRunWorker* PairRun = nullptr;
  // The redraw of a result computes its pictures (map, interferogram, PSF and
  // MTF) on this one.
  TRunWorker* ViewRun = nullptr;
  QProgressBar* ProgressRun = nullptr;
  QPushButton* btnStopRun = nullptr;
  QTimer* tmResize = nullptr;
  QTimer* tmContract = nullptr;
  QTimer* tmTestQuit = nullptr;
  QTimer* tmTestGui = nullptr;
  QTimer* tmTestMultiFrame = nullptr;
  QTimer* tmTestMultiPlane = nullptr;

  QAction* actLoadIntra = nullptr;
  QAction* actLoadExtra = nullptr;
  QAction* actRegister = nullptr;
  QAction* actCalculateWavefront = nullptr;
  QAction* actClear = nullptr;
  QAction* actExit = nullptr;
  QAction* actReport = nullptr;
  QAction* actWavefrontExport = nullptr;
  QAction* actInterferogram = nullptr;
  QAction* actSolveResult = nullptr;
  QAction* actShowProfile = nullptr;
  QAction* actMeasureDisk = nullptr;

  // --- Window state ---------------------------------------------------------
  bool TimingLogStarted = false;
  // The pair test of the window: its images, registration and calculation.
  // The window's fields go into its settings before every step.
  TPairSession Pair;
  TWavefrontResult Result;
  TPairGeometry PairGeometry;
  bool HasResult = false;
  // Which analysis made the shown result, its own figures and its provenance.
  TShownResult Shown;
  // The statistics (with the run's options) of a shown multi-frame result.
  const TMultiFrameStatistics* ShownMultiFrameStatistics() const;
  TAdvancedResultsController* ResultsController = nullptr;
  std::string VersionText;
  int ActivityDepth = 0;
  double ActivityStartMs = 0;
  std::string ActivityName;
  std::string ResultNotes, ResultWarning;
  bool ResultNotesValid = false;
  // The relaxation factor the SOR of the shown result ran with (the automatic
  // choice can differ from the requested one); NaN without a solved result.
  double ResultSorOmega = std::numeric_limits<double>::quiet_NaN();
  std::string LoadNote;
  int RedrawFlags = 0;
  std::string AdviceText;
  int ShownReliabilityGrade = 0;
  std::string ShownReliabilityText;
  // A serial that grows with every new or changed shown result.
  std::int64_t ResultSerial = 0;

  // Job and set state.
  TKelvoContract JobContract;
  bool ContractStarted = false, SetOpened = false, PartnerGone = false;
  bool OutputsFailedByResult = false;
  // The result-changing environment switches as the program found them at its
  // start (main reads them); the provenance lists those that are set.
  TRunSwitches RunSwitches;
  std::string JobMessage, LastOutputsStamp;
  bool ApplyingSet = false;
  TRoddierSetMethod OpenedSetMethod = TRoddierSetMethod::smPair;
  std::string OpenedSetPath;
  int ExitCode = 0;
  // Values of the opened set that could not be read and were replaced by the
  // window's defaults: each with the field it went into, so that the user's
  // own correction of that field drops it. They go with every result as
  // warnings.
  struct TSetValueWarning {
    const QObject* Field = nullptr;
    std::string Text;
  };
  std::vector<TSetValueWarning> SetValueWarnings;
  bool SetValueWatchInstalled = false;
  void NoteUnreadableSetValues(const TIniDocument& ini);
  void ForgetSetValueWarning(const QObject* field);
  // A value of the window's own keys that no real use has: a job refuses it.
  std::string SetValueRefusal;
  std::string SetValueWarningsText() const;
  // The control names of the fields SetValueWarnings stands for.
  std::vector<std::string> SetValueFallbackFields() const;
  // The window's fields into the pair session's settings, and the values a
  // step of the session derived (disc diameter, defocus) back into the fields.
  void SyncPairSettings();
  void ShowPairSettings();

  // --- Inputs (instrument, solver) ------------------------------------------
  // False, with a sentence naming the field and its text, when an instrument
  // field holds text that is no number or the values are no instrument.
  bool ReadInstrumentParams(TInstrumentParams& instrument, int& defocusSign, std::string& errorText) const;
  void UpdateDerivedValues();
  void CollectSolverSettings(TSolverSettings& settings) const;
  void ReadAdvancedOptionControls(TAdvancedOptions& options) const;
  bool HasIntraImage() const { return Pair.HasIntraImage(); }
  bool HasExtraImage() const { return Pair.HasExtraImage(); }
  std::string CheckPairReady() const;
  bool PairReady() const { return CheckPairReady().empty(); }
  bool ResultWithoutPair() const { return HasResult && !HasIntraImage() && !HasExtraImage(); }
  void ResetWindowState();
  void UpdateActionStates();
  void SetStatus(const std::string& text);
  std::string StatusText() const;

  // --- Image loading ---------------------------------------------------------
  void LoadIntraFile(const std::string& fileName);
  void LoadExtraFile(const std::string& fileName);
  void LoadImageFile(const std::string& fileName, TDoubleImage& image, TFitsHeader& header);
  void LoadRawImage(const std::string& fileName, TDoubleImage& image, TFitsHeader& header);
  std::string ImageInfoText(const std::string& fileName, const TFitsHeader& header, const TDoubleImage& image) const;
  std::string FitsWarningsText() const;
  bool ReloadImages();
  void ShowGreyImage(const TDoubleImage& image, TImageControl* control);
  // A batch job ends without ever letting the window paint: pictures drawn
  // only into its views would be drawn for nobody.
  bool BatchJobWithoutViews() const { return JobContract.Active && JobContract.Batch; }

  // --- Registration and calculation ------------------------------------------
  void ClearRegistration(const std::string& statusText);
  void RunWavefrontCalculation(QObject* sender);
  // What a step of the pair session has to say: its box and status line.
  void ShowPairStep(const TPairStepOutcome& step);
  // Runs a step of the pair session on the window's worker;
  // the step gets the way to run its long parts inside that same run.
  void RunPairStep(const std::function<void(const TPairLongRun& inRun)>& step);
  // The session's pair result becomes the shown result.
  void TakePairResult();
  // The shown result filtered anew by the mode check boxes (on the view worker).
  void RefilterShownResult();
  int SelectedMapKind() const;
  void DisplayedResult(TWavefrontResult& shown, bool& useFiltered);

  // --- Views, activities, timing log ----------------------------------------
  // Computes the asked views of the shown result on the view worker (inline
  // in a job or when a run holds the window already) and shows them, the
  // figures between the map and the PSF when asked. A PSF that cannot be made
  // clears its views and says why in the status line.
  void RedrawResultViews(bool map, bool psf, bool interferogram, bool figures = false);
  void RefreshResultViews();
  void ShowWavefrontMap();
  void ShowResultFigures();
  void ShowPsfRonchigramMtf();
  void ShowInterferogram();
  void ShowWavefrontProfile();
  std::string MapKindCaption();
  std::string DisplayedMapReport();
  void BeginActivity(const std::string& name);
  void EndActivity();
  void AppendTimingLog(const std::string& text);
  bool WriteTimingLogFile(const std::string& fileName, const std::string& text, bool recreate);
  void ApplyGlobalSolverInputs();
  std::string WisdomFilePath(bool forWriting) const;
  void ShowAdviceText(const std::string& text);
  void RefreshGpuStatus();
  void RefreshReliability();
  void SetResultProvenance(const std::string& source, const std::string& backend);
  // The shown result's summary line and inputs (Shown.Provenance), set by
  // every analysis with its result.
  void SetShownResultInputs(const std::string& summary, std::vector<std::string> inputs,
                            std::vector<std::string> shortInputs);
  // The report's lines of the shown result, its grade and every warning.
  void DescribeShownResult(struct TReportResultText& text);

  // --- Actions ---------------------------------------------------------------
  void actLoadIntraExecute();
  void actLoadExtraExecute();
  void actRegisterExecute();
  void actCalculateWavefrontExecute(QObject* sender);
  void actSolveResultExecute();
  void actClearExecute();
  void actExitExecute();
  void actInterferogramExecute();
  void actShowProfileExecute();
  void actWavefrontExportExecute();
  void actReportExecute();
  void actMeasureDiskExecute();
  // A shown result and a valid instrument, or the box of the first that is missing.
  bool ResultAndInstrumentReady(const std::string& caption, TInstrumentParams& instrument);
  // The DFTFringe geometry of the current result and the displayed copy it exports.
  void ShownDftFringeGeometry(const TInstrumentParams& instrument, struct TDftFringeGeometry& geometry,
                              TWavefrontResult& shown);
  // RMS and PV of the displayed map, or the result's filtered figures when the map has no valid sample.
  void DisplayedRmsPv(const TWavefrontResult& shown, bool useFiltered, double& rms, double& pv) const;
  void FrameCalibrationClick();
  void cbPhotometricCalibrationClick();
  void ShowAboutBox();
  // Help > User guide: the guide beside the program in the desktop's PDF viewer.
  void mnHelpClick();
  // Tools > Optimal defocus: the calculator, whose defocus and disc diameter replace the instrument's.
  void mnCalcDefocusClick();
  // Whether the menu bar has the entry Menu > Item (accelerator marks ignored):
  // texts point the user at a command only when it is there.
  bool MenuCommandExists(const std::string& menu, const std::string& item) const;
  void SetInputHints();
  // The Zernike table's columns as wide as their texts, the mode names taking
  // the room that is left, so that the coefficients always show.
  void FitCoefficientColumns();
  // GUI test (RODDIER_TEST_GUI names the folder): snapshots of the window, of
  // a hint and of the dialogs, the layout and hint reports; then the window closes.
  void TestGuiTimerTimer();
  // The About box of the run (made by the program start; made on first use otherwise).
  class QDialog* AboutBox = nullptr;
  void rgSorEdgeClick();
  void rgGpuPrecisionClick(bool fromControl);
  void rbModeClick();
  void cbWavefrontModeChange();
  void cbMapKindChange();
  void cbRotateExtra180Change();
  void cbCompensateStarChange();
  void cbZarovnatChange();
  void RegMethodChange();
  void MarkViewForRedraw(int bit);
  void ResizeTimerTimer();

  // Job outputs (interactive jobs write them after each new result).
  void UpdateJobOutputs();
  void NoteResultChanged();

  // --- Start-up, set files, job run and result export ------------------------
  // (MainUnit_Set.cpp, MainUnit_Job.cpp, MainUnit_Export.cpp)
  // Set files. CurrentSetFile is the full path of the set last opened or saved;
  // the other lists keep what an opened multi-frame, full-frame or multi-plane
  // set holds until its analysis window takes it.
  std::string CurrentSetFile;
  bool LoadingSet = false;  // a set's values (its EXTRA rotation among them) are being applied
  std::vector<std::string> SetFrameLines, SetMultiFrameOptions, SetFullFrameOptions;
  // The multi-frame window as it was last closed, with the frame lines it left
  // in SetFrameLines: reopened on the same lines it shows them as typed (an
  // automatic disc stays automatic) with its result.
  std::shared_ptr<const TMultiFrameFormState> KeptMultiFrame;
  std::vector<std::string> KeptMultiFrameLines;
  std::string SetFullFrameIntra, SetFullFrameExtra;
  std::string SetTaskPath;
  // The multi-plane task as built from the opened set: the job runs it from
  // here, as read; the file at SetTaskPath is only a copy written for others.
  std::string SetTaskText;
  // Why the disk refused an output a job writes before its own outputs (the
  // task's copy, the fit's protocol); "" when none was refused.
  std::string JobOutputRefusal;
  // The opened set as read, for the value checks of a job.
  std::string OpenedSetText;
  // What the value checks of the analysis sections found: unreadable values
  // and capped counts, named in the result's warnings.
  std::string SetSectionWarnings;
  // Why the images of a multi-frame, full-frame or multi-plane set carry no
  // measurement (INTRA = EXTRA, every plane one image, discs far from the
  // given positions): the grade falls to LOW.
  std::string SetInputUnusable;
  bool LoadSetFile(const std::string& fileName, std::string& errorText);
  bool SaveSetFile(const std::string& fileName, std::string& errorText);
  void OpenSetFromCommandLine(const std::string& fileName);
  TRoddierSetMethod CurrentSetMethod() const;
  std::string MultiPlaneSetTaskPath() const;
  void WriteMultiFrameImages(TIniDocument& ini, const std::string& setDir) const;
  void OpenSetClick();
  void SaveSetClick();
  // The window's fields as a set holds them, and back.
  void CollectSetSettings(TRoddierSetSettings& settings) const;
  void ApplySetSettings(const TRoddierSetSettings& settings);
  void ApplySetCalibration(const TIniDocument& ini, const std::string& setDir);

  std::string BuildProvenanceText();
  std::string ResultBaseName() const;
  // The base name of output files from an INTRA file name.
  static std::string ResultBaseNameOf(const std::string& intraFile);
  std::string ResultExportText();
  void WriteResultText(const std::string& textFileName, const std::string& imageBase);
  // Draws the result's pictures and saves those that exist as ImageBase + suffix.
  void SaveResultPictures(const std::string& imageBase);
  void ExportResultFiles();
  std::string ZoomDefaultName() const;
  // Zoom, pan and picture saving of the eight pictures (the popup menu of the result images).
  void BuildZoomSet();
  std::unique_ptr<class TImageZoomSet> ZoomSet;
  std::unique_ptr<struct TSaveDialog> SaveImageDialog;
  class QMenu* PopupResultsImages = nullptr;
  void ZoomStatus(const std::string& text);

  void StartContract(const TKelvoContract& contract);
  void ContractTimerTimer();
  // False: the window stays open.
  bool ContractCloseQuery();
  bool WriteContractOutputs(std::string& errorText);
  void BuildReliabilityInput(struct TRoddierReliabilityInput& input) const;
  std::string CollectResultWarnings() const;
  void CollectMultiFrameOptions(struct TMultiFrameOptions& options) const;
  // Processing > Multiple INTRA/EXTRA images: the multi-frame window, its result taken over.
  void MultiFrameClick();
  // Tests drive the window instead of its modal run.
  std::function<void(class TMultiFrameForm&)> TestMultiFrameHook;
  // Called at close where the shutdown's work begins (the window is hidden by then).
  std::function<void()> TestShutdownHook;
  // Processing > Full-frame field analysis: the full-frame window, its field result taken over.
  void FullFrameClick();
  std::function<void(class TFullFrameForm&)> TestFullFrameHook;
  void TakeFullFrameResult(class TFullFrameForm& form);
  void TakeMultiFrameResult(const std::vector<struct TRoddierPairResult>& pairs, const TWavefrontResult& combined,
                            const struct TMultiFrameStatistics& statistics, const TInstrumentParams& instrument,
                            double obstruction, const std::vector<struct TRoddierFrame>& frames,
                            const std::string& loadErrors);
  // Processing > Chromatic aberration: the chromatic window; nothing comes back.
  void mmChromaticClick();
  std::function<void(class TChromaticForm&)> TestChromaticHook;
  // The chromatic window's channel wavelengths and weights as last typed
  // (blue, green, red wavelengths, then the weights); empty until it closed once.
  std::array<std::string, 6> ChromaticSpectralTexts;
  // Test seam: shows the defocus calculator instead of its modal loop.
  std::function<int(class TDefocusCalculatorForm&)> TestDefocusCalculatorHook;
  // The field result of a full-frame run becomes the window's result; its set
  // lines and file names go back into the open set.
  void TakeFullFrameResult(const struct TFullFrameBatchResult& result);
  // The output folder as the partner gave it (the contract's OutDir is the
  // job's handle on it once the folder is open), and what the job found
  // there from an earlier job, for the result's warnings.
  std::string JobOutDirShown, JobStartNote;

  // Multi-plane reconstruction (MainUnit_MultiPlane.cpp).
  // The multi-plane window's list when it last closed, shown again when it
  // opens without a task (taking its result closes it, and the list stays).
  std::shared_ptr<class TMultiPlaneFormState> LastMultiPlaneWindow;
  // Processing > Multi-plane diffraction: the window without a task file.
  void mnMultiPlaneClick();
  // Opens the multi-plane window; with a task path it runs that task
  // unattended (a job or the GUI test). A result it closes with becomes the
  // window's result.
  void RunMultiPlaneWindow(const std::string& taskPath);
  // The image loader the multi-plane window receives.
  bool LoadPlaneImage(const std::string& fileName, TDoubleImage& image, std::string& note,
                      TFitsHeader* header = nullptr);
  void TakeMultiPlaneResult(const class TMultiPlaneFormState& window);
  void TestMultiPlaneTimerTimer();
  // RODDIER_TEST_INSTRUMENT ("aperture;focal;pixel;wavelength;disc;obstruction;defocus",
  // at least 7 items) into the instrument, then the multi-frame window with its
  // test script; the window closes afterwards.
  void TestMultiFrameTimerTimer();
  // After an interactive open of a multi-plane set: its task in the window.
  void OpenSetInMultiPlaneWindow();
  // Tests drive the window instead of its modal run; the answer is its modal result.
  std::function<int(class TMultiPlaneForm&)> TestMultiPlaneHook;
  // END of the job/set/export section

 protected:
  void closeEvent(class QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void BuildControls();
  void BuildActions();
  void FormCreate();
  void RunFormulaCalculationSteps(QObject* sender);
  std::string captionBeforeWait_;
  bool wisdomExported_ = false;
};

// The number readers of every input field: trimmed, ',' and '.' both the
// decimal point, the default for text that is no number.
double ParseFloatDef(const QString& text, double def);
int ParseIntDef(const QString& text, int def);
double EditFloat(const QLineEdit* edit, double def);
int EditInt(const QLineEdit* edit, int def);

// Reads a picture the pair session's image readers do not know, through Qt;
// throws with the sentence.
void LoadPictureThroughQt(const std::string& fileName, TDoubleImage& image);

// The caption of the multi-plane command in the Processing menu.
inline constexpr const char* kMultiPlaneMenuCaption = "Multi-plane diffraction (any planes incl. focus)...";

// "Skelvane     v " followed by the version.
std::string MainWindowCaption(const std::string& version);
// The program version text ("not specified" when none is compiled in).
std::string GetVersionString();

// Test seam of the PDF report's save dialog: given the dialog's title, filter
// and suggested file name, the chosen file ("" = cancelled). Empty = the dialog.
using TReportFileChooser =
    std::function<std::string(const std::string& title, const std::string& filter, const std::string& fileName)>;
void SetReportFileChooserForTesting(TReportFileChooser chooser);
// The same seam for the save dialog of the result export (text, pictures and PDF protocol).
void SetResultExportChooserForTesting(TReportFileChooser chooser);
