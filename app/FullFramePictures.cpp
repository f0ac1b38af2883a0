// The full-frame window's pictures (see FullFramePictures.h).
#include "app/FullFramePictures.h"

#include <QFont>
#include <QFontMetrics>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "app/GuiLayout.h"
#include "imaging/TextFormat.h"
#include "presentation/FieldAberrationPlot.h"

namespace {

// Halves go to the even neighbour under the default rounding mode, so 2.5 gives 2 and 3.5 gives 4.
// NaN and infinities become 0 and huge values are clamped first, because casting a value outside
// the range of int is undefined.
int RoundEven(double v) {
  if (!std::isfinite(v)) return 0;
  return static_cast<int>(std::nearbyint(std::clamp(v, -1e9, 1e9)));
}

QImage BlankPicture(int width, int height, const QColor& colour) {
  // A zero-sized QImage is null and cannot be painted on, so each side is at least 1 px.
  QImage img(std::max(1, width), std::max(1, height), QImage::Format_RGB888);
  img.fill(colour);
  return img;
}

// The star's centre in picture pixels for a placement.
QPoint PicturePoint(double x, double y, const TFieldPlacement& p) {
  // The scaled coordinate is rounded before the whole-pixel offset is added: x = 102 at Scale 0.25
  // and OffsetX 10 gives 25.5, rounded to 26, so 36.
  return QPoint(RoundEven(x * p.Scale) + p.OffsetX, RoundEven(y * p.Scale) + p.OffsetY);
}

}  // namespace

// The images are not owned and must outlive their use here. Changed pixels behind an unchanged
// pointer go unnoticed, so this or Reset has to be called after such a change too.
void TFieldPictureCache::SetImages(const TDoubleImage* intra, const TDoubleImage* extra) {
  images_[0] = intra;
  images_[1] = extra;
  Reset();
}

// Null bitmaps force FieldBitmap to draw again, and the cleared flags make it measure the grey
// ranges again before the old limits are read.
void TFieldPictureCache::Reset() {
  for (QImage& b : bitmaps_) b = QImage();
  rangeKnown_[0] = rangeKnown_[1] = false;
}

// Each index holds one picture, that of the last size asked for. The returned reference points
// into the cache and its content changes when that index is redrawn or Reset runs, so callers that
// paint on it take a copy first.
const QImage& TFieldPictureCache::FieldBitmap(int index, int width, int height) {
  index = std::clamp(index, 0, 2);
  const int W = std::max(1, width), H = std::max(1, height);
  QImage& cached = bitmaps_[index];
  if (!cached.isNull() && cached.width() == W && cached.height() == H) return cached;
  // Index 2 reads the INTRA side, so the dimmed picture shares its grey range with index 0.
  const int side = index == 1 ? 1 : 0;
  const int brightest = index == 2 ? 160 : 255;
  QImage img = BlankPicture(W, H, Qt::black);
  const TDoubleImage* image = images_[side];
  // With no image the picture stays black, and that black picture is cached as well until the size
  // changes or Reset is called.
  if (image && image->Width() > 0 && image->Height() > 0) {
    // The range belongs to the image and not to the picture size, so a resize redraws without
    // measuring it again.
    if (!rangeKnown_[side]) {
      FieldGreyRange(*image, lowest_[side], highest_[side]);
      rangeKnown_[side] = true;
    }
    const int w = image->Width(), h = image->Height();
    const TFieldPlacement p = FieldPlacement(w, h, W, H);
    const int rows = RoundEven(h * p.Scale), columns = RoundEven(w * p.Scale);
    std::vector<int> sourceColumn(static_cast<std::size_t>(std::max(columns, 0)));
    // Nearest-pixel sampling, worked out once for all rows: at Scale 0.25 picture column 3 reads
    // source column 12. The minimum keeps the index inside the image.
    for (int v = 0; v < columns; ++v) sourceColumn[v] = std::min(w - 1, static_cast<int>(std::floor(v / p.Scale)));
    for (int u = 0; u < rows; ++u) {
      const int ty = p.OffsetY + u;
      if (ty < 0 || ty >= H) continue;
      const double* src = (*image)[std::min(h - 1, static_cast<int>(std::floor(u / p.Scale)))];
      uchar* line = img.scanLine(ty);
      for (int v = 0; v < columns; ++v) {
        const int tx = p.OffsetX + v;
        if (tx < 0 || tx >= W) continue;
        const auto g =
            static_cast<uchar>(FieldGreyLevel(src[sourceColumn[v]], lowest_[side], highest_[side], brightest));
        // RGB888 stores three bytes per pixel, and equal values in all three give grey.
        uchar* px = line + 3 * static_cast<std::ptrdiff_t>(tx);
        px[0] = px[1] = px[2] = g;
      }
    }
  }
  cached = std::move(img);
  return cached;
}

QImage FieldPicture(TFieldPictureCache& cache, const TDoubleImage& image, bool extraSide,
                    const TFullFrameStarArray& stars, int width, int height) {
  if (image.Width() <= 0 || image.Height() <= 0) return QImage();
  const int W = std::max(1, width), H = std::max(1, height);
  // The marks are painted on a copy; painting on the cached bitmap would leave old circles behind
  // after the stars change.
  QImage picture = cache.FieldBitmap(extraSide ? 1 : 0, W, H).copy();
  const TFieldPlacement p = FieldPlacement(image.Width(), image.Height(), W, H);
  QPainter painter(&picture);
  painter.setBrush(Qt::NoBrush);
  for (int i = 0; i < static_cast<int>(stars.size()); ++i) {
    const TFullFrameStar& s = stars[i];
    const QPoint c = PicturePoint(extraSide ? s.ExtraX : s.IntraX, extraSide ? s.ExtraY : s.IntraY, p);
    // Both sides use the INTRA radius, enlarged by a quarter so the circle lies outside a disc of
    // that size: 40 px at Scale 0.25 gives 12.5, rounded to 12. Tiny discs still get 5 px.
    const int r = std::max(5, RoundEven(1.25 * s.IntraRadiusPx * p.Scale));
    painter.setPen(QPen(s.Selected ? QColor(0, 255, 0) : QColor(255, 0, 0), 2));
    painter.drawEllipse(QRect(c.x() - r, c.y() - r, 2 * r, 2 * r));
    painter.setPen(QColor(255, 255, 0));
    painter.drawText(c.x() + r + 2, c.y() + painter.fontMetrics().ascent(), QString::number(i + 1));  // top at Y
  }
  return picture;
}

QImage StarMapPicture(TFieldPictureCache& cache, const TDoubleImage& intra, const TFullFrameStarArray& stars,
                      int selectedStar, int width, int height) {
  const int W = std::max(1, width), H = std::max(1, height);
  if (intra.Width() <= 0 || intra.Height() <= 0) return BlankPicture(W, H, Qt::black);
  QImage picture = cache.FieldBitmap(2, W, H).copy();
  const TFieldPlacement p = FieldPlacement(intra.Width(), intra.Height(), W, H);
  QPainter painter(&picture);
  painter.setBrush(QColor(255, 0, 0));
  painter.setPen(QColor(255, 0, 0));
  for (const TFullFrameStar& s : stars) {
    if (s.State != kStarSolved) continue;
    const QPoint c = PicturePoint(s.IntraX, s.IntraY, p);
    painter.drawEllipse(QRect(c.x() - 3, c.y() - 3, 7, 7));
  }
  // An index outside the array, such as -1, or an unsolved star simply gives no cross. It is drawn
  // after the dots so that none of them covers it.
  if (selectedStar >= 0 && selectedStar < static_cast<int>(stars.size()) && stars[selectedStar].State == kStarSolved) {
    const QPoint c = PicturePoint(stars[selectedStar].IntraX, stars[selectedStar].IntraY, p);
    painter.setPen(QPen(QColor(0, 255, 0), 2));
    painter.drawLine(c.x() - 6, c.y(), c.x() + 6, c.y());
    painter.drawLine(c.x(), c.y() - 6, c.x(), c.y() + 6);
    painter.setBrush(QColor(0, 255, 0));
    painter.setPen(QPen(QColor(0, 255, 0), 1));
    painter.drawEllipse(QRect(c.x() - 2, c.y() - 2, 5, 5));
  }
  return picture;
}

// Maps -HalfRange to Left and +HalfRange to Left + Width, without clamping. With Left 72, Width
// 400 and HalfRange 0.8, field 0.4 gives 300 + 72 = 372. HalfRange must not be zero.
int TMtfPlotArea::XOf(double field) const { return RoundEven(Width * (field / HalfRange + 1) / 2) + Left; }

// Picture rows grow downwards, so the height is subtracted from the bottom edge: Top 30, Height
// 200 and MTF 0.25 give 180. NaN is plotted at the bottom as 0.
int TMtfPlotArea::YOf(double mtf) const {
  const double m = std::isnan(mtf) ? 0 : std::clamp(mtf, 0.0, 1.0);
  return Top + Height - RoundEven(Height * m);
}

// The margins leave room for labels and titles. The 20 px minimum keeps the area drawable, but in
// a very small picture it can reach past the edges. HalfRange stays 1 here.
TMtfPlotArea MtfPlotArea(int width, int height) {
  TMtfPlotArea a;
  a.Left = Scale96(72);
  a.Top = Scale96(30);
  const int W = std::max(1, width), H = std::max(1, height);
  a.Width = std::max(20, W - a.Left - Scale96(24));
  a.Height = std::max(20, H - a.Top - Scale96(56));
  return a;
}

TMtfPlotArea MtfPlotArea(int width, int height, const TFieldFrame& frame) {
  TMtfPlotArea a = MtfPlotArea(width, height);
  // The EXTRA size stands in when the INTRA frame has no usable size; if neither has, HalfRange
  // keeps its default of 1.
  const bool intra = frame.IntraWidth > 1 && frame.IntraHeight > 1;
  const int w = intra ? frame.IntraWidth : frame.ExtraWidth, h = intra ? frame.IntraHeight : frame.ExtraHeight;
  // The half width is measured between the centres of the outer pixels: a 4001 px wide frame with
  // a field scale of 2500 px gives 2000 / 2500 = 0.8.
  if (w > 1 && h > 1) a.HalfRange = std::max((w - 1) / 2.0, 1.0) / FieldScalePx(w, h);
  return a;
}

QImage MtfPlotPicture(const TFullFrameStarArray& stars, const TFieldFrame& frame, int width, int height) {
  const int W = std::max(1, width), H = std::max(1, height);
  const TMtfPlotArea a = MtfPlotArea(W, H, frame);
  const int L = a.Left, T = a.Top, PW = a.Width, PH = a.Height;
  QImage picture = BlankPicture(W, H, Qt::white);
  QPainter painter(&picture);

  painter.setPen(QColor(0xC0, 0xC0, 0xC0));
  // Multiplying before dividing puts the last line exactly on the far edge. The division truncates
  // while XOf rounds, so a grid line can sit one pixel off a point of the same value: PW = 405 and
  // i = 3 give 121 against 122.
  for (int i = 0; i <= 10; ++i) {
    painter.drawLine(L + i * PW / 10, T, L + i * PW / 10, T + PH);
    painter.drawLine(L, T + i * PH / 10, L + PW, T + i * PH / 10);
  }
  const int centre = a.XOf(0);
  // Dashes of four pixels on and four off mark field X = 0. The bounds test is needed because the
  // minimum plot area can extend beyond a small picture.
  for (int y = T; y < T + PH; ++y)
    if (((y - T) / 4) % 2 == 0 && centre >= 0 && centre < W && y >= 0 && y < H)
      picture.setPixelColor(centre, y, Qt::black);
  painter.setPen(Qt::black);
  painter.setBrush(Qt::NoBrush);
  painter.drawRect(L, T, PW, PH);

  QFont font = painter.font();
  font.setPointSize(8);
  painter.setFont(font);
  QFontMetrics fm(font);
  for (int i = 0; i <= 10; ++i) {
    // The tables' field X at the grid line, with their decimals but one.
    const QString fx = QString::fromStdString(FormatFloat("0.00", a.HalfRange * (i * 2 / 10.0 - 1)));
    // drawText takes the baseline, so the ascent is added to place the top of the text. With
    // HalfRange 0.8 the label at i = 7 is 0.8 * 0.4 = 0.32.
    painter.drawText(L + i * PW / 10 - Scale96(14), T + PH + Scale96(6) + fm.ascent(), fx);
    const QString my = QString::fromStdString(FormatFloat("0.0", static_cast<float>(i) / 10.0f));
    painter.drawText(L - Scale96(8) - fm.horizontalAdvance(my), T + PH - i * PH / 10 - fm.height() / 2 + fm.ascent(),
                     my);
  }
  font.setPointSize(10);
  painter.setFont(font);
  // Font metrics keep the font they were built from, so they are rebuilt after the size change.
  fm = QFontMetrics(font);
  const QString xTitle = "Field X (as in the tables; r = 1 at the frame's corners)", yTitle = "MTF contrast";
  painter.drawText(L + (PW - fm.horizontalAdvance(xTitle)) / 2, H - Scale96(4) - fm.height() + fm.ascent(), xTitle);
  painter.drawText(L, std::max(0, T - Scale96(4) - fm.height()) + fm.ascent(), yTitle);

  const int frequencies[3] = {10, 20, 40};
  const QColor colours[3] = {QColor(255, 0, 0), QColor(0, 128, 0), QColor(0, 0, 255)};
  TFieldPoints points[3];
  for (int k = 0; k < 3; ++k) points[k] = MtfFieldPoints(stars, frequencies[k]);
  // All curves are drawn before any markers, so no line hides a star's point. A frequency with
  // fewer than two curve points gets no line, but its markers still appear.
  for (int k = 0; k < 3; ++k) {
    const TFieldPoints curve = MtfCurve(points[k]);
    if (curve.size() < 2) continue;
    painter.setPen(QPen(colours[k], 2));
    for (std::size_t i = 1; i < curve.size(); ++i)
      painter.drawLine(a.XOf(curve[i - 1].X), a.YOf(curve[i - 1].Y), a.XOf(curve[i].X), a.YOf(curve[i].Y));
  }
  for (int k = 0; k < 3; ++k) {
    painter.setPen(QPen(colours[k], 1));
    painter.setBrush(colours[k]);
    for (const TFieldPoint& pt : points[k]) {
      const int x = a.XOf(pt.X), y = a.YOf(pt.Y);
      painter.drawEllipse(QRect(x - 3, y - 3, 6, 6));
    }
  }
  // The legend's position is measured from this one label, as all three have two digits and the
  // same unit.
  const QString wide = "40 lp/mm";
  const int lineHeight = std::max(Scale96(18), fm.height() + Scale96(2));
  const int lx = L + PW - Scale96(36) - fm.horizontalAdvance(wide);
  for (int k = 0; k < 3; ++k) {
    const int ly = T + Scale96(12) + k * lineHeight;
    painter.setPen(Qt::black);
    painter.setBrush(colours[k]);
    painter.drawRect(lx, ly, Scale96(18), Scale96(12));
    painter.setBrush(Qt::NoBrush);
    painter.drawText(lx + Scale96(24), ly + Scale96(6) - fm.height() / 2 + fm.ascent(),
                     QString::fromStdString(std::to_string(frequencies[k]) + " lp/mm"));
  }
  return picture;
}

QImage FieldAberrationPicture(const TFullFrameStarArray& stars, int frameWidth, int frameHeight, int width, int height,
                              const QFont& font) {
  std::vector<TFieldPlotStar> plot;
  // The number is the array index plus one, as in FieldPicture, so a star has the same number in
  // both pictures.
  for (const TFieldAberration& a : FieldAberrations(stars))
    plot.push_back(
        {a.StarIndex + 1, a.FieldX, a.FieldY, a.ComaNm, a.ComaAngleDeg, a.AstigmatismNm, a.AstigmatismAngleDeg});
  const double scale = FieldScalePx(frameWidth, frameHeight);
  // Same formula as HalfRange in MtfPlotArea, so both plots end at the same field X for the same
  // frame.
  const double halfWidth = std::max((frameWidth - 1) / 2.0, 1.0) / scale;
  const double halfHeight = std::max((frameHeight - 1) / 2.0, 1.0) / scale;
  return FieldAberrationPlotPicture(plot, halfWidth, halfHeight, width, height, font);
}
