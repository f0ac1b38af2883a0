// Registration of the EXTRA image of a pair on the INTRA image by correlating the
// gradient magnitudes of the two discs, and the simple edge-circle fit of a
// defocused disc that the registration and the disc-diameter estimate use.
// All functions are stateless and may run on any thread; failures of the
// registration are exceptions with a full sentence.
#pragma once

#include "imaging/ImageTypes.h"

struct TRegistrationResult {
  TDoubleImage IntraCrop;  // square, odd side 2R + 1, centred on the INTRA disc
  TDoubleImage ExtraCrop;  // same size, sampled from EXTRA moved by the shift
  // INTRA content at (x, y) corresponds to EXTRA content at (x - ShiftX, y - ShiftY).
  double ShiftX = 0;
  double ShiftY = 0;
  double Correlation = 0;  // normalised cross-correlation of the gradient images
  // Disc centres in the coordinates of the common working crops.
  double IntraCentreX = 0;
  double IntraCentreY = 0;
  double ExtraCentreX = 0;
  double ExtraCentreY = 0;
  double IntraRadiusPx = 0;
  // Distance between the INTRA centre and the EXTRA centre moved by the shift.
  double CentreMismatchPx = 0;
};

struct TDiscCircleFit {
  double CentreX = 0;
  double CentreY = 0;
  double RadiusPx = 0;
  double DiameterPx = 0;
  double EdgeRmsPx = 0;
  double DiameterSigmaPx = 0;  // 2 * EdgeRmsPx / sqrt(EdgePointCount)
  int EdgePointCount = 0;
};

// MarginPx below 2 counts as 2. Raises on bad input and when no common crop of
// at least 16 px remains.
void RegisterByGradientCorrelation(TRegistrationResult& result, const TDoubleImage& intra, const TDoubleImage& extra,
                                   int maxShiftPx, int subPixelRadius, double subPixelStep, int marginPx);

// Edge circle from the last crossing of an 18 % level along 96 rays. False when
// no disc of more than 4 px radius lies clear of the border.
bool FindDiscEdgeCircle(const TDoubleImage& image, double& centreX, double& centreY, double& radiusPx,
                        double& edgeRmsPx, int& edgePointCount);
bool FitDiscCircle(const TDoubleImage& image, TDiscCircleFit& fit);
bool FindDiscCentre(const TDoubleImage& image, double& centreX, double& centreY, double& radiusPx);

// Bilinear interpolation at (x, y), x the column. False (value untouched) unless
// the whole 2 x 2 neighbourhood lies inside the image; NaN positions fail too.
bool TryBilinearSample(const TDoubleImage& image, double x, double y, double& value);

// Normalised correlation of Reference with Moving sampled at (x - dx, y - dy)
// over the interior of Reference (margin at least 2), each with its mean
// removed; -1 when the interior is empty or either image is flat there.
double ShiftedCorrelation(const TDoubleImage& reference, const TDoubleImage& moving, double dx, double dy, int margin);
