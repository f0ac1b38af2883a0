// Planes at their true distances from the exit pupil: the image of a plane at
// z from the focus of a system of focal length f, taken at L = f + z (INTRA at
// f - dz, EXTRA at f + dz), so that the two sides of the focus are not mirror
// images of each other.
//
// The Fresnel integral from a pupil that carries the converging phase
// -r^2 / (2 f) to a plane at L leaves the quadratic phase r^2 (1/L - 1/f) / 2
// = -z r^2 / (2 f L) on the pupil and the image scale lambda L on the detector.
// The paraxial generator models a distance Delta from focus at focal length F
// as the phase Delta r^2 / (2 F^2) at the scale lambda F: with F = L and
// Delta = |z| L / f it forms the same field, bit for bit the same algorithm,
// and its geometric disc D Delta / F is D |z| / f as it must be.
#pragma once

#include "synth/SynthStar.h"

// The generator's optics that image the plane at signed position z (mm) of
// Optics at its true distance: the focal length f + z and the defocus
// |z| (f + z) / f. The aperture, pixels and wavelength stay; the pupil
// coordinates (and so the wavefront) are the same in every plane.
TSynthOptics SynthFresnelPlaneOptics(const TSynthOptics& optics, double positionMm);

// The two clean frames of unit flux of a pair at -+DefocusMm of Optics, each
// at its true distance, Size x Size pixels centred, EXTRA as a camera records
// it (point-reflected): the frames that SynthPreparedPairOf (SynthNoisyPlanes.h)
// prepares as the main window does.
void GenerateSynthFresnelPair(const TSynthOptics& optics, const TSynthWavefront& wavefront, int size,
                              TDoubleImage& intra, TDoubleImage& extra);
