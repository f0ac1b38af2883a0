// The coma and astigmatism field plot: stars land where their field position
// says on both panels, a coma arrow runs from its star in its direction and
// not the other way, an astigmatism bar lies along its axis on both sides of
// the star, and both share one nm scale with a round scale bar.
#include <gtest/gtest.h>

#include <cmath>

#include <QFontMetrics>

#include "presentation/FieldAberrationPlot.h"
#include "tests/presentation/PresentationTestSupport.h"

namespace {

// Any pixel of the 3 x 3 block around (x, y) of the colour: a thin slanted
// line covers its pixels only partly.
template <class F>
bool AnyNear(const QImage& img, double x, double y, F colour) {
  const int cx = static_cast<int>(std::lround(x)), cy = static_cast<int>(std::lround(y));
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx)
      if (colour(img.pixel(cx + dx, cy + dy))) return true;
  return false;
}

bool Reddish(const QImage& img, double x, double y) {
  return AnyNear(img, x, y, [](QRgb c) { return qRed(c) > 150 && qGreen(c) < 110 && qBlue(c) < 110; });
}

bool Bluish(const QImage& img, double x, double y) {
  return AnyNear(img, x, y, [](QRgb c) { return qBlue(c) > 150 && qRed(c) < 110 && qGreen(c) < 110; });
}

// A point at distance d from (x, y) in the direction deg (clockwise on the screen, y down).
double Along(double x, double deg, double d, bool isX) {
  const double a = deg * 3.14159265358979323846 / 180;
  return x + d * (isX ? std::cos(a) : std::sin(a));
}

}  // namespace

TEST_F(TGuiTest, FieldPlotPlacesStarsAndScalesBothPanelsAlike) {
  const QFont font;
  const std::vector<TFieldPlotStar> stars = {{1, 0.4, -0.3, 12, 0, 30, 90}, {2, -0.6, 0.5, 3, 180, 4, 0}};
  const TFieldPlotGeometry g = FieldPlotGeometry(stars, 0.8, 0.6, 1000, 500, font);
  for (int p = 0; p < 2; ++p) {
    // The frame keeps its 4:3 shape and sits in its half of the picture.
    EXPECT_NEAR(g.Panels[p].width() / double(g.Panels[p].height()), 0.8 / 0.6, 0.02);
    EXPECT_GE(g.Panels[p].left(), p * 500);
    EXPECT_LE(g.Panels[p].right(), (p + 1) * 500);
    // Field (0.8, 0.6) is the frame's corner; y grows downwards.
    EXPECT_NEAR(g.PixelX(p, 0.8), g.Panels[p].left() + g.Panels[p].width(), 1.0);
    EXPECT_NEAR(g.PixelY(p, 0.6), g.Panels[p].top() + g.Panels[p].height(), 1.0);
    EXPECT_LT(g.PixelY(p, -0.3), g.PixelY(p, 0.5));
  }
  // The longest vector (30 nm) drawn from any corner of the frame stays in
  // its half of the picture and below the title; the bar shows 20 nm.
  const double longest = 30 * g.PxPerNm;
  EXPECT_GT(longest, 0.1 * g.Panels[0].height());
  for (int p = 0; p < 2; ++p) {
    EXPECT_GE(g.PixelX(p, -0.8) - longest, p * 500);
    EXPECT_LE(g.PixelX(p, 0.8) + longest, (p + 1) * 500);
    EXPECT_GE(g.PixelY(p, -0.6) - longest, QFontMetrics(font).height());
    EXPECT_LE(g.PixelY(p, 0.6) + longest, 500);
  }
  EXPECT_EQ(g.ScaleBarNm, 20);
  EXPECT_EQ(FieldPlotGeometry({{1, 0, 0, 0.7, 0, 0, 0}}, 0.8, 0.6, 1000, 500, font).ScaleBarNm, 0.5);
  EXPECT_EQ(FieldPlotGeometry({{1, 0, 0, 0, 0, 0, 0}}, 0.8, 0.6, 1000, 500, font).ScaleBarNm, 0);
}

TEST_F(TGuiTest, ComaArrowsPointOneWayAndAstigmatismBarsLieAlongTheirAxis) {
  const QFont font;
  struct TCase {
    double comaDeg, astigDeg;
  } cases[] = {{0, 90}, {90, 0}, {225, 45}, {300, 150}};
  for (const auto& c : cases) {
    const std::vector<TFieldPlotStar> stars = {{1, 0.1, -0.1, 20, c.comaDeg, 20, c.astigDeg}};
    const QImage img = FieldAberrationPlotPicture(stars, 0.8, 0.6, 1000, 560, font);
    const TFieldPlotGeometry g = FieldPlotGeometry(stars, 0.8, 0.6, 1000, 560, font);
    const double len = 20 * g.PxPerNm;
    ASSERT_GT(len, 40);
    // Coma: red half-way along the arrow, white half-way the other way.
    const double x0 = g.PixelX(0, 0.1), y0 = g.PixelY(0, -0.1);
    EXPECT_TRUE(Reddish(img, Along(x0, c.comaDeg, 0.5 * len, true), Along(y0, c.comaDeg, 0.5 * len, false)))
        << c.comaDeg;
    EXPECT_FALSE(
        Reddish(img, Along(x0, c.comaDeg + 180, 0.5 * len, true), Along(y0, c.comaDeg + 180, 0.5 * len, false)))
        << c.comaDeg;
    EXPECT_FALSE(Reddish(img, Along(x0, c.comaDeg + 90, 0.5 * len, true), Along(y0, c.comaDeg + 90, 0.5 * len, false)))
        << c.comaDeg;
    // Astigmatism: blue on both sides of the star along the axis, not across it.
    const double x1 = g.PixelX(1, 0.1), y1 = g.PixelY(1, -0.1);
    for (double side : {0.0, 180.0})
      EXPECT_TRUE(
          Bluish(img, Along(x1, c.astigDeg + side, 0.35 * len, true), Along(y1, c.astigDeg + side, 0.35 * len, false)))
          << c.astigDeg << " + " << side;
    EXPECT_FALSE(
        Bluish(img, Along(x1, c.astigDeg + 90, 0.35 * len, true), Along(y1, c.astigDeg + 90, 0.35 * len, false)))
        << c.astigDeg;
    // No coma is drawn on the astigmatism panel and no bar on the coma panel.
    EXPECT_FALSE(Reddish(img, Along(x1, c.comaDeg, 0.5 * len, true), Along(y1, c.comaDeg, 0.5 * len, false)));
    EXPECT_FALSE(Bluish(img, Along(x0, c.astigDeg, 0.35 * len, true), Along(y0, c.astigDeg, 0.35 * len, false)));
  }
}

TEST_F(TGuiTest, FieldPlotOfNoStarOrOfNonFiniteValuesIsDrawn) {
  const QFont font;
  const QImage empty = FieldAberrationPlotPicture({}, 0.8, 0.6, 300, 200, font);
  EXPECT_EQ(empty.size(), QSize(300, 200));
  const std::vector<TFieldPlotStar> odd = {{1, 0, 0, std::nan(""), 0, INFINITY, 0}};
  const QImage img = FieldAberrationPlotPicture(odd, 0, -1, 1, 1, font);  // sizes and frame raised to usable ones
  EXPECT_EQ(img.size(), QSize(1, 1));
}
