// The multi-plane window (see MultiPlaneFormUnit.h).
#include "app/MultiPlaneFormUnit.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileDialog>
#include <QFontDatabase>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QVBoxLayout>

#include <atomic>
#include <cstdlib>
#include <exception>

#include "analyses/MultiFrameSorStart.h"
#include "analyses/MultiPlaneWorker.h"
#include "app/FrameCalibrationFormUnit.h"
#include "app/GuiLayout.h"
#include "app/KelvoMessages.h"
#include "app/KelvoWidgets.h"
#include "app/RunWorker.h"
#include "diffraction/DiffractionSolver.h"
#include "imaging/ConfigPaths.h"
#include "imaging/DialogFolders.h"
#include "imaging/EnvSettings.h"
#include "imaging/FitsSimple.h"
#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"
#include "roddier/RoddierTypes.h"

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

// A function-local static, so one chooser serves every window of the process and exists from the
// first call on. It starts out empty, and ChooseFiles then opens the real dialogs.
TMultiPlaneForm::TFileChooser& FileChooser() {
  static TMultiPlaneForm::TFileChooser chooser;
  return chooser;
}

// The pick list of the position-source column.
class TSourceDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  // The items keep the order of MultiPlaneSourceWords, so item 0, the fallback of setEditorData,
  // is the first word of that list. The view that asked for the editor also disposes of it.
  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex&) const override {
    auto* box = new QComboBox(parent);
    for (const std::string& w : MultiPlaneSourceWords()) box->addItem(Q(w));
    return box;
  }
  // The cell's text is compared as a whole and without regard to case. When no item matches,
  // findText gives -1 and the first item is selected, so the box does not open blank.
  void setEditorData(QWidget* editor, const QModelIndex& index) const override {
    auto* box = static_cast<QComboBox*>(editor);
    const int i = box->findText(index.data().toString(), Qt::MatchFixedString);
    box->setCurrentIndex(i < 0 ? 0 : i);
  }
  // Writing the text into the model makes the grid emit cellChanged for column 4, which is how a
  // picked word reaches State.SourcePicked. The word itself is stored, not the item index, because
  // PullControls copies cell texts into State.Grid.
  void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override {
    model->setData(index, static_cast<QComboBox*>(editor)->currentText());
  }
};

}  // namespace

// The setting is process-wide: it also holds for windows created later, until another chooser is
// set. Passing an empty one brings the real dialogs back.
void TMultiPlaneForm::SetFileChooserForTesting(TFileChooser chooser) { FileChooser() = std::move(chooser); }

// Creates the widgets from top to bottom, then connects them, and fills them from State only at
// the end. That order matters because ShowState, PullControls and LayoutButtons use the widgets
// without null checks. A new option control needs a line in both ShowState and PullControls, or
// its value is lost between State and the window.
TMultiPlaneForm::TMultiPlaneForm(QWidget* owner) : QDialog(owner) {
  setObjectName("MultiPlaneForm");
  setWindowTitle("Multi-plane diffraction reconstruction (any planes incl. focus)");
  resize(1180, 720);
  setMinimumHeight(600);
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);

  // Buttons: placed by the flow layout whenever the panel changes its width.
  PanelButtons = new QWidget(this);
  PanelButtons->setObjectName("PanelButtons");
  PanelButtons->setFixedHeight(Scale96(40));
  // PanelButtons has no Qt layout, so nothing gives the buttons a size or place by itself. They
  // get their size here from adjustSize and their position later from LayoutButtons.
  auto button = [this](QPushButton*& b, const char* name, const char* caption, const char* hint) {
    b = new QPushButton(caption, PanelButtons);
    b->setObjectName(name);
    b->adjustSize();
    if (hint) SetControlHint(b, std::string(hint));
  };
  button(btnAddImages, "btnAddImages", "Add images...",
         "Add image files (FITS, PNG, TIFF, ...); enter the signed position z of each");
  button(btnRemove, "btnRemove", "Remove", "Remove the selected image from the list");
  button(btnLoadTask, "btnLoadTask", "Load task...", "Load a saved task (*.mpd): images, positions and options");
  button(btnSaveTask, "btnSaveTask", "Save task...", "Save images, positions and options as a task (*.mpd)");
  button(btnCalculate, "btnCalculate", "Calculate", "Joint reconstruction of one wavefront from all used images");
  QFont bold = btnCalculate->font();
  bold.setBold(true);
  btnCalculate->setFont(bold);
  // Bold text is wider than the normal text the button was sized for, so it is measured again.
  btnCalculate->adjustSize();
  button(btnStop, "btnStop", "Stop", "Stop the running calculation (finishes the current evaluation)");
  btnStop->setEnabled(false);
  button(btnSaveProtocol, "btnSaveProtocol", "Save protocol...", nullptr);
  btnSaveProtocol->setEnabled(false);
  button(btnUseResult, "btnUseResult", "Show result in main window",
         "Close and show the map, PSF, MTF and report in the main window");
  btnUseResult->setEnabled(false);
  cbPhotometricCalibration = new QCheckBox(PanelButtons);
  cbPhotometricCalibration->setObjectName("cbPhotometricCalibration");
  button(btnClose, "btnClose", "Close", nullptr);
  // The filter reports size changes of the panel to eventFilter, which places the buttons anew.
  PanelButtons->installEventFilter(this);
  root->addWidget(PanelButtons);

  GridPlanes = new TStringGrid(this);
  GridPlanes->setObjectName("GridPlanes");
  GridPlanes->setFixedHeight(Scale96(200));
  GridPlanes->SetSize(kMultiPlaneGridColumns, 1);
  // Narrow to start with: the column layout widens every column to its text.
  GridPlanes->horizontalHeader()->setDefaultSectionSize(Scale96(24));
  GridPlanes->horizontalHeader()->setMinimumSectionSize(Scale96(16));
  // Only column 4 gets the pick list; the other editable columns keep the standard text editor.
  GridPlanes->setItemDelegateForColumn(4, new TSourceDelegate(GridPlanes));
  GridPlanes->setSelectionBehavior(QAbstractItemView::SelectRows);
  GridPlanes->setSelectionMode(QAbstractItemView::SingleSelection);
  GridPlanes->installEventFilter(this);
  root->addWidget(GridPlanes);

  // Options: instrument, measurement, reconstruction.
  PanelOptions = new QWidget(this);
  PanelOptions->setObjectName("PanelOptions");
  PanelOptions->setFixedHeight(Scale96(224));
  auto* options = new QHBoxLayout(PanelOptions);
  options->setContentsMargins(Scale96(6), Scale96(2), Scale96(6), Scale96(2));
  GroupInstrument = new QGroupBox("Instrument (taken from the main window)", PanelOptions);
  GroupInstrument->setObjectName("GroupInstrument");
  auto* gi = new QVBoxLayout(GroupInstrument);
  LabelInstrument = new QLabel(GroupInstrument);
  LabelInstrument->setObjectName("LabelInstrument");
  LabelInstrument->setWordWrap(true);
  LabelInstrument->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  gi->addWidget(LabelInstrument, 1);
  // Never narrower than its caption, whatever room the window has.
  GroupInstrument->setMinimumWidth(
      std::max(Scale96(240), GroupInstrument->fontMetrics().horizontalAdvance(GroupInstrument->title()) + Scale96(24)));
  options->addWidget(GroupInstrument, 0);

  GroupMeasurement = new QGroupBox("Measurement (all images; 0 = unknown)", PanelOptions);
  GroupMeasurement->setObjectName("GroupMeasurement");
  auto* gm = new QGridLayout(GroupMeasurement);
  auto edit = [](QLineEdit*& e, const char* name, QWidget* parent) {
    e = new QLineEdit("0", parent);
    e->setObjectName(name);
  };
  edit(edGain, "edGain", GroupMeasurement);
  edit(edReadNoise, "edReadNoise", GroupMeasurement);
  edit(edSaturation, "edSaturation", GroupMeasurement);
  SetControlHint(edGain, std::string("Camera gain; needed for the photon-noise model (bright focal images)"));
  SetControlHint(edReadNoise, std::string("0 = use the noise of the image background"));
  SetControlHint(edSaturation, std::string("Pixels at or above this value are excluded; 0 = no limit"));
  gm->addWidget(new QLabel("Gain [e/ADU]"), 0, 0);
  gm->addWidget(edGain, 0, 1);
  gm->addWidget(new QLabel("Read noise [e]"), 1, 0);
  gm->addWidget(edReadNoise, 1, 1);
  gm->addWidget(new QLabel("Saturation [ADU]"), 2, 0);
  gm->addWidget(edSaturation, 2, 1);
  gm->setRowStretch(3, 1);
  gm->setColumnStretch(2, 1);
  for (QLineEdit* e : {edGain, edReadNoise, edSaturation}) e->setFixedWidth(Scale96(72));
  options->addWidget(GroupMeasurement, 0);

  GroupOptions = new QGroupBox("Reconstruction", PanelOptions);
  GroupOptions->setObjectName("GroupOptions");
  auto* go = new QGridLayout(GroupOptions);
  go->setVerticalSpacing(Scale96(2));
  edit(edOrder, "edOrder", GroupOptions);
  edOrder->setText("8");
  auto combo = [this](QComboBox*& c, const char* name, const std::vector<std::string>& items) {
    c = new QComboBox(GroupOptions);
    c->setObjectName(name);
    for (const std::string& s : items) c->addItem(Q(s));
  };
  combo(cbVariance, "cbVariance", MultiPlaneVarianceItems());
  combo(cbStart, "cbStart", MultiPlaneStartItems());
  combo(cbPropagation, "cbPropagation", MultiPlanePropagationItems());
  // Every combo box as wide as its longest item, so that no choice is cut.
  for (QComboBox* c : {cbVariance, cbStart, cbPropagation}) {
    c->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    c->setMinimumWidth(c->sizeHint().width());
  }
  edOrder->setFixedWidth(Scale96(48));
  auto* row0 = new QHBoxLayout;
  row0->setSpacing(Scale96(6));
  row0->addWidget(new QLabel("Zernike order"));
  row0->addWidget(edOrder);
  row0->addSpacing(Scale96(12));
  row0->addWidget(new QLabel("Noise model"));
  row0->addWidget(cbVariance);
  row0->addStretch(1);
  auto* row1 = new QHBoxLayout;
  row1->setSpacing(Scale96(6));
  row1->addWidget(new QLabel("Start"));
  row1->addWidget(cbStart);
  row1->addSpacing(Scale96(12));
  row1->addWidget(new QLabel("Propagation"));
  row1->addWidget(cbPropagation);
  row1->addStretch(1);
  go->addLayout(row0, 0, 0);
  go->addLayout(row1, 1, 0);
  auto* checks = new QGridLayout;
  checks->setVerticalSpacing(Scale96(1));
  // Boxes are appended in enum order, so OptionChecks[i] belongs to the TMultiPlaneCheck value i.
  // PullControls and ShowState rely on this index. Three boxes go in a row: mpcFitBlur has the
  // value 7 and lands in row 7 / 3 = 2, column 7 % 3 = 1.
  for (int i = 0; i < mpcCount; ++i) {
    const TMultiPlaneCheckInfo& info = MultiPlaneCheckInfo()[static_cast<size_t>(i)];
    auto* box = new QCheckBox(info.Caption, GroupOptions);
    box->setObjectName(info.Name);
    SetControlHint(box, std::string(info.Hint));
    OptionChecks.push_back(box);
    checks->addWidget(box, i / 3, i % 3);
  }
  go->addLayout(checks, 2, 0);
  go->setRowStretch(3, 1);
  options->addWidget(GroupOptions, 1);
  root->addWidget(PanelOptions);

  MemoProtocol = new QPlainTextEdit(this);
  MemoProtocol->setObjectName("MemoProtocol");
  MemoProtocol->setReadOnly(true);
  MemoProtocol->setLineWrapMode(QPlainTextEdit::NoWrap);
  MemoProtocol->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  MemoProtocol->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  MemoProtocol->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  root->addWidget(MemoProtocol, 1);

  StatusBar = new TSimpleStatusBar(this);
  StatusBar->setObjectName("StatusBar");
  StatusBar->setSizeGripEnabled(false);
  ProgressBar = new QProgressBar(StatusBar);
  ProgressBar->setObjectName("ProgressBar");
  ProgressBar->setRange(0, 100);
  ProgressBar->setValue(0);
  ProgressBar->setFixedWidth(Scale96(180));
  ProgressBar->setVisible(false);
  StatusBar->addPermanentWidget(ProgressBar);
  root->addWidget(StatusBar);

  SetControlHint(edOrder, Fmt("Highest radial order of the fitted Zernike polynomials (%d to %d, default 8).",
                              kMinZernikeOrder, kMaxZernikeOrder));
  SetControlHint(cbVariance,
                 std::string("Noise model that weights the pixels in the fit:\r\nauto - photon + read noise with the "
                             "entered gain, otherwise with a gain estimated from the data;\r\nbackground noise only - "
                             "the same noise for all pixels, from the image background;\r\nphoton + read noise - needs "
                             "the gain (bright focal images);\r\nuniform - unweighted least squares;\r\nPoisson "
                             "likelihood (faint) - for faint images, needs the gain (slower);\r\nbalanced planes - "
                             "every image has the same total weight (as DM, robust)."));
  SetControlHint(cbStart, std::string("Start of the fit: auto = SOR solution of an INTRA / EXTRA pair when there is "
                                      "one, otherwise a multi-start over the low-order modes."));
  SetControlHint(cbPropagation,
                 std::string("Propagation of the field from the pupil to each image: focal scale = every image at "
                             "the focal length (the DM model's paraxial choice); Fresnel = each image at its true "
                             "distance L = f + z (default, as the DM model's default)."));
  SetControlHint(GridPlanes,
                 std::string("Position z [mm]: signed distance of the image from the focus (z < 0 INTRA, 0 focus, z "
                             "> 0 EXTRA; empty = unknown). Sigma z: allowed correction of the position (with Correct "
                             "plane positions). Weight and Wavelength [nm] of each image can be edited."));
  InitCalibrationCheckBox(cbPhotometricCalibration);
  cbPhotometricCalibration->adjustSize();
  setMinimumWidth(1130);

  connect(btnAddImages, &QPushButton::clicked, this, [this] {
    const auto files =
        ChooseFiles("Add images",
                    "Images (*.fit;*.fits;*.fts;*.png;*.tif;*.tiff;*.bmp;*.jpg;*.jpeg)|*.fit;*.fits;*.fts;"
                    "*.png;*.tif;*.tiff;*.bmp;*.jpg;*.jpeg|All files (*.*)|*.*",
                    false, true);
    // An empty list means that the dialog was cancelled, and the grid then stays as it is.
    if (!files.empty()) AddImages(files);
  });
  connect(btnRemove, &QPushButton::clicked, this, [this] { RemoveSelected(); });
  connect(btnLoadTask, &QPushButton::clicked, this, [this] { LoadTaskClick(); });
  connect(btnSaveTask, &QPushButton::clicked, this, [this] { SaveTaskClick(); });
  connect(btnCalculate, &QPushButton::clicked, this, [this] { StartCalculation(); });
  connect(btnStop, &QPushButton::clicked, this, [this] { btnStopClick(); });
  connect(btnSaveProtocol, &QPushButton::clicked, this, [this] { SaveProtocolClick(); });
  connect(btnUseResult, &QPushButton::clicked, this, [this] {
    // Accepted tells the caller of the dialog that there is a result to take over. The test
    // repeats what the button's enabled state already expresses, so a click without a result or
    // during a run does not close the window.
    if (State.HasResult && !State.Running) done(QDialog::Accepted);
  });
  connect(btnClose, &QPushButton::clicked, this, [this] { reject(); });
  // The signal is clicked, not toggled: Qt emits it for the user's click but not for setChecked,
  // so changing the box from code does not reload the images.
  connect(cbPhotometricCalibration, &QCheckBox::clicked, this, [this] { cbPhotometricCalibrationClick(); });
  // ShowGrid itself changes cells, and each change would come back here; filling_ breaks that
  // loop. Row 0 holds the titles and is no plane. The controls are pulled before State handles the
  // edit, because the ShowState that follows writes the whole state back and would otherwise undo
  // the edit just made.
  connect(GridPlanes, &QTableWidget::cellChanged, this, [this](int row, int column) {
    if (filling_ || State.Running || row < 1) return;
    PullControls();
    if (column == 0)
      State.UseToggled();
    else if (column == 4)
      State.SourcePicked();
    else
      State.GridEdited();
    ShowState();
  });
  // The signal is emitted on the worker's thread and handled on the window's. With a blocking
  // queued connection both must be different threads: emitting it from the main thread would
  // deadlock, which is why StartCalculation sets its first progress text directly in State.
  connect(this, &TMultiPlaneForm::ProgressReported, this, &TMultiPlaneForm::SetProgressText,
          Qt::BlockingQueuedConnection);
  // The window shows the run itself (its bar follows the fits, its buttons
  // are its own); the worker runs it and says when it ended.
  CalcRun = new TRunWorker(this);
  connect(CalcRun, &TRunWorker::Finished, this, &TMultiPlaneForm::WorkerTerminated);

  // ShowState does not write this box, so the box is the source of the value and State must copy
  // it. The copy is made here once, and afterwards by every PullControls.
  State.Controls.PhotometricCalibration = cbPhotometricCalibration->isChecked();
  ShowState();
  LayoutButtons();
}

// The worker thread holds plain pointers to this window and to Worker, so neither may go away
// before the run has ended. The wait has no time limit: it lasts until the calculation reacts to
// the stop request.
TMultiPlaneForm::~TMultiPlaneForm() {
  if (CalcRun->Running()) {
    // Only when the program ends under a running fit: it is stopped and waited for.
    *orphaned_ = true;
    // This drops only the end-of-run signal, so WorkerTerminated cannot run on a window that is
    // being destroyed. The connection for progress reports stays, because a report already waiting
    // for an answer has to be delivered before the worker can go on.
    disconnect(CalcRun, nullptr, this, nullptr);
    CalcRun->Stop();
    // A report may be waiting for this thread: keep serving until the run has ended.
    while (CalcRun->Running()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  // Must come after the wait above, since the running job computes through a raw pointer to this
  // object.
  Worker.reset();
}

std::string TMultiPlaneForm::StatusText() const { return State.Status; }

// The first half of every action: copies the widgets into State, which then does the work, and
// ShowState writes the outcome back. Without this call first, ShowState would replace what the
// user has typed since with the older values of State. Texts are copied as typed and are not
// checked here; a combo box without a choice gives -1.
void TMultiPlaneForm::PullControls() {
  TMultiPlaneControls& c = State.Controls;
  c.Order = edOrder->text().toStdString();
  c.Gain = edGain->text().toStdString();
  c.ReadNoise = edReadNoise->text().toStdString();
  c.Saturation = edSaturation->text().toStdString();
  c.Variance = cbVariance->currentIndex();
  c.Start = cbStart->currentIndex();
  c.Propagation = cbPropagation->currentIndex();
  for (int i = 0; i < mpcCount; ++i)
    c.Checks[static_cast<size_t>(i)] = OptionChecks[static_cast<size_t>(i)]->isChecked();
  c.PhotometricCalibration = cbPhotometricCalibration->isChecked();
  // Starts at 1 because row 0 holds the titles. The second bound keeps the loop inside State.Grid
  // if the widget has more rows than the state.
  for (int r = 1; r < GridPlanes->rowCount() && r < static_cast<int>(State.Grid.size()); ++r)
    for (int col = 0; col < kMultiPlaneGridColumns; ++col) {
      const QTableWidgetItem* it = GridPlanes->item(r, col);
      if (!it) continue;
      // Column 0 shows a check mark and no text, so its state is translated to "1" or "0", the
      // form ShowGrid reads back. The other columns are taken as text.
      State.Grid[static_cast<size_t>(r)][static_cast<size_t>(col)] =
          col == 0 ? (it->checkState() == Qt::Checked ? "1" : "0") : it->text().toStdString();
    }
}

// Rebuilds the whole table from State.Grid, reusing items that exist. Text, flags and check state
// are set anew for each cell, because after a row was removed an item may show a different plane
// than before.
void TMultiPlaneForm::ShowGrid() {
  filling_ = true;
  const int rows = static_cast<int>(State.Grid.size());
  GridPlanes->SetSize(kMultiPlaneGridColumns, rows);
  for (int r = 0; r < rows; ++r)
    for (int col = 0; col < kMultiPlaneGridColumns; ++col) {
      const std::string& text = State.Grid[static_cast<size_t>(r)][static_cast<size_t>(col)];
      QTableWidgetItem* it = GridPlanes->item(r, col);
      if (!it) {
        it = new QTableWidgetItem;
        GridPlanes->setItem(r, col, it);
      }
      // The base flags leave out editing, which a new QTableWidgetItem would allow by default.
      // Title cells and the remaining columns thus stay read-only.
      Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
      if (r == 0) {
        it->setText(Q(text));
        it->setBackground(GridPlanes->palette().button());
      } else if (col == 0) {
        it->setText(QString());
        it->setCheckState(text == "1" ? Qt::Checked : Qt::Unchecked);
        flags |= Qt::ItemIsUserCheckable;
      } else {
        it->setText(Q(text));
        // The user may edit columns 2, 4, 5, 6 and 7. Columns 1, 3 and 8 and the result columns
        // from 9 on are filled by State alone.
        if (col == 2 || col == 4 || (col >= 5 && col <= 7)) flags |= Qt::ItemIsEditable;
      }
      it->setFlags(flags);
    }
  // The guard must be down again before control returns to the event loop, or later edits by the
  // user would be ignored by the cellChanged handler.
  filling_ = false;
  LayoutGridColumns();
}

// The second half of every action: makes the widgets agree with State. It overwrites unsaved
// typing, so callers pull the controls first. The calibration box is left out, as its click
// handler and the calibration helpers manage it.
void TMultiPlaneForm::ShowState() {
  const TMultiPlaneControls& c = State.Controls;
  edOrder->setText(Q(c.Order));
  edGain->setText(Q(c.Gain));
  edReadNoise->setText(Q(c.ReadNoise));
  edSaturation->setText(Q(c.Saturation));
  cbVariance->setCurrentIndex(c.Variance);
  cbStart->setCurrentIndex(c.Start);
  cbPropagation->setCurrentIndex(c.Propagation);
  for (int i = 0; i < mpcCount; ++i) OptionChecks[static_cast<size_t>(i)]->setChecked(c.Checks[static_cast<size_t>(i)]);
  LabelInstrument->setText(Q(State.InstrumentLabel).replace("\r\n", "\n"));
  ShowGrid();
  // The memo is set only when its text differs, since setPlainText would throw away the reader's
  // scroll position and selection. The widget returns lines ended by "\n" while State may use
  // "\r\n", so without the replacement equal texts would look different.
  if (MemoProtocol->toPlainText() != Q(State.Memo).replace("\r\n", "\n"))
    MemoProtocol->setPlainText(Q(State.Memo).replace("\r\n", "\n"));
  StatusBar->SetSimpleText(State.Status);
  // During a run SetRunning has disabled both buttons and they must stay so. WorkerTerminated
  // therefore ends the running state before it calls ShowState.
  if (!State.Running) {
    btnSaveProtocol->setEnabled(State.SaveProtocolEnabled);
    btnUseResult->setEnabled(State.UseResultEnabled);
  }
}

// Places the buttons from left to right in the space beside Close, wraps them as needed and fits
// the panel's height to the result. Sizes only grow here: a button wider than its hint keeps its
// width.
void TMultiPlaneForm::LayoutButtons() {
  // Never narrower than their texts in the current font (a fitted, larger
  // font included).
  for (QWidget* c : PanelButtons->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
    const QSize hint = c->sizeHint();
    if (c->width() < hint.width() || c->height() < hint.height())
      c->resize(std::max(c->width(), hint.width()), std::max(c->height(), hint.height()));
  }
  const int w = PanelButtons->width();
  // Close is pinned to the right edge and limits the others. If Scale96 leaves numbers unchanged,
  // a panel 1180 wide and a Close button 80 wide give x = 1180 - 8 - 80 = 1092, and the flow may
  // run up to 1084.
  btnClose->move(w - Scale96(8) - btnClose->width(), Scale96(6));
  std::vector<QWidget*> list;
  for (QWidget* b : std::initializer_list<QWidget*>{btnAddImages, btnRemove, btnLoadTask, btnSaveTask, btnCalculate,
                                                    btnStop, btnSaveProtocol, btnUseResult, cbPhotometricCalibration}) {
    list.push_back(b);
    list.push_back(nullptr);
  }
  const int bottom =
      FlowLayoutControls(list, Scale96(8), Scale96(6), btnClose->x() - Scale96(8), Scale96(6), Scale96(6), 0);
  const int h = bottom + Scale96(6);
  // A new height causes another resize event, which leads through eventFilter back into this
  // method. The comparison ends that cycle, because the second pass arrives at the same height.
  if (PanelButtons->height() != h) PanelButtons->setFixedHeight(h);
}

// Called after each refill, since new texts need other widths, and when the grid is resized.
// Column 1 is measured separately and its width held between 230 and 300 scaled units: a measured
// 150 becomes 230 and a measured 350 becomes 300.
void TMultiPlaneForm::LayoutGridColumns() {
  AutoSizeGridColumns(GridPlanes, Scale96(300));
  const int file = std::clamp(MeasureGridColumn(GridPlanes, 1), Scale96(230), Scale96(300));
  StretchGridColumn(GridPlanes, 1, file);
}

bool TMultiPlaneForm::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Resize) {
    if (watched == PanelButtons) LayoutButtons();
    if (watched == GridPlanes) LayoutGridColumns();
  }
  // The event is passed on, not consumed, so the watched widgets still carry out their own resize.
  return QDialog::eventFilter(watched, event);
}

// Returns the chosen paths, or an empty list when the user cancels. A chooser set for tests
// replaces everything below, including the start folder and the remembering of the last one; it is
// not told whether several files are allowed.
std::vector<std::string> TMultiPlaneForm::ChooseFiles(const std::string& title, const std::string& filter, bool save,
                                                      bool multiple) {
  if (FileChooser()) return FileChooser()(title, filter, save);
  const QString qfilter = Q(DialogFilter(filter));
  // Images are added several at a time; the task files are the window's sets,
  // the protocol an export.
  const TDialogFolderKind kind = multiple                   ? TDialogFolderKind::Images
                                 : title == "Save protocol" ? TDialogFolderKind::Exports
                                                            : TDialogFolderKind::Sets;
  const QString start = Q(DialogStartPath(kind));
  std::vector<std::string> files;
  if (save) {
    const QString f = QFileDialog::getSaveFileName(this, Q(title), start, qfilter);
    if (!f.isEmpty()) files.push_back(f.toStdString());
  } else if (multiple) {
    for (const QString& f : QFileDialog::getOpenFileNames(this, Q(title), start, qfilter))
      files.push_back(f.toStdString());
  } else {
    const QString f = QFileDialog::getOpenFileName(this, Q(title), start, qfilter);
    if (!f.isEmpty()) files.push_back(f.toStdString());
  }
  // The folder of the first file is remembered for this kind of dialog only; a cancelled dialog
  // leaves the remembered folder unchanged.
  if (!files.empty()) RememberDialogFolder(kind, files.front());
  return files;
}

void TMultiPlaneForm::SetupFromMainWindow(const TInstrumentParams& instrument, double obstructionRatio,
                                          int zernikeOrder, bool autocollimation, bool removeTilt, bool removeDefocus,
                                          bool removeComa, bool removeAstigmatism, bool removeSpherical,
                                          TPlaneImageLoader loader, const std::string& dataFileName) {
  // The set-up replaces some of the controls' values and ShowState then writes all of them, so the
  // current ones, such as the calibration box, are read in first.
  PullControls();
  State.SetupFromMainWindow(instrument, obstructionRatio, zernikeOrder, autocollimation, removeTilt, removeDefocus,
                            removeComa, removeAstigmatism, removeSpherical, std::move(loader), dataFileName);
  ShowState();
}

void TMultiPlaneForm::LoadTaskFile(const std::string& fileName) {
  PullControls();
  // A file that cannot be read raises here and passes ShowState by, so the window keeps its
  // contents. The two callers catch it: LoadTaskClick shows a box, BatchStartTimer writes it into
  // the protocol.
  State.LoadTaskFile(fileName);
  ShowState();
}

void TMultiPlaneForm::TakePlanesFrom(const TMultiPlaneFormState& earlier) {
  PullControls();
  State.TakePlanesFrom(earlier);
  ShowState();
}

void TMultiPlaneForm::AddImages(const std::vector<std::string>& files) {
  if (State.Running) return;
  PullControls();
  QApplication::setOverrideCursor(Qt::WaitCursor);
  State.AddImages(files);
  QApplication::restoreOverrideCursor();
  ShowState();
}

void TMultiPlaneForm::RemoveSelected() {
  if (State.Running) return;
  PullControls();
  // The widget and State.Grid both count the title row as row 0, so the row goes over without an
  // offset: widget row 1 is plane 0.
  State.RemoveRow(GridPlanes->currentRow());
  ShowState();
}

void TMultiPlaneForm::LoadTaskClick() {
  const auto files =
      ChooseFiles("Load multi-plane task", "Multi-plane task (*.mpd)|*.mpd|All files (*.*)|*.*", false, false);
  if (files.empty()) return;
  std::string name = files[0];
  // The extension is added only if the name has none and no file of that exact name exists.
  // "night1" thus opens a file "night1" if there is one, otherwise "night1.mpd".
  if (ExtractFileExt(name).empty() && !FileExists(name)) name += ".mpd";
  try {
    LoadTaskFile(name);
  } catch (const std::exception& e) {
    KelvoMessageBox("Load task", ErrorMessageOf(e), TMsgDlgType::mtError, mbOK);
  }
}

// The grid and options are read into the task before the dialog opens. Since State may have
// changed by then, ShowState also runs when the user cancels.
void TMultiPlaneForm::SaveTaskClick() {
  PullControls();
  State.ReadGrid();
  State.ControlsToOptions();
  const auto files = ChooseFiles("Save multi-plane task", "Multi-plane task (*.mpd)|*.mpd", true, false);
  if (files.empty()) {
    ShowState();
    return;
  }
  std::string name = files[0];
  if (ExtractFileExt(name).empty()) name += ".mpd";
  try {
    State.SaveTaskFile(name);
  } catch (const std::exception& e) {
    KelvoMessageBox("Save task", ErrorMessageOf(e), TMsgDlgType::mtError, mbOK);
  }
  ShowState();
}

void TMultiPlaneForm::SaveProtocolClick() {
  const auto files = ChooseFiles("Save protocol", "Text (*.txt)|*.txt", true, false);
  if (files.empty()) return;
  std::string name = files[0];
  if (ExtractFileExt(name).empty()) name += ".txt";
  // The text is taken from the widget, so the file gets what the window shows.
  State.Memo = MemoProtocol->toPlainText().toStdString();
  State.SaveProtocol(name);
  StatusBar->SetSimpleText(State.Status);
}

// Reloads the images after the user switched the calibration, and goes back to uncalibrated images
// if one of them fails. Without planes there is nothing to reload, and the new setting reaches
// State with the next PullControls.
void TMultiPlaneForm::cbPhotometricCalibrationClick() {
  if (!HandleCalibrationCheckClick(cbPhotometricCalibration)) return;
  if (State.Task.Planes.empty()) return;
  PullControls();
  QApplication::setOverrideCursor(Qt::WaitCursor);
  const std::string failed = State.ReloadImages();
  QApplication::restoreOverrideCursor();
  if (!failed.empty() && cbPhotometricCalibration->isChecked()) {
    KelvoMessageBox("Photometric calibration",
                    failed + "The calibration is switched off and the images are reloaded uncalibrated.",
                    TMsgDlgType::mtError, mbOK);
    SetCalibrationCheckSilently(cbPhotometricCalibration, false);
    // Calls itself once more with the box cleared, which reloads the images uncalibrated. The
    // second pass cannot come here again, as this branch requires a checked box. Images that fail
    // even then do not bring up another message.
    cbPhotometricCalibrationClick();
    return;
  }
  State.FillGrid();
  // Results computed from the earlier pixel values no longer belong to the reloaded images.
  State.ClearResults();
  State.Status = cbPhotometricCalibration->isChecked() ? "Images reloaded with the photometric calibration."
                                                       : "Images reloaded uncalibrated.";
  ShowState();
}

// --- The calculation -----------------------------------------------------------

void TMultiPlaneForm::StartCalculation() {
  // One run at a time: Worker, StartTime and progress_ exist once per window and would be
  // overwritten under a running fit.
  if (State.Running) return;
  PullControls();
  std::vector<TDoubleImage> images = State.PrepareCalculation();
  ShowState();
  // The start function is set on a copy, so State.Task stays as the user defined it. The worker
  // gets this copy too, not the window's task.
  TDiffractionTaskData task = State.Task;
  task.Options.SorStart = SolveSorStartPair;
  Worker = std::make_unique<TMultiPlaneWorker>(task, images);
  images.clear();
  StartTime = std::chrono::steady_clock::now();
  State.ProgressText = "preparing ...";
  progress_ = std::make_unique<TMultiPlaneProgress>(State.Task);
  // Comes before the start of the run, so the controls are locked by the time the worker computes.
  // StartTime, ProgressText and progress_ are set earlier because UpdateStatus and the status
  // timer read them from now on.
  SetRunning(true);
  UpdateStatus();
  // The texts come on the worker's thread and wait there until this window
  // has taken them.
  std::shared_ptr<std::atomic<bool>> orphaned = orphaned_;
  // The listener owns a share of the flag, so it can still test it when the window is being taken
  // down. Once the flag is set it emits nothing more.
  CalcRun->Control().SetStepListener([this, orphaned](const std::string& text) {
    if (!*orphaned) emit ProgressReported(Q(text));
  });
  try {
    TMultiPlaneWorker* worker = Worker.get();
    CalcRun->Start([worker](TRunControl&) { worker->Compute(); });
  } catch (const std::exception& e) {
    // No run exists, so no end signal will clean up. The worker is dropped and the running state
    // is taken back here, which also removes the busy cursor before the message appears.
    Worker.reset();
    SetRunning(false);
    State.Status = "Calculation failed.";
    StatusBar->SetSimpleText(State.Status);
    KelvoMessageBox("Multi-plane diffraction", ErrorMessageOf(e), TMsgDlgType::mtError, mbOK);
  }
}

// Only asks for the stop. The window stays in its running state until WorkerTerminated, and Stop
// is disabled so that it cannot be pressed twice. The batch timers use this method as well.
void TMultiPlaneForm::btnStopClick() {
  if (!State.Running) return;
  CalcRun->Stop();
  btnStop->setEnabled(false);
  UpdateStatus();
}

void TMultiPlaneForm::SetProgressText(const QString& text) {
  State.ProgressText = text.toStdString();
  // The bar follows the fits of the reconstruction and the evaluations
  // within them; the end shows only when the fit has returned.
  if (progress_)
    ProgressBar->setValue(
        static_cast<int>(100 * progress_->Advance(State.ProgressText, CalcRun->Control().Evaluations())));
  UpdateStatus();
}

void TMultiPlaneForm::UpdateStatus() {
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - StartTime).count();
  State.Status = State.RunningStatus(seconds, CalcRun->Control().StopRequested());
  StatusBar->SetSimpleText(State.Status);
}

// Switches the window between editing and running. Calls must come in pairs, since Qt keeps
// override cursors on a stack: a second true without a false between would leave the busy cursor
// behind.
void TMultiPlaneForm::SetRunning(bool running) {
  State.Running = running;
  for (QWidget* w : std::initializer_list<QWidget*>{btnAddImages, btnRemove, btnLoadTask, btnSaveTask, btnCalculate,
                                                    btnClose, cbPhotometricCalibration, PanelOptions, GridPlanes})
    w->setEnabled(!running);
  btnStop->setEnabled(running);
  if (running) {
    btnSaveProtocol->setEnabled(false);
    btnUseResult->setEnabled(false);
    QApplication::setOverrideCursor(Qt::BusyCursor);
  } else {
    QApplication::restoreOverrideCursor();
  }
  if (!StatusTimer) {
    StatusTimer = new QTimer(this);
    StatusTimer->setInterval(500);
    // Between two progress texts the worker reports nothing, so every half second the timer reads
    // the evaluation count itself and keeps the bar and the elapsed seconds moving. It is created
    // once, at the first call.
    connect(StatusTimer, &QTimer::timeout, this, [this] {
      if (State.Running && progress_)
        ProgressBar->setValue(static_cast<int>(100 * progress_->Evaluated(CalcRun->Control().Evaluations())));
      if (State.Running) UpdateStatus();
    });
  }
  if (running) {
    StatusTimer->start();
    ProgressBar->setValue(0);
    ProgressBar->setVisible(true);
  } else {
    StatusTimer->stop();
  }
}

void TMultiPlaneForm::WorkerTerminated() {
  // Worker doubles as the mark of an open run. It is moved out at once, so a further end signal
  // finds it empty and does not handle the run or restore the cursor a second time.
  if (!Worker) return;
  std::unique_ptr<TMultiPlaneWorker> worker = std::move(Worker);
  SetRunning(false);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - StartTime).count();
  const std::string box = State.FinishCalculation(worker->Succeeded, worker->Cancelled, worker->ErrorText,
                                                  worker->Result, worker->Diagnostics, elapsed);
  // The outcome has been handed to State, so the worker is freed before a message box can keep
  // this method waiting.
  worker.reset();
  ProgressBar->setValue(State.HasResult ? 100 : 0);
  ShowState();
  // A batch shows no message box, which would wait for someone to close it; the error text goes
  // into the protocol instead.
  if (!State.BatchTaskFile.empty()) {
    EndBatch();
    return;
  }
  if (!box.empty()) KelvoMessageBox("Multi-plane diffraction", box, TMsgDlgType::mtError, mbOK);
}

// --- Batch ---------------------------------------------------------------------

void TMultiPlaneForm::StartBatch(const std::string& taskFile) {
  // Only notes the task and starts a timer of 300 ms. Loading and computing begin from the event
  // loop after this method has returned, so that EndBatch can later close a dialog that is already
  // open.
  State.BatchTaskFile = taskFile;
  if (!BatchTimer) BatchTimer = new QTimer(this);
  BatchTimer->disconnect();
  BatchTimer->setInterval(300);
  connect(BatchTimer, &QTimer::timeout, this, [this] { BatchStartTimer(); });
  BatchTimer->start();
}

void TMultiPlaneForm::BatchStartTimer() {
  BatchTimer->stop();
  // One timer serves first the delayed start and then the watch for a stop. The old connection has
  // to go, or the next timeout would start the batch again.
  BatchTimer->disconnect();
  try {
    LoadTaskFile(State.BatchTaskFile);
    StartCalculation();
    int seconds = 0;
    // A missing or unreadable value counts as 0, which means no timed stop. The text "5" gives an
    // interval of 5000 ms, after which the run is stopped as if by the button. A timed stop has
    // precedence: the stop file is then not watched.
    if (!ReadTypedInteger(EnvString("RODDIER_TEST_MULTIPLANE_STOP"), seconds)) seconds = 0;
    if (State.Running && seconds > 0) {
      BatchTimer->setInterval(seconds * 1000);
      connect(BatchTimer, &QTimer::timeout, this, [this] {
        BatchTimer->stop();
        btnStopClick();
      });
      BatchTimer->start();
    } else if (State.Running && !State.StopFilePath.empty()) {
      BatchTimer->setInterval(1000);
      // Looks for the file once a second. One stop request is enough, so the timer ends when the
      // file is found, and likewise when the run is already over.
      connect(BatchTimer, &QTimer::timeout, this, [this] {
        if (!State.Running) {
          BatchTimer->stop();
        } else if (FileExists(State.StopFilePath)) {
          BatchTimer->stop();
          btnStopClick();
        }
      });
      BatchTimer->start();
    }
  } catch (const std::exception& e) {
    // A failure to load or prepare becomes the protocol's text, so the batch leaves a file that
    // names the reason.
    State.ProtocolText = "ERROR: " + ErrorMessageOf(e);
    EndBatch();
  }
}

// Both ends of a batch come here, the finished run and the failed start. A protocol that cannot be
// written is noted in the status but does not keep the dialog open. The dialog's code tells the
// caller whether there is a result.
void TMultiPlaneForm::EndBatch() {
  if (BatchTimer) BatchTimer->stop();
  try {
    State.WriteBatchProtocol();
  } catch (const std::exception& e) {
    State.Status = ErrorMessageOf(e);
  }
  done(State.HasResult ? QDialog::Accepted : QDialog::Rejected);
}

// --- Closing -------------------------------------------------------------------

void TMultiPlaneForm::reject() {
  if (State.Running) {
    State.Status = "The calculation is running - press Stop first.";
    StatusBar->SetSimpleText(State.Status);
    return;
  }
  QDialog::reject();
}

void TMultiPlaneForm::closeEvent(QCloseEvent* event) {
  if (State.Running) {
    State.Status = "The calculation is running - press Stop first.";
    StatusBar->SetSimpleText(State.Status);
    // Without ignore Qt would take the event as accepted and close the window under the running
    // calculation.
    event->ignore();
    return;
  }
  QDialog::closeEvent(event);
}
