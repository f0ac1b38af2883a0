// The last folder per kind of file dialog, kept in the settings folder: each
// kind remembers its own, a cancelled dialog changes nothing, a chosen folder
// counts as itself, a folder that is gone is forgotten, and the choice
// survives the program (it is read from the settings file, not from memory).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "imaging/ConfigPaths.h"
#include "imaging/DialogFolders.h"
#include "imaging/IniDocument.h"
#include "tests/support/TestHelpers.h"

namespace {

class DialogFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* v = std::getenv("KELVO_CONFIG_DIR");
    had_ = v != nullptr;
    if (v) old_ = v;
    setenv("KELVO_CONFIG_DIR", (dir.Path() + "cfg").c_str(), 1);
    for (const char* sub : {"images", "sets", "reports", "gone"}) std::filesystem::create_directories(dir.Path() + sub);
  }
  void TearDown() override {
    if (had_)
      setenv("KELVO_CONFIG_DIR", old_.c_str(), 1);
    else
      unsetenv("KELVO_CONFIG_DIR");
  }
  std::string Folder(const char* sub) const { return dir.Path() + sub; }
  TTempDir dir;
  bool had_ = false;
  std::string old_;
};

TEST_F(DialogFolders, EachKindKeepsItsOwnLastFolder) {
  for (TDialogFolderKind k :
       {TDialogFolderKind::Images, TDialogFolderKind::Sets, TDialogFolderKind::Reports, TDialogFolderKind::Exports})
    EXPECT_EQ(LastDialogFolder(k), "") << static_cast<int>(k);
  RememberDialogFolder(TDialogFolderKind::Images, Folder("images") + "/intra.fits");
  RememberDialogFolder(TDialogFolderKind::Sets, Folder("sets") + "/night.rset");
  RememberDialogFolder(TDialogFolderKind::Reports, Folder("reports"));  // a folder chosen as such
  EXPECT_EQ(LastDialogFolder(TDialogFolderKind::Images), Folder("images"));
  EXPECT_EQ(LastDialogFolder(TDialogFolderKind::Sets), Folder("sets"));
  EXPECT_EQ(LastDialogFolder(TDialogFolderKind::Reports), Folder("reports"));
  EXPECT_EQ(LastDialogFolder(TDialogFolderKind::Exports), "");

  // A cancelled dialog (no file) and a file in a folder that does not exist change nothing.
  RememberDialogFolder(TDialogFolderKind::Images, "");
  RememberDialogFolder(TDialogFolderKind::Images, Folder("nowhere") + "/x.fits");
  EXPECT_EQ(LastDialogFolder(TDialogFolderKind::Images), Folder("images"));

  // Stored in the settings file, where the next start reads it.
  TIniDocument ini;
  std::string error;
  ASSERT_TRUE(ini.LoadFromFile(ProgramConfigDirectory() + "DialogFolders.ini", error)) << error;
  EXPECT_EQ(ini.ReadString("LastFolder", "Sets"), Folder("sets"));

  // A folder removed since is forgotten; a new choice replaces the old one.
  RememberDialogFolder(TDialogFolderKind::Exports, Folder("gone") + "/result.txt");
  EXPECT_EQ(LastDialogFolder(TDialogFolderKind::Exports), Folder("gone"));
  std::filesystem::remove(Folder("gone"));
  EXPECT_EQ(LastDialogFolder(TDialogFolderKind::Exports), "");
  RememberDialogFolder(TDialogFolderKind::Sets, Folder("images") + "/other.rset");
  EXPECT_EQ(LastDialogFolder(TDialogFolderKind::Sets), Folder("images"));
  EXPECT_EQ(LastDialogFolder(TDialogFolderKind::Images), Folder("images"));
}

// A dialog starts in the remembered folder; a suggested name goes into it,
// a suggested path is kept as it is.
TEST_F(DialogFolders, ADialogStartsInTheRememberedFolder) {
  EXPECT_EQ(DialogStartPath(TDialogFolderKind::Reports, "report.pdf"), "report.pdf");
  EXPECT_EQ(DialogStartPath(TDialogFolderKind::Reports), "");
  RememberDialogFolder(TDialogFolderKind::Reports, Folder("reports") + "/old.pdf");
  EXPECT_EQ(DialogStartPath(TDialogFolderKind::Reports), Folder("reports"));
  EXPECT_EQ(DialogStartPath(TDialogFolderKind::Reports, "report.pdf"), Folder("reports") + "/report.pdf");
  EXPECT_EQ(DialogStartPath(TDialogFolderKind::Reports, Folder("sets") + "/a.pdf"), Folder("sets") + "/a.pdf");
  EXPECT_EQ(DialogStartPath(TDialogFolderKind::Images, "x.fits"), "x.fits");
}

}  // namespace
