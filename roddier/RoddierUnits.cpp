#include "roddier/RoddierUnits.h"

#include "imaging/EnvSettings.h"
#include "roddier/RoddierCurvature.h"
#include "roddier/RoddierDm.h"
#include "roddier/RoddierSor.h"
#include "roddier/RoddierZernike.h"

namespace {

void InitialiseRoddier() {
  // The pair pipeline's environment switches, read once at start.
  ApplySorEdgeEnvironment(EnvString("RODDIER_SOR_EDGE"), EnvString("RODDIER_SOR_EDGE_INNER"));
  ApplySorOmegaSetting(EnvString("RODDIER_SOR_OMEGA"));
  ApplyDmEnvironment(EnvString("RODDIER_DM_PIXEL_SUBSAMPLES"), EnvString("RODDIER_SOR_FORWARD"),
                     EnvString("RODDIER_SOR_FORWARD_FORCE"), EnvString("RODDIER_SOR_FORWARD_BLUR"));
}

void FinaliseRoddier() {
  // The cached GPU context goes while the solver library is still loaded.
  ReleaseCachedDmContext();
  ClearZernikeBasisCache();
}

}  // namespace

TProgramUnit RoddierUnit() { return {"roddier", InitialiseRoddier, FinaliseRoddier}; }
