// Gradient-correlation registration: recovered shifts, crop geometry, the
// correlation against its definition, the edge-circle fit and the error sentences.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "imaging/KelvoErrors.h"
#include "imaging/WorkerPool.h"
#include "roddier/RoddierRegistration.h"
#include "tests/roddier/DiscFixtures.h"

namespace {

std::string RegistrationError(const TDoubleImage& a, const TDoubleImage& b, int maxShift = 40, int radius = 1,
                              double step = 0.05) {
  TRegistrationResult r;
  r.ShiftX = 99;
  try {
    RegisterByGradientCorrelation(r, a, b, maxShift, radius, step, -1);
  } catch (const EKelvoError& e) {
    EXPECT_EQ(r.ShiftX, 99) << "a failed registration leaves the result alone";
    return e.what();
  }
  return "";
}

TEST(Registration, ErrorSentences) {
  const TDoubleImage disc = DiscImage(64, 64, TDiscSpec{32, 32, 15, 0, 900}, 100, 2);
  TDoubleImage withNaN = disc, withInf = disc;
  withNaN[3][4] = std::numeric_limits<double>::quiet_NaN();
  withInf[40][20] = -std::numeric_limits<double>::infinity();
  const std::string finite = "Images must be rectangular and must not contain NaN/Inf.";
  EXPECT_EQ(RegistrationError(withNaN, disc), finite);
  EXPECT_EQ(RegistrationError(disc, withInf), finite);
  EXPECT_EQ(RegistrationError(TDoubleImage(), disc), finite);
  EXPECT_EQ(RegistrationError(disc, disc, -1), "MaxShiftPx must be non-negative.");
  EXPECT_EQ(RegistrationError(disc, disc, 40, 1, 0), "SubPixelStep must be positive.");
  EXPECT_EQ(RegistrationError(disc, disc, 40, 1, std::numeric_limits<double>::quiet_NaN()),
            "SubPixelStep must be positive.");
  EXPECT_EQ(RegistrationError(disc, TDoubleImage(64, 15, 1.0)), "The images are too small for registration.");
  // A sub-pixel grid of millions of positions per side would never finish.
  EXPECT_EQ(RegistrationError(disc, disc, 40, 3, 1e-9),
            "The sub-pixel search is too fine: SubPixelRadius / SubPixelStep must not exceed 250.");
  EXPECT_EQ(RegistrationError(TDoubleImage(64, 64, 100.0), disc), "Cannot determine the INTRA disk center.");
  EXPECT_EQ(RegistrationError(disc, TDoubleImage(64, 64, 100.0)), "Cannot determine the EXTRA disk center.");
}

struct TShiftCase {
  double dx, dy;  // expected ShiftX, ShiftY: EXTRA holds the disc moved by (-dx, -dy)
};

TEST(Registration, RecoversIntegerAndSubPixelShifts) {
  const TShiftCase cases[] = {{-3, -2}, {12.4, -7.7}, {0.25, 5.55}, {-20.05, 0}};
  for (const auto& c : cases) {
    const TDiscSpec intraSpec{99.3, 104.6, 40, 0, 900};
    TDiscSpec extraSpec = intraSpec;
    extraSpec.cx -= c.dx;
    extraSpec.cy -= c.dy;
    const TDoubleImage intra = DiscImage(200, 210, intraSpec, 100, 3, 21);
    const TDoubleImage extra = DiscImage(200, 210, extraSpec, 100, 3, 22);
    TRegistrationResult r;
    RegisterByGradientCorrelation(r, intra, extra, 40, 1, 0.05, -1);
    EXPECT_NEAR(r.ShiftX, c.dx, 0.05) << c.dx << ", " << c.dy;
    EXPECT_NEAR(r.ShiftY, c.dy, 0.05) << c.dx << ", " << c.dy;
    EXPECT_GT(r.Correlation, 0.8);
    EXPECT_LE(r.Correlation, 1);
    EXPECT_LT(r.CentreMismatchPx, 0.1);
    // Working crops: centred 200 x 200 squares, so rows move by 5.
    EXPECT_NEAR(r.IntraCentreX, intraSpec.cx, 0.1);
    EXPECT_NEAR(r.IntraCentreY, intraSpec.cy - 5, 0.1);
    EXPECT_NEAR(r.ExtraCentreX, extraSpec.cx, 0.1);
    EXPECT_NEAR(r.ExtraCentreY, extraSpec.cy - 5, 0.1);
    // The edge circle follows the last crossing of 18 % of the peak, a little
    // outside the half-height edge.
    EXPECT_NEAR(r.IntraRadiusPx, 40.3, 0.3);
    EXPECT_DOUBLE_EQ(r.CentreMismatchPx, std::hypot(r.IntraCentreX - (r.ExtraCentreX + r.ShiftX),
                                                    r.IntraCentreY - (r.ExtraCentreY + r.ShiftY)));
    // Both crops: odd, equal, and both discs in their middle.
    const int side = r.IntraCrop.Width();
    ASSERT_EQ(side % 2, 1);
    ASSERT_EQ(r.IntraCrop.Height(), side);
    ASSERT_EQ(r.ExtraCrop.Width(), side);
    ASSERT_EQ(r.ExtraCrop.Height(), side);
    TDiscCircleFit fi, fe;
    ASSERT_TRUE(FitDiscCircle(r.IntraCrop, fi));
    ASSERT_TRUE(FitDiscCircle(r.ExtraCrop, fe));
    const double mid = (side - 1) / 2.0;
    EXPECT_NEAR(fi.CentreX, mid, 0.1);
    EXPECT_NEAR(fi.CentreY, mid, 0.1);
    EXPECT_NEAR(fe.CentreX, mid, 0.1);
    EXPECT_NEAR(fe.CentreY, mid, 0.1);
  }
}

TEST(Registration, SameResultOnThePoolAndOnOneThread) {
  const TDoubleImage intra = DiscImage(160, 150, TDiscSpec{80.2, 70.7, 35, 0, 900}, 100, 4, 1);
  const TDoubleImage extra = DiscImage(160, 150, TDiscSpec{72.9, 75.1, 35, 0, 900}, 100, 4, 2);
  TRegistrationResult pooled, serial;
  RegisterByGradientCorrelation(pooled, intra, extra, 40, 1, 0.05, -1);
  // Inside a pool item every loop of the registration runs on that one thread.
  ParallelFor(2, [&](int i) {
    if (i == 0) RegisterByGradientCorrelation(serial, intra, extra, 40, 1, 0.05, -1);
  });
  EXPECT_EQ(pooled.ShiftX, serial.ShiftX);
  EXPECT_EQ(pooled.ShiftY, serial.ShiftY);
  EXPECT_EQ(pooled.Correlation, serial.Correlation);
  EXPECT_EQ(pooled.IntraCrop, serial.IntraCrop);
  EXPECT_EQ(pooled.ExtraCrop, serial.ExtraCrop);
  EXPECT_NEAR(pooled.ShiftX, 7.3, 0.05);
  EXPECT_NEAR(pooled.ShiftY, -4.4, 0.05);
}

TEST(Registration, CommonCropIsLimitedByTheNearestBorder) {
  // The INTRA disc centre lies 62.5 px from the left edge; with the margin of 2
  // the half-size is floor(62.5 - 2) = 60 and the side 121.
  const TDoubleImage intra = DiscImage(180, 180, TDiscSpec{62.5, 90, 30, 0, 900}, 100, 1, 1);
  const TDoubleImage extra = DiscImage(180, 180, TDiscSpec{66.5, 90, 30, 0, 900}, 100, 1, 2);
  TRegistrationResult r;
  RegisterByGradientCorrelation(r, intra, extra, 40, 1, 0.05, -1);
  EXPECT_NEAR(r.ShiftX, -4, 0.05);
  EXPECT_NEAR(r.IntraCentreX, 62.5, 0.1);
  EXPECT_EQ(r.IntraCrop.Width(), 121);
  // A larger margin shrinks the crop by the same amount on each side.
  TRegistrationResult m10;
  RegisterByGradientCorrelation(m10, intra, extra, 40, 1, 0.05, 10);
  EXPECT_EQ(m10.IntraCrop.Width(), 105);
}

TEST(Registration, NoCommonCropNearTheBorder) {
  // The disc centre lies 9 px from the top edge: 9 - 2 leaves 7 px each way, a side of 15.
  const TDoubleImage intra = DiscImage(120, 120, TDiscSpec{60, 9, 6, 0, 900}, 100, 1, 1);
  const TDoubleImage extra = DiscImage(120, 120, TDiscSpec{60, 9, 6, 0, 900}, 100, 1, 2);
  TRegistrationResult r;
  EXPECT_THROW(
      {
        try {
          RegisterByGradientCorrelation(r, intra, extra, 40, 1, 0.05, -1);
        } catch (const EKelvoError& e) {
          EXPECT_STREQ(e.what(), "No sufficiently large common centered crop remains.");
          throw;
        }
      },
      EKelvoError);
}

// The correlation by its definition, sample by sample.
double DefinitionCorrelation(const TDoubleImage& ref, const TDoubleImage& mov, double dx, double dy, int margin) {
  std::vector<double> rs, ms;
  for (int y = margin; y <= ref.Height() - 1 - margin; ++y)
    for (int x = margin; x <= ref.Width() - 1 - margin; ++x) {
      const double X = x - dx, Y = y - dy;
      const double fx = std::floor(X), fy = std::floor(Y);
      double m = 0;
      if (fx >= 0 && fy >= 0 && fx + 1 < mov.Width() && fy + 1 < mov.Height()) {
        const int ix = static_cast<int>(fx), iy = static_cast<int>(fy);
        const double tx = X - fx, ty = Y - fy;
        m = (1 - tx) * (1 - ty) * mov[iy][ix] + tx * (1 - ty) * mov[iy][ix + 1] + (1 - tx) * ty * mov[iy + 1][ix] +
            tx * ty * mov[iy + 1][ix + 1];
      }
      rs.push_back(ref[y][x]);
      ms.push_back(m);
    }
  if (rs.empty()) return -1;
  double mr = 0, mm = 0;
  for (std::size_t i = 0; i < rs.size(); ++i) {
    mr += rs[i];
    mm += ms[i];
  }
  mr /= static_cast<double>(rs.size());
  mm /= static_cast<double>(ms.size());
  double a = 0, b = 0, c = 0;
  for (std::size_t i = 0; i < rs.size(); ++i) {
    a += (rs[i] - mr) * (ms[i] - mm);
    b += (rs[i] - mr) * (rs[i] - mr);
    c += (ms[i] - mm) * (ms[i] - mm);
  }
  if (b <= 1e-30 || c <= 1e-30) return -1;
  return a / std::sqrt(b * c);
}

TEST(Registration, ShiftedCorrelationMatchesItsDefinition) {
  const TDoubleImage ref = DiscImage(47, 45, TDiscSpec{22, 21, 12, 0, 900}, 100, 20, 3);
  const TDoubleImage mov = DiscImage(47, 45, TDiscSpec{25.5, 19.2, 12, 0, 900}, 100, 20, 4);
  struct {
    double dx, dy;
    int margin;
  } cases[] = {{0, 0, 2},       {-3, 2, 6}, {0.35, -1.8, 5},
               {-3.5, 1.8, 4},  {30, 0, 3},  // samples leave the moving image and count as 0
               {-1.25, 0.5, 0},              // the margin is raised to 2
               {0, 0, 23}};                  // empty interior
  for (const auto& c : cases) {
    const double expected = DefinitionCorrelation(ref, mov, c.dx, c.dy, std::max(c.margin, 2));
    EXPECT_NEAR(ShiftedCorrelation(ref, mov, c.dx, c.dy, c.margin), expected, 1e-12) << c.dx << " " << c.dy;
  }
  EXPECT_EQ(ShiftedCorrelation(ref, mov, 0, 0, 23), -1);
  // A flat moving image has no variance: -1.
  EXPECT_EQ(ShiftedCorrelation(ref, TDoubleImage(47, 45, 0.0), 0.5, 0.5, 3), -1);
  EXPECT_NEAR(ShiftedCorrelation(ref, ref, 0, 0, 2), 1, 1e-12);

  // Known answers: a brighter copy with an offset correlates fully, a negative
  // copy fully against; a copy moved 3 px right and 2 px up correlates fully at
  // the shift (-3, 2) that takes it back (the moving image is sampled at x - dx,
  // y - dy) and not at the others; a linear ramp, which bilinear sampling reproduces exactly,
  // correlates fully with itself at any sub-pixel shift.
  TDoubleImage brighter = ref, negative = ref, moved(47, 45, 0.0), ramp(47, 45, 0.0);
  for (int y = 0; y < 45; ++y)
    for (int x = 0; x < 47; ++x) {
      brighter[y][x] = 3 * ref[y][x] + 70;
      negative[y][x] = -ref[y][x];
      if (x - 3 >= 0 && y + 2 < 45) moved[y][x] = ref[y + 2][x - 3];
      ramp[y][x] = 0.7 * x - 1.3 * y;
    }
  EXPECT_NEAR(ShiftedCorrelation(ref, brighter, 0, 0, 2), 1, 1e-12);
  EXPECT_NEAR(ShiftedCorrelation(ref, negative, 0, 0, 2), -1, 1e-12);
  EXPECT_NEAR(ShiftedCorrelation(ref, moved, -3, 2, 5), 1, 1e-12);
  EXPECT_LT(ShiftedCorrelation(ref, moved, 3, -2, 5), 0.9);
  EXPECT_LT(ShiftedCorrelation(ref, moved, 0, 0, 5), 0.9);
  EXPECT_NEAR(ShiftedCorrelation(ramp, ramp, 0.35, -0.6, 3), 1, 1e-12);
}

TEST(Registration, EdgeCircleFit) {
  const TDiscSpec spec{70.4, 61.7, 33.2, 0, 900};
  TDiscCircleFit fit;
  ASSERT_TRUE(FitDiscCircle(DiscImage(140, 130, spec, 100, 3, 5), fit));
  EXPECT_NEAR(fit.CentreX, spec.cx, 0.1);
  EXPECT_NEAR(fit.CentreY, spec.cy, 0.1);
  // The last crossing of 18 % of the peak lies a little outside the half-height edge.
  EXPECT_NEAR(fit.RadiusPx, spec.radius + 0.3, 0.3);
  EXPECT_DOUBLE_EQ(fit.DiameterPx, 2 * fit.RadiusPx);
  EXPECT_EQ(fit.EdgePointCount, 96);
  EXPECT_DOUBLE_EQ(fit.DiameterSigmaPx, 2 * fit.EdgeRmsPx / std::sqrt(96.0));
  double cx, cy, r;
  ASSERT_TRUE(FindDiscCentre(DiscImage(140, 130, spec, 100, 3, 5), cx, cy, r));
  EXPECT_EQ(cx, fit.CentreX);
  EXPECT_EQ(r, fit.RadiusPx);
}

TEST(Registration, EdgeCircleRefusals) {
  struct {
    const char* name;
    TDoubleImage img;
  } cases[] = {
      {"radius 4", DiscImage(64, 64, TDiscSpec{32, 32, 4, 0, 900}, 100)},
      // Fitted radius about 20.3 px: the circle comes within 2 px of the left
      // or top border, or within 3 px of the right or bottom border.
      {"near the left", DiscImage(96, 96, TDiscSpec{21.5, 48, 20, 0, 900}, 100)},
      {"near the top", DiscImage(96, 96, TDiscSpec{48, 21.5, 20, 0, 900}, 100)},
      {"near the right", DiscImage(96, 96, TDiscSpec{73.5, 48, 20, 0, 900}, 100)},
      {"near the bottom", DiscImage(96, 96, TDiscSpec{48, 73.5, 20, 0, 900}, 100)},
      {"flat", TDoubleImage(64, 64, 7.0)},
      {"15 px wide", TDoubleImage(15, 64, 7.0)},
  };
  for (auto& c : cases) {
    TDiscCircleFit fit;
    EXPECT_FALSE(FitDiscCircle(c.img, fit)) << c.name;
    EXPECT_EQ(fit.DiameterPx, 0) << c.name;
  }
  // Clear of the border by a little more than the limits: accepted.
  TDiscCircleFit fit;
  EXPECT_TRUE(FitDiscCircle(DiscImage(96, 96, TDiscSpec{23.5, 23.5, 20, 0, 900}, 100), fit));
  EXPECT_TRUE(FitDiscCircle(DiscImage(96, 96, TDiscSpec{71.5, 71.5, 20, 0, 900}, 100), fit));
}

}  // namespace
