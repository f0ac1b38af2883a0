/*
 * Checks how set files, an INI-style text that stores a measurement, are written, read and
 * exchanged with multi-plane task files. Many tests build a TIniDocument, either from text through
 * Doc or by calling the Write functions, then read it back and compare keys, values, paths and
 * exact error sentences. A pair set is composed by WriteSetHeader, WriteSetSettings and
 * WritePairImages in that order, because the order of calls fixes the order of the sections. Paths
 * inside the set's folder are stored relative to it and resolved against it on reading. Images
 * that must be found are one-byte dummies in a temporary directory, since the readers accept them
 * by existence, not by content.
 */
#include "app/RoddierSetFile.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>

#include "app/KelvoContract.h"
#include "imaging/IniDocument.h"
#include "tests/support/TestHelpers.h"

namespace fs = std::filesystem;

namespace {

// Parses the text in memory, so a test can state a set as a literal without touching the disk.
TIniDocument Doc(const std::string& text) {
  TIniDocument d;
  d.LoadFromString(text);
  return d;
}

// Drops the last character without looking at it, so the argument must end in a slash, as the path
// of a TTempDir does here. The result can then be joined with "/name" and compared with what
// dir.File gives.
std::string NoSlash(const std::string& dir) { return dir.substr(0, dir.size() - 1); }

// The flags and indices set here differ from the defaults that GoldenPairSet shows, so a key lost
// on the way through the file is noticed. Several texts are awkward on purpose: outer blanks,
// decimal commas, 19 decimals and one that is no number at all.
TRoddierSetSettings SampleSettings() {
  TRoddierSetSettings s;
  TRoddierSetInstrument& i = s.Instrument;
  i.ApertureMm = " 203,20 ";
  i.FocalLengthMm = "1218.5";
  i.PixelSizeUm = "3.76";
  i.WavelengthNm = "532";
  i.ObstructionPct = "33,3";
  i.Autocollimation = true;
  i.Binning = "2";
  i.DefocusMm = "1.234567890123456789";
  i.DefocusSign = -1;
  i.DiscDiameterPx = "not a number ";
  i.CompensateStar = true;
  i.ArtificialStarDistanceM = "25";
  // Filled by position: Enabled, Method, MaxShiftPx, SubPixelStep, RotateExtra180,
  // PhotometricCalibration. Reordering the members of the struct would shift these values, in part
  // without a compiler error.
  s.Registration = {true, 2, " 40 ", "0,25", true, true};
  TRoddierSetSolver& so = s.Solver;
  so.Mode = 1;
  so.SorEdge = 1;
  so.GpuPrecision = 1;
  so.SORIterations = "3000";
  so.ZernikeOrder = "6";
  so.DMPasses = "4";
  so.InitialStepNm = "12.5";
  so.MinStepNm = "0.5";
  so.GridSize = "256";
  so.GridProfile = 1;
  so.Optimizer = 1;
  so.Kernel = 1;
  // By position again: tilt and defocus are kept, coma, astigmatism and spherical are not, and the
  // map kind is 3.
  s.Display = {true, true, false, false, false, 3};
  return s;
}

// Section names and, for one section, its keys in file order.
std::vector<std::string> Keys(const TIniDocument& d, const std::string& section) { return d.Keys(section); }

TEST(SetNumbers, FormAndReader) {
  // Numbers are written with at most 15 significant digits, which hides binary rounding: 0.1 + 0.2
  // is 0.30000000000000004 as a double and comes out as "0.3". The last case has exactly 15 digits
  // and must stay free of an exponent, while 1e-9 gets a capital E and no padding zeros.
  struct TCase {
    double v;
    const char* text;
  } cases[] = {{200, "200"},
               {3.76, "3.76"},
               {0.1 + 0.2, "0.3"},
               {1.0 / 3.0, "0.333333333333333"},
               {-2.5, "-2.5"},
               {1e-9, "1E-9"},
               {123456789012345.0, "123456789012345"}};
  for (const TCase& c : cases) EXPECT_EQ(FormatSetFloat(c.v), c.text);
  double x = 0;
  // The reader takes a comma as the decimal sign and ignores outer blanks.
  EXPECT_TRUE(TryParseSetFloat(" 1,5 ", x));
  EXPECT_DOUBLE_EQ(x, 1.5);
  EXPECT_TRUE(TryParseSetFloat("-2.5e3", x));
  EXPECT_DOUBLE_EQ(x, -2500);
  // A comma is no thousands separator, so "1,000.5" has two decimal signs and is refused. The
  // words "nan" and "inf" are refused too, although the C library's number parsing would accept
  // them, and a trailing unit spoils the whole text.
  for (const char* bad : {"", " ", "abc", "1.2.3", "1,000.5", "nan", "inf", "12mm"})
    EXPECT_FALSE(TryParseSetFloat(bad, x)) << bad;
  // A text that parses is rewritten in the file's number form; one that does not, such as "f/8",
  // is just trimmed, so what the user typed is not lost.
  EXPECT_EQ(SetNumberText(" 203,20 "), "203.2");
  EXPECT_EQ(SetNumberText("  f/8 "), "f/8");
}

// A flag is set when its trimmed value begins with "1", which makes "10" true. An empty value and
// a missing key both give the caller's default. Each default passed for A to D and F is the
// opposite of the expected result, so returning the default by mistake would fail.
TEST(SetFlags, FirstCharacterDecides) {
  TIniDocument d = Doc("[S]\nA=1\nB=10\nC=0\nD=true\nE=\nF= 1\n");
  EXPECT_TRUE(ReadSetFlag(d, "S", "A", false));
  EXPECT_TRUE(ReadSetFlag(d, "S", "B", false));
  EXPECT_FALSE(ReadSetFlag(d, "S", "C", true));
  EXPECT_FALSE(ReadSetFlag(d, "S", "D", true));  // "true" is not "1"
  EXPECT_TRUE(ReadSetFlag(d, "S", "E", true));   // empty: default
  EXPECT_FALSE(ReadSetFlag(d, "S", "E", false));
  EXPECT_TRUE(ReadSetFlag(d, "S", "F", false));  // values are trimmed
  EXPECT_TRUE(ReadSetFlag(d, "S", "Missing", true));
}

// Both Windows and Linux forms count, whatever system runs the test. A drive letter with a colon
// is enough, even in "c:a.fits" where no slash follows, and so is a double slash or double
// backslash. A single leading backslash names no drive and stays relative, and a lone "C" lacks
// the colon.
TEST(SetPaths, AbsoluteForms) {
  struct TCase {
    const char* path;
    bool absolute;
  } cases[] = {{"/data/a.fits", true},
               {"C:\\data\\a.fits", true},
               {"c:a.fits", true},
               {"\\\\server\\share\\a", true},
               {"//server/share/a", true},
               {"a.fits", false},
               {"..\\a.fits", false},
               {"\\data\\a.fits", false},
               {"", false},
               {"C", false}};
  for (const TCase& c : cases) EXPECT_EQ(IsAbsoluteSetPath(c.path), c.absolute) << c.path;
}

// A relative path is joined to the folder and its ".." parts are folded away; an absolute path
// passes through. The folder may end in a slash or not without doubling it in the result.
TEST(SetPaths, ResolveAgainstTheSetFolder) {
  TTempDir dir;
  std::string base = NoSlash(dir.Path());
  fs::create_directories(dir.File("images"));
  EXPECT_EQ(ResolveSetPath(base, "a.fits"), base + "/a.fits");
  EXPECT_EQ(ResolveSetPath(dir.Path(), "images/a.fits"), base + "/images/a.fits");
  EXPECT_EQ(ResolveSetPath(base + "/images", "../a.fits"), base + "/a.fits");
  EXPECT_EQ(ResolveSetPath(base, "/elsewhere/a.fits"), "/elsewhere/a.fits");
  // An empty path must stay empty: joining it would turn "no file" into the folder itself. With an
  // empty folder there is nothing to join, so the path is returned as given.
  EXPECT_EQ(ResolveSetPath(base, ""), "");
  EXPECT_EQ(ResolveSetPath("", "a.fits"), "a.fits");
  // Written on Windows.
  EXPECT_EQ(ResolveSetPath(base, "C:\\astro\\a.fits"), "C:\\astro\\a.fits");
  // No file bears this literal name, so the backslash is read as a separator. The target b.fits
  // does not exist either, which shows that resolving does not depend on finding it.
  EXPECT_EQ(ResolveSetPath(base, "images\\b.fits"), base + "/images/b.fits");
  EXPECT_EQ(ResolveSetPath(base + "/images", "..\\b.fits"), base + "/b.fits");
  // A Linux file whose name holds a backslash is taken as it is.
  WriteWholeFile(dir.File("odd\\name.fits"), "x");
  // The file written above decides this case: because a file with that literal name exists, it
  // wins over the reading "odd/name.fits". Without it the path would be converted like
  // "images\b.fits".
  EXPECT_EQ(ResolveSetPath(base, "odd\\name.fits"), base + "/odd\\name.fits");
}

// None of these folders is created, so the answers follow from the path texts alone. A path that
// cannot be made relative is returned whole, which keeps it usable when the set is read back.
TEST(SetPaths, RelativeOnlyInsideTheSetFolder) {
  TTempDir dir;
  std::string base = dir.File("Sets");
  EXPECT_EQ(MakeSetRelativePath(base, base + "/a.fits"), "a.fits");
  EXPECT_EQ(MakeSetRelativePath(base + "/", base + "/sub/b.fits"), "sub/b.fits");
  // The path is normalised before the comparison: "Sets/sub/../c.fits" lies directly in the folder
  // and shortens to "c.fits".
  EXPECT_EQ(MakeSetRelativePath(base, base + "/sub/../c.fits"), "c.fits");
  EXPECT_EQ(MakeSetRelativePath(base, dir.File("other/a.fits")), dir.File("other/a.fits"));
  // Letter case counts on this file system.
  EXPECT_EQ(MakeSetRelativePath(base, dir.File("sets/a.fits")), dir.File("sets/a.fits"));
  // A neighbour whose name begins like the folder is not inside it.
  EXPECT_EQ(MakeSetRelativePath(base, dir.File("Sets2/a.fits")), dir.File("Sets2/a.fits"));
  EXPECT_EQ(MakeSetRelativePath(base, "C:\\x\\a.fits"), "C:\\x\\a.fits");
  // Without a set folder there is nothing to be relative to, so the absolute path stays.
  EXPECT_EQ(MakeSetRelativePath("", base + "/a.fits"), base + "/a.fits");
  EXPECT_EQ(MakeSetRelativePath(base, ""), "");
}

TEST(SetMethod, Texts) {
  // The method name is compared without regard to case or outer blanks. A missing or empty method
  // is accepted and means pair. An unknown name is refused, and so is "multi frame", because an
  // inner blank is not removed.
  struct TCase {
    const char* file;
    bool ok;
    TRoddierSetMethod method;
  } cases[] = {{"[Set]\nMethod=pair\n", true, TRoddierSetMethod::smPair},
               {"[Set]\nMethod=  MultiFrame \n", true, TRoddierSetMethod::smMultiFrame},
               {"[SET]\nmethod=FULLFRAME\n", true, TRoddierSetMethod::smFullFrame},
               {"[Set]\nMethod=multiplane\n", true, TRoddierSetMethod::smMultiPlane},
               {"[Set]\nMethod=\n", true, TRoddierSetMethod::smPair},
               {"[Set]\nFormat=SkelvaneSet\n", true, TRoddierSetMethod::smPair},
               {"", true, TRoddierSetMethod::smPair},
               {"[Set]\nMethod=xyz\n", false, TRoddierSetMethod::smPair},
               {"[Set]\nMethod=multi frame\n", false, TRoddierSetMethod::smPair}};
  for (const TCase& c : cases) {
    // Starts at a value other than smPair, so the cases that expect smPair prove that the reader
    // sets the result itself, even when it returns false.
    TRoddierSetMethod m = TRoddierSetMethod::smFullFrame;
    EXPECT_EQ(ReadSetMethod(Doc(c.file), m), c.ok) << c.file;
    EXPECT_EQ(m, c.method) << c.file;
  }
  EXPECT_EQ(SetMethodText(TRoddierSetMethod::smMultiPlane), "multiplane");
}

// Follows one set through the whole path: record to document, document to text, text to a second
// document and back to a record. Layout and stored texts are checked in between, because an error
// made alike in writer and reader would cancel out in a plain comparison of the records.
TEST(SetFile, EveryKeyRoundTrips) {
  TTempDir dir;
  std::string base = NoSlash(dir.Path());
  TRoddierSetSettings in = SampleSettings();
  TRoddierSetCalibFiles calib;
  // The lists are indexed by kind: 0 is written as Dark, 1 as Flat and 3 as Bias. List 2 stays
  // empty to show that an empty kind leaves no key behind. The flat lies outside the set folder,
  // the others inside, so both ways of storing a path occur.
  calib.Files[0] = {base + "/dark1.fits", base + "/darks/dark2.fits"};
  calib.Files[1] = {"/flats/flat1.fits"};
  calib.Files[3] = {base + "/bias.fits"};
  TIniDocument d;
  // The order of these three calls gives the order of the sections checked below; the image
  // sections come last because WritePairImages runs last.
  WriteSetHeader(d, TRoddierSetMethod::smPair, "2.5.1");
  WriteSetSettings(d, base, in, calib);
  WritePairImages(d, base, base + "/intra.fits", "/other/extra.fits");
  std::string text = d.ToString();

  // The layout of the file.
  EXPECT_EQ(d.Sections(), (std::vector<std::string>{"Set", "Instrument", "Registration", "Calibration", "Solver",
                                                    "Display", "Images", "Image1", "Image2"}));
  EXPECT_EQ(Keys(d, "Set"), (std::vector<std::string>{"Format", "Version", "Program", "Method"}));
  EXPECT_EQ(Keys(d, "Instrument"),
            (std::vector<std::string>{"ApertureMm", "FocalLengthMm", "PixelSizeUm", "WavelengthNm", "ObstructionPct",
                                      "Autocollimation", "Binning", "DefocusMm", "DefocusSign", "DiscDiameterPx",
                                      "CompensateStar", "ArtificialStarDistanceM"}));
  EXPECT_EQ(Keys(d, "Registration"), (std::vector<std::string>{"Enabled", "Method", "MaxShiftPx", "SubPixelStep",
                                                               "RotateExtra180", "PhotometricCalibration"}));
  // Numbering starts at 1 for each kind, and Frames follows the file keys.
  EXPECT_EQ(Keys(d, "Calibration"), (std::vector<std::string>{"Dark1", "Dark2", "Flat1", "Bias1", "Frames"}));
  EXPECT_EQ(Keys(d, "Solver"),
            (std::vector<std::string>{"Mode", "SorEdge", "GpuPrecision", "SORIterations", "ZernikeOrder", "DMPasses",
                                      "InitialStepNm", "MinStepNm", "GridSize", "GridProfile", "Optimizer", "Kernel",
                                      "DMGeometry"}));
  EXPECT_EQ(Keys(d, "Display"), (std::vector<std::string>{"KeepTilt", "KeepDefocus", "KeepComa", "KeepAstigmatism",
                                                          "KeepSpherical", "MapKind"}));
  EXPECT_EQ(d.ReadString("Set", "Format"), "SkelvaneSet");
  EXPECT_EQ(d.ReadString("Set", "Version"), "1");
  EXPECT_EQ(d.ReadString("Set", "Program"), "Skelvane 2.5.1");
  EXPECT_EQ(d.ReadString("Set", "Method"), "pair");
  // Values as written.
  EXPECT_EQ(d.ReadString("Instrument", "ApertureMm"), "203.2");
  EXPECT_EQ(d.ReadString("Instrument", "ObstructionPct"), "33.3");
  // Rounded, not cut: 1.23456789012345|6789 has its fifteenth digit raised from 5 to 6.
  EXPECT_EQ(d.ReadString("Instrument", "DefocusMm"), "1.23456789012346");  // 15 digits
  EXPECT_EQ(d.ReadString("Instrument", "DefocusSign"), "-1");
  // The text could not be read as a number, so it is kept and merely loses its trailing blank.
  EXPECT_EQ(d.ReadString("Instrument", "DiscDiameterPx"), "not a number");
  EXPECT_EQ(d.ReadString("Registration", "MaxShiftPx"), "40");
  EXPECT_EQ(d.ReadString("Registration", "SubPixelStep"), "0.25");
  EXPECT_EQ(d.ReadString("Calibration", "Dark1"), "dark1.fits");
  EXPECT_EQ(d.ReadString("Calibration", "Dark2"), "darks/dark2.fits");
  EXPECT_EQ(d.ReadString("Calibration", "Flat1"), "/flats/flat1.fits");
  // Two darks, one flat and one bias make 4.
  EXPECT_EQ(d.ReadString("Calibration", "Frames"), "4");
  EXPECT_EQ(d.ReadString("Images", "Count"), "2");
  EXPECT_EQ(d.ReadString("Image1", "File"), "intra.fits");
  EXPECT_EQ(d.ReadString("Image1", "Side"), "intra");
  // This image lies outside the set folder, so its path stays absolute.
  EXPECT_EQ(d.ReadString("Image2", "File"), "/other/extra.fits");
  EXPECT_EQ(d.ReadString("Image2", "Side"), "extra");

  // Read back into a record that holds other values everywhere.
  TIniDocument back = Doc(text);
  TRoddierSetSettings out;
  ReadSetSettings(back, out);
  const TRoddierSetInstrument& o = out.Instrument;
  // The record gets the normalised texts back, not those of SampleSettings: " 203,20 " went in and
  // "203.2" returns. A second round trip would change nothing more.
  EXPECT_EQ(o.ApertureMm, "203.2");
  EXPECT_EQ(o.FocalLengthMm, "1218.5");
  EXPECT_EQ(o.PixelSizeUm, "3.76");
  EXPECT_EQ(o.WavelengthNm, "532");
  EXPECT_EQ(o.ObstructionPct, "33.3");
  EXPECT_TRUE(o.Autocollimation);
  EXPECT_EQ(o.Binning, "2");
  EXPECT_EQ(o.DefocusMm, "1.23456789012346");
  EXPECT_EQ(o.DefocusSign, -1);
  EXPECT_EQ(o.DiscDiameterPx, "not a number");
  EXPECT_TRUE(o.CompensateStar);
  EXPECT_EQ(o.ArtificialStarDistanceM, "25");
  const TRoddierSetRegistration& r = out.Registration;
  EXPECT_TRUE(r.Enabled);
  EXPECT_EQ(r.Method, 2);
  EXPECT_EQ(r.MaxShiftPx, "40");
  EXPECT_EQ(r.SubPixelStep, "0.25");
  EXPECT_TRUE(r.RotateExtra180);
  EXPECT_TRUE(r.PhotometricCalibration);
  const TRoddierSetSolver& so = out.Solver;
  EXPECT_EQ(so.Mode, 1);
  EXPECT_EQ(so.SorEdge, 1);
  EXPECT_EQ(so.GpuPrecision, 1);
  EXPECT_EQ(so.SORIterations, "3000");
  EXPECT_EQ(so.ZernikeOrder, "6");
  EXPECT_EQ(so.DMPasses, "4");
  EXPECT_EQ(so.InitialStepNm, "12.5");
  EXPECT_EQ(so.MinStepNm, "0.5");
  EXPECT_EQ(so.GridSize, "256");
  EXPECT_EQ(so.GridProfile, 1);
  EXPECT_EQ(so.Optimizer, 1);
  EXPECT_EQ(so.Kernel, 1);
  const TRoddierSetDisplay& di = out.Display;
  EXPECT_TRUE(di.KeepTilt);
  EXPECT_TRUE(di.KeepDefocus);
  EXPECT_FALSE(di.KeepComa);
  EXPECT_FALSE(di.KeepAstigmatism);
  EXPECT_FALSE(di.KeepSpherical);
  EXPECT_EQ(di.MapKind, 3);

  TRoddierSetCalibFiles calibBack;
  // The stored paths were partly relative, such as "darks/dark2.fits"; resolved against the same
  // folder they must equal the absolute paths that went in.
  ASSERT_TRUE(ReadSetCalibration(back, base, calibBack));
  EXPECT_EQ(calibBack.Files[0], calib.Files[0]);
  EXPECT_EQ(calibBack.Files[1], calib.Files[1]);
  EXPECT_TRUE(calibBack.Files[2].empty());
  EXPECT_EQ(calibBack.Files[3], calib.Files[3]);

  // Just the INTRA image is created, so reading the pair must fail on the EXTRA one. Both paths
  // are filled in all the same, which lets a caller show what the set names.
  WriteWholeFile(base + "/intra.fits", "x");
  std::string intra, extra, err;
  EXPECT_FALSE(ReadPairImages(back, base, intra, extra, err));
  EXPECT_EQ(intra, base + "/intra.fits");
  EXPECT_EQ(extra, "/other/extra.fits");
  EXPECT_EQ(err, "EXTRA image not found: /other/extra.fits");
}

// Pins the file byte by byte, so a change of a key name, the order, a default or the number form
// shows up here. Fields not assigned below appear with their defaults, for example SorEdge=2,
// DefocusSign=1 and KeepComa=1.
TEST(SetFile, GoldenPairSet) {
  TTempDir dir;
  TRoddierSetSettings s;
  s.Instrument.ApertureMm = "200";
  s.Instrument.FocalLengthMm = "1000";
  s.Instrument.PixelSizeUm = "3,76";
  s.Instrument.WavelengthNm = "550";
  s.Instrument.ObstructionPct = "0";
  s.Instrument.Binning = "1";
  s.Instrument.DefocusMm = "0";
  s.Instrument.DiscDiameterPx = "0";
  s.Instrument.ArtificialStarDistanceM = "0";
  s.Registration.MaxShiftPx = "20";
  s.Registration.SubPixelStep = "0.1";
  s.Solver.SORIterations = "2500";
  s.Solver.ZernikeOrder = "4";
  s.Solver.DMPasses = "3";
  s.Solver.InitialStepNm = "10";
  s.Solver.MinStepNm = "1";
  s.Solver.GridSize = "0";
  TRoddierSetCalibFiles c;
  c.Files[0] = {"/sets/darks/d1.fits"};
  TIniDocument d;
  WriteSetHeader(d, TRoddierSetMethod::smPair, "1.0.0");
  // The folder "/sets" is used as text and need not exist: "/sets/darks/d1.fits" becomes
  // "darks/d1.fits", while "/data/extra.fits" stays absolute.
  WriteSetSettings(d, "/sets", s, c);
  WritePairImages(d, "/sets", "/sets/intra.fits", "/data/extra.fits");
  std::string file = dir.File("golden.roddierset"), err;
  ASSERT_TRUE(SaveSetDocument(file, d, err)) << err;
  std::string expected = "[Set]\n"
                         "Format=SkelvaneSet\n"
                         "Version=1\n"
                         "Program=Skelvane 1.0.0\n"
                         "Method=pair\n"
                         "\n"
                         "[Instrument]\n"
                         "ApertureMm=200\n"
                         "FocalLengthMm=1000\n"
                         "PixelSizeUm=3.76\n"
                         "WavelengthNm=550\n"
                         "ObstructionPct=0\n"
                         "Autocollimation=0\n"
                         "Binning=1\n"
                         "DefocusMm=0\n"
                         "DefocusSign=1\n"
                         "DiscDiameterPx=0\n"
                         "CompensateStar=0\n"
                         "ArtificialStarDistanceM=0\n"
                         "\n"
                         "[Registration]\n"
                         "Enabled=0\n"
                         "Method=0\n"
                         "MaxShiftPx=20\n"
                         "SubPixelStep=0.1\n"
                         "RotateExtra180=0\n"
                         "PhotometricCalibration=0\n"
                         "\n"
                         "[Calibration]\n"
                         "Dark1=darks/d1.fits\n"
                         "Frames=1\n"
                         "\n"
                         "[Solver]\n"
                         "Mode=0\n"
                         "SorEdge=2\n"
                         "GpuPrecision=0\n"
                         "SORIterations=2500\n"
                         "ZernikeOrder=4\n"
                         "DMPasses=3\n"
                         "InitialStepNm=10\n"
                         "MinStepNm=1\n"
                         "GridSize=0\n"
                         "GridProfile=0\n"
                         "Optimizer=0\n"
                         "Kernel=0\n"
                         "DMGeometry=0\n"
                         "\n"
                         "[Display]\n"
                         "KeepTilt=0\n"
                         "KeepDefocus=0\n"
                         "KeepComa=1\n"
                         "KeepAstigmatism=1\n"
                         "KeepSpherical=1\n"
                         "MapKind=0\n"
                         "\n"
                         "[Images]\n"
                         "Count=2\n"
                         "\n"
                         "[Image1]\n"
                         "File=intra.fits\n"
                         "Side=intra\n"
                         "\n"
                         "[Image2]\n"
                         "File=/data/extra.fits\n"
                         "Side=extra\n";
  // The file on disk uses CR LF line ends. The expected text is written with plain LF for
  // readability and converted here before the comparison.
  std::string crlf;
  for (char ch : expected) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  EXPECT_EQ(ReadWholeFile(file), crlf);
  // After a successful save no temporary file may be left beside the set.
  EXPECT_FALSE(fs::exists(file + ".tmp"));
}

// A field whose text equals the one the program filled in by itself is stored as 0 instead of the
// number. The comparison ignores outer blanks, so " 1.5 " still matches "1.5".
TEST(SetFile, ValuesTheProgramDerivedAreStoredAsZero) {
  TRoddierSetSettings s = SampleSettings();
  s.Instrument.DefocusMm = " 1.5 ";
  s.Instrument.AutoDefocusText = "1.5";
  s.Instrument.DiscDiameterPx = "120.0";
  s.Instrument.AutoDiscText = "120.0";
  TIniDocument d;
  WriteSetSettings(d, "", s, {});
  EXPECT_EQ(d.ReadString("Instrument", "DefocusMm"), "0");
  EXPECT_EQ(d.ReadString("Instrument", "DiscDiameterPx"), "0");
  s.Instrument.DefocusMm = "1.6";  // changed by the user
  // With no automatic text on record the disc diameter counts as the user's own value, and "120.0"
  // is then stored as a plain number, "120".
  s.Instrument.AutoDiscText = "";
  // The second call writes into the same document, so it also shows that existing keys are
  // replaced and not kept.
  WriteSetSettings(d, "", s, {});
  EXPECT_EQ(d.ReadString("Instrument", "DefocusMm"), "1.6");
  EXPECT_EQ(d.ReadString("Instrument", "DiscDiameterPx"), "120");
  EXPECT_EQ(d.ReadString("Calibration", "Frames"), "0");
}

// Bad values are treated in three ways. SorEdge is clamped into its range, so 7 becomes 2.
// GridProfile, Optimizer, Kernel, Method and MapKind ignore an index outside their list and keep
// the old value. Mode and GpuPrecision fall back to 0 here, for "abc" and for -3. The record
// starts from SampleSettings, whose values differ from the defaults, so "unchanged" can be told
// from "reset".
TEST(SetFile, ReadingLeavesMissingKeysAndBadIndicesAlone) {
  TRoddierSetSettings s = SampleSettings();
  TRoddierSetSettings before = s;
  ReadSetSettings(Doc("[Set]\nMethod=pair\n[Solver]\nSorEdge=7\nGridProfile=5\nOptimizer=-1\nMode=abc\n"
                      "GpuPrecision=-3\nKernel=x\n[Registration]\nMethod=9\n[Display]\nMapKind=4\nKeepTilt=\n"
                      "[Instrument]\nDefocusSign=abc\nApertureMm=  150  \n"),
                  s);
  EXPECT_EQ(s.Solver.SorEdge, 2);      // clamped to Robust
  EXPECT_EQ(s.Solver.GridProfile, 1);  // out of the list: unchanged
  EXPECT_EQ(s.Solver.Optimizer, 1);
  EXPECT_EQ(s.Solver.Mode, 0);  // not an integer: SOR
  EXPECT_EQ(s.Solver.GpuPrecision, 0);
  EXPECT_EQ(s.Solver.Kernel, 1);
  EXPECT_EQ(s.Registration.Method, 2);
  EXPECT_EQ(s.Display.MapKind, 3);
  EXPECT_TRUE(s.Display.KeepTilt);  // empty value: unchanged
  // A sign that is no integer counts as positive, so the -1 of the sample record is replaced.
  EXPECT_EQ(s.Instrument.DefocusSign, 1);
  EXPECT_EQ(s.Instrument.ApertureMm, "150");
  // The document has no key for these two fields, so the record keeps what it held before.
  EXPECT_EQ(s.Instrument.FocalLengthMm, before.Instrument.FocalLengthMm);
  EXPECT_EQ(s.Solver.SORIterations, before.Solver.SORIterations);
  // Only a whole number below zero gives -1. "-0.5" is no whole number and therefore gives 1, as
  // do zero and an empty value.
  struct TSign {
    const char* v;
    int sign;
  } signs[] = {{"1", 1}, {"0", 1}, {"5", 1}, {"-1", -1}, {"-7", -1}, {"-0.5", 1}, {"", 1}};
  for (const TSign& c : signs) {
    TRoddierSetSettings t;
    // 0 is neither of the possible results, so a case in which the reader left the field alone
    // would fail.
    t.Instrument.DefocusSign = 0;
    ReadSetSettings(Doc(std::string("[Instrument]\nDefocusSign=") + c.v + "\n"), t);
    EXPECT_EQ(t.Instrument.DefocusSign, c.sign) << c.v;
  }
  // A mode above the range is clamped to 1, the highest one. The record starts at 0 so that the
  // change can be seen.
  TRoddierSetSettings m;
  m.Solver.Mode = 0;
  ReadSetSettings(Doc("[Solver]\nMode=9\n"), m);
  EXPECT_EQ(m.Solver.Mode, 1);
}

// Gives each test a fresh folder with three existing images. Read parses an image list and
// resolves it against that folder; its results land in intra, extra and err, which a later call
// overwrites, so they must be checked before the next Read.
class PairImages : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : {"a.fits", "b.fits", "c.fits"}) WriteWholeFile(dir.File(n), "x");
  }
  bool Read(const std::string& images) { return ReadPairImages(Doc(images), NoSlash(dir.Path()), intra, extra, err); }
  TTempDir dir;
  std::string intra, extra, err;
};

// Without sides the order decides: the first image is INTRA, the second EXTRA. A given side beats
// the order and is read without regard to case or blanks.
TEST_F(PairImages, SidesAndImagesWithoutSide) {
  EXPECT_TRUE(Read("[Images]\nCount=2\n[Image1]\nFile=a.fits\n[Image2]\nFile=b.fits\n")) << err;
  EXPECT_EQ(intra, dir.File("a.fits"));
  EXPECT_EQ(extra, dir.File("b.fits"));
  EXPECT_TRUE(Read("[Images]\nCount=2\n[Image1]\nFile=a.fits\nSide= EXTRA \n[Image2]\nFile=b.fits\nSide=Intra\n"));
  EXPECT_EQ(intra, dir.File("b.fits"));
  EXPECT_EQ(extra, dir.File("a.fits"));
  // A side-less image fills what the sided ones left open.
  EXPECT_TRUE(Read("[Images]\nCount=2\n[Image1]\nFile=a.fits\n[Image2]\nFile=b.fits\nSide=intra\n"));
  EXPECT_EQ(intra, dir.File("b.fits"));
  EXPECT_EQ(extra, dir.File("a.fits"));
}

// Each case pairs an image list with the exact sentence the user sees. An unknown side such as
// "left" leaves its image out instead of treating it as side-less. An image beyond the count is
// ignored. An empty File is skipped, so b.fits moves up to INTRA and it is EXTRA that is missing.
// A count of 100000 digits is quoted by its first 40 characters and its length, which keeps the
// message readable.
TEST_F(PairImages, RefusalsWithTheirSentences) {
  struct TCase {
    std::string images;
    std::string error;
  } cases[] = {
      {"", "the set has no INTRA image (the set has no [Images] Count)"},
      {"[Images]\nCount=2\n[Image1]\nFile=a.fits\nSide=intra\n[Image2]\nFile=b.fits\nSide=intra\n",
       "the set has no EXTRA image ([Images] Count is 2)"},
      {"[Images]\nCount=2\n[Image1]\nFile=a.fits\nSide=left\n[Image2]\nFile=b.fits\nSide=extra\n",
       "the set has no INTRA image ([Images] Count is 2)"},
      {"[Images]\nCount=1\n[Image1]\nFile=a.fits\n[Image2]\nFile=b.fits\n",
       "the set has no EXTRA image ([Images] Count is 1)"},
      {"[Images]\nCount=2\n[Image1]\nFile=\n[Image2]\nFile=b.fits\n",
       "the set has no EXTRA image ([Images] Count is 2)"},
      // The refusals of a count that is no count name it, quoted short.
      {"[Images]\nCount=abc\n[Image1]\nFile=a.fits\n[Image2]\nFile=b.fits\n",
       "the set has no INTRA image ([Images] Count \"abc\" is not a whole number of images)"},
      {"[Images]\nCount=1e308\n[Image1]\nFile=a.fits\n[Image2]\nFile=b.fits\n",
       "the set has no INTRA image ([Images] Count \"1e308\" is not a whole number of images)"},
      {"[Images]\nCount=-1\n[Image1]\nFile=a.fits\n[Image2]\nFile=b.fits\n",
       "the set has no INTRA image ([Images] Count is -1)"},
      {"[Images]\nCount=" + std::string(100000, '9') + "\n[Image1]\nFile=a.fits\n",
       "the set has no INTRA image ([Images] Count \"" + std::string(40, '9') +
           "... (100000 characters)\" is not a whole number of images)"},
      {"[Images]\nCount=2\n[Image1]\nFile=missing.fits\n[Image2]\nFile=b.fits\n",
       "INTRA image not found: " + dir.File("missing.fits")},
      {"[Images]\nCount=2\n[Image1]\nFile=a.fits\n[Image2]\nFile=sub\n", "EXTRA image not found: " + dir.File("sub")},
  };
  // Must exist before the loop, because the last case names it as an image; the reader has to
  // reject it although the path is there.
  fs::create_directories(dir.File("sub"));  // a folder is not an image
  for (const TCase& c : cases) {
    EXPECT_FALSE(Read(c.images)) << c.images;
    EXPECT_EQ(err, c.error) << c.images;
  }
}

// The count comes from the file and can be huge, so the work must depend on the sections that
// exist and not on the number. Image1 and Image2000000000 are both found under a count of
// 2147483647, the largest 32-bit int.
TEST_F(PairImages, AnAbsurdCountCostsNothing) {
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(Read("[Images]\nCount=2147483647\n[Image1]\nFile=a.fits\n[Image2000000000]\nFile=b.fits\n")) << err;
  EXPECT_EQ(extra, dir.File("b.fits"));
  EXPECT_FALSE(Read("[Images]\nCount=-5\n[Image1]\nFile=a.fits\n"));
  // This number does not fit into 64 bits either. It must be refused as a count, not wrapped to
  // some smaller value that would let the two images through.
  EXPECT_FALSE(Read("[Images]\nCount=99999999999999999999\n[Image1]\nFile=a.fits\n[Image2]\nFile=b.fits\n"));
  // A generous limit: it allows for a slow machine but not for a loop over two billion section
  // names.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 5.0);
  // "Image01" is not the section of image 1.
  EXPECT_FALSE(Read("[Images]\nCount=2\n[Image01]\nFile=a.fits\n[Image2]\nFile=b.fits\n"));
}

// Covers the reader that turns the images into a flat list of lines, where an image line is
// followed by the lines that describe it.
TEST_F(PairImages, MultiFrameImageList) {
  std::vector<std::string> lines;
  std::string base = NoSlash(dir.Path());
  EXPECT_TRUE(ReadImageList(Doc("[Images]\nCount=4\n"
                                "[Image1]\nFile=a.fits\nSide=intra\nDefocusMm=1,5\nPairId=2\nDiskDiameterPx=120.50\n"
                                "[Image2]\nFile=b.fits\nSide=EXTRA\nDefocusMm=0\nPairId=0\nDiskDiameterPx=-3\n"
                                "Enabled=0\n"
                                "[Image3]\nFile=\n"
                                "[Image4]\nFile=c.fits\nSide=extra\nDefocusMm=abc\nEnabled=1\n"),
                            base, lines, err))
      << err;
  // Traced by image: the first gives four lines, with "1,5" and "120.50" in normal number form.
  // The second has zero defocus, pair 0 and a negative disc, which give no line, but Enabled=0
  // adds DISABLED. The third has no file and is skipped. The fourth drops its unreadable defocus,
  // and Enabled=1 adds nothing.
  EXPECT_EQ(lines,
            (std::vector<std::string>{"INTRA " + dir.File("a.fits"), "DEFOCUS 1.5", "PAIR 2", "DISC 120.5",
                                      "EXTRA " + dir.File("b.fits"), "DISABLED", "EXTRA " + dir.File("c.fits")}));
  // Here an unknown side refuses the whole list and names the section, unlike ReadPairImages,
  // which passes over such an image.
  EXPECT_FALSE(ReadImageList(Doc("[Images]\nCount=2\n[Image1]\nFile=a.fits\nSide=intra\n"
                                 "[Image2]\nFile=b.fits\nSide=middle\n"),
                             base, lines, err));
  EXPECT_EQ(err, "Image2: Side must be intra or extra");
  EXPECT_FALSE(ReadImageList(Doc("[Images]\nCount=1\n[Image1]\nFile=gone.fits\nSide=intra\n"), base, lines, err));
  EXPECT_EQ(err, "image not found: " + dir.File("gone.fits"));
  // At least one image of each side is required, so a list with a single side is refused whichever
  // side it is.
  EXPECT_FALSE(ReadImageList(Doc("[Images]\nCount=1\n[Image1]\nFile=a.fits\nSide=intra\n"), base, lines, err));
  EXPECT_EQ(err, "the set has no EXTRA image ([Images] Count is 1)");
  EXPECT_FALSE(ReadImageList(Doc("[Images]\nCount=1\n[Image1]\nFile=a.fits\nSide=extra\n"), base, lines, err));
  EXPECT_EQ(err, "the set has no INTRA image ([Images] Count is 1)");
  EXPECT_FALSE(ReadImageList(Doc("[Images]\nCount=nan\n[Image1]\nFile=a.fits\nSide=intra\n"), base, lines, err));
  EXPECT_EQ(err, "the set has no INTRA image ([Images] Count \"nan\" is not a whole number of images)");
}

// Writing a shorter list must not leave sections of the longer one behind: three images become
// two, Image3 disappears, and so does the key Own of the old Image1.
TEST(SetImages, RewriteDropsOldSectionsAndSplitsExtras) {
  TIniDocument d = Doc("[Images]\nCount=3\n[Image1]\nFile=x\nOwn=1\n[Image2]\nFile=y\n[Image3]\nFile=z\n");
  // The second list holds further keys for the image at the same position, as "Key=Value" parts
  // split at semicolons. A part with an empty key or without an equals sign is dropped.
  WriteSetImages(d, "/sets", {"/sets/a.fits", "/data/b.fits"},
                 {"Side=intra;DefocusMm=1.5;=skipped;noequals;PairId=3", "Side=extra"});
  EXPECT_EQ(d.Sections(), (std::vector<std::string>{"Images", "Image1", "Image2"}));
  EXPECT_EQ(d.ReadString("Images", "Count"), "2");
  // File comes first, then the extra keys in the order in which they were given.
  EXPECT_EQ(d.SectionValues("Image1"),
            (std::vector<std::pair<std::string, std::string>>{
                {"File", "a.fits"}, {"Side", "intra"}, {"DefocusMm", "1.5"}, {"PairId", "3"}}));
  EXPECT_EQ(d.SectionValues("Image2"),
            (std::vector<std::pair<std::string, std::string>>{{"File", "/data/b.fits"}, {"Side", "extra"}}));
}

// Files are read as Dark1, Dark2 and so on until a number is missing or empty. Dark3 is therefore
// not seen without Dark2, and Bias2 not without Bias1.
TEST(SetCalibration, NumberingStopsAtTheFirstGap) {
  TRoddierSetCalibFiles files;
  // A leftover entry shows that the lists are cleared even when the call returns false because the
  // set has no calibration section.
  files.Files[2].push_back("stale");
  EXPECT_FALSE(ReadSetCalibration(Doc("[Set]\n"), "/s", files));
  EXPECT_TRUE(files.Files[2].empty());
  ASSERT_TRUE(ReadSetCalibration(
      Doc("[Calibration]\nDark1=d1.fits\nDark3=d3.fits\nFlat1=/f/f1.fits\nFlat2=f2.fits\nFlatDark1=\nBias2=b2\n"), "/s",
      files));
  EXPECT_EQ(files.Files[0], (std::vector<std::string>{"/s/d1.fits"}));
  EXPECT_EQ(files.Files[1], (std::vector<std::string>{"/f/f1.fits", "/s/f2.fits"}));
  EXPECT_TRUE(files.Files[2].empty());
  EXPECT_TRUE(files.Files[3].empty());
  // The result tells that the section is there, not that it names files: a section with Frames=0
  // still counts.
  EXPECT_TRUE(ReadSetCalibration(Doc("[Calibration]\nFrames=0\n"), "/s", files));
}

// Gives each test a set folder with two planes in a subfolder and one beside the set, so relative,
// Windows-style and absolute names can all lead to existing files.
class MultiPlaneSet : public ::testing::Test {
 protected:
  void SetUp() override {
    base = NoSlash(dir.Path());
    fs::create_directories(dir.File("planes"));
    for (const char* n : {"planes/p1.fits", "planes/p2.fits", "p3.fits"}) WriteWholeFile(dir.File(n), "x");
  }
  TTempDir dir;
  std::string base;
};

TEST_F(MultiPlaneSet, ExportBuildsTheTask) {
  // The set mixes the three ways to name a file: relative with a slash, relative with a backslash,
  // and absolute. It has no Binning key, and it carries keys that a task does not share, such as
  // Side.
  TIniDocument set =
      Doc("[Set]\nMethod=multiplane\n"
          "[Instrument]\nApertureMm=200\nFocalLengthMm=1000\nPixelSizeUm=3.76\nWavelengthNm=550\nObstructionPct=25\n"
          "Autocollimation=1\n"
          "[Solver]\nZernikeOrder=6\n"
          "[Display]\nKeepTilt=0\nKeepDefocus=1\nKeepComa=1\nKeepAstigmatism=0\nKeepSpherical=1\n"
          "[MultiPlaneOptions]\nVariance=gain\nRemoveSpherical=1\n"
          "[MultiPlaneMeasurement]\nGainElectronsPerADU=1.5\n"
          "[Images]\nCount=3\n"
          "[Image1]\nFile=planes/p1.fits\nPositionMm=-2.5\nPositionSource=focuser\nWeight=2\nSide=intra\n"
          "[Image2]\nFile=planes\\p2.fits\nUse=0\n"
          "[Image3]\nFile=" +
          base + "/p3.fits\nWavelengthNm=600\nPositionSigmaMm=0.1\n");
  std::string task = dir.File("task.mpd"), err;
  // An older task at the same path must be replaced as a whole. If the export merged into it, the
  // section [Old] would survive.
  WriteWholeFile(task, "[Old]\nKey=1\n");
  ASSERT_TRUE(ExportMultiPlaneTask(set, base, task, err)) << err;
  TIniDocument t;
  ASSERT_TRUE(t.LoadFromFile(task, err));
  EXPECT_FALSE(t.SectionExists("Old"));
  EXPECT_EQ(t.ReadString("Task", "Format"), "1");
  EXPECT_EQ(t.ReadString("Task", "Kind"), "Skelvane multi-plane diffraction (from a set)");
  // Two values differ from the set: Binning was missing and becomes 1, and the obstruction changes
  // from per cent to a fraction, 25 to 0.25.
  EXPECT_EQ(t.SectionValues("Instrument"), (std::vector<std::pair<std::string, std::string>>{{"ApertureMm", "200"},
                                                                                             {"FocalLengthMm", "1000"},
                                                                                             {"PixelSizeUm", "3.76"},
                                                                                             {"WavelengthNm", "550"},
                                                                                             {"Binning", "1"},
                                                                                             {"Obstruction", "0.25"}}));
  EXPECT_EQ(t.ReadString("Measurement", "GainElectronsPerADU"), "1.5");
  EXPECT_EQ(t.ReadString("Options", "Variance"), "gain");
  EXPECT_EQ(t.ReadString("Options", "Autocollimation"), "1");
  EXPECT_EQ(t.ReadString("Options", "Order"), "6");
  // The set says what to keep, the task what to remove, so the flags are inverted: KeepTilt=0
  // gives RemoveTilt=1 and KeepDefocus=1 gives RemoveDefocus=0.
  EXPECT_EQ(t.ReadString("Options", "RemoveTilt"), "1");
  EXPECT_EQ(t.ReadString("Options", "RemoveDefocus"), "0");
  EXPECT_EQ(t.ReadString("Options", "RemoveComa"), "0");
  EXPECT_EQ(t.ReadString("Options", "RemoveAstigmatism"), "1");
  // KeepSpherical=1 alone would give 0 here; the 1 comes from [MultiPlaneOptions], which has
  // precedence over the display flags.
  EXPECT_EQ(t.ReadString("Options", "RemoveSpherical"), "1");  // the set's own option stands
  EXPECT_EQ(t.ReadString("Planes", "Count"), "3");
  // File is made absolute, because the task need not lie in the set's folder. Side is left out,
  // and Use is added as 1 since the image did not state it.
  EXPECT_EQ(t.SectionValues("Plane1"),
            (std::vector<std::pair<std::string, std::string>>{{"File", dir.File("planes/p1.fits")},
                                                              {"PositionMm", "-2.5"},
                                                              {"PositionSource", "focuser"},
                                                              {"Weight", "2"},
                                                              {"Use", "1"}}));
  EXPECT_EQ(t.ReadString("Plane2", "File"), dir.File("planes/p2.fits"));
  EXPECT_EQ(t.ReadString("Plane2", "Use"), "0");
  EXPECT_EQ(t.ReadString("Plane3", "WavelengthNm"), "600");
  EXPECT_EQ(t.ReadString("Plane3", "PositionSigmaMm"), "0.1");
  EXPECT_FALSE(fs::exists(task + ".tmp"));
}

// The checks on the images come before any writing, so a refused export leaves no task file
// behind.
TEST_F(MultiPlaneSet, ExportRefusals) {
  std::string task = dir.File("task.mpd"), err;
  EXPECT_FALSE(ExportMultiPlaneTask(Doc("[Images]\nCount=1\n[Image1]\nFile=p3.fits\n"), base, task, err));
  EXPECT_EQ(err, "a multi-plane set needs at least two images ([Images] Count is 1)");
  EXPECT_FALSE(ExportMultiPlaneTask(Doc("[Images]\nCount=2\n[Image1]\nFile=p3.fits\n[Image2]\nFile=nope.fits\n"), base,
                                    task, err));
  EXPECT_EQ(err, "image not found: " + dir.File("nope.fits"));
  EXPECT_FALSE(fs::exists(task));
  // Both images exist, being the same file, so they pass the checks and it is the write into a
  // missing folder that fails. The wording is left open; the test just asks for some message.
  EXPECT_FALSE(ExportMultiPlaneTask(Doc("[Images]\nCount=2\n[Image1]\nFile=p3.fits\n[Image2]\nFile=p3.fits\n"), base,
                                    dir.File("no/such/folder/task.mpd"), err));
  EXPECT_NE(err, "");
}

// The task lies in its own subfolder, so its relative names have another base than those of the
// set. Each plane is resolved against the task's folder first and then made relative to the set's
// folder: "../planes/p1.fits" becomes "planes/p1.fits".
TEST_F(MultiPlaneSet, ImportPutsTheTaskIntoTheSet) {
  fs::create_directories(dir.File("tasks"));
  std::string task = dir.File("tasks/t.mpd");
  WriteWholeFile(task, "[Task]\r\nFormat=1\r\nKind=Skelvane multi-plane diffraction\r\n"
                       "[Instrument]\r\nApertureMm=250\r\nFocalLengthMm=1200\r\nPixelSizeUm=2.9\r\nBinning=2\r\n"
                       "WavelengthNm=656\r\nObstruction=0.07\r\n"
                       "[Measurement]\r\nGainElectronsPerADU=0.8\r\nReadNoiseElectrons=3\r\n"
                       "[Options]\r\nOrder=8\r\nAutocollimation=1\r\nStart=sor\r\n"
                       "[Planes]\r\nCount=3\r\n"
                       "[Plane1]\r\nFile=../planes/p1.fits\r\nUse=1\r\nPositionMm=-3\r\nPositionSource=explicit\r\n"
                       "Weight=1\r\nPositionSigmaMm=0\r\nWavelengthNm=0\r\n"
                       "[Plane2]\r\nFile=\r\n"
                       "[Plane3]\r\nFile=" +
                           dir.File("p3.fits") + "\r\nUse=0\r\nPositionMm=\r\n");
  // The set starts with content that the import has to displace: another method, an option the
  // task does not have, and two images.
  TIniDocument set = Doc("[Set]\nMethod=pair\n[MultiPlaneOptions]\nStale=1\n[Images]\nCount=2\n[Image1]\nFile=x\n"
                         "[Image2]\nFile=y\n");
  ImportMultiPlaneTask(task, set, base);
  EXPECT_EQ(set.ReadString("Set", "Method"), "multiplane");
  EXPECT_EQ(set.ReadString("Instrument", "ApertureMm"), "250");
  EXPECT_EQ(set.ReadString("Instrument", "Binning"), "2");
  // As a double, 0.07 * 100 is 7.000000000000001; writing 15 digits gives a clean "7".
  EXPECT_EQ(set.ReadString("Instrument", "ObstructionPct"), "7");
  // The task keeps this flag under Options, the set under Instrument.
  EXPECT_EQ(set.ReadString("Instrument", "Autocollimation"), "1");
  EXPECT_FALSE(set.ValueExists("MultiPlaneOptions", "Stale"));
  EXPECT_EQ(set.ReadString("MultiPlaneOptions", "Start"), "sor");
  EXPECT_EQ(set.ReadString("MultiPlaneMeasurement", "ReadNoiseElectrons"), "3");
  // Plane2 has no file and is dropped, so the three planes become two images and Plane3 is
  // renumbered to Image2.
  EXPECT_EQ(set.ReadString("Images", "Count"), "2");
  EXPECT_EQ(set.SectionValues("Image1"),
            (std::vector<std::pair<std::string, std::string>>{{"File", "planes/p1.fits"},
                                                              {"Use", "1"},
                                                              {"PositionMm", "-3"},
                                                              {"PositionSource", "explicit"},
                                                              {"Weight", "1"},
                                                              {"PositionSigmaMm", "0"},
                                                              {"WavelengthNm", "0"}}));
  // The empty PositionMm is carried over as an empty key, not left out or turned into 0.
  EXPECT_EQ(set.SectionValues("Image2"),
            (std::vector<std::pair<std::string, std::string>>{{"File", "p3.fits"}, {"Use", "0"}, {"PositionMm", ""}}));
  // And back: the exported task names the same files.
  std::string again = dir.File("again.mpd"), err;
  // Going back shows that the import lost nothing the export needs: the percentage returns to the
  // fraction 0.07 and the file names become absolute again.
  ASSERT_TRUE(ExportMultiPlaneTask(set, base, again, err)) << err;
  TIniDocument t;
  ASSERT_TRUE(t.LoadFromFile(again, err));
  EXPECT_EQ(t.ReadString("Plane1", "File"), dir.File("planes/p1.fits"));
  EXPECT_EQ(t.ReadString("Plane2", "File"), dir.File("p3.fits"));
  EXPECT_EQ(t.ReadString("Instrument", "Obstruction"), "0.07");
  EXPECT_EQ(t.ReadString("Options", "Order"), "8");
  // A missing task file reads as an empty one.
  TIniDocument empty;
  // No error is raised for the missing file. The set still turns into a multi-plane set, with an
  // image count of 0.
  ImportMultiPlaneTask(dir.File("none.mpd"), empty, base);
  EXPECT_EQ(empty.ReadString("Set", "Method"), "multiplane");
  EXPECT_EQ(empty.ReadString("Images", "Count"), "0");
}

// A set as a Windows machine writes it has to load here: a byte order mark, CR LF, backslashes in
// paths, a decimal comma and a capitalised method name.
TEST(SetFile, AWindowsWrittenSet) {
  TTempDir dir;
  std::string base = NoSlash(dir.Path());
  fs::create_directories(dir.File("Images"));
  WriteWholeFile(dir.File("Images/Intra.fits"), "x");
  WriteWholeFile(dir.File("Extra.fits"), "x");
  std::string setFile = dir.File("win.roddierset");
  WriteWholeFile(setFile, "\xEF\xBB\xBF[Set]\r\nFormat=SkelvaneSet\r\nVersion=1\r\nProgram=Skelvane 1.0.0.0\r\n"
                          "Method=Pair\r\n\r\n[Instrument]\r\nApertureMm=203,2\r\nDefocusSign=-1\r\n\r\n"
                          "[Calibration]\r\nDark1=C:\\Astro\\Darks\\d1.fit\r\nFlat1=Images\\Intra.fits\r\nFrames=2\r\n"
                          "[Images]\r\nCount=2\r\n[Image1]\r\nFile=Images\\Intra.fits\r\nSide=intra\r\n"
                          "[Image2]\r\nFile=.\\Extra.fits\r\nSide=extra\r\n");
  TIniDocument d;
  std::string err;
  ASSERT_TRUE(LoadSetDocument(setFile, d, err)) << err;
  TRoddierSetMethod m;
  EXPECT_TRUE(ReadSetMethod(d, m));
  EXPECT_EQ(m, TRoddierSetMethod::smPair);
  std::string intra, extra;
  EXPECT_TRUE(ReadPairImages(d, base, intra, extra, err)) << err;
  // Both names are stored with backslashes. "Images\Intra.fits" must find the file in the
  // subfolder, and the leading ".\" of the other one is folded away.
  EXPECT_EQ(intra, dir.File("Images/Intra.fits"));
  EXPECT_EQ(extra, dir.File("Extra.fits"));
  TRoddierSetCalibFiles calib;
  ASSERT_TRUE(ReadSetCalibration(d, base, calib));
  // A path with a drive letter cannot be resolved on this system, so it is kept word for word and
  // not joined to the set folder.
  EXPECT_EQ(calib.Files[0], (std::vector<std::string>{"C:\\Astro\\Darks\\d1.fit"}));
  EXPECT_EQ(calib.Files[1], (std::vector<std::string>{dir.File("Images/Intra.fits")}));
  TRoddierSetSettings s;
  ReadSetSettings(d, s);
  EXPECT_EQ(s.Instrument.ApertureMm, "203,2");  // a field text; the window reads it as a number
  EXPECT_EQ(s.Instrument.DefocusSign, -1);
  // Letter case of file names counts: a set naming "intra.fits" finds no image.
  TIniDocument lower = Doc("[Images]\nCount=2\n[Image1]\nFile=images\\intra.fits\n[Image2]\nFile=Extra.fits\n");
  EXPECT_FALSE(ReadPairImages(lower, base, intra, extra, err));
  EXPECT_EQ(err, "INTRA image not found: " + dir.File("images/intra.fits"));
}

// Loading is tolerant: even random bytes parse into some document, so it is the later readers that
// must refuse. Each case asks that the method or the images are rejected and that the file on disk
// stays as it was.
TEST(SetFile, TruncatedOrGarbageFilesAreRefusedAndLeftAlone) {
  TTempDir dir;
  WriteWholeFile(dir.File("a.fits"), "x");
  WriteWholeFile(dir.File("b.fits"), "x");
  TIniDocument good;
  TRoddierSetSettings s = SampleSettings();
  WriteSetHeader(good, TRoddierSetMethod::smPair, "1.0.0");
  WriteSetSettings(good, NoSlash(dir.Path()), s, {});
  WritePairImages(good, NoSlash(dir.Path()), dir.File("a.fits"), dir.File("b.fits"));
  std::string full = good.ToString();
  // The cut falls three characters into the header, leaving "[Im". The count of 2 and Image1 are
  // still whole, so the missing piece is reported as the EXTRA image.
  std::size_t cut = full.find("[Image2]");
  ASSERT_NE(cut, std::string::npos);

  // A fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(20261221);
  std::string garbage(4096, '\0');
  for (char& c : garbage) c = static_cast<char>(rng() & 0xFF);

  // An empty error text means that the wording is not pinned for that case; the loop then just
  // asks for a non-empty message when the images are refused.
  struct TCase {
    std::string name, content, error;
  } cases[] = {
      {"cut.roddierset", full.substr(0, cut + 3), "the set has no EXTRA image ([Images] Count is 2)"},
      {"half.roddierset", full.substr(0, full.size() / 3),
       "the set has no INTRA image (the set has no [Images] Count)"},
      {"garbage.roddierset", garbage, ""},
      {"empty.roddierset", "", "the set has no INTRA image (the set has no [Images] Count)"},
      {"method.roddierset", "[Set]\nMethod=pa\x01ir\n", ""},
  };
  for (const TCase& c : cases) {
    std::string path = dir.File(c.name);
    WriteWholeFile(path, c.content);
    // Taken after writing and compared at the end of the loop, so even a rewrite with equal
    // content would show, as far as the file time resolves it.
    auto stamp = fs::last_write_time(path);
    TIniDocument d;
    std::string err, intra, extra;
    ASSERT_TRUE(LoadSetDocument(path, d, err)) << err;
    TRoddierSetMethod m;
    bool methodOk = ReadSetMethod(d, m);
    bool imagesOk = ReadPairImages(d, NoSlash(dir.Path()), intra, extra, err);
    EXPECT_FALSE(methodOk && imagesOk) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(err, c.error) << c.name;
    }
    // A refused method still leaves a defined value in m, which had none before the call.
    if (!methodOk) {
      EXPECT_EQ(m, TRoddierSetMethod::smPair);
    }
    if (!imagesOk) {
      EXPECT_FALSE(err.empty()) << c.name;
    }
    TRoddierSetSettings t;
    ReadSetSettings(d, t);  // never raises
    EXPECT_EQ(ReadWholeFile(path), c.content) << c.name;
    EXPECT_EQ(fs::last_write_time(path), stamp) << c.name;
  }
  std::string err;
  TIniDocument d;
  EXPECT_FALSE(LoadSetDocument(dir.File("missing.roddierset"), d, err));
  EXPECT_EQ(err, "set not found: " + dir.File("missing.roddierset"));
  fs::create_directories(dir.File("folder.roddierset"));
  // A folder of that name exists, yet it gets the same sentence as a missing file, because a set
  // has to be a regular file.
  EXPECT_FALSE(LoadSetDocument(dir.File("folder.roddierset"), d, err));
  EXPECT_EQ(err, "set not found: " + dir.File("folder.roddierset"));
  // A huge file is no set: refused before it is read.
  std::string huge = dir.File("huge.roddierset");
  {
    // Seeking 64 MiB ahead and writing one byte makes a file of 67108865 bytes without writing the
    // rest, which keeps the test quick.
    std::FILE* f = std::fopen(huge.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fseek(f, 64L * 1024 * 1024, SEEK_SET);
    std::fputc('x', f);
    std::fclose(f);
  }
  EXPECT_FALSE(LoadSetDocument(huge, d, err));
  EXPECT_EQ(err, "the file is too large for a set: " + huge);
  // Thousands of sections are no set either; a set of a few thousand images still is one.
  auto sections = [](int n) {
    std::string text = "[Images]\nCount=" + std::to_string(n) + "\n";
    for (int i = 1; i < n; ++i) text += "[Image" + std::to_string(i) + "]\nFile=f" + std::to_string(i) + ".fits\n";
    return text;
  };
  WriteWholeFile(dir.File("many.roddierset"), sections(5001));
  EXPECT_FALSE(LoadSetDocument(dir.File("many.roddierset"), d, err));
  EXPECT_EQ(err, "the file has too many sections for a set (5001, at most 5000): " + dir.File("many.roddierset"));
  // A refused file must not leave half its sections in the document, where a caller might take
  // them for a set.
  EXPECT_TRUE(d.Sections().empty());
  WriteWholeFile(dir.File("large.roddierset"), sections(3000));
  EXPECT_TRUE(LoadSetDocument(dir.File("large.roddierset"), d, err)) << err;
}

}  // namespace
