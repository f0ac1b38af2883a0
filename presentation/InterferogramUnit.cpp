/*
 * Simulates the fringes of a wavefront map and turns them into a grey picture.
 * SynthesizeInterferogram checks the input, finds the pupil's centre and radius and computes an
 * intensity per sample; GreyImagePicture then maps that image onto a centred square of the wanted
 * size, and the Draw and Render functions hand the result to a control. Calls without a noise
 * source of their own share one generator, so each noisy drawing advances the sequence for the
 * next.
 */
#include "presentation/InterferogramUnit.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "imaging/KelvoErrors.h"
#include "presentation/ImageControl.h"

TInterferogramOptions DefaultInterferogramOptions() { return TInterferogramOptions{}; }

TInterferogramNoise& InterferogramNoise() {
  static TInterferogramNoise noise;
  return noise;
}

void CheckWavefrontAndMask(const TDoubleImage& map, const TByteMask& mask) {
  // Rows of our images always have one length, so only the sizes can differ.
  if (map.Width() < 2 || map.Height() < 2) RaiseError("The wavefront must be at least 2 \u00d7 2 pixels.");
  if (mask.Height() != map.Height()) RaiseError("The mask height does not match the wavefront.");
  if (mask.Width() != map.Width()) RaiseError("The mask width does not match the wavefront.");
  // Samples outside the mask are tested as well, so a NaN there also raises.
  for (double v : map.Flat())
    if (!std::isfinite(v)) RaiseError("The wavefront contains an invalid NaN or Inf value.");
}

void PupilCentreAndRadius(const TByteMask& mask, double& centreX, double& centreY, double& radius) {
  double sx = 0, sy = 0;
  long long n = 0;
  for (int y = 0; y < mask.Height(); ++y)
    for (int x = 0; x < mask.Width(); ++x)
      if (mask[y][x] != 0) {
        sx += x;
        sy += y;
        ++n;
      }
  if (n == 0) RaiseError("The pupil mask is empty.");
  centreX = sx / static_cast<double>(n);
  centreY = sy / static_cast<double>(n);
  // A second pass is needed because distances can only be measured once the mean is known. A mask
  // with a single sample gives radius 0 and raises, which protects callers that divide by the
  // radius.
  double r2 = 0;
  for (int y = 0; y < mask.Height(); ++y)
    for (int x = 0; x < mask.Width(); ++x)
      if (mask[y][x] != 0) {
        const double d = (x - centreX) * (x - centreX) + (y - centreY) * (y - centreY);
        if (d > r2) r2 = d;
      }
  radius = std::sqrt(r2);
  if (!(radius > 0)) RaiseError("The pupil-mask radius cannot be determined.");
}

double SymmetricNoise(double amplitude, TInterferogramNoise& noise) {
  // A zero, negative or NaN amplitude returns before a number is drawn, so noiseless pictures
  // leave the generator's sequence where it was.
  if (!(amplitude > 0)) return 0;
  return (2 * noise.Uniform() - 1) * amplitude;
}

double SymmetricNoise(double amplitude) { return SymmetricNoise(amplitude, InterferogramNoise()); }

void SynthesizeInterferogram(const TDoubleImage& map, const TByteMask& mask, const TInterferogramOptions& options,
                             TDoubleImage& intensity, TInterferogramNoise& noise) {
  // Cleared before the checks, so a raised error leaves the output empty rather than stale. For
  // the same reason intensity must not be the object passed as map.
  intensity.Clear();
  CheckWavefrontAndMask(map, mask);
  if (!(options.WavelengthNm > 0)) RaiseError("The wavelength for interferogram simulation must be greater than zero.");
  double cx, cy, radius;
  PupilCentreAndRadius(mask, cx, cy, radius);

  const double c = std::clamp(options.Contrast, 0.0, 1.0);
  const double b = std::clamp(options.Bias, 0.0, 255.0);
  const double amplitude = std::fabs(options.Noise) * 255;
  const double phase = options.PhaseDeg * M_PI / 180;
  const double angle = options.TiltAngleDeg * M_PI / 180;
  const double pass = options.DoublePass ? 2 : 1;
  const double ca = std::cos(angle);
  const double sa = std::sin(angle);
  const double outside = options.ZeroOutsideMask ? 0 : b;

  TDoubleImage out(map.Width(), map.Height(), 0.0);
  for (int row = 0; row < map.Height(); ++row)
    for (int col = 0; col < map.Width(); ++col) {
      if (mask[row][col] == 0) {
        out[row][col] = outside;
        continue;
      }
      const double x = (col - cx) / radius;
      const double y = (row - cy) / radius;
      // Across the pupil x runs from -1 to 1, so 5 tilt fringes sweep the phase from -5 pi to 5
      // pi, five full periods. The map adds one period per wavelength, or per half wavelength in
      // double pass: 316.4 nm at 632.8 nm.
      const double theta = (x * ca + y * sa) * options.TiltFringes * M_PI +
                           pass * map[row][col] * 2 * M_PI / options.WavelengthNm + phase;
      // With contrast 0.95 and bias 127.5 the noiseless values run from 6.375 to 248.625. Noise is
      // drawn for pupil samples only, row by row, so the mask affects which number each sample
      // gets.
      out[row][col] = (c * std::cos(theta) + 1) * b + SymmetricNoise(amplitude, noise);
    }
  intensity = std::move(out);
}

void SynthesizeInterferogram(const TDoubleImage& map, const TByteMask& mask, const TInterferogramOptions& options,
                             TDoubleImage& intensity) {
  SynthesizeInterferogram(map, mask, options, intensity, InterferogramNoise());
}

std::uint8_t ClampGrey(double value) {
  // NaN has to be caught before the cast, whose result would be undefined. In the default rounding
  // mode 126.5 becomes 126 and 127.5 becomes 128.
  if (std::isnan(value) || value < 0) return 0;
  if (value > 255) return 255;
  return static_cast<std::uint8_t>(std::nearbyint(value));
}

namespace {
// Source index of every picture column (or row) of the centred square; -1
// where the picture has no source.
std::vector<int> SquareSourceIndex(int pictureSize, int offset, int side, int sourceSize) {
  // Maps pixel centres to the nearest source sample without averaging. With 100 source samples on
  // a side of 200, the fourth pixel gives 100 * 3.5 / 200 - 0.5 = 1.25, sample 1; the first gives
  // -0.25, sample 0.
  std::vector<int> idx(pictureSize, -1);
  for (int x = 0; x < pictureSize; ++x) {
    if (x < offset || x > offset + side - 1) continue;
    // Single precision, as the picture has always been mapped.
    const float v =
        static_cast<float>(sourceSize) * (static_cast<float>(x - offset) + 0.5f) / static_cast<float>(side) - 0.5f;
    int s = static_cast<int>(std::nearbyint(v));
    if (s < 0) s = 0;
    if (s > sourceSize - 1) s = sourceSize - 1;
    idx[x] = s;
  }
  return idx;
}
}  // namespace

TRgbRaster GreyImagePicture(const TDoubleImage& intensity, const TByteMask& mask, int width, int height,
                            bool blackOutside) {
  CheckWavefrontAndMask(intensity, mask);
  const int w = width < 1 ? intensity.Width() : width;
  const int h = height < 1 ? intensity.Height() : height;
  const int side = std::min(w, h);
  // Columns and rows are scaled separately, so an image that is not square is stretched to fill
  // the square. In a 300 x 200 picture the side is 200 and columns 50 to 249 have a source.
  const std::vector<int> cols = SquareSourceIndex(w, (w - side) / 2, side, intensity.Width());
  const std::vector<int> rows = SquareSourceIndex(h, (h - side) / 2, side, intensity.Height());
  TRgbRaster out(w, h);
  for (int y = 0; y < h; ++y) {
    const int sy = rows[y];
    for (int x = 0; x < w; ++x) {
      const int sx = cols[x];
      std::uint8_t g = 0;
      // The -1 tests must come first, because sy and sx index the mask and the intensity.
      if (sy >= 0 && sx >= 0 && !(blackOutside && mask[sy][sx] == 0)) g = ClampGrey(intensity[sy][sx]);
      out.SetGrey(x, y, g);
    }
  }
  return out;
}

void DrawGreyImage(const TDoubleImage& intensity, const TByteMask& mask, TImageControl* control, bool blackOutside) {
  if (!control) return;
  TRgbRaster picture = GreyImagePicture(intensity, mask, control->ClientWidth(), control->ClientHeight(), blackOutside);
  control->SetPicture(RgbRasterToImage(std::move(picture)));
}

TRgbRaster InterferogramPicture(const TWavefrontResult& result, int width, int height,
                                const TInterferogramOptions& options, bool useFiltered) {
  const TDoubleImage& map = useFiltered && result.FilteredMap.Width() >= 1 && result.FilteredMap.Height() >= 1
                                ? result.FilteredMap
                                : result.RawMap;
  TDoubleImage intensity;
  SynthesizeInterferogram(map, result.Mask, options, intensity);
  // Passing ZeroOutsideMask on keeps both steps in agreement: when it is false, the surroundings
  // show the bias, 127.5 as grey 128.
  return GreyImagePicture(intensity, result.Mask, width, height, options.ZeroOutsideMask);
}

void RenderInterferogram(const TWavefrontResult& result, TImageControl* control, const TInterferogramOptions& options,
                         bool useFiltered) {
  // Returning first also means that without a control no noise is drawn and no check can raise.
  if (!control) return;
  TRgbRaster picture =
      InterferogramPicture(result, control->ClientWidth(), control->ClientHeight(), options, useFiltered);
  control->SetPicture(RgbRasterToImage(std::move(picture)));
}
