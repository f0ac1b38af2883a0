// The function the multi-plane fit minimises: Zernike coefficients (nm) -> the
// weighted sum of every plane's pixel criterion, with the gradient by the
// adjoint chain and the derivatives of the optional extra parameters (plane
// centres, position corrections, blur, pupil log-amplitude, coma slope).
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "diffraction/DiffractionBlur.h"
#include "diffraction/DiffractionData.h"
#include "diffraction/DiffractionObjective.h"
#include "diffraction/DiffractionPropagation.h"

struct TPlaneFit {
  double Alpha = 0.0;
  double Background = 0.0;
  bool Clipped = false;
  double ChiSquare = 0.0;
  int ValidPixels = 0;
  double ChiSquarePerDof = 0.0;
  double WeightedChiSquare = 0.0;
};
using TPlaneFitArray = std::vector<TPlaneFit>;

// Synthesis and projection go parallel from this many pupil points on.
constexpr int kObjectiveParallelPoints = 20000;
constexpr int kObjectiveSynthesisBlock = 2048;

class TMultiPlaneObjective {
 public:
  // The propagator is not owned and must outlive the objective.
  TMultiPlaneObjective(TMultiPlanePropagator& propagator, const TPupilModel& pupil, const TPreparedPlaneArray& planes,
                       const TIntArray& modeN, const TIntArray& modeM, const TObjectiveOptions& options);
  virtual ~TMultiPlaneObjective();
  TMultiPlaneObjective(const TMultiPlaneObjective&) = delete;
  TMultiPlaneObjective& operator=(const TMultiPlaneObjective&) = delete;

  double Value(const TDoubleVector& coefficients, TPlaneFitArray& fits);
  double ValueAndGradient(const TDoubleVector& coefficients, TDoubleVector& modeGradient, TDoubleVector& shiftGradient,
                          TPlaneFitArray& fits);

  void SetPositionCorrections(const TDoubleVector& values);
  TDoubleVector PositionGradient() const { return positionGradient_; }
  void SetBlur(const TDoubleVector& values);
  TDoubleVector BlurGradient() const { return blurGradient_; }
  void SetLogAmplitude(const TIntArray& n, const TIntArray& m, const TDoubleVector& coefficients);
  TDoubleVector AmplitudeGradient() const { return amplitudeGradient_; }
  void SetComaSlope(const TDoubleVector& values);
  TDoubleVector ComaSlopeGradient() const { return {comaSlopeGradient_[0], comaSlopeGradient_[1]}; }

  // The blurred, unscaled model of one plane with its least-squares scale and background.
  void PlaneModelImage(int planeIndex, const TDoubleVector& coefficients, TDoubleImage& image, double& alpha,
                       double& background);
  // Neighbour differences of the residuals with their model levels, for FitNoiseModel.
  void ResidualNoiseSamples(const TDoubleVector& coefficients, TDoubleVector& levels, TDoubleVector& differences);

  int ModeCount() const { return static_cast<int>(modeN_.size()); }
  int PointCount() const { return static_cast<int>(pointX_.size()); }
  int PlaneCount() const { return static_cast<int>(planes_.size()); }
  const TPreparedPlaneArray& Planes() const { return planes_; }
  const TIntArray& ModeN() const { return modeN_; }
  const TIntArray& ModeM() const { return modeM_; }
  int GpuState() const { return gpuState_; }

  // Sums of coefficient x basis value per pupil point into an N x N grid.
  void Synthesize(const std::vector<TDoubleVector>& basis, const TDoubleVector& coefficients, TDoubleImage& grid) const;
  // result[k] = sum_j basis[k][j] grid(point j).
  void Project(const std::vector<TDoubleVector>& basis, const TDoubleImage& grid, TDoubleVector& result) const;

 private:
  void CheckCoefficients(const TDoubleVector& c) const;
  void ApplyLogAmplitude();
  const TDoubleImage& PlaneOpd(int p, const TDoubleImage& opd, TDoubleImage& scratch) const;
  TDoubleImage ApplyBlur(int p, const TDoubleImage& image);
  double PlaneTerm(int p, const TDoubleImage& model, bool wantGradient, TPlaneFit& fit, TDoubleImage& gradient);
  // Body(p) for every plane: side by side where the propagator runs the planes
  // together, else in plane order.
  void ForEachPlane(const std::function<void(int)>& body);
  bool GpuEligible();
  bool GpuEvaluate(const TDoubleVector& c, bool withGradient, double& j, TDoubleVector& modeGradient,
                   TDoubleVector& shiftGradient, TPlaneFitArray& fits);
  void ShapeOnPoints(int n, int m, TDoubleVector& shape) const;

  TMultiPlanePropagator& propagator_;
  TPreparedPlaneArray planes_;
  TObjectiveOptions options_;
  TIntArray modeN_, modeM_;
  int gridSize_ = 0;
  double pupilScale_ = 1.0;
  TIntArray pointX_, pointY_;
  TDoubleVector pointRho_, pointTheta_;
  std::vector<TDoubleVector> basis_;
  TDoubleVector positionCorrections_;
  TDoubleVector defocusShape_;
  TDoubleVector positionGradient_;
  TDoubleVector cachedAlpha_, cachedBackground_;
  std::vector<char> cachedValid_;
  bool blurEnabled_ = false;
  TDoubleVector blurParams_;
  std::vector<std::unique_ptr<TPlaneBlur>> blurs_;
  TDoubleVector blurGradient_;
  bool amplitudeEnabled_ = false;
  TIntArray amplitudeN_, amplitudeM_;
  std::vector<TDoubleVector> amplitudeBasis_;
  TDoubleVector amplitudeCoefficients_;
  TDoubleVector amplitudeGradient_;
  TDoubleImage amplitudeGradientImage_;
  bool comaSlopeEnabled_ = false;
  double comaSlope_[2] = {0.0, 0.0};
  TDoubleVector comaShapeMinus_, comaShapePlus_;
  double comaSlopeGradient_[2] = {0.0, 0.0};
  int gpuState_ = 0;
  bool gpuModesSet_ = false;
};
