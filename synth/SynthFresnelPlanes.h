// A pair at its planes' true distances from the exit pupil: INTRA at f - dz,
// EXTRA at f + dz, so that the two sides of the focus are not mirror images of
// each other (the generator's TSynthOptions::ExactGeometry).
#pragma once

#include "synth/SynthStar.h"

// The two clean frames of unit flux of a pair at -+DefocusMm of Optics, each
// at its true distance, Size x Size pixels centred, EXTRA as a camera records
// it (point-reflected): the frames that SynthPreparedPairOf (SynthNoisyPlanes.h)
// prepares as the main window does.
void GenerateSynthFresnelPair(const TSynthOptics& optics, const TSynthWavefront& wavefront, int size,
                              TDoubleImage& intra, TDoubleImage& extra);
