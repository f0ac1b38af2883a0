/*
 * Turns the results of an optical analysis into pictures: grey rasters of an image region, a star
 * image or a Ronchigram, and a line chart of the MTF curves. The picture functions know nothing of
 * controls and return an empty optional when their input cannot be drawn. The Draw functions pass
 * them the client size of a control and show the result, or clear the control when there is none.
 * Rasters are stretched by nearest-sample tables, so no values are blended. Nothing is kept
 * between calls.
 */
#include "presentation/OpticalAnalysisUnit.h"

#include <QFont>
#include <QFontMetrics>
#include <QPainter>
#include <QPen>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>

#include "imaging/FftService.h"
#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"
#include "presentation/ImageControl.h"
#include "presentation/RonchigramUnit.h"
#include "roddier/RoddierProfiler.h"

namespace {

// round(x) with ties to even, as an index.
int RoundIndex(double x) { return static_cast<int>(std::nearbyint(x)); }

// The nearest-sample tables that stretch `source` samples over `target` pixels.
std::vector<int> StretchTable(int source, int target) {
  // First maps to first and last to last: 5 samples over 3 pixels give 0, 2, 4. The divisor is at
  // least 1, so a single pixel shows sample 0 and does not divide by zero.
  std::vector<int> t(static_cast<std::size_t>(target));
  const double den = std::max(target - 1, 1);
  for (int j = 0; j < target; ++j)
    t[static_cast<std::size_t>(j)] = RoundIndex((source - 1) * static_cast<double>(j) / den);
  return t;
}

// Without a raster the control is cleared, so a picture of earlier data does not stay on show.
void ShowRaster(TImageControl* control, std::optional<TRgbRaster> raster) {
  if (!control) return;
  if (raster)
    control->SetPicture(RgbRasterToImage(std::move(*raster)));
  else
    control->ClearPicture();
}

// A control without an area still counts as one pixel, so the size passed on is never zero.
int ClientW(const TImageControl* c) { return std::max(1, c->ClientWidth()); }
int ClientH(const TImageControl* c) { return std::max(1, c->ClientHeight()); }

}  // namespace

// Finds the centred square to show: the higher the zoom, the smaller the side. The outputs are
// zeroed first, so they are defined when it returns false for an empty or non-square image.
bool PsfCropSquare(const TDoubleImage& psf, int zoom, int& x0, int& y0, int& side) {
  x0 = y0 = side = 0;
  if (psf.Empty() || psf.Width() != psf.Height()) return false;
  if (zoom < 1) zoom = 1;
  side = RoundIndex(static_cast<double>(kPsfShownSide) / std::min(zoom, 16));
  // The order matters: the lower limit of 48 comes first and the image size then overrules it. For
  // an image 41 wide the side ends as 41, then 40 to be even, with x0 = 0.
  if (side < 48) side = 48;
  if (side > psf.Width()) side = psf.Width();
  if (side % 2 != 0) side -= 1;
  if (side < 2) side = 2;
  // With an even image width, sample Width / 2 lands at side / 2 of the square, so the middle
  // stays put at every zoom.
  x0 = y0 = (psf.Width() - side) / 2;
  return true;
}

// Finds the value range of the region and maps it to grey 0 to 255. A region that is empty or
// reaches outside the image gives no picture.
std::optional<TRgbRaster> ImageRegionPicture(const TDoubleImage& image, int x0, int y0, int regionWidth,
                                             int regionHeight, int width, int height, bool logarithmic) {
  if (regionWidth < 1 || regionHeight < 1 || x0 < 0 || y0 < 0 || x0 + regionWidth > image.Width() ||
      y0 + regionHeight > image.Height())
    return std::nullopt;
  // Only finite values count, since one infinity would flatten the rest of the scale. If there are
  // none, the range starts as 0 to 0.
  double lo = std::numeric_limits<double>::infinity(), hi = -std::numeric_limits<double>::infinity();
  for (int y = y0; y < y0 + regionHeight; ++y)
    for (int x = x0; x < x0 + regionWidth; ++x) {
      const double v = image[y][x];
      if (!std::isfinite(v)) continue;
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  if (!std::isfinite(lo)) lo = hi = 0;
  // Logarithmic: the decades below the brightest value, so that the faint
  // rings of a star image (1e-2 .. 1e-4 of the peak) show; ln(1 + v) of a
  // peak-normalised image would be all but linear.
  const double peak = hi;
  // In logarithmic mode a tenth of the peak becomes -1. Zero and negative values have no logarithm
  // and go to the lowest decade, while values that are not finite pass through and end up black.
  auto value = [&](int x, int y) {
    const double v = image[y][x];
    if (!logarithmic) return v;
    if (!std::isfinite(v)) return v;
    return v > 0 && peak > 0 ? std::max(std::log10(v / peak), -kLogPictureDecades) : -kLogPictureDecades;
  };
  // The scale is fixed relative to the peak, so the darkest value in the region does not affect
  // the contrast.
  if (logarithmic) {
    lo = -kLogPictureDecades;
    hi = 0;
  }
  // A flat region would divide by zero; with this range it comes out evenly black.
  if (std::fabs(hi - lo) <= 1e-30) hi = lo + 1;
  const int w = std::max(1, width), h = std::max(1, height);
  TRgbRaster raster = NewRgbRaster(w, h);
  std::vector<int> cols = StretchTable(regionWidth, w);
  std::vector<int> rows = StretchTable(regionHeight, h);
  for (int i = 0; i < h; ++i)
    for (int j = 0; j < w; ++j) {
      const double v = value(x0 + cols[static_cast<std::size_t>(j)], y0 + rows[static_cast<std::size_t>(i)]);
      double t = (v - lo) / (hi - lo);
      // NaN draws black.
      t = std::isfinite(t) ? std::clamp(t, 0.0, 1.0) : 0.0;
      raster.SetGrey(j, i, static_cast<std::uint8_t>(RoundIndex(255 * t)));
    }
  return raster;
}

void DrawImageRegion(const TDoubleImage& image, int x0, int y0, int regionWidth, int regionHeight,
                     TImageControl* control, bool logarithmic) {
  if (!control) return;
  ShowRaster(control, ImageRegionPicture(image, x0, y0, regionWidth, regionHeight, ClientW(control), ClientH(control),
                                         logarithmic));
}

// Always logarithmic. The square of a one-sample image is larger than the image, so
// ImageRegionPicture rejects it and the result is empty.
std::optional<TRgbRaster> PsfPicture(const TDoubleImage& psf, int zoom, int width, int height) {
  int x0, y0, side;
  if (!PsfCropSquare(psf, zoom, x0, y0, side)) return std::nullopt;
  return ImageRegionPicture(psf, x0, y0, side, side, width, height, true);
}

void DrawPsf(const TDoubleImage& psf, TImageControl* control, int zoom) {
  if (!control) return;
  ShowRaster(control, PsfPicture(psf, zoom, ClientW(control), ClientH(control)));
}

std::optional<QImage> MtfChartPicture(const TOpticalAnalysisData& data, int width, int height) {
  // A curve is drawn as segments between neighbours, so at least two frequencies are needed.
  if (!data.Valid || data.MtfFrequency.size() < 2) return std::nullopt;
  const int w = std::max(1, width), h = std::max(1, height);
  QImage img(w, h, QImage::Format_RGB888);
  img.fill(Qt::white);
  QPainter p(&img);
  QFont font = p.font();
  font.setPointSize(8);
  p.setFont(font);
  QFontMetrics fm(font);
  const int th = std::max(1, fm.height());
  const int left = 48, top = 24;
  // Leaves room for two text lines below the plot, the tick labels and the axis title.
  const int b = std::max(2 * th + 9, 34);
  // 48 pixels on the left and 16 on the right are margin. In a very small control the plot keeps
  // 20 pixels and is cut off at the picture's edge.
  const int pw = std::max(w - 64, 20);
  const int ph = std::max(h - 24 - b, 20);
  auto X = [&](double f) { return left + RoundIndex(pw * f); };
  // Pixel rows grow downwards, so the value is subtracted: with top 24 and ph 200, 0.25 lies at
  // 224 - 50 = 174. Values that are not finite are drawn as 0.
  auto Y = [&](double v) {
    v = std::isfinite(v) ? std::clamp(v, 0.0, 1.0) : 0.0;
    return top + ph - RoundIndex(ph * v);
  };

  p.setPen(QPen(QColor(216, 216, 216), 1));
  for (int k = 0; k <= 10; ++k) {
    const double f = static_cast<float>(k) / 10.0f;
    p.drawLine(X(f), top, X(f), top + ph);
    p.drawLine(left, Y(f), left + pw, Y(f));
  }
  p.setPen(QPen(Qt::black, 1));
  p.setBrush(Qt::NoBrush);
  p.drawRect(left, top, pw, ph);

  // Picks the closest label spacing that fits. With ph 100 and text 14 high, step 1 leaves 10
  // pixels and step 2 leaves 20, against the 16 needed, so every second label is drawn. If none
  // fits, only 0.0 and 1.0 remain.
  const float spacingY[3] = {1, 2, 5};
  int yStep = 10, xStep = 10;
  const int zeroWidth = fm.horizontalAdvance(QString::fromStdString(FormatFloat("0.0", 0.0)));
  for (float s : spacingY)
    if (static_cast<float>(ph) * s / 10.0f >= static_cast<float>(th + 2)) {
      yStep = static_cast<int>(s);
      break;
    }
  for (float s : spacingY)
    if (static_cast<float>(pw) * s / 10.0f >= static_cast<float>(zeroWidth + 4)) {
      xStep = static_cast<int>(s);
      break;
    }
  for (int k = 0; k <= 10; ++k) {
    const double f = k / 10.0;
    const QString label = QString::fromStdString(FormatFloat("0.0", f));
    const int tw = fm.horizontalAdvance(label);
    if (k % xStep == 0) p.drawText(X(f) - tw / 2, top + ph + 5 + fm.ascent(), label);
    if (k % yStep == 0) p.drawText(left - tw - 6, Y(f) - th / 2 + fm.ascent(), label);
  }
  const QString axis = QStringLiteral("Normalized frequency");
  p.drawText(left + (pw - fm.horizontalAdvance(axis)) / 2, top + ph + th + 7 + fm.ascent(), axis);
  p.drawText(5, 4 + fm.ascent(), QStringLiteral("MTF"));

  auto curve = [&](const TDoubleVector& values, const QPen& pen) {
    p.setPen(pen);
    // The lists may differ in length; only points that have both a frequency and a value are used.
    const std::size_t n = std::min(values.size(), data.MtfFrequency.size());
    for (std::size_t i = 1; i < n; ++i)
      p.drawLine(X(data.MtfFrequency[i - 1]), Y(values[i - 1]), X(data.MtfFrequency[i]), Y(values[i]));
  };
  QPen blue(QColor(0, 0, 255), 2, Qt::DashLine);
  QPen red(QColor(255, 0, 0), 2, Qt::SolidLine);
  curve(data.MtfTheoretical, blue);
  curve(data.MtfMeasured, red);

  const QString theo = QStringLiteral("theoretical"), meas = QStringLiteral("measured");
  const int wt = fm.horizontalAdvance(theo), wm = fm.horizontalAdvance(meas);
  int ly = top + 4;
  // Room for both entries side by side with 32 pixel lines, ending 8 pixels before the right edge.
  // If that would start too far left, they are stacked with shorter lines.
  int lx = left + pw - wm - wt - 98;
  QPen blue1(QColor(0, 0, 255), 1, Qt::DashLine), red1(QColor(255, 0, 0), 1, Qt::SolidLine);
  // One legend entry: a line of the curve's colour and style, then its name.
  auto entry = [&](int x, int y, int length, const QPen& pen, const QString& text) {
    p.setPen(pen);
    p.drawLine(x, y + th / 2, x + length, y + th / 2);
    p.setPen(Qt::black);
    p.drawText(x + length + 4 + (length > 16 ? 1 : 0), y + fm.ascent(), text);
  };
  if (lx >= left + 6) {
    entry(lx, ly, 32, blue1, theo);
    lx += wt + 53;
    entry(lx, ly, 32, red1, meas);
  } else {
    lx = std::max(left + 4, left + pw - std::max(wt, wm) - 26);
    entry(lx, ly, 16, blue1, theo);
    ly += th + 2;
    entry(lx, ly, 16, red1, meas);
  }
  // The return value is made from img before the painter would be destroyed, so painting has to
  // end here.
  p.end();
  return img;
}

void DrawMtfChart(const TOpticalAnalysisData& data, TImageControl* control) {
  if (!control) return;
  std::optional<QImage> img = MtfChartPicture(data, ClientW(control), ClientH(control));
  if (img)
    control->SetPicture(*img);
  else
    control->ClearPicture();
}

// Simulates the grating picture from the chosen wavefront map and draws it inside the mask. An
// empty map or a failed simulation gives no picture, but a bad focal length raises an error.
std::optional<TRgbRaster> RonchigramPicture(const TWavefrontResult& result, bool useFiltered, double apertureMm,
                                            double focalLengthMm, double gratingDistanceMm, int linesPerMm, int width,
                                            int height) {
  TDoubleImage map;
  SelectResultMap(map, result, useFiltered);
  if (map.Width() < 1 || map.Height() < 1) return std::nullopt;
  if (linesPerMm < 1) linesPerMm = 1;
  // Written as a negation so that NaN is refused as well.
  if (!(focalLengthMm > 0)) throw EKelvoError("Focal length must be greater than zero for the Ronchigram.");
  TRonchiOptics optics = DefaultRonchiOptics();
  optics.ApertureMm = apertureMm < 1 ? 1 : apertureMm;
  optics.FocalLengthMm = focalLengthMm;
  optics.Obstruction = 0;
  optics.PassMode = 0;
  TRonchiGrating grating = DefaultRonchiGrating();
  grating.LinesPerMm = linesPerMm;
  grating.AngleDeg = 0;
  // Keeps the grating within 99 percent of the focal length on either side: for 1000 mm that is
  // -990 to 990. The check above makes sure the lower limit is below the upper one.
  grating.DistanceMm = std::clamp(gratingDistanceMm, -0.99 * focalLengthMm, 0.99 * focalLengthMm);
  grating.OffsetMm = 0;
  grating.Profile = 0;
  grating.EdgeBlur = 0.06;
  TDoubleImage image;
  std::string message;
  if (!SimulateRonchigram(optics, grating, map, result.Mask, image, message)) return std::nullopt;

  const int w = std::max(1, width), h = std::max(1, height);
  TRgbRaster raster = NewRgbRaster(w, h);
  std::vector<int> cols = StretchTable(image.Width(), w);
  std::vector<int> rows = StretchTable(image.Height(), h);
  const TByteMask& mask = result.Mask;
  for (int i = 0; i < h; ++i) {
    const int r = rows[static_cast<std::size_t>(i)];
    for (int j = 0; j < w; ++j) {
      const int c = cols[static_cast<std::size_t>(j)];
      // The tables follow the size of the simulated image, so the indexes are checked against the
      // mask before it is read. Samples outside it are black.
      if (r >= mask.Height() || c >= mask.Width() || !mask[r][c]) {
        raster.SetGrey(j, i, 0);
        continue;
      }
      double v = image[r][c];
      v = std::isfinite(v) ? std::clamp(v, 0.0, 1.0) : 0.0;
      raster.SetGrey(j, i, static_cast<std::uint8_t>(RoundIndex(255 * v)));
    }
  }
  return raster;
}

// An error from the focal length check passes through to the caller before the control is touched,
// so its picture stays.
void DrawRonchigram(const TWavefrontResult& result, bool useFiltered, double apertureMm, double focalLengthMm,
                    double gratingDistanceMm, int linesPerMm, TImageControl* control) {
  if (!control) return;
  ShowRaster(control, RonchigramPicture(result, useFiltered, apertureMm, focalLengthMm, gratingDistanceMm, linesPerMm,
                                        ClientW(control), ClientH(control)));
}
