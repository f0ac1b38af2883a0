/*
 * Renders INTRA and EXTRA in two separate GenerateSynthImage calls that share one options record,
 * so only the requested plane differs between the frames.
 */
#include "synth/SynthFresnelPlanes.h"

void GenerateSynthFresnelPair(const TSynthOptics& optics, const TSynthWavefront& wavefront, int size,
                              TDoubleImage& intra, TDoubleImage& extra) {
  TSynthOptions so;
  so.Width = so.Height = size;
  so.TruthFitOrder = -1;
  so.ExtraAsRecorded = true;
  so.ExactGeometry = true;
  intra = GenerateSynthImage(optics, wavefront, so, ESynthPlane::Intra);
  extra = GenerateSynthImage(optics, wavefront, so, ESynthPlane::Extra);
}
