/*
 * Reconstructs the wavefront of one prepared intra/extra pair, either with the SOR solver or with
 * the diffraction model. AnalyzePair clears the outcome, checks the options and the crops, runs
 * one road and then turns what that road recorded into notes for the user. Both roads take their
 * shared solve settings from the same options, so a setting has one source whichever road is
 * chosen. Bad options or missing crops raise before any solving starts.
 */
#include "analyses/PairAnalysis.h"

#include <cmath>

#include "imaging/KelvoErrors.h"
#include "roddier/RoddierCore_Advanced.h"
#include "roddier/RoddierLabels.h"

namespace {

bool SameSize(const TDoubleImage& a, const TDoubleImage& b) {
  return a.Width() == b.Width() && a.Height() == b.Height();
}

void RunSorRoad(const TPreparedPair& pair, const TPairAnalysisOptions& options, TPairAnalysisOutcome& out) {
  SolveRoddierPair(out.Wavefront, *pair.IntraCrop, *pair.ExtraCrop, *pair.Mask, pair.Geometry.MapScaleNm,
                   PairSolveOptionsOf(options), &out.SorRun, pair.IntraSurround, pair.ExtraSurround);
  out.Backend = out.SorRun.Sor.MethodText;
  out.SorIterations = out.SorRun.Sor.Status.Iterations;
  // Only this road fills SorCpuReason, so the "SOR on CPU" note in AnalyzePair cannot come from a
  // DM run.
  out.SorCpuReason = out.SorRun.Sor.Status.FallbackReason;
  out.SorResidual = out.SorRun.Sor.Residual;
}

void RunDmRoad(const TPreparedPair& pair, const TPairAnalysisOptions& options, TPairAnalysisOutcome& out) {
  // The model places each disc by its own tilts: where the preparation cut
  // the crops on whole pixels it reads those, not an interpolated shift.
  const TDoubleImage* intra = pair.IntraCrop;
  const TDoubleImage* extra = pair.ExtraCrop;
  // Both sides switch together or neither does, so the model never compares a whole-pixel crop
  // with an interpolated one. The sizes must match because the mask is passed on unchanged.
  if (options.DmOnWholePixels && pair.IntraWholePixel && pair.ExtraWholePixel && !pair.IntraWholePixel->Empty() &&
      SameSize(*pair.IntraWholePixel, *intra) && SameSize(*pair.ExtraWholePixel, *extra)) {
    intra = pair.IntraWholePixel;
    extra = pair.ExtraWholePixel;
  }
  RunPairAnalysis(out.Wavefront, *intra, *extra, *pair.Mask, pair.Instrument, pair.Geometry, DmOptionsOf(options, pair),
                  pair.Raw, out.Diagnostics, options.JointFitSorStart);
  out.Backend = out.Diagnostics.Backend;
  out.SorIterations = out.Diagnostics.SorIterations;
  out.SorResidual = out.Diagnostics.SorResidual;
}

}  // namespace

std::string CheckPairAnalysisOptions(const TPairAnalysisOptions& o) {
  if (o.Road != TPairRoad::prSor && o.Road != TPairRoad::prDm) return "Unknown wavefront reconstruction mode.";
  // Checked on both roads, since DmOptionsOf copies the same solve settings into the DM options;
  // the search limits below matter to the DM road alone.
  std::string sor = CheckPairSolveOptions(PairSolveOptionsOf(o));
  if (!sor.empty()) return sor;
  if (o.Road != TPairRoad::prDm) return {};
  return CheckDmSearchOptions(o.Dm.MaxPasses, o.Dm.InitialStepNm, o.Dm.MinStepNm, o.Dm.GridSize);
}

TAdvancedOptions DmOptionsOf(const TPairAnalysisOptions& o, const TPreparedPair& pair) {
  TAdvancedOptions a = o.Dm;
  // Must follow the copy of o.Dm: the pair's shared solve settings then override whatever o.Dm
  // holds for them.
  SetPairSolveOptions(a, PairSolveOptionsOf(o));
  a.DefocusSign = o.DefocusSign;
  a.PlaneDefocusIntraMm = pair.PlaneDefocusIntraMm;
  a.PlaneDefocusExtraMm = pair.PlaneDefocusExtraMm;
  a.SamplingScaleIntra = pair.SamplingScaleIntra;
  a.SamplingScaleExtra = pair.SamplingScaleExtra;
  return a;
}

TPairAnalysisOptions PairAnalysisOptionsOf(const TSolverSettings& s) {
  TPairAnalysisOptions o;
  o.Road = s.UseDM ? TPairRoad::prDm : TPairRoad::prSor;
  SetPairSolveOptions(o, PairSolveOptionsOf(s));
  o.DefocusSign = s.DefocusSign;
  SolverSettingsToOptions(o.Dm, s);
  return o;
}

void AnalyzePair(const TPreparedPair& pair, const TPairAnalysisOptions& options, TPairAnalysisOutcome& outcome) {
  // Cleared before the checks, so a call that raises leaves no notes or figures of an earlier pair
  // behind.
  outcome = TPairAnalysisOutcome{};
  const std::string absurd = CheckPairAnalysisOptions(options);
  if (!absurd.empty()) RaiseError(absurd);
  if (!pair.IntraCrop || !pair.ExtraCrop || !pair.Mask) RaiseError("The pair has no prepared crops.");
  if (options.Road == TPairRoad::prSor)
    RunSorRoad(pair, options, outcome);
  else
    RunDmRoad(pair, options, outcome);

  const TAdvancedDiagnostics& d = outcome.Diagnostics;
  if (!d.KernelWarnings.empty()) outcome.Notes.push_back("multi-plane kernel: " + d.KernelWarnings);
  if (d.GridFallback) outcome.Notes.push_back("DM grid " + d.GridProfileLabel);
  if (!outcome.SorCpuReason.empty()) outcome.Notes.push_back("SOR on CPU: " + outcome.SorCpuReason);
  // A residual of 0.0025 adds the note; exactly 0.001, NaN or infinity does not.
  if (std::isfinite(outcome.SorResidual) && outcome.SorResidual > 0.001)
    outcome.Notes.push_back("SOR " + SorConvergenceLabel(outcome.SorResidual));
}
