/*
 * Turns a computed wavefront into what a user sees: a false-colour map with a colour bar, a grid
 * of Zernike coefficients, and RMS and PV figures. Drawing goes through TRgbRaster, whose bytes Qt
 * can paint on or take over in place. For a map, WavefrontMapLayout first fixes the colour range
 * and geometry, WavefrontSamplePicture colours the samples, and WavefrontMapPicture scales them
 * into the square and adds bar, ticks and labels. RenderWavefrontMap hands the finished picture to
 * a control. The grid and the statistics work on the result directly and share no state with the
 * drawing.
 */
#include "presentation/ResultsUnit.h"

#include <QGuiApplication>
#include <QImageReader>
#include <QPainter>
#include <QPalette>
#include <QTableWidget>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"
#include "presentation/ImageControl.h"

// The palette belongs to QGuiApplication, so a missing application or a plain QCoreApplication
// takes the fixed grey.
TColor ButtonFaceColor() {
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return RgbToColor(239, 239, 239);
  const QColor c = QGuiApplication::palette().color(QPalette::Active, QPalette::Button);
  return RgbToColor(c.red(), c.green(), c.blue());
}

TRgbRaster::TRgbRaster(int width, int height) {
  w_ = width < 1 ? 1 : width;
  h_ = height < 1 ? 1 : height;
  // 3 bytes per pixel, rows padded to a multiple of 4 bytes.
  const long long stride = (3LL * w_ + 3) / 4 * 4;
  // The stride is computed in 64 bits because 3 * w_ can exceed an int; width 5 gives 15 bytes,
  // padded to 16. The product is taken as double so that it cannot overflow: 30000 x 30000 needs
  // 2.7e9 bytes and is refused. Past this check the stride fits the int it is stored in.
  if (stride > 0x7FFFFFFF || static_cast<double>(stride) * h_ > 2e9)
    throw EOutOfMemory("The picture of " + std::to_string(w_) + " x " + std::to_string(h_) +
                       " pixels is too large to be drawn.");
  stride_ = static_cast<int>(stride);
  bytes_.assign(static_cast<std::size_t>(stride_) * static_cast<std::size_t>(h_), 0);
}

// SetPixel checks no bounds, so the clipping here is what keeps the writes inside the buffer. A
// run wholly outside, or with x0 > x1, leaves an empty loop.
void TRgbRaster::FillSpan(int x0, int x1, int y, TColor c) noexcept {
  if (y < 0 || y >= h_) return;
  if (x0 < 0) x0 = 0;
  if (x1 > w_ - 1) x1 = w_ - 1;
  for (int x = x0; x <= x1; ++x) SetPixel(x, y, c);
}

// Compares only the 3 * w_ pixel bytes of each row, so the padding at the row ends has no
// influence.
bool TRgbRaster::operator==(const TRgbRaster& o) const {
  if (w_ != o.w_ || h_ != o.h_) return false;
  for (int y = 0; y < h_; ++y)
    if (std::memcmp(Row(y), o.Row(y), static_cast<std::size_t>(3) * w_) != 0) return false;
  return true;
}

TRgbRaster NewRgbRaster(int width, int height) { return TRgbRaster(width, height); }

void FillRgbRaster(TRgbRaster& raster, TColor colour) {
  const std::uint8_t b = static_cast<std::uint8_t>(ColorBlue(colour));
  const std::uint8_t g = static_cast<std::uint8_t>(ColorGreen(colour));
  const std::uint8_t r = static_cast<std::uint8_t>(ColorRed(colour));
  for (int y = 0; y < raster.Height(); ++y) {
    // The pointer is fetched anew for each row because the padding makes a row longer than 3 *
    // Width() bytes.
    std::uint8_t* p = raster.Row(y);
    for (int x = 0; x < raster.Width(); ++x, p += 3) {
      p[0] = b;
      p[1] = g;
      p[2] = r;
    }
  }
}

// The writable Bytes() matters: a QImage built on const data would make its own copy at the first
// painting, and the raster would stay unchanged.
QImage RgbRasterView(TRgbRaster& raster) {
  return QImage(raster.Bytes(), raster.Width(), raster.Height(), raster.BytesPerLine(), QImage::Format_BGR888);
}

namespace {
// Qt calls this when the last QImage sharing the bytes is gone; it frees the vector allocated in
// RgbRasterToImage.
void FreeRasterBytes(void* info) { delete static_cast<std::vector<std::uint8_t>*>(info); }
}  // namespace

QImage RgbRasterToImage(TRgbRaster&& raster) {
  // The vector moves to the heap because the QImage only keeps a pointer to the pixels, and they
  // must live as long as any image that shares them.
  auto* bytes = new std::vector<std::uint8_t>(std::move(raster.bytes_));
  QImage img(bytes->data(), raster.w_, raster.h_, raster.stride_, QImage::Format_BGR888, FreeRasterBytes, bytes);
  // After the move bytes_ is empty while the sizes are still the old ones; a fresh 1 x 1 raster
  // makes sizes and buffer agree again.
  raster = TRgbRaster(1, 1);
  return img;
}

void RgbRasterToBitmap(const TRgbRaster& raster, QImage& bitmap) {
  // The inner QImage merely borrows the raster's bytes; copy() gives the bitmap its own, so it may
  // outlive the raster.
  bitmap = QImage(raster.Bytes(), raster.Width(), raster.Height(), raster.BytesPerLine(), QImage::Format_BGR888).copy();
}

TRgbRaster RawImageToRgbRaster(const QImage& image) {
  if (image.isNull()) return TRgbRaster(1, 1);
  TRgbRaster out(image.width(), image.height());
  const int w = out.Width();
  switch (image.format()) {
    case QImage::Format_BGR888:
      // The channel order is already right. Rows are copied one by one, pixel bytes only, since
      // the image may pad its rows differently from the raster.
      for (int y = 0; y < out.Height(); ++y)
        std::memcpy(out.Row(y), image.constScanLine(y), static_cast<std::size_t>(3) * w);
      return out;
    case QImage::Format_RGB888:
      for (int y = 0; y < out.Height(); ++y) {
        const uchar* s = image.constScanLine(y);
        std::uint8_t* d = out.Row(y);
        for (int x = 0; x < w; ++x, s += 3, d += 3) {
          d[0] = s[2];
          d[1] = s[1];
          d[2] = s[0];
        }
      }
      return out;
    case QImage::Format_RGB32:
      // 0xffRRGGBB words: bytes B, G, R, X in memory on little-endian machines.
      for (int y = 0; y < out.Height(); ++y) {
        const QRgb* s = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        std::uint8_t* d = out.Row(y);
        for (int x = 0; x < w; ++x, d += 3) {
          d[0] = static_cast<std::uint8_t>(qBlue(s[x]));
          d[1] = static_cast<std::uint8_t>(qGreen(s[x]));
          d[2] = static_cast<std::uint8_t>(qRed(s[x]));
        }
      }
      return out;
    default: break;
  }
  // Any other layout: draw it over black, as onto a fresh 24-bit bitmap.
  QImage view = RgbRasterView(out);
  {
    // The new raster is zeroed, so transparent parts blend with black. The inner block ends the
    // painter before the raster is returned.
    QPainter p(&view);
    p.drawImage(0, 0, image);
  }
  return out;
}

TRgbRaster GraphicToRgbRaster(const std::string& fileName) {
  QImageReader reader(QString::fromStdString(fileName));
  // Keeps the pixels as stored in the file; an orientation noted in its metadata is not applied.
  reader.setAutoTransform(false);
  QImage img = reader.read();
  if (img.isNull())
    throw EKelvoError("The picture \"" + fileName + "\" cannot be read: " + reader.errorString().toStdString() + ".");
  return RawImageToRgbRaster(img);
}

TColor FalseColour(double t) {
  // NaN must be caught first: it would pass both clamps and every branch below, and end in a
  // conversion to int that is undefined.
  if (std::isnan(t)) return clBlack;
  if (t < 0) t = 0;
  if (t > 1) t = 1;
  // Four equal segments, in each of which one channel ramps. For t = 0.1, s = 0.4 gives (0, 102,
  // 255); t = 0.3 gives (0, 255, 204); t = 0.5 is pure green and t = 1 pure red.
  const double s = 4 * t;
  auto level = [](double v) { return static_cast<int>(std::nearbyint(v)); };
  if (s < 1) return RgbToColor(0, level(255 * s), 255);
  if (s < 2) return RgbToColor(0, 255, level((2 - s) * 255));
  if (s < 3) return RgbToColor(level((s - 2) * 255), 255, 0);
  return RgbToColor(255, level((4 - s) * 255), 0);
}

namespace {
// The mask may be smaller than the map: samples beyond it count as unmasked. Negative indices are
// not checked, so callers must count from 0.
inline bool MaskedAt(const TByteMask& mask, int x, int y) {
  return y < mask.Height() && x < mask.Width() && mask[y][x] != 0;
}
// In the default rounding mode halves go to the even neighbour: 2.5 gives 2, 3.5 gives 4.
inline int RoundInt(double v) { return static_cast<int>(std::nearbyint(v)); }
}  // namespace

std::optional<TWavefrontMapLayout> WavefrontMapLayout(const TDoubleImage& map, const TByteMask& mask, int width,
                                                      int height, int scale, const QFont& font) {
  const int sw = map.Width();
  const int sh = map.Height();
  if (sw == 0 || sh == 0) return std::nullopt;

  // Range over the masked samples; NaN never passes the comparisons.
  double lo = HUGE_VAL;
  double hi = -HUGE_VAL;
  for (int y = 0; y < sh; ++y)
    for (int x = 0; x < sw; ++x) {
      if (!MaskedAt(mask, x, y)) continue;
      const double v = map[y][x];
      if (v <= lo) lo = v;
      if (v >= hi) hi = v;
    }
  // Catches two cases at once: without a usable masked sample lo is still +infinity, and an
  // infinite masked sample has itself become a limit.
  if (std::isinf(lo) || std::isinf(hi)) return std::nullopt;
  // A flat map would make the colour scale divide by zero. A map of 3.0 throughout gets the range
  // 2.5 to 3.5 and is drawn green, the middle of the scale.
  if (std::fabs(hi - lo) <= 1e-30) {
    lo -= 0.5;
    hi += 0.5;
  }

  TWavefrontMapLayout L;
  L.Lo = lo;
  L.Hi = hi;
  const int k = scale < 1 ? 1 : scale;
  L.Scale = k;
  const int margin = 8 * k;
  L.BarWidth = 24 * k;
  const int gap = 9 * k;
  const int w = width < 1 ? 1 : width;
  const int h = height < 1 ? 1 : height;

  QFont labelFont = font;
  labelFont.setPixelSize(13 * k);
  const QFontMetrics metrics(labelFont);
  int labelColumn = 62 * k;
  for (int l = 0; l < 6; ++l) {
    // Six evenly spaced values from hi down to lo: for 100 and -50 they are 100, 70, 40, 10, -20
    // and -50. The label column grows when a text needs more than its basic width.
    L.Labels[l] = FormatFloat("0.0", hi - (hi - lo) * l / 5) + " nm";
    const int tw = metrics.horizontalAdvance(QString::fromStdString(L.Labels[l]));
    if (tw + 8 * k > labelColumn) labelColumn = tw + 8 * k;
  }

  L.Left = margin;
  L.Top = margin;
  // At scale 1 with the basic label column, a width of 400 leaves 400 - 24 - 24 - 9 - 62 = 281
  // pixels for the map.
  int availW = w - 3 * margin - L.BarWidth - gap - labelColumn;
  int availH = h - 2 * margin;
  // With less than 32 * k pixels left for the map, the bar, labels and margins are dropped and the
  // map gets the whole area.
  L.WithBar = availW >= 32 * k;
  if (!L.WithBar) {
    L.Left = 0;
    L.Top = 0;
    availW = w;
    availH = h;
  }
  // The square takes the shorter of the two extents and is centred along the longer one. With a
  // bar and a very low picture, Side can come out zero or negative; WavefrontMapPicture tests for
  // that.
  L.Side = availW;
  if (availH > availW) {
    L.Top += (availH - availW) / 2;
  } else if (availW > availH) {
    L.Left += (availW - availH) / 2;
    L.Side = availH;
  }
  L.BarLeft = L.Left + L.Side + gap;
  // The first tick falls on the top row of the square and the last on its bottom row; Side 281
  // gives offsets 0, 56, 112, 168, 224 and 280.
  for (int l = 0; l < 6; ++l) L.TickRows[l] = L.Top + RoundInt((L.Side - 1) * l / 5.0);
  return L;
}

// Needs hi different from lo, which WavefrontMapLayout ensures by widening a flat range. An empty
// map yields the raster's minimum of one black pixel.
TRgbRaster WavefrontSamplePicture(const TDoubleImage& map, const TByteMask& mask, double lo, double hi) {
  TRgbRaster out(map.Width(), map.Height());
  const double range = hi - lo;
  for (int y = 0; y < map.Height(); ++y) {
    const double* mrow = map[y];
    for (int x = 0; x < map.Width(); ++x)
      out.SetPixel(x, y, MaskedAt(mask, x, y) ? FalseColour((mrow[x] - lo) / range) : clBlack);
  }
  return out;
}

std::optional<TRgbRaster> WavefrontMapPicture(const TDoubleImage& map, const TByteMask& mask, int width, int height,
                                              int scale, const QFont& font, TColor face) {
  const std::optional<TWavefrontMapLayout> layout = WavefrontMapLayout(map, mask, width, height, scale, font);
  if (!layout) return std::nullopt;
  const TWavefrontMapLayout& L = *layout;
  const int w = width < 1 ? 1 : width;
  const int h = height < 1 ? 1 : height;
  const int k = L.Scale;
  const int side = L.Side;
  const int sw = map.Width();
  const int sh = map.Height();

  TRgbRaster out(w, h);
  FillRgbRaster(out, face);
  // A picture too low for its margins shows the bare face colour; the vectors below need a
  // positive size.
  if (side < 1) return out;
  // At least 1, so that a square of one pixel does not divide 0 by 0.
  const double denom = side - 1 > 1 ? side - 1 : 1;
  std::vector<int> srcCol(side), srcRow(side);
  // Maps the first and last pixel exactly onto the first and last sample. With 5 samples on 9
  // pixels, pixel 3 lies at 4 * 3 / 8 = 1.5 and takes sample 2.
  for (int j = 0; j < side; ++j) srcCol[j] = RoundInt((sw - 1) * static_cast<double>(j) / denom);
  for (int i = 0; i < side; ++i) srcRow[i] = RoundInt((sh - 1) * static_cast<double>(i) / denom);
  const TRgbRaster samples = WavefrontSamplePicture(map, mask, L.Lo, L.Hi);
  for (int i = 0; i < side; ++i) {
    const int py = L.Top + i;
    if (py < 0 || py >= h) continue;
    const int sy = srcRow[i];
    for (int j = 0; j < side; ++j) {
      const int px = L.Left + j;
      if (px < 0 || px >= w) continue;
      out.SetPixel(px, py, samples.Pixel(srcCol[j], sy));
    }
  }
  if (!L.WithBar) return out;

  const int barLeft = L.BarLeft;
  const int barRight = barLeft + L.BarWidth - 1;
  // The top row has t = 1 (red, hi) and the bottom row t = 0 (blue, lo), in the same order as the
  // labels.
  for (int i = 0; i < side; ++i) out.FillSpan(barLeft, barRight, L.Top + i, FalseColour(1 - i / denom));
  // One-pixel black frame round the bar.
  out.FillSpan(barLeft, barRight, L.Top, clBlack);
  out.FillSpan(barLeft, barRight, L.Top + side - 1, clBlack);
  for (int i = 0; i < side; ++i) {
    out.FillSpan(barLeft, barLeft, L.Top + i, clBlack);
    out.FillSpan(barRight, barRight, L.Top + i, clBlack);
  }
  for (int l = 0; l < 6; ++l) out.FillSpan(barRight + 1, barRight + 4 * k, L.TickRows[l], clBlack);

  QFont labelFont = font;
  labelFont.setPixelSize(13 * k);
  const QFontMetrics metrics(labelFont);
  const int textHeight = metrics.height();
  QImage view = RgbRasterView(out);
  QPainter painter(&view);
  painter.setFont(labelFont);
  painter.setPen(Qt::black);
  for (int l = 0; l < 6; ++l) {
    // Centres the label on its tick, then keeps it inside the picture: with text 16 high in a
    // picture of 300, a tick at row 296 would start at 288 and is moved up to 284. drawText
    // expects the baseline, hence the added ascent.
    int textTop = std::max(L.TickRows[l] - textHeight / 2, 0);
    textTop = std::min(std::max(h - textHeight, 0), textTop);
    painter.drawText(QPoint(barRight + 1 + 5 * k, textTop + metrics.ascent()), QString::fromStdString(L.Labels[l]));
  }
  return out;
}

std::optional<TRgbRaster> WavefrontMapPicture(const TWavefrontResult& result, int width, int height, bool useFiltered,
                                              int scale, const QFont& font) {
  return WavefrontMapPicture(ChosenResultMap(result, useFiltered), result.Mask, width, height, scale, font,
                             ButtonFaceColor());
}

void RenderWavefrontMap(const TWavefrontResult& result, TImageControl* control, bool useFiltered, int scale) {
  if (!control) return;
  std::optional<TRgbRaster> picture =
      WavefrontMapPicture(result, control->ClientWidth(), control->ClientHeight(), useFiltered, scale, control->font());
  if (!picture) {
    // Without this the control would go on showing the map of an earlier result.
    control->ClearPicture();
    return;
  }
  control->SetPicture(RgbRasterToImage(std::move(*picture)));
}

namespace {
constexpr int kZernikeGridTag = 23111;
const char kGridTagProperty[] = "Tag";

// A cell without an item reads as empty text, so callers that must tell the two apart also test
// item().
QString CellText(const QTableWidget* grid, int row, int col) {
  const QTableWidgetItem* item = grid->item(row, col);
  return item ? item->text() : QString();
}

void SetCellText(QTableWidget* grid, int row, int col, const QString& text) {
  QTableWidgetItem* item = grid->item(row, col);
  // An existing item keeps its flags and font; these are set only when the item is created.
  if (item) {
    item->setText(text);
    return;
  }
  item = new QTableWidgetItem(text);
  item->setFlags(item->flags() & ~Qt::ItemIsEditable);
  if (row == 0) {
    // The fixed header row of the grid.
    item->setFlags(Qt::ItemIsEnabled);
    QFont bold = item->font();
    bold.setBold(true);
    item->setFont(bold);
  }
  grid->setItem(row, col, item);
}
}  // namespace

bool FillZernikeGrid(const TWavefrontResult& result, QTableWidget* grid) {
  if (!grid) return false;
  const auto& coeffs = result.Coefficients;
  const int rows = static_cast<int>(coeffs.size()) + 1;
  // The texts first, so that an unchanged result touches neither the grid nor
  // its update state (switching updates back on repaints by itself).
  std::vector<QString> texts(static_cast<std::size_t>(rows) * 5);
  static const char* const kHeader[5] = {"Use", "n", "m", "Aberration / annular Zernike mode", "Coefficient [nm]"};
  for (int c = 0; c < 5; ++c) texts[c] = QString::fromLatin1(kHeader[c]);
  for (int i = 0; i < static_cast<int>(coeffs.size()); ++i) {
    const TZernikeCoefficient& z = coeffs[i];
    // The texts lie row by row, five to a row; coefficient i goes to row i + 1 because row 0 is
    // the header.
    QString* row = &texts[static_cast<std::size_t>(i + 1) * 5];
    row[0] = z.Use ? QStringLiteral("YES") : QStringLiteral("NO");
    row[1] = QString::number(z.N);
    row[2] = QString::number(z.M);
    row[3] = QString::fromStdString(z.Name);
    row[4] = QString::fromStdString(FormatFloat("0.000000", z.ValueNm));
  }
  const bool shapeChanged = grid->columnCount() != 5 || grid->rowCount() != rows;
  // A grid without the property reads as 0, so its widths are still due.
  const bool widthsDue = grid->property(kGridTagProperty).toInt() != kZernikeGridTag;
  bool textsChanged = false;
  if (!shapeChanged)
    for (int r = 0; r < rows && !textsChanged; ++r)
      for (int c = 0; c < 5; ++c)
        if (CellText(grid, r, c) != texts[static_cast<std::size_t>(r) * 5 + c]) {
          textsChanged = true;
          break;
        }
  if (!shapeChanged && !widthsDue && !textsChanged) return false;

  // The previous state is restored at the end, so a caller that has switched updates off keeps
  // them off and no repaint is requested.
  const bool updates = grid->updatesEnabled();
  grid->setUpdatesEnabled(false);
  if (grid->columnCount() != 5) grid->setColumnCount(5);
  if (grid->rowCount() != rows) grid->setRowCount(rows);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < 5; ++c) {
      const QString& t = texts[static_cast<std::size_t>(r) * 5 + c];
      // The second test creates missing items whose text is empty, which the comparison alone
      // would take as already right.
      if (CellText(grid, r, c) != t || !grid->item(r, c)) SetCellText(grid, r, c, t);
    }
  if (widthsDue) {
    // Set once per grid; widths the user changes later stay.
    const int widths[5] = {60, 35, 35, 210, 120};
    for (int c = 0; c < 5; ++c) grid->setColumnWidth(c, widths[c]);
    grid->setProperty(kGridTagProperty, kZernikeGridTag);
  }
  grid->setUpdatesEnabled(updates);
  if (updates) grid->viewport()->update();
  return true;
}

// Works in two passes: the first finds mean, limits and counts, the second sums the squared
// deviations. The samples 1, 2, 3 and 6 give mean 3, a sum of 14, RMS sqrt(14 / 4) = 1.87 and PV
// 5. The divisor is n, not n - 1.
bool FiniteMaskedRmsPv(const TDoubleImage& map, const TByteMask& mask, int columns, double& rms, double& pv,
                       std::int64_t& nonFiniteCount, std::int64_t& validCount) {
  rms = pv = 0;
  nonFiniteCount = validCount = 0;
  const int rows = std::min(map.Height(), mask.Height());
  columns = std::min({columns, map.Width(), mask.Width()});
  double sum = 0, lo = HUGE_VAL, hi = -HUGE_VAL;
  std::int64_t n = 0;
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < columns; ++x) {
      if (mask[y][x] == 0) continue;
      const double v = map[y][x];
      if (!std::isfinite(v)) {
        ++nonFiniteCount;
        continue;
      }
      sum += v;
      lo = std::min(lo, v);
      hi = std::max(hi, v);
      ++n;
    }
  validCount = n;
  // nonFiniteCount is already set here, so a caller can tell an empty mask from one with only
  // non-finite samples.
  if (n == 0) return false;
  const double mean = sum / static_cast<double>(n);
  double ss = 0;
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < columns; ++x) {
      const double v = map[y][x];
      // Must select the same samples as the first pass, or the sum would not match n and the mean.
      if (mask[y][x] != 0 && std::isfinite(v)) ss += (v - mean) * (v - mean);
    }
  rms = std::sqrt(ss / static_cast<double>(n));
  pv = hi - lo;
  return true;
}

bool MapStatistics(const TWavefrontResult& result, bool useFiltered, double& rms, double& pv,
                   std::int64_t& nonFiniteCount, std::int64_t& validCount) {
  // Cleared before the size checks, so that every early return leaves zeros. Unlike the map
  // picture, which is refused for an infinite masked sample, the statistics skip such samples and
  // count them.
  rms = pv = 0;
  nonFiniteCount = validCount = 0;
  const TDoubleImage& map = ChosenResultMap(result, useFiltered);
  const TByteMask& mask = result.Mask;
  if (map.Width() == 0 || map.Height() == 0 || mask.Height() != map.Height()) return false;
  // Rows of one length: a mask of another width fails before any row counts.
  if (mask.Width() != map.Width()) return false;
  return FiniteMaskedRmsPv(map, mask, map.Width(), rms, pv, nonFiniteCount, validCount);
}

// Drops the counts: true does not mean that every masked sample was finite. A caller that needs to
// know must use MapStatistics.
bool MapRmsPv(const TWavefrontResult& result, bool useFiltered, double& rms, double& pv) {
  std::int64_t nonFinite = 0, valid = 0;
  return MapStatistics(result, useFiltered, rms, pv, nonFinite, valid);
}

bool WavefrontRmsPv(const TWavefrontResult& result, bool useFiltered, double& rms, double& pv) {
  return MapRmsPv(result, useFiltered, rms, pv);
}
