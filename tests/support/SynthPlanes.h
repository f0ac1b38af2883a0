// Measured planes of a multi-plane reconstruction, INTRA/EXTRA pairs as the
// main window prepares them, and plane images written as FITS files for
// tasks and sets, from the independent star generator.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "diffraction/DiffractionData.h"
#include "roddier/RoddierTypes.h"
#include "tests/support/SynthStar.h"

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
// as EnteredGain (0 = not entered).
TMeasurementPlaneArray SynthMeasurementPlanes(const TSynthOptics& optics, const TSynthWavefront& wavefront,
                                              const std::vector<double>& positions, const TSynthPlaneNoise& noise,
                                              int size = 0, double enteredGain = 0.0);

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

// Plane images for task files and sets: one clean image per signed position
// (z < 0 inside focus, z > 0 outside, as a camera records it), all scaled by
// one factor so that the brightest plane peaks at PeakAdu, on a sky of SkyAdu;
// written as 32-bit float FITS files; the truth fitted by the generator itself
// on any mask.
//
//   TSynthPlaneSet set = GenerateSynthPlanes(SynthPlaneOptics(), wf, {-3, -1.5, 1.5, 3});
//   WriteSynthPlaneFiles(set, dir, "plane");   // set.Files: dir/plane1.fits, ...
struct TSynthPlaneSet {
  TSynthOptics Optics;
  TSynthWavefront Wavefront;
  std::vector<double> PositionsMm;
  std::vector<TDoubleImage> Images;
  std::vector<std::string> Files;  // filled by WriteSynthPlaneFiles
};

// 200 mm f/5, 25 % obstruction, 550 nm, 3.76 um pixels binned 2 x 2 (small
// discs: 80 pixels across at 3 mm).
TSynthOptics SynthPlaneOptics();

// Side of the square image of a plane: 92 pixels beyond 2 mm from focus, else 52.
int SynthPlaneSide(double positionMm);

TSynthPlaneSet GenerateSynthPlanes(const TSynthOptics& optics, const TSynthWavefront& wavefront,
                                   const std::vector<double>& positionsMm, double peakAdu = 5000.0,
                                   double skyAdu = 100.0);
// Folder + Prefix + number from 1 + ".fits" for every plane.
void WriteSynthPlaneFiles(TSynthPlaneSet& set, const std::string& folder, const std::string& prefix);

// The true coefficients (n, m) -> nm of the wavefront on a square pupil mask
// centred in it, by the generator's own fit up to Order.
std::map<std::pair<int, int>, double> SynthPlaneTruth(const TSynthPlaneSet& set, const TByteMask& mask, int order);
