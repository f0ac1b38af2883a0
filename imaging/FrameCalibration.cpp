/*
 * Applies dark, flat and bias frames to loaded images and keeps the settings that say which files
 * to use. Files of one kind are combined into a master by mean or median, the masters are
 * corrected against each other in BuildMasterSet, and ApplyFrameCalibration applies them to the
 * image planes and returns a text describing what was done. Grey and colour images have separate
 * cached master sets, each rebuilt when its signature of paths, time stamps and colour options
 * changes. Settings and caches are globals behind one recursive lock, which ApplyFrameCalibration
 * holds from reading the settings to the last pixel. The file lists are also kept in an ini file,
 * with the user's own lists held apart from lists that come with a set.
 */
#include "imaging/FrameCalibration.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <exception>
#include <limits>
#include <map>

#include "imaging/ConfigPaths.h"
#include "imaging/EnvSettings.h"
#include "imaging/IniDocument.h"
#include "imaging/KelvoCalibration.h"
#include "imaging/KelvoErrors.h"
#include "imaging/ProgramUnits.h"
#include "imaging/TextFormat.h"

namespace {

const char* const kSection = "FrameCalibration";
constexpr std::int64_t kDefaultBandBudget = 1610612736;  // 1.5 GiB of Single values

// Recursive because locked functions call others that lock again: StoreUserCalibrationSettings
// calls ClearMasterCaches, for example. A plain mutex would deadlock there.
std::recursive_mutex gLock;
// The settings in force, used for calibrating. Its file lists may come from a set instead of the
// user.
TFrameCalibrationSettings gActive;
// The user's own settings. Its file lists are what the ini file receives while a set is active,
// and what comes back when the set is left.
TFrameCalibrationSettings gUser;
// True while the file lists in gActive came from a set; saving then takes the lists from gUser.
bool gFromSet = false;
// Grey and colour masters are cached apart because the same files decode to one plane or to three,
// so alternating between the two image types does not force a rebuild each time.
TMasterSet gMonoCache;
TMasterSet gColourCache;
bool gFinaliseHooked = false;
std::int64_t gBandBudget = kDefaultBandBudget;

int Index(TCalibrationFrameKind k) { return static_cast<int>(k); }

// The unit's end runs through the imaging unit's finalise steps, hooked in at
// the first calibration (the step list is emptied when the unit ends).
void FinaliseStep() {
  // The flag is cleared after the state is emptied, so a calibration that runs later hooks the
  // step in again.
  FinaliseFrameCalibration();
  std::lock_guard<std::recursive_mutex> g(gLock);
  gFinaliseHooked = false;
}

// Reads and sets the flag without locking; ApplyFrameCalibration calls it with gLock held, and a
// new caller must do the same.
void HookFinalise() {
  if (gFinaliseHooked) return;
  gFinaliseHooked = true;
  AddImagingFinaliseStep(FinaliseStep);
}

std::string NameOf(const std::string& path) { return ExtractFileName(path); }

// Doubles beyond the range of Single become infinities rather than undefined
// conversions; NaN stays NaN.
float ToSingle(double v) {
  // NaN fails both comparisons and reaches the cast, which keeps it NaN.
  if (v > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
  if (v < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(v);
}

// Both sizes are taken from the first plane and are 0 for an empty list, so absent masters can be
// measured without a special case.
int PlaneWidth(const TPlanes& p) { return p.empty() ? 0 : p[0].Width(); }
int PlaneHeight(const TPlanes& p) { return p.empty() ? 0 : p[0].Height(); }

}  // namespace

// These words are stored: they prefix the ini keys ("Dark1", "DarkCount") and enter the master
// signature. Changing one orphans the lists already saved under it, whereas the names below are
// display text and may change.
std::string CalibrationKindKey(TCalibrationFrameKind kind) {
  switch (kind) {
    case TCalibrationFrameKind::cfkDark: return "Dark";
    case TCalibrationFrameKind::cfkFlat: return "Flat";
    case TCalibrationFrameKind::cfkFlatDark: return "FlatDark";
    default: return "Bias";
  }
}

std::string CalibrationKindName(TCalibrationFrameKind kind) {
  switch (kind) {
    case TCalibrationFrameKind::cfkDark: return "Dark";
    case TCalibrationFrameKind::cfkFlat: return "Flat";
    case TCalibrationFrameKind::cfkFlatDark: return "Flat dark";
    default: return "Bias (offset)";
  }
}

// ---------------------------------------------------------------------------
// Settings

std::recursive_mutex& CalibrationLock() { return gLock; }

// Any environment variable with this prefix switches off both reading and writing of the ini file,
// so a test run neither depends on the user's settings nor alters them.
bool CalibrationTestMode() { return EnvAnyWithPrefix("RODDIER_TEST_"); }

void GetFrameCalibrationSettings(TFrameCalibrationSettings& settings) {
  std::lock_guard<std::recursive_mutex> g(gLock);
  settings = gActive;
}

TFrameCalibrationSettings GetFrameCalibrationSettings() {
  TFrameCalibrationSettings s;
  GetFrameCalibrationSettings(s);
  return s;
}

// Compares the lists alone. A change of Enabled therefore keeps the cached masters, which do not
// depend on it.
bool SameCalibrationFiles(const TFrameCalibrationSettings& a, const TFrameCalibrationSettings& b) {
  return a.FileLists == b.FileLists;
}

// Releases the memory of both sets. The signature check in BuildMasterSet would also notice
// changed lists, but not before the next image of that type is calibrated.
void ClearMasterCaches() {
  std::lock_guard<std::recursive_mutex> g(gLock);
  gMonoCache = TMasterSet();
  gColourCache = TMasterSet();
}

void StoreUserCalibrationSettings(const TFrameCalibrationSettings& settings) {
  std::lock_guard<std::recursive_mutex> g(gLock);
  // The comparison must come before gActive is overwritten, otherwise the old lists are gone and
  // the caches stay filled.
  if (!SameCalibrationFiles(settings, gActive)) ClearMasterCaches();
  gActive = settings;
  gUser = settings;
  gFromSet = false;
}

// With fromSet true the given lists become active and gUser stays as it is. With fromSet false the
// lists in `settings` are ignored and the user's own come back, so leaving a set needs no copy of
// the earlier lists.
void SetFrameCalibrationSettings(const TFrameCalibrationSettings& settings, bool fromSet) {
  std::lock_guard<std::recursive_mutex> g(gLock);
  TFrameCalibrationSettings next = settings;
  if (!fromSet) next.FileLists = gUser.FileLists;
  if (!SameCalibrationFiles(next, gActive)) ClearMasterCaches();
  gActive = next;
  gFromSet = fromSet;
}

void SetFrameCalibrationEnabled(bool enabled) {
  bool changed;
  {
    // The inner block ends the lock before the ini file is written, so this function does not hold
    // up other threads during the disk access.
    std::lock_guard<std::recursive_mutex> g(gLock);
    changed = gActive.Enabled != enabled;
    gActive.Enabled = enabled;
  }
  if (changed) SaveFrameCalibrationIni();
}

// Flat darks are not counted: they serve only to correct flats, and a flat dark without a flat
// yields no master.
bool HasCalibrationFiles(const TFrameCalibrationSettings& s) {
  return !s.Files(TCalibrationFrameKind::cfkDark).empty() || !s.Files(TCalibrationFrameKind::cfkFlat).empty() ||
         !s.Files(TCalibrationFrameKind::cfkBias).empty();
}

bool FrameCalibrationActive() { return HasCalibrationFiles(GetFrameCalibrationSettings()); }

// Load and save both take the path from here, so the migration of an older file is attempted
// before either of them looks at the target.
std::string FrameCalibrationIniPath() {
  std::string target = ProgramConfigDirectory() + "FrameCalibration.ini";
  MigrateLegacyFile(target, {LegacyUserConfigDirectory() + "FrameCalibration.ini",
                             SiblingConfigDirectory("Brackwen") + "FrameCalibration.ini"});
  return target;
}

// A missing or unreadable file leaves the current settings as they are. Otherwise the settings are
// gathered in a local copy and stored in one step as both user and active settings.
void LoadFrameCalibrationIni() {
  if (CalibrationTestMode()) return;
  const std::string path = FrameCalibrationIniPath();
  if (!FileExists(path)) return;
  TIniDocument ini;
  std::string error;
  if (!ini.LoadFromFile(path, error)) return;
  TFrameCalibrationSettings s;
  s.Enabled = ini.ReadBool(kSection, "Enabled", false);
  for (TCalibrationFrameKind kind : kCalibrationFrameKinds) {
    const std::string key = CalibrationKindKey(kind);
    const int n = ini.ReadInteger(kSection, key + "Count", 0);
    if (n <= 0) continue;
    // Entries 1..n in number order; missing or empty ones are skipped. Walking the
    // keys present (not every number up to the count) keeps an absurd count cheap.
    std::map<long long, std::string> entries;
    for (const std::string& k : ini.Keys(kSection)) {
      // "Flat" is also the start of "FlatDark1" and "FlatCount". Their remainders "Dark1" and
      // "Count" are no numbers and drop out at the parse below.
      if (k.size() <= key.size() || !StartsWithText(k, key)) continue;
      const std::string suffix = k.substr(key.size());
      long long num;
      // Formatting the number back and comparing accepts only the plain spelling: "Dark1" counts,
      // "Dark01" does not. Numbers above the stored count are left out too.
      if (!TryParseInt(suffix, num) || num < 1 || num > n || FmtC("%d", num) != suffix) continue;
      // The first non-empty value for a number wins; a later key with the same number is ignored.
      if (entries.count(num)) continue;
      const std::string value = ini.ReadString(kSection, k, "");
      if (!value.empty()) entries.emplace(num, value);
    }
    for (const auto& e : entries) s.Files(kind).push_back(e.second);
  }
  StoreUserCalibrationSettings(s);
}

void SaveFrameCalibrationIni() {
  if (CalibrationTestMode()) return;
  TFrameCalibrationSettings s;
  {
    std::lock_guard<std::recursive_mutex> g(gLock);
    s = gActive;
    // While a set is active its lists must not replace the user's in the ini file; the Enabled
    // flag is still the active one.
    if (gFromSet) s.FileLists = gUser.FileLists;
  }
  const std::string path = FrameCalibrationIniPath();
  TIniDocument ini;
  std::string error;
  // The existing document is loaded first so that sections other than this one are written back
  // with it.
  if (FileExists(path)) ini.LoadFromFile(path, error);
  // Clearing the section removes numbered keys of a longer earlier list. Going from five darks to
  // three would otherwise leave Dark4 and Dark5 behind.
  ini.EraseSection(kSection);
  ini.WriteBool(kSection, "Enabled", s.Enabled);
  for (TCalibrationFrameKind kind : kCalibrationFrameKinds) {
    const std::string key = CalibrationKindKey(kind);
    const TStringArray& files = s.Files(kind);
    ini.WriteInteger(kSection, key + "Count", static_cast<long long>(files.size()));
    for (std::size_t i = 0; i < files.size(); ++i) ini.WriteString(kSection, key + FmtC("%d", i + 1), files[i]);
  }
  error.clear();
  if (!ini.SaveToFile(path, error)) throw EKelvoError(error);
}

TMasterSet MonoMasterCacheCopy() {
  std::lock_guard<std::recursive_mutex> g(gLock);
  return gMonoCache;
}

TMasterSet ColourMasterCacheCopy() {
  std::lock_guard<std::recursive_mutex> g(gLock);
  return gColourCache;
}

// Returns settings and caches to their initial state but leaves the band budget and the hook flag
// alone; FinaliseStep resets the flag.
void FinaliseFrameCalibration() {
  std::lock_guard<std::recursive_mutex> g(gLock);
  gMonoCache = TMasterSet();
  gColourCache = TMasterSet();
  gActive = TFrameCalibrationSettings();
  gUser = TFrameCalibrationSettings();
  gFromSet = false;
}

// ---------------------------------------------------------------------------
// Loading calibration files

std::string PlaneSizeText(const TPlanes& planes) { return Fmt("%d x %d px", PlaneWidth(planes), PlaneHeight(planes)); }

// Compares the number of planes and the size of the first plane on each side.
bool SamePlaneSizes(const TPlanes& a, const TPlanes& b) {
  return a.size() == b.size() && PlaneWidth(a) == PlaneWidth(b) && PlaneHeight(a) == PlaneHeight(b);
}

// Works on the common area and reports no mismatch: subtracting a 90 px wide frame from a 100 px
// one would leave the last 10 columns untouched. Callers therefore check the sizes first.
void SubtractPlanes(TPlanes& a, const TPlanes& b) {
  for (std::size_t p = 0; p < a.size() && p < b.size(); ++p) {
    TDoubleImage& x = a[p];
    const TDoubleImage& y = b[p];
    const int w = std::min(x.Width(), y.Width()), h = std::min(x.Height(), y.Height());
    for (int r = 0; r < h; ++r) {
      double* dst = x[r];
      const double* src = y[r];
      for (int c = 0; c < w; ++c) dst[c] -= src[c];
    }
  }
}

// Decodes into a local image and moves it out at the end, so a file that fails leaves `image`
// empty instead of half filled. The size callback has to run before the first row, as the row
// callback writes into the planes it allocates.
void LoadRasterPlanes(const std::string& fileName, TFitsRGBImage& image) {
  image = TFitsRGBImage();
  TFitsRGBImage result;
  const bool known = DecodeRaster16(
      fileName,
      [&](int w, int h) {
        AllocImage(result.R, w, h, 0.0);
        AllocImage(result.G, w, h, 0.0);
        AllocImage(result.B, w, h, 0.0);
      },
      [&](int y, const std::uint16_t* rgb) {
        double* r = result.R[y];
        double* g = result.G[y];
        double* b = result.B[y];
        const int w = result.R.Width();
        for (int x = 0; x < w; ++x) {
          const std::ptrdiff_t o = 3 * static_cast<std::ptrdiff_t>(x);
          // Dividing by 257 maps 16-bit samples to the range 0 to 255, since 65535 / 257 = 255;
          // 32896 becomes 128. The division is done in single precision and the result widened to
          // double.
          r[x] = static_cast<float>(rgb[o]) / 257.0f;
          g[x] = static_cast<float>(rgb[o + 1]) / 257.0f;
          b[x] = static_cast<float>(rgb[o + 2]) / 257.0f;
        }
      });
  if (!known) throw EKelvoError(NameOf(fileName) + ": calibration frames must be FITS, PNG or TIFF files.");
  image = std::move(result);
}

// Delivers one plane for grey and three in the order R, G, B for colour; later steps rely on that
// order when they match planes by index. The file type is decided by the extension. The exposure
// comes from a FITS header and stays 0 for PNG and TIFF files, which later code treats as unknown.
void LoadCalibrationFile(TPlanes& planes, const std::string& fileName, bool colour, const TFitsColorOptions& options,
                         double& exposure) {
  planes.clear();
  exposure = 0.0;
  if (!FileExists(fileName)) throw EKelvoError("Calibration file not found: " + fileName);
  auto takeColours = [&](TFitsRGBImage& rgb) {
    planes.push_back(std::move(rgb.R));
    planes.push_back(std::move(rgb.G));
    planes.push_back(std::move(rgb.B));
  };
  if (IsFitsFile(fileName)) {
    TFitsHeader header;
    if (colour) {
      TFitsRGBImage rgb;
      TFitsColorInfo info;
      if (!LoadFitsColor(fileName, rgb, header, info, options))
        throw EKelvoError("Failed to load calibration FITS " + NameOf(fileName));
      takeColours(rgb);
    } else {
      TDoubleImage img;
      if (!LoadFitsMono(fileName, img, header))
        throw EKelvoError("Failed to load calibration FITS " + NameOf(fileName));
      planes.push_back(std::move(img));
    }
    exposure = header.Exposure;
    return;
  }
  if (colour) {
    TFitsRGBImage rgb;
    LoadRasterPlanes(fileName, rgb);
    takeColours(rgb);
  } else {
    TDoubleImage img;
    std::string info;
    if (!LoadRasterImage(fileName, img, info))
      throw EKelvoError(NameOf(fileName) + ": calibration frames must be FITS, PNG or TIFF files.");
    planes.push_back(std::move(img));
  }
}

// Loads one file and corrects it on its own before it is combined with others. The subtraction
// comes before the median, so the level describes the light without the offset: a flat at 30000
// over a flat dark of 1000 has level 29000 and is then divided by it. `levels` gets one entry per
// plane, 0 where nothing is normalised.
void LoadPreparedCalibrationFile(TPlanes& planes, const std::string& fileName, TCalibrationFrameKind kind, bool colour,
                                 const TFitsColorOptions& options, const TPlanes& subtract, bool normalise,
                                 double& exposure, TLevelArray& levels) {
  LoadCalibrationFile(planes, fileName, colour, options, exposure);
  levels.assign(planes.size(), 0.0);
  if (!subtract.empty()) {
    // Must precede SubtractPlanes, which would silently clip to the smaller frame.
    if (!SamePlaneSizes(subtract, planes))
      throw EKelvoError(Fmt("The flat dark / bias (%s) and the %s %s (%s) differ in size.", PlaneSizeText(subtract),
                            LowerCase(CalibrationKindName(kind)), NameOf(fileName), PlaneSizeText(planes)));
    SubtractPlanes(planes, subtract);
  }
  if (normalise) {
    for (std::size_t p = 0; p < planes.size(); ++p) {
      const double level = ImageMedian(planes[p]);
      // Written as a negation so that a NaN median is refused along with zero and negative ones;
      // the division below needs a positive level.
      if (!(level > 0))
        throw EKelvoError(Fmt("%s %s: the level (median %.4g) is not positive - flat dark brighter than the flat, "
                              "or an empty flat?",
                              CalibrationKindName(kind), NameOf(fileName), level));
      levels[p] = level;
      // Scaling each flat to a median of 1 lets flats of different brightness be combined. Without
      // it the pixel median would mostly pick the flats of middle brightness.
      const double inv = 1.0 / level;
      for (double& v : planes[p].Flat()) v *= inv;
    }
  }
}

std::int64_t MedianBandBudget() { return gBandBudget; }

// Zero or a negative value restores the default budget.
void SetMedianBandBudgetForTesting(std::int64_t bytes) { gBandBudget = bytes > 0 ? bytes : kDefaultBandBudget; }

// Splits the image height so that one band of every file fits the budget in 4-byte samples. One
// plane of 6000 x 4000 px from 30 files needs 2.88e9 bytes, 1.79 times the default budget, which
// gives 2 bands of 2000 rows. The product is formed in double because it can exceed an int.
void PlanMedianBands(int planes, int files, int width, int height, std::int64_t budgetBytes, int& bands,
                     int& rowsPerBand) {
  const double bytes = static_cast<double>(planes) * files * static_cast<double>(width) * height * 4.0;
  const std::int64_t budget = budgetBytes > 0 ? budgetBytes : kDefaultBandBudget;
  std::int64_t bands0 = static_cast<std::int64_t>(std::ceil(bytes / static_cast<double>(budget)));
  if (bands0 < 1) bands0 = 1;
  if (height < 1) {
    bands = 1;
    rowsPerBand = 0;
    return;
  }
  const std::int64_t h = height;
  // Rounded up, and at least one row. A band can therefore exceed the budget by less than one row
  // of all files.
  rowsPerBand = static_cast<int>(std::max<std::int64_t>(1, (h + bands0 - 1) / bands0));
  // Counted again from the rounded height, which may need fewer bands: 10 rows in 6 planned bands
  // give 2 rows each and so 5 bands.
  bands = static_cast<int>((h + rowsPerBand - 1) / rowsPerBand);
}

// Combines the files of one kind: one file is used as it is, two are averaged, and three or more
// give a pixel-by-pixel median. An empty list leaves all outputs empty, which the callers read as
// "no master". The exposure reported is that of the first file, as those of the others are
// discarded.
void CombineCalibrationFiles(TPlanes& planes, const TFrameCalibrationSettings& settings, TCalibrationFrameKind kind,
                             bool colour, const TFitsColorOptions& options, const TPlanes& subtract, bool normalise,
                             std::string& method, double& exposure, TLevelArray& levels) {
  planes.clear();
  method.clear();
  exposure = 0.0;
  levels.clear();
  const TStringArray& files = settings.Files(kind);
  const int n = static_cast<int>(files.size());
  if (n == 0) return;

  TPlanes first;
  // The first file fixes the plane count and size that the others must match.
  LoadPreparedCalibrationFile(first, files[0], kind, colour, options, subtract, normalise, exposure, levels);
  const std::size_t P = first.size();
  const int W = PlaneWidth(first), H = PlaneHeight(first);
  auto loadOther = [&](int i, TPlanes& dst, TLevelArray& lv) {
    double unused;
    LoadPreparedCalibrationFile(dst, files[static_cast<std::size_t>(i)], kind, colour, options, subtract, normalise,
                                unused, lv);
    if (dst.size() != P || PlaneWidth(dst) != W || PlaneHeight(dst) != H)
      throw EKelvoError(Fmt("%s %s: %d x %d px differs from %s (%d x %d px).", CalibrationKindName(kind),
                            NameOf(files[static_cast<std::size_t>(i)]), PlaneWidth(dst), PlaneHeight(dst),
                            NameOf(files[0]), W, H));
  };

  if (n == 1) {
    planes = std::move(first);
    method = "1 file";
    return;
  }
  if (n == 2) {
    TPlanes second;
    TLevelArray lv;
    loadOther(1, second, lv);
    for (std::size_t p = 0; p < P; ++p) {
      double* a = first[p].Data();
      const double* b = second[p].Data();
      const std::size_t count = first[p].Size();
      // The median of two values is their mean, so this case needs neither the band buffer nor the
      // rounding to Single.
      for (std::size_t i = 0; i < count; ++i) a[i] = (a[i] + b[i]) * 0.5;
      levels[p] = (levels[p] + lv[p]) / 2;
    }
    planes = std::move(first);
    method = "2 files, mean";
    return;
  }

  int bands = 1, R = H;
  PlanMedianBands(static_cast<int>(P), n, W, H, gBandBudget, bands, R);
  // One row of every file must fit; beyond that the band buffer would exceed any
  // sensible memory however thin the bands.
  const double oneRowBytes = static_cast<double>(P) * W * static_cast<double>(n) * 4.0;
  // The larger of the two budgets is taken, so a small budget set for testing makes thin bands
  // without triggering this refusal. With the default the limit is 3 GiB: three planes 6000 px
  // wide take 72000 bytes per file and row, so 44740 files are refused.
  if (oneRowBytes > 2.0 * static_cast<double>(std::max<std::int64_t>(gBandBudget, kDefaultBandBudget)))
    throw EKelvoError(
        Fmt("%s: %d files of %d px width are too many to combine by their median.", CalibrationKindName(kind), n, W));
  TPlanes result(P);
  for (std::size_t p = 0; p < P; ++p) AllocImage(result[p], W, H, 0.0);
  // Holds one band of all files. The samples of one pixel lie side by side, so sample i of pixel x
  // in a row is at x * n + i: with 5 files, pixel 3 of file 2 is at 17. The median then reads a
  // contiguous run.
  std::vector<float> buffer(P * static_cast<std::size_t>(R) * static_cast<std::size_t>(W) *
                            static_cast<std::size_t>(n));
  std::vector<float> values(static_cast<std::size_t>(n));
  // Starts with the levels of the first file; the other files add theirs during the first band.
  std::vector<double> levelSum = levels;
  for (int band = 0; band < bands; ++band) {
    // The last band may have fewer rows than R, hence the limit at H.
    const int y0 = band * R, y1 = std::min(y0 + R, H);
    for (int i = 0; i < n; ++i) {
      TPlanes current;
      if (band == 0 && i == 0) {
        // The first file is already in memory and is used for band 0 instead of being read again.
        // Moving it also frees its memory at the end of this pass; later bands load it anew like
        // the others.
        current = std::move(first);  // NOLINT(bugprone-use-after-move): only the first band's first file
      } else {
        TLevelArray lv;
        loadOther(i, current, lv);
        // Every band reloads the files, so levels are added in band 0 alone; otherwise they would
        // be counted once per band.
        if (band == 0)
          for (std::size_t p = 0; p < P; ++p) levelSum[p] += lv[p];
      }
      for (std::size_t p = 0; p < P; ++p)
        for (int y = y0; y < y1; ++y) {
          const double* src = current[p][y];
          float* dst = buffer.data() + ((p * R + static_cast<std::size_t>(y - y0)) * W) * n + i;
          for (int x = 0; x < W; ++x) dst[static_cast<std::size_t>(x) * n] = ToSingle(src[x]);
        }
    }
    for (std::size_t p = 0; p < P; ++p)
      for (int y = y0; y < y1; ++y) {
        double* out = result[p][y];
        const float* src = buffer.data() + ((p * R + static_cast<std::size_t>(y - y0)) * W) * n;
        for (int x = 0; x < W; ++x) {
          // The median gets a scratch copy, so the band buffer itself stays as it was filled.
          std::copy(src + static_cast<std::size_t>(x) * n, src + static_cast<std::size_t>(x + 1) * n, values.begin());
          out[x] = MedianOfSingles(values.data(), n);
        }
      }
  }
  for (std::size_t p = 0; p < P; ++p) levelSum[p] /= n;
  levels = levelSum;
  planes = std::move(result);
  method = Fmt("%d files, median", n);
  if (bands > 1) method += Fmt(" in %d bands (each file read %d times)", bands, bands);
}

// ---------------------------------------------------------------------------
// Master sets

std::string FileListSignature(const TStringArray& files) {
  std::string s;
  for (const std::string& f : files) {
    struct stat st;
    long long stamp = -1;
    if (stat(f.c_str(), &st) == 0)
      stamp = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + static_cast<long long>(st.st_mtim.tv_nsec);
    s += f;
    // Control characters as separators keep a path and its stamp from running into the next entry.
    s += '\x1f';
    s += FmtC("%d", stamp);
    s += '\x1e';
  }
  return s;
}

// Colour options are included because they change how a file is decoded into planes: a Bayer
// layout with RGGB and offsets 0 and 1 gives "C4/RGGB/0/1;". Grey masters do not depend on them
// and begin with "M;".
std::string MasterSignature(const TFrameCalibrationSettings& settings, bool colour, const TFitsColorOptions& options) {
  std::string s = colour ? FmtC("C%d/%s/%d/%d;", static_cast<int>(options.Layout), options.BayerPattern,
                                options.XBayerOffset, options.YBayerOffset)
                         : std::string("M;");
  for (TCalibrationFrameKind kind : kCalibrationFrameKinds)
    s += CalibrationKindKey(kind) + ":" + FileListSignature(settings.Files(kind));
  return s;
}

namespace {

struct TSizeReference {
  bool set = false;
  std::size_t planes = 0;
  int width = 0, height = 0;
  TPlanes sample;  // only its size is used
};

// The first master that is not empty sets the reference and later ones must match it. Empty
// masters pass, as any kind may be absent.
void CheckMasterSize(const char* name, const TPlanes& master, TSizeReference& ref) {
  if (master.empty()) return;
  if (!ref.set) {
    ref.set = true;
    ref.planes = master.size();
    ref.width = PlaneWidth(master);
    ref.height = PlaneHeight(master);
    return;
  }
  if (master.size() != ref.planes || PlaneWidth(master) != ref.width || PlaneHeight(master) != ref.height)
    throw EKelvoError(Fmt("The %s (%s) and the other calibration frames (%s) differ in size.", name,
                          PlaneSizeText(master), Fmt("%d x %d px", ref.width, ref.height)));
}

}  // namespace

void BuildMasterSet(const TFrameCalibrationSettings& settings, bool colour, const TFitsColorOptions& options,
                    TMasterSet& set) {
  using K = TCalibrationFrameKind;
  const std::string sig = MasterSignature(settings, colour, options);
  // The files are read again only when the signature differs, so a run of images with the same
  // settings costs one build.
  if (set.Valid && set.Signature == sig) return;
  // The old set is dropped before the work starts, and the new one is built in `s` and moved over
  // at the very end. An exception in between thus leaves an empty set, not a mixture of old and
  // new masters.
  set = TMasterSet();
  TMasterSet s;
  for (K kind : kCalibrationFrameKinds) s.FileCounts[Index(kind)] = static_cast<int>(settings.Files(kind).size());
  TLevelArray levels;
  CombineCalibrationFiles(s.BiasMaster, settings, K::cfkBias, colour, options, {}, false, s.Method(K::cfkBias),
                          s.BiasExposure, levels);
  CombineCalibrationFiles(s.DarkMaster, settings, K::cfkDark, colour, options, {}, false, s.Method(K::cfkDark),
                          s.DarkExposure, levels);
  TSizeReference ref;
  CheckMasterSize("bias", s.BiasMaster, ref);
  CheckMasterSize("dark", s.DarkMaster, ref);
  // From here on the dark master holds only its thermal part if a bias exists, and the full dark
  // with its offset if not. MasterDarkScale and the warnings depend on this distinction. The size
  // checks above must come first.
  if (!s.DarkMaster.empty() && !s.BiasMaster.empty()) SubtractPlanes(s.DarkMaster, s.BiasMaster);

  if (settings.Files(K::cfkFlat).empty()) {
    if (!settings.Files(K::cfkFlatDark).empty()) s.Notes += "flat dark ignored (no flat); ";
  } else {
    TPlanes flatDark;
    double flatDarkExposure = 0;
    CombineCalibrationFiles(flatDark, settings, K::cfkFlatDark, colour, options, {}, false, s.Method(K::cfkFlatDark),
                            flatDarkExposure, levels);
    CheckMasterSize("flat dark", flatDark, ref);
    const TPlanes* subtract = &flatDark;
    // Without flat darks the bias takes their place and is named "bias" in the method text. If
    // that is missing too, the empty list makes the flats load without subtraction, and a note
    // says so.
    if (flatDark.empty()) {
      if (!s.BiasMaster.empty()) {
        subtract = &s.BiasMaster;
        s.Method(K::cfkFlatDark) = "bias";
      } else {
        s.Notes += "flat without flat dark or bias (its offset stays in the flat); ";
      }
    }
    TPlanes flats;
    double flatExposure = 0;
    // The subtraction and the scaling happen per flat while loading, before the flats are
    // combined.
    CombineCalibrationFiles(flats, settings, K::cfkFlat, colour, options, *subtract, true, s.Method(K::cfkFlat),
                            flatExposure, s.FlatLevels);
    s.FlatMaster.resize(flats.size());
    for (std::size_t p = 0; p < flats.size(); ++p) {
      double level;
      int low = 0;
      NormaliseFlat(s.FlatMaster[p], flats[p], level, low);
      s.LowFlatPixels += low;
    }
    if (s.LowFlatPixels >= 1)
      s.Notes += Fmt("%d flat pixels below %.0f %% of the level left uncorrected; ", s.LowFlatPixels, 5.0);
  }
  // Checked even though the flats were already compared with what was subtracted: a flat without
  // flat dark or bias meets the size of the dark here for the first time.
  CheckMasterSize("flat", s.FlatMaster, ref);
  if (!s.FlatMaster.empty() && s.DarkMaster.empty() && s.BiasMaster.empty())
    s.Notes += "no dark or bias (the image offset is divided by the flat too); ";
  s.Width = ref.width;
  s.Height = ref.height;
  s.Signature = sig;
  // Set last, when all masters have passed their checks; the early return at the top relies on it.
  s.Valid = true;
  set = std::move(s);
}

// The dark can be scaled to the image exposure only when the bias has been taken out of it,
// because the offset does not grow with time. Otherwise the dark is applied at factor 1.
double MasterDarkScale(const TMasterSet& set, double imageExposure) {
  if (!set.DarkMaster.empty() && !set.BiasMaster.empty())
    return DarkScaleFactor(set.DarkExposure, set.BiasExposure, imageExposure);
  return 1.0;
}

// Builds a text such as "calibrated: bias (5 files, median), dark (1 file), flat (2 files, mean -
// flat dark bias)".
std::string DescribeCalibration(const TMasterSet& set, double k, double imageExposure) {
  using K = TCalibrationFrameKind;
  std::string d = "calibrated:";
  bool first = true;
  auto add = [&](const std::string& part) {
    d += first ? " " : ", ";
    d += part;
    first = false;
  };
  if (!set.BiasMaster.empty()) add("bias (" + set.Method(K::cfkBias) + ")");
  if (!set.DarkMaster.empty()) {
    // An exact comparison is enough, since an unscaled dark has the factor 1.0 itself and not a
    // computed value near it.
    if (k == 1.0)
      add("dark (" + set.Method(K::cfkDark) + ")");
    else
      add(Fmt("dark (%s, thermal part scaled x%.4g from %.4g s to %.4g s)", set.Method(K::cfkDark), k, set.DarkExposure,
              imageExposure));
  }
  if (!set.FlatMaster.empty()) {
    if (!set.Method(K::cfkFlatDark).empty())
      add("flat (" + set.Method(K::cfkFlat) + " - flat dark " + set.Method(K::cfkFlatDark) + ")");
    else
      add("flat (" + set.Method(K::cfkFlat) + ")");
  }
  return d;
}

// Concerns a dark that cannot be scaled for lack of a bias. The tolerance is 2 % of the image
// exposure: at 100 s a 101 s dark passes and a 103 s dark is reported. An exposure of 0 is unknown
// and gives no warning. The text ends in "; " so that the notes can follow it directly.
std::string CalibrationWarnings(const TMasterSet& set, double tI) {
  if (!set.DarkMaster.empty() && set.BiasMaster.empty() && set.DarkExposure > 0 && tI > 0 &&
      std::fabs(set.DarkExposure - tI) > 0.02 * tI)
    return Fmt("dark exposure %.4g s differs from the image exposure %.4g s (add a bias to scale the dark); ",
               set.DarkExposure, tI);
  return std::string();
}

namespace {
std::string WithoutFinalSeparator(const std::string& s) {
  if (s.size() >= 2 && s.compare(s.size() - 2, 2, "; ") == 0) return s.substr(0, s.size() - 2);
  return s;
}
}  // namespace

// Changes the planes in place. An empty description on return means that no calibration was
// applied.
void ApplyFrameCalibration(std::string& description, TPlanes& planes, bool colour, const TFitsColorOptions& options,
                           double imageExposure) {
  // Held to the end because `set` refers to a global cache that another thread could otherwise
  // clear or rebuild while its pixels are in use. The price is that other users of the lock wait
  // while master files are read.
  std::lock_guard<std::recursive_mutex> g(gLock);
  description.clear();
  const TFrameCalibrationSettings settings = gActive;
  // Tested again although CalibrateImage and CalibrateRGBImage have asked already: the settings
  // may have changed before the lock was taken.
  if (!HasCalibrationFiles(settings)) return;
  HookFinalise();
  TMasterSet& set = colour ? gColourCache : gMonoCache;
  BuildMasterSet(settings, colour, options, set);
  // Any of the three masters may be absent, and absent ones have no planes, so the maximum is the
  // plane count of those present.
  const std::size_t masterPlanes = std::max({set.FlatMaster.size(), set.DarkMaster.size(), set.BiasMaster.size()});
  // Both size checks precede the loop that changes pixels, so a mismatch leaves the image as it
  // was loaded.
  if (planes.size() != masterPlanes || PlaneWidth(planes) != set.Width || PlaneHeight(planes) != set.Height)
    throw EKelvoError(Fmt("Frame calibration: the calibration frames have %d x %d px, the image %d x %d px (the same "
                          "camera, binning and region are needed).",
                          set.Width, set.Height, PlaneWidth(planes), PlaneHeight(planes)));
  // Every plane of the image must match, not only the first.
  for (const TDoubleImage& p : planes)
    if (p.Width() != set.Width || p.Height() != set.Height)
      throw EKelvoError(Fmt("Frame calibration: the calibration frames have %d x %d px, the image %d x %d px (the "
                            "same camera, binning and region are needed).",
                            set.Width, set.Height, p.Width(), p.Height()));
  const double k = MasterDarkScale(set, imageExposure);
  // Stands in for a master that is absent, so the call below always has an image to refer to.
  static const TDoubleImage kNone;
  for (std::size_t p = 0; p < planes.size(); ++p) {
    const TDoubleImage& a = p < set.BiasMaster.size() ? set.BiasMaster[p] : kNone;
    const TDoubleImage& b = p < set.DarkMaster.size() ? set.DarkMaster[p] : kNone;
    const TDoubleImage& f = p < set.FlatMaster.size() ? set.FlatMaster[p] : kNone;
    ApplyCalibration(planes[p], a, b, k, f);
  }
  description = DescribeCalibration(set, k, imageExposure);
  const std::string warnings = CalibrationWarnings(set, imageExposure) + set.Notes;
  if (!warnings.empty()) description += " (WARNING: " + WithoutFinalSeparator(warnings) + ")";
}

void CalibrateImage(std::string& description, TDoubleImage& image, double imageExposure, bool apply) {
  description.clear();
  if (!apply || image.Empty() || !FrameCalibrationActive()) return;
  TFitsColorOptions options;
  InitFitsColorOptions(options);
  TPlanes planes(1);
  // The image is moved, not copied, to save memory. Until it is moved back the caller's image is
  // hollow, which is why the error path returns it too before passing the exception on.
  planes[0] = std::move(image);
  try {
    ApplyFrameCalibration(description, planes, false, options, imageExposure);
  } catch (...) {
    image = std::move(planes[0]);
    throw;
  }
  image = std::move(planes[0]);
}

// Like CalibrateImage, with the three planes in R, G, B order to match the colour masters. The
// options should be those used to load the image, as the calibration files are decoded with them.
void CalibrateRGBImage(std::string& description, TFitsRGBImage& image, const TFitsColorOptions& options,
                       double imageExposure, bool apply) {
  description.clear();
  if (!apply || image.R.Empty() || !FrameCalibrationActive()) return;
  TPlanes planes(3);
  planes[0] = std::move(image.R);
  planes[1] = std::move(image.G);
  planes[2] = std::move(image.B);
  // Shared by the normal and the error path so that the caller gets its three planes back either
  // way.
  auto giveBack = [&]() {
    image.R = std::move(planes[0]);
    image.G = std::move(planes[1]);
    image.B = std::move(planes[2]);
  };
  try {
    ApplyFrameCalibration(description, planes, true, options, imageExposure);
  } catch (...) {
    giveBack();
    throw;
  }
  giveBack();
}

// Builds the masters from the given settings into a local set. Settings not yet stored can thus be
// checked without touching the caches, but each call reads all the files. The build is the grey
// one, and a failure becomes the text instead of an exception.
void CalibrationSummary(std::string& text, const TFrameCalibrationSettings& settings) {
  using K = TCalibrationFrameKind;
  text.clear();
  TMasterSet set;
  try {
    TFitsColorOptions options;
    InitFitsColorOptions(options);
    BuildMasterSet(settings, false, options, set);
  } catch (const std::exception& e) {
    text = std::string("ERROR: ") + e.what();
    return;
  }
  // Also reached when only flat darks are listed, since they give no master of their own.
  if (set.DarkMaster.empty() && set.FlatMaster.empty() && set.BiasMaster.empty()) {
    text = "No dark, flat or bias file selected - the images are loaded unchanged.";
    return;
  }
  const char* eol = "\r\n";
  text = Fmt("Master frames %d x %d px.", set.Width, set.Height) + eol;
  for (K kind : kCalibrationFrameKinds) {
    const std::string& m = set.Method(kind);
    // A kind without a method took no part. The flat dark line also appears when the bias stood
    // in, and then reads "Flat dark: bias".
    if (m.empty()) continue;
    std::string line = CalibrationKindName(kind) + ": " + m;
    if (kind == K::cfkDark) {
      if (set.DarkExposure > 0) line += Fmt(", EXPTIME %.4g s", set.DarkExposure);
      if (!set.BiasMaster.empty())
        line += set.DarkExposure > set.BiasExposure
                    ? "; thermal part (dark - bias) scaled to the image EXPTIME when it differs"
                    : "; no usable EXPTIME - not scaled";
    } else if (kind == K::cfkBias) {
      if (set.BiasExposure > 0) line += Fmt(", EXPTIME %.4g s", set.BiasExposure);
    } else if (kind == K::cfkFlat) {
      if (!set.FlatLevels.empty())
        line += Fmt(", each flat normalised by its median (mean level after the flat dark %.6g)", set.FlatLevels[0]);
    }
    text += line + eol;
  }
  if (!set.Notes.empty()) text += "Notes: " + WithoutFinalSeparator(set.Notes) + eol;
}
