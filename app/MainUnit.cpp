// The main window: controls, creation, inputs, pair readiness, reset and the
// enabling of the actions.
#include "app/MainUnit.h"
#include "app/JobRunner.h"

#include <QAction>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFormLayout>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QSplitter>
#include <QTabWidget>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "SkelvaneVersion.h"
#include "app/ChromaticFormUnit.h"
#include "app/DefocusCalculatorUnit.h"
#include "app/DocumentViewer.h"
#include "app/FrameCalibrationFormUnit.h"
#include "app/GuiLayout.h"
#include "app/KelvoFormFit.h"
#include "app/KelvoGuiTour.h"
#include "app/KelvoMessages.h"
#include "app/KelvoWidgets.h"
#include "app/ManualDiskMeasureUnit.h"
#include "app/RunWorker.h"
#include "app/uAbout.h"
#include "compute/WfsolveCudaBackend.h"
#include "imaging/ConfigPaths.h"
#include "imaging/EnvSettings.h"
#include "imaging/FftService.h"
#include "imaging/FrameCalibration.h"
#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"
#include "presentation/AdvancedResultsUnit.h"
#include "presentation/ImageControl.h"
#include "presentation/KelvoZoom.h"
#include "roddier/InstrumentGeometry.h"
#include "roddier/RoddierCore_Advanced.h"
#include "roddier/RoddierCurvature.h"
#include "roddier/RoddierProfiler.h"
#include "roddier/RoddierZernike.h"

// Converting to std::string selects the std::string overload instead of calling this one again, so
// the parsing rules stay in one place.
double ParseFloatDef(const QString& text, double def) { return ParseFloatDef(text.toStdString(), def); }
int ParseIntDef(const QString& text, int def) { return ParseIntDef(text.toStdString(), def); }
// A null edit yields the default, so a value can be asked for before its control exists.
double EditFloat(const QLineEdit* edit, double def) { return edit ? ParseFloatDef(edit->text(), def) : def; }
int EditInt(const QLineEdit* edit, int def) { return edit ? ParseIntDef(edit->text(), def) : def; }

// One blank between the words: a title bar shows runs of blanks as gaps.
std::string MainWindowCaption(const std::string& version) { return "Skelvane v " + version; }

// The text is trimmed first, so a version of blanks only counts as empty and becomes "not
// specified". The cap of 255 counts bytes, not characters.
std::string GetVersionString() {
  std::string v = Trim(ProgramFileVersion());
  if (v.size() > 255) v.resize(255);
  return v.empty() ? std::string("not specified") : v;
}

// The order is fixed: BuildControls puts the actions on the tool bar, so BuildActions comes first,
// and FormCreate fills and reads controls that BuildControls has made.
TMainForm::TMainForm(QWidget* parent) : QMainWindow(parent) {
  CountWindowBuilt();
  setObjectName("MainForm");
  Pair.FallbackLoader = LoadPictureThroughQt;
  BuildActions();
  BuildControls();
  FormCreate();
}

// A unique_ptr member can be destroyed only where its type is complete, as it is here with the
// headers included.
TMainForm::~TMainForm() = default;

// Needs the four pages: the picture pointers are null until BuildControls has built the tabs. The
// dialog and the zoom set are created before SetUpPictureMenu, which receives references to both.
void TMainForm::BuildZoomSet() {
  SaveImageDialog = std::make_unique<TSaveDialog>();
  ZoomSet = std::make_unique<TImageZoomSet>();
  PopupResultsImages = SetUpPictureMenu(this, *ZoomSet, *SaveImageDialog, "PopupResultsImages", "miImageFit",
                                        "MenuSaveResultImage", "miImageSaveFull");
  // The number beside each picture is its own zoom limit: 16 for the two star images and the PSF,
  // 8 for the computed maps and curves.
  const std::pair<TImageControl*, double> pictures[] = {
      {ImageIntra, 16},           {ImageExtra, 16}, {ImageWavefront, 8},  {ImageInterferogram, 8},
      {ImageWavefrontProfile, 8}, {ImagePSF, 16},   {ImageRonchigram, 8}, {ImageMTF, 8}};
  for (const auto& [control, maxZoom] : pictures) ZoomSet->Add(control, maxZoom, true);
  ZoomSet->HookFormWheel(this);
  ZoomSet->OnDefaultName = [this](std::string& prefix) { prefix = ZoomDefaultName(); };
  ZoomSet->OnStatus = [this](const std::string& text) { ZoomStatus(text); };
  ZoomSet->OnErrorBox = [](const std::string& caption, const std::string& text) {
    KelvoMessageBox(caption, text, TMsgDlgType::mtError, mbOK);
  };
}

// One QAction serves both a menu entry and its tool button, so enabling or disabling the action
// changes both places at once. The handlers are connected through lambdas, since the commands are
// plain methods.
void TMainForm::BuildActions() {
  auto act = [this](QAction*& a, const char* name, const char* caption) {
    a = new QAction(QString::fromUtf8(caption), this);
    a->setObjectName(QString::fromLatin1(name));
  };
  act(actLoadIntra, "actLoadIntra", "Load &intra-focal image...");
  act(actLoadExtra, "actLoadExtra", "Load &extra-focal image...");
  act(actRegister, "actRegister", "&Register and crop");
  act(actCalculateWavefront, "actCalculateWavefront", "&Calculate wavefront");
  act(actClear, "actClear", "&New calculation");
  act(actExit, "actExit", "E&xit");
  act(actReport, "actReport", "Report &PDF");
  act(actWavefrontExport, "actWavefrontExport", "Wavefront DFTFringe");
  act(actInterferogram, "actInterferogram", "Interferogram");
  act(actSolveResult, "actSolveResult", "&Evaluate");
  act(actShowProfile, "actShowProfile", "Wavefront profile");
  act(actMeasureDisk, "actMeasureDisk", "&Measure intra-disc diameter");
  // Register starts disabled; UpdateActionStates enables it once both images are loaded.
  actRegister->setEnabled(false);
  connect(actLoadIntra, &QAction::triggered, this, [this] { actLoadIntraExecute(); });
  connect(actLoadExtra, &QAction::triggered, this, [this] { actLoadExtraExecute(); });
  connect(actRegister, &QAction::triggered, this, [this] { actRegisterExecute(); });
  connect(actCalculateWavefront, &QAction::triggered, this,
          [this] { actCalculateWavefrontExecute(actCalculateWavefront); });
  connect(actSolveResult, &QAction::triggered, this, [this] { actSolveResultExecute(); });
  connect(actClear, &QAction::triggered, this, [this] { actClearExecute(); });
  connect(actExit, &QAction::triggered, this, [this] { actExitExecute(); });
  connect(actInterferogram, &QAction::triggered, this, [this] { actInterferogramExecute(); });
  connect(actShowProfile, &QAction::triggered, this, [this] { actShowProfileExecute(); });
  connect(actWavefrontExport, &QAction::triggered, this, [this] { actWavefrontExportExecute(); });
  connect(actReport, &QAction::triggered, this, [this] { actReportExecute(); });
  connect(actMeasureDisk, &QAction::triggered, this, [this] { actMeasureDiskExecute(); });

  // Entries made by addAction with a text have no member pointer. They are found again by their
  // object name, or by their caption as MenuCommandExists does, so a changed caption also changes
  // what that search finds.
  QMenu* file = menuBar()->addMenu("&File");
  file->setObjectName("mnFile");
  file->addAction(actClear);
  file->addSeparator();
  file->addAction(actLoadIntra);
  file->addAction(actLoadExtra);
  file->addSeparator();
  QAction* openSet = file->addAction("Open set (.roddierset)...");
  openSet->setObjectName("mnOpenSet");
  connect(openSet, &QAction::triggered, this, [this] { OpenSetClick(); });
  QAction* saveSet = file->addAction("Save set (.roddierset)...");
  saveSet->setObjectName("mnSaveSet");
  connect(saveSet, &QAction::triggered, this, [this] { SaveSetClick(); });
  file->addSeparator();
  QMenu* exportMenu = file->addMenu("&Export");
  exportMenu->setObjectName("mnExport");
  QAction* exportFiles = exportMenu->addAction("Result as files");
  exportFiles->setObjectName("mnExportResultFiles");
  connect(exportFiles, &QAction::triggered, this, [this] { ExportResultFiles(); });
  exportMenu->addAction(actWavefrontExport);
  file->addAction(actReport);
  file->addSeparator();
  file->addAction(actExit);
  QMenu* proc = menuBar()->addMenu("&Processing");
  proc->setObjectName("mnProcessing");
  proc->addAction(actRegister);
  proc->addAction(actCalculateWavefront);
  proc->addAction(actSolveResult);
  proc->addAction(actInterferogram);
  proc->addAction(actShowProfile);
  proc->addAction(actClear);
  proc->addSeparator();
  QAction* multiFrame = proc->addAction("Multiple INTRA/EXTRA images...");
  multiFrame->setObjectName("mnMultiFrame");
  connect(multiFrame, &QAction::triggered, this, [this] { MultiFrameClick(); });
  QAction* fullFrame = proc->addAction("Full-frame field analysis...");
  fullFrame->setObjectName("mnFullFrame");
  connect(fullFrame, &QAction::triggered, this, [this] { FullFrameClick(); });
  QAction* multiPlane = proc->addAction(kMultiPlaneMenuCaption);
  multiPlane->setObjectName("mnMultiPlane");
  connect(multiPlane, &QAction::triggered, this, [this] { mnMultiPlaneClick(); });
  QAction* chromatic = proc->addAction("Chromatic aberration...");
  chromatic->setObjectName("mmChromatic");
  connect(chromatic, &QAction::triggered, this, [this] { mmChromaticClick(); });
  QMenu* tools = menuBar()->addMenu("&Tools");
  tools->setObjectName("mnTools");
  tools->addAction(actMeasureDisk);
  QAction* calcDefocus = tools->addAction("Optimal defocus");
  calcDefocus->setObjectName("mnCalcDefocus");
  connect(calcDefocus, &QAction::triggered, this, [this] { mnCalcDefocusClick(); });
  QAction* calibration = tools->addAction("Calibration frames (dark / flat)...");
  calibration->setObjectName("mnFrameCalibration");
  connect(calibration, &QAction::triggered, this, [this] { FrameCalibrationClick(); });
  QMenu* help = menuBar()->addMenu("&Help");
  help->setObjectName("mnHelp");
  QAction* guide = help->addAction("&User guide");
  guide->setObjectName("mnHelpUserGuide");
  connect(guide, &QAction::triggered, this, [this] { mnHelpClick(); });
  QAction* about = help->addAction("About...");
  about->setObjectName("mnAbout");
  connect(about, &QAction::triggered, this, [this] { ShowAboutBox(); });
}

// The status bar and the run workers come first, then the pages, then the connections, which
// dereference controls that exist only after the Build...Tab calls. From then on a programmatic
// change can fire a handler, which is why FormCreate blocks signals or connects late in some
// places.
void TMainForm::BuildControls() {
  // Small enough for a 1280 x 720 screen also with enlarged fonts: every tab
  // page scrolls when its content needs more room.
  setMinimumSize(Scale96(640), Scale96(440));
  QToolBar* tb = addToolBar("Main");
  tb->setObjectName("ToolBar1");
  auto* settingsButton = NamedWidget(new QToolButton(tb), "ToolButtonSettings");
  settingsButton->setText("&Set parameters");
  tb->addWidget(settingsButton);
  // setDefaultAction copies the action's own text to the button, so the tool bar's caption has to
  // be set after it.
  auto addTool = [&](QAction* a, const char* name, const char* caption) {
    auto* b = NamedWidget(new QToolButton(tb), name);
    b->setDefaultAction(a);
    b->setText(QString::fromUtf8(caption));
    tb->addWidget(b);
    return b;
  };
  addTool(actLoadIntra, "ToolButtonIntra", "Load &intra-focal image");
  addTool(actLoadExtra, "ToolButtonExtra", "Load &extra-focal image");
  ToolButtonRegister = addTool(actRegister, "ToolButtonRegister", "&Register ");
  addTool(actSolveResult, "ToolButtonEvaluate", "&Evaluate");
  ToolButtonReport = addTool(actReport, "ToolButtonReport", "Report &PDF");
  addTool(actClear, "ToolButtonClear", "&New calculation");

  PageControl = NamedWidget(new QTabWidget(this), "PageControl1");
  setCentralWidget(PageControl);
  StatusBar1 = NamedWidget(new TSimpleStatusBar(this), "StatusBar1");
  setStatusBar(StatusBar1);
  // Created without a parent: addPermanentWidget below hands the bar and the Stop button to the
  // status bar, which then owns them.
  ProgressRun = NamedWidget(new QProgressBar, "ProgressRun");
  ProgressRun->setFixedWidth(Scale96(160));
  btnStopRun = NamedWidget(new QPushButton("Stop"), "btnStopRun");
  StatusBar1->addPermanentWidget(ProgressRun);
  StatusBar1->addPermanentWidget(btnStopRun);
  // This worker drives the progress bar, the Stop button and the status line. Its text arrives as
  // a QString and is converted for SetStatus.
  PairRun = new TRunWorker(this);
  PairRun->Attach(
      ProgressRun, [this](const QString& text) { SetStatus(text.toStdString()); }, btnStopRun, true);
  PairRun->GuardWindow(this);
  // The pictures of a result are computed on a worker of their own: no bar,
  // no Stop and the status line left alone, the window's commands held.
  ViewRun = new TRunWorker(this);
  ViewRun->GuardWindow(this);

  // Each Build call fills the member pointers of its page and returns the page without a parent;
  // addTab takes it over. The numbers in the captions follow the order of these four calls.
  PageControl->addTab(BuildInstrumentTab(), "1. Instrument and calibration");
  PageControl->addTab(BuildImagesTab(), "2. Images and registration");
  PageControl->addTab(BuildWavefrontTab(), "3. Results: wavefront and Zernike");
  PageControl->addTab(BuildPsfTab(), "4. Results: PSF, Ronchigram and MTF");

  // Collects a burst of resize events into one redraw: MarkViewForRedraw restarts the timer each
  // time. With events 20 ms apart it keeps waiting and fires 75 ms after the last one.
  tmResize = NamedWidget(new QTimer(this), "tmResize");
  tmResize->setSingleShot(true);
  tmResize->setInterval(75);
  connect(tmResize, &QTimer::timeout, this, [this] { ResizeTimerTimer(); });
  // Repeats every 2 s once started, unlike the single-shot timers around it.
  tmContract = NamedWidget(new QTimer(this), "tmContract");
  tmContract->setInterval(2000);
  // Has no interval yet; FormCreate sets it and starts the timer only when RODDIER_TEST_AUTOQUIT
  // asks for it.
  tmTestQuit = NamedWidget(new QTimer(this), "tmTestQuit");
  tmTestQuit->setSingleShot(true);
  connect(tmTestQuit, &QTimer::timeout, this, [this] {
    tmTestQuit->stop();
    // The text is thrown away: the call is made so that a test run goes through the compute mode
    // query before it quits.
    if (EnvIsOne("RODDIER_TEST_AUTOQUIT_GPU")) (void)ComputeModeText();
    actExitExecute();
  });

  // The three test timers below are started by FormCreate, each only when its environment variable
  // is set. A timer fires from the event loop, so their handlers run after the constructor has
  // finished.
  tmTestGui = NamedWidget(new QTimer(this), "tmTestGui");
  tmTestGui->setSingleShot(true);
  tmTestGui->setInterval(1500);
  connect(tmTestGui, &QTimer::timeout, this, [this] { TestGuiTimerTimer(); });
  tmTestMultiFrame = NamedWidget(new QTimer(this), "tmTestMultiFrame");
  tmTestMultiFrame->setSingleShot(true);
  tmTestMultiFrame->setInterval(1000);
  connect(tmTestMultiFrame, &QTimer::timeout, this, [this] { TestMultiFrameTimerTimer(); });
  tmTestMultiPlane = NamedWidget(new QTimer(this), "tmTestMultiPlane");
  tmTestMultiPlane->setSingleShot(true);
  tmTestMultiPlane->setInterval(1000);
  connect(tmTestMultiPlane, &QTimer::timeout, this, [this] { TestMultiPlaneTimerTimer(); });

  connect(settingsButton, &QToolButton::clicked, this, [this] { PageControl->setCurrentWidget(TabInstrument); });
  // The button folds the solver pages in and out, and its caption shows which way the next click
  // goes. The GPU status is refreshed only if the page that displays it comes into view.
  connect(btSettings, &QPushButton::clicked, this, [this] {
    const bool show = !pgSettings->isVisible();
    pgSettings->setVisible(show);
    btSettings->setText(show ? "< Solver settings" : "Solver settings >");
    if (show && pgSettings->currentWidget() == tsCommon) RefreshGpuStatus();
  });
  // Covers the other way to reach the GPU status: changing to the common page while the settings
  // are already open. A page change while they are folded away refreshes nothing.
  connect(pgSettings, &QTabWidget::currentChanged, this, [this](int) {
    if (pgSettings->currentWidget() == tsCommon && pgSettings->isVisible()) RefreshGpuStatus();
  });
  connect(rgSorEdge, &TRadioGroup::clicked, this, [this] { rgSorEdgeClick(); });
  connect(rgGpuPrecision, &TRadioGroup::clicked, this, [this] { rgGpuPrecisionClick(true); });
  connect(rbMode, &TRadioGroup::clicked, this, [this] { rbModeClick(); });
  for (QCheckBox* c : {cbRemoveTilt, cbRemoveDefocus, cbRemoveComa, cbRemoveAstigmatism, cbRemoveSpherical})
    connect(c, &QCheckBox::toggled, this, [this] { cbWavefrontModeChange(); });
  connect(cbMapKind, &QComboBox::currentIndexChanged, this, [this](int) { cbMapKindChange(); });
  connect(cbRotateExtra180, &QCheckBox::toggled, this, [this] { cbRotateExtra180Change(); });
  connect(cbCompensateStar, &QCheckBox::toggled, this, [this] { cbCompensateStarChange(); });
  connect(cbZarovnat, &QCheckBox::toggled, this, [this] { cbZarovnatChange(); });
  connect(ComboRegMethod, &QComboBox::currentIndexChanged, this, [this](int) { RegMethodChange(); });
  // The two order fields mirror each other. Neither editingFinished nor textEdited is emitted by
  // setText, so the copying cannot run in a circle. For the same reason an order set by code in
  // one field does not reach the other by itself.
  connect(edZernikeOrder, &QLineEdit::editingFinished, this,
          [this] { edZernikeOrder1->setText(edZernikeOrder->text()); });
  connect(edZernikeOrder1, &QLineEdit::textEdited, this, [this] { edZernikeOrder->setText(edZernikeOrder1->text()); });
  // The profiler is reset only while no activity is running; ticking the box in the middle of one
  // would otherwise wipe the times collected so far.
  connect(cbTimingLog, &QCheckBox::toggled, this, [this](bool on) {
    if (on && ActivityDepth == 0) ProfilerReset();
  });
  // textChanged also fires for setText, so values written by code refresh the derived values just
  // as typing does. The disc diameter and the defocus are not in this list because the derived
  // line does not use them.
  for (QLineEdit* e : {edApertureMm, edFocalLengthMm, edPixelSizeUm, edBinning, edWavelengthNm})
    connect(e, &QLineEdit::textChanged, this, [this] { UpdateDerivedValues(); });
  // The PSF, Ronchigram and MTF pictures are left out: eventFilter has no branch for them, and
  // they are handed to ResultsController instead.
  for (TImageControl* c : {ImageIntra, ImageExtra, ImageWavefront, ImageInterferogram, ImageWavefrontProfile})
    c->installEventFilter(this);
  // The filter sits on the viewport, not on the grid, because the viewport also changes its width
  // when the vertical scroll bar appears or goes.
  GridCoefficients->viewport()->installEventFilter(this);
}

// Gives the finished controls their first values and brings the window to its empty state. It runs
// with most handlers already connected, so the order of the steps and the signal blockers decide
// which handlers react.
void TMainForm::FormCreate() {
  VersionText = GetVersionString();
  setWindowTitle(QString::fromStdString(MainWindowCaption(VersionText)));
  // With false the requested precision is passed on without asking for the GPU status, which
  // nobody can see yet.
  rgGpuPrecisionClick(false);
  // setText does not trigger the mirroring between the two order fields, so the first copy is made
  // by hand.
  edZernikeOrder1->setText(edZernikeOrder->text());
  {
    // The radio group takes its state from the solver's two switches: fold and robust give 2, fold
    // alone gives 1, anything else 0. The blocker keeps this from running rgSorEdgeClick, which
    // would write the switches back.
    const QSignalBlocker block(rgSorEdge);
    rgSorEdge->SetItemIndex(SOREdgeFold() && SOREdgeRobust() ? 2 : (SOREdgeFold() ? 1 : 0));
  }
  {
    // Adding the first item to an empty combo box moves its index from -1 to 0, which would call
    // RegMethodChange without this blocker. The loop expects the registration methods to have the
    // enum values 0 to 2 and puts them at the same indices.
    const QSignalBlocker block(ComboRegMethod);
    for (int i = 0; i < 3; ++i)
      ComboRegMethod->addItem(QString::fromStdString(RegistrationMethodName(static_cast<TRegistrationMethod>(i))));
    ComboRegMethod->setCurrentIndex(0);
  }
  cbDefocusSign->setCurrentIndex(0);
  cbCompensateStar->setChecked(false);
  edArtificialStarDistanceM->setText("0");
  // Takes the controls of page 4 by pointer, so that page must be built already. It is made before
  // ResetWindowState, which clears it along with the rest.
  ResultsController = new TAdvancedResultsController(this, ImagePSF, ImageRonchigram, ImageMTF, tbRonchiDensity,
                                                     tbRonchiDefocus, LabelRonchiDensity, LabelRonchiDefocus);
  BuildZoomSet();
  RedrawFlags = 0;
  // A missing or unreadable wisdom file leaves FFTW to plan anew.
  try {
    ImportFFTWWisdom(WisdomFilePath(false));
  } catch (const std::exception&) {
  }
  cbTimingLog->setChecked(false);
  TimingLogStarted = false;
  // The stored calibration is loaded before the check box is initialised from it. The toggled
  // signal is connected only afterwards, so that the initial state is not treated as a user's
  // click.
  LoadFrameCalibrationIni();
  InitCalibrationCheckBox(cbPhotometricCalibration);
  connect(cbPhotometricCalibration, &QCheckBox::toggled, this, [this] { cbPhotometricCalibrationClick(); });
  SetInputHints();
  ResetWindowState();
  PageControl->setCurrentWidget(TabInstrument);
  // The fields report only changes, so the line of derived values is computed once here for the
  // values they start with.
  UpdateDerivedValues();
  // Opens as large as designed, but never beyond the screen's work area.
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    // The available geometry leaves out task bars and docks. With no scaling, a work area of 1920
    // x 1040 gets a 1440 x 900 window, 240 px from its left edge and 70 px from its top; one of
    // 1280 x 720 is filled completely. Adding work.x() and work.y() keeps the window right when
    // the area does not start at 0.
    const QRect work = screen->availableGeometry();
    resize(std::min(Scale96(1440), work.width()), std::min(Scale96(900), work.height()));
    move(work.x() + (work.width() - width()) / 2, work.y() + (work.height() - height()) / 2);
  }
  // The value is in seconds: 5 closes the window after 5000 ms. Zero, a negative number or no
  // variable leaves the window open.
  const int quit = EnvInt("RODDIER_TEST_AUTOQUIT", 0);
  if (quit > 0) {
    tmTestQuit->setInterval(quit * 1000);
    tmTestQuit->start();
  }
  if (EnvIsSet("RODDIER_TEST_GUI")) tmTestGui->start();
  if (EnvIsSet("RODDIER_TEST_MULTIFRAME")) tmTestMultiFrame->start();
  if (EnvIsSet("RODDIER_TEST_MULTIPLANE")) tmTestMultiPlane->start();
  // A folder in KELVO_GUI_TOUR_SHOTS gets a picture of every page of the tour.
  const std::string shots = EnvString("KELVO_GUI_TOUR_SHOTS");
  // Stays empty when no folder is given, and the tour then gets no picture step.
  TGuiTourExtraStep shot;
  if (!shots.empty())
    shot = [shots, n = 0](QWidget* form, const std::string&) mutable {
      // mkpath also succeeds when the folder exists, so calling it for every picture does no harm.
      QDir().mkpath(QString::fromStdString(shots));
      // The counter lives in the mutable lambda, so the pictures are named tour_0.png, tour_1.png
      // and so on in the order of the steps.
      form->grab().save(QString::fromStdString(shots + "/tour_" + std::to_string(n++) + ".png"));
    };
  StartGuiTour(this, shot);
}

// The shutdown work is done once, however many close events arrive; later ones go straight to the
// base class. It is reached from the window's close button, actExitExecute and the test timers
// alike.
void TMainForm::closeEvent(QCloseEvent* event) {
  // The wisdom goes out while the FFT service still runs.
  if (!wisdomExported_) {
    // Set before the window is hidden and events are processed, because a second close event
    // arriving during that time would otherwise start the same work again.
    wisdomExported_ = true;
    // The window leaves the screen before the work of the shutdown: a user
    // who closed it sees it go at once, however long that work takes.
    if (isVisible()) {
      hide();
      // Lets the hiding reach the screen but holds back mouse and keyboard input, so no click can
      // start a command in a window that is closing. A batch job skips this.
      if (!JobContract.Batch) QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    }
    // Runs when the window is already hidden and the wisdom is not yet written, so a test can look
    // at exactly this moment.
    if (TestShutdownHook) TestShutdownHook();
    // A wisdom file that cannot be written only costs planning time next run.
    // Nothing is measured on the way out: the user or the partner waits for
    // the process's end, and measuring what the run estimated takes seconds.
    // The file keeps the plans measured while the run needed them (the
    // diffraction model's); the others stay estimated in every run, so that a
    // later job computes with the same plans, and the same bits, as the first.
    try {
      ExportFFTWWisdom(WisdomFilePath(true), false);
    } catch (const std::exception&) {
    }
  }
  QMainWindow::closeEvent(event);
}

// Watches resize events only and does not consume them: every event goes on to the base class. The
// star images are redrawn at once, while the result views are only marked and wait for tmResize.
bool TMainForm::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Resize && watched == GridCoefficients->viewport()) {
    FitCoefficientColumns();
  } else if (event->type() == QEvent::Resize) {
    if (watched == ImageIntra || watched == ImageExtra) {
      // The same condition as in cbZarovnatChange, so resizing keeps the kind of picture already
      // shown: the registered crops when registration is on and they match, otherwise the loaded
      // image.
      const bool crops = cbZarovnat->isChecked() && Pair.RegisteredCropsMatch();
      if (watched == ImageIntra && (crops || HasIntraImage()))
        ShowGreyImage(crops ? Pair.IntraCrop : Pair.IntraImage, ImageIntra);
      if (watched == ImageExtra && (crops || HasExtraImage()))
        ShowGreyImage(crops ? Pair.ExtraCrop : Pair.ExtraImage, ImageExtra);
    } else if (HasResult) {
      // The numbers are the bits that ResizeTimerTimer reads: 0 for the wavefront, 1 for the
      // interferogram, 2 for the profile.
      if (watched == ImageWavefront) MarkViewForRedraw(0);
      if (watched == ImageInterferogram) MarkViewForRedraw(1);
      if (watched == ImageWavefrontProfile) MarkViewForRedraw(2);
    }
  }
  return QMainWindow::eventFilter(watched, event);
}

// Goes through the same settings structure as a saved set instead of parsing the edits itself, so
// the window and the pair read an input by the same rules. The names of fields with a value
// warning go along. The caller may use the parameters only when the result is true.
bool TMainForm::ReadInstrumentParams(TInstrumentParams& instrument, int& defocusSign, std::string& errorText) const {
  TRoddierSetSettings settings;
  CollectSetSettings(settings);
  return ReadPairInstrument(settings, SetValueFallbackFields(), instrument, defocusSign, errorText);
}

// Fields are identified by object name, so renaming a control changes what is returned here.
// Warnings that belong to no control are left out.
std::vector<std::string> TMainForm::SetValueFallbackFields() const {
  std::vector<std::string> names;
  for (const TSetValueWarning& w : SetValueWarnings)
    if (w.Field) names.push_back(w.Field->objectName().toStdString());
  return names;
}

void TMainForm::SyncPairSettings() {
  CollectSetSettings(Pair.Settings);
  Pair.FallbackFields = SetValueFallbackFields();
}

// The way back from the pair to the window, for the two values shown below only; the other inputs
// are left as they are.
void TMainForm::ShowPairSettings() {
  // Writes only a text that differs: setText would otherwise move the cursor to the end and drop
  // the field's undo history for no change.
  const auto show = [](QLineEdit* edit, const std::string& text) {
    if (edit && edit->text().toStdString() != text) edit->setText(QString::fromStdString(text));
  };
  show(edDiskDiameterPx, Pair.Settings.Instrument.DiscDiameterPx);
  show(edDefocusMm, Pair.Settings.Instrument.DefocusMm);
}

// An aperture of 200 mm and a focal length of 1000 mm give f/5.000; a 3.76 um pixel with binning 2
// gives 7.520 um. The division is reached only after the inputs were accepted. The error text is
// dropped, because incomplete input is normal while the user types.
void TMainForm::UpdateDerivedValues() {
  TInstrumentParams ins;
  int sign = 1;
  std::string err;
  if (ReadInstrumentParams(ins, sign, err))
    LabelInstrumentInfo->setText(QString::fromStdString(
        Fmt("Derived values: f/%.3f, effective pixel %.3f um, wavelength %.1f nm.", ins.FocalLengthMm / ins.ApertureMm,
            ins.PixelSizeUm * ins.Binning, ins.WavelengthNm)));
  else
    LabelInstrumentInfo->setText("Derived values: enter valid instrument parameters.");
}

// Reads the controls anew on each call, so the result follows the window as it stands now and not
// the copy in Pair.Settings.
void TMainForm::CollectSolverSettings(TSolverSettings& settings) const {
  TRoddierSetSettings st;
  CollectSetSettings(st);
  PairSolverSettings(st, settings);
}

void TMainForm::ReadAdvancedOptionControls(TAdvancedOptions& options) const {
  TRoddierSetSettings st;
  CollectSetSettings(st);
  PairAdvancedOptionChoices(st, options);
}

std::string TMainForm::CheckPairReady() const {
  // The registration switch as the window shows it now.
  return Pair.CheckPairReady(cbZarovnat && cbZarovnat->isChecked());
}

// Empties the data first and the views after it, and calls UpdateActionStates last, because that
// derives the enabled commands and file names from the emptied pair. The instrument and solver
// inputs keep their values. It serves both the start and "New calculation".
void TMainForm::ResetWindowState() {
  ClearZernikeBasisCache();
  // NaN cannot be mistaken for the omega of an earlier result. It compares unequal even to itself,
  // so it has to be tested with isnan.
  ResultSorOmega = std::numeric_limits<double>::quiet_NaN();
  Pair.ClearPair();
  Result = TWavefrontResult{};
  PairGeometry = TPairGeometry{};
  HasResult = false;
  Shown.Clear();
  ShownReliabilityText.clear();
  ResultNotes.clear();
  ResultWarning.clear();
  if (ResultsController) ResultsController->Clear();
  ImageIntra->ClearPicture();
  ImageExtra->ClearPicture();
  // The marks and the waiting timer go together; a resize noted before the reset must not redraw
  // anything afterwards.
  RedrawFlags = 0;
  tmResize->stop();
  ImageWavefront->ClearPicture();
  ImageInterferogram->ClearPicture();
  ImageWavefrontProfile->ClearPicture();
  GridCoefficients->clear();
  // Five columns and two rows: row 0 holds the headings, and row 1 stays blank as a placeholder
  // until there are coefficients.
  GridCoefficients->SetSize(5, 2);
  const char* heads[5] = {"Use", "n", "m", "Aberration / annular Zernike mode", "Coefficient [nm]"};
  for (int c = 0; c < 5; ++c) {
    GridCoefficients->SetCell(c, 0, heads[c]);
    GridCoefficients->SetCell(c, 1, "");
  }
  // Comes after the headings, because the column widths are measured from the texts in the cells.
  FitCoefficientColumns();
  lblShift->setText("Extra-image shift: -");
  lblCorrelation->setText("Correlation: -");
  LabelResultRMS->setText("RMS of selected modes: -");
  LabelResultPV->setText("PV of selected modes: -");
  LabelStrehl->setText("Strehl ratio (SR): -");
  LabelResultScale->setText("Black: outside mask; blue: negative OPD; red: positive OPD");
  LabelFiniteDistanceInfo->setText("Artificial-star correction: disabled.");
  ShowAdviceText("");
  SetStatus("Load the intra-focal image first, then load the extra-focal image.");
  actReport->setEnabled(false);  // the toolbar button follows its action
  UpdateActionStates();
}

// Derives the enabled state of the image commands and the two file names from the pair. It must be
// called after each change to the images, the crops or the registration switch, since nothing here
// watches them.
void TMainForm::UpdateActionStates() {
  // The extra-focal image can be loaded only after the intra-focal one, the order the status line
  // asks for after a reset.
  actLoadExtra->setEnabled(HasIntraImage());
  actRegister->setEnabled(HasIntraImage() && HasExtraImage());
  // With registration on, the pair's own check decides. With it off the raw images are used
  // directly and must agree in size: 300 x 300 with 320 x 300 leaves the command disabled.
  if (cbZarovnat->isChecked())
    actCalculateWavefront->setEnabled(PairReady());
  else
    actCalculateWavefront->setEnabled(HasIntraImage() && HasExtraImage() &&
                                      Pair.IntraImage.Width() == Pair.ExtraImage.Width() &&
                                      Pair.IntraImage.Height() == Pair.ExtraImage.Height());
  lblIntraFile->setText(Pair.IntraPath.empty() ? QString("not loaded")
                                               : QString::fromStdString(ExtractFileName(Pair.IntraPath)));
  lblExtraFile->setText(Pair.ExtraPath.empty() ? QString("not loaded")
                                               : QString::fromStdString(ExtractFileName(Pair.ExtraPath)));
  // Has to follow the change of actRegister above, because a tool button takes over the enabled
  // state of its default action. The button also needs the registration switch, so with the box
  // unticked the menu entry can be enabled while the button is not.
  ToolButtonRegister->setEnabled(cbZarovnat->isChecked() && HasIntraImage() && HasExtraImage());
}

void TMainForm::SetStatus(const std::string& text) { StatusBar1->SetSimpleText(text); }
std::string TMainForm::StatusText() const { return StatusBar1->SimpleText(); }

void TMainForm::actClearExecute() {
  ResetWindowState();
  PageControl->setCurrentWidget(TabInstrument);
}

// Leaves through close(), so that closeEvent still does its shutdown work; quitting the
// application directly could pass it by.
void TMainForm::actExitExecute() { close(); }

// The reverse of the mapping in FormCreate: item 0 turns both switches off, 1 turns on fold alone,
// 2 turns on fold and robust. The two mappings have to be changed together.
void TMainForm::rgSorEdgeClick() {
  const int i = rgSorEdge->ItemIndex();
  SetSOREdgeFold(i != 0);
  SetSOREdgeRobust(i == 2);
}

// The item index and the requested value run in opposite directions: item 1 requests 0, any other
// requests 1. The request is stored before the status is refreshed, because the warning in
// RefreshGpuStatus depends on it.
void TMainForm::rgGpuPrecisionClick(bool fromControl) {
  SetRequestedGpuPrecision(rgGpuPrecision->ItemIndex() == 1 ? 0 : 1);
  if (fromControl && isVisible() && pgSettings->isVisible()) RefreshGpuStatus();
}

// While the settings are folded away the page is left alone, so opening them later shows the page
// that was current before.
void TMainForm::rbModeClick() {
  // The mode decides which settings page matters; the road itself is chosen
  // when the calculation runs.
  if (pgSettings->isVisible()) pgSettings->setCurrentIndex(rbMode->ItemIndex() == 1 ? 1 : 0);
}

// Names the environment variables that are in force, so that a mode differing from the radio group
// can be explained. RODDIER_GPU_PRECISION is named when it is set at all, RODDIER_FORCE_CPU only
// when it is 1.
void TMainForm::RefreshGpuStatus() {
  std::string text = ComputeModeText();
  if (EnvIsSet("RODDIER_GPU_PRECISION")) text += " (RODDIER_GPU_PRECISION)";
  if (EnvIsOne("RODDIER_FORCE_CPU")) text += " (RODDIER_FORCE_CPU)";
  lbGpuUsed->setText(QString::fromStdString(text));
  lbGpuWarning->setVisible(GpuLacksRequestedFP64());
}

// Switching the correction off only disables the distance field; the number in it stays and is
// there again when the box is ticked.
void TMainForm::cbCompensateStarChange() {
  const bool on = cbCompensateStar->isChecked();
  LabelArtificialStarDistance->setEnabled(on);
  edArtificialStarDistanceM->setEnabled(on);
  LabelFiniteDistanceInfo->setText(on ? "Artificial-star correction: enabled."
                                      : "Artificial-star correction: disabled.");
}

// The crops are not discarded when the box is unticked, so ticking it again brings them back
// without a new registration, as long as they still match.
void TMainForm::cbZarovnatChange() {
  if (cbZarovnat->isChecked() && Pair.RegisteredCropsMatch()) {
    ShowGreyImage(Pair.IntraCrop, ImageIntra);
    ShowGreyImage(Pair.ExtraCrop, ImageExtra);
  } else {
    if (HasIntraImage()) ShowGreyImage(Pair.IntraImage, ImageIntra);
    if (HasExtraImage()) ShowGreyImage(Pair.ExtraImage, ImageExtra);
  }
  UpdateActionStates();
}

// The warning is meant for a user's own click; it stays away while a set is being applied or a job
// is active. Crops made with the former rotation no longer fit, so even a single one is discarded
// and the loaded images are shown again. The actions are updated last, when the crops are gone.
void TMainForm::cbRotateExtra180Change() {
  if (!cbRotateExtra180->isChecked() && !ApplyingSet && !JobContract.Active)
    KelvoJobMessage("Warning - image rotation disabled",
                    "Keeping this option enabled is recommended for correct pupil-function calculation.",
                    TMsgDlgType::mtWarning);
  if (!Pair.IntraCrop.Empty() || !Pair.ExtraCrop.Empty()) {
    ClearRegistration("The EXTRA rotation was changed; the registration was discarded. Run registration again.");
    if (HasIntraImage()) ShowGreyImage(Pair.IntraImage, ImageIntra);
    if (HasExtraImage()) ShowGreyImage(Pair.ExtraImage, ImageExtra);
  }
  UpdateActionStates();
}

// Marks add up until the timer fires: bits 0 and 2 make RedrawFlags 5. Each mark restarts the
// wait, and without a timer the redraw happens at once.
void TMainForm::MarkViewForRedraw(int bit) {
  RedrawFlags |= 1 << bit;
  if (!tmResize) {
    ResizeTimerTimer();
    return;
  }
  tmResize->stop();
  tmResize->start();
}

void TMainForm::ResizeTimerTimer() {
  tmResize->stop();
  // While a run holds the window the views wait for its end: its worker is
  // busy, and a finished calculation redraws them anyway.
  if ((PairRun && PairRun->Running()) || (ViewRun && ViewRun->Running())) {
    // The marks are kept and the timer starts again, so this looks every 75 ms whether the run has
    // ended.
    if (RedrawFlags != 0) tmResize->start();
    return;
  }
  // The marks are taken and cleared before the drawing, so a resize that arrives while drawing
  // sets new ones that are not lost.
  const int flags = RedrawFlags;
  RedrawFlags = 0;
  if (!HasResult) return;
  try {
    // Map and interferogram share one call, the profile has its own. For flags 5, 5 & 3 is 1, so
    // the first call redraws the map without the interferogram, and 5 & 4 then redraws the
    // profile.
    if (flags & 3) RedrawResultViews((flags & 1) != 0, false, (flags & 2) != 0);
    if (flags & 4) ShowWavefrontProfile();
  } catch (const std::exception& e) {
    // The error ends in the status line, because an exception must not leave a handler that Qt's
    // event loop has called.
    SetStatus(ErrorMessageOf(e));
  }
}

void TMainForm::mnHelpClick() {
  const std::string path = UserGuidePath("Skelvane");
  // Checked before a viewer is tried, so that a missing file is not reported as a missing PDF
  // program.
  if (!FileExists(path)) {
    KelvoMessageBox("User guide", "User guide not found:\n" + path, TMsgDlgType::mtError, mbOK);
    return;
  }
  if (OpenDocumentWithViewer(path)) return;
  // No viewer: say where the guide is, so that it can be opened by hand.
  if (KelvoMessageBox("User guide",
                      "No program for PDF files opened the user guide. It is here:\n" + path +
                          "\n\nCopy this path to the clipboard?",
                      TMsgDlgType::mtInformation, mbYes | mbNo) == mrYes)
    QGuiApplication::clipboard()->setText(QString::fromStdString(path));
}

// Compares captions without "&" and outer blanks, but otherwise exactly: "&File" is found as
// "File", while an entry ending in "..." needs the dots too. The search covers submenus, so
// "Export" counts as a menu of its own. Disabled entries are found as well.
bool TMainForm::MenuCommandExists(const std::string& menu, const std::string& item) const {
  auto plain = [](const QString& t) {
    QString s = t;
    s.remove('&');
    return s.trimmed().toStdString();
  };
  for (QMenu* m : menuBar()->findChildren<QMenu*>())
    if (plain(m->title()) == menu)
      for (QAction* a : m->actions())
        if (plain(a->text()) == item) return true;
  return false;
}

// Offers the current inputs to the calculator and takes over its two results when it is accepted.
// A test hook can stand in for the dialog's exec, with the same return value deciding what
// follows.
void TMainForm::mnCalcDefocusClick() {
  TDefocusCalculatorForm calculator(this);
  calculator.SetInstrument(EditFloat(edApertureMm, 0), EditFloat(edFocalLengthMm, 0), EditFloat(edPixelSizeUm, 0),
                           EditFloat(edBinning, 0), EditFloat(edWavelengthNm, 0));
  if ((TestDefocusCalculatorHook ? TestDefocusCalculatorHook(calculator) : calculator.exec()) != QDialog::Accepted)
    return;
  // Both values are formatted as they will be written and compared as texts with the fields. A
  // field holding "3" differs from "3.00000", so the question is asked although the numbers are
  // equal.
  const std::string defocusText = FormatFloat("0.00000", calculator.ResultDefocusMm);
  const std::string discText = FormatFloat("0.0", calculator.ResultDiscPx);
  // The values of a loaded pair are its measurement: replaced only when the user says so.
  if ((HasIntraImage() || HasExtraImage()) &&
      (Trim(edDefocusMm->text().toStdString()) != defocusText ||
       Trim(edDiskDiameterPx->text().toStdString()) != discText) &&
      KelvoMessageBox("Optimal defocus",
                      "A pair is loaded. Replace its one-sided defocus " + Trim(edDefocusMm->text().toStdString()) +
                          " mm and disc diameter " + Trim(edDiskDiameterPx->text().toStdString()) + " px by " +
                          defocusText + " mm and " + discText + " px?",
                      TMsgDlgType::mtConfirmation, mbYes | mbNo) != mrYes) {
    // Refusing leaves both fields as they were; defocus and disc diameter belong together and are
    // replaced together or not at all.
    SetStatus("The optimal defocus was not transferred; the loaded pair keeps its values.");
    return;
  }
  edDefocusMm->setText(QString::fromStdString(FormatFloat("0.00000", calculator.ResultDefocusMm)));
  edDiskDiameterPx->setText(QString::fromStdString(FormatFloat("0.0", calculator.ResultDiscPx)));
  // Read back from the field after writing, so the remembered text is exactly the one the field
  // holds.
  Pair.AutoDiscText = edDiskDiameterPx->text().toStdString();
  SetStatus("The optimal defocus was transferred to the instrument parameters.");
  UpdateDerivedValues();
}

// Created on first use and kept with the window as its parent, so later calls show the same dialog
// again.
void TMainForm::ShowAboutBox() {
  if (!AboutBox) AboutBox = new TAbout(this);
  AboutBox->exec();
}

// Nothing is touched when the dialog is dismissed or reports no change, which spares a reload of
// the images.
void TMainForm::FrameCalibrationClick() {
  bool changed = false;
  if (!ShowFrameCalibrationDialog(changed, this) || !changed) return;
  if (cbPhotometricCalibration->isChecked()) {
    // The box is ticked but no calibration is active any more: it is unticked and the calibration
    // switched off before the reload, so that the images are read again without it.
    if (!FrameCalibrationActive()) {
      SetCalibrationCheckSilently(cbPhotometricCalibration, false);
      SetFrameCalibrationEnabled(false);
    }
    if (HasIntraImage() || HasExtraImage()) ReloadImages();
  } else if (FrameCalibrationActive()) {
    SetStatus("Calibration frames set. Tick \"Photometric calibration\" to calibrate the images.");
  }
}

// When HandleCalibrationCheckClick returns false the click has no further effect. Otherwise the
// new state is set before the reload, because the images have to be read again under it.
void TMainForm::cbPhotometricCalibrationClick() {
  if (!HandleCalibrationCheckClick(cbPhotometricCalibration)) return;
  SetFrameCalibrationEnabled(cbPhotometricCalibration->isChecked());
  if (HasIntraImage() || HasExtraImage()) ReloadImages();
}

// The limits in the two Zernike hints come from the constants and follow them. The other ranges
// and all defaults are plain text and have to be changed here when the program's values change.
void TMainForm::SetInputHints() {
  const std::pair<QWidget*, std::string> hints[] = {
      {edApertureMm, "Clear aperture of the telescope [mm] (diameter of the entrance pupil)."},
      {edFocalLengthMm, "Effective focal length [mm] at the camera, including a Barlow lens, reducer or corrector."},
      {edCentralObstructionPct,
       "Diameter of the central obstruction (secondary mirror and its holder) in % of the aperture diameter; 0 for a "
       "refractor."},
      {edPixelSizeUm, "Physical pixel size of the camera sensor [um] (without binning)."},
      {edBinning, "Binning used for the images (1 = none, 2 = 2x2, ...); the effective pixel is pixel size x binning."},
      {edWavelengthNm,
       "Wavelength of the test light [nm]: centre of the filter used (e.g. 550 green); for white light an effective "
       "value of about 555 nm. The results in nm and the Strehl ratio depend on it."},
      {edDiskDiameterPx,
       "Outer diameter of the defocused disc [px] in the images.\r\n0 = measured automatically during registration "
       "(both discs); Tools -> Measure intra-disc diameter measures it by hand. Together with the defocus it sets the "
       "scale of the reconstruction."},
      {edDefocusMm,
       "Distance of each image from the focus [mm] (one side; INTRA and EXTRA at the same distance).\r\n0 = unknown: "
       "derived from the disc diameter, aperture and focal length.\r\nTools -> Optimal defocus calculates a suitable "
       "value."},
      {cbDefocusSign,
       "Sign of the reconstructed optical path difference. +1 for the usual set-up; -1 inverts the map (e.g. when the "
       "INTRA and EXTRA images were swapped)."},
      {edArtificialStarDistanceM,
       "Distance of the artificial star from the telescope [m]. The spherical aberration caused by the finite distance "
       "is subtracted (not in autocollimation)."},
      {edZernikeOrder1,
       Fmt("Highest radial order of the fitted Zernike polynomials (%d to %d, default 8); the same value as Maximum "
           "Zernike order on page 3.",
           kMinZernikeOrder, kMaxZernikeOrder)},
      {edZernikeOrder,
       Fmt("Highest radial order of the fitted Zernike polynomials (%d to %d, default 8). Higher orders show zones and "
           "the turned edge but are more sensitive to noise.",
           kMinZernikeOrder, kMaxZernikeOrder)},
      {edIterations,
       "Number of SOR iterations of the TIE solution (100 to 30000, default 2500; enough also for discs of 400 px). "
       "With a stop tolerance it is the maximum."},
      {edSORTolerance,
       "Stop the SOR early when the relative RMS change of one sweep falls below this value (checked every 25 "
       "iterations).\r\n0 = fixed number of iterations (default); suggested 1E-6."},
      {edIterations_Adv, "Number of passes of the DM coefficient search (default 3, at most 10)."},
      {edIniStep, "Initial step of the Zernike coefficients in the DM search [nm] (default 1.0)."},
      {edMinStep, "Smallest step of the DM search [nm]: the search stops when the step falls below it (default 0.5)."},
      {edGridSize,
       "FFT grid of the diffraction model [px]: 0 = automatic (see Auto grid, typically 2048); a power of 2 up to "
       "4096. Larger = more precise, slower."},
      {edMaxShift, "Largest shift between the INTRA and EXTRA disc searched by the registration [px] (0 to 250)."},
      {edSubPixel, "Step of the sub-pixel refinement of the registration [px] (0.02 to 1; smaller = finer, slower)."},
  };
  for (const auto& h : hints) SetControlHint(h.first, std::string(h.second));
}

// Fits the narrow columns to their texts and gives the rest of the width to the name column. It is
// called from the viewport's resize event and can itself cause another one, so each width is set
// only when it differs; that lets the sequence come to rest. A grid without exactly five columns
// is left alone.
void TMainForm::FitCoefficientColumns() {
  TStringGrid* g = GridCoefficients;
  if (!g || g->columnCount() != 5) return;
  // Use, n, m and the coefficient exactly as wide as their texts.
  for (int c : {0, 1, 2, 4})
    if (const int m = MeasureGridColumn(g, c); m > 0 && g->columnWidth(c) != m) g->setColumnWidth(c, m);
  const int nameMin = QFontMetrics(g->font()).horizontalAdvance("Aberration") + Scale96(12);
  // The grid never gets narrower than its fixed columns and a short name column.
  int fixed = nameMin;
  for (int c : {0, 1, 2, 4}) fixed += g->columnWidth(c);
  // The scroll bar is counted even while hidden, so its appearance does not squeeze the name
  // column. For example, columns of 210 px in total, a name minimum of 80, a frame of 1 and a bar
  // of 17 give 210 + 80 + 2 + 2 + 17 = 311.
  const int wanted = fixed + 2 + 2 * g->frameWidth() + g->verticalScrollBar()->sizeHint().width();
  if (g->minimumWidth() != wanted) g->setMinimumWidth(wanted);
  StretchGridColumn(g, 3, nameMin);
}

// An unattended run for RODDIER_TEST_GUI: fills in sample values, takes a picture of the main
// window and of each dialog, writes the reports and closes the program.
void TMainForm::TestGuiTimerTimer() {
  tmTestGui->stop();
  // Sample values for an f/5 telescope; the line of derived values follows them through
  // textChanged before the first picture is taken.
  const std::pair<QLineEdit*, const char*> demo[] = {
      {edApertureMm, "200"},     {edFocalLengthMm, "1000"},      {edPixelSizeUm, "3.76"}, {edWavelengthNm, "550"},
      {edDiskDiameterPx, "200"}, {edCentralObstructionPct, "0"}, {edDefocusMm, "3"}};
  for (const auto& d : demo) d.first->setText(d.second);
  auto driver = std::make_unique<TGuiSnapshotDriver>(EnvString("RODDIER_TEST_GUI"));
  driver->SetMainForm(this);
  // Clicks the button instead of showing the pages directly, so that its caption and the GPU
  // status are brought up to date as well.
  if (!pgSettings->isVisible()) btSettings->click();
  driver->SnapshotForm(this, "Main");
  driver->SnapshotHint(edDefocusMm, "HintMain_edDefocusMm");
  // The four analysis windows, each opened through its own menu handler.
  driver->CaptureDialog([this] { MultiFrameClick(); }, "MultiFrame");
  driver->CaptureDialog([this] { FullFrameClick(); }, "FullFrame");
  driver->CaptureDialog([this] { RunMultiPlaneWindow(std::string()); }, "MultiPlane");
  // The dialog is a local of the lambda, so it is gone before the next capture begins.
  driver->CaptureDialog(
      [this] {
        TChromaticForm chromatic(this);
        chromatic.exec();
      },
      "Chromatic");
  driver->CaptureDialog(
      [this] {
        TDefocusCalculatorForm calculator(this);
        calculator.exec();
      },
      "DefocusCalculator");
  driver->CaptureDialog(
      [this] {
        // A synthetic disc to measure: level 1000 on a background of 10, centred at (150, 150).
        // The limit 9999 lies just below 100 squared, so on the middle row x runs from 51 to 249,
        // which is 199 px and fits the diameter of 200 passed below.
        TDoubleImage disc(300, 300);
        for (int y = 0; y < 300; ++y)
          for (int x = 0; x < 300; ++x) disc[y][x] = (x - 150) * (x - 150) + (y - 150) * (y - 150) <= 9999 ? 1000 : 10;
        double diameter = 0, cx = 0, cy = 0;
        MeasureDiscManually(this, disc, 200, diameter, cx, cy);
      },
      "ManualDisc");
  driver->CaptureDialog([this] { ShowAboutBox(); }, "About");
  driver->CaptureDialog(
      [this] {
        bool changed = false;
        ShowFrameCalibrationDialog(changed, this);
      },
      "FrameCalibration");
  try {
    // A report that cannot be written shows its error in the status line, and the run still goes
    // on to close the window.
    driver->SaveReports();
  } catch (const std::exception& e) {
    SetStatus(e.what());
  }
  // The driver was given this window, so it is destroyed before the window closes.
  driver.reset();
  close();
}
