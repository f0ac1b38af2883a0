// The instrument and the geometry of a pair: focal ratio, effective pixel,
// defocus in mm, nm and waves, and the map scale that turns the solution of the
// intensity-transport equation into nanometres of wavefront; the checks of the
// instrument and the texts shown with a result. Pure functions.
#pragma once

#include <string>

#include "roddier/RoddierTypes.h"

// Stops at the first failing field; true when ErrorText stays empty.
bool ValidateInstrument(const TInstrumentParams& instrument, std::string& errorText);
// Builds the geometry of a pair. DefocusSign < 0 flips the sign of the map
// scale. False with the sentence in ErrorText on failure.
bool BuildPairGeometry(const TInstrumentParams& instrument, double discRadiusPx, double maskPixelCount,
                       double obstruction, int defocusSign, TPairGeometry& geometry, std::string& errorText);
// "f/8.000; pixel 3.760 um; disc 100.00 px; ..."
std::string GeometrySummary(const TPairGeometry& geometry);
// DefocusWaves / (8 F^2); NaN without a focal ratio.
double GeometryW020(const TPairGeometry& geometry);
// Warning texts (lower case, empty when nothing to warn).
std::string SmallDefocusWarning(const TPairGeometry& geometry);
std::string CausticsWarning(double intraRatio, double extraRatio);
