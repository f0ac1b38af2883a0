/* Exported C interface of the GPU FFT libraries kelvo_gpu_cuda.so (and kelvo_gpu_vulkan.so,
 * which offers the same functions).
 *
 * Two-dimensional complex transforms in double precision plus an iterated
 * transform-window-project operation. No contexts: the library keeps one plan for the
 * last grid size, serialises all transforms with one process-wide lock and keeps a
 * code and a message of the last failure per calling thread. Complex data are
 * interleaved (re, im) doubles, row by row: element (x, y) of an nx x ny grid at index
 * y * nx + x, x fastest (the layout of std::complex<double> arrays).
 *
 * The file is valid C99 and C++. */
#ifndef KELVO_GPU_API_H
#define KELVO_GPU_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define KELVO_GPU_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define KELVO_GPU_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#if defined(KELVO_GPU_BUILD_LIBRARY)
#define KELVO_GPU_EXPORT __attribute__((visibility("default")))
#else
#define KELVO_GPU_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define KELVO_GPU_ABI_VERSION 1

/* GpuFftErrorCode (int32): the code of kg_fft2d, kg_fft_project and kg_last_error.
 * CUDA runtime failures are 2000 + the error number ("%s: %s"), cuFFT failures
 * 2500 + the cufftResult ("%s: cuFFT error %d"). */
typedef enum GpuFftErrorCode {
  KG_OK = 0,
  KG_ERR_UNKNOWN = -1,       /* "unknown error": an exception inside a call */
  KG_ERR_BAD_ARGUMENTS = -2, /* "kg_fft2d: bad arguments" / "kg_fft_project: bad arguments" */
  KG_ERR_NO_DEVICE = -40,    /* "no CUDA device" */
  KG_ERR_SELF_TEST = -70,    /* "FFT self test failed" */
  KG_ERR_CUDA_BASE = 2000,
  KG_ERR_CUFFT_BASE = 2500
} GpuFftErrorCode;

/* One double-complex sample, laid out like std::complex<double>. */
typedef struct KgComplex {
  double re;
  double im;
} KgComplex;

/* Flags of kg_fft_project. */
#define KG_PROJECT_REAL_OUTSIDE_MASK 1    /* keep only the real part outside the mask */
#define KG_PROJECT_SKIP_LAST_PROJECTION 2 /* no projection after the last iteration */

/* Precision reported by kg_get_precision. */
#define KG_PRECISION_FP64 0

KELVO_GPU_STATIC_ASSERT(sizeof(int) == 4, "int must be 32 bits");
KELVO_GPU_STATIC_ASSERT(sizeof(GpuFftErrorCode) == 4, "GpuFftErrorCode is 32 bits");
KELVO_GPU_STATIC_ASSERT(sizeof(KgComplex) == 16, "KgComplex is two doubles");
KELVO_GPU_STATIC_ASSERT(offsetof(KgComplex, re) == 0, "KgComplex.re");
KELVO_GPU_STATIC_ASSERT(offsetof(KgComplex, im) == 8, "KgComplex.im");

/* Returns KELVO_GPU_ABI_VERSION (1). */
KELVO_GPU_EXPORT int kg_abi_version(void);
/* Device 0 must exist and a 12 x 10 transform must match a direct DFT (relative RMS
 * error <= 1e-12); on success name gets "%s (CUDA, FP64)" and memory_gib the device's
 * total memory / 2^30. Returns 1 or 0. */
KELVO_GPU_EXPORT int kg_self_test(char* name, int length, double* memory_gib);
/* 1 when n > 0, else 0. */
KELVO_GPU_EXPORT int kg_fft_supported(int n);
/* In-place transform of ny rows of nx values: forward (exponent -2 pi i) when inverse is
 * 0, else inverse (+2 pi i) scaled by 1 / (nx * ny). Returns a GpuFftErrorCode. */
KELVO_GPU_EXPORT int kg_fft2d(int nx, int ny, int inverse, KgComplex* data);
/* iterations x (forward transform, multiply by window / (nx * ny), inverse transform,
 * projection: z = z0 where mask is set; flags above). mask and z0 may be null together.
 * Returns a GpuFftErrorCode. */
KELVO_GPU_EXPORT int kg_fft_project(int nx, int ny, int iterations, int flags, KgComplex* z, const double* window,
                                    const KgComplex* z0, const uint8_t* mask);
/* Returns KG_PRECISION_FP64 (0). */
KELVO_GPU_EXPORT int kg_get_precision(void);
/* No effect: the library computes in FP64 only. */
KELVO_GPU_EXPORT void kg_set_precision(int precision);
/* Returns the calling thread's last code; copies its message when buffer is not null
 * and length > 0 (truncated, always terminated). */
KELVO_GPU_EXPORT int kg_last_error(char* buffer, int length);

typedef int (*PFN_kg_abi_version)(void);
typedef int (*PFN_kg_self_test)(char*, int, double*);
typedef int (*PFN_kg_fft_supported)(int);
typedef int (*PFN_kg_fft2d)(int, int, int, KgComplex*);
typedef int (*PFN_kg_fft_project)(int, int, int, int, KgComplex*, const double*, const KgComplex*, const uint8_t*);
typedef int (*PFN_kg_get_precision)(void);
typedef void (*PFN_kg_set_precision)(int);
typedef int (*PFN_kg_last_error)(char*, int);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* KELVO_GPU_API_H */
