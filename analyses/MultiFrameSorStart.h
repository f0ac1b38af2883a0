// The SOR start of the multi-plane joint fit: one INTRA/EXTRA pair of the fit's
// planes solved by the multi-frame analysis with the SOR model. The diffraction
// layer cannot call up into the analyses: whoever starts a joint fit from this
// layer or above hands SolveSorStartPair in with the fit's options
// (TDiffractionOptions::SorStart, or the pair analysis's JointFitSorStart).
#pragma once

#include "diffraction/DiffractionData.h"
#include "roddier/RoddierTypes.h"

// The pair as two frames (INTRA first, defocus |z| each) through the
// multi-frame analysis on the SOR road only, with no SOR start of its own (so
// it cannot reach another joint fit); True when its first pair is accepted.
bool SolveSorStartPair(const TMeasurementPlane& intra, const TMeasurementPlane& extra,
                       const TInstrumentParams& instrument, double obstruction, int order, TWavefrontResult& combined);
