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

#include <cmath>

#include "roddier/RoddierCore.h"
#include "roddier/RoddierTypes.h"
#include "roddier/RoddierZernike.h"

// A result of n x n samples on an annular pupil (outer radius 0.45 n) whose
// map is rms-normalised defocus plus coma along x, written from their
// closed forms (circle polynomials), with its annular fit of order 4.
inline TWavefrontResult SyntheticDefocusComaResult(int n, double obstruction, double defocusNm, double comaNm) {
  TWavefrontResult r;
  const double c = (n - 1) / 2.0;
  const double R = 0.45 * n;
  r.Mask = BuildPupilMask(n, n, c, c, R, R * obstruction);
  r.RawMap.Assign(n, n, 0.0);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      if (!r.Mask[y][x]) continue;
      const double dx = (x - c) / R, dy = (y - c) / R;
      const double rho2 = dx * dx + dy * dy, rho = std::sqrt(rho2);
      r.RawMap[y][x] = defocusNm * std::sqrt(3.0) * (2 * rho2 - 1) +
                       comaNm * std::sqrt(8.0) * (3 * rho2 - 2) * rho * (rho > 0 ? dx / rho : 0);
    }
  TDoubleImage modal;
  FitAnnularZernike(r.RawMap, r.Mask, TPairSolveOptions{.ZernikeOrder = 4, .RemoveDefocus = false}, r.Coefficients,
                    modal, r.FilteredMap, r.ModalRmsNm, r.ModalPvNm, r.FilteredRmsNm, r.FilteredPvNm);
  return r;
}
