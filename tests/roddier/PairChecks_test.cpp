// The pair checks the pair road cannot make from its own figures: discs of
// unequal size (a missed focus) and headers that name the other side.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "roddier/RoddierPairChecks.h"

namespace {

TEST(PairChecks, UnequalDiscsTellTheFocusErrorBeyondTheTolerance) {
  struct Row {
    double intra, extra;
    bool warns;
    const char* says;  // a part of the text
  };
  // f/5 and 6 um pixels: a disc of d px lies d x 0.03 mm from the focus.
  const Row rows[] = {
      {100, 100, false, ""},
      {105, 100, false, ""},  // within 10 %
      {109.9, 100, false, ""},
      {110.5, 100, true, "D_I/D_E = 1.105"},
      {100, 110.5, true, "(INTRA 3.00 mm, EXTRA 3.31 mm from it: focus missed by 0.16 mm)"},
      {116.7, 83.3, true, "focus missed by 0.50 mm"},  // INTRA 3.5 mm, EXTRA 2.5 mm
      {0, 100, false, ""},
      {100, std::nan(""), false, ""},
  };
  for (const Row& r : rows) {
    const std::string text = DiscFocusOffsetWarning(r.intra, r.extra, 5, 6);
    EXPECT_EQ(!text.empty(), r.warns) << r.intra << " / " << r.extra << ": " << text;
    if (r.warns) {
      EXPECT_NE(text.find(r.says), std::string::npos) << text;
      EXPECT_NE(text.find("the INTRA disc measures"), std::string::npos) << text;
    }
  }
  // Without the optics the discs are still named, the distances not.
  const std::string bare = DiscFocusOffsetWarning(120, 100, 0, 6);
  EXPECT_NE(bare.find("120.0 px"), std::string::npos) << bare;
  EXPECT_EQ(bare.find("mm"), std::string::npos) << bare;
  // A tolerance of its own.
  EXPECT_TRUE(DiscFocusOffsetWarning(105, 100, 5, 6, 0.04).empty() == false);
}

TEST(PairChecks, HeadersThatNameTheOtherSideWarnOfASwappedPair) {
  auto header = [](const char* object, const char* filter = "") {
    TFitsHeader h;
    h.ObjectName = object;
    h.FilterName = filter;
    return h;
  };
  struct Row {
    const char *intraObject, *extraObject;
    int sign;
    const char* says;  // empty: no warning
  };
  const Row rows[] = {
      {"Vega", "Vega", 1, ""},
      {"Vega intra", "Vega extra", 1, ""},
      {"INTRA", "", 1, ""},
      {"EXTRA", "", 1, "the INTRA file's header says EXTRA:"},
      {"Vega-extra 2", "Vega intra 2", 1, "the INTRA file's header says EXTRA and the EXTRA file's header says INTRA"},
      {"", "intra", 1, "the EXTRA file's header says INTRA:"},
      {"EXTRA", "INTRA", -1, ""},           // the sign was turned for it
      {"EXTRAFOCAL", "INTRAFOCAL", 1, ""},  // not the words themselves
      {"intra extra", "", 1, ""},           // names both: tells nothing
  };
  for (const Row& r : rows) {
    const std::string text = SwappedPairHeaderWarning(header(r.intraObject), header(r.extraObject), r.sign);
    if (*r.says == 0)
      EXPECT_EQ(text, "") << r.intraObject << " / " << r.extraObject;
    else
      EXPECT_NE(text.find(r.says), std::string::npos) << text;
  }
  EXPECT_EQ(FitsHeaderSide(header("M57", "Extra")), "EXTRA");
  EXPECT_EQ(FitsHeaderSide(header("M57", "L")), "");
}

}  // namespace
