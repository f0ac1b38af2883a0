// The window's pair goes through the one pair preparation: a refusal of its
// steps comes back in the box the window has always shown for that step, with
// what the steps before it found; a defocus the session derived from the disc
// does not count as entered, with or without registration.
#include <gtest/gtest.h>

#include <string>

#include "app/PairSession.h"
#include "imaging/IniDocument.h"
#include "tests/support/TestHelpers.h"

namespace {

std::string SampleSet() { return SourceDir() + "/examples/sample.roddierset"; }

// The bundled sample, loaded as its set says and registered when asked.
void LoadSample(TPairSession& session, bool registered) {
  TIniDocument ini;
  std::string err;
  ASSERT_TRUE(LoadSetDocument(SampleSet(), ini, err)) << err;
  session.ReadSettings(ini);
  session.Settings.Registration.Enabled = registered;
  ASSERT_TRUE(session.LoadSetImages(ini, SourceDir() + "/examples", err)) << err;
  if (registered) {
    ASSERT_TRUE(session.Register().Done);
  }
}

struct TRefusalCase {
  const char* Name;
  bool Registered;
  const char* DiscPx;
  const char* ObstructionPct;
  const char* Caption;
  const char* Text;
  bool Checked;  // the pair got as far as its mask
};

class PairSessionPreparationRefusal : public ::testing::TestWithParam<TRefusalCase> {};

TEST_P(PairSessionPreparationRefusal, ComesBackInTheStepsOwnBox) {
  const TRefusalCase& c = GetParam();
  TPairSession session;
  LoadSample(session, c.Registered);
  session.Settings.Instrument.DiscDiameterPx = c.DiscPx;
  session.Settings.Instrument.ObstructionPct = c.ObstructionPct;
  const TPairStepOutcome out = session.Solve();
  EXPECT_FALSE(out.Done);
  EXPECT_FALSE(session.HasResult);
  EXPECT_EQ(out.Box.Caption, c.Caption);
  EXPECT_EQ(out.Box.Text.rfind(c.Text, 0), 0u) << out.Box.Text;
  EXPECT_EQ(session.Checked, c.Checked);
  EXPECT_FALSE(session.Fitting);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, PairSessionPreparationRefusal,
    ::testing::Values(TRefusalCase{"DiscBeyondTheRegisteredCrop", true, "900", "25", "Mask",
                                   "The specified disc does not fit inside the analyzed image.", false},
                      TRefusalCase{"DiscBeyondTheCentredCrop", false, "900", "25", "Mask",
                                   "The specified disc does not fit inside the analyzed image.", false},
                      TRefusalCase{"MaskTooSmallForTheGeometry", true, "5", "90", "Calibration",
                                   "The pupil mask is too small.", true}),
    [](const ::testing::TestParamInfo<TRefusalCase>& p) { return p.param.Name; });

struct TDefocusCase {
  const char* Name;
  bool Registered;
  const char* DefocusMm;
  bool Specified;
};

class PairSessionDefocusEntry : public ::testing::TestWithParam<TDefocusCase> {};

TEST_P(PairSessionDefocusEntry, DerivedDefocusIsNoEntry) {
  const TDefocusCase& c = GetParam();
  TPairSession session;
  LoadSample(session, c.Registered);
  session.Settings.Instrument.DefocusMm = c.DefocusMm;
  const TPairStepOutcome out = session.PrepareAndSolve();
  ASSERT_TRUE(out.Done) << out.Box.Text << out.Status;
  EXPECT_EQ(session.PairGeometry.DefocusSpecified, c.Specified);
  // Entered or derived, the sample's discs put the planes 3 mm from focus
  // (200 mm f/5 on 3.76 um pixels: a disc of about 159.6 px).
  EXPECT_NEAR(session.PairGeometry.DefocusMm, 3.0, 0.03);
}

INSTANTIATE_TEST_SUITE_P(Entries, PairSessionDefocusEntry,
                         ::testing::Values(TDefocusCase{"EnteredRegistered", true, "3", true},
                                           TDefocusCase{"DerivedRegistered", true, "0", false},
                                           TDefocusCase{"EnteredCentred", false, "3", true},
                                           TDefocusCase{"DerivedCentred", false, "0", false}),
                         [](const ::testing::TestParamInfo<TDefocusCase>& p) { return p.param.Name; });

}  // namespace
