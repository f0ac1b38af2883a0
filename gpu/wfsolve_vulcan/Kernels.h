// The kernel table of wfsolve_vulcan: SPIR-V modules compiled from GLSL at build time.
#pragma once

#include <cstddef>
#include <cstdint>

// Index of a kernel; the "_fp32" variant of kernel k is table entry k + kKernelCount.
enum class KernelId : int {
  make_trial = 0,
  apply_mode = 1,
  fill_pupil = 2,
  fft_rows_shared = 3,
  fft_stockham = 4,
  transpose = 5,
  resample = 6,
  sse_partial = 7,
  reduce = 8,
  sor_sweep = 9,
  sor_stats = 10,
  sor_center = 11,
  mp_fill = 12,
  mp_sample = 13,
  mp_axis = 14,
  mp_gather = 15,
  mp_grad = 16,
  mp_modes = 17,
};
constexpr int kKernelCount = 18;

struct KernelEntry {
  const uint32_t* words;  // null for a kernel this build does not carry
  size_t bytes;
  const char* name;
};

// Entry k (FP64) or k + kKernelCount (FP32).
const KernelEntry& KernelTableEntry(int index);
