/*
 * Builds a solver ready for evaluation without running a fit. The planes are reduced to
 * geometries, the geometries and the pupil give a propagation plan, and the plan fixes the pupil
 * grid and the propagator. Each later step needs the result of the one before, and geometries and
 * prepared planes keep the order of the input planes, so one index serves all of them.
 */
#include "tests/support/FitSolverSetup.h"

#include <algorithm>
#include <string>

#include "diffraction/DiffractionObjective.h"
#include "imaging/KelvoErrors.h"

TDiffractionOptions QuickFitOptions(int maxIterations) {
  TDiffractionOptions o;
  DefaultDiffractionOptions(o);
  o.Order = 4;
  o.Start = TDiffractionInitialization::dinGiven;
  o.Variance = TDiffractionVarianceModel::dvmUniform;
  o.EstimateGain = false;
  o.OutputRadiusPx = -1;
  o.MinPad = 2;
  o.PixelSubsamples = 2;
  o.MaxIterations = maxIterations;
  // The zeros here and in the next line turn off the measurements in the discs, so the fit keeps
  // the pupil values it is given.
  o.DiscScale = 0;
  o.ObstructionFromDiscs = o.PupilShapeFromDiscs = o.ObstructionOffsetFromDiscs = 0;
  return o;
}

std::unique_ptr<TSolver> SolverForPlanes(const TMeasurementPlaneArray& planes, const TPupilModel& pupil,
                                         const TFitSolverSetup& setup) {
  auto s = std::make_unique<TSolver>();
  TPlaneGeometryArray geometries;
  for (const TMeasurementPlane& p : planes) {
    TPlaneGeometry g;
    PlaneGeometryFromPlane(g, p);
    geometries.push_back(g);
  }
  TPropagationOptions po;
  DefaultPropagationOptions(po);
  // The defaults are set first and then overridden, so options not named in the setup keep their
  // default values.
  po.FftSize = setup.FftSize;
  po.Padding = setup.Padding;
  po.PixelSubsamples = setup.PixelSubsamples;
  TPropagationPlan plan;
  std::string reason;
  if (!BuildPropagationPlan(PupilGridWidth(pupil), pupil.FocalLengthMm, pupil.WavelengthNm, geometries, po, plan,
                            reason))
    RaiseError(reason);
  BuildPupilGrid(s->Pupil, pupil, plan.PupilSamples, 4);
  DefaultObjectiveOptions(s->ObjectiveOptions);
  s->ObjectiveOptions.VarianceModel = setup.VarianceModel;
  for (std::size_t i = 0; i < planes.size(); ++i) {
    const TPlaneGeometry& g = geometries[i];
    // With pixels that are not square, the smaller pitch of the two is the one passed on.
    const double exclusion = BackgroundExclusionRadius(pupil.DiameterMm, pupil.FocalLengthMm, pupil.WavelengthNm,
                                                       g.PositionMm, std::min(g.PitchXUm, g.PitchYUm));
    s->Planes.push_back(PreparePlane(planes[i], g, exclusion, s->ObjectiveOptions, TDoubleImage()));
    s->Planes.back().PlaneIndex = static_cast<int>(i);
  }
  // The pupil grid must be built by now. It lives inside the heap-allocated solver, so its address
  // stays the same when the pointer is returned.
  s->Propagator = std::make_unique<TMultiPlanePropagator>(s->Pupil, geometries, plan);
  s->Geometries = geometries;
  s->SetOrder(setup.Order);
  return s;
}
