/*
 * Computes the brightness pattern of a Ronchi test from a wavefront map in nanometres.
 * SimulateRonchigram finds the pupil circle from the mask and passes it to ComputeRonchigramImage,
 * which checks the settings, differentiates the map once with MapSlopes and then takes each pupil
 * pixel from slope to grating position to transmission. A refused input gives false, a sentence in
 * message and an empty image. Nothing is kept between calls.
 */
#include "presentation/RonchigramUnit.h"

#include <algorithm>
#include <cmath>

TRonchiOptics DefaultRonchiOptics() { return TRonchiOptics{}; }
TRonchiGrating DefaultRonchiGrating() { return TRonchiGrating{}; }

// Any mode other than 1 counts as a single pass.
double RonchiPassFactor(const TRonchiOptics& optics) { return optics.PassMode == 1 ? 2.0 : 1.0; }

std::string CheckRonchiInput(const TRonchiOptics& optics, const TRonchiGrating& grating) {
  // Written so that a NaN passes each comparison.
  if (optics.ApertureMm <= 0) return "Aperture must be greater than zero.";
  if (optics.FocalLengthMm <= 0) return "Focal length must be greater than zero.";
  if (optics.Obstruction < 0 || optics.Obstruction > 0.95) return "Obstruction must be between 0 and 0.95.";
  if (grating.LinesPerMm <= 0) return "Grating density must be greater than zero.";
  // Keeps f + z in GratingCoordinate positive, so the slope term cannot vanish or change sign.
  if (std::fabs(grating.DistanceMm) >= optics.FocalLengthMm)
    return "Grating distance from focus must be smaller than the focal length.";
  return std::string();
}

bool MaskExtent(const TByteMask& mask, double& cx, double& cy, double& radius) {
  int minX = mask.Width(), maxX = -1, minY = mask.Height(), maxY = -1;
  for (int y = 0; y < mask.Height(); ++y) {
    const std::uint8_t* row = mask[y];
    for (int x = 0; x < mask.Width(); ++x)
      if (row[x]) {
        minX = std::min(minX, x);
        maxX = std::max(maxX, x);
        minY = std::min(minY, y);
        maxY = std::max(maxY, y);
      }
  }
  // maxX still at -1 means that no pixel was set; the minima then hold the mask's size and must
  // not be used.
  if (maxX < 0) {
    cx = cy = radius = 0;
    return false;
  }
  cx = (minX + maxX) / 2.0;
  cy = (minY + maxY) / 2.0;
  // The longer side of the bounding box sets the radius, and the 0.5 adds the outer halves of the
  // edge pixels: columns 10 to 20 are 11 pixels wide and give centre 15 and radius 5.5.
  radius = std::max(maxY - minY, maxX - minX) / 2.0 + 0.5;
  return true;
}

void MapSlopes(const TDoubleImage& map, const TByteMask& mask, TDoubleImage& slopeX, TDoubleImage& slopeY) {
  const int w = map.Width(), h = map.Height();
  slopeX.Assign(w, h, 0.0);
  slopeY.Assign(w, h, 0.0);
  auto inside = [&](int x, int y) {
    return x >= 0 && y >= 0 && x < w && y < h && y < mask.Height() && x < mask.Width() && mask[y][x] != 0;
  };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      if (!inside(x, y)) continue;
      // Only neighbours inside the mask are read, so values beyond the pupil edge never leak into
      // a slope. A pixel with no neighbour along an axis keeps slope 0 there.
      const bool l = inside(x - 1, y), r = inside(x + 1, y);
      if (l && r)
        slopeX[y][x] = (map[y][x + 1] - map[y][x - 1]) / 2;
      else if (r)
        slopeX[y][x] = map[y][x + 1] - map[y][x];
      else if (l)
        slopeX[y][x] = map[y][x] - map[y][x - 1];
      const bool u = inside(x, y - 1), d = inside(x, y + 1);
      if (u && d)
        slopeY[y][x] = (map[y + 1][x] - map[y - 1][x]) / 2;
      else if (d)
        slopeY[y][x] = map[y + 1][x] - map[y][x];
      else if (u)
        slopeY[y][x] = map[y][x] - map[y - 1][x];
    }
}

double GratingCoordinate(const TRonchiOptics& optics, const TRonchiGrating& grating, double xMm, double yMm,
                         double slopeX, double slopeY) {
  const double f = optics.FocalLengthMm;
  const double z = grating.DistanceMm;
  const double p = RonchiPassFactor(optics);
  const double theta = grating.AngleDeg * M_PI / 180;
  // Where the ray of a perfect pupil meets the plane at z, plus the transverse
  // ray error of the slope over the distance from the pupil.
  const double u = -(z / f) * xMm - (f + z) * p * slopeX;
  const double v = -(z / f) * yMm - (f + z) * p * slopeY;
  return u * std::cos(theta) + v * std::sin(theta) - grating.OffsetMm;
}

double GratingTransmission(double phase, int profile, double edgeBlur) {
  if (profile == 1) return 0.5 + 0.5 * std::cos(2 * M_PI * phase);
  if (edgeBlur <= 0.002) {
    // Subtracting the floor also wraps negative phases: -0.1 becomes 0.9, which is bright. Phase 0
    // is the middle of a bright band, as in the cosine profile.
    const double f = phase - std::floor(phase);
    return (f >= 0.25 && f < 0.75) ? 0.0 : 1.0;
  }
  // Square wave with Gaussian edges: its odd harmonics, each damped.
  double sum = 0;
  // The damping falls with the square of n, so the loop usually ends early: a blur of 0.08 stops
  // at n = 13, after six terms.
  for (int n = 1; n <= 401; n += 2) {
    const double a = M_PI * n * edgeBlur;
    const double d = std::exp(-2 * a * a);
    if (d < 1e-7) break;
    const double term = std::cos(2 * M_PI * n * phase) * d / n;
    // The signs alternate +, -, + for n = 1, 3, 5, which centres the bright band on phase 0.
    if (((n - 1) / 2) % 2 == 0)
      sum += term;
    else
      sum -= term;
  }
  return std::clamp(0.5 + (2 / M_PI) * sum, 0.0, 1.0);
}

bool ComputeRonchigramImage(const TRonchiOptics& optics, const TRonchiGrating& grating, const TDoubleImage& map,
                            const TByteMask& mask, double cx, double cy, double radiusPx, double background,
                            double gain, TDoubleImage& image, std::string& message) {
  image.Clear();
  message = CheckRonchiInput(optics, grating);
  // The negated comparison refuses a NaN radius too. The mask may differ from the map in width but
  // not in height.
  if (message.empty() && (map.Width() < 1 || map.Height() < 1 || mask.Height() != map.Height() || !(radiusPx > 0)))
    message = "Invalid wavefront map for the Ronchigram.";
  if (!message.empty()) return false;
  TDoubleImage sx, sy;
  MapSlopes(map, mask, sx, sy);
  const double m = radiusPx / (optics.ApertureMm * 0.5);  // pixels per mm
  image.Assign(map.Width(), map.Height(), background);
  for (int i = 0; i < map.Height(); ++i)
    for (int j = 0; j < map.Width() && j < mask.Width(); ++j) {
      if (!mask[i][j]) continue;
      const double x = (j - cx) / m, y = (i - cy) / m;
      // Nanometres per sample times samples per mm times 1e-6 gives mm per mm. At 1 pixel per mm,
      // 5 nm per sample is 5e-6, a shift of about 0.005 mm at f = 1000 in single pass.
      const double gx = sx[i][j] * m * 1e-6, gy = sy[i][j] * m * 1e-6;
      const double t = GratingTransmission(GratingCoordinate(optics, grating, x, y, gx, gy) * grating.LinesPerMm,
                                           grating.Profile, grating.EdgeBlur);
      // Pupil pixels run from background to background + gain; pixels outside the mask keep the
      // plain background.
      image[i][j] = t * gain + background;
    }
  return true;
}

bool SimulateRonchigram(const TRonchiOptics& optics, const TRonchiGrating& grating, const TDoubleImage& map,
                        const TByteMask& mask, TDoubleImage& image, std::string& message) {
  image.Clear();
  message.clear();
  double cx = 0, cy = 0, r = 0;
  // The heights are compared first; a mismatch is reported with the same sentence as a mask
  // without set pixels.
  if (mask.Height() != map.Height() || !MaskExtent(mask, cx, cy, r)) {
    message = "The pupil mask is empty.";
    return false;
  }
  return ComputeRonchigramImage(optics, grating, map, mask, cx, cy, r, 0, 1, image, message);
}
