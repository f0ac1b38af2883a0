#include "diffraction/DiffractionUnits.h"

#include <string>
#include <vector>

#include "diffraction/DiffractionPropagation.h"
#include "diffraction/RoddierDm.h"
#include "imaging/EnvSettings.h"
#include "diffraction/DefocusPlanning.h"

namespace {

// The defocus calculator asks whether a multi-plane measurement of its planned
// planes fits one FFT grid; the answer is the propagation plan's own, with the
// default options, so the calculator and a real fit never disagree.
bool PlanMultiPlaneGrid(double apertureMm, double focalLengthMm, double wavelengthNm,
                        const std::vector<TPlannedPlane>& planned, int& fftSize, int& pupilSamples,
                        std::string& reason) {
  TPlaneGeometryArray planes;
  planes.reserve(planned.size());
  for (const TPlannedPlane& p : planned) {
    TPlaneGeometry g;
    g.Width = p.Width;
    g.Height = p.Height;
    g.PitchXUm = p.PitchXUm;
    g.PitchYUm = p.PitchYUm;
    g.CenterX = p.CentreX;
    g.CenterY = p.CentreY;
    g.PositionMm = p.PositionMm;
    planes.push_back(g);
  }
  TPropagationOptions options;
  DefaultPropagationOptions(options);
  TPropagationPlan plan;
  if (!BuildPropagationPlan(apertureMm, focalLengthMm, wavelengthNm, planes, options, plan, reason)) return false;
  fftSize = plan.FftSize;
  pupilSamples = plan.PupilSamples;
  return true;
}

void InitialiseDiffraction() {
  // The pair DM fit's environment switches, read once at start.
  ApplyDmEnvironment(EnvString("RODDIER_DM_PIXEL_SUBSAMPLES"), EnvString("RODDIER_SOR_FORWARD"),
                     EnvString("RODDIER_SOR_FORWARD_FORCE"), EnvString("RODDIER_SOR_FORWARD_BLUR"));
  ReadDiffractionGpuSetting();
  SetMultiPlaneGridPlanner(PlanMultiPlaneGrid);
}

void FinaliseDiffraction() {
  SetMultiPlaneGridPlanner(nullptr);
  // The cached GPU context goes while the solver library is still loaded.
  ReleaseCachedDmContext();
}

}  // namespace

TProgramUnit DiffractionUnit() { return {"diffraction", InitialiseDiffraction, FinaliseDiffraction}; }
