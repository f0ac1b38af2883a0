/* The rules of the diffraction-model (DM) modal coordinate search, one for the
 * program's CPU search and for the solver libraries' own (cuda_optimize): the
 * acceptance tolerances, how a step shrinks, when a pass counts and when the
 * search ends. Plain C, header only, so that both sides compile the same code. */
#ifndef WFSOLVE_DM_SEARCH_H
#define WFSOLVE_DM_SEARCH_H

#include <math.h>

/* A trial is accepted only when neither plane rises by more than this share. */
#define WFSOLVE_DM_PLANE_TOLERANCE 0.0005
/* A fixed-step pass keeps its step only when it lowered the objective by this share. */
#define WFSOLVE_DM_MIN_RELATIVE_IMPROVEMENT 0.0005
/* Passes at the smallest step without such a gain before the fixed-step search ends. */
#define WFSOLVE_DM_PATIENCE 2
/* A pass that raises the objective by more than this share is a failed search. */
#define WFSOLVE_DM_RISE_TOLERANCE 1e-12

/* The relative decrease of a pass from f0 to f (0 when f0 is not positive). */
static inline double wfsolve_dm_relative_change(double f0, double f) { return f0 > 0 ? (f0 - f) / f0 : 0.0; }

/* The state of the fixed-step search between passes. */
typedef struct WfsolveDmFixedStep {
  double step;
  int stalls;
} WfsolveDmFixedStep;

/* After a fixed-step pass (improved: a trial was accepted; change: its relative
 * decrease): keeps the step after a good pass, else halves it down to min_step, and
 * counts the passes at min_step. Returns 1 when the search ends. */
static inline int wfsolve_dm_fixed_step_after_pass(WfsolveDmFixedStep* s, int improved, double change, double min_step,
                                                   double min_relative_improvement, int patience) {
  if (improved && change >= min_relative_improvement) {
    s->stalls = 0;
    return 0;
  }
  if (min_step < s->step) {
    s->step = s->step / 2 > min_step ? s->step / 2 : min_step;
    s->stalls = 0;
    return 0;
  }
  return ++s->stalls >= patience;
}

/* The adaptive search's parabola through (-h, fm), (0, f), (+h, fp): its vertex,
 * limited to -2h..2h, in *vertex; 0 when the parabola opens downwards (no vertex). */
static inline int wfsolve_dm_parabola_vertex(double h, double fm, double f, double fp, double* vertex) {
  const double c = fp + fm - 2 * f;
  double s;
  if (!(c > 0)) return 0;
  s = h * (fm - fp) / (2 * c);
  if (s < -2 * h) s = -2 * h;
  if (s > 2 * h) s = 2 * h;
  *vertex = s;
  return 1;
}

/* Whether the vertex is worth a third trial: not negligibly small, and not
 * where a trial already was (best: the offset of the best trial so far). */
static inline int wfsolve_dm_vertex_worth_trying(double vertex, double best, double h, double min_step) {
  return fabs(vertex) >= 0.25 * min_step && fabs(vertex - best) > 0.25 * h;
}

/* The adaptive search's next step of a mode after its trials of step h:
 * the accepted offset, kept between min_step and twice the first step; without
 * an accepted trial the half step, and 0 (the mode is retired) at min_step. */
static inline double wfsolve_dm_adaptive_next_step(int accepted, double best, double h, double min_step,
                                                   double initial_step) {
  double v;
  if (accepted) {
    v = fabs(best) > min_step ? fabs(best) : min_step;
    return v < 2 * initial_step ? v : 2 * initial_step;
  }
  if (min_step < h) return h / 2 > min_step ? h / 2 : min_step;
  return 0.0;
}

#endif
