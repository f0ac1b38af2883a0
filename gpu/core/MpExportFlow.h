// The multi-plane exports of both solver libraries, written once: argument checks and
// the calling order on the host before anything changes on the device, the device work
// in the guarded call (so no exception crosses the boundary), and the messages, each
// beginning with the name of the export that refused. A library supplies its device
// work as a class Ops of static functions, each of which throws (an exception whose
// text names the failing step, or std::bad_alloc):
//
//   using Context                      the library's MultiPlaneContext: n, point_count,
//                                      plane_count, wavelength, mode_count, last_plane,
//                                      wavefront_set, planes (MpPlaneRecord-derived), message
//   kUnknown                           text of an exception without one
//   kLimitSquare                       mp_create refuses an n whose square exceeds 2^31 - 1
//   kPlaneCheckOrder                   where mp_set_plane checks a missing defocus
//   CreateRefusal(n, points, grid)     a further mp_create refusal (null: none)
//   Prepare(c)                         host side of a context whose sizes are stored; does
//                                      not throw anything but std::bad_alloc
//   Build(c, grid, amplitude)          the device side
//   Release(c)                         everything the context holds (safe when half built)
//   Precision(c)                       mp_get_precision of a context
//   HasDefocus(plane)                  a defocus was uploaded for the plane before
//   StorePlane(c, plane, w, h, os, g, defocus)  false: the detector map is singular
//   PlaneReady(plane)                  the plane may be propagated
//   UploadOpd(c, opd)
//   UploadModes(c, count, modes)
//   ApplyCoefficients(c, coefficients, scale)
//   Forward(c, plane, model)
//   Adjoint(c, plane, dj_dmodel, grad_opd, weight, axis_grad)  grad_opd null: accumulate
//   Project(c, out)
#pragma once

#include <cstddef>
#include <cstdio>
#include <utility>

#include "gpu/core/MpChecks.h"
#include "wfsolve_api.h"

template <typename Ops>
struct MpExports {
  using Context = typename Ops::Context;

  static int AbiVersion() { return WFSOLVE_MP_ABI_VERSION; }

  static int LastError(Context* c, char* buffer, int length) { return MpCopyLastError(Message(c), buffer, length); }

  static Context* Create(int n, int point_count, const int* grid_index, const double* amplitude, double wavelength,
                         int plane_count) {
    MpClearThread();
    const char* refusal =
        MpCreateArgumentsError(n, point_count, grid_index, amplitude, wavelength, plane_count, Ops::kLimitSquare);
    if (!refusal) refusal = Ops::CreateRefusal(n, point_count, grid_index);
    if (refusal) {
      MpFail(nullptr, refusal);
      return nullptr;
    }
    Context* c = nullptr;
    try {
      c = new Context;
      c->n = n;
      c->point_count = point_count;
      c->plane_count = plane_count;
      c->wavelength = wavelength;
      Ops::Prepare(*c);
    } catch (...) {
      delete c;
      Refuse(nullptr, "mp_create", "host allocation failed");
      return nullptr;
    }
    if (!Guarded(nullptr, [&] { Ops::Build(*c, grid_index, amplitude); })) {
      Destroy(c);
      return nullptr;
    }
    return c;
  }

  static void Destroy(Context* c) {
    if (!c) return;
    try {
      Ops::Release(*c);
    } catch (...) {
    }
    delete c;
  }

  static int Precision(Context* c) { return c ? Ops::Precision(*c) : -1; }

  static int SetPlane(Context* c, int plane, int width, int height, int oversample, const MpPlaneGeometry* geometry,
                      const double* defocus) {
    const bool has = c && plane >= 0 && c->planes.size() > size_t(plane) && Ops::HasDefocus(c->planes[size_t(plane)]);
    if (const char* e = MpSetPlaneError(c != nullptr, plane, c ? c->plane_count : 0, width, height, oversample,
                                        geometry, defocus != nullptr, has, Ops::kPlaneCheckOrder))
      return Failed(c, e);
    bool invertible = false;
    if (!Guarded(c, [&] { invertible = Ops::StorePlane(*c, plane, width, height, oversample, *geometry, defocus); }))
      return 0;
    if (!invertible) return Refuse(c, "mp_set_plane", "singular detector map");
    return MpSucceeded(Message(c));
  }

  static int SetOpd(Context* c, const double* opd) {
    constexpr const char* kName = "mp_set_opd";
    if (!c || !opd) return Refuse(c, kName, "invalid arguments");
    if (!Guarded(c, [&] { Ops::UploadOpd(*c, opd); })) return 0;
    c->wavefront_set = true;
    c->last_plane = -1;
    return MpSucceeded(Message(c));
  }

  static int SetModes(Context* c, int mode_count, const double* modes) {
    constexpr const char* kName = "mp_set_modes";
    if (!c || !modes || mode_count < 1 || mode_count > kMpMaxModes) return Refuse(c, kName, "invalid arguments");
    if (!Guarded(c, [&] { Ops::UploadModes(*c, mode_count, modes); })) return 0;
    return MpSucceeded(Message(c));
  }

  static int SetCoefficients(Context* c, const double* coefficients, double scale) {
    constexpr const char* kName = "mp_set_coefficients";
    if (!c || !coefficients || c->mode_count == 0) return Refuse(c, kName, "invalid arguments or no modes");
    if (!Guarded(c, [&] { Ops::ApplyCoefficients(*c, coefficients, scale); })) return 0;
    c->wavefront_set = true;
    c->last_plane = -1;
    return MpSucceeded(Message(c));
  }

  static int Forward(Context* c, int plane, double* model) {
    constexpr const char* kName = "mp_forward";
    if (!c || !PlaneInRange(*c, plane) || !model) return Refuse(c, kName, "invalid arguments");
    if (!Ops::PlaneReady(c->planes[size_t(plane)]) || !c->wavefront_set)
      return Refuse(c, kName, "plane or wavefront not set");
    // A failed pass may leave part of this plane's field behind: the adjoint must not
    // pair it with the plane propagated before.
    if (!Guarded(c, [&] { Ops::Forward(*c, plane, model); })) {
      c->last_plane = -1;
      return 0;
    }
    c->last_plane = plane;
    return MpSucceeded(Message(c));
  }

  static int Adjoint(Context* c, int plane, const double* dj_dmodel, double* grad_opd, double* axis_grad) {
    constexpr const char* kName = "mp_adjoint";
    if (!c || !PlaneInRange(*c, plane) || !dj_dmodel || !grad_opd || !axis_grad)
      return Refuse(c, kName, "invalid arguments");
    return AdjointPass(c, kName, plane, dj_dmodel, grad_opd, 0.0, axis_grad);
  }

  static int AdjointAccumulate(Context* c, int plane, const double* dj_dmodel, double weight, double* axis_grad) {
    constexpr const char* kName = "mp_adjoint_acc";
    if (!c || !PlaneInRange(*c, plane) || !dj_dmodel || !axis_grad || c->mode_count == 0)
      return Refuse(c, kName, "invalid arguments or no modes");
    return AdjointPass(c, kName, plane, dj_dmodel, nullptr, weight, axis_grad);
  }

  static int Project(Context* c, double* out) {
    constexpr const char* kName = "mp_project";
    if (!c || !out || c->mode_count == 0) return Refuse(c, kName, "invalid arguments or no modes");
    if (!Guarded(c, [&] { Ops::Project(*c, out); })) return 0;
    return MpSucceeded(Message(c));
  }

 private:
  static MpMessage* Message(Context* c) { return c ? &c->message : nullptr; }

  template <typename Body>
  static bool Guarded(Context* c, Body&& body) {
    return MpGuarded(Message(c), Ops::kUnknown, std::forward<Body>(body));
  }

  static int Failed(Context* c, const char* text) { return MpFailed(Message(c), text); }

  // "export: reason": the text is made here from the export's own name (in a fixed
  // buffer: a refusal must not fail on the heap).
  static int Refuse(Context* c, const char* export_name, const char* reason) {
    char text[WFSOLVE_LAST_ERROR_BUFFER];
    std::snprintf(text, sizeof text, "%s: %s", export_name, reason);
    return Failed(c, text);
  }

  static bool PlaneInRange(const Context& c, int plane) { return plane >= 0 && plane < c.plane_count; }

  static int AdjointPass(Context* c, const char* export_name, int plane, const double* dj_dmodel, double* grad_opd,
                         double weight, double* axis_grad) {
    if (plane != c->last_plane) return Refuse(c, export_name, "the plane was not propagated last");
    if (!Guarded(c, [&] { Ops::Adjoint(*c, plane, dj_dmodel, grad_opd, weight, axis_grad); })) return 0;
    return MpSucceeded(Message(c));
  }
};
