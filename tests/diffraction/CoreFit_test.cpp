// The joint fit on planes from the independent generator: recovered
// coefficients against the truth, the start logic, the texts and the failures.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>

#include "diffraction/DiffractionFit.h"
#include "diffraction/DiffractionSolver.h"
#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"
#include "synth/SynthStar.h"
#include "tests/support/TestHelpers.h"
#include "tests/support/TestRun.h"

namespace {

// Also puts the fit's process-wide hooks back after each test.
class DecimalPoint : public TDecimalPointTest {
 protected:
  TTestRun Run;  // the stop and the step texts of the test's calculations
  void TearDown() override {
    // The listeners capture locals of the test body, which are gone by now, and a stop request
    // left standing would reach the next calculation.
    Run.Control.SetStepListener(nullptr);
    Run.Control.Reset();
    TDecimalPointTest::TearDown();
  }
};

// 200 mm f/5, 25 % obstruction, 550 nm, 3.76 um pixels binned 2 x 2 (which
// keeps the test's FFTs small: the disc at 3 mm is 80 pixels across).
TSynthOptics Optics() {
  TSynthOptics o;
  o.Obstruction = 0.25;
  o.Binning = 2;
  return o;
}

// Order, azimuthal index and nanometres. The terms run from order 2 to 8, so a fit at order 8 can
// represent them, and piston and tilt, which the fit holds at 0, are absent.
TSynthWavefront MixedAberrations() {
  TSynthWavefront wf;
  wf.Terms = {{2, -2, 18.0}, {2, 2, -25.0}, {3, -1, 15.0}, {3, 1, -22.0}, {2, 0, 12.0},  {3, -3, 10.0}, {3, 3, -14.0},
              {4, 0, 30.0},  {4, 2, -12.0}, {4, -2, 11.0}, {5, 1, 10.0},  {6, 0, -16.0}, {4, 4, 13.0},  {8, 0, 10.0}};
  return wf;
}

// PeakAdu also sets the brightness: 0 scales the star's peak to 5000 ADU. ReadNoiseE has no effect
// then, because both kinds of noise are added in the same branch.
struct NoiseSpec {
  double PeakAdu = 0.0;  // 0: noiseless
  double ReadNoiseE = 0.0;
};

// One measured plane per position, from the generator, with a sky of 100 ADU.
TMeasurementPlaneArray SyntheticPlanes(const TSynthWavefront& wf, const std::vector<double>& positions,
                                       const NoiseSpec& noise, int size = 0) {
  TMeasurementPlaneArray planes;
  const TSynthOptics base = Optics();
  // One generator with a fixed seed serves the planes in turn: runs repeat, yet each plane gets
  // its own noise.
  std::mt19937_64 rng(42);
  for (std::size_t i = 0; i < positions.size(); ++i) {
    TSynthOptics optics = base;
    const double z = positions[i];
    // The generator takes the distance without its sign; the sign chooses the Intra or Extra image
    // below and stays in the plane's position.
    optics.DefocusMm = std::fabs(z);
    TSynthOptions so;
    // The frame has to hold the disc. At f/5, 3 mm of defocus gives 600 um, or 80 pixels of 7.52
    // um, inside 92; 1.5 mm gives 40 inside 52.
    const int side = size > 0 ? size : (std::fabs(z) > 2 ? 92 : 52);
    so.Width = so.Height = side;
    so.TruthFitOrder = -1;
    so.ExtraAsRecorded = true;
    TDoubleImage img = GenerateSynthImage(optics, wf, so, z < 0 ? ESynthPlane::Intra : ESynthPlane::Extra);
    double peak = 0;
    for (double v : img.Flat()) peak = std::max(peak, v);
    const double scale = (noise.PeakAdu > 0 ? noise.PeakAdu : 5000.0) / peak;
    std::normal_distribution<double> gauss(0.0, 1.0);
    for (double& v : img.Flat()) {
      // The sky is added before the noise is drawn, so it carries photon noise too: a peak of 3000
      // ADU is drawn with a mean of 3100.
      double level = v * scale + 100.0;
      if (noise.PeakAdu > 0) {
        std::poisson_distribution<long> poisson(std::max(level, 0.0));
        // The count is used directly as ADU, which holds only for the gain of 1 that the plane is
        // given below. The read noise in electrons is added on the same footing.
        level = static_cast<double>(poisson(rng)) + noise.ReadNoiseE * gauss(rng);
      }
      v = level;
    }
    TMeasurementPlane p;
    InitMeasurementPlane(p, (z < 0 ? "intra " : "extra ") + FormatFloatC("0.0", std::fabs(z)));
    p.Enabled = true;
    SetPlanePosition(p, z, TPlanePositionSource::ppsExplicit, 0.0);
    p.Image = img;
    p.PitchXUm = p.PitchYUm = optics.PixelSizeUm * optics.Binning;
    // NaN stands for a centre that was not entered. The refit test overwrites it with numbers.
    p.CenterX = p.CenterY = std::numeric_limits<double>::quiet_NaN();
    p.Gain = 1.0;
    p.ReadNoise = noise.ReadNoiseE;
    p.Weight = 1.0;
    planes.push_back(p);
  }
  return planes;
}

// Built from the same Optics() as the planes, so that the fit's model and the images describe one
// telescope.
TPupilModel Pupil() {
  TPupilModel pupil;
  const TSynthOptics o = Optics();
  BuildCircularPupil(pupil, o.ApertureMm, o.Obstruction, o.FocalLengthMm, o.WavelengthNm, 64, 4);
  return pupil;
}

TDiffractionOptions FitOptions() {
  TDiffractionOptions o;
  DefaultDiffractionOptions(o);
  // The generator's planes are its paraxial images, both at the focal scale:
  // the model of the same geometry.
  o.Propagation = 0;
  o.Start = TDiffractionInitialization::dinGiven;  // from zero at the full order
  // Suits the noiseless planes; the test with noise replaces this and EstimateGain.
  o.Variance = TDiffractionVarianceModel::dvmUniform;
  o.EstimateGain = false;
  // Gives a result map of 2 * 60 + 5 = 125 pixels; Truth() works the radius back out of that
  // width.
  o.OutputRadiusPx = 60;
  // The smallest grid the planning accepts for these planes, 2 x 2 pixel
  // integration and a modest iteration cap keep the test to seconds.
  o.GridSize = 576;
  o.MinPad = 2;
  o.PixelSubsamples = 2;
  o.MaxIterations = 60;
  return o;
}

// The truth on the result's own mask, by the generator's independent fit.
std::map<std::pair<int, int>, double> Truth(const TSynthWavefront& wf, const TWavefrontResult& r, int order) {
  TSynthWavefrontModel model(wf, Optics().Obstruction);
  const double c = (r.Mask.Width() - 1) * 0.5;
  // Undoes the margin of the result map: a width of 125 gives the centre 62 and the radius 60. A
  // different margin in the map would shift the truth and not just the fit.
  const double radius = (r.Mask.Width() - 5) * 0.5;
  std::map<std::pair<int, int>, double> t;
  // Fitted on the very mask of the result, because Zernike terms are not orthogonal on a sampled,
  // obstructed disc and their coefficients depend on the pixels used.
  for (const TSynthZernikeTerm& z : model.FitOnMask(r.Mask, c, c, radius, order)) t[{z.N, z.M}] = z.ValueNm;
  return t;
}

// The ASSERT inside ends only this function; the calling test goes on with its own checks.
void CompareWithTruth(const TSynthWavefront& wf, const TWavefrontResult& r, double tolerance, const char* label) {
  const auto truth = Truth(wf, r, 8);
  int compared = 0;
  std::printf("%s: n  m   truth nm   fit nm   diff\n", label);
  for (const TZernikeCoefficient& z : r.Coefficients) {
    // Piston and tilt are fixed at 0 in the fit and have nothing to compare.
    if (z.N < 2 || z.N > 8) continue;
    auto it = truth.find({z.N, z.M});
    ASSERT_NE(it, truth.end()) << z.N << "," << z.M;
    std::printf("%s: %d %+d %9.3f %9.3f %+7.3f\n", label, z.N, z.M, it->second, z.ValueNm, z.ValueNm - it->second);
    EXPECT_NEAR(z.ValueNm, it->second, tolerance) << "Z(" << z.N << "," << z.M << ")";
    ++compared;
  }
  // Orders 2 to 8 have 3 + 4 + ... + 9 = 42 modes. Without this count, a result with missing modes
  // would pass.
  EXPECT_EQ(compared, 42);
}

TEST_F(DecimalPoint, CoreFitRecoversMixedAberrationsNoiseless) {
  const TSynthWavefront wf = MixedAberrations();
  const TMeasurementPlaneArray planes = SyntheticPlanes(wf, {-3.0, -1.5, 1.5, 3.0}, {});
  TWavefrontResult result;
  TDiffractionDiagnostics d;
  const auto t0 = std::chrono::steady_clock::now();
  CoreFit(result, planes, Pupil(), FitOptions(), d);
  std::printf("core fit: %.1f s, %d evaluations, stop: %s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), d.Evaluations,
              d.StopReason.c_str());
  // The start is zero in every mode, so agreement within 1 nm has to come from the fit itself.
  CompareWithTruth(wf, result, 1.0, "noiseless");
  EXPECT_EQ(d.StartMethod, "given wavefront");
  EXPECT_EQ(d.PlaneCount, 4);
  EXPECT_EQ(d.OptimisedModes, 42);
  ASSERT_EQ(d.Planes.size(), 4u);
  EXPECT_EQ(result.Mask.Width(), 125);
  EXPECT_LT(d.CriterionFinal, d.CriterionStart);
  EXPECT_EQ(d.Conventions,
            "piston and tilt fixed at 0; calibrated positions; common wavelength 550 nm; pupil D 200 mm, obstruction "
            "0.25; propagation focal scale (L = f, as DM); criterion weighted least squares; variance uniform "
            "(unweighted); shifts fitted per plane");
  EXPECT_FALSE(d.GridText.empty());
  // The start was given, so no multi-start ran that could have left minima.
  EXPECT_TRUE(d.MultiStartMinima.empty());
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(d.Planes[i].PlaneIndex, i);
    EXPECT_EQ(d.Planes[i].Name, planes[i].Name);
    // The positions are listed with the two negative ones first, hence kind 1 for planes 0 and 1
    // and kind 3 for the others.
    EXPECT_EQ(d.Planes[i].Kind, i < 2 ? 1 : 3);
    EXPECT_GT(d.Planes[i].Alpha, 0.0);
    EXPECT_TRUE(std::isnan(d.Planes[i].BlurSigma1Px));
  }
}

TEST_F(DecimalPoint, CoreFitWithPhotonAndReadNoise) {
  const TSynthWavefront wf = MixedAberrations();
  const TMeasurementPlaneArray planes = SyntheticPlanes(wf, {-3.0, -1.5, 1.5, 3.0}, {3000.0, 5.0});
  TDiffractionOptions o = FitOptions();
  // Weights the pixels by the gain and read noise stored in the planes, which are the values the
  // noise was drawn with.
  o.Variance = TDiffractionVarianceModel::dvmGainReadNoise;
  o.EstimateGain = true;
  TWavefrontResult result;
  TDiffractionDiagnostics d;
  CoreFit(result, planes, Pupil(), o, d);
  // Three times the noiseless tolerance, for noise at a peak of 3000 ADU.
  CompareWithTruth(wf, result, 3.0, "noisy");
  EXPECT_EQ(d.NoiseFromResiduals.Source, "fit residuals");
  // Photon noise at gain 1: the variance grows by about 1 ADU^2 per ADU of level.
  if (d.NoiseFromResiduals.Valid) {
    EXPECT_NEAR(d.NoiseFromResiduals.B, 1.0, 0.3);
  }
  // Noise-limited residuals; the coarse test grid leaves some model error on the
  // large discs (chi^2/nu about 1.3 there).
  for (const TPlaneDiagnostics& p : d.Planes) {
    EXPECT_GT(p.ChiSquarePerDof, 0.8) << p.Name;
    EXPECT_LT(p.ChiSquarePerDof, 1.5) << p.Name;
  }
}

TEST(ZernikeModeList, OrdersAndCounts) {
  TIntArray n, m;
  EXPECT_EQ(ZernikeModeList(4, n, m), 12);
  const TIntArray en{2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 4}, em{-2, 0, 2, -3, -1, 1, 3, -4, -2, 0, 2, 4};
  EXPECT_EQ(n, en);
  EXPECT_EQ(m, em);
  // Order N gives (N + 1)(N + 2) / 2 - 3 modes, the 3 being piston and the two tilts: 45 - 3 = 42
  // for order 8 and 231 - 3 = 228 for order 20. Orders 0 and 1 leave an empty list.
  const int cases[][2] = {{1, 0}, {0, 0}, {2, 3}, {8, 42}, {20, 228}};
  for (const auto& c : cases) EXPECT_EQ(ZernikeModeList(c[0], n, m), c[1]) << c[0];
}

// Two planes at +-1.5 mm, small enough for the start and failure paths.
struct SmallTask {
  TMeasurementPlaneArray Planes;
  TDiffractionOptions Options;
  SmallTask() {
    TSynthWavefront wf;
    wf.Terms = {{2, 2, 20.0}, {4, 0, 15.0}};
    Planes = SyntheticPlanes(wf, {-1.5, 1.5}, {}, 52);
    Options = FitOptions();
    Options.Order = 4;
    // Enough for tests of the start and of failures, not for a converged fit; the refit test
    // raises it to 60.
    Options.MaxIterations = 3;
    Options.GridSize = 0;
    // Asks for no output map, so the result's coefficients stay empty and these tests read the
    // diagnostics instead.
    Options.OutputRadiusPx = -1;
  }
};

TEST_F(DecimalPoint, SolverOrderChangesKeepTheFittedModes) {
  SmallTask t;
  TWavefrontResult r;
  TDiffractionDiagnostics d;
  CoreFit(r, t.Planes, Pupil(), t.Options, d);  // builds a plan that the solver below reuses
  TSolver s;
  TPlaneGeometryArray g;
  for (const TMeasurementPlane& p : t.Planes) {
    TPlaneGeometry pg;
    PlaneGeometryFromPlane(pg, p);
    // The middle of a 52 pixel frame, (52 - 1) / 2. The planes carry NaN centres, so the geometry
    // needs a number here.
    pg.CenterX = pg.CenterY = 25.5;
    g.push_back(pg);
  }
  TPropagationOptions po;
  DefaultPropagationOptions(po);
  TPropagationPlan plan;
  std::string reason;
  const TPupilModel pupil = Pupil();
  ASSERT_TRUE(BuildPropagationPlan(PupilGridWidth(pupil), 1000, 550, g, po, plan, reason)) << reason;
  // Uses the sample count the plan has chosen, so it has to follow BuildPropagationPlan; the
  // propagator then takes the pupil and the plan together.
  BuildPupilGrid(s.Pupil, pupil, plan.PupilSamples, 1);
  s.Propagator = std::make_unique<TMultiPlanePropagator>(s.Pupil, g, plan);
  DefaultObjectiveOptions(s.ObjectiveOptions);
  for (const TMeasurementPlane& p : t.Planes) {
    TPreparedPlane pp;
    pp.Data = p.Image;
    // Every pixel is valid with variance 1, so ValidCount is the full 52 * 52 = 2704 and must
    // change along with this mask.
    pp.Valid.Assign(p.Image.Width(), p.Image.Height(), 1);
    pp.Variance.Assign(p.Image.Width(), p.Image.Height(), 1.0);
    pp.ValidCount = p.Image.Width() * p.Image.Height();
    pp.Weight = 1;
    s.Planes.push_back(pp);
  }
  s.SetOrder(4);
  ASSERT_EQ(s.Coefficients.size(), 12u);
  for (int k = 0; k < 12; ++k) s.Coefficients[k] = k + 1.0;
  // Order 6 has 28 - 3 = 25 modes. The list is sorted by order, so the first 12 keep their places
  // and the 13 new ones start at 0.
  s.SetOrder(6);
  ASSERT_EQ(s.Coefficients.size(), 25u);
  for (int k = 0; k < 12; ++k) EXPECT_EQ(s.Coefficients[k], k + 1.0);
  for (int k = 12; k < 25; ++k) EXPECT_EQ(s.Coefficients[k], 0.0);
  // Going back drops the tail only; the values of the lower orders survive the round trip.
  s.SetOrder(4);
  ASSERT_EQ(s.Coefficients.size(), 12u);
  for (int k = 0; k < 12; ++k) EXPECT_EQ(s.Coefficients[k], k + 1.0);
  // Optimize at the order already set keeps the objective.
  const TMultiPlaneObjective* before = s.Objective.get();
  std::string stop;
  const int evaluations = s.Evaluations;
  s.Optimize(4, 2, 0, stop);  // 0 rounds runs one
  EXPECT_EQ(s.Objective.get(), before);
  EXPECT_GT(s.Evaluations, evaluations);
  EXPECT_EQ(s.PositionVariableCount(), 0);
  s.FitPositions = true;
  // A sigma of 0 leaves a position fixed, so switching FitPositions on adds no variable.
  s.PositionSigmas = {0.0, 0.0};
  EXPECT_EQ(s.PositionVariableCount(), 0);
}

// Planes whose entered centres miss the star (at the image centre) by known
// sub-pixel amounts: the fit finds the misses as its shifts, and a refit given
// that fit's wavefront and shifts starts where the fit stopped, while one
// given the wavefront alone (or shifts of another plane count) starts at the
// entered centres again.
TEST_F(DecimalPoint, RefitStartsAtTheShiftsThePreviousFitEndedWith) {
  SmallTask t;
  const double miss[2][2] = {{0.6, -0.4}, {-0.5, 0.3}};
  for (int i = 0; i < 2; ++i) {
    // An entered centre too far right by 0.6 makes the star appear at -0.6 from it: 25.5 becomes
    // 26.1 and the expected shift is -0.6.
    t.Planes[i].CenterX = (t.Planes[i].Image.Width() - 1) / 2.0 + miss[i][0];
    t.Planes[i].CenterY = (t.Planes[i].Image.Height() - 1) / 2.0 + miss[i][1];
  }
  // The shifts are checked to 0.05 pixels, which needs far more steps than the 3 of SmallTask.
  t.Options.MaxIterations = 60;
  TWavefrontResult r;
  TDiffractionDiagnostics first;
  CoreFit(r, t.Planes, Pupil(), t.Options, first);
  ASSERT_EQ(first.Planes.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_NEAR(first.Planes[i].ShiftXPx, -miss[i][0], 0.05) << i;
    EXPECT_NEAR(first.Planes[i].ShiftYPx, -miss[i][1], 0.05) << i;
  }
  const TDoubleVector shifts = FittedShifts(first);
  // Two values per plane, X then Y, in plane order: index 0 is X of plane 0 and index 3 is Y of
  // plane 1.
  ASSERT_EQ(shifts.size(), 4u);
  EXPECT_EQ(shifts[0], first.Planes[0].ShiftXPx);
  EXPECT_EQ(shifts[3], first.Planes[1].ShiftYPx);

  auto refit = [&](const TDoubleVector& startShifts) {
    TDiffractionOptions o = t.Options;
    o.Start = TDiffractionInitialization::dinGiven;
    o.StartCoefficients = first.CoefficientsNm;
    o.StartShifts = startShifts;
    o.MaxIterations = 0;  // the start itself is the result
    TWavefrontResult rr;
    TDiffractionDiagnostics d;
    CoreFit(rr, t.Planes, Pupil(), o, d);
    return d;
  };
  const TDiffractionDiagnostics warm = refit(shifts);
  EXPECT_NEAR(warm.CriterionStart, first.CriterionFinal, 1e-9 * first.CriterionFinal);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(warm.Planes[i].ShiftXPx, first.Planes[i].ShiftXPx) << i;
    EXPECT_EQ(warm.Planes[i].ShiftYPx, first.Planes[i].ShiftYPx) << i;
  }
  const TDiffractionDiagnostics cold = refit({});
  // The wavefront is the same as in the warm start, so the higher criterion comes from the lost
  // shifts alone.
  EXPECT_GT(cold.CriterionStart, 10 * warm.CriterionStart);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(cold.Planes[i].ShiftXPx, 0.0) << i;
  // Two values where two planes need four. They are dropped as a whole and not applied to the
  // first plane, so the criterion equals the cold one exactly.
  const TDiffractionDiagnostics otherCount = refit({-0.6, 0.4});
  EXPECT_EQ(otherCount.CriterionStart, cold.CriterionStart);
}

TEST_F(DecimalPoint, SorStartPairChoiceAndTexts) {
  const TPupilModel pupil = Pupil();
  auto plane = [](const std::string& name, double z, double pitch) {
    TMeasurementPlane p;
    InitMeasurementPlane(p, name);
    SetPlanePosition(p, z, TPlanePositionSource::ppsExplicit, 0.0);
    p.PitchXUm = p.PitchYUm = pitch;
    // A blank image is enough, as the choice of the pair is tested here through position and
    // pitch.
    p.Image.Assign(8, 8, 0.0);
    return p;
  };
  TIntArray n, m;
  ZernikeModeList(4, n, m);
  TDoubleVector c;
  std::string text;
  TMeasurementPlaneArray intraOnly{plane("a", -2, 3.76), plane("b", -3, 3.76)};
  TSorPairSolve none;
  // `none` holds no solver, yet the text speaks of the pair: the pair is chosen and judged before
  // the solver is needed.
  EXPECT_FALSE(SorStartFromPair(intraOnly, {0, 1}, pupil, 4, n, m, none, c, text));
  EXPECT_EQ(text, "no INTRA/EXTRA pair for the SOR start");
  // A failed start still leaves a full vector of zeros, one for each of the 12 modes.
  EXPECT_EQ(c, TDoubleVector(12, 0.0));
  // Positions of -2 and +2 would match perfectly; the different pixel pitches alone rule the pair
  // out.
  TMeasurementPlaneArray pitches{plane("a", -2, 3.76), plane("b", 2, 4.0)};
  EXPECT_FALSE(SorStartFromPair(pitches, {0, 1}, pupil, 4, n, m, none, c, text));
  EXPECT_EQ(text, "no INTRA/EXTRA pair for the SOR start");
  TMeasurementPlaneArray skew{plane("a", -1, 3.76), plane("b", 3, 3.76)};
  EXPECT_FALSE(SorStartFromPair(skew, {0, 1}, pupil, 4, n, m, none, c, text));
  EXPECT_EQ(text, "SOR start: best INTRA/EXTRA pair too asymmetric (1.00 > 0.50)");
  // Without a pair solver the start fails with a reason.
  TMeasurementPlaneArray pair{plane("i2", -2, 3.76), plane("e3", 3, 3.76), plane("i3", -3, 3.76)};
  EXPECT_FALSE(SorStartFromPair(pair, {0, 1, 2}, pupil, 10, n, m, none, c, text));
  EXPECT_EQ(text, "SOR start failed: the multi-frame analysis is not available");
  // A solver: the most symmetric pair (-3 / +3), the order clamped to 8,
  // and only the modes of the list taken over.
  std::string seenIntra, seenExtra;
  int seenOrder = 0;
  const TSorPairSolve seen = [&](const TMeasurementPlane& i, const TMeasurementPlane& e, const TInstrumentParams& inst,
                                 double obstruction, int order, TWavefrontResult& w) {
    seenIntra = i.Name;
    seenExtra = e.Name;
    seenOrder = order;
    EXPECT_EQ(inst.ApertureMm, 200.0);
    EXPECT_EQ(obstruction, 0.25);
    // The last term, (9, 1), is not in the order 4 list and must vanish without disturbing the
    // others.
    w.Coefficients = {{2, 2, "", 12.5, true}, {4, 0, "", -7.0, true}, {9, 1, "", 3.0, true}};
    return true;
  };
  ASSERT_TRUE(SorStartFromPair(pair, {0, 1, 2}, pupil, 10, n, m, seen, c, text));
  EXPECT_EQ(seenIntra, "i3");
  EXPECT_EQ(seenExtra, "e3");
  EXPECT_EQ(seenOrder, 8);
  EXPECT_EQ(text, "SOR start from the pair i3 / e3 (z -3.000 / +3.000 mm, asymmetry 0.00, order 8)");
  TDoubleVector expected(12, 0.0);
  // Places in the order 4 list: (2, 2) is the third mode, index 2; (4, 0) comes after 3 + 4 modes
  // and two of its own order, index 9.
  expected[2] = 12.5;
  expected[9] = -7.0;
  EXPECT_EQ(c, expected);
  // A solver that runs and returns false gets its own text, distinct from having no solver.
  const TSorPairSolve rejecting = [](const TMeasurementPlane&, const TMeasurementPlane&, const TInstrumentParams&,
                                     double, int, TWavefrontResult&) { return false; };
  EXPECT_FALSE(SorStartFromPair(pair, {0, 1, 2}, pupil, 1, n, m, rejecting, c, text));
  EXPECT_EQ(text, "SOR start: pair rejected");
}

TEST_F(DecimalPoint, FailedPairStartFallsBackToTheMultiStart) {
  SmallTask t;
  // CoreFit is given no pair solver here, so the automatic start has to fail on the pair and go on
  // to the multi-start.
  t.Options.Start = TDiffractionInitialization::dinAuto;
  t.Options.MaxIterations = 2;
  std::vector<std::string> progress;
  Run.Control.SetStepListener([&](const std::string& s) { progress.push_back(s); });
  TWavefrontResult r;
  TDiffractionDiagnostics d;
  CoreFit(r, t.Planes, Pupil(), t.Options, d);
  EXPECT_EQ(d.StartMethod.rfind("low-order multi-start (9 starts, order 4, amplitude 69 nm), best: ", 0), 0u)
      << d.StartMethod;
  int starts = 0;
  for (const std::string& p : progress)
    if (p.rfind("multi-start ", 0) == 0) ++starts;
  EXPECT_EQ(starts, 9);
  // The first and the last step show the order: the pair is tried before the multi-start, and the
  // optimisation comes after both.
  EXPECT_EQ(progress.front(), "SOR start from an INTRA/EXTRA pair ...");
  EXPECT_EQ(progress.back(), "optimisation, radial order 4 of 4 ...");
  EXPECT_NE(d.MultiStartMinima.find("zero: J "), std::string::npos);
  EXPECT_NE(d.MultiStartMinima.find("; -69 nm Z(4,0): J "), std::string::npos);
  EXPECT_TRUE(r.Coefficients.empty());  // no output map asked for
  EXPECT_TRUE(std::isfinite(d.CriterionFinal));

  // With the pair start asked for by name there is no fallback: the same failure is raised as an
  // error.
  t.Options.Start = TDiffractionInitialization::dinSORPair;
  try {
    CoreFit(r, t.Planes, Pupil(), t.Options, d);
    ADD_FAILURE() << "no error";
  } catch (const EKelvoError& e) {
    EXPECT_STREQ(e.what(), "Multi-plane reconstruction: SOR start failed: the multi-frame analysis is not available");
  }
}

TEST_F(DecimalPoint, CancelledFitRaisesAndNoPlaneSetIsRefused) {
  SmallTask t;
  // Stops at the first optimisation step, so the cancellation falls inside a running fit and not
  // before it.
  Run.Control.SetStepListener([this](const std::string& s) {
    if (s.rfind("optimisation", 0) == 0) Run.Control.RequestStop();
  });
  TWavefrontResult r;
  TDiffractionDiagnostics d;
  EXPECT_THROW(CoreFit(r, t.Planes, Pupil(), t.Options, d), EDiffractionCancelled);
  // The cancelled fit must not leave a partial result behind.
  EXPECT_TRUE(r.Coefficients.empty());
  EXPECT_TRUE(r.RawMap.Empty());
  // Without this the stop request would still stand, and the next call could end because of it and
  // not because no plane is enabled.
  Run.Control.Reset();
  Run.Control.SetStepListener(nullptr);
  for (TMeasurementPlane& p : t.Planes) p.Enabled = false;
  try {
    CoreFit(r, t.Planes, Pupil(), t.Options, d);
    ADD_FAILURE() << "no error";
  } catch (const EKelvoError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Multi-plane reconstruction: ", 0), 0u) << e.what();
  }
}

}  // namespace
