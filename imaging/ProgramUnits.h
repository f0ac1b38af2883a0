// The program's explicit start-up and shut-down sequence.
//
// Units never start or stop through static constructors or destructors: main and
// the test programs pass the units in dependency order to StartProgramUnits,
// and StopProgramUnits ends them in reverse order (worker pool last). Each
// library offers one TProgramUnit; later subsystems add theirs to the list.
#pragma once

#include <vector>

struct TProgramUnit {
  const char* name;
  void (*initialise)();  // may be null
  void (*finalise)();    // may be null
};

void StartProgramUnits(const std::vector<TProgramUnit>& units);
void StopProgramUnits();

// Subsystem 1: clock, display decimal separator; at the end the FFT plans and
// then the worker pool.
TProgramUnit ImagingUnit();
// Steps that later parts of subsystem 1 hook into the imaging unit's end, run
// before the worker pool stops (for example destroying FFT plans).
void AddImagingFinaliseStep(void (*step)());
