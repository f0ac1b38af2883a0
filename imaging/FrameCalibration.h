// Photometric frame calibration: which dark, flat, flat-dark and bias files are
// chosen (kept in FrameCalibration.ini), the master frames built from them with
// their caches, and the calibration of loaded images:
//   image := (image - bias - k x thermal dark) / normalised flat, per colour plane.
//
// All settings and both master caches are process-wide and guarded by one
// recursive lock; readers get copies.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "imaging/FitsSimple.h"
#include "imaging/ImageTypes.h"

enum class TCalibrationFrameKind : int { cfkDark = 0, cfkFlat = 1, cfkFlatDark = 2, cfkBias = 3 };
constexpr int kCalibrationFrameKindCount = 4;
constexpr TCalibrationFrameKind kCalibrationFrameKinds[kCalibrationFrameKindCount] = {
    TCalibrationFrameKind::cfkDark, TCalibrationFrameKind::cfkFlat, TCalibrationFrameKind::cfkFlatDark,
    TCalibrationFrameKind::cfkBias};

using TStringArray = std::vector<std::string>;

struct TFrameCalibrationSettings {
  bool Enabled = false;
  std::array<TStringArray, kCalibrationFrameKindCount> FileLists;  // indexed by TCalibrationFrameKind
  TStringArray& Files(TCalibrationFrameKind k) { return FileLists[static_cast<int>(k)]; }
  const TStringArray& Files(TCalibrationFrameKind k) const { return FileLists[static_cast<int>(k)]; }
};

using TPlanes = std::vector<TDoubleImage>;  // 1 plane for grey, 3 for R, G, B
using TLevelArray = std::vector<double>;    // one value per plane

struct TMasterSet {
  bool Valid = false;
  std::string Signature;
  int Width = 0;
  int Height = 0;
  TPlanes DarkMaster;  // the thermal part dark - bias when a bias exists
  TPlanes BiasMaster;
  TPlanes FlatMaster;  // combined and normalised
  std::array<int, kCalibrationFrameKindCount> FileCounts{};
  std::array<std::string, kCalibrationFrameKindCount> Methods;
  double DarkExposure = 0.0;
  double BiasExposure = 0.0;
  TLevelArray FlatLevels;
  int LowFlatPixels = 0;
  std::string Notes;  // each remark ends in "; "
  std::string& Method(TCalibrationFrameKind k) { return Methods[static_cast<int>(k)]; }
  const std::string& Method(TCalibrationFrameKind k) const { return Methods[static_cast<int>(k)]; }
};

// "Dark", "Flat", "FlatDark", "Bias": INI keys and signatures.
std::string CalibrationKindKey(TCalibrationFrameKind kind);
// "Dark", "Flat", "Flat dark", "Bias (offset)": texts shown.
std::string CalibrationKindName(TCalibrationFrameKind kind);

// ---------------------------------------------------------------------------
// Settings and FrameCalibration.ini

// The lock of the settings and the master caches (re-entrant).
std::recursive_mutex& CalibrationLock();
// True while any variable whose name begins with RODDIER_TEST_ (any letter case)
// is set: FrameCalibration.ini is then neither read nor written.
bool CalibrationTestMode();
void GetFrameCalibrationSettings(TFrameCalibrationSettings& settings);
TFrameCalibrationSettings GetFrameCalibrationSettings();
// Same lists, same paths at the same places (Enabled is not compared).
bool SameCalibrationFiles(const TFrameCalibrationSettings& a, const TFrameCalibrationSettings& b);
// The user's own choice (the file or the dialog) becomes active and the user's.
void StoreUserCalibrationSettings(const TFrameCalibrationSettings& settings);
// A set file's choice; with fromSet false the user's own lists come back in force.
void SetFrameCalibrationSettings(const TFrameCalibrationSettings& settings, bool fromSet);
// Switches calibration on or off; saves the file when this changed the value.
void SetFrameCalibrationEnabled(bool enabled);
// A dark, flat or bias file is chosen (flat darks alone serve nothing).
bool HasCalibrationFiles(const TFrameCalibrationSettings& settings);
bool FrameCalibrationActive();
std::string FrameCalibrationIniPath();
void LoadFrameCalibrationIni();
// Raises EKelvoError with the reason when the file cannot be written.
void SaveFrameCalibrationIni();
void ClearMasterCaches();
// Copies of the cached master sets (for the dialog and for tests).
TMasterSet MonoMasterCacheCopy();
TMasterSet ColourMasterCacheCopy();
// The unit's end: caches and settings are released.
void FinaliseFrameCalibration();

// ---------------------------------------------------------------------------
// Master frames

// A PNG or TIFF file as three colour planes on a 0..255 scale.
void LoadRasterPlanes(const std::string& fileName, TFitsRGBImage& image);
void LoadCalibrationFile(TPlanes& planes, const std::string& fileName, bool colour, const TFitsColorOptions& options,
                         double& exposure);
void LoadPreparedCalibrationFile(TPlanes& planes, const std::string& fileName, TCalibrationFrameKind kind, bool colour,
                                 const TFitsColorOptions& options, const TPlanes& subtract, bool normalise,
                                 double& exposure, TLevelArray& levels);
void CombineCalibrationFiles(TPlanes& planes, const TFrameCalibrationSettings& settings, TCalibrationFrameKind kind,
                             bool colour, const TFitsColorOptions& options, const TPlanes& subtract, bool normalise,
                             std::string& method, double& exposure, TLevelArray& levels);
// The bands of the per-pixel median of `files` files: the Single values of one
// band stay within `budgetBytes` (1.5 GiB by default).
void PlanMedianBands(int planes, int files, int width, int height, std::int64_t budgetBytes, int& bands,
                     int& rowsPerBand);
std::int64_t MedianBandBudget();
// 0 restores the default budget.
void SetMedianBandBudgetForTesting(std::int64_t bytes);

std::string MasterSignature(const TFrameCalibrationSettings& settings, bool colour, const TFitsColorOptions& options);
std::string FileListSignature(const TStringArray& files);
void BuildMasterSet(const TFrameCalibrationSettings& settings, bool colour, const TFitsColorOptions& options,
                    TMasterSet& set);
double MasterDarkScale(const TMasterSet& set, double imageExposure);
std::string DescribeCalibration(const TMasterSet& set, double k, double imageExposure);
std::string CalibrationWarnings(const TMasterSet& set, double imageExposure);

std::string PlaneSizeText(const TPlanes& planes);
bool SamePlaneSizes(const TPlanes& a, const TPlanes& b);
void SubtractPlanes(TPlanes& a, const TPlanes& b);

// Calibrates the planes with the active settings (under the lock); an empty
// description when nothing is chosen.
void ApplyFrameCalibration(std::string& description, TPlanes& planes, bool colour, const TFitsColorOptions& options,
                           double imageExposure);
// Grey and colour entry points of the image windows: nothing happens unless
// `apply` (the window's checkbox) and a chosen dark, flat or bias.
void CalibrateImage(std::string& description, TDoubleImage& image, double imageExposure, bool apply);
void CalibrateRGBImage(std::string& description, TFitsRGBImage& image, const TFitsColorOptions& options,
                       double imageExposure, bool apply);
// The text of the dialog's "Check frames": never raises.
void CalibrationSummary(std::string& text, const TFrameCalibrationSettings& settings);
