// A geometric Ronchi test of the measured optics: each pupil sample's ray is
// displaced in the grating plane by the local wavefront slope, and the
// grating's transmission there is the sample's brightness.
#pragma once

#include <string>

#include "imaging/ImageTypes.h"

struct TRonchiOptics {
  double ApertureMm = 200;
  double FocalLengthMm = 1000;
  double Obstruction = 0;     // range-checked only: the mask carries the obstruction
  double WavelengthNm = 555;  // carried; the geometric model does not use it
  int PassMode = 0;           // 1 = double pass
};

struct TRonchiGrating {
  double LinesPerMm = 10;
  double AngleDeg = 0;       // 0 = lines parallel to the picture's columns
  double DistanceMm = -2.5;  // signed distance from the focus; positive beyond it
  double OffsetMm = 0;
  int Profile = 0;         // 1 = sinusoidal, else square wave
  double EdgeBlur = 0.08;  // Gaussian edge blur in grating periods
};

TRonchiOptics DefaultRonchiOptics();
TRonchiGrating DefaultRonchiGrating();
double RonchiPassFactor(const TRonchiOptics& optics);
// The first failed check's sentence, "" when all pass (a NaN passes each check).
std::string CheckRonchiInput(const TRonchiOptics& optics, const TRonchiGrating& grating);
bool MaskExtent(const TByteMask& mask, double& cx, double& cy, double& radius);
// Wavefront slopes in nm per sample (central differences inside the mask,
// one-sided at its edge).
void MapSlopes(const TDoubleImage& map, const TByteMask& mask, TDoubleImage& slopeX, TDoubleImage& slopeY);
// The ray's position across the grating lines in mm; slopes in mm per mm.
double GratingCoordinate(const TRonchiOptics& optics, const TRonchiGrating& grating, double xMm, double yMm,
                         double slopeX, double slopeY);
double GratingTransmission(double phase, int profile, double edgeBlur);
bool ComputeRonchigramImage(const TRonchiOptics& optics, const TRonchiGrating& grating, const TDoubleImage& map,
                            const TByteMask& mask, double cx, double cy, double radiusPx, double background,
                            double gain, TDoubleImage& image, std::string& message);
bool SimulateRonchigram(const TRonchiOptics& optics, const TRonchiGrating& grating, const TDoubleImage& map,
                        const TByteMask& mask, TDoubleImage& image, std::string& message);
