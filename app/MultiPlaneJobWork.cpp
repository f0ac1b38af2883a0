#include "app/MultiPlaneJobWork.h"

#include <algorithm>
#include <cmath>

#include "imaging/ConfigPaths.h"
#include "imaging/TextFormat.h"
#include "roddier/InstrumentGeometry.h"

TMultiPlaneShownLines MultiPlaneShownLines(const TDiffractionTaskData& task) {
  TMultiPlaneShownLines lines;
  std::vector<std::string> files;
  for (const TDiffractionTaskPlane& p : task.Planes)
    if (p.Use) files.push_back(p.File);
  for (const std::string& f : files) lines.Inputs.push_back("plane " + f);
  lines.Summary =
      Fmt("Multi-plane joint fit of %d planes (maximum likelihood, diffraction model)", static_cast<int>(files.size()));
  lines.InputsShort = DistinguishingFileNames(files);
  return lines;
}

TPairGeometry MultiPlaneShownGeometry(const TDiffractionTaskData& task, const TDiffractionDiagnostics& diagnostics,
                                      double fieldDefocusMm) {
  TPairGeometry g;
  g.DiscRadiusPx = std::max(1, task.Options.OutputRadiusPx);
  g.DiscDiameterPx = 2 * g.DiscRadiusPx;
  g.Obstruction = task.Obstruction;
  double defocus = 0;
  for (const TDiffractionTaskPlane& p : task.Planes)
    if (p.Use && p.PositionKnown && std::isfinite(p.PositionMm)) defocus = std::max(defocus, std::fabs(p.PositionMm));
  if (!(defocus > 0)) defocus = fieldDefocusMm;
  g.DefocusMm = defocus;
  g.DefocusSpecified = true;
  g.FNumber = task.ApertureMm > 0 ? task.FocalLengthMm / task.ApertureMm : 0;
  g.EffectivePixelUm = task.PixelSizeUm * (task.Binning > 0 ? task.Binning : 1);
  {
    // The rest of the figures the info line shows (pupil area on the output
    // map, defocus in waves, map scale) from the task's instrument and the
    // largest plane distance, as a pair of that geometry would have them.
    TInstrumentParams in;
    in.ApertureMm = task.ApertureMm;
    in.FocalLengthMm = task.FocalLengthMm;
    in.PixelSizeUm = task.PixelSizeUm;
    in.Binning = task.Binning > 0 ? task.Binning : 1;
    in.WavelengthNm = task.WavelengthNm;
    in.DefocusMm = defocus;
    const double r = g.DiscRadiusPx;
    const double area = M_PI * r * r * (1 - task.Obstruction * task.Obstruction);
    TPairGeometry full;
    std::string error;
    if (BuildPairGeometry(in, r, area, task.Obstruction, 1, full, error)) g = full;
  }
  // The disc the info line and the report name is the one measured in the
  // data at the plane farthest from focus (the plane the defocus is taken
  // from), not the radius of the output map.
  double farthest = -1, discRadius = 0;
  for (const TPlaneDiagnostics& p : diagnostics.Planes) {
    if (p.PlaneIndex < 0 || p.PlaneIndex >= static_cast<int>(task.Planes.size())) continue;
    const TDiffractionTaskPlane& plane = task.Planes[static_cast<size_t>(p.PlaneIndex)];
    if (!plane.Use || !plane.PositionKnown || !std::isfinite(plane.PositionMm)) continue;
    if (!(std::isfinite(p.DiscRadiusDataPx) && p.DiscRadiusDataPx > 0)) continue;
    if (std::fabs(plane.PositionMm) > farthest) {
      farthest = std::fabs(plane.PositionMm);
      discRadius = p.DiscRadiusDataPx;
    }
  }
  // Without a measurement (disc check off): the geometric disc of that
  // plane, |z| / N across.
  if (!(discRadius > 0) && defocus > 0 && g.FNumber > 0 && g.EffectivePixelUm > 0)
    discRadius = defocus * 1000 / g.FNumber / g.EffectivePixelUm / 2;
  if (discRadius > 0) {
    g.DiscRadiusPx = discRadius;
    g.DiscDiameterPx = 2 * discRadius;
  }
  return g;
}
