// What the diffraction-model contexts of both solver libraries share: sizes, precision,
// readiness flags and the context's last-error record, and the creation sequence.
#pragma once

#include <cstdint>
#include <new>

#include "gpu/core/WfsErrors.h"
#include "gpu/core/WfsValidation.h"

struct DmContextBase {
  int n = 0, width = 0, height = 0, point_count = 0, pixels = 0;
  int active_count = 0, mode_count = 0, subsamples = 1;
  double wavelength = 0;
  int precision = 0;
  int real_size = 8;
  bool pupil_set = false, images_set = false, active_set = false, modes_set = false, wavefront_set = false;
  bool plane_set[2] = {false, false};  // INTRA (0) and EXTRA (1) plane parameters
  LastError error;
  // The running search's stop question (null outside a search), which a device may
  // also ask within a trial, and whether a device step saw it answered "stop".
  int32_t (*stop_requested)(void*) = nullptr;
  void* stop_user = nullptr;
  bool stop_seen = false;
};

// The sizes of the memory estimate: a fresh context counts no active pixels and modes.
inline ContextSizes SizesOf(const DmContextBase& c) {
  ContextSizes s;
  s.n = c.n;
  s.points = c.point_count;
  s.pixels = c.pixels;
  s.subsamples = c.subsamples;
  s.active = c.active_set ? c.active_count : 0;
  s.modes = c.modes_set ? c.mode_count : 0;
  s.precision = c.precision;
  return s;
}

// cuda_create_context of either library: reset the thread's record; check the
// arguments; allocate the context without throwing; store the sizes; run build (which
// latches the precision and allocates every device resource, throwing on failure)
// inside the guarded call; on failure release the half-built context with destroy and
// hand its code and message to the thread's record.
template <typename Context, typename Build, typename Destroy>
Context* CreateDmContext(int n, int width, int height, int point_count, double wavelength, bool power_of_two_only,
                         const char* unknown_text, Build&& build, Destroy&& destroy) {
  RecordSuccess(nullptr);
  const int code = CheckContextArguments(n, width, height, point_count, wavelength, power_of_two_only);
  if (code) {
    RecordCode(nullptr, code);
    return nullptr;
  }
  Context* ctx = new (std::nothrow) Context;
  if (!ctx) {
    RecordCode(nullptr, WFSOLVE_ERR_CONTEXT_ALLOCATION);
    return nullptr;
  }
  ctx->n = n;
  ctx->width = width;
  ctx->height = height;
  ctx->point_count = point_count;
  ctx->pixels = width * height;
  ctx->wavelength = wavelength;
  ctx->subsamples = 1;
  if (!GuardedCall(&ctx->error, unknown_text, [&] { build(*ctx); })) {
    const LastError failure = ctx->error;
    destroy(ctx);
    RecordFailure(nullptr, NonZeroCode(failure.code), failure.message);
    return nullptr;
  }
  RecordSuccess(&ctx->error);
  return ctx;
}

// cuda_get_last_error: the record of ctx, or of the calling thread when ctx is null.
inline int CopyLastError(const DmContextBase* ctx, char* buffer, int buffer_len) {
  return CopyRecord(ctx ? ctx->error : ThreadErrors().cuda, buffer, buffer_len);
}

// cuda_get_context_memory's pointer check; false after recording -151.
inline bool ContextMemoryPointers(DmContextBase* ctx, double* context_mib, double* fft_work_mib) {
  if (ctx && context_mib && fft_work_mib) return true;
  RecordCode(ctx ? &ctx->error : nullptr, WFSOLVE_ERR_CONTEXT_MEMORY_POINTERS);
  return false;
}

// cuda_get_memory_info's pointer check; false after recording -150 (thread only).
inline bool MemoryInfoPointers(double* free_mib, double* total_mib) {
  if (free_mib && total_mib) return true;
  RecordCode(nullptr, WFSOLVE_ERR_MEMORY_INFO_POINTERS);
  return false;
}
