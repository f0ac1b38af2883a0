// The diffraction propagator against analytic results, its own adjoint
// against finite differences, and against the independent star generator.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <random>

#include "diffraction/DiffractionPropagation.h"
#include "imaging/FftService.h"
#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"
#include "imaging/WorkerPool.h"
#include "synth/SynthFresnelPlanes.h"
#include "synth/SynthStar.h"
#include "tests/support/ProcessRunner.h"
#include "tests/support/TestHelpers.h"

namespace {

// Runs small optical setups through a propagator that turns a pupil and its wavefront error (OPD,
// in nm) into detector images, and compares the results with closed-form optics, finite
// differences, exact symmetries and a separate image generator. Helpers build a detector geometry,
// a plan and a random wavefront; the propagator takes pupil, planes and plan together and refuses
// them when they disagree. A forward run that keeps its fields must come before the adjoint of the
// same plane, and the adjoint adds into the caller's gradient image, so gradients start at zero.
// Tests that alter a plane, the log-amplitude or an environment variable and then go on using it
// put it back first.
constexpr double kPi = std::numbers::pi;

// The total flux of an image. The pupil sends unit flux, so a detector that catches all the light
// gives 1; elsewhere the sum is the divisor that brings two images to a common scale.
double Sum(const TDoubleImage& img) {
  double s = 0;
  for (double v : img.Flat()) s += v;
  return s;
}

// Starting from 0 means an image without positive values gives 0. Tests multiply their tolerance
// by this value, so the tolerance follows the brightness of the image.
double Peak(const TDoubleImage& img) {
  double m = 0;
  for (double v : img.Flat()) m = std::max(m, v);
  return m;
}

// The axis goes to the middle of the pixel grid in index coordinates: 100 pixels give 49.5,
// between pixels 49 and 50, while 81 pixels give 40, on a pixel centre. Tests that need another
// axis overwrite the centre afterwards; rotation, mirroring and wavelength keep their defaults.
TPlaneGeometry Detector(int w, int h, double pitch, double z) {
  TPlaneGeometry g;
  g.Width = w;
  g.Height = h;
  g.PitchXUm = g.PitchYUm = pitch;
  g.CenterX = (w - 1) * 0.5;
  g.CenterY = (h - 1) * 0.5;
  g.PositionMm = z;
  return g;
}

// A plan with given grids and one FFT step per plane, for setups that the
// automatic planning would size differently.
TPropagationPlan HandPlan(int p, int u, int s, const TDoubleVector& steps, double gridWidthMm) {
  // The steps must hold one entry per plane, as the propagator rejects a plan whose count differs.
  // The pupil step follows from the grid width, for example 40 mm over 32 samples gives 1.25 mm.
  // Mode and defocus type keep their defaults unless the caller sets them later.
  TPropagationPlan plan;
  plan.PupilSamples = p;
  plan.FftSize = u;
  plan.PixelSubsamples = s;
  plan.PupilStepMm = gridWidthMm / p;
  plan.FftStepUm = steps;
  return plan;
}

// A random smooth OPD on the pupil grid (nm).
TDoubleImage RandomOpd(const TPupilModel& pupil, unsigned seed, double amplitudeNm) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0.0, amplitudeNm);
  // Read in pairs with the next list: (2,-2), (2,0), (2,2), the four terms of order 3, and (4,0).
  // Piston and tilt are left out. The amplitude is the spread of a single coefficient, not of the
  // finished map, and the order of the pairs decides which random number a term receives for a
  // given seed.
  TIntArray n{2, 2, 2, 3, 3, 3, 3, 4};
  TIntArray m{-2, 0, 2, -3, -1, 1, 3, 0};
  TDoubleVector c;
  for (std::size_t i = 0; i < n.size(); ++i) c.push_back(g(rng));
  TDoubleImage opd;
  ZernikeMapOnPupil(opd, pupil, n, m, c);
  return opd;
}

// The scalar merit J = sum(w * image) of the gradient tests. It is linear in the image, so its
// derivative by a pixel is just that pixel's weight, and the weights can go straight into the
// adjoint. The weight image must have at least as many pixels as the model.
double WeightedSum(const TDoubleImage& model, const TDoubleImage& w) {
  double s = 0;
  for (std::size_t i = 0; i < model.Size(); ++i) s += model.Data()[i] * w.Data()[i];
  return s;
}

TEST(Propagator, ParsevalHoldsForAnyOpd) {
  TPupilModel pupil;
  BuildCircularPupil(pupil, 50, 0.3, 400, 600, 32, 8);
  // The FFT step equals the pixel pitch, and 64 pixels with one subsample match the FFT size of
  // 64, so the detector covers the whole FFT grid. With a smaller detector some light would fall
  // outside and the sum would stay below 1.
  const double step = 2.0;
  TPlaneGeometry g = Detector(64, 64, step, 0.0);
  g.CenterX = g.CenterY = 32;  // axis on a pixel centre
  TPlaneGeometry d = g;
  d.PositionMm = 0.6;
  TMultiPlanePropagator prop(pupil, {g, d}, HandPlan(32, 64, 1, {step, step}, 50));
  for (unsigned seed : {1u, 2u, 3u}) {
    const TDoubleImage opd = RandomOpd(pupil, seed, 150.0);
    for (int plane = 0; plane < 2; ++plane) {
      TDoubleImage model;
      prop.Simulate(model, plane, opd, false);
      EXPECT_NEAR(Sum(model), 1.0, 1e-12) << seed << " " << plane;
    }
  }
}

TEST(Propagator, FocusGivesTheAiryPattern) {
  const double d = 100, f = 1000, lambda = 550;
  TPupilModel pupil;
  BuildCircularPupil(pupil, d, 0.0, f, lambda, 128, 8);
  const int u = 2048;
  // lambda f / (U dx), with dx the pupil step: 550e-6 mm * 1000 mm / (2048 * 0.78125 mm) = 3.44e-4
  // mm, or 0.344 um. The factors 1e-6 and 1000 turn nm into mm and mm into um.
  const double step = lambda * 1e-6 * f / (u * d / 128) * 1000;
  const double pitch = 0.25;
  TPlaneGeometry g = Detector(81, 81, pitch, 0.0);
  g.CenterX = 40.0;
  g.CenterY = 40.0;
  TMultiPlanePropagator prop(pupil, {g}, HandPlan(128, u, 2, {step}, d));
  TDoubleImage opd(128, 128, 0.0), model;
  prop.Simulate(model, 0, opd, false);
  // Peak: the intensity pi D^2 / (4 lambda^2 f^2) of unit flux times the pixel area.
  const double lambdaUm = lambda * 1e-3, fUm = f * 1e3, dUm = d * 1e3;
  // With these numbers the intensity is pi * 1e10 / (1.21e12) = 0.02596 per square um, and a pixel
  // of 0.25 um receives about 0.00162 of the light. This takes the intensity as constant across
  // the pixel, which the 1 % tolerance allows for.
  const double peak = kPi * dUm * dUm / (4 * lambdaUm * lambdaUm * fUm * fUm) * pitch * pitch;
  EXPECT_NEAR(model[40][40] / peak, 1.0, 0.01);
  // Profile along the row through the axis, against [2 J1(x) / x]^2.
  double worst = 0;
  // Starts one pixel off the axis because the Airy formula is 0/0 at x = 0. At column 41 x is
  // about 0.143, and at column 80 the radius is 10 um, beyond the first dark ring.
  for (int c = 41; c < 81; ++c) {
    const double r = (c - 40) * pitch;
    const double x = kPi * dUm * r / (lambdaUm * fUm);
    const double airy = std::pow(2 * std::cyl_bessel_j(1, x) / x, 2);
    worst = std::max(worst, std::fabs(model[40][c] / model[40][40] - airy));
  }
  EXPECT_LT(worst, 0.01);
  // The first dark ring at 1.22 lambda f / D.
  int darkest = 41;
  for (int c = 41; c < 75; ++c)
    if (model[40][c] < model[40][darkest]) darkest = c;
  // The expected radius is 1.22 * 0.55 * 10 = 6.71 um, or 26.8 pixels. The search can only return
  // whole pixels, hence the tolerance of one pitch.
  EXPECT_NEAR((darkest - 40) * pitch, 1.22 * lambdaUm * f / d, pitch);
  // Symmetric about the axis.
  EXPECT_NEAR(model[40][30], model[40][50], 1e-9 * model[40][40]);
  // Compares a column with a row, so an error that treats x and y differently shows here although
  // the left-right comparison passes.
  EXPECT_NEAR(model[30][40], model[40][30], 1e-9 * model[40][40]);
}

TEST(Propagator, DefocusGivesTheGeometricDisc) {
  const double d = 100, f = 500, lambda = 550, pitch = 5.0;
  TPlaneGeometryArray planes{Detector(100, 100, pitch, -2.0), Detector(100, 100, pitch, 2.0)};
  TPropagationOptions options;
  DefaultPropagationOptions(options);
  TPropagationPlan plan;
  std::string reason;
  // The plan chooses the pupil sampling, so it has to exist before the pupil and the wavefront are
  // built on a grid of that size. Going on after a failed plan would use unset sizes, hence the
  // ASSERT.
  ASSERT_TRUE(BuildPropagationPlan(d, f, lambda, planes, options, plan, reason)) << reason;
  TPupilModel pupil;
  BuildCircularPupil(pupil, d, 0.0, f, lambda, plan.PupilSamples, 8);
  TMultiPlanePropagator prop(pupil, planes, plan);
  TDoubleImage opd(plan.PupilSamples, plan.PupilSamples, 0.0);
  // 2 mm * 100 / 500 is a disc 400 um across, so the radius is 200 um or 40 pixels. The edge width
  // below comes to about 33 um or 6.6 pixels.
  const double radiusPx = 2.0 * d / f * 1000 / 2 / pitch;  // |z| D / f across
  for (int plane = 0; plane < 2; ++plane) {
    TDoubleImage model;
    prop.Simulate(model, plane, opd, false);
    // Plateau: the light of a uniform disc per pixel.
    const double plateau = pitch * pitch / (kPi * std::pow(radiusPx * pitch, 2));
    // Width of the diffracted edge: sqrt(lambda |z|) on the detector.
    const double edgePx = std::sqrt(lambda * 1e-6 * 2.0) * 1000 / pitch;
    double inside = 0, outside = 0;
    // Counting bright pixels measures the area of the disc, and sqrt(area / pi) turns it into a
    // radius: about 5027 pixels give 40. This averages over the whole rim and does not depend on
    // the ripples along one row.
    int above = 0;
    for (int r = 0; r < 100; ++r)
      for (int c = 0; c < 100; ++c) {
        const double rr = std::hypot(c - 49.5, r - 49.5);
        if (rr < radiusPx - edgePx) inside += model[r][c];
        if (rr > radiusPx + edgePx) outside += model[r][c];
        if (model[r][c] > 0.25 * plateau) ++above;
      }
    // A straight Fresnel edge falls to a quarter of the plateau at the shadow line.
    EXPECT_NEAR(std::sqrt(above / kPi), radiusPx, 1.0) << plane;
    EXPECT_LT(outside, 0.01) << plane;
    // The expected share is that of a uniform disc cut at the inner radius: ((40 - 6.6) / 40)^2,
    // about 0.70. The ring between the two radii is left out of both sums, because diffraction
    // spreads the light there.
    EXPECT_NEAR(inside, std::pow((radiusPx - edgePx) / radiusPx, 2), 0.02) << plane;
  }
}

// One small plane with a coarse pupil, cheap enough for many forward runs. The axis at (11.3, 9.6)
// is off both pixel centres and the middle of the 24 x 20 image, so an error in handling the
// centre cannot hide behind symmetry. Tests that need a special axis overwrite it before they
// construct the propagator.
struct AdjointSetup {
  TPupilModel pupil;
  TPlaneGeometryArray planes;
  TPropagationPlan plan;
  // Mode 1 places the plane at L = f + z: its defocus phase and its FFT step
  // (lambda L / (U R)) are those of its own distance.
  AdjointSetup(double rotation, bool mirrorX, int mode = 0, bool exactDefocus = false, double z = 0.35) {
    BuildCircularPupil(pupil, 40, 0.25, 300, 550, 32, 4);
    TPlaneGeometry g = Detector(24, 20, 3.0, z);
    g.CenterX = 11.3;
    g.CenterY = 9.6;
    g.Rotation = rotation;
    g.MirrorX = mirrorX;
    planes = {g};
    // In mode 1 the step grows with the plane's own distance: for z = 0.35 it is 1.3 * 300.35 /
    // 300, about 1.3015 um. In mode 0 it stays at 1.3 um whatever z is.
    plan = HandPlan(32, 64, 2, {mode == 1 ? 1.3 * PropagationDistance(mode, 300, z) / 300 : 1.3}, 40);
    plan.Mode = mode;
    plan.ExactDefocus = exactDefocus;
  }
};

// The adjoint gives the derivatives of J by OPD, log-amplitude and axis position in one backward
// run; here they are checked against central differences of forward runs. The cases cover both
// modes, both defocus types, both sides of the focus, and planes with and without rotation and
// mirroring.
TEST(Propagator, AdjointMatchesFiniteDifferences) {
  struct Case {
    double rotation;
    bool mirror;
    int mode;
    bool exact;
    double z;
  } cases[] = {{0.0, false, 0, false, 0.35},
               {0.4, true, 0, false, 0.35},
               {0.0, false, 1, false, -0.3},
               {0.4, true, 1, true, 0.35}};
  for (const Case& c : cases) {
    SCOPED_TRACE(Fmt("mode %d, exact %d, z %s", c.mode, c.exact ? 1 : 0, FormatFloat("0.00", c.z)));
    AdjointSetup s(c.rotation, c.mirror, c.mode, c.exact, c.z);
    TMultiPlanePropagator prop(s.pupil, s.planes, s.plan);
    const int p = 32;
    const TDoubleImage opd = RandomOpd(s.pupil, 7, 80.0);
    std::mt19937 rng(11);
    std::normal_distribution<double> gauss(0.0, 1.0);
    TDoubleImage weights(24, 20, 0.0);
    for (double& v : weights.Flat()) v = gauss(rng);
    TDoubleImage logAmp(p, p, 0.0);
    // A non-uniform amplitude makes the gradients depend on it, so an adjoint that ignored the
    // log-amplitude would fail the OPD comparison too.
    for (double& v : logAmp.Flat()) v = 0.05 * gauss(rng);
    prop.SetLogAmplitude(logAmp);

    TDoubleImage model, gradient(p, p, 0.0), ampGradient(p, p, 0.0);
    // Registers the image into which the next adjoint writes its log-amplitude gradient, so it
    // must come before the Adjoint call. It is cleared afterwards, when the remaining runs are
    // forward only.
    prop.SetAmplitudeGradient(ampGradient);
    // The last argument keeps the fields that the adjoint needs. The runs inside J pass false,
    // since no adjoint follows them.
    prop.Simulate(model, 0, opd, true);
    double gcx = 0, gcy = 0;
    prop.Adjoint(0, weights, gradient, gcx, gcy);
    prop.ClearAmplitudeGradient();

    auto J = [&](const TDoubleImage& o) {
      TDoubleImage m;
      prop.Simulate(m, 0, o, false);
      return WeightedSum(m, weights);
    };
    for (int trial = 0; trial < 3; ++trial) {
      TDoubleImage dir(p, p, 0.0);
      for (double& v : dir.Flat()) v = gauss(rng);
      // The step is in nm: 0.001 nm changes the phase by about 1e-5 rad at 550 nm. The central
      // difference cancels the second-order term, so its error falls with h squared, while a much
      // smaller step would lose digits in the subtraction.
      const double h = 1e-3;
      TDoubleImage plus = opd, minus = opd;
      for (std::size_t i = 0; i < dir.Size(); ++i) {
        plus.Data()[i] += h * dir.Data()[i];
        minus.Data()[i] -= h * dir.Data()[i];
      }
      const double fd = (J(plus) - J(minus)) / (2 * h);
      double an = 0;
      // The gradient projected on the direction is the slope of J along it. One random direction
      // thus tests the whole pupil with two forward runs instead of two runs per sample.
      for (std::size_t i = 0; i < dir.Size(); ++i) an += gradient.Data()[i] * dir.Data()[i];
      EXPECT_NEAR(an / fd, 1.0, 1e-6) << "OPD trial " << trial;

      // Log-amplitude.
      TDoubleImage la1 = logAmp, la2 = logAmp;
      const double ha = 1e-5;
      for (std::size_t i = 0; i < dir.Size(); ++i) {
        la1.Data()[i] += ha * dir.Data()[i];
        la2.Data()[i] -= ha * dir.Data()[i];
      }
      prop.SetLogAmplitude(la1);
      const double j1 = J(opd);
      prop.SetLogAmplitude(la2);
      const double j2 = J(opd);
      // Puts the base amplitude back. The gradients hold at this point only, so without it the
      // next trial and the axis check would compare slopes taken at different amplitudes.
      prop.SetLogAmplitude(logAmp);
      double anA = 0;
      for (std::size_t i = 0; i < dir.Size(); ++i) anA += ampGradient.Data()[i] * dir.Data()[i];
      EXPECT_NEAR(anA / ((j1 - j2) / (2 * ha)), 1.0, 1e-6) << "amplitude trial " << trial;
    }
    // Axis position.
    const double hc = 1e-6;
    for (int axis = 0; axis < 2; ++axis) {
      TPlaneGeometry g1 = s.planes[0], g2 = s.planes[0];
      (axis == 0 ? g1.CenterX : g1.CenterY) += hc;
      (axis == 0 ? g2.CenterX : g2.CenterY) -= hc;
      // Moves the axis by a millionth of a pixel on the existing propagator instead of building a
      // new one; the axis is among the few things SetPlane may change. The original plane is set
      // again before the other axis is tested.
      prop.SetPlane(0, g1);
      const double j1 = J(opd);
      prop.SetPlane(0, g2);
      const double j2 = J(opd);
      prop.SetPlane(0, s.planes[0]);
      const double fd = (j1 - j2) / (2 * hc);
      EXPECT_NEAR((axis == 0 ? gcx : gcy) / fd, 1.0, 1e-6) << "axis " << axis;
    }
  }
}

// Three planes of different sizes, one of them turned and mirrored, with a
// pupil amplitude that is not uniform.
struct ThreePlanes {
  TPupilModel pupil;
  TPlaneGeometryArray planes;
  TPropagationPlan plan;
  TDoubleImage logAmplitude;
  std::vector<TDoubleImage> weights;
  // Everything is computed by formula, without random numbers, so the setup is the same in every
  // process. The sizes, distances and weights differ between the planes, so results that were
  // swapped between planes would be noticed.
  ThreePlanes() {
    BuildCircularPupil(pupil, 40, 0.25, 300, 550, 32, 4);
    TPlaneGeometry a = Detector(24, 20, 3.0, 0.35), b = Detector(22, 18, 3.0, -0.3), c = Detector(26, 20, 3.0, 0.5);
    a.CenterX = 11.3;
    a.CenterY = 9.6;
    a.Rotation = 0.4;
    a.MirrorX = true;
    b.CenterX = 10.2;
    c.CenterY = 9.1;
    planes = {a, b, c};
    plan = HandPlan(32, 64, 2, {1.3, 1.3, 1.3}, 40);
    logAmplitude.Assign(32, 32, 0.0);
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x) logAmplitude[y][x] = 0.05 * std::sin(0.4 * x - 0.3 * y);
    for (const TPlaneGeometry& g : planes) {
      TDoubleImage w(g.Width, g.Height, 0.0);
      for (int y = 0; y < g.Height; ++y)
        for (int x = 0; x < g.Width; ++x) w[y][x] = std::sin(0.3 * x + 0.2 * y + g.PositionMm);
      weights.push_back(w);
    }
  }
};

// What the planes give side by side (Together) or one by one: the images, the
// OPD gradient they share, the amplitude gradient and the axis derivatives.
struct PlanesOutcome {
  std::vector<TDoubleImage> models;
  // Both images are sums over the three planes, whereas the models and the axis derivatives have
  // one entry per plane.
  TDoubleImage gradient, amplitude;
  TDoubleVector gx, gy;
};

// Runs the same forward and adjoint work by either route and returns it in one form, so the
// callers can compare the two bit for bit. Both gradients are set to zero first because the
// adjoints add to them.
PlanesOutcome RunThreePlanes(const ThreePlanes& s, const TDoubleImage& opd, bool together) {
  TMultiPlanePropagator prop(s.pupil, s.planes, s.plan);
  prop.SetLogAmplitude(s.logAmplitude);
  PlanesOutcome r;
  r.gradient.Assign(32, 32, 0.0);
  r.amplitude.Assign(32, 32, 0.0);
  prop.SetAmplitudeGradient(r.amplitude);
  const int n = static_cast<int>(s.planes.size());
  if (together) {
    // Planes can run together only on the CPU and with one wavelength. Checking it here shows at
    // once when the setup no longer meets this condition.
    EXPECT_TRUE(prop.RunsPlanesTogether());
    prop.SimulatePlanes(r.models, std::vector<const TDoubleImage*>(static_cast<std::size_t>(n), &opd), true);
    std::vector<const TDoubleImage*> dj;
    for (const TDoubleImage& w : s.weights) dj.push_back(&w);
    // The same gradient image is passed once per plane, so the three contributions end up in one
    // sum, as they do when the single calls below are handed the same image in turn.
    prop.AdjointPlanes(dj, std::vector<TDoubleImage*>(static_cast<std::size_t>(n), &r.gradient), r.gx, r.gy);
  } else {
    r.models.resize(static_cast<std::size_t>(n));
    r.gx.assign(static_cast<std::size_t>(n), 0.0);
    r.gy.assign(static_cast<std::size_t>(n), 0.0);
    // All planes simulated first: each keeps its own fields for its adjoint.
    for (int p = 0; p < n; ++p) prop.Simulate(r.models[static_cast<std::size_t>(p)], p, opd, true);
    for (int p = 0; p < n; ++p)
      prop.Adjoint(p, s.weights[static_cast<std::size_t>(p)], r.gradient, r.gx[static_cast<std::size_t>(p)],
                   r.gy[static_cast<std::size_t>(p)]);
  }
  prop.ClearAmplitudeGradient();
  return r;
}

// Compares bytes, which is stricter than ==: +0 and -0 count as different, and equal NaN patterns
// count as equal. The sizes are tested first so that memcmp stays inside both buffers.
bool SameBits(const TDoubleImage& a, const TDoubleImage& b) {
  return a.Width() == b.Width() && a.Height() == b.Height() &&
         std::memcmp(a.Data(), b.Data(), a.Size() * sizeof(double)) == 0;
}

// FNV-1a over the bytes of a forward and an adjoint, of one plane and of three
// planes run side by side.
std::string PropagationFingerprint() {
  AdjointSetup s(0.4, true);
  TMultiPlanePropagator prop(s.pupil, s.planes, s.plan);
  const TDoubleImage opd = RandomOpd(s.pupil, 13, 90.0);
  TDoubleImage model, gradient(32, 32, 0.0), weights(24, 20, 0.0);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 24; ++x) weights[y][x] = std::sin(0.3 * x + 0.2 * y);
  prop.Simulate(model, 0, opd, true);
  double gx = 0, gy = 0;
  prop.Adjoint(0, weights, gradient, gx, gy);
  std::uint64_t h = 1469598103934665603ull;
  // Folds a block of bytes into the running hash. Every step depends on the one before, so the
  // order of the add calls below belongs to the result, and a change in the last bit of one double
  // changes the fingerprint.
  auto add = [&h](const void* p, std::size_t n) {
    const unsigned char* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
  };
  add(model.Data(), model.Size() * sizeof(double));
  add(gradient.Data(), gradient.Size() * sizeof(double));
  add(&gx, sizeof gx);
  add(&gy, sizeof gy);
  const ThreePlanes three;
  const PlanesOutcome r = RunThreePlanes(three, RandomOpd(three.pupil, 17, 90.0), true);
  for (const TDoubleImage& m : r.models) add(m.Data(), m.Size() * sizeof(double));
  add(r.gradient.Data(), r.gradient.Size() * sizeof(double));
  add(r.amplitude.Data(), r.amplitude.Size() * sizeof(double));
  add(r.gx.data(), r.gx.size() * sizeof(double));
  add(r.gy.data(), r.gy.size() * sizeof(double));
  return std::to_string(h);
}

// Floating-point addition is not associative, so equal bits in the shared gradients require the
// parallel route to combine the planes' contributions as the serial one does. A tolerance would
// hide a sum that depends on thread timing.
TEST(Propagator, PlanesSideBySideHaveTheBitsOfOneByOne) {
  const ThreePlanes s;
  const TDoubleImage opd = RandomOpd(s.pupil, 19, 90.0);
  const PlanesOutcome together = RunThreePlanes(s, opd, true);
  const PlanesOutcome single = RunThreePlanes(s, opd, false);
  ASSERT_EQ(together.models.size(), 3u);
  for (std::size_t p = 0; p < 3; ++p) {
    EXPECT_TRUE(SameBits(together.models[p], single.models[p])) << "plane " << p;
    EXPECT_EQ(together.gx[p], single.gx[p]) << "plane " << p;
    EXPECT_EQ(together.gy[p], single.gy[p]) << "plane " << p;
  }
  EXPECT_TRUE(SameBits(together.gradient, single.gradient));
  EXPECT_TRUE(SameBits(together.amplitude, single.amplitude));
  // Not a sum that vanished: every plane adds to the shared gradient.
  double norm = 0;
  // Two results of nothing but zeros would also have equal bits. The norm and the flux of the
  // second plane show that there was something to compare.
  for (double v : together.gradient.Flat()) norm += v * v;
  EXPECT_GT(norm, 0.0);
  EXPECT_GT(Sum(together.models[1]), 0.1);
}

// FFTW_MEASURE picks its algorithm by timing, so two processes may plan the
// same transform differently (more often on a loaded machine) and round
// differently. The children therefore take this process's plans from its
// wisdom (an estimated plan needs none: it does not depend on timing); what
// is left to differ is only the thread count.
TEST(Propagator, SameBitsForAnyThreadCount) {
  // The test runs in two roles. Started with this variable set it is a child: it writes its
  // fingerprint to the named file and returns, which also keeps it from starting children of its
  // own.
  if (const char* out = std::getenv("SKELVANE_MP_FINGERPRINT_OUT")) {
    if (const char* wisdom = std::getenv("SKELVANE_MP_WISDOM_IN")) {
      // Must come before the fingerprint is computed, because the transforms are planned during
      // that computation and wisdom loaded later would not affect them.
      ASSERT_TRUE(ImportFFTWWisdom(wisdom));
    }
    WriteWholeFile(out, PropagationFingerprint());
    return;
  }
  // Computed before the export below, so that the plans made for these transforms are in the
  // wisdom the children receive.
  const std::string mine = PropagationFingerprint();
  TTempDir dir;
  const std::string wisdom = dir.File("plans.wisdom");
  // Written as it is: transforms without measured wisdom were estimated here,
  // which the children do the same way.
  ASSERT_TRUE(ExportFFTWWisdom(wisdom, false));
  for (const char* threads : {"1", "3"}) {
    // A separate file per thread count, so a child that wrote nothing cannot pass with the result
    // of the one before.
    const std::string file = dir.File(std::string("fingerprint") + threads);
    const TProcessRun run = RunTestProcess(
        "/proc/self/exe", {"--gtest_filter=Propagator.SameBitsForAnyThreadCount"},
        {{"RODDIER_MP_THREADS", threads}, {"SKELVANE_MP_FINGERPRINT_OUT", file}, {"SKELVANE_MP_WISDOM_IN", wisdom}},
        120.0);
    ASSERT_FALSE(run.TimedOut) << threads;
    ASSERT_EQ(run.ExitCode, 0) << threads;
    EXPECT_EQ(ReadWholeFile(file), mine) << "with " << threads << " thread(s) against " << PoolThreadCount();
  }
}

TEST(Propagator, AxisShiftOfOnePixelShiftsTheImage) {
  AdjointSetup s(0.0, false);
  // A whole number, so that adding 1 gives exactly 12.0 and the comparison after SetPlane can ask
  // for equality.
  s.planes[0].CenterX = 11.0;
  TMultiPlanePropagator prop(s.pupil, s.planes, s.plan);
  const TDoubleImage opd = RandomOpd(s.pupil, 3, 60.0);
  TDoubleImage a, b;
  prop.Simulate(a, 0, opd, false);
  TPlaneGeometry g = s.planes[0];
  g.CenterX += 1;
  prop.SetPlane(0, g);
  EXPECT_EQ(prop.GetPlane(0).CenterX, 12.0);
  prop.Simulate(b, 0, opd, false);
  const double peak = Peak(a);
  // The light of column c moves to column c + 1. The last column is left out because its partner
  // would be column 24, outside the image.
  for (int r = 0; r < 20; ++r)
    for (int c = 0; c + 1 < 24; ++c) EXPECT_NEAR(b[r][c + 1], a[r][c], 1e-12 * peak) << r << " " << c;
}

TEST(Propagator, MirrorAndHalfTurn) {
  AdjointSetup s(0.0, false);
  // The exact middle of the 24 x 20 image. With it, mirroring maps column c to 23 - c and a half
  // turn maps (r, c) to (19 - r, 23 - c), so pixels can be compared directly. With the axis at
  // 11.3 they would fall between pixels.
  s.planes[0].CenterX = 11.5;
  s.planes[0].CenterY = 9.5;
  TMultiPlanePropagator prop(s.pupil, s.planes, s.plan);
  const TDoubleImage opd = RandomOpd(s.pupil, 5, 90.0);
  TDoubleImage plain, mirrored, turned;
  prop.Simulate(plain, 0, opd, false);
  TPlaneGeometry g = s.planes[0];
  g.MirrorX = true;
  prop.SetPlane(0, g);
  prop.Simulate(mirrored, 0, opd, false);
  // The geometry still carries the mirroring from the step before; it is switched off so that the
  // half turn is tested alone.
  g.MirrorX = false;
  g.Rotation = kPi;
  prop.SetPlane(0, g);
  prop.Simulate(turned, 0, opd, false);
  const double peak = Peak(plain);
  double asymmetry = 0;
  for (int r = 0; r < 20; ++r)
    for (int c = 0; c < 24; ++c) {
      EXPECT_NEAR(mirrored[r][c], plain[r][23 - c], 1e-9 * peak);
      EXPECT_NEAR(turned[r][c], plain[19 - r][23 - c], 1e-9 * peak);
      // Guards the two comparisons above: on a symmetric image they would pass even if mirroring
      // and rotation were ignored.
      asymmetry = std::max(asymmetry, std::fabs(plain[r][c] - plain[r][23 - c]));
    }
  EXPECT_GT(asymmetry, 0.05 * peak);  // the OPD really is asymmetric
}

TEST(Propagator, SpectralPlanIsTheMeanOfItsWavelengths) {
  const double d = 60, f = 400, lambda = 550;
  TPlaneGeometryArray planes{Detector(40, 40, 4.0, -0.8), Detector(40, 40, 4.0, 1.0)};
  TPropagationOptions options;
  DefaultPropagationOptions(options);
  options.BandSamples = 3;
  options.BandNm = 80;
  TPropagationPlan plan;
  std::string reason;
  ASSERT_TRUE(BuildPropagationPlan(d, f, lambda, planes, options, plan, reason)) << reason;
  // Three wavelengths times two planes. The steps are ordered by wavelength first and plane
  // second, which is why the loop below reads entry s * 2 + j.
  ASSERT_EQ(plan.FftStepUm.size(), 6u);
  TPupilModel pupil;
  BuildCircularPupil(pupil, d, 0.2, f, lambda, plan.PupilSamples, 4);
  TMultiPlanePropagator spectral(pupil, planes, plan);
  const TDoubleImage opd = RandomOpd(pupil, 9, 70.0);
  // The centres of three equal parts of the 80 nm band from 510 to 590 nm: 550, 576.67 and 523.33
  // nm. The order matters, because index s also selects the FFT step.
  const double waves[3] = {lambda, lambda + 80.0 / 3, lambda - 80.0 / 3};
  TDoubleImage weights(40, 40, 0.0);
  std::mt19937 rng(2);
  std::uniform_real_distribution<double> uni(-1, 1);
  for (double& v : weights.Flat()) v = uni(rng);
  const int p = plan.PupilSamples;
  for (int j = 0; j < 2; ++j) {
    TDoubleImage mean(40, 40, 0.0), monoGradient(p, p, 0.0);
    double monoX = 0, monoY = 0;
    for (int s = 0; s < 3; ++s) {
      TPlaneGeometry g = planes[j];
      // Overrides the wavelength for this plane alone. The pupil keeps 550 nm, so the
      // single-wavelength runs share one pupil and one wavefront in nm.
      g.WavelengthNm = waves[s];
      TPropagationPlan mono = HandPlan(p, plan.FftSize, plan.PixelSubsamples, {plan.FftStepUm[s * 2 + j]}, d);
      TMultiPlanePropagator one(pupil, {g}, mono);
      TDoubleImage img;
      one.Simulate(img, 0, opd, true);
      for (std::size_t i = 0; i < img.Size(); ++i) mean.Data()[i] += img.Data()[i] / 3;
      // The spectral image is the mean of three, so an image at one wavelength enters J with a
      // third of the weight. The three adjoints then add up to the gradient of the mean.
      TDoubleImage third = weights;
      for (double& v : third.Flat()) v /= 3;
      double gx, gy;
      // The gradient image collects all three wavelengths, but the axis derivatives are assigned
      // by the call rather than added to, so they are summed by hand below.
      one.Adjoint(0, third, monoGradient, gx, gy);
      monoX += gx;
      monoY += gy;
    }
    TDoubleImage model, gradient(p, p, 0.0);
    spectral.Simulate(model, j, opd, false);
    const double peak = Peak(mean);
    for (std::size_t i = 0; i < model.Size(); ++i) EXPECT_NEAR(model.Data()[i], mean.Data()[i], 1e-12 * peak);
    double gx, gy;
    spectral.Adjoint(j, weights, gradient, gx, gy);  // needs no Keep
    double scale = 0;
    for (double v : monoGradient.Flat()) scale = std::max(scale, std::fabs(v));
    for (std::size_t i = 0; i < gradient.Size(); ++i)
      EXPECT_NEAR(gradient.Data()[i], monoGradient.Data()[i], 1e-10 * scale);
    // The small absolute term keeps the tolerance above zero when a derivative happens to be
    // almost zero.
    EXPECT_NEAR(gx, monoX, 1e-10 * std::fabs(monoX) + 1e-15);
    EXPECT_NEAR(gy, monoY, 1e-10 * std::fabs(monoY) + 1e-15);
  }
  // Wavelengths share a plane's fields: its planes are taken one by one.
  EXPECT_FALSE(spectral.RunsPlanesTogether());
  std::vector<TDoubleImage> models;
  try {
    // Must throw. If it returns, the line after it records the failure, since the catch block
    // alone would let a missing exception pass.
    spectral.SimulatePlanes(models, {&opd, &opd}, false);
    ADD_FAILURE() << "planes run together with three wavelengths";
  } catch (const EKelvoError& e) {
    EXPECT_STREQ(e.what(), "Propagator: the planes run together only on the CPU with one wavelength");
  }
}

TEST(Propagator, Refusals) {
  AdjointSetup s(0.0, false);
  // Runs the call and compares the whole message, so a refusal for the wrong reason fails too. A
  // call that returns normally is recorded as a failure.
  auto expectMessage = [](auto&& call, const char* text) {
    try {
      call();
      ADD_FAILURE() << "no exception: " << text;
    } catch (const EKelvoError& e) {
      EXPECT_STREQ(e.what(), text);
    }
  };
  TPupilModel other;
  BuildCircularPupil(other, 40, 0.25, 300, 550, 36, 4);
  expectMessage([&] { TMultiPlanePropagator p(other, s.planes, s.plan); },
                "Propagator: pupil grid 36 differs from the plan (32)");
  expectMessage(
      [&] {
        // Two planes against a plan with a single FFT step.
        TMultiPlanePropagator p(s.pupil, {s.planes[0], s.planes[0]}, s.plan);
      },
      "Propagator: plane count differs from the plan");
  TPupilModel broken = s.pupil;
  broken.WavelengthNm = 0;
  expectMessage([&] { TMultiPlanePropagator p(broken, s.planes, s.plan); }, "Propagator: wavelength must be positive");

  TMultiPlanePropagator prop(s.pupil, s.planes, s.plan);
  TDoubleImage opd(32, 32, 0.0), model, gradient(32, 32, 0.0), dj(24, 20, 1.0);
  double gx, gy;
  expectMessage([&] { prop.Adjoint(0, dj, gradient, gx, gy); },
                "Propagator.Adjoint: the plane was not simulated with Keep = True");
  prop.Simulate(model, 0, opd, true);
  prop.Adjoint(0, dj, gradient, gx, gy);
  // The first adjoint used up the kept fields, so a second one without a new forward run is
  // refused just like one that had no forward run at all.
  expectMessage([&] { prop.Adjoint(0, dj, gradient, gx, gy); },
                "Propagator.Adjoint: the plane was not simulated with Keep = True");
  expectMessage([&] { prop.Simulate(model, 0, TDoubleImage(32, 31, 0.0), false); },
                "Propagator: wavefront is not on the pupil grid");
  expectMessage([&] { prop.SetLogAmplitude(TDoubleImage(32, 31, 0.0)); },
                "Propagator: log-amplitude is not on the pupil grid");
  TPlaneGeometry moved = s.planes[0];
  // The plane's distance goes into its defocus and its FFT step, which were settled with the plan,
  // so a moved plane needs a new plan and a new propagator. The same refusal is expected for the
  // pitch below.
  moved.PositionMm += 0.1;
  expectMessage([&] { prop.SetPlane(0, moved); },
                "Propagator: only the axis, rotation and mirroring of a plane may change");
  moved = s.planes[0];
  moved.PitchXUm = 2.9;
  expectMessage([&] { prop.SetPlane(0, moved); },
                "Propagator: only the axis, rotation and mirroring of a plane may change");
  // Wrong-sized derivative or gradient images are refused, never read out of bounds.
  prop.Simulate(model, 0, opd, true);
  // The swapped size 20 x 24 has the same 480 pixels as the plane, so a check of the pixel count
  // alone would let it through. The fields were kept just before, so the missing-fields refusal
  // does not apply.
  EXPECT_THROW(prop.Adjoint(0, TDoubleImage(20, 24, 1.0), gradient, gx, gy), EKelvoError);
  EXPECT_THROW(prop.Simulate(model, 3, opd, false), EKelvoError);
}

TEST(Propagator, ZeroAmplitudeSamplesAreNoPoints) {
  AdjointSetup s(0.0, false);
  TMultiPlanePropagator full(s.pupil, s.planes, s.plan);
  TPupilModel holed = s.pupil;
  int zeroed = 0;
  for (int j = 10; j < 14; ++j)
    if (holed.Mask[5][j]) {
      // The mask stays set and only the amplitude becomes zero, so the count below shows that such
      // samples are dropped because of their amplitude.
      holed.Amplitude[5][j] = 0;
      ++zeroed;
    }
  ASSERT_GT(zeroed, 0);
  TMultiPlanePropagator prop(holed, s.planes, s.plan);
  EXPECT_EQ(full.PointCount(), PupilSampleCount(s.pupil));
  EXPECT_EQ(prop.PointCount(), full.PointCount() - zeroed);
  // Whatever GPU library lies beside the program, the results above are the CPU's.
  EXPECT_TRUE(prop.BackendText() == "CPU" || prop.BackendText().rfind("CPU fallback: ", 0) == 0) << prop.BackendText();
  setenv("RODDIER_MP_GPU", "0", 1);
  // The variable takes effect through this call, so it is read again after both changes. Without
  // the second reading, later tests in the same process would run with the GPU switched off.
  ReadDiffractionGpuSetting();
  TMultiPlanePropagator off(s.pupil, s.planes, s.plan);
  unsetenv("RODDIER_MP_GPU");
  ReadDiffractionGpuSetting();
  EXPECT_EQ(off.BackendText(), "CPU");
  EXPECT_FALSE(off.UsesGpu());
}

// The focal-scale propagation against the generator's paraxial planes, the
// Fresnel one (L = f + z) against its planes at their true distances.

// The propagator's images of the generator's circular pupil and wavefront in
// the given planes, with 8 x 8 pixel integration; empty when the plan fails.
void ModelImages(std::vector<TDoubleImage>& models, const TSynthOptics& optics, const TSynthWavefront& wf,
                 const TPlaneGeometryArray& planes, TPropagationOptions po) {
  // Cleared first, so that a failed plan leaves an empty list; the callers check its size before
  // they index it.
  models.clear();
  po.PixelSubsamples = 8;
  TPropagationPlan plan;
  std::string reason;
  if (!BuildPropagationPlan(optics.ApertureMm, optics.FocalLengthMm, optics.WavelengthNm, planes, po, plan, reason)) {
    ADD_FAILURE() << reason;
    return;
  }
  TPupilModel pupil;
  BuildCircularPupil(pupil, optics.ApertureMm, 0.0, optics.FocalLengthMm, optics.WavelengthNm, plan.PupilSamples, 8);
  TMultiPlanePropagator prop(pupil, planes, plan);
  TIntArray n, m;
  TDoubleVector c;
  // The propagator's wavefront is built from the same terms that the generator receives, so a
  // difference between the images comes from the propagation or the sampling.
  for (const auto& t : wf.Terms) {
    n.push_back(t.N);
    m.push_back(t.M);
    c.push_back(t.ValueNm);
  }
  TDoubleImage opd;
  ZernikeMapOnPupil(opd, pupil, n, m, c);
  models.resize(planes.size());
  for (std::size_t k = 0; k < planes.size(); ++k) prop.Simulate(models[k], static_cast<int>(k), opd, false);
}

TEST(Propagator, AgreesWithTheIndependentGenerator) {
  for (int mode : {0, 1}) {
    SCOPED_TRACE(mode == 0 ? "focal scale" : "Fresnel");
    TSynthOptics optics;  // 200 mm f/5, 550 nm, 3.76 um
    // At f/5 a defocus of 1.5 mm gives a disc 300 um across, about 80 pixels, which leaves a wide
    // margin in the 160-pixel image.
    optics.DefocusMm = 1.5;
    TSynthWavefront wf;
    wf.Terms = {{2, 2, 40.0}, {3, 1, 30.0}, {4, 0, 25.0}};
    TSynthOptions options;
    options.Width = options.Height = 160;
    options.TruthFitOrder = -1;
    // The generator's automatic sampling is near its aliasing limit for this
    // defocus; a finer grid makes it a sharper reference.
    options.Oversampling = 6;
    options.FieldPx = 160;
    const double z[2] = {-optics.DefocusMm, optics.DefocusMm};
    const ESynthPlane sides[2] = {ESynthPlane::Intra, ESynthPlane::Extra};
    options.ExtraAsRecorded = true;
    options.ExactGeometry = mode == 1;

    TPlaneGeometryArray planes{Detector(160, 160, optics.PixelSizeUm, z[0]),
                               Detector(160, 160, optics.PixelSizeUm, z[1])};
    TPropagationOptions po;
    DefaultPropagationOptions(po);
    po.Mode = mode;
    std::vector<TDoubleImage> models;
    ModelImages(models, optics, wf, planes, po);
    ASSERT_EQ(models.size(), 2u);
    for (int k = 0; k < 2; ++k) {
      TDoubleImage reference = GenerateSynthImage(optics, wf, options, sides[k]);
      const TDoubleImage& model = models[static_cast<std::size_t>(k)];
      ASSERT_EQ(reference.Width(), model.Width());
      // Both images are divided by their own sum, so the comparison is about shape; the two fluxes
      // are printed but not tested.
      const double sr = Sum(reference), sm = Sum(model);
      double peak = 0, worst = 0, rms = 0;
      for (std::size_t i = 0; i < model.Size(); ++i) peak = std::max(peak, reference.Data()[i] / sr);
      for (std::size_t i = 0; i < model.Size(); ++i) {
        const double diff = model.Data()[i] / sm - reference.Data()[i] / sr;
        worst = std::max(worst, std::fabs(diff));
        rms += diff * diff;
      }
      rms = std::sqrt(rms / static_cast<double>(model.Size()));
      RecordProperty(k == 0 ? "IntraWorstOfPeak" : "ExtraWorstOfPeak", std::to_string(worst / peak));
      std::printf(
          "generator comparison z = %+.2f mm: flux model %.5f generator %.5f, worst %.4f %% of peak, rms %.4f %%\n",
          z[k], sm, sr, 100 * worst / peak, 100 * rms / peak);
      EXPECT_LT(worst / peak, 0.01) << "plane " << k;
    }
  }
}

// The largest difference of two images of unit sum, as a fraction of the
// reference's peak.
double WorstOfPeak(const TDoubleImage& model, const TDoubleImage& reference) {
  const double sr = Sum(reference), sm = Sum(model);
  double peak = 0, worst = 0;
  for (std::size_t i = 0; i < model.Size(); ++i) peak = std::max(peak, reference.Data()[i] / sr);
  for (std::size_t i = 0; i < model.Size(); ++i)
    worst = std::max(worst, std::fabs(model.Data()[i] / sm - reference.Data()[i] / sr));
  return worst / peak;
}

// A 90 mm f/5 refractor 3.2 mm from focus, the defocus about 29 waves: the
// planes at f - dz and f + dz differ in their defocus in waves by 0.2 waves,
// which the focal scale (both planes at f) leaves out. The generator's planes
// at their true distances, the Fresnel integral of a pupil with the paraxial
// focusing phase, are matched by Fresnel propagation with the paraxial
// defocus and missed by the focal scale; the exact defocus adds the r^4 part
// of the sphere (0.06 waves at the edge here), which that integral has not.
TEST(Propagator, FresnelPlanesAreTheImagesAtTheirOwnDistances) {
  TSynthOptics optics;
  optics.ApertureMm = 90;
  optics.FocalLengthMm = 450;
  optics.PixelSizeUm = 7.52;
  optics.DefocusMm = 3.2;
  TSynthWavefront wf;
  wf.Terms = {{2, 2, 30.0}, {3, -1, 20.0}, {4, 0, 25.0}};
  TSynthOptions options;
  options.Width = options.Height = 112;
  options.TruthFitOrder = -1;
  options.Oversampling = 6;
  options.FieldPx = 112;
  options.ExtraAsRecorded = true;
  options.ExactGeometry = true;
  const double z[2] = {-optics.DefocusMm, optics.DefocusMm};
  const ESynthPlane sides[2] = {ESynthPlane::Intra, ESynthPlane::Extra};
  TDoubleImage reference[2];
  for (int k = 0; k < 2; ++k) reference[k] = GenerateSynthImage(optics, wf, options, sides[k]);
  const TPlaneGeometryArray planes{Detector(112, 112, optics.PixelSizeUm, z[0]),
                                   Detector(112, 112, optics.PixelSizeUm, z[1])};
  struct Model {
    int mode;
    bool exact;
  } models[] = {{1, false}, {1, true}, {0, false}};
  // Indexed by model and plane. The model order is relied on below: 0 is the Fresnel case that
  // must match, while 1 and 2 are the two that must miss.
  double worst[3][2];
  for (int i = 0; i < 3; ++i) {
    TPropagationOptions po;
    DefaultPropagationOptions(po);
    po.Mode = models[i].mode;
    po.ExactDefocus = models[i].exact;
    std::vector<TDoubleImage> images;
    ModelImages(images, optics, wf, planes, po);
    ASSERT_EQ(images.size(), 2u);
    for (int k = 0; k < 2; ++k) {
      const TDoubleImage& model = images[static_cast<std::size_t>(k)];
      ASSERT_EQ(model.Width(), reference[k].Width());
      worst[i][k] = WorstOfPeak(model, reference[k]);
      std::printf("mode %d exact %d z = %+.1f mm: worst %.3f %% of peak\n", models[i].mode, models[i].exact ? 1 : 0,
                  z[k], 100 * worst[i][k]);
    }
  }
  for (int k = 0; k < 2; ++k) {
    EXPECT_LT(worst[0][k], 0.01) << k;
    // The misses are measured against the matching model's own error rather than a fixed limit,
    // which shows that the reference really tells the three models apart.
    EXPECT_GT(worst[1][k], 3 * worst[0][k]) << k;
    EXPECT_GT(worst[2][k], 3 * worst[0][k]) << k;
  }
}

}  // namespace
