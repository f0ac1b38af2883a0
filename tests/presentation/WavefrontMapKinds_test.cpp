/*
 * Checks how a wavefront result is turned into its four displayable maps, how RMS and PV are
 * measured over a mask, and how both end up in the metrics text. A hand-computable 4 x 4 fixture
 * gives exact expected values and strings, while larger synthetic results check the identities
 * that tie the maps together: corrected equals modal plus residual, and their variances add. The
 * tests that compare formatted numbers run on a fixture that pins the decimal separator, because
 * that separator is shared state outside the test.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "imaging/TextFormat.h"
#include "presentation/WavefrontMapKinds.h"
#include "roddier/RoddierCore.h"
#include "roddier/RoddierZernike.h"
#include "tests/presentation/PresentationTestSupport.h"

namespace {

// Holds the display decimal separator at '.' for one test and puts the previous one back
// afterwards, so a test may change it midway without affecting later ones. Tests that compare
// printed decimals need this fixture; plain TEST cases here compare only numbers or fixed strings.
class TDecimalPoint : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = DisplayDecimalSeparator();
    SetDisplayDecimalSeparator('.');
  }
  void TearDown() override { SetDisplayDecimalSeparator(saved_); }
  char saved_ = '.';
};

// Pads a map name to the 62-character column of the metrics text. The name must not be longer than
// 62: the subtraction is unsigned, so a longer one would wrap to a huge count and the string
// constructor would throw.
std::string Pad62(const std::string& s) { return s + std::string(62 - s.size(), ' '); }

// A coefficient with use = false is a removed mode: it is listed by RemovedModesText, subtracted
// in the corrected map and left out of the modal map.
TZernikeCoefficient Mode(int n, int m, double value, bool use) {
  TZernikeCoefficient c;
  c.N = n;
  c.M = m;
  c.Name = ZernikeModeName(n, m);
  c.ValueNm = value;
  c.Use = use;
  return c;
}

// 4 x 4 samples, value x + 4y, full mask: mean 7.5, variance 21.25. On this
// mask the orthonormal tilt X is (x - 1.5) / sqrt(1.25), so the fitted tilt is
// sqrt(1.25) and piston 7.5.
TWavefrontResult SmallFixture() {
  TWavefrontResult r;
  r.RawMap.Assign(4, 4, 0.0);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) r.RawMap[y][x] = x + 4 * y;
  r.Mask.Assign(4, 4, 1);
  // Piston is the removed mode and tilt X the kept one, so the corrected, modal and residual maps
  // all differ from each other.
  r.Coefficients = {Mode(0, 0, 7.5, false), Mode(1, 1, std::sqrt(1.25), true)};
  r.ModalRmsNm = std::sqrt(1.25);
  // The tilt part x - 1.5 runs from -1.5 to 1.5, hence a PV of 3.
  r.ModalPvNm = 3;
  return r;
}

TEST(MapKinds, NamesOrderAndHelpers) {
  EXPECT_EQ(MapKindName(TMapKind::mkRawDense), "raw dense reconstruction (as solved, incl. tilt/defocus)");
  EXPECT_EQ(MapKindName(TMapKind::mkRawMinusRemoved), "raw dense minus removed modes (full-resolution quality map)");
  EXPECT_EQ(MapKindName(TMapKind::mkModal), "modal map (fitted Zernike modes, removed modes excluded)");
  EXPECT_EQ(MapKindName(TMapKind::mkResidual), "residual (raw dense minus all fitted modes)");
  // Values just outside the enum on both sides must give the placeholder name, not an out-of-range
  // lookup.
  EXPECT_EQ(MapKindName(static_cast<TMapKind>(4)), "?");
  EXPECT_EQ(MapKindName(static_cast<TMapKind>(-1)), "?");
  // Pins the numbering 0 to 3, which the loop casting an int to TMapKind in
  // KindIdentitiesAndOrthogonalSplit relies on.
  EXPECT_EQ(static_cast<int>(TMapKind::mkResidual), 3);

  TWavefrontResult r = SmallFixture();
  EXPECT_EQ(MaxZernikeOrder(r), 1);
  EXPECT_EQ(RemovedModesText(r), "Piston");
  r.Coefficients.push_back(Mode(2, 0, 1, false));
  EXPECT_EQ(RemovedModesText(r), "Piston, Defocus");
  // An empty result gives -1, which keeps it distinct from order 0, a fit of piston alone.
  EXPECT_EQ(MaxZernikeOrder(TWavefrontResult()), -1);
  EXPECT_EQ(RemovedModesText(TWavefrontResult()), "none");
}

TEST(MapKinds, BuildFailures) {
  TDoubleImage map;
  std::string error;
  EXPECT_FALSE(BuildMapOfKind(TWavefrontResult(), TMapKind::mkRawDense, map, error));
  EXPECT_EQ(error, "No wavefront map.");
  TWavefrontResult r = SmallFixture();
  // A mask whose size differs from the map's is reported with the same message as a missing map.
  r.Mask.Assign(4, 3, 1);
  EXPECT_FALSE(BuildMapOfKind(r, TMapKind::mkModal, map, error));
  EXPECT_EQ(error, "No wavefront map.");
  // Neither failed call has put anything into the output map.
  EXPECT_TRUE(map.Empty());
  r = SmallFixture();
  r.Coefficients.clear();
  EXPECT_TRUE(BuildMapOfKind(r, TMapKind::mkRawDense, map, error));
  // The string still held the previous failure's message, so this shows that a successful build
  // clears it. The raw map also needs no coefficients, unlike the residual below.
  EXPECT_EQ(error, "");
  EXPECT_FALSE(BuildMapOfKind(r, TMapKind::mkResidual, map, error));
  EXPECT_EQ(error, "No Zernike coefficients.");
  // A mask of two samples cannot carry five modes.
  r = SmallFixture();
  r.Mask.Fill(0);
  r.Mask[1][1] = r.Mask[2][2] = 1;
  r.Coefficients = {Mode(0, 0, 1, false), Mode(1, -1, 1, true), Mode(1, 1, 1, true), Mode(2, -2, 1, true),
                    Mode(2, 0, 1, true)};
  EXPECT_FALSE(BuildMapOfKind(r, TMapKind::mkModal, map, error));
  EXPECT_EQ(error, "Zernike basis not available for this mask.");
}

TEST(MapKinds, KindsOfTheSmallFixture) {
  const TWavefrontResult r = SmallFixture();
  TDoubleImage k0, k1, k2, k3;
  std::string e;
  // ASSERT rather than EXPECT, because the loops below index into all four maps.
  ASSERT_TRUE(BuildMapOfKind(r, TMapKind::mkRawDense, k0, e));
  ASSERT_TRUE(BuildMapOfKind(r, TMapKind::mkRawMinusRemoved, k1, e));
  ASSERT_TRUE(BuildMapOfKind(r, TMapKind::mkModal, k2, e));
  ASSERT_TRUE(BuildMapOfKind(r, TMapKind::mkResidual, k3, e));
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      EXPECT_DOUBLE_EQ(k0[y][x], x + 4 * y);
      EXPECT_NEAR(k1[y][x], x + 4 * y - 7.5, 1e-12);  // only piston removed: minus the mean
      // The coefficient cancels the mode's normalisation: sqrt(1.25) * (x - 1.5) / sqrt(1.25) = x
      // - 1.5.
      EXPECT_NEAR(k2[y][x], x - 1.5, 1e-12);
      // Raw minus piston and tilt: x + 4y - 7.5 - (x - 1.5) = 4y - 6, the slope along y that the
      // two modes cannot hold.
      EXPECT_NEAR(k3[y][x], 4 * y - 6, 1e-12);
    }
}

TEST_F(TDecimalPoint, MapsAndMetricsTextOfTheSmallFixture) {
  std::string text;
  AppendMapsAndMetrics(text, SmallFixture(), TMapKind::mkModal, "Shown", "> ");
  // The variances behind the figures are 21.25 corrected, 1.25 modal and 20 residual, with roots
  // 4.610, 1.118 and 4.472. They add up, 1.25 + 20 = 21.25, and the residual's share is 20 / 21.25
  // = 94.1 %. Removing piston shifts the map without changing RMS or PV, so the first two rows
  // agree. The prefix must open each line.
  const std::string expected =
      "> Maps and metrics (HiResolution stage 4); Zernike fit order 1, 2 modes; removed modes: Piston\r\n"
      "> "
      "  " +
      Pad62("raw dense reconstruction (as solved, incl. tilt/defocus)") +
      " RMS     4.610 nm  PV    15.000 nm\r\n"
      "> "
      "  " +
      Pad62("raw dense minus removed modes (full-resolution quality map)") +
      " RMS     4.610 nm  PV    15.000 nm\r\n"
      "> "
      "  " +
      Pad62("modal map (fitted Zernike modes, removed modes excluded)") +
      " RMS     1.118 nm  PV     3.000 nm\r\n"
      "> "
      "  " +
      Pad62("residual (raw dense minus all fitted modes)") +
      " RMS     4.472 nm  PV    12.000 nm\r\n"
      "> "
      "  Orthogonal split: sqrt(modal^2 + residual^2) = 4.610 nm vs corrected 4.610 nm; residual = 94.1 % of the "
      "corrected variance\r\n"
      "> "
      "  Formerly reported \"raw RMS/PV\" 1.118 / 3.000 nm = modal map of ALL fitted modes except piston (not the "
      "dense map)\r\n"
      "> "
      "  Shown: modal map (fitted Zernike modes, removed modes excluded)\r\n"
      "> "
      "  The residual is not by itself an optical defect; accept detail only if it repeats between measurements.\r\n";
  EXPECT_EQ(text, expected);
}

TEST_F(TDecimalPoint, MapsAndMetricsWithoutCoefficientsOrValues) {
  TWavefrontResult r = SmallFixture();
  r.Coefficients.clear();
  r.ModalRmsNm = r.ModalPvNm = 0;
  // Despite its name, the function overwrites the string; leftover text would break the exact
  // comparison below.
  std::string text = "old text is replaced";
  AppendMapsAndMetrics(text, r, TMapKind::mkRawDense, "Displayed", "");
  const std::string na = " not available (No Zernike coefficients.)\r\n";
  // The three kinds that need coefficients show the build error in brackets instead of numbers,
  // and the orthogonal split line is absent because there is no modal or residual RMS to combine.
  const std::string expected =
      "Maps and metrics (HiResolution stage 4); Zernike fit order -1, 0 modes; removed modes: none\r\n"
      "  " +
      Pad62("raw dense reconstruction (as solved, incl. tilt/defocus)") +
      " RMS     4.610 nm  PV    15.000 nm\r\n"
      "  " +
      Pad62("raw dense minus removed modes (full-resolution quality map)") + na + "  " +
      Pad62("modal map (fitted Zernike modes, removed modes excluded)") + na + "  " +
      Pad62("residual (raw dense minus all fitted modes)") + na +
      "  Formerly reported \"raw RMS/PV\" 0.000 / 0.000 nm = modal map of ALL fitted modes except piston (not the "
      "dense map)\r\n"
      "  Displayed: raw dense reconstruction (as solved, incl. tilt/defocus)\r\n"
      "  The residual is not by itself an optical defect; accept detail only if it repeats between measurements.\r\n";
  EXPECT_EQ(text, expected);

  // All masked samples NaN: built, but nothing to measure: empty brackets.
  r.RawMap.Fill(std::nan(""));
  AppendMapsAndMetrics(text, r, TMapKind::mkRawDense, "Displayed", "");
  EXPECT_NE(text.find("  " + Pad62(MapKindName(TMapKind::mkRawDense)) + " not available ()\r\n"), std::string::npos);

  // Human text: the display decimal separator.
  SetDisplayDecimalSeparator(',');
  AppendMapsAndMetrics(text, SmallFixture(), TMapKind::mkModal, "Shown", "");
  EXPECT_NE(text.find("RMS     4,610 nm  PV    15,000 nm"), std::string::npos);
}

TEST(MaskedRmsPv, FiniteMaskedSamplesOnly) {
  TDoubleImage map(3, 1, 0.0);
  // The NaN is skipped: the mean of 1 and 5 is 3, both deviate by 2, so RMS is 2 and PV 4. The
  // divisor is the sample count; with count - 1 the RMS would be 2.83.
  map[0][0] = 1, map[0][1] = std::nan(""), map[0][2] = 5;
  double rms, pv;
  ASSERT_TRUE(MaskedRmsPv(map, TByteMask(3, 1, 1), rms, pv));
  EXPECT_DOUBLE_EQ(rms, 2);
  EXPECT_DOUBLE_EQ(pv, 4);
  EXPECT_FALSE(MaskedRmsPv(map, TByteMask(3, 2, 1), rms, pv));
  EXPECT_FALSE(MaskedRmsPv(TDoubleImage(), TByteMask(), rms, pv));
  EXPECT_FALSE(MaskedRmsPv(map, TByteMask(3, 1, 0), rms, pv));
  // RMS was 2 after the successful call, so a failing call resets it instead of leaving the old
  // figure.
  EXPECT_EQ(rms, 0);
  // A mask row shorter than the map counts only the columns it reaches.
  ASSERT_TRUE(MaskedRmsPv(map, TByteMask(1, 1, 1), rms, pv));
  // Only the first sample, 1, is reached, so there is no spread.
  EXPECT_DOUBLE_EQ(pv, 0);
}

// A real fit: defocus plus coma plus detail beyond order 4 on an annulus.
TEST_F(TDecimalPoint, KindIdentitiesAndOrthogonalSplit) {
  TWavefrontResult r = SyntheticDefocusComaResult(96, 0.3, 80, 40);
  // Detail the order-4 fit cannot hold: a narrow bump.
  for (int y = 0; y < 96; ++y)
    for (int x = 0; x < 96; ++x)
      if (r.Mask[y][x]) r.RawMap[y][x] += 15 * std::exp(-((x - 70.0) * (x - 70.0) + (y - 40.0) * (y - 40.0)) / 18.0);
  TDoubleImage modal;
  // The bump changed the raw map, so the coefficients, the filtered map and the RMS and PV figures
  // have to be refitted before the maps are built from them.
  FitAnnularZernike(r.RawMap, r.Mask, TPairSolveOptions{.ZernikeOrder = 4}, r.Coefficients, modal, r.FilteredMap,
                    r.ModalRmsNm, r.ModalPvNm, r.FilteredRmsNm, r.FilteredPvNm);
  TDoubleImage k[4];
  std::string e;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(BuildMapOfKind(r, static_cast<TMapKind>(i), k[i], e)) << i;
  double removedMax = 0;
  for (int y = 0; y < 96; ++y)
    for (int x = 0; x < 96; ++x) {
      if (!r.Mask[y][x]) {
        // Outside the mask every kind holds 0, not NaN or the raw value.
        for (int i = 0; i < 4; ++i) EXPECT_EQ(k[i][y][x], 0);
        continue;
      }
      EXPECT_DOUBLE_EQ(k[0][y][x], r.RawMap[y][x]);
      EXPECT_NEAR(k[1][y][x], k[2][y][x] + k[3][y][x], 1e-9);  // corrected = modal + residual
      EXPECT_NEAR(k[2][y][x], r.FilteredMap[y][x], 1e-9);      // modal = the fit's filtered map
      removedMax = std::max(removedMax, std::fabs(k[0][y][x] - k[1][y][x]));
    }
  EXPECT_GT(removedMax, 50);  // tilt and defocus were taken out
  double r1, r2, r3, pv;
  ASSERT_TRUE(MaskedRmsPv(k[1], r.Mask, r1, pv));
  ASSERT_TRUE(MaskedRmsPv(k[2], r.Mask, r2, pv));
  ASSERT_TRUE(MaskedRmsPv(k[3], r.Mask, r3, pv));
  EXPECT_NEAR(r2, r.FilteredRmsNm, 1e-9);
  // Shows that the bump survived the order-4 fit; with a vanishing residual the split check below
  // would hold trivially.
  EXPECT_GT(r3, 0.5);
  // The squares add only because the residual of the least-squares fit is orthogonal to the fitted
  // modes over this same mask. The tolerance is relative to the corrected RMS.
  EXPECT_NEAR(std::sqrt(r2 * r2 + r3 * r3), r1, 1e-9 * r1);
  std::string text;
  AppendMapsAndMetrics(text, r, TMapKind::mkRawMinusRemoved, "Shown", "");
  // r1 stands on both sides because the two figures agree to the three printed decimals.
  EXPECT_NE(text.find(Fmt("Orthogonal split: sqrt(modal^2 + residual^2) = %.3f nm vs corrected %.3f nm", r1, r1)),
            std::string::npos);
  // The zero-residual note must stay away when real detail is left over.
  EXPECT_EQ(text.find("Residual is zero"), std::string::npos);
}

TEST_F(TDecimalPoint, PolynomialMapHasZeroResidual) {
  // Degree <= 4 lies in the span of the order-4 modes: the map is itself modal.
  const TWavefrontResult r = SyntheticDefocusComaResult(64, 0.25, 60, -35);
  TDoubleImage residual;
  std::string e;
  ASSERT_TRUE(BuildMapOfKind(r, TMapKind::mkResidual, residual, e));
  double rms, pv;
  ASSERT_TRUE(MaskedRmsPv(residual, r.Mask, rms, pv));
  // Not exactly zero: rounding in the fit leaves a trace, which the text must still report as
  // zero.
  EXPECT_LT(rms, 1e-6);
  std::string text;
  AppendMapsAndMetrics(text, r, TMapKind::mkModal, "Shown", "");
  const auto split = text.find("  Orthogonal split:");
  const auto zero = text.find(
      "  Residual is zero: the raw map is itself modal (e.g. a combined MultiFrame map) - no detail beyond the fitted "
      "order.\r\n");
  ASSERT_NE(split, std::string::npos);
  ASSERT_NE(zero, std::string::npos);
  // The note explains the split figures, so it has to come after them.
  EXPECT_LT(split, zero);
}

}  // namespace
