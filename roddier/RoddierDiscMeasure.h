// Robust measurement of one defocused star disc (an annulus with a central
// obstruction): background and noise from the border, the plateau inside the
// disc, the half-height edge along 180 rays with a clipped circle fit in two
// passes, the flux centroid and the equivalent diameter. Stateless; safe on any
// thread.
#pragma once

#include <string>

#include "imaging/ImageTypes.h"
#include "roddier/RoddierTypes.h"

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

// What the diffraction at a disc's edge depends on: the wavelength, the focal
// ratio of the beam and the pixel pitch on the detector (binning included).
// The defocus is not needed: it follows from the disc itself.
struct TDiscOptics {
  double WavelengthNm = 0;
  double FocalRatio = 0;
  double PixelUm = 0;
  bool Usable() const;
};

// The disc optics of an instrument, for an image magnified by Scale (its
// pixels then are the camera's divided by Scale); a binning of 0 counts as 1.
TDiscOptics DiscOpticsOf(const TInstrumentParams& instrument, double scale = 1);

// The half-height edge of a defocused disc lies inside its geometric edge:
// Fresnel diffraction at the pupil's rim leaves a quarter of the plateau at
// the geometric edge and half of it about a quarter of a Fresnel scale
// sqrt(lambda dz) further in. FresnelScalePx is that scale in pixels; the
// pixel's own integration is part of the profile. Returns the distance in px
// (>= 0) from the half-height crossing out to the geometric edge.
double FresnelEdgeOffsetPx(double fresnelScalePx);
// The geometric (ray-optics) diameter of a disc whose half-height edge circle
// has the given diameter, its Fresnel scale taken from its own size
// (dz = focal ratio x diameter). The half-height diameter when the optics are
// not usable.
double GeometricDiscDiameter(double halfHeightDiameterPx, const TDiscOptics& optics);

// The disc diameter from MeasureDisc, else from the edge-circle fit, else 0:
// the geometric edge when the optics are usable, else the half-height edge.
double EstimateDiscDiameter(const TDoubleImage& image, double obstruction, double& sigmaPx, bool& fromMeasurement,
                            const TDiscOptics& optics = {});

// Mean of both estimates when both are positive, else the larger one.
double MeanDiscDiameter(const TDoubleImage& intra, const TDoubleImage& extra, double& intraDiameterPx,
                        double& extraDiameterPx, double obstruction, const TDiscOptics& optics = {});

// The defocus entered and the discs check each other. Empty when they agree
// within max(2 %, 0.75 px); otherwise a warning naming both diameters, and
// Severe when they differ by more than 15 % (the map scale, which follows the
// defocus, is then wrong by as much).
std::string DiscDefocusMismatch(double measuredDiameterPx, double expectedDiameterPx, bool& severe);
