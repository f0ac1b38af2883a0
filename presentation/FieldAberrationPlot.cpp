// The coma and astigmatism field plot (see FieldAberrationPlot.h).
#include "presentation/FieldAberrationPlot.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <string>

namespace {

constexpr double kPi = 3.14159265358979323846;
const QColor kComaColour(200, 0, 0);
const QColor kAstigmatismColour(0, 0, 200);

// Coma and astigmatism are searched together, which is what gives both panels one common scale.
// Non-finite values are skipped, and an empty list or one without a positive length gives 0.
double LongestVectorNm(const std::vector<TFieldPlotStar>& stars) {
  double longest = 0;
  for (const TFieldPlotStar& s : stars)
    for (double v : {s.ComaNm, s.AstigmatismNm})
      if (std::isfinite(v)) longest = std::max(longest, v);
  return longest;
}

// The largest 1, 2 or 5 times a power of ten that is not above v.
double RoundLengthNotAbove(double v) {
  // Needs v above zero for the logarithm. For 340 the power is 100; 500 is too long, 200 fits and
  // is returned.
  const double p = std::pow(10.0, std::floor(std::log10(v)));
  for (double f : {5.0, 2.0, 1.0})
    if (f * p <= v) return f * p;
  // Reached only when rounding in log10 or pow leaves p a trace above v.
  return p;
}

// Whole nanometres from 1 nm up; below that two significant digits, since rounding to an integer
// would turn 0.2 nm into 0.
QString NmText(double nm) {
  return QString::fromStdString(
      (nm >= 1 ? std::to_string(static_cast<long long>(std::lround(nm))) : QString::number(nm, 'g', 2).toStdString()) +
      " nm");
}

}  // namespace

// Field point 0 lies at the middle of the panel's frame. With left 50, width 200 and 100 pixels
// per field unit, x = 0.5 lands at 50 + 100 + 50 = 200.
double TFieldPlotGeometry::PixelX(int panel, double x) const {
  const QRect& r = Panels[panel];
  return r.left() + r.width() / 2.0 + x * PxPerField;
}

double TFieldPlotGeometry::PixelY(int panel, double y) const {
  const QRect& r = Panels[panel];
  return r.top() + r.height() / 2.0 + y * PxPerField;
}

// Splits the picture into two halves, takes off the text bands and the room for vectors, and fits
// the frame into what is left with one scale for both axes. For 800 x 400 pixels, a font height of
// 16 and half sizes 0.8 and 0.6, room is 50.4, the free area 283.2 x 235.2, and the scale min(177,
// 196) = 177 pixels per field unit.
TFieldPlotGeometry FieldPlotGeometry(const std::vector<TFieldPlotStar>& stars, double halfWidth, double halfHeight,
                                     int width, int height, const QFont& font) {
  TFieldPlotGeometry g;
  const int fh = QFontMetrics(font).height();
  // A half size that is zero, negative or NaN becomes 1, so the divisions below stay defined.
  const double hw = halfWidth > 0 ? halfWidth : 1, hh = halfHeight > 0 ? halfHeight : 1;
  const int top = fh + 6, bottom = 2 * fh + 10, side = fh / 2;
  const int half = std::max(1, width / 2);
  // Room around the frame for the vectors of its outermost stars: the
  // longest vector is as long as that room.
  const double room = 0.15 * std::max(10, std::min(half - 2 * side, height - top - bottom));
  // The floor of 10 pixels keeps the scale positive in a tiny picture, even if the frame then
  // reaches beyond it.
  const double aw = std::max(10.0, half - 2 * side - 2 * room), ah = std::max(10.0, height - top - bottom - 2 * room);
  g.PxPerField = std::min(aw / (2 * hw), ah / (2 * hh));
  const int fw = static_cast<int>(std::lround(2 * hw * g.PxPerField));
  const int fhh = static_cast<int>(std::lround(2 * hh * g.PxPerField));
  for (int p = 0; p < 2; ++p)
    g.Panels[p] = QRect(static_cast<int>(p * half + side + room + (aw - fw) / 2),
                        static_cast<int>(top + room + (ah - fhh) / 2), fw, fhh);
  const double longest = LongestVectorNm(stars);
  // Without a positive length both values stay 0, which the drawing takes as the sign to leave out
  // the vectors and the bar. With room 50.4 and a longest vector of 340 nm, the 200 nm bar is 29.6
  // pixels long.
  if (longest > 0) {
    g.PxPerNm = room / longest;
    g.ScaleBarNm = RoundLengthNotAbove(longest);
  }
  return g;
}

QImage FieldAberrationPlotPicture(const std::vector<TFieldPlotStar>& stars, double halfWidth, double halfHeight,
                                  int width, int height, const QFont& font) {
  // A size below 1 would give a null image that cannot be painted on, so the clamped size is used
  // for both the image and the geometry.
  width = std::max(1, width);
  height = std::max(1, height);
  QImage img(width, height, QImage::Format_RGB32);
  img.fill(Qt::white);
  const TFieldPlotGeometry g = FieldPlotGeometry(stars, halfWidth, halfHeight, width, height, font);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing, true);
  p.setFont(font);
  const QFontMetrics fm(font);
  const int fh = fm.height();
  // The literals are split because a hex escape swallows every hex digit after it: unsplit, the
  // digit that follows would become part of the escape.
  const char* titles[2] = {"Coma Z(3,\xC2\xB1"
                           "1): arrows in its direction",
                           "Astigmatism Z(2,\xC2\xB1"
                           "2): bars along its axis"};
  const QColor colours[2] = {kComaColour, kAstigmatismColour};
  for (int panel = 0; panel < 2; ++panel) {
    const QRect& r = g.Panels[panel];
    const double cx = g.PixelX(panel, 0), cy = g.PixelY(panel, 0);
    QFont bold = font;
    bold.setBold(true);
    p.setFont(bold);
    p.setPen(Qt::black);
    // Must match the half computed in FieldPlotGeometry, or the titles no longer sit over their
    // panels.
    const int half = std::max(1, width / 2);
    p.drawText(QRect(panel * half, 2, half, fh + 2), Qt::AlignHCenter | Qt::AlignVCenter,
               QString::fromUtf8(titles[panel]));
    p.setFont(font);
    // The frame, its centre, and the field radius 0.5 (1 is a corner).
    p.save();
    // The circle can be larger than a flat or narrow frame, so it is clipped. The clip has to be
    // lifted again before the vectors, which may run past the frame into the room kept for them.
    p.setClipRect(r.adjusted(-1, -1, 1, 1));
    p.setPen(QPen(QColor(200, 200, 200), 1, Qt::DashLine));
    p.drawEllipse(QPointF(cx, cy), 0.5 * g.PxPerField, 0.5 * g.PxPerField);
    p.drawLine(QPointF(r.left(), cy), QPointF(r.right(), cy));
    p.drawLine(QPointF(cx, r.top()), QPointF(cx, r.bottom()));
    p.restore();
    p.setPen(QPen(QColor(90, 90, 90), 1));
    p.setBrush(Qt::NoBrush);
    p.drawRect(r);
    // The vectors, then the stars and their numbers on top.
    for (const TFieldPlotStar& s : stars) {
      const double x = g.PixelX(panel, s.X), y = g.PixelY(panel, s.Y);
      const double nm = panel == 0 ? s.ComaNm : s.AstigmatismNm;
      const double deg = panel == 0 ? s.ComaAngleDeg : s.AstigmatismAngleDeg;
      // A star without a drawable vector is skipped here only; the next loop still draws its dot
      // and number.
      if (!std::isfinite(nm) || !std::isfinite(deg) || !(nm > 0) || !(g.PxPerNm > 0)) continue;
      const double len = nm * g.PxPerNm, a = deg * kPi / 180;
      // Field y and pixel y both grow downwards, so the sine is used without a sign change: 90
      // degrees points down.
      const double dx = std::cos(a), dy = std::sin(a);
      if (panel == 0) {
        p.setPen(QPen(kComaColour, 2, Qt::SolidLine, Qt::RoundCap));
        const QPointF tip(x + len * dx, y + len * dy);
        p.drawLine(QPointF(x, y), tip);
        // The head shrinks with short arrows so that it never outgrows the shaft: 4.5 pixels for a
        // length of 10, and 7 from about 15.6 upwards.
        const double head = std::min(7.0, 0.45 * len);
        for (double turn : {+0.45, -0.45}) {
          const double b = a + kPi + turn;
          p.drawLine(tip, QPointF(tip.x() + head * std::cos(b), tip.y() + head * std::sin(b)));
        }
      } else {
        p.setPen(QPen(kAstigmatismColour, 3, Qt::SolidLine, Qt::FlatCap));
        // Half the length goes to each side, so the bar's full length compares directly with an
        // arrow's, and angles 0 and 180 give the same bar.
        p.drawLine(QPointF(x - 0.5 * len * dx, y - 0.5 * len * dy), QPointF(x + 0.5 * len * dx, y + 0.5 * len * dy));
      }
    }
    for (const TFieldPlotStar& s : stars) {
      const double x = g.PixelX(panel, s.X), y = g.PixelY(panel, s.Y);
      p.setPen(Qt::NoPen);
      p.setBrush(Qt::black);
      p.drawEllipse(QPointF(x, y), 2.5, 2.5);
      p.setBrush(Qt::NoBrush);
      p.setPen(QColor(60, 60, 60));
      p.drawText(QPointF(x + 4, y - 4), QString::number(s.Number));
    }
    // The scale bar and the key below the frame.
    const int yBar = height - 2 * fh - 10 + fh / 2 + 3;  // in the bottom band, below any vector
    p.setPen(Qt::black);
    if (g.ScaleBarNm > 0) {
      // Uses the same pixels per nm as the vectors, so the bar measures both panels.
      const double bar = g.ScaleBarNm * g.PxPerNm;
      p.setPen(QPen(colours[panel], panel == 0 ? 2 : 3));
      p.drawLine(QPointF(r.left(), yBar), QPointF(r.left() + bar, yBar));
      p.setPen(Qt::black);
      p.drawText(QPointF(r.left() + bar + 6, yBar + fm.ascent() / 2.0 - 1), NmText(g.ScaleBarNm) + " RMS");
    } else {
      // Shown whenever no star has a finite length above zero, an empty list included.
      p.drawText(QPointF(r.left(), yBar + fm.ascent() / 2.0), "no solved star");
    }
    p.setPen(QColor(90, 90, 90));
    p.drawText(QPointF(r.left(), yBar + fh + 2 + fm.ascent() / 2.0),
               "dashed circle: field radius 0.5 (1 at the frame's corners)");
  }
  // Ends the painting before img is returned; otherwise p would still be active on it while the
  // return value is formed.
  p.end();
  return img;
}
