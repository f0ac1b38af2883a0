// The manual disc measurement window: loading and its refusal, the circle's
// clamping rules, typed values, mouse and wheel, the confirmation rule, a
// generator disc measured through the displayed picture, and the main window's
// action around it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QTimer>

#include <cmath>
#include <memory>
#include <vector>

#include "app/KelvoMessages.h"
#include "app/MainUnit.h"
#include "app/ManualDiskMeasureUnit.h"
#include "presentation/ImageControl.h"
#include "synth/SynthStar.h"
#include "tests/app/QtTestApp.h"
#include "tests/support/TestHelpers.h"

namespace {

class ManualDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestApplication();
    SetMessageBoxHookForTesting([this](const TKelvoMessageBox& b) {
      boxes.push_back(b);
      return mrOK;
    });
    form = std::make_unique<TManualDiskMeasureForm>();
  }
  void TearDown() override {
    form.reset();
    SetMessageBoxHookForTesting(nullptr);
  }
  static TDoubleImage Flat(int w, int h, double v = 1) {
    TDoubleImage img(w, h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) img[y][x] = v;
    return img;
  }
  void Type(QLineEdit* e, const char* text) {
    e->setText(text);
    form->TakeTypedValues();
  }
  std::unique_ptr<TManualDiskMeasureForm> form;
  std::vector<TKelvoMessageBox> boxes;
};

TEST_F(ManualDiskTest, LoadingRefusesSmallImagesAndPlacesTheFirstCircle) {
  try {
    form->LoadImage(Flat(7, 100), 0);
    FAIL() << "a 7 px wide image must be refused";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "The intra-focal image is too small for manual measurement.");
  }
  form->LoadImage(Flat(100, 80), 4);  // a guess of 4 px is no guess
  EXPECT_DOUBLE_EQ(form->CentreX, 49.5);
  EXPECT_DOUBLE_EQ(form->CentreY, 39.5);
  EXPECT_DOUBLE_EQ(form->RadiusPx, 32.0);
  EXPECT_EQ(form->edRadiusPx->text().toStdString(), "32.00");
  EXPECT_EQ(form->edDiameterPx->text().toStdString(), "64.00");
  form->LoadImage(Flat(100, 80), 41);
  EXPECT_DOUBLE_EQ(form->RadiusPx, 20.5);
}

TEST_F(ManualDiskTest, GreyRenderingSpansTheImageRange) {
  TDoubleImage img = Flat(10, 10, 100);
  img[0][0] = 300;
  img[9][9] = 200;  // exactly halfway: 127.5 rounds to even
  form->LoadImage(img, 0);
  const QImage& base = form->BaseBitmap();
  EXPECT_EQ(qGray(base.pixel(0, 0)), 255);
  EXPECT_EQ(qGray(base.pixel(5, 5)), 0);
  EXPECT_EQ(qRed(base.pixel(9, 9)), 128);
  form->LoadImage(Flat(10, 10, 7), 0);  // a flat image is black, not NaN
  EXPECT_EQ(qGray(form->BaseBitmap().pixel(3, 3)), 0);
}

TEST_F(ManualDiskTest, TypedValuesAreClampedAndTextThatIsNoNumberKeepsTheValue) {
  form->LoadImage(Flat(100, 80), 0);
  Type(form->edCenterX, "-3");
  EXPECT_DOUBLE_EQ(form->CentreX, 0.0);
  Type(form->edCenterX, "40");
  Type(form->edRadiusPx, "1");
  EXPECT_DOUBLE_EQ(form->RadiusPx, 2.0);
  for (const char* t : {"12,5", "12.5"}) {
    Type(form->edRadiusPx, t);
    EXPECT_DOUBLE_EQ(form->RadiusPx, 12.5) << t;
  }
  Type(form->edRadiusPx, "twelve");
  EXPECT_DOUBLE_EQ(form->RadiusPx, 12.5);
  EXPECT_EQ(form->edRadiusPx->text().toStdString(), "12.50");
  // The radius stops at the nearest border: centre (40, 39.5) of a 100 x 80 image.
  Type(form->edRadiusPx, "70");
  EXPECT_DOUBLE_EQ(form->RadiusPx, 39.5);
  // A click moves the centre and leaves the radius as it is, even past a border;
  // typed values are taken over together, so the radius is clamped again.
  form->SetCentre(5, 39.5);
  EXPECT_DOUBLE_EQ(form->RadiusPx, 39.5);
  Type(form->edCenterX, "5");
  EXPECT_DOUBLE_EQ(form->RadiusPx, 5.0);
}

TEST_F(ManualDiskTest, MouseDragsAndWheelMoveTheCircle) {
  form->resize(922, 690);
  form->LoadImage(Flat(200, 200), 0);
  ASSERT_GT(form->ScaleX, 0);
  const double sx = form->ScaleX, sy = form->ScaleY;
  form->ImageDiskMouseDown(true, 120 * sx, 90 * sy);
  EXPECT_TRUE(form->DraggingCentre);
  EXPECT_NEAR(form->CentreX, 120, 1e-9);
  EXPECT_NEAR(form->CentreY, 90, 1e-9);
  form->ImageDiskMouseMove(110 * sx, 95 * sy);
  EXPECT_NEAR(form->CentreX, 110, 1e-9);
  form->ImageDiskMouseUp();
  EXPECT_FALSE(form->DraggingCentre);
  form->ImageDiskMouseDown(false, 140 * sx, 95 * sy);
  EXPECT_NEAR(form->RadiusPx, 30, 1e-9);
  form->ImageDiskMouseMove(190 * sx, 95 * sy);  // 80 px away, but the border is 89 px off: allowed
  EXPECT_NEAR(form->RadiusPx, 80, 1e-9);
  form->ImageDiskMouseMove(400 * sx, 95 * sy);  // dragged beyond the image: the border distance
  EXPECT_NEAR(form->RadiusPx, 89, 1e-9);
  form->ImageDiskMouseUp();
  form->ImageDiskMouseWheel(120, false);
  EXPECT_NEAR(form->RadiusPx, 89, 1e-9);  // already at the border
  form->ImageDiskMouseWheel(-120, false);
  EXPECT_NEAR(form->RadiusPx, 88, 1e-9);
  form->ImageDiskMouseWheel(-120, true);
  EXPECT_NEAR(form->RadiusPx, 83, 1e-9);
}

TEST_F(ManualDiskTest, UseDiameterNeedsFivePixels) {
  form->LoadImage(Flat(100, 80), 0);
  Type(form->edRadiusPx, "2");
  form->btnUseClick();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].Caption, "Disc diameter");
  EXPECT_EQ(boxes[0].Text, "The selected diameter must be at least 5 px.");
  EXPECT_NE(form->result(), QDialog::Accepted);
  form->edRadiusPx->setText("2.5");
  form->btnUseClick();
  EXPECT_EQ(boxes.size(), 1u);
  EXPECT_EQ(form->result(), QDialog::Accepted);
}

TEST_F(ManualDiskTest, GeneratorDiscMeasuredThroughThePicture) {
  // A defocused star whose geometric disc is known: 200 mm f/5 at 2.5 mm gives
  // 0.5 mm = 132.98 px of 3.76 um.
  TSynthOptics optics;
  TSynthOptions opt;
  opt.IntraCentreX = 131.3;
  opt.IntraCentreY = 120.6;
  const TSynthPair pair = GenerateSynthPair(optics, TSynthWavefront{}, opt);
  const double truthRadius =
      optics.DefocusMm / (optics.FocalLengthMm / optics.ApertureMm) * 1000 / optics.PixelSizeUm / 2;
  form->resize(922, 690);
  form->LoadImage(pair.Intra, 0);
  // The user clicks where the picture shows the centre and drags to the edge
  // on the right; the window maps display pixels back to image pixels.
  const double sx = form->ScaleX, sy = form->ScaleY;
  form->ImageDiskMouseDown(true, opt.IntraCentreX * sx, opt.IntraCentreY * sy);
  form->ImageDiskMouseUp();
  form->ImageDiskMouseDown(false, (opt.IntraCentreX + truthRadius) * sx, opt.IntraCentreY * sy);
  form->ImageDiskMouseUp();
  EXPECT_NEAR(2 * form->RadiusPx, 2 * truthRadius, 0.5);
  // The green circle is drawn on the disc edge of the displayed picture.
  const QImage& shown = form->ImageDisk->Picture();
  const int ex = static_cast<int>(std::lround((opt.IntraCentreX + truthRadius) * sx));
  const int ey = static_cast<int>(std::lround(opt.IntraCentreY * sy));
  bool green = false;
  for (int dx = -1; dx <= 1; ++dx) {
    const QRgb c = shown.pixel(ex + dx, ey);
    green = green || (qGreen(c) == 255 && qRed(c) == 0 && qBlue(c) == 0);
  }
  EXPECT_TRUE(green);
  const QRgb centre = shown.pixel(static_cast<int>(std::lround(opt.IntraCentreX * sx)) + 5,
                                  static_cast<int>(std::lround(opt.IntraCentreY * sy)));
  EXPECT_EQ(qRed(centre), 255);  // the red cross
  // The window as a person sees it, kept in the build folder.
  form->show();
  QApplication::processEvents();
  form->grab().save(QString::fromStdString(BinaryDir() + "/manual_disc_window.png"));
  form->hide();
}

TEST(ManualDiskMainWindow, ActionAsksForIntraThenTakesTheMeasurementOver) {
  TestApplication();
  std::vector<TKelvoMessageBox> boxes;
  SetMessageBoxHookForTesting([&](const TKelvoMessageBox& b) {
    boxes.push_back(b);
    return mrOK;
  });
  auto form = std::make_unique<TMainForm>();
  form->actMeasureDiskExecute();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].Caption, "Manual disc measurement");
  EXPECT_EQ(boxes[0].Text, "Load the intra-focal image first.");

  TDoubleImage img(60, 50);
  for (int y = 0; y < 50; ++y)
    for (int x = 0; x < 60; ++x) img[y][x] = x + y;
  form->Pair.IntraImage = img;
  form->edDiskDiameterPx->setText("30");
  // The dialog runs modally: answer it from the event loop as a user would.
  QTimer::singleShot(0, [] {
    auto* dlg = qobject_cast<TManualDiskMeasureForm*>(QApplication::activeModalWidget());
    ASSERT_NE(dlg, nullptr);
    EXPECT_DOUBLE_EQ(dlg->RadiusPx, 15.0);  // the field's diameter is the guess
    dlg->edCenterX->setText("20,25");
    dlg->edRadiusPx->setText("12");
    dlg->btnUseClick();
  });
  form->actMeasureDiskExecute();
  EXPECT_EQ(form->edDiskDiameterPx->text().toStdString(), "24.000");
  EXPECT_EQ(form->StatusText(), "Manual intra-disc measurement: diameter 24.00 px; center x = 20.25 px, y = 24.50 px.");
  EXPECT_EQ(boxes.size(), 1u);
  form.reset();
  SetMessageBoxHookForTesting(nullptr);
}

}  // namespace
