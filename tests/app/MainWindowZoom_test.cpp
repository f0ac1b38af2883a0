// The main window's zoom set: its eight pictures zoom with their largest zoom,
// the popup menu of the result images, default names from the open set, and
// the status bar texts of saving.
#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>

#include <filesystem>

#include "app/MainUnit.h"
#include "presentation/ImageControl.h"
#include "presentation/KelvoZoom.h"
#include "tests/app/QtTestApp.h"
#include "tests/support/TestHelpers.h"

namespace {

// Draws squares of 10 pixels, white at (0, 0), black at (10, 0) and white again at (10, 10). The
// format is RGB888, so a saved file can be converted to it and compared pixel by pixel with a
// freshly drawn picture.
QImage Checker(int w, int h) {
  QImage img(w, h, QImage::Format_RGB888);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) img.setPixelColor(x, y, ((x / 10 + y / 10) % 2) ? Qt::black : Qt::white);
  return img;
}

TEST(MainWindowZoom, EightPicturesWithTheirLargestZoom) {
  TestApplication();
  TMainForm main;
  ASSERT_NE(main.ZoomSet, nullptr);
  ASSERT_NE(main.PopupResultsImages, nullptr);
  const std::pair<TImageControl*, double> expected[] = {
      {main.ImageIntra, 16},           {main.ImageExtra, 16}, {main.ImageWavefront, 8},  {main.ImageInterferogram, 8},
      {main.ImageWavefrontProfile, 8}, {main.ImagePSF, 16},   {main.ImageRonchigram, 8}, {main.ImageMTF, 8}};
  // The count goes with the lookups below: eight zoomers, and one found for each of the eight
  // listed controls.
  ASSERT_EQ(main.ZoomSet->Zoomers.size(), 8u);
  for (const auto& [control, maxZoom] : expected) {
    TImageZoomer* z = main.ZoomSet->ZoomerOf(control);
    ASSERT_NE(z, nullptr) << control->objectName().toStdString();
    EXPECT_DOUBLE_EQ(z->MaxZoom, maxZoom) << control->objectName().toStdString();
  }
  const QList<QAction*> items = main.PopupResultsImages->actions();
  ASSERT_EQ(items.size(), 3);
  EXPECT_EQ(items[0]->text().toStdString(), "Whole picture");
  EXPECT_EQ(items[1]->text().toStdString(), "Save picture as shown...");
  EXPECT_EQ(items[2]->text().toStdString(), "Save the whole picture...");
  EXPECT_EQ(main.SaveImageDialog->Title, "Save picture");
  EXPECT_EQ(main.SaveImageDialog->Filter, "PNG (*.png)|*.png|BMP (*.bmp)|*.bmp|JPEG (*.jpg)|*.jpg");
}

TEST(MainWindowZoom, DefaultNameFromTheSetAndStatusOfSaving) {
  TestApplication();
  TTempDir dir;
  TMainForm main;
  main.ImagePSF->resize(200, 100);
  main.ImagePSF->SetPicture(Checker(200, 100));
  TImageZoomer* z = main.ZoomSet->ZoomerOf(main.ImagePSF);
  // Zoomed to 3 about the middle of the 200 x 100 control, so that saving the whole picture has a
  // zoom to disregard.
  z->ZoomAt(100, 50, 3);
  ASSERT_TRUE(z->IsZoomed());
  std::string offered;
  const std::string file = dir.File("psf_whole");
  // Answers the save dialog in the user's place. The lambda refers to locals of this test, so it
  // is taken out again at the end.
  SetSaveDialogRunnerForTesting([&](TSaveDialog& d) {
    offered = d.FileName;
    d.FileName = file;
    // Filters count from 1, so 2 is BMP. The name given has no extension and must get ".bmp" from
    // the filter; BMP is lossless, which allows the exact comparison below.
    d.FilterIndex = 2;
    return true;
  });
  EXPECT_EQ(main.ZoomSet->SavePictureAs(main.ImagePSF, true), file + ".bmp");
  EXPECT_EQ(offered, "psf.png");  // no set file open
  EXPECT_EQ(main.StatusText(), "Picture saved: " + file + ".bmp");
  EXPECT_EQ(QImage(QString::fromStdString(file + ".bmp")).convertToFormat(QImage::Format_RGB888), Checker(200, 100));
  // With a set open, its name without folder and extension goes before the picture's:
  // test.roddierset gives test_psf.png.
  main.CurrentSetFile = dir.File("test.roddierset");
  main.ZoomSet->SavePictureAs(main.ImagePSF, false);
  EXPECT_EQ(offered, "test_psf.png");
  SetSaveDialogRunnerForTesting(nullptr);
}

}  // namespace
