// The instrument and the geometry of a pair: focal ratio, effective pixel,
// defocus in mm, nm and waves, and the map scale that turns the solution of the
// intensity-transport equation into nanometres of wavefront; the checks of the
// instrument and the texts shown with a result. Pure functions.
#pragma once

#include <string>

#include "roddier/RoddierTypes.h"

// Stops at the first failing field; true when ErrorText stays empty.
bool ValidateInstrument(const TInstrumentParams& instrument, std::string& errorText);
// The values a real instrument can have: aperture 1 to 10 000 mm, focal
// length 10 to 200 000 mm, pixel 0.5 to 100 um, binning 1 to 16, wavelength
// 200 to 2000 nm, defocus 0 (derived from the disc) or 0.01 to 100 mm. A value
// outside gives a sentence naming the field, its range and the value, instead
// of a result that looks valid and means nothing. Stops at the first field.
bool CheckInstrumentRanges(const TInstrumentParams& instrument, std::string& errorText);
// An artificial star must stand farther away than the focal length (at or
// inside it the beam does not converge); "" when DistanceM is fine.
std::string ArtificialStarDistanceError(double distanceM, double focalLengthMm);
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
