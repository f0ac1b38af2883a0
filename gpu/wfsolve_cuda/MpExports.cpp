// The multi-plane exports of wfsolve_cuda.so: argument checks, the calling order and
// the messages; the device work is in mp_kernels.cu.
#include <new>
#include <utility>

#include "gpu/core/MpChecks.h"
#include "gpu/core/WfsSettings.h"
#include "gpu/wfsolve_cuda/CudaSor.h"
#include "gpu/wfsolve_cuda/MpCuda.h"
#include "wfsolve_api.h"

namespace {

MpMessage* Message(MultiPlaneContext* c) { return c ? &c->message : nullptr; }

template <typename Body>
bool Guarded(MultiPlaneContext* c, Body&& body) {
  return MpGuarded(Message(c), "multi-plane CUDA error", std::forward<Body>(body));
}

int Fail(MultiPlaneContext* c, const char* text) { return MpFailed(Message(c), text); }
int Succeed(MultiPlaneContext* c) { return MpSucceeded(Message(c)); }

bool PlaneInRange(const MultiPlaneContext* c, int plane) { return plane >= 0 && plane < c->plane_count; }

}  // namespace

extern "C" {

WFSOLVE_EXPORT int mp_get_abi_version(void) { return WFSOLVE_MP_ABI_VERSION; }
// The SOR family's version is the same function under its own name.
WFSOLVE_EXPORT int roddier_sor_abi(void) __attribute__((alias("mp_get_abi_version")));

WFSOLVE_EXPORT int mp_get_last_error(MultiPlaneContext* handle, char* buffer, int length) {
  return MpCopyLastError(Message(handle), buffer, length);
}

WFSOLVE_EXPORT MultiPlaneContext* mp_create(int n, int point_count, const int* grid_index, const double* amplitude,
                                            double wavelength, int plane_count) {
  MpClearThread();
  if (const char* e = MpCreateArgumentsError(n, point_count, grid_index, amplitude, wavelength, plane_count, true)) {
    MpFail(nullptr, e);
    return nullptr;
  }
  MultiPlaneContext* c = nullptr;
  try {
    c = new MultiPlaneContext;
    c->planes.assign(size_t(plane_count), CudaMpPlane{});
  } catch (...) {
    delete c;
    MpFail(nullptr, "mp_create: host allocation failed");
    return nullptr;
  }
  c->n = n;
  c->point_count = point_count;
  c->plane_count = plane_count;
  c->wavelength = wavelength;
  c->fp32 = CudaPrecisionForSolve() != WFSOLVE_PRECISION_FP64 ? 1 : 0;
  c->real_size = c->fp32 ? 4 : 8;
  c->complex_size = 2 * c->real_size;
  c->h = n % 2 == 0 ? n / 2 : 0;
  if (const char* e = MpGridIndexError(n, point_count, grid_index)) {
    MpFail(nullptr, e);
    delete c;
    return nullptr;
  }
  if (!Guarded(nullptr, [&] { MpCudaBuild(*c, grid_index, amplitude); })) {
    try {
      MpCudaRelease(*c);
    } catch (...) {
    }
    delete c;
    return nullptr;
  }
  return c;
}

WFSOLVE_EXPORT void mp_destroy(MultiPlaneContext* handle) {
  if (!handle) return;
  try {
    MpCudaRelease(*handle);
  } catch (...) {
  }
  delete handle;
}

WFSOLVE_EXPORT int mp_get_precision(MultiPlaneContext* handle) {
  if (!handle) return -1;
  return handle->fp32 ? 1 : 0;
}

WFSOLVE_EXPORT int mp_set_plane(MultiPlaneContext* handle, int plane, int width, int height, int oversample,
                                const MpPlaneGeometry* geometry, const double* defocus) {
  const bool has = handle && handle->planes.size() > size_t(plane >= 0 ? plane : 0) && plane >= 0 &&
                   handle->planes[size_t(plane)].defocus != nullptr;
  if (const char* e = MpSetPlaneError(handle != nullptr, plane, handle ? handle->plane_count : 0, width, height,
                                      oversample, geometry, defocus != nullptr, has, MpPlaneCheckOrder::DefocusFirst))
    return Fail(handle, e);
  if (defocus && !Guarded(handle, [&] { MpCudaUploadDefocus(*handle, plane, defocus); })) return 0;
  CudaMpPlane& pl = handle->planes[size_t(plane)];
  pl.width = width;
  pl.height = height;
  pl.oversample = oversample;
  pl.geometry = *geometry;
  pl.set = true;
  if (handle->last_plane == plane) handle->last_plane = -1;
  return Succeed(handle);
}

WFSOLVE_EXPORT int mp_set_opd(MultiPlaneContext* handle, const double* opd) {
  if (!handle || !opd) return Fail(handle, "mp_set_opd: invalid arguments");
  if (!Guarded(handle, [&] { MpCudaUploadOpd(*handle, opd); })) return 0;
  handle->wavefront_set = true;
  handle->last_plane = -1;
  return Succeed(handle);
}

WFSOLVE_EXPORT int mp_set_modes(MultiPlaneContext* handle, int mode_count, const double* modes) {
  if (!handle || !modes || mode_count < 1 || mode_count > kMpMaxModes)
    return Fail(handle, "mp_set_modes: invalid arguments");
  if (!Guarded(handle, [&] { MpCudaUploadModes(*handle, mode_count, modes); })) return 0;
  return Succeed(handle);
}

WFSOLVE_EXPORT int mp_set_coefficients(MultiPlaneContext* handle, const double* coefficients, double scale) {
  if (!handle || !coefficients || handle->mode_count == 0)
    return Fail(handle, "mp_set_coefficients: invalid arguments or no modes");
  if (!Guarded(handle, [&] { MpCudaApplyCoefficients(*handle, coefficients, scale); })) return 0;
  handle->wavefront_set = true;
  handle->last_plane = -1;
  return Succeed(handle);
}

WFSOLVE_EXPORT int mp_forward(MultiPlaneContext* handle, int plane, double* model) {
  if (!handle || !PlaneInRange(handle, plane) || !model) return Fail(handle, "mp_forward: invalid arguments");
  if (!handle->planes[size_t(plane)].set || !handle->wavefront_set)
    return Fail(handle, "mp_forward: plane or wavefront not set");
  // A failed pass may leave part of this plane's field behind: the adjoint must not
  // pair it with the plane propagated before.
  if (!Guarded(handle, [&] { MpCudaForward(*handle, plane, model); })) {
    handle->last_plane = -1;
    return 0;
  }
  handle->last_plane = plane;
  return Succeed(handle);
}

WFSOLVE_EXPORT int mp_adjoint(MultiPlaneContext* handle, int plane, const double* dj_dmodel, double* grad_opd,
                              double* axis_grad) {
  if (!handle || !PlaneInRange(handle, plane) || !dj_dmodel || !grad_opd || !axis_grad)
    return Fail(handle, "mp_adjoint: invalid arguments");
  if (plane != handle->last_plane) return Fail(handle, "mp_adjoint: the plane was not propagated last");
  if (!Guarded(handle, [&] { MpCudaAdjoint(*handle, plane, dj_dmodel, grad_opd, 0.0, axis_grad); })) return 0;
  return Succeed(handle);
}

WFSOLVE_EXPORT int mp_adjoint_acc(MultiPlaneContext* handle, int plane, const double* dj_dmodel, double weight,
                                  double* axis_grad) {
  if (!handle || !PlaneInRange(handle, plane) || !dj_dmodel || !axis_grad || handle->mode_count == 0)
    return Fail(handle, "mp_adjoint_acc: invalid arguments or no modes");
  if (plane != handle->last_plane) return Fail(handle, "mp_adjoint_acc: the plane was not propagated last");
  if (!Guarded(handle, [&] { MpCudaAdjoint(*handle, plane, dj_dmodel, nullptr, weight, axis_grad); })) return 0;
  return Succeed(handle);
}

WFSOLVE_EXPORT int mp_project(MultiPlaneContext* handle, double* out) {
  if (!handle || !out || handle->mode_count == 0) return Fail(handle, "mp_project: invalid arguments or no modes");
  if (!Guarded(handle, [&] { MpCudaProject(*handle, out); })) return 0;
  return Succeed(handle);
}

}  // extern "C"
