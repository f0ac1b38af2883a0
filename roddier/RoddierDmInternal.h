// Pieces of the diffraction model shared by its own files: the two halves of
// one plane's forward model around the FFT, usable on any N x N buffer.
#pragma once

#include "roddier/RoddierDm.h"

// Writes the unit-amplitude pupil field of Map into Buffer (which the caller
// has cleared); only the pupil cells are touched.
void FillPupilField(const TSimContext& ctx, int plane, const TDoubleImage& map, TComplexSample* buffer);
// Bilinear detector sampling of the transformed Buffer into Model (Width x
// Height values); returns the total.
double SampleDetector(const TSimContext& ctx, int plane, const TComplexSample* buffer, double* model);
