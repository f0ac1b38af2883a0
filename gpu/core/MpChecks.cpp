/*
 * Validates the propagator's arguments, keeps its error messages and works out which grid cells a
 * detector plane reads. The checks return a message or null and record nothing themselves; MpFail
 * stores a text in the thread's slot and in the context's, where MpCopyLastError finds it.
 * MpDeriveMap turns a plane's geometry into an affine map, from which MpColumnRange bounds the
 * columns, while MpRowWindow bounds the rows from the geometry directly.
 */
#include "gpu/core/MpChecks.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "gpu/core/MpMath.h"
#include "gpu/core/WfsErrors.h"

const char* MpCreateArgumentsError(int n, int point_count, const int* grid_index, const double* amplitude,
                                   double wavelength, int plane_count, bool limit_square) {
  // The negated comparison refuses a NaN wavelength as well. The square is formed in 64 bits:
  // under limit_square n = 46340 passes and 46341 does not.
  const bool bad = n < 2 || point_count < 1 || !grid_index || !amplitude || !(wavelength > 0.0) || plane_count < 1 ||
                   (limit_square && int64_t(n) * int64_t(n) > 2147483647LL);
  return bad ? "mp_create: invalid arguments" : nullptr;
}

const char* MpGridIndexError(int n, int point_count, const int* grid_index) {
  const int64_t cells = int64_t(n) * int64_t(n);
  for (int p = 0; p < point_count; ++p)
    if (grid_index[p] < 0 || grid_index[p] >= cells) return "mp_create: grid index out of range";
  return nullptr;
}

const char* MpSetPlaneError(bool handle, int plane, int plane_count, int width, int height, int oversample,
                            const MpPlaneGeometry* geometry, bool defocus_given, bool has_defocus,
                            MpPlaneCheckOrder order) {
  if (!handle || plane < 0 || plane >= plane_count || width < 1 || height < 1 || oversample < 1 || oversample > 32 ||
      !geometry)
    return "mp_set_plane: invalid arguments";
  const bool missing = !defocus_given && !has_defocus;
  if (order == MpPlaneCheckOrder::DefocusFirst && missing) return "mp_set_plane: defocus missing";
  // Walks 15 consecutive doubles from center_x on, so it depends on the field order of
  // MpPlaneGeometry.
  const double* v = &geometry->center_x;
  for (int i = 0; i < 15; ++i)
    if (!std::isfinite(v[i])) return "mp_set_plane: non-finite geometry";
  if (!(geometry->fft_step > 0.0)) return "mp_set_plane: invalid FFT step";
  if (missing) return "mp_set_plane: defocus missing";
  return nullptr;
}

void MpFail(MpMessage* context, const char* text) {
  CopyTruncated(ThreadErrors().mp_message, WFSOLVE_LAST_ERROR_BUFFER, text ? text : "");
  if (context) CopyTruncated(context->text, WFSOLVE_LAST_ERROR_BUFFER, text ? text : "");
}

void MpClear(MpMessage* context) {
  if (context) context->text[0] = '\0';
}

void MpClearThread() { ThreadErrors().mp_message[0] = '\0'; }

// The return value tells whether a message exists, even when the buffer is null or has no room.
int MpCopyLastError(const MpMessage* context, char* buffer, int length) {
  const char* text = context ? context->text : ThreadErrors().mp_message;
  if (buffer && length > 0) CopyTruncated(buffer, length, text);
  return text[0] != '\0' ? 1 : 0;
}

double MpWrapDefocus(double defocus, double wavelength) {
  // Subtracts the nearest whole number of waves, leaving a value from -wavelength/2 up to but not
  // including +wavelength/2. For defocus 1.3 and wavelength 0.5, floor(3.1) = 3 waves go and -0.2
  // remains.
  return defocus - std::floor(defocus / wavelength + 0.5) * wavelength;
}

MpAffineMap MpDeriveMap(const MpPlaneGeometry& g, int oversample, int h) {
  const double s = oversample;
  const double mx = MpFlag(g.mirror_x) ? -1.0 : 1.0, my = MpFlag(g.mirror_y) ? -1.0 : 1.0;
  const bool rot = MpFlag(g.rotated);
  const double c = rot ? g.cos_angle : 1.0, t = rot ? g.sin_angle : 0.0;
  const double px = g.pitch_x, py = g.pitch_y, f = g.fft_step;
  // Position of sub-sample 0 relative to the centre: with s = 2 it lies at -0.25 in pixel units,
  // the middle of the first half of pixel 0.
  const double ex0 = (0.5 / s - 0.5 - g.center_x) * mx * px;
  const double ey0 = (0.5 / s - 0.5 - g.center_y) * my * py;
  MpAffineMap m{};
  m.ax0 = -(ex0 * c - ey0 * t) / f + h;
  m.axa = -c * (mx * px / s) / f;
  m.axb = my * py / s * t / f;
  m.ay0 = -(ex0 * t + ey0 * c) / f + h;
  m.aya = -t * (mx * px / s) / f;
  m.ayb = -c * (my * py / s) / f;
  // Determinant of the 2 x 2 part. When it is zero the divisions below give infinities or NaN,
  // which MpMapInvertible detects.
  const double d = m.ayb * m.axa - m.aya * m.axb;
  m.iax = m.ayb / d;
  m.iay = -m.axb / d;
  m.ia0 = -(m.ax0 * m.iax + m.iay * m.ay0);
  m.ibx = -m.aya / d;
  m.iby = m.axa / d;
  m.ib0 = -(m.ay0 * m.iby + m.ibx * m.ax0);
  return m;
}

bool MpMapInvertible(const MpAffineMap& m) { return std::isfinite(m.iax) && std::isfinite(m.iby); }

MpRange MpColumnRange(const MpAffineMap& m, int width, int height, int oversample, int n) {
  const double a1 = double(width) * oversample - 1, b1 = double(height) * oversample - 1;
  double lo = 1e300, hi = -1e300;
  // An affine map has its extremes at the corners, so four points bound the whole plane.
  for (double a : {0.0, a1})
    for (double b : {0.0, b1}) {
      const double fx = m.ax0 + m.axa * a + m.axb * b;
      lo = std::min(lo, fx);
      hi = std::max(hi, fx);
    }
  MpRange all{0, n};
  if (!(lo > -1e299 && hi < 1e299 && hi - lo <= n)) return all;
  // For lo = 10.4 and hi = 20.7 this gives first 8 and count 16, columns 8 to 23: two before
  // floor(lo) and three after floor(hi).
  const double first = std::floor(lo) - 2;
  if (first < 0 || std::floor(hi) + 3 >= n) return all;
  return MpRange{int(first), int(std::floor(hi) - first + 4)};
}

MpRange MpMergeRange(MpRange so_far, MpRange next) {
  if (so_far.count == 0) return next;
  const int first = std::min(so_far.first, next.first);
  // The union is one run, so a gap is included: (10, 5) and (30, 4) give (10, 24).
  const int end = std::max(so_far.first + so_far.count, next.first + next.count);
  return MpRange{first, end - first};
}

MpRange MpRowWindow(const MpPlaneGeometry& g, int width, int height, int oversample, int n) {
  const double s = oversample;
  const int h = MpCentre(n);
  double lo = 1e300, hi = -1e300;
  for (double X : {-0.5 + 0.5 / s, width - 0.5 - 0.5 / s})
    for (double Y : {-0.5 + 0.5 / s, height - 0.5 - 0.5 / s}) {
      double fu, fv;
      MpDetectorToFft(g, X, Y, fu, fv);
      lo = std::min(lo, fv);
      hi = std::max(hi, fv);
    }
  const MpRange all{0, n};
  if (!(lo > -1e299 && hi < 1e299 && hi - lo <= n)) return all;
  const double first = std::floor(lo) + h - 2;
  if (first < 0 || std::floor(hi) + h + 3 >= n) return all;
  const double d = std::floor(hi) - std::floor(lo);
  if (d + 6 >= n) return all;
  // Rounds the d + 6 rows needed up to a multiple of 32: d = 26 gives 32 rows, d = 27 gives 64.
  const double count = 32 * std::floor((d + 37) / 32);
  if (count >= n) return all;
  MpRange r{int(first), int(count)};
  // The rounding can run past the last row; the window then moves back and still covers the rows
  // needed. With n = 256, first 240 and count 32 become first 224.
  if (r.first + r.count > n) r.first = n - r.count;
  return r;
}
