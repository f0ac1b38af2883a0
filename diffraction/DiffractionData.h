// Records of the multi-plane reconstruction: the measured planes, the options
// of a reconstruction, the checks that decide whether a set of planes can be
// fitted at all, and the sampled pupil of the telescope.
//
// Units: positions, focal lengths and diameters in mm (z < 0 inside focus,
// z > 0 outside), wavelengths and OPD in nm, pitches in micrometres, detector
// positions in pixels with 0 at the centre of the first column and row.
#pragma once

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "imaging/ImageTypes.h"
#include "roddier/RoddierTypes.h"

enum class TPlanePositionSource { ppsUnknown, ppsExplicit, ppsFocuser, ppsLegacy, ppsDiscEstimate };

enum class TDiffractionVarianceModel { dvmUniform, dvmBackground, dvmGainReadNoise, dvmGiven, dvmBalanced };

enum class TDiffractionInitialization { dinAuto, dinGiven, dinSORPair, dinMultiStart };

struct TMeasurementPlane {
  std::string Name;
  std::string FileName;
  bool Enabled = false;
  bool PositionKnown = false;  // set only through SetPlanePosition
  double PositionMm = 0.0;
  double PositionSigmaMm = 0.0;
  TPlanePositionSource PositionSource = TPlanePositionSource::ppsUnknown;
  TDoubleImage Image;
  TByteMask ValidMask;  // empty = every pixel valid
  double PitchXUm = 0.0;
  double PitchYUm = 0.0;
  double CenterX = 0.0;  // NaN = image centre
  double CenterY = 0.0;
  double Rotation = 0.0;
  bool MirrorX = false;
  bool MirrorY = false;
  double Exposure = 0.0;
  double Gain = 0.0;
  double ReadNoise = 0.0;
  double Saturation = 0.0;
  double Weight = 0.0;
  double WavelengthNm = 0.0;  // 0 = the pupil model's wavelength
};
using TMeasurementPlaneArray = std::vector<TMeasurementPlane>;

// The SOR start of a joint fit: one INTRA/EXTRA pair of the fit's planes
// solved by the classic pipeline (SOR model) on the instrument given; True
// when the pair was solved and accepted. The pair solve lives above this
// layer: the caller that starts a fit hands it in with the options. Empty:
// the fit has no SOR start and falls back as for a rejected pair.
using TSorPairSolve =
    std::function<bool(const TMeasurementPlane& intra, const TMeasurementPlane& extra,
                       const TInstrumentParams& instrument, double obstruction, int order, TWavefrontResult& combined)>;

struct TDiffractionOptions {
  int Order = 0;
  int Propagation = 0;
  int PositionMode = 0;
  TDiffractionInitialization Start = TDiffractionInitialization::dinAuto;
  TDoubleVector StartCoefficients;
  int PupilSamples = 0;
  int GridSize = 0;
  int PixelSubsamples = 0;
  int MinPad = 0;
  int PupilEdgeSubsamples = 0;
  int MaxIterations = 0;
  bool FitShifts = false;
  bool UserWeights = false;
  TDiffractionVarianceModel Variance = TDiffractionVarianceModel::dvmUniform;
  int Criterion = 0;
  bool FitBackground = false;
  double MultiStartAmplitudeNm = 0.0;
  bool LeaveOneOut = false;
  bool EstimateGain = false;
  double GivenAstigmatismNm = 0.0;
  int OutputRadiusPx = 0;
  bool FitPlanePositions = false;
  int DiscScale = 0;
  bool PositionsRescaled = false;
  int ObstructionFromDiscs = 0;
  int PupilShapeFromDiscs = 0;
  int ObstructionOffsetFromDiscs = 0;
  bool AmplitudeFromResiduals = false;
  bool RemeasureWithFit = false;
  TDoubleVector RemeasureCoefficients;
  bool MaskEdgeDefects = false;
  TDoubleVector EdgeDefectAngles;
  bool WeightCheck = false;
  // The passes after the first (second pass, pupil amplitude) start from the
  // previous pass's wavefront instead of the first pass's start (also
  // RODDIER_MP_WARM = "1").
  bool WarmPasses = false;
  bool ExactDefocus = false;
  double BandNm = 0.0;
  int BandSamples = 0;
  bool FitBlur = false;
  bool FitPupilAmplitude = false;
  int AmplitudeOrder = 0;
  bool FitComaSlope = false;
  bool RemoveTilt = false;
  bool RemoveDefocus = false;
  bool RemoveComa = false;
  bool RemoveAstigmatism = false;
  bool RemoveSpherical = false;
  bool Autocollimation = false;
  // Used by the automatic and the SOR-pair start; never stored in a task file.
  TSorPairSolve SorStart;
  // With a given start: the centre shifts (x, y per fitted plane, px from the
  // plane's start centre) a previous fit of the same planes ended with, so that
  // a refit starts where that fit stopped; any other length is ignored. Never
  // stored in a task file.
  TDoubleVector StartShifts;
};

// Message lists: Msg appended to Text, with "; " in between when Text is not empty.
void AppendNote(std::string& text, const std::string& msg);
bool IsFiniteValue(double x);

void InitMeasurementPlane(TMeasurementPlane& plane, const std::string& name);
// Raises "A known plane position needs a position source." for ppsUnknown. A zero
// of either sign is stored as +0.
void SetPlanePosition(TMeasurementPlane& plane, double z, TPlanePositionSource source, double sigma);
// 0 unknown, 1 intra (z < 0), 2 focus, 3 extra.
int PlaneKind(const TMeasurementPlane& plane);
std::string PlaneKindText(int kind);
std::string PositionSourceText(TPlanePositionSource source);
std::string PlanePositionText(const TMeasurementPlane& plane);
bool SamePosition(double z1, double z2);
int DistinctPositionCount(const TMeasurementPlaneArray& planes);
int ValidPixelCount(const TMeasurementPlane& plane);
std::string CheckMeasurementPlane(const TMeasurementPlane& plane);
std::string PlaneLabel(const TMeasurementPlaneArray& planes, int index);
bool CheckMeasurementPlanes(const TMeasurementPlaneArray& planes, std::string& errors, std::string& warnings);
void DefaultDiffractionOptions(TDiffractionOptions& options);

// ---- Prepared planes and noise fits ---------------------------------------

// A measured plane made ready for the joint fit.
struct TPreparedPlane {
  int PlaneIndex = 0;
  TDoubleImage Data;
  TByteMask Valid;
  TDoubleImage Variance;  // ADU^2
  int ValidCount = 0;
  int SaturatedCount = 0;
  double Background = 0.0;
  double BackgroundSigma = 0.0;
  std::string VarianceNote;
  std::string BackgroundNote;
  double Weight = 0.0;
  double Gain = 0.0;          // electrons per ADU
  double ReadVariance = 0.0;  // electrons^2
};
using TPreparedPlaneArray = std::vector<TPreparedPlane>;

struct TLevelSample {
  double Level = 0.0;
  double Residual = 0.0;
};

// Camera noise variance = A + B L + C L^2 over the signal level L (ADU).
struct TNoiseFit {
  bool Valid = false;
  double A = std::numeric_limits<double>::quiet_NaN();
  double B = std::numeric_limits<double>::quiet_NaN();
  double C = 0.0;
  double SigmaB = std::numeric_limits<double>::quiet_NaN();
  int SampleCount = 0;
  int BinCount = 0;
  double MaxLevel = 0.0;
  std::string Source;
  std::string Verdict;
};

// ---- Pupil model ----------------------------------------------------------

// The exit pupil sampled on N x N cells spanning [-Scale, Scale]^2 in units of
// the nominal pupil radius. Cells cut by an edge carry the fraction of their
// area inside the aperture.
struct TPupilModel {
  int Samples = 0;
  TByteMask Mask;
  TDoubleImage Amplitude;
  double StepMm = 0.0;
  double DiameterMm = 0.0;
  double Obstruction = 0.0;
  double FocalLengthMm = 0.0;
  double WavelengthNm = 0.0;
  double Scale = 0.0;
  TDoubleVector EdgeDeformation;  // pairs (a_k, b_k) of cos/sin((k + 2) theta)
  double ObstructionOffsetX = 0.0;
  double ObstructionOffsetY = 0.0;
  TIntArray LogAmplitudeN;
  TIntArray LogAmplitudeM;
  TDoubleVector LogAmplitudeCoefficients;
};

constexpr int kMinPupilSamples = 16;

void BuildCircularPupil(TPupilModel& result, double diameterMm, double obstruction, double focalLengthMm,
                        double wavelengthNm, int n, int edgeSubsamples);
void BuildDeformedPupil(TPupilModel& result, double diameterMm, double obstruction, double focalLengthMm,
                        double wavelengthNm, int n, int edgeSubsamples, const TDoubleVector& edgeDeformation,
                        double offsetX, double offsetY);
void BuildPupilGrid(TPupilModel& result, const TPupilModel& pupil, int n, int edgeSubsamples);
double PupilEdgeRadius(const TDoubleVector& edgeDeformation, double theta);
// RMS-normalised circle Zernike term over the unit disc.
double ZernikeTerm(int n, int m, double rho, double theta);
void ZernikeMapOnPupil(TDoubleImage& map, const TPupilModel& pupil, const TIntArray& nList, const TIntArray& mList,
                       const TDoubleVector& coefficients);
double PupilGridWidth(const TPupilModel& pupil);
int PupilSampleCount(const TPupilModel& pupil);
bool CheckPupilModel(const TPupilModel& pupil, std::string& problems);
