// The reliability grade's inputs and the one-line warnings of a shown result,
// from the shown-result record and the texts of what it was made from. The
// main window and a job without a window grade and warn through these, so
// both say the same of the same result.
#pragma once

#include <string>

#include "app/ShownResult.h"
#include "roddier/MeasurementReliability.h"
#include "roddier/RoddierTypes.h"

// The texts the grade and the warnings take besides the shown result itself.
struct TResultWarningSources {
  // What the job found in its output folder from an earlier job.
  std::string JobStartNote;
  // Pair results: FITS header warnings, the set's unreadable values, an
  // unusable pair, a pair warning (clipped disc), the calculation's warning.
  std::string FitsWarnings, SetValueWarnings, PairInputUnusable, PairInputWarning, ResultWarning;
  // The other analyses: the set's sections that make it unusable or suspect.
  std::string SetInputUnusable, SetSectionWarnings;
  TPairGeometry Geometry;
  // The filtered RMS of the shown map (the multi-frame grade's RMS).
  double ResultFilteredRmsNm = 0;
};

// The grade's inputs of the shown result (an empty analysis: only the mode).
void ShownReliabilityInput(const TShownResult& shown, const TResultWarningSources& sources,
                           TRoddierReliabilityInput& input);
// The result's warnings, one line (" | " between parts).
std::string ShownResultWarnings(const TShownResult& shown, const TResultWarningSources& sources);
