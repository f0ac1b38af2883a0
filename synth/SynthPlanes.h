// Several defocused planes of one telescope from the synthetic star generator,
// packed as the measurement planes of a multi-plane reconstruction: one clean
// image per position (z < 0 inside focus, z > 0 outside, recorded as a camera
// sees it), scaled to a peak level, with optional Gaussian noise; and the same
// kind of planes as FITS files for task files and sets.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "diffraction/DiffractionData.h"
#include "synth/SynthStar.h"

struct TSynthPlaneOptions {
  int Width = 256;
  int Height = 256;
  double PeakLevel = 1000.0;  // the brightest pixel over all planes
  double SkyLevel = 0.0;
  double NoiseSigma = 0.0;  // Gaussian, in the unit of the signal
  std::uint64_t Seed = 1;
  int FieldPx = 0;  // the generator's simulated field; 0 = its own choice
  // Every plane at its true distance f + z from the pupil (TSynthOptions::ExactGeometry)
  // instead of the paraxial mirror images at the focal scale.
  bool FresnelGeometry = false;
};

// The planes carry their true positions (explicit source), the pixel pitch of
// the optics and the image centre as the star's position.
TMeasurementPlaneArray GenerateSynthPlanes(const TSynthOptics& optics, const TSynthWavefront& wavefront,
                                           const std::vector<double>& positionsMm, const TSynthPlaneOptions& options);
// The pupil model of the optics for the program (circular, centred obstruction).
TPupilModel SynthPupilModel(const TSynthOptics& optics, int samples);

// Plane images for task files and sets: one clean image per signed position
// (z < 0 inside focus, z > 0 outside, as a camera records it), all scaled by
// one factor so that the brightest plane peaks at PeakAdu, on a sky of SkyAdu;
// written as 32-bit float FITS files; the truth fitted by the generator itself
// on any mask.
//
//   TSynthPlaneSet set = GenerateSynthPlaneSet(SynthPlaneOptics(), wf, {-3, -1.5, 1.5, 3});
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

TSynthPlaneSet GenerateSynthPlaneSet(const TSynthOptics& optics, const TSynthWavefront& wavefront,
                                     const std::vector<double>& positionsMm, double peakAdu = 5000.0,
                                     double skyAdu = 100.0, bool fresnelGeometry = false);
// Folder + Prefix + number from 1 + ".fits" for every plane.
void WriteSynthPlaneFiles(TSynthPlaneSet& set, const std::string& folder, const std::string& prefix);

// The true coefficients (n, m) -> nm of the wavefront on a square pupil mask
// centred in it, by the generator's own fit up to Order.
std::map<std::pair<int, int>, double> SynthPlaneTruth(const TSynthPlaneSet& set, const TByteMask& mask, int order);
