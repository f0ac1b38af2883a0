// The value checks of the analysis sections: every key of every table gets a
// readable value, an unreadable one and the absurd ones, and the values the
// hostile runs of the job used.
#include "app/SetSectionChecks.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>

#include "imaging/TextFormat.h"

namespace {

using F = TSectionValueForm;

TSectionCheck Check(const TSectionTable& table, const std::map<std::string, std::string>& values) {
  TSectionCheck check;
  CheckSectionValues(
      table,
      [&](const std::string& key, std::string& value) {
        auto it = values.find(key);
        if (it == values.end()) return false;
        value = it->second;
        return true;
      },
      check);
  return check;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct TTableCase {
  const char* name;
  const TSectionTable& (*table)();
};

void PrintTo(const TTableCase& c, std::ostream* os) { *os << c.name; }

class SectionTable : public ::testing::TestWithParam<TTableCase> {};

TEST_P(SectionTable, EveryKeyWarnsOnUnreadableAndRefusesAbsurdValues) {
  const TSectionTable& table = GetParam().table();
  ASSERT_FALSE(table.Keys.empty());
  for (const TSectionKey& k : table.Keys) {
    SCOPED_TRACE(k.Key);
    const std::string section = "[" + std::string(table.Section) + "] " + k.Key;
    // A value of the range (or an accepted word) is taken without a word.
    // (A value a job refuses with its reason stands for the range by the other end.)
    const double end = k.RefusedReason && k.RefusedValue == k.High ? k.Low : k.High;
    std::string good = k.Form == F::sfWord ? k.Words.front() : k.Form == F::sfFlag ? "1" : FloatToStrC(end);
    TSectionCheck c = Check(table, {{k.Key, good}});
    EXPECT_TRUE(c.Warnings.empty()) << c.Warnings.front();
    EXPECT_EQ(c.Refusal, "");

    // Text that is no value keeps the default and is named.
    c = Check(table, {{k.Key, "abc"}});
    ASSERT_EQ(c.Warnings.size(), 1u);
    EXPECT_TRUE(Contains(c.Warnings[0], "set value " + section + " \"abc\"")) << c.Warnings[0];
    // A flag that does not begin with "1" is read as 0.
    const std::string used = k.Form == F::sfFlag ? "0" : k.Default;
    EXPECT_TRUE(Contains(c.Warnings[0], used + " is used")) << c.Warnings[0];
    EXPECT_EQ(c.Refusal, "");

    if (k.Form == F::sfFlag || k.Form == F::sfWord) continue;
    // Empty: a valid "not given" where the key allows it, else unreadable.
    c = Check(table, {{k.Key, ""}});
    EXPECT_EQ(c.Warnings.size(), k.EmptyAllowed ? 0u : 1u);
    EXPECT_EQ(c.Refusal, "");

    // Far beyond the range: refused with key, range and value; a count is capped.
    c = Check(table, {{k.Key, "1e308"}});
    if (k.Form == F::sfCount) {
      ASSERT_EQ(c.Warnings.size(), 1u);
      EXPECT_TRUE(Contains(c.Warnings[0], "capped at " + std::to_string(static_cast<long long>(k.High))))
          << c.Warnings[0];
      ASSERT_EQ(c.Capped.size(), 1u);
      EXPECT_EQ(c.Capped[0].second, static_cast<long long>(k.High));
      EXPECT_EQ(c.Refusal, "");
    } else {
      EXPECT_TRUE(c.Warnings.empty());
      EXPECT_EQ(c.Refusal, "set value " + section + " is 1e308, outside the range " + FloatToStrC(k.Low) + " to " +
                               FloatToStrC(k.High) + (k.Form == F::sfNumber ? "" : " (a whole number)") +
                               " that a real use has");
    }
    // Below the range: refused, counts included.
    c = Check(table, {{k.Key, "-1e308"}});
    EXPECT_TRUE(Contains(c.Refusal, "set value " + section + " is -1e308, outside the range ")) << c.Refusal;
    // A whole number is required where the key counts or chooses.
    if (k.Form != F::sfNumber) {
      c = Check(table, {{k.Key, FloatToStrC(k.Low + 0.5)}});
      EXPECT_TRUE(Contains(c.Refusal, "(a whole number)")) << c.Refusal;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sections, SectionTable,
                         ::testing::Values(TTableCase{"MultiFrame", MultiFrameSectionTable},
                                           TTableCase{"MultiFrameImage", MultiFrameImageTable},
                                           TTableCase{"FullFrame", FullFrameSectionTable},
                                           TTableCase{"MultiPlaneOptions", MultiPlaneOptionsTable},
                                           TTableCase{"MultiPlaneMeasurement", MultiPlaneMeasurementTable},
                                           TTableCase{"MultiPlanePlane", MultiPlanePlaneTable},
                                           TTableCase{"SetImages", SetImagesTable}),
                         [](const auto& p) { return std::string(p.param.name); });

// The values of the hostile runs that the jobs bent silently: each now a
// refusal (R), a warning (W) or a capped count (C).
TEST(SectionTable, ValuesOfTheHostileRunsAreRefusedOrNamed) {
  struct TCase {
    const TSectionTable& (*table)();
    const char* key;
    const char* value;
    char outcome;
  } cases[] = {
      {MultiPlaneOptionsTable, "Order", "1e308", 'R'},
      {MultiPlaneOptionsTable, "Order", "", 'W'},
      {MultiPlaneOptionsTable, "PixelSubsamples", "1e308", 'R'},
      {MultiPlaneOptionsTable, "GridSize", "1e308", 'R'},
      {MultiPlaneOptionsTable, "BandSamples", "", 'W'},
      {MultiPlaneOptionsTable, "AmplitudeOrder", "1e308", 'R'},
      {MultiPlaneOptionsTable, "MinPad", "inf", 'W'},
      {MultiPlaneOptionsTable, "PupilSamples", "inf", 'W'},
      {MultiPlaneOptionsTable, "BandNm", "inf", 'W'},
      {MultiPlaneOptionsTable, "BandNm", "1,5", 'W'},  // a task takes '.' only
      {MultiPlaneOptionsTable, "OutputRadiusPx", "2147483648", 'R'},
      {MultiPlanePlaneTable, "PositionSigmaMm", "inf", 'W'},
      {MultiPlanePlaneTable, "WavelengthNm", "-1e308", 'R'},
      {MultiPlaneMeasurementTable, "GainElectronsPerADU", "i", 'W'},
      {SetImagesTable, "Count", "1e9", 'C'},
      {SetImagesTable, "Count", "9223372036854775808", 'C'},
      {MultiFrameSectionTable, "RobustSigma", "-1e308", 'R'},
      {MultiFrameSectionTable, "PairToleranceMm", "1e308", 'R'},
      {MultiFrameSectionTable, "MinCorrelation", "-1", '-'},  // the window's own default: no limit
      {MultiFrameSectionTable, "MinCorrelation", "-1.5", 'R'},
      {MultiFrameSectionTable, "Registration", "2", 'R'},  // the gradient correlation, with its reason
      {MultiFrameImageTable, "DefocusMm", "inf", 'W'},
      {MultiFrameImageTable, "DiskDiameterPx", "inf", 'W'},
      {FullFrameSectionTable, "ThresholdSigma", "-1e308", 'R'},
      {FullFrameSectionTable, "MaxStars", "abc", 'W'},
      {FullFrameSectionTable, "MatchTolerancePx", "NaN", 'W'},
      {FullFrameSectionTable, "Preselect", "2147483648", 'R'},
      {FullFrameSectionTable, "Model", "-1e308", 'R'},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    const TSectionCheck r = Check(c.table(), {{c.key, c.value}});
    EXPECT_EQ(!r.Refusal.empty(), c.outcome == 'R') << r.Refusal;
    EXPECT_EQ(r.Warnings.size(), c.outcome == 'W' || c.outcome == 'C' ? 1u : 0u);
    EXPECT_EQ(r.Capped.size(), c.outcome == 'C' ? 1u : 0u);
    if (!r.Refusal.empty()) {
      EXPECT_TRUE(Contains(r.Refusal, std::string(c.key) + " is " + c.value)) << r.Refusal;
    }
  }
}

// The sentences name the section as the caller places it.
TEST(SectionTable, SentencesNameTheSectionAsPlaced) {
  TSectionCheck check;
  CheckSectionValues(
      MultiPlanePlaneTable(),
      [](const std::string& key, std::string& value) {
        if (key != "Weight") return false;
        value = "x";
        return true;
      },
      check, "of image plane3.fits");
  ASSERT_EQ(check.Warnings.size(), 1u);
  EXPECT_EQ(check.Warnings[0], "set value of image plane3.fits Weight \"x\" cannot be read as a number: 1 is used");
}

}  // namespace
