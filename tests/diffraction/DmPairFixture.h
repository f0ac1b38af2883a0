// Registered generator pairs for the diffraction-model tests: raw frames with
// the stars off centre and light noise, EXTRA as a camera records it, turned
// back and registered by the disc centroids (cut on whole pixels), the disc measured as the window
// measures it, the mask, the pair geometry and the truth fitted on the mask.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "roddier/InstrumentGeometry.h"
#include "roddier/RoddierCore.h"
#include "roddier/RoddierDiscMeasure.h"
#include "roddier/RoddierPupilGeometry.h"
#include "roddier/RoddierTypes.h"
#include "synth/SynthStar.h"

enum class TDmScope {
  Newtonian200,         // 200 mm f/5, 25 % obstruction, 2 mm defocus, 3.76 um pixels
  Cassegrain400Binned,  // 400 mm f/10, 33 % obstruction, 6 mm defocus, 3.76 um pixels binned 2 x 2
};

struct TDmPair {
  TSynthOptics Optics;
  TDoubleImage Intra, Extra;  // registered crops
  TByteMask Mask;
  TInstrumentParams Instrument;
  TPairGeometry Geometry;
  // The generator's W over the whole aperture fitted on the mask, order 8. The
  // diffraction model maps the aperture onto the measured disc, so this is what
  // its coefficients estimate.
  std::vector<TSynthZernikeTerm> Truth;
  // W on the mask at the geometric scale of the images (the measured disc lies
  // a Fresnel fringe inside the geometric one): what the SOR solution estimates.
  std::vector<TSynthZernikeTerm> SorTruth;
};

inline TSynthOptics DmScopeOptics(TDmScope scope) {
  TSynthOptics o;
  o.WavelengthNm = 550;
  o.PixelSizeUm = 3.76;
  if (scope == TDmScope::Newtonian200) {
    o.ApertureMm = 200;
    o.FocalLengthMm = 1000;
    o.Obstruction = 0.25;
    o.DefocusMm = 2.0;
  } else {
    o.ApertureMm = 400;
    o.FocalLengthMm = 4000;
    o.Obstruction = 0.33;
    o.DefocusMm = 6.0;
    o.Binning = 2;
  }
  return o;
}

// DefocusMm > 0 replaces the scope's defocus (smaller discs for quick tests).
inline TDmPair MakeDmPair(TDmScope scope, const std::vector<TSynthZernikeTerm>& terms, int frame = 200,
                          std::uint64_t seed = 7, double defocusMm = 0) {
  TDmPair p;
  p.Optics = DmScopeOptics(scope);
  if (defocusMm > 0) p.Optics.DefocusMm = defocusMm;
  TSynthWavefront wf;
  wf.Terms = terms;
  TSynthOptions opt;
  opt.Width = frame;
  opt.Height = frame;
  opt.IntraCentreX = frame / 2.0 - 3.3;
  opt.IntraCentreY = frame / 2.0 + 2.6;
  opt.ExtraCentreX = frame / 2.0 + 4.1;
  opt.ExtraCentreY = frame / 2.0 - 1.7;
  opt.PeakLevel = 20000;
  opt.SkyLevel = 200;
  opt.PhotonNoise = true;
  opt.ReadNoise = 3;
  opt.Seed = seed;
  const TSynthPair pair = GenerateSynthPair(p.Optics, wf, opt);
  const TDoubleImage extra = RotateImage180(pair.Extra);
  TRegistrationOptions reg;
  DefaultRegistrationOptions(reg);
  reg.Obstruction = p.Optics.Obstruction;
  TPupilMappingResult mapped;
  MapPupils(mapped, pair.Intra, extra, reg);
  // As the window gives them to the diffraction model: cut on whole pixels.
  p.Intra = WholePixelIntra(mapped);
  p.Extra = WholePixelExtra(mapped);
  const int size = p.Intra.Width();
  const double centre = (size - 1) / 2.0;
  double di = 0, de = 0;
  const TDiscOptics discOptics{p.Optics.WavelengthNm, p.Optics.FocalLengthMm / p.Optics.ApertureMm,
                               p.Optics.PixelSizeUm * p.Optics.Binning};
  const double radius = MeanDiscDiameter(pair.Intra, extra, di, de, p.Optics.Obstruction, discOptics) / 2;
  p.Mask = BuildPupilMask(size, size, centre, centre, radius, radius * p.Optics.Obstruction);
  p.Instrument.ApertureMm = p.Optics.ApertureMm;
  p.Instrument.FocalLengthMm = p.Optics.FocalLengthMm;
  p.Instrument.PixelSizeUm = p.Optics.PixelSizeUm;
  p.Instrument.Binning = p.Optics.Binning;
  p.Instrument.WavelengthNm = p.Optics.WavelengthNm;
  p.Instrument.DefocusMm = p.Optics.DefocusMm;
  std::string err;
  EXPECT_TRUE(BuildPairGeometry(p.Instrument, radius, MaskPixelCount(p.Mask), p.Optics.Obstruction, 1, p.Geometry, err))
      << err;
  p.Truth = pair.Wavefront.FitOnMask(p.Mask, centre, centre, radius, 8);
  p.SorTruth = pair.Wavefront.FitOnMask(p.Mask, centre, centre, pair.DiscDiameterPx / 2, 8);
  return p;
}

// The options the accuracy tests run: order 8, removal as the sample's set.
inline TAdvancedOptions DmTestOptions() {
  TAdvancedOptions o;
  o.ZernikeOrder = 8;
  o.RemoveTilt = true;
  o.RemoveDefocus = true;
  o.RemoveComa = false;
  o.IncludeDefocus = true;
  o.Optimizer = TAdvancedOptimizer::aoAdaptiveParabolic;
  o.MaxPasses = 12;
  o.InitialStepNm = 8;
  o.MinStepNm = 0.25;
  o.GridProfile = TAdvancedGridProfile::agpFast;
  return o;
}
