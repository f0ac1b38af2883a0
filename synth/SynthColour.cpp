// Synthetic colour pairs with chromatic aberration (see SynthColour.h).
#include "synth/SynthColour.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>

#include "synth/FitsTestWriter.h"

TSynthColourSetup SynthColourRefractor() {
  TSynthColourSetup s;
  s.Optics.ApertureMm = 80;
  s.Optics.FocalLengthMm = 560;
  s.Optics.Obstruction = 0;
  s.Optics.PixelSizeUm = 2.9;
  s.Optics.Binning = 1;
  s.HalfSeparationMm = 3.0;
  // The braces hold wavelength in nm, focus in um, the Zernike terms as n, m and nm, and the peak
  // level. The centre offsets are left out and stay 0, so the three colours are concentric.
  s.Channels[0] = {486.1, +60.0, {{4, 0, 25.0}}, 14000};
  s.Channels[1] = {546.1, 0.0, {{4, 0, 10.0}}, 24000};
  s.Channels[2] = {656.3, -35.0, {{4, 0, -5.0}}, 18000};
  s.Options.Width = s.Options.Height = 288;
  s.Options.SkyLevel = 200;
  s.Options.ReadNoise = 12;
  s.Options.Seed = 7;
  s.Options.BandwidthNm = 60;
  s.Options.BandSamples = 7;
  s.Options.SeeingFwhmArcsec = 2.0;
  s.Options.TruthFitOrder = 8;
  return s;
}

namespace {

// Gaussian seeing blur of standard deviation sigma px (separable, edges clamped).
void BlurGaussian(TDoubleImage& img, double sigma) {
  // Written as a negation so that a NaN sigma also returns with the image unchanged.
  if (!(sigma > 0)) return;
  // The kernel is cut at 4 sigma: sigma 1.5 gives r = 6 and 13 weights. Dividing by their sum
  // makes up for the cut tails, so a uniform image keeps its level.
  const int r = static_cast<int>(std::ceil(4 * sigma));
  std::vector<double> k(2 * r + 1);
  double sum = 0;
  for (int i = -r; i <= r; ++i) sum += k[i + r] = std::exp(-0.5 * i * i / (sigma * sigma));
  for (double& v : k) v /= sum;
  const int w = img.Width(), h = img.Height();
  TDoubleImage tmp(w, h);
  // Rows are blurred into tmp and columns from tmp back into img. Working in place would feed
  // already blurred pixels into their neighbours.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      double a = 0;
      for (int i = -r; i <= r; ++i) a += k[i + r] * img[y][std::clamp(x + i, 0, w - 1)];
      tmp[y][x] = a;
    }
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      double a = 0;
      for (int i = -r; i <= r; ++i) a += k[i + r] * tmp[std::clamp(y + i, 0, h - 1)][x];
      img[y][x] = a;
    }
}

// One plane of one channel: the unit-flux image of a plane at signed distance
// z (mm, + beyond the focus) from the channel's focus.
TDoubleImage RenderChannelPlane(const TSynthColourSetup& s, const TSynthColourChannel& c, double zMm, double cx,
                                double cy) {
  // DefocusMm takes only the magnitude; the sign of zMm is carried by the choice of Intra or Extra
  // in the generator call.
  TSynthOptics o = s.Optics;
  o.WavelengthNm = c.WavelengthNm;
  o.DefocusMm = std::fabs(zMm);
  // Sky, noise and level are switched off in this copy because the caller scales both planes
  // together first and adds sky and noise afterwards. Seeing is switched off because the blur is
  // applied below. Leaving them on would apply them twice.
  TSynthOptions opt = s.Options;
  opt.ExtraDefocusMm = 0;
  opt.ExtraAsRecorded = true;
  opt.SkyLevel = 0;
  opt.ReadNoise = 0;
  opt.PhotonNoise = false;
  opt.PeakLevel = 0;
  opt.TotalFlux = 0;
  opt.SeeingFwhmArcsec = 0;
  // Only one plane is rendered per call, so both centres get the same point and the choice of
  // plane does not matter.
  opt.IntraCentreX = opt.ExtraCentreX = cx;
  opt.IntraCentreY = opt.ExtraCentreY = cy;
  TSynthWavefront wf;
  wf.Terms = c.Terms;
  TDoubleImage img = GenerateSynthImage(o, wf, opt, zMm < 0 ? ESynthPlane::Intra : ESynthPlane::Extra);
  if (s.Options.SeeingFwhmArcsec > 0) {
    // Pixel size over focal length is an angle in radians, turned into arcseconds. An effective
    // pixel of 2.9 um at 560 mm gives about 1.068 arcsec per px, so a FWHM of 2 arcsec is 1.87 px,
    // or a sigma of about 0.80 px.
    const double arcsecPerPx = 206264.80624709636 * SynthEffectivePixelUm(o) * 1e-3 / o.FocalLengthMm;
    BlurGaussian(img, s.Options.SeeingFwhmArcsec / arcsecPerPx / (2 * std::sqrt(2 * std::log(2.0))));
  }
  return img;
}

// The generator is created anew from the seed on each call, so the same seed and image size repeat
// the same noise. Values are not clamped and may fall below 0.
void AddSkyAndNoise(TDoubleImage& img, double sky, double readNoise, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> gauss(0.0, 1.0);
  for (double& v : img.Flat()) v += sky + (readNoise > 0 ? readNoise * gauss(rng) : 0.0);
}

}  // namespace

// Each channel is rendered on its own at both planes, scaled, given noise and moved into its
// colour plane. Channels run blue, green, red, and the pointer arrays map that order to the
// members of the RGB images.
TSynthColourPair GenerateSynthColourPair(const TSynthColourSetup& setup) {
  TSynthColourPair p;
  p.Setup = setup;
  const TSynthOptions& opt = setup.Options;
  // A NaN centre stands for the middle of the frame: a width of 288 gives 143.5, between the two
  // central pixels.
  const double cx0 = std::isnan(opt.IntraCentreX) ? (opt.Width - 1) / 2.0 : opt.IntraCentreX;
  const double cy0 = std::isnan(opt.IntraCentreY) ? (opt.Height - 1) / 2.0 : opt.IntraCentreY;
  const double ex0 = std::isnan(opt.ExtraCentreX) ? (opt.Width - 1) / 2.0 : opt.ExtraCentreX;
  const double ey0 = std::isnan(opt.ExtraCentreY) ? (opt.Height - 1) / 2.0 : opt.ExtraCentreY;
  // The geometric disc is the defocus divided by the f-number, so one pixel of diameter costs
  // f-number times pixel size. At f/7 and 2.9 um that is 0.0203 mm, and 3 mm of defocus gives a
  // disc of about 148 px.
  const double perPx = SynthFNumber(setup.Optics) * SynthEffectivePixelUm(setup.Optics) / 1000;  // mm per px of D
  TDoubleImage* intraPlanes[3] = {&p.Intra.B, &p.Intra.G, &p.Intra.R};
  TDoubleImage* extraPlanes[3] = {&p.Extra.B, &p.Extra.G, &p.Extra.R};
  for (int k = 0; k < 3; ++k) {
    const TSynthColourChannel& c = setup.Channels[k];
    // A blue focus of +60 um becomes 0.06 mm; with a half separation of 3 mm, zi is -3.06 and ze
    // is 2.94, which gives discs of about 151 and 145 px at f/7 and 2.9 um.
    const double f = c.FocusUm / 1000;
    // Plane positions -d and +d; signed distance from this channel's focus.
    const double zi = -setup.HalfSeparationMm - f, ze = setup.HalfSeparationMm - f;
    if (zi == 0 || ze == 0) throw std::invalid_argument("A colour plane lies exactly in a channel's focus.");
    // The sign is turned so that both distances are positive while the focus lies between the
    // planes. A focus at +4 mm with planes at 3 mm gives 7 and -1, and both planes are then
    // rendered as Intra.
    p.IntraDistanceMm[k] = -zi;
    p.ExtraDistanceMm[k] = ze;
    p.IntraDiscPx[k] = std::fabs(zi) / perPx;
    p.ExtraDiscPx[k] = std::fabs(ze) / perPx;
    TDoubleImage in = RenderChannelPlane(setup, c, zi, cx0 + c.IntraOffsetX, cy0 + c.IntraOffsetY);
    TDoubleImage ex = RenderChannelPlane(setup, c, ze, ex0 + c.ExtraOffsetX, ey0 + c.ExtraOffsetY);
    // One factor serves both planes, so the brighter one reaches PeakLevel and their brightness
    // ratio survives. A separate factor for each would hide the difference in disc size. The peak
    // is taken after the seeing blur and before sky is added.
    double peak = 0;
    for (double v : in.Flat()) peak = std::max(peak, v);
    for (double v : ex.Flat()) peak = std::max(peak, v);
    const double scale = peak > 0 ? c.PeakLevel / peak : 1;
    for (double& v : in.Flat()) v *= scale;
    for (double& v : ex.Flat()) v *= scale;
    // The six images use Seed * 16 + 1 to + 6, so seed 7 takes 113 to 118 and seed 8 starts at
    // 129; neighbouring seeds share no noise stream.
    AddSkyAndNoise(in, opt.SkyLevel, opt.ReadNoise, opt.Seed * 16 + 2 * k + 1);
    AddSkyAndNoise(ex, opt.SkyLevel, opt.ReadNoise, opt.Seed * 16 + 2 * k + 2);
    *intraPlanes[k] = std::move(in);
    *extraPlanes[k] = std::move(ex);
    TSynthWavefront wf;
    wf.Terms = c.Terms;
    p.Wavefront[k] = TSynthWavefrontModel(wf, setup.Optics.Obstruction);
  }
  return p;
}

namespace {

std::vector<double> PlaneValues(const TDoubleImage& img) { return {img.Flat().begin(), img.Flat().end()}; }

}  // namespace

// The planes are joined in the order R, G, B. Width and height come from R alone, so G and B must
// have the same size for the data to match the header.
void WriteSynthColourFits(const std::string& path, const TFitsRGBImage& image) {
  std::vector<double> stored = PlaneValues(image.R);
  for (const TDoubleImage* p : {&image.G, &image.B}) {
    const std::vector<double> v = PlaneValues(*p);
    stored.insert(stored.end(), v.begin(), v.end());
  }
  TFitsTestImage f = FitsTestImage(-32, image.R.Width(), image.R.Height(), stored, 3);
  WriteFitsTestFile(path, f);
}

TDoubleImage SynthBayerMosaic(const TFitsRGBImage& image, const std::string& pattern) {
  if (pattern.size() != 4) throw std::invalid_argument("Bayer pattern of four letters expected.");
  const int w = image.R.Width(), h = image.R.Height();
  TDoubleImage m(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // The pattern repeats every 2 x 2 pixels: x = 2, y = 1 gives index 2, the first letter of
      // the second row. A letter other than R or G takes the blue plane, so a misspelt pattern
      // raises no error.
      const char c = pattern[static_cast<std::size_t>(2 * (y % 2) + x % 2)];
      const TDoubleImage& src = c == 'R' ? image.R : (c == 'G' ? image.G : image.B);
      m[y][x] = src[y][x];
    }
  return m;
}

// The pattern is written as given and not checked against the mosaic, so it must be the one
// SynthBayerMosaic was called with.
void WriteSynthBayerFits(const std::string& path, const TDoubleImage& mosaic, const std::string& pattern) {
  TFitsTestImage f = FitsTestImage(-32, mosaic.Width(), mosaic.Height(), PlaneValues(mosaic));
  f.ExtraCards.push_back(FitsStringCard("BAYERPAT", pattern));
  WriteFitsTestFile(path, f);
}
