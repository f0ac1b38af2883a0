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
  return CheckZernikeFitOptions(o);
}

void RequireZernikeFitOptions(const TPairSolveOptions& o) {
  const std::string msg = CheckZernikeFitOptions(o);
  if (!msg.empty()) throw EKelvoError(msg);
}

void RequirePairSolveOptions(const TPairSolveOptions& o) {
  const std::string msg = CheckPairSolveOptions(o);
  if (!msg.empty()) throw EKelvoError(msg);
}
