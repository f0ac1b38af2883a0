// The diffraction-model exports of wfsolve_cuda.so: uploads, evaluations, trials, mode
// steps and the modal search. The checks, flags and records are the shared flow's; this
// file gives it the CUDA device work. Applied steps of a search are queued without
// waiting and the search waits once at its end.
#include <cuda_runtime_api.h>

#include "gpu/core/DmExportFlow.h"
#include "gpu/core/WfsSettings.h"
#include "gpu/wfsolve_cuda/CudaContext.h"
#include "wfsolve_api.h"

namespace {

// New device arrays of a replacement, released again unless taken.
struct NewArrays {
  // A slot is owned while it is not null; the code that takes an array over must null its slot.
  void* p[2] = {nullptr, nullptr};
  // Also runs when an upload throws, so a failed replacement does not leak device memory.
  ~NewArrays() {
    for (void*& a : p) FreeDevice(a);
  }
};

// The device side of the shared export flow. DmExports is instantiated with this type and calls
// its static functions, so their names and signatures must match what that template uses. It holds
// no state: everything lives in the context passed in, and failures leave as exceptions.
struct CudaDmOps {
  using Context = DmContext;
  static constexpr const char* kUnknown = "Unknown CUDA error";

  // On by default; only a value of the variable that begins with 1 turns it off.
  static bool PhaseReduce() { return !EnvBeginsWithOne("RODDIER_GPU_FP32_NO_PHASE_REDUCE"); }

  // The arrays are copied one after another, so a failure part way leaves the earlier ones new and
  // the later ones old.
  static void UploadPupil(DmContext& c, const int* grid, const int* bx, const int* by, const double* bu,
                          const double* bv) {
    const int64_t P = c.point_count;
    UploadInts(c.grid_index, grid, P, "Upload grid indices");
    UploadInts(c.bx, bx, P, "Upload BX");
    UploadInts(c.by, by, P, "Upload BY");
    UploadReals(c, c.bu, bu, P, "Upload BU");
    UploadReals(c, c.bv, bv, P, "Upload BV");
  }

  // The leading :: selects the global function; without it this member would call itself without
  // end.
  static void ReallocatePlaneTables(DmContext& c, int plane, int s) { ::ReallocatePlaneTables(c, plane, s); }

  static void UploadPlane(DmContext& c, int plane, const double* defocus, const int* off00, const int* off10,
                          const int* off01, const int* off11, const double* frac_x, const double* frac_y) {
    CudaPlane& p = c.planes[plane];
    const int64_t entries = TableEntries(c);
    // Defocus has one value per pupil point, while the six tables below have one per detector
    // sub-sample, hence the two different counts.
    UploadReals(c, p.defocus, defocus, c.point_count, "Upload defocus");
    UploadInts(p.off00, off00, entries, "Upload off00");
    UploadInts(p.off10, off10, entries, "Upload off10");
    UploadInts(p.off01, off01, entries, "Upload off01");
    UploadInts(p.off11, off11, entries, "Upload off11");
    UploadReals(c, p.frac_x, frac_x, entries, "Upload fracX");
    UploadReals(c, p.frac_y, frac_y, entries, "Upload fracY");
  }

  static void UploadImages(DmContext& c, const double* intra, const double* extra) {
    UploadReals(c, c.intra, intra, c.pixels, "Upload intra image");
    UploadReals(c, c.extra, extra, c.pixels, "Upload extra image");
  }

  // Both new lists are allocated and filled before the context is touched, so a failure leaves the
  // old lists and modes in use.
  static void ReplaceActivePixels(DmContext& c, int count, const int* x, const int* y) {
    NewArrays fresh;
    fresh.p[0] = AllocateDevice(4LL * count, "Allocate active X");
    fresh.p[1] = AllocateDevice(4LL * count, "Allocate active Y");
    UploadInts(fresh.p[0], x, count, "Upload active X");
    UploadInts(fresh.p[1], y, count, "Upload active Y");
    // The modes go too, because they are stored as one value per active pixel and no longer fit a
    // new pixel list. They must be uploaded again afterwards.
    for (void** a : {&c.active_x, &c.active_y, &c.modes}) FreeDevice(*a);
    c.active_x = fresh.p[0];
    c.active_y = fresh.p[1];
    // Ends the ownership of fresh; otherwise its destructor would free the arrays the context now
    // uses.
    fresh.p[0] = fresh.p[1] = nullptr;
  }

  static void ReplaceModes(DmContext& c, int mode_count, const double* modes) {
    // Depends on the current active pixel count, so the pixels must be set first: 35 modes on
    // 10000 pixels are 350000 values, 2.8 MB in FP64. Widening first keeps the product out of int
    // range limits.
    const int64_t elements = int64_t(mode_count) * c.active_count;
    NewArrays fresh;
    fresh.p[0] = AllocateDevice(elements * c.real_size, "Allocate modes");
    UploadReals(c, fresh.p[0], modes, elements, "Upload modes");
    // The old modes are freed only after the new ones have arrived, so for a moment both need room
    // on the device.
    FreeDevice(c.modes);
    c.modes = fresh.p[0];
    fresh.p[0] = nullptr;
  }

  static void UploadWavefront(DmContext& c, const double* w) {
    UploadReals(c, c.wavefront, w, c.pixels, "Upload wavefront");
    // The trial buffer starts as the same wavefront. Copying on the device avoids a second host
    // transfer and, in the float precisions, a second conversion.
    CheckCuda(cudaMemcpy(c.trial, c.wavefront, size_t(c.pixels) * size_t(c.real_size), cudaMemcpyDeviceToDevice),
              "Initialize trial wavefront");
  }

  static void DownloadWavefront(DmContext& c, double* w) {
    DownloadReals(c, w, c.wavefront, c.pixels, "Read wavefront");
  }

  static void EvaluatePair(DmContext& c, double& intra, double& extra) { EvaluatePairOnDevice(c, intra, extra); }
  static void EvaluatePlane(DmContext& c, int plane, double& sse) { EvaluatePlaneOnDevice(c, plane, sse); }
  static void EvaluateTrial(DmContext& c, int mode, double offset, double& intra, double& extra) {
    EvaluateTrialOnDevice(c, mode, offset, intra, extra);
  }
  // Without wait the step is only queued, so a failure in its execution may show up no earlier
  // than FinishSearch.
  static void ApplyMode(DmContext& c, int mode, double offset, bool wait) { ApplyModeOnDevice(c, mode, offset, wait); }
  // Blocks until all queued work of the device is done and reports an error from any of it, so
  // that the search does not return with steps still pending.
  static void FinishSearch(DmContext&) { CheckCuda(cudaDeviceSynchronize(), "Finish optimization"); }
};

using Flow = DmExports<CudaDmOps>;

}  // namespace

extern "C" {

WFSOLVE_EXPORT int cuda_set_pupil_geometry(DmContext* ctx, const int* grid_index, const int* bx, const int* by,
                                           const double* bu, const double* bv) {
  return Flow::SetPupilGeometry(ctx, grid_index, bx, by, bu, bv);
}

// Tables reallocated for a new s hold no data, so the plane parameters have to be uploaded again
// before an evaluation.
WFSOLVE_EXPORT int cuda_set_pixel_subsamples(DmContext* ctx, int s) { return Flow::SetPixelSubsamples(ctx, s); }

WFSOLVE_EXPORT int cuda_set_plane_params(DmContext* ctx, int plane, const double* defocus, const int* off00,
                                         const int* off10, const int* off01, const int* off11, const double* frac_x,
                                         const double* frac_y) {
  return Flow::SetPlaneParams(ctx, plane, defocus, off00, off10, off01, off11, frac_x, frac_y);
}

WFSOLVE_EXPORT int cuda_set_observed_images(DmContext* ctx, const double* intra, const double* extra) {
  return Flow::SetObservedImages(ctx, intra, extra);
}

// Replacing the pixels drops the uploaded modes, so this call comes before cuda_upload_modes.
WFSOLVE_EXPORT int cuda_set_active_pixels(DmContext* ctx, int count, const int* x, const int* y) {
  return Flow::SetActivePixels(ctx, count, x, y);
}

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

WFSOLVE_EXPORT int cuda_evaluate_trial_offset(DmContext* ctx, int mode, double offset, double* sse_intra,
                                              double* sse_extra) {
  return Flow::EvaluateTrialOffset(ctx, mode, offset, sse_intra, sse_extra);
}

WFSOLVE_EXPORT int cuda_apply_mode_offset(DmContext* ctx, int mode, double offset) {
  return Flow::ApplyModeOffset(ctx, mode, offset);
}

// The rules for steps and stopping are those of wfsolve_dm_search.h. For example, a fixed step of
// 8 with a minimum of 3 shrinks after poor passes to 4 and then 3; with a patience of 2, two more
// poor passes at 3 end the search.
WFSOLVE_EXPORT int cuda_optimize(DmContext* ctx, const CudaOptimizeOptions* options, CudaOptimizeResult* result) {
  return Flow::Optimize(ctx, options, result);
}

}  // extern "C"
