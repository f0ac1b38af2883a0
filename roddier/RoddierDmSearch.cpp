// The CPU searches of the diffraction-model fit: one mode at a time, trial
// steps on both sides, a trial kept only when the joint objective falls and
// neither plane rises by more than 0.05 %.
#include "roddier/RoddierDmSearch.h"

#include <algorithm>
#include <cmath>

#include "imaging/KelvoErrors.h"

namespace {

constexpr double kPlaneTolerance = 1.0005;
constexpr double kMinRelativeImprovement = 0.0005;

// The best trial of the mode being worked on.
struct TModeTrial {
  double Bf, BI, BE, Bs = 0.0;
  bool Accepted = false;
  double Last = 0.0;  // objective of the last trial
};

void TryStep(TDmSearchState& st, const TMode& mode, double h, TModeTrial& t) {
  SetScaledSum(st.Trial, st.W, mode, h, st.Xs, st.Ys);
  double ti = 0, te = 0;
  const double f = DmObjective(st.Ctx, st.Trial, st.ObsIntra, st.ObsExtra, ti, te);
  ++st.Evaluations;
  t.Last = f;
  if (f < t.Bf && ti <= kPlaneTolerance * st.FI && te <= kPlaneTolerance * st.FE) {
    t.Bf = f;
    t.BI = ti;
    t.BE = te;
    t.Bs = h;
    SwapImages(st.Trial, st.BestTrial);
    t.Accepted = true;
  }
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
  const double r = f0 > 0 ? (f0 - f) / f0 : 0.0;
  if (r < -1e-12) RaiseError("Advanced objective increased during optimization.");
}

double RelativeChange(double f0, double f) { return f0 > 0 ? (f0 - f) / f0 : 0.0; }

}  // namespace

void StartDmCpuSearch(TDmSearchState& st) {
  CopyImage(st.Trial, st.W);
  CopyImage(st.BestTrial, st.W);
  st.Evaluations = 1;
  st.F = DmObjective(st.Ctx, st.W, st.ObsIntra, st.ObsExtra, st.FI, st.FE);
}

void RunFixedStepSearch(TDmSearchState& st, const TAdvancedOptions& options, int& passes) {
  double h = options.InitialStepNm;
  int stalls = 0;
  for (int p = 1; p <= options.MaxPasses; ++p) {
    bool passImproved = false;
    const double f0 = st.F;
    for (const TMode& mode : st.Modes) {
      TModeTrial t = BeginMode(st);
      TryStep(st, mode, -h, t);
      TryStep(st, mode, +h, t);
      if (t.Accepted) {
        ApplyMode(st, t);
        passImproved = true;
      }
    }
    passes = p;
    CheckPassChange(f0, st.F);
    if (passImproved && RelativeChange(f0, st.F) >= kMinRelativeImprovement) {
      stalls = 0;
      continue;
    }
    if (options.MinStepNm < h) {
      h = std::max(h / 2, options.MinStepNm);
      stalls = 0;
    } else if (++stalls >= 2) {
      break;
    }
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
      ++active;
      const double h = steps[i];
      const double f = st.F;
      TModeTrial t = BeginMode(st);
      TryStep(st, st.Modes[i], -h, t);
      const double fMinus = t.Last;
      TryStep(st, st.Modes[i], +h, t);
      const double fPlus = t.Last;
      const double c = fPlus + fMinus - 2 * f;
      if (c > 0) {
        const double s = std::clamp(h * (fMinus - fPlus) / (2 * c), -2 * h, 2 * h);
        if (std::fabs(s) >= 0.25 * options.MinStepNm && std::fabs(s - t.Bs) > 0.25 * h) TryStep(st, st.Modes[i], s, t);
      }
      if (t.Accepted) {
        ApplyMode(st, t);
        passImproved = true;
        steps[i] = std::min(std::max(std::fabs(t.Bs), options.MinStepNm), 2 * options.InitialStepNm);
      } else {
        steps[i] = options.MinStepNm < h ? std::max(h / 2, options.MinStepNm) : 0.0;
      }
    }
    passes = p;
    CheckPassChange(f0, st.F);
    if (active == 0) break;
    if (passImproved) continue;
    if (std::none_of(steps.begin(), steps.end(), [](double v) { return v > 0; })) break;
  }
}
