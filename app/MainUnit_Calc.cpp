// The single-pair road: registration, automatic inputs, the calculation and
// the Evaluate, filter and export actions around it.
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QTabWidget>
#include <QToolButton>

#include <cmath>
#include <limits>
#include <utility>

#include "analyses/MultiPlaneWorker.h"
#include "app/KelvoMessages.h"
#include "app/KelvoWidgets.h"
#include "app/MainUnit.h"
#include "app/ManualDiskMeasureUnit.h"
#include "app/ResultExport.h"
#include "app/RunWorker.h"
#include "diffraction/DiffractionPairKernel.h"
#include "diffraction/DiffractionSolver.h"
#include "diffraction/RoddierDm.h"
#include "imaging/ConfigPaths.h"
#include "imaging/DialogFolders.h"
#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"
#include "presentation/DftFringeExport.h"
#include "presentation/ImageControl.h"
#include "presentation/ReportUnit.h"
#include "presentation/WavefrontMapKinds.h"
#include "roddier/InstrumentGeometry.h"
#include "roddier/RoddierCore.h"
#include "roddier/RoddierCore_Advanced.h"
#include "roddier/RoddierCurvature.h"
#include "roddier/RoddierDiscMeasure.h"
#include "roddier/RoddierLabels.h"
#include "roddier/RoddierPipeline.h"
#include "roddier/RoddierProfiler.h"
#include "roddier/RoddierSor.h"

namespace {

// Restores a window caption on every way out.
class TCaptionGuard {
 public:
  // The old title is read before the suffix is added, so guards that nest unwind to the right
  // caption in reverse order. The widget is borrowed and has to outlive the guard.
  TCaptionGuard(QWidget* w, const std::string& suffix) : w_(w), old_(w->windowTitle()) {
    w_->setWindowTitle(old_ + QString::fromStdString(suffix));
  }
  ~TCaptionGuard() { w_->setWindowTitle(old_); }

 private:
  QWidget* w_;
  QString old_;
};

// Closes an activity on every way out.
class TActivityGuard {
 public:
  // BeginActivity and EndActivity stay paired even when the guarded code throws or returns early.
  // Activities can nest: a solve holds its own guard while actCalculateWavefrontExecute opens a
  // second one inside it.
  TActivityGuard(TMainForm* f, const std::string& name) : f_(f) { f_->BeginActivity(name); }
  ~TActivityGuard() { f_->EndActivity(); }

 private:
  TMainForm* f_;
};

}  // namespace

void TMainForm::ShowPairStep(const TPairStepOutcome& step) {
  // Status and Box are independent. An empty Status leaves the status line alone and an empty
  // Caption means no box, so one step can report through both, either or neither.
  if (!step.Status.empty()) SetStatus(step.Status);
  if (!step.Box.Caption.empty()) KelvoJobMessage(step.Box.Caption, step.Box.Text, step.Box.Type);
}

void TMainForm::RunPairStep(const std::function<void(const TPairLongRun& inRun)>& step) {
  // The step computes on the worker while this thread shows the progress and
  // answers the pages and menus; a job keeps its one thread. The step's own
  // long parts run inside the same run, under its control and Stop.
  PairRun->Run([&step](TRunControl& control) {
    // The wrapper starts no second run: it hands each long job the TRunControl of the run already
    // in progress. The callers' lambdas write to locals captured by reference, so Run must not
    // return before the step has finished.
    step([&control](const std::function<void(TRunControl&)>& job) { job(control); });
  });
}

void TMainForm::actRegisterExecute() {
  TCaptionGuard caption(this, " - Please wait while the image registration is being processed.");
  // Register takes no arguments, so the settings have to be synced before the worker starts.
  SyncPairSettings();
  TPairStepOutcome step;
  RunPairStep([this, &step](const TPairLongRun&) { step = Pair.Register(); });
  // A refused step only reports its message; the pictures, labels, page and action states stay as
  // they were.
  if (step.Refused) {
    ShowPairStep(step);
    return;
  }
  // With an empty ShiftText the pictures and both labels are left alone, but the settings, the
  // message and the page change below still follow.
  if (!Pair.ShiftText.empty()) {
    ShowGreyImage(Pair.IntraCrop, ImageIntra);
    ShowGreyImage(Pair.ExtraCrop, ImageExtra);
    lblShift->setText(QString::fromStdString(Pair.ShiftText));
    lblCorrelation->setText(QString::fromStdString(Pair.CorrelationText));
  }
  ShowPairSettings();
  ShowPairStep(step);
  PageControl->setCurrentWidget(TabImages);
  UpdateActionStates();
}

void TMainForm::ClearRegistration(const std::string& statusText) {
  Pair.ClearRegistration();
  lblShift->setText("Extra-image shift:  -");
  lblCorrelation->setText("Correlation:  -");
  if (!statusText.empty()) SetStatus(statusText);
}

void TMainForm::RegMethodChange() {
  Pair.ClearRegistration();
  // A registration leaves the crops in the two image views, so the whole images are put back once
  // it is dropped.
  if (HasIntraImage()) ShowGreyImage(Pair.IntraImage, ImageIntra);
  if (HasExtraImage()) ShowGreyImage(Pair.ExtraImage, ImageExtra);
  const int i = ComboRegMethod->currentIndex();
  // The combo index is cast straight to the enum, so the items must keep the enum's order. No
  // selection (-1) or an index above 2 falls back to rmDiscCentroid.
  const TRegistrationMethod method =
      i < 0 || i > 2 ? TRegistrationMethod::rmDiscCentroid : static_cast<TRegistrationMethod>(i);
  SetStatus("Registration method changed to " + RegistrationMethodName(method) + "; run Registration again.");
  UpdateActionStates();
}

void TMainForm::actCalculateWavefrontExecute(QObject* sender) {
  {
    // The inner block ends the activity before UpdateJobOutputs is called below.
    TActivityGuard activity(this, "Wavefront calculation - " + rbMode->SelectedText());
    RunWavefrontCalculation(sender);
  }
  // A solve updates the outputs itself after it has drawn the interferogram and the profile, so
  // doing it here as well would run the update twice, the first time too early.
  if (sender != actSolveResult) UpdateJobOutputs();
}

void TMainForm::RefilterShownResult() {
  // A copy is filtered on the view worker; the shown result changes only
  // when it is done (and stays as it was when the filter fails).
  TWavefrontResult filtered = Result;
  // The boxes say what to remove while the flags say what to keep, hence the negation: a checked
  // cbRemoveTilt gives tilt = false.
  const bool tilt = !cbRemoveTilt->isChecked(), defocus = !cbRemoveDefocus->isChecked(),
             coma = !cbRemoveComa->isChecked(), astigmatism = !cbRemoveAstigmatism->isChecked(),
             spherical = !cbRemoveSpherical->isChecked();
  const auto refilter = [&] { RefilterWavefront(filtered, tilt, defocus, coma, astigmatism, spherical); };
  // When either runner is busy, the filter works directly on the calling thread instead of
  // starting another run. Both ways must be finished before the move below, because the lambda
  // writes to the local copy.
  if (ViewRun->Running() || PairRun->Running())
    refilter();
  else
    ViewRun->Run([&refilter](TRunControl&) { refilter(); });
  Result = std::move(filtered);
}

void TMainForm::TakePairResult() {
  const TPairProvenance& p = Pair.Provenance;
  // This is called after a finished, a refused and a failed calculation alike. Stamped and Checked
  // tell which parts of Pair may be taken over, each on its own; the wavefront itself is not
  // copied here.
  if (p.Stamped) {
    SetResultProvenance(p.Source, p.Backend);
    Shown.Provenance.ModeIndex = p.ModeIndex;
    Shown.Provenance.SorResidual = p.SorResidual;
    SetShownResultInputs(p.Summary, p.Inputs, p.InputsShort);
  }
  if (Pair.Checked) {
    ResultWarning = Pair.ResultWarning;
    PairGeometry = Pair.PairGeometry;
  }
}

void TMainForm::RunWavefrontCalculation(QObject* sender) {
  // CheckPairReady returns an empty text when the pair can be used. Without a usable pair, a
  // result that can stand alone is re-filtered; if there is none either, the code goes on and
  // Solve's outcome carries the message.
  if (!CheckPairReady().empty() && ResultWithoutPair()) {
    RefilterShownResult();
    RefreshResultViews();
    NoteResultChanged();
    SetStatus("No INTRA/EXTRA pair is loaded; the existing result was only re-filtered.");
    return;
  }
  SyncPairSettings();
  // The whole calculation runs on the worker (crops, mask, geometry, the SOR
  // or DM road, the forward correction): the window paints, the bar runs, Stop
  // ends it and only a finished calculation replaces the shown result.
  TPairStepOutcome step;
  try {
    RunPairStep([this, &step](const TPairLongRun& inRun) { step = Pair.Solve(inRun); });
    ShowPairSettings();
    TakePairResult();
    // An unfinished step returns before Result is assigned, so the earlier wavefront stays, though
    // the settings and any stamped provenance have already been taken over.
    if (!step.Done) {
      ShowPairStep(step);
      return;
    }
    if (!Pair.StarCorrectionText.empty())
      LabelFiniteDistanceInfo->setText(QString::fromStdString(Pair.StarCorrectionText));
    // The result, its notes and HasResult are all set before the views are refreshed, so that
    // nothing is drawn from a mix of old and new values.
    Result = Pair.Result;
    ResultNotes = Pair.ResultNotes;
    ResultNotesValid = true;
    ResultSorOmega = Pair.ResultSorOmega;
    HasResult = true;
    Shown.Analysis = TShownPair{};
    RefreshResultViews();
    PageControl->setCurrentWidget(TabResults);
    SetStatus(step.Status);
  } catch (const std::exception& e) {
    // A failure before the calculation proper goes to the caller, as a fit's does not.
    if (!Pair.Fitting) throw;
    ShowPairSettings();
    TakePairResult();
    // A stop by the user also arrives here as an exception. It is tested first so that it ends in
    // a status line and not in an error box.
    if (PairRun->Stopped())
      SetStatus(MultiPlaneStoppedStatus(PairRun->ElapsedSeconds()) + " The previous result is kept.");
    else
      KelvoJobMessage("Reconstruction error", ErrorMessageOf(e), TMsgDlgType::mtError);
  }
  (void)sender;
}

int TMainForm::SelectedMapKind() const {
  // Clamps the index to the kinds 0 to 3: no selection (-1) gives 0, and 5 would give 3.
  const int i = cbMapKind->currentIndex();
  return i < 0 ? 0 : (i > 3 ? 3 : i);
}

void TMainForm::DisplayedResult(TWavefrontResult& shown, bool& useFiltered) {
  std::string err;
  // A kind that is not available is no error for the callers: they go on with shown and
  // useFiltered as filled here, and only the status line tells the user.
  if (!ShownMapOfKind(Result, static_cast<TMapKind>(SelectedMapKind()), shown, useFiltered, err))
    SetStatus("Selected map not available (" + err + "); the Zernike map is shown.");
}

void TMainForm::actSolveResultExecute() {
  const std::string mode = rbMode->SelectedText();
  TActivityGuard activity(this, "Solve wavefront - " + mode);
  TCaptionGuard caption(this, " - Please wait while the wavefront is being solved. Mode: " + mode);
  // With neither a usable pair nor a standalone result there is nothing to prepare. Passing
  // actCalculateWavefront as the sender makes the plain calculation update the outputs, since this
  // method returns at once.
  if (!CheckPairReady().empty() && !ResultWithoutPair()) {
    actCalculateWavefrontExecute(actCalculateWavefront);
    return;
  }
  {
    TProfileScope prep(TProfilePhase::ppPreparation);
    SyncPairSettings();
    std::string status;
    // The automatic inputs are prepared before the calculation and shown in the window straight
    // away, because RunWavefrontCalculation syncs the settings again.
    RunPairStep([this, &status](const TPairLongRun&) { status = Pair.PrepareAutomaticInputs(); });
    ShowPairSettings();
    if (!status.empty()) SetStatus(status);
    UpdateDerivedValues();
  }
  actCalculateWavefrontExecute(actSolveResult);
  // HasResult can also be true from an earlier run. After a stopped or failed calculation the
  // figures are then drawn from the result that was kept.
  if (HasResult) {
    try {
      ShowInterferogram();
      ShowWavefrontProfile();
    } catch (const std::exception& e) {
      // A drawing failure does not undo the calculation; its text is appended to the status
      // already shown.
      SetStatus(StatusText() + " " + ErrorMessageOf(e));
    }
    PageControl->setCurrentWidget(TabResults);
    UpdateJobOutputs();
  }
}

void TMainForm::cbWavefrontModeChange() {
  if (!HasResult) return;
  TActivityGuard activity(this, "Mode filter change");
  try {
    // If the filter throws, the redraws below are skipped, so the views still match the unchanged
    // Result.
    RefilterShownResult();
    ShowResultFigures();
    RedrawResultViews(true, false, true);
    ShowWavefrontProfile();
    NoteResultChanged();
    PageControl->setCurrentWidget(TabResults);
  } catch (const std::exception& e) {
    KelvoJobMessage("Mode filter", ErrorMessageOf(e), TMsgDlgType::mtError);
  }
}

void TMainForm::cbMapKindChange() {
  const int k = SelectedMapKind();
  // The mode boxes act on kinds 1 and 2 only; for 0 and 3 they are greyed out. This is updated
  // even when there is no result yet.
  const bool on = k == 1 || k == 2;
  for (QWidget* w : std::initializer_list<QWidget*>{cbRemoveTilt, cbRemoveDefocus, cbRemoveComa, cbRemoveAstigmatism,
                                                    cbRemoveSpherical, LabelQualityModes})
    w->setEnabled(on);
  // A new kind takes the same path as a changed filter, which re-filters and redraws, or returns
  // at once without a result.
  cbWavefrontModeChange();
}

void TMainForm::actInterferogramExecute() {
  if (!HasResult) {
    KelvoJobMessage("Interferogram", "Calculate the wavefront first.", TMsgDlgType::mtInformation);
    return;
  }
  ShowInterferogram();
  // The picture lives on the results page: bring it to the front, or the
  // command seems to do nothing.
  PageControl->setCurrentWidget(TabResults);
  SetStatus("Interferogram of the shown wavefront redrawn on the results page.");
}

void TMainForm::actShowProfileExecute() {
  if (!HasResult) {
    KelvoJobMessage("Wavefront profile", "Calculate the wavefront first.", TMsgDlgType::mtInformation);
    return;
  }
  ShowWavefrontProfile();
  PageControl->setCurrentWidget(TabResults);
  SetStatus("Wavefront profile of the shown wavefront redrawn on the results page.");
}

bool TMainForm::ResultAndInstrumentReady(const std::string& caption, TInstrumentParams& instrument) {
  if (!HasResult) {
    KelvoJobMessage(caption, "Calculate the wavefront first.", TMsgDlgType::mtInformation);
    return false;
  }
  int sign = 1;
  std::string err;
  // On false the user has already been told why, so callers just return. The sign is read because
  // ReadInstrumentParams delivers it, and is not passed on.
  if (!ReadInstrumentParams(instrument, sign, err)) {
    KelvoJobMessage("Instrument parameters", err, TMsgDlgType::mtError);
    return false;
  }
  return true;
}

void TMainForm::ShownDftFringeGeometry(const TInstrumentParams& instrument, TDftFringeGeometry& geometry,
                                       TWavefrontResult& shown) {
  // The geometry is built from the full Result, while the map to write comes from DisplayedResult,
  // which also decides UseFilteredMap.
  BuildDftFringeGeometry(geometry, Result, instrument, PairGeometry);
  bool useFiltered = false;
  DisplayedResult(shown, useFiltered);
  geometry.UseFilteredMap = useFiltered;
}

void TMainForm::actWavefrontExportExecute() {
  TInstrumentParams instrument;
  if (!ResultAndInstrumentReady("DFTFringe export", instrument)) return;
  std::string base = ExtractFileName(Pair.IntraPath);
  base = ChangeFileExt(base, "");
  if (base.empty()) base = "Roddier-wavefront";
  QString chosen =
      QFileDialog::getSaveFileName(this, "Export wavefront for DFTFringe",
                                   QString::fromStdString(DialogStartPath(TDialogFolderKind::Exports, base + ".wft")),
                                   "DFTFringe wavefront (*.wft)");
  if (chosen.isEmpty()) return;
  RememberDialogFolder(TDialogFolderKind::Exports, chosen.toStdString());
  // The extension is forced whatever was typed: "mirror.dat" is written as "mirror.wft".
  const std::string file = ChangeFileExt(chosen.toStdString(), ".wft");
  try {
    TDftFringeGeometry geometry;
    TWavefrontResult shown;
    ShownDftFringeGeometry(instrument, geometry, shown);
    WriteDftFringeFile(file, shown, geometry);
    SetStatus("DFTFringe WFT file saved: " + file);
  } catch (const std::exception& e) {
    KelvoMessageBox("DFTFringe export error", ErrorMessageOf(e), TMsgDlgType::mtError);
  }
}

namespace {
TReportFileChooser gReportFileChooser;

// The save dialog of the report; "" when the user cancels. A name without an
// extension gets ".pdf".
std::string ChooseReportFile(QWidget* parent, const std::string& suggested) {
  std::string file;
  // An installed chooser replaces the dialog and leaves the remembered folder alone, but its
  // answer still goes through the extension rule below.
  if (gReportFileChooser) {
    file = gReportFileChooser("Export measurement report", "PDF files (*.pdf)|*.pdf", suggested);
  } else {
    QFileDialog dialog(parent, "Export measurement report", QString(), "PDF files (*.pdf)");
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setDefaultSuffix("pdf");
    dialog.selectFile(QString::fromStdString(DialogStartPath(TDialogFolderKind::Reports, suggested)));
    if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
      file = dialog.selectedFiles().first().toStdString();
    RememberDialogFolder(TDialogFolderKind::Reports, file);
  }
  // "report" becomes "report.pdf", while "report.txt" keeps its own extension. An empty name stays
  // empty, which the caller takes as cancel.
  if (!file.empty() && ExtractFileExt(file).empty()) file += ".pdf";
  return file;
}
}  // namespace

// Passing an empty chooser brings the real dialog back.
void SetReportFileChooserForTesting(TReportFileChooser chooser) { gReportFileChooser = std::move(chooser); }

// The report shows what the window shows: the displayed map with its filtered
// flag and, for a map kind other than the Zernike map, that kind's caption.
void TMainForm::actReportExecute() {
  TInstrumentParams instrument;
  if (!ResultAndInstrumentReady("PDF report", instrument)) return;
  std::string base = ChangeFileExt(ExtractFileName(Pair.IntraPath), "");
  if (base.empty()) base = "Roddier";
  const std::string file = ChooseReportFile(this, base + "-Roddier-report.pdf");
  if (file.empty()) return;
  try {
    TWavefrontResult shown;
    bool useFiltered = false;
    DisplayedResult(shown, useFiltered);
    const bool zernikeMap = static_cast<TMapKind>(SelectedMapKind()) == TMapKind::mkModal;
    TReportResultText described;
    DescribeShownResult(described);
    WriteMeasurementReport(file, "Skelvane Report", described, instrument, PairGeometry, shown, useFiltered,
                           BuildProvenanceText(), zernikeMap ? std::string() : MapKindCaption());
    SetStatus("PDF report saved: " + file);
  } catch (const std::exception& e) {
    KelvoMessageBox("PDF report error", e.what(), TMsgDlgType::mtError);
  }
}

// The manual disc window belongs to a part of the program this build does not
// have; its action says so instead of failing.

void TMainForm::actMeasureDiskExecute() {
  if (!HasIntraImage()) {
    KelvoMessageBox("Manual disc measurement", "Load the intra-focal image first.", TMsgDlgType::mtInformation);
    return;
  }
  double diameter = 0, x = 0, y = 0;
  try {
    // Text that is not a number counts as a diameter of 0 for the start. A false return leaves the
    // field and the status untouched.
    if (!MeasureDiscManually(this, Pair.IntraImage, ParseFloatDef(edDiskDiameterPx->text(), 0), diameter, x, y)) return;
  } catch (const std::exception& e) {
    KelvoMessageBox("Manual disc measurement", e.what(), TMsgDlgType::mtError);
    return;
  }
  // The field is filled before UpdateDerivedValues runs. It gets three decimals and the status
  // two: 123.4567 appears as 123.457 and 123.46. The centre is only reported, not stored.
  edDiskDiameterPx->setText(QString::fromStdString(FormatFloat("0.000", diameter)));
  SetStatus(Fmt("Manual intra-disc measurement: diameter %.2f px; center x = %.2f px, y = %.2f px.", diameter, x, y));
  UpdateDerivedValues();
}
