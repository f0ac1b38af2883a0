// The table of keys x hostile values for every section a set can hold: no
// value changes a figure without a word. Each value is either taken as it
// stands (a valid one, unnamed) or named: in the notes of the set (what the
// window takes instead), in a job's refusal, or in the refusal of the pair's
// own instrument and solver checks. The window's keys are read by the
// window's reader and handed to the pair's checks as a job hands them.
#include <gtest/gtest.h>

#include <exception>
#include <set>
#include <string>
#include <vector>

#include "app/PairSession.h"
#include "app/RoddierSetFields.h"
#include "app/RoddierSetFile.h"
#include "app/SetSectionChecks.h"
#include "imaging/IniDocument.h"
#include "imaging/TextFormat.h"
#include "roddier/RoddierTypes.h"

namespace {

// A valid DM pair set with every option on, so that no key is left alone as
// belonging to an option that is off.
const char* const kValidSet =
    "[Set]\nMethod=pair\n"
    "[Instrument]\nApertureMm=200\nFocalLengthMm=1000\nPixelSizeUm=3.76\nWavelengthNm=550\nObstructionPct=25\n"
    "Autocollimation=0\nBinning=1\nDefocusMm=3\nDefocusSign=1\nDiscDiameterPx=0\nCompensateStar=1\n"
    "ArtificialStarDistanceM=100\n"
    "[Registration]\nEnabled=1\nMethod=0\nMaxShiftPx=10\nSubPixelStep=0.1\nRotateExtra180=1\n"
    "PhotometricCalibration=0\n"
    "[Solver]\nMode=1\nSorEdge=2\nGpuPrecision=0\nSORIterations=2500\nZernikeOrder=8\nDMPasses=3\n"
    "InitialStepNm=1\nMinStepNm=0.5\nGridSize=0\nGridProfile=0\nOptimizer=0\nKernel=0\n"
    "[Display]\nKeepTilt=0\nKeepDefocus=0\nKeepComa=1\nKeepAstigmatism=1\nKeepSpherical=1\nMapKind=2\n";

const std::vector<std::string>& HostileValues() {
  static const std::vector<std::string> values = {"NaN", "inf", "-1", "1e308", "abc", "", std::string(100000, '7')};
  return values;
}

std::string Shown(const std::string& v) { return v.size() > 12 ? v.substr(0, 12) + "..." : v; }

struct TOutcome {
  std::vector<std::string> Notes;
  std::string Refusal;      // a job's refusal of the set
  std::string PairRefusal;  // the pair's instrument or solver check
  TRoddierSetSettings Settings;
};

TOutcome ReadWith(const std::string& section, const std::string& key, const std::string& value) {
  TIniDocument ini;
  ini.LoadFromString(kValidSet);
  ini.WriteString(section, key, value);
  TOutcome out;
  ReadSetSettings(ini, out.Settings);
  TSetFieldCheck check;
  CheckSetFieldValues(ini, nullptr, check);
  std::vector<std::string> fallback;
  for (const TSetFieldNote& n : check.Notes) {
    out.Notes.push_back(n.Text);
    fallback.push_back(n.Field->Control);
  }
  out.Refusal = check.Refusal;
  TInstrumentParams instrument;
  int sign = 1;
  if (!ReadPairInstrument(out.Settings, fallback, instrument, sign, out.PairRefusal)) return out;
  try {
    TSolverSettings solver;
    PairSolverSettings(out.Settings, solver);
  } catch (const std::exception& e) {
    out.PairRefusal = e.what();
  }
  return out;
}

bool Named(const TOutcome& o, const std::string& key) {
  for (const std::string& n : o.Notes)
    if (n.find("set value " + key + " ") == 0) return true;
  return !o.Refusal.empty() || !o.PairRefusal.empty();
}

// The window's own keys: a valid value passes unnamed; every hostile one is
// named, and what the note says is used is what the reader took.
TEST(SetValueTable, EveryWindowKeyNamesEveryValueItWouldBend) {
  const TOutcome valid = ReadWith("Set", "Format", "SkelvaneSet");
  ASSERT_TRUE(valid.Notes.empty()) << valid.Notes.front();
  ASSERT_EQ(valid.Refusal, "");
  ASSERT_EQ(valid.PairRefusal, "");
  // The values of the hostile list that are a real choice of their key.
  // And those the window takes as they stand because only a registration the
  // set does not choose reads them: the disc registrations search no shift and
  // step no sub-pixel (a shift below 0, like 0, only gives no offset warning).
  const std::set<std::pair<std::string, std::string>> takenAsValid = {
      {"DefocusSign", "-1"}, {"MaxShiftPx", "-1"}, {"SubPixelStep", "-1"}, {"SubPixelStep", "1e308"}};
  int rows = 0;
  for (const TSetField& f : SetFields()) {
    for (const std::string& value : HostileValues()) {
      SCOPED_TRACE(std::string(f.Section) + " " + f.Key + "=" + Shown(value));
      ++rows;
      const TOutcome o = ReadWith(f.Section, f.Key, value);
      if (takenAsValid.count({f.Key, value})) {
        EXPECT_TRUE(o.Notes.empty());
        EXPECT_EQ(o.Refusal + o.PairRefusal, "");
        continue;
      }
      EXPECT_TRUE(Named(o, f.Key)) << "taken without a word";
      for (const std::string& n : o.Notes) EXPECT_LT(n.size(), 300u) << "a long value is quoted short";
      if (f.Form != TSetValueForm::svFlag || o.Notes.empty()) continue;
      // A check box's note tells what the box now shows.
      const std::string& n = o.Notes.front();
      const bool ticked = *f.Flag(const_cast<TRoddierSetSettings&>(o.Settings));
      if (n.size() > 9 && n.compare(n.size() - 9, 9, "1 is used") == 0) {
        EXPECT_TRUE(ticked) << n;
      }
      if (n.size() > 9 && n.compare(n.size() - 9, 9, "0 is used") == 0) {
        EXPECT_FALSE(ticked) << n;
      }
    }
  }
  EXPECT_EQ(rows, static_cast<int>(SetFields().size() * HostileValues().size()));
}

// The values of the hostile runs that changed a figure without a word, each
// with the sentence that names it now.
TEST(SetValueTable, ValuesThatBentAFigureAreNamed) {
  const struct {
    const char *section, *key, *value, *named;
    bool refused;
  } cases[] = {
      {"Display", "KeepAstigmatism", "nan", "set value KeepAstigmatism \"nan\" cannot be read as 0 or 1: 0 is used",
       false},
      {"Instrument", "Autocollimation", "1e308",
       "set value Autocollimation \"1e308\" cannot be read as 0 or 1: 1 is used", false},
      {"Registration", "RotateExtra180", "-1", "set value RotateExtra180 \"-1\" cannot be read as 0 or 1: 0 is used",
       false},
      {"Registration", "Enabled", "abc", "set value Enabled \"abc\" cannot be read as 0 or 1: 0 is used", false},
      {"Solver", "SorEdge", "-1", "set value SorEdge \"-1\" is outside 0 to 2: 0 is used", false},
      {"Solver", "SorEdge", "nan", "set value SorEdge \"nan\" cannot be read as a number: the Robust disc edge is used",
       false},
      {"Instrument", "ArtificialStarDistanceM", "-1",
       "set value ArtificialStarDistanceM is -1, outside the range 0 to 1000000000000 that a real use has", true},
      {"Instrument", "ArtificialStarDistanceM", "0",
       "set value ArtificialStarDistanceM \"0\" gives no value: the artificial-star correction is not applied", false},
      {"Instrument", "DiscDiameterPx", "-1",
       "set value DiscDiameterPx is -1, outside the range 0 to 100000 that a "
       "real use has",
       true},
      {"Instrument", "DiscDiameterPx", "1e308",
       "set value DiscDiameterPx is 1e308, outside the range 0 to 100000 that a real use has", true},
      {"Display", "MapKind", "7", "set value MapKind \"7\" is no item of the list (0 to 3): the list keeps its choice",
       false},
      {"Instrument", "DefocusSign", "0", "set value DefocusSign \"0\" is not 1 or -1: the sign +1 is used", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    const TOutcome o = ReadWith(c.section, c.key, c.value);
    ASSERT_EQ(o.Notes.size(), 1u);
    EXPECT_EQ(o.Notes[0], c.named);
    EXPECT_EQ(o.Refusal, c.refused ? c.named : "");
  }
  // A value far too long for a sentence is quoted by its beginning.
  const TOutcome o = ReadWith("Display", "KeepTilt", std::string(100000, '1'));
  ASSERT_EQ(o.Notes.size(), 1u);
  EXPECT_EQ(o.Notes[0], "set value KeepTilt \"" + std::string(40, '1') +
                            "... (100000 characters)\" cannot be read as 0 or 1: 1 is used");
}

// An option that is off leaves its values alone: the caller says which
// matter, and only those are named.
TEST(SetValueTable, ValuesOfAnOptionThatIsOffAreLeftAlone) {
  TIniDocument ini;
  ini.LoadFromString(kValidSet);
  ini.WriteString("Solver", "GridProfile", "5");
  ini.WriteString("Solver", "InitialStepNm", "-1");
  ini.WriteString("Instrument", "ArtificialStarDistanceM", "-1");
  TSetFieldCheck check;
  CheckSetFieldValues(
      ini, [](const TSetField& f) { return !f.DmOnly && !f.MattersWhen; }, check);
  EXPECT_TRUE(check.Notes.empty()) << check.Notes.front().Text;
  EXPECT_EQ(check.Refusal, "");
  CheckSetFieldValues(ini, nullptr, check);
  EXPECT_EQ(check.Notes.size(), 3u);
}

// The analysis sections of the multi-frame, full-frame and multi-plane sets
// and the image count of every set: every hostile value is named (a warning,
// a refusal or a capped count) unless it is a value of the key's range.
TEST(SetValueTable, EveryAnalysisKeyNamesEveryHostileValue) {
  const struct {
    const char* kind;
    const TSectionTable& (*table)();
  } sections[] = {{"every set", SetImagesTable},           {"multi-frame", MultiFrameSectionTable},
                  {"multi-frame", MultiFrameImageTable},   {"full-frame", FullFrameSectionTable},
                  {"multi-plane", MultiPlaneOptionsTable}, {"multi-plane", MultiPlaneMeasurementTable},
                  {"multi-plane", MultiPlanePlaneTable}};
  for (const auto& s : sections) {
    const TSectionTable& table = s.table();
    for (const TSectionKey& k : table.Keys) {
      for (const std::string& value : HostileValues()) {
        SCOPED_TRACE(std::string(s.kind) + " [" + table.Section + "] " + k.Key + "=" + Shown(value));
        TSectionCheck check;
        CheckSectionValues(
            table,
            [&](const std::string& key, std::string& v) {
              if (key != k.Key) return false;
              v = value;
              return true;
            },
            check);
        const bool numeric = k.Form != TSectionValueForm::sfFlag && k.Form != TSectionValueForm::sfWord;
        const bool valid = (value.empty() && k.EmptyAllowed) || (value == "-1" && numeric && k.Low <= -1);
        const bool named = !check.Warnings.empty() || !check.Refusal.empty();
        EXPECT_EQ(named, !valid);
        for (const std::string& w : check.Warnings) EXPECT_LT(w.size(), 300u);
        EXPECT_LT(check.Refusal.size(), 300u);
      }
    }
  }
}

// A second section of a name, or a second key in a section, is what the
// readers never see: named, with the value that is read.
TEST(SetValueTable, RepeatedSectionsAndKeysAreNamed) {
  TIniDocument ini;
  ini.LoadFromString(std::string(kValidSet) + "KeepTilt=1\n[Solver]\nMode=0\n");
  const std::vector<std::string> notes = SetRepeatNotes(ini);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0], "the set holds [Display] KeepTilt twice: only the first value \"0\" is read");
  EXPECT_EQ(notes[1], "the set holds the section [Solver] twice: only the first is read, the second is left out");

  std::string many = kValidSet;
  for (int i = 0; i < 8; ++i) many += "[Display]\n";
  ini.LoadFromString(many);
  const std::vector<std::string> summed = SetRepeatNotes(ini);
  ASSERT_EQ(summed.size(), 6u);
  EXPECT_EQ(summed.back(), "3 more sections or keys of the set stand twice");
}

}  // namespace
