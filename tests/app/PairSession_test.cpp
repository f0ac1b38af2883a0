// The pair session without any window: the bundled sample set read, registered
// and solved gives the stored figures of the sample job; the main window gives
// the very same numbers through it; a fresh session starts from the window's
// own field values; steps that cannot run say why and change nothing. A
// shown result carries the figures of the analysis that made it only.
#include <gtest/gtest.h>

#include <QLineEdit>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "analyses/MultiFrameUnit.h"
#include "app/KelvoMessages.h"
#include "app/MainUnit.h"
#include "app/PairSession.h"
#include "app/RoddierSetFile.h"
#include "app/ShownResult.h"
#include "imaging/IniDocument.h"
#include "imaging/TextFormat.h"
#include "presentation/ResultsUnit.h"
#include "presentation/WavefrontMapKinds.h"
#include "roddier/RoddierCore.h"
#include "tests/app/QtTestApp.h"
#include "tests/support/TestHelpers.h"

namespace {

std::string SampleSet() { return SourceDir() + "/examples/sample.roddierset"; }

// The golden figures the bundled sample is held to. The first test reads the Result section for
// RMS, PV and Strehl, and the Coefficients section for one row per mode.
TIniDocument StoredFigures() {
  TIniDocument ini;
  ini.LoadFromString(ReadWholeFile(SourceDir() + "/tests/app/data/sample_job_figures.ini"));
  return ini;
}

// RMS and PV of the map the sample set shows (its map kind), as the job reports them.
void ShownFigures(const TWavefrontResult& result, int mapKind, double& rms, double& pv) {
  // Works on a copy, so that putting another map into FilteredMap leaves the caller's result as
  // the session made it. The figures go back by reference because the ASSERT_ macros return
  // without a value and so need a void function.
  TWavefrontResult shown = result;
  const TMapKind kind = static_cast<TMapKind>(mapKind);
  // Only these two kinds are built here and put in place of FilteredMap; for any other kind the
  // statistics run on the result as it was solved.
  if (kind == TMapKind::mkRawMinusRemoved || kind == TMapKind::mkResidual) {
    TDoubleImage map;
    std::string err;
    // A failure here leaves this helper only: the calling test runs on with rms and pv still at
    // the 0 it gave them, and its comparisons then report against those.
    ASSERT_TRUE(BuildMapOfKind(result, kind, map, err)) << err;
    shown.FilteredMap = map;
  }
  std::int64_t nonFinite = 0, valid = 0;
  ASSERT_TRUE(MapStatistics(shown, kind != TMapKind::mkRawDense, rms, pv, nonFinite, valid));
  EXPECT_EQ(nonFinite, 0);
}

// The row must match the stored text character by character, so tabs, the words True and False and
// the six decimals are all part of the check. A used mode with N 2, M 0 and 12.3456784 nm gives
// True, 2, 0, its name and 12.345678.
std::string CoefficientRow(const TZernikeCoefficient& c) {
  return Fmt("%s\t%d\t%d\t%s\t%.6f", c.Use ? "True" : "False", c.N, c.M, c.Name, c.ValueNm);
}

TEST(PairSession, BundledSampleSetGivesTheStoredJobFiguresWithoutAWindow) {
  TPairSession session;
  std::string err;
  ASSERT_TRUE(session.RunSetFile(SampleSet(), err)) << err;
  ASSERT_TRUE(session.HasResult);
  // The set asks for registration: the crops are the registered ones.
  EXPECT_TRUE(session.RegisteredCropsMatch());
  EXPECT_EQ(session.Provenance.Summary, "Single pair, model SOR (TIE)");
  // The order counts as well: the vectors are equal only with INTRA first. The parentheses around
  // the vector keep the preprocessor from splitting the macro's arguments at the comma inside the
  // braces.
  EXPECT_EQ(session.Provenance.InputsShort,
            (std::vector<std::string>{"INTRA newtonian200_intra.fits", "EXTRA newtonian200_extra.fits"}));

  const TIniDocument stored = StoredFigures();
  double rms = 0, pv = 0;
  ShownFigures(session.Result, session.Settings.Display.MapKind, rms, pv);
  const double wavelength = ParseFloatDef(session.Settings.Instrument.WavelengthNm, 0);
  const struct {
    const char* Key;
    double Value;
  } figures[] = {{"RmsNm", rms}, {"PvNm", pv}, {"Strehl", StrehlFromRms(rms, wavelength)}};
  for (const auto& f : figures) {
    // NAN as the default makes a missing key fail at the next line under its own name, instead of
    // being compared as if it were a stored figure.
    const double golden = stored.ReadFloat("Result", f.Key, NAN);
    ASSERT_TRUE(std::isfinite(golden)) << f.Key;
    // The tolerance is relative: a stored 50 nm allows a difference of 5e-8 nm. A stored 0 would
    // allow none.
    EXPECT_NEAR(f.Value, golden, 1e-9 * std::fabs(golden)) << f.Key;
  }
  const int count = stored.ReadInteger("Coefficients", "Count", 0);
  // Equal sizes are asserted first because the loop indexes the session's coefficients up to the
  // stored count. The stored keys start at 1, so coefficient 0 is compared with key "1".
  ASSERT_EQ(static_cast<int>(session.Result.Coefficients.size()), count);
  for (int i = 0; i < count; ++i)
    EXPECT_EQ(CoefficientRow(session.Result.Coefficients[i]), stored.ReadString("Coefficients", std::to_string(i + 1)))
        << "mode " << i + 1;
}

TEST(PairSession, MainWindowShowsTheSessionsNumbers) {
  TestApplication();
  // Answers every message box with OK, so that the window's steps don't stop to wait for a user.
  // It is taken out again once the last step has run.
  SetMessageBoxHookForTesting([](const TKelvoMessageBox&) { return mrOK; });
  TPairSession session;
  std::string err;
  ASSERT_TRUE(session.RunSetFile(SampleSet(), err)) << err;

  auto form = std::make_unique<TMainForm>();
  ASSERT_TRUE(form->LoadSetFile(SampleSet(), err)) << err;
  form->actRegisterExecute();
  form->actSolveResultExecute();
  SetMessageBoxHookForTesting(nullptr);
  ASSERT_TRUE(form->HasResult) << form->StatusText();
  ASSERT_EQ(form->Result.Coefficients.size(), session.Result.Coefficients.size());
  // Compared without a tolerance, unlike the stored figures: window and session must arrive at the
  // same doubles, not merely close ones.
  for (std::size_t i = 0; i < session.Result.Coefficients.size(); ++i)
    EXPECT_EQ(form->Result.Coefficients[i].ValueNm, session.Result.Coefficients[i].ValueNm) << "mode " << i + 1;
  EXPECT_EQ(form->Result.FilteredRmsNm, session.Result.FilteredRmsNm);
  EXPECT_EQ(form->PairGeometry.MapScaleNm, session.PairGeometry.MapScaleNm);
  // The disc diameter the registration measured stands in the window's field.
  EXPECT_EQ(form->edDiskDiameterPx->text().toStdString(), session.Settings.Instrument.DiscDiameterPx);
  EXPECT_EQ(form->ResultNotes, session.ResultNotes);
}

TEST(PairSession, FreshSessionHoldsTheWindowsStartValues) {
  TestApplication();
  auto form = std::make_unique<TMainForm>();
  TRoddierSetSettings shown;
  form->CollectSetSettings(shown);
  const TRoddierSetSettings start = DefaultPairSettings();
  TIniDocument a, b;
  // Both settings pass through the same writer with the same other arguments, so one string
  // comparison covers whatever the writer puts out. A setting it doesn't write would not be
  // noticed here.
  WriteSetSettings(a, "", shown, {});
  WriteSetSettings(b, "", start, {});
  EXPECT_EQ(a.ToString(), b.ToString());
}

TEST(PairSession, StepsThatCannotRunSayWhyAndChangeNothing) {
  TPairSession session;
  const TPairStepOutcome reg = session.Register();
  EXPECT_TRUE(reg.Refused);
  EXPECT_EQ(reg.Box.Caption, "Data missing");

  const TPairStepOutcome solve = session.Solve();
  EXPECT_FALSE(solve.Done);
  EXPECT_EQ(solve.Box.Caption, "Image pair not usable");
  // rfind with position 0 can match only at the start, so this tests the beginning of the status
  // and lets more text follow.
  EXPECT_EQ(solve.Status.rfind("Wavefront not calculated: No INTRA/EXTRA image pair is loaded.", 0), 0u)
      << solve.Status;
  EXPECT_FALSE(session.HasResult);
  EXPECT_FALSE(session.Provenance.Stamped);

  std::string err;
  EXPECT_FALSE(session.RunSetFile(SourceDir() + "/examples/no-such.roddierset", err));
  EXPECT_EQ(err, "set not found: " + SourceDir() + "/examples/no-such.roddierset");
}

TEST(PairSession, InstrumentTextThatIsNoNumberIsNamedUnlessTheSetsFallbackStands) {
  TRoddierSetSettings s = DefaultPairSettings();
  // The third character is the letter o. A reader that stopped at the first bad character would
  // take this for 12, so the test shows that the whole text has to be a number.
  s.Instrument.FocalLengthMm = "12o0";
  TInstrumentParams instrument;
  int sign = 0;
  std::string err;
  EXPECT_FALSE(ReadPairInstrument(s, {}, instrument, sign, err));
  EXPECT_EQ(err, "Focal length [mm]: \"12o0\" is not a number.");
  // The set's unreadable value was replaced by the default: the check speaks of the value.
  err.clear();
  // The same text is refused again; naming the field in the list changes the message, not the
  // outcome.
  EXPECT_FALSE(ReadPairInstrument(s, {"edFocalLengthMm"}, instrument, sign, err));
  EXPECT_EQ(err.find("is not a number"), std::string::npos) << err;
  s.Instrument.FocalLengthMm = "1200";
  // Differs from the 0 that sign starts with, so the last check proves that the call wrote it.
  s.Instrument.DefocusSign = -1;
  err.clear();
  EXPECT_TRUE(ReadPairInstrument(s, {}, instrument, sign, err)) << err;
  EXPECT_EQ(instrument.FocalLengthMm, 1200);
  EXPECT_EQ(sign, -1);
}

}  // namespace

namespace {

// A multi-frame result handed over, then the pair solved: the shown result is
// the pair's, and nothing of the multi-frame analysis travels with it.
TEST(ShownResult, PairSolvedAfterAMultiFrameResultCarriesNoMultiFrameFigures) {
  TestApplication();
  SetMessageBoxHookForTesting([](const TKelvoMessageBox&) { return mrOK; });
  auto form = std::make_unique<TMainForm>();
  std::string err;
  ASSERT_TRUE(form->LoadSetFile(SampleSet(), err)) << err;
  // The pair is solved first because its geometry and result are reused below as the content of
  // the multi-frame result.
  form->actRegisterExecute();
  form->actSolveResultExecute();
  ASSERT_TRUE(form->Shown.Is(TShownAnalysis::saPair));

  std::vector<TRoddierFrame> frames(2);
  frames[0].FileName = "/d/p1_intra.fits";
  frames[1].FileName = "/d/p1_extra.fits";
  frames[1].Side = 1;
  std::vector<TRoddierPairResult> pairs(1);
  // The indices point into frames: 0 is the intra file and 1 the extra file, whose Side is set to
  // 1.
  pairs[0].IntraIndex = 0;
  pairs[0].ExtraIndex = 1;
  pairs[0].Used = true;
  pairs[0].Geometry = form->PairGeometry;
  TMultiFrameStatistics st;
  st.PairsUsed = st.PairsTotal = 1;
  // This warning travels in the statistics, while the one about p9.fits is handed over as a
  // separate argument. Their texts differ, so the checks at the end can tell which of the two was
  // left behind.
  st.Warnings = "pair 1: a multi-frame warning";
  TInstrumentParams instrument;
  int sign = 1;
  ASSERT_TRUE(form->ReadInstrumentParams(instrument, sign, err)) << err;
  form->TakeMultiFrameResult(pairs, form->Result, st, instrument, 0.25, frames, "p9.fits: cannot be read");
  ASSERT_TRUE(form->Shown.Is(TShownAnalysis::saMultiFrame));
  // Shows that the multi-frame figures and warning really are there before the second solve;
  // otherwise the later checks that they are gone would prove nothing.
  ASSERT_NE(form->ResultExportText().find("MULTIFRAME"), std::string::npos);
  ASSERT_NE(form->CollectResultWarnings().find("p9.fits: cannot be read"), std::string::npos);

  // Solves again with no new load or registration, so only the solve itself can replace the shown
  // multi-frame result.
  form->actSolveResultExecute();
  SetMessageBoxHookForTesting(nullptr);
  ASSERT_TRUE(form->Shown.Is(TShownAnalysis::saPair));
  EXPECT_EQ(form->ShownMultiFrameStatistics(), nullptr);
  const std::string text = form->ResultExportText();
  EXPECT_EQ(text.find("MULTIFRAME"), std::string::npos);
  EXPECT_EQ(form->BuildProvenanceText().find("MultiFrame:"), std::string::npos);
  const std::string warnings = form->CollectResultWarnings();
  EXPECT_EQ(warnings.find("p9.fits"), std::string::npos) << warnings;
  EXPECT_EQ(warnings.find("a multi-frame warning"), std::string::npos) << warnings;
  EXPECT_EQ(form->Shown.Provenance.Summary, "Single pair, model SOR (TIE)");
}

}  // namespace
