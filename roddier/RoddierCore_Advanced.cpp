/*
 * Resets the options and settings records to their member defaults, and converts settings into
 * pipeline options behind a range check that throws at the first bad value.
 */
#include "roddier/RoddierCore_Advanced.h"

#include <cmath>

#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"

void DefaultAdvancedOptions(TAdvancedOptions& options) { options = TAdvancedOptions{}; }

void DefaultSolverSettings(TSolverSettings& settings) { settings = TSolverSettings{}; }

void CheckSolverSettings(const TSolverSettings& s) {
  if (s.SORIterations < 100 || s.SORIterations > 50000) throw EKelvoError("SOR iterations must be 100 through 50000.");
  if (!IsOfferedZernikeOrder(s.ZernikeOrder))
    throw EKelvoError(Fmt("Zernike order must be %d through %d.", kMinZernikeOrder, kMaxZernikeOrder));
  if (s.DefocusSign != -1 && s.DefocusSign != 1) throw EKelvoError("Defocus sign must be +1 or -1.");
  // With UseDM off the search fields go unchecked, yet SolverSettingsToOptions still copies them,
  // so their ranges hold in the options only when UseDM was on.
  if (!s.UseDM) return;
  const std::string dm = CheckDmSearchOptions(s.DMPasses, s.InitialStepNm, s.MinStepNm, s.GridSize);
  if (!dm.empty()) throw EKelvoError(dm);
}

void SolverSettingsToOptions(TAdvancedOptions& options, const TSolverSettings& s) {
  CheckSolverSettings(s);
  // Filled locally and assigned last, so a throw at any step before that leaves the caller's
  // record as it was.
  TAdvancedOptions o;
  DefaultAdvancedOptions(o);
  SetPairSolveOptions(o, PairSolveOptionsOf(s));
  o.InitialStepNm = s.InitialStepNm;
  o.MinStepNm = s.MinStepNm;
  o.GridSize = s.GridSize;
  o.DefocusSign = s.DefocusSign;
  o.GridProfile = s.GridProfile;
  o.Optimizer = s.Optimizer;
  o.MaxPasses = s.DMPasses;
  o.PairKernel = s.Kernel;
  o.IncludeDefocus = false;
  options = o;
}
