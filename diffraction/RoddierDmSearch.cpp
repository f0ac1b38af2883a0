// The CPU searches of the diffraction-model fit: one mode at a time, trial
// steps on both sides, a trial kept only when the joint objective falls and
// neither plane rises by more than 0.05 %.
#include "diffraction/RoddierDmSearch.h"

#include <algorithm>
#include <cmath>
#include <complex>

#include "diffraction/RoddierDmInternal.h"
#include "imaging/KelvoErrors.h"
#include "imaging/RunControl.h"
#include "imaging/StopRequest.h"
#include "imaging/TextFormat.h"
#include "imaging/WorkerPool.h"
#include "roddier/RoddierProfiler.h"
#include "wfsolve_dm_search.h"

namespace {

// The search's rules are the solver libraries' own (wfsolve_dm_search.h).
constexpr double kPlaneTolerance = 1 + WFSOLVE_DM_PLANE_TOLERANCE;
constexpr double kTwoPi = 6.283185307179586476925286766559;

// The best trial of the mode being worked on.
struct TModeTrial {
  double Bf, BI, BE, Bs = 0.0;
  bool Accepted = false;
  double Last = 0.0;  // objective of the last trial
};

// Counts the trial of step h with its evaluation E and keeps it (its map is in
// Trial) when it is the best so far.
void ConsiderStep(TDmSearchState& st, TDoubleImage& trial, double h, const TDmEvaluation& e, TModeTrial& t) {
  ++st.Evaluations;
  t.Last = e.F;
  if (e.F < t.Bf && e.FI <= kPlaneTolerance * st.FI && e.FE <= kPlaneTolerance * st.FE) {
    t.Bf = e.F;
    t.BI = e.FI;
    t.BE = e.FE;
    t.Bs = h;
    SwapImages(trial, st.BestTrial);
    t.Accepted = true;
  }
}

void TryStep(TDmSearchState& st, const TMode& mode, double h, TModeTrial& t) {
  SetScaledSum(st.Trial, st.W, mode, h, st.Xs, st.Ys);
  const TDoubleImage* maps[1] = {&st.Trial};
  TDmEvaluation e;
  EvaluateDmMaps(st, maps, 1, &e);
  ConsiderStep(st, st.Trial, h, e, t);
}

// The steps H1 and H2 of one mode from the same map, evaluated together and
// then considered in that order, as two TryStep calls would; fLast1 and fLast2
// are their objectives.
void TryStepPair(TDmSearchState& st, const TMode& mode, double h1, double h2, TModeTrial& t, double& f1, double& f2) {
  SetScaledSum(st.Trial, st.W, mode, h1, st.Xs, st.Ys);
  SetScaledSum(st.Trial2, st.W, mode, h2, st.Xs, st.Ys);
  const TDoubleImage* maps[2] = {&st.Trial, &st.Trial2};
  TDmEvaluation e[2];
  EvaluateDmMaps(st, maps, 2, e);
  ConsiderStep(st, st.Trial, h1, e[0], t);
  f1 = t.Last;
  ConsiderStep(st, st.Trial2, h2, e[1], t);
  f2 = t.Last;
}

TModeTrial BeginMode(const TDmSearchState& st) {
  TModeTrial t;
  t.Bf = st.F;
  t.BI = st.FI;
  t.BE = st.FE;
  return t;
}

void ApplyMode(TDmSearchState& st, const TModeTrial& t) {
  SwapImages(st.W, st.BestTrial);
  // BestTrial must stay equal to W outside the active pixels and be a full
  // image for the next SetScaledSum: it now holds the previous W, which differs
  // from W only at active pixels that every trial overwrites.
  st.F = t.Bf;
  st.FI = t.BI;
  st.FE = t.BE;
}

void CheckPassChange(double f0, double f) {
  if (wfsolve_dm_relative_change(f0, f) < -WFSOLVE_DM_RISE_TOLERANCE)
    RaiseError("Advanced objective increased during optimization.");
}

}  // namespace

// The mask and a ring of two pixels around it: the model interpolates the map
// bilinearly, and the pupil samples at the rim read map pixels just outside.
TByteMask DmSearchMask(const TByteMask& mask) {
  TByteMask out = mask;
  for (int round = 0; round < 2; ++round) {
    const TByteMask prev = out;
    for (int y = 0; y < mask.Height(); ++y)
      for (int x = 0; x < mask.Width(); ++x) {
        if (prev[y][x]) continue;
        for (int dy = -1; dy <= 1 && !out[y][x]; ++dy)
          for (int dx = -1; dx <= 1; ++dx) {
            const int xx = x + dx, yy = y + dy;
            if (xx >= 0 && yy >= 0 && xx < mask.Width() && yy < mask.Height() && prev[yy][xx]) {
              out[y][x] = 1;
              break;
            }
          }
      }
  }
  return out;
}

TDmFftSlots::~TDmFftSlots() {
  for (TFFTPrunedPlan& p : Plans) FFTPrunedFree(p);
}

void EvaluateDmMaps(TDmSearchState& st, const TDoubleImage* const* maps, int count, TDmEvaluation* out) {
  // A stop request ends the search between two evaluations.
  ThrowIfCalculationStopped();
  TProfileScope scope(TProfilePhase::ppDmObjective);
  TSimContext& ctx = st.Ctx;
  const int tasks = 2 * count;
  const std::size_t pixels = static_cast<std::size_t>(ctx.Width) * ctx.Height;
  TDmFftSlots& slots = st.Fft;
  const int points = ctx.PointCount;
  if (slots.Plans.empty() && points > 0) {
    // The pupil's columns: the rest of the padded grid stays zero.
    int lo = ctx.N, hi = 0;
    for (int cell : ctx.PupilCell) {
      lo = std::min(lo, cell % ctx.N);
      hi = std::max(hi, cell % ctx.N);
    }
    slots.FirstColumn = lo;
    slots.Columns = hi - lo + 1;
    const double k = kTwoPi / ctx.WavelengthNm;
    for (int plane = 0; plane < 2; ++plane) {
      slots.PlanePhase[plane].resize(points);
      for (int i = 0; i < points; ++i) slots.PlanePhase[plane][i] = std::polar(1.0, ctx.Planes[plane].PhaseNm[i] * k);
      const TSimPlane& p = ctx.Planes[plane];
      std::vector<int> touched;
      for (const TIntArray* cellsOf : {&p.Cell00, &p.Cell10, &p.Cell01, &p.Cell11})
        touched.insert(touched.end(), cellsOf->begin(), cellsOf->end());
      CyclicRowRange(ctx.N, touched, slots.RowStart[plane], slots.RowCount[plane]);
    }
  }
  while (static_cast<int>(slots.Plans.size()) < tasks) {
    const int plane = static_cast<int>(slots.Plans.size()) % 2;
    slots.Plans.emplace_back();
    FFTPrunedCreate(slots.Plans.back(), ctx.N, slots.FirstColumn, slots.Columns, slots.RowStart[plane],
                    slots.RowCount[plane], false, DmPlanThreads(ctx, tasks), true);
    slots.Models.emplace_back(pixels, 0.0);
  }
  // Both planes share the map's phase factor exp(i k W); each multiplies it by
  // its own defocus factor. Two tasks per map, each on half of the samples.
  const double k = kTwoPi / ctx.WavelengthNm;
  for (int m = 0; m < count; ++m) slots.Field[m].resize(points);
  ParallelFor(tasks, [&](int task) {
    const int m = task / 2, half = points / 2;
    const int from = task % 2 == 0 ? 0 : half, to = task % 2 == 0 ? half : points;
    TComplexSample* field = slots.Field[m].data();
    for (int i = from; i < to; ++i) field[i] = std::polar(1.0, PupilSampleValue(ctx, *maps[m], i) * k);
  });
  double sse[4] = {0, 0, 0, 0};
  bool zero[4] = {false, false, false, false};
  // Each task touches only its own slot and its own entries of sse and zero.
  ParallelFor(tasks, [&](int task) {
    const int plane = task % 2;
    // The plan's input is zero but for the pupil's cells, written here.
    TFFTPrunedPlan& plan = slots.Plans[static_cast<std::size_t>(task)];
    const TComplexSample* field = slots.Field[task / 2].data();
    const TComplexSample* defocus = slots.PlanePhase[plane].data();
    for (int i = 0; i < points; ++i) plan.Field[ctx.PupilCell[i]] = field[i] * defocus[i];
    FFTPrunedExecute(plan);
    const TComplexSample* b = plan.Output;
    double* model = slots.Models[task].data();
    const double total = SampleDetector(ctx, plane, b, model);
    if (!(total > 0)) {
      zero[task] = true;
      return;
    }
    const double* o = (plane == 0 ? st.ObsIntra : st.ObsExtra).Data();
    double s = 0.0;
    for (std::size_t i = 0; i < pixels; ++i) {
      const double e = model[i] / total - o[i];
      s += e * e;
    }
    sse[task] = s;
  });
  for (int task = 0; task < tasks; ++task) {
    ProfilerCountFft(ctx.N);
    if (zero[task]) RaiseError("Zero simulated flux.");
  }
  for (int m = 0; m < count; ++m) {
    out[m].FI = sse[2 * static_cast<std::size_t>(m)];
    out[m].FE = sse[2 * static_cast<std::size_t>(m) + 1];
    out[m].F = out[m].FI + out[m].FE;
  }
}

void StartDmCpuSearch(TDmSearchState& st) {
  CopyImage(st.Trial, st.W);
  CopyImage(st.Trial2, st.W);
  CopyImage(st.BestTrial, st.W);
  st.Evaluations = 1;
  const TDoubleImage* maps[1] = {&st.W};
  TDmEvaluation e;
  EvaluateDmMaps(st, maps, 1, &e);
  st.F = e.F;
  st.FI = e.FI;
  st.FE = e.FE;
}

namespace {
// For the one waiting: the pass and the evaluations so far (the search ends
// when it stops improving, so there is no fraction to show).
void ReportSearchPass(const TDmSearchState& st, int pass) {
  if (TRunControl* run = CurrentRunControl())
    run->ReportText(Fmt("DM search: pass %d, %d model evaluations", pass, st.Evaluations));
}
}  // namespace

void RunFixedStepSearch(TDmSearchState& st, const TAdvancedOptions& options, int& passes) {
  WfsolveDmFixedStep fixed{options.InitialStepNm, 0};
  for (int p = 1; p <= options.MaxPasses; ++p) {
    const double h = fixed.step;
    bool passImproved = false;
    const double f0 = st.F;
    for (const TMode& mode : st.Modes) {
      // A job told to stop leaves between trials: one trial pair is the most
      // work done after the request.
      ThrowIfCalculationStopped();
      TModeTrial t = BeginMode(st);
      double fMinus = 0, fPlus = 0;
      TryStepPair(st, mode, -h, +h, t, fMinus, fPlus);
      if (t.Accepted) {
        ApplyMode(st, t);
        passImproved = true;
      }
    }
    passes = p;
    ReportSearchPass(st, p);
    CheckPassChange(f0, st.F);
    const double change = wfsolve_dm_relative_change(f0, st.F);
    if (passImproved && change >= WFSOLVE_DM_MIN_RELATIVE_IMPROVEMENT) st.PassCapHit = p == options.MaxPasses;
    if (wfsolve_dm_fixed_step_after_pass(&fixed, passImproved ? 1 : 0, change, options.MinStepNm,
                                         WFSOLVE_DM_MIN_RELATIVE_IMPROVEMENT, WFSOLVE_DM_PATIENCE))
      break;
  }
}

void RunAdaptiveSearch(TDmSearchState& st, const TAdvancedOptions& options, int& passes) {
  std::vector<double> steps(st.Modes.size(), options.InitialStepNm);
  for (int p = 1; p <= options.MaxPasses; ++p) {
    bool passImproved = false;
    const double f0 = st.F;
    int active = 0;
    for (std::size_t i = 0; i < st.Modes.size(); ++i) {
      if (!(steps[i] > 0)) continue;
      ThrowIfCalculationStopped();
      ++active;
      const double h = steps[i];
      const double f = st.F;
      TModeTrial t = BeginMode(st);
      double fMinus = 0, fPlus = 0;
      TryStepPair(st, st.Modes[i], -h, +h, t, fMinus, fPlus);
      double s = 0;
      if (wfsolve_dm_parabola_vertex(h, fMinus, f, fPlus, &s) &&
          wfsolve_dm_vertex_worth_trying(s, t.Bs, h, options.MinStepNm))
        TryStep(st, st.Modes[i], s, t);
      if (t.Accepted) {
        ApplyMode(st, t);
        passImproved = true;
      }
      steps[i] = wfsolve_dm_adaptive_next_step(t.Accepted ? 1 : 0, t.Bs, h, options.MinStepNm, options.InitialStepNm);
    }
    passes = p;
    ReportSearchPass(st, p);
    CheckPassChange(f0, st.F);
    if (active == 0) break;
    if (passImproved) {
      st.PassCapHit = p == options.MaxPasses;
      continue;
    }
    if (std::none_of(steps.begin(), steps.end(), [](double v) { return v > 0; })) break;
  }
}
