// The diagnostics record of a multi-plane reconstruction: one entry per fitted
// plane and the global figures and texts that the protocol prints.
#pragma once

#include <limits>
#include <string>
#include <vector>

#include "diffraction/DiffractionData.h"

// Carries figures and texts from the stages of a fit to their readers as plain value members, with
// the per-plane records held inside the global one. Numbers start at 0 and texts empty, so a 0 can
// mean a stage that has not run as well as a measured zero. The residual-symmetry check resets its
// own group before it computes anything, so a record may be handed to it again.
struct TPlaneDiagnostics {
  int PlaneIndex = 0;
  std::string Name;
  double ZMm = 0.0;
  TPlanePositionSource PositionSource = TPlanePositionSource::ppsUnknown;
  int Kind = 0;
  int ValidPixels = 0;
  double ChiSquare = 0.0;
  double ChiSquarePerDof = 0.0;
  double Alpha = 0.0;
  double BackgroundAdu = 0.0;
  double ShiftXPx = 0.0;
  double ShiftYPx = 0.0;
  int GridSize = 0;
  std::string Note;
  double ElongationCos = 0.0;
  double ElongationSin = 0.0;
  double PositionCorrectionMm = 0.0;
  double SigmaZMm = 0.0;
  double WavelengthNm = 0.0;
  double BlurSigma1Px = 0.0;
  double BlurSigma2Px = 0.0;
  double BlurAngleDeg = 0.0;
  double DiscRadiusDataPx = 0.0;
  double DiscRadiusModelPx = 0.0;
  double DiscScaleFactor = 0.0;
};
using TPlaneDiagnosticsArray = std::vector<TPlaneDiagnostics>;

struct TDiffractionDiagnostics {
  TPlaneDiagnosticsArray Planes;
  int PlaneCount = 0;
  int DistinctPositions = 0;
  std::string StartMethod;
  int OptimisedModes = 0;
  std::string Conventions;
  std::string MultiStartMinima;
  std::string StopReason;
  std::string Backend;
  std::string Precision;
  std::string Warnings;
  double CriterionStart = 0.0;
  double CriterionFinal = 0.0;
  double ElapsedMs = 0.0;
  TIntArray ZernikeN;
  TIntArray ZernikeM;
  TDoubleVector CoefficientsNm;
  std::string GridText;
  std::string LeaveOneOut;
  int Evaluations = 0;
  double FocusOffsetMm = 0.0;
  std::string PositionsText;
  TNoiseFit NoiseFromDifferences;
  TNoiseFit NoiseFromResiduals;
  bool GainEstimated = false;
  double EstimatedGain = 0.0;
  double EstimatedBackgroundNoise = 0.0;
  std::string NoiseText;
  double DiscAstigmatismNm = 0.0;
  double CommonElongation = 0.0;
  double StartAstigmatismNm = 0.0;
  std::string DiscShapes;
  // The five even and odd figures are 0 before the residual-symmetry check and NaN after a check
  // that could not determine them.
  double EvenEnergyFraction = 0.0;
  double EvenFractionInterior = 0.0;
  double EvenFractionEdge = 0.0;
  double EvenRmsPercent = 0.0;
  double OddRmsPercent = 0.0;
  // The three lists run in parallel, one entry per fitted term; the constant term is left out.
  TIntArray EvenAmplitudeN;
  TIntArray EvenAmplitudeM;
  TDoubleVector EvenAmplitudeCoefficients;
  std::string ObstructionOffsetText;
  std::string AmplitudeFromResidualText;
  // Normalised pupil coordinates, where rho = 1 is the edge; entry j of X and Y belong together.
  TDoubleVector EdgeDefectX;
  TDoubleVector EdgeDefectY;
  TDoubleVector EdgeDefectImageXY;
  // Mask radius in px per propagator plane, 15 % of the disc radius; planes left out of the
  // symmetry check hold 0.
  TDoubleVector EdgeDefectPlaneRadius;
  std::string EdgeDefects;
  double ReliabilityChangeNm = 0.0;
  std::string Reliability;
  std::string ResidualSymmetry;
  std::string PositionsVsDiscs;
  std::string ObstructionFromDiscsText;
  double ObstructionUsed = 0.0;
  std::string PupilEdgeFromDiscsText;
  std::string PupilAmplitudeText;
  std::string ComaVsPosition;
};
