/*
 * Lowers the summed model error of both planes by moving the wavefront along one mode at a time.
 * RunDmOptimize checks the call, lends the caller's stop question to the context and hands over to
 * Search, whose Run makes passes over the modes. For a mode, TryMode has the device evaluate
 * offsets on either side of zero with the wavefront unchanged, then applies the best acceptable
 * one. The search keeps the errors of the wavefront on the device in cur_, so the two must change
 * together.
 */
#include "gpu/core/DmOptimizer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "wfsolve_dm_search.h"

namespace {

bool FinitePositive(double v) { return std::isfinite(v) && v > 0; }
bool FiniteNonNegative(double v) { return std::isfinite(v) && v >= 0; }

struct Errors {
  double joint = 0, intra = 0, extra = 0;
};

// The best trial of one mode so far.
struct Best {
  // TryMode starts this as the current errors, so the first trial kept must already lower the
  // joint error.
  Errors e;
  double offset = 0;
  bool found = false;
};

class Search {
 public:
  Search(DmContextBase& ctx, const CudaOptimizeOptions& o, CudaOptimizeResult& r, DmSearchDevice& d)
      : ctx_(ctx), o_(o), r_(r), d_(d) {}

  bool Run() {
    if (!d_.EvaluatePair(cur_.intra, cur_.extra)) return false;
    cur_.joint = cur_.intra + cur_.extra;
    r_.initial_sse_intra = cur_.intra;
    r_.initial_sse_extra = cur_.extra;
    r_.initial_sse = cur_.joint;
    r_.evaluations = 1;
    const bool adaptive = o_.mode == WFSOLVE_OPTIMIZE_ADAPTIVE_PARABOLIC;
    const int modes = ctx_.mode_count;
    if (adaptive) {
      try {
        steps_.assign(size_t(modes), o_.initial_step);
      } catch (...) {
        RecordCode(&ctx_.error, WFSOLVE_ERR_OPTIMIZER_ALLOCATION);
        return false;
      }
    }
    WfsolveDmFixedStep fixed{o_.initial_step, 0};
    for (int k = 1; k <= o_.max_iterations; ++k) {
      const double start = cur_.joint;
      bool applied = false;
      int tried = 0;
      for (int j = 0; j < modes; ++j) {
        const double step = adaptive ? steps_[size_t(j)] : fixed.step;
        // A mode whose step is no longer positive costs no trials; tried counts the modes that
        // were still searched.
        if (adaptive && !(step > 0)) continue;
        bool accepted = false;
        if (!TryMode(j, step, adaptive, accepted)) return false;
        ++tried;
        if (accepted) applied = true;
      }
      r_.iterations = k;
      const double rel = wfsolve_dm_relative_change(start, cur_.joint);
      if (rel < -WFSOLVE_DM_RISE_TOLERANCE) {
        RecordCode(&ctx_.error, WFSOLVE_ERR_OBJECTIVE_INCREASED);
        return false;
      }
      if (!adaptive) {
        if (wfsolve_dm_fixed_step_after_pass(&fixed, applied ? 1 : 0, rel, o_.min_step, o_.min_relative_improvement,
                                             o_.patience))
          break;
      } else {
        const bool any_step = std::any_of(steps_.begin(), steps_.end(), [](double s) { return s > 0; });
        // Without an accepted step, the adaptive search goes on only while some mode has a
        // positive step. If a pass applied steps but left none positive, one more pass runs, tries
        // nothing and ends here, still counted in iterations.
        if (tried == 0 || (!applied && !any_step)) break;
      }
    }
    if (!d_.Finish()) return false;
    r_.ok = 1;
    r_.final_sse = cur_.joint;
    r_.final_sse_intra = cur_.intra;
    r_.final_sse_extra = cur_.extra;
    // Improved means a fall of more than one part in 1e9: from 100, the final error must be below
    // 99.9999999.
    r_.improved = r_.final_sse < r_.initial_sse * 0.999999999 ? 1 : 0;
    return true;
  }

 private:
  // The caller's stop, asked before every piece of device work: a trial of a
  // large grid on a slow device takes about a second, a whole pass minutes.
  bool Stopped() {
    if (ctx_.stop_seen || (o_.stop_requested && o_.stop_requested(o_.stop_user) != 0)) {
      RecordCode(&ctx_.error, WFSOLVE_ERR_OPTIMIZER_STOPPED);
      return true;
    }
    return false;
  }

  // One trial, counted and put to the acceptance test against the mode's references.
  bool Trial(int j, double x, const Errors& ref, Best& best, double& joint) {
    if (Stopped()) return false;
    double e0 = 0, e1 = 0;
    // A device that was told to stop within the trial leaves its errors unfinished.
    const bool evaluated = d_.EvaluateTrial(j, x, e0, e1);
    // Tested before evaluated, so that a stop within the trial is recorded as a stop whatever the
    // device returned.
    if (ctx_.stop_seen) {
      RecordCode(&ctx_.error, WFSOLVE_ERR_OPTIMIZER_STOPPED);
      return false;
    }
    if (!evaluated) return false;
    ++r_.evaluations;
    joint = e0 + e1;
    const double tol = 1 + o_.plane_tolerance;
    // One plane may get worse within the tolerance if the joint error falls: with plane_tolerance
    // 0.01 and ref.intra 50, e0 may reach 50.5. A NaN error fails the comparisons and is not kept.
    if (joint < best.e.joint && e0 <= tol * ref.intra && e1 <= tol * ref.extra) {
      best.e = Errors{joint, e0, e1};
      best.offset = x;
      best.found = true;
    }
    return true;
  }

  bool TryMode(int j, double h, bool adaptive, bool& accepted) {
    const Errors ref = cur_;
    Best best;
    best.e = cur_;
    double fm = 0, fp = 0;
    // Both sides are tried even when the first is better, since the parabola needs fm and fp. On
    // equal errors -h stays, because a later trial must be strictly lower.
    if (!Trial(j, -h, ref, best, fm) || !Trial(j, h, ref, best, fp)) return false;
    double x = 0;
    if (adaptive && wfsolve_dm_parabola_vertex(h, fm, cur_.joint, fp, &x) &&
        wfsolve_dm_vertex_worth_trying(x, best.offset, h, o_.min_step)) {
      double f = 0;
      if (!Trial(j, x, ref, best, f)) return false;
    }
    if (best.found) {
      // cur_ takes over the trial's errors without a new evaluation, and only after the device has
      // applied the step; a failure leaves it unchanged.
      if (Stopped() || !d_.ApplyMode(j, best.offset)) return false;
      cur_ = best.e;
      accepted = true;
    }
    if (adaptive)
      steps_[size_t(j)] =
          wfsolve_dm_adaptive_next_step(best.found ? 1 : 0, best.offset, h, o_.min_step, o_.initial_step);
    return true;
  }

  DmContextBase& ctx_;
  const CudaOptimizeOptions& o_;
  CudaOptimizeResult& r_;
  DmSearchDevice& d_;
  Errors cur_;
  std::vector<double> steps_;
};

}  // namespace

int CheckOptimizeOptions(const CudaOptimizeOptions& o) {
  // The unsigned cast lets one comparison refuse negative modes too: -1 becomes 4294967295.
  const bool ok = static_cast<uint32_t>(o.mode) <= 1u && o.max_iterations >= 1 && FinitePositive(o.initial_step) &&
                  FinitePositive(o.min_step) && o.min_step <= o.initial_step && FiniteNonNegative(o.plane_tolerance) &&
                  FiniteNonNegative(o.min_relative_improvement) && o.patience >= 1;
  return ok ? 0 : WFSOLVE_ERR_OPTIMIZER_OPTIONS;
}

int RunDmOptimize(DmContextBase* ctx, bool ready, const CudaOptimizeOptions* options, CudaOptimizeResult* result,
                  DmSearchDevice& device) {
  LastError* record = ctx ? &ctx->error : nullptr;
  // The sizes are tested before other fields are read, and result is not written until all the
  // checks have passed.
  if (!ctx || !options || !result || options->size < 80 || result->size < 144) {
    RecordCode(record, WFSOLVE_ERR_OPTIMIZER_ABI);
    return 0;
  }
  if (!ready || !ctx->active_set || !ctx->modes_set) {
    RecordCode(record, WFSOLVE_ERR_OPTIMIZER_NOT_READY);
    return 0;
  }
  const int code = CheckOptimizeOptions(*options);
  if (code) {
    RecordCode(record, code);
    return 0;
  }
  std::memset(reinterpret_cast<unsigned char*>(result) + 4, 0, sizeof(CudaOptimizeResult) - 4);
  // The stop question reaches the device for the search's duration only.
  struct StopScope {
    DmContextBase& c;
    StopScope(DmContextBase& context, const CudaOptimizeOptions& o) : c(context) {
      c.stop_requested = o.stop_requested;
      c.stop_user = o.stop_user;
      c.stop_seen = false;
    }
    // Runs on every way out of the search, so the context does not keep the caller's callback and
    // pointer after the return.
    ~StopScope() {
      c.stop_requested = nullptr;
      c.stop_user = nullptr;
      c.stop_seen = false;
    }
  } stopScope(*ctx, *options);
  Search search(*ctx, *options, *result, device);
  if (!search.Run()) return 0;
  RecordSuccess(record);
  return 1;
}
