// A full-frame field result taken over as the main window's result, so that
// the window shows, reports and exports it like any other.
#include <string>
#include <vector>

#include "analyses/FullFrameSetLines.h"
#include "analyses/FullFrameUnit.h"
#include "analyses/MultiFrameUnit.h"
#include "app/KelvoWidgets.h"
#include "app/MainUnit.h"
#include "app/SetJobWork.h"
#include "imaging/ConfigPaths.h"
#include "imaging/TextFormat.h"
#include "roddier/RoddierSor.h"

namespace {

constexpr const char* kLineBreak = "\r\n";

}  // namespace

void TMainForm::TakeFullFrameResult(const TFullFrameBatchResult& run) {
  const TFullFrameStatistics& st = run.Statistics;
  PairGeometry = run.FieldGeometry;
  Result = run.FieldResult;
  ResultWarning.clear();
  const TShownFullFrame shown = ShownFullFrameOf(st);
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
