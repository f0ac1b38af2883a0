/*
 * Converts between the INI document of a set and the forms the program works with: the settings
 * record, image lists, calibration lists and multi-plane tasks. Most functions work on a document
 * in memory; LoadSetDocument and SaveSetDocument connect it to the set file, and the task export
 * and import do the same for a task file. The functions that read a set's images start from
 * ListSetImages, which picks the numbered sections and resolves their paths, and those that write
 * images end in WriteSetImages, which makes the paths relative again. Functions that take
 * errorText report a refusal by returning false with a sentence in it. The functions share
 * constant tables but no changing state.
 */
#include "app/RoddierSetFile.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <limits>

#include "app/KelvoContract.h"
#include "app/RoddierSetFields.h"
#include "app/RoddierSetMerge.h"
#include "app/SetSectionChecks.h"
#include "imaging/ConfigPaths.h"
#include "imaging/IniDocument.h"
#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"

namespace fs = std::filesystem;

// Each position here is also the index into TRoddierSetCalibFiles::Files, so reordering one
// without the other would mix up the kinds. A number from 1 follows the prefix, and keys are
// looked up whole, so Flat1 and FlatDark1 stay distinct.
const std::array<const char*, 4> kSetCalibrationPrefixes = {"Dark", "Flat", "FlatDark", "Bias"};

namespace {

// Indexed by the numeric value of TRoddierSetMethod in both directions, so the order must follow
// the enum. The texts must be lower case, because ReadSetMethod lowers the file's value before
// comparing.
const std::array<const char*, 4> kMethodTexts = {"pair", "multiframe", "fullframe", "multiplane"};
// Instrument keys a multi-plane task shares with a set, copied as text.
const std::array<const char*, 5> kTaskInstrumentKeys = {"ApertureMm", "FocalLengthMm", "PixelSizeUm", "Binning",
                                                        "WavelengthNm"};
// Per-plane keys of a multi-plane set, with the values of the task file.
const std::array<const char*, 6> kPlaneKeys = {"Use",    "PositionMm",      "PositionSource",
                                               "Weight", "PositionSigmaMm", "WavelengthNm"};

// A set file is a few kilobytes; anything far larger is not one.
constexpr std::uintmax_t kMaxSetFileBytes = std::uintmax_t{16} * 1024 * 1024;
// Far more sections than any set holds (each image is one); the readers look
// sections up by name, so a document of many thousands would take seconds.
constexpr std::size_t kMaxSetSections = 5000;

std::string ImageSection(int n) { return "Image" + std::to_string(n); }

std::string Flag(bool b) { return b ? "1" : "0"; }

// The drive and network forms of a path written on Windows.
bool IsWindowsAbsolute(const std::string& s) {
  // The first character is not examined, so a form such as "C:data" also counts as absolute.
  if (s.size() >= 2 && s[1] == ':') return true;
  return s.size() >= 2 && s[0] == '\\' && (s[1] == '\\' || s[1] == '/');
}

// A Windows path is passed on as written instead of being expanded on this machine.
std::string FullPath(const std::string& path) { return IsWindowsAbsolute(path) ? path : ExpandFileName(path); }

std::string TrimmedValue(const TIniDocument& ini, const std::string& section, const std::string& key) {
  return Trim(ini.ReadString(section, key));
}

// The image sections of a set that name a file, in image order, with the file
// resolved against the set's folder.
struct TSetImage {
  // Kept beside the path so callers can read further keys of the image; the number in it can
  // differ from the entry's position in the list.
  std::string Section;
  std::string File;
};

// Sections with an empty File are dropped and existence is not checked here. With Count 3 and no
// File in Image2, the result has two entries, Image1 and Image3.
std::vector<TSetImage> ListSetImages(const TIniDocument& ini, const std::string& baseDir) {
  std::vector<TSetImage> out;
  // A missing count is taken as 0 and yields no images, even when image sections are present;
  // CountNote tells the user about that case.
  for (int i : NumberedSections(ini, "Image", ini.ReadInt64("Images", "Count", 0))) {
    TSetImage img{ImageSection(i), ""};
    img.File = ResolveSetPath(baseDir, TrimmedValue(ini, img.Section, "File"));
    if (!img.File.empty()) out.push_back(std::move(img));
  }
  return out;
}

// What the set's image count says, for a refusal that lacks images.
std::string CountNote(const TIniDocument& ini) {
  // A missing count, an unreadable one and a readable one get different wording, because each
  // points the user to a different line of the set to look at.
  if (!ini.ValueExists("Images", "Count")) return " (the set has no [Images] Count)";
  const std::string text = TrimmedValue(ini, "Images", "Count");
  long long n = 0;
  if (!TryParseInt(text, n)) return " ([Images] Count " + SetValueQuoted(text) + " is not a whole number of images)";
  return " ([Images] Count is " + std::to_string(n) + ")";
}

// The message names the resolved path, so it shows which folder a relative entry was read against.
bool ImageFound(const TSetImage& img, std::string& errorText) {
  if (FileExists(img.File)) return true;
  errorText = "image not found: " + img.File;
  return false;
}

}  // namespace

// The value is used as an array index, so it must be one of the four enumerators.
std::string SetMethodText(TRoddierSetMethod method) { return kMethodTexts[static_cast<int>(method)]; }

// Fifteen digits hide binary rounding noise: 0.30000000000000004 is written as "0.3".
std::string FormatSetFloat(double x) { return FloatToStrG(x, 15, '.'); }

// The comma is a decimal sign and not a thousands separator: "1,5" gives 1.5, while "1,234.5"
// turns into "1.234.5" and is no number.
bool TryParseSetFloat(const std::string& s, double& x) {
  std::string t = Trim(s);
  std::replace(t.begin(), t.end(), ',', '.');
  return TryParseFloat(t, x);
}

// For example "1,50" is stored as "1.5", while " abc " is stored as "abc", so unreadable input is
// kept for the user to see.
std::string SetNumberText(const std::string& fieldText) {
  double v = 0;
  if (TryParseSetFloat(fieldText, v)) return FormatSetFloat(v);
  return Trim(fieldText);
}

bool ReadSetFlag(const TIniDocument& ini, const std::string& section, const std::string& key, bool def) {
  std::string v = ini.ReadString(section, key);
  if (v.empty()) return def;
  return v[0] == '1';
}

bool IsAbsoluteSetPath(const std::string& s) {
  if (!s.empty() && s[0] == '/') return true;
  if (s.size() >= 2 && s[1] == ':') return true;
  // Two delimiters are needed here: a single leading backslash, as in "\data", leaves the path
  // relative.
  return s.size() >= 2 && (s[0] == '\\' || s[0] == '/') && (s[1] == '\\' || s[1] == '/');
}

std::string ResolveSetPath(const std::string& baseDir, const std::string& path) {
  if (path.empty() || IsAbsoluteSetPath(path) || baseDir.empty()) return path;
  std::string base = IncludeTrailingPathDelimiter(ExpandFileName(baseDir));
  // The name is tried as written first, because a backslash is an ordinary character in file names
  // on Unix-like systems.
  std::string literal = ExpandFileName(base + path);
  // Without a backslash there is no second reading to try, so the path is returned whether or not
  // the file exists; callers check that themselves.
  if (path.find('\\') == std::string::npos || FileExists(literal)) return literal;
  std::string converted = path;
  std::replace(converted.begin(), converted.end(), '\\', '/');
  // Reached when no file has the literal name. With the base "/data/m1", "img\a.fit" becomes
  // "/data/m1/img/a.fit", and this form also appears in a later "not found" message.
  return ExpandFileName(base + converted);
}

std::string MakeSetRelativePath(const std::string& baseDir, const std::string& path) {
  if (baseDir.empty() || path.empty() || IsWindowsAbsolute(path)) return path;
  std::string full = ExpandFileName(path);
  // The trailing delimiter stops a sibling folder from matching: without it "/data/set10/a.fit"
  // would count as lying in "/data/set1".
  std::string base = IncludeTrailingPathDelimiter(ExpandFileName(baseDir));
  if (full.size() > base.size() && full.compare(0, base.size(), base) == 0) return full.substr(base.size());
  return path;
}

// A missing or empty Method counts as pair and succeeds. An unknown text also sets pair but
// returns false, so method is assigned in either case and the caller can still tell the two apart.
bool ReadSetMethod(const TIniDocument& ini, TRoddierSetMethod& method) {
  std::string v = LowerCase(Trim(ini.ReadString("Set", "Method", "pair")));
  if (v.empty()) v = "pair";
  for (std::size_t i = 0; i < kMethodTexts.size(); ++i)
    if (v == kMethodTexts[i]) {
      method = static_cast<TRoddierSetMethod>(i);
      return true;
    }
  method = TRoddierSetMethod::smPair;
  return false;
}

std::vector<int> NumberedSections(const TIniDocument& ini, const std::string& prefix, long long count) {
  std::vector<int> out;
  if (count < 1) return out;
  for (const std::string& name : ini.Sections()) {
    // The suffix must have 1 to 10 characters. Ten digits are enough for the largest int, and they
    // keep std::stoll below from overflowing; the exact int limit is tested after the conversion.
    if (name.size() <= prefix.size() || name.size() > prefix.size() + 10 || !StartsWithText(name, prefix)) continue;
    std::string digits = name.substr(prefix.size());
    // "Image07" is not the section of image 7.
    if (digits[0] == '0' || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    long long n = std::stoll(digits);
    if (n <= count && n <= std::numeric_limits<int>::max()) out.push_back(static_cast<int>(n));
  }
  // Sections come in document order, and std::unique removes only neighbouring equals, so the sort
  // must come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void WriteSetHeader(TIniDocument& ini, TRoddierSetMethod method, const std::string& versionText) {
  ini.WriteString("Set", "Format", "SkelvaneSet");
  ini.WriteInteger("Set", "Version", 1);
  ini.WriteString("Set", "Program", "Skelvane " + versionText);
  ini.WriteString("Set", "Method", SetMethodText(method));
}

void WriteSetSettings(TIniDocument& ini, const std::string& baseDir, const TRoddierSetSettings& st,
                      const TRoddierSetCalibFiles& calibration) {
  WriteSetFields(ini, "Instrument", st);
  WriteSetFields(ini, "Registration", st);
  WriteSetCalibration(ini, baseDir, calibration);
  WriteSetFields(ini, "Solver", st);
  WriteSetFields(ini, "Display", st);
}

// Calibration is not part of the record and is read separately with ReadSetCalibration.
void ReadSetSettings(const TIniDocument& ini, TRoddierSetSettings& st) {
  for (const char* section : {"Instrument", "Registration", "Solver", "Display"}) ReadSetFields(ini, section, st);
}

// Images with a Side are placed first, and those without one then fill the free places in order.
// If Image1 has no Side and Image2 says intra, Image2 becomes intraFile and Image1 extraFile. A
// further image of a side already taken, or one with an unknown Side, is passed over. After a
// failure the two file names may still be filled.
bool ReadPairImages(const TIniDocument& ini, const std::string& baseDir, std::string& intraFile, std::string& extraFile,
                    std::string& errorText) {
  intraFile.clear();
  extraFile.clear();
  errorText.clear();
  std::vector<std::string> withoutSide;
  for (const TSetImage& img : ListSetImages(ini, baseDir)) {
    const std::string& file = img.File;
    std::string side = LowerCase(TrimmedValue(ini, img.Section, "Side"));
    if (side == "intra" && intraFile.empty())
      intraFile = file;
    else if (side == "extra" && extraFile.empty())
      extraFile = file;
    else if (side.empty())
      withoutSide.push_back(file);
  }
  for (const std::string& f : withoutSide) {
    if (intraFile.empty())
      intraFile = f;
    else if (extraFile.empty())
      extraFile = f;
  }
  // Missing roles are reported before missing files, and just the first problem found is given.
  if (intraFile.empty())
    errorText = "the set has no INTRA image" + CountNote(ini);
  else if (extraFile.empty())
    errorText = "the set has no EXTRA image" + CountNote(ini);
  else if (!FileExists(intraFile))
    errorText = "INTRA image not found: " + intraFile;
  else if (!FileExists(extraFile))
    errorText = "EXTRA image not found: " + extraFile;
  return errorText.empty();
}

void WritePairImages(TIniDocument& ini, const std::string& baseDir, const std::string& intraFile,
                     const std::string& extraFile) {
  // Both sections are written even when a path is empty, so Image1 stays the intra image and
  // Image2 the extra one; ListSetImages skips the empty one on reading.
  WriteSetImages(ini, baseDir, {intraFile, extraFile}, {"Side=intra", "Side=extra"});
}

// The option lines follow their INTRA or EXTRA line, and this position is what ties them to the
// image. An image with Side=intra, DefocusMm "-1,5", PairId 2 and Enabled 0 gives "INTRA <path>",
// "DEFOCUS -1.5", "PAIR 2", "DISABLED". On failure, lines keeps what was gathered up to that
// point.
bool ReadImageList(const TIniDocument& ini, const std::string& baseDir, std::vector<std::string>& lines,
                   std::string& errorText) {
  lines.clear();
  errorText.clear();
  int intraCount = 0, extraCount = 0;
  for (const TSetImage& img : ListSetImages(ini, baseDir)) {
    if (!ImageFound(img, errorText)) return false;
    const std::string& section = img.Section;
    const std::string& file = img.File;
    std::string side = LowerCase(TrimmedValue(ini, section, "Side"));
    if (side == "intra") {
      lines.push_back("INTRA " + file);
      ++intraCount;
    } else if (side == "extra") {
      lines.push_back("EXTRA " + file);
      ++extraCount;
    } else {
      errorText = section + ": Side must be intra or extra";
      return false;
    }
    double v = 0;
    std::string defocus = TrimmedValue(ini, section, "DefocusMm");
    // Zero means no own defocus and writes no line, while negative values are kept; the disc
    // diameter below must be positive.
    if (!defocus.empty() && TryParseSetFloat(defocus, v) && v != 0) lines.push_back("DEFOCUS " + FormatSetFloat(v));
    int pair = ini.ReadInteger(section, "PairId", 0);
    if (pair > 0) lines.push_back("PAIR " + std::to_string(pair));
    if (TryParseSetFloat(TrimmedValue(ini, section, "DiskDiameterPx"), v) && v > 0)
      lines.push_back("DISC " + FormatSetFloat(v));
    if (!ReadSetFlag(ini, section, "Enabled", true)) lines.push_back("DISABLED");
  }
  // Disabled images count as well, so this checks that both sides are listed, not that both are
  // enabled.
  if (intraCount == 0)
    errorText = "the set has no INTRA image" + CountNote(ini);
  else if (extraCount == 0)
    errorText = "the set has no EXTRA image" + CountNote(ini);
  return errorText.empty();
}

void WriteSetImages(TIniDocument& ini, const std::string& baseDir, const std::vector<std::string>& files,
                    const std::vector<std::string>& extras) {
  // Must run before Count is overwritten, since the old count decides which old sections are
  // found; otherwise a shorter new list would leave surplus images behind.
  for (int i : NumberedSections(ini, "Image", ini.ReadInt64("Images", "Count", 0))) ini.EraseSection(ImageSection(i));
  ini.WriteInteger("Images", "Count", static_cast<long long>(files.size()));
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::string section = ImageSection(static_cast<int>(i) + 1);
    // Catches a section beyond the old count: with an old Count of 1 and a stray Image2, the loop
    // above leaves Image2 alone, and its keys would mix with the new ones.
    ini.EraseSection(section);
    ini.WriteString(section, "File", MakeSetRelativePath(baseDir, files[i]));
    // extras may be shorter than files; the remaining images then get just their File.
    if (i >= extras.size()) continue;
    const std::string& entry = extras[i];
    std::size_t pos = 0;
    // Splits at each ';' and then at the first '=', so a value may contain '=' but not ';'. For
    // "Use=1;Weight=2" the first part ends at 5 and pos moves to 6; the second ends at 14, and pos
    // 15 stops the loop. Parts without a key are ignored.
    while (pos <= entry.size()) {
      std::size_t end = entry.find(';', pos);
      if (end == std::string::npos) end = entry.size();
      std::string part = entry.substr(pos, end - pos);
      std::size_t eq = part.find('=');
      if (eq != std::string::npos && eq >= 1) ini.WriteString(section, part.substr(0, eq), part.substr(eq + 1));
      pos = end + 1;
    }
  }
}

void CopyIniSection(const TIniDocument& source, const std::string& sourceSection, TIniDocument& target,
                    const std::string& targetSection) {
  // Keys are added to the target or overwrite equal ones there; to replace a section, the caller
  // must erase it first.
  for (const auto& kv : source.SectionValues(sourceSection)) target.WriteString(targetSection, kv.first, kv.second);
}

// Values move from the set's sections to the task's, with missing options filled in from the main
// window's settings. On failure the task may be partly filled and must not be used.
bool BuildMultiPlaneTask(const TIniDocument& ini, const std::string& baseDir, TIniDocument& task,
                         std::string& errorText) {
  errorText.clear();
  try {
    task.Clear();
    task.WriteInteger("Task", "Format", 1);
    task.WriteString("Task", "Kind", "Skelvane multi-plane diffraction (from a set)");

    for (const char* key : kTaskInstrumentKeys)
      if (ini.ValueExists("Instrument", key)) task.WriteString("Instrument", key, ini.ReadString("Instrument", key));
    if (!task.ValueExists("Instrument", "Binning")) task.WriteString("Instrument", "Binning", "1");
    double pct = 0;
    if (!TryParseSetFloat(ini.ReadString("Instrument", "ObstructionPct", "0"), pct)) pct = 0;
    // The set holds percent and the task a fraction: 33 becomes "0.33". ImportMultiPlaneTask does
    // the reverse.
    task.WriteString("Instrument", "Obstruction", FormatSetFloat(pct / 100));

    CopyIniSection(ini, "MultiPlaneMeasurement", task, "Measurement");
    CopyIniSection(ini, "MultiPlaneOptions", task, "Options");
    // Comes after the options are copied because the Instrument value takes precedence over a
    // copied one. Order, next, works the other way round: an order in the options wins over the
    // Solver's.
    if (ini.ValueExists("Instrument", "Autocollimation"))
      task.WriteString("Options", "Autocollimation", Flag(ReadSetFlag(ini, "Instrument", "Autocollimation", false)));
    if (!task.ValueExists("Options", "Order") && ini.ValueExists("Solver", "ZernikeOrder"))
      task.WriteString("Options", "Order", ini.ReadString("Solver", "ZernikeOrder"));

    // keepDefault serves a Keep key that is present but empty, and matches the initial values of
    // TRoddierSetDisplay.
    struct TKeepRemove {
      const char* keep;
      const char* remove;
      bool keepDefault;
    };
    const TKeepRemove pairs[] = {{"KeepTilt", "RemoveTilt", false},
                                 {"KeepDefocus", "RemoveDefocus", false},
                                 {"KeepComa", "RemoveComa", true},
                                 {"KeepAstigmatism", "RemoveAstigmatism", true},
                                 {"KeepSpherical", "RemoveSpherical", true}};
    // The meaning is inverted on the way: KeepComa=1 writes RemoveComa=0. A Remove key in the
    // set's own multi-plane options has priority.
    for (const TKeepRemove& p : pairs)
      if (ini.ValueExists("Display", p.keep) && !ini.ValueExists("MultiPlaneOptions", p.remove))
        task.WriteString("Options", p.remove, ReadSetFlag(ini, "Display", p.keep, p.keepDefault) ? "0" : "1");

    // Stays 0 until the images have passed their checks, so a task abandoned midway claims no
    // planes.
    task.WriteInteger("Planes", "Count", 0);
    int k = 0;
    for (const TSetImage& img : ListSetImages(ini, baseDir)) {
      if (!ImageFound(img, errorText)) return false;
      ++k;
      // Planes are numbered without gaps: Image1 and Image3 become Plane1 and Plane2.
      std::string plane = "Plane" + std::to_string(k);
      // A full path, so the task does not depend on the folder its file is saved in.
      task.WriteString(plane, "File", FullPath(img.File));
      for (const char* key : kPlaneKeys)
        if (ini.ValueExists(img.Section, key)) task.WriteString(plane, key, ini.ReadString(img.Section, key));
      if (!task.ValueExists(plane, "Use")) task.WriteString(plane, "Use", "1");
    }
    // The count includes planes whose Use is 0.
    if (k < 2) {
      errorText = "a multi-plane set needs at least two images" + CountNote(ini);
      return false;
    }
    task.WriteInteger("Planes", "Count", k);
    return true;
  } catch (const std::exception& e) {
    errorText = ErrorMessageOf(e);
    return false;
  }
}

bool ExportMultiPlaneTask(const TIniDocument& ini, const std::string& baseDir, const std::string& taskFile,
                          std::string& errorText, TIniDocument* taskOut) {
  std::error_code ec;
  // The old file goes first, so a refused build does not leave an earlier task that could be
  // mistaken for the new one. With the error code, a file that is not there raises no exception.
  fs::remove(taskFile, ec);
  TIniDocument task;
  if (!BuildMultiPlaneTask(ini, baseDir, task, errorText)) return false;
  if (!task.SaveToFile(taskFile, errorText)) return false;
  // Moved only after saving, because SaveToFile still needs the contents; on failure the caller's
  // document is not touched.
  if (taskOut) *taskOut = std::move(task);
  return true;
}

void ImportMultiPlaneTask(const std::string& taskFile, TIniDocument& ini, const std::string& baseDir) {
  TIniDocument task;
  std::string ignored;
  if (FileExists(taskFile)) task.LoadFromFile(taskFile, ignored);
  // Relative image paths in the task belong to the task's folder; WriteSetImages later rewrites
  // them relative to the set's folder where possible.
  std::string taskDir = ExtractFileDir(ExpandFileName(taskFile));

  ini.WriteString("Set", "Method", "multiplane");
  for (const char* key : kTaskInstrumentKeys)
    if (task.ValueExists("Instrument", key)) ini.WriteString("Instrument", key, task.ReadString("Instrument", key));
  double x = 0;
  // Rounding to 15 digits keeps the percent value tidy: 0.29 * 100 is 28.999999999999996 in binary
  // and is written as "29".
  if (TryParseSetFloat(task.ReadString("Instrument", "Obstruction", "0"), x))
    ini.WriteString("Instrument", "ObstructionPct", FormatSetFloat(x * 100));
  if (task.ValueExists("Options", "Autocollimation"))
    ini.WriteString("Instrument", "Autocollimation", Flag(ReadSetFlag(task, "Options", "Autocollimation", false)));

  // CopyIniSection does not remove keys, so without this, options of an earlier task would survive
  // in the set.
  ini.EraseSection("MultiPlaneOptions");
  ini.EraseSection("MultiPlaneMeasurement");
  CopyIniSection(task, "Options", ini, "MultiPlaneOptions");
  CopyIniSection(task, "Measurement", ini, "MultiPlaneMeasurement");

  std::vector<std::string> files, extras;
  for (int j : NumberedSections(task, "Plane", task.ReadInt64("Planes", "Count", 0))) {
    std::string plane = "Plane" + std::to_string(j);
    std::string file = ResolveSetPath(taskDir, TrimmedValue(task, plane, "File"));
    // Skipped before either list grows, so files and extras stay aligned by index.
    if (file.empty()) continue;
    std::string extra;
    for (const char* key : kPlaneKeys) {
      if (!task.ValueExists(plane, key)) continue;
      if (!extra.empty()) extra += ';';
      // Builds the form WriteSetImages splits, such as "Use=1;PositionMm=12.5". Keys the plane
      // lacks are left out rather than written empty.
      extra += std::string(key) + "=" + task.ReadString(plane, key);
    }
    files.push_back(file);
    extras.push_back(extra);
  }
  WriteSetImages(ini, baseDir, files, extras);
}

void WriteSetCalibration(TIniDocument& ini, const std::string& baseDir, const TRoddierSetCalibFiles& files) {
  // Without this, a list that has become shorter would leave its old higher-numbered keys, and
  // ReadSetCalibration would pick them up again.
  ini.EraseSection("Calibration");
  long long total = 0;
  for (std::size_t k = 0; k < kSetCalibrationPrefixes.size(); ++k) {
    const std::vector<std::string>& list = files.Files[k];
    for (std::size_t j = 0; j < list.size(); ++j)
      ini.WriteString("Calibration", kSetCalibrationPrefixes[k] + std::to_string(j + 1),
                      MakeSetRelativePath(baseDir, list[j]));
    total += static_cast<long long>(list.size());
  }
  // Written even for zero frames, so the section records an empty calibration. ReadSetCalibration
  // finds the end of a list by its first missing key, not by this total.
  ini.WriteInteger("Calibration", "Frames", total);
}

// False means that the set has no calibration section; the lists are empty by then too. A section
// without frames returns true.
bool ReadSetCalibration(const TIniDocument& ini, const std::string& baseDir, TRoddierSetCalibFiles& files) {
  for (auto& list : files.Files) list.clear();
  if (!ini.SectionExists("Calibration")) return false;
  for (std::size_t k = 0; k < kSetCalibrationPrefixes.size(); ++k)
    for (int j = 1; j <= 9999; ++j) {
      std::string v = TrimmedValue(ini, "Calibration", kSetCalibrationPrefixes[k] + std::to_string(j));
      // The first gap ends the list: with Dark1 and Dark3 but no Dark2, just Dark1 is read.
      if (v.empty()) break;
      files.Files[k].push_back(ResolveSetPath(baseDir, v));
    }
  return true;
}

bool LoadSetDocument(const std::string& fileName, TIniDocument& ini, std::string& errorText) {
  errorText.clear();
  // Cleared before the first check, so a missing or oversized file does not leave an earlier set
  // in the document.
  ini.Clear();
  if (!FileExists(fileName)) {
    errorText = "set not found: " + fileName;
    return false;
  }
  std::error_code ec;
  std::uintmax_t size = fs::file_size(fileName, ec);
  // Tested before loading, so an oversized file is not parsed. When the size cannot be read, the
  // decision is left to LoadFromFile.
  if (!ec && size > kMaxSetFileBytes) {
    errorText = "the file is too large for a set: " + fileName;
    return false;
  }
  if (!ini.LoadFromFile(fileName, errorText)) return false;
  std::size_t sections = ini.Sections().size();
  if (sections > kMaxSetSections) {
    // The document is already filled at this point and must be emptied to match the refusal.
    ini.Clear();
    errorText = "the file has too many sections for a set (" + std::to_string(sections) + ", at most " +
                std::to_string(kMaxSetSections) + "): " + fileName;
    return false;
  }
  return true;
}

// The caller's document is not const because keys carried over from the existing file are merged
// into it, so it may hold more afterwards than before.
bool SaveSetDocument(const std::string& fileName, TIniDocument& ini, std::string& errorText) {
  errorText.clear();
  std::string full = ExpandFileName(fileName);
  if (FileExists(full)) {
    TIniDocument old;
    std::string ignored;
    // An existing file that does not load as a set contributes nothing, and saving goes on without
    // its keys.
    if (LoadSetDocument(full, old, ignored))
      MergeUnknownSetKeys(&old, &ini, SetKnownSections(), "Image", SetKnownImageKeys(), ExtractFileDir(full));
  }
  std::error_code ec;
  // Clears a leftover under the temporary name; the error code makes a missing file, the usual
  // case, harmless.
  fs::remove(full + ".tmp", ec);
  return ini.SaveToFile(full, errorText);
}
