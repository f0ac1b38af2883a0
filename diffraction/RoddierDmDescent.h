// The gradient stage of the diffraction-model fit. The coordinate searches
// move one mode by a fixed step at a time: from an SOR start that reads
// strong spherical aberration 40 % low they would need hundreds of passes to
// reach the objective's minimum, and with their pass budget they stop far
// short of it. This stage first walks the mode coefficients down the
// objective by a quasi-Newton (BFGS) descent on its exact gradient, which the
// adjoint of the model gives for the price of one more transform per plane.
#pragma once

#include <cstdint>
#include <vector>

#include "diffraction/RoddierDm.h"

struct TDmSearchState;

struct TDmDescentReport {
  int Iterations = 0;
  int Evaluations = 0;  // forward models of both planes (each with its gradient or not)
  double ObjectiveStart = 0.0;
  double ObjectiveStartIntra = 0.0;
  double ObjectiveStartExtra = 0.0;
  double ObjectiveEnd = 0.0;
  bool Converged = false;    // stopped by its tolerances, not by the iteration cap
  double BlurIntraPx = 0.0;  // the fitted blur of each plane's model
  double BlurExtraPx = 0.0;
  double ExtraShiftNm[2] = {0.0, 0.0};  // EXTRA's own tilt (x, y) at the end
};

// The objective of Map (both planes) and its gradient with respect to the
// coefficients of Modes (Map + sum c_j Modes[j]), by the adjoint model. The
// planes run on the worker pool; the result does not depend on the thread
// count. Gradient may be null for the objective alone.
class TDmGradientModel {
 public:
  TDmGradientModel(TDmSearchState& st, const TModes& modes);
  ~TDmGradientModel();
  TDmGradientModel(const TDmGradientModel&) = delete;
  TDmGradientModel& operator=(const TDmGradientModel&) = delete;
  double Evaluate(const TDoubleImage& map, std::vector<double>* gradient, double* fIntra = nullptr,
                  double* fExtra = nullptr);
  // Registration centres each observed disc on its own, so the two discs need
  // not lie where one wavefront tilt would put them both (coma moves a disc's
  // centroid by a little more on one side of focus than on the other, and the
  // frames of a real pair are never pointed alike). EXTRA's model therefore
  // moves by a tilt of its own, in nm of the unit tilt modes 2u and 2v of the
  // pupil; Evaluate's gradient carries these two after the modes'.
  static constexpr int kShiftParameters = 2;
  void SetExtraShift(double tiltXNm, double tiltYNm);
  // A Gaussian blur of each plane's model image (seeing, guiding, the
  // camera's own spread), sigma in detector pixels; 0 = none.
  void SetBlur(int plane, double sigmaPx);
  double Blur(int plane) const;
  // The centroid (detector pixels) of each plane's last model image.
  void ModelCentroid(int plane, double& x, double& y) const;
  // The modes the gradient is projected on from now on (defined on the same
  // pixels); the caller keeps them alive.
  void SetModes(const TModes& modes);
  // The current modes' values at the active pixels, mode after mode.
  const std::vector<double>& ModeSamples() const { return modeSamples_; }
  // The blur that brings each plane's model of Map closest to its observed
  // image (a golden-section search on [0, MaxSigmaPx]); one transform per plane.
  void FitBlur(const TDoubleImage& map, double maxSigmaPx);

 private:
  struct TPlaneWork;
  TDmSearchState& st_;
  const TModes* modes_;
  std::vector<double> modeSamples_;
  std::vector<double> sampleGradient_;  // d objective / d map at the active pixels
  std::vector<TPlaneWork*> planes_;
  double shift_[2] = {0.0, 0.0};
};

// Descends from st.W over Modes (defined on st.Xs, st.Ys); st.W, st.F, st.FI
// and st.FE end at the best point found (never worse than the start). With
// Extended, the descent goes on over those modes (Modes and more) once it has
// converged over Modes: the large moves are made with few modes, and the
// finer ones pick up only what is left. Raises the model's own sentences
// ("Zero simulated flux.").
void RunDmDescent(TDmSearchState& st, const TModes& modes, int maxIterations, TDmDescentReport& report,
                  const TModes* extended = nullptr);
