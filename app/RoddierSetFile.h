// Set files (.roddierset): one measurement task of the program as INI text.
//
// Sections, in the order a set is written: Set, Instrument, Registration,
// Calibration, Solver, Display, then by method the image list (Images and the
// sections Image1, Image2, ...) with MultiFrame, FullFrame or the multi-plane
// sections, then whatever an older version of the file held that the program
// does not use (RoddierSetMerge).
//
// Numbers are written with at most 15 significant digits and '.'; readers take
// ',' or '.'. Image paths are written relative to the set's folder when the
// image lies in it or below it, else as full paths, and read against the set's
// folder. A set written on Windows is read sensibly: "C:\..." and "\\server\..."
// count as absolute, and relative paths with backslashes are read with '/'.
#pragma once

#include <array>
#include <string>
#include <vector>

class TIniDocument;

enum class TRoddierSetMethod { smPair = 0, smMultiFrame = 1, smFullFrame = 2, smMultiPlane = 3 };

// The method's text in the file: "pair", "multiframe", "fullframe", "multiplane".
std::string SetMethodText(TRoddierSetMethod method);

// The calibration frame files of a set, one list per kind in the order dark,
// flat, flat dark, bias (key prefixes Dark, Flat, FlatDark, Bias).
struct TRoddierSetCalibFiles {
  std::array<std::vector<std::string>, 4> Files;
};
extern const std::array<const char*, 4> kSetCalibrationPrefixes;

// The main window's values that travel in a set. Text fields hold the text of
// the window's edit fields; a number field is written in number form when its
// text reads as a number, else as its trimmed text. Reading puts the trimmed
// value of every key the set holds into its field and leaves the others as they
// are, so callers fill the record from their controls first.
struct TRoddierSetInstrument {
  std::string ApertureMm, FocalLengthMm, PixelSizeUm, WavelengthNm, ObstructionPct;
  bool Autocollimation = false;
  std::string Binning;
  std::string DefocusMm;
  // The text the program itself wrote into the defocus field ("" = none): while
  // the field still shows it, the set stores 0 (derive again).
  std::string AutoDefocusText;
  int DefocusSign = 1;  // 1 or -1
  std::string DiscDiameterPx;
  std::string AutoDiscText;  // likewise for the disc diameter
  bool CompensateStar = false;
  std::string ArtificialStarDistanceM;
};

struct TRoddierSetRegistration {
  bool Enabled = false;
  int Method = 0;            // 0 disc centroid, 1 disc edge fit, 2 gradient correlation
  std::string MaxShiftPx;    // text
  std::string SubPixelStep;  // number
  bool RotateExtra180 = false;
  bool PhotometricCalibration = false;
};

struct TRoddierSetSolver {
  int Mode = 0;                                       // 0 SOR, 1 DM
  int SorEdge = 2;                                    // 0 Legacy, 1 Advanced, 2 Robust
  int GpuPrecision = 0;                               // 0 FP32, 1 FP64
  std::string SORIterations, ZernikeOrder, DMPasses;  // texts
  std::string InitialStepNm, MinStepNm;               // numbers
  std::string GridSize;                               // text, 0 = automatic
  int GridProfile = 0;                                // 0 Precise, 1 Fast
  int Optimizer = 0;                                  // 0 Fixed, 1 Adaptive
  int Kernel = 0;                                     // 0 DM pair, 1 multi-plane fit
  int DMGeometry = 0;                                 // 0 exact plane distances, 1 paraxial
};

struct TRoddierSetDisplay {
  bool KeepTilt = false, KeepDefocus = false, KeepComa = true, KeepAstigmatism = true, KeepSpherical = true;
  int MapKind = 0;  // 0..3, the order of the map-kind list
};

struct TRoddierSetSettings {
  TRoddierSetInstrument Instrument;
  TRoddierSetRegistration Registration;
  TRoddierSetSolver Solver;
  TRoddierSetDisplay Display;
};

// Item counts of the window's lists, for reading indices.
constexpr int kSetRegistrationMethodCount = 3;
constexpr int kSetSolverModeCount = 2;
constexpr int kSetSorEdgeCount = 3;
constexpr int kSetGpuPrecisionCount = 2;
constexpr int kSetGridProfileCount = 2;
constexpr int kSetOptimizerCount = 2;
constexpr int kSetKernelCount = 2;
constexpr int kSetDmGeometryCount = 2;
constexpr int kSetMapKindCount = 4;

// Number form: general notation, at most 15 significant digits, '.'.
std::string FormatSetFloat(double x);
// Trimmed, ',' read as '.'; false when it is not a (finite) number.
bool TryParseSetFloat(const std::string& s, double& x);
// The value of a number key written from an edit field's text.
std::string SetNumberText(const std::string& fieldText);
// A flag: first character '1' is true, any other non-empty value false, an empty
// value or a missing key gives def.
bool ReadSetFlag(const TIniDocument& ini, const std::string& section, const std::string& key, bool def);

// Paths. "/..." is absolute, and so are the Windows forms "X:..." and a leading
// pair of delimiters ("\\server\share", "//server/share").
bool IsAbsoluteSetPath(const std::string& s);
// Path against BaseDir when it is relative; unchanged when empty or absolute or
// when BaseDir is empty. A relative path written on Windows (with '\') is read
// with '/' unless a file of that very name exists.
std::string ResolveSetPath(const std::string& baseDir, const std::string& path);
// Path relative to BaseDir when its full path lies in BaseDir or below (letter
// case counts), else unchanged.
std::string MakeSetRelativePath(const std::string& baseDir, const std::string& path);

bool ReadSetMethod(const TIniDocument& ini, TRoddierSetMethod& method);

// Section Set: Format, Version, Program, Method.
void WriteSetHeader(TIniDocument& ini, TRoddierSetMethod method, const std::string& versionText);
// Sections Instrument, Registration, Calibration, Solver, Display, in this order;
// the keys of all but Calibration are those of SetFields (RoddierSetFields.h).
void WriteSetSettings(TIniDocument& ini, const std::string& baseDir, const TRoddierSetSettings& settings,
                      const TRoddierSetCalibFiles& calibration);
// Applies the keys of Instrument, Registration, Solver and Display that the set
// holds to Settings (see TRoddierSetSettings); list indices out of range leave
// the field unchanged, except Mode, SorEdge and GpuPrecision, which are clamped.
void ReadSetSettings(const TIniDocument& ini, TRoddierSetSettings& settings);

bool ReadPairImages(const TIniDocument& ini, const std::string& baseDir, std::string& intraFile, std::string& extraFile,
                    std::string& errorText);
void WritePairImages(TIniDocument& ini, const std::string& baseDir, const std::string& intraFile,
                     const std::string& extraFile);
// The image sections as multi-frame frame lines ("INTRA <path>", "DEFOCUS <mm>",
// "PAIR <n>", "DISC <px>", "DISABLED").
bool ReadImageList(const TIniDocument& ini, const std::string& baseDir, std::vector<std::string>& lines,
                   std::string& errorText);
// Rewrites the image sections; Extras[i] ("Key=Value;Key=Value") adds keys to image i.
void WriteSetImages(TIniDocument& ini, const std::string& baseDir, const std::vector<std::string>& files,
                    const std::vector<std::string>& extras);
void CopyIniSection(const TIniDocument& source, const std::string& sourceSection, TIniDocument& target,
                    const std::string& targetSection);
// Builds a multi-plane task from a multi-plane set into Task, and writes it
// to TaskFile as an output (a copy for the user and the multi-plane window;
// the job runs the task as built here, never as read back from that file).
bool BuildMultiPlaneTask(const TIniDocument& ini, const std::string& baseDir, TIniDocument& task,
                         std::string& errorText);
bool ExportMultiPlaneTask(const TIniDocument& ini, const std::string& baseDir, const std::string& taskFile,
                          std::string& errorText, TIniDocument* task = nullptr);
// Puts a multi-plane task file into a set.
void ImportMultiPlaneTask(const std::string& taskFile, TIniDocument& ini, const std::string& baseDir);
void WriteSetCalibration(TIniDocument& ini, const std::string& baseDir, const TRoddierSetCalibFiles& files);
bool ReadSetCalibration(const TIniDocument& ini, const std::string& baseDir, TRoddierSetCalibFiles& files);

// The numbers n of the sections "<prefix>n" the document holds with 1 <= n <=
// count, ascending (so that an absurd count costs nothing).
std::vector<int> NumberedSections(const TIniDocument& ini, const std::string& prefix, long long count);

// Reads a set file; "set not found: <file>" when it is missing (a folder is not
// a file), a sentence when it cannot be read or is implausibly large.
bool LoadSetDocument(const std::string& fileName, TIniDocument& ini, std::string& errorText);
// Writes a set file in one step: what an existing file of that name holds that
// the program does not write is carried over first (MergeUnknownSetKeys with the
// program's lists). A failure leaves the existing file untouched.
bool SaveSetDocument(const std::string& fileName, TIniDocument& ini, std::string& errorText);
