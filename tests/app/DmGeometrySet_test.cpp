// The pair DM model's plane geometry in a set file: the key names the paraxial
// choice and is obeyed; a set without the key (written before it existed) runs
// the exact distances, whatever the window showed before.
#include <gtest/gtest.h>

#include "app/PairSession.h"
#include "app/RoddierSetFields.h"
#include "app/RoddierSetFile.h"
#include "imaging/IniDocument.h"

namespace {

TDmPlaneGeometry GeometryOfSolverSection(const char* solverText, int before) {
  TIniDocument ini;
  ini.LoadFromString(std::string("[Solver]\r\nMode=1\r\n") + solverText);
  TRoddierSetSettings st;
  st.Solver.DMGeometry = before;
  ReadSetFields(ini, "Solver", st);
  TAdvancedOptions options;
  PairAdvancedOptionChoices(st, options);
  return options.PlaneGeometry;
}

TEST(DmGeometrySet, TheKeyChoosesAndASetWithoutItRunsTheExactDistances) {
  const struct {
    const char* text;
    int before;
    TDmPlaneGeometry expected;
  } cases[] = {
      {"DMGeometry=1\r\n", 0, TDmPlaneGeometry::dpgParaxial},
      {"DMGeometry=0\r\n", 1, TDmPlaneGeometry::dpgExact},
      {"", 1, TDmPlaneGeometry::dpgExact},  // an older set
      {"", 0, TDmPlaneGeometry::dpgExact},
      {"DMGeometry=5\r\n", 1, TDmPlaneGeometry::dpgParaxial},  // no item of the list: the field stays
  };
  for (const auto& c : cases) EXPECT_EQ(GeometryOfSolverSection(c.text, c.before), c.expected) << c.text;
}

TEST(DmGeometrySet, TheChoiceIsWrittenAndReadBack) {
  for (int g : {0, 1}) {
    TRoddierSetSettings st;
    st.Solver.DMGeometry = g;
    TIniDocument ini;
    WriteSetFields(ini, "Solver", st);
    EXPECT_EQ(ini.ReadString("Solver", "DMGeometry"), std::to_string(g));
    TRoddierSetSettings back;
    back.Solver.DMGeometry = 1 - g;
    ReadSetFields(ini, "Solver", back);
    EXPECT_EQ(back.Solver.DMGeometry, g);
  }
  // The window's and the job's defaults are the exact distances.
  EXPECT_EQ(DefaultPairSettings().Solver.DMGeometry, 0);
  TAdvancedOptions options;
  EXPECT_EQ(options.PlaneGeometry, TDmPlaneGeometry::dpgExact);
}

}  // namespace
