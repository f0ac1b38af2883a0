/*
 * Builds the dialog's widgets in code and turns the typed values into a focus plan with text
 * results. Calculate is the centre: it reads the fields through ReadInput, lets PlanDefocus fill
 * Plan, then writes the labels and the coloured memo. The suggest and apply buttons both go
 * through it, and a method change does so once a result exists. HasResult is dropped when a
 * calculation starts and set again only when it succeeds, so callers should test it before using
 * ResultDefocusMm, ResultDiscPx or Plan.
 */
#include "app/DefocusCalculatorUnit.h"

#include <QComboBox>
#include <QFont>
#include <QFormLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "app/KelvoMessages.h"
#include "app/MainUnit.h"
#include "imaging/TextFormat.h"

namespace {

// Indexed by the position in cbMethod, so the order must match its items. Solving F_n = 0.2 for
// W020 gives n^2 / 6.4: order 12 needs 144 / 6.4 = 22.5 waves, while order 8 would need only 10
// and so falls under the 15-wave floor.
const char* const kMethodHints[3] = {
    "SOR (TIE): geometric curvature signal of the INTRA / EXTRA pair. Physical model: disc 150 - 300 px, W020 at "
    "least 15 waves, for order n F_n = n^2 / (32 W020) <= 0.2 (22.5 waves for order 12).",
    "DM: diffraction model of the pair, started from SOR - the same defocus rules as SOR; the image size must also "
    "fit the FFT grid (automatic limit 2048).",
    "Multi-plane: planes -dz, -z1, 0, +z1, +dz. The outer planes define the pupil edge (W020 >= 15 waves), "
    "near-focus planes 1 - 3 waves give the strongest phase diversity; one FFT grid for all planes (limit 4096)."};

// Decodes the string as UTF-8, which the µ, ±, ∓ and λ in the result texts depend on.
QString Q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

TDefocusCalculatorForm::TDefocusCalculatorForm(QWidget* owner) : QDialog(owner) {
  setObjectName("DefocusCalculatorForm");
  setWindowTitle("Optimal defocus calculation for the Roddier method");
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  // The inputs and results scroll on a screen too small for them; the buttons stay.
  auto* outer = new QVBoxLayout(this);
  auto* scroll = new QScrollArea(this);
  scroll->setObjectName("ScrollCalculator");
  // Lets the body follow the width and height of the window; otherwise it would keep its own size
  // and the memo could not grow.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* body = new QWidget;
  body->setObjectName("PanelCalculator");
  scroll->setWidget(body);
  // Only the scroll area has a stretch factor, so it takes up spare height and the button row
  // added later keeps its natural height.
  outer->addWidget(scroll, 1);
  auto* root = new QVBoxLayout(body);
  root->setContentsMargins(0, 0, 0, 0);
  auto* heading = new QLabel("Optimal defocus calculator", this);
  QFont bold = heading->font();
  bold.setBold(true);
  heading->setFont(bold);
  root->addWidget(heading);
  auto* intro = new QLabel("Enter the telescope and camera parameters and the evaluation method. The calculator "
                           "determines the one-sided focus offset, the defocused-disc size and checks them against "
                           "the physical model of the method.",
                           this);
  intro->setWordWrap(true);
  root->addWidget(intro);

  auto* input = new QGroupBox("Input parameters", this);
  auto* form = new QFormLayout(input);
  // Takes the member pointer by reference, so one call creates the field, stores it in the form
  // and adds its row. labelOut is passed just for the two rows whose label is enabled and disabled
  // together with its field.
  auto edit = [&](QLineEdit*& e, const char* name, const char* label, const char* text, QLabel** labelOut = nullptr) {
    e = new QLineEdit(text, input);
    e->setObjectName(name);
    auto* l = new QLabel(QString::fromUtf8(label), input);
    form->addRow(l, e);
    if (labelOut) *labelOut = l;
  };
  cbMethod = new QComboBox(input);
  cbMethod->setObjectName("cbMethod");
  form->addRow("Method:", cbMethod);
  edit(edApertureMm, "edApertureMm", "Aperture [mm]:", "200");
  edit(edFocalLengthMm, "edFocalLengthMm", "Focal length [mm]:", "1000");
  edit(edPixelSizeUm, "edPixelSizeUm", "Pixel size [µm]:", "2.9");
  edit(edBinning, "edBinning", "Binning:", "1");
  edit(edWavelengthNm, "edWavelengthNm", "Test wavelength [nm]:", "555");
  edit(edDefocusWaves, "edDefocusWaves", "Defocus W020 [waves]:", "30");
  edit(edZernikeOrder, "edZernikeOrder", "Max. Zernike order:", "8");
  edit(edNearFocusWaves, "edNearFocusWaves", "Near-focus W020 [waves]:", "2", &LabelNearFocus);
  edit(edCropPx, "edCropPx", "Image size [px]:", "0", &LabelCrop);
  LabelHint = new QLabel(input);
  LabelHint->setObjectName("LabelHint");
  LabelHint->setWordWrap(true);
  LabelHint->setStyleSheet("color: palette(mid);");
  form->addRow(LabelHint);
  root->addWidget(input);

  auto* results = new QGroupBox("Calculated values", this);
  auto* rl = new QVBoxLayout(results);
  // Same pattern as edit: fills the member through the reference. The labels stay empty until
  // ResetResultLabels runs at the end of the constructor.
  auto label = [&](QLabel*& l, const char* name) {
    l = new QLabel(results);
    l->setObjectName(name);
    rl->addWidget(l);
  };
  label(lblFRatio, "lblFRatio");
  label(lblEffectivePixel, "lblEffectivePixel");
  label(lblDefocusMm, "lblDefocusMm");
  label(lblTotalTravelMm, "lblTotalTravelMm");
  label(lblDiskDiameterPx, "lblDiskDiameterPx");
  label(lblDiskRadiusPx, "lblDiskRadiusPx");
  label(lblEdgeBlur, "lblEdgeBlur");
  label(lblSampling, "lblSampling");
  label(lblGrid, "lblGrid");
  label(lblPlanes, "lblPlanes");
  memRecommendation = new QPlainTextEdit(results);
  memRecommendation->setObjectName("memRecommendation");
  memRecommendation->setReadOnly(true);
  rl->addWidget(memRecommendation, 1);
  root->addWidget(results, 1);

  auto* buttons = new QHBoxLayout;
  auto button = [&](QPushButton*& b, const char* name, const char* caption) {
    b = new QPushButton(caption, this);
    b->setObjectName(name);
    // Buttons in a QDialog are auto-default, so Enter would press whichever has the focus. Turning
    // that off leaves Enter to btnCalculate, made the default below.
    b->setAutoDefault(false);
    buttons->addWidget(b);
  };
  button(btnCalculate, "btnCalculate", "&Calculate");
  button(btnSuggest, "btnSuggest", "&Suggest defocus");
  button(btnUseDefocus, "btnUseDefocus", "&Apply to main form");
  buttons->addStretch(1);
  button(btnClose, "btnClose", "&Close");
  btnCalculate->setDefault(true);
  outer->addLayout(buttons);

  connect(btnCalculate, &QPushButton::clicked, this, [this] { Calculate(); });
  connect(btnSuggest, &QPushButton::clicked, this, [this] { btnSuggestClick(); });
  connect(btnUseDefocus, &QPushButton::clicked, this, [this] { btnUseDefocusClick(); });
  connect(btnClose, &QPushButton::clicked, this, [this] { reject(); });

  // Filled before the change signal is connected, because the first item added moves the index
  // from -1 to 0 and would call the handler early. ReadInput casts the item position to
  // TDefocusMethod, so the names must stand in the order of that enum.
  for (const char* name : DefocusMethodNames) cbMethod->addItem(name);
  cbMethod->setCurrentIndex(0);
  connect(cbMethod, &QComboBox::currentIndexChanged, this, [this] { cbMethodChange(); });

  cbMethod->setToolTip("Evaluation method the images are taken for: SOR (TIE), DM (diffraction model of a pair) or "
                       "the Multi-plane diffraction reconstruction. The recommendations follow the physical model of "
                       "the method (docs, chapters 2.9, 6.10 and 7).");
  edApertureMm->setToolTip("Clear aperture of the telescope [mm].");
  edFocalLengthMm->setToolTip("Effective focal length at the camera [mm] (including a Barlow lens or reducer).");
  edPixelSizeUm->setToolTip("Physical pixel size of the camera sensor [um] (without binning).");
  edBinning->setToolTip("Binning used for the images (1 = none, 2 = 2x2, ...).");
  edWavelengthNm->setToolTip("Wavelength of the test light [nm] (e.g. 550 for a green filter).");
  edDefocusWaves->setToolTip(
      "Defocus of the INTRA / EXTRA images (Multi-plane: of the outer planes) as the peak-to-valley defocus wavefront "
      "W020 = dz / (8 N^2 lambda) [waves]. Below 15 waves the SOR / DM results are attenuated by diffraction at the "
      "disc edge (blur about R / sqrt(2 W020)).");
  edZernikeOrder->setToolTip("Highest radial Zernike order of the evaluation (main window, default 8). Order n is "
                             "attenuated in SOR / DM when F_n = n^2 / (32 W020) exceeds about 0.2.");
  edNearFocusWaves->setToolTip("Multi-plane only: W020 of the planes near focus (-z1, +z1) [waves], recommended 1 - "
                               "3; 0 = only the outer pair and the focus plane.");
  edCropPx->setToolTip("DM and Multi-plane: side of the analysed images [px] for the FFT grid estimate. 0 = the disc "
                       "+ 25 % + 12 px (crop of the diffraction kernel); with registration in the main window the "
                       "common crop of both images is used.");
  btnSuggest->setToolTip("Sets the defocus to the larger of: the minimum for the Zernike order (F_n <= 0.2, at least "
                         "15 waves) and the defocus giving a disc of 200 px.");

  ResetResultLabels();
  // Called by hand since no signal has fired for the initial index. It sets the hint and the
  // enabled fields; HasResult is still false, so nothing is calculated while the dialog is being
  // built.
  cbMethodChange();
  resize(670, 792);
  // Shrinks the window to the free desktop area and centres it there. On a 1920 x 1040 area at the
  // origin the centre is (959, 519) and that of the 670 x 792 window (334, 395), so it moves to
  // (625, 124). Without a primary screen the size and the default position stay.
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect work = screen->availableGeometry();
    resize(std::min(width(), work.width()), std::min(height(), work.height()));
    move(work.center() - rect().center());
  }
}

void TDefocusCalculatorForm::SetInstrument(double apertureMm, double focalLengthMm, double pixelUm, double binning,
                                           double wavelengthNm) {
  const std::pair<QLineEdit*, double> fields[] = {{edApertureMm, apertureMm},
                                                  {edFocalLengthMm, focalLengthMm},
                                                  {edPixelSizeUm, pixelUm},
                                                  {edBinning, binning},
                                                  {edWavelengthNm, wavelengthNm}};
  // The first test also drops NaN, as comparisons with it are false; isfinite drops infinity. A
  // skipped field keeps the text it had, which after an earlier call may be that call's value.
  for (const auto& f : fields)
    if (f.second > 0 && std::isfinite(f.second))
      f.first->setText(QString::fromStdString(FormatFloat("0.####", f.second)));
  // Results on display would belong to the earlier instrument values.
  ResetResultLabels();
}

void TDefocusCalculatorForm::cbMethodChange() {
  // An empty selection has index -1 and is treated as the first method, which also keeps the index
  // inside kMethodHints.
  const int m = std::clamp(cbMethod->currentIndex(), 0, 2);
  // The near-focus planes exist in Multi-plane only, while the image size matters to both methods
  // that use an FFT grid, DM and Multi-plane.
  const bool multiPlane = m == 2, withGrid = m >= 1;
  edNearFocusWaves->setEnabled(multiPlane);
  LabelNearFocus->setEnabled(multiPlane);
  edCropPx->setEnabled(withGrid);
  LabelCrop->setEnabled(withGrid);
  LabelHint->setText(kMethodHints[m]);
  // Before the first successful calculation a method change must not bring up an error box for
  // half-entered values. A failed run clears HasResult, so later changes stay quiet again until
  // Calculate succeeds.
  if (HasResult) Calculate();
}

// Collects the fields without judging them: most fall back to 0, and PlanDefocus decides whether
// the set is usable. Disabled fields are read as well, so their text reaches the planner whatever
// the method.
TDefocusPlanInput TDefocusCalculatorForm::ReadInput() const {
  TDefocusPlanInput in;
  in.Method = static_cast<TDefocusMethod>(std::clamp(cbMethod->currentIndex(), 0, 2));
  in.ApertureMm = ParseFloatDef(edApertureMm->text(), 0);
  in.FocalLengthMm = ParseFloatDef(edFocalLengthMm->text(), 0);
  in.PixelSizeUm = ParseFloatDef(edPixelSizeUm->text(), 0);
  in.Binning = ParseFloatDef(edBinning->text(), 1);
  in.WavelengthNm = ParseFloatDef(edWavelengthNm->text(), 0);
  in.W020Waves = ParseFloatDef(edDefocusWaves->text(), 0);
  // Counts are typed as numbers and rounded, halves to even; what cannot be a
  // count falls back to the default rather than wrapping.
  auto count = [](const QLineEdit* e, int def) {
    // With the default rounding mode 8.5 becomes 8 and 9.5 becomes 10.
    const double v = std::nearbyint(ParseFloatDef(e->text(), def));
    // Converting a double outside the int range is undefined, so the limit is tested before the
    // cast: 1e12 typed as the order yields the default 8.
    return std::isfinite(v) && std::fabs(v) < 1e9 ? static_cast<int>(v) : def;
  };
  in.ZernikeOrder = count(edZernikeOrder, 8);
  in.NearW020Waves = ParseFloatDef(edNearFocusWaves->text(), 0);
  in.ImageSizePx = count(edCropPx, 0);
  return in;
}

void TDefocusCalculatorForm::ResetResultLabels() {
  lblFRatio->setText("Focal ratio: ");
  lblEffectivePixel->setText("Effective pixel size: ");
  lblDefocusMm->setText("One-sided defocus: ");
  lblTotalTravelMm->setText("Total intra/extra travel: ");
  lblDiskDiameterPx->setText("Target disc diameter: ");
  lblDiskRadiusPx->setText("Target disc radius: ");
  lblEdgeBlur->setText("Edge blur: ");
  lblSampling->setText("Sampling: ");
  lblGrid->setText("FFT grid: ");
  lblPlanes->setText("Suggested W020: ");
  memRecommendation->setPlainText("Recommendation: enter the parameters and run the calculation.");
  memRecommendation->setStyleSheet("");
}

bool TDefocusCalculatorForm::Calculate() {
  // Cleared first, so that a failure on any path below leaves no result marked as valid.
  HasResult = false;
  std::string error;
  const TDefocusPlanInput in = ReadInput();
  bool ok = false;
  try {
    // A thrown exception and a false return end in the same branch: ok stays false and error holds
    // the text for the box.
    ok = PlanDefocus(in, Plan, error);
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!ok) {
    ResetResultLabels();
    KelvoMessageBox("Invalid input values", error, TMsgDlgType::mtError, mbOK);
    return false;
  }
  // Copied only after success. After a failure these two fields still hold the numbers of the last
  // good run, with HasResult false.
  ResultDefocusMm = Plan.OneSidedDefocusMm;
  ResultDiscPx = Plan.DiscDiameterPx;
  HasResult = true;
  lblFRatio->setText(Q(Fmt("Focal ratio: f/%.3f", Plan.FNumber)));
  lblEffectivePixel->setText(Q(Fmt("Effective pixel size: %.3f µm", Plan.EffectivePixelUm)));
  lblDefocusMm->setText(Q(Fmt("One-sided defocus: ± %.5f mm", Plan.OneSidedDefocusMm)));
  lblTotalTravelMm->setText(Q(Fmt("Total intra/extra travel: %.5f mm", Plan.TotalTravelMm)));
  lblDiskDiameterPx->setText(Q(Fmt("Target disc diameter: %.1f px", Plan.DiscDiameterPx)));
  lblDiskRadiusPx->setText(Q(Fmt("Target disc radius: %.1f px", Plan.DiscDiameterPx / 2)));
  // The order in F_n comes from the input as read, after rounding, so the label names the order
  // that was planned and not the raw text.
  lblEdgeBlur->setText(Q(Fmt("Edge blur: %.0f %% R (%.1f px), F_%d = %.2f", 100 * Plan.EdgeBlurFraction,
                             Plan.EdgeBlurPx, in.ZernikeOrder, Plan.AttenuationF)));
  lblSampling->setText(Q(Fmt("Sampling: λN %.2f µm, pixel %.2f λN", Plan.LambdaNUm, Plan.PixelPerLambdaN)));
  lblGrid->setText(Q(Plan.GridNote));
  // The pair methods show the suggestion with its two grounds, order and disc size. Multi-plane
  // lists its plane offsets instead, leaving out the near pair when NearDefocusMm is not positive.
  if (in.Method != TDefocusMethod::dfmMultiPlane)
    lblPlanes->setText(Q(Fmt("Suggested W020: %.1f waves (order %d: %.1f waves, disc 200 px)", Plan.SuggestedW020,
                             in.ZernikeOrder, Plan.W020ForOrder)));
  else if (!(Plan.NearDefocusMm > 0))
    lblPlanes->setText(
        Q(Fmt("Planes: ∓%.4f, 0 mm; suggested outer W020 %.1f waves", Plan.OneSidedDefocusMm, Plan.SuggestedW020)));
  else
    lblPlanes->setText(Q(Fmt("Planes: ∓%.4f, ∓%.4f, 0 mm (near-focus disc %.1f px); suggested outer W020 %.1f waves",
                             Plan.OneSidedDefocusMm, Plan.NearDefocusMm, Plan.NearDiscPx, Plan.SuggestedW020)));
  std::string memo;
  // Puts the line break before each message but the first, so the memo has no trailing empty line.
  for (std::size_t i = 0; i < Plan.Messages.size(); ++i) memo += (i ? "\n" : "") + Plan.Messages[i];
  memRecommendation->setPlainText(Q(memo));
  // Any severity other than 1 or 2 is shown in green.
  const char* colour = Plan.Severity == 1 ? "navy" : Plan.Severity == 2 ? "maroon" : "green";
  memRecommendation->setStyleSheet(QString("color: %1;").arg(colour));
  return true;
}

void TDefocusCalculatorForm::btnSuggestClick() {
  // The first run supplies SuggestedW020 for the current inputs. If they are invalid, the box has
  // already been shown and the field is left alone.
  if (!Calculate()) return;
  // Rounded up to a tenth, so the typed value does not fall below the suggested one: 18.23 gives
  // ceil(182.3) / 10 = 18.3. The second run then refreshes the results for the new defocus.
  edDefocusWaves->setText(Q(FormatFloat("0.0", std::ceil(10 * Plan.SuggestedW020) / 10)));
  Calculate();
}

void TDefocusCalculatorForm::btnUseDefocusClick() {
  // Calculates again because the fields may have been edited since the last run. With invalid
  // input the dialog stays open, so an accepted dialog carries results that match its fields.
  if (Calculate()) accept();
}
