// The solver settings as the windows collect them, the options record of the
// pipeline, their defaults, the checks of the settings and the conversion of
// settings into options. The records themselves are in RoddierTypes.h.
#pragma once

#include "roddier/RoddierTypes.h"

void DefaultAdvancedOptions(TAdvancedOptions& options);
void DefaultSolverSettings(TSolverSettings& settings);
// Raises the sentence of the first failed check.
void CheckSolverSettings(const TSolverSettings& settings);
// Checks the settings first (their failure passes to the caller, Options
// unchanged), then fills Options from the defaults and the settings.
void SolverSettingsToOptions(TAdvancedOptions& options, const TSolverSettings& settings);
// The pair-solve record of either is PairSolveOptionsOf (RoddierSolveOptions.h);
// the settings leave the relaxation at its default.
