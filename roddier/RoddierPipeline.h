// The single-pair SOR reconstruction and the operations that adjust a result:
// new mode-removal choices without solving again, and the halving of a
// double-pass measurement.
#pragma once

#include <string>

#include "imaging/ImageTypes.h"
#include "roddier/RoddierCropSurround.h"
#include "roddier/RoddierSolveOptions.h"
#include "roddier/RoddierSor.h"
#include "roddier/RoddierTypes.h"

// What one pair solve did besides its result.
struct TRoddierPairRunInfo {
  TSorSolveInfo Sor;
  std::string EdgeReport;  // empty for the legacy source
};

// Options check, pair check, curvature source of the current edge mode, SOR,
// Zernike fit and the optional halving. An exception leaves Result partly
// filled; callers discard it. The process-wide SOR record and edge report
// describe this solve afterwards; Info, when given, receives the same.
void SolveRoddierPair(TWavefrontResult& result, const TDoubleImage& intra, const TDoubleImage& extra,
                      const TByteMask& mask, double mapScaleNm, const TPairSolveOptions& options,
                      TRoddierPairRunInfo* info = nullptr, const TCropSurround* intraSurround = nullptr,
                      const TCropSurround* extraSurround = nullptr);
// New Use flags and the filtered map and figures rebuilt from the kept values.
void RefilterWavefront(TWavefrontResult& result, bool removeTilt, bool removeDefocus, bool removeComa,
                       bool removeAstigmatism, bool removeSpherical);
// Halves maps, values and figures of a double-pass result.
void ApplyAutocollimation(TWavefrontResult& result);
