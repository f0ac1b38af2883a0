// The full-frame analysis: one INTRA and one EXTRA frame of a whole field,
// each showing many defocused star discs. The discs of each frame are found
// and measured, the two lists are matched through their common displacement,
// a few stars along one line across the field are preselected, and every
// selected star is solved on its own small crop (SOR or the diffraction model)
// before the solved stars are averaged into one field result.
//
// Records are plain values; no window. The star solves run on the worker pool
// and give the same numbers as one after the other.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "analyses/MultiFrameUnit.h"
#include "diffraction/RoddierDm.h"
#include "imaging/ImageTypes.h"
#include "roddier/OpticalAnalysis.h"
#include "roddier/RoddierRegistration.h"
#include "roddier/RoddierTypes.h"

// ------------------------------------------------------------------ detection and matching

using TIntVector = std::vector<std::int32_t>;
// TDoubleValues (a vector of doubles) comes with the multi-frame records.

struct TFullFrameDetectionOptions {
  double ThresholdSigma = 5.0;  // above the background in noise sigmas; below 1 counts as 1
  std::int32_t MinAreaPx = 30;
  std::int32_t MaxAreaPx = 200000;  // 0 or less: no limit
  double MinRadiusPx = 4.0;
  double MaxRadiusPx = 250.0;  // 0 or less: no limit
  std::int32_t EdgeMarginPx = 4;
  double Separation = 1.35;    // overlap when the centres are closer than this times the sum of the radii
  std::int32_t MaxStars = 30;  // for the preselection of the window
  double MatchTolerancePx = 35.0;
  double MaxRadiusRatio = 1.8;  // at least 1.01 is applied
  // A disc that reached the full scale of the camera format carries clipped
  // intensities, which read as a false wavefront: it is rejected "saturated".
  bool RejectSaturated = true;
};

struct TFullFrameDetection {
  double X = 0;  // intensity-weighted centroid column, px
  double Y = 0;
  double RadiusPx = 0;
  double DiameterPx = 0;
  double Flux = 0;  // sum of max(pixel - background, 0)
  double Peak = 0;  // highest raw pixel value
  double Snr = 0;
  std::int32_t AreaPx = 0;
  bool Valid = false;
  std::string Status;  // empty when valid, else the reason of the rejection
};
using TFullFrameDetectionArray = std::vector<TFullFrameDetection>;

// Star states.
constexpr std::int32_t kStarCandidate = 0;
constexpr std::int32_t kStarSelected = 1;
constexpr std::int32_t kStarSolved = 3;
constexpr std::int32_t kStarFailed = 4;

struct TFullFrameStar {
  std::int32_t IntraIndex = 0;
  std::int32_t ExtraIndex = 0;
  double IntraX = 0, IntraY = 0;
  double ExtraX = 0, ExtraY = 0;
  double IntraRadiusPx = 0, ExtraRadiusPx = 0;
  // Offset of the INTRA centre from the INTRA frame's centre, in units of the
  // frame's half diagonal for both axes (FieldScalePx): the corners lie at
  // radius 1, and a radius means the same distance in every direction.
  double FieldX = 0, FieldY = 0;
  double FieldRadius = 0;
  bool Selected = false;
  std::int32_t State = kStarCandidate;
  std::string Status;
  TRegistrationResult Registration;
  TPairGeometry Geometry;
  TWavefrontResult Result;
  TOpticalAnalysisData Optical;
  double RmsNm = 0, PvNm = 0;
  double Strehl = 0;
  double Mtf10 = 0, Mtf20 = 0, Mtf40 = 0;
};
using TFullFrameStarArray = std::vector<TFullFrameStar>;

// A spatial hash of the valid discs of one list.
struct TDetectionGrid {
  TIntVector Head;  // 65536 buckets, -1 when empty
  TIntVector Next;  // per disc, -1 at the end of a chain
  TIntVector CellX, CellY;
  double CellSize = 1;
};

void DefaultDetectionOptions(TFullFrameDetectionOptions& options);
// The one length unit of the field coordinates of a W x H frame: its half
// diagonal sqrt(cx^2 + cy^2), cx = max((W - 1) / 2, 1), cy = max((H - 1) / 2, 1).
// The field angle of a star is proportional to its distance from the axis,
// whichever way it lies, so x and y share the scale.
double FieldScalePx(int width, int height);
// Every disc of the frame, valid and rejected, in raster order of their first
// pixel. Raises "Image too large for 32-bit pixel indexing.".
void DetectStarDiscs(const TDoubleImage& frame, const TFullFrameDetectionOptions& options,
                     TFullFrameDetectionArray& discs);
// Pairs the valid discs; the stars come ordered by INTRA flux, largest first.
void MatchFieldStars(const TFullFrameDetectionArray& intra, const TFullFrameDetectionArray& extra, int width,
                     int height, const TFullFrameDetectionOptions& options, TFullFrameStarArray& stars, double& shiftX,
                     double& shiftY);

void EstimateBackgroundNoise(const TDoubleImage& frame, double& background, double& noise);
void EstimateCommonShift(const TFullFrameDetectionArray& intra, const TFullFrameDetectionArray& extra, double tolerance,
                         double& shiftX, double& shiftY);
void BuildDetectionGrid(const TFullFrameDetectionArray& discs, double cellSize, TDetectionGrid& grid);
void QueryDetectionGrid(const TDetectionGrid& grid, double x, double y, TIntVector& found);
std::int32_t DetectionCellHash(std::int32_t cx, std::int32_t cy);
bool RadiusRatioWithin(double a, double b, double limit);
void SortValues(TDoubleValues& values);
double MedianInPlace(TDoubleValues& values);
double MedianOfValues(const TDoubleValues& values);

// ------------------------------------------------------------------ preselection

struct TStarPriority {
  std::int32_t StarIndex = 0;
  double Along = 0;
  double Across = 0;
  double Priority = 0;  // 0.35 |Along| + 3 |Across|, lower is better
};

// "Horizontal", "Vertical", "Diagonal (\)", "Diagonal (/)"; an index outside
// 0..3 counts as 0.
std::string PreselectDirectionName(int direction);
constexpr int kPreselectDirectionCount = 4;
// Field coordinates of a point as the window shows them: (v - c) / c with
// c = (size - 1) / 2, clamped to -1..1. The INTRA size, or the EXTRA size when
// the INTRA frame is at most 1 px wide (high).
double NormalisedFieldCoordinate(double v, int intraSize, int extraSize);
void StarAlongAcross(double fieldX, double fieldY, int direction, double& along, double& across);
// Selects at most N stars (N = maxStarsText as a whole number, 20 when it is
// none, at least 1) spread along the direction's line. Every star becomes a
// candidate first. Raises "Internal selection error: ..." when the invariant breaks.
void PreselectFieldStars(TFullFrameStarArray& stars, int intraWidth, int intraHeight, int extraWidth, int extraHeight,
                         const std::string& maxStarsText, int direction);

// ------------------------------------------------------------------ per-star analysis

struct TFullFrameOptions {
  std::int32_t Model = 0;  // 0 SOR, 1 DM
  TAdvancedOptions Advanced;
  std::int32_t Iterations = 2500;
  std::int32_t ZernikeOrder = 8;
  std::int32_t MaxShiftPx = 12;
  double SubPixelStep = 0.1;
  double CropFactor = 1.55;
  // A disc diameter typed into the set (px): every star's mask and, without a
  // typed defocus, its defocus. 4 or less: each star's own geometric disc.
  double DiscDiameterPx = 0;
  bool RotateExtra180 = true;
  bool Autocollimation = false;
  bool RemoveTilt = true;
  bool RemoveDefocus = true;
  bool RemoveComa = true;
  bool RemoveAstigmatism = false;
  bool RemoveSpherical = false;
};

struct TFullFrameStatistics {
  std::int32_t StarCount = 0;
  std::int32_t SelectedCount = 0;
  std::int32_t SolvedCount = 0;
  std::int32_t FailedCount = 0;
  double MeanRmsNm = 0;
  double RmsSpreadNm = 0;
  double MeanPvNm = 0;
  double MeanStrehl = 0;
  double StrehlSpread = 0;
  TCoefficientStatisticsArray Coefficients;
};

// Called after each solved or failed star with (stars done, stars selected):
// from the thread that solved it, one call at a time, done counting up.
using TFullFrameProgress = std::function<void(int done, int total)>;

void DefaultFullFrameOptions(TFullFrameOptions& options);
// The options of one star's reconstruction: Model 1 the DM road with the
// advanced options' own SOR start and order and no gradient descent, any other
// Model the SOR road with Iterations and ZernikeOrder.
TPairAnalysisOptions FullFramePairOptions(const TFullFrameOptions& options, int defocusSign);
// Solves every selected star (on the worker pool unless Parallel is false; the
// same numbers either way), then builds the field result. A failing star is
// recorded in the star; the field result's errors are raised.
void AnalyzeSelectedStars(const TDoubleImage& intra, const TDoubleImage& extra, TFullFrameStarArray& stars,
                          const TInstrumentParams& instrument, double obstruction, int defocusSign,
                          const TFullFrameOptions& options, TWavefrontResult& fieldResult, TPairGeometry& fieldGeometry,
                          TFullFrameStatistics& statistics, const TFullFrameProgress& progress = nullptr,
                          bool parallel = true);
void BuildFieldResult(const TFullFrameStarArray& stars, double obstruction, TWavefrontResult& fieldResult,
                      TFullFrameStatistics& statistics);

// Side of the square crop of a star (before the crop routine's raise to even, at least 16).
int StarCropSide(const TFullFrameStar& star, double cropFactor, int frameWidth, int frameHeight);
// An n x n crop centred on (cx, cy); an odd n is raised by one, n at least 16.
TDoubleImage CropStarImage(const TDoubleImage& frame, double cx, double cy, int n);
// Bilinear value at (x, y); 0 when any of the four pixels lies outside.
double SampleBilinearOrZero(const TDoubleImage& frame, double x, double y);
void MeanAndDeviation(const TDoubleValues& values, double& mean, double& deviation);
// Largest distance of a mask pixel from ((w - 1) / 2, (h - 1) / 2); 0 for an empty mask.
double MaskRadius(const TByteMask& mask);
double SampleStarMap(const TDoubleImage& map, const TByteMask& mask, double radiusPx, int x, int y);
void UpdateFieldRmsPv(TWavefrontResult& fieldResult);
double MtfAtFrequency(const TOpticalAnalysisData& data, double frequencyLpMm, double apertureMm, double focalLengthMm,
                      double wavelengthNm);

// ------------------------------------------------------------------ coma and astigmatism across the field

// The coma and astigmatism of one solved star as vectors. Directions are in
// degrees from the frame's +x axis (columns) towards +y (rows, growing
// downwards: clockwise as the frame is shown), the axis the Zernike angle is
// counted from. Coma Z(3,1) cos + Z(3,-1) sin = C cos(theta - a) has a
// direction 0 <= a < 360; astigmatism Z(2,2) cos 2theta + Z(2,-2) sin 2theta =
// A cos 2(theta - b) an axis 0 <= b < 180 (b and b + 180 are the same).
struct TFieldAberration {
  std::int32_t StarIndex = 0;  // in the star list
  double FieldX = 0, FieldY = 0, FieldRadius = 0;
  double ComaNm = 0;
  double ComaAngleDeg = 0;
  double AstigmatismNm = 0;
  double AstigmatismAngleDeg = 0;
};
using TFieldAberrationArray = std::vector<TFieldAberration>;

// Magnitude and direction of a pair of coefficients of angular order m (1 for
// coma, 2 for astigmatism): sqrt(c^2 + s^2) and atan2(s, c) / m, brought into
// 0 <= angle < 360 / m; the angle is 0 for a zero or non-finite pair.
void AberrationVector(double cosineNm, double sineNm, int angularOrder, double& magnitudeNm, double& angleDeg);
// One entry per solved star, in list order, from its fitted coefficients
// (a missing mode counts as 0).
TFieldAberrationArray FieldAberrations(const TFullFrameStarArray& stars);
