// The start-up step of the GPU bindings. It loads nothing: the solver library is
// looked for at the first question that needs it, the GPU FFT library at the first
// large transform in GPU-FFT mode. Their unloading is hooked into the imaging
// unit's end when they load (solver library before the FFT plans).
#pragma once

#include "imaging/ProgramUnits.h"

// Start after ImagingUnit.
TProgramUnit ComputeUnit();
