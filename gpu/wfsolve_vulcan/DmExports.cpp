// The diffraction-model exports of wfsolve_vulcan.so: uploads, evaluations, trials,
// mode steps and the modal search. The checks, flags and records are the shared flow's;
// this file gives it the Vulkan device work, which submits and waits for every step.
#include <utility>
#include <vector>

#include "gpu/core/DmExportFlow.h"
#include "gpu/core/WfsSettings.h"
#include "gpu/wfsolve_vulcan/VulkanDm.h"
#include "wfsolve_api.h"

namespace {

// Buffers allocated for a replacement, released again unless kept.
struct NewBuffers {
  // Both members refer to things owned elsewhere, so the runtime and the listed buffers must
  // outlive this object. Declare the buffers before it, so that its destructor runs while they
  // still exist.
  VulkanRuntime& rt;
  std::vector<DeviceBuffer*> buffers;
  ~NewBuffers() {
    // Runs on success as well. By then the kept buffers have been swapped for empty ones, so this
    // loop relies on ReleaseBuffer accepting an empty DeviceBuffer.
    for (DeviceBuffer* b : buffers) ReleaseBuffer(rt, *b);
  }
};

// The device half of the diffraction-model exports, given to DmExports as a template argument. It
// keeps no state of its own; all of it is in the DmContext passed in.
struct VulkanDmOps {
  using Context = DmContext;
  static constexpr const char* kUnknown = "Unknown Vulkan error";

  // Phase reduction is on by default and the variable switches it off. It is looked up on each
  // call, not remembered.
  static bool PhaseReduce() { return !EnvIsExactlyOne("RODDIER_GPU_FP32_NO_PHASE_REDUCE"); }

  static void UploadPupil(DmContext& c, const int* grid, const int* bx, const int* by, const double* bu,
                          const double* bv) {
    // Each of the five arrays has one entry per pupil point, in the same point order.
    const int64_t P = c.point_count;
    UploadInts(c, c.grid_index, grid, P, "Upload grid indices");
    UploadInts(c, c.bx, bx, P, "Upload BX");
    UploadInts(c, c.by, by, P, "Upload BY");
    UploadReals(c, c.bu, bu, P, "Upload BU");
    UploadReals(c, c.bv, bv, P, "Upload BV");
  }

  // The leading :: is needed. Without it the name would find this member function, which would
  // call itself without end.
  static void ReallocatePlaneTables(DmContext& c, int plane, int s) { ::ReallocatePlaneTables(c, plane, s); }

  static void UploadPlane(DmContext& c, int plane, const double* defocus, const int* off00, const int* off10,
                          const int* off01, const int* off11, const double* frac_x, const double* frac_y) {
    DmPlane& p = c.planes[plane];
    // The six tables share this length, while defocus has one value per pupil point. The table
    // buffers must already have been sized for it by ReallocatePlaneTables.
    const int64_t entries = TableEntries(c);
    UploadReals(c, p.defocus, defocus, c.point_count, "Upload defocus");
    UploadInts(c, p.off00, off00, entries, "Upload off00");
    UploadInts(c, p.off10, off10, entries, "Upload off10");
    UploadInts(c, p.off01, off01, entries, "Upload off01");
    UploadInts(c, p.off11, off11, entries, "Upload off11");
    UploadReals(c, p.frac_x, frac_x, entries, "Upload fracX");
    UploadReals(c, p.frac_y, frac_y, entries, "Upload fracY");
  }

  static void UploadImages(DmContext& c, const double* intra, const double* extra) {
    UploadReals(c, c.intra, intra, c.pixels, "Upload intra image");
    UploadReals(c, c.extra, extra, c.pixels, "Upload extra image");
  }

  static void ReplaceActivePixels(DmContext& c, int count, const int* x, const int* y) {
    VulkanRuntime& rt = *c.rt;
    DeviceBuffer nx, ny;
    // Declared after nx and ny, so it is destroyed before them. If the second allocation or either
    // upload throws, both new buffers are released and the context still has its old pixel list
    // and modes.
    NewBuffers fresh{rt, {&nx, &ny}};
    // Four bytes for each int, so 1000 pixels take 4000 bytes. The cast comes before the
    // multiplication to keep it out of int range limits.
    nx = CreateBuffer(rt, VkDeviceSize(count) * 4, MemoryKind::DeviceLocal, "Allocate active X");
    ny = CreateBuffer(rt, VkDeviceSize(count) * 4, MemoryKind::DeviceLocal, "Allocate active Y");
    UploadInts(c, nx, x, count, "Upload active X");
    UploadInts(c, ny, y, count, "Upload active Y");
    // The modes go too, because they are stored with one value per active pixel and no longer fit
    // a new list. They must be uploaded again after this call. The old buffers are given up only
    // now that both uploads have succeeded.
    for (DeviceBuffer* b : {&c.active_x, &c.active_y, &c.modes}) ReleaseBuffer(rt, *b);
    // The exchange moves the buffer to the context and leaves nx empty. A plain copy would let the
    // destructor of fresh release a buffer that the context now uses.
    c.active_x = std::exchange(nx, DeviceBuffer{});
    c.active_y = std::exchange(ny, DeviceBuffer{});
  }

  static void ReplaceModes(DmContext& c, int mode_count, const double* modes) {
    VulkanRuntime& rt = *c.rt;
    // Widened before multiplying, since the product can pass the int range: 64 modes of 40,000,000
    // pixels are 2,560,000,000 elements. As an example of the size, 20 modes of 100,000 pixels
    // take 16,000,000 bytes in double and 8,000,000 in single.
    const int64_t elements = int64_t(mode_count) * c.active_count;
    DeviceBuffer nm;
    NewBuffers fresh{rt, {&nm}};
    nm =
        CreateBuffer(rt, VkDeviceSize(elements) * VkDeviceSize(c.real_size), MemoryKind::DeviceLocal, "Allocate modes");
    UploadReals(c, nm, modes, elements, "Upload modes");
    // The old modes are released only after the new upload has succeeded, so a failure before this
    // line leaves them usable. Old and new therefore exist together for a moment, and device
    // memory must hold both.
    ReleaseBuffer(rt, c.modes);
    c.modes = std::exchange(nm, DeviceBuffer{});
  }

  static void UploadWavefront(DmContext& c, const double* w) {
    UploadReals(c, c.wavefront, w, c.pixels, "Upload wavefront");
    // Trial state left on the device belongs to the previous wavefront, so each upload must be
    // followed by this reset.
    ResetTrialOnDevice(c);
  }

  static void DownloadWavefront(DmContext& c, double* w) {
    DownloadReals(c, w, c.wavefront, c.pixels, "Read wavefront");
  }

  static void EvaluatePair(DmContext& c, double& intra, double& extra) { EvaluatePairOnDevice(c, intra, extra); }
  static void EvaluatePlane(DmContext& c, int plane, double& sse) { EvaluatePlaneOnDevice(c, plane, sse); }
  static void EvaluateTrial(DmContext& c, int mode, double offset, double& intra, double& extra) {
    EvaluateTrialOnDevice(c, mode, offset, intra, extra);
  }
  // Every Vulkan step is submitted and waited for.
  static void ApplyMode(DmContext& c, int mode, double offset, bool) { ApplyModeOnDevice(c, mode, offset); }
  // No step is still pending when a search ends, so there is nothing to wait for. If ApplyMode
  // ever left work queued, the wait would belong here.
  static void FinishSearch(DmContext&) {}
};

using Flow = DmExports<VulkanDmOps>;

}  // namespace

extern "C" {

// These exports have the cuda_ prefix although the work runs on Vulkan, because callers look up
// the same names in either library.
WFSOLVE_EXPORT int cuda_set_pupil_geometry(DmContext* ctx, const int* grid_index, const int* bx, const int* by,
                                           const double* bu, const double* bv) {
  return Flow::SetPupilGeometry(ctx, grid_index, bx, by, bu, bv);
}

WFSOLVE_EXPORT int cuda_set_pixel_subsamples(DmContext* ctx, int s) { return Flow::SetPixelSubsamples(ctx, s); }

WFSOLVE_EXPORT int cuda_set_plane_params(DmContext* ctx, int plane, const double* defocus, const int* off00,
                                         const int* off10, const int* off01, const int* off11, const double* frac_x,
                                         const double* frac_y) {
  return Flow::SetPlaneParams(ctx, plane, defocus, off00, off10, off01, off11, frac_x, frac_y);
}

WFSOLVE_EXPORT int cuda_set_observed_images(DmContext* ctx, const double* intra, const double* extra) {
  return Flow::SetObservedImages(ctx, intra, extra);
}

// Sending a new pixel list discards the uploaded modes, so cuda_upload_modes has to follow it and
// not come before.
WFSOLVE_EXPORT int cuda_set_active_pixels(DmContext* ctx, int count, const int* x, const int* y) {
  return Flow::SetActivePixels(ctx, count, x, y);
}

// Expects mode_count times the active pixel count values, so the active pixels must be set first.
WFSOLVE_EXPORT int cuda_upload_modes(DmContext* ctx, int mode_count, const double* modes) {
  return Flow::UploadModes(ctx, mode_count, modes);
}

WFSOLVE_EXPORT int cuda_set_wavefront(DmContext* ctx, const double* wavefront) {
  return Flow::SetWavefront(ctx, wavefront);
}

WFSOLVE_EXPORT int cuda_get_wavefront(DmContext* ctx, double* wavefront) { return Flow::GetWavefront(ctx, wavefront); }

WFSOLVE_EXPORT int cuda_evaluate_current(DmContext* ctx, double* sse_intra, double* sse_extra) {
  return Flow::EvaluateCurrent(ctx, sse_intra, sse_extra);
}

WFSOLVE_EXPORT int cuda_evaluate_plane_error(DmContext* ctx, int plane, double* sse) {
  return Flow::EvaluatePlaneError(ctx, plane, sse);
}

// Takes the same mode and offset as cuda_apply_mode_offset but returns the error of both planes,
// so a caller can weigh a step before applying it.
WFSOLVE_EXPORT int cuda_evaluate_trial_offset(DmContext* ctx, int mode, double offset, double* sse_intra,
                                              double* sse_extra) {
  return Flow::EvaluateTrialOffset(ctx, mode, offset, sse_intra, sse_extra);
}

WFSOLVE_EXPORT int cuda_apply_mode_offset(DmContext* ctx, int mode, double offset) {
  return Flow::ApplyModeOffset(ctx, mode, offset);
}

WFSOLVE_EXPORT int cuda_optimize(DmContext* ctx, const CudaOptimizeOptions* options, CudaOptimizeResult* result) {
  return Flow::Optimize(ctx, options, result);
}

}  // extern "C"
