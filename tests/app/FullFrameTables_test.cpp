#include <gtest/gtest.h>

#include <QColor>
#include <QFont>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "app/FullFramePictures.h"
#include "app/FullFrameSession.h"
#include "app/FullFrameTables.h"
#include "app/GuiLayout.h"
#include "imaging/TextFormat.h"
#include "synth/SynthFullFrame.h"
#include "tests/app/QtTestApp.h"
#include "tests/support/TestHelpers.h"

namespace {

TFullFrameStar Star(double x, double y, double radius, int state, bool selected = false) {
  TFullFrameStar s;
  s.IntraX = x;
  s.IntraY = y;
  s.ExtraX = x + 7;
  s.ExtraY = y - 3;
  s.IntraRadiusPx = s.ExtraRadiusPx = radius;
  s.State = state;
  s.Selected = selected;
  s.Status = state == kStarFailed ? "No sufficiently large common centered crop remains." : "candidate";
  return s;
}

TFullFrameStar SolvedStar(double x, double y, double mtf10, double mtf20, double mtf40) {
  TFullFrameStar s = Star(x, y, 10, kStarSolved, true);
  s.Status = "solved";
  s.RmsNm = 12.3456;
  s.PvNm = 60.5;
  s.Strehl = 0.98765;
  s.Mtf10 = mtf10;
  s.Mtf20 = mtf20;
  s.Mtf40 = mtf40;
  return s;
}

// A frame of 201 x 101: field X = (x - 100) / 100, field Y = (y - 50) / 50.
const TFieldFrame kFrame{201, 101, 201, 101};

std::string Join(const std::vector<std::string>& cells) {
  std::string s;
  for (std::size_t i = 0; i < cells.size(); ++i) s += (i ? ";" : "") + cells[i];
  return s;
}

TEST(FullFrameTables, CsvHeadersAreTheTablesTitles) {
  EXPECT_EQ(Join(StarGridHeader()), "Use;#;X;Y;Field X;Field r;RMS nm;PV nm;SR;MTF10;MTF20;MTF40 / status");
  EXPECT_EQ(Join(ResultsGridHeader()), "#;X;Y;Field X;Field Y;Field r;RMS nm;PV nm;SR;MTF10;MTF20;MTF40");
  EXPECT_EQ(Join(StarResultsGridHeader()), "#;X;Y;Field X;Field Y;Field r;RMS nm;PV nm;SR;MTF40");
  EXPECT_STREQ(kFullFrameSelectionCsv, "fullframe_selection.csv");
  EXPECT_STREQ(kFullFrameFieldResultsCsv, "fullframe_field_results.csv");
  EXPECT_STREQ(kFullFrameStarResultsCsv, "fullframe_star_results.csv");
}

TEST(FullFrameTables, FieldCoordinatesFromTheIntraFrameClamped) {
  struct TCase {
    double x, y;
    TFieldFrame frame;
    double fx, fy;
  } cases[] = {
      {150, 25, kFrame, 0.5, -0.5},
      {0, 100, kFrame, -1, 1},
      {-20, 130, kFrame, -1, 1},               // beyond the edges: clamped
      {150, 25, {1, 1, 201, 101}, 0.5, -0.5},  // INTRA of 1 px: the EXTRA size
  };
  for (const auto& c : cases) {
    const TFullFrameStar s = Star(c.x, c.y, 5, kStarCandidate);
    EXPECT_DOUBLE_EQ(NormalisedFieldX(s, c.frame), c.fx);
    EXPECT_DOUBLE_EQ(NormalisedFieldY(s, c.frame), c.fy);
  }
}

TEST(FullFrameTables, SelectionTableShowsResultsOrTheStatus) {
  SetDisplayDecimalSeparator('.');
  TFullFrameStarArray stars = {SolvedStar(150, 25, 0.9, 0.8, 0.5), Star(50, 75, 8, kStarFailed, true),
                               Star(100, 50, 8, kStarCandidate)};
  // The tables show the star's own field position (one scale for both axes),
  // not the edge-to-edge coordinates of the frame (0.5, -0.5 here).
  stars[0].FieldX = 0.4472136;
  stars[0].FieldY = -0.2236068;
  stars[0].FieldRadius = 0.5;
  const TTextTable t = StarGridTable(stars);
  ASSERT_EQ(t.size(), 4u);
  const std::vector<std::string> solved = {"YES",    "1",      "150.0",  "25.0",  "0.447", "0.500",
                                           "12.346", "60.500", "0.9877", "0.900", "0.800", "0.500"};
  EXPECT_EQ(t[1], solved);
  EXPECT_EQ(t[2][0], "YES");
  EXPECT_EQ(t[2][1], "2");
  for (int c = 6; c <= 10; ++c) EXPECT_EQ(t[2][c], "") << c;
  EXPECT_EQ(t[2][11], "No sufficiently large common centered crop remains.");
  EXPECT_EQ(t[3][0], "NO");
  EXPECT_EQ(t[3][11], "candidate");

  // The failed and the candidate star are absent from both result tables.
  const TTextTable field = ResultsGridTable(stars);
  ASSERT_EQ(field.size(), 2u);
  EXPECT_EQ(field[1][0], "1");
  EXPECT_EQ(field[1][3], "0.447");
  EXPECT_EQ(field[1][4], "-0.224");
  EXPECT_EQ(field[1][5], "0.500");
  EXPECT_EQ(field[1][9], "0.900");
  EXPECT_EQ(field[1][11], "0.500");
  const TTextTable starTable = StarResultsGridTable(stars);
  ASSERT_EQ(starTable.size(), 2u);
  ASSERT_EQ(starTable[1].size(), 10u);
  EXPECT_EQ(starTable[1][9], "0.500");
  EXPECT_EQ(SelectionSummaryText(stars), "Selection: selected=2, solved=1, FieldResults=1, StarResults=1.");

  stars[0].RmsNm = std::nan("");
  EXPECT_EQ(StarGridTable(stars)[1][6], "n/a");
}

TEST(FullFrameTables, ComaAndAstigmatismTableGivesMagnitudeAndDirectionOfEachSolvedStar) {
  SetDisplayDecimalSeparator('.');
  TFullFrameStarArray stars = {Star(100, 50, 8, kStarCandidate), SolvedStar(150, 25, 0.9, 0.8, 0.5)};
  stars[1].FieldX = 0.4472136;
  stars[1].FieldY = -0.2236068;
  stars[1].FieldRadius = 0.5;
  // Coma straight up the frame (rows grow downwards: 270 degrees), the
  // astigmatism's axis vertical (-cos 2theta: 90 degrees).
  stars[1].Result.Coefficients = {
      {2, -2, "", 0.0, true}, {2, 2, "", -3.0, true}, {3, -1, "", -4.0, true}, {3, 1, "", 0.0, true}};
  const TTextTable t = FieldAberrationTable(stars);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(Join(t[0]), "#;Field X;Field Y;Field r;Coma nm;Coma direction deg;Astig. nm;Astig. axis deg");
  EXPECT_EQ(Join(t[1]), "2;0.447;-0.224;0.500;4.00;270.0;3.00;90.0");
  const TTextTable none = FieldAberrationTable({stars[0]});
  ASSERT_EQ(none.size(), 2u);
  EXPECT_EQ(Join(none[1]), ";;;;;;;");
}

TEST(FullFrameTables, WithoutStarsEveryTableHasOneEmptyRow) {
  for (const TTextTable& t : {StarGridTable({}), ResultsGridTable({}), StarResultsGridTable({})}) {
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[1].size(), t[0].size());
    for (const auto& cell : t[1]) EXPECT_EQ(cell, "");
  }
}

TEST(FullFrameTables, CsvCellsAreQuotedOnlyWhenNeeded) {
  struct TCase {
    const char* cell;
    const char* csv;
  } cases[] = {{"plain", "plain"},
               {"a;b", "\"a;b\""},
               {"say \"hi\"", "\"say \"\"hi\"\"\""},
               {"two\nlines", "\"two\nlines\""},
               {"cr\rhere", "\"cr\rhere\""},
               {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(CsvCell(c.cell), c.csv) << c.cell;
  EXPECT_EQ(TableCsvText({{"#", "X"}, {"1", "a;b"}}), "#;X\r\n1;\"a;b\"\r\n");
}

TEST(FullFrameTables, CsvFileIsWrittenWholeOrNotAtAll) {
  const auto dir = std::filesystem::temp_directory_path() / ("ffcsv_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / kFullFrameSelectionCsv).string();
  SaveTableCsv(StarGridTable({}), file);
  std::ifstream in(file, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "Use;#;X;Y;Field X;Field r;RMS nm;PV nm;SR;MTF10;MTF20;MTF40 / status\r\n;;;;;;;;;;;\r\n");
  EXPECT_THROW(SaveTableCsv({{"a"}}, (dir / "missing" / "x.csv").string()), std::runtime_error);
  std::filesystem::remove_all(dir);
}

// The curve joins the stars by straight segments: it passes through every
// star and shows nothing beyond the stars' own range, where a smooth spline
// through the same stars swings below the lowest (and above the highest).
TEST(FullFrameTables, CurveJoinsTheStarsByStraightSegments) {
  const TFieldPoints stars = {{-0.8, 0.62}, {-0.7, 0.61}, {-0.05, 0.2}, {0.05, 0.2}, {0.7, 0.61}, {0.8, 0.62}};
  const TFieldPoints curve = MtfCurve(stars);
  ASSERT_EQ(curve.size(), stars.size());
  for (std::size_t i = 0; i < stars.size(); ++i) {
    EXPECT_DOUBLE_EQ(curve[i].X, stars[i].X);
    EXPECT_DOUBLE_EQ(curve[i].Y, stars[i].Y);
  }
  // Two points: one straight line; one point: markers only.
  EXPECT_EQ(MtfCurve({{-0.5, 0.2}, {0.5, 0.6}}).size(), 2u);
  EXPECT_TRUE(MtfCurve({{0.1, 0.5}}).empty());
  // Values outside 0..1 are clamped, NaN drawn at 0.
  const TFieldPoints wild = MtfCurve({{-1, -0.4}, {0, 1.5}, {1, std::nan("")}});
  EXPECT_EQ(wild[0].Y, 0);
  EXPECT_EQ(wild[1].Y, 1);
  EXPECT_EQ(wild[2].Y, 0);
}

TEST(FullFrameTables, MtfPointsAreSortedStablyByTheTablesFieldX) {
  TFullFrameStarArray stars = {SolvedStar(180, 50, 0.1, 0.2, 0.3), Star(20, 50, 5, kStarFailed, true),
                               SolvedStar(20, 50, 0.4, 0.5, 0.6), SolvedStar(180, 50, 0.7, 0.8, 0.9)};
  // The field X the tables print (the half diagonal's scale), not the pixel column's share of the width.
  const double fieldX[] = {0.7155, -0.7155, -0.7155, 0.7155};
  for (std::size_t i = 0; i < stars.size(); ++i) stars[i].FieldX = fieldX[i];
  const TFieldPoints p = MtfFieldPoints(stars, 20);
  ASSERT_EQ(p.size(), 3u);
  EXPECT_DOUBLE_EQ(p[0].X, -0.7155);
  EXPECT_DOUBLE_EQ(p[0].Y, 0.5);
  EXPECT_DOUBLE_EQ(p[1].Y, 0.2);  // equal field X keep the list order
  EXPECT_DOUBLE_EQ(p[2].Y, 0.8);
  EXPECT_DOUBLE_EQ(MtfFieldPoints(stars, 40)[0].Y, 0.6);
  EXPECT_DOUBLE_EQ(MtfFieldPoints(stars, 10)[0].Y, 0.4);
}

TEST(FullFrameTables, PlacementAndClicks) {
  const TFieldPlacement p = FieldPlacement(200, 100, 400, 400);
  EXPECT_DOUBLE_EQ(p.Scale, 2);
  EXPECT_EQ(p.OffsetX, 0);
  EXPECT_EQ(p.OffsetY, 100);
  double ix = 0, iy = 0;
  EXPECT_TRUE(ScreenToField(300, 150, 200, 100, 400, 400, ix, iy));
  EXPECT_DOUBLE_EQ(ix, 150);
  EXPECT_DOUBLE_EQ(iy, 25);
  EXPECT_FALSE(ScreenToField(300, 99, 200, 100, 400, 400, ix, iy));   // above the image
  EXPECT_FALSE(ScreenToField(300, 300, 200, 100, 400, 400, ix, iy));  // oy + hs is outside
  EXPECT_FALSE(ScreenToField(1, 1, 0, 100, 400, 400, ix, iy));

  const TFullFrameStarArray stars = {Star(50, 50, 4, kStarCandidate), Star(100, 50, 20, kStarCandidate)};
  EXPECT_EQ(StarNearFieldPoint(stars, false, 57.9, 50), 0);  // within 8 px of a small star
  EXPECT_EQ(StarNearFieldPoint(stars, false, 66, 50), -1);   // the small star is nearest, 16 px > 8 px
  EXPECT_EQ(StarNearFieldPoint(stars, false, 71, 50), -1);   // nearest is the small star, 21 px away
  EXPECT_EQ(StarNearFieldPoint(stars, false, 78, 50), 1);    // 22 px from the large star (limit 30)
  EXPECT_EQ(StarNearFieldPoint(stars, true, 57, 47), 0);     // the EXTRA centre on the EXTRA side
  EXPECT_EQ(StarNearFieldPoint({}, false, 1, 1), -1);
}

TEST(FullFrameTables, GreyLevelsOfTheFieldPicture) {
  TDoubleImage flat(4, 3, 7.0);
  double lo = 0, hi = 0;
  FieldGreyRange(flat, lo, hi);
  EXPECT_DOUBLE_EQ(lo, 7);
  EXPECT_DOUBLE_EQ(hi, 8);
  EXPECT_EQ(FieldGreyLevel(7, lo, hi, 255), 0);
  EXPECT_EQ(FieldGreyLevel(0.25, 0, 1, 255), 128);  // sqrt(0.25) x 255 = 127.5, to even
  EXPECT_EQ(FieldGreyLevel(1, 0, 1, 160), 160);
  EXPECT_EQ(FieldGreyLevel(std::nan(""), 0, 1, 255), 0);
  EXPECT_EQ(FieldGreyLevel(5, 0, 1, 255), 255);
  TDoubleImage withNan(2, 1, 1.0);
  withNan[0][1] = std::nan("");
  FieldGreyRange(withNan, lo, hi);
  EXPECT_DOUBLE_EQ(lo, 1);
  EXPECT_DOUBLE_EQ(hi, 2);
}

class FullFramePictures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { TestApplication(); }
};

TEST_F(FullFramePictures, SmallFieldIsEnlargedByPixelRepetitionWithBlackBorders) {
  TDoubleImage img(2, 2, 0.0);
  img[0][1] = 1;  // top right white, the rest black
  img[1][0] = 0.25;
  TFieldPictureCache cache;
  cache.SetImages(&img, nullptr);
  const QImage pic = FieldPicture(cache, img, false, {}, 200, 100);
  ASSERT_EQ(pic.size(), QSize(200, 100));
  // s = 50, offsets (50, 0): the image fills x 50..149.
  EXPECT_EQ(pic.pixelColor(20, 50), QColor(0, 0, 0));  // border
  EXPECT_EQ(pic.pixelColor(120, 10), QColor(255, 255, 255));
  EXPECT_EQ(pic.pixelColor(99, 10), QColor(0, 0, 0));
  EXPECT_EQ(pic.pixelColor(60, 60), QColor(128, 128, 128));
  // The dimmed copy of the star map background tops out at 160.
  EXPECT_EQ(cache.FieldBitmap(2, 200, 100).pixelColor(120, 10), QColor(160, 160, 160));
  // No EXTRA image: the picture is cleared.
  EXPECT_TRUE(FieldPicture(cache, TDoubleImage(), true, {}, 200, 100).isNull());
}

TEST_F(FullFramePictures, StarsAreCircledInTheirSelectionColour) {
  TDoubleImage img(100, 100, 0.0);
  TFieldPictureCache cache;
  cache.SetImages(&img, &img);
  const TFullFrameStarArray stars = {Star(30, 50, 8, kStarSelected, true), Star(70, 50, 8, kStarCandidate)};
  const QImage pic = FieldPicture(cache, img, false, stars, 100, 100);
  // r = round(1.25 x 8) = 10: the circle crosses the row of the centre at x +- 10.
  const auto reddish = [](QColor c) { return c.red() > 150 && c.green() < 100; };
  const auto limeish = [](QColor c) { return c.green() > 150 && c.red() < 100; };
  bool lime = false, red = false;
  for (int dx = -1; dx <= 1; ++dx) {
    lime = lime || limeish(pic.pixelColor(30 - 10 + dx, 50));
    red = red || reddish(pic.pixelColor(70 - 10 + dx, 50));
  }
  EXPECT_TRUE(lime);
  EXPECT_TRUE(red);
  EXPECT_EQ(pic.pixelColor(30, 50), QColor(0, 0, 0));  // the inside stays the field
}

TEST_F(FullFramePictures, StarMapMarksSolvedStarsAndTheSelectedOne) {
  TDoubleImage img(100, 100, 0.0);
  TFieldPictureCache cache;
  cache.SetImages(&img, nullptr);
  const TFullFrameStarArray stars = {SolvedStar(20, 20, 0.5, 0.5, 0.5), Star(80, 80, 5, kStarFailed, true),
                                     SolvedStar(60, 30, 0.5, 0.5, 0.5)};
  const QImage map = StarMapPicture(cache, img, stars, 2, 100, 100);
  EXPECT_EQ(map.pixelColor(20, 20), QColor(255, 0, 0));
  EXPECT_EQ(map.pixelColor(80, 80), QColor(0, 0, 0));        // failed: no mark
  EXPECT_EQ(map.pixelColor(60 + 5, 30), QColor(0, 255, 0));  // the cross arm
  EXPECT_EQ(StarMapPicture(cache, TDoubleImage(), stars, -1, 30, 20).pixelColor(5, 5), QColor(0, 0, 0));
}

TEST_F(FullFramePictures, MtfPlotPlacesMarkersOnTheFieldAxis) {
  SetScreenPixelsPerInchForTesting(96);
  const int W = 600, H = 400;
  EXPECT_DOUBLE_EQ(MtfPlotArea(W, H).HalfRange, 1.0);
  const TMtfPlotArea a = MtfPlotArea(W, H, kFrame);
  EXPECT_EQ(a.Left, 72);
  EXPECT_EQ(a.Top, 30);
  EXPECT_EQ(a.Width, 600 - 72 - 24);
  EXPECT_EQ(a.Height, 400 - 30 - 56);
  // The axis reaches the frame's side edges on the tables' scale: half width 100 px over half diagonal sqrt(100^2 +
  // 50^2).
  EXPECT_NEAR(a.HalfRange, 100 / std::sqrt(100.0 * 100 + 50 * 50), 1e-12);
  // One solved star at the tables' field X 0.5 with MTF10 0.5 and MTF40 above 1: markers only.
  TFullFrameStarArray one = {SolvedStar(150, 50, 0.5, 0.25, 1.4)};
  one[0].FieldX = 0.5;
  const QImage plot = MtfPlotPicture(one, kFrame, W, H);
  const int x = a.XOf(0.5);
  EXPECT_EQ(x, 72 + static_cast<int>(std::nearbyint(504 * (0.5 / a.HalfRange + 1) / 2)));
  EXPECT_EQ(plot.pixelColor(x, a.YOf(0.5)), QColor(255, 0, 0));
  EXPECT_EQ(plot.pixelColor(x, a.YOf(0.25)), QColor(0, 128, 0));
  EXPECT_EQ(a.YOf(1.4), a.Top);  // a value above 1 sits on the top line
  EXPECT_EQ(plot.pixelColor(x, a.Top), QColor(0, 0, 255));
  // Between the markers there is no curve: a point half way to the centre is grid or white.
  const QColor between = plot.pixelColor(a.XOf(0.25) + 3, a.YOf(0.5));
  EXPECT_EQ(between.red(), between.green());
  // The dashed centre line: black at the top of the data area, a gap 4 px lower.
  EXPECT_EQ(plot.pixelColor(a.XOf(0), a.Top + 1), QColor(0, 0, 0));
  EXPECT_NE(plot.pixelColor(a.XOf(0), a.Top + 5), QColor(0, 0, 0));

  // Two stars: a straight red line between their markers.
  TFullFrameStarArray two = {SolvedStar(50, 50, 0.2, 0.1, 0.1), SolvedStar(150, 50, 0.6, 0.1, 0.1)};
  two[0].FieldX = -0.4;
  two[1].FieldX = 0.4;
  const QImage line = MtfPlotPicture(two, kFrame, W, H);
  const QColor mid = line.pixelColor(a.XOf(0), a.YOf(0.4));
  EXPECT_GT(mid.red(), 200);
  EXPECT_LT(mid.green(), 80);

  // Stars whose MTF10 dips in the middle of the field: no red pixel of the
  // curve lies below the lowest star or above the highest.
  TFullFrameStarArray dip;
  // (A natural spline through them swings below 0 in the middle.)
  const double fx[] = {-0.8, -0.75, -0.6, 0.6, 0.75, 0.8}, mtf[] = {0.6, 0.55, 0.3, 0.3, 0.55, 0.6};
  for (int i = 0; i < 6; ++i) {
    dip.push_back(SolvedStar(100 + 100 * fx[i], 50, mtf[i], 0.9, 0.95));
    dip.back().FieldX = fx[i];
  }
  const QImage dipped = MtfPlotPicture(dip, kFrame, W, H);
  dipped.save(QString::fromStdString(BinaryDir() + "/fullframe_mtf_plot.png"));  // to be looked at
  int redBelow = 0, redAbove = 0, redAtTheBottom = 0;
  for (int y = a.Top + 1; y < a.Top + a.Height; ++y)
    for (int px = a.XOf(-0.8); px <= a.XOf(0.8); ++px) {
      const QColor c = dipped.pixelColor(px, y);
      if (!(c.red() > 200 && c.green() < 60 && c.blue() < 60)) continue;
      redBelow += y > a.YOf(0.3) + 4 ? 1 : 0;
      redAbove += y < a.YOf(0.6) - 4 && y > a.YOf(0.75) ? 1 : 0;  // the legend stands higher
      redAtTheBottom += y == a.YOf(0.3) ? 1 : 0;
    }
  EXPECT_EQ(redBelow, 0) << "the curve dips below the lowest star";
  EXPECT_EQ(redAbove, 0) << "the curve rises above the highest star";
  EXPECT_GT(redAtTheBottom, 0);  // it reaches the two low stars
  SetScreenPixelsPerInchForTesting(0);
}

}  // namespace

// The field plot of the twelve-star generator frame (every star solved by
// SOR): each solved star gets its place, the picture goes to the build folder
// to be looked at; the drawing of directions is tested with the plot itself.
TEST_F(FullFramePictures, TheTwelveStarFieldPlot) {
  const TSynthFullFrame& f = DefaultSynthFullFrame();
  TInstrumentParams in;
  in.ApertureMm = f.Optics.ApertureMm;
  in.FocalLengthMm = f.Optics.FocalLengthMm;
  in.PixelSizeUm = f.Optics.PixelSizeUm;
  in.Binning = 1;
  in.WavelengthNm = f.Optics.WavelengthNm;
  in.DefocusMm = f.Optics.DefocusMm;
  TMultiFrameOptions options;
  DefaultMultiFrameOptions(options);
  TFullFrameSession session(in, 0, 1, options);
  session.IntraImage = f.Intra;
  session.ExtraImage = f.Extra;
  session.Settings.MaxStars = "12";
  ASSERT_TRUE(session.Detect());
  ASSERT_TRUE(session.Analyze()) << session.Status;
  ASSERT_EQ(session.SolvedCount(), 12);
  const QImage plot = FieldAberrationPicture(session.Stars, f.Intra.Width(), f.Intra.Height(), 1100, 460, QFont());
  ASSERT_EQ(plot.size(), QSize(1100, 460));
  EXPECT_EQ(FieldAberrationTable(session.Stars).size(), 13u);
  plot.save(QString::fromStdString(BinaryDir() + "/fullframe_field_plot_12_stars.png"));
}
