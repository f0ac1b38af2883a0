#include "roddier/RoddierCore_Advanced.h"

#include <cmath>

#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"

void DefaultAdvancedOptions(TAdvancedOptions& options) { options = TAdvancedOptions{}; }

void DefaultSolverSettings(TSolverSettings& settings) { settings = TSolverSettings{}; }

void CheckSolverSettings(const TSolverSettings& s) {
  if (s.SORIterations < 100 || s.SORIterations > 50000) throw EKelvoError("SOR iterations must be 100 through 50000.");
  if (s.ZernikeOrder < 2 || s.ZernikeOrder > 20) throw EKelvoError(Fmt("Zernike order must be 2 through %d.", 20));
  if (s.DefocusSign != -1 && s.DefocusSign != 1) throw EKelvoError("Defocus sign must be +1 or -1.");
  if (!s.UseDM) return;
  const std::string dm = CheckDmSearchOptions(s.DMPasses, s.InitialStepNm, s.MinStepNm, s.GridSize);
  if (!dm.empty()) throw EKelvoError(dm);
}

void SolverSettingsToOptions(TAdvancedOptions& options, const TSolverSettings& s) {
  CheckSolverSettings(s);
  TAdvancedOptions o;
  DefaultAdvancedOptions(o);
  o.SORIterations = s.SORIterations;
  o.ZernikeOrder = s.ZernikeOrder;
  o.InitialStepNm = s.InitialStepNm;
  o.MinStepNm = s.MinStepNm;
  o.GridSize = s.GridSize;
  o.DefocusSign = s.DefocusSign;
  o.GridProfile = s.GridProfile;
  o.Optimizer = s.Optimizer;
  o.MaxPasses = s.DMPasses;
  o.PairKernel = s.Kernel;
  o.SORRelaxation = kDefaultSorRelaxation;
  o.IncludeDefocus = false;
  o.Autocollimation = s.Autocollimation;
  SetRemovedModes(o, RemovedModesOf(s));
  options = o;
}

TPairSolveOptions PairSolveOptionsOf(const TAdvancedOptions& o) {
  TPairSolveOptions p;
  p.Iterations = o.SORIterations;
  p.Relaxation = o.SORRelaxation;
  p.ZernikeOrder = o.ZernikeOrder;
  SetRemovedModes(p, RemovedModesOf(o));
  p.Autocollimation = o.Autocollimation;
  return p;
}

TPairSolveOptions PairSolveOptionsOf(const TSolverSettings& s) {
  TPairSolveOptions p;
  p.Iterations = s.SORIterations;
  p.ZernikeOrder = s.ZernikeOrder;
  SetRemovedModes(p, RemovedModesOf(s));
  p.Autocollimation = s.Autocollimation;
  return p;
}
