// The joint multi-plane fit: the solver state that maps the fitted quantities
// to one variable vector for L-BFGS, the start from an INTRA/EXTRA pair, and
// the core fit that raises the Zernike order step by step and forms the
// diagnostics and the output wavefront.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "diffraction/DiffractionData.h"
#include "diffraction/DiffractionLbfgs.h"
#include "diffraction/DiffractionMultiPlane.h"
#include "diffraction/DiffractionObjective.h"
#include "diffraction/DiffractionPropagation.h"
#include "diffraction/DiffractionResults.h"
#include "roddier/RoddierTypes.h"

// Wavefront modes n = 2..order, m = -n, -n + 2, ..., n; returns the count.
int ZernikeModeList(int order, TIntArray& n, TIntArray& m);

class TSolver {
 public:
  TSolver() = default;
  virtual ~TSolver();
  TSolver(const TSolver&) = delete;
  TSolver& operator=(const TSolver&) = delete;

  std::unique_ptr<TMultiPlanePropagator> Propagator;
  std::unique_ptr<TMultiPlaneObjective> Objective;
  TPupilModel Pupil;
  TPreparedPlaneArray Planes;
  TObjectiveOptions ObjectiveOptions;
  TPlaneGeometryArray Geometries;
  TDoubleVector Coefficients;
  TIntArray ModeN, ModeM;
  int Evaluations = 0;
  bool FitShifts = false;
  TDoubleVector ShiftScale;
  bool FitPositions = false;
  TDoubleVector PositionCorrections;
  TDoubleVector PositionSigmas;
  double DefocusNmPerMm = 0.0;
  bool FitBlur = false;
  TDoubleVector Blur;
  std::vector<bool> BlurFixed;
  bool FitAmplitude = false;
  TIntArray AmplitudeN, AmplitudeM;
  TDoubleVector Amplitude;
  bool FitComaSlope = false;
  TDoubleVector ComaSlope;
  double ComaSlopeScaleMm = 0.0;

  void SetOrder(int order);
  double Optimize(int order, int maxIterations, int rounds, std::string& stopReason);
  double ZernikeObjective(const TDoubleVector& x, TDoubleVector& gradient);
  double JointObjective(const TDoubleVector& x, TDoubleVector& gradient);
  double CurrentValue();
  void GetShifts(TDoubleVector& centres) const;
  void SetShifts(const TDoubleVector& centres);
  int PositionVariableCount() const;
  int BlurVariableCount() const;
  int AmplitudeVariableCount() const;
  int ComaSlopeVariableCount() const;
  // Hands the switched-on extra groups to an objective (also a leave-one-out one).
  void ConfigureObjective(TMultiPlaneObjective& objective) const;

 private:
  double Priors() const;
  void PackJoint(TDoubleVector& x) const;
  // Unpacks x into the solver and the objective; returns the mode coefficients.
  TDoubleVector UnpackJoint(const TDoubleVector& x);
};

// Max asymmetry of a pair that the SOR start accepts (the multi-frame default).
constexpr double kSorStartMaxAsymmetry = 0.5;

// The start from the most symmetric INTRA/EXTRA pair of the fit planes, solved
// by Solver (empty: no start, the text says why).
bool SorStartFromPair(const TMeasurementPlaneArray& planes, const TIntArray& fitPlanes, const TPupilModel& pupil,
                      int order, const TIntArray& n, const TIntArray& m, const TSorPairSolve& solver,
                      TDoubleVector& coefficients, std::string& text);

// The centre shifts a finished fit ended with, in the layout of StartShifts.
TDoubleVector FittedShifts(const TDiffractionDiagnostics& d);

void CoreFit(TWavefrontResult& result, const TMeasurementPlaneArray& planes, const TPupilModel& pupil,
             const TDiffractionOptions& options, TDiffractionDiagnostics& diagnostics);
