// The result views, the activity bracket with its timing log, and the two
// process-wide solver inputs.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>

#include <fcntl.h>
#include <unistd.h>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <exception>
#include <optional>
#include <utility>

#include "app/JobWorkShared.h"
#include "app/KelvoWidgets.h"
#include "app/MainUnit.h"
#include "app/ResultExport.h"
#include "app/RunWorker.h"
#include "imaging/ConfigPaths.h"
#include "imaging/FftService.h"
#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"
#include "presentation/AdvancedResultsUnit.h"
#include "presentation/ImageControl.h"
#include "presentation/InterferogramUnit.h"
#include "presentation/ResultsUnit.h"
#include "presentation/StarDisplay.h"
#include "presentation/WavefrontMapKinds.h"
#include "presentation/WavefrontProfileView.h"
#include "roddier/InstrumentGeometry.h"
#include "roddier/RoddierCore.h"
#include "roddier/RoddierProfiler.h"
#include "roddier/WavefrontProfileUnit.h"

namespace {

// A typed value of zero or below, or one that is not a number, gives 555, so callers can divide by
// the result: 0 and -10 both become 555, while 632.8 stays.
double UsableWavelength(const QLineEdit* edit) {
  const double wl = EditFloat(edit, 555);
  return wl > 0 ? wl : 555;
}

}  // namespace

// The computing half of a redraw: copies of what the window shows go in on
// this thread, the worker turns them into the shown map, the pictures and the
// PSF and MTF data, and this thread puts those into the views.
struct TResultViewsWork {
  // The fields down to DefocusMm are inputs, filled before Compute starts. Compute works from
  // these copies instead of asking the widgets, which belong to the window's own thread.
  TWavefrontResult Result;
  TMapKind Kind = TMapKind::mkModal;
  double Obstruction = 0;
  bool Map = false, Interferogram = false, Psf = false;
  int MapWidth = 0, MapHeight = 0, FringeWidth = 0, FringeHeight = 0;
  QFont MapFont, FringeFont;
  TInterferogramOptions Fringes = DefaultInterferogramOptions();
  double WavelengthNm = 0, ApertureMm = 0, FocalLengthMm = 0, DefocusMm = 0;

  // From here on the fields are filled by Compute, except that PsfFailure may already be set when
  // it starts.
  TWavefrontResult Shown;
  bool UseFiltered = false;
  bool ShownOfKind = true;
  std::string ShownError;
  std::optional<TRgbRaster> MapPicture, FringePicture;
  TOpticalAnalysisData PsfData;
  // Each part keeps its own exception, so that one failed picture does not stop the others and
  // nothing is thrown across the worker. RedrawResultViews decides later what to do with each.
  std::exception_ptr MapFailure, FringeFailure, PsfFailure;

  // The selected map is settled first because the map picture, the PSF data and the fringe picture
  // are all made from Shown and UseFiltered. After that the three parts are independent of each
  // other.
  void Compute() {
    ShownOfKind = ShownMapOfKind(Result, Kind, Shown, UseFiltered, ShownError);
    if (Map) {
      try {
        TProfileScope scope(TProfilePhase::ppDrawMap);
        MapPicture = StarDisplayPicture(Shown, MapWidth, MapHeight, UseFiltered, Obstruction, false,
                                        DefaultInterferogramOptions(), MapFont);
      } catch (...) {
        MapFailure = std::current_exception();
      }
    }
    // A PsfFailure set beforehand means the typed optical values were unusable, so the PSF is
    // skipped and that first reason is kept.
    if (Psf && !PsfFailure) {
      try {
        ClearOpticalAnalysis(PsfData);
        ComputePsfAndMtf(Shown, UseFiltered, WavelengthNm, ApertureMm, FocalLengthMm, PsfData);
      } catch (...) {
        PsfFailure = std::current_exception();
      }
    }
    if (Interferogram) {
      try {
        TProfileScope scope(TProfilePhase::ppDrawInterferogramProfile);
        FringePicture =
            StarDisplayPicture(Shown, FringeWidth, FringeHeight, UseFiltered, Obstruction, true, Fringes, FringeFont);
      } catch (...) {
        FringeFailure = std::current_exception();
      }
    }
  }
};

namespace {

// Automatic sizing and stretching are switched off before the size is read, because the picture is
// drawn for exactly this client area. Size and font are taken here so that the worker need not
// touch the control.
void PrepareStarControl(TImageControl* control, int& width, int& height, QFont& font) {
  control->SetAutoSize(false);
  control->SetStretch(false);
  width = control->ClientWidth();
  height = control->ClientHeight();
  font = control->font();
}

// An empty optional clears the view instead of leaving an old picture. The raster is moved out of
// the optional, so each picture can be shown once.
void ShowStarPicture(TImageControl* control, std::optional<TRgbRaster>& picture) {
  if (!picture)
    control->ClearPicture();
  else
    control->SetPicture(RgbRasterToImage(std::move(*picture)));
}

}  // namespace

// Takes a snapshot of the inputs, has TResultViewsWork compute the requested parts and then puts
// them into the views. A failed map or interferogram is thrown on to the caller, and the parts
// that follow it are not shown. A failed PSF ends as a status text, since the wavefront itself is
// still valid.
void TMainForm::RedrawResultViews(bool map, bool psf, bool interferogram, bool figures) {
  if (!HasResult) return;
  // A batch job without views gets no map or fringe picture, but its PSF and MTF data are still
  // computed.
  const bool views = !BatchJobWithoutViews();
  TResultViewsWork work;
  // The window may be laid out anew while the worker draws (it goes on
  // answering): pictures drawn for a size the views no longer have are
  // drawn again for the new one.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // A fresh object drops the pictures and exceptions of the previous attempt. After the third
    // attempt the pictures stand even if the size has changed again.
    work = TResultViewsWork{};
    work.Result = Result;
    work.Kind = static_cast<TMapKind>(SelectedMapKind());
    work.Obstruction = PairGeometry.Obstruction;
    work.Map = map && views && ImageWavefront;
    work.Interferogram = interferogram && views && ImageInterferogram;
    work.Psf = psf && ResultsController;
    if (work.Map) PrepareStarControl(ImageWavefront, work.MapWidth, work.MapHeight, work.MapFont);
    if (work.Interferogram) {
      PrepareStarControl(ImageInterferogram, work.FringeWidth, work.FringeHeight, work.FringeFont);
      work.Fringes.WavelengthNm = EditFloat(edWavelengthNm, 555);
      work.Fringes.DoublePass = cbAutocolimation->isChecked();
    }
    if (work.Psf) {
      try {
        work.WavelengthNm = EditFloat(edWavelengthNm, 555);
        work.ApertureMm = EditFloat(edApertureMm, 0);
        work.FocalLengthMm = EditFloat(edFocalLengthMm, 0);
        work.DefocusMm = EditFloat(edDefocusMm, 0);
        // Without a positive typed defocus the pair's own is used, as a magnitude: a typed 0 with
        // a pair defocus of -2.5 gives 2.5.
        if (!(work.DefocusMm > 0)) work.DefocusMm = std::fabs(PairGeometry.DefocusMm);
        // The checks are written as "not greater than zero" so that a value that is not a number
        // is refused too.
        if (!(work.WavelengthNm > 0)) throw EKelvoError("Test wavelength must be greater than zero.");
        if (!(work.ApertureMm > 0)) throw EKelvoError("Aperture must be greater than zero.");
        if (!(work.FocalLengthMm > 0)) throw EKelvoError("Focal length must be greater than zero.");
        if (!(work.DefocusMm > 0))
          throw EKelvoError("One-sided defocus must be greater than zero before calculating the Ronchigram.");
      } catch (...) {
        // Unusable input is kept exactly like a failed computation, so both reach the user through
        // the same message below, and the map is still drawn.
        work.PsfFailure = std::current_exception();
      }
    }
    // A redraw asked while a run holds the window is computed here: the
    // worker of that run is busy.
    if (PairRun->Running() || ViewRun->Running()) {
      work.Compute();
      break;
    }
    // The lambda holds work by reference and the results are read directly below, so Run has to
    // return only after Compute has ended.
    ViewRun->Run([&work](TRunControl&) { work.Compute(); });
    // A part that was not requested counts as fitting, so it cannot force another attempt.
    const bool mapSized = !work.Map || (ImageWavefront->ClientWidth() == work.MapWidth &&
                                        ImageWavefront->ClientHeight() == work.MapHeight);
    const bool fringesSized = !work.Interferogram || (ImageInterferogram->ClientWidth() == work.FringeWidth &&
                                                      ImageInterferogram->ClientHeight() == work.FringeHeight);
    if (mapSized && fringesSized) break;
  }

  if (!work.ShownOfKind && (work.Map || work.Psf || work.Interferogram))
    SetStatus("Selected map not available (" + work.ShownError + "); the Zernike map is shown.");
  if (work.Map) {
    if (work.MapFailure) std::rethrow_exception(work.MapFailure);
    ShowStarPicture(ImageWavefront, work.MapPicture);
  }
  if (figures) ShowResultFigures();
  if (work.Psf) {
    if (work.PsfFailure) {
      try {
        // Rethrowing is the way to get at the message inside the stored exception. One that is not
        // a std::exception passes on to the caller.
        std::rethrow_exception(work.PsfFailure);
      } catch (const std::exception& e) {
        // The old PSF, Ronchigram and MTF belong to an earlier wavefront, so they are removed
        // before the failure is reported.
        ResultsController->Clear();
        SetStatus(std::string("Wavefront calculated, but PSF/Ronchigram/MTF could not be generated: ") +
                  ErrorMessageOf(e));
      }
    } else {
      // The job's PSF and MTF pictures are drawn from the controller's data;
      // its views are not drawn in a batch job.
      ResultsController->SetComputedResult(work.Shown, work.UseFiltered, work.WavelengthNm, work.ApertureMm,
                                           work.FocalLengthMm, work.DefocusMm, std::move(work.PsfData), views);
    }
  }
  if (work.Interferogram) {
    if (work.FringeFailure) std::rethrow_exception(work.FringeFailure);
    ShowStarPicture(ImageInterferogram, work.FringePicture);
  }
}

void TMainForm::RefreshResultViews() {
  if (!HasResult) return;
  // Every result the window shows can be reported, whichever analysis made it;
  // the toolbar button and the File menu entry follow the action.
  if (actReport) actReport->setEnabled(true);
  RefreshReliability();
  // The interferogram is left out here; ShowInterferogram draws it when it is asked for.
  RedrawResultViews(true, true, false, true);
}

void TMainForm::ShowWavefrontMap() { RedrawResultViews(true, false, false); }

// Fills the coefficient grid and the labels in one of two ways: a full-frame average shows the
// means over its stars, and any other result shows figures of the displayed map. Lengths are also
// given in wavelengths, so 55.5 nm at 555 nm reads 0.100 lambda.
void TMainForm::ShowResultFigures() {
  if (!HasResult) return;
  TProfileScope scope(TProfilePhase::ppDrawGrid);
  FillZernikeGrid(Result, GridCoefficients);
  const double wl = UsableWavelength(edWavelengthNm);
  if (const TShownFullFrame* ff = Shown.As<TShownFullFrame>(); ff && ff->AverageShown) {
    LabelResultRMS->setText(
        QString::fromStdString(Fmt("Mean star RMS: %.3f nm (%.3f lambda)", ff->MeanRmsNm, ff->MeanRmsNm / wl)));
    LabelResultPV->setText(
        QString::fromStdString(Fmt("Mean star PV: %.3f nm (%.3f lambda)", ff->MeanPvNm, ff->MeanPvNm / wl)));
    LabelStrehl->setText(QString::fromStdString(Fmt("Mean star SR: %.4f (N=%d)", ff->MeanStrehl, ff->StarsSolved)));
  } else {
    TWavefrontResult shown;
    bool useFiltered = false;
    DisplayedResult(shown, useFiltered);
    double rms = 0, pv = 0;
    DisplayedRmsPv(shown, useFiltered, rms, pv);
    LabelResultRMS->setText(
        QString::fromStdString(Fmt("RMS of displayed modes: %.3f nm (%.3f lambda)", rms, rms / wl)));
    LabelResultPV->setText(QString::fromStdString(Fmt("PV of displayed modes: %.3f nm (%.3f lambda)", pv, pv / wl)));
    // This Strehl ratio follows from the RMS just shown, so it changes with the displayed modes.
    // The star average above shows its stored mean instead.
    LabelStrehl->setText(QString::fromStdString(Fmt("Strehl ratio (SR): %.3f", StrehlFromRms(rms, wl))));
  }
  LabelResultScale->setText(QString::fromStdString(GeometrySummary(PairGeometry)));
}

// When MapRmsPv returns false, the figures stored in Result stand in, so rms and pv are set either
// way.
void TMainForm::DisplayedRmsPv(const TWavefrontResult& shown, bool useFiltered, double& rms, double& pv) const {
  if (!MapRmsPv(shown, useFiltered, rms, pv)) {
    rms = Result.FilteredRmsNm;
    pv = Result.FilteredPvNm;
  }
}

void TMainForm::ShowPsfRonchigramMtf() { RedrawResultViews(false, true, false); }

void TMainForm::ShowInterferogram() { RedrawResultViews(false, false, true); }

void TMainForm::ShowWavefrontProfile() {
  if (!HasResult || BatchJobWithoutViews()) return;
  TProfileScope scope(TProfilePhase::ppDrawInterferogramProfile);
  TWavefrontResult shown;
  bool useFiltered = false;
  DisplayedResult(shown, useFiltered);
  TWavefrontProfile profile;
  // The profile is cut from the same map, filtered or raw, that DisplayedResult chose for the map
  // view, so both views agree.
  HorizontalWavefrontProfile(useFiltered ? shown.FilteredMap : shown.RawMap, shown.Mask, profile, -1);
  DrawWavefrontProfile(profile, ImageWavefrontProfile, "Horizontal wavefront profile");
}

// The map is built anew just for its figures. If it cannot be built or measured, the caption is
// the bare name of the kind.
std::string TMainForm::MapKindCaption() {
  const TMapKind kind = static_cast<TMapKind>(SelectedMapKind());
  std::string text = MapKindName(kind);
  TDoubleImage map;
  std::string err;
  double rms = 0, pv = 0;
  if (BuildMapOfKind(Result, kind, map, err) && MaskedRmsPv(map, Result.Mask, rms, pv))
    text += Fmt(" - RMS %.3f nm, PV %.3f nm", rms, pv);
  return text;
}

std::string TMainForm::DisplayedMapReport() { return ShownMapReport(Result, static_cast<TMapKind>(SelectedMapKind())); }

// Brings both inputs into range and sets them for the whole process. BeginActivity calls it, so a
// changed field takes effect at the next outermost activity.
void TMainForm::ApplyGlobalSolverInputs() {
  double tol = EditFloat(edSORTolerance, 0);
  // Negative values and values that are not a number become 0; the next line caps the rest, so 0.5
  // becomes 0.1.
  if (!(tol >= 0)) tol = 0;
  if (tol > 0.1) tol = 0.1;
  SetSORStopTolerance(tol);
  int threads = EditInt(edFFTThreads, 1);
  threads = std::clamp(threads, 1, 64);
  // The count returned by SetFFTThreads goes back into the field, so the user sees what is in
  // force. A typed 200 is requested as 64.
  const int n = SetFFTThreads(threads);
  edFFTThreads->setText(QString::number(n));
}

// Activities may nest, and just the outermost one resets the profiler and starts the clock. Every
// call needs a matching EndActivity, or the depth never returns to 0 and no report is written.
void TMainForm::BeginActivity(const std::string& name) {
  if (ActivityDepth == 0) {
    // Work timed between two activities, such as redraws, is logged under its own title before the
    // reset would discard it.
    if (ProfilerHasData() && cbTimingLog->isChecked()) {
      std::string report;
      ProfilerReport(report, "Interactive activity since the last calculation", 0);
      AppendTimingLog(report);
    }
    ProfilerReset();
    ApplyGlobalSolverInputs();
    // Both flags are cleared so that EndActivity cannot report diagnostics or notes left by an
    // earlier calculation.
    Pair.HasDmDiagnostics = false;
    ResultNotesValid = false;
    ActivityName = name;
    ActivityStartMs = ProfilerNowMs();
  }
  ++ActivityDepth;
}

// Formats the DM diagnostics as CRLF-ended lines for the log. The mean time per evaluation divides
// by at least 1, so a search without evaluations does not divide by zero; 1200 ms over 400
// evaluations gives 3.00.
std::string DmTimingLines(const TAdvancedDiagnostics& d) {
  const char* crlf = "\r\n";
  return Fmt("DM: grid %d x %d (%s profile, precise grid %d), search %s, start SOR iterations %d", d.GridSize,
             d.GridSize, d.GridProfileLabel, d.PreciseGrid, d.SearchMethod, d.SorIterations) +
         crlf +
         Fmt("DM: passes %d, model evaluations %d, FFT %d, improved %s", d.Passes, d.Evaluations,
             static_cast<long long>(d.FftCount), d.Improved ? "True" : "False") +
         crlf +
         Fmt("DM times [ms]: start SOR %.1f, setup %.1f, modes %.1f, search %.1f (objective %.1f = %.2f per "
             "evaluation), final %.1f, total %.1f",
             d.SorTimeMs, d.SetupTimeMs, d.ModesTimeMs, d.SearchTimeMs, d.ObjectiveTimeMs,
             d.ObjectiveTimeMs / std::max(d.Evaluations, 1), d.RefitTimeMs, d.TotalTimeMs) +
         crlf;
}

void TMainForm::EndActivity() {
  // A surplus call is ignored, which keeps the depth from going below zero.
  if (ActivityDepth == 0) return;
  // The end of an inner activity just lowers the depth; its time is part of the outer report.
  if (--ActivityDepth > 0) return;
  const double elapsed = ProfilerNowMs() - ActivityStartMs;
  std::string report;
  ProfilerReport(report, ActivityName, elapsed);
  if (Pair.HasDmDiagnostics) report += DmTimingLines(Pair.DmDiagnostics);
  if (ResultNotesValid && !ResultNotes.empty()) {
    report += ResultNotes;
    if (HasResult) report += DisplayedMapReport();
  }
  // The notes belong to this activity alone and must not turn up in the next report.
  ResultNotesValid = false;
  if (cbTimingLog->isChecked()) {
    AppendTimingLog(report);
    SetStatus(StatusText() + Fmt("  [time %.0f ms, see %s]", elapsed, "RoddierTiming.log"));
  }
  // Counting starts over here, so whatever runs before the next activity is reported separately by
  // BeginActivity.
  ProfilerReset();
}

// The first write starts the log anew and later ones append. If the configuration directory cannot
// be written, the same text goes to the temporary directory.
void TMainForm::AppendTimingLog(const std::string& text) {
  if (!cbTimingLog->isChecked()) return;
  const bool recreate = !TimingLogStarted;
  // The flag is raised before writing, while recreate keeps the old state, so both locations are
  // tried with the same choice.
  TimingLogStarted = true;
  if (!WriteTimingLogFile(ProgramConfigDirectory() + "RoddierTiming.log", text, recreate))
    WriteTimingLogFile(TempDirectory() + "RoddierTiming.log", text, recreate);
}

// A new log gets a header and replaces the whole file through WriteFileSafely. An existing one is
// opened for appending, and the result tells the caller whether to try the other directory.
bool TMainForm::WriteTimingLogFile(const std::string& fileName, const std::string& text, bool recreate) {
  const bool fresh = recreate || !FileExists(fileName);
  std::string out;
  if (fresh) {
    out += " Skelvane timing log, started " + LocalDateTimeText() + "\r\n";
    out += Fmt("FFTW threads %d (thread library %s), SOR stop tolerance %g", GetFFTThreads(),
               EnsureFFTWThreads() ? "available" : "not available", SORStopTolerance()) +
           "\r\n\r\n";
  }
  out += text + "\r\n";
  if (fresh) {
    std::string ignored;
    return WriteFileSafely(fileName, out, ignored);
  }
  // Appending never goes through a link planted under the log's name.
  const int fd = ::open(fileName.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  // A short write counts as a failure, so the caller then writes the full text to its second
  // location.
  bool ok = ::write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size());
  // close comes first in the expression so that the descriptor is released even when the write has
  // failed.
  ok = ::close(fd) == 0 && ok;
  return ok;
}

std::string TMainForm::WisdomFilePath(bool forWriting) const { return FftWisdomFile(forWriting); }

void TMainForm::ShowAdviceText(const std::string& text) {
  if (!LabelMultiStatistics) return;
  // The bare advice is stored without the reliability line, so showing it again does not stack
  // that line twice.
  AdviceText = text;
  std::string shown = text;
  const bool withReliability = HasResult && !ShownReliabilityText.empty();
  if (withReliability) {
    shown = "Reliability: " + ShownReliabilityText;
    if (!text.empty()) shown += "\r\n" + text;
    static const char* const colours[4] = {"#ffb4b4", "#ffdca8", "#d8f2d8", "#b8ebb8"};
    const int g = ShownReliabilityGrade;
    // The grade picks one of four colours, 0 to 3; a grade outside that range takes the colour of
    // grade 0.
    LabelMultiStatistics->setStyleSheet(QString("background-color: %1;").arg(colours[g >= 0 && g <= 3 ? g : 0]));
  } else {
    // An empty style sheet removes the colour of an earlier grade.
    LabelMultiStatistics->setStyleSheet(QString());
  }
  LabelMultiStatistics->setText(QString::fromStdString(shown));
  LabelMultiStatistics->setToolTip(QString::fromStdString(shown));
  LabelMultiStatistics->setVisible(!Trim(shown).empty());
}
