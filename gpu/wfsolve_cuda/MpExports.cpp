// The multi-plane exports of wfsolve_cuda.so. The checks, the calling order and the
// messages are the shared flow's; this file gives it the CUDA device work of
// mp_kernels.cu.
#include "gpu/core/MpExportFlow.h"
#include "gpu/wfsolve_cuda/CudaSor.h"
#include "gpu/wfsolve_cuda/MpCuda.h"
#include "wfsolve_api.h"

namespace {

// The device half of the multi-plane exports, given to MpExports as a template argument. It holds
// no state: everything lives in the MultiPlaneContext passed to each function, and failures of the
// device work leave as exceptions for the flow to handle.
struct CudaMpOps {
  using Context = MultiPlaneContext;
  static constexpr const char* kUnknown = "multi-plane CUDA error";
  static constexpr bool kLimitSquare = true;
  static constexpr MpPlaneCheckOrder kPlaneCheckOrder = MpPlaneCheckOrder::DefocusFirst;

  static const char* CreateRefusal(int n, int point_count, const int* grid_index) {
    return MpGridIndexError(n, point_count, grid_index);
  }

  // Needs n and plane_count already stored in the context, and fills in the precision and sizes
  // that MpCudaBuild expects to find.
  static void Prepare(MultiPlaneContext& c) {
    // Gives each plane a fresh record, with no defocus buffer and not yet set.
    c.planes.assign(size_t(c.plane_count), CudaMpPlane{});
    // There are only two precisions here: every mode other than FP64 becomes single. The setting
    // is read once, so a later cuda_set_precision does not change an existing context.
    c.fp32 = CudaPrecisionForSolve() != WFSOLVE_PRECISION_FP64 ? 1 : 0;
    c.real_size = c.fp32 ? 4 : 8;
    c.complex_size = 2 * c.real_size;
    // Half the grid size for even n and 0 for odd n: 512 gives 256, 513 gives 0.
    c.h = c.n % 2 == 0 ? c.n / 2 : 0;
  }

  static void Build(MultiPlaneContext& c, const int* grid_index, const double* amplitude) {
    MpCudaBuild(c, grid_index, amplitude);
  }
  static void Release(MultiPlaneContext& c) { MpCudaRelease(c); }
  // Answers 1 for single and 0 for double, whichever of the single modes was in force at creation.
  static int Precision(const MultiPlaneContext& c) { return c.fp32 ? 1 : 0; }

  // The buffer stays with the plane after its first upload, so a later StorePlane call may pass a
  // null defocus and keep the old values.
  static bool HasDefocus(const CudaMpPlane& p) { return p.defocus != nullptr; }
  static bool StorePlane(MultiPlaneContext& c, int plane, int width, int height, int oversample,
                         const MpPlaneGeometry& g, const double* defocus) {
    // The upload comes first because it can throw. The size, oversampling and geometry below are
    // then still the old ones, and a plane that was not set stays unset.
    if (defocus) MpCudaUploadDefocus(c, plane, defocus);
    CudaMpPlane& pl = c.planes[size_t(plane)];
    pl.width = width;
    pl.height = height;
    pl.oversample = oversample;
    pl.geometry = g;
    pl.set = true;
    // The last forward pass no longer matches a plane whose parameters changed, so it is
    // forgotten. With last_plane 2, storing plane 2 gives -1, while storing plane 1 leaves 2 in
    // place.
    if (c.last_plane == plane) c.last_plane = -1;
    // Failures leave by exception, so reaching this point means success.
    return true;
  }
  static bool PlaneReady(const CudaMpPlane& p) { return p.set; }

  static void UploadOpd(MultiPlaneContext& c, const double* opd) { MpCudaUploadOpd(c, opd); }
  static void UploadModes(MultiPlaneContext& c, int mode_count, const double* modes) {
    MpCudaUploadModes(c, mode_count, modes);
  }
  static void ApplyCoefficients(MultiPlaneContext& c, const double* coefficients, double scale) {
    MpCudaApplyCoefficients(c, coefficients, scale);
  }
  static void Forward(MultiPlaneContext& c, int plane, double* model) { MpCudaForward(c, plane, model); }
  // The only adjoint operation the flow gets, so one signature carries both forms: a gradient
  // returned through grad_opd, or a weighted one kept on the device when grad_opd is null.
  static void Adjoint(MultiPlaneContext& c, int plane, const double* dj_dmodel, double* grad_opd, double weight,
                      double* axis_grad) {
    MpCudaAdjoint(c, plane, dj_dmodel, grad_opd, weight, axis_grad);
  }
  static void Project(MultiPlaneContext& c, double* out) { MpCudaProject(c, out); }
};

using Flow = MpExports<CudaMpOps>;

}  // namespace

extern "C" {

// The alias below refers to this function by its symbol name in a string. It must therefore keep
// its C linkage and stay defined in this source file, and renaming it means changing the string
// too.
WFSOLVE_EXPORT int mp_get_abi_version(void) { return Flow::AbiVersion(); }
// The SOR family's version is the same function under its own name.
WFSOLVE_EXPORT int roddier_sor_abi(void) __attribute__((alias("mp_get_abi_version")));

WFSOLVE_EXPORT int mp_get_last_error(MultiPlaneContext* handle, char* buffer, int length) {
  return Flow::LastError(handle, buffer, length);
}

// The caller owns the returned handle and gives it back through mp_destroy.
WFSOLVE_EXPORT MultiPlaneContext* mp_create(int n, int point_count, const int* grid_index, const double* amplitude,
                                            double wavelength, int plane_count) {
  return Flow::Create(n, point_count, grid_index, amplitude, wavelength, plane_count);
}

WFSOLVE_EXPORT void mp_destroy(MultiPlaneContext* handle) { Flow::Destroy(handle); }

WFSOLVE_EXPORT int mp_get_precision(MultiPlaneContext* handle) { return Flow::Precision(handle); }

WFSOLVE_EXPORT int mp_set_plane(MultiPlaneContext* handle, int plane, int width, int height, int oversample,
                                const MpPlaneGeometry* geometry, const double* defocus) {
  return Flow::SetPlane(handle, plane, width, height, oversample, geometry, defocus);
}

WFSOLVE_EXPORT int mp_set_opd(MultiPlaneContext* handle, const double* opd) { return Flow::SetOpd(handle, opd); }

WFSOLVE_EXPORT int mp_set_modes(MultiPlaneContext* handle, int mode_count, const double* modes) {
  return Flow::SetModes(handle, mode_count, modes);
}

WFSOLVE_EXPORT int mp_set_coefficients(MultiPlaneContext* handle, const double* coefficients, double scale) {
  return Flow::SetCoefficients(handle, coefficients, scale);
}

WFSOLVE_EXPORT int mp_forward(MultiPlaneContext* handle, int plane, double* model) {
  return Flow::Forward(handle, plane, model);
}

// Hands the gradient to the caller through grad_opd and takes no weight, unlike mp_adjoint_acc.
WFSOLVE_EXPORT int mp_adjoint(MultiPlaneContext* handle, int plane, const double* dj_dmodel, double* grad_opd,
                              double* axis_grad) {
  return Flow::Adjoint(handle, plane, dj_dmodel, grad_opd, axis_grad);
}

// Has no gradient output: the weighted contribution of each call is added up on the device. Only
// axis_grad comes back here, and mp_project is the export that reads a combined result.
WFSOLVE_EXPORT int mp_adjoint_acc(MultiPlaneContext* handle, int plane, const double* dj_dmodel, double weight,
                                  double* axis_grad) {
  return Flow::AdjointAccumulate(handle, plane, dj_dmodel, weight, axis_grad);
}

WFSOLVE_EXPORT int mp_project(MultiPlaneContext* handle, double* out) { return Flow::Project(handle, out); }

}  // extern "C"
