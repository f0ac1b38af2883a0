#include "tests/support/SynthPlanes.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

#include "imaging/DiffractionParallel.h"

TMeasurementPlaneArray GenerateSynthPlanes(const TSynthOptics& optics, const TSynthWavefront& wavefront,
                                           const std::vector<double>& positionsMm,
                                           const TSynthPlaneOptions& options) {
  std::vector<TDoubleImage> images(positionsMm.size());
  ParallelFor(static_cast<int>(positionsMm.size()), [&](int i) {
    TSynthOptics o = optics;
    o.DefocusMm = std::fabs(positionsMm[i]);
    TSynthOptions so;
    so.Width = options.Width;
    so.Height = options.Height;
    so.TruthFitOrder = -1;
    so.FieldPx = options.FieldPx;
    images[i] = GenerateSynthImage(o, wavefront, so, positionsMm[i] < 0 ? ESynthPlane::Intra : ESynthPlane::Extra);
  });
  double peak = 0.0;
  for (const TDoubleImage& img : images)
    for (double v : img.Flat()) peak = std::max(peak, v);
  const double scale = peak > 0.0 ? options.PeakLevel / peak : 1.0;
  TMeasurementPlaneArray planes(positionsMm.size());
  for (std::size_t i = 0; i < positionsMm.size(); ++i) {
    std::mt19937_64 rng(options.Seed * 1000003u + i);
    std::normal_distribution<double> gauss(0.0, 1.0);
    for (double& v : images[i].Flat()) {
      v = v * scale + options.SkyLevel;
      if (options.NoiseSigma > 0.0) v += options.NoiseSigma * gauss(rng);
    }
    TMeasurementPlane& p = planes[i];
    InitMeasurementPlane(p, (positionsMm[i] < 0 ? "intra " : "extra ") + std::to_string(i + 1));
    p.Enabled = true;
    SetPlanePosition(p, positionsMm[i], TPlanePositionSource::ppsExplicit, 0.0);
    p.Image = std::move(images[i]);
    p.PitchXUm = p.PitchYUm = optics.PixelSizeUm * optics.Binning;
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
