// The multi-frame window's preview of the selected frame: grey levels from the
// frame's own range, its zoom set (largest zoom 16, pictures named after
// "multiframe"), and the preview following removal and clearing.
#include <gtest/gtest.h>

#include <QApplication>

#include "app/KelvoWidgets.h"
#include "app/MultiFrameFormUnit.h"
#include "presentation/ImageControl.h"
#include "synth/SynthStar.h"
#include "tests/app/QtTestApp.h"
#include "tests/support/TestHelpers.h"

namespace {

TEST(MultiFramePreview, SelectedFrameInGreyWithItsZoom) {
  TestApplication();
  TTempDir dir;
  // A ramp from 100 to 1100 along x, with one row of 2000 at the top.
  TDoubleImage img(101, 40, 0.0);
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 101; ++x) img[y][x] = y == 0 ? 2000 : 100 + 10 * x;
  const std::string file = dir.File("ramp.fits");
  WriteSynthFits(file, img, ESynthFitsFormat::UInt16, {});
  TMultiFrameOptions options;
  DefaultMultiFrameOptions(options);
  TMultiFrameForm form(nullptr, TInstrumentParams{}, 0, 0, 1, options);
  form.AddFrames(0, {file, file});
  ASSERT_EQ(form.State.Frames.size(), 2u);
  form.StringGridFrames->setCurrentCell(2, 0);  // row 0 holds the titles
  QApplication::processEvents();
  ASSERT_TRUE(form.ImagePreview->HasPicture());
  const QImage p = form.ImagePreview->Picture();
  ASSERT_EQ(p.size(), QSize(101, 40));
  EXPECT_EQ(p.pixelColor(0, 0), QColor(255, 255, 255));  // the largest value
  EXPECT_EQ(p.pixelColor(0, 5), QColor(0, 0, 0));        // the smallest
  // 600 lies at (600 - 100) / 1900 of the range: grey round(255 x 0.263) = 67.
  EXPECT_EQ(p.pixelColor(50, 5).red(), 67);

  TImageZoomer* z = form.ZoomSet.ZoomerOf(form.ImagePreview);
  ASSERT_NE(z, nullptr);
  EXPECT_DOUBLE_EQ(z->MaxZoom, 16);
  std::string offered;
  SetSaveDialogRunnerForTesting([&](TSaveDialog& d) {
    offered = d.FileName;
    return false;
  });
  form.ZoomSet.SavePictureAs(form.ImagePreview, false);
  SetSaveDialogRunnerForTesting(nullptr);
  EXPECT_EQ(offered, "multiframe_preview.png");

  form.resize(1128, 700);
  form.show();
  QApplication::processEvents();
  form.grab().save(QString::fromStdString(BinaryDir() + "/multiframe_preview.png"));

  form.btnRemoveClick();
  QApplication::processEvents();
  form.btnClearClick();
  QApplication::processEvents();
  EXPECT_FALSE(form.ImagePreview->HasPicture());
}

}  // namespace
