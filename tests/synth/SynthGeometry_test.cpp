// Small known aberrations move the defocused disc's edge and brightness the way
// geometric optics predicts: a pupil point at offset u lands at u - g grad W in
// INTRA and at u + g grad W in EXTRA turned to INTRA's orientation.
#include <gtest/gtest.h>

#include <cmath>

#include "imaging/KelvoErrors.h"
#include "synth/SynthStar.h"
#include "tests/synth/SynthMeasure.h"

namespace {

TSynthOptics Newtonian() {
  TSynthOptics o;  // 200 mm f/5, 550 nm, 3.76 um pixels
  o.Obstruction = 0.25;
  o.DefocusMm = 2.5;
  return o;
}

TSynthOptions Turned() {
  TSynthOptions opt;
  opt.ExtraAsRecorded = false;
  return opt;
}

// White light (425 to 675 nm) and a little seeing wash out the Fresnel ripples, whose
// phase at the edge depends on the exact number of Fresnel zones; the geometric edge
// does not depend on either.
TSynthOptions TurnedWhite() {
  TSynthOptions opt = Turned();
  opt.BandwidthNm = 250;
  opt.BandSamples = 5;
  opt.SeeingFwhmArcsec = 2.0;
  return opt;
}

// Pixels of landing shift per nm of pupil-coordinate gradient: g / R.
double ShiftPerNm(const TSynthOptics& o) {
  double p = o.PixelSizeUm * o.Binning;
  return o.FocalLengthMm / (1000.0 * p * o.ApertureMm / 2);
}

// Radial derivative at the pupil edge of the closed-form annular mode, per unit rho.
double EdgeSlope(int n, int m, double eps, double theta) {
  const double h = 1e-5;
  auto w = [&](double r) { return AnnularClosedForm(n, m, eps, r * std::cos(theta), r * std::sin(theta)); };
  return (w(1 + h) - w(1 - h)) / (2 * h);
}

// Ray optics: the radius, in direction theta, of the curve on which the rays of the
// pupil's rim land, u R + side k grad W (side -1 INTRA, +1 EXTRA turned).
double GeometricEdge(int n, int m, double nm, double eps, double r, double k, double side, double theta) {
  const int count = 4096;
  const double h = 1e-6;
  auto land = [&](int i, double& x, double& y) {
    double t = 2 * M_PI * i / count, u = std::cos(t), v = std::sin(t);
    double gx = nm * (AnnularClosedForm(n, m, eps, u + h, v) - AnnularClosedForm(n, m, eps, u - h, v)) / (2 * h);
    double gy = nm * (AnnularClosedForm(n, m, eps, u, v + h) - AnnularClosedForm(n, m, eps, u, v - h)) / (2 * h);
    x = r * u + side * k * gx;
    y = r * v + side * k * gy;
  };
  double x0, y0;
  land(0, x0, y0);
  for (int i = 1; i <= count; ++i) {
    double x1, y1;
    land(i % count, x1, y1);
    // Does the ray from the centre in direction theta cross the segment (x0,y0)-(x1,y1)?
    double dx = std::cos(theta), dy = std::sin(theta);
    double ex = x1 - x0, ey = y1 - y0;
    double den = dx * ey - dy * ex;
    if (std::fabs(den) > 1e-15) {
      double s = (x0 * ey - y0 * ex) / den, q = (x0 * dy - y0 * dx) / den;
      if (s > 0 && q >= 0 && q <= 1) return s;
    }
    x0 = x1;
    y0 = y1;
  }
  return NAN;
}

struct TEdgeCase {
  int n, m;
  double nm;
  double tolerance;  // fraction of the predicted shift, on top of 0.05 px
};

TEST(SynthGeometry, AberrationsMoveTheDiscEdgeByTheGradientOfW) {
  // The edge is found at a quarter of the level inside it. Modes whose Laplacian
  // changes steeply near the edge (coma, more so spherical aberration) change the
  // level between the edge and the inside, which biases that point by a part of the
  // shift; the pure gradient modes (defocus, astigmatism) are held to 3 %.
  const TEdgeCase cases[] = {{2, 0, 100, 0.03}, {2, 2, 150, 0.03}, {2, -2, -150, 0.03}, {3, 1, 50, 0.08},
                             {3, -1, 50, 0.08}, {4, 0, 30, 0.2},   {4, 0, -30, 0.2}};
  TSynthOptics o = Newtonian();
  TSynthOptions opt = TurnedWhite();
  TSynthPair ref = GenerateSynthPair(o, {}, opt);
  const double c = 127.5, r = ref.DiscDiameterPx / 2, k = ShiftPerNm(o);
  for (const TEdgeCase& e : cases) {
    TSynthWavefront wf;
    wf.Terms = {{e.n, e.m, e.nm}};
    TSynthPair pair = GenerateSynthPair(o, wf, opt);
    for (int d = 0; d < 8; ++d) {
      double th = d * M_PI / 4;  // y down: th = pi/2 is the bottom of the image
      double pIntra = GeometricEdge(e.n, e.m, e.nm, o.Obstruction, r, k, -1, th) - r;
      double pExtra = GeometricEdge(e.n, e.m, e.nm, o.Obstruction, r, k, 1, th) - r;
      // To first order both are the radial gradient: -+ k dW/drho at the rim.
      double predicted = k * e.nm * EdgeSlope(e.n, e.m, o.Obstruction, th);
      EXPECT_NEAR(pExtra, predicted, 0.1);
      double intra = EdgeRadius(pair.Intra, c, c, th, M_PI / 36, r) - EdgeRadius(ref.Intra, c, c, th, M_PI / 36, r);
      double extra = EdgeRadius(pair.Extra, c, c, th, M_PI / 36, r) - EdgeRadius(ref.Extra, c, c, th, M_PI / 36, r);
      double tol = 0.05 + e.tolerance * std::fabs(predicted);
      EXPECT_NEAR(intra, pIntra, tol) << "INTRA Z(" << e.n << "," << e.m << ") at " << d * 45 << " deg";
      EXPECT_NEAR(extra, pExtra, tol) << "EXTRA Z(" << e.n << "," << e.m << ") at " << d * 45 << " deg";
    }
  }
}

TEST(SynthGeometry, TiltMovesTheLightCentroidByTheGradientOfW) {
  // Tilt X grows towards +x, Tilt Y towards +y (down); INTRA moves against the gradient.
  TSynthOptics o = Newtonian();
  for (bool recorded : {false, true}) {
    TSynthOptions opt;
    opt.ExtraAsRecorded = recorded;
    opt.IntraCentreX = 125.25;
    opt.IntraCentreY = 130.6;
    opt.ExtraCentreX = 129.8;
    opt.ExtraCentreY = 124.1;
    for (int m : {1, -1}) {
      TSynthWavefront wf;
      wf.Terms = {{1, m, 60.0}};
      TSynthPair pair = GenerateSynthPair(o, wf, opt);
      double shift = ShiftPerNm(o) * 60.0 * 2 / std::sqrt(1 + o.Obstruction * o.Obstruction);
      double ix, iy, ex, ey;
      CentroidOf(pair.Intra, ix, iy);
      CentroidOf(pair.Extra, ex, ey);
      double sx = m == 1 ? shift : 0.0, sy = m == 1 ? 0.0 : shift;
      EXPECT_NEAR(ix, opt.IntraCentreX - sx, 0.02) << "m " << m;
      EXPECT_NEAR(iy, opt.IntraCentreY - sy, 0.02) << "m " << m;
      // A camera records EXTRA point-reflected: its light moves the same way as INTRA's.
      double es = recorded ? -1.0 : 1.0;
      EXPECT_NEAR(ex, opt.ExtraCentreX + es * sx, 0.02) << "m " << m << " recorded " << recorded;
      EXPECT_NEAR(ey, opt.ExtraCentreY + es * sy, 0.02) << "m " << m << " recorded " << recorded;
    }
  }
}

TEST(SynthGeometry, PositiveDefocusMakesTheIntraInteriorBrighterAsTheMapScaleImplies) {
  TSynthOptics o = Newtonian();
  TSynthWavefront wf;
  const double c = 100.0;
  wf.Terms = {{2, 0, c}};
  TSynthPair pair = GenerateSynthPair(o, wf, TurnedWhite());
  double e = o.Obstruction, r = pair.DiscDiameterPx / 2;
  // Laplacian of W in nm per px^2, and the Roddier signal the program's scale implies:
  // (I - E) / (I + E) = lap W / (-2 MapScaleNm).
  double lap = 8 * std::sqrt(3.0) * c / ((1 - e * e) * r * r);
  double predicted = lap / (-2 * pair.MapScaleNm);
  ASSERT_LT(pair.MapScaleNm, 0);
  double a = ShiftPerNm(o) * c * EdgeSlope(2, 0, e, 0) / r;  // relative shrink of INTRA
  double in = RingMean(pair.Intra, 127.5, 127.5, 0.45 * r * (1 - a), 0.75 * r * (1 - a));
  double ex = RingMean(pair.Extra, 127.5, 127.5, 0.45 * r * (1 + a), 0.75 * r * (1 + a));
  double signal = (in - ex) / (in + ex);
  EXPECT_GT(signal, 0.0);
  EXPECT_NEAR(signal, predicted, 0.03 * predicted);
}

TEST(SynthGeometry, SphericalAberrationBrightensTheZonesItsLaplacianPredicts) {
  // W = c sqrt(5) (6 rho^4 - 6 (1 + e^2) rho^2 + ...) / (1 - e^2)^2: the Laplacian is
  // negative inside rho^2 = (1 + e^2) / 4 and positive outside it.
  TSynthOptics o = Newtonian();
  const double c = 40.0, e = o.Obstruction;
  TSynthWavefront wf;
  wf.Terms = {{4, 0, c}};
  TSynthOptions opt = TurnedWhite();
  TSynthPair pair = GenerateSynthPair(o, wf, opt);
  TSynthPair ref = GenerateSynthPair(o, {}, opt);
  const double r = pair.DiscDiameterPx / 2, k = ShiftPerNm(o);
  const double norm = std::sqrt(5.0) * c / ((1 - e * e) * (1 - e * e));
  for (double rho : {0.4, 0.55, 0.7}) {
    // dW/drho and d2W/drho2 per unit rho.
    double w1 = norm * (24 * std::pow(rho, 3) - 12 * (1 + e * e) * rho);
    double w2 = norm * (72 * rho * rho - 12 * (1 + e * e));
    // Geometric intensity relative to the unaberrated disc: 1 / det of the landing map.
    double gi = 1.0 / ((1 - k * w2 / r) * (1 - k * w1 / (rho * r)));
    double ge = 1.0 / ((1 + k * w2 / r) * (1 + k * w1 / (rho * r)));
    double ri = rho * r - k * w1, re = rho * r + k * w1;  // landing radii in px
    double mi = RingMean(pair.Intra, 127.5, 127.5, ri - 2, ri + 2) /
                RingMean(ref.Intra, 127.5, 127.5, rho * r - 2, rho * r + 2);
    double me = RingMean(pair.Extra, 127.5, 127.5, re - 2, re + 2) /
                RingMean(ref.Extra, 127.5, 127.5, rho * r - 2, rho * r + 2);
    EXPECT_NEAR(mi, gi, 0.03 + 0.2 * std::fabs(gi - 1)) << "rho " << rho;
    EXPECT_NEAR(me, ge, 0.03 + 0.2 * std::fabs(ge - 1)) << "rho " << rho;
    if (std::fabs(gi - 1) > 0.03) {
      EXPECT_EQ(mi > 1.0, gi > 1.0) << "rho " << rho;
    }
  }
}

TEST(SynthGeometry, RecordedExtraIsThePointReflectionOfTheTurnedOne) {
  TSynthOptics o = Newtonian();
  TSynthWavefront wf;
  wf.Terms = {{3, 1, 40}, {3, -3, 25}, {2, -2, 30}, {1, -1, 20}};
  TSynthOptions opt = Turned();
  opt.ExtraCentreX = 126.0;
  opt.ExtraCentreY = 129.5;
  TSynthPair turned = GenerateSynthPair(o, wf, opt);
  opt.ExtraAsRecorded = true;
  TSynthPair recorded = GenerateSynthPair(o, wf, opt);
  TDoubleImage back = PointReflected(recorded.Extra, 126.0, 129.5);
  double peak = 0, worst = 0;
  for (int y = 40; y < 216; ++y)
    for (int x = 40; x < 216; ++x) {
      peak = std::max(peak, turned.Extra[y][x]);
      worst = std::max(worst, std::fabs(back[y][x] - turned.Extra[y][x]));
    }
  EXPECT_LT(worst, 1e-9 * peak);
  EXPECT_EQ(turned.Intra, recorded.Intra);
}

TEST(SynthGeometry, OffCentreStarKeepsItsLightCentredOnTheGivenPosition) {
  TSynthOptics o = Newtonian();
  TSynthOptions opt;
  opt.Width = 300;
  opt.Height = 240;
  opt.IntraCentreX = 100.37;
  opt.IntraCentreY = 141.82;
  opt.ExtraCentreX = 180.5;
  opt.ExtraCentreY = 110.1;
  TSynthPair pair = GenerateSynthPair(o, {}, opt);
  double x, y;
  CentroidOf(pair.Intra, x, y);
  EXPECT_NEAR(x, 100.37, 0.01);
  EXPECT_NEAR(y, 141.82, 0.01);
  CentroidOf(pair.Extra, x, y);
  EXPECT_NEAR(x, 180.5, 0.01);
  EXPECT_NEAR(y, 110.1, 0.01);
  EXPECT_DOUBLE_EQ(pair.IntraCentreX, 100.37);
}

}  // namespace

// An uneven illumination of the pupil shows in the defocused discs as the
// square of its amplitude, upright in INTRA and point-reflected in EXTRA as
// recorded; a notch leaves a dark patch where its pupil points land; the
// generator without an amplitude function is the one with factor 1.
TEST(SynthGeometry, PupilAmplitudeShowsSquaredWhereItsPointsLand) {
  TSynthOptics o = Newtonian();
  const TSynthOptions opt = TurnedWhite();
  const TSynthPair plain = GenerateSynthPair(o, {}, opt);
  o.PupilAmplitude = [](double, double) { return 1.0; };
  const TSynthPair one = GenerateSynthPair(o, {}, opt);
  EXPECT_EQ(plain.Intra, one.Intra);
  o.PupilAmplitude = [](double u, double) { return std::exp(0.1 * u); };
  TSynthOptions recorded = opt;
  recorded.ExtraAsRecorded = true;
  const TSynthPair lit = GenerateSynthPair(o, {}, recorded);
  const double r = plain.DiscDiameterPx / 2, c = 127.5;
  // Intensity ratio of the pupil points (+0.6, 0) and (-0.6, 0): exp(2 x 0.1 x 1.2).
  const double expected = std::exp(0.24);
  const double intra = WedgeMean(lit.Intra, c, c, 0.6 * r, 0, 0.2) / WedgeMean(lit.Intra, c, c, 0.6 * r, M_PI, 0.2);
  const double extra = WedgeMean(lit.Extra, c, c, 0.6 * r, M_PI, 0.2) / WedgeMean(lit.Extra, c, c, 0.6 * r, 0, 0.2);
  EXPECT_NEAR(intra, expected, 0.02 * expected);
  EXPECT_NEAR(extra, expected, 0.02 * expected);

  o.PupilAmplitude = SynthPupilSpot(M_PI / 3, 0.7, 0.12, 0.0);
  const TSynthPair notched = GenerateSynthPair(o, {}, recorded);
  const double level = WedgeMean(plain.Intra, c, c, 0.7 * r, 0, 0.3);
  // Across the notch (+-10 deg seen from the centre; its own centre holds the
  // bright diffraction spot of a round shadow).
  EXPECT_LT(WedgeMean(notched.Intra, c, c, 0.7 * r, M_PI / 3, 0.15), 0.7 * level);
  EXPECT_LT(WedgeMean(notched.Extra, c, c, 0.7 * r, M_PI / 3 + M_PI, 0.15), 0.7 * level);
  EXPECT_NEAR(WedgeMean(notched.Intra, c, c, 0.7 * r, M_PI / 3 + M_PI, 0.15), level, 0.05 * level);
  EXPECT_NEAR(WedgeMean(notched.Extra, c, c, 0.7 * r, M_PI / 3, 0.15), level, 0.05 * level);
}
