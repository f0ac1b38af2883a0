// The multi-frame analysis: many INTRA and EXTRA frames of one star are paired,
// every pair is reconstructed (SOR or the diffraction model), outlier pairs and
// defocus drift are caught, and the accepted pairs are combined into one
// wavefront with coefficient statistics and a protocol.
//
// Records are plain values; no Qt, no window. Texts for people use the display
// decimal separator (Fmt); NaN marks every figure that cannot be computed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "analyses/PairAnalysis.h"
#include "diffraction/DiffractionData.h"
#include "diffraction/RoddierDm.h"
#include "imaging/FitsSimple.h"
#include "imaging/ImageTypes.h"
#include "roddier/RoddierPupilGeometry.h"
#include "roddier/RoddierRegistration.h"
#include "roddier/RoddierTypes.h"

// ------------------------------------------------------------------ records

enum TMultiFrameModel : std::int32_t { mfmSOR = 0, mfmDiffraction = 1 };
enum TPairingMode : std::int32_t { pmSymmetric = 0, pmAllowAsymmetric = 1, pmManual = 2 };
enum TCombineWeighting : std::int32_t { cwEqual = 0, cwResidual = 1 };
enum TGroupCombination : std::int32_t { gcAllGroups = 0, gcConsistentGroupsOnly = 1 };

struct TRoddierFrame {
  std::int32_t Side = 0;  // 0 INTRA, 1 EXTRA
  std::string FileName;
  double DefocusAbsMm = 0;
  double DefocusMm = 0;
  std::int32_t PairId = 0;
  double DiscDiameterPx = 0;
  double MeasuredDiscPx = 0;
  double MeasuredDiscSigmaPx = 0;
  double DiscCentroidX = 0;
  double DiscCentroidY = 0;
  bool Use = true;
  std::int32_t State = 0;
  std::string StatusText;
  TFitsHeader Header;
  TDoubleImage Image;
  std::string CalibrationNote;
};
using TRoddierFrameArray = std::vector<TRoddierFrame>;

struct TMultiFrameOptions {
  TMultiFrameModel Model = mfmSOR;
  TAdvancedOptions Advanced;
  std::int32_t MaxShiftPx = 0;
  std::int32_t Iterations = 0;
  std::int32_t ZernikeOrder = 0;
  double SubPixelStep = 0;
  bool RotateExtra180 = false;
  bool UseRegistration = false;
  bool AutoCollimation = false;
  bool RemoveTilt = false;
  bool RemoveDefocus = false;
  bool RemoveComa = false;
  bool RemoveAstigmatism = false;
  bool RemoveSpherical = false;
  double RobustSigmaLimit = 0;
  double MinCorrelation = 0;
  bool UseMedian = false;
  std::int32_t SubPixelRadius = 0;
  double SORRelaxation = 0;
  double ArtificialStarDistanceM = 0;
  TPairingMode PairingMode = pmSymmetric;
  double PairingToleranceMm = 0;
  double MaxAsymmetry = 0;
  TRegistrationMethod RegistrationMethod = TRegistrationMethod::rmDiscCentroid;
  bool ScaleToCommonPupil = false;
  double DiameterRatioTolerance = 0;
  double GeometryTolerance = 0;
  bool RejectInconsistentPairs = false;
  bool AutoModelByAsymmetry = false;
  double AsymmetryThreshold = 0;
  TCombineWeighting CombineWeighting = cwEqual;
  TGroupCombination GroupCombination = gcAllGroups;
  double GroupDriftToleranceNm = 0;
  double RobustMinRelativeDeviation = 0;
};

struct TFramePairIndex {
  std::int32_t IntraIndex = 0;
  std::int32_t ExtraIndex = 0;
  std::int32_t Kind = 0;
};
using TFramePairIndexArray = std::vector<TFramePairIndex>;

struct TUnpairedFrame {
  std::int32_t FrameIndex = 0;
  std::string Reason;
};
using TUnpairedFrameArray = std::vector<TUnpairedFrame>;

struct TRoddierPairResult {
  std::int32_t IntraIndex = 0, ExtraIndex = 0;
  double PairDefocusMm = 0;
  double IntraDefocusMm = 0, ExtraDefocusMm = 0;
  std::int32_t IntraDefocusSource = 0, ExtraDefocusSource = 0;
  bool DefocusKnown = false;
  double IntraDiscPx = 0, ExtraDiscPx = 0;
  double MeanDiscPx = 0;
  bool DiscMeasured = false;
  std::int32_t IntraDiscSource = 0, ExtraDiscSource = 0;
  double IntraDiscSigmaPx = 0, ExtraDiscSigmaPx = 0;
  double DeviationNm = 0;
  std::int32_t Kind = 0;
  double Asymmetry = 0;
  std::int32_t Group = 0;
  double MeanDefocusMm = 0;
  double ScaleIntra = 1, ScaleExtra = 1;
  std::string ScaleSource;
  double DiameterRatioDeviation = 0;
  double DiscScaleDeviation = 0;
  bool Consistent = true;
  std::string ModelChoice;
  TRegistrationMethod RegistrationMethod = TRegistrationMethod::rmDiscCentroid;
  TPupilMappingResult Mapping;
  TRegistrationResult Registration;
  TPairGeometry Geometry;
  TWavefrontResult Wavefront;
  TMultiFrameModel Model = mfmSOR;
  TAdvancedDiagnostics Diagnostics;
  bool Used = false;
  std::string RejectReason;
  double RmsNm = 0, PvNm = 0;
  double Strehl = 0;
  double Correlation = 0;
  bool Registered = false;
  std::string Backend;
  std::int32_t SorIterations = 0;
  double SorResidual = 0;
  std::string SorCpuReason;
  double ArtificialStarSphericalNm = 0;
  std::string Warnings;
  double Weight = 0;
  double LooDistanceNm = 0;
  double LooNm = 0;
  bool Failed = false;
};
using TRoddierPairResultArray = std::vector<TRoddierPairResult>;

struct TCoefficientStatistics {
  std::int32_t N = 0, M = 0;
  std::string Name;
  double MeanNm = 0, SDNm = 0, SEMNm = 0, MedianNm = 0, MinNm = 0, MaxNm = 0;
  std::int32_t Count = 0;
  bool Use = false;
  double CombinedNm = 0, CI95Nm = 0;
  double GroupSpreadNm = 0;
  double ChiSquare = 0, ChiSquareLimit = 0;
  bool GroupTested = false, Drift = false;
};
using TCoefficientStatisticsArray = std::vector<TCoefficientStatistics>;

struct TDefocusGroupStatistics {
  std::int32_t Group = 0;
  double DefocusAbsMm = 0;
  std::int32_t Pairs = 0, Used = 0;
  double RmsMeanNm = 0, RmsMedianNm = 0, RmsSDNm = 0;
  std::vector<double> CoefficientMeansNm;
  bool Combined = false;
};
using TDefocusGroupStatisticsArray = std::vector<TDefocusGroupStatistics>;

struct TPairSummary {
  std::string Name;
  std::int32_t Group = 0;
  bool Used = false;
  double Weight = 0, RmsNm = 0, LooNm = 0, DeviationNm = 0;
  std::string Reason;
  std::int32_t Kind = 0;
  TMultiFrameModel Model = mfmSOR;
  std::string ModelChoice;
  double IntraDefocusMm = 0, ExtraDefocusMm = 0;
  std::int32_t IntraDefocusSource = 0, ExtraDefocusSource = 0;
  double IntraDiscPx = 0, ExtraDiscPx = 0;
  std::int32_t IntraDiscSource = 0, ExtraDiscSource = 0;
  double ScaleIntra = 1, ScaleExtra = 1;
  std::string ScaleSource;
  double Asymmetry = 0;
  std::string Backend;
  std::int32_t SorIterations = 0;
  double SorResidual = 0;
  bool ContextReused = false;
  std::string DmText;
};
using TPairSummaryArray = std::vector<TPairSummary>;

struct TFrameSummary {
  std::string FileName;
  std::int32_t Side = 0;
  bool Use = false;
  double DefocusMm = 0, DefocusAbsMm = 0, DiscDiameterPx = 0, MeasuredDiscPx = 0;
  std::int32_t PairId = 0;
  std::string CalibrationNote;
};
using TFrameSummaryArray = std::vector<TFrameSummary>;

struct TMultiFrameStatistics {
  TMultiFrameModel Model = mfmSOR;
  std::int32_t PairsTotal = 0, PairsUsed = 0, PairsRejected = 0;
  double PairRmsMeanNm = 0, PairRmsSDNm = 0, PairRmsSEMNm = 0, PairRmsCI95Nm = 0;
  double PairPvMeanNm = 0, PairPvSDNm = 0, PairPvSEMNm = 0;
  double PairStrehlMean = 0, PairStrehlSD = 0;
  double CorrelationMean = 0, CorrelationMin = 0;
  std::int32_t RegisteredPairs = 0;
  std::int32_t DiscDefocusPairs = 0;
  std::string Backends, Warnings;
  double LooRepeatabilityNm = 0;
  double DefocusMeanMm = 0, DefocusSDMm = 0;
  double DiscMeanPx = 0, DiscSDPx = 0;
  TCoefficientStatisticsArray Coefficients;
  TUnpairedFrameArray Unpaired;
  std::int32_t AsymmetricPairs = 0, SorPairs = 0, DmPairs = 0;
  std::int32_t DefocusGroupCount = 0;
  double CombinedRmsNm = 0, CombinedPvNm = 0;
  double RawModalRmsNm = 0, RawModalPvNm = 0;
  double ResidualPairRmsNm = 0, ResidualMapRmsNm = 0, ResidualExpectedNm = 0, ResidualCorrelation = 0;
  double BasisMaxDeltaNm = 0;
  std::string BasisMaxDeltaMode;
  double CombinedStrehl = 0;
  double PtdRmsNm = 0, PtdStrehl = 0;
  double NoiseBiasNm2 = 0, RmsNoiseCorrectedNm = 0, RmsUncertaintyNm = 0, RmsCI95Nm = 0;
  double PairNoiseBiasNm2 = 0, PairRmsNoiseCorrectedNm = 0;
  double AstigmatismNm = 0, AstigmatismSigmaNm = 0, EdgeEllipticityPx = 0;
  std::string MeasurementAdvice;
  std::string RemovedModes, WavefrontDescription;
  double ReferenceRadiusPx = 0;
  std::int32_t ReferenceWidth = 0, ReferenceHeight = 0;
  double UncoveredFraction = 0;
  std::string CombinationDefinition;
  double EffectivePairs = 0, StudentT = 0, CombinedMapUncertaintyNm = 0;
  TDefocusGroupStatisticsArray Groups;
  bool DriftDetected = false;
  std::string DriftText;
  std::int32_t ReferenceGroup = 0;
  double DriftToleranceNm = 0;
  TPairSummaryArray PairSummaries;
  TMultiFrameOptions Options;
  TInstrumentParams Instrument;
  double DefaultDiscPx = 0, Obstruction = 0;
  std::int32_t DefocusSign = 1;
  std::string ProgramVersion, AnalysisTime;
  std::int32_t ContextsCreated = 0, ContextsReused = 0;
  TFrameSummaryArray FrameSummaries;
};

// The program version every run copies into its statistics; set by the main window.
std::string& MultiFrameProgramVersion();

void DefaultMultiFrameOptions(TMultiFrameOptions& options);
void InitRoddierFrame(TRoddierFrame& frame);
void AppendRoddierFrame(TRoddierFrameArray& frames, const TRoddierFrame& frame);
void DeleteRoddierFrame(TRoddierFrameArray& frames, int index);
void ResetFrameStates(TRoddierFrameArray& frames);
void ApplyFrameStates(TRoddierFrameArray& frames, const TRoddierPairResultArray& pairs,
                      const TMultiFrameStatistics& statistics);
void MarkFramesError(TRoddierFrameArray& frames, const std::string& text);

std::string FrameSideLabel(int code);
std::string FrameStateLabel(int code);
std::string DefocusSourceLabel(int code);
std::string DiscSourceLabel(int code);
std::string PairKindLabel(int code);
std::string PairingModeLabel(int mode);
std::string MultiFrameModelLabel(int model);
// "n/a" for NaN and infinities, else fixed with Decimals in the display format.
std::string FormatOrNa(double value, int decimals);

// The memory a multi-frame run of these image files needs, estimated before
// any is loaded: every frame is held as doubles together with its working
// copies (turned frame, crops, the pair's maps, the combination's samples).
// A FITS file counts by its header's size; another file by its bytes.
std::int64_t EstimateMultiFrameMemoryBytes(const std::vector<std::string>& files, std::int64_t* pixels = nullptr);
// The memory this process can still have: the machine's available memory,
// or less when an address-space limit leaves less; -1 when unknown.
std::int64_t AvailableMemoryBytes();
// "" when the run fits; else the sentence that refuses it, naming the
// estimate and the free memory.
std::string MultiFrameMemoryRefusal(const std::vector<std::string>& files, std::int64_t availableBytes);

// ------------------------------------------------------------------ pairing

void AppendWarning(std::string& text, const std::string& item);
std::string FrameLabel(const TRoddierFrameArray& frames, int index);
std::string UnpairedFramesText(const TRoddierFrameArray& frames, const TUnpairedFrameArray& unpaired);
void AddUnpairedFrame(TUnpairedFrameArray& unpaired, int frameIndex, const std::string& reason);

void MeasureFrameDiscs(TRoddierFrameArray& frames, double obstruction);
double ThresholdDiscDiameter(const TDoubleImage& image);
// The entered diameter (times Scale), else the measured one: with usable
// Optics the geometric edge of the disc, else its half-height edge.
double ResolveDiscDiameter(const TRoddierFrame& frame, const TDoubleImage& image, double obstruction, double scale,
                           int& source, double& sigmaPx, const TDiscOptics& optics = {});
// The same for a typed diameter (0: none) instead of the frame's.
double ResolveDiscDiameter(double typedPx, const TDoubleImage& image, double obstruction, double scale, int& source,
                           double& sigmaPx, const TDiscOptics& optics = {});
void BuildCentredPupilMask(const TDoubleImage& image, double diameterPx, double obstruction, TByteMask& mask,
                           double& radiusPx, double& pixelCount);
double DefocusFromDiscDiameter(double diameterPx, const TInstrumentParams& instrument);
double ResolveFrameDefocus(const TRoddierFrame& frame, double diameterPx, const TInstrumentParams& instrument,
                           int& source);
double EffectiveDefocus(double intraMm, double extraMm);

struct TPairingKey {
  std::int32_t FrameIndex = 0;
  std::int32_t SideOrder = 0;
  double DefocusAbsMm = 0;
  std::int32_t DefocusSource = 0;
  bool Paired = false;
};
struct TCandidate {
  std::int32_t IntraKey = 0, ExtraKey = 0;
  double DistanceMm = 0;
  std::int32_t OrderDistance = 0;
  std::int32_t Kind = 0;
};
TPairingKey MakePairingKey(const TRoddierFrame& frame, const TInstrumentParams& instrument, double obstruction);
double PairingDistance(const TPairingKey& intra, const TPairingKey& extra, const TMultiFrameOptions& options,
                       int& kind);
bool CandidateBefore(const TCandidate& a, const TCandidate& b, const std::vector<TPairingKey>& intraKeys);
void PairFramesManually(const TRoddierFrameArray& frames, TFramePairIndexArray& pairs, TUnpairedFrameArray& unpaired);
void PairFrames(const TRoddierFrameArray& frames, const TInstrumentParams& instrument, double obstruction,
                const TMultiFrameOptions& options, std::string& warnings, TFramePairIndexArray& pairs,
                TUnpairedFrameArray& unpaired);

// ------------------------------------------------------------------ statistics and quality control

struct TIndexedValue {
  double Value = 0;
  std::int32_t Index = 0;
};
using TIndexedValues = std::vector<TIndexedValue>;
using TDoubleValues = std::vector<double>;

void SortIndexedValues(TIndexedValues& values);
double MedianOfDoubles(const TDoubleValues& values);
void DescribeValues(const TDoubleValues& values, double& mean, double& sd, double& sem, double& median, double& min,
                    double& max);
double WeightedCentre(const TDoubleValues& values, const TDoubleValues& weights, int count, bool useMedian);
double StudentT975(int degrees);
double ChiSquare95(int degrees);
int AssignDefocusGroups(TRoddierPairResultArray& pairs, double toleranceMm);
void RejectRmsOutliers(TRoddierPairResultArray& pairs, const TMultiFrameOptions& options, std::string& warnings);
void TestDefocusDrift(TRoddierPairResultArray& pairs, const TMultiFrameOptions& options, double wavelengthNm,
                      TMultiFrameStatistics& statistics);
std::string CheckDefocusSigns(const TRoddierFrameArray& frames);
// The same, with the indices of the frames whose entered sign contradicts their label.
std::string CheckDefocusSigns(const TRoddierFrameArray& frames, std::vector<int>& contradicting);

// ------------------------------------------------------------------ combination

int FindZernikeMode(const TZernikeCoefficientArray& coefficients, int n, int m);
bool SamplePairMapOnGrid(const TRoddierPairResult& pair, const TDoubleImage& map, int x, int y, int width, int height,
                         double radiusPx, double& value);
double CoefficientSetRmsPv(const TWavefrontResult& templ, const TDoubleValues& values, bool removeTilt,
                           bool removeDefocus, bool removeComa, bool removeAstigmatism, bool removeSpherical,
                           double& pvNm);
std::string RemovalFlagsText(const TMultiFrameOptions& options);
void CombinePairResults(TRoddierPairResultArray& pairs, const TMultiFrameOptions& options, double obstruction,
                        double wavelengthNm, TWavefrontResult& combined, TMultiFrameStatistics& statistics);

// ------------------------------------------------------------------ driver

// Pool items may call no GPU library: independent SOR solves share the pool
// only when they stay on the CPU (GPU SOR off, forced CPU, or no GPU library).
bool SorSolvesStayOnCpu();

// The options of one pair's reconstruction on Model's road: the run's SOR,
// Zernike, removal and double-pass choices, the advanced options for the DM
// road (its order clamped to 2..20, the whole-pixel crops read), SorStart for
// the joint fit of pair kernel 1.
TPairAnalysisOptions MultiFramePairOptions(const TMultiFrameOptions& options, TMultiFrameModel model, int defocusSign,
                                           const TSorPairSolve& sorStart);

// Pairs, reconstructs (the pair solves run on the worker pool; the result is
// the same as a serial run), checks and combines. Raises a sentence when the run
// as a whole fails; a failing pair is recorded in that pair. Parallel = false
// solves the pairs one after the other on the caller's thread.
void RunMultiFrameAnalysis(const TRoddierFrameArray& frames, const TInstrumentParams& instrument, double defaultDiscPx,
                           double obstruction, int defocusSign, const TMultiFrameOptions& options,
                           TRoddierPairResultArray& pairResults, TWavefrontResult& combined,
                           TMultiFrameStatistics& statistics, bool parallel = true);
// The same run with the joint fits of its DM pairs (pair kernel 1) started by
// SorStart (empty: they start without an SOR pair). RunMultiFrameAnalysis hands
// in SolveSorStartPair; the SOR start's own run hands in none, so that no start
// can reach another joint fit.
void RunMultiFrameAnalysisWith(const TSorPairSolve& sorStart, const TRoddierFrameArray& frames,
                               const TInstrumentParams& instrument, double defaultDiscPx, double obstruction,
                               int defocusSign, const TMultiFrameOptions& options, TRoddierPairResultArray& pairResults,
                               TWavefrontResult& combined, TMultiFrameStatistics& statistics, bool parallel = true);

// ------------------------------------------------------------------ texts

void BuildMultiFrameProtocol(std::string& text, const TMultiFrameStatistics& statistics);
void ListMultiFrameOptions(std::string& text, const TMultiFrameOptions& options);
void MultiFrameSummaryLine(std::string& text, const TMultiFrameStatistics& statistics);
void BuildPairingPreview(std::string& text, const TRoddierFrameArray& frames, const TInstrumentParams& instrument,
                         double obstruction, const TMultiFrameOptions& options);
std::string FloatOptionText(double value);
