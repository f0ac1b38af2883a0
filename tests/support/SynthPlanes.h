// Several defocused planes of one telescope from the synthetic star generator,
// packed as the measurement planes of a multi-plane reconstruction: one clean
// image per position (z < 0 inside focus, z > 0 outside, recorded as a camera
// sees it), scaled to a peak level, with optional Gaussian noise.
#pragma once

#include <cstdint>
#include <vector>

#include "diffraction/DiffractionData.h"
#include "tests/support/SynthStar.h"

struct TSynthPlaneOptions {
  int Width = 256;
  int Height = 256;
  double PeakLevel = 1000.0;  // the brightest pixel over all planes
  double SkyLevel = 0.0;
  double NoiseSigma = 0.0;    // Gaussian, in the unit of the signal
  std::uint64_t Seed = 1;
  int FieldPx = 0;  // the generator's simulated field; 0 = its own choice
};

// The planes carry their true positions (explicit source), the pixel pitch of
// the optics and the image centre as the star's position.
TMeasurementPlaneArray GenerateSynthPlanes(const TSynthOptics& optics, const TSynthWavefront& wavefront,
                                           const std::vector<double>& positionsMm,
                                           const TSynthPlaneOptions& options);
// The pupil model of the optics for the program (circular, centred obstruction).
TPupilModel SynthPupilModel(const TSynthOptics& optics, int samples);
