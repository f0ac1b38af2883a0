// Synthetic colour INTRA/EXTRA pairs of a telescope with chromatic aberration,
// built on the scalar-diffraction star generator (SynthStar).
//
// The two image planes lie at -HalfSeparationMm (INTRA) and +HalfSeparationMm
// (EXTRA) from the green focus. Each colour channel has its own wavelength, its
// own focus position FocusUm along the axis (positive = towards the EXTRA plane)
// and its own wavefront terms (spherochromatism). A plane that lies inside a
// channel's focus is rendered as an INTRA image, one beyond it as EXTRA as a
// camera records it (point-reflected), so a channel whose focus lies outside the
// bracket is imaged as it really would be. Each channel's images are scaled to
// its peak level, then sky and Gaussian read noise of their own seeds are added.
//
// Usage:
//   TSynthColourSetup s = SynthColourRefractor();   // 80 mm f/7, B +60 um, R -35 um
//   TSynthColourPair p = GenerateSynthColourPair(s);
//   WriteSynthColourFits("intra.fits", p.Intra);     // 3 planes along NAXIS3
//   WriteSynthBayerFits("intra_rggb.fits", SynthBayerMosaic(p.Intra, "RGGB"), "RGGB");
#pragma once

#include <array>
#include <string>
#include <vector>

#include "imaging/FitsSimple.h"
#include "synth/SynthStar.h"

// Channels in the order blue, green, red.
struct TSynthColourChannel {
  double WavelengthNm = 546.1;
  double FocusUm = 0;  // focus position relative to the green focus, + towards EXTRA
  std::vector<TSynthZernikeTerm> Terms;
  double PeakLevel = 20000;
  // Offsets of the disc centres of this channel from the common centres (px);
  // a channel whose offsets differ saw another star or a moved one.
  double IntraOffsetX = 0, IntraOffsetY = 0, ExtraOffsetX = 0, ExtraOffsetY = 0;
};

struct TSynthColourSetup {
  TSynthOptics Optics;  // WavelengthNm and DefocusMm are ignored
  double HalfSeparationMm = 3.0;
  std::array<TSynthColourChannel, 3> Channels;
  TSynthOptions Options;  // size, centres, sky, read noise, seed; EXTRA as recorded
};

struct TSynthColourPair {
  TFitsRGBImage Intra, Extra;
  TSynthColourSetup Setup;
  // Per channel (blue, green, red): the distances of the INTRA and EXTRA planes
  // from that channel's focus, mm (negative = the plane lies beyond the focus),
  // and the geometric disc diameters, px.
  std::array<double, 3> IntraDistanceMm{}, ExtraDistanceMm{};
  std::array<double, 3> IntraDiscPx{}, ExtraDiscPx{};
  std::array<TSynthWavefrontModel, 3> Wavefront;
};

// An 80 mm f/7 refractor on a 2.9 um colour camera: blue focus +60 um, red
// -35 um from green; spherical aberration Z(4,0) +25, +10 and -5 nm in blue,
// green and red (15 nm steps); 288 x 288 px frames, half separation 3 mm.
TSynthColourSetup SynthColourRefractor();

TSynthColourPair GenerateSynthColourPair(const TSynthColourSetup& setup);

// A cube of three planes R, G, B along NAXIS3 (32-bit float samples).
void WriteSynthColourFits(const std::string& path, const TFitsRGBImage& image);
// The colour image sampled through a Bayer filter with the given pattern
// ("RGGB", "BGGR", "GRBG", "GBRG"; the first two letters are row 0).
TDoubleImage SynthBayerMosaic(const TFitsRGBImage& image, const std::string& pattern);
// A single-plane FITS file with the BAYERPAT card (32-bit float samples).
void WriteSynthBayerFits(const std::string& path, const TDoubleImage& mosaic, const std::string& pattern);
