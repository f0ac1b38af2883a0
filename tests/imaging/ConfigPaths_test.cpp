#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "SkelvaneVersion.h"
#include "imaging/ConfigPaths.h"
#include "tests/support/TestHelpers.h"

namespace fs = std::filesystem;

namespace {

// Restores an environment variable when the test ends.
class TEnvGuard {
 public:
  explicit TEnvGuard(const char* name) : name_(name) {
    const char* v = std::getenv(name);
    had_ = v != nullptr;
    if (v) old_ = v;
  }
  ~TEnvGuard() {
    if (had_)
      setenv(name_, old_.c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

TEST(ConfigPaths, ProgramNameMatchesTheFamilyWithoutRegardToCase) {
  struct TCase {
    const char* path;
    const char* name;
  } cases[] = {{"/opt/x/SKELVANE", "Skelvane"}, {"/opt/x/skelvane.bin", "Skelvane"}, {"/x/tarkwell", "Tarkwell"},
               {"/x/myroddier", "myroddier"},   {"/x/pendrake.exe", "Pendrake"}};
  for (const auto& c : cases) {
    SetProgramPathForTesting(c.path);
    EXPECT_EQ(CurrentProgramName(), c.name) << c.path;
  }
  SetProgramPathForTesting("");
}

TEST(ConfigPaths, RootProgramAndSiblingFolders) {
  TEnvGuard g("KELVO_CONFIG_DIR");
  TTempDir dir;
  setenv("KELVO_CONFIG_DIR", (dir.Path() + "cfg").c_str(), 1);
  EXPECT_EQ(ConfigRootDirectory(), dir.Path() + "cfg/");
  EXPECT_FALSE(DirectoryExists(dir.Path() + "cfg"));  // the root is not created by asking
  EXPECT_EQ(ProgramConfigDirectory("Skelvane"), dir.Path() + "cfg/Skelvane/");
  EXPECT_TRUE(DirectoryExists(dir.Path() + "cfg/Skelvane"));
  EXPECT_EQ(SiblingConfigDirectory("Brackwen"), dir.Path() + "Brackwen/");

  // A relative value is taken against the current folder.
  setenv("KELVO_CONFIG_DIR", "relative/cfg", 1);
  EXPECT_EQ(ConfigRootDirectory(), (fs::current_path() / "relative/cfg").string() + "/");

  // Without the variable: the XDG configuration folder, named after Tarkwell.
  unsetenv("KELVO_CONFIG_DIR");
  TEnvGuard x("XDG_CONFIG_HOME");
  setenv("XDG_CONFIG_HOME", (dir.Path() + "xdg").c_str(), 1);
  EXPECT_EQ(ConfigRootDirectory(), dir.Path() + "xdg/Tarkwell/");
  EXPECT_EQ(SiblingConfigDirectory("Brackwen"), dir.Path() + "xdg/Brackwen/");
  EXPECT_EQ(LegacyUserConfigDirectory(), dir.Path() + "xdg/Skelvane/");
}

TEST(ConfigPaths, MigrateLegacyFile) {
  TTempDir dir;
  WriteWholeFile(dir.File("second.txt"), "second");
  WriteWholeFile(dir.File("third.txt"), "third");
  const std::string target = dir.File("cfg/sub/target.txt");

  // The first missing, the second present: the second is copied and stays.
  EXPECT_EQ(MigrateLegacyFile(target, {"", dir.File("missing.txt"), dir.File("second.txt"), dir.File("third.txt")}),
            dir.File("second.txt"));
  EXPECT_EQ(ReadWholeFile(target), "second");
  EXPECT_TRUE(FileExists(dir.File("second.txt")));
  EXPECT_FALSE(fs::exists(target + ".tmp"));

  // An existing target: nothing is copied.
  EXPECT_EQ(MigrateLegacyFile(target, {dir.File("third.txt")}), "");
  EXPECT_EQ(ReadWholeFile(target), "second");

  // A candidate that names the target itself (also through a relative path) is skipped.
  const std::string t2 = dir.File("t2.txt");
  fs::path rel = fs::relative(t2, fs::current_path());
  EXPECT_EQ(MigrateLegacyFile(t2, {rel.string(), t2, dir.File("third.txt")}), dir.File("third.txt"));
  // A folder is not a file.
  fs::create_directory(dir.File("folder"));
  EXPECT_EQ(MigrateLegacyFile(dir.File("t3.txt"), {dir.File("folder")}), "");
}

TEST(ConfigPaths, ReplaceFileSafelyLeavesOldOrNewAndNeverATemporaryFile) {
  TTempDir dir;
  const std::string target = dir.File("result.ini");
  std::string err;
  WriteWholeFile(target, "old");

  // Missing temporary file.
  EXPECT_FALSE(ReplaceFileSafely(target + ".tmp", target, err));
  EXPECT_EQ(err, "cannot write " + target + ".tmp");
  EXPECT_EQ(ReadWholeFile(target), "old");

  // A good replacement.
  WriteWholeFile(target + ".tmp", "new");
  EXPECT_TRUE(ReplaceFileSafely(target + ".tmp", target, err));
  EXPECT_EQ(err, "");
  EXPECT_EQ(ReadWholeFile(target), "new");
  EXPECT_FALSE(fs::exists(target + ".tmp"));

  // A non-empty folder as target cannot be replaced: the temporary file is removed.
  const std::string folder = dir.File("folder.ini");
  fs::create_directories(folder + "/inside");
  WriteWholeFile(folder + ".tmp", "content");
  EXPECT_FALSE(ReplaceFileSafely(folder + ".tmp", folder, err));
  EXPECT_EQ(err, "cannot replace " + folder);
  EXPECT_FALSE(fs::exists(folder + ".tmp"));
  EXPECT_TRUE(DirectoryExists(folder));

  // WriteFileSafely into a folder that does not exist.
  EXPECT_FALSE(WriteFileSafely(dir.File("no/such/dir/x.txt"), "x", err));
  EXPECT_EQ(err, "cannot write " + dir.File("no/such/dir/x.txt.tmp"));
  EXPECT_TRUE(WriteFileSafely(target, "third", err));
  EXPECT_EQ(ReadWholeFile(target), "third");
}

TEST(ConfigPaths, PrivateTemporaryFolderIsOursAlone) {
  TEnvGuard g("TMPDIR");
  TTempDir dir;
  setenv("TMPDIR", dir.Path().c_str(), 1);
  std::string p = PrivateTempDirectory();
  ASSERT_EQ(p.rfind(dir.Path(), 0), 0u);
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Somebody left a world-writable folder under that name: it is not used.
  fs::remove_all(p);
  fs::create_directory(p);
  fs::permissions(p, fs::perms::all);
  EXPECT_NE(PrivateTempDirectory(), p);
}

TEST(ConfigPaths, VersionsNamesAndClock) {
  EXPECT_EQ(ProgramFileVersion(), SKELVANE_VERSION_TEXT);
  EXPECT_EQ(FileVersionOf("/no/such/file"), "");
  EXPECT_EQ(FileVersionOf("/proc/self/exe"), SKELVANE_VERSION_TEXT);
  EXPECT_EQ(ExtractFileName("/a/b/c.fits"), "c.fits");
  EXPECT_EQ(ExtractFileDir("/a/b/c.fits"), "/a/b");
  EXPECT_EQ(ExtractFileExt("/a.b/c"), "");
  EXPECT_EQ(ExtractFileExt("/a/c.ROdDierSet"), ".ROdDierSet");
  EXPECT_EQ(ChangeFileExt("/a/b/res.txt", ".pdf"), "/a/b/res.pdf");
  EXPECT_EQ(ChangeFileExt("/a.b/res", ".pdf"), "/a.b/res.pdf");
  EXPECT_EQ(UserGuidePath("Skelvane"), HelpDirectory() + "Skelvane-UserGuide.pdf");
  double a = ElapsedMilliseconds();
  double b = ElapsedMilliseconds();
  EXPECT_GE(a, 0);
  EXPECT_GE(b, a);
}

}  // namespace
