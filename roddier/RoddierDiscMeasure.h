// Robust measurement of one defocused star disc (an annulus with a central
// obstruction): background and noise from the border, the plateau inside the
// disc, the half-height edge along 180 rays with a clipped circle fit in two
// passes, the flux centroid and the equivalent diameter. Stateless; safe on any
// thread.
#pragma once

#include <string>

#include "imaging/ImageTypes.h"

struct TDiscMeasurement {
  bool Valid = false;
  double CentreX = 0;  // centre of the fitted edge circle (x = column, y = row)
  double CentreY = 0;
  double CentroidX = 0;  // flux-weighted centroid
  double CentroidY = 0;
  double RadiusPx = 0;
  double DiameterPx = 0;
  double EquivalentDiameterPx = 0;  // annulus of the area at or above the edge level
  double DiameterSigmaPx = 0;       // 2 * EdgeRmsPx / sqrt(EdgePointCount)
  double CentreSigmaPx = 0;         // EdgeRmsPx * sqrt(2 / EdgePointCount)
  double CentroidSigmaPx = 0;       // from the background noise
  double EdgeRmsPx = 0;
  int EdgePointCount = 0;
  int ClippedCount = 0;  // failed rays of the last pass plus points clipped by its fit
  double Background = 0;
  double Noise = 0;  // 1.4826 * median absolute deviation of the border
  double Plateau = 0;
  double Threshold = 0;  // half-way from Background to Plateau
  std::string FailReason;
};

// Obstruction: ratio of diameters, clamped to 0..0.9. On failure returns False
// with FailReason set; the fields found before the failing step keep their values.
bool MeasureDisc(const TDoubleImage& image, double obstruction, TDiscMeasurement& disc);

// The disc diameter from MeasureDisc, else from the edge-circle fit, else 0.
double EstimateDiscDiameter(const TDoubleImage& image, double obstruction, double& sigmaPx, bool& fromMeasurement);

// Mean of both estimates when both are positive, else the larger one.
double MeanDiscDiameter(const TDoubleImage& intra, const TDoubleImage& extra, double& intraDiameterPx,
                        double& extraDiameterPx, double obstruction);
