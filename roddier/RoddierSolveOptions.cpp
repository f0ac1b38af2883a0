/*
 * Checks solver settings before a calculation and answers with a sentence for the user, empty when
 * they are acceptable. The Check functions return that sentence; the two Require functions throw
 * it as EKelvoError.
 */
#include "roddier/RoddierSolveOptions.h"

#include <cmath>

#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"

std::string CheckZernikeFitOptions(const TPairSolveOptions& o) {
  if (o.ZernikeOrder < 0 || o.ZernikeOrder > kMaxFitZernikeOrder)
    return Fmt("The Zernike order of the fit must be 0 through %d.", kMaxFitZernikeOrder);
  return {};
}

std::string CheckPairSolveOptions(const TPairSolveOptions& o) {
  if (o.Iterations < 1 || o.Iterations > kMaxPairSorIterations)
    return Fmt("The SOR iteration count must be 1 through %d.", kMaxPairSorIterations);
  // SOR converges only for a factor strictly between 0 and 2.
  if (!std::isfinite(o.Relaxation) || o.Relaxation <= 0.0 || o.Relaxation >= 2.0)
    return "The SOR relaxation factor must be a number greater than 0 and less than 2.";
  // The fit's order is checked last, so a record with several bad fields reports the iterations
  // first, then the relaxation.
  return CheckZernikeFitOptions(o);
}

std::string CheckDmSearchOptions(int passes, double initialStepNm, double minStepNm, int gridSize) {
  if (passes < 1 || !std::isfinite(initialStepNm) || !std::isfinite(minStepNm) || initialStepNm <= 0 ||
      minStepNm <= 0 || initialStepNm < minStepNm)
    return "Advanced passes must be positive; steps must satisfy 0 < min <= initial.";
  // A power of two shares no bit with its predecessor: 64 & 63 is 0, but 48 & 47 is 32. Testing
  // gridSize > 0 first keeps the subtraction from overflowing at the lowest int.
  const bool powerOfTwo = gridSize > 0 && (gridSize & (gridSize - 1)) == 0;
  if (gridSize != 0 && (gridSize < 16 || gridSize > 4096 || !powerOfTwo))
    return Fmt("FFT grid must be 0 (automatic) or a power of two from 16 through %d.", 4096);
  return {};
}

void RequireZernikeFitOptions(const TPairSolveOptions& o) {
  const std::string msg = CheckZernikeFitOptions(o);
  if (!msg.empty()) throw EKelvoError(msg);
}

void RequirePairSolveOptions(const TPairSolveOptions& o) {
  const std::string msg = CheckPairSolveOptions(o);
  if (!msg.empty()) throw EKelvoError(msg);
}
