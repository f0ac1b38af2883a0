// The four views of a wavefront result (the map kinds), which show how much of
// the dense map the fitted Zernike modes explain, their RMS and PV inside the
// pupil, and the "Maps and metrics" block of the result text that compares
// them. Main thread only; no state.
#pragma once

#include <string>

#include "imaging/ImageTypes.h"
#include "roddier/RoddierTypes.h"

// The order is that of the main window's map-kind selector.
enum class TMapKind : int { mkRawDense = 0, mkRawMinusRemoved = 1, mkModal = 2, mkResidual = 3 };

std::string MapKindName(TMapKind kind);
// The largest N of the coefficients; -1 without coefficients.
int MaxZernikeOrder(const TWavefrontResult& result);
// Names of the modes out of use, joined by ", "; "none" when every mode is used.
std::string RemovedModesText(const TWavefrontResult& result);
// The map of a kind, RawMap's size, 0 outside the mask. False with the reason
// in errorText (and an empty map) when it cannot be built.
bool BuildMapOfKind(const TWavefrontResult& result, TMapKind kind, TDoubleImage& map, std::string& errorText);
// Population RMS about the mean and PV over the finite samples inside the mask.
bool MaskedRmsPv(const TDoubleImage& map, const TByteMask& mask, double& rms, double& pv);
// The "Maps and metrics" block; every line begins with the prefix and ends with
// CR LF, as every block of the result text.
void AppendMapsAndMetrics(std::string& text, const TWavefrontResult& result, TMapKind shownKind,
                          const std::string& label, const std::string& prefix);
