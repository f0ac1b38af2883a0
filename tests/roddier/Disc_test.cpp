// Disc measurement on analytic discs: accuracy with noise and an off-centre
// disc, every failure reason, the obstruction handling and the diameter estimates.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "roddier/RoddierDiscMeasure.h"
#include "tests/roddier/DiscFixtures.h"

namespace {

TEST(DiscMeasure, UniformNoisyOffCentreDisc) {
  const TDiscSpec spec{97.3, 121.6, 50.4, 0, 900};
  const TDoubleImage img = DiscImage(256, 256, spec, 100, 5, 7);
  TDiscMeasurement d;
  ASSERT_TRUE(MeasureDisc(img, 0, d)) << d.FailReason;
  EXPECT_TRUE(d.Valid);
  EXPECT_EQ(d.FailReason, "");
  EXPECT_NEAR(d.Background, 100, 0.5);
  EXPECT_NEAR(d.Noise, 5, 0.3);
  EXPECT_NEAR(d.Plateau, 1000, 1);
  EXPECT_NEAR(d.Threshold, 550, 1);
  EXPECT_NEAR(d.CentreX, spec.cx, 0.1);
  EXPECT_NEAR(d.CentreY, spec.cy, 0.1);
  EXPECT_NEAR(d.DiameterPx, 2 * spec.radius, 0.005 * 2 * spec.radius);
  EXPECT_DOUBLE_EQ(d.DiameterPx, 2 * d.RadiusPx);
  EXPECT_NEAR(d.CentroidX, spec.cx, 0.1);
  EXPECT_NEAR(d.CentroidY, spec.cy, 0.1);
  EXPECT_NEAR(d.EquivalentDiameterPx, 2 * spec.radius, 1.0);
  // Every ray finds the edge of a whole disc; the clipping keeps nearly all.
  EXPECT_GE(d.EdgePointCount, 170);
  EXPECT_EQ(d.EdgePointCount + d.ClippedCount, 180);
  EXPECT_GT(d.EdgeRmsPx, 0);
  EXPECT_LT(d.EdgeRmsPx, 0.3);
  EXPECT_DOUBLE_EQ(d.DiameterSigmaPx, 2 * d.EdgeRmsPx / std::sqrt(d.EdgePointCount));
  EXPECT_DOUBLE_EQ(d.CentreSigmaPx, d.EdgeRmsPx * std::sqrt(2.0 / d.EdgePointCount));
  EXPECT_GT(d.CentroidSigmaPx, 0);
  EXPECT_LT(d.CentroidSigmaPx, 0.05);
}

// The stated uncertainties against the scatter of the measurements themselves:
// the same disc under sixteen draws of the noise.
TEST(DiscMeasure, UncertaintiesMatchTheScatterOverNoiseDraws) {
  const TDiscSpec spec{97.3, 121.6, 50.4, 0, 900};
  const int draws = 16;
  std::vector<double> cx, cy, diameter, centroidX;
  double centreSigma = 0, diameterSigma = 0, centroidSigma = 0;
  for (unsigned seed = 1; seed <= draws; ++seed) {
    TDiscMeasurement d;
    ASSERT_TRUE(MeasureDisc(DiscImage(256, 256, spec, 100, 40, seed), 0, d)) << d.FailReason;
    cx.push_back(d.CentreX);
    cy.push_back(d.CentreY);
    diameter.push_back(d.DiameterPx);
    centroidX.push_back(d.CentroidX);
    centreSigma += d.CentreSigmaPx / draws;
    diameterSigma += d.DiameterSigmaPx / draws;
    centroidSigma += d.CentroidSigmaPx / draws;
  }
  auto spread = [](const std::vector<double>& v) {
    double mean = 0, ss = 0;
    const double count = static_cast<double>(v.size());
    for (double a : v) mean += a / count;
    for (double a : v) ss += (a - mean) * (a - mean);
    return std::sqrt(ss / (count - 1));
  };
  // Sixteen draws give a spread within about 35 % of the true one (two sigma).
  // The centroid's figure follows the noise as it is. The edge figures count the
  // 180 edge points as independent; neighbouring rays share pixels and each ray
  // takes the median of three samples, so the true scatter is smaller (about 0.6
  // of the figure here), never larger.
  EXPECT_GT(centreSigma, 0);
  for (double ratio : {spread(cx) / centreSigma, spread(cy) / centreSigma, spread(diameter) / diameterSigma}) {
    EXPECT_GT(ratio, 0.35);
    EXPECT_LT(ratio, 1.35);
  }
  EXPECT_NEAR(spread(centroidX) / centroidSigma, 1, 0.4);
}

TEST(DiscMeasure, CentroidSigmaFollowsTheNoise) {
  const TDiscSpec spec{64, 64, 30, 0, 900};
  TDiscMeasurement quiet, loud;
  ASSERT_TRUE(MeasureDisc(DiscImage(128, 128, spec, 100, 2, 3), 0, quiet));
  ASSERT_TRUE(MeasureDisc(DiscImage(128, 128, spec, 100, 8, 3), 0, loud));
  EXPECT_NEAR(loud.CentroidSigmaPx / quiet.CentroidSigmaPx, 4, 0.6);
}

TEST(DiscMeasure, AnnulusEquivalentDiameterNeedsTheObstruction) {
  const TDiscSpec spec{80.5, 79.2, 60, 24, 900};  // obstruction 0.4
  const TDoubleImage img = DiscImage(160, 160, spec, 100, 3, 11);
  TDiscMeasurement withObs, without;
  ASSERT_TRUE(MeasureDisc(img, 0.4, withObs)) << withObs.FailReason;
  EXPECT_NEAR(withObs.DiameterPx, 120, 0.6);
  EXPECT_NEAR(withObs.CentreX, spec.cx, 0.1);
  EXPECT_NEAR(withObs.CentreY, spec.cy, 0.1);
  EXPECT_NEAR(withObs.EquivalentDiameterPx, withObs.DiameterPx, 1.0);
  ASSERT_TRUE(MeasureDisc(img, 0, without)) << without.FailReason;
  // Area of the annulus read as a full disc: sqrt(1 - 0.16) of the diameter.
  EXPECT_NEAR(without.EquivalentDiameterPx, 120 * std::sqrt(0.84), 1.0);
}

TEST(DiscMeasure, ObstructionAboveTheLimitCountsAsTheLimit) {
  const TDiscSpec spec{64, 64, 40, 0, 900};
  const TDoubleImage img = DiscImage(128, 128, spec, 100, 2, 5);
  TDiscMeasurement a, b;
  // 0.9 on a full disc of radius 40: the first radius estimate is
  // 40 / sqrt(1 - 0.81) = 91.8 px, and the plateau would run from 0.915 x 91.8 =
  // 84 px out to 0.75 x 91.8 = 68.8 px: no pixel.
  EXPECT_FALSE(MeasureDisc(img, 0.9, a));
  EXPECT_FALSE(MeasureDisc(img, 3.0, b));
  EXPECT_EQ(a.FailReason, "plateau region too small");
  EXPECT_EQ(a.FailReason, b.FailReason);
  EXPECT_EQ(a.Background, b.Background);
  EXPECT_EQ(a.Plateau, b.Plateau);
  EXPECT_EQ(a.EquivalentDiameterPx, b.EquivalentDiameterPx);
  TDiscMeasurement neg, zero;
  ASSERT_TRUE(MeasureDisc(img, -1, neg));
  ASSERT_TRUE(MeasureDisc(img, 0, zero));
  EXPECT_EQ(neg.DiameterPx, zero.DiameterPx);
  EXPECT_EQ(neg.EquivalentDiameterPx, zero.EquivalentDiameterPx);
}

struct TFailCase {
  const char* name;
  TDoubleImage image;
  double obstruction;
  std::string reason;
};

TDoubleImage WithNaN(TDoubleImage img) {
  img[10][12] = std::numeric_limits<double>::quiet_NaN();
  return img;
}

TDoubleImage ThinRing() {
  // Bright only on a ring: its inside is as dark as the background.
  TDiscSpec ring{48, 48, 22, 20, 800};
  return DiscImage(96, 96, ring, 100, 2, 4);
}

TDoubleImage NoiseOnly() { return DiscImage(96, 96, TDiscSpec{48, 48, 0.1, 0, 0}, 100, 5, 9); }

TDoubleImage MostlyBeyondTheBorder() {
  // Most of the disc lies left of the frame: the rays that leave it fail.
  return DiscImage(120, 120, TDiscSpec{-30, -6, 45, 0, 900}, 100, 2, 6);
}

TDoubleImage BittenDisc() {
  // A disc cut by the right border with a second disc taken out of it: the
  // edge points lie on two circles and the clipping rejects most of them.
  TDoubleImage img = DiscImage(68, 68, TDiscSpec{80.85, 39.04, 22.48, 0, 900}, 100, 3, 503);
  const TDoubleImage bite = DiscImage(68, 68, TDiscSpec{66.5, 16.11, 21.12, 0, 477.84}, 0);
  for (std::size_t i = 0; i < img.Size(); ++i) img.Data()[i] = std::max(100.0, img.Data()[i] - bite.Data()[i]);
  return img;
}

TDoubleImage DiscBeyondASpot() {
  // A faint spot beside a disc larger than the frame: the border, mostly inside
  // the big disc, is brighter than what the fitted circle holds.
  TDoubleImage img = DiscImage(48, 48, TDiscSpec{40.53, 23.45, 30.39, 0, 900}, 100);
  const TDoubleImage spot = DiscImage(48, 48, TDiscSpec{4.22, 16.18, 17.32, 0, 22.43}, 0);
  for (std::size_t i = 0; i < img.Size(); ++i) img.Data()[i] += spot.Data()[i];
  return img;
}

TEST(DiscMeasure, EveryFailureReason) {
  const TDiscSpec normal{48, 48, 25, 0, 900};
  TFailCase cases[] = {
      {"15 x 100", TDoubleImage(15, 100, 0.0), 0, "image too small"},
      {"100 x 15", TDoubleImage(100, 15, 0.0), 0, "image too small"},
      {"NaN pixel", WithNaN(DiscImage(96, 96, normal)), 0, "image contains NaN or Inf values"},
      {"constant", TDoubleImage(64, 64, 100.0), 0, "no disc above background"},
      {"noise only", NoiseOnly(), 0, "no disc above background"},
      {"tiny disc", DiscImage(96, 96, TDiscSpec{48, 48, 2.6, 0, 900}), 0, "disc too small"},
      {"largest obstruction", DiscImage(96, 96, normal, 100, 2), 0.9, "plateau region too small"},
      {"dark inside", ThinRing(), 0, "plateau not above background"},
      {"disc mostly beyond the border", MostlyBeyondTheBorder(), 0, "too few edge points"},
      {"two edges", BittenDisc(), 0, "too few edge points after clipping"},
      {"negative flux", DiscBeyondASpot(), 0, "no flux in disc"},
      {"values near the largest double", DiscImage(96, 96, TDiscSpec{48, 48, 25, 0, 1e306}, 0), 0,
       "disc values too large"},
      {"values at the largest double", DiscImage(96, 96, TDiscSpec{48, 48, 25, 0, 1.5e308}, 0), 0,
       "disc values too large"},
  };
  for (auto& c : cases) {
    TDiscMeasurement d;
    EXPECT_FALSE(MeasureDisc(c.image, c.obstruction, d)) << c.name;
    EXPECT_FALSE(d.Valid) << c.name;
    EXPECT_EQ(d.FailReason, c.reason) << c.name;
  }
}

TEST(DiscMeasure, FailureKeepsWhatWasMeasured) {
  TDiscMeasurement d;
  d.CentreX = 5;  // reset at entry
  ASSERT_FALSE(MeasureDisc(ThinRing(), 0, d));
  EXPECT_EQ(d.FailReason, "plateau not above background");
  EXPECT_NEAR(d.Background, 100, 1);
  EXPECT_NEAR(d.Noise, 2, 0.3);
  EXPECT_NEAR(d.Plateau, 100, 1);
  EXPECT_EQ(d.CentreX, 0);
}

TEST(DiscMeasure, EstimateDiscDiameter) {
  double sigma = -1;
  bool fromMeasurement = false;
  const TDoubleImage disc = DiscImage(128, 128, TDiscSpec{60.2, 66.7, 30, 0, 900}, 100, 3);
  EXPECT_NEAR(EstimateDiscDiameter(disc, 0, sigma, fromMeasurement), 60, 0.3);
  EXPECT_TRUE(fromMeasurement);
  EXPECT_GT(sigma, 0);
  // A disc of 4 px diameter: neither the measurement nor the edge circle gives more.
  const TDoubleImage tiny = DiscImage(64, 64, TDiscSpec{32, 32, 2, 0, 900}, 100, 1);
  EXPECT_EQ(EstimateDiscDiameter(tiny, 0, sigma, fromMeasurement), 0);
  EXPECT_EQ(sigma, 0);
  EXPECT_FALSE(fromMeasurement);
  // The measurement fails on the dark inside of a ring; the edge circle still
  // finds its outer edge.
  const double ring = EstimateDiscDiameter(ThinRing(), 0, sigma, fromMeasurement);
  EXPECT_FALSE(fromMeasurement);
  EXPECT_NEAR(ring, 44, 1.5);
  EXPECT_GT(sigma, 0);
}

TEST(DiscMeasure, MeanDiscDiameter) {
  const TDoubleImage intra = DiscImage(128, 128, TDiscSpec{64, 64, 30, 0, 900}, 100, 2);
  const TDoubleImage extra = DiscImage(128, 128, TDiscSpec{60, 70, 34, 0, 900}, 100, 2);
  const TDoubleImage empty(128, 128, 100.0);
  double di = -1, de = -1;
  EXPECT_NEAR(MeanDiscDiameter(intra, extra, di, de, 0), 64, 0.3);
  EXPECT_NEAR(di, 60, 0.3);
  EXPECT_NEAR(de, 68, 0.3);
  EXPECT_DOUBLE_EQ(MeanDiscDiameter(empty, extra, di, de, 0), de);
  EXPECT_EQ(di, 0);
  EXPECT_EQ(MeanDiscDiameter(empty, empty, di, de, 0), 0);
}

}  // namespace
