#include "analyses/PairPreparation.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "analyses/MultiFrameUnit.h"
#include "diffraction/DiffractionPairKernel.h"
#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"
#include "roddier/InstrumentGeometry.h"
#include "roddier/RoddierCore.h"
#include "roddier/RoddierDiscMeasure.h"

TDoubleImage CutWholePixelWindow(const TDoubleImage& frame, double x, double y, int side, int& x0, int& y0) {
  side = std::max(side, 1);
  const double half = (side - 1) / 2.0;
  x0 = std::isfinite(x) ? static_cast<int>(std::lround(x - half)) : 0;
  y0 = std::isfinite(y) ? static_cast<int>(std::lround(y - half)) : 0;
  TDoubleImage window(side, side, 0.0);
  for (int i = 0; i < side; ++i) {
    const int fy = y0 + i;
    if (fy < 0 || fy >= frame.Height()) continue;
    const double* src = frame[fy];
    double* dst = window[i];
    for (int j = 0; j < side; ++j) {
      const int fx = x0 + j;
      if (fx >= 0 && fx < frame.Width()) dst[j] = src[fx];
    }
  }
  return window;
}

namespace {

// The disc of the mask and the geometry, by the options' rule; fills the
// discs' fields of the record.
void ResolvePairDisc(const TPairPreparationOptions& o, const TInstrumentParams& instrument, TPairPreparation& p) {
  const TPupilMappingResult& m = p.Mapping;
  if (o.DiscRule == TPairDiscRule::pdrEachPlane) {
    const double sI = m.PupilScaleIntra, sE = m.PupilScaleExtra;
    p.IntraDiscPx = ResolveDiscDiameter(o.IntraDiscTypedPx, m.IntraImage, o.Obstruction, sI, p.IntraDiscSource,
                                        p.IntraDiscSigmaPx, DiscOpticsOf(instrument, sI));
    p.ExtraDiscPx = ResolveDiscDiameter(o.ExtraDiscTypedPx, m.ExtraImage, o.Obstruction, sE, p.ExtraDiscSource,
                                        p.ExtraDiscSigmaPx, DiscOpticsOf(instrument, sE));
    p.DiscDiameterPx = (p.IntraDiscPx + p.ExtraDiscPx) / 2;
    p.DiscTyped = p.IntraDiscSource == 1 && p.ExtraDiscSource == 1;
    return;
  }
  // The geometric disc: the half-height edge lies a Fresnel fringe inside the
  // ray-optics edge, and a defocus or a mask taken from it would be some per
  // cent short. A typed disc is the user's and stands.
  p.MeasuredDiscPx = MeanDiscDiameter(m.IntraImage, m.ExtraImage, p.IntraDiscPx, p.ExtraDiscPx, o.Obstruction,
                                      DiscOpticsOf(instrument));
  const double measured = p.MeasuredDiscPx;
  if (o.DiscDiameterPx > 4 && std::isfinite(o.DiscDiameterPx)) {
    p.DiscDiameterPx = o.DiscDiameterPx;
    p.DiscTyped = true;
    // One typed disc serves a whole field: where a disc measures otherwise
    // (a defocus that varies over the field, a value from another pair) the
    // user reads it with the result.
    const double diff = measured - p.DiscDiameterPx;
    if (measured > 4 && std::fabs(diff) > std::max(0.02 * p.DiscDiameterPx, 0.75))
      p.DiscNote = Fmt("disc typed %.1f px, measured %.1f px (%s%.1f %%)", p.DiscDiameterPx, measured,
                       diff > 0 ? "+" : "", 100 * diff / p.DiscDiameterPx);
  } else {
    p.DiscDiameterPx = measured;
    if (!(p.DiscDiameterPx > 4)) RaiseError("The defocused disc could not be measured.");
  }
}

void BuildMask(const TPairPreparationOptions& o, TPairPreparation& p) {
  const TDoubleImage& ci = p.Mapping.IntraImage;
  if (o.DiscRule == TPairDiscRule::pdrEachPlane) {
    double radius = 0, pixels = 0;
    BuildCentredPupilMask(ci, p.DiscDiameterPx, o.Obstruction, p.Mask, radius, pixels);
    return;
  }
  const double r = p.DiscDiameterPx / 2;
  const int w = ci.Width(), h = ci.Height();
  if (std::min(w, h) / 2.0 - 1 < r)
    RaiseError("The specified disc does not fit inside the analyzed image. Please check disc size in (Tools/Disc "
               "measurement).");
  const double cx = (w - 1) / 2.0, cy = (h - 1) / 2.0;
  p.Mask = BuildPupilMask(w, h, cx, cy, r, r * o.Obstruction);
}

}  // namespace

void PreparePair(const TDoubleImage& intra, const TDoubleImage& extra, const TInstrumentParams& instrument,
                 const TPairPreparationOptions& o, TPairPreparation& p) {
  p.Step = TPairPreparationStep::ppsMapping;
  p.Mapping = TPupilMappingResult{};
  p.Mask = TByteMask{};
  p.Geometry = TPairGeometry{};
  p.Pair = TPreparedPair{};
  p.IntraWindow = TDoubleImage{};
  p.ExtraWindow = TDoubleImage{};
  p.DiscDiameterPx = p.IntraDiscPx = p.ExtraDiscPx = p.MeasuredDiscPx = 0;
  p.IntraDiscSigmaPx = p.ExtraDiscSigmaPx = 0;
  p.IntraDiscSource = p.ExtraDiscSource = 0;
  p.DiscTyped = false;
  p.DiscNote.clear();
  p.Instrument = instrument;

  // What the mapping reads, and where its pixel (0, 0) lies in the frame. A
  // turned EXTRA square or frame maps its pixel c back to (n - 1 - c).
  const bool windowed = o.WindowSide > 0 && !o.MappedBefore;
  int ix0 = 0, iy0 = 0, ex0 = 0, ey0 = 0;
  int extraSeenWidth = extra.Width(), extraSeenHeight = extra.Height();
  if (o.MappedBefore) {
    p.Mapping = *o.MappedBefore;
  } else {
    if (windowed) {
      p.IntraWindow = CutWholePixelWindow(intra, o.IntraX, o.IntraY, o.WindowSide, ix0, iy0);
      p.ExtraWindow = CutWholePixelWindow(extra, o.ExtraX, o.ExtraY, o.WindowSide, ex0, ey0);
      if (o.RotateExtra180) p.ExtraWindow = RotateImage180(p.ExtraWindow);
    } else if (o.RotateExtra180) {
      p.ExtraWindow = RotateImage180(extra);
    }
    const TDoubleImage& intraSeen = windowed ? p.IntraWindow : intra;
    const TDoubleImage& extraSeen = windowed || o.RotateExtra180 ? p.ExtraWindow : extra;
    extraSeenWidth = extraSeen.Width();
    extraSeenHeight = extraSeen.Height();

    TRegistrationOptions ro;
    DefaultRegistrationOptions(ro);
    ro.Method = o.Method;
    ro.Enabled = o.Register;
    ro.MaxShiftPx = o.MaxShiftPx;
    ro.SubPixelRadius = std::max(o.SubPixelRadius, 0);
    ro.SubPixelStep = o.SubPixelStep;
    ro.Obstruction = o.Obstruction;
    ro.PupilScaleIntra = o.PupilScaleIntra;
    ro.PupilScaleExtra = o.PupilScaleExtra;
    // A window is already cut to the star: the mapping takes the largest square
    // it allows.
    ro.CropToDisc = o.CropToDisc && !windowed;
    MapPupils(p.Mapping, intraSeen, extraSeen, ro);
    // The turned frame is the record's own copy: the surround reads the
    // caller's frame turned back, so that the mapping stands on its own.
    if (p.Mapping.ExtraSurround.Frame == &p.ExtraWindow && !windowed) {
      p.Mapping.ExtraSurround.Frame = &extra;
      p.Mapping.ExtraSurround.Rotated180 = true;
    }
  }
  const TPupilMappingResult& m = p.Mapping;
  p.IntraCentreX = ix0 + m.IntraCentreX;
  p.IntraCentreY = iy0 + m.IntraCentreY;
  double ex = m.ExtraCentreX, ey = m.ExtraCentreY;
  if (o.RotateExtra180) {
    ex = extraSeenWidth - 1 - ex;
    ey = extraSeenHeight - 1 - ey;
  }
  p.ExtraCentreX = ex0 + ex;
  p.ExtraCentreY = ey0 + ey;
  p.Step = TPairPreparationStep::ppsDisc;
  if (o.MappingOnly) return;

  ResolvePairDisc(o, instrument, p);
  p.Step = TPairPreparationStep::ppsMask;
  BuildMask(o, p);

  // The defocus: typed, else the one the disc gives (the geometry derives it).
  p.Step = TPairPreparationStep::ppsGeometry;
  const double r = p.DiscDiameterPx / 2;
  std::string error;
  if (!BuildPairGeometry(instrument, r, MaskPixelCount(p.Mask), o.Obstruction, o.DefocusSign, p.Geometry, error))
    RaiseError(error);
  if (o.DefocusSpecified >= 0) p.Geometry.DefocusSpecified = o.DefocusSpecified == 1;
  p.Instrument.DefocusMm = p.Geometry.DefocusMm;

  const TDoubleImage& ci = m.IntraImage;
  const TDoubleImage& ce = m.ExtraImage;
  TPreparedPair& pair = p.Pair;
  pair.IntraCrop = &ci;
  pair.ExtraCrop = &ce;
  pair.Mask = &p.Mask;
  pair.IntraWholePixel = &WholePixelIntra(m);
  pair.ExtraWholePixel = &WholePixelExtra(m);
  if (m.IntraSurround.Side > 0) pair.IntraSurround = &m.IntraSurround;
  if (m.ExtraSurround.Side > 0) pair.ExtraSurround = &m.ExtraSurround;
  pair.Instrument = p.Instrument;
  pair.Geometry = p.Geometry;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const bool centred = m.Registered || !o.KernelFindsUnregisteredDiscs;
  SetPairRawImages(pair.Raw, intra, extra, centred ? p.IntraCentreX : nan, centred ? p.IntraCentreY : nan,
                   centred ? p.ExtraCentreX : nan, centred ? p.ExtraCentreY : nan, p.Geometry.EffectivePixelUm);
  p.Step = TPairPreparationStep::ppsDone;
}
