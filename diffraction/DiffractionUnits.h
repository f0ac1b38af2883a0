// The diffraction subsystem's place in the start-up sequence: reads
// RODDIER_MP_GPU and the pair DM fit's switches once at start and releases the
// cached GPU context at the end. Start after the compute unit.
#pragma once

#include "imaging/ProgramUnits.h"

TProgramUnit DiffractionUnit();
