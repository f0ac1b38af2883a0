// The diffraction model's pieces: grid planning (worked cases and refusals),
// plane defocus, settings from the environment, input checks, the model's
// symmetries and invariants against analytic facts, the mode basis, the
// diagnostics text, the forward correction's helpers and skips, and bad input
// to the fit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>

#include "diffraction/RoddierDm.h"
#include "diffraction/RoddierDmSearch.h"
#include "imaging/KelvoErrors.h"
#include "imaging/WorkerPool.h"
#include "roddier/RoddierCore.h"
#include "roddier/RoddierZernike.h"
#include "tests/diffraction/DmPairFixture.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TInstrumentParams Instrument(double d, double f) {
  TInstrumentParams i;
  i.ApertureMm = d;
  i.FocalLengthMm = f;
  i.PixelSizeUm = 3.76;
  i.Binning = 1;
  i.WavelengthNm = 550;
  i.DefocusMm = 3;
  return i;
}

TPairGeometry Geometry(double radius) {
  TPairGeometry g;
  g.EffectivePixelUm = 3.76;
  g.DiscRadiusPx = radius;
  g.DefocusMm = 3;
  return g;
}

struct TGridCase {
  int size;
  double d, f, radius;
  TAdvancedGridProfile profile;
  int manual;
  int grid, precise;
  std::string label;
  bool fallback;
  std::string error;
};

void CheckGridCases(const std::vector<TGridCase>& cases) {
  for (const TGridCase& c : cases) {
    TAdvancedOptions o;
    o.GridProfile = c.profile;
    o.GridSize = c.manual;
    std::string err, label;
    int grid = 0, precise = 0;
    double step = 0;
    bool fallback = false;
    PlanDmFftGrid(err, c.size, c.size, Instrument(c.d, c.f), Geometry(c.radius), o, grid, precise, step, label,
                  fallback);
    const std::string what = std::to_string(c.size) + " " + label;
    EXPECT_EQ(grid, c.grid) << what;
    EXPECT_EQ(precise, c.precise) << what;
    EXPECT_EQ(label, c.label) << what;
    EXPECT_EQ(fallback, c.fallback) << what;
    EXPECT_EQ(err, c.error) << what;
  }
}

TEST(DmGrid, WorkedCasesAndRefusals) {
  // The precise grid is the smallest even 2-3-5-7 size of 4 samples per pixel
  // and 4 x the pupil samples, the fast one of 2 and 2 x. 256 px, R 60: step
  // 0.45711 mm, 446 pupil samples, 1280 for 4 samples per pixel: 4 x 446 =
  // 1784 -> 1792 = 2^8 x 7; fast 892 -> 896.
  using P = TAdvancedGridProfile;
  SetDmPowerOfTwoGrid(false);
  SetDmGridMemoryMiBForTesting(65536);
  CheckGridCases({
      {256, 200, 1000, 60, P::agpPrecise, 0, 1792, 1792, "precise", false, ""},
      {256, 200, 1000, 60, P::agpFast, 0, 896, 1792, "fast", false, ""},
      {256, 200, 1000, 60, P::agpPrecise, 512, 512, 1792, "manual", false, ""},
      {256, 200, 1000, 60, P::agpPrecise, 256, 256, 1792, "manual", false,
       "FFT grid 256: must be a power of two from 512 to 4096; crop images, reduce binning or adjust geometry."},
      {256, 200, 1000, 60, P::agpPrecise, 1000, 1000, 1792, "manual", false,
       "FFT grid 1000: must be a power of two from 512 to 4096; crop images, reduce binning or adjust geometry."},
      {512, 200, 1000, 150, P::agpPrecise, 0, 1792, 3584, "fast (precise grid 3584 > 2048)", true, ""},
      // A large disc: the fast grid beyond the precise profile's limit (the
      // memory of the machine refuses only what does not fit, DmGrid_test).
      {1024, 300, 1500, 300, P::agpPrecise, 0, 3528, 7056, "fast (precise grid 7056 > 2048)", true, ""},
      {1024, 300, 1500, 300, P::agpFast, 0, 3528, 7056, "fast", false, ""},
  });
  SetDmGridMemoryMiBForTesting(-1);
}

TEST(DmGrid, PowerOfTwoPlanStaysSelectable) {
  // Powers of two on request.
  using P = TAdvancedGridProfile;
  SetDmPowerOfTwoGrid(true);
  CheckGridCases({
      {256, 200, 1000, 60, P::agpPrecise, 0, 2048, 2048, "precise", false, ""},
      {256, 200, 1000, 60, P::agpFast, 0, 1024, 2048, "fast", false, ""},
      {512, 200, 1000, 150, P::agpPrecise, 0, 2048, 4096, "fast (precise grid 4096 > 2048)", true, ""},
  });
  SetDmPowerOfTwoGrid(false);
}

TEST(DmGrid, StepOfTheWorkedCase) {
  // 128 samples across give a field of 352 um, below 2.4 x the half image of
  // 481.28 um: the step is made finer so the field is 2.5 x 481.28 um.
  TAdvancedOptions o;
  std::string err, label;
  int grid = 0, precise = 0;
  double step = 0;
  bool fallback = false;
  PlanDmFftGrid(err, 256, 256, Instrument(200, 1000), Geometry(60), o, grid, precise, step, label, fallback);
  EXPECT_NEAR(step, 550e-6 * 1000 * 1000 / (2.5 * 128 * 3.76), 1e-12);
  EXPECT_NEAR(step, 0.45711, 5e-6);
  EXPECT_NEAR(550e-6 * 1000 / step * 1000, 1203.2, 0.05);
  // A larger disc samples the pupil Ceil(2R) times before the field check: a
  // small image keeps that step.
  PlanDmFftGrid(err, 64, 64, Instrument(200, 1000), Geometry(100), o, grid, precise, step, label, fallback);
  EXPECT_DOUBLE_EQ(step, 200.0 / 200);
  PlanDmFftGrid(err, 64, 64, Instrument(200, 1000), Geometry(20), o, grid, precise, step, label, fallback);
  EXPECT_DOUBLE_EQ(step, 200.0 / 128);
}

TEST(DmGrid, SamplingScales) {
  // Scales of 0 count as 1; the larger scale sets the field, the smaller the grid.
  auto plan = [](double si, double se, int& grid, double& step) {
    TAdvancedOptions o;
    o.SamplingScaleIntra = si;
    o.SamplingScaleExtra = se;
    std::string err, label;
    int precise = 0;
    bool fallback = false;
    PlanDmFftGrid(err, 256, 256, Instrument(200, 1000), Geometry(60), o, grid, precise, step, label, fallback);
  };
  int g1 = 0, g0 = 0, g2 = 0;
  double s1 = 0, s0 = 0, s2 = 0;
  plan(1, 1, g1, s1);
  plan(0, 0, g0, s0);
  EXPECT_EQ(g0, g1);
  EXPECT_DOUBLE_EQ(s0, s1);
  plan(1, 1.2, g2, s2);
  EXPECT_NEAR(s2, s1 / 1.2, 1e-12);
}

TEST(DmSettings, ResolvePlaneDefocus) {
  EXPECT_DOUBLE_EQ(ResolvePlaneDefocus(0, 1.5), 1.5);
  EXPECT_DOUBLE_EQ(ResolvePlaneDefocus(2, 1.5), 2);
  EXPECT_EQ(ErrorOf([] { ResolvePlaneDefocus(0, 0); }), "Resolved plane defocus must be finite and greater than zero.");
  for (double bad : {-1.0, kNaN, std::numeric_limits<double>::infinity()})
    EXPECT_EQ(ErrorOf([bad] { ResolvePlaneDefocus(bad, 1.5); }),
              "Plane defocus must be a finite non-negative magnitude; use zero for calibration fallback.");
}

TEST(DmSettings, EnvironmentValues) {
  const struct {
    const char *sub, *fwd, *force, *blur;
    int subOut, fwdOut;
    bool forceOut;
    double blurOut;
  } cases[] = {
      {"", "", "", "", 2, 0, false, -1},         {"0", "25", "1", "1,5", 1, 20, true, 1.5},
      {"12", "3", "yes", "-2", 8, 3, false, -1}, {"x", "abc", "0", "abc", 2, 0, false, -1},
      {"4", "-3", "1 ", "0", 4, 0, false, 0},
  };
  for (const auto& c : cases) {
    ApplyDmEnvironment(c.sub, c.fwd, c.force, c.blur);
    EXPECT_EQ(DMPixelSubsamples(), c.subOut) << c.sub;
    EXPECT_EQ(SORForwardIterations(), c.fwdOut) << c.fwd;
    EXPECT_EQ(SORForwardForce(), c.forceOut) << c.force;
    EXPECT_DOUBLE_EQ(SORForwardBlurPx(), c.blurOut) << c.blur;
  }
  ApplyDmEnvironment("", "", "", "");
}

// A 64 x 64 pair of flat discs with a background ring.
struct TSmallPair {
  TDoubleImage intra{64, 64}, extra{64, 64};
  TByteMask mask{64, 64};
  TInstrumentParams inst = Instrument(200, 1000);
  TPairGeometry geo = Geometry(20);
  TSmallPair() {
    inst.DefocusMm = 0.4;
    geo.DefocusMm = 0.4;  // R = 0.4 / 10 / 0.00376 / ... about 10.6 px: only a plausible value is needed here
    geo.DiscRadiusPx = 20;
    geo.Obstruction = 0.25;
    for (int y = 0; y < 64; ++y)
      for (int x = 0; x < 64; ++x) {
        const double r = std::hypot(x - 31.5, y - 31.5);
        mask[y][x] = (r <= 20 && r >= 5) ? 1 : 0;
        intra[y][x] = extra[y][x] = 10 + (r <= 20 ? 100 : 0);
      }
  }
};

TEST(DmModel, InputChecks) {
  const TSmallPair p;
  TAdvancedOptions o;
  auto check = [&](const TDoubleImage& a, const TDoubleImage& b, const TByteMask& m, const TAdvancedOptions& opt) {
    return ErrorOf([&] { ValidateAdvancedInput(a, b, m, p.inst, p.geo, opt); });
  };
  EXPECT_EQ(check(p.intra, p.extra, p.mask, o), "");
  EXPECT_EQ(check(TDoubleImage(15, 15), TDoubleImage(15, 15), TByteMask(15, 15), o),
            "Invalid advanced input dimensions.");
  EXPECT_EQ(check(TDoubleImage(16, 16), TDoubleImage(16, 16), TByteMask(16, 16), o),
            "Resolved nonzero defocus and pupil mask required.");
  EXPECT_EQ(check(p.intra, TDoubleImage(63, 64), p.mask, o), "Invalid advanced input dimensions.");
  EXPECT_EQ(check(p.intra, p.extra, TByteMask(63, 64), o), "Nonrectangular image or mask.");
  const struct {
    void (*edit)(TAdvancedOptions&);
    const char* text;
  } options[] = {
      {[](TAdvancedOptions& x) { x.PlaneDefocusIntraMm = -1; },
       "Plane defocus must be a finite non-negative magnitude; use zero for calibration fallback."},
      {[](TAdvancedOptions& x) { x.SamplingScaleExtra = kNaN; }, "Invalid normalized image sampling scale."},
      {[](TAdvancedOptions& x) { x.ZernikeOrder = 21; }, "Zernike order must be 2 through 20."},
      {[](TAdvancedOptions& x) { x.MaxPasses = 0; }, "Invalid advanced optimization options."},
      {[](TAdvancedOptions& x) { x.MinStepNm = 20; }, "Invalid advanced optimization options."},
  };
  for (const auto& c : options) {
    TAdvancedOptions x;
    c.edit(x);
    EXPECT_EQ(check(p.intra, p.extra, p.mask, x), c.text);
  }
  TDoubleImage nan = p.intra;
  nan[30][30] = kNaN;
  EXPECT_EQ(check(nan, p.extra, p.mask, o), "The images contain pixels that are not finite numbers.");
}

TEST(DmModel, FluxNormalisation) {
  const TSmallPair p;
  TDoubleImage n;
  NormaliseFlux(n, p.intra, p.mask);
  double sum = 0;
  for (std::size_t i = 0; i < n.Size(); ++i) sum += n.Data()[i];
  EXPECT_NEAR(sum, 1.0, 1e-12);
  TByteMask all(64, 64, 1);
  EXPECT_EQ(ErrorOf([&] { MeanOutsideMask(p.intra, all); }), "Background pixels required outside mask.");
  const TDoubleImage flat(64, 64, 5.0);
  EXPECT_EQ(ErrorOf([&] { NormaliseFlux(n, flat, p.mask); }), "No flux after background subtraction.");
}

TEST(DmModel, ModesAreOrthonormalWithZeroMean) {
  const TSmallPair p;
  TIntArray xs, ys;
  MaskSampleIndices(p.mask, xs, ys);
  TModes modes;
  BuildDmModes(modes, p.mask, 2, false, xs, ys);
  ASSERT_EQ(modes.size(), 4u);  // tilt y, tilt x, astigmatism 45 and 0 degrees
  const int expectedN[] = {1, 1, 2, 2}, expectedM[] = {-1, 1, -2, 2};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(modes[i].N, expectedN[i]);
    EXPECT_EQ(modes[i].M, expectedM[i]);
  }
  BuildDmModes(modes, p.mask, 2, true, xs, ys);
  EXPECT_EQ(modes.size(), 5u);
  BuildDmModes(modes, p.mask, 6, false, xs, ys);
  EXPECT_EQ(modes.size(), 26u);  // 28 modes of order 6 without piston and defocus
  for (std::size_t a = 0; a < modes.size(); ++a) {
    double mean = 0;
    for (std::size_t i = 0; i < xs.size(); ++i) mean += modes[a].Map[ys[i]][xs[i]];
    EXPECT_NEAR(mean / static_cast<double>(xs.size()), 0, 1e-10);
    for (std::size_t b = 0; b <= a; ++b) {
      double dot = 0;
      for (std::size_t i = 0; i < xs.size(); ++i) dot += modes[a].Map[ys[i]][xs[i]] * modes[b].Map[ys[i]][xs[i]];
      EXPECT_NEAR(dot / static_cast<double>(xs.size()), a == b ? 1.0 : 0.0, 1e-9) << a << " " << b;
    }
  }
  EXPECT_EQ(ErrorOf([&] { BuildDmModes(modes, p.mask, 4, false, TIntArray{}, TIntArray{}); }), "Empty pupil.");
}

TEST(DmModel, ZernikeValueMatchesClosedForms) {
  const double x = 0.3, y = -0.5, r2 = x * x + y * y;
  EXPECT_NEAR(ZernikeValueXY(2, 0, x, y), std::sqrt(3.0) * (2 * r2 - 1), 1e-12);
  EXPECT_NEAR(ZernikeValueXY(4, 0, x, y), std::sqrt(5.0) * (6 * r2 * r2 - 6 * r2 + 1), 1e-12);
  EXPECT_NEAR(ZernikeValueXY(2, 2, x, y), std::sqrt(6.0) * (x * x - y * y), 1e-12);
  EXPECT_NEAR(ZernikeValueXY(2, -2, x, y), std::sqrt(6.0) * 2 * x * y, 1e-12);
  EXPECT_NEAR(ZernikeValueXY(3, 1, x, y), std::sqrt(8.0) * (3 * r2 - 2) * x, 1e-12);
  EXPECT_NEAR(ZernikeValueXY(14, 2, x, y), ZernikeValue(14, 2, std::sqrt(r2), std::atan2(y, x)), 1e-9);
}

// A small context on a real geometry: 200 mm f/5, defocus 0.6 mm (disc radius 16 px).
struct TModelSetup {
  TSimContext ctx;
  TByteMask mask;
  TPairGeometry geo;
  TInstrumentParams inst;
  int size = 48;
  TModelSetup(int defocusSign, int subsamples, TDmPlaneGeometry planes = TDmPlaneGeometry::dpgExact) {
    inst = Instrument(200, 1000);
    inst.DefocusMm = 0.6;
    geo = Geometry(0.6 / 5 / 0.00376 / 2);
    geo.DefocusMm = 0.6;
    geo.Obstruction = 0.25;
    mask = TByteMask(size, size);
    const double c = (size - 1) / 2.0;
    for (int y = 0; y < size; ++y)
      for (int x = 0; x < size; ++x) {
        const double r = std::hypot(x - c, y - c);
        mask[y][x] = (r <= geo.DiscRadiusPx && r >= 0.25 * geo.DiscRadiusPx) ? 1 : 0;
      }
    SetDMPixelSubsamples(subsamples);
    TAdvancedOptions o;
    o.GridSize = 256;
    o.PlaneGeometry = planes;
    std::string err, label;
    int grid = 0, precise = 0;
    double step = 0;
    bool fb = false;
    PlanDmFftGrid(err, size, size, inst, geo, o, grid, precise, step, label, fb);
    EXPECT_EQ(err, "");
    BuildSimContext(ctx, size, size, mask, geo, inst, grid, step, defocusSign, o, false);
    SetDMPixelSubsamples(2);
  }
};

// In the paraxial geometry both planes sit at the focal scale.
TEST(DmModel, PlanesOfAZeroMapArePointReflections) {
  for (int sign : {1, -1}) {
    TModelSetup s(sign, 1, TDmPlaneGeometry::dpgParaxial);
    // INTRA gets the opposite phase of EXTRA.
    for (int i = 0; i < s.ctx.PointCount; ++i)
      ASSERT_DOUBLE_EQ(s.ctx.Planes[0].PhaseNm[i], -s.ctx.Planes[1].PhaseNm[i]);
    EXPECT_EQ(s.ctx.Planes[1].PhaseNm[s.ctx.PointCount - 1] > 0, sign > 0);
    TDoubleImage zero(s.size, s.size), a, b;
    SimulatePlaneImage(s.ctx, 0, zero, a);
    SimulatePlaneImage(s.ctx, 1, zero, b);
    double peak = 0;
    for (int y = 0; y < s.size; ++y)
      for (int x = 0; x < s.size; ++x) {
        peak = std::max(peak, a[y][x]);
        EXPECT_NEAR(a[y][x], b[s.size - 1 - y][s.size - 1 - x], 1e-12);
      }
    EXPECT_GT(peak, 0);
  }
}

// At their true distances they are not: the plane inside focus has the larger
// defocus phase, by (f + z) / (f - z), and the finer detector scale.
TEST(DmModel, PlanesAtTheirTrueDistancesAreNotMirrorImages) {
  for (int sign : {1, -1}) {
    TModelSetup s(sign, 1);
    const double f = 1000, z = 0.6;
    const TSimPlane& inside = s.ctx.Planes[sign > 0 ? 0 : 1];
    const TSimPlane& outside = s.ctx.Planes[sign > 0 ? 1 : 0];
    EXPECT_DOUBLE_EQ(inside.DistanceMm, f - z);
    EXPECT_DOUBLE_EQ(outside.DistanceMm, f + z);
    const int i = s.ctx.PointCount - 1;
    EXPECT_NEAR(-inside.PhaseNm[i] / outside.PhaseNm[i], (f + z) / (f - z), 1e-12);
    TDoubleImage zero(s.size, s.size), a, b;
    SimulatePlaneImage(s.ctx, 0, zero, a);
    SimulatePlaneImage(s.ctx, 1, zero, b);
    double diff = 0;
    for (int y = 0; y < s.size; ++y)
      for (int x = 0; x < s.size; ++x) diff = std::max(diff, std::fabs(a[y][x] - b[s.size - 1 - y][s.size - 1 - x]));
    EXPECT_GT(diff, 1e-6);
  }
}

TEST(DmModel, DefocusedDiscHasTheGeometricRadius) {
  // A flat wavefront gives a uniform disc of radius defocus / (2 F) with the
  // central obstruction's hole: its flux lies within R plus a few fringes.
  TModelSetup s(1, 2);
  TDoubleImage zero(s.size, s.size), img;
  SimulatePlaneImage(s.ctx, 1, zero, img);
  double inside = 0, hole = 0, total = 0;
  const double c = (s.size - 1) / 2.0, r = s.geo.DiscRadiusPx;
  for (int y = 0; y < s.size; ++y)
    for (int x = 0; x < s.size; ++x) {
      const double d = std::hypot(x - c, y - c);
      total += img[y][x];
      if (d <= r + 2) inside += img[y][x];
      if (d <= 0.25 * r - 2) hole += img[y][x];
    }
  EXPECT_NEAR(total, 1.0, 1e-12);
  EXPECT_GT(inside, 0.95);
  EXPECT_LT(hole, 0.01);
}

TEST(DmModel, PistonDoesNotChangeTheObjective) {
  TModelSetup s(1, 2);
  TDoubleImage zero(s.size, s.size), obsI, obsE;
  SimulatePlaneImage(s.ctx, 0, zero, obsI);
  SimulatePlaneImage(s.ctx, 1, zero, obsE);
  TDoubleImage tilted(s.size, s.size), piston(s.size, s.size);
  for (int y = 0; y < s.size; ++y)
    for (int x = 0; x < s.size; ++x) {
      tilted[y][x] = 30 * (x - 23.5) / 16;
      piston[y][x] = tilted[y][x] + 77;
    }
  double i1, e1, i2, e2, i0, e0;
  EXPECT_NEAR(DmObjective(s.ctx, zero, obsI, obsE, i0, e0), 0, 1e-20);
  const double f1 = DmObjective(s.ctx, tilted, obsI, obsE, i1, e1);
  const double f2 = DmObjective(s.ctx, piston, obsI, obsE, i2, e2);
  EXPECT_GT(f1, 0);
  EXPECT_NEAR(f1, f2, 1e-12 * f1);
}

TEST(DmModel, SubsamplesAverageQuarterPixelPositions) {
  TModelSetup one(1, 1), two(1, 2);
  ASSERT_EQ(two.ctx.Subsamples, 2);
  const std::size_t pixels = static_cast<std::size_t>(one.size) * one.size;
  EXPECT_EQ(one.ctx.Planes[1].FracX.size(), pixels);
  EXPECT_EQ(two.ctx.Planes[1].FracX.size(), 4 * pixels);
  // With S = 1 the sample sits at the pixel centre; with S = 2 the four
  // samples lie a quarter pixel either side, so their mean position is the centre.
  const int n = one.ctx.N;
  auto pos = [n](const TSimPlane& p, std::size_t i) {
    double x = p.Cell00[i] % n + p.FracX[i], y = p.Cell00[i] / n + p.FracY[i];
    if (x > n / 2) x -= n;
    if (y > n / 2) y -= n;
    return std::pair<double, double>(x, y);
  };
  const std::size_t pix = 20 * one.size + 30;
  const auto c = pos(one.ctx.Planes[1], pix);
  double mx = 0, my = 0;
  for (int k = 0; k < 4; ++k) {
    const auto q = pos(two.ctx.Planes[1], 4 * pix + k);
    mx += q.first / 4;
    my += q.second / 4;
  }
  EXPECT_NEAR(mx, c.first, 1e-9);
  EXPECT_NEAR(my, c.second, 1e-9);
}

TEST(DmForward, BlurHelpers) {
  TDoubleImage img(21, 21);
  img[10][10] = 1;
  TDoubleImage out;
  BlurImage(out, img, 0.04);
  EXPECT_EQ(out[10][10], 1);
  BlurImage(out, img, 1.0);
  // A centred point gives the normalised Gaussian: taps -4..4.
  EXPECT_NEAR(out[10][14] / out[10][10], std::exp(-8.0), 1e-12);
  EXPECT_EQ(out[10][15], 0);
  double sum = 0;
  for (std::size_t i = 0; i < out.Size(); ++i) sum += out.Data()[i];
  EXPECT_NEAR(sum, 1, 1e-12);
  // The blur fit finds the sigma that made the observed image.
  TDoubleImage disc(41, 41), observed, blurred;
  for (int y = 0; y < 41; ++y)
    for (int x = 0; x < 41; ++x) disc[y][x] = std::hypot(x - 20, y - 20) <= 10 ? 1 : 0;
  BlurImage(observed, disc, 1.7);
  EXPECT_NEAR(FitPlaneBlur(disc, observed, 3, -1, blurred), 1.7, 0.01);
  EXPECT_DOUBLE_EQ(FitPlaneBlur(disc, observed, 3, 0, blurred), 0);
  EXPECT_EQ(FormatObjective(1.23449e-5), "1.234E-05");
}

TEST(DmForward, DiscGeometryAndEdge) {
  TDoubleImage disc(81, 81);
  for (int y = 0; y < 81; ++y)
    for (int x = 0; x < 81; ++x) disc[y][x] = 5 + (std::hypot(x - 42, y - 39) <= 20 ? 10 : 0);
  double xc, yc, r;
  DiscGeometry(disc, 40, 40, 30, xc, yc, r);
  EXPECT_NEAR(xc, 42, 1e-9);
  EXPECT_NEAR(yc, 39, 1e-9);
  EXPECT_NEAR(r, 20, 0.3);
  TDoubleImage centred(81, 81);
  for (int y = 0; y < 81; ++y)
    for (int x = 0; x < 81; ++x) centred[y][x] = 5 + (std::hypot(x - 40, y - 40) <= 20.0 ? 10 : 0);
  EXPECT_NEAR(HalfPlateauEdgeRadius(centred, 40, 40, 20, 30), 20, 0.5);
  const TDoubleImage flat(81, 81, 3.0);
  EXPECT_EQ(ErrorOf([&] { DiscGeometry(flat, 40, 40, 30, xc, yc, r); }), "No disc flux for the geometry check.");
  EXPECT_EQ(ErrorOf([&] { HalfPlateauEdgeRadius(flat, 40, 40, 20, 30); }), "No disc plateau for the geometry check.");
}

TEST(DmForward, ExtendMapOutsideMask) {
  TDoubleImage map(5, 5);
  TByteMask mask(5, 5);
  mask[2][2] = 1;
  map[2][2] = 4;
  TDoubleImage ext;
  ExtendMapOutsideMask(ext, map, mask, 1);
  EXPECT_EQ(ext[1][1], 4);
  EXPECT_EQ(ext[0][0], 0);  // the second ring needs a second round
  ExtendMapOutsideMask(ext, map, mask, 2);
  EXPECT_EQ(ext[0][0], 4);
}

TEST(DmForward, NoIterationsDoNothing) {
  TWavefrontResult r;
  TSORForwardDiagnostics d;
  const TSmallPair p;
  ApplySorForwardCorrection(p.intra, p.extra, p.mask, p.inst, p.geo, TAdvancedOptions{}, 0, r, d);
  EXPECT_EQ(d.Text, "");
  EXPECT_TRUE(std::isnan(d.ObjectiveStart));
  EXPECT_FALSE(d.Applied);
}

TEST(DmDiagnostics, EmptyRecordGivesNoText) {
  std::string text = "x";
  FormatAdvancedDiagnostics(text, TAdvancedDiagnostics{}, "  ");
  EXPECT_EQ(text, "");
}

}  // namespace

namespace {

// A small generator pair for the driver's paths: 200 mm f/5 at 0.9 mm defocus.
const TDmPair& SmallPair() {
  static const TDmPair p = MakeDmPair(TDmScope::Newtonian200, {{2, 2, 20}, {4, 0, 25}}, 96, 5, 0.9);
  return p;
}

TAdvancedOptions QuickOptions() {
  TAdvancedOptions o = DmTestOptions();
  o.ZernikeOrder = 4;
  o.MaxPasses = 2;
  o.Optimizer = TAdvancedOptimizer::aoFixedStep;
  o.InitialStepNm = 4;
  o.MinStepNm = 1;
  o.GradientDescent = false;  // these tests are about the coordinate search itself
  return o;
}

TEST(DmFit, BadInputRaisesAndKeepsTheResult) {
  const TDmPair& p = SmallPair();
  TWavefrontResult kept;
  kept.ModalRmsNm = 123;
  const TDoubleImage flat(p.Intra.Width(), p.Intra.Height(), 7.0);
  TDoubleImage nan = p.Intra;
  nan[10][10] = kNaN;
  struct TCase {
    const char* name;
    const TDoubleImage* intra;
    int grid;
    std::string text;
  } cases[] = {
      {"zero flux", &flat, 0, "Zero flux after background subtraction."},  // the SOR start's sentence
      {"NaN pixels", &nan, 0, "The images contain pixels that are not finite numbers."},
      {"grid too small", &p.Intra, 32, "FFT grid 32: must be a power of two from "},
  };
  for (const TCase& c : cases) {
    TAdvancedOptions o = QuickOptions();
    o.GridSize = c.grid;
    TWavefrontResult r = kept;
    TAdvancedDiagnostics d;
    const std::string err =
        ErrorOf([&] { FitDiffractionModel(r, *c.intra, p.Extra, p.Mask, p.Instrument, p.Geometry, o, d); });
    EXPECT_EQ(err.rfind(c.text, 0), 0u) << c.name << ": " << err;
    EXPECT_EQ(r.ModalRmsNm, 123) << c.name;
  }
}

TEST(DmFit, CpuRunFillsTheDiagnostics) {
  const TDmPair& p = SmallPair();
  setenv("RODDIER_FORCE_CPU", "1", 1);
  TWavefrontResult r;
  TAdvancedDiagnostics d;
  FitDiffractionModel(r, p.Intra, p.Extra, p.Mask, p.Instrument, p.Geometry, QuickOptions(), d);
  unsetenv("RODDIER_FORCE_CPU");
  EXPECT_TRUE(d.Improved);
  EXPECT_EQ(d.Message, "Diffraction fit improved both-plane joint objective (" + d.Backend + ").");
  EXPECT_EQ(d.SearchMethod, "fixed step");
  EXPECT_LT(d.ObjectiveFinal, d.ObjectiveStart);
  EXPECT_NEAR(d.ObjectiveStart, d.ObjectiveStartIntra + d.ObjectiveStartExtra, 1e-15);
  EXPECT_EQ(d.FftCount, 2LL * d.Evaluations);
  EXPECT_EQ(d.ModeCount, 14);  // order 4 with tilt and defocus, without piston
  EXPECT_EQ(d.CoefficientCount, 15);
  EXPECT_TRUE(d.GridInfoValid);
  EXPECT_EQ(d.GridRequested, "auto fast");
  EXPECT_DOUBLE_EQ(d.SignedDefocusIntraMm, -0.9);
  EXPECT_DOUBLE_EQ(d.SignedDefocusExtraMm, 0.9);
  std::string text;
  FormatAdvancedDiagnostics(text, d, "  ");
  int lines = 0;
  for (std::size_t i = text.find("\r\n"); i != std::string::npos; i = text.find("\r\n", i + 2)) ++lines;
  EXPECT_EQ(lines, 15) << text;
  EXPECT_EQ(text.rfind("  Input to the solver: ", 0), 0u);
  EXPECT_NE(text.find("  DM search: objective "), std::string::npos);
  EXPECT_NE(text.find("\r\n  Fallback: CPU fallback: RODDIER_FORCE_CPU=1\r\n"), std::string::npos);
  // Two passes from the SOR start still improve at the end: the line says the
  // search stopped at its limit, not at a minimum.
  EXPECT_TRUE(d.PassCapHit);
  EXPECT_NE(text.find(" (improved), " + std::to_string(d.Passes) + " passes, " + std::to_string(d.Evaluations) +
                      " model evaluations; pass limit reached while the search still improved"),
            std::string::npos)
      << text;
  // The forward line shows its time in seconds.
  d.SorForwardText = "SOR forward correction skipped: x";
  d.SorForwardMs = 2345;
  FormatAdvancedDiagnostics(text, d, "");
  EXPECT_NE(text.find("\r\nSOR forward correction skipped: x (2.3 s)\r\n"), std::string::npos);
}

TEST(DmFit, ASearchThatConvergesBeforeItsPassLimitSaysNothingOfTheLimit) {
  const TDmPair& p = SmallPair();
  setenv("RODDIER_FORCE_CPU", "1", 1);
  TAdvancedOptions o = QuickOptions();
  o.MaxPasses = 200;
  TWavefrontResult r;
  TAdvancedDiagnostics d;
  FitDiffractionModel(r, p.Intra, p.Extra, p.Mask, p.Instrument, p.Geometry, o, d);
  unsetenv("RODDIER_FORCE_CPU");
  EXPECT_LT(d.Passes, 200);
  EXPECT_FALSE(d.PassCapHit);
  std::string text;
  FormatAdvancedDiagnostics(text, d, "  ");
  EXPECT_EQ(text.find("pass limit reached"), std::string::npos) << text;
}

}  // namespace

namespace {

double SumSquaredDifference(const TDoubleImage& a, const TDoubleImage& b) {
  double s = 0;
  for (std::size_t i = 0; i < a.Size(); ++i) s += (a.Data()[i] - b.Data()[i]) * (a.Data()[i] - b.Data()[i]);
  return s;
}

}  // namespace

// The model of the true wavefront must reproduce the independent generator's
// clean images of the mixed figure: what it leaves of the aberration signal
// (generator minus the flat-wavefront model) is what the fit would push into
// wrong coefficients. A pupil cut to the mask's pixel staircase left 4 % of it.
TEST(DmModel, TrueWavefrontReproducesTheGeneratorImages) {
  const TSynthOptics optics = DmScopeOptics(TDmScope::Newtonian200);
  TSynthWavefront wf;
  wf.Terms = {{2, 2, 18}, {2, -2, -10}, {3, 1, 12}, {3, -1, -8}, {3, 3, 9}, {3, -3, -6}, {4, 0, 21}, {6, 0, 8}};
  TSynthOptions opt;
  opt.Width = opt.Height = 200;
  opt.ExtraAsRecorded = false;
  const TSynthPair pair = GenerateSynthPair(optics, wf, opt);
  const int size = 200;
  const double c = (size - 1) / 2.0;
  double di = 0, de = 0;
  const double r = MeanDiscDiameter(pair.Intra, pair.Extra, di, de, optics.Obstruction) / 2;
  // The measured disc lies a Fresnel fringe inside the geometric one.
  EXPECT_LT(r, 0.98 * pair.DiscDiameterPx / 2);
  const TByteMask mask = BuildPupilMask(size, size, c, c, r, r * optics.Obstruction);
  TInstrumentParams inst = Instrument(optics.ApertureMm, optics.FocalLengthMm);
  inst.DefocusMm = optics.DefocusMm;
  TPairGeometry geo;
  std::string err;
  ASSERT_TRUE(BuildPairGeometry(inst, r, MaskPixelCount(mask), optics.Obstruction, 1, geo, err)) << err;
  TAdvancedOptions o;
  o.GridProfile = TAdvancedGridProfile::agpFast;
  int grid = 0, precise = 0;
  double step = 0;
  std::string label;
  bool fb = false;
  PlanDmFftGrid(err, size, size, inst, geo, o, grid, precise, step, label, fb);
  ASSERT_EQ(err, "");
  TSimContext ctx;
  BuildSimContext(ctx, size, size, mask, geo, inst, grid, step, 1, o, true);
  // The model maps the aperture onto the measured disc: W at pupil radius rho
  // is read at rho * r pixels.
  TDoubleImage map(size, size), zero(size, size);
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) map[y][x] = pair.Wavefront.Evaluate((x - c) / r, (y - c) / r);
  const TDoubleImage* observed[2] = {&pair.Intra, &pair.Extra};
  for (int plane = 0; plane < 2; ++plane) {
    TDoubleImage obs = *observed[plane], model, flat;
    double flux = 0;
    for (double v : obs.Flat()) flux += v;
    for (double& v : obs.Flat()) v /= flux;
    SimulatePlaneImage(ctx, plane, map, model);
    SimulatePlaneImage(ctx, plane, zero, flat);
    const double left = SumSquaredDifference(model, obs) / SumSquaredDifference(flat, obs);
    EXPECT_LT(left, 0.006) << "plane " << plane;
    EXPECT_GT(left, 0.0) << "plane " << plane;
  }
}

namespace {

// The search evaluates planes and trials concurrently on FFT plans of its own;
// each value must be the objective of the model's shared FFT buffer.
TEST(DmModel, ConcurrentEvaluationsEqualTheObjective) {
  TModelSetup s(1, 2);
  TDmSearchState st;
  const int n = s.size;
  const double c = (n - 1) / 2.0, r = s.geo.DiscRadiusPx;
  TDoubleImage astig(n, n), coma(n, n);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      const double u = (x - c) / r, v = (y - c) / r;
      astig[y][x] = 40 * (u * u - v * v);
      coma[y][x] = 30 * (3 * (u * u + v * v) - 2) * v;
    }
  st.Ctx = s.ctx;
  SimulatePlaneImage(st.Ctx, 0, coma, st.ObsIntra);
  SimulatePlaneImage(st.Ctx, 1, coma, st.ObsExtra);
  const TDoubleImage* maps[2] = {&astig, &coma};
  TDmEvaluation e[2];
  EvaluateDmMaps(st, maps, 2, e);
  for (int k = 0; k < 2; ++k) {
    double fi = 0, fe = 0;
    const double f = DmObjective(s.ctx, *maps[k], st.ObsIntra, st.ObsExtra, fi, fe);
    // The same model to rounding: another FFT plan and the phase factors
    // multiplied instead of the phases added.
    const double tol = 1e-9 * e[0].F;
    EXPECT_NEAR(e[k].F, f, tol) << k;
    EXPECT_NEAR(e[k].FI, fi, tol) << k;
    EXPECT_NEAR(e[k].FE, fe, tol) << k;
  }
  EXPECT_GT(e[0].F, 1e-6 * e[0].FI);  // astigmatism against coma images: a real misfit
  EXPECT_LT(e[1].F, 1e-12 * e[0].F);
}

// Inside a pooled loop every nested loop runs on its own thread: the fit there
// evaluates all planes one after another and must give the same bits.
TEST(DmFit, ConcurrentSearchGivesTheSerialResult) {
  const TDmPair& p = SmallPair();
  setenv("RODDIER_FORCE_CPU", "1", 1);
  TAdvancedOptions o = QuickOptions();
  o.Optimizer = TAdvancedOptimizer::aoAdaptiveParabolic;
  TWavefrontResult a, b;
  TAdvancedDiagnostics da, db;
  FitDiffractionModel(a, p.Intra, p.Extra, p.Mask, p.Instrument, p.Geometry, o, da);
  ParallelFor(2, [&](int i) {
    if (i == 0) FitDiffractionModel(b, p.Intra, p.Extra, p.Mask, p.Instrument, p.Geometry, o, db);
  });
  unsetenv("RODDIER_FORCE_CPU");
  EXPECT_TRUE(da.Improved);
  EXPECT_EQ(da.Evaluations, db.Evaluations);
  EXPECT_EQ(da.ObjectiveFinal, db.ObjectiveFinal);
  ASSERT_EQ(a.Coefficients.size(), b.Coefficients.size());
  for (std::size_t i = 0; i < a.Coefficients.size(); ++i)
    EXPECT_EQ(a.Coefficients[i].ValueNm, b.Coefficients[i].ValueNm) << i;
}

}  // namespace
