// The chromatic analysis: one colour INTRA and one colour EXTRA frame are split
// into their blue, green and red planes; every channel gets its own disc
// measurement and its own wavefront reconstruction. The asymmetry of a
// channel's INTRA and EXTRA disc diameters gives the longitudinal position of
// its focus, reported relative to the green focus; from those positions and the
// channel wavefronts come the longitudinal-colour figures RC and RCMaxGreen and
// the polychromatic Strehl ratio at the green and at the best common focus.
//
// Records are plain values; no Qt, no window. Texts for people use the display
// decimal separator (Fmt). Focus positions are in um along the axis (positive =
// towards the EXTRA plane), defocus distances in mm, disc sizes and centres in
// pixels of the source colour frames.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "analyses/PairAnalysis.h"
#include "imaging/FitsSimple.h"
#include "imaging/ImageTypes.h"
#include "roddier/RoddierTypes.h"

enum TChromaticChannel : std::int32_t { ccBlue = 0, ccGreen = 1, ccRed = 2 };
constexpr int kChromaticChannelCount = 3;
constexpr std::array<TChromaticChannel, 3> kChromaticChannels = {ccBlue, ccGreen, ccRed};

// "Blue", "Green", "Red".
std::string ChromaticChannelName(TChromaticChannel channel);
// The B, G or R plane of a colour image.
const TDoubleImage& ChannelPlane(const TFitsRGBImage& image, TChromaticChannel channel);

struct TChromaticSettings {
  double ApertureMm = 0;
  double FocalLengthMm = 0;
  double PixelSizeUm = 0;  // physical pixel, without binning
  double Binning = 1.0;
  double ObstructionRatio = 0;  // linear ratio
  double ThresholdFraction = 0.15;
  std::array<double, 3> WavelengthNm = {486.1, 546.1, 656.3};
  std::array<double, 3> Weight = {0.25, 0.5, 0.25};
  TSolverSettings Solver;
};

struct TChromaticDisc {
  double DiameterPx = 0;
  double DiameterSigmaPx = 0;
  double CentreSigmaPx = 0;
  double EdgeRmsPx = 0;
  int EdgePointCount = 0;
  double ThresholdSensitivityPx = 0;
  double LowThreshold = 0;
  double HighThreshold = 0;
  double DiameterLowPx = 0;
  double DiameterHighPx = 0;
  bool ThresholdValid = false;
  double CentreX = 0, CentreY = 0;
  double Background = 0;
  double Noise = 0;
  double Peak = 0;
  double Flux = 0;
  double Snr = 0;
  bool Valid = false;
};

struct TChromaticChannelResult {
  double WavelengthNm = 0;
  double Weight = 0;
  TChromaticDisc IntraDisc, ExtraDisc;
  double FocusMidUm = 0;
  // The part of FocusMidUm that the disc diameters alone give, and the part
  // that the channel reconstruction's defocus term adds (see
  // ReconstructedFocusCorrectionUm).
  double FocusEdgeUm = 0;
  double FocusCorrectionUm = 0;
  double FocusRelGreenUm = 0;
  double FocusSigmaUm = 0;
  double FocusRelGreenSigmaUm = 0;
  double ThresholdSensitivityUm = 0;
  double HalfSeparationMm = 0;
  double HalfSeparationSigmaMm = 0;
  double HalfSeparationDeviationMm = 0;
  double AsymmetryRatio = 0;
  double CentreShiftX = 0, CentreShiftY = 0;
  double CentreShiftDeviationPx = 0;
  double CentreShiftTolerancePx = 0;
  double DefocusIntraMm = 0;
  double DefocusExtraMm = 0;
  // The channel's pupil radius on its crops; source pixels per crop pixel of
  // each plane (1 on the diffraction model's whole-pixel crops); the crops'
  // mean pixel.
  double CommonRadiusPx = 0;
  double ScaleIntra = 0, ScaleExtra = 0;
  double ReferencePixelUm = 0;
  double RmsNm = 0, PvNm = 0;
  double StrehlOwnFocus = 0;
  double StrehlBestCommon = 0;
  double Z40Nm = 0;
  TWavefrontResult Wavefront;
  TPairGeometry Geometry;
  bool Valid = false;
};

struct TChromaticResult {
  std::array<TChromaticChannelResult, 3> Channels;
  double FNumber = 0;
  double EffectivePixelUm = 0;
  double CommonRadiusPx = 0;  // the smallest channel pupil radius
  int GridSize = 0;           // the largest channel crop side
  TSolverSettings Solver;
  double ToleranceUm = 0;
  double RC = 0, RCSigma = 0, RCMaxGreen = 0, RCMaxGreenSigma = 0;
  TChromaticChannel DominantChannel = ccBlue;
  bool NotResolved = false;
  double RCThresholdSensitivity = 0, RCMaxGreenThresholdSensitivity = 0;
  bool ThresholdSensitivityValid = false;
  double ReferenceHalfSeparationMm = 0, HalfSeparationSpreadMm = 0, HalfSeparationToleranceMm = 0;
  bool HalfSeparationConsistent = false;
  std::string FastProfileChannels;
  bool CentreShiftConsistent = false;
  std::vector<std::string> Notes;
  double FocalSpanUm = 0;
  double BlueMinusRedUm = 0;
  double RelativeSecondarySpectrum = 0;
  double StrehlAtGreen = 0, BestStrehl = 0, BestShiftUm = 0, StrehlGain = 0;
  bool BestAtGreen = false;
  int LocalMaximaCount = 0;
  double SearchLowUm = 0, SearchHighUm = 0, RmsAtGreenNm = 0, RmsAtBestNm = 0;
  double SpherochromatismNm = 0;
  double LateralColourPx = 0;
  bool Complete = false;

  TChromaticChannelResult& operator[](TChromaticChannel c) { return Channels[c]; }
  const TChromaticChannelResult& operator[](TChromaticChannel c) const { return Channels[c]; }
};

// Called with a stage text; may be empty.
using TChromaticProgressEvent = std::function<void(const std::string& text)>;

void DefaultChromaticSettings(TChromaticSettings& settings);
// The options of each channel's reconstruction: the window's solver choice, on
// the DM road without the gradient descent.
TPairAnalysisOptions ChromaticPairOptions(const TSolverSettings& settings);

// The whole analysis; raises with one full sentence when it cannot finish. What
// it filled before a failure stays in Result, Complete stays false. Each
// channel is prepared as a pair is (PreparePair): the SOR reads both discs
// magnified to their mean, the diffraction model the planes' own pixels with
// each plane at its geometric disc's distance. The six disc measurements run
// on the worker pool, and so do the three channel reconstructions when they
// may (SOR solves that stay on the CPU); the result is the same as that of a
// serial run.
void RunChromaticAnalysis(const TFitsRGBImage& intra, const TFitsRGBImage& extra, const TChromaticSettings& settings,
                          TChromaticResult& result, const TChromaticProgressEvent& progress = {});
// As RunChromaticAnalysis, with the pool switched off (parallel false).
void RunChromaticAnalysisWith(const TFitsRGBImage& intra, const TFitsRGBImage& extra,
                              const TChromaticSettings& settings, TChromaticResult& result,
                              const TChromaticProgressEvent& progress, bool parallel);

// Disc measurement of one plane: only the threshold-estimator fields, or the
// full record with the circle fit and the two auxiliary thresholds.
TChromaticDisc MeasureThresholdDisc(const TDoubleImage& plane, double thresholdFraction);
TChromaticDisc MeasureChannelDisc(const TDoubleImage& plane, double thresholdFraction);

// The disc resampled onto a size x size grid: its centre on the grid centre, its
// diameter 2 x radius grid pixels (a building block the run no longer uses:
// the channels are prepared as pairs).
void NormalizePupilGrid(TDoubleImage& grid, const TDoubleImage& plane, const TChromaticDisc& disc, double radius,
                        int size);
// ceil(3.1 R), at least 65, made odd.
int ChromaticGridSize(double commonRadiusPx);

// The focus-geometry checks; they raise or add notes.
void CheckFocusBracketing(TChromaticResult& result);
void CheckCentreShifts(TChromaticResult& result);
void AddChromaticNote(TChromaticResult& result, const std::string& text);
// The first Z(4,0) coefficient's value; 0 when there is none.
double SphericalCoefficientNm(const TWavefrontResult& wavefront);
// The disc edges are formed by the marginal rays, so spherical aberration moves
// the focus the diameters give away from the channel's best (least RMS)
// focus: at f/7 15 nm RMS of Z(4,0) move it by about 80 um. Each channel is
// reconstructed on pupils scaled by its measured diameters, so the defocus term
// Z(2,0) of its reconstruction is exactly the distance between the two: a peak
// rho^2 term a = c sqrt(12) / (1 - eps^2) is a focus shift of 8 N^2 a. Positive
// = towards the EXTRA plane (for defocus sign +1, INTRA inside focus).
double ReconstructedFocusCorrectionUm(const TWavefrontResult& wavefront, double fNumber, double eps, int defocusSign);

// --- Longitudinal colour and polychromatic Strehl ----------------------------
// RMS wavefront (nm) of a focus shift dz (um) on an annular pupil of focal
// ratio N and obstruction eps; raises "Invalid defocus RMS geometry.".
double DefocusRmsNm(double dzUm, double fNumber, double eps);
double ChannelStrehlAtShift(const TChromaticChannelResult& channel, double zUm, double fNumber, double eps);
double PolychromaticStrehl(const TChromaticResult& result, double zUm, double fNumber, double eps,
                           double& weightedRmsNm);
double GoldenSectionMaximum(const TChromaticResult& result, double low, double high, double fNumber, double eps,
                            double& bestZUm, double& weightedRmsNm);
void FindBestCommonFocus(TChromaticResult& result, double fNumber, double eps);
void ComputeLongitudinalColour(TChromaticResult& result);

// --- Colour data checks -------------------------------------------------------
// Robust pixel noise of a plane from its border band; 0 when it cannot be estimated.
double EstimatePlaneNoise(const TDoubleImage& plane);
// Raises when the three planes are not independent, usable colour data.
void ValidateRgbData(const TFitsRGBImage& image, const std::string& fileName, const TFitsColorInfo& info);
