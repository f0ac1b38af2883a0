// Multi-plane task record, task file and the run of one task.
#include "analyses/DiffractionTask.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>

#include "analyses/MultiFrameSorStart.h"
#include "diffraction/DiffractionReconstruct.h"
#include "diffraction/DiffractionSolver.h"
#include "imaging/ConfigPaths.h"
#include "imaging/IniDocument.h"
#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"

namespace fs = std::filesystem;

namespace {

// Keeps a multi-plane task as a record, stores it in an INI file and runs it. LoadDiffractionTask
// checks the file and hands the parsed document to ReadDiffractionTask, which starts from the
// defaults and lays the options and planes of the file over them; SaveDiffractionTask writes the
// same keys. Image paths are stored relative to the task file's folder where they lie below it,
// and resolved against that folder on reading. RunDiffractionTask turns the record into
// measurement planes and a pupil, loads the images that were not handed in, and passes it on to
// Reconstruct.
constexpr int kTaskFormat = 1;
// No task holds more planes than this; a larger count is a damaged file, and
// reading it would build millions of planes.
constexpr int kMaxTaskPlanes = 1000;
// A task file is a few kilobytes; anything far larger is not one.
constexpr std::uintmax_t kMaxTaskFileBytes = std::uintmax_t{16} * 1024 * 1024;
// Written as a label; the reader judges a file by its Format number and does not look at this
// text.
constexpr const char* kTaskKind = "Skelvane multi-plane diffraction";
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---- Paths ---------------------------------------------------------------

std::string AbsolutePath(const std::string& name) {
  // With an error code std::filesystem reports a failure instead of throwing, and the name comes
  // back as it was. The normalising works on the text alone, so the file need not exist.
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(name), ec);
  if (ec) return name;
  return p.lexically_normal().string();
}

// The absolute folder of the task file with its trailing delimiter.
std::string TaskFolder(const std::string& taskFile) {
  return IncludeTrailingPathDelimiter(fs::path(AbsolutePath(taskFile)).parent_path().string());
}

// A drive part ("C:") or a network prefix ("\\server\share", "//server/share").
bool HasDrivePart(const std::string& s) {
  // isalpha is undefined for negative values other than EOF, which a plain char above 127 can
  // become, hence the cast.
  if (s.size() >= 2 && std::isalpha(static_cast<unsigned char>(s[0])) && s[1] == ':') return true;
  return s.size() >= 2 && (s[0] == '\\' || s[0] == '/') && (s[1] == '\\' || s[1] == '/');
}

// A path as written by Windows without a drive part is still relative to the
// task folder; its backslashes are folder delimiters here. A name that exists
// as written (a Linux file name may hold a backslash) keeps them.
std::string ResolveTaskPath(const std::string& folder, const std::string& value) {
  // An empty value must stay empty: joined to the folder it would turn into the folder's own path.
  // Names with a drive or a leading delimiter do not depend on the task folder.
  if (value.empty() || HasDrivePart(value) || value[0] == '\\' || value[0] == '/') return value;
  const std::string literal = folder + value;
  if (value.find('\\') == std::string::npos || FileExists(literal)) return AbsolutePath(literal);
  std::string converted = value;
  std::replace(converted.begin(), converted.end(), '\\', '/');
  return AbsolutePath(folder + converted);
}

// Relative to the task folder when the image lies in it or below. Letter case
// counts: on this platform a folder spelt differently is another folder.
std::string TaskRelativePath(const std::string& folder, const std::string& file) {
  // A name such as C:\a.fit counts as relative on this platform, so making it absolute would put
  // the current folder in front; it is kept as it is.
  if (file.empty() || HasDrivePart(file)) return file;
  std::string full = AbsolutePath(file);
  // The folder ends in a delimiter, so /data/run/ does not match /data/run2/a.fit, while
  // /data/run/img/a.fit is stored as img/a.fit.
  if (full.size() > folder.size() && full.compare(0, folder.size(), folder) == 0) return full.substr(folder.size());
  return full;
}

// ---- Values ----------------------------------------------------------------

bool ReadTaskBool(const TIniDocument& ini, const char* section, const char* key, bool def) {
  // A missing or blank key gives the default; otherwise the first character decides, and "true"
  // reads as false.
  const std::string v = ini.ReadString(section, key);
  if (v.empty()) return def;
  return v[0] == '1';
}

// The default covers a missing key and also a text that DotTextToFloat cannot read.
double ReadTaskFloat(const TIniDocument& ini, const char* section, const char* key, double def) {
  if (!ini.ValueExists(section, key)) return def;
  return DotTextToFloat(ini.ReadString(section, key), def);
}

void WriteTaskFloat(TIniDocument& ini, const char* section, const char* key, double value) {
  ini.WriteString(section, key, FloatToDotText(value));
}

void WriteTaskBool(TIniDocument& ini, const char* section, const char* key, bool value) {
  ini.WriteString(section, key, value ? "1" : "0");
}

// The modes are 0 off, 1 check and 2 scale; another number is written as "check", the same
// fallback the reader uses for an unknown word.
std::string DiscModeWord(int mode) {
  if (mode == 0) return "off";
  if (mode == 2) return "scale";
  return "check";
}

int DiscModeFromWord(const std::string& word) {
  const std::string w = LowerCase(word);
  if (w == "off") return 0;
  if (w == "scale") return 2;
  return 1;
}

struct TWordValue {
  const char* word;
  int value;
};

constexpr TWordValue kStartWords[] = {
    {"auto", static_cast<int>(TDiffractionInitialization::dinAuto)},
    {"given", static_cast<int>(TDiffractionInitialization::dinGiven)},
    {"sor", static_cast<int>(TDiffractionInitialization::dinSORPair)},
    {"multistart", static_cast<int>(TDiffractionInitialization::dinMultiStart)},
};

// A number outside the table is written as "uniform", the first row, whereas ReadOptions takes an
// unknown word as the background model.
constexpr TWordValue kVarianceWords[] = {
    {"uniform", static_cast<int>(TDiffractionVarianceModel::dvmUniform)},
    {"background", static_cast<int>(TDiffractionVarianceModel::dvmBackground)},
    {"gain", static_cast<int>(TDiffractionVarianceModel::dvmGainReadNoise)},
    {"given", static_cast<int>(TDiffractionVarianceModel::dvmGiven)},
    {"balanced", static_cast<int>(TDiffractionVarianceModel::dvmBalanced)},
};

template <std::size_t N>
std::string WordOf(const TWordValue (&table)[N], int value) {
  for (const TWordValue& w : table)
    if (w.value == value) return w.word;
  return table[0].word;
}

template <std::size_t N>
int ValueOf(const TWordValue (&table)[N], const std::string& word, int def) {
  for (const TWordValue& w : table)
    if (SameText(w.word, Trim(word))) return w.value;
  return def;
}

// The index of a word is the numeric value of TPlanePositionSource, which both conversions use by
// cast; the words must keep the order of the enumeration.
constexpr const char* kSourceWords[] = {"unknown", "explicit", "focuser", "legacy", "disc"};

// The Boolean options with their keys, in the order they are written among
// the other option keys (the table keeps writer and reader in step).
struct TBoolOption {
  const char* key;
  bool TDiffractionOptions::*field;
};

void WriteOptions(TIniDocument& ini, const TDiffractionTaskData& task) {
  const TDiffractionOptions& o = task.Options;
  const char* s = "Options";
  WriteTaskBool(ini, s, "VarianceAuto", task.VarianceAuto);
  ini.WriteInteger(s, "Order", o.Order);
  ini.WriteString(s, "Propagation", o.Propagation == 1 ? "fresnel" : "focal-scale");
  ini.WriteString(s, "Start", WordOf(kStartWords, static_cast<int>(o.Start)));
  ini.WriteString(s, "Variance", WordOf(kVarianceWords, static_cast<int>(o.Variance)));
  ini.WriteString(s, "Criterion", o.Criterion == 1 ? "poisson-gauss" : "least-squares");
  ini.WriteInteger(s, "MinPad", o.MinPad);
  ini.WriteInteger(s, "PixelSubsamples", o.PixelSubsamples);
  ini.WriteInteger(s, "PupilSamples", o.PupilSamples);
  ini.WriteInteger(s, "GridSize", o.GridSize);
  ini.WriteInteger(s, "PupilEdgeSubsamples", o.PupilEdgeSubsamples);
  ini.WriteInteger(s, "MaxIterations", o.MaxIterations);
  WriteTaskBool(ini, s, "FitShifts", o.FitShifts);
  WriteTaskBool(ini, s, "FitBackground", o.FitBackground);
  WriteTaskBool(ini, s, "UserWeights", o.UserWeights);
  WriteTaskBool(ini, s, "LeaveOneOut", o.LeaveOneOut);
  WriteTaskBool(ini, s, "EstimateGain", o.EstimateGain);
  WriteTaskBool(ini, s, "ExactDefocus", o.ExactDefocus);
  WriteTaskFloat(ini, s, "BandNm", o.BandNm);
  ini.WriteInteger(s, "BandSamples", o.BandSamples);
  WriteTaskBool(ini, s, "FitBlur", o.FitBlur);
  WriteTaskBool(ini, s, "FitPupilAmplitude", o.FitPupilAmplitude);
  ini.WriteInteger(s, "AmplitudeOrder", o.AmplitudeOrder);
  WriteTaskBool(ini, s, "FitComaSlope", o.FitComaSlope);
  WriteTaskBool(ini, s, "AmplitudeFromResiduals", o.AmplitudeFromResiduals);
  WriteTaskBool(ini, s, "WeightCheck", o.WeightCheck);
  WriteTaskBool(ini, s, "RemeasureWithFit", o.RemeasureWithFit);
  WriteTaskBool(ini, s, "MaskEdgeDefects", o.MaskEdgeDefects);
  ini.WriteString(s, "ObstructionOffsetFromDiscs", DiscModeWord(o.ObstructionOffsetFromDiscs));
  ini.WriteString(s, "PupilShapeFromDiscs", DiscModeWord(o.PupilShapeFromDiscs));
  ini.WriteString(s, "DiscScale", DiscModeWord(o.DiscScale));
  ini.WriteString(s, "ObstructionFromDiscs", DiscModeWord(o.ObstructionFromDiscs));
  ini.WriteInteger(s, "OutputRadiusPx", o.OutputRadiusPx);
  WriteTaskBool(ini, s, "RemoveTilt", o.RemoveTilt);
  WriteTaskBool(ini, s, "RemoveDefocus", o.RemoveDefocus);
  WriteTaskBool(ini, s, "RemoveComa", o.RemoveComa);
  WriteTaskBool(ini, s, "RemoveAstigmatism", o.RemoveAstigmatism);
  WriteTaskBool(ini, s, "RemoveSpherical", o.RemoveSpherical);
  WriteTaskBool(ini, s, "Autocollimation", o.Autocollimation);
  WriteTaskBool(ini, s, "FitPlanePositions", o.FitPlanePositions);
  ini.WriteString(s, "PositionMode", o.PositionMode == 1 ? "unknown-focus-offset" : "calibrated");
}

// ReadOptions walks this table, while WriteOptions has a line of its own for each key. A new
// Boolean option needs both, with the same spelling, or its value is lost between saving and
// loading.
constexpr TBoolOption kBoolOptions[] = {
    {"FitShifts", &TDiffractionOptions::FitShifts},
    {"FitBackground", &TDiffractionOptions::FitBackground},
    {"UserWeights", &TDiffractionOptions::UserWeights},
    {"LeaveOneOut", &TDiffractionOptions::LeaveOneOut},
    {"EstimateGain", &TDiffractionOptions::EstimateGain},
    {"ExactDefocus", &TDiffractionOptions::ExactDefocus},
    {"FitBlur", &TDiffractionOptions::FitBlur},
    {"FitPupilAmplitude", &TDiffractionOptions::FitPupilAmplitude},
    {"FitComaSlope", &TDiffractionOptions::FitComaSlope},
    {"AmplitudeFromResiduals", &TDiffractionOptions::AmplitudeFromResiduals},
    {"WeightCheck", &TDiffractionOptions::WeightCheck},
    {"RemeasureWithFit", &TDiffractionOptions::RemeasureWithFit},
    {"MaskEdgeDefects", &TDiffractionOptions::MaskEdgeDefects},
    {"RemoveTilt", &TDiffractionOptions::RemoveTilt},
    {"RemoveDefocus", &TDiffractionOptions::RemoveDefocus},
    {"RemoveComa", &TDiffractionOptions::RemoveComa},
    {"RemoveAstigmatism", &TDiffractionOptions::RemoveAstigmatism},
    {"RemoveSpherical", &TDiffractionOptions::RemoveSpherical},
    {"Autocollimation", &TDiffractionOptions::Autocollimation},
    {"FitPlanePositions", &TDiffractionOptions::FitPlanePositions},
};

struct TIntOption {
  const char* key;
  int TDiffractionOptions::*field;
};

constexpr TIntOption kIntOptions[] = {
    {"Order", &TDiffractionOptions::Order},
    {"MinPad", &TDiffractionOptions::MinPad},
    {"PixelSubsamples", &TDiffractionOptions::PixelSubsamples},
    {"PupilSamples", &TDiffractionOptions::PupilSamples},
    {"GridSize", &TDiffractionOptions::GridSize},
    {"PupilEdgeSubsamples", &TDiffractionOptions::PupilEdgeSubsamples},
    {"MaxIterations", &TDiffractionOptions::MaxIterations},
    {"BandSamples", &TDiffractionOptions::BandSamples},
    {"AmplitudeOrder", &TDiffractionOptions::AmplitudeOrder},
    {"OutputRadiusPx", &TDiffractionOptions::OutputRadiusPx},
};

// These are integers in the record but words in the file, so they cannot go through the table of
// plain integers.
constexpr TIntOption kDiscOptions[] = {
    {"ObstructionOffsetFromDiscs", &TDiffractionOptions::ObstructionOffsetFromDiscs},
    {"PupilShapeFromDiscs", &TDiffractionOptions::PupilShapeFromDiscs},
    {"DiscScale", &TDiffractionOptions::DiscScale},
    {"ObstructionFromDiscs", &TDiffractionOptions::ObstructionFromDiscs},
};

// Reads the options over the defaults already in the task.
void ReadOptions(const TIniDocument& ini, TDiffractionTaskData& task) {
  TDiffractionOptions& o = task.Options;
  const char* s = "Options";
  task.VarianceAuto = ReadTaskBool(ini, s, "VarianceAuto", task.VarianceAuto);
  // The field's current value is handed in as the default, so the task must hold its defaults
  // before this runs; ReadDiffractionTask sees to that.
  for (const TIntOption& k : kIntOptions) o.*k.field = ini.ReadInteger(s, k.key, o.*k.field);
  for (const TBoolOption& k : kBoolOptions) o.*k.field = ReadTaskBool(ini, s, k.key, o.*k.field);
  // The key is tested first because an empty word would become "check" in DiscModeFromWord and so
  // replace the default already in the field.
  for (const TIntOption& k : kDiscOptions)
    if (ini.ValueExists(s, k.key)) o.*k.field = DiscModeFromWord(ini.ReadString(s, k.key));
  // A file that names its propagation is obeyed (any word but "fresnel" is
  // the focal scale); one that does not keeps the default of a new task.
  if (ini.ValueExists(s, "Propagation")) o.Propagation = SameText(ini.ReadString(s, "Propagation"), "fresnel") ? 1 : 0;
  // From here on a missing key gives a fixed value and not the one already in the task: automatic
  // start, background variance, least squares, a band of 0 and calibrated positions.
  o.Start = static_cast<TDiffractionInitialization>(
      ValueOf(kStartWords, ini.ReadString(s, "Start"), static_cast<int>(TDiffractionInitialization::dinAuto)));
  o.Variance = static_cast<TDiffractionVarianceModel>(ValueOf(
      kVarianceWords, ini.ReadString(s, "Variance"), static_cast<int>(TDiffractionVarianceModel::dvmBackground)));
  o.Criterion = SameText(ini.ReadString(s, "Criterion"), "poisson-gauss") ? 1 : 0;
  o.BandNm = ReadTaskFloat(ini, s, "BandNm", 0.0);
  o.PositionMode = SameText(ini.ReadString(s, "PositionMode"), "unknown-focus-offset") ? 1 : 0;
}

void ReadPlane(const TIniDocument& ini, const std::string& section, const std::string& folder,
               TDiffractionTaskPlaneArray& planes) {
  const char* s = section.c_str();
  // The plane is appended first and then filled through a reference, which holds as long as
  // nothing more is added to the array.
  AddTaskPlane(planes, ResolveTaskPath(folder, ini.ReadString(s, "File")));
  TDiffractionTaskPlane& p = planes.back();
  p.Use = ReadTaskBool(ini, s, "Use", true);
  const std::string position = Trim(ini.ReadString(s, "PositionMm"));
  // A blank is how the writer marks an unknown position; the source key is then not read.
  if (!position.empty()) {
    p.PositionKnown = true;
    // Text that is no number leaves the position known but NaN, which keeps it apart from a blank
    // one.
    p.PositionMm = DotTextToFloat(position, kNaN);
    const std::string word = ini.ValueExists(s, "PositionSource") ? ini.ReadString(s, "PositionSource") : "explicit";
    p.PositionSource = PositionSourceFromKey(word);
    // A given position cannot keep an unknown source, so such an entry counts as explicit.
    if (p.PositionSource == TPlanePositionSource::ppsUnknown) p.PositionSource = TPlanePositionSource::ppsExplicit;
  }
  p.Weight = ReadTaskFloat(ini, s, "Weight", 1.0);
  // Negative values become 0. With 0.0 as the first argument std::max gives 0 for NaN too; swapped
  // arguments would pass NaN on.
  p.PositionSigmaMm = std::max(0.0, ReadTaskFloat(ini, s, "PositionSigmaMm", 0.0));
  p.WavelengthNm = std::max(0.0, ReadTaskFloat(ini, s, "WavelengthNm", 0.0));
}

// The one place a task meets the reconstruction. The automatic start of a
// task's joint fit is the SOR solution of its most symmetric INTRA/EXTRA pair,
// as for every other joint fit: without the solver handed in it fell to the
// nine low-order starts every time.
void ReconstructTask(TWavefrontResult& result, const TMeasurementPlaneArray& planes, const TPupilModel& pupil,
                     const TDiffractionOptions& options, TDiffractionDiagnostics& diagnostics) {
  // The options are copied so that the start solver can be added without changing the task; one
  // that the caller has set is kept.
  TDiffractionOptions o = options;
  if (!o.SorStart) o.SorStart = SolveSorStartPair;
  Reconstruct(result, planes, pupil, o, diagnostics);
}

}  // namespace

// Fifteen significant digits bring a decimal value of up to that length back unchanged and hide
// the binary remainder: 0.1 is written as 0.1.
std::string FloatToDotText(double value) { return FloatToStrG(value, 15, '.'); }

double DotTextToFloat(const std::string& text, double defaultValue) {
  std::size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= 32) ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= 32) --e;
  // The view points into text without copying and must not outlive it. With blanks around it 12.5
  // still reads as 12.5, while "12,5" gives the default.
  const std::string_view t(text.data() + b, e - b);
  // The task file's only decimal separator is '.'; the general reader would
  // take a comma as one too.
  if (t.empty() || t.find(',') != std::string_view::npos) return defaultValue;
  double v = 0.0;
  if (!TryParseFloat(t, v)) return defaultValue;
  return v;
}

TPlanePositionSource PositionSourceFromKey(const std::string& text) {
  for (std::size_t i = 0; i < std::size(kSourceWords); ++i)
    if (SameText(text, kSourceWords[i])) return static_cast<TPlanePositionSource>(i);
  // A word outside the table counts as explicit; "unknown" is in the table and has to be handled
  // by the caller, as ReadPlane does.
  return TPlanePositionSource::ppsExplicit;
}

std::string PositionSourceKey(TPlanePositionSource source) {
  // The cast to an unsigned type turns a negative value into a huge one, so a single comparison
  // guards both ends of the table.
  const auto i = static_cast<std::size_t>(source);
  return i < std::size(kSourceWords) ? kSourceWords[i] : kSourceWords[0];
}

void DefaultDiffractionTask(TDiffractionTaskData& task) {
  task = TDiffractionTaskData{};
  DefaultDiffractionOptions(task.Options);
}

void AddTaskPlane(TDiffractionTaskPlaneArray& planes, const std::string& fileName) {
  TDiffractionTaskPlane p;
  p.File = fileName;
  planes.push_back(p);
}

void SaveDiffractionTask(const TDiffractionTaskData& task, const std::string& fileName) {
  std::error_code ec;
  // symlink_status looks at the link and not at its target, so a dangling link is found too, and
  // remove takes away the link while its target stays.
  if (fs::exists(fs::symlink_status(fileName, ec))) {
    fs::remove(fileName, ec);
    if (ec) RaiseError("Cannot delete " + fileName + ": " + ec.message());
  }
  // Image paths are written against this folder, so a task moved together with the images below it
  // still finds them.
  const std::string folder = TaskFolder(fileName);
  TIniDocument ini;
  ini.WriteInteger("Task", "Format", kTaskFormat);
  ini.WriteString("Task", "Kind", kTaskKind);
  WriteTaskFloat(ini, "Instrument", "ApertureMm", task.ApertureMm);
  WriteTaskFloat(ini, "Instrument", "FocalLengthMm", task.FocalLengthMm);
  WriteTaskFloat(ini, "Instrument", "PixelSizeUm", task.PixelSizeUm);
  WriteTaskFloat(ini, "Instrument", "Binning", task.Binning);
  WriteTaskFloat(ini, "Instrument", "WavelengthNm", task.WavelengthNm);
  WriteTaskFloat(ini, "Instrument", "Obstruction", task.Obstruction);
  WriteTaskFloat(ini, "Measurement", "GainElectronsPerADU", task.GainElectronsPerADU);
  WriteTaskFloat(ini, "Measurement", "ReadNoiseElectrons", task.ReadNoiseElectrons);
  WriteTaskFloat(ini, "Measurement", "SaturationADU", task.SaturationADU);
  WriteOptions(ini, task);
  ini.WriteInteger("Planes", "Count", static_cast<long long>(task.Planes.size()));
  for (std::size_t i = 0; i < task.Planes.size(); ++i) {
    const TDiffractionTaskPlane& p = task.Planes[i];
    const std::string section = "Plane" + std::to_string(i + 1);
    const char* s = section.c_str();
    ini.WriteString(s, "File", TaskRelativePath(folder, p.File));
    WriteTaskBool(ini, s, "Use", p.Use);
    // An unknown position is written as a blank, because a 0 would read back as a plane at the
    // reference focus.
    ini.WriteString(s, "PositionMm", p.PositionKnown ? FloatToDotText(p.PositionMm) : std::string());
    ini.WriteString(s, "PositionSource", PositionSourceKey(p.PositionSource));
    WriteTaskFloat(ini, s, "Weight", p.Weight);
    WriteTaskFloat(ini, s, "PositionSigmaMm", p.PositionSigmaMm);
    WriteTaskFloat(ini, s, "WavelengthNm", p.WavelengthNm);
  }
  std::string error;
  if (!ini.SaveToFile(fileName, error)) RaiseError(error);
}

void LoadDiffractionTask(TDiffractionTaskData& task, const std::string& fileName) {
  if (!FileExists(fileName)) RaiseError("Task file not found: " + fileName);
  std::error_code ec;
  // On failure file_size returns the largest value and sets ec; testing ec lets that case go on to
  // LoadFromFile, whose error is raised if it fails too.
  if (fs::file_size(fileName, ec) > kMaxTaskFileBytes && !ec)
    RaiseError("The file " + fileName + " is too large for a multi-plane task file.");
  TIniDocument ini;
  std::string error;
  if (!ini.LoadFromFile(fileName, error)) RaiseError(error);
  ReadDiffractionTask(task, ini, fileName);
}

void ReadDiffractionTask(TDiffractionTaskData& task, const TIniDocument& ini, const std::string& fileName) {
  // Reading goes into a local task that replaces the caller's at the end, so a refused file leaves
  // the old task whole.
  TDiffractionTaskData t;
  DefaultDiffractionTask(t);
  // A missing Format reads as 0 and is refused like a foreign number, before other keys are
  // interpreted.
  const int format = ini.ReadInteger("Task", "Format", 0);
  if (format != kTaskFormat) RaiseError(Fmt("Unknown multi-plane task format %d in %s", format, fileName));
  const std::string folder = TaskFolder(fileName);
  // Missing instrument figures keep the values of a new task, while the obstruction and the
  // measurement figures below fall to 0.
  t.ApertureMm = ReadTaskFloat(ini, "Instrument", "ApertureMm", t.ApertureMm);
  t.FocalLengthMm = ReadTaskFloat(ini, "Instrument", "FocalLengthMm", t.FocalLengthMm);
  t.PixelSizeUm = ReadTaskFloat(ini, "Instrument", "PixelSizeUm", t.PixelSizeUm);
  t.Binning = ReadTaskFloat(ini, "Instrument", "Binning", t.Binning);
  t.WavelengthNm = ReadTaskFloat(ini, "Instrument", "WavelengthNm", t.WavelengthNm);
  t.Obstruction = ReadTaskFloat(ini, "Instrument", "Obstruction", 0.0);
  t.GainElectronsPerADU = ReadTaskFloat(ini, "Measurement", "GainElectronsPerADU", 0.0);
  t.ReadNoiseElectrons = ReadTaskFloat(ini, "Measurement", "ReadNoiseElectrons", 0.0);
  t.SaturationADU = ReadTaskFloat(ini, "Measurement", "SaturationADU", 0.0);
  ReadOptions(ini, t);
  // A negative count is taken as no planes; the upper limit is checked before the first one is
  // built, so 1001 is refused and 1000 is read.
  const int count = std::max(0, ini.ReadInteger("Planes", "Count", 0));
  if (count > kMaxTaskPlanes)
    RaiseError(
        Fmt("The multi-plane task %s lists %d planes; a task holds at most %d.", fileName, count, kMaxTaskPlanes));
  for (int k = 1; k <= count; ++k) ReadPlane(ini, "Plane" + std::to_string(k), folder, t.Planes);
  task = std::move(t);
}

void BuildMeasurementPlanes(const TDiffractionTaskData& task, const std::vector<TDoubleImage>& images,
                            const TPlaneImageLoader& loader, TMeasurementPlaneArray& planes, TPupilModel& pupil) {
  TMeasurementPlaneArray built;
  built.reserve(task.Planes.size());
  // A binning that is not finite or not above 0 counts as 1; it would otherwise spoil the pixel
  // pitch.
  const double binning = (std::isfinite(task.Binning) && task.Binning > 0) ? task.Binning : 1.0;
  for (std::size_t i = 0; i < task.Planes.size(); ++i) {
    const TDiffractionTaskPlane& tp = task.Planes[i];
    TMeasurementPlane plane;
    std::string name = ExtractFileName(tp.File);
    if (name.empty()) name = "plane " + std::to_string(i + 1);
    InitMeasurementPlane(plane, name);
    plane.FileName = tp.File;
    plane.Enabled = tp.Use;
    if (tp.PositionKnown) {
      const TPlanePositionSource source =
          tp.PositionSource == TPlanePositionSource::ppsUnknown ? TPlanePositionSource::ppsExplicit : tp.PositionSource;
      // The sigma goes in as 0 here and is set further down, where planes without a known position
      // receive theirs as well.
      SetPlanePosition(plane, tp.PositionMm, source, 0.0);
    }
    // The pitch is that of a binned pixel: 4 um at binning 2 gives 8 um.
    plane.PitchXUm = task.PixelSizeUm * binning;
    plane.PitchYUm = task.PixelSizeUm * binning;
    plane.Gain = task.GainElectronsPerADU;
    plane.ReadNoise = task.ReadNoiseElectrons;
    plane.Saturation = task.SaturationADU;
    plane.Weight = tp.Weight;
    plane.PositionSigmaMm = tp.PositionSigmaMm;
    plane.WavelengthNm = tp.WavelengthNm;
    // Disabled planes keep their slot but get no image, so a missing file of an unused plane does
    // not stop the run.
    if (plane.Enabled) {
      // images runs parallel to task.Planes by index; a short list or an empty image falls back to
      // the loader.
      if (i < images.size() && images[i].Height() > 0) {
        plane.Image = images[i];
      } else {
        if (!loader) RaiseError("No image loader for " + tp.File);
        std::string ignored;
        if (!loader(tp.File, plane.Image, ignored)) RaiseError("Cannot load " + tp.File);
      }
    }
    built.push_back(std::move(plane));
  }
  TPupilModel p;
  BuildCircularPupil(p, task.ApertureMm, task.Obstruction, task.FocalLengthMm, task.WavelengthNm, 16, 1);
  // Both outputs are handed over after the pupil is built, so an error on the way leaves the
  // caller's old pair together.
  planes = std::move(built);
  pupil = std::move(p);
}

void RunDiffractionTask(TWavefrontResult& result, const TDiffractionTaskData& task,
                        const std::vector<TDoubleImage>& images, const TPlaneImageLoader& loader,
                        TDiffractionDiagnostics& diagnostics) {
  // Cleared before the planes are built, so a failed load does not leave the figures of an earlier
  // run.
  diagnostics = TDiffractionDiagnostics{};
  TMeasurementPlaneArray planes;
  TPupilModel pupil;
  BuildMeasurementPlanes(task, images, loader, planes, pupil);
  diagnostics = TDiffractionDiagnostics{};
  ReconstructTask(result, planes, pupil, task.Options, diagnostics);
}
