#include "roddier/RoddierCore.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "imaging/KelvoErrors.h"
#include "imaging/OrderStatistic.h"
#include "imaging/TextFormat.h"

namespace {
const double kNaN = std::numeric_limits<double>::quiet_NaN();
}

TByteMask BuildPupilMask(int width, int height, double cx, double cy, double rOuter, double rInner) {
  // Written so that NaN radii fail the check too.
  if (!(rOuter > 0) || !(rInner >= 0) || !(rOuter > rInner)) throw EKelvoError("Invalid pupil-mask radii.");
  TByteMask mask(width, height, 0);
  const double ro2 = rOuter * rOuter;
  const double ri2 = rInner * rInner;
  for (int y = 0; y < height; ++y) {
    const double dy = y - cy;
    std::uint8_t* row = mask[y];
    for (int x = 0; x < width; ++x) {
      const double dx = x - cx;
      const double r2 = dx * dx + dy * dy;
      row[x] = (r2 >= ri2 && r2 <= ro2) ? 1 : 0;
    }
  }
  return mask;
}

double MaskPixelCount(const TByteMask& mask) {
  std::size_t n = 0;
  const std::uint8_t* p = mask.Data();
  for (std::size_t i = 0, e = mask.Size(); i < e; ++i) n += p[i] != 0;
  return static_cast<double>(n);
}

std::string FormatFloatOrNA(std::string_view pattern, double value) {
  if (!std::isfinite(value)) return "n/a";
  return FormatFloat(pattern, value);
}

double StrehlFromRms(double rmsNm, double wavelengthNm) {
  if (!(wavelengthNm > 0)) return 0;
  const double a = 2 * M_PI * rmsNm / wavelengthNm;
  double s = std::exp(-(a * a));
  if (!(s >= 0)) return 0;
  return std::min(1.0, s);
}

double SortedQuantileRounded(const TDoubleVector& v, double q) {
  if (v.empty()) return kNaN;
  return v[RoundedQuantileIndex(v.size(), q)];
}

double DiscCausticsRatio(const TDoubleImage& img, double cx, double cy, double radiusPx, double obstruction) {
  const int w = img.Width(), h = img.Height();
  if (w < 8 || h < 8 || !(radiusPx >= 15) || !std::isfinite(cx) || !std::isfinite(cy) || !std::isfinite(radiusPx))
    return kNaN;
  double obs = std::isfinite(obstruction) ? std::clamp(obstruction, 0.0, 0.7) : 0.0;
  const double rIn = radiusPx * (obs + 0.15);
  const double rOut = 0.85 * radiusPx;

  // The median of the pixels outside the disc: in a large frame nearly all of
  // them, so selected without a copy. Here, as for the ratio below, the median
  // is the 0.5 quantile (one element, no mean of two), the same rule as the
  // ratio's 0.995 quantile.
  const double rBg = 1.15 * radiusPx;
  auto visitOutside = [&](auto&& take) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const double dx = x - cx, dy = y - cy;
        if (std::sqrt(dx * dx + dy * dy) > rBg) take(img[y][x]);
      }
  };
  std::size_t outsideCount = 0;
  const double outsideMedian = SelectRoundedQuantile(0.5, visitOutside, &outsideCount);
  const double background = outsideCount >= 50 ? outsideMedian : 0.0;

  const double fx0 = std::floor(cx - rOut) - 4, fx1 = std::ceil(cx + rOut) + 4;
  const double fy0 = std::floor(cy - rOut) - 4, fy1 = std::ceil(cy + rOut) + 4;
  // Limited on both sides before the conversion: a centre far off the image
  // leaves an empty window, not an int out of range.
  const int x0 = static_cast<int>(std::clamp(fx0, 0.0, static_cast<double>(w)));
  const int x1 = static_cast<int>(std::clamp(fx1, -1.0, static_cast<double>(w - 1)));
  const int y0 = static_cast<int>(std::clamp(fy0, 0.0, static_cast<double>(h)));
  const int y1 = static_cast<int>(std::clamp(fy1, -1.0, static_cast<double>(h - 1)));
  const int ww = x1 - x0 + 1, wh = y1 - y0 + 1;
  if (ww < 8 || wh < 8) return kNaN;

  double weights[9];
  double sum = 0;
  for (int k = -4; k <= 4; ++k) {
    weights[k + 4] = std::exp(-(k * k) / (2 * 1.5 * 1.5));
    sum += weights[k + 4];
  }
  for (double& wgt : weights) wgt /= sum;

  TDoubleImage rowPass(ww, wh, 0.0), smooth(ww, wh, 0.0);
  for (int y = 0; y < wh; ++y)
    for (int x = 0; x < ww; ++x) {
      double acc = 0;
      for (int k = -4; k <= 4; ++k) {
        int xx = std::clamp(x + k, 0, ww - 1);
        acc += weights[k + 4] * (img[y + y0][xx + x0] - background);
      }
      rowPass[y][x] = acc;
    }
  for (int y = 0; y < wh; ++y)
    for (int x = 0; x < ww; ++x) {
      double acc = 0;
      for (int k = -4; k <= 4; ++k) {
        int yy = std::clamp(y + k, 0, wh - 1);
        acc += weights[k + 4] * rowPass[yy][x];
      }
      smooth[y][x] = acc;
    }

  TDoubleVector values;
  for (int y = 0; y < wh; ++y)
    for (int x = 0; x < ww; ++x) {
      const double dx = x + x0 - cx, dy = y + y0 - cy;
      const double r = std::sqrt(dx * dx + dy * dy);
      if (r > rIn && r < rOut) values.push_back(smooth[y][x]);
    }
  if (values.size() < 200) return kNaN;
  const double m = RoundedQuantileInPlace(values, 0.5);
  if (!(m > 0)) return kNaN;
  return RoundedQuantileInPlace(values, 0.995) / m;
}

TDoubleImage RotateImage180(const TDoubleImage& img) {
  const int w = img.Width(), h = img.Height();
  TDoubleImage out(w, h, 0.0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) out[h - 1 - y][w - 1 - x] = img[y][x];
  return out;
}

bool AllPixelsFinite(const TDoubleImage& img) {
  const double* p = img.Data();
  for (std::size_t i = 0, n = img.Size(); i < n; ++i)
    if (!std::isfinite(p[i])) return false;
  return true;
}

void ValidatePairImages(const TDoubleImage& intra, const TDoubleImage& extra, const TByteMask& mask) {
  if (intra.Width() < 5 || intra.Height() < 5) throw EKelvoError("The image is too small.");
  if (extra.Width() != intra.Width() || extra.Height() != intra.Height())
    throw EKelvoError("The intra and extra images must have identical dimensions.");
  if (mask.Height() != intra.Height()) throw EKelvoError("The mask has an invalid height.");
  // Rows of one image always have equal length; a mask of another width is the
  // one way left for a pair to be "not rectangular".
  if (mask.Width() != intra.Width()) throw EKelvoError("The image or mask is not rectangular.");
}

namespace {

// Visits the square's pixels outside the mask in the order of its rows: the
// crop's own values where it lies, the frame's resampled values around it. The
// rows are worked out a block at a time side by side and visited one after
// another, so that sums keep the order of the whole square.
template <typename Visit>
void ForEachSurroundSkyPixel(const TDoubleImage& img, const TByteMask& mask, const TCropSurround& surround,
                             Visit&& visit) {
  const int side = surround.Side, n = img.Width(), o = (side - n) / 2;
  // Enough rows a block that every worker has several: a few MB of buffer.
  constexpr int kBlock = 240;
  std::vector<double> rows(static_cast<std::size_t>(kBlock) * side);
  for (int y0 = 0; y0 < side; y0 += kBlock) {
    const int y1 = std::min(side, y0 + kBlock);
    SurroundRows(surround, y0, y1, rows.data());
    for (int y = y0; y < y1; ++y) {
      const double* row = rows.data() + static_cast<std::size_t>(y - y0) * side;
      const int cy = y - o;
      if (cy < 0 || cy >= n) {
        for (int x = 0; x < side; ++x) visit(row[x]);
        continue;
      }
      const double* line = img[cy];
      const std::uint8_t* m = mask[cy];
      for (int x = 0; x < o; ++x) visit(row[x]);
      for (int x = 0; x < n; ++x)
        if (m[x] == 0) visit(line[x]);
      for (int x = o + n; x < side; ++x) visit(row[x]);
    }
  }
}

// Mean of the visited values and one 3-sigma clipping pass about it; ForEach
// visits the sky pixels, in the same order on both passes.
template <typename ForEach>
double ClippedLevel(ForEach&& forEach) {
  double count = 0, s = 0, s2 = 0;
  forEach([&](double p) {
    count += 1;
    s += p;
    s2 += p * p;
  });
  if (count == 0) return 0;
  const double b = s / count;
  double v = s2 / count - b * b;
  if (v < 0) v = 0;
  const double sd = std::sqrt(v);
  if (sd > 0) {
    double c2 = 0, acc = 0;
    forEach([&](double p) {
      if (std::fabs(p - b) <= 3 * sd) {
        c2 += 1;
        acc += p;
      }
    });
    if (c2 > 0) return acc / c2;
  }
  return b;
}

}  // namespace

double ClippedBackground(const TDoubleImage& img, const TByteMask& mask, const TCropSurround* surround) {
  if (surround && surround->Surrounds(img.Width(), img.Height()) && mask.Width() == img.Width() &&
      mask.Height() == img.Height())
    return ClippedLevel([&](auto&& visit) { ForEachSurroundSkyPixel(img, mask, *surround, visit); });
  const std::size_t n = std::min(img.Size(), mask.Size());
  const double* p = img.Data();
  const std::uint8_t* m = mask.Data();
  return ClippedLevel([&](auto&& visit) {
    for (std::size_t i = 0; i < n; ++i)
      if (m[i] == 0) visit(p[i]);
  });
}

double MaskedFlux(const TDoubleImage& img, const TByteMask& mask, double background) {
  const std::size_t n = std::min(img.Size(), mask.Size());
  const double* p = img.Data();
  const std::uint8_t* m = mask.Data();
  double f = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (m[i] != 0) f += std::max(0.0, p[i] - background);
  return f;
}
