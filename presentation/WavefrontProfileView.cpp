/*
 * Draws a section through a wavefront as a line chart with axes, a title and a caption.
 * DrawWavefrontProfile passes the control's client size to WavefrontProfilePicture and shows the
 * image it returns. The layout comes first, from measured text sizes; then grid, frame and curve
 * are painted over each other in that order, all through the same two coordinate mappings.
 */
#include "presentation/WavefrontProfileView.h"

#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QPainter>
#include <QPalette>
#include <QPen>

#include <algorithm>
#include <cmath>

#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"
#include "presentation/ImageControl.h"

namespace {
// Ties go to the even number in the default rounding mode: 2.5 gives 2 and 3.5 gives 4. NaN and
// infinity become 0, as converting them to int is undefined.
int RoundHalfEven(double v) { return std::isfinite(v) ? static_cast<int>(std::nearbyint(v)) : 0; }
}  // namespace

std::optional<QImage> WavefrontProfilePicture(const TWavefrontProfile& profile, int width, int height,
                                              const std::string& title) {
  // Arrays of unequal length are used up to the shortest one.
  const std::size_t n = std::min({profile.X.size(), profile.OpdNm.size(), profile.Valid.size()});
  if (n < 2) throw EKelvoError("The profile does not contain enough points.");
  const int w = std::max(200, width), h = std::max(80, height);
  QImage img(w, h, QImage::Format_RGB888);
  // A new QImage has undefined pixels until it is filled.
  img.fill(Qt::white);
  QPainter p(&img);
  QFont titleFont("Sans", 9);
  titleFont.setBold(true);
  QFont labelFont("Sans", 8);
  const QFontMetrics tm(titleFont), lm(labelFont);
  const int t = tm.boundingRect("Ag").height();
  const int l = lm.boundingRect("Ag").height();
  const double lo = profile.MinNm, hi = profile.MaxNm;
  // Measures the labels at all five levels. The coarser scales with two or one intervals use a
  // subset of them, so the left margin always fits.
  int m = 0;
  for (int k = 0; k <= 4; ++k)
    m = std::max(m, lm.horizontalAdvance(QString::fromStdString(FormatFloat("0.0", lo + k * (hi - lo) / 4) + " nm")));
  const int left = m + 16, top = t + 10;
  // The bottom margin holds two lines of text, the axis numbers and the caption.
  const int pw = w - left - 16, ph = h - top - (2 * l + 14);
  if (pw < 20 || ph < 10) return std::nullopt;
  // Fewer grid lines on a low plot keep the labels apart: with l = 13, a height of 70 gets four
  // intervals, 40 gets two and 30 gets one.
  const int intervals = ph >= 5 * l ? 4 : (ph >= 3 * l ? 2 : 1);
  const double span = hi - lo;
  // Screen y grows downwards, so hi lies at the top: with top = 30, ph = 100, lo = -50 and hi =
  // 150, 0 nm falls on y = 105. On a flat profile 0 / 0 rounds to 0 and the curve runs along the
  // top edge.
  auto Y = [&](double v) { return top + RoundHalfEven(ph * (hi - v) / span); };
  auto X = [&](double x) { return left + RoundHalfEven(pw * (x + 1) / 2); };

  p.setPen(Qt::black);
  p.setFont(titleFont);
  p.drawText(left, 4 + tm.ascent(), QString::fromStdString(title));
  p.setFont(labelFont);
  p.drawText(8, t - l + 4 + lm.ascent(), "OPD");
  for (int k = 0; k <= intervals; ++k) {
    const double v = lo + k * span / intervals;
    const int y = Y(v);
    p.setPen(QColor(220, 220, 220));
    p.drawLine(left, y, left + pw, y);
    p.setPen(Qt::black);
    p.drawLine(left - 4, y, left, y);
    const QString label = QString::fromStdString(FormatFloat("0.0", v) + " nm");
    p.drawText(left - 8 - lm.horizontalAdvance(label), y - l / 2 + lm.ascent(), label);
  }
  // Outside this range the zero line would fall beyond the frame.
  if (lo <= 0 && 0 <= hi) {
    p.setPen(QPen(QColor(100, 100, 100), 1, Qt::DashLine));
    p.drawLine(left, Y(0), left + pw, Y(0));
  }
  p.setPen(QPen(QColor(160, 160, 160), 1, Qt::DotLine));
  p.drawLine(X(0), top, X(0), top + ph);
  p.setPen(QPen(Qt::black, 1));
  p.setBrush(Qt::NoBrush);
  p.drawRect(left, top, pw, ph);
  for (int k = 0; k <= 4; ++k) {
    const int x = left + k * (pw / 4);
    p.drawLine(x, top + ph, x, top + ph + 4);
    const QString label = QString::fromStdString(FormatFloat("0.0", -1.0 + 0.5 * k));
    p.drawText(x - lm.horizontalAdvance(label) / 2, top + ph + 6 + lm.ascent(), label);
  }
  p.setPen(QPen(QColor(0, 76, 153), 2));
  bool open = false;
  QPoint last;
  for (std::size_t i = 0; i < n; ++i) {
    if (!profile.Valid[i] || !std::isfinite(profile.OpdNm[i])) {
      // An invalid sample breaks the curve instead of being bridged: validity 1, 1, 0, 1, 1 draws
      // two separate segments. A lone valid sample between gaps leaves no mark.
      open = false;
      continue;
    }
    const QPoint pt(X(profile.X[i]), Y(profile.OpdNm[i]));
    if (open) p.drawLine(last, pt);
    last = pt;
    open = true;
  }
  // The palette is asked for only when an application object exists; otherwise a fixed grey is
  // used.
  const QColor grey = QGuiApplication::instance() ? QGuiApplication::palette().color(QPalette::Disabled, QPalette::Text)
                                                  : QColor(128, 128, 128);
  p.setPen(grey);
  p.drawText(left, h - l - 4 + lm.ascent(),
             QString::fromStdString(Fmt("Normalized pupil coordinate. Section at y = %d px; minimum %.3f nm; maximum "
                                        "%.3f nm; section PV %.3f nm",
                                        profile.Row, lo, hi, hi - lo)));
  // Painting must end before img is handed to the return value, since p itself is destroyed only
  // after that.
  p.end();
  return img;
}

void DrawWavefrontProfile(const TWavefrontProfile& profile, TImageControl* control, const std::string& title) {
  if (!control) return;
  std::optional<QImage> img = WavefrontProfilePicture(profile, control->ClientWidth(), control->ClientHeight(), title);
  // No image means that the plot area is too small, and the old picture is cleared. A profile with
  // fewer than two points throws instead and leaves the control as it was.
  if (img)
    control->SetPicture(*img);
  else
    control->ClearPicture();
}
