// The generator against diffraction theory and geometric optics. These tests pin
// the sign conventions that every later numerical test relies on.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <iostream>

#include "imaging/KelvoErrors.h"
#include "synth/SynthStar.h"
#include "tests/synth/SynthMeasure.h"

namespace {

// Annular Airy pattern, intensity per unit area relative to the peak.
double AiryShape(double v, double e) {
  auto j = [](double x) { return x < 1e-9 ? 1.0 : 2.0 * std::cyl_bessel_j(1.0, x) / x; };
  double a = j(v) - e * e * j(e * v);
  return a * a / ((1 - e * e) * (1 - e * e));
}

// The analytic in-focus image of a perfect annular pupil, integrated over pixel (x, y),
// as a fraction of the total flux.
double AiryPixel(const TSynthOptics& o, double dx, double dy) {
  double p = o.PixelSizeUm * o.Binning;
  double lf = o.WavelengthNm * 1e-3 * o.FocalLengthMm * 1e3;  // lambda f in um^2
  double area = M_PI * std::pow(o.ApertureMm * 1e3 / 2, 2) * (1 - o.Obstruction * o.Obstruction);
  double peak = area / (lf * lf);  // fraction of the flux per um^2 at the centre
  double fnum = o.FocalLengthMm / o.ApertureMm;
  const int k = 16;
  double s = 0;
  for (int a = 0; a < k; ++a)
    for (int b = 0; b < k; ++b) {
      double x = (dx - 0.5 + (a + 0.5) / k) * p, y = (dy - 0.5 + (b + 0.5) / k) * p;
      double r = std::hypot(x, y);
      s += AiryShape(M_PI * r / (o.WavelengthNm * 1e-3 * fnum), o.Obstruction);
    }
  return peak * p * p * s / (k * k);
}

TSynthOptics InFocus(double obstruction) {
  TSynthOptics o;
  o.ApertureMm = 100;
  o.FocalLengthMm = 1000;
  o.WavelengthNm = 500;
  o.PixelSizeUm = 1.0;  // lambda F / 5
  o.Obstruction = obstruction;
  o.DefocusMm = 0;
  return o;
}

TSynthOptions Square(int size) {
  TSynthOptions opt;
  opt.Width = opt.Height = size;
  return opt;
}

TEST(SynthDiffraction, PerfectPupilInFocusIsTheAiryPattern) {
  TSynthOptics o = InFocus(0.0);
  TSynthOptions opt = Square(129);
  TDoubleImage img = GenerateSynthImage(o, {}, opt, ESynthPlane::Intra);
  // Peak on the star's pixel.
  int bx = 0, by = 0;
  for (int y = 0; y < 129; ++y)
    for (int x = 0; x < 129; ++x)
      if (img[y][x] > img[by][bx]) bx = x, by = y;
  EXPECT_EQ(bx, 64);
  EXPECT_EQ(by, 64);
  // Strehl 1: the peak pixel against the analytic Airy pattern integrated over that pixel.
  EXPECT_NEAR(img[64][64] / AiryPixel(o, 0, 0), 1.0, 1e-3);
  // First dark ring at 1.22 lambda F = 12.197 px: minimum of the ring profile.
  double best = 1e9, bestR = 0;
  for (double r = 4.0; r <= 8.0; r += 0.01) {
    double v = WedgeMean(img, 64, 64, r, 0.0, M_PI);
    if (v < best) best = v, bestR = r;
  }
  double want = 1.21967 * o.WavelengthNm * 1e-3 * 10.0 / o.PixelSizeUm;
  EXPECT_NEAR(bestR, want, 0.05);
  EXPECT_LT(best, 1e-2 * img[64][64]);  // dark but for the pixel's width
  // The whole profile, pixel by pixel, out to the third ring.
  for (int d = 0; d <= 20; d += 2)
    EXPECT_NEAR(img[64][64 + d], AiryPixel(o, d, 0), 1e-3 * img[64][64]) << "pixel offset " << d;
}

TEST(SynthDiffraction, ObstructedPupilFollowsTheAnnularAiryPattern) {
  TSynthOptics o = InFocus(0.35);
  TDoubleImage img = GenerateSynthImage(o, {}, Square(101), ESynthPlane::Intra);
  EXPECT_NEAR(img[50][50] / AiryPixel(o, 0, 0), 1.0, 1e-3);
  for (int d = 1; d <= 20; d += 3)
    EXPECT_NEAR(img[50 - d][50], AiryPixel(o, 0, d), 1e-3 * img[50][50]) << "pixel offset " << d;
}

// Exact Strehl ratio |<exp(i k W)>|^2 over the annulus, from the closed-form annular polynomials.
double ExactStrehl(int n, int m, double valueNm, double e, double lambdaNm) {
  std::complex<double> s = 0;
  double wsum = 0;
  const int nr = 200, nt = 256;
  for (int i = 0; i < nr; ++i) {
    double t = e * e + (1 - e * e) * (i + 0.5) / nr;  // uniform in rho^2
    double r = std::sqrt(t);
    for (int k = 0; k < nt; ++k) {
      double th = 2 * M_PI * (k + 0.5) / nt;
      double w = valueNm * AnnularClosedForm(n, m, e, r * std::cos(th), r * std::sin(th));
      s += std::polar(1.0, 2 * M_PI * w / lambdaNm);
      wsum += 1;
    }
  }
  return std::norm(s / wsum);
}

TEST(SynthDiffraction, SmallAberrationsLowerTheStrehlRatioAsTheirRmsPredicts) {
  // A value is the mode's RMS in nm: the Strehl ratio pins the normalisation.
  struct TCase {
    int n, m;
    double nm, eps;
  } cases[] = {{2, 2, 25, 0.0}, {2, -2, 30, 0.3}, {4, 0, 20, 0.0}, {4, 0, 35, 0.3}, {2, 0, 30, 0.3}};
  for (const TCase& c : cases) {
    TSynthOptics o = InFocus(c.eps);
    TSynthWavefront wf;
    wf.Terms = {{c.n, c.m, c.nm}};
    TDoubleImage img = GenerateSynthImage(o, wf, Square(129), ESynthPlane::Intra);
    double strehl = img[64][64] / AiryPixel(o, 0, 0);
    double want = ExactStrehl(c.n, c.m, c.nm, c.eps, o.WavelengthNm);
    EXPECT_NEAR(strehl, want, 2e-3) << "Z(" << c.n << "," << c.m << ") " << c.nm << " nm, eps " << c.eps;
    // And roughly Marechal's exp(-(2 pi sigma / lambda)^2).
    EXPECT_NEAR(strehl, std::exp(-std::pow(2 * M_PI * c.nm / o.WavelengthNm, 2)), 0.02);
  }
}

TSynthOptics Newtonian(double obstruction) {
  TSynthOptics o;  // 200 mm f/5, 3.76 um pixels, 550 nm
  o.Obstruction = obstruction;
  o.DefocusMm = 2.5;
  return o;
}

TEST(SynthDiffraction, DefocusedDiscHasTheGeometricDiameter) {
  struct TCase {
    double defocus, pixel, eps;
    int binning;
  } cases[] = {{2.5, 3.76, 0.0, 1}, {2.5, 3.76, 0.25, 1}, {1.6, 2.4, 0.33, 1}, {4.0, 3.0, 0.2, 2}};
  for (const TCase& c : cases) {
    TSynthOptics o = Newtonian(c.eps);
    o.DefocusMm = c.defocus;
    o.PixelSizeUm = c.pixel;
    o.Binning = c.binning;
    TSynthOptions opt = Square(256);
    TDoubleImage img = GenerateSynthImage(o, {}, opt, ESynthPlane::Intra);
    double dGeo = c.defocus * 1000 / (5.0 * c.pixel * c.binning);
    double c0 = 127.5, r = dGeo / 2;
    // The edge where the intensity falls through a quarter of the interior level (a straight edge's shadow line).
    double sum = 0;
    for (int k = 0; k < 8; ++k) sum += EdgeRadius(img, c0, c0, k * M_PI / 4, M_PI / 8, r);
    EXPECT_NEAR(2 * sum / 8, dGeo, 1.0) << "defocus " << c.defocus << " pixel " << c.pixel;
  }
}

TEST(SynthDiffraction, ExtraAtAnotherDefocusHasItsOwnGeometricDiameter) {
  TSynthOptics o = Newtonian(0.25);
  TSynthOptions opt = Square(256);
  opt.ExtraDefocusMm = 2.9;
  TSynthPair pair = GenerateSynthPair(o, {}, opt);
  double di = 2.5 * 1000 / (5.0 * 3.76), de = 2.9 * 1000 / (5.0 * 3.76);
  EXPECT_DOUBLE_EQ(pair.ExtraDiscDiameterPx, de);
  double si = 0, se = 0;
  for (int k = 0; k < 8; ++k) {
    si += EdgeRadius(pair.Intra, 127.5, 127.5, k * M_PI / 4, M_PI / 8, di / 2);
    se += EdgeRadius(pair.Extra, 127.5, 127.5, k * M_PI / 4, M_PI / 8, de / 2);
  }
  EXPECT_NEAR(2 * si / 8, di, 1.0);
  EXPECT_NEAR(2 * se / 8, de, 1.0);
  EXPECT_GT(2 * (se - si) / 8, 0.8 * (de - di));
}

TEST(SynthDiffraction, FluxIsConserved) {
  // All the light that enters the pupil reaches the image but for the wide-angle
  // diffraction of the pupil's edges beyond the simulated field; aberrations, star
  // positions, the band and the seeing lose nothing.
  TSynthOptics o = Newtonian(0.25);
  TSynthOptions opt = Square(256);
  TSynthPair perfect = GenerateSynthPair(o, {}, opt);
  double fraction = perfect.Sampling.FieldFluxFraction;
  EXPECT_GT(fraction, 0.99);
  EXPECT_LE(fraction, 1.0);
  EXPECT_NEAR(SumOf(perfect.Intra), fraction, 1e-9);
  EXPECT_NEAR(SumOf(perfect.Extra), perfect.Sampling.ExtraFieldFluxFraction, 1e-9);
  // EXTRA lies farther from the pupil: its pupil grid is finer by (f + dz) / (f - dz)
  // and its edge samples lose slightly less to the wide angles.
  EXPECT_NEAR(perfect.Sampling.ExtraFieldFluxFraction, fraction, 1e-3);
  TSynthWavefront wf;
  wf.Terms = {{2, 2, 30}, {3, -1, 25}, {4, 0, 20}, {1, 1, 40}};
  for (bool band : {false, true}) {
    opt.IntraCentreX = 120.3;
    opt.ExtraCentreY = 131.8;
    opt.BandwidthNm = band ? 80 : 0;
    opt.TotalFlux = 0;
    opt.SeeingFwhmArcsec = 0;
    TSynthPair pair = GenerateSynthPair(o, wf, opt);
    EXPECT_NEAR(SumOf(pair.Intra), pair.Sampling.FieldFluxFraction, 1e-9);
    EXPECT_NEAR(SumOf(pair.Extra), pair.Sampling.ExtraFieldFluxFraction, 1e-9);
    EXPECT_NEAR(pair.Sampling.FieldFluxFraction, fraction, 1e-3);
    opt.TotalFlux = 5e6;
    opt.SeeingFwhmArcsec = 2.0;
    pair = GenerateSynthPair(o, wf, opt);
    EXPECT_NEAR(SumOf(pair.Intra) / 5e6, pair.Sampling.FieldFluxFraction, 1e-9);
    EXPECT_NEAR(SumOf(pair.Extra) / 5e6, pair.Sampling.ExtraFieldFluxFraction, 1e-9);
  }
}

}  // namespace
