/*
 * Takes TIniDocument through round trips: text comes in from a string or a file, is read or
 * changed by section and key, and goes out again through ToString or SaveToFile. The typed reads
 * are held to one rule from several sides: a missing value, or one that does not fit the type,
 * gives back the caller's default. Lookup ignores letter case, while the output keeps the spelling
 * and order of the loaded text. Each test builds its own documents, so no state passes between
 * them.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "imaging/IniDocument.h"
#include "tests/support/TestHelpers.h"

namespace {

// The blanks around "=", the trailing blank and the comment lines are there because a writer that
// rebuilt lines from parsed keys would lose them. The names are unique, so
// RepeatsListSecondSectionsAndSecondKeys also uses this text as its case without repeats.
const char* const kSample = "; written by another program\r\n"
                            "[Set]\r\n"
                            "Format=1\r\n"
                            "Program = Skelvane \r\n"
                            "\r\n"
                            "[Foreign]\r\n"
                            "; a comment inside\r\n"
                            "Zeta=1\r\n"
                            "Alpha=2\r\n"
                            "\r\n"
                            "[Instrument]\r\n"
                            "ApertureMm=200\r\n"
                            "PixelSizeUm=3,76\r\n";

TEST(IniDocument, RoundTripKeepsUnknownSectionsCommentsAndOrder) {
  TIniDocument doc;
  doc.LoadFromString(kSample);
  EXPECT_EQ(doc.ToString(), kSample);  // untouched lines stay byte for byte
  // The key is found in spite of its letter case, and only the value changes: the line stays in
  // place and is still spelled "ApertureMm".
  doc.WriteString("instrument", "APERTUREMM", "250");
  doc.WriteFloat("Instrument", "FocalLengthMm", 1000.5);
  // A section that does not exist yet is put at the end with a blank line before it, whereas the
  // new key above joins the last key of its existing section.
  doc.WriteString("Solver", "Mode", "SOR");
  const std::string expected = "; written by another program\r\n"
                               "[Set]\r\n"
                               "Format=1\r\n"
                               "Program = Skelvane \r\n"
                               "\r\n"
                               "[Foreign]\r\n"
                               "; a comment inside\r\n"
                               "Zeta=1\r\n"
                               "Alpha=2\r\n"
                               "\r\n"
                               "[Instrument]\r\n"
                               "ApertureMm=250\r\n"
                               "PixelSizeUm=3,76\r\n"
                               "FocalLengthMm=1000.5\r\n"
                               "\r\n"
                               "[Solver]\r\n"
                               "Mode=SOR\r\n";
  EXPECT_EQ(doc.ToString(), expected);
  EXPECT_EQ(doc.Sections(), (std::vector<std::string>{"Set", "Foreign", "Instrument", "Solver"}));
  EXPECT_EQ(doc.Keys("FOREIGN"), (std::vector<std::string>{"Zeta", "Alpha"}));
}

TEST(IniDocument, TypedReadsAndCaseInsensitiveLookup) {
  TIniDocument doc;
  doc.LoadFromString("[A]\nI= 42 \nF=3,5\nG=2.5e-3\nB1=1\nB0=0\nBx=maybe\nS=  text with blanks  \n");
  EXPECT_EQ(doc.ReadInteger("a", "i", 0), 42);
  EXPECT_DOUBLE_EQ(doc.ReadFloat("A", "F", 0), 3.5);
  EXPECT_DOUBLE_EQ(doc.ReadFloat("A", "g", 0), 2.5e-3);
  EXPECT_TRUE(doc.ReadBool("A", "B1", false));
  EXPECT_FALSE(doc.ReadBool("A", "B0", true));
  EXPECT_TRUE(doc.ReadBool("A", "Bx", true));
  EXPECT_EQ(doc.ReadString("A", "S"), "text with blanks");
  EXPECT_EQ(doc.ReadString("A", "Missing", "dflt"), "dflt");
  // "3,5" is a valid float but must not be cut down to 3; the integer read gives the default -1.
  EXPECT_EQ(doc.ReadInteger("A", "F", -1), -1);  // not an integer
  EXPECT_EQ(doc.ReadInteger("Nope", "I", 7), 7);
  EXPECT_TRUE(doc.ValueExists("a", "I"));
  EXPECT_FALSE(doc.ValueExists("a", "Z"));
}

// Files written by hand or by other programs spell their switches in several
// ways ("[FrameCalibration] Enabled=yes" must switch calibration on); a value the
// class does not know leaves the caller's default.
TEST(IniDocument, EveryBooleanSpelling) {
  struct TCase {
    const char* value;
    int expected;  // 1 true, 0 false, -1 the default
  } cases[] = {{"1", 1},  {"true", 1},  {"True", 1},  {"TRUE", 1}, {"yes", 1},    {"Yes", 1},   {"YES", 1},
               {"on", 1}, {"On", 1},    {" yes ", 1}, {"0", 0},    {"false", 0},  {"False", 0}, {"no", 0},
               {"NO", 0}, {"off", 0},   {"Off", 0},   {"", -1},    {"maybe", -1}, {"y", -1},    {"n", -1},
               {"2", -1}, {"yess", -1}, {"t", -1},    {"-1", -1},  {"on off", -1}};
  // Both defaults are needed to tell a recognised word from a fallback: "off" gives false twice,
  // while "maybe" gives false and then true.
  for (const TCase& c : cases)
    for (bool def : {false, true}) {
      TIniDocument doc;
      doc.LoadFromString(std::string("[FrameCalibration]\nEnabled=") + c.value + "\n");
      const bool expected = c.expected < 0 ? def : c.expected == 1;
      EXPECT_EQ(doc.ReadBool("frameCalibration", "ENABLED", def), expected)
          << "'" << c.value << "' with default " << def;
    }
  TIniDocument empty;
  EXPECT_TRUE(empty.ReadBool("FrameCalibration", "Enabled", true));
  EXPECT_FALSE(empty.ReadBool("FrameCalibration", "Enabled", false));
}

TEST(IniDocument, ValuesNeverCarryALineBreak) {
  TIniDocument doc;
  // A CR LF pair counts as one break and becomes one blank, and a lone CR or LF does the same, so
  // four pieces are joined by three blanks.
  doc.WriteString("Result", "Warnings", "first\r\nsecond\nthird\rfourth");
  EXPECT_EQ(doc.ToString("\n"), "[Result]\nWarnings=first second third fourth\n");
  TIniDocument back;
  back.LoadFromString(doc.ToString());
  EXPECT_EQ(back.SectionValues("Result").size(), 1u);
}

TEST(IniDocument, EraseAndDelete) {
  TIniDocument doc;
  doc.LoadFromString("[A]\nx=1\ny=2\n[B]\nz=3\n");
  doc.DeleteKey("a", "X");
  doc.EraseSection("b");
  EXPECT_EQ(doc.ToString("\n"), "[A]\ny=2\n");
}

TEST(IniDocument, SaveIsAtomicAndLoadReportsMissingFiles) {
  TTempDir dir;
  TIniDocument doc;
  doc.WriteInteger("A", "N", 5);
  std::string err;
  ASSERT_TRUE(doc.SaveToFile(dir.File("x.ini"), err)) << err;
  EXPECT_FALSE(std::filesystem::exists(dir.File("x.ini.tmp")));
  TIniDocument back;
  ASSERT_TRUE(back.LoadFromFile(dir.File("x.ini"), err));
  EXPECT_EQ(back.ReadInteger("A", "N", 0), 5);
  EXPECT_FALSE(back.LoadFromFile(dir.File("missing.ini"), err));
  EXPECT_NE(err.find("missing.ini"), std::string::npos);
  // A folder of that name is no empty document.
  std::filesystem::create_directory(dir.File("folder.ini"));
  // The value 7 exists only in memory, as the saved file holds 5. If the failed load below cleared
  // the document, the read would give the default 0.
  back.WriteString("A", "N", "7");
  EXPECT_FALSE(back.LoadFromFile(dir.File("folder.ini"), err));
  EXPECT_EQ(err, "Cannot open the file " + dir.File("folder.ini") + ".");
  EXPECT_EQ(back.ReadInteger("A", "N", 0), 7);  // a failed load leaves the document as it was
  // A folder in the way: the save fails and leaves no temporary file.
  std::filesystem::create_directory(dir.File("blocked.ini"));
  // The inner folder keeps blocked.ini from being empty, so a plain remove cannot clear it out of
  // the way for the new file.
  std::filesystem::create_directory(dir.File("blocked.ini/inner"));
  EXPECT_FALSE(doc.SaveToFile(dir.File("blocked.ini"), err));
  EXPECT_FALSE(std::filesystem::exists(dir.File("blocked.ini.tmp")));
}

TEST(IniDocument, GarbageIsReadWithoutFailing) {
  TIniDocument doc;
  const char raw[] = "\xEF\xBB\xBF[Set\n=novalue\n[]\nkey\n\0\0\xff=\x01\n[S]\nk=v";
  // The length comes from the array because the text contains zero bytes, where a conversion from
  // a plain char pointer would stop. The -1 leaves out the terminating zero.
  std::string junk(raw, sizeof raw - 1);
  doc.LoadFromString(junk);
  EXPECT_EQ(doc.ReadString("S", "k"), "v");
  TIniDocument again;
  again.LoadFromString(doc.ToString());
  // The first output need not equal the junk, but reading that output and writing it again must
  // change nothing.
  EXPECT_EQ(again.ToString(), doc.ToString());
}

// A section header or a key that repeats an earlier one is what the readers
// never see: each is listed, letter case ignored, the first reading kept.
TEST(IniDocument, RepeatsListSecondSectionsAndSecondKeys) {
  TIniDocument doc;
  // Two repeats are expected: "keeptilt" within the first section, and the later "[display]" as a
  // whole. The second KeepAstigmatism falls under the latter and adds no entry.
  doc.LoadFromString("[Display]\nKeepTilt=1\nkeeptilt=0\nKeepComa=1\n[Solver]\nMode=0\n[display]\n"
                     "KeepAstigmatism=0\nKeepAstigmatism=1\n");
  const std::vector<TIniDocument::TRepeat> repeats = doc.Repeats();
  ASSERT_EQ(repeats.size(), 2u);
  EXPECT_EQ(repeats[0].Section, "Display");
  EXPECT_EQ(repeats[0].Key, "keeptilt");
  EXPECT_EQ(repeats[1].Section, "display");
  EXPECT_EQ(repeats[1].Key, "");  // the whole second section; its own repeat is not listed again
  EXPECT_EQ(doc.ReadString("Display", "KeepTilt"), "1");
  // A repeated section is not merged into the first one, so a key found only there does not exist
  // for the readers.
  EXPECT_FALSE(doc.ValueExists("Display", "KeepAstigmatism"));

  TIniDocument plain;
  plain.LoadFromString(kSample);
  EXPECT_TRUE(plain.Repeats().empty());
}

}  // namespace
