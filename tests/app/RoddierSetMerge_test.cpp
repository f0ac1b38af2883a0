/*
 * Checks that rewriting a set keeps what other programs stored in it, while the program's own
 * sections and keys come from the new document alone. The early tests call MergeUnknownSetKeys on
 * documents parsed from text: foreign sections are appended in their old order, and foreign image
 * keys follow the image's file, whatever its section number has become. The later tests reach the
 * same merge through SaveSetDocument, which takes the old content from the file it is about to
 * replace. They build a fresh document, save it over an earlier one and read the result back. The
 * last one makes the write fail and expects the old file unchanged.
 */
#include "app/RoddierSetMerge.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>

#include "app/RoddierSetFile.h"
#include "imaging/IniDocument.h"
#include "tests/support/TestHelpers.h"

namespace fs = std::filesystem;

namespace {

using TValues = std::vector<std::pair<std::string, std::string>>;

TIniDocument Doc(const std::string& text) {
  TIniDocument d;
  d.LoadFromString(text);
  return d;
}

// A trailing # stands for one or more digits running to the end of the name, so "Image" and
// "Image1a" both fail "Image#". A pattern without # must match the whole name, which keeps
// "Images2" apart from "Images". Letter case is ignored in both forms.
TEST(SetMerge, SectionPatterns) {
  struct TCase {
    const char* name;
    const char* pattern;
    bool match;
  } cases[] = {{"Image1", "Image#", true},  {"image12", "Image#", true},  {"Image", "Image#", false},
               {"ImageX", "Image#", false}, {"Image1a", "Image#", false}, {"Images", "Image#", false},
               {"PLANE3", "Plane#", true},  {"Images", "Images", true},   {"images", "Images", true},
               {"Images2", "Images", false}};
  for (const TCase& c : cases) EXPECT_EQ(SetSectionMatches(c.name, c.pattern), c.match) << c.name << " " << c.pattern;
}

TEST(SetMerge, NothingWithoutBothDocuments) {
  // The same document serves first as the old side and then as the new one, so a single check on
  // its sections covers both null cases.
  TIniDocument d = Doc("[Own]\nA=1\n");
  MergeUnknownSetKeys(nullptr, &d, SetKnownSections(), "Image", SetKnownImageKeys(), "/s");
  MergeUnknownSetKeys(&d, nullptr, SetKnownSections(), "Image", SetKnownImageKeys(), "/s");
  EXPECT_EQ(d.Sections(), (std::vector<std::string>{"Own"}));
}

TEST(SetMerge, ForeignContentSurvivesInOrder) {
  const std::string old = "[Set]\nFormat=SkelvaneSet\nMethod=multiplane\nOwnSetKey=dropped\n"
                          "[Tarkwell]\nJob=17\nQueue=night\nNote=a=b;c\n"
                          "[Instrument]\nApertureMm=100\n"
                          "[MultiPlaneOptions]\nOrder=8\nVariance=gain\n"
                          "[MultiPlaneMeasurement]\nGainElectronsPerADU=1.5\n"
                          "[Options]\nStale=1\n[Plane3]\nFile=x\n[Planes]\nCount=1\n[Task]\nFormat=1\n"
                          "[Images]\nCount=3\n"
                          "[Image1]\nFile=a.fits\nSide=intra\nTemperatureC=-5\nFilter=Ha\nDefocusMm=2\n"
                          "[Image2]\nFile=/data/gone.fits\nSide=extra\nOwnKey=lost\n"
                          "[Image3]\nFile=sub\\c.fits\nSide=extra\nSeeing=2.1\n"
                          "[ZLast]\nK=v\n";
  // The old text mixes known sections (Options, Plane3, Planes, Task), which must vanish, with
  // foreign ones. MultiPlaneOptions and MultiPlaneMeasurement count as foreign although their
  // names contain known ones, so a match on part of a name would fail here.
  TIniDocument oldDoc = Doc(old);
  TIniDocument d;
  WriteSetHeader(d, TRoddierSetMethod::smPair, "1.0.0");
  d.WriteString("Instrument", "ApertureMm", "200");
  // The files are listed in a different order than in the old set, so matching by section number
  // would give the wrong keys. Old Image2 names a file absent from this list, and its OwnKey is
  // therefore dropped.
  WriteSetImages(d, "/sets", {"/sets/sub/c.fits", "/sets/a.fits"}, {"Side=intra", "Side=extra;Filter=OIII"});
  MergeUnknownSetKeys(&oldDoc, &d, SetKnownSections(), "Image", SetKnownImageKeys(), "/sets");

  // Sections of the new document come first, then the foreign ones in the order they had in the
  // old text.
  EXPECT_EQ(d.Sections(), (std::vector<std::string>{"Set", "Instrument", "Images", "Image1", "Image2", "Tarkwell",
                                                    "MultiPlaneOptions", "MultiPlaneMeasurement", "ZLast"}));
  EXPECT_EQ(d.SectionValues("Tarkwell"), (TValues{{"Job", "17"}, {"Queue", "night"}, {"Note", "a=b;c"}}));
  EXPECT_EQ(d.SectionValues("MultiPlaneOptions"), (TValues{{"Order", "8"}, {"Variance", "gain"}}));
  EXPECT_FALSE(d.ValueExists("Set", "OwnSetKey"));  // known sections are the program's own
  EXPECT_EQ(d.ReadString("Instrument", "ApertureMm"), "200");
  // Image1 is the old third image (written on Windows with a backslash).
  EXPECT_EQ(d.SectionValues("Image1"), (TValues{{"File", "sub/c.fits"}, {"Side", "intra"}, {"Seeing", "2.1"}}));
  // Image2 is the old first image: its own keys come back, the known ones do not,
  // and a key the new file holds keeps the new value.
  EXPECT_EQ(d.SectionValues("Image2"),
            (TValues{{"File", "a.fits"}, {"Side", "extra"}, {"Filter", "OIII"}, {"TemperatureC", "-5"}}));
}

TEST(SetMerge, FirstOldSectionOfAFileCounts) {
  // With base /s, both old paths resolve to /s/a.fits. The first section wins as a whole: L=2 is
  // not added from the second, even though the first has no L.
  TIniDocument oldDoc = Doc("[Image1]\nFile=/s/a.fits\nK=first\n[Image2]\nFile=/s/./a.fits\nK=second\nL=2\n");
  // The empty File in Image2 must match no old image, so that section gains nothing.
  TIniDocument d = Doc("[Image1]\nFile=a.fits\n[Image2]\nFile=\n");
  MergeUnknownSetKeys(&oldDoc, &d, SetKnownSections(), "Image", SetKnownImageKeys(), "/s");
  EXPECT_EQ(d.SectionValues("Image1"), (TValues{{"File", "a.fits"}, {"K", "first"}}));
  EXPECT_EQ(d.SectionValues("Image2"), (TValues{{"File", ""}}));
}

TEST(SetMerge, FileNamesDifferingInCaseAreDifferentImages) {
  // Section names are compared without regard to case, file names are not: A.fits and a.fits may
  // be two files on one disk.
  TIniDocument oldDoc = Doc("[Image1]\nFile=A.fits\nK=1\n");
  TIniDocument d = Doc("[Image1]\nFile=a.fits\n");
  MergeUnknownSetKeys(&oldDoc, &d, SetKnownSections(), "Image", SetKnownImageKeys(), "/s");
  EXPECT_FALSE(d.ValueExists("Image1", "K"));
}

TEST(SetMerge, SavingOverAnOlderSetInOneStep) {
  TTempDir dir;
  std::string setFile = dir.File("job.roddierset");
  WriteWholeFile(dir.File("a.fits"), "x");
  WriteWholeFile(dir.File("b.fits"), "x");
  // Drops the trailing separator, giving the same form of base folder as "/sets" in the tests
  // above.
  std::string base = dir.Path().substr(0, dir.Path().size() - 1);
  // Each call starts from an empty document without foreign keys, so any that turn up after a
  // later save can only have come from the file on disk.
  auto build = [&](const std::string& extraFile) {
    TIniDocument d;
    WriteSetHeader(d, TRoddierSetMethod::smPair, "1.0.0");
    TRoddierSetSettings s;
    s.Instrument.ApertureMm = "150";
    WriteSetSettings(d, base, s, {});
    WritePairImages(d, base, dir.File("a.fits"), extraFile);
    return d;
  };
  TIniDocument first = build(dir.File("b.fits"));
  first.WriteString("Tarkwell", "Job", "17");
  first.WriteString("Image1", "Filter", "Ha");
  first.WriteString("Image2", "Filter", "OIII");
  std::string err;
  ASSERT_TRUE(SaveSetDocument(setFile, first, err)) << err;
  std::string firstText = ReadWholeFile(setFile);

  // The program rewrites the set: its own content anew, the rest carried over.
  TIniDocument second = build(dir.File("b.fits"));
  ASSERT_TRUE(SaveSetDocument(setFile, second, err)) << err;
  // Comparing the whole text also pins the order: merged keys and sections must land where the
  // first save put them, at the end, or repeated saves would keep reshuffling the file.
  EXPECT_EQ(ReadWholeFile(setFile), firstText);
  TIniDocument back;
  ASSERT_TRUE(LoadSetDocument(setFile, back, err));
  EXPECT_EQ(back.SectionValues("Tarkwell"), (TValues{{"Job", "17"}}));
  EXPECT_EQ(back.ReadString("Image1", "Filter"), "Ha");
  EXPECT_EQ(back.ReadString("Image2", "Filter"), "OIII");
  // The EXTRA image is replaced: its own key goes with it.
  TIniDocument third = build(dir.File("c.fits"));
  // c.fits was never created in the folder, so saving must not depend on the image being there.
  ASSERT_TRUE(SaveSetDocument(setFile, third, err)) << err;
  // back still holds the previous load. The check on Image2 below relies on loading to replace the
  // old content, not add to it.
  ASSERT_TRUE(LoadSetDocument(setFile, back, err));
  EXPECT_EQ(back.ReadString("Image1", "Filter"), "Ha");
  EXPECT_FALSE(back.ValueExists("Image2", "Filter"));
  EXPECT_EQ(back.SectionValues("Tarkwell"), (TValues{{"Job", "17"}}));
  for (const auto& e : fs::directory_iterator(dir.Path())) EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

// Image sections past the ninth (Image10, Image11, Image12: numbers with a 0 and
// with two digits) are image sections like the others when a set is saved again.
TEST(SetMerge, ASetOfTwelveImagesSavedAndReopened) {
  TTempDir dir;
  const std::string base = dir.Path().substr(0, dir.Path().size() - 1);
  const std::string setFile = dir.File("series.roddierset");
  const int count = 12;
  std::vector<std::string> files, extras;
  for (int k = 1; k <= count; ++k) {
    files.push_back(dir.File("frame" + std::to_string(k) + ".fits"));
    WriteWholeFile(files.back(), "x");
    // Odd numbers are intra and even ones extra; k = 10 gives "Side=extra;DefocusMm=10".
    extras.push_back(std::string(k % 2 ? "Side=intra" : "Side=extra") + ";DefocusMm=" + std::to_string(k));
  }
  auto build = [&] {
    TIniDocument d;
    WriteSetHeader(d, TRoddierSetMethod::smMultiFrame, "1.0.0");
    WriteSetImages(d, base, files, extras);
    return d;
  };
  // A first save with a key of another program's own in every image section.
  TIniDocument first = build();
  // The offset of 100 gives each section its own value, distinct from its defocus: Image1 holds
  // 101, Image10 110 and Image11 111, so keys carried to the wrong image show up.
  for (int k = 1; k <= count; ++k)
    first.WriteString("Image" + std::to_string(k), "SeeingArcsec", std::to_string(k + 100));
  std::string err;
  ASSERT_TRUE(SaveSetDocument(setFile, first, err)) << err;

  // The program writes the set again from its own state, then reads it back.
  TIniDocument second = build();
  ASSERT_TRUE(SaveSetDocument(setFile, second, err)) << err;
  TIniDocument back;
  ASSERT_TRUE(LoadSetDocument(setFile, back, err)) << err;
  EXPECT_EQ(back.ReadString("Images", "Count"), "12");
  std::vector<std::string> expectedSections = {"Set", "Images"};
  for (int k = 1; k <= count; ++k) expectedSections.push_back("Image" + std::to_string(k));
  // The order is numeric: Image10 follows Image9, not Image1.
  EXPECT_EQ(back.Sections(), expectedSections);
  for (int k = 1; k <= count; ++k) {
    const std::string section = "Image" + std::to_string(k);
    // File is stored relative to base, and the foreign key comes last because the merge appends it
    // after the keys the program wrote.
    EXPECT_EQ(back.SectionValues(section), (TValues{{"File", "frame" + std::to_string(k) + ".fits"},
                                                    {"Side", k % 2 ? "intra" : "extra"},
                                                    {"DefocusMm", std::to_string(k)},
                                                    {"SeeingArcsec", std::to_string(k + 100)}}))
        << section;
  }
  std::vector<std::string> lines;
  // Each image yields two lines, its side with the full path and then its defocus. SeeingArcsec
  // produces none, so twelve images give 24 lines.
  ASSERT_TRUE(ReadImageList(back, base, lines, err)) << err;
  std::vector<std::string> expectedLines;
  for (int k = 1; k <= count; ++k) {
    expectedLines.push_back(std::string(k % 2 ? "INTRA " : "EXTRA ") + files[k - 1]);
    expectedLines.push_back("DEFOCUS " + std::to_string(k));
  }
  EXPECT_EQ(lines, expectedLines);
}

TEST(SetMerge, AFailedSaveLeavesTheOldFile) {
  TTempDir dir;
  std::string setFile = dir.File("s.roddierset");
  WriteWholeFile(setFile, "[Set]\nMethod=pair\n");
  // Leftovers under the old fixed temporary name no longer block a save, so
  // the write itself is made to fail: no file may grow beyond a few bytes
  // (this holds for root too, which folder permissions do not stop).
  fs::create_directories(setFile + ".tmp/inner");
  TIniDocument d = Doc("[Set]\nMethod=multiframe\n");
  std::string err;
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  // Only the soft limit is lowered. The hard limit stays as it was, which lets a process without
  // privileges raise the soft one again afterwards.
  struct rlimit tiny = before;
  // Four bytes is less than "[Set]" alone, so the document cannot be written in full.
  tiny.rlim_cur = 4;
  // Exceeding the limit raises SIGXFSZ, which by default ends the process. Ignoring it makes the
  // write return an error instead, so this must come before the limit is set.
  void (*oldHandler)(int) = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  // The limit applies to the whole process, including test output sent to a file. The result is
  // therefore kept and checked only after the limit and the signal handler are restored.
  const bool saved = SaveSetDocument(setFile, d, err);
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_FALSE(saved);
  EXPECT_EQ(err, "cannot write " + setFile + ".tmp");
  // The old text survives because the new content goes to a temporary file first, and that step is
  // the one that fails.
  EXPECT_EQ(ReadWholeFile(setFile), "[Set]\nMethod=pair\n");
  for (const auto& e : fs::directory_iterator(dir.Path()))
    EXPECT_EQ(e.path().string().find(".~"), std::string::npos) << e.path();  // no half-written temporary file
}

}  // namespace
