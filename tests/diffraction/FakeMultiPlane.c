/* A CPU stand-in for the multi-plane (mp_) exports of the solver library, built
 * together with the fake solver of tests/compute into one module, so that the
 * program's real binding loads it like a GPU library. Test code only.
 *
 * It computes the model the propagator specifies (pupil field, one FFT with
 * exponent sign -1, bilinear intensity samples per pixel sub-sample) from the
 * uploaded geometry alone, with FFTW.
 *
 * Settable failures: FAKE_MP_FAIL = "<export>" or "<export>@<n>" makes the n-th
 * call (1-based, default 1) of that export fail with "injected failure".
 * fake_mp_calls("<export>") counts the calls of an export.
 * Switches: FAKE_MP_NO_PROJECT (no mp_project), FAKE_MP_ABI (1), FAKE_MP_FP32. */
#include <fftw3.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "wfsolve_api.h"

#define FAKE_MP_API __attribute__((visibility("default")))
#ifndef FAKE_MP_ABI
#define FAKE_MP_ABI 1
#endif

/* The enumerators index both kNames and g_mp_calls, so a new export needs its name at the same
   position in kNames and its place before kCount, which sizes the two arrays. */
enum { kSetPlane, kSetOpd, kForward, kAdjoint, kSetModes, kSetCoefficients, kAdjointAcc, kProject, kCreate, kCount };
static const char* const kNames[kCount] = {"mp_set_plane", "mp_set_opd",    "mp_forward", "mp_adjoint", "mp_set_modes",
                                          "mp_set_coefficients", "mp_adjoint_acc", "mp_project", "mp_create"};
/* The counters belong to the loaded module, not to a context, and nothing sets them back, so the n
   of a FAKE_MP_FAIL rule counts calls across contexts. */
static int g_mp_calls[kCount];

typedef struct {
  int width, height, sub, set;
  MpPlaneGeometry g;
  double* defocus;
} FakePlane;

/* kept and pupil hold the field of the last mp_forward, and last_plane says which plane it belongs
   to (-1 for none). buf is scratch for both transforms. cell[j] is the flat index of pupil point j
   in the n x n buffer. */
struct MultiPlaneContext {
  int n, points, plane_count, mode_count, last_plane;
  int* cell;
  double* amp;
  double lambda;
  double* opd;
  FakePlane* planes;
  fftw_complex* buf;
  fftw_complex* kept;
  fftw_complex* pupil;
  fftw_plan fwd, bwd;
  double* modes;
  double* acc;
  double* grad;
  char error[256];
};

static char g_create_error[256];

/* 1 when this call of the export is to fail. */
static int injected(int which) {
  int n = ++g_mp_calls[which];
  const char* rule = getenv("FAKE_MP_FAIL");
  size_t len;
  if (!rule || !*rule) return 0;
  len = strlen(kNames[which]);
  if (strncmp(rule, kNames[which], len) != 0) return 0;
  if (rule[len] == 0) return n == 1;
  /* The character after the name decides, since mp_adjoint is a prefix of mp_adjoint_acc. With the
     rule "mp_adjoint_acc@2" and which = kAdjoint the prefix compare passes, but rule[10] is '_'
     and the result is 0. */
  if (rule[len] == '@') return n == atoi(rule + len + 1);
  return 0;
}

static int fail(MultiPlaneContext* h, const char* text) {
  if (h) {
    strncpy(h->error, text, sizeof h->error - 1);
    h->error[sizeof h->error - 1] = 0;
  }
  return 0;
}

FAKE_MP_API int fake_mp_calls(const char* name) {
  for (int i = 0; i < kCount; ++i)
    if (strcmp(name, kNames[i]) == 0) return g_mp_calls[i];
  return -1;
}

FAKE_MP_API int mp_get_abi_version(void) { return FAKE_MP_ABI; }

/* Gives back the number of characters copied, at most length - 1; a longer message is cut. A later
   success does not clear the text, so it is meaningful just after a call that returned 0 or NULL. */
FAKE_MP_API int mp_get_last_error(MultiPlaneContext* h, char* buffer, int length) {
  const char* text = h ? h->error : g_create_error;
  if (!buffer || length <= 0) return 0;
  strncpy(buffer, text, (size_t)length - 1);
  buffer[length - 1] = 0;
  return (int)strlen(buffer);
}

FAKE_MP_API MultiPlaneContext* mp_create(int n, int point_count, const int* grid_index, const double* amplitude,
                                         double wavelength, int plane_count) {
  MultiPlaneContext* h;
  if (injected(kCreate)) {
    strcpy(g_create_error, "injected failure");
    return NULL;
  }
  if (n < 2 || point_count < 1 || plane_count < 1 || !grid_index || !amplitude || !(wavelength > 0)) {
    strcpy(g_create_error, "invalid arguments");
    return NULL;
  }
  /* Zeroed memory leaves modes and acc NULL, which marks the modes as not uploaded and lets
     mp_set_modes and mp_destroy free them unconditionally. */
  h = (MultiPlaneContext*)calloc(1, sizeof *h);
  h->n = n;
  h->points = point_count;
  h->plane_count = plane_count;
  h->lambda = wavelength;
  h->last_plane = -1;
  h->cell = (int*)malloc(sizeof(int) * (size_t)point_count);
  /* Copies are taken, so the caller may release its arrays after the call. The entries must lie in
     0 .. n * n - 1, because mp_forward uses them directly as positions in buf. */
  memcpy(h->cell, grid_index, sizeof(int) * (size_t)point_count);
  h->amp = (double*)malloc(sizeof(double) * (size_t)point_count);
  memcpy(h->amp, amplitude, sizeof(double) * (size_t)point_count);
  h->opd = (double*)calloc((size_t)point_count, sizeof(double));
  h->grad = (double*)calloc((size_t)point_count, sizeof(double));
  h->planes = (FakePlane*)calloc((size_t)plane_count, sizeof(FakePlane));
  h->buf = fftw_alloc_complex((size_t)n * (size_t)n);
  h->kept = fftw_alloc_complex((size_t)n * (size_t)n);
  h->pupil = fftw_alloc_complex((size_t)point_count);
  h->fwd = fftw_plan_dft_2d(n, n, h->buf, h->buf, FFTW_FORWARD, FFTW_ESTIMATE);
  h->bwd = fftw_plan_dft_2d(n, n, h->buf, h->buf, FFTW_BACKWARD, FFTW_ESTIMATE);
  return h;
}

FAKE_MP_API void mp_destroy(MultiPlaneContext* h) {
  if (!h) return;
  for (int k = 0; k < h->plane_count; ++k) free(h->planes[k].defocus);
  fftw_destroy_plan(h->fwd);
  fftw_destroy_plan(h->bwd);
  fftw_free(h->buf);
  fftw_free(h->kept);
  fftw_free(h->pupil);
  free(h->planes);
  free(h->cell);
  free(h->amp);
  free(h->opd);
  free(h->grad);
  free(h->modes);
  free(h->acc);
  free(h);
}

FAKE_MP_API int mp_get_precision(MultiPlaneContext* h) {
  (void)h;
#ifdef FAKE_MP_FP32
  return 1;
#else
  return 0;
#endif
}

FAKE_MP_API int mp_set_plane(MultiPlaneContext* h, int plane, int width, int height, int oversample,
                             const MpPlaneGeometry* geometry, const double* defocus) {
  FakePlane* p;
  if (!h) return 0;
  if (injected(kSetPlane)) return fail(h, "injected failure");
  if (plane < 0 || plane >= h->plane_count || width < 1 || height < 1 || oversample < 1 || oversample > 32 ||
      !geometry)
    return fail(h, "invalid plane");
  p = &h->planes[plane];
  /* A NULL defocus keeps the array from an earlier call, so the geometry can change without a new
     upload; the first call for a plane has to bring one. */
  if (!defocus && !p->defocus) return fail(h, "no defocus uploaded");
  p->width = width;
  p->height = height;
  p->sub = oversample;
  p->g = *geometry;
  if (defocus) {
    if (!p->defocus) p->defocus = (double*)malloc(sizeof(double) * (size_t)h->points);
    memcpy(p->defocus, defocus, sizeof(double) * (size_t)h->points);
  }
  p->set = 1;
  /* The stored field was sampled with the old geometry and defocus, so an adjoint of this plane
     needs a new mp_forward first. A stored forward of another plane stays usable. */
  if (h->last_plane == plane) h->last_plane = -1;
  return 1;
}

FAKE_MP_API int mp_set_opd(MultiPlaneContext* h, const double* opd) {
  if (!h) return 0;
  if (injected(kSetOpd)) return fail(h, "injected failure");
  memcpy(h->opd, opd, sizeof(double) * (size_t)h->points);
  return 1;
}

/* C's % takes the sign of the dividend: -3 % 256 is -3, which becomes cell 253. */
static int wrap(long long c, int n) {
  long long m = c % n;
  return (int)(m < 0 ? m + n : m);
}

/* The four cells and fractions of one sub-sample. */
static void locate(const MultiPlaneContext* h, const FakePlane* p, int col, int row, int k, int l, int cells[4],
                   double* fx, double* fy) {
  const MpPlaneGeometry* g = &p->g;
  /* Pixel centres lie on whole numbers, so pixel col spans col - 0.5 to col + 0.5. With sub = 2
     the samples sit at col - 0.25 and col + 0.25. */
  double dx = (col + (l + 0.5) / p->sub - 0.5 - g->center_x) * g->pitch_x;
  double dy = (row + (k + 0.5) / p->sub - 0.5 - g->center_y) * g->pitch_y;
  double x, y, u, v, x0, y0;
  if (g->mirror_x != 0) dx = -dx;
  if (g->mirror_y != 0) dy = -dy;
  if (g->rotated != 0) {
    x = dx * g->cos_angle - dy * g->sin_angle;
    y = dx * g->sin_angle + dy * g->cos_angle;
  } else {
    x = dx;
    y = dy;
  }
  u = -x / g->fft_step;
  v = -y / g->fft_step;
  /* floor rather than a cast keeps the fraction in 0 .. 1 for negative positions: u = -2.25 gives
     x0 = -3 and fx = 0.75, which for n = 256 are cells 253 and 254. */
  x0 = floor(u);
  y0 = floor(v);
  *fx = u - x0;
  *fy = v - y0;
  {
    const int n = h->n;
    const int cx0 = wrap((long long)x0, n), cx1 = wrap((long long)x0 + 1, n);
    const int cy0 = wrap((long long)y0, n), cy1 = wrap((long long)y0 + 1, n);
    cells[0] = cy0 * n + cx0;
    cells[1] = cy0 * n + cx1;
    cells[2] = cy1 * n + cx0;
    cells[3] = cy1 * n + cx1;
  }
}

static double intensity(const fftw_complex* f, int c) { return f[c][0] * f[c][0] + f[c][1] * f[c][1]; }

FAKE_MP_API int mp_forward(MultiPlaneContext* h, int plane, double* model) {
  const FakePlane* p;
  const double k2pi = 6.283185307179586476925286766559 / (h ? h->lambda : 1);
  size_t nn;
  if (!h) return 0;
  if (injected(kForward)) return fail(h, "injected failure");
  if (plane < 0 || plane >= h->plane_count || !h->planes[plane].set) return fail(h, "plane not set");
  p = &h->planes[plane];
  nn = (size_t)h->n * (size_t)h->n;
  /* buf still holds the previous transform, and the loop below writes just the pupil cells, so the
     rest has to be cleared. */
  memset(h->buf, 0, sizeof(fftw_complex) * nn);
  for (int j = 0; j < h->points; ++j) {
    const double phase = (h->opd[j] + p->defocus[j]) * k2pi;
    h->pupil[j][0] = h->amp[j] * cos(phase);
    h->pupil[j][1] = h->amp[j] * sin(phase);
    h->buf[h->cell[j]][0] = h->pupil[j][0];
    h->buf[h->cell[j]][1] = h->pupil[j][1];
  }
  fftw_execute(h->fwd);
  /* adjoint_core reuses buf for its back transform; the copy lets several adjoints follow one
     forward. */
  memcpy(h->kept, h->buf, sizeof(fftw_complex) * nn);
  for (int row = 0; row < p->height; ++row)
    for (int col = 0; col < p->width; ++col) {
      double sum = 0;
      for (int k = 0; k < p->sub; ++k)
        for (int l = 0; l < p->sub; ++l) {
          int c[4];
          double fx, fy;
          locate(h, p, col, row, k, l, c, &fx, &fy);
          sum += (1 - fy) * ((1 - fx) * intensity(h->kept, c[0]) + fx * intensity(h->kept, c[1])) +
                 fy * ((1 - fx) * intensity(h->kept, c[2]) + fx * intensity(h->kept, c[3]));
        }
      model[(size_t)row * (size_t)p->width + (size_t)col] = sum / (p->sub * p->sub) * p->g.scale;
    }
  h->last_plane = plane;
  return 1;
}

/* dJ/dOPD per point into grad (overwritten), the axis derivatives into axis. */
static int adjoint_core(MultiPlaneContext* h, int plane, const double* dj, double* grad, double* axis) {
  /* The transpose of mp_forward in three steps: spread the pixel derivatives onto the FFT cells
     with the same bilinear weights, multiply by the kept field and transform back, then take 2 *
     (2 pi / lambda) * Im(conj(P) * G) at each pupil point, P being the pupil value and G the
     unnormalised back transform. */
  const FakePlane* p = &h->planes[plane];
  const size_t nn = (size_t)h->n * (size_t)h->n;
  const double factor = p->g.scale / (p->sub * p->sub), u2 = (double)nn;
  double gx = 0, gy = 0;
  double* w = (double*)calloc(nn, sizeof(double));
  if (h->last_plane != plane) {
    free(w);
    return fail(h, "adjoint without the forward of this plane");
  }
  for (int row = 0; row < p->height; ++row)
    for (int col = 0; col < p->width; ++col) {
      const double wp = dj[(size_t)row * (size_t)p->width + (size_t)col] * factor;
      if (wp == 0) continue;
      for (int k = 0; k < p->sub; ++k)
        for (int l = 0; l < p->sub; ++l) {
          int c[4];
          double fx, fy, i00, i10, i01, i11, ax, ay;
          locate(h, p, col, row, k, l, c, &fx, &fy);
          w[c[0]] += (1 - fx) * (1 - fy) * wp;
          w[c[1]] += fx * (1 - fy) * wp;
          w[c[2]] += (1 - fx) * fy * wp;
          w[c[3]] += fx * fy * wp;
          i00 = intensity(h->kept, c[0]);
          i10 = intensity(h->kept, c[1]);
          i01 = intensity(h->kept, c[2]);
          i11 = intensity(h->kept, c[3]);
          /* Slope of the bilinear interpolant along fx. With i00 = 1, i10 = 3, i01 = 2, i11 = 6
             and fy = 0.25 it is 2 * 0.75 + 4 * 0.25 = 2.5. */
          ax = (i10 - i00) * (1 - fy) + (i11 - i01) * fy;
          ay = (i01 - i00) * (1 - fx) + (i11 - i10) * fx;
          /* The dfx_ and dfy_ factors arrive with the uploaded geometry, so they have to follow
             the signs, mirrors and rotation that locate applies. */
          gx += (ax * p->g.dfx_dax + ay * p->g.dfy_dax) * wp;
          gy += (ax * p->g.dfx_day + ay * p->g.dfy_day) * wp;
        }
    }
  for (size_t i = 0; i < nn; ++i) {
    h->buf[i][0] = w[i] * h->kept[i][0];
    h->buf[i][1] = w[i] * h->kept[i][1];
  }
  free(w);
  fftw_execute(h->bwd); /* unnormalised: U^2 G */
  for (int j = 0; j < h->points; ++j) {
    const double a = h->pupil[j][0], b = h->pupil[j][1];
    /* Dividing by u2 gives the normalised field; the factor u2 in the next statement takes it out
       again, so the gradient matches the unnormalised forward transform. */
    const double v = h->buf[h->cell[j]][0] / u2, ww = h->buf[h->cell[j]][1] / u2;
    grad[j] = -(b * v - a * ww) * 2 * u2 * 6.283185307179586476925286766559 / h->lambda;
  }
  axis[0] = gx;
  axis[1] = gy;
  return 1;
}

FAKE_MP_API int mp_adjoint(MultiPlaneContext* h, int plane, const double* dj, double* grad_opd, double* axis_grad) {
  if (!h) return 0;
  if (injected(kAdjoint)) return fail(h, "injected failure");
  return adjoint_core(h, plane, dj, grad_opd, axis_grad);
}

#ifndef FAKE_MP_NO_MODES
FAKE_MP_API int mp_set_modes(MultiPlaneContext* h, int mode_count, const double* modes) {
  if (!h) return 0;
  if (injected(kSetModes)) return fail(h, "injected failure");
  if (mode_count < 1) return fail(h, "no modes");
  free(h->modes);
  free(h->acc);
  h->modes = (double*)malloc(sizeof(double) * (size_t)mode_count * (size_t)h->points);
  memcpy(h->modes, modes, sizeof(double) * (size_t)mode_count * (size_t)h->points);
  h->acc = (double*)calloc((size_t)mode_count, sizeof(double));
  h->mode_count = mode_count;
  return 1;
}

FAKE_MP_API int mp_set_coefficients(MultiPlaneContext* h, const double* coefficients, double scale) {
  if (!h) return 0;
  if (injected(kSetCoefficients)) return fail(h, "injected failure");
  if (!h->modes) return fail(h, "no modes");
  for (int j = 0; j < h->points; ++j) {
    double s = 0;
    for (int m = 0; m < h->mode_count; ++m) s += coefficients[m] * h->modes[(size_t)m * (size_t)h->points + (size_t)j];
    h->opd[j] = scale * s;
  }
  return 1;
}

FAKE_MP_API int mp_adjoint_acc(MultiPlaneContext* h, int plane, const double* dj, double weight, double* axis_grad) {
  if (!h) return 0;
  if (injected(kAdjointAcc)) return fail(h, "injected failure");
  if (!h->modes) return fail(h, "no modes");
  /* acc gathers weight * gradient over calls until mp_project, while axis_grad holds this plane
     alone. Weights 0.8 and 1.3 with mode sums 10 and 20 leave 8 + 26 = 34. A failed adjoint
     returns before acc changes. */
  if (!adjoint_core(h, plane, dj, h->grad, axis_grad)) return 0;
  for (int m = 0; m < h->mode_count; ++m) {
    double s = 0;
    for (int j = 0; j < h->points; ++j) s += h->grad[j] * h->modes[(size_t)m * (size_t)h->points + (size_t)j];
    h->acc[m] += weight * s;
  }
  return 1;
}

#ifndef FAKE_MP_NO_PROJECT
FAKE_MP_API int mp_project(MultiPlaneContext* h, double* out) {
  if (!h) return 0;
  if (injected(kProject)) return fail(h, "injected failure");
  if (!h->modes) return fail(h, "no modes");
  /* Reading also ends the sum: a second call without a new mp_adjoint_acc gives zeros. A call that
     fails leaves acc as it was. */
  memcpy(out, h->acc, sizeof(double) * (size_t)h->mode_count);
  memset(h->acc, 0, sizeof(double) * (size_t)h->mode_count);
  return 1;
}
#endif
#endif
