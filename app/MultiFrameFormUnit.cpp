// The multi-frame window (see MultiFrameFormUnit.h).
#include "app/MultiFrameFormUnit.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <fstream>

#include "analyses/MultiFrameSetLines.h"
#include "analyses/MultiPlaneWorker.h"
#include "app/FrameCalibrationFormUnit.h"
#include "app/GuiLayout.h"
#include "app/KelvoBatchGuard.h"
#include "app/KelvoFormFit.h"
#include "app/KelvoGuiTour.h"
#include "app/KelvoMessages.h"
#include "app/KelvoWidgets.h"
#include "app/RunWorker.h"
#include "imaging/ConfigPaths.h"
#include "imaging/DialogFolders.h"
#include "imaging/FitsSimple.h"
#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"
#include "presentation/ImageControl.h"
#include "presentation/ResultsUnit.h"
#include "roddier/RoddierPupilGeometry.h"

namespace {

// When set, ChooseFiles takes its file list from here and opens no dialog. It is one variable for
// the whole process, so it applies to every TMultiFrameForm, and an empty function brings the
// dialog back.
TMultiFrameFileChooser gChooser;

QString Q(const std::string& s) { return QString::fromStdString(s); }

// Returns the widget with its own type, not as QWidget, so that creating, naming and storing it in
// a typed member fit in one expression.
template <class W>
W* Named(W* w, const char* name) {
  w->setObjectName(name);
  return w;
}

// The width is in design pixels at 96 dpi. It is fixed here for good: LayoutTop later changes only
// the height of the line edits and keeps this width.
QLineEdit* NamedEdit(const char* name, int width) {
  auto* e = Named(new QLineEdit, name);
  e->setFixedWidth(Scale96(width));
  return e;
}

// The editable flag only chooses which actions open a cell editor. Whether a given cell takes
// typing is decided by its item flags, set in FillGrid and FillFramesGrid, so both have to agree.
TStringGrid* NamedGrid(const char* name, bool editable) {
  auto* g = Named(new TStringGrid, name);
  g->setSelectionBehavior(QAbstractItemView::SelectRows);
  g->setSelectionMode(QAbstractItemView::SingleSelection);
  g->setEditTriggers(editable ? QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                                    QAbstractItemView::AnyKeyPressed
                              : QAbstractItemView::NoEditTriggers);
  g->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
  g->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  g->setWordWrap(false);
  return g;
}

// "Name|*.a;*.b|Other|*.*" as Qt's "Name (*.a *.b);;Other (*)".
QString QtFilter(const std::string& filter) {
  const QStringList parts = Q(filter).split('|');
  QStringList out;
  // Label and patterns come in pairs, so i steps by two. The bound i + 1 drops a last label that
  // has no patterns behind it and keeps parts[i + 1] in range.
  for (int i = 0; i + 1 < parts.size(); i += 2) {
    QString patterns = parts[i + 1];
    patterns.replace(';', ' ');
    // As a wildcard, *.* asks for a dot in the name; a single * also lists files without an
    // extension.
    if (patterns == "*.*") patterns = "*";
    out << parts[i] + " (" + patterns + ")";
  }
  return out.join(";;");
}

const char* const kImageFilter = "Images|*.fit;*.fits;*.fts;*.bmp;*.png;*.jpg;*.jpeg;*.tif;*.tiff|All files|*.*";

void Hint(QWidget* control, const char* text) { SetControlHint(control, std::string(text)); }

}  // namespace

void SetMultiFrameFileChooserForTesting(TMultiFrameFileChooser chooser) { gChooser = std::move(chooser); }

// The order of the steps matters. State is built first, then the widgets, then the options are
// copied into the controls, and only then are the signals connected. The handlers and the two
// panel layouts stay idle until ready_ is set near the end, so nothing reacts to a half-built
// window.
TMultiFrameForm::TMultiFrameForm(QWidget* owner, const TInstrumentParams& instrument, double defaultDiscPx,
                                 double obstruction, int defocusSign, const TMultiFrameOptions& options)
    : QDialog(owner), State(instrument, defaultDiscPx, obstruction, defocusSign, options) {
  setObjectName("MultiFrameForm");
  setWindowTitle("Skelvane - Multiple INTRA/EXTRA Images");
  setWindowFlags(Qt::Dialog | Qt::WindowSystemMenuHint | Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint);
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);

  // --- top panel: placed by LayoutTop -------------------------------------------
  PanelTop = Named(new QWidget, "PanelTop");
  // PanelTop has no layout manager. Its children are only parented here, which also makes the
  // panel their owner, and they get their size and place in LayoutTop. A control added here must
  // be listed there too.
  auto add = [this](auto* w) {
    w->setParent(PanelTop);
    return w;
  };
  LabelTitle = add(Named(new QLabel("Multiple INTRA/EXTRA image analysis"), "LabelTitle"));
  QFont titleFont = LabelTitle->font();
  titleFont.setBold(true);
  titleFont.setPixelSize(Scale96(24));
  LabelTitle->setFont(titleFont);
  LabelInfo = add(Named(new QLabel("Add INTRA and EXTRA images. Enter the absolute one-sided defocus and disc diameter "
                                   "for every image. Enabled images are paired by absolute defocus and analyzed "
                                   "independently before robust aggregation."),
                        "LabelInfo"));
  LabelInfo->setWordWrap(true);
  btnAddIntra = add(Named(new QPushButton("Add INTRA..."), "btnAddIntra"));
  btnAddExtra = add(Named(new QPushButton("Add EXTRA..."), "btnAddExtra"));
  btnRemove = add(Named(new QPushButton("Remove row"), "btnRemove"));
  btnClear = add(Named(new QPushButton("Clear list"), "btnClear"));
  cbPhotometricCalibration = add(Named(new QCheckBox("Photometric calibration"), "cbPhotometricCalibration"));
  LabelDefaultDefocus = add(Named(new QLabel("Default |dz| [mm]:"), "LabelDefaultDefocus"));
  edDefaultDefocus = add(NamedEdit("edDefaultDefocus", 90));
  LabelDefaultDisc = add(Named(new QLabel("Default disc [px; 0=auto]:"), "LabelDefaultDisc"));
  edDefaultDisc = add(NamedEdit("edDefaultDisc", 70));
  LabelRobustSigma = add(Named(new QLabel("Robust limit [sigma]:"), "LabelRobustSigma"));
  edRobustSigma = add(NamedEdit("edRobustSigma", 55));
  LabelMinCorrelation = add(Named(new QLabel("Min. correlation:"), "LabelMinCorrelation"));
  edMinCorrelation = add(NamedEdit("edMinCorrelation", 60));
  CheckRejectInconsistent =
      add(Named(new QCheckBox("Reject inconsistent pairs (D vs. dz)"), "CheckRejectInconsistent"));
  LabelPairingMode = add(Named(new QLabel("Pairing:"), "LabelPairingMode"));
  ComboPairing = add(Named(new QComboBox, "ComboPairing"));
  // The index of the chosen entry is what State.Controls.Pairing holds, so the order of these
  // texts carries meaning and cannot be changed alone.
  ComboPairing->addItems({"symmetric (|dz| within tol.)", "asymmetric allowed", "manual (Pair # column)"});
  KeepComboItemsVisible(ComboPairing);
  LabelPairTol = add(Named(new QLabel("Tol. [mm]:"), "LabelPairTol"));
  EditPairTol = add(NamedEdit("EditPairTol", 60));
  LabelRegMethod = add(Named(new QLabel("Registration:"), "LabelRegMethod"));
  ComboRegMethod = add(Named(new QComboBox, "ComboRegMethod"));
  // As with the pairing list, the position in this combo box is stored as
  // State.Controls.RegMethod, so the order of the methods counts.
  for (TRegistrationMethod m : {TRegistrationMethod::rmDiscCentroid, TRegistrationMethod::rmDiscEdge,
                                TRegistrationMethod::rmGradientCorrelation})
    ComboRegMethod->addItem(Q(RegistrationMethodName(m)));
  KeepComboItemsVisible(ComboRegMethod);
  CheckAutoModel = add(Named(new QCheckBox("Auto model: DM if asym. >"), "CheckAutoModel"));
  EditAsymThreshold = add(NamedEdit("EditAsymThreshold", 50));
  LabelAsymPercent = add(Named(new QLabel("%"), "LabelAsymPercent"));
  // The options and the pages scroll together when the window is too low for
  // them (small screens, large fonts); the bottom panel with Close stays in view.
  auto* client = Named(new QWidget, "PanelClient");
  auto* clientLayout = new QVBoxLayout(client);
  clientLayout->setContentsMargins(0, 0, 0, 0);
  clientLayout->setSpacing(0);
  clientLayout->addWidget(PanelTop);
  auto* clientScroll = Named(new QScrollArea, "ScrollClient");
  clientScroll->setWidget(client);
  clientScroll->setWidgetResizable(true);
  clientScroll->setFrameShape(QFrame::NoFrame);
  // The client widget always gets the width of the viewport, so the controls wrap in LayoutTop
  // instead of running out to the side; only the height can exceed the view.
  clientScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  root->addWidget(clientScroll, 1);

  // --- pages --------------------------------------------------------------------
  PageControlMain = Named(new QTabWidget, "PageControlMain");
  TabImages = Named(new QWidget, "TabImages");
  auto* imagesLayout = new QHBoxLayout(TabImages);
  StringGridFrames = NamedGrid("StringGridFrames", true);
  imagesLayout->addWidget(StringGridFrames, 1);
  PanelImagesRight = Named(new QWidget, "PanelImagesRight");
  auto* right = new QVBoxLayout(PanelImagesRight);
  const int m12 = Scale96(12);
  right->setContentsMargins(m12, m12, m12, m12);
  // Bold as rich text, so that an enlarged window font enlarges it too.
  LabelPreview = Named(new QLabel("<b>Selected image preview</b>"), "LabelPreview");
  right->addWidget(LabelPreview);
  ImagePreview = Named(new TImageControl, "ImagePreview");
  ImagePreview->SetCenter(true);
  ImagePreview->SetProportional(true);
  ImagePreview->SetStretch(true);
  ImagePreview->setMinimumSize(Scale96(30), Scale96(30));
  ImagePreview->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  right->addWidget(ImagePreview, 1);
  CheckBoxUseRegistration = Named(new QCheckBox("Register"), "CheckBoxUseRegistration");
  CheckBoxRotateExtra = Named(new QCheckBox("Rotate EXTRA by 180 degrees"), "CheckBoxRotateExtra");
  CheckResidualWeights = Named(new QCheckBox("Residual weights"), "CheckResidualWeights");
  CheckAllGroups = Named(new QCheckBox("Merge all dz groups"), "CheckAllGroups");
  CheckBoxRobustMedian = Named(new QCheckBox("Use robust median for maps and coefficients"), "CheckBoxRobustMedian");
  auto* checks = new QGridLayout;
  checks->addWidget(CheckBoxUseRegistration, 0, 0);
  checks->addWidget(CheckBoxRotateExtra, 0, 1);
  checks->addWidget(CheckResidualWeights, 1, 0);
  checks->addWidget(CheckAllGroups, 1, 1);
  checks->addWidget(CheckBoxRobustMedian, 2, 0, 1, 2);
  right->addLayout(checks);
  LabelPairing = Named(new QLabel("Pairing: see the Pairing option above (symmetric / asymmetric / manual). Outliers "
                                  "are tested inside each defocus group; groups are combined only if no drift is "
                                  "found. Defocus and disc diameter can be edited in the table."),
                       "LabelPairing");
  LabelPairing->setWordWrap(true);
  LabelPairing->setStyleSheet("color: grey");
  right->addWidget(LabelPairing);
  // The right panel scrolls when the window is too low for it.
  auto* rightScroll = Named(new QScrollArea, "ScrollImagesRight");
  rightScroll->setWidget(PanelImagesRight);
  rightScroll->setWidgetResizable(true);
  rightScroll->setFrameShape(QFrame::NoFrame);
  rightScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Horizontal scrolling is off, so anything wider than the view would be unreachable. The least
  // width is therefore taken from the panel's own need plus 20 design pixels.
  rightScroll->setMinimumWidth(PanelImagesRight->minimumSizeHint().width() + Scale96(20));
  // A resizable scroll area shrinks its widget down to the minimum height before it scrolls, so
  // this value decides when the scroll bar appears.
  PanelImagesRight->setMinimumHeight(Scale96(230));
  imagesLayout->addWidget(rightScroll, 0);
  PageControlMain->addTab(TabImages, "Images and registration");

  TabResults = Named(new QWidget, "TabResults");
  auto* resultsLayout = new QVBoxLayout(TabResults);
  resultsLayout->setContentsMargins(m12, m12, m12, m12);
  resultsLayout->setSpacing(Scale96(8));
  LabelResultSummary = Named(new QLabel, "LabelResultSummary");
  LabelResultSummary->setWordWrap(true);
  // ShowState wraps the summary in bold tags and escapes the text itself, so the format is fixed
  // instead of being guessed from the content.
  LabelResultSummary->setTextFormat(Qt::RichText);
  LabelResultSummary->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // At most half the page high; a longer summary scrolls.
  SummaryScroll = Named(new QScrollArea, "ScrollResultSummary");
  SummaryScroll->setWidget(LabelResultSummary);
  SummaryScroll->setWidgetResizable(true);
  SummaryScroll->setFrameShape(QFrame::NoFrame);
  SummaryScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // With the Maximum policy the layout never makes the area taller than its hint and leaves the
  // spare height to the two grids; FitSummary then sets the exact limits.
  SummaryScroll->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
  resultsLayout->addWidget(SummaryScroll);
  GridPairs = NamedGrid("GridPairs", false);
  GridStatistics = NamedGrid("GridStatistics", false);
  GridPairs->setMinimumHeight(Scale96(60));
  resultsLayout->addWidget(GridPairs, 1);
  resultsLayout->addWidget(GridStatistics, 1);
  PageControlMain->addTab(TabResults, "Result and statistics");

  MemoProtocol = Named(new QPlainTextEdit, "MemoProtocol");
  MemoProtocol->setReadOnly(true);
  MemoProtocol->setLineWrapMode(QPlainTextEdit::NoWrap);
  QFont mono("Monospace");
  // If no font of that name is installed, the style hint makes Qt look for a typewriter face,
  // which keeps the columns of the protocol aligned.
  mono.setStyleHint(QFont::TypeWriter);
  mono.setPointSizeF(font().pointSizeF());
  MemoProtocol->setFont(mono);
  MemoProtocol->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  MemoProtocol->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  auto* protocolPage = Named(new QWidget, "TabProtocol");
  auto* protocolLayout = new QVBoxLayout(protocolPage);
  protocolLayout->addWidget(MemoProtocol);
  // This has to stay the third tab, because btnPreviewPairsClick opens it by its index 2.
  PageControlMain->addTab(protocolPage, "Protocol");
  clientLayout->addWidget(PageControlMain, 1);

  // --- bottom panel: placed by LayoutBottom ---------------------------------------
  PanelBottom = Named(new QWidget, "PanelBottom");
  btnAnalyze = Named(new QPushButton("Analyze all", PanelBottom), "btnAnalyze");
  // As the default button of a dialog it is also triggered by Enter in one of the line edits, not
  // just by a click.
  btnAnalyze->setDefault(true);
  btnPreviewPairs = Named(new QPushButton("Preview pairs", PanelBottom), "btnPreviewPairs");
  btnClose = Named(new QPushButton("Close", PanelBottom), "btnClose");
  rbMode =
      Named(new TRadioGroup("Analysis model", {"SOR Neumann", "DM (Diffraction Model)"}, 2, PanelBottom), "rbMode");
  LabelStatus = Named(new QLabel(PanelBottom), "LabelStatus");
  LabelStatus->setWordWrap(true);
  ProgressPairs = Named(new QProgressBar(PanelBottom), "ProgressPairs");
  ProgressPairs->setFixedWidth(Scale96(160));
  btnStop = Named(new QPushButton("Stop", PanelBottom), "btnStop");
  root->addWidget(PanelBottom);
  // The analysis runs on the worker: the bar counts the solved pairs, Stop
  // ends it between pairs, and the window answers meanwhile.
  AnalysisRun = new TRunWorker(this);
  AnalysisRun->Attach(
      ProgressPairs, [this](const QString& text) { SetStatus(text.toStdString()); }, btnStop, true);
  AnalysisRun->GuardWindow(this);

  // --- picture menu, hints --------------------------------------------------------
  pmImage = SetUpPictureMenu(this, ZoomSet, SaveImageDialog, "pmImage", "miImageFit", "miImageSave", "miImageSaveFull");
  ZoomSet.Add(ImagePreview, 16, true);
  ZoomSet.OnDefaultName = [](std::string& prefix) { prefix = "multiframe"; };
  ZoomSet.OnStatus = [this](const std::string& text) { SetStatus(text); };

  Hint(CheckRejectInconsistent,
       "Reject pairs whose measured disc diameters contradict the entered defocus values (otherwise only a "
       "warning is given).");
  Hint(CheckAutoModel,
       "Choose the model for each pair: SOR for (nearly) symmetric pairs, DM with separate planes when the "
       "defocus asymmetry exceeds the threshold [%].");
  Hint(CheckResidualWeights,
       "Pairs are weighted by 1/r^2, r = deviation of the pair map from the combination of the other pairs "
       "(leave-one-out); otherwise equal weights.");
  Hint(CheckAllGroups,
       "Combine pairs of all defocus groups. If unchecked and the coefficients drift with the defocus, only "
       "the reference group is combined.");
  Hint(btnPreviewPairs, "Show the pairs, asymmetry, unpaired frames and the planned model without any calculation.");
  Hint(edDefaultDefocus,
       "One-sided defocus |dz| [mm] given to the images added next (taken from the main window). The value "
       "of each image can be changed in the table (column |defocus|); the side of the focus is given by "
       "INTRA / EXTRA.");
  Hint(edDefaultDisc,
       "Disc diameter [px] given to the images added next and used by the analysis as the default (taken "
       "from the main window). 0 = measure every disc. The value of each image can be changed in the "
       "table.");
  Hint(edRobustSigma,
       "Outlier test inside each defocus group of at least 3 pairs: a pair is rejected when its RMS differs "
       "from the group median by more than this number of robust sigmas (1.4826 x MAD).\nTypical 3 to 3.5; "
       "0 = no outlier test.");
  Hint(edMinCorrelation,
       "Registered pairs with a lower INTRA / EXTRA correlation (-1 to 1) are rejected.\n-1 = no limit.");
  Hint(EditPairTol, "Pairing tolerance [mm]: with symmetric pairing an INTRA and an EXTRA image are paired only when "
                    "their |dz| differ by at most this value. Images without a partner are listed with the reason.");
  Hint(EditAsymThreshold,
       "Used with Auto model: a pair whose defocus asymmetry |dz extra - dz intra| / mean |dz| exceeds this "
       "value [%] is computed with DM (separate planes and scales), the other pairs with SOR.");
  Hint(ComboPairing,
       "symmetric: INTRA and EXTRA images with the same |dz| within the tolerance.\nasymmetric allowed: the "
       "nearest INTRA and EXTRA images are paired even with different |dz|.\nmanual: pairs are given by the "
       "Pair # column of the table.");
  Hint(ComboRegMethod,
       "How the INTRA and EXTRA discs are centred on each other.\nDisc centroid is recommended; disc edge "
       "fit is an alternative; gradient correlation is the former method (biased on aberrated discs).");
  Hint(StringGridFrames,
       "Use: YES / NO. The |defocus| [mm] and the disc diameter [px] can be edited; Pair # is used with "
       "manual pairing. Select a row to see the image.");

  // --- the tables' design widths, the options, the calibration box ---------------
  for (auto [grid, geometry] :
       {std::pair{StringGridFrames, &FramesGridGeometry()}, std::pair{GridPairs, &PairsGridGeometry()},
        std::pair{GridStatistics, &StatisticsGridGeometry()}}) {
    // Gives each grid its columns and two rows, a title and one line below it, before any data
    // exists. The widths can only be set once the columns are there. ShowState fills the cells
    // later.
    grid->SetSize(static_cast<int>(geometry->Widths.size()), 2);
    for (int c = 0; c < static_cast<int>(geometry->Widths.size()); ++c)
      grid->setColumnWidth(c, Scale96(geometry->Widths[c]));
  }
  // Runs before the connect calls below, so loading the controls cannot call a handler. The
  // calibration box is not among the controls that OptionsToControls fills; it is initialised
  // separately, and its state is then copied into State.Controls by hand.
  OptionsToControls();
  InitCalibrationCheckBox(cbPhotometricCalibration);
  State.Controls.PhotometricCalibration = cbPhotometricCalibration->isChecked();

  // --- events -------------------------------------------------------------------
  connect(btnAddIntra, &QPushButton::clicked, this, [this] { btnAddIntraClick(); });
  connect(btnAddExtra, &QPushButton::clicked, this, [this] { btnAddExtraClick(); });
  connect(btnRemove, &QPushButton::clicked, this, [this] { btnRemoveClick(); });
  connect(btnClear, &QPushButton::clicked, this, [this] { btnClearClick(); });
  connect(btnAnalyze, &QPushButton::clicked, this, [this] { btnAnalyzeClick(); });
  connect(btnPreviewPairs, &QPushButton::clicked, this, [this] { btnPreviewPairsClick(); });
  connect(btnClose, &QPushButton::clicked, this, &QDialog::reject);
  // The clicked signal comes from the user, not from setChecked, so setting this box from code
  // does not start a reload of the frames.
  connect(cbPhotometricCalibration, &QCheckBox::clicked, this, [this] { cbPhotometricCalibrationClick(); });
  connect(rbMode, &TRadioGroup::clicked, this, [this] { rbModeClick(); });
  // The toggled signal also comes when setChecked changes a box from code. P1OptionChanged
  // therefore has to test loading_, which OptionsToControls holds while it fills the controls.
  for (QCheckBox* b : {CheckRejectInconsistent, CheckAutoModel, CheckResidualWeights, CheckAllGroups})
    connect(b, &QCheckBox::toggled, this, [this] { P1OptionChanged(); });
  for (QComboBox* b : {ComboPairing, ComboRegMethod})
    connect(b, &QComboBox::currentIndexChanged, this, [this] { P1OptionChanged(); });
  // The textEdited signal comes from typing and not from setText. The default defocus, robust
  // limit, minimum correlation, registration, rotation and median controls have no handler here:
  // their values reach the options the next time ControlsToOptions runs.
  for (QLineEdit* e : {EditPairTol, EditAsymThreshold, edDefaultDisc})
    connect(e, &QLineEdit::textEdited, this, [this] { P1OptionChanged(); });
  connect(StringGridFrames, &QTableWidget::cellChanged, this, [this](int row, int column) {
    // Filling the grid from code raises cellChanged as well. Without this test every refresh would
    // be taken for typing and would call EditFrameCell, which refreshes the grid again. Note that
    // Cell takes the column first, while Qt's signal gives the row first.
    if (updating_ || !ready_) return;
    EditFrameCell(row, column, StringGridFrames->Cell(column, row));
  });
  // The preview follows the selection once the selection has been made.
  connect(StringGridFrames, &QTableWidget::currentCellChanged, this, [this](int row) {
    // Row 0 is the title row. The call is queued, so ShowPreview runs after the current event is
    // handled and reads the current row afresh; if the selection has moved on by then, the newer
    // row is shown.
    if (row >= 1)
      QMetaObject::invokeMethod(
          this, [this] { ShowPreview(); }, Qt::QueuedConnection);
  });

  // State shows no boxes and starts no thread by itself: it reaches the window through the
  // functions set here and below. They capture this form, so they are valid as long as the form
  // lives, and State is its member.
  State.OnMessage = [](const std::string& caption, const std::string& text, TMultiFrameMessageKind kind) {
    KelvoMessageBox(caption, text,
                    kind == TMultiFrameMessageKind::Error ? TMsgDlgType::mtError : TMsgDlgType::mtInformation, mbOK);
  };
  State.OnConfirm = [](const std::string& caption, const std::string& text) {
    // Only Yes confirms. Every other way of leaving the box counts as a refusal.
    return KelvoMessageBox(caption, text, TMsgDlgType::mtWarning, mbYes | mbNo) == mrYes;
  };
  // The status before the run; the run's event loop paints it.
  State.OnStep = [this] { SetStatus(State.Status); };
  // The inner lambda refers to work without copying it, which holds because Run comes back only
  // after the work has ended. btnPreviewPairsClick depends on the same rule when it reads the
  // protocol right after Run.
  State.OnRun = [this](const std::function<void()>& work) { AnalysisRun->Run([&work](TRunControl&) { work(); }); };
  State.RunStopped = [this] { return AnalysisRun->Stopped(); };
  State.OnCalibrationSwitchedOff = [this](bool on) { SetCalibrationCheckSilently(cbPhotometricCalibration, on); };

  // The panels and grids are plain widgets, so their resize, show and font events are caught from
  // outside, in eventFilter, rather than in subclasses.
  for (QWidget* w : {PanelTop, PanelBottom, TabResults}) w->installEventFilter(this);
  for (QWidget* w : {static_cast<QWidget*>(StringGridFrames), static_cast<QWidget*>(GridPairs),
                     static_cast<QWidget*>(GridStatistics)})
    w->installEventFilter(this);

  // The design size within the screen's work area; the least size leaves room
  // for enlarged fonts on a small screen.
  QSize area(1128, 700);
  if (const QScreen* screen = QApplication::primaryScreen()) area = screen->availableGeometry().size();
  const QSize design(Scale96(1128), Scale96(700));
  // Both the least size and the first size are capped by the work area, so the window cannot
  // demand more than the screen offers. At 96 dpi on a 1024 x 600 area the minimum is 760 x 460
  // and the window opens at 1024 x 600 instead of 1128 x 700.
  setMinimumSize(std::min(Scale96(760), area.width()), std::min(Scale96(460), area.height()));
  resize(std::min(design.width(), area.width()), std::min(design.height(), area.height()));

  ShowState();
  // From here on the signals and the layouts take effect. Resize events that came earlier were
  // ignored by LayoutTop and LayoutBottom, so both are called once by hand below to size the
  // panels before the first show.
  ready_ = true;
  SetStatus("No result yet.");
  LayoutTop();
  LayoutBottom();
}

// Converts design pixels in two steps: Scale96 for the display, then the factor of the fitted
// window font, rounded to whole pixels. If Scale96 gives 16 and the font factor is 1.25, the
// result is 20. The cast is needed because GetFontFitScale takes a non-const form while this
// method is const.
int TMultiFrameForm::Len(int designPx) const {
  return static_cast<int>(std::lround(Scale96(designPx) * GetFontFitScale(const_cast<TMultiFrameForm*>(this))));
}

bool TMultiFrameForm::eventFilter(QObject* watched, QEvent* event) {
  // A font change matters as much as a resize, since Len and all size hints depend on the font.
  // Show covers pages that were hidden when their size or content changed.
  if (event->type() == QEvent::Resize || event->type() == QEvent::FontChange || event->type() == QEvent::Show) {
    if (watched == PanelTop) LayoutTop();
    if (watched == PanelBottom) LayoutBottom();
    if (watched == TabResults) FitSummary();
    if (watched == StringGridFrames) FitColumns(StringGridFrames, FramesGridGeometry());
    if (watched == GridPairs) FitColumns(GridPairs, PairsGridGeometry());
    if (watched == GridStatistics) FitColumns(GridStatistics, StatisticsGridGeometry());
  }
  // The event is only observed and then passed on, so the watched widget still handles it itself.
  return QDialog::eventFilter(watched, event);
}

// Places the controls of PanelTop by hand: title, wrapped information text, then the controls in
// rows that break at the panel width. The height needed for that width becomes the panel's fixed
// height, which the surrounding layout and scroll area then use.
void TMultiFrameForm::LayoutTop() {
  // Setting the fixed height at the end can resize PanelTop, which comes back here through
  // eventFilter. The flag stops that recursion.
  if (layingTop_ || !ready_) return;
  layingTop_ = true;
  const int margin = Len(16), gap = Len(8);
  // The lower bound keeps a usable width while the panel has not been given its real one yet.
  const int w = std::max(PanelTop->width(), Len(200));
  LabelTitle->adjustSize();
  LabelTitle->move(margin, margin);
  const int infoBottom =
      PlaceWrappedLabel(LabelInfo, margin, LabelTitle->y() + LabelTitle->height() + gap, w - 2 * margin, 0, 0);
  // Everything but the title, the information label and the line edits takes its natural size, so
  // that longer texts or larger fonts are not cut. The sizes have to be set before the flow below
  // uses them.
  for (QWidget* c : PanelTop->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
    if (c != LabelTitle && c != LabelInfo && !qobject_cast<QLineEdit*>(c)) c->resize(c->sizeHint());
  for (QLineEdit* e : PanelTop->findChildren<QLineEdit*>()) e->resize(e->width(), e->sizeHint().height());
  // A null pointer stands between independent groups; a label and its field follow each other
  // without one, so that they belong together. Keep this when adding a control. One that is
  // missing from the list would get a size above but no place.
  const std::vector<QWidget*> flow = {btnAddIntra,
                                      nullptr,
                                      btnAddExtra,
                                      nullptr,
                                      btnRemove,
                                      nullptr,
                                      btnClear,
                                      nullptr,
                                      cbPhotometricCalibration,
                                      FlowBreak(),
                                      LabelDefaultDefocus,
                                      edDefaultDefocus,
                                      nullptr,
                                      LabelDefaultDisc,
                                      edDefaultDisc,
                                      nullptr,
                                      LabelPairingMode,
                                      ComboPairing,
                                      nullptr,
                                      LabelPairTol,
                                      EditPairTol,
                                      nullptr,
                                      LabelRegMethod,
                                      ComboRegMethod,
                                      nullptr,
                                      LabelRobustSigma,
                                      edRobustSigma,
                                      nullptr,
                                      LabelMinCorrelation,
                                      edMinCorrelation,
                                      nullptr,
                                      CheckRejectInconsistent,
                                      nullptr,
                                      CheckAutoModel,
                                      EditAsymThreshold,
                                      LabelAsymPercent};
  const int bottom = FlowLayoutControls(flow, margin, infoBottom + gap, w - margin, Len(18), Len(8), Len(6));
  // PanelTop has no layout that could report a height, so the height has to be fixed from the
  // lowest row found here. A narrower window gives more rows and so a taller panel.
  PanelTop->setFixedHeight(bottom + gap);
  layingTop_ = false;
}

// Close is sized and placed first, at the right edge, because its left side is the limit for the
// other controls. These flow from the left and break into a new row before they reach it. The
// status text goes below both, and its bottom gives the panel height.
void TMultiFrameForm::LayoutBottom() {
  // The same protection as in LayoutTop: fixing the panel height would otherwise bring the resize
  // event back into this method.
  if (layingBottom_ || !ready_) return;
  layingBottom_ = true;
  const int margin = Len(8);
  const int w = std::max(PanelBottom->width(), Len(300));
  const int h = std::max(btnAnalyze->sizeHint().height(), Len(28));
  // The buttons have a least design width but grow with their text, so a larger font cannot cut
  // the caption.
  btnAnalyze->resize(std::max(Len(150), btnAnalyze->sizeHint().width()), h);
  btnPreviewPairs->resize(std::max(Len(130), btnPreviewPairs->sizeHint().width()), h);
  btnClose->resize(std::max(Len(120), btnClose->sizeHint().width()), h);
  rbMode->resize(rbMode->sizeHint());
  btnClose->move(w - margin - btnClose->width(), margin);
  btnStop->resize(std::max(Len(80), btnStop->sizeHint().width()), h);
  ProgressPairs->resize(ProgressPairs->width(), h);
  const int flowBottom =
      FlowLayoutControls({btnAnalyze, nullptr, btnPreviewPairs, nullptr, rbMode, nullptr, ProgressPairs, btnStop},
                         margin, margin, btnClose->x() - margin, Len(12), Len(6), Len(6));
  const int line = LabelStatus->fontMetrics().lineSpacing();
  // The flow can end above or below the Close button, so the status starts under the lower of the
  // two.
  const int statusBottom = PlaceWrappedLabel(LabelStatus, margin, std::max(flowBottom, btnClose->y() + h) + Len(4),
                                             w - 2 * margin, line, 3 * line + 2);
  PanelBottom->setFixedHeight(statusBottom + margin);
  layingBottom_ = false;
}

// The label's height depends on the width it wraps in, so the inner page width is worked out
// first: the page less two side margins and a small reserve. The scroll area then gets the height
// of the text, within a floor and half of the page.
void TMultiFrameForm::FitSummary() {
  const int width = std::max(Len(100), TabResults->width() - 2 * Len(12) - Len(4));
  const int needed = LabelResultSummary->heightForWidth(width);
  // The floor of Len(20) also guarantees that the upper bound given to clamp below is not less
  // than the lower one, which clamp requires.
  const int limit = std::max(Len(20), TabResults->height() / 2);
  SummaryScroll->setMinimumHeight(Len(20));
  // With an unscaled font and a page 400 pixels high, the limit is 200: text needing 90 pixels
  // gets 92, text needing 300 gets 200 and scrolls.
  SummaryScroll->setMaximumHeight(std::clamp(needed + 2, Len(20), limit));
}

void TMultiFrameForm::SetStatus(const std::string& text) {
  // The state keeps the same text as the label, so that a later ShowState writes back what was
  // last shown. Some callers pass State.Status itself; assigning a string to itself leaves it
  // unchanged.
  State.Status = text;
  LabelStatus->setText(Q(text));
  // A longer status may wrap onto more lines and change the height of the bottom panel, so the
  // panel is laid out again on every change.
  if (ready_) LayoutBottom();
}

// Works from the content outwards: first all columns by their content up to a limit, then the file
// column, and last the stretch column, because the space left for it depends on the widths of the
// others.
void TMultiFrameForm::FitColumns(TStringGrid* grid, const TMultiFrameGridGeometry& geometry) {
  // Without that column the grid is not set up for this geometry yet, and the calls below would
  // address a column that does not exist.
  if (grid->columnCount() <= geometry.StretchColumn) return;
  const int limit = Len(360);
  AutoSizeGridColumns(grid, limit);
  // The file names are never cut: the column is as wide as the longest name
  // (the table scrolls sideways when it must), and no wider, so that the
  // defocus and disc columns beside it stay in view.
  if (grid == StringGridFrames) grid->setColumnWidth(mfcFile, std::max(Len(120), MeasureGridColumn(grid, mfcFile)));
  // The least width of the stretch column is its content width, but at most the limit and at least
  // the design minimum. With a minimum of 200 and a limit of 360, content of 500 gives 360 and
  // content of 120 gives 200.
  StretchGridColumn(
      grid, geometry.StretchColumn,
      std::max(Len(geometry.StretchMinWidth), std::min(MeasureGridColumn(grid, geometry.StretchColumn), limit)));
}

void TMultiFrameForm::FillGrid(TStringGrid* grid, const TMultiFrameTable& table,
                               const TMultiFrameGridGeometry& geometry) {
  // The former value is restored at the end instead of false. FillFramesGrid calls this method
  // with the flag already set and goes on changing cells afterwards, so it must not be cleared
  // here.
  const bool wasUpdating = updating_;
  updating_ = true;
  // The geometry decides the number of columns, not the table. Rows with fewer cells are filled up
  // with empty text, and cells beyond the last column are left out.
  const int columns = static_cast<int>(geometry.Widths.size());
  grid->SetSize(columns, static_cast<int>(table.size()));
  // The title row looks like a fixed row: the button colour, not editable.
  const QBrush fixed = grid->palette().button();
  for (int r = 0; r < static_cast<int>(table.size()); ++r)
    for (int c = 0; c < columns; ++c) {
      grid->SetCell(c, r, c < static_cast<int>(table[r].size()) ? table[r][c] : std::string());
      QTableWidgetItem* it = grid->item(r, c);
      if (!it) continue;
      if (r == 0) {
        it->setBackground(fixed);
        // Leaving out the selectable flag as well keeps the title row out of the row selection.
        it->setFlags(Qt::ItemIsEnabled);
      } else if (grid != StringGridFrames) {
        it->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
      }
    }
  grid->verticalHeader()->setDefaultSectionSize(grid->fontMetrics().height() + Len(6));
  grid->verticalHeader()->setMinimumSectionSize(grid->fontMetrics().height() + Len(2));
  // Comes after the cells are written, because the column widths are measured from their texts.
  FitColumns(grid, geometry);
  updating_ = wasUpdating;
}

void TMultiFrameForm::FillFramesGrid() {
  // Stays set over the second loop too: changing the flags or the tooltip of an item also raises
  // cellChanged, not only changing its text.
  updating_ = true;
  FillGrid(StringGridFrames, State.FramesTable(), FramesGridGeometry());
  // Only the use, defocus, diameter and pair columns take typing; the file cell
  // tells the whole path.
  for (int r = 1; r < StringGridFrames->rowCount(); ++r)
    for (int c = 0; c < StringGridFrames->columnCount(); ++c)
      if (QTableWidgetItem* it = StringGridFrames->item(r, c)) {
        // With no frames loaded, the rows that the table still has are not frames, so none of
        // their cells can be edited.
        const bool editable = !State.Frames.empty() && (c == mfcUse || c == mfcDefocus || c == mfcDisc || c == mfcPair);
        it->setFlags(editable ? Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsEditable
                              : Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        // Row r shows frame r - 1 because of the title row. The bound keeps rows that have no
        // frame from reading past the list.
        if (c == mfcFile && r - 1 < static_cast<int>(State.Frames.size()))
          it->setToolTip(Q(State.Frames[r - 1].FileName));
      }
  updating_ = false;
}

// Rebuilds the whole output side of the window from State: the three tables, summary, protocol and
// status. It does not write to the option controls; that is the task of OptionsToControls. Methods
// that change State call it afterwards instead of updating single widgets.
void TMultiFrameForm::ShowState() {
  FillFramesGrid();
  FillGrid(GridPairs, State.PairsTable(), PairsGridGeometry());
  FillGrid(GridStatistics, State.StatisticsTable(), StatisticsGridGeometry());
  // Escaping makes characters such as < in the summary appear as text, where rich text would take
  // them for the start of a tag. FitSummary has to follow, because it measures the new text.
  LabelResultSummary->setText("<b>" + Q(State.Summary).toHtmlEscaped() + "</b>");
  FitSummary();
  MemoProtocol->setPlainText(Q(ReplaceLineBreaks(State.Protocol, "\n")));
  SetStatus(State.Status);
}

void TMultiFrameForm::OptionsToControls() {
  // Setting check boxes and combo boxes raises their change signals. Without the flag the first
  // one would call P1OptionChanged, which reads all controls back, and values not loaded yet would
  // be overwritten by the old contents of their controls.
  loading_ = true;
  State.OptionsToControls();
  const TMultiFrameControls& c = State.Controls;
  edDefaultDefocus->setText(Q(c.DefaultDefocus));
  edDefaultDisc->setText(Q(c.DefaultDisc));
  edRobustSigma->setText(Q(c.RobustSigma));
  edMinCorrelation->setText(Q(c.MinCorrelation));
  CheckBoxUseRegistration->setChecked(c.UseRegistration);
  CheckBoxRotateExtra->setChecked(c.RotateExtra);
  CheckBoxRobustMedian->setChecked(c.RobustMedian);
  ComboPairing->setCurrentIndex(c.Pairing);
  EditPairTol->setText(Q(c.PairTolerance));
  ComboRegMethod->setCurrentIndex(c.RegMethod);
  CheckAutoModel->setChecked(c.AutoModel);
  EditAsymThreshold->setText(Q(c.AsymThreshold));
  CheckRejectInconsistent->setChecked(c.RejectInconsistent);
  CheckResidualWeights->setChecked(c.ResidualWeights);
  CheckAllGroups->setChecked(c.AllGroups);
  rbMode->SetItemIndex(c.Model);
  loading_ = false;
}

// The way back from OptionsToControls: the raw texts and states go into State.Controls first, and
// State then turns them into options. It runs before the actions that use the options, because
// several controls have no handler of their own and would otherwise still count with their former
// values.
void TMultiFrameForm::ControlsToOptions() {
  TMultiFrameControls& c = State.Controls;
  c.DefaultDefocus = edDefaultDefocus->text().toStdString();
  c.DefaultDisc = edDefaultDisc->text().toStdString();
  c.RobustSigma = edRobustSigma->text().toStdString();
  c.MinCorrelation = edMinCorrelation->text().toStdString();
  c.PairTolerance = EditPairTol->text().toStdString();
  c.AsymThreshold = EditAsymThreshold->text().toStdString();
  c.Pairing = ComboPairing->currentIndex();
  c.RegMethod = ComboRegMethod->currentIndex();
  // Anything but index 1, including no selection at all, counts as the first model.
  c.Model = rbMode->ItemIndex() == 1 ? 1 : 0;
  c.UseRegistration = CheckBoxUseRegistration->isChecked();
  c.RotateExtra = CheckBoxRotateExtra->isChecked();
  c.RobustMedian = CheckBoxRobustMedian->isChecked();
  c.RejectInconsistent = CheckRejectInconsistent->isChecked();
  c.AutoModel = CheckAutoModel->isChecked();
  c.ResidualWeights = CheckResidualWeights->isChecked();
  c.AllGroups = CheckAllGroups->isChecked();
  c.PhotometricCalibration = cbPhotometricCalibration->isChecked();
  State.ControlsToOptions();
}

// Returns the chosen paths, or an empty list when the dialog is cancelled; the callers then change
// nothing. A chooser set for testing bypasses the dialog and also leaves the remembered folder as
// it is.
std::vector<std::string> TMultiFrameForm::ChooseFiles(const std::string& title) {
  if (gChooser) return gChooser(title);
  const QStringList files = QFileDialog::getOpenFileNames(this, Q(title), Q(DialogStartPath(TDialogFolderKind::Images)),
                                                          QtFilter(DialogFilter(kImageFilter)));
  if (!files.isEmpty()) RememberDialogFolder(TDialogFolderKind::Images, files.first().toStdString());
  std::vector<std::string> list;
  for (const QString& f : files) list.push_back(f.toStdString());
  return list;
}

// Side 0 is INTRA and side 1 is EXTRA. The fields are read first so that the default defocus and
// disc diameter typed last are in force for the new images.
void TMultiFrameForm::AddFrames(int side, const std::vector<std::string>& files) {
  ControlsToOptions();
  QApplication::setOverrideCursor(Qt::WaitCursor);
  State.AddFrames(side, files);
  // Qt keeps override cursors on a stack, so each set needs exactly one restore, or the wait
  // cursor stays.
  QApplication::restoreOverrideCursor();
  ShowState();
}

void TMultiFrameForm::btnAddIntraClick() {
  const std::vector<std::string> files = ChooseFiles("Add INTRA images");
  if (!files.empty()) AddFrames(0, files);
}

void TMultiFrameForm::btnAddExtraClick() {
  const std::vector<std::string> files = ChooseFiles("Add EXTRA images");
  if (!files.empty()) AddFrames(1, files);
}

// Follows the same order as AddFrames, with one refresh of the view after all lines have been
// read.
void TMultiFrameForm::ImportFrameLines(const std::vector<std::string>& lines) {
  ControlsToOptions();
  QApplication::setOverrideCursor(Qt::WaitCursor);
  State.ImportFrameLines(lines);
  QApplication::restoreOverrideCursor();
  ShowState();
}

// Saves the fields of this window first, then lets State take what it needs from the kept state.
// Only the two default texts are written back to the controls; the other controls go on showing
// what they showed before.
void TMultiFrameForm::TakeOver(const TMultiFrameFormState& kept) {
  ControlsToOptions();
  State.TakeOver(kept);
  loading_ = true;
  edDefaultDefocus->setText(Q(State.Controls.DefaultDefocus));
  edDefaultDisc->setText(Q(State.Controls.DefaultDisc));
  loading_ = false;
  ShowState();
}

void TMultiFrameForm::ReadSetOptions(const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  // Puts the current fields into State.Options before the lines are read into it, so that the
  // reading starts from what the window shows and not from older values.
  ControlsToOptions();
  const bool wasReady = ready_;
  // Switches the handlers off while the options are replaced and loaded into the controls. The
  // former value comes back afterwards, so the call also works before the window is ready. The
  // tables are not refreshed here.
  ready_ = false;
  ReadMultiFrameSetOptions(lines, State.Options);
  OptionsToControls();
  ready_ = wasReady;
}

void TMultiFrameForm::WriteSetOptions(std::vector<std::string>& lines) {
  // Text typed since the last action may not be in the options yet, so it is collected before
  // writing.
  ControlsToOptions();
  State.WriteSetOptions(lines);
}

void TMultiFrameForm::btnRemoveClick() {
  const int row = StringGridFrames->currentRow();
  // The current row is -1 when nothing is selected, and 0 is the title. With three frames the rows
  // 1 to 3 are valid and stand for frames 0 to 2.
  if (row < 1 || row > static_cast<int>(State.Frames.size())) return;
  State.RemoveFrame(row - 1);
  ShowState();
  // The same row may now hold another frame. The row number need not change for that, so no
  // selection signal can be relied on to refresh the picture.
  ShowPreview();
}

void TMultiFrameForm::btnClearClick() {
  State.ClearFrames();
  ShowState();
  ImagePreview->ClearPicture();
}

void TMultiFrameForm::cbPhotometricCalibrationClick() {
  if (loading_ || !ready_) return;
  // False means that the click is not to be carried out, so neither State nor the frames are
  // touched.
  if (!HandleCalibrationCheckClick(cbPhotometricCalibration)) return;
  // State has to know the new setting before ReloadFrames runs. With an empty list it is only
  // noted, and images added later are read with the box as it then stands.
  State.Controls.PhotometricCalibration = cbPhotometricCalibration->isChecked();
  if (State.Frames.empty()) return;
  ControlsToOptions();
  QApplication::setOverrideCursor(Qt::WaitCursor);
  const bool ok = State.ReloadFrames();
  QApplication::restoreOverrideCursor();
  // If the reload does not succeed, the tables and the preview are left as they are.
  if (!ok) return;
  ShowState();
  ShowPreview();
}

void TMultiFrameForm::P1OptionChanged() {
  // The three flags cover controls being loaded, a window still being built and a grid being
  // filled. In each case the change comes from code and must not be taken for a choice of the
  // user.
  if (loading_ || !ready_ || updating_) return;
  ControlsToOptions();
  State.OptionChanged();
  ShowState();
}

void TMultiFrameForm::rbModeClick() {
  if (loading_ || !ready_) return;
  const int chosen = rbMode->ItemIndex();
  // State has the last word: it returns the model that stands, which can differ from the one
  // clicked. If 1 was chosen and 0 comes back, the group is set to 0 again, under loading_ so that
  // this cannot count as a new choice.
  const int stands = State.ChooseModel(chosen);
  if (stands != chosen) {
    loading_ = true;
    rbMode->SetItemIndex(stands);
    loading_ = false;
  }
  if (!updating_) ShowState();
}

// Takes the grid row, with the title as row 0, and hands the frame index to State. ShowState then
// rewrites the cell from State, so the grid shows the value State holds and not necessarily the
// text as typed.
void TMultiFrameForm::EditFrameCell(int row, int column, const std::string& text) {
  if (updating_ || row < 1 || row > static_cast<int>(State.Frames.size())) return;
  State.EditFrameCell(row - 1, column, text);
  ShowState();
  ShowPreview();
}

void TMultiFrameForm::btnPreviewPairsClick() {
  if (State.Frames.empty()) return;
  ControlsToOptions();
  // The window keeps handling events during a run, so this button can be clicked again before the
  // first run has ended.
  if (AnalysisRun->Running()) return;
  // The pairing measures every frame's disc: on the worker, the window answering.
  AnalysisRun->Run([this](TRunControl&) { State.PreviewPairs(); });
  // A preview updates just the protocol and the status. The result tables and the summary are not
  // rebuilt and keep showing what they showed before.
  MemoProtocol->setPlainText(Q(ReplaceLineBreaks(State.Protocol, "\n")));
  PageControlMain->setCurrentIndex(2);
  SetStatus(State.Status);
}

void TMultiFrameForm::btnAnalyzeClick() {
  ControlsToOptions();
  if (State.Frames.empty()) {
    State.Analyze();  // the information box
    return;
  }
  if (AnalysisRun->Running()) return;
  // State.Analyze does its work through OnRun and returns when the run is over, while clicks are
  // still handled in between. The button is therefore off for exactly that time.
  btnAnalyze->setEnabled(false);
  const bool ok = State.Analyze();
  btnAnalyze->setEnabled(true);
  // A stop and a failure are treated differently. After a stop the method returns before
  // ShowState, so the former result stays in view. After any other failure the window is refreshed
  // from State, but the current tab is kept.
  if (!ok && AnalysisRun->Stopped()) {
    // The tables, the protocol and the frame states still show the previous result.
    SetStatus(MultiPlaneStoppedStatus(AnalysisRun->ElapsedSeconds()) + " The previous result is kept.");
    return;
  }
  ShowState();
  if (ok) PageControlMain->setCurrentWidget(TabResults);
}

// Draws the selected frame in grey, stretched linearly from its darkest to its brightest pixel.
// The scale is worked out for each image alone, so the brightness of two previews cannot be
// compared.
void TMultiFrameForm::ShowPreview() {
  const int row = StringGridFrames->currentRow();
  if (row < 1 || row > static_cast<int>(State.Frames.size())) {
    ImagePreview->ClearPicture();
    return;
  }
  const TDoubleImage& img = State.Frames[row - 1].Image;
  // Has to come before the first pixel is read below, since an empty image has none.
  if (img.Width() <= 0 || img.Height() <= 0) {
    ImagePreview->ClearPicture();
    return;
  }
  double lo = img[0][0], hi = img[0][0];
  for (int y = 0; y < img.Height(); ++y)
    for (int x = 0; x < img.Width(); ++x) {
      lo = std::min(lo, img[y][x]);
      hi = std::max(hi, img[y][x]);
    }
  // In a uniform image the range is zero and the division below would be 0/0. With a range of 1
  // instead, every pixel gives k = 0 and the picture is black.
  if (std::fabs(hi - lo) <= 1e-30) hi = lo + 1;
  TRgbRaster raster = NewRgbRaster(img.Width(), img.Height());
  for (int y = 0; y < img.Height(); ++y)
    for (int x = 0; x < img.Width(); ++x) {
      double k = (img[y][x] - lo) / (hi - lo);
      // A NaN pixel gives a k that is not finite. It is drawn black, because clamp would let NaN
      // through and converting it to an integer is undefined.
      k = std::isfinite(k) ? std::clamp(k, 0.0, 1.0) : 0.0;
      // With lo = 100 and hi = 1100, a pixel of 600 gives k = 0.5, then 127.5, which is rounded to
      // the even value 128.
      raster.SetGrey(x, y, static_cast<std::uint8_t>(std::nearbyint(255 * k)));
    }
  ImagePreview->SetPicture(RgbRasterToImage(std::move(raster)));
}

// Drives the window from a text file of keyword and argument lines, through the same methods that
// the buttons use. Frames are added and removed while reading; the analysis and the snapshot
// follow once, after the last line. Lines with other keywords are skipped. Everything is logged
// and written next to the script.
void TMultiFrameForm::RunTestScript(const std::string& path) {
  State.Logging = true;
  State.Log.clear();
  // A reference to the log in State, so that the messages State adds and the lines added here end
  // up in one list, in the order in which they happen.
  std::vector<std::string>& log = State.Log;
  std::string snapshotFolder;
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw EKelvoError("The test script cannot be read: " + path);
    std::string line;
    while (std::getline(in, line)) {
      // The file is opened in binary mode, so lines ending in CR LF keep their CR, which would
      // otherwise become part of the file name.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::string keyword, argument;
      SplitFrameLine(line, keyword, argument);
      if (keyword == "INTRA" || keyword == "EXTRA") {
        AddFrames(keyword == "INTRA" ? 0 : 1, {argument});
      } else if (keyword == "MODEL") {
        if (UpperCase(argument) == "DM") {
          // Keeps rbModeClick from acting on the change. The model still reaches the options,
          // because AddFrames and btnAnalyzeClick read the controls first.
          loading_ = true;
          rbMode->SetItemIndex(1);
          loading_ = false;
        }
      } else if (keyword == "SNAPSHOT") {
        snapshotFolder = argument;
      } else if (keyword == "REMOVE") {
        // Text that is not a number gives 0, which is outside the valid range: nothing is removed,
        // but the line is still logged. Numbers count from 1 and so equal the grid row of the
        // frame.
        const int n = ParseIntDef(argument, 0);
        if (n >= 1 && n <= static_cast<int>(State.Frames.size())) {
          StringGridFrames->setCurrentCell(n, 0);
          btnRemoveClick();
        }
        log.push_back(Fmt("after REMOVE %d: %d frames, grid rows %d, row 1 file \"%s\"", n,
                          static_cast<int>(State.Frames.size()), StringGridFrames->rowCount(),
                          StringGridFrames->Cell(mfcFile, 1)));
      }
    }
    log.push_back(Fmt("%d frames", static_cast<int>(State.Frames.size())));
    // Without frames btnAnalyzeClick would open the information box, and the script would wait for
    // someone to close it.
    if (!State.Frames.empty()) btnAnalyzeClick();
    if (State.HasResult) {
      std::string summary;
      MultiFrameSummaryLine(summary, State.Statistics);
      log.push_back("RESULT " + summary);
    }
    if (!snapshotFolder.empty()) {
      if (!isVisible()) show();
      TGuiSnapshotDriver driver(snapshotFolder);
      driver.SnapshotForm(this, "MultiFrameResult");
      driver.SaveReports();
    }
  } catch (const std::exception& e) {
    const TExceptionInfo info = CurrentExceptionInfo();
    log.push_back("TEST ERROR " + info.ClassName + ": " + e.what());
    const std::vector<std::string> frames = StackFrameTexts(info.Frames);
    log.push_back("  at " + (frames.empty() ? std::string("(unknown address)") : frames[0]));
  }
  std::string text;
  for (const auto& l : log) text += l + "\r\n";
  std::string error;
  WriteFileSafely(path + ".result.txt", text, error);
  // The dialog result tells the caller the outcome: 1 when State holds a result, 2 when it does
  // not.
  setResult(State.HasResult ? 1 : 2);
}
