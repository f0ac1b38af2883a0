// The multi-plane exports of wfsolve_vulcan.so. The checks, the calling order and the
// messages are the shared flow's; this file gives it the Vulkan device work of
// VulkanMp.cpp.
#include "gpu/core/MpExportFlow.h"
#include "gpu/core/WfsValidation.h"
#include "gpu/wfsolve_vulcan/VulkanMp.h"
#include "wfsolve_api.h"

namespace {

// The backend's side of the shared export flow, handed to MpExports as a template argument. The
// hooks are static and the struct holds no state: whatever lasts between calls lives in the
// MultiPlaneContext passed in, and the hooks either answer from it or forward to the matching Mp
// function.
struct VulkanMpOps {
  using Context = MultiPlaneContext;
  static constexpr const char* kUnknown = "multi-plane Vulkan error";
  static constexpr bool kLimitSquare = false;
  static constexpr MpPlaneCheckOrder kPlaneCheckOrder = MpPlaneCheckOrder::GeometryFirst;

  // The grid indices are checked by the build, before anything is uploaded.
  static const char* CreateRefusal(int n, int, const int*) {
    // Null means accepted; otherwise the text is a string literal that nobody has to free. Only n
    // is judged: 512 passes, 500 is refused.
    return IsPowerOfTwo(n) ? nullptr : "mp_create: Vulkan backend supports power-of-two FFT grids only";
  }

  // Nothing to do at this point on this backend; the device set-up goes through Build.
  static void Prepare(MultiPlaneContext&) {}
  static void Build(MultiPlaneContext& c, const int* grid_index, const double* amplitude) {
    MpBuild(c, grid_index, amplitude);
  }
  static void Release(MultiPlaneContext& c) { MpRelease(c); }
  // No precision before the transforms are ready.
  static int Precision(const MultiPlaneContext& c) { return !c.fft_ready ? -1 : c.fp32 ? 1 : 0; }

  // The buffer handle itself is the flag, so no separate field has to be kept in step with it.
  static bool HasDefocus(const VulkanMpPlane& p) { return p.defocus.buffer != VK_NULL_HANDLE; }
  static bool StorePlane(MultiPlaneContext& c, int plane, int width, int height, int oversample,
                         const MpPlaneGeometry& g, const double* defocus) {
    return MpStorePlane(c, plane, width, height, oversample, g, defocus);
  }
  // A plane refused with a singular map keeps its flag but must be set again.
  static bool PlaneReady(const VulkanMpPlane& p) { return p.set && MpMapInvertible(p.map); }

  static void UploadOpd(MultiPlaneContext& c, const double* opd) { MpUploadOpd(c, opd); }
  static void UploadModes(MultiPlaneContext& c, int mode_count, const double* modes) {
    MpUploadModes(c, mode_count, modes);
  }
  static void ApplyCoefficients(MultiPlaneContext& c, const double* coefficients, double scale) {
    MpApplyCoefficients(c, coefficients, scale);
  }
  static void Forward(MultiPlaneContext& c, int plane, double* model) { MpRunForward(c, plane, model); }
  // This hook takes both an output gradient and a weight, while the exports split them: mp_adjoint
  // has grad_opd but no weight, mp_adjoint_acc a weight but no grad_opd.
  static void Adjoint(MultiPlaneContext& c, int plane, const double* dj_dmodel, double* grad_opd, double weight,
                      double* axis_grad) {
    MpRunAdjoint(c, plane, dj_dmodel, grad_opd, weight, axis_grad);
  }
  static void Project(MultiPlaneContext& c, double* out) { MpRunProject(c, out); }
};

using Flow = MpExports<VulkanMpOps>;

}  // namespace

extern "C" {

// The alias below names this symbol as a string, so the function must keep its C linkage and stay
// in the same translation unit, or the alias no longer resolves.
WFSOLVE_EXPORT int mp_get_abi_version(void) { return Flow::AbiVersion(); }
// The SOR family's version is the same function under its own name.
WFSOLVE_EXPORT int roddier_sor_abi(void) __attribute__((alias("mp_get_abi_version")));

// The wrappers have no try block of their own, so an exception from the device work has to be
// turned into a result inside Flow before it can reach the C caller.
WFSOLVE_EXPORT int mp_get_last_error(MultiPlaneContext* handle, char* buffer, int length) {
  return Flow::LastError(handle, buffer, length);
}

// The returned handle is what the other calls take as their first argument, and mp_destroy ends
// its life.
WFSOLVE_EXPORT MultiPlaneContext* mp_create(int n, int point_count, const int* grid_index, const double* amplitude,
                                            double wavelength, int plane_count) {
  return Flow::Create(n, point_count, grid_index, amplitude, wavelength, plane_count);
}

WFSOLVE_EXPORT void mp_destroy(MultiPlaneContext* handle) { Flow::Destroy(handle); }

// The hook behind this answers -1 until the transforms are ready, then 1 for single and 0 for
// double precision.
WFSOLVE_EXPORT int mp_get_precision(MultiPlaneContext* handle) { return Flow::Precision(handle); }

WFSOLVE_EXPORT int mp_set_plane(MultiPlaneContext* handle, int plane, int width, int height, int oversample,
                                const MpPlaneGeometry* geometry, const double* defocus) {
  return Flow::SetPlane(handle, plane, width, height, oversample, geometry, defocus);
}

WFSOLVE_EXPORT int mp_set_opd(MultiPlaneContext* handle, const double* opd) { return Flow::SetOpd(handle, opd); }

WFSOLVE_EXPORT int mp_set_modes(MultiPlaneContext* handle, int mode_count, const double* modes) {
  return Flow::SetModes(handle, mode_count, modes);
}

// No count is passed, so the length of coefficients has to agree with the mode_count given to
// mp_set_modes beforehand.
WFSOLVE_EXPORT int mp_set_coefficients(MultiPlaneContext* handle, const double* coefficients, double scale) {
  return Flow::SetCoefficients(handle, coefficients, scale);
}

WFSOLVE_EXPORT int mp_forward(MultiPlaneContext* handle, int plane, double* model) {
  return Flow::Forward(handle, plane, model);
}

WFSOLVE_EXPORT int mp_adjoint(MultiPlaneContext* handle, int plane, const double* dj_dmodel, double* grad_opd,
                              double* axis_grad) {
  return Flow::Adjoint(handle, plane, dj_dmodel, grad_opd, axis_grad);
}

WFSOLVE_EXPORT int mp_adjoint_acc(MultiPlaneContext* handle, int plane, const double* dj_dmodel, double weight,
                                  double* axis_grad) {
  return Flow::AdjointAccumulate(handle, plane, dj_dmodel, weight, axis_grad);
}

WFSOLVE_EXPORT int mp_project(MultiPlaneContext* handle, double* out) { return Flow::Project(handle, out); }

}  // extern "C"
