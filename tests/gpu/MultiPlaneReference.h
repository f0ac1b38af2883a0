// An independent reference of the multi-plane propagator, summed directly in long
// double: the pupil field with its checkerboard sign, a direct two-dimensional DFT,
// the detector sampling written out step by step from the geometry record, and the
// adjoint as the explicit transpose (scatter of the weights, inverse DFT at the pupil
// points). It shares no code with the libraries.
#pragma once

#include <vector>

#include "wfsolve_api.h"

struct MpRefPlane {
  int width = 0, height = 0, oversample = 1;
  MpPlaneGeometry geometry{};
  std::vector<double> defocus;  // one value per pupil point
};

struct MpRefProblem {
  int n = 0;
  double wavelength = 0;
  std::vector<int> grid;
  std::vector<double> amplitude;
  std::vector<MpRefPlane> planes;
  int points() const { return int(grid.size()); }
};

// A round pupil of the given radius (in cells) around the grid centre, with an uneven
// amplitude, on an n x n grid, and three planes: plain defocused, mirrored with unequal
// pitches, rotated and mirrored; each width x height pixels with s x s sub-samples.
MpRefProblem MakeMpProblem(int n, double radius, int width, int height, int s);

// A smooth OPD with a few waves of structure, and random-looking modes and weights.
std::vector<double> MpTestOpd(const MpRefProblem& p, double waves);
std::vector<double> MpTestModes(const MpRefProblem& p, int count);
std::vector<double> MpTestWeights(int count, unsigned seed);

std::vector<long double> MpRefForward(const MpRefProblem& p, int plane, const std::vector<double>& opd);
// dJ/dOPD per point and the two axis terms for J = sum of dj x model.
void MpRefAdjoint(const MpRefProblem& p, int plane, const std::vector<double>& opd, const std::vector<double>& dj,
                  std::vector<long double>& grad, long double axis[2]);

// max |a - b| / max |b|.
double MpRelativeError(const std::vector<double>& a, const std::vector<long double>& b);
