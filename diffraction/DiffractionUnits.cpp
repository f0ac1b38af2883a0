#include "diffraction/DiffractionUnits.h"

#include "diffraction/DiffractionPropagation.h"
#include "diffraction/RoddierDm.h"
#include "imaging/EnvSettings.h"

namespace {

void InitialiseDiffraction() {
  // The pair DM fit's environment switches, read once at start.
  ApplyDmEnvironment(EnvString("RODDIER_DM_PIXEL_SUBSAMPLES"), EnvString("RODDIER_SOR_FORWARD"),
                     EnvString("RODDIER_SOR_FORWARD_FORCE"), EnvString("RODDIER_SOR_FORWARD_BLUR"),
                     EnvString("RODDIER_DM_GRID"));
  ReadDiffractionGpuSetting();
}

void FinaliseDiffraction() {
  // The cached GPU context goes while the solver library is still loaded.
  ReleaseCachedDmContext();
}

}  // namespace

TProgramUnit DiffractionUnit() { return {"diffraction", InitialiseDiffraction, FinaliseDiffraction}; }
