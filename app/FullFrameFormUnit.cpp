// The full-frame window (see FullFrameFormUnit.h).
#include "app/FullFrameFormUnit.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <optional>
#include <utility>

#include "analyses/MultiPlaneWorker.h"
#include "app/FrameCalibrationFormUnit.h"
#include "app/GuiLayout.h"
#include "app/KelvoMessages.h"
#include "app/KelvoWidgets.h"
#include "app/RunWorker.h"
#include "imaging/ConfigPaths.h"
#include "imaging/DialogFolders.h"
#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"
#include "presentation/ImageControl.h"
#include "presentation/InterferogramUnit.h"
#include "presentation/ResultsUnit.h"
#include "presentation/StarDisplay.h"

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

QLabel* NamedLabel(const char* name, const char* text) {
  auto* l = new QLabel(text);
  l->setObjectName(name);
  return l;
}

QLineEdit* NamedEdit(const char* name, const char* text, int width) {
  auto* e = new QLineEdit(text);
  e->setObjectName(name);
  e->setFixedWidth(Scale96(width));
  return e;
}

// Grids built here are read-only for typing: NoEditTriggers keeps cells from opening an editor.
// Changes reach a grid through FillGrid, and the star choice through Enter or a double click on
// StarGrid.
TStringGrid* NamedGrid(const char* name) {
  auto* g = new TStringGrid;
  g->setObjectName(name);
  g->setSelectionBehavior(QAbstractItemView::SelectRows);
  g->setEditTriggers(QAbstractItemView::NoEditTriggers);
  g->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
  return g;
}

// With stretch off, the control relies on being handed a picture already drawn for its client
// size, which is why the drawing methods below ask for ClientWidth and ClientHeight first. The
// minimum size keeps a splitter or a small window from squeezing the image away.
TImageControl* NamedImage(const char* name, bool stretch) {
  auto* i = new TImageControl;
  i->setObjectName(name);
  i->SetStretch(stretch);
  i->SetProportional(stretch);
  i->SetCenter(true);
  i->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  i->setMinimumSize(Scale96(60), Scale96(60));
  return i;
}

// A page of two parts side by side, or one above the other.
QWidget* TwoPartPage(QTabWidget* pages, const char* name, const char* title, QWidget* first, int firstStretch,
                     QWidget* second, int secondStretch, bool vertical) {
  auto* page = new QWidget;
  page->setObjectName(name);
  // The cast gives both branches of the conditional one type; QVBoxLayout* and QHBoxLayout* have
  // no common type by themselves. Building the layout on the page also makes the page the parent
  // of both parts, so they are deleted with it.
  QBoxLayout* layout = vertical ? static_cast<QBoxLayout*>(new QVBoxLayout(page)) : new QHBoxLayout(page);
  layout->addWidget(first, firstStretch);
  layout->addWidget(second, secondStretch);
  pages->addTab(page, title);
  return page;
}

// The number returned is the index into the names and grids arrays of SaveGridAsCsv, so the two
// orders must be changed together. The -1 for a foreign object is refused there by its range
// check.
int TableOfGrid(const QObject* grid, const TFullFrameForm& f) {
  if (grid == f.StarGrid) return 0;
  if (grid == f.ResultsGrid) return 1;
  if (grid == f.StarResultsGrid) return 2;
  if (grid == f.FieldAberrationGrid) return 3;
  return -1;
}

}  // namespace

// Handlers called by Qt must not let an exception escape into the event loop, so the window's
// commands pass through here and a failure ends as a message box. Only exceptions derived from
// std::exception are turned into a message.
void RunFullFrameAction(QWidget* owner, const std::function<void()>& action) {
  (void)owner;
  try {
    action();
  } catch (const std::exception& e) {
    KelvoMessageBox("FullFrame", ErrorMessageOf(e), TMsgDlgType::mtError, mbOK);
  }
}

// Builds the controls from top to bottom, then the helpers (picture menu, timers, event filters,
// signal connections), then the session callbacks and the run worker, and finally draws the still
// empty session. Widgets get their owner when they are put into a layout, tab or splitter, so
// there is no delete for them here.
TFullFrameForm::TFullFrameForm(QWidget* owner, const TInstrumentParams& instrument, double obstructionRatio,
                               int defocusSign, const TMultiFrameOptions& options)
    : QDialog(owner), Session(instrument, obstructionRatio, defocusSign, options) {
  setObjectName("FullFrameForm");
  setWindowTitle("FullFrame - field star analysis");
  auto* root = new QVBoxLayout(this);

  // --- top: buttons, parameters, star map
  auto* top = new QWidget;
  top->setObjectName("PanelTop");
  auto* topLayout = new QHBoxLayout(top);
  topLayout->setContentsMargins(0, 0, 0, 0);
  auto* buttons = new QGridLayout;
  btnClear = new QPushButton("CLEAR IMG ...");
  btnClear->setObjectName("btnClear");
  cbPhotometricCalibration = new QCheckBox("Photometric calibration");
  cbPhotometricCalibration->setObjectName("cbPhotometricCalibration");
  btnLoadIntra = new QPushButton("Load INTRA...");
  btnLoadIntra->setObjectName("btnLoadIntra");
  btnLoadExtra = new QPushButton("Load EXTRA...");
  btnLoadExtra->setObjectName("btnLoadExtra");
  btnDetect = new QPushButton("Detect and match");
  btnDetect->setObjectName("btnDetect");
  btnAnalyze = new QPushButton("Analyze selected");
  btnAnalyze->setObjectName("btnAnalyze");
  buttons->addWidget(btnClear, 0, 0);
  buttons->addWidget(cbPhotometricCalibration, 0, 1);
  buttons->addWidget(btnLoadIntra, 1, 0);
  buttons->addWidget(btnLoadExtra, 1, 1);
  buttons->addWidget(btnDetect, 2, 0);
  buttons->addWidget(btnAnalyze, 2, 1);
  topLayout->addLayout(buttons);

  rbModel = new TRadioGroup("Model", {"SOR", "DM"}, 2);
  rbModel->setObjectName("rbModel");
  // The radio group starts from the session's default, while the edits below start from literal
  // texts. The session learns those texts when SettingsFromControls runs, which detecting,
  // analyzing and saving the settings do first.
  rbModel->SetItemIndex(Session.Settings.Model);
  topLayout->addWidget(rbModel, 0, Qt::AlignTop);

  auto* params = new QGridLayout;
  edMaxStars = NamedEdit("edMaxStars", "10", 56);
  edThreshold = NamedEdit("edThreshold", "5.0", 56);
  edMatchTolerance = NamedEdit("edMatchTolerance", "35", 56);
  edSeparation = NamedEdit("edSeparation", "1.35", 56);
  params->addWidget(NamedLabel("LabelInfo", "Number of stars: "), 0, 0);
  params->addWidget(edMaxStars, 0, 1);
  params->addWidget(NamedLabel("LabelInfo1", "Threshold sigma:  "), 1, 0);
  params->addWidget(edThreshold, 1, 1);
  params->addWidget(NamedLabel("LabelInfo3", "Match tol. px:"), 0, 2);
  params->addWidget(edMatchTolerance, 0, 3);
  params->addWidget(NamedLabel("LabelInfo2", "Min star separation:"), 1, 2);
  params->addWidget(edSeparation, 1, 3);
  params->addWidget(NamedLabel("lblPreselectDirection", "Preselect direction:"), 2, 0);
  cbPreselectDirection = new QComboBox;
  cbPreselectDirection->setObjectName("cbPreselectDirection");
  // The position in the list is stored as Settings.Preselect without translation, so the entries
  // have to be added in the order of the direction numbers.
  for (int i = 0; i < kPreselectDirectionCount; ++i) cbPreselectDirection->addItem(Q(PreselectDirectionName(i)));
  cbPreselectDirection->setCurrentIndex(0);
  params->addWidget(cbPreselectDirection, 2, 1, 1, 3);
  topLayout->addLayout(params);
  topLayout->addStretch(1);
  ImageMap = NamedImage("ImageMap", true);
  ImageMap->setFixedSize(Scale96(200), Scale96(120));
  topLayout->addWidget(ImageMap);
  root->addWidget(top);

  // --- pages
  pgResults = new QTabWidget;
  pgResults->setObjectName("pgResults");
  ImageField = NamedImage("ImageField", false);
  StarGrid = NamedGrid("StarGrid");
  TabSelection = TwoPartPage(pgResults, "TabSelection", "Selection", ImageField, 3, StarGrid, 2, false);
  ImageProfile = NamedImage("ImageProfile", false);
  ResultsGrid = NamedGrid("ResultsGrid");
  TabResults = TwoPartPage(pgResults, "TabResults", "Field results", ImageProfile, 1, ResultsGrid, 1, true);

  TabStarResults = new QWidget;
  TabStarResults->setObjectName("TabStarResults");
  auto* starPage = new QHBoxLayout(TabStarResults);
  SplitterStarResultsMain = new QSplitter(Qt::Horizontal);
  SplitterStarResultsMain->setObjectName("SplitterStarResultsMain");
  auto* left = new QWidget;
  left->setObjectName("PanelStarResultsLeft");
  auto* leftLayout = new QVBoxLayout(left);
  leftLayout->setContentsMargins(0, 0, 0, 0);
  StarResultsGrid = NamedGrid("StarResultsGrid");
  leftLayout->addWidget(StarResultsGrid);
  auto* right = new QWidget;
  right->setObjectName("PanelStarResultsRight");
  auto* rightLayout = new QVBoxLayout(right);
  auto* stats = new QWidget;
  stats->setObjectName("PanelStarStats");
  auto* statsLayout = new QGridLayout(stats);
  LabelStarTitle = NamedLabel("LabelStarTitle", "Selected field star: none");
  QFont bold = LabelStarTitle->font();
  bold.setBold(true);
  LabelStarTitle->setFont(bold);
  LabelStarRMS = NamedLabel("LabelStarRMS", "");
  LabelStarPV = NamedLabel("LabelStarPV", "");
  LabelStarStrehl = NamedLabel("LabelStarStrehl", "");
  LabelStarField = NamedLabel("LabelStarField", "");
  LabelStarMTF = NamedLabel("LabelStarMTF", "");
  statsLayout->addWidget(LabelStarTitle, 0, 0, 1, 2);
  statsLayout->addWidget(LabelStarRMS, 1, 0);
  statsLayout->addWidget(LabelStarPV, 2, 0);
  statsLayout->addWidget(LabelStarStrehl, 3, 0);
  statsLayout->addWidget(LabelStarField, 4, 0);
  statsLayout->addWidget(LabelStarMTF, 5, 0);
  rightLayout->addWidget(stats);
  auto* images = new QWidget;
  images->setObjectName("PanelStarImagesTop");
  // The two star pictures are squares of one side, placed by hand on resizes.
  PanelStarImagesTop = images;
  LabelStarWavefront = NamedLabel("LabelStarWavefront", "Wavefront");
  LabelStarInterferogram = NamedLabel("LabelStarInterferogram", "Interferogram");
  ImageStarWavefront = NamedImage("ImageStarWavefront", false);
  ImageStarInterferogram = NamedImage("ImageStarInterferogram", false);
  // These four children are in no layout. They get only a parent here, and LayoutStarImages gives
  // them their places.
  for (QWidget* w : std::initializer_list<QWidget*>{LabelStarWavefront, LabelStarInterferogram, ImageStarWavefront,
                                                    ImageStarInterferogram})
    w->setParent(images);
  images->setMinimumSize(Scale96(160), Scale96(100));
  // The filter reports the panel's own resizes to eventFilter, which calls LayoutStarImages.
  // Without it the two pictures and their labels would keep their initial geometry.
  images->installEventFilter(this);
  rightLayout->addWidget(images, 1);
  SplitterStarResultsMain->addWidget(left);
  SplitterStarResultsMain->addWidget(right);
  SplitterStarResultsMain->setStretchFactor(0, 1);
  SplitterStarResultsMain->setStretchFactor(1, 1);
  starPage->addWidget(SplitterStarResultsMain);
  pgResults->addTab(TabStarResults, "Stars results");
  ImageFieldAberrations = NamedImage("ImageFieldAberrations", false);
  FieldAberrationGrid = NamedGrid("FieldAberrationGrid");
  TabFieldAberrations = TwoPartPage(pgResults, "TabFieldAberrations", "Coma and astigmatism", ImageFieldAberrations, 2,
                                    FieldAberrationGrid, 1, true);
  root->addWidget(pgResults, 1);

  // --- bottom: status, progress, close
  auto* bottom = new QWidget;
  bottom->setObjectName("PanelBottom");
  auto* bottomLayout = new QHBoxLayout(bottom);
  bottomLayout->setContentsMargins(0, 0, 0, 0);
  LabelStatus = NamedLabel("LabelStatus", "");
  LabelStatus->setWordWrap(true);
  LabelStatus->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  // Ignored makes the layout disregard the width the text would like, so a long status wraps
  // inside the space left over instead of widening the window.
  LabelStatus->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  ProgressStars = new QProgressBar;
  ProgressStars->setObjectName("ProgressStars");
  ProgressStars->setFixedWidth(Scale96(180));
  // The range must not be 0 to 0, because QProgressBar then shows a moving busy bar. ShowStarCount
  // keeps the same rule with its lower limit of 1.
  ProgressStars->setRange(0, 1);
  ProgressStars->setValue(0);
  ProgressStars->setFormat("%v / %m stars");
  btnClose = new QPushButton("Close");
  btnClose->setObjectName("btnClose");
  btnStop = new QPushButton("Stop");
  btnStop->setObjectName("btnStop");
  bottomLayout->addWidget(LabelStatus, 1);
  bottomLayout->addWidget(ProgressStars);
  bottomLayout->addWidget(btnStop);
  bottomLayout->addWidget(btnClose);
  root->addWidget(bottom);

  // The window fits a 1280 x 720 screen.
  resize(std::min(1240, Scale96(1240)), std::min(690, Scale96(690)));

  // Creation steps of the window.
  InitCalibrationCheckBox(cbPhotometricCalibration);
  // The box was ticked or left unticked by code, not by a click, so its handler has not run and
  // the session must be told the state here.
  Session.Calibrate = cbPhotometricCalibration->isChecked();
  pmImage = SetUpPictureMenu(this, ZoomSet, SaveImageDialog, "pmImage", "miImageFit", "miImageSave", "miImageSaveFull");
  // ImageField is left out on purpose of this loop: its clicks go through eventFilter to
  // ImageFieldClick, where the right button switches sides and Shift with the right button saves.
  for (TImageControl* c : {ImageMap, ImageProfile, ImageStarWavefront, ImageStarInterferogram, ImageFieldAberrations})
    ZoomSet.Add(c, 8, true);
  ZoomSet.OnDefaultName = [](std::string& prefix) { prefix = "fullframe"; };
  ZoomSet.OnStatus = [this](const std::string& text) { SetStatus(text); };
  ResultsGrid->setToolTip("Right click to save table as CSV");
  StarResultsGrid->setToolTip("Right click to save table as CSV");
  FieldAberrationGrid->setToolTip("Right click to save table as CSV");
  SetControlHint(ImageFieldAberrations,
                 std::string("Coma and astigmatism of every solved star at its place in the field. Directions are "
                             "counted from the image's +x axis clockwise (rows grow downwards); the field radius is "
                             "measured in units of the half diagonal (1 = a corner of the frame)."));
  StarGrid->setToolTip("Enter or double click: select / deselect the star for the analysis");
  SaveDialogExport.Filter = "CSV files|*.csv|PNG image|*.png|Bitmap image|*.bmp|JPEG image|*.jpg;*.jpeg|TIFF image|"
                            "*.tif;*.tiff|All files|*.*";
  SaveDialogExport.DefaultExt = "csv";
  SaveDialogExport.OverwritePrompt = true;

  SetControlHint(
      edMaxStars,
      std::string("Number of field stars selected automatically for the analysis along the preselection direction "
                  "(stars can be added or removed by hand in the table or in the image)."));
  SetControlHint(
      edThreshold,
      std::string("Detection threshold of the defocused star discs: background + this number of noise sigmas (at least "
                  "2; default 5). A lower value finds fainter stars, but also noise."));
  SetControlHint(
      edMatchTolerance,
      std::string(
          "Largest distance [px] between a star in the INTRA image and its partner in the EXTRA image after the "
          "common shift is removed (default 35)."));
  SetControlHint(
      edSeparation,
      std::string("Stars closer than this factor x (sum of both disc radii) are rejected as overlapping (at least 1; "
                  "default 1.35)."));
  SetControlHint(
      cbPreselectDirection,
      std::string("Line across the field along which the stars are preselected (horizontal, vertical or diagonal). "
                  "Changing it replaces the current star selection."));
  SetControlHint(rbModel,
                 std::string("Reconstruction model of each star pair: SOR (fast) or DM (diffraction model, slower)."));
  SetControlHint(btnClear, std::string("Clear the images, stars and results and prepare a new analysis."));
  SetControlHint(ImageField,
                 std::string("Right click: switch between INTRA and EXTRA.\r\nShift + right click: save the image."));
  SetControlHint(ImageMap, std::string("Map of the detected stars. Right click to save the image."));

  StarRedrawTimer = new QTimer(this);
  StarRedrawTimer->setSingleShot(true);
  StarRedrawTimer->setInterval(250);
  // Each further resize restarts the 250 ms, so the costly star pictures are redrawn once after
  // dragging ends. The star is tested again on expiry because ClearStarPanel may have dropped it
  // in the meantime.
  connect(StarRedrawTimer, &QTimer::timeout, this, [this] {
    if (Session.SelectedStar >= 0) RunFullFrameAction(this, [this] { ShowSelectedStar(Session.SelectedStar); });
  });
  PlotRedrawTimer = new QTimer(this);
  PlotRedrawTimer->setSingleShot(true);
  PlotRedrawTimer->setInterval(250);
  connect(PlotRedrawTimer, &QTimer::timeout, this, [this] {
    // The wait cursor set by SetBusy serves as the sign of a run. The timer then arms itself again
    // and looks every 250 ms until the cursor is gone, so the resize is not forgotten and the
    // redraw does not fall into the run.
    if (QApplication::overrideCursor()) {  // a run is in progress: later
      PlotRedrawTimer->start();
      return;
    }
    RenderFieldImage();
    if (Session.ResultsValid) DrawMtfPlot();
  });
  // The filters are installed after the timers exist, since eventFilter starts PlotRedrawTimer on
  // a resize of these images without testing the pointer.
  for (QWidget* w : std::initializer_list<QWidget*>{ImageField, ImageProfile, ImageFieldAberrations})
    w->installEventFilter(this);
  // In Qt's item views mouse events arrive at the viewport, but key events at the view itself.
  // That is why StarGrid gets a second filter below for the Enter key.
  for (TStringGrid* g : {StarGrid, ResultsGrid, StarResultsGrid, FieldAberrationGrid})
    g->viewport()->installEventFilter(this);
  StarGrid->installEventFilter(this);

  connect(btnClear, &QPushButton::clicked, this, [this] { RunFullFrameAction(this, [this] { btnClearClick(); }); });
  connect(btnDetect, &QPushButton::clicked, this, [this] { RunFullFrameAction(this, [this] { btnDetectClick(); }); });
  connect(btnAnalyze, &QPushButton::clicked, this, [this] { RunFullFrameAction(this, [this] { btnAnalyzeClick(); }); });
  connect(btnClose, &QPushButton::clicked, this, &QDialog::reject);
  // The signal is clicked, not toggled: QCheckBox does not emit clicked when code calls
  // setChecked, so setting the box from the program cannot start a reload.
  connect(cbPhotometricCalibration, &QCheckBox::clicked, this,
          [this] { RunFullFrameAction(this, [this] { cbPhotometricCalibrationClick(); }); });
  // QComboBox emits activated for a choice by the user, not for setCurrentIndex, so
  // SettingsToControls can fill the box without replacing the star selection. It is also emitted
  // when the user picks the entry that is already current.
  connect(cbPreselectDirection, qOverload<int>(&QComboBox::activated), this,
          [this] { RunFullFrameAction(this, [this] { cbPreselectDirectionChange(); }); });
  // Side 0 is INTRA and 1 is EXTRA, the same numbering that LoadImageFile passes on to the
  // session. The lambda copies side because the loop variable is gone when the button is pressed.
  for (int side = 0; side < 2; ++side)
    connect(side == 0 ? btnLoadIntra : btnLoadExtra, &QPushButton::clicked, this, [this, side] {
      const QString file = QFileDialog::getOpenFileName(
          this, side == 0 ? "Load full-frame INTRA image" : "Load full-frame EXTRA image",
          Q(DialogStartPath(TDialogFolderKind::Images)),
          Q(QtFileFilter("Supported images|*.fit;*.fits;*.fts;*.bmp;*.png;*.jpg;*.jpeg;*.tif;*.tiff|All files|*.*")));
      if (file.isEmpty()) return;
      // The folder is remembered before loading, so it is kept even when the file turns out to be
      // unreadable. LoadImageFile reports load errors itself.
      RememberDialogFolder(TDialogFolderKind::Images, file.toStdString());
      LoadImageFile(side, file.toStdString());
    });
  connect(StarGrid, &QTableWidget::cellDoubleClicked, this, [this](int row, int) {
    // Row 0 of the grid holds the headings, so star index 0 stands in row 1.
    if (row >= 1) ToggleStarSelection(row - 1);
  });
  connect(ResultsGrid, &QTableWidget::currentCellChanged, this, [this](int row, int, int, int) {
    if (row < 1) return;
    // The star is identified by the number in column 0, which counts from 1, and not by its row: a
    // cell "7" gives index 6. A cell that is not a number gives 0, hence index -1, and is ignored
    // by the next test.
    const int star = ParseIntDef(ResultsGrid->Cell(0, row), 0) - 1;
    if (star >= 0 && star < static_cast<int>(Session.Stars.size()))
      RunFullFrameAction(this, [this, star] { ShowSelectedStar(star); });
  });
  connect(StarResultsGrid, &QTableWidget::currentCellChanged, this, [this](int row, int, int, int) {
    if (row < 1) return;
    int k = 0;
    // Here the row counts solved stars in session order. With the states solved, failed, solved,
    // row 2 is reached at i = 2. This holds only as long as StarResultsGridTable lists its rows in
    // that same order.
    for (int i = 0; i < static_cast<int>(Session.Stars.size()); ++i)
      if (Session.Stars[i].State == kStarSolved && ++k == row) {
        RunFullFrameAction(this, [this, i] { ShowSelectedStar(i); });
        return;
      }
  });

  // The status between the session's steps; the long ones run on the worker,
  // whose event loop paints.
  Session.OnStep = [this] { ShowSessionStatus(); };
  Session.OnMessage = [](const std::string& caption, const std::string& text, TFullFrameMessageKind kind) {
    KelvoMessageBox(caption, text,
                    kind == TFullFrameMessageKind::Error ? TMsgDlgType::mtError : TMsgDlgType::mtInformation, mbOK);
  };
  // Called by the solving threads: the count goes to the run control, and the
  // bar follows it on this thread.
  Session.OnProgress = [this](int done, int total) {
    // Both counters are atomic because solving threads write them while ShowStarCount reads them
    // on the window's thread. They are set before Report, so a progress signal it leads to finds
    // the new values.
    progressDone_ = done;
    progressTotal_ = total;
    // The fraction is done / total, for example 3 of 12 gives 0.25. With a total of 0 it is -1,
    // which avoids the division by zero.
    AnalysisRun->Control().Report(Fmt("%d of %d field stars solved or failed", done, total),
                                  total > 0 ? static_cast<double>(done) / total : -1);
  };
  // The OnProgress callback above reads this pointer when it is called, not when it is assigned,
  // so the worker only has to exist before the first run starts.
  AnalysisRun = new TRunWorker(this);
  AnalysisRun->Attach(
      nullptr, [this](const QString& text) { SetStatus(text.toStdString()); }, btnStop);
  AnalysisRun->GuardWindow(this);
  connect(AnalysisRun, &TRunWorker::ProgressChanged, this, [this] { ShowStarCount(); });

  // The cache is handed the addresses of the session's own images. Those addresses stay the same
  // when other pixels are loaded into them, which is why a load needs an explicit
  // ResetFieldCaches.
  cache_.SetImages(&Session.IntraImage, &Session.ExtraImage);
  FillGrids();
  ClearStarPanel();
  DrawStarMap();
  ShowSessionStatus();
}

TFullFrameForm::~TFullFrameForm() = default;

std::string TFullFrameForm::StatusText() const { return LabelStatus->text().toStdString(); }

// Writes the text to the session as well as to the label, so both agree and a text set here
// replaces the status the session had.
void TFullFrameForm::SetStatus(const std::string& text) {
  Session.Status = text;
  LabelStatus->setText(Q(text));
}

// The four numbers stay text here, only trimmed (" 10 " becomes "10"); nothing is checked or
// converted at this point. Detecting and analyzing call this first, so edits take effect without a
// separate apply step.
void TFullFrameForm::SettingsFromControls() {
  Session.Settings.ThresholdSigma = Trim(edThreshold->text().toStdString());
  Session.Settings.MaxStars = Trim(edMaxStars->text().toStdString());
  Session.Settings.MatchTolerancePx = Trim(edMatchTolerance->text().toStdString());
  Session.Settings.Separation = Trim(edSeparation->text().toStdString());
  Session.Settings.Preselect = cbPreselectDirection->currentIndex();
  Session.Settings.Model = rbModel->ItemIndex();
}

// A Preselect or Model outside the control's range is passed over and the control keeps its
// choice. The session keeps the odd value until the next SettingsFromControls overwrites it with
// what the control shows.
void TFullFrameForm::SettingsToControls() {
  edThreshold->setText(Q(Session.Settings.ThresholdSigma));
  edMaxStars->setText(Q(Session.Settings.MaxStars));
  edMatchTolerance->setText(Q(Session.Settings.MatchTolerancePx));
  edSeparation->setText(Q(Session.Settings.Separation));
  if (Session.Settings.Preselect >= 0 && Session.Settings.Preselect < cbPreselectDirection->count())
    cbPreselectDirection->setCurrentIndex(Session.Settings.Preselect);
  if (Session.Settings.Model >= 0 && Session.Settings.Model < rbModel->Count())
    rbModel->SetItemIndex(Session.Settings.Model);
}

void TFullFrameForm::ReadSetSettings(const std::vector<std::string>& lines) {
  // The controls are read first so that a setting the lines do not change keeps what the window
  // shows, rather than an older value held by the session.
  SettingsFromControls();
  ReadFullFrameSetSettings(lines, Session.Settings);
  SettingsToControls();
}

void TFullFrameForm::WriteSetSettings(std::vector<std::string>& lines) {
  // What gets written is the present content of the controls, even if no detection or analysis has
  // used it yet.
  SettingsFromControls();
  WriteFullFrameSetSettings(Session.Settings, lines);
}

void TFullFrameForm::ResetFieldCaches() { cache_.Reset(); }

// Loads both images of a set. Unlike LoadImageFile it passes a failure on to the caller after
// redrawing what the session still holds; BatchTick depends on this to record the error and end
// the batch. The caches are reset on both sides of the load so that nothing drawn before or during
// it survives.
void TFullFrameForm::LoadSetImages(const std::string& intraFile, const std::string& extraFile) {
  ResetFieldCaches();
  Session.Calibrate = cbPhotometricCalibration->isChecked();
  try {
    Session.LoadSetImages(intraFile, extraFile);
  } catch (...) {
    ResetFieldCaches();
    RenderFieldImage();
    DrawStarMap();
    throw;
  }
  ResetFieldCaches();
  RenderFieldImage();
  DrawStarMap();
  ShowSessionStatus();
}

void TFullFrameForm::LoadImageFile(int side, const std::string& fileName) {
  SetStatus(side == 1 ? "Loading EXTRA file..." : "Loading INTRA file...");
  // Lets the label paint its "Loading" text now, because the load below runs on this thread and
  // blocks painting until it returns.
  QApplication::processEvents();
  ResetFieldCaches();
  Session.Calibrate = cbPhotometricCalibration->isChecked();
  try {
    Session.LoadImage(side, fileName);
    ShowSessionStatus();
  } catch (const std::exception& e) {
    KelvoMessageBox("Load error", ErrorMessageOf(e), TMsgDlgType::mtError, mbOK);
  }
  // Reached after success and failure alike: the pictures are drawn again from whatever the
  // session holds now.
  ResetFieldCaches();
  RenderFieldImage();
  DrawStarMap();
}

// HandleCalibrationCheckClick may open the dialog and untick the box again, so the state is read
// from the box afterwards and not taken from the click. With no file loaded the choice is just
// kept for the next load.
void TFullFrameForm::cbPhotometricCalibrationClick() {
  if (!HandleCalibrationCheckClick(cbPhotometricCalibration)) return;
  Session.Calibrate = cbPhotometricCalibration->isChecked();
  if (Session.IntraFileName.empty() && Session.ExtraFileName.empty()) return;
  QApplication::setOverrideCursor(Qt::WaitCursor);
  const bool ok = Session.ReloadForCalibration();
  QApplication::restoreOverrideCursor();
  // The session can switch calibration off by itself during the reload. The box must then follow,
  // and silently, so that this correction is not taken for another click.
  if (!Session.Calibrate && cbPhotometricCalibration->isChecked())
    SetCalibrationCheckSilently(cbPhotometricCalibration, false);
  // If the reload did not succeed, the grids and plots stay as they are. Otherwise everything
  // below is rebuilt, because stars and results came from the pixels before the reload.
  if (!ok) return;
  ResetFieldCaches();
  FillGrids();
  ClearStarPanel();
  ClearResultPlots();
  pgResults->setCurrentWidget(TabSelection);
  RenderFieldImage();
  DrawStarMap();
  ShowSessionStatus();
}

void TFullFrameForm::btnClearClick() {
  // The slot can also be called directly as a method, where Qt does not check the button; a
  // disabled button then still refuses the command.
  if (!btnClear->isEnabled()) return;
  Session.Clear();
  ResetFieldCaches();
  FillGrids();
  ClearStarPanel();
  ImageField->ClearPicture();
  ClearResultPlots();
  ImageMap->ClearPicture();
  pgResults->setCurrentWidget(TabSelection);
  ShowSessionStatus();
}

// Calls must come in pairs with the same analyzeToo. Qt keeps override cursors on a stack, so an
// unmatched call would leave the wait cursor on, which would also hold back PlotRedrawTimer; a
// differing flag would leave btnAnalyze disabled.
void TFullFrameForm::SetBusy(bool busy, bool analyzeToo) {
  cbPreselectDirection->setEnabled(!busy);
  cbPhotometricCalibration->setEnabled(!busy);
  if (analyzeToo) btnAnalyze->setEnabled(!busy);
  if (busy)
    QApplication::setOverrideCursor(Qt::WaitCursor);
  else
    QApplication::restoreOverrideCursor();
}

// Detects in three steps: RunDetection fills a local run on the worker, TakeDetection moves it
// into the session on this thread, then the grids and pictures are rebuilt. Until the second step
// the session keeps its former stars.
void TFullFrameForm::btnDetectClick() {
  SettingsFromControls();
  if (Session.IntraImage.Width() <= 0 || Session.ExtraImage.Width() <= 0) {
    Session.Detect();  // says "Load both images first."
    return;
  }
  SetBusy(true, false);
  // The detection runs on the worker (the window paints, its steps show as the
  // run's progress); the session takes the stars only from a finished run.
  TFullFrameSession::TDetectionRun run;
  try {
    // The lambda holds references to the local run, so this relies on Run returning only when the
    // work has ended.
    AnalysisRun->Run(
        [this, &run](TRunControl& control) {
          Session.RunDetection(run, [&control](const std::string& text) { control.ReportText(text); });
        },
        Session.BatchMode);
  } catch (...) {
    // Only the busy state is undone here. The exception goes on to RunFullFrameAction, which shows
    // it, or to BatchTick, which records it; TakeDetection is skipped.
    SetBusy(false, false);
    throw;
  }
  Session.TakeDetection(std::move(run));
  SetBusy(false, false);
  FillGrids();
  RenderFieldImage();
  ClearStarPanel();
  DrawStarMap();
  // With no star found, the result plots and the current page are left alone.
  if (!Session.Stars.empty()) {
    ClearResultPlots();
    pgResults->setCurrentWidget(TabSelection);
  }
  ShowSessionStatus();
}

void TFullFrameForm::cbPreselectDirectionChange() {
  // Nothing to reselect without stars. The new direction is not lost, because btnDetectClick reads
  // the box again.
  if (Session.Stars.empty()) return;
  SettingsFromControls();
  Session.ChangeDirection();
  FillGrids();
  RenderFieldImage();
  ClearStarPanel();
  DrawStarMap();
  ClearResultPlots();
  pgResults->setCurrentWidget(TabSelection);
  ShowSessionStatus();
}

// Shows the two counters as, for example, "3 / 12 stars". It runs on the window's thread, called
// by btnAnalyzeClick and by the worker's ProgressChanged signal.
void TFullFrameForm::ShowStarCount() {
  ProgressStars->setRange(0, std::max(1, progressTotal_.load()));
  ProgressStars->setValue(progressDone_.load());
}

// Solves the selected stars into a local run and hands it to the session only when Run has
// returned normally. Stop and failure both arrive as exceptions and lead to the session's status
// being shown; success redraws everything and opens the results page.
void TFullFrameForm::btnAnalyzeClick() {
  SettingsFromControls();
  if (Session.SelectedCount() == 0) {
    Session.Analyze();  // says "Select at least one matched star."
    return;
  }
  SetBusy(true, true);
  // The counters still hold the last run's values, so they are set before the bar is shown: 8
  // selected stars start as "0 / 8 stars".
  progressDone_ = 0;
  progressTotal_ = Session.SelectedCount();
  ShowStarCount();
  // The stars are solved on the worker, on copies: the window paints and
  // answers Stop, and a stopped or failed run leaves the shown result alone.
  // A batch run keeps its one thread.
  TFullFrameAnalysisRun run;
  bool ok = false;
  try {
    AnalysisRun->Run([this, &run](TRunControl&) { Session.RunAnalysis(run); }, Session.BatchMode);
    // Taking the result stands inside the try, so an error in this step is handled like a failed
    // run and ok stays false.
    Session.TakeAnalysis(std::move(run));
    ok = true;
  } catch (const std::exception& e) {
    // A stop by the user also ends Run with an exception, so Stopped() has to be asked first;
    // otherwise the stop would be reported as an error.
    if (AnalysisRun->Stopped()) {
      Session.Status = MultiPlaneStoppedStatus(AnalysisRun->ElapsedSeconds()) + " The previous result is kept.";
    } else {
      // Busy is lifted while the session handles the failure, so that a message shown from there
      // does not appear under a wait cursor. It is set again right after, because the shared
      // SetBusy(false, true) below expects it to be on.
      SetBusy(false, true);
      Session.AnalysisFailed(ErrorMessageOf(e));
      SetBusy(true, true);
    }
  }
  SetBusy(false, true);
  ShowStarCount();
  if (ok) {
    FillGrids();
    RenderFieldImage();
    DrawStarMap();
    SetStatus("Preparing MTF field plot...");
    // Paints the status before DrawMtfPlot, which draws on this thread.
    QApplication::processEvents();
    DrawMtfPlot();
    if (Session.SelectedStar >= 0)
      ShowSelectedStar(Session.SelectedStar);
    else
      ClearStarPanel();
    pgResults->setCurrentWidget(TabResults);
    SetStatus(" ");
  } else {
    ShowSessionStatus();
  }
  QApplication::processEvents();
}

// Both the table and the image lead here. The open star panel is cleared before the map is drawn,
// because ClearStarPanel resets SelectedStar and the map receives that value.
void TFullFrameForm::ToggleStarSelection(int index) {
  if (index < 0 || index >= static_cast<int>(Session.Stars.size())) return;
  Session.ToggleStarSelection(index);
  FillGrids();
  RenderFieldImage();
  ClearStarPanel();
  DrawStarMap();
}

// The first table row holds the headings and also fixes the number of columns, so no later row may
// have fewer cells: table[r][c] is read without a check. An empty table yields a grid without rows
// and columns.
void TFullFrameForm::FillGrid(TStringGrid* grid, const TTextTable& table) {
  const int columns = table.empty() ? 0 : static_cast<int>(table[0].size());
  grid->clearContents();
  grid->SetSize(columns, static_cast<int>(table.size()));
  for (int r = 0; r < static_cast<int>(table.size()); ++r)
    for (int c = 0; c < columns; ++c) grid->SetCell(c, r, table[r][c]);
  QFont bold = grid->font();
  bold.setBold(true);
  // QTableWidget returns null for a cell that has no item, hence the test before the font is set.
  for (int c = 0; c < columns; ++c)
    if (QTableWidgetItem* it = grid->item(0, c)) it->setFont(bold);
  grid->resizeColumnsToContents();
  grid->horizontalHeader()->setStretchLastSection(true);
}

void TFullFrameForm::FillGrids() {
  FillGrid(StarGrid, StarGridTable(Session.Stars));
  FillGrid(ResultsGrid, ResultsGridTable(Session.Stars));
  FillGrid(StarResultsGrid, StarResultsGridTable(Session.Stars));
  FillGrid(FieldAberrationGrid, FieldAberrationTable(Session.Stars));
  // Refilling the grids also replaces the status when results are valid. Callers that want another
  // text must set it afterwards, as the ones ending with ShowSessionStatus do.
  if (Session.ResultsValid) SetStatus(SelectionSummaryText(Session.Stars));
}

// Draws the side chosen by ShowExtra at the control's present size. The lower limit of 1 keeps the
// requested picture from having zero width or height while the control has no area yet; a null
// picture empties the control.
void TFullFrameForm::RenderFieldImage() {
  const TDoubleImage& image = Session.ShowExtra ? Session.ExtraImage : Session.IntraImage;
  const QImage picture = FieldPicture(cache_, image, Session.ShowExtra, Session.Stars,
                                      std::max(1, ImageField->ClientWidth()), std::max(1, ImageField->ClientHeight()));
  if (picture.isNull())
    ImageField->ClearPicture();
  else
    ImageField->SetPicture(picture);
}

// The map is drawn on the INTRA image whichever side the field image shows. It marks no selected
// star after ClearStarPanel, which sets SelectedStar to -1.
void TFullFrameForm::DrawStarMap() {
  ImageMap->SetPicture(StarMapPicture(cache_, Session.IntraImage, Session.Stars, Session.SelectedStar,
                                      std::max(1, ImageMap->ClientWidth()), std::max(1, ImageMap->ClientHeight())));
}

// Draws the plots of two pages, the MTF plot and the coma and astigmatism picture, so both stay in
// step. It does not test ResultsValid itself; the redraw callers do that before calling it.
void TFullFrameForm::DrawMtfPlot() {
  ImageProfile->SetPicture(MtfPlotPicture(Session.Stars, Session.Frame(), std::max(1, ImageProfile->ClientWidth()),
                                          std::max(1, ImageProfile->ClientHeight())));
  ImageFieldAberrations->SetPicture(
      FieldAberrationPicture(Session.Stars, Session.IntraImage.Width(), Session.IntraImage.Height(),
                             std::max(1, ImageFieldAberrations->ClientWidth()),
                             std::max(1, ImageFieldAberrations->ClientHeight()), ImageFieldAberrations->font()));
}

void TFullFrameForm::ClearResultPlots() {
  ImageProfile->ClearPicture();
  ImageFieldAberrations->ClearPicture();
}

void TFullFrameForm::RedrawPictures() {
  RenderFieldImage();
  DrawStarMap();
  if (Session.ResultsValid) DrawMtfPlot();
}

// Setting SelectedStar to -1 also turns a pending StarRedrawTimer into a no-op, so a cleared
// picture does not come back 250 ms later.
void TFullFrameForm::ClearStarPanel() {
  Session.SelectedStar = -1;
  ImageStarWavefront->ClearPicture();
  ImageStarInterferogram->ClearPicture();
  const TStarPanelTexts t = EmptyStarPanelTexts();
  LabelStarTitle->setText(Q(t.Title));
  LabelStarRMS->setText(Q(t.Rms));
  LabelStarPV->setText(Q(t.Pv));
  LabelStarStrehl->setText(Q(t.Strehl));
  LabelStarField->setText(Q(t.Field));
  LabelStarMTF->setText(Q(t.Mtf));
}

// Shows one solved star: its values are copied, both pictures are computed off this thread where
// possible, then pictures, texts and map are set here. An index out of range or an unsolved star
// clears the panel instead.
void TFullFrameForm::ShowSelectedStar(int index) {
  if (index < 0 || index >= static_cast<int>(Session.Stars.size()) || Session.Stars[index].State != kStarSolved) {
    ClearStarPanel();
    DrawStarMap();
    return;
  }
  Session.SelectedStar = index;
  const TFullFrameStar& star = Session.Stars[index];
  const int ww = std::max(1, ImageStarWavefront->ClientWidth()), wh = std::max(1, ImageStarWavefront->ClientHeight());
  const int iw = std::max(1, ImageStarInterferogram->ClientWidth()),
            ih = std::max(1, ImageStarInterferogram->ClientHeight());
  // The result is resampled to a grid as fine as the fourfold enlarged pictures, but at least 512.
  // Pictures of 200 x 200 give 800; pictures of 100 x 100 would give 400 and so use 512.
  const int n = std::max({512, 4 * std::max(ww, wh), 4 * std::max(iw, ih)});
  TInterferogramOptions io = DefaultInterferogramOptions();
  io.WavelengthNm = Session.Instrument.WavelengthNm;
  io.DoublePass = Session.Options.AutoCollimation;
  // The star's pictures are computed on a worker from copies; the window
  // answers meanwhile and holds its commands.
  const TWavefrontResult result = star.Result;
  const double radius = star.Registration.IntraRadiusPx, obstruction = Session.ObstructionRatio;
  const QFont font = ImageStarWavefront->font();
  std::optional<TRgbRaster> map, fringes;
  const auto draw = [&] {
    TWavefrontResult display;
    ResampleStarResult(display, result, n, radius, obstruction);
    // The picture is drawn four times larger in each direction and then reduced to the control's
    // size, which smooths its edges. If no picture comes back, map stays empty and the control is
    // cleared below.
    if (std::optional<TRgbRaster> big = WavefrontMapPicture(display, 4 * ww, 4 * wh, true, 4, font))
      map = ReduceSupersampled(*big, ww, wh);
    try {
      fringes = ReduceSupersampled(InterferogramPicture(display, 4 * iw, 4 * ih, io, true), iw, ih);
    } catch (const std::exception&) {
      fringes.reset();  // no usable wavelength: no fringes
    }
  };
  // A star can be picked while an analysis is running, since that run keeps the event loop alive.
  // In that case the pictures are computed directly here instead of starting a second run inside
  // the first.
  if (AnalysisRun->Running()) {
    draw();
  } else {
    TRunWorker view;
    view.GuardWindow(this);
    // The lambda captures locals by reference, including the two results, so it depends on Run not
    // returning before the drawing is done.
    view.Run([&draw](TRunControl&) { draw(); }, Session.BatchMode);
  }
  // The picture already has the control's exact size, so it is shown pixel for pixel without
  // scaling.
  ImageStarWavefront->SetAutoSize(false);
  ImageStarWavefront->SetStretch(false);
  if (map)
    ImageStarWavefront->SetPicture(RgbRasterToImage(std::move(*map)));
  else
    ImageStarWavefront->ClearPicture();
  ImageStarInterferogram->SetAutoSize(false);
  ImageStarInterferogram->SetStretch(false);
  if (fringes)
    ImageStarInterferogram->SetPicture(RgbRasterToImage(std::move(*fringes)));
  else
    ImageStarInterferogram->ClearPicture();
  const TStarPanelTexts t = StarPanelTexts(Session.Stars, index, Session.Instrument.WavelengthNm);
  LabelStarTitle->setText(Q(t.Title));
  LabelStarRMS->setText(Q(t.Rms));
  LabelStarPV->setText(Q(t.Pv));
  LabelStarStrehl->setText(Q(t.Strehl));
  LabelStarField->setText(Q(t.Field));
  LabelStarMTF->setText(Q(t.Mtf));
  // Drawn last, so the map shows the newly selected star.
  DrawStarMap();
}

void TFullFrameForm::ImageFieldClick(Qt::MouseButton button, int x, int y, bool shift) {
  // This test must come before the plain right button below, which would match this click too and
  // switch the side instead of saving.
  if (button == Qt::RightButton && shift) {
    ZoomSet.SavePictureAs(ImageField, false);
    return;
  }
  if (button == Qt::RightButton) {
    Session.ShowExtra = !Session.ShowExtra;
    RenderFieldImage();
    return;
  }
  if (button != Qt::LeftButton) return;
  const TDoubleImage& image = Session.ShowExtra ? Session.ExtraImage : Session.IntraImage;
  double ix = 0, iy = 0;
  // A false return means the click has no matching point in the field, so nothing is selected. The
  // image passed must be the side on display, because the star is then searched with that side's
  // coordinates.
  if (!ScreenToField(x, y, image.Width(), image.Height(), ImageField->ClientWidth(), ImageField->ClientHeight(), ix,
                     iy))
    return;
  const int star = StarNearFieldPoint(Session.Stars, Session.ShowExtra, ix, iy);
  if (star >= 0) ToggleStarSelection(star);
}

void TFullFrameForm::SaveGridAsCsv(int table) {
  const char* names[] = {kFullFrameSelectionCsv, kFullFrameFieldResultsCsv, kFullFrameStarResultsCsv,
                         kFullFrameComaAstigmatismCsv};
  if (table < 0 || table > 3) return;
  TStringGrid* grids[] = {StarGrid, ResultsGrid, StarResultsGrid, FieldAberrationGrid};
  TStringGrid* grid = grids[table];
  // SaveDialogExport is one object for all tables, so its filter, extension, title and file name
  // are set again for each use.
  SaveDialogExport.Filter = "CSV files|*.csv";
  SaveDialogExport.FilterIndex = 1;
  SaveDialogExport.DefaultExt = "csv";
  SaveDialogExport.Title = "Save table to CSV";
  SaveDialogExport.FileName = names[table];
  if (!SaveDialogExport.Execute(this)) return;
  std::string file = SaveDialogExport.FileName;
  // Completes only a name without any extension: "field" becomes "field.csv", while "field.txt"
  // stays as typed.
  if (ExtractFileExt(file).empty()) file += ".csv";
  // The table as it stands in the grid.
  TTextTable rows;
  // Starts at row 0, so the headings become the first line of the file.
  for (int r = 0; r < grid->rowCount(); ++r) {
    std::vector<std::string> cells;
    cells.reserve(static_cast<std::size_t>(grid->columnCount()));
    for (int c = 0; c < grid->columnCount(); ++c) cells.push_back(grid->Cell(c, r));
    rows.push_back(std::move(cells));
  }
  try {
    SaveTableCsv(rows, file);
  } catch (const std::exception& e) {
    KelvoMessageBox("Save table to CSV", ErrorMessageOf(e), TMsgDlgType::mtError, mbOK);
    return;
  }
  SetStatus("CSV saved: " + ExtractFileName(file));
}

// Only stores the job and starts a single-shot timer; the work begins in BatchTick 300 ms later,
// from the event loop. The caller therefore has to get the event loop running. A null lines
// pointer means no settings, so the controls keep their values.
void TFullFrameForm::StartBatch(const std::string& intraFile, const std::string& extraFile,
                                const std::vector<std::string>* lines) {
  Session.BatchMode = true;
  Session.BatchError.clear();
  batchIntra_ = intraFile;
  batchExtra_ = extraFile;
  batchSettings_ = lines ? *lines : std::vector<std::string>();
  if (!BatchTimer) {
    BatchTimer = new QTimer(this);
    BatchTimer->setSingleShot(true);
    BatchTimer->setInterval(300);
    connect(BatchTimer, &QTimer::timeout, this, [this] { BatchTick(); });
  }
  BatchTimer->start();
}

// Runs the whole job in the order it needs: settings, images, detection, analysis. Each step is
// skipped once an exception is thrown, and the analysis also when BatchError is set or no star is
// selected. It ends by closing the dialog, with Accepted only if there are valid results.
void TFullFrameForm::BatchTick() {
  BatchTimer->stop();
  try {
    ReadSetSettings(batchSettings_);
    LoadSetImages(batchIntra_, batchExtra_);
    btnDetectClick();
    if (Session.BatchError.empty() && Session.SelectedCount() == 0)
      Session.BatchError =
          Fmt("FullFrame: no star selected for the analysis (%d candidates)", static_cast<int>(Session.Stars.size()));
    if (Session.BatchError.empty()) btnAnalyzeClick();
  } catch (const std::exception& e) {
    // The first error is kept, since a later one is usually just its consequence.
    if (Session.BatchError.empty()) Session.BatchError = "FullFrame: " + ErrorMessageOf(e);
  }
  // Makes sure a batch without results does not end without an error text.
  if (!Session.ResultsValid && Session.BatchError.empty()) Session.BatchError = "FullFrame: no result";
  done(Session.ResultsValid ? QDialog::Accepted : QDialog::Rejected);
}

// Places the two labelled squares next to each other with margin a on the outside and between
// them. With a = 12, t = 24 and a panel of 436 x 300, the width allows (436 - 36) / 2 = 200 and
// the height 300 - 24 - 12 = 264, so the side is 200 and the second square starts at 224. The side
// does not go below Scale96(60).
void TFullFrameForm::LayoutStarImages() {
  const int a = Scale96(12);
  const int t = Scale96(8) + LabelStarWavefront->sizeHint().height();
  const int side =
      std::max(Scale96(60), std::min((PanelStarImagesTop->width() - 3 * a) / 2, PanelStarImagesTop->height() - t - a));
  LabelStarWavefront->setGeometry(a, 0, side, LabelStarWavefront->sizeHint().height());
  ImageStarWavefront->setGeometry(a, t, side, side);
  LabelStarInterferogram->setGeometry(side + 2 * a, 0, side, LabelStarInterferogram->sizeHint().height());
  ImageStarInterferogram->setGeometry(side + 2 * a, t, side, side);
  // The star pictures were drawn for a certain side length, so a redraw is needed only if that
  // changed. A resize that merely moves the squares costs nothing more.
  if (Session.SelectedStar >= 0 && side != lastStarImageSize_) StarRedrawTimer->start();
  lastStarImageSize_ = side;
}

// Resizes are noted and passed on, so the widgets still handle them. Clicks and keys used as
// commands return true and go no further.
bool TFullFrameForm::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Resize && watched == PanelStarImagesTop) LayoutStarImages();
  if (event->type() == QEvent::Resize) {
    if (watched == ImageField || watched == ImageProfile || watched == ImageFieldAberrations) PlotRedrawTimer->start();
  } else if (event->type() == QEvent::MouseButtonPress) {
    auto* me = static_cast<QMouseEvent*>(event);
    if (watched == ImageField) {
      const QPoint p = me->position().toPoint();
      const Qt::MouseButton button = me->button();
      const bool shift = me->modifiers() & Qt::ShiftModifier;
      RunFullFrameAction(this, [this, button, p, shift] { ImageFieldClick(button, p.x(), p.y(), shift); });
      // Swallows every button press on the field image, including those ImageFieldClick does
      // nothing with.
      return true;
    }
    for (TStringGrid* g : {StarGrid, ResultsGrid, StarResultsGrid, FieldAberrationGrid})
      if (watched == g->viewport() && me->button() == Qt::RightButton) {
        const int table = TableOfGrid(g, *this);
        RunFullFrameAction(this, [this, table] { SaveGridAsCsv(table); });
        return true;
      }
  } else if (event->type() == QEvent::KeyPress && watched == StarGrid) {
    auto* ke = static_cast<QKeyEvent*>(event);
    if (ke->key() == Qt::Key_Return || ke->key() == Qt::Key_Enter) {
      if (StarGrid->currentRow() >= 1) ToggleStarSelection(StarGrid->currentRow() - 1);
      // Enter is consumed even on the heading row; left alone it could travel up to the dialog,
      // where QDialog uses it to press the default button.
      return true;
    }
  }
  return QDialog::eventFilter(watched, event);
}
