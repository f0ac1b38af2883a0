// The one preparation of a pair, driven with the option sets its callers use:
// the discs are found where the generator put them (EXTRA's in the frame as
// the camera recorded it), the mask takes the disc its rule gives, the
// geometry the defocus the caller means, and a failing step is named with
// what the steps before it made.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "analyses/PairPreparation.h"
#include "imaging/KelvoErrors.h"
#include "roddier/RoddierCropSurround.h"
#include "synth/SynthInstrument.h"
#include "synth/SynthStar.h"

namespace {

using S = TPairPreparationStep;

// 100 mm f/5, 0.8 mm from focus on 4 um pixels: a disc of 40 px in 160 x 160
// frames (room for a surround beyond the crop about the disc), the stars off
// centre, EXTRA recorded point-reflected.
constexpr int kSide = 160;
constexpr double kLast = kSide - 1;
constexpr double kIntraX = 76.0, kIntraY = 83.0, kExtraX = 82.5, kExtraY = 75.25;

TSynthOptics Optics() {
  TSynthOptics o;
  o.ApertureMm = 100;
  o.FocalLengthMm = 500;
  o.PixelSizeUm = 4;
  o.DefocusMm = 0.8;
  return o;
}

const TSynthPair& Pair() {
  static const TSynthPair pair = [] {
    TSynthWavefront wf;
    wf.Terms = {{4, 0, 30.0}, {2, 2, -12.0}, {3, 1, 8.0}};
    TSynthOptions opt;
    opt.Width = opt.Height = kSide;
    opt.IntraCentreX = kIntraX;
    opt.IntraCentreY = kIntraY;
    opt.ExtraCentreX = kExtraX;
    opt.ExtraCentreY = kExtraY;
    opt.ExtraAsRecorded = true;
    opt.SkyLevel = 0.01;
    return GenerateSynthPair(Optics(), wf, opt);
  }();
  return pair;
}

TInstrumentParams Instrument(double defocusMm) {
  TInstrumentParams in = SynthInstrument(Optics());
  in.DefocusMm = defocusMm;
  return in;
}

TPairPreparationOptions Base() {
  TPairPreparationOptions o;
  o.RotateExtra180 = true;
  return o;
}

struct TCallerCase {
  const char* Name;
  TPairPreparationOptions Options;
  bool Registered;
  // The edge circle moves with the coma of the figure, the centroid does not.
  double CentreTolerancePx;
};

std::vector<TCallerCase> CallerCases() {
  std::vector<TCallerCase> cases;
  TPairPreparationOptions window = Base();
  window.MaxShiftPx = 10;
  window.SubPixelStep = 0.5;
  window.KernelFindsUnregisteredDiscs = true;
  cases.push_back({"WindowRegistered", window, true, 0.15});
  TPairPreparationOptions edge = window;
  edge.Method = TRegistrationMethod::rmDiscEdge;
  cases.push_back({"WindowDiscEdge", edge, true, 0.35});
  TPairPreparationOptions frames = Base();
  frames.CropToDisc = false;
  frames.DiscRule = TPairDiscRule::pdrEachPlane;
  cases.push_back({"MultiFrameEachPlane", frames, true, 0.15});
  TPairPreparationOptions star = Base();
  star.MaxShiftPx = 0;
  star.WindowSide = 64;
  star.IntraX = kIntraX + 1.3;
  star.IntraY = kIntraY - 2.2;
  star.ExtraX = kExtraX - 1.6;
  star.ExtraY = kExtraY + 0.9;
  cases.push_back({"FieldStarWindow", star, true, 0.15});
  return cases;
}

class PreparePairCallers : public ::testing::TestWithParam<TCallerCase> {};

// Whatever the caller, the centres land on the generator's star positions
// (the disc methods read them to a small part of a pixel), the disc is the
// geometric one and the geometry carries the entered defocus.
TEST_P(PreparePairCallers, FindsTheDiscsWhereTheGeneratorPutThem) {
  const TCallerCase& c = GetParam();
  const TSynthPair& g = Pair();
  TPairPreparation p;
  PreparePair(g.Intra, g.Extra, Instrument(0.8), c.Options, p);
  EXPECT_EQ(p.Step, S::ppsDone);
  EXPECT_EQ(p.Mapping.Registered, c.Registered);
  EXPECT_NEAR(p.IntraCentreX, kIntraX, c.CentreTolerancePx);
  EXPECT_NEAR(p.IntraCentreY, kIntraY, c.CentreTolerancePx);
  EXPECT_NEAR(p.ExtraCentreX, kExtraX, c.CentreTolerancePx);
  EXPECT_NEAR(p.ExtraCentreY, kExtraY, c.CentreTolerancePx);
  // 0.8 mm / (f/5 x 4 um) = 40 px, to within the edge measurement.
  EXPECT_NEAR(p.DiscDiameterPx, 40.0, 0.8);
  EXPECT_NEAR(p.Geometry.DefocusMm, 0.8, 1e-15);
  EXPECT_TRUE(p.Geometry.DefocusSpecified);
  const TDoubleImage& ci = p.Mapping.IntraImage;
  EXPECT_EQ(p.Mask.Width(), ci.Width());
  EXPECT_EQ(p.Pair.IntraCrop, &ci);
  EXPECT_EQ(p.Pair.Mask, &p.Mask);
  // The mask's disc: pi R^2 within the pixel count's rounding of the edge.
  const double r = p.DiscDiameterPx / 2;
  EXPECT_NEAR(p.Geometry.MaskPixelCount, M_PI * r * r, 2 * M_PI * r);
  EXPECT_EQ(p.Pair.Raw.IntraCentreX, p.IntraCentreX);
  EXPECT_EQ(p.Pair.Raw.ExtraCentreY, p.ExtraCentreY);
}

INSTANTIATE_TEST_SUITE_P(Callers, PreparePairCallers, ::testing::ValuesIn(CallerCases()),
                         [](const ::testing::TestParamInfo<TCallerCase>& p) { return p.param.Name; });

// EXTRA turned or not, its centre is reported in the frame as recorded: the
// turned mapping sees the point reflection, and the turn is undone.
TEST(PreparePair, TheTurnOfExtraIsUndoneInItsCentre) {
  const TSynthPair& g = Pair();
  TPairPreparationOptions o = Base();
  o.RotateExtra180 = false;
  TPairPreparation p;
  PreparePair(g.Intra, g.Extra, Instrument(0.8), o, p);
  EXPECT_NEAR(p.ExtraCentreX, kExtraX, 0.15);
  EXPECT_NEAR(p.ExtraCentreY, kExtraY, 0.15);
  o.RotateExtra180 = true;
  TPairPreparation turned;
  PreparePair(g.Intra, g.Extra, Instrument(0.8), o, turned);
  // The turned mapping saw the disc at (kLast - x, kLast - y) and reports it back.
  EXPECT_NEAR(turned.Mapping.ExtraCentreX, kLast - kExtraX, 0.15);
  EXPECT_NEAR(turned.Mapping.ExtraCentreY, kLast - kExtraY, 0.15);
  EXPECT_NEAR(turned.ExtraCentreX, p.ExtraCentreX, 1e-9);
}

// The multi-frame rule: each plane's typed disc scaled with its pupil, the
// mask on their mean; refusals with the analysis's own sentences.
struct TEachPlaneCase {
  const char* Name;
  double IntraTyped, ExtraTyped, ScaleIntra, ScaleExtra;
  double Expected;  // NaN: refused with Error
  const char* Error;
  int IntraSource, ExtraSource;
};

class PreparePairEachPlane : public ::testing::TestWithParam<TEachPlaneCase> {};

TEST_P(PreparePairEachPlane, TypedDiscsAndTheirRefusals) {
  const TEachPlaneCase& c = GetParam();
  const TSynthPair& g = Pair();
  TPairPreparationOptions o = Base();
  o.CropToDisc = false;
  o.DiscRule = TPairDiscRule::pdrEachPlane;
  o.IntraDiscTypedPx = c.IntraTyped;
  o.ExtraDiscTypedPx = c.ExtraTyped;
  o.PupilScaleIntra = c.ScaleIntra;
  o.PupilScaleExtra = c.ScaleExtra;
  TPairPreparation p;
  if (std::isnan(c.Expected)) {
    try {
      PreparePair(g.Intra, g.Extra, Instrument(0.8), o, p);
      FAIL() << "no refusal";
    } catch (const EKelvoError& e) {
      EXPECT_EQ(std::string(e.what()), c.Error);
    }
    EXPECT_EQ(p.Step, S::ppsDisc);
    EXPECT_FALSE(p.Mapping.IntraImage.Empty());  // the mapping stays readable
    return;
  }
  PreparePair(g.Intra, g.Extra, Instrument(0.8), o, p);
  EXPECT_NEAR(p.DiscDiameterPx, c.Expected, 1e-12);
  EXPECT_EQ(p.IntraDiscSource, c.IntraSource);
  EXPECT_EQ(p.ExtraDiscSource, c.ExtraSource);
  EXPECT_NEAR(p.Geometry.DiscRadiusPx, c.Expected / 2, 1e-12);
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Rule, PreparePairEachPlane,
    ::testing::Values(TEachPlaneCase{"BothTyped", 41, 39, 1, 1, 40, "", 1, 1},
                      TEachPlaneCase{"ScaledWithThePupils", 40, 44, 1.05, 0.95, (42 + 41.8) / 2, "", 1, 1},
                      TEachPlaneCase{"Negative", -3, 40, 1, 1, kNaN, "Disc diameter must not be negative.", 0, 0},
                      TEachPlaneCase{"TooSmall", 40, 3.5, 1, 1, kNaN,
                                     "Entered disc diameter must be greater than 4 px.", 0, 0}),
    [](const ::testing::TestParamInfo<TEachPlaneCase>& p) { return p.param.Name; });

// The measured planes under the multi-frame rule agree with the pair rule's
// mean of the same crops (both read the geometric edge).
TEST(PreparePair, MeasuredPlanesGiveTheGeometricDiscUnderEitherRule) {
  const TSynthPair& g = Pair();
  TPairPreparationOptions o = Base();
  o.CropToDisc = false;
  TPairPreparation pair, planes;
  PreparePair(g.Intra, g.Extra, Instrument(0.8), o, pair);
  o.DiscRule = TPairDiscRule::pdrEachPlane;
  PreparePair(g.Intra, g.Extra, Instrument(0.8), o, planes);
  EXPECT_EQ(planes.IntraDiscSource, 2);
  EXPECT_EQ(planes.ExtraDiscSource, 2);
  EXPECT_FALSE(planes.DiscTyped);
  EXPECT_DOUBLE_EQ(planes.DiscDiameterPx, pair.DiscDiameterPx);
  EXPECT_NEAR(planes.DiscDiameterPx, 40.0, 0.8);
}

// The two rules leave the mask different margins: the pair's reaches to half a
// pixel from the crop's middle end, the multi-frame's keeps a pixel from it.
TEST(PreparePair, MaskMarginsOfTheTwoRules) {
  const TSynthPair& g = Pair();
  TPairPreparationOptions o = Base();
  TPairPreparation mapped;
  o.MappingOnly = true;
  PreparePair(g.Intra, g.Extra, Instrument(0.8), o, mapped);
  const int n = mapped.Mapping.IntraImage.Width();
  ASSERT_GT(n, 44);
  o.MappingOnly = false;
  // (n - 1) / 2 - 1 < R <= n / 2 - 1: the pair rule fits it, the other does not.
  const double disc = 2 * ((n - 1) / 2.0 - 1) + 0.5;
  o.DiscDiameterPx = disc;
  TPairPreparation pairRule;
  PreparePair(g.Intra, g.Extra, Instrument(0.8), o, pairRule);
  EXPECT_EQ(pairRule.Step, S::ppsDone);
  EXPECT_DOUBLE_EQ(pairRule.DiscDiameterPx, disc);
  o.DiscRule = TPairDiscRule::pdrEachPlane;
  o.IntraDiscTypedPx = o.ExtraDiscTypedPx = disc;
  TPairPreparation planeRule;
  EXPECT_THROW(PreparePair(g.Intra, g.Extra, Instrument(0.8), o, planeRule), EKelvoError);
  EXPECT_EQ(planeRule.Step, S::ppsMask);
  o.DiscRule = TPairDiscRule::pdrPair;
  o.DiscDiameterPx = 2 * (n / 2.0 - 1) + 0.01;
  TPairPreparation tooLarge;
  try {
    PreparePair(g.Intra, g.Extra, Instrument(0.8), o, tooLarge);
    FAIL() << "no refusal";
  } catch (const EKelvoError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("The specified disc does not fit inside the analyzed image.", 0), 0u);
  }
  EXPECT_EQ(tooLarge.Step, S::ppsMask);
}

// The defocus the geometry uses and whether it counts as entered.
TEST(PreparePair, DefocusEnteredDerivedOrAsTheCallerSays) {
  const TSynthPair& g = Pair();
  const struct {
    double DefocusMm;
    int Specified;
    bool Expected;
  } cases[] = {{0.8, -1, true}, {0.0, -1, false}, {0.8, 0, false}, {0.0, 1, true}};
  for (const auto& c : cases) {
    TPairPreparationOptions o = Base();
    o.DiscDiameterPx = 40;
    o.DefocusSpecified = c.Specified;
    TPairPreparation p;
    PreparePair(g.Intra, g.Extra, Instrument(c.DefocusMm), o, p);
    EXPECT_EQ(p.Geometry.DefocusSpecified, c.Expected) << c.DefocusMm << " " << c.Specified;
    EXPECT_EQ(p.Pair.Geometry.DefocusSpecified, c.Expected);
    // Derived: disc x f-number x pixel = 40 x 5 x 4 um = 0.8 mm.
    EXPECT_NEAR(p.Geometry.DefocusMm, 0.8, 1e-12);
    EXPECT_EQ(p.Pair.Instrument.DefocusMm, p.Geometry.DefocusMm);
  }
}

// A failing geometry leaves the mask and the discs readable and names its step.
TEST(PreparePair, RefusedGeometryNamesItsStepAndKeepsTheMask) {
  const TSynthPair& g = Pair();
  TInstrumentParams in = Instrument(0.8);
  in.ApertureMm = 0;
  TPairPreparation p;
  EXPECT_THROW(PreparePair(g.Intra, g.Extra, in, Base(), p), EKelvoError);
  EXPECT_EQ(p.Step, S::ppsGeometry);
  EXPECT_GT(p.Mask.Width(), 0);
  EXPECT_GT(p.DiscDiameterPx, 4);
}

// Without registration the kernel may be left to find the discs itself.
TEST(PreparePair, RawCentresWithoutRegistration) {
  const TSynthPair& g = Pair();
  const struct {
    bool Register, KernelFinds, Centred;
  } cases[] = {{true, true, true}, {false, false, true}, {false, true, false}};
  for (const auto& c : cases) {
    TPairPreparationOptions o = Base();
    o.Register = c.Register;
    o.KernelFindsUnregisteredDiscs = c.KernelFinds;
    TPairPreparation p;
    PreparePair(g.Intra, g.Extra, Instrument(0.8), o, p);
    EXPECT_EQ(std::isfinite(p.Pair.Raw.IntraCentreX), c.Centred);
    EXPECT_EQ(std::isfinite(p.Pair.Raw.ExtraCentreY), c.Centred);
    if (!c.Register) {
      // One common centre: the middle of both discs.
      EXPECT_NEAR(p.Mapping.IntraCentreX, (kIntraX + kLast - kExtraX) / 2, 0.15);
      EXPECT_DOUBLE_EQ(p.Mapping.IntraCentreX, p.Mapping.ExtraCentreX);
    }
  }
}

// A mapping made before is taken as it stands: the crops are that mapping's
// even when the frames given would map otherwise.
TEST(PreparePair, MappingMadeBeforeIsNotRedone) {
  const TSynthPair& g = Pair();
  TPairPreparationOptions o = Base();
  o.MappingOnly = true;
  TPairPreparation first;
  PreparePair(g.Intra, g.Extra, Instrument(0.8), o, first);
  EXPECT_EQ(first.Step, S::ppsDisc);
  EXPECT_EQ(first.Mask.Width(), 0);
  TPupilMappingResult kept = first.Mapping;
  // Marked: a new mapping could not give this pixel.
  kept.IntraImage[0][0] = -12345.0;
  o.MappingOnly = false;
  o.MappedBefore = &kept;
  TPairPreparation second;
  PreparePair(g.Intra, g.Extra, Instrument(0.8), o, second);
  EXPECT_EQ(second.Step, S::ppsDone);
  EXPECT_EQ(second.Mapping.IntraImage[0][0], -12345.0);
  EXPECT_EQ(second.Pair.IntraCrop, &second.Mapping.IntraImage);
  EXPECT_DOUBLE_EQ(second.ExtraCentreX, first.ExtraCentreX);
}

// EXTRA turned whole: the surround reads the caller's frame turned back, so
// that the mapping outlives the record's turned copy, with the same values.
TEST(PreparePair, TurnedSurroundReadsTheCallersFrame) {
  const TSynthPair& g = Pair();
  TPairPreparationOptions o = Base();
  o.MappingOnly = true;
  TPupilMappingResult mapping;
  {
    TPairPreparation p;
    PreparePair(g.Intra, g.Extra, Instrument(0.8), o, p);
    mapping = std::move(p.Mapping);
  }
  const TCropSurround& s = mapping.ExtraSurround;
  ASSERT_GT(s.Side, 0);
  EXPECT_EQ(s.Frame, &g.Extra);
  EXPECT_TRUE(s.Rotated180);
  TDoubleImage turned(g.Extra.Width(), g.Extra.Height(), 0.0);
  const int w = g.Extra.Width(), h = g.Extra.Height();
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) turned[y][x] = g.Extra[h - 1 - y][w - 1 - x];
  TCropSurround plain = s;
  plain.Frame = &turned;
  plain.Rotated180 = false;
  std::vector<double> a(static_cast<std::size_t>(s.Side) * s.Side), b(a.size());
  SurroundRows(s, 0, s.Side, a.data());
  SurroundRows(plain, 0, s.Side, b.data());
  EXPECT_EQ(a, b);
}

}  // namespace
