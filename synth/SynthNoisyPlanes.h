// Measured planes with photon and read noise, written in ADU of a given gain,
// and INTRA/EXTRA pairs as the main window prepares them, from the independent
// star generator.
#pragma once

#include <cstdint>
#include <vector>

#include "diffraction/DiffractionData.h"
#include "roddier/RoddierTypes.h"
#include "synth/SynthStar.h"

struct TSynthPlaneNoise {
  double PeakElectrons = 20000.0;  // signal at the brightest pixel of each plane
  double SkyElectrons = 100.0;
  bool PhotonNoise = false;
  double ReadNoiseE = 0.0;
  double GainEPerAdu = 1.0;  // the images are written in ADU = electrons / gain
  std::uint64_t Seed = 42;
};

// One plane per signed position (z < 0 inside focus), each Size x Size pixels
// (0: 2.6 disc radii + 24 px), EXTRA planes as a camera records them, centre
// NaN (found by the fit), position known (explicit), weight 1, gain entered
// as EnteredGain (0 = not entered). ExactGeometry as in TSynthOptions; these
// planes keep the paraxial one unless asked, the geometry the multi-plane
// tests were written against.
TMeasurementPlaneArray SynthMeasurementPlanes(const TSynthOptics& optics, const TSynthWavefront& wavefront,
                                              const std::vector<double>& positions, const TSynthPlaneNoise& noise,
                                              int size = 0, double enteredGain = 0.0, bool exactGeometry = false);

// A pair at +-DefocusMm prepared as the main window hands it to the DM mode:
// EXTRA turned to INTRA's orientation, the annular pupil mask of the geometric
// disc, the geometry of BuildPairGeometry; Recorded holds the frames as a
// camera records them (EXTRA point-reflected) for the raw-image road.
struct TSynthPreparedPair {
  TDoubleImage Intra, Extra;
  TDoubleImage RecordedIntra, RecordedExtra;
  TByteMask Mask;
  TInstrumentParams Instrument;
  TPairGeometry Geometry;
  double DiscRadiusPx = 0.0;
};
TSynthPreparedPair SynthPreparedPair(const TSynthOptics& optics, const TSynthWavefront& wavefront, int size,
                                     const TSynthPlaneNoise& noise);
// The same from two clean square frames of unit flux as a camera records them
// (EXTRA point-reflected), made for Optics at +-DefocusMm by any generator.
TSynthPreparedPair SynthPreparedPairOf(const TSynthOptics& optics, const TDoubleImage& intra, const TDoubleImage& extra,
                                       const TSynthPlaneNoise& noise);
