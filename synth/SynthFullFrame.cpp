/*
 * Builds star-field frame pairs by superposition: each star is rendered alone on a small tile by
 * GenerateSynthPair, and PasteTile adds it at a whole-pixel offset while the fraction of a pixel
 * goes into the tile's star centre. Sky and noise are added once over the finished sums, so
 * overlapping discs do not gather them twice, and quantization comes last. The truth of each star
 * is recorded in the same pass that renders it. The remaining functions supply default stars and
 * optics, a cached default frame and the text of a set file.
 */
#include "synth/SynthFullFrame.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <sstream>

#include "imaging/TextFormat.h"

namespace {

// Adds instead of overwriting, so overlapping discs sum. Tile pixels outside the frame are
// dropped, which cuts a star at the border and lets the tile origin be negative.
void PasteTile(TDoubleImage& frame, const TDoubleImage& tile, int ox, int oy) {
  for (int y = 0; y < tile.Height(); ++y) {
    const int fy = oy + y;
    if (fy < 0 || fy >= frame.Height()) continue;
    for (int x = 0; x < tile.Width(); ++x) {
      const int fx = ox + x;
      if (fx < 0 || fx >= frame.Width()) continue;
      frame[fy][fx] += tile[y][x];
    }
  }
}

// Signal plus sky is the photon variance in counts, and the read noise adds in quadrature: a bare
// sky of 500 with read noise 8 gets a sigma of sqrt(564), about 23.7. The clamp at zero keeps the
// square root defined. With Noise off only the sky is added and the random generator does not
// advance.
void AddSkyAndNoise(TDoubleImage& frame, const TSynthFullFrameOptions& o, std::mt19937_64& rng) {
  std::normal_distribution<double> unit(0.0, 1.0);
  for (int y = 0; y < frame.Height(); ++y)
    for (int x = 0; x < frame.Width(); ++x) {
      double v = frame[y][x] + o.SkyLevel;
      if (o.Noise) v += unit(rng) * std::sqrt(std::max(v, 0.0) + o.ReadNoise * o.ReadNoise);
      frame[y][x] = v;
    }
}

}  // namespace

std::vector<TSynthFieldStar> DefaultFieldStars() {
  return {{0.02, 0.03},   {0.35, -0.10}, {-0.40, 0.20}, {0.15, 0.50}, {-0.20, -0.55}, {0.70, 0.30},
          {-0.75, -0.20}, {0.60, -0.70}, {-0.60, 0.75}, {0.88, 0.78}, {-0.88, -0.78}, {0.85, -0.05}};
}

TSynthOptics DefaultFullFrameOptics() {
  TSynthOptics o;
  o.ApertureMm = 200;
  o.FocalLengthMm = 1000;
  o.WavelengthNm = 550;
  o.PixelSizeUm = 3.76;
  o.DefocusMm = 1.4;
  return o;
}

// At h = (0.6, 0.8), where |h| = 1, the default amplitudes give astigmatism -14 and 48 nm
// (magnitude 50) and coma 21 and 28 nm (magnitude 35).
std::vector<TSynthZernikeTerm> SynthFieldTerms(const TSynthFullFrameOptions& o, double hx, double hy) {
  return {{2, 2, o.AstigmatismNm * (hx * hx - hy * hy)},
          {2, -2, o.AstigmatismNm * 2 * hx * hy},
          {3, 1, o.ComaNm * hx},
          {3, -1, o.ComaNm * hy},
          {4, 0, o.SphericalNm}};
}

TSynthFullFrame GenerateSynthFullFrame(const TSynthFullFrameOptions& options) {
  TSynthFullFrame out;
  out.Options = options;
  out.Optics = options.Optics;
  const std::vector<TSynthFieldStar> stars = options.Stars.empty() ? DefaultFieldStars() : options.Stars;
  const int ew = options.ExtraWidth > 0 ? options.ExtraWidth : options.Width;
  const int eh = options.ExtraHeight > 0 ? options.ExtraHeight : options.Height;
  out.Intra = TDoubleImage(options.Width, options.Height, 0.0);
  out.Extra = TDoubleImage(ew, eh, 0.0);
  // The frame centre and the half diagonal, the unit of the field vector.
  const double cx = (options.Width - 1) / 2.0;
  const double cy = (options.Height - 1) / 2.0;
  const double halfDiagonal = std::sqrt(cx * cx + cy * cy);
  const double disc = SynthDiscDiameterPx(options.Optics);
  // The half tile must exceed the disc radius with room for diffraction and aberration. A disc of
  // 74.5 px gives 2 * 60 + 24 = 144, so 72 px on each side of a radius of 37. The result is always
  // even, so tile / 2 below loses nothing.
  const int tile = 2 * static_cast<int>(std::ceil(0.8 * disc)) + 24;
  for (std::size_t i = 0; i < stars.size(); ++i) {
    const TSynthFieldStar& s = stars[i];
    TSynthFieldStarTruth t;
    t.IntraX = cx + s.PlaceX * cx;
    t.IntraY = cy + s.PlaceY * cy;
    // Places scale with each half side, but the field vector has one unit for both axes. On 2048 x
    // 1536, PlaceX 0.88 lies 900.7 px from the centre, and 900.7 / 1279.3 gives FieldX 0.704.
    t.FieldX = (t.IntraX - cx) / halfDiagonal;
    t.FieldY = (t.IntraY - cy) / halfDiagonal;
    t.FieldRadius = std::hypot(t.FieldX, t.FieldY);
    // The shift applies to pixel coordinates counted from the frame's first pixel, so an EXTRA
    // frame of another size does not recentre the stars.
    t.ExtraX = t.IntraX + options.ShiftX;
    t.ExtraY = t.IntraY + options.ShiftY;
    t.DiscRadiusPx = disc / 2;
    t.Terms = SynthFieldTerms(options, t.FieldX, t.FieldY);
    // Flooring puts the tile origin on a whole pixel, so pasting needs no resampling. With a tile
    // of 144, IntraX 1924.18 gives ix 1852 and a centre of 72.18 within the tile.
    const int ix = static_cast<int>(std::floor(t.IntraX)) - tile / 2;
    const int iy = static_cast<int>(std::floor(t.IntraY)) - tile / 2;
    const int ex = static_cast<int>(std::floor(t.ExtraX)) - tile / 2;
    const int ey = static_cast<int>(std::floor(t.ExtraY)) - tile / 2;
    TSynthOptions opt;
    opt.Width = opt.Height = tile;
    opt.IntraCentreX = t.IntraX - ix;
    opt.IntraCentreY = t.IntraY - iy;
    opt.ExtraCentreX = t.ExtraX - ex;
    opt.ExtraCentreY = t.ExtraY - ey;
    opt.ExtraAsRecorded = true;
    // GenerateSynthPair scales both tiles by one factor that brings the brighter peak to this
    // level, so the star's flux ratio between INTRA and EXTRA survives.
    opt.PeakLevel = options.PeakLevel * s.Brightness;
    opt.Seed = options.Seed + i;
    TSynthWavefront wf;
    wf.Terms = t.Terms;
    const TSynthPair pair = GenerateSynthPair(options.Optics, wf, opt);
    t.Wavefront = pair.Wavefront;
    PasteTile(out.Intra, pair.Intra, ix, iy);
    PasteTile(out.Extra, pair.Extra, ex, ey);
    out.Stars.push_back(std::move(t));
  }
  // One generator runs through INTRA and then EXTRA, so their noise differs, and swapping the
  // calls or resizing INTRA changes the noise of EXTRA for the same seed.
  std::mt19937_64 rng(options.Seed);
  AddSkyAndNoise(out.Intra, options, rng);
  AddSkyAndNoise(out.Extra, options, rng);
  out.Intra = QuantizeSynthTo16Bit(out.Intra);
  out.Extra = QuantizeSynthTo16Bit(out.Extra);
  return out;
}

const TSynthFullFrame& DefaultSynthFullFrame() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. The language makes concurrent first calls wait for the one construction.
  static const TSynthFullFrame frame = [] {
    TSynthFullFrameOptions o;
    o.Optics = DefaultFullFrameOptics();
    return GenerateSynthFullFrame(o);
  }();
  return frame;
}

std::string SynthSetFileText(const TSynthOptics& o, const std::string& intra, const std::string& extra,
                             const std::string& method, const std::string& fullFrameLines) {
  std::ostringstream s;
  s << "[Set]\r\nFormat=SkelvaneSet\r\nVersion=1\r\nMethod=" << method << "\r\n\r\n";
  s << "[Instrument]\r\nApertureMm=" << FloatToStrC(o.ApertureMm)
    << "\r\nFocalLengthMm=" << FloatToStrC(o.FocalLengthMm) << "\r\nPixelSizeUm=" << FloatToStrC(o.PixelSizeUm)
    << "\r\nWavelengthNm=" << FloatToStrC(o.WavelengthNm)
    << "\r\nObstructionPct=0\r\nBinning=1\r\nDefocusMm=" << FloatToStrC(o.DefocusMm) << "\r\nDiscDiameterPx=0\r\n\r\n";
  s << "[Registration]\r\nEnabled=1\r\nMethod=0\r\nRotateExtra180=1\r\nPhotometricCalibration=0\r\n\r\n";
  s << "[Solver]\r\nMode=0\r\nSorEdge=2\r\nZernikeOrder=8\r\nSORIterations=2500\r\n\r\n";
  s << "[Display]\r\nKeepTilt=0\r\nKeepDefocus=0\r\nKeepComa=1\r\nKeepAstigmatism=1\r\nKeepSpherical=1\r\nMapKind="
       "2\r\n\r\n";
  // The added line end closes the last line if the caller left it open, and otherwise makes a
  // blank line before the next section.
  if (!fullFrameLines.empty()) s << "[FullFrame]\r\n" << fullFrameLines << "\r\n";
  s << "[Images]\r\nCount=2\r\n\r\n[Image1]\r\nFile=" << intra << "\r\nSide=intra\r\n\r\n[Image2]\r\nFile=" << extra
    << "\r\nSide=extra\r\n";
  return s.str();
}
