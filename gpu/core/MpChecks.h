// What both solver libraries share of the multi-plane propagator besides the per-sample
// math: the argument checks with their messages, the plane record, the message slots,
// the affine detector map with its inverse and the pruned FFT ranges.
#pragma once

#include <cstdint>
#include <exception>
#include <new>
#include <string>

#include "wfsolve_api.h"

// The largest mode count of mp_set_modes.
constexpr int kMpMaxModes = 4096;
// Points per block of the projection's partial sums.
constexpr int kMpBlockPoints = 4096;

// mp_create's checks before the grid indices; null when they pass. limit_square also
// refuses an n whose square exceeds 2147483647.
const char* MpCreateArgumentsError(int n, int point_count, const int* grid_index, const double* amplitude,
                                   double wavelength, int plane_count, bool limit_square);
// "mp_create: grid index out of range" when an index is below 0 or not below n^2.
const char* MpGridIndexError(int n, int point_count, const int* grid_index);

// mp_set_plane's checks. The CUDA library checks the missing defocus before the geometry
// values, the Vulkan library after them.
enum class MpPlaneCheckOrder { DefocusFirst, GeometryFirst };
const char* MpSetPlaneError(bool handle, int plane, int plane_count, int width, int height, int oversample,
                            const MpPlaneGeometry* geometry, bool defocus_given, bool has_defocus,
                            MpPlaneCheckOrder order);

// The plane state both libraries keep.
struct MpPlaneRecord {
  int width = 0;
  int height = 0;
  int oversample = 1;
  MpPlaneGeometry geometry{};
  bool set = false;
};

// The context's message (511 characters at most) and the thread's multi-plane slot.
struct MpMessage {
  char text[WFSOLVE_LAST_ERROR_BUFFER] = {};
};
// A failing call: the thread's slot and, when given, the context's message.
void MpFail(MpMessage* context, const char* text);
inline void MpFail(MpMessage* context, const std::string& text) { MpFail(context, text.c_str()); }
void MpClear(MpMessage* context);
void MpClearThread();

// The shared shape of every export: run the body, turn any exception into the
// call's message (fallback when the exception has no text); true when the body completed.
template <typename Body>
bool MpGuarded(MpMessage* message, const char* fallback, Body&& body) {
  try {
    body();
    return true;
  } catch (const std::bad_alloc&) {
    MpFail(message, "host allocation failed");
  } catch (const std::exception& e) {
    MpFail(message, *e.what() ? e.what() : fallback);
  } catch (...) {
    MpFail(message, "host allocation failed");
  }
  return false;
}
// An export's failure (0) with its message, and its success (1) clearing it.
inline int MpFailed(MpMessage* message, const char* text) {
  MpFail(message, text);
  return 0;
}
inline int MpSucceeded(MpMessage* message) {
  MpClear(message);
  return 1;
}
// mp_get_last_error: the context's message, or the thread's for a null context.
int MpCopyLastError(const MpMessage* context, char* buffer, int length);

// The defocus uploaded in FP32: wrapped to one wave in double.
double MpWrapDefocus(double defocus, double wavelength);

// The detector mapping as an affine function of the sub-sample indices a = x s + sx and
// b = y s + sy: fx = ax0 + axa a + axb b (column), fy = ay0 + aya a + ayb b (row), both
// including the centre index h; and its inverse a = ia0 + iax fx + iay fy,
// b = ib0 + ibx fx + iby fy.
struct MpAffineMap {
  double ax0, axa, axb, ay0, aya, ayb;
  double ia0, iax, iay, ib0, ibx, iby;
};
MpAffineMap MpDeriveMap(const MpPlaneGeometry& g, int oversample, int h);
// A map whose inverse is not finite cannot be gathered: "mp_set_plane: singular detector map".
bool MpMapInvertible(const MpAffineMap& m);

// A run of grid rows (or columns): first and count.
struct MpRange {
  int first = 0;
  int count = 0;
};
// The Vulkan library's column range of a plane: the columns its sub-samples read, with a
// margin, or all n when the plane reaches the grid's edge.
MpRange MpColumnRange(const MpAffineMap& m, int width, int height, int oversample, int n);
// Union of the adjoint row range so far with a new range (count 0: none yet).
MpRange MpMergeRange(MpRange so_far, MpRange next);
// The CUDA library's row window of a plane: rows in multiples of 32, or all n.
MpRange MpRowWindow(const MpPlaneGeometry& g, int width, int height, int oversample, int n);
