// The multi-frame window (see MultiFrameFormUnit.h).
#include "app/MultiFrameFormUnit.h"
#include "app/GuiLayout.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <fstream>

#include "analyses/MultiFrameSetLines.h"
#include "app/KelvoMessages.h"
#include "app/KelvoWidgets.h"
#include "app/RunWorker.h"
#include "diffraction/MultiPlaneWorker.h"
#include "presentation/ImageControl.h"
#include "presentation/ResultsUnit.h"
#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

// Column titles shown, columns as wide as their text, the last one filling the rest.
void ShowColumns(TStringGrid* grid, const char* const* titles, int count) {
  QStringList l;
  for (int i = 0; i < count; ++i) l << titles[i];
  grid->setHorizontalHeaderLabels(l);
  grid->horizontalHeader()->setVisible(true);
  grid->resizeColumnsToContents();
  grid->horizontalHeader()->setStretchLastSection(true);
}

double ParseNumber(const QLineEdit* edit, double fallback) {
  double v = 0;
  return edit && TryParseFloat(edit->text().toStdString(), v) ? v : fallback;
}

const char* kFrameHeader[] = {"#", "Use", "Side", "|defocus| [mm]", "Disc [px]", "Pair #", "Measured disc [px]",
                              "State", "Status", "File"};
const char* kPairHeader[] = {"Pair", "Group", "Used", "Weight", "RMS [nm]", "LOO [nm]", "Model", "Reason"};
const char* kStatHeader[] = {"n", "m", "Name", "Combined [nm]", "Mean [nm]", "SD [nm]", "95% CI [nm]", "Pairs"};

}  // namespace

TMultiFrameForm::TMultiFrameForm(QWidget* owner, const TInstrumentParams& instrument, double defaultDiscPx,
                                 double obstruction, int defocusSign, const TMultiFrameOptions& options)
    : QDialog(owner),
      Instrument(instrument),
      DefaultDiscPx(defaultDiscPx),
      Obstruction(obstruction),
      DefocusSign(defocusSign),
      Options(options) {
  setObjectName("MultiFrameForm");
  setWindowTitle("Skelvane - Multiple INTRA/EXTRA Images");
  resize(1128, 700);
  auto* root = new QVBoxLayout(this);

  auto* title = new QLabel("Multiple INTRA/EXTRA image analysis");
  QFont bold = title->font();
  bold.setBold(true);
  bold.setPixelSize(24);
  title->setFont(bold);
  root->addWidget(title);
  auto* info = new QLabel(
      "Add INTRA and EXTRA images. Enter the absolute one-sided defocus and disc diameter for every image. Enabled "
      "images are paired by absolute defocus and analyzed independently before robust aggregation.");
  info->setWordWrap(true);
  root->addWidget(info);

  auto* top = new QGridLayout;
  auto* addIntra = new QPushButton("Add INTRA...");
  auto* addExtra = new QPushButton("Add EXTRA...");
  auto* remove = new QPushButton("Remove row");
  auto* clear = new QPushButton("Clear list");
  top->addWidget(addIntra, 0, 0);
  top->addWidget(addExtra, 0, 1);
  top->addWidget(remove, 0, 2);
  top->addWidget(clear, 0, 3);
  edDefaultDefocus = new QLineEdit;
  edRobustSigma = new QLineEdit;
  edMinCorrelation = new QLineEdit;
  EditPairTol = new QLineEdit;
  ComboPairing = new QComboBox;
  ComboPairing->addItems({"symmetric (|dz| within tol.)", "asymmetric allowed", "manual (Pair # column)"});
  KeepComboItemsVisible(ComboPairing);
  CheckRejectInconsistent = new QCheckBox("Reject inconsistent pairs (D vs. dz)");
  top->addWidget(new QLabel("Default |dz| [mm]:"), 1, 0);
  top->addWidget(edDefaultDefocus, 1, 1);
  top->addWidget(new QLabel("Robust limit [sigma]:"), 1, 2);
  top->addWidget(edRobustSigma, 1, 3);
  top->addWidget(new QLabel("Min. correlation:"), 1, 4);
  top->addWidget(edMinCorrelation, 1, 5);
  top->addWidget(new QLabel("Pairing:"), 2, 0);
  top->addWidget(ComboPairing, 2, 1);
  top->addWidget(new QLabel("Tol. [mm]:"), 2, 2);
  top->addWidget(EditPairTol, 2, 3);
  top->addWidget(CheckRejectInconsistent, 2, 4, 1, 2);
  root->addLayout(top);

  PageControlMain = new QTabWidget;
  auto* images = new QWidget;
  auto* imagesLayout = new QHBoxLayout(images);
  StringGridFrames = new TStringGrid;
  StringGridFrames->setObjectName("StringGridFrames");
  imagesLayout->addWidget(StringGridFrames, 3);
  auto* right = new QVBoxLayout;
  auto* previewLabel = new QLabel("Selected image preview");
  previewLabel->setObjectName("LabelPreview");
  QFont previewFont = previewLabel->font();
  previewFont.setBold(true);
  previewLabel->setFont(previewFont);
  right->addWidget(previewLabel);
  ImagePreview = new TImageControl;
  ImagePreview->setObjectName("ImagePreview");
  ImagePreview->SetCenter(true);
  ImagePreview->SetProportional(true);
  ImagePreview->SetStretch(true);
  ImagePreview->setMinimumSize(160, 120);
  ImagePreview->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  right->addWidget(ImagePreview, 1);
  CheckBoxUseRegistration = new QCheckBox("Register");
  CheckBoxRotateExtra = new QCheckBox("Rotate EXTRA by 180 degrees");
  CheckResidualWeights = new QCheckBox("Residual weights");
  CheckAllGroups = new QCheckBox("Merge all dz groups");
  CheckBoxRobustMedian = new QCheckBox("Use robust median for maps and coefficients");
  for (QWidget* w : std::initializer_list<QWidget*>{CheckBoxUseRegistration, CheckBoxRotateExtra, CheckResidualWeights,
                                                    CheckAllGroups, CheckBoxRobustMedian})
    right->addWidget(w);
  imagesLayout->addLayout(right, 1);
  PageControlMain->addTab(images, "Images and registration");

  auto* results = new QWidget;
  auto* resultsLayout = new QVBoxLayout(results);
  LabelResultSummary = new QLabel;
  LabelResultSummary->setWordWrap(true);
  QFont summaryFont = LabelResultSummary->font();
  summaryFont.setBold(true);
  LabelResultSummary->setFont(summaryFont);
  resultsLayout->addWidget(LabelResultSummary);
  GridPairs = new TStringGrid;
  GridPairs->setObjectName("GridPairs");
  GridStatistics = new TStringGrid;
  GridStatistics->setObjectName("GridStatistics");
  resultsLayout->addWidget(GridPairs, 1);
  resultsLayout->addWidget(GridStatistics, 1);
  PageControlMain->addTab(results, "Result and statistics");

  MemoProtocol = new QPlainTextEdit;
  MemoProtocol->setReadOnly(true);
  MemoProtocol->setLineWrapMode(QPlainTextEdit::NoWrap);
  MemoProtocol->setFont(QFont("Monospace"));
  PageControlMain->addTab(MemoProtocol, "Protocol");
  root->addWidget(PageControlMain, 1);

  auto* bottom = new QHBoxLayout;
  auto* analyze = new QPushButton("Analyze all");
  analyze->setDefault(true);
  auto* preview = new QPushButton("Preview pairs");
  preview->setToolTip("Show the pairs, asymmetry, unpaired frames and the planned model without any calculation.");
  auto* close = new QPushButton("Close");
  rbMode = new TRadioGroup("Analysis model", {"SOR Neumann", "DM (Diffraction Model)"}, 2);
  LabelStatus = new QLabel;
  bottom->addWidget(analyze);
  bottom->addWidget(preview);
  bottom->addWidget(close);
  bottom->addWidget(rbMode);
  bottom->addWidget(LabelStatus, 1);
  btnStop = new QPushButton("Stop");
  btnStop->setObjectName("btnStop");
  ProgressPairs = new QProgressBar;
  ProgressPairs->setObjectName("ProgressPairs");
  bottom->addWidget(ProgressPairs);
  bottom->addWidget(btnStop);
  root->addLayout(bottom);
  AnalysisRun = new TRunWorker(this);
  AnalysisRun->Attach(ProgressPairs, [this](const QString& text) { SetStatus(text.toStdString()); }, btnStop, true);
  AnalysisRun->GuardWindow(this);

  connect(addIntra, &QPushButton::clicked, this, [this] {
    const QStringList files = QFileDialog::getOpenFileNames(this, "Add INTRA images", QString(),
                                                            "Images (*.fit *.fits *.fts *.png *.tif *.tiff);;All files (*)");
    std::vector<std::string> list;
    for (const QString& f : files) list.push_back(f.toStdString());
    if (!list.empty()) AddFrames(0, list);
  });
  connect(addExtra, &QPushButton::clicked, this, [this] {
    const QStringList files = QFileDialog::getOpenFileNames(this, "Add EXTRA images", QString(),
                                                            "Images (*.fit *.fits *.fts *.png *.tif *.tiff);;All files (*)");
    std::vector<std::string> list;
    for (const QString& f : files) list.push_back(f.toStdString());
    if (!list.empty()) AddFrames(1, list);
  });
  connect(remove, &QPushButton::clicked, this, [this] { RemoveRow(StringGridFrames->currentRow()); });
  connect(clear, &QPushButton::clicked, this, [this] { ClearFrames(); });
  connect(analyze, &QPushButton::clicked, this, [this] { Analyze(); });
  connect(preview, &QPushButton::clicked, this, [this] { PreviewPairs(); });
  connect(close, &QPushButton::clicked, this, &QDialog::reject);
  connect(StringGridFrames, &QTableWidget::cellChanged, this, [this](int row, int column) { FrameCellEdited(row, column); });

  pmImage = SetUpPictureMenu(this, ZoomSet, SaveImageDialog, "pmImage", "miImageFit", "miImageSave", "miImageSaveFull");
  ZoomSet.Add(ImagePreview, 16, true);
  ZoomSet.OnDefaultName = [](std::string& prefix) { prefix = "multiframe"; };
  ZoomSet.OnStatus = [this](const std::string& text) { SetStatus(text); };
  // The preview follows the selection once the selection has been made.
  connect(StringGridFrames, &QTableWidget::currentCellChanged, this,
          [this] { QMetaObject::invokeMethod(this, [this] { ShowPreview(); }, Qt::QueuedConnection); });

  OptionsToControls();
  FillFramesGrid();
  FillPairsGrid();
  FillStatistics();
  SetStatus("No result yet.");
}

void TMultiFrameForm::ShowPreview() {
  const int row = StringGridFrames->currentRow();
  if (row < 0 || row >= static_cast<int>(Frames.size())) {
    ImagePreview->ClearPicture();
    return;
  }
  const TDoubleImage& img = Frames[row].Image;
  if (img.Width() <= 0 || img.Height() <= 0) {
    ImagePreview->ClearPicture();
    return;
  }
  double lo = 0, hi = 0;
  bool any = false;
  for (int y = 0; y < img.Height(); ++y)
    for (int x = 0; x < img.Width(); ++x) {
      const double v = img[y][x];
      if (!std::isfinite(v)) continue;
      lo = any ? std::min(lo, v) : v;
      hi = any ? std::max(hi, v) : v;
      any = true;
    }
  if (std::fabs(hi - lo) <= 1e-30) hi = lo + 1;
  TRgbRaster raster = NewRgbRaster(img.Width(), img.Height());
  for (int y = 0; y < img.Height(); ++y)
    for (int x = 0; x < img.Width(); ++x) {
      double k = (img[y][x] - lo) / (hi - lo);
      k = std::isfinite(k) ? std::clamp(k, 0.0, 1.0) : 0.0;
      raster.SetGrey(x, y, static_cast<std::uint8_t>(std::nearbyint(255 * k)));
    }
  ImagePreview->SetPicture(RgbRasterToImage(std::move(raster)));
}

void TMultiFrameForm::SetStatus(const std::string& text) {
  status_ = text;
  LabelStatus->setText(Q(text));
}

void TMultiFrameForm::OptionsToControls() {
  edDefaultDefocus->setText(Q(FormatFloat("0.000000", std::fabs(Instrument.DefocusMm))));
  edRobustSigma->setText(Q(FormatFloat("0.0##", Options.RobustSigmaLimit)));
  edMinCorrelation->setText(Q(FormatFloat("0.000", Options.MinCorrelation)));
  CheckBoxUseRegistration->setChecked(Options.UseRegistration);
  CheckBoxRotateExtra->setChecked(Options.RotateExtra180);
  CheckBoxRobustMedian->setChecked(Options.UseMedian);
  ComboPairing->setCurrentIndex(static_cast<int>(Options.PairingMode));
  EditPairTol->setText(Q(FormatFloat("0.000", Options.PairingToleranceMm)));
  CheckRejectInconsistent->setChecked(Options.RejectInconsistentPairs);
  CheckResidualWeights->setChecked(Options.CombineWeighting == cwResidual);
  CheckAllGroups->setChecked(Options.GroupCombination == gcAllGroups);
  rbMode->SetItemIndex(Options.Model == mfmDiffraction ? 1 : 0);
}

void TMultiFrameForm::ControlsToOptions() {
  Options.Model = rbMode->ItemIndex() == 1 ? mfmDiffraction : mfmSOR;
  Options.UseRegistration = CheckBoxUseRegistration->isChecked();
  Options.RotateExtra180 = CheckBoxRotateExtra->isChecked();
  Options.UseMedian = CheckBoxRobustMedian->isChecked();
  Options.RobustSigmaLimit = std::max(0.1, ParseNumber(edRobustSigma, Options.RobustSigmaLimit));
  Options.MinCorrelation = std::clamp(ParseNumber(edMinCorrelation, Options.MinCorrelation), -1.0, 1.0);
  if (ComboPairing->currentIndex() >= 0) Options.PairingMode = static_cast<TPairingMode>(ComboPairing->currentIndex());
  Options.PairingToleranceMm = std::max(0.0, ParseNumber(EditPairTol, Options.PairingToleranceMm));
  Options.RejectInconsistentPairs = CheckRejectInconsistent->isChecked();
  Options.CombineWeighting = CheckResidualWeights->isChecked() ? cwResidual : cwEqual;
  Options.GroupCombination = CheckAllGroups->isChecked() ? gcAllGroups : gcConsistentGroupsOnly;
}

void TMultiFrameForm::ResetResults() {
  HasResult = false;
  PairResults.clear();
  Combined = TWavefrontResult{};
  Statistics = TMultiFrameStatistics{};
  FillPairsGrid();
  FillStatistics();
}

void TMultiFrameForm::AddFrames(int side, const std::vector<std::string>& files) {
  QApplication::setOverrideCursor(Qt::WaitCursor);
  const double defocus = std::fabs(ParseNumber(edDefaultDefocus, Instrument.DefocusMm));
  for (const auto& file : files) {
    TRoddierFrame f;
    f.Side = side;
    InitRoddierFrame(f);
    f.DefocusAbsMm = defocus;
    f.DiscDiameterPx = DefaultDiscPx;
    std::string error;
    if (!LoadMultiFrameImage(file, f, error)) {
      Log.push_back("LOAD ERROR " + file + ": " + error);
      continue;
    }
    f.StatusText = f.CalibrationNote.empty() ? "OK" : "OK, calibrated";
    AppendRoddierFrame(Frames, f);
  }
  MeasureFrameDiscs(Frames, Obstruction);
  QApplication::restoreOverrideCursor();
  ResetResults();
  FillFramesGrid();
}

void TMultiFrameForm::ImportFrameLines(const std::vector<std::string>& lines) {
  ImportMultiFrameLines(lines, DefaultDiscPx, Frames, Log);
  ResetResults();
  FillFramesGrid();
}

void TMultiFrameForm::RemoveRow(int row) {
  if (row < 0 || row >= static_cast<int>(Frames.size())) return;
  DeleteRoddierFrame(Frames, row);
  ResetResults();
  FillFramesGrid();
  ShowPreview();
}

void TMultiFrameForm::ClearFrames() {
  Frames.clear();
  ResetResults();
  FillFramesGrid();
  ImagePreview->ClearPicture();
}

void TMultiFrameForm::FillFramesGrid() {
  updating_ = true;
  StringGridFrames->SetSize(10, static_cast<int>(Frames.size()));
  for (int i = 0; i < static_cast<int>(Frames.size()); ++i) {
    const TRoddierFrame& f = Frames[i];
    const std::string cells[] = {std::to_string(i + 1), f.Use ? "YES" : "NO", FrameSideLabel(f.Side),
                                 FormatFloat("0.000000", f.DefocusAbsMm), FormatFloat("0.00", f.DiscDiameterPx),
                                 std::to_string(f.PairId), FormatFloat("0.00", f.MeasuredDiscPx),
                                 FrameStateLabel(f.State), f.StatusText, f.FileName};
    for (int c = 0; c < 10; ++c) StringGridFrames->SetCell(c, i, cells[c]);
  }
  ShowColumns(StringGridFrames, kFrameHeader, 10);
  updating_ = false;
}

void TMultiFrameForm::FrameCellEdited(int row, int column) {
  if (updating_ || row < 0 || row >= static_cast<int>(Frames.size())) return;
  TRoddierFrame& f = Frames[row];
  const std::string text = StringGridFrames->Cell(column, row);
  double v = 0;
  switch (column) {
    case 1: f.Use = SameText(Trim(text), "YES"); break;
    case 3:
      if (TryParseFloat(text, v)) f.DefocusAbsMm = std::fabs(v);
      break;
    case 4:
      if (TryParseFloat(text, v) && v >= 0) f.DiscDiameterPx = v;
      break;
    case 5: f.PairId = std::max(0, ParseIntDef(text, 0)); break;
    default: break;
  }
  ResetResults();
  FillFramesGrid();
}

void TMultiFrameForm::FillPairsGrid() {
  GridPairs->SetSize(8, static_cast<int>(Statistics.PairSummaries.size()));
  for (int i = 0; i < static_cast<int>(Statistics.PairSummaries.size()); ++i) {
    const TPairSummary& p = Statistics.PairSummaries[i];
    const std::string cells[] = {p.Name, std::to_string(p.Group), p.Used ? "yes" : "no", FormatOrNa(p.Weight, 4),
                                 FormatOrNa(p.RmsNm, 3), FormatOrNa(p.LooNm, 3), MultiFrameModelLabel(p.Model), p.Reason};
    for (int c = 0; c < 8; ++c) GridPairs->SetCell(c, i, cells[c]);
  }
  ShowColumns(GridPairs, kPairHeader, 8);
}

void TMultiFrameForm::FillStatistics() {
  GridStatistics->SetSize(8, static_cast<int>(Statistics.Coefficients.size()));
  for (int i = 0; i < static_cast<int>(Statistics.Coefficients.size()); ++i) {
    const TCoefficientStatistics& c = Statistics.Coefficients[i];
    const std::string cells[] = {std::to_string(c.N), std::to_string(c.M), c.Name, FormatOrNa(c.CombinedNm, 3),
                                 FormatOrNa(c.MeanNm, 3), FormatOrNa(c.SDNm, 3), FormatOrNa(c.CI95Nm, 3),
                                 std::to_string(c.Count)};
    for (int col = 0; col < 8; ++col) GridStatistics->SetCell(col, i, cells[col]);
  }
  ShowColumns(GridStatistics, kStatHeader, 8);
  std::string summary, protocol;
  if (HasResult) {
    MultiFrameSummaryLine(summary, Statistics);
    BuildMultiFrameProtocol(protocol, Statistics);
  }
  LabelResultSummary->setText(Q(summary));
  MemoProtocol->setPlainText(Q(ReplaceLineBreaks(protocol, "\n")));
}

void TMultiFrameForm::PreviewPairs() {
  ControlsToOptions();
  std::string text;
  try {
    BuildPairingPreview(text, Frames, Instrument, Obstruction, Options);
  } catch (const std::exception& e) {
    text = e.what();
  }
  MemoProtocol->setPlainText(Q(ReplaceLineBreaks(text, "\n")));
  PageControlMain->setCurrentWidget(MemoProtocol);
  SetStatus("Pairing preview shown on the \"Protocol\" page.");
}

void TMultiFrameForm::Analyze() {
  if (Frames.empty()) {
    KelvoMessageBox("Multi-image analysis", "Add at least one INTRA and one EXTRA image first.",
                    TMsgDlgType::mtInformation, mbOK);
    return;
  }
  ControlsToOptions();
  ResetFrameStates(Frames);
  SetStatus("Calculating with " + MultiFrameModelLabel(Options.Model) + "...");
  QApplication::processEvents();
  try {
    // The pairs are solved on the worker into results of their own: a stopped
    // run leaves the shown result as it was.
    TRoddierPairResultArray pairs;
    TWavefrontResult combined;
    TMultiFrameStatistics statistics;
    const TRoddierFrameArray frames = Frames;
    AnalysisRun->Run([&](TRunControl&) {
      RunMultiFrameAnalysis(frames, Instrument, DefaultDiscPx, Obstruction, DefocusSign, Options, pairs, combined,
                            statistics);
    });
    PairResults = std::move(pairs);
    Combined = std::move(combined);
    Statistics = std::move(statistics);
    HasResult = true;
    ApplyFrameStates(Frames, PairResults, Statistics);
    FillFramesGrid();
    FillPairsGrid();
    FillStatistics();
    SetStatus(Fmt("Finished (%s): %d of %d pairs used; combined map RMS %.3f nm, PV %.3f nm, Strehl %.4f. Details on "
                  "the \"Result and statistics\" page.",
                  MultiFrameModelLabel(Statistics.Model), Statistics.PairsUsed, Statistics.PairsTotal,
                  Statistics.CombinedRmsNm, Statistics.CombinedPvNm, Statistics.CombinedStrehl));
    PageControlMain->setCurrentIndex(1);
  } catch (const std::exception& e) {
    if (AnalysisRun->Stopped()) {
      SetStatus(MultiPlaneStoppedStatus(AnalysisRun->ElapsedSeconds()) + " The previous result is kept.");
      return;
    }
    HasResult = false;
    MarkFramesError(Frames, std::string("analysis failed: ") + e.what());
    FillFramesGrid();
    SetStatus(std::string("Analysis failed: ") + e.what());
  }
}

void TMultiFrameForm::RunTestScript(const std::string& path) {
  std::vector<std::string> log;
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw EKelvoError("The test script cannot be read: " + path);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const std::size_t blank = line.find(' ');
      const std::string keyword = UpperCase(Trim(blank == std::string::npos ? line : line.substr(0, blank)));
      const std::string argument = blank == std::string::npos ? std::string() : Trim(line.substr(blank + 1));
      if (keyword == "INTRA" || keyword == "EXTRA") {
        const std::size_t before = Log.size();
        AddFrames(keyword == "INTRA" ? 0 : 1, {argument});
        for (std::size_t i = before; i < Log.size(); ++i) log.push_back(Log[i]);
      } else if (keyword == "MODEL") {
        if (UpperCase(argument) == "DM") rbMode->SetItemIndex(1);
      } else if (keyword == "REMOVE") {
        const int n = ParseIntDef(argument, 0);
        if (n >= 1 && n <= static_cast<int>(Frames.size())) RemoveRow(n - 1);
        log.push_back(Fmt("after REMOVE %d: %d frames, grid rows %d, row 1 file \"%s\"", n,
                          static_cast<int>(Frames.size()), StringGridFrames->rowCount(),
                          StringGridFrames->rowCount() > 0 ? StringGridFrames->Cell(9, 0) : std::string()));
      }
    }
    log.push_back(Fmt("%d frames", static_cast<int>(Frames.size())));
    if (!Frames.empty()) Analyze();
    if (HasResult) {
      std::string summary;
      MultiFrameSummaryLine(summary, Statistics);
      log.push_back("RESULT " + summary);
    } else if (!Frames.empty()) {
      log.push_back("ERROR " + status_);
    }
  } catch (const std::exception& e) {
    log.push_back(std::string("TEST ERROR EKelvoError: ") + e.what());
  }
  std::ofstream out(path + ".result.txt", std::ios::binary);
  for (const auto& l : log) out << l << "\r\n";
}
