// Provenance of the shown result and the result export: the stamp every
// producer of a result sets, the provenance lines built from it, the base name
// of output files, and the export text with its pictures (also the protocol of
// a job).
#include <QApplication>
#include <QBuffer>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QFile>
#include <QFileDialog>
#include <QImage>
#include <QLineEdit>
#include <QSlider>

#include <cmath>
#include <cstdio>
#include <exception>
#include <fstream>
#include <functional>
#include <iterator>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "analyses/DiffractionProtocol.h"
#include "analyses/MultiFrameUnit.h"
#include "app/JobRunner.h"
#include "app/KelvoMessages.h"
#include "app/KelvoWidgets.h"
#include "app/MainUnit.h"
#include "app/ResultExport.h"
#include "compute/WfsolveCudaBackend.h"
#include "imaging/ConfigPaths.h"
#include "imaging/DialogFolders.h"
#include "imaging/EnvSettings.h"
#include "imaging/KelvoErrors.h"
#include "imaging/StopRequest.h"
#include "imaging/TextFormat.h"
#include "presentation/AdvancedResultsUnit.h"
#include "presentation/InterferogramUnit.h"
#include "presentation/OpticalAnalysisUnit.h"
#include "presentation/ProtocolPdf.h"
#include "presentation/ReportUnit.h"
#include "presentation/ResultsUnit.h"
#include "presentation/StarDisplay.h"
#include "presentation/WavefrontMapKinds.h"
#include "presentation/WavefrontProfileView.h"
#include "roddier/InstrumentGeometry.h"
#include "roddier/RoddierCore.h"
#include "roddier/RoddierSor.h"
#include "roddier/WavefrontProfileUnit.h"

namespace {

// The window's result and fields as the export reads them. Shown holds the
// shown map (the selected map kind) for the record's lifetime.
TResultExportInputs ExportInputsOf(TMainForm& form, TWavefrontResult& shown) {
  // Two kinds of data meet in this record: the provenance was stamped when the result was set,
  // while the control fields are read now, so a field edited since then is exported with its new
  // text. The record also holds pointers into the form and to the caller's map, so it must be used
  // up before either of them changes or goes away.
  TResultExportInputs in;
  in.VersionText = form.VersionText;
  const TShownResult& result = form.Shown;
  in.ProvenanceTime = result.Provenance.Time;
  in.ProvenanceSource = result.Provenance.Source;
  in.ProvenanceBackend = result.Provenance.Backend;
  if (!form.RunSwitches.Set.empty()) in.RunSwitchesText = form.RunSwitches.Text();
  in.ShownResultSummary = result.Provenance.Summary;
  in.ShownResultInputs = result.Provenance.Inputs;
  in.ResultOrigin = result.Kind();
  in.ModeText = form.rbMode ? form.rbMode->SelectedText() : std::string();
  in.ReliabilityText = form.ShownReliabilityText;
  in.ReliabilityGrade = form.ShownReliabilityGrade;
  const TShownMultiFrame* mf = result.As<TShownMultiFrame>();
  // One pair has no spread, so an uncertainty is handed on only from two used pairs upwards and
  // only when it is above zero. Otherwise the field keeps its default.
  if (mf && mf->PairsUsed >= 2 && mf->PairRmsSemNm > 0) in.RmsUncertaintyNm = mf->PairRmsSemNm;
  in.Warnings = form.CollectResultWarnings();
  // Collecting the solver settings can throw. The error text is then kept in the record and
  // SolverKnown is not set, so a faulty entry does not stop the export of a finished result.
  try {
    form.CollectSolverSettings(in.Solver);
    in.SolverKnown = true;
  } catch (const std::exception& e) {
    in.SolverError = ErrorMessageOf(e);
  }
  in.SorOmega = form.ResultSorOmega;
  in.RegistrationEnabled = form.cbZarovnat && form.cbZarovnat->isChecked();
  in.RegistrationMethodText = form.ComboRegMethod ? form.ComboRegMethod->currentText().toStdString() : std::string();
  in.SubPixelText = form.edSubPixel ? form.edSubPixel->text().toStdString() : std::string();
  in.CompensateStar = form.cbCompensateStar && form.cbCompensateStar->isChecked();
  in.StarDistanceText =
      form.edArtificialStarDistanceM ? form.edArtificialStarDistanceM->text().toStdString() : std::string();
  in.Geometry = form.PairGeometry;
  in.IntraPath = form.Pair.IntraPath;
  in.ExtraPath = form.Pair.ExtraPath;
  if (mf) in.MultiFrame = mf->Statistics;

  int defocusSign = 1;
  // A failed read is recorded here, not raised. The sign is needed only for the call and is
  // dropped afterwards.
  in.InstrumentKnown = form.ReadInstrumentParams(in.Instrument, defocusSign, in.InstrumentError);
  in.MapKind = static_cast<TMapKind>(form.SelectedMapKind());
  in.HasResult = form.HasResult;
  in.Result = &form.Result;
  // This call comes first because DisplayedRmsPv below works on the filled map and on UseFiltered,
  // so that the exported figures belong to the exported map.
  form.DisplayedResult(shown, in.UseFiltered);
  in.Shown = &shown;
  form.DisplayedRmsPv(shown, in.UseFiltered, in.ShownRmsNm, in.ShownPvNm);
  in.MapReport = form.DisplayedMapReport();
  TakeFullFrameFigures(result, in);
  in.ResultNotes = form.ResultNotes;
  in.ResultWarning = form.ResultWarning;
  in.PairWarnings = {form.SetValueWarningsText(), form.Pair.PairInputUnusable, form.Pair.PairInputWarning};
  if (mf) in.MultiFrameLoadErrors = mf->LoadErrors;
  // The task and diagnostics are pointed to inside the shown result. Another kind of result gives
  // a null pointer here and leaves these fields at their defaults.
  if (const TShownMultiPlane* mp = result.As<TShownMultiPlane>()) {
    in.MultiPlaneTask = &mp->Task;
    in.MultiPlaneDiagnostics = &mp->Diagnostics;
    in.MultiPlaneProtocol = mp->Protocol;
  }
  in.FullFrameIntra = form.SetFullFrameIntra;
  in.FullFrameExtra = form.SetFullFrameExtra;

  // The fallback 555 serves twice, for a window without the field and as the default handed to the
  // parser. Aperture and focal length below do the same with 0.
  in.PictureWavelengthNm = form.edWavelengthNm ? ParseFloatDef(form.edWavelengthNm->text(), 555) : 555;
  in.DoublePass = form.cbAutocolimation && form.cbAutocolimation->isChecked();
  // The controller's data and defocus are read only when it exists and holds a result. Otherwise
  // the record carries a null analysis and a defocus of 0.
  const bool analysed = form.ResultsController && form.ResultsController->HasResult();
  in.Analysis = analysed ? &form.ResultsController->Data() : nullptr;
  in.ApertureMm = form.edApertureMm ? ParseFloatDef(form.edApertureMm->text(), 0) : 0;
  in.FocalLengthMm = form.edFocalLengthMm ? ParseFloatDef(form.edFocalLengthMm->text(), 0) : 0;
  in.RonchiDensity = form.tbRonchiDensity ? form.tbRonchiDensity->value() : 10;
  in.RonchiDefocusMm = analysed ? form.ResultsController->CurrentDefocusMm() : 0;
  return in;
}

}  // namespace

// Every producer calls this before it sets its own notes, because the notes and the advice text
// are emptied here; TakeFullFrameResult, for one, assigns ResultNotes afterwards. The summary and
// input lists are not touched, so they need their own call to SetShownResultInputs.
void TMainForm::SetResultProvenance(const std::string& source, const std::string& backend) {
  Shown.Provenance.Source = source;
  Shown.Provenance.Backend = backend;
  ShowAdviceText("");
  ResultNotes.clear();
  Shown.Provenance.Time = QDateTime::currentDateTime().toString("yyyy-MM-dd hh:mm:ss").toStdString();
  // UpdateJobOutputs compares this counter with the stamp of its last writing. Without the step a
  // new result would look already written and the job's outputs would stay old.
  ++ResultSerial;
  Shown.Provenance.ModeIndex = rbMode ? rbMode->ItemIndex() : 0;
  Shown.Provenance.SorResidual = SORResidual();
}

void TMainForm::SetShownResultInputs(const std::string& summary, std::vector<std::string> inputs,
                                     std::vector<std::string> shortInputs) {
  Shown.Provenance.Summary = summary;
  Shown.Provenance.Inputs = std::move(inputs);
  Shown.Provenance.InputsShort = std::move(shortInputs);
}

void TMainForm::DescribeShownResult(TReportResultText& text) {
  // A result without a summary is described as a pair too, since there is no other text to build
  // its lines from.
  if (Shown.Is(TShownAnalysis::saPair) || Shown.Provenance.Summary.empty()) {
    text = PairReportText(Pair.IntraPath, Pair.ExtraPath);
  } else {
    text = TReportResultText{};
    text.Line1 = Shown.Provenance.Summary;
    // The inputs on one line as far as the page allows; all of them stand in
    // the provenance pages.
    std::string inputs;
    for (const std::string& in : Shown.Provenance.InputsShort) {
      const std::string part = (inputs.empty() ? "" : "; ") + in;
      // The limit counts the separator but not the closing remark. With 100 characters collected,
      // a name of 18 plus its separator of 2 gives 120 and still fits, while a name of 19 gives
      // 121 and ends the list with the remark.
      if (inputs.size() + part.size() > 120) {
        inputs += "; ... (all inputs in the provenance)";
        break;
      }
      inputs += part;
    }
    text.Line2 = "Inputs: " + (inputs.empty() ? std::string("-") : inputs);
    text.TitleFallback = Shown.Provenance.Summary;
  }
  // Reliability and warnings are added after the branches, because both of them assign the whole
  // text and would wipe out anything entered earlier.
  text.Reliability = ShownReliabilityText;
  const std::string warnings = CollectResultWarnings();
  if (!warnings.empty()) text.Warnings.push_back(warnings);
}

// The map is a local that outlives the call, as the record only points to it. The other export
// methods below follow the same pattern and build a fresh record each time, so none of them works
// with figures left from an earlier result.
bool TMainForm::WriteContractOutputs(std::string& errorText) {
  TWavefrontResult shown;
  const bool written = WriteJobOutputs(ExportInputsOf(*this, shown), JobContract, errorText, OutputsFailedByResult);
  return written;
}

std::string TMainForm::BuildProvenanceText() {
  TWavefrontResult shown;
  return ResultProvenanceText(ExportInputsOf(*this, shown));
}

std::string TMainForm::ResultBaseNameOf(const std::string& intraFile) { return ResultBaseNameOfFile(intraFile); }

std::string TMainForm::ResultBaseName() const { return ResultBaseNameOf(Pair.IntraPath); }

std::string TMainForm::ResultExportText() {
  TWavefrontResult shown;
  return ResultExportDocument(ExportInputsOf(*this, shown));
}

void TMainForm::WriteResultText(const std::string& textFileName, const std::string& imageBase) {
  TWavefrontResult shown;
  WriteResultExport(ExportInputsOf(*this, shown), textFileName, imageBase);
}

void TMainForm::SaveResultPictures(const std::string& imageBase) {
  // Without a result this returns silently. The message to the user is left to ExportResultFiles.
  if (!HasResult) return;
  TWavefrontResult shown;
  WriteResultPictures(ExportInputsOf(*this, shown), imageBase);
}

namespace {
// While this is empty the export asks with the file dialog. A chooser set here is used for every
// later export until it is replaced.
TReportFileChooser gResultFileChooser;
}  // namespace

void SetResultExportChooserForTesting(TReportFileChooser chooser) { gResultFileChooser = std::move(chooser); }

// Writes the text and pictures first, then builds the PDF from what stands on disk. Both checks
// come before the file question, so the user is not asked for a name when the export cannot go
// ahead.
void TMainForm::ExportResultFiles() {
  if (!HasResult) {
    KelvoMessageBox("Result export", "Wavefront not found. Solve wavefront first.", TMsgDlgType::mtInformation, mbOK);
    return;
  }
  TInstrumentParams instrument;
  int defocusSign = 1;
  std::string errorText;
  // The values read are used only for this check. ExportInputsOf would merely note the error and
  // write the files all the same.
  if (!ReadInstrumentParams(instrument, defocusSign, errorText)) {
    KelvoMessageBox("Instrument parameters", errorText, TMsgDlgType::mtError, mbOK);
    return;
  }
  const std::string base = ResultBaseName();
  std::string file;
  if (gResultFileChooser) {
    file = gResultFileChooser("Export to TXT and PNG files", "Text files (*.txt)|*.txt", base + "_RESULTS.txt");
  } else {
    file = QFileDialog::getSaveFileName(
               this, "Export to TXT and PNG files",
               QString::fromStdString(DialogStartPath(TDialogFolderKind::Exports, base + "_RESULTS.txt")),
               "Text files (*.txt)")
               .toStdString();
  }
  // A cancelled dialog gives an empty name. Leaving here keeps the remembered folder as it was.
  if (file.empty()) return;
  RememberDialogFolder(TDialogFolderKind::Exports, file);
  // The extension is completed before the stem is cut: a typed "m31" becomes "m31.txt", with stem
  // "m31" and PDF "m31.pdf". A typed extension is kept as it is.
  if (ExtractFileExt(file).empty()) file += ".txt";
  // The text, its pictures and its PDF all take the name typed: two exports
  // into one folder under different names keep their own pictures.
  const std::string stem = file.substr(0, file.size() - ExtractFileExt(file).size());
  // Pictures older than this export (less the file system's time resolution)
  // belong to an earlier one and stay out of the PDF.
  const double startTime = static_cast<double>(QDateTime::currentSecsSinceEpoch());
  // One handler reports the failure of any step. Files written before the failure stay on disk,
  // and the success status at the end is not reached.
  try {
    WriteResultText(file, stem);
    // The text is read back so that the PDF carries the lines of the file itself. Binary mode
    // leaves the line ends unchanged for SplitTextLines.
    std::ifstream written(file, std::ios::binary);
    if (!written) throw std::runtime_error("Cannot read the written result file " + file + ".");
    const std::vector<std::string> lines =
        SplitTextLines(std::string(std::istreambuf_iterator<char>(written), std::istreambuf_iterator<char>()));
    std::vector<std::string> pictures;
    FindProtocolImages(file, startTime, pictures);
    std::string pdfError;
    const std::string pdf = stem + ".pdf";
    // The PDF writer reports failure by its return value, which is turned into an exception here
    // to reach the common handler.
    if (!WriteProtocolPdf(pdf, "Skelvane protocol", &lines, pictures, pdfError)) throw std::runtime_error(pdfError);
  } catch (const std::exception& e) {
    KelvoMessageBox("Result export", ErrorMessageOf(e), TMsgDlgType::mtError, mbOK);
    return;
  }
  SetStatus("Results are exported to: " + file + " + PDF");
}

// The open set's file name without folder and extension, so "sets/m31.dat" gives "m31". Without an
// open set the name is empty, and the caller has to cope with that.
std::string TMainForm::ZoomDefaultName() const {
  if (CurrentSetFile.empty()) return std::string();
  std::string name = ExtractFileName(CurrentSetFile);
  return name.substr(0, name.size() - ExtractFileExt(name).size());
}

void TMainForm::ZoomStatus(const std::string& text) { SetStatus(text); }

// The pointer is borrowed from the shown result and is valid only until that result is replaced.
// It is null when another kind of result is shown.
const TMultiFrameStatistics* TMainForm::ShownMultiFrameStatistics() const {
  const TShownMultiFrame* shown = Shown.As<TShownMultiFrame>();
  return shown ? shown->Statistics.get() : nullptr;
}
