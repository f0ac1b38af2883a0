// The choices of one pair solve and of the Zernike fit behind it, in one record,
// so that a call names each removal flag instead of passing a row of booleans.
#pragma once

#include <string>

// The SOR relaxation factor the pair solve starts from (the solver may raise it
// towards the optimum for the pupil size).
inline constexpr double kDefaultSorRelaxation = 1.65;
// Highest Zernike order the fit accepts; the basis memory check refuses large
// orders on big pupils long before this.
inline constexpr int kMaxFitZernikeOrder = 100;
// Highest SOR sweep count the pair solve accepts.
inline constexpr int kMaxPairSorIterations = 1000000;

// The member defaults are the program's own solver defaults.
struct TPairSolveOptions {
  int Iterations = 2500;  // SOR sweeps
  double Relaxation = kDefaultSorRelaxation;
  int ZernikeOrder = 8;
  // Modes left out of the filtered map (piston always is).
  bool RemoveTilt = true;
  bool RemoveDefocus = true;
  bool RemoveComa = false;
  bool RemoveAstigmatism = false;
  bool RemoveSpherical = false;
  // Double-pass measurement: maps, coefficients and figures are halved.
  bool Autocollimation = false;
};

// The five removal flags of any record that names them the same way.
template <class T>
void TakeRemovalFlags(TPairSolveOptions& options, const T& from) {
  options.RemoveTilt = from.RemoveTilt;
  options.RemoveDefocus = from.RemoveDefocus;
  options.RemoveComa = from.RemoveComa;
  options.RemoveAstigmatism = from.RemoveAstigmatism;
  options.RemoveSpherical = from.RemoveSpherical;
}

// Empty when the order suits the Zernike fit, else the sentence that says why not.
std::string CheckZernikeFitOptions(const TPairSolveOptions& options);
// Empty when every field suits the pair solve, else the first sentence that says
// which field is absurd.
std::string CheckPairSolveOptions(const TPairSolveOptions& options);
// The same checks raising the sentence as the program's error.
void RequireZernikeFitOptions(const TPairSolveOptions& options);
void RequirePairSolveOptions(const TPairSolveOptions& options);
