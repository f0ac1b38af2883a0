// The diffraction-model exports of wfsolve_vulcan.so: uploads, evaluations, trials,
// mode steps and the modal search. Arguments are checked on the host before anything
// changes on the device; the device work runs inside the guarded call, so no exception
// crosses the boundary.
#include <cmath>
#include <utility>
#include <vector>

#include "gpu/core/DmChecks.h"
#include "gpu/core/DmOptimizer.h"
#include "gpu/core/WfsErrors.h"
#include "gpu/core/WfsSettings.h"
#include "gpu/wfsolve_vulcan/VulkanDm.h"
#include "wfsolve_api.h"

namespace {

constexpr const char* kUnknown = "Unknown Vulkan error";

LastError* RecordOf(DmContext* ctx) { return ctx ? &ctx->error : nullptr; }

// Runs body (checks, then device work) in the guarded call. body returns 0 or the code
// of a check that failed; success resets the records.
template <typename Body>
int Run(DmContext* ctx, Body&& body) {
  int code = 0;
  if (!GuardedCall(RecordOf(ctx), kUnknown, [&] { code = body(); })) return 0;
  if (code) {
    RecordCode(RecordOf(ctx), code);
    return 0;
  }
  RecordSuccess(RecordOf(ctx));
  return 1;
}

int Readiness(const DmContext* ctx) {
  return ctx ? ReadinessCode(ctx, ctx->planes[0].set, ctx->planes[1].set) : WFSOLVE_ERR_NULL_CONTEXT;
}

int ModelErrors(double intra, double extra, double* sse_intra, double* sse_extra) {
  if (!UsableModelError(intra) || !UsableModelError(extra)) return WFSOLVE_ERR_FLUX_OR_MODEL_ERROR;
  *sse_intra = intra;
  *sse_extra = extra;
  return 0;
}

// Buffers allocated for a replacement, released again unless kept.
struct NewBuffers {
  VulkanRuntime& rt;
  std::vector<DeviceBuffer*> buffers;
  bool keep = false;
  ~NewBuffers() {
    if (!keep)
      for (DeviceBuffer* b : buffers) ReleaseBuffer(rt, *b);
  }
};

int TrialErrors(DmContext* ctx, int mode, double offset, double* sse_intra, double* sse_extra) {
  if (const int code = Readiness(ctx)) return code;
  if (!ctx->active_set || !ctx->modes_set) return WFSOLVE_ERR_NO_ACTIVE_OR_MODES;
  if (mode < 0 || mode >= ctx->mode_count || !std::isfinite(offset) || !sse_intra || !sse_extra)
    return WFSOLVE_ERR_TRIAL_ARGS;
  double intra = 0, extra = 0;
  EvaluateTrialOnDevice(*ctx, mode, offset, intra, extra);
  return ModelErrors(intra, extra, sse_intra, sse_extra);
}

int ApplyMode(DmContext* ctx, int mode, double offset) {
  if (!ctx || !ctx->wavefront_set || !ctx->active_set || !ctx->modes_set) return WFSOLVE_ERR_NOT_READY_TO_APPLY;
  if (mode < 0 || mode >= ctx->mode_count || !std::isfinite(offset)) return WFSOLVE_ERR_MODE_OFFSET;
  ApplyModeOnDevice(*ctx, mode, offset);
  return 0;
}

// The search's device: every trial and step through the guarded call.
class VulkanSearchDevice : public DmSearchDevice {
 public:
  explicit VulkanSearchDevice(DmContext* ctx) : ctx_(ctx) {}
  bool EvaluatePair(double& intra, double& extra) override {
    return Run(ctx_, [&] {
             double a = 0, b = 0;
             EvaluatePairOnDevice(*ctx_, a, b);
             return ModelErrors(a, b, &intra, &extra);
           }) == 1;
  }
  bool EvaluateTrial(int mode, double offset, double& intra, double& extra) override {
    return Run(ctx_, [&] { return TrialErrors(ctx_, mode, offset, &intra, &extra); }) == 1;
  }
  bool ApplyMode(int mode, double offset) override {
    return Run(ctx_, [&] { return ::ApplyMode(ctx_, mode, offset); }) == 1;
  }

 private:
  DmContext* ctx_;
};

}  // namespace

extern "C" {

WFSOLVE_EXPORT int cuda_set_pupil_geometry(DmContext* ctx, const int* grid_index, const int* bx, const int* by,
                                           const double* bu, const double* bv) {
  return Run(ctx, [&] {
    if (!ctx) return int(WFSOLVE_ERR_PUPIL_POINTERS);
    if (const int code = CheckPupilGeometry(*ctx, grid_index, bx, by, bu, bv)) return code;
    const int64_t P = ctx->point_count;
    UploadInts(*ctx, ctx->grid_index, grid_index, P, "Upload grid indices");
    UploadInts(*ctx, ctx->bx, bx, P, "Upload BX");
    UploadInts(*ctx, ctx->by, by, P, "Upload BY");
    UploadReals(*ctx, ctx->bu, bu, P, "Upload BU");
    UploadReals(*ctx, ctx->bv, bv, P, "Upload BV");
    ctx->pupil_set = true;
    return 0;
  });
}

WFSOLVE_EXPORT int cuda_set_pixel_subsamples(DmContext* ctx, int s) {
  return Run(ctx, [&] {
    if (const int code = CheckSubsampleCount(ctx, s)) return code;
    if (s == ctx->subsamples) return 0;
    if (const int code = CheckSubsampleSize(*ctx, s)) return code;
    for (int p = 0; p < 2; ++p) {
      ctx->planes[p].set = false;
      ReallocatePlaneTables(*ctx, p, s);
    }
    ctx->subsamples = s;
    return 0;
  });
}

WFSOLVE_EXPORT int cuda_set_plane_params(DmContext* ctx, int plane, const double* defocus, const int* off00,
                                         const int* off10, const int* off01, const int* off11, const double* frac_x,
                                         const double* frac_y) {
  return Run(ctx, [&] {
    if (const int code = CheckPlaneParams(ctx, plane, defocus, off00, off10, off01, off11, frac_x, frac_y))
      return code;
    DmPlane& p = ctx->planes[plane];
    const int64_t P = ctx->point_count, entries = TableEntries(*ctx);
    if (ctx->precision == WFSOLVE_PRECISION_FP64) {
      UploadReals(*ctx, p.defocus, defocus, P, "Upload defocus");
    } else {
      std::vector<double> reduced(static_cast<size_t>(P));
      DefocusForDevice(defocus, ctx->point_count, ctx->wavelength,
                       !EnvIsExactlyOne("RODDIER_GPU_FP32_NO_PHASE_REDUCE"), reduced.data());
      UploadReals(*ctx, p.defocus, reduced.data(), P, "Upload defocus");
    }
    UploadInts(*ctx, p.off00, off00, entries, "Upload off00");
    UploadInts(*ctx, p.off10, off10, entries, "Upload off10");
    UploadInts(*ctx, p.off01, off01, entries, "Upload off01");
    UploadInts(*ctx, p.off11, off11, entries, "Upload off11");
    UploadReals(*ctx, p.frac_x, frac_x, entries, "Upload fracX");
    UploadReals(*ctx, p.frac_y, frac_y, entries, "Upload fracY");
    p.set = true;
    return 0;
  });
}

WFSOLVE_EXPORT int cuda_set_observed_images(DmContext* ctx, const double* intra, const double* extra) {
  return Run(ctx, [&] {
    if (const int code = CheckObservedImages(ctx, intra, extra)) return code;
    UploadReals(*ctx, ctx->intra, intra, ctx->pixels, "Upload intra image");
    UploadReals(*ctx, ctx->extra, extra, ctx->pixels, "Upload extra image");
    ctx->images_set = true;
    return 0;
  });
}

WFSOLVE_EXPORT int cuda_set_active_pixels(DmContext* ctx, int count, const int* x, const int* y) {
  return Run(ctx, [&] {
    if (const int code = CheckActivePixels(ctx, count, x, y)) return code;
    VulkanRuntime& rt = *ctx->rt;
    DeviceBuffer nx, ny;
    NewBuffers fresh{rt, {&nx, &ny}};
    nx = CreateBuffer(rt, VkDeviceSize(count) * 4, MemoryKind::DeviceLocal, "Allocate active X");
    ny = CreateBuffer(rt, VkDeviceSize(count) * 4, MemoryKind::DeviceLocal, "Allocate active Y");
    UploadInts(*ctx, nx, x, count, "Upload active X");
    UploadInts(*ctx, ny, y, count, "Upload active Y");
    for (DeviceBuffer* b : {&ctx->active_x, &ctx->active_y, &ctx->modes}) ReleaseBuffer(rt, *b);
    ctx->active_x = std::exchange(nx, DeviceBuffer{});
    ctx->active_y = std::exchange(ny, DeviceBuffer{});
    ctx->active_count = count;
    ctx->mode_count = 0;
    ctx->active_set = true;
    ctx->modes_set = false;
    return 0;
  });
}

WFSOLVE_EXPORT int cuda_upload_modes(DmContext* ctx, int mode_count, const double* modes) {
  return Run(ctx, [&] {
    if (const int code = CheckModes(ctx, mode_count, modes)) return code;
    VulkanRuntime& rt = *ctx->rt;
    const int64_t elements = int64_t(mode_count) * ctx->active_count;
    DeviceBuffer nm;
    NewBuffers fresh{rt, {&nm}};
    nm = CreateBuffer(rt, VkDeviceSize(elements) * VkDeviceSize(ctx->real_size), MemoryKind::DeviceLocal,
                      "Allocate modes");
    UploadReals(*ctx, nm, modes, elements, "Upload modes");
    ReleaseBuffer(rt, ctx->modes);
    ctx->modes = std::exchange(nm, DeviceBuffer{});
    ctx->mode_count = mode_count;
    ctx->modes_set = true;
    return 0;
  });
}

WFSOLVE_EXPORT int cuda_set_wavefront(DmContext* ctx, const double* wavefront) {
  return Run(ctx, [&] {
    if (const int code = CheckWavefront(ctx, wavefront)) return code;
    UploadReals(*ctx, ctx->wavefront, wavefront, ctx->pixels, "Upload wavefront");
    ResetTrialOnDevice(*ctx);
    ctx->wavefront_set = true;
    return 0;
  });
}

WFSOLVE_EXPORT int cuda_get_wavefront(DmContext* ctx, double* wavefront) {
  return Run(ctx, [&] {
    if (!ctx || !wavefront || !ctx->wavefront_set) return int(WFSOLVE_ERR_WAVEFRONT_OUTPUT);
    DownloadReals(*ctx, wavefront, ctx->wavefront, ctx->pixels, "Read wavefront");
    return 0;
  });
}

WFSOLVE_EXPORT int cuda_evaluate_current(DmContext* ctx, double* sse_intra, double* sse_extra) {
  return Run(ctx, [&] {
    if (!sse_intra || !sse_extra) return int(WFSOLVE_ERR_NULL_OBJECTIVE_OUTPUT);
    if (const int code = Readiness(ctx)) return code;
    double intra = 0, extra = 0;
    EvaluatePairOnDevice(*ctx, intra, extra);
    return ModelErrors(intra, extra, sse_intra, sse_extra);
  });
}

WFSOLVE_EXPORT int cuda_evaluate_plane_error(DmContext* ctx, int plane, double* sse) {
  return Run(ctx, [&] {
    if (!sse) return int(WFSOLVE_ERR_NULL_OBJECTIVE_OUTPUT);
    if (const int code = Readiness(ctx)) return code;
    if (plane != 0 && plane != 1) return int(WFSOLVE_ERR_PLANE_EVALUATION_ARGS);
    double value = 0;
    EvaluatePlaneOnDevice(*ctx, plane, value);
    return ModelErrors(value, value, sse, sse);
  });
}

WFSOLVE_EXPORT int cuda_evaluate_trial_offset(DmContext* ctx, int mode, double offset, double* sse_intra,
                                              double* sse_extra) {
  return Run(ctx, [&] { return TrialErrors(ctx, mode, offset, sse_intra, sse_extra); });
}

WFSOLVE_EXPORT int cuda_apply_mode_offset(DmContext* ctx, int mode, double offset) {
  return Run(ctx, [&] { return ApplyMode(ctx, mode, offset); });
}

WFSOLVE_EXPORT int cuda_optimize(DmContext* ctx, const CudaOptimizeOptions* options, CudaOptimizeResult* result) {
  try {
    VulkanSearchDevice device(ctx);
    return RunDmOptimize(ctx, Readiness(ctx) == 0, options, result, device);
  } catch (...) {
    RecordCode(RecordOf(ctx), WFSOLVE_ERR_HOST_ALLOCATION);
    return 0;
  }
}

}  // extern "C"
