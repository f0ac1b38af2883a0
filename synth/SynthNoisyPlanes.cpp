/*
 * Turns clean images from the star generator into frames in ADU with sky and optional noise.
 * SynthMeasurementPlanes scales each plane by its own peak, while SynthPreparedPairOf scales both
 * frames by their common peak and then adds orientation, mask and geometry. Each call seeds one
 * random generator and passes it from frame to frame, so the noise depends on the order of the
 * planes as well as on the seed.
 */
#include "synth/SynthNoisyPlanes.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"
#include "roddier/InstrumentGeometry.h"
#include "roddier/RoddierCore.h"

namespace {

// Scales a clean image of unit flux to PeakElectrons, adds sky and the noise,
// and writes ADU.
void ToAdu(TDoubleImage& img, const TSynthPlaneNoise& noise, double peakOfPair, std::mt19937_64& rng) {
  // The peak must be above zero. Noise is drawn in electrons and the gain divides last: a peak of
  // 20000 electrons on a sky of 100, at 2 electrons per ADU, ends at 10050 ADU without noise.
  const double scale = noise.PeakElectrons / peakOfPair;
  std::normal_distribution<double> gauss(0.0, 1.0);
  for (double& v : img.Flat()) {
    double e = v * scale + noise.SkyElectrons;
    if (noise.PhotonNoise) {
      std::poisson_distribution<long> poisson(std::max(e, 0.0));
      e = static_cast<double>(poisson(rng));
    }
    if (noise.ReadNoiseE > 0) e += noise.ReadNoiseE * gauss(rng);
    v = e / noise.GainEPerAdu;
  }
}

// Starts from zero, so an image without positive pixels returns 0.
double Peak(const TDoubleImage& img) {
  double p = 0;
  for (double v : img.Flat()) p = std::max(p, v);
  return p;
}

}  // namespace

TMeasurementPlaneArray SynthMeasurementPlanes(const TSynthOptics& optics, const TSynthWavefront& wavefront,
                                              const std::vector<double>& positions, const TSynthPlaneNoise& noise,
                                              int size, double enteredGain, bool exactGeometry) {
  TMeasurementPlaneArray planes;
  std::mt19937_64 rng(noise.Seed);
  const double pitch = optics.PixelSizeUm * optics.Binning;
  for (double z : positions) {
    TSynthOptics o = optics;
    // The generator rejects a negative defocus, so the sign of z survives only in the choice of
    // plane below, where z = 0 counts as EXTRA.
    o.DefocusMm = std::fabs(z);
    // Geometric disc radius in binned pixels: 1.4 mm at 200 mm f/5 with a pitch of 3.76 um gives
    // 0.14 mm, or 37.2 px. The automatic side is then 2 * 49 + 24 = 122.
    const double radius = std::fabs(z) * optics.ApertureMm / (2 * optics.FocalLengthMm) * 1000 / pitch;
    TSynthOptions so;
    so.Width = so.Height = size > 0 ? size : 2 * static_cast<int>(std::ceil(1.3 * radius)) + 24;
    so.TruthFitOrder = -1;
    so.ExtraAsRecorded = true;
    so.ExactGeometry = exactGeometry;
    TDoubleImage img = GenerateSynthImage(o, wavefront, so, z < 0 ? ESynthPlane::Intra : ESynthPlane::Extra);
    ToAdu(img, noise, Peak(img), rng);
    TMeasurementPlane p;
    InitMeasurementPlane(p, (z < 0 ? "intra " : "extra ") + FormatFloatC("0.0##", std::fabs(z)));
    p.Enabled = true;
    SetPlanePosition(p, z, TPlanePositionSource::ppsExplicit, 0.0);
    p.Image = std::move(img);
    p.PitchXUm = p.PitchYUm = pitch;
    p.CenterX = p.CenterY = std::numeric_limits<double>::quiet_NaN();
    p.Gain = enteredGain;
    // Read noise is entered only together with a gain; without one the plane carries 0 even when
    // noise was drawn into its image.
    p.ReadNoise = enteredGain > 0 ? noise.ReadNoiseE : 0.0;
    p.Weight = 1.0;
    planes.push_back(std::move(p));
  }
  return planes;
}

TSynthPreparedPair SynthPreparedPair(const TSynthOptics& optics, const TSynthWavefront& wavefront, int size,
                                     const TSynthPlaneNoise& noise) {
  TSynthOptions so;
  so.Width = so.Height = size;
  so.TruthFitOrder = -1;
  so.ExtraAsRecorded = true;
  const TSynthPair pair = GenerateSynthPair(optics, wavefront, so);
  return SynthPreparedPairOf(optics, pair.Intra, pair.Extra, noise);
}

TSynthPreparedPair SynthPreparedPairOf(const TSynthOptics& optics, const TDoubleImage& intra, const TDoubleImage& extra,
                                       const TSynthPlaneNoise& noise) {
  TSynthPreparedPair q;
  const int size = intra.Width();
  std::mt19937_64 rng(noise.Seed);
  // A common peak keeps the brightness ratio of the two sides, so only the brighter frame reaches
  // PeakElectrons.
  const double peak = std::max(Peak(intra), Peak(extra));
  q.RecordedIntra = intra;
  q.RecordedExtra = extra;
  ToAdu(q.RecordedIntra, noise, peak, rng);
  ToAdu(q.RecordedExtra, noise, peak, rng);
  q.Intra = q.RecordedIntra;
  // Turned after the noise is drawn, so Extra holds the very pixel values of RecordedExtra in
  // another order and both roads see the same noise.
  q.Extra = RotateImage180(q.RecordedExtra);
  q.DiscRadiusPx = SynthDiscDiameterPx(optics) / 2;
  const double c = (size - 1) / 2.0;
  // Both frames must be square and as wide as INTRA, with the disc centred between the middle
  // pixels when the side is even. The obstruction is a fraction of the disc radius, which gives
  // the inner radius here.
  q.Mask = BuildPupilMask(size, size, c, c, q.DiscRadiusPx, q.DiscRadiusPx * optics.Obstruction);
  q.Instrument.ApertureMm = optics.ApertureMm;
  q.Instrument.FocalLengthMm = optics.FocalLengthMm;
  q.Instrument.PixelSizeUm = optics.PixelSizeUm;
  q.Instrument.Binning = optics.Binning;
  q.Instrument.WavelengthNm = optics.WavelengthNm;
  q.Instrument.DefocusMm = optics.DefocusMm;
  std::string err;
  if (!BuildPairGeometry(q.Instrument, q.DiscRadiusPx, MaskPixelCount(q.Mask), optics.Obstruction, 1, q.Geometry, err))
    RaiseError(err);
  return q;
}
