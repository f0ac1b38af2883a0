// The diffraction-model exports of both solver libraries, written once: argument and
// state checks on the host before anything changes on the device, the device work in
// the guarded call (so no exception crosses the boundary), the readiness flags and the
// last-error records. A library supplies its device work as a class Ops of static
// functions, each of which throws a BackendError (or the library's error class derived
// from std::exception) naming the failing step:
//
//   using Context                       the library's DmContext (derived from DmContextBase)
//   kUnknown                            text of an exception without one
//   PhaseReduce()                       whether float precisions reduce the defocus now
//   UploadPupil(c, grid, bx, by, bu, bv)
//   ReallocatePlaneTables(c, plane, s)  tables of s^2 N entries; the defocus stays
//   UploadPlane(c, plane, defocus, off00, off10, off01, off11, frac_x, frac_y)
//   UploadImages(c, intra, extra)
//   ReplaceActivePixels(c, count, x, y) new arrays first; then the old ones and the modes go
//   ReplaceModes(c, count, modes)       new array first; then the old one goes
//   UploadWavefront(c, w)               the trial copy follows the wavefront
//   DownloadWavefront(c, w)
//   EvaluatePair(c, intra, extra)       raw slot values of both planes
//   EvaluatePlane(c, plane, sse)        raw slot 0
//   EvaluateTrial(c, mode, offset, intra, extra)
//   ApplyMode(c, mode, offset, wait)    wait: return only when the device has finished
//   FinishSearch(c)                     the end of a modal search
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "gpu/core/DmChecks.h"
#include "gpu/core/DmOptimizer.h"
#include "gpu/core/WfsErrors.h"
#include "wfsolve_api.h"

inline LastError* DmRecordOf(DmContextBase* ctx) { return ctx ? &ctx->error : nullptr; }

// Runs body (checks, then device work) in the guarded call. body returns 0 or the code
// of a check that failed; success resets the records.
template <typename Body>
int DmRun(DmContextBase* ctx, const char* unknown_text, Body&& body) {
  int code = 0;
  if (!GuardedCall(DmRecordOf(ctx), unknown_text, [&] { code = body(); })) return 0;
  if (code) {
    RecordCode(DmRecordOf(ctx), code);
    return 0;
  }
  RecordSuccess(DmRecordOf(ctx));
  return 1;
}

inline int DmReadiness(const DmContextBase* ctx) {
  return ctx ? ReadinessCode(ctx, ctx->plane_set[0], ctx->plane_set[1]) : WFSOLVE_ERR_NULL_CONTEXT;
}

// Both slot values usable, then written; -11 otherwise (the outputs stay).
inline int DmModelErrors(double intra, double extra, double* sse_intra, double* sse_extra) {
  if (!UsableModelError(intra) || !UsableModelError(extra)) return WFSOLVE_ERR_FLUX_OR_MODEL_ERROR;
  *sse_intra = intra;
  *sse_extra = extra;
  return 0;
}

template <typename Ops>
struct DmExports {
  using Context = typename Ops::Context;

  static int SetPupilGeometry(Context* ctx, const int* grid, const int* bx, const int* by, const double* bu,
                              const double* bv) {
    return DmRun(ctx, Ops::kUnknown, [&] {
      if (!ctx) return int(WFSOLVE_ERR_PUPIL_POINTERS);
      if (const int code = CheckPupilGeometry(*ctx, grid, bx, by, bu, bv)) return code;
      Ops::UploadPupil(*ctx, grid, bx, by, bu, bv);
      ctx->pupil_set = true;
      return 0;
    });
  }

  static int SetPixelSubsamples(Context* ctx, int s) {
    return DmRun(ctx, Ops::kUnknown, [&] {
      if (const int code = CheckSubsampleCount(ctx, s)) return code;
      if (s == ctx->subsamples) return 0;
      if (const int code = CheckSubsampleSize(*ctx, s)) return code;
      for (int p = 0; p < 2; ++p) {
        ctx->plane_set[p] = false;
        Ops::ReallocatePlaneTables(*ctx, p, s);
      }
      ctx->subsamples = s;
      return 0;
    });
  }

  static int SetPlaneParams(Context* ctx, int plane, const double* defocus, const int* off00, const int* off10,
                            const int* off01, const int* off11, const double* frac_x, const double* frac_y) {
    return DmRun(ctx, Ops::kUnknown, [&] {
      if (const int code = CheckPlaneParams(ctx, plane, defocus, off00, off10, off01, off11, frac_x, frac_y))
        return code;
      if (ctx->precision == WFSOLVE_PRECISION_FP64) {
        Ops::UploadPlane(*ctx, plane, defocus, off00, off10, off01, off11, frac_x, frac_y);
      } else {
        // The float phase stays small when the defocus is reduced to within half a wave.
        std::vector<double> reduced(static_cast<size_t>(ctx->point_count));
        DefocusForDevice(defocus, ctx->point_count, ctx->wavelength, Ops::PhaseReduce(), reduced.data());
        Ops::UploadPlane(*ctx, plane, reduced.data(), off00, off10, off01, off11, frac_x, frac_y);
      }
      ctx->plane_set[plane] = true;
      return 0;
    });
  }

  static int SetObservedImages(Context* ctx, const double* intra, const double* extra) {
    return DmRun(ctx, Ops::kUnknown, [&] {
      if (const int code = CheckObservedImages(ctx, intra, extra)) return code;
      Ops::UploadImages(*ctx, intra, extra);
      ctx->images_set = true;
      return 0;
    });
  }

  static int SetActivePixels(Context* ctx, int count, const int* x, const int* y) {
    return DmRun(ctx, Ops::kUnknown, [&] {
      if (const int code = CheckActivePixels(ctx, count, x, y)) return code;
      Ops::ReplaceActivePixels(*ctx, count, x, y);
      ctx->active_count = count;
      ctx->mode_count = 0;
      ctx->active_set = true;
      ctx->modes_set = false;
      return 0;
    });
  }

  static int UploadModes(Context* ctx, int mode_count, const double* modes) {
    return DmRun(ctx, Ops::kUnknown, [&] {
      if (const int code = CheckModes(ctx, mode_count, modes)) return code;
      Ops::ReplaceModes(*ctx, mode_count, modes);
      ctx->mode_count = mode_count;
      ctx->modes_set = true;
      return 0;
    });
  }

  static int SetWavefront(Context* ctx, const double* wavefront) {
    return DmRun(ctx, Ops::kUnknown, [&] {
      if (const int code = CheckWavefront(ctx, wavefront)) return code;
      Ops::UploadWavefront(*ctx, wavefront);
      ctx->wavefront_set = true;
      return 0;
    });
  }

  static int GetWavefront(Context* ctx, double* wavefront) {
    return DmRun(ctx, Ops::kUnknown, [&] {
      if (!ctx || !wavefront || !ctx->wavefront_set) return int(WFSOLVE_ERR_WAVEFRONT_OUTPUT);
      Ops::DownloadWavefront(*ctx, wavefront);
      return 0;
    });
  }

  static int EvaluateCurrent(Context* ctx, double* sse_intra, double* sse_extra) {
    return DmRun(ctx, Ops::kUnknown, [&] {
      if (!sse_intra || !sse_extra) return int(WFSOLVE_ERR_NULL_OBJECTIVE_OUTPUT);
      if (const int code = DmReadiness(ctx)) return code;
      double intra = 0, extra = 0;
      Ops::EvaluatePair(*ctx, intra, extra);
      return DmModelErrors(intra, extra, sse_intra, sse_extra);
    });
  }

  static int EvaluatePlaneError(Context* ctx, int plane, double* sse) {
    return DmRun(ctx, Ops::kUnknown, [&] {
      if (!sse) return int(WFSOLVE_ERR_NULL_OBJECTIVE_OUTPUT);
      if (const int code = DmReadiness(ctx)) return code;
      if (plane != 0 && plane != 1) return int(WFSOLVE_ERR_PLANE_EVALUATION_ARGS);
      double value = 0;
      Ops::EvaluatePlane(*ctx, plane, value);
      return DmModelErrors(value, value, sse, sse);
    });
  }

  static int EvaluateTrialOffset(Context* ctx, int mode, double offset, double* sse_intra, double* sse_extra) {
    return DmRun(ctx, Ops::kUnknown, [&] { return TrialErrors(ctx, mode, offset, sse_intra, sse_extra); });
  }

  static int ApplyModeOffset(Context* ctx, int mode, double offset) {
    return DmRun(ctx, Ops::kUnknown, [&] { return ApplyStep(ctx, mode, offset, true); });
  }

  static int Optimize(Context* ctx, const CudaOptimizeOptions* options, CudaOptimizeResult* result) {
    try {
      SearchDevice device(ctx);
      return RunDmOptimize(ctx, DmReadiness(ctx) == 0, options, result, device);
    } catch (...) {
      RecordCode(DmRecordOf(ctx), WFSOLVE_ERR_HOST_ALLOCATION);
      return 0;
    }
  }

 private:
  static int TrialErrors(Context* ctx, int mode, double offset, double* sse_intra, double* sse_extra) {
    if (const int code = DmReadiness(ctx)) return code;
    if (!ctx->active_set || !ctx->modes_set) return WFSOLVE_ERR_NO_ACTIVE_OR_MODES;
    if (mode < 0 || mode >= ctx->mode_count || !std::isfinite(offset) || !sse_intra || !sse_extra)
      return WFSOLVE_ERR_TRIAL_ARGS;
    double intra = 0, extra = 0;
    Ops::EvaluateTrial(*ctx, mode, offset, intra, extra);
    return DmModelErrors(intra, extra, sse_intra, sse_extra);
  }

  static int ApplyStep(Context* ctx, int mode, double offset, bool wait) {
    if (!ctx || !ctx->wavefront_set || !ctx->active_set || !ctx->modes_set) return WFSOLVE_ERR_NOT_READY_TO_APPLY;
    if (mode < 0 || mode >= ctx->mode_count || !std::isfinite(offset)) return WFSOLVE_ERR_MODE_OFFSET;
    Ops::ApplyMode(*ctx, mode, offset, wait);
    return 0;
  }

  // The search's device: every trial and step through the guarded call. Applied steps
  // need not wait: the evaluations after them are ordered behind them on the device.
  class SearchDevice : public DmSearchDevice {
   public:
    explicit SearchDevice(Context* ctx) : ctx_(ctx) {}
    bool EvaluatePair(double& intra, double& extra) override {
      return DmRun(ctx_, Ops::kUnknown, [&] {
               double a = 0, b = 0;
               Ops::EvaluatePair(*ctx_, a, b);
               return DmModelErrors(a, b, &intra, &extra);
             }) == 1;
    }
    bool EvaluateTrial(int mode, double offset, double& intra, double& extra) override {
      return DmRun(ctx_, Ops::kUnknown, [&] { return TrialErrors(ctx_, mode, offset, &intra, &extra); }) == 1;
    }
    bool ApplyMode(int mode, double offset) override {
      return DmRun(ctx_, Ops::kUnknown, [&] { return ApplyStep(ctx_, mode, offset, false); }) == 1;
    }
    bool Finish() override {
      return DmRun(ctx_, Ops::kUnknown, [&] {
               Ops::FinishSearch(*ctx_);
               return 0;
             }) == 1;
    }

   private:
    Context* ctx_;
  };
};
