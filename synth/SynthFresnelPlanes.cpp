#include "synth/SynthFresnelPlanes.h"

#include <cmath>

TSynthOptics SynthFresnelPlaneOptics(const TSynthOptics& optics, double positionMm) {
  TSynthOptics o = optics;
  const double distance = optics.FocalLengthMm + positionMm;
  o.FocalLengthMm = distance;
  o.DefocusMm = std::fabs(positionMm) * distance / optics.FocalLengthMm;
  return o;
}

void GenerateSynthFresnelPair(const TSynthOptics& optics, const TSynthWavefront& wavefront, int size,
                              TDoubleImage& intra, TDoubleImage& extra) {
  TSynthOptions so;
  so.Width = so.Height = size;
  so.TruthFitOrder = -1;
  so.ExtraAsRecorded = true;
  intra = GenerateSynthImage(SynthFresnelPlaneOptics(optics, -optics.DefocusMm), wavefront, so, ESynthPlane::Intra);
  extra = GenerateSynthImage(SynthFresnelPlaneOptics(optics, optics.DefocusMm), wavefront, so, ESynthPlane::Extra);
}
