// The Ronchigram's ray model: band counts and bending against geometric optics,
// the grating profiles, input checks and the deferred redraw of the views.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QSlider>

#include <cmath>
#include <string>
#include <vector>

#include "imaging/KelvoErrors.h"
#include "presentation/AdvancedResultsUnit.h"
#include "presentation/ImageControl.h"
#include "presentation/OpticalAnalysisUnit.h"
#include "presentation/RonchigramUnit.h"
#include "roddier/RoddierCore.h"
#include "tests/presentation/PresentationTestSupport.h"

namespace {

// Runs the event loop for a while, so that timers fire.
void WaitMs(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// n x n map on a full disc of radius r with W = a * rho^4 (nm); a = 0 is flat.
TWavefrontResult SphericalResult(int n, double r, double aNm) {
  TWavefrontResult res;
  const double c = (n - 1) / 2.0;
  res.Mask = BuildPupilMask(n, n, c, c, r, 0);
  res.RawMap.Assign(n, n, 0.0);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      const double rho2 = (std::pow(x - c, 2) + std::pow(y - c, 2)) / (r * r);
      if (res.Mask[y][x]) res.RawMap[y][x] = aNm * rho2 * rho2;
    }
  return res;
}

// Dark-to-clear and clear-to-dark changes along one row inside the mask.
int Transitions(const TDoubleImage& img, const TByteMask& mask, int row) {
  int count = 0, prev = -1;
  for (int x = 0; x < img.Width(); ++x) {
    if (!mask[row][x]) continue;
    const int level = img[row][x] > 0.5 ? 1 : 0;
    if (prev >= 0 && level != prev) ++count;
    prev = level;
  }
  return count;
}

// Column of the first dark-to-clear edge right of the centre along a row.
double EdgeRightOfCentre(const TDoubleImage& img, const TByteMask& mask, int row, int centre) {
  for (int x = centre; x + 1 < img.Width(); ++x)
    if (mask[row][x] && mask[row][x + 1] && (img[row][x] > 0.5) != (img[row][x + 1] > 0.5)) return x + 0.5;
  return -1;
}

TEST(Ronchigram, FlatWavefrontShowsStraightEquidistantBands) {
  TWavefrontResult flat = SphericalResult(201, 100, 0);
  TRonchiOptics optics;    // 200 mm, f = 1000 mm
  TRonchiGrating grating;  // 10 lines per mm, 2.5 mm inside focus
  grating.EdgeBlur = 0;
  TDoubleImage img;
  std::string msg;
  ASSERT_TRUE(SimulateRonchigram(optics, grating, flat.RawMap, flat.Mask, img, msg)) << msg;
  // The pupil spans 0.5 mm of grating: five periods, ten edges across.
  const int t = Transitions(img, flat.Mask, 100);
  EXPECT_GE(t, 9);
  EXPECT_LE(t, 10);
  // Straight bands: every row shows the same edge columns.
  for (int row : {40, 70, 130, 160}) {
    for (int x = 0; x < 201; ++x)
      if (flat.Mask[row][x]) {
        EXPECT_EQ(img[row][x] > 0.5, img[100][x] > 0.5) << row << " " << x;
      }
  }
  // At the focus every ray meets the grating at 0: a clear pupil.
  grating.DistanceMm = 0;
  ASSERT_TRUE(SimulateRonchigram(optics, grating, flat.RawMap, flat.Mask, img, msg));
  for (int x = 0; x < 201; ++x) {
    if (flat.Mask[100][x]) {
      EXPECT_DOUBLE_EQ(img[100][x], 1.0);
    }
  }
}

TEST(Ronchigram, SphericalAberrationBendsTheBands) {
  // With the grating inside focus a flat wavefront's rays cross the grating at
  // u = -(z/F) x. A positive rho^4 term adds a slope growing with rho^2 that pulls
  // the marginal rays back (u smaller for the same x), so a band edge must move
  // outward away from the centre row, and inward for the opposite sign.
  TRonchiOptics optics;
  TRonchiGrating grating;
  grating.EdgeBlur = 0;
  grating.LinesPerMm = 4;
  std::string msg;
  TDoubleImage flatImg, posImg, negImg;
  TWavefrontResult flat = SphericalResult(201, 100, 0), pos = SphericalResult(201, 100, 3000),
                   neg = SphericalResult(201, 100, -3000);
  ASSERT_TRUE(SimulateRonchigram(optics, grating, flat.RawMap, flat.Mask, flatImg, msg));
  ASSERT_TRUE(SimulateRonchigram(optics, grating, pos.RawMap, pos.Mask, posImg, msg));
  ASSERT_TRUE(SimulateRonchigram(optics, grating, neg.RawMap, neg.Mask, negImg, msg));
  const int top = 30;  // a row far from the centre row 100
  const double eFlatTop = EdgeRightOfCentre(flatImg, flat.Mask, top, 100);
  const double ePosCentre = EdgeRightOfCentre(posImg, pos.Mask, 100, 100);
  const double ePosTop = EdgeRightOfCentre(posImg, pos.Mask, top, 100);
  const double eNegCentre = EdgeRightOfCentre(negImg, neg.Mask, 100, 100);
  const double eNegTop = EdgeRightOfCentre(negImg, neg.Mask, top, 100);
  ASSERT_GT(eFlatTop, 0);
  EXPECT_EQ(EdgeRightOfCentre(flatImg, flat.Mask, 100, 100), eFlatTop);
  EXPECT_GT(ePosTop, ePosCentre + 1);
  EXPECT_LT(eNegTop, eNegCentre - 1);
}

// The band edges along the centre row against the ray model worked out here: a
// ray from the pupil point x (mm) crosses the grating at
//   u = -(z / F) x - (F + z) dW/dx,
// and a square-wave grating of L lines per mm without blur is clear where the
// fraction of u L is below 0.25 or from 0.75 on. For W = a rho^4 with rho = the
// distance in samples over 100, dW/dx = 4 a 1e-6 rho^3 / (100 / m) with m the
// pupil's samples per mm (its extent's radius, 100.5 samples, over 100 mm). The
// slope term is about half the geometric one at the rim, so a slope off by a
// factor of 2 moves the outer edges by several samples.
TEST(Ronchigram, BandEdgesFollowTheRayModelAtTwoDistances) {
  const double a = 3000, lines = 10, apertureMm = 200, focalMm = 1000;
  const int n = 201, c = 100;
  const TWavefrontResult res = SphericalResult(n, 100, a);
  const double m = 100.5 / (apertureMm / 2);
  for (double z : {-2.5, 3.0}) {
    SCOPED_TRACE(z);
    TRonchiOptics optics;
    optics.ApertureMm = apertureMm;
    optics.FocalLengthMm = focalMm;
    TRonchiGrating grating;
    grating.EdgeBlur = 0;
    grating.LinesPerMm = lines;
    grating.DistanceMm = z;
    TDoubleImage img;
    std::string msg;
    ASSERT_TRUE(SimulateRonchigram(optics, grating, res.RawMap, res.Mask, img, msg)) << msg;
    auto clear = [&](double column) {
      const double xMm = (column - c) / m, rho = (column - c) / 100;
      const double slope = 4 * a * 1e-6 * rho * rho * rho * m / 100;
      const double u = -(z / focalMm) * xMm - (focalMm + z) * slope;
      const double f = u * lines - std::floor(u * lines);
      return f < 0.25 || f >= 0.75;
    };
    // Where the model's transmission changes, found on a fine grid across the
    // pupil's samples (columns 0 .. 200).
    std::vector<double> predicted;
    for (double x = 0; x + 0.001 <= n - 1; x += 0.001)
      if (clear(x) != clear(x + 0.001)) predicted.push_back(x + 0.0005);
    std::vector<double> measured;
    for (int x = 0; x + 1 < n; ++x)
      if (res.Mask[c][x] && res.Mask[c][x + 1] && (img[c][x] > 0.5) != (img[c][x + 1] > 0.5))
        measured.push_back(x + 0.5);
    ASSERT_GE(predicted.size(), 4u);
    ASSERT_EQ(measured.size(), predicted.size());
    for (std::size_t k = 0; k < predicted.size(); ++k) EXPECT_NEAR(measured[k], predicted[k], 0.55) << "edge " << k;
    // The sample values themselves: clear or dark as the model says at each centre.
    for (int x = 0; x < n; ++x)
      if (res.Mask[c][x] && std::fabs(x - c) < 99) {
        bool nearEdge = false;
        for (double e : predicted) nearEdge = nearEdge || std::fabs(e - x) < 0.05;
        if (!nearEdge) {
          EXPECT_EQ(img[c][x] > 0.5, clear(x)) << "column " << x;
        }
      }
  }
}

TEST(Ronchigram, DoublePassDoublesTheSlopeTerm) {
  TRonchiOptics single, twice;
  twice.PassMode = 1;
  TRonchiGrating g;
  const double x = 50, slope = 2e-5;
  const double base = GratingCoordinate(single, g, x, 0, 0, 0);
  EXPECT_NEAR(GratingCoordinate(twice, g, x, 0, slope, 0) - base,
              2 * (GratingCoordinate(single, g, x, 0, slope, 0) - base), 1e-12);
  EXPECT_EQ(RonchiPassFactor(twice), 2);
  EXPECT_EQ(RonchiPassFactor(single), 1);
}

TEST(Ronchigram, GratingProfiles) {
  // Hard bands at or below 0.002 blur, clear bands centred on whole periods.
  EXPECT_EQ(GratingTransmission(0.0, 0, 0.002), 1.0);
  EXPECT_EQ(GratingTransmission(0.25, 0, 0.0), 0.0);
  EXPECT_EQ(GratingTransmission(0.5, 0, 0.0), 0.0);
  EXPECT_EQ(GratingTransmission(0.75, 0, 0.0), 1.0);
  EXPECT_EQ(GratingTransmission(-0.5, 0, 0.0), 0.0);
  // Sinusoidal whatever the blur.
  EXPECT_NEAR(GratingTransmission(0.25, 1, 0.3), 0.5, 1e-12);
  EXPECT_NEAR(GratingTransmission(0.5, 1, 0.0), 0.0, 1e-12);
  // Blurred square wave: nearly clear in the middle of a band, half at its edge.
  EXPECT_NEAR(GratingTransmission(0.0, 0, 0.06), 1.0, 1e-3);
  EXPECT_NEAR(GratingTransmission(0.5, 0, 0.06), 0.0, 1e-3);
  EXPECT_NEAR(GratingTransmission(0.25, 0, 0.06), 0.5, 1e-9);
  const double a = GratingTransmission(0.2, 0, 0.08);
  EXPECT_GT(a, 0.5);
  EXPECT_LT(a, 1.0);
  EXPECT_NEAR(GratingTransmission(0.3, 0, 0.0021), 0.0, 0.05);
}

TEST(Ronchigram, InputChecksAndBadMaps) {
  struct TCase {
    double aperture, focal, obstruction, lines, distance;
    const char* message;
  } cases[] = {
      {0, 1000, 0, 10, 1, "Aperture must be greater than zero."},
      {200, -1, 0, 10, 1, "Focal length must be greater than zero."},
      {200, 1000, 0.96, 10, 1, "Obstruction must be between 0 and 0.95."},
      {200, 1000, -0.1, 10, 1, "Obstruction must be between 0 and 0.95."},
      {200, 1000, 0, 0, 1, "Grating density must be greater than zero."},
      {200, 1000, 0, 10, -1000, "Grating distance from focus must be smaller than the focal length."},
      {NAN, 1000, NAN, 10, 1, ""},
  };
  for (const auto& c : cases) {
    TRonchiOptics o;
    TRonchiGrating g;
    o.ApertureMm = c.aperture;
    o.FocalLengthMm = c.focal;
    o.Obstruction = c.obstruction;
    g.LinesPerMm = c.lines;
    g.DistanceMm = c.distance;
    EXPECT_EQ(CheckRonchiInput(o, g), c.message);
  }
  TWavefrontResult flat = SphericalResult(21, 9, 0);
  TDoubleImage img;
  std::string msg;
  TByteMask shortMask(21, 20, 1);
  EXPECT_FALSE(SimulateRonchigram(TRonchiOptics{}, TRonchiGrating{}, flat.RawMap, shortMask, img, msg));
  EXPECT_EQ(msg, "The pupil mask is empty.");
  EXPECT_FALSE(
      ComputeRonchigramImage(TRonchiOptics{}, TRonchiGrating{}, flat.RawMap, flat.Mask, 10, 10, 0, 0, 1, img, msg));
  EXPECT_EQ(msg, "Invalid wavefront map for the Ronchigram.");
  double cx, cy, r;
  ASSERT_TRUE(MaskExtent(flat.Mask, cx, cy, r));
  EXPECT_DOUBLE_EQ(cx, 10);
  EXPECT_DOUBLE_EQ(r, 9.5);
  EXPECT_FALSE(MaskExtent(TByteMask(5, 5, 0), cx, cy, r));
}

TEST(Ronchigram, SlopesUseOneSidedDifferencesAtTheEdge) {
  TDoubleImage map(4, 1, 0.0);
  map[0][0] = 0;
  map[0][1] = 1;
  map[0][2] = 4;
  map[0][3] = 9;
  TByteMask mask(4, 1, 1);
  mask[0][3] = 0;
  TDoubleImage sx, sy;
  MapSlopes(map, mask, sx, sy);
  EXPECT_EQ(sx[0][0], 1);  // only the right neighbour
  EXPECT_EQ(sx[0][1], 2);  // central
  EXPECT_EQ(sx[0][2], 3);  // only the left neighbour (3 is outside)
  EXPECT_EQ(sx[0][3], 0);
  EXPECT_EQ(sy[0][1], 0);
}

class RonchigramPictures : public TGuiTest {};

TEST_F(RonchigramPictures, DrawClampsItsSettingsAndRaisesForABadFocalLength) {
  TWavefrontResult flat = SphericalResult(101, 50, 0);
  // Twice the focal length is used as 0.99 of it; 0 lines per mm as 1.
  auto a = RonchigramPicture(flat, false, 200, 1000, 2000, 0, 101, 101);
  auto b = RonchigramPicture(flat, false, 200, 1000, 990, 1, 101, 101);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(*a == *b);
  // An aperture of 0.5 mm is used as 1 mm.
  auto c = RonchigramPicture(flat, false, 0.5, 1000, 400, 3, 50, 50);
  auto d = RonchigramPicture(flat, false, 1.0, 1000, 400, 3, 50, 50);
  ASSERT_TRUE(c && d);
  EXPECT_TRUE(*c == *d);
  EXPECT_EQ(a->Pixel(0, 0), clBlack);  // outside the mask
  EXPECT_THROW(RonchigramPicture(flat, false, 200, 0, 1, 10, 50, 50), EKelvoError);
  EXPECT_FALSE(RonchigramPicture(TWavefrontResult{}, false, 200, 1000, 1, 10, 50, 50).has_value());
}

TEST_F(RonchigramPictures, ControllerLabelsAndDeferredRedraw) {
  TImageControl psf, ronchi, mtf;
  for (TImageControl* c : {&psf, &ronchi, &mtf}) {
    c->resize(160, 120);
    c->show();  // hidden widgets get no resize events
  }
  QSlider density, defocus;
  density.setRange(1, 30);
  density.setValue(10);
  defocus.setRange(-1000, 1000);
  defocus.setValue(0);
  QLabel densityLabel, defocusLabel;
  TAdvancedResultsController ctl(nullptr, &psf, &ronchi, &mtf, &density, &defocus, &densityLabel, &defocusLabel);
  EXPECT_EQ(defocus.value(), 333);
  EXPECT_EQ(defocusLabel.text().toStdString(), "Defocus: 0.000 mm");
  EXPECT_EQ(densityLabel.text().toStdString(), "Grid: 10 lines/mm");

  TWavefrontResult flat = SphericalResult(64, 30, 20);
  ctl.SetResult(flat, false, 550, 200, 1000, 1.0);
  ASSERT_TRUE(ctl.HasResult());
  EXPECT_EQ(defocusLabel.text().toStdString(), "Defocus: +0.999 mm");
  EXPECT_TRUE(psf.HasPicture() && ronchi.HasPicture() && mtf.HasPicture());
  const int r0 = ctl.RedrawCount(TAdvancedResultsController::avRonchigram);
  const int p0 = ctl.RedrawCount(TAdvancedResultsController::avPsf);
  const int m0 = ctl.RedrawCount(TAdvancedResultsController::avMtf);

  // Three moves within 60 ms: one Ronchigram redraw, no PSF or MTF redraw.
  density.setValue(12);
  defocus.setValue(-1000);
  density.setValue(14);
  EXPECT_EQ(ctl.RedrawCount(TAdvancedResultsController::avRonchigram), r0);
  EXPECT_DOUBLE_EQ(ctl.CurrentDefocusMm(), -3.0);
  WaitMs(200);
  EXPECT_EQ(ctl.RedrawCount(TAdvancedResultsController::avRonchigram), r0 + 1);
  EXPECT_EQ(ctl.RedrawCount(TAdvancedResultsController::avPsf), p0);
  EXPECT_EQ(ctl.RedrawCount(TAdvancedResultsController::avMtf), m0);
  EXPECT_EQ(densityLabel.text().toStdString(), "Grid: 14 lines/mm");

  // Resizing the MTF picture redraws only the chart.
  mtf.resize(200, 150);
  WaitMs(200);
  EXPECT_EQ(ctl.RedrawCount(TAdvancedResultsController::avMtf), m0 + 1);
  EXPECT_EQ(ctl.RedrawCount(TAdvancedResultsController::avRonchigram), r0 + 1);
  EXPECT_EQ(mtf.Picture().width(), 200);

  ctl.Clear();
  EXPECT_FALSE(psf.HasPicture() || ronchi.HasPicture() || mtf.HasPicture());
  EXPECT_EQ(defocusLabel.text().toStdString(), "Defocus: 0.000 mm");
}

TEST_F(RonchigramPictures, ControllerWithoutTrackBars) {
  TImageControl ronchi;
  ronchi.resize(80, 80);
  QLabel densityLabel;
  TAdvancedResultsController ctl(nullptr, nullptr, &ronchi, nullptr, nullptr, nullptr, &densityLabel, nullptr);
  EXPECT_EQ(densityLabel.text().toStdString(), "Grid density");
  ctl.SetResult(SphericalResult(40, 18, 0), false, 550, 200, 1000, 2.0);
  EXPECT_DOUBLE_EQ(ctl.CurrentDefocusMm(), 6.0);
  EXPECT_TRUE(ronchi.HasPicture());
}

}  // namespace
