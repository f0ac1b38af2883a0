// The SOR start of the multi-plane joint fit: one INTRA/EXTRA pair of the fit's
// planes solved by the multi-frame analysis with the SOR model. The diffraction
// layer cannot call up into the analyses, so this unit installs the solver there.
#pragma once

#include "diffraction/DiffractionData.h"
#include "imaging/ProgramUnits.h"
#include "roddier/RoddierTypes.h"

// The pair as two frames (INTRA first, defocus |z| each) through
// RunMultiFrameAnalysis with the SOR model; True when its first pair is accepted.
bool SolveSorStartPair(const TMeasurementPlane& intra, const TMeasurementPlane& extra,
                       const TInstrumentParams& instrument, double obstruction, int order,
                       TWavefrontResult& combined);
// Installs SolveSorStartPair as the SOR start of the joint fit (and removes it).
void InstallSorStartSolver();
void RemoveSorStartSolver();
// Start-up unit: installs the solver at start, removes it at the end. Start
// after the diffraction unit.
TProgramUnit SorStartUnit();
