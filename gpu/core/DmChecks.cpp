/*
 * Host arrays are validated here in full before an upload may touch the device, so a rejected call
 * leaves both the device data and the readiness flags as they were. The checks read the context's
 * sizes and flags but never change them; the callers set a flag only after the upload that follows
 * a passed check. Null tests come first in each check, because the later loops dereference the
 * pointers. Array lengths are taken from the context, so the caller's buffers must match its
 * current sizes.
 */
#include "gpu/core/DmChecks.h"

#include <cmath>
#include <limits>
#include <vector>

#include "gpu/core/WfsSettings.h"
#include "wfsolve_api.h"

namespace {

bool UnitFraction(double v) { return std::isfinite(v) && v >= 0 && v < 1; }

// A count of zero gives true, so an empty array passes.
bool AllFinite(const double* v, int64_t count) {
  for (int64_t i = 0; i < count; ++i)
    if (!std::isfinite(v[i])) return false;
  return true;
}

}  // namespace

int CheckPupilGeometry(const DmContextBase& c, const int* grid_index, const int* bx, const int* by, const double* bu,
                       const double* bv) {
  if (!grid_index || !bx || !by || !bu || !bv) return WFSOLVE_ERR_PUPIL_POINTERS;
  const int64_t cells = int64_t(c.n) * c.n;
  std::vector<unsigned char> used(static_cast<size_t>(cells), 0);
  for (int p = 0; p < c.point_count; ++p) {
    const int g = grid_index[p];
    // The range test must precede the lookup in used, which has exactly n * n entries.
    if (g < 0 || g >= cells || used[size_t(g)]) return WFSOLVE_ERR_GRID_INDEX;
    used[size_t(g)] = 1;
    // The limits leave room for the neighbours at bx + 1 and by + 1: with width 100, bx may be at
    // most 98. A negative bx skips this test, but the point's fractions are still checked.
    if (bx[p] >= 0 && (bx[p] >= c.width - 1 || by[p] < 0 || by[p] > c.height - 2)) return WFSOLVE_ERR_WAVEFRONT_INDEX;
    if (!UnitFraction(bu[p]) || !UnitFraction(bv[p])) return WFSOLVE_ERR_WAVEFRONT_FRACTION;
  }
  return 0;
}

int CheckSubsampleCount(const DmContextBase* c, int s) {
  return (!c || s < 1 || s > 8) ? WFSOLVE_ERR_SUBSAMPLE_COUNT : 0;
}

int CheckSubsampleSize(const DmContextBase& c, int s) {
  // The 64-bit product cannot wrap before the comparison: s = 8 with 33554432 pixels gives
  // 2147483648, one above the limit.
  return int64_t(s) * s * c.pixels > std::numeric_limits<int32_t>::max() ? WFSOLVE_ERR_SUBSAMPLE_SIZE : 0;
}

int CheckPlaneParams(const DmContextBase* c, int plane, const double* defocus, const int* off00, const int* off10,
                     const int* off01, const int* off11, const double* frac_x, const double* frac_y) {
  if (!c || (plane != 0 && plane != 1) || !defocus || !off00 || !off10 || !off01 || !off11 || !frac_x || !frac_y)
    return WFSOLVE_ERR_PLANE_PARAMS;
  const int64_t cells = int64_t(c->n) * c->n;
  // The four offset tables and both fractions have one entry per sub-sample, while defocus has one
  // per pupil point.
  const int64_t entries = TableEntries(*c);
  for (int64_t j = 0; j < entries; ++j) {
    for (const int* t : {off00, off10, off01, off11})
      if (t[j] < 0 || t[j] >= cells) return WFSOLVE_ERR_PLANE_OFFSET;
    if (!UnitFraction(frac_x[j]) || !UnitFraction(frac_y[j])) return WFSOLVE_ERR_DETECTOR_FRACTION;
  }
  return AllFinite(defocus, c->point_count) ? 0 : WFSOLVE_ERR_DEFOCUS;
}

int CheckObservedImages(const DmContextBase* c, const double* intra, const double* extra) {
  // Finiteness is settled first because a NaN would pass the negative test below.
  if (!c || !intra || !AllFinite(intra, c->pixels) || !extra || !AllFinite(extra, c->pixels))
    return WFSOLVE_ERR_OBSERVED_IMAGES;
  double sum_intra = 0, sum_extra = 0;
  for (int i = 0; i < c->pixels; ++i) {
    if (intra[i] < 0 || extra[i] < 0) return WFSOLVE_ERR_NEGATIVE_INTENSITY;
    sum_intra += intra[i];
    sum_extra += extra[i];
  }
  return (sum_intra > 0 && sum_extra > 0) ? 0 : WFSOLVE_ERR_ZERO_FLUX;
}

int CheckActivePixels(const DmContextBase* c, int count, const int* x, const int* y) {
  if (!c || count <= 0 || !x || !y) return WFSOLVE_ERR_ACTIVE_PIXELS;
  std::vector<unsigned char> listed(static_cast<size_t>(c->pixels), 0);
  for (int i = 0; i < count; ++i) {
    if (x[i] < 0 || x[i] >= c->width || y[i] < 0 || y[i] >= c->height) return WFSOLVE_ERR_ACTIVE_PIXEL_RANGE;
    // Row-major index: x = 5, y = 2 at width 100 gives 205.
    const size_t k = size_t(y[i]) * size_t(c->width) + size_t(x[i]);
    if (listed[k]) return WFSOLVE_ERR_DUPLICATE_ACTIVE_PIXEL;
    listed[k] = 1;
  }
  return 0;
}

int CheckModes(const DmContextBase* c, int mode_count, const double* modes) {
  // The active pixels must be set first, since their count is the length of each mode.
  if (!c || !c->active_set || mode_count <= 0 || !modes) return WFSOLVE_ERR_MODE_DATA;
  const int64_t elements = int64_t(mode_count) * c->active_count;
  const int64_t largest = std::numeric_limits<int64_t>::max() / 8;
  // The size limits are tested before AllFinite walks the array.
  if (elements > largest || uint64_t(elements) > std::numeric_limits<size_t>::max() / 8 || !AllFinite(modes, elements))
    return WFSOLVE_ERR_MODE_DATA_SIZE;
  return 0;
}

int CheckWavefront(const DmContextBase* c, const double* wavefront) {
  return (!c || !wavefront || !AllFinite(wavefront, c->pixels)) ? WFSOLVE_ERR_WAVEFRONT : 0;
}

// Active pixels and modes are not covered; trial evaluations test those themselves.
int ReadinessCode(const DmContextBase* c, bool plane0_set, bool plane1_set) {
  if (!c) return WFSOLVE_ERR_NULL_CONTEXT;
  if (!c->pupil_set) return WFSOLVE_ERR_NO_PUPIL_GEOMETRY;
  if (!plane0_set || !plane1_set) return WFSOLVE_ERR_NO_PLANE_PARAMS;
  if (!c->images_set) return WFSOLVE_ERR_NO_OBSERVED_IMAGES;
  if (!c->wavefront_set) return WFSOLVE_ERR_NO_WAVEFRONT;
  return 0;
}

void DefocusForDevice(const double* defocus, int count, double wavelength, bool reduce, double* out) {
  for (int i = 0; i < count; ++i) out[i] = reduce ? ReduceToOneWave(defocus[i], wavelength) : defocus[i];
}
