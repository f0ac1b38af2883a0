// The pair pipeline's place in the start-up sequence: reads its environment
// switches once at start.
#pragma once

#include "imaging/ProgramUnits.h"

TProgramUnit RoddierUnit();
