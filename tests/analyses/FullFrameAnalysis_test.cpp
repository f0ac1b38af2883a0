// The per-star analysis of the synthetic twelve-star field: every star's coma
// and astigmatism against the generator's truth on the star's own pupil mask,
// the linear growth with the field radius, the pooled run equal to the serial
// one; and the helpers and the field result on hand-made inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "analyses/FullFrameUnit.h"
#include "imaging/TextFormat.h"
#include "roddier/RoddierCore.h"
#include "synth/SynthFullFrame.h"
#include "tests/analyses/FieldStarsFixture.h"

namespace {

TInstrumentParams Instrument(double defocusMm = 1.4) {
  TInstrumentParams in;
  in.ApertureMm = 200;
  in.FocalLengthMm = 1000;
  in.PixelSizeUm = 3.76;
  in.Binning = 1;
  in.WavelengthNm = 550;
  in.DefocusMm = defocusMm;
  return in;
}

struct TSolvedField {
  TFullFrameStarArray stars;
  std::vector<int> truthOf;  // star -> index of the generator's star
  TWavefrontResult field;
  TPairGeometry geometry;
  TFullFrameStatistics statistics;
  std::vector<int> progress;
};

TFullFrameStarArray MatchedStars(const TSynthFullFrame& f, std::vector<int>& truthOf) {
  return MatchedFieldStars(f, truthOf);
}

// All twelve stars solved once for the whole test program (on the pool).
const TSolvedField& SolvedField() {
  static const TSolvedField s = [] {
    TSolvedField out;
    const TSynthFullFrame& f = DefaultSynthFullFrame();
    out.stars = MatchedStars(f, out.truthOf);
    for (auto& st : out.stars) st.Selected = true;
    TFullFrameOptions o;
    DefaultFullFrameOptions(o);
    AnalyzeSelectedStars(f.Intra, f.Extra, out.stars, Instrument(), 0, 1, o, out.field, out.geometry, out.statistics,
                         [&](int done, int total) { out.progress.push_back(done * 100 + total); });
    return out;
  }();
  return s;
}

double Coefficient(const TWavefrontResult& r, int n, int m) {
  for (const auto& z : r.Coefficients)
    if (z.N == n && z.M == m) return z.ValueNm;
  return NAN;
}

double Truth(const std::vector<TSynthZernikeTerm>& t, int n, int m) {
  for (const auto& z : t)
    if (z.N == n && z.M == m) return z.ValueNm;
  return 0;
}

}  // namespace

TEST(FullFrameAnalysis, DefaultsAreThoseOfTheTable) {
  TFullFrameOptions o;
  o.Iterations = 1;
  o.RemoveAstigmatism = true;
  DefaultFullFrameOptions(o);
  EXPECT_EQ(o.Model, 0);
  EXPECT_EQ(o.Iterations, 2500);
  EXPECT_EQ(o.ZernikeOrder, 8);
  EXPECT_EQ(o.MaxShiftPx, 12);
  EXPECT_EQ(o.SubPixelStep, 0.1);
  EXPECT_EQ(o.CropFactor, 1.55);
  EXPECT_TRUE(o.RotateExtra180);
  EXPECT_FALSE(o.Autocollimation);
  EXPECT_TRUE(o.RemoveTilt);
  EXPECT_TRUE(o.RemoveDefocus);
  EXPECT_TRUE(o.RemoveComa);
  EXPECT_FALSE(o.RemoveAstigmatism);
  EXPECT_FALSE(o.RemoveSpherical);
}

TEST(FullFrameAnalysis, EveryStarsComaAndAstigmatismMatchTheTruth) {
  const TSolvedField& s = SolvedField();
  const TSynthFullFrame& f = DefaultSynthFullFrame();
  ASSERT_EQ(s.stars.size(), 12u);
  EXPECT_EQ(s.statistics.StarCount, 12);
  EXPECT_EQ(s.statistics.SelectedCount, 12);
  EXPECT_EQ(s.statistics.SolvedCount, 12);
  EXPECT_EQ(s.statistics.FailedCount, 0);
  std::printf("star  field r   Z(2,2) truth/got   Z(2,-2) truth/got   Z(3,1) truth/got   Z(3,-1) truth/got\n");
  const int modes[4][2] = {{2, 2}, {2, -2}, {3, 1}, {3, -1}};
  for (std::size_t i = 0; i < s.stars.size(); ++i) {
    const TFullFrameStar& st = s.stars[i];
    ASSERT_GE(s.truthOf[i], 0);
    EXPECT_EQ(st.State, kStarSolved) << st.Status;
    EXPECT_EQ(st.Status, "solved");
    const TSynthFieldStarTruth& t = f.Stars[s.truthOf[i]];
    const TByteMask& mask = st.Result.Mask;
    const std::vector<TSynthZernikeTerm> truth =
        t.Wavefront.FitOnMask(mask, (mask.Width() - 1) / 2.0, (mask.Height() - 1) / 2.0, t.DiscRadiusPx, 8);
    std::printf("%4zu  %7.3f", i + 1, t.FieldRadius);
    for (const auto& m : modes) {
      const double want = Truth(truth, m[0], m[1]);
      const double got = Coefficient(st.Result, m[0], m[1]);
      std::printf("   %7.2f/%7.2f", want, got);
      // The SOR on a 16-bit star crop of this noisy field misses a term by
      // up to about 0.7 nm.
      EXPECT_NEAR(got, want, std::max(1.5, 0.04 * std::fabs(want)))
          << "star " << i + 1 << " Z(" << m[0] << "," << m[1] << ")";
    }
    std::printf("\n");
    EXPECT_GT(st.RmsNm, 0);
    EXPECT_NEAR(st.Strehl, StrehlFromRms(st.RmsNm, 550), 1e-15);
    EXPECT_TRUE(st.Optical.Valid);
    EXPECT_GE(st.Mtf10, st.Mtf20);
    EXPECT_GE(st.Mtf20, st.Mtf40);
    EXPECT_TRUE(st.Geometry.DefocusSpecified);
  }
}

TEST(FullFrameAnalysis, ComaGrowsWithTheFieldRadiusAndAstigmatismWithItsSquare) {
  const TSolvedField& s = SolvedField();
  const TSynthFullFrame& f = DefaultSynthFullFrame();
  // Least-squares slopes through the origin of the coma magnitude against r
  // and of the astigmatism magnitude against r^2, measured and true (the truth
  // fitted on each star's mask).
  double sc = 0, sa = 0, tc = 0, ta = 0, rr = 0, r4 = 0;
  for (std::size_t i = 0; i < s.stars.size(); ++i) {
    const TFullFrameStar& st = s.stars[i];
    const TSynthFieldStarTruth& t = f.Stars[s.truthOf[i]];
    const TByteMask& mask = st.Result.Mask;
    const std::vector<TSynthZernikeTerm> truth =
        t.Wavefront.FitOnMask(mask, (mask.Width() - 1) / 2.0, (mask.Height() - 1) / 2.0, t.DiscRadiusPx, 8);
    const double r = st.FieldRadius, q = r * r;
    sc += r * std::hypot(Coefficient(st.Result, 3, 1), Coefficient(st.Result, 3, -1));
    sa += q * std::hypot(Coefficient(st.Result, 2, 2), Coefficient(st.Result, 2, -2));
    tc += r * std::hypot(Truth(truth, 3, 1), Truth(truth, 3, -1));
    ta += q * std::hypot(Truth(truth, 2, 2), Truth(truth, 2, -2));
    rr += r * r;
    r4 += q * q;
  }
  const double comaSlope = sc / rr, astigSlope = sa / r4, comaTruth = tc / rr, astigTruth = ta / r4;
  std::printf("coma %.2f nm per field radius (truth %.2f, applied %.2f), astigmatism %.2f nm per radius squared "
              "(truth %.2f, applied %.2f)\n",
              comaSlope, comaTruth, f.Options.ComaNm, astigSlope, astigTruth, f.Options.AstigmatismNm);
  EXPECT_NEAR(comaSlope, comaTruth, 0.1 * comaTruth);
  EXPECT_NEAR(astigSlope, astigTruth, 0.1 * astigTruth);
  // The truth on the measured masks is close to the applied growth.
  EXPECT_NEAR(comaTruth, f.Options.ComaNm, 0.2 * f.Options.ComaNm);
  EXPECT_NEAR(astigTruth, f.Options.AstigmatismNm, 0.2 * f.Options.AstigmatismNm);
}

TEST(FullFrameAnalysis, AberrationVectorsTakeTheirDirectionFromBothTerms) {
  const double nan = std::nan("");
  struct TCase {
    double c, s;
    int order;
    double magnitude, angle;
  } cases[] = {
      {3, 0, 1, 3, 0},
      {0, 3, 1, 3, 90},
      {-3, 0, 1, 3, 180},
      {0, -3, 1, 3, 270},  // coma: a full turn
      {1, 1, 1, std::sqrt(2.0), 45},
      {1, -1, 1, std::sqrt(2.0), 315},
      {3, 0, 2, 3, 0},
      {0, 3, 2, 3, 45},
      {-3, 0, 2, 3, 90},
      {0, -3, 2, 3, 135},  // astigmatism: half a turn
      {-4, -3, 2, 5, 108.43494882292201},
      {4, 3, 2, 5, 18.434948822922011},
      {0, 0, 1, 0, 0},
      {0, 0, 2, 0, 0},  // no aberration: no direction
  };
  for (const auto& c : cases) {
    double m = -1, a = -1;
    AberrationVector(c.c, c.s, c.order, m, a);
    EXPECT_NEAR(m, c.magnitude, 1e-12) << c.c << ", " << c.s << " order " << c.order;
    EXPECT_NEAR(a, c.angle, 1e-9) << c.c << ", " << c.s << " order " << c.order;
    EXPECT_GE(a, 0);
    EXPECT_LT(a, 360.0 / c.order);
  }
  // Just below the positive x axis: the direction stays below a full period.
  double m = 0, a = 0;
  AberrationVector(1, -1e-17, 2, m, a);
  EXPECT_LT(a, 180.0);
  AberrationVector(nan, 1, 1, m, a);
  EXPECT_TRUE(std::isnan(m));
  EXPECT_EQ(a, 0);
}

// The angle between two directions of the given period, 0 .. period / 2.
double AngleApart(double a, double b, double period) {
  double d = std::fmod(std::fabs(a - b), period);
  return std::min(d, period - d);
}

TEST(FullFrameAnalysis, EveryStarsComaAndAstigmatismVectorAndFieldRadiusMatchTheTruth) {
  const TSolvedField& s = SolvedField();
  const TSynthFullFrame& f = DefaultSynthFullFrame();
  const TFieldAberrationArray field = FieldAberrations(s.stars);
  ASSERT_EQ(field.size(), 12u);
  int comaDirections = 0, astigDirections = 0;
  std::printf("star  field r truth/got   coma nm truth/got   coma deg truth/got   astig nm truth/got   astig deg "
              "truth/got\n");
  for (const TFieldAberration& a : field) {
    const TFullFrameStar& st = s.stars[a.StarIndex];
    const TSynthFieldStarTruth& t = f.Stars[s.truthOf[a.StarIndex]];
    // The field position: one scale for both axes, the frame's half diagonal.
    EXPECT_NEAR(a.FieldRadius, t.FieldRadius, 0.002) << "star " << a.StarIndex + 1;
    EXPECT_NEAR(a.FieldX, t.FieldX, 0.002);
    EXPECT_NEAR(a.FieldY, t.FieldY, 0.002);
    // The truth: the generator's wavefront fitted on the star's own mask.
    const TByteMask& mask = st.Result.Mask;
    const std::vector<TSynthZernikeTerm> truth =
        t.Wavefront.FitOnMask(mask, (mask.Width() - 1) / 2.0, (mask.Height() - 1) / 2.0, t.DiscRadiusPx, 8);
    const double comaTrue = std::hypot(Truth(truth, 3, 1), Truth(truth, 3, -1));
    const double astigTrue = std::hypot(Truth(truth, 2, 2), Truth(truth, 2, -2));
    // The field model's directions: coma points away from the centre, the
    // astigmatism's axis is radial (mod 180); y grows downwards.
    const double radial = std::atan2(t.FieldY, t.FieldX) * 180 / M_PI;
    const double comaDirTrue = std::fmod(radial + 360, 360);
    const double astigDirTrue = std::fmod(radial + 360, 180);
    std::printf("%4d   %6.3f/%6.3f   %7.2f/%7.2f   %8.1f/%8.1f   %8.2f/%8.2f   %8.1f/%8.1f\n", a.StarIndex + 1,
                t.FieldRadius, a.FieldRadius, comaTrue, a.ComaNm, comaDirTrue, a.ComaAngleDeg, astigTrue,
                a.AstigmatismNm, astigDirTrue, a.AstigmatismAngleDeg);
    // Magnitudes within the per-term accuracy of the star solve (1.5 nm) or 4 %.
    EXPECT_NEAR(a.ComaNm, comaTrue, std::max(1.5, 0.04 * comaTrue)) << "star " << a.StarIndex + 1;
    EXPECT_NEAR(a.AstigmatismNm, astigTrue, std::max(1.5, 0.04 * astigTrue)) << "star " << a.StarIndex + 1;
    // A direction is measured where the aberration stands clear of that
    // error: within the angle a 1.5 nm error across the vector turns it by
    // (halved for the astigmatism's axis), never more than 20 degrees.
    if (comaTrue >= 5) {
      EXPECT_LE(AngleApart(a.ComaAngleDeg, comaDirTrue, 360), std::min(20.0, std::atan(1.5 / comaTrue) * 180 / M_PI))
          << "star " << a.StarIndex + 1;
      ++comaDirections;
    }
    if (astigTrue >= 5) {
      EXPECT_LE(AngleApart(a.AstigmatismAngleDeg, astigDirTrue, 180),
                std::min(20.0, 0.5 * std::atan(1.5 / astigTrue) * 180 / M_PI))
          << "star " << a.StarIndex + 1;
      ++astigDirections;
    }
  }
  EXPECT_EQ(comaDirections, 11);  // all but the star at the centre
  // On the geometric disc's mask the star at r 0.32 carries 5.2 nm.
  EXPECT_EQ(astigDirections, 10);
}

TEST(FullFrameAnalysis, FieldResultAndStatisticsComeFromTheSolvedStars) {
  const TSolvedField& s = SolvedField();
  const TWavefrontResult& r = s.field;
  EXPECT_EQ(r.RawMap.Width(), 256);
  EXPECT_EQ(r.FilteredMap.Height(), 256);
  EXPECT_EQ(r.Mask[127][127], 1);
  EXPECT_EQ(r.Mask[127][127 + 108], 0);
  ASSERT_EQ(s.statistics.Coefficients.size(), r.Coefficients.size());
  for (std::size_t c = 0; c < r.Coefficients.size(); ++c) {
    double sum = 0;
    for (const auto& st : s.stars) sum += st.Result.Coefficients[c].ValueNm;
    EXPECT_NEAR(r.Coefficients[c].ValueNm, sum / 12, 1e-9);
    EXPECT_EQ(s.statistics.Coefficients[c].Count, 12);
  }
  double rms = 0;
  for (const auto& st : s.stars) rms += st.RmsNm;
  EXPECT_NEAR(s.statistics.MeanRmsNm, rms / 12, 1e-9);
  EXPECT_GT(s.statistics.RmsSpreadNm, 0);
  // The field coma averages out (stars on both sides), spherical stays.
  EXPECT_NEAR(Coefficient(r, 4, 0), 15, 3);
  EXPECT_NEAR(s.geometry.DefocusMm, 1.4, 1e-12);
  // Progress: once per star, in order.
  ASSERT_EQ(s.progress.size(), 12u);
  for (int k = 0; k < 12; ++k) EXPECT_EQ(s.progress[k], (k + 1) * 100 + 12);
}

struct TPoolCase {
  const char* name;
  int model;  // 0 SOR, 1 DM (on the CPU, quick settings)
};

class FullFramePool : public testing::TestWithParam<TPoolCase> {
 protected:
  void SetUp() override { setenv("RODDIER_FORCE_CPU", "1", 1); }
  void TearDown() override { unsetenv("RODDIER_FORCE_CPU"); }
};

TEST_P(FullFramePool, PooledRunEqualsSerialRun) {
  const TSynthFullFrame& f = DefaultSynthFullFrame();
  std::vector<int> truthOf;
  TFullFrameStarArray a = MatchedStars(f, truthOf);
  for (int i : {0, 3, 7}) a[i].Selected = true;
  TFullFrameStarArray b = a;
  TFullFrameOptions o;
  DefaultFullFrameOptions(o);
  o.Iterations = 800;
  o.Model = GetParam().model;
  if (o.Model == 1) {
    o.Advanced.GridProfile = TAdvancedGridProfile::agpFast;
    o.Advanced.MaxPasses = 1;
    o.Advanced.ZernikeOrder = 4;
  }
  TWavefrontResult ra, rb;
  TPairGeometry ga, gb;
  TFullFrameStatistics sa, sb;
  AnalyzeSelectedStars(f.Intra, f.Extra, a, Instrument(0), 0, 1, o, ra, ga, sa, nullptr, true);
  AnalyzeSelectedStars(f.Intra, f.Extra, b, Instrument(0), 0, 1, o, rb, gb, sb, nullptr, false);
  ASSERT_EQ(sa.SolvedCount, 3);
  for (int i : {0, 3, 7}) {
    SCOPED_TRACE(i);
    ASSERT_EQ(a[i].Result.Coefficients.size(), b[i].Result.Coefficients.size());
    ASSERT_FALSE(a[i].Result.Coefficients.empty());
    for (std::size_t c = 0; c < a[i].Result.Coefficients.size(); ++c)
      EXPECT_EQ(a[i].Result.Coefficients[c].ValueNm, b[i].Result.Coefficients[c].ValueNm);
    EXPECT_EQ(a[i].RmsNm, b[i].RmsNm);
    EXPECT_TRUE(a[i].Result.RawMap == b[i].Result.RawMap);
    // The instrument's defocus 0: derived from the disc, R = the registration radius.
    EXPECT_FALSE(a[i].Geometry.DefocusSpecified);
    EXPECT_NEAR(a[i].Geometry.DefocusMm, 5.0 * 2 * a[i].Registration.IntraRadiusPx * 3.76 / 1000, 1e-12);
  }
  EXPECT_EQ(a[1].State, kStarCandidate);  // not selected: untouched
  EXPECT_EQ(sa.MeanRmsNm, sb.MeanRmsNm);
  EXPECT_EQ(ga.DefocusMm, gb.DefocusMm);
  EXPECT_FALSE(ga.DefocusSpecified);
  for (int y = 0; y < 256; y += 17)
    for (int x = 0; x < 256; x += 13) EXPECT_EQ(ra.FilteredMap[y][x], rb.FilteredMap[y][x]);
}

INSTANTIATE_TEST_SUITE_P(Models, FullFramePool, testing::Values(TPoolCase{"Sor", 0}, TPoolCase{"Dm", 1}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(FullFrameAnalysis, AFailingStarIsRecordedAndTheOthersAreSolved) {
  const TSynthFullFrame& f = DefaultSynthFullFrame();
  std::vector<int> truthOf;
  TFullFrameStarArray stars = MatchedStars(f, truthOf);
  stars.resize(2);
  stars[0].Selected = stars[1].Selected = true;
  // The second star's discs moved off the frame: its crops are all zeros and
  // nothing can be registered.
  stars[1].IntraX = stars[1].ExtraX = -500;
  stars[1].IntraY = stars[1].ExtraY = -500;
  TFullFrameOptions o;
  DefaultFullFrameOptions(o);
  o.Iterations = 600;
  TWavefrontResult r;
  TPairGeometry g;
  TFullFrameStatistics st;
  AnalyzeSelectedStars(f.Intra, f.Extra, stars, Instrument(), 0, 1, o, r, g, st);
  EXPECT_EQ(stars[0].State, kStarSolved);
  EXPECT_EQ(stars[1].State, kStarFailed);
  EXPECT_FALSE(stars[1].Status.empty());
  EXPECT_EQ(st.SolvedCount, 1);
  EXPECT_EQ(st.FailedCount, 1);
  EXPECT_EQ(st.RmsSpreadNm, 0);  // one solved star
  EXPECT_EQ(st.StrehlSpread, 0);
  // All failing: the field result's sentence, with the counts set.
  stars[0] = stars[1];
  try {
    AnalyzeSelectedStars(f.Intra, f.Extra, stars, Instrument(), 0, 1, o, r, g, st);
    FAIL() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "No selected star was successfully reconstructed.");
  }
  EXPECT_EQ(st.FailedCount, 2);
  EXPECT_EQ(st.SelectedCount, 2);
  EXPECT_TRUE(r.RawMap.Empty());
}

TEST(FullFrameAnalysis, CropSides) {
  struct TCase {
    double ri, re;
    int w, h;
    int side, crop;
  } cases[] = {{2, 3, 2000, 2000, 32, 32},
               {20, 20, 2000, 2000, 62, 62},
               {30, 30, 2000, 2000, 93, 94},
               {30, 30, 100, 60, 30, 30},
               {30, 30, 40, 30, 15, 16}};
  for (const TCase& c : cases) {
    TFullFrameStar s;
    s.IntraRadiusPx = c.ri;
    s.ExtraRadiusPx = c.re;
    const int n = StarCropSide(s, 1.55, c.w, c.h);
    EXPECT_EQ(n, c.side) << c.ri;
    EXPECT_EQ(CropStarImage(TDoubleImage(c.w, c.h, 1.0), c.w / 2.0, c.h / 2.0, n).Width(), c.crop) << c.ri;
  }
}

TEST(FullFrameAnalysis, CropNearTheEdgeGetsZeros) {
  TDoubleImage img(40, 30, 0.0);
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x) img[y][x] = 1 + x + 100 * y;
  EXPECT_DOUBLE_EQ(SampleBilinearOrZero(img, 2.25, 3.5), 1 + 2.25 + 350);
  EXPECT_EQ(SampleBilinearOrZero(img, 38.5, 3), 1 + 38.5 + 300);
  EXPECT_EQ(SampleBilinearOrZero(img, 39.0, 3), 0);  // its right neighbour is outside
  EXPECT_EQ(SampleBilinearOrZero(img, -0.1, 3), 0);
  EXPECT_EQ(SampleBilinearOrZero(img, NAN, 3), 0);
  // A 16 x 16 crop centred on (3, 4): columns left of x = 0 are zero.
  const TDoubleImage c = CropStarImage(img, 3, 4, 16);
  ASSERT_EQ(c.Width(), 16);
  EXPECT_EQ(c[7][0], 0);                     // x = 3 - 7.5 < 0
  EXPECT_DOUBLE_EQ(c[7][8], 1 + 3.5 + 350);  // (3.5, 3.5)
}

TEST(FullFrameAnalysis, MtfAtAFrequency) {
  TOpticalAnalysisData d;
  EXPECT_EQ(MtfAtFrequency(d, 10, 200, 1000, 550), 0);  // not filled
  d.Valid = true;
  d.MtfFrequency = {0, 0.25, 0.5, 0.75, 1};
  d.MtfMeasured = {1, 0.8, 0.5, 0.2, 0};
  // Cutoff D / (F lambda) = 200 / (1000 * 550e-6) = 363.64 lp/mm.
  const double cutoff = 200 / (1000 * 550e-6);
  EXPECT_NEAR(MtfAtFrequency(d, 0.375 * cutoff, 200, 1000, 550), 0.65, 1e-12);
  EXPECT_NEAR(MtfAtFrequency(d, 0.5 * cutoff, 200, 1000, 550), 0.5, 1e-12);
  EXPECT_EQ(MtfAtFrequency(d, 2 * cutoff, 200, 1000, 550), 0);  // clamped to the cutoff
  EXPECT_EQ(MtfAtFrequency(d, 0, 200, 1000, 550), 1);
  EXPECT_EQ(MtfAtFrequency(d, 10, 0, 1000, 550), 0);
  EXPECT_EQ(MtfAtFrequency(d, 10, 200, 1000, -1), 0);
  d.MtfFrequency = {0, 0.5};
  d.MtfMeasured = {1, 0.4};
  EXPECT_EQ(MtfAtFrequency(d, 0.9 * cutoff, 200, 1000, 550), 0.4);  // beyond the last entry
}

TEST(FullFrameAnalysis, SmallHelpers) {
  double m = 0, sd = 0;
  MeanAndDeviation({}, m, sd);
  EXPECT_EQ(m, 0);
  MeanAndDeviation({4}, m, sd);
  EXPECT_EQ(m, 4);
  EXPECT_EQ(sd, 0);
  MeanAndDeviation({1, 2, 6}, m, sd);
  EXPECT_DOUBLE_EQ(m, 3);
  EXPECT_DOUBLE_EQ(sd, std::sqrt((4 + 1 + 9) / 2.0));
  EXPECT_EQ(MaskRadius(TByteMask(9, 9, 0)), 0);
  TByteMask mask(9, 9, 0);
  mask[4][4] = 1;
  mask[4][7] = 1;
  mask[1][4] = 1;
  EXPECT_DOUBLE_EQ(MaskRadius(mask), 3);
  mask[0][0] = 1;
  EXPECT_DOUBLE_EQ(MaskRadius(mask), std::sqrt(32.0));
}

namespace {

// A solved star whose maps are a constant on a disc mask of radius R.
TFullFrameStar HandStar(int side, double radius, double value, std::vector<double> coefficients, double rms) {
  TFullFrameStar s;
  s.State = kStarSolved;
  s.Selected = true;
  TWavefrontResult& r = s.Result;
  r.Mask = BuildPupilMask(side, side, (side - 1) / 2.0, (side - 1) / 2.0, radius, 0);
  r.RawMap = TDoubleImage(side, side, 0.0);
  r.FilteredMap = TDoubleImage(side, side, 0.0);
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x)
      if (r.Mask[y][x]) {
        r.RawMap[y][x] = value;
        r.FilteredMap[y][x] = value + (x > side / 2 ? 1 : -1);
      }
  const char* names[] = {"Piston", "Tilt", "Tilt", "Defocus", "Extra"};
  for (std::size_t c = 0; c < coefficients.size(); ++c) {
    TZernikeCoefficient z;
    z.N = static_cast<int>(c);
    z.Name = names[c];
    z.ValueNm = coefficients[c];
    z.Use = c != 1;
    r.Coefficients.push_back(z);
  }
  s.RmsNm = rms;
  s.PvNm = 2 * rms;
  s.Strehl = StrehlFromRms(rms, 550);
  return s;
}

}  // namespace

TEST(FullFrameAnalysis, FieldResultOnHandMadeStars) {
  TFullFrameStarArray stars = {HandStar(41, 18, 10, {0, 2, 4}, 20), HandStar(61, 27, 30, {0, 4, 8, 99}, 30)};
  TFullFrameStar ignored = HandStar(41, 18, 1000, {0, 500, 500}, 500);
  ignored.State = kStarFailed;
  stars.insert(stars.begin() + 1, ignored);
  TWavefrontResult field;
  TFullFrameStatistics st;
  BuildFieldResult(stars, 0.3, field, st);
  // The plain mean of the two solved maps inside the annulus.
  EXPECT_NEAR(field.RawMap[127][127 + 60], 20, 1e-12);
  EXPECT_EQ(field.RawMap[127][127], 0);  // inside the obstruction: outside the mask
  EXPECT_EQ(field.Mask[127][127], 0);
  EXPECT_EQ(field.Mask[127][127 + 60], 1);
  EXPECT_EQ(field.RawMap[0][0], 0);
  // The reference star's three modes, names and Use flags, with the means.
  ASSERT_EQ(field.Coefficients.size(), 3u);
  EXPECT_EQ(field.Coefficients[2].Name, "Tilt");
  EXPECT_DOUBLE_EQ(field.Coefficients[1].ValueNm, 3);
  EXPECT_DOUBLE_EQ(field.Coefficients[2].ValueNm, 6);
  ASSERT_EQ(st.Coefficients.size(), 3u);
  EXPECT_DOUBLE_EQ(st.Coefficients[2].MeanNm, 6);
  EXPECT_DOUBLE_EQ(st.Coefficients[2].SDNm, std::sqrt(8.0));
  EXPECT_DOUBLE_EQ(st.Coefficients[2].SEMNm, 2);
  EXPECT_DOUBLE_EQ(st.Coefficients[2].MedianNm, 6);
  EXPECT_EQ(st.Coefficients[2].MinNm, 4);
  EXPECT_EQ(st.Coefficients[2].MaxNm, 8);
  EXPECT_EQ(st.Coefficients[2].Count, 2);
  EXPECT_FALSE(st.Coefficients[1].Use);
  EXPECT_TRUE(st.Coefficients[2].Use);
  EXPECT_DOUBLE_EQ(st.MeanRmsNm, 25);
  EXPECT_DOUBLE_EQ(st.RmsSpreadNm, std::sqrt(50.0));
  EXPECT_DOUBLE_EQ(st.MeanPvNm, 50);
  // The filtered mean is 20 -1 / +1 by halves: RMS 1, PV 2.
  EXPECT_NEAR(field.FilteredRmsNm, 1, 0.02);
  EXPECT_NEAR(field.FilteredPvNm, 2, 1e-12);
}

TEST(FullFrameAnalysis, FieldResultErrors) {
  TFullFrameStarArray stars = {HandStar(41, 18, 10, {0, 2, 4}, 20)};
  stars[0].State = kStarFailed;
  TWavefrontResult field;
  TFullFrameStatistics st;
  try {
    BuildFieldResult(stars, 0, field, st);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "No selected star was successfully reconstructed.");
  }
  stars[0].State = kStarSolved;
  stars.push_back(HandStar(41, 18, 10, {0, 2, 4}, 20));
  stars[1].Result.FilteredMap = TDoubleImage(1, 41, 0.0);
  try {
    BuildFieldResult(stars, 0, field, st);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Invalid wavefront for solved star 2.");
  }
  EXPECT_TRUE(field.RawMap.Empty());
}

TEST(FullFrameAnalysis, DiffractionModelSolvesAStarOnTheCallersThread) {
  const TSynthFullFrame& f = DefaultSynthFullFrame();
  std::vector<int> truthOf;
  TFullFrameStarArray stars = MatchedStars(f, truthOf);
  // The brightest star far out in the field.
  int pick = -1;
  for (std::size_t i = 0; i < stars.size() && pick < 0; ++i)
    if (stars[i].FieldRadius > 0.8) pick = static_cast<int>(i);
  ASSERT_GE(pick, 0);
  stars[pick].Selected = true;
  TFullFrameOptions o;
  DefaultFullFrameOptions(o);
  o.Model = 1;
  o.Advanced.MaxPasses = 1;
  TWavefrontResult r;
  TPairGeometry g;
  TFullFrameStatistics st;
  AnalyzeSelectedStars(f.Intra, f.Extra, stars, Instrument(), 0, 1, o, r, g, st);
  const TFullFrameStar& s = stars[pick];
  ASSERT_EQ(s.State, kStarSolved) << s.Status;
  EXPECT_EQ(s.Status.rfind("solved", 0), 0u) << s.Status;
  std::printf("DM star status: %s\n", s.Status.c_str());
  EXPECT_NE(s.Status.find("DM grid "), std::string::npos) << s.Status;
  const TSynthFieldStarTruth& t = f.Stars[truthOf[pick]];
  const TByteMask& mask = s.Result.Mask;
  const std::vector<TSynthZernikeTerm> truth =
      t.Wavefront.FitOnMask(mask, (mask.Width() - 1) / 2.0, (mask.Height() - 1) / 2.0, t.DiscRadiusPx, 8);
  for (const auto& m : {std::pair{3, 1}, std::pair{3, -1}, std::pair{2, 2}, std::pair{2, -2}}) {
    const double want = Truth(truth, m.first, m.second);
    std::printf("DM star %d Z(%d,%d): truth %.2f, got %.2f\n", pick + 1, m.first, m.second, want,
                Coefficient(s.Result, m.first, m.second));
    // The same bounds as the SOR stars.
    EXPECT_NEAR(Coefficient(s.Result, m.first, m.second), want, std::max(1.5, 0.04 * std::fabs(want)));
  }
}

// A disc typed into the set is every star's disc: its mask and, without a
// typed defocus, its defocus; a disc too large for the star's crop fails the
// star with the sentence of the pair road.
TEST(FullFrameAnalysis, ATypedDiscActs) {
  const TSynthFullFrame& f = DefaultSynthFullFrame();
  std::vector<int> truthOf;
  const TFullFrameStarArray matched = MatchedStars(f, truthOf);
  struct TCase {
    double typedDisc, defocusMm;
    double wantDisc, wantDefocus;
    bool specified, fails;
  } cases[] = {
      {0, 0, 0, 0, false, false},  // each star's own geometric disc
      {80, 0, 80, 5 * 80 * 3.76 / 1000, false, false},
      {80, 1.4, 80, 1.4, true, false},
      {70, 0, 70, 5 * 70 * 3.76 / 1000, false, false},
      {300, 0, 0, 0, false, true},  // beyond the crop
  };
  for (const TCase& c : cases) {
    TFullFrameStarArray stars = matched;
    stars[0].Selected = true;
    TFullFrameOptions o;
    DefaultFullFrameOptions(o);
    o.Iterations = 600;
    o.DiscDiameterPx = c.typedDisc;
    TWavefrontResult r;
    TPairGeometry g;
    TFullFrameStatistics st;
    if (c.fails) {
      EXPECT_THROW(AnalyzeSelectedStars(f.Intra, f.Extra, stars, Instrument(c.defocusMm), 0, 1, o, r, g, st),
                   std::exception);
      EXPECT_EQ(stars[0].State, kStarFailed);
      EXPECT_EQ(stars[0].Status.rfind("The specified disc does not fit inside the analyzed image.", 0), 0u)
          << stars[0].Status;
      continue;
    }
    AnalyzeSelectedStars(f.Intra, f.Extra, stars, Instrument(c.defocusMm), 0, 1, o, r, g, st);
    const TFullFrameStar& s = stars[0];
    ASSERT_EQ(s.State, kStarSolved) << s.Status;
    const double geometric = 2 * f.Stars[truthOf[0]].DiscRadiusPx;  // D dz / (f p) of the generator
    if (c.typedDisc > 0) {
      EXPECT_EQ(s.Geometry.DiscDiameterPx, c.wantDisc) << c.typedDisc;
      EXPECT_NEAR(s.Geometry.DefocusMm, c.wantDefocus, 1e-12) << c.typedDisc;
      // The mask's edge pixels lie within a pixel inside the typed radius.
      EXPECT_LE(MaskRadius(s.Result.Mask), c.typedDisc / 2);
      EXPECT_GT(MaskRadius(s.Result.Mask), c.typedDisc / 2 - 1);
      // The star's own disc measures otherwise: the status says so.
      EXPECT_NE(s.Status.find(Fmt("; disc typed %.1f px, measured ", c.typedDisc)), std::string::npos) << s.Status;
    } else {
      // Measured: the geometric edge, not the half-height one a Fresnel
      // fringe further in.
      EXPECT_NEAR(s.Geometry.DiscDiameterPx, geometric, 0.01 * geometric);
      EXPECT_EQ(s.Status, "solved");
    }
    EXPECT_EQ(s.Geometry.DefocusSpecified, c.specified) << c.typedDisc;
  }
}
