// The result the main window shows, as one record: which analysis made it,
// with that analysis' own figures, and what it was made from. The report, the
// export, the reliability grade and the job outputs read it; each analysis
// sets it whole when its result is taken over, so no figure of an earlier
// analysis can travel with a later result.
#pragma once

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "analyses/DiffractionTask.h"
#include "diffraction/DiffractionResults.h"

struct TMultiFrameStatistics;

// The analyses in the order of their numbers in the reliability grading (the
// variant's index below): none, single pair, multi-frame, full-frame, multi-plane.
enum class TShownAnalysis : int { saNone = 0, saPair = 1, saMultiFrame = 2, saFullFrame = 3, saMultiPlane = 4 };

// A single INTRA/EXTRA pair (its figures are those of the pair session).
struct TShownPair {};

struct TShownMultiFrame {
  int PairsUsed = 0, PairsTotal = 0;
  double PairRmsSemNm = 0, PairRmsCI95Nm = 0;
  std::string Warnings;
  // The frames that could not be read, as one sentence.
  std::string LoadErrors;
  // The statistics with the run's options, for the export's own block.
  std::shared_ptr<const TMultiFrameStatistics> Statistics;
};

struct TShownFullFrame {
  int StarsSolved = 0, StarsSelected = 0, StarsCandidates = 0;
  double MeanRmsNm = 0, RmsSpreadNm = 0, MeanPvNm = 0, MeanStrehl = 0;
  // The figures shown are the stars' means (not those of the field map).
  bool AverageShown = false;
};

struct TShownMultiPlane {
  TDiffractionTaskData Task;
  TDiffractionDiagnostics Diagnostics;
  // The window's protocol as it showed it (per-plane fit values, map terms,
  // calibration); empty when the result came without one.
  std::string Protocol;
};

using TShownAnalysisResult =
    std::variant<std::monostate, TShownPair, TShownMultiFrame, TShownFullFrame, TShownMultiPlane>;

// Where the shown result comes from. Source, backend, time and the mode items
// are stamped when an analysis hands its result over; summary and inputs are
// the analysis' own lines for the report.
struct TShownProvenance {
  std::string Source, Backend, Time;
  int ModeIndex = 0;       // mode selector at stamp time (0 SOR, 1 DM)
  double SorResidual = 0;  // the SOR solver's last relative residual at stamp time
  // A line naming the analysis and its model; its input files in full and
  // short enough for one line of the report.
  std::string Summary;
  std::vector<std::string> Inputs, InputsShort;
};

struct TShownResult {
  TShownAnalysisResult Analysis;
  TShownProvenance Provenance;

  TShownAnalysis Kind() const { return static_cast<TShownAnalysis>(Analysis.index()); }
  bool Is(TShownAnalysis kind) const { return Kind() == kind; }
  // The analysis' own record, nullptr when another analysis made the result.
  template <class T>
  const T* As() const {
    return std::get_if<T>(&Analysis);
  }
  template <class T>
  T* As() {
    return std::get_if<T>(&Analysis);
  }
  // No result: the analysis and the report lines go; the stamp stays until
  // the next result stamps its own.
  void Clear() {
    Analysis = std::monostate{};
    Provenance.Summary.clear();
    Provenance.Inputs.clear();
    Provenance.InputsShort.clear();
  }
};
