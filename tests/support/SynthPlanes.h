// Defocused star images at several signed focus positions from the
// independent generator (SynthStar), for the multi-plane reconstruction: one
// clean image per plane (z < 0 inside focus, z > 0 outside, as a camera
// records it), scaled so the brightest plane peaks at PeakAdu, on a sky of
// SkyAdu, optionally written as 32-bit float FITS files, with the truth fitted
// by the generator itself on any mask.
//
//   TSynthPlaneSet set = GenerateSynthPlanes(SynthPlaneOptics(), wf, {-3, -1.5, 1.5, 3});
//   WriteSynthPlaneFiles(set, dir, "plane");   // set.Files: dir/plane1.fits, ...
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "imaging/ImageTypes.h"
#include "tests/support/SynthStar.h"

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
