// What a multi-plane result shows besides its map, the same for the main
// window that takes it over and for a job without a window: the report's
// summary and input lines and the geometry the info line, the report and the
// export name.
#pragma once

#include <string>
#include <vector>

#include "analyses/DiffractionTask.h"
#include "diffraction/DiffractionResults.h"
#include "roddier/RoddierTypes.h"

struct TMultiPlaneShownLines {
  std::string Summary;
  std::vector<std::string> Inputs, InputsShort;
};
TMultiPlaneShownLines MultiPlaneShownLines(const TDiffractionTaskData& task);

// The pair geometry of the fit's task, taken at its plane farthest from
// focus (FieldDefocusMm when no plane has a position), with the disc measured
// in the data there.
TPairGeometry MultiPlaneShownGeometry(const TDiffractionTaskData& task, const TDiffractionDiagnostics& diagnostics,
                                      double fieldDefocusMm);
