#include "app/ShownResultGrade.h"

#include <cmath>
#include <string>
#include <vector>

#include "app/JobRunner.h"
#include "imaging/TextFormat.h"
#include "roddier/InstrumentGeometry.h"

namespace {

// The worst difference between a plane's measured disc and the disc of its
// given position, as a sentence, from 2 %; severe from 15 %, as a pair's disc
// check counts it.
std::string MultiPlaneDiscMismatch(const TDiffractionOptions& options, const TDiffractionDiagnostics& diagnostics,
                                   bool& severe) {
  severe = false;
  // Positions known only up to a common offset, or fitted, are not expected
  // to match the discs; positions scaled to the discs match them by design.
  if (options.PositionMode == 1 || options.FitPlanePositions) return std::string();
  double worst = 0;
  std::string name;
  for (const TPlaneDiagnostics& p : diagnostics.Planes) {
    if (!(p.DiscScaleFactor == 1) || !(p.DiscRadiusDataPx > 0) || !(p.DiscRadiusModelPx > 0) ||
        !std::isfinite(p.DiscRadiusDataPx) || !std::isfinite(p.DiscRadiusModelPx))
      continue;
    const double deviation = std::fabs(p.DiscRadiusDataPx / p.DiscRadiusModelPx - 1);
    if (deviation > worst) {
      worst = deviation;
      name = p.Name;
    }
  }
  if (!(worst > 0.02)) return std::string();
  severe = worst > 0.15;
  return Fmt("the disc of plane %s differs by %.1f %% from the one its given position gives: check the positions, "
             "the focal length and the pixel size - the wavefront scales with the defocus",
             name, 100 * worst);
}

}  // namespace

void ShownReliabilityInput(const TShownResult& shown, const TResultWarningSources& sources,
                           TRoddierReliabilityInput& input) {
  InitReliabilityInput(input, static_cast<int>(shown.Kind()));
  if (const TShownMultiFrame* mf = shown.As<TShownMultiFrame>()) {
    input.Accepted = mf->PairsUsed;
    input.Total = mf->PairsTotal;
    input.RmsNm = sources.ResultFilteredRmsNm;
    if (mf->PairRmsCI95Nm > 0) input.RmsSpreadNm = mf->PairRmsCI95Nm;
    input.AnalysisWarnings = mf->Warnings;
    input.InputWarnings = mf->LoadErrors;
    if (!sources.SetSectionWarnings.empty())
      input.InputWarnings += (input.InputWarnings.empty() ? "" : "; ") + sources.SetSectionWarnings;
    input.UnusableInput = sources.SetInputUnusable;
    return;
  }
  if (const TShownMultiPlane* mp = shown.As<TShownMultiPlane>()) {
    input.Accepted = mp->Diagnostics.PlaneCount;
    input.DistinctPositions = mp->Diagnostics.DistinctPositions;
    input.AnalysisWarnings = mp->Diagnostics.Warnings;
    input.InputWarnings = sources.SetSectionWarnings;
    input.UnusableInput = sources.SetInputUnusable;
    // Discs that the given positions do not explain scale the wavefront as a
    // wrong defocus scales a pair's: graded as the pair's disc check grades.
    bool severe = false;
    const std::string discs = MultiPlaneDiscMismatch(mp->Task.Options, mp->Diagnostics, severe);
    if (!discs.empty()) {
      std::string& into = severe ? input.UnusableInput : input.InputWarnings;
      into += (into.empty() ? "" : "; ") + discs;
    }
    return;
  }
  if (const TShownFullFrame* ff = shown.As<TShownFullFrame>()) {
    input.Accepted = ff->StarsSolved;
    input.Total = ff->StarsSelected;
    input.RmsNm = ff->MeanRmsNm;
    if (ff->StarsSolved >= 2) input.RmsSpreadNm = ff->RmsSpreadNm;
    // Each star is one measurement at its own place: the survey shows how the
    // wavefront changes across the field, it repeats no measurement, and its
    // mean map mixes field positions.
    input.ExtraWarning1 =
        "field survey: one measurement per star at its own field position, none repeated - it shows how coma and "
        "astigmatism change across the field; the mean map mixes field positions (field astigmatism does not "
        "average out); for the optics on axis combine >= 5 pairs of one star in MultiFrame";
    input.InputWarnings = sources.SetSectionWarnings;
    input.UnusableInput = sources.SetInputUnusable;
    return;
  }
  if (!shown.Is(TShownAnalysis::saPair)) return;  // the other analyses hand their own inputs over with their results
  input.Accepted = 1;
  if (shown.Provenance.ModeIndex == 0) {
    input.SorResidual = shown.Provenance.SorResidual;
    input.ResidualLimit = 0.001;
  }
  input.ExtraWarning1 = SmallDefocusWarning(sources.Geometry);
  input.ExtraWarning2 = sources.ResultWarning;
  input.InputWarnings = sources.FitsWarnings;
  for (const std::string& more : {sources.SetValueWarnings, sources.PairInputWarning})
    if (!more.empty()) input.InputWarnings += (input.InputWarnings.empty() ? "" : "; ") + more;
  input.UnusableInput = sources.PairInputUnusable;
}

std::string ShownResultWarnings(const TShownResult& shown, const TResultWarningSources& sources) {
  std::string text;
  AppendWarningPart(text, sources.JobStartNote);
  if (shown.Is(TShownAnalysis::saPair)) {
    AppendWarningPart(text, sources.FitsWarnings);
    AppendWarningPart(text, sources.SetValueWarnings);
    AppendWarningPart(text, sources.PairInputUnusable);
    AppendWarningPart(text, sources.PairInputWarning);
    AppendWarningPart(text, SmallDefocusWarning(sources.Geometry));
    AppendWarningPart(text, sources.ResultWarning);
    if (shown.Provenance.ModeIndex == 0 && std::isfinite(shown.Provenance.SorResidual) &&
        shown.Provenance.SorResidual > 0.001)
      AppendWarningPart(text, "SOR " + FloatToStr(shown.Provenance.SorResidual));
  } else if (shown.Is(TShownAnalysis::saMultiFrame) || shown.Is(TShownAnalysis::saFullFrame) ||
             shown.Is(TShownAnalysis::saMultiPlane)) {
    AppendWarningPart(text, sources.SetInputUnusable);
    AppendWarningPart(text, sources.SetSectionWarnings);
  }
  if (const TShownMultiFrame* mf = shown.As<TShownMultiFrame>()) {
    AppendWarningPart(text, mf->LoadErrors);
    AppendWarningPart(text, mf->Warnings);
  } else if (const TShownMultiPlane* mp = shown.As<TShownMultiPlane>()) {
    AppendWarningPart(text, mp->Diagnostics.Warnings);
  } else if (shown.Is(TShownAnalysis::saFullFrame)) {
    // A field survey brings no warnings of its own: what lowers its grade
    // (the survey itself, too few stars solved) is what its result says. The
    // inputs' faults are named above already.
    TRoddierReliabilityInput input;
    ShownReliabilityInput(shown, sources, input);
    std::vector<std::string> reasons;
    if (GradeReliability(input, &reasons) < 3)
      for (const std::string& reason : reasons)
        if (reason.rfind("input: ", 0) != 0) AppendWarningPart(text, reason);
  }
  return text;
}
