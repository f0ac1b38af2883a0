/*
 * Renders one image per signed position and brings all of them to a common scale, either as
 * measurement planes in memory or as a plane set that can be written to FITS files. PlaneOptics
 * gives the generator the distance from focus, and the sign of the position selects the side. The
 * scale needs the peak over all planes, so both generators finish rendering before they scale
 * anything. For a plane set, WriteSynthPlaneFiles then stores the images, and SynthPlaneTruth fits
 * the set's wavefront itself, not its images.
 */
#include "synth/SynthPlanes.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

#include "imaging/WorkerPool.h"

namespace {

// The generator's optics for the plane at z; the generator's own geometry
// option places it at its true distance or at the paraxial one.
TSynthOptics PlaneOptics(const TSynthOptics& optics, double positionMm) {
  TSynthOptics o = optics;
  o.DefocusMm = std::fabs(positionMm);
  return o;
}

}  // namespace

TMeasurementPlaneArray GenerateSynthPlanes(const TSynthOptics& optics, const TSynthWavefront& wavefront,
                                           const std::vector<double>& positionsMm, const TSynthPlaneOptions& options) {
  std::vector<TDoubleImage> images(positionsMm.size());
  // The vector already has its full size and each task writes only its own element, so the tasks
  // need no lock.
  ParallelFor(static_cast<int>(positionsMm.size()), [&](int i) {
    const TSynthOptics o = PlaneOptics(optics, positionsMm[i]);
    TSynthOptions so;
    so.ExactGeometry = options.FresnelGeometry;
    so.Width = options.Width;
    so.Height = options.Height;
    so.TruthFitOrder = -1;
    so.FieldPx = options.FieldPx;
    images[i] = GenerateSynthImage(o, wavefront, so, positionsMm[i] < 0 ? ESynthPlane::Intra : ESynthPlane::Extra);
  });
  double peak = 0.0;
  for (const TDoubleImage& img : images)
    for (double v : img.Flat()) peak = std::max(peak, v);
  // Dividing by the peak over all planes keeps their relative brightness. If no pixel is positive,
  // the scale stays 1 and avoids a division by zero.
  const double scale = peak > 0.0 ? options.PeakLevel / peak : 1.0;
  TMeasurementPlaneArray planes(positionsMm.size());
  for (std::size_t i = 0; i < positionsMm.size(); ++i) {
    // Each plane gets its own generator, so its noise does not depend on the size of the planes
    // before it. The factor keeps neighbouring seeds apart: seed 1 starts at 1000003 and seed 2 at
    // 2000006, so their planes would share a value only after a million planes.
    std::mt19937_64 rng(options.Seed * 1000003u + i);
    std::normal_distribution<double> gauss(0.0, 1.0);
    for (double& v : images[i].Flat()) {
      v = v * scale + options.SkyLevel;
      if (options.NoiseSigma > 0.0) v += options.NoiseSigma * gauss(rng);
    }
    TMeasurementPlane& p = planes[i];
    // The number counts through both sides: positions -3, -1.5 and 1.5 become "intra 1", "intra 2"
    // and "extra 3".
    InitMeasurementPlane(p, (positionsMm[i] < 0 ? "intra " : "extra ") + std::to_string(i + 1));
    p.Enabled = true;
    SetPlanePosition(p, positionsMm[i], TPlanePositionSource::ppsExplicit, 0.0);
    p.Image = std::move(images[i]);
    p.PitchXUm = p.PitchYUm = optics.PixelSizeUm * optics.Binning;
    // The same formula as the generator's own default centre, 127.5 for 256 pixels, so the entered
    // centre matches the rendered star.
    p.CenterX = (options.Width - 1) / 2.0;
    p.CenterY = (options.Height - 1) / 2.0;
  }
  return planes;
}

TPupilModel SynthPupilModel(const TSynthOptics& optics, int samples) {
  TPupilModel pupil;
  BuildCircularPupil(pupil, optics.ApertureMm, optics.Obstruction, optics.FocalLengthMm, optics.WavelengthNm, samples,
                     1);
  return pupil;
}

TSynthOptics SynthPlaneOptics() {
  TSynthOptics o;
  o.Obstruction = 0.25;
  o.Binning = 2;
  return o;
}

int SynthPlaneSide(double positionMm) { return std::fabs(positionMm) > 2 ? 92 : 52; }

TSynthPlaneSet GenerateSynthPlaneSet(const TSynthOptics& optics, const TSynthWavefront& wavefront,
                                     const std::vector<double>& positionsMm, double peakAdu, double skyAdu,
                                     bool fresnelGeometry) {
  TSynthPlaneSet set;
  set.Optics = optics;
  set.Wavefront = wavefront;
  set.PositionsMm = positionsMm;
  double peak = 0;
  for (double z : positionsMm) {
    const TSynthOptics o = PlaneOptics(optics, z);
    TSynthOptions so;
    so.ExactGeometry = fresnelGeometry;
    so.Width = so.Height = SynthPlaneSide(z);
    so.TruthFitOrder = -1;
    so.ExtraAsRecorded = true;
    set.Images.push_back(GenerateSynthImage(o, wavefront, so, z < 0 ? ESynthPlane::Intra : ESynthPlane::Extra));
    for (double v : set.Images.back().Flat()) peak = std::max(peak, v);
  }
  // One scale for all planes: the flux through the pupil is the same in each.
  const double scale = peak > 0 ? peakAdu / peak : 1.0;
  // The sky is added after scaling, so the brightest pixel ends at peakAdu + skyAdu, 5100 with the
  // default levels.
  for (TDoubleImage& img : set.Images)
    for (double& v : img.Flat()) v = v * scale + skyAdu;
  return set;
}

void WriteSynthPlaneFiles(TSynthPlaneSet& set, const std::string& folder, const std::string& prefix) {
  // Clearing first lets a repeated call replace the list instead of extending it.
  set.Files.clear();
  TSynthFitsKeywords keywords;
  // The images hold binned pixels, so the header gets the binned pitch, 7.52 um for 3.76 um pixels
  // binned by 2.
  keywords.PixelSizeUm = set.Optics.PixelSizeUm * set.Optics.Binning;
  for (std::size_t i = 0; i < set.Images.size(); ++i) {
    // Folder and prefix are joined as they stand, so the folder must end with its separator.
    const std::string file = folder + prefix + std::to_string(i + 1) + ".fits";
    WriteSynthFits(file, set.Images[i], ESynthFitsFormat::Float32, keywords);
    set.Files.push_back(file);
  }
}

std::map<std::pair<int, int>, double> SynthPlaneTruth(const TSynthPlaneSet& set, const TByteMask& mask, int order) {
  TSynthWavefrontModel model(set.Wavefront, set.Optics.Obstruction);
  const double c = (mask.Width() - 1) * 0.5;
  // The unit circle of the wavefront ends two pixels inside the outermost pixel centres: a mask
  // 101 wide has its centre at 50 and a radius of 48. The mask's pupil must be drawn with this
  // radius, or the coefficients describe a stretched wavefront.
  const double radius = (mask.Width() - 5) * 0.5;
  std::map<std::pair<int, int>, double> truth;
  for (const TSynthZernikeTerm& z : model.FitOnMask(mask, c, c, radius, order)) truth[{z.N, z.M}] = z.ValueNm;
  return truth;
}
