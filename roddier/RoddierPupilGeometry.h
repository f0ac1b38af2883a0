// Pupil mapping of a raw INTRA/EXTRA pair into two centred, equally sized and
// optionally rescaled images (the input of the curvature signal), with the
// registration options and method names. Stateless; safe on any thread.
#pragma once

#include <string>

#include "imaging/ImageTypes.h"
#include "roddier/RoddierCropSurround.h"
#include "roddier/RoddierDiscMeasure.h"
#include "roddier/RoddierRegistration.h"
#include "roddier/RoddierTypes.h"

enum class TRegistrationMethod { rmDiscCentroid, rmDiscEdge, rmGradientCorrelation };

struct TRegistrationOptions {
  TRegistrationMethod Method = TRegistrationMethod::rmDiscCentroid;
  bool Enabled = true;           // off: both images are cut about one common centre
  double PupilScaleIntra = 1.0;  // magnification of INTRA (<= 0 counts as 1)
  double PupilScaleExtra = 1.0;
  int MaxShiftPx = 40;  // search range of the correlation; offset warning limit of the disc methods (0 = none)
  int SubPixelRadius = 1;
  double SubPixelStep = 0.05;
  double Obstruction = 0;
  // On: the disc methods cut only the disc and the margins the wavefront steps
  // read around it (see DiscCropSide) instead of the largest square the frame
  // allows, so that the work after the registration follows the star, not the
  // frame. Off keeps the largest square.
  bool CropToDisc = false;
};

// Side of the square that holds a disc of the given diameter (in output
// pixels) with everything the wavefront steps read around it: a disc entered up
// to twice the measured size still fits the mask check; the background annulus
// beyond 1.15 radii (caustics median, clipped background) keeps a radius of
// pixels; the edge fold and the robust edge windows reach a margin past the rim
// (at least 10 px or 15 % of the radius, or the fold margin when one is set).
// Even, so that the square is the centre of the largest one.
int DiscCropSide(double discDiameterPx, double foldMarginPx);

struct TPupilMappingResult {
  TDoubleImage IntraImage;  // pupil centre at ((size - 1) / 2, (size - 1) / 2)
  TDoubleImage ExtraImage;
  TRegistrationMethod Method = TRegistrationMethod::rmDiscCentroid;
  bool Registered = false;
  TDiscMeasurement IntraDisc;
  TDiscMeasurement ExtraDisc;
  // Raw-image pixels for the disc methods, working-crop pixels for the correlation.
  double IntraCentreX = 0;
  double IntraCentreY = 0;
  double ExtraCentreX = 0;
  double ExtraCentreY = 0;
  double OffsetX = 0;  // INTRA centre minus EXTRA centre
  double OffsetY = 0;
  double Correlation = 0;
  double DiscCentreDistance = 0;
  double PupilScaleIntra = 1;
  double PupilScaleExtra = 1;
  TRegistrationResult Registration;
  // With CropToDisc, the largest squares the frames allow about the two
  // centres (Side 0 when the crop is that square). They point at the frames
  // given to the mapping: valid only while those live.
  TCropSurround IntraSurround;
  TCropSurround ExtraSurround;
  // The same squares cut about the centres rounded to whole pixels: exact
  // copies of the frames' pixels, for the diffraction model, which places each
  // disc itself by its tilts. An interpolated shift filters each frame by its
  // own fraction of a pixel, and the interpolation's phase error reads there
  // as coma and trefoil of up to 1 nm. Empty where the mapping rescales a
  // pupil or registers by correlation (the crops then are those images).
  TDoubleImage IntraWholePixel;
  TDoubleImage ExtraWholePixel;
  std::string Warnings;  // joined with "; "
};

// The whole-pixel crops where the mapping made them, else its images.
const TDoubleImage& WholePixelIntra(const TPupilMappingResult& mapping);
const TDoubleImage& WholePixelExtra(const TPupilMappingResult& mapping);

void DefaultRegistrationOptions(TRegistrationOptions& options);
std::string RegistrationMethodName(TRegistrationMethod method);

// Raises with the sentence of the failing step; nothing of Result is usable then.
void MapPupils(TPupilMappingResult& result, const TDoubleImage& intra, const TDoubleImage& extra,
               const TRegistrationOptions& options);

// The spherical aberration W040 in nm at the pupil edge that a point source at
// a finite distance (in metres) adds: D^4 / (128 f^2 L); 0 unless L, D and f
// are all positive.
double ArtificialStarSphericalNm(const TInstrumentParams& instrument, double sourceDistanceM);
// Removes W040 (d / rho0)^4 from the raw map of a finished result (rho0 =
// PupilRadiusPx, else the largest mask distance from the crop centre) and
// refits the Zernike modes with the result's own order and removed modes.
// Returns the term removed in nm, 0 when nothing was done. On an exception the
// result is left as it was.
double ApplyArtificialStarCorrection(TWavefrontResult& result, const TInstrumentParams& instrument,
                                     double sourceDistanceM, double pupilRadiusPx);

// Building blocks of the mapping, also used by its tests.
// Keys' cubic convolution kernel with a = -0.5.
double CubicKernel(double t);
// Bicubic interpolation with indices clamped to the image.
double SampleBicubic(const TDoubleImage& image, double x, double y);
// Size x Size image of the input about (CX, CY) magnified by Scale; with
// ConserveFlux the values are divided by Scale^2. Raises "Invalid resampling
// parameters." for Scale <= 0 or Size < 8.
void ResampleCentred(TDoubleImage& output, const TDoubleImage& image, double cx, double cy, double scale, int size,
                     bool conserveFlux);
// Normalised correlation of the smoothed gradient magnitudes of two images.
double EdgeCorrelation(const TDoubleImage& a, const TDoubleImage& b);
