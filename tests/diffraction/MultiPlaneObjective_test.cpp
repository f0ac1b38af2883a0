// The multi-plane objective: its gradient against central finite differences
// for every variable group and both pixel criteria, and its bookkeeping.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>

#include "diffraction/DiffractionMultiPlane.h"
#include "imaging/KelvoErrors.h"

namespace {

TPlaneGeometry Detector(int w, int h, double pitch, double z, double cx, double cy) {
  TPlaneGeometry g;
  g.Width = w;
  g.Height = h;
  g.PitchXUm = g.PitchYUm = pitch;
  g.CenterX = cx;
  g.CenterY = cy;
  g.PositionMm = z;
  return g;
}

// A smooth bright disc with a soft edge on a background, from a formula (not
// from the propagator), with mild noise: a target that no wavefront fits exactly.
TPreparedPlane TargetPlane(int w, int h, double cx, double cy, double radius, double weight, unsigned seed) {
  TPreparedPlane p;
  p.Data.Assign(w, h, 0.0);
  p.Valid.Assign(w, h, 1);
  p.Variance.Assign(w, h, 0.0);
  std::mt19937 rng(seed);
  std::normal_distribution<double> gauss(0.0, 1.0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double r = std::hypot(x - cx, y - cy);
      // The edge is a logistic step: at r = radius the divisor is 2 and the level 400, before the
      // ripple. The ripple of 10 % along x breaks the circular symmetry.
      const double level = 800.0 / (1.0 + std::exp((r - radius) / 1.2)) * (1.0 + 0.1 * std::cos(0.7 * x));
      p.Data[y][x] = 100.0 + level + 5.0 * gauss(rng);
      p.Variance[y][x] = 25.0 + level;
    }
  // Pixels (x = 2, y = 1) and (w - 3, h - 2) are masked. Both lie off the border and are not
  // neighbours, which the pair count in ModelImageAndResidualSamples relies on; ValidCount has to
  // follow the mask.
  p.Valid[1][2] = 0;
  p.Valid[h - 2][w - 3] = 0;
  p.ValidCount = w * h - 2;
  p.Background = 100.0;
  p.Weight = weight;
  p.Gain = 1.0;
  p.ReadVariance = 25.0;
  return p;
}

// An objective made here works through prop, which the shift test moves behind its back, so a
// Problem has to outlive its objectives.
struct Problem {
  TPupilModel pupil;
  TPlaneGeometryArray geometries;
  TPropagationPlan plan;
  TPreparedPlaneArray planes;
  std::unique_ptr<TMultiPlanePropagator> prop;
  // Read in pairs by index: (2, -2), (2, 0), (2, 2), (3, -1), (3, 1), (4, 0). kCoefficients has
  // one entry for each pair, in this order.
  TIntArray n{2, 2, 2, 3, 3, 4}, m{-2, 0, 2, -1, 1, 0};

  // Propagation 1 places each plane at its own distance f + z (with the
  // exact defocus when asked).
  explicit Problem(int pupilSamples = 0, int propagation = 0, bool exactDefocus = false) {
    // The planes lie on opposite sides of focus, and the TargetPlane calls below repeat their
    // centres; change both together.
    geometries = {Detector(26, 24, 3.0, -0.4, 12.4, 11.7), Detector(26, 24, 3.0, 0.5, 12.8, 11.2)};
    TPropagationOptions po;
    DefaultPropagationOptions(po);
    po.Mode = propagation;
    po.ExactDefocus = exactDefocus;
    if (pupilSamples > 0) po.PupilSamples = pupilSamples;
    po.PixelSubsamples = 2;
    std::string reason;
    // The plan comes first because it settles PupilSamples, which the pupil is built with, and the
    // propagator needs both. A failure throws, as gtest's ASSERT macros cannot be used in a
    // constructor.
    if (!BuildPropagationPlan(40.0, 300.0, 550.0, geometries, po, plan, reason)) throw EKelvoError(reason);
    BuildCircularPupil(pupil, 40.0, 0.25, 300.0, 550.0, plan.PupilSamples, 4);
    planes = {TargetPlane(26, 24, 12.4, 11.7, 8.0, 0.8, 3), TargetPlane(26, 24, 12.8, 11.2, 10.0, 1.3, 4)};
    prop = std::make_unique<TMultiPlanePropagator>(pupil, geometries, plan);
  }
  std::unique_ptr<TMultiPlaneObjective> Objective(int criterion, bool fitBackground) {
    TObjectiveOptions o;
    DefaultObjectiveOptions(o);
    o.Criterion = criterion;
    o.FitBackground = fitBackground;
    return std::make_unique<TMultiPlaneObjective>(*prop, pupil, planes, n, m, o);
  }
};

const TDoubleVector kCoefficients{25.0, -30.0, 18.0, 22.0, -15.0, 12.0};

double Value(TMultiPlaneObjective& obj, const TDoubleVector& c) {
  TPlaneFitArray fits;
  return obj.Value(c, fits);
}

// Central difference of J along one variable that F sets (F(+h), F(-h), F(0)).
template <class Set>
double CentralDifference(TMultiPlaneObjective& obj, const TDoubleVector& c, double h, Set set) {
  set(h);
  // set receives an offset from the base value, not a step from the last one, so it has to rebuild
  // its argument from the base. The final set(0.0) leaves obj as it was found.
  const double plus = Value(obj, c);
  set(-h);
  const double minus = Value(obj, c);
  set(0.0);
  // The error of the formula falls with h squared while rounding grows with 1 / h, so callers
  // choose h to suit the size of their variable: 1e-5 for log-amplitudes near 0.03, 0.01 for
  // positions near 3.
  return (plus - minus) / (2.0 * h);
}

// With scale = 1000 and numeric = 10 the tolerance is 0.2 + 0.001 = 0.201. Groups other than modes
// and positions pass |num| + 1e-3 * scale instead, which gives 2e-4 * 11 + 0.001 = 0.0032, so that
// the check follows their own size.
void ExpectGradient(double analytic, double numeric, double scale, const std::string& what) {
  EXPECT_NEAR(analytic, numeric, 2e-4 * scale + 1e-4 * std::fabs(numeric)) << what;
}

struct CriterionCase {
  int criterion;
  bool fitBackground;
  int propagation = 0;
  bool exactDefocus = false;
};

class ObjectiveGradient : public ::testing::TestWithParam<CriterionCase> {};

// The extra groups are switched on together, so each slope is checked with the others at non-zero
// values, where cross terms between groups would show.
TEST_P(ObjectiveGradient, EveryGroupAgainstFiniteDifferences) {
  const CriterionCase cc = GetParam();
  Problem pr(0, cc.propagation, cc.exactDefocus);
  auto obj = pr.Objective(cc.criterion, cc.fitBackground);
  const int planes = 2;
  // The lengths carry the layout: one position per plane, three blur values per plane, one
  // log-amplitude per (an, am) pair and two coma slope values.
  TDoubleVector positions{3.0, -4.0};
  TDoubleVector blur{0.3, 0.25, 0.05, 0.4, 0.2, -0.03};
  TIntArray an{1, 1, 2}, am{-1, 1, 0};
  TDoubleVector amp{0.02, -0.03, 0.05};
  TDoubleVector coma{6.0, -4.0};
  obj->SetPositionCorrections(positions);
  obj->SetBlur(blur);
  obj->SetLogAmplitude(an, am, amp);
  obj->SetComaSlope(coma);

  TDoubleVector modeGradient, shiftGradient;
  TPlaneFitArray fits;
  const double j = obj->ValueAndGradient(kCoefficients, modeGradient, shiftGradient, fits);
  ASSERT_TRUE(std::isfinite(j));
  ASSERT_EQ(fits.size(), 2u);
  EXPECT_NEAR(j, fits[0].WeightedChiSquare + fits[1].WeightedChiSquare, 1e-9 * j);
  // Copies, so the Value calls below cannot alter the analytic numbers under comparison.
  const TDoubleVector posGrad = obj->PositionGradient(), blurGrad = obj->BlurGradient(),
                      ampGrad = obj->AmplitudeGradient(), comaGrad = obj->ComaSlopeGradient();
  ASSERT_EQ(modeGradient.size(), kCoefficients.size());
  ASSERT_EQ(shiftGradient.size(), 4u);
  ASSERT_EQ(posGrad.size(), 2u);
  ASSERT_EQ(blurGrad.size(), 6u);
  ASSERT_EQ(ampGrad.size(), 3u);
  ASSERT_EQ(comaGrad.size(), 2u);
  double scale = 0;
  for (double v : modeGradient) scale = std::max(scale, std::fabs(v));
  ASSERT_GT(scale, 0.0);

  for (std::size_t k = 0; k < kCoefficients.size(); ++k) {
    TDoubleVector c = kCoefficients;
    const double h = 0.01;
    c[k] += h;
    const double plus = Value(*obj, c);
    c[k] -= 2 * h;
    const double minus = Value(*obj, c);
    ExpectGradient(modeGradient[k], (plus - minus) / (2 * h), scale, "mode " + std::to_string(k));
  }
  for (int p = 0; p < planes; ++p)
    for (int axis = 0; axis < 2; ++axis) {
      // The centre belongs to the propagator, so the lambda moves the plane there rather than
      // through obj. Starting from the copy g0, set(0.0) puts it back for the next axis. Plane 1,
      // axis 0 is entry 2 of shiftGradient.
      const TPlaneGeometry g0 = pr.prop->GetPlane(p);
      const double num = CentralDifference(*obj, kCoefficients, 1e-4, [&](double h) {
        TPlaneGeometry g = g0;
        (axis == 0 ? g.CenterX : g.CenterY) += h;
        pr.prop->SetPlane(p, g);
      });
      ExpectGradient(shiftGradient[2 * p + axis], num, std::fabs(num) + 1e-3 * scale,
                     "shift " + std::to_string(p) + "/" + std::to_string(axis));
    }
  for (int p = 0; p < planes; ++p) {
    const double num = CentralDifference(*obj, kCoefficients, 0.01, [&](double h) {
      TDoubleVector v = positions;
      v[p] += h;
      obj->SetPositionCorrections(v);
    });
    ExpectGradient(posGrad[p], num, scale, "position " + std::to_string(p));
  }
  for (int k = 0; k < 3 * planes; ++k) {
    const double num = CentralDifference(*obj, kCoefficients, 1e-4, [&](double h) {
      TDoubleVector v = blur;
      v[k] += h;
      obj->SetBlur(v);
    });
    ExpectGradient(blurGrad[k], num, std::fabs(num) + 1e-3 * scale, "blur " + std::to_string(k));
  }
  for (int k = 0; k < 3; ++k) {
    const double num = CentralDifference(*obj, kCoefficients, 1e-5, [&](double h) {
      TDoubleVector v = amp;
      v[k] += h;
      obj->SetLogAmplitude(an, am, v);
    });
    ExpectGradient(ampGrad[k], num, std::fabs(num) + 1e-3 * scale, "log-amplitude " + std::to_string(k));
  }
  for (int k = 0; k < 2; ++k) {
    const double num = CentralDifference(*obj, kCoefficients, 0.01, [&](double h) {
      TDoubleVector v = coma;
      v[k] += h;
      obj->SetComaSlope(v);
    });
    ExpectGradient(comaGrad[k], num, std::fabs(num) + 1e-3 * scale, "coma slope " + std::to_string(k));
  }
}

// Both criteria run with a fitted and a fixed background at propagation 0; the last two cases add
// propagation 1, once with the exact defocus.
INSTANTIATE_TEST_SUITE_P(Criteria, ObjectiveGradient,
                         ::testing::Values(CriterionCase{0, true}, CriterionCase{0, false}, CriterionCase{1, true},
                                           CriterionCase{1, false}, CriterionCase{0, true, 1, false},
                                           CriterionCase{1, false, 1, true}),
                         [](const ::testing::TestParamInfo<CriterionCase>& i) {
                           // gtest needs unique names: {0, true} and {0, true, 1, false} would
                           // both be LeastSquaresFittedBackground without the propagation suffix.
                           return std::string(i.param.criterion == 1 ? "PoissonGauss" : "LeastSquares") +
                                  (i.param.fitBackground ? "FittedBackground" : "FixedBackground") +
                                  (i.param.propagation == 1 ? (i.param.exactDefocus ? "FresnelExact" : "Fresnel") : "");
                         });

// Groups that were not set still report zeros at full length (2, 6 and 2 for two planes), so a
// caller can index them without asking whether the group is on.
TEST(MultiPlaneObjective, WithoutExtrasTheGradientIsTheModesAndShiftsOnly) {
  Problem pr;
  auto obj = pr.Objective(0, true);
  TDoubleVector mg, sg;
  TPlaneFitArray fits;
  obj->ValueAndGradient(kCoefficients, mg, sg, fits);
  EXPECT_EQ(obj->PositionGradient(), TDoubleVector(2, 0.0));
  EXPECT_EQ(obj->BlurGradient(), TDoubleVector(6, 0.0));
  EXPECT_EQ(obj->ComaSlopeGradient(), TDoubleVector(2, 0.0));
  // Zero corrections change nothing but switch the GPU road off for good.
  const double before = Value(*obj, kCoefficients);
  obj->SetPositionCorrections({});
  EXPECT_DOUBLE_EQ(Value(*obj, kCoefficients), before);
  obj->SetPositionCorrections({2.0});  // padded with 0 for the second plane
  TDoubleVector a, b;
  obj->ValueAndGradient(kCoefficients, a, b, fits);
  EXPECT_NE(obj->PositionGradient()[0], 0.0);
  EXPECT_NE(obj->PositionGradient()[1], 0.0);  // the shape exists; plane 2's correction is 0 but its slope is not
  EXPECT_NE(obj->GpuState(), 1);
}

TEST(MultiPlaneObjective, FitRecordsAndDegreesOfFreedom) {
  Problem pr;
  for (bool fitBackground : {true, false}) {
    auto obj = pr.Objective(0, fitBackground);
    TPlaneFitArray fits;
    const double j = obj->Value(kCoefficients, fits);
    ASSERT_EQ(fits.size(), 2u);
    double sum = 0;
    for (int p = 0; p < 2; ++p) {
      const TPlaneFit& f = fits[p];
      EXPECT_EQ(f.ValidPixels, pr.planes[p].ValidCount);
      // One degree of freedom goes to the scale Alpha and one more to a fitted background: 26 * 24
      // - 2 = 622 valid pixels leave 620 or, with a fixed background, 621.
      EXPECT_DOUBLE_EQ(f.ChiSquarePerDof, f.ChiSquare / (pr.planes[p].ValidCount - (fitBackground ? 2 : 1)));
      EXPECT_DOUBLE_EQ(f.WeightedChiSquare, pr.planes[p].Weight * f.ChiSquare);
      EXPECT_GT(f.Alpha, 0.0);
      if (!fitBackground) {
        EXPECT_EQ(f.Background, 100.0);
      }
      sum += f.WeightedChiSquare;
    }
    EXPECT_DOUBLE_EQ(j, sum);
  }
}

TEST(MultiPlaneObjective, TwoValidPixelsDivideByOne) {
  Problem pr;
  for (TPreparedPlane& p : pr.planes) {
    p.Valid.Assign(26, 24, 0);
    p.Valid[11][12] = p.Valid[11][13] = 1;
    p.ValidCount = 2;
  }
  auto obj = pr.Objective(0, true);
  TPlaneFitArray fits;
  obj->Value(kCoefficients, fits);
  // Two pixels less two fitted parameters would divide by 0; the divisor is held at 1, so both
  // numbers agree.
  for (const TPlaneFit& f : fits) EXPECT_DOUBLE_EQ(f.ChiSquarePerDof, f.ChiSquare);
}

TEST(MultiPlaneObjective, ErrorsAndSwitches) {
  Problem pr;
  auto obj = pr.Objective(0, true);
  TPlaneFitArray fits;
  TDoubleVector mg, sg;
  TDoubleVector shortVector(kCoefficients.begin(), kCoefficients.end() - 1);
  for (int variant = 0; variant < 2; ++variant) {
    try {
      if (variant == 0)
        obj->Value(shortVector, fits);
      else
        obj->ValueAndGradient(shortVector, mg, sg, fits);
      ADD_FAILURE() << "no error";
    } catch (const EKelvoError& e) {
      EXPECT_STREQ(e.what(), "Objective: coefficient count differs from the mode count");
    }
  }
  TObjectiveOptions o;
  DefaultObjectiveOptions(o);
  TPreparedPlaneArray one(pr.planes.begin(), pr.planes.begin() + 1);
  try {
    TMultiPlaneObjective bad(*pr.prop, pr.pupil, one, pr.n, pr.m, o);
    ADD_FAILURE();
  } catch (const EKelvoError& e) {
    EXPECT_STREQ(e.what(), "Objective: plane count differs from the propagator");
  }
  try {
    TMultiPlaneObjective bad(*pr.prop, pr.pupil, pr.planes, pr.n, TIntArray{0}, o);
    ADD_FAILURE();
  } catch (const EKelvoError& e) {
    EXPECT_STREQ(e.what(), "Objective: mode lists differ in length");
  }
  // Blur with one value too few stays off: the value is that of no blur.
  const double plain = Value(*obj, kCoefficients);
  obj->SetBlur(TDoubleVector(5, 1.0));
  EXPECT_DOUBLE_EQ(Value(*obj, kCoefficients), plain);
  obj->SetBlur(TDoubleVector(6, 1.0));
  EXPECT_NE(Value(*obj, kCoefficients), plain);
  // An empty vector switches the blur off again, and the value returns to plain, so no trace of
  // the earlier blur remains in the result.
  obj->SetBlur({});
  EXPECT_DOUBLE_EQ(Value(*obj, kCoefficients), plain);
  obj->SetComaSlope({1.0});
  EXPECT_DOUBLE_EQ(Value(*obj, kCoefficients), plain);
}

TEST(MultiPlaneObjective, PoissonGaussStartsFromLeastSquaresAndCaches) {
  Problem pr;
  auto pg = pr.Objective(1, true);
  auto ls = pr.Objective(0, true);
  TPlaneFitArray a, b, c;
  pg->Value(kCoefficients, a);
  ls->Value(kCoefficients, b);
  pg->Value(kCoefficients, c);  // from the cache: the same optimum
  for (int p = 0; p < 2; ++p) {
    // The criterion is the deviance at its own optimum, not at the least-squares scale.
    TDoubleImage image;
    double lsAlpha, lsBackground;
    // The image comes back without scale and background, so ls can supply it for judging the
    // optimum of pg.
    ls->PlaneModelImage(p, kCoefficients, image, lsAlpha, lsBackground);
    EXPECT_DOUBLE_EQ(lsAlpha, b[p].Alpha);
    const TPreparedPlane& pl = pr.planes[p];
    const double at = PoissonGaussSum(image, pl.Data, pl.Valid, pl.Gain, pl.ReadVariance, a[p].Alpha, a[p].Background);
    EXPECT_NEAR(a[p].ChiSquare, at, 1e-9 * at);
    // One percent to either side raises the sum, so the reported Alpha is a minimum at the given
    // background.
    for (double f : {0.99, 1.01})
      EXPECT_GT(PoissonGaussSum(image, pl.Data, pl.Valid, pl.Gain, pl.ReadVariance, f * a[p].Alpha, a[p].Background),
                at);
    // Fails if the Poisson-Gauss fit had simply kept the least-squares scale and background it
    // starts from.
    EXPECT_LT(at, PoissonGaussSum(image, pl.Data, pl.Valid, pl.Gain, pl.ReadVariance, b[p].Alpha, b[p].Background));
    EXPECT_NEAR(c[p].Alpha, a[p].Alpha, 1e-6 * a[p].Alpha);
    EXPECT_NEAR(c[p].ChiSquare, a[p].ChiSquare, 1e-6 * a[p].ChiSquare);
  }
}

TEST(MultiPlaneObjective, ModelImageAndResidualSamples) {
  Problem pr;
  auto obj = pr.Objective(0, true);
  TDoubleImage image;
  double alpha, background;
  obj->PlaneModelImage(1, kCoefficients, image, alpha, background);
  EXPECT_EQ(image.Width(), 26);
  EXPECT_EQ(image.Height(), 24);
  TPlaneFitArray fits;
  obj->Value(kCoefficients, fits);
  EXPECT_DOUBLE_EQ(alpha, fits[1].Alpha);
  EXPECT_DOUBLE_EQ(background, fits[1].Background);
  TDoubleVector levels, diffs;
  obj->ResidualNoiseSamples(kCoefficients, levels, diffs);
  // Pairs of valid neighbours: per plane 25 x 24 horizontal + 26 x 23 vertical,
  // less the pairs that touch the two masked pixels (4 each, none at a border).
  const std::size_t perPlane = 25 * 24 + 26 * 23 - 8;
  // 25 * 24 + 26 * 23 = 1198 pairs less 8 give 1190 per plane, 2380 together.
  EXPECT_EQ(levels.size(), 2 * perPlane);
  EXPECT_EQ(diffs.size(), levels.size());
  // The first sample: pixel (0, 0) against its right neighbour.
  TDoubleImage im0;
  double a0, b0;
  obj->PlaneModelImage(0, kCoefficients, im0, a0, b0);
  const TPreparedPlane& p0 = pr.planes[0];
  EXPECT_DOUBLE_EQ(levels[0], 0.5 * (a0 * im0[0][0] + a0 * im0[0][1]));
  EXPECT_DOUBLE_EQ(diffs[0], (p0.Data[0][0] - a0 * im0[0][0] - b0) - (p0.Data[0][1] - a0 * im0[0][1] - b0));
}

// From 20000 pupil points the synthesis and projection run on the worker pool;
// each point's and each row's sum keeps its serial order, so the results are
// those of a plain serial loop bit for bit, whatever the thread count.
TEST(MultiPlaneObjective, ParallelSynthesisAndProjectionEqualSerialSums) {
  TPupilModel pupil;
  BuildCircularPupil(pupil, 200.0, 0.25, 1000.0, 550.0, 180, 1);
  const int n = pupil.Samples;
  TIntArray px, py;
  // Points are gathered row by row; PointCount can confirm just their number, while basis[k][j]
  // relies on j meaning the same point inside the objective.
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x)
      if (pupil.Mask[y][x]) {
        px.push_back(x);
        py.push_back(y);
      }
  // Guards the premise: with fewer points the serial road would run and the comparison would prove
  // nothing about the pool.
  ASSERT_GE(static_cast<int>(px.size()), kObjectiveParallelPoints);
  // The objective needs a propagator of matching plane count only.
  TPlaneGeometryArray geometries{Detector(64, 64, 3.76, 1.0, 31.5, 31.5)};
  TPropagationOptions po;
  DefaultPropagationOptions(po);
  po.PupilSamples = 180;
  TPropagationPlan plan;
  std::string reason;
  ASSERT_TRUE(BuildPropagationPlan(200.0, 1000.0, 550.0, geometries, po, plan, reason)) << reason;
  // The pupil was built with 180 samples before the plan existed, so the plan has to keep that
  // number.
  ASSERT_EQ(plan.PupilSamples, 180);
  TMultiPlanePropagator prop(pupil, geometries, plan);
  TPreparedPlaneArray planes{TargetPlane(64, 64, 31.5, 31.5, 20.0, 1.0, 9)};
  TObjectiveOptions o;
  DefaultObjectiveOptions(o);
  TIntArray mn, mm;
  // m steps by 2 to keep the parity of order, which gives order + 1 modes per order and 3 + 4 +
  // ... + 9 = 42 in total.
  for (int order = 2; order <= 8; ++order)
    for (int m = -order; m <= order; m += 2) {
      mn.push_back(order);
      mm.push_back(m);
    }
  TMultiPlaneObjective obj(prop, pupil, planes, mn, mm, o);
  ASSERT_EQ(obj.PointCount(), static_cast<int>(px.size()));
  std::vector<TDoubleVector> basis(mn.size());
  // Maps a sample index to the unit disc: with n = 180, index 0 gives (0 - 89.5) / 90 = -0.994,
  // times s. The same basis feeds both sides, so the test covers the sums, not the Zernike values.
  const double half = 0.5 * (n - 1), r = 0.5 * n, s = pupil.Scale > 0 ? pupil.Scale : 1.0;
  for (std::size_t k = 0; k < mn.size(); ++k)
    for (std::size_t j = 0; j < px.size(); ++j) {
      const double x = (px[j] - half) / r * s, y = (py[j] - half) / r * s;
      basis[k].push_back(ZernikeTerm(mn[k], mm[k], std::hypot(x, y), std::atan2(y, x)));
    }
  TDoubleVector c(mn.size());
  // k = 0, 3, 6 and so on get 0, so the sums also meet modes without weight; k = 1 gets 13.
  for (std::size_t k = 0; k < c.size(); ++k) c[k] = (k % 3 == 0) ? 0.0 : 10.0 + 3.0 * static_cast<double>(k);
  TDoubleImage grid;
  obj.Synthesize(basis, c, grid);
  TDoubleImage field(n, n, 0.0);
  for (std::size_t j = 0; j < px.size(); ++j) {
    double v = 0;
    // Modes are added in rising k, since floating-point sums depend on their order and the
    // comparison is exact.
    for (std::size_t k = 0; k < c.size(); ++k)
      if (c[k] != 0.0) v += c[k] * basis[k][j];
    ASSERT_EQ(grid[py[j]][px[j]], v) << j;
    field[py[j]][px[j]] = std::sin(0.01 * static_cast<double>(j));
  }
  TDoubleVector projected;
  obj.Project(basis, field, projected);
  for (std::size_t k = 0; k < basis.size(); ++k) {
    double v = 0;
    // A plain sum over the points, with no division by their number.
    for (std::size_t j = 0; j < px.size(); ++j) v += basis[k][j] * field[py[j]][px[j]];
    EXPECT_EQ(projected[k], v) << k;
  }
}

}  // namespace
