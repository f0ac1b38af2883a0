/*
 * Checks the path from a wavefront map to pixels on the screen: the colour scale, the RGB raster
 * that holds the picture, its exchange with QImage and image files, and the layout and drawing of
 * the map view. The map tests ask WavefrontMapLayout for the positions and then probe the picture
 * from WavefrontMapPicture there, so both calls must get the same map, mask, size, scale and font.
 * Sizes are also traced by hand, so that an error common to both calls would still show.
 */
#include <gtest/gtest.h>

#include <QPainter>

#include <cmath>
#include <filesystem>

#include "imaging/KelvoErrors.h"
#include "presentation/ResultsUnit.h"
#include "tests/presentation/PresentationTestSupport.h"
#include "tests/support/TestHelpers.h"

namespace {

// One point of the colour scale: the position t and the red, green and blue expected there.
struct TColourCase {
  double t;
  int r, g, b;
};

// The scale runs from blue over cyan, green and yellow to red, with a stop at each quarter and one
// channel changing in between. At t = 0.1 green has covered 0.4 of its quarter, 0.4 * 255 = 102.
// Values outside 0 to 1, infinities included, take the end colours.
TEST(FalseColour, ScaleFixPointsClampsAndTies) {
  const TColourCase cases[] = {
      {-3, 0, 0, 255},     {0, 0, 0, 255},        {0.125, 0, 128, 255},  // 127.5 rounds to the even 128
      {0.25, 0, 255, 255}, {0.375, 0, 255, 128},  {0.5, 0, 255, 0},       {0.625, 128, 255, 0},
      {0.75, 255, 255, 0}, {0.875, 255, 128, 0},  {1, 255, 0, 0},         {7, 255, 0, 0},
      {0.1, 0, 102, 255},  {HUGE_VAL, 255, 0, 0}, {-HUGE_VAL, 0, 0, 255},
  };
  for (const auto& c : cases) {
    const TColor col = FalseColour(c.t);
    EXPECT_EQ(ColorRed(col), c.r) << c.t;
    EXPECT_EQ(ColorGreen(col), c.g) << c.t;
    EXPECT_EQ(ColorBlue(col), c.b) << c.t;
  }
  // A NaN has no place on the scale and cannot be clamped, so it gets black, the colour the map
  // also uses outside the pupil.
  EXPECT_EQ(FalseColour(std::nan("")), clBlack);
}

TEST(RgbRaster, SizeFillAndByteOrder) {
  // Sizes of zero or less become 1, so a raster has at least one pixel.
  TRgbRaster r = NewRgbRaster(0, -4);
  EXPECT_EQ(r.Width(), 1);
  EXPECT_EQ(r.Height(), 1);
  TRgbRaster q = NewRgbRaster(5, 3);
  // Rows are padded to a multiple of four bytes. Five pixels need 15, so code that walks the bytes
  // must step by BytesPerLine and not by 3 * width.
  EXPECT_EQ(q.BytesPerLine() % 4, 0);
  EXPECT_GE(q.BytesPerLine(), 15);
  FillRgbRaster(q, RgbToColor(10, 20, 30));
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) {
      // Row gives the start of the line, so the padding of earlier rows does not enter here.
      const std::uint8_t* p = q.Row(y) + 3 * x;
      EXPECT_EQ(p[0], 30);  // blue first
      EXPECT_EQ(p[1], 20);
      EXPECT_EQ(p[2], 10);
    }
}

TEST_F(TGuiTest, RasterBecomesImageWithoutCopy) {
  TRgbRaster r(7, 4);
  FillRgbRaster(r, RgbToColor(1, 2, 3));
  r.SetPixel(6, 3, RgbToColor(200, 100, 50));
  QImage view = RgbRasterView(r);
  // Equal addresses prove that the view shares the raster's memory; it is valid only as long as
  // the raster keeps that memory.
  EXPECT_EQ(view.constBits(), r.Bytes());
  EXPECT_EQ(PixelOf(view, 6, 3), RgbToColor(200, 100, 50));
  {
    // Painting on the view paints on the raster.
    QPainter p(&view);
    p.fillRect(0, 0, 1, 1, QColor(9, 8, 7));
  }
  // Read only after the painter has gone out of scope, which ends the painting.
  EXPECT_EQ(r.Pixel(0, 0), RgbToColor(9, 8, 7));

  // The address is noted before the move, because afterwards the raster no longer owns the buffer.
  const std::uint8_t* bytes = r.Bytes();
  QImage img = RgbRasterToImage(std::move(r));
  EXPECT_EQ(img.constBits(), bytes);
  EXPECT_EQ(img.width(), 7);
  EXPECT_EQ(img.height(), 4);
  EXPECT_EQ(PixelOf(img, 6, 3), RgbToColor(200, 100, 50));
  EXPECT_EQ(PixelOf(img, 3, 2), RgbToColor(1, 2, 3));
  // QImage copies share their data, so the pixels stay alive with any of them.
  QImage copy = img;  // still valid after the raster is gone
  EXPECT_EQ(PixelOf(copy, 0, 0), RgbToColor(9, 8, 7));

  TRgbRaster again = RawImageToRgbRaster(img);
  // The wrong size is deliberate: the bitmap must take the size of the raster.
  QImage bitmap(1, 1, QImage::Format_RGB32);
  RgbRasterToBitmap(again, bitmap);
  again.SetPixel(0, 0, clWhite);  // the bitmap holds its own copy
  // The change to the raster above must not be visible in the bitmap.
  EXPECT_EQ(bitmap.size(), QSize(7, 4));
  EXPECT_EQ(PixelOf(bitmap, 0, 0), RgbToColor(9, 8, 7));
  EXPECT_EQ(PixelOf(bitmap, 6, 3), RgbToColor(200, 100, 50));
}

TEST_F(TGuiTest, RawImageToRgbRasterAllLayouts) {
  // The list covers both byte orders, 32 bits with and without alpha, packed 16 bits and a single
  // grey channel.
  const QImage::Format formats[] = {QImage::Format_BGR888, QImage::Format_RGB888, QImage::Format_RGB32,
                                    QImage::Format_ARGB32, QImage::Format_RGB16,  QImage::Format_Grayscale8};
  for (QImage::Format f : formats) {
    QImage src(6, 5, f);
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 6; ++x) {
        // Grey pictures get equal channels, so no conversion from colour to grey enters the
        // comparison.
        const int v = f == QImage::Format_Grayscale8 ? 40 * x : 0;
        src.setPixelColor(x, y, f == QImage::Format_Grayscale8 ? QColor(v, v, v) : QColor(40 * x, 50 * y, 255));
      }
    const TRgbRaster r = RawImageToRgbRaster(src);
    ASSERT_EQ(r.Width(), 6);
    ASSERT_EQ(r.Height(), 5);
    // The expected value comes from Qt's own conversion of the source and not from the colour that
    // was set, because the 16-bit format has already rounded it.
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 6; ++x)
        EXPECT_EQ(r.Pixel(x, y), PixelOf(src.convertToFormat(QImage::Format_RGB32), x, y)) << f;
  }
  // A transparent picture lands on black.
  QImage clear(3, 3, QImage::Format_ARGB32);
  clear.fill(Qt::transparent);
  EXPECT_EQ(RawImageToRgbRaster(clear).Pixel(1, 1), clBlack);
  // A null image gives the smallest raster instead of an error.
  EXPECT_EQ(RawImageToRgbRaster(QImage()).Width(), 1);
}

TEST_F(TGuiTest, GraphicFileToRaster) {
  TTempDir dir;
  QImage src(4, 3, QImage::Format_RGB32);
  src.fill(QColor(12, 34, 56));
  // One odd pixel in the last corner reveals a picture that is mirrored or upside down.
  src.setPixelColor(3, 2, QColor(250, 1, 2));
  for (const char* ext : {"png", "bmp"}) {
    const std::string file = dir.File(std::string("pic.") + ext);
    ASSERT_TRUE(src.save(QString::fromStdString(file)));
    const TRgbRaster r = GraphicToRgbRaster(file);
    EXPECT_EQ(r.Width(), 4);
    EXPECT_EQ(r.Pixel(0, 0), RgbToColor(12, 34, 56));
    EXPECT_EQ(r.Pixel(3, 2), RgbToColor(250, 1, 2));
  }
  WriteWholeFile(dir.File("bad.png"), "not a picture");
  // A file that cannot be decoded and one that does not exist are both reported as EKelvoError.
  EXPECT_THROW(GraphicToRgbRaster(dir.File("bad.png")), EKelvoError);
  EXPECT_THROW(GraphicToRgbRaster(dir.File("missing.png")), EKelvoError);
}

// ---- Wavefront map view ----

TByteMask FullMask(int w, int h) { return TByteMask(w, h, 1); }

// A flat map has no range of its own, so it is widened by 0.5 nm on either side. That avoids a
// division by zero and puts the value at t = 0.5, which is green.
TEST_F(TGuiTest, FlatMapIsGreenWithLabelsAroundTheValue) {
  const TDoubleImage map(20, 20, 42.0);
  const TByteMask mask = FullMask(20, 20);
  const QFont font;
  auto layout = WavefrontMapLayout(map, mask, 400, 200, 1, font);
  ASSERT_TRUE(layout);
  EXPECT_DOUBLE_EQ(layout->Lo, 41.5);
  EXPECT_DOUBLE_EQ(layout->Hi, 42.5);
  // Six labels span the range in five equal steps, here 1 nm / 5 = 0.2 nm, with the highest first.
  const char* expected[] = {"42.5 nm", "42.3 nm", "42.1 nm", "41.9 nm", "41.7 nm", "41.5 nm"};
  for (int l = 0; l < 6; ++l) EXPECT_EQ(layout->Labels[l], expected[l]);
  ASSERT_TRUE(layout->WithBar);
  // Height-limited square of 200 - 2 * 8, centred in the 400 - 3 * 8 - 24 - 9 - 62 = 281 available.
  EXPECT_EQ(layout->Side, 184);
  EXPECT_EQ(layout->Top, 8);
  // The integer half of 97 is 48, so the square starts at 56 and the bar at 56 + 184 + 9 = 249.
  EXPECT_EQ(layout->Left, 8 + (281 - 184) / 2);
  EXPECT_EQ(layout->BarLeft, layout->Left + 184 + 9);

  auto pic = WavefrontMapPicture(map, mask, 400, 200, 1, font, RgbToColor(240, 240, 240));
  ASSERT_TRUE(pic);
  for (int i = 0; i < layout->Side; i += 7)
    for (int j = 0; j < layout->Side; j += 7)
      EXPECT_EQ(pic->Pixel(layout->Left + j, layout->Top + i), RgbToColor(0, 255, 0));
  // Outside the square and the bar the given background must remain.
  EXPECT_EQ(pic->Pixel(0, 0), RgbToColor(240, 240, 240));
}

TEST_F(TGuiTest, ColourBarFrameTicksAndOrientation) {
  TDoubleImage map(16, 16, 0.0);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) map[y][x] = x;  // 0 .. 15 nm
  const TByteMask mask = FullMask(16, 16);
  const QFont font;
  auto L = WavefrontMapLayout(map, mask, 400, 260, 1, font);
  auto pic = WavefrontMapPicture(map, mask, 400, 260, 1, font, RgbToColor(240, 240, 240));
  ASSERT_TRUE(L && pic && L->WithBar);
  // 260 - 2 * 8 = 244 is less than the 281 available in width, so the height decides the side.
  const int S = L->Side;
  const int right = L->BarLeft + L->BarWidth - 1;
  const int mid = L->BarLeft + L->BarWidth / 2;
  // Frame.
  EXPECT_EQ(pic->Pixel(mid, L->Top), clBlack);
  EXPECT_EQ(pic->Pixel(mid, L->Top + S - 1), clBlack);
  EXPECT_EQ(pic->Pixel(L->BarLeft, L->Top + S / 2), clBlack);
  EXPECT_EQ(pic->Pixel(right, L->Top + S / 2), clBlack);
  // Red at the top, blue at the bottom, the colour of row i = FalseColour(1 - i/(S-1)).
  EXPECT_EQ(pic->Pixel(mid, L->Top + 1), FalseColour(1 - 1.0 / (S - 1)));
  // The frame covers the first and last row of the bar, so the colours are read one row further
  // in. With a side of 244 this row has t = 1 / 243, a slightly greenish blue.
  EXPECT_EQ(pic->Pixel(mid, L->Top + S - 2), FalseColour(1.0 / (S - 1)));
  EXPECT_EQ(ColorRed(pic->Pixel(mid, L->Top + 1)), 255);
  EXPECT_EQ(ColorBlue(pic->Pixel(mid, L->Top + S - 2)), 255);
  // Six ticks of 4 pixels, first at the top, last at the bottom row.
  EXPECT_EQ(L->TickRows[0], L->Top);
  EXPECT_EQ(L->TickRows[5], L->Top + S - 1);
  for (int l = 0; l < 6; ++l) {
    EXPECT_EQ(pic->Pixel(right + 1, L->TickRows[l]), clBlack);
    EXPECT_EQ(pic->Pixel(right + 4, L->TickRows[l]), clBlack);
    // The pixel after the tick is background again, which fixes the length at four.
    EXPECT_EQ(pic->Pixel(right + 5, L->TickRows[l]), RgbToColor(240, 240, 240));
  }
  // The map: left column blue (0 nm), right column red (15 nm).
  EXPECT_EQ(pic->Pixel(L->Left, L->Top + S / 2), RgbToColor(0, 0, 255));
  EXPECT_EQ(pic->Pixel(L->Left + S - 1, L->Top + S / 2), RgbToColor(255, 0, 0));
  // Labels draw dark pixels to the right of the ticks.
  int dark = 0;
  // Starts beyond the ticks, so only label text can be counted.
  for (int y = 0; y < 260; ++y)
    for (int x = right + 6; x < 400; ++x)
      if (ColorGreen(pic->Pixel(x, y)) < 128) ++dark;
  EXPECT_GT(dark, 50);
}

TEST_F(TGuiTest, NarrowControlShowsOnlyTheCentredSquare) {
  const TDoubleImage map(10, 10, 1.0);
  const TByteMask mask = FullMask(10, 10);
  const QFont font;
  // 3*8 + 24 + 9 + 62 + 32 = 151 is the narrowest width with a bar.
  auto wide = WavefrontMapLayout(map, mask, 151, 100, 1, font);
  auto narrow = WavefrontMapLayout(map, mask, 150, 100, 1, font);
  ASSERT_TRUE(wide && narrow);
  EXPECT_TRUE(wide->WithBar);
  EXPECT_FALSE(narrow->WithBar);
  // Without the bar the margins go as well: the side is the full height, centred at (150 - 100) /
  // 2 = 25.
  EXPECT_EQ(narrow->Side, 100);
  EXPECT_EQ(narrow->Left, 25);
  EXPECT_EQ(narrow->Top, 0);
  auto pic = WavefrontMapPicture(map, mask, 150, 100, 1, font, clWhite);
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->Pixel(24, 50), clWhite);
  EXPECT_EQ(pic->Pixel(25, 50), RgbToColor(0, 255, 0));
  EXPECT_EQ(pic->Pixel(124, 50), RgbToColor(0, 255, 0));
  EXPECT_EQ(pic->Pixel(125, 50), clWhite);
  for (int x = 125; x < 150; ++x) EXPECT_EQ(pic->Pixel(x, 0), clWhite);  // no frame, no ticks
  // Scale 4 widens every fixed size: the same picture is now too narrow.
  auto scaled = WavefrontMapLayout(map, mask, 151 * 4 - 1, 400, 4, font);
  ASSERT_TRUE(scaled);
  EXPECT_FALSE(scaled->WithBar);
  // 151 * 4 = 604 is the narrowest width with a bar at this scale, one pixel more than the case
  // above.
  EXPECT_TRUE(WavefrontMapLayout(map, mask, 151 * 4, 400, 4, font)->WithBar);
}

TEST_F(TGuiTest, NearestSampleRowsRoundHalfToEven) {
  // Two rows, 0 and 1 nm; a 5-pixel square maps i -> round(i / 4): row 0 for i = 0..2 (2/4 = 0.5 -> 0).
  TDoubleImage map(2, 2, 0.0);
  map[1][0] = map[1][1] = 1;
  const TByteMask mask = FullMask(2, 2);
  auto pic = WavefrontMapPicture(map, mask, 5, 5, 1, QFont(), clWhite);
  ASSERT_TRUE(pic);
  // The quotients are 0, 0.25, 0.5, 0.75 and 1. Rounding the tie upwards would turn the middle row
  // red.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(pic->Pixel(2, i), i <= 2 ? RgbToColor(0, 0, 255) : RgbToColor(255, 0, 0)) << i;
}

TEST_F(TGuiTest, NothingToShowAndNonFiniteSamples) {
  const QFont font;
  TDoubleImage map(8, 8, 3.0);
  EXPECT_FALSE(WavefrontMapPicture(TDoubleImage(), TByteMask(), 100, 100, 1, font, clWhite));
  // An empty mask leaves nothing to show, and the result is no picture instead of a blank one.
  EXPECT_FALSE(WavefrontMapPicture(map, TByteMask(8, 8, 0), 100, 100, 1, font, clWhite));
  TDoubleImage inf = map;
  inf[2][2] = HUGE_VAL;
  // An infinite sample inside the mask would make the range infinite, so the whole picture is
  // refused.
  EXPECT_FALSE(WavefrontMapPicture(inf, FullMask(8, 8), 100, 100, 1, font, clWhite));
  // Infinite outside the mask does not matter.
  TByteMask part = FullMask(8, 8);
  part[2][2] = 0;
  EXPECT_TRUE(WavefrontMapPicture(inf, part, 100, 100, 1, font, clWhite));
  // A NaN inside the mask is black and stays out of the range.
  TDoubleImage nan = map;
  nan[0][0] = std::nan("");
  // Gives the map a range from 3 to 5 nm, so that it is not widened like a flat one.
  nan[7][7] = 5.0;
  auto L = WavefrontMapLayout(nan, FullMask(8, 8), 100, 100, 1, font);
  ASSERT_TRUE(L);
  EXPECT_DOUBLE_EQ(L->Lo, 3.0);
  EXPECT_DOUBLE_EQ(L->Hi, 5.0);
  auto pic = WavefrontMapPicture(nan, FullMask(8, 8), 100, 100, 1, font, clWhite);
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->Pixel(L->Left, L->Top), clBlack);
  // The last sample holds the maximum, so it must have the top colour even though a NaN is
  // present.
  EXPECT_EQ(pic->Pixel(L->Left + L->Side - 1, L->Top + L->Side - 1), RgbToColor(255, 0, 0));
  // A mask smaller than the map: samples beyond it count as outside.
  auto small = WavefrontMapPicture(map, FullMask(4, 4), 100, 100, 1, font, clWhite);
  // The smaller mask is accepted, and its valid part is enough for a picture.
  ASSERT_TRUE(small);
}

}  // namespace

// fontconfig keeps its caches until the process ends; LeakSanitizer would
// report them for every test that draws text.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
