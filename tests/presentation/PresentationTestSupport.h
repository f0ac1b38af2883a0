// A GUI application for the presentation tests (fonts, palette, widgets), made
// once on the offscreen platform and kept for the whole test program.
#pragma once

#include <QApplication>
#include <QImage>

#include <cstdlib>
#include <string>

#include "presentation/ResultsUnit.h"

inline void EnsureGuiApplication() {
  if (QCoreApplication::instance()) return;
  if (!std::getenv("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  static int argc = 1;
  static char name[] = "test_presentation";
  static char* argv[] = {name, nullptr};
  new QApplication(argc, argv);  // lives until the process ends
}

// Fixture base: every presentation test may draw text and create widgets.
class TGuiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { EnsureGuiApplication(); }
};

inline TColor PixelOf(const QImage& img, int x, int y) {
  const QRgb c = img.pixel(x, y);
  return RgbToColor(qRed(c), qGreen(c), qBlue(c));
}
