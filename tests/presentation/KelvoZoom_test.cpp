/*
 * Tests mouse zoom, dragging, the popup menu and picture saving of an image control, mostly on a
 * fixture with one 400 x 300 picture. The picture codes its coordinates as colours, so a rendered
 * view shows which part of the source it came from. The zoomer puts the current view into the
 * control and keeps the whole picture itself, ready for restoring and saving. A function that
 * answers at once stands in for the save dialog and records what it was offered.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMouseEvent>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "presentation/ImageControl.h"
#include "presentation/KelvoZoom.h"
#include "tests/presentation/PresentationTestSupport.h"

namespace fs = std::filesystem;

namespace {

// A picture whose pixel (x, y) has red = x / 2 and green = y / 2 (w, h <= 512),
// so a pixel of a rendered view tells which source pixel it came from.
QImage CoordinatePicture(int w, int h) {
  // Halving keeps coordinates up to 511 within a colour byte. Two neighbouring columns or rows
  // then share a value, so a position is known to two pixels at best.
  QImage img(w, h, QImage::Format_RGB888);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) img.setPixelColor(x, y, QColor(x / 2, y / 2, 77));
  return img;
}

// Cut to the bytes really read, so a short or missing file gives a shorter string and not one
// padded with zeros.
std::string ReadMagic(const std::string& file, std::size_t n) {
  std::ifstream in(file, std::ios::binary);
  std::string s(n, '\0');
  in.read(s.data(), static_cast<std::streamsize>(n));
  return s.substr(0, static_cast<std::size_t>(in.gcount()));
}

class ZoomTest : public TGuiTest {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folder.
    folder = fs::temp_directory_path() / ("kelvozoom_" + std::to_string(::getpid()));
    fs::create_directories(folder);
    // The default file name is derived from this object name: "ImagePSF" becomes "psf".
    control.setObjectName("ImagePSF");
    control.resize(400, 300);
    control.SetPicture(CoordinatePicture(400, 300));
    menu = new QMenu;
    fit = menu->addAction("Whole picture");
    shown = menu->addAction("Save picture as shown...");
    whole = menu->addAction("Save the whole picture...");
    dialog.Title = "Save picture";
    dialog.DefaultExt = ".png";
    // The filter index counts these pairs from 1: PNG is 1, BMP 2 and JPEG 3.
    dialog.Filter = "PNG (*.png)|*.png|BMP (*.bmp)|*.bmp|JPEG (*.jpg)|*.jpg";
    set.SetMenu(menu, fit, shown, whole, &dialog);
    zoomer = set.Add(&control, 16, true);
  }
  void TearDown() override {
    // The function installed by Answer captures this fixture and must be gone before the fixture
    // is destroyed.
    SetSaveDialogRunnerForTesting(nullptr);
    delete menu;
    fs::remove_all(folder);
  }
  // The dialog answers with this file and filter index and records what it was offered.
  void Answer(const std::string& file, int filterIndex) {
    // File and index are captured by value, because the function runs after Answer has returned.
    SetSaveDialogRunnerForTesting([this, file, filterIndex](TSaveDialog& d) {
      offeredName = d.FileName;
      offeredIndex = d.FilterIndex;
      offeredFolder = d.InitialDir;
      // An empty file name plays a cancelled dialog; what was offered has been recorded by then.
      if (file.empty()) return false;
      d.FileName = file;
      d.FilterIndex = filterIndex;
      return true;
    });
  }

  fs::path folder;
  // Members are destroyed in reverse order, so set, which was given a pointer to this control,
  // goes first.
  TImageControl control;
  QMenu* menu = nullptr;
  QAction *fit = nullptr, *shown = nullptr, *whole = nullptr;
  TSaveDialog dialog;
  TImageZoomSet set;
  TImageZoomer* zoomer = nullptr;
  std::string offeredName, offeredFolder;
  int offeredIndex = 0;
};

TEST_F(ZoomTest, OneNotchZoomsByAQuarterAroundTheMouse) {
  const int mx = 100, my = 200;
  // At zoom 1.25 the view spans 320 source columns. Column 100 stays under the mouse at 100 when
  // the view starts at 100 - 100 / 1.25 = 20.
  zoomer->ZoomAt(mx, my, 1);
  EXPECT_DOUBLE_EQ(zoomer->Zoom, 1.25);
  EXPECT_TRUE(zoomer->IsZoomed());
  // The view has the size of the whole picture and shows under the mouse the
  // source pixel that was there before (within the rounding of the view edge).
  ASSERT_EQ(control.Picture().size(), QSize(400, 300));
  const QColor under = control.Picture().pixelColor(mx, my);
  EXPECT_NEAR(under.red(), mx / 2, 1);
  EXPECT_NEAR(under.green(), my / 2, 1);
  // A pixel 40 px to the right of the mouse shows the source 40 / 1.25 = 32 px right of it.
  const QColor right = control.Picture().pixelColor(mx + 40, my);
  EXPECT_NEAR(right.red(), (mx + 32) / 2, 1);
  EXPECT_EQ(control.cursor().shape(), Qt::PointingHandCursor);
}

TEST_F(ZoomTest, ZoomStopsAtTheLargestZoom) {
  for (const double maxZoom : {16.0, 8.0}) {
    zoomer->MaxZoom = maxZoom;
    // The first round ends at zoom 16, so the second one has to start again from 1.
    zoomer->ResetZoom();
    // 9.3 lies below 16 but above 8: the first round stays under its limit here, while in the
    // second this single call already hits it.
    zoomer->ZoomAt(200, 150, 10);  // 1.25^10 = 9.3
    EXPECT_DOUBLE_EQ(zoomer->Zoom, std::min(maxZoom, std::pow(1.25, 10)));
    for (int i = 0; i < 10; ++i) zoomer->ZoomAt(200, 150, 1);
    EXPECT_DOUBLE_EQ(zoomer->Zoom, maxZoom);
  }
}

TEST_F(ZoomTest, ZoomingOutBelowOneShowsExactlyTheWholePicture) {
  const QImage original = control.Picture();
  zoomer->ZoomAt(50, 60, 3);
  EXPECT_NE(control.Picture(), original);
  // Three notches in and seven out would give 1.25^-4 = 0.41, which is held at 1.
  zoomer->ZoomAt(50, 60, -7);
  EXPECT_DOUBLE_EQ(zoomer->Zoom, 1.0);
  EXPECT_FALSE(zoomer->IsZoomed());
  // QImage treats pictures of different formats as unequal, so both sides are brought to the same
  // one.
  EXPECT_EQ(control.Picture().convertToFormat(QImage::Format_RGB888), original);
  EXPECT_FALSE(zoomer->CursorSet);
  EXPECT_EQ(control.cursor().shape(), Qt::ArrowCursor);
}

TEST_F(ZoomTest, DraggingStopsAtThePictureEdge) {
  zoomer->ZoomAt(200, 150, 4);  // 2.44
  const double z = zoomer->Zoom;
  ASSERT_TRUE(zoomer->MouseDown(Qt::LeftButton, 10, 150));
  EXPECT_EQ(control.cursor().shape(), Qt::SizeAllCursor);
  // 389 screen pixels are about 159 source pixels at zoom 2.44. The centre would move from 200 to
  // about 41, but it stops where the left edge of the view meets the picture edge.
  zoomer->MouseMove(399, 150);  // drag the picture far to the right: the view moves left
  zoomer->MouseUp();
  // The smallest centre allowed is half the view width, 200 / 2.44 = 81.9.
  EXPECT_DOUBLE_EQ(zoomer->CentreX, 400 * 0.5 / z);
  EXPECT_NEAR(control.Picture().pixelColor(0, 150).red(), 0, 0);
  EXPECT_FALSE(zoomer->Dragging);
  // The right button never drags, nor does any button on an unzoomed picture.
  EXPECT_FALSE(zoomer->MouseDown(Qt::RightButton, 10, 10));
  zoomer->ResetZoom();
  EXPECT_FALSE(zoomer->MouseDown(Qt::LeftButton, 10, 10));
}

TEST_F(ZoomTest, RedrawOfTheSameSizeKeepsZoomAndPan) {
  zoomer->ZoomAt(300, 100, 5);
  const double z = zoomer->Zoom, cx = zoomer->CentreX, cy = zoomer->CentreY;
  QImage redrawn = CoordinatePicture(400, 300);
  // The red pixel tells the redrawn picture from the old one, so the last check of this part
  // proves that the zoomer kept the new one.
  redrawn.setPixelColor(0, 0, Qt::red);
  control.SetPicture(redrawn);
  EXPECT_FALSE(zoomer->IsZoomed());  // shown whole until the queued restore runs
  // The earlier zoom and pan are restored by a queued call, which runs only once events are
  // processed.
  QApplication::processEvents();
  EXPECT_DOUBLE_EQ(zoomer->Zoom, z);
  EXPECT_DOUBLE_EQ(zoomer->CentreX, cx);
  EXPECT_DOUBLE_EQ(zoomer->CentreY, cy);
  EXPECT_EQ(zoomer->GetFullPicture().pixelColor(0, 0), QColor(Qt::red));

  // Another size: the new picture is shown whole.
  control.SetPicture(CoordinatePicture(200, 100));
  QApplication::processEvents();
  EXPECT_FALSE(zoomer->IsZoomed());
  EXPECT_EQ(control.Picture().size(), QSize(200, 100));
}

TEST_F(ZoomTest, DoubleClickResetsAZoomedPicture) {
  zoomer->ZoomAt(100, 100, 2);
  ASSERT_TRUE(zoomer->IsZoomed());
  QMouseEvent dbl(QEvent::MouseButtonDblClick, QPointF(5, 5), control.mapToGlobal(QPointF(5, 5)), Qt::LeftButton,
                  Qt::LeftButton, Qt::NoModifier);
  // sendEvent delivers the event before it returns, so the result can be checked without running
  // the event loop.
  QApplication::sendEvent(&control, &dbl);
  EXPECT_FALSE(zoomer->IsZoomed());
}

TEST_F(ZoomTest, PopupEntriesFollowTheControlState) {
  set.PreparePopup(&control);
  EXPECT_TRUE(shown->isEnabled());
  // An unzoomed view already is the whole picture, so the entries for the whole picture and for
  // resetting the zoom have nothing to offer.
  EXPECT_FALSE(whole->isEnabled());
  EXPECT_FALSE(fit->isEnabled());
  zoomer->ZoomAt(10, 10, 1);
  set.PreparePopup(&control);
  EXPECT_TRUE(shown->isEnabled());
  EXPECT_TRUE(whole->isEnabled());
  EXPECT_TRUE(fit->isEnabled());
  fit->trigger();
  EXPECT_FALSE(zoomer->IsZoomed());
  TImageControl empty;
  set.PreparePopup(&empty);
  EXPECT_FALSE(shown->isEnabled());
  EXPECT_FALSE(whole->isEnabled());
  EXPECT_FALSE(fit->isEnabled());
}

TEST_F(ZoomTest, SavesAsShownWithTheLabelAndWholeWithout) {
  std::vector<std::string> status;
  set.OnStatus = [&status](const std::string& s) { status.push_back(s); };
  zoomer->ZoomAt(200, 150, 4);
  const std::string shownFile = (folder / "shown.png").string();
  Answer(shownFile, 1);
  set.PreparePopup(&control);
  shown->trigger();
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0], "Picture saved: " + shownFile);
  EXPECT_EQ(set.LastFolder, folder.string());
  const QImage savedShown(QString::fromStdString(shownFile));
  // The label is part of the picture held by the control, so the saved file must equal it pixel
  // for pixel.
  EXPECT_EQ(savedShown.convertToFormat(QImage::Format_RGB888),
            control.Picture().convertToFormat(QImage::Format_RGB888));
  // The zoom label is grey text near the top right corner, where the source has no grey.
  bool grey = false;
  // In this corner the view shows red of about 126 to 141, green of 44 to 48 and blue of 77, so
  // the picture itself cannot meet the grey test.
  for (int y = 0; y < 20 && !grey; ++y)
    for (int x = 330; x < 400 && !grey; ++x) {
      const QColor c = savedShown.pixelColor(x, y);
      grey = std::abs(c.red() - c.green()) < 20 && std::abs(c.green() - c.blue()) < 20 && c.red() > 90 && c.red() < 170;
    }
  EXPECT_TRUE(grey);

  const std::string wholeFile = (folder / "whole.png").string();
  Answer(wholeFile, 1);
  // The view is still zoomed here; the saved file must match a fresh source picture all the same,
  // without the label.
  whole->trigger();
  EXPECT_EQ(QImage(QString::fromStdString(wholeFile)).convertToFormat(QImage::Format_RGB888),
            CoordinatePicture(400, 300));
  EXPECT_EQ(offeredFolder, folder.string());  // the dialog starts in the last folder
}

TEST_F(ZoomTest, DefaultNameFromPrefixAndControl) {
  // Cancelling lets the offered name be read without writing any file.
  Answer("", 1);
  set.SavePictureAs(&control, false);
  // The "Image" prefix is dropped, the rest is put in lower case, and the default extension is
  // added.
  EXPECT_EQ(offeredName, "psf.png");
  EXPECT_EQ(offeredIndex, 1);
  // A prefix that is not empty is joined to the control's part with an underscore.
  set.OnDefaultName = [](std::string& prefix) { prefix = "test"; };
  set.SavePictureAs(&control, false);
  EXPECT_EQ(offeredName, "test_psf.png");
  control.setObjectName("MapOfStars");  // no "Image" prefix to drop
  set.SavePictureAs(&control, false);
  EXPECT_EQ(offeredName, "test_mapofstars.png");
}

TEST_F(ZoomTest, ExtensionsFromTheNameOrTheFilterIndex) {
  // A known extension in the chosen name wins over the filter index and keeps its case, as in
  // "upper.BMP" with index 1. No extension, or an unknown one such as .tif, gets that of the
  // filter appended.
  struct TCase {
    const char* chosen;
    int index;
    const char* saved;
    const char* magic;
  } cases[] = {
      {"result", 3, "result.jpg", "\xFF\xD8"}, {"result", 2, "result.bmp", "BM"},
      {"result", 1, "result.png", "\x89PNG"},  {"result.tif", 1, "result.tif.png", "\x89PNG"},
      {"upper.BMP", 1, "upper.BMP", "BM"},     {"photo.jpeg", 1, "photo.jpeg", "\xFF\xD8"},
  };
  for (const auto& c : cases) {
    Answer((folder / c.chosen).string(), c.index);
    const std::string saved = set.SavePictureAs(&control, false);
    EXPECT_EQ(saved, (folder / c.saved).string()) << c.chosen;
    // The first bytes of the file prove its real format, which the name alone does not.
    EXPECT_EQ(ReadMagic(saved, std::strlen(c.magic)), c.magic) << c.chosen;
  }
}

TEST_F(ZoomTest, JpegIsWrittenAtQuality95) {
  const std::string file = (folder / "q.jpg").string();
  SavePictureFile(CoordinatePicture(64, 64), file);
  const std::string q95 = (folder / "ref95.jpg").string(), q50 = (folder / "ref50.jpg").string();
  CoordinatePicture(64, 64).save(QString::fromStdString(q95), "JPG", 95);
  CoordinatePicture(64, 64).save(QString::fromStdString(q50), "JPG", 50);
  // The same encoder, picture and quality give the same size. The comparison with quality 50 below
  // shows that the size does react to the quality.
  EXPECT_EQ(fs::file_size(file), fs::file_size(q95));
  EXPECT_NE(fs::file_size(file), fs::file_size(q50));
}

TEST_F(ZoomTest, TransparentAreasAreSavedWhite) {
  QImage transparent(10, 10, QImage::Format_ARGB32);
  // Qt::transparent is black with zero alpha, so merely dropping the alpha channel would save
  // black here instead of white.
  transparent.fill(Qt::transparent);
  transparent.setPixelColor(2, 2, QColor(10, 20, 30));
  const std::string file = (folder / "t.png").string();
  SavePictureFile(transparent, file);
  const QImage back(QString::fromStdString(file));
  EXPECT_EQ(back.pixelColor(0, 0), QColor(Qt::white));
  EXPECT_EQ(back.pixelColor(2, 2), QColor(10, 20, 30));
  EXPECT_FALSE(back.hasAlphaChannel());
}

TEST_F(ZoomTest, UnwritableFileIsReportedAndNothingReturned) {
  const std::string bad = (folder / "no_such_folder" / "x.png").string();
  // A folder that must survive both failed attempts, since only a successful save may replace it.
  set.LastFolder = "/earlier";
  std::vector<std::string> status;
  set.OnStatus = [&status](const std::string& s) { status.push_back(s); };
  Answer(bad, 1);
  EXPECT_EQ(set.SavePictureAs(&control, false), "");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].rfind("Picture not saved: ", 0), 0u) << status[0];
  EXPECT_NE(status[0].find("x.png"), std::string::npos);
  EXPECT_EQ(set.LastFolder, "/earlier");

  // Without a status handler the failure goes to the error box, with the dialog title as caption
  // and the reason on a line of its own.
  set.OnStatus = nullptr;
  std::string caption, text;
  set.OnErrorBox = [&](const std::string& c, const std::string& t) {
    caption = c;
    text = t;
  };
  EXPECT_EQ(set.SavePictureAs(&control, false), "");
  EXPECT_EQ(caption, "Save picture");
  EXPECT_EQ(text.rfind("Picture not saved:\r\n", 0), 0u);
  EXPECT_EQ(set.LastFolder, "/earlier");
}

TEST_F(ZoomTest, NothingHappensWithoutPictureOrDialog) {
  TImageControl empty;
  Answer((folder / "e.png").string(), 1);
  offeredName.clear();
  EXPECT_EQ(set.SavePictureAs(&empty, false), "");
  EXPECT_EQ(set.SavePictureAs(nullptr, true), "");
  EXPECT_TRUE(offeredName.empty());  // the dialog was never asked
  EXPECT_FALSE(fs::exists(folder / "e.png"));
  TImageZoomer* z = set.Add(&empty, 8, false);
  z->ZoomAt(1, 1, 3);  // no picture: no zoom
  EXPECT_FALSE(z->IsZoomed());
}

TEST(ZoomFilters, QtFormOfAFilter) {
  EXPECT_EQ(QtFileFilter("PNG (*.png)|*.png|BMP (*.bmp)|*.bmp"), "PNG (*.png);;BMP (*.bmp)");
  // A description without its pattern gets it added in brackets, while one that already shows it
  // stays as it is. The semicolons between patterns become blanks, the separator Qt expects.
  EXPECT_EQ(QtFileFilter("CSV files|*.csv|JPEG image|*.jpg;*.jpeg"), "CSV files (*.csv);;JPEG image (*.jpg *.jpeg)");
}

}  // namespace
