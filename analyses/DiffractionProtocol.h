// The plain-text protocol of one finished multi-plane reconstruction: the task
// as entered, how the fit used the planes, every check the reconstruction
// reports, the per-plane table, the fitted Zernike terms and the map figures.
// Numbers formatted with a digit pattern use the display decimal separator;
// instrument figures are written as '.' texts. Every line ends with CR LF.
#pragma once

#include <string>

#include "analyses/DiffractionTask.h"
#include "diffraction/DiffractionResults.h"
#include "roddier/RoddierTypes.h"

void BuildDiffractionProtocol(std::string& text, const TDiffractionTaskData& task,
                              const TDiffractionDiagnostics& diagnostics, const TWavefrontResult& result,
                              const std::string& title);
