#include "presentation/StarDisplay.h"

#include <algorithm>
#include <cmath>

#include "imaging/KelvoErrors.h"
#include "presentation/ImageControl.h"

namespace {
// Coordinates this far out cannot address a sample of any image.
constexpr double kFarOut = 1e9;
inline bool UsableCoordinate(double v) { return std::isfinite(v) && std::fabs(v) < kFarOut; }
inline bool Inside(const TDoubleImage& map, const TByteMask& mask, int x, int y) {
  return y >= 0 && x >= 0 && y < map.Height() && x < map.Width() && y < mask.Height() && x < mask.Width() &&
         mask[y][x] != 0;
}
}  // namespace

void MakeFilledImage(TDoubleImage& image, int rows, int columns, double value) {
  image.Assign(columns < 0 ? 0 : columns, rows < 0 ? 0 : rows, value);
}

double BilinearSample(const TDoubleImage& image, double x, double y, double defaultValue) {
  const int w = image.Width();
  const int h = image.Height();
  if (w == 0 || h == 0 || std::isnan(x) || std::isnan(y)) return defaultValue;
  x = std::clamp(x, 0.0, static_cast<double>(w - 1));
  y = std::clamp(y, 0.0, static_cast<double>(h - 1));
  const int x0 = static_cast<int>(std::floor(x));
  const int y0 = static_cast<int>(std::floor(y));
  const int x1 = std::min(x0 + 1, w - 1);
  const int y1 = std::min(y0 + 1, h - 1);
  const double fx = x - x0;
  const double fy = y - y0;
  const double top = image[y0][x0] * (1 - fx) + image[y0][x1] * fx;
  const double bottom = image[y1][x0] * (1 - fx) + image[y1][x1] * fx;
  return top * (1 - fy) + bottom * fy;
}

void ResampleImageSquare(TDoubleImage& out, const TDoubleImage& source, int n, double defaultValue) {
  if (n < 2) n = 2;
  if (source.Empty()) {
    out.Assign(n, n, defaultValue);
    return;
  }
  TDoubleImage r(n, n, defaultValue);
  for (int i = 0; i < n; ++i) {
    const double y = (source.Height() - 1) * static_cast<double>(i) / (n - 1);
    for (int j = 0; j < n; ++j)
      r[i][j] = BilinearSample(source, (source.Width() - 1) * static_cast<double>(j) / (n - 1), y, defaultValue);
  }
  out = std::move(r);
}

void ResampleMaskSquare(TByteMask& out, const TByteMask& source, int n, std::uint8_t fill) {
  if (n < 2) n = 2;
  if (source.Empty()) {
    out.Assign(n, n, fill);
    return;
  }
  TByteMask r(n, n, fill);
  const int rows = source.Height();
  const int cols = source.Width();
  for (int i = 0; i < n; ++i) {
    const int sy = std::clamp(static_cast<int>(std::nearbyint((rows - 1) * static_cast<double>(i) / (n - 1))), 0, rows - 1);
    for (int j = 0; j < n; ++j) {
      const int sx =
          std::clamp(static_cast<int>(std::nearbyint((cols - 1) * static_cast<double>(j) / (n - 1))), 0, cols - 1);
      r[i][j] = source[sy][sx];
    }
  }
  out = std::move(r);
}

double SampleMaskedBilinear(const TDoubleImage& map, const TByteMask& mask, double x, double y) {
  if (map.Height() == 0 || map.Width() == 0) return 0;
  if (!UsableCoordinate(x) || !UsableCoordinate(y)) return 0;
  const double fx0 = std::floor(x);
  const double fy0 = std::floor(y);
  const int x0 = static_cast<int>(fx0);
  const int y0 = static_cast<int>(fy0);
  const double fx = x - fx0;
  const double fy = y - fy0;
  double sum = 0, weight = 0;
  const int nx[4] = {x0, x0 + 1, x0, x0 + 1};
  const int ny[4] = {y0, y0, y0 + 1, y0 + 1};
  const double wt[4] = {(1 - fx) * (1 - fy), fx * (1 - fy), (1 - fx) * fy, fx * fy};
  for (int q = 0; q < 4; ++q)
    if (Inside(map, mask, nx[q], ny[q])) {
      sum += map[ny[q]][nx[q]] * wt[q];
      weight += wt[q];
    }
  if (weight > 1e-12) return sum / weight;

  // Nearest masked sample, ring by ring around the rounded position.
  const int rx = static_cast<int>(std::nearbyint(x));
  const int ry = static_cast<int>(std::nearbyint(y));
  const int lastRow = map.Height() - 1;
  const int lastCol = map.Width() - 1;
  const int maxRing = std::max(map.Width(), map.Height());
  for (int r = 1; r <= maxRing; ++r) {
    bool found = false;
    double best = HUGE_VAL;
    double value = 0;
    const int rowFrom = std::max(0, ry - r);
    const int rowTo = std::min(lastRow, ry + r);
    for (int row = rowFrom; row <= rowTo; ++row) {
      const int colFrom = std::max(0, rx - r);
      const int colTo = std::min(lastCol, rx + r);
      const bool edgeRow = std::abs(row - ry) == r;
      for (int col = colFrom; col <= colTo; ++col) {
        if (!edgeRow && std::abs(col - rx) != r) continue;
        if (!Inside(map, mask, col, row)) continue;
        const double d = (col - x) * (col - x) + (row - y) * (row - y);
        if (d < best) {
          best = d;
          value = map[row][col];
          found = true;
        }
      }
    }
    if (found) return value;
  }
  return 0;
}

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
  if (n < 2) n = 2;
  TWavefrontResult copy = result;
  copy.RawMap.Assign(n, n, 0.0);
  copy.FilteredMap.Assign(n, n, 0.0);
  copy.Source.Assign(n, n, 0.0);
  copy.Mask.Assign(n, n, 0);

  const double cx = (w - 1) / 2.0;
  const double cy = (h - 1) / 2.0;
  const double R = pupilRadiusPx > 2 ? pupilRadiusPx : 0.28 * std::min(w, h);
  const double obs = std::isnan(obstruction) ? 0 : std::clamp(obstruction, 0.0, 1.0);
  const double c = (n - 1) / 2.0;
  const double s = 0.42 * (n - 1);
  const bool haveFiltered = !result.FilteredMap.Empty();
  for (int i = 0; i < n; ++i) {
    const double ny = (i - c) / s;
    for (int j = 0; j < n; ++j) {
      const double nx = (j - c) / s;
      const double r2 = nx * nx + ny * ny;
      if (r2 > 1 || obs * obs > r2) continue;
      copy.Mask[i][j] = 1;
      const double sx = cx + nx * R;
      const double sy = cy + ny * R;
      copy.RawMap[i][j] = SampleMaskedBilinear(result.RawMap, result.Mask, sx, sy);
      copy.FilteredMap[i][j] = haveFiltered ? SampleMaskedBilinear(result.FilteredMap, result.Mask, sx, sy) : 0;
    }
  }
  resampled = std::move(copy);
}

TRgbRaster ReduceSupersampled(const TRgbRaster& source, int width, int height) {
  const int W = width < 1 ? 1 : width;
  const int H = height < 1 ? 1 : height;
  if (source.Width() % W != 0 || source.Height() % H != 0)
    RaiseError("Star display: non-integral supersampling ratio.");
  const int fx = source.Width() / W;
  const int fy = source.Height() / H;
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

int StarDisplayGridSize(int width, int height) {
  const int W = width < 1 ? 1 : width;
  const int H = height < 1 ? 1 : height;
  return std::max(4 * std::max(W, H), 512);
}

std::optional<TRgbRaster> StarDisplayPicture(const TWavefrontResult& result, int width, int height, bool useFiltered,
                                             double obstruction, bool interferogramMode,
                                             const TInterferogramOptions& options, const QFont& font) {
  if (result.RawMap.Width() <= 1 || result.Mask.Height() == 0) return std::nullopt;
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
  std::optional<TRgbRaster> picture = StarDisplayPicture(result, control->ClientWidth(), control->ClientHeight(),
                                                         useFiltered, obstruction, interferogramMode, options,
                                                         control->font());
  if (!picture) {
    control->ClearPicture();
    return;
  }
  control->SetPicture(RgbRasterToImage(std::move(*picture)));
}

void ShowStarWavefront(const TWavefrontResult& result, TImageControl* control, bool useFiltered, double obstruction) {
  RenderStarDisplay(result, control, useFiltered, obstruction, false, DefaultInterferogramOptions());
}

void ShowStarInterferogram(const TWavefrontResult& result, TImageControl* control,
                           const TInterferogramOptions& options, bool useFiltered, double obstruction) {
  RenderStarDisplay(result, control, useFiltered, obstruction, true, options);
}
