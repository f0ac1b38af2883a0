// The wavefront file that the interferometry program DFTFringe reads (.wft):
// the map size, one value in waves per sample (bottom row first), the pupil and
// obstruction circles written as ellipses, and the mirror data. ASCII, CR LF
// line ends, '.' decimals. Main thread only.
#pragma once

#include <string>

#include "imaging/ImageTypes.h"
#include "roddier/RoddierTypes.h"

struct TDftFringeGeometry {
  double DiameterMm = 0;    // mirror or aperture diameter
  double RocMm = 0;         // radius of curvature
  double WavelengthNm = 0;  // the map values are divided by it
  double CentreX = 0;       // pupil centre, column
  double CentreY = 0;       // pupil centre, row
  double OuterRadiusPx = 0;
  double ObstructionCentreX = 0;
  double ObstructionCentreY = 0;
  double ObstructionRadiusPx = 0;  // 0 = no obstruction
  bool UseFilteredMap = false;     // export FilteredMap instead of RawMap
  bool Autocollimation = false;    // carried for the caller; no line depends on it
  bool WriteNullMarker = false;    // close with "Do Not use null1"
};

// Fixed notation with ten decimals and '.' ("555.0000000000").
std::string DftNumber(double x);

// The whole file text for the map and mask (map in nm); raises the sentence of
// the first failing check.
std::string DftFringeFileText(const TDoubleImage& map, const TByteMask& mask, const TDftFringeGeometry& geometry);
// Checks, then writes the text to a temporary file beside the target and
// replaces the target in one step: a failed write never leaves a partial file.
void WriteDftFringeMap(const std::string& fileName, const TDoubleImage& map, const TByteMask& mask,
                       const TDftFringeGeometry& geometry);

// The geometry of a result: mirror data from the instrument (ROC = twice the
// focal length), the pupil centred on the map, its radius the farthest pupil
// sample (the disc radius when the mask does not fit the map), the obstruction
// as a ratio of it; the three switches set.
void BuildDftFringeGeometry(TDftFringeGeometry& geometry, const TWavefrontResult& result,
                            const TInstrumentParams& instrument, const TPairGeometry& pairGeometry);
// Exports FilteredMap (UseFilteredMap) or RawMap of the result.
void WriteDftFringeFile(const std::string& fileName, const TWavefrontResult& result,
                        const TDftFringeGeometry& geometry);
