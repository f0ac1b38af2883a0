/* Stand-ins for the GPU libraries, compiled into several variants (see
 * FakeGpuLibraries.cmake). Test code only: never installed.
 *
 * Every variant is hostile to the caller's floating-point environment: its load
 * constructor, its unload destructor and every export change the rounding mode,
 * the x87 precision, flush-to-zero and an exception mask, and raise flags. Each
 * entry also notes whether it was called with all exceptions masked, so the
 * tests can check the bindings' bracket from both sides.
 *
 * FAKE_SOLVER builds a solver library; its switches:
 *   FAKE_ABI (2), FAKE_SELFTEST_FAILS, FAKE_OMIT_SET_WAVEFRONT, FAKE_SUPPORT (3),
 *   FAKE_DEFAULT_PRECISION (0), FAKE_NO_GET_PRECISION, FAKE_NO_SOR, FAKE_SOR_ABI (1),
 *   FAKE_SOR_FAILS.
 *   FAKE_DM (a working diffraction-model context), FAKE_DM_FAIL_CREATE,
 *   FAKE_DM_FAIL_MODES, FAKE_DM_NO_SUBSAMPLES.
 * FAKE_KELVO builds a GPU FFT library; its switches:
 *   FAKE_KG_ABI (1), FAKE_KG_SELFTEST_FAILS, FAKE_KG_NO_SELFTEST, FAKE_KG_FFT_FAILS,
 *   FAKE_KG_PRECISION (0). Its kg_fft2d leaves the data as it is (so a result that
 *   came from it is recognisable) and sleeps FAKE_KG_DELAY_MS milliseconds first. */
#define _GNU_SOURCE
#include <fenv.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define FAKE_API __attribute__((visibility("default")))

/* Shared by all threads and never reset, so the counts cover the library from its load constructor
   onwards. They start afresh only when the library is mapped anew. */
static int g_unmasked_calls = 0;
static int g_calls = 0;

/* Runs at the start of the load and unload hooks and of every cuda_, roddier_ and kg_ export. It
   first judges the state the caller handed over, then spoils it. Because it leaves divide-by-zero
   unmasked, a second call made without a fresh bracket is counted as unmasked even if the first
   one was fine. */
static void check_masked_and_disturb(void) {
  unsigned short cw;
  unsigned int mxcsr;
  ++g_calls;
  __asm__ __volatile__("fnstcw %0" : "=m"(cw));
  __asm__ __volatile__("stmxcsr %0" : "=m"(mxcsr));
  /* A set bit means masked. The six x87 masks are bits 0 to 5 and the six SSE masks bits 7 to 12,
     and a gap in either register counts the call once. The default words 0x037f and 0x1f80 pass;
     0x037b fails, since 0x3b is not 0x3f. */
  if ((cw & 0x3f) != 0x3f || (mxcsr & 0x1f80) != 0x1f80) ++g_unmasked_calls;
  /* Now leave a mess behind. */
  fesetround(FE_TOWARDZERO);
  /* Raised before any mask is opened below, so a properly bracketed caller gets sticky flags and
     no trap. */
  feraiseexcept(FE_INEXACT | FE_UNDERFLOW);
  /* Clearing bits 8 and 9 selects the 24-bit significand; clearing bit 2 opens divide-by-zero.
     From the default 0x037f this gives 0x007b. */
  cw = (unsigned short)((cw & ~0x0300) & ~0x0004); /* single precision, unmask divide-by-zero */
  __asm__ __volatile__("fldcw %0" : : "m"(cw));
  /* Read again because fesetround has changed the rounding bits since the first read; loading the
     earlier value would undo that. From a default 0x1f80, rounding toward zero makes 0x7f80, and
     the two steps below turn it into 0xfdc0. */
  __asm__ __volatile__("stmxcsr %0" : "=m"(mxcsr));
  mxcsr |= 0x8040;              /* flush to zero, denormals are zero */
  mxcsr &= ~(unsigned int)0x0200; /* unmask divide-by-zero */
  __asm__ __volatile__("ldmxcsr %0" : : "m"(mxcsr));
}

/* Runs inside dlopen, before the caller can look up a single symbol, so a loader has to bracket
   dlopen itself and not just the calls that follow. */
__attribute__((constructor)) static void fake_load(void) { check_masked_and_disturb(); }
/* Runs inside dlclose, or at process exit if the library is still mapped, so unloading needs the
   bracket as well. */
__attribute__((destructor)) static void fake_unload(void) { check_masked_and_disturb(); }

/* How often an entry (load and unload included) ran without all exceptions masked. */
FAKE_API int fake_unmasked_calls(void) { return g_unmasked_calls; }
/* The fake_ query exports skip check_masked_and_disturb, so a test can call them without a bracket
   and neither change the counts nor lose its own floating-point state. */
FAKE_API int fake_calls(void) { return g_calls; }

/* Error text and code belong to the thread that made the failing call. Another thread asking for
   the last error sees its own pair, which starts as empty text and 0. */
static __thread char g_message[512];
static __thread int g_code;

/* A GPU FFT variant built with neither failure switch has no caller for this, hence the attribute.
   Text longer than 511 characters is cut and still terminated. */
__attribute__((unused)) static void set_error(int code, const char* text) {
  g_code = code;
  snprintf(g_message, sizeof g_message, "%s", text);
}

/* A null buffer or a length of 0 or less writes nothing. Otherwise at most length - 1 characters
   and a terminator are written: length 5 turns "Fake Device" into "Fake". */
static void copy_text(char* buffer, int length, const char* text) {
  if (!buffer || length <= 0) return;
  snprintf(buffer, (size_t)length, "%s", text);
}

#ifdef FAKE_SOLVER
#include "wfsolve_api.h"

#ifndef FAKE_ABI
/* This default and those below apply only where the build of a variant has not defined the switch
   itself. */
#define FAKE_ABI 2
#endif
#ifndef FAKE_SUPPORT
/* Handed out unchanged by cuda_get_precision_support, and its lowest bit decides whether
   cuda_set_precision accepts 0. With 3 that bit is set; a variant built with 2 would refuse
   precision 0. */
#define FAKE_SUPPORT 3
#endif
#ifndef FAKE_DEFAULT_PRECISION
#define FAKE_DEFAULT_PRECISION 0
#endif
#ifndef FAKE_SOR_ABI
#define FAKE_SOR_ABI 1
#endif

/* One value for the whole process, not one per context or thread. The starting value is taken as
   given and does not pass the checks in cuda_set_precision. */
static int g_precision = FAKE_DEFAULT_PRECISION;

FAKE_API int cuda_get_abi_version(void) {
  check_masked_and_disturb();
  return FAKE_ABI;
}

/* Does not disturb the floating-point state itself, so an export that uses it is counted once.
   Either output may be null. */
static int fill_device(char* name, int name_len, double* memory_gib) {
  copy_text(name, name_len, "Fake Device");
  if (memory_gib) *memory_gib = 4.0;
  return 1;
}

/* Ignores FAKE_SELFTEST_FAILS: a variant whose self test fails still says here that a device is
   available. The last error is left alone. */
FAKE_API int cuda_is_available(char* name, int name_len, double* memory_gib) {
  check_masked_and_disturb();
  return fill_device(name, name_len, memory_gib);
}

FAKE_API int cuda_self_test(char* name, int name_len, double* memory_gib) {
  check_masked_and_disturb();
#ifdef FAKE_SELFTEST_FAILS
  (void)name;
  (void)name_len;
  (void)memory_gib;
  /* The outputs stay unwritten; the reason is fetched with cuda_get_last_error on the same thread. */
  set_error(-40, "No CUDA device");
  return 0;
#else
  set_error(0, "");
  return fill_device(name, name_len, memory_gib);
#endif
}

/* Reading does not clear the error, so repeated calls give the same answer until another call sets
   it. The code is returned even when the buffer is null. */
FAKE_API int cuda_get_last_error(DmContext* ctx, char* buffer, int buffer_len) {
  (void)ctx;
  check_masked_and_disturb();
  copy_text(buffer, buffer_len, g_message);
  return g_code;
}

FAKE_API int cuda_get_precision_support(void) {
  check_masked_and_disturb();
  return FAKE_SUPPORT;
}

FAKE_API int cuda_set_precision(int precision) {
  check_masked_and_disturb();
  /* Both refusals return before the assignment, so the earlier precision stays in force, and
     neither sets an error text. */
  if (precision < 0 || precision > 3) return 0;
  if (precision == 0 && !(FAKE_SUPPORT & 1)) return 0;
  g_precision = precision;
  return 1;
}

#ifndef FAKE_NO_GET_PRECISION
FAKE_API int cuda_get_precision(void) {
  check_masked_and_disturb();
  return g_precision;
}
#endif

/* The value the program stored last (tests read it without the bracket). */
FAKE_API int fake_stored_precision(void) { return g_precision; }

FAKE_API int cuda_get_memory_info(double* free_mib, double* total_mib) {
  check_masked_and_disturb();
  /* Needs both pointers: with one missing, the other is not written either. */
  if (!free_mib || !total_mib) return 0;
  *free_mib = 1024.0;
  *total_mib = 2048.0;
  return 1;
}

#ifdef FAKE_DM
/* A working diffraction-model context that records what it was given: every
 * upload succeeds unless a switch makes it fail (FAKE_DM_FAIL_MODES,
 * FAKE_DM_FAIL_CREATE), cuda_set_active_pixels refuses a count of 0 or null
 * pointers, cuda_optimize records the options and answers with values derived
 * from them, cuda_get_wavefront writes 0.5 * index and FAKE_DM_NO_SUBSAMPLES
 * omits cuda_set_pixel_subsamples. */
struct DmContext {
  /* What later calls read back: n goes into the reported memory, width times height sets how much
     cuda_get_wavefront writes, and mode_count decides whether cuda_optimize may run. */
  int n, width, height, point_count, subsamples, active_count, mode_count;
  double wavelength;
};
static int g_live_contexts = 0;
/* Stays -1 until a plane is accepted; a rejected call does not change it. */
static int g_dm_last_plane = -1;
/* Addresses as the caller passed them, stored before the null checks so that a refused null can be
   seen too. Slots 0 to 4 hold the pupil geometry arrays in argument order, 5 and 6 the active
   pixel x and y. */
static const void* g_dm_null_probe[8];
static CudaOptimizeOptions g_dm_options;
/* Stays -1 until cuda_optimize has been called. */
static int g_dm_result_size_seen = -1;

/* Returns 0 so that an export can record the error and report failure in one return statement.
   Every failure that goes through here has code -7, so only the text tells them apart. */
static int dm_fail(DmContext* ctx, const char* text) {
  (void)ctx;
  set_error(-7, text);
  return 0;
}
/* Success wipes the previous error, so an error must be read before the next successful call on
   that thread. */
static int dm_ok(void) {
  set_error(0, "");
  return 1;
}

FAKE_API DmContext* cuda_create_context(int n, int width, int height, int point_count, double wavelength) {
  check_masked_and_disturb();
#ifdef FAKE_DM_FAIL_CREATE
  (void)n, (void)width, (void)height, (void)point_count, (void)wavelength;
  /* Fails before anything is counted, so fake_dm_live_contexts still reports 0 and a caller must
     not expect a context to destroy. */
  set_error(-3, "Out of device memory for the context");
  return NULL;
#else
  /* Zeroed memory makes mode_count 0, so a new context refuses cuda_optimize until modes are
     uploaded. */
  DmContext* ctx = (DmContext*)calloc(1, sizeof(DmContext));
  ctx->n = n;
  ctx->width = width;
  ctx->height = height;
  ctx->point_count = point_count;
  ctx->wavelength = wavelength;
  ctx->subsamples = 1;
  ++g_live_contexts;
  dm_ok();
  return ctx;
#endif
}
FAKE_API void cuda_destroy_context(DmContext* ctx) {
  check_masked_and_disturb();
  /* A null context is not counted, and free ignores it. With matched create and destroy calls the
     count returns to 0, which exposes a leaked context. */
  if (ctx) --g_live_contexts;
  free(ctx);
}
FAKE_API int cuda_get_context_memory(DmContext* ctx, double* a, double* b) {
  check_masked_and_disturb();
  /* The one refusal for a context query that sets no error text. The first figure depends on n, so
     n = 64 reports 76.5 and shows that the creation argument arrived. */
  if (!ctx || !a || !b) return 0;
  *a = 12.5 + ctx->n;
  *b = 3.25;
  return 1;
}
#ifndef FAKE_DM_NO_SUBSAMPLES
FAKE_API int cuda_set_pixel_subsamples(DmContext* ctx, int s) {
  check_masked_and_disturb();
  /* Out-of-range values leave the stored count as it was, which is 1 for a new context. */
  if (s < 1 || s > 8) return dm_fail(ctx, "Pixel subsamples must be 1 to 8");
  ctx->subsamples = s;
  return dm_ok();
}
#endif
FAKE_API int cuda_set_pupil_geometry(DmContext* ctx, const int* g, const int* bx, const int* by, const double* bu,
                                     const double* bv) {
  check_masked_and_disturb();
  (void)ctx;
  /* Noted before the check below, so the slots show what arrived even when the call is refused. */
  g_dm_null_probe[0] = g, g_dm_null_probe[1] = bx, g_dm_null_probe[2] = by, g_dm_null_probe[3] = bu,
  g_dm_null_probe[4] = bv;
  if (!g || !bx || !by || !bu || !bv) return dm_fail(ctx, "Pupil geometry arrays must not be null");
  return dm_ok();
}
FAKE_API int cuda_set_plane_params(DmContext* ctx, int plane, const double* d, const int* a, const int* b, const int* c,
                                   const int* e, const double* fx, const double* fy) {
  check_masked_and_disturb();
  (void)a, (void)b, (void)c, (void)e, (void)fx, (void)fy;
  /* Checked before the plane is recorded. Of the arrays only d is required; the other six are
     ignored and may be null. */
  if (plane != 0 && plane != 1) return dm_fail(ctx, "Plane must be 0 or 1");
  if (!d) return dm_fail(ctx, "Plane defocus must not be null");
  g_dm_last_plane = plane;
  return dm_ok();
}
FAKE_API int cuda_set_observed_images(DmContext* ctx, const double* a, const double* b) {
  check_masked_and_disturb();
  if (!a || !b) return dm_fail(ctx, "Observed images must not be null");
  return dm_ok();
}
FAKE_API int cuda_set_active_pixels(DmContext* ctx, int count, const int* x, const int* y) {
  check_masked_and_disturb();
  g_dm_null_probe[5] = x, g_dm_null_probe[6] = y;
  if (count <= 0 || !x || !y) return dm_fail(ctx, "Active pixel count must be positive");
  ctx->active_count = count;
  /* New pixels make the uploaded modes invalid. The caller has to upload modes after setting
     pixels, or cuda_optimize refuses to run. */
  ctx->mode_count = 0;
  return dm_ok();
}
FAKE_API int cuda_upload_modes(DmContext* ctx, int count, const double* modes) {
  check_masked_and_disturb();
#ifdef FAKE_DM_FAIL_MODES
  (void)count, (void)modes;
  /* mode_count is not touched, so after cuda_set_active_pixels it is still 0 and a search
     attempted anyway fails as well. */
  return dm_fail(ctx, "Mode upload failed on the device");
#else
  if (count <= 0 || !modes) return dm_fail(ctx, "Mode count must be positive");
  ctx->mode_count = count;
  return dm_ok();
#endif
}
#ifndef FAKE_OMIT_SET_WAVEFRONT
/* FAKE_OMIT_SET_WAVEFRONT removes the symbol itself, so a lookup by name finds nothing; this
   differs from an export that is there and fails. */
FAKE_API int cuda_set_wavefront(DmContext* ctx, const double* w) {
  check_masked_and_disturb();
  if (!w) return dm_fail(ctx, "Wavefront must not be null");
  return dm_ok();
}
#endif
FAKE_API int cuda_get_wavefront(DmContext* ctx, double* w) {
  check_masked_and_disturb();
  if (!w) return dm_fail(ctx, "Wavefront must not be null");
  /* The buffer must hold width * height doubles. The values follow the flat index, so with width 4
     the second element of the second row is w[5] = 2.5, and swapped or shifted data shows up at
     once. */
  for (int i = 0; i < ctx->width * ctx->height; ++i) w[i] = 0.5 * i;
  return dm_ok();
}
FAKE_API int cuda_evaluate_current(DmContext* ctx, double* a, double* b) {
  check_masked_and_disturb();
  *a = 1, *b = 2;
  (void)ctx;
  return dm_ok();
}
FAKE_API int cuda_evaluate_trial_offset(DmContext* ctx, int mode, double offset, double* a, double* b) {
  (void)ctx, (void)mode, (void)offset;
  check_masked_and_disturb();
  *a = 1, *b = 2;
  return dm_ok();
}
FAKE_API int cuda_apply_mode_offset(DmContext* ctx, int mode, double offset) {
  (void)ctx, (void)mode, (void)offset;
  check_masked_and_disturb();
  return dm_ok();
}
FAKE_API int cuda_optimize(DmContext* ctx, const CudaOptimizeOptions* o, CudaOptimizeResult* r) {
  check_masked_and_disturb();
  /* Options and result size are recorded before the mode check, so tests can inspect them after a
     refused search too. */
  memcpy(&g_dm_options, o, sizeof g_dm_options);
  g_dm_result_size_seen = r->size;
  if (ctx->mode_count == 0) return dm_fail(ctx, "Modes must be uploaded before the search");
  /* Starts at offset 4, which leaves the first four bytes of the result as the caller set them. It
     must come before the assignments below, since it would wipe them. */
  memset((char*)r + 4, 0, 140);
  r->ok = 1;
  r->iterations = o->max_iterations;
  /* Mixes an option with context state, so one number shows that both arrived: 5 iterations and 3
     modes give 53. */
  r->evaluations = 10 * o->max_iterations + ctx->mode_count;
  r->improved = 1;
  r->initial_sse = 3.0;
  r->final_sse = 1.5;
  /* The parts add up to the totals above: 1.25 + 1.75 = 3.0 at the start and 0.5 + 1.0 = 1.5 at
     the end. */
  r->initial_sse_intra = 1.25;
  r->initial_sse_extra = 1.75;
  r->final_sse_intra = 0.5;
  r->final_sse_extra = 1.0;
  return dm_ok();
}
FAKE_API int fake_dm_live_contexts(void) { return g_live_contexts; }
FAKE_API int fake_dm_last_plane(void) { return g_dm_last_plane; }
FAKE_API int fake_dm_subsamples(DmContext* ctx) { return ctx ? ctx->subsamples : -1; }
/* The index must be 0 to 7; a slot no call has filled yet is null. */
FAKE_API const void* fake_dm_pointer_seen(int i) { return g_dm_null_probe[i]; }
FAKE_API int fake_dm_result_size_seen(void) { return g_dm_result_size_seen; }
FAKE_API void fake_dm_options_seen(CudaOptimizeOptions* o) { memcpy(o, &g_dm_options, sizeof *o); }
#else
/* Without FAKE_DM the context calls exist so that their symbols resolve, but they do no work: this
   one returns null with no error text, and the others that return a status return 0 and write no
   output. Each still checks and disturbs the floating-point state. */
FAKE_API DmContext* cuda_create_context(int n, int width, int height, int point_count, double wavelength) {
  (void)n, (void)width, (void)height, (void)point_count, (void)wavelength;
  check_masked_and_disturb();
  return NULL;
}
FAKE_API void cuda_destroy_context(DmContext* ctx) {
  (void)ctx;
  check_masked_and_disturb();
}
FAKE_API int cuda_get_context_memory(DmContext* ctx, double* a, double* b) {
  (void)ctx, (void)a, (void)b;
  check_masked_and_disturb();
  return 0;
}
/* Present in every build without FAKE_DM; FAKE_DM_NO_SUBSAMPLES only has an effect together with
   FAKE_DM. */
FAKE_API int cuda_set_pixel_subsamples(DmContext* ctx, int s) {
  (void)ctx, (void)s;
  check_masked_and_disturb();
  return 0;
}
FAKE_API int cuda_set_pupil_geometry(DmContext* ctx, const int* g, const int* bx, const int* by, const double* bu,
                                     const double* bv) {
  (void)ctx, (void)g, (void)bx, (void)by, (void)bu, (void)bv;
  check_masked_and_disturb();
  return 0;
}
FAKE_API int cuda_set_plane_params(DmContext* ctx, int plane, const double* d, const int* a, const int* b, const int* c,
                                   const int* e, const double* fx, const double* fy) {
  (void)ctx, (void)plane, (void)d, (void)a, (void)b, (void)c, (void)e, (void)fx, (void)fy;
  check_masked_and_disturb();
  return 0;
}
FAKE_API int cuda_set_observed_images(DmContext* ctx, const double* a, const double* b) {
  (void)ctx, (void)a, (void)b;
  check_masked_and_disturb();
  return 0;
}
FAKE_API int cuda_set_active_pixels(DmContext* ctx, int count, const int* x, const int* y) {
  (void)ctx, (void)count, (void)x, (void)y;
  check_masked_and_disturb();
  return 0;
}
FAKE_API int cuda_upload_modes(DmContext* ctx, int count, const double* modes) {
  (void)ctx, (void)count, (void)modes;
  check_masked_and_disturb();
  return 0;
}
#ifndef FAKE_OMIT_SET_WAVEFRONT
FAKE_API int cuda_set_wavefront(DmContext* ctx, const double* w) {
  (void)ctx, (void)w;
  check_masked_and_disturb();
  return 0;
}
#endif
FAKE_API int cuda_get_wavefront(DmContext* ctx, double* w) {
  (void)ctx, (void)w;
  check_masked_and_disturb();
  return 0;
}
FAKE_API int cuda_evaluate_current(DmContext* ctx, double* a, double* b) {
  (void)ctx, (void)a, (void)b;
  check_masked_and_disturb();
  return 0;
}
FAKE_API int cuda_evaluate_trial_offset(DmContext* ctx, int mode, double offset, double* a, double* b) {
  (void)ctx, (void)mode, (void)offset, (void)a, (void)b;
  check_masked_and_disturb();
  return 0;
}
FAKE_API int cuda_apply_mode_offset(DmContext* ctx, int mode, double offset) {
  (void)ctx, (void)mode, (void)offset;
  check_masked_and_disturb();
  return 0;
}
FAKE_API int cuda_optimize(DmContext* ctx, const CudaOptimizeOptions* o, CudaOptimizeResult* r) {
  (void)ctx, (void)o, (void)r;
  check_masked_and_disturb();
  return 0;
}

#endif /* FAKE_DM */

#ifndef FAKE_NO_SOR
/* The arguments of the last solve, for the tests. */
static struct {
  /* Holds one call, overwritten by the next. The arrays are kept as addresses, not copies, so
     tests can compare them with what they passed but must not read through them once the arrays
     are gone. */
  int width, height, max_iterations, check_interval, message_len;
  double rhs_scale, omega, tolerance;
  const double* source;
  const uint8_t* mask;
  double* out;
} g_sor;

FAKE_API int roddier_sor_abi(void) {
  check_masked_and_disturb();
  return FAKE_SOR_ABI;
}

/* Records its arguments and answers with values the tests can predict: the
 * solution is rhs_scale x source on the mask and 0 elsewhere, the iteration count
 * max_iterations (at least 1) and the change half the tolerance. */
FAKE_API int roddier_sor_solve(int width, int height, const double* source, const uint8_t* mask, double rhs_scale,
                               int max_iterations, double omega, double tolerance, int check_interval,
                               double* wavefront_out, int* iterations_out, double* change_out, char* message,
                               int message_len) {
  check_masked_and_disturb();
  /* Recorded before the failure switch takes effect, so a failing variant reports its arguments
     too. */
  g_sor.width = width;
  g_sor.height = height;
  g_sor.max_iterations = max_iterations;
  g_sor.check_interval = check_interval;
  g_sor.message_len = message_len;
  g_sor.rhs_scale = rhs_scale;
  g_sor.omega = omega;
  g_sor.tolerance = tolerance;
  g_sor.source = source;
  g_sor.mask = mask;
  g_sor.out = wavefront_out;
#ifdef FAKE_SOR_FAILS
  (void)iterations_out, (void)change_out;
  /* The reason goes to the caller's own buffer, not to the text behind cuda_get_last_error. The
     solution, iteration count and change stay unwritten. */
  copy_text(message, message_len, "Disconnected mask: use CPU SOR");
  return 0;
#else
  /* The cast makes the product a long before it is multiplied. With rhs_scale 2 and source 1.5 a
     masked-in pixel becomes 3.0 and the rest 0.0. Below, a limit of 0 iterations reports 1, and a
     tolerance of 1e-6 reports a change of 5e-7, so a positive tolerance always looks met. */
  for (long i = 0; i < (long)width * height; ++i) wavefront_out[i] = mask[i] ? rhs_scale * source[i] : 0.0;
  *iterations_out = max_iterations < 1 ? 1 : max_iterations;
  *change_out = 0.5 * tolerance;
  copy_text(message, message_len, "Fake Red-Black SOR");
  return 1;
#endif
}

/* The caller provides room for five ints, three doubles and three pointers. The slot order is
   fixed here, and tests index by it. */
FAKE_API void fake_sor_last_call(int* ints, double* doubles, const void** pointers) {
  ints[0] = g_sor.width;
  ints[1] = g_sor.height;
  ints[2] = g_sor.max_iterations;
  ints[3] = g_sor.check_interval;
  ints[4] = g_sor.message_len;
  doubles[0] = g_sor.rhs_scale;
  doubles[1] = g_sor.omega;
  doubles[2] = g_sor.tolerance;
  pointers[0] = g_sor.source;
  pointers[1] = g_sor.mask;
  pointers[2] = g_sor.out;
}
#endif /* FAKE_NO_SOR */
#endif /* FAKE_SOLVER */

#ifdef FAKE_KELVO
#include "kelvo_gpu_api.h"

#ifndef FAKE_KG_ABI
#define FAKE_KG_ABI 1
#endif
#ifndef FAKE_KG_PRECISION
#define FAKE_KG_PRECISION 0
#endif

/* Counts every kg_fft2d call, failed ones included, so tests can tell whether a transform went to
   the GPU path. */
static int g_fft_calls = 0;

FAKE_API int kg_abi_version(void) {
  check_masked_and_disturb();
  return FAKE_KG_ABI;
}

#ifndef FAKE_KG_NO_SELFTEST
/* With FAKE_KG_NO_SELFTEST the symbol is absent, which a loader sees as a missing export and not
   as a failed test. */
FAKE_API int kg_self_test(char* name, int length, double* memory_gib) {
  check_masked_and_disturb();
#ifdef FAKE_KG_SELFTEST_FAILS
  (void)name, (void)length, (void)memory_gib;
  set_error(-40, "no CUDA device");
  return 0;
#else
  copy_text(name, length, "Fake Device (CUDA, FP64)");
  if (memory_gib) *memory_gib = 4.0;
  return 1;
#endif
}
#endif

FAKE_API int kg_fft_supported(int n) {
  check_masked_and_disturb();
  return n > 0;
}

FAKE_API int kg_fft2d(int nx, int ny, int inverse, KgComplex* data) {
  (void)nx, (void)ny, (void)inverse, (void)data;
  check_masked_and_disturb();
  /* Counted before the delay and before the failure switch. */
  ++g_fft_calls;
  /* Read at each call, so a test can change the delay while the library is loaded. Unset or empty
     means no wait. */
  const char* delay = getenv("FAKE_KG_DELAY_MS");
  if (delay && *delay) {
    long ms = strtol(delay, NULL, 10);
    /* Split because tv_nsec must stay below one second: 1500 ms becomes 1 s and 500000000 ns. */
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
  }
#ifdef FAKE_KG_FFT_FAILS
  set_error(-2, "kg_fft2d: bad arguments");
  /* Zero is success for this call, the reverse of kg_self_test, where 1 is success. The data is
     left untouched here as well. */
  return -2;
#else
  return 0;
#endif
}

FAKE_API int kg_fft_project(int nx, int ny, int iterations, int flags, KgComplex* z, const double* window,
                            const KgComplex* z0, const uint8_t* mask) {
  (void)nx, (void)ny, (void)iterations, (void)flags, (void)z, (void)window, (void)z0, (void)mask;
  check_masked_and_disturb();
  /* Fails in every variant and sets no error text, so kg_last_error still reports whatever came
     before. */
  return -2;
}

FAKE_API int kg_get_precision(void) {
  check_masked_and_disturb();
  return FAKE_KG_PRECISION;
}

FAKE_API int kg_last_error(char* buffer, int length) {
  check_masked_and_disturb();
  copy_text(buffer, length, g_message);
  return g_code;
}

FAKE_API int fake_kg_fft2d_calls(void) { return g_fft_calls; }
#endif /* FAKE_KELVO */
