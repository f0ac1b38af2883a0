// The robust disc edge: per angular sector around the pupil, the edge radius of
// each defocused disc, a smooth angular model of those radii, the sectors that
// depart from it, and the replacement of their part of the edge band of the
// curvature source by a smooth angular model of the regular sectors. Pure
// functions.
//
// Sector k of n covers the angles -pi + 2 pi k / n .. -pi + 2 pi (k+1) / n of
// atan2(y - cy, x - cx) (x right, y down).
#pragma once

#include <string>

#include "imaging/ImageTypes.h"

int EdgeSectorIndex(int x, int y, double cx, double cy, int sectorCount);
double EdgeSectorAngle(int index, int sectorCount);
// Least squares of c0 + sum_k (c(2k-1) cos k theta + c(2k) sin k theta) over the
// angles in use; false when singular.
bool FitAngularHarmonics(const TDoubleVector& theta, const TDoubleVector& values, const TBoolArray& use, int order,
                         TDoubleVector& coeffs);
double EvalAngularHarmonics(const TDoubleVector& coeffs, double theta);
// Edge radius per sector where the profile drops to half its plateau; NaN when
// none was found.
void SectorEdgeRadii(const TDoubleImage& img, const TByteMask& mask, double cx, double cy, double rOuter, double margin,
                     double background, double flux, int sectorCount, TDoubleVector& radii);
void FindIrregularEdgeSectors(const TDoubleImage& intra, const TDoubleImage& extra, const TByteMask& mask, double cx,
                              double cy, double rOuter, double margin, double backgroundIntra, double backgroundExtra,
                              double fluxIntra, double fluxExtra, int sectorCount, TBoolArray& irregular,
                              int& irregularCount, std::string& report);
void ReplaceIrregularEdgeBand(TDoubleImage& source, const TByteMask& mask, double cx, double cy, double rOuter,
                              double margin, int sectorCount, const TBoolArray& irregular, std::string& report);
