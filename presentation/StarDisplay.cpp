/*
 * Turns a wavefront result into a smooth round picture for a control. RenderStarDisplay asks
 * StarDisplayPicture for the raster, which measures the pupil radius on the original mask,
 * resamples maps and mask onto a square grid, has the map or interferogram drawn at four times the
 * size and averages it down. The two Show functions differ only in the mode and options they pass
 * on. The resampling functions write their output last, so it may be the same object as the input.
 */
#include "presentation/StarDisplay.h"

#include <algorithm>
#include <cmath>

#include "imaging/KelvoErrors.h"
#include "imaging/WorkerPool.h"
#include "presentation/ImageControl.h"

double MaskRadiusPx(const TWavefrontResult& result) {
  const double cx = (result.RawMap.Width() - 1) / 2.0;
  const double cy = (result.RawMap.Height() - 1) / 2.0;
  double r2 = -1;
  const TByteMask& mask = result.Mask;
  for (int y = 0; y < mask.Height(); ++y)
    for (int x = 0; x < mask.Width(); ++x)
      if (mask[y][x] != 0) r2 = std::max(r2, (x - cx) * (x - cx) + (y - cy) * (y - cy));
  return r2 < 0 ? 0 : std::sqrt(r2);
}

void ResampleResultPlain(TWavefrontResult& resampled, const TWavefrontResult& result, int n) {
  TWavefrontResult copy = result;
  int side = n;
  // Without a usable n the side is the first non-zero width among raw map, filtered map and mask;
  // if that is still below 2, it is 256.
  if (side <= 1) {
    side = result.RawMap.Width();
    if (side == 0) side = result.FilteredMap.Width();
    if (side == 0) side = result.Mask.Width();
    if (side < 2) side = 256;
  }
  if (!result.Source.Empty()) ResampleImageSquare(copy.Source, result.Source, side, 0);
  ResampleImageSquare(copy.RawMap, result.RawMap, side, 0);
  ResampleImageSquare(copy.FilteredMap, result.FilteredMap, side, 0);
  if (result.Mask.Empty())
    copy.Mask.Clear();
  else
    ResampleMaskSquare(copy.Mask, result.Mask, side, 0);
  resampled = std::move(copy);
}

void ResampleStarResult(TWavefrontResult& resampled, const TWavefrontResult& result, int n, double pupilRadiusPx,
                        double obstruction) {
  const int w = result.RawMap.Width();
  const int h = result.RawMap.Height();
  if (w < 2 || h < 2 || result.Mask.Height() == 0) {
    ResampleResultPlain(resampled, result, n);
    return;
  }
  // A side of 1 would make the scale s zero, and the pupil coordinates divide by it.
  if (n < 2) n = 2;
  // The copy carries over the fields not resampled here. The maps start at 0 and stay so outside
  // the new pupil, while Source becomes a blank image of the new size.
  TWavefrontResult copy = result;
  copy.RawMap.Assign(n, n, 0.0);
  copy.FilteredMap.Assign(n, n, 0.0);
  copy.Source.Assign(n, n, 0.0);
  copy.Mask.Assign(n, n, 0);

  const double cx = (w - 1) / 2.0;
  const double cy = (h - 1) / 2.0;
  // A radius of 2 pixels or less, or NaN, is replaced by 28 % of the map's shorter side.
  const double R = pupilRadiusPx > 2 ? pupilRadiusPx : 0.28 * std::min(w, h);
  const double obs = std::isnan(obstruction) ? 0 : std::clamp(obstruction, 0.0, 1.0);
  const double c = (n - 1) / 2.0;
  // The pupil radius in grid steps. For n = 512, c is 255.5 and s is 214.62, so the pupil spans
  // columns 41 to 470 and leaves a margin on both sides.
  const double s = 0.42 * (n - 1);
  const bool haveFiltered = !result.FilteredMap.Empty();
  // The positions asked for lie within R of the centre.
  auto bound = [](double v) { return static_cast<int>(std::clamp(v, -1e8, 1e8)); };
  const int bx0 = bound(std::floor(cx - R) - 1), bx1 = bound(std::ceil(cx + R) + 1);
  const int by0 = bound(std::floor(cy - R) - 1), by1 = bound(std::ceil(cy + R) + 1);
  const TMaskedSampler raw(result.RawMap, result.Mask, bx0, by0, bx1, by1);
  const TMaskedSampler filtered(result.FilteredMap, result.Mask, bx0, by0, bx1, by1);
  // Rows are independent: the worker pool shares them out.
  ParallelFor(n, [&](int i) {
    // Pupil coordinates run from -1 to 1, whatever the size of the grid or the map. Each call
    // writes row i alone, so the rows need no locking.
    const double ny = (i - c) / s;
    for (int j = 0; j < n; ++j) {
      const double nx = (j - c) / s;
      const double r2 = nx * nx + ny * ny;
      // Keeps the ring between the obstruction ratio and 1, both edges included. An obstruction of
      // 0 removes nothing.
      if (r2 > 1 || obs * obs > r2) continue;
      copy.Mask[i][j] = 1;
      // The same unit coordinate is scaled by R on the measured map: with cx = 150 and R = 100, nx
      // = 0.5 reads column 200.
      const double sx = cx + nx * R;
      const double sy = cy + ny * R;
      copy.RawMap[i][j] = raw.Sample(sx, sy);
      copy.FilteredMap[i][j] = haveFiltered ? filtered.Sample(sx, sy) : 0;
    }
  });
  resampled = std::move(copy);
}

TRgbRaster ReduceSupersampled(const TRgbRaster& source, int width, int height) {
  const int W = width < 1 ? 1 : width;
  const int H = height < 1 ? 1 : height;
  // Each output pixel must cover a whole number of source pixels in both directions, or the blocks
  // would not tile the source.
  if (source.Width() % W != 0 || source.Height() % H != 0)
    RaiseError("Star display: non-integral supersampling ratio.");
  const int fx = source.Width() / W;
  const int fy = source.Height() / H;
  // Pixels per block. The 32-bit sums hold blocks of up to 16843009 pixels at full brightness.
  const unsigned a = static_cast<unsigned>(fx) * static_cast<unsigned>(fy);
  TRgbRaster out(W, H);
  std::vector<unsigned> sums(static_cast<std::size_t>(W) * 3);
  for (int y = 0; y < H; ++y) {
    std::fill(sums.begin(), sums.end(), 0u);
    for (int dy = 0; dy < fy; ++dy) {
      const std::uint8_t* row = source.Row(y * fy + dy);
      for (int x = 0; x < W; ++x) {
        const std::uint8_t* p = row + static_cast<std::size_t>(3) * x * fx;
        unsigned* s = &sums[static_cast<std::size_t>(3) * x];
        for (int dx = 0; dx < fx; ++dx, p += 3) {
          s[0] += p[0];
          s[1] += p[1];
          s[2] += p[2];
        }
      }
    }
    std::uint8_t* d = out.Row(y);
    for (int i = 0; i < 3 * W; ++i) {
      // Averages on a 16-bit scale with rounding, then keeps the high byte. In a 4 x 4 block with
      // eight pixels at 255 and eight at 0, the sum is 2040, v is 32768 and the result 128;
      // sixteen at 255 give exactly 255.
      const unsigned long long v = (static_cast<unsigned long long>(sums[i]) * 257 + a / 2) / a;
      d[i] = static_cast<std::uint8_t>(v >> 8);
    }
  }
  return out;
}

void ReduceSupersampled(const QImage& source, TImageControl* control) {
  if (!control || source.isNull() || source.width() == 0 || source.height() == 0) return;
  TRgbRaster reduced = ReduceSupersampled(RawImageToRgbRaster(source), control->ClientWidth(), control->ClientHeight());
  control->SetAutoSize(false);
  control->SetStretch(false);
  control->SetPicture(RgbRasterToImage(std::move(reduced)));
}

// A 100 x 80 control gets the minimum of 512, a 300 x 200 one gets 1200.
int StarDisplayGridSize(int width, int height) {
  const int W = width < 1 ? 1 : width;
  const int H = height < 1 ? 1 : height;
  return std::max(4 * std::max(W, H), 512);
}

std::optional<TRgbRaster> StarDisplayPicture(const TWavefrontResult& result, int width, int height, bool useFiltered,
                                             double obstruction, bool interferogramMode,
                                             const TInterferogramOptions& options, const QFont& font) {
  if (result.RawMap.Width() <= 1 || result.Mask.Height() == 0) return std::nullopt;
  // ReduceSupersampled raises its sizes to 1 in the same way, so pictures of 4 * W x 4 * H reduce
  // by exactly 4 even for an empty control.
  const int W = width < 1 ? 1 : width;
  const int H = height < 1 ? 1 : height;
  const int n = StarDisplayGridSize(W, H);
  TWavefrontResult resampled;
  ResampleStarResult(resampled, result, n, MaskRadiusPx(result), obstruction);
  if (interferogramMode) {
    const TRgbRaster big = InterferogramPicture(resampled, 4 * W, 4 * H, options, useFiltered);
    return ReduceSupersampled(big, W, H);
  }
  std::optional<TRgbRaster> big = WavefrontMapPicture(resampled, 4 * W, 4 * H, useFiltered, 4, font);
  if (!big) return std::nullopt;
  return ReduceSupersampled(*big, W, H);
}

void RenderStarDisplay(const TWavefrontResult& result, TImageControl* control, bool useFiltered, double obstruction,
                       bool interferogramMode, const TInterferogramOptions& options) {
  if (!control) return;
  control->SetAutoSize(false);
  control->SetStretch(false);
  std::optional<TRgbRaster> picture =
      StarDisplayPicture(result, control->ClientWidth(), control->ClientHeight(), useFiltered, obstruction,
                         interferogramMode, options, control->font());
  // An old picture is removed when there is nothing to show. If the drawing raises an error
  // instead, this point is not reached and the picture stays.
  if (!picture) {
    control->ClearPicture();
    return;
  }
  control->SetPicture(RgbRasterToImage(std::move(*picture)));
}

// The default options only fill the parameter, as the map mode does not read them.
void ShowStarWavefront(const TWavefrontResult& result, TImageControl* control, bool useFiltered, double obstruction) {
  RenderStarDisplay(result, control, useFiltered, obstruction, false, DefaultInterferogramOptions());
}

void ShowStarInterferogram(const TWavefrontResult& result, TImageControl* control, const TInterferogramOptions& options,
                           bool useFiltered, double obstruction) {
  RenderStarDisplay(result, control, useFiltered, obstruction, true, options);
}
