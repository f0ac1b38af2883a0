#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
  } cases[] = {{"/opt/x/SKELVANE", "Skelvane"},
               {"/opt/x/skelvane.bin", "Skelvane"},
               {"/x/tarkwell", "Tarkwell"},
               {"/x/myroddier", "myroddier"},
               {"/x/pendrake.exe", "Pendrake"}};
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

// The id of a process that has ended and been reaped.
int EndedProcessId() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return static_cast<int>(pid);
}

TEST(ConfigPaths, WriteFileSafelyNeverFollowsAPlantedLink) {
  TTempDir dir;
  const std::string victim = dir.File("victim.txt");
  WriteWholeFile(victim, "keep me");
  fs::create_directories(dir.File("out"));
  // Under the conventional temporary name and under the target's own name.
  for (const char* name : {"out/a.ini.tmp", "out/b.ini"}) fs::create_symlink(victim, dir.File(name));
  std::string err;
  for (const char* target : {"out/a.ini", "out/b.ini"}) {
    SCOPED_TRACE(target);
    ASSERT_TRUE(WriteFileSafely(dir.File(target), "new content", err)) << err;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir.File(target))));
    EXPECT_EQ(ReadWholeFile(dir.File(target)), "new content");
  }
  EXPECT_EQ(ReadWholeFile(victim), "keep me");
  for (const auto& e : fs::directory_iterator(dir.File("out"))) EXPECT_EQ(e.path().extension(), ".ini") << e.path();
}

TEST(ConfigPaths, TemporaryFilesOfEndedWritersAreRemovedAndThoseOfRunningOnesKept) {
  TTempDir dir;
  const int ended = EndedProcessId();
  const std::string mine = std::to_string(::getpid());
  struct TCase {
    std::string name;
    bool stays;
  } cases[] = {
      {"result.ini.~" + std::to_string(ended) + "-1a2b.tmp", false},      // a killed writer's
      {"protocol_PSF.png.~" + std::to_string(ended) + "-ff.tmp", false},  // another target of it
      {"result.ini.~" + mine + "-1a2b.tmp", true},                        // a writer that still runs
      {"result.ini.~x-1.tmp", true},                                      // not one of our names
      {"result.ini.~" + std::to_string(ended) + ".tmp", true},
      {"notes.tmp", true},
  };
  for (const TCase& c : cases) WriteWholeFile(dir.File(c.name), "half");
  // Writing one target removes only that target's leftovers.
  std::string err;
  ASSERT_TRUE(WriteFileSafely(dir.File("result.ini"), "x", err)) << err;
  EXPECT_FALSE(fs::exists(dir.File(cases[0].name)));
  EXPECT_TRUE(fs::exists(dir.File(cases[1].name)));
  // The sweep of a folder removes every leftover of ended writers.
  EXPECT_EQ(RemoveStaleTemporaryFiles(dir.Path()), 1);
  for (const TCase& c : cases) EXPECT_EQ(fs::exists(dir.File(c.name)), c.stays) << c.name;
  EXPECT_EQ(RemoveStaleTemporaryFiles(dir.File("no-such-folder")), 0);
}

TEST(ConfigPaths, DistinguishingFileNamesTellFilesOfOneNameApart) {
  struct TCase {
    std::vector<std::string> Paths, Names;
  };
  const std::vector<TCase> cases = {
      {{"/d/a/intra.fits", "/d/b/intra.fits", "/d/b/extra.fits"}, {"a/intra.fits", "b/intra.fits", "extra.fits"}},
      {{"/x/n1/a/p.fits", "/x/n2/a/p.fits"}, {"n1/a/p.fits", "n2/a/p.fits"}},
      {{"p.fits", "/d/p.fits"}, {"p.fits", "d/p.fits"}},
      {{"/d/p.fits", "/d/p.fits", "/d/q.fits"}, {"p.fits", "p.fits", "q.fits"}},
      {{"/only/one.fits"}, {"one.fits"}},
      {{}, {}},
  };
  for (const TCase& c : cases) EXPECT_EQ(DistinguishingFileNames(c.Paths), c.Names) << c.Paths.size();
}

}  // namespace
