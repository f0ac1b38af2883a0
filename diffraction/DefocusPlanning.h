// How far from focus to take the images for a telescope, a camera and an
// evaluation method: from the defocus W020 (peak-to-valley defocus wavefront in
// waves) the one-sided focus offset, the disc on the detector, the Fresnel blur
// of its edge, the attenuation of the highest Zernike order, a suggested W020,
// whether the method's FFT grid fits, and graded recommendations.
//
// Physical model: one-sided defocus dz = 8 N^2 lambda W020, disc diameter dz / N,
// edge blur 1 / sqrt(2 W020) of the disc radius, attenuation F_n = n^2 / (32 W020).
// Pure functions; the unit keeps no state.
#pragma once

#include <string>
#include <vector>

#include "diffraction/DiffractionPropagation.h"

enum class TDefocusMethod : int { dfmSOR = 0, dfmDM = 1, dfmMultiPlane = 2 };

extern const char* const DefocusMethodNames[3];

struct TDefocusPlanInput {
  TDefocusMethod Method = TDefocusMethod::dfmSOR;
  double ApertureMm = 0.0;
  double FocalLengthMm = 0.0;
  double PixelSizeUm = 0.0;
  double Binning = 0.0;
  double WavelengthNm = 0.0;
  double W020Waves = 0.0;      // of the INTRA/EXTRA images (multi-plane: the outer planes)
  int ZernikeOrder = 0;        // kMinZernikeOrder..kMaxZernikeOrder
  double NearW020Waves = 0.0;  // multi-plane only: the planes near focus; 0 = none
  int ImageSizePx = 0;         // side of the analysed images; 0 = derived from the disc
};

struct TDefocusPlan {
  double FNumber = 0.0;
  double EffectivePixelUm = 0.0;
  double LambdaNUm = 0.0;
  double PixelPerLambdaN = 0.0;
  double OneSidedDefocusMm = 0.0;
  double TotalTravelMm = 0.0;
  double DiscDiameterPx = 0.0;
  double EdgeBlurFraction = 0.0;
  double EdgeBlurPx = 0.0;
  double AttenuationF = 0.0;
  double AttenuationFactor = 0.0;
  double W020ForOrder = 0.0;
  double SuggestedW020 = 0.0;
  double NearDefocusMm = 0.0;
  double NearDiscPx = 0.0;
  int ImageSizePx = 0;
  int DmGridSize = 0;  // 0 when none or when it does not fit
  std::string GridNote;
  std::vector<std::string> Messages;
  int Severity = 0;  // 0 information, 1 note, 2 warning
};

// False with ErrorText when the input is invalid (the plan then holds zeros);
// true otherwise, also when warnings were given. Raises nothing.
bool PlanDefocus(const TDefocusPlanInput& input, TDefocusPlan& plan, std::string& errorText);

// The planes of a multi-plane measurement as the planning describes them for
// Plan (made by PlanDefocus from Input): -dz, (-near,) focus, (+near,) +dz, square
// detectors of the input's image side, or of the disc with its margins (at least
// 33 px), at the effective pixel pitch, centred. The grid note is the
// propagation plan of exactly these planes.
TPlaneGeometryArray MultiPlanePlanningPlanes(const TDefocusPlanInput& input, const TDefocusPlan& plan);
