/*
 * Supplies the pair pipeline's start-up and shut-down steps: the first hands three environment
 * strings to the SOR settings, the second empties the Zernike basis cache.
 */
#include "roddier/RoddierUnits.h"

#include "imaging/EnvSettings.h"
#include "roddier/RoddierCurvature.h"
#include "roddier/RoddierSor.h"
#include "roddier/RoddierZernike.h"

namespace {

void InitialiseRoddier() {
  // The pair pipeline's environment switches, read once at start.
  ApplySorEdgeEnvironment(EnvString("RODDIER_SOR_EDGE"), EnvString("RODDIER_SOR_EDGE_INNER"));
  ApplySorOmegaSetting(EnvString("RODDIER_SOR_OMEGA"));
}

void FinaliseRoddier() { ClearZernikeBasisCache(); }

}  // namespace

TProgramUnit RoddierUnit() { return {"roddier", InitialiseRoddier, FinaliseRoddier}; }
