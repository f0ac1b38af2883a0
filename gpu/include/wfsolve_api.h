/* Exported C interface of the solver libraries wfsolve_cuda.so and wfsolve_vulcan.so.
 *
 * Both libraries export exactly the same functions; the program loads one of them at
 * run time (dlopen) and binds the functions by name, so nothing here is linked at
 * build time. Three families, each with its own interface version:
 *   cuda_         diffraction-model context of one INTRA/EXTRA pair, device queries,
 *                 precision and last-error records            (version 2)
 *   mp_           multi-plane propagator with its adjoint      (version 1)
 *   roddier_sor_  red-black SOR of the masked Poisson problem  (version 1)
 *
 * Rules of the boundary: plain C functions, 32-bit int counts and flags, doubles for
 * real numbers, caller-owned arrays that a library reads or writes only during the
 * call, text outputs into caller buffers with their length in bytes. Operations return
 * 1 on success and 0 on failure; constructors return a handle or null. No C++
 * exception ever leaves an exported function, and no export changes the caller's
 * floating-point environment.
 *
 * The file is valid C99 and C++; every record's size and offsets are checked below. */
#ifndef WFSOLVE_API_H
#define WFSOLVE_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define WFSOLVE_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define WFSOLVE_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* Only the libraries themselves define WFSOLVE_BUILD_LIBRARY; they are compiled with
 * hidden visibility, so exactly the functions marked here are exported. */
#if defined(WFSOLVE_BUILD_LIBRARY)
#define WFSOLVE_EXPORT __attribute__((visibility("default")))
#else
#define WFSOLVE_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------- versions */

#define WFSOLVE_CUDA_ABI_VERSION 2 /* cuda_get_abi_version */
#define WFSOLVE_MP_ABI_VERSION 1   /* mp_get_abi_version */
#define WFSOLVE_SOR_ABI_VERSION 1  /* roddier_sor_abi (the same function) */

/* Last-error records hold at most 511 characters plus the terminator. */
#define WFSOLVE_LAST_ERROR_CHARS 511
#define WFSOLVE_LAST_ERROR_BUFFER 512

/* ---------------------------------------------------------------- precision */

/* BackendPrecision: the arithmetic of a context (an int on the boundary).
 *   0 FP64       double data, double-complex FFT, double sums
 *   1 FP32       float data, double-float (FF) sums
 *   2 FP32ACC    float data, double sums            (wfsolve_cuda only)
 *   3 FP32NAIVE  float data, float sums             (wfsolve_cuda only) */
typedef int BackendPrecision;
#define WFSOLVE_PRECISION_FP64 0
#define WFSOLVE_PRECISION_FP32 1
#define WFSOLVE_PRECISION_FP32ACC 2
#define WFSOLVE_PRECISION_FP32NAIVE 3

/* Bits of cuda_get_precision_support(). */
#define WFSOLVE_SUPPORT_FP64 1
#define WFSOLVE_SUPPORT_FP32 2

/* ---------------------------------------------------------------- error codes */

/* BackendErrorCode: 0 no error; negative codes are argument and state errors; device
 * failures are reported in bands: 1000 + CUDA runtime error (wfsolve_cuda, "%s: %s"),
 * 2000 + cuFFT result (wfsolve_cuda, "%s: %s (%d)"), 3000 + |VkResult|
 * (wfsolve_vulcan, "%s: %s (%d)"). A band code that would come out as 0 is -1. */
typedef enum BackendErrorCode {
  WFSOLVE_OK = 0,
  WFSOLVE_ERR_NULL_CONTEXT = -1,
  WFSOLVE_ERR_NO_PUPIL_GEOMETRY = -2,
  WFSOLVE_ERR_NO_PLANE_PARAMS = -3,
  WFSOLVE_ERR_NO_OBSERVED_IMAGES = -4,
  WFSOLVE_ERR_NO_WAVEFRONT = -5,
  WFSOLVE_ERR_PLANE_EVALUATION_ARGS = -10,
  WFSOLVE_ERR_FLUX_OR_MODEL_ERROR = -11,
  WFSOLVE_ERR_NULL_OBJECTIVE_OUTPUT = -12,
  WFSOLVE_ERR_NO_ACTIVE_OR_MODES = -20,
  WFSOLVE_ERR_TRIAL_ARGS = -21,
  WFSOLVE_ERR_NOT_READY_TO_APPLY = -30,
  WFSOLVE_ERR_MODE_OFFSET = -31,
  WFSOLVE_ERR_NO_DEVICE = -40,
  WFSOLVE_ERR_DEVICE_UNSUITABLE = -41,
  WFSOLVE_ERR_FFT_SELF_TEST = -42,
  WFSOLVE_ERR_CONTEXT_DIMENSIONS = -50,
  WFSOLVE_ERR_CONTEXT_OVERFLOW = -51,
  WFSOLVE_ERR_CONTEXT_ALLOCATION = -52,
  WFSOLVE_ERR_POWER_OF_TWO = -53,
  WFSOLVE_ERR_NO_FP64 = -54,
  WFSOLVE_ERR_PUPIL_POINTERS = -60,
  WFSOLVE_ERR_GRID_INDEX = -61,
  WFSOLVE_ERR_WAVEFRONT_INDEX = -62,
  WFSOLVE_ERR_WAVEFRONT_FRACTION = -63,
  WFSOLVE_ERR_PLANE_PARAMS = -70,
  WFSOLVE_ERR_PLANE_OFFSET = -71,
  WFSOLVE_ERR_DETECTOR_FRACTION = -72,
  WFSOLVE_ERR_DEFOCUS = -73,
  WFSOLVE_ERR_OBSERVED_IMAGES = -80,
  WFSOLVE_ERR_NEGATIVE_INTENSITY = -81,
  WFSOLVE_ERR_ZERO_FLUX = -82,
  WFSOLVE_ERR_ACTIVE_PIXELS = -90,
  WFSOLVE_ERR_ACTIVE_PIXEL_RANGE = -91,
  WFSOLVE_ERR_DUPLICATE_ACTIVE_PIXEL = -92,
  WFSOLVE_ERR_MODE_DATA = -100,
  WFSOLVE_ERR_MODE_DATA_SIZE = -101,
  WFSOLVE_ERR_WAVEFRONT = -110,
  WFSOLVE_ERR_WAVEFRONT_OUTPUT = -111,
  WFSOLVE_ERR_OPTIMIZER_ABI = -120,
  WFSOLVE_ERR_OPTIMIZER_NOT_READY = -121,
  WFSOLVE_ERR_OPTIMIZER_OPTIONS = -122,
  WFSOLVE_ERR_OPTIMIZER_ALLOCATION = -123,
  WFSOLVE_ERR_OBJECTIVE_INCREASED = -124,
  WFSOLVE_ERR_OPTIMIZER_STOPPED = -125,
  WFSOLVE_ERR_EXCEPTION = -130,
  WFSOLVE_ERR_HOST_ALLOCATION = -131,
  WFSOLVE_ERR_SUBSAMPLE_COUNT = -140,
  WFSOLVE_ERR_SUBSAMPLE_SIZE = -141,
  WFSOLVE_ERR_MEMORY_INFO_POINTERS = -150,
  WFSOLVE_ERR_CONTEXT_MEMORY_POINTERS = -151,
  WFSOLVE_ERR_MEMORY_QUERY = -152,
  WFSOLVE_ERR_CUDA_BASE = 1000,
  WFSOLVE_ERR_CUFFT_BASE = 2000,
  WFSOLVE_ERR_VULKAN_BASE = 3000
} BackendErrorCode;

/* ---------------------------------------------------------------- records */

/* Opaque handles. */
typedef struct DmContext DmContext;
typedef struct MultiPlaneContext MultiPlaneContext;

/* Search modes of CudaOptimizeOptions.mode. */
#define WFSOLVE_OPTIMIZE_FIXED_STEP 0
#define WFSOLVE_OPTIMIZE_ADAPTIVE_PARABOLIC 1

/* Options of cuda_optimize; little-endian, natural alignment, 80 bytes. A larger
 * declared size is accepted (the rest is ignored), a smaller one refused (-120). */
typedef struct CudaOptimizeOptions {
  int32_t size;                    /* at least 80 */
  int32_t mode;                    /* WFSOLVE_OPTIMIZE_* */
  int32_t max_iterations;          /* sweeps, >= 1 */
  int32_t padding;                 /* ignored */
  double initial_step;             /* finite, > 0 */
  double min_step;                 /* finite, > 0, <= initial_step */
  double plane_tolerance;          /* finite, >= 0: allowed relative rise of one plane */
  double min_relative_improvement; /* finite, >= 0: fixed-step mode only */
  int32_t patience;                /* >= 1: fixed-step mode only */
  int32_t padding2;                /* ignored */
  /* Optional (null: never asked): asked on the caller's thread before every trial
   * and step of the search; a non-zero answer ends the search at once with
   * WFSOLVE_ERR_OPTIMIZER_STOPPED. It must not raise or unwind. */
  int32_t (*stop_requested)(void* user);
  void* stop_user; /* handed to stop_requested */
  uint8_t reserved[8];
} CudaOptimizeOptions;

/* Result of cuda_optimize; 144 bytes. The caller sets size (at least 144); the library
 * zero-fills bytes 4 to 143 once the checks have passed, whatever the size says. */
typedef struct CudaOptimizeResult {
  int32_t size;        /* at least 144 */
  int32_t ok;          /* 1 when the search ran to its end */
  int32_t iterations;  /* number of the last sweep */
  int32_t evaluations; /* pair evaluations, the first included */
  int32_t improved;    /* final_sse < initial_sse * 0.999999999 */
  int32_t reserved0[3];
  double initial_sse;
  double final_sse;
  double initial_sse_intra;
  double initial_sse_extra;
  double final_sse_intra;
  double final_sse_extra;
  uint8_t reserved1[64];
} CudaOptimizeResult;

/* Placement of one detector plane of the multi-plane propagator: 15 doubles, all
 * finite; flags count as set when not 0. */
typedef struct MpPlaneGeometry {
  double center_x; /* detector pixel coordinate that maps to the FFT centre */
  double center_y;
  double pitch_x; /* pixel length in the unit of fft_step */
  double pitch_y;
  double cos_angle; /* detector rotation */
  double sin_angle;
  double mirror_x; /* 0 or 1 */
  double mirror_y; /* 0 or 1 */
  double fft_step; /* FFT cell length in the detector plane, > 0 */
  double scale;    /* factor of the model intensity */
  double rotated;  /* 0 or 1: apply cos_angle/sin_angle */
  double dfx_dax;  /* FFT column / row derivatives with respect to the axis offsets */
  double dfy_dax;
  double dfx_day;
  double dfy_day;
} MpPlaneGeometry;

WFSOLVE_STATIC_ASSERT(sizeof(int) == 4, "int must be 32 bits");
WFSOLVE_STATIC_ASSERT(sizeof(double) == 8, "double must be 64 bits");
WFSOLVE_STATIC_ASSERT(sizeof(BackendErrorCode) == 4, "BackendErrorCode is 32 bits");

WFSOLVE_STATIC_ASSERT(sizeof(CudaOptimizeOptions) == 80, "CudaOptimizeOptions is 80 bytes");
WFSOLVE_STATIC_ASSERT(offsetof(CudaOptimizeOptions, size) == 0, "options.size");
WFSOLVE_STATIC_ASSERT(offsetof(CudaOptimizeOptions, mode) == 4, "options.mode");
WFSOLVE_STATIC_ASSERT(offsetof(CudaOptimizeOptions, max_iterations) == 8, "options.max_iterations");
WFSOLVE_STATIC_ASSERT(offsetof(CudaOptimizeOptions, padding) == 12, "options.padding");
WFSOLVE_STATIC_ASSERT(offsetof(CudaOptimizeOptions, initial_step) == 16, "options.initial_step");
WFSOLVE_STATIC_ASSERT(offsetof(CudaOptimizeOptions, min_step) == 24, "options.min_step");
WFSOLVE_STATIC_ASSERT(offsetof(CudaOptimizeOptions, plane_tolerance) == 32, "options.plane_tolerance");
WFSOLVE_STATIC_ASSERT(offsetof(CudaOptimizeOptions, min_relative_improvement) == 40,
                      "options.min_relative_improvement");
WFSOLVE_STATIC_ASSERT(offsetof(CudaOptimizeOptions, patience) == 48, "options.patience");
WFSOLVE_STATIC_ASSERT(offsetof(CudaOptimizeOptions, padding2) == 52, "options.padding2");
WFSOLVE_STATIC_ASSERT(offsetof(CudaOptimizeOptions, stop_requested) == 56, "options.stop_requested");
WFSOLVE_STATIC_ASSERT(offsetof(CudaOptimizeOptions, stop_user) == 64, "options.stop_user");
WFSOLVE_STATIC_ASSERT(offsetof(CudaOptimizeOptions, reserved) == 72, "options.reserved");

WFSOLVE_STATIC_ASSERT(sizeof(CudaOptimizeResult) == 144, "CudaOptimizeResult is 144 bytes");
WFSOLVE_STATIC_ASSERT(offsetof(CudaOptimizeResult, size) == 0, "result.size");
WFSOLVE_STATIC_ASSERT(offsetof(CudaOptimizeResult, ok) == 4, "result.ok");
WFSOLVE_STATIC_ASSERT(offsetof(CudaOptimizeResult, iterations) == 8, "result.iterations");
WFSOLVE_STATIC_ASSERT(offsetof(CudaOptimizeResult, evaluations) == 12, "result.evaluations");
WFSOLVE_STATIC_ASSERT(offsetof(CudaOptimizeResult, improved) == 16, "result.improved");
WFSOLVE_STATIC_ASSERT(offsetof(CudaOptimizeResult, reserved0) == 20, "result.reserved0");
WFSOLVE_STATIC_ASSERT(offsetof(CudaOptimizeResult, initial_sse) == 32, "result.initial_sse");
WFSOLVE_STATIC_ASSERT(offsetof(CudaOptimizeResult, final_sse) == 40, "result.final_sse");
WFSOLVE_STATIC_ASSERT(offsetof(CudaOptimizeResult, initial_sse_intra) == 48, "result.initial_sse_intra");
WFSOLVE_STATIC_ASSERT(offsetof(CudaOptimizeResult, initial_sse_extra) == 56, "result.initial_sse_extra");
WFSOLVE_STATIC_ASSERT(offsetof(CudaOptimizeResult, final_sse_intra) == 64, "result.final_sse_intra");
WFSOLVE_STATIC_ASSERT(offsetof(CudaOptimizeResult, final_sse_extra) == 72, "result.final_sse_extra");
WFSOLVE_STATIC_ASSERT(offsetof(CudaOptimizeResult, reserved1) == 80, "result.reserved1");

WFSOLVE_STATIC_ASSERT(sizeof(MpPlaneGeometry) == 15 * sizeof(double), "MpPlaneGeometry is 15 doubles");
WFSOLVE_STATIC_ASSERT(offsetof(MpPlaneGeometry, center_x) == 0, "geometry.center_x");
WFSOLVE_STATIC_ASSERT(offsetof(MpPlaneGeometry, center_y) == 8, "geometry.center_y");
WFSOLVE_STATIC_ASSERT(offsetof(MpPlaneGeometry, pitch_x) == 16, "geometry.pitch_x");
WFSOLVE_STATIC_ASSERT(offsetof(MpPlaneGeometry, pitch_y) == 24, "geometry.pitch_y");
WFSOLVE_STATIC_ASSERT(offsetof(MpPlaneGeometry, cos_angle) == 32, "geometry.cos_angle");
WFSOLVE_STATIC_ASSERT(offsetof(MpPlaneGeometry, sin_angle) == 40, "geometry.sin_angle");
WFSOLVE_STATIC_ASSERT(offsetof(MpPlaneGeometry, mirror_x) == 48, "geometry.mirror_x");
WFSOLVE_STATIC_ASSERT(offsetof(MpPlaneGeometry, mirror_y) == 56, "geometry.mirror_y");
WFSOLVE_STATIC_ASSERT(offsetof(MpPlaneGeometry, fft_step) == 64, "geometry.fft_step");
WFSOLVE_STATIC_ASSERT(offsetof(MpPlaneGeometry, scale) == 72, "geometry.scale");
WFSOLVE_STATIC_ASSERT(offsetof(MpPlaneGeometry, rotated) == 80, "geometry.rotated");
WFSOLVE_STATIC_ASSERT(offsetof(MpPlaneGeometry, dfx_dax) == 88, "geometry.dfx_dax");
WFSOLVE_STATIC_ASSERT(offsetof(MpPlaneGeometry, dfy_dax) == 96, "geometry.dfy_dax");
WFSOLVE_STATIC_ASSERT(offsetof(MpPlaneGeometry, dfx_day) == 104, "geometry.dfx_day");
WFSOLVE_STATIC_ASSERT(offsetof(MpPlaneGeometry, dfy_day) == 112, "geometry.dfy_day");

/* ---------------------------------------------------------------- cuda_ family (version 2) */

/* Device, precision and last-error queries. */
WFSOLVE_EXPORT int cuda_get_abi_version(void);
WFSOLVE_EXPORT int cuda_is_available(char* name, int name_len, double* memory_gib);
WFSOLVE_EXPORT int cuda_self_test(char* name, int name_len, double* memory_gib);
WFSOLVE_EXPORT int cuda_get_last_error(DmContext* ctx, char* buffer, int buffer_len);
WFSOLVE_EXPORT int cuda_get_precision_support(void);
WFSOLVE_EXPORT int cuda_set_precision(int precision);
WFSOLVE_EXPORT int cuda_get_precision(void);
WFSOLVE_EXPORT int cuda_get_memory_info(double* free_mib, double* total_mib);

/* Context life cycle. */
WFSOLVE_EXPORT DmContext* cuda_create_context(int n, int width, int height, int point_count, double wavelength);
WFSOLVE_EXPORT void cuda_destroy_context(DmContext* ctx);
WFSOLVE_EXPORT int cuda_get_context_memory(DmContext* ctx, double* context_mib, double* fft_work_mib);

/* Uploads. */
WFSOLVE_EXPORT int cuda_set_pixel_subsamples(DmContext* ctx, int s);
WFSOLVE_EXPORT int cuda_set_pupil_geometry(DmContext* ctx, const int* grid_index, const int* bx, const int* by,
                                           const double* bu, const double* bv);
WFSOLVE_EXPORT int cuda_set_plane_params(DmContext* ctx, int plane, const double* defocus, const int* off00,
                                         const int* off10, const int* off01, const int* off11, const double* frac_x,
                                         const double* frac_y);
WFSOLVE_EXPORT int cuda_set_observed_images(DmContext* ctx, const double* intra, const double* extra);
WFSOLVE_EXPORT int cuda_set_active_pixels(DmContext* ctx, int count, const int* x, const int* y);
WFSOLVE_EXPORT int cuda_upload_modes(DmContext* ctx, int mode_count, const double* modes);
WFSOLVE_EXPORT int cuda_set_wavefront(DmContext* ctx, const double* wavefront);
WFSOLVE_EXPORT int cuda_get_wavefront(DmContext* ctx, double* wavefront);

/* Evaluation, trials and optimisation. */
WFSOLVE_EXPORT int cuda_evaluate_current(DmContext* ctx, double* sse_intra, double* sse_extra);
WFSOLVE_EXPORT int cuda_evaluate_plane_error(DmContext* ctx, int plane, double* sse);
WFSOLVE_EXPORT int cuda_evaluate_trial_offset(DmContext* ctx, int mode, double offset, double* sse_intra,
                                              double* sse_extra);
WFSOLVE_EXPORT int cuda_apply_mode_offset(DmContext* ctx, int mode, double offset);
WFSOLVE_EXPORT int cuda_optimize(DmContext* ctx, const CudaOptimizeOptions* options, CudaOptimizeResult* result);

/* ---------------------------------------------------------------- mp_ family (version 1) */

WFSOLVE_EXPORT int mp_get_abi_version(void);
WFSOLVE_EXPORT int mp_get_last_error(MultiPlaneContext* handle, char* buffer, int length);
WFSOLVE_EXPORT MultiPlaneContext* mp_create(int n, int point_count, const int* grid_index, const double* amplitude,
                                            double wavelength, int plane_count);
WFSOLVE_EXPORT void mp_destroy(MultiPlaneContext* handle);
WFSOLVE_EXPORT int mp_get_precision(MultiPlaneContext* handle);
WFSOLVE_EXPORT int mp_set_plane(MultiPlaneContext* handle, int plane, int width, int height, int oversample,
                                const MpPlaneGeometry* geometry, const double* defocus);
WFSOLVE_EXPORT int mp_set_opd(MultiPlaneContext* handle, const double* opd);
WFSOLVE_EXPORT int mp_forward(MultiPlaneContext* handle, int plane, double* model);
WFSOLVE_EXPORT int mp_adjoint(MultiPlaneContext* handle, int plane, const double* dj_dmodel, double* grad_opd,
                              double* axis_grad);
WFSOLVE_EXPORT int mp_set_modes(MultiPlaneContext* handle, int mode_count, const double* modes);
WFSOLVE_EXPORT int mp_set_coefficients(MultiPlaneContext* handle, const double* coefficients, double scale);
WFSOLVE_EXPORT int mp_adjoint_acc(MultiPlaneContext* handle, int plane, const double* dj_dmodel, double weight,
                                  double* axis_grad);
WFSOLVE_EXPORT int mp_project(MultiPlaneContext* handle, double* out);

/* ---------------------------------------------------------------- roddier_sor_ family (version 1) */

/* The same function as mp_get_abi_version, exported under a second name. */
WFSOLVE_EXPORT int roddier_sor_abi(void);
WFSOLVE_EXPORT int roddier_sor_solve(int width, int height, const double* source, const uint8_t* mask, double rhs_scale,
                                     int max_iterations, double omega, double tolerance, int check_interval,
                                     double* wavefront_out, int* iterations_out, double* change_out, char* message,
                                     int message_len);

/* ---------------------------------------------------------------- pointer types for dlsym */

typedef int (*PFN_cuda_get_abi_version)(void);
typedef int (*PFN_cuda_is_available)(char*, int, double*);
typedef int (*PFN_cuda_self_test)(char*, int, double*);
typedef int (*PFN_cuda_get_last_error)(DmContext*, char*, int);
typedef int (*PFN_cuda_get_precision_support)(void);
typedef int (*PFN_cuda_set_precision)(int);
typedef int (*PFN_cuda_get_precision)(void);
typedef int (*PFN_cuda_get_memory_info)(double*, double*);
typedef DmContext* (*PFN_cuda_create_context)(int, int, int, int, double);
typedef void (*PFN_cuda_destroy_context)(DmContext*);
typedef int (*PFN_cuda_get_context_memory)(DmContext*, double*, double*);
typedef int (*PFN_cuda_set_pixel_subsamples)(DmContext*, int);
typedef int (*PFN_cuda_set_pupil_geometry)(DmContext*, const int*, const int*, const int*, const double*,
                                           const double*);
typedef int (*PFN_cuda_set_plane_params)(DmContext*, int, const double*, const int*, const int*, const int*, const int*,
                                         const double*, const double*);
typedef int (*PFN_cuda_set_observed_images)(DmContext*, const double*, const double*);
typedef int (*PFN_cuda_set_active_pixels)(DmContext*, int, const int*, const int*);
typedef int (*PFN_cuda_upload_modes)(DmContext*, int, const double*);
typedef int (*PFN_cuda_set_wavefront)(DmContext*, const double*);
typedef int (*PFN_cuda_get_wavefront)(DmContext*, double*);
typedef int (*PFN_cuda_evaluate_current)(DmContext*, double*, double*);
typedef int (*PFN_cuda_evaluate_plane_error)(DmContext*, int, double*);
typedef int (*PFN_cuda_evaluate_trial_offset)(DmContext*, int, double, double*, double*);
typedef int (*PFN_cuda_apply_mode_offset)(DmContext*, int, double);
typedef int (*PFN_cuda_optimize)(DmContext*, const CudaOptimizeOptions*, CudaOptimizeResult*);

typedef int (*PFN_mp_get_abi_version)(void);
typedef int (*PFN_mp_get_last_error)(MultiPlaneContext*, char*, int);
typedef MultiPlaneContext* (*PFN_mp_create)(int, int, const int*, const double*, double, int);
typedef void (*PFN_mp_destroy)(MultiPlaneContext*);
typedef int (*PFN_mp_get_precision)(MultiPlaneContext*);
typedef int (*PFN_mp_set_plane)(MultiPlaneContext*, int, int, int, int, const MpPlaneGeometry*, const double*);
typedef int (*PFN_mp_set_opd)(MultiPlaneContext*, const double*);
typedef int (*PFN_mp_forward)(MultiPlaneContext*, int, double*);
typedef int (*PFN_mp_adjoint)(MultiPlaneContext*, int, const double*, double*, double*);
typedef int (*PFN_mp_set_modes)(MultiPlaneContext*, int, const double*);
typedef int (*PFN_mp_set_coefficients)(MultiPlaneContext*, const double*, double);
typedef int (*PFN_mp_adjoint_acc)(MultiPlaneContext*, int, const double*, double, double*);
typedef int (*PFN_mp_project)(MultiPlaneContext*, double*);

typedef int (*PFN_roddier_sor_abi)(void);
typedef int (*PFN_roddier_sor_solve)(int, int, const double*, const uint8_t*, double, int, double, double, int, double*,
                                     int*, double*, char*, int);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* WFSOLVE_API_H */
