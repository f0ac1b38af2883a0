// The entry of the DM mode: the raw-image record, the method names, and the
// dispatch between the DM pair fit and the multi-plane joint fit of a pair.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "diffraction/DiffractionPairKernel.h"
#include "diffraction/DiffractionSolver.h"
#include "imaging/KelvoErrors.h"
#include "roddier/InstrumentGeometry.h"
#include "roddier/RoddierCore.h"
#include "roddier/RoddierCore_Advanced.h"
#include "synth/SynthStar.h"
#include "tests/support/TestRun.h"

namespace {

// Kernel 1 alone has a name of its own. The values 0, 2 and -1 share the DM name, which matches
// the dispatch tested further down, where 0 and 2 run the DM pair fit.
TEST(PairMethodName, NamesEachKernel) {
  EXPECT_EQ(PairMethodName(1), "multi-plane joint fit");
  for (int kernel : {0, 2, -1}) EXPECT_EQ(PairMethodName(kernel), "DM (pair)") << kernel;
}

// One row of inputs for SetPairRawImages and the Enabled flag it must produce. A width of 0 stands
// for a frame that is absent.
struct TRawCase {
  int intraWidth;
  int extraWidth;
  double pixelUm;
  bool enabled;
};

class SetPairRawImagesCase : public ::testing::TestWithParam<TRawCase> {};

TEST_P(SetPairRawImagesCase, EnabledOnlyWithBothFramesAndAPixelSize) {
  const TRawCase c = GetParam();
  // The height drops to 0 together with the width, so the missing frame is a proper 0 x 0 image
  // and not one with rows of no columns.
  const TDoubleImage intra(c.intraWidth, c.intraWidth > 0 ? 4 : 0, 1.0);
  const TDoubleImage extra(c.extraWidth, c.extraWidth > 0 ? 4 : 0, 2.0);
  TPairRawImages raw;
  // Starts the flag at the opposite of the expected value. A call that left it alone would fail in
  // both directions, for the enabled row as well as for the disabled ones.
  raw.Enabled = !c.enabled;
  // The EXTRA centre x is NaN in all rows, including the one that expects Enabled, so an unknown
  // centre must not disable the record. It has to come back as NaN.
  SetPairRawImages(raw, intra, extra, 1.5, 2.5, NAN, 4.5, c.pixelUm);
  EXPECT_EQ(raw.Enabled, c.enabled);
  // The record holds the addresses of the caller's frames, so both images must outlive the record.
  EXPECT_EQ(raw.IntraImage, &intra);  // shared, not copied
  EXPECT_EQ(raw.ExtraImage, &extra);
  EXPECT_EQ(raw.IntraCentreX, 1.5);
  EXPECT_EQ(raw.IntraCentreY, 2.5);
  EXPECT_TRUE(std::isnan(raw.ExtraCentreX));
  EXPECT_EQ(raw.ExtraCentreY, 4.5);
  // NaN compares unequal to itself, so the NaN row needs isnan. The pixel size is stored even when
  // it disables the record.
  if (std::isnan(c.pixelUm))
    EXPECT_TRUE(std::isnan(raw.PixelSizeUm));
  else
    EXPECT_EQ(raw.PixelSizeUm, c.pixelUm);
}

// The first row is the one that is enabled. The others break one condition at a time: no INTRA, no
// EXTRA, then a pixel size of 0, below 0 and NaN. NaN matters because a test written as "size <=
// 0" would let it through.
INSTANTIATE_TEST_SUITE_P(Frames, SetPairRawImagesCase,
                         ::testing::Values(TRawCase{8, 8, 3.76, true}, TRawCase{0, 8, 3.76, false},
                                           TRawCase{8, 0, 3.76, false}, TRawCase{8, 8, 0.0, false},
                                           TRawCase{8, 8, -1.0, false}, TRawCase{8, 8, NAN, false}));

TEST(InitPairRawImages, ResetsTheRecord) {
  const TDoubleImage img(4, 4, 1.0);
  TPairRawImages raw;
  // Fills all fields with values other than the reset ones first, so the checks below show that
  // the reset wrote them.
  SetPairRawImages(raw, img, img, 1, 2, 3, 4, 5);
  InitPairRawImages(raw);
  EXPECT_FALSE(raw.Enabled);
  EXPECT_EQ(raw.IntraImage, nullptr);
  EXPECT_EQ(raw.ExtraImage, nullptr);
  EXPECT_EQ(raw.PixelSizeUm, 0.0);
  // Unknown centres are NaN and not 0, because 0 is a valid pixel coordinate.
  for (double v : {raw.IntraCentreX, raw.IntraCentreY, raw.ExtraCentreX, raw.ExtraCentreY}) EXPECT_TRUE(std::isnan(v));
}

// A small generated pair (f/5, 0.7 mm from focus, 64 x 64 px crops) prepared as
// the main window prepares it.
struct TPreparedPair {
  TSynthPair Pair;
  TDoubleImage Intra, Extra;
  TByteMask Mask;
  TInstrumentParams Instrument;
  TPairGeometry Geometry;
  TAdvancedOptions Options;
};

const TPreparedPair& Prepared() {
  // Built on the first call and then shared by all tests of the program. It is const, so a test
  // that needs other options or another geometry changes a copy. If the lambda throws, the static
  // stays unset and the next call builds it again.
  static const TPreparedPair p = [] {
    TPreparedPair q;
    TSynthOptics optics;
    optics.ApertureMm = 100;
    optics.FocalLengthMm = 500;
    optics.DefocusMm = 0.7;
    TSynthWavefront wf;
    wf.Terms = {{4, 0, 40.0}, {2, 2, -15.0}};
    TSynthOptions opt;
    opt.Width = opt.Height = 64;
    opt.ExtraAsRecorded = false;
    q.Pair = GenerateSynthPair(optics, wf, opt);
    q.Intra = q.Pair.Intra;
    q.Extra = q.Pair.Extra;
    const double r = q.Pair.DiscDiameterPx / 2;
    // 31.5 is the centre of 64 pixels counted from 0, (64 - 1) / 2. The last argument leaves the
    // pupil without an obstruction.
    q.Mask = BuildPupilMask(64, 64, 31.5, 31.5, r, 0.0);
    q.Instrument.ApertureMm = optics.ApertureMm;
    q.Instrument.FocalLengthMm = optics.FocalLengthMm;
    q.Instrument.PixelSizeUm = optics.PixelSizeUm;
    q.Instrument.Binning = 1;
    q.Instrument.WavelengthNm = optics.WavelengthNm;
    q.Instrument.DefocusMm = optics.DefocusMm;
    std::string err;
    if (!BuildPairGeometry(q.Instrument, r, MaskPixelCount(q.Mask), 0.0, 1, q.Geometry, err)) RaiseError(err);
    TSolverSettings settings;
    DefaultSolverSettings(settings);
    // Order and passes must be set before SolverSettingsToOptions, which carries the settings over
    // into the options.
    settings.ZernikeOrder = 4;
    settings.DMPasses = 1;
    SolverSettingsToOptions(q.Options, settings);
    return q;
  }();
  return p;
}

// The kernel's three checks end the call before any work: the sentence, the
// result untouched, the record reset (SOR residual NaN).
struct TKernelCheckCase {
  const char* Label;
  // Any value but 64 replaces the prepared EXTRA frame by a flat one of this width.
  int ExtraWidth;
  double DiscRadiusPx;
  double GeometryDefocusMm;
  const char* Message;
};

class KernelChecks : public ::testing::TestWithParam<TKernelCheckCase> {};

TEST_P(KernelChecks, RefuseBeforeAnyWork) {
  const TKernelCheckCase c = GetParam();
  const TPreparedPair& p = Prepared();
  TAdvancedOptions options = p.Options;
  // Selects the multi-plane joint fit. With another value the DM fit would run and these sentences
  // would not appear.
  options.PairKernel = 1;
  TPairGeometry geometry = p.Geometry;
  geometry.DiscRadiusPx = c.DiscRadiusPx;
  geometry.DefocusMm = c.GeometryDefocusMm;
  const TDoubleImage extra = c.ExtraWidth == 64 ? p.Extra : TDoubleImage(c.ExtraWidth, 64, 1.0);
  TWavefrontResult result;
  result.ModalRmsNm = 12.5;
  TAdvancedDiagnostics diag;
  // Stale texts and a count of 7 show below that the diagnostics are cleared even though the call
  // ends with an exception.
  diag.Backend = diag.Message = diag.KernelWarnings = "stale";
  diag.Evaluations = 7;
  TPairRawImages raw;
  InitPairRawImages(raw);
  try {
    RunPairAnalysis(result, p.Intra, extra, p.Mask, p.Instrument, geometry, options, raw, diag);
    // Reached when nothing was thrown. FAIL records the failure and returns from the test, so the
    // checks after the catch are skipped.
    FAIL() << "no exception";
  } catch (const EKelvoError& e) {
    EXPECT_STREQ(e.what(), c.Message);
  }
  EXPECT_EQ(result.ModalRmsNm, 12.5);
  EXPECT_EQ(diag.Backend, "");
  EXPECT_EQ(diag.Message, "");
  EXPECT_EQ(diag.KernelWarnings, "");
  EXPECT_EQ(diag.Evaluations, 0);
  EXPECT_TRUE(std::isnan(diag.SorResidual));
}

// The radius limit is exclusive: exactly 2.0 px is refused. A defocus of 0 and one of NaN both
// count as unknown and give the same sentence.
INSTANTIATE_TEST_SUITE_P(
    Cases, KernelChecks,
    ::testing::Values(
        TKernelCheckCase{"Sizes", 60, 20.0, 0.7, "Multi-plane kernel: INTRA, EXTRA and mask differ in size"},
        TKernelCheckCase{"Radius", 64, 2.0, 0.7, "Multi-plane kernel: disc radius must be > 2 px"},
        TKernelCheckCase{"Defocus", 64, 20.0, 0.0, "Multi-plane kernel: the defocus of the pair is unknown"},
        TKernelCheckCase{"NaNDefocus", 64, 20.0, NAN, "Multi-plane kernel: the defocus of the pair is unknown"}),
    [](const auto& tpi) { return std::string(tpi.param.Label); });

// A stop request during the kernel's reconstruction reaches the caller with its
// sentence; the caller's previous result stays as it was.
TEST(RunPairAnalysis, StopRequestLeavesThePreviousResult) {
  TTestRun Run;
  const TPreparedPair& p = Prepared();
  TAdvancedOptions options = p.Options;
  options.PairKernel = 1;
  TWavefrontResult result;
  result.ModalRmsNm = 12.5;
  // One default coefficient makes the earlier result recognisable: its size must still be 1 after
  // the stop.
  result.Coefficients.push_back({});
  TAdvancedDiagnostics diag;
  TPairRawImages raw;
  InitPairRawImages(raw);
  // The stop is requested before the call, so the outcome does not depend on timing between
  // threads.
  Run.Control.RequestStop();
  try {
    RunPairAnalysis(result, p.Intra, p.Extra, p.Mask, p.Instrument, p.Geometry, options, raw, diag);
    FAIL() << "no exception";
  } catch (const EDiffractionCancelled& e) {
    EXPECT_STREQ(e.what(), "Calculation stopped by the user.");
  }
  EXPECT_EQ(result.ModalRmsNm, 12.5);
  EXPECT_EQ(result.Coefficients.size(), 1u);
}

// A flat frame has no pixel above its half level and falls back to the geometric centre: (9 - 1) /
// 2 = 4 and (6 - 1) / 2 = 2.5. An empty image follows the same formula, (0 - 1) / 2 = -0.5.
TEST(DiscCentroid, FlatFrameGivesItsCentreAndADiscItsCentroid) {
  double x = 0, y = 0;
  DiscCentroid(TDoubleImage(9, 6, 3.0), x, y);
  EXPECT_EQ(x, 4.0);
  EXPECT_EQ(y, 2.5);
  DiscCentroid(TDoubleImage(), x, y);
  EXPECT_EQ(x, -0.5);
  // Two bright pixels of different excess over the half level (0 .. 10: mid 5).
  TDoubleImage img(10, 8, 0.0);
  img[2][3] = 10.0;  // excess 5
  img[6][7] = 8.0;   // excess 3
  // Pixels at 0 lie under the half level and carry no weight. The result is x = (15 + 21) / 8 =
  // 4.5 and y = (10 + 18) / 8 = 3.5.
  DiscCentroid(img, x, y);
  EXPECT_DOUBLE_EQ(x, (3 * 5.0 + 7 * 3.0) / 8.0);
  EXPECT_DOUBLE_EQ(y, (2 * 5.0 + 6 * 3.0) / 8.0);
}

// Kernel 0 (and any value but 1) is the DM pair fit with the same arguments: the
// same record and result as a direct call, whatever the raw images hold.
TEST(RunPairAnalysis, OtherKernelsRunTheDmPairFit) {
  const TPreparedPair& p = Prepared();
  TWavefrontResult direct;
  TAdvancedDiagnostics directDiag;
  FitDiffractionModel(direct, p.Intra, p.Extra, p.Mask, p.Instrument, p.Geometry, p.Options, directDiag);
  // Without this an empty fit would make the comparison of the coefficients below pass with
  // nothing compared.
  ASSERT_FALSE(direct.Coefficients.empty());
  for (int kernel : {0, 2}) {
    TAdvancedOptions options = p.Options;
    options.PairKernel = kernel;
    TPairRawImages raw;
    InitPairRawImages(raw);
    TWavefrontResult result;
    TAdvancedDiagnostics diag;
    diag.KernelWarnings = "stale";
    RunPairAnalysis(result, p.Intra, p.Extra, p.Mask, p.Instrument, p.Geometry, options, raw, diag);
    EXPECT_EQ(diag.KernelWarnings, "");
    EXPECT_EQ(diag.Backend, directDiag.Backend);
    EXPECT_EQ(diag.SearchMethod, directDiag.SearchMethod);
    EXPECT_EQ(diag.Evaluations, directDiag.Evaluations);
    // Exact equality is meant: both calls run the same calculation on the same input, so a
    // tolerance would hide a difference in the arguments passed on.
    EXPECT_EQ(diag.ObjectiveFinal, directDiag.ObjectiveFinal);
    ASSERT_EQ(result.Coefficients.size(), direct.Coefficients.size());
    for (size_t i = 0; i < result.Coefficients.size(); ++i)
      EXPECT_EQ(result.Coefficients[i].ValueNm, direct.Coefficients[i].ValueNm) << i;
  }
}

}  // namespace
