// The four pages of the main window: each view builds its controls and their
// layout; the window connects them to its commands.
#include "app/MainTabViews.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QSplitter>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>

#include "app/KelvoWidgets.h"
#include "presentation/ImageControl.h"

namespace {

// The default text is read as Latin-1, unlike the UTF-8 captions of the other helpers, so it
// should stay plain ASCII. The width limit keeps a short number field from stretching across its
// whole column.
QLineEdit* NewEdit(const char* name, const char* text, QWidget* parent) {
  auto* e = NamedWidget(new QLineEdit(QString::fromLatin1(text), parent), name);
  e->setMaximumWidth(140);
  return e;
}

// The first item is the default; a combo that starts elsewhere sets its index after this call, as
// cbMapKind does.
QComboBox* NewCombo(const char* name, std::initializer_list<const char*> items, QWidget* parent) {
  auto* c = NamedWidget(new QComboBox(parent), name);
  for (const char* i : items) c->addItem(QString::fromUtf8(i));
  c->setCurrentIndex(0);
  // A layout short of room never squeezes a combo below its widest item.
  c->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
  return c;
}

QCheckBox* NewCheck(const char* name, const char* caption, bool checked, QWidget* parent) {
  auto* c = NamedWidget(new QCheckBox(QString::fromUtf8(caption), parent), name);
  c->setChecked(checked);
  return c;
}

QLabel* NewLabel(const char* name, const char* caption, QWidget* parent) {
  return NamedWidget(new QLabel(QString::fromUtf8(caption), parent), name);
}

// Holds one picture control as the largest square centred in its area, as the
// PSF and the Ronchigram are drawn square.
class TSquareHolder : public QWidget {
 public:
  // The child is moved here from the parent it was created with, so the holder owns it from now
  // on. No layout manages it; resizeEvent alone sets its place, and the holder is what goes into
  // the page's layout.
  explicit TSquareHolder(QWidget* child) : child_(child) {
    child_->setParent(this);
    setMinimumSize(120, 120);
  }

 protected:
  void resizeEvent(QResizeEvent*) override {
    // In an area of 400 by 300 the side is 300 and the child sits at x = 50, y = 0. The lower
    // bound of 32 keeps the side positive however small the area gets.
    const int s = std::max(32, std::min(width(), height()));
    child_->setGeometry((width() - s) / 2, (height() - s) / 2, s, s);
  }

 private:
  QWidget* child_;
};

// A tab page whose content scrolls when the window is smaller than the content
// needs, so that the window fits small screens and large fonts. Returns the
// content widget.
QWidget* ScrollPage(QWidget* page, const char* scrollName, const char* contentName) {
  // A resizable content widget grows with the viewport, and scroll bars appear only when its
  // minimum size no longer fits. Without that flag the content would keep its own size in a larger
  // window. setWidget takes ownership of the content, which is why it is created without a parent.
  auto* scroll = NamedWidget(new QScrollArea(page), scrollName);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* content = NamedWidget(new QWidget, contentName);
  scroll->setWidget(content);
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(scroll);
  return content;
}

TImageControl* NewImage(const char* name, QWidget* parent) {
  auto* c = NamedWidget(new TImageControl(parent), name);
  c->SetStretch(true);
  c->SetProportional(true);
  c->SetCenter(true);
  // This minimum also counts in the minimum size of the scrolled content: a small window gets
  // scroll bars instead of pictures squeezed to nothing.
  c->setMinimumSize(120, 120);
  return c;
}

}  // namespace

// Builds a grid inside a scroll area: the instrument values on the left, the options on the right
// and the solver pages below the options. The returned page has no parent, so the caller must put
// it into a tab control or another owner. The Tab key visits the fields in the order in which they
// are created here, so moving a creation line changes the keyboard order even when the layout
// stays the same.
QWidget* TInstrumentTabView::BuildInstrumentTab() {
  TabInstrument = NamedWidget(new QWidget, "TabInstrument");
  auto* scroll = NamedWidget(new QScrollArea, "ScrollInstrument");
  scroll->setWidgetResizable(true);
  auto* panel = NamedWidget(new QWidget, "PanelInstrument");
  scroll->setWidget(panel);
  auto* tabLayout = new QVBoxLayout(TabInstrument);
  tabLayout->addWidget(scroll);
  auto* grid = new QGridLayout(panel);
  auto* form = new QFormLayout;
  edApertureMm = NewEdit("edApertureMm", "200", panel);
  edFocalLengthMm = NewEdit("edFocalLengthMm", "1000", panel);
  edPixelSizeUm = NewEdit("edPixelSizeUm", "2.9", panel);
  edBinning = NewEdit("edBinning", "1", panel);
  edWavelengthNm = NewEdit("edWavelengthNm", "555", panel);
  edDiskDiameterPx = NewEdit("edDiskDiameterPx", "120", panel);
  edCentralObstructionPct = NewEdit("edCentralObstructionPct", "30", panel);
  edDefocusMm = NewEdit("edDefocusMm", "0.0", panel);
  cbDefocusSign = NewCombo("cbDefocusSign", {"+1 (default)", "-1 (invert OPD)"}, panel);
  form->addRow("Aperture [mm]:", edApertureMm);
  form->addRow("Focal length [mm]:", edFocalLengthMm);
  form->addRow(QString::fromUtf8("Pixel size [µm]:"), edPixelSizeUm);
  form->addRow("Binning:", edBinning);
  form->addRow("Test wavelength [nm]:", edWavelengthNm);
  form->addRow("Outer defocused-disc diameter [px]:", edDiskDiameterPx);
  // A row made of a single widget spans both columns of the form, so the hint stands under the
  // field above it without a label of its own.
  form->addRow(new QLabel("If the diameter is unknown, enter 0.", panel));
  form->addRow("Central obstruction [% of diameter]:", edCentralObstructionPct);
  form->addRow("Defocus of one image from focus [mm]:", edDefocusMm);
  form->addRow(new QLabel("If defocus is unknown, leave the value at 0", panel));
  form->addRow("Reconstruction sign convention:", cbDefocusSign);
  grid->addLayout(form, 0, 0);
  auto* opts = new QVBoxLayout;
  cbRotateExtra180 =
      NewCheck("cbRotateExtra180", "Rotate the extra image by 180 degrees for pupil mapping", true, panel);
  cbAutocolimation = NewCheck("cbAutocolimation", "Autocollimation (double-pass test)", false, panel);
  cbTimingLog = NewCheck("cbTimingLog", "Write timing log (RoddierTiming.log)", false, panel);
  cbTimingLog->setToolTip(
      "Write the phase timing of every calculation to RoddierTiming.log in the program folder. The file is recreated "
      "on the first write after program start.");
  cbCompensateStar =
      NewCheck("cbCompensateStar", "Compensate for an artificial star at a finite distance", false, panel);
  LabelArtificialStarDistance = NewLabel("LabelArtificialStarDistance", "Artificial-star distance [m]:", panel);
  edArtificialStarDistanceM = NewEdit("edArtificialStarDistanceM", "0", panel);
  // The distance field and its label start disabled because cbCompensateStar starts unchecked, and
  // the information label says "disabled" for the same reason. These starting states must be
  // changed together.
  edArtificialStarDistanceM->setEnabled(false);
  LabelArtificialStarDistance->setEnabled(false);
  LabelFiniteDistanceInfo = NewLabel("LabelFiniteDistanceInfo", "Artificial-star correction: disabled.", panel);
  cbZarovnat = NewCheck("cbZarovnat", "Register INTRA and EXTRA images before calculation", true, panel);
  LabelInstrumentInfo = NewLabel("LabelInstrumentInfo", "Derived values: -", panel);
  // With two items in 2 columns TRadioGroup computes (2 + 2 - 1) / 2 = 1 row, so both modes stand
  // side by side.
  rbMode = NamedWidget(new TRadioGroup("Mode", {"SOR Neumann (fast)", "DM (Diffraction Model)"}, 2, panel), "rbMode");
  // SetItemIndex emits clicked, but the group has just been created and nothing is connected to it
  // yet, so this only sets the default.
  rbMode->SetItemIndex(0);
  auto* orderRow = new QHBoxLayout;
  // The wavefront page has a field of its own for the maximum order, edZernikeOrder, which also
  // starts at 8. The two defaults are separate literals, so changing one leaves the other as it
  // is.
  edZernikeOrder1 = NewEdit("edZernikeOrder1", "8", panel);
  // Opens and closes the solver settings pages (SOR, DM with its kernel, common).
  btSettings = NamedWidget(new QPushButton("Solver settings >", panel), "btSettings");
  orderRow->addWidget(new QLabel("Max. Zernike order:", panel));
  orderRow->addWidget(edZernikeOrder1);
  orderRow->addWidget(btSettings);
  orderRow->addStretch();
  for (QWidget* w : std::initializer_list<QWidget*>{cbRotateExtra180, cbAutocolimation, cbTimingLog, cbCompensateStar})
    opts->addWidget(w);
  auto* starRow = new QHBoxLayout;
  starRow->addWidget(LabelArtificialStarDistance);
  starRow->addWidget(edArtificialStarDistanceM);
  starRow->addStretch();
  opts->addLayout(starRow);
  opts->addWidget(LabelFiniteDistanceInfo);
  opts->addWidget(cbZarovnat);
  opts->addWidget(LabelInstrumentInfo);
  opts->addWidget(rbMode);
  opts->addLayout(orderRow);
  // Takes the surplus height, so that the options stay together at the top instead of spreading
  // over the column.
  opts->addStretch();
  grid->addLayout(opts, 0, 1);

  pgSettings = NamedWidget(new QTabWidget(panel), "pgSettings");
  // The solver pages are created without a parent; addTab below hands them to pgSettings, in the
  // order in which the tabs appear.
  auto* tsSor = NamedWidget(new QWidget, "tsSOR");
  auto* sorForm = new QFormLayout(tsSor);
  edIterations = NewEdit("edIterations", "2500", tsSor);
  edSORTolerance = NewEdit("edSORTolerance", "0", tsSor);
  sorForm->addRow("SOR iterations:", edIterations);
  sorForm->addRow("Stop toler.*:", edSORTolerance);
  sorForm->addRow(new QLabel("*0 = fixed iterations (default)\n 10e-6 = min. recommended value", tsSor));
  auto* tsDm = NamedWidget(new QWidget, "tsDM");
  auto* dmForm = new QFormLayout(tsDm);
  edIterations_Adv = NewEdit("edIterations_Adv", "3", tsDm);
  edIniStep = NewEdit("edIniStep", "1.0", tsDm);
  edMinStep = NewEdit("edMinStep", "0.5", tsDm);
  // The 0 is the automatic choice named in the hint under this field, not a size; the default and
  // the hint belong together.
  edGridSize = NewEdit("edGridSize", "0", tsDm);
  cbGridProfile = NewCombo("cbGridProfile", {"Precise", "Fast"}, tsDm);
  cbOptimizer = NewCombo("cbOptimizer", {"Fixed", "Adaptive"}, tsDm);
  edFFTThreads = NewEdit("edFFTThreads", "1", tsDm);
  cbDMKernel = NewCombo("cbDMKernel", {"DM pair", "Multi-plane fit"}, tsDm);
  cbDMGeometry = NewCombo("cbDMGeometry", {"Exact distances", "Paraxial"}, tsDm);
  dmForm->addRow("DM iterations:", edIterations_Adv);
  dmForm->addRow("Initial step:", edIniStep);
  dmForm->addRow("Minimal step:", edMinStep);
  dmForm->addRow("Grid size*:", edGridSize);
  dmForm->addRow(new QLabel("*Grid size: 0   for auto", tsDm));
  dmForm->addRow("Grid profile:", cbGridProfile);
  dmForm->addRow("Optimizer:", cbOptimizer);
  dmForm->addRow("FFT threads:", edFFTThreads);
  dmForm->addRow("DM kernel:", cbDMKernel);
  dmForm->addRow("Plane geometry:", cbDMGeometry);
  tsCommon = NamedWidget(new QWidget, "tsCommon");
  auto* commonLayout = new QVBoxLayout(tsCommon);
  rgGpuPrecision =
      NamedWidget(new TRadioGroup("GPU precision", {"FP32 (fast, default)", "FP64"}, 1, tsCommon), "rgGpuPrecision");
  rgGpuPrecision->SetItemIndex(0);
  // With 1 column the three items give (3 + 1 - 1) / 1 = 3 rows, so they stand below each other.
  rgSorEdge = NamedWidget(new TRadioGroup("SOR disc edge", {"Legacy", "Advanced", "Robust (default)"}, 1, tsCommon),
                          "rgSorEdge");
  // Index 2 is the third item, the one whose caption says "default". Adding or reordering items
  // means adjusting this index as well.
  rgSorEdge->SetItemIndex(2);
  lbGpuUsed = NewLabel("lbGpuUsed", "-", tsCommon);
  lbGpuWarning = NewLabel("lbGpuWarning", "No FP64 on GPU: CPU used (slow).", tsCommon);
  // An explicit hide lasts when the page itself is shown, so the warning stays away until it is
  // made visible by name. While hidden it takes no room in the layout.
  lbGpuWarning->setVisible(false);
  commonLayout->addWidget(rgGpuPrecision);
  commonLayout->addWidget(rgSorEdge);
  commonLayout->addWidget(lbGpuUsed);
  commonLayout->addWidget(lbGpuWarning);
  commonLayout->addStretch();
  pgSettings->addTab(tsSor, "SOR model");
  pgSettings->addTab(tsDm, "DM model");
  pgSettings->addTab(tsCommon, "Common");
  // The solver pages start closed, and their grid row has no height until they are shown. Showing
  // them adds to the content's minimum size, which the surrounding scroll area absorbs.
  pgSettings->setVisible(false);
  grid->addWidget(pgSettings, 1, 1);
  // Row 2 holds nothing; it takes the surplus height, so that rows 0 and 1 stay at the top.
  grid->setRowStretch(2, 1);
  return TabInstrument;
}

// Puts the registration controls above a splitter with the two pictures. As with the other pages,
// the result has no parent and the caller takes it over.
QWidget* TImagesTabView::BuildImagesTab() {
  TabImages = NamedWidget(new QWidget, "TabImages");
  QWidget* imagesContent = ScrollPage(TabImages, "ScrollImages", "PanelImages");
  auto* imagesLayout = new QVBoxLayout(imagesContent);
  auto* reg = NamedWidget(new QWidget(imagesContent), "PanelRegistration");
  auto* regLayout = new QGridLayout(reg);
  edMaxShift = NewEdit("edMaxShift", "10", reg);
  edSubPixel = NewEdit("edSubPixel", "0.1", reg);
  // No methods are added here, so the combo is empty until it is filled by its name. As it does
  // not come from NewCombo, it has to repeat the size policy that protects its width.
  ComboRegMethod = NamedWidget(new QComboBox(reg), "ComboRegMethod");
  ComboRegMethod->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
  cbPhotometricCalibration = NewCheck("cbPhotometricCalibration", "Photometric calibration", false, reg);
  lblShift = NewLabel("lblShift", "Extra-image shift: -", reg);
  lblCorrelation = NewLabel("lblCorrelation", "Correlation: -", reg);
  regLayout->addWidget(NewLabel("LabelMaxShift", "Maximum search shift [px]:", reg), 0, 0);
  regLayout->addWidget(edMaxShift, 0, 1);
  regLayout->addWidget(NewLabel("LabelSubpixel", "Subpixel step [px]:", reg), 0, 2);
  regLayout->addWidget(edSubPixel, 0, 3);
  regLayout->addWidget(cbPhotometricCalibration, 0, 4);
  regLayout->addWidget(NewLabel("LabelRegMethod", "Method:", reg), 1, 0);
  // The cell spans columns 1 to 3; the left alignment keeps the combo at its own width instead of
  // stretching it over all three.
  regLayout->addWidget(ComboRegMethod, 1, 1, 1, 3, Qt::AlignLeft);
  regLayout->addWidget(lblShift, 2, 0, 1, 2);
  regLayout->addWidget(lblCorrelation, 2, 2, 1, 3);
  // Columns 0 to 4 carry the controls; the empty column 5 takes the surplus width, so that the
  // labels stay next to their fields.
  regLayout->setColumnStretch(5, 1);
  imagesLayout->addWidget(reg);
  auto* split = NamedWidget(new QSplitter(imagesContent), "Splitter1");
  auto* intraPanel = NamedWidget(new QWidget, "PanelIntra");
  auto* intraLayout = new QVBoxLayout(intraPanel);
  lblIntraFile = NewLabel("lblIntraFile", "not loaded", intraPanel);
  ImageIntra = NewImage("ImageIntra", intraPanel);
  intraLayout->addWidget(lblIntraFile);
  // Only the picture has a stretch factor, so it gets the height that the file label leaves over.
  intraLayout->addWidget(ImageIntra, 1);
  auto* extraPanel = NamedWidget(new QWidget, "PanelExtra");
  auto* extraLayout = new QVBoxLayout(extraPanel);
  lblExtraFile = NewLabel("lblExtraFile", "not loaded", extraPanel);
  ImageExtra = NewImage("ImageExtra", extraPanel);
  extraLayout->addWidget(lblExtraFile);
  extraLayout->addWidget(ImageExtra, 1);
  // The splitter takes ownership of the panels, and the order of these calls decides the sides:
  // INTRA on the left, EXTRA on the right.
  split->addWidget(intraPanel);
  split->addWidget(extraPanel);
  imagesLayout->addWidget(split, 1);
  return TabImages;
}

// The page is a splitter with the results panel on the left and the coefficient table on the
// right. The panel stacks the figures with their mode choices, the two maps and the profile. The
// labels start with "-" as their value because no result exists yet.
QWidget* TWavefrontTabView::BuildWavefrontTab() {
  TabResults = NamedWidget(new QWidget, "TabResults");
  QWidget* resultsContent = ScrollPage(TabResults, "ScrollResults", "PanelResults");
  auto* resLayout = new QHBoxLayout(resultsContent);
  auto* resSplit = NamedWidget(new QSplitter(resultsContent), "SplitterResults");
  auto* wfPanel = NamedWidget(new QWidget, "PanelWavefront");
  auto* wfLayout = new QVBoxLayout(wfPanel);
  auto* info = NamedWidget(new QWidget(wfPanel), "PanelResultsInfo");
  auto* infoLayout = new QGridLayout(info);
  LabelResultRMS = NewLabel("LabelResultRMS", "RMS of selected modes: -", info);
  LabelResultPV = NewLabel("LabelResultPV", "PV of selected modes: -", info);
  LabelStrehl = NewLabel("LabelStrehl", "Strehl ratio (SR): -", info);
  LabelResultScale = NewLabel("LabelResultScale", "Black: outside mask; blue: negative OPD; red: positive OPD", info);
  // Without wrapping, this long legend would set the minimum width of the whole panel.
  LabelResultScale->setWordWrap(true);
  infoLayout->addWidget(LabelResultRMS, 0, 0);
  infoLayout->addWidget(LabelResultPV, 1, 0);
  infoLayout->addWidget(LabelStrehl, 2, 0);
  infoLayout->addWidget(LabelResultScale, 3, 0, 1, 2);
  auto* modes = new QVBoxLayout;
  LabelQualityModes = NewLabel("LabelQualityModes", "Modes included in RMS, PV and SR:", info);
  // By the heading above them, a ticked box counts its mode in RMS, PV and SR. Tilt and defocus
  // start out of the figures; coma, spherical aberration and astigmatism start in them.
  cbRemoveTilt = NewCheck("cbRemoveTilt", "Tilt X/Y", false, info);
  cbRemoveDefocus = NewCheck("cbRemoveDefocus", "Defocus", false, info);
  cbRemoveComa = NewCheck("cbRemoveComa", "Coma X/Y", true, info);
  cbRemoveSpherical = NewCheck("cbRemoveSpherical", "Spherical", true, info);
  cbRemoveAstigmatism = NewCheck("cbRemoveAstigmatism", "Astigmatism", true, info);
  cbMapKind = NewCombo(
      "cbMapKind",
      {"Raw map (incl. tilt/defocus)", "Raw minus removed modes", "Zernike (modal) map", "Residual (raw - Zernike)"},
      info);
  // Replaces the first item that NewCombo selected by the third, "Zernike (modal) map". The index
  // follows the item order above.
  cbMapKind->setCurrentIndex(2);
  edZernikeOrder = NewEdit("edZernikeOrder", "8", info);
  modes->addWidget(LabelQualityModes);
  for (QWidget* w : std::initializer_list<QWidget*>{cbRemoveTilt, cbRemoveDefocus, cbRemoveComa, cbRemoveSpherical,
                                                    cbRemoveAstigmatism})
    modes->addWidget(w);
  modes->addWidget(cbMapKind);
  auto* zo = new QHBoxLayout;
  zo->addWidget(new QLabel("Maximum Zernike order:", info));
  zo->addWidget(edZernikeOrder);
  modes->addLayout(zo);
  // The mode choices fill column 1 beside the three figures in rows 0 to 2; the legend and the
  // statistics below span both columns.
  infoLayout->addLayout(modes, 0, 1, 3, 1);
  LabelMultiStatistics = NewLabel("LabelMultiStatistics", "", info);
  LabelMultiStatistics->setWordWrap(true);
  // Hidden while it has no text, so the layout keeps no empty row for it.
  LabelMultiStatistics->setVisible(false);
  infoLayout->addWidget(LabelMultiStatistics, 4, 0, 1, 2);
  wfLayout->addWidget(info);
  auto* pics = new QHBoxLayout;
  ImageWavefront = NewImage("ImageWavefront", wfPanel);
  ImageInterferogram = NewImage("ImageInterferogram", wfPanel);
  pics->addWidget(ImageWavefront, 1);
  pics->addWidget(ImageInterferogram, 1);
  // The maps and the profile share the remaining height 3 to 2: of 500 pixels about 300 go to the
  // maps and 200 to the profile, as far as their minimum sizes allow. The information panel has no
  // factor and keeps the height it needs.
  wfLayout->addLayout(pics, 3);
  ImageWavefrontProfile = NewImage("ImageWavefrontProfile", wfPanel);
  ImageWavefrontProfile->SetProportional(false);
  wfLayout->addWidget(ImageWavefrontProfile, 2);
  GridCoefficients = NamedWidget(new TStringGrid, "GridCoefficients");
  resSplit->addWidget(wfPanel);
  resSplit->addWidget(GridCoefficients);
  // The factors refer to the positions in the splitter, so they can be set only after both widgets
  // were added; an index without a widget is ignored.
  resSplit->setStretchFactor(0, 3);
  resSplit->setStretchFactor(1, 2);
  resLayout->addWidget(resSplit);
  return TabResults;
}

// The upper splitter shows the PSF beside the Ronchigram with its two sliders, and the MTF curve
// runs below over the full width.
QWidget* TPsfTabView::BuildPsfTab() {
  TabResult2 = NamedWidget(new QWidget, "TabResult2");
  QWidget* result2Content = ScrollPage(TabResult2, "ScrollResult2", "PanelResult2");
  auto* r2 = new QVBoxLayout(result2Content);
  auto* top = NamedWidget(new QSplitter(result2Content), "SplitterResult2");
  auto* psfPanel = NamedWidget(new QWidget, "PanelPSF");
  auto* psfLayout = new QVBoxLayout(psfPanel);
  psfLayout->addWidget(NewLabel("PanelPSFHeader", "PSF (logarithmic)", psfPanel));
  ImagePSF = NewImage("ImagePSF", psfPanel);
  // The holder takes the picture over from psfPanel, so the layout must receive the holder and not
  // the picture itself.
  psfLayout->addWidget(new TSquareHolder(ImagePSF), 1);
  auto* ronchiPanel = NamedWidget(new QWidget, "PanelRonchi");
  auto* ronchiLayout = new QGridLayout(ronchiPanel);
  LabelRonchiDensity = NewLabel("LabelRonchiDensity", "Grid: 10 lines/mm", ronchiPanel);
  LabelRonchiDefocus = NewLabel("LabelRonchiDefocus", "Defocus: 0.000 mm", ronchiPanel);
  tbRonchiDensity = NamedWidget(new QSlider(Qt::Vertical, ronchiPanel), "tbRonchiDensity");
  tbRonchiDensity->setRange(1, 30);
  // The start value must agree with the text "10 lines/mm" of LabelRonchiDensity, which is written
  // separately.
  tbRonchiDensity->setValue(10);
  tbRonchiDefocus = NamedWidget(new QSlider(Qt::Vertical, ronchiPanel), "tbRonchiDefocus");
  // A new slider runs from 0 to 99 and clamps its value, so negative defocus needs this range. The
  // start value 0 lies in its middle and matches the label's 0.000 mm.
  tbRonchiDefocus->setRange(-1000, 1000);
  tbRonchiDefocus->setValue(0);
  ImageRonchigram = NewImage("ImageRonchigram", ronchiPanel);
  // Spanning two columns lets the text run over the picture's column; in column 0 alone it would
  // widen the column of the narrow slider.
  ronchiLayout->addWidget(LabelRonchiDensity, 0, 0, 1, 2);
  ronchiLayout->addWidget(LabelRonchiDefocus, 0, 2);
  ronchiLayout->addWidget(tbRonchiDensity, 1, 0);
  ronchiLayout->addWidget(new TSquareHolder(ImageRonchigram), 1, 1);
  ronchiLayout->addWidget(tbRonchiDefocus, 1, 2);
  ronchiLayout->setColumnStretch(1, 1);
  top->addWidget(psfPanel);
  top->addWidget(ronchiPanel);
  r2->addWidget(top, 3);
  ImageMTF = NewImage("ImageMTF", result2Content);
  // NewImage turns proportional drawing on for every picture; it is turned off again for this
  // curve, as for the wavefront profile, because neither is a map with two equal axes.
  ImageMTF->SetProportional(false);
  r2->addWidget(ImageMTF, 2);
  return TabResult2;
}
