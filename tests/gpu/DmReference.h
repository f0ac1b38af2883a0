// An independent reference of the diffraction model of the solver libraries: a small
// pair problem (round pupil, wavefront raster, both planes' defocus and resampling
// tables, observed images) and its forward model summed directly in long double
// (pupil field, two-dimensional DFT, bilinear resampling, flux-normalised squared
// differences). The libraries' model errors are held to it.
#pragma once

#include <vector>

// A small pair problem: a round pupil on an n x n grid, a width x height wavefront
// raster and detector, both planes' defocus and resampling tables, observed images.
struct Problem {
  int n = 16, width = 8, height = 8, s = 1;
  double wavelength = 550;
  std::vector<int> grid, bx, by;
  std::vector<double> bu, bv;
  std::vector<double> defocus[2];
  std::vector<int> off[2][4];
  std::vector<double> fx[2], fy[2];
  std::vector<double> intra, extra, wavefront;
  int points() const { return int(grid.size()); }
  int pixels() const { return width * height; }
};

// A problem of an n x n grid, a width x height raster and s x s sub-samples per pixel.
Problem MakeProblem(int n, int width, int height, int s, unsigned seed);
// The model of one plane normalised to a flux of 1.
std::vector<long double> ReferenceModel(const Problem& p, const std::vector<double>& w, int plane);
// The model error of one plane against the problem's observed image.
long double ReferenceSse(const Problem& p, const std::vector<double>& w, int plane);
