// The export of a shown result: the provenance lines, the export text (also
// a job's protocol.txt) and its pictures, from one record of what they show.
//
// The window fills the record from its result and its fields; a job without a
// window fills it from its set and its analysis. Nothing here reads a control.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/ShownResult.h"
#include "presentation/WavefrontMapKinds.h"
#include "roddier/RoddierTypes.h"

struct TMultiFrameStatistics;
struct TDiffractionTaskData;
struct TDiffractionDiagnostics;
struct TOpticalAnalysisData;

struct TResultExportInputs {
  // Provenance.
  std::string VersionText, ProvenanceTime, ProvenanceSource, ProvenanceBackend;
  // The result-changing environment switches that are set ("NAME=value, ..."); empty: none.
  std::string RunSwitchesText;
  std::string ShownResultSummary;
  std::vector<std::string> ShownResultInputs;
  // Which analysis made the result.
  TShownAnalysis ResultOrigin = TShownAnalysis::saNone;
  // The pair's reconstruction mode as the window names it.
  std::string ModeText;
  std::string ReliabilityText;
  int ReliabilityGrade = 0;
  // The spread of the result over repeated measurements (0: none).
  double RmsUncertaintyNm = 0;
  // The result's warnings, one text.
  std::string Warnings;
  // The solver settings, or why they could not be had.
  bool SolverKnown = false;
  TSolverSettings Solver;
  std::string SolverError;
  double SorOmega = 0;  // NaN: the default relaxation
  bool RegistrationEnabled = false;
  std::string RegistrationMethodText, SubPixelText;
  bool CompensateStar = false;
  std::string StarDistanceText;
  TPairGeometry Geometry;
  std::string IntraPath, ExtraPath;
  std::shared_ptr<const TMultiFrameStatistics> MultiFrame;

  // The result and how it is shown.
  bool InstrumentKnown = false;
  TInstrumentParams Instrument;
  std::string InstrumentError;
  TMapKind MapKind = TMapKind::mkRawDense;
  bool HasResult = false;
  const TWavefrontResult* Result = nullptr;  // as computed
  const TWavefrontResult* Shown = nullptr;   // as shown (the selected map kind)
  bool UseFiltered = true;
  double ShownRmsNm = 0, ShownPvNm = 0;
  std::string MapReport;  // the maps-and-metrics block of the shown map kind
  bool StarAverageShown = false;
  int StarCount = 0;
  double StarMeanRmsNm = 0, StarMeanPvNm = 0, StarMeanStrehl = 0;
  std::string ResultNotes, ResultWarning;
  // Pair results: the set's unreadable values, an unusable pair, a pair warning.
  std::vector<std::string> PairWarnings;
  std::string MultiFrameLoadErrors;
  const TDiffractionTaskData* MultiPlaneTask = nullptr;
  const TDiffractionDiagnostics* MultiPlaneDiagnostics = nullptr;
  std::string MultiPlaneProtocol;  // the window's protocol; empty: built from task and diagnostics
  int FullFrameStarsSolved = 0, FullFrameStarsSelected = 0, FullFrameStarsCandidates = 0;
  double FullFrameMeanRmsNm = 0, FullFrameRmsSpreadNm = 0;
  std::string FullFrameIntra, FullFrameExtra;

  // The pictures.
  double PictureWavelengthNm = 555;
  bool DoublePass = false;
  const TOpticalAnalysisData* Analysis = nullptr;  // PSF, MTF; nullptr when not computed
  double ApertureMm = 0, FocalLengthMm = 0;
  int RonchiDensity = 10;
  double RonchiDefocusMm = 0;
};

// The figures of a full-frame result in the record (nothing for another kind).
void TakeFullFrameFigures(const TShownResult& shown, TResultExportInputs& in);

// The result as a map kind shows it: the map of that kind in place of the
// filtered map (the raw dense map is shown unfiltered). False with the reason
// when that map cannot be had; the filtered map then stands.
bool ShownMapOfKind(const TWavefrontResult& result, TMapKind kind, TWavefrontResult& shown, bool& useFiltered,
                    std::string& errorText);
// The maps-and-metrics block of a result shown as the given map kind.
std::string ShownMapReport(const TWavefrontResult& result, TMapKind kind);

// The base name of a result's files: the INTRA file's name without its
// extension and its INTRA prefix, "Roddier" when nothing is left.
std::string ResultBaseNameOfFile(const std::string& intraFile);
// The provenance lines of the result (CR LF between lines).
std::string ResultProvenanceText(const TResultExportInputs& in);
// The export text; throws when the instrument is unknown.
std::string ResultExportDocument(const TResultExportInputs& in);
// The pictures of the shown result, each written as ImageBase + "_WAVEFRONT.png" and so on.
// Returns the names of the pictures that could not be drawn (memory that ran
// short while drawing, a result without its optical analysis), e.g. "PSF".
std::vector<std::string> WriteResultPictures(const TResultExportInputs& in, const std::string& imageBase);
// The export text into TextFileName, then the pictures; the pictures left out.
std::vector<std::string> WriteResultExport(const TResultExportInputs& in, const std::string& textFileName,
                                           const std::string& imageBase);
