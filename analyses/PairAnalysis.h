// The reconstruction of one prepared INTRA/EXTRA pair, the same for every
// analysis: the main window's pair, each pair of the multi-frame analysis, each
// star of the full-frame analysis, each colour channel of the chromatic
// analysis and the SOR start of the joint fit.
//
// Every caller prepares its pair with PreparePair (analyses/PairPreparation.h:
// registration and crops, the pupil mask and the pair geometry, its own
// differences as options) and chooses the road in one options record; the
// one SOR/DM dispatch of the program lives in AnalyzePair. The SOR road solves
// the intensity-transport equation and fits the Zernike modes; the DM road
// runs the pair kernel's entry (the DM pair fit or the multi-plane joint fit
// of the pair).
//
// No Qt, no window; the records are plain values.
#pragma once

#include <string>
#include <vector>

#include "diffraction/DiffractionData.h"
#include "diffraction/DiffractionPairKernel.h"
#include "diffraction/RoddierDm.h"
#include "imaging/ImageTypes.h"
#include "roddier/RoddierCropSurround.h"
#include "roddier/RoddierPipeline.h"
#include "roddier/RoddierSolveOptions.h"
#include "roddier/RoddierTypes.h"

enum class TPairRoad : int { prSor = 0, prDm = 1 };

// One pair made ready by its caller. The images are the caller's, read in
// place: they must outlive the analysis.
struct TPreparedPair {
  // The registered, centred, equally sized crops and their pupil mask.
  const TDoubleImage* IntraCrop = nullptr;
  const TDoubleImage* ExtraCrop = nullptr;
  const TByteMask* Mask = nullptr;
  // Crops cut on whole pixels where the preparation made them (the DM road
  // reads them when the options ask for it and they have the crops' size).
  const TDoubleImage* IntraWholePixel = nullptr;
  const TDoubleImage* ExtraWholePixel = nullptr;
  // The squares the crops were cut from, for the sky statistics of the SOR
  // source; none: the crops' own border.
  const TCropSurround* IntraSurround = nullptr;
  const TCropSurround* ExtraSurround = nullptr;
  TInstrumentParams Instrument;
  TPairGeometry Geometry;
  // DM road: the raw frames for the multi-plane pair kernel, each plane's own
  // defocus (0 = the geometry's) and loaded-image pixels per map pixel.
  TPairRawImages Raw;
  double PlaneDefocusIntraMm = 0.0;
  double PlaneDefocusExtraMm = 0.0;
  double SamplingScaleIntra = 1.0;
  double SamplingScaleExtra = 1.0;
};

// The one options record of a pair reconstruction. The member defaults are the
// program's own solver defaults; each analysis states where it differs.
struct TPairAnalysisOptions {
  TPairRoad Road = TPairRoad::prSor;
  int SorIterations = 2500;
  double SorRelaxation = kDefaultSorRelaxation;
  int ZernikeOrder = 8;
  TRemovedModes Removed;
  bool Autocollimation = false;  // double pass: maps, coefficients and figures halved
  int DefocusSign = 1;           // +1 or -1 (the DM road treats every negative value as -1)
  // DM road: passes, steps, grid, optimiser, pair kernel and descent. Its SOR,
  // Zernike, removal, double-pass, sign and plane fields are set from the
  // fields above and from the prepared pair.
  TAdvancedOptions Dm;
  bool DmOnWholePixels = false;
  // DM road, pair kernel 1: the joint fit's SOR start (empty: none). It must
  // solve on the SOR road only, so that a pair's joint fit cannot reach
  // another joint fit.
  TSorPairSolve JointFitSorStart;
};

// What one reconstruction gives back.
struct TPairAnalysisOutcome {
  TWavefrontResult Wavefront;
  TAdvancedDiagnostics Diagnostics;  // DM road; untouched defaults on the SOR road
  TRoddierPairRunInfo SorRun;        // SOR road
  // The road's figures in one place: the method text, the SOR sweeps and
  // residual (of the DM road's SOR start), and why the SOR ran on the CPU.
  std::string Backend;
  int SorIterations = 0;
  double SorResidual = 0.0;
  std::string SorCpuReason;
  // Warnings for the pair's notes, in this order: the multi-plane kernel's,
  // the DM grid's fallback, the SOR on the CPU, the SOR convergence.
  std::vector<std::string> Notes;
};

// Empty when the options make sense, else the first sentence that says which
// field is absurd.
std::string CheckPairAnalysisOptions(const TPairAnalysisOptions& options);
// The SOR road's record of the options is PairSolveOptionsOf (RoddierSolveOptions.h).
// The DM road's record: Options.Dm with the common fields and the pair's planes.
TAdvancedOptions DmOptionsOf(const TPairAnalysisOptions& options, const TPreparedPair& pair);
// The window's solver choice as pair options: the road, the SOR and Zernike
// fields, the removal set and the DM settings (checked as CheckSolverSettings
// checks them).
TPairAnalysisOptions PairAnalysisOptionsOf(const TSolverSettings& settings);

// Raises the check's sentence, a pair without crops or mask, and whatever the
// road raises (with its own sentence); Outcome is then not usable.
void AnalyzePair(const TPreparedPair& pair, const TPairAnalysisOptions& options, TPairAnalysisOutcome& outcome);
