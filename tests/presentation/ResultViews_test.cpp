/*
 * Checks what the user sees of a wavefront result: the RMS and PV figures, the Zernike grid and
 * the map in its control. The statistics tests use maps of a few pixels whose figures can be
 * worked out by hand, including masked samples that are not finite. The grid test keeps one widget
 * through several fills, because each step depends on what the previous fill left there. The map
 * tests compare the control with a directly rendered picture, then save a larger one as a PNG
 * under the build directory.
 */
#include <gtest/gtest.h>

#include <QEvent>
#include <QTableWidget>

#include <cmath>
#include <filesystem>

#include "presentation/ImageControl.h"
#include "presentation/ResultsUnit.h"
#include "tests/presentation/PresentationTestSupport.h"
#include "tests/support/TestHelpers.h"

namespace {

// Sets just the raw map and the mask; the filtered map and the coefficients stay empty.
TWavefrontResult ResultWith(const TDoubleImage& map, const TByteMask& mask) {
  TWavefrontResult r;
  r.RawMap = map;
  r.Mask = mask;
  return r;
}

TEST(MapStatistics, PopulationRmsAboutTheMeanAndPv) {
  // Three columns by two rows, indexed as [row][column]. The third column keeps the value 100 and
  // would spoil both figures if the mask were ignored.
  TDoubleImage map(3, 2, 100.0);  // outside the mask: ignored
  TByteMask mask(3, 2, 0);
  map[0][0] = 1, map[0][1] = 2, map[1][0] = 3, map[1][1] = 4;
  mask[0][0] = mask[0][1] = mask[1][0] = mask[1][1] = 1;
  TWavefrontResult r = ResultWith(map, mask);
  // The outputs start at impossible values, so a figure that is not written shows up.
  double rms = -1, pv = -1;
  std::int64_t bad = -1, valid = -1;
  ASSERT_TRUE(MapStatistics(r, false, rms, pv, bad, valid));
  // The mean is 2.5 and the squared deviations add up to 5. Dividing by the four samples, not by
  // three, gives 1.25.
  EXPECT_DOUBLE_EQ(rms, std::sqrt(1.25));
  EXPECT_DOUBLE_EQ(pv, 3);
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(valid, 4);

  // A masked NaN and an infinity are counted and change nothing else.
  r.RawMap[1][2] = std::nan("");
  r.Mask[1][2] = 1;
  r.RawMap[0][2] = -HUGE_VAL;
  r.Mask[0][2] = 1;
  ASSERT_TRUE(MapStatistics(r, false, rms, pv, bad, valid));
  EXPECT_DOUBLE_EQ(rms, std::sqrt(1.25));
  EXPECT_DOUBLE_EQ(pv, 3);
  EXPECT_EQ(bad, 2);
  // The two new samples raise the count of bad ones but not the count of valid ones.
  EXPECT_EQ(valid, 4);

  double rms2 = 0, pv2 = 0;
  // The two shorter functions must agree with the full statistics on the same data, bad samples
  // included.
  EXPECT_TRUE(MapRmsPv(r, false, rms2, pv2));
  EXPECT_DOUBLE_EQ(rms2, rms);
  EXPECT_TRUE(WavefrontRmsPv(r, false, rms2, pv2));
  EXPECT_DOUBLE_EQ(pv2, pv);
}

TEST(MapStatistics, ChoiceOfMapAndUnusableData) {
  TDoubleImage raw(4, 4, 0.0);
  // One raised sample in a zero map makes the PV equal to its value, so 2 or 10 tells which map
  // was read.
  raw[0][0] = 2;
  TWavefrontResult r = ResultWith(raw, TByteMask(4, 4, 1));
  r.FilteredMap = TDoubleImage(4, 4, 0.0);
  r.FilteredMap[0][0] = 10;
  double rms, pv;
  ASSERT_TRUE(MapRmsPv(r, true, rms, pv));
  EXPECT_DOUBLE_EQ(pv, 10);
  ASSERT_TRUE(MapRmsPv(r, false, rms, pv));
  EXPECT_DOUBLE_EQ(pv, 2);
  // A filtered map of another size is not taken.
  r.FilteredMap = TDoubleImage(3, 4, 7.0);
  // The request for the filtered map falls back to the raw one, whose PV is 2, instead of failing.
  ASSERT_TRUE(MapRmsPv(r, true, rms, pv));
  EXPECT_DOUBLE_EQ(pv, 2);

  std::int64_t bad, valid;
  TWavefrontResult none = ResultWith(raw, TByteMask(4, 4, 0));
  // On failure the figures are set to 0, so a caller never shows those of an earlier result.
  EXPECT_FALSE(MapStatistics(none, false, rms, pv, bad, valid));
  EXPECT_EQ(valid, 0);
  EXPECT_EQ(rms, 0);
  EXPECT_EQ(pv, 0);
  // A mask that differs from the map in just one dimension is refused.
  EXPECT_FALSE(MapRmsPv(ResultWith(raw, TByteMask(4, 3, 1)), false, rms, pv));
  EXPECT_FALSE(MapRmsPv(ResultWith(raw, TByteMask(3, 4, 1)), false, rms, pv));
  EXPECT_FALSE(MapRmsPv(TWavefrontResult(), false, rms, pv));
  TDoubleImage allNan(2, 2, std::nan(""));
  EXPECT_FALSE(MapStatistics(ResultWith(allNan, TByteMask(2, 2, 1)), false, rms, pv, bad, valid));
  // The bad samples are still counted when no usable one remains.
  EXPECT_EQ(bad, 4);
}

// Counts paint events that reach the watched object. Returning false lets each event continue, so
// the widget paints as usual.
struct TPaintCounter : QObject {
  int count = 0;
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) ++count;
    return false;
  }
};

TWavefrontResult ResultWithCoefficients(int count) {
  TWavefrontResult r;
  for (int i = 0; i < count; ++i) {
    TZernikeCoefficient c;
    c.N = i / 5;
    c.M = i % 5 - 2;
    c.Name = "Mode " + std::to_string(i);
    // The odd offset tests the rounding to six places: mode 0 is -3.0000004 and must print as
    // -3.000000.
    c.ValueNm = i * 1.25 - 3.0000004;
    c.Use = i % 3 != 0;
    r.Coefficients.push_back(c);
  }
  return r;
}

TEST_F(TGuiTest, ZernikeGridWritesOnlyChanges) {
  QTableWidget grid;
  TWavefrontResult r = ResultWithCoefficients(40);
  // Just below the rounding limit of 1.9999995, so six places give 1.999999 and not 2.000000.
  r.Coefficients[4].ValueNm = 1.9999994;
  // The return value tells whether any cell was written; on an empty grid it must be true.
  EXPECT_TRUE(FillZernikeGrid(r, &grid));
  // Row 0 holds the headings, so coefficient i is in row i + 1.
  ASSERT_EQ(grid.rowCount(), 41);
  ASSERT_EQ(grid.columnCount(), 5);
  const char* header[] = {"Use", "n", "m", "Aberration / annular Zernike mode", "Coefficient [nm]"};
  for (int c = 0; c < 5; ++c) EXPECT_EQ(grid.item(0, c)->text().toStdString(), header[c]);
  EXPECT_EQ(grid.item(1, 0)->text(), "NO");
  EXPECT_EQ(grid.item(2, 0)->text(), "YES");
  // Row 8 is coefficient 7: n = 7 / 5 = 1 and m = 7 % 5 - 2 = 0.
  EXPECT_EQ(grid.item(8, 1)->text(), "1");
  EXPECT_EQ(grid.item(8, 2)->text(), "0");
  EXPECT_EQ(grid.item(1, 2)->text(), "-2");
  EXPECT_EQ(grid.item(1, 3)->text(), "Mode 0");
  EXPECT_EQ(grid.item(1, 4)->text(), "-3.000000");
  EXPECT_EQ(grid.item(5, 4)->text(), "1.999999");
  const int widths[] = {60, 35, 35, 210, 120};
  for (int c = 0; c < 5; ++c) EXPECT_EQ(grid.columnWidth(c), widths[c]);

  // The same result again: nothing written, no repaint.
  grid.show();
  // Delivers the first paint before the counter is installed, so that it is not counted.
  QCoreApplication::processEvents();
  TPaintCounter paints;
  // The cells of a table are painted on its viewport, so the filter has to sit there and not on
  // the table.
  grid.viewport()->installEventFilter(&paints);
  EXPECT_FALSE(FillZernikeGrid(r, &grid));
  // Repaints are queued, so the events must be processed before a count of 0 means anything.
  QCoreApplication::processEvents();
  EXPECT_EQ(paints.count, 0);
  // The user's column width survives a refresh with changed values.
  grid.setColumnWidth(3, 300);
  r.Coefficients[3].ValueNm = 42;
  EXPECT_TRUE(FillZernikeGrid(r, &grid));
  EXPECT_EQ(grid.item(4, 4)->text(), "42.000000");
  QCoreApplication::processEvents();
  EXPECT_GT(paints.count, 0);
  // The default widths must not be applied again on a later fill.
  EXPECT_EQ(grid.columnWidth(3), 300);
  // Fewer coefficients shrink the grid.
  EXPECT_TRUE(FillZernikeGrid(ResultWithCoefficients(3), &grid));
  EXPECT_EQ(grid.rowCount(), 4);
}

TEST_F(TGuiTest, MapViewIntoTheControlOrCleared) {
  TImageControl control;
  // The picture takes its size from the control, so this must come before the rendering.
  control.resize(320, 240);
  const TWavefrontResult r = SyntheticDefocusComaResult(64, 0.3, 50, 30);
  RenderWavefrontMap(r, &control, true, 1);
  ASSERT_TRUE(control.HasPicture());
  EXPECT_EQ(control.Picture().width(), 320);
  EXPECT_EQ(control.Picture().height(), 240);
  // The control's own font is passed because the labels are part of the comparison.
  auto pic = WavefrontMapPicture(r, 320, 240, true, 1, control.font());
  ASSERT_TRUE(pic);
  const QImage& shown = control.Picture();
  for (int y = 0; y < 240; y += 3)
    for (int x = 0; x < 320; x += 3) ASSERT_EQ(PixelOf(shown, x, y), pic->Pixel(x, y));

  // Only the mask is emptied. The control still holds the previous picture, which must be removed
  // and not left standing.
  TWavefrontResult empty = r;
  empty.Mask.Fill(0);
  RenderWavefrontMap(empty, &control, true, 1);
  EXPECT_FALSE(control.HasPicture());
}

// The picture kept as a build artefact for review: defocus plus coma on an
// annular pupil with the colour bar and its labels.
TEST_F(TGuiTest, SyntheticResultPictureArtefact) {
  const int n = 128;
  const TWavefrontResult r = SyntheticDefocusComaResult(n, 0.33, 40, 60);
  QFont font;
  // The layout is computed from the raw map, and the picture below is asked for with false, the
  // raw map too, so the positions apply to it.
  auto L = WavefrontMapLayout(r.RawMap, r.Mask, 480, 360, 1, font);
  auto pic = WavefrontMapPicture(r, 480, 360, false, 1, font);
  ASSERT_TRUE(L && pic && L->WithBar);
  // Obstruction: the centre of the pupil is black; so is the corner outside it.
  const int mid = L->Left + L->Side / 2;
  EXPECT_EQ(pic->Pixel(mid, L->Top + L->Side / 2), clBlack);
  EXPECT_EQ(pic->Pixel(L->Left + 2, L->Top + 2), clBlack);
  // Coma along +x: at mid-height the right edge of the pupil is high, the left low.
  const int row = L->Top + L->Side / 2;
  // At 93 and 7 percent of the width the samples lie near the rim but still inside the pupil.
  const int inRight = L->Left + static_cast<int>(L->Side * 0.93);
  const int inLeft = L->Left + static_cast<int>(L->Side * 0.07);
  EXPECT_GT(ColorRed(pic->Pixel(inRight, row)), 200);
  EXPECT_GT(ColorBlue(pic->Pixel(inLeft, row)), 200);
  // The labels run from the map's maximum to its minimum.
  double lo = HUGE_VAL, hi = -HUGE_VAL;
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x)
      if (r.Mask[y][x]) lo = std::min(lo, r.RawMap[y][x]), hi = std::max(hi, r.RawMap[y][x]);
  // The range must come from the masked samples alone, without rounding.
  EXPECT_DOUBLE_EQ(L->Hi, hi);
  EXPECT_DOUBLE_EQ(L->Lo, lo);

  const std::string dir = BinaryDir() + "/artefacts";
  std::filesystem::create_directories(dir);
  const std::string file = dir + "/wavefront_map_defocus_coma.png";
  // Moving the raster out leaves pic without its pixels, so this has to be its last use.
  ASSERT_TRUE(RgbRasterToImage(std::move(*pic)).save(QString::fromStdString(file)));
  EXPECT_TRUE(std::filesystem::file_size(file) > 1000);
}

}  // namespace
