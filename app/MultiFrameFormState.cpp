// The multi-frame window's state and actions (see MultiFrameFormState.h).
#include "app/MultiFrameFormState.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <new>

#include "analyses/MultiFrameSetLines.h"
#include "app/KelvoBatchGuard.h"
#include "app/PairSession.h"
#include "imaging/ConfigPaths.h"
#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"
#include "presentation/ResultsUnit.h"
#include "roddier/RoddierDiscMeasure.h"
#include "roddier/RoddierPupilGeometry.h"
#include "roddier/RoddierSolveOptions.h"

namespace {

const char* const kNoResult = "No result yet.";

// Takes the place of the real calculation when it is set; Analyze looks at it on each run.
TMultiFrameAnalysis gAnalysis;

// An index outside the list gives an empty name, so a table cell stays blank instead of reading
// past the end.
std::string FileOf(const TRoddierFrameArray& frames, int index) {
  return index >= 0 && index < static_cast<int>(frames.size()) ? ExtractFileName(frames[index].FileName)
                                                               : std::string();
}

// A number of the tables; a pair that was never solved has none ("n/a").
std::string Number(const char* picture, double value) {
  return std::isfinite(value) ? FormatFloat(picture, value) : std::string("n/a");
}

// The reason a failed action gives: the exception's sentence.
std::string MessageOf(const std::exception& e) { return e.what(); }

}  // namespace

const TMultiFrameGridGeometry& FramesGridGeometry() {
  // The list has nine entries, as many as FramesTable has headings, so a column added there needs
  // one here. The static object is built on the first call and the returned reference stays valid.
  static const TMultiFrameGridGeometry g{{55, 65, 310, 105, 90, 90, 130, 60, 120}, 6, 130};
  return g;
}
const TMultiFrameGridGeometry& PairsGridGeometry() {
  // Fourteen entries here go with the fourteen headings of PairsTable.
  static const TMultiFrameGridGeometry g{{45, 130, 130, 95, 80, 80, 80, 80, 80, 100, 220, 75, 110, 320}, 13, 320};
  return g;
}
const TMultiFrameGridGeometry& StatisticsGridGeometry() {
  // Twelve entries here go with the twelve headings of StatisticsTable.
  static const TMultiFrameGridGeometry g{{35, 35, 190, 85, 85, 85, 85, 85, 85, 95, 95, 130}, 11, 130};
  return g;
}

double ParseMultiFrameNumber(const std::string& text, double fallback) {
  double v = 0;
  return TryParseFloat(Trim(text), v) ? v : fallback;
}

// Writes the frame list in the form ImportFrameLines reads: a line with side and file name,
// followed by the attributes of that frame. Attributes at their neutral value are left out, so a
// plain frame takes one line.
std::vector<std::string> MultiFrameFrameLines(const TRoddierFrameArray& frames, const TInstrumentParams& instrument) {
  std::vector<std::string> lines;
  for (const TRoddierFrame& f : frames) {
    lines.push_back((f.Side == 0 ? "INTRA " : "EXTRA ") + f.FileName);
    double signedMm = f.DefocusMm;
    // A frame with just an unsigned defocus gets its sign from its side, INTRA negative. It is
    // written only when it differs from the instrument's: 2.5 on an INTRA frame with an instrument
    // value of 2.0 gives DEFOCUS -2.5, and with 2.5 there is no line.
    if (signedMm == 0 && f.DefocusAbsMm > 0 && std::fabs(f.DefocusAbsMm - std::fabs(instrument.DefocusMm)) > 0)
      signedMm = f.Side == 0 ? -f.DefocusAbsMm : f.DefocusAbsMm;
    if (signedMm != 0) lines.push_back("DEFOCUS " + FloatToStrC(signedMm));
    if (f.PairId > 0) lines.push_back("PAIR " + std::to_string(f.PairId));
    if (f.DiscDiameterPx > 0) lines.push_back("DISC " + FloatToStrC(f.DiscDiameterPx));
    if (!f.Use) lines.push_back("DISABLED");
  }
  return lines;
}

// Passing an empty function brings the real analysis back.
void SetMultiFrameAnalysisForTesting(TMultiFrameAnalysis analysis) { gAnalysis = std::move(analysis); }

// Sums up entered and measured disc diameters over the frames in use and names those where they
// disagree. The text is empty when no used frame has an entered diameter, and callers then leave
// the status alone.
std::string MultiFrameDiscNote(const TRoddierFrameArray& frames, const TInstrumentParams& instrument) {
  double enteredLo = 0, enteredHi = 0, measuredLo = 0, measuredHi = 0;
  int entered = 0, measured = 0;
  std::vector<std::size_t> differing;
  // A typed disc is the geometric one (what the analysis uses and reports):
  // the half-height edge found on the frame lies inside it and is widened to
  // the geometric edge before the two are compared.
  const TDiscOptics optics = DiscOpticsOf(instrument);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const TRoddierFrame& f = frames[i];
    if (!f.Use) continue;
    // 0 stands for a frame whose disc was not measured; such a frame is neither in the measured
    // range nor compared.
    const double geometric = f.MeasuredDiscPx > 0 ? GeometricDiscDiameter(f.MeasuredDiscPx, optics) : 0;
    if (geometric > 0) {
      // The first value sets both ends of the range and later ones widen it. The zero start values
      // are therefore never taken for a diameter.
      measuredLo = measured == 0 ? geometric : std::min(measuredLo, geometric);
      measuredHi = measured == 0 ? geometric : std::max(measuredHi, geometric);
      ++measured;
    }
    // This check comes after the measured range, so frames without an entered disc still count
    // there.
    if (f.DiscDiameterPx <= 0) continue;
    enteredLo = entered == 0 ? f.DiscDiameterPx : std::min(enteredLo, f.DiscDiameterPx);
    enteredHi = entered == 0 ? f.DiscDiameterPx : std::max(enteredHi, f.DiscDiameterPx);
    ++entered;
    // The tolerance is relative to the measured disc: at 200 px it is 10 px, so an entered 211 is
    // listed and 209 is not.
    if (geometric > 0 && std::fabs(f.DiscDiameterPx - geometric) > 0.05 * geometric) differing.push_back(i);
  }
  if (entered == 0) return std::string();
  auto range = [](double lo, double hi) {
    // Two ends that differ by less than 0.005 are printed as one number, not as a range of two
    // nearly equal ones.
    return hi - lo < 0.005 ? FormatFloat("0.00", lo) : FormatFloat("0.00", lo) + " - " + FormatFloat("0.00", hi);
  };
  std::string s =
      Fmt("Disc diameter: entered %s px for %d image%s", range(enteredLo, enteredHi), entered, entered == 1 ? "" : "s");
  if (measured > 0) s += ", measured " + range(measuredLo, measuredHi) + " px (geometric edge)";
  s += ".";
  if (!differing.empty()) {
    // Frames of one name in several folders are told apart by their folders.
    std::vector<std::string> paths;
    // The names are built for all frames, used or not, because the entries of differing are
    // indices into the full list.
    for (const TRoddierFrame& f : frames) paths.push_back(f.FileName);
    const std::vector<std::string> names = DistinguishingFileNames(paths);
    std::string list;
    // At most three files are named and the rest are counted, so five differing frames end with
    // "and 2 more".
    for (std::size_t k = 0; k < differing.size() && k < 3; ++k) list += (k ? ", " : "") + names[differing[k]];
    if (differing.size() > 3) list += Fmt(" and %d more", static_cast<int>(differing.size() - 3));
    s += " The entered disc differs from the measured one by more than 5 % on " + list +
         "; enter 0 in the Diameter column to use the measured disc.";
  }
  return s;
}

// Converts a colour picture to one brightness value per pixel. The work is done in a local image
// that is moved out at the end, so the caller's image is untouched when reading throws.
void ReadPictureAsGrey(const std::string& fileName, TDoubleImage& image) {
  const TRgbRaster raster = GraphicToRgbRaster(fileName);
  if (raster.Width() < 3 || raster.Height() < 3) throw EKelvoError("The image is too small.");
  TDoubleImage grey;
  AllocImage(grey, raster.Width(), raster.Height(), 0.0);
  for (int y = 0; y < raster.Height(); ++y) {
    const std::uint8_t* p = raster.Row(y);
    double* dst = grey[y];
    // These are the Rec. 709 luminance weights. The red weight goes to p[2], so the bytes are
    // taken in the order blue, green, red. The weights add up to 1, so a pixel of 100, 100, 100
    // stays 100.
    for (int x = 0; x < raster.Width(); ++x, p += 3) dst[x] = 0.2126 * p[2] + 0.7152 * p[1] + 0.0722 * p[0];
  }
  image = std::move(grey);
}

void InstallMultiFramePictureReader() { SetMultiFramePictureReader(&ReadPictureAsGrey); }

TMultiFrameFormState::TMultiFrameFormState(const TInstrumentParams& instrument, double defaultDiscPx,
                                           double obstruction, int defocusSign, const TMultiFrameOptions& options)
    : Instrument(instrument),
      DefaultDiscPx(defaultDiscPx),
      Obstruction(obstruction),
      DefocusSign(defocusSign),
      Options(options) {
  // The picture reader is installed before any frame can be added through this object, so ordinary
  // pictures can be loaded from the start.
  InstallMultiFramePictureReader();
  // The control texts are derived from the options once here; afterwards ControlsToOptions goes
  // the other way.
  OptionsToControls();
  Status = Summary = kNoResult;
}

void TMultiFrameFormState::Message(const std::string& caption, const std::string& text, TMultiFrameMessageKind kind) {
  // Without a hook the message is dropped, so the state also works without a window.
  if (OnMessage) OnMessage(caption, text, kind);
}

// Writes the options as the texts and indices the window shows. The texts are rounded, so a value
// read back by ControlsToOptions has the shown digits and no more.
void TMultiFrameFormState::OptionsToControls() {
  TMultiFrameControls& c = Controls;
  c.DefaultDefocus = FormatFloat("0.000000", std::fabs(Instrument.DefocusMm));
  c.DefaultDisc = FormatFloat("0.00", DefaultDiscPx);
  c.RobustSigma = FormatFloat("0.0##", Options.RobustSigmaLimit);
  c.MinCorrelation = FormatFloat("0.000", Options.MinCorrelation);
  c.UseRegistration = Options.UseRegistration;
  c.RotateExtra = Options.RotateExtra180;
  c.RobustMedian = Options.UseMedian;
  c.Pairing = static_cast<int>(Options.PairingMode);
  c.PairTolerance = FormatFloat("0.000", Options.PairingToleranceMm);
  c.RegMethod = static_cast<int>(Options.RegistrationMethod);
  c.AutoModel = Options.AutoModelByAsymmetry;
  // The threshold is stored as a fraction and shown in percent: 0.15 reads 15.0.
  c.AsymThreshold = FormatFloat("0.0", 100 * Options.AsymmetryThreshold);
  c.RejectInconsistent = Options.RejectInconsistentPairs;
  c.ResidualWeights = Options.CombineWeighting == cwResidual;
  c.AllGroups = Options.GroupCombination == gcAllGroups;
  c.Model = Options.Model == mfmDiffraction ? 1 : 0;
}

// Takes the controls into Options before they are used. A text that is no number keeps the present
// value, and numbers out of range are moved to the nearest limit instead of being refused.
void TMultiFrameFormState::ControlsToOptions() {
  const TMultiFrameControls& c = Controls;
  TMultiFrameOptions& o = Options;
  o.Model = c.Model == 1 ? mfmDiffraction : mfmSOR;
  o.UseRegistration = c.UseRegistration;
  o.RotateExtra180 = c.RotateExtra;
  o.UseMedian = c.RobustMedian;
  o.RobustSigmaLimit = std::max(0.1, ParseMultiFrameNumber(c.RobustSigma, o.RobustSigmaLimit));
  o.MinCorrelation = std::clamp(ParseMultiFrameNumber(c.MinCorrelation, o.MinCorrelation), -1.0, 1.0);
  // An index outside 0 to 2, such as -1 for no selection, would be no valid pairing mode, so the
  // old one stays.
  if (c.Pairing >= 0 && c.Pairing <= 2) o.PairingMode = static_cast<TPairingMode>(c.Pairing);
  o.PairingToleranceMm = std::max(0.0, ParseMultiFrameNumber(c.PairTolerance, o.PairingToleranceMm));
  if (c.RegMethod >= 0 && c.RegMethod <= 2) o.RegistrationMethod = static_cast<TRegistrationMethod>(c.RegMethod);
  o.AutoModelByAsymmetry = c.AutoModel;
  // The fallback is raised to percent as well, because the division by 100 applies to both: a
  // typed 15 gives 0.15, and unreadable text gives back the old fraction.
  o.AsymmetryThreshold = std::max(0.0, ParseMultiFrameNumber(c.AsymThreshold, 100 * o.AsymmetryThreshold) / 100);
  o.RejectInconsistentPairs = c.RejectInconsistent;
  o.CombineWeighting = c.ResidualWeights ? cwResidual : cwEqual;
  o.GroupCombination = c.AllGroups ? gcAllGroups : gcConsistentGroupsOnly;
  TakeDefaultDisc();
}

// Derives Summary and Protocol from Statistics and HasResult, so it has to be called after those
// two have changed.
void TMultiFrameFormState::FillStatisticsTexts() {
  Protocol.clear();
  if (HasResult) {
    MultiFrameSummaryLine(Summary, Statistics);
    BuildMultiFrameProtocol(Protocol, Statistics);
  } else {
    Summary = kNoResult;
  }
}

// Called after changes to frames or options, since a result holds just for the inputs it was made
// from. It also overwrites Status, so a caller with a text of its own sets it afterwards.
void TMultiFrameFormState::ResetResults() {
  HasResult = false;
  PairResults.clear();
  Combined = TWavefrontResult{};
  Statistics = TMultiFrameStatistics{};
  Status = kNoResult;
  ResetFrameStates(Frames);
  FillStatisticsTexts();
}

void TMultiFrameFormState::TakeOver(const TMultiFrameFormState& kept) {
  // Everything the user entered and what the window computed; not the hooks,
  // which belong to the window that set them.
  Frames = kept.Frames;
  FramesEdited = kept.FramesEdited;
  DefaultDiscPx = kept.DefaultDiscPx;
  // Of the controls just these two texts are carried over; the others stay as they are in this
  // object.
  Controls.DefaultDisc = kept.Controls.DefaultDisc;
  Controls.DefaultDefocus = kept.Controls.DefaultDefocus;
  const TInstrumentParams& a = Instrument;
  const TInstrumentParams& b = kept.Instrument;
  // The values are compared exactly, so even a tiny change of the instrument discards the kept
  // result.
  const bool sameInstrument = a.ApertureMm == b.ApertureMm && a.FocalLengthMm == b.FocalLengthMm &&
                              a.PixelSizeUm == b.PixelSizeUm && a.Binning == b.Binning &&
                              a.WavelengthNm == b.WavelengthNm && a.DefocusMm == b.DefocusMm;
  // A result holds only for the instrument, obstruction and sign it was made with.
  if (kept.HasResult && sameInstrument && Obstruction == kept.Obstruction && DefocusSign == kept.DefocusSign) {
    PairResults = kept.PairResults;
    Combined = kept.Combined;
    Statistics = kept.Statistics;
    HasResult = true;
    Status = kept.Status;
    Summary = kept.Summary;
    Protocol = kept.Protocol;
  } else {
    ResetResults();
    // The note follows the reset because ResetResults would overwrite it. In the other branch the
    // kept status is taken as it was.
    NoteDisc();
  }
}

// An empty note leaves Status unchanged.
void TMultiFrameFormState::NoteDisc() {
  const std::string disc = MultiFrameDiscNote(Frames, Instrument);
  if (!disc.empty()) Status = disc;
}

void TMultiFrameFormState::TakeDefaultDisc() {
  const double disc = ParseMultiFrameNumber(Controls.DefaultDisc, DefaultDiscPx);
  // 0 is accepted and stands for the measured disc. Negative values keep the earlier default.
  if (disc >= 0) DefaultDiscPx = disc;
}

// Loads the files for one side with the default defocus and disc. A file that fails is reported
// and left out, and the remaining ones are still loaded.
void TMultiFrameFormState::AddFrames(int side, const std::vector<std::string>& files) {
  FramesEdited = true;
  TakeDefaultDisc();
  // The default is a magnitude without a sign, so a typed -2.5 counts as 2.5; the side is stored
  // separately.
  const double defocus = std::fabs(ParseMultiFrameNumber(Controls.DefaultDefocus, Instrument.DefocusMm));
  for (const std::string& file : files) {
    TRoddierFrame f;
    f.Side = side;
    InitRoddierFrame(f);
    f.DefocusAbsMm = defocus;
    f.DiscDiameterPx = DefaultDiscPx;
    std::string error;
    if (!LoadMultiFrameImage(file, f, error, Controls.PhotometricCalibration)) {
      // While logging is on, errors go to the log instead of a message, so a run without a user is
      // not held up.
      if (Logging)
        Log.push_back("LOAD ERROR " + file + ": " + error);
      else
        Message("Image loading error", ExtractFileName(file) + ": " + error, TMultiFrameMessageKind::Error);
      continue;
    }
    f.State = 0;
    f.StatusText = f.CalibrationNote.empty() ? "OK" : "OK, calibrated";
    AppendRoddierFrame(Frames, f);
  }
  // The discs are measured once, after all the files are in, rather than after each file.
  MeasureFrameDiscs(Frames, Obstruction);
  ResetResults();
  NoteDisc();
}

// Reads all images again, for example after the calibration was switched. Everything is loaded
// into a separate list first, so Frames stays as it was unless every file could be read.
bool TMultiFrameFormState::ReloadFrames() {
  // The loop runs twice at most: a failure with calibration on switches it off and starts over,
  // and a failure without it returns false.
  for (;;) {
    std::vector<TRoddierFrame> loaded(Frames.size());
    std::string failure;
    for (std::size_t i = 0; i < Frames.size() && failure.empty(); ++i) {
      std::string error;
      if (!LoadMultiFrameImage(Frames[i].FileName, loaded[i], error, Controls.PhotometricCalibration))
        failure = ExtractFileName(Frames[i].FileName) + ": " + error;
    }
    if (!failure.empty()) {
      if (Controls.PhotometricCalibration) {
        Message("Photometric calibration",
                failure + "\nThe calibration is switched off and the images are reloaded uncalibrated.",
                TMultiFrameMessageKind::Error);
        Controls.PhotometricCalibration = false;
        // The window is told, so that its own switch can follow the changed setting.
        if (OnCalibrationSwitchedOff) OnCalibrationSwitchedOff(false);
        continue;
      }
      Message("Reloading images", failure, TMultiFrameMessageKind::Error);
      return false;
    }
    for (std::size_t i = 0; i < Frames.size(); ++i) {
      // Just the image, its header and the calibration note are replaced. The side, defocus, disc,
      // pair number and use flag that the user has set stay with the frame.
      Frames[i].Image = std::move(loaded[i].Image);
      Frames[i].Header = loaded[i].Header;
      Frames[i].CalibrationNote = loaded[i].CalibrationNote;
    }
    MeasureFrameDiscs(Frames, Obstruction);
    ResetResults();
    // Set after ResetResults, which would otherwise replace it with its own text.
    Status = Fmt(Controls.PhotometricCalibration ? "%d images reloaded with the photometric calibration."
                                                 : "%d images reloaded uncalibrated.",
                 static_cast<int>(Frames.size()));
    return true;
  }
}

// Applies one edited cell of the frames table. Text that is no number keeps the old value, and the
// results are dropped since they were made with other input.
void TMultiFrameFormState::EditFrameCell(int frame, int column, const std::string& text) {
  if (frame < 0 || frame >= static_cast<int>(Frames.size())) return;
  FramesEdited = true;
  TRoddierFrame& f = Frames[frame];
  switch (column) {
    // Any text other than NO, an empty one included, switches the frame on.
    case mfcUse: f.Use = Trim(text) != "NO"; break;
    case mfcDefocus:
      f.DefocusMm = ParseMultiFrameNumber(text, f.DefocusMm);
      // The magnitude follows the signed value, so -2.5 stores -2.5 and 2.5, and a typed 0 clears
      // both.
      f.DefocusAbsMm = std::fabs(f.DefocusMm);
      break;
    case mfcDisc: {
      const double v = ParseMultiFrameNumber(text, f.DiscDiameterPx);
      if (v >= 0) f.DiscDiameterPx = v;
      break;
    }
    // A negative number becomes 0, which means that no pair is assigned.
    case mfcPair: f.PairId = std::max(0, ParseIntDef(Trim(text), f.PairId)); break;
    default: break;
  }
  ResetResults();
  if (column == mfcDisc) NoteDisc();
}

void TMultiFrameFormState::RemoveFrame(int frame) {
  if (frame < 0 || frame >= static_cast<int>(Frames.size())) return;
  FramesEdited = true;
  DeleteRoddierFrame(Frames, frame);
  // The pair results refer to frames by index, and removing one shifts those behind it, so the
  // results cannot stay.
  ResetResults();
}

void TMultiFrameFormState::ClearFrames() {
  FramesEdited = true;
  Frames.clear();
  ResetResults();
}

void TMultiFrameFormState::OptionChanged() { ResetResults(); }

// Returns the model that was really taken, so the caller can set its selector back when the user
// declines. Without an OnConfirm hook the choice is accepted without a question.
int TMultiFrameFormState::ChooseModel(int index) {
  if (index == 1 && OnConfirm &&
      !OnConfirm("Warning",
                 " Warning!\nThe calculation may take a very long time if there are a large number of images.\nDo you "
                 "want to keep DM mode?"))
    index = 0;
  Controls.Model = index;
  ResetResults();
  Status = "Selected model: " + MultiFrameModelLabel(index == 1 ? mfmDiffraction : mfmSOR) + ".";
  return index;
}

// Writes the planned pairs into Protocol and leaves a shown result, its statistics and the frame
// states alone. A failure is shown in the same place, and the return value is false only for an
// empty list.
bool TMultiFrameFormState::PreviewPairs() {
  if (Frames.empty()) return false;
  ControlsToOptions();
  try {
    BuildPairingPreview(Protocol, Frames, Instrument, Obstruction, Options);
  } catch (const std::exception& e) {
    Protocol = "Pairing preview failed: " + MessageOf(e);
  }
  Status = "Pairing preview shown in the Protocol tab (nothing was calculated).";
  return true;
}

// Runs the calculation and takes over its results. There are three outcomes: a finished run
// replaces the shown result, a stopped one leaves it alone, and a failed one removes it and marks
// the frames.
bool TMultiFrameFormState::Analyze() {
  if (Frames.empty()) {
    Message("Multi-image analysis", "Add at least one INTRA and one EXTRA image first.",
            TMultiFrameMessageKind::Information);
    return false;
  }
  ControlsToOptions();
  Status = "Calculating with " + MultiFrameModelLabel(Options.Model) + "...";
  // The hook is called before the long calculation, so the window has a chance to show the new
  // status.
  if (OnStep) OnStep();
  // The calculation works on copies into results of its own: the shown result,
  // its tables and the frame states stay until a finished run replaces them.
  TRoddierFrameArray frames = Frames;
  ResetFrameStates(frames);
  const TInstrumentParams instrument = Instrument;
  const TMultiFrameOptions options = Options;
  const double defaultDisc = DefaultDiscPx, obstruction = Obstruction;
  const int defocusSign = DefocusSign;
  TRoddierPairResultArray pairs;
  TWavefrontResult combined;
  TMultiFrameStatistics statistics;
  // A copy is taken, so replacing the global function later does not affect this run.
  const TMultiFrameAnalysis fake = gAnalysis;
  // Captures the local copies and results by reference, so OnRun has to finish this work before it
  // returns; the results are moved out straight after.
  auto work = [&] {
    if (fake)
      fake(frames, instrument, defaultDisc, obstruction, defocusSign, options, pairs, combined, statistics);
    else
      RunMultiFrameAnalysis(frames, instrument, defaultDisc, obstruction, defocusSign, options, pairs, combined,
                            statistics);
  };
  try {
    if (OnRun)
      OnRun(work);
    else
      work();
  } catch (const std::exception& e) {
    // A stopped run also arrives as an exception. This is asked first so that a stop by the user
    // is not treated as a failure.
    if (RunStopped && RunStopped()) {
      Status = "Calculation stopped. The previous result is kept.";
      return false;
    }
    const std::string message = e.what();
    const TExceptionInfo info = CurrentExceptionInfo();
    // Combined and Statistics keep their content, but with HasResult false neither the summary
    // texts nor StatisticsTable uses them.
    HasResult = false;
    PairResults.clear();
    ResetFrameStates(Frames);
    MarkFramesError(Frames, "analysis failed: " + message);
    FillStatisticsTexts();
    if (Logging) {
      Log.push_back("EXCEPTION " + info.ClassName + ": " + message);
      const std::vector<std::string> stack = StackFrameTexts(info.Frames);
      // The first stack entry is marked with "at" and the others are just indented; an empty stack
      // still gets a line of its own.
      for (std::size_t i = 0; i < stack.size(); ++i) Log.push_back((i == 0 ? "  at " : "  ") + stack[i]);
      if (stack.empty()) Log.push_back("  at (unknown address)");
    } else {
      Message("Multi-image analysis error", message, TMultiFrameMessageKind::Error);
    }
    Status = "Analysis failed: " + message;
    return false;
  }
  // Reached only after a finished run, so the shown result changes as a whole and never in part.
  PairResults = std::move(pairs);
  Combined = std::move(combined);
  Statistics = std::move(statistics);
  HasResult = true;
  ResetFrameStates(Frames);
  // The run changed its own copy of the frames, so the states are applied to the real list here.
  // The old states are cleared first so that none survives from an earlier run.
  ApplyFrameStates(Frames, PairResults, Statistics);
  FillStatisticsTexts();
  Status = Fmt("Finished (%s): %d of %d pairs used; combined map RMS %.3f nm, PV %.3f nm, Strehl %.4f. Details on the "
               "\"Result and statistics\" page.",
               MultiFrameModelLabel(Statistics.Model), Statistics.PairsUsed, Statistics.PairsTotal,
               Statistics.CombinedRmsNm, Statistics.CombinedPvNm, Statistics.CombinedStrehl);
  const std::string disc = MultiFrameDiscNote(Frames, Instrument);
  // The disc note is added to the result line instead of replacing it, unlike in NoteDisc.
  if (!disc.empty()) Status += " " + disc;
  return true;
}

// Reads the lines of a saved set and appends its frames to the present list. An INTRA or EXTRA
// line starts a frame, and the lines after it describe that frame until the next one begins.
void TMultiFrameFormState::ImportFrameLines(const std::vector<std::string>& lines) {
  TakeDefaultDisc();
  const double defocus = std::fabs(ParseMultiFrameNumber(Controls.DefaultDefocus, Instrument.DefocusMm));
  // Attributes apply only when the frame line before them was loaded. If an EXTRA file fails, its
  // DISC 180 is skipped; without this flag it would change the frame loaded earlier.
  bool lastLoaded = false;
  for (const std::string& line : lines) {
    std::string keyword, argument;
    SplitFrameLine(line, keyword, argument);
    if (keyword == "INTRA" || keyword == "EXTRA") {
      const std::size_t before = Frames.size();
      TRoddierFrame f;
      f.Side = keyword == "INTRA" ? 0 : 1;
      InitRoddierFrame(f);
      f.DefocusAbsMm = defocus;
      f.DiscDiameterPx = DefaultDiscPx;
      std::string error;
      if (LoadMultiFrameImage(argument, f, error, Controls.PhotometricCalibration)) {
        f.StatusText = f.CalibrationNote.empty() ? "OK" : "OK, calibrated";
        AppendRoddierFrame(Frames, f);
      } else if (Logging) {
        Log.push_back("LOAD ERROR " + argument + ": " + error);
      } else {
        Message("Image loading error", ExtractFileName(argument) + ": " + error, TMultiFrameMessageKind::Error);
      }
      // The frame counts as loaded when the list has grown.
      lastLoaded = Frames.size() > before;
    } else if (lastLoaded && !Frames.empty()) {
      ApplyFrameAttributeLine(keyword, argument, Frames.back());
    }
  }
  // Measuring waits until all attributes have been applied to their frames.
  MeasureFrameDiscs(Frames, Obstruction);
  ResetResults();
  NoteDisc();
}

void TMultiFrameFormState::ReadSetOptions(const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  // The present controls are taken in first, so the lines are applied on top of what the user
  // sees, and the controls then show the outcome.
  ControlsToOptions();
  ReadMultiFrameSetOptions(lines, Options);
  OptionsToControls();
}

void TMultiFrameFormState::WriteSetOptions(std::vector<std::string>& lines) {
  // Values that were typed but not yet used for a calculation are therefore part of the written
  // set.
  ControlsToOptions();
  lines.clear();
  WriteMultiFrameSetOptions(Options, lines);
}

// The first row holds the headings and each further row one frame in list order, so row r belongs
// to frame r - 1.
TMultiFrameTable TMultiFrameFormState::FramesTable() const {
  TMultiFrameTable t{{"Use", "Type", "File", "Defocus [mm; +/- opt.; 0=instr.]", "Diameter [px; 0=auto]", "Dimensions",
                      "Status", "Pair #", "Measured dia. [px]"}};
  for (const TRoddierFrame& f : Frames) {
    // A signed defocus is shown with its sign and takes priority; otherwise the unsigned magnitude
    // appears without one. A frame with no measured disc shows "n/a" in the last column.
    t.push_back(
        {f.Use ? "YES" : "NO", FrameSideLabel(f.Side), ExtractFileName(f.FileName),
         f.DefocusMm != 0 ? FormatFloat("+0.000000;-0.000000", f.DefocusMm) : FormatFloat("0.000000", f.DefocusAbsMm),
         FormatFloat("0.00", f.DiscDiameterPx), Fmt("%d x %d", f.Image.Width(), f.Image.Height()),
         FrameStateLabel(f.State) + (f.StatusText.empty() ? std::string() : ": " + f.StatusText),
         std::to_string(f.PairId),
         f.MeasuredDiscPx > 0
             ? FormatFloat("0.00", f.MeasuredDiscPx) + " +/- " + FormatFloat("0.00", f.MeasuredDiscSigmaPx)
             : std::string("n/a")});
  }
  // An empty list still gets one blank row as wide as the headings.
  if (Frames.empty()) t.emplace_back(t[0].size());
  return t;
}

namespace {

// Puts the decision on a pair into one cell: accepted or rejected with the reason, then the
// sources of defocus and diameter. The backend, artificial star and warning parts appear just when
// they apply.
std::string QualityControlText(const TRoddierPairResult& p) {
  std::string s;
  if (p.Used) {
    s = "ACCEPTED";
    // The outcome of the DM search is given for accepted pairs alone; a search without improvement
    // reports that the SOR result was retained.
    if (p.Model == mfmDiffraction)
      s += p.Diagnostics.Improved
               ? Fmt("; DM improved (%d passes, %d evaluations)", p.Diagnostics.Passes, p.Diagnostics.Evaluations)
               : std::string("; DM retained SOR result");
  } else {
    s = "REJECTED: " + p.RejectReason;
  }
  if (!p.Backend.empty())
    s += Fmt("; %s, %d SOR it.%s", p.Backend, p.SorIterations,
             p.Model == mfmDiffraction && p.Diagnostics.ContextReused ? ", CUDA context reused" : "");
  s += Fmt("; dz I %s (%s) / E %s (%s) mm; dia. %s/%s", FormatFloat("0.0000", p.IntraDefocusMm),
           DefocusSourceLabel(p.IntraDefocusSource), FormatFloat("0.0000", p.ExtraDefocusMm),
           DefocusSourceLabel(p.ExtraDefocusSource), DiscSourceLabel(p.IntraDiscSource),
           DiscSourceLabel(p.ExtraDiscSource));
  if (p.ArtificialStarSphericalNm != 0)
    s += "; art. star W040 " + FormatFloat("0.0", p.ArtificialStarSphericalNm) + " nm removed";
  if (!p.Warnings.empty()) s += "; WARNING: " + p.Warnings;
  return s;
}

// Describes how a pair was modelled, registered and compared with the others.
std::string ModelRegistrationText(const TRoddierPairResult& p) {
  std::string s = Fmt("%s; %s (%s); %s; shift %s, %s px; centroid-edge %s px; group %d", PairKindLabel(p.Kind),
                      MultiFrameModelLabel(p.Model), p.ModelChoice, RegistrationMethodName(p.RegistrationMethod),
                      FormatFloat("0.00", p.Mapping.OffsetX), FormatFloat("0.00", p.Mapping.OffsetY),
                      FormatFloat("0.00", p.Mapping.DiscCentreDistance), p.Group);
  // NaN marks a deviation that was not determined, and it is left out rather than printed. The
  // values are fractions, so 0.012 reads 1.20 %.
  if (!std::isnan(p.DiameterRatioDeviation)) s += Fmt("; D-ratio dev. %.2f %%", 100 * p.DiameterRatioDeviation);
  if (!std::isnan(p.DiscScaleDeviation)) s += Fmt("; geometry dev. %.2f %%", 100 * p.DiscScaleDeviation);
  // Weight and LOO are given only for pairs that went into the combination.
  if (p.Used) {
    s += "; weight " + FormatFloat("0.0000", p.Weight);
    if (!std::isnan(p.LooNm)) s += Fmt("; LOO %.3f nm", p.LooNm);
  }
  return s;
}

}  // namespace

// One row per pair in the order of PairResults, numbered from 1. The file names are looked up in
// Frames by index, which works because changes to the list go through ResetResults.
TMultiFrameTable TMultiFrameFormState::PairsTable() const {
  TMultiFrameTable t{{"Pair", "INTRA", "EXTRA", "|defocus| [mm]", "INTRA dia.", "EXTRA dia.", "Correlation", "RMS [nm]",
                      "PV [nm]", "Map dev. [nm]", "Quality control", "Asym. [%]", "Scale I / E",
                      "Model, registration, consistency"}};
  for (std::size_t i = 0; i < PairResults.size(); ++i) {
    const TRoddierPairResult& p = PairResults[i];
    // A pair that was not registered has no correlation to show, and the RMS, PV and deviation of
    // an unsolved pair are not finite; both read "n/a".
    t.push_back(
        {std::to_string(i + 1), FileOf(Frames, p.IntraIndex), FileOf(Frames, p.ExtraIndex),
         FormatFloat("0.000000", p.PairDefocusMm), FormatFloat("0.00", p.IntraDiscPx),
         FormatFloat("0.00", p.ExtraDiscPx), p.Registered ? FormatFloat("0.0000", p.Correlation) : std::string("n/a"),
         Number("0.000", p.RmsNm), Number("0.000", p.PvNm), Number("0.000", p.DeviationNm), QualityControlText(p),
         FormatFloat("0.00", 100 * p.Asymmetry),
         FormatFloat("0.0000", p.ScaleIntra) + " / " + FormatFloat("0.0000", p.ScaleExtra), ModelRegistrationText(p)});
  }
  if (PairResults.empty()) t.emplace_back(t[0].size());
  return t;
}

TMultiFrameTable TMultiFrameFormState::StatisticsTable() const {
  TMultiFrameTable t{{"n", "m", "Aberration", "Median [nm]", "Mean [nm]", "SD [nm]", "SEM [nm]", "Min [nm]", "Max [nm]",
                      "Combined [nm]", "95% CI [nm]", "Group spread [nm]"}};
  // Without a result the old statistics may still be in memory, so HasResult decides and not their
  // content.
  if (HasResult)
    for (const TCoefficientStatistics& c : Statistics.Coefficients)
      t.push_back(
          {std::to_string(c.N), std::to_string(c.M), c.Name, FormatFloat("0.000", c.MedianNm),
           FormatFloat("0.000", c.MeanNm), FormatFloat("0.000", c.SDNm), FormatFloat("0.000", c.SEMNm),
           FormatFloat("0.000", c.MinNm), FormatFloat("0.000", c.MaxNm), FormatFloat("0.000", c.CombinedNm),
           std::isnan(c.CI95Nm) ? std::string("n/a") : FormatFloat("0.000", c.CI95Nm),
           c.GroupTested ? FormatFloat("0.000", c.GroupSpreadNm) + (c.Drift ? " DRIFT" : "") : std::string("-")});
  // Covers both no result and a result without coefficients, so at least one row follows the
  // headings.
  if (t.size() == 1) t.emplace_back(t[0].size());
  return t;
}

// Turns the saved settings, which are mostly texts, into options for the analysis. Unreadable text
// takes the given default and the limits are applied after that, so the iteration count becomes
// 2500 for blank text and 100 for "50".
void MultiFrameOptionsOfSettings(const TRoddierSetSettings& st, TMultiFrameOptions& o) {
  // Defaults come first so that options without a setting here still have defined values.
  DefaultMultiFrameOptions(o);
  const bool autocollimation = st.Instrument.Autocollimation;
  o.Model = st.Solver.Mode == 1 ? mfmDiffraction : mfmSOR;
  o.Iterations = std::clamp(ParseIntDef(st.Solver.SORIterations, 2500), 100, 30000);
  o.ZernikeOrder = ClampZernikeOrder(ParseIntDef(st.Solver.ZernikeOrder, 8));
  // This is a reference into o, so the assignments below reach the nested options directly.
  // Several values are kept in both places and have to be set together.
  TAdvancedOptions& a = o.Advanced;
  a.SORIterations = o.Iterations;
  a.ZernikeOrder = o.ZernikeOrder;
  a.MaxPasses = std::max(1, ParseIntDef(st.Solver.DMPasses, 3));
  a.InitialStepNm = ParseFloatDef(st.Solver.InitialStepNm, 1.0);
  a.MinStepNm = ParseFloatDef(st.Solver.MinStepNm, 0.5);
  a.GridSize = ParseIntDef(st.Solver.GridSize, 0);
  a.IncludeDefocus = false;
  // Just the sign matters here, and a setting of 0 counts as positive.
  a.DefocusSign = st.Instrument.DefocusSign < 0 ? -1 : 1;
  a.Autocollimation = autocollimation;
  // The display's switches list the modes that are kept.
  o.RemoveTilt = a.RemoveTilt = !st.Display.KeepTilt;
  o.RemoveDefocus = a.RemoveDefocus = !st.Display.KeepDefocus;
  o.RemoveComa = a.RemoveComa = !st.Display.KeepComa;
  o.RemoveAstigmatism = a.RemoveAstigmatism = !st.Display.KeepAstigmatism;
  o.RemoveSpherical = a.RemoveSpherical = !st.Display.KeepSpherical;
  PairAdvancedOptionChoices(st, a);
  o.MaxShiftPx = std::clamp(ParseIntDef(st.Registration.MaxShiftPx, 40), 0, 250);
  o.SubPixelStep = std::clamp(ParseFloatDef(st.Registration.SubPixelStep, 0.05), 0.02, 1.0);
  o.RotateExtra180 = st.Registration.RotateExtra180;
  o.UseRegistration = st.Registration.Enabled;
  o.AutoCollimation = autocollimation;
  o.SubPixelRadius = 1;
  o.SORRelaxation = a.SORRelaxation = kDefaultSorRelaxation;
  // The number is limited before the cast, so a setting outside 0 to 2 cannot become an undefined
  // method.
  o.RegistrationMethod = static_cast<TRegistrationMethod>(std::clamp(st.Registration.Method, 0, 2));
  o.ArtificialStarDistanceM = 0;
  // The star distance is used only when compensation is on and the setup is not autocollimation.
  // In all other cases, and for a negative distance, it stays 0.
  if (st.Instrument.CompensateStar && !autocollimation)
    o.ArtificialStarDistanceM = std::max(0.0, ParseFloatDef(st.Instrument.ArtificialStarDistanceM, 0));
}

// Packs a finished multi-frame result for display and export: the geometry of the combined map,
// its figures and the list of accepted pairs.
TMultiFrameShownResult MultiFrameShownResultOf(const TRoddierPairResultArray& pairs, const TMultiFrameStatistics& st,
                                               const TInstrumentParams& instrument, double obstruction,
                                               const TRoddierFrameArray& frames, const std::string& loadErrors) {
  TMultiFrameShownResult out;
  // The combined map lies on the reference grid; its geometry is that of the
  // first accepted pair, at the reference radius and the mean defocus of the
  // accepted pairs.
  TPairGeometry& g = out.Geometry;
  // Without an accepted pair the geometry keeps its default values except for those set below.
  for (const auto& p : pairs)
    if (p.Used) {
      g = p.Geometry;
      break;
    }
  // When there is no reference radius the mean disc is used. Either way diameter and radius are
  // set together, so one stays twice the other.
  if (st.ReferenceRadiusPx > 0) {
    g.DiscRadiusPx = st.ReferenceRadiusPx;
    g.DiscDiameterPx = 2 * st.ReferenceRadiusPx;
  } else {
    g.DiscDiameterPx = st.DiscMeanPx;
    g.DiscRadiusPx = st.DiscMeanPx / 2;
  }
  g.Obstruction = obstruction;
  g.DefocusMm = st.DefocusMeanMm;
  g.DefocusSpecified = st.DiscDefocusPairs == 0;
  // A focal length of 1000 and an aperture of 200 give 5; the aperture must not be 0.
  g.FNumber = instrument.FocalLengthMm / instrument.ApertureMm;
  // Binning enlarges the pixel, so 3.8 um with binning 2 counts as 7.6 um.
  g.EffectivePixelUm = instrument.PixelSizeUm * instrument.Binning;
  TShownMultiFrame& shown = out.Shown;
  shown.PairsUsed = st.PairsUsed;
  shown.PairsTotal = st.PairsTotal;
  shown.PairRmsSemNm = st.PairRmsSEMNm;
  shown.PairRmsCI95Nm = st.PairRmsCI95Nm;
  shown.Warnings = st.Warnings;
  shown.LoadErrors = loadErrors;
  // The protocol reaches the export as its own block, not as notes.
  shown.Statistics = std::make_shared<const TMultiFrameStatistics>(st);
  std::vector<std::string> files;
  for (const TRoddierFrame& f : frames) files.push_back(f.FileName);
  const std::vector<std::string> names = DistinguishingFileNames(files);
  const auto frame = [](const std::vector<std::string>& list, int i) {
    // A pair that points outside the list is shown as "?" instead of reading past its end.
    return i >= 0 && i < static_cast<int>(list.size()) ? list[static_cast<std::size_t>(i)] : std::string("?");
  };
  for (const auto& p : pairs)
    if (p.Used) {
      // Both lists get one entry per accepted pair in the same order, the first with the stored
      // file names and the second with names shortened just as far as they stay distinct.
      out.Inputs.push_back("pair " + frame(files, p.IntraIndex) + " / " + frame(files, p.ExtraIndex));
      out.InputsShort.push_back("pair " + frame(names, p.IntraIndex) + " / " + frame(names, p.ExtraIndex));
    }
  out.Summary = Fmt("Multi-frame combined map of %d of %d pairs, model %s", st.PairsUsed, st.PairsTotal,
                    MultiFrameModelLabel(st.Model));
  return out;
}
