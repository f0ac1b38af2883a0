// The full-frame analysis of an opened full-frame set, run unattended by a
// batch job: the set's FullFrame lines and its two images, the main window's
// instrument and solver settings, and the field result taken over as the
// window's result so that the job writes it like any other.
#include <QApplication>

#include <string>
#include <vector>

#include "analyses/FullFrameSetLines.h"
#include "analyses/FullFrameUnit.h"
#include "analyses/MultiFrameUnit.h"
#include "app/KelvoWidgets.h"
#include "app/MainUnit.h"
#include "imaging/ConfigPaths.h"
#include "imaging/TextFormat.h"
#include "roddier/RoddierSor.h"

namespace {

constexpr const char* kLineBreak = "\r\n";

}  // namespace

bool TMainForm::RunFullFrameBatch() {
  TInstrumentParams instrument;
  int defocusSign = 1;
  std::string error;
  if (!ReadInstrumentParams(instrument, defocusSign, error)) {
    JobMessage = "FullFrame: instrument parameters: " + error;
    return false;
  }
  if (SetFullFrameIntra.empty() || SetFullFrameExtra.empty()) {
    JobMessage = "FullFrame: Load both images first.";
    return false;
  }
  const double obstruction = EditFloat(edCentralObstructionPct, 0) / 100;
  TMultiFrameOptions multiFrame;
  CollectMultiFrameOptions(multiFrame);
  TFullFrameOptions options;
  FullFrameOptionsFromMultiFrame(multiFrame, options);
  options.DiscDiameterPx = FullFrameSetDiscPx(OpenedSetText);
  QApplication::processEvents();

  TFullFrameBatchResult run;
  // The job's stop reaches the analysis through the job's run; nothing else
  // needs the events while it computes.
  ::RunFullFrameBatch(SetFullFrameIntra, SetFullFrameExtra, SetFullFrameOptions, instrument, obstruction, defocusSign,
                      true, options, run);
  if (!run.ResultsValid) {
    if (JobMessage.empty()) JobMessage = run.BatchError.empty() ? std::string("FullFrame: no result") : run.BatchError;
    return false;
  }
  // What the checks of the frames found goes with the result's warnings and
  // its grade; the identical pair's sentence lowers the grade to LOW.
  if (!run.InputWarnings.empty()) SetSectionWarnings += (SetSectionWarnings.empty() ? "" : "; ") + run.InputWarnings;
  SetInputUnusable = run.UnusableInput;
  TakeFullFrameResult(run);
  return true;
}

void TMainForm::TakeFullFrameResult(const TFullFrameBatchResult& run) {
  const TFullFrameStatistics& st = run.Statistics;
  PairGeometry = run.FieldGeometry;
  Result = run.FieldResult;
  ResultWarning.clear();
  TShownFullFrame shown;
  shown.AverageShown = true;
  shown.MeanRmsNm = st.MeanRmsNm;
  shown.MeanPvNm = st.MeanPvNm;
  shown.MeanStrehl = st.MeanStrehl;
  shown.StarsSolved = st.SolvedCount;
  shown.StarsSelected = st.SelectedCount;
  shown.StarsCandidates = st.StarCount;
  shown.RmsSpreadNm = st.RmsSpreadNm;
  // The settings and images go back into the open set.
  SetFullFrameOptions.clear();
  WriteFullFrameSetSettings(run.Settings, SetFullFrameOptions);
  SetFullFrameIntra = run.IntraFileName;
  SetFullFrameExtra = run.ExtraFileName;

  SetResultProvenance("FullFrame (average of the solved stars)", SORMethodText());
  SetShownResultInputs(
      Fmt("Full-frame field average of %d of %d selected stars, model %s", st.SolvedCount, st.SelectedCount,
          run.Settings.Model == 1 ? "DM (diffraction model)" : "SOR (TIE)"),
      {"INTRA frame " + run.IntraFileName, "EXTRA frame " + run.ExtraFileName},
      {"INTRA frame " + ExtractFileName(run.IntraFileName), "EXTRA frame " + ExtractFileName(run.ExtraFileName)});
  std::vector<std::string> lines;
  BuildFullFrameProtocol(run, lines);
  std::string notes;
  for (const std::string& line : lines) notes += line + kLineBreak;
  ResultNotes = notes;  // after the provenance, which starts a result's notes afresh
  HasResult = true;
  Shown.Analysis = shown;
  RefreshResultViews();
  SetStatus(Fmt("FullFrame: %d of %d selected stars solved; mean star RMS %.2f nm", st.SolvedCount, st.SelectedCount,
                st.MeanRmsNm));
}
