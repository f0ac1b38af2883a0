// Pairing of INTRA and EXTRA frame records (every mode and tolerance,
// asymmetric pairs, disabled frames, manual pair numbers) and the per-frame
// disc and defocus rules around it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "analyses/MultiFrameUnit.h"
#include "imaging/KelvoErrors.h"
#include "imaging/StopRequest.h"
#include "imaging/TextFormat.h"
#include "synth/SynthInstrument.h"
#include "synth/SynthStar.h"
#include "tests/support/TestRun.h"

namespace {

// A frame in shorthand for the tables, with zero standing for not given: no defocus entered, no
// disc entered, no pair number. The cases fill it by position, as in {0, 1.00}, so a new member
// belongs at the end with a default, or the existing rows would shift their values.
struct TFrameSpec {
  int side;  // 0 INTRA, 1 EXTRA
  double defocusAbsMm;
  double discPx = 0;
  bool use = true;
  int pairId = 0;
};

// Numbers the files from 1 while the array counts from 0, so frames[1] is f2.fits, matching the
// "#2" that FrameLabel prints. The frames carry no pixels, so whatever is decided from them rests
// on the entered numbers alone.
TRoddierFrameArray Frames(const std::vector<TFrameSpec>& specs) {
  TRoddierFrameArray frames;
  int i = 0;
  for (const auto& s : specs) {
    TRoddierFrame f;
    // The side goes in before InitRoddierFrame and has to survive it, while the other fields are
    // set afterwards. The labels and the pairing in the tests below depend on that.
    f.Side = s.side;
    InitRoddierFrame(f);
    f.FileName = "/data/f" + std::to_string(++i) + ".fits";
    f.DefocusAbsMm = s.defocusAbsMm;
    f.DiscDiameterPx = s.discPx;
    f.Use = s.use;
    f.PairId = s.pairId;
    AppendRoddierFrame(frames, f);
  }
  return frames;
}

// 200 mm f/5 with 10 um pixels: a disc of D px means D * 0.05 mm of defocus.
TInstrumentParams DiscInstrument() {
  TInstrumentParams in;
  in.ApertureMm = 200;
  in.FocalLengthMm = 1000;
  in.PixelSizeUm = 10;
  in.Binning = 1;
  in.WavelengthNm = 550;
  return in;
}

// One row of the pairing table. The frame numbers in pairs and unpaired are zero-based positions
// in frames, and both lists are compared element by element, so their order is part of the
// expectation. In the rows below, kind 0 is a symmetric pair, 1 an asymmetric one and 2 a manual
// one.
struct TPairingCase {
  const char* name;
  std::vector<TFrameSpec> frames;
  TPairingMode mode;
  double tolerance;
  double maxAsymmetry;
  bool discInstrument;
  std::vector<std::vector<int>> pairs;  // intra, extra, kind
  std::vector<std::pair<int, std::string>> unpaired;
  std::string warning;  // a part of the warning text, "" = no warning
};

class PairingTable : public ::testing::TestWithParam<TPairingCase> {};

// Each row starts from the default options and overrides just the mode and the two limits. Without
// discInstrument the instrument keeps its initial values, so a disc diameter cannot be turned into
// a defocus there.
TEST_P(PairingTable, PairsAndReasons) {
  // The expected reasons hold numbers such as "0.8000 mm", so the separator is fixed here and does
  // not depend on an earlier test or on the locale.
  SetDisplayDecimalSeparator('.');
  const TPairingCase& c = GetParam();
  const TRoddierFrameArray frames = Frames(c.frames);
  TMultiFrameOptions o;
  DefaultMultiFrameOptions(o);
  o.PairingMode = c.mode;
  o.PairingToleranceMm = c.tolerance;
  o.MaxAsymmetry = c.maxAsymmetry;
  TInstrumentParams in;
  if (c.discInstrument) in = DiscInstrument();
  std::string warnings;
  TFramePairIndexArray pairs;
  TUnpairedFrameArray unpaired;
  PairFrames(frames, in, 0, o, warnings, pairs, unpaired);
  // The count is an ASSERT because the loop indexes c.pairs with the positions of the result; a
  // surplus pair would otherwise read past the end of the expected list. The unpaired list below
  // is guarded the same way.
  ASSERT_EQ(pairs.size(), c.pairs.size()) << c.name;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    EXPECT_EQ(pairs[i].IntraIndex, c.pairs[i][0]) << c.name << " pair " << i;
    EXPECT_EQ(pairs[i].ExtraIndex, c.pairs[i][1]) << c.name << " pair " << i;
    EXPECT_EQ(pairs[i].Kind, c.pairs[i][2]) << c.name << " pair " << i;
  }
  ASSERT_EQ(unpaired.size(), c.unpaired.size()) << c.name;
  for (std::size_t i = 0; i < unpaired.size(); ++i) {
    EXPECT_EQ(unpaired[i].FrameIndex, c.unpaired[i].first) << c.name;
    EXPECT_EQ(unpaired[i].Reason, c.unpaired[i].second) << c.name;
  }
  // An empty expectation demands that no warning at all was given, while a filled one needs to be
  // just a part of the text.
  if (c.warning.empty())
    EXPECT_EQ(warnings, "") << c.name;
  else
    EXPECT_NE(warnings.find(c.warning), std::string::npos) << c.name << ": " << warnings;
}

INSTANTIATE_TEST_SUITE_P(
    Modes, PairingTable,
    ::testing::Values(
        TPairingCase{"nearest defocus, ordered by INTRA",
                     {{0, 1.00}, {0, 1.20}, {1, 1.21}, {1, 1.01}},
                     pmSymmetric,
                     0.05,
                     0.5,
                     false,
                     {{0, 3, 0}, {1, 2, 0}},
                     {},
                     ""},
        TPairingCase{"no defocus anywhere: load order, surplus INTRA",
                     {{0, 0}, {0, 0}, {0, 0}, {1, 0}, {1, 0}},
                     pmSymmetric,
                     0.05,
                     0.5,
                     false,
                     {{0, 3, 0}, {1, 4, 0}},
                     {{2, "no free EXTRA frame left (surplus INTRA)"}},
                     "5 frame(s) without defocus and without disc geometry: paired in load order"},
        TPairingCase{
            "asymmetry allowed", {{0, 0.8}, {1, 1.2}}, pmAllowAsymmetric, 0.05, 0.5, false, {{0, 1, 1}}, {}, ""},
        TPairingCase{"asymmetry beyond the allowance",
                     {{0, 0.4}, {1, 1.2}},
                     pmAllowAsymmetric,
                     0.05,
                     0.5,
                     false,
                     {},
                     {{0, "nearest free EXTRA differs by 0.8000 mm (tolerance 0.0500 mm, mode asymmetric allowed)"},
                      {1, "nearest free INTRA differs by 0.8000 mm (tolerance 0.0500 mm, mode asymmetric allowed)"}},
                     ""},
        TPairingCase{"symmetric mode refuses the asymmetric pair",
                     {{0, 0.8}, {1, 1.2}},
                     pmSymmetric,
                     0.05,
                     0.5,
                     false,
                     {},
                     {{0, "nearest free EXTRA differs by 0.4000 mm (tolerance 0.0500 mm, mode symmetric)"},
                      {1, "nearest free INTRA differs by 0.4000 mm (tolerance 0.0500 mm, mode symmetric)"}},
                     ""},
        TPairingCase{
            "tolerance edge is inclusive", {{0, 1.00}, {1, 1.05}}, pmSymmetric, 0.05, 0.5, false, {{0, 1, 0}}, {}, ""},
        TPairingCase{"disc-derived defocus within 15 %",
                     {{0, 0, 20.0}, {1, 0, 22.4}},
                     pmSymmetric,
                     0.05,
                     0.5,
                     true,
                     {{0, 1, 0}},
                     {},
                     "2 frame(s) without defocus: paired by the disc-derived defocus as symmetric pairs"},
        TPairingCase{"disc-derived defocus beyond 15 %",
                     {{0, 0, 20.0}, {1, 0, 24.0}},
                     pmSymmetric,
                     0.05,
                     0.5,
                     true,
                     {},
                     {{0, "nearest free EXTRA differs by 0.2000 mm (tolerance 0.0500 mm, mode symmetric)"},
                      {1, "nearest free INTRA differs by 0.2000 mm (tolerance 0.0500 mm, mode symmetric)"}},
                     "2 frame(s) without defocus"},
        TPairingCase{"a frame with defocus never pairs one without",
                     {{0, 1.0}, {1, 0}},
                     pmSymmetric,
                     0.05,
                     0.5,
                     false,
                     {},
                     {{0, "nearest free EXTRA differs by 1.0000 mm (tolerance 0.0500 mm, mode symmetric)"},
                      {1, "nearest free INTRA differs by 1.0000 mm (tolerance 0.0500 mm, mode symmetric)"}},
                     "1 frame(s) without defocus and without disc geometry"},
        TPairingCase{"disabled frames take no part",
                     {{0, 1.0, 0, false}, {0, 1.02}, {1, 1.0}, {1, 1.0, 0, false}},
                     pmSymmetric,
                     0.05,
                     0.5,
                     false,
                     {{1, 2, 0}},
                     {},
                     ""},
        TPairingCase{"surplus EXTRA",
                     {{0, 1.0}, {1, 1.0}, {1, 1.01}},
                     pmSymmetric,
                     0.05,
                     0.5,
                     false,
                     {{0, 1, 0}},
                     {{2, "no free INTRA frame left (surplus EXTRA)"}},
                     ""},
        TPairingCase{"manual pairs",
                     {{0, 0, 0, true, 3},
                      {0, 0, 0, true, 3},
                      {1, 0, 0, true, 3},
                      {0, 0, 0, true, 0},
                      {0, 0, 0, true, 5},
                      {1, 0, 0, true, 5},
                      {1, 0, 0, false, 5}},
                     pmManual,
                     0.05,
                     0.5,
                     false,
                     {{4, 5, 2}},
                     {{0, "manual pair 3 has 2 INTRA and 1 EXTRA frame(s), exactly one of each is required"},
                      {1, "manual pair 3 has 2 INTRA and 1 EXTRA frame(s), exactly one of each is required"},
                      {2, "manual pair 3 has 2 INTRA and 1 EXTRA frame(s), exactly one of each is required"},
                      {3, "manual pairing: no pair number assigned"}},
                     ""}),
    [](const ::testing::TestParamInfo<TPairingCase>& tpi) { return "Case" + std::to_string(tpi.index); });

// Checks the label form (number from 1, side, file name without its directory) and the way the
// reasons and warnings are joined.
TEST(FramePairing, FrameLabelAndUnpairedText) {
  const TRoddierFrameArray frames = Frames({{0, 1.0}, {1, 2.0}});
  EXPECT_EQ(FrameLabel(frames, 1), "#2 EXTRA f2.fits");
  TUnpairedFrameArray u;
  AddUnpairedFrame(u, 0, "a");
  // Only two frames exist, so index 7 names none. The entry must not show up in the text, nor
  // leave an empty place between the two valid ones.
  AddUnpairedFrame(u, 7, "out of range");
  AddUnpairedFrame(u, 1, "b");
  EXPECT_EQ(UnpairedFramesText(frames, u), "#1 INTRA f1.fits: a; #2 EXTRA f2.fits: b");
  std::string w;
  // An empty warning must add neither text nor a separator; otherwise the next one would start
  // with "; ".
  AppendWarning(w, "");
  EXPECT_EQ(w, "");
  AppendWarning(w, "x");
  AppendWarning(w, "y");
  EXPECT_EQ(w, "x; y");
}

// The order in which sources are consulted: a frame's own entry comes first, then the instrument's
// defocus, then the value worked out from the disc. The source code returned beside each number
// tells which one was taken.
TEST(FramePairing, DefocusAndDiscRules) {
  // The result is the harmonic mean, 2 * 1 * 3 / (1 + 3) = 1.5, not the arithmetic mean of 2. When
  // one side has no defocus, the formula would give 0, so the other side's value is taken as it
  // is.
  EXPECT_DOUBLE_EQ(EffectiveDefocus(1, 3), 1.5);
  EXPECT_DOUBLE_EQ(EffectiveDefocus(0, 2), 2);
  // 40 px * 10 um / 1000 * f/5 = 2 mm
  EXPECT_DOUBLE_EQ(DefocusFromDiscDiameter(40, DiscInstrument()), 2.0);
  // Without a focal length there is no focal ratio to convert with. The answer is then 0, which
  // the callers read as no defocus.
  TInstrumentParams noFocal = DiscInstrument();
  noFocal.FocalLengthMm = 0;
  EXPECT_EQ(DefocusFromDiscDiameter(40, noFocal), 0);

  TRoddierFrame f;
  InitRoddierFrame(f);
  // Starts at a value that is no valid source, so the first check passes only if the call has
  // really set it.
  int source = -1;
  // The entered value is negative, but the resolved defocus is a magnitude: -1.5 gives 1.5. The
  // instrument's 2.5 mm, set below, must not win over it.
  f.DefocusAbsMm = -1.5;
  TInstrumentParams in = DiscInstrument();
  in.DefocusMm = 2.5;
  EXPECT_DOUBLE_EQ(ResolveFrameDefocus(f, 40, in, source), 1.5);
  EXPECT_EQ(source, 1);
  f.DefocusAbsMm = 0;
  EXPECT_DOUBLE_EQ(ResolveFrameDefocus(f, 40, in, source), 2.5);
  EXPECT_EQ(source, 2);
  // With the frame's and the instrument's values both 0, the 40 px disc is what remains, worth 2.0
  // mm. With noFocal that route closes too, and both the result and the source become 0.
  in.DefocusMm = 0;
  EXPECT_DOUBLE_EQ(ResolveFrameDefocus(f, 40, in, source), 2.0);
  EXPECT_EQ(source, 3);
  EXPECT_EQ(ResolveFrameDefocus(f, 40, noFocal, source), 0);
  EXPECT_EQ(source, 0);

  // An image without pixels shows that an entered diameter is used without measuring anything: any
  // attempt to measure it could not return the expected numbers.
  const TDoubleImage empty;
  double sigma = 0;
  // The lower limit is exclusive: 4 px raises an error and 4.01 px is accepted. A negative entry
  // is an error as well and is not taken as "not entered".
  f.DiscDiameterPx = 4;
  EXPECT_THROW(ResolveDiscDiameter(f, empty, 0, 1, source, sigma), EKelvoError);
  f.DiscDiameterPx = -1;
  EXPECT_THROW(ResolveDiscDiameter(f, empty, 0, 1, source, sigma), EKelvoError);
  f.DiscDiameterPx = 4.01;
  EXPECT_DOUBLE_EQ(ResolveDiscDiameter(f, empty, 0, 1, source, sigma), 4.01);
  EXPECT_EQ(source, 1);
  f.DiscDiameterPx = 50;
  // The fourth argument scales the entered diameter: 50 px * 1.1 = 55 px.
  EXPECT_DOUBLE_EQ(ResolveDiscDiameter(f, empty, 0, 1.1, source, sigma), 55);
  // Zero means not entered, so the disc has to be measured. A uniform image of zeros contains
  // none, and the call raises an error instead of returning 0 to its caller.
  f.DiscDiameterPx = 0;
  EXPECT_THROW(ResolveDiscDiameter(f, TDoubleImage(30, 30, 0.0), 0, 1, source, sigma), EKelvoError);
}

// Here 0 means no estimate, not an error, in contrast to ResolveDiscDiameter, which raises one
// when it ends up without a disc.
TEST(FramePairing, ThresholdDiscDiameter) {
  EXPECT_EQ(ThresholdDiscDiameter(TDoubleImage(15, 200, 1.0)), 0);
  // A flat disc of radius 20 on a zero background: the farthest pixel centre
  // inside lies at 20 px (the disc is centred on a pixel, (20, 0) is inside).
  TDoubleImage img(80, 80, 0.0);
  for (int y = 0; y < 80; ++y)
    for (int x = 0; x < 80; ++x)
      if ((x - 40) * (x - 40) + (y - 40) * (y - 40) <= 400) img[y][x] = 100;
  // The diameter is twice the farthest distance, 2 * 20 = 40 exactly. The disc holds 1257 pixels,
  // and a diameter worked out from that area would be about 40.006, so the exact value tells the
  // two methods apart.
  EXPECT_DOUBLE_EQ(ThresholdDiscDiameter(img), 40);
  // A disc of fewer than 30 pixels (radius 2: 13 pixels) gives no estimate.
  TDoubleImage small(40, 40, 0.0);
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 40; ++x)
      if ((x - 20) * (x - 20) + (y - 20) * (y - 20) <= 4) small[y][x] = 100;
  EXPECT_EQ(ThresholdDiscDiameter(small), 0);
}

// A mask that would reach too close to the border is refused and not cut off. The largest radius
// is half the side minus one pixel, so 19 passes in a 41 px image and 19.01 does not.
TEST(FramePairing, CentredMaskFitsOrRaises) {
  const TDoubleImage img(41, 41, 0.0);
  TByteMask mask;
  double r = 0, n = 0;
  BuildCentredPupilMask(img, 2 * 19, 0, mask, r, n);  // 19 = (41 - 1) / 2 - 1 fits
  EXPECT_DOUBLE_EQ(r, 19);
  EXPECT_GT(n, 0);
  // The pupil is centred on the image, pixel (20, 20) of 41 x 41, and with an obstruction argument
  // of 0 that centre pixel belongs to the mask.
  EXPECT_EQ(mask[20][20], 1);
  EXPECT_THROW(BuildCentredPupilMask(img, 2 * 19.01, 0, mask, r, n), EKelvoError);
  // The shorter side decides: with 4 px the same rule leaves (4 - 1) / 2 - 1 = 0.5 px, too little
  // for a radius of 1, although the other side has 40 px.
  EXPECT_THROW(BuildCentredPupilMask(TDoubleImage(4, 40, 0.0), 2, 0, mask, r, n), EKelvoError);
}

// Pins the default options as they are listed, the labels for valid and invalid codes, and the
// state each frame ends up with after an analysis. A default changed on purpose has to be changed
// here too.
TEST(MultiFrameRecords, DefaultsLabelsAndFrameArrays) {
  SetDisplayDecimalSeparator('.');
  TMultiFrameOptions o;
  DefaultMultiFrameOptions(o);
  std::string listing;
  ListMultiFrameOptions(listing, o);
  for (const std::string& line :
       std::vector<std::string>{"  Model = SOR Neumann",
                                "  Iterations = 2500",
                                "  SORRelaxation = 1.65",
                                "  ZernikeOrder = 8",
                                "  RotateExtra180 = yes",
                                "  RegistrationMethod = " + RegistrationMethodName(TRegistrationMethod::rmDiscCentroid),
                                "  MaxShiftPx = 40",
                                "  SubPixelStep = 0.05",
                                "  SubPixelRadius = 1",
                                "  ArtificialStarDistanceM = 0",
                                "  RemoveTilt / Defocus / Coma / Astigmatism / Spherical = yes / yes / yes / no / no",
                                "  PairingMode = symmetric",
                                "  PairingToleranceMm = 0.05",
                                "  MaxAsymmetry = 0.5",
                                "  MinCorrelation = -1",
                                "  RobustSigmaLimit = 3.5",
                                "  RobustMinRelativeDeviation = 0.25",
                                "  CombineWeighting = residual weights (1/r^2)",
                                "  GroupCombination = consistent defocus groups only",
                                "  GroupDriftToleranceNm = 0 (0 = lambda/100)"})
    EXPECT_NE(listing.find(line + "\r\n"), std::string::npos) << line;
  // The diffraction model's own settings stay out of the listing as long as another model is
  // chosen.
  EXPECT_EQ(listing.find("DM."), std::string::npos);
  o.Model = mfmDiffraction;
  ListMultiFrameOptions(listing, o);
  EXPECT_LT(listing.find("GroupDriftToleranceNm"), listing.find("DM.GridSize"));
  EXPECT_LT(listing.find("DM.IncludeDefocus"), listing.find("CUDA context reuse (P3.1)"));

  // A code outside the known range must give a text instead of reading beyond a table. The
  // spelling differs between the functions, "Unknown" here and "unknown" for the defocus source
  // and the pair kind, and the comparison is exact.
  EXPECT_EQ(FrameSideLabel(7), "Unknown");
  EXPECT_EQ(FrameStateLabel(1), "Analyzed");
  EXPECT_EQ(DefocusSourceLabel(9), "unknown");
  EXPECT_EQ(DiscSourceLabel(4), "disc fit (fallback)");
  EXPECT_EQ(PairKindLabel(-1), "unknown");
  EXPECT_EQ(PairingModeLabel(pmAllowAsymmetric), "asymmetric allowed");
  EXPECT_EQ(MultiFrameModelLabel(5), "Unknown");
  EXPECT_EQ(FormatOrNa(NAN, 3), "n/a");
  EXPECT_EQ(FormatOrNa(2.5, 3), "2.500");

  TRoddierFrameArray frames = Frames({{0, 1}, {1, 1}, {0, 2, 0, false}});
  ASSERT_TRUE(frames[0].Use);
  EXPECT_EQ(frames[0].Image.Width(), 0);
  // Three frames have the indices 0 to 2, so 3 is out of range and must change nothing. Deleting
  // index 2 then removes the last frame and leaves f2.fits at index 1.
  DeleteRoddierFrame(frames, 3);
  EXPECT_EQ(frames.size(), 3u);
  DeleteRoddierFrame(frames, 2);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].FileName, "/data/f2.fits");

  // One frame for each outcome: 0 and 1 form the pair, 2 is disabled, 3 is listed as unpaired with
  // a reason, and 4 is enabled but mentioned nowhere.
  TRoddierFrameArray states = Frames({{0, 1}, {1, 1}, {0, 2, 0, false}, {1, 3}, {0, 4}});
  TRoddierPairResultArray pairs(1);
  pairs[0].IntraIndex = 0;
  pairs[0].ExtraIndex = 1;
  pairs[0].Used = true;
  pairs[0].Group = 1;
  pairs[0].Weight = 1;
  TMultiFrameStatistics st;
  st.Unpaired = {{3, "nearest"}};
  ApplyFrameStates(states, pairs, st);
  EXPECT_EQ(states[0].StatusText, "OK (SOR Neumann, group 1, weight 1.000)");
  EXPECT_EQ(states[1].State, 1);
  EXPECT_EQ(states[2].StatusText, "disabled - not used");
  EXPECT_EQ(states[3].State, 2);
  EXPECT_EQ(states[3].StatusText, "not paired: nearest");
  EXPECT_EQ(states[4].StatusText, "not used in this analysis");
  // The same frames are marked again with the pair now failed. The new state must replace the
  // earlier "OK" one, and the pair's reject reason becomes the frame's text.
  pairs[0].Used = false;
  pairs[0].Failed = true;
  pairs[0].RejectReason = "boom";
  ApplyFrameStates(states, pairs, st);
  EXPECT_EQ(states[0].State, 3);
  EXPECT_EQ(states[0].StatusText, "boom");
  // An error of the whole run reaches every enabled frame, even frame 4, which belonged to no
  // pair.
  MarkFramesError(states, "bad");
  EXPECT_EQ(states[4].State, 3);
  EXPECT_EQ(states[2].State, 0);  // not used: untouched
}

}  // namespace

namespace {

// The pairing rule written out the plain way: every candidate, all of them
// sorted (distance to the picometre, then the distance in load order, then
// the INTRA frame, then the EXTRA frame), taken greedily.
std::vector<std::vector<int>> ReferencePairs(const std::vector<double>& intraMm, const std::vector<double>& extraMm,
                                             double tolerance) {
  // The distance is kept as a whole number, 0.02 mm becoming 20 000 000 pm. Distances that differ
  // only by rounding in the last bits thus count as equal, and the load order decides between
  // them.
  struct TC {
    long long step;
    int order, a, b;
  };
  std::vector<TC> all;
  for (int a = 0; a < static_cast<int>(intraMm.size()); ++a)
    for (int b = 0; b < static_cast<int>(extraMm.size()); ++b) {
      const double d = std::fabs(intraMm[a] - extraMm[b]);
      // The small allowance keeps the tolerance inclusive: in doubles 1.05 - 1.00 comes out
      // slightly above 0.05 and would otherwise be refused.
      if (d <= tolerance + 1e-12) all.push_back({std::llround(d * 1e9), std::abs(a - b), a, b});
    }
  // No two candidates share both a and b, so the comparison never ends in a tie and the result
  // does not depend on how std::sort treats equal elements.
  std::sort(all.begin(), all.end(), [](const TC& x, const TC& y) {
    return std::tie(x.step, x.order, x.a, x.b) < std::tie(y.step, y.order, y.a, y.b);
  });
  std::vector<bool> usedA(intraMm.size()), usedB(extraMm.size());
  std::vector<std::vector<int>> pairs;
  for (const TC& c : all) {
    // The nearest pairs go first and block their frames. With INTRA 1.00, 1.02 and EXTRA 1.02,
    // 1.00, the two exact matches (0, 1) and (1, 0) are taken, and (0, 0) and (1, 1) at 0.02 mm
    // find their frames used.
    if (usedA[c.a] || usedB[c.b]) continue;
    usedA[c.a] = usedB[c.b] = true;
    pairs.push_back({c.a, c.b});
  }
  // The pairs were collected by distance; sorting them by INTRA position makes them comparable
  // with another list.
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

TMultiFrameOptions SymmetricPairing(double toleranceMm) {
  TMultiFrameOptions o;
  o.PairingMode = pmSymmetric;
  o.PairingToleranceMm = toleranceMm;
  return o;
}

// Sets with many equal and near-equal defocus values, where the order of the
// candidates decides: the pairs are those of the plain rule.
TEST(FramePairingOrder, ManyTiedCandidatesPairAsThePlainRule) {
  // A fixed seed, and remainders instead of the library's distributions, whose results may differ
  // between implementations: a failing trial number can be run again with the same set.
  std::mt19937 random(41);
  for (int trial = 0; trial < 40; ++trial) {
    // Sets of 2 to 61 frames spread over 1 to 4 defocus values, so ties are the rule. A side may
    // also turn out short or empty, which leaves surplus frames.
    const int n = 2 + static_cast<int>(random() % 60);
    const int levels = 1 + static_cast<int>(random() % 4);
    std::vector<TFrameSpec> specs;
    std::vector<double> intraMm, extraMm;
    for (int i = 0; i < n; ++i) {
      const int side = static_cast<int>(random() % 2);
      const double mm = 1.0 + 0.02 * static_cast<double>(random() % levels);
      specs.push_back({side, mm});
      (side == 0 ? intraMm : extraMm).push_back(mm);
    }
    // The values lie 0.02 mm apart, so a tolerance of 0.03 mm admits equal and neighbouring values
    // and refuses those two steps apart at 0.04 mm.
    const TMultiFrameOptions o = SymmetricPairing(0.03);
    std::string warnings;
    TFramePairIndexArray pairs;
    TUnpairedFrameArray unpaired;
    const TRoddierFrameArray frames = Frames(specs);
    PairFrames(frames, TInstrumentParams{}, 0.25, o, warnings, pairs, unpaired);
    // Frame indices back to side positions.
    std::vector<int> sidePos(frames.size());
    int ia = 0, ib = 0;
    // PairFrames returns indices into the whole set, ReferencePairs positions within one side. For
    // the sides 0, 1, 1, 0 the positions are 0, 0, 1, 1.
    for (std::size_t i = 0; i < frames.size(); ++i) sidePos[i] = frames[i].Side == 0 ? ia++ : ib++;
    std::vector<std::vector<int>> got;
    for (const TFramePairIndex& p : pairs) got.push_back({sidePos[p.IntraIndex], sidePos[p.ExtraIndex]});
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, ReferencePairs(intraMm, extraMm, o.PairingToleranceMm)) << "trial " << trial;
    // No frame may get lost: each pair accounts for two, and the rest must be listed as unpaired.
    EXPECT_EQ(2 * pairs.size() + unpaired.size(), frames.size()) << "trial " << trial;
  }
}

// Counts how often the stop source is asked; atomic, so that questions from several threads would
// be counted correctly too.
std::atomic<int> gPairingChecks{0};
bool StopAtOnce() {
  ++gPairingChecks;
  return true;
}

// 5000 frames of one defocus (every INTRA-EXTRA pair a candidate): a stop
// request ends the pairing at the first look, before any candidate row is
// built, instead of after n squared candidates.
TEST(FramePairingOrder, StopRequestEndsThePairingOfALargeSetAtTheFirstCheck) {
  std::vector<TFrameSpec> specs;
  // The sides alternate, 2500 frames each, which makes 2500 * 2500 = 6.25 million candidates
  // within the tolerance.
  for (int i = 0; i < 5000; ++i) specs.push_back({i % 2, 2.0});
  const TRoddierFrameArray frames = Frames(specs);
  const TMultiFrameOptions o = SymmetricPairing(0.05);
  std::string warnings;
  TFramePairIndexArray pairs;
  TUnpairedFrameArray unpaired;
  gPairingChecks = 0;
  {
    // The run lives in its own block so that its stop source is gone before the second pairing;
    // that call would otherwise be stopped as well.
    TTestRun run;
    run.Control.SetStopSource(StopAtOnce);
    EXPECT_THROW(PairFrames(frames, TInstrumentParams{}, 0.25, o, warnings, pairs, unpaired), ECalculationStopped);
  }
  // Exactly one question: none would mean the stop was not looked for, more would mean that work
  // went on after the answer.
  EXPECT_EQ(gPairingChecks.load(), 1);
  EXPECT_TRUE(pairs.empty());

  // Without a stop, all 2500 pairs are made.
  PairFrames(frames, TInstrumentParams{}, 0.25, o, warnings, pairs, unpaired);
  // The result containers are those of the stopped call, so this also shows that it left nothing
  // behind that would disturb a later one.
  EXPECT_EQ(pairs.size(), 2500u);
  EXPECT_TRUE(unpaired.empty());
}

}  // namespace

// A frame without an entered disc: with the instrument's optics the measured
// disc is the geometric one, so the defocus worked out from it is the real
// one; the half-height edge alone reads it a Fresnel fringe short.
TEST(FramePairing, MeasuredDiscOfAFrameIsTheGeometricOne) {
  // At f/5 a defocus of 2 mm spreads the light over 0.4 mm, about 106 px of 3.76 um, which leaves
  // a margin of sky around the disc in the 200 px frame.
  TSynthOptics optics;
  optics.ApertureMm = 200;
  optics.FocalLengthMm = 1000;
  optics.Obstruction = 0.25;
  optics.DefocusMm = 2.0;
  optics.PixelSizeUm = 3.76;
  optics.WavelengthNm = 550;
  TSynthOptions opt;
  opt.Width = opt.Height = 200;
  opt.PeakLevel = 20000;
  opt.SkyLevel = 200;
  opt.PhotonNoise = true;
  // The photon noise is drawn from a fixed seed, so the narrow limits below are tested against the
  // same image each time.
  opt.Seed = 5;
  const TSynthPair pair = GenerateSynthPair(optics, TSynthWavefront{}, opt);
  const TInstrumentParams instrument = SynthInstrument(optics);
  TRoddierFrame frame;
  // No disc diameter is entered, which sends ResolveDiscDiameter to the measurement instead of the
  // entered value.
  frame.Image = pair.Intra;
  int source = 0;
  double sigma = 0;
  const double truth = pair.DiscDiameterPx;
  const double geometric =
      ResolveDiscDiameter(frame, pair.Intra, optics.Obstruction, 1, source, sigma, DiscOpticsOf(instrument));
  // The same call without the optics falls back to the plain half-height edge. The two limits keep
  // the results apart: the geometric one within 0.5 % of the truth, about half a pixel, this one
  // more than 1.5 % too small.
  const double halfHeight = ResolveDiscDiameter(frame, pair.Intra, optics.Obstruction, 1, source, sigma);
  EXPECT_NEAR(geometric, truth, 0.005 * truth);
  EXPECT_LT(halfHeight, 0.985 * truth);
  // A frame magnified by 1.25 (its pupil scale) has pixels of 3.76 / 1.25 um.
  EXPECT_NEAR(DiscOpticsOf(instrument, 1.25).PixelUm, 3.008, 1e-12);
}
