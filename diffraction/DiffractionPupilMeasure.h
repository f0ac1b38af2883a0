// What the defocused discs themselves tell about the instrument before the
// joint fit: whether the plane positions give discs of the measured size, the
// central obstruction from the shadows, the offset of that shadow and the
// shape of the pupil edge. Each measurement compares the data discs with model
// discs simulated by the diffraction model, so the bias of the edge detection
// under diffraction cancels.
//
// Angles: image axes (x = column, y = row) for rays in an image; pupil
// (focal-plane) axes for results, planes beyond focus point-inverted.
#pragma once

#include <string>
#include <vector>

#include "diffraction/DiffractionChecks.h"
#include "diffraction/DiffractionData.h"
#include "diffraction/DiffractionPropagation.h"
#include "imaging/ImageTypes.h"
#include "roddier/RoddierDiscMeasure.h"

// ---- Shared steps ---------------------------------------------------------

// The enabled planes in array order (Indices) with their geometries; a plane
// without a finite centre gets the rough star centre of its image when one is
// found. Images (when not null) receives the planes' images in the same order.
void DiscPlaneGeometries(const TMeasurementPlaneArray& planes, TIntArray& indices, TPlaneGeometryArray& geometries,
                         std::vector<TDoubleImage>* images = nullptr);
// The propagation settings of the model discs, from the reconstruction options.
TPropagationOptions DiscPropagationOptions(const TDiffractionOptions& options);
// Geometric disc radius (pixels) of a plane: |z| D / (2 f) over the mean of the
// two pixel pitches (the geometry overload divides by the smaller one). NaN
// when the pitch or position is not a number.
double GeometricDiscRadiusPx(const TMeasurementPlane& plane, const TPupilModel& pupil);
// The smallest geometric disc radius that takes part in the disc measurements.
constexpr double kMinDiscRadiusPx = 20.0;
constexpr int kMinDiscEdgePoints = 120;
// True when the plane's disc is measured (valid, at least 120 edge points).
bool UsableDataDisc(const TDoubleImage& image, double obstruction, TDiscMeasurement& disc);
// The OPD (nm) of the fitted wavefront in RemeasureCoefficients on the pupil
// grid, zeros when there is none or its length does not match the order.
void RemeasureOpdMap(TDoubleImage& map, const TPupilModel& pupil, const TDiffractionOptions& options);

// ---- Plane positions against the discs ------------------------------------

// DiscScale 1 compares, 2 rescales the positions so the model discs match the
// data. The vectors have one entry per plane (NaN, NaN, 1 when not compared).
bool CheckPositionsAgainstDiscs(const TMeasurementPlaneArray& planes, const TPupilModel& pupil,
                                const TDiffractionOptions& options, TMeasurementPlaneArray& checkedPlanes,
                                TDoubleVector& dataRadiusPx, TDoubleVector& modelRadiusPx, TDoubleVector& discScale,
                                std::string& text, std::string& warning);

// ---- Central obstruction from the shadows -----------------------------------

// Bilinear value at (x column, y row); False outside the interpolable area.
bool BilinearValue(const TDoubleImage& image, double x, double y, double& value);
// The median of three bilinear samples at r - 0.5, r, r + 0.5 along the ray.
bool RaySample(const TDoubleImage& image, double centreX, double centreY, double cosTheta, double sinTheta, double r,
               double& value);
// 180 rays from the disc centre to the inner (shadow) edge; returns the number
// found, their radii and angles (radians, image axes) in the first entries.
int InnerEdgeRays(const TDoubleImage& image, const TDiscMeasurement& disc, TDoubleVector& radii, TDoubleVector& angles);
// Median inner-edge radius (px); NaN when fewer than 60 rays find it.
double ShadowRadiusPx(const TDoubleImage& image, const TDiscMeasurement& disc);
bool MeasureObstructionFromDiscs(const TMeasurementPlaneArray& planes, const TPupilModel& pupil,
                                 const TDiffractionOptions& options, double& obstruction, double& shadowRatio,
                                 std::string& text, std::string& warning);

// ---- Obstruction offset ---------------------------------------------------

// Offset of the shadow centre from the disc centre in disc radii, image axes.
bool ShadowCentreOffset(const TDoubleImage& image, const TDiscMeasurement& disc, double& dx, double& dy);
// The offset common to the planes (intercept against 1/z) in pupil radii,
// pupil axes; True only with planes on both sides of the focus.
bool ObstructionOffsetFromPlanes(const TPlaneGeometryArray& geometries, const std::vector<TDoubleImage>& images,
                                 double obstruction, double& offsetX, double& offsetY, int& discCount);
void MeasureObstructionOffset(const TMeasurementPlaneArray& planes, const TPupilModel& pupil,
                              const TDiffractionOptions& options, TPupilModel& newPupil, std::string& text,
                              std::string& warning);

// ---- Pupil edge shape -----------------------------------------------------

// Six values (c2, s2, c3, s3, c4, s4) of the edge radius over its mean, pupil axes.
bool EdgeHarmonicsOfDisc(const TDoubleImage& image, const TDiscMeasurement& disc, const TPlaneGeometry& geometry,
                         const TDoubleVector& excludedAngles, TDoubleVector& harmonics);
bool EdgeHarmonicsVsPosition(const TPlaneGeometryArray& geometries, const std::vector<TDoubleImage>& images,
                             double obstruction, const TDoubleVector& excludedAngles, TDoubleVector& harmonics,
                             int& discCount);
// "m = 2 2.00 % at 0 deg, m = 3 ..." : amplitude and direction of the first maximum.
std::string FormatEdgeHarmonics(const TDoubleVector& harmonics);
bool MeasurePupilEdgeShape(const TMeasurementPlaneArray& planes, const TPupilModel& pupil,
                           const TDiffractionOptions& options, TDoubleVector& harmonics, std::string& text,
                           std::string& warning);

// ---- The three pupil measurements in order ----------------------------------

struct TDiscPupilMeasurement {
  double MeasuredObstruction = 0.0;
  double ShadowRatio = 0.0;
  std::string ObstructionText;
  std::string ObstructionWarning;
  TDoubleVector EdgeHarmonics;
  std::string EdgeShapeText;
  std::string EdgeShapeWarning;
  std::string OffsetText;
  std::string OffsetWarning;
};

// Obstruction, then edge shape, then obstruction offset; WorkingPupil receives
// the pupil model for the fit. A measurement that raises (other than a stop
// request) reads "not measured (<message>)" and leaves the pupil as it was.
void MeasurePupilFromDiscs(const TMeasurementPlaneArray& planes, const TPupilModel& pupil,
                           const TDiffractionOptions& options, TPupilModel& workingPupil,
                           TDiscPupilMeasurement& measured);
