// The geometric disc diameter: the half-height edge of a diffracted disc lies
// inside the geometric one by a fraction of the Fresnel scale; the estimate
// must land on the ray-optics diameter D dz / f on the independent generator's
// pairs, and a defocus entered that the discs contradict is named.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "roddier/RoddierCore.h"
#include "roddier/RoddierDiscMeasure.h"
#include "synth/SynthStar.h"

namespace {

// Fresnel integrals by their power series (fine for |v| < 3), independent of
// the program's table.
void FresnelSeries(double v, double& c, double& s) {
  c = s = 0;
  const double a = M_PI / 2;
  double term = v;  // (a^k v^(2k+1)) / k! with sign folded in below
  for (int k = 0; k < 40; ++k) {
    // k-th term of the series of exp(i a t^2) integrated: i^k a^k v^(2k+1) / (k! (2k+1))
    const double value = term / (2 * k + 1);
    switch (k % 4) {
      case 0: c += value; break;
      case 1: s += value; break;
      case 2: c -= value; break;
      default: s -= value; break;
    }
    term *= a * v * v / (k + 1);
  }
}

double KnifeEdgeIntensity(double v) {
  double c, s;
  FresnelSeries(v, c, s);
  return 0.5 * ((c + 0.5) * (c + 0.5) + (s + 0.5) * (s + 0.5));
}

TEST(GeometricDisc, HalfHeightLiesWhereTheKnifeEdgeReachesHalfItsLight) {
  EXPECT_NEAR(KnifeEdgeIntensity(0), 0.25, 1e-12);
  double lo = 0, hi = 1;
  for (int i = 0; i < 60; ++i) ((KnifeEdgeIntensity((lo + hi) / 2) >= 0.5) ? hi : lo) = (lo + hi) / 2;
  const double vHalf = (lo + hi) / 2;
  // A scale far wider than the pixel: the pixel's integration no longer counts.
  for (double scalePx : {60.0, 200.0}) {
    const double expected = vHalf * scalePx / std::sqrt(2.0);
    EXPECT_NEAR(FresnelEdgeOffsetPx(scalePx), expected, 0.003 * expected) << scalePx;
  }
  // Narrow scales: the offset shrinks with the scale, and never goes negative.
  EXPECT_LT(FresnelEdgeOffsetPx(2), FresnelEdgeOffsetPx(8));
  EXPECT_GE(FresnelEdgeOffsetPx(0.2), 0);
  EXPECT_EQ(FresnelEdgeOffsetPx(0), 0);
  EXPECT_EQ(FresnelEdgeOffsetPx(std::nan("")), 0);
  // Without usable optics the diameter stays the half-height one.
  EXPECT_EQ(GeometricDiscDiameter(100, TDiscOptics{}), 100);
  EXPECT_EQ(GeometricDiscDiameter(100, TDiscOptics{550, 0, 3.76}), 100);
}

struct TDiscCase {
  const char* name;
  TSynthOptics optics;
  double seeingArcsec;
  std::vector<TSynthZernikeTerm> terms;
};

TSynthOptics Optics(double ap, double fl, double eps, double pixel, int binning, double dz, double lambda = 550) {
  TSynthOptics o;
  o.ApertureMm = ap;
  o.FocalLengthMm = fl;
  o.Obstruction = eps;
  o.PixelSizeUm = pixel;
  o.Binning = binning;
  o.DefocusMm = dz;
  o.WavelengthNm = lambda;
  return o;
}

TEST(GeometricDisc, MeanOfBothDiscsIsTheRayOpticsDiameter) {
  const TDiscCase cases[] = {
      {"perfect 200 mm f/5", Optics(200, 1000, 0.25, 3.76, 1, 2.0), 0, {}},
      {"refractor f/8 in seeing", Optics(100, 800, 0, 2.4, 1, 1.5, 600), 1.5, {}},
      {"Cassegrain f/12 binned 2x2", Optics(250, 3000, 0.33, 3.76, 2, 3.0), 0, {}},
      {"aberrated f/5", Optics(200, 1000, 0.2, 3.76, 1, 2.5), 0, {{2, 2, 20.0}, {3, 1, 15.0}, {4, 0, 25.0}}},
  };
  for (const TDiscCase& c : cases) {
    TSynthWavefront wf;
    wf.Terms = c.terms;
    TSynthOptions opt;
    opt.ExtraAsRecorded = false;
    opt.SeeingFwhmArcsec = c.seeingArcsec;
    opt.PeakLevel = 20000;
    opt.SkyLevel = 100;
    opt.PhotonNoise = true;
    opt.Seed = 7;
    opt.TruthFitOrder = -1;
    const TSynthPair pair = GenerateSynthPair(c.optics, wf, opt);
    const double truth = SynthDiscDiameterPx(c.optics);
    const TDiscOptics optics{c.optics.WavelengthNm, c.optics.FocalLengthMm / c.optics.ApertureMm,
                             c.optics.PixelSizeUm * c.optics.Binning};
    double di, de;
    const double geometric = MeanDiscDiameter(pair.Intra, pair.Extra, di, de, c.optics.Obstruction, optics);
    const double halfHeight = MeanDiscDiameter(pair.Intra, pair.Extra, di, de, c.optics.Obstruction);
    EXPECT_NEAR(geometric, truth, 0.005 * truth) << c.name;
    // The half-height edge alone reads the disc clearly small.
    EXPECT_LT(halfHeight, truth * 0.985) << c.name;
  }
}

TEST(GeometricDisc, DefocusThatTheDiscsContradictIsNamed) {
  struct Row {
    double measured, expected;
    bool warns, severe;
  };
  const Row rows[] = {
      {106.0, 106.4, false, false},  // within 2 %
      {100.0, 100.6, false, false},  // under 0.75 px
      {20.0, 20.6, false, false},    // 3 % but under 0.75 px
      {106.4, 100.0, true, false},   // 6 % off
      {106.4, 1064.0, true, true},   // defocus typed ten times too large
      {106.4, 10.64, true, true},    // ten times too small
      {0.0, 100.0, false, false},    // nothing measured: nothing to say
      {std::nan(""), 100.0, false, false},
  };
  for (const Row& r : rows) {
    bool severe = !r.severe;
    const std::string text = DiscDefocusMismatch(r.measured, r.expected, severe);
    EXPECT_EQ(!text.empty(), r.warns) << r.measured << " / " << r.expected;
    EXPECT_EQ(severe, r.severe) << r.measured << " / " << r.expected;
    if (r.warns) {
      char m[32], e[32];
      std::snprintf(m, sizeof m, "%.1f px", r.measured);
      std::snprintf(e, sizeof e, "%.1f px", r.expected);
      EXPECT_NE(text.find(m), std::string::npos) << text;
      EXPECT_NE(text.find(e), std::string::npos) << text;
    }
  }
}

}  // namespace
