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

#include "app/JobWorkShared.h"
#include "app/KelvoWidgets.h"
#include "app/MainUnit.h"
#include "app/ResultExport.h"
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

double UsableWavelength(const QLineEdit* edit) {
  const double wl = EditFloat(edit, 555);
  return wl > 0 ? wl : 555;
}

}  // namespace

void TMainForm::RefreshResultViews() {
  if (!HasResult) return;
  // Every result the window shows can be reported, whichever analysis made it;
  // the toolbar button and the File menu entry follow the action.
  if (actReport) actReport->setEnabled(true);
  RefreshReliability();
  ShowWavefrontMap();
  ShowResultFigures();
  ShowPsfRonchigramMtf();
}

void TMainForm::ShowWavefrontMap() {
  if (!HasResult || BatchJobWithoutViews()) return;
  TProfileScope scope(TProfilePhase::ppDrawMap);
  TWavefrontResult shown;
  bool useFiltered = false;
  DisplayedResult(shown, useFiltered);
  ShowStarWavefront(shown, ImageWavefront, useFiltered, PairGeometry.Obstruction);
}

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
    LabelStrehl->setText(QString::fromStdString(Fmt("Strehl ratio (SR): %.3f", StrehlFromRms(rms, wl))));
  }
  LabelResultScale->setText(QString::fromStdString(GeometrySummary(PairGeometry)));
}

void TMainForm::DisplayedRmsPv(const TWavefrontResult& shown, bool useFiltered, double& rms, double& pv) const {
  if (!MapRmsPv(shown, useFiltered, rms, pv)) {
    rms = Result.FilteredRmsNm;
    pv = Result.FilteredPvNm;
  }
}

void TMainForm::UpdatePsfRonchigramMtf() {
  if (!HasResult || !ResultsController) return;
  const double wl = EditFloat(edWavelengthNm, 555);
  const double ap = EditFloat(edApertureMm, 0), fl = EditFloat(edFocalLengthMm, 0);
  double defocus = EditFloat(edDefocusMm, 0);
  if (!(defocus > 0)) defocus = std::fabs(PairGeometry.DefocusMm);
  if (!(wl > 0)) throw EKelvoError("Test wavelength must be greater than zero.");
  if (!(ap > 0)) throw EKelvoError("Aperture must be greater than zero.");
  if (!(fl > 0)) throw EKelvoError("Focal length must be greater than zero.");
  if (!(defocus > 0))
    throw EKelvoError("One-sided defocus must be greater than zero before calculating the Ronchigram.");
  TWavefrontResult shown;
  bool useFiltered = false;
  DisplayedResult(shown, useFiltered);
  // The job's PSF and MTF pictures are drawn from the controller's data; its
  // views are not drawn in a batch job.
  ResultsController->SetResult(shown, useFiltered, wl, ap, fl, defocus, !BatchJobWithoutViews());
}

void TMainForm::ShowPsfRonchigramMtf() {
  try {
    UpdatePsfRonchigramMtf();
  } catch (const std::exception& e) {
    if (ResultsController) ResultsController->Clear();
    SetStatus(std::string("Wavefront calculated, but PSF/Ronchigram/MTF could not be generated: ") + ErrorMessageOf(e));
  }
}

void TMainForm::ShowInterferogram() {
  if (!HasResult || BatchJobWithoutViews()) return;
  TProfileScope scope(TProfilePhase::ppDrawInterferogramProfile);
  TInterferogramOptions options = DefaultInterferogramOptions();
  options.WavelengthNm = EditFloat(edWavelengthNm, 555);
  options.DoublePass = cbAutocolimation->isChecked();
  TWavefrontResult shown;
  bool useFiltered = false;
  DisplayedResult(shown, useFiltered);
  ShowStarInterferogram(shown, ImageInterferogram, options, useFiltered, PairGeometry.Obstruction);
}

void TMainForm::ShowWavefrontProfile() {
  if (!HasResult || BatchJobWithoutViews()) return;
  TProfileScope scope(TProfilePhase::ppDrawInterferogramProfile);
  TWavefrontResult shown;
  bool useFiltered = false;
  DisplayedResult(shown, useFiltered);
  TWavefrontProfile profile;
  HorizontalWavefrontProfile(useFiltered ? shown.FilteredMap : shown.RawMap, shown.Mask, profile, -1);
  DrawWavefrontProfile(profile, ImageWavefrontProfile, "Horizontal wavefront profile");
}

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

void TMainForm::ApplyGlobalSolverInputs() {
  double tol = EditFloat(edSORTolerance, 0);
  if (!(tol >= 0)) tol = 0;
  if (tol > 0.1) tol = 0.1;
  SetSORStopTolerance(tol);
  int threads = EditInt(edFFTThreads, 1);
  threads = std::clamp(threads, 1, 64);
  const int n = SetFFTThreads(threads);
  edFFTThreads->setText(QString::number(n));
}

void TMainForm::BeginActivity(const std::string& name) {
  if (ActivityDepth == 0) {
    if (ProfilerHasData() && cbTimingLog->isChecked()) {
      std::string report;
      ProfilerReport(report, "Interactive activity since the last calculation", 0);
      AppendTimingLog(report);
    }
    ProfilerReset();
    ApplyGlobalSolverInputs();
    Pair.HasDmDiagnostics = false;
    ResultNotesValid = false;
    ActivityName = name;
    ActivityStartMs = ProfilerNowMs();
  }
  ++ActivityDepth;
}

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
  if (ActivityDepth == 0) return;
  if (--ActivityDepth > 0) return;
  const double elapsed = ProfilerNowMs() - ActivityStartMs;
  std::string report;
  ProfilerReport(report, ActivityName, elapsed);
  if (Pair.HasDmDiagnostics) report += DmTimingLines(Pair.DmDiagnostics);
  if (ResultNotesValid && !ResultNotes.empty()) {
    report += ResultNotes;
    if (HasResult) report += DisplayedMapReport();
  }
  ResultNotesValid = false;
  if (cbTimingLog->isChecked()) {
    AppendTimingLog(report);
    SetStatus(StatusText() + Fmt("  [time %.0f ms, see %s]", elapsed, "RoddierTiming.log"));
  }
  ProfilerReset();
}

void TMainForm::AppendTimingLog(const std::string& text) {
  if (!cbTimingLog->isChecked()) return;
  const bool recreate = !TimingLogStarted;
  TimingLogStarted = true;
  if (!WriteTimingLogFile(ProgramConfigDirectory() + "RoddierTiming.log", text, recreate))
    WriteTimingLogFile(TempDirectory() + "RoddierTiming.log", text, recreate);
}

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
  bool ok = ::write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size());
  ok = ::close(fd) == 0 && ok;
  return ok;
}

std::string TMainForm::WisdomFilePath(bool forWriting) const { return FftWisdomFile(forWriting); }

void TMainForm::ShowAdviceText(const std::string& text) {
  if (!LabelMultiStatistics) return;
  AdviceText = text;
  std::string shown = text;
  const bool withReliability = HasResult && !ShownReliabilityText.empty();
  if (withReliability) {
    shown = "Reliability: " + ShownReliabilityText;
    if (!text.empty()) shown += "\r\n" + text;
    static const char* const colours[4] = {"#ffb4b4", "#ffdca8", "#d8f2d8", "#b8ebb8"};
    const int g = ShownReliabilityGrade;
    LabelMultiStatistics->setStyleSheet(QString("background-color: %1;").arg(colours[g >= 0 && g <= 3 ? g : 0]));
  } else {
    LabelMultiStatistics->setStyleSheet(QString());
  }
  LabelMultiStatistics->setText(QString::fromStdString(shown));
  LabelMultiStatistics->setToolTip(QString::fromStdString(shown));
  LabelMultiStatistics->setVisible(!Trim(shown).empty());
}
