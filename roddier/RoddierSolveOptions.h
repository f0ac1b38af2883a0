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

// The modes a result leaves out of its filtered map (piston always is). The
// member defaults are the program's own: tilt and defocus removed. Every
// analysis carries one such set; the records that still name the five flags
// one by one (stored as such) convert at their edge with RemovedModesOf and
// SetRemovedModes.
struct TRemovedModes {
  bool Tilt = true;
  bool Defocus = true;
  bool Coma = false;
  bool Astigmatism = false;
  bool Spherical = false;
  bool operator==(const TRemovedModes&) const = default;
};

// The set of any record that names the five flags RemoveTilt .. RemoveSpherical.
template <class T>
TRemovedModes RemovedModesOf(const T& from) {
  return TRemovedModes{from.RemoveTilt, from.RemoveDefocus, from.RemoveComa, from.RemoveAstigmatism,
                       from.RemoveSpherical};
}
template <class T>
void SetRemovedModes(T& to, const TRemovedModes& modes) {
  to.RemoveTilt = modes.Tilt;
  to.RemoveDefocus = modes.Defocus;
  to.RemoveComa = modes.Coma;
  to.RemoveAstigmatism = modes.Astigmatism;
  to.RemoveSpherical = modes.Spherical;
}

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

// The SOR and Zernike-fit fields every options record carries, paired with
// the fields of this one record: the only place that names them, so that a new
// fit option is a field of TPairSolveOptions and one line here, whichever
// records carry it. The records spell the sweeps SORIterations, SorIterations
// or Iterations, the relaxation SORRelaxation, SorRelaxation or Relaxation (a
// record without one keeps the default), the removals as the five flags or one
// TRemovedModes named Removed, and the double pass Autocollimation or
// AutoCollimation. Link(recordField, pairField) copies in the caller's direction.
template <class R, class P, class Link>
void LinkPairSolveFields(R& r, P& p, Link link) {
  if constexpr (requires { r.SORIterations; })
    link(r.SORIterations, p.Iterations);
  else if constexpr (requires { r.SorIterations; })
    link(r.SorIterations, p.Iterations);
  else
    link(r.Iterations, p.Iterations);
  if constexpr (requires { r.SORRelaxation; })
    link(r.SORRelaxation, p.Relaxation);
  else if constexpr (requires { r.SorRelaxation; })
    link(r.SorRelaxation, p.Relaxation);
  else if constexpr (requires { r.Relaxation; })
    link(r.Relaxation, p.Relaxation);
  link(r.ZernikeOrder, p.ZernikeOrder);
  if constexpr (requires { r.Removed; }) {
    link(r.Removed.Tilt, p.RemoveTilt);
    link(r.Removed.Defocus, p.RemoveDefocus);
    link(r.Removed.Coma, p.RemoveComa);
    link(r.Removed.Astigmatism, p.RemoveAstigmatism);
    link(r.Removed.Spherical, p.RemoveSpherical);
  } else {
    link(r.RemoveTilt, p.RemoveTilt);
    link(r.RemoveDefocus, p.RemoveDefocus);
    link(r.RemoveComa, p.RemoveComa);
    link(r.RemoveAstigmatism, p.RemoveAstigmatism);
    link(r.RemoveSpherical, p.RemoveSpherical);
  }
  if constexpr (requires { r.AutoCollimation; })
    link(r.AutoCollimation, p.Autocollimation);
  else
    link(r.Autocollimation, p.Autocollimation);
}
// The pair-solve record of any options record, and its fields written back.
template <class T>
TPairSolveOptions PairSolveOptionsOf(const T& from) {
  TPairSolveOptions p;
  LinkPairSolveFields(from, p, [](const auto& field, auto& into) { into = field; });
  return p;
}
template <class T>
void SetPairSolveOptions(T& to, const TPairSolveOptions& p) {
  LinkPairSolveFields(to, p, [](auto& field, const auto& from) { field = from; });
}

// Empty when the order suits the Zernike fit, else the sentence that says why not.
std::string CheckZernikeFitOptions(const TPairSolveOptions& options);
// Empty when every field suits the pair solve, else the first sentence that says
// which field is absurd.
std::string CheckPairSolveOptions(const TPairSolveOptions& options);
// Empty when the diffraction-model search settings make sense (passes at least
// 1, finite steps with 0 < min <= initial, a grid of 0 = automatic or a power
// of two 16..4096), else the sentence that says why not.
std::string CheckDmSearchOptions(int passes, double initialStepNm, double minStepNm, int gridSize);
// The same checks raising the sentence as the program's error.
void RequireZernikeFitOptions(const TPairSolveOptions& options);
void RequirePairSolveOptions(const TPairSolveOptions& options);
