// The multi-frame lines of a set file: frame lines (INTRA/EXTRA files with their
// DEFOCUS, PAIR, DISC and DISABLED attributes) and the Key=Value option lines,
// and the unattended run of a job built on them. Shared by the window and the
// batch job, so both read a set the same way.
#include <algorithm>
#include <cmath>
#include <exception>

#include "analyses/MultiFrameSetLines.h"
#include "analyses/MultiFrameUnit.h"
#include "imaging/FitsSimple.h"
#include "imaging/FrameCalibration.h"
#include "imaging/KelvoCalibration.h"
#include "imaging/KelvoErrors.h"
#include "imaging/StopRequest.h"
#include "imaging/TextFormat.h"
#include "roddier/RoddierCore.h"

namespace {

// Stays null until the program installs a reader; LoadMultiFrameImage then reports other picture
// formats as unsupported.
TMultiFramePictureReader gPictureReader = nullptr;

}  // namespace

void SetMultiFramePictureReader(TMultiFramePictureReader reader) { gPictureReader = reader; }

// Only the first blank separates, so the argument keeps its inner blanks: "intra my star.fits"
// gives INTRA and "my star.fits". A line without a blank, such as DISABLED, is all keyword.
void SplitFrameLine(const std::string& line, std::string& keyword, std::string& argument) {
  const std::size_t blank = line.find(' ');
  keyword = UpperCase(Trim(blank == std::string::npos ? line : line.substr(0, blank)));
  argument = blank == std::string::npos ? std::string() : Trim(line.substr(blank + 1));
}

// Unreadable numbers are parsed as 0, so a bad DEFOCUS or DISC leaves the frame's value alone,
// while a bad PAIR sets the id to 0. DEFOCUS fills two fields: -2.5 is kept with its sign for
// CheckDefocusSigns and as the distance 2.5.
void ApplyFrameAttributeLine(const std::string& keyword, const std::string& argument, TRoddierFrame& f) {
  if (keyword == "DEFOCUS") {
    const double v = ParseFloatDef(argument, 0);
    if (v != 0) {
      f.DefocusMm = v;
      f.DefocusAbsMm = std::fabs(v);
    }
  } else if (keyword == "PAIR") {
    f.PairId = std::max(0, ParseIntDef(argument, 0));
  } else if (keyword == "DISC") {
    const double v = ParseFloatDef(argument, 0);
    if (v > 0) f.DiscDiameterPx = v;
  } else if (keyword == "DISABLED") {
    f.Use = false;
  }
}

// Only the first equals sign separates, so the value may contain others. When the key is not
// found, value keeps what it held, so callers must look at the result first.
bool FindSetOption(const std::vector<std::string>& lines, const std::string& key, std::string& value) {
  for (const auto& line : lines) {
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (SameText(Trim(line.substr(0, eq)), key)) {
      value = Trim(line.substr(eq + 1));
      return true;
    }
  }
  return false;
}

// Works on local variables and fills the frame only after every check has passed, which is what
// leaves it untouched on failure. Standard exceptions from the readers and the calibration end up
// in errorText instead of reaching the caller.
bool LoadMultiFrameImage(const std::string& fileName, TRoddierFrame& frame, std::string& errorText, bool calibrate) {
  errorText.clear();
  try {
    TDoubleImage image;
    TFitsHeader header;
    // Stays 0 for PNG, TIFF and other pictures; only a FITS file supplies an exposure to the
    // calibration.
    double exposure = 0;
    if (IsFitsFile(fileName)) {
      LoadFitsMono(fileName, image, header);
      exposure = ReadFitsExposure(fileName);
    } else {
      std::string info;
      if (!LoadRasterImage(fileName, image, info)) {
        if (!gPictureReader) {
          errorText = "unsupported image format (FITS, PNG or TIFF expected)";
          return false;
        }
        gPictureReader(fileName, image);
      }
    }
    if (image.Empty()) {
      errorText = "the file holds no image";
      return false;
    }
    // Tested before the calibration, so that NaN or infinite pixels never enter its arithmetic.
    if (!AllPixelsFinite(image)) {
      errorText = "the image holds pixels that are not finite numbers";
      return false;
    }
    std::string note;
    CalibrateImage(note, image, exposure, calibrate);
    frame.FileName = fileName;
    frame.Header = header;
    frame.Image = std::move(image);
    frame.CalibrationNote = note;
    // bad_alloc is itself a std::exception, so its handler has to come first for the out-of-memory
    // sentence to be used.
    return true;
  } catch (const std::bad_alloc&) {
    errorText = OutOfMemorySentence();
  } catch (const std::exception& e) {
    errorText = e.what();
  }
  return false;
}

// Walks the lines in order, with each attribute line going to the frame loaded last. New frames
// are appended to those already in the array, and the final measurement covers them all.
void ImportMultiFrameLines(const std::vector<std::string>& lines, double defaultDiscPx, TRoddierFrameArray& frames,
                           std::vector<std::string>& log) {
  // Without this flag, the DEFOCUS or DISC lines below a file that failed to load would change the
  // previous frame.
  bool lastLoaded = false;
  for (const auto& line : lines) {
    std::string keyword, argument;
    SplitFrameLine(line, keyword, argument);
    if (keyword == "INTRA" || keyword == "EXTRA") {
      // Asked before each file, so a stop request ends a long import between two loads. The
      // exception leaves the frames loaded so far in the array, with the disc measurement not yet
      // run.
      ThrowIfCalculationStopped();
      TRoddierFrame frame;
      frame.Side = keyword == "INTRA" ? 0 : 1;
      InitRoddierFrame(frame);
      std::string error;
      lastLoaded = LoadMultiFrameImage(argument, frame, error);
      if (!lastLoaded) {
        log.push_back("LOAD ERROR " + argument + ": " + error);
        continue;
      }
      // Set before the attribute lines are read, so a DISC line of the frame's own still replaces
      // the default.
      if (defaultDiscPx > 0) frame.DiscDiameterPx = defaultDiscPx;
      AppendRoddierFrame(frames, frame);
      continue;
    }
    if (!lastLoaded || frames.empty()) continue;
    ApplyFrameAttributeLine(keyword, argument, frames.back());
  }
  // Has to wait for the whole list, because a frame's DISC line comes after the line that loads
  // it.
  MeasureFrameDiscs(frames, 0);
}

void ReadMultiFrameSetOptions(const std::vector<std::string>& lines, TMultiFrameOptions& o) {
  if (lines.empty()) return;
  std::string v;
  // Any value other than "1" switches the option off, "true" and "yes" included.
  auto boolean = [&](const char* key, bool& field) {
    if (FindSetOption(lines, key, v)) field = v == "1";
  };
  // Values out of range are moved to the nearest end, not refused: a MinCorrelation of 3 becomes
  // 1.
  auto number = [&](const char* key, double& field, double lo, double hi) {
    double x = 0;
    if (FindSetOption(lines, key, v) && TryParseFloat(v, x)) field = std::clamp(x, lo, hi);
  };
  auto integer = [&](const char* key, int current, int lo, int hi) {
    long long x = 0;
    if (FindSetOption(lines, key, v) && TryParseInt(v, x)) return static_cast<int>(std::clamp<long long>(x, lo, hi));
    return current;
  };
  // Any name other than DM selects the SOR model.
  if (FindSetOption(lines, "Model", v)) o.Model = SameText(v, "DM") ? mfmDiffraction : mfmSOR;
  boolean("UseRegistration", o.UseRegistration);
  boolean("RotateExtra180", o.RotateExtra180);
  boolean("UseMedian", o.UseMedian);
  // The lower end of 0.1 keeps the limit above 0, the value at which RejectRmsOutliers would skip
  // its test.
  number("RobustSigma", o.RobustSigmaLimit, 0.1, 1e300);
  number("MinCorrelation", o.MinCorrelation, -1, 1);
  o.PairingMode = static_cast<TPairingMode>(integer("Pairing", o.PairingMode, 0, 2));
  number("PairToleranceMm", o.PairingToleranceMm, 0, 1e300);
  o.RegistrationMethod =
      static_cast<TRegistrationMethod>(integer("Registration", static_cast<int>(o.RegistrationMethod), 0, 2));
  boolean("AutoModel", o.AutoModelByAsymmetry);
  // Starts from the current threshold so that a missing key leaves it in place; a value of 30 in
  // the file becomes 0.3.
  double pct = o.AsymmetryThreshold * 100;
  number("AsymmetryThresholdPct", pct, 0, 1e300);
  o.AsymmetryThreshold = pct / 100;
  boolean("RejectInconsistent", o.RejectInconsistentPairs);
  if (FindSetOption(lines, "ResidualWeights", v)) o.CombineWeighting = v == "1" ? cwResidual : cwEqual;
  if (FindSetOption(lines, "AllGroups", v)) o.GroupCombination = v == "1" ? gcAllGroups : gcConsistentGroupsOnly;
}

// The key names must match those in ReadMultiFrameSetOptions, or a saved option is silently
// ignored on reading. Options without a key here, such as ZernikeOrder and RemoveTilt, are not
// stored and keep the reader's current values.
void WriteMultiFrameSetOptions(const TMultiFrameOptions& o, std::vector<std::string>& lines) {
  lines.clear();
  auto b = [](bool x) { return std::string(x ? "1" : "0"); };
  lines.push_back(std::string("Model=") + (o.Model == mfmDiffraction ? "DM" : "SOR"));
  lines.push_back("UseRegistration=" + b(o.UseRegistration));
  lines.push_back("RotateExtra180=" + b(o.RotateExtra180));
  lines.push_back("UseMedian=" + b(o.UseMedian));
  lines.push_back("RobustSigma=" + FloatToStrC(o.RobustSigmaLimit));
  lines.push_back("MinCorrelation=" + FloatToStrC(o.MinCorrelation));
  lines.push_back("Pairing=" + std::to_string(static_cast<int>(o.PairingMode)));
  lines.push_back("PairToleranceMm=" + FloatToStrC(o.PairingToleranceMm));
  lines.push_back("Registration=" + std::to_string(static_cast<int>(o.RegistrationMethod)));
  lines.push_back("AutoModel=" + b(o.AutoModelByAsymmetry));
  lines.push_back("AsymmetryThresholdPct=" + FloatToStrC(100 * o.AsymmetryThreshold));
  lines.push_back("RejectInconsistent=" + b(o.RejectInconsistentPairs));
  lines.push_back("ResidualWeights=" + b(o.CombineWeighting == cwResidual));
  lines.push_back("AllGroups=" + b(o.GroupCombination == gcAllGroups));
}

std::string BatchLoadErrorsText(const std::vector<std::string>& log) {
  std::string text;
  for (const auto& line : log) {
    if (line.rfind("LOAD ERROR", 0) != 0) continue;
    if (!text.empty()) text += " | ";
    // Cuts off the 10 characters of "LOAD ERROR" and keeps the blank after them, which then
    // separates the new prefix from the file name.
    text += "image not loaded:" + line.substr(10);
  }
  return text;
}
