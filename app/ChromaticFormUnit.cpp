// The chromatic window (see ChromaticFormUnit.h).
#include "app/ChromaticFormUnit.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <utility>

#include "analyses/ChromaticInput.h"
#include "analyses/ChromaticReport.h"
#include "analyses/MultiPlaneWorker.h"
#include "app/FrameCalibrationFormUnit.h"
#include "app/GuiLayout.h"
#include "app/KelvoFormFit.h"
#include "app/KelvoMessages.h"
#include "app/KelvoWidgets.h"
#include "app/RunWorker.h"
#include "imaging/DialogFolders.h"
#include "imaging/FitsSimple.h"
#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"
#include "roddier/MeasurementReliability.h"
#include "roddier/RoddierCore_Advanced.h"

namespace {

// When set, this replaces the open dialog in LoadButton and the save dialog in btSaveClick. It is
// called with the dialog title and a suggested file name (empty when loading), and an empty path
// counts as cancelled. It is one variable for the whole program, so it holds for each window of
// this type.
TChromaticFileChooser gChooser;

QString Q(const std::string& s) { return QString::fromStdString(s); }

// Qt keeps override cursors on a stack, so each set needs exactly one restore. Tying the pair to a
// scope keeps it balanced when loading raises or returns early; a copy would restore twice, hence
// the deleted copy operations.
struct TWaitCursor {
  TWaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~TWaitCursor() { QApplication::restoreOverrideCursor(); }
  TWaitCursor(const TWaitCursor&) = delete;
  TWaitCursor& operator=(const TWaitCursor&) = delete;
};

// Trimmed; ',' and '.' both the decimal point; the default for text that is
// not a number as a whole.
double ParseFloatText(const QLineEdit* edit, double def) { return ParseFloatDef(edit->text().toStdString(), def); }
// The fallback is the caller's way to see unusable text: ControlsToSettings passes -1, so that a
// typing error reaches the settings check instead of turning into a plausible number.
int ParseIntText(const QLineEdit* edit, int def) { return ParseIntDef(edit->text().toStdString(), def); }

// Made without a parent: the grid layout that takes the box hands it to its group box, which then
// owns it. A box made here and never put into a layout would stay unowned.
QLineEdit* Edit(const char* name, const char* text) {
  auto* e = new QLineEdit(text);
  e->setObjectName(name);
  e->setMinimumWidth(Scale96(80));
  return e;
}

QLabel* Label(const char* name, const char* text) {
  auto* l = new QLabel(text);
  l->setObjectName(name);
  return l;
}

// A font of its own, size included: a font that sets only its style would take
// the window's size and be enlarged twice when the window's fonts are fitted.
QFont OwnFont(QFont f) {
  // Setting the size to its own value looks idle but marks the size as explicitly chosen in the
  // QFont, so it is no longer inherited. pointSizeF is -1 for a font sized in pixels, which is why
  // the pixel size is the other branch.
  if (f.pointSizeF() > 0)
    f.setPointSizeF(f.pointSizeF());
  else
    f.setPixelSize(f.pixelSize());
  return f;
}

// Index 0 is INTRA and 1 is EXTRA, as LoadButton picks them.
const char* const kTitles[] = {"Load colour INTRA-focal image", "Load colour EXTRA-focal image"};

}  // namespace

// Passing an empty chooser brings the real dialogs back.
void SetChromaticFileChooserForTesting(TChromaticFileChooser chooser) { gChooser = std::move(chooser); }

// Builds both pages, wires the signals and only then fills in the defaults. The order matters at
// the end: ClearResults writes to the summary labels, the grid, the memo and the save button, and
// LayoutInputPanel measures the group boxes, so all of these must exist and be filled before they
// are called.
TChromaticForm::TChromaticForm(QWidget* owner) : QDialog(owner) {
  setObjectName("ChromaticForm");
  setWindowTitle("Chromatic aberration analysis - INTRA/EXTRA pair");
  // Every window of the program fits a 1280 x 720 screen; the input page scrolls.
  resize(std::min(Scale96(1240), 1240), std::min(Scale96(690), 690));
  setMinimumSize(Scale96(760), Scale96(440));  // also with fonts enlarged by 1.5
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(4, 4, 4, 0);

  PageControl = new QTabWidget;
  PageControl->setObjectName("PageControl");
  TabInput = new QWidget;
  TabInput->setObjectName("TabInput");
  TabResults = new QWidget;
  TabResults->setObjectName("TabResults");
  PageControl->addTab(TabInput, "Input and parameters");
  PageControl->addTab(TabResults, "Results");
  root->addWidget(PageControl, 1);

  // --- input page
  auto* inputLayout = new QVBoxLayout(TabInput);
  inputLayout->setContentsMargins(0, 0, 0, 0);
  InputScroll = new QScrollArea;
  InputScroll->setObjectName("InputScroll");
  InputScroll->setFrameShape(QFrame::NoFrame);
  // The scroll area must not size the panel itself: LayoutInputPanel computes the panel's size and
  // places its children by hand, and scroll bars appear when that size exceeds the viewport.
  InputScroll->setWidgetResizable(false);
  InputPanel = new QWidget;
  InputPanel->setObjectName("InputPanel");
  InputScroll->setWidget(InputPanel);
  inputLayout->addWidget(InputScroll);

  GroupImages = new QGroupBox("Colour INTRA / EXTRA images", InputPanel);
  GroupImages->setObjectName("GroupImages");
  btLoadIntra = new QPushButton("Load colour INTRA...", GroupImages);
  btLoadIntra->setObjectName("btLoadIntra");
  lblIntraFile = new QLabel("not loaded", GroupImages);
  lblIntraFile->setObjectName("lblIntraFile");
  btLoadExtra = new QPushButton("Load colour EXTRA...", GroupImages);
  btLoadExtra->setObjectName("btLoadExtra");
  lblExtraFile = new QLabel("not loaded", GroupImages);
  lblExtraFile->setObjectName("lblExtraFile");
  cbPhotometricCalibration = new QCheckBox("Photometric calibration", GroupImages);
  cbPhotometricCalibration->setObjectName("cbPhotometricCalibration");
  {
    auto* g = new QGridLayout(GroupImages);
    g->addWidget(btLoadIntra, 0, 0);
    g->addWidget(lblIntraFile, 0, 1);
    g->addWidget(cbPhotometricCalibration, 0, 2);
    g->addWidget(btLoadExtra, 1, 0);
    g->addWidget(lblExtraFile, 1, 1, 1, 2);
    g->setColumnStretch(1, 1);
  }

  GroupInstrument = new QGroupBox("Instrument", InputPanel);
  GroupInstrument->setObjectName("GroupInstrument");
  edAperture = Edit("edAperture", "200");
  edFocalLength = Edit("edFocalLength", "1000");
  edPixelSize = Edit("edPixelSize", "2.9");
  edBinning = Edit("edBinning", "1");
  edObstruction = Edit("edObstruction", "0");
  // 0 means that no defocus was entered: GradeLines then skips the comparison with the measured
  // one.
  edDefocus = Edit("edDefocus", "0");
  {
    auto* g = new QGridLayout(GroupInstrument);
    const std::pair<const char*, const char*> labels[] = {
        {"Label1", "Aperture [mm]:"}, {"Label2", "Focal length [mm]:"},       {"Label3", "Pixel size [um]:"},
        {"Label4", "Binning:"},       {"Label5", "Central obstruction [%]:"}, {"LabelDefocus", "Defocus |dz| [mm]:"}};
    // Paired with the labels above by index, so both lists must keep the same order; the loop runs
    // over exactly six.
    QLineEdit* edits[] = {edAperture, edFocalLength, edPixelSize, edBinning, edObstruction, edDefocus};
    for (int i = 0; i < 6; ++i) {
      g->addWidget(Label(labels[i].first, labels[i].second), i, 0);
      g->addWidget(edits[i], i, 1);
    }
  }

  GroupSpectral = new QGroupBox("Spectral channels", InputPanel);
  GroupSpectral->setObjectName("GroupSpectral");
  edLambdaB = Edit("edLambdaB", "486.1");
  edLambdaG = Edit("edLambdaG", "546.1");
  edLambdaR = Edit("edLambdaR", "656.3");
  edWeightB = Edit("edWeightB", "0.25");
  edWeightG = Edit("edWeightG", "0.50");
  edWeightR = Edit("edWeightR", "0.25");
  {
    auto* g = new QGridLayout(GroupSpectral);
    g->addWidget(Label("Label6", "Wavelength [nm]"), 0, 1);
    g->addWidget(Label("Label7", "Weight"), 0, 2);
    const std::pair<const char*, const char*> rows[] = {{"Label8", "Blue"}, {"Label9", "Green"}, {"Label10", "Red"}};
    // Blue, green, red, in the order of the row titles; a box moved in only one of the three lists
    // would end up beside the wrong colour name.
    QLineEdit* lambdas[] = {edLambdaB, edLambdaG, edLambdaR};
    QLineEdit* weights[] = {edWeightB, edWeightG, edWeightR};
    for (int i = 0; i < 3; ++i) {
      g->addWidget(Label(rows[i].first, rows[i].second), i + 1, 0);
      g->addWidget(lambdas[i], i + 1, 1);
      g->addWidget(weights[i], i + 1, 2);
    }
    QLabel* note = Label("Label11", "Weights are normalized automatically before use.");
    QFont f = OwnFont(note->font());
    f.setItalic(true);
    note->setFont(f);
    g->addWidget(note, 4, 0, 1, 3);
  }

  GroupSettings = new QGroupBox("Image and solver settings", InputPanel);
  GroupSettings->setObjectName("GroupSettings");
  cbFitsLayout = new QComboBox;
  cbFitsLayout->setObjectName("cbFitsLayout");
  // ReadFitsLayout passes the bare index of the chosen entry on, so the order of these entries is
  // part of the interface with ChromaticFitsLayout. A new entry in the middle would shift the
  // meaning of those after it.
  cbFitsLayout->addItems({"Automatic", "RGB planes (NAXIS3)", "RGB interleaved", "Bayer CFA", "Monochrome copy"});
  cbFitsLayout->setFixedWidth(Scale96(175));
  edBayerPattern = Edit("edBayerPattern", "");
  edThreshold = Edit("edThreshold", "15");
  // Button 0 is the SOR road and button 1 the DM road; UpdateModeRadio, rbModeClick and
  // ControlsToSettings rely on these indices.
  rbMode = new TRadioGroup("Mode", {"SOR Neumann (fast)", "DM (Diffraction Model)"}, 2);
  rbMode->setObjectName("rbMode");
  rbMode->SetItemIndex(0);
  cbRotateExtra = new QCheckBox("Rotate EXTRA 180 degrees for pupil mapping");
  cbRotateExtra->setObjectName("cbRotateExtra");
  cbRotateExtra->setChecked(true);
  cbAutoCollimation = new QCheckBox("Autocollimation (double-pass)");
  cbAutoCollimation->setObjectName("cbAutoCollimation");
  edIterations = Edit("edIterations", "2500");
  edZernikeOrder = Edit("edZernikeOrder", "6");
  {
    auto* g = new QGridLayout(GroupSettings);
    g->addWidget(Label("Label12", "FITS colour layout:"), 0, 0);
    g->addWidget(cbFitsLayout, 0, 1);
    g->addWidget(Label("Label13", "Bayer override:"), 1, 0);
    g->addWidget(edBayerPattern, 1, 1);
    g->addWidget(Label("Label14", "Disc threshold [%]:"), 2, 0);
    g->addWidget(edThreshold, 2, 1);
    g->addWidget(rbMode, 3, 0, 1, 2);
    g->addWidget(cbRotateExtra, 4, 0, 1, 2);
    g->addWidget(cbAutoCollimation, 5, 0, 1, 2);
    // Broken by hand: a word-wrapped label inside a group box does not tell the
    // group the height it needs once the fonts are enlarged.
    QLabel* hint = Label("Label17", "Use linear RGB data. Avoid clipped channels and camera\ngamma or white-balance "
                                    "processing.");
    QFont f = OwnFont(hint->font());
    f.setItalic(true);
    hint->setFont(f);
    g->addWidget(hint, 6, 0, 1, 2);
    QLabel* it = Label("Label15", "Iterations:");
    QLabel* zo = Label("Label16", "Max Zernike order:");
    g->addWidget(it, 7, 0);
    g->addWidget(edIterations, 7, 1);
    g->addWidget(zo, 8, 0);
    g->addWidget(edZernikeOrder, 8, 1);
    // Hidden but still in use: SetupFromMainWindow writes the main window's iterations and Zernike
    // order into these boxes, and ControlsToSettings reads them back for the run. Removing them
    // would cut that path.
    for (QWidget* w : std::initializer_list<QWidget*>{it, edIterations, zo, edZernikeOrder}) w->hide();
  }

  btAnalyze = new QPushButton("Analyze chromatic aberration", InputPanel);
  btAnalyze->setObjectName("btAnalyze");
  QFont bold = OwnFont(btAnalyze->font());
  bold.setBold(true);
  btAnalyze->setFont(bold);
  Label18 = new QLabel("The same two colour frames are split into B/G/R; each channel gets its own disc measurement "
                       "and wavefront reconstruction.",
                       InputPanel);
  Label18->setObjectName("Label18");
  Label19 = new QLabel(InputPanel);
  Label19->setObjectName("Label19");
  Label20 = new QLabel(InputPanel);
  Label20->setObjectName("Label20");

  // --- results page
  auto* results = new QVBoxLayout(TabResults);
  GroupSummary = new QGroupBox("Summary metrics");
  GroupSummary->setObjectName("GroupSummary");
  auto* summary = new QVBoxLayout(GroupSummary);
  Label21 = Label("Label21", "");
  Label22 = Label("Label22", "");
  Label25 = Label("Label25", "");
  Label23 = Label("Label23", "");
  Label26 = Label("Label26", "");
  Label24 = Label("Label24", "");
  // Added in display order, not in number order: 25 stands between 22 and 23, and 26 between 23
  // and 24.
  for (QLabel* l : {Label21, Label22, Label25, Label23, Label26, Label24}) {
    l->setFont(bold);
    summary->addWidget(l);
  }
  Label21->setStyleSheet("color: #c00000;");
  results->addWidget(GroupSummary);
  GridChannels = new TStringGrid;
  GridChannels->setObjectName("GridChannels");
  GridChannels->setSelectionBehavior(QAbstractItemView::SelectRows);
  GridChannels->setEditTriggers(QAbstractItemView::NoEditTriggers);
  GridChannels->verticalHeader()->setDefaultSectionSize(Scale96(38) / 2 + 6);
  GridChannels->setMinimumHeight(Scale96(120));
  GridChannels->setMaximumHeight(Scale96(150));
  results->addWidget(GridChannels);
  MemoResults = new QPlainTextEdit;
  MemoResults->setObjectName("MemoResults");
  MemoResults->setReadOnly(true);
  MemoResults->setLineWrapMode(QPlainTextEdit::NoWrap);
  QFont mono("Monospace");
  mono.setPointSizeF(MemoResults->font().pointSizeF());
  MemoResults->setFont(mono);
  results->addWidget(MemoResults, 1);

  // --- buttons and status
  PanelButtons = new QWidget;
  PanelButtons->setObjectName("PanelButtons");
  auto* buttons = new QHBoxLayout(PanelButtons);
  btSave = new QPushButton("Save results...");
  btSave->setObjectName("btSave");
  // Enabled by ShowResults alone and disabled again by ClearResults, so there is something to save
  // whenever it can be pressed.
  btSave->setEnabled(false);
  btClose = new QPushButton("Close");
  btClose->setObjectName("btClose");
  buttons->addWidget(btSave);
  buttons->addStretch(1);
  buttons->addWidget(btClose);
  root->addWidget(PanelButtons);
  StatusBar = new TSimpleStatusBar;
  StatusBar->setObjectName("StatusBar");
  root->addWidget(StatusBar);
  ProgressRun = new QProgressBar;
  ProgressRun->setObjectName("ProgressRun");
  ProgressRun->setFixedWidth(Scale96(160));
  btStop = new QPushButton("Stop");
  btStop->setObjectName("btStop");
  StatusBar->addPermanentWidget(ProgressRun);
  StatusBar->addPermanentWidget(btStop);
  AnalysisRun = new TRunWorker(this);
  // The worker drives the progress bar, the status line and the stop button through what it is
  // given here; its texts go through SetStatus like the window's own.
  AnalysisRun->Attach(
      ProgressRun, [this](const QString& text) { SetStatus(text.toStdString()); }, btStop, true);
  AnalysisRun->GuardWindow(this);

  connect(btLoadIntra, &QPushButton::clicked, this, [this] { btLoadIntraClick(); });
  connect(btLoadExtra, &QPushButton::clicked, this, [this] { btLoadExtraClick(); });
  // Wired to clicked, not toggled: clicked is emitted for a user's action and not for setChecked,
  // so code that changes the box does not start a reload of the images.
  connect(cbPhotometricCalibration, &QCheckBox::clicked, this, [this] { cbPhotometricCalibrationClick(); });
  connect(btAnalyze, &QPushButton::clicked, this, [this] { btAnalyzeClick(); });
  connect(btSave, &QPushButton::clicked, this, [this] { btSaveClick(); });
  connect(btClose, &QPushButton::clicked, this, &QDialog::reject);

  // FormCreate
  InitCalibrationCheckBox(cbPhotometricCalibration);
  WireInputEvents();
  // The window starts with the solver's defaults and keeps them until SetupFromMainWindow replaces
  // the record. The radio follows the record, so it is updated after it.
  DefaultSolverSettings(Solver);
  UpdateModeRadio();
  edBayerPattern->clear();
  cbFitsLayout->setCurrentIndex(0);
  SetupChannelGrid();
  ClearResults();
  SetControlHint(Label21, std::string("RC = (|B-G| + |R-G|) / (2T): sum of both outer-channel focus deviations from "
                                      "green.\nRCMaxGreen = max(|B-G|, |R-G|) / T: worst outer channel relative to "
                                      "green.\nT = 2*lambdaG*N^2. +/- values are statistical 1-sigma; threshold "
                                      "sensitivity is listed separately in the results."));
  Label19->setText("RC = (|B-G|+|R-G|)/(2T) and RCMaxGreen = max|C-G|/T use the B and R longitudinal focus relative to "
                   "the green focus, T = 2*lambdaG*N^2. Polychromatic Strehl uses the spectral weights in one common "
                   "image plane.");
  Label20->setText("Outputs: RC, RCMaxGreen, focus relative to green, per-channel RMS/PV, SR at own focus and at the "
                   "best common focus, polychromatic Strehl at green and best common focus, relative secondary "
                   "spectrum |B-R|/(2f), Z4,0 spherical term span and lateral colour shift indicator.");
  SetControlHint(Label22, std::string("Green focus: one image plane for all channels, placed at the G focus."));
  SetControlHint(Label23, std::string("Best common focus: one image plane for all channels where the weighted "
                                      "polychromatic Strehl is maximal."));
  SetControlHint(Label24, std::string("Half of the B-R longitudinal focus difference divided by the focal length."));
  SetStatus("Load a colour INTRA/EXTRA pair.");
  SetControlHints();
  // The viewport is watched beside the dialog because it can also change size on its own, for
  // example when a scroll bar appears, and the panel must then be laid out again.
  InputScroll->viewport()->installEventFilter(this);
  GroupSummary->installEventFilter(this);
  GridChannels->installEventFilter(this);
  LayoutInputPanel();
}

std::string TChromaticForm::StatusText() const { return StatusBar->SimpleText(); }
void TChromaticForm::SetStatus(const std::string& text) { StatusBar->SetSimpleText(text); }

// The reason is set between two sentences as it is, so it must bring its own full stop.
void TChromaticForm::NoteSourceNotTaken(const std::string& reason) {
  SetStatus("The pair of the main window was not taken over: " + reason + " Load a colour INTRA/EXTRA pair.");
}

void TChromaticForm::SetControlHints() {
  const std::pair<QWidget*, const char*> hints[] = {
      {edAperture, "Clear aperture of the telescope [mm]."},
      {edFocalLength, "Effective focal length at the camera [mm] (including a Barlow lens or reducer)."},
      {edPixelSize, "Physical pixel size of the colour camera [um] (without binning)."},
      {edBinning, "Binning used for the images (1 = none)."},
      {edObstruction, "Diameter of the central obstruction in % of the aperture diameter; 0 for a refractor."},
      {edDefocus, "One-sided defocus |dz| of the INTRA and EXTRA images [mm] (from the main window). The analysis "
                  "measures the defocus on the discs; after it the two are compared, which checks the pixel size, "
                  "binning and focal length. 0 = no comparison."},
      {edLambdaB, "Effective wavelength of the blue channel [nm] (camera filter and spectrum of the source)."},
      {edLambdaG, "Effective wavelength of the green channel [nm]; the focus shifts and RC are relative to it."},
      {edLambdaR, "Effective wavelength of the red channel [nm]."},
      {edWeightB, "Spectral weight of the blue channel in the polychromatic Strehl and the weighted RMS (the weights "
                  "are normalized automatically)."},
      {edWeightG, "Spectral weight of the green channel (normalized automatically)."},
      {edWeightR, "Spectral weight of the red channel (normalized automatically)."},
      {cbFitsLayout, "How the colour data are stored in a FITS file: Automatic (from the header), three RGB planes "
                     "(NAXIS3), interleaved RGB, a raw Bayer mosaic (debayered here) or a monochrome copy."},
      {edBayerPattern, "Bayer pattern of a raw colour image (RGGB, BGGR, GRBG or GBRG), relative to the first stored "
                       "row. Leave blank to use the BAYERPAT keyword of the FITS header."},
      {edThreshold, "Auxiliary threshold of the disc measurement in each channel [% of the disc brightness] (3 to 80; "
                    "default 15)."},
      {edIterations, "Number of SOR iterations of each channel (default 2500)."},
      {edZernikeOrder, "Highest radial order of the fitted Zernike polynomials."},
  };
  for (const auto& h : hints) SetControlHint(h.first, std::string(h.second));
  SetControlHint(GridChannels, ChromaticTableHint());
}

// ------------------------------------------------------------ from the main window

void TChromaticForm::SetInstrumentControls(double apertureMm, double focalLengthMm, double pixelSizeUm, double binning,
                                           double obstructionPct) {
  // Cleared once here by hand, because the Updating flag set next keeps the text changes below
  // from reaching ClearResults through InputsChanged.
  ClearResults();
  Updating = true;
  // A value that is not usable leaves the box as it was instead of showing a zero. Only the
  // obstruction accepts 0, which is a real value there (a refractor); NaN fails each of these
  // comparisons and is skipped too.
  auto set = [](QLineEdit* e, double v, bool usable) {
    if (usable) e->setText(Q(FormatFloat("0.###", v)));
  };
  set(edAperture, apertureMm, apertureMm > 0);
  set(edFocalLength, focalLengthMm, focalLengthMm > 0);
  set(edPixelSize, pixelSizeUm, pixelSizeUm > 0);
  set(edBinning, binning, binning > 0);
  set(edObstruction, obstructionPct, obstructionPct >= 0);
  Updating = false;
}

// The box holds a magnitude, so the sign is dropped: -5 is shown as 5. Its changes are not wired
// to InputsChanged, so calling this does not clear a shown result.
void TChromaticForm::SetDefocus(double defocusMm) { edDefocus->setText(Q(FormatFloat("0.###", std::fabs(defocusMm)))); }

// The three wavelengths come first, then the three weights, each in the order B, G, R.
// SetSpectralTexts must read the same order. The texts are passed as typed, without a check that
// they are numbers.
std::array<std::string, 6> TChromaticForm::SpectralTexts() const {
  std::array<std::string, 6> texts;
  const QLineEdit* edits[] = {edLambdaB, edLambdaG, edLambdaR, edWeightB, edWeightG, edWeightR};
  for (int i = 0; i < 6; ++i) texts[static_cast<std::size_t>(i)] = edits[i]->text().toStdString();
  return texts;
}

// An empty text leaves its box unchanged. The Updating flag is not set here, so a text that
// differs from the shown one counts as an input change and clears the results.
void TChromaticForm::SetSpectralTexts(const std::array<std::string, 6>& texts) {
  QLineEdit* edits[] = {edLambdaB, edLambdaG, edLambdaR, edWeightB, edWeightG, edWeightR};
  for (int i = 0; i < 6; ++i)
    if (!texts[static_cast<std::size_t>(i)].empty()) edits[i]->setText(Q(texts[static_cast<std::size_t>(i)]));
}

void TChromaticForm::SetupFromMainWindow(double apertureMm, double focalLengthMm, double pixelSizeUm, double binning,
                                         double obstructionPct, const TSolverSettings& settings) {
  SetInstrumentControls(apertureMm, focalLengthMm, pixelSizeUm, binning, obstructionPct);
  // The whole record is kept, including the fields that have no control in this window;
  // ControlsToSettings starts from it and overwrites only what the controls hold.
  Solver = settings;
  // Only -1 is taken as negative; every other value, 0 included, becomes +1, so that the sign can
  // be used as a factor.
  if (Solver.DefocusSign != -1) Solver.DefocusSign = 1;
  UpdateModeRadio();
  ClearResults();
  Updating = true;
  // Counts of 0 or less are not taken over: the box keeps its previous text.
  if (settings.SORIterations > 0) edIterations->setText(QString::number(settings.SORIterations));
  if (settings.ZernikeOrder > 0) edZernikeOrder->setText(QString::number(settings.ZernikeOrder));
  cbRotateExtra->setChecked(settings.RotateExtra180);
  cbAutoCollimation->setChecked(settings.Autocollimation);
  Updating = false;
  UpdateModeRadio();
}

// ------------------------------------------------------------------ loading

TFitsColorOptions TChromaticForm::ReadFitsLayout() const {
  return ChromaticFitsLayout(cbFitsLayout->currentIndex(), edBayerPattern->text().toStdString());
}

void TChromaticForm::LoadColourFile(const std::string& path, TFitsRGBImage& image, TFitsHeader& header,
                                    TFitsColorInfo& info) {
  LoadChromaticColourFile(path, ReadFitsLayout(), cbPhotometricCalibration->isChecked(), image, header, info,
                          CalibrationNote);
}

// Loads one side or both; an empty path leaves that side as it is. Both files are read and checked
// into local images first and stored only afterwards, so if the second one raises, the first has
// not replaced anything and INTRA and EXTRA still belong together. With keepResult false the shown
// result is cleared before the reading, hence also when the load then fails.
void TChromaticForm::LoadColourPair(const std::string& intraPath, const std::string& extraPath, bool keepResult) {
  if (!keepResult) ClearResults();
  TFitsRGBImage ii, ei;
  TFitsHeader ih, eh;
  TFitsColorInfo iinfo, einfo;
  if (!intraPath.empty()) {
    LoadColourFile(intraPath, ii, ih, iinfo);
    ValidateRgbData(ii, intraPath, iinfo);
  }
  if (!extraPath.empty()) {
    LoadColourFile(extraPath, ei, eh, einfo);
    ValidateRgbData(ei, extraPath, einfo);
  }
  auto store = [](const std::string& path, TFitsRGBImage& src, TFitsHeader& h, TFitsColorInfo& inf,
                  TFitsRGBImage& image, TFitsHeader& header, TFitsColorInfo& info, std::string& file, QLabel* label) {
    // The pixels are moved, not copied: the source is a local image of LoadColourPair that is not
    // read again.
    image = std::move(src);
    header = h;
    info = inf;
    file = path;
    label->setText(Q(std::filesystem::path(path).filename().string()));
    SetControlHint(label, path);
  };
  if (!intraPath.empty()) store(intraPath, ii, ih, iinfo, IntraImage, IntraHeader, IntraInfo, IntraFile, lblIntraFile);
  if (!extraPath.empty()) store(extraPath, ei, eh, einfo, ExtraImage, ExtraHeader, ExtraInfo, ExtraFile, lblExtraFile);
  // The new file names can change the size the image group asks for, so the panel is placed anew.
  LayoutInputPanel();
}

// Loads one side through LoadColourPair with the other path empty, so the other image stays. An
// error is shown in a box and goes no further; the image loaded before is then still in place.
void TChromaticForm::LoadButton(bool intra) {
  const std::string title = kTitles[intra ? 0 : 1];
  std::string path;
  if (gChooser) {
    path = gChooser(title, "");
  } else {
    path = QFileDialog::getOpenFileName(
               this, Q(title), Q(DialogStartPath(TDialogFolderKind::Images)),
               Q(DialogFilter("Supported images (*.fit *.fits *.fts *.bmp *.png *.jpg *.jpeg *.tif *.tiff);;FITS "
                              "(*.fit *.fits *.fts);;Raster images (*.bmp *.png *.jpg *.jpeg *.tif *.tiff);;All "
                              "files (*)")))
               .toStdString();
    RememberDialogFolder(TDialogFolderKind::Images, path);
  }
  if (path.empty()) return;
  try {
    if (intra)
      LoadColourPair(path, "");
    else
      LoadColourPair("", path);
    const TFitsRGBImage& img = intra ? IntraImage : ExtraImage;
    SetStatus(Fmt(intra ? "INTRA loaded: %d x %d px%s." : "EXTRA loaded: %d x %d px%s.", img.R.Width(), img.R.Height(),
                  CalibrationNote));
  } catch (const std::exception& e) {
    KelvoMessageBox(intra ? "INTRA image" : "EXTRA image", e.what(), TMsgDlgType::mtError, mbOK);
  }
}

void TChromaticForm::btLoadIntraClick() { LoadButton(true); }
void TChromaticForm::btLoadExtraClick() { LoadButton(false); }

// Reloads the loaded files so that the pixels match the box. If the calibrated reload fails, the
// box is switched off and the method calls itself once more; that second pass finds the box off,
// so a further failure ends in the plain message below and cannot recurse again.
void TChromaticForm::cbPhotometricCalibrationClick() {
  if (!HandleCalibrationCheckClick(cbPhotometricCalibration)) return;
  // With no file loaded there is nothing to reload; the box is read at the next load. If just one
  // side is loaded, the other path is empty and LoadColourPair skips it.
  if (IntraFile.empty() && ExtraFile.empty()) return;
  TWaitCursor wait;
  try {
    LoadColourPair(IntraFile, ExtraFile);
    SetStatus(cbPhotometricCalibration->isChecked()
                  ? "Images reloaded with the photometric calibration" + CalibrationNote + "."
                  : std::string("Images reloaded uncalibrated."));
  } catch (const std::exception& e) {
    if (cbPhotometricCalibration->isChecked()) {
      KelvoMessageBox("Photometric calibration",
                      std::string(e.what()) + "\nThe calibration is switched off and the images are reloaded "
                                              "uncalibrated.",
                      TMsgDlgType::mtError, mbOK);
      SetCalibrationCheckSilently(cbPhotometricCalibration, false);
      cbPhotometricCalibrationClick();
    } else {
      KelvoMessageBox("Reloading images", e.what(), TMsgDlgType::mtError, mbOK);
    }
  }
}

// ------------------------------------------------------------ inputs

void TChromaticForm::UpdateModeRadio() {
  // The old value is put back rather than false, so a caller that is already inside an update
  // stays in it after this call.
  const bool saved = Updating;
  Updating = true;
  rbMode->SetItemIndex(Solver.UseDM ? 1 : 0);
  Updating = saved;
}

// The common end of the input signals. Changes made by the program are ignored through Updating.
// During a run the result is not cleared but the change is noted, and btAnalyzeClick throws the
// finished result away; otherwise the result is cleared at once, so that no figures stand beside
// inputs they were not computed from.
void TChromaticForm::InputsChanged() {
  if (Updating) return;
  if (Busy) {
    ChangedDuringRun = true;
    return;
  }
  ClearResults();
}

void TChromaticForm::edIterationsChange() { InputsChanged(); }

void TChromaticForm::rbModeClick() {
  if (Updating) return;
  // During a run the stored record stays as the run left it; InputsChanged below then marks the
  // run's result for discarding.
  if (!Busy) Solver.UseDM = rbMode->ItemIndex() == 1;
  InputsChanged();
}

void TChromaticForm::WireInputEvents() {
  // The defocus box is not in this list: RunAnalysis does not read it. It enters only the
  // comparison with the measured defocus, which is made when a result is shown, so an edit takes
  // effect at the next analysis.
  for (QLineEdit* e :
       {edAperture, edFocalLength, edPixelSize, edBinning, edObstruction, edLambdaB, edLambdaG, edLambdaR, edWeightB,
        edWeightG, edWeightR, edBayerPattern, edThreshold, edIterations, edZernikeOrder})
    connect(e, &QLineEdit::textChanged, this, [this] { edIterationsChange(); });
  connect(cbFitsLayout, &QComboBox::currentIndexChanged, this, [this] { edIterationsChange(); });
  connect(cbRotateExtra, &QCheckBox::toggled, this, [this] { edIterationsChange(); });
  connect(cbAutoCollimation, &QCheckBox::toggled, this, [this] { edIterationsChange(); });
  connect(rbMode, &TRadioGroup::clicked, this, [this] { rbModeClick(); });
}

// Lays the controls over a copy of Solver, so settings without a control here pass through
// unchanged. Raises when CheckSolverSettings refuses the result; Solver itself is not touched, and
// RunAnalysis stores the record only after this returned.
TSolverSettings TChromaticForm::ControlsToSettings() const {
  TSolverSettings s = Solver;
  s.UseDM = rbMode->ItemIndex() == 1;
  s.SORIterations = ParseIntText(edIterations, -1);
  s.ZernikeOrder = ParseIntText(edZernikeOrder, -1);
  s.RotateExtra180 = cbRotateExtra->isChecked();
  s.Autocollimation = cbAutoCollimation->isChecked();
  CheckSolverSettings(s);
  return s;
}

// ------------------------------------------------------------------ analysis

void TChromaticForm::ShowProgress(const std::string& text) {
  // The hook is optional. RunAnalysis queues this call to the window's thread, so a hook may touch
  // the window.
  if (ProgressHook) ProgressHook(text);
}

namespace {
// How far the analysis is when it says a text: the reconstruction of the three
// channels is most of the work.
double ChromaticStageFraction(const std::string& text) {
  // rfind with position 0 can match only at the start, so this tests a prefix. The words must
  // agree with the texts RunChromaticAnalysis reports: a text that begins otherwise gets -1, which
  // stands for no known position.
  if (text.rfind("Measuring", 0) == 0) return 0.05;
  if (text.rfind("Validating", 0) == 0) return 0.15;
  if (text.rfind("Reconstructing", 0) == 0) return 0.25;
  return -1;
}
}  // namespace

// Reads the inputs, reloads both files and runs the analysis on the worker. Each failure leaves as
// an exception for btAnalyzeClick, and Result is assigned in the last line only, so whatever
// raises before it leaves the previous result whole.
void TChromaticForm::RunAnalysis() {
  TChromaticSettings s;
  DefaultChromaticSettings(s);
  s.ApertureMm = ParseFloatText(edAperture, 0);
  s.FocalLengthMm = ParseFloatText(edFocalLength, 0);
  s.PixelSizeUm = ParseFloatText(edPixelSize, 0);
  s.Binning = ParseFloatText(edBinning, 1);
  // The boxes hold per cent and the settings hold ratios: 30 becomes 0.30 here, and a threshold of
  // 15 becomes 0.15.
  s.ObstructionRatio = ParseFloatText(edObstruction, 0) / 100;
  s.ThresholdFraction = ParseFloatText(edThreshold, 15) / 100;
  s.WavelengthNm = {ParseFloatText(edLambdaB, 486.1), ParseFloatText(edLambdaG, 546.1),
                    ParseFloatText(edLambdaR, 656.3)};
  s.Weight = {ParseFloatText(edWeightB, 0.25), ParseFloatText(edWeightG, 0.5), ParseFloatText(edWeightR, 0.25)};
  s.Solver = ControlsToSettings();
  // From here on the checked settings are the window's own; had the check raised, the old record
  // would still stand.
  Solver = s.Solver;
  if (IntraFile.empty() || ExtraFile.empty()) RaiseError("Load both INTRA and EXTRA colour images first.");
  // Read again from disk because a change of the FITS layout or the Bayer pattern only clears the
  // result and does not reload: this is where the current choice reaches the pixels. The last
  // argument keeps the shown result, so that a stopped run can leave it standing.
  LoadColourPair(IntraFile, ExtraFile, true);
  // The channels are reconstructed on the worker into a result of their own:
  // the shown one stays until a finished run replaces it. Every progress text
  // reaches this window's thread in order.
  TChromaticResult computed;
  // The settings and the result are locals captured by reference, so this relies on Run returning
  // only once the worker has finished with them. The text is captured by value in the queued call,
  // because that call runs later, when the worker's string may be gone.
  AnalysisRun->Run([this, &s, &computed](TRunControl& control) {
    RunChromaticAnalysis(IntraImage, ExtraImage, s, computed, [this, &control](const std::string& t) {
      control.Report(t, ChromaticStageFraction(t));
      QMetaObject::invokeMethod(
          this, [this, t] { ShowProgress(t); }, Qt::QueuedConnection);
    });
  });
  // Reached only when Run returned without raising, so a stopped or failed run cannot leave a
  // half-filled result here.
  Result = std::move(computed);
}

// Runs one analysis and sorts out its four endings: shown, discarded because inputs changed
// meanwhile, stopped with the previous result kept, or failed with the results cleared. The input
// page and the button are locked for the run and released at the end for each of them.
void TChromaticForm::btAnalyzeClick() {
  if (Busy) return;
  btAnalyze->setEnabled(false);
  TabInput->setEnabled(false);
  // Must be reset before Busy is set: InputsChanged raises the flag only while Busy, and a flag
  // left over from an earlier run would discard this one's result.
  ChangedDuringRun = false;
  Busy = true;
  try {
    RunAnalysis();
    Busy = false;
    if (ChangedDuringRun) {
      // The new figures are in Result by now but belong to the old inputs, so they are removed
      // before they are ever shown.
      ClearResults();
      SetStatus("Inputs changed during the analysis; the result was discarded. Run Analyze again.");
    } else {
      ShowResults();
      // Empty when there is nothing to say about the entered defocus; then no trailing space is
      // added.
      const std::string defocus = ChromaticDefocusCheckText(ParseFloatText(edDefocus, 0), Result);
      SetStatus("Chromatic analysis completed." + (defocus.empty() ? std::string() : " " + defocus));
    }
  } catch (const std::bad_alloc&) {
    // Caught ahead of std::exception, from which bad_alloc derives, so that the user reads a
    // sentence about memory instead of the library's bare text.
    Busy = false;
    ClearResults();
    SetStatus("Analysis failed.");
    KelvoMessageBox("Chromatic analysis", OutOfMemorySentence(), TMsgDlgType::mtError, mbOK);
  } catch (const std::exception& e) {
    Busy = false;
    // A stop arrives as an exception too, so it is told apart by asking the worker. RunAnalysis
    // had not yet assigned Result, and the labels, grid and memo were not cleared, so the old
    // result and its display still agree.
    if (AnalysisRun->Stopped()) {
      SetStatus(MultiPlaneStoppedStatus(AnalysisRun->ElapsedSeconds()) + " The previous result is kept.");
    } else {
      ClearResults();
      SetStatus("Analysis failed.");
      KelvoMessageBox("Chromatic analysis", e.what(), TMsgDlgType::mtError, mbOK);
    }
  }
  // The try block and the handlers above all fall through to here, so the page and the button
  // cannot stay locked after an error.
  Busy = false;
  TabInput->setEnabled(true);
  btAnalyze->setEnabled(true);
}

// ------------------------------------------------------------------ display

void TChromaticForm::ClearResults() {
  Result = TChromaticResult{};
  const TChromaticSummary s = ChromaticEmptySummary();
  Label21->setText(Q(s.Label21));
  Label22->setText(Q(s.Label22));
  Label23->setText(Q(s.Label23));
  Label25->setText(Q(s.Label25));
  Label26->setText(Q(s.Label26));
  Label24->setText(Q(s.Label24));
  MemoResults->clear();
  // Rewrites the titles and the channel names, which is why the loop below starts at row 1 and
  // column 1 and blanks only the figures.
  SetupChannelGrid();
  // The three data rows are blanked too: a cleared window shows no old figures.
  for (int row = 1; row < 4; ++row)
    for (int col = 1; col < GridChannels->columnCount(); ++col) GridChannels->SetCell(col, row, "");
  btSave->setEnabled(false);
}

void TChromaticForm::SetupChannelGrid() {
  // Fourteen columns and four rows: row 0 holds the titles and column 0 the channel names, so
  // channel c has its figures in row c + 1. The header list must have at least 14 entries, as it
  // is indexed without a check.
  GridChannels->SetSize(14, 4);
  const std::vector<std::string> header = ChromaticTableHeader();
  const std::vector<int> widths = ChromaticTableColumnWidths();
  for (int c = 0; c < 14; ++c) {
    GridChannels->SetCell(c, 0, header[c]);
    GridChannels->setColumnWidth(c, Scale96(widths[c]));
  }
  for (TChromaticChannel c : kChromaticChannels) GridChannels->SetCell(0, c + 1, ChromaticChannelName(c));
  FitGridColumns();
}

void TChromaticForm::FitGridColumns() {
  // Fourteen columns fit the window: each is as wide as its widest value or
  // its title broken onto two lines, whichever is wider; the title row is two
  // lines high and the table as high as its four rows.
  const QFontMetrics fm(GridChannels->font());
  const int pad = Scale96(12);
  GridChannels->setWordWrap(true);
  for (int c = 0; c < GridChannels->columnCount(); ++c) {
    const std::string title = GridChannels->Cell(c, 0);
    // Finds the narrowest width for the title on one or two lines: for each space the wider half
    // counts, and the smallest of these wins. A title 120 px wide that splits into 40 and 75 or
    // into 90 and 25 needs 75 px. A title without a space keeps its full width.
    int titleWidth = fm.horizontalAdvance(Q(title));
    for (std::size_t at = title.find(' '); at != std::string::npos; at = title.find(' ', at + 1))
      titleWidth = std::min(titleWidth, std::max(fm.horizontalAdvance(Q(title.substr(0, at))),
                                                 fm.horizontalAdvance(Q(title.substr(at + 1)))));
    int width = titleWidth + pad;
    for (int r = 1; r < GridChannels->rowCount(); ++r)
      width = std::max(width, fm.horizontalAdvance(Q(GridChannels->Cell(c, r))) + pad);
    GridChannels->setColumnWidth(c, width);
  }
  const int line = fm.lineSpacing();
  // The header's minimum section size would otherwise hold rows above the height set below, so it
  // is lowered first.
  GridChannels->verticalHeader()->setMinimumSectionSize(line + Scale96(2));
  GridChannels->setRowHeight(0, 2 * line + Scale96(8));
  // Sums the frame, room for the horizontal scroll bar and the rows. With a line of 16 px,
  // unscaled sizes, a frame of 1 px and a bar of 14 px this gives 2 + 14 + 40 + 3 * 24 = 128: the
  // table may shrink to 120 and grows no taller than 128.
  int height = 2 * GridChannels->frameWidth() + GridChannels->horizontalScrollBar()->sizeHint().height();
  for (int r = 0; r < GridChannels->rowCount(); ++r) {
    if (r > 0) GridChannels->setRowHeight(r, line + Scale96(8));
    height += GridChannels->rowHeight(r);
  }
  GridChannels->setMinimumHeight(std::min(height, Scale96(120)));
  GridChannels->setMaximumHeight(height);
  // The last column is passed with its fitted width and takes up what the viewport has left, so
  // this must come after the other widths are set.
  StretchGridColumn(GridChannels, 13, GridChannels->columnWidth(13));
}

void TChromaticForm::ShowSummary() {
  const TChromaticSummary s = ChromaticSummaryTexts(Result);
  Label21->setText(Q(s.Label21));
  Label22->setText(Q(s.Label22));
  Label23->setText(Q(s.Label23));
  Label25->setText(Q(s.Label25));
  Label26->setText(Q(s.Label26));
  Label24->setText(Q(s.Label24));
}

void TChromaticForm::FitSummaryLabels() {
  // Each label reaches from its own left edge to 12 scaled px before the group's right edge, so a
  // long summary line gets the whole width. The floor of 50 keeps the width positive while the
  // group is still very narrow.
  for (QLabel* l : {Label21, Label22, Label23, Label24, Label25, Label26})
    l->setMinimumWidth(std::max(50, GroupSummary->contentsRect().width() - l->x() - Scale96(12)));
}

// Builds the reliability line and one WARNING line for each finding; ShowResults puts them above
// the report. It reads the defocus, pixel size and binning from the boxes as they stand now, so it
// has to run while these still match the result.
std::vector<std::string> TChromaticForm::GradeLines() const {
  // One colour pair is graded as a single pair: a defocus the discs
  // contradict means a wrong pixel size, binning, focal length or defocus,
  // which scales every figure; from 15 % off no figure holds.
  TRoddierReliabilityInput input;
  InitReliabilityInput(input, 1);
  input.Accepted = 1;
  const double entered = ParseFloatText(edDefocus, 0), measured = Result.ReferenceHalfSeparationMm;
  std::vector<std::string> warnings;
  if (entered > 0 && measured > 0) {
    // The deviation is relative to the entered value. Entered 5 mm and measured 5.05 gives 0.01
    // and no warning; 5.2 gives 0.04 and a warning; 5.9 gives 0.18 and marks the input as
    // unusable. An empty box or 0 skips the comparison.
    const double off = std::fabs(measured - entered) / entered;
    if (off > 0.02) {
      const std::string text = ChromaticDefocusCheckText(entered, Result);
      (off > 0.15 ? input.UnusableInput : input.InputWarnings) = text;
      warnings.push_back(text);
    }
  }
  const double pixel = ParseFloatText(edPixelSize, 0), binning = ParseFloatText(edBinning, 1);
  // Each frame's header is checked on its own, because the two may come from different settings.
  // The findings are appended with "; " to a defocus warning already there, and the side's name
  // tells them apart.
  for (const auto& [side, header] : {std::pair<const char*, const TFitsHeader*>{"INTRA", &IntraHeader},
                                     std::pair<const char*, const TFitsHeader*>{"EXTRA", &ExtraHeader}}) {
    const std::string w = FitsHeaderWarnings(*header, pixel, binning);
    if (w.empty()) continue;
    warnings.push_back(std::string(side) + ": " + w);
    input.InputWarnings += (input.InputWarnings.empty() ? "" : "; ") + warnings.back();
  }
  // Graded last, when all warnings are in the input record; a warning added after this line would
  // be printed but would not lower the grade.
  std::vector<std::string> lines{"Reliability: " + ReliabilityText(input)};
  for (const std::string& w : warnings) lines.push_back("WARNING: " + w);
  return lines;
}

// Fills the display from Result, which must hold a finished analysis. GradeLines also reads the
// input boxes and image headers, so this belongs directly after the run.
void TChromaticForm::ShowResults() {
  SetupChannelGrid();
  ShowSummary();
  for (TChromaticChannel c : kChromaticChannels) {
    const std::vector<std::string> row = ChromaticTableRow(Result, c);
    // Each row must bring at least 14 cells, the channel name included, since column 0 is written
    // again here.
    for (int col = 0; col < 14; ++col) GridChannels->SetCell(col, c + 1, row[col]);
  }
  MemoResults->clear();
  QStringList lines;
  // The grade and what lowered it come first: they are saved with the text.
  for (const std::string& l : GradeLines()) lines << Q(l);
  for (const std::string& l : BuildChromaticResultText(Result)) lines << Q(l);
  MemoResults->setPlainText(lines.join('\n'));
  PageControl->setCurrentWidget(TabResults);
  btSave->setEnabled(true);
  // Repeated at the end because the widths depend on the cell texts: SetupChannelGrid fitted the
  // columns before the new figures were in.
  FitGridColumns();
}

// Writes what the window shows, taken from the memo, the labels and the grid rather than computed
// again from Result, so the file agrees with the screen down to the rounding and includes the
// reliability lines.
void TChromaticForm::btSaveClick() {
  if (!Result.Complete) return;
  std::string path;
  if (gChooser) {
    path = gChooser("Save chromatic analysis", "chromatic-analysis.txt");
  } else {
    QFileDialog dialog(this, "Save chromatic analysis");
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setDefaultSuffix("txt");
    dialog.setNameFilters({"Text files (*.txt)", "All files (*)"});
    dialog.selectFile(Q(DialogStartPath(TDialogFolderKind::Exports, "chromatic-analysis.txt")));
    if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
      path = dialog.selectedFiles().first().toStdString();
    RememberDialogFolder(TDialogFolderKind::Exports, path);
  }
  if (path.empty()) return;
  std::vector<std::string> memo;
  for (const QString& l : MemoResults->toPlainText().split('\n')) memo.push_back(l.toStdString());
  TChromaticSummary s;
  s.Label21 = Label21->text().toStdString();
  s.Label22 = Label22->text().toStdString();
  s.Label23 = Label23->text().toStdString();
  s.Label25 = Label25->text().toStdString();
  s.Label26 = Label26->text().toStdString();
  s.Label24 = Label24->text().toStdString();
  std::vector<std::vector<std::string>> rows;
  // Starts at row 0, so the column titles are the first row handed to the report.
  for (int r = 0; r < 4; ++r) {
    std::vector<std::string> cells;
    cells.reserve(static_cast<std::size_t>(GridChannels->columnCount()));
    for (int c = 0; c < GridChannels->columnCount(); ++c) cells.push_back(GridChannels->Cell(c, r));
    rows.push_back(std::move(cells));
  }
  SaveChromaticReport(path, BuildChromaticReportLines(IntraFile, ExtraFile, memo, s, rows));
  SetStatus("Results saved to " + path);
}

// ------------------------------------------------------------------ layout

void TChromaticForm::LayoutInputPanel() {
  // Resizing the panel can show or hide a scroll bar, which resizes the viewport and calls this
  // again through eventFilter; the flag ends that recursion.
  if (LayoutBusy) return;
  LayoutBusy = true;
  const int m = Scale96(12), g = Scale96(12);
  int W = InputScroll->viewport()->width();
  // The bar's width is added back so that the choice between the two forms does not depend on
  // whether the bar is showing; otherwise a layout could bring up the bar, change its form and
  // lose the bar again.
  if (InputScroll->verticalScrollBar()->isVisible()) W += InputScroll->verticalScrollBar()->width();
  // The sizes are read just below, so the boxes must first take the size their contents need with
  // the current fonts.
  for (QGroupBox* b : {GroupImages, GroupInstrument, GroupSpectral, GroupSettings}) b->adjustSize();
  const int wi = GroupInstrument->width(), ws = GroupSpectral->width(), wt = GroupSettings->width();
  // With margins and gaps of 12 and group widths of 220, 260 and 330 the wide form needs 24 + 24 +
  // 810 = 858 px. Below that the narrow form is used, whose panel is at least 24 + 12 + 260 + 330
  // = 626 px wide; in a smaller window it scrolls sideways.
  const bool wide = W >= 2 * m + 2 * g + wi + ws + wt;
  const int P = wide ? std::max(W, 2 * m + 2 * g + wi + ws + wt) : std::max(W, 2 * m + g + std::max(ws, wi) + wt);
  GroupImages->setGeometry(m, m, P - 2 * m, GroupImages->sizeHint().height());
  // QRect::bottom is the last row inside the rectangle, so 1 is added to get the first row below
  // it; the other positions here do the same.
  const int top = GroupImages->geometry().bottom() + 1 + g;
  GroupInstrument->move(m, top);
  int textWidth = 0, below = 0;
  if (wide) {
    GroupSpectral->move(m + wi + g, top);
    GroupSettings->move(P - m - wt, top);
    // Beside the settings group only the space to its left is free: with P = 1000 and the group
    // 330 px wide it starts at 658, and the text runs from 12 to 646, one gap short of it.
    textWidth = P - m - wt - g - m;
    below = std::max(GroupInstrument->geometry().bottom(), GroupSpectral->geometry().bottom()) + 1 + g;
  } else {
    GroupSpectral->move(m, GroupInstrument->geometry().bottom() + 1 + g);
    GroupSettings->move(m + std::max(wi, ws) + g, top);
    textWidth = P - 2 * m;
    below = std::max({GroupInstrument->geometry().bottom(), GroupSpectral->geometry().bottom(),
                      GroupSettings->geometry().bottom()}) +
            1 + g;
  }
  const double fit = GetFontFitScale(this);
  // Aims at 440 scaled px, enlarged with the fitted fonts, but no wider than the text column and
  // never narrower than the caption needs. With a scale of 1.5 and a column of 634 px the wish of
  // 660 is cut to 634.
  const int buttonWidth =
      std::max(btAnalyze->sizeHint().width(), std::min(static_cast<int>(Scale96(440) * fit), textWidth));
  btAnalyze->setGeometry(m, below, buttonWidth, btAnalyze->sizeHint().height() + Scale96(6));
  int y = btAnalyze->geometry().bottom() + 1 + g;
  // Each label starts where the one before it ended plus a gap, so the height of a wrapped text
  // pushes the next one down. The gap after the last label is taken off again below.
  for (QLabel* l : {Label18, Label19, Label20}) y = PlaceWrappedLabel(l, m, y, textWidth, 0, 0) + g;
  int bottom = y - g;
  // In the wide form the settings group stands beside the texts and may reach lower than they do;
  // without this its end would be cut off and could not be scrolled to.
  if (wide) bottom = std::max(bottom, GroupSettings->geometry().bottom() + 1);
  InputPanel->resize(P, std::max(InputScroll->viewport()->height(), bottom + m));
  LayoutBusy = false;
}

void TChromaticForm::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  LayoutInputPanel();
}

// Only listens: each event is passed on to QDialog, so the watched widgets still handle their own
// resizing.
bool TChromaticForm::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Resize) {
    if (watched == InputScroll->viewport())
      LayoutInputPanel();
    else if (watched == GroupSummary)
      FitSummaryLabels();
    else if (watched == GridChannels)
      // After the table has placed its viewport, whose width the last column fills.
      QMetaObject::invokeMethod(
          this, [this] { FitGridColumns(); }, Qt::QueuedConnection);
  }
  return QDialog::eventFilter(watched, event);
}
