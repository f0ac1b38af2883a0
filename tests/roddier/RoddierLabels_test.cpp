/*
 * Checks the numbers and sentences shown beside a result: astigmatism expressed as an edge shift
 * in pixels, advice on the measurement, and labels for the solver state. The conversion is
 * compared with a separate geometric derivation, while the texts are compared mostly in full, line
 * ends included. The label test works on process-wide solver settings, so it saves them first and
 * puts them back afterwards.
 */
#include "roddier/RoddierLabels.h"

#include <gtest/gtest.h>

#include <cmath>

#include "roddier/RoddierCurvature.h"
#include "roddier/RoddierSor.h"

namespace {

TEST(Labels, AstigmatismAndEllipticity) {
  // By geometry: a pupil point at radius r (px) lands g dW/dr further out or in
  // with g = defocus (mm) / pixel (um)^2; the disc's radius is defocus / (2 F pixel).
  // Astigmatism A sqrt 6 (r/R)^2 cos 2 theta moves the edge by g 2 sqrt 6 A / R
  // along the axes, whatever the defocus.
  for (double defocusMm : {1.5, 4.0}) {
    const double fNumber = 8, pixelUm = 3.76, a = 10;
    const double discRadiusPx = defocusMm * 1000 / (fNumber * pixelUm) / 2;
    const double g = defocusMm / (pixelUm * pixelUm);
    // Both g and the disc radius grow in proportion to the defocus, so it cancels: at 1.5 mm,
    // 0.1061 * 48.99 / 24.93 gives 0.2085 px, and 4 mm gives the same.
    const double edgeShiftPx = g * 2 * std::sqrt(6.0) * a / discRadiusPx;
    EXPECT_NEAR(AstigmatismToEdgeEllipticity(a, fNumber, pixelUm), edgeShiftPx, 1e-12) << defocusMm;
  }
  EXPECT_NEAR(AstigmatismToEdgeEllipticity(10, 8, 3.76), 0.2085, 1e-4);
  // The result is a magnitude, so the sign of the astigmatism drops out. Unusable optics or a NaN
  // amplitude give NaN instead of a number that looks valid.
  EXPECT_EQ(AstigmatismToEdgeEllipticity(-10, 8, 3.76), AstigmatismToEdgeEllipticity(10, 8, 3.76));
  EXPECT_TRUE(std::isnan(AstigmatismToEdgeEllipticity(10, 8, 0)));
  EXPECT_TRUE(std::isnan(AstigmatismToEdgeEllipticity(10, -1, 3.76)));
  EXPECT_TRUE(std::isnan(AstigmatismToEdgeEllipticity(std::nan(""), 8, 3.76)));
  TZernikeCoefficientArray order1 = {{0, 0, "Piston", 1, false}, {1, -1, "Tilt Y", 2, true}, {1, 1, "Tilt X", 3, true}};
  // A fit of order 1 has no astigmatism terms, which must read as unknown (NaN), not as zero
  // astigmatism.
  EXPECT_TRUE(std::isnan(AstigmatismRms(order1)));
  TZernikeCoefficientArray order2 = order1;
  order2.push_back({2, -2, "", 3, true});
  order2.push_back({2, 0, "", 9, true});
  order2.push_back({2, 2, "", -4, true});
  // The two astigmatism terms add in quadrature, sqrt(3^2 + (-4)^2) = 5; the defocus of 9 between
  // them must not contribute.
  EXPECT_DOUBLE_EQ(AstigmatismRms(order2), 5);
}

TEST(Labels, MeasurementAdvice) {
  const std::string single =
      "    Single pair: no uncertainty and no noise correction - random errors (seeing, noise) raise the RMS "
      "quadratically; measure several pairs (>= 5) and combine them in MultiFrame.\r\n";
  // The same string is reused throughout, so the exact comparisons also prove that each call
  // replaces the old text.
  std::string t;
  MeasurementAdvice(t, 0.5, 200, 1, "    ");
  EXPECT_EQ(t, single);
  // A NaN ellipticity and a disc of 0 suppress their own hints, leaving the pair-count advice; the
  // degrees of freedom are pairs minus one.
  MeasurementAdvice(t, std::nan(""), 0, 3, "");
  EXPECT_EQ(t, "3 pairs: the uncertainty (Student t, 2 degrees of freedom) is wide; >= 5 pairs recommended.\r\n");
  MeasurementAdvice(t, std::nan(""), 150, 5, "");
  EXPECT_EQ(t, "");
  // 0.3 px still triggers the astigmatism hint and 149 px falls just below the 150 px limit, so
  // both sentences appear.
  MeasurementAdvice(t, 0.3, 149, 5, "");
  EXPECT_EQ(t,
            "Astigmatism = edge ellipticity 0.30 px, at the measurability limit (edge systematics ~0.1 px): confirm "
            "it with a series with the camera rotated by 90 deg (astigmatism of the optics does not rotate), a longer "
            "focal length (Barlow) or a smaller pixel (edge shift ~ F / pixel), or an artificial star without "
            "turbulence.\r\nDisc 149 px: a larger defocus (disc >= 150 px) samples the pupil with more pixels (the "
            "edge shift by astigmatism does not grow with the defocus).\r\n");
  MeasurementAdvice(t, 0.29, 0, 6, "");
  EXPECT_NE(t.find("edge ellipticity 0.29 px"), std::string::npos);
  // This literal is the next double above 0.3, which pins the limit as inclusive with no rounding
  // slack.
  MeasurementAdvice(t, 0.30000000000000005, 300, 6, "");
  EXPECT_EQ(t, "");
}

TEST(Labels, SorLabels) {
  const bool autoOn = SOROmegaAuto();
  const double override = SOROmegaOverride();
  // A nonzero override wins over the automatic choice, so it has to be cleared to 0 before the two
  // other labels can appear.
  SetSOROmegaOverride(1.7);
  EXPECT_EQ(SorOmegaLabel(), "fixed 1.7000");
  SetSOROmegaOverride(0);
  SetSOROmegaAuto(true);
  EXPECT_EQ(SorOmegaLabel(), "auto (optimal for the mask, max 1.95)");
  SetSOROmegaAuto(false);
  EXPECT_EQ(SorOmegaLabel(), "fixed (legacy)");
  SetSOROmegaAuto(autoOn);
  SetSOROmegaOverride(override);

  EXPECT_EQ(SorConvergenceLabel(std::nan("")), "(residual not available)");
  // The threshold itself still counts as converged; only a larger residual gets the warning.
  EXPECT_EQ(SorConvergenceLabel(0.001), "(converged)");
  EXPECT_EQ(SorConvergenceLabel(0.0010001), "(NOT converged: residual > 1.0E-03 - increase the SOR iterations)");

  const TSorEdgeSettings saved = SorEdgeSettings();
  struct TCase {
    bool fold, robust, inner;
    const char* label;
  };
  // Without folding the label is legacy, whatever the robust flag says, and the inner-edge suffix
  // is left out as well.
  const TCase cases[] = {
      {false, true, false, "legacy (former edge)"},
      {true, true, true, "robust (edge-signal folding, irregular edge sectors replaced)"},
      {true, false, true, "advanced (edge-signal folding)"},
      {true, false, false, "advanced (edge-signal folding), inner edge off"},
      {true, true, false, "robust (edge-signal folding, irregular edge sectors replaced), inner edge off"},
  };
  for (const TCase& c : cases) {
    SetSorEdgeSettings(TSorEdgeSettings{c.fold, c.robust, c.inner, 0});
    EXPECT_EQ(SorEdgeModeLabel(), c.label);
  }
  SetSorEdgeSettings(saved);
}

}  // namespace
