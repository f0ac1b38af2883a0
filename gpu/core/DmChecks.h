// Host-side checks of the diffraction-model uploads and evaluations, shared by both
// solver libraries. Each returns 0 when the data may go to the device, else the
// BackendErrorCode of the first failure, in the order the checks are made.
#pragma once

#include <cstdint>

#include "gpu/core/DmContextBase.h"

// cuda_set_pupil_geometry: grid indices unique and inside the n x n grid, wavefront
// cells inside the raster (by is looked at only when bx >= 0), fractions in [0, 1).
int CheckPupilGeometry(const DmContextBase& c, const int* grid_index, const int* bx, const int* by, const double* bu,
                       const double* bv);
// cuda_set_pixel_subsamples: s in 1..8 and s^2 x N within 2^31 - 1 (without the "same
// value" short cut, which the caller takes first).
int CheckSubsampleCount(const DmContextBase* c, int s);
int CheckSubsampleSize(const DmContextBase& c, int s);
// cuda_set_plane_params for the context's current sub-sample count.
int CheckPlaneParams(const DmContextBase* c, int plane, const double* defocus, const int* off00, const int* off10,
                     const int* off01, const int* off11, const double* frac_x, const double* frac_y);
int CheckObservedImages(const DmContextBase* c, const double* intra, const double* extra);
int CheckActivePixels(const DmContextBase* c, int count, const int* x, const int* y);
int CheckModes(const DmContextBase* c, int mode_count, const double* modes);
int CheckWavefront(const DmContextBase* c, const double* wavefront);

// The readiness rule of evaluations: -1, -2, -3, -4, -5 in this order, else 0.
int ReadinessCode(const DmContextBase* c, bool plane0_set, bool plane1_set);

// The host value of an SSE slot is usable: finite and below 1e300.
inline bool UsableModelError(double v) { return v == v && v < 1e300 && v > -1e300; }

// Defocus values as the device gets them: unchanged in FP64, reduced to within half a
// wave in the float precisions unless reduce is false.
void DefocusForDevice(const double* defocus, int count, double wavelength, bool reduce, double* out);

// Elements of a table of s^2 x N entries.
inline int64_t TableEntries(const DmContextBase& c) { return int64_t(c.subsamples) * c.subsamples * c.pixels; }
