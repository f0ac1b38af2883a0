// Checks of the fitted model against what the images show independently of
// the wavefront: the elongation of the defocused discs (common drift against
// astigmatism that changes sign across the focus), and the balanced variance
// images that weight planes by their disc size and level.
#pragma once

#include <string>

#include "diffraction/DiffractionData.h"
#include "diffraction/DiffractionMultiPlane.h"
#include "diffraction/DiffractionPropagation.h"
#include "diffraction/DiffractionResults.h"

// Sorts the first n values ascending in place.
void SortValues(TDoubleVector& values, int n);
// Gauss-Jordan with partial pivoting; False when a pivot is below MinPivot. The
// solution replaces b.
bool SolveLinearSystem(std::vector<TDoubleVector>& a, TDoubleVector& b, double minPivot = 1e-9);
// Geometric disc radius of a plane in pixels.
double GeometricDiscRadiusPx(const TPlaneGeometry& g, const TPupilModel& pupil);

// Elongation (e1, e2) of the bright disc of a prepared plane, its uncertainty
// from the even and odd pixel checkerboards, its radius; Cut is set when the
// disc touches the image border.
bool DiscMoments(const TPreparedPlane& plane, double& e1, double& e2, double& radius, double& sigma, bool& cut);

void CheckDiscShapes(const TMeasurementPlaneArray& planes, const TIntArray& fitPlanes,
                     const TPreparedPlaneArray& prepared, const TPlaneGeometryArray& geometries,
                     const TPupilModel& pupil, const TDiffractionOptions& options, const TIntArray& n,
                     const TIntArray& m, const TDoubleVector& coefficients, const TPlaneFitArray& fits,
                     double referenceAstigmatismNm, TDiffractionDiagnostics& diagnostics);

// Variance images uniform per plane, proportional to (disc radius x level)^2,
// with the planes' total background variance kept.
void BalancedPlaneWeights(TPreparedPlaneArray& planes, const TPlaneGeometryArray& geometries, const TPupilModel& pupil,
                          std::string& text);
