/*
 * Embeds each compute shader as an array of SPIR-V words and gathers the arrays in one constant
 * table, so a kernel is found by index with no shader file opened at run time. Each kernel is
 * present in double and in single precision; the first half of the table holds the double modules
 * in KernelId order and the second half repeats that order for single precision. Lookup hands out
 * references into this static table, so they stay valid for the life of the program and nobody
 * frees them.
 */
#include "gpu/wfsolve_vulcan/Kernels.h"

namespace {

// SPIR-V words written by glslc at build time.
const uint32_t kFftRowsShared[] =
#include "fft_rows_shared.inc"
    ;
// The .inc file supplies the whole initialiser, braces included, so the array length follows the
// compiled shader and needs no upkeep here.
const uint32_t kFftRowsSharedFp32[] =
#include "fft_rows_shared_fp32.inc"
    ;
const uint32_t kFftStockham[] =
#include "fft_stockham.inc"
    ;
const uint32_t kFftStockhamFp32[] =
#include "fft_stockham_fp32.inc"
    ;
const uint32_t kTranspose[] =
#include "transpose.inc"
    ;
const uint32_t kTransposeFp32[] =
#include "transpose_fp32.inc"
    ;
const uint32_t kSorSweep[] =
#include "sor_sweep.inc"
    ;
const uint32_t kSorSweepFp32[] =
#include "sor_sweep_fp32.inc"
    ;
const uint32_t kSorStats[] =
#include "sor_stats.inc"
    ;
const uint32_t kSorStatsFp32[] =
#include "sor_stats_fp32.inc"
    ;
const uint32_t kSorCenter[] =
#include "sor_center.inc"
    ;
const uint32_t kSorCenterFp32[] =
#include "sor_center_fp32.inc"
    ;
const uint32_t kFillPupil[] =
#include "fill_pupil.inc"
    ;
const uint32_t kFillPupilFp32[] =
#include "fill_pupil_fp32.inc"
    ;
const uint32_t kResample[] =
#include "resample.inc"
    ;
const uint32_t kResampleFp32[] =
#include "resample_fp32.inc"
    ;
const uint32_t kSsePartial[] =
#include "sse_partial.inc"
    ;
const uint32_t kSsePartialFp32[] =
#include "sse_partial_fp32.inc"
    ;
const uint32_t kReduce[] =
#include "reduce.inc"
    ;
const uint32_t kReduceFp32[] =
#include "reduce_fp32.inc"
    ;
const uint32_t kMakeTrial[] =
#include "make_trial.inc"
    ;
const uint32_t kMakeTrialFp32[] =
#include "make_trial_fp32.inc"
    ;
const uint32_t kApplyMode[] =
#include "apply_mode.inc"
    ;
const uint32_t kApplyModeFp32[] =
#include "apply_mode_fp32.inc"
    ;
const uint32_t kMpFill[] =
#include "mp_fill.inc"
    ;
const uint32_t kMpFillFp32[] =
#include "mp_fill_fp32.inc"
    ;
const uint32_t kMpSample[] =
#include "mp_sample.inc"
    ;
const uint32_t kMpSampleFp32[] =
#include "mp_sample_fp32.inc"
    ;
const uint32_t kMpAxis[] =
#include "mp_axis.inc"
    ;
const uint32_t kMpAxisFp32[] =
#include "mp_axis_fp32.inc"
    ;
const uint32_t kMpGather[] =
#include "mp_gather.inc"
    ;
const uint32_t kMpGatherFp32[] =
#include "mp_gather_fp32.inc"
    ;
const uint32_t kMpGrad[] =
#include "mp_grad.inc"
    ;
const uint32_t kMpGradFp32[] =
#include "mp_grad_fp32.inc"
    ;
const uint32_t kMpModes[] =
#include "mp_modes.inc"
    ;
const uint32_t kMpModesFp32[] =
#include "mp_modes_fp32.inc"
    ;

// The sizeof gives the module's length in bytes, not words, and only because the argument is a
// real array; a pointer passed here would yield the pointer's size.
#define WFS_KERNEL(words, name) \
  { words, sizeof(words), name }

// The position in this list is the only link to KernelId, so a new kernel needs its enum value,
// kKernelCount and both halves changed together. For example reduce is 8, and its single-precision
// entry is 8 + 18 = 26. Surplus entries fail to compile, but a short list is filled up with null
// entries, and a swapped pair goes unnoticed by the compiler. The order of the arrays above does
// not matter.
const KernelEntry kTable[2 * kKernelCount] = {
    WFS_KERNEL(kMakeTrial, "make_trial"),
    WFS_KERNEL(kApplyMode, "apply_mode"),
    WFS_KERNEL(kFillPupil, "fill_pupil"),
    WFS_KERNEL(kFftRowsShared, "fft_rows_shared"),
    WFS_KERNEL(kFftStockham, "fft_stockham"),
    WFS_KERNEL(kTranspose, "transpose"),
    WFS_KERNEL(kResample, "resample"),
    WFS_KERNEL(kSsePartial, "sse_partial"),
    WFS_KERNEL(kReduce, "reduce"),
    WFS_KERNEL(kSorSweep, "sor_sweep"),
    WFS_KERNEL(kSorStats, "sor_stats"),
    WFS_KERNEL(kSorCenter, "sor_center"),
    WFS_KERNEL(kMpFill, "mp_fill"),
    WFS_KERNEL(kMpSample, "mp_sample"),
    WFS_KERNEL(kMpAxis, "mp_axis"),
    WFS_KERNEL(kMpGather, "mp_gather"),
    WFS_KERNEL(kMpGrad, "mp_grad"),
    WFS_KERNEL(kMpModes, "mp_modes"),
    WFS_KERNEL(kMakeTrialFp32, "make_trial_fp32"),
    WFS_KERNEL(kApplyModeFp32, "apply_mode_fp32"),
    WFS_KERNEL(kFillPupilFp32, "fill_pupil_fp32"),
    WFS_KERNEL(kFftRowsSharedFp32, "fft_rows_shared_fp32"),
    WFS_KERNEL(kFftStockhamFp32, "fft_stockham_fp32"),
    WFS_KERNEL(kTransposeFp32, "transpose_fp32"),
    WFS_KERNEL(kResampleFp32, "resample_fp32"),
    WFS_KERNEL(kSsePartialFp32, "sse_partial_fp32"),
    WFS_KERNEL(kReduceFp32, "reduce_fp32"),
    WFS_KERNEL(kSorSweepFp32, "sor_sweep_fp32"),
    WFS_KERNEL(kSorStatsFp32, "sor_stats_fp32"),
    WFS_KERNEL(kSorCenterFp32, "sor_center_fp32"),
    WFS_KERNEL(kMpFillFp32, "mp_fill_fp32"),
    WFS_KERNEL(kMpSampleFp32, "mp_sample_fp32"),
    WFS_KERNEL(kMpAxisFp32, "mp_axis_fp32"),
    WFS_KERNEL(kMpGatherFp32, "mp_gather_fp32"),
    WFS_KERNEL(kMpGradFp32, "mp_grad_fp32"),
    WFS_KERNEL(kMpModesFp32, "mp_modes_fp32"),
};

}  // namespace

// The index is not checked: valid values run from 0 to 2 * kKernelCount - 1, that is 35.
const KernelEntry& KernelTableEntry(int index) { return kTable[index]; }
