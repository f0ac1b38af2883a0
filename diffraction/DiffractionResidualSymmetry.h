// The residual-symmetry check of the joint fit: the smoothed fit residuals of
// every defocused disc are mapped back onto the pupil and split into a part
// common to both sides of the focus (even: pupil amplitude, scale, blur,
// spectrum, detector) and a part of opposite sign (odd: wavefront-like). A
// pupil log-amplitude is fitted to the even part, and points of the pupil
// edge where both sides agree on a large even residual are reported as local
// edge defects, with their image positions in every plane for masking.
#pragma once

#include "diffraction/DiffractionData.h"
#include "diffraction/DiffractionFit.h"
#include "diffraction/DiffractionPropagation.h"
#include "diffraction/DiffractionResults.h"

// Image column U and row V where the normalised pupil point (X, Y) (rho = 1 at
// the edge) lands on a defocused plane, by geometric optics.
void PupilToImage(const TPlaneGeometry& geometry, const TPupilModel& pupil, double x, double y, double& u, double& v);

// Bilinear value of Map at column U and row V; False when a neighbour lies
// outside the map or is NaN (Value is then left alone).
bool SampleBilinear(const TDoubleImage& map, double u, double v, double& value);

// The normalised residual (Data - model) / disc level of a prepared plane at
// its valid pixels, NaN elsewhere, as the mean over the 5 x 5 window of each
// pixel (at least 13 values, else NaN).
TDoubleImage SmoothedResidualMap(const TPreparedPlane& plane, const TDoubleImage& model, double alpha,
                                 double background, double level);

// Fills the even/odd fractions and percentages, the log-amplitude of the even
// residual, the edge defects and the ResidualSymmetry text of the diagnostics.
// Coefficients are the solver's modes (with the defocus restored when it was
// fitted as a focus offset). Pooled = False runs every loop on the calling
// thread; the results are the same either way.
void CheckResidualSymmetry(TSolver& solver, const TDoubleVector& coefficients, const TPupilModel& pupil,
                           int amplitudeOrder, TDiffractionDiagnostics& diagnostics, bool pooled = true);
