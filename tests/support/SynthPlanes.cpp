/*
 * Makes a set of synthetic defocused images that share one wavefront, one optical setup and one
 * brightness scale, and can save them as FITS files. Generating fills the images, and writing
 * needs that set and records the file names in it. The truth is computed from the stored wavefront
 * and obstruction, not from the images.
 */
#include "tests/support/SynthPlanes.h"

#include <algorithm>
#include <cmath>

TSynthOptics SynthPlaneOptics() {
  TSynthOptics o;
  o.Obstruction = 0.25;
  o.Binning = 2;
  return o;
}

// Planes more than 2 mm from focus get the larger frame; exactly 2 mm still gets 52.
int SynthPlaneSide(double positionMm) { return std::fabs(positionMm) > 2 ? 92 : 52; }

TSynthPlaneSet GenerateSynthPlanes(const TSynthOptics& optics, const TSynthWavefront& wavefront,
                                   const std::vector<double>& positionsMm, double peakAdu, double skyAdu) {
  TSynthPlaneSet set;
  set.Optics = optics;
  set.Wavefront = wavefront;
  set.PositionsMm = positionsMm;
  double peak = 0;
  for (double z : positionsMm) {
    TSynthOptics o = optics;
    // The distance goes in without its sign, which instead picks the side of focus below; 0 counts
    // as Extra.
    o.DefocusMm = std::fabs(z);
    TSynthOptions so;
    so.Width = so.Height = SynthPlaneSide(z);
    so.TruthFitOrder = -1;
    so.ExtraAsRecorded = true;
    set.Images.push_back(GenerateSynthImage(o, wavefront, so, z < 0 ? ESynthPlane::Intra : ESynthPlane::Extra));
    for (double v : set.Images.back().Flat()) peak = std::max(peak, v);
  }
  // One scale for all planes: the flux through the pupil is the same in each.
  const double scale = peak > 0 ? peakAdu / peak : 1.0;
  // The sky is added after scaling, so the brightest pixel of the set is peakAdu + skyAdu: 20000
  // and 500 give 20500.
  for (TDoubleImage& img : set.Images)
    for (double& v : img.Flat()) v = v * scale + skyAdu;
  return set;
}

void WriteSynthPlaneFiles(TSynthPlaneSet& set, const std::string& folder, const std::string& prefix) {
  set.Files.clear();
  TSynthFitsKeywords keywords;
  // A binned pixel covers Binning sensor pixels per side, so 4 um at binning 2 is recorded as 8
  // um.
  keywords.PixelSizeUm = set.Optics.PixelSizeUm * set.Optics.Binning;
  for (std::size_t i = 0; i < set.Images.size(); ++i) {
    // The parts are joined as they are, so folder must end with a separator. Numbers start at 1.
    const std::string file = folder + prefix + std::to_string(i + 1) + ".fits";
    WriteSynthFits(file, set.Images[i], ESynthFitsFormat::Float32, keywords);
    set.Files.push_back(file);
  }
}

std::map<std::pair<int, int>, double> SynthPlaneTruth(const TSynthPlaneSet& set, const TByteMask& mask, int order) {
  TSynthWavefrontModel model(set.Wavefront, set.Optics.Obstruction);
  // Centre and radius come from the width alone, so the mask must be square with a centred pupil.
  // A width of 101 gives centre 50 and radius 48, a border of 2 pixels.
  const double c = (mask.Width() - 1) * 0.5;
  const double radius = (mask.Width() - 5) * 0.5;
  std::map<std::pair<int, int>, double> truth;
  for (const TSynthZernikeTerm& z : model.FitOnMask(mask, c, c, radius, order)) truth[{z.N, z.M}] = z.ValueNm;
  return truth;
}
