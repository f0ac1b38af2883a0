// The diffraction subsystem's place in the start-up sequence: reads
// RODDIER_MP_GPU once at start. Start after the compute unit.
#pragma once

#include "imaging/ProgramUnits.h"

TProgramUnit DiffractionUnit();
