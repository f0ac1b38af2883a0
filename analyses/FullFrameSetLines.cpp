// The FullFrame lines of a set file and the unattended run of a full-frame
// set. The window and the batch job read the same lines the same way.
#include "analyses/FullFrameSetLines.h"

#include <QImage>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <exception>

#include "analyses/AnalysisImageChecks.h"
#include "analyses/MultiFrameSetLines.h"
#include "imaging/FitsSimple.h"
#include "imaging/FrameCalibration.h"
#include "imaging/IniDocument.h"
#include "imaging/KelvoCalibration.h"
#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"
#include "roddier/MeasurementReliability.h"
#include "roddier/RoddierCore.h"

namespace {

// Carries a full-frame set from its text lines to a finished protocol. The settings stay as text
// until ApplyFullFrameSetSettings turns them into numbers within limits. RunFullFrameBatch loads
// both frames, detects and pairs the discs, preselects stars and has them solved, collecting
// errors and warnings in one result record. BuildFullFrameProtocol then formats that record
// without changing it.
void AddNote(std::string& list, const std::string& note) { list += (list.empty() ? "" : "; ") + note; }

// Reading and writing address these keys by position, so a new key belongs at the end or both
// functions must change with it.
const char* const kKeys[] = {"ThresholdSigma", "MaxStars", "MatchTolerancePx", "Separation", "Preselect", "Model"};

// An item index as a whole number within 0..count-1; false otherwise.
bool ItemIndex(const std::string& text, int count, int& index) {
  // On failure index is left alone, so a bad line in a set keeps the value the setting had before.
  long long v = 0;
  if (!TryParseInt(text, v) || v < 0 || v >= count) return false;
  index = static_cast<int>(v);
  return true;
}

// The lower limit applies to readable numbers and the fallback alike: with fallback 5 and lowest
// 2, the text 1 gives 2 and unreadable text gives 5.
double NumberOr(const std::string& text, double fallback, double lowest) {
  double v = 0;
  if (!TryParseFloat(text, v)) v = fallback;
  return std::max(v, lowest);
}

// Overwrites the first line with this key in place, which keeps the order of the set, and appends
// a line when there is none. Lines without an equals sign are passed over.
void SetLine(std::vector<std::string>& lines, const std::string& key, const std::string& value) {
  for (std::string& line : lines) {
    const std::size_t eq = line.find('=');
    if (eq != std::string::npos && SameText(Trim(line.substr(0, eq)), key)) {
      line = key + "=" + value;
      return;
    }
  }
  lines.push_back(key + "=" + value);
}

// Accepts both kinds of slash, so a path written on Windows is also cut correctly elsewhere.
std::string BaseName(const std::string& path) {
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A mode that was not fitted counts as 0.
double ModeValue(const TWavefrontResult& r, int n, int m) {
  for (const auto& z : r.Coefficients)
    if (z.N == n && z.M == m) return z.ValueNm;
  return 0;
}

}  // namespace

// A missing key leaves its field as it was, so the caller can fill in defaults beforehand. The
// four texts are taken over unchecked, while the two item indices are accepted just within their
// range.
void ReadFullFrameSetSettings(const std::vector<std::string>& lines, TFullFrameSetSettings& s) {
  std::string v;
  if (FindSetOption(lines, kKeys[0], v)) s.ThresholdSigma = v;
  if (FindSetOption(lines, kKeys[1], v)) s.MaxStars = v;
  if (FindSetOption(lines, kKeys[2], v)) s.MatchTolerancePx = v;
  if (FindSetOption(lines, kKeys[3], v)) s.Separation = v;
  if (FindSetOption(lines, kKeys[4], v)) ItemIndex(v, kPreselectDirectionCount, s.Preselect);
  if (FindSetOption(lines, kKeys[5], v)) ItemIndex(v, kFullFrameModelCount, s.Model);
}

// Changes or adds its own six lines and leaves the others as they are.
void WriteFullFrameSetSettings(const TFullFrameSetSettings& s, std::vector<std::string>& lines) {
  SetLine(lines, kKeys[0], Trim(s.ThresholdSigma));
  SetLine(lines, kKeys[1], Trim(s.MaxStars));
  SetLine(lines, kKeys[2], Trim(s.MatchTolerancePx));
  SetLine(lines, kKeys[3], Trim(s.Separation));
  SetLine(lines, kKeys[4], std::to_string(s.Preselect));
  SetLine(lines, kKeys[5], std::to_string(s.Model));
}

void ApplyFullFrameSetSettings(const TFullFrameSetSettings& s, TFullFrameDetectionOptions& o) {
  o.ThresholdSigma = NumberOr(s.ThresholdSigma, 5, 2);
  long long n = 0;
  // Out-of-range numbers are clamped and not replaced: 0 becomes 1, while text that is no number
  // becomes 20.
  o.MaxStars = TryParseInt(s.MaxStars, n) ? static_cast<int>(std::clamp<long long>(n, 1, 2147483647LL)) : 20;
  o.MatchTolerancePx = NumberOr(s.MatchTolerancePx, 35, 2);
  o.Separation = NumberOr(s.Separation, 1.35, 1);
}

void FullFrameOptionsFromMultiFrame(const TMultiFrameOptions& m, TFullFrameOptions& o) {
  // Must come first, since it overwrites the whole record; fields not set below keep their
  // defaults.
  DefaultFullFrameOptions(o);
  o.Model = m.Model == mfmDiffraction ? 1 : 0;
  o.Advanced = m.Advanced;
  SetPairSolveOptions(o, PairSolveOptionsOf(m));
  // Half the multi-frame limit in whole pixels, but at least 3: 12 gives 6, and 5 gives 3.
  o.MaxShiftPx = std::max(3, m.MaxShiftPx / 2);
  o.SubPixelStep = m.SubPixelStep;
  o.RotateExtra180 = m.RotateExtra180;
}

// Returns 0 when the set has no usable disc diameter, that is when the entry is missing,
// unreadable, not finite or not positive.
double FullFrameSetDiscPx(const std::string& setText) {
  TIniDocument ini;
  ini.LoadFromString(setText);
  if (!ini.ValueExists("Instrument", "DiscDiameterPx")) return 0;
  double disc = 0;
  if (!TryParseFloat(Trim(ini.ReadString("Instrument", "DiscDiameterPx")), disc) || !std::isfinite(disc) || !(disc > 0))
    return 0;
  return disc;
}

// Reads FITS through its own loader, then tries the raster loader and finally Qt's picture
// formats. The outputs are cleared first and the image is handed over last, so after an exception
// the caller holds an empty image and not the previous one. The header is filled for FITS files
// alone.
void LoadFullFrameImage(const std::string& fileName, bool calibrate, TDoubleImage& image, std::string& note,
                        TFitsHeader* headerOut, std::string* clipped) {
  image = TDoubleImage();
  note.clear();
  if (headerOut) *headerOut = TFitsHeader();
  if (clipped) clipped->clear();
  TDoubleImage loaded;
  double exposure = 0;
  if (IsFitsFile(fileName)) {
    TFitsHeader header;
    bool ok = false;
    try {
      ok = LoadFitsMono(fileName, loaded, header);
    } catch (const std::bad_alloc&) {
      // Running out of memory says nothing about the file. Without this handler the next one would
      // catch it and report a FITS fault.
      throw;
    } catch (const std::exception& e) {
      // The reader's sentence names the fault (an unreadable BSCALE, a short file).
      throw EKelvoError("FITS load failed: " + ErrorMessageOf(e));
    }
    if (!ok || loaded.Empty()) throw EKelvoError("FITS load failed.");
    exposure = ReadFitsExposure(fileName);
    if (headerOut) *headerOut = header;
  } else {
    std::string info;
    if (!LoadRasterImage(fileName, loaded, info)) {
      // BMP, JPEG and the other picture formats: one grey value per pixel.
      QImage picture;
      if (!picture.load(QString::fromStdString(fileName)))
        throw EKelvoError("Cannot read the image " + BaseName(fileName) + " (unknown or damaged picture format).");
      const QImage rgb = picture.convertToFormat(QImage::Format_RGB888);
      loaded = TDoubleImage(rgb.width(), rgb.height(), 0.0);
      for (int y = 0; y < rgb.height(); ++y) {
        // Each row is fetched on its own because Qt pads rows to a multiple of four bytes;
        // stepping through the picture as one block would drift.
        const uchar* row = rgb.constScanLine(y);
        for (int x = 0; x < rgb.width(); ++x) {
          const uchar* px = row + 3 * static_cast<std::ptrdiff_t>(x);
          // The weights add up to 1, so grey stays within 0..255: the colour 100, 200, 50 gives
          // 21.26 + 143.04 + 3.61 = 167.91.
          loaded[y][x] = 0.2126 * px[0] + 0.7152 * px[1] + 0.0722 * px[2];
        }
      }
    }
  }
  if (loaded.Empty()) throw EKelvoError("The file " + BaseName(fileName) + " holds no image.");
  const std::string unusable = UnusableImageReason(loaded);
  if (!unusable.empty()) throw EKelvoError("The image " + BaseName(fileName) + " " + unusable + ".");
  // Taken from the pixel values as loaded, before the calibration step gets the image.
  if (clipped) *clipped = ClippedImageNote(loaded);
  CalibrateImage(note, loaded, exposure, calibrate);
  image = std::move(loaded);
}

// Reports failures through BatchError in the result instead of leaving the caller to catch them.
// Whatever was reached before a failure, such as file names, sizes or matched stars, stays in the
// result, so ResultsValid has to be checked before the statistics are used.
void RunFullFrameBatch(const std::string& intraFile, const std::string& extraFile,
                       const std::vector<std::string>& lines, const TInstrumentParams& instrument, double obstruction,
                       int defocusSign, bool calibrate, const TFullFrameOptions& options, TFullFrameBatchResult& r,
                       const TFullFrameProgress& progress) {
  r = TFullFrameBatchResult();
  // The model of the options is just the starting value; a valid Model line in the set replaces
  // it. Any value other than 1 counts as 0.
  r.Settings.Model = options.Model == 1 ? 1 : 0;
  ReadFullFrameSetSettings(lines, r.Settings);
  auto note = [&](const std::string& message) {
    // The first message wins, as it is closest to the cause. The closing "no result" therefore
    // shows up just when nothing else was reported.
    if (r.BatchError.empty()) r.BatchError = message;
  };
  TDoubleImage intra, extra;
  try {
    std::string calibrationNote;
    TFitsHeader header;
    std::string clipped;
    // Reads header and clipped by reference, and both loads write to the same two variables. It
    // must run after each load and before the next, or the INTRA warnings would describe the EXTRA
    // frame.
    auto checked = [&](const char* side, const std::string& file) {
      const std::string name = std::string(side) + " frame " + BaseName(file);
      const std::string fits = FitsHeaderWarnings(header, instrument.PixelSizeUm, instrument.Binning);
      if (!fits.empty()) AddNote(r.InputWarnings, name + ": " + fits);
      if (!clipped.empty()) AddNote(r.InputWarnings, name + " " + clipped);
    };
    LoadFullFrameImage(intraFile, calibrate, intra, calibrationNote, &header, &clipped);
    // Set after the load, so a file that could not be read is not listed as loaded.
    r.IntraFileName = intraFile;
    checked("INTRA", intraFile);
    LoadFullFrameImage(extraFile, calibrate, extra, calibrationNote, &header, &clipped);
    r.ExtraFileName = extraFile;
    checked("EXTRA", extraFile);
    // Recorded for the caller; the run goes on regardless.
    r.UnusableInput = IdenticalPairWarning(intra, extra);
    r.IntraWidth = intra.Width();
    r.IntraHeight = intra.Height();
    r.ExtraWidth = extra.Width();
    r.ExtraHeight = extra.Height();
    if (intra.Empty() || extra.Empty()) {
      note("FullFrame: Load both images first.");
    } else {
      // One set of detection options serves both frames, so their discs are judged by the same
      // limits.
      TFullFrameDetectionOptions d;
      DefaultDetectionOptions(d);
      ApplyFullFrameSetSettings(r.Settings, d);
      TFullFrameDetectionArray intraDiscs, extraDiscs;
      DetectStarDiscs(intra, d, intraDiscs);
      DetectStarDiscs(extra, d, extraDiscs);
      // Field positions are measured on the INTRA frame, hence its size is the one passed.
      MatchFieldStars(intraDiscs, extraDiscs, intra.Width(), intra.Height(), d, r.Stars, r.ShiftX, r.ShiftY);
      PreselectFieldStars(r.Stars, intra.Width(), intra.Height(), extra.Width(), extra.Height(), r.Settings.MaxStars,
                          r.Settings.Preselect);
      int selected = 0;
      for (const TFullFrameStar& s : r.Stars) selected += s.Selected ? 1 : 0;
      if (selected == 0)
        note(Fmt("FullFrame: no star selected for the analysis (%d candidates)", static_cast<int>(r.Stars.size())));
      // An empty selection has already left a message, and this test then skips the solving.
      if (r.BatchError.empty()) {
        TFullFrameOptions o = options;
        // Works on a copy because the caller's options are constant and the set may have chosen
        // another model.
        o.Model = r.Settings.Model;
        try {
          AnalyzeSelectedStars(intra, extra, r.Stars, instrument, obstruction, defocusSign, o, r.FieldResult,
                               r.FieldGeometry, r.Statistics, progress);
          // Reached just when the analysis returns normally; after an exception the flag stays
          // false.
          r.ResultsValid = true;
        } catch (const ECalculationStopped&) {
          throw;
        } catch (const std::exception& e) {
          note("FullFrame analysis: " + ErrorMessageOf(e));
        }
      }
    }
  } catch (const std::exception& e) {
    note("FullFrame: " + ErrorMessageOf(e));
  }
  if (!r.ResultsValid) note("FullFrame: no result");
}

// Expects a finished result record and replaces whatever the list held. Rows of the tables are
// fixed in width, so a change to a format needs the same change in the heading above it.
void BuildFullFrameProtocol(const TFullFrameBatchResult& r, std::vector<std::string>& l) {
  l.clear();
  const TFullFrameStatistics& st = r.Statistics;
  l.push_back("FULL-FRAME ANALYSIS");
  l.push_back("INTRA image: " + r.IntraFileName + Fmt(" (%d x %d px)", r.IntraWidth, r.IntraHeight));
  l.push_back("EXTRA image: " + r.ExtraFileName + Fmt(" (%d x %d px)", r.ExtraWidth, r.ExtraHeight));
  l.push_back(Fmt("Common shift INTRA -> EXTRA [px]: %.2f, %.2f", r.ShiftX, r.ShiftY));
  l.push_back("Preselection: " + PreselectDirectionName(r.Settings.Preselect) + ", at most " +
              Trim(r.Settings.MaxStars) + " stars; model " + (r.Settings.Model == 1 ? "DM" : "SOR"));
  l.push_back(Fmt("Stars matched: %d, selected: %d, solved: %d, failed: %d", st.StarCount, st.SelectedCount,
                  st.SolvedCount, st.FailedCount));
  l.push_back("");
  l.push_back("FIELD STATISTICS (solved stars)");
  l.push_back(Fmt("Mean star RMS [nm]: %.3f", st.MeanRmsNm));
  l.push_back(Fmt("Star RMS spread [nm] (sample SD): %.3f", st.RmsSpreadNm));
  l.push_back(Fmt("Mean star PV [nm]: %.3f", st.MeanPvNm));
  l.push_back(Fmt("Mean star Strehl: %.4f", st.MeanStrehl));
  l.push_back(Fmt("Star Strehl spread (sample SD): %.4f", st.StrehlSpread));
  l.push_back(Fmt("Field map RMS [nm]: %.3f, PV [nm]: %.3f", r.FieldResult.FilteredRmsNm, r.FieldResult.FilteredPvNm));
  l.push_back("");
  l.push_back("STAR TABLE");
  l.push_back(
      "  #   INTRA x   INTRA y  field x  field y  field r  RMS nm   PV nm  Strehl  MTF10  MTF20  MTF40  coma nm  "
      "astig nm  status");
  // The number printed is the position among all matched stars plus 1, so unselected stars leave
  // gaps: with the first and third selected the rows read 1 and 3. The coma and astigmatism table
  // numbers its rows the same way, so they can be matched up.
  for (std::size_t i = 0; i < r.Stars.size(); ++i) {
    const TFullFrameStar& s = r.Stars[i];
    if (!s.Selected) continue;
    const bool solved = s.State == kStarSolved;
    // A selected star that was not solved still gets its row, with coma and astigmatism printed as
    // 0; its status tells it apart from a perfect star.
    const double coma = solved ? std::hypot(ModeValue(s.Result, 3, 1), ModeValue(s.Result, 3, -1)) : 0;
    const double astig = solved ? std::hypot(ModeValue(s.Result, 2, 2), ModeValue(s.Result, 2, -2)) : 0;
    l.push_back(Fmt("%3d  %8.1f  %8.1f  %7.3f  %7.3f  %7.3f  %6.2f  %6.2f  %6.4f  %5.3f  %5.3f  %5.3f  %7.2f  %8.2f  ",
                    static_cast<int>(i) + 1, s.IntraX, s.IntraY, s.FieldX, s.FieldY, s.FieldRadius, s.RmsNm, s.PvNm,
                    s.Strehl, s.Mtf10, s.Mtf20, s.Mtf40, coma, astig) +
                s.Status);
  }
  l.push_back("");
  l.push_back("COMA AND ASTIGMATISM ACROSS THE FIELD (solved stars)");
  l.push_back("Field x, y, r: offset of the star from the frame centre in units of the half diagonal (r = 1 at a "
              "corner), x to the right, y downwards.");
  l.push_back("Directions in degrees from +x towards +y (clockwise on the image); coma 0-360, astigmatism axis "
              "0-180 (an axis repeats after 180).");
  l.push_back("  #  field x  field y  field r   coma nm  coma deg  astig nm  astig deg");
  // Takes solved stars alone, so this table can be shorter than the star table.
  for (const TFieldAberration& a : FieldAberrations(r.Stars))
    l.push_back(Fmt("%3d  %7.3f  %7.3f  %7.3f  %8.2f  %8.1f  %8.2f  %9.1f", a.StarIndex + 1, a.FieldX, a.FieldY,
                    a.FieldRadius, a.ComaNm, a.ComaAngleDeg, a.AstigmatismNm, a.AstigmatismAngleDeg));
  l.push_back("");
  l.push_back("FIELD COEFFICIENTS (mean over the solved stars)");
  l.push_back("  mode                     mean nm     SD nm    min nm    max nm  count");
  // Mode and name are joined first and then padded to 22 characters as one text, which keeps the
  // number columns aligned for names of different length.
  for (const TCoefficientStatistics& c : st.Coefficients)
    l.push_back(Fmt("  %-22s %9.3f %9.3f %9.3f %9.3f  %5d", Fmt("Z(%d,%d) ", c.N, c.M) + c.Name, c.MeanNm, c.SDNm,
                    c.MinNm, c.MaxNm, c.Count));
}
