/*
 * Tests how dark, flat, flat dark and bias frames are combined into master frames and applied to
 * grey and colour images, and how the file lists are stored, compared and summarised. A typical
 * test writes small frames with Frame or Flat, activates them with Choose, runs Calibrate and
 * checks both the description text and the pixel values. Settings, master caches and the median
 * band budget are shared through free functions rather than held by an object, so SetUp and
 * TearDown reset them around each test. The configuration folders point into the test's temporary
 * directory, so loading and saving stay inside it.
 */
#include "imaging/FrameCalibration.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "imaging/ConfigPaths.h"
#include "imaging/IniDocument.h"
#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"
#include "synth/FitsTestWriter.h"
#include "tests/support/RasterTestWriter.h"
#include "tests/support/TestHelpers.h"

// POSIX leaves the declaration of environ to the program. It has to stand outside the anonymous
// namespace, or it would name a different variable from the one in the C library.
extern char** environ;

namespace {

using K = TCalibrationFrameKind;

// Keeps the process environment and the calibration state of one test apart
// from every other test.
class FrameCalibrationTest : public ::testing::Test {
 protected:
  // The order matters: variables are remembered before they are overwritten, and the configuration
  // folders are redirected before the calibration state is reset, so nothing from here on works
  // with the caller's folders.
  void SetUp() override {
    // The names are collected first and unset in a second loop, because unsetenv changes the array
    // that this loop walks and entries could be skipped.
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      if (StartsWithText(entry, "RODDIER_TEST_")) removed_.push_back(entry);
    }
    for (const std::string& entry : removed_) unsetenv(entry.substr(0, entry.find('=')).c_str());
    Remember("KELVO_CONFIG_DIR");
    Remember("XDG_CONFIG_HOME");
    // Two levels deep on purpose: sibling folders are looked up beside "root", so
    // OlderCopiesAreMigrated finds its sibling at family/Brackwen/, still inside the temporary
    // directory.
    setenv("KELVO_CONFIG_DIR", dir_.File("family/root/").c_str(), 1);
    setenv("XDG_CONFIG_HOME", dir_.File("xdg/").c_str(), 1);
    // The expected texts contain numbers such as "x0.5" and "0.001 s", which would not match with
    // a decimal comma.
    SetDisplayDecimalSeparator('.');
    FinaliseFrameCalibration();
    // With 0 the medians of these small frames run in a single pass. TearDown sets it again
    // because MedianInBandsGivesTheSameMaster leaves a tiny budget behind, which would change the
    // description texts of later tests.
    SetMedianBandBudgetForTesting(0);
  }
  void TearDown() override {
    FinaliseFrameCalibration();
    SetMedianBandBudgetForTesting(0);
    unsetenv("RODDIER_TEST_GUI");
    for (const auto& [name, value] : saved_) {
      if (value.second)
        setenv(name.c_str(), value.first.c_str(), 1);
      else
        unsetenv(name.c_str());
    }
    // Splits at the first '=' only, so a value that itself contains '=' comes back whole.
    for (const std::string& entry : removed_) {
      const auto eq = entry.find('=');
      setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
    }
  }
  // Must run before the variable is changed. getenv returns null for an unset variable, and that
  // is recorded apart from an empty value so that TearDown can unset the one and restore the
  // other.
  void Remember(const char* name) {
    const char* v = std::getenv(name);
    saved_.push_back({name, {v ? v : "", v != nullptr}});
  }

  // A FITS frame of doubles with a value per pixel and an exposure.
  std::string Frame(const std::string& name, int w, int h, const std::function<double(int, int)>& value,
                    double exptime = 0, int planes = 1) {
    // Pixels are stored plane after plane, row by row. Plane p lies 1000 * p above the first, so a
    // colour test can tell from the result which plane was used: value 23 in plane 0 is 1023 in
    // plane 1 and 2023 in plane 2.
    std::vector<double> v;
    for (int p = 0; p < planes; ++p)
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) v.push_back(value(x, y) + 1000.0 * p);
    TFitsTestImage im = FitsTestImage(-64, w, h, v, planes);
    // An exposure of 0 writes no EXPTIME card at all, which is how the tests get frames of unknown
    // exposure. Flat relies on this default.
    if (exptime > 0) im.ExtraCards = {FitsFloatCard("EXPTIME", exptime)};
    const std::string path = dir_.File(name);
    WriteFitsTestFile(path, im);
    return path;
  }
  std::string Flat(const std::string& name, int w, int h, double v) {
    return Frame(name, w, h, [=](int, int) { return v; });
  }

  // Starts from fresh settings, so a kind that is not listed ends up with an empty list and
  // nothing carries over from an earlier Choose in the same test.
  void Choose(std::vector<std::pair<K, std::vector<std::string>>> lists) {
    TFrameCalibrationSettings s;
    s.Enabled = true;
    for (auto& [kind, files] : lists) s.Files(kind) = files;
    StoreUserCalibrationSettings(s);
  }

  // Changes img in place and returns the description. The final true is the apply switch;
  // NothingHappensWithoutApplyOrFiles passes false by calling CalibrateImage directly.
  std::string Calibrate(TDoubleImage& img, double exposure) {
    std::string d;
    CalibrateImage(d, img, exposure, true);
    return d;
  }

  // Takes the image by value, so the caller's pixels stay as they were even when calibration
  // succeeds. Only EKelvoError becomes text; another exception type escapes and fails the test.
  std::string ErrorOf(TDoubleImage img, double exposure) {
    try {
      Calibrate(img, exposure);
    } catch (const EKelvoError& e) {
      return e.what();
    }
    return "no error";
  }

  TTempDir dir_;
  std::vector<std::string> removed_;
  // Name, former value, and whether the variable was set at all. removed_ needs no such flag, as
  // it holds whole "NAME=value" entries taken from the environment.
  std::vector<std::pair<std::string, std::pair<std::string, bool>>> saved_;
};

// Different steps in x and y make swapped axes show up: Pattern(1, 2) is 1029 but Pattern(2, 1) is
// 1035.
double Pattern(int x, int y) { return 1000 + 13 * x + 7 * y + (x * y) % 5; }

TDoubleImage Image(int w, int h) {
  TDoubleImage img(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) img[y][x] = Pattern(x, y);
  return img;
}

}  // namespace

// The keys are the stems of the ini entries (DarkCount, FlatDark1), so changing one would orphan
// saved lists. The names are for display. A value outside the enumeration falls back to the bias
// name.
TEST_F(FrameCalibrationTest, KindTexts) {
  EXPECT_EQ(CalibrationKindKey(K::cfkDark), "Dark");
  EXPECT_EQ(CalibrationKindKey(K::cfkFlat), "Flat");
  EXPECT_EQ(CalibrationKindKey(K::cfkFlatDark), "FlatDark");
  EXPECT_EQ(CalibrationKindKey(K::cfkBias), "Bias");
  EXPECT_EQ(CalibrationKindName(K::cfkDark), "Dark");
  EXPECT_EQ(CalibrationKindName(K::cfkFlat), "Flat");
  EXPECT_EQ(CalibrationKindName(K::cfkFlatDark), "Flat dark");
  EXPECT_EQ(CalibrationKindName(K::cfkBias), "Bias (offset)");
  EXPECT_EQ(CalibrationKindName(static_cast<K>(9)), "Bias (offset)");
}

// Two sources compete for the active settings: the user's own lists and those of a set. The second
// argument of SetFrameCalibrationSettings says whether the set brings lists; if false, its lists
// are ignored and only its switch is taken.
TEST_F(FrameCalibrationTest, SettingsFromTheUserAndFromSets) {
  TFrameCalibrationSettings user;
  user.Files(K::cfkDark) = {"/u/dark.fits"};
  StoreUserCalibrationSettings(user);
  EXPECT_TRUE(SameCalibrationFiles(GetFrameCalibrationSettings(), user));
  TFrameCalibrationSettings set;
  set.Enabled = true;
  set.Files(K::cfkFlat) = {"/s/flat.fits"};
  SetFrameCalibrationSettings(set, true);
  EXPECT_TRUE(SameCalibrationFiles(GetFrameCalibrationSettings(), set));
  EXPECT_TRUE(GetFrameCalibrationSettings().Enabled);
  // A set without lists brings the user's lists back, with the set's switch.
  TFrameCalibrationSettings bare;
  bare.Enabled = false;
  bare.Files(K::cfkBias) = {"/ignored.fits"};
  SetFrameCalibrationSettings(bare, false);
  EXPECT_TRUE(SameCalibrationFiles(GetFrameCalibrationSettings(), user));
  EXPECT_FALSE(GetFrameCalibrationSettings().Enabled);

  // The comparison respects letter case and covers the four lists but not Enabled, so flipping the
  // switch does not count as a change of files.
  TFrameCalibrationSettings a, b;
  a.Files(K::cfkDark) = {"x", "y"};
  b.Files(K::cfkDark) = {"x", "Y"};
  EXPECT_FALSE(SameCalibrationFiles(a, b));
  b.Files(K::cfkDark) = {"x", "y"};
  b.Enabled = true;
  EXPECT_TRUE(SameCalibrationFiles(a, b));
  b.Files(K::cfkFlatDark) = {"z"};
  EXPECT_FALSE(SameCalibrationFiles(a, b));

  // Flat darks only serve to correct flats, so on their own they do not count as calibration
  // files, whereas a single dark, flat or bias does.
  TFrameCalibrationSettings onlyFlatDark;
  onlyFlatDark.Files(K::cfkFlatDark) = {"fd.fits"};
  EXPECT_FALSE(HasCalibrationFiles(onlyFlatDark));
  for (K kind : {K::cfkDark, K::cfkFlat, K::cfkBias}) {
    TFrameCalibrationSettings s;
    s.Files(kind) = {"f.fits"};
    EXPECT_TRUE(HasCalibrationFiles(s));
  }
}

TEST_F(FrameCalibrationTest, CachesSurviveOnlyUnchangedLists) {
  const std::string dark = Flat("dark.fits", 4, 4, 10);
  Choose({{K::cfkDark, {dark}}});
  TDoubleImage img = Image(4, 4);
  Calibrate(img, 0);
  EXPECT_TRUE(MonoMasterCacheCopy().Valid);
  TFrameCalibrationSettings same = GetFrameCalibrationSettings();
  same.Enabled = !same.Enabled;
  StoreUserCalibrationSettings(same);
  EXPECT_TRUE(MonoMasterCacheCopy().Valid);
  SetFrameCalibrationSettings(same, true);
  EXPECT_TRUE(MonoMasterCacheCopy().Valid);
  TFrameCalibrationSettings other = same;
  // Listing the same file twice is a different list, so the masters must go: two entries are
  // combined as a mean, and the description changes with the count.
  other.Files(K::cfkDark).push_back(dark);
  SetFrameCalibrationSettings(other, true);
  EXPECT_FALSE(MonoMasterCacheCopy().Valid);
  // Enabled is false by now, since it was flipped above, yet a master is built. CalibrateImage
  // goes by its apply argument, not by the switch in the settings.
  Calibrate(img, 0);
  EXPECT_TRUE(MonoMasterCacheCopy().Valid);
  SetFrameCalibrationSettings(other, false);  // the user's single dark again
  EXPECT_FALSE(MonoMasterCacheCopy().Valid);
}

TEST_F(FrameCalibrationTest, IniFileIsReadWithMissingEntriesSkipped) {
  const std::string path = FrameCalibrationIniPath();
  EXPECT_EQ(path, ProgramConfigDirectory() + "FrameCalibration.ini");
  // Each kind probes one irregularity. Dark2 is missing and skipped, and Dark4 lies beyond the
  // count of 3. A negative count means an empty list even though Flat1 exists, and an empty
  // FlatDark1 is dropped. The largest int as BiasCount must neither overflow nor stall the load,
  // and Bias01 is not taken for Bias1.
  WriteWholeFile(path,
                 "[Other]\r\nKeep=1\r\n[FrameCalibration]\r\nEnabled=1\r\nDarkCount=3\r\nDark1=/d/one.fits\r\n"
                 "Dark3=/d/three.fits\r\nDark4=/d/beyond.fits\r\nFlatCount=-1\r\nFlat1=/f.fits\r\nFlatDarkCount=1\r\n"
                 "FlatDark1=\r\nBiasCount=2147483647\r\nBias2=/b2.fits\r\nBias01=/zero.fits\r\n");
  LoadFrameCalibrationIni();
  const TFrameCalibrationSettings s = GetFrameCalibrationSettings();
  EXPECT_TRUE(s.Enabled);
  EXPECT_EQ(s.Files(K::cfkDark), (TStringArray{"/d/one.fits", "/d/three.fits"}));
  EXPECT_TRUE(s.Files(K::cfkFlat).empty());
  EXPECT_TRUE(s.Files(K::cfkFlatDark).empty());
  EXPECT_EQ(s.Files(K::cfkBias), (TStringArray{"/b2.fits"}));

  // Saving rewrites the section and keeps the rest of the file.
  SetFrameCalibrationEnabled(false);
  TIniDocument ini;
  std::string error;
  ASSERT_TRUE(ini.LoadFromFile(path, error));
  EXPECT_EQ(ini.ReadString("Other", "Keep"), "1");
  // The lists are numbered afresh without gaps: Dark3 becomes Dark2 and Bias2 becomes Bias1. Dark4
  // and the other leftovers are gone, because the section is written from the loaded lists and not
  // patched.
  EXPECT_EQ(ini.Keys("FrameCalibration"),
            (std::vector<std::string>{"Enabled", "DarkCount", "Dark1", "Dark2", "FlatCount", "FlatDarkCount",
                                      "BiasCount", "Bias1"}));
  EXPECT_EQ(ini.ReadString("FrameCalibration", "Enabled"), "0");
  EXPECT_EQ(ini.ReadString("FrameCalibration", "DarkCount"), "2");
  EXPECT_EQ(ini.ReadString("FrameCalibration", "Dark2"), "/d/three.fits");
  EXPECT_EQ(ini.ReadString("FrameCalibration", "FlatCount"), "0");
  EXPECT_EQ(ini.ReadString("FrameCalibration", "Bias1"), "/b2.fits");
  // Switching to the same value writes nothing.
  std::filesystem::remove(path);
  SetFrameCalibrationEnabled(false);
  EXPECT_FALSE(FileExists(path));
}

// Saving the switch while a set is active writes the user's lists with the new switch. The set's
// lists stay active in memory, so the file and the active settings differ here by design.
TEST_F(FrameCalibrationTest, ListsOfASetNeverReachTheFile) {
  TFrameCalibrationSettings user;
  user.Files(K::cfkDark) = {"/user/dark.fits"};
  StoreUserCalibrationSettings(user);
  TFrameCalibrationSettings set;
  set.Files(K::cfkDark) = {"/set/dark.fits"};
  SetFrameCalibrationSettings(set, true);
  SetFrameCalibrationEnabled(true);
  TIniDocument ini;
  std::string error;
  ASSERT_TRUE(ini.LoadFromFile(FrameCalibrationIniPath(), error));
  EXPECT_EQ(ini.ReadString("FrameCalibration", "Dark1"), "/user/dark.fits");
  EXPECT_TRUE(ini.ReadBool("FrameCalibration", "Enabled", false));
  EXPECT_EQ(GetFrameCalibrationSettings().Files(K::cfkDark), set.Files(K::cfkDark));
}

TEST_F(FrameCalibrationTest, TestModeLeavesTheFileAlone) {
  const std::string path = FrameCalibrationIniPath();
  const std::string content = "[FrameCalibration]\r\nEnabled=0\r\nDarkCount=1\r\nDark1=/d.fits\r\n";
  WriteWholeFile(path, content);
  // The mixed-case name is recognised as test mode. Environment names are case-sensitive and
  // TearDown unsets only the upper-case spelling, so this test has to unset the variable itself.
  setenv("roddier_test_Gui", "1", 1);
  EXPECT_TRUE(CalibrationTestMode());
  LoadFrameCalibrationIni();
  EXPECT_TRUE(GetFrameCalibrationSettings().Files(K::cfkDark).empty());
  // In test mode the switch changes without a save, so the file still says Enabled=0. The load
  // after the variable is unset shows that the file was readable all along and was skipped only
  // because of the mode.
  SetFrameCalibrationEnabled(true);
  EXPECT_EQ(ReadWholeFile(path), content);
  unsetenv("roddier_test_Gui");
  EXPECT_FALSE(CalibrationTestMode());
  LoadFrameCalibrationIni();
  EXPECT_EQ(GetFrameCalibrationSettings().Files(K::cfkDark), TStringArray{"/d.fits"});
}

// The lookup order is the program's own file, then the old per-user folder, then the sibling
// folder. The three loads check this from the back: first only the sibling has a file, then the
// own copy wins, and finally both older files compete after that copy is removed.
TEST_F(FrameCalibrationTest, OlderCopiesAreMigrated) {
  const std::string brackwen = SiblingConfigDirectory("Brackwen");
  const std::string legacy = LegacyUserConfigDirectory();
  EXPECT_EQ(brackwen, dir_.File("family/Brackwen/"));
  std::filesystem::create_directories(brackwen);
  std::filesystem::create_directories(legacy);
  WriteWholeFile(brackwen + "FrameCalibration.ini", "[FrameCalibration]\r\nBiasCount=1\r\nBias1=/brackwen.fits\r\n");
  LoadFrameCalibrationIni();
  EXPECT_EQ(GetFrameCalibrationSettings().Files(K::cfkBias), TStringArray{"/brackwen.fits"});
  // The copy now exists, so an older file elsewhere no longer counts.
  WriteWholeFile(legacy + "FrameCalibration.ini", "[FrameCalibration]\r\nBiasCount=1\r\nBias1=/legacy.fits\r\n");
  LoadFrameCalibrationIni();
  EXPECT_EQ(GetFrameCalibrationSettings().Files(K::cfkBias), TStringArray{"/brackwen.fits"});
  // Without a copy, the old per-user folder comes before the Brackwen folder.
  std::filesystem::remove(FrameCalibrationIniPath());
  LoadFrameCalibrationIni();
  EXPECT_EQ(GetFrameCalibrationSettings().Files(K::cfkBias), TStringArray{"/legacy.fits"});
}

TEST_F(FrameCalibrationTest, SaveFailureRaisesAndKeepsTheNewValue) {
  // A regular file in place of a parent folder makes creating the folder fail for every user,
  // including root, which a test based on permissions could not ensure.
  WriteWholeFile(dir_.File("blocker"), "x");
  setenv("KELVO_CONFIG_DIR", dir_.File("blocker/root/").c_str(), 1);
  EXPECT_THROW(SetFrameCalibrationEnabled(true), EKelvoError);
  // The switch is set before the save is tried, so it stays on in memory although the exception
  // reports that it was not stored.
  EXPECT_TRUE(GetFrameCalibrationSettings().Enabled);
}

TEST_F(FrameCalibrationTest, DarkScaledWithBias) {
  const std::string bias = Frame(
      "bias.fits", 5, 4, [](int x, int) { return 100 + x; }, 0.001);
  const std::string dark = Frame(
      "dark.fits", 5, 4, [](int x, int y) { return 100 + x + 40 + 2 * y; }, 60);
  Choose({{K::cfkDark, {dark}}, {K::cfkBias, {bias}}});
  TDoubleImage img = Image(5, 4);
  const std::string d = Calibrate(img, 30);
  // Only the thermal part is scaled, with the bias exposure taken off both times: k = 29.999 /
  // 59.999, just under 0.5. Pixel (0, 0) goes from 1000 to 1000 - 100 - k * 40, about 880. The
  // bias is removed once, since the dark contains it as well.
  const double k = (30 - 0.001) / (60 - 0.001);
  EXPECT_EQ(d, Fmt("calibrated: bias (1 file), dark (1 file, thermal part scaled x%.4g from 60 s to 30 s)", k));
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 5; ++x) EXPECT_DOUBLE_EQ(img[y][x], Pattern(x, y) - (100 + x) - k * (40 + 2 * y));
}

TEST_F(FrameCalibrationTest, DarkScaledWithZeroExposureBias) {
  // Flat writes no EXPTIME, so the bias exposure counts as 0 and the factor is exactly 30 / 60.
  // The result is 1000 - 100 - 0.5 * 60 = 870.
  const std::string bias = Flat("bias.fits", 3, 3, 100);
  const std::string dark = Frame(
      "dark.fits", 3, 3, [](int, int) { return 160; }, 60);
  Choose({{K::cfkDark, {dark}}, {K::cfkBias, {bias}}});
  TDoubleImage img(3, 3, 1000.0);
  EXPECT_EQ(Calibrate(img, 30), "calibrated: bias (1 file), dark (1 file, thermal part scaled x0.5 from 60 s to 30 s)");
  EXPECT_EQ(img[1][1], 1000 - 100 - 0.5 * 60);
  // Within 2 % of the dark's exposure nothing is scaled.
  TDoubleImage img2(3, 3, 1000.0);
  // 61 s is about 1.7 % away from 60 s, so the thermal part of 60 is taken in full: 1000 - 100 -
  // 60 = 840, the same as subtracting the whole dark of 160.
  EXPECT_EQ(Calibrate(img2, 61), "calibrated: bias (1 file), dark (1 file)");
  EXPECT_EQ(img2[0][0], 1000 - 160.0);
}

// Without a bias the offset and the thermal part of the dark cannot be told apart, so the whole
// dark is subtracted and the differing exposure is only reported. An image exposure of 0 means
// unknown, and then there is nothing to compare and no warning.
TEST_F(FrameCalibrationTest, DarkWithoutBiasIsSubtractedUnscaledWithAWarning) {
  const std::string dark = Frame(
      "dark.fits", 3, 3, [](int x, int) { return 50 + x; }, 60);
  Choose({{K::cfkDark, {dark}}});
  TDoubleImage img(3, 3, 500.0);
  EXPECT_EQ(Calibrate(img, 30),
            "calibrated: dark (1 file) (WARNING: dark exposure 60 s differs from the image exposure 30 s (add a bias "
            "to scale the dark))");
  EXPECT_EQ(img[2][2], 500 - 52.0);
  TDoubleImage img2(3, 3, 500.0);
  EXPECT_EQ(Calibrate(img2, 0), "calibrated: dark (1 file)");
}

TEST_F(FrameCalibrationTest, FlatAloneAndWithFlatDarkOrBias) {
  // A flat of level 2000 with a brighter and a darker region and one dead pixel.
  auto flatValue = [](int x, int y) { return x == 0 && y == 0 ? 40.0 : (x < 2 ? 3000.0 : 2000.0); };
  // 20 of the 30 pixels hold 2000, so the median and thus the level is 2000. The bright columns
  // divide by 3000 / 2000 = 1.5, turning 600 into 400. The dead pixel lies at 40 / 2000 = 2 % of
  // the level, below the 5 % limit, and keeps its 600.
  const std::string flat = Frame("flat.fits", 6, 5, flatValue);
  const std::string flatDark = Flat("fd.fits", 6, 5, 0);
  Choose({{K::cfkFlat, {flat}}});
  TDoubleImage img(6, 5, 600.0);
  EXPECT_EQ(Calibrate(img, 0),
            "calibrated: flat (1 file) (WARNING: flat without flat dark or bias (its offset stays in the flat); 1 "
            "flat pixels below 5 % of the level left uncorrected; no dark or bias (the image offset is divided by "
            "the flat too))");
  EXPECT_EQ(img[0][0], 600.0);
  EXPECT_DOUBLE_EQ(img[2][1], 600 / 1.5);
  EXPECT_DOUBLE_EQ(img[2][4], 600.0);
  const TMasterSet set = MonoMasterCacheCopy();
  EXPECT_EQ(set.LowFlatPixels, 1);
  ASSERT_EQ(set.FlatLevels.size(), 1u);
  EXPECT_EQ(set.FlatLevels[0], 2000.0);

  // Flat dark of 500: the flat becomes 2500/1500 around a level of 1500.
  const std::string fd = Flat("fd500.fits", 6, 5, 500);
  Choose({{K::cfkFlat, {flat}}, {K::cfkFlatDark, {fd}}});
  TDoubleImage img2(6, 5, 600.0);
  EXPECT_EQ(Calibrate(img2, 0),
            "calibrated: flat (1 file - flat dark 1 file) (WARNING: 1 flat pixels below 5 % of the level left "
            "uncorrected; no dark or bias (the image offset is divided by the flat too))");
  // (3000 - 500) / (2000 - 500) is 5/3, so 600 becomes 360. The flat dark comes off before the
  // level is taken; with the raw flat the factor would be 1.5.
  EXPECT_DOUBLE_EQ(img2[1][1], 600 / (2500.0 / 1500.0));
  EXPECT_DOUBLE_EQ(img2[4][5], 600.0);

  // A bias serves as flat dark and is taken off the image too.
  const std::string bias = Flat("bias.fits", 6, 5, 500);
  Choose({{K::cfkFlat, {flat}}, {K::cfkBias, {bias}}});
  TDoubleImage img3(6, 5, 800.0);
  EXPECT_EQ(Calibrate(img3, 0),
            "calibrated: bias (1 file), flat (1 file - flat dark bias) (WARNING: 1 flat pixels below 5 % of the "
            "level left uncorrected)");
  // The bias is subtracted from the image before the division: 800 - 500 = 300, then 300 / (5/3) =
  // 180. The warning about the image offset is gone for the same reason.
  EXPECT_DOUBLE_EQ(img3[1][1], 300 / (2500.0 / 1500.0));
  EXPECT_DOUBLE_EQ(img3[3][3], 300.0);
  (void)flatDark;
}

// Beside a dark, the useless flat dark is mentioned as a warning. Alone it counts as no
// calibration at all: the description is empty and the image stays as it was.
TEST_F(FrameCalibrationTest, FlatDarksWithoutFlats) {
  const std::string dark = Flat("dark.fits", 3, 3, 7);
  const std::string fd = Flat("fd.fits", 3, 3, 3);
  Choose({{K::cfkDark, {dark}}, {K::cfkFlatDark, {fd}}});
  TDoubleImage img(3, 3, 10.0);
  EXPECT_EQ(Calibrate(img, 0), "calibrated: dark (1 file) (WARNING: flat dark ignored (no flat))");
  EXPECT_EQ(img[0][0], 3.0);
  Choose({{K::cfkFlatDark, {fd}}});
  TDoubleImage img2(3, 3, 10.0);
  EXPECT_EQ(Calibrate(img2, 0), "");
  EXPECT_EQ(img2[1][1], 10.0);
  std::string text;
  CalibrationSummary(text, GetFrameCalibrationSettings());
  EXPECT_EQ(text, "No dark, flat or bias file selected - the images are loaded unchanged.");
}

TEST_F(FrameCalibrationTest, MeanAndMedianCombination) {
  // Per pixel the files hold a permutation of values, so mean and median are known.
  auto value = [](int file, int x, int y) { return static_cast<double>(((file * 7 + x * 3 + y) % 9) * 10 + x); };
  std::vector<std::string> files;
  for (int f = 0; f < 5; ++f)
    files.push_back(Frame(
        "d" + std::to_string(f) + ".fits", 7, 6, [&](int x, int y) { return value(f, x, y); }, 60));
  // At pixel (0, 0) the five files hold 0, 70, 50, 30 and 10. Two files give the mean 35, three
  // the median 50, four the middle pair (30 + 50) / 2 = 40, and five the median 30. From three
  // files on the median is used.
  for (int n : {2, 3, 4, 5}) {
    SCOPED_TRACE(n);
    Choose({{K::cfkDark, std::vector<std::string>(files.begin(), files.begin() + n)}});
    // A zero image makes the result the negated master, and the exposure of 60 s matches the
    // darks, so no warning enters the text.
    TDoubleImage img(7, 6, 0.0);
    const std::string d = Calibrate(img, 60);
    EXPECT_EQ(d, n == 2 ? "calibrated: dark (2 files, mean)" : Fmt("calibrated: dark (%d files, median)", n));
    for (int y = 0; y < 6; ++y)
      for (int x = 0; x < 7; ++x) {
        std::vector<double> v;
        for (int f = 0; f < n; ++f) v.push_back(value(f, x, y));
        std::sort(v.begin(), v.end());
        const double expected =
            n == 2 ? (v[0] + v[1]) * 0.5
                   : (n % 2 ? v[static_cast<std::size_t>(n / 2)]
                            : (v[static_cast<std::size_t>(n / 2 - 1)] + v[static_cast<std::size_t>(n / 2)]) * 0.5);
        EXPECT_EQ(img[y][x], -expected) << x << "," << y;
      }
  }
}

TEST_F(FrameCalibrationTest, BandPlanning) {
  struct Case {
    int planes, files, width, height, bands, rows;
  };
  const std::vector<Case> cases = {
      {1, 3, 4000, 3000, 1, 3000},
      {3, 120, 6000, 4000, 22, 182},
      {1, 3, 10, 1, 1, 1},
  };
  // At 4 bytes a value, the number of bands is the total size over the budget, rounded up, and
  // rows is the height over the bands, rounded up. In the second case 3 * 120 * 6000 * 4000 * 4
  // bytes are 21.5 budgets, so 22 bands, and 4000 / 22 gives 182 rows.
  for (const Case& c : cases) {
    int bands = 0, rows = 0;
    PlanMedianBands(c.planes, c.files, c.width, c.height, 1610612736, bands, rows);
    EXPECT_EQ(bands, c.bands);
    EXPECT_EQ(rows, c.rows);
  }
  int bands = 0, rows = 0;
  // The data take 5 * 7 * 23 * 4 = 3220 bytes against a budget of 806, so 4 bands. 23 / 4 rounds
  // up to 6 rows, which leaves 5 for the last band.
  PlanMedianBands(1, 5, 7, 23, 5 * 7 * 23 * 4 / 4 + 1, bands, rows);  // just over a quarter of the data
  EXPECT_EQ(rows, 6);
  EXPECT_EQ(bands, 4);
}

TEST_F(FrameCalibrationTest, MedianInBandsGivesTheSameMaster) {
  std::vector<std::string> files;
  for (int f = 0; f < 5; ++f)
    files.push_back(Frame("b" + std::to_string(f) + ".fits", 7, 23,
                          [&](int x, int y) { return static_cast<double>((f * 31 + x * 17 + y * 5) % 23); }));
  Choose({{K::cfkDark, files}});
  TDoubleImage single(7, 23, 0.0);
  EXPECT_EQ(Calibrate(single, 0), "calibrated: dark (5 files, median)");
  SetMedianBandBudgetForTesting(5 * 7 * 23 * 4 / 4 + 1);
  // The lists and files are unchanged, so the master built in one pass has to be dropped for the
  // new budget to take effect.
  ClearMasterCaches();
  TDoubleImage banded(7, 23, 0.0);
  EXPECT_EQ(Calibrate(banded, 0), "calibrated: dark (5 files, median in 4 bands (each file read 4 times))");
  // Exact equality is right here: the median of a pixel depends only on its own five values, not
  // on where the bands are cut.
  EXPECT_EQ(banded, single);
}

TEST_F(FrameCalibrationTest, SizeMismatches) {
  const std::string dark100 = Flat("dark100.fits", 100, 100, 1);
  const std::string flat200 = Flat("flat200.fits", 200, 200, 1000);
  Choose({{K::cfkDark, {dark100}}, {K::cfkFlat, {flat200}}});
  // The masters are checked against each other before the image: the dark does fit this image, yet
  // the conflict with the flat is reported. A failed build leaves no valid cache.
  EXPECT_EQ(ErrorOf(Image(100, 100), 0),
            "The flat (200 x 200 px) and the other calibration frames (100 x 100 px) differ in size.");
  EXPECT_FALSE(MonoMasterCacheCopy().Valid);

  Choose({{K::cfkFlat, {flat200}}});
  TDoubleImage img = Image(100, 100);
  EXPECT_EQ(ErrorOf(img, 0),
            "Frame calibration: the calibration frames have 200 x 200 px, the image 100 x 100 px (the same camera, "
            "binning and region are needed).");
  TDoubleImage kept = img;
  // The size check comes before the first pixel is changed, so a refused image is left exactly as
  // it was.
  EXPECT_THROW(Calibrate(kept, 0), EKelvoError);
  EXPECT_EQ(kept, img);

  const std::string a = Flat("a.fits", 4, 4, 1), b = Flat("b.fits", 5, 4, 1);
  Choose({{K::cfkDark, {a, b}}});
  EXPECT_EQ(ErrorOf(Image(4, 4), 0), "Dark b.fits: 5 x 4 px differs from a.fits (4 x 4 px).");
  // Two files take the mean path and three the median path, so both lists are needed to cover the
  // check. Sizes are compared with the first file, and the repeated a.fits is accepted.
  Choose({{K::cfkBias, {a, a, b}}});
  EXPECT_EQ(ErrorOf(Image(4, 4), 0), "Bias (offset) b.fits: 5 x 4 px differs from a.fits (4 x 4 px).");

  const std::string f5 = Flat("f5.fits", 5, 5, 100);
  Choose({{K::cfkFlat, {f5}}, {K::cfkFlatDark, {a}}});
  EXPECT_EQ(ErrorOf(Image(5, 5), 0), "The flat dark / bias (4 x 4 px) and the flat f5.fits (5 x 5 px) differ in size.");
}

TEST_F(FrameCalibrationTest, FilesThatCannotServe) {
  const std::string bright = Flat("fd.fits", 4, 4, 900);
  const std::string flat = Flat("flat.fits", 4, 4, 600);
  // 600 - 900 gives a median of -300. The flat is divided by its level, so a level of zero or less
  // cannot be used and is an error rather than a warning.
  Choose({{K::cfkFlat, {flat}}, {K::cfkFlatDark, {bright}}});
  EXPECT_EQ(ErrorOf(Image(4, 4), 0),
            "Flat flat.fits: the level (median -300) is not positive - flat dark brighter than the flat, or an empty "
            "flat?");
  Choose({{K::cfkDark, {dir_.File("gone.fits")}}});
  EXPECT_EQ(ErrorOf(Image(4, 4), 0), "Calibration file not found: " + dir_.File("gone.fits"));
  // The file has to exist, or the "not found" error would come first and the check of the file
  // type would not be reached.
  WriteWholeFile(dir_.File("x.bmp"), "BM");
  Choose({{K::cfkDark, {dir_.File("x.bmp")}}});
  EXPECT_EQ(ErrorOf(Image(4, 4), 0), "x.bmp: calibration frames must be FITS, PNG or TIFF files.");
  WriteWholeFile(dir_.File("broken.fits"), "SIMPLE");
  Choose({{K::cfkDark, {dir_.File("broken.fits")}}});
  EXPECT_EQ(ErrorOf(Image(4, 4), 0), "The file does not contain a supported FITS header or image data.");
  // After a failure the next use builds again and succeeds.
  Choose({{K::cfkDark, {flat}}});
  EXPECT_EQ(ErrorOf(Image(4, 4), 0), "no error");
}

TEST_F(FrameCalibrationTest, NothingHappensWithoutApplyOrFiles) {
  TDoubleImage img = Image(4, 4);
  const TDoubleImage original = img;
  EXPECT_EQ(Calibrate(img, 0), "");
  EXPECT_EQ(img, original);
  Choose({{K::cfkDark, {Flat("d.fits", 4, 4, 5)}}});
  // The old text shows that the description is cleared even when nothing is applied.
  std::string d = "x";
  CalibrateImage(d, img, 0, false);
  EXPECT_EQ(d, "");
  EXPECT_EQ(img, original);
  // An empty image is passed over without the size error that other images not matching the 4 x 4
  // dark would get.
  TDoubleImage empty;
  CalibrateImage(d, empty, 0, true);
  EXPECT_EQ(d, "");
}

TEST_F(FrameCalibrationTest, MastersAreRebuiltWhenAFileChanges) {
  const std::string dark = Flat("dark.fits", 4, 4, 10);
  Choose({{K::cfkDark, {dark}}});
  TDoubleImage img(4, 4, 100.0);
  Calibrate(img, 0);
  EXPECT_EQ(img[0][0], 90.0);
  const auto stamp = std::filesystem::last_write_time(dark);
  // New content under the old time stamp: the cached master is reused.
  Flat("dark.fits", 4, 4, 30);
  // Shows that the signature does not look at the file's content. Putting the old time back must
  // follow the rewrite, which sets a new one; the frame's dimensions are unchanged too.
  std::filesystem::last_write_time(dark, stamp);
  TDoubleImage again(4, 4, 100.0);
  Calibrate(again, 0);
  EXPECT_EQ(again[0][0], 90.0);
  // A touched file is read again.
  std::filesystem::last_write_time(dark, stamp + std::chrono::seconds(5));
  TDoubleImage touched(4, 4, 100.0);
  Calibrate(touched, 0);
  EXPECT_EQ(touched[0][0], 70.0);
  // A missing file makes the signature change too, and its loss is reported.
  const std::string signature = MonoMasterCacheCopy().Signature;
  std::filesystem::remove(dark);
  TFitsColorOptions o;
  // The signature can be computed for a missing file without raising. It merely differs from the
  // cached one, and the rebuild that follows reports the loss.
  EXPECT_NE(MasterSignature(GetFrameCalibrationSettings(), false, o), signature);
  EXPECT_EQ(ErrorOf(Image(4, 4), 0), "Calibration file not found: " + dark);
}

TEST_F(FrameCalibrationTest, ColourFramesAndTheirSignature) {
  const std::string dark = Frame(
      "rgbdark.fits", 4, 3, [](int x, int y) { return x + 10 * y; }, 0, 3);
  Choose({{K::cfkDark, {dark}}});
  TFitsRGBImage img;
  img.R.Assign(4, 3, 5000.0);
  img.G.Assign(4, 3, 5000.0);
  img.B.Assign(4, 3, 5000.0);
  TFitsColorOptions options;
  options.Layout = TFitsColorLayout::fclPlanarRgb;
  std::string d;
  CalibrateRGBImage(d, img, options, 0, true);
  EXPECT_EQ(d, "calibrated: dark (1 file)");
  // At x = 3, y = 2 the dark holds 3 + 10 * 2 = 23 in its first plane and 1023 in its second, so
  // each colour is corrected by its own plane.
  EXPECT_EQ(img.R[2][3], 5000 - 23.0);
  EXPECT_EQ(img.G[2][3], 5000 - 1023.0);
  EXPECT_EQ(img.B[0][0], 5000 - 2000.0);
  EXPECT_EQ(ColourMasterCacheCopy().Signature.substr(0, 11), "C2//0/0;Dar");
  EXPECT_FALSE(MonoMasterCacheCopy().Valid);
  // Other colour options: the master is read again in that layout.
  options.Layout = TFitsColorLayout::fclMono;
  CalibrateRGBImage(d, img, options, 0, true);
  // The image still carries the first correction, so both amounts appear. Read as mono, the dark
  // supplies its first plane to all three colours: 0 at this pixel and 23 at the next one checked.
  // The prefix of the signature changes with the layout, which is why the master is read again.
  EXPECT_EQ(img.B[0][0], 5000 - 2000.0 - 0.0);
  EXPECT_EQ(img.B[2][3], 5000 - 2023.0 - 23.0);
  EXPECT_EQ(ColourMasterCacheCopy().Signature.substr(0, 9), "C1//0/0;D");
  // A grey image has masters of its own: the first plane of the same file.
  TDoubleImage grey(4, 3, 1.0);
  EXPECT_EQ(Calibrate(grey, 0), "calibrated: dark (1 file)");
  EXPECT_EQ(grey[0][0], 1.0);
}

TEST_F(FrameCalibrationTest, RasterCalibrationFrames) {
  TRasterTestImage r;
  r.Width = 3;
  r.Height = 3;
  r.Channels = 3;
  r.BitDepth = 8;
  for (int i = 0; i < 9; ++i)
    for (std::uint16_t v : {std::uint16_t{10}, std::uint16_t{20}, std::uint16_t{30}}) r.Samples.push_back(v);
  WritePngTestFile(dir_.File("dark.png"), r);
  Choose({{K::cfkDark, {dir_.File("dark.png")}}});
  TDoubleImage grey(3, 3, 100.0);
  EXPECT_EQ(Calibrate(grey, 0), "calibrated: dark (1 file)");
  // A grey image gets the colour dark as weighted luminance: 2.126 + 14.304 + 2.166 = 18.596,
  // leaving 81.404. The 8-bit samples are used as they are, without scaling. The tolerance covers
  // rounding in the weighted sum.
  EXPECT_NEAR(grey[1][1], 100 - (10 * 0.2126 + 20 * 0.7152 + 30 * 0.0722), 1e-9);
  TFitsRGBImage rgb;
  rgb.R.Assign(3, 3, 100.0);
  rgb.G.Assign(3, 3, 100.0);
  rgb.B.Assign(3, 3, 100.0);
  std::string d;
  CalibrateRGBImage(d, rgb, TFitsColorOptions(), 0, true);
  EXPECT_EQ(rgb.R[0][0], 90.0);
  EXPECT_EQ(rgb.G[0][0], 80.0);
  EXPECT_EQ(rgb.B[0][0], 70.0);
  TFitsRGBImage planes;
  EXPECT_THROW(LoadRasterPlanes(dir_.File("dark.gif"), planes), EKelvoError);
}

TEST_F(FrameCalibrationTest, CheckFramesSummary) {
  const std::string bias = Frame(
      "bias.fits", 4, 4, [](int, int) { return 100; }, 0.001);
  const std::string dark = Frame(
      "dark.fits", 4, 4, [](int, int) { return 150; }, 120);
  const std::string flat1 = Flat("flat1.fits", 4, 4, 1100), flat2 = Flat("flat2.fits", 4, 4, 1300);
  TFrameCalibrationSettings s;
  s.Files(K::cfkDark) = {dark};
  s.Files(K::cfkBias) = {bias};
  s.Files(K::cfkFlat) = {flat1, flat2};
  std::string text;
  CalibrationSummary(text, s);
  // The flat level is the mean of the two medians after the bias of 100 is removed: (1000 + 1200)
  // / 2 = 1100. Without the bias further down it is (1100 + 1300) / 2 = 1200.
  EXPECT_EQ(text,
            "Master frames 4 x 4 px.\r\n"
            "Dark: 1 file, EXPTIME 120 s; thermal part (dark - bias) scaled to the image EXPTIME when it differs\r\n"
            "Flat: 2 files, mean, each flat normalised by its median (mean level after the flat dark 1100)\r\n"
            "Flat dark: bias\r\n"
            "Bias (offset): 1 file, EXPTIME 0.001 s\r\n");
  // The summary uses neither the caches nor the active settings.
  EXPECT_FALSE(MonoMasterCacheCopy().Valid);
  s.Files(K::cfkBias).clear();
  s.Files(K::cfkDark).push_back(Flat("odd.fits", 5, 4, 1));
  CalibrationSummary(text, s);
  // Unlike CalibrateImage, the summary returns a failure as text and does not throw, so a caller
  // can show the result either way.
  EXPECT_EQ(text, "ERROR: Dark odd.fits: 5 x 4 px differs from dark.fits (4 x 4 px).");
  s.Files(K::cfkDark) = {Flat("d0.fits", 4, 4, 1)};
  CalibrationSummary(text, s);
  EXPECT_EQ(text,
            "Master frames 4 x 4 px.\r\nDark: 1 file\r\nFlat: 2 files, mean, each flat normalised by its median (mean "
            "level after the flat dark 1200)\r\nNotes: flat without flat dark or bias (its offset stays in the "
            "flat)\r\n");
}

// The first pixel sorts to -1e300, 3, 1e300 and the second to 2, 4, NaN. 1e300 is far beyond the
// range of a 4-byte float, the value size the band budget is reckoned with, but the median of 3
// must come through unharmed. NaN compares false with everything, so it needs a defined place in
// the order; if it sorted lowest, the second result would be 8 instead of 6.
TEST_F(FrameCalibrationTest, MedianCopesWithHugeAndUndefinedValues) {
  const std::string a = Frame("h0.fits", 2, 1, [](int x, int) { return x == 0 ? 1e300 : std::nan(""); });
  const std::string b = Frame("h1.fits", 2, 1, [](int x, int) { return x == 0 ? -1e300 : 4.0; });
  const std::string c = Frame("h2.fits", 2, 1, [](int x, int) { return x == 0 ? 3.0 : 2.0; });
  Choose({{K::cfkBias, {a, b, c}}});
  TDoubleImage img(2, 1, 10.0);
  EXPECT_EQ(Calibrate(img, 0), "calibrated: bias (3 files, median)");
  EXPECT_EQ(img[0][0], 7.0);
  EXPECT_EQ(img[0][1], 6.0);  // the undefined value counts as the largest
}
