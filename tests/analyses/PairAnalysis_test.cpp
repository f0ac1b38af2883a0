// One reconstruction of a prepared pair for every analysis. Each caller's own
// options record, turned into pair options, must give exactly the numbers the
// road's own entry gives with the record that caller composed for it; absurd
// options are refused with their sentence before any work; the SOR road and
// the joint fit's SOR start recover the generator's wavefront, sign included.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "analyses/ChromaticCore.h"
#include "analyses/FullFrameUnit.h"
#include "analyses/MultiFrameSorStart.h"
#include "analyses/MultiFrameUnit.h"
#include "analyses/PairAnalysis.h"
#include "diffraction/DiffractionPairKernel.h"
#include "imaging/KelvoErrors.h"
#include "roddier/InstrumentGeometry.h"
#include "roddier/RoddierCore.h"
#include "roddier/RoddierCore_Advanced.h"
#include "roddier/RoddierPipeline.h"
#include "synth/SynthInstrument.h"
#include "synth/SynthStar.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A small generated pair (100 mm f/5, 0.7 mm from focus, 64 x 64 px), EXTRA
// already in INTRA's orientation, centred: the crops are the frames.
struct TSmallPair {
  TSynthPair Pair;
  TByteMask Mask;
  TInstrumentParams Instrument;
  TPairGeometry Geometry;
};

TSynthOptics SmallOptics() {
  TSynthOptics optics;
  optics.ApertureMm = 100;
  optics.FocalLengthMm = 500;
  optics.DefocusMm = 0.7;
  return optics;
}

TSynthWavefront SmallWavefront() {
  TSynthWavefront wf;
  wf.Terms = {{4, 0, 40.0}, {2, 2, -15.0}};
  return wf;
}

const TSmallPair& Small() {
  static const TSmallPair p = [] {
    TSmallPair q;
    const TSynthOptics optics = SmallOptics();
    TSynthOptions opt;
    opt.Width = opt.Height = 64;
    opt.ExtraAsRecorded = false;
    q.Pair = GenerateSynthPair(optics, SmallWavefront(), opt);
    const double r = q.Pair.DiscDiameterPx / 2;
    q.Mask = BuildPupilMask(64, 64, 31.5, 31.5, r, 0.0);
    q.Instrument = SynthInstrument(optics);
    std::string err;
    if (!BuildPairGeometry(q.Instrument, r, MaskPixelCount(q.Mask), 0.0, 1, q.Geometry, err)) RaiseError(err);
    return q;
  }();
  return p;
}

TPreparedPair Prepared(const TSmallPair& s) {
  TPreparedPair pair;
  pair.IntraCrop = &s.Pair.Intra;
  pair.ExtraCrop = &s.Pair.Extra;
  pair.Mask = &s.Mask;
  pair.Instrument = s.Instrument;
  pair.Geometry = s.Geometry;
  InitPairRawImages(pair.Raw);
  return pair;
}

double Coefficient(const TWavefrontResult& w, int n, int m) {
  for (const TZernikeCoefficient& c : w.Coefficients)
    if (c.N == n && c.M == m) return c.ValueNm;
  return kNaN;
}

void ExpectSameWavefront(const TWavefrontResult& got, const TWavefrontResult& want) {
  ASSERT_FALSE(want.Coefficients.empty());
  ASSERT_EQ(got.Coefficients.size(), want.Coefficients.size());
  for (std::size_t i = 0; i < got.Coefficients.size(); ++i) {
    EXPECT_EQ(got.Coefficients[i].N, want.Coefficients[i].N);
    EXPECT_EQ(got.Coefficients[i].M, want.Coefficients[i].M);
    EXPECT_EQ(got.Coefficients[i].ValueNm, want.Coefficients[i].ValueNm) << i;
    EXPECT_EQ(got.Coefficients[i].Use, want.Coefficients[i].Use) << i;
  }
  EXPECT_EQ(got.FilteredRmsNm, want.FilteredRmsNm);
  EXPECT_EQ(got.FilteredPvNm, want.FilteredPvNm);
  EXPECT_EQ(got.ModalRmsNm, want.ModalRmsNm);
  EXPECT_TRUE(got.RawMap == want.RawMap);
  EXPECT_TRUE(got.FilteredMap == want.FilteredMap);
}

// The road's own entry with the record the caller composed for it.
struct TReference {
  bool Dm = false;
  TPairSolveOptions Sor;
  TAdvancedOptions Advanced;
};

struct TCallerCase {
  const char* Label;
  std::function<TPairAnalysisOptions()> Options;  // the caller's record turned into pair options
  std::function<TReference()> Reference;
  TRemovedModes Removed;  // the caller's own removal set
  bool DmOnWholePixels;
  bool SorStartGiven;
};

TMultiFrameOptions MultiFrame() {
  TMultiFrameOptions m;
  DefaultMultiFrameOptions(m);
  m.Iterations = 300;
  m.ZernikeOrder = 4;
  m.Advanced.MaxPasses = 1;
  return m;
}

TFullFrameOptions FullFrame(int model) {
  TFullFrameOptions f;
  DefaultFullFrameOptions(f);
  f.Model = model;
  f.Iterations = 300;
  f.ZernikeOrder = 4;
  f.Advanced.SORIterations = 300;
  f.Advanced.ZernikeOrder = 4;
  f.Advanced.MaxPasses = 1;
  return f;
}

TSolverSettings Settings(bool dm) {
  TSolverSettings s;
  DefaultSolverSettings(s);
  s.UseDM = dm;
  s.SORIterations = 300;
  s.ZernikeOrder = 4;
  s.DMPasses = 1;
  return s;
}

const TCallerCase kCallers[] = {
    {"MultiFrameSor",
     [] { return MultiFramePairOptions(MultiFrame(), mfmSOR, 1, SolveSorStartPair); },
     [] {
       TReference r;
       const TMultiFrameOptions m = MultiFrame();
       r.Sor =
           TPairSolveOptions{.Iterations = 300, .Relaxation = m.SORRelaxation, .ZernikeOrder = 4, .RemoveComa = true};
       return r;
     },
     {true, true, true, false, false},
     true,
     true},
    {"MultiFrameDm",
     [] { return MultiFramePairOptions(MultiFrame(), mfmDiffraction, 1, SolveSorStartPair); },
     [] {
       TReference r;
       r.Dm = true;
       const TMultiFrameOptions m = MultiFrame();
       r.Advanced = m.Advanced;
       r.Advanced.SORIterations = 300;
       r.Advanced.SORRelaxation = m.SORRelaxation;
       r.Advanced.ZernikeOrder = 4;
       r.Advanced.RemoveTilt = r.Advanced.RemoveDefocus = r.Advanced.RemoveComa = true;
       r.Advanced.RemoveAstigmatism = r.Advanced.RemoveSpherical = false;
       r.Advanced.Autocollimation = false;
       r.Advanced.DefocusSign = 1;
       r.Advanced.PlaneDefocusIntraMm = r.Advanced.PlaneDefocusExtraMm = 0;
       r.Advanced.SamplingScaleIntra = r.Advanced.SamplingScaleExtra = 1;
       return r;
     },
     {true, true, true, false, false},
     true,
     true},
    {"FullFrameSor",
     [] { return FullFramePairOptions(FullFrame(0), 1); },
     [] {
       TReference r;
       r.Sor = TPairSolveOptions{.Iterations = 300, .ZernikeOrder = 4, .RemoveComa = true};
       return r;
     },
     {true, true, true, false, false},
     false,
     false},
    {"FullFrameDm",
     [] { return FullFramePairOptions(FullFrame(1), 1); },
     [] {
       TReference r;
       r.Dm = true;
       r.Advanced = FullFrame(1).Advanced;
       r.Advanced.RemoveTilt = r.Advanced.RemoveDefocus = r.Advanced.RemoveComa = true;
       r.Advanced.RemoveAstigmatism = r.Advanced.RemoveSpherical = false;
       r.Advanced.Autocollimation = false;
       r.Advanced.DefocusSign = 1;
       return r;
     },
     {true, true, true, false, false},
     true,
     true},
    {"ChromaticSor",
     [] { return ChromaticPairOptions(Settings(false)); },
     [] {
       TReference r;
       r.Sor = TPairSolveOptions{.Iterations = 300, .ZernikeOrder = 4};
       return r;
     },
     {true, true, false, false, false},
     false,
     false},
    {"ChromaticDm",
     [] { return ChromaticPairOptions(Settings(true)); },
     [] {
       TReference r;
       r.Dm = true;
       SolverSettingsToOptions(r.Advanced, Settings(true));
       return r;
     },
     {true, true, false, false, false},
     true,
     true},
    {"WindowSor",
     [] { return PairAnalysisOptionsOf(Settings(false)); },
     [] {
       TReference r;
       r.Sor = TPairSolveOptions{.Iterations = 300, .ZernikeOrder = 4};
       return r;
     },
     {true, true, false, false, false},
     false,
     false},
};

class CallerReachesTheOneDispatch : public ::testing::TestWithParam<TCallerCase> {};

TEST_P(CallerReachesTheOneDispatch, SameNumbersAsTheRoadsOwnEntry) {
  const TCallerCase& c = GetParam();
  const TPairAnalysisOptions options = c.Options();
  EXPECT_EQ(options.Removed, c.Removed);
  EXPECT_EQ(options.DmOnWholePixels, c.DmOnWholePixels);
  EXPECT_EQ(static_cast<bool>(options.JointFitSorStart), c.SorStartGiven);
  EXPECT_EQ(CheckPairAnalysisOptions(options), "");

  const TSmallPair& s = Small();
  const TReference ref = c.Reference();
  EXPECT_EQ(options.Road, ref.Dm ? TPairRoad::prDm : TPairRoad::prSor);
  TPairAnalysisOutcome outcome;
  AnalyzePair(Prepared(s), options, outcome);
  TWavefrontResult want;
  if (ref.Dm) {
    TPairRawImages raw;
    InitPairRawImages(raw);
    TAdvancedDiagnostics diag;
    RunPairAnalysis(want, s.Pair.Intra, s.Pair.Extra, s.Mask, s.Instrument, s.Geometry, ref.Advanced, raw, diag);
    EXPECT_EQ(outcome.Diagnostics.ObjectiveFinal, diag.ObjectiveFinal);
    EXPECT_EQ(outcome.Diagnostics.Evaluations, diag.Evaluations);
    EXPECT_EQ(outcome.Backend, diag.Backend);
    EXPECT_EQ(outcome.SorIterations, diag.SorIterations);
  } else {
    TRoddierPairRunInfo info;
    SolveRoddierPair(want, s.Pair.Intra, s.Pair.Extra, s.Mask, s.Geometry.MapScaleNm, ref.Sor, &info);
    EXPECT_EQ(outcome.Backend, info.Sor.MethodText);
    EXPECT_EQ(outcome.SorIterations, info.Sor.Status.Iterations);
    EXPECT_EQ(outcome.Diagnostics.Evaluations, 0);  // the DM record stays empty on the SOR road
  }
  ExpectSameWavefront(outcome.Wavefront, want);
}

INSTANTIATE_TEST_SUITE_P(Callers, CallerReachesTheOneDispatch, ::testing::ValuesIn(kCallers),
                         [](const auto& tpi) { return std::string(tpi.param.Label); });

// Where each caller differs, it differs as an option.
TEST(CallerPairOptions, DifferencesAreOptions) {
  TMultiFrameOptions m = MultiFrame();
  m.ZernikeOrder = 30;
  EXPECT_EQ(MultiFramePairOptions(m, mfmDiffraction, 1, {}).ZernikeOrder, 20);  // the DM road's range
  EXPECT_EQ(MultiFramePairOptions(m, mfmSOR, -1, {}).ZernikeOrder, 30);
  EXPECT_EQ(MultiFramePairOptions(m, mfmSOR, -1, {}).DefocusSign, -1);
  // The SOR start's own run hands no start on: a start cannot reach another joint fit.
  EXPECT_FALSE(static_cast<bool>(MultiFramePairOptions(m, mfmDiffraction, 1, {}).JointFitSorStart));
  // Full frame: the DM road takes the advanced options' SOR start and order, not the SOR road's.
  TFullFrameOptions f = FullFrame(1);
  f.Iterations = 900;
  f.ZernikeOrder = 6;
  f.Advanced.SORIterations = 700;
  const TPairAnalysisOptions dm = FullFramePairOptions(f, 1);
  EXPECT_EQ(dm.SorIterations, 700);
  EXPECT_EQ(dm.ZernikeOrder, 4);
  // The descent as the set asks for it, on the frames' own pixels.
  EXPECT_EQ(dm.Dm.GradientDescent, f.Advanced.GradientDescent);
  EXPECT_TRUE(dm.DmOnWholePixels);
  f.Model = 0;
  const TPairAnalysisOptions sor = FullFramePairOptions(f, 1);
  EXPECT_EQ(sor.SorIterations, 900);
  EXPECT_EQ(sor.ZernikeOrder, 6);
  // The chromatic channels: the descent as the settings ask for it, and on
  // the DM road the planes' own pixels.
  TAdvancedOptions asked;
  SolverSettingsToOptions(asked, Settings(true));
  EXPECT_EQ(ChromaticPairOptions(Settings(true)).Dm.GradientDescent, asked.GradientDescent);
  EXPECT_TRUE(ChromaticPairOptions(Settings(true)).DmOnWholePixels);
  EXPECT_FALSE(ChromaticPairOptions(Settings(false)).DmOnWholePixels);
}

// The DM road composes its record from the one options record and the pair.
TEST(DmOptionsOf, CommonFieldsAndThePairsPlanes) {
  TPairAnalysisOptions o;
  o.Road = TPairRoad::prDm;
  o.SorIterations = 1234;
  o.SorRelaxation = 1.5;
  o.ZernikeOrder = 6;
  o.Removed = {false, true, false, true, true};
  o.Autocollimation = true;
  o.DefocusSign = -1;
  o.Dm.MaxPasses = 5;
  o.Dm.RemoveTilt = true;  // overridden by the one removal set
  TPreparedPair pair;
  pair.PlaneDefocusIntraMm = 1.9;
  pair.PlaneDefocusExtraMm = 2.1;
  pair.SamplingScaleIntra = 0.95;
  pair.SamplingScaleExtra = 1.05;
  const TAdvancedOptions a = DmOptionsOf(o, pair);
  EXPECT_EQ(a.SORIterations, 1234);
  EXPECT_EQ(a.SORRelaxation, 1.5);
  EXPECT_EQ(a.ZernikeOrder, 6);
  EXPECT_EQ(RemovedModesOf(a), (TRemovedModes{false, true, false, true, true}));
  EXPECT_TRUE(a.Autocollimation);
  EXPECT_EQ(a.DefocusSign, -1);
  EXPECT_EQ(a.MaxPasses, 5);
  EXPECT_EQ(a.PlaneDefocusIntraMm, 1.9);
  EXPECT_EQ(a.PlaneDefocusExtraMm, 2.1);
  EXPECT_EQ(a.SamplingScaleIntra, 0.95);
  EXPECT_EQ(a.SamplingScaleExtra, 1.05);
}

struct TAbsurdCase {
  const char* Label;
  std::function<void(TPairAnalysisOptions&)> Spoil;
  const char* Sentence;  // empty: accepted
};

const TAbsurdCase kAbsurd[] = {
    {"Defaults", [](TPairAnalysisOptions&) {}, ""},
    {"UnknownRoad", [](TPairAnalysisOptions& o) { o.Road = static_cast<TPairRoad>(7); },
     "Unknown wavefront reconstruction mode."},
    {"NoSweeps", [](TPairAnalysisOptions& o) { o.SorIterations = 0; },
     "The SOR iteration count must be 1 through 1000000."},
    {"TooManySweeps", [](TPairAnalysisOptions& o) { o.SorIterations = 1000001; },
     "The SOR iteration count must be 1 through 1000000."},
    {"RelaxationTwo", [](TPairAnalysisOptions& o) { o.SorRelaxation = 2.0; },
     "The SOR relaxation factor must be a number greater than 0 and less than 2."},
    {"RelaxationNaN", [](TPairAnalysisOptions& o) { o.SorRelaxation = kNaN; },
     "The SOR relaxation factor must be a number greater than 0 and less than 2."},
    {"NegativeOrder", [](TPairAnalysisOptions& o) { o.ZernikeOrder = -1; },
     "The Zernike order of the fit must be 0 through 100."},
    {"HugeOrder", [](TPairAnalysisOptions& o) { o.ZernikeOrder = 101; },
     "The Zernike order of the fit must be 0 through 100."},
    // The DM settings are read on the DM road only.
    {"SorRoadIgnoresDm", [](TPairAnalysisOptions& o) { o.Dm.MaxPasses = 0; }, ""},
    {"DmNoPasses",
     [](TPairAnalysisOptions& o) {
       o.Road = TPairRoad::prDm;
       o.Dm.MaxPasses = 0;
     },
     "Advanced passes must be positive; steps must satisfy 0 < min <= initial."},
    {"DmStepsSwapped",
     [](TPairAnalysisOptions& o) {
       o.Road = TPairRoad::prDm;
       o.Dm.InitialStepNm = 0.5;
       o.Dm.MinStepNm = 1.0;
     },
     "Advanced passes must be positive; steps must satisfy 0 < min <= initial."},
    {"DmStepNaN",
     [](TPairAnalysisOptions& o) {
       o.Road = TPairRoad::prDm;
       o.Dm.InitialStepNm = kNaN;
     },
     "Advanced passes must be positive; steps must satisfy 0 < min <= initial."},
    {"DmGridNotPowerOfTwo",
     [](TPairAnalysisOptions& o) {
       o.Road = TPairRoad::prDm;
       o.Dm.GridSize = 48;
     },
     "FFT grid must be 0 (automatic) or a power of two from 16 through 4096."},
    {"DmGridTooSmall",
     [](TPairAnalysisOptions& o) {
       o.Road = TPairRoad::prDm;
       o.Dm.GridSize = 8;
     },
     "FFT grid must be 0 (automatic) or a power of two from 16 through 4096."},
    {"DmGridTooLarge",
     [](TPairAnalysisOptions& o) {
       o.Road = TPairRoad::prDm;
       o.Dm.GridSize = 8192;
     },
     "FFT grid must be 0 (automatic) or a power of two from 16 through 4096."},
};

class AbsurdPairOptions : public ::testing::TestWithParam<TAbsurdCase> {};

TEST_P(AbsurdPairOptions, CheckSaysWhichFieldAndTheAnalysisRefusesFirst) {
  const TAbsurdCase& c = GetParam();
  TPairAnalysisOptions o;
  c.Spoil(o);
  EXPECT_EQ(CheckPairAnalysisOptions(o), c.Sentence);
  // No crops at all: the options' sentence comes before the pair's.
  TPairAnalysisOutcome outcome;
  outcome.Backend = "stale";
  try {
    AnalyzePair(TPreparedPair(), o, outcome);
    FAIL() << "no exception";
  } catch (const EKelvoError& e) {
    EXPECT_STREQ(e.what(), *c.Sentence ? c.Sentence : "The pair has no prepared crops.");
  }
  EXPECT_EQ(outcome.Backend, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, AbsurdPairOptions, ::testing::ValuesIn(kAbsurd),
                         [](const auto& tpi) { return std::string(tpi.param.Label); });

// The SOR road against the generator's truth: spherical and astigmatism with
// their signs; tilt and defocus removed from the filtered map by default.
TEST(AnalyzePair, SorRoadRecoversTheGeneratorsWavefront) {
  const TSmallPair& s = Small();
  TPairAnalysisOutcome outcome;
  AnalyzePair(Prepared(s), TPairAnalysisOptions(), outcome);
  // Geometric optics on a 37 px disc 0.7 mm from focus reads the spherical
  // term some 15 % low (the Fresnel edge); the sign and the size must hold.
  EXPECT_NEAR(Coefficient(outcome.Wavefront, 4, 0), 40.0, 10.0);
  EXPECT_NEAR(Coefficient(outcome.Wavefront, 2, 2), -15.0, 4.0);
  EXPECT_NEAR(Coefficient(outcome.Wavefront, 2, -2), 0.0, 4.0);
  for (const TZernikeCoefficient& c : outcome.Wavefront.Coefficients) {
    if ((c.N == 1 && std::abs(c.M) == 1) || (c.N == 2 && c.M == 0)) {
      EXPECT_FALSE(c.Use) << c.N << "," << c.M;
    }
  }
  EXPECT_GT(outcome.SorIterations, 0);
  EXPECT_FALSE(outcome.Backend.empty());
}

// The joint fit's SOR start, handed in as a callable: the two planes of a
// camera-recorded pair solved on the SOR road, spherical with its sign.
TEST(SolveSorStartPair, SolvesThePlanesOnTheSorRoad) {
  const TSynthOptics optics = SmallOptics();
  TSynthOptions opt;
  opt.Width = opt.Height = 64;
  const TSynthPair recorded = GenerateSynthPair(optics, SmallWavefront(), opt);
  TMeasurementPlane intra, extra;
  InitMeasurementPlane(intra, "intra");
  InitMeasurementPlane(extra, "extra");
  intra.Image = recorded.Intra;
  extra.Image = recorded.Extra;
  SetPlanePosition(intra, -optics.DefocusMm, TPlanePositionSource::ppsExplicit, 0);
  SetPlanePosition(extra, optics.DefocusMm, TPlanePositionSource::ppsExplicit, 0);
  TInstrumentParams instrument = Small().Instrument;
  instrument.DefocusMm = 0;
  TWavefrontResult combined;
  ASSERT_TRUE(SolveSorStartPair(intra, extra, instrument, 0.0, 4, combined));
  EXPECT_NEAR(Coefficient(combined, 4, 0), 40.0, 10.0);
  EXPECT_LT(Coefficient(combined, 2, 2), 0.0);
}

}  // namespace
