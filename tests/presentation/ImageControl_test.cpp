/*
 * Checks where a picture lands inside a control, and that the control paints it there and signals
 * its changes. A table feeds ImageDestRect with sizes and flags without any widget. The widget
 * test then repeats one of those cases through the setters of TImageControl and reads the pixels
 * of a grab.
 */
#include <gtest/gtest.h>

#include "presentation/ImageControl.h"
#include "tests/presentation/PresentationTestSupport.h"

namespace {

struct TDestCase {
  int pw, ph, cw, ch;
  bool stretch, proportional, center;
  QRect expected;
};

TEST(ImageDestRect, StretchProportionalCentre) {
  // Keeping the proportions, 10 x 10 in 100 x 50 grows by min(10, 5) = 5 to 50 x 50 and is centred
  // at (100 - 50) / 2 = 25. A larger picture centred without scaling gets negative offsets: (100 -
  // 150) / 2 = -25.
  const TDestCase cases[] = {
      {10, 10, 100, 50, false, false, false, QRect(0, 0, 10, 10)},
      {10, 10, 100, 50, false, false, true, QRect(45, 20, 10, 10)},
      {10, 10, 100, 50, true, false, false, QRect(0, 0, 100, 50)},
      {10, 10, 100, 50, true, true, true, QRect(25, 0, 50, 50)},
      {40, 10, 100, 50, true, true, false, QRect(0, 0, 100, 25)},
      // Proportional alone shrinks a picture too large for the client, never enlarges one.
      {200, 100, 100, 100, false, true, true, QRect(0, 25, 100, 50)},
      {20, 10, 100, 100, false, true, false, QRect(0, 0, 20, 10)},
      {150, 60, 100, 50, false, false, true, QRect(-25, -5, 150, 60)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ImageDestRect(c.pw, c.ph, c.cw, c.ch, c.stretch, c.proportional, c.center), c.expected)
        << c.pw << "x" << c.ph << " in " << c.cw << "x" << c.ch;
}

TEST_F(TGuiTest, PictureChangesAreSignalledAndDrawn) {
  TImageControl control;
  control.resize(100, 50);
  int changes = 0;
  QObject::connect(&control, &TImageControl::pictureChanged, [&changes] { ++changes; });
  EXPECT_FALSE(control.HasPicture());
  EXPECT_EQ(control.ClientWidth(), 100);
  EXPECT_EQ(control.ClientHeight(), 50);

  TRgbRaster r(10, 10);
  FillRgbRaster(r, RgbToColor(255, 0, 0));
  control.SetPicture(RgbRasterToImage(std::move(r)));
  EXPECT_EQ(changes, 1);
  EXPECT_TRUE(control.HasPicture());
  control.SetStretch(true);
  control.SetProportional(true);
  control.SetCenter(true);
  EXPECT_EQ(control.DestRect(), QRect(25, 0, 50, 50));

  const QImage shot = control.grab().toImage();
  EXPECT_EQ(PixelOf(shot, 50, 25), RgbToColor(255, 0, 0));
  // The last pixel inside the rectangle, which covers columns 25 to 74 and rows 0 to 49. Column 10
  // lies to its left.
  EXPECT_EQ(PixelOf(shot, 74, 49), RgbToColor(255, 0, 0));
  EXPECT_NE(PixelOf(shot, 10, 25), RgbToColor(255, 0, 0));

  control.ClearPicture();
  EXPECT_EQ(changes, 2);
  EXPECT_FALSE(control.HasPicture());

  // With auto size on, the control takes the size of the next picture.
  control.SetAutoSize(true);
  control.SetPicture(QImage(33, 22, QImage::Format_BGR888));
  EXPECT_EQ(control.width(), 33);
  EXPECT_EQ(control.height(), 22);
  EXPECT_EQ(changes, 3);
}

}  // namespace
