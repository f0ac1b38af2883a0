// Checks of an INTRA/EXTRA pair that the pair road cannot see in its own
// figures: a focus that was missed (the two discs of unequal size, so the
// planes were not at equal distances from the focus) and a pair whose files
// say they were loaded the wrong way round. Pure functions.
#pragma once

#include <string>

#include "imaging/FitsSimple.h"

// How far the larger of the INTRA and EXTRA disc diameters may exceed the
// smaller before the planes count as unequally defocused (a fraction).
inline constexpr double kDiscRatioTolerance = 0.1;

// Empty when the discs agree within the tolerance (or are not both measured);
// otherwise a warning naming both discs and, with a focal ratio and pixel
// size, the distance of each plane from the focus and the focus error they
// imply.
std::string DiscFocusOffsetWarning(double intraDiscPx, double extraDiscPx, double fNumber, double pixelUm,
                                   double tolerance = kDiscRatioTolerance);

// "INTRA" or "EXTRA" when the header's object or filter names one side as a
// word of its own (any case), else "": what the capture program wrote.
std::string FitsHeaderSide(const TFitsHeader& header);

// Empty unless a header names the other side (the INTRA file's header says
// EXTRA, or the EXTRA file's says INTRA) while the defocus sign is the usual
// +1: then every sign of the map would be flipped.
std::string SwappedPairHeaderWarning(const TFitsHeader& intra, const TFitsHeader& extra, int defocusSign);
